// Option words through getopt_long, on a copy of the words so the caller's stay as given.
#include "optionwords.h"

#include <getopt.h>

namespace deskctl {

namespace {

// getopt_long's codes for the options: above every character and the operand code 1.
constexpr int OPTION_CODE_BASE = 256;

} // namespace

std::optional<ParsedOptions> ParseOptions(const Words &words, const std::vector<OptionSpec> &specs,
                                          std::string *why)
{
    std::vector<option> table;
    for (size_t i = 0; i < specs.size(); ++i)
        table.push_back({specs[i].name, specs[i].takesValue ? required_argument : no_argument, nullptr,
                         OPTION_CODE_BASE + static_cast<int>(i)});
    const int helpCode = OPTION_CODE_BASE + static_cast<int>(specs.size());
    table.push_back({"help", no_argument, nullptr, helpCode});
    table.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> copies = {"deskctl"};
    copies.insert(copies.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &copy : copies)
        argv.push_back(copy.data());
    argv.push_back(nullptr);

    ParsedOptions parsed;
    optind = 0; // a fresh scan, as if the first
    opterr = 0;
    int code;
    // "-" first: operands come back in order (code 1) instead of being moved to the end.
    while ((code = getopt_long(static_cast<int>(copies.size()), argv.data(), "-", table.data(), nullptr)) !=
           -1) {
        if (code == 1) {
            parsed.operands.push_back(optarg);
        } else if (code == helpCode) {
            parsed.help = true;
        } else if (code >= OPTION_CODE_BASE && code < helpCode) {
            const OptionSpec &spec = specs[static_cast<size_t>(code - OPTION_CODE_BASE)];
            if (parsed.given.count(spec.name) != 0) {
                *why = std::string("--") + spec.name + " is given twice";
                return std::nullopt;
            }
            parsed.given[spec.name] = spec.takesValue && optarg != nullptr ? optarg : "";
        } else {
            // getopt_long has passed the word it refused: it stands just before optind.
            size_t at = optind >= 2 ? static_cast<size_t>(optind - 1) : 0;
            std::string word = at >= 1 && at < copies.size() ? argv[at] : "?";
            *why = "'" + word + "' is not an option of this command, or lacks its value";
            return std::nullopt;
        }
    }
    return parsed;
}

} // namespace deskctl
