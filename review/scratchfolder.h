// A temporary folder of a command's own (plan's copy of the workstation, render's browser
// profile), removed with everything in it when the command is done with it; and the
// private folder in which a command keeps what outlives one run of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "xdg/exportfiles.h"

namespace xdg {

// This user's folder "PREFIX-XXXXXX" in the temporary folder (TMPDIR, else /tmp), open: the
// first by name that is a folder of this user's, not a link, that nobody else may enter;
// else a new one, whose name nobody can guess or take first. What others made under such
// names is passed over. An invalid Fd with *why when none can be made; *path its path.
Fd PrivateTempFolder(std::string_view prefix, std::filesystem::path *path, std::string *why);

class ScratchFolder {
public:
    // A new folder "PREFIX-XXXXXX" in the temporary folder; Path() is empty when none could be made.
    explicit ScratchFolder(std::string_view prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path &Path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace xdg
