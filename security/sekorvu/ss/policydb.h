/* The type-enforcement policy database and the cursor over its binary
 * image. Every integer of the image is little-endian. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

#include "ebitmap.h"
#include "symtab.h"

/* A position in a policy image being read, or in a buffer being written. */
struct policy_file {
	char *data;
	size_t len;
};

extern "C" {
/* Takes bytes from the stream; nothing is consumed when fewer remain. */
int next_entry(void *buf, struct policy_file *fp, size_t bytes);
int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp);
int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len);
}
