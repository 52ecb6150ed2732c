// What earlier versions of the desktop export left on disk, read once so that an export over
// them takes their files over instead of writing a second set beside them: the record signed
// with the earlier keyed digest, and the unkeyed manifest kept in the workstation folder. Both
// digests are kept here only to recognise those files; nothing new is written with them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace xdg {

// The keyed digest of the first record format (SipHash-2-4, 128 bits, 32 hexadecimal digits).
std::string EarlierKeyedDigest(const std::array<uint8_t, 16> &key, std::string_view bytes);

// The digest of the manifest that came before the record (FNV-1a, 64 bits, 16 hexadecimal digits).
std::string ManifestDigest(std::string_view bytes);

} // namespace xdg
