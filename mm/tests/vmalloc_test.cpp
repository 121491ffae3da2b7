// Host tests of the virtual-area allocator: placement with alignment and
// windows, guard pages, merging of freed ranges (with the tree's maxima
// checked after every step), lazy release and its thresholds, the per-node
// pools and their decay, vmap blocks, congruent groups and reading block
// memory. Page tables are the host's simulated ones over its default
// memory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/radix-tree.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include "../vmalloc_internal.h"

namespace vmalloc_test {

namespace {

constexpr unsigned long K = 1024, M = 1024 * 1024;

/* A fresh allocator for each test, optionally with several nodes (one per
 * possible CPU). */
class Vmalloc : public ::testing::Test {
protected:
	// The slab cache behind the xarrays outlives a single test, so it is created once per process
	// and later fixtures find the pointer already set.
	void SetUp() override
	{
		/* vmap blocks live in xarrays, whose nodes start-up provides. */
		if (!radix_tree_node_cachep)
			radix_tree_init();
		// One node is the default, under which nothing is pooled. Tests of the pools call boot(4)
		// from their body.
		boot(1);
	}
	void TearDown() override
	{
		vmalloc_reset_for_test();
		restore_cpus();
	}

	// May run again within a test, so it first takes down whatever the previous call set up.
	// Processor 0 is left alone here and in restore_cpus(), so both loops start at 1.
	void boot(unsigned int cpus)
	{
		vmalloc_reset_for_test();
		restore_cpus();
		// Must follow restore_cpus(). When a test calls boot(4) after SetUp's boot(1), nr_cpu_ids
		// has just been put back from 1, so the host's own value is saved and not the one of the
		// earlier boot.
		saved_ids_ = nr_cpu_ids;
		for (unsigned int c = 1; c < cpus; c++)
			set_cpu_possible(c, true);
		/* As at boot: the processor numbers end after the last possible one. */
		nr_cpu_ids = cpus;
		cpus_ = cpus;
		// Comes last because the nodes are set up from the processor numbers established above.
		vmalloc_init();
	}

	// Can be called any number of times: cpus_ drops to 0 at the end, and a call with cpus_ at 0
	// returns early. Without that check the first boot() would write the unset saved_ids_, 0, into
	// nr_cpu_ids.
	void restore_cpus()
	{
		if (!cpus_)
			return;
		for (unsigned int c = 1; c < cpus_; c++)
			set_cpu_possible(c, false);
		nr_cpu_ids = saved_ids_;
		cpus_ = 0;
	}

	// Failure comes back as an error pointer, not as null, so callers test with IS_ERR or PTR_ERR.
	// __GFP_NOWARN keeps the requests that are meant to fail from filling the log.
	static struct vmap_area *alloc(unsigned long size, unsigned long align, unsigned long vstart,
				       unsigned long vend, unsigned long flags = 0)
	{
		return alloc_vmap_area(size, align, vstart, vend, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, flags,
				       nullptr);
	}

	static struct vmap_area *alloc_whole(unsigned long size, unsigned long align = PAGE_SIZE)
	{
		return alloc(size, align, VMALLOC_START, VMALLOC_END);
	}

	/* Takes an area out of its busy tree and parks it for the purge. */
	static void release_lazily(struct vmap_area *va)
	{
		// The lookup also unlinks the area, so it must run before the release and exactly once;
		// the macro evaluates it once. A failed assertion leaves only this helper, not the calling
		// test.
		ASSERT_EQ(find_unlink_vmap_area(va->va_start), va);
		free_vmap_area_noflush(va);
	}

	// Runs one purge under vmap_purge_lock. ULONG_MAX and 0 form an inverted range that covers no
	// address, so the caller adds nothing of its own. With full false, ranges may go to the pools
	// instead of the free tree. The tests rely on the result being true only if lazy areas were
	// there to purge.
	static bool purge(bool full) { Guard<struct mutex> g(&vmap_purge_lock); return __purge_vmap_area_lazy(ULONG_MAX, 0, full); }

	/* Free list sorted, disjoint, never two touching records, and every
	 * subtree maximum exact. */
	static void check_free_tree()
	{
		struct vmap_area *va, *prev = nullptr;

		list_for_each_entry(va, &free_vmap_area_list, list) {
			ASSERT_LT(va->va_start, va->va_end);
			if (prev) {
				// The comparison is strict on purpose: an end equal to the next start would mean
				// two touching records that should be one. It also proves order and disjointness
				// in the same step.
				ASSERT_LT(prev->va_end, va->va_start) << "free neighbours not merged";
			}
			prev = va;
		}
		check_max(free_vmap_area_root.rb_node);
	}

	// Works bottom up and returns the recomputed maximum, not the stored one, so one wrong record
	// does not hide or cause errors above it. A record of 2 pages with subtrees of 5 and 3 pages
	// must store 5 pages. An empty subtree counts as 0. EXPECT is used because ASSERT cannot
	// return from a function with a value.
	static unsigned long check_max(struct rb_node *n)
	{
		if (!n)
			return 0;
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		unsigned long l = check_max(n->rb_left), r = check_max(n->rb_right);
		unsigned long m = va->va_end - va->va_start;

		m = l > m ? l : m;
		m = r > m ? r : m;

		EXPECT_EQ(va->subtree_max_size, m);
		return m;
	}

	/* The free record that covers [start, end), if any. */
	static struct vmap_area *free_cover(unsigned long start, unsigned long end)
	{
		// One record has to hold the whole range, which is enough because touching records are
		// merged. A null result therefore means that some part is not free, not that all of it is
		// busy; to show that a single byte is taken, ask for a range of one byte.
		struct vmap_area *va;

		list_for_each_entry(va, &free_vmap_area_list, list)
			if (va->va_start <= start && end <= va->va_end)
				return va;
		return nullptr;
	}

	// Pools are indexed by size in pages less one, so 4-page ranges are in pool[3]. The page count
	// must be at least 1, or the index wraps.
	static unsigned long pool_len(unsigned int node, unsigned long pages)
	{
		return vmap_nodes[node].pool[pages - 1].len;
	}

	unsigned int cpus_ = 0; /* 0: not booted */
	// The value of nr_cpu_ids to put back; meaningful only while cpus_ is not 0.
	unsigned int saved_ids_ = 0;
};

TEST_F(Vmalloc, PlacementHonoursAlignmentAndWindow)
{
	// The areas of all cases stay allocated, so each later request must also fit around the
	// earlier ones in the overlapping windows.
	const unsigned long base = VMALLOC_START + 64 * M;
	struct Case {
		unsigned long size, align, vstart, vend;
	} cases[] = {
		{PAGE_SIZE, PAGE_SIZE, base, base + M},
		{3 * PAGE_SIZE, 64 * K, base + PAGE_SIZE, base + M},
		{PAGE_SIZE, 2 * M, base + PAGE_SIZE, base + 4 * M},
		{5 * PAGE_SIZE, 1, base + 3 * PAGE_SIZE, base + M},
		{M, M, base, base + 8 * M},
	};

	for (const Case &c : cases) {
		struct vmap_area *va = alloc(c.size, c.align, c.vstart, c.vend);

		ASSERT_FALSE(IS_ERR(va)) << c.size << "/" << c.align;
		EXPECT_EQ(va->va_end - va->va_start, c.size);
		EXPECT_EQ(va->va_start % c.align, 0UL);
		EXPECT_GE(va->va_start, c.vstart);
		EXPECT_LE(va->va_end, c.vend);
		// Looked up by its last byte, since any address inside an area must find it, not just its
		// start.
		EXPECT_EQ(find_vmap_area(va->va_start + c.size - 1), va);
		check_free_tree();
	}

	/* A window exactly the size with a large alignment: the exact range. */
	const unsigned long hole = base + 32 * M;
	// The cases above end at base + 8 MiB at the latest, so this range is still free.
	struct vmap_area *va = alloc(64 * K, 2 * M, hole, hole + 64 * K);

	ASSERT_FALSE(IS_ERR(va));
	EXPECT_EQ(va->va_start, hole);
}

TEST_F(Vmalloc, BadRequestsAndExhaustion)
{
	const unsigned long base = VMALLOC_START;

	// Each of the three requests breaks one rule in a window with ample room: a size of zero, a
	// size that is not a multiple of the page, and an alignment that is not a power of two.
	EXPECT_EQ(PTR_ERR(alloc(0, PAGE_SIZE, base, base + M)), -EINVAL);
	EXPECT_EQ(PTR_ERR(alloc(PAGE_SIZE + 1, PAGE_SIZE, base, base + M)), -EINVAL);
	EXPECT_EQ(PTR_ERR(alloc(PAGE_SIZE, 3 * PAGE_SIZE, base, base + M)), -EINVAL);

	/* The window holds two pages: a third request fails after the
	 * forced purge, and nothing is left half done. */
	ASSERT_FALSE(IS_ERR(alloc(PAGE_SIZE, PAGE_SIZE, base, base + 2 * PAGE_SIZE)));
	ASSERT_FALSE(IS_ERR(alloc(PAGE_SIZE, PAGE_SIZE, base, base + 2 * PAGE_SIZE)));
	EXPECT_EQ(PTR_ERR(alloc(PAGE_SIZE, PAGE_SIZE, base, base + 2 * PAGE_SIZE)), -EBUSY);
	check_free_tree();

	// After the reset vmalloc_init() has not run again, so even a well-formed request in a wide
	// window must be turned away with an error.
	vmalloc_reset_for_test();
	EXPECT_EQ(PTR_ERR(alloc(PAGE_SIZE, PAGE_SIZE, base, base + M)), -EBUSY);
}

TEST_F(Vmalloc, ArraysRefuseOverflowingSizes)
{
	// Captureless lambdas convert to plain function pointers, which gives all four calls one type
	// whether or not they take allocation flags.
	static void *(*const family[])(size_t, size_t) = {
		[](size_t n, size_t size) { return vmalloc_array(n, size); },
		[](size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); },
		[](size_t n, size_t size) { return vcalloc(n, size); },
		[](size_t n, size_t size) { return __vcalloc(n, size, GFP_KERNEL); },
	};

	for (auto *fn : family) {
		// The product is one more than SIZE_MAX and would wrap to 0, so the multiplication itself
		// has to be checked. Checking the resulting size would come too late.
		EXPECT_EQ(fn(SIZE_MAX / 2 + 1, 2), nullptr);
		void *p = fn(3, PAGE_SIZE);
		ASSERT_NE(p, nullptr);
		// Three pages of memory; the guard page is address space only and is not counted.
		EXPECT_EQ(find_vm_area(p)->nr_pages, 3u);
		vfree(p);
	}
}

// Global because the hook is a plain function and has no other way to receive the size.
size_t failing_size;

// Returning true makes the allocation fail. It matches every request of that size, so a failure is
// aimed at one structure by its size and not by counting calls.
bool fail_one_size(struct kmem_cache *, size_t size, gfp_t) { return size == failing_size; }

TEST_F(Vmalloc, FailuresUndoEverything)
{
	/* The record of the area, the page array, the area's range record. */
	const size_t failing[] = {sizeof(struct vm_struct), 3 * sizeof(struct page *), sizeof(struct vmap_area)};

	for (size_t size : failing) {
		failing_size = size;
		failslab_hook = fail_one_size;
		// Three pages make the page array exactly three pointers long, the second size in the
		// list.
		void *p = vmalloc(3 * PAGE_SIZE);

		// Removed before the checks, so that only the call under test meets failures.
		failslab_hook = nullptr;
		EXPECT_EQ(p, nullptr) << size;
		EXPECT_EQ(vmalloc_nr_pages(), 0UL);
		EXPECT_TRUE(list_empty(&vmap_nodes[0].busy.head)) << "nothing stays reserved";
	}

	failing_size = sizeof(struct vmap_area);
	failslab_hook = fail_one_size;
	// Here the error code is visible, while vmalloc() above reduces the same failure to null.
	EXPECT_EQ(PTR_ERR(alloc_whole(PAGE_SIZE)), -ENOMEM);
	failslab_hook = nullptr;

	// One page more than the machine has in total.
	EXPECT_EQ(vmalloc((totalram_pages() + 1) * PAGE_SIZE), nullptr);
	// Ranges given up by the failed calls may still be parked, so they are purged before the tree
	// is checked.
	reclaim_and_purge_vmap_areas();
	check_free_tree();
}

TEST_F(Vmalloc, ReservationsKeepAGuardPage)
{
	struct vm_struct *a = get_vm_area(3 * PAGE_SIZE, VM_VMAP);
	struct vm_struct *b = get_vm_area(PAGE_SIZE, VM_VMAP);
	struct vm_struct *c = get_vm_area(PAGE_SIZE, VM_VMAP | VM_NO_GUARD_PAGE);
	struct vm_struct *d = get_vm_area(PAGE_SIZE, VM_VMAP);

	ASSERT_TRUE(a && b && c && d);
	// Three usable pages and one guard page make 4. So the next area starts 4 pages on, while the
	// one after the unguarded area follows it after a single page.
	EXPECT_EQ(a->size, 4 * PAGE_SIZE);
	EXPECT_EQ(get_vm_area_size(a), 3 * PAGE_SIZE);
	EXPECT_EQ(a->requested_size, 3 * PAGE_SIZE);
	EXPECT_EQ((char *)b->addr, (char *)a->addr + 4 * PAGE_SIZE);
	EXPECT_EQ(c->size, PAGE_SIZE);
	EXPECT_EQ((char *)d->addr, (char *)c->addr + PAGE_SIZE);
	// The guard page belongs to its area for lookups.
	EXPECT_EQ(find_vm_area((char *)a->addr + a->size - 1), a);

	/* I/O areas are aligned to their size rounded up to a power of two. */
	struct vm_struct *io = get_vm_area(5 * PAGE_SIZE, VM_IOREMAP);

	ASSERT_TRUE(io);
	// Five pages round up to eight.
	EXPECT_EQ((unsigned long)io->addr % (8 * PAGE_SIZE), 0UL);

	// Saved now, because the record must not be read once free_vm_area() has run.
	void *a_addr = a->addr;

	for (struct vm_struct *vm : {a, b, c, d, io})
		free_vm_area(vm);
	EXPECT_EQ(find_vm_area(a_addr), nullptr);
}

TEST_F(Vmalloc, FreedRangesMergeWithBothNeighbours)
{
	const unsigned long base = VMALLOC_START + 256 * M;
	struct vmap_area *v[3];

	for (int i = 0; i < 3; i++) {
		// Each window is exactly as large as its area, which forces the three areas to lie side by
		// side.
		v[i] = alloc(4 * PAGE_SIZE, PAGE_SIZE, base + i * 4 * PAGE_SIZE, base + (i + 1) * 4 * PAGE_SIZE);
		ASSERT_FALSE(IS_ERR(v[i]));
	}
	free_vmap_area(v[0]);
	free_vmap_area(v[2]);
	check_free_tree();
	// The middle 4 pages are still busy, so no record can span all 12.
	EXPECT_EQ(free_cover(base, base + 12 * PAGE_SIZE), nullptr);
	free_vmap_area(v[1]);
	check_free_tree();
	// One page more on either side shows that the ranges joined the surrounding free space too,
	// not merely each other.
	EXPECT_NE(free_cover(base - PAGE_SIZE, base + 13 * PAGE_SIZE), nullptr);
}

TEST_F(Vmalloc, RandomAllocAndFreeKeepTheTreeExact)
{
	// A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
	std::mt19937 rng(12345);
	std::vector<struct vmap_area *> busy;
	const unsigned long base = VMALLOC_START + 512 * M, span = 64 * M;

	for (int step = 0; step < 2000; step++) {
		// Two steps in three allocate, so the window tends to fill up and requests may fail, which
		// is no error here. An empty list forces an allocation, which also keeps the modulo below
		// from dividing by zero.
		if (busy.empty() || rng() % 3) {
			unsigned long size = (1 + rng() % 64) * PAGE_SIZE;
			// From 1 to 32 pages, in powers of two.
			unsigned long align = PAGE_SIZE << (rng() % 6);
			struct vmap_area *va = alloc(size, align, base, base + span);

			if (IS_ERR(va))
				continue;
			for (struct vmap_area *o : busy)
				ASSERT_TRUE(va->va_end <= o->va_start || va->va_start >= o->va_end);
			// The area's first byte must have left the free tree; a one-byte range asks just that.
			ASSERT_EQ(free_cover(va->va_start, va->va_start + 1), nullptr);
			busy.push_back(va);
		} else {
			size_t i = rng() % busy.size();

			free_vmap_area(busy[i]);
			busy.erase(busy.begin() + (long)i);
		}
		if (step % 50 == 0) {
			// A failed assertion inside the helper only returns from the helper; this wrapper ends
			// the test at the first bad step.
			ASSERT_NO_FATAL_FAILURE(check_free_tree());
		}
	}
	for (struct vmap_area *va : busy)
		free_vmap_area(va);
	check_free_tree();
	// All 64 MiB must be one record again, so no fragment was lost or left unmerged.
	EXPECT_NE(free_cover(base, base + span), nullptr);
}

TEST_F(Vmalloc, LazyLimitGrowsWithOnlineCpus)
{
	const int saved = atomic_read(&__num_online_cpus);
	// The limit is 8192 pages for each binary digit of the processor count: 3 has two digits and
	// gives 16384 like 2, 4 has three and gives 24576, 8 has four and gives 32768.
	const std::pair<int, unsigned long> cases[] = {{1, 8192}, {2, 16384}, {3, 16384}, {4, 24576}, {8, 32768}};

	for (auto [cpus, pages] : cases) {
		atomic_set(&__num_online_cpus, cpus);
		EXPECT_EQ(lazy_max_pages(), pages) << cpus;
	}
	// The counter is global and would carry over into later tests.
	atomic_set(&__num_online_cpus, saved);
}

TEST_F(Vmalloc, LazyReleaseWaitsForThePurge)
{
	const unsigned long base = VMALLOC_START + M;
	struct vmap_area *va = alloc(2 * PAGE_SIZE, PAGE_SIZE, base, base + 2 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(va));
	EXPECT_FALSE(purge(false)) << "nothing lazy: nothing purged";
	release_lazily(va);
	// Counted in pages, not in areas.
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 2);
	EXPECT_EQ(find_vmap_area(base), nullptr);
	/* Parked, not free, until a search that finds no room forces the
	 * purge and tries again. */
	EXPECT_EQ(free_cover(base, base + PAGE_SIZE), nullptr);
	// The lazy area fills the whole window, so success is possible only after a purge.
	struct vmap_area *again = alloc(PAGE_SIZE, PAGE_SIZE, base, base + 2 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(again->va_start, base);
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
}

TEST_F(Vmalloc, PurgeReturnsRangesToTheFreeTree)
{
	const unsigned long base = VMALLOC_START + M;
	struct vmap_area *a = alloc(PAGE_SIZE, PAGE_SIZE, base, base + 8 * PAGE_SIZE);
	struct vmap_area *b = alloc(PAGE_SIZE, PAGE_SIZE, base, base + 8 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	release_lazily(a);
	release_lazily(b);
	// Both are unlinked from the busy tree but not yet free.
	EXPECT_EQ(free_cover(base, base + 2 * PAGE_SIZE), nullptr);
	EXPECT_TRUE(purge(false));
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
	EXPECT_NE(free_cover(base, base + 2 * PAGE_SIZE), nullptr);
	check_free_tree();
}

TEST_F(Vmalloc, DrainStartsAboveTheLimitNotAtIt)
{
	const unsigned long limit = lazy_max_pages();
	struct vmap_area *big = alloc_whole(limit * PAGE_SIZE);
	struct vmap_area *one = alloc_whole(PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(big) || IS_ERR(one));
	release_lazily(big);
	// Exactly at the limit nothing happens yet; the single page released next takes the count to
	// limit + 1.
	EXPECT_EQ((unsigned long)atomic_long_read(&vmap_lazy_nr), limit);
	release_lazily(one);
	/* Work runs where it is queued: the drain is done already. */
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
}

TEST_F(Vmalloc, EarlyAreasAreBusyAndTheRestIsFree)
{
	// Static because the allocator keeps pointers to them, and TearDown resets it after the test
	// body has returned.
	static struct vm_struct early1, early2;

	// Early areas must be registered before vmalloc_init(), which SetUp has already run, so the
	// allocator is taken back to its state before that.
	vmalloc_reset_for_test();
	early1.size = 4 * PAGE_SIZE;
	early2.size = 2 * PAGE_SIZE;
	vm_area_register_early(&early1, PAGE_SIZE);
	// The first area ends 4 pages in, and rounding up to the alignment of 16 pages places this one
	// at page 16.
	vm_area_register_early(&early2, 16 * PAGE_SIZE);
	EXPECT_EQ((unsigned long)early1.addr, VMALLOC_START);
	EXPECT_EQ((unsigned long)early2.addr, VMALLOC_START + 16 * PAGE_SIZE);
	vmalloc_init();

	EXPECT_EQ(find_vm_area(early1.addr), &early1);
	EXPECT_EQ(find_vm_area((char *)early2.addr + PAGE_SIZE), &early2);
	// The free space starts at 1, so address 0 is never handed out.
	EXPECT_NE(free_cover(1, VMALLOC_START), nullptr);
	EXPECT_NE(free_cover(VMALLOC_START + 4 * PAGE_SIZE, VMALLOC_START + 16 * PAGE_SIZE), nullptr);
	// Page 16 plus the 2 pages of the second area gives 18.
	EXPECT_NE(free_cover(VMALLOC_START + 18 * PAGE_SIZE, ULONG_MAX), nullptr);
	check_free_tree();
}

TEST_F(Vmalloc, PoolsServeTheNextRequestOfTheSameSize)
{
	boot(4);
	ASSERT_EQ(nr_vmap_nodes, 4U);

	/* One page first, so the next area is not 64 KiB aligned. */
	ASSERT_FALSE(IS_ERR(alloc_whole(PAGE_SIZE)));
	struct vmap_area *va = alloc_whole(4 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(va));
	const unsigned long start = va->va_start;

	// The bits above the low eight hold the node number plus one, so 1 means node 0 and 0 means no
	// node.
	EXPECT_EQ(va->flags >> 8, 1UL) << "tagged with the allocating CPU's node";
	release_lazily(va);
	EXPECT_TRUE(purge(false));
	// The purge put the range into the node's pool, which is why the free tree does not cover it
	// below.
	EXPECT_EQ(pool_len(0, 4), 1UL);
	EXPECT_EQ(free_cover(start, start + 4 * PAGE_SIZE), nullptr);

	/* A pooled record misaligned for the request stays in the pool. */
	ASSERT_NE(start % (64 * K), 0UL);
	struct vmap_area *aligned = alloc_whole(4 * PAGE_SIZE, 64 * K);

	ASSERT_FALSE(IS_ERR(aligned));
	EXPECT_NE(aligned->va_start, start);
	EXPECT_EQ(pool_len(0, 4), 1UL);
	struct vmap_area *again = alloc_whole(4 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(again));
	// The plain request takes the pooled range itself, at the same address, and leaves the pool
	// empty.
	EXPECT_EQ(again->va_start, start);
	EXPECT_EQ(pool_len(0, 4), 0UL);
}

TEST_F(Vmalloc, PoolsDecayByAQuarterAndAllWhenSmall)
{
	boot(4);
	const struct {
		unsigned int records;
		unsigned long after_one_purge;
	} cases[] = {{8, 6}, {3, 0}, {1, 0}};

	for (const auto &c : cases) {
		std::vector<struct vmap_area *> vas;

		for (unsigned int i = 0; i < c.records; i++) {
			vas.push_back(alloc_whole(PAGE_SIZE));
			ASSERT_FALSE(IS_ERR(vas.back()));
		}
		for (struct vmap_area *va : vas)
			release_lazily(va);
		EXPECT_TRUE(purge(false));
		// The purge that fills the pool does not shrink the newcomers; decay shows only on the
		// next one.
		ASSERT_EQ(pool_len(0, 1), c.records);
		EXPECT_EQ(vmap_node_shrink_count(), c.records);
		/* Nothing lazy: still a decay, and no purge reported. */
		EXPECT_FALSE(purge(false));
		EXPECT_EQ(pool_len(0, 1), c.after_one_purge) << c.records;
		// Unlike the decay, this empties the pools completely, so the next case starts from an
		// empty one.
		vmap_node_shrink_scan();
		EXPECT_EQ(pool_len(0, 1), 0UL);
		check_free_tree();
	}
}

TEST_F(Vmalloc, ForcedPurgeBypassesAndEmptiesThePools)
{
	boot(4);
	struct vmap_area *a = alloc_whole(2 * PAGE_SIZE);
	struct vmap_area *b = alloc_whole(2 * PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	// Taken before the release, as the records may be gone after the purge.
	const unsigned long sa = a->va_start, sb = b->va_start;

	release_lazily(a);
	EXPECT_TRUE(purge(false));
	ASSERT_EQ(pool_len(0, 2), 1UL);
	release_lazily(b);
	// One range is pooled and the other still parked; the forced purge must bring both back to the
	// free tree.
	reclaim_and_purge_vmap_areas();
	EXPECT_EQ(pool_len(0, 2), 0UL);
	EXPECT_NE(free_cover(sa, sa + 2 * PAGE_SIZE), nullptr);
	EXPECT_NE(free_cover(sb, sb + 2 * PAGE_SIZE), nullptr);
	check_free_tree();
}

TEST_F(Vmalloc, SingleNodeNeverPools)
{
	struct vmap_area *va = alloc_whole(PAGE_SIZE);

	ASSERT_FALSE(IS_ERR(va));
	// With a single node the area carries no node tag, so the purge sends it straight to the free
	// tree.
	EXPECT_EQ(va->flags >> 8, 0UL);
	const unsigned long start = va->va_start;

	release_lazily(va);
	EXPECT_TRUE(purge(false));
	EXPECT_EQ(vmap_node_shrink_count(), 0UL);
	EXPECT_NE(free_cover(start, start + PAGE_SIZE), nullptr);
}

/* vm_map_ram over pages of the host's default memory. */
class VmapBlocks : public Vmalloc {
protected:
	void SetUp() override
	{
		Vmalloc::SetUp();
		for (auto &p : pages_) {
			// If this fails, the test body is skipped but TearDown still runs; the array starts
			// out null, so only pages that were obtained are freed.
			p = alloc_page(GFP_KERNEL);
			ASSERT_NE(p, nullptr);
		}
	}
	void TearDown() override
	{
		// The allocator goes first, so that its mappings are dropped while the pages they point to
		// still exist.
		Vmalloc::TearDown();
		for (auto *p : pages_)
			if (p)
				__free_page(p);
	}

	// 64 pages are the most that a block serves, so 65 is the smallest request that gets an area
	// of its own.
	struct page *pages_[65] = {};
};

TEST_F(VmapBlocks, SmallRequestsShareABlock)
{
	char *p[4];

	for (int i = 0; i < 4; i++) {
		// The same pages are mapped four times at different addresses. Four times 64 uses up all
		// 256 pages of a block.
		p[i] = (char *)vm_map_ram(pages_, 64, NUMA_NO_NODE);
		ASSERT_NE(p[i], nullptr);
		EXPECT_EQ(p[i], p[0] + i * 64 * PAGE_SIZE);
	}
	struct vmap_block *vb = vmap_block_of((unsigned long)p[0]);

	ASSERT_NE(vb, nullptr);
	EXPECT_EQ(vb->free, 0UL);
	EXPECT_EQ(vb->free_list.prev, LIST_POISON2) << "a full block leaves its CPU's free list";
	EXPECT_EQ(vmalloc_to_page(p[2] + 5 * PAGE_SIZE), pages_[5]);

	/* A fifth request opens a new block. */
	char *q = (char *)vm_map_ram(pages_, 1, NUMA_NO_NODE);

	ASSERT_NE(q, nullptr);
	EXPECT_NE(vmap_block_of((unsigned long)q), vb);

	/* The last live mapping of a full block frees it at once. */
	for (int i = 0; i < 4; i++)
		vm_unmap_ram(p[i], 64);
	EXPECT_EQ(vmap_block_of((unsigned long)p[0]), nullptr);
	EXPECT_EQ(vmalloc_to_page(p[2] + 5 * PAGE_SIZE), nullptr);
	vm_unmap_ram(q, 1);
}

TEST_F(VmapBlocks, RequestsRoundUpToAPowerOfTwo)
{
	char *p = (char *)vm_map_ram(pages_, 3, NUMA_NO_NODE);

	ASSERT_NE(p, nullptr);
	struct vmap_block *vb = vmap_block_of((unsigned long)p);

	ASSERT_NE(vb, nullptr);
	// Three pages take four slots, as a block hands out only powers of two.
	EXPECT_EQ(vb->free, VMAP_BBMAP_BITS - 4);
	EXPECT_EQ(vmalloc_to_page(p + 3 * PAGE_SIZE), nullptr) << "the fourth page is reserved, not mapped";
	vm_unmap_ram(p, 3);
	// The whole rounded run turns dirty, and the slots are not added back to the free count. The
	// block survives because it still has unused pages, so its pointer may be read here.
	EXPECT_EQ(vb->dirty, 4UL);
	EXPECT_EQ(vb->dirty_min, 0UL);
	EXPECT_EQ(vb->dirty_max, 4UL);
}

TEST_F(VmapBlocks, LargeRequestsGetTheirOwnArea)
{
	char *p = (char *)vm_map_ram(pages_, 65, NUMA_NO_NODE);

	ASSERT_NE(p, nullptr);
	EXPECT_EQ(vmap_block_of((unsigned long)p), nullptr);
	struct vmap_area *va = find_vmap_area((unsigned long)p);

	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va->flags & VMAP_FLAGS_MASK, VMAP_AREA_RAM);
	// Without a vm_struct, vfree() has nothing to work on; such a mapping is undone by
	// vm_unmap_ram().
	EXPECT_EQ(va->vm, nullptr);
	EXPECT_EQ(vmalloc_to_page(p + 64 * PAGE_SIZE), pages_[64]);
	vm_unmap_ram(p, 65);
	EXPECT_EQ(find_vmap_area((unsigned long)p), nullptr);
	// Parked with its 65 pages and no guard page, still below the lazy limit.
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 65);
}

TEST_F(VmapBlocks, FragmentedBlocksArePurgedOnlyWhenForcedOrNearlyFull)
{
	/* 156 pages handed out and all unmapped: 100 never-used pages left. */
	std::vector<char *> maps;

	for (int i = 0; i < 2; i++)
		maps.push_back((char *)vm_map_ram(pages_, 64, NUMA_NO_NODE));
	maps.push_back((char *)vm_map_ram(pages_, 16, NUMA_NO_NODE));
	maps.push_back((char *)vm_map_ram(pages_, 8, NUMA_NO_NODE));
	maps.push_back((char *)vm_map_ram(pages_, 4, NUMA_NO_NODE));
	for (char *m : maps)
		ASSERT_NE(m, nullptr);
	struct vmap_block *vb = vmap_block_of((unsigned long)maps[0]);

	ASSERT_NE(vb, nullptr);
	// 64 + 64 + 16 + 8 + 4 is 156, and 256 - 156 leaves 100. Every size is a power of two, so
	// rounding adds nothing.
	ASSERT_EQ(vb->free, 100UL);
	vm_unmap_ram(maps[0], 64);
	vm_unmap_ram(maps[1], 64);
	vm_unmap_ram(maps[2], 16);
	vm_unmap_ram(maps[3], 8);
	vm_unmap_ram(maps[4], 4);

	// Flushes without forcing: with 100 pages still to hand out, the block is worth keeping.
	vm_unmap_aliases();
	EXPECT_EQ(vmap_block_of((unsigned long)maps[0]), vb);
	EXPECT_EQ(vb->dirty_max, 0UL) << "the dirty range was flushed";
	reclaim_and_purge_vmap_areas();
	EXPECT_EQ(vmap_block_of((unsigned long)maps[0]), nullptr);
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
}

TEST_F(VmapBlocks, VfreeRefusesAMappingWithoutAnArea)
{
	// Must exist before the call whose message it collects.
	LogCapture log;
	char *p = (char *)vm_map_ram(pages_, 65, NUMA_NO_NODE);

	ASSERT_NE(p, nullptr);
	vfree(p);
	EXPECT_NE(log.text().find("Trying to vfree() nonexistent vm area"), std::string::npos);
	/* Still mapped and still findable: its owner unmaps it. */
	EXPECT_NE(find_vmap_area((unsigned long)p), nullptr);
	EXPECT_EQ(vmalloc_to_page(p), pages_[0]);
	vm_unmap_ram(p, 65);
}

TEST_F(VmapBlocks, ReadingABlockSeesOnlyLivePages)
{
	for (int i = 0; i < 8; i++)
		memset(page_address(pages_[i]), 'A' + i, PAGE_SIZE);
	char *p = (char *)vm_map_ram(pages_, 8, NUMA_NO_NODE);
	// Takes slots 8 and 9, directly behind the first mapping, so that unmapping it leaves a dead
	// run next to a live one.
	char *q = (char *)vm_map_ram(pages_, 2, NUMA_NO_NODE);

	ASSERT_TRUE(p && q);
	vm_unmap_ram(q, 2);

	struct Case {
		long from;  /* bytes from p */
		size_t len;
		std::string want;
	} cases[] = {
		/* From the middle of a multi-page run. */
		{2 * (long)PAGE_SIZE + 10, 4, "CCCC"},
		{3 * (long)PAGE_SIZE - 2, 4, std::string("CC") + "DD"},
		/* The unmapped run after it, and past the block's live runs. */
		{8 * (long)PAGE_SIZE - 1, 3, std::string("H") + std::string(2, '\0')},
		{12 * (long)PAGE_SIZE, 3, std::string(3, '\0')},
	};

	for (const Case &c : cases) {
		// Filled with x so that the expected zeros must really have been written.
		std::string buf(c.len, 'x');
		struct kvec kv = {buf.data(), buf.size()};
		struct iov_iter iter;

		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, buf.size());
		EXPECT_EQ(vread_iter(&iter, p + c.from, c.len), (long)c.len);
		EXPECT_EQ(buf, c.want) << c.from;
	}
	vm_unmap_ram(p, 8);
}

TEST_F(VmapBlocks, InfoListsBusyThenUnpurged)
{
	char *p = (char *)vm_map_ram(pages_, 65, NUMA_NO_NODE);
	void *v = vmalloc(3 * PAGE_SIZE);

	ASSERT_TRUE(p && v);
	vm_unmap_ram(p, 65);

	char text[4096] = {};
	struct seq_file m = {};

	// A hand-made seq_file needs just a buffer and its size; count starts at 0 and then gives the
	// length of the text.
	m.buf = text;
	m.size = sizeof(text);
	vmalloc_info_show(&m, nullptr);
	std::string s(text, m.count);

	EXPECT_NE(s.find(" pages=3 vmalloc"), std::string::npos) << s;
	size_t unpurged = s.find("unpurged vm_area");

	// Must be fatal: npos is the largest value and would satisfy the order check below.
	ASSERT_NE(unpurged, std::string::npos) << s;
	EXPECT_GT(unpurged, s.find("vmalloc")) << "lazy areas come last";
	vfree(v);
}

TEST_F(VmapBlocks, PageTableErrorsAreReported)
{
	struct vm_struct *plain = get_vm_area(2 * PAGE_SIZE, VM_VMAP);
	struct vm_struct *io = get_vm_area(2 * PAGE_SIZE, VM_IOREMAP);
	struct vm_struct *sparse = get_vm_area(4 * PAGE_SIZE, VM_SPARSE_AREA);

	ASSERT_TRUE(plain && io && sparse);
	const unsigned long pa = (unsigned long)plain->addr, ia = (unsigned long)io->addr;
	const unsigned long sa = (unsigned long)sparse->addr;

	EXPECT_EQ(ioremap_page_range(pa, pa + 2 * PAGE_SIZE, 0, PAGE_KERNEL), -EINVAL);
	// An I/O range has to fill its area exactly; one page of two is refused.
	EXPECT_EQ(ioremap_page_range(ia, ia + PAGE_SIZE, 0, PAGE_KERNEL), -ERANGE);

	/* Mapping a page array over live entries is refused, not a crash. */
	ASSERT_EQ(vmap_small_pages_range_noflush(pa, pa + 2 * PAGE_SIZE, PAGE_KERNEL, pages_), 0);
	EXPECT_EQ(vmap_small_pages_range_noflush(pa, pa + PAGE_SIZE, PAGE_KERNEL, pages_ + 5), -EBUSY);
	EXPECT_EQ(vmalloc_to_page((void *)(pa + PAGE_SIZE)), pages_[1]);

	/* Sparse areas are filled piecewise, inside their usable size. */
	EXPECT_EQ(vm_area_map_pages(plain, pa, pa + PAGE_SIZE, pages_), -EINVAL);
	// Pages 3 and 4 are asked for, but only 0 to 3 are usable; the fifth page is the guard.
	EXPECT_EQ(vm_area_map_pages(sparse, sa + 3 * PAGE_SIZE, sa + 5 * PAGE_SIZE, pages_), -ERANGE);
	EXPECT_EQ(vm_area_map_pages(sparse, sa + 2 * PAGE_SIZE, sa + 3 * PAGE_SIZE, pages_ + 7), 0);
	EXPECT_EQ(vmalloc_to_page((void *)(sa + 2 * PAGE_SIZE)), pages_[7]);
	// Only page 2 was filled, the rest of the sparse area stays unmapped.
	EXPECT_EQ(vmalloc_to_page((void *)sa), nullptr);
	vm_area_unmap_pages(sparse, sa + 2 * PAGE_SIZE, sa + 3 * PAGE_SIZE);
	EXPECT_EQ(vmalloc_to_page((void *)(sa + 2 * PAGE_SIZE)), nullptr);

	for (struct vm_struct *vm : {plain, io, sparse})
		free_vm_area(vm);
	EXPECT_EQ(vmalloc_to_page((void *)pa), nullptr);
}

TEST_F(Vmalloc, OwnerReportNamesTheRegion)
{
	LogCapture log;
	char *p = (char *)vmalloc(3 * PAGE_SIZE);

	ASSERT_NE(p, nullptr);
	EXPECT_EQ(vmalloc_nr_pages(), 3UL);
	// Any address inside the memory will do, not just the start.
	EXPECT_TRUE(vmalloc_dump_obj(p + PAGE_SIZE + 8));
	EXPECT_NE(log.text().find(" 3-page vmalloc region starting at 0x"), std::string::npos) << log.text();
	EXPECT_FALSE(vmalloc_dump_obj(p + 3 * PAGE_SIZE + 8)) << "the guard page belongs to no report";
	vfree(p);
	EXPECT_FALSE(vmalloc_dump_obj(p));
}

TEST_F(Vmalloc, CongruentGroupsForThePerCpuAllocator)
{
	// Relative to the base the members cover 0 to 1, 4 to 5 and 2 to 4 MiB. They are not in
	// ascending order, and 1 to 2 MiB is a gap, so the group spans 5 MiB.
	const unsigned long offsets[] = {0, 4 * M, 2 * M};
	const size_t sizes[] = {M, M, 2 * M};
	const unsigned long end = VMALLOC_END & ~(M - 1);

	/* Something busy right under the window's end pushes the group down. */
	struct vmap_area *top = alloc(2 * M, M, end - 3 * M, end);

	ASSERT_FALSE(IS_ERR(top));
	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, M);

	ASSERT_NE(vms, nullptr);
	// The first offset is 0, so the first member's address is the base of the group.
	const unsigned long base = (unsigned long)vms[0]->addr;

	for (int i = 0; i < 3; i++) {
		// Results keep the caller's order, and all members share one base.
		EXPECT_EQ((unsigned long)vms[i]->addr, base + offsets[i]);
		EXPECT_EQ(vms[i]->size, sizes[i]);
		EXPECT_EQ(vms[i]->flags, VM_VMALLOC);
		EXPECT_EQ(find_vm_area(vms[i]->addr), vms[i]);
	}
	EXPECT_EQ(base % M, 0UL);
	EXPECT_LE(base + 5 * M, top->va_start);
	EXPECT_GT(base + 5 * M + 4 * M, top->va_start) << "as high as fits";
	check_free_tree();

	pcpu_free_vm_areas(vms, 3);
	// The members were released lazily, so there must be something to purge.
	EXPECT_TRUE(purge(false));
	check_free_tree();
}

} // namespace

} // namespace vmalloc_test
