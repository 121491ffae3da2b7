// Name hashes of hashed directories: legacy, half-MD4 and TEA over signed
// or unsigned name bytes (versions 0-5). SipHash (version 6) belongs to
// encrypted directories, which this tool does not make.
#pragma once

#include <cstdint>
#include <string>

namespace zid4img {

// 0 on success; -1 for a version this tool cannot compute.
int dirhash(const uint8_t *name, int len, int version, const uint32_t seed[4], uint32_t *hash, uint32_t *minor);

// The name a case-folded directory hashes and compares: ASCII letters
// folded to lower case. Names with bytes above 0x7F need the Unicode tables
// and are refused (false), as is anything that is not valid as given.
bool casefold_ascii(const std::string &name, std::string *folded);

} // namespace zid4img
