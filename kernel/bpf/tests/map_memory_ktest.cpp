// In-kernel tests of map memory: a map made by a task lent a memory group
// records that group, and what is allocated for the map later, from a task
// of another group, is charged to it until freed; a failed page batch
// leaves nothing charged; areas come from the object allocator up to eight
// pages and from the virtual-area allocator above, and mappable ones
// always from the latter, page-aligned and charged.
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/numa.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/vmalloc.h>

#include "../../../mm/tests/memcg_fixture.h"

namespace bpf_map_memory_ktest {

using memcg_fixture::drained_to;
using memcg_fixture::drained_within;
using memcg_fixture::Group;

constexpr u32 kValues = 256;
/* The array's one area: its record and kValues page-sized values. */
constexpr unsigned long kAreaPages = (sizeof(struct bpf_array) + kValues * PAGE_SIZE + PAGE_SIZE - 1) / PAGE_SIZE;
/* Room for the small records a map's creation may charge beside its area
 * once objects are charged too. */
constexpr unsigned long kSlack = 4;

/* An array map made while memcg is lent to this task, as a task of that
 * group would make it; its descriptor or a negative error. */
static int array_made_in(struct mem_cgroup *memcg)
{
	union bpf_attr attr;
	struct mem_cgroup *old;
	int fd;

	memset(&attr, 0, sizeof(attr));
	attr.map_type = BPF_MAP_TYPE_ARRAY;
	attr.key_size = 4;
	attr.value_size = PAGE_SIZE;
	attr.max_entries = kValues;
	old = set_active_memcg(memcg);
	fd = kern_sys_bpf(BPF_MAP_CREATE, &attr, sizeof(attr));
	set_active_memcg(old);
	return fd;
}

static bool all_zero(const void *p, size_t n)
{
	const u8 *b = (const u8 *)p;

	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

KTEST(bpf_map, memory_of_a_map_is_charged_to_the_group_it_was_made_in_until_freed)
{
	Group g;

	KTEST_ASSERT(t, g.make("ktest_bpf_map_memcg"));
	KTEST_ASSERT(t, memcg_bpf_enabled());
	KTEST_ASSERT(t, drained_to(g, 0));

	const int fd = array_made_in(g.memcg);
	KTEST_ASSERT(t, fd >= 0);
	struct bpf_map *map = bpf_map_get((u32)fd);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT(t, map->objcg == rcu_dereference_protected(g.memcg->objcg, true));
	KTEST_EXPECT(t, drained_within(g, kAreaPages, kAreaPages + kSlack));
	const unsigned long base = g.usage();

	/* This task stays in the root group: the map's group is charged. */
	struct page *pages[4] = {};
	KTEST_EXPECT_EQ(t, bpf_map_alloc_pages(map, GFP_KERNEL, NUMA_NO_NODE, 4, pages), 0);
	KTEST_EXPECT(t, drained_to(g, base + 4));
	void *obj = bpf_map_kmalloc_node(map, 4 * PAGE_SIZE, GFP_KERNEL, NUMA_NO_NODE);
	KTEST_EXPECT(t, obj != nullptr);
	KTEST_EXPECT(t, drained_to(g, base + 8));
	kfree(obj);
	for (struct page *page : pages)
		if (page)
			__free_page(page);
	KTEST_EXPECT(t, drained_to(g, base));

	/* With room for two more pages, a batch of four fails at the third
	 * and gives the first two back. */
	WRITE_ONCE(g.memcg->memory.max, base + 2);
	memset(pages, 0, sizeof(pages));
	KTEST_EXPECT_EQ(t, bpf_map_alloc_pages(map, GFP_NOWAIT, NUMA_NO_NODE, 4, pages), -ENOMEM);
	WRITE_ONCE(g.memcg->memory.max, PAGE_COUNTER_MAX);
	KTEST_EXPECT(t, drained_to(g, base));

	/* A count whose product with the size overflows allocates nothing. */
	KTEST_EXPECT(t, bpf_map_kvcalloc(map, SIZE_MAX / 8 + 1, 16, GFP_KERNEL) == nullptr);
	KTEST_EXPECT(t, drained_to(g, base));

	/* The area goes with the map's deferred free, once the descriptor's
	 * last put has run as it would on the way back to user space. */
	bpf_map_put(map);
	close_fd((unsigned int)fd);
	task_work_run();
	KTEST_EXPECT(t, drained_within(g, 0, 0, 30000));
}

KTEST(bpf_map, areas_up_to_eight_pages_are_objects_and_mappable_ones_are_charged_virtual_areas)
{
	Group g;

	KTEST_ASSERT(t, g.make("ktest_bpf_map_area"));
	KTEST_ASSERT(t, drained_to(g, 0));

	struct area_case {
		u64 size;
		bool mmapable;
		bool virtual_area;
	};
	static const area_case cases[] = {
		{PAGE_SIZE << 3, false, false},
		{(PAGE_SIZE << 3) + 1, false, true},
		{PAGE_SIZE, true, true},
		{PAGE_SIZE << 4, true, true},
	};
	for (const area_case &c : cases) {
		struct mem_cgroup *old = set_active_memcg(g.memcg);
		void *area = c.mmapable ? bpf_map_area_mmapable_alloc(c.size, NUMA_NO_NODE)
					: bpf_map_area_alloc(c.size, NUMA_NO_NODE);
		set_active_memcg(old);
		KTEST_ASSERT(t, area != nullptr);
		KTEST_EXPECT_EQ(t, is_vmalloc_addr(area), c.virtual_area);
		KTEST_EXPECT(t, all_zero(area, c.size));
		if (c.mmapable) {
			KTEST_EXPECT_EQ(t, (unsigned long)area % PAGE_SIZE, 0UL);
			KTEST_EXPECT(t, find_vm_area(area) && (find_vm_area(area)->flags & VM_USER));
		}
		/* Whole pages are charged whichever allocator serves them. */
		const unsigned long pages = (unsigned long)((c.size + PAGE_SIZE - 1) / PAGE_SIZE);
		KTEST_EXPECT(t, drained_within(g, pages, pages + 1));
		bpf_map_area_free(area);
		KTEST_EXPECT(t, drained_to(g, 0));
	}

	KTEST_EXPECT(t, bpf_map_area_alloc(U64_MAX, NUMA_NO_NODE) == nullptr);
}

} // namespace bpf_map_memory_ktest
