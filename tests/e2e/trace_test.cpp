// The calls a refresh makes, held fixed: the full trace of two refreshes of generated
// workstations, one for each shape of folder chain, must be the one recorded from the
// build before the workstation was made faster (deskrefresh 0.2.0 at cd64520), line for
// line, apart from what differs between any two runs (the time, the process, the addresses
// of heap blocks and conversion objects). A change to the workstation that changes what
// the system asks, or what it is answered, changes the trace.
//
// To record a trace of another build: WKS_TEST_BIN=<its bin folder> test_e2e
// --gtest_filter='Trace*' prints what it finds when it differs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/programs.h"

namespace {

using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

struct TraceShape {
    const char *name;
    int applications;
    bool sharedChains; // 4 × 3 × 2 shared folders, or three of its own per application
    int userObjects;   // made with object IDs of their own
    bool onDesktop;    // the user's objects on the desktop (swept by CLEANINI), else in a folder
    int loose;         // desktop objects without an object ID, which the sweep destroys
    size_t lines;      // of the recorded trace
    uint64_t digest;   // of the recorded trace, as Digest computes it
};

void PrintTo(const TraceShape &shape, std::ostream *out) { *out << shape.name; }

std::string DomainText(const TraceShape &shape)
{
    std::string text = "[domain]\nname = \"TRACE\"\ncontroller = \"\\\\\\\\TRACEDC\"\n"
                       "logon_server = \"\\\\\\\\TRACEDC\"\n\n";
    std::string assigned;
    for (int i = 0; i < shape.applications; ++i) {
        std::string id = "T" + std::to_string(1000 + i);
        int top = shape.sharedChains ? i % 4 : i, middle = shape.sharedChains ? (i / 4) % 3 : 0,
            inner = shape.sharedChains ? (i / 12) % 2 : 0;
        std::string path = std::to_string(top), middlePath = path + "_" + std::to_string(middle),
                    innerPath = middlePath + "_" + std::to_string(inner);
        text += "[applications." + id + "]\ntitle = \"Application " + std::to_string(i) + "\"\n";
        text += "[applications." + id + ".parameters]\n";
        text += "ZRC_FOLDER = \"TITLE=Group " + path + ";OBJECTID=<TF_" + path + ">;ZRC_CHILD_SETUP=SHELF\"\n";
        text += "SHELF = \"TITLE=Shelf " + middlePath + ";OBJECTID=<TF_" + middlePath + ">;ZRC_CHILD_SETUP=BOX\"\n";
        text += "BOX = \"TITLE=Box " + innerPath + ";OBJECTID=<TF_" + innerPath + ">\"\n";
        text += "ZRC_SETUP_PRE = \"MINIMIZED=NO\"\nZRC_SETUP_POST = \"STARTUPDIR=/srv/" + id + "\"\n\n";
        assigned += (assigned.empty() ? "\"" : ", \"") + id + "\"";
    }
    text += "[users.tracer]\napplications = [" + assigned + "]\n";
    return text;
}

// The trace without what differs between two runs of the same calls: the time and the
// process that start every line, and addresses of this process's memory (heap blocks,
// conversion objects), which are longer than any handle.
std::vector<std::string> Normalised(const std::vector<std::string> &lines)
{
    static const std::regex address("0x[0-9a-fA-F]{9,}");
    std::vector<std::string> calls;
    for (const std::string &line : lines) {
        size_t start = line.find("] ");
        calls.push_back(std::regex_replace(start == std::string::npos ? line : line.substr(start + 2), address,
                                           "0xADDRESS"));
    }
    return calls;
}

// FNV-1a over the lines, each with its line end.
uint64_t Digest(const std::vector<std::string> &calls)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::string &call : calls) {
        for (unsigned char c : call + "\n") {
            hash ^= c;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

ProgramResult Checked(const std::string &program, const std::vector<std::string> &arguments,
                      const std::map<std::string, std::string> &overrides = {})
{
    ProgramResult result = RunProgram(Program(program), arguments, overrides);
    EXPECT_EQ(result.exitCode, 0) << program << " " << (arguments.empty() ? "" : arguments[0]) << ": " << result.err;
    return result;
}

class Trace : public testing::TestWithParam<TraceShape> {};

// The workstation is made by deskctl and one untraced refresh; the trace is that of the
// refreshes after it (the first replaces what the untraced one made, the second is as
// every later one), and of a run without the switch.
TEST_P(Trace, IsTheOneRecordedBeforeTheWorkstationWasMadeFaster)
{
    const TraceShape &shape = GetParam();
    testsupport::TempHome home;
    std::filesystem::path domain = testsupport::WriteFile(home, "domain.toml", DomainText(shape));
    Checked("deskctl", {"init", "--domain", domain.string()});
    Checked("deskctl", {"logon", "tracer"});
    std::string location = "<WP_DESKTOP>";
    if (!shape.onDesktop) {
        Checked("deskctl", {"create", "WPFolder", "My Things", "OBJECTID=<USER_THINGS>", "<WP_DESKTOP>"});
        location = "<USER_THINGS>";
    }
    for (int i = 0; i < shape.userObjects; ++i)
        Checked("deskctl", {"create", "WPProgram", "Item " + std::to_string(i),
                            "EXENAME=/usr/bin/true;PARAMETERS=" + std::to_string(i) + ";OBJECTID=<USER_ITEM_" +
                                std::to_string(i) + ">",
                            location});
    const std::map<std::string, std::string> clean = {{"CLEANINI", "YES"}};
    Checked("deskrefresh", {"/r"}, clean);
    ASSERT_FALSE(testing::Test::HasFailure());

    std::filesystem::path trace = home.path() / "trace.log";
    std::map<std::string, std::string> traced = {{"CLEANINI", "YES"}, {"WKS_TRACE", trace.string()}};
    for (int run = 0; run < 2; ++run) {
        for (int i = 0; i < shape.loose; ++i)
            Checked("deskctl", {"create", "WPProgram", "Loose " + std::to_string(i), "EXENAME=/usr/bin/true",
                                "<WP_DESKTOP>"});
        Checked("deskrefresh", {"/r"}, traced);
    }
    Checked("deskrefresh", {}, {{"WKS_TRACE", trace.string()}});

    std::vector<std::string> calls = Normalised(testsupport::ReadLines(trace));
    std::map<std::string, size_t> services;
    for (const std::string &call : calls)
        ++services[call.substr(0, call.find('('))];
    std::string counts;
    for (const auto &[service, count] : services)
        counts += "\n  " + service + " " + std::to_string(count);
    EXPECT_EQ(calls.size(), shape.lines) << "calls by service:" << counts;
    EXPECT_EQ(Digest(calls), shape.digest) << std::hex << "digest 0x" << Digest(calls) << std::dec
                                           << ", calls by service:" << counts;
}

const TraceShape SHAPES[] = {
    {"SharedChainsUserFolder", 40, true, 30, false, 0, 40221, 0x762502545ef5815eULL},
    {"DistinctChainsDesktopSweep", 25, false, 30, true, 3, 46227, 0x95735a94feadcf27ULL},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Trace, testing::ValuesIn(SHAPES),
                         [](const testing::TestParamInfo<TraceShape> &info) { return info.param.name; });

} // namespace
