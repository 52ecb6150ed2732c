// Exec-line quoting and splitting, shared by the export (which writes Exec keys that call
// the launcher) and the launcher (which splits an application's command line).
#include "xdg/execline.h"

namespace xdg {

namespace {

// ExecQuote quotes an argument that holds one of these, and ExecSplit refuses them outside quotes,
// so both must go by the same set. The percent sign is not among them, which lets field codes such
// as %f pass through ExecSplit bare.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// ExecQuote puts a backslash before exactly these, and ExecSplit accepts a backslash before
// nothing else; a set that differed between the two would break the round trip.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";
constexpr std::string_view FIELD_CODES = "fFuUick";
constexpr std::string_view DEPRECATED_FIELD_CODES = "dDnNvm";
// A subset of FIELD_CODES: a known code that is not in here is dropped by ExecExpandFieldCodes.
constexpr std::string_view FILE_FIELD_CODES = "fFuU";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

std::string ExecQuote(std::string_view argument)
{
    // An empty argument goes on to the quoted form and becomes "", since written bare it would
    // vanish between the blanks when the line is split.
    if (!argument.empty() && argument.find_first_of(RESERVED) == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    // For example, a$b c becomes "a\$b c": the blank calls for the quotes, the dollar sign for the
    // backslash.
    for (char c : argument) {
        if (ESCAPED_IN_QUOTES.find(c) != std::string_view::npos)
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ExecEscapePercent(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

std::optional<std::vector<std::string>> ExecSplit(std::string_view line, std::string *why)
{
    std::vector<std::string> arguments;
    size_t at = 0;
    // Each pass skips one blank or reads one whole argument, which leaves at on a blank or at the
    // end of the line.
    while (at < line.size()) {
        if (IsBlank(line[at])) {
            ++at;
            continue;
        }
        std::string argument;
        if (line[at] == '"') {
            ++at;
            bool closed = false;
            while (at < line.size() && !closed) {
                char c = line[at++];
                if (c == '"') {
                    closed = true;
                } else if (c == '\\') {
                    // at is already past the backslash here, so the end of the line is tested
                    // before line[at] is read.
                    if (at == line.size() || ESCAPED_IN_QUOTES.find(line[at]) == std::string_view::npos) {
                        *why = "a backslash in quotes must stand before \", `, $ or \\";
                        return std::nullopt;
                    }
                    argument += line[at++];
                } else {
                    argument += c;
                }
            }
            if (!closed) {
                *why = "a quote is not closed";
                return std::nullopt;
            }
            // Text right after the closing quote, as in "a"b, is refused rather than joined to the
            // argument.
            if (at < line.size() && !IsBlank(line[at])) {
                *why = "a quoted argument must end at a blank";
                return std::nullopt;
            }
        } else {
            while (at < line.size() && !IsBlank(line[at])) {
                char c = line[at++];
                // This also catches a quote or backslash in mid-argument, as in a"b, and a line
                // break, which is reserved but does not count as a blank.
                if (RESERVED.find(c) != std::string_view::npos) {
                    *why = std::string("the character '") + c + "' must be in quotes";
                    return std::nullopt;
                }
                argument += c;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::optional<std::vector<std::string>> ExecExpandFieldCodes(const std::vector<std::string> &arguments,
                                                             std::string *why,
                                                             const std::vector<std::string> &files)
{
    std::vector<std::string> expanded;
    bool filesTaken = false;
    for (const std::string &argument : arguments) {
        // "%%" is in neither set, so it falls through to the loop below and becomes a single
        // percent sign.
        if (argument.size() == 2 && argument[0] == '%' &&
            (FIELD_CODES.find(argument[1]) != std::string_view::npos ||
             DEPRECATED_FIELD_CODES.find(argument[1]) != std::string_view::npos)) {
            if (FILE_FIELD_CODES.find(argument[1]) == std::string_view::npos)
                continue;
            // A second file code is refused even when files is empty.
            if (filesTaken) {
                *why = "a command line takes files through one field code, not two";
                return std::nullopt;
            }
            filesTaken = true;
            bool single = argument[1] == 'f' || argument[1] == 'u';
            // With files a and b, %f adds a, and %F adds a and b; with no files the argument
            // disappears instead of becoming an empty one. The names are added as they are, so a
            // percent sign in them is not read as a code.
            for (size_t i = 0; i < files.size() && (!single || i == 0); ++i)
                expanded.push_back(files[i]);
            continue;
        }
        std::string text;
        for (size_t i = 0; i < argument.size(); ++i) {
            if (argument[i] != '%') {
                text += argument[i];
            } else if (i + 1 < argument.size() && argument[i + 1] == '%') {
                text += '%';
                // Steps over the second percent sign, so that %%f gives the plain text %f and not
                // a field code.
                ++i;
            } else {
                *why = i + 1 < argument.size() ? "the field code %" + std::string(1, argument[i + 1]) +
                                                     " cannot stand inside an argument here"
                                               : std::string("a % ends the argument '" + argument + "'");
                return std::nullopt;
            }
        }
        expanded.push_back(std::move(text));
    }
    return expanded;
}

char ExecFileFieldCode(std::string_view line)
{
    std::string why;
    std::optional<std::vector<std::string>> arguments = ExecSplit(line, &why);
    if (!arguments)
        return '\0';
    // The first match wins, so a line with both %f and %U yields f here, although
    // ExecExpandFieldCodes would refuse it. Quotes are gone after the split, so a quoted "%f"
    // counts too.
    for (const std::string &argument : *arguments)
        if (argument.size() == 2 && argument[0] == '%' && FILE_FIELD_CODES.find(argument[1]) != std::string_view::npos)
            return argument[1];
    return '\0';
}

} // namespace xdg
