// Exec lines: what the launcher splits an application's command line into, and that an
// argument the export quotes comes back unchanged.
#include <gtest/gtest.h>

#include "xdg/execline.h"

namespace {

using Arguments = std::vector<std::string>;

// Tables of cases run through the Exec line functions, and the tests compare the arguments that
// come back, or the refusal. Splitting comes first and field codes after it: ExecSplit turns a
// line into arguments, and ExecExpandFieldCodes works on arguments already split, so a file name
// with a blank stays one argument. ExecQuote is tested as the reverse of ExecSplit. The tables are
// constant, and the tests can run in any order.
struct SplitCase {
    const char *name;
    const char *line;
    Arguments arguments; // empty with refused: the line is refused
    bool refused;
};

// In quotes a backslash may stand before a double quote, $, ` or another backslash. The \n in the
// raw string is a backslash and an n, not a line break, and is refused. A line of blanks is no
// error: it gives an empty list.
const SplitCase SPLIT_CASES[] = {
    {"one word", "gnome-calculator", {"gnome-calculator"}, false},
    {"blanks between and around", "  xterm \t -e  top ", {"xterm", "-e", "top"}, false},
    {"quoted blank", "touch \"/tmp/a b\"", {"touch", "/tmp/a b"}, false},
    {"escapes in quotes",
     R"(echo "a\"b" "c\$d" "e\`f" "g\\h")",
     {"echo", "a\"b", "c$d", "e`f", "g\\h"},
     false},
    {"reserved characters in quotes",
     "sh -c \"echo x > /dev/null; true\"",
     {"sh", "-c", "echo x > /dev/null; true"},
     false},
    {"empty quoted argument", "printf \"\"", {"printf", ""}, false},
    {"empty line", "   ", {}, false},
    {"unterminated quote", "touch \"/tmp/a", {}, true},
    {"backslash before another character", R"(echo "a\nb")", {}, true},
    {"backslash at the end of a quote", R"(echo "a\)", {}, true},
    {"redirection outside quotes", "echo x > file", {}, true},
    {"semicolon outside quotes", "true;false", {}, true},
    {"single quotes are not quoting", "echo 'a b'", {}, true},
    {"dollar outside quotes", "echo $HOME", {}, true},
    {"quote inside an argument", "a\"b c\"", {}, true},
    {"text after a closing quote", "\"a\"b", {}, true},
};

TEST(ExecLine, SplitsByTheQuotingRules)
{
    for (const SplitCase &row : SPLIT_CASES) {
        std::string why;
        auto arguments = xdg::ExecSplit(row.line, &why);
        if (row.refused) {
            EXPECT_FALSE(arguments) << row.name;
            EXPECT_FALSE(why.empty()) << row.name;
        } else {
            // Stops the test here, since the next line reads the result, which a refusal leaves
            // empty.
            ASSERT_TRUE(arguments) << row.name << ": " << why;
            EXPECT_EQ(*arguments, row.arguments) << row.name;
        }
    }
}

// Blanks separate the arguments, so the empty one has to be quoted to survive: left bare, 13
// arguments would come back as 12.
TEST(ExecLine, QuotedArgumentsSplitBackUnchanged)
{
    const Arguments arguments = {
        "/usr/bin/kovelrun", "EDITOR", "with blank", "", "a\"b", "$HOME", "back\\slash", "`x`",
        "semi;colon", "tab\there", "~user", "50%", "文書"};
    std::string line;
    for (const std::string &argument : arguments)
        line += (line.empty() ? "" : " ") + xdg::ExecQuote(argument);
    std::string why;
    auto split = xdg::ExecSplit(line, &why);
    ASSERT_TRUE(split) << line << ": " << why;
    EXPECT_EQ(*split, arguments) << line;
    EXPECT_EQ(xdg::ExecQuote("EDITOR"), "EDITOR"); // plain words stay as they are
}

struct FieldCodeCase {
    const char *name;
    Arguments given;
    Arguments files; // what the desktop passed
    Arguments expanded;
    bool refused;
};

// The files put in are not read for codes again, so a file named %f stays %f. Two file codes are
// refused even when no file is passed, and a code that has nothing to stand for takes its whole
// argument away: "browser %u" becomes browser alone.
const FieldCodeCase FIELD_CODE_CASES[] = {
    {"no field codes", {"xterm", "-e", "top"}, {}, {"xterm", "-e", "top"}, false},
    {"no field code: files are not passed", {"viewer", "-r"}, {"/tmp/a"}, {"viewer", "-r"}, false},
    {"%F takes every file", {"viewer", "%F", "--end"}, {"/tmp/a b", "/tmp/c"}, {"viewer", "/tmp/a b", "/tmp/c", "--end"}, false},
    {"%f takes the first file", {"viewer", "%f"}, {"/tmp/a", "/tmp/c"}, {"viewer", "/tmp/a"}, false},
    {"%U takes every URL", {"browser", "%U"}, {"https://a.example/", "file:///tmp/x"}, {"browser", "https://a.example/", "file:///tmp/x"}, false},
    {"%u with nothing passed is left out", {"browser", "%u"}, {}, {"browser"}, false},
    {"two file codes", {"viewer", "%f", "%U"}, {}, {}, true},
    {"icon, title and entry left out", {"app", "%i", "%c", "%k"}, {"/tmp/a"}, {"app"}, false},
    {"deprecated codes left out", {"app", "%d", "%m"}, {}, {"app"}, false},
    {"a doubled percent is one", {"printf", "100%%"}, {}, {"printf", "100%"}, false},
    {"a file that looks like a field code stays as it is", {"viewer", "%F"}, {"%f"}, {"viewer", "%f"}, false},
    {"field code inside an argument", {"app", "--file=%f"}, {}, {}, true},
    {"unknown field code", {"app", "%x"}, {}, {}, true},
    {"percent at the end", {"app", "50%"}, {}, {}, true},
};

TEST(ExecLine, FieldCodes)
{
    for (const FieldCodeCase &row : FIELD_CODE_CASES) {
        std::string why;
        auto expanded = xdg::ExecExpandFieldCodes(row.given, &why, row.files);
        if (row.refused) {
            EXPECT_FALSE(expanded) << row.name;
        } else {
            ASSERT_TRUE(expanded) << row.name << ": " << why;
            EXPECT_EQ(*expanded, row.expanded) << row.name;
        }
    }
    // Doubling makes the text plain for the expansion, which turns %% back into %.
    EXPECT_EQ(xdg::ExecEscapePercent("50% and %f"), "50%% and %%f");
    EXPECT_EQ(xdg::ExecFileFieldCode("viewer --new %F"), 'F');
    EXPECT_EQ(xdg::ExecFileFieldCode("browser %u"), 'u');
    // Percent signs pair up from the left: the first two make one literal percent, and the f after
    // them is plain text, though a search for %f would find it.
    EXPECT_EQ(xdg::ExecFileFieldCode("printf 100%%f"), '\0') << "a doubled percent is no field code";
    EXPECT_EQ(xdg::ExecFileFieldCode("app \"%F"), '\0') << "a line that does not split";
}

} // namespace
