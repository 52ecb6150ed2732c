// The user profile: values, key lists and the list of applications, read from and written
// to the open session's image. A read is a lookup in memory; nothing reaches the database
// before the session ends.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/faults.h"
#include "core/journal.h"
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

} // namespace

BOOL PrfQueryProfileSize(HINI profile, PCSZ app, PCSZ key, ULONG *size)
{
    auto lock = SessionLock();
    int64_t injected = 0;
    BOOL found = FALSE;
    if (FaultCheck("PrfQueryProfileSize", &injected)) {
        found = static_cast<BOOL>(injected);
    } else if (StateImage *image = SessionImage();
               image != nullptr && profile == HINI_USERPROFILE && size != nullptr) {
        if (const std::string *value = Lookup(*image, app, key)) {
            *size = static_cast<ULONG>(value->size());
            found = TRUE;
        }
    }
    if (JournalActive())
        JournalRecord("PrfQueryProfileSize", Arguments(app, key), found);
    return found;
}

BOOL PrfQueryProfileData(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size)
{
    auto lock = SessionLock();
    int64_t injected = 0;
    BOOL whole = FALSE;
    if (FaultCheck("PrfQueryProfileData", &injected)) {
        whole = static_cast<BOOL>(injected);
    } else if (StateImage *image = SessionImage();
               image != nullptr && profile == HINI_USERPROFILE && size != nullptr) {
        const std::string *value = buffer != nullptr ? Lookup(*image, app, key) : nullptr;
        if (value == nullptr) {
            *size = 0;
        } else {
            // A short buffer gets as much as fits, and FALSE: the caller learns it is cut.
            size_t copied = std::min<size_t>(*size, value->size());
            std::memcpy(buffer, value->data(), copied);
            *size = static_cast<ULONG>(copied);
            whole = copied == value->size() ? TRUE : FALSE;
        }
    }
    if (JournalActive())
        JournalRecord("PrfQueryProfileData", Arguments(app, key), whole);
    return whole;
}

BOOL PrfWriteProfileData(HINI profile, PCSZ app, PCSZ key, const void *data, ULONG size)
{
    auto lock = SessionLock();
    int64_t injected = 0;
    BOOL written = FALSE;
    if (FaultCheck("PrfWriteProfileData", &injected)) {
        written = static_cast<BOOL>(injected);
    } else if (StateImage *image = SessionImage();
               image != nullptr && profile == HINI_USERPROFILE && app != nullptr && *app != '\0') {
        if (key == nullptr) {
            written = data == nullptr && ProfileEraseApplication(*image, app) ? TRUE : FALSE;
        } else if (*key != '\0') {
            if (data == nullptr) {
                written = ProfileErase(*image, app, key) ? TRUE : FALSE;
            } else {
                ProfileWrite(*image, app, key, std::string(static_cast<const char *>(data), size));
                written = TRUE;
            }
        }
    }
    if (JournalActive())
        JournalRecord("PrfWriteProfileData", Arguments(app, key) + "," + std::to_string(size), written);
    return written;
}
