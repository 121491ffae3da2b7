/* Executable memory: code and data that must lie near the kernel image
 * (modules, probe and trampoline pages, thunks), each type from a range
 * the architecture names once at boot. */
#pragma once

#include <korvu/types.h>
#include <arch/pgtable_types.h>

enum execmem_type {
	EXECMEM_DEFAULT = 0,
	EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
	EXECMEM_KPROBES = 1,
	EXECMEM_FTRACE = 2,
	EXECMEM_BPF = 3,
	EXECMEM_MODULE_DATA = 4,
	EXECMEM_TYPE_MAX = 5,
};

enum execmem_range_flags {
	EXECMEM_KASAN_SHADOW = 1,
};

struct execmem_range {
	unsigned long start;
	unsigned long end; /* inclusive */
	unsigned long fallback_start;
	unsigned long fallback_end;
	pgprot_t pgprot;
	unsigned int alignment;
	enum execmem_range_flags flags;
};

struct execmem_info {
	struct execmem_range ranges[EXECMEM_TYPE_MAX];
};

extern "C" {
void execmem_init(void);
/* Writable memory of the type's range, or NULL. */
void *execmem_alloc(enum execmem_type type, size_t size);
void execmem_free(void *ptr);
/* The architecture's ranges; NULL for the whole vmalloc area. */
struct execmem_info *execmem_arch_setup(void);
}
