// Name hashes of hashed directories: legacy, half-MD4 and TEA over signed
// or unsigned name bytes (versions 0-5). SipHash (version 6) belongs to
// encrypted directories, which this tool does not make.
#pragma once

#include <cstdint>
#include <string>

namespace zid4img {

// 0 on success; -1 for a version this tool cannot compute.
int dirhash(const uint8_t *name, int len, int version, const uint32_t seed[4], uint32_t *hash, uint32_t *minor);

// The name a case-folded directory hashes and compares: its UTF-8 case
// folding (Unicode 12.1.0, the file system's tables). Names that are not
// valid UTF-8 are refused (false).
bool casefold_name(const std::string &name, std::string *folded);

} // namespace zid4img

// The folding itself (casefold.cpp, over fs/unicode): the folded length
// without its NUL, or -1 for invalid UTF-8 or too small a buffer.
extern "C" int zid4img_casefold(const char *name, unsigned long len, char *out, unsigned long outlen);
