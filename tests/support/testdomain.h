// Test support: the domain file that most tests refresh from (the domain TESTDOM of the
// controller \\TESTDC, the applications EDITOR and CALC, the user alice) and the few ways
// the tests vary it, so that each test file names only what it changes.
#pragma once

#include <string>
#include <utility>

namespace testsupport {

// TestDomain().Text() is the whole file; each call before Text() changes one part of it.
class TestDomain {
public:
    TestDomain &WithoutLogonServer() // no logon_server = "\\TESTDC"
    {
        logonServer_ = false;
        return *this;
    }
    TestDomain &WithoutEditorIcon() // no icon /usr/share/pixmaps/editor.png for EDITOR
    {
        editorIcon_ = false;
        return *this;
    }
    // The lines of [applications.EDITOR.parameters], "" for none (by default the folder Tools).
    TestDomain &EditorParameters(std::string lines)
    {
        editorParameters_ = std::move(lines);
        return *this;
    }
    TestDomain &WithoutCalc() // no application CALC
    {
        calc_ = false;
        return *this;
    }
    TestDomain &More(std::string tables) // further tables behind the applications
    {
        more_ = std::move(tables);
        return *this;
    }
    // The users' tables, "" for none (by default alice, assigned both applications).
    TestDomain &Users(std::string tables)
    {
        users_ = std::move(tables);
        return *this;
    }

    std::string Text() const
    {
        std::string text = "[domain]\nname = \"TESTDOM\"\ncontroller = \"\\\\\\\\TESTDC\"\n";
        if (logonServer_)
            text += "logon_server = \"\\\\\\\\TESTDC\"\n";
        text += "\n[applications.EDITOR]\ntitle = \"Text Editor\"\n";
        if (editorIcon_)
            text += "icon = \"/usr/share/pixmaps/editor.png\"\n";
        if (!editorParameters_.empty())
            text += "[applications.EDITOR.parameters]\n" + editorParameters_;
        if (calc_)
            text += "\n[applications.CALC]\ntitle = \"Calculator\"\n";
        if (!more_.empty())
            text += "\n" + more_;
        if (!users_.empty())
            text += "\n" + users_;
        return text;
    }

private:
    bool logonServer_ = true;
    bool editorIcon_ = true;
    std::string editorParameters_ = "ZRC_FOLDER = \"TITLE=Tools;OBJECTID=<ZR_TOOLS>\"\n";
    bool calc_ = true;
    std::string more_;
    std::string users_ = "[users.alice]\napplications = [\"EDITOR\", \"CALC\"]\n";
};

} // namespace testsupport
