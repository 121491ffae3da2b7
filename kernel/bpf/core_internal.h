/* What the files of the BPF core share: the interpreter's entry tables and
 * the memory that holds program records and large map areas. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/gfp_types.h>

extern "C" {
typedef unsigned int (*bpf_interp_fn)(const void *ctx, const struct bpf_insn *insn);
typedef u64 (*bpf_interp_args_fn)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);

/* Sixteen entries each, stack sizes 32 to 512 in steps of 32. */
extern const bpf_interp_fn interpreters[16];
extern const bpf_interp_args_fn interpreters_args[16];

/* Zeroed, page-granular, virtually contiguous memory for program records
 * and map areas above the small-object limit, with pages from node (any
 * node for NUMA_NO_NODE) charged as gfp says; mmapable areas are
 * page-aligned and may later be mapped to user space. bpf_vm_set_ro and
 * bpf_vm_set_rw change the protection of whole pages of such an area. */
void *bpf_vm_alloc(unsigned long size, gfp_t gfp, int node, bool mmapable);
void bpf_vm_free(const void *addr);
int bpf_vm_set_ro(void *addr, unsigned int pages);
int bpf_vm_set_rw(void *addr, unsigned int pages);
}

/* The interpreter's table index for a stack of depth bytes. */
static inline u32 bpf_interp_index(u32 depth)
{
	if (!depth)
		depth = 1;
	return (depth + 31) / 32 - 1;
}
