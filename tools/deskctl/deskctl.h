// deskctl's commands and the helpers they share: each command takes the words behind its
// name and returns the exit code, having printed its result or one line on stderr.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskctl {

using Words = std::vector<std::string>;

inline constexpr int EXIT_REFUSED = 1;  // the workstation is missing or refused the change
inline constexpr int EXIT_USAGE = 2;    // bad arguments

// Prints "deskctl: message" on stderr and returns code.
int Fail(std::string_view message, int code = EXIT_REFUSED);

// A text of the process code page for a person, as UTF-8; bytes that the code page cannot
// give are shown as U+FFFD.
std::string ShowText(std::string_view codePageText);

// A person's UTF-8 argument in the process code page; nullopt when it cannot be written so.
std::optional<std::string> CodePageText(std::string_view utf8);

// An unsigned number in decimal or 0x-hexadecimal, at most limit.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t limit);

// The changes: init, logon, logoff, create, destroy.
int CommandInit(const Words &words);
int CommandLogon(const Words &words);
int CommandLogoff(const Words &words);
int CommandCreate(const Words &words);
int CommandDestroy(const Words &words);

// The views: desktop, store, profile, domain check.
int CommandDesktop(const Words &words);
int CommandStore(const Words &words);
int CommandProfile(const Words &words);
int CommandDomain(const Words &words);

// The domain on a directory server: check URL, import FILE.toml URL, export URL.
int CommandDomainCheckDirectory(const Words &words);
int CommandDomainImport(const Words &words);
int CommandDomainExport(const Words &words);

// Whether the workstation database is sound: check.
int CommandCheck(const Words &words);

// The desktop outside the workstation: export to a freedesktop desktop, the plan of a
// refresh, a picture.
int CommandExport(const Words &words);
int CommandPlan(const Words &words);
int CommandRender(const Words &words);

} // namespace deskctl
