// The site configuration: one TOML file (/etc/deskrefresh/site.toml, or the file that
// WKS_SITE_CONFIG names) that gives every workstation of a site its domain and the
// directory settings; the environment still wins over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wks {

// Where the site configuration is read from: WKS_SITE_CONFIG when set and not empty, else
// /etc/deskrefresh/site.toml.
std::filesystem::path SitePath();

// What the site configuration holds, each value as the environment variable it stands in
// for would hold it ("yes"/"no" for a switch, a decimal number, URLs separated by blanks).
struct SiteConfiguration {
    std::optional<std::string> domain;   // a domain file (absolute) or one or more URLs
    std::optional<std::string> codePage; // the code page a new workstation is set up with
    bool atLogon = true;                 // false: deskctl session does nothing, for every user
};

// The state of the site configuration, read once per process (again only when
// WKS_SITE_CONFIG names another file). present: false when there is no file (not an error). problem: one line
// ("FILE:LINE:COLUMN: message", or "FILE: message") when the file cannot be read, is no
// TOML, or holds an unknown key or a value out of range, or when it (or the domain file it
// names) belongs to a user other than root and the one running, or is writable by its group
// or every user: whoever could write it would decide what every workstation of the site runs.
// Nothing of such a file is used.
struct SiteState {
    bool present = false;
    std::string problem;
    SiteConfiguration values;
};
SiteState SiteRead();

// The same reading of a document given whole, named name in its problem line; reads no file.
SiteState SiteTextRead(std::string_view document, const std::filesystem::path &name);

// The site's value of a setting of the environment (WKS_LDAP_BIND_DN, WKS_OFFLINE_DAYS,
// ...) as that variable would hold it; nullopt when the site configuration has none, is
// missing or is faulty. WKS_DOMAIN is not among them: the domain a workstation recorded
// comes before the site's (see DomainInEffect).
std::optional<std::string> SiteSettingValue(const char *name);

// True when the value EnvValue gives for the setting comes from the site configuration
// (the environment does not set it). A file the site names lies in a folder of root's,
// not the user's: readers may hold it to root's rules instead.
bool SiteSettingInUse(const char *name);

// Whether a file the site names may be trusted: a regular file (links followed) of root's or
// the running user's that neither its group nor every user may write. False with one line in
// *why ("FILE belongs to another user", ...) otherwise; a missing file is no refusal here.
bool SiteFileTrusted(const std::filesystem::path &file, std::string *why);

// A whole-number setting of the workstation (WKS_LDAP_TIMEOUT, WKS_OFFLINE_DAYS,
// WKS_LDAP_MAX_ENTRIES, WKS_LDAP_MAX_VALUE_BYTES, WKS_LDAP_MAX_ANSWER_BYTES), read one way by
// every program: the environment's value, else the site configuration's key, else the
// setting's default; one range for both, so a site value out of range makes the site file
// faulty where it stands. nullopt with one line in *why when the environment's value is no
// decimal number in the range ("WKS_LDAP_TIMEOUT must be a number from 1 to 600, not 'x'"),
// or when name is no such setting.
std::optional<uint64_t> SettingNumber(const char *name, std::string *why);

// The range of a whole-number setting, {0, 0} for a name that is none.
struct SettingRange {
    uint64_t minimum = 0;
    uint64_t maximum = 0;
    uint64_t fallback = 0; // the default
};
SettingRange SettingRangeOf(const char *name);

// Where a setting's value is taken from, as a message names it: "WKS_LDAP_TIMEOUT" when the
// environment sets it, "ldap_timeout in FILE:LINE" when the site configuration does, else
// (the default) "WKS_LDAP_TIMEOUT or the site's ldap_timeout".
std::string SettingOrigin(const char *name);

} // namespace wks
