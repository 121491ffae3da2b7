// The out-of-memory killer: when memory cannot be found any other way, one
// process is chosen by score and killed, and its memory is made to come
// back even if it cannot run to its exit: the victim may use the reserves,
// and two seconds later the reaper thread strips its anonymous and private
// memory out of its address space.
//
// Locking: oom_lock serialises every invocation (the callers take it). The
// process scans run under the RCU read lock, taking each task's lock only
// while reading its address space. oom_reaper_lock guards the reaper queue
// with interrupts off, as the queueing timer runs in soft-interrupt
// context; the reaper takes mmap_lock only by trylock, so it never waits
// behind a writer that may itself be waiting for memory. The oom-skip test
// is made under mmap_lock for reading, which orders the reaper against
// the exit of the address space.
#include <korvu/bug.h>
#include <korvu/cpuset.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/notifier.h>
#include <korvu/oom.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/swap.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/timer.h>
#include <korvu/tlb.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>
#include <trace/events/oom.h>

extern "C" {

DEFINE_MUTEX(oom_lock);
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
bool oom_killer_disabled;

const char *const oom_constraint_text[] = {
	"CONSTRAINT_NONE",
	"CONSTRAINT_CPUSET",
	"CONSTRAINT_MEMORY_POLICY",
	"CONSTRAINT_MEMCG",
};

} // extern "C"

static BLOCKING_NOTIFIER_HEAD(oom_notify_list);
/* Tasks carrying the victim flag; oom_victims_wait is woken at zero. */
static atomic_t oom_victims = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
/* The reaper's queue, last in first out. */
static struct task_struct *oom_reaper_th;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
static struct task_struct *oom_reaper_list;
static DEFINE_SPINLOCK(oom_reaper_lock);

#define OOM_REAPER_DELAY (2 * HZ)
/* Pages in KiB. */
#define K(x) ((x) << (PAGE_SHIFT - 10))
#define MAX_OOM_REAP_RETRIES 10

static bool is_memcg_oom(struct oom_control *oc) { return oc->memcg != nullptr; }
static bool is_sysrq_oom(struct oom_control *oc) { return oc->order == -1; }

/* The init process and kernel threads are never chosen. */
static bool oom_unkillable_task(struct task_struct *p)
{
	if (is_global_init(p))
		return true;
	if (p->flags & PF_KTHREAD)
		return true;
	return false;
}

extern "C" {

/* Whether a process can free memory the allocation could use: its memory
 * policy meets the request's nodes, or without a node mask its cpuset's
 * nodes meet the current task's. */
bool oom_cpuset_eligible(struct task_struct *start, struct oom_control *oc)
{
	struct task_struct *tsk;
	bool ret = false;
	const nodemask_t *mask = oc->nodemask;

	rcu_read_lock();
	for_each_thread(start, tsk) {
		if (mask)
			ret = mempolicy_in_oom_domain(tsk, mask);
		else
			ret = cpuset_mems_allowed_intersects(current, tsk);
		if (ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t;

	rcu_read_lock();
	for_each_thread(p, t) {
		task_lock(t);
		if (likely(t->mm)) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
	}
	rcu_read_unlock();
	return nullptr;
}

long oom_badness(struct task_struct *p, unsigned long totalpages)
{
	long points;
	long adj;

	if (oom_unkillable_task(p))
		return LONG_MIN;

	p = find_lock_task_mm(p);
	if (!p)
		return LONG_MIN;

	/* Opted out, already reaped, or the child half of a vfork. */
	adj = (long)p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &p->mm->flags) ||
	    (p->vfork_done && p->real_parent && p->real_parent->mm == p->mm)) {
		task_unlock(p);
		return LONG_MIN;
	}

	points = (long)(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS)) +
		 atomic_long_read(&p->mm->pgtables_bytes) / PAGE_SIZE;
	task_unlock(p);

	/* +1000 adds the whole allowed memory, -999 nearly removes it. */
	adj *= (long)(totalpages / 1000);
	points += adj;
	return points;
}

} // extern "C"

/* What limited the failed allocation, and the memory it allows. */
static enum oom_constraint constrained_alloc(struct oom_control *oc)
{
	bool cpuset_limited = false;

	if (is_memcg_oom(oc)) {
		oc->totalpages = mem_cgroup_get_max(oc->memcg) ?: 1;
		return CONSTRAINT_MEMCG;
	}

	oc->totalpages = totalram_pages() + (unsigned long)total_swap_pages;

	if (!oc->zonelist)
		return CONSTRAINT_NONE;
	if (oc->gfp_mask & __GFP_THISNODE)
		return CONSTRAINT_NONE;

	/* A node mask narrower than the nodes with memory came from a memory
	 * policy. */
	if (oc->nodemask && !nodes_subset(node_states[N_MEMORY], *oc->nodemask)) {
		int nid;

		oc->totalpages = (unsigned long)total_swap_pages;
		for_each_node_mask(nid, *oc->nodemask)
			oc->totalpages += NODE_DATA(nid)->node_present_pages;
		return CONSTRAINT_MEMORY_POLICY;
	}

	if (cpusets_enabled()) {
		struct zoneref *z;
		struct zone *zone;

		for_each_zone_zonelist_nodemask(zone, z, oc->zonelist, gfp_zone(oc->gfp_mask), oc->nodemask)
			if (!cpuset_node_allowed(zone_to_nid(zone), oc->gfp_mask))
				cpuset_limited = true;
	}
	if (cpuset_limited) {
		nodemask_t mems = cpuset_mems_allowed(current);
		int nid;

		oc->totalpages = (unsigned long)total_swap_pages;
		for_each_node_mask(nid, mems)
			oc->totalpages += NODE_DATA(nid)->node_present_pages;
		return CONSTRAINT_CPUSET;
	}
	return CONSTRAINT_NONE;
}

extern "C" int oom_evaluate_task(struct task_struct *task, void *arg)
{
	struct oom_control *oc = (struct oom_control *)arg;
	long points;

	if (oom_unkillable_task(task))
		return 0;
	if (!is_memcg_oom(oc) && !oom_cpuset_eligible(task, oc))
		return 0;

	/* A victim that has not yet let its memory go holds back every
	 * further kill. */
	if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
		if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->flags))
			return 0;
		goto abort;
	}

	/* The process asked to be chosen first. */
	if (task->signal->oom_flag_origin) {
		points = LONG_MAX;
		goto select;
	}

	points = oom_badness(task, oc->totalpages);
	if (points == LONG_MIN || points < oc->chosen_points)
		return 0;
select:
	if (oc->chosen)
		put_task_struct(oc->chosen);
	get_task_struct(task);
	oc->chosen = task;
	oc->chosen_points = points;
	return 0;
abort:
	if (oc->chosen)
		put_task_struct(oc->chosen);
	oc->chosen = (struct task_struct *)-1UL;
	return 1;
}

/* Later processes win ties: the scan replaces on equal scores. */
static void select_bad_process(struct oom_control *oc)
{
	oc->chosen_points = LONG_MIN;

	if (is_memcg_oom(oc)) {
		mem_cgroup_scan_tasks(oc->memcg, oom_evaluate_task, oc);
	} else {
		struct task_struct *p;

		rcu_read_lock();
		for_each_process(p)
			if (oom_evaluate_task(p, oc))
				break;
		rcu_read_unlock();
	}
}

extern "C" {

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t;

	for_each_thread(p, t) {
		struct mm_struct *t_mm = READ_ONCE(t->mm);

		if (t_mm)
			return t_mm == mm;
	}
	return false;
}

void mark_oom_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	WARN_ON(oom_killer_disabled);
	/* Counted once. */
	if (test_and_set_tsk_thread_flag(tsk, TIF_MEMDIE))
		return;

	/* The address space to reap, kept even after the threads drop it. */
	if (!cmpxchg(&tsk->signal->oom_mm, (struct mm_struct *)nullptr, mm))
		mmgrab(tsk->signal->oom_mm);

	/* It must run to its exit. */
	__thaw_task(tsk);
	atomic_inc(&oom_victims);
	trace_mark_victim(tsk, from_kuid(&init_user_ns, task_uid(tsk)));
}

void exit_oom_victim(void)
{
	clear_thread_flag(TIF_MEMDIE);
	if (atomic_dec_return(&oom_victims) == 0)
		wake_up_all(&oom_victims_wait);
}

} // extern "C"

/* Whether the process is dying in a way that frees its memory soon. */
static bool __task_will_free_mem(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;

	/* A core dump can sleep for long. */
	if (sig->core_state)
		return false;
	if (sig->flags & SG_GROUP_EXIT)
		return true;
	if (thread_group_empty(task) && (task->flags & PF_EXITING))
		return true;
	return false;
}

extern "C" bool task_will_free_mem(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	struct task_struct *p;
	bool ret = true;

	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	/* Reaped already: little more will come back. */
	if (test_bit(MMF_OOM_SKIP, &mm->flags))
		return false;
	if (atomic_read(&mm->mm_users) <= 1)
		return true;

	/* Every other process sharing it must be dying too. */
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(task, p))
			continue;
		ret = __task_will_free_mem(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

/* ---- the reaper ---- */

extern "C" bool __oom_reap_task_mm(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	bool ret = true;
	VMA_ITERATOR(vmi, mm, 0);

	/* From here copies may see zero-filled pages. */
	set_bit(MMF_UNSTABLE, &mm->flags);

	for_each_vma(vmi, vma) {
		if (vma->vm_flags & (VM_HUGETLB | VM_PFNMAP))
			continue;
		/* Shared file pages were reclaimable already: leave them, so
		 * that the victim's exit is not delayed. */
		if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED)) {
			struct mmu_notifier_range range;
			struct mmu_gather tlb;

			mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, mm, vma->vm_start, vma->vm_end);
			tlb_gather_mmu(&tlb, mm);
			if (mmu_notifier_invalidate_range_start_nonblock(&range)) {
				tlb_finish_mmu(&tlb);
				ret = false;
				continue;
			}
			unmap_page_range(&tlb, vma, range.start, range.end, nullptr);
			mmu_notifier_invalidate_range_end(&range);
			tlb_finish_mmu(&tlb);
		}
	}
	return ret;
}

static bool oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	bool ret = true;

	if (!mmap_read_trylock(mm)) {
		trace_skip_task_reaping(tsk->pid);
		return false;
	}

	/* Exit has unmapped everything, or someone reaped it already. */
	if (test_bit(MMF_OOM_SKIP, &mm->flags)) {
		trace_skip_task_reaping(tsk->pid);
		goto out_unlock;
	}

	trace_start_task_reaping(tsk->pid);
	ret = __oom_reap_task_mm(mm);
	if (ret)
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
			task_pid_nr(tsk), tsk->comm, K(get_mm_counter(mm, MM_ANONPAGES)),
			K(get_mm_counter(mm, MM_FILEPAGES)), K(get_mm_counter(mm, MM_SHMEMPAGES)));
	trace_finish_task_reaping(tsk->pid);
out_unlock:
	mmap_read_unlock(mm);
	return ret;
}

static void oom_reap_task(struct task_struct *tsk)
{
	int attempts = 0;
	struct mm_struct *mm = tsk->signal->oom_mm;

	while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk, mm))
		schedule_timeout_idle(HZ / 10);

	if (attempts <= MAX_OOM_REAP_RETRIES || test_bit(MMF_OOM_SKIP, &mm->flags))
		goto done;

	pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
	sched_show_task(tsk);
done:
	tsk->oom_reaper_list = nullptr;
	/* Either reaped, or whoever holds mmap_lock for writing cannot be
	 * waited for: the killer may choose another victim. */
	set_bit(MMF_OOM_SKIP, &mm->flags);
	put_task_struct(tsk);
}

static int oom_reaper(void *unused)
{
	set_freezable();

	while (true) {
		struct task_struct *tsk = nullptr;

		wait_event_freezable(oom_reaper_wait, oom_reaper_list != nullptr);
		spin_lock_irq(&oom_reaper_lock);
		if (oom_reaper_list != nullptr) {
			tsk = oom_reaper_list;
			oom_reaper_list = tsk->oom_reaper_list;
		}
		spin_unlock_irq(&oom_reaper_lock);

		if (tsk)
			oom_reap_task(tsk);
	}
	return 0;
}

static void wake_oom_reaper(struct timer_list *timer)
{
	struct task_struct *tsk = container_of(timer, struct task_struct, oom_reaper_timer);
	struct mm_struct *mm = tsk->signal->oom_mm;
	unsigned long flags;

	/* It exited by itself meanwhile. */
	if (test_bit(MMF_OOM_SKIP, &mm->flags)) {
		put_task_struct(tsk);
		return;
	}

	spin_lock_irqsave(&oom_reaper_lock, flags);
	tsk->oom_reaper_list = oom_reaper_list;
	oom_reaper_list = tsk;
	spin_unlock_irqrestore(&oom_reaper_lock, flags);
	trace_wake_reaper(tsk->pid);
	wake_up(&oom_reaper_wait);
}

extern "C" void queue_oom_reaper(struct task_struct *tsk)
{
	/* Queued once. */
	if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->flags))
		return;

	get_task_struct(tsk);
	/* Give the victim time to exit by itself first. */
	timer_setup(&tsk->oom_reaper_timer, wake_oom_reaper, 0);
	tsk->oom_reaper_timer.expires = jiffies + OOM_REAPER_DELAY;
	add_timer(&tsk->oom_reaper_timer);
}

/* ---- killing ---- */

static void __oom_kill_process(struct task_struct *victim, const char *message)
{
	struct task_struct *p;
	struct mm_struct *mm;
	bool can_oom_reap = true;

	p = find_lock_task_mm(victim);
	if (!p) {
		pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message,
			task_pid_nr(victim), victim->comm);
		put_task_struct(victim);
		return;
	} else if (victim != p) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}

	mm = victim->mm;
	mmgrab(mm);

	/* Counted before the signal goes out. */
	count_vm_event(OOM_KILL);
	memcg_memory_event_mm(mm, MEMCG_OOM_KILL);

	/* The signal first, so that user space cannot use the reserves. */
	do_send_sig_info(SIGKILL, SINFO_PRIV, victim, PIDTYPE_TGID);
	mark_oom_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
	       "UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, task_pid_nr(victim), victim->comm, K(mm->total_vm), K(get_mm_counter(mm, MM_ANONPAGES)),
	       K(get_mm_counter(mm, MM_FILEPAGES)), K(get_mm_counter(mm, MM_SHMEMPAGES)),
	       from_kuid(&init_user_ns, task_uid(victim)),
	       (unsigned long)atomic_long_read(&mm->pgtables_bytes) >> 10, victim->signal->oom_score_adj);
	task_unlock(victim);

	/* Every other process sharing the memory dies too; they get no
	 * reserves. An address space shared with init is never reaped. */
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(p, victim))
			continue;
		if (is_global_init(p)) {
			can_oom_reap = false;
			set_bit(MMF_OOM_SKIP, &mm->flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim), victim->comm,
				task_pid_nr(p), p->comm);
			continue;
		}
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		do_send_sig_info(SIGKILL, SINFO_PRIV, p, PIDTYPE_TGID);
	}
	rcu_read_unlock();

	if (can_oom_reap)
		queue_oom_reaper(victim);

	mmdrop(mm);
	put_task_struct(victim);
}

static int oom_kill_memcg_member(struct task_struct *task, void *message)
{
	if (task->signal->oom_score_adj != OOM_SCORE_ADJ_MIN && !is_global_init(task)) {
		get_task_struct(task);
		__oom_kill_process(task, (const char *)message);
	}
	return 0;
}

/* Ten reports per five seconds. */
static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

extern "C" void oom_kill_process(struct oom_control *oc, const char *message)
{
	struct task_struct *victim = oc->chosen;
	struct mem_cgroup *oom_group;

	/* Already dying on its own: only let it use the reserves. */
	task_lock(victim);
	if (task_will_free_mem(victim)) {
		mark_oom_victim(victim);
		queue_oom_reaper(victim);
		task_unlock(victim);
		put_task_struct(victim);
		return;
	}
	task_unlock(victim);

	if (__ratelimit(&oom_rs)) {
		dump_header(oc);
		pr_info("oom-kill:constraint=%s,nodemask=%*pbl", oom_constraint_text[oc->constraint],
			oc->nodemask ? MAX_NUMNODES : 0, oc->nodemask ? oc->nodemask->bits : nullptr);
		mem_cgroup_print_oom_context(oc->memcg, victim);
		pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, task_pid_nr(victim),
			from_kuid(&init_user_ns, task_uid(victim)));
	}

	oom_group = mem_cgroup_get_oom_group(victim, oc->memcg);

	__oom_kill_process(victim, message);

	if (oom_group) {
		memcg_memory_event(oom_group, MEMCG_OOM_GROUP_KILL);
		mem_cgroup_print_oom_group(oom_group);
		mem_cgroup_scan_tasks(oom_group, oom_kill_memcg_member, (void *)message);
		mem_cgroup_put(oom_group);
	}
}

/* Only a non-forced, system-wide OOM, or any for setting 2, panics. */
static void check_panic_on_oom(struct oom_control *oc)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	if (sysctl_panic_on_oom != 2) {
		/* A constrained OOM may still kill. */
		if (oc->constraint != CONSTRAINT_NONE)
			return;
	}
	if (is_sysrq_oom(oc))
		return;
	dump_header(oc);
	panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

extern "C" {

int register_oom_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

bool out_of_memory(struct oom_control *oc)
{
	unsigned long freed = 0;

	if (oom_killer_disabled)
		return false;

	if (!is_memcg_oom(oc)) {
		blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
		if (freed > 0 && !is_sysrq_oom(oc))
			return true;
	}

	/* Dying anyway: let it have the reserves to get out. */
	if (task_will_free_mem(current)) {
		mark_oom_victim(current);
		queue_oom_reaper(current);
		return true;
	}

	/* The killer does not make up for reclaim that could not do I/O. */
	if (!(oc->gfp_mask & __GFP_FS) && !is_memcg_oom(oc))
		return true;

	oc->constraint = constrained_alloc(oc);
	if (oc->constraint != CONSTRAINT_MEMORY_POLICY)
		oc->nodemask = nullptr;
	check_panic_on_oom(oc);

	if (!is_memcg_oom(oc) && sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    oom_cpuset_eligible(current, oc) && current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oc->chosen = current;
		oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	select_bad_process(oc);
	if (!oc->chosen) {
		dump_header(oc);
		pr_warn("Out of memory and no killable processes...\n");
		/* The allocator would otherwise loop for ever. */
		if (!is_sysrq_oom(oc) && !is_memcg_oom(oc))
			panic("System is deadlocked on memory\n");
	}
	if (oc->chosen && oc->chosen != (struct task_struct *)-1UL)
		oom_kill_process(oc, !is_memcg_oom(oc) ? "Out of memory" : "Memory cgroup out of memory");
	return !!oc->chosen;
}

/* A fault that ran out of memory is retried: the killer has run in the
 * allocator, or the task is dying. */
void pagefault_out_of_memory(void)
{
	static DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);

	if (fatal_signal_pending(current))
		return;
	if (__ratelimit(&pfoom_rs))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

bool oom_killer_disable(signed long timeout)
{
	signed long ret;

	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);

	ret = wait_event_interruptible_timeout(oom_victims_wait, !atomic_read(&oom_victims), timeout);
	if (ret <= 0 && atomic_read(&oom_victims)) {
		oom_killer_enable();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
	pr_info("OOM killer enabled.\n");
}

} // extern "C"

/* ---- process_mrelease ---- */

static long do_process_mrelease(int pidfd, unsigned int flags)
{
	struct mm_struct *mm = nullptr;
	struct task_struct *task;
	struct task_struct *p;
	unsigned int f_flags;
	bool reap = false;
	long ret = 0;

	if (flags)
		return -EINVAL;

	task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task))
		return PTR_ERR(task);

	p = find_lock_task_mm(task);
	if (!p) {
		ret = -ESRCH;
		goto put_task;
	}

	mm = p->mm;
	mmgrab(mm);
	if (task_will_free_mem(p))
		reap = true;
	else if (!test_bit(MMF_OOM_SKIP, &mm->flags))
		ret = -EINVAL;
	task_unlock(p);

	if (!reap)
		goto drop_mm;

	if (mmap_read_lock_killable(mm)) {
		ret = -EINTR;
		goto drop_mm;
	}
	/* A notifier that would block: the caller may repeat the call. */
	if (!test_bit(MMF_OOM_SKIP, &mm->flags) && !__oom_reap_task_mm(mm))
		ret = -EAGAIN;
	mmap_read_unlock(mm);

drop_mm:
	mmdrop(mm);
put_task:
	put_task_struct(task);
	return ret;
}

extern "C" long __x64_sys_process_mrelease(const struct pt_regs *regs)
{
	return do_process_mrelease((int)regs->di, (unsigned int)regs->si);
}

extern "C" long __ia32_sys_process_mrelease(const struct pt_regs *regs)
{
	return do_process_mrelease((int)regs->bx, (unsigned int)regs->cx);
}

static const struct ctl_table vm_oom_kill_table[] = {
	{.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(sysctl_panic_on_oom),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
	{.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task,
	 .maxlen = sizeof(sysctl_oom_kill_allocating_task), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(sysctl_oom_dump_tasks),
	 .mode = 0644, .proc_handler = proc_dointvec},
};

static int __init oom_init(void)
{
	oom_reaper_th = kthread_run(oom_reaper, nullptr, "oom_reaper");
	register_sysctl_init("vm", vm_oom_kill_table);
	return 0;
}
subsys_initcall(oom_init);
