// Runs the program's entry inside the test process, as a fresh process would start it: the
// system's process-wide records (identity, converter, application table, text state, folder
// table) are cleared first, since an earlier run in this process left them set. What stays
// shared between runs is the workstation the process has open and the two static reply
// buffers of the requester and workstation queries, which each run fills before it reads.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "desktop/removal.h"
#include "driver/refresh.h"
#include "nls/nls.h"
#include "shared/identity.h"

namespace drivertest {

// The program's name and the arguments as the entry gets them: Count() words in Vector(),
// ended by a null pointer.
class EntryArguments {
public:
    explicit EntryArguments(const std::vector<std::string> &arguments) : words_{"deskrefresh"}
    {
        words_.insert(words_.end(), arguments.begin(), arguments.end());
        for (auto &word : words_)
            argv_.push_back(word.data());
        argv_.push_back(nullptr);
    }
    EntryArguments(const EntryArguments &) = delete;
    EntryArguments &operator=(const EntryArguments &) = delete;

    int Count() const { return static_cast<int>(words_.size()); }
    char **Vector() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

inline ULONG RunEntry(const std::vector<std::string> &arguments)
{
    EntryArguments argv(arguments);
    std::memset(&logonIdentity, 0, sizeof logonIdentity);
    applicationTable.entries = nullptr;
    applicationTable.count = 0;
    CodePageConverter = nullptr;
    std::memset(&nlsState, 0, sizeof nlsState);
    std::memset(&folderHandleTable, 0, sizeof folderHandleTable);
    return RefreshMain(argv.Count(), argv.Vector());
}

} // namespace drivertest
