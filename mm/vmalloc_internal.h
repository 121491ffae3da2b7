/* Shared state of the vmalloc files: the per-node trees and pools of the
 * area allocator, the purge machinery and the vmap blocks. */
#pragma once

#include <arch/tlbflush.h>
#include <korvu/atomic.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/spinlock.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>
#include <korvu/xarray.h>

/* Record allocations keep only the bits that say how hard to try. */
#define VMAP_RECLAIM_MASK                                                                          \
	(__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL |   \
	 __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)

/* Areas of one to this many pages are recycled through per-node pools. */
#define MAX_VA_SIZE_PAGES 256U

/* A vmap block: 1 MiB of virtual space handed out in pieces. */
#define VMAP_BBMAP_BITS 256U
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * PAGE_SIZE)
#define VMAP_MAX_ALLOC 64
#define VMAP_PURGE_THRESHOLD 64

struct vmap_pool {
	struct list_head head;
	unsigned long len;
};

struct rb_list {
	struct rb_root root;
	struct list_head head; /* the tree's records in address order */
	spinlock_t lock;       /* guards root and head */
};

struct vmap_node {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES]; /* pool i: areas of i + 1 pages */
	spinlock_t pool_lock;			  /* guards every pool list */
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_struct purge_work;
	unsigned long nr_purged;
	bool work_queued;
};

struct vmap_block {
	spinlock_t lock; /* guards the counters, used_map and the dirty range */
	struct vmap_area *va;
	unsigned long free, dirty;
	unsigned long used_map[VMAP_BBMAP_BITS / BITS_PER_LONG];
	unsigned long dirty_min, dirty_max;
	struct list_head free_list;
	struct rcu_head callback_head;
	struct list_head purge;
	unsigned int cpu;
};

struct vmap_block_queue {
	spinlock_t lock; /* guards changes of the free list (read under RCU) */
	struct list_head free;
	struct xarray vmap_blocks;
};

extern "C" {
extern struct vmap_node *vmap_nodes;
extern unsigned int nr_vmap_nodes;
extern unsigned int vmap_zone_size;
extern bool vmap_initialized;
extern struct mutex vmap_purge_lock;
extern atomic_long_t vmap_lazy_nr;
extern atomic_long_t nr_vmalloc_pages;
extern spinlock_t free_vmap_area_lock;
extern struct rb_root free_vmap_area_root;
extern struct list_head free_vmap_area_list;
extern struct kmem_cache *vmap_area_cachep;
extern struct vm_struct *vmlist;
extern struct atomic_notifier_head vmap_notify_list;

unsigned long lazy_max_pages(void);
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay);
void reclaim_and_purge_vmap_areas(void);
void drain_vmap_area_work(struct work_struct *work);
unsigned long vmap_node_shrink_count(void);
unsigned long vmap_node_shrink_scan(void);
struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va);
void merge_vmap_area_into_free_tree(struct vmap_area *va);
bool va_clip_range(unsigned long start, unsigned long size);
struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root);
struct vmap_area *find_unlink_vmap_area_with_vm(unsigned long addr);
struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr);
void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head);
void unlink_va(struct vmap_area *va, struct rb_root *root);

/* vmap blocks */
void vmap_block_queues_init(void);
void purge_fragmented_blocks_allcpus(void);
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);
struct vmap_block *vmap_block_of(unsigned long addr);
void free_vmap_block(struct vmap_block *vb);
bool purge_fragmented_block(struct vmap_block *vb, struct list_head *purge_list, bool force_purge);

/* vmalloc */
void vfree_deferred_init(void);

/* Tests that boot memory of their own: forget every area, block and
 * record and start again. */
void vmalloc_reset_for_test(void);
void vmap_blocks_reset_for_test(void);
}

static inline unsigned int addr_to_node_id(unsigned long addr) { return (addr / vmap_zone_size) % nr_vmap_nodes; }

static inline struct vmap_node *addr_to_node(unsigned long addr) { return &vmap_nodes[addr_to_node_id(addr)]; }

#define VMAP_RAM_BLOCK (VMAP_AREA_RAM | VMAP_AREA_BLOCK)
