// Test support: the content of a workstation database as text (see dbcontent.h).
#include "support/dbcontent.h"

#include <vector>

#include <sqlite3.h>

namespace testsupport {

namespace {

// Turns a database into one comparable text: the table names are listed in sorted order, and each
// table's rows then follow its name in brackets. Sorted names and rowid order keep the text the
// same for equal content. A statement that cannot be prepared stays null and yields nothing, so
// its table shows just its heading.
std::vector<std::string> TableNames(sqlite3 *db)
{
    std::vector<std::string> tables;
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1,
                       &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return tables;
}

// The rows the statement gives, one line each, every value as "type:bytes" ended by 0x1f.
std::string Rows(sqlite3 *db, const std::string &sql)
{
    std::string content;
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // Null for a NULL and for an empty blob alike; the type code before the colon tells
            // them apart. A text value ab comes out as 3:ab.
            const void *bytes = sqlite3_column_blob(statement, column);
            int size = sqlite3_column_bytes(statement, column);
            content += std::to_string(sqlite3_column_type(statement, column)) + ":";
            if (bytes != nullptr)
                content.append(static_cast<const char *>(bytes), size_t(size));
            content += '\x1f';
        }
        content += '\n';
    }
    sqlite3_finalize(statement);
    return content;
}

} // namespace

std::string DatabaseContent(const std::filesystem::path &database, const std::map<std::string, std::string> &selects)
{
    sqlite3 *db = nullptr;
    // Without the create flag a missing file is an error, not a new empty database. SQLite can
    // hand back a handle even on failure, hence the close.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    std::string content;
    for (const std::string &table : TableNames(db)) {
        auto own = selects.find(table);
        content += "[" + table + "]\n";
        // A replacing statement is run as it stands, so it must bring its own ORDER BY.
        content += Rows(db, own != selects.end() ? own->second : "SELECT * FROM \"" + table + "\" ORDER BY rowid");
    }
    sqlite3_close(db);
    return content;
}

} // namespace testsupport
