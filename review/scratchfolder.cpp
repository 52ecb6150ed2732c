// The temporary folder through mkdtemp, so that no other process can have made it first.
#include "review/scratchfolder.h"

#include <cstdlib>
#include <string>

namespace xdg {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

} // namespace xdg
