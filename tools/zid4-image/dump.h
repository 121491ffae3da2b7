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
#pragma once

#include <ostream>
#include <string>

#include "reader.h"

namespace zid4img {

// Writes the manifest of the subtree at `path`; false when the path is not
// found or the tree could not be read whole (what was read is written).
bool dump_manifest(const Image &img, const std::string &path, bool with_blocks, std::ostream &out, std::ostream &err);

} // namespace zid4img
