// Named mutex semaphores, within this process and across processes.
#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "os2/os2_fixture.h"
#include "platform/doscalls.h"

namespace {

using namespace std::chrono_literals;
using os2test::Child;
using os2test::Os2Test;

// Tests named mutex semaphores between threads of this process and against a helper process that
// runs as a Child. The helper prints each result code as a line of text, and closing its input
// tells it to let go, so the tests steer both sides by reading lines and closing pipes rather than
// by sleeping. Most tests share one name, which works because the fixture gives each test its own
// WKS_HOME, where the semaphore files are kept. The later tests look at those files: how names
// become file names, and which folders and links are refused.
const char *const NAME = "\\SEM32\\OS2TMUTEX";
constexpr auto QUIET = 300ms; // long enough for a child that could get the mutex to say so
constexpr auto PATIENT = 20s; // a child that should answer, on a loaded machine

class MutexTest : public Os2Test {
protected:
    // Creates the semaphore unowned, so a test that wants to hold it must request it as well. It
    // fails the test if the name still exists.
    HMTX Create(const char *name = NAME)
    {
        HMTX mutex = 0;
        EXPECT_EQ(DosCreateMutexSem(name, &mutex, 0, FALSE), NO_ERROR) << name;
        EXPECT_NE(mutex, 0u);
        return mutex;
    }
};

TEST_F(MutexTest, ExcludesAnotherProcessUntilReleased)
{
    HMTX mutex = Create();
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);

    // The name exists already, so the child opens it and then blocks in its request before
    // printing anything. Silence is therefore the sign that it is being kept out.
    Child waiter(OS2T_MUTEX_HOLDER, {"own", NAME});
    EXPECT_EQ(waiter.ReadLine(QUIET), std::nullopt) << "the child got a mutex that this process holds";
    ASSERT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(waiter.ReadLine(PATIENT), "owned 0");

    // Both an immediate return and a wait that runs out report ERROR_TIMEOUT; the next request
    // tells them apart by the time taken.
    EXPECT_EQ(DosRequestMutexSem(mutex, SEM_IMMEDIATE_RETURN), static_cast<APIRET>(ERROR_TIMEOUT));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DosRequestMutexSem(mutex, 100), static_cast<APIRET>(ERROR_TIMEOUT));
    // Just a lower bound, since a busy machine may take longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    // The child holds the mutex until its input ends, so without this the line "released 0" would
    // not come.
    waiter.CloseInput();
    EXPECT_EQ(waiter.ReadLine(PATIENT), "released 0");
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(DosRequestMutexSem(mutex, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);
}

TEST_F(MutexTest, AKilledHolderReleasesIt)
{
    Child holder(OS2T_MUTEX_HOLDER, {"own", NAME});
    // Waiting for this line makes sure that the child has created the name and owns it before it
    // is opened here.
    ASSERT_EQ(holder.ReadLine(PATIENT), "owned 0");
    HMTX mutex = 0;
    ASSERT_EQ(DosOpenMutexSem(NAME, &mutex), NO_ERROR) << "the holder has it open";
    EXPECT_EQ(DosRequestMutexSem(mutex, SEM_IMMEDIATE_RETURN), static_cast<APIRET>(ERROR_TIMEOUT));

    // The kill gives the child no chance to release or close anything, so ownership has to end
    // with the process.
    holder.Kill();
    // Wait returns -1 for a child that was ended by a signal.
    EXPECT_EQ(holder.Wait(), -1);
    // Taking over from a dead owner is an ordinary success, without a special code. The wait has
    // no limit, so a mutex left locked would hang the test here.
    EXPECT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);
}

// A name exists while a live process has it open: create fails then, open succeeds.
TEST_F(MutexTest, ANameExistsWhileAProcessHasItOpen)
{
    HMTX missing = 0;
    EXPECT_EQ(DosOpenMutexSem(NAME, &missing), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
    EXPECT_EQ(missing, 0u);

    HMTX mutex = Create();
    HMTX again = 0;
    EXPECT_EQ(DosCreateMutexSem(NAME, &again, 0, FALSE), static_cast<APIRET>(ERROR_DUPLICATE_NAME));
    EXPECT_EQ(DosCreateMutexSem("\\sem32\\os2tmutex", &again, 0, FALSE), static_cast<APIRET>(ERROR_DUPLICATE_NAME))
        << "names are case-insensitive";
    EXPECT_EQ(again, 0u) << "left as it was";
    {
        // 285 is ERROR_DUPLICATE_NAME as the child prints it. The block ends the child before the
        // test goes on to count opens and closes.
        Child other(OS2T_MUTEX_HOLDER, {"create", NAME});
        EXPECT_EQ(other.ReadLine(PATIENT), "285");
    }
    HMTX opened = 0;
    ASSERT_EQ(DosOpenMutexSem(NAME, &opened), NO_ERROR);
    EXPECT_EQ(opened, mutex) << "one handle per semaphore and process";
    // The create and the open share a handle but count separately, so two closes are needed, and
    // the third finds the handle gone.
    EXPECT_EQ(DosCloseMutexSem(opened), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(mutex), static_cast<APIRET>(ERROR_INVALID_HANDLE));

    Child creator(OS2T_MUTEX_HOLDER, {"create", NAME});
    EXPECT_EQ(creator.ReadLine(PATIENT), "0") << "nobody has it open any more";
    EXPECT_EQ(DosOpenMutexSem(NAME, &opened), NO_ERROR) << "the child has it open";
    EXPECT_EQ(DosCloseMutexSem(opened), NO_ERROR);
    // In this mode the child does not close its semaphore; the end of the process gives the name
    // up. Waiting for it first keeps the open below from running too early.
    creator.CloseInput();
    EXPECT_EQ(creator.Wait(), 0);
    EXPECT_EQ(DosOpenMutexSem(NAME, &opened), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
}

TEST_F(MutexTest, OwnershipIsCountedAndChecked)
{
    HMTX mutex = Create();
    EXPECT_EQ(DosReleaseMutexSem(mutex), static_cast<APIRET>(ERROR_NOT_OWNER));
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_IMMEDIATE_RETURN), NO_ERROR);
    // A second request by the owner succeeds at once and raises the count to two, even with an
    // unlimited wait that would otherwise block on itself.
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
    // Closing is refused as long as the mutex is owned, and the refusal leaves handle and count
    // usable.
    EXPECT_EQ(DosCloseMutexSem(mutex), static_cast<APIRET>(ERROR_SEM_BUSY));
    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);

    Child prober(OS2T_MUTEX_HOLDER, {"try", NAME});
    // 640 is ERROR_TIMEOUT as the child prints it.
    EXPECT_EQ(prober.ReadLine(PATIENT), "640") << "still owned after one of two releases";
    prober.Wait();

    // Another thread of this process waits as another process would.
    APIRET threadResult = 0;
    // Ownership belongs to the thread, not the process. The join comes before threadResult is
    // read, so no further locking is needed.
    std::thread([&] { threadResult = DosRequestMutexSem(mutex, 50); }).join();
    EXPECT_EQ(threadResult, static_cast<APIRET>(ERROR_TIMEOUT));

    EXPECT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(mutex), static_cast<APIRET>(ERROR_NOT_OWNER));
    EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);
    // Zero, a handle already closed and a number that was not handed out are all refused in the
    // same way.
    for (HMTX stale : {HMTX(0), mutex, HMTX(999999)}) {
        EXPECT_EQ(DosRequestMutexSem(stale, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << stale;
        EXPECT_EQ(DosReleaseMutexSem(stale), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << stale;
    }

    HMTX owned = 0;
    // TRUE makes the creating thread the owner with a count of one, so a single release matches it
    // without any request.
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\OS2TOWNED", &owned, DC_SEM_SHARED, TRUE), NO_ERROR);
    Child second(OS2T_MUTEX_HOLDER, {"try", "\\SEM32\\OS2TOWNED"});
    EXPECT_EQ(second.ReadLine(PATIENT), "640") << "created owned";
    EXPECT_EQ(DosReleaseMutexSem(owned), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(owned), NO_ERROR);
}

// Closing the last handle while another thread waits for the semaphore must not leave that
// thread believing it owns a semaphore that is gone: either the close is refused and the
// waiter owns it, or the close goes through and the waiter's request fails.
TEST_F(MutexTest, ClosingWhileAnotherThreadWaits)
{
    // Either outcome is allowed and timing decides which one occurs, so several rounds give both a
    // chance.
    for (int round = 0; round < 20; round++) {
        HMTX mutex = Create();
        ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
        std::atomic<bool> closeTried{false};
        // 999 marks a call that did not happen; released keeps it when the waiter's request
        // failed.
        APIRET waited = 999;
        APIRET released = 999;
        std::thread waiter([&] {
            waited = DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
            // A waiter that got the mutex keeps it until the close has been tried. If it released
            // earlier, the close could succeed after a successful wait, and the check below would
            // take that for an error.
            while (!closeTried)
                std::this_thread::sleep_for(1ms);
            if (waited == NO_ERROR)
                released = DosReleaseMutexSem(mutex);
        });
        std::this_thread::sleep_for(5ms); // the waiter is waiting, almost always
        ASSERT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
        APIRET closed = DosCloseMutexSem(mutex);
        closeTried = true;
        waiter.join();
        if (closed == NO_ERROR) {
            EXPECT_EQ(waited, static_cast<APIRET>(ERROR_INVALID_HANDLE)) << "round " << round;
        } else {
            EXPECT_EQ(closed, static_cast<APIRET>(ERROR_SEM_BUSY)) << "round " << round;
            EXPECT_EQ(waited, NO_ERROR) << "round " << round;
            EXPECT_EQ(released, NO_ERROR) << "round " << round;
            // The refused close left the handle open, so it is closed again now that the waiter
            // has released. Otherwise the name would outlive the round and the next Create would
            // fail.
            EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR) << "round " << round;
        }
        HMTX reopened = 0;
        ASSERT_EQ(DosOpenMutexSem(NAME, &reopened), static_cast<APIRET>(ERROR_SEM_NOT_FOUND))
            << "round " << round << ": nothing keeps the name";
    }
}

TEST_F(MutexTest, BadNamesAreRefusedAndNoneLeavesTheFolder)
{
    // Covers a missing or wrong prefix, an empty last or middle part, a part that is just "..",
    // and characters that are not allowed. The accepted list below has "..X", so dots are refused
    // when they form the whole part, not wherever they occur.
    const char *const refused[] = {
        "REFRESHMUTEX",
        "\\SEM\\X",
        "\\SEM32\\",
        "\\SEM32\\..",
        "\\SEM32\\..\\X",
        "\\SEM32\\A\\\\B",
        "\\SEM32\\A\\",
        "\\SEM32\\A/B",
        "\\SEM32\\A\nB",
        "\\SEM32\\A*",
        "/tmp/x",
        nullptr,
    };
    for (const char *name : refused) {
        HMTX mutex = 0;
        EXPECT_EQ(DosCreateMutexSem(name, &mutex, 0, FALSE), static_cast<APIRET>(ERROR_INVALID_NAME))
            << (name != nullptr ? name : "null");
        EXPECT_EQ(DosOpenMutexSem(name != nullptr ? name : "", &mutex), static_cast<APIRET>(ERROR_INVALID_NAME));
    }
    // The prefix has 7 characters, so the name is 256 long.
    std::string longName = "\\SEM32\\" + std::string(249, 'L');
    HMTX mutex = 0;
    EXPECT_EQ(DosCreateMutexSem(longName.c_str(), &mutex, 0, FALSE), static_cast<APIRET>(ERROR_INVALID_NAME));

    // Names with folders, dots and other bytes become one plain file name each.
    const char *const accepted[] = {"\\SEM32\\APP\\..X", "\\SEM32\\A.B", "\\SEM32\\%2E", "\\SEM32\\caf\xe9"};
    std::vector<HMTX> handles;
    for (const char *name : accepted)
        handles.push_back(Create(name));
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(home_))
        entries.push_back(entry.path().filename().string());
    // However the names look, the home folder gains a single entry, so none of them created a
    // folder or file beside it.
    EXPECT_EQ(entries, std::vector<std::string>{"semaphores"});
    // The part before the suffix has no dot, backslash, lower-case letter or byte above ASCII, so
    // these must have been rewritten in the file name. Besides the .lock and .open files, a file
    // called guard may be there.
    std::regex plain("[A-Z0-9_%-]+\\.(lock|open)|guard");
    for (const auto &entry : std::filesystem::directory_iterator(home_ / "semaphores")) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), plain)) << entry.path();
    }
    for (HMTX handle : handles)
        EXPECT_EQ(DosCloseMutexSem(handle), NO_ERROR);
}

TEST_F(MutexTest, AnUnsafeFolderIsRefused)
{
    // The fixture chooses the path of home_ but does not create it, so the link can be put in
    // place before the first semaphore call.
    std::filesystem::create_directories(home_);
    std::filesystem::create_directory(folder_ / "elsewhere");
    std::filesystem::create_directory_symlink(folder_ / "elsewhere", home_ / "semaphores");
    HMTX mutex = 0;
    EXPECT_EQ(DosCreateMutexSem(NAME, &mutex, 0, FALSE), static_cast<APIRET>(ERROR_ACCESS_DENIED));
    // An error code alone would not show whether something had been created through the link
    // before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "elsewhere"));

    std::filesystem::remove(home_ / "semaphores");
    std::filesystem::create_directory(home_ / "semaphores");
    // With owner-only rights the folder itself is acceptable, so the refusals in the loop come
    // from the planted link.
    std::filesystem::permissions(home_ / "semaphores", std::filesystem::perms::owner_all);
    // A lock file planted as a link is not followed either.
    for (const char *suffix : {".open", ".lock"}) {
        std::filesystem::path planted = home_ / "semaphores" / (std::string("OS2TMUTEX") + suffix);
        // The target does not exist, so an open that followed the link and created the file would
        // leave it in elsewhere.
        std::filesystem::create_symlink(folder_ / "elsewhere" / "target", planted);
        EXPECT_EQ(DosCreateMutexSem(NAME, &mutex, 0, FALSE), static_cast<APIRET>(ERROR_ACCESS_DENIED)) << suffix;
        EXPECT_TRUE(std::filesystem::is_empty(folder_ / "elsewhere")) << suffix;
        // Each suffix is tested alone; a link left behind would hide the result of the next one.
        std::filesystem::remove(planted);
    }

    // The folder is now a real one without links, and being writable by everyone is enough to have
    // it refused.
    std::filesystem::permissions(home_ / "semaphores", std::filesystem::perms::all);
    EXPECT_EQ(DosCreateMutexSem(NAME, &mutex, 0, FALSE), static_cast<APIRET>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(mutex, 0u);
}

TEST_F(MutexTest, AChildStartedWithATraceFileWritesIt)
{
    std::filesystem::path trace = folder_ / "child-trace.txt";
    // The variable goes to the child alone; SetUp has cleared it in this process, whose own calls
    // are therefore not expected in the file.
    Child prober(OS2T_MUTEX_HOLDER, {"try", NAME}, {{"WKS_TRACE", trace.string()}});
    EXPECT_EQ(prober.ReadLine(PATIENT), "0");
    EXPECT_EQ(prober.Wait(), 0);
    std::ifstream file(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // The name is free, so the child's create succeeds and no open follows: one line for the
    // create and one for the request. Waiting for the child's end above makes sure both are
    // written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("DosCreateMutexSem(\\SEM32\\OS2TMUTEX,0,0) = 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("DosRequestMutexSem("), std::string::npos) << lines[1];
}

} // namespace
