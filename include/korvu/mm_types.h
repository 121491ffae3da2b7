/* The page record of every physical page frame, and the folio view of a
 * compound page. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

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
#define LRU_GEN_PGOFF 25
#define LRU_GEN_WIDTH 5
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
