// The logon storm's domain (see stormdomain.h).
#include "bench/stormdomain.h"

#include <algorithm>
#include <random>
#include <set>

namespace storm {

// Builds a reproducible test domain in memory and renders it in two syntaxes. Applications and
// users are bare indices that the small name functions turn into ids, so Assignments deals only in
// numbers and its lists are handed to DomainText or DomainLdif. Both writers derive folders and
// titles from the index by the same arithmetic, so a change to one must be made in the other for
// the two to describe the same domain. Ids keep five digits: index 42 becomes 100042, then A00042,
// and ids stay distinct only below 100000.
std::string AppId(size_t index) { return "A" + std::to_string(100000 + index).substr(1); }
std::string UserName(size_t index) { return "u" + std::to_string(100000 + index).substr(1); }

std::string SizedName(size_t assigned) { return "s" + std::to_string(assigned); }

std::vector<std::vector<size_t>> Assignments(size_t users, size_t applications)
{
    // The fixed seed makes runs repeat. Counts and picks draw from this one generator in turn, so
    // reordering the draws changes the lists.
    std::mt19937 random(20261225);
    // Needs at least one application, since applications - 1 would wrap at zero.
    std::uniform_int_distribution<size_t> count(ASSIGNED_LEAST, ASSIGNED_MOST), pick(0, applications - 1);
    std::vector<std::vector<size_t>> assigned(users);
    for (auto &list : assigned) {
        // The set drops repeated picks and leaves each list in ascending order.
        std::set<size_t> chosen;
        size_t wanted = count(random);
        // The round limit ends the loop when there are fewer applications than wanted; the list
        // then just stays shorter.
        for (size_t round = 0; chosen.size() < wanted && round < 100 * wanted; ++round)
            chosen.insert(pick(random));
        list.assign(chosen.begin(), chosen.end());
    }
    return assigned;
}

namespace {

constexpr size_t GROUPS = 40; // folder chains Group > Section > Shelf, shared by the applications

std::string ApplicationTitle(size_t index, size_t changed)
{
    // Only indices below changed get the tag, so 0 leaves every title plain.
    return "Application " + AppId(index) + (index < changed ? CHANGED_TAG : "");
}

} // namespace

std::string DomainText(const std::vector<std::vector<size_t>> &assigned, size_t applications, size_t changed)
{
    // Escaped twice, for C++ and for the file: eight backslashes here are four in the text, which
    // read as two.
    std::string text = "[domain]\nname = \"STORM\"\ncontroller = \"\\\\\\\\STORMDC\"\nlogon_server = \"\\\\\\\\STORMDC\"\n";
    for (size_t i = 0; i < applications; ++i) {
        // Index 123 lands in group 3, section 4, shelf 23, the last two digits of its id. Section
        // object ids include the group, as section 4 recurs under other groups.
        std::string id = AppId(i), group = std::to_string(i % GROUPS), section = std::to_string(i % 7);
        text += "\n[applications." + id + "]\ntitle = \"" + ApplicationTitle(i, changed) + "\"\n[applications." + id +
                ".parameters]\nZRC_FOLDER = \"TITLE=Group " + group + ";OBJECTID=<ZR_G" + group +
                ">;ZRC_CHILD_SETUP=SECTION\"\nSECTION = \"TITLE=Section " + section + ";OBJECTID=<ZR_G" + group + "_" +
                section + ">;ZRC_CHILD_SETUP=SHELF\"\nSHELF = \"TITLE=Shelf " + id.substr(4) +
                "\"\nZRC_SETUP_POST = \"STARTUPDIR=/srv/" + id + "\"\n";
    }
    for (size_t u = 0; u < assigned.size(); ++u) {
        text += "\n[users." + UserName(u) + "]\napplications = [";
        for (size_t k = 0; k < assigned[u].size(); ++k)
            text += (k == 0 ? "\"" : ", \"") + AppId(assigned[u][k]) + "\"";
        text += "]\n";
    }
    for (size_t sized : SIZED_USERS) {
        text += "\n[users." + SizedName(sized) + "]\napplications = [";
        // Sized users take the first applications, which are also the first to be retitled. With
        // 1000 applications, s1365 keeps its name but holds 1000.
        for (size_t k = 0; k < std::min(sized, applications); ++k)
            text += (k == 0 ? "\"" : ", \"") + AppId(k) + "\"";
        text += "]\n";
    }
    return text;
}

std::string DomainLdif(const std::string &base, const std::vector<std::vector<size_t>> &assigned, size_t applications)
{
    // Parents come before their children, as slapadd expects. The entry states ou: storm, so base
    // should begin with ou=storm.
    std::string ldif = "dn: " + base + "\nobjectClass: organizationalUnit\nobjectClass: zrDomain\nou: storm\n"
                                       "zrDomainName: STORM\nzrController: \\\\STORMDC\nzrLogonServer: \\\\STORMDC\n\n"
                                       "dn: ou=applications," +
                       base + "\nobjectClass: organizationalUnit\nou: applications\n\n"
                              "dn: ou=users," +
                       base + "\nobjectClass: organizationalUnit\nou: users\n\n";
    for (size_t i = 0; i < applications; ++i) {
        std::string id = AppId(i), group = std::to_string(i % GROUPS), section = std::to_string(i % 7);
        ldif += "dn: zrAppId=" + id + ",ou=applications," + base + "\nobjectClass: zrApplication\nzrAppId: " + id +
                "\nzrTitle: " + ApplicationTitle(i, 0) + "\nzrParameter: {0}ZRC_FOLDER=TITLE=Group " + group +
                ";OBJECTID=<ZR_G" + group + ">;ZRC_CHILD_SETUP=SECTION\nzrParameter: {1}SECTION=TITLE=Section " +
                section + ";OBJECTID=<ZR_G" + group + "_" + section + ">;ZRC_CHILD_SETUP=SHELF\nzrParameter: "
                                                                      "{2}SHELF=TITLE=Shelf " +
                id.substr(4) + "\nzrParameter: {3}ZRC_SETUP_POST=STARTUPDIR=/srv/" + id + "\n\n";
    }
    auto user = [&](const std::string &name, const std::vector<size_t> &ids) {
        ldif += "dn: uid=" + name + ",ou=users," + base + "\nobjectClass: account\nobjectClass: zrUser\nuid: " + name + "\n";
        // LDAP does not keep the order of an attribute's values, so the {k} prefix carries it.
        for (size_t k = 0; k < ids.size(); ++k)
            ldif += "zrAssignedApp: {" + std::to_string(k) + "}" + AppId(ids[k]) + "\n";
        // The empty line ends the entry; without it the next dn would run into this one.
        ldif += "\n";
    };
    for (size_t u = 0; u < assigned.size(); ++u)
        user(UserName(u), assigned[u]);
    for (size_t sized : SIZED_USERS) {
        std::vector<size_t> ids;
        for (size_t k = 0; k < std::min(sized, applications); ++k)
            ids.push_back(k);
        user(SizedName(sized), ids);
    }
    return ldif;
}

} // namespace storm
