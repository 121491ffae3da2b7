// Events of the address-space lock. Each names the memory control group
// of the address space so that contention can be attributed to groups;
// reg_refcount counts registered probes so that the path is only built
// while someone listens.
#include <korvu/atomic.h>
#include <korvu/cgroup.h>
#include <korvu/kernfs.h>
#include <korvu/memcontrol.h>
#include <korvu/mmap_lock.h>
#include <korvu/string.h>
#include <trace/events/mmap_lock.h>

#include "memcontrol-internal.h"

extern "C" {

static atomic_t reg_refcount = ATOMIC_INIT(0);

int trace_mmap_lock_reg(void)
{
	atomic_inc(&reg_refcount);
	return 0;
}

void trace_mmap_lock_unreg(void) { atomic_dec(&reg_refcount); }

#define MEMCG_PATH_BUF_SIZE 256

/* The group path of mm's owner, relative to the root; empty while no
 * probe is registered or the owner has no group. */
static void get_mm_memcg_path(struct mm_struct *mm, char *buf, size_t buflen)
{
	if (atomic_read(&reg_refcount) == 0)
		return;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(mm);
	if (!memcg)
		return;
	/* The kernfs path, not cgroup_path_ns: that takes cgroup_mutex,
	 * which is held around mmap_lock by cgroup migration, and a lock
	 * may be dropped where sleeping is not allowed. */
	if (memcg->css.cgroup && memcg->css.cgroup->kn)
		kernfs_path_from_node(memcg->css.cgroup->kn, nullptr, buf, buflen);
	mem_cgroup_put(memcg);
}

void __mmap_lock_do_trace_start_locking(struct mm_struct *mm, bool write)
{
	if (!atomic_read(&reg_refcount))
		return;
	char buf[MEMCG_PATH_BUF_SIZE] = {};

	get_mm_memcg_path(mm, buf, sizeof(buf));
	trace_mmap_lock_start_locking(mm, buf, write);
}

void __mmap_lock_do_trace_acquire_returned(struct mm_struct *mm, bool write, bool success)
{
	if (!atomic_read(&reg_refcount))
		return;
	char buf[MEMCG_PATH_BUF_SIZE] = {};

	get_mm_memcg_path(mm, buf, sizeof(buf));
	trace_mmap_lock_acquire_returned(mm, buf, write, success);
}

void __mmap_lock_do_trace_released(struct mm_struct *mm, bool write)
{
	if (!atomic_read(&reg_refcount))
		return;
	char buf[MEMCG_PATH_BUF_SIZE] = {};

	get_mm_memcg_path(mm, buf, sizeof(buf));
	trace_mmap_lock_released(mm, buf, write);
}

} // extern "C"
