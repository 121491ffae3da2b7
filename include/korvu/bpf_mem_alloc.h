/* The BPF memory allocator: objects of one size, or of any size, that
 * programs and maps may take and give back in any context. */
#pragma once

#include <korvu/types.h>

struct bpf_mem_cache;
struct bpf_mem_caches;

struct bpf_mem_alloc {
	struct bpf_mem_caches *caches;
	struct bpf_mem_cache *cache;
	void *objcg;
	bool percpu;
};

extern "C" {
/* size 0 makes an allocator for every size; 0 or a negative error. */
int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu);
void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma);

/* The allocator of objects of any size, set up at the late start-up
 * level; bpf_global_ma_set says whether that worked. */
extern struct bpf_mem_alloc bpf_global_ma;
extern bool bpf_global_ma_set;
}
