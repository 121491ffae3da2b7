// Task local storage: the owner is a task, whose bpf_storage points to its
// storage; user space names a task by a pidfd. The helpers come in two
// forms: the plain ones take the busy counter unconditionally, the
// "recur" ones only when this processor is not already inside a task
// storage operation, and then neither cache nor create, so that a
// program run from inside such an operation cannot deadlock on its locks.
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>

static DEFINE_BPF_STORAGE_CACHE(task_cache);
extern "C" {
DEFINE_PER_CPU(int, bpf_task_storage_busy);
}

static int __percpu *task_busy() { return &bpf_task_storage_busy; }

static void *task_storage_ptr(void *owner) { return &((struct task_struct *)owner)->bpf_storage; }

static struct bpf_local_storage_data *task_storage_lookup(struct task_struct *task, struct bpf_map *map,
							 bool cacheit_lockit)
{
	struct bpf_local_storage *task_storage = rcu_dereference_raw(task->bpf_storage);

	if (!task_storage)
		return nullptr;
	return bpf_local_storage_lookup(task_storage, bpf_local_storage_smap(map), cacheit_lockit);
}

extern "C" void bpf_task_storage_free(struct task_struct *task)
{
	struct bpf_local_storage *local_storage;

	rcu_read_lock();
	local_storage = rcu_dereference(task->bpf_storage);
	if (local_storage) {
		bpf_storage_busy_lock(task_busy());
		bpf_local_storage_destroy(local_storage);
		bpf_storage_busy_unlock(task_busy());
	}
	rcu_read_unlock();
}

/* The task a pidfd names, with the pid held in *pidp: a task pointer, or
 * an error (-ENOENT once the process is reaped). */
static struct task_struct *task_of_pidfd(void *key, struct pid **pidp)
{
	unsigned int f_flags;
	struct task_struct *task;
	struct pid *pid = pidfd_get_pid((unsigned int)*(int *)key, &f_flags);

	if (IS_ERR(pid))
		return (struct task_struct *)pid;
	task = pid_task(pid, PIDTYPE_PID);
	if (!task) {
		put_pid(pid);
		return (struct task_struct *)ERR_PTR(-ENOENT);
	}
	*pidp = pid;
	return task;
}

static void *bpf_pid_task_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_local_storage_data *sdata;
	struct task_struct *task;
	struct pid *pid;

	/* The system call looks up under RCU: the task stays while it runs. */
	task = task_of_pidfd(key, &pid);
	if (IS_ERR(task))
		return task;
	bpf_storage_busy_lock(task_busy());
	sdata = task_storage_lookup(task, map, true);
	bpf_storage_busy_unlock(task_busy());
	put_pid(pid);
	return sdata ? sdata->data : nullptr;
}

static long bpf_pid_task_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_local_storage_data *sdata;
	struct task_struct *task;
	struct pid *pid;

	task = task_of_pidfd(key, &pid);
	if (IS_ERR(task))
		return PTR_ERR(task);
	bpf_storage_busy_lock(task_busy());
	sdata = bpf_local_storage_update(task, bpf_local_storage_smap(map), value, map_flags, GFP_ATOMIC);
	bpf_storage_busy_unlock(task_busy());
	put_pid(pid);
	return PTR_ERR_OR_ZERO(sdata);
}

/* Removes the task's element of map: -ENOENT when it has none. */
static int task_storage_delete(struct task_struct *task, struct bpf_map *map, bool nobusy)
{
	struct bpf_local_storage_data *sdata = task_storage_lookup(task, map, nobusy);

	if (!sdata)
		return -ENOENT;
	if (!nobusy)
		return -EBUSY;
	bpf_selem_unlink(selem_of(sdata), false);
	return 0;
}

static long bpf_pid_task_storage_delete_elem(struct bpf_map *map, void *key)
{
	struct task_struct *task;
	struct pid *pid;
	int err;

	task = task_of_pidfd(key, &pid);
	if (IS_ERR(task))
		return PTR_ERR(task);
	bpf_storage_busy_lock(task_busy());
	err = task_storage_delete(task, map, true);
	bpf_storage_busy_unlock(task_busy());
	put_pid(pid);
	return err;
}

/* The get helpers' common part, with the counter as the caller took it:
 * a busy processor finds but never caches or creates. */
static void *task_storage_get(struct bpf_map *map, struct task_struct *task, void *value, u64 flags, gfp_t gfp_flags,
			      bool nobusy)
{
	struct bpf_local_storage_data *sdata = task_storage_lookup(task, map, nobusy);

	if (sdata)
		return sdata->data;
	/* An exiting task gets no new storage. */
	if (refcount_read(&task->usage) && (flags & BPF_LOCAL_STORAGE_GET_F_CREATE) && nobusy) {
		sdata = bpf_local_storage_update(task, bpf_local_storage_smap(map), value, BPF_NOEXIST, gfp_flags);
		return IS_ERR(sdata) ? nullptr : sdata->data;
	}
	return nullptr;
}

static u64 task_storage_get_helper(u64 map, u64 task_arg, u64 value, u64 flags, u64 gfp_flags, bool recur)
{
	struct task_struct *task = (struct task_struct *)(unsigned long)task_arg;
	bool nobusy = true;
	void *data;

	if (flags & ~(u64)BPF_LOCAL_STORAGE_GET_F_CREATE || !task)
		return 0;
	if (recur)
		nobusy = bpf_storage_busy_trylock(task_busy());
	else
		bpf_storage_busy_lock(task_busy());
	data = task_storage_get((struct bpf_map *)(unsigned long)map, task, (void *)(unsigned long)value, flags,
				(gfp_t)gfp_flags, nobusy);
	if (nobusy)
		bpf_storage_busy_unlock(task_busy());
	return (u64)(unsigned long)data;
}

static u64 task_storage_delete_helper(u64 map, u64 task_arg, bool recur)
{
	struct task_struct *task = (struct task_struct *)(unsigned long)task_arg;
	bool nobusy = true;
	int ret;

	if (!task)
		return (u64)(s64)-EINVAL;
	if (recur)
		nobusy = bpf_storage_busy_trylock(task_busy());
	else
		bpf_storage_busy_lock(task_busy());
	/* Busy, an existing element is not removed: -EBUSY. */
	ret = task_storage_delete(task, (struct bpf_map *)(unsigned long)map, nobusy);
	if (nobusy)
		bpf_storage_busy_unlock(task_busy());
	return (u64)(s64)ret;
}

extern "C" {

u64 bpf_task_storage_get(u64 map, u64 task, u64 value, u64 flags, u64 gfp_flags)
{
	return task_storage_get_helper(map, task, value, flags, gfp_flags, false);
}

u64 bpf_task_storage_get_recur(u64 map, u64 task, u64 value, u64 flags, u64 gfp_flags)
{
	return task_storage_get_helper(map, task, value, flags, gfp_flags, true);
}

u64 bpf_task_storage_delete(u64 map, u64 task, u64, u64, u64) { return task_storage_delete_helper(map, task, false); }

u64 bpf_task_storage_delete_recur(u64 map, u64 task, u64, u64, u64)
{
	return task_storage_delete_helper(map, task, true);
}

} // extern "C"

static struct bpf_map *task_storage_map_alloc(union bpf_attr *attr)
{
	return bpf_local_storage_map_alloc(attr, &task_cache, true);
}

static void task_storage_map_free(struct bpf_map *map) { bpf_local_storage_map_free(map, &task_cache, task_busy()); }

extern "C" {

const struct bpf_map_ops task_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = task_storage_map_alloc,
	.map_free = task_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_pid_task_storage_lookup_elem,
	.map_update_elem = bpf_pid_task_storage_update_elem,
	.map_delete_elem = bpf_pid_task_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_owner_storage_ptr = task_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};

const struct bpf_func_proto bpf_task_storage_get_proto =
	storage_get_proto(bpf_task_storage_get, &bpf_task_struct_btf_id);
const struct bpf_func_proto bpf_task_storage_get_recur_proto =
	storage_get_proto(bpf_task_storage_get_recur, &bpf_task_struct_btf_id);
const struct bpf_func_proto bpf_task_storage_delete_proto =
	storage_delete_proto(bpf_task_storage_delete, &bpf_task_struct_btf_id);
const struct bpf_func_proto bpf_task_storage_delete_recur_proto =
	storage_delete_proto(bpf_task_storage_delete_recur, &bpf_task_struct_btf_id);

} // extern "C"
