/* The page record of every physical page frame, and the folio view of a
 * compound page. */
#pragma once

#include <arch/mmu.h>
#include <arch/pgtable_types.h>
#include <korvu/atomic.h>
#include <korvu/bits.h>
#include <korvu/list.h>
#include <korvu/maple_tree.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock_types.h>
#include <korvu/threads.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct address_space;

/*
 * One record per 4 KiB page frame, 64 bytes, in the page-record map. What
 * the middle union holds depends on who owns the page: the allocator uses
 * the list link (buddy_list while the page heads a free block, pcp_list
 * while it sits on a per-CPU list) and private_ (the order of a free
 * block). The C++ keyword "private" cannot name a field: the order and the
 * owners' private word live in private_.
 */
struct page {
	unsigned long flags;
	union {
		struct {
			union {
				struct list_head lru;
				struct list_head buddy_list;
				struct list_head pcp_list;
				struct {
					void *__filler;
					unsigned int mlock_count;
				};
			};
			struct address_space *mapping;
			union {
				unsigned long index;
				unsigned long share;
			};
			unsigned long private_;
		};
		struct {
			unsigned long pp_magic;
			void *pp;
			unsigned long _pp_mapping_pad;
			unsigned long dma_addr;
			atomic_long_t pp_ref_count;
		};
		struct {
			/* Head page address with bit 0 set on tail pages. */
			unsigned long compound_head;
		};
		struct {
			void *pgmap;
			void *zone_device_data;
		};
		struct rcu_head callback_head;
	};
	union {
		unsigned int page_type;
		int _mapcount;
	};
	atomic_t _refcount;
	unsigned long memcg_data;
};

static_assert(sizeof(struct page) == 64);
static_assert(offsetof(struct page, compound_head) == 8);
static_assert(offsetof(struct page, private_) == 40);
static_assert(offsetof(struct page, page_type) == 48);

/* Layout of the page flags word above its flag bits: the node, the zone
 * and the last CPU to touch the page. */
/* The multi-generation LRU's fields: a 2-bit count of accesses through
 * file descriptors, then the generation (index + 1, 0 when on none). */
#define LRU_REFS_PGOFF 25
#define LRU_REFS_WIDTH 2
#define LRU_GEN_PGOFF 27
#define LRU_GEN_WIDTH 3
#define LAST_CPUPID_PGSHIFT 30
#define LAST_CPUPID_SHIFT 21
#define LAST_CPUPID_WIDTH LAST_CPUPID_SHIFT
#define LAST_CPUPID_MASK ((1UL << LAST_CPUPID_SHIFT) - 1)
#define ZONES_PGSHIFT 51
#define ZONES_WIDTH 3
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
#define NODES_PGSHIFT 54
#define NODES_WIDTH 10
#define NODES_MASK ((1UL << NODES_WIDTH) - 1)
#define ZONEID_PGSHIFT ZONES_PGSHIFT
#define ZONEID_SHIFT (ZONES_WIDTH + NODES_WIDTH)
#define ZONEID_MASK ((1UL << ZONEID_SHIFT) - 1)

typedef struct {
	unsigned long val;
} swp_entry_t;

/*
 * A folio: the same memory as four consecutive page records. The first
 * repeats the page fields; the next three hold what describes the whole
 * compound page (its order and counts), laid over their tail pages.
 */
struct folio {
	union {
		struct {
			unsigned long flags;
			union {
				struct list_head lru;
				struct {
					void *__filler;
					unsigned int mlock_count;
				};
			};
			struct address_space *mapping;
			unsigned long index;
			union {
				unsigned long private_;
				swp_entry_t swap;
			};
			atomic_t _mapcount;
			atomic_t _refcount;
			unsigned long memcg_data;
		};
		struct page page;
	};
	union {
		struct {
			unsigned long _flags_1;
			unsigned long _head_1;
			atomic_t _large_mapcount;
			atomic_t _entire_mapcount;
			atomic_t _nr_pages_mapped;
			atomic_t _pincount;
			unsigned int _folio_nr_pages;
		};
		struct page __page_1;
	};
	union {
		struct {
			unsigned long _flags_2;
			unsigned long _head_2;
			struct list_head _deferred_list;
		};
		struct page __page_2;
	};
	union {
		struct {
			unsigned long _flags_3;
			unsigned long _head_3;
			void *_hugetlb_subpool;
			void *_hugetlb_cgroup;
			void *_hugetlb_cgroup_rsvd;
			void *_hugetlb_hwpoison;
		};
		struct page __page_3;
	};
};

static_assert(sizeof(struct folio) == 4 * sizeof(struct page));
static_assert(offsetof(struct folio, _head_1) == sizeof(struct page) + offsetof(struct page, compound_head));
static_assert(offsetof(struct folio, _refcount) == offsetof(struct page, _refcount));

/* A cache that carves small reference-counted fragments out of a larger
 * block; its user serialises access. */
struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};

/* ---- page tables, address spaces and regions ---- */

typedef unsigned long pgoff_t;
typedef unsigned long vm_flags_t;

/*
 * A page used as a page table, seen through its page record. The split
 * lock of a PTE or PMD table lives here; a root records its address space
 * and sits on pgd_list through pt_list.
 */
struct ptdesc {
	unsigned long __page_flags;
	union {
		struct rcu_head pt_rcu_head;
		struct list_head pt_list;
		struct {
			unsigned long _pt_pad_1;
			/* Deposited PTE table of a huge PMD (PMD tables). */
			struct page *pmd_huge_pte;
		};
	};
	unsigned long __page_mapping;
	union {
		unsigned long pt_index;
		struct mm_struct *pt_mm;
		atomic_t pt_frag_refcount;
		/* PMD tables of huge-page files: address spaces beyond the
		 * first whose PUD entry points here. */
		atomic_t pt_share_count;
	};
	union {
		unsigned long _pt_pad_2;
		spinlock_t ptl;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long pt_memcg_data;
};

static_assert(sizeof(struct ptdesc) == sizeof(struct page));
static_assert(offsetof(struct ptdesc, __page_type) == offsetof(struct page, page_type));
static_assert(offsetof(struct ptdesc, __page_refcount) == offsetof(struct page, _refcount));
static_assert(offsetof(struct ptdesc, pt_list) == offsetof(struct page, lru));
static_assert(offsetof(struct ptdesc, pt_rcu_head) == offsetof(struct page, callback_head));
static_assert(offsetof(struct ptdesc, ptl) == offsetof(struct page, private_));

static inline struct ptdesc *page_ptdesc(const struct page *page) { return (struct ptdesc *)page; }
static inline struct page *ptdesc_page(const struct ptdesc *pt) { return (struct page *)pt; }

/* A region's own lock, taken by fault handlers that run without the
 * address-space lock. */
struct vma_lock {
	struct rw_semaphore lock;
};

struct vm_userfaultfd_ctx {
	struct userfaultfd_ctx *ctx;
};

struct vma_numab_state {
	unsigned long next_scan;
	unsigned long pids_active_reset;
	unsigned long pids_active[2];
	int start_scan_seq;
	int prev_scan_seq;
};

struct vm_operations_struct;
struct anon_vma;
struct mempolicy;
struct file;

/* One mapped region: [vm_start, vm_end) with uniform properties. */
struct vm_area_struct {
	union {
		struct {
			unsigned long vm_start;
			unsigned long vm_end;
		};
		/* Freeing after a grace period reuses the bounds. */
		struct rcu_head vm_rcu;
	};
	struct mm_struct *vm_mm;
	/* Entry bits for new page-table entries; read without locks. */
	pgprot_t vm_page_prot;
	/* Changed on an attached region only under its write lock. */
	union {
		const vm_flags_t vm_flags;
		vm_flags_t __vm_flags;
	};
	/* Removed from the tree, waiting for its grace period. */
	bool detached;
	/* mm_lock_seq when last write-locked; ~0 in a new record. */
	unsigned int vm_lock_seq;
	struct vma_lock *vm_lock;
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;
	struct file *vm_file;
	void *vm_private_data;
	atomic_long_t swap_readahead_info;
	struct mempolicy *vm_policy;
	struct vma_numab_state *numab_state;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
};

/* Resident pages of an address space by kind. */
enum {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	NR_MM_COUNTERS
};

/* Address-space flag bits (mm_struct.flags). Bits 2 to 10 are the nine
 * bits of the core-dump filter. */
#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK 0x7fcUL
/* No more out-of-memory action: reaped, or can no longer be reaped. */
#define MMF_OOM_SKIP 21
/* Being reaped: copies from it may see zero-filled pages. */
#define MMF_UNSTABLE 22
/* Queued for the out-of-memory reaper. */
#define MMF_OOM_REAP_QUEUED 25
/* Transparent huge pages are switched off for this space. */
#define MMF_DISABLE_THP 24
/* A pin was ever taken on this address space. */
#define MMF_HAS_PINNED 27
#define MMF_HAS_MDWE 28
/* The write-or-execute protection is not passed on to children. */
#define MMF_HAS_MDWE_NO_INHERIT 29
/* Every eligible area takes part in same-page merging. */
#define MMF_VM_MERGE_ANY 30
#define MMF_TOPDOWN 31

struct korvu_binfmt;
struct kioctx_table;
struct user_namespace;
struct mmu_notifier_subscriptions;
struct iommu_mm_data;

/* Bookkeeping of uprobes. Until uprobes: empty. */
struct uprobes_state {
	void *xol_area;
};

/* One CPU's slot of an address space's concurrency IDs: the ID (or -1,
 * or an ID with MM_CID_LAZY_PUT while a remote reclaimer wants it back)
 * and the run-queue clock when it was last seen in use there. */
struct mm_cid {
	u64 time;
	int cid;
};

/*
 * An address space. mm_count keeps the record, mm_users the mappings;
 * mmap_lock orders every change of the region tree (see mm/mmap.cpp).
 */
struct mm_struct {
	/* Alone on the first cache line: lazy users bump it often. */
	atomic_t mm_count;
	struct maple_tree mm_mt __attribute__((aligned(64)));
	unsigned long mmap_base;
	unsigned long mmap_legacy_base;
	unsigned long mmap_compat_base;
	unsigned long mmap_compat_legacy_base;
	unsigned long task_size;
	pgd_t *pgd;
	atomic_t membarrier_state;
	atomic_t mm_users;
	/* Per-CPU: this space's concurrency ID cached on each CPU
	 * (kernel/sched/core_mm_cid.cpp). */
	struct mm_cid *pcpu_cid;
	unsigned long mm_cid_next_scan;
	atomic_long_t pgtables_bytes;
	int map_count;
	/* Page-table population at the PGD, P4D and PUD levels, and
	 * some counters. */
	spinlock_t page_table_lock;
	struct rw_semaphore mmap_lock;
	struct list_head mmlist;
	/* Odd while mmap_lock is held for writing. */
	seqcount_t mm_lock_seq;
	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm;
	unsigned long locked_vm;
	atomic64_t pinned_vm;
	unsigned long data_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long def_flags;
	seqcount_t write_protect_seq;
	/* Protects the argument and environment bounds. */
	spinlock_t arg_lock;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[52];
	/* Until per-CPU RSS counters: plain atomics. */
	atomic_long_t rss_stat[NR_MM_COUNTERS];
	struct korvu_binfmt *binfmt;
	mm_context_t context;
	unsigned long flags;
	spinlock_t ioctx_lock;
	struct kioctx_table *ioctx_table;
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	unsigned long numa_next_scan;
	unsigned long numa_scan_offset;
	int numa_scan_seq;
	atomic_t tlb_flush_pending;
	atomic_t tlb_flush_batched;
	struct uprobes_state uprobes_state;
	atomic_long_t hugetlb_usage;
	struct work_struct async_put_work;
	struct iommu_mm_data *iommu_mm;
	unsigned long ksm_merging_pages;
	unsigned long ksm_rmap_items;
	atomic_long_t ksm_zero_pages;
	struct {
		struct list_head list;
		unsigned long bitmap;
		struct mem_cgroup *memcg;
	} lru_gen;
	/* CPUs that may hold TLB entries of this space. */
	unsigned long cpu_bitmap[BITS_TO_LONGS(NR_CPUS)];
	/* Concurrency IDs taken: bit n set while a CPU slot (or an allocation
	 * in progress) owns ID n. */
	unsigned long cid_bitmap[BITS_TO_LONGS(NR_CPUS)];
};

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return (struct cpumask *)mm->cpu_bitmap; }
static inline struct cpumask *mm_cidmask(struct mm_struct *mm) { return (struct cpumask *)mm->cid_bitmap; }


extern "C" {
extern struct mm_struct init_mm;
}

/* A cursor over an address space's region tree. */
struct vma_iterator {
	struct ma_state mas;
};

#define VMA_ITERATOR(name, __mm, __addr)                      \
	MA_STATE(name##_start, &(__mm)->mm_mt, __addr, __addr); \
	struct vma_iterator name = {.mas = name##_start}
