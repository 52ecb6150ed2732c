// Command lines in the form a desktop entry's Exec key uses: quoting an argument so that a
// reader splits it back unchanged, and splitting a command line into its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xdg {

// One argument as an Exec line writes it: unchanged when it holds no reserved character,
// else in double quotes with ", `, $ and \ behind a backslash. Field codes are not touched:
// a caller that writes an Exec key doubles every % itself (ExecEscapePercent).
std::string ExecQuote(std::string_view argument);

// The text with every % doubled, so that no field code is read into it.
std::string ExecEscapePercent(std::string_view text);

// The arguments of a command line: separated by blanks (spaces or tabs), an argument in
// double quotes may hold any character, with ", `, $ and \ written behind a backslash.
// nullopt, and the reason in *why, for an unterminated quote, a backslash before any
// other character, a quote that starts or ends inside an argument, or a reserved
// character outside quotes (the line would mean something else to a shell).
std::optional<std::vector<std::string>> ExecSplit(std::string_view line, std::string *why);

// Field codes: "%%" becomes "%"; an argument that is one field code alone takes what the
// desktop passed: %f the first of files, %F all of them, each an argument of its own, and
// %u, %U likewise; %i, %c, %k are left out, as the launcher has no icon, title or entry
// to pass on, and the deprecated codes (%d, %D, %n, %N, %v, %m) likewise. Without a file
// or URL code, files are not passed. nullopt, and the reason in *why, for a field code
// inside a longer argument, an unknown one, or more than one of %f, %F, %u, %U.
std::optional<std::vector<std::string>> ExecExpandFieldCodes(const std::vector<std::string> &arguments,
                                                             std::string *why,
                                                             const std::vector<std::string> &files = {});

// The file or URL field code (f, F, u or U) that the command line holds as an argument of
// its own, or '\0' when it holds none or cannot be split.
char ExecFileFieldCode(std::string_view line);

} // namespace xdg
