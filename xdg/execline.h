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

// Field codes: "%%" becomes "%"; an argument that is one field code alone (%f, %F, %u,
// %U, %i, %c, %k) is left out, as the launcher is given no files, icon or entry to pass
// on, and the deprecated codes (%d, %D, %n, %N, %v, %m) likewise. nullopt, and the reason
// in *why, for a field code inside a longer argument or an unknown one.
std::optional<std::vector<std::string>> ExecExpandFieldCodes(const std::vector<std::string> &arguments,
                                                             std::string *why);

} // namespace xdg
