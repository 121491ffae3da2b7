/* The boot-time memory allocator: the physical memory the firmware
 * reported (the "memory" list), the parts of it in use (the "reserved"
 * list), allocations from what lies between, and the hand-over of the rest
 * to the page allocator. */
#pragma once

#include <korvu/numa.h>
#include <korvu/types.h>

/* Also the declared length of memblock_memory_init_regions, so raising it enlarges that array and,
   through the next define, the one for reserved memory. */
#define INIT_MEMBLOCK_REGIONS 128
#define INIT_MEMBLOCK_RESERVED_REGIONS INIT_MEMBLOCK_REGIONS

/* End addresses of the allocators: what the direct mapping reaches (with
 * and without leak tracking), and no bound but the current limit. */
#define MEMBLOCK_LOW_LIMIT 0
/* A marker rather than an address: it equals MEMBLOCK_LOW_LIMIT, so taken literally it would make
   the range from 0 to 0 empty. Code that receives an end address has to test for it before
   comparing or clamping. */
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
/* Also a marker, which works because no useful range ends at address 1. Neither 0 nor 1 can
   therefore be passed as a real end. */
#define MEMBLOCK_ALLOC_NOLEAKTRACE 1
/* The cast comes before the complement so that all bits of phys_addr_t are set, whatever its
   width. */
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define SMP_CACHE_BYTES 64

/* Each value but MEMBLOCK_NONE is a separate bit, so a region can carry several at once.
   MEMBLOCK_NONE is zero and cannot be tested with a mask; compare for equality instead. */
enum memblock_flags {
	MEMBLOCK_NONE = 0x0,
	MEMBLOCK_HOTPLUG = 0x1,
	MEMBLOCK_MIRROR = 0x2,
	MEMBLOCK_NOMAP = 0x4,
	MEMBLOCK_DRIVER_MANAGED = 0x8,
	MEMBLOCK_RSRV_NOINIT = 0x10,
};

/* One physical range from base up to, but not including, base + size. Neither value has to be page
   aligned, which is why the page frame helpers below round. */
struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	enum memblock_flags flags;
	/* MAX_NUMNODES (and -1) mean no node assigned. */
	int nid;
};

struct memblock_type {
	/* Entries in use. The region walks below stop at regions + cnt, so anything stored beyond that
	   is not visited. */
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	/* A pointer and not an embedded array, since the array can be one of the static ones or come
	   from the slab allocator. A region pointer kept across a change of the list may no longer
	   refer to the same record. */
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

/* A named reservation from "reserve_mem=". */
#define RESERVE_MEM_NAME_SIZE 16
#define RESERVE_MEM_MAX_ENTRIES 8

struct reserve_mem_table {
	char name[RESERVE_MEM_NAME_SIZE];
	phys_addr_t start;
	phys_addr_t size;
};

extern "C" {
extern struct memblock memblock;
/* The length is part of the declaration, so other files can take the array's size with sizeof. */
extern struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];
extern struct memblock_type *memblock_memory;
extern int memblock_debug;
extern int memblock_can_resize;
/* Whether each list's array came from the slab allocator. */
extern int memblock_memory_in_slab, memblock_reserved_in_slab;
extern bool system_has_some_mirror;
extern bool movable_node_enabled;
extern bool mirrored_kernelcore;
/* Highest page frame of RAM, of RAM below 4 GiB, and of possible memory. */
extern unsigned long max_pfn, max_low_pfn, max_possible_pfn;
/* Lowest page frame the allocators may use. */
extern unsigned long min_low_pfn;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
/* Takes a directly-mapped pointer, where memblock_phys_free takes a physical address, and returns
   nothing, so a caller cannot learn of a failure here. */
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);
/* The list is an argument, so nodes can be assigned in either the memory or the reserved list. */
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
unsigned long memblock_estimated_nr_free_pages(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_has_mirror(void);
phys_addr_t memblock_get_current_limit(void);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize(void);
bool memblock_bottom_up(void);
void memblock_set_bottom_up(bool enable);

/* One step of a walk whose whole state is *idx: 0 on entry begins it, and ULLONG_MAX on return
   means there are no more ranges. The macros below pass a null type_b when nothing is to be
   subtracted from type_a, and a null out_nid when the node is not wanted. */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
/* Here ULLONG_MAX has two meanings: on entry it begins the walk from the top, on return it says
   the walk is over. Calling again after the end would start over. */
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);
/* The index is signed, unlike in the range walks: -1 begins the walk and a negative value on
   return ends it. */
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid);
struct zone;
/* The walk ends when *idx becomes U64_MAX. The loop macro built on this has no first step of its
   own, so its user must already hold a valid index and range on entry. */
void __next_mem_pfn_range_in_zone(u64 *idx, struct zone *zone, unsigned long *out_spfn,
				  unsigned long *out_epfn);

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);

void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
bool memblock_validate_numa_coverage(unsigned long threshold_bytes);
void memblock_dump_all(void);
void memblock_discard(void);
int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size);

/* Boot-time allocation: physical base or 0; directly-mapped pointer or
 * NULL. */
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid);

/* Release to the page allocator. */
void memblock_free_all(void);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void reset_all_zones_managed_pages(void);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
int early_pfn_to_nid(unsigned long pfn);
}

/* The result is a physical address, with 0 for failure; it must not be dereferenced as a pointer. */
static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
				      NUMA_NO_NODE);
}

static inline void *memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_raw(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
					  NUMA_NO_NODE);
}

/* Only the lower bound differs from memblock_alloc; the upper end is still the accessible limit. */
static inline void *memblock_alloc_from(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr)
{
	return memblock_alloc_try_nid(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static inline void *memblock_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

/* The masked bit converts to bool, so these tests give true whichever bit is set, for example 0x4
   for MEMBLOCK_NOMAP. */
static inline bool memblock_is_hotpluggable(const struct memblock_region *m) { return m->flags & MEMBLOCK_HOTPLUG; }
static inline bool memblock_is_mirror(const struct memblock_region *m) { return m->flags & MEMBLOCK_MIRROR; }
static inline bool memblock_is_nomap(const struct memblock_region *m) { return m->flags & MEMBLOCK_NOMAP; }
static inline bool memblock_is_driver_managed(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_DRIVER_MANAGED;
}
/* The value may be MAX_NUMNODES or -1, so check it before using it as an index. */
static inline int memblock_get_region_node(const struct memblock_region *r) { return r->nid; }

/* Rounds up to the first frame lying wholly inside the region. A base of 0x1800 gives 0x27ff >> 12
   = 2, since frame 1 is only partly covered. */
static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *reg)
{
	return (reg->base + 4095) >> 12;
}
/* Rounds down, giving an exclusive end: base 0x1800 with size 0x2000 ends at 0x3800, frame 3, so
   only frame 2 is whole. A region inside a single page can end before it begins (base 0x1200, size
   0x400 gives 2 and 1), so compare the two before subtracting, as they are unsigned. */
static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *reg)
{
	return (reg->base + reg->size) >> 12;
}

/* Visits every record without filtering by flags or node. The bounds are read again on each pass,
   but region is a plain pointer, so inserting or removing records in the body can skip or repeat
   some. */
#define for_each_mem_region(region) \
	for (region = memblock.memory.regions; region < (memblock.memory.regions + memblock.memory.cnt); region++)
#define for_each_reserved_mem_region(region)                                             \
	for (region = memblock.reserved.regions;                                         \
	     region < (memblock.reserved.regions + memblock.reserved.cnt); region++)

/* The first range is fetched in the initialiser, so an empty walk never runs the body, and
   continue still advances. The index must be a u64 variable because its address is passed on. */
#define __for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)      \
	for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid); \
	     i != (u64)ULLONG_MAX; __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

/* The start and end values are the same, so the loop works only because the first step runs before
   the condition is tested. */
#define __for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)      \
	for (i = (u64)ULLONG_MAX,                                                            \
	    __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);     \
	     i != (u64)ULLONG_MAX;                                                           \
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

/* Memory ranges, and free ranges (memory minus reserved), of any node. */
#define for_each_mem_range(i, p_start, p_end) \
	__for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, p_start, p_end, nullptr)
/* The reserved list is passed as type_b, which removes it from the memory ranges. Both lists are
   handed over live at each step, so later steps see reservations made in the body. */
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid) \
	__for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, p_nid)
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid) \
	__for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, p_nid)
/* The reserved list takes the place of type_a with nothing subtracted, so this yields memory in
   use, not free memory. */
#define for_each_reserved_mem_range(i, p_start, p_end) \
	__for_each_mem_range(i, &memblock.reserved, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, p_start, p_end, nullptr)

/* Memory records holding at least one whole page, as page frames. */
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)               \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

/* Free ranges of a zone, whole page frames. */
#define for_each_free_mem_pfn_range_in_zone_from(i, zone, p_start, p_end) \
	for (; i != U64_MAX; __next_mem_pfn_range_in_zone(&i, zone, p_start, p_end))

/* "hashdist=": large system hashes are spread over the nodes. */
extern "C" {
extern int hashdist;
}
