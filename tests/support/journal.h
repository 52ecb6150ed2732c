// Test support: picking the calls of one service out of the journal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/journal.h"

namespace testsupport {

// The journal's entries of one service, in order.
inline std::vector<wks::JournalEntry> EntriesOf(const std::vector<wks::JournalEntry> &journal,
                                                const std::string &service)
{
    std::vector<wks::JournalEntry> entries;
    for (const wks::JournalEntry &entry : journal)
        if (entry.service == service)
            entries.push_back(entry);
    return entries;
}

// How many of the journal's entries are calls of one service.
inline size_t CountService(const std::vector<wks::JournalEntry> &journal, const std::string &service)
{
    size_t count = 0;
    for (const wks::JournalEntry &entry : journal)
        count += entry.service == service;
    return count;
}

} // namespace testsupport
