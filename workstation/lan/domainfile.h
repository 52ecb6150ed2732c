// The domain record: what a sound domain file defines, with every text already in the
// form the LAN services hand out, and the reading of a domain file into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wks {

// Limits in bytes of the code page, from the records the texts travel in.
constexpr size_t DOMAIN_ID_MAX = 8;     // application IDs
constexpr size_t DOMAIN_TITLE_MAX = 43; // the store's 44-byte title
constexpr size_t DOMAIN_ICON_MAX = 273;
constexpr size_t DOMAIN_USER_MAX = 23;               // the logon identity's 24-byte user name
constexpr size_t DOMAIN_NAME_MAX = 15;               // the 16-byte logon domain
constexpr size_t DOMAIN_SERVER_MAX = 19;             // the 20-byte controller name, "\\" included
constexpr size_t DOMAIN_FOLDER_DEFINITION_MAX = 260; // a folder definition's 261-byte buffer
constexpr uintmax_t DOMAIN_FILE_MAX = 16u << 20;     // a domain file larger than this is refused
// Levels of keys, tables and arrays a domain file may nest; a sound one needs five
// (users.NAME.parameters.APP.PARAM), and the parser must never see thousands.
constexpr size_t DOMAIN_NESTING_MAX = 8;

struct DomainParameter {
    std::string name;       // UTF-8, as the file spells it
    std::u16string nameUcs; // the name and value as the parameter query hands them out
    std::u16string valueUcs;
};

struct DomainApplicationRecord {
    std::string id;     // UTF-8, as the file spells it
    std::string idText; // the ID, title and icon in the code page
    std::string title;
    std::string icon;                        // "" when none
    std::vector<DomainParameter> parameters; // domain level, in file order
};

struct DomainUserRecord {
    std::string name;                 // UTF-8, as the file spells it
    std::vector<size_t> applications; // indexes into DomainRecord::applications, file order
    // User-level parameters, per application index.
    std::unordered_map<size_t, std::vector<DomainParameter>> parameters;
    // What this user's refresh meets at the limits of the records it reads, one line each
    // for a person: a folder definition of its chains that is cut, an assignment the
    // requester's reply cannot hold. Empty for nearly every user.
    std::vector<std::string> limitNotes;
};

struct DomainRecord {
    uint32_t codePage = 0;                                    // the code page of every code-page text below
    std::string name;                                         // UTF-8
    std::string nameText;                                     // the domain name, controller and logon server in
    std::string controllerText;                               // the code page; the logon server is nullopt when the
    std::optional<std::string> logonServerText;               // file names none
    std::string controller;                                   // UTF-8
    std::optional<std::string> logonServer;                   // UTF-8
    std::vector<DomainApplicationRecord> applications;        // in file order
    std::vector<DomainUserRecord> users;                      // in file order
    std::unordered_map<std::string, size_t> applicationIndex; // folded ID → index
    std::unordered_map<std::string, size_t> userIndex;        // folded name → index
};

// ASCII letters folded to small ones, every other byte as it is: how IDs, user, domain
// and server names are compared (a double-byte text is compared in UTF-8, where no byte of
// a multi-byte character is an ASCII letter).
std::string DomainFold(std::string_view utf8);

// Reads and checks the domain file against the code page. Returns the record when the file
// has no fault; otherwise nullopt with every fault in *faults, one line each
// ("FILE:LINE:COLUMN: message" where the place is known, "FILE: message" otherwise). A file
// that cannot be read, or is nested too deeply, is one fault. Does not throw.
// A fault is what the LAN services cannot serve, or what would be unsafe to serve: the file
// is then refused whole. Among them, a folder definition (ZRC_FOLDER, or a parameter that a
// ZRC_CHILD_SETUP field names) whose OBJECTID is one of the workstation's own ("<WP_...>")
// or a program object's ("<ZRID_...>"): the removal pass of the next refresh would destroy
// that object.
// A limit that a refresh meets and copes with by itself is a warning, in *warnings when it
// is given ("FILE:LINE:COLUMN: warning: message"): a folder definition longer than the 260
// bytes a refresh reads of it (the refresh works with its first 260), a user assigned more
// applications than the requester's reply holds (that user's refresh gets none). The file
// is served with its warnings; the users they concern carry them in limitNotes.
std::optional<DomainRecord> DomainFileRead(const std::filesystem::path &file, uint32_t codePage,
                                           std::vector<std::string> *faults,
                                           std::vector<std::string> *warnings = nullptr);

// The bytes of the domain file, as every reading of it takes them; false with the refusal
// ("cannot be read: …", "is not a regular file", "is larger than … bytes") in *refusal.
bool DomainFileBytes(const std::filesystem::path &file, std::string *document, std::string *refusal);

// The same for a document already in memory, named fileName in the faults.
std::optional<DomainRecord> DomainTextRead(std::string_view document, const std::string &fileName,
                                           uint32_t codePage, std::vector<std::string> *faults,
                                           std::vector<std::string> *warnings = nullptr);

// The text a refresh works with when it reads a parameter value (in the code page) into its
// 261-byte buffer: the first 260 bytes, a lead byte that would be the last of them replaced
// by a blank. A shorter value comes back whole.
std::string DomainValueAsRead(std::string_view codePageText, uint32_t codePage);

// The application or user of the record by name (compared after DomainFold), or null.
const DomainApplicationRecord *DomainFindApplication(const DomainRecord &domain, std::string_view idUtf8);
const DomainUserRecord *DomainFindUser(const DomainRecord &domain, std::string_view nameUtf8);

} // namespace wks
