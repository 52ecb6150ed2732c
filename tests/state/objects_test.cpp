// The object services against the profile: after each table of operations, the profile
// read back through the two-call pattern says exactly what the services did.
#include "state_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace statetest;

// Picks the service that ProfileSaysWhatTheServicesDid calls for a step. The last branch there has
// no test of its own, so a further enumerator without its own branch would run as Destroy.
enum class Op { Create,
                SetData,
                Destroy };

// One flat row serves all three operations. The helper functions below fill the fields an
// operation does not use with "" and 0, so no text pointer in the table is null.
struct Step {
    Op op;
    const char *className; // Create: class; SetData/Destroy: the object ID of the object
    const char *title;
    const char *setup;
    const char *location;
    ULONG flags;
    // Compared with the call's result reduced to a bool: a nonzero handle for Create, a value
    // other than FALSE for the other two.
    bool succeeds;
};

// With flags 0 an object ID already in use makes the step fail; the CO_ flags choose replacement
// or update instead.
Step Create(const char *className, const char *title, const char *setup, const char *location,
            ULONG flags, bool succeeds)
{
    return {Op::Create, className, title, setup, location, flags, succeeds};
}
// The object ID travels in the className field. It is turned into a handle only when the step
// runs, so after a replacement it names the new object.
Step SetData(const char *objectId, const char *setup, bool succeeds)
{
    return {Op::SetData, objectId, "", setup, "", 0, succeeds};
}
Step Destroy(const char *objectId, bool succeeds) { return {Op::Destroy, objectId, "", "", "", 0, succeeds}; }

struct ObjectCase {
    const char *name;
    std::vector<Step> steps;
    // A line holds the path, the class, the object ID and the remaining setup fields, divided by
    // "|". OBJECTID=<E>;B=2 on New in folder F therefore reads "Desktop/F/New|WPProgram|<E>|B=2".
    // Title and ID are left out of the last part. Order counts, because whole lists are compared.
    std::vector<std::string> added; // Picture() lines behind those of a new desktop
};

// Serves both as a location for Create and as an object ID for Destroy, as the case
// the_desktop_itself_stays does.
const char DESK[] = "<WP_DESKTOP>";

// Each case starts on a workstation of its own, so IDs such as <E> can recur from case to case.
// Within a case the steps build on each other and their order matters. Cases with a refused step
// also list what must have survived it, so a service that fails halfway shows up.
std::vector<ObjectCase> ObjectCases()
{
    // An update merges field by field, whatever the case of the keyword: A=1 updated with B=2;a=3
    // becomes a=3;B=2, the changed field staying in its place and the new one going behind. Fields
    // without a value drop out: of "exename a b;CUSTOM=x=y;ZR_NODELETE=YES;;NOSEP" the empty field
    // and NOSEP leave nothing, and the first is stored as exename=a b.
    return {
        {"leaf_on_the_desktop",
         {Create("WPProgram", "Editor", "EXENAME=e.exe;PARAMETERS=-x;OBJECTID=<E>", DESK, 0, true)},
         {"Desktop/Editor|WPProgram|<E>|EXENAME=e.exe;PARAMETERS=-x"}},
        {"setup_kept_verbatim_in_order_blank_separator_accepted",
         {Create("WPProgram", "P", "ZR_FILEICON=/i.png;exename a b;CUSTOM=x=y;ZR_NODELETE=YES;;NOSEP", DESK, 0, true)},
         {"Desktop/P|WPProgram||ZR_FILEICON=/i.png;exename=a b;CUSTOM=x=y;ZR_NODELETE=YES"}},
        {"title_with_carriage_return_kept_then_changed",
         {Create("WPProgram", "Mail\r", "OBJECTID=<M>", DESK, 0, true), SetData("<M>", "TITLE=Mail;", true)},
         {"Desktop/Mail|WPProgram|<M>|"}},
        {"carriage_return_stays_as_stored",
         {Create("WPProgram", "Mail\r", "OBJECTID=<M>", DESK, 0, true)},
         {"Desktop/Mail\r|WPProgram|<M>|"}},
        {"unknown_location_fails",
         {Create("WPProgram", "X", "OBJECTID=<X>", "<NOWHERE>", 0, false)},
         {}},
        {"location_that_is_no_folder_fails",
         {Create("WPProgram", "E", "OBJECTID=<E>", DESK, 0, true), Create("WPProgram", "X", "", "<E>", 0, false)},
         {"Desktop/E|WPProgram|<E>|"}},
        {"existing_id_with_fail_flag_fails",
         {Create("WPProgram", "Old", "OBJECTID=<E>", DESK, 0, true), Create("WPProgram", "New", "OBJECTID=<E>", DESK, 0, false)},
         {"Desktop/Old|WPProgram|<E>|"}},
        {"replace_makes_a_new_object_in_the_new_place",
         {Create("WPFolder", "F", "OBJECTID=<F>", DESK, 0, true), Create("WPProgram", "Old", "OBJECTID=<E>;A=1", DESK, 0, true),
          Create("WPProgram", "New", "OBJECTID=<E>;B=2", "<F>", CO_REPLACEIFEXISTS, true)},
         {"Desktop/F|WPFolder|<F>|", "Desktop/F/New|WPProgram|<E>|B=2"}},
        {"replace_of_a_locked_object_fails",
         {Create("WPProgram", "Old", "OBJECTID=<E>;ZR_NODELETE=YES", DESK, 0, true),
          Create("WPProgram", "New", "OBJECTID=<E>", DESK, CO_REPLACEIFEXISTS, false)},
         {"Desktop/Old|WPProgram|<E>|ZR_NODELETE=YES"}},
        {"replace_after_unlock_succeeds",
         {Create("WPProgram", "Old", "OBJECTID=<E>;ZR_NODELETE=YES", DESK, 0, true), SetData("<E>", "ZR_NODELETE=NO", true),
          Create("WPProgram", "New", "OBJECTID=<E>", DESK, CO_REPLACEIFEXISTS, true)},
         {"Desktop/New|WPProgram|<E>|"}},
        {"replace_without_an_object_to_replace_creates",
         {Create("WPProgram", "New", "OBJECTID=<E>", DESK, CO_REPLACEIFEXISTS, true)},
         {"Desktop/New|WPProgram|<E>|"}},
        {"replace_into_an_unknown_location_keeps_the_old_object",
         {Create("WPProgram", "Old", "OBJECTID=<E>", DESK, 0, true),
          Create("WPProgram", "New", "OBJECTID=<E>", "<NOWHERE>", CO_REPLACEIFEXISTS, false),
          Create("WPProgram", "New", "OBJECTID=<E>;A=1", "<NOWHERE>", CO_UPDATEIFEXISTS, false)},
         {"Desktop/Old|WPProgram|<E>|"}},
        {"replace_of_a_folder_with_a_locked_object_deep_inside_fails",
         {Create("WPFolder", "F", "OBJECTID=<F>", DESK, 0, true), Create("WPFolder", "G", "OBJECTID=<G>", "<F>", 0, true),
          Create("WPProgram", "E", "ZR_NODELETE=YES", "<G>", 0, true),
          Create("WPFolder", "New", "OBJECTID=<F>", DESK, CO_REPLACEIFEXISTS, false)},
         {"Desktop/F|WPFolder|<F>|", "Desktop/F/G|WPFolder|<G>|", "Desktop/F/G/E|WPProgram||ZR_NODELETE=YES"}},
        {"update_of_a_locked_object_applies_the_setup",
         {Create("WPProgram", "Old", "OBJECTID=<E>;ZR_NODELETE=YES", DESK, 0, true),
          Create("WPProgram", "New", "OBJECTID=<E>;TITLE=Changed;A=1", DESK, CO_UPDATEIFEXISTS, true)},
         {"Desktop/New|WPProgram|<E>|ZR_NODELETE=YES;A=1"}},
        {"replace_of_the_folder_that_would_hold_it_fails",
         {Create("WPFolder", "F", "OBJECTID=<F>", DESK, 0, true), Create("WPFolder", "G", "OBJECTID=<F>", "<F>", CO_REPLACEIFEXISTS, false)},
         {"Desktop/F|WPFolder|<F>|"}},
        {"update_applies_the_setup_and_keeps_place_and_contents",
         {Create("WPFolder", "Tools", "TITLE=Tools;OBJECTID=<T>;A=1", DESK, CO_UPDATEIFEXISTS, true),
          Create("WPProgram", "E", "", "<T>", 0, true),
          Create("WPFolder", "Tools2", "TITLE=ignored;OBJECTID=<T>;B=2;a=3", DESK, CO_UPDATEIFEXISTS, true)},
         {"Desktop/Tools2|WPFolder|<T>|a=3;B=2", "Desktop/Tools2/E|WPProgram||"}},
        // A keyword's value begins behind the whole run of blanks and "=" after it; the
        // first field of a keyword applies; a field that begins with a blank has no keyword.
        // A title comes from the title argument or a title field ("TITLE=" and every byte
        // behind it), never from a TITLE keyword value.
        {"value_behind_the_run_of_blanks_and_equals",
         {Create("WPProgram", "P", "TITLE = =Shown;OBJECTID==<P>;EXENAME  x y", DESK, 0, true)},
         {"Desktop/P|WPProgram|<P>|EXENAME=x y"}},
        {"first_field_of_a_keyword_applies",
         {Create("WPProgram", "P", "TITLE=First;OBJECTID=<A>;X=1;TITLE=Second;OBJECTID=<B>;x=2", DESK, 0, true),
          SetData("<A>", "TITLE  again;TITLE=not;TITLE=later", true)},
         {"Desktop/not|WPProgram|<A>|X=1"}},
        {"field_beginning_with_a_blank_has_no_keyword",
         {Create("WPProgram", "P", " TITLE=No;OBJECTID=<A>; B=1;TITLE", DESK, 0, true)},
         {"Desktop/P|WPProgram|<A>|"}},
        // An update is made to an object of the class asked for, and to no other.
        {"update_of_an_object_of_another_class_is_refused",
         {Create("WPProgram", "Mine", "OBJECTID=<T>;EXENAME=mine", DESK, 0, true),
          Create("WPFolder", "Tools", "TITLE=Tools;OBJECTID=<T>", DESK, CO_UPDATEIFEXISTS, false)},
         {"Desktop/Mine|WPProgram|<T>|EXENAME=mine"}},
        {"set_data_cannot_take_an_id_another_object_bears",
         {Create("WPProgram", "A", "OBJECTID=<A>", DESK, 0, true), Create("WPProgram", "B", "OBJECTID=<B>", DESK, 0, true),
          SetData("<B>", "OBJECTID=<A>;TITLE=changed", false), SetData("<B>", "OBJECTID=<C>", true)},
         {"Desktop/A|WPProgram|<A>|", "Desktop/B|WPProgram|<C>|"}},
        {"destroy_a_leaf",
         {Create("WPProgram", "E", "OBJECTID=<E>", DESK, 0, true), Create("WPProgram", "K", "OBJECTID=<K>", DESK, 0, true),
          Destroy("<E>", true)},
         {"Desktop/K|WPProgram|<K>|"}},
        {"destroy_a_locked_leaf_fails",
         {Create("WPProgram", "E", "OBJECTID=<E>;ZR_NODELETE=YES", DESK, 0, true), Destroy("<E>", false)},
         {"Desktop/E|WPProgram|<E>|ZR_NODELETE=YES"}},
        {"destroy_a_folder_takes_its_contents",
         {Create("WPFolder", "F", "OBJECTID=<F>", DESK, 0, true), Create("WPFolder", "G", "OBJECTID=<G>", "<F>", 0, true),
          Create("WPProgram", "E", "OBJECTID=<E>", "<G>", 0, true), Create("WPProgram", "N", "", "<F>", 0, true),
          Create("WPProgram", "K", "OBJECTID=<K>", DESK, 0, true), Destroy("<F>", true)},
         {"Desktop/K|WPProgram|<K>|"}},
        {"destroy_a_folder_with_a_locked_object_deep_inside_fails",
         {Create("WPFolder", "F", "OBJECTID=<F>", DESK, 0, true), Create("WPFolder", "G", "OBJECTID=<G>", "<F>", 0, true),
          Create("WPProgram", "E", "OBJECTID=<E>;ZR_NODELETE=YES", "<G>", 0, true), Destroy("<F>", false),
          Destroy("<G>", false)},
         {"Desktop/F|WPFolder|<F>|", "Desktop/F/G|WPFolder|<G>|", "Desktop/F/G/E|WPProgram|<E>|ZR_NODELETE=YES"}},
        {"the_desktop_itself_stays",
         {Create("WPProgram", "E", "", DESK, 0, true), Destroy(DESK, false)},
         {"Desktop/E|WPProgram||"}},
    };
}

// The forms a title takes through both calls: WinSetObjectData gives the object every
// byte behind "TITLE=" of its first title field; WinCreateObject gives it the title
// argument, a new object and an updated one alike, whatever TITLE fields its setup holds.
TEST(ObjectOperations, TitleFormsThroughBothCalls)
{
    struct TitleCase {
        const char *name;
        // The exact bytes expected in the path of the picture, leading and trailing blanks
        // included.
        std::string title; // the title wanted
        // An empty tail lets the title run to the end of the text; otherwise the first ";" ends
        // it.
        const char *tail;  // what follows "TITLE=" + title in the setup text
    };
    // The runs of blanks and "=" tell a title field from an ordinary keyword value. For mixed_run
    // the text is "TITLE= = =x": skipping the run as for other keywords would give "x", while the
    // title must be " = =x".
    const TitleCase cases[] = {
        {"plain", "Lead", ";"},
        {"leading_blank", " Lead", ";"},
        {"leading_equals", "=x", ";"},
        {"mixed_run", " = =x", ";"},
        {"blanks_at_the_end", "x  ", ";"},
        {"inner_equals_and_blank", "a=b c", ";"},
        {"empty", "", ";"},
        {"empty_at_the_end_of_the_text", "", ""},
        {"at_the_end_of_the_text", " Lead", ""},
        {"other_fields_behind", " Lead", ";A=1;TITLE=second"},
    };
    for (const TitleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new workstation for each title, since <P> and <F> are created with flags 0 below and
        // would be refused if they still existed from the case before.
        OpenWorkstation workstation;
        ASSERT_TRUE(workstation.Ready());
        std::string field = "TITLE=" + c.title + c.tail;
        // The first title equals none of the wanted ones, so a WinSetObjectData that reports
        // success but changes nothing is caught, even for the empty title.
        HOBJECT made = WinCreateObject("WPProgram", "before\r", "OBJECTID=<P>", DESK, 0);
        ASSERT_NE(made, 0u);
        EXPECT_TRUE(WinSetObjectData(made, field.c_str()));
        // Only other_fields_behind leaves a setup field. Its TITLE=second is neither stored nor
        // used as the title, because a TITLE field stands before it.
        std::string expectedTail = std::string(c.tail).find("A=1") != std::string::npos ? "A=1" : "";
        // The program is the only object added so far, so its line is the last one.
        EXPECT_EQ(Picture().back(), "Desktop/" + c.title + "|WPProgram|<P>|" + expectedTail);

        // A folder as the program makes one: its title argument beside a setup string
        // whose TITLE field reads otherwise; made new, then updated in place.
        std::string setup = "TITLE=other;OBJECTID=<F>;" + field;
        // The order matters: flags 0 creates <F>, and the second pass then finds it and updates
        // it. The other way round, the call with flags 0 would meet an existing ID and fail.
        for (ULONG flags : {ULONG(0), ULONG(CO_UPDATEIFEXISTS)}) {
            SCOPED_TRACE(flags);
            EXPECT_NE(WinCreateObject("WPFolder", c.title.c_str(), setup.c_str(), DESK, flags), 0u);
            std::vector<std::string> picture = Picture();
            // The program made above is in the picture too, so the folder's line is searched for
            // rather than expected at one position. In the second pass A=1 meets the A=1 already
            // stored and must still appear just once.
            EXPECT_NE(std::find(picture.begin(), picture.end(),
                                "Desktop/" + c.title + "|WPFolder|<F>|" + expectedTail),
                      picture.end())
                << ::testing::PrintToString(picture);
        }
    }
}

// SessionTest has a session running when a test body begins, so these tests call the services at
// once, while the table tests open a workstation for each case.
class ObjectServices : public SessionTest {};

// Runs each case of the table twice over, in effect: every step is checked for its own result, and
// then the profile is compared as a whole with what the steps should have left.
TEST(ObjectOperations, ProfileSaysWhatTheServicesDid)
{
    for (const ObjectCase &c : ObjectCases()) {
        SCOPED_TRACE(c.name);
        OpenWorkstation workstation;
        ASSERT_TRUE(workstation.Ready());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            bool done = false;
            if (step.op == Op::Create) {
                // The handle is not kept; later steps find the object again through its ID.
                done = WinCreateObject(step.className, step.title, step.setup, step.location, step.flags) != 0;
            } else if (step.op == Op::SetData) {
                // WinQueryObject gives 0 for an unknown ID, so a step naming an object that is
                // gone passes 0 on to the service.
                done = WinSetObjectData(WinQueryObject(step.className), step.setup) != FALSE;
            } else {
                done = WinDestroyObject(WinQueryObject(step.className)) != FALSE;
            }
            // A wrong result does not stop the case, so the remaining steps still run and the
            // final picture is reported along with it.
            EXPECT_EQ(done, step.succeeds);
        }
        // Copied, because the lines of the case are appended and NEW_DESKTOP serves other cases
        // and tests as well.
        std::vector<std::string> expected = NEW_DESKTOP;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        // Equality of the whole lists also catches surplus objects and a changed order. An empty
        // added list demands an untouched desktop.
        EXPECT_EQ(Picture(), expected);
    }
}

TEST_F(ObjectServices, HandlesIncreaseAvoidZeroBytesAndReplaceGivesANewOne)
{
    HOBJECT first = WinCreateObject("WPProgram", "A", "OBJECTID=<A>", DESK, 0);
    ASSERT_NE(first, 0u);
    // An update keeps the object and with it the handle, unlike the replacement that follows.
    HOBJECT update = WinCreateObject("WPProgram", "A", "OBJECTID=<A>", DESK, CO_UPDATEIFEXISTS);
    EXPECT_EQ(update, first);
    HOBJECT replaced = WinCreateObject("WPProgram", "A", "OBJECTID=<A>", DESK, CO_REPLACEIFEXISTS);
    EXPECT_GT(replaced, first) << "the freed handle does not come back at once";
    EXPECT_EQ(WinQueryObject("<A>"), replaced);
    EXPECT_EQ(WinQueryObject("<NONE>"), 0u);

    // Handles run on past the ones whose low byte would be 0.
    HOBJECT last = replaced;
    // Three hundred handles are more than the 255 nonzero values of one low byte, so the loop must
    // cross at least one such boundary, where a handle ending in FF is followed by one ending in
    // 01 or higher.
    for (int i = 0; i < 300; ++i) {
        HOBJECT handle = WinCreateObject("WPProgram", "n", "", DESK, 0);
        ASSERT_GT(handle, last);
        ASSERT_NE(handle & 0xFF, 0u) << std::hex << handle;
        // Together with the checks beside it this makes 0x20101 the lowest handle possible: upper
        // half 2, and neither of the two lower bytes 0.
        ASSERT_NE(handle & 0xFF00, 0u) << std::hex << handle;
        ASSERT_EQ(handle >> 16, 2u);
        last = handle;
    }
    // 0x20000 has two zero bytes and 0x12345 an upper half of 1, so neither can be a handle. last
    // + 1 has the right form or nearly so, but has not been given out, since handles only
    // increase.
    EXPECT_FALSE(WinSetObjectData(0x20000, "TITLE=x"));
    EXPECT_FALSE(WinDestroyObject(0x12345));
    EXPECT_FALSE(WinSetObjectData(last + 1, "TITLE=x"));
}

TEST_F(ObjectServices, NextHandleOutlivesTheSession)
{
    HOBJECT made = WinCreateObject("WPProgram", "A", "OBJECTID=<A>", DESK, 0);
    // The object must be gone before the session ends: a next handle worked out from the objects
    // still in the profile could then repeat this one, whereas a stored counter cannot.
    ASSERT_TRUE(WinDestroyObject(made));
    End();
    // End has finished the fixture's session, so the test starts a second one and has to terminate
    // it itself.
    HAB anchor = WinInitialize(0);
    ASSERT_NE(anchor, 0u);
    // Covers a failed creation too, as 0 is not greater than the old handle.
    EXPECT_GT(WinCreateObject("WPProgram", "B", "", DESK, 0), made);
    EXPECT_TRUE(WinTerminate(anchor));
}

TEST_F(ObjectServices, InjectedFaultsFailTheChosenCall)
{
    // The 2 selects the second call counted from here; the first and the third go through.
    wks::FaultInject("WinCreateObject", 2, 0);
    EXPECT_NE(WinCreateObject("WPProgram", "one", "", DESK, 0), 0u);
    EXPECT_EQ(WinCreateObject("WPProgram", "two", "", DESK, 0), 0u);
    EXPECT_NE(WinCreateObject("WPProgram", "three", "", DESK, 0), 0u);
    std::vector<std::string> expected = NEW_DESKTOP;
    expected.insert(expected.end(), {"Desktop/one|WPProgram||", "Desktop/three|WPProgram||"});
    EXPECT_EQ(Picture(), expected);
    // The call that was made to fail is counted as well.
    EXPECT_EQ(wks::FaultCallCount("WinCreateObject"), 3u);
}

// ---- The profile's own calls ----------------------------------------------------------------

class Profile : public SessionTest {};

TEST_F(Profile, ReadsFollowTheSizeRules)
{
    // The order of these writes fixes the key list read below: b, a, empty. Writing b again
    // replaces its value but does not move it behind a.
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", "b", "22", 2));
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", "a", "1", 1));
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", "b", "333", 3)); // keeps its place
    // A length of 0 with a pointer that is not null stores an empty value. A null pointer erases
    // the key instead, as the end of this test shows.
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", "empty", "", 0));

    struct ReadCase {
        const char *name;
        const char *app;
        const char *key;
        ULONG bufferSize;
        BOOL result;
        // Key lists contain zero bytes, so they are built with an explicit length: "b", "a" and
        // "empty" with a zero behind each, and one more to end the list, make 2 + 2 + 6 + 1 = 11.
        std::string bytes;
    };
    const ReadCase cases[] = {
        {"value", "App", "b", 3, TRUE, "333"},
        {"larger_buffer", "App", "b", 10, TRUE, "333"},
        {"short_buffer_gets_what_fits", "App", "b", 2, FALSE, "33"},
        {"empty_value", "App", "empty", 4, TRUE, ""},
        {"key_list_in_insertion_order", "App", nullptr, 64, TRUE, std::string("b\0a\0empty\0\0", 11)},
        {"unknown_key", "App", "zz", 8, FALSE, ""},
        {"unknown_application", "Nope", nullptr, 8, FALSE, ""},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The filler makes visible how far the call wrote, which the two substr checks below rely
        // on.
        std::string buffer(c.bufferSize, '#');
        ULONG size = c.bufferSize;
        EXPECT_EQ(PrfQueryProfileData(HINI_USERPROFILE, c.app, c.key, buffer.data(), &size), c.result);
        // On return size holds the number of bytes written. With a buffer of 2 for "333" the call
        // gives FALSE, yet size is 2 and the buffer holds "33".
        EXPECT_EQ(buffer.substr(0, size), c.bytes);
        EXPECT_EQ(buffer.substr(size), std::string(c.bufferSize - size, '#')) << "nothing written past";
        ULONG reported = 0;
        // The size query succeeds wherever the name exists. That is also so for the short buffer,
        // where the data query failed but size is 2; for unknown names both the result and size
        // are 0.
        EXPECT_EQ(PrfQueryProfileSize(HINI_USERPROFILE, c.app, c.key, &reported), c.result || size > 0);
    }
    std::optional<std::string> applications = ReadProfile(nullptr, nullptr);
    ASSERT_TRUE(applications);
    // The three lists of a new desktop come first, since App was written after them.
    EXPECT_EQ(SplitList(*applications),
              (std::vector<std::string>{"PM_Abstract:Objects", "PM_Abstract:FldrContent",
                                        "PM_Workplace:Location", "App"}));
    ULONG size = 0;
    // App and a both exist at this point, so the handle alone is the reason for the refusal.
    EXPECT_FALSE(PrfQueryProfileSize(0x1234, "App", "a", &size)) << "only the user profile";

    EXPECT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", "a", nullptr, 0));
    // Erasing a key that is no longer there reports FALSE.
    EXPECT_FALSE(PrfWriteProfileData(HINI_USERPROFILE, "App", "a", nullptr, 0));
    EXPECT_EQ(ReadProfile("App", nullptr), std::string("b\0empty\0\0", 9));
    // A null key erases the application with all its keys.
    EXPECT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "App", nullptr, nullptr, 0));
    EXPECT_FALSE(ReadProfile("App", nullptr));
}

// A read is a size query and a data query of the same names, and a sweep reads the keys in
// list order; whatever changes between two queries, the second sees the profile as it is.
TEST_F(Profile, QueriesSeeChangesMadeBetweenThem)
{
    // The length leaves out the closing zero, so "two" is stored as 3 bytes, the size checked
    // below.
    auto write = [](const char *key, const std::string &value) {
        return PrfWriteProfileData(HINI_USERPROFILE, "Sweep", key, value.data(), ULONG(value.size()));
    };
    auto erase = [](const char *key) { return PrfWriteProfileData(HINI_USERPROFILE, "Sweep", key, nullptr, 0); };
    struct ChangeCase {
        const char *name;
        std::function<void()> between; // runs after the size query of "k2"
        BOOL result;
        std::string bytes; // what the data query with the reported size reads
    };
    // Each query stands for itself: the size of 3 reported for "two" is not kept up to date. If k2
    // grows to "twenty" in between, the data query fills the 3 bytes with "twe" and gives FALSE;
    // if it shrinks to "2", the query succeeds and lowers size to 1.
    const ChangeCase cases[] = {
        {"nothing", [] {}, TRUE, "two"},
        {"value_grown", [&] { write("k2", "twenty"); }, FALSE, "twe"},
        {"value_shrunk", [&] { write("k2", "2"); }, TRUE, "2"},
        {"key_erased", [&] { erase("k2"); }, FALSE, ""},
        {"other_key_written", [&] { write("k9", "nine"); }, TRUE, "two"},
        {"application_erased",
         [] { PrfWriteProfileData(HINI_USERPROFILE, "Sweep", nullptr, nullptr, 0); }, FALSE, ""},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, such as k9, which would otherwise spoil the key list
        // check. The result is not checked, because there may be nothing to erase.
        PrfWriteProfileData(HINI_USERPROFILE, "Sweep", nullptr, nullptr, 0);
        ASSERT_TRUE(write("k1", "one") && write("k2", "two") && write("k3", "three"));
        ASSERT_EQ(ReadProfile("Sweep", nullptr), std::string("k1\0k2\0k3\0\0", 10));
        ASSERT_EQ(ReadProfile("Sweep", "k1"), "one");
        ULONG size = 0;
        ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, "Sweep", "k2", &size));
        ASSERT_EQ(size, 3u);
        c.between();
        std::string buffer(size, '#');
        // size goes in as the capacity found before the change and comes out as the bytes read.
        // After an erasure it must be 0, or the filler would appear in the comparison.
        EXPECT_EQ(PrfQueryProfileData(HINI_USERPROFILE, "Sweep", "k2", buffer.data(), &size), c.result);
        EXPECT_EQ(buffer.substr(0, size), c.bytes);
    }

    // The key list follows every change in place: removals from the front, the middle and
    // the end, a rewrite that keeps its place, and new keys behind the others.
    PrfWriteProfileData(HINI_USERPROFILE, "Sweep", nullptr, nullptr, 0);
    for (const char *key : {"a", "b", "c", "d", "e"})
        ASSERT_TRUE(write(key, key));
    ASSERT_EQ(ReadProfile("Sweep", nullptr), std::string("a\0b\0c\0d\0e\0\0", 11));
    // Rewriting b must not move it, while f goes to the end, which leaves b, d, f.
    ASSERT_TRUE(erase("a") && erase("c") && erase("e") && write("b", "bee") && write("f", "f"));
    EXPECT_EQ(ReadProfile("Sweep", nullptr), std::string("b\0d\0f\0\0", 7));
    for (auto [key, value] : {std::pair{"b", "bee"}, {"d", "d"}, {"f", "f"}})
        EXPECT_EQ(ReadProfile("Sweep", key), value) << key;
    EXPECT_FALSE(ReadProfile("Sweep", "a"));

    // A removed key takes only its own place, never that of a key it is part of.
    PrfWriteProfileData(HINI_USERPROFILE, "Sweep", nullptr, nullptr, 0);
    // The names overlap on purpose: "b" ends "ab" and "abb" and both begins and ends "bab". A
    // plain search of the list for "b" and its zero would hit the tail of "ab" first and damage
    // that key.
    for (const char *key : {"ab", "b", "abb", "bab", "a"})
        ASSERT_TRUE(write(key, key));
    // The removals build on one another, so each list is the one before it less one key, and their
    // order cannot be changed alone.
    const std::pair<const char *, std::string> removals[] = {
        {"b", std::string("ab\0abb\0bab\0a\0\0", 14)},
        {"a", std::string("ab\0abb\0bab\0\0", 12)},
        {"ab", std::string("abb\0bab\0\0", 9)},
    };
    for (const auto &[key, list] : removals) {
        // Stops the test on failure, since the lists that follow assume this key is gone.
        ASSERT_TRUE(erase(key)) << key;
        EXPECT_EQ(ReadProfile("Sweep", nullptr), list) << key;
    }
}

// Once the session has ended, queries and creation must fail cleanly with FALSE or 0 instead of
// working on a profile that is no longer open.
TEST_F(Profile, WithoutASessionNothingIsServed)
{
    End();
    ULONG size = 0;
    EXPECT_FALSE(PrfQueryProfileSize(HINI_USERPROFILE, "PM_Workplace:Location", "<WP_DESKTOP>", &size));
    EXPECT_EQ(WinQueryObject("<WP_DESKTOP>"), 0u);
    EXPECT_EQ(WinCreateObject("WPProgram", "x", "", DESK, 0), 0u);
    EXPECT_FALSE(WinTerminate(12345));
    // End has already closed the store, so a further close reports that none is open.
    EXPECT_EQ(AppStoreClose(), static_cast<ULONG>(STORE_NOT_OPEN));
}

} // namespace
