// The boot-time memory allocator.
//
// For now only the bookkeeping is real: the memory and reserved ranges the
// memory-map code hands over are recorded (sorted and merged) so that they
// can be shown and counted. Allocations come from the object allocator,
// which works from the first instruction, until the page tables of all
// memory exist and memblock hands out its own ranges.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define INIT_MEMBLOCK_REGIONS 128

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

extern "C" {

unsigned long max_pfn, max_low_pfn, max_possible_pfn;
unsigned long min_low_pfn;

struct memblock memblock = {
	.bottom_up = false,
	.current_limit = ~(phys_addr_t)0,
	.memory = {0, INIT_MEMBLOCK_REGIONS, memblock_memory_init_regions, "memory"},
	.reserved = {0, INIT_MEMBLOCK_REGIONS, memblock_reserved_init_regions, "reserved"},
};

/* Inserts [base, base + size) keeping the regions sorted, merging what
 * touches or overlaps. */
static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size;
	unsigned long i, j;

	if (!size)
		return 0;
	if (end < base)
		end = ~(phys_addr_t)0;

	for (i = 0; i < type->cnt && type->regions[i].base + type->regions[i].size < base; i++)
		;
	/* Swallow every region that meets the new one. */
	for (j = i; j < type->cnt && type->regions[j].base <= end; j++) {
		struct memblock_region *r = &type->regions[j];

		base = min(base, r->base);
		end = max(end, r->base + r->size);
	}
	if (j == i) {
		if (type->cnt == type->max)
			return -ENOMEM;
		memmove(&type->regions[i + 1], &type->regions[i], (type->cnt - i) * sizeof(type->regions[0]));
		type->cnt++;
	} else if (j > i + 1) {
		memmove(&type->regions[i + 1], &type->regions[j], (type->cnt - j) * sizeof(type->regions[0]));
		type->cnt -= j - i - 1;
	}
	type->regions[i].base = base;
	type->regions[i].size = end - base;
	return 0;
}

int memblock_add(phys_addr_t base, phys_addr_t size) { return memblock_add_range(&memblock.memory, base, size); }

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return memblock_add_range(&memblock.reserved, base, size);
}

/* The arrays are fixed for now; they become growable with the page
 * allocator. */
void memblock_allow_resize(void) {}

void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *type = &memblock.memory;

	for (unsigned long i = 0; i < type->cnt;) {
		struct memblock_region *r = &type->regions[i];
		phys_addr_t start = round_up(r->base, align);
		phys_addr_t end = round_down(r->base + r->size, align);

		if (start >= end) {
			memmove(r, r + 1, (type->cnt - i - 1) * sizeof(*r));
			type->cnt--;
			continue;
		}
		r->base = start;
		r->size = end - start;
		i++;
	}
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }

static phys_addr_t memblock_type_size(const struct memblock_type *type)
{
	phys_addr_t total = 0;

	for (unsigned long i = 0; i < type->cnt; i++)
		total += type->regions[i].size;
	return total;
}

phys_addr_t memblock_phys_mem_size(void) { return memblock_type_size(&memblock.memory); }

static void memblock_dump(const struct memblock_type *type)
{
	pr_debug(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];

		pr_debug(" %s[%#lx]\t[%#016llx-%#016llx], %#llx bytes\n", type->name, i, r->base,
			 r->base + r->size - 1, r->size);
	}
}

void memblock_dump_all(void)
{
	pr_debug("MEMBLOCK configuration:\n");
	pr_debug(" memory size = %#llx reserved size = %#llx\n", memblock_phys_mem_size(),
		 memblock_type_size(&memblock.reserved));
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

/* Each block keeps the address it was carved from just below the aligned
 * pointer, so that it can be given back. Address limits and nodes are not
 * honoured until memblock hands out its own ranges. */
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	size_t total;
	char *raw;
	unsigned long p;

	if (!align)
		align = SMP_CACHE_BYTES;
	if (!is_power_of_2(align) || __builtin_add_overflow(size, align + sizeof(void *), &total))
		return nullptr;

	raw = (char *)kzalloc(total, GFP_KERNEL);
	if (!raw)
		return nullptr;
	p = ALIGN((unsigned long)raw + sizeof(void *), align);
	((void **)p)[-1] = raw;
	return (void *)p;
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		kfree(((void **)ptr)[-1]);
}

} // extern "C"
