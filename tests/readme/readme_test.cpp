// The README's shell blocks, each run by a test of its own, as a reader would run them: in a
// scratch copy of the source tree whose build/bin holds this build's programs, after the
// demo's set-up (scripts/demo, what `make demo` runs once it has built), with HOME, the XDG
// folders, TMPDIR and WKS_HOME (the demo's) in the scratch folder. The blocks before it in
// its section run first in the same shell, so a block may use what they exported. A block
// passes when every command in it succeeds (bash -e, pipefail). A block that needs root, the
// network or would run the tests again is marked in the README by a line before it,
// "<!-- readme-test: skip (REASON) -->", and is reported skipped with that reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/programs.h"

namespace {

namespace fs = std::filesystem;

struct ShellBlock {
    std::string name;    // the section's title as an identifier, then the block's place in it
    size_t line = 0;     // the fence's line in README.md
    std::string text;    // the commands
    std::string skip;    // the reason of a skip mark, "" for none
    std::string earlier; // the commands of the section's earlier blocks that are not skipped
};

std::string Identifier(const std::string &title)
{
    std::string name;
    for (char c : title) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "Top" : name;
}

// Every fenced block of README.md tagged sh, bash or shell, in order.
std::vector<ShellBlock> ReadmeShellBlocks()
{
    std::vector<ShellBlock> blocks;
    // Read when the cases are listed, before ctest hands a test its environment.
    std::ifstream readme(fs::path(README_SOURCE_DIR) / "README.md");
    const std::string mark = "<!-- readme-test: skip (";
    std::string section = "Top", skip, earlier, line;
    size_t number = 0, inSection = 0;
    bool inside = false, shell = false;
    ShellBlock block;
    while (std::getline(readme, line)) {
        ++number;
        // A fence may be indented (a block inside a list item).
        std::string_view fence(line);
        fence.remove_prefix(std::min(fence.find_first_not_of(' '), fence.size()));
        if (inside) {
            if (fence.starts_with("```")) {
                inside = false;
                if (shell) {
                    if (block.skip.empty())
                        earlier += block.text;
                    blocks.push_back(block);
                }
            } else if (shell) {
                block.text += line + "\n";
            }
            continue;
        }
        if (fence.starts_with("```")) {
            std::string_view tag = fence.substr(3);
            shell = tag == "sh" || tag == "bash" || tag == "shell";
            inside = true;
            if (shell) {
                block = ShellBlock{};
                block.name = Identifier(section) + "_" + std::to_string(++inSection);
                block.line = number;
                block.skip = skip;
                block.earlier = earlier;
            }
            skip.clear();
            continue;
        }
        if (line.starts_with("#")) {
            section = line.substr(line.find_first_not_of('#'));
            inSection = 0;
            earlier.clear();
        }
        if (line.starts_with(mark) && line.find(") -->") != std::string::npos) {
            skip = line.substr(mark.size(), line.rfind(") -->") - mark.size());
            if (skip.empty())
                skip = "no reason given";
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
            skip.clear(); // a mark holds for the block right behind it
        }
    }
    return blocks;
}

class ReadmeBlock : public testing::TestWithParam<ShellBlock> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "wks-readme-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(scratch_, error);
    }
    fs::path scratch_;
};

// A copy of the source tree without its build folders and history.
void CopyTree(const fs::path &from, const fs::path &to)
{
    fs::create_directories(to);
    for (const fs::directory_entry &entry : fs::directory_iterator(from)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("build") || name == ".git")
            continue;
        fs::copy(entry.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

TEST_P(ReadmeBlock, RunsAsWritten)
{
    const ShellBlock &block = GetParam();
    if (!block.skip.empty())
        GTEST_SKIP() << "README.md:" << block.line << ": marked: " << block.skip;
    const char *source = README_SOURCE_DIR;
    fs::path tree = scratch_ / "src", home = scratch_ / "home";
    CopyTree(source, tree);
    fs::create_directories(tree / "build");
    fs::create_directory_symlink(testsupport::Program("deskctl").parent_path(), tree / "build" / "bin");
    for (const fs::path &folder : {home, scratch_ / "tmp", scratch_ / "run"})
        fs::create_directories(folder);
    fs::permissions(scratch_ / "run", fs::perms::owner_all);

    const std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", ""},
        {"XDG_CACHE_HOME", ""},
        {"XDG_MENU_PREFIX", ""},
        {"XDG_RUNTIME_DIR", (scratch_ / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"TMPDIR", (scratch_ / "tmp").string()},
        {"PATH", (tree / "build" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"WKS_HOME", (tree / "build" / "demo-home").string()},
        {"WKS_SITE_CONFIG", (scratch_ / "no-site.toml").string()},
        {"WKS_DOMAIN", ""},
        {"WKS_TRACE", ""},
        {"WKS_LIBPATH", ""},
        {"WKS_CODEPAGE", ""},
        {"CLEANINI", ""},
        {"LC_ALL", "C.UTF-8"},
        // A build a block starts uses some of the cores, not one of them.
        {"CMAKE_BUILD_PARALLEL_LEVEL", "4"},
    };
    testsupport::ProgramResult demo =
        testsupport::RunProgram("/bin/sh", {(tree / "scripts" / "demo").string(), (tree / "build").string()}, environment);
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;

    fs::path script = scratch_ / "block.sh";
    std::ofstream(script) << "cd '" << tree.string() << "'\n"
                          << block.earlier << "# README.md:" << block.line << "\n"
                          << block.text;
    testsupport::ProgramResult run =
        testsupport::RunProgram("/bin/bash", {"-e", "-o", "pipefail", script.string()}, environment);
    EXPECT_EQ(run.exitCode, 0) << "README.md:" << block.line << ":\n"
                               << block.text << "--- standard output:\n"
                               << run.out << "--- standard error:\n"
                               << run.err;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeBlock, testing::ValuesIn(ReadmeShellBlocks()),
                         [](const testing::TestParamInfo<ShellBlock> &info) { return info.param.name; });

} // namespace
