// The user's named folders from user-dirs.dirs, parsed here as data. The file is the
// user's: a shell that sourced it would run whatever the user wrote there, with the
// rights of whoever reads it.
#include "xdg/userdirs.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "xdg/exportfiles.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

constexpr size_t USER_DIRS_BYTES_MAX = 64 * 1024; // a file of a few lines; more is not one
const char USER_DIRS_FILE[] = "user-dirs.dirs";
const char HOME_PREFIX[] = "$HOME";

size_t SkipBlanks(std::string_view line, size_t at)
{
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    return at;
}

// The folder one line names for the key, nullopt when the line is of another key or form.
std::optional<fs::path> LineValue(std::string_view line, std::string_view key, const fs::path &home)
{
    size_t at = SkipBlanks(line, 0);
    if (line.substr(at, key.size()) != key)
        return std::nullopt;
    at = SkipBlanks(line, at + key.size());
    if (at >= line.size() || line[at] != '=')
        return std::nullopt;
    at = SkipBlanks(line, at + 1);
    if (at >= line.size() || line[at] != '"')
        return std::nullopt;
    ++at;
    bool belowHome = false;
    if (line.substr(at, sizeof HOME_PREFIX - 1) == HOME_PREFIX) {
        belowHome = true;
        at += sizeof HOME_PREFIX - 1;
        if (at < line.size() && line[at] == '/')
            ++at;
        else if (at >= line.size() || line[at] != '"')
            return std::nullopt; // "$HOMEWORK" is no folder below HOME
    } else if (at >= line.size() || line[at] != '/') {
        return std::nullopt;
    }
    std::string value;
    bool closed = false;
    for (; at < line.size(); ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            value += line[++at];
        } else if (line[at] == '"') {
            closed = true;
            break;
        } else {
            value += line[at];
        }
    }
    if (!closed || value.find('\0') != std::string::npos)
        return std::nullopt;
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    if (!belowHome)
        return fs::path(value);
    return value.empty() ? home : home / value;
}

} // namespace

std::optional<fs::path> UserDirsValue(std::string_view text, std::string_view name, const fs::path &home)
{
    std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<fs::path> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (std::optional<fs::path> value = LineValue(text.substr(start, end - start), key, home))
            found = std::move(value);
        start = end + 1;
    }
    return found;
}

fs::path UserDesktopFolder(const fs::path &home)
{
    fs::path fallback = home / "Desktop";
    std::optional<std::string> config = wks::EnvValue("XDG_CONFIG_HOME");
    fs::path file = (config && !config->empty() && (*config)[0] == '/' ? fs::path(*config) : home / ".config") /
                    USER_DIRS_FILE;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return fallback;
    struct stat status {};
    std::string text;
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= USER_DIRS_BYTES_MAX) {
        text.resize(USER_DIRS_BYTES_MAX + 1);
        size_t filled = 0;
        while (filled < text.size()) {
            ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<size_t>(got);
        }
        text.resize(filled);
    }
    if (text.size() > USER_DIRS_BYTES_MAX)
        return fallback;
    std::optional<fs::path> desktop = UserDirsValue(text, "DESKTOP", home);
    if (!desktop || desktop->lexically_normal() == home.lexically_normal())
        return fallback;
    return *desktop;
}

} // namespace xdg
