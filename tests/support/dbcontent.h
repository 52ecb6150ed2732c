// Test support: the whole content of a workstation database as one text, for comparing
// states before and after a run.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// Every row of every table of the database, tables by name and rows by rowid, each value
// with its type: equal texts, equal states. A table named in `selects` is read with that
// statement in place of all its columns (to leave out what may differ, such as times).
// "cannot open" when the database does not open.
std::string DatabaseContent(const std::filesystem::path &database,
                            const std::map<std::string, std::string> &selects = {});

} // namespace testsupport
