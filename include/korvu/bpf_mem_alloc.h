/* The BPF memory allocator: objects of one size, or of any size, that
 * programs and maps may take and give back in any context. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/percpu.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct bpf_mem_cache;
struct bpf_mem_caches;
struct obj_cgroup;

struct bpf_mem_alloc {
	struct bpf_mem_caches __percpu *caches; /* any size: 11 classes */
	struct bpf_mem_cache __percpu *cache;	/* one fixed size */
	struct obj_cgroup *objcg;
	bool percpu;
	struct work_struct work;
};

extern "C" {
/* size 0 makes an allocator for every size; 0 or a negative error. */
int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu);
/* An empty set of classes for per-CPU objects; each class used is set
 * up with bpf_mem_alloc_percpu_unit_init. */
int bpf_mem_alloc_percpu_init(struct bpf_mem_alloc *ma, struct obj_cgroup *objcg);
int bpf_mem_alloc_percpu_unit_init(struct bpf_mem_alloc *ma, int size);
void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma);
/* -E2BIG when no class holds size. */
int bpf_mem_alloc_check_size(bool percpu, size_t size);

/* Any-size allocators; the caller has migration disabled. Allocation
 * never sleeps and gives nullptr when this processor's list is empty
 * or busy. */
void *bpf_mem_alloc(struct bpf_mem_alloc *ma, size_t size);
void bpf_mem_free(struct bpf_mem_alloc *ma, void *ptr);
/* Reusable only after a normal and a tasks-trace grace period. */
void bpf_mem_free_rcu(struct bpf_mem_alloc *ma, void *ptr);

/* Fixed-size allocators. */
void *bpf_mem_cache_alloc(struct bpf_mem_alloc *ma);
void bpf_mem_cache_free(struct bpf_mem_alloc *ma, void *ptr);
void bpf_mem_cache_free_rcu(struct bpf_mem_alloc *ma, void *ptr);
/* Also allocates directly, sleeping, when the list is empty and flags
 * are GFP_KERNEL. */
void *bpf_mem_cache_alloc_flags(struct bpf_mem_alloc *ma, gfp_t flags);
/* Straight back to the general allocator. */
void bpf_mem_cache_raw_free(void *ptr);

/* The allocator of objects of any size, set up at the late start-up
 * level; bpf_global_ma_set says whether that worked. */
extern struct bpf_mem_alloc bpf_global_ma;
extern bool bpf_global_ma_set;
}
