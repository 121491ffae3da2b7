/* The resource trees of I/O ports and physical memory: who owns which
 * range of each address space. */
#pragma once

/* Describes address ranges as nodes of a tree, linked by parent, sibling and child, under one root
   for I/O ports and one for memory. The flags of a node combine its type with state bits, and desc
   tells what a memory range is for. The calls enter, resize and remove nodes, search for free
   space under a resource_constraint, and look up or walk memory ranges by flags and desc. Claims
   given as a start and a length go through the region macros, which choose the root and pass the
   range on to __request_region() or __release_region(). */
struct device;

#include <korvu/list.h>
#include <korvu/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end; /* inclusive */
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

/* Type and state bits of flags. */
#define IORES_F_TYPE_BITS 0x00001f00
/* The types are values of one field, not independent bits: IORES_F_REG (0x300) has the bits of
   both IORES_F_IO (0x100) and IORES_F_MEM (0x200). Compare the whole field through
   resource_type(), because testing a single bit would take a register range for a port or memory
   range. */
#define IORES_F_IO 0x00000100
#define IORES_F_MEM 0x00000200
#define IORES_F_REG 0x00000300
#define IORES_F_IRQ 0x00000400
#define IORES_F_DMA 0x00000800
#define IORES_F_BUS 0x00001000
#define IORES_F_PREFETCH 0x00002000
#define IORES_F_READONLY 0x00004000
#define IORES_F_MEM_64 0x00100000
#define IORES_F_WINDOW 0x00200000
#define IORES_F_SIZEALIGN 0x00040000
#define IORES_F_STARTALIGN 0x00080000
#define IORES_F_MUXED 0x00400000
#define IORES_F_SYSRAM 0x01000000
#define IORES_F_SYSRAM_DRIVER_MANAGED 0x02000000
#define IORES_F_SYSRAM_MERGEABLE 0x04000000
#define IORES_F_EXCLUSIVE 0x08000000
#define IORES_F_DISABLED 0x10000000
#define IORES_F_UNSET 0x20000000
/* Too large for int, this constant is an unsigned int, so it widens into the unsigned long flags
   without setting the bits above it. */
#define IORES_F_BUSY 0x80000000

/* Two bits, 0x01000200 in all. A test for system RAM must find both set, since a nonzero result of
   a plain & is also what ordinary device memory gives. */
#define IORES_F_SYSTEM_RAM (IORES_F_MEM | IORES_F_SYSRAM)

/* What a memory range is for. */
enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
	IORES_DESC_SOFT_RESERVED = 8,
	IORES_DESC_CXL = 9,
};

/* How a range meets the resources of a kind. */
enum {
	/* This value is 0, so compare a result with the enumerators by name: used as a truth value, an
	   intersecting range would read as false. */
	REGION_INTERSECTS,
	REGION_DISJOINT,
	REGION_MIXED,
};

/* Where the space search may place a range. */
struct resource_constraint {
	resource_size_t min, max, align;
	resource_size_t (*alignf)(void *data, const struct resource *res, resource_size_t size,
				  resource_size_t align);
	void *alignf_data;
};

/* An element of a list of resources, with room for the caller behind it. */
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	/* Storage inside the entry, which res can point to when there is no separate resource to refer
	   to. Read the range through res, which works in either case. */
	struct resource __res;
};

/* The + 1 is there because end is inclusive: 0x1000 to 0x1fff gives 0x1000. An empty range has end
   one below start and gives 0; so does a range spanning the whole type, as the sum wraps. */
static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORES_F_TYPE_BITS;
}

/* Whether r1 lies inside r2. */
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	/* Port 0x100 and memory address 0x100 are different places, so ranges of different types
	   cannot contain each other. State bits are left out of the comparison: a plain memory window
	   can contain system RAM. */
	if (resource_type(r1) != resource_type(r2))
		return false;
	/* An unset resource has no assigned address, so comparing its start and end would give a
	   meaningless match. */
	if (r1->flags & IORES_F_UNSET || r2->flags & IORES_F_UNSET)
		return false;
	/* True when r2 lies within r1, shared ends included, so a resource contains itself. With r1 at
	   0x100-0x1ff, an r2 of 0x180-0x1ff passes, while 0x180-0x200 fails on the end test. */
	return r1->start <= r2->start && r1->end >= r2->end;
}

struct seq_file;
struct seq_operations;

extern "C" {
extern struct resource ioport_resource;
extern struct resource iomem_resource;
extern int strict_iomem_checks;
extern const struct seq_operations resource_op;

int request_resource(struct resource *root, struct resource *new_res);
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
void release_child_resources(struct resource *r);
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
int insert_resource(struct resource *parent, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int find_resource_space(struct resource *root, struct resource *new_res, resource_size_t size,
			struct resource_constraint *constraint);
/* Takes as separate arguments what find_resource_space() takes in a struct resource_constraint. */
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						resource_size_t),
		      void *alignf_data);

/* The range is a start and a length here, unlike the inclusive end in struct resource: start 0x3f8
   with n = 8 covers 0x3f8 to 0x3ff. */
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
/* Claims tied to dev: given back when its managed resources are released
 * (driver detach or failed probe), or earlier by the release calls, which
 * warn when dev holds no such claim. */
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
struct resource *devm_request_free_mem_region(struct device *dev, struct resource *base,
					      unsigned long size);
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
/* No resource pointer is passed, so the claim is identified by dev, parent, start and n; give the
   same values as in the request. */
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);
void release_mem_region_adjustable(resource_size_t start, resource_size_t size);
void merge_system_ram_resource(struct resource *res);
void reserve_region_with_split(struct resource *root, resource_size_t start,
			       resource_size_t end, const char *name);

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
bool resource_is_exclusive(struct resource *root, u64 addr, resource_size_t size);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
int page_is_ram(unsigned long pfn);

int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			unsigned long desc, struct resource *res);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_res_rev(u64 start, u64 end, void *arg,
			    int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
/* Counts in page frames, not bytes, and its callback receives a first frame and a number of pages.
   A callback written for walk_system_ram_res() expects a struct resource and does not fit here. */
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));

struct resource *alloc_free_mem_region(struct resource *base, unsigned long size,
				       unsigned long align, const char *name);
struct resource *request_free_mem_region(struct resource *base, unsigned long size,
					 const char *name);
/* The untyped parameter gives this the shape of a generic cleanup callback; the argument is still
   a struct resource. */
void remove_free_mem_region(void *_res);
void revoke_iomem(struct resource *res);

/* Removes the platform's reserved ranges from a window offered for
 * allocation. */
void arch_remove_reservations(struct resource *avail);

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), IORES_F_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORES_F_EXCLUSIVE)
/* Releasing takes no flags, so plain and muxed port claims share this macro, just as plain and
   exclusive memory claims share release_mem_region(). */
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

/* The "reserve=" and "iomem=" options. */
extern "C" {
int reserve_setup(char *str);
int strict_iomem(char *str);
}
