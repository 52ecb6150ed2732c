// Test support: the large domain (see bigdomain.h).
#include "support/bigdomain.h"

#include <cstdio>

namespace testsupport {

// Builds the domain file as TOML text in one pass: each application adds its own tables to text
// and its quoted ID to assigned, which becomes the user's list once the loop ends. With no
// applications that list is empty.
std::string BigDomain(int applications, const std::string &tag)
{
    std::string text = "[domain]\nname = \"BIG\"\ncontroller = \"\\\\\\\\BIGDC\"\n"
                       "logon_server = \"\\\\\\\\BIGDC\"\n\n";
    std::string assigned;
    for (int i = 0; i < applications; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "A%04d", i);
        std::string n = std::to_string(i);
        text += std::string("[applications.") + id + "]\ntitle = \"Application " + n + tag +
                "\"\nicon = \"/usr/share/pixmaps/a" + n + ".png\"\n";
        text += std::string("[applications.") + id + ".parameters]\n";
        // Groups repeat every 10 applications and teams every 30, while each desk has its own
        // number: application 37 gets Group 7, Team 7, Desk 37.
        text += "ZRC_FOLDER = \"TITLE=Group " + std::to_string(i % 10) + tag + ";OBJECTID=<ZR_G" +
                std::to_string(i % 10) + ">;ZRC_CHILD_SETUP=SUB1\"\n";
        text += "SUB1 = \"TITLE=Team " + std::to_string(i % 30) + ";ZRC_CHILD_SETUP=SUB2\"\n";
        text += "SUB2 = \"TITLE=Desk " + n + "\"\n";
        text += "ZRC_SETUP_PRE = \"MINIMIZED=NO\"\n\n";
        text += std::string("[users.") + BIG_DOMAIN_USER + ".parameters." + id + "]\n";
        text += "ZRC_SETUP_POST = \"STARTUPDIR=/home/" + n + "\"\n\n";
        assigned += std::string(assigned.empty() ? "" : ", ") + "\"" + id + "\"";
    }
    // TOML lets this table follow its own subtables, which the loop has already written.
    text += std::string("[users.") + BIG_DOMAIN_USER + "]\napplications = [" + assigned + "]\n";
    return text;
}

} // namespace testsupport
