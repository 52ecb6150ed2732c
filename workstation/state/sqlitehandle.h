// The database engine's handles as owned values: a connection that closes itself, and a
// prepared statement that binds values, steps, reads its columns and finalizes itself.
// Every statement of the workstation runs through Statement, which counts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace wks {

struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// Counts one step of a statement, for DatabaseStatementCount. Cannot fail.
void StatementCounted();

// One prepared statement with bound values. A statement the engine refused is not Ready;
// its steps then fail with SQLITE_MISUSE.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        sqlite3_stmt *prepared = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) == SQLITE_OK)
            statement_.reset(prepared);
    }
    bool Ready() const { return statement_ != nullptr; }
    void Bind(int index, std::string_view bytes)
    {
        sqlite3_bind_blob64(statement_.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                            SQLITE_TRANSIENT);
    }
    void BindText(int index, std::string_view text)
    {
        sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void Bind(int index, int64_t number) { sqlite3_bind_int64(statement_.get(), index, number); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step()
    {
        StatementCounted();
        return sqlite3_step(statement_.get());
    }
    // Runs a statement that returns no rows, then makes it ready for new values.
    bool Run()
    {
        int result = Step();
        sqlite3_reset(statement_.get());
        sqlite3_clear_bindings(statement_.get());
        return result == SQLITE_DONE;
    }
    bool IsInteger(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_INTEGER; }
    bool IsText(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_TEXT; }
    bool IsBlob(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_BLOB; }
    bool IsBytes(int column) const
    {
        int type = sqlite3_column_type(statement_.get(), column);
        return type == SQLITE_BLOB || type == SQLITE_TEXT;
    }
    int64_t Integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
    // The column's bytes ("" for NULL or an empty value).
    std::string Bytes(int column) const { return std::string(View(column)); }
    // The column's bytes where the statement holds them, valid until its next step.
    std::string_view View(int column) const
    {
        const void *data = sqlite3_column_blob(statement_.get(), column);
        int size = sqlite3_column_bytes(statement_.get(), column);
        return data == nullptr || size <= 0 ? std::string_view()
                                            : std::string_view(static_cast<const char *>(data), static_cast<size_t>(size));
    }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Runs sql, stepping past any rows it gives. True when it ran to its end.
bool Execute(sqlite3 *db, const char *sql);

// A text of the engine's (a message, a finding of its check), which may span lines and quote
// bytes of the file, as one line of printable ASCII: the engine's "*** in database main ***"
// heading dropped, line breaks and runs of blanks made one blank, any other byte outside
// printable ASCII written as \xHH, and cut with "..." past ENGINE_TEXT_MAX bytes.
inline constexpr size_t ENGINE_TEXT_MAX = 300;
std::string EngineText(std::string_view text);

// The engine's message on the last failure of db, with the system's reason where there was
// one ("disk I/O error (File too large)"), as EngineText makes it one line.
std::string EngineMessage(sqlite3 *db);

} // namespace wks
