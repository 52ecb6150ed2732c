// Test support: SQL run straight on a workstation database, past the programs, to plant the
// states a test needs them to meet.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

namespace testsupport {

// Runs the statements on the database file; a test failure when it does not open or a
// statement fails.
inline void Sql(const std::filesystem::path &file, const std::string &statements)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

} // namespace testsupport
