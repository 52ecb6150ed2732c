// Marking the exported launchers trusted in the session's metadata store, in process through
// GIO, with the entries' checksums from GnuTLS.
#include "xdg/trustmarks.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include <gio/gio.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>

#include "core/home.h"
#include "xdg/desktopentry.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char TRUSTED_KEY[] = "metadata::trusted";
const char CHECKSUM_KEY[] = "metadata::xfce-exe-checksum";
const char TRUSTED_VALUE[] = "true";
const char METADATA_NAMESPACE[] = "metadata";
constexpr size_t SHA256_BYTES = 32;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct AttributeListUnref {
    void operator()(GFileAttributeInfoList *list) const { g_file_attribute_info_list_unref(list); }
};

std::optional<std::string> FileBytes(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The lower-case hexadecimal SHA-256 digest of the bytes, as sha256sum prints it.
std::optional<std::string> HexDigest(std::string_view bytes)
{
    std::array<unsigned char, SHA256_BYTES> sum{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), sum.data()) < 0)
        return std::nullopt;
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sum.size());
    for (unsigned char byte : sum) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0f]);
    }
    return hex;
}

// True when the file's folder can keep metadata:: attributes (GIO says so only where the
// session's metadata service is installed).
bool MetadataWritable(GFile *file)
{
    GError *raw = nullptr;
    std::unique_ptr<GFileAttributeInfoList, AttributeListUnref> list{
        g_file_query_writable_namespaces(file, nullptr, &raw)};
    ErrorPtr error{raw};
    if (!list)
        return false;
    for (int i = 0; i < list->n_infos; ++i)
        if (std::string_view(list->infos[i].name) == METADATA_NAMESPACE)
            return true;
    return false;
}

// True when the file's marks say trusted with this checksum.
bool MarksMatch(GFile *file, const std::string &checksum)
{
    std::string keys = std::string(TRUSTED_KEY) + "," + CHECKSUM_KEY;
    GError *raw = nullptr;
    GObjectPtr<GFileInfo> info{
        g_file_query_info(file, keys.c_str(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &raw)};
    ErrorPtr error{raw};
    if (!info)
        return false;
    const char *trusted = g_file_info_get_attribute_string(info.get(), TRUSTED_KEY);
    const char *sum = g_file_info_get_attribute_string(info.get(), CHECKSUM_KEY);
    return trusted != nullptr && sum != nullptr && std::string_view(trusted) == TRUSTED_VALUE && checksum == sum;
}

// Sets both marks in one request to the store; an empty string, or why the store refused.
std::string SetMarks(GFile *file, const std::string &checksum)
{
    GObjectPtr<GFileInfo> info{g_file_info_new()};
    g_file_info_set_attribute_string(info.get(), TRUSTED_KEY, TRUSTED_VALUE);
    g_file_info_set_attribute_string(info.get(), CHECKSUM_KEY, checksum.c_str());
    GError *raw = nullptr;
    bool set = g_file_set_attributes_from_info(file, info.get(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &raw);
    ErrorPtr error{raw};
    if (set)
        return {};
    return error && error->message ? std::string(error->message) : std::string("the metadata store did not answer");
}

} // namespace

bool SessionBusPresent()
{
    std::optional<std::string> address = wks::EnvValue("DBUS_SESSION_BUS_ADDRESS");
    if (address && !address->empty())
        return true;
    std::optional<std::string> runtime = wks::EnvValue("XDG_RUNTIME_DIR");
    struct stat status {};
    return runtime && !runtime->empty() && (*runtime)[0] == '/' &&
           ::stat((fs::path(*runtime) / "bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool TrustLaunchers(const fs::path &desktopFolder, const fs::path &launcher, TrustMarks *marks, std::string *why)
{
    *marks = TrustMarks{};
    if (!SessionBusPresent())
        return true;
    GObjectPtr<GFile> folder{g_file_new_for_path(desktopFolder.c_str())};
    if (!MetadataWritable(folder.get()))
        return true;
    marks->store = true;
    std::string tryExec = "\nTryExec=" + EntryString(launcher.string()) + "\n";
    bool allMarked = true;
    auto fail = [&](const fs::path &file, const std::string &said) {
        if (allMarked)
            *why = "cannot mark " + file.string() + " trusted: " + said;
        allMarked = false;
    };
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(desktopFolder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path &file = it->path();
        if (it->is_symlink() || !it->is_regular_file() || file.extension() != ".desktop")
            continue;
        std::optional<std::string> bytes = FileBytes(file);
        if (!bytes) {
            fail(file, "it cannot be read");
            continue;
        }
        if (bytes->find(tryExec) == std::string::npos)
            continue;
        std::optional<std::string> checksum = HexDigest(*bytes);
        if (!checksum) {
            fail(file, "its checksum cannot be computed");
            continue;
        }
        GObjectPtr<GFile> entry{g_file_new_for_path(file.c_str())};
        if (MarksMatch(entry.get(), *checksum)) {
            ++marks->kept;
            continue;
        }
        std::string refused = SetMarks(entry.get(), *checksum);
        if (refused.empty())
            ++marks->marked;
        else
            fail(file, refused);
    }
    return allMarked;
}

} // namespace xdg
