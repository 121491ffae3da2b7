/* The crash regions reserved at start-up and the "crashkernel=" parser. */
#pragma once

#include <korvu/types.h>

struct resource;

/* The low region's size when ",low" is not given. */
#define DEFAULT_CRASH_KERNEL_LOW_SIZE (256ULL << 20)

extern "C" {
/* An end of 0 means no region. */
extern struct resource crashk_res;
extern struct resource crashk_low_res;

/* 0, -ENOENT when no applicable word is present, or -EINVAL (with a
 * warning) on a syntax error. suffix: NULL, ",high" or ",low". */
int __parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			unsigned long long *crash_base, const char *suffix);
/* The plain or ranged form, else (when high is given) ",high" with
 * ",low"; a size of 0 or not below system_ram is -EINVAL. */
int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base, unsigned long long *low_size, bool *high);

/* Reserves the region (and a low one beside a high region) at start-up;
 * failures are logged and leave none. */
void reserve_crashkernel_generic(char *cmdline, unsigned long long crash_size, unsigned long long crash_base,
				 unsigned long long crash_low_size, bool high);
ssize_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
int __crash_shrink_memory(struct resource *old_res, unsigned long long new_size);
}
