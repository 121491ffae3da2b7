/*
 * Tests the slab allocator and helpers built on it: kmalloc size classes, named caches, krealloc,
 * kvmalloc, string duplicates and the slabinfo text. The tests call the ordinary entry points,
 * then read the allocator's own records, tracing an object back to its slab and cache through its
 * folio. Several processors are imitated on one thread by rewriting the current processor number,
 * so a cache's per-processor state can be driven and inspected step by step. Some tests switch
 * program-wide settings such as slab_state, slab_nomerge, failslab_hook or nr_cpu_ids, and set
 * them back once the step that needs them is over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/log_capture.h>

#include <arch/current.h>
#include <arch/sections.h>
#include <korvu/err.h>
#include <korvu/mm.h>
#include <korvu/radix-tree.h>
#include <korvu/seq_file.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <korvu/vmstat.h>

#include "../slab.h"
#include "../vmalloc_internal.h"

namespace slab_test {

namespace {

/* Runs the allocator as simulated processor cpu while it lives. */
class OnCpu {
public:
	// Reads the old number before setting the new one, so nested guards unwind in the right order.
	explicit OnCpu(int cpu) : saved_(this_cpu_read(pcpu_hot.cpu_number)) { set(cpu); }
	// Runs on every way out of the scope, including the early return a failed ASSERT makes.
	~OnCpu() { set(saved_); }
	static void set(int cpu) { this_cpu_write(pcpu_hot.cpu_number, cpu); }

private:
	int saved_;
};

// Returns null for memory that came straight from the page allocator, such as a kmalloc block
// above the largest class. Callers that use the result unchecked pass live slab objects.
struct slab *slab_of(const void *p)
{
	struct folio *folio = virt_to_folio(p);

	return folio_test_slab(folio) ? folio_slab(folio) : nullptr;
}

// The placeholder lets a string comparison fail with a readable message where a null slab would
// crash the test.
const char *cache_name_of(const void *p)
{
	struct slab *slab = slab_of(p);

	return slab ? slab->slab_cache->name : "(not a slab)";
}

// The row with both __GFP_RECLAIMABLE and __GFP_ACCOUNT expects the rcl cache, so reclaimable
// outranks accounted when the cache is picked.
TEST(Kmalloc, SizeClassesNamesAndAlignment)
{
	static const struct {
		size_t size;
		gfp_t flags;
		const char *cache;
		// The alignment is the largest power of two that divides the class size: 96 is 3 * 32, so
		// 32; 192 is 3 * 64, so 64; a power of two is aligned to itself.
		size_t class_size, align;
	} cases[] = {
		{1, GFP_KERNEL, "kmalloc-8", 8, 8},
		{8, GFP_KERNEL, "kmalloc-8", 8, 8},
		{9, GFP_KERNEL, "kmalloc-16", 16, 16},
		{24, GFP_KERNEL, "kmalloc-32", 32, 32},
		{64, GFP_KERNEL, "kmalloc-64", 64, 64},
		{65, GFP_KERNEL, "kmalloc-96", 96, 32},
		{96, GFP_KERNEL, "kmalloc-96", 96, 32},
		{97, GFP_KERNEL, "kmalloc-128", 128, 128},
		{129, GFP_KERNEL, "kmalloc-192", 192, 64},
		{193, GFP_KERNEL, "kmalloc-256", 256, 256},
		{512, GFP_KERNEL, "kmalloc-512", 512, 512},
		{1000, GFP_KERNEL, "kmalloc-1k", 1024, 1024},
		{2048, GFP_KERNEL, "kmalloc-2k", 2048, 2048},
		{4000, GFP_KERNEL, "kmalloc-4k", 4096, 4096},
		{8192, GFP_KERNEL, "kmalloc-8k", 8192, 8192},
		{64, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, "kmalloc-rcl-64", 64, 64},
		// Accounted requests have caches of their own.
		{64, GFP_KERNEL_ACCOUNT, "kmalloc-cg-64", 64, 64},
		{3000, GFP_KERNEL | __GFP_NO_OBJ_EXT, "kmalloc-4k", 4096, 4096},
	};

	for (const auto &c : cases) {
		void *p = kmalloc(c.size, c.flags);

		ASSERT_NE(p, nullptr) << c.size;
		EXPECT_STREQ(cache_name_of(p), c.cache) << c.size;
		EXPECT_EQ(ksize(p), c.class_size) << c.size;
		EXPECT_EQ((unsigned long)p % c.align, 0u) << c.size;
		// The size predicted without allocating must agree with what ksize grants afterwards,
		// since callers size their buffers by either one.
		EXPECT_EQ(kmalloc_size_roundup(c.size), c.class_size) << c.size;
		kfree(p);
	}
}

TEST(Kmalloc, EveryCacheLaysOutItsSlotsAlike)
{
	for (int type = 0; type < NR_KMALLOC_TYPES; type++)
		for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
			// For powers of two the index is the exponent, so entry 6 is the 64-byte class checked
			// by name below.
			struct kmem_cache *s = kmalloc_caches[type][i];

			if (i == 0)
				continue;
			ASSERT_NE(s, nullptr) << type << "/" << i;
			EXPECT_EQ(s->object_size, kmalloc_info[i].size);
			// Slots have no padding or trailing record, so the free pointer has to sit inside the
			// free object: at offset 0 for 8-byte objects, at 48 for 96-byte ones.
			EXPECT_EQ(s->size, s->object_size) << s->name;
			EXPECT_EQ(s->size % s->align, 0u) << s->name;
			EXPECT_TRUE(s->flags & SLAB_KMALLOC);
			EXPECT_GE(oo_objects(s->oo), 1u);
			// The tail of a block that is too short for another slot may take up at most half the
			// block. In a 4096-byte block, 96-byte slots would fit 42 times and leave 64 bytes.
			EXPECT_LE((PAGE_SIZE << oo_order(s->oo)) % s->size, (PAGE_SIZE << oo_order(s->oo)) / 2);
			// The free pointer sits mid-object, word aligned.
			EXPECT_EQ(s->offset, ALIGN_DOWN(s->object_size / 2, 8u)) << s->name;
		}
	EXPECT_STREQ(kmalloc_caches[KMALLOC_CGROUP][6]->name, "kmalloc-cg-64");
	EXPECT_TRUE(kmalloc_caches[KMALLOC_CGROUP][6]->flags & SLAB_ACCOUNT);
	// These are two table entries for one cache, not two caches that look alike, hence the pointer
	// comparison.
	EXPECT_EQ(kmalloc_caches[KMALLOC_NO_OBJ_EXT][6], kmalloc_caches[KMALLOC_NORMAL][6]);
	EXPECT_STREQ(kmalloc_caches[KMALLOC_DMA][6]->name, "dma-kmalloc-64");
	// The program's memory has no DMA zone to allocate from; the choice
	// of cache is what counts.
	EXPECT_EQ(kmalloc_type(GFP_KERNEL | GFP_DMA | __GFP_ACCOUNT | __GFP_RECLAIMABLE), KMALLOC_DMA);
	// __GFP_NO_OBJ_EXT outranks GFP_DMA, which in the check above outranked both __GFP_ACCOUNT and
	// __GFP_RECLAIMABLE.
	EXPECT_EQ(kmalloc_type(GFP_KERNEL | __GFP_NO_OBJ_EXT | GFP_DMA), KMALLOC_NO_OBJ_EXT);
}

TEST(Kmalloc, BucketSetsCopyTheLadder)
{
	// The 100 and 1000 are the offset and length of the user copy window that each cache in the
	// set gets, cut to its size.
	kmem_buckets *b = kmem_buckets_create("msg_msg", 0, 100, 1000, nullptr);

	ASSERT_NE(b, nullptr);
	// Collects the cache pointers so that two classes sharing one cache would show up as a count
	// below 13.
	std::set<struct kmem_cache *> distinct;
	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = (*b)[i];

		ASSERT_NE(s, nullptr) << i;
		distinct.insert(s);
		// Keeps the ladder's suffix with its dash: "kmalloc-1k" gives "-1k", so the bucket is
		// called "msg_msg-1k".
		std::string normal = kmalloc_info[i].name[0];
		EXPECT_EQ(s->name, "msg_msg" + normal.substr(normal.find('-'))) << i;
		// No user window in caches smaller than the offset.
		unsigned int size = kmalloc_info[i].size;
		// The window is clipped to what is left of the object after the offset: 64 gives 0, 128
		// gives 28, 1024 gives 924, and 4096 gives the full 1000.
		unsigned int window = size <= 100 ? 0u : size - 100 < 1000u ? size - 100 : 1000u;
		EXPECT_EQ(s->usersize, window) << s->name;
		EXPECT_NE(s, kmalloc_caches[KMALLOC_NORMAL][i]);
	}
	EXPECT_EQ(distinct.size(), 13u);

	void *p = kmem_buckets_alloc(b, 100, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(cache_name_of(p), "msg_msg-128");
	kfree(p);
}

TEST(Kmalloc, RoundupAndLargeBlocks)
{
	static const struct {
		size_t size, rounded;
	} cases[] = {
		{0, 0}, {70, 96}, {200, 256}, {8192, 8192}, {8193, 16384}, {4194304, 4194304}, {5000000, 5000000},
	};
	// Past the 8192 class sizes round up to a power-of-two block of pages, so 8193 becomes 16384.
	// The last row, 5000000, is too large for kmalloc and comes back unchanged.
	for (const auto &c : cases)
		EXPECT_EQ(kmalloc_size_roundup(c.size), c.rounded) << c.size;

	// A zero-byte request yields a marker, not null, so callers can tell it from a failure. The
	// marker has no usable bytes, and kfree has to ignore it as well as the lower address 8.
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
	kfree(ZERO_SIZE_PTR);
	kfree((void *)8);
	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);

	// Above the largest class: a compound block of its own order.
	char *p = (char *)kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	struct folio *folio = virt_to_folio(p);
	EXPECT_FALSE(folio_test_slab(folio));
	// 8193 bytes need three 4096-byte pages, and the next power of two is four pages, which is
	// order 2.
	EXPECT_EQ(folio_order(folio), 2u);
	EXPECT_EQ(ksize(p), 16384u);
	EXPECT_EQ(folio_ref_count(folio), 1);
	// Fills the whole granted block, beyond the 8193 bytes asked for, so the check after krealloc
	// can look at its very last byte.
	memset(p, 1, 16384);

	// 40000 bytes need ten pages and get sixteen, order 4. Byte 16383 shows that the copy covers
	// the old block's usable size and not just the size first requested. The old block belongs to
	// krealloc now, so p is not freed here.
	char *q = (char *)krealloc(p, 40000, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q[16383], 1);
	EXPECT_EQ(folio_order(virt_to_folio(q)), 4u);
	kfree(q);

	void *big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(ksize(big), KMALLOC_MAX_SIZE);
	kfree(big);
}

TEST(Kmalloc, KreallocKeepsContentsAndZeroes)
{
	char *p = (char *)kmalloc(20, GFP_KERNEL);

	ASSERT_NE(p, nullptr);
	memcpy(p, "0123456789abcdefghij", 20);
	// Within the class: the same object.
	EXPECT_EQ(krealloc(p, 32, GFP_KERNEL), p);
	// 300 bytes do not fit the 32-byte class, so the data moves to a new object and p must not be
	// used afterwards.
	char *q = (char *)krealloc(p, 300, GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(memcmp(q, "0123456789abcdefghij", 20), 0);
	// Starts at 32 and not at 20: bytes 20 to 31 lay inside the old object's class and were never
	// written here, so their contents are not promised to be zero.
	for (int i = 32; i < 300; i++)
		ASSERT_EQ(q[i], 0) << i;
	// Resizing to zero frees q, which is why no kfree follows.
	EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
}

/* Free objects are off limits to the address checker; so is this read. */
__attribute__((no_sanitize_address)) noinline unsigned long read_free_word(unsigned long where)
{
	// The volatile access keeps the load from being dropped or merged, and noinline keeps it out
	// of callers that the checker instruments.
	return *(volatile unsigned long *)where;
}

/*
 * Every slab of a cache, found through the processors, the node lists and
 * the live objects, checked against the objects the test holds: chains stay
 * inside their slab on slot boundaries, nothing is both free and live, and
 * each slab's count matches what its chains leave out.
 */
void check_cache(struct kmem_cache *s, const std::set<void *> &live)
{
	// The slabs are gathered in a set because one slab can be reached by several routes. free_objs
	// is shared by all walks, so an object that sits on both a processor's chain and its slab's
	// chain is caught too.
	std::set<struct slab *> slabs;
	std::map<struct slab *, unsigned> cpu_free;
	std::set<void *> free_objs;

	// Follows one free chain of a slab and returns its length. A null chain gives 0.
	auto walk = [&](struct slab *slab, void *chain) {
		unsigned n = 0;
		char *base = (char *)slab_address(slab);

		for (void *p = chain; p;) {
			// The left red zone is subtracted so that a valid object lies at a multiple of the
			// slot size. A pointer below the slab wraps round to a huge unsigned value and fails
			// the range check as well.
			unsigned long off = (char *)p - base - s->red_left_pad;

			EXPECT_LT(off, (unsigned long)slab->objects * s->size) << s->name;
			EXPECT_EQ(off % s->size, 0u) << s->name;
			EXPECT_TRUE(free_objs.insert(p).second) << "object on two chains";
			EXPECT_EQ(live.count(p), 0u) << "live object on a chain";
			n++;
			// A chain longer than the slab has slots must loop, so the walk gives up here instead
			// of running forever.
			if (n > slab->objects)
				break;
			unsigned long where = (unsigned long)p + s->offset;
			unsigned long stored = read_free_word(where);
			// The next pointer is stored XORed with the cache's random value and the byte-swapped
			// address of the word itself; the same XOR restores it. The end of the chain is stored
			// scrambled too, so null appears only after decoding.
			p = (void *)(stored ^ s->random ^ __builtin_bswap64(where));
		}
		return n;
	};

	for (int cpu = 0; cpu < SLAB_HOST_CPUS; cpu++) {
		struct kmem_cache_cpu *c = &s->cpu_slab[cpu];

		// The transaction number grows in steps of TID_STEP from the processor's own number, so
		// the remainder names the processor however many operations have run.
		EXPECT_EQ(c->tid % TID_STEP, (unsigned long)cpu);
		if (c->slab) {
			// A processor's active slab has two chains: the processor's private one, walked here,
			// and the slab's own, walked in the final loop with every other slab's.
			EXPECT_TRUE(c->slab->frozen);
			slabs.insert(c->slab);
			cpu_free[c->slab] = walk(c->slab, c->freelist);
		}
		for (struct slab *p = c->partial; p; p = p->next) {
			EXPECT_FALSE(p->frozen);
			slabs.insert(p);
		}
	}
	struct kmem_cache_node *n = get_node(s, 0);
	unsigned long nr_partial = 0;
	struct slab *slab;

	list_for_each_entry(slab, &n->partial, slab_list) {
		// This page flag marks a slab as being on the node's list, so it must agree with actual
		// membership.
		EXPECT_TRUE(test_bit(PG_workingset, &slab->__page_flags));
		slabs.insert(slab);
		nr_partial++;
	}
	EXPECT_EQ(nr_partial, n->nr_partial);
	// A full slab that no processor is using is on no list, so its live objects are the only way
	// to find it.
	for (void *p : live)
		slabs.insert(slab_of(p));

	std::map<struct slab *, unsigned> live_in;
	for (void *p : live)
		live_in[slab_of(p)]++;
	unsigned long objects = 0;
	for (struct slab *sl : slabs) {
		EXPECT_EQ(sl->slab_cache, s);
		unsigned own = walk(sl, sl->freelist);
		// The in-use count includes free objects that a processor has taken over. With 21 slots, 5
		// live, 10 on the processor's chain and 6 on the slab's own, inuse is 15 while the sum in
		// the next check is 21.
		EXPECT_EQ(sl->inuse, sl->objects - own) << s->name;
		EXPECT_EQ(live_in[sl] + own + cpu_free[sl], sl->objects) << s->name;
		objects += sl->objects;
	}
	// A slab that is counted but was not reached by any route above has been lost, and shows up as
	// a difference here.
	EXPECT_EQ((unsigned long)atomic_long_read(&n->nr_slabs), slabs.size()) << s->name;
	EXPECT_EQ((unsigned long)atomic_long_read(&n->total_objects), objects) << s->name;
}

TEST(Slab, RandomAllocAndFreeFromSeveralProcessors)
{
	static const unsigned sizes[] = {8, 96, 200, 1000, 3000};

	for (unsigned size : sizes) {
		// Made as after boot, with a shuffled free chain per slab (the
		// host program otherwise looks like early boot to memblock).
		int saved_state = slab_state;
		slab_state = UP;
		// Without SLAB_NO_MERGE the cache could be shared with others, and the slab counts would
		// cover objects this test does not know of.
		struct kmem_cache *s = kmem_cache_create("slab_test_random", size, 0, SLAB_NO_MERGE, nullptr);
		slab_state = saved_state;
		// Seeding with the object size makes a failing run repeatable.
		std::mt19937 rng(size);
		std::vector<void *> held;
		std::set<void *> live;
		std::map<void *, unsigned char> fill;

		ASSERT_NE(s, nullptr);
		EXPECT_NE(s->random_seq, nullptr);
		for (int step = 0; step < 20000; step++) {
			// Picks a processor for each step, so objects are often freed by another processor
			// than the one that allocated them.
			OnCpu on(rng() % SLAB_HOST_CPUS);

			// Allocating in 55 of 100 steps makes the held set grow by about 2000 objects over the
			// 20000 steps, so there are always slabs in different states of fill.
			if (held.empty() || rng() % 100 < 55) {
				auto *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);

				ASSERT_NE(p, nullptr);
				ASSERT_TRUE(live.insert(p).second) << "handed out twice";
				unsigned char v = (unsigned char)rng();
				memset(p, v, size);
				fill[p] = v;
				held.push_back(p);
			} else {
				size_t i = rng() % held.size();
				auto *p = (unsigned char *)held[i];

				// Nobody else wrote into the object.
				ASSERT_EQ(p[0], fill[p]);
				// The first and last bytes are the ones a write that strays over a slot boundary
				// would hit first.
				ASSERT_EQ(p[size - 1], fill[p]);
				// Removes the entry by moving the last one into its place, so the order of held
				// changes but the cost stays constant.
				held[i] = held.back();
				held.pop_back();
				live.erase(p);
				kmem_cache_free(s, p);
			}
			if (step % 2500 == 0) {
				check_cache(s, live);
				// The checks in check_cache record failures without stopping the test, so this
				// ends the run before one broken chain floods the output.
				if (HasFailure())
					return;
			}
		}
		check_cache(s, live);
		for (void *p : held) {
			OnCpu on(rng() % SLAB_HOST_CPUS);
			kmem_cache_free(s, p);
		}
		// Empty slabs may still be kept on processors and on the node list after the last free;
		// shrinking has to give back every one of them.
		kmem_cache_shrink(s);
		EXPECT_EQ(atomic_long_read(&get_node(s, 0)->nr_slabs), 0) << size;
		kmem_cache_destroy(s);
	}
}

TEST(Slab, FullSlabsMoveToTheFreeingProcessorThenToTheNode)
{
	struct kmem_cache *s = kmem_cache_create("slab_test_partial", 192, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	const unsigned per_slab = oo_objects(s->oo);
	// This makes 15 slabs, of which 14 get pushed: 12 fill the chain, the 13th sends those 12 to
	// the node and starts a new chain, and the 14th joins it.
	const unsigned nslabs = s->cpu_partial_slabs + 3;
	std::vector<void *> all;

	// Eight processors: order 0 with 21 objects.
	EXPECT_EQ(oo_order(s->oo), 0u);
	EXPECT_EQ(per_slab, 21u);
	EXPECT_EQ(s->min_partial, 5u);
	EXPECT_EQ(s->cpu_partial, 120u);
	// The limit of 120 objects becomes slabs on the assumption that each is half free: 240 / 21,
	// rounded up, is 12.
	EXPECT_EQ(s->cpu_partial_slabs, 12u);

	{
		// Allocating everything on one processor fills the slabs one after another, so the objects
		// land in exactly nslabs full slabs.
		OnCpu on(0);
		for (unsigned i = 0; i < nslabs * per_slab; i++)
			all.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	}
	std::map<struct slab *, std::vector<void *>> groups;
	for (void *p : all)
		groups[slab_of(p)].push_back(p);
	ASSERT_EQ(groups.size(), nslabs);

	OnCpu on(1);
	struct kmem_cache_cpu *c1 = &s->cpu_slab[1];
	struct kmem_cache_node *n = get_node(s, 0);
	unsigned pushed = 0;

	for (auto &[slab, objs] : groups) {
		// The slab still active on processor 0 is frozen, so a free from processor 1 would leave
		// it there and not move it to processor 1's chain.
		if (slab == s->cpu_slab[0].slab)
			continue;
		unsigned long node_before = n->nr_partial;
		// The length of the chain is kept in its first slab, so an empty chain counts as 0.
		int chain_before = c1->partial ? c1->partial->slabs : 0;

		kmem_cache_free(s, objs.back());
		objs.pop_back();
		pushed++;
		// A full slab with room goes to this processor's chain; a
		// chain at its limit goes to the node first.
		EXPECT_EQ(c1->partial, slab);
		if (chain_before >= (int)s->cpu_partial_slabs) {
			EXPECT_EQ(c1->partial->slabs, 1);
			EXPECT_EQ(n->nr_partial, node_before + chain_before);
		} else {
			EXPECT_EQ(c1->partial->slabs, chain_before + 1);
			EXPECT_EQ(n->nr_partial, node_before);
		}
	}
	EXPECT_EQ(pushed, nslabs - 1);

	// Emptied slabs on the node list go back to the page allocator
	// until the node would keep fewer than min_partial of them.
	flush_all(s);
	// Flushing moves slabs off the processors without emptying them. Each still holds at least 20
	// live objects, so the total stays at 15.
	EXPECT_EQ((unsigned long)atomic_long_read(&n->nr_slabs), nslabs);
	for (auto &[slab, objs] : groups)
		for (void *p : objs)
			kmem_cache_free(s, p);
	// A slab that empties is released while the list holds five or more. Ten of the 14 listed
	// slabs go this way, and the last four to empty are kept.
	EXPECT_EQ(n->nr_partial, s->min_partial - 1);
	struct slab *slab;
	list_for_each_entry(slab, &n->partial, slab_list)
		EXPECT_EQ(slab->inuse, 0u);
	// The slab that was full went to this processor's chain.
	ASSERT_NE(c1->partial, nullptr);
	EXPECT_EQ(c1->partial->next, nullptr);
	flush_all(s);
	// The emptied slab from the processor's chain finds four on the list, one below the limit, and
	// is kept as the fifth.
	EXPECT_EQ(n->nr_partial, s->min_partial);
	EXPECT_EQ((unsigned long)atomic_long_read(&n->nr_slabs), s->min_partial);
	// Shrinking does not honour min_partial, so even the five spare slabs go.
	kmem_cache_shrink(s);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 0);
	kmem_cache_destroy(s);
}

// A cache's shuffled sequence is a permutation of its slots, drawn anew for
// each cache; one slot needs none.
TEST(Slab, RandomSequencesArePermutations)
{
	for (unsigned int count : {1u, 2u, 3u, 64u, 512u}) {
		struct kmem_cache a = {}, b = {};

		ASSERT_EQ(cache_random_seq_create(&a, count, GFP_KERNEL), 0);
		ASSERT_EQ(cache_random_seq_create(&b, count, GFP_KERNEL), 0);
		// For a single slot creation succeeds without allocating a sequence, so there is nothing
		// to destroy on this path.
		if (count < 2) {
			EXPECT_EQ(a.random_seq, nullptr);
			continue;
		}
		ASSERT_NE(a.random_seq, nullptr);
		std::set<unsigned int> seen(a.random_seq, a.random_seq + count);
		// As many distinct values as slots, with count - 1 the largest, can only be the numbers 0
		// to count - 1, each once.
		EXPECT_EQ(seen.size(), count);
		EXPECT_EQ(*seen.rbegin(), count - 1);
		// Short sequences can be equal by chance, one time in two for 2 slots and one in six for
		// 3; for 64 or more that is out of the question in practice.
		if (count >= 64) {
			EXPECT_NE(memcmp(a.random_seq, b.random_seq, count * sizeof(unsigned int)), 0);
		}
		cache_random_seq_destroy(&a);
		cache_random_seq_destroy(&b);
		EXPECT_EQ(a.random_seq, nullptr);
	}
}

TEST(Slab, MergingRules)
{
	static void (*const ctor)(void *) = [](void *p) { memset(p, 0, 8); };
	// Both have 1000-byte slots.
	struct kmem_cache *base = kmem_cache_create("merge_base", 994, 0, 0, nullptr);
	struct kmem_cache *acct = kmem_cache_create("merge_acct", 994, 0, SLAB_ACCOUNT, nullptr);

	ASSERT_NE(base, nullptr);
	ASSERT_NE(acct, nullptr);
	EXPECT_NE(base, acct);

	static const struct {
		const char *what;
		unsigned int size, align, usersize;
		slab_flags_t flags;
		bool with_ctor;
		// Zero requires a cache different from both base and acct, not merely a successful
		// creation.
		int merges_into; // 0 none, 1 base, 2 acct
	} cases[] = {
		{"same layout", 1000, 0, 0, 0, false, 1},
		{"smaller, same slot", 996, 0, 0, 0, false, 1},
		{"accounted", 997, 0, 0, SLAB_ACCOUNT, false, 2},
		{"no merge", 1000, 0, 0, SLAB_NO_MERGE, false, 0},
		{"constructor", 1000, 0, 0, 0, true, 0},
		{"user window", 1000, 0, 16, 0, false, 0},
		{"poison", 1000, 0, 0, SLAB_POISON, false, 0},
		{"rcu", 1000, 0, 0, SLAB_TYPESAFE_BY_RCU, false, 0},
		{"slot 8 bytes larger", 1001, 0, 0, 0, false, 0},
		{"stricter alignment", 1000, 64, 0, 0, false, 0},
	};
	for (const auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create_usercopy("merge_case", c.size, c.align, c.flags, 0,
							c.usersize, c.with_ctor ? ctor : nullptr);

		ASSERT_NE(s, nullptr) << c.what;
		struct kmem_cache *want = c.merges_into == 1 ? base : c.merges_into == 2 ? acct : nullptr;
		if (want)
			EXPECT_EQ(s, want) << c.what;
		else
			EXPECT_TRUE(s != base && s != acct) << c.what;
		// Destroying a merged cache drops one reference on the shared one, which is why base is
		// back at a count of 1 after the loop.
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(base->refcount, 1);
	// Merging grew the shared object size to the largest request.
	EXPECT_EQ(kmem_cache_size(base), 1000u);

	// The switch is read while a cache is created, so it is turned on for this one call and off
	// again before anything else is made.
	slab_nomerge = true;
	struct kmem_cache *sep = kmem_cache_create("merge_off", 1000, 0, 0, nullptr);
	slab_nomerge = false;
	EXPECT_NE(sep, base);
	kmem_cache_destroy(sep);

	// The first destroy leaves the cache working for the other creator.
	struct kmem_cache *alias = kmem_cache_create("merge_alias", 999, 0, 0, nullptr);
	ASSERT_EQ(alias, base);
	EXPECT_EQ(base->refcount, 2);
	kmem_cache_destroy(alias);
	void *p = kmem_cache_alloc(base, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kmem_cache_free(base, p);
	kmem_cache_destroy(base);
	kmem_cache_destroy(acct);
	// Destroying null has to be a harmless no-op.
	kmem_cache_destroy(nullptr);
}

TEST(Slab, CreationChecksItsArguments)
{
	LogCapture log;
	struct kmem_cache_args args = {};

	args.use_freeptr_offset = true;
	// An offset of 12 is not a multiple of the 8-byte word, so creation must refuse it even though
	// the RCU flag that permits a chosen offset is present. Error -22 is -EINVAL.
	args.freeptr_offset = 12;
	EXPECT_EQ(__kmem_cache_create_args("bad_freeptr", 64, &args, SLAB_TYPESAFE_BY_RCU), nullptr);
	EXPECT_NE(log.text().find("__kmem_cache_create_args(bad_freeptr) failed with error -22"), std::string::npos);

	// 16 is properly aligned, so the missing SLAB_TYPESAFE_BY_RCU flag is what makes this call
	// fail.
	args.freeptr_offset = 16;
	EXPECT_EQ(__kmem_cache_create_args("no_rcu", 64, &args, 0), nullptr);
	// Switched off so that the flag passed next is the only reason left to refuse.
	args.use_freeptr_offset = false;
	EXPECT_EQ(__kmem_cache_create_args("bad_flags", 64, &args, SLAB_SKIP_ZEZORE), nullptr);

	// A window that does not fit is dropped with a warning.
	log.clear();
	// Offset 8 with length 0 is a contradictory window. Creation still succeeds, and both fields
	// end up as 0. The log was cleared first so that the warning found is this one.
	struct kmem_cache *s = kmem_cache_create_usercopy("bad_window", 64, 0, 0, 8, 0, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->usersize, 0u);
	EXPECT_EQ(s->useroffset, 0u);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	kmem_cache_destroy(s);
}

TEST(Slab, SlotLayouts)
{
	static const struct {
		unsigned int size, align;
		slab_flags_t flags;
		// Slot size, position of the free pointer and left padding. 100 bytes round up to 104 with
		// the pointer mid-object at 48; with poisoning the object's bytes are taken, so the
		// pointer moves behind it to 104 and the slot grows to 112.
		unsigned int slot, offset, red_left;
	} cases[] = {
		// Left red zone, object, right red zone, spare word.
		{8, 8, SLAB_RED_ZONE, 32, 0, 8},
		{100, 8, 0, 104, 48, 0},
		{100, 8, SLAB_POISON, 112, 104, 0},
		{24, 8, SLAB_HWCACHE_ALIGN, 32, 8, 0},
		{40, 64, 0, 64, 16, 0},
	};
	for (const auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create("layout", c.size, c.align, c.flags | SLAB_NO_MERGE, nullptr);

		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->size, c.slot) << c.size << "/" << c.flags;
		EXPECT_EQ(s->offset, c.offset) << c.size << "/" << c.flags;
		EXPECT_EQ(s->red_left_pad, c.red_left) << c.size << "/" << c.flags;
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		// Checked on the object's address, not the slot's, so the left red zone must not break the
		// alignment.
		EXPECT_EQ((unsigned long)p % s->align, 0u);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
}

TEST(Slab, DestroyWithObjectsLeftWarnsAndKeepsTheCache)
{
	LogCapture log;
	struct kmem_cache *s = kmem_cache_create("leaky_cache", 48, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);

	kmem_cache_destroy(s);
	EXPECT_NE(log.text().find("kmem_cache_destroy leaky_cache: Slab cache still has objects when called from"),
		  std::string::npos);
	// The cache leaves the global list although its record and slab stay behind for the remaining
	// object.
	struct kmem_cache *c;
	list_for_each_entry(c, &slab_caches, list)
		EXPECT_NE(c, s);
	// The object stays usable and the record is never reused.
	memset(p, 0, 48);
	EXPECT_EQ(slab_of(p)->slab_cache, s);
}

TEST(Slab, ConstructorsAndWrongCacheFrees)
{
	// Static, because a lambda passed as a plain function pointer cannot capture a local variable.
	static int constructed;
	struct kmem_cache *s = kmem_cache_create("ctor_cache", 64, 0, 0, [](void *p) {
		constructed++;
		memset(p, 0x77, 64);
	});
	struct kmem_cache *other = kmem_cache_create("other_cache", 72, 0, SLAB_NO_MERGE, nullptr);

	ASSERT_NE(s, nullptr);
	auto *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// Constructed once per slot when the slab was made, never zeroed.
	EXPECT_EQ(constructed, (int)oo_objects(s->oo));
	EXPECT_EQ(p[63], 0x77);

	LogCapture log;
	// Freeing through the wrong cache logs the mismatch, then uses the cache recorded in the
	// object's slab. The next allocation from that cache returns p, as the object freed last is
	// handed out first.
	kmem_cache_free(other, p);
	EXPECT_NE(log.text().find("cache_from_obj: Wrong slab cache. other_cache but object is from ctor_cache"),
		  std::string::npos);
	// It went back to its own cache.
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), p);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
	kmem_cache_destroy(other);
}

TEST(SlabDeathTest, DoubleFreeStops)
{
	void *p = kmalloc(64, GFP_KERNEL);

	EXPECT_DEATH(
		{
			kfree(p);
			kfree(p);
		},
		"kernel BUG");
	// The death test frees p in a child process, so here the object is still allocated and has to
	// be freed once.
	kfree(p);
}

#if defined(__SANITIZE_ADDRESS__)
// Byte 100 lies inside the 128-byte slot but past the request, so it stays poisoned until ksize
// opens the slot up to byte 127. The forbidden writes happen in child processes and leave this
// one's memory untouched.
TEST(SlabDeathTest, AddressCheckerSeesFreedObjectsAndOverflows)
{
	char *p = (char *)kmalloc(100, GFP_KERNEL);

	ASSERT_NE(p, nullptr);
	EXPECT_DEATH(((volatile char *)p)[100] = 1, "use-after-poison");
	// ksize grants the whole class.
	ksize(p);
	((volatile char *)p)[127] = 1;
	kfree(p);
	EXPECT_DEATH(((volatile char *)p)[0] = 1, "use-after-poison");

	// Large blocks are guarded as well: the request gets 16384 bytes, and those from 10000 on are
	// poisoned.
	char *big = (char *)kmalloc(10000, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_DEATH(((volatile char *)big)[10000] = 1, "use-after-poison");
	kfree(big);
}
#endif

TEST(Slab, InvalidFlagsAreRepairedAndNodesWithoutMemoryServeAsAny)
{
	LogCapture log;
	// The size is above the largest class, so the request takes the page allocator path. The
	// highmem bit is logged as 0x2 and dropped, and the allocation still succeeds.
	void *p = kmalloc(10000, GFP_KERNEL | __GFP_HIGHMEM);

	ASSERT_NE(p, nullptr);
	EXPECT_NE(log.text().find("Unexpected gfp: 0x2 "), std::string::npos);
	EXPECT_NE(log.text().find("Fix your code!"), std::string::npos);
	kfree(p);

	struct kmem_cache *s = kmem_cache_create("node_cache", 128, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	// Node 7 has no memory: the request is served as an any-node one.
	void *a = kmem_cache_alloc_node(s, GFP_KERNEL, 7);
	void *b = kmem_cache_alloc_node(s, GFP_KERNEL, 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(slab_nid(slab_of(a)), 0);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

TEST(Slab, TypeSafeSlabsOutliveAGracePeriod)
{
	struct kmem_cache *s = kmem_cache_create("rcu_cache", 512, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<void *> objs;
	// Ten slabs' worth, so that slabs are emptied beyond the one the processor is using.
	for (unsigned i = 0; i < 10 * oo_objects(s->oo); i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	// Looked up while the object is still allocated, since the page's state is checked after the
	// slab has been given up.
	struct page *first = virt_to_page(objs[0]);

	// Holding the read lock keeps the grace period from ending, so the pages cannot be released
	// before the checks below.
	rcu_read_lock();
	for (void *p : objs)
		kmem_cache_free(s, p);
	kmem_cache_shrink(s);
	// The slab leaves the cache's count at once, while its pages wait for the grace period.
	EXPECT_EQ(atomic_long_read(&get_node(s, 0)->nr_slabs), 0);
	// A reader may still look at the freed objects.
	EXPECT_TRUE(PageSlab(first));
	// The comparison says nothing about the value. What counts is that the reads succeed, as
	// released and poisoned memory would trip the address checker.
	EXPECT_EQ(((volatile char *)objs[0])[0], ((volatile char *)objs[0])[0]);
	rcu_read_unlock();
	// Waits for the queued callbacks that release the pages. It has to follow the unlock, because
	// waiting inside the read section would never end.
	rcu_barrier();
	EXPECT_FALSE(PageSlab(first));
	kmem_cache_destroy(s);
}

TEST(Slab, OutOfMemoryIsReportedUnlessQuiet)
{
	struct kmem_cache *s = kmem_cache_create("oom_cache", 8192, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<void *> objs;
	LogCapture log;

	for (;;) {
		void *p = kmem_cache_alloc(s, GFP_ATOMIC);
		if (!p)
			break;
		objs.push_back(p);
		// 100000 objects are about 800 MB, so a host that never runs out fails the test here
		// instead of looping on.
		ASSERT_LT(objs.size(), 100000u);
	}
	EXPECT_NE(log.text().find("SLUB: Unable to allocate memory on CPU 0 (of node 0) on node -1"), std::string::npos);
	// An 8192-byte object needs at least two pages, order 1, while order 3 holds four objects.
	// Node -1 in the message above stands for no preferred node.
	EXPECT_NE(log.text().find("  cache: oom_cache, object size: 8192, buffer size: 8192, default order: 3, min order: 1"),
		  std::string::npos);
	EXPECT_NE(log.text().find("  node 0: slabs: "), std::string::npos);
	log.clear();
	EXPECT_EQ(kmem_cache_alloc(s, GFP_ATOMIC | __GFP_NOWARN), nullptr);
	EXPECT_EQ(log.text().find("SLUB:"), std::string::npos);
	// Gives the memory back, as later tests allocate from the same supply.
	for (void *p : objs)
		kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

TEST(Slab, FailureHookSeesEachRequestAndFailsIt)
{
	struct Seen {
		struct kmem_cache *cache;
		size_t size;
		gfp_t flags;
	};
	// Static so that the hook, a lambda without captures, can reach it; cleared before use because
	// it outlives one run of the test.
	static std::vector<Seen> seen;
	struct kmem_cache *s = kmem_cache_create("failslab_cache", 40, 0, 0, nullptr);

	ASSERT_NE(s, nullptr);
	seen.clear();
	// Returning true makes the allocator fail the request.
	failslab_hook = [](struct kmem_cache *c, size_t size, gfp_t flags) {
		seen.push_back({c, size, flags});
		return true;
	};
	void *a = kmalloc(32, GFP_KERNEL);
	void *b = kmalloc(100000, GFP_KERNEL);
	void *c = kmem_cache_alloc(s, GFP_ATOMIC);
	// Taken out before the assertions, so that an early return cannot leave later allocations
	// failing.
	failslab_hook = nullptr;

	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(c, nullptr);
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0].cache, kmalloc_caches[KMALLOC_NORMAL][kmalloc_index_of(32)]);
	EXPECT_EQ(seen[0].size, 32u);
	EXPECT_EQ(seen[1].cache, nullptr) << "a large request has no cache";
	EXPECT_EQ(seen[1].size, 100000u);
	EXPECT_EQ(seen[2].cache, s);
	// __GFP_HIGH is part of GFP_ATOMIC but not of GFP_KERNEL, so finding it shows that the
	// caller's flags arrive at the hook.
	EXPECT_TRUE(seen[2].flags & __GFP_HIGH) << "the request's own flags";

	/* Without the hook the same requests are served again. */
	c = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_NE(c, nullptr);
	kmem_cache_free(s, c);
	kmem_cache_destroy(s);
}

namespace {
// The initial values decide the section: a nonzero one puts a variable in initialized data, none
// puts it in the zero-filled part, and a const table goes to read-only data.
int writable_word = 1;
int zeroed_word;
const int constant_table[64] = {1, 2, 3};
void some_function() {}
} // namespace

/* What is kept as it is (kstrdup_const, kfree_const) must hold for any
 * order the linker lays the program's sections out in. */
TEST(Util, ReadOnlyDataOfTheProgram)
{
	int on_stack = 0;
	void *on_heap = kmalloc(16, GFP_KERNEL);
	struct {
		const char *what;
		const void *p;
		// The two answers are independent. Code, stack and heap are neither, so a string there has
		// to be copied by kstrdup_const and not shared.
		bool ro, data;
	} cases[] = {
		{"a string literal", "a literal of the program", true, false},
		{"a constant table", constant_table, true, false},
		{"a constant table's last entry", &constant_table[63], true, false},
		{"writable data", &writable_word, false, true},
		{"zero-filled data", &zeroed_word, false, true},
		{"the text", (const void *)&some_function, false, false},
		{"the stack", &on_stack, false, false},
		{"the heap", on_heap, false, false},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(is_kernel_rodata((unsigned long)c.p), c.ro) << c.what;
		EXPECT_EQ(is_kernel_core_data((unsigned long)c.p), c.data) << c.what;
	}
	kfree(on_heap);
}

TEST(Util, Duplicates)
{
	static const char lit[] = "read-only";
	// The array is on the stack, so it can change or vanish and must be duplicated.
	char heap[] = "on the stack";

	// A string in read-only data is returned as it is, and kfree_const has to recognize it and
	// leave it alone.
	EXPECT_EQ(kstrdup_const(lit, GFP_KERNEL), lit);
	kfree_const(lit);
	const char *copy = kstrdup_const(heap, GFP_KERNEL);
	ASSERT_NE(copy, heap);
	EXPECT_STREQ(copy, heap);
	kfree_const(copy);

	char *s = kstrdup("hello", GFP_KERNEL);
	EXPECT_STREQ(s, "hello");
	// Five letters and the terminator make 6 bytes, which fall in the 8-byte class.
	EXPECT_EQ(ksize(s), 8u);
	kfree(s);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	s = kstrndup("abcdef", 3, GFP_KERNEL);
	EXPECT_STREQ(s, "abc");
	kfree(s);
	s = kmemdup_nul("xyz123", 3, GFP_KERNEL);
	EXPECT_STREQ(s, "xyz");
	kfree(s);

	static const int arr[4] = {1, 2, 3, 4};
	int *d = (int *)kmemdup_array(arr, 4, sizeof(int), GFP_KERNEL);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d[3], 4);
	kfree(d);
	// The product of count and element size overflows size_t, so the call has to return null and
	// not allocate the wrapped size.
	EXPECT_EQ(kmemdup_array(arr, SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
}

TEST(Util, UserCopies)
{
	char src[] = "user bytes";
	void *p = memdup_user(src, sizeof(src));

	// These helpers report failure as an error code packed into the pointer, so a null check would
	// miss it.
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ((char *)p, src);
	kfree(p);

	char *n = (char *)memdup_user_nul(src, 4);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_STREQ(n, "user");
	kfree(n);

	char *d = strndup_user(src, 64);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_STREQ(d, src);
	kfree(d);
	// The string takes 11 bytes with its terminator. One that does not fit the limit is refused,
	// not cut short.
	EXPECT_EQ(PTR_ERR(strndup_user(src, 4)), -EINVAL);
}

TEST(Util, KvmallocFallsBackOnlyForSleepingRequests)
{
	// Served by the slab allocator when it can.
	void *p = kvmalloc(20000, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// 20000 bytes need five pages and get a block of eight.
	EXPECT_EQ(ksize(p), 32768u);
	kvfree(p);

	p = kvzalloc(100, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kvfree(p);

	// The slab attempt fails: a request that may not sleep gets nothing
	// without trying vmalloc.
	static int attempts;
	failslab_hook = [](struct kmem_cache *, size_t size, gfp_t flags) {
		attempts++;
		// The first attempt has a fallback, so it should neither warn nor try hard.
		EXPECT_TRUE(flags & __GFP_NOWARN);
		EXPECT_TRUE(flags & __GFP_NORETRY);
		return true;
	};
	attempts = 0;
	EXPECT_EQ(kvmalloc(5000, GFP_NOWAIT), nullptr);
	EXPECT_EQ(attempts, 1);

	failslab_hook = nullptr;

	// A request that may sleep goes on to vmalloc (started here as at
	// boot, on one processor).
	if (!radix_tree_node_cachep)
		radix_tree_init();
	// Set to 1 while vmalloc is initialized, and restored after its state has been reset.
	unsigned int saved_ids = nr_cpu_ids;
	nr_cpu_ids = 1;
	vmalloc_reset_for_test();
	vmalloc_init();
	// Fails just the 20000-byte request. The bookkeeping that vmalloc allocates in other sizes
	// must still succeed, or the fallback would fail too.
	failslab_hook = [](struct kmem_cache *, size_t size, gfp_t flags) { return size == 20000; };
	char *v = (char *)kvmalloc(20000, GFP_KERNEL);
	failslab_hook = nullptr;
	EXPECT_NE(v, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(v));
	// The host maps no vmalloc addresses: the area is freed unused.
	kvfree(v);
	vmalloc_reset_for_test();
	nr_cpu_ids = saved_ids;

	char *buf = (char *)kvmalloc(10, GFP_KERNEL);
	memcpy(buf, "123456789", 10);
	// Growing from 10 to 50000 bytes moves the data; the old buffer is freed by kvrealloc, so just
	// grown is released, after its contents are wiped.
	char *grown = (char *)kvrealloc(buf, 50000, GFP_KERNEL);
	ASSERT_NE(grown, nullptr);
	EXPECT_STREQ(grown, "123456789");
	kvfree_sensitive(grown, 50000);
}

/* /proc/slabinfo: the header once, before the first cache, then one line
 * per cache with its objects, size, objects per slab and pages per slab. */
TEST(SlabInfo, HeaderThenOneLinePerCache)
{
	struct kmem_cache *s = kmem_cache_create("slabinfo_test", 200, 0, 0, nullptr);

	ASSERT_NE(s, nullptr);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);

	ASSERT_NE(obj, nullptr);
	std::vector<char> text(1 << 20);
	// A hand-made seq_file with nothing but a buffer and its size; the output starts at count 0.
	struct seq_file m = {};
	struct list_head *p;

	m.buf = text.data();
	m.size = text.size();
	// The mutex keeps the list of caches from changing while it is walked.
	mutex_lock(&slab_mutex);
	list_for_each(p, &slab_caches)
		slab_show(&m, p);
	mutex_unlock(&slab_mutex);
	std::string out(text.data(), m.count);

	// Searching backwards from position 0 can match only at the start, so this tests for a prefix.
	EXPECT_EQ(out.rfind("slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
			    "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : slabdata "
			    "<active_slabs> <num_slabs> <sharedavail>\n",
			    0),
		  0u)
		<< out.substr(0, 300);
	EXPECT_EQ(out.find("slabinfo - version"), out.rfind("slabinfo - version"));
	// The newline before and the space after the name keep it from matching part of another
	// cache's name.
	size_t at = out.find("\nslabinfo_test ");

	ASSERT_NE(at, std::string::npos) << out;
	std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
	struct slabinfo si = {};

	// Nothing uses s between the printing and this call, so the numbers must match those in the
	// line.
	get_slabinfo(s, &si);
	char want[200];

	snprintf(want, sizeof(want), "%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu",
		 "slabinfo_test", si.active_objs, si.num_objs, s->size, si.objects_per_slab, 1 << si.cache_order,
		 si.limit, si.batchcount, si.shared, si.active_slabs, si.num_slabs, si.shared_avail);
	EXPECT_EQ(line, want);
	EXPECT_GE(si.active_objs, 1u);
	kmem_cache_free(s, obj);
	kmem_cache_destroy(s);
}

} // namespace

} // namespace slab_test
