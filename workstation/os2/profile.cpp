// The user profile: values, key lists and the list of applications, read from and written
// to the open session's image. A read is a lookup in memory; nothing reaches the database
// before the session ends.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/faults.h"
#include "core/traced.h"
#include "platform/wpobject.h"
#include "state/session.h"

using namespace wks;

namespace {

std::string Arguments(PCSZ app, PCSZ key)
{
    return std::string(app != nullptr ? app : "null") + "," + (key != nullptr ? key : "null");
}

// The bytes a query names: a value, an application's key list, or the application list.
const std::string *Lookup(const StateImage &image, PCSZ app, PCSZ key)
{
    if (app == nullptr)
        return key == nullptr ? &ProfileApplicationList(image) : nullptr;
    if (key == nullptr)
        return ProfileKeyList(image, app);
    return ProfileFind(image, app, key);
}

// Lookup for the system's reads: a value is read by a size query and then a data query of
// the same names, so the second finds what the first found; the memo's common answers are
// had in line.
[[gnu::always_inline]] inline const std::string *LookupRemembered(const StateImage &image, PCSZ app, PCSZ key,
                                                                  bool sizeQuery)
{
    if (const std::string *recalled = ProfileRecall(image, app, key, sizeQuery))
        return recalled;
    return app != nullptr ? ProfileFindRemembered(image, app, key, sizeQuery) : Lookup(image, app, key);
}

[[gnu::always_inline]] inline BOOL QuerySize(HINI profile, PCSZ app, PCSZ key, ULONG *size)
{
    StateImage *image = SessionImage();
    if (image == nullptr || profile != HINI_USERPROFILE || size == nullptr)
        return FALSE;
    const std::string *value = LookupRemembered(*image, app, key, true);
    if (value == nullptr)
        return FALSE;
    *size = static_cast<ULONG>(value->size());
    return TRUE;
}

[[gnu::always_inline]] inline BOOL QueryData(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size)
{
    StateImage *image = SessionImage();
    if (image == nullptr || profile != HINI_USERPROFILE || size == nullptr)
        return FALSE;
    if (std::optional<FaultAnswer> crafted = FaultTakeAnswer("PrfQueryProfileData"))
        return FaultGiveAnswer(*crafted, buffer, size) != 0 ? TRUE : FALSE;
    const std::string *value = buffer != nullptr ? LookupRemembered(*image, app, key, false) : nullptr;
    if (value == nullptr) {
        *size = 0;
        return FALSE;
    }
    // A short buffer gets as much as fits, and FALSE: the caller learns it is cut.
    size_t copied = std::min<size_t>(*size, value->size());
    std::memcpy(buffer, value->data(), copied);
    *size = static_cast<ULONG>(copied);
    return copied == value->size() ? TRUE : FALSE;
}

// The two reads as fault injection and the journal see them (see CallsWatched).
[[gnu::noinline]] BOOL QuerySizeWatched(HINI profile, PCSZ app, PCSZ key, ULONG *size)
{
    return TracedCall<BOOL>(
        "PrfQueryProfileSize", [&] { return QuerySize(profile, app, key, size); },
        [&] { return Arguments(app, key); });
}

[[gnu::noinline]] BOOL QueryDataWatched(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size)
{
    return TracedCall<BOOL>(
        "PrfQueryProfileData", [&] { return QueryData(profile, app, key, buffer, size); },
        [&] { return Arguments(app, key); });
}

// The reads whatever the memo knows, and every read that is watched. The caller holds
// SessionLock().
[[gnu::noinline]] BOOL QuerySizeOutOfLine(HINI profile, PCSZ app, PCSZ key, ULONG *size)
{
    return CallsWatched() ? QuerySizeWatched(profile, app, key, size) : QuerySize(profile, app, key, size);
}

[[gnu::noinline]] BOOL QueryDataOutOfLine(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size)
{
    return CallsWatched() ? QueryDataWatched(profile, app, key, buffer, size)
                          : QueryData(profile, app, key, buffer, size);
}

// The image when a read that nobody watches may be answered from the memo in line, else
// null. The caller holds SessionLock().
[[gnu::always_inline]] inline const StateImage *UnwatchedImage(HINI profile, ULONG *size)
{
    if (CallsWatched() || profile != HINI_USERPROFILE || size == nullptr)
        return nullptr;
    return SessionImage();
}

} // namespace

// A walk's size query and the data query behind it are answered from the memo right here;
// every other read, and every read that fault injection or the journal watch, goes out of
// line, with the same results.
BOOL PrfQueryProfileSize(HINI profile, PCSZ app, PCSZ key, ULONG *size)
{
    auto lock = SessionLock();
    if (const StateImage *image = UnwatchedImage(profile, size))
        if (const std::string *value = ProfileRecall(*image, app, key, true)) {
            *size = static_cast<ULONG>(value->size());
            return TRUE;
        }
    return QuerySizeOutOfLine(profile, app, key, size);
}

BOOL PrfQueryProfileData(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size)
{
    auto lock = SessionLock();
    if (const StateImage *image = UnwatchedImage(profile, size);
        image != nullptr && buffer != nullptr && !answersArmed.load(std::memory_order_relaxed))
        if (const std::string *value = ProfileRecall(*image, app, key, false); value != nullptr && *size >= value->size()) {
            std::memcpy(buffer, value->data(), value->size());
            *size = static_cast<ULONG>(value->size());
            return TRUE;
        }
    return QueryDataOutOfLine(profile, app, key, buffer, size);
}

BOOL PrfWriteProfileData(HINI profile, PCSZ app, PCSZ key, const void *data, ULONG size)
{
    auto lock = SessionLock();
    return TracedCall<BOOL>(
        "PrfWriteProfileData",
        [&] {
            StateImage *image = SessionImage();
            if (image == nullptr || profile != HINI_USERPROFILE || app == nullptr || *app == '\0')
                return FALSE;
            if (key == nullptr)
                return data == nullptr && ProfileEraseApplication(*image, app) ? TRUE : FALSE;
            if (*key == '\0')
                return FALSE;
            if (data == nullptr)
                return ProfileErase(*image, app, key) ? TRUE : FALSE;
            ProfileWrite(*image, app, key, std::string(static_cast<const char *>(data), size));
            return TRUE;
        },
        [&] { return Arguments(app, key) + "," + std::to_string(size); });
}
