// Test support: a large domain for the durability tests, many applications for one user,
// each in a folder chain three deep, so that a refresh writes a good part of the database.
#pragma once

#include <string>

namespace testsupport {

// The user every application of BigDomain is assigned to.
inline constexpr char BIG_DOMAIN_USER[] = "dana";

// A domain file of `applications` applications (IDs A0000, A0001, …), each with a chain
// Group > Team > Desk shared in part with the others, setup texts at both levels; `tag`
// goes into every title, so that two domains differ in every object.
std::string BigDomain(int applications, const std::string &tag = "");

} // namespace testsupport
