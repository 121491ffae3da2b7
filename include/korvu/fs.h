/* File-system helpers shared by the library and the file systems. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Copies up to count bytes of from[*ppos .. available) to to and advances
 * *ppos; 0 at or past the end, -EINVAL for a negative position. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
}
