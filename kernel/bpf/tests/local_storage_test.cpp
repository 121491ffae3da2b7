// The local storage core over a test owner kind (an object holding only
// its storage pointer, the general allocator, no charging): the creation
// checks; the cache slots of seventeen maps, the last sharing the least
// used, and both sharers finding their own values; the update flags; the
// last element's removal detaching the storage from its owner; a map's
// free taking its elements from every owner and leaving the others'; an
// owner's destruction; and readers beside a writer that updates and
// deletes, against a model of the writer's steps.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/rcupdate.h>

#include "map_fixture.h"

namespace local_storage_test {

namespace {

struct Owner {
	struct bpf_local_storage *storage = nullptr;
};

DEFINE_BPF_STORAGE_CACHE(test_cache);

void *owner_storage_ptr(void *owner) { return &((Owner *)owner)->storage; }

struct bpf_map *test_map_alloc(union bpf_attr *attr) { return bpf_local_storage_map_alloc(attr, &test_cache, false); }

void test_map_free(struct bpf_map *map) { bpf_local_storage_map_free(map, &test_cache, nullptr); }

const struct bpf_map_ops test_storage_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = test_map_alloc,
	.map_free = test_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_owner_storage_ptr = owner_storage_ptr,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};

union bpf_attr storage_attr(u32 value_size = 8, u32 flags = BPF_F_NO_PREALLOC)
{
	union bpf_attr attr = {};

	attr.map_type = BPF_MAP_TYPE_TASK_STORAGE;
	attr.key_size = 4;
	attr.value_size = value_size;
	attr.map_flags = flags;
	attr.btf_key_type_id = 1;
	attr.btf_value_type_id = 2;
	return attr;
}

struct Smap {
	struct bpf_local_storage_map *smap = nullptr;

	Smap()
	{
		union bpf_attr attr = storage_attr();
		struct bpf_map *map = test_storage_ops.map_alloc(&attr);

		EXPECT_FALSE(IS_ERR(map));
		map->ops = &test_storage_ops;
		smap = container_of(map, struct bpf_local_storage_map, map);
	}
	~Smap() { free(); }
	void free()
	{
		if (smap)
			test_storage_ops.map_free(&smap->map);
		smap = nullptr;
	}
	/* The owner's value in this map, or -1 without one. */
	s64 get(Owner &o, bool cache = true)
	{
		s64 v = -1;

		rcu_read_lock();
		struct bpf_local_storage *s = READ_ONCE(o.storage);
		struct bpf_local_storage_data *d = s ? bpf_local_storage_lookup(s, smap, cache) : nullptr;
		if (d)
			memcpy(&v, d->data, sizeof(v));
		rcu_read_unlock();
		return v;
	}
	/* 0 or the update's error; *data the element's value on success. */
	long put(Owner &o, u64 v, u64 flags = BPF_ANY, void **data = nullptr, gfp_t gfp = GFP_ATOMIC)
	{
		rcu_read_lock();
		struct bpf_local_storage_data *d = bpf_local_storage_update(&o, smap, &v, flags, gfp);
		rcu_read_unlock();
		if (IS_ERR(d))
			return PTR_ERR(d);
		if (data)
			*data = d->data;
		return 0;
	}
	long del(Owner &o)
	{
		long ret = -ENOENT;

		rcu_read_lock();
		struct bpf_local_storage *s = READ_ONCE(o.storage);
		struct bpf_local_storage_data *d = s ? bpf_local_storage_lookup(s, smap, false) : nullptr;
		if (d) {
			bpf_selem_unlink(selem_of(d), false);
			ret = 0;
		}
		rcu_read_unlock();
		return ret;
	}
};

void destroy(Owner &o)
{
	rcu_read_lock();
	if (o.storage)
		bpf_local_storage_destroy(o.storage);
	rcu_read_unlock();
}

} // namespace

TEST(LocalStorage, CreationChecks)
{
	struct Case {
		const char *name;
		u32 flags, max_entries, key_size, value_size, key_id, value_id;
		int err;
	} cases[] = {
		{"plain", BPF_F_NO_PREALLOC, 0, 4, 8, 1, 2, 0},
		{"clone_allowed", BPF_F_NO_PREALLOC | BPF_F_CLONE, 0, 4, 8, 1, 2, 0},
		{"largest_value", BPF_F_NO_PREALLOC, 0, 4, 65407, 1, 2, 0},
		{"preallocated", 0, 0, 4, 8, 1, 2, -EINVAL},
		{"other_flag", BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG, 0, 4, 8, 1, 2, -EINVAL},
		{"max_entries_1", BPF_F_NO_PREALLOC, 1, 4, 8, 1, 2, -EINVAL},
		{"key_8", BPF_F_NO_PREALLOC, 0, 8, 8, 1, 2, -EINVAL},
		{"value_0", BPF_F_NO_PREALLOC, 0, 4, 0, 1, 2, -EINVAL},
		{"no_key_type", BPF_F_NO_PREALLOC, 0, 4, 8, 0, 2, -EINVAL},
		{"no_value_type", BPF_F_NO_PREALLOC, 0, 4, 8, 1, 0, -EINVAL},
		{"value_too_big", BPF_F_NO_PREALLOC, 0, 4, 65408, 1, 2, -E2BIG},
	};
	for (const Case &c : cases) {
		union bpf_attr attr = storage_attr(c.value_size, c.flags);

		attr.max_entries = c.max_entries;
		attr.key_size = c.key_size;
		attr.btf_key_type_id = c.key_id;
		attr.btf_value_type_id = c.value_id;
		EXPECT_EQ(bpf_local_storage_map_alloc_check(&attr), c.err) << c.name;
	}
}

TEST(LocalStorage, SeventeenthMapSharesTheLeastUsedSlotAndBothFindTheirValues)
{
	std::vector<Smap *> maps;
	Owner o;

	for (int i = 0; i < 17; i++)
		maps.push_back(new Smap);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(maps[i]->smap->cache_idx, i);
	EXPECT_EQ(maps[16]->smap->cache_idx, 0);

	for (int i = 0; i < 17; i++)
		ASSERT_EQ(maps[i]->put(o, 100 + i), 0);
	/* Alternating lookups evict each other from slot 0 every time. */
	for (int round = 0; round < 3; round++) {
		EXPECT_EQ(maps[0]->get(o), 100);
		EXPECT_EQ(maps[16]->get(o), 116);
	}
	for (int i = 1; i < 16; i++)
		EXPECT_EQ(maps[i]->get(o), 100 + i);

	/* Slot 5 freed: the next map takes it, being the only least used. */
	delete maps[5];
	maps[5] = new Smap;
	EXPECT_EQ(maps[5]->smap->cache_idx, 5);
	EXPECT_EQ(maps[5]->get(o), -1);
	for (Smap *m : maps)
		delete m;
	EXPECT_EQ(o.storage, nullptr);
}

TEST(LocalStorage, UpdateFlags)
{
	Smap m;
	Owner o;
	void *first = nullptr, *second = nullptr;

	EXPECT_EQ(m.put(o, 1, BPF_EXIST), -ENOENT);
	EXPECT_EQ(o.storage, nullptr);
	EXPECT_EQ(m.put(o, 1, BPF_NOEXIST, &first), 0);
	EXPECT_EQ(m.put(o, 2, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(m.get(o), 1);
	/* A replacement is a new element; the old one goes after readers. */
	EXPECT_EQ(m.put(o, 3, BPF_EXIST, &second), 0);
	EXPECT_NE(first, second);
	EXPECT_EQ(m.get(o), 3);
	EXPECT_EQ(m.put(o, 4, BPF_ANY), 0);
	EXPECT_EQ(m.get(o), 4);
	/* No value here holds a spin lock; unknown flags; a sleeping
	 * allocation only creates. */
	EXPECT_EQ(m.put(o, 5, BPF_F_LOCK), -EINVAL);
	EXPECT_EQ(m.put(o, 5, 8), -EINVAL);
	EXPECT_EQ(m.put(o, 5, BPF_ANY, nullptr, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(m.put(o, 5, BPF_EXIST, nullptr, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(m.put(o, 5, BPF_NOEXIST, nullptr, GFP_KERNEL), -EEXIST);
	EXPECT_EQ(m.get(o), 4);
	destroy(o);
}

TEST(LocalStorage, LastElementLeavingDetachesTheStorageAndANewOneIsMadeLater)
{
	Smap a, b;
	Owner o;

	ASSERT_EQ(a.put(o, 1), 0);
	ASSERT_EQ(b.put(o, 2), 0);
	struct bpf_local_storage *first = o.storage;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(a.del(o), 0);
	EXPECT_EQ(a.del(o), -ENOENT);
	EXPECT_EQ(o.storage, first);
	EXPECT_EQ(b.get(o), 2);
	EXPECT_EQ(b.del(o), 0);
	EXPECT_EQ(o.storage, nullptr);
	EXPECT_EQ(b.get(o), -1);

	ASSERT_EQ(a.put(o, 7, BPF_NOEXIST), 0);
	ASSERT_NE(o.storage, nullptr);
	EXPECT_EQ(a.get(o), 7);
	EXPECT_EQ(b.get(o), -1);
	destroy(o);
	EXPECT_EQ(o.storage, nullptr);
}

TEST(LocalStorage, FreeingAMapTakesItsElementsFromEveryOwnerAndLeavesTheOthers)
{
	Smap keep;
	Smap *gone = new Smap;
	Owner owners[8];
	Owner only_gone;

	for (int i = 0; i < 8; i++) {
		ASSERT_EQ(keep.put(owners[i], i), 0);
		ASSERT_EQ(gone->put(owners[i], 100 + i), 0);
		/* Cached, so a stale slot would show. */
		EXPECT_EQ(gone->get(owners[i]), 100 + i);
	}
	ASSERT_EQ(gone->put(only_gone, 5), 0);
	delete gone;
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(keep.get(owners[i]), i);
		ASSERT_NE(owners[i].storage, nullptr);
		EXPECT_EQ(owners[i].storage->list.first->next, nullptr) << "one element left";
		destroy(owners[i]);
	}
	EXPECT_EQ(only_gone.storage, nullptr);
}

TEST(LocalStorage, OwnerDestructionRemovesEveryElementFromItsMaps)
{
	Smap a, b;
	Owner o, other;

	ASSERT_EQ(a.put(o, 1), 0);
	ASSERT_EQ(b.put(o, 2), 0);
	ASSERT_EQ(a.put(other, 3), 0);
	destroy(o);
	EXPECT_EQ(o.storage, nullptr);
	EXPECT_EQ(a.get(other), 3);
	/* The maps' buckets hold only the other owner's element. */
	u32 in_a = 0, in_b = 0;
	for (u32 i = 0; i < (1u << a.smap->bucket_log); i++)
		for (struct hlist_node *n = a.smap->buckets[i].list.first; n; n = n->next)
			in_a++;
	for (u32 i = 0; i < (1u << b.smap->bucket_log); i++)
		in_b += b.smap->buckets[i].list.first != nullptr;
	EXPECT_EQ(in_a, 1u);
	EXPECT_EQ(in_b, 0u);
	destroy(other);
}

/* One writer updates with every flag and deletes across owners shared by
 * three readers, which look up with and without caching and only ever
 * see nothing or a value written for that map; at the end each owner
 * holds exactly what a model of the writer's steps says, and freeing the
 * maps empties every owner. (Host grace periods serve one writer.) */
TEST(LocalStorage, ReadersBesideAWriterSeeOnlyTheirMapsValues)
{
	constexpr int kReaders = 3, kOwners = 16, kOps = 20000;
	Smap *maps[2] = {new Smap, new Smap};
	Owner owners[kOwners];
	s64 model[kOwners][2];
	std::atomic<bool> done{false};
	std::atomic<int> bad{0};

	for (auto &row : model)
		row[0] = row[1] = -1;
	map_fixture::on_threads(kReaders + 1, [&](int t) {
		std::mt19937 rng(t + 1);

		if (t) {
			while (!done.load())
				for (int m = 0; m < 2; m++) {
					s64 seen = maps[m]->get(owners[rng() % kOwners], rng() % 2);
					if (seen != -1 && (u64)seen >> 40 != (u64)(m + 1))
						bad++;
				}
			return;
		}
		for (int i = 0; i < kOps; i++) {
			int m = rng() % 2, k = rng() % kOwners;
			Owner &o = owners[k];
			s64 v = (s64)(((u64)(m + 1) << 40) | (u32)i);

			if (rng() % 3) {
				u64 flags = rng() % 3;
				long want = flags == BPF_NOEXIST && model[k][m] != -1 ? -EEXIST
					    : flags == BPF_EXIST && model[k][m] == -1	 ? -ENOENT
											 : 0;
				if (maps[m]->put(o, (u64)v, flags) != want)
					bad++;
				if (!want)
					model[k][m] = v;
			} else {
				if (maps[m]->del(o) != (model[k][m] == -1 ? -ENOENT : 0))
					bad++;
				model[k][m] = -1;
			}
		}
		done = true;
	});
	EXPECT_EQ(bad.load(), 0);
	for (int k = 0; k < kOwners; k++)
		for (int m = 0; m < 2; m++)
			EXPECT_EQ(maps[m]->get(owners[k]), model[k][m]) << k << " " << m;
	delete maps[0];
	delete maps[1];
	for (Owner &o : owners)
		EXPECT_EQ(o.storage, nullptr);
	rcu_barrier();
}

} // namespace local_storage_test
