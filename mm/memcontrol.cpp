// The memory controller: the group record and its life, group ids, the
// binding of folios to groups, the charge path with its per-CPU stock,
// batched uncharging, charge transfer on migration, hierarchy walks for
// reclaim, and the per-group LRU vectors.
//
// A charged user folio's memcg_data points at its group and holds one css
// reference; a kernel page's points at an object cgroup (memcontrol_kmem).
// The root group is bound but never counted: its charges skip the page
// counters. The counters are lock-free (page_counter.cpp); a CPU's stock
// is touched only by that CPU with interrupts off, except by the dead-CPU
// callback. Records are freed after the cgroup core's RCU-delayed release,
// so RCU readers of ids, object cgroups and iterators never see freed
// memory.
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpuset.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/local_lock.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/oom.h>
#include <korvu/pagevec.h>
#include <korvu/percpu.h>
#include <korvu/psi.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/signal.h>
#include <korvu/shrinker.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/xarray.h>

#include "lru_gen_internal.h"
#include "memcontrol-internal.h"

extern "C" {

// Stays false until mem_cgroup_css_alloc has built the root record, which then sets it from
// cgroup_ssid_enabled().
bool memcg_enabled;
struct mem_cgroup *root_mem_cgroup;
bool memcg_kmem_online_key;
bool cgroup_memory_nosocket;
bool cgroup_memory_nokmem;
bool cgroup_memory_nobpf;
bool memcg_sockets_enabled_key;
// Counts the non-root groups made while socket accounting is allowed. The key above turns true
// with the first of them and false when the last is freed.
int memcg_sockets_enabled_count;
int memcg_bpf_enabled_count;
// mem_cgroup_alloc reserves an id with a null entry and mem_cgroup_css_online stores the group, so
// a lookup in between finds nothing. Ids start at 1, which leaves 0 to mean no group.
DEFINE_XARRAY_ALLOC1(mem_cgroup_ids);

/* The group interrupt-context allocations are charged to, when set. */
DEFINE_PER_CPU(struct mem_cgroup *, int_active_memcg);

} // extern "C"

// Fruitless reclaim rounds try_charge_memcg accepts before it turns to the OOM killer; a
// successful kill refills the budget.
#define MAX_RECLAIM_RETRIES 16

// Holds pages already charged to one group's counters, so small charges need not touch the shared
// counters. A stock with a cached group holds one css reference on it.
static DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);
/* Serialises whole-system stock drains; chargers only try it. */
static DEFINE_MUTEX(percpu_charge_mutex);

/* ---- small helpers ---- */

extern "C" {

struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css) { return mem_cgroup_from_css_inline(css); }

bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return !memcg || memcg == root_mem_cgroup; }

bool mem_cgroup_online(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return true;
	return !!(memcg->css.flags & CSS_ONLINE);
}

unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return 0;
	return (unsigned short)memcg->id.id;
}

struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
	return memcg ? parent_memcg(memcg) : nullptr;
}

// A null root covers everything, and a group is its own descendant. A null memcg stands for the
// root, so it lies only under root_mem_cgroup.
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root)
{
	if (mem_cgroup_disabled() || !root || root == memcg)
		return true;
	if (!memcg)
		return root == root_mem_cgroup;
	return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

bool mem_cgroup_tryget(struct mem_cgroup *memcg) { return !memcg || css_tryget(&memcg->css); }

void mem_cgroup_get(struct mem_cgroup *memcg)
{
	if (memcg)
		css_get(&memcg->css);
}

void mem_cgroup_put(struct mem_cgroup *memcg)
{
	if (memcg)
		css_put(&memcg->css);
}

bool mem_cgroup_kmem_disabled(void) { return cgroup_memory_nokmem; }

// Room left at this level alone; ancestors are not looked at. When memsw is counted too the
// tighter limit wins: 100 pages left under memory and 30 under memsw give 30.
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg)
{
	unsigned long margin = memcg_margin_of(&memcg->memory);

	if (!memcg_on_dfl())
		margin = min(margin, memcg_margin_of(&memcg->memsw));
	return margin;
}

/* An OOM victim, a task with SIGKILL pending, or one that is exiting. */
bool task_is_dying(void)
{
	return tsk_is_oom_victim(current) || fatal_signal_pending(current) || (current->flags & PF_EXITING);
}

// Returns the previous group so the caller can put it back, which lets uses nest. No reference is
// taken: the caller keeps the group alive while it is set. Outside task context a per-CPU slot is
// used, because current is then just the task that was interrupted.
struct mem_cgroup *set_active_memcg(struct mem_cgroup *memcg)
{
	struct mem_cgroup *old;

	if (!in_task()) {
		old = this_cpu_read(int_active_memcg);
		this_cpu_write(int_active_memcg, memcg);
	} else {
		old = current->active_memcg;
		current->active_memcg = memcg;
	}
	return old;
}

} // extern "C"

static struct mem_cgroup *active_memcg(void)
{
	if (!in_task())
		return this_cpu_read(int_active_memcg);
	return current->active_memcg;
}

struct mem_cgroup *memcg_active_of_context(void) { return active_memcg(); }

struct memcg_stock_pcp *memcg_stock_this_cpu(void) { return this_cpu_ptr(&memcg_stock); }

void memcg_uncharge_counters(struct mem_cgroup *memcg, unsigned long nr_pages)
{
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (!memcg_on_dfl())
		page_counter_uncharge(&memcg->memsw, nr_pages);
}

// Charges without testing any limit, so usage may rise above max. It serves forced charges and
// mem_cgroup_replace_folio, which has no way to report a failure.
static void memcg_charge_counters(struct mem_cgroup *memcg, unsigned long nr_pages)
{
	page_counter_charge(&memcg->memory, nr_pages);
	if (!memcg_on_dfl())
		page_counter_charge(&memcg->memsw, nr_pages);
}

/* ---- group ids ---- */

extern "C" {

// Takes no reference, so the result is usable only under RCU or while something else keeps the
// group alive.
struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
	if (mem_cgroup_disabled() || !id)
		return nullptr;
	return (struct mem_cgroup *)xa_load(&mem_cgroup_ids, id);
}

void mem_cgroup_id_get_many(struct mem_cgroup *memcg, unsigned int n) { refcount_add((int)n, &memcg->id.ref); }

// The last reference erases the id, which may then be given to a new group. The erase reads the
// id, so it must precede the zeroing, and the css put comes last because it may let the record go.
void mem_cgroup_id_put_many(struct mem_cgroup *memcg, unsigned int n)
{
	if (refcount_sub_and_test((int)n, &memcg->id.ref)) {
		xa_erase(&mem_cgroup_ids, (unsigned long)memcg->id.id);
		memcg->id.id = 0;
		/* The online reference held the css. */
		css_put(&memcg->css);
	}
}

// Climbs from memcg to the nearest group whose id is still live and takes one id reference there.
// A count that has reached zero must not be raised again, since its id may already belong to
// another group.
struct mem_cgroup *mem_cgroup_id_get_online(struct mem_cgroup *memcg)
{
	while (!refcount_inc_not_zero(&memcg->id.ref)) {
		/* The root's id is never released. */
		if (WARN_ON_ONCE(memcg == root_mem_cgroup)) {
			mem_cgroup_id_get_many(memcg, 1);
			break;
		}
		memcg = parent_memcg(memcg);
		if (!memcg)
			memcg = root_mem_cgroup;
	}
	return memcg;
}

} // extern "C"

static void mem_cgroup_id_remove(struct mem_cgroup *memcg)
{
	// An id of 0 means none was assigned, so the failure path of mem_cgroup_alloc may come here at
	// any stage.
	if (memcg->id.id > 0) {
		xa_erase(&mem_cgroup_ids, (unsigned long)memcg->id.id);
		memcg->id.id = 0;
	}
}

/* ---- finding groups ---- */

extern "C" {

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
	if (unlikely(!p))
		return nullptr;
	return mem_cgroup_from_css_inline(task_css(p, memory_cgrp_id));
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled())
		return nullptr;
	// Without an mm, a group set by set_active_memcg takes priority over the one that owns the
	// current task's mm.
	if (!mm) {
		memcg = active_memcg();
		if (unlikely(memcg)) {
			css_get(&memcg->css);
			return memcg;
		}
		mm = current->mm;
		if (unlikely(!mm))
			return root_mem_cgroup;
	}
	rcu_read_lock();
	// The tryget fails on a group that is being released, so the owner's group is looked up again
	// until a live one is found. RCU keeps the record readable between lookup and tryget.
	do {
		struct task_struct *owner = rcu_dereference(mm->owner);

		memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
		if (unlikely(!memcg))
			memcg = root_mem_cgroup;
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

struct mem_cgroup *get_mem_cgroup_from_current(void)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled())
		return nullptr;
	rcu_read_lock();
	do {
		memcg = mem_cgroup_from_task(current);
		if (!memcg)
			memcg = root_mem_cgroup;
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

/* The group of a folio: for a kernel page its object cgroup's. Callers
 * keep the binding stable (locked, isolated, or RCU with a recheck). */
struct mem_cgroup *folio_memcg(struct folio *folio)
{
	unsigned long data = READ_ONCE(folio->memcg_data);

	// With MEMCG_DATA_OBJEXTS set the word holds neither a group nor an object cgroup, so it must
	// be ruled out before the flag bits are masked off.
	if (!data || (data & MEMCG_DATA_OBJEXTS))
		return nullptr;
	if (data & MEMCG_DATA_KMEM)
		return obj_cgroup_memcg((struct obj_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK));
	return (struct mem_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK);
}

struct mem_cgroup *folio_memcg_check(struct folio *folio) { return folio_memcg(folio); }

struct mem_cgroup *get_mem_cgroup_from_folio(struct folio *folio)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled())
		return nullptr;
	rcu_read_lock();
	memcg = folio_memcg(folio);
	// An uncharged folio, or a group that can no longer be referenced, is reported as the root.
	if (!memcg || WARN_ON_ONCE(!css_tryget(&memcg->css)))
		memcg = root_mem_cgroup;
	rcu_read_unlock();
	return memcg;
}

// The css is borrowed, with no reference taken. When memcg_on_dfl() is false the root is reported
// whatever group the folio has.
struct cgroup_subsys_state *mem_cgroup_css_from_folio(struct folio *folio)
{
	struct mem_cgroup *memcg = folio_memcg(folio);

	if (!memcg || !memcg_on_dfl())
		memcg = root_mem_cgroup;
	return memcg ? &memcg->css : nullptr;
}

unsigned long page_cgroup_ino(struct page *page)
{
	unsigned long data = READ_ONCE(page->memcg_data);
	struct mem_cgroup *memcg;
	unsigned long ino = 0;

	if (!data || (data & MEMCG_DATA_OBJEXTS))
		return 0;
	rcu_read_lock();
	memcg = folio_memcg(page_folio(page));
	// Pages can stay charged to a group after it goes offline; the nearest online ancestor is
	// reported for them.
	while (memcg && !(memcg->css.flags & CSS_ONLINE))
		memcg = parent_memcg(memcg);
	if (memcg && memcg->css.cgroup->kn)
		ino = kernfs_ino(memcg->css.cgroup->kn);
	rcu_read_unlock();
	return ino;
}

unsigned long mem_cgroup_size(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg)
		return 0;
	return page_counter_read(&memcg->memory);
}

unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
	// The root's page counters are not charged, so its usage is put together from the global
	// counts of file and mapped anonymous pages, plus the swap in use when asked for.
	if (memcg_is_root(memcg)) {
		unsigned long val = global_node_page_state(NR_FILE_PAGES) + global_node_page_state(NR_ANON_MAPPED);

		if (swap)
			val += (unsigned long)(total_swap_pages - get_nr_swap_pages());
		return val;
	}
	return page_counter_read(swap ? &memcg->memsw : &memcg->memory);
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || memcg_on_dfl() || memcg_is_root(memcg))
		return READ_ONCE(vm_swappiness);
	return READ_ONCE(memcg->swappiness);
}

unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg)
{
	unsigned long max;

	if (mem_cgroup_disabled() || !memcg)
		return totalram_pages();
	max = READ_ONCE(memcg->memory.max);
	if (memcg_on_dfl()) {
		if (mem_cgroup_swappiness(memcg)) {
			unsigned long swap = READ_ONCE(memcg->swap.max);

			// The swap limit is separate from the memory limit here, so it is added on top, capped
			// by the swap that exists: max 100, swap.max 50 and 30 swap pages give 130.
			max += min(swap, (unsigned long)total_swap_pages);
		}
	} else if (mem_cgroup_swappiness(memcg)) {
		unsigned long memsw = READ_ONCE(memcg->memsw.max);

		// memsw limits memory and swap together, so the swap share is what it allows beyond max.
		// Max 100, memsw 150 and 80 swap pages give 150. The inner min makes the share 0 instead
		// of wrapping when memsw is below max.
		max += min(memsw - min(memsw, max), (unsigned long)total_swap_pages);
	}
	return max;
}

} // extern "C"

/* ---- the per-CPU charge stock ---- */

/* Returns the cached pages of the stock to the counters. */
static void drain_stock(struct memcg_stock_pcp *stock)
{
	struct mem_cgroup *old = READ_ONCE(stock->cached);

	if (!old)
		return;
	if (stock->nr_pages) {
		memcg_uncharge_counters(old, stock->nr_pages);
		stock->nr_pages = 0;
	}
	// Drops the reference taken by __refill_stock. It must follow the uncharge, because the
	// counters lie inside the record and this may be the last reference to it.
	css_put(&old->css);
	WRITE_ONCE(stock->cached, nullptr);
}

// Pays for a charge from this CPU's stock without touching a counter, as those pages were counted
// when the stock was filled. The stock must belong to this very group and cover the whole request:
// asking for 5 with 3 cached returns false and leaves the 3. Interrupts are off so that an
// interrupt's charge cannot slip between test and subtraction.
static bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	struct memcg_stock_pcp *stock;
	unsigned long flags;
	bool ret = false;

	if (nr_pages > MEMCG_CHARGE_BATCH)
		return false;
	local_irq_save(flags);
	stock = this_cpu_ptr(&memcg_stock);
	if (memcg == READ_ONCE(stock->cached) && stock->nr_pages >= nr_pages) {
		stock->nr_pages -= nr_pages;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// Runs on the CPU whose stock it empties, from that CPU's work item or directly from
// drain_all_stock.
static void drain_local_stock(struct work_struct *dummy)
{
	struct memcg_stock_pcp *stock;
	struct obj_cgroup *old = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	stock = this_cpu_ptr(&memcg_stock);
	drain_obj_stock_locked(stock, &old);
	drain_stock(stock);
	// From here on drain_all_stock may ask this CPU for another drain.
	clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
	local_irq_restore(flags);
	// The put waits until interrupts are back on, so that a final release does not lengthen the
	// section above.
	if (old)
		obj_cgroup_put(old);
}

extern "C" {

/* Interrupts are off on this CPU. */
void __refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);

	// A stock serves one group at a time, so the old group's pages go back before the new one
	// moves in.
	if (READ_ONCE(stock->cached) != memcg) {
		drain_stock(stock);
		css_get(&memcg->css);
		WRITE_ONCE(stock->cached, memcg);
	}
	stock->nr_pages += nr_pages;
	// Going one page over the batch returns the whole stock, not just the excess, and lets go of
	// the group as well.
	if (stock->nr_pages > MEMCG_CHARGE_BATCH)
		drain_stock(stock);
}

// The pages must already be charged to the group's counters: the stock remembers them but does not
// charge them.
void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	unsigned long flags;

	local_irq_save(flags);
	__refill_stock(memcg, nr_pages);
	local_irq_restore(flags);
}

// Makes CPUs give back stock held for groups under root_memcg. This is best effort: it returns at
// once if another drain is running and does not wait for the work it schedules, so some cached
// pages may still be charged afterwards.
void drain_all_stock(struct mem_cgroup *root_memcg)
{
	unsigned int cpu, curcpu;

	if (!mutex_trylock(&percpu_charge_mutex))
		return;
	// Keeps the task on this CPU, so the comparison with curcpu stays true while the local stock
	// is drained.
	curcpu = get_cpu();
	for_each_online_cpu(cpu) {
		struct memcg_stock_pcp *stock = per_cpu_ptr(&memcg_stock, cpu);
		struct mem_cgroup *memcg;
		bool flush = false;

		// The pointer belongs to another CPU, which may drop its reference at any moment; RCU
		// keeps the record readable during the descendant test.
		rcu_read_lock();
		memcg = READ_ONCE(stock->cached);
		if (memcg && stock->nr_pages && mem_cgroup_is_descendant(memcg, root_memcg))
			flush = true;
		else if (obj_stock_flush_needed(stock, root_memcg))
			flush = true;
		rcu_read_unlock();

		if (flush && !test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags)) {
			if (cpu == curcpu)
				drain_local_stock(&stock->work);
			else if (housekeeping_test_cpu(cpu, HK_TYPE_DOMAIN) && housekeeping_test_cpu(cpu, HK_TYPE_TICK) &&
				 !cpuset_cpu_is_isolated(cpu))
				schedule_work_on(cpu, &stock->work);
		}
	}
	put_cpu();
	mutex_unlock(&percpu_charge_mutex);
}

// The dead CPU can no longer use its stock, so another one may empty it. Pages left there would
// stay charged with nobody to spend or return them.
int memcg_hotplug_cpu_dead(unsigned int cpu)
{
	struct memcg_stock_pcp *stock = per_cpu_ptr(&memcg_stock, cpu);
	struct obj_cgroup *old = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	drain_obj_stock_locked(stock, &old);
	local_irq_restore(flags);
	drain_stock(stock);
	if (old)
		obj_cgroup_put(old);
	return 0;
}

} // extern "C"

/* ---- charging ---- */

/* Marks the charging task, or queues the group's work, when some level
 * went above high: the debt is paid on the way to user space. */
static void memcg_note_over_high(struct mem_cgroup *memcg, unsigned int batch, gfp_t gfp_mask)
{
	// Stops at the first level above its mark, so a task's debt grows by the batch once, however
	// many ancestors are over. Outside task context there is no task to bill, so that level's work
	// item is queued instead, and only for the memory mark.
	for (struct mem_cgroup *m = memcg; m; m = parent_memcg(m)) {
		bool mem_high = page_counter_read(&m->memory) > READ_ONCE(m->memory.high);
		bool swap_high = memcg_on_dfl() && page_counter_read(&m->swap) > READ_ONCE(m->swap.high);

		if (!in_task()) {
			if (mem_high) {
				schedule_work(&m->high_work);
				break;
			}
			continue;
		}
		if (mem_high || swap_high) {
			current->memcg_nr_pages_over_high += batch;
			if (!test_and_set_tsk_thread_flag(current, TF_NOTIFY_RESUME))
				kick_process(current);
			break;
		}
	}
	// A debt larger than one batch is paid at once if the task may sleep, since a long system call
	// could otherwise run up far more before it returns to user space.
	if (current->memcg_nr_pages_over_high > MEMCG_CHARGE_BATCH && !(current->flags & PF_MEMALLOC) &&
	    gfpflags_allow_blocking(gfp_mask) && in_task())
		mem_cgroup_handle_over_high(gfp_mask);
}

// Charges nr_pages to the group and its ancestors. It tries the stock, then the counters, then
// reclaim and a stock drain, and at last an OOM kill, going back to the start after each step that
// may have made room. Callers keep the root out, as try_charge does.
extern "C" int try_charge_memcg(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	// Charging a whole batch saves counter updates later. Were the batch 64, a 1-page charge would
	// take 64 and stock 63, while a 512-page charge would take exactly 512.
	unsigned int batch = max(MEMCG_CHARGE_BATCH, nr_pages);
	int nr_retries = MAX_RECLAIM_RETRIES;
	struct mem_cgroup *mem_over_limit;
	struct page_counter *counter;
	unsigned long nr_reclaimed;
	bool passed_oom = false;
	unsigned int reclaim_options = MEMCG_RECLAIM_MAY_SWAP;
	bool drained = false;
	bool raised_max_event = false;
	unsigned long pflags;

retry:
	if (consume_stock(memcg, nr_pages))
		return 0;

	// memsw goes first, so a refusal there leaves nothing to undo, while a refusal by memory must
	// give the memsw charge back. On failure counter names the level that refused, which may be an
	// ancestor; container_of turns it into the group to reclaim from.
	if (memcg_on_dfl() || page_counter_try_charge(&memcg->memsw, batch, &counter)) {
		if (page_counter_try_charge(&memcg->memory, batch, &counter))
			goto done_restock;
		if (!memcg_on_dfl())
			page_counter_uncharge(&memcg->memsw, batch);
		mem_over_limit = container_of(counter, struct mem_cgroup, memory);
	} else {
		mem_over_limit = container_of(counter, struct mem_cgroup, memsw);
		// Moving pages to swap does not lower a count that covers memory and swap together, so
		// reclaim is told not to swap.
		reclaim_options &= ~MEMCG_RECLAIM_MAY_SWAP;
	}

	// The batch did not fit, but the request alone still may: with 10 pages of room a batch of 64
	// fails and a charge of 1 then passes. After this batch equals nr_pages, so the step is taken
	// at most once.
	if (batch > nr_pages) {
		batch = nr_pages;
		goto retry;
	}
	/* A task that is itself reclaiming or freeing memory never recurses. */
	if (unlikely(current->flags & PF_MEMALLOC))
		goto force;
	// Not yet a failure for everyone: at nomem a caller with __GFP_HIGH or __GFP_NOFAIL is still
	// charged by force.
	if (!gfpflags_allow_blocking(gfp_mask))
		goto nomem;

	memcg_memory_event(mem_over_limit, MEMCG_MAX);
	raised_max_event = true;

	psi_memstall_enter(&pflags);
	nr_reclaimed = try_to_free_mem_cgroup_pages(mem_over_limit, nr_pages, gfp_mask, reclaim_options, nullptr);
	psi_memstall_leave(&pflags);

	// The room left decides rather than the number of pages reclaimed, since other tasks charge
	// and free in the meantime.
	if (mem_cgroup_margin(mem_over_limit) >= nr_pages)
		goto retry;
	// Pages idle in the stocks count against the limit, so they are called back once per charge
	// before anything gives up.
	if (!drained) {
		drain_all_stock(mem_over_limit);
		drained = true;
		goto retry;
	}
	if (gfp_mask & __GFP_NORETRY)
		goto nomem;
	/* Small charges are likely to fit after a reclaim that freed some. */
	if (nr_reclaimed && nr_pages <= (1U << PAGE_ALLOC_COSTLY_ORDER))
		goto retry;
	// Only rounds that freed nothing, or whose charge is above the costly order, get here and use
	// up the budget.
	if (nr_retries--)
		goto retry;
	if (gfp_mask & __GFP_RETRY_MAYFAIL)
		goto nomem;
	// Without this a dying task could go round from kill to retry instead of exiting.
	if (passed_oom && task_is_dying())
		goto nomem;

	/* Costly charges fail or are forced rather than kill. */
	if (get_order((unsigned long)nr_pages * PAGE_SIZE) > PAGE_ALLOC_COSTLY_ORDER)
		goto nomem;
	memcg_memory_event(mem_over_limit, MEMCG_OOM);
	if (mem_cgroup_out_of_memory(mem_over_limit, gfp_mask, get_order((unsigned long)nr_pages * PAGE_SIZE))) {
		passed_oom = true;
		nr_retries = MAX_RECLAIM_RETRIES;
		goto retry;
	}
nomem:
	if (!(gfp_mask & (__GFP_NOFAIL | __GFP_HIGH)))
		return -ENOMEM;
force:
	if (!raised_max_event)
		memcg_memory_event(mem_over_limit, MEMCG_MAX);
	// A forced charge takes only the pages asked for and stocks none, which keeps the excess over
	// the limit small.
	memcg_charge_counters(memcg, nr_pages);
	return 0;

done_restock:
	if (batch > nr_pages)
		refill_stock(memcg, batch - nr_pages);
	// The whole batch is passed as debt, since that is how far the counters rose.
	memcg_note_over_high(memcg, batch, gfp_mask);
	return 0;
}

static int try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	if (memcg_is_root(memcg))
		return 0;
	return try_charge_memcg(memcg, gfp_mask, nr_pages);
}

extern "C" {

// Binds a folio whose pages have been charged already. The reference belongs to the folio, so the
// group's record outlives its cgroup while pages still point at it.
void mem_cgroup_commit_charge(struct folio *folio, struct mem_cgroup *memcg)
{
	css_get(&memcg->css);
	/* The folio is new and the caller's alone. */
	folio->memcg_data = (unsigned long)memcg;
}

int charge_memcg(struct folio *folio, struct mem_cgroup *memcg, gfp_t gfp)
{
	int ret = try_charge(memcg, gfp, (unsigned int)folio_nr_pages(folio));

	if (ret)
		return ret;
	mem_cgroup_commit_charge(folio, memcg);
	return 0;
}

// The lookup's reference covers just this call; on success the folio has taken its own. On failure
// the folio is left unbound.
int __mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp)
{
	struct mem_cgroup *memcg;
	int ret;

	if (mem_cgroup_disabled())
		return 0;
	memcg = get_mem_cgroup_from_mm(mm);
	ret = charge_memcg(folio, memcg, gfp);
	css_put(&memcg->css);
	return ret;
}

// Returns a charge that will not be committed. The root was never counted, so taking pages off it
// would upset its counters.
void mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (memcg_is_root(memcg))
		return;
	memcg_uncharge_counters(memcg, nr_pages);
}

// -EOPNOTSUPP tells the caller that these pages are not accounted at all, -ENOMEM that the limit
// refused them. No folio is bound here; a successful charge still has to be committed or
// cancelled.
int mem_cgroup_hugetlb_try_charge(struct mem_cgroup *memcg, gfp_t gfp, long nr_pages)
{
	if (mem_cgroup_disabled() || !memcg || !memcg_on_dfl() ||
	    !(cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING))
		return -EOPNOTSUPP;
	if (try_charge(memcg, gfp, (unsigned int)nr_pages))
		return -ENOMEM;
	return 0;
}

} // extern "C"

/* ---- uncharging ---- */

static void uncharge_batch(const struct uncharge_gather *ug)
{
	// nr_kmem is a part of nr_memory, not an addition to it: 3 user pages and 2 kernel pages give
	// 5 and 2. User folios of the root add nothing, so a batch of them skips the counters.
	if (ug->nr_memory) {
		memcg_uncharge_counters(ug->memcg, ug->nr_memory);
		if (ug->nr_kmem)
			mod_memcg_state(ug->memcg, MEMCG_KMEM, -(int)ug->nr_kmem);
	}
	// Pairs with the css_get uncharge_folio makes when it starts gathering for a group.
	css_put(&ug->memcg->css);
}

// Adds one folio to the gather, so a run of folios from one group costs one counter update. A
// folio of another group first flushes the run: groups A, A, B, A make three batches, the last
// flushed by the caller. Clearing memcg_data makes a second uncharge of the same folio do nothing.
static void uncharge_folio(struct folio *folio, struct uncharge_gather *ug)
{
	unsigned long data = folio->memcg_data;
	struct mem_cgroup *memcg;
	struct obj_cgroup *objcg = nullptr;
	long nr_pages;

	if (!data || (data & MEMCG_DATA_OBJEXTS))
		return;
	if (data & MEMCG_DATA_KMEM) {
		objcg = (struct obj_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK);
		rcu_read_lock();
		// The object cgroup may be pointed at another group at any time, so it is read again
		// whenever the group found can no longer be referenced.
		do {
			memcg = obj_cgroup_memcg(objcg);
		} while (!css_tryget(&memcg->css));
		rcu_read_unlock();
	} else {
		memcg = (struct mem_cgroup *)data;
		css_get(&memcg->css);
	}

	if (ug->memcg != memcg) {
		if (ug->memcg) {
			uncharge_batch(ug);
			*ug = {};
		}
		ug->memcg = memcg;
		ug->nid = folio_nid(folio);
		css_get(&memcg->css);
	}

	nr_pages = folio_nr_pages(folio);
	if (objcg) {
		ug->nr_memory += (unsigned long)nr_pages;
		ug->nr_kmem += (unsigned long)nr_pages;
		folio->memcg_data = 0;
		obj_cgroup_put(objcg);
	} else {
		if (!memcg_is_root(memcg))
			ug->nr_memory += (unsigned long)nr_pages;
		ug->pgpgout++;
		folio->memcg_data = 0;
	}
	css_put(&memcg->css);
}

extern "C" {

void __mem_cgroup_uncharge(struct folio *folio)
{
	struct uncharge_gather ug = {};

	uncharge_folio(folio, &ug);
	if (ug.memcg)
		uncharge_batch(&ug);
}

void __mem_cgroup_uncharge_folios(struct folio_batch *folios)
{
	struct uncharge_gather ug = {};

	if (mem_cgroup_disabled())
		return;
	for (unsigned int i = 0; i < folios->nr; i++)
		uncharge_folio(folios->folios[i], &ug);
	// The last run has no later folio to flush it. The group is null if no folio in the batch was
	// charged.
	if (ug.memcg)
		uncharge_batch(&ug);
}

/* ---- moving charges between folios ---- */

void mem_cgroup_migrate(struct folio *old_folio, struct folio *new_folio)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled())
		return;
	memcg = folio_memcg(old_folio);
	if (!memcg || (old_folio->memcg_data & MEMCG_DATA_KMEM))
		return;
	/* The reference moves with the pointer: no counter changes. */
	new_folio->memcg_data = old_folio->memcg_data;
	// Without this, freeing the old folio would uncharge pages that the new one now stands for.
	old_folio->memcg_data = 0;
}

// Unlike mem_cgroup_migrate, this leaves the old folio charged, so both count until the old one is
// uncharged. The charge is forced and may pass the limit. A new folio that is already bound is
// left as it is.
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio)
{
	struct mem_cgroup *memcg;
	long nr_pages = folio_nr_pages(new_folio);

	if (mem_cgroup_disabled() || new_folio->memcg_data)
		return;
	memcg = folio_memcg(old);
	if (!memcg)
		return;
	if (!memcg_is_root(memcg))
		memcg_charge_counters(memcg, (unsigned long)nr_pages);
	css_get(&memcg->css);
	new_folio->memcg_data = (unsigned long)memcg;
}

// Gives each block of a split its own binding. From order 3 to order 1, old_nr is 8 and new_nr is
// 2, so pages 2, 4 and 6 get the head's data and three references are added; the head keeps its
// own. The counters stay as they are, because the number of pages does not change.
void split_page_memcg(struct page *head, int old_order, int new_order)
{
	unsigned long data = head->memcg_data;
	unsigned long old_nr = 1UL << old_order, new_nr = 1UL << new_order;

	if (mem_cgroup_disabled() || !data)
		return;
	for (unsigned long i = new_nr; i < old_nr; i += new_nr)
		head[i].memcg_data = data;
	if (data & MEMCG_DATA_KMEM) {
		for (unsigned long i = 1; i < old_nr / new_nr; i++)
			obj_cgroup_get((struct obj_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK));
	} else {
		css_get_many(&((struct mem_cgroup *)data)->css, (unsigned int)(old_nr / new_nr - 1));
	}
}

} // extern "C"

/* ---- hierarchy walks ---- */

static struct mem_cgroup_reclaim_iter *memcg_iter_of(struct mem_cgroup *root, struct pglist_data *pgdat)
{
	// Reclaimers of the same root and node share this iterator, so each carries on where another
	// left off.
	return &root->nodeinfo[pgdat->node_id]->iter;
}

extern "C" {

// Steps through root's subtree in pre-order and returns null at the end. Each call drops the
// reference on prev, so a loop run to its end balances itself, while one left early needs
// mem_cgroup_iter_break. With a cookie the position is shared between reclaimers; without one it
// is simply prev.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim)
{
	struct mem_cgroup_reclaim_iter *iter = nullptr;
	struct cgroup_subsys_state *css;
	struct mem_cgroup *pos, *next;

	if (mem_cgroup_disabled())
		return nullptr;
	if (!root)
		root = root_mem_cgroup;

	rcu_read_lock();
restart:
	next = nullptr;
	if (reclaim) {
		int gen;

		iter = memcg_iter_of(root, reclaim->pgdat);
		gen = atomic_read(&iter->generation);
		// The first call joins the round in progress. A later call that sees another generation
		// knows that some walker has finished that round, and ends its own walk.
		if (!prev)
			reclaim->generation = gen;
		else if (reclaim->generation != gen)
			goto out_unlock;
		pos = READ_ONCE(iter->position);
	} else {
		pos = prev;
	}

	css = pos ? &pos->css : nullptr;
	while ((css = css_next_descendant_pre(css, &root->css))) {
		/* The root is returned without a reference. */
		if (css == &root->css || css_tryget(css))
			break;
	}
	next = mem_cgroup_from_css_inline(css);

	if (reclaim) {
		// If another walker moved the position first, the candidate is let go and the step taken
		// again from the new position, so concurrent walkers spread over the groups.
		if (cmpxchg(&iter->position, pos, next) != pos) {
			if (css && css != &root->css)
				css_put(css);
			goto restart;
		}
		if (!next) {
			atomic_inc(&iter->generation);
			/* A walker that started here still gets one group. */
			if (!prev)
				goto restart;
		}
	}
out_unlock:
	rcu_read_unlock();
	if (prev && prev != root)
		css_put(&prev->css);
	return next;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (!root)
		root = root_mem_cgroup;
	if (prev && prev != root)
		css_put(&prev->css);
}

// A non-zero result from fn ends the whole walk and is returned. The walk then stops between two
// iterator calls, so the current group's reference has to be dropped by mem_cgroup_iter_break.
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg)
{
	struct mem_cgroup *iter;
	int ret = 0;

	BUG_ON(memcg_is_root(memcg));
	for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr)) {
		struct css_task_iter it;
		struct task_struct *task;

		css_task_iter_start(&iter->css, CSS_TASK_ITER_PROCS, &it);
		while (!ret && (task = css_task_iter_next(&it))) {
			ret = fn(task, arg);
			cond_resched();
		}
		css_task_iter_end(&it);
		if (ret) {
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
	}
	return ret;
}

} // extern "C"

/* Resets every iterator of the group and its ancestors that points at it. */
static void __invalidate_reclaim_iterators(struct mem_cgroup *from, struct mem_cgroup *dead_memcg)
{
	int nid;

	for_each_node(nid) {
		struct mem_cgroup_per_node *pn = from->nodeinfo[nid];

		// The exchange happens only if the position is still the dead group, so a walker that has
		// already moved on is not set back.
		if (pn)
			cmpxchg(&pn->iter.position, dead_memcg, (struct mem_cgroup *)nullptr);
	}
}

// A stored position holds no reference, so it has to be cleared before the record is freed. A walk
// stays inside its root's subtree, so only the group and its ancestors can have it stored.
static void invalidate_reclaim_iterators(struct mem_cgroup *dead_memcg)
{
	struct mem_cgroup *memcg = dead_memcg, *last;

	do {
		__invalidate_reclaim_iterators(memcg, dead_memcg);
		last = memcg;
	} while ((memcg = parent_memcg(memcg)));
	// The parent chain may end below root_mem_cgroup, whose iterators are then cleared separately.
	if (last != root_mem_cgroup)
		__invalidate_reclaim_iterators(root_mem_cgroup, dead_memcg);
}

/* ---- per-group LRU vectors ---- */

extern "C" {

struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	struct lruvec *lruvec;

	// The root has per-node records like any group, but its folios are kept on the node's own
	// vector.
	if (mem_cgroup_disabled() || !memcg || memcg == root_mem_cgroup)
		return &pgdat->__lruvec;
	lruvec = &memcg->nodeinfo[pgdat->node_id]->lruvec;
	/* A node that came online after the group was made. */
	if (unlikely(lruvec->pgdat != pgdat))
		lruvec->pgdat = pgdat;
	return lruvec;
}

// Reverses mem_cgroup_lruvec. The node's own vector is not embedded in a per-node record, so
// container_of would yield a bogus pointer; it maps to the root's record, or to null before the
// root exists.
struct mem_cgroup_per_node *lruvec_pn(struct lruvec *lruvec)
{
	struct pglist_data *pgdat = lruvec->pgdat;

	if (lruvec == &pgdat->__lruvec)
		return root_mem_cgroup ? root_mem_cgroup->nodeinfo[pgdat->node_id] : nullptr;
	return container_of(lruvec, struct mem_cgroup_per_node, lruvec);
}

struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec)
{
	struct mem_cgroup_per_node *pn;

	if (mem_cgroup_disabled())
		return nullptr;
	pn = lruvec_pn(lruvec);
	return pn ? pn->memcg : nullptr;
}

struct mem_cgroup *mem_cgroup_from_lruvec_pn(struct lruvec *lruvec) { return lruvec_memcg(lruvec); }

} // extern "C"

static struct lruvec *folio_lruvec_of(struct folio *folio)
{
	struct mem_cgroup *memcg = folio_memcg(folio);

	return mem_cgroup_lruvec(memcg ? memcg : root_mem_cgroup, NODE_DATA(folio_nid(folio)));
}

extern "C" {

// The group is read before the lock is taken and not checked again, so the folio's binding must
// not change during the call. The caller unlocks the vector returned here.
struct lruvec *folio_lruvec_lock(struct folio *folio)
{
	struct lruvec *lruvec = folio_lruvec_of(folio);

	spin_lock(&lruvec->lru_lock);
	return lruvec;
}

struct lruvec *folio_lruvec_lock_irq(struct folio *folio)
{
	struct lruvec *lruvec = folio_lruvec_of(folio);

	spin_lock_irq(&lruvec->lru_lock);
	return lruvec;
}

struct lruvec *folio_lruvec_lock_irqsave(struct folio *folio, unsigned long *flags)
{
	struct lruvec *lruvec = folio_lruvec_of(folio);

	spin_lock_irqsave(&lruvec->lru_lock, *flags);
	return lruvec;
}

/* Caller holds the lruvec's lru_lock. */
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages)
{
	struct mem_cgroup_per_node *pn;
	unsigned long *lru_size;
	long size;

	/* The node's own lists are sized by the zone counters; they also
	 * hold folios added before the root group existed. */
	if (mem_cgroup_disabled() || lruvec == &lruvec->pgdat->__lruvec)
		return;
	pn = lruvec_pn(lruvec);
	lru_size = &pn->lru_zone_size[zid][lru];
	// Removals are applied before the check and additions after it, so the check sees the lowest
	// value. Taking 4 from 3 gives -1 and warns, and an older underflow is caught before an
	// addition could hide it.
	if (nr_pages < 0)
		*lru_size += (unsigned long)(long)nr_pages;
	size = (long)*lru_size;
	if (WARN_ONCE(size < 0, "%s(%p, %d, %d): lru_size %ld\n", __func__, (void *)lruvec, (int)lru, nr_pages,
		      size)) {
		VM_BUG_ON(1);
		*lru_size = 0;
	}
	if (nr_pages > 0)
		*lru_size += (unsigned long)nr_pages;
}

unsigned long mem_cgroup_get_zone_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid)
{
	// mem_cgroup_update_lru_size skips the node's own vector, so its sizes have to come from the
	// zone counters.
	if (mem_cgroup_disabled() || lruvec == &lruvec->pgdat->__lruvec)
		return zone_page_state(&lruvec->pgdat->node_zones[zid], (enum zone_stat_item)(NR_ZONE_LRU_BASE + (int)lru));
	return READ_ONCE(lruvec_pn(lruvec)->lru_zone_size[zid][lru]);
}

} // extern "C"

/* ---- protection, for reclaim ---- */

extern "C" {

// Refreshes the effective limits emin and elow that the checks below read; without it they would
// go by old values.
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	bool recursive = cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT;

	if (mem_cgroup_disabled() || !memcg)
		return;
	if (!root)
		root = root_mem_cgroup;
	page_counter_calculate_protection(&root->memory, &memcg->memory, recursive);
}

static bool mem_cgroup_unprotected(struct mem_cgroup *target, struct mem_cgroup *memcg)
{
	/* The target of a pass and the root are never protected from it. */
	return mem_cgroup_disabled() || !memcg || memcg_is_root(memcg) || memcg == target;
}

bool mem_cgroup_below_min(struct mem_cgroup *target, struct mem_cgroup *memcg)
{
	if (mem_cgroup_unprotected(target, memcg))
		return false;
	// Equality still protects: with emin at 100, a usage of 100 is below min and 101 is not.
	return READ_ONCE(memcg->memory.emin) >= page_counter_read(&memcg->memory);
}

bool mem_cgroup_below_low(struct mem_cgroup *target, struct mem_cgroup *memcg)
{
	if (mem_cgroup_unprotected(target, memcg))
		return false;
	return READ_ONCE(memcg->memory.elow) >= page_counter_read(&memcg->memory);
}

void mem_cgroup_protection(struct mem_cgroup *root, struct mem_cgroup *memcg, unsigned long *min,
			   unsigned long *low)
{
	*min = *low = 0;
	if (mem_cgroup_unprotected(root, memcg))
		return;
	*min = READ_ONCE(memcg->memory.emin);
	*low = READ_ONCE(memcg->memory.elow);
}

} // extern "C"

/* ---- the record and its life ---- */

static void free_mem_cgroup_per_node_info(struct mem_cgroup *memcg, int nid)
{
	struct mem_cgroup_per_node *pn = memcg->nodeinfo[nid];

	if (!pn)
		return;
	memcg_stats_free_node(pn);
	kfree(pn);
}

// The slot in nodeinfo is filled last, so after a failure it is still null and
// free_mem_cgroup_per_node_info passes over it.
static bool alloc_mem_cgroup_per_node_info(struct mem_cgroup *memcg, int nid)
{
	struct mem_cgroup_per_node *pn;

	pn = (struct mem_cgroup_per_node *)kzalloc_node(sizeof(*pn), GFP_KERNEL, nid);
	if (!pn)
		return false;
	if (memcg_stats_alloc_node(pn)) {
		kfree(pn);
		return false;
	}
	lruvec_init(&pn->lruvec);
	pn->lruvec.pgdat = NODE_DATA(nid);
	pn->memcg = memcg;
	memcg->nodeinfo[nid] = pn;
	return true;
}

// Also clears up after a failed mem_cgroup_alloc, so parts may be absent. The record goes last
// because the nodeinfo array lies inside it.
static void __mem_cgroup_free(struct mem_cgroup *memcg)
{
	int node;

	if (memcg->orig_objcg)
		obj_cgroup_put(memcg->orig_objcg);
	for_each_node(node)
		free_mem_cgroup_per_node_info(memcg, node);
	memcg_stats_free(memcg);
	kfree(memcg);
}

static struct mem_cgroup *mem_cgroup_alloc(struct mem_cgroup *parent)
{
	struct mem_cgroup *memcg, *old_memcg;
	u32 id;
	int node;

	// Makes the parent the active group while the record is built, so accounted allocations are
	// billed to it rather than to the task creating the group. Each way out restores the old
	// value.
	old_memcg = set_active_memcg(parent);
	// The nodeinfo pointers trail the structure, one per node id. They must start as zero, because
	// the failure path frees whatever is not null.
	memcg = (struct mem_cgroup *)kzalloc(sizeof(*memcg) + nr_node_ids * sizeof(memcg->nodeinfo[0]),
					     GFP_KERNEL_ACCOUNT);
	if (!memcg)
		goto fail_nomem;
	if (xa_alloc(&mem_cgroup_ids, &id, nullptr, XA_LIMIT(1, MEM_CGROUP_ID_MAX), GFP_KERNEL))
		goto fail;
	memcg->id.id = (int)id;
	if (memcg_stats_alloc(memcg, parent))
		goto fail;
	for_each_node(node)
		if (!alloc_mem_cgroup_per_node_info(memcg, node))
			goto fail;
	if (memcg_wb_domain_init(memcg))
		goto fail;
	INIT_WORK(&memcg->high_work, high_work_func);
	vmpressure_init(&memcg->vmpressure);
	INIT_LIST_HEAD(&memcg->memory_peaks);
	INIT_LIST_HEAD(&memcg->swap_peaks);
	spin_lock_init(&memcg->peaks_lock);
	memcg->socket_pressure = jiffies;
	memcg->kmemcg_id = -1;
	INIT_LIST_HEAD(&memcg->objcg_list);
	INIT_LIST_HEAD(&memcg->mm_list.fifo);
	spin_lock_init(&memcg->mm_list.lock);
	set_active_memcg(old_memcg);
	return memcg;
fail:
	mem_cgroup_id_remove(memcg);
	__mem_cgroup_free(memcg);
fail_nomem:
	set_active_memcg(old_memcg);
	return nullptr;
}

static struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *parent = mem_cgroup_from_css_inline(parent_css);
	struct mem_cgroup *memcg = mem_cgroup_alloc(parent);

	if (!memcg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);

	page_counter_set_high(&memcg->memory, PAGE_COUNTER_MAX);
	page_counter_set_high(&memcg->swap, PAGE_COUNTER_MAX);
	if (parent) {
		WRITE_ONCE(memcg->swappiness, mem_cgroup_swappiness(parent));
		// Linking a counter to the parent's makes a charge count on each level above as well, and
		// lets an ancestor's limit refuse it.
		page_counter_init(&memcg->memory, &parent->memory, true);
		page_counter_init(&memcg->swap, &parent->swap, false);
		if (memcg_on_dfl() && !cgroup_memory_nosocket) {
			if (!memcg_sockets_enabled_count++)
				WRITE_ONCE(memcg_sockets_enabled_key, true);
		}
		if (!cgroup_memory_nobpf)
			memcg_bpf_enabled_count++;
	} else {
		memcg_stats_init_tables();
		page_counter_init(&memcg->memory, nullptr, true);
		page_counter_init(&memcg->swap, nullptr, false);
		root_mem_cgroup = memcg;
		// Comes after root_mem_cgroup is set, since code that runs with the controller on falls
		// back to that pointer.
		WRITE_ONCE(memcg_enabled, cgroup_ssid_enabled(memory_cgrp_id));
	}
	return &memcg->css;
}

static int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);

	if (memcg_online_kmem(memcg))
		goto remove_id;
	if (alloc_shrinker_info(memcg))
		goto offline_kmem;
	if (memcg_is_root(memcg))
		memcg_stats_start_flush();
	lru_gen_online_memcg(memcg);
	// This first id reference and the css reference below belong together: css_offline drops the
	// id, and the last id put drops the css. The record thus outlives offlining while others still
	// hold its id.
	refcount_set(&memcg->id.ref, 1);
	css_get(css);
	/* Published last: lookups never see a half-built group. */
	xa_store(&mem_cgroup_ids, (unsigned long)memcg->id.id, memcg, GFP_KERNEL);
	return 0;
offline_kmem:
	memcg_offline_kmem(memcg);
remove_id:
	mem_cgroup_id_remove(memcg);
	return -ENOMEM;
}

static void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);

	// Lifting the protection lets reclaim take the pages an offline group leaves behind.
	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	memcg_offline_kmem(memcg);
	reparent_shrinker_deferred(memcg);
	lru_gen_offline_memcg(memcg);
	// A stock that caches this group holds a css reference, which would delay the release of the
	// record.
	drain_all_stock(memcg);
	mem_cgroup_id_put_many(memcg, 1);
}

static void mem_cgroup_css_released(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);

	// Has to happen before css_free: a position left behind would lead a later walk into freed
	// memory.
	invalidate_reclaim_iterators(memcg);
	lru_gen_release_memcg(memcg);
}

static void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);

	memcg_wb_wait_foreign(memcg);
	if (parent_memcg(memcg)) {
		if (memcg_on_dfl() && !cgroup_memory_nosocket) {
			if (!--memcg_sockets_enabled_count)
				WRITE_ONCE(memcg_sockets_enabled_key, false);
		}
		if (!cgroup_memory_nobpf)
			memcg_bpf_enabled_count--;
	}
	vmpressure_cleanup(&memcg->vmpressure);
	// The work item lies inside the record, so it must have finished before the record is freed.
	cancel_work_sync(&memcg->high_work);
	free_shrinker_info(memcg);
	lru_gen_exit_memcg(memcg);
	memcg_wb_domain_exit(memcg);
	__mem_cgroup_free(memcg);
}

static void mem_cgroup_css_reset(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);

	page_counter_set_max(&memcg->memory, PAGE_COUNTER_MAX);
	page_counter_set_max(&memcg->swap, PAGE_COUNTER_MAX);
	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	page_counter_set_high(&memcg->memory, PAGE_COUNTER_MAX);
	page_counter_set_high(&memcg->swap, PAGE_COUNTER_MAX);
	memcg_wb_domain_size_changed(memcg);
}

static void mem_cgroup_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct task_struct *task;

	cgroup_taskset_for_each(task, css, tset) {
		if (task == task->group_leader) {
			task_lock(task);
			// Only the leader that owns the mm moves it, so an mm shared with another owner stays
			// where it is. task_lock keeps task->mm in place during the test and the move.
			if (task->mm && READ_ONCE(task->mm->owner) == task)
				lru_gen_migrate_mm(task->mm);
			task_unlock(task);
			break;
		}
	}
	// A second pass is needed because the first stops at the first group leader, while this call
	// is due for each task moved.
	cgroup_taskset_for_each(task, css, tset)
		memcg_objcg_attach(task);
}

extern "C" {

struct cgroup_subsys memory_cgrp_subsys = {
	.css_alloc = mem_cgroup_css_alloc,
	.css_online = mem_cgroup_css_online,
	.css_offline = mem_cgroup_css_offline,
	.css_released = mem_cgroup_css_released,
	.css_free = mem_cgroup_css_free,
	.css_reset = mem_cgroup_css_reset,
	.css_rstat_flush = mem_cgroup_css_rstat_flush,
	.attach = mem_cgroup_attach,
	.fork = mem_cgroup_fork,
	.exit = mem_cgroup_exit,
	.early_init = false,
	.dfl_cftypes = memory_files,
};

} // extern "C"

/* ---- tasks ---- */

extern "C" {

/* A new task starts without debt and without a borrowed group. */
void mem_cgroup_fork(struct task_struct *task)
{
	// A new task begins as a copy of its parent's structure, so both fields would otherwise be
	// inherited.
	task->active_memcg = nullptr;
	task->memcg_nr_pages_over_high = 0;
	memcg_objcg_fork(task);
}

void mem_cgroup_exit(struct task_struct *task) { memcg_objcg_exit(task); }

struct shrinker_info **mem_cgroup_shrinker_info_slot(struct mem_cgroup *memcg, int nid)
{
	if (!memcg || !memcg->nodeinfo[nid])
		return nullptr;
	return &memcg->nodeinfo[nid]->shrinker_info;
}

} // extern "C"

/* ---- start-up ---- */

/* "cgroup.memory=": a comma-separated list; unknown and empty words are
 * ignored. */
static int __init cgroup_memory(char *s)
{
	char *token;

	// strsep cuts the string in place, and two commas in a row yield an empty word:
	// "nosocket,,nokmem" gives three words, the middle one skipped.
	while ((token = strsep(&s, ",")) != nullptr) {
		if (!*token)
			continue;
		if (!strcmp(token, "nosocket"))
			cgroup_memory_nosocket = true;
		if (!strcmp(token, "nokmem"))
			cgroup_memory_nokmem = true;
		if (!strcmp(token, "nobpf"))
			cgroup_memory_nobpf = true;
	}
	// Tells the boot code that the option has been handled.
	return 1;
}
__setup("cgroup.memory=", cgroup_memory);

static int __init mem_cgroup_init(void)
{
	unsigned int cpu;

	cpuhp_setup_state_nocalls(CPUHP_MM_MEMCQ_DEAD, "mm/memctrl:dead", nullptr,
				  (int (*)(unsigned int))memcg_hotplug_cpu_dead);
	// Covers possible CPUs, not just those online, so the work item is ready before a CPU brought
	// up later can be asked to drain.
	for_each_possible_cpu(cpu)
		INIT_WORK(&per_cpu_ptr(&memcg_stock, cpu)->work, drain_local_stock);
	return 0;
}
subsys_initcall(mem_cgroup_init);
