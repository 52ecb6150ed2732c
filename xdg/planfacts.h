// What the export's plan learns of files that are not the export's own: whether a path
// names a regular file or a folder (an icon file, a startup folder), and the bytes of a
// menu file it merges. Each path is looked at once per export, and what was seen is kept,
// so that a later export can tell by a few looks whether a plan made now would read the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace xdg {

enum class PathKind : uint8_t { Missing,
                                Regular,
                                Folder,
                                Other };

// A folder as a look at it shows it: the same device, inode and times mean the same names
// in it, as adding, removing or renaming one gives it a new change time.
struct FolderStamp {
    uint64_t device = 0, inode = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const FolderStamp &other) const = default;
};

// The stamp of what path names, following links (lstat's when follow is false); nullopt
// when it is no folder.
std::optional<FolderStamp> FolderStampOf(const std::string &path, bool follow);

// What path names, following links, as stat(2) says it.
PathKind PathKindOf(const std::string &path);

class PlanFacts {
public:
    // What path names, following links. A missing name in an existing folder is kept as that
    // folder's stamp: the name stays missing for as long as the folder shows it.
    PathKind Kind(const std::string &path);

    // Keeps the digest of the bytes a menu file held when the plan read it, at most limit
    // of them ("-" when it could not be read).
    void Content(const std::string &path, size_t limit, const std::string &digest) { contents_[path] = {limit, digest}; }

    // Paths looked at directly, by what they named.
    const std::map<std::string, PathKind> &Kinds() const { return kinds_; }
    // Folders that stand for the missing names looked at in them.
    const std::map<std::string, FolderStamp> &Parents() const { return parents_; }
    const std::map<std::string, std::pair<size_t, std::string>> &Contents() const { return contents_; }
    // The missing paths, each with the folder that stands for it.
    const std::map<std::string, std::string> &MissingIn() const { return missingIn_; }

private:
    std::map<std::string, PathKind> kinds_;
    std::map<std::string, std::optional<FolderStamp>> looked_; // folders looked at, and what they were
    std::map<std::string, FolderStamp> parents_;
    std::map<std::string, std::string> missingIn_; // missing path → the folder that stands for it
    std::map<std::string, std::pair<size_t, std::string>> contents_;
};

} // namespace xdg
