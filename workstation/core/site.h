// The site configuration: one TOML file (/etc/deskrefresh/site.toml, or the file that
// WKS_SITE_CONFIG names) that gives every workstation of a site its domain and the
// directory settings; the environment still wins over it.
#pragma once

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
};

// The state of the site configuration, read once per process (again only when
// WKS_SITE_CONFIG names another file). present: false when there is no file (not an error). problem: one line
// ("FILE:LINE:COLUMN: message", or "FILE: message") when the file cannot be read, is no
// TOML, or holds an unknown key or a value out of range; nothing of such a file is used.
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

} // namespace wks
