// Test support for the desktop export, the launcher, the plan and the picture: a workstation
// set up from an edited copy of an example, a user's home with its XDG folders, the outside
// tools the tests need (each named with its Debian package), and snapshots of folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/programs.h"

namespace xdgtest {

// The program on PATH, or the empty path.
std::filesystem::path FindOnPath(const std::string &name);

// A tool a test needs: its path, or a failure that names the Debian package to install.
// Nothing is skipped: a missing tool fails the test.
std::filesystem::path RequireTool(const std::string &name, const std::string &package);

// Debian's own python3, which python3-xdg serves (an interpreter earlier on PATH may not).
inline const char SYSTEM_PYTHON[] = "/usr/bin/python3";

// What a folder holds, by path below it: a file's bytes, "<folder>" or "<link> TARGET".
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const std::filesystem::path &folder);

// The paths whose content differs between two snapshots (or that only one holds), so a
// failure names files instead of printing their bytes.
std::vector<std::string> Differences(const Snapshot &before, const Snapshot &after);

// Replaces the first occurrence of from in text; fails the test when there is none.
std::string Replace(std::string text, const std::string &from, const std::string &to);

class XdgTest : public testing::Test {
protected:
    // HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into the temporary folder.
    void SetUp() override;

    // A workstation whose domain is the example with the edits applied, the user logged on.
    void SetUpWorkstation(const std::string &example, const std::string &user,
                          const std::string &codePage = "");
    // Rewrites the workstation's domain file.
    void EditDomain(const std::string &from, const std::string &to);
    void Refresh();

    testsupport::ProgramResult Deskctl(const std::vector<std::string> &arguments);

    const std::filesystem::path &User() const { return user_; }
    std::filesystem::path DataHome() const { return user_ / "data"; }
    std::filesystem::path ConfigHome() const { return user_ / "config"; }
    std::filesystem::path Scratch() const { return home_.path(); }

    testsupport::TempHome home_;
    std::filesystem::path domainFile_;
    std::filesystem::path user_;
};

} // namespace xdgtest
