/* Finding a file in a "newc" cpio archive in memory, without unpacking
 * it or allocating: early start-up (the microcode loaders) picks files
 * out of the initial RAM disk before any file system exists. */
#pragma once

#include <korvu/types.h>

#define MAX_CPIO_FILE_NAME 18

struct cpio_data {
	void *data;   /* NULL when not found */
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; /* the name after the prefix sought */
};

extern "C" {
/* The first regular file whose name starts with path; *nextoff (when
 * given) gets the offset of the entry after it, to go on from there. */
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
