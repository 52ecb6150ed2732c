// Runs the program's entry inside the test process, as a fresh process would start it: the
// driver's globals are cleared first, since an earlier run in this process left them set.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "driver/identity.h"
#include "driver/refresh.h"

namespace drivertest {

inline ULONG RunEntry(std::vector<std::string> words)
{
    words.insert(words.begin(), "deskrefresh");
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::memset(&logonIdentity, 0, sizeof logonIdentity);
    applicationTable.entries = nullptr;
    applicationTable.count = 0;
    CodePageConverter = nullptr;
    return RefreshMain(static_cast<int>(words.size()), argv.data());
}

} // namespace drivertest
