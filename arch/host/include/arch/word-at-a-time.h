/* Host build: a tail read never crosses into an unmapped page here, and the
 * sanitizers must not see reads past the buffer, so only the bytes asked
 * for are read. */
#pragma once

#include <string.h>

#include <korvu/types.h>

static inline u64 load_tail_bytes(const void *p, unsigned int len)
{
	u64 v = 0;

	memcpy(&v, p, len);
	return v;
}
