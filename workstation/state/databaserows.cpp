// The workstation database's rows: its layout, the engine's checks, reading the settings,
// the profile and the store into an image, and writing an image's changes back. Every
// statement binds its values; nothing from outside becomes part of SQL text.
#include "state/databaserows.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "core/number.h"
#include "platform/appstore.h"
#include "state/databaseopen.h"
#include "state/runrecord.h"
#include "state/seal.h"
#include "state/sqlitehandle.h"

namespace wks {

namespace {

// Moves the workstation state between SQLite tables and a StateImage. A read goes through
// ReadTransaction, which checks the layout, weighs the seal against the engine's full check, and
// then fills a private image that replaces the caller's only on success. ReadRecords later fetches
// a profile and store that such a read left behind, provided the data version still matches. A
// write goes through WriteImage, inside a transaction the caller has opened and must end.
// WriteLayout runs the statements below once for a new file, so the column order and types here
// must agree with the readers and writers further down.
const char *const SCHEMA[] = {
    "CREATE TABLE setting(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
    "CREATE TABLE profile_application(application BLOB PRIMARY KEY NOT NULL,"
    " position INTEGER NOT NULL UNIQUE)",
    "CREATE TABLE profile_value(application BLOB NOT NULL, key BLOB NOT NULL,"
    " position INTEGER NOT NULL UNIQUE, value BLOB NOT NULL, PRIMARY KEY(application, key))",
    "CREATE TABLE store_application(id BLOB PRIMARY KEY NOT NULL, position INTEGER NOT NULL)",
    "CREATE TABLE store_value(id BLOB NOT NULL, name BLOB NOT NULL, position INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY(id, name))",
    "CREATE TABLE store_parameter(id BLOB NOT NULL, level INTEGER NOT NULL,"
    " position INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL)",
    RUNS_TABLE_SCHEMA,
};

// These names are the keys of the rows on disk and are shared by SettingsOf and ReadSettings.
// Changing the text of one would make ReadSettings pass over the row in existing files, as it does
// with any name it does not know.
const char SETTING_DOMAIN_FILE[] = "domain_file";
const char SETTING_CODE_PAGE[] = "code_page";
const char SETTING_LOGON_USER[] = "logon_user";
const char SETTING_LAST_HANDLE[] = "last_profile_handle";
const char SETTING_DOMAIN_CONTROLLER[] = "domain_controller";

// The settings rows as the write-back writes them: the name as text, the value as bytes.
SettingRows SettingsOf(const StateImage &image)
{
    // Numbers are stored as decimal text, so code page 1252 becomes the four bytes "1252".
    // WriteImage compares these rows with the stored ones byte for byte, so another spelling such
    // as "01252" counts as different and is rewritten.
    return {
        {SETTING_DOMAIN_FILE, image.domainFile},
        {SETTING_CODE_PAGE, std::to_string(image.codePage)},
        {SETTING_LOGON_USER, image.logonUser},
        {SETTING_LAST_HANDLE, std::to_string(image.lastProfileHandle)},
        {SETTING_DOMAIN_CONTROLLER, image.domainController},
    };
}

// Reads the settings into *image; *stored, when given, gets the rows held exactly as the
// write-back would write them.
bool ReadSettings(sqlite3 *db, StateImage *image, std::string *why, SettingRows *stored = nullptr)
{
    // Rows may come in any order. A setting without a row leaves the image's field as it was, and
    // a row with an unknown name is accepted without effect on the image.
    Statement rows(db, "SELECT name, value FROM setting");
    if (!rows.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = rows.Step()) == SQLITE_ROW) {
        if (!rows.IsBytes(0) || !rows.IsBytes(1)) {
            *why = "a damaged setting";
            return false;
        }
        std::string name = rows.Bytes(0);
        std::string value = rows.Bytes(1);
        // Only a row with the very column types that WriteSettings binds is reported as held. One
        // of another type is still read, but it is missing from *stored, so WriteImage finds no
        // match and writes the settings again.
        if (stored != nullptr && rows.IsText(0) && rows.IsBlob(1))
            stored->emplace_back(name, value);
        if (name == SETTING_DOMAIN_FILE) {
            image->domainFile = value;
        } else if (name == SETTING_LOGON_USER) {
            image->logonUser = value;
        } else if (name == SETTING_DOMAIN_CONTROLLER) {
            image->domainController = value;
        } else if (name == SETTING_CODE_PAGE) {
            std::optional<uint32_t> codePage = ParseDecimal<uint32_t>(value, 0, UINT32_MAX);
            if (!codePage) {
                *why = "a damaged code page setting";
                return false;
            }
            image->codePage = *codePage;
        } else if (name == SETTING_LAST_HANDLE) {
            // The upper bound is that of the 16-bit field: 65535 is the largest handle accepted,
            // and a value outside the range is reported as damage instead of being cut down to
            // fit.
            std::optional<uint16_t> handle = ParseDecimal<uint16_t>(value, 0, UINT16_MAX);
            if (!handle) {
                *why = "a damaged handle setting";
                return false;
            }
            image->lastProfileHandle = *handle;
        }
    }
    // The loop ends on any result other than a row. Only SQLITE_DONE means that every row was
    // seen; without this test an engine error halfway would pass for a short but complete table.
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Applications are read in full before values, because each value must find its section already in
// the image. Neither query sorts: the maps keyed by position restore the order.
bool ReadProfile(sqlite3 *db, StateImage *image, std::string *why)
{
    uint64_t highest = 0;
    Statement applications(db, "SELECT application, position FROM profile_application");
    Statement values(db, "SELECT application, key, position, value FROM profile_value");
    if (!applications.Ready() || !values.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = applications.Step()) == SQLITE_ROW) {
        // Positions are signed in the table and unsigned in the image. Without the test for a
        // positive number, -1 would turn into 18446744073709551615 and the highest + 1 below would
        // wrap to 0.
        if (!applications.IsBytes(0) || !applications.IsInteger(1) || applications.Integer(1) <= 0) {
            *why = "a damaged profile application";
            return false;
        }
        std::string app = applications.Bytes(0);
        uint64_t position = static_cast<uint64_t>(applications.Integer(1));
        ProfileSection section;
        section.position = position;
        // Each application sits in two maps, position to name and name to section, which must
        // agree. A failed emplace means a position or a name came twice, and the read stops there.
        if (!image->applicationOrder.emplace(position, app).second ||
            !image->profile.emplace(app, std::move(section)).second) {
            *why = "a damaged profile application";
            return false;
        }
        highest = std::max(highest, position);
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = values.Step()) == SQLITE_ROW) {
        if (!values.IsBytes(0) || !values.IsBytes(1) || !values.IsInteger(2) ||
            values.Integer(2) <= 0 || !values.IsBytes(3)) {
            *why = "a damaged profile value";
            return false;
        }
        // A value whose application has no row is refused rather than given a new section, since
        // there would be no position to place that application at.
        auto section = image->profile.find(values.View(0));
        uint64_t position = static_cast<uint64_t>(values.Integer(2));
        if (section == image->profile.end()) {
            *why = "a profile value without its application";
            return false;
        }
        std::string key = values.Bytes(1);
        // The key goes into both the section's order and its entries, with the same position in
        // each; ProfileErase relies on that position to take it out of the order again.
        if (!section->second.order.emplace(position, key).second ||
            !section->second.entries.emplace(key, ProfileSection::Entry{position, values.Bytes(3)})
                 .second) {
            *why = "a damaged profile value";
            return false;
        }
        highest = std::max(highest, position);
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    // ProfileErase removes an application together with its last key, so an image never writes
    // back an application without keys; a file that holds one is damaged.
    for (const auto &[app, section] : image->profile)
        if (section.entries.empty()) {
            *why = "a profile application without keys";
            return false;
        }
    // Applications and keys draw from one counter, so the next number must lie above both tables.
    // With applications at 1 and 4 and values at 2, 3 and 5, the next position is 6; an empty
    // profile starts at 1.
    image->nextPosition = highest + 1;
    return true;
}

// The store keeps its order as the order of its lists, not as numbers, so here the queries must
// sort by position. Applications come first because values and parameters are attached to them by
// id.
bool ReadStore(sqlite3 *db, StateImage *image, std::string *why)
{
    Statement applications(db, "SELECT id FROM store_application ORDER BY position");
    Statement values(db, "SELECT id, name, value FROM store_value ORDER BY position");
    Statement parameters(db,
                         "SELECT id, level, name, value FROM store_parameter ORDER BY position");
    if (!applications.Ready() || !values.Ready() || !parameters.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = applications.Step()) == SQLITE_ROW) {
        // An id of the wrong column type becomes an empty text, so the test below turns it down
        // along with ids that are empty, too long, hold a NUL or appear twice.
        std::string id = applications.IsBytes(0) ? applications.Bytes(0) : std::string();
        if (id.empty() || id.size() > STORE_ID_MAX || id.find('\0') != std::string::npos ||
            StoreFind(*image, id) != nullptr) {
            *why = "a damaged store application";
            return false;
        }
        image->store.push_back(StoreApplication{id, {}, {}});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = values.Step()) == SQLITE_ROW) {
        // On an image that can be changed, StoreFind goes through StoreList::Change, which drops
        // the list's handle counts. That is what allows appending to the application directly: the
        // counts are rebuilt from the values when Recorded is next asked.
        StoreApplication *application =
            values.IsBytes(0) ? StoreFind(*image, values.View(0)) : nullptr;
        if (application == nullptr || !values.IsBytes(1) || !values.IsBytes(2)) {
            *why = "a damaged store value";
            return false;
        }
        application->values.push_back(StoreValue{values.Bytes(1), values.Bytes(2)});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = parameters.Step()) == SQLITE_ROW) {
        StoreApplication *application =
            parameters.IsBytes(0) ? StoreFind(*image, parameters.View(0)) : nullptr;
        // The level must be 0 or 1 and is tested at full width before the cast. Otherwise
        // 4294967296 would be cut to 32 bits and pass as level 0.
        if (application == nullptr || !parameters.IsInteger(1) || parameters.Integer(1) < 0 ||
            parameters.Integer(1) > 1 || !parameters.IsBytes(2) || !parameters.IsBytes(3)) {
            *why = "a damaged store parameter";
            return false;
        }
        application->parameters.push_back(StoreParameter{
            static_cast<uint32_t>(parameters.Integer(1)), parameters.Bytes(2), parameters.Bytes(3)});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Writes the settings row by row inside an open transaction.
bool WriteSettings(sqlite3 *db, const StateImage &image)
{
    // Replacing by the primary key makes this work for both a new file and an existing one. Rows
    // under names that SettingsOf does not list stay untouched.
    Statement setting(db, "INSERT OR REPLACE INTO setting(name, value) VALUES(?1, ?2)");
    if (!setting.Ready())
        return false;
    for (const auto &[name, value] : SettingsOf(image)) {
        // The name is bound as text and the value as bytes. ReadSettings tests for exactly this
        // pair of types when it fills *stored, so the two places must change together.
        setting.BindText(1, name);
        setting.Bind(2, value);
        if (!setting.Run())
            return false;
    }
    return true;
}

// Writes the profile applications and values that the image's notes name (all of them when
// whole) inside an open transaction; one that the image no longer holds is deleted.
bool WriteProfile(sqlite3 *db, const StateImage &image, bool whole)
{
    // The four statements are prepared once and run again for each row. Both tables have a unique
    // position besides their key, so a replace removes any row that clashes on either one.
    Statement putApplication(db, "INSERT OR REPLACE INTO profile_application(application, position)"
                                 " VALUES(?1, ?2)");
    Statement dropApplication(db, "DELETE FROM profile_application WHERE application = ?1");
    Statement putValue(db, "INSERT OR REPLACE INTO profile_value(application, key, position, value)"
                           " VALUES(?1, ?2, ?3, ?4)");
    Statement dropValue(db, "DELETE FROM profile_value WHERE application = ?1 AND key = ?2");
    if (!putApplication.Ready() || !dropApplication.Ready() || !putValue.Ready() ||
        !dropValue.Ready())
        return false;

    // The notes say which names were touched, not what happened to them. The image decides: a name
    // it still holds is put with its present position, and one it lacks is dropped.
    auto writeApplication = [&](const std::string &app) {
        auto section = image.profile.find(app);
        if (section == image.profile.end()) {
            dropApplication.Bind(1, app);
            return dropApplication.Run();
        }
        putApplication.Bind(1, app);
        putApplication.Bind(2, static_cast<int64_t>(section->second.position));
        return putApplication.Run();
    };
    // A missing application and a missing key come to the same thing here: entry stays null and
    // the row is deleted. Deleting a row that was never in the file changes nothing and is no
    // failure.
    auto writeValue = [&](const std::string &app, const std::string &key) {
        auto section = image.profile.find(app);
        const ProfileSection::Entry *entry = nullptr;
        if (section != image.profile.end()) {
            auto found = section->second.entries.find(key);
            if (found != section->second.entries.end())
                entry = &found->second;
        }
        if (entry == nullptr) {
            dropValue.Bind(1, app);
            dropValue.Bind(2, key);
            return dropValue.Run();
        }
        putValue.Bind(1, app);
        putValue.Bind(2, key);
        putValue.Bind(3, static_cast<int64_t>(entry->position));
        putValue.Bind(4, entry->value);
        return putValue.Run();
    };

    if (whole) {
        // This branch walks what the image holds, so it puts rows and deletes none. The lookup
        // with at() relies on applicationOrder and profile naming the same applications; it throws
        // if they do not.
        for (const auto &[position, app] : image.applicationOrder) {
            if (!writeApplication(app))
                return false;
            for (const auto &[keyPosition, key] : image.profile.at(app).order)
                if (!writeValue(app, key))
                    return false;
        }
    } else {
        // Values before applications, so that a key removed with its application and one
        // re-made under the same names come out as the image holds them.
        for (const auto &[app, key] : image.profileChanged)
            if (!writeValue(app, key))
                return false;
        for (const auto &app : image.applicationChanged)
            if (!writeApplication(app))
                return false;
    }
    return true;
}

// Writes the whole application store in place of the one in the file, inside an open
// transaction: the store is small and its order is its positions, so it is written anew.
bool WriteStore(sqlite3 *db, const StateImage &image)
{
    // The old rows must go first, as the plain INSERTs below would fail on an id that is still in
    // the table.
    if (!Execute(db, "DELETE FROM store_parameter") || !Execute(db, "DELETE FROM store_value") ||
        !Execute(db, "DELETE FROM store_application"))
        return false;
    Statement putId(db, "INSERT INTO store_application(id, position) VALUES(?1, ?2)");
    Statement putStoreValue(db, "INSERT INTO store_value(id, name, position, value)"
                                " VALUES(?1, ?2, ?3, ?4)");
    Statement putParameter(db, "INSERT INTO store_parameter(id, level, position, name, value)"
                               " VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!putId.Ready() || !putStoreValue.Ready() || !putParameter.Ready())
        return false;
    // One counter runs through all three tables. An application with one value and two parameters
    // takes 1, then 2, then 3 and 4, and the next application takes 5. ReadStore sorts each table
    // by itself, so the gaps within a table do no harm.
    int64_t position = 0;
    for (const auto &application : image.store) {
        putId.Bind(1, application.id);
        putId.Bind(2, ++position);
        if (!putId.Run())
            return false;
        for (const auto &value : application.values) {
            putStoreValue.Bind(1, application.id);
            putStoreValue.Bind(2, value.name);
            putStoreValue.Bind(3, ++position);
            putStoreValue.Bind(4, value.data);
            if (!putStoreValue.Run())
                return false;
        }
        for (const auto &parameter : application.parameters) {
            putParameter.Bind(1, application.id);
            putParameter.Bind(2, static_cast<int64_t>(parameter.level));
            putParameter.Bind(3, ++position);
            // Parameter names and values are bound as text to match their TEXT columns, while ids,
            // value names and data go in as bytes.
            putParameter.BindText(4, parameter.name);
            putParameter.BindText(5, parameter.value);
            if (!putParameter.Run())
                return false;
        }
    }
    return true;
}

} // namespace

bool WriteImage(sqlite3 *db, const StateImage &image, bool whole, const SettingRows *stored)
{
    // The settings may be skipped only in a partial write for which the caller passed the rows it
    // read. Each of the current rows must be among them, name and value alike; a single missing
    // one has all of them written again. Extra rows in *stored do not matter.
    bool settingsHeld = false;
    if (!whole && stored != nullptr) {
        settingsHeld = true;
        for (const auto &row : SettingsOf(image))
            settingsHeld = settingsHeld && std::find(stored->begin(), stored->end(), row) != stored->end();
    }
    // The chain stops at the first part that fails, leaving earlier parts in the open transaction.
    // The store is written when whole is set or the image says it changed; otherwise that step
    // counts as done.
    return (settingsHeld || WriteSettings(db, image)) && WriteProfile(db, image, whole) &&
           (!(whole || image.storeChanged) || WriteStore(db, image));
}

bool WriteLayout(sqlite3 *db)
{
    for (const char *table : SCHEMA)
        if (!Execute(db, table))
            return false;
    const std::string layout = "PRAGMA application_id = " + std::to_string(STATE_APPLICATION_ID) +
                               "; PRAGMA user_version = " + std::to_string(STATE_SCHEMA_VERSION);
    return sqlite3_exec(db, layout.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

DatabaseStatus CheckLayout(sqlite3 *db, std::string *why)
{
    // The plain pragmas read the header alone; their table forms would load the schema and
    // make a table of each pragma first.
    Statement application(db, "PRAGMA application_id");
    Statement version(db, "PRAGMA user_version");
    // Both statements are stepped here, so the reads below have a row to look at. Inside a
    // deferred transaction this is also the first read, the one that fixes the snapshot.
    if (!application.Ready() || !version.Ready() || application.Step() != SQLITE_ROW ||
        version.Step() != SQLITE_ROW)
        return EngineFailure(db, why);
    // SQLite hands the application id back as a signed 32-bit number. The cast lets an id with its
    // top bit set compare equal: -1 becomes 4294967295. This test comes first, as the version
    // number of another program's file means nothing here.
    if (static_cast<uint32_t>(application.Integer(0)) != STATE_APPLICATION_ID)
        return DatabaseStatus::Foreign;
    if (version.Integer(0) > STATE_SCHEMA_VERSION)
        return DatabaseStatus::Newer;
    // SQLite gives a file that never had its user_version set the value 0.
    if (version.Integer(0) < STATE_SCHEMA_OLDEST) {
        *why = "no layout recorded";
        return DatabaseStatus::Damaged;
    }
    return DatabaseStatus::Ok;
}

// The engine's check of every page, record and index (an index that lacks a row would
// let a write add a second row for one key). "ok", or its first finding in *why and the
// number of findings (up to limit) in *findings.
DatabaseStatus CheckIntegrity(sqlite3 *db, int limit, std::string *why, int *findings)
{
    std::string sql = "PRAGMA integrity_check(" + std::to_string(limit) + ")";
    Statement check(db, sql.c_str());
    if (!check.Ready())
        return EngineFailure(db, why);
    int result;
    *findings = 0;
    // A sound file yields the single row "ok", which is not counted, so *findings stays 0.
    // Otherwise each row is a finding: the first is kept for *why and the rest only raise the
    // count.
    while ((result = check.Step()) == SQLITE_ROW) {
        std::string line = check.Bytes(0);
        if (line == "ok")
            continue;
        if (++*findings == 1)
            *why = EngineText(line);
    }
    if (result != SQLITE_DONE)
        return EngineFailure(db, why);
    return *findings == 0 ? DatabaseStatus::Ok : DatabaseStatus::Damaged;
}

// SQLite changes this number when another connection commits, not when this one does. Two values
// can be compared only if they came from the same connection, so ReadRecords needs the connection
// that ReadTransaction used.
bool DataVersion(sqlite3 *db, int64_t *version)
{
    Statement query(db, "PRAGMA data_version");
    if (!query.Ready() || query.Step() != SQLITE_ROW || !query.IsInteger(0))
        return false;
    *version = query.Integer(0);
    return true;
}

namespace {

// What a failed read of the records means: an engine failure is whatever the engine says it
// is; a record that does not say what it should is damage.
DatabaseStatus RecordFailure(sqlite3 *db, std::string *why)
{
    // The error code belongs to the latest call on the connection, so this must run before
    // anything else uses it, the closing COMMIT included. When a reader refused a row for its
    // contents the engine has no error to report, and *why keeps the reader's text.
    int code = sqlite3_errcode(db);
    if (code != SQLITE_ROW && code != SQLITE_DONE && code != SQLITE_OK)
        return EngineFailure(db, why);
    return DatabaseStatus::Damaged;
}

} // namespace

DatabaseStatus ReadRecords(sqlite3 *db, int64_t dataVersion, StateImage *image, std::string *why)
{
    if (!Execute(db, "BEGIN"))
        return EngineFailure(db, why);
    // The first read of the transaction takes its snapshot; the count then says whether it is
    // still the state the settings came from.
    int64_t version = 0;
    DatabaseStatus status = CheckLayout(db, why);
    if (status == DatabaseStatus::Ok && !DataVersion(db, &version))
        status = EngineFailure(db, why);
    // The positions and records now in the file may belong to a later state than the settings
    // already in the image. Mixing the two would give an image that was never committed, so the
    // read is refused.
    if (status == DatabaseStatus::Ok && version != dataVersion) {
        *why = "it was changed by another program since it was read";
        status = DatabaseStatus::Unreadable;
    }
    // Records are gathered in a separate image, so a failure halfway leaves the caller's
    // untouched.
    StateImage read;
    if (status == DatabaseStatus::Ok && !(ReadProfile(db, &read, why) && ReadStore(db, &read, why)))
        status = RecordFailure(db, why);
    // Nothing was written, so this only ends the read transaction. It runs on the failure paths as
    // well, as an open transaction would make the next BEGIN fail.
    Execute(db, "COMMIT");
    if (status == DatabaseStatus::Ok) {
        // Only the profile, its order, the next position and the store are taken over. The
        // settings of the local image were never read and must not replace the caller's.
        image->profile = std::move(read.profile);
        image->applicationOrder = std::move(read.applicationOrder);
        image->nextPosition = read.nextPosition;
        image->store = std::move(read.store);
    }
    return status;
}

DatabaseStatus ReadTransaction(sqlite3 *db, Scrutiny scrutiny, bool settingsOnly, StateImage *image,
                               int64_t *dataVersion, std::string *why,
                               const std::filesystem::path *sealed, SettingRows *stored, bool *recordsLeft)
{
    if (!Execute(db, "BEGIN"))
        return EngineFailure(db, why);
    DatabaseStatus status = CheckLayout(db, why);
    int findings = 0;
    SealVerdict seal = SealVerdict::Absent;
    // The seal is consulted only for a full check with a sealed path. In other cases the verdict
    // stays Absent, so a full check without a path always runs the engine's own.
    if (status == DatabaseStatus::Ok && scrutiny == Scrutiny::Everything && sealed != nullptr)
        seal = SealCompare(db, *sealed);
    // A broken seal does not skip the engine's check: if the engine finds something, its finding
    // is what *why reports. One finding is enough to refuse the file, hence the limit of 1.
    if (status == DatabaseStatus::Ok && scrutiny == Scrutiny::Everything && seal != SealVerdict::Holds) {
        SealNoteFullCheck();
        status = CheckIntegrity(db, 1, why, &findings);
    }
    // Bytes changed without a write of ours are damage, even where the engine sees none:
    // its check reads the structure, not what a record says.
    if (status == DatabaseStatus::Ok && seal == SealVerdict::Broken) {
        *why = SEAL_BROKEN_DETAIL;
        status = DatabaseStatus::Damaged;
    }
    // A file that is byte for byte what a write-back of ours left holds only records this
    // workstation read and checked, or wrote itself: they may wait until they are asked for
    // (and are checked then, as here).
    bool leave = recordsLeft != nullptr && seal == SealVerdict::Holds;
    StateImage read;
    SettingRows rows;
    if (status == DatabaseStatus::Ok) {
        // The settings are read in every case, even when the seal lets the profile and store wait.
        // The rows for *stored are collected only if the caller asked for them.
        bool sound = ReadSettings(db, &read, why, stored != nullptr ? &rows : nullptr) &&
                     (settingsOnly || leave || (ReadProfile(db, &read, why) && ReadStore(db, &read, why)));
        if (!sound)
            status = RecordFailure(db, why);
    }
    // The count is taken before the transaction ends, so it belongs to the same snapshot as the
    // settings. ReadRecords later holds its own count against it.
    if (status == DatabaseStatus::Ok && dataVersion != nullptr && !DataVersion(db, dataVersion))
        status = EngineFailure(db, why);
    Execute(db, "COMMIT");
    // The whole image is replaced, so after a read of the settings alone, or one that left the
    // records, the caller's profile and store are empty.
    if (status == DatabaseStatus::Ok) {
        *image = std::move(read);
        if (stored != nullptr)
            *stored = std::move(rows);
        // A caller who asked for the settings alone gets false even when the seal holds, because
        // no records it wanted were put off.
        if (recordsLeft != nullptr)
            *recordsLeft = leave && !settingsOnly;
    }
    return status;
}

} // namespace wks
