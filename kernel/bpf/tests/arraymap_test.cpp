// Array maps and maps of maps: the creation checks; the slots, mask and
// refusals of a plain array with and without the hardening bypass; the
// inlined lookups run by the interpreter against the lookups they stand
// for; per-CPU values from a program and from the system call; the
// for-each walk; and arrays and hashes of maps, whose slots hold one
// reference on each stored map, give it back on replacement, deletion and
// free, and refuse maps that do not fit their template.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>

#include "map_fixture.h"

extern struct bpf_map *(*bpf_host_map_by_fd)(int fd);

namespace arraymap_test {

using map_fixture::Map;

namespace {

/* The caller's capabilities for a scope: without CAP_PERFMON and
 * CAP_SYS_ADMIN an array keeps the hardening against mispredicted bounds
 * checks; with them it may bypass it. */
class Creator {
	struct cred c_;
	const struct cred *saved_;

public:
	explicit Creator(bool bypass)
	{
		saved_ = current->cred;
		c_ = *saved_;
		c_.cap_effective.val &= ~((1ULL << CAP_PERFMON) | (1ULL << CAP_SYS_ADMIN));
		if (bypass)
			c_.cap_effective.val |= 1ULL << CAP_PERFMON;
		current->cred = &c_;
	}
	~Creator() { current->cred = saved_; }
};

struct bpf_array *array_of(struct bpf_map *map) { return container_of(map, struct bpf_array, map); }

/* Runs an inlined lookup as the verifier places it: R1 the map, R2 the
 * key's address; the result is R0. */
u64 run_gen_lookup(struct bpf_map *map, const void *key, int *count)
{
	struct bpf_insn insns[16];
	u64 regs[MAX_BPF_EXT_REG] = {};
	alignas(8) u8 stack[64] = {};

	*count = map->ops->map_gen_lookup(map, insns);
	if (*count < 0)
		return 0;
	insns[*count] = bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	regs[BPF_REG_1] = (u64)(unsigned long)map;
	regs[BPF_REG_2] = (u64)(unsigned long)key;
	regs[BPF_REG_FP] = (u64)(unsigned long)(stack + sizeof(stack));
	return ___bpf_prog_run(regs, insns);
}

} // namespace

TEST(ArrayMap, CreationChecks)
{
	const struct {
		enum bpf_map_type type;
		u32 key_size, value_size, max_entries, flags;
		int err;
	} cases[] = {
		{BPF_MAP_TYPE_ARRAY, 4, 8, 1, 0, 0},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 0, 0, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 8, 8, 1, 0, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 0, 1, 0, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_NO_PREALLOC, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_INNER_MAP, 0},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_PRESERVE_ELEMS, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 0x80000000u, 1, 0, -E2BIG},
		{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, BPF_F_NUMA_NODE, -EINVAL},
		{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, BPF_F_MMAPABLE, -EINVAL},
		{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, BPF_F_INNER_MAP, -EINVAL},
		{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, BPF_F_PRESERVE_ELEMS, -EINVAL},
		{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32769, 1, 0, -E2BIG},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value_size << " flags " << c.flags);
		Map m(c.type == BPF_MAP_TYPE_ARRAY ? &array_map_ops : &percpu_array_map_ops, c.type, c.key_size,
		      c.value_size, c.max_entries, c.flags);
		EXPECT_EQ(m.err, c.err);
	}
	/* Without the bypass the slots round up to 2^32, past 32 bits. */
	Creator guarded(false);
	Map big(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 1, 0x80000001u);
	EXPECT_EQ(big.err, -E2BIG);
}

TEST(ArrayMap, SlotsMaskAndRefusals)
{
	Creator guarded(false);
	Map m(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 1, 5);
	ASSERT_EQ(m.err, 0);
	struct bpf_array *a = array_of(m.map);
	EXPECT_FALSE(m.map->bypass_spec_v1);
	EXPECT_EQ(a->index_mask, 7u);
	EXPECT_EQ(a->elem_size, 8u);
	EXPECT_EQ(m.map->max_entries, 5u);

	for (u32 k = 0; k < 10; k++) {
		void *p = m.map->ops->map_lookup_elem(m.map, &k);
		EXPECT_EQ(p, k < 5 ? (void *)(a->value + 8 * k) : nullptr) << k;
	}
	u32 key = U32_MAX;
	EXPECT_EQ(m.map->ops->map_lookup_elem(m.map, &key), nullptr);

	const struct {
		u32 key;
		u64 flags;
		long err;
	} updates[] = {
		{0, BPF_ANY, 0}, {4, BPF_EXIST, 0}, {0, BPF_NOEXIST, -EEXIST}, {3, 3, -EINVAL},
		{0, BPF_F_LOCK, -EINVAL}, {5, BPF_ANY, -E2BIG}, {7, BPF_ANY, -E2BIG},
	};
	for (const auto &u : updates) {
		u8 v = (u8)(0x40 + u.key);
		EXPECT_EQ(m.map->ops->map_update_elem(m.map, (void *)&u.key, &v, u.flags), u.err) << u.key;
	}
	EXPECT_EQ((u8)a->value[0], 0x40);
	EXPECT_EQ((u8)a->value[32], 0x44);
	/* The slots past max_entries stay zero. */
	for (u32 i = 40; i < 64; i++)
		EXPECT_EQ(a->value[i], 0) << i;
	key = 1;
	EXPECT_EQ(m.map->ops->map_delete_elem(m.map, &key), -EINVAL);

	/* Key walks: no key and an out-of-range key start at 0; the last
	 * index ends the walk. */
	const struct {
		bool has_key;
		u32 key;
		int err;
		u32 next;
	} walks[] = {{false, 0, 0, 0}, {true, 5, 0, 0}, {true, 2, 0, 3}, {true, 4, -ENOENT, 0}};
	for (const auto &w : walks) {
		u32 k = w.key, next = 0;
		EXPECT_EQ(m.map->ops->map_get_next_key(m.map, w.has_key ? &k : nullptr, &next), w.err) << w.key;
		if (!w.err)
			EXPECT_EQ(next, w.next) << w.key;
	}
	/* Direct value access is for one-element arrays. */
	u64 imm;
	EXPECT_EQ(m.map->ops->map_direct_value_addr(m.map, &imm, 0), -ENOTSUPP);
}

TEST(ArrayMap, OneElementOffersItsValueDirectly)
{
	Map m(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 12, 1);
	ASSERT_EQ(m.err, 0);
	struct bpf_array *a = array_of(m.map);
	u64 imm = 0;
	u32 off = 0, key = 1;

	EXPECT_EQ(a->index_mask, 0u);
	EXPECT_EQ(m.map->ops->map_lookup_elem(m.map, &key), nullptr);
	EXPECT_EQ(m.map->ops->map_direct_value_addr(m.map, &imm, 11), 0);
	EXPECT_EQ(imm, (u64)(unsigned long)a->value);
	EXPECT_EQ(m.map->ops->map_direct_value_addr(m.map, &imm, 12), -EINVAL);
	EXPECT_EQ(m.map->ops->map_direct_value_meta(m.map, imm + 15, &off), 0);
	EXPECT_EQ(off, 15u);
	EXPECT_EQ(m.map->ops->map_direct_value_meta(m.map, imm + 16, &off), -ENOENT);
	EXPECT_EQ(m.map->ops->map_direct_value_meta(m.map, imm - 1, &off), -ENOENT);
}

TEST(ArrayMap, InlinedLookupAgreesWithTheLookup)
{
	const struct {
		u32 value_size, max_entries;
	} shapes[] = {{1, 1}, {8, 5}, {12, 8}, {24, 3}, {16, 1000}};

	for (bool bypass : {false, true}) {
		Creator who(bypass);
		for (const auto &s : shapes) {
			SCOPED_TRACE(testing::Message() << "bypass " << bypass << " value " << s.value_size << " max "
							<< s.max_entries);
			Map m(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, s.value_size, s.max_entries);
			ASSERT_EQ(m.err, 0);
			ASSERT_EQ(m.map->bypass_spec_v1, bypass);
			for (u32 k : {0u, 1u, 2u, s.max_entries - 1, s.max_entries, s.max_entries + 1, 1023u, U32_MAX}) {
				int count;
				u64 r0 = run_gen_lookup(m.map, &k, &count);

				EXPECT_EQ(count, bypass ? 7 : 8);
				EXPECT_EQ(r0, (u64)(unsigned long)m.map->ops->map_lookup_elem(m.map, &k)) << k;
			}
		}
	}
	/* An inner-map model stands for arrays of other sizes: never
	 * inlined. */
	Map inner(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 8, 4, BPF_F_INNER_MAP);
	ASSERT_EQ(inner.err, 0);
	struct bpf_insn insns[16];
	EXPECT_EQ(inner.map->ops->map_gen_lookup(inner.map, insns), -EOPNOTSUPP);
}

TEST(ArrayMap, PerCpuValues)
{
	const u32 cpus = num_possible_cpus();
	Map m(&percpu_array_map_ops, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 3);
	ASSERT_EQ(m.err, 0);
	u32 key = 2, v = 0xabcd;
	std::vector<u64> all(cpus, ~0ULL);

	/* From a program: this processor's copy; the others stay zero, and
	 * every chunk comes back whole, its padding included. */
	rcu_read_lock();
	ASSERT_EQ(m.map->ops->map_update_elem(m.map, &key, &v, BPF_ANY), 0);
	rcu_read_unlock();
	ASSERT_EQ(bpf_percpu_array_copy(m.map, &key, all.data()), 0);
	for (u32 cpu = 0; cpu < cpus; cpu++)
		EXPECT_EQ(all[cpu], cpu == raw_smp_processor_id() ? 0xabcdu : 0u) << cpu;

	/* From the system call: each processor's own chunk. */
	for (u32 cpu = 0; cpu < cpus; cpu++)
		all[cpu] = 100 + cpu;
	ASSERT_EQ(bpf_percpu_array_update(m.map, &key, all.data(), BPF_EXIST), 0);
	for (u32 cpu = 0; cpu < cpus; cpu++) {
		u32 *p = (u32 *)m.map->ops->map_lookup_percpu_elem(m.map, &key, cpu);
		EXPECT_TRUE(p && *p == 100 + cpu) << cpu;
	}
	EXPECT_EQ(m.map->ops->map_lookup_percpu_elem(m.map, &key, nr_cpu_ids), nullptr);
	u32 *mine = (u32 *)m.map->ops->map_lookup_elem(m.map, &key);
	ASSERT_NE(mine, nullptr);
	EXPECT_EQ(*mine, 100 + raw_smp_processor_id());

	const struct {
		u32 key;
		u64 flags;
		int update, copy;
	} refusals[] = {
		{0, BPF_NOEXIST, -EEXIST, 0}, {0, BPF_F_LOCK, -EINVAL, 0}, {0, 3, -EINVAL, 0}, {3, BPF_ANY, -E2BIG, -ENOENT},
	};
	for (const auto &r : refusals) {
		u32 k = r.key;
		EXPECT_EQ(bpf_percpu_array_update(m.map, &k, all.data(), r.flags), r.update) << r.flags;
		EXPECT_EQ(bpf_percpu_array_copy(m.map, &k, all.data()), r.copy) << r.key;
	}
	struct bpf_insn insns[16];
	if (!bpf_jit_supports_percpu_insn())
		EXPECT_EQ(m.map->ops->map_gen_lookup(m.map, insns), -EOPNOTSUPP);
}

namespace {

struct Walk {
	std::vector<std::pair<u32, void *>> seen;
	u32 stop_at;
};

u64 walk_cb(u64 map, u64 key, u64 value, u64 ctx, u64)
{
	auto *w = (Walk *)(unsigned long)ctx;

	w->seen.push_back({*(u32 *)(unsigned long)key, (void *)(unsigned long)value});
	return w->seen.size() == w->stop_at;
}

} // namespace

TEST(ArrayMap, ForEachVisitsInOrderAndStops)
{
	Map m(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 8, 4);
	ASSERT_EQ(m.err, 0);

	for (u32 stop_at : {0u, 1u, 3u}) {
		Walk w{{}, stop_at};
		long n = m.map->ops->map_for_each_callback(m.map, (void *)walk_cb, &w, 0);

		EXPECT_EQ(n, stop_at ? (long)stop_at : 4) << stop_at;
		for (u32 i = 0; i < w.seen.size(); i++) {
			EXPECT_EQ(w.seen[i].first, i);
			EXPECT_EQ(w.seen[i].second, m.map->ops->map_lookup_elem(m.map, &i));
		}
	}
	Walk w{{}, 0};
	EXPECT_EQ(m.map->ops->map_for_each_callback(m.map, (void *)walk_cb, &w, 1), -EINVAL);
	EXPECT_TRUE(w.seen.empty());
}

/* ---- maps of maps ---- */

namespace {

/* Maps the tests name by descriptor; the host counts references only. */
std::map<int, struct bpf_map *> by_fd;

struct bpf_map *map_by_fd(int fd)
{
	auto it = by_fd.find(fd);

	return it == by_fd.end() ? nullptr : it->second;
}

class MapsOfMaps : public testing::Test {
protected:
	void SetUp() override { bpf_host_map_by_fd = map_by_fd; }
	void TearDown() override
	{
		bpf_host_map_by_fd = nullptr;
		by_fd.clear();
	}

	/* An inner array named fd, of 8-byte values. */
	static Map *inner(int fd, u32 max_entries, u32 value_size = 8, u32 flags = 0)
	{
		Map *m = new Map(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, value_size, max_entries, flags);

		EXPECT_EQ(m->err, 0);
		m->map->id = 1000 + fd;
		by_fd[fd] = m->map;
		return m;
	}

	/* An outer map whose template is the map named inner_fd. */
	static struct bpf_map *outer(const struct bpf_map_ops *ops, enum bpf_map_type type, u32 key_size,
				     int inner_fd, u32 flags = 0, int *err = nullptr)
	{
		union bpf_attr attr = {};
		struct bpf_map *map;
		int e;

		attr.map_type = type;
		attr.key_size = key_size;
		attr.value_size = 4;
		attr.max_entries = 4;
		attr.map_flags = flags;
		attr.inner_map_fd = (u32)inner_fd;
		e = ops->map_alloc_check(&attr);
		map = e ? (struct bpf_map *)ERR_PTR(e) : ops->map_alloc(&attr);
		if (err)
			*err = IS_ERR(map) ? (int)PTR_ERR(map) : 0;
		if (IS_ERR(map))
			return nullptr;
		map->ops = ops;
		return map;
	}
};

s64 refs(const Map *m) { return atomic64_read(&m->map->refcnt); }

} // namespace

TEST_F(MapsOfMaps, ArraySlotsHoldOneReferenceEach)
{
	std::unique_ptr<Map> a(inner(10, 4)), b(inner(11, 4)), wide(inner(12, 4, 16)), big(inner(13, 8));
	s64 base = refs(a.get());
	struct bpf_map *m = outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 10);
	ASSERT_NE(m, nullptr);
	/* The template holds no reference on its model. */
	EXPECT_EQ(refs(a.get()), base);
	u32 key = 0, fd = 10, id = 0;

	EXPECT_EQ(bpf_fd_array_map_lookup_elem(m, &key, &id), -ENOENT);
	EXPECT_EQ(bpf_fd_array_map_update_elem(m, nullptr, &key, &fd, BPF_ANY), 0);
	EXPECT_EQ(refs(a.get()), base + 1);
	EXPECT_EQ(bpf_fd_array_map_lookup_elem(m, &key, &id), 0);
	EXPECT_EQ(id, 1010u);
	rcu_read_lock();
	EXPECT_EQ(m->ops->map_lookup_elem(m, &key), a->map);
	rcu_read_unlock();

	/* Refusals change nothing and keep no reference. */
	const struct {
		u32 key, fd;
		u64 flags;
		int err;
	} refusals[] = {
		{1, 10, BPF_NOEXIST, -EINVAL}, {4, 10, BPF_ANY, -E2BIG}, {1, 12, BPF_ANY, -EINVAL},
		{1, 13, BPF_ANY, -EINVAL}, {1, 99, BPF_ANY, -EBADF},
	};
	for (const auto &r : refusals) {
		u32 k = r.key, f = r.fd;
		EXPECT_EQ(bpf_fd_array_map_update_elem(m, nullptr, &k, &f, r.flags), r.err) << r.fd;
	}
	EXPECT_EQ(refs(a.get()), base + 1);
	EXPECT_EQ(refs(wide.get()), 0);
	EXPECT_EQ(refs(big.get()), 0);
	key = 1;
	EXPECT_EQ(bpf_fd_array_map_lookup_elem(m, &key, &id), -ENOENT);

	/* Replacing gives the old map's reference back, to be freed after
	 * the readers' grace period. */
	key = 0;
	fd = 11;
	EXPECT_EQ(bpf_fd_array_map_update_elem(m, nullptr, &key, &fd, BPF_ANY), 0);
	EXPECT_EQ(refs(a.get()), base);
	EXPECT_TRUE(a->map->free_after_rcu_gp);
	EXPECT_EQ(refs(b.get()), 1);
	key = 3;
	EXPECT_EQ(bpf_fd_array_map_update_elem(m, nullptr, &key, &fd, BPF_ANY), 0);
	EXPECT_EQ(refs(b.get()), 2);
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), 0);
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), -ENOENT);
	key = 4;
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), -E2BIG);
	EXPECT_EQ(refs(b.get()), 1);

	/* The inlined lookup finds the slot's map, or NULL. */
	for (u32 k : {0u, 1u, 4u, U32_MAX}) {
		int count;
		u64 r0 = run_gen_lookup(m, &k, &count);

		EXPECT_EQ(count, m->bypass_spec_v1 ? 9 : 10);
		EXPECT_EQ(r0, k == 0 ? (u64)(unsigned long)b->map : 0u) << k;
	}
	/* Freeing the outer map drops what its slots held. */
	m->ops->map_free(m);
	EXPECT_EQ(refs(b.get()), 0);
}

TEST_F(MapsOfMaps, InnerMapModelOfAnySize)
{
	std::unique_ptr<Map> model(inner(20, 2, 8, BPF_F_INNER_MAP)), small(inner(21, 1, 8, BPF_F_INNER_MAP)),
		large(inner(22, 64, 8, BPF_F_INNER_MAP)), plain(inner(23, 64));
	struct bpf_map *m = outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 20);
	ASSERT_NE(m, nullptr);

	const struct {
		u32 fd;
		int err;
	} stores[] = {{21, 0}, {22, 0}, {23, -EINVAL}};
	for (const auto &s : stores) {
		u32 key = 0, fd = s.fd;
		EXPECT_EQ(bpf_fd_array_map_update_elem(m, nullptr, &key, &fd, BPF_ANY), s.err) << s.fd;
	}
	m->ops->map_free(m);
	EXPECT_EQ(refs(small.get()), 0);
	EXPECT_EQ(refs(large.get()), 0);
}

TEST_F(MapsOfMaps, OuterCreationRefusals)
{
	std::unique_ptr<Map> model(inner(30, 4));
	int err = 0;

	EXPECT_EQ(outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 99, 0, &err), nullptr);
	EXPECT_EQ(err, -EBADF);
	EXPECT_EQ(outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 30, BPF_F_RDONLY_PROG, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 30, BPF_F_INNER_MAP, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	/* An outer map is no model: one level of nesting. */
	struct bpf_map *m = outer(&array_of_maps_map_ops, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 30);
	ASSERT_NE(m, nullptr);
	by_fd[31] = m;
	EXPECT_EQ(outer(&htab_of_maps_map_ops, BPF_MAP_TYPE_HASH_OF_MAPS, 4, 31, 0, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	m->ops->map_free(m);
	EXPECT_EQ(refs(model.get()), 0);
}

TEST_F(MapsOfMaps, HashElementsHoldOneReferenceEach)
{
	for (u32 flags : {0u, (u32)BPF_F_NO_PREALLOC}) {
		SCOPED_TRACE(flags);
		std::unique_ptr<Map> a(inner(40, 4)), b(inner(41, 4)), wide(inner(42, 4, 16));
		struct bpf_map *m = outer(&htab_of_maps_map_ops, BPF_MAP_TYPE_HASH_OF_MAPS, 8, 40, flags);
		ASSERT_NE(m, nullptr);
		u64 k1 = 1, k2 = 2, k3 = 3;
		u32 fa = 40, fb = 41, fw = 42, id = 0;

		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k1, &fa, BPF_NOEXIST), 0);
		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k2, &fa, BPF_ANY), 0);
		EXPECT_EQ(refs(a.get()), 2);
		/* A refused update gives back the reference it took. */
		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k1, &fb, BPF_NOEXIST), -EEXIST);
		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k3, &fb, BPF_EXIST), -ENOENT);
		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k3, &fw, BPF_ANY), -EINVAL);
		EXPECT_EQ(refs(b.get()), 0);
		EXPECT_EQ(refs(wide.get()), 0);

		EXPECT_EQ(bpf_fd_htab_map_lookup_elem(m, &k1, &id), 0);
		EXPECT_EQ(id, 1040u);
		EXPECT_EQ(bpf_fd_htab_map_lookup_elem(m, &k3, &id), -ENOENT);

		/* Replacing releases the old inner map. */
		EXPECT_EQ(bpf_fd_htab_map_update_elem(m, nullptr, &k1, &fb, BPF_EXIST), 0);
		EXPECT_EQ(refs(a.get()), 1);
		EXPECT_EQ(refs(b.get()), 1);
		rcu_read_lock();
		EXPECT_EQ(m->ops->map_lookup_elem(m, &k1), b->map);
		EXPECT_EQ(m->ops->map_lookup_elem(m, &k3), nullptr);
		rcu_read_unlock();

		/* The inlined lookup reaches the same maps through the common
		 * search. */
		for (u64 k : {k1, k2, k3}) {
			int count;
			u64 r0;

			rcu_read_lock();
			r0 = run_gen_lookup(m, &k, &count);
			EXPECT_EQ(r0, (u64)(unsigned long)m->ops->map_lookup_elem(m, &k)) << k;
			rcu_read_unlock();
			EXPECT_EQ(count, 4);
		}
		EXPECT_EQ(m->ops->map_delete_elem(m, &k2), 0);
		EXPECT_EQ(refs(a.get()), 0);
		EXPECT_EQ(m->ops->map_delete_elem(m, &k2), -ENOENT);
		m->ops->map_free(m);
		EXPECT_EQ(refs(b.get()), 0);
		by_fd.clear();
	}
}

} // namespace arraymap_test
