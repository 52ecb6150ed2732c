// The site configuration: what a sound file gives each setting, the environment winning
// over it, the order in which the domain in effect is found, and one FILE:LINE:COLUMN line
// for a faulty file, of which nothing is used.
#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "lan_fixture.h"
#include "state/database.h"

namespace {

// Checks how settings from a site file reach the program, and which source wins when several give
// the same one. Site writes a numbered file into the test's home and points WKS_SITE_CONFIG at it.
// The tests then read it through SiteRead for the parsed values, EnvValue for single settings and
// DomainInEffect for the domain. Environment variables belong to the whole process, so a test must
// unset a variable before it can see the site's value behind it, and unset what it set itself.
class SiteConfiguration : public lantest::LanTest {
protected:
    std::filesystem::path Site(const std::string &text)
    {
        // The number rises with each call, so the cases of one test get separate files:
        // site-1.toml, site-2.toml and so on.
        std::filesystem::path file = testsupport::WriteFile(*home_, "site-" + std::to_string(++written_) + ".toml", text);
        setenv("WKS_SITE_CONFIG", file.c_str(), 1);
        return file;
    }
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
    // A list of URLs becomes one string with a space between them, the form DirectorySettingsRead
    // takes below.
    EXPECT_EQ(site.values.domain,
              "ldap://a.example.org/ou=office,dc=example,dc=org ldap://b.example.org/ou=office,dc=example,dc=org");
    EXPECT_EQ(site.values.codePage, "932");
    // Every value is text by the time EnvValue gives it: the number 3 becomes "3" and the switch
    // true becomes "yes".
    const std::pair<const char *, const char *> settings[] = {
        {"WKS_LDAP_BIND_DN", "cn=ws,dc=example,dc=org"}, {"WKS_LDAP_PASSWORD_FILE", "/etc/deskrefresh/bind.secret"}, {"WKS_LDAP_STARTTLS", "yes"}, {"WKS_LDAP_TIMEOUT", "3"}, {"WKS_OFFLINE_DAYS", "2"}, {"WKS_LDAP_MAX_ENTRIES", "5000"}};
    for (const auto &[name, value] : settings) {
        // A value left in the environment would win and hide the one from the site.
        unsetenv(name);
        EXPECT_EQ(wks::EnvValue(name), value) << name;
        EXPECT_TRUE(wks::SiteSettingInUse(name)) << name;
    }
    // The domain and the code page are no environment settings of the site: a workstation's
    // own recorded ones come first.
    EXPECT_EQ(wks::EnvValue("WKS_DOMAIN"), std::nullopt);
    EXPECT_EQ(wks::EnvValue("WKS_CODEPAGE"), std::nullopt);

    // The site says 3 and the environment 9. The 9 must win, and the setting then no longer counts
    // as the site's.
    setenv("WKS_LDAP_TIMEOUT", "9", 1);
    EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), "9");
    EXPECT_FALSE(wks::SiteSettingInUse("WKS_LDAP_TIMEOUT"));
    std::string why;
    std::optional<wks::DirectorySettings> directory = wks::DirectorySettingsRead(*site.values.domain, &why);
    ASSERT_TRUE(directory) << why;
    EXPECT_EQ(directory->timeoutSeconds, 9);
    // Neither URL asks for StartTLS, so this comes from the site's switch: the one variable set
    // above replaces the timeout alone and leaves the other settings of the site in force.
    EXPECT_TRUE(directory->startTls);
    EXPECT_EQ(directory->bindDn, "cn=ws,dc=example,dc=org");
    EXPECT_TRUE(directory->passwordFileFromSite);
    // Left set, the 9 would carry over into later tests of the same process.
    unsetenv("WKS_LDAP_TIMEOUT");
}

TEST_F(SiteConfiguration, TheDomainInEffectIsTheEnvironmentsThenTheWorkstationsThenTheSites)
{
    // The sources are added from the weakest to the strongest and none is taken away, so each step
    // shows the new one winning over those before. A relative name is taken from the site file's
    // own folder, and this test writes no office.toml there: finding the location does not need
    // the file.
    std::filesystem::path site = Site("domain = \"office.toml\"\n");
    std::filesystem::path besideSite = site.parent_path() / "office.toml";
    wks::DomainSetting setting = wks::DomainInEffect();
    EXPECT_EQ(setting.source, wks::DomainSource::Site);
    EXPECT_EQ(setting.location, besideSite.string());
    EXPECT_FALSE(setting.directory);

    std::string why;
    // The home must exist before the database is created in it.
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
    struct Case {
        const char *name;
        const char *text;
        const char *place;   // LINE:COLUMN
        const char *message; // a part of the message
    };
    // Columns count from 1 and point at the value, or at the key when the key is unknown. In
    // ldap_timeout = "5" the name takes columns 1 to 12, so the quote stands in 16; in the URL
    // list the second element starts in 28. For the syntax error only the line is compared.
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
        // The syntax case has a sound ldap_timeout = 3 before its fault. With the variable unset,
        // the check at the end of the loop shows that even this is not used.
        unsetenv("WKS_LDAP_TIMEOUT");
        wks::SiteState site = wks::SiteRead();
        EXPECT_TRUE(site.present);
        // rfind with position 0 matches at the start only, so the message must begin with the file
        // and the place.
        EXPECT_EQ(site.problem.rfind(file.string() + ":" + c.place, 0), 0u) << site.problem;
        EXPECT_NE(site.problem.find(c.message), std::string::npos) << site.problem;
        EXPECT_EQ(site.problem.find('\n'), std::string::npos);
        EXPECT_EQ(site.values.domain, std::nullopt);
        EXPECT_EQ(wks::EnvValue("WKS_LDAP_TIMEOUT"), std::nullopt);
    }
    // A site file that does not exist is no problem, only absent, unlike a faulty one, which
    // counts as present.
    setenv("WKS_SITE_CONFIG", (home_->path() / "none.toml").c_str(), 1);
    EXPECT_FALSE(wks::SiteRead().present);
    EXPECT_EQ(wks::SiteRead().problem, "");
}

} // namespace
