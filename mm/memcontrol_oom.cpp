// Memory events, throttling above memory.high, proactive reclaim, and the
// group's view of the out-of-memory killer.
//
// A group's max is enforced by the charge path; its high only marks the
// charging task, which pays on its way back to user space: it reclaims
// from every ancestor above high and, when reclaim cannot keep up, sleeps
// for a penalty that grows with the square of the overrun, at most two
// seconds a return.
#include <korvu/cgroup.h>
#include <korvu/mm.h>
#include <korvu/oom.h>
#include <korvu/printk.h>
#include <korvu/psi.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/swap.h>

#include "memcontrol-internal.h"

// Counts memory events per group, slows tasks whose groups run above high, serves writes that ask
// for reclaim, and runs and reports the out-of-memory killer for one group. The event, reclaim and
// overage walks climb from a group through its parents and stop short of the root, with
// memcg_memory_event as the shared way to count and notify. On the return path,
// mem_cgroup_handle_over_high reclaims first and turns only the worst remaining overrun into a
// sleep. mem_cgroup_out_of_memory takes oom_lock, and the memory report must be printed with that
// lock held.
#define MEMCG_MAX_HIGH_DELAY_JIFFIES (2UL * HZ)
#define MEMCG_DELAY_PRECISION_SHIFT 20
#define MEMCG_DELAY_SCALING_SHIFT 14
#define MAX_RECLAIM_RETRIES 16

static bool memcg_local_events(void)
{
	// True keeps an event at the group where it happened: memcg_memory_event then stops after the
	// first level instead of climbing.
	return !memcg_on_dfl() || (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS);
}

extern "C" {

void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event)
{
	bool swap_event = event == MEMCG_SWAP_HIGH || event == MEMCG_SWAP_MAX || event == MEMCG_SWAP_FAIL;

	if (mem_cgroup_disabled() || !memcg)
		return;
	atomic_long_inc(&memcg->memory_events_local[event]);
	// Swap events skip this notice; memory_events_local_show prints no swap counts.
	if (!swap_event)
		cgroup_file_notify(&memcg->events_local_file);
	// The body runs before the root test, so an event raised on the root itself is still counted
	// there once.
	do {
		atomic_long_inc(&memcg->memory_events[event]);
		cgroup_file_notify(swap_event ? &memcg->swap_events_file : &memcg->events_file);
		if (memcg_local_events())
			break;
	} while ((memcg = parent_memcg(memcg)) && !memcg_is_root(memcg));
}

void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled() || !mm)
		return;
	// The owner and the group found through it are only sure to stay valid inside this RCU
	// section, so the event is counted before the unlock.
	rcu_read_lock();
	memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	if (memcg)
		memcg_memory_event(memcg, event);
	rcu_read_unlock();
}

/* ((usage - high) << 20) / high, with a high of 0 taken as one page. */
unsigned long calculate_overage(unsigned long usage, unsigned long high)
{
	// Also keeps the unsigned subtraction below from wrapping. As an example, usage 150 and high
	// 100 give (50 << 20) / 100 = 524288, which is one half in fixed point.
	if (usage <= high)
		return 0;
	high = max(high, 1UL);
	return ((usage - high) << MEMCG_DELAY_PRECISION_SHIFT) / high;
}

/* The penalty of one overage for nr_pages charged: its square times the
 * tick rate, scaled down by both shifts and by nr_pages / 64. */
unsigned long calculate_high_delay(unsigned long overage, unsigned int nr_pages)
{
	// With usage at 9/8 of high the overage is 1 << 17. Its square, 1 << 34, is cancelled by the
	// two shifts, which leaves HZ: one second for 64 pages, half a second for 32. Twice the
	// overrun costs four times as much.
	unsigned long penalty = overage * overage * HZ;

	penalty >>= MEMCG_DELAY_PRECISION_SHIFT;
	penalty >>= MEMCG_DELAY_SCALING_SHIFT;
	return penalty * nr_pages / MEMCG_CHARGE_BATCH;
}

unsigned long reclaim_high(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	unsigned long nr_reclaimed = 0;

	do {
		unsigned long pflags;

		// In a do-while, continue jumps to the condition, so a level within its high is skipped
		// and the walk goes on with its parent.
		if (page_counter_read(&memcg->memory) <= READ_ONCE(memcg->memory.high))
			continue;
		memcg_memory_event(memcg, MEMCG_HIGH);
		psi_memstall_enter(&pflags);
		nr_reclaimed += try_to_free_mem_cgroup_pages(memcg, nr_pages, gfp_mask, MEMCG_RECLAIM_MAY_SWAP, nullptr);
		psi_memstall_leave(&pflags);
	} while ((memcg = parent_memcg(memcg)) && !memcg_is_root(memcg));
	return nr_reclaimed;
}

void high_work_func(struct work_struct *work)
{
	// The work item is embedded in its group. Run from a worker, this reclaims one batch per level
	// above high and makes no task sleep.
	struct mem_cgroup *memcg = container_of(work, struct mem_cgroup, high_work);

	reclaim_high(memcg, MEMCG_CHARGE_BATCH, GFP_KERNEL);
}

} // extern "C"

static unsigned long mem_find_max_overage(struct mem_cgroup *memcg)
{
	unsigned long overage, max_overage = 0;

	// The worst level decides and overruns are not added up: 10% over below a parent 50% over
	// counts as 50%.
	do {
		overage = calculate_overage(page_counter_read(&memcg->memory), READ_ONCE(memcg->memory.high));
		max_overage = max(overage, max_overage);
	} while ((memcg = parent_memcg(memcg)) && !memcg_is_root(memcg));
	return max_overage;
}

static unsigned long swap_find_max_overage(struct mem_cgroup *memcg)
{
	unsigned long overage, max_overage = 0;

	do {
		overage = calculate_overage(page_counter_read(&memcg->swap), READ_ONCE(memcg->swap.high));
		// Looking for the maximum has a side effect here: every call raises the event again,
		// including the calls made by the retry loop in mem_cgroup_handle_over_high.
		if (overage)
			memcg_memory_event(memcg, MEMCG_SWAP_HIGH);
		max_overage = max(overage, max_overage);
	} while ((memcg = parent_memcg(memcg)) && !memcg_is_root(memcg));
	return max_overage;
}

extern "C" void mem_cgroup_handle_over_high(gfp_t gfp_mask)
{
	unsigned long penalty_jiffies, pflags, nr_reclaimed;
	unsigned int nr_pages = current->memcg_nr_pages_over_high;
	int nr_retries = MAX_RECLAIM_RETRIES;
	struct mem_cgroup *memcg;
	bool in_retry = false;

	if (likely(!nr_pages))
		return;
	memcg = get_mem_cgroup_from_mm(current->mm);
	// Cleared before reclaim starts, so that pages marked from here on are kept for the next
	// return and not wiped.
	current->memcg_nr_pages_over_high = 0;

retry_reclaim:
	if (task_is_dying())
		goto out;
	// Retries ask for 32 pages a level, but the penalty is still worked out from the original
	// nr_pages.
	nr_reclaimed = reclaim_high(memcg, in_retry ? 32U : nr_pages, gfp_mask);

	penalty_jiffies = 0;
	if (unsigned long o = mem_find_max_overage(memcg))
		penalty_jiffies += calculate_high_delay(o, nr_pages);
	if (unsigned long o = swap_find_max_overage(memcg))
		penalty_jiffies += calculate_high_delay(o, nr_pages);
	penalty_jiffies = min(penalty_jiffies, MEMCG_MAX_HIGH_DELAY_JIFFIES);

	/* Small penalties are not worth a sleep. */
	if (penalty_jiffies <= HZ / 100)
		goto out;
	// A pass that reclaimed something uses up no retry. Sixteen fruitless passes are repeated and
	// the next one falls through to the sleep.
	if (nr_reclaimed || nr_retries--) {
		in_retry = true;
		goto retry_reclaim;
	}
	psi_memstall_enter(&pflags);
	// A fatal signal ends the sleep early, so a killed task does not sit out its penalty.
	schedule_timeout_killable((long)penalty_jiffies);
	psi_memstall_leave(&pflags);
out:
	css_put(&memcg->css);
}

/* ---- proactive reclaim ---- */

extern "C" ssize_t memory_reclaim(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(of_css(of));
	unsigned int nr_retries = MAX_RECLAIM_RETRIES;
	unsigned long nr_to_reclaim, nr_reclaimed = 0;
	int swappiness = -1;
	char *old_buf, *start;
	char *word;

	buf = strim(buf);
	old_buf = buf;
	// Rounds down to whole pages: with 4 KiB pages "1M" is 256. Less than a page gives 0, and the
	// write then succeeds without reclaiming.
	nr_to_reclaim = (unsigned long)(memparse(buf, &buf) / PAGE_SIZE);
	if (buf == old_buf)
		return -EINVAL;

	start = strim(buf);
	while ((word = strsep(&start, " ")) != nullptr) {
		int v, n = 0;

		if (!*word)
			continue;
		// %n stores how far the match reached, so word[n] must be the end of the word;
		// "swappiness=50x" is refused.
		if (sscanf(word, "swappiness=%d%n", &v, &n) != 1 || word[n] != '\0' || v < 0 || v > 200)
			return -EINVAL;
		swappiness = v;
	}

	while (nr_reclaimed < nr_to_reclaim) {
		// Asks for a quarter of what is left, so 256 pages start with 64 and the steps shrink,
		// down to one page.
		unsigned long batch_size = (nr_to_reclaim - nr_reclaimed) / 4;
		unsigned long reclaimed;

		if (signal_pending(current))
			return -EINTR;
		/* Pages still in the per-CPU batches are not on a list yet. */
		if (!nr_retries)
			lru_add_drain_all();
		reclaimed = try_to_free_mem_cgroup_pages(memcg, max(batch_size, 1UL), GFP_KERNEL,
							 MEMCG_RECLAIM_MAY_SWAP | MEMCG_RECLAIM_PROACTIVE,
							 swappiness == -1 ? nullptr : &swappiness);
		// Only empty passes use up retries. The last one runs after the per-CPU drain above, and
		// if it too finds nothing the write fails, even when earlier passes freed pages.
		if (!reclaimed && !nr_retries--)
			return -EAGAIN;
		nr_reclaimed += reclaimed;
	}
	return (ssize_t)nbytes;
}

/* ---- out of memory in a group ---- */

extern "C" {

bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
	struct oom_control oc = {};
	bool ret = true;

	// The lock wait fails only when the task is being killed; true then sends the caller back to
	// retry its charge.
	if (mutex_lock_killable(&oom_lock))
		return true;
	// Checked again under the lock, since memory may have been freed during the wait. Order 3
	// needs a margin of 8 pages.
	if (mem_cgroup_margin(memcg) >= (1UL << order))
		goto unlock;
	/* A dying task frees its memory soon: let the charge retry. */
	if (task_is_dying())
		goto unlock;
	oc.memcg = memcg;
	oc.gfp_mask = gfp_mask;
	oc.order = order;
	ret = out_of_memory(&oc);
unlock:
	mutex_unlock(&oom_lock);
	return ret;
}

struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain)
{
	struct mem_cgroup *oom_group = nullptr;
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled() || !memcg_on_dfl())
		return nullptr;
	if (!oom_domain)
		oom_domain = root_mem_cgroup;

	rcu_read_lock();
	memcg = mem_cgroup_from_task(victim);
	if (!memcg || memcg_is_root(memcg))
		goto out;
	/* The victim may have moved out of the domain meanwhile. */
	if (unlikely(!mem_cgroup_is_descendant(memcg, oom_domain)))
		goto out;
	// Later hits overwrite earlier ones, so the highest marked group up to and including the
	// domain wins. If both a child and its parent are marked, the parent is returned.
	for (; memcg; memcg = parent_memcg(memcg)) {
		if (READ_ONCE(memcg->oom_group))
			oom_group = memcg;
		if (memcg == oom_domain)
			break;
	}
	// Taken inside the RCU section; the caller owns this reference and must drop it.
	if (oom_group)
		css_get(&oom_group->css);
out:
	rcu_read_unlock();
	return oom_group;
}

void mem_cgroup_print_oom_group(struct mem_cgroup *memcg)
{
	pr_info("Tasks in ");
	pr_cont_cgroup_path(memcg->css.cgroup);
	pr_cont(" are going to be killed due to memory.oom.group set\n");
}

void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p)
{
	rcu_read_lock();
	// Continues a log line that the caller has begun. A null group means the whole system ran out.
	if (memcg) {
		pr_cont(",oom_memcg=");
		pr_cont_cgroup_path(memcg->css.cgroup);
	} else {
		pr_cont(",global_oom");
	}
	if (p && !mem_cgroup_disabled()) {
		struct mem_cgroup *task_memcg = mem_cgroup_from_task(p);

		if (task_memcg) {
			pr_cont(",task_memcg=");
			pr_cont_cgroup_path(task_memcg->css.cgroup);
		}
	}
	rcu_read_unlock();
}

void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg)
{
	/* Used only under the killer's lock. */
	static char buf[PAGE_SIZE];
	char *line, *rest;

	lockdep_assert_held(&oom_lock);
	pr_info("memory: usage %llukB, limit %llukB, failcnt %lu\n",
		(unsigned long long)page_counter_read(&memcg->memory) * (PAGE_SIZE / 1024),
		(unsigned long long)READ_ONCE(memcg->memory.max) * (PAGE_SIZE / 1024), memcg->memory.failcnt);
	if (memcg_on_dfl())
		pr_info("swap: usage %llukB, limit %llukB, failcnt %lu\n",
			(unsigned long long)page_counter_read(&memcg->swap) * (PAGE_SIZE / 1024),
			(unsigned long long)READ_ONCE(memcg->swap.max) * (PAGE_SIZE / 1024), memcg->swap.failcnt);
	pr_info("Memory cgroup stats for ");
	pr_cont_cgroup_path(memcg->css.cgroup);
	pr_cont(":");
	if (!memcg_on_dfl())
		return;
	memory_stat_format(memcg, buf, sizeof(buf));
	rest = buf;
	// The text ends in a newline, so the last piece is empty and is skipped.
	while ((line = strsep(&rest, "\n")) != nullptr)
		if (*line)
			pr_info("%s\n", line);
}

// Shared by both event files; the caller's choice of array decides whether descendants' events are
// included.
int __memory_events_show(struct seq_file *m, atomic_long_t *events)
{
	seq_printf(m, "low %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_LOW]));
	seq_printf(m, "high %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_HIGH]));
	seq_printf(m, "max %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_MAX]));
	seq_printf(m, "oom %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM]));
	seq_printf(m, "oom_kill %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM_KILL]));
	seq_printf(m, "oom_group_kill %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM_GROUP_KILL]));
	return 0;
}

int memory_events_show(struct seq_file *m, void *v)
{
	return __memory_events_show(m, mem_cgroup_from_css_inline(seq_css(m))->memory_events);
}

int memory_events_local_show(struct seq_file *m, void *v)
{
	return __memory_events_show(m, mem_cgroup_from_css_inline(seq_css(m))->memory_events_local);
}

} // extern "C"
