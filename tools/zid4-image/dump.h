// The manifest of a tree: one line per entry, sorted by path, in the form
// tools/zid4-manifest.sh prints for a directory with find, stat and
// sha256sum:
//
//   TYPE MODE UID GID LINKS SIZE BLOCKS MTIME CTIME CONTENT PATH[ -> TARGET]
//
// TYPE is f d l c b p s; MODE the permission bits as four octal digits;
// LINKS, SIZE and BLOCKS (512-byte units) are "-" for directories, whose
// values depend on the file system; MTIME and CTIME are seconds; CONTENT is
// the SHA-256 of a regular file, "MAJOR,MINOR" of a device, else "-"; PATH
// is "." or "./name/name". Names holding a newline cannot be represented.
//
// `extract` copies one regular file of the image out, byte for byte (holes
// and unwritten ranges as zeros).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "reader.h"

namespace zid4img {

// Writes the manifest of the subtree at `path`; false when the path is not
// found or the tree could not be read whole (what was read is written).
bool dump_manifest(const Image &img, const std::string &path, bool with_blocks, std::ostream &out, std::ostream &err);

// The manifest's columns, one line each, for a reader of the dump.
extern const char manifest_legend[];

// Copies out the regular file at `path`: once the path is found to be one,
// `begin` is given its permission bits and returns "" or why it cannot
// take the file; then `sink` is given the contents in chunks. Returns ""
// or why it could not (not found, not a regular file, `begin`'s reason,
// contents not whole).
std::string extract_file(const Image &img, const std::string &path,
			 const std::function<std::string(uint16_t mode)> &begin,
			 const std::function<void(const uint8_t *, size_t)> &sink);

} // namespace zid4img
