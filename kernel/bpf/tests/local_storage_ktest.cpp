// In-kernel tests of the task and cgroup storage helpers on the running
// task and the root cgroup: get creates only with the create flag and
// gives nothing for other flags; while this processor is inside a task
// storage operation the recursion-safe forms find an existing value but
// never create one and refuse to delete it; the cgroup helpers back off
// the same way; and a task's storage goes when the task is freed.
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/string.h>

namespace bpf_local_storage_ktest {

/* A storage map made through its operations, as the system call would. */
static struct bpf_map *storage_map(const struct bpf_map_ops *ops)
{
	union bpf_attr attr;
	struct bpf_map *map;

	memset(&attr, 0, sizeof(attr));
	attr.key_size = 4;
	attr.value_size = 8;
	attr.map_flags = BPF_F_NO_PREALLOC;
	attr.btf_key_type_id = 1;
	attr.btf_value_type_id = 1;
	if (ops->map_alloc_check(&attr))
		return nullptr;
	map = ops->map_alloc(&attr);
	if (IS_ERR(map))
		return nullptr;
	map->ops = ops;
	return map;
}

static u64 u(const void *p) { return (u64)(unsigned long)p; }

static u64 *task_get(u64 (*get)(u64, u64, u64, u64, u64), struct bpf_map *map, const u64 *init, u64 flags)
{
	return (u64 *)(unsigned long)get(u(map), u(current), u(init), flags, GFP_ATOMIC);
}

KTEST(bpf_map, task_storage_recursion_safe_helpers_find_but_never_create_while_busy)
{
	struct bpf_map *map = storage_map(&task_storage_map_ops);
	struct bpf_map *other = storage_map(&task_storage_map_ops);
	const u64 init = 42;

	KTEST_ASSERT(t, map && other);
	rcu_read_lock();
	KTEST_EXPECT(t, !task_get(bpf_task_storage_get, map, nullptr, 0));
	u64 *v = task_get(bpf_task_storage_get, map, &init, BPF_LOCAL_STORAGE_GET_F_CREATE);
	KTEST_ASSERT(t, v != nullptr);
	KTEST_EXPECT_EQ(t, *v, 42u);
	*v = 43;
	KTEST_EXPECT(t, task_get(bpf_task_storage_get_recur, map, nullptr, 0) == v);
	/* Flags other than the create flag give nothing, even for a value. */
	KTEST_EXPECT(t, !task_get(bpf_task_storage_get, map, nullptr, 2));
	KTEST_EXPECT(t, !bpf_task_storage_get(u(map), 0, 0, BPF_LOCAL_STORAGE_GET_F_CREATE, GFP_ATOMIC));

	/* As a program run from inside a task storage helper would. */
	bpf_storage_busy_lock(&bpf_task_storage_busy);
	KTEST_EXPECT(t, task_get(bpf_task_storage_get_recur, map, nullptr, 0) == v);
	KTEST_EXPECT(t, !task_get(bpf_task_storage_get_recur, other, &init, BPF_LOCAL_STORAGE_GET_F_CREATE));
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete_recur(u(map), u(current), 0, 0, 0), -EBUSY);
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete_recur(u(other), u(current), 0, 0, 0), -ENOENT);
	bpf_storage_busy_unlock(&bpf_task_storage_busy);

	KTEST_EXPECT_EQ(t, *task_get(bpf_task_storage_get, map, nullptr, 0), 43u);
	KTEST_EXPECT(t, task_get(bpf_task_storage_get_recur, other, nullptr, BPF_LOCAL_STORAGE_GET_F_CREATE) != nullptr);
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete_recur(u(other), u(current), 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete(u(map), u(current), 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete(u(map), u(current), 0, 0, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, (s64)bpf_task_storage_delete(u(map), 0, 0, 0, 0), -EINVAL);
	KTEST_EXPECT(t, !rcu_access_pointer(current->bpf_storage));

	/* Freeing the task takes its storage. */
	KTEST_EXPECT(t, task_get(bpf_task_storage_get, map, &init, BPF_LOCAL_STORAGE_GET_F_CREATE) != nullptr);
	KTEST_EXPECT(t, task_get(bpf_task_storage_get, other, &init, BPF_LOCAL_STORAGE_GET_F_CREATE) != nullptr);
	rcu_read_unlock();
	bpf_task_storage_free(current);
	KTEST_EXPECT(t, !rcu_access_pointer(current->bpf_storage));
	task_storage_map_ops.map_free(map);
	task_storage_map_ops.map_free(other);
}

KTEST(bpf_map, cgroup_storage_helpers_back_off_while_busy_and_the_map_takes_its_values_when_freed)
{
	struct bpf_map *map = storage_map(&cgrp_storage_map_ops);
	struct cgroup *cgrp = &cgrp_dfl_root.cgrp;
	const u64 init = 7;

	KTEST_ASSERT(t, map != nullptr);
	rcu_read_lock();
	bpf_storage_busy_lock(&bpf_cgrp_storage_busy);
	KTEST_EXPECT(t, !bpf_cgrp_storage_get(u(map), u(cgrp), u(&init), BPF_LOCAL_STORAGE_GET_F_CREATE, GFP_ATOMIC));
	bpf_storage_busy_unlock(&bpf_cgrp_storage_busy);
	u64 *v = (u64 *)(unsigned long)bpf_cgrp_storage_get(u(map), u(cgrp), u(&init), BPF_LOCAL_STORAGE_GET_F_CREATE,
							     GFP_ATOMIC);
	KTEST_ASSERT(t, v != nullptr);
	KTEST_EXPECT_EQ(t, *v, 7u);
	bpf_storage_busy_lock(&bpf_cgrp_storage_busy);
	KTEST_EXPECT(t, (u64 *)(unsigned long)bpf_cgrp_storage_get(u(map), u(cgrp), 0, 0, GFP_ATOMIC) == v);
	KTEST_EXPECT_EQ(t, (s64)bpf_cgrp_storage_delete(u(map), u(cgrp), 0, 0, 0), -EBUSY);
	bpf_storage_busy_unlock(&bpf_cgrp_storage_busy);
	KTEST_EXPECT_EQ(t, (s64)bpf_cgrp_storage_delete(u(map), 0, 0, 0, 0), -EINVAL);
	rcu_read_unlock();

	/* The root cgroup keeps its storage pointer only while it has an
	 * element: the map's free takes the last one. */
	KTEST_EXPECT(t, rcu_access_pointer(cgrp->bpf_cgrp_storage) != nullptr);
	cgrp_storage_map_ops.map_free(map);
	KTEST_EXPECT(t, !rcu_access_pointer(cgrp->bpf_cgrp_storage));
}

} // namespace bpf_local_storage_ktest
