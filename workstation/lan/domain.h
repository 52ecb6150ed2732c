// The LAN domain as the domain file defines it: what the other parts of the workstation
// (the application store, deskctl) read of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wks {

// Where the domain setting in effect comes from.
enum class DomainSource {
    None,        // nothing names a domain
    Environment, // WKS_DOMAIN
    Recorded,    // what `deskctl init --domain` or `deskctl domain use` recorded
    Site,        // the site configuration's domain
};

struct DomainSetting {
    std::string location; // an absolute domain file or the directory's URLs; "" with None
    DomainSource source = DomainSource::None;
    bool directory = false; // location names a directory server
};

// The domain in effect: WKS_DOMAIN, else the workstation's recorded domain, else the site
// configuration's. Reads no domain and opens no connection.
DomainSetting DomainInEffect();

// "environment", "workstation", "site configuration" or "none".
const char *DomainSourceName(DomainSource source);

// The domain file (or URLs) in force, as DomainInEffect names it; nullopt when nothing
// names one.
std::optional<std::filesystem::path> DomainFilePath();

// Every fault of a domain file, one line each ("FILE:LINE:COLUMN: message" for a syntax
// error, "FILE: message" otherwise), checked against the code page; empty when it is sound.
// Its warnings (limits a refresh copes with; see DomainFileRead) go to *warnings when given.
std::vector<std::string> DomainFileCheck(const std::filesystem::path &file, uint32_t codePage,
                                         std::vector<std::string> *warnings = nullptr);

struct DomainApplication {
    std::string title; // in the process code page, at most 43 bytes
    std::string icon;  // in the process code page, at most 273 bytes, "" when none
};

// The application as the domain in force defines it, when that domain's controller is
// dcName (compared without regard to case) and it defines the ID (likewise); nullopt
// otherwise or when the domain file is faulty.
std::optional<DomainApplication> DomainQueryApplication(std::string_view dcName,
                                                        std::string_view appId);

// What the store shows for a registered ID: the domain's title and icon as
// DomainQueryApplication gives them, else the ID itself as the title and no icon.
DomainApplication DomainTitleAndIcon(std::string_view dcName, std::string_view appId);

// True when the domain in force is sound and knows the user (UTF-8 name, case-insensitive).
bool DomainKnowsUser(std::string_view userName);

} // namespace wks
