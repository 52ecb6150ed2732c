// The database engine's handles as owned values: a connection and a prepared statement that
// close themselves, and a column's text read as a string.
#pragma once

#include <memory>
#include <string>

#include <sqlite3.h>

namespace wks {

struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The statement sql prepared on db; null when the engine refuses it.
inline Statement Prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *prepared = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) != SQLITE_OK)
        return nullptr;
    return Statement(prepared);
}

// The text of a column of the current row, "" for NULL or an empty value.
inline std::string ColumnText(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return text == nullptr || size <= 0 ? std::string()
                                        : std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(size));
}

} // namespace wks
