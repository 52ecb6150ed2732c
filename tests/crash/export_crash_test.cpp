// Crash tests of the desktop export. An export runs in a child of this process, which the
// export's file layer ends at its Nth operation (create, write, rename, unlink, mkdir, rmdir,
// sync) or fails there as a full disk would; after each, the next export must make exactly
// what an uninterrupted export makes, and leave no temporary file. Every N of a first export
// and of a re-export of a small desktop, and a spread of N over the 300-application one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/faults.h"
#include "crash/exportcrash.h"
#include "xdg/export.h"
#include "xdg/exportfiles.h"

namespace {

namespace fs = std::filesystem;
using exportcrash::ExportCase;
using exportcrash::Folders;
using exportcrash::RootsIn;

// Runs fn in a child of this process; its exit code, or -1 when a signal ended it.
int InChild(const std::function<int()> &fn)
{
    pid_t child = fork();
    if (child == 0)
        _exit(fn());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int ENDED = 86; // the exit code of an export the file layer ended

// The export of desktop into roots in a child, ended (errno 0) or failed (errno above 0) at
// its operation `at`: the child's exit code (0 when the export got past `at` and succeeded).
int ExportStoppedAt(const ExportCase &c, const xdg::DesktopNode &desktop, const xdg::ExportRoots &roots,
                    uint64_t at, int error)
{
    return InChild([&] {
        wks::FaultReset();
        wks::FaultInject(xdg::EXPORT_FILE_SERVICE, at, error == 0 ? -ENDED : error);
        xdg::ExportCounts counts;
        std::string why;
        return xdg::ExportWrite(desktop, roots, c.launcher, &counts, &why) ? 0 : 1;
    });
}

// The operations of the export of desktop into roots (after before, when given).
uint64_t OperationsOf(const ExportCase &c, const xdg::DesktopNode *before, const xdg::DesktopNode &desktop,
                      const fs::path &base)
{
    fs::remove_all(base);
    xdg::ExportRoots roots = RootsIn(base);
    if (before != nullptr) {
        EXPECT_TRUE(c.Export(*before, roots));
    }
    wks::FaultReset();
    EXPECT_TRUE(c.Export(desktop, roots));
    return wks::FaultCallCount(xdg::EXPORT_FILE_SERVICE);
}

// For each N of points: a fresh set of folders (with the export of before, when given), the
// export of desktop stopped at N, then an export of desktop run through. Its result must
// be the uninterrupted one's. Returns how many of the points stopped the export (ended it,
// or made it fail).
size_t StopAtEach(const ExportCase &c, const xdg::DesktopNode *before, const xdg::DesktopNode &desktop,
                  const std::vector<uint64_t> &points, int error)
{
    const fs::path reference = c.Scratch() / "reference", run = c.Scratch() / "run";
    fs::remove_all(reference);
    if (before != nullptr) {
        EXPECT_TRUE(c.Export(*before, RootsIn(reference)));
    }
    EXPECT_TRUE(c.Export(desktop, RootsIn(reference)));
    const exportcrash::Tree expected = Folders(reference);
    size_t stopped = 0;
    for (uint64_t at : points) {
        SCOPED_TRACE("operation " + std::to_string(at) + (error != 0 ? " failed" : " ended the export"));
        fs::remove_all(run);
        xdg::ExportRoots roots = RootsIn(run);
        if (before != nullptr) {
            EXPECT_TRUE(c.Export(*before, roots));
        }
        int exitCode = ExportStoppedAt(c, desktop, roots, at, error);
        // A removal that fails leaves a leftover recorded for the next export: no failure.
        if (error == 0) {
            EXPECT_EQ(exitCode, ENDED);
        } else {
            EXPECT_TRUE(exitCode == 0 || exitCode == 1) << exitCode;
        }
        stopped += exitCode != 0;
        EXPECT_TRUE(c.Export(desktop, roots));
        std::vector<std::string> differences = exportcrash::Differences(expected, Folders(run));
        EXPECT_EQ(differences, std::vector<std::string>{});
        EXPECT_EQ(exportcrash::RecordFolderNames(roots), (std::vector<std::string>{"key", "record"}));
        if (testing::Test::HasFailure())
            break;
    }
    return stopped;
}

// 1 … total, or `samples` points spread over them (the first and last among them).
std::vector<uint64_t> Points(uint64_t total, uint64_t samples = 0)
{
    std::vector<uint64_t> points;
    if (samples == 0 || samples >= total) {
        for (uint64_t at = 1; at <= total; ++at)
            points.push_back(at);
        return points;
    }
    for (uint64_t i = 0; i < samples; ++i)
        points.push_back(1 + i * (total - 1) / (samples - 1));
    return points;
}

class ExportCrashTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(small_.SetUp(6)); }
    ExportCase small_;
};

TEST_F(ExportCrashTest, EveryStopOfAFirstExportOfASmallDesktop)
{
    uint64_t total = OperationsOf(small_, nullptr, small_.After(), small_.Scratch() / "count");
    ASSERT_GT(total, 50u);
    EXPECT_EQ(StopAtEach(small_, nullptr, small_.After(), Points(total), 0), total);
}

TEST_F(ExportCrashTest, EveryStopOfAReExportOfASmallDesktop)
{
    uint64_t total = OperationsOf(small_, &small_.Before(), small_.After(), small_.Scratch() / "count");
    ASSERT_GT(total, 50u);
    EXPECT_EQ(StopAtEach(small_, &small_.Before(), small_.After(), Points(total), 0), total);
}

// A full disk, a file-size limit or any other failure at any operation: the export fails
// with a reason, and the next one makes what an uninterrupted export makes.
TEST_F(ExportCrashTest, EveryFailureOfAReExportOfASmallDesktop)
{
    uint64_t total = OperationsOf(small_, &small_.Before(), small_.After(), small_.Scratch() / "count");
    for (int error : {ENOSPC, EFBIG, EIO}) {
        SCOPED_TRACE(std::strerror(error));
        EXPECT_GT(StopAtEach(small_, &small_.Before(), small_.After(), Points(total), error), total / 2);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t LARGE_SAMPLES = 8;
#else
constexpr uint64_t LARGE_SAMPLES = 24;
#endif

TEST(ExportCrashLarge, StopsSpreadOverExportsOf300Applications)
{
    ExportCase large;
    ASSERT_TRUE(large.SetUp(300));
    uint64_t first = OperationsOf(large, nullptr, large.After(), large.Scratch() / "count");
    uint64_t again = OperationsOf(large, &large.Before(), large.After(), large.Scratch() / "count");
    std::cout << "operations: first export " << first << ", re-export " << again << "\n";
    EXPECT_EQ(StopAtEach(large, nullptr, large.After(), Points(first, LARGE_SAMPLES), 0), LARGE_SAMPLES);
    EXPECT_EQ(StopAtEach(large, &large.Before(), large.After(), Points(again, LARGE_SAMPLES), 0), LARGE_SAMPLES);
}

// Every stop of the 300-application exports (a long run: scripts/kill-soak runs it).
TEST(ExportCrashLarge, DISABLED_EveryStopOf300Applications)
{
    ExportCase large;
    ASSERT_TRUE(large.SetUp(300));
    uint64_t first = OperationsOf(large, nullptr, large.After(), large.Scratch() / "count");
    EXPECT_EQ(StopAtEach(large, nullptr, large.After(), Points(first), 0), first);
    uint64_t again = OperationsOf(large, &large.Before(), large.After(), large.Scratch() / "count");
    EXPECT_EQ(StopAtEach(large, &large.Before(), large.After(), Points(again), 0), again);
}

} // namespace
