// The statements every workstation connection runs: their count, and running one to its end.
#include "state/sqlitehandle.h"

#include <atomic>
#include <cstring>

#include "state/database.h"

namespace wks {

namespace {

// Holds one count for the whole process and the shared ways to run unbound SQL and to show what
// the engine said. Execute goes through Statement, whose Step raises the count before it steps, so
// a query that gives three rows adds four. EngineMessage reads a connection's last failure and
// passes it through EngineText.
std::atomic<uint64_t> statementCount{0};

} // namespace

void StatementCounted() { statementCount.fetch_add(1, std::memory_order_relaxed); }

uint64_t DatabaseStatementCount() { return statementCount.load(); }

bool Execute(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    if (!statement.Ready())
        return false;
    int result;
    while ((result = statement.Step()) == SQLITE_ROW) {
    }
    return result == SQLITE_DONE;
}

std::string EngineText(std::string_view text)
{
    static const char heading[] = "*** in database main ***";
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    bool blank = false;
    size_t at = 0;
    // The bound is tested between characters, so a blank and an escape begun at 299 bytes end at
    // 304, and the dots make 307.
    while (at < text.size() && line.size() < ENGINE_TEXT_MAX) {
        if (text.compare(at, sizeof heading - 1, heading) == 0) {
            at += sizeof heading - 1;
            blank = true;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[at++]);
        if (byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t') {
            blank = true;
            continue;
        }
        // Held back until another byte is written, so no blank ends the line.
        if (blank && !line.empty())
            line += ' ';
        blank = false;
        if (byte > ' ' && byte < 0x7F) {
            line += char(byte);
        } else {
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
    }
    if (at < text.size())
        line += "...";
    return line;
}

std::string EngineMessage(sqlite3 *db)
{
    std::string message = sqlite3_errmsg(db);
    if (int error = sqlite3_system_errno(db); error != 0)
        message += std::string(" (") + std::strerror(error) + ")";
    return EngineText(message);
}

} // namespace wks
