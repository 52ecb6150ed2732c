// Test support for the workstation state: a fresh workstation set up by deskctl in a
// temporary home, and readers of the profile through the platform's two-call pattern.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/faults.h"
#include "core/journal.h"
#include "platform/appstore.h"
#include "platform/pmwin.h"
#include "platform/wpobject.h"
#include "support/programs.h"
#include "support/testdomain.h"

namespace statetest {

inline const std::string DOMAIN_FILE = testsupport::TestDomain().EditorParameters("").Text();

// The objects every new desktop holds, as Picture() shows them.
inline const std::vector<std::string> NEW_DESKTOP = {
    "Desktop|WPFolder|<WP_DESKTOP>|",
    "Desktop/System Setup|WPFolder|<WP_CONFIG>|ZR_NODELETE=YES",
    "Desktop/Templates|WPFolder|<WP_TEMPS>|ZR_NODELETE=YES",
    "Desktop/Command Prompts|WPFolder|<WP_PROMPTS>|ZR_NODELETE=YES",
};

// A profile value read as the system reads one: size query, then a read of that size.
// nullopt when either call fails or the two disagree.
std::optional<std::string> ReadProfile(const char *app, const char *key);

// A key list split into its keys (the list must end with an empty text).
std::vector<std::string> SplitList(const std::string &list);

// The seal's digest of a file's bytes, computed here from its definition: SHA-256 of the
// 64-bit fingerprints (little-endian) of the 64 KiB pieces, the last one shorter.
std::string SealDigestOf(const std::string &bytes);

// The desktop as the profile tells it, one line per object, parents first, in content
// order: "Desktop/Folder/Title|class|object ID|setup fields joined by ';'". Adds a test
// failure for every way the three profile applications disagree with one another.
std::vector<std::string> Picture();

using testsupport::FileBytes;

// Every entry of a folder tree with its size, for before/after comparisons.
std::map<std::string, uintmax_t> FolderListing(const std::filesystem::path &folder);

class StateTest : public testing::Test {
protected:
    void SetUp() override
    {
        wks::FaultReset();
        domain_ = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
    }
    void TearDown() override
    {
        wks::FaultReset();
        wks::JournalStop();
    }

    // Sets up the workstation with deskctl, as a person would.
    void Init()
    {
        auto made = testsupport::Run(testsupport::Program("deskctl"), {"init", "--domain", domain_.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    std::filesystem::path Home() const { return home_.path() / "home"; }
    std::filesystem::path Database() const { return Home() / "workstation.db"; }

    testsupport::TempHome home_;
    std::filesystem::path domain_;
};

// A fresh workstation in its own temporary home, set up by deskctl, with a session of
// this process open on it (anchor block and store) until End() or destruction.
class OpenWorkstation {
public:
    OpenWorkstation();
    ~OpenWorkstation() { End(); }
    OpenWorkstation(const OpenWorkstation &) = delete;
    OpenWorkstation &operator=(const OpenWorkstation &) = delete;
    bool Ready() const { return anchor_ != 0 && storeOpen_; }
    // Ends the session, writing its changes; true when both closes succeeded.
    bool End();
    HAB Anchor() const { return anchor_; }
    std::filesystem::path Home() const { return home_.path() / "home"; }

private:
    testsupport::TempHome home_;
    HAB anchor_ = 0;
    bool storeOpen_ = false;
};

// A session of this process on the workstation in force (anchor block and store), whose
// changes are written when it goes.
class SessionScope {
public:
    SessionScope() : anchor_(WinInitialize(0)), storeOpen_(AppStoreOpen(0) == 0)
    {
        EXPECT_NE(anchor_, 0u);
        EXPECT_TRUE(storeOpen_);
    }
    ~SessionScope()
    {
        if (storeOpen_) {
            EXPECT_EQ(AppStoreClose(), 0u);
        }
        if (anchor_ != 0) {
            EXPECT_TRUE(WinTerminate(anchor_));
        }
    }
    SessionScope(const SessionScope &) = delete;
    SessionScope &operator=(const SessionScope &) = delete;

private:
    HAB anchor_;
    bool storeOpen_;
};

// A test that works inside one open session of a fresh workstation.
class SessionTest : public testing::Test {
protected:
    void SetUp() override
    {
        wks::FaultReset();
        workstation_.emplace();
        ASSERT_TRUE(workstation_->Ready());
    }
    void TearDown() override
    {
        workstation_.reset();
        wks::FaultReset();
        wks::JournalStop();
    }
    void End() { ASSERT_TRUE(workstation_->End()); }

    std::optional<OpenWorkstation> workstation_;
};

} // namespace statetest
