// The host's memory behind per-CPU chunks.
//
// The host has no linked per-CPU section: its static per-CPU variables are
// ordinary globals, reached with a zero offset. The first chunk is built
// the same way as on the machine, over a group of units in host memory
// with a stand-in static area at the head of each unit, and each unit's
// start serves as the section start (the base unit's offset is zero, so
// the static variables keep working). Chunks made at run time are host
// mappings whose pages are inaccessible until populated, so a touch of an
// unpopulated page faults as it would on the machine.
#include <sys/mman.h>
#include <vector>

#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include <host/percpu.h>

#include "../../mm/percpu-internal.h"

namespace {

/* Bytes of the stand-in static area: deliberately not a granule multiple,
 * so the reserved and dynamic areas start where the machine's rounding
 * would put them. */
constexpr size_t host_static_size = 3 * PAGE_SIZE + 6;
alignas(PAGE_SIZE) char host_static_image[host_static_size];

/* Boot memory: one reservation carved from the bottom; releases only
 * count, the memory goes back when a test drops its whole state. */
constexpr size_t boot_arena_size = 256UL << 20;

struct BootArena {
	char *base = nullptr;
	size_t used = 0;
};

std::vector<BootArena> boot_arenas;

struct HostChunk {
	struct pcpu_chunk *chunk;
	char *area;
	size_t size;
};

std::vector<HostChunk> host_chunks;

bool boot_new_arena(void)
{
	void *p = mmap(nullptr, boot_arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
		       0);

	if (p == MAP_FAILED)
		return false;
	boot_arenas.push_back({(char *)p, 0});
	return true;
}

char *boot_carve(size_t size, size_t align)
{
	if (boot_arenas.empty() && !boot_new_arena())
		return nullptr;
	BootArena &a = boot_arenas.back();
	unsigned long start = ALIGN((unsigned long)a.base + a.used, align ? align : 1);
	size_t used = start + size - (unsigned long)a.base;

	if (used > boot_arena_size)
		return nullptr;
	a.used = used;
	memset((void *)start, 0, size);
	return (char *)start;
}

} // namespace

extern "C" {

int pcpu_host_fail_populate; /* populations left to fail */
int pcpu_host_fail_create;   /* chunk creations left to fail */
int pcpu_host_tlb_flushes;

void *pcpu_boot_alloc(size_t size, size_t align) { return boot_carve(size, align); }
void pcpu_boot_free(void *ptr, size_t size) {}
void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	return boot_carve(size, align);
}
void pcpu_fc_free(void *ptr, size_t size) {}

char *pcpu_static_start(void)
{
	alignas(PAGE_SIZE) static char anchor[PAGE_SIZE];

	return pcpu_base_addr ? (char *)pcpu_base_addr : anchor;
}

size_t pcpu_static_size(void) { return host_static_size; }
const void *pcpu_static_image(void) { return host_static_image; }
unsigned long pcpu_vmalloc_size(void) { return (32UL << 40) - 1; }

struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk;
	size_t span = 0;
	void *area;

	if (pcpu_host_fail_create > 0) {
		pcpu_host_fail_create--;
		return nullptr;
	}
	chunk = pcpu_alloc_chunk(gfp);
	if (!chunk)
		return nullptr;
	for (int g = 0; g < pcpu_nr_groups; g++)
		span = max(span, pcpu_group_offsets[g] + pcpu_group_sizes[g]);
	span -= pcpu_group_offsets[0];
	area = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (area == MAP_FAILED) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = area;
	chunk->base_addr = (char *)area - pcpu_group_offsets[0];
	host_chunks.push_back({chunk, (char *)area, span});
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	for (auto it = host_chunks.begin(); it != host_chunks.end(); ++it) {
		if (it->chunk == chunk) {
			munmap(it->area, it->size);
			host_chunks.erase(it);
			break;
		}
	}
	pcpu_free_chunk(chunk);
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu;

	if (pcpu_host_fail_populate > 0) {
		pcpu_host_fail_populate--;
		return -ENOMEM;
	}
	for_each_possible_cpu(cpu)
		BUG_ON(mprotect(pcpu_chunk_addr(chunk, cpu, page_start), (size_t)(page_end - page_start) << PAGE_SHIFT,
				PROT_READ | PROT_WRITE));
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		void *addr = pcpu_chunk_addr(chunk, cpu, page_start);
		size_t len = (size_t)(page_end - page_start) << PAGE_SHIFT;

		BUG_ON(mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
		       MAP_FAILED);
	}
}

void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end) { pcpu_host_tlb_flushes++; }

struct pcpu_chunk *pcpu_mapped_chunk(void *addr)
{
	for (const HostChunk &c : host_chunks)
		if ((char *)addr >= c.area && (char *)addr < c.area + c.size)
			return c.chunk;
	return nullptr;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr) { return (phys_addr_t)(unsigned long)addr; }

/* The machine's pages are mapped one by one into the vmalloc area; the
 * host has no such mapping to offer. */
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn) { return -EINVAL; }

/* The host's start-up: one embedded group, page-sized atoms. */
void pcpu_host_setup_first_chunk(void)
{
	unsigned int cpu;
	int rc;

	if (pcpu_first_chunk)
		return;
	rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr, nullptr);
	BUG_ON(rc);
	for_each_possible_cpu(cpu)
		__per_cpu_offset[cpu] = (unsigned long)pcpu_base_addr - (unsigned long)pcpu_static_start() +
					pcpu_unit_offsets[cpu];
}

/* Host tests build allocators of their own: boot memory from a fresh
 * arena after a mark, and the release of everything carved after it. */
size_t pcpu_host_boot_mark(void)
{
	size_t mark = boot_arenas.size();

	BUG_ON(!boot_new_arena());
	return mark;
}

void pcpu_host_boot_release(size_t mark)
{
	while (boot_arenas.size() > mark) {
		munmap(boot_arenas.back().base, boot_arena_size);
		boot_arenas.pop_back();
	}
}

} // extern "C"
