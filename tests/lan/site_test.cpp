// The site configuration: what a sound file gives each setting, the environment winning
// over it, the order in which the domain in effect is found, and one FILE:LINE:COLUMN line
// for a faulty file, of which nothing is used.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "lan_fixture.h"
#include "state/database.h"

namespace {

// Tests how the site file feeds the program's settings, by writing TOML files, pointing
// WKS_SITE_CONFIG at them and reading the result back through SiteRead, EnvValue, DomainInEffect,
// SettingNumber and DirectorySettingsRead. The process environment is the state they share: it
// carries the file's path to the readers, and its own WKS_ variables win over the file. A variable
// must therefore be unset before a test can see the site's value for it, and an override has to be
// taken away again afterwards.
class SiteConfiguration : public lantest::LanTest {
protected:
    // Each call writes a new file, site-1.toml, site-2.toml and so on, and leaves WKS_SITE_CONFIG
    // on the latest one, so a loop can call it once per case. The returned path is what the
    // expected FILE:LINE:COLUMN text is built from.
    std::filesystem::path Site(const std::string &text)
    {
        std::filesystem::path file = testsupport::WriteFile(*home_, "site-" + std::to_string(++written_) + ".toml", text);
        setenv("WKS_SITE_CONFIG", file.c_str(), 1);
        return file;
    }
    // Also numbers the case folders of the ownership test. GoogleTest makes a new fixture object
    // for each test, so the count starts again at 0.
    int written_ = 0;
};

TEST_F(SiteConfiguration, GivesTheDirectorySettingsAndTheEnvironmentWins)
{
    Site("domain = [\"ldap://a.example.org/ou=office,dc=example,dc=org\", "
         "\"ldap://b.example.org/ou=office,dc=example,dc=org\"]\n"
         "ldap_bind_dn = \"cn=ws,dc=example,dc=org\"\n"
         "ldap_password_file = \"/etc/deskrefresh/bind.secret\"\n"
         "ldap_starttls = true\n"
         "ldap_timeout = 3\n"
         "offline_days = 2\n"
         "ldap_max_entries = 5000\n"
         "code_page = 932\n");
    wks::SiteState site = wks::SiteRead();
    ASSERT_EQ(site.problem, "");
    EXPECT_TRUE(site.present);
    // The array comes back as one string with a blank between the URLs, the form
    // DirectorySettingsRead is given further down.
    EXPECT_EQ(site.values.domain,
              "ldap://a.example.org/ou=office,dc=example,dc=org ldap://b.example.org/ou=office,dc=example,dc=org");
    EXPECT_EQ(site.values.codePage, "932");
    // Site values are expected in the text form of an environment variable: the TOML true reads as
    // "yes" and the number 3 as "3".
    const std::pair<const char *, const char *> settings[] = {
        {"WKS_LDAP_BIND_DN", "cn=ws,dc=example,dc=org"}, {"WKS_LDAP_PASSWORD_FILE", "/etc/deskrefresh/bind.secret"}, {"WKS_LDAP_STARTTLS", "yes"}, {"WKS_LDAP_TIMEOUT", "3"}, {"WKS_OFFLINE_DAYS", "2"}, {"WKS_LDAP_MAX_ENTRIES", "5000"}};
    for (const auto &[name, value] : settings) {
        // A value left in the environment would win over the file and hide what the file gives.
        unsetenv(name);
        EXPECT_EQ(wks::EnvValue(name), value) << name;
        EXPECT_TRUE(wks::SiteSettingInUse(name)) << name;
    }
    // The domain and the code page are no environment settings of the site: a workstation's
    // own recorded ones come first.
    EXPECT_EQ(wks::EnvValue("WKS_DOMAIN"), std::nullopt);
    EXPECT_EQ(wks::EnvValue("WKS_CODEPAGE"), std::nullopt);

    // The file still says 3, so reading 9 can only come from the environment.
    setenv("WKS_LDAP_TIMEOUT", "9", 1);
    EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), "9");
    // The answer is about where the value in effect comes from, not whether the file has the key:
    // ldap_timeout is still in the file.
    EXPECT_FALSE(wks::SiteSettingInUse("WKS_LDAP_TIMEOUT"));
    std::string why;
    // One read mixes both sources: the timeout of 9 is the environment's, while StartTLS, the bind
    // DN and the password file are the site's.
    std::optional<wks::DirectorySettings> directory = wks::DirectorySettingsRead(*site.values.domain, &why);
    ASSERT_TRUE(directory) << why;
    EXPECT_EQ(directory->timeoutSeconds, 9);
    EXPECT_TRUE(directory->startTls);
    EXPECT_EQ(directory->bindDn, "cn=ws,dc=example,dc=org");
    EXPECT_TRUE(directory->passwordFileFromSite);
    unsetenv("WKS_LDAP_TIMEOUT");
}

TEST_F(SiteConfiguration, TheDomainInEffectIsTheEnvironmentsThenTheWorkstationsThenTheSites)
{
    // A relative domain name is taken from the site file's own folder, not from the working
    // directory.
    std::filesystem::path site = Site("domain = \"office.toml\"\n");
    std::filesystem::path besideSite = site.parent_path() / "office.toml";
    // The sources are added from the weakest to the strongest and none is removed, so each later
    // step shows the new source winning over those already there.
    wks::DomainSetting setting = wks::DomainInEffect();
    EXPECT_EQ(setting.source, wks::DomainSource::Site);
    EXPECT_EQ(setting.location, besideSite.string());
    EXPECT_FALSE(setting.directory);

    std::string why;
    // The database is created inside HomePath(), so the folder has to exist first.
    ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
    wks::StateImage image;
    image.domainFile = "ldap://dc.example.org/ou=office,dc=example,dc=org";
    ASSERT_TRUE(wks::DatabaseCreate(wks::HomePath() / "workstation.db", image, &why)) << why;
    setting = wks::DomainInEffect();
    EXPECT_EQ(setting.source, wks::DomainSource::Recorded);
    EXPECT_EQ(setting.location, image.domainFile);
    EXPECT_TRUE(setting.directory);

    UseDomain(lantest::DOMAIN_HEAD);
    setting = wks::DomainInEffect();
    EXPECT_EQ(setting.source, wks::DomainSource::Environment);
    EXPECT_EQ(setting.location, (home_->path() / "domain.toml").string());
}

TEST_F(SiteConfiguration, AFaultyFileIsOneLineWithItsPlaceAndGivesNothing)
{
    // An empty message matches whatever is said, and a place may be cut short: "2:" fixes the line
    // of the syntax error and leaves its column open.
    struct Case {
        const char *name;
        const char *text;
        const char *place;   // LINE:COLUMN
        const char *message; // a part of the message
    };
    // Columns count from 1 and point at the value when the value is wrong, at the key when the key
    // is unknown. In ldap_timeout = "5" the key takes 12 columns and " = " three more, so the
    // value starts at 1:16.
    const Case cases[] = {
        {"syntax", "ldap_timeout = 3\ndomain = \"a\n", "2:", ""},
        {"unknown key", "\n\n  domian = \"x.toml\"\n", "3:3", "unknown key 'domian'"},
        {"a number as text", "ldap_timeout = \"5\"\n", "1:16", "ldap_timeout must be a whole number"},
        {"out of range", "offline_days = -1\n", "1:16", "from 0 to 3650"},
        {"a switch as a word", "ldap_starttls = \"yes\"\n", "1:17", "true or false"},
        {"a relative password file", "ldap_password_file = \"bind.secret\"\n", "1:22", "absolute path"},
        {"a URL list with a file", "domain = [\"ldap://a/dc=x\", \"office.toml\"]\n", "1:28", "ldap:// or ldaps:// URL"},
        {"an unsupported code page", "code_page = 1\n", "1:13", "no supported code page"},
        {"a table", "[ldap]\ntimeout = 3\n", "1:2", "unknown key 'ldap'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = Site(c.text);
        unsetenv("WKS_LDAP_TIMEOUT");
        wks::SiteState site = wks::SiteRead();
        // A faulty file still counts as present; only the problem text tells it from a usable one.
        EXPECT_TRUE(site.present);
        // rfind with position 0 can match only at the start, so this tests that the line begins
        // with the file and place.
        EXPECT_EQ(site.problem.rfind(file.string() + ":" + c.place, 0), 0u) << site.problem;
        EXPECT_NE(site.problem.find(c.message), std::string::npos) << site.problem;
        EXPECT_EQ(site.problem.find('\n'), std::string::npos);
        EXPECT_EQ(site.values.domain, std::nullopt);
        // The syntax case has a sound ldap_timeout = 3 on the line before its fault; even that
        // must not come through.
        EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), std::nullopt);
    }
    // A path with no file behind it is no fault: nothing is present and there is no problem to
    // report.
    setenv("WKS_SITE_CONFIG", (home_->path() / "none.toml").c_str(), 1);
    EXPECT_FALSE(wks::SiteRead().present);
    EXPECT_EQ(wks::SiteRead().problem, "");
}

// Whoever may write the site file or the domain file it names decides what every
// workstation of the site runs: only root's or the user's own files that neither their group
// nor every user may write are used, and a refusal is one line.
TEST_F(SiteConfiguration, OnlyFilesOfRootOrTheUserThatOthersCannotWriteAreUsed)
{
    // Null when the system has no such user; the cases that need another owner are then skipped.
    const passwd *nobody = getpwnam("nobody");
    struct Case {
        const char *name;
        mode_t siteMode;
        bool siteForeign; // owned by another user
        bool siteLinked;  // the site file is a link to it
        mode_t domainMode;
        bool domainForeign;
        const char *refusal; // "" when the file is used
    };
    // Each refused case spoils one file and leaves the other sound, so the refusal must name the
    // right one. Mode 0666 lets both group and others write and is reported as every user; 0646
    // lets others write but not the group.
    const Case cases[] = {
        {"sound", 0644, false, false, 0644, false, ""},
        {"read by the user alone", 0600, false, false, 0400, false, ""},
        {"site file writable by every user", 0666, false, false, 0644, false, "site.toml: is writable by every user"},
        {"site file writable by its group", 0664, false, false, 0644, false, "site.toml: is writable by its group"},
        {"site file of another user", 0644, true, false, 0644, false, "site.toml: belongs to another user"},
        {"link to another user's file", 0644, true, true, 0644, false, "site.toml: belongs to another user"},
        {"domain file writable by its group", 0644, false, false, 0664, false, "office.toml: is writable by its group"},
        {"domain file writable by every user", 0644, false, false, 0646, false, "office.toml: is writable by every user"},
        {"domain file of another user", 0644, false, false, 0644, true, "office.toml: belongs to another user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file away needs root. The case is passed over with a printed line because
        // GTEST_SKIP would leave the whole test, including the cases that need no root.
        if ((c.siteForeign || c.domainForeign) && (geteuid() != 0 || nobody == nullptr)) {
            std::cout << "[ skipped  ] " << c.name << ": needs root to give a file to another user\n";
            continue;
        }
        // A folder for each case lets the names site.toml and office.toml stay fixed without
        // taking over an earlier case's owner, mode or link.
        std::filesystem::path folder = home_->path() / ("case-" + std::to_string(++written_));
        std::filesystem::create_directory(folder);
        std::filesystem::path domain = testsupport::WriteFile(*home_, folder.filename().string() + "/office.toml",
                                                              lantest::DOMAIN_HEAD);
        std::filesystem::path site = folder / "site.toml";
        // For a link the text goes into target.toml and site.toml only points there; the mode and
        // owner below are set on the target.
        std::filesystem::path written = c.siteLinked ? folder / "target.toml" : site;
        testsupport::WriteFile(*home_, folder.filename().string() + "/" + written.filename().string(),
                               "domain = \"office.toml\"\nldap_timeout = 4\n");
        if (c.siteLinked)
            std::filesystem::create_symlink(written, site);
        // chmod sets exactly these bits, while a mode given at creation is cut by the umask: 0666
        // would become 0644 under 022.
        ASSERT_EQ(::chmod(written.c_str(), c.siteMode), 0);
        ASSERT_EQ(::chmod(domain.c_str(), c.domainMode), 0);
        if (c.siteForeign) {
            ASSERT_EQ(::chown(written.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        if (c.domainForeign) {
            ASSERT_EQ(::chown(domain.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        setenv("WKS_SITE_CONFIG", site.c_str(), 1);
        unsetenv("WKS_LDAP_TIMEOUT");
        wks::SiteState state = wks::SiteRead();
        if (*c.refusal == 0) {
            EXPECT_EQ(state.problem, "");
            // The file names office.toml only relatively; the setting holds its full path beside
            // the site file.
            EXPECT_EQ(state.values.domain, domain.string());
            EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), "4");
            continue;
        }
        EXPECT_NE(state.problem.find(c.refusal), std::string::npos) << state.problem;
        EXPECT_EQ(state.problem.find('\n'), std::string::npos);
        EXPECT_EQ(state.values.domain, std::nullopt);
        // Holds for a refused domain file too: the site file is then sound itself, yet its
        // ldap_timeout = 4 is dropped with the rest.
        EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), std::nullopt);
    }
}

// Every program reads a number setting one way: the environment (decimal digits in the
// setting's range), else the site file (held to the same range where it stands), else the
// default; a refusal names the variable, or the site key and its file and line.
TEST_F(SiteConfiguration, ANumberSettingHasOneRangeWhoeverGivesIt)
{
    struct Case {
        const char *name;
        const char *variable;
        const char *environment; // null: unset
        const char *site;        // the site file's text
        // Empty means the given value is refused, not that SettingNumber returns nothing: after a
        // refused site file it returns the default.
        std::optional<uint64_t> value;
        const char *refusal; // a part of the one line, for the environment or the site file
    };
    const Case cases[] = {
        {"the default", "WKS_LDAP_TIMEOUT", nullptr, "", 5, ""},
        {"the site's", "WKS_LDAP_TIMEOUT", nullptr, "ldap_timeout = 7\n", 7, ""},
        {"the environment wins", "WKS_LDAP_TIMEOUT", "9", "ldap_timeout = 7\n", 9, ""},
        {"the top of the range", "WKS_LDAP_TIMEOUT", "600", "", 600, ""},
        {"hexadecimal", "WKS_LDAP_TIMEOUT", "0x10", "", std::nullopt, "WKS_LDAP_TIMEOUT must be a number from 1 to 600, not '0x10'"},
        {"a sign", "WKS_OFFLINE_DAYS", "+3", "", std::nullopt, "WKS_OFFLINE_DAYS must be a number from 0 to 3650"},
        {"a blank", "WKS_LDAP_MAX_ENTRIES", " 5", "", std::nullopt, "WKS_LDAP_MAX_ENTRIES must be"},
        {"past the range", "WKS_LDAP_TIMEOUT", "601", "", std::nullopt, "from 1 to 600"},
        {"a value bound the directory would refuse", "WKS_LDAP_MAX_VALUE_BYTES", nullptr,
         "\nldap_max_value_bytes = 100\n", std::nullopt, ":2:24: ldap_max_value_bytes must be from 1024 to 4294967296"},
        {"an entry bound the directory would refuse", "WKS_LDAP_MAX_ENTRIES", nullptr,
         "ldap_max_entries = 2000000000\n", std::nullopt, ":1:20: ldap_max_entries must be from 1 to 100000000"},
        {"an answer bound past the directory's", "WKS_LDAP_MAX_ANSWER_BYTES", nullptr,
         "ldap_max_answer_bytes = 9999999999\n", std::nullopt, "from 1024 to 4294967296"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = Site(c.site);
        if (c.environment)
            setenv(c.variable, c.environment, 1);
        else
            unsetenv(c.variable);
        std::string problem = wks::SiteRead().problem;
        std::string why;
        std::optional<uint64_t> value = wks::SettingNumber(c.variable, &why);
        if (c.value) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(value, c.value);
        } else if (c.environment) {
            // A bad environment value gives no number at all; it falls back neither to the site
            // nor to the default.
            EXPECT_EQ(value, std::nullopt);
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        } else {
            // The file is faulty where it stands, and none of it is used: the default holds.
            EXPECT_EQ(problem.rfind(file.string(), 0), 0u) << problem;
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
            EXPECT_EQ(value, wks::SettingRangeOf(c.variable).fallback);
        }
        // The next case may use another variable, and the defaults checked after the loop need all
        // of them unset.
        unsetenv(c.variable);
    }
    // The defaults are the directory client's own.
    Site("");
    std::string why;
    // An empty site file is sound and sets nothing, so what is read here is the defaults.
    std::optional<wks::DirectorySettings> directory = wks::DirectorySettingsRead("ldap://a/dc=x", &why);
    ASSERT_TRUE(directory) << why;
    EXPECT_EQ(directory->maxEntries, wks::DIRECTORY_MAX_ENTRIES_DEFAULT);
    EXPECT_EQ(directory->maxValueBytes, wks::DIRECTORY_MAX_VALUE_BYTES_DEFAULT);
    EXPECT_EQ(directory->maxAnswerBytes, wks::DIRECTORY_MAX_ANSWER_BYTES_DEFAULT);
    EXPECT_EQ(directory->timeoutSeconds, 5);

    // A rule between two settings names where each came from.
    std::filesystem::path file = Site("ldap_max_value_bytes = 4096\nldap_max_answer_bytes = 2048\n");
    // Both numbers are within their own ranges, 1024 being the lowest allowed; they are refused
    // only together, the bound for one value being larger than the bound for the whole answer.
    EXPECT_EQ(wks::DirectorySettingsRead("ldap://a/dc=x", &why), std::nullopt);
    EXPECT_NE(why.find("ldap_max_value_bytes in " + file.string() + ":1"), std::string::npos) << why;
    EXPECT_NE(why.find("ldap_max_answer_bytes in " + file.string() + ":2"), std::string::npos) << why;
}

} // namespace
