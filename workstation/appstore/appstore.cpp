// The application store: per application ID its values and parameter replies, kept in the
// open session's image and written with it. Titles and icons come from the domain.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "platform/littleendian.h"
#include "core/traced.h"
#include "lan/domain.h"
#include "lan/records.h"
#include "platform/appstore.h"
#include "platform/lanapi.h"
#include "state/session.h"

using namespace wks;

namespace {

// Compared with the length before any byte is copied in AppStoreWriteValue. A value of exactly
// 1,048,576 bytes still passes; one byte more is refused with STORE_INVALID.
constexpr ULONG VALUE_LIMIT = 1UL << 20; // a store value beyond this is a mistake
// Bounds the walk in AppStoreRemoveAppIds, where the caller gives no length and the end is marked
// only by an empty text.
constexpr size_t LIST_LIMIT = 1UL << 20; // bytes walked of a caller's ID list

// Counts the successful AppStoreOpen calls not yet matched by AppStoreClose. It is read and
// changed only under the session lock, and the other calls answer STORE_NOT_OPEN while it is 0.
// Each count stands for one SessionAcquire, so the two must rise and fall together.
int storeUsers = 0;

// The image when the store is open, else null.
StateImage *OpenStore() { return storeUsers > 0 ? SessionImage() : nullptr; }

// Used for the trace text, which is also built for calls refused because of a null argument; a
// std::string may not be made from a null pointer.
std::string Text(PCSZ text) { return text != nullptr ? text : "null"; }

// A bounded ID from a caller's text: 1 to STORE_ID_MAX bytes; "" when it is not one.
std::string ValidId(PCSZ appId)
{
    if (appId == nullptr)
        return {};
    // Looking one byte past the maximum tells an ID that just fits from one that is too long,
    // without reading further into the caller's text. Both an empty and an overlong ID become "",
    // which the callers test for or fail to find.
    size_t length = strnlen(appId, STORE_ID_MAX + 1);
    return length == 0 || length > STORE_ID_MAX ? std::string() : std::string(appId, length);
}

// Answers a query of bytes by the store's size rules.
ULONG Answer(const std::string &bytes, PVOID buffer, ULONG *size)
{
    // A null buffer asks for the size alone and succeeds. Callers must have checked that size
    // itself is not null, since all three paths write to it.
    if (buffer == nullptr) {
        *size = static_cast<ULONG>(bytes.size());
        return 0;
    }
    // On entry *size is the room in the buffer, on return the bytes the answer has or needs. With
    // a 5-byte value and *size 3, the buffer stays untouched, *size becomes 5 and the call returns
    // STORE_MORE_DATA, so the caller can come back with enough room.
    if (*size < bytes.size()) {
        *size = static_cast<ULONG>(bytes.size());
        return STORE_MORE_DATA;
    }
    // The bytes are copied as they are and no terminator is added; a list that needs one must
    // already hold it.
    std::memcpy(buffer, bytes.data(), bytes.size());
    *size = static_cast<ULONG>(bytes.size());
    return 0;
}

// A UCS-2 text at offset inside the buffer, its terminator inside too; nullopt when the
// offset or the text runs outside.
std::optional<std::u16string> TextAt(const unsigned char *buffer, size_t size, uint32_t offset)
{
    // Offset 0 stands for an absent text. The upper check also covers an empty buffer, where no
    // offset can be inside.
    if (offset == 0 || offset >= size)
        return std::nullopt;
    std::u16string text;
    // Both bytes of a unit must lie inside. With size 10 and offset 6 the units at 6 and 8 are
    // read; at 10 the loop ends, and without a zero unit among those two the text counts as
    // absent. Counting in size_t keeps a large 32-bit offset from wrapping.
    for (size_t at = offset; at + 1 < size; at += 2) {
        // The unit is put together from bytes, so an odd offset needs no alignment and the host's
        // byte order does not matter.
        char16_t unit = static_cast<char16_t>(ReadLittleEndian16(buffer + at));
        if (unit == 0)
            return text;
        text.push_back(unit);
    }
    return std::nullopt;
}

// Reads a record's pointer field as a 32-bit little-endian number, which TextAt then takes as a
// distance from the start of the whole reply, not from the record.
uint32_t Offset(const unsigned char *field)
{
    return ReadLittleEndian32(field);
}

// Cuts a text to fit and terminates it: "abcdef" into 4 bytes gives "abc" and a NUL. targetSize
// must be at least 1, because targetSize - 1 would wrap at 0.
void CopyBounded(const std::string &text, PCHAR target, size_t targetSize)
{
    size_t length = std::min(text.size(), targetSize - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

} // namespace

ULONG AppStoreOpen(ULONG reserved)
{
    // The lock is taken before the traced call and held until return, so the user count and the
    // session image change together. The other calls of the store follow the same pattern.
    auto lock = SessionLock();
    std::string why;
    return TracedCall<ULONG>(
        "AppStoreOpen",
        [&] {
            // The count rises only after the session has been acquired. A refused open therefore
            // leaves nothing to close.
            ULONG result = 0;
            if (reserved != 0)
                result = STORE_INVALID;
            else if (!SessionAcquire(&why, true)) // the store is read when first asked for
                result = STORE_NOT_OPEN;
            else
                ++storeUsers;
            return result;
        },
        [&] { return std::to_string(reserved); });
}

ULONG AppStoreClose(void)
{
    auto lock = SessionLock();
    // Whether this caller holds the store is settled, and the count lowered, before the traced
    // call. The normal body and the injected failure below then act on the same answer, and
    // neither lowers the count a second time.
    bool held = storeUsers > 0;
    if (held)
        --storeUsers;
    return TracedCall<ULONG>(
        "AppStoreClose",
        [&]() -> ULONG {
            if (!held)
                return STORE_NOT_OPEN;
            // A failed write is reported, but the count has already dropped: the store is closed
            // for this caller, and another close would need another open.
            return SessionReleaseForRun() ? 0 : STORE_WRITE_FAILED;
        },
        [&] { return std::string(); },
        [&](int64_t injected) {
            // The store is let go all the same, with the session's changes, as when a
            // write-back fails; otherwise the workstation would stay held.
            if (held)
                SessionReleaseForRun("AppStoreClose failed");
            return static_cast<ULONG>(injected);
        });
}

ULONG AppStoreSetDomainController(PCSZ dcName)
{
    auto lock = SessionLock();
    return TracedCall<ULONG>(
        "AppStoreSetDomainController",
        [&] {
            // The name is kept in the image, where QueryShown later takes it to look up titles and
            // icons. An empty name is accepted; only null is refused.
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (dcName == nullptr) {
                // Setting the name already held succeeds without marking the store as changed.
                result = STORE_INVALID;
            } else if (image->domainController != dcName) {
                image->domainController = dcName;
                image->storeChanged = true;
            }
            return result;
        },
        [&] { return Text(dcName); });
}

ULONG AppStoreAddApplication(const void *entry, const void *sameEntry)
{
    auto lock = SessionLock();
    // The ID is copied out before the traced call because both the body and the trace text use it.
    // It stays empty for a null entry.
    std::string id;
    if (entry != nullptr) {
        // The ID ends before the entry's length word; no byte past its NUL is read.
        const char *text = static_cast<const char *>(entry);
        size_t length = 0;
        while (length < REQUESTER_ID_FIELD && text[length] != '\0')
            ++length;
        // When the whole field holds no NUL, the ID is left empty and the body below refuses it,
        // rather than taking a cut-off ID.
        if (length < REQUESTER_ID_FIELD)
            id.assign(text, length);
    }
    (void)sameEntry;
    return TracedCall<ULONG>(
        "AppStoreAddApplication",
        [&] {
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (id.empty() || id.size() > STORE_ID_MAX) {
                // The field may be able to hold more than the store takes as an ID, so the length
                // is checked again here.
                result = STORE_INVALID;
            } else if (image->store.Find(id) == nullptr) {
                // A new application starts with no values and no parameters. Adding an ID that is
                // already there returns 0 and leaves its data alone.
                image->store.push_back(StoreApplication{id, {}, {}});
                image->storeChanged = true;
            }
            return result;
        },
        [&] { return id; });
}

ULONG AppStoreSetParameters(PCSZ appId, const void *records, ULONG size, ULONG reference,
                            ULONG recordCount, ULONG level)
{
    auto lock = SessionLock();
    std::string id = ValidId(appId);
    (void)reference;
    return TracedCall<ULONG>(
        "AppStoreSetParameters",
        [&] {
            // The checks run in order: store open, arguments sound, application registered. Only
            // then are the records read, so an early refusal touches neither the reply nor the
            // store.
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (id.empty() || level > 1 || (records == nullptr && recordCount > 0) ||
                       uint64_t(recordCount) * PARAMETER_RECORD_SIZE > size) {
                // The product is formed in 64 bits so that a huge 32-bit count cannot wrap round
                // and seem to fit in size. Levels 0 and 1 are accepted. Null records are allowed
                // with a count of 0.
                result = STORE_INVALID;
            } else if (std::vector<StoreParameter> *parameters = image->store.ParametersOf(id);
                       parameters == nullptr) {
                result = STORE_NOT_FOUND;
            } else {
                // Every record is checked before anything is kept: a reply whose texts cannot be
                // kept keeps nothing. A pointer whose text or terminator lies outside the reply
                // counts as absent, as a 0 one does: no name skips the record, no value keeps "".
                const auto *bytes = static_cast<const unsigned char *>(records);
                // New parameters gather here first, so the old ones stay whole if a later record
                // fails.
                std::vector<StoreParameter> kept;
                for (ULONG i = 0; i < recordCount && result == 0; ++i) {
                    const unsigned char *record = bytes + size_t(i) * PARAMETER_RECORD_SIZE;
                    std::optional<std::u16string> name =
                        TextAt(bytes, size, Offset(record + PARAMETER_RECORD_NAME));
                    std::optional<std::u16string> value =
                        TextAt(bytes, size, Offset(record + PARAMETER_RECORD_VALUE));
                    // Skipping a nameless record is no error; the remaining records are still
                    // kept.
                    if (!name)
                        continue;
                    std::optional<std::string> nameText = Ucs2ToUtf8(*name);
                    // An absent value becomes an empty text, while a value that is there but
                    // cannot be converted gives nullopt and refuses the whole reply.
                    std::optional<std::string> valueText = value ? Ucs2ToUtf8(*value) : std::string();
                    if (!nameText || !valueText) {
                        result = STORE_INVALID;
                        break;
                    }
                    kept.push_back(StoreParameter{level, std::move(*nameText), std::move(*valueText)});
                }
                // The reply replaces all parameters of its own level and leaves those of the other
                // level as they were. A reply with 0 records, or one whose records all lack a
                // name, thus clears the level.
                if (result == 0) {
                    std::erase_if(*parameters,
                                  [level](const StoreParameter &parameter) { return parameter.level == level; });
                    for (auto &parameter : kept)
                        parameters->push_back(std::move(parameter));
                    image->storeChanged = true;
                }
            }
            return result;
        },
        [&] { return Text(appId) + "," + std::to_string(recordCount) + "," + std::to_string(level); });
}

ULONG AppStoreWriteValue(PCSZ appId, PCSZ valueName, const void *data, ULONG length)
{
    auto lock = SessionLock();
    std::string id = ValidId(appId);
    return TracedCall<ULONG>(
        "AppStoreWriteValue",
        [&] {
            // A length of 0 writes an empty value, with or without a data pointer. Otherwise
            // exactly length bytes are taken, NULs included, since the data need not be text.
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (id.empty() || valueName == nullptr || *valueName == '\0' ||
                       (data == nullptr && length > 0) || length > VALUE_LIMIT) {
                result = STORE_INVALID;
            } else if (!image->store.WriteValue(
                           id, valueName,
                           length > 0 ? std::string(static_cast<const char *>(data), length) : std::string())) {
                // The store reports failure from WriteValue as an unknown application; the change
                // mark is set only when the value was taken.
                result = STORE_NOT_FOUND;
            } else {
                image->storeChanged = true;
            }
            return result;
        },
        [&] { return Text(appId) + "," + Text(valueName) + "," + std::to_string(length); });
}

ULONG AppStoreQueryValue(PCSZ appId, PCSZ valueName, PVOID buffer, ULONG *size)
{
    auto lock = SessionLock();
    std::string id = ValidId(appId);
    return TracedCall<ULONG>(
        "AppStoreQueryValue",
        [&] {
            // Unlike the calls that write, this one checks appId only for null. An overlong or
            // empty ID has become "" and goes through the lookup, which AppStoreAddApplication
            // gives no empty ID to find.
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (size == nullptr || valueName == nullptr || appId == nullptr) {
                result = STORE_INVALID;
            } else if (const StoreApplication *application = image->store.Find(id); application == nullptr) {
                result = STORE_NOT_FOUND;
            } else {
                auto value = std::find_if(application->values.begin(), application->values.end(),
                                          [valueName](const StoreValue &v) { return v.name == valueName; });
                // An unknown value name and an unknown application give the same code. For a value
                // that is found, a null buffer is no error: Answer then returns only its size.
                result = value == application->values.end() ? STORE_NOT_FOUND : Answer(value->data, buffer, size);
            }
            return result;
        },
        [&] { return Text(appId) + "," + Text(valueName); });
}

ULONG AppStoreQueryAppIds(PVOID buffer, ULONG *size)
{
    auto lock = SessionLock();
    return TracedCall<ULONG>(
        "AppStoreQueryAppIds",
        [&] {
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (size == nullptr) {
                // size is checked before either answer path, as both receive it; buffer may be
                // null for a size query.
                result = STORE_INVALID;
            } else if (std::optional<FaultAnswer> crafted = FaultTakeAnswer("AppStoreQueryAppIds")) {
                // A crafted answer takes the place of the real list, but only after the open and
                // size checks have passed.
                result = static_cast<ULONG>(FaultGiveAnswer(*crafted, buffer, size));
            } else {
                // Each ID ends with a NUL and one more NUL ends the list: IDs "A" and "B" give 5
                // bytes, A, NUL, B, NUL, NUL. An empty store gives a single NUL, so the size is at
                // least 1.
                std::string list;
                for (const auto &application : image->store) {
                    list += application.id;
                    list += '\0';
                }
                list += '\0';
                result = Answer(list, buffer, size);
            }
            return result;
        },
        [&] { return std::string(); });
}

ULONG AppStoreRemoveAppIds(PCSZ appIdList)
{
    auto lock = SessionLock();
    // Declared outside the lambdas because the body fills it and the trace text reads it.
    std::string removed;
    return TracedCall<ULONG>(
        "AppStoreRemoveAppIds",
        [&] {
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (appIdList == nullptr) {
                result = STORE_INVALID;
            } else {
                // The list ends with an empty text; its walk is bounded all the same.
                std::vector<std::string> ids;
                size_t at = 0;
                // The bound is tested before the byte is read. For A, NUL, BC, NUL, NUL the walk
                // takes "A" at 0 and "BC" at 2, then stops at the empty text at 5. A text reaching
                // the bound is cut there, and its step past the bound ends the loop.
                while (at < LIST_LIMIT && appIdList[at] != '\0') {
                    size_t length = strnlen(appIdList + at, LIST_LIMIT - at);
                    ids.emplace_back(appIdList + at, length);
                    at += length + 1;
                }
                // IDs the store does not have are passed over: the call still returns 0, and the
                // store counts as changed only if something was removed.
                if (image->store.Remove(ids) > 0)
                    image->storeChanged = true;
                // The trace lists the IDs asked for, whether or not they were in the store.
                for (const auto &id : ids)
                    removed += (removed.empty() ? "" : ",") + id;
            }
            return result;
        },
        [&] { return removed; });
}

namespace {

// The title or the icon the store shows for a registered application, into the caller's
// buffer of size bytes.
ULONG QueryShown(const char *call, PCSZ appId, PCHAR buffer, std::string DomainApplication::*shown, size_t size)
{
    // The member pointer selects which text of the domain's answer is copied, so the title and
    // icon calls share the same checks and differ only in that member and the buffer size.
    auto lock = SessionLock();
    std::string id = ValidId(appId);
    return TracedCall<ULONG>(
        call,
        [&] {
            ULONG result = 0;
            if (StateImage *image = OpenStore(); image == nullptr) {
                result = STORE_NOT_OPEN;
            } else if (buffer == nullptr || id.empty()) {
                result = STORE_INVALID;
            } else if (image->store.Find(id) == nullptr) {
                result = STORE_NOT_FOUND;
            } else {
                // The application must be registered in the store, but the text comes from the
                // domain at each call and is not kept in the image. The answer is a temporary that
                // lives until the copy is done.
                CopyBounded(DomainTitleAndIcon(image->domainController, id).*shown, buffer, size);
            }
            return result;
        },
        [&] { return Text(appId); });
}

} // namespace

ULONG AppStoreQueryTitle(PCSZ appId, PCHAR title)
{
    // The caller passes no length, so its buffer must have room for STORE_TITLE_SIZE bytes, the
    // terminator included.
    return QueryShown("AppStoreQueryTitle", appId, title, &DomainApplication::title, STORE_TITLE_SIZE);
}

ULONG AppStoreQueryIcon(PCSZ appId, PCHAR icon)
{
    // As with the title, the buffer must hold STORE_ICON_SIZE bytes; a longer text is cut to fit.
    return QueryShown("AppStoreQueryIcon", appId, icon, &DomainApplication::icon, STORE_ICON_SIZE);
}
