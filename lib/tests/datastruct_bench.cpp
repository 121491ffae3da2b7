// Red-black tree against std::set, and bitmap searches against libstdc++'s
// bitset scans and a bit-by-bit loop. Run with `make bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <korvu/bitmap.h>
#include <korvu/rbtree.h>

namespace {

// 1,048,576 keys. Every tree and set benchmark handles this many per iteration, so their
// items-per-second figures compare directly.
constexpr size_t kKeys = 1 << 20;

struct item {
	struct rb_node rb;
	unsigned long key;
};

bool item_less(struct rb_node *a, const struct rb_node *b)
{
	// Strict less-than: equal keys compare false both ways, and the tree keeps both nodes where
	// std::set would drop the second.
	return rb_entry(a, item, rb)->key < rb_entry(b, item, rb)->key;
}

int item_cmp(const void *key, const struct rb_node *n)
{
	unsigned long k = *(const unsigned long *)key, nk = rb_entry(n, item, rb)->key;
	// Three-way result without subtraction, whose unsigned difference could lose its sign or high
	// bits as an int: 5 against 9 gives -1, 9 against 9 gives 0, 9 against 5 gives 1.
	return k < nk ? -1 : k > nk;
}

const std::vector<unsigned long> &keys()
{
	// Built once on first use from a fixed seed, so both containers get the same keys in the same
	// order on every run.
	static std::vector<unsigned long> k = [] {
		std::vector<unsigned long> v(kKeys);
		std::mt19937_64 rng(1);
		for (auto &x : v)
			x = rng();
		return v;
	}();
	return k;
}

// The tree's nodes are embedded in preallocated items (as in the kernel);
// std::set allocates one node per key, which is part of what it costs.
struct Tree {
	// Tree nodes point at one another inside this vector, so it must not be resized or moved
	// elsewhere while root is in use.
	std::vector<item> items;
	struct rb_root root = RB_ROOT;

	Tree() : items(kKeys)
	{
		for (size_t i = 0; i < kKeys; i++)
			items[i].key = keys()[i];
	}
	void fill()
	{
		// Forgets the old tree without erasing it. The nodes keep stale links until rb_add links
		// each one again, which lets fill() run repeatedly on the same items.
		root = RB_ROOT;
		for (auto &it : items)
			rb_add(&it.rb, &root, item_less);
	}
};

void BM_RbtreeInsert(benchmark::State &state)
{
	Tree t;
	for (auto _ : state) {
		t.fill();
		benchmark::DoNotOptimize(t.root.rb_node);
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdSetInsert(benchmark::State &state)
{
	for (auto _ : state) {
		std::set<unsigned long> s;
		for (unsigned long k : keys())
			s.insert(k);
		benchmark::DoNotOptimize(s.size());
		// Freeing a million nodes is kept out of the insert time; the destructor then finds an
		// empty set.
		state.PauseTiming();
		s.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RbtreeLookup(benchmark::State &state)
{
	Tree t;
	t.fill();
	std::vector<unsigned long> order = keys();
	// Looks keys up in an order unrelated to insertion, so the walk over items is not sequential
	// in memory. The set benchmark shuffles with the same seed and gets the same sequence.
	std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
	for (auto _ : state) {
		for (unsigned long k : order)
			benchmark::DoNotOptimize(rb_find(&k, &t.root, item_cmp));
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdSetLookup(benchmark::State &state)
{
	std::set<unsigned long> s(keys().begin(), keys().end());
	std::vector<unsigned long> order = keys();
	std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
	for (auto _ : state) {
		for (unsigned long k : order)
			benchmark::DoNotOptimize(s.find(k));
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RbtreeErase(benchmark::State &state)
{
	Tree t;
	// Holds indices, not keys, because rb_erase takes the node itself and needs no search. Seed 3
	// yields the same permutation as in the set version, so both remove the same keys in the same
	// order.
	std::vector<size_t> order(kKeys);
	std::iota(order.begin(), order.end(), 0);
	std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
	for (auto _ : state) {
		// Each iteration empties the tree, so it is refilled off the clock.
		state.PauseTiming();
		t.fill();
		state.ResumeTiming();
		for (size_t i : order)
			rb_erase(&t.items[i].rb, &t.root);
		benchmark::DoNotOptimize(t.root.rb_node);
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdSetErase(benchmark::State &state)
{
	std::vector<unsigned long> order = keys();
	std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
	for (auto _ : state) {
		state.PauseTiming();
		std::set<unsigned long> s(keys().begin(), keys().end());
		state.ResumeTiming();
		// Erasing by key includes the search for it and the freeing of its node, neither of which
		// the tree version pays for.
		for (unsigned long k : order)
			s.erase(k);
		benchmark::DoNotOptimize(s.size());
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

// Bitmaps of 1M bits with one bit in 1000 (sparse), one in 2 (dense) or
// 999 in 1000 set (almost full).
constexpr size_t kBits = 1 << 20;

template <size_t N> struct Maps {
	std::vector<unsigned long> words;
	std::bitset<N> bits;

	explicit Maps(int permille) : words(BITS_TO_LONGS(N))
	{
		// Seeded by the density, so benchmarks given the same argument scan identical bitmaps.
		std::mt19937 rng(permille);
		for (size_t i = 0; i < N; i++) {
			// With permille 1 only remainder 0 sets a bit, about 1,049 of the 1,048,576; with 999
			// only remainder 999 leaves one clear.
			if ((int)(rng() % 1000) < permille) {
				__set_bit(i, words.data());
				bits.set(i);
			}
		}
	}
};

void BM_FindNextBit(benchmark::State &state)
{
	// The bitset is stored inline, 128 KiB for kBits, so Maps goes on the heap instead of the
	// stack.
	auto mp = std::make_unique<Maps<kBits>>((int)state.range(0));
	auto &m = *mp;
	size_t found = 0;
	for (auto _ : state) {
		unsigned long bit;
		for_each_set_bit(bit, m.words.data(), kBits)
			found++;
		benchmark::DoNotOptimize(found);
	}
	// Counts bits scanned, not bits found, so rates stay comparable across densities.
	state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_BitsetFindNext(benchmark::State &state)
{
	auto mp = std::make_unique<Maps<kBits>>((int)state.range(0));
	auto &m = *mp;
	size_t found = 0;
	for (auto _ : state) {
		// _Find_next searches strictly after i and returns the bitset's size, here kBits, when no
		// set bit remains, which ends the loop.
		for (size_t i = m.bits._Find_first(); i < kBits; i = m.bits._Find_next(i))
			found++;
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_BitByBitScan(benchmark::State &state)
{
	auto mp = std::make_unique<Maps<kBits>>((int)state.range(0));
	auto &m = *mp;
	size_t found = 0;
	for (auto _ : state) {
		const unsigned long *w = m.words.data();
		// Makes kBits tests whatever the density, as the baseline for the word-wise searches.
		for (size_t i = 0; i < kBits; i++)
			if (test_bit(i, w))
				found++;
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_FindNextZeroBit(benchmark::State &state)
{
	auto mp = std::make_unique<Maps<kBits>>((int)state.range(0));
	auto &m = *mp;
	size_t found = 0;
	for (auto _ : state) {
		unsigned long bit;
		// Density works in reverse here: argument 999 leaves few stops, while argument 1 stops at
		// almost every bit.
		for_each_clear_bit(bit, m.words.data(), kBits)
			found++;
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * kBits);
}

BENCHMARK(BM_RbtreeInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbtreeLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbtreeErase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetErase)->Unit(benchmark::kMillisecond);
// Arguments are set bits per thousand, passed to Maps through state.range(0).
BENCHMARK(BM_FindNextBit)->Arg(1)->Arg(500)->Arg(999)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BitsetFindNext)->Arg(1)->Arg(500)->Arg(999)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BitByBitScan)->Arg(1)->Arg(500)->Arg(999)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindNextZeroBit)->Arg(1)->Arg(500)->Arg(999)->Unit(benchmark::kMicrosecond);

} // namespace
