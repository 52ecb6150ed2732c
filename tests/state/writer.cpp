// A writer of the workstation for the state tests: holds a session while it makes changes.
//   state_writer hold MARKER MILLISECONDS TITLE  — one folder, then the marker, a pause, the close
//   state_writer run COUNT MARKER TAG            — COUNT objects and store entries, the marker,
//                                                  then the close (which writes them all)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/appstore.h"
#include "platform/pmwin.h"
#include "platform/wpobject.h"

namespace {

void Mark(const char *marker) { std::ofstream(marker) << "reached\n"; }

int Hold(const char *marker, long milliseconds, const std::string &title)
{
    HAB anchor = WinInitialize(0);
    if (anchor == 0)
        return 3;
    std::string setup = "OBJECTID=<" + title + ">";
    bool made = WinCreateObject("WPFolder", title.c_str(), setup.c_str(), "<WP_DESKTOP>", 0) != 0;
    Mark(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return WinTerminate(anchor) && made ? 0 : 4;
}

int Changes(long count, const char *marker, const std::string &tag)
{
    HAB anchor = WinInitialize(0);
    if (anchor == 0 || AppStoreOpen(0) != 0)
        return 3;
    bool made = true;
    for (long i = 0; i < count && made; ++i) {
        std::string title = tag + "-" + std::to_string(i);
        std::string setup = "EXENAME=run.exe;PARAMETERS=" + title + ";OBJECTID=<" + title + ">";
        made = WinCreateObject("WPProgram", title.c_str(), setup.c_str(), "<WP_DESKTOP>", 0) != 0;
        if (i % 100 == 0) {
            char entry[12] = {};
            std::snprintf(entry, 9, "%c%d", tag[0], static_cast<int>(i / 100 % 1000000));
            entry[10] = 12;
            made = made && AppStoreAddApplication(entry, entry) == 0 &&
                   AppStoreWriteValue(entry, "ZRC_SETUP_PRE", title.c_str(),
                                      static_cast<ULONG>(title.size() + 1)) == 0;
        }
    }
    Mark(marker);
    bool closed = AppStoreClose() == 0;
    return WinTerminate(anchor) && closed && made ? 0 : 4;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], std::atol(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0)
        return Changes(std::atol(argv[2]), argv[3], argv[4]);
    std::fprintf(stderr, "usage: state_writer hold MARKER MS TITLE | run COUNT MARKER TAG\n");
    return 2;
}
