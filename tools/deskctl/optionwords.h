// GNU-style options for the commands of the desktop's export, plan and picture: long
// options with "--opt VALUE" or "--opt=VALUE", read with getopt_long.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deskctl.h"

namespace deskctl {

struct OptionSpec {
    const char *name;
    bool takesValue;
};

struct ParsedOptions {
    std::map<std::string, std::string> given; // option name → value ("" for a flag)
    std::vector<std::string> operands;        // the words that are not options, in order
    bool help = false;                        // --help was given
};

// Reads the words of one command; nullopt, with the reason in *why, for an unknown
// option, a missing value or an option given twice.
std::optional<ParsedOptions> ParseOptions(const Words &words, const std::vector<OptionSpec> &specs,
                                          std::string *why);

} // namespace deskctl
