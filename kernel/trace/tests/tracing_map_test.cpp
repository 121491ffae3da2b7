// The tracing map: hits and drops counted as inserts and lookups meet
// present, absent and colliding keys; a full map drops new keys and
// frees their slots; a key hashing to 0 is kept; concurrent inserters of
// overlapping keys make one element per key and lose no update; and the
// sort comparisons order by value, by key and find duplicates.
#include <korvu/err.h>
#include <korvu/jhash.h>
#include <korvu/tracing_map.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace tracing_map_test {

/* A map of 4-byte keys with one key field and one sum field. */
struct Map {
	struct tracing_map *map;
	int key_field, sum_field;

	explicit Map(unsigned int bits = 7)
	{
		map = tracing_map_create(bits, sizeof(u32), nullptr, nullptr);
		EXPECT_FALSE(IS_ERR(map));
		key_field = tracing_map_add_key_field(map, 0, tracing_map_cmp_num(4, 0));
		sum_field = tracing_map_add_sum_field(map);
		EXPECT_EQ(tracing_map_init(map), 0);
	}
	~Map() { tracing_map_destroy(map); }
	struct tracing_map_elt *insert(u32 key) { return tracing_map_insert(map, &key); }
	struct tracing_map_elt *lookup(u32 key) { return tracing_map_lookup(map, &key); }
	long hits() { return atomic64_read(&map->hits); }
	long drops() { return atomic64_read(&map->drops); }
};

TEST(TracingMap, CreateChecksItsBits)
{
	for (unsigned int bits : {0u, 6u, 18u, 32u})
		EXPECT_EQ(PTR_ERR(tracing_map_create(bits, 4, nullptr, nullptr)), -EINVAL) << bits;
	struct tracing_map *m = tracing_map_create(17, 4, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(m->map_size, 1u << 18);
	EXPECT_EQ(m->max_elts, 1u << 17);
	tracing_map_destroy(m);
}

TEST(TracingMap, HitsAndLookups)
{
	Map m;
	struct tracing_map_elt *a = m.insert(42);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(m.insert(42), a);
	EXPECT_EQ(m.hits(), 2);
	/* A lookup finds without counting; an absent key counts nothing. */
	EXPECT_EQ(m.lookup(42), a);
	EXPECT_EQ(m.lookup(43), nullptr);
	EXPECT_EQ(m.hits(), 2);
	EXPECT_EQ(m.drops(), 0);
	EXPECT_EQ(*(u32 *)a->key, 42u);
}

TEST(TracingMap, FullMapDropsAndFreesTheSlot)
{
	Map m;
	for (u32 k = 0; k < m.map->max_elts; k++)
		ASSERT_NE(m.insert(k), nullptr) << k;
	EXPECT_EQ(m.insert(1000), nullptr);
	EXPECT_EQ(m.drops(), 1);
	EXPECT_EQ(m.lookup(1000), nullptr);
	/* The keys in are still found and counted. */
	EXPECT_NE(m.insert(5), nullptr);
	EXPECT_EQ(m.hits(), (long)m.map->max_elts + 1);
}

TEST(TracingMap, KeyHashingToZeroIsKept)
{
	u32 key = 0x238b408d;
	ASSERT_EQ(jhash(&key, sizeof(key), 0), 0u);
	Map m;
	struct tracing_map_elt *e = m.insert(key);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(m.lookup(key), e);
	EXPECT_EQ(m.insert(key), e);
}

TEST(TracingMap, SameHashDifferentKeysBothFound)
{
	/* Two 4-byte keys with one hash: found among the first 2^20. */
	std::map<u32, u32> seen;
	u32 a = 0, b = 0;
	for (u32 k = 1; k < (1u << 20) && !b; k++) {
		u32 h = jhash(&k, sizeof(k), 0);
		auto it = seen.find(h);
		if (it != seen.end()) {
			a = it->second;
			b = k;
		} else {
			seen[h] = k;
		}
	}
	ASSERT_NE(b, 0u);
	Map m;
	struct tracing_map_elt *ea = m.insert(a), *eb = m.insert(b);
	ASSERT_NE(ea, nullptr);
	ASSERT_NE(eb, nullptr);
	EXPECT_NE(ea, eb);
	EXPECT_EQ(m.lookup(a), ea);
	EXPECT_EQ(m.lookup(b), eb);
	/* Linear probing: the second sits in the slot after the first. */
	u32 h = jhash(&a, sizeof(a), 0);
	u32 slot = (h >> (32 - (m.map->map_bits + 1))) & (m.map->map_size - 1);
	EXPECT_EQ(TRACING_MAP_ENTRY(m.map->map, slot)->val, ea);
	EXPECT_EQ(TRACING_MAP_ENTRY(m.map->map, (slot + 1) & (m.map->map_size - 1))->val, eb);
}

/* Inserters here are pre-emptible threads, unlike the kernel's callers:
 * one stalled between claiming a slot and publishing its element makes
 * the others' retries run out, and they count a drop as the map must.
 * Drops are allowed; every key still gets one element, and every insert
 * is either a hit that was summed or a drop. */
TEST(TracingMap, ConcurrentInsertsMakeOneElementPerKey)
{
	Map m(10);
	const int threads = 8, rounds = 20000, keys = 300;
	std::atomic<int> go{0};
	std::atomic<long> nulls{0};
	std::vector<std::thread> th;
	for (int t = 0; t < threads; t++)
		th.emplace_back([&, t] {
			while (!go.load())
				;
			for (int i = 0; i < rounds; i++) {
				u32 key = (u32)((i * 7 + t) % keys);
				struct tracing_map_elt *e = m.insert(key);
				if (!e) {
					nulls++;
					continue;
				}
				tracing_map_update_sum(e, m.sum_field, 1);
			}
		});
	go = 1;
	for (auto &t : th)
		t.join();
	EXPECT_EQ(atomic_read(&m.map->next_elt), keys);
	EXPECT_EQ(m.drops(), nulls.load());
	EXPECT_EQ(m.hits() + m.drops(), (long)threads * rounds);
	u64 total = 0;
	for (u32 k = 0; k < (u32)keys; k++) {
		struct tracing_map_elt *e = m.lookup(k);
		ASSERT_NE(e, nullptr) << k;
		total += tracing_map_read_sum(e, m.sum_field);
	}
	EXPECT_EQ(total, (u64)m.hits());
}

TEST(TracingMap, SortByValueAndKey)
{
	Map m;
	const struct {
		u32 key, count;
	} in[] = {{30, 1}, {10, 5}, {20, 3}, {40, 4}};
	for (auto &i : in)
		for (u32 c = 0; c < i.count; c++)
			tracing_map_update_sum(m.insert(i.key), m.sum_field, 1);

	struct tracing_map_sort_entry **e;
	struct tracing_map_sort_key by_sum = {(unsigned int)m.sum_field, true};
	int n = tracing_map_sort_entries(m.map, &by_sum, 1, &e);
	ASSERT_EQ(n, 4);
	const u32 want_sum[] = {10, 40, 20, 30};
	for (int i = 0; i < n; i++)
		EXPECT_EQ(*(u32 *)e[i]->key, want_sum[i]) << i;
	tracing_map_destroy_sort_entries(e, n);

	struct tracing_map_sort_key by_key = {(unsigned int)m.key_field, false};
	n = tracing_map_sort_entries(m.map, &by_key, 1, &e);
	ASSERT_EQ(n, 4);
	for (int i = 0; i < n; i++)
		EXPECT_EQ(*(u32 *)e[i]->key, (u32)(10 * (i + 1))) << i;
	EXPECT_EQ(cmp_entries_dup(&e[0], &e[0]), 0);
	EXPECT_NE(cmp_entries_dup(&e[0], &e[1]), 0);
	tracing_map_destroy_sort_entries(e, n);
}

TEST(TracingMap, NumericComparisonsBySizeAndSign)
{
	s8 a8 = -1, b8 = 1;
	u8 ua8 = 0xff, ub8 = 1;
	s64 a64 = -5, b64 = 3;
	EXPECT_LT(tracing_map_cmp_num(1, 1)(&a8, &b8), 0);
	EXPECT_GT(tracing_map_cmp_num(1, 0)(&ua8, &ub8), 0);
	EXPECT_LT(tracing_map_cmp_num(8, 1)(&a64, &b64), 0);
	EXPECT_GT(tracing_map_cmp_num(8, 0)(&a64, &b64), 0);
	EXPECT_EQ(tracing_map_cmp_num(3, 0), tracing_map_cmp_none);
	char s1[] = "abc", s2[] = "abd";
	EXPECT_LT(tracing_map_cmp_string(s1, s2), 0);
}

} // namespace tracing_map_test
