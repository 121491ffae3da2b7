// The timer wheel: arming, cancelling and expiring coarse timers, the
// per-tick work, and the next timer event for a CPU that stops its tick.
//
// Data model and locking (see timer_internal.h for the records):
// - A timer belongs to the base named by the CPU field and kind bits of its
//   flags. Only that base's lock guards its bucket link; the flags are read
//   without a lock, and TIMER_FLAG_MIGRATING marks the window in which a
//   timer moves between two bases: whoever sees it spins until the mover
//   has rewritten the flags under the new base's lock.
// - Base locks are raw spinning locks taken with interrupts off. Where two
//   are held, the current CPU's comes first and the local base before the
//   global one; base locks come before the migration hierarchy's locks.
// - A callback runs with its base unlocked and running_timer pointing at
//   it; a timer whose callback runs is never moved to another base, so the
//   synchronous deletes can see it and the callback never runs twice at
//   once.
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/sched/clock.h>
#include <korvu/find.h>
#include <korvu/jump_label.h>
#include <korvu/kernel_stat.h>
#include <korvu/mutex.h>
#include <korvu/posix-timers.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/sysctl.h>
#include <korvu/workqueue.h>
#include <arch/special_insns.h>
#include <trace/events/timer.h>

#include "tick-internal.h"
#include "timer_internal.h"

extern "C" {

DEFINE_PER_CPU(struct timer_base, timer_bases[NR_BASES]);

/* On once some CPU stops its tick in idle; never off again. */
DEFINE_STATIC_KEY_FALSE(timers_nohz_active);
/* Whether high-resolution timers may pick another CPU; follows the
 * timer_migration sysctl once the dynamic tick is active. */
DEFINE_STATIC_KEY_FALSE(timers_migration_enabled);
unsigned int sysctl_timer_migration = 1;

} // extern "C"

namespace {

DEFINE_MUTEX(timer_keys_mutex);

inline struct timer_base *timer_base_of(unsigned int index, unsigned int cpu)
{
	return &per_cpu(timer_bases, cpu)[index];
}

inline unsigned int timer_base_index(u32 tflags)
{
	if (tflags & TIMER_FLAG_DEFERRABLE)
		return TIMER_BASE_DEFERRABLE;
	return (tflags & TIMER_FLAG_PINNED) ? TIMER_BASE_LOCAL : TIMER_BASE_GLOBAL;
}

inline struct timer_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
	return timer_base_of(timer_base_index(tflags), cpu);
}

inline struct timer_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

inline struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, smp_processor_id());
}

inline void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

/* A level's bucket and the jiffy it expires at. The added 1 rounds every
 * expiry up to the next step of the level (level 0 included), so a timer
 * armed just before a tick edge still never fires early. */
inline unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	expires = (expires >> LVL_SHIFT(lvl)) + 1;
	*bucket_expiry = expires << LVL_SHIFT(lvl);
	return LVL_OFFS(lvl) + (expires & LVL_MASK);
}

void trigger_dyntick_cpu(struct timer_base *base, struct timer_list *timer)
{
	if (!static_branch_unlikely(&timers_nohz_active))
		return;
	if (timer->flags & TIMER_DEFERRABLE)
		return;
	if (READ_ONCE(base->is_idle)) {
		/* Only pinned timers belong on an idle CPU's base. */
		WARN_ON_ONCE(!(timer->flags & TIMER_PINNED));
		wake_up_nohz_cpu(base->cpu);
	}
}

void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx,
		   unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, base->vectors + idx);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	trace_timer_start(timer, bucket_expiry);

	if (time_before(bucket_expiry, base->next_expiry)) {
		WRITE_ONCE(base->next_expiry, bucket_expiry);
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		trigger_dyntick_cpu(base, timer);
	}
}

void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);

	enqueue_timer(base, timer, idx, bucket_expiry);
}

/* Moves the base clock up to basej, but never past a pending bucket, which
 * must still be processed. Base locked. */
void __forward_timer_base(struct timer_base *base, unsigned long basej)
{
	if (time_before_eq(basej, base->clk))
		return;
	if (time_after(base->next_expiry, basej)) {
		base->clk = basej;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

inline void forward_timer_base(struct timer_base *base) { __forward_timer_base(base, jiffies); }

void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	trace_timer_cancel(timer);
	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	unsigned int idx = timer_get_idx(timer);

	if (!timer_pending(timer))
		return 0;
	/* The bucket empties: its bit goes, and next_expiry may be stale. */
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	detach_timer(timer, clear_pending);
	return 1;
}

/* Locks the base that holds the timer; the flags may change while the
 * timer moves, so they are checked again with the lock held. */
struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);

		if (!(tf & TIMER_FLAG_MIGRATING)) {
			struct timer_base *base = get_timer_base(tf);

			raw_spin_lock_irqsave(&base->lock, *flags);
			if (READ_ONCE(timer->flags) == tf)
				return base;
			raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

/* Moves a detached timer from the locked base to new_base and returns with
 * only new_base locked. */
struct timer_base *switch_timer_base(struct timer_list *timer, struct timer_base *base,
				     struct timer_base *new_base)
{
	timer->flags |= TIMER_FLAG_MIGRATING;
	raw_spin_unlock(&base->lock);
	raw_spin_lock(&new_base->lock);
	WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | new_base->cpu);
	forward_timer_base(new_base);
	return new_base;
}

/* Bit distance from slot clk to the next pending bucket of one level, or
 * -1 when the level is empty. */
int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int pos, start = offset + clk;
	unsigned int end = offset + LVL_SIZE;

	pos = find_next_bit(base->pending_map, end, start);
	if (pos < end)
		return pos - start;
	pos = find_next_bit(base->pending_map, start, offset);
	return pos < start ? pos + LVL_SIZE - start : -1;
}

void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned long baseclk)
{
	int count = preempt_count();

	trace_timer_expire_entry(timer, baseclk);
	fn(timer);
	trace_timer_expire_exit(timer);

	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", fn, count, preempt_count());
		/* A leaked count would leave the whole soft interrupt atomic. */
		preempt_count_set(count);
	}
}

/* Base locked; flags is the interrupt state to run ordinary callbacks
 * in (on in the soft interrupt). */
void expire_timers(struct timer_base *base, struct hlist_head *head, unsigned long flags)
{
	/* Callbacks see the jiffy being expired, not the clock one ahead. */
	unsigned long baseclk = base->clk - 1;

	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
		void (*fn)(struct timer_list *);

		base->running_timer = timer;
		detach_timer(timer, true);
		fn = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn, baseclk);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irqrestore(&base->lock, flags);
			call_timer_fn(timer, fn, baseclk);
			raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

/* Moves every bucket due at base->next_expiry onto heads[]; returns how
 * many levels gave one. */
int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;

		if (__test_and_clear_bit(idx, base->pending_map)) {
			hlist_move_list(base->vectors + idx, heads++);
			levels++;
		}
		/* A higher level is due only on multiples of its step. */
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

void __run_timers(struct timer_base *base, unsigned long flags)
{
	struct hlist_head heads[LVL_DEPTH];
	int levels;

	lockdep_assert_held(&base->lock);
	if (base->running_timer)
		return;

	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		levels = collect_expired_timers(base, heads);
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		/* One ahead while callbacks run: a timer re-armed for this jiffy
		 * goes to the next one instead of looping here. */
		base->clk++;
		timer_recalc_next_expiry(base);
		while (levels--)
			expire_timers(base, heads + levels, flags);
	}
}

void __run_timer_base(struct timer_base *base)
{
	if (time_before(jiffies, READ_ONCE(base->next_expiry)))
		return;
	unsigned long flags;

	raw_spin_lock_irqsave(&base->lock, flags);
	__run_timers(base, flags);
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

void run_timer_base(unsigned int index) { __run_timer_base(this_cpu_ptr(&timer_bases[index])); }

u64 basej_to_ns(unsigned long expiry, unsigned long basej, u64 basem)
{
	return basem + (u64)(expiry - basej) * TIMER_TICK_NSEC;
}

bool next_timer_interrupt(struct timer_base *base, unsigned long basej)
{
	if (base->next_expiry_recalc)
		timer_recalc_next_expiry(base);
	/* An empty base keeps its clock; its placeholder moves with basej so
	 * that it never looks due. */
	if (!base->timers_pending)
		WRITE_ONCE(base->next_expiry, basej + WHEEL_NEXT_MAX_DELTA);
	return base->timers_pending;
}

unsigned long fetch_next_timer_interrupt(unsigned long basej, u64 basem, struct timer_base *base_local,
					 struct timer_base *base_global, struct timer_events *tevt)
{
	unsigned long nextevt, nextevt_local, nextevt_global;
	bool local_first;

	bool pending_local = next_timer_interrupt(base_local, basej);
	bool pending_global = next_timer_interrupt(base_global, basej);

	nextevt_local = base_local->next_expiry;
	nextevt_global = base_global->next_expiry;
	local_first = time_before_eq(nextevt_local, nextevt_global);
	nextevt = local_first ? nextevt_local : nextevt_global;

	/* Due at the next tick at the latest: no need to look further. */
	if (time_before_eq(nextevt, basej + 1)) {
		if (time_before(nextevt, basej))
			nextevt = basej;
		tevt->local = basej_to_ns(nextevt, basej, basem);
		if (!local_first)
			tevt->global = tevt->local;
		return nextevt;
	}
	if (!local_first && pending_global)
		tevt->global = basej_to_ns(nextevt_global, basej, basem);
	if (pending_local)
		tevt->local = basej_to_ns(nextevt_local, basej, basem);
	return nextevt;
}

u64 timer_use_tmigr(unsigned long basej, u64 basem, unsigned long *nextevt, bool tick_stop_path,
		    bool timer_base_idle, struct timer_events *tevt)
{
	u64 next_tmigr;

	if (timer_base_idle)
		next_tmigr = tmigr_cpu_new_timer(tevt->global);
	else if (tick_stop_path)
		next_tmigr = tmigr_cpu_deactivate(tevt->global);
	else
		next_tmigr = tmigr_quick_check(tevt->global);

	/* The last CPU going idle stays awake for the first global timer of
	 * the whole hierarchy. */
	if (next_tmigr < tevt->local) {
		u64 tmp = next_tmigr < basem ? basem : next_tmigr;

		*nextevt = basej + (unsigned long)((tmp - basem) / TIMER_TICK_NSEC);
		tevt->local = tmp;
	}
	return tevt->local;
}

/* The earlier of the wheel's next event and the high-resolution timers'
 * next one, the latter rounded up to a whole tick. */
u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
	u64 nextevt = hrtimer_get_next_event();

	if (expires <= nextevt)
		return expires;
	if (nextevt <= basem)
		return basem;
	return (nextevt + TIMER_TICK_NSEC - 1) / TIMER_TICK_NSEC * TIMER_TICK_NSEC;
}

u64 __get_next_timer_interrupt(unsigned long basej, u64 basem, bool *idle)
{
	struct timer_events tevt = {.local = TIMER_KTIME_MAX, .global = TIMER_KTIME_MAX};
	struct timer_base *base_local, *base_global;
	unsigned long nextevt;
	bool idle_is_possible;

	if (WARN_ON_ONCE(!cpu_online(smp_processor_id()))) {
		if (idle)
			*idle = true;
		return TIMER_KTIME_MAX;
	}

	base_local = this_cpu_ptr(&timer_bases[TIMER_BASE_LOCAL]);
	base_global = this_cpu_ptr(&timer_bases[TIMER_BASE_GLOBAL]);
	raw_spin_lock(&base_local->lock);
	raw_spin_lock_nested(&base_global->lock, SINGLE_DEPTH_NESTING);

	nextevt = fetch_next_timer_interrupt(basej, basem, base_local, base_global, &tevt);

	idle_is_possible = time_after(nextevt, basej + 1);
	if (idle_is_possible)
		timer_use_tmigr(basej, basem, &nextevt, idle != nullptr, base_local->is_idle, &tevt);

	__forward_timer_base(base_local, basej);
	__forward_timer_base(base_global, basej);

	if (idle) {
		if (!base_local->is_idle && time_after(nextevt, basej + 1)) {
			base_local->is_idle = true;
			trace_timer_base_idle(true, base_local->cpu);
		}
		*idle = base_local->is_idle;
		/* An active base never pairs with an inactive hierarchy entry. */
		if (!base_local->is_idle && idle_is_possible)
			tmigr_cpu_activate();
	}

	raw_spin_unlock(&base_global->lock);
	raw_spin_unlock(&base_local->lock);

	return cmp_next_hrtimer_event(basem, tevt.local);
}

/* Migration pays off only where idle CPUs stop their tick: the key
 * follows the switch once the dynamic tick is active. Caller holds
 * timer_keys_mutex. */
void timers_update_migration(void)
{
	if (sysctl_timer_migration && tick_nohz_active)
		static_branch_enable(&timers_migration_enabled);
	else
		static_branch_disable(&timers_migration_enabled);
}

void timer_update_keys(struct work_struct *work)
{
	mutex_lock(&timer_keys_mutex);
	timers_update_migration();
	static_branch_enable(&timers_nohz_active);
	mutex_unlock(&timer_keys_mutex);
}


DECLARE_WORK(timer_update_work, timer_update_keys);

void init_timer_base(struct timer_base *base, unsigned int cpu)
{
	base->clk = jiffies;
	base->next_expiry = base->clk + WHEEL_NEXT_MAX_DELTA;
	base->next_expiry_recalc = false;
	base->timers_pending = false;
	base->is_idle = false;
	base->cpu = cpu;
}

/* Shared by the eight rounding functions: the CPU number only skews the
 * result, so that different CPUs' rounded timers do not fire at once. */
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = 3UL * cpu;
	unsigned long rem;

	j += skew;
	rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= skew;
	return time_after(j, jiffies) ? j : original;
}

/* The same for a distance from now. */
unsigned long round_jiffies_relative_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, force_up) - j0;
}

} // namespace

extern "C" {

/* The key changes only after a value was taken, under the mutex that
 * orders it against the dynamic tick's own update. */
int timer_migration_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret;

	mutex_lock(&timer_keys_mutex);
	ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write)
		timers_update_migration();
	mutex_unlock(&timer_keys_mutex);
	return ret;
}

const struct ctl_table timer_sysctl[] = {
	{.procname = "timer_migration", .data = &sysctl_timer_migration, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = timer_migration_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

static int __init timer_sysctl_init(void)
{
	register_sysctl("kernel", timer_sysctl);
	return 0;
}
device_initcall(timer_sysctl_init);

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key)
{
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags | raw_smp_processor_id();
	trace_timer_init(timer);
}

int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
		if (delta < LVL_START(lvl + 1))
			return calc_index(expires, lvl, bucket_expiry);

	if ((long)delta < 0) {
		/* Already expired: the slot of the current clock runs next. */
		*bucket_expiry = clk;
		return clk & LVL_MASK;
	}
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

void timer_recalc_next_expiry(struct timer_base *base)
{
	unsigned long clk, next, adj;
	unsigned int offset = 0;

	next = base->clk + WHEEL_NEXT_MAX_DELTA;
	clk = base->clk;
	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
		unsigned long lvl_clk = clk & LVL_CLK_MASK;

		if (pos >= 0) {
			unsigned long tmp = clk + (unsigned long)pos;

			tmp <<= LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
			/* Nothing on a higher level can expire before the point
			 * where this level's clock wraps into it. */
			if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		adj = lvl_clk ? 1 : 0;
		clk >>= LVL_CLK_SHIFT;
		clk += adj;
	}

	WRITE_ONCE(base->next_expiry, next);
	base->next_expiry_recalc = false;
	base->timers_pending = !(next == base->clk + WHEEL_NEXT_MAX_DELTA);
}

int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags, bucket_expiry;
	struct timer_base *base, *new_base;
	unsigned int idx = UINT_MAX;
	int ret = 0;

	/* Re-arming a pending timer within its bucket needs no lock at all
	 * when nothing changes, and only an update in place otherwise. */
	if (!(options & MOD_OPT_NOT_PENDING) && timer_pending(timer)) {
		long diff = timer->expires - expires;

		if (!diff)
			return 1;
		if (options & MOD_OPT_REDUCE && diff <= 0)
			return 1;

		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);

		if (timer_pending(timer) && (options & MOD_OPT_REDUCE) &&
		    time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}

		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);
		if (idx == timer_get_idx(timer) && timer_pending(timer)) {
			if (!(options & MOD_OPT_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_OPT_PENDING_ONLY))
		goto out_unlock;

	new_base = get_timer_this_cpu_base(timer->flags);
	if (base != new_base && base->running_timer != timer)
		base = switch_timer_base(timer, base, new_base);

	timer->expires = expires;
	if (idx != UINT_MAX && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);

out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_OPT_PENDING_ONLY);
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_OPT_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_OPT_NOT_PENDING);
}

void add_timer_local(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_OPT_NOT_PENDING);
}

void add_timer_global(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_OPT_NOT_PENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	struct timer_base *new_base, *base;
	unsigned long flags;

	if (WARN_ON_ONCE(timer_pending(timer)))
		return;

	timer->flags |= TIMER_PINNED;
	new_base = get_timer_cpu_base(timer->flags, cpu);

	base = lock_timer_base(timer, &flags);
	if (!timer->function)
		goto out_unlock;
	if (base != new_base)
		base = switch_timer_base(timer, base, new_base);
	forward_timer_base(base);
	internal_add_timer(base, timer);
out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

int timer_delete(struct timer_list *timer)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer)) {
		base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int timer_shutdown(struct timer_list *timer)
{
	struct timer_base *base;
	unsigned long flags;
	int ret;

	base = lock_timer_base(timer, &flags);
	ret = detach_if_pending(timer, base, true);
	timer->function = nullptr;
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

/* -1 while the callback runs; otherwise dequeues, clearing the callback
 * too when shutting down. */
static int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = -1;

	base = lock_timer_base(timer, &flags);
	if (base->running_timer != timer) {
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) { return __try_to_del_timer_sync(timer, false); }

int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	/* Waiting here for a callback that needs this CPU's interrupts to
	 * finish would never end. */
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));

	do {
		ret = __try_to_del_timer_sync(timer, shutdown);
		if (unlikely(ret < 0))
			cpu_relax();
	} while (ret < 0);
	return ret;
}

int timer_delete_sync(struct timer_list *timer) { return __timer_delete_sync(timer, false); }

int timer_shutdown_sync(struct timer_list *timer) { return __timer_delete_sync(timer, true); }

void timers_update_nohz(void) { schedule_work(&timer_update_work); }

void run_local_timers(void)
{
	hrtimer_run_queues();

	for (unsigned int i = 0; i < NR_BASES; i++) {
		struct timer_base *base = this_cpu_ptr(&timer_bases[i]);

		if (time_after_eq(jiffies, READ_ONCE(base->next_expiry))) {
			raise_softirq(TIMER_SOFTIRQ);
			return;
		}
	}
	if (tmigr_requires_handle_remote())
		raise_softirq(TIMER_SOFTIRQ);
}

/* Per-tick work of the current CPU; interrupts are off. */
void update_process_times(int user_tick)
{
	account_process_tick(current, user_tick);
	rcu_sched_clock_irq(user_tick);
	run_local_timers();
	irq_work_tick();
	sched_tick();
	run_posix_cpu_timers();
}

void run_timer_softirq(void)
{
	run_timer_base(TIMER_BASE_LOCAL);
	run_timer_base(TIMER_BASE_GLOBAL);
	run_timer_base(TIMER_BASE_DEFERRABLE);
	if (static_branch_unlikely(&timers_nohz_active))
		tmigr_handle_remote();
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	return __get_next_timer_interrupt(basej, basem, nullptr);
}

u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle)
{
	if (*idle)
		return TIMER_KTIME_MAX;
	return __get_next_timer_interrupt(basej, basem, idle);
}

void timer_clear_idle(void)
{
	struct timer_base *base = this_cpu_ptr(&timer_bases[TIMER_BASE_LOCAL]);

	/* Without the lock: the worst outcome is one needless wake-up. */
	WRITE_ONCE(base->is_idle, false);
	trace_timer_base_idle(false, base->cpu);
	tmigr_cpu_activate();
}

bool timer_base_is_idle(void) { return this_cpu_ptr(&timer_bases[TIMER_BASE_LOCAL])->is_idle; }

void timer_expire_remote(unsigned int cpu)
{
	__run_timer_base(timer_base_of(TIMER_BASE_GLOBAL, cpu));
}

void timer_lock_remote_bases(unsigned int cpu)
{
	WARN_ON_ONCE(!irqs_disabled());
	raw_spin_lock(&timer_base_of(TIMER_BASE_LOCAL, cpu)->lock);
	raw_spin_lock_nested(&timer_base_of(TIMER_BASE_GLOBAL, cpu)->lock, SINGLE_DEPTH_NESTING);
}

void timer_unlock_remote_bases(unsigned int cpu)
{
	raw_spin_unlock(&timer_base_of(TIMER_BASE_GLOBAL, cpu)->lock);
	raw_spin_unlock(&timer_base_of(TIMER_BASE_LOCAL, cpu)->lock);
}

void fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem, struct timer_events *tevt,
				       unsigned int cpu)
{
	tevt->local = tevt->global = TIMER_KTIME_MAX;
	fetch_next_timer_interrupt(basej, basem, timer_base_of(TIMER_BASE_LOCAL, cpu),
				   timer_base_of(TIMER_BASE_GLOBAL, cpu), tevt);
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < NR_BASES; b++)
		init_timer_base(timer_base_of(b, cpu), cpu);
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < NR_BASES; b++) {
		struct timer_base *old_base = timer_base_of(b, cpu);
		struct timer_base *new_base;

		preempt_disable();
		new_base = this_cpu_ptr(&timer_bases[b]);
		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock_nested(&old_base->lock, SINGLE_DEPTH_NESTING);
		forward_timer_base(new_base);

		WARN_ON_ONCE(old_base->running_timer);
		old_base->running_timer = nullptr;

		for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
			struct hlist_head *head = old_base->vectors + i;

			while (!hlist_empty(head)) {
				struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

				/* Re-filing overwrites the stale back-link. */
				__hlist_del(&timer->entry);
				timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
				internal_add_timer(new_base, timer);
			}
		}
		/* The dead base is empty now; its clock is set up again when
		 * the CPU returns. */
		bitmap_zero(old_base->pending_map, WHEEL_SIZE);
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
		preempt_enable();
	}
	return 0;
}

void init_timers(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		for (unsigned int b = 0; b < NR_BASES; b++) {
			struct timer_base *base = timer_base_of(b, cpu);

			raw_spin_lock_init(&base->lock);
			init_timer_base(base, cpu);
		}
	}
	posix_cputimers_init_work();
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, false);
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }

unsigned long round_jiffies_relative(unsigned long j)
{
	return round_jiffies_relative_common(j, raw_smp_processor_id(), false);
}

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, true);
}

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return round_jiffies_relative_common(j, raw_smp_processor_id(), true);
}

} // extern "C"

