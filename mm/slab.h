/* The slab allocator's records, shared by its files. */
#pragma once

#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/local_lock.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/numa.h>
#include <korvu/reciprocal_div.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

/* A pointer and a counter read and exchanged as one 16-byte unit. */
typedef union {
	struct {
		void *freelist;
		unsigned long counter;
	};
	unsigned __int128 full;
} freelist_aba_t;

/* Order in bits 16-31, objects per slab in bits 0-15. */
struct kmem_cache_order_objects {
	unsigned int x;
};

#define OO_SHIFT 16
#define OO_MASK ((1U << OO_SHIFT) - 1)
#define MAX_OBJS_PER_PAGE 32767

static inline unsigned int oo_order(struct kmem_cache_order_objects x) { return x.x >> OO_SHIFT; }
static inline unsigned int oo_objects(struct kmem_cache_order_objects x) { return x.x & OO_MASK; }

/* One processor's view of a cache. */
struct kmem_cache_cpu {
	union {
		struct {
			void **freelist;
			unsigned long tid;
		};
		freelist_aba_t freelist_tid;
	};
	struct slab *slab;
	struct slab *partial;
	local_lock_t lock;
} __aligned(16);

/* A processor's tid advances by this much: the low bits keep naming it. */
#define TID_STEP 8192UL

/* One node's view of a cache. list_lock guards both lists and nr_partial. */
struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full;
};

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab;
	struct lock_class_key lock_key;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	struct reciprocal_value reciprocal_size;
	unsigned int offset;
	unsigned int cpu_partial;
	unsigned int cpu_partial_slabs;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;
	u64 random;
	unsigned int remote_node_defrag_ratio;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[MAX_NUMNODES];
};

/*
 * A slab laid over the first page record of its pages. slab_cache sits
 * where tail pages keep their head pointer: an aligned pointer never has
 * the tail bit set.
 */
struct slab {
	unsigned long __page_flags;
	struct kmem_cache *slab_cache;
	union {
		struct {
			union {
				struct list_head slab_list;
				struct {
					struct slab *next;
					int slabs;
				};
			};
			union {
				struct {
					void *freelist;
					union {
						unsigned long counters;
						struct {
							unsigned inuse : 16;
							unsigned objects : 15;
							unsigned frozen : 1;
						};
					};
				};
				freelist_aba_t freelist_counter;
			};
		};
		struct rcu_head callback_head;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long obj_exts;
};

static_assert(sizeof(struct slab) == sizeof(struct page));
static_assert(offsetof(struct slab, slab_cache) == offsetof(struct page, compound_head));
static_assert(offsetof(struct slab, freelist_counter) % 16 == 0);
static_assert(offsetof(struct slab, __page_type) == offsetof(struct page, page_type));
static_assert(offsetof(struct slab, __page_refcount) == offsetof(struct page, _refcount));
static_assert(offsetof(struct slab, obj_exts) == offsetof(struct page, memcg_data));
static_assert(offsetof(struct kmem_cache_cpu, freelist_tid) == 0);

enum slab_state {
	DOWN,
	PARTIAL,
	UP,
	FULL
};

/* The flag sets creation sorts flags into. */
#define SLAB_DEBUG_FLAGS (SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_METADATA_FLAGS (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLAB_NO_CMPXCHG (SLAB_CONSISTENCY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_NEVER_MERGE                                                                      \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE | SLAB_TYPESAFE_BY_RCU | \
	 SLAB_NOLEAKTRACE | SLAB_NO_MERGE)
#define SLAB_MERGE_SAME (SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT | SLAB_RECLAIM_ACCOUNT)
#define CACHE_CREATE_MASK 0x17fffU

static_assert(SLAB_NEVER_MERGE == 0x1e86 && SLAB_MERGE_SAME == 0x12060 && SLAB_DEBUG_FLAGS == 0x487);

struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
};

extern "C" {
extern int slab_state;
extern struct list_head slab_caches;
extern struct mutex slab_mutex;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
extern struct kmem_cache *kmem_buckets_cache;
extern nodemask_t slab_nodes;
extern bool slab_nomerge;
extern const struct kmalloc_info_struct kmalloc_info[22];
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags);
int calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
int __kmem_cache_do_shrink(struct kmem_cache *s);

/* The statistics of one cache the reports print. */
struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};
void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo);
struct seq_file;
extern "C" {
/* /proc/slabinfo: one cache's line, after the header for the first; the
 * file is made at boot. */
int slab_show(struct seq_file *m, void *p);
int slab_proc_init(void);
}
bool __kmem_cache_empty(struct kmem_cache *s);
void slab_kmem_cache_release(struct kmem_cache *s);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(void);
void setup_kmalloc_cache_index_table(void);
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void flush_all(struct kmem_cache *s);
/* Teardown of the "slub:dead" hot-plug state. */
int slub_cpu_dead(unsigned int cpu);
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
void free_large_kmalloc(struct folio *folio, void *object);
int init_cache_random_seq(struct kmem_cache *s);
int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp);
void cache_random_seq_destroy(struct kmem_cache *cachep);
/* Whether x lies in the image's read-only data (mm/util.cpp). */
bool is_kernel_rodata(unsigned long x);
}

/* slub.cpp's boot parameters, put back by slab_set_defaults(). */
void slub_set_defaults(void);

/* Whether an object or large kmalloc allocation is to fail on purpose (s
 * is NULL for a large one): one test of a pointer that is NULL unless a
 * test asks for failures. */
static __always_inline bool should_failslab(struct kmem_cache *s, size_t size, gfp_t flags)
{
	bool (*hook)(struct kmem_cache *, size_t, gfp_t) = READ_ONCE(failslab_hook);

	return unlikely(hook != nullptr) && hook(s, size, flags);
}

/* What is known about the object an address lies in. */
#define KS_ADDRS_COUNT 16
struct kmem_obj_info {
	void *kp_ptr;
	struct slab *kp_slab;
	void *kp_objp;
	unsigned long kp_data_offset;
	struct kmem_cache *kp_slab_cache;
	void *kp_ret;
	void *kp_stack[KS_ADDRS_COUNT];
	void *kp_free_stack[KS_ADDRS_COUNT];
};

/* The work item that flushes one processor's state of a cache. */
struct slub_flush_work {
	struct work_struct work;
	struct kmem_cache *s;
	bool skip;
};

extern "C" {
void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab);
void __check_heap_object(const void *ptr, unsigned long n, const struct slab *slab, bool to_user);
void flush_cpu_slab(struct work_struct *w);
}

/* The boot processor's cache-line size. */
static inline int slab_cache_line_size(void)
{
	int a = boot_cpu_data.x86_cache_alignment;

	return a > 0 ? a : 64;
}

static inline bool is_kmalloc_cache(const struct kmem_cache *s) { return s->flags & SLAB_KMALLOC; }

static inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	enum kmalloc_cache_type t;

	if (likely(!(flags & (GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT | __GFP_NO_OBJ_EXT))))
		return KMALLOC_NORMAL;
	if (flags & __GFP_NO_OBJ_EXT)
		return KMALLOC_NO_OBJ_EXT;
	if (flags & GFP_DMA)
		t = KMALLOC_DMA;
	else if (flags & __GFP_RECLAIMABLE)
		t = KMALLOC_RECLAIM;
	else
		t = KMALLOC_CGROUP;
	return t;
}

/* The size index of a request of 1 to 8192 bytes. */
static inline unsigned int kmalloc_index_of(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return (unsigned int)fls64(size - 1);
}

static inline struct slab *folio_slab(struct folio *folio) { return (struct slab *)folio; }
static inline struct folio *slab_folio(struct slab *slab) { return (struct folio *)slab; }
static inline struct page *slab_page(struct slab *slab) { return (struct page *)slab; }
static inline void *slab_address(struct slab *slab) { return folio_address(slab_folio(slab)); }
static inline int slab_nid(struct slab *slab) { return page_to_nid(slab_page(slab)); }
static inline unsigned int slab_order(struct slab *slab) { return folio_order(slab_folio(slab)); }
static inline size_t slab_size(struct slab *slab) { return PAGE_SIZE << slab_order(slab); }
static inline bool folio_test_slab(const struct folio *folio) { return PageSlab(&folio->page); }

static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node]; }

/* Only nodes of slab_nodes have a record: the cache record of cache
 * records is trimmed to the node count of the boot. */
#define for_each_kmem_cache_node(s, n, node) \
	for_each_node_mask(node, slab_nodes) \
		if (((n) = get_node((s), (node))))

/* The platform's side: per-CPU state, the folio of an object, objects
 * from elsewhere (slab_virt_to_folio, slab_foreign and the rest). */
#include <arch/slab.h>

/* One entry per slot of a slab whose objects are charged to memory
 * groups: the object cgroup the object's charge went to. */
struct slabobj_ext {
	struct obj_cgroup *objcg;
};

/* The low bits of obj_exts are flags (bit 0 marks a vector); a value of
 * 7 or less is no vector. */
#define OBJEXTS_FLAGS_MASK 7UL

static inline struct slabobj_ext *slab_obj_exts(struct slab *slab)
{
	unsigned long exts = READ_ONCE(slab->obj_exts);

	return exts > OBJEXTS_FLAGS_MASK ? (struct slabobj_ext *)(exts & ~OBJEXTS_FLAGS_MASK) : nullptr;
}

/* A kmalloc cache of the normal kind, whose vectors must come from
 * caches that never need one themselves. */
static inline bool is_kmalloc_normal(const struct kmem_cache *s)
{
	return is_kmalloc_cache(s) && !(s->flags & (SLAB_CACHE_DMA | SLAB_ACCOUNT | SLAB_RECLAIM_ACCOUNT | SLAB_NO_OBJ_EXT));
}

extern "C" {
/* Counts a slab kept across a reboot of the memory in the fresh memory
 * statistics (a host test's simulated machine keeps the program's). */
void slab_account_kept(struct slab *slab);
/* Gives the slab its vector of object extensions: 0, or -ENOMEM when
 * none could be allocated and none is there. */
int alloc_slab_obj_exts(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab);
}

/* The slot an address of the slab lies in. */
static inline unsigned int slab_obj_index(const struct kmem_cache *s, const struct slab *slab, const void *x)
{
	return reciprocal_divide((u32)((const char *)x - (const char *)slab_address((struct slab *)slab)),
				 s->reciprocal_size);
}
