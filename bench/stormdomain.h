// The logon storm's domain: applications in folder chains three deep, users of 20-60 of
// them and two users of a sized assignment, as a domain file or as LDIF for slapadd.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace storm {

constexpr size_t ASSIGNED_LEAST = 20, ASSIGNED_MOST = 60;
// The users whose refreshes are measured one at a time: a small and a large assignment.
constexpr size_t SIZED_USERS[] = {20, 1365};
inline constexpr const char *CHANGED_TAG = " v2"; // in the titles of the publish during a storm

std::string AppId(size_t index);
std::string UserName(size_t index);
std::string SizedName(size_t assigned);

// Each user's applications, the same for every run of the same sizes.
std::vector<std::vector<size_t>> Assignments(size_t users, size_t applications);

// The domain as a file: the applications (the first `changed` titled anew), the users and
// the sized users.
std::string DomainText(const std::vector<std::vector<size_t>> &assigned, size_t applications, size_t changed = 0);

// The same domain as LDIF for slapadd, laid out as 'deskctl domain import' writes it: for a
// directory larger than a domain file may be.
std::string DomainLdif(const std::string &base, const std::vector<std::vector<size_t>> &assigned, size_t applications);

} // namespace storm
