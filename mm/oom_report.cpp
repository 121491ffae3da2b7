// The report that precedes every out-of-memory kill or panic: who asked
// for memory, what memory looked like, and which processes were
// candidates. Printed under oom_lock; the task walk runs under the RCU
// read lock, taking each task's lock only for its own line.
#include <korvu/cred.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/nmi.h>
#include <korvu/oom.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/vmstat.h>

#define SHOW_MEM_FILTER_NODES 0x0001u

/* Unreclaimable slab above everything on the LRU lists: the leak is there. */
static bool should_dump_unreclaim_slab(void)
{
	unsigned long nr_lru;

	nr_lru = global_node_page_state(NR_ACTIVE_ANON) + global_node_page_state(NR_INACTIVE_ANON) +
		 global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE) +
		 global_node_page_state(NR_ISOLATED_ANON) + global_node_page_state(NR_ISOLATED_FILE) +
		 global_node_page_state(NR_UNEVICTABLE);

	return (global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT) > nr_lru;
}

extern "C" int dump_task(struct task_struct *p, void *arg)
{
	struct oom_control *oc = (struct oom_control *)arg;
	struct task_struct *task;

	if (is_global_init(p) || (p->flags & PF_KTHREAD))
		return 0;
	if (!oc->memcg && !oom_cpuset_eligible(p, oc))
		return 0;

	/* A process whose threads all let their memory go is not listed. */
	task = find_lock_task_mm(p);
	if (!task)
		return 0;

	pr_info("[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n", task->pid,
		from_kuid(&init_user_ns, task_uid(task)), task->tgid, task->mm->total_vm, get_mm_rss(task->mm),
		get_mm_counter(task->mm, MM_ANONPAGES), get_mm_counter(task->mm, MM_FILEPAGES),
		get_mm_counter(task->mm, MM_SHMEMPAGES), atomic_long_read(&task->mm->pgtables_bytes),
		get_mm_counter(task->mm, MM_SWAPENTS), task->signal->oom_score_adj, task->comm);
	task_unlock(task);
	return 0;
}

static void dump_tasks(struct oom_control *oc)
{
	pr_info("Tasks state (memory values in pages):\n");
	pr_info("[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes swapents "
		"oom_score_adj name\n");

	if (oc->memcg) {
		mem_cgroup_scan_tasks(oc->memcg, dump_task, oc);
	} else {
		struct task_struct *p;
		int i = 0;

		rcu_read_lock();
		for_each_process(p) {
			/* The list may be long. */
			if (i++ % 1024 == 0)
				touch_softlockup_watchdog();
			dump_task(p, oc);
		}
		rcu_read_unlock();
	}
}

extern "C" void dump_header(struct oom_control *oc)
{
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm,
		oc->gfp_mask, &oc->gfp_mask, oc->order, current->signal->oom_score_adj);
	dump_stack();
	if (oc->memcg) {
		mem_cgroup_print_oom_meminfo(oc->memcg);
	} else {
		__show_mem(SHOW_MEM_FILTER_NODES, oc->nodemask, gfp_zone(oc->gfp_mask));
		if (should_dump_unreclaim_slab())
			dump_unreclaimable_slab();
	}
	if (sysctl_oom_dump_tasks)
		dump_tasks(oc);
}
