// In-kernel tests of the inner-map template over maps made through the
// system call: the template copies its model's sizes, flags and
// operations; the generic test ignores the size of a map but nothing
// else; a model that holds maps itself, or whose type cannot be an inner
// map, is refused; a stored map takes a reference that its removal gives
// back, deferring its free for programs that may still run; and user
// space reads a stored map as its id.
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/task_work.h>

namespace bpf_map_in_map_ktest {

static int map_fd(u32 type, u32 value_size, u32 max_entries, u32 flags)
{
	union bpf_attr attr;

	memset(&attr, 0, sizeof(attr));
	attr.map_type = type;
	attr.key_size = 4;
	attr.value_size = value_size;
	attr.max_entries = max_entries;
	attr.map_flags = flags;
	return kern_sys_bpf(BPF_MAP_CREATE, &attr, sizeof(attr));
}

KTEST(bpf_map, inner_map_template_matches_by_type_sizes_and_flags_and_stored_maps_hold_a_reference)
{
	const int model = map_fd(BPF_MAP_TYPE_HASH, 8, 4, 0);
	const int fds[] = {
		map_fd(BPF_MAP_TYPE_HASH, 8, 16, 0),			/* 0: other size: fits */
		map_fd(BPF_MAP_TYPE_HASH, 16, 4, 0),			/* 1: other value */
		map_fd(BPF_MAP_TYPE_LRU_HASH, 8, 4, 0),			/* 2: other type */
		map_fd(BPF_MAP_TYPE_HASH, 8, 4, BPF_F_NO_PREALLOC),	/* 3: other flags */
		map_fd(BPF_MAP_TYPE_STACK_TRACE, 32, 4, 0),		/* 4: never an inner map */
	};
	const bool fits[] = {true, false, false, false, false};

	KTEST_ASSERT(t, model >= 0);
	for (int fd : fds)
		KTEST_ASSERT(t, fd >= 0);
	struct bpf_map *meta = bpf_map_meta_alloc(model);
	KTEST_ASSERT(t, !IS_ERR(meta));
	struct bpf_map *m = bpf_map_get((u32)model);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT(t, meta->ops == m->ops);
	KTEST_EXPECT_EQ(t, meta->map_type, BPF_MAP_TYPE_HASH);
	KTEST_EXPECT_EQ(t, meta->key_size, 4u);
	KTEST_EXPECT_EQ(t, meta->value_size, 8u);
	KTEST_EXPECT_EQ(t, meta->max_entries, 4u);
	KTEST_EXPECT_EQ(t, meta->id, 0u);

	/* A map that holds maps is no model: one level only. */
	m->inner_map_meta = meta;
	KTEST_EXPECT_EQ(t, PTR_ERR(bpf_map_meta_alloc(model)), -EINVAL);
	m->inner_map_meta = nullptr;
	bpf_map_put(m);
	KTEST_EXPECT_EQ(t, PTR_ERR(bpf_map_meta_alloc(fds[4])), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, PTR_ERR(bpf_map_meta_alloc(-1)), -EBADF);

	/* An outer map as the value conversions see it. */
	struct bpf_map outer;
	memset(&outer, 0, sizeof(outer));
	outer.inner_map_meta = meta;
	for (u32 i = 0; i < ARRAY_SIZE(fds); i++) {
		struct bpf_map *cand = bpf_map_get((u32)fds[i]);

		KTEST_ASSERT(t, !IS_ERR(cand));
		s64 refs = atomic64_read(&cand->refcnt);
		void *got = bpf_map_fd_get_ptr(&outer, nullptr, fds[i]);
		if (!fits[i]) {
			KTEST_EXPECT_EQ(t, PTR_ERR(got), -EINVAL);
			KTEST_EXPECT_EQ(t, atomic64_read(&cand->refcnt), refs);
			bpf_map_put(cand);
			continue;
		}
		KTEST_EXPECT(t, got == cand);
		KTEST_EXPECT_EQ(t, atomic64_read(&cand->refcnt), refs + 1);
		KTEST_EXPECT_EQ(t, bpf_map_fd_sys_lookup_elem(got), cand->id);
		/* Sleepable users of the outer map: tasks-trace grace period. */
		atomic64_set(&outer.sleepable_refcnt, 1);
		bpf_map_fd_put_ptr(&outer, got, true);
		KTEST_EXPECT(t, READ_ONCE(cand->free_after_mult_rcu_gp));
		KTEST_EXPECT_EQ(t, atomic64_read(&cand->refcnt), refs);
		atomic64_set(&outer.sleepable_refcnt, 0);
		got = bpf_map_fd_get_ptr(&outer, nullptr, fds[i]);
		bpf_map_fd_put_ptr(&outer, got, true);
		KTEST_EXPECT(t, READ_ONCE(cand->free_after_rcu_gp));
		bpf_map_put(cand);
	}
	KTEST_EXPECT(t, IS_ERR(bpf_map_fd_get_ptr(&outer, nullptr, -1)));

	bpf_map_meta_free(meta);
	close_fd((unsigned int)model);
	for (int fd : fds)
		close_fd((unsigned int)fd);
	task_work_run();
}

} // namespace bpf_map_in_map_ktest
