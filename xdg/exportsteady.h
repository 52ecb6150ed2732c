// The export's steady note: written beside its record by an export that found everything as
// its plan would make it, and read by the next one to know, by a look at each thing the plan
// depends on, that a plan made now would change nothing. It names the committed state (by
// the seal's digest), the export's options and environment, every file and folder of the
// export as it was seen (size, times, inode, device), the outside files the plan looked at
// and what they were, and the record as this export left it. Anything that differs, or a
// note that is missing, damaged or not signed with the export's key, means a full export.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xdg/export.h"
#include "xdg/exportrecord.h"
#include "xdg/planfacts.h"

namespace xdg {

// One thing of the note that is looked at by its stamp, in the order of a walk of the tree.
struct SteadyStep {
    enum class Kind { Followed,
                      Made,
                      File } kind = Kind::File;
    std::string path;
    FolderStamp folder; // of a folder
    FileStamp file;     // of a file (its digest unused)
};

struct SteadyNote {
    std::string options; // what the plan reads of the export's options and environment, as lines
    std::string state;   // the committed state's digest
    size_t programs = 0, folders = 0, leftOut = 0;
    std::vector<std::string> notes;                                 // said again by every export that finds this
    FileStamp record;                                               // the record file (its digest unused)
    std::map<std::string, FolderStamp> followed;                    // roots, and folders that stand for missing names
    std::map<std::string, FolderStamp> madeFolders;                 // the export's folders (not through a link)
    std::map<std::string, FileStamp> files;                         // the export's files (not through a link)
    std::vector<SteadyStep> walk;                                   // the three above as a note read gives them
    std::map<std::string, PathKind> kinds;                          // outside paths and what they named
    std::map<std::string, std::pair<size_t, std::string>> contents; // outside files read: limit, digest
};

// What the plan reads of the export's options and environment, as the note keeps it;
// nullopt when a value cannot stand in the note (a line break in it).
std::optional<std::string> SteadyOptions(const ExportRoots &roots, const std::filesystem::path &launcher);

// The note in the export's folder (held locked); nullopt when there is none that this key signed.
std::optional<SteadyNote> SteadyNoteRead(int folderFd, const RecordKey &key);

// Writes the note in place of the last one (a draft renamed over it, not synced: a note that
// is lost only costs the next export its full run). False when it could not be written.
bool SteadyNoteWrite(int folderFd, const SteadyNote &note, const RecordKey &key);

// Removes the note (and a draft of one), before an export changes anything.
void SteadyNoteRemove(int folderFd);

// nullopt when everything the note names still is as it says, with these options and this
// state; else what differs first, in words for a person. Each thing is looked at once.
std::optional<std::string> SteadyNoteDiffers(const SteadyNote &note, int folderFd, const std::string &options,
                                             const std::string &state);

// The digest that a note keeps of an outside file's bytes ("-" when it cannot be read).
std::string OutsideFileDigest(const std::optional<std::string> &bytes);

// Paths in the order of a walk of their tree: a folder, then everything below it, then the
// next name beside it ("/" before every other byte).
bool WalkOrder(const std::string &a, const std::string &b);

// A file's stamp as lstat or fstatat shows it (digest empty); nullopt when it is no regular file.
std::optional<FileStamp> FileStampAt(int dirFd, const char *path);

} // namespace xdg
