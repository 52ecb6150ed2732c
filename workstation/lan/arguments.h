// Arguments of the LAN services: the caller's texts read within a bound, compared as the
// domain compares names, and named in the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lan/domainfile.h"
#include "platform/uconv.h"

namespace wks {

// A caller's code-page text longer than this is no name the domain can hold.
constexpr size_t LAN_TEXT_MAX = 256;

// The caller's code-page text in UTF-8; nullopt for null, an unterminated text within
// LAN_TEXT_MAX bytes, or one the code page does not hold.
std::optional<std::string> LanTextUtf8(const char *text, uint32_t codePage);

// The caller's UCS-2 text in UTF-8, read within LAN_TEXT_MAX code units; nullopt as above.
std::optional<std::string> LanUcsUtf8(const UniChar *text);

// The text as the journal shows it: "null" for a null pointer, else UTF-8 (bytes that do
// not convert as "?").
std::string LanJournalText(const char *text, uint32_t codePage);
std::string LanJournalUcs(const UniChar *text);

// True when server names this workstation: null, "", or its host name with or without
// the leading "\\" (letters compared without regard to case).
bool LanIsThisWorkstation(const char *server, uint32_t codePage);

// True when server (code page) is the domain's controller or its logon server.
bool LanIsDomainServer(const DomainRecord &domain, const char *server, bool logonServerToo);

} // namespace wks
