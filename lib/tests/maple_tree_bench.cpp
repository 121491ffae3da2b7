// Maple tree and XArray against the C++ library's containers.
//
// Maple tree: stores (ascending: /0, random order: /1) and lookups of 1M
// ranges [10 i, 10 i + 4] against std::map keyed by range start. XArray: stores and loads at
// 1M indices against std::unordered_map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <korvu/maple_tree.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/xarray.h>

namespace {

constexpr unsigned long kRanges = 1000000;

// The trees' caches, made on first use: static initialisers may run before
// the program's memory is booted.
void init_caches()
{
	// A function-local static runs its initialiser once, so each benchmark can call this without
	// setting the caches up twice.
	static const bool done = [] {
		radix_tree_init();
		maple_tree_init();
		return true;
	}();
	(void)done;
}

// A value entry packs the integer into the pointer itself, so no object is allocated. It is
// non-null even for i = 0, which keeps it distinct from an empty slot.
void *entry_of(unsigned long i) { return xa_mk_value(i); }

const std::vector<unsigned long> &shuffled()
{
	// The fixed seed gives every container the same permutation, so their times can be compared.
	static std::vector<unsigned long> order = [] {
		std::vector<unsigned long> v(kRanges);
		std::iota(v.begin(), v.end(), 0);
		std::shuffle(v.begin(), v.end(), std::mt19937_64(1));
		return v;
	}();
	return order;
}

/* Random points: inside ranges and in the gaps between them. */
const std::vector<unsigned long> &probes()
{
	static std::vector<unsigned long> v = [] {
		// The size is a power of two, so the load loops can wrap their position with a mask
		// instead of a division.
		std::vector<unsigned long> p(1 << 16);
		std::mt19937_64 rng(2);
		for (auto &x : p)
			x = rng() % (10 * kRanges);
		return p;
	}();
	return v;
}

// The value kept under a range's first index; last is inclusive.
struct Range {
	unsigned long last;
	void *entry;
};

/* state.range(0): 1 for random order, 0 for ascending. */
const std::vector<unsigned long> &store_order(benchmark::State &state)
{
	static std::vector<unsigned long> ascending = [] {
		std::vector<unsigned long> v(kRanges);
		std::iota(v.begin(), v.end(), 0);
		return v;
	}();
	return state.range(0) ? shuffled() : ascending;
}

/* Counts object allocations: the node pool takes its worst case up front. */
unsigned long allocations;
// Returning false lets the allocation go ahead, so the hook counts without disturbing the stores.
bool count_allocation(struct kmem_cache *, size_t, gfp_t)
{
	allocations++;
	return false;
}

void BM_MapleTreeStore(benchmark::State &state)
{
	init_caches();
	// The library may call this function several times, for each argument and while it settles on
	// an iteration count, so the global counter starts afresh. The hook goes in after
	// init_caches(), which keeps the setup out of the count.
	allocations = 0;
	failslab_hook = count_allocation;
	for (auto _ : state) {
		DEFINE_MTREE(mt);
		for (unsigned long i : store_order(state))
			mtree_store_range(&mt, 10 * i, 10 * i + 4, entry_of(i), GFP_KERNEL);
		// Teardown is kept out of the measured time; each iteration starts with an empty tree.
		state.PauseTiming();
		mtree_destroy(&mt);
		state.ResumeTiming();
	}
	failslab_hook = nullptr;
	state.SetItemsProcessed(state.iterations() * kRanges);
	// The cast avoids integer division: 250000 allocations for one iteration of 1000000 stores
	// give 0.25, not 0.
	state.counters["allocs_per_store"] = (double)allocations / (state.iterations() * kRanges);
}

void BM_StdMapStore(benchmark::State &state)
{
	for (auto _ : state) {
		std::map<unsigned long, Range> map;
		// Plain insertion by first index is enough because these ranges never overlap; the map
		// would not trim or split neighbours.
		for (unsigned long i : store_order(state))
			map[10 * i] = {10 * i + 4, entry_of(i)};
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kRanges);
}

void BM_MapleTreeLoad(benchmark::State &state)
{
	init_caches();
	// Built once and kept for the life of the program, since the library may call this function
	// repeatedly. It is filled in random order, as the map in BM_StdMapLoad is.
	static struct maple_tree *mt = [] {
		auto *t = new maple_tree;
		mt_init_flags(t, MT_FLAGS_USE_RCU);
		for (unsigned long i : shuffled())
			mtree_store_range(t, 10 * i, 10 * i + 4, entry_of(i), GFP_KERNEL);
		return t;
	}();
	const auto &p = probes();
	size_t n = 0;

	for (auto _ : state) {
		benchmark::DoNotOptimize(mtree_load(mt, p[n]));
		// Wraps from 65535 to 0, because p.size() - 1 has all its low bits set.
		n = (n + 1) & (p.size() - 1);
	}
	state.SetItemsProcessed(state.iterations());
}

// Finds the last range starting at or below index, then checks that it reaches index. For 27,
// upper_bound gives key 30 and the step back gives [20, 24], so the result is null; for 23 the
// same range matches.
void *map_lookup(const std::map<unsigned long, Range> &map, unsigned long index)
{
	auto it = map.upper_bound(index);
	// No range starts at or below index, and begin() must not be decremented. This covers the
	// empty map too.
	if (it == map.begin())
		return nullptr;
	--it;
	return index <= it->second.last ? it->second.entry : nullptr;
}

void BM_StdMapLoad(benchmark::State &state)
{
	static std::map<unsigned long, Range> *map = [] {
		auto *m = new std::map<unsigned long, Range>;
		for (unsigned long i : shuffled())
			(*m)[10 * i] = {10 * i + 4, entry_of(i)};
		return m;
	}();
	const auto &p = probes();
	size_t n = 0;

	for (auto _ : state) {
		benchmark::DoNotOptimize(map_lookup(*map, p[n]));
		n = (n + 1) & (p.size() - 1);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_XArrayStore(benchmark::State &state)
{
	init_caches();
	for (auto _ : state) {
		DEFINE_XARRAY(xa);
		for (unsigned long i : shuffled())
			xa_store(&xa, i, entry_of(i), GFP_KERNEL);
		state.PauseTiming();
		xa_destroy(&xa);
		// Waits for RCU callbacks already queued, so that nodes whose freeing was deferred do not
		// spill work into the next timed stretch.
		rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kRanges);
}

void BM_UnorderedMapStore(benchmark::State &state)
{
	for (auto _ : state) {
		std::unordered_map<unsigned long, void *> map;
		for (unsigned long i : shuffled())
			map[i] = entry_of(i);
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kRanges);
}

void BM_XArrayLoad(benchmark::State &state)
{
	init_caches();
	static struct xarray *xa = [] {
		auto *x = new xarray;
		xa_init(x);
		for (unsigned long i : shuffled())
			xa_store(x, i, entry_of(i), GFP_KERNEL);
		return x;
	}();
	const auto &p = probes();
	size_t n = 0;

	for (auto _ : state) {
		// Probes are below 10 * kRanges, so the quotient is below kRanges and every lookup hits,
		// unlike in the range benchmarks. Index 27 here loads entry 2.
		benchmark::DoNotOptimize(xa_load(xa, p[n] / 10));
		n = (n + 1) & (p.size() - 1);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapLoad(benchmark::State &state)
{
	static std::unordered_map<unsigned long, void *> *map = [] {
		auto *m = new std::unordered_map<unsigned long, void *>;
		for (unsigned long i : shuffled())
			(*m)[i] = entry_of(i);
		return m;
	}();
	const auto &p = probes();
	size_t n = 0;

	for (auto _ : state) {
		auto it = map->find(p[n] / 10);
		// The mapped value is read as well, so the cost of reaching it counts as it does in
		// xa_load.
		benchmark::DoNotOptimize(it == map->end() ? nullptr : it->second);
		n = (n + 1) & (p.size() - 1);
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

// Argument 0 stores in ascending order, 1 in random order. One iteration is a million stores,
// hence milliseconds; a load iteration is a single lookup and keeps the default unit.
BENCHMARK(BM_MapleTreeStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapleTreeLoad);
BENCHMARK(BM_StdMapLoad);
BENCHMARK(BM_XArrayStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XArrayLoad);
BENCHMARK(BM_UnorderedMapLoad);
