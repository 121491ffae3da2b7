// Map types against models: queue and stack maps through random pushes
// (with and without making room), pops and peeks beside a double-ended
// queue, their creation checks and limits, and their values never lost
// or doubled under pushes and pops from many threads; bloom filters with
// no false negative for any value pushed, alone or from many threads,
// their sizing, flags and seeds.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>

#include "map_fixture.h"

namespace map_types_test {

using map_fixture::Map;
using map_fixture::on_threads;

namespace {

// A queue has no key, so the key size is 0. The Map returned here is built directly in the
// caller's variable; a real copy would hold the same pointer, and the two destructors would free
// the map twice.
Map queue(u32 max, u32 value_size = 8) { return Map(&queue_map_ops, BPF_MAP_TYPE_QUEUE, 0, value_size, max); }
Map stack(u32 max, u32 value_size = 8) { return Map(&stack_map_ops, BPF_MAP_TYPE_STACK, 0, value_size, max); }

} // namespace

TEST(QueueStackMap, CreationChecksItsAttributes)
{
	static const struct {
		// The two program access flags are refused together although BPF_F_RDONLY_PROG alone
		// passes, and a value one byte over 4 MiB gives -E2BIG rather than -EINVAL.
		u32 key_size, value_size, max_entries, flags;
		int want;
	} cases[] = {
		{0, 8, 2, 0, 0},
		{4, 8, 2, 0, -EINVAL},
		{0, 0, 2, 0, -EINVAL},
		{0, 8, 0, 0, -EINVAL},
		{0, 8, 2, BPF_F_NO_PREALLOC, -EINVAL},
		{0, 8, 2, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
		{0, 8, 2, BPF_F_RDONLY_PROG, 0},
		{0, (4u << 20) + 1, 1, 0, -E2BIG},
	};

	for (const auto &c : cases) {
		for (const struct bpf_map_ops *ops : {&queue_map_ops, &stack_map_ops}) {
			// The fixture works through ops alone, so ops decides which type is tested, whatever
			// type number goes with it. m.err is the error of the attribute check or, if that
			// passed, of the allocation.
			Map m(ops, BPF_MAP_TYPE_QUEUE, c.key_size, c.value_size, c.max_entries, c.flags);
			EXPECT_EQ(m.err, c.want) << c.key_size << " " << c.value_size << " " << c.max_entries;
		}
	}
	Map q = queue(3, 4);
	ASSERT_EQ(q.err, 0);
	EXPECT_EQ(q.map->ops->map_mem_usage(q.map), q.map->ops->map_mem_usage(q.map));
	// Four slots of 4 bytes, one more than the three values the map may hold.
	EXPECT_GE(q.map->ops->map_mem_usage(q.map), 4u * 4u);
	/* The keyed operations do not apply. */
	u32 key = 0, next;
	EXPECT_EQ(q.map->ops->map_lookup_elem(q.map, &key), nullptr);
	EXPECT_EQ(q.map->ops->map_update_elem(q.map, &key, &key, BPF_ANY), -EINVAL);
	EXPECT_EQ(q.map->ops->map_delete_elem(q.map, &key), -EINVAL);
	EXPECT_EQ(q.map->ops->map_get_next_key(q.map, nullptr, &next), -EINVAL);
}

TEST(QueueStackMap, FullMapsDropTheirOldestValueOnlyWhenAsked)
{
	u64 v = 99;
	Map q = queue(2);
	ASSERT_EQ(q.err, 0);
	EXPECT_EQ(q.push('a'), 0);
	EXPECT_EQ(q.push('b'), 0);
	EXPECT_EQ(q.push('c'), -E2BIG);
	// The map is full with a and b. BPF_EXIST drops a, the oldest, to let c in, so b and then c
	// come out below.
	EXPECT_EQ(q.push('c', BPF_EXIST), 0);
	EXPECT_EQ(q.peek(&v), 0);
	EXPECT_EQ(v, 'b');
	EXPECT_EQ(q.peek(&v), 0);
	EXPECT_EQ(v, 'b');
	EXPECT_EQ(q.pop(&v), 0);
	EXPECT_EQ(v, 'b');
	EXPECT_EQ(q.pop(&v), 0);
	EXPECT_EQ(v, 'c');
	EXPECT_EQ(q.pop(&v), -ENOENT);
	EXPECT_EQ(v, 0u);

	Map s = stack(2);
	ASSERT_EQ(s.err, 0);
	EXPECT_EQ(s.push('a'), 0);
	EXPECT_EQ(s.push('b'), 0);
	// A stack also gives up its oldest value, a, and not the one on top, which leaves c above b.
	EXPECT_EQ(s.push('c', BPF_EXIST), 0);
	EXPECT_EQ(s.pop(&v), 0);
	EXPECT_EQ(v, 'c');
	EXPECT_EQ(s.pop(&v), 0);
	EXPECT_EQ(v, 'b');
	// Set to something nonzero, so that the 0 below shows that the failed peek cleared the
	// caller's value.
	v = 99;
	EXPECT_EQ(s.peek(&v), -ENOENT);
	EXPECT_EQ(v, 0u);

	// The queue is empty by now, so the refusal can only come from the flags and not from a lack
	// of room.
	for (u64 flags : {(u64)BPF_NOEXIST, (u64)3, (u64)4})
		EXPECT_EQ(q.push('d', flags), -EINVAL) << flags;
}

/* Random operations on each type against a double-ended queue, across
 * many wraps of the ring. */
TEST(QueueStackMap, RandomOperationsMatchAModel)
{
	for (bool is_stack : {false, true}) {
		for (u32 max : {1u, 2u, 7u}) {
			Map m = is_stack ? stack(max) : queue(max);
			std::deque<u64> model;
			// Each combination of type and size has its own fixed seed, so a failure comes back on
			// the next run.
			std::mt19937 rng(max * 2 + is_stack);

			ASSERT_EQ(m.err, 0);
			for (int i = 0; i < 5000; i++) {
				// Pushed values stay below 5000, so 12345 can't be mistaken for one, and a 0 after
				// a failed pop or peek must have been written by the map.
				u64 got = 12345, want;
				switch (rng() % 4) {
				case 0:
				case 1: {
					bool exist = rng() % 2;
					long ret = m.push((u64)i, exist ? BPF_EXIST : BPF_ANY);
					// A refused push must leave the map as it was, so the model isn't touched
					// either.
					if (model.size() == max && !exist) {
						ASSERT_EQ(ret, -E2BIG) << i;
						break;
					}
					ASSERT_EQ(ret, 0) << i;
					// Both types append at the back of the model, so the oldest value is at the
					// front for a stack as well, and that is the one BPF_EXIST drops.
					if (model.size() == max)
						model.pop_front();
					model.push_back((u64)i);
					break;
				}
				case 2:
				case 3: {
					// This is a fresh draw, not the one the switch used: one in four of these
					// steps pops and the rest peek. About half of all steps push and an eighth
					// pop, so the map is often full and pushes with BPF_EXIST keep moving the ring
					// along.
					bool pop = rng() % 4 == 2;
					long ret = pop ? m.pop(&got) : m.peek(&got);
					if (model.empty()) {
						ASSERT_EQ(ret, -ENOENT) << i;
						ASSERT_EQ(got, 0u) << i;
						break;
					}
					ASSERT_EQ(ret, 0) << i;
					want = is_stack ? model.back() : model.front();
					ASSERT_EQ(got, want) << i << (is_stack ? " stack" : " queue");
					if (pop) {
						if (is_stack)
							model.pop_back();
						else
							model.pop_front();
					}
					break;
				}
				}
			}
		}
	}
}

/* Threads push distinct values and pop: every value comes out once, none
 * is invented, whatever interleaving the lock allowed. */
TEST(QueueStackMap, ConcurrentPushesAndPopsLoseAndDoubleNothing)
{
	for (bool is_stack : {false, true}) {
		const int threads = 4, per_thread = 20000;
		Map m = is_stack ? stack(64) : queue(64);
		// One list per thread, made before the threads start, so each appends to its own without a
		// lock.
		std::vector<std::vector<u64>> popped(threads);

		ASSERT_EQ(m.err, 0);
		on_threads(threads, [&](int t) {
			for (int i = 0; i < per_thread; i++) {
				// The thread number in the high half and the counter in the low half make every
				// value distinct.
				u64 v = (u64)t << 32 | (u64)i, out;
				// A full map refuses the push, and the thread then pops a value itself and keeps
				// it. No thread waits for another to make room, and no value is dropped, as
				// BPF_EXIST would do.
				while (m.push(v) == -E2BIG)
					if (m.pop(&out) == 0)
						popped[t].push_back(out);
				if (i % 2 && m.pop(&out) == 0)
					popped[t].push_back(out);
			}
		});
		std::set<u64> seen;
		u64 out;
		for (auto &p : popped)
			for (u64 v : p)
				EXPECT_TRUE(seen.insert(v).second) << v;
		// Up to 64 values may still be in the map once the threads have finished; they count as
		// well.
		while (m.pop(&out) == 0)
			EXPECT_TRUE(seen.insert(out).second) << out;
		// The set holds distinct values only, so 4 * 20000 = 80000 is reached only if as many
		// different values came out.
		EXPECT_EQ(seen.size(), (size_t)threads * per_thread);
		for (int t = 0; t < threads; t++)
			EXPECT_EQ(seen.count((u64)t << 32 | (per_thread - 1)), 1u);
	}
}

namespace {

Map bloom(u32 max_entries, u32 value_size = 8, u32 flags = 0, u64 hashes = 0)
{
	// The number of hashes travels in map_extra.
	return Map(&bloom_filter_map_ops, BPF_MAP_TYPE_BLOOM_FILTER, 0, value_size, max_entries, flags, hashes);
}

/* The bit array's size, from what the map says it uses. */
u64 bloom_bits(const Map &m)
{
	// A one-entry filter has a bit array of a single 64-bit word, so its usage less 8 bytes is the
	// size of the record alone. What another map uses beyond that is its bit array, here turned
	// from bytes into bits.
	Map empty = bloom(1);
	u64 record = empty.map->ops->map_mem_usage(empty.map) - 8;
	return (m.map->ops->map_mem_usage(m.map) - record) * 8;
}

} // namespace

TEST(BloomFilterMap, CreationSizesTheBitArray)
{
	static const struct {
		u32 max_entries;
		u64 hashes;
		// The rows agree with 7/5 bits for each entry and hash, 0 standing for five hashes,
		// rounded up to a power of two and to no less than 64: 1000 * 5 * 7/5 = 7000 gives 8192,
		// and 12 * 15 * 7/5 = 252 gives 256.
		u64 bits;
	} cases[] = {
		{1, 0, 64}, {10, 0, 128}, {1000, 0, 8192}, {1000, 1, 2048}, {12, 15, 256},
	};

	for (const auto &c : cases) {
		Map m = bloom(c.max_entries, 8, 0, c.hashes);
		ASSERT_EQ(m.err, 0) << c.max_entries;
		EXPECT_EQ(bloom_bits(m), c.bits) << c.max_entries << " " << c.hashes;
	}
	static const struct {
		u32 key_size, value_size, max_entries, flags;
		// 16 hashes are refused, while the table above has 15 accepted.
		u64 extra;
		int want;
	} refused[] = {
		{4, 8, 10, 0, 0, -EINVAL},
		{0, 0, 10, 0, 0, -EINVAL},
		{0, 8, 0, 0, 0, -EINVAL},
		{0, 8, 10, 0, 16, -EINVAL},
		{0, 8, 10, BPF_F_NO_PREALLOC, 0, -EINVAL},
		{0, (4u << 20) + 1, 10, 0, 0, -E2BIG},
	};
	for (const auto &c : refused) {
		Map m(&bloom_filter_map_ops, BPF_MAP_TYPE_BLOOM_FILTER, c.key_size, c.value_size, c.max_entries,
		      c.flags, c.extra);
		EXPECT_EQ(m.err, c.want) << c.key_size << " " << c.value_size << " " << c.extra;
	}
}

TEST(BloomFilterMap, PushedValuesAreAlwaysFound)
{
	for (u32 value_size : {8u, 3u}) {
		Map m = bloom(1000, value_size);
		std::mt19937_64 rng(value_size);
		std::vector<u64> pushed;
		int false_positives = 0;

		// The map takes value_size bytes from the address it is given, so values are cut to that
		// width: 3 bytes give 0xffffff. The full width is a case of its own because shifting a
		// 64-bit number by 64 is undefined.
		const u64 mask = value_size == 8 ? ~0ull : (1ull << (8 * value_size)) - 1;

		ASSERT_EQ(m.err, 0);
		// No bit is set in a new filter, so this can't be a false positive, whatever the seed.
		u64 never = 0x5a5a5a5a5a5a5a5aull & mask;
		EXPECT_EQ(m.peek(&never), -ENOENT);
		for (int i = 0; i < 1000; i++) {
			u64 v = rng() & mask;
			ASSERT_EQ(m.push(v), 0);
			pushed.push_back(v);
		}
		for (u64 v : pushed)
			EXPECT_EQ(m.peek(&v), 0) << v;
		/* Sized for 1000 values: values never pushed are mostly absent. */
		for (int i = 0; i < 1000; i++) {
			u64 v = rng() & mask;
			false_positives += m.peek(&v) == 0;
		}
		// The filter is made without BPF_F_ZERO_SEED, so the count may differ between runs; the
		// bound of one in ten is loose on purpose of that.
		EXPECT_LT(false_positives, 100) << value_size;
	}
	Map m = bloom(10);
	u64 v = 1;
	EXPECT_EQ(m.push(v, BPF_NOEXIST), -EINVAL);
	EXPECT_EQ(m.pop(&v), -EOPNOTSUPP);
	EXPECT_EQ(m.map->ops->map_delete_elem(m.map, &v), -EOPNOTSUPP);
	EXPECT_EQ(m.map->ops->map_update_elem(m.map, nullptr, &v, BPF_ANY), -EINVAL);
	// The refusal here is an error pointer, where the queue's lookup gives null; a caller testing
	// for null alone would take it for a value.
	EXPECT_TRUE(IS_ERR(m.map->ops->map_lookup_elem(m.map, &v)));
}

TEST(BloomFilterMap, ZeroSeededFiltersAgree)
{
	Map a = bloom(100, 8, BPF_F_ZERO_SEED), b = bloom(100, 8, BPF_F_ZERO_SEED);

	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(b.err, 0);
	for (u64 v = 0; v < 50; v++) {
		a.push(v * 977);
		b.push(v * 977);
	}
	/* The bit array follows the record's three words and padding. */
	const size_t bits_at = sizeof(struct bpf_map) + 16;
	// Only the bit arrays are compared, since the records in front of them belong to each map. The
	// offset depends on the record's layout and has to follow any change to it.
	u64 bytes = a.map->ops->map_mem_usage(a.map) - bits_at;
	EXPECT_EQ(memcmp((const char *)a.map + bits_at, (const char *)b.map + bits_at, bytes), 0);
	/* Seeded ones, pushed the same, set other bits. */
	Map c = bloom(100), d = bloom(100);
	for (u64 v = 0; v < 50; v++) {
		c.push(v * 977);
		d.push(v * 977);
	}
	EXPECT_NE(memcmp((const char *)c.map + bits_at, (const char *)d.map + bits_at, bytes), 0);
	// None of these values was pushed, so a hit is a false positive, and filters with equal seeds
	// and bits must agree on those too.
	for (u64 v = 50; v < 2000; v++) {
		u64 x = v * 977, y = x;
		EXPECT_EQ(a.peek(&x), b.peek(&y)) << v;
	}
}

TEST(BloomFilterMap, ConcurrentPushesLeaveNoFalseNegative)
{
	const int threads = 4, per_thread = 5000;
	Map m = bloom(threads * per_thread);

	ASSERT_EQ(m.err, 0);
	// Different values can set bits in the same word at the same time. If one update overwrote
	// another, a bit would be lost and a pushed value would be reported absent below.
	on_threads(threads, [&](int t) {
		for (int i = 0; i < per_thread; i++)
			m.push((u64)t << 32 | (u64)i);
	});
	for (int t = 0; t < threads; t++)
		for (int i = 0; i < per_thread; i++) {
			u64 v = (u64)t << 32 | (u64)i;
			ASSERT_EQ(m.peek(&v), 0) << t << " " << i;
		}
}

} // namespace map_types_test

namespace map_types_test {

namespace {

/* An IPv4 key: the prefix length, then the address in network order. */
struct Key4 {
	// The length is in host order and counts bits of addr, so it goes up to 32.
	u32 prefixlen;
	u8 addr[4];
};

Key4 key4(u32 addr, u32 len)
{
	Key4 k = {len, {(u8)(addr >> 24), (u8)(addr >> 16), (u8)(addr >> 8), (u8)addr}};
	return k;
}

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

// BPF_F_NO_PREALLOC is the default because creation is refused without it.
Map trie(u32 max_entries, u32 flags = BPF_F_NO_PREALLOC, u32 key_size = sizeof(Key4), u32 value_size = 8)
{
	return Map(&trie_map_ops, BPF_MAP_TYPE_LPM_TRIE, key_size, value_size, max_entries, flags);
}

long update(Map &m, u32 addr, u32 len, u64 value, u64 flags = BPF_ANY)
{
	Key4 k = key4(addr, len);
	return m.map->ops->map_update_elem(m.map, &k, &value, flags);
}

long remove(Map &m, u32 addr, u32 len)
{
	Key4 k = key4(addr, len);
	return m.map->ops->map_delete_elem(m.map, &k);
}

/* The value found for addr/len, or -1 for none. */
s64 lookup(Map &m, u32 addr, u32 len = 32)
{
	Key4 k = key4(addr, len);
	// The read lock is held until the value has been copied, because a writer may remove the
	// element meanwhile and its memory may go after the grace period.
	rcu_read_lock();
	/* Values follow the prefix bytes, at no particular alignment. */
	const void *v = m.map->ops->map_lookup_elem(m.map, &k);
	// -1 means nothing was found, so the tests store only values that are not negative as an s64.
	s64 ret = -1;
	if (v)
		memcpy(&ret, v, sizeof(ret));
	rcu_read_unlock();
	return ret;
}

/* Every key in the map's order, from no key on. */
std::vector<std::pair<u32, u32>> keys(Map &m)
{
	std::vector<std::pair<u32, u32>> out;
	Key4 next, *cur = nullptr, prev;

	// The limit ends the walk if it never reaches its end, for instance by starting over at a key
	// that is not found.
	while (m.map->ops->map_get_next_key(m.map, cur, &next) == 0 && out.size() < 10000) {
		// The first byte is widened before its shift, since a u8 becomes an int and 192 << 24
		// would not fit one.
		u32 addr = (u32)next.addr[0] << 24 | next.addr[1] << 16 | next.addr[2] << 8 | next.addr[3];
		out.push_back({addr, next.prefixlen});
		// The call writes next while it reads the current key, so the key is passed from a copy.
		prev = next;
		cur = &prev;
	}
	return out;
}

// mask(24) is 0xffffff00. Length 0 is handled apart because a shift by 32 is undefined for a u32;
// lengths above 32 are not allowed.
u32 mask(u32 len) { return len ? ~0u << (32 - len) : 0; }

} // namespace

TEST(LpmTrieMap, CreationChecksItsAttributes)
{
	static const struct {
		// A key is the 4-byte length and 1 to 256 bytes of data, hence sizes 5 and 260 pass while
		// 4 and 261 do not.
		u32 flags, key_size, value_size, max_entries;
		int want;
	} cases[] = {
		{BPF_F_NO_PREALLOC, 8, 8, 10, 0},
		{0, 8, 8, 10, -EINVAL},
		{BPF_F_NO_PREALLOC, 4, 8, 10, -EINVAL},
		{BPF_F_NO_PREALLOC, 5, 8, 10, 0},
		{BPF_F_NO_PREALLOC, 260, 8, 10, 0},
		{BPF_F_NO_PREALLOC, 261, 8, 10, -EINVAL},
		{BPF_F_NO_PREALLOC, 8, 0, 10, -EINVAL},
		{BPF_F_NO_PREALLOC, 8, 8, 0, -EINVAL},
		{BPF_F_NO_PREALLOC | BPF_F_ZERO_SEED, 8, 8, 10, -EINVAL},
	};

	for (const auto &c : cases) {
		Map m = trie(c.max_entries, c.flags, c.key_size, c.value_size);
		EXPECT_EQ(m.err, c.want) << c.flags << " " << c.key_size << " " << c.value_size;
	}
}

TEST(LpmTrieMap, LookupsFindTheLongestPrefix)
{
	Map m = trie(10);
	ASSERT_EQ(m.err, 0);
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 16), 0);
	EXPECT_EQ(update(m, ip(192, 168, 1, 0), 24, 24), 0);
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 5)), 24);
	EXPECT_EQ(lookup(m, ip(192, 168, 2, 5)), 16);
	EXPECT_EQ(lookup(m, ip(10, 0, 0, 1)), -1);
	/* A lookup key's own length bounds the match. */
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 5), 20), 16);
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 5), 8), -1);
	/* Past the key's bits. */
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 5), 33), -1);
	// A lookup with too long a prefix merely finds nothing, but a change with one is an error.
	EXPECT_EQ(update(m, ip(192, 168, 1, 5), 33, 1), -EINVAL);
	EXPECT_EQ(remove(m, ip(192, 168, 1, 5), 33), -EINVAL);
	EXPECT_EQ(update(m, ip(192, 168, 1, 5), 32, 1, 4), -EINVAL);
	EXPECT_EQ(m.map->ops->map_mem_usage(m.map) % 2, 0u);
}

TEST(LpmTrieMap, JunctionsComeAndGoWithTheirElements)
{
	Map m = trie(3);
	ASSERT_EQ(m.err, 0);
	const u64 one_usage = ([&] {
		EXPECT_EQ(update(m, ip(192, 168, 0, 0), 24, 1), 0);
		return m.map->ops->map_mem_usage(m.map);
	})();
	// The two /24 prefixes share their first 23 bits and differ in the next, so a junction is
	// needed above them.
	EXPECT_EQ(update(m, ip(192, 168, 1, 0), 24, 2), 0);
	/* The junction 192.168.0.0/23 is no element. */
	EXPECT_EQ(m.map->ops->map_mem_usage(m.map), 2 * one_usage);
	EXPECT_EQ(lookup(m, ip(192, 168, 0, 9)), 1);
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 9)), 2);
	// To callers the junction doesn't exist: it can be neither replaced nor deleted.
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 23, 3, BPF_EXIST), -ENOENT);
	EXPECT_EQ(remove(m, ip(192, 168, 0, 0), 23), -ENOENT);
	EXPECT_EQ(remove(m, ip(192, 168, 1, 0), 24), 0);
	EXPECT_EQ(lookup(m, ip(192, 168, 1, 9)), -1);
	EXPECT_EQ(keys(m), (std::vector<std::pair<u32, u32>>{{ip(192, 168, 0, 0), 24}}));

	/* An element with two children stays as a junction when deleted. */
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 16), 0);
	EXPECT_EQ(update(m, ip(192, 168, 128, 0), 24, 128), 0);
	EXPECT_EQ(update(m, ip(10, 0, 0, 0), 8, 10), -ENOSPC);
	/* Replacing on a full trie is no insertion. */
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 17), 0);
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 18, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(lookup(m, ip(192, 168, 7, 7)), 17);
	EXPECT_EQ(remove(m, ip(192, 168, 0, 0), 16), 0);
	EXPECT_EQ(lookup(m, ip(192, 168, 7, 7)), -1);
	EXPECT_EQ(lookup(m, ip(192, 168, 128, 7)), 128);
	// The /16 is only a junction now, so BPF_EXIST fails and BPF_NOEXIST succeeds, which brings
	// the count back to three and makes the trie full again.
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 19, BPF_EXIST), -ENOENT);
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 19, BPF_NOEXIST), 0);
	EXPECT_EQ(lookup(m, ip(192, 168, 7, 7)), 19);
	EXPECT_EQ(update(m, ip(10, 0, 0, 0), 8, 10), -ENOSPC);
}

TEST(LpmTrieMap, KeysComeMoreSpecificFirst)
{
	Map m = trie(10);
	Key4 next;
	ASSERT_EQ(m.err, 0);
	EXPECT_EQ(m.map->ops->map_get_next_key(m.map, nullptr, &next), -ENOENT);
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 24, 1), 0);
	EXPECT_EQ(update(m, ip(192, 168, 1, 0), 24, 2), 0);
	EXPECT_EQ(update(m, ip(192, 168, 128, 0), 24, 3), 0);
	EXPECT_EQ(update(m, ip(192, 168, 0, 0), 16, 4), 0);
	EXPECT_EQ(keys(m), (std::vector<std::pair<u32, u32>>{{ip(192, 168, 0, 0), 24},
							      {ip(192, 168, 1, 0), 24},
							      {ip(192, 168, 128, 0), 24},
							      {ip(192, 168, 0, 0), 16}}));
	/* A key not stored starts over. */
	Key4 gone = key4(ip(10, 0, 0, 0), 8);
	EXPECT_EQ(m.map->ops->map_get_next_key(m.map, &gone, &next), 0);
	EXPECT_EQ(next.prefixlen, 24u);
	EXPECT_EQ(next.addr[2], 0);
}

/* Random updates and deletes of overlapping prefixes against a list:
 * every lookup is the longest stored match, and the keys are the stored
 * ones, each after every more specific one it holds. */
TEST(LpmTrieMap, RandomChangesMatchAModel)
{
	const u32 max = 64;
	Map m = trie(max);
	std::map<std::pair<u32, u32>, u64> model;
	std::mt19937 rng(7);

	ASSERT_EQ(m.err, 0);
	auto random_prefix = [&] {
		u32 len = rng() % 33;
		/* Few distinct high bits, so that prefixes nest and part. */
		u32 addr = (ip(10, 0, 0, 0) | (rng() & 0x00ff0f03)) & mask(len);
		return std::make_pair(addr, len);
	};
	for (int i = 0; i < 4000; i++) {
		auto p = random_prefix();
		bool present = model.count(p);
		if (rng() % 3) {
			// 0, 1 and 2 are BPF_ANY, BPF_NOEXIST and BPF_EXIST.
			u64 flags = rng() % 3;
			long ret = update(m, p.first, p.second, (u64)i, flags);
			// The order of these branches is part of the check: on a full trie, BPF_EXIST for an
			// absent prefix must give -ENOENT, not -ENOSPC, and replacing a present one must still
			// work.
			if (flags == BPF_NOEXIST && present)
				ASSERT_EQ(ret, -EEXIST);
			else if (flags == BPF_EXIST && !present)
				ASSERT_EQ(ret, -ENOENT);
			else if (!present && model.size() == max)
				ASSERT_EQ(ret, -ENOSPC);
			else {
				ASSERT_EQ(ret, 0) << i;
				model[p] = (u64)i;
			}
		} else {
			ASSERT_EQ(remove(m, p.first, p.second), present ? 0 : -ENOENT) << i;
			model.erase(p);
		}
		for (int j = 0; j < 4; j++) {
			u32 addr = ip(10, 0, 0, 0) | (rng() & 0x00ff0f03);
			s64 want = -1;
			u32 best = 0;
			// The first match is taken whatever its length, so that a /0 counts; after that a
			// longer one wins. Two different prefixes of equal length can't both hold the address,
			// so ties don't matter.
			for (auto &[k, v] : model)
				if ((addr & mask(k.second)) == k.first && (want < 0 || k.second >= best)) {
					want = (s64)v;
					best = k.second;
				}
			ASSERT_EQ(lookup(m, addr), want) << i << " " << addr;
		}
	}
	auto order = keys(m);
	ASSERT_EQ(order.size(), model.size());
	for (size_t i = 0; i < order.size(); i++) {
		EXPECT_TRUE(model.count(order[i]));
		for (size_t j = i + 1; j < order.size(); j++) {
			/* A prefix never comes before one it contains. */
			bool j_in_i = order[j].second > order[i].second &&
				      (order[j].first & mask(order[i].second)) == order[i].first;
			EXPECT_FALSE(j_in_i) << i << " " << j;
		}
	}
}

/* Readers look up under RCU while a writer adds and removes the prefixes
 * around theirs: a reader only ever sees a value its key matches. */
TEST(LpmTrieMap, ReadersSeeOnlyMatchingPrefixesWhileWritersChange)
{
	Map m = trie(256);
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0};

	ASSERT_EQ(m.err, 0);
	std::thread writer([&] {
		std::mt19937 rng(3);
		for (int i = 0; i < 30000; i++) {
			// Lengths run from 8 to 32, so a stored value is never negative and can't be confused
			// with the -1 of a failed lookup.
			u32 len = 8 + rng() % 25;
			u32 addr = (ip(10, 0, 0, 0) | (rng() & 0x00ff0f03)) & mask(len);
			/* The value names its prefix: length, then address. */
			u64 v = (u64)len << 32 | addr;
			// Results are ignored: a full trie or an absent prefix is expected here, and only what
			// the readers see is checked.
			if (rng() % 2)
				update(m, addr, len, v);
			else
				remove(m, addr, len);
		}
		// Set once the writer is done; the readers loop until then, so on_threads returns only
		// after the last change.
		stop = true;
	});
	on_threads(3, [&](int t) {
		std::mt19937 rng(100 + t);
		while (!stop.load()) {
			u32 addr = ip(10, 0, 0, 0) | (rng() & 0x00ff0f03);
			s64 v = lookup(m, addr);
			if (v < 0)
				continue;
			u32 len = (u32)((u64)v >> 32), pfx = (u32)v;
			if ((addr & mask(len)) != pfx)
				bad++;
		}
	});
	writer.join();
	EXPECT_EQ(bad.load(), 0);
}

} // namespace map_types_test
