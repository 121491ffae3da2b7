// Hash table maps against a model: random updates with each flag,
// deletes and lookups beside a std::map for preallocated and on-demand
// maps, 4-byte and 3-byte keys, with the full-map refusal of new keys and
// every key walked once; the creation checks; per-CPU values from a
// program (one processor's copy) and from the system call (every copy);
// readers on three threads that only ever see a key's own values while a
// writer replaces and deletes; and LRU hash maps, which take any number of
// keys, keep the elements programs look up longer than the others (but
// not those the system call reads), leave the map as it was after a
// failed update, and give each processor its share of elements; batch
// lookups and deletes that return whole buckets from a cursor, and the
// for-each walk whose callback may delete and stop it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/rcupdate.h>

#include "map_fixture.h"

namespace hashtab_test {

using map_fixture::Map;

namespace {

struct Key {
	u8 b[4];
};

Key key_of(u32 k) { return Key{{(u8)k, (u8)(k >> 8), (u8)(k >> 16), (u8)(k >> 24)}}; }

long update(Map &m, u32 k, u64 v, u64 flags = BPF_ANY)
{
	Key key = key_of(k);

	rcu_read_lock();
	long ret = m.map->ops->map_update_elem(m.map, &key, &v, flags);
	rcu_read_unlock();
	return ret;
}

long remove(Map &m, u32 k)
{
	Key key = key_of(k);

	rcu_read_lock();
	long ret = m.map->ops->map_delete_elem(m.map, &key);
	rcu_read_unlock();
	return ret;
}

/* The value of k, or -1 when absent. */
s64 lookup(Map &m, u32 k)
{
	Key key = key_of(k);
	s64 v = -1;

	rcu_read_lock();
	u64 *p = (u64 *)m.map->ops->map_lookup_elem(m.map, &key);
	if (p)
		v = (s64)*p;
	rcu_read_unlock();
	return v;
}

/* Every key get-next-key gives, in its order. */
std::vector<u32> walk(Map &m)
{
	std::vector<u32> keys;
	Key cur, next;
	bool first = true;

	rcu_read_lock();
	while (m.map->ops->map_get_next_key(m.map, first ? nullptr : &cur, &next) == 0) {
		u32 k = 0;

		for (u32 i = 0; i < m.map->key_size; i++)
			k |= (u32)next.b[i] << (8 * i);
		keys.push_back(k);
		cur = next;
		first = false;
		if (keys.size() > 100000)
			break;
	}
	rcu_read_unlock();
	return keys;
}

struct CheckCase {
	const char *name;
	enum bpf_map_type type;
	u32 key_size, value_size, max_entries, flags;
	int err;
};

const CheckCase check_cases[] = {
	{"plain", BPF_MAP_TYPE_HASH, 4, 8, 16, 0, 0},
	{"on demand", BPF_MAP_TYPE_HASH, 4, 8, 16, BPF_F_NO_PREALLOC, 0},
	{"zero max_entries", BPF_MAP_TYPE_HASH, 4, 8, 0, 0, -EINVAL},
	{"zero key", BPF_MAP_TYPE_HASH, 0, 8, 16, 0, -EINVAL},
	{"zero value", BPF_MAP_TYPE_HASH, 4, 0, 16, 0, -EINVAL},
	{"unknown flag", BPF_MAP_TYPE_HASH, 4, 8, 16, 1u << 20, -EINVAL},
	{"read-only and write-only for programs", BPF_MAP_TYPE_HASH, 4, 8, 16, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG,
	 -EINVAL},
	{"per-processor LRU on a plain hash", BPF_MAP_TYPE_HASH, 4, 8, 16, BPF_F_NO_COMMON_LRU, -EINVAL},
	{"NUMA node on a per-CPU hash", BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 16, BPF_F_NUMA_NODE, -EINVAL},
	{"per-CPU value of 4 KiB", BPF_MAP_TYPE_PERCPU_HASH, 4, 4096, 4, 0, 0},
	{"per-CPU value past 32 KiB", BPF_MAP_TYPE_PERCPU_HASH, 4, 32769, 4, 0, -E2BIG},
	{"key and value past the allocator", BPF_MAP_TYPE_HASH, 4, 4u << 20, 4, 0, -E2BIG},
	{"2^27 + 1 entries", BPF_MAP_TYPE_HASH, 4, 8, (1u << 27) + 1, BPF_F_NO_PREALLOC, -E2BIG},
	{"one entry", BPF_MAP_TYPE_HASH, 4, 8, 1, 0, 0},
};

TEST(HashMap, CreationChecksItsAttributes)
{
	for (const CheckCase &c : check_cases) {
		SCOPED_TRACE(c.name);
		Map m(c.type == BPF_MAP_TYPE_HASH ? &htab_map_ops : &htab_percpu_map_ops, c.type, c.key_size,
		      c.value_size, c.max_entries, c.flags);

		EXPECT_EQ(m.err, c.err);
		EXPECT_EQ(m.map != nullptr, c.err == 0);
	}
}

/* Random operations on a map of 64 entries against a std::map: updates
 * with each flag, deletes, lookups, and a walk that gives every key once. */
void random_against_model(u32 flags, u32 key_size)
{
	const u32 max = 64;
	Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, key_size, 8, max, flags);
	ASSERT_EQ(m.err, 0);
	std::map<u32, u64> model;
	std::mt19937 rng(flags * 31 + key_size);

	for (int step = 0; step < 20000; step++) {
		u32 k = rng() % 160;
		u64 v = rng();
		int op = (int)(rng() % 6);

		if (op <= 2) {
			u64 f = op == 0 ? BPF_ANY : op == 1 ? BPF_NOEXIST : BPF_EXIST;
			bool exists = model.count(k);
			long want = 0;

			if (exists && f == BPF_NOEXIST)
				want = -EEXIST;
			else if (!exists && f == BPF_EXIST)
				want = -ENOENT;
			else if (!exists && model.size() >= max)
				want = -E2BIG;
			ASSERT_EQ(update(m, k, v, f), want) << "step " << step;
			if (!want)
				model[k] = v;
		} else if (op == 3) {
			ASSERT_EQ(remove(m, k), model.erase(k) ? 0 : -ENOENT) << "step " << step;
		} else {
			ASSERT_EQ(lookup(m, k), model.count(k) ? (s64)model[k] : -1) << "step " << step;
		}
		if (step % 500 == 0) {
			std::vector<u32> keys = walk(m);
			std::set<u32> seen(keys.begin(), keys.end());

			ASSERT_EQ(keys.size(), model.size());
			ASSERT_EQ(seen.size(), model.size());
			for (u32 key : seen)
				ASSERT_TRUE(model.count(key)) << key;
		}
	}
}

TEST(HashMap, RandomOperationsMatchAModel)
{
	for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC})
		for (u32 key_size : {4u, 3u}) {
			SCOPED_TRACE(testing::Message() << "flags " << flags << " key size " << key_size);
			random_against_model(flags, key_size);
		}
}

TEST(HashMap, FullMapRefusesNewKeysButReplacesOld)
{
	for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
		SCOPED_TRACE(flags);
		Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 8, flags);
		ASSERT_EQ(m.err, 0);
		for (u32 k = 0; k < 8; k++)
			ASSERT_EQ(update(m, k, k), 0);
		EXPECT_EQ(update(m, 100, 1), -E2BIG);
		// Replacing every key many times never runs out of spares.
		for (int round = 0; round < 50; round++)
			for (u32 k = 0; k < 8; k++)
				ASSERT_EQ(update(m, k, k + 1000 * round, BPF_EXIST), 0);
		EXPECT_EQ(lookup(m, 7), 7 + 1000 * 49);
		EXPECT_EQ(update(m, 3, 0, 3), -EINVAL);
		EXPECT_EQ(update(m, 3, 0, BPF_F_LOCK), -EINVAL);
		ASSERT_EQ(remove(m, 3), 0);
		EXPECT_EQ(update(m, 100, 1), 0);
		EXPECT_EQ(update(m, 101, 1), -E2BIG);
	}
}

TEST(HashMap, NextKeyOfAMissingKeyIsTheFirst)
{
	Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 16);
	ASSERT_EQ(m.err, 0);
	Key next, missing = key_of(999), first;
	EXPECT_EQ(m.map->ops->map_get_next_key(m.map, nullptr, &next), -ENOENT);
	for (u32 k = 0; k < 10; k++)
		ASSERT_EQ(update(m, k, k), 0);
	ASSERT_EQ(m.map->ops->map_get_next_key(m.map, nullptr, &first), 0);
	ASSERT_EQ(m.map->ops->map_get_next_key(m.map, &missing, &next), 0);
	EXPECT_EQ(memcmp(&next, &first, 4), 0);
}

TEST(HashMap, ZeroSeededMapsAgreeOnTheirOrder)
{
	Map a(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 64, BPF_F_ZERO_SEED);
	Map b(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 64, BPF_F_ZERO_SEED);
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(b.err, 0);
	for (u32 k = 0; k < 40; k++) {
		ASSERT_EQ(update(a, k * 7, k), 0);
		ASSERT_EQ(update(b, k * 7, k), 0);
	}
	EXPECT_EQ(walk(a), walk(b));
}

TEST(HashMap, PerCpuValues)
{
	const u32 cpus = num_possible_cpus();
	for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
		SCOPED_TRACE(flags);
		Map m(&htab_percpu_map_ops, BPF_MAP_TYPE_PERCPU_HASH, 4, 4, 4, flags);
		ASSERT_EQ(m.err, 0);
		Key key = key_of(5);
		u32 v = 0xabcd;
		std::vector<u64> all(cpus, 0x5555);

		// From a program: this processor's copy, every other one zero.
		rcu_read_lock();
		ASSERT_EQ(m.map->ops->map_update_elem(m.map, &key, &v, BPF_ANY), 0);
		rcu_read_unlock();
		ASSERT_EQ(bpf_percpu_hash_copy(m.map, &key, all.data()), 0);
		for (u32 cpu = 0; cpu < cpus; cpu++)
			EXPECT_EQ((u32)all[cpu], cpu == raw_smp_processor_id() ? 0xabcdu : 0u) << cpu;

		// From the system call: each processor's own chunk (8-byte stride).
		for (u32 cpu = 0; cpu < cpus; cpu++)
			all[cpu] = 100 + cpu;
		ASSERT_EQ(bpf_percpu_hash_update(m.map, &key, all.data(), BPF_EXIST), 0);
		std::vector<u64> back(cpus, 0);
		ASSERT_EQ(bpf_percpu_hash_copy(m.map, &key, back.data()), 0);
		for (u32 cpu = 0; cpu < cpus; cpu++) {
			EXPECT_EQ((u32)back[cpu], 100 + cpu);
			rcu_read_lock();
			u32 *p = (u32 *)m.map->ops->map_lookup_percpu_elem(m.map, &key, cpu);
			EXPECT_TRUE(p && *p == 100 + cpu) << cpu;
			rcu_read_unlock();
		}
		rcu_read_lock();
		EXPECT_EQ(m.map->ops->map_lookup_percpu_elem(m.map, &key, nr_cpu_ids), nullptr);
		rcu_read_unlock();
		Key other = key_of(6);
		EXPECT_EQ(bpf_percpu_hash_update(m.map, &other, all.data(), BPF_EXIST), -ENOENT);
		EXPECT_EQ(bpf_percpu_hash_copy(m.map, &other, back.data()), -ENOENT);

		// Lookup-and-delete hands every copy back and removes the key.
		std::vector<u64> taken(cpus, 0);
		rcu_read_lock();
		ASSERT_EQ(m.map->ops->map_lookup_and_delete_elem(m.map, &key, taken.data(), 0), 0);
		rcu_read_unlock();
		EXPECT_EQ(taken, back);
		EXPECT_EQ(bpf_percpu_hash_copy(m.map, &key, back.data()), -ENOENT);
	}
}

/* A value names its key in the low half. An on-demand map frees elements
 * only after the readers' grace period, so a reader never sees another
 * key's value; a preallocated one may reuse an element under a reader
 * (which then may read another key's value), and is only run here. */
TEST(HashMap, ReadersSeeOnlyTheirKeysValuesWhileAWriterChanges)
{
	for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
		SCOPED_TRACE(flags);
		Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 32, flags);
		ASSERT_EQ(m.err, 0);
		std::atomic<bool> stop{false};
		std::atomic<int> bad{0};
		std::vector<std::thread> readers;

		for (int t = 0; t < 3; t++)
			readers.emplace_back([&, t] {
				u32 k = (u32)t;

				while (!stop.load()) {
					s64 v = lookup(m, k);

					if (v >= 0 && (u32)v != k)
						bad++;
					k = (k + 7) % 48;
				}
			});
		std::mt19937 rng(7);
		for (int i = 0; i < 30000; i++) {
			u32 k = rng() % 48;
			u64 v = (u64)i << 32 | k;

			if (rng() % 3)
				update(m, k, v);
			else
				remove(m, k);
		}
		stop = true;
		for (auto &r : readers)
			r.join();
		if (flags & BPF_F_NO_PREALLOC)
			EXPECT_EQ(bad.load(), 0);
	}
}

/* The key k through the system call's lookup, which leaves no mark. */
bool present_sys(Map &m, u32 k)
{
	Key key = key_of(k);

	rcu_read_lock();
	bool found = m.map->ops->map_lookup_elem_sys_only(m.map, &key) != nullptr;
	rcu_read_unlock();
	return found;
}

TEST(LruHashMap, TakesAnyNumberOfKeys)
{
	for (u32 flags : {0u, (u32)BPF_F_NO_COMMON_LRU}) {
		SCOPED_TRACE(flags);
		Map m(&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, 32, flags);
		ASSERT_EQ(m.err, 0);
		for (u32 k = 0; k < 2000; k++)
			ASSERT_EQ(update(m, k, k), 0) << k;
		std::vector<u32> keys = walk(m);
		EXPECT_LE(keys.size(), m.map->max_entries);
		EXPECT_GT(keys.size(), 0u);
		for (u32 k : keys)
			EXPECT_EQ(lookup(m, k), (s64)k);
		// The newest key is always there.
		EXPECT_TRUE(present_sys(m, 1999));
	}
}

/* Keys 0..n-1, then a stream of new keys with key 0 read between each:
 * through a program's lookup it stays, through the system call's it goes
 * as key 1 does. */
TEST(LruHashMap, ElementsProgramsReadSurviveTheOthers)
{
	for (bool by_program : {true, false}) {
		SCOPED_TRACE(by_program);
		const u32 n = 64;
		Map m(&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, n);
		ASSERT_EQ(m.err, 0);
		for (u32 k = 0; k < n; k++)
			ASSERT_EQ(update(m, k, k), 0);
		for (u32 k = n; k < 20 * n; k++) {
			if (by_program)
				lookup(m, 0);
			else
				present_sys(m, 0);
			ASSERT_EQ(update(m, k, k), 0);
		}
		EXPECT_EQ(present_sys(m, 0), by_program);
		EXPECT_FALSE(present_sys(m, 1));
	}
}

TEST(LruHashMap, FailedUpdatesLeaveTheMapAsItWas)
{
	const u32 n = 16;
	Map m(&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, n);
	ASSERT_EQ(m.err, 0);
	for (u32 k = 0; k < n / 2; k++)
		ASSERT_EQ(update(m, k, k), 0);
	for (int i = 0; i < 1000; i++) {
		ASSERT_EQ(update(m, (u32)i % (n / 2), 0, BPF_NOEXIST), -EEXIST);
		ASSERT_EQ(update(m, 1000 + (u32)i, 0, BPF_EXIST), -ENOENT);
	}
	EXPECT_EQ(update(m, 1, 0, BPF_F_LOCK), -EINVAL);
	// Every element taken came back: the other half fits without eviction.
	for (u32 k = n / 2; k < n; k++)
		ASSERT_EQ(update(m, k, k), 0);
	for (u32 k = 0; k < n; k++)
		EXPECT_EQ(lookup(m, k), (s64)k) << k;
	EXPECT_EQ(remove(m, 3), 0);
	EXPECT_EQ(remove(m, 3), -ENOENT);
}

TEST(LruHashMap, PerProcessorListsHoldEqualShares)
{
	const u32 cpus = num_possible_cpus();
	Map m(&htab_lru_percpu_map_ops, BPF_MAP_TYPE_LRU_PERCPU_HASH, 4, 8, 10, BPF_F_NO_COMMON_LRU);
	ASSERT_EQ(m.err, 0);
	EXPECT_EQ(m.map->max_entries, (10 + cpus - 1) / cpus * cpus);
	// All updates run on one processor: at most its share is in use.
	const u32 share = m.map->max_entries / cpus;
	for (u32 k = 0; k < 100; k++) {
		Key key = key_of(k);
		u64 v = k;

		rcu_read_lock();
		ASSERT_EQ(m.map->ops->map_update_elem(m.map, &key, &v, BPF_ANY), 0);
		rcu_read_unlock();
	}
	// A list short of free nodes reclaims four at once.
	size_t in_use = walk(m).size();
	EXPECT_LE(in_use, share);
	EXPECT_GT(in_use + 4, share);
	Map bad(&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, 10, BPF_F_NO_PREALLOC);
	EXPECT_EQ(bad.err, -ENOTSUPP);
}

TEST(LruHashMap, ReadersSeeOnlyTheirKeysWhileAWriterEvicts)
{
	Map m(&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, 16);
	ASSERT_EQ(m.err, 0);
	std::atomic<bool> stop{false};
	std::vector<std::thread> readers;

	for (int t = 0; t < 3; t++)
		readers.emplace_back([&, t] {
			u32 k = (u32)t;

			while (!stop.load()) {
				lookup(m, k);
				k = (k + 5) % 64;
			}
		});
	std::mt19937 rng(3);
	for (int i = 0; i < 30000; i++) {
		u32 k = rng() % 64;

		if (rng() % 4)
			ASSERT_EQ(update(m, k, (u64)i << 32 | k), 0);
		else
			remove(m, k);
	}
	stop = true;
	for (auto &r : readers)
		r.join();
	EXPECT_LE(walk(m).size(), 16u);
}

struct Batch {
	std::vector<u32> keys;
	std::vector<u64> values;
	u32 in = 0, out = 0;
	union bpf_attr attr = {};

	/* One batch call from *in (or the start) for up to count elements. */
	int run(Map &m, bool del, u32 count, bool from_start, u64 elem_flags = 0, u64 flags = 0)
	{
		keys.assign(count ? count : 1, 0);
		values.assign(count ? count : 1, 0);
		memset(&attr, 0, sizeof(attr));
		attr.batch.in_batch = from_start ? 0 : (u64)(uintptr_t)&in;
		attr.batch.out_batch = (u64)(uintptr_t)&out;
		attr.batch.keys = (u64)(uintptr_t)keys.data();
		attr.batch.values = (u64)(uintptr_t)values.data();
		attr.batch.count = count;
		attr.batch.elem_flags = elem_flags;
		attr.batch.flags = flags;
		const struct bpf_map_ops *ops = m.map->ops;
		return del ? ops->map_lookup_and_delete_batch(m.map, &attr, (union bpf_attr __user *)&attr)
			   : ops->map_lookup_batch(m.map, &attr, (union bpf_attr __user *)&attr);
	}
};

TEST(HashMapBatch, BucketsComeWholeOrNotAtAll)
{
	// Two keys of one bucket of two, seed zero.
	Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 2, BPF_F_ZERO_SEED);
	ASSERT_EQ(m.err, 0);
	u32 a = 0, b = 1;
	while ((jhash2(&b, 1, 0) & 1) != (jhash2(&a, 1, 0) & 1))
		b++;
	u32 bucket = jhash2(&a, 1, 0) & 1;
	ASSERT_EQ(update(m, a, 10), 0);
	ASSERT_EQ(update(m, b, 20), 0);

	Batch batch;
	EXPECT_EQ(batch.run(m, false, 1, true), -ENOSPC);
	EXPECT_EQ(batch.attr.batch.count, 0u);
	EXPECT_EQ(batch.out, bucket);
	// The other bucket is empty, so the walk is complete.
	EXPECT_EQ(batch.run(m, false, 2, true), -ENOENT);
	EXPECT_EQ(batch.attr.batch.count, 2u);
	std::set<u32> got(batch.keys.begin(), batch.keys.end());
	EXPECT_EQ(got, (std::set<u32>{a, b}));

	EXPECT_EQ(batch.run(m, false, 0, true), 0);
	EXPECT_EQ(batch.run(m, false, 2, true, 0, 1), -EINVAL);
	EXPECT_EQ(batch.run(m, false, 2, true, BPF_F_LOCK), -EINVAL);
	batch.in = 2;
	EXPECT_EQ(batch.run(m, false, 2, false), -ENOENT);
}

/* From the start, five at a time, until the walk is complete. */
std::multiset<u32> batch_all(Map &m, bool del, std::map<u32, u64> *values = nullptr)
{
	std::multiset<u32> seen;
	Batch batch;
	bool first = true;
	int ret;

	do {
		ret = batch.run(m, del, 5, first);
		first = false;
		EXPECT_TRUE(ret == 0 || ret == -ENOENT) << ret;
		for (u32 i = 0; i < batch.attr.batch.count; i++) {
			seen.insert(batch.keys[i]);
			if (values)
				(*values)[batch.keys[i]] = batch.values[i];
		}
		batch.in = batch.out;
	} while (ret == 0);
	return seen;
}

TEST(HashMapBatch, AWalkVisitsEveryElementOnceAndADeleteEmpties)
{
	for (const struct bpf_map_ops *ops : {&htab_map_ops, &htab_lru_map_ops}) {
		bool lru = ops == &htab_lru_map_ops;
		SCOPED_TRACE(lru);
		Map m(ops, lru ? BPF_MAP_TYPE_LRU_HASH : BPF_MAP_TYPE_HASH, 4, 8, 256);
		ASSERT_EQ(m.err, 0);
		for (u32 k = 0; k < 100; k++)
			ASSERT_EQ(update(m, k, k * 3), 0);
		std::map<u32, u64> values;
		std::multiset<u32> seen = batch_all(m, false, &values);
		EXPECT_EQ(seen.size(), 100u);
		EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()).size(), 100u);
		for (auto &[k, v] : values)
			EXPECT_EQ(v, (u64)k * 3);
		EXPECT_EQ(batch_all(m, true).size(), 100u);
		EXPECT_TRUE(walk(m).empty());
		// The deleted elements came back: the map fills again.
		for (u32 k = 0; k < 100; k++)
			ASSERT_EQ(update(m, k + 1000, k), 0);
		EXPECT_EQ(walk(m).size(), 100u);
	}
}

TEST(HashMapBatch, PerCpuValuesComeForEveryProcessor)
{
	const u32 cpus = num_possible_cpus();
	Map m(&htab_percpu_map_ops, BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 4);
	ASSERT_EQ(m.err, 0);
	Key key = key_of(9);
	std::vector<u64> all(cpus);
	for (u32 cpu = 0; cpu < cpus; cpu++)
		all[cpu] = 50 + cpu;
	ASSERT_EQ(bpf_percpu_hash_update(m.map, &key, all.data(), BPF_ANY), 0);

	std::vector<u32> keys(4);
	std::vector<u64> values(4 * cpus);
	u32 out = 0;
	union bpf_attr attr = {};
	attr.batch.out_batch = (u64)(uintptr_t)&out;
	attr.batch.keys = (u64)(uintptr_t)keys.data();
	attr.batch.values = (u64)(uintptr_t)values.data();
	attr.batch.count = 4;
	EXPECT_EQ(m.map->ops->map_lookup_and_delete_batch(m.map, &attr, (union bpf_attr __user *)&attr), -ENOENT);
	ASSERT_EQ(attr.batch.count, 1u);
	EXPECT_EQ(keys[0], 9u);
	for (u32 cpu = 0; cpu < cpus; cpu++)
		EXPECT_EQ(values[cpu], 50 + cpu);
	EXPECT_EQ(bpf_percpu_hash_copy(m.map, &key, all.data()), -ENOENT);
}

struct ForEachCtx {
	struct bpf_map *map;
	int calls, stop_at;
};

u64 delete_and_count(u64 map, u64 key, u64 value, u64 ctx, u64)
{
	ForEachCtx *c = (ForEachCtx *)(uintptr_t)ctx;

	c->calls++;
	EXPECT_EQ(c->map->ops->map_delete_elem(c->map, (void *)(uintptr_t)key), 0);
	return c->calls == c->stop_at;
}

TEST(HashMapBatch, ForEachCallbackMayDeleteAndStop)
{
	Map m(&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 16, BPF_F_NO_PREALLOC);
	ASSERT_EQ(m.err, 0);
	for (u32 k = 0; k < 10; k++)
		ASSERT_EQ(update(m, k, k), 0);
	ForEachCtx ctx = {m.map, 0, 3};
	EXPECT_EQ(bpf_for_each_hash_elem(m.map, (void *)delete_and_count, &ctx, 0), 3);
	EXPECT_EQ(walk(m).size(), 7u);
	ctx = {m.map, 0, 100};
	EXPECT_EQ(bpf_for_each_hash_elem(m.map, (void *)delete_and_count, &ctx, 0), 7);
	EXPECT_TRUE(walk(m).empty());
	EXPECT_EQ(bpf_for_each_hash_elem(m.map, (void *)delete_and_count, &ctx, 1), -EINVAL);
}

} // namespace

} // namespace hashtab_test
