/* Sequential files: the output buffer behind most /proc and debugfs text.
 *
 * Provisional: the buffer and the two writers the library uses; the
 * pseudo file systems bring the iterator operations and the file glue. */
#pragma once

#include <korvu/types.h>

struct seq_file {
	char *buf;
	size_t size;
	size_t count; /* above size once output did not fit */
};

extern "C" {
/* Appends len bytes; -1 (and the file marked full) when they do not fit. */
int seq_write(struct seq_file *m, const void *data, size_t len);
/* Copies p to s (moving forward in one buffer), writing each character of
 * esc as a backslash and three octal digits; the end of the result, or
 * NULL when the escaped text would overrun p's end. */
char *mangle_path(char *s, const char *p, const char *esc);
}
