/* Block I/O tracing: what the block layer asks of it. */
#pragma once

#include <korvu/blk_types.h>

extern "C" {
/* Writes the operation letters of opf into rwbs (at least 8 bytes):
 * "F" for a pre-flush, the operation ("W", "R", "F", "D", "DE", or "N"),
 * then "F" FUA, "A" read-ahead, "S" sync, "M" meta; NUL-terminated. */
void blk_fill_rwbs(char *rwbs, blk_opf_t opf);
}
