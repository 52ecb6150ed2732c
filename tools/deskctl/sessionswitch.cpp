// The user's switch of the logon session: `deskctl session --off` hides the autostart entry
// for this user (an entry of the same name with Hidden=true in their own autostart folder,
// which every desktop's autostart runner honours) and masks the user unit (a link to
// /dev/null in their own unit folder, as `systemctl --user mask` makes); `--on` takes both
// away again. The site's switch for every user is at_logon = false in the site file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deskctl.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char SESSION_ENTRY[] = "deskrefresh.desktop";
const char SESSION_UNIT[] = "deskrefresh.service";
const char HIDDEN_ENTRY[] = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Desktop Refresh\n"
                            "Comment=Turned off for this user by deskctl session --off\n"
                            "Exec=true\n"
                            "Hidden=true\n";

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when neither is known.
fs::path ConfigHome()
{
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return config;
    if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home) / ".config";
    return {};
}

fs::path HiddenEntryPath(const fs::path &config) { return config / "autostart" / SESSION_ENTRY; }
fs::path MaskPath(const fs::path &config) { return config / "systemd" / "user" / SESSION_UNIT; }

// Makes the missing folders of folder, each of mode 0700 (as the user's own folders are).
bool MakeFolders(const fs::path &folder, std::string *why)
{
    fs::path built;
    for (const fs::path &part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = built.string() + ": cannot be made: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes the hidden entry in place of what is there, by a rename, so that a kill leaves
// either the old file or the new one.
bool WriteHiddenEntry(const fs::path &file, std::string *why)
{
    if (!MakeFolders(file.parent_path(), why))
        return false;
    fs::path draft = file.string() + ".new";
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    size_t length = sizeof HIDDEN_ENTRY - 1;
    bool written = fd >= 0 && ::write(fd, HIDDEN_ENTRY, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0)
        written = false;
    if (!written || ::rename(draft.c_str(), file.c_str()) != 0) {
        *why = file.string() + ": cannot be written: " + std::strerror(errno);
        ::unlink(draft.c_str());
        return false;
    }
    return true;
}

// True when file is a link to /dev/null (a masked unit).
bool IsMask(const fs::path &file)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(file, error)) && fs::read_symlink(file, error) == "/dev/null";
}

// True when file is the hidden entry that --off writes.
bool IsHiddenEntry(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == HIDDEN_ENTRY;
}

} // namespace

bool SessionOffForUser()
{
    fs::path config = ConfigHome();
    return !config.empty() && (IsHiddenEntry(HiddenEntryPath(config)) || IsMask(MaskPath(config)));
}

int SessionSwitch(bool on)
{
    fs::path config = ConfigHome();
    if (config.empty())
        return Fail("neither XDG_CONFIG_HOME nor HOME names the user's configuration folder");
    // A switch made by another user (root with a user's HOME, say) would leave files the
    // user cannot change: only the owner of the folder switches it.
    fs::path owned = config;
    struct stat status {};
    while (::lstat(owned.c_str(), &status) != 0 && owned.has_relative_path())
        owned = owned.parent_path();
    if (status.st_uid != ::geteuid())
        return Fail(owned.string() + " belongs to another user; run deskctl session --" + (on ? "on" : "off") +
                    " as that user");
    fs::path entry = HiddenEntryPath(config);
    fs::path mask = MaskPath(config);
    std::string why;
    std::error_code error;
    if (!on) {
        if (!WriteHiddenEntry(entry, &why))
            return Fail(why);
        if (!IsMask(mask)) {
            if (fs::exists(fs::symlink_status(mask, error)))
                return Fail(mask.string() + " is a unit of the user's own; it is left as it is");
            if (!MakeFolders(mask.parent_path(), &why))
                return Fail(why);
            if (::symlink("/dev/null", mask.c_str()) != 0)
                return Fail(mask.string() + ": cannot be made: " + std::strerror(errno));
        }
        std::cout << "the logon session is off for this user (deskctl session --on turns it on)\n";
        return 0;
    }
    // Only what --off made goes: an entry or unit of the user's own stays.
    if (IsHiddenEntry(entry) && ::unlink(entry.c_str()) != 0)
        return Fail(entry.string() + ": cannot be removed: " + std::strerror(errno));
    if (IsMask(mask) && ::unlink(mask.c_str()) != 0)
        return Fail(mask.string() + ": cannot be removed: " + std::strerror(errno));
    std::cout << "the logon session is on for this user\n";
    return 0;
}

} // namespace deskctl
