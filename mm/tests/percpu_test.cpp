// The per-CPU allocator over a simulated group of units in host memory:
// placement and alignment, reuse, chunk creation and release, population,
// reserved allocations, the boot layout, and the allocation map against a
// plain model under random use.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <host/fast_assert.h>
#include <host/log_capture.h>

#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/find.h>
#include <korvu/kern_levels.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>

#include <host/percpu.h>

#include "../percpu-internal.h"

namespace percpu_test {

extern "C" int slab_state;


/* Every global of the allocator, so that a test can build its own and the
 * program's allocator comes back afterwards. */
#define PCPU_GLOBALS(X)                                                                                    \
	X(pcpu_unit_pages) X(pcpu_unit_size) X(pcpu_nr_units) X(pcpu_atom_size) X(pcpu_nr_slots)          \
	X(pcpu_free_slot) X(pcpu_sidelined_slot) X(pcpu_to_depopulate_slot) X(pcpu_chunk_struct_size)    \
	X(pcpu_low_unit_cpu) X(pcpu_high_unit_cpu) X(pcpu_base_addr) X(pcpu_unit_map) X(pcpu_unit_offsets) \
	X(pcpu_nr_groups) X(pcpu_group_offsets) X(pcpu_group_sizes) X(pcpu_first_chunk)                    \
	X(pcpu_reserved_chunk) X(pcpu_chunk_lists) X(pcpu_nr_empty_pop_pages) X(pcpu_nr_populated)        \
	X(pcpu_atomic_alloc_failed) X(pcpu_async_enabled)

struct PcpuGlobals {
#define PCPU_FIELD(g) __typeof__(g) g##_;
	PCPU_GLOBALS(PCPU_FIELD)
#undef PCPU_FIELD

	void save()
	{
#define PCPU_SAVE(g) g##_ = g;
		PCPU_GLOBALS(PCPU_SAVE)
#undef PCPU_SAVE
	}

	void restore() const
	{
#define PCPU_RESTORE(g) g = g##_;
		PCPU_GLOBALS(PCPU_RESTORE)
#undef PCPU_RESTORE
	}
};

constexpr unsigned int kCpus = 4;

/* A machine of kCpus possible processors whose first chunk is embedded in
 * host memory; per-CPU offsets are the units' offsets as on the machine. */
class PercpuUnits : public ::testing::Test {
public:
	static bool InChunk(struct pcpu_chunk *chunk, char *p)
	{
		char *base = (char *)chunk->base_addr;

		return p >= base + chunk->start_offset && p < base + chunk->nr_pages * PAGE_SIZE - chunk->end_offset;
	}

protected:
	void SetUp() override { Build(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, kCpus, nullptr); }

	void Build(size_t reserved, size_t dyn, size_t atom, unsigned int cpus, pcpu_fc_cpu_distance_fn_t *distance)
	{
		saved_.save();
		saved_mask_ = __cpu_possible_mask;
		saved_nr_cpu_ids_ = nr_cpu_ids;
		saved_slab_state_ = slab_state;
		std::copy(__per_cpu_offset, __per_cpu_offset + kMaxCpus, saved_offsets_);
		mark_ = pcpu_host_boot_mark();

		PcpuGlobals zero{};
		zero.restore();
		slab_state = 2; /* UP: kmalloc serves the chunk records */
		nr_cpu_ids = cpus;
		for (unsigned int cpu = 0; cpu < cpus; cpu++)
			set_cpu_possible(cpu, true);

		ASSERT_EQ(pcpu_embed_first_chunk(reserved, dyn, atom, distance, nullptr), 0);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			__per_cpu_offset[cpu] = pcpu_unit_offsets[cpu];
		built_ = true;
	}

	void TearDown() override
	{
		if (!built_)
			return;
		/* Chunks made at run time go back to the host. */
		std::vector<struct pcpu_chunk *> dynamic;
		for (int slot = 0; slot < pcpu_nr_slots; slot++) {
			struct pcpu_chunk *chunk;

			list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list)
				if (!chunk->immutable)
					dynamic.push_back(chunk);
		}
		for (struct pcpu_chunk *chunk : dynamic)
			pcpu_destroy_chunk(chunk);

		pcpu_host_fail_populate = pcpu_host_fail_create = 0;
		saved_.restore();
		__cpu_possible_mask = saved_mask_;
		nr_cpu_ids = saved_nr_cpu_ids_;
		slab_state = saved_slab_state_;
		std::copy(saved_offsets_, saved_offsets_ + kMaxCpus, __per_cpu_offset);
		pcpu_host_boot_release(mark_);
	}

	static std::vector<struct pcpu_chunk *> Chunks()
	{
		std::vector<struct pcpu_chunk *> all;

		if (pcpu_reserved_chunk)
			all.push_back(pcpu_reserved_chunk);
		for (int slot = 0; slot < pcpu_nr_slots; slot++) {
			struct pcpu_chunk *chunk;

			list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list)
				all.push_back(chunk);
		}
		return all;
	}

	static int FreeChunks()
	{
		int n = 0;
		struct pcpu_chunk *chunk;

		list_for_each_entry(chunk, &pcpu_chunk_lists[pcpu_free_slot], list)
			n++;
		return n;
	}

	/* The chunk and offset of an area, from the base unit's address. */
	static struct pcpu_chunk *ChunkOf(void *ptr, int *off)
	{
		for (struct pcpu_chunk *chunk : Chunks()) {
			if (InChunk(chunk, (char *)ptr)) {
				*off = (int)((char *)ptr - (char *)chunk->base_addr);
				return chunk;
			}
		}
		return nullptr;
	}

	static constexpr unsigned int kMaxCpus = 64;
	PcpuGlobals saved_{};
	struct cpumask saved_mask_{};
	unsigned int saved_nr_cpu_ids_ = 0;
	int saved_slab_state_ = 0;
	unsigned long saved_offsets_[kMaxCpus]{};
	size_t mark_ = 0;
	bool built_ = false;
	WithoutHostConsole quiet_;
};

TEST_F(PercpuUnits, AreasAreAlignedZeroedPerCpuAndReused)
{
	struct Case {
		size_t size, align;
	};
	static const Case cases[] = {{1, 1}, {4, 4}, {6, 2}, {8, 8}, {24, 16}, {100, 64}, {512, 512}, {3000, 4096}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
		auto *p = (unsigned char *)__alloc_percpu(c.size, c.align);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ((unsigned long)p % (std::max<size_t>)(c.align, 4), 0u);

		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			unsigned char *copy = per_cpu_ptr(p, cpu);

			EXPECT_EQ(copy, p + pcpu_unit_offsets[cpu]);
			for (size_t i = 0; i < c.size; i++)
				ASSERT_EQ(copy[i], 0) << "cpu " << cpu;
			memset(copy, 0x40 + cpu, c.size);
		}
		/* Each processor kept its own copy. */
		for_each_possible_cpu(cpu)
			EXPECT_EQ(per_cpu_ptr(p, cpu)[c.size - 1], 0x40 + cpu);

		free_percpu(p);
		auto *q = (unsigned char *)__alloc_percpu(c.size, c.align);
		EXPECT_EQ(q, p) << "the freed space comes back first";
		for_each_possible_cpu(cpu)
			EXPECT_EQ(per_cpu_ptr(q, cpu)[0], 0) << "reused space is zeroed again";
		free_percpu(q);
	}
}

TEST_F(PercpuUnits, SizeAndAlignmentLimits)
{
	struct Case {
		size_t size, align;
		bool ok;
	};
	static const Case cases[] = {
		{32765, 4, true}, {32768, 4, true}, {32769, 4, false}, {0, 4, false}, {8, 0, true},
		{8, 3, true},	  {8, 4096, true},  {8, 8192, false},  {8, 12, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
		LogCapture log;
		void *p = __alloc_percpu(c.size, c.align);

		EXPECT_EQ(p != nullptr, c.ok);
		EXPECT_EQ(log.text().find("for percpu allocation") != std::string::npos, !c.ok);
		free_percpu(p);

		if (!c.ok) {
			log.clear();
			EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
			EXPECT_EQ(log.text(), "") << "no-warn requests fail quietly";
		}
	}
}

TEST_F(PercpuUnits, NewChunksWhenTheFirstIsFullAndSurplusOnesAreReleased)
{
	std::vector<void *> areas;
	std::vector<struct pcpu_chunk *> seen;
	unsigned long populated_before = pcpu_nr_populated;
	const int first_free_bytes = pcpu_first_chunk->free_bytes;
	unsigned long chunk_pages_before = 0;
	for (struct pcpu_chunk *chunk : Chunks())
		chunk_pages_before += chunk->nr_populated;

	/* Enough 1 KiB areas to need two more chunks. */
	while (seen.size() < 3) {
		void *p = __alloc_percpu(1024, 8);
		int off;

		ASSERT_NE(p, nullptr);
		areas.push_back(p);
		struct pcpu_chunk *chunk = ChunkOf(p, &off);
		ASSERT_NE(chunk, nullptr);
		if (std::find(seen.begin(), seen.end(), chunk) == seen.end())
			seen.push_back(chunk);

		/* Every copy is populated: an unpopulated page would fault. */
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(p, cpu), 0x5a, 1024);
	}
	EXPECT_EQ(seen[0], pcpu_first_chunk);
	EXPECT_GT(pcpu_nr_populated, populated_before);
	EXPECT_EQ(pcpu_nr_pages(), pcpu_nr_populated * kCpus);

	for (void *p : areas)
		free_percpu(p);

	/* Surplus chunks go; exactly one wholly free chunk stays. */
	pcpu_balance_workfn(nullptr);
	pcpu_balance_workfn(nullptr);
	EXPECT_EQ(FreeChunks(), 1);
	EXPECT_EQ(Chunks().size(), (size_t)3) << "reserved, first and one free chunk";
	unsigned long populated = 0;
	for (struct pcpu_chunk *chunk : Chunks())
		populated += chunk->nr_populated;
	EXPECT_EQ(pcpu_nr_populated - populated_before, populated - chunk_pages_before);
	EXPECT_EQ(pcpu_first_chunk->free_bytes, first_free_bytes) << "the first chunk is whole again";
}

TEST_F(PercpuUnits, ReservedAreasComeOnlyFromTheReservedChunk)
{
	const size_t static_end = (pcpu_static_size() + 3) & ~(size_t)3;
	std::vector<void *> areas;
	void *p;

	ASSERT_NE(pcpu_reserved_chunk, nullptr);
	while ((p = __alloc_reserved_percpu(512, 4))) {
		int off;

		EXPECT_EQ(ChunkOf(p, &off), pcpu_reserved_chunk);
		EXPECT_GE((char *)p, (char *)pcpu_base_addr + static_end) << "never over the static area";
		EXPECT_LE((char *)p + 512, (char *)pcpu_base_addr + static_end + PERCPU_MODULE_RESERVE);
		areas.push_back(p);
	}
	EXPECT_EQ(areas.size(), PERCPU_MODULE_RESERVE / 512);
	EXPECT_EQ((char *)areas[0], (char *)pcpu_base_addr + static_end);

	LogCapture log;
	EXPECT_EQ(__alloc_reserved_percpu(4, 4), nullptr);
	EXPECT_NE(log.text().find("alloc from reserved chunk failed"), std::string::npos);

	/* Ordinary requests never take reserved space, and a reserved area
	 * freed is found again. */
	void *q = __alloc_percpu(4, 4);
	int off;
	EXPECT_EQ(ChunkOf(q, &off), pcpu_first_chunk);
	free_percpu(areas[3]);
	EXPECT_EQ(__alloc_reserved_percpu(512, 4), areas[3]);
	free_percpu(q);
}

TEST_F(PercpuUnits, AtomicRequestsUseOnlyPopulatedPages)
{
	/* Fill the first chunk; what follows needs a chunk made at run time. */
	std::vector<void *> areas;
	void *p;
	int off;

	while ((p = __alloc_percpu_gfp(2048, 4, GFP_NOWAIT | __GFP_NOWARN)) && ChunkOf(p, &off) == pcpu_first_chunk)
		areas.push_back(p);
	EXPECT_EQ(p, nullptr) << "no populated space outside the first chunk yet";
	EXPECT_TRUE(pcpu_atomic_alloc_failed);

	p = __alloc_percpu(2048, 4);
	ASSERT_NE(p, nullptr);
	struct pcpu_chunk *chunk = ChunkOf(p, &off);
	ASSERT_NE(chunk, pcpu_first_chunk);
	EXPECT_EQ(chunk->nr_populated, 1) << "only the page the area needs";

	/* The next atomic request fits in that page; the one after does not. */
	void *a = __alloc_percpu_gfp(2048, 4, GFP_NOWAIT | __GFP_NOWARN);
	EXPECT_EQ(ChunkOf(a, &off), chunk);
	EXPECT_EQ(__alloc_percpu_gfp(2048, 4, GFP_NOWAIT | __GFP_NOWARN), nullptr);

	/* The balance work then stocks four pages although the count of
	 * empty populated pages may read high. */
	pcpu_atomic_alloc_failed = true;
	int before = chunk->nr_populated;
	pcpu_balance_workfn(nullptr);
	EXPECT_EQ(chunk->nr_populated, before + PCPU_EMPTY_POP_PAGES_HIGH);
	EXPECT_FALSE(pcpu_atomic_alloc_failed);
	EXPECT_NE(__alloc_percpu_gfp(2048, 4, GFP_NOWAIT | __GFP_NOWARN), nullptr);
}

TEST_F(PercpuUnits, FailedPopulationGivesTheAreaBack)
{
	std::vector<void *> areas;
	void *p;
	int off;

	while ((p = __alloc_percpu(4096, 4096)) && ChunkOf(p, &off) == pcpu_first_chunk)
		areas.push_back(p);
	ASSERT_NE(p, nullptr);
	struct pcpu_chunk *chunk = ChunkOf(p, &off);
	int free_bytes = chunk->free_bytes;

	LogCapture log;
	pcpu_host_fail_populate = 1;
	EXPECT_EQ(__alloc_percpu(4096, 4096), nullptr);
	EXPECT_NE(log.text().find("failed to populate"), std::string::npos);
	EXPECT_EQ(chunk->free_bytes, free_bytes);

	void *q = __alloc_percpu(4096, 4096);
	EXPECT_EQ((char *)q, (char *)p + 4096) << "the space of the failed request is used next";

	log.clear();
	pcpu_host_fail_create = 1;
	std::vector<void *> more;
	while ((q = __alloc_percpu(4096, 4096)))
		more.push_back(q);
	EXPECT_NE(log.text().find("failed to allocate new chunk"), std::string::npos);
}

TEST_F(PercpuUnits, FreeOfAnAddressThatStartsNoAreaChangesNothing)
{
	auto *p = (char *)__alloc_percpu(64, 8);
	int off;
	struct pcpu_chunk *chunk = ChunkOf(p, &off);
	int free_bytes = chunk->free_bytes;

	LogCapture log;
	free_percpu(p + 8);
	EXPECT_EQ(chunk->free_bytes, free_bytes);
	free_percpu(p);
	free_percpu(p);
	EXPECT_EQ(chunk->free_bytes, free_bytes + 64);
	EXPECT_NE(log.text().find("starts no allocation"), std::string::npos);
}

TEST_F(PercpuUnits, MostlyEmptyChunksGiveBackPagesFromTheEnd)
{
	std::vector<void *> c_pages(pcpu_unit_pages), d_pages;
	struct pcpu_chunk *c = nullptr, *d = nullptr;
	void *p;
	int off;

	/* C: a run-time chunk with every page in use; D: one with six
	 * populated pages, all free again (the stock of empty pages). */
	while (!d) {
		p = __alloc_percpu(PAGE_SIZE, PAGE_SIZE);
		ASSERT_NE(p, nullptr);
		struct pcpu_chunk *chunk = ChunkOf(p, &off);
		if (chunk == pcpu_first_chunk)
			continue;
		if (!c)
			c = chunk;
		if (chunk == c)
			c_pages[off / PAGE_SIZE] = p;
		else
			d = chunk, d_pages.push_back(p);
	}
	while (d_pages.size() < 6)
		d_pages.push_back(__alloc_percpu(PAGE_SIZE, PAGE_SIZE));
	for (void *q : d_pages)
		free_percpu(q);
	ASSERT_EQ(d->nr_empty_pop_pages, 6);
	ASSERT_EQ(c->nr_populated, pcpu_unit_pages);

	/* A quarter of C empty while others hold enough: C is isolated. */
	free_percpu(c_pages[0]);
	free_percpu(c_pages[1]);
	EXPECT_FALSE(c->isolated);
	free_percpu(c_pages[2]);
	EXPECT_TRUE(c->isolated);

	int flushes = pcpu_host_tlb_flushes;
	pcpu_balance_workfn(nullptr);
	EXPECT_EQ(c->nr_populated, pcpu_unit_pages - 3);
	EXPECT_EQ(find_first_bit(c->populated, pcpu_unit_pages), 3u) << "pages 0 to 2 went, in one range";
	EXPECT_EQ(pcpu_host_tlb_flushes, flushes + 1);
	EXPECT_TRUE(c->isolated) << "set aside on the sidelined list";
	EXPECT_EQ(c->list.next != &c->list && list_is_last(&c->list, &pcpu_chunk_lists[pcpu_sidelined_slot]), true);

	/* With the stock below four, reclaim gives C back untouched. The
	 * stock is taken by requests that may not sleep, which pass over C
	 * (a sidelined chunk is still searched, and a sleeping request would
	 * populate C again). */
	std::vector<void *> taken;
	while (pcpu_nr_empty_pop_pages >= PCPU_EMPTY_POP_PAGES_HIGH) {
		taken.push_back(__alloc_percpu_gfp(PAGE_SIZE, PAGE_SIZE, GFP_NOWAIT));
		ASSERT_EQ(ChunkOf(taken.back(), &off), d);
	}
	free_percpu(c_pages[5]);
	EXPECT_TRUE(c->isolated);
	pcpu_balance_workfn(nullptr);
	EXPECT_FALSE(c->isolated);
	EXPECT_EQ(c->nr_populated, pcpu_unit_pages - 3);
	EXPECT_TRUE(test_bit(5, c->populated));
}

TEST_F(PercpuUnits, FailureWarningsStopAfterTen)
{
	LogCapture log;
	size_t count = 0, pos = 0;

	/* Earlier failures of this program may have used part of the budget. */
	for (int i = 0; i < 11; i++)
		EXPECT_EQ(__alloc_reserved_percpu(PERCPU_MODULE_RESERVE + 4, 4), nullptr);
	while ((pos = log.text().find("percpu: allocation failed, size=8196 align=4 atomic=0, "
				      "alloc from reserved chunk failed",
				      pos)) != std::string::npos)
		count++, pos++;
	EXPECT_GE(count, 1u);
	EXPECT_LE(count, 10u);
	size_t limit = log.text().find("percpu: limit reached, disable warning");
	ASSERT_NE(limit, std::string::npos);
	EXPECT_EQ(log.text().find("percpu: limit reached", limit + 1), std::string::npos);
	EXPECT_EQ(log.text().find("percpu: allocation failed", limit), std::string::npos);

	log.clear();
	EXPECT_EQ(__alloc_reserved_percpu(PERCPU_MODULE_RESERVE + 4, 4), nullptr);
	EXPECT_EQ(log.text(), "");
}

/* The bitmaps and hints of every chunk against the live areas of a model. */
void CheckChunks(const std::vector<struct pcpu_chunk *> &chunks, const std::map<char *, size_t> &live)
{
	int global_empty = 0;

	for (struct pcpu_chunk *chunk : chunks) {
		const int map_bits = pcpu_chunk_map_bits(chunk);
		std::vector<bool> used(map_bits, false);
		char *base = (char *)chunk->base_addr;

		for (int b = 0; b < chunk->start_offset / 4; b++)
			used[b] = true;
		for (int b = map_bits - chunk->end_offset / 4; b < map_bits; b++)
			used[b] = true;
		for (auto &[p, size] : live) {
			if (!PercpuUnits::InChunk(chunk, p))
				continue;
			int start = (int)(p - base) / 4;
			int bits = (int)size / 4;

			for (int b = start; b < start + bits; b++) {
				ASSERT_FALSE_FAST(used[b]) << "areas overlap";
				used[b] = true;
			}
			ASSERT_TRUE(test_bit(start, chunk->bound_map));
			ASSERT_EQ(find_next_bit(chunk->bound_map, map_bits + 1, start + 1), (unsigned long)(start + bits));
		}

		int clear = 0;
		for (int b = 0; b < map_bits; b++) {
			ASSERT_EQ_FAST(test_bit(b, chunk->alloc_map), used[b]) << "bit " << b;
			clear += !used[b];
		}
		ASSERT_EQ(chunk->free_bytes, clear * 4);

		/* Block hints describe their block exactly. */
		int empty = 0;
		for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++) {
			const struct pcpu_block_md &md = chunk->md_blocks[i];
			int best = 0, run = 0, left = -1;
			const int first = i * PCPU_BITMAP_BLOCK_BITS;

			for (int b = 0; b < PCPU_BITMAP_BLOCK_BITS; b++) {
				run = used[first + b] ? 0 : run + 1;
				if (used[first + b] && left < 0)
					left = b;
				best = (std::max)(best, run);
			}
			SCOPED_TRACE(testing::Message() << "block " << i);
			ASSERT_EQ(md.contig_hint, best);
			ASSERT_LE(md.first_free, best ? (int)find_next_zero_bit(chunk->alloc_map, map_bits, first) - first
						     : PCPU_BITMAP_BLOCK_BITS);
			/* The edge runs may read short (a promoted scan hint can
			 * end the rescan early), never long. */
			ASSERT_LE(md.left_free, left < 0 ? PCPU_BITMAP_BLOCK_BITS : left);
			ASSERT_LE(md.right_free, run);
			for (int b = md.contig_hint_start; b < md.contig_hint_start + md.contig_hint; b++)
				ASSERT_FALSE_FAST(used[first + b]);
			for (int b = md.scan_hint_start; b < md.scan_hint_start + md.scan_hint; b++)
				ASSERT_FALSE_FAST(used[first + b]);
			if (best == PCPU_BITMAP_BLOCK_BITS && test_bit(i, chunk->populated))
				empty++;
		}
		ASSERT_EQ(chunk->nr_empty_pop_pages, empty);
		if (chunk != pcpu_reserved_chunk && !chunk->isolated)
			global_empty += empty;

		/* The chunk's largest run is free, and where it is filed. */
		const struct pcpu_block_md &md = chunk->chunk_md;
		for (int b = md.contig_hint_start; b < md.contig_hint_start + md.contig_hint; b++)
			ASSERT_FALSE_FAST(used[b]);
		if (chunk != pcpu_reserved_chunk && !chunk->isolated) {
			bool filed = false;
			struct pcpu_chunk *pos;

			list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_chunk_slot(chunk)], list)
				filed |= pos == chunk;
			ASSERT_TRUE(filed);
		}
	}
	ASSERT_EQ(pcpu_nr_empty_pop_pages, global_empty);
}

TEST_F(PercpuUnits, AllocationMapsMatchAModelUnderRandomUse)
{
	static const size_t sizes[] = {4, 8, 12, 60, 100, 1000, 2048, 4096, 6000, 9000};
	static const size_t aligns[] = {4, 8, 16, 64, 256, 1024, 4096};
	std::mt19937 rng(20261216);
	std::map<char *, size_t> live;
	std::vector<char *> order;

	for (int step = 0; step < 2000; step++) {
		if (order.empty() || rng() % 100 < 55) {
			size_t size = sizes[rng() % std::size(sizes)];
			size_t align = aligns[rng() % std::size(aligns)];
			auto *p = (char *)__alloc_percpu(size, align);

			ASSERT_NE(p, nullptr) << "step " << step;
			ASSERT_EQ((unsigned long)p % align, 0u);
			live[p] = (size + 3) & ~(size_t)3;
			order.push_back(p);
		} else {
			size_t i = rng() % order.size();
			char *p = order[i];

			order[i] = order.back();
			order.pop_back();
			free_percpu(p);
			live.erase(p);
		}
		if (step % 30 == 0 || step > 1990)
			CheckChunks(Chunks(), live);
		if (HasFatalFailure())
			FAIL() << "step " << step;
	}
	for (char *p : order)
		free_percpu(p);
	live.clear();
	pcpu_balance_workfn(nullptr);
	pcpu_balance_workfn(nullptr);
	CheckChunks(Chunks(), live);
	EXPECT_LE(FreeChunks(), 1);
}

/* The boot layout over several processor counts, atoms and distances. */
class PercpuLayout : public PercpuUnits {
protected:
	void SetUp() override {}
};

int two_nodes(unsigned int from, unsigned int to) { return (from < 2) == (to < 2) ? LOCAL_DISTANCE : 20; }
/* CPU 1 sees CPU 0 as local, CPU 0 does not see CPU 1 so. */
int one_way(unsigned int from, unsigned int to) { return from == 0 && to == 1 ? 20 : LOCAL_DISTANCE; }

TEST_F(PercpuLayout, GroupsUnitsAndSizes)
{
	struct Case {
		unsigned int cpus;
		size_t atom;
		pcpu_fc_cpu_distance_fn_t *distance;
		int nr_groups;
		size_t unit_size;
	};
	/* The unit holds static + reserved + dynamic rounded to pages:
	 * 12294 + 8192 + 28672 → 13 pages. */
	static const Case cases[] = {
		{1, PAGE_SIZE, nullptr, 1, 13 * PAGE_SIZE},
		{4, PAGE_SIZE, nullptr, 1, 13 * PAGE_SIZE},
		/* 2 MiB atoms: as many units per allocation as waste allows. */
		{1, 2UL << 20, nullptr, 1, 2UL << 20},
		{2, 2UL << 20, nullptr, 1, 1UL << 20},
		{4, 2UL << 20, nullptr, 1, 512UL << 10},
		{4, PAGE_SIZE, two_nodes, 2, 13 * PAGE_SIZE},
		{2, PAGE_SIZE, one_way, 2, 13 * PAGE_SIZE},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.cpus << " cpus, atom " << c.atom);
		Build(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, c.atom, c.cpus, c.distance);
		ASSERT_TRUE(built_);
		EXPECT_EQ(pcpu_nr_groups, c.nr_groups);
		EXPECT_EQ((size_t)pcpu_unit_size, c.unit_size);

		/* Every processor has its own unit, inside its group. */
		std::vector<unsigned long> offs;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			offs.push_back(pcpu_unit_offsets[cpu]);
		std::sort(offs.begin(), offs.end());
		for (size_t i = 1; i < offs.size(); i++)
			EXPECT_GE(offs[i] - offs[i - 1], (unsigned long)pcpu_unit_size);
		EXPECT_EQ(pcpu_unit_offsets[pcpu_low_unit_cpu], offs.front());
		EXPECT_EQ(pcpu_unit_offsets[pcpu_high_unit_cpu], offs.back());

		/* A dynamic area works on every processor of every group. */
		auto *p = (int *)__alloc_percpu(sizeof(int), 4);
		ASSERT_NE(p, nullptr);
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(p, cpu) = (int)cpu;
		for_each_possible_cpu(cpu)
			EXPECT_EQ(*per_cpu_ptr(p, cpu), (int)cpu);
		free_percpu(p);

		TearDown();
		built_ = false;
	}
}

TEST_F(PercpuLayout, DumpListsEachAllocationsUnits)
{
	/* Three processors in 2 MiB atoms: four 512 KiB units, one unused. */
	Build(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 2UL << 20, 3, nullptr);
	ASSERT_TRUE(built_);
	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 2UL << 20,
							   nullptr);
	LogCapture log;

	pcpu_dump_alloc_info(KERN_INFO, ai);
	EXPECT_NE(log.text().find("pcpu-alloc: s12294 r8192 d32762 u524288 alloc=1*2097152\n"), std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("pcpu-alloc: [0] 0 1 2 - \n"), std::string::npos) << log.text();
	pcpu_free_alloc_info(ai);
}

TEST_F(PercpuLayout, SmallDynamicSizesGrowToTheEarlyMinimum)
{
	Build(0, 4096, PAGE_SIZE, 2, nullptr);
	ASSERT_TRUE(built_);
	EXPECT_EQ(pcpu_reserved_chunk, nullptr);
	/* 12294 static (12296 rounded) + at least 20 KiB, rounded to pages:
	 * 9 pages, whose slack goes to the dynamic area. */
	EXPECT_EQ(pcpu_first_chunk->free_bytes, 9 * (int)PAGE_SIZE - 12296);
	EXPECT_EQ(pcpu_unit_size, 9 * (int)PAGE_SIZE);

	/* Without a reserved chunk, reserved requests are ordinary ones. */
	void *p = __alloc_reserved_percpu(16, 4);
	int off;
	EXPECT_EQ(ChunkOf(p, &off), pcpu_first_chunk);
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)pcpu_base_addr + 8, nullptr));
	EXPECT_FALSE(__is_kernel_percpu_address((unsigned long)p, nullptr));
	unsigned long can = 0;
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)pcpu_base_addr + pcpu_unit_offsets[1] + 8, &can));
	EXPECT_EQ(can, (unsigned long)pcpu_base_addr + 8) << "the boot processor's copy";
	free_percpu(p);
}


#undef PCPU_GLOBALS

} // namespace percpu_test
