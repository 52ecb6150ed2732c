// The desktop export's run: the plan of what to make, the intent recorded before anything is
// changed, the changes, and the removal of what the previous export made and this one did
// not. Used by xdg/export.cpp only; the menu files are planned in xdg/menufile.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "xdg/desktopentry.h"
#include "xdg/desktoptree.h"
#include "xdg/export.h"
#include "xdg/exportfiles.h"
#include "xdg/exportrecord.h"
#include "xdg/exportsteady.h"
#include "xdg/planfacts.h"

namespace xdg {

inline constexpr char EXPORT_MENU_PREFIX[] = "deskrefresh-"; // of the menu's desktop file IDs
inline constexpr mode_t EXPORT_ENTRY_MODE = 0644;

// A file name from a title: no "/", no control byte, no leading "." (so never "." or "..",
// and never one of the export's temporary names), never empty.
std::string SafeName(std::string_view title, std::string_view fallback);

// An ASCII name for the menu's files (desktop file IDs): letters, digits and "-", every other
// byte as "_" and two hexadecimal digits.
std::string AsciiName(std::string_view text);

// "a/b/c" → ("a/b", "c"); "c" → ("", "c").
std::pair<std::string, std::string> SplitLast(const std::string &path);

// What a root of the export is for, as the record names it.
enum class RootRole { Desktop,
                      Applications,
                      Directories,
                      Menus,
                      PrefixMenus,
                      UserMenus };
std::string RootRoleName(RootRole role);

class Exporter {
public:
    Exporter(ExportRecord previous, const RecordKey &key, std::string launcher, ApplicationBook book);

    // Opens every root, making it when missing. A root that is another folder than the one
    // recorded (a home restored from a copy, a folder moved back into place) is taken over:
    // what lies there with the bytes the record names is the export's. False with Why().
    bool OpenRoots(const std::vector<std::pair<std::filesystem::path, RootRole>> &roots);
    // Removes the temporary files that an export which was stopped left.
    void RemoveTemporaries();
    // Takes over what the manifest of an earlier version of the export names (lines
    // "F<TAB>root<TAB>path<TAB>digest" and "D<TAB>root<TAB>path"), where it lies below this
    // export's roots and is still as that export left it. True when anything was taken.
    bool AdoptOldManifest(const std::string &text);
    // Plans the desktop folder's objects below the desktop root; false with Why().
    bool PlanDesktop(const DesktopNode &desktop, const std::filesystem::path &root);
    // Plans the menu entries, folder descriptions, the merged menus and the user's menu file
    // that keeps each application once in the menu (xdg/menufile.cpp); false with Why().
    bool PlanMenu(const DesktopNode &desktop, const ExportRoots &roots);
    // What is recorded while the plan is carried out: everything the previous export made,
    // everything this one is to make, and the temporary names it will use.
    ExportRecord Intent() const;
    bool HasSteps() const { return !steps_.empty(); }
    // Makes the planned folders and files; the files' bytes are synced before any of them
    // takes its name. False with Why(); the temporary files are removed again then.
    bool MakeSteps();
    // Removes what the previous export made and this one did not make again, where it is
    // still as that export left it, below every root the record names: also below a folder
    // that is no longer one of this export's (the desktop folder before it changed). With
    // sayLeft, a line for each thing left and why.
    void RemoveLeftovers(bool sayLeft);
    // Syncs the folders' changes of MakeSteps and RemoveLeftovers; false with Why().
    bool SyncChanges();
    // What is the export's once the plan is carried out.
    ExportRecord Final() const;
    // The steady note of a run that found everything as its plan makes it, every file and
    // folder it depends on seen long enough ago to be known by its stamp
    // (xdg/exportsteady.cpp); nullopt when the next export must do the full work. The caller
    // fills in the options, the state and the record.
    std::optional<SteadyNote> Steady() const;

    const std::string &Why() const { return why_; }
    // Lines for a person on what the export passed over, and why.
    const std::vector<std::string> &Notes() const { return notes_; }
    size_t Programs() const { return programs_; }
    size_t Folders() const { return folders_; }
    size_t LeftOut() const { return leftOut_; }
    size_t Removed() const { return removed_; }

private:
    struct Place {
        std::string root; // the root folder, absolute
        std::string path; // the folder below it, "" for the root itself
        int dirFd;        // the folder, -1 while it is still to be made
        std::string Below(const std::string &name) const { return path.empty() ? name : path + "/" + name; }
    };
    enum class Removal { Removed,
                         Gone,
                         NotOurs,
                         Stays };
    // A change the export is to make, planned before anything is changed.
    struct Step {
        bool folder = false;  // make a folder; else write a file
        std::string root;     // the root's path
        std::string path;     // below it
        std::string bytes;    // of a file
        mode_t mode = 0;      // of a file
        bool replace = false; // the name holds the export's own older file
        std::string temp;     // the name the file is written under first, in its folder
    };

    // A root of this export, opened by OpenRoots; nullopt with Why() for another folder.
    std::optional<Place> RootPlace(const std::filesystem::path &root);
    bool Folder(const DesktopNode &folder, const Place &place);
    std::optional<std::string> Claim(const Place &place, const std::string &base, const std::string &extension,
                                     bool folder, bool ascii, bool *owned = nullptr);
    bool Owned(const Place &place, const std::string &name, bool folder);
    bool Present(const Place &place, const std::string &name);
    std::optional<std::string> Recognised(int dirFd, const std::string &name, const RootPath &at,
                                          const RecordedThing &thing);
    std::optional<std::string> RecognisedNow(int dirFd, const std::string &name, const RootPath &at,
                                             const RecordedThing &thing);
    bool PutFile(const Place &place, const std::string &name, const std::string &bytes, mode_t mode);
    const std::string &DesktopEntry(const DesktopNode &program, const std::string &id);
    std::optional<std::string> KeptEdit(const Place &place, const std::string &base, const std::string &extension,
                                        bool ascii);
    bool MenuFolder(const DesktopNode &folder, const Place &apps, const Place &dirs, std::string *xml, int depth,
                    std::vector<std::string> *ids);
    bool PlanUserMenu(const ExportRoots &roots, const std::vector<std::string> &ids);
    int FolderFor(const std::string &root, const std::string &path);
    Fd RootAgain(const std::string &root) const;
    Removal RemoveConfined(const RootPath &at, const RecordedThing &thing);
    void Touched(const std::string &root);

    ExportRecord previous_;
    RecordKey key_;
    std::string launcher_;
    ApplicationBook book_; // the applications' Linux settings
    std::string runId_;
    uint64_t startNs_ = 0; // when this export began, on the clock of the files' times
    std::map<std::string, Fd> roots_;
    std::map<std::string, std::string> roles_;
    std::map<RootPath, std::set<std::string>> claimed_;                 // names taken per folder in this run
    std::map<RootPath, std::string> ownedNow_;                          // the export's files found, with their digests
    std::map<RootPath, FileStamp> seen_;                                // how they were found, where that can be trusted
    std::map<RootPath, FolderStamp> foldersSeen_;                       // the export's folders as planning found them
    std::map<RootPath, FileStamp> keptSeen_;                            // the user's edits kept, as planning found them
    std::map<std::string, FolderStamp> rootsSeen_;                      // the roots as they were opened
    PlanFacts facts_;                                                   // what the plan saw of outside files
    std::map<RootPath, std::optional<std::set<std::string>>> listings_; // names in a folder, listed once
    std::map<RootPath, std::optional<std::string>> recognised_;         // what planning found at a name
    bool planning_ = true;                                              // nothing changed yet
    std::map<const DesktopNode *, std::string> entries_;                // the entries' texts, made once
    std::map<RootPath, RecordedThing> planned_;
    std::vector<Step> steps_;
    std::map<RootPath, RecordedThing> kept_;  // leftovers that could not go yet
    std::set<RootPath> temporariesKept_;      // temporaries that could not be removed
    std::map<uint64_t, std::string> touched_; // devices with changes to sync, by a root on each
    std::map<RootPath, Fd> openFolders_;      // the folders FolderFor opened
    std::string why_;
    std::vector<std::string> notes_;
    size_t programs_ = 0, folders_ = 0, leftOut_ = 0, menuFolders_ = 0, removed_ = 0;
};

} // namespace xdg
