// A temporary folder of a command's own (plan's copy of the workstation, render's browser
// profile), removed with everything in it when the command is done with it.
#pragma once

#include <filesystem>
#include <string_view>

namespace xdg {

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
