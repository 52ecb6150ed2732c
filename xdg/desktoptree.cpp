// The desktop tree: built once from the profile's object records, parents before contents.
#include "xdg/desktoptree.h"

#include <functional>
#include <map>

#include "xdg/showntext.h"
#include "state/objectrecord.h"
#include "state/session.h"

namespace xdg {

namespace {

// Rebuilds the nested desktop from flat object records that name their folder by handle.
// DesktopTree groups the records by folder and then descends from the desktop object, so records
// it cannot reach from there are left out. CommittedDesktop does this for the committed state, and
// the methods of DesktopNode answer from the finished node alone.
const char LAUNCHER[] = "KOVELRUN.EXE";

} // namespace

bool DesktopNode::IsFolder() const { return className == FOLDER_CLASS; }

std::string DesktopNode::Setup(std::string_view keyword) const
{
    // The first match wins when a keyword is repeated; a missing keyword and an empty value both
    // give "".
    for (const auto &[name, value] : setup)
        if (wks::KeywordIs(name, keyword))
            return value;
    return {};
}

std::optional<std::string> DesktopNode::LauncherId() const
{
    // A program object that runs the launcher without parameters names no application and counts
    // as no launcher. The ID is the whole parameter text, untrimmed.
    if (IsFolder() || !wks::KeywordIs(Setup("EXENAME"), LAUNCHER))
        return std::nullopt;
    std::string id = Setup("PARAMETERS");
    if (id.empty())
        return std::nullopt;
    return id;
}

std::optional<DesktopNode> DesktopTree(const wks::StateImage &image)
{
    uint16_t desktop = wks::ProfileHandleOf(wks::LocationHandle(image, DESKTOP_OBJECT_ID));
    if (desktop == 0)
        return std::nullopt;
    std::map<uint16_t, wks::ObjectRecord> records;
    std::map<uint16_t, std::vector<uint16_t>> contents;
    for (auto &[handle, record] : wks::ObjectTree(image)) {
        // Has to come before the move below, which may empty the record.
        contents[record.folder].push_back(handle);
        records.emplace(handle, std::move(record));
    }
    if (records.count(desktop) == 0)
        return std::nullopt;
    // Each record is visited once, so a damaged profile that makes a folder its own
    // content cannot make the walk go round.
    std::map<uint16_t, bool> visited;
    std::function<DesktopNode(uint16_t)> build = [&](uint16_t handle) {
        // Marked before the contents are walked, so a folder that lists itself or a parent finds
        // that handle already taken.
        visited[handle] = true;
        const wks::ObjectRecord &record = records.at(handle);
        DesktopNode node;
        node.handle = wks::OBJECT_HANDLE_BASE + handle;
        node.className = ShowText(record.className);
        node.title = ShowText(record.title);
        node.objectId = ShowText(record.objectId);
        node.locked = wks::SetupLocked(record.setup);
        for (const auto &[keyword, value] : record.setup)
            node.setup.emplace_back(ShowText(keyword), ShowText(value));
        if (node.IsFolder())
            for (uint16_t child : contents[handle])
                if (!visited[child])
                    node.contents.push_back(build(child));
        return node;
    };
    return build(desktop);
}

// why must not be null, since it is written when there is no desktop; logonUser may be null and is
// set only on success.
std::optional<DesktopNode> CommittedDesktop(std::string *logonUser, std::string *why)
{
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, why);
    if (!image)
        return std::nullopt;
    std::optional<DesktopNode> desktop = DesktopTree(*image);
    if (!desktop)
        *why = "the workstation has no desktop";
    else if (logonUser != nullptr)
        *logonUser = image->logonUser;
    return desktop;
}

std::string TitleLine(std::string_view title)
{
    std::string line;
    // Each control character becomes its own blank and inner blanks are not merged: "A\r\nB" keeps
    // two between the letters.
    for (char c : title)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

} // namespace xdg
