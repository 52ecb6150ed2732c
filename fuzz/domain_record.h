// What every domain record must hold, whichever reader built it (the domain file or the
// directory's entries): the targets trap when a record breaks it.
#pragma once

#include <cstddef>

#include "lan/domainfile.h"

namespace fuzzdomain {

// Traps unless every user's applications are in range and every application's texts are
// within their limits.
inline void CheckDomainRecord(const wks::DomainRecord &domain)
{
    for (const wks::DomainUserRecord &user : domain.users)
        for (size_t index : user.applications)
            if (index >= domain.applications.size())
                __builtin_trap();
    for (const wks::DomainApplicationRecord &application : domain.applications)
        if (application.idText.empty() || application.idText.size() > wks::DOMAIN_ID_MAX ||
            application.title.size() > wks::DOMAIN_TITLE_MAX || application.icon.size() > wks::DOMAIN_ICON_MAX)
            __builtin_trap();
}

} // namespace fuzzdomain
