// Marking the exported launchers trusted in the session's metadata store, in process through
// GIO (loaded when first needed, see xdg/gioload.cpp), with the entries' checksums from GnuTLS.
#include "xdg/trustmarks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/home.h"
#include "xdg/desktopentry.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char TRUSTED_KEY[] = "metadata::trusted";
const char CHECKSUM_KEY[] = "metadata::xfce-exe-checksum";
const char TRUSTED_VALUE[] = "true";
const char METADATA_NAMESPACE[] = "metadata";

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
std::optional<std::string> HexDigest(std::string_view bytes) { return wks::HexText(wks::Sha256Of(bytes)); }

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
    if (!info)
        return "GIO cannot make a file's attributes";
    g_file_info_set_attribute_string(info.get(), TRUSTED_KEY, TRUSTED_VALUE);
    g_file_info_set_attribute_string(info.get(), CHECKSUM_KEY, checksum.c_str());
    GError *raw = nullptr;
    bool set = g_file_set_attributes_from_info(file, info.get(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &raw);
    ErrorPtr error{raw};
    if (set)
        return {};
    return error && error->message ? std::string(error->message) : std::string("the metadata store did not answer");
}

const char MARKS_RECORD_NAME[] = "launcher-marks";
const char MARKS_RECORD_DRAFT_NAME[] = "launcher-marks.new";
const char MARKS_RECORD_MAGIC[] = "deskrefresh-launcher-marks 1\n";
const char METADATA_STORE_FOLDER[] = "gvfs-metadata";

// The record of the last marking pass that confirmed every mark, in the workstation folder.
fs::path MarksRecordPath() { return wks::HomePath() / MARKS_RECORD_NAME; }

// The files of the session's metadata store, by name and inode: its writer replaces a file
// when it compacts it and starts a new journal when it fills one, so a store that someone
// emptied or replaced lists other inodes. Nullopt when the store's folder is not there.
std::optional<std::string> MetadataStoreIdentity()
{
    std::optional<std::string> dataHome = wks::EnvValue("XDG_DATA_HOME");
    std::optional<std::string> home = wks::EnvValue("HOME");
    fs::path folder;
    if (dataHome && !dataHome->empty() && (*dataHome)[0] == '/')
        folder = fs::path(*dataHome) / METADATA_STORE_FOLDER;
    else if (home && !home->empty() && (*home)[0] == '/')
        folder = fs::path(*home) / ".local" / "share" / METADATA_STORE_FOLDER;
    else
        return std::nullopt;
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0)
            return std::nullopt;
        files.push_back(it->path().filename().string() + " " + std::to_string(status.st_ino) + " " +
                        std::to_string(status.st_dev));
    }
    if (error || files.empty())
        return std::nullopt;
    std::sort(files.begin(), files.end());
    std::string identity;
    for (const std::string &file : files)
        identity += "store " + file + "\n";
    return identity;
}

// What the record holds for these entries with the store as it is now; nullopt when the
// store cannot be named (then no record is kept or trusted).
std::optional<std::string> MarksRecordText(const std::vector<std::pair<fs::path, std::string>> &entries)
{
    std::optional<std::string> store = MetadataStoreIdentity();
    if (!store)
        return std::nullopt;
    std::string text = MARKS_RECORD_MAGIC + *store;
    for (const auto &[file, checksum] : entries)
        text += checksum + " " + EntryString(file.string()) + "\n";
    return text;
}

// Writes the record through a draft renamed over it. It needs no sync: a record cut short by
// a power cut matches no pass, which then asks the store again and writes it anew.
void KeepMarksRecord(const std::string &text)
{
    fs::path draft = wks::HomePath() / MARKS_RECORD_DRAFT_NAME;
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool written = true;
    for (size_t done = 0; written && done < text.size();) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        written = wrote > 0;
        done += written ? size_t(wrote) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(draft.c_str(), MarksRecordPath().c_str()) != 0)
        ::unlink(draft.c_str());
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
    std::string tryExec = "\nTryExec=" + EntryString(launcher.string()) + "\n";
    bool allMarked = true;
    auto fail = [&](const fs::path &file, const std::string &said) {
        if (allMarked)
            *why = "cannot mark " + file.string() + " trusted: " + said;
        allMarked = false;
    };
    // The launchers' entries and their checksums, read without GIO.
    std::vector<std::pair<fs::path, std::string>> entries;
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
        if (checksum)
            entries.emplace_back(file, std::move(*checksum));
        else
            fail(file, "its checksum cannot be computed");
    }
    std::sort(entries.begin(), entries.end());

    // The entries as the last pass that confirmed every mark left them, with the store
    // unchanged since: nothing can be new, and GIO is not even loaded.
    std::optional<std::string> record = MarksRecordText(entries);
    if (record && FileBytes(MarksRecordPath()) == record) {
        marks->store = true;
        marks->kept = entries.size();
        return allMarked;
    }

    // Without GIO (it could not be loaded) there is no metadata store either.
    GObjectPtr<GFile> folder{g_file_new_for_path(desktopFolder.c_str())};
    if (!folder || !MetadataWritable(folder.get()))
        return true;
    marks->store = true;
    bool confirmed = true;
    for (const auto &[file, checksum] : entries) {
        GObjectPtr<GFile> entry{g_file_new_for_path(file.c_str())};
        if (!entry) {
            fail(file, "GIO cannot name it");
            confirmed = false;
            continue;
        }
        if (MarksMatch(entry.get(), checksum)) {
            ++marks->kept;
            continue;
        }
        std::string refused = SetMarks(entry.get(), checksum);
        if (refused.empty()) {
            ++marks->marked;
        } else {
            fail(file, refused);
            confirmed = false;
        }
    }
    // The store's files as they are after this pass's writes.
    record = confirmed ? MarksRecordText(entries) : std::nullopt;
    if (record)
        KeepMarksRecord(*record);
    else
        ::unlink(MarksRecordPath().c_str());
    return allMarked;
}

} // namespace xdg
