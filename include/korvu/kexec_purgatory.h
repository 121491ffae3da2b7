/* What the file load and the purgatory share: the ranges the purgatory
 * digests before it enters the new kernel. */
#pragma once

#include <korvu/types.h>

struct kexec_sha_region {
	unsigned long start;
	unsigned long len;
};

#define KEXEC_SHA_REGIONS 16
static_assert(sizeof(struct kexec_sha_region) * KEXEC_SHA_REGIONS == 256);
