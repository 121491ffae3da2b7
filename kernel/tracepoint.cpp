// Tracepoint probe arrays.
//
// Each change builds a new array (RCU callback head, then the probes,
// null-terminated) and publishes it; the old one is freed after an RCU
// grace period followed by a sleepable-RCU one, since probes may run under
// either. Until release_early_probes runs, old arrays are queued instead.
// The static call points at the single probe while there is one and at
// the iterator otherwise; two transition snapshots remember the grace
// periods a later transition must wait for, so a reader never calls a
// probe with another probe's data.
//
// tracepoints_mutex serialises registration.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/static_call.h>
#include <korvu/entry-common.h>
#include <korvu/ptrace.h>
#include <korvu/tracepoint.h>

extern "C" {

// Connects probe functions to tracepoints and disconnects them while the traced code keeps
// running. Registration takes the mutex, lets func_add or func_remove build the new array, then
// updates the static call, the array pointer and the static key in an order that depends on how
// many probes remain, and hands the old array to release_probes. A tracepoint's own hooks run
// around its first and last probe; those for system calls and page faults are at the end.
DEFINE_SRCU(tracepoint_srcu);

// The first is recorded when the last probe goes and awaited before a new first one. The second is
// recorded when the first probe's data changes among several, and awaited before the static call
// goes directly to a single probe.
enum tp_transition_sync {
	TP_TRANSITION_SYNC_1_0_1,
	TP_TRANSITION_SYNC_N_2_1,
	_NR_TP_TRANSITION_SYNC,
};

// rcu and srcu mean something only while ongoing is set.
struct tp_transition_snapshot {
	unsigned long rcu;
	unsigned long srcu;
	bool ongoing;
};

static struct tp_transition_snapshot tp_transition_snapshot[_NR_TP_TRANSITION_SYNC];

static DEFINE_MUTEX(tracepoints_mutex);

// Other functions handle only the address of probes; release_probes steps back from it to the
// head.
struct tp_probes {
	struct rcu_head rcu;
	struct tracepoint_func probes[];
};

static bool ok_to_free_tracepoints;
static struct rcu_head *early_probes;

/* Stands in for a removed probe when no smaller array could be made. */
static void tp_stub_func(void) {}

// Notes a point in both kinds of RCU without waiting, so the cost falls on a later transition, if
// one comes. A newer snapshot replaces the older one.
static void tp_rcu_get_state(enum tp_transition_sync sync)
{
	struct tp_transition_snapshot *snapshot = &tp_transition_snapshot[sync];

	snapshot->rcu = get_state_synchronize_rcu();
	snapshot->srcu = start_poll_synchronize_srcu(&tracepoint_srcu);
	snapshot->ongoing = true;
}

// Waits only if the readers of the recorded moment may still be running; with enough time passed
// it returns without blocking.
static void tp_rcu_cond_sync(enum tp_transition_sync sync)
{
	struct tp_transition_snapshot *snapshot = &tp_transition_snapshot[sync];

	if (!snapshot->ongoing)
		return;
	cond_synchronize_rcu(snapshot->rcu);
	if (!poll_state_synchronize_srcu(&tracepoint_srcu, snapshot->srcu))
		synchronize_srcu(&tracepoint_srcu);
	snapshot->ongoing = false;
}

static struct tracepoint_func *allocate_probes(int count)
{
	struct tp_probes *p = (struct tp_probes *)kmalloc(
		sizeof(struct tp_probes) + count * sizeof(struct tracepoint_func), GFP_KERNEL);

	return p ? p->probes : nullptr;
}

static void srcu_free_old_probes(struct rcu_head *head) { kfree(container_of(head, struct tp_probes, rcu)); }

// Runs after the RCU grace period and only then queues the sleepable one, reusing the same head.
static void rcu_free_old_probes(struct rcu_head *head) { call_srcu(&tracepoint_srcu, head, srcu_free_old_probes); }

static void release_probes(struct tracepoint_func *old)
{
	struct tp_probes *tp_probes;

	if (!old)
		return;
	tp_probes = container_of(old, struct tp_probes, probes[0]);
	if (!READ_ONCE(ok_to_free_tracepoints)) {
		/* The callback head links the queue until RCU is up. */
		tp_probes->rcu.next = early_probes;
		early_probes = &tp_probes->rcu;
		return;
	}
	call_rcu(&tp_probes->rcu, rcu_free_old_probes);
}

static __init int release_early_probes(void)
{
	struct rcu_head *tmp;

	// Set before the queue is drained, so arrays released from now on no longer join it.
	WRITE_ONCE(ok_to_free_tracepoints, true);
	while (early_probes) {
		tmp = early_probes;
		// Read before call_rcu, which takes over the head and its link.
		early_probes = tmp->next;
		call_rcu(tmp, rcu_free_old_probes);
	}
	return 0;
}
postcore_initcall(release_early_probes);

// Puts a copy of the array with the new probe in *funcs and returns the old array, null if there
// was none, or an error pointer. The old array is not changed.
static struct tracepoint_func *func_add(struct tracepoint_func **funcs, struct tracepoint_func *tp_func, int prio)
{
	struct tracepoint_func *old, *newf;
	int iter_probes = 0, nr_probes = 0;
	int pos = -1;

	if (WARN_ON(!tp_func->func))
		return (struct tracepoint_func *)ERR_PTR(-EINVAL);

	old = *funcs;
	if (old) {
		for (iter_probes = 0; old[iter_probes].func; iter_probes++) {
			if (old[iter_probes].func == (void *)tp_stub_func)
				continue;
			// The same function may be registered again with other data; only the pair has to be
			// unique.
			if (old[iter_probes].func == tp_func->func && old[iter_probes].data == tp_func->data)
				return (struct tracepoint_func *)ERR_PTR(-EEXIST);
			nr_probes++;
		}
	}
	// One place for the new probe and one for the terminator; stubs are not counted, as they are
	// not copied.
	newf = allocate_probes(nr_probes + 2);
	if (!newf)
		return (struct tracepoint_func *)ERR_PTR(-ENOMEM);
	// Now counts places in the new array. Adding priority 10 to 20, 10, 5 copies two probes, sets
	// pos to 2 on meeting 5, puts 5 at index 3 and the terminator at 4.
	nr_probes = 0;
	if (old) {
		for (iter_probes = 0; old[iter_probes].func; iter_probes++) {
			if (old[iter_probes].func == (void *)tp_stub_func)
				continue;
			/* After every probe of equal or higher priority. */
			if (pos < 0 && old[iter_probes].prio < prio)
				pos = nr_probes++;
			newf[nr_probes++] = old[iter_probes];
		}
		if (pos < 0)
			pos = nr_probes++;
	} else {
		pos = 0;
		nr_probes = 1;
	}
	newf[pos] = *tp_func;
	newf[nr_probes].func = nullptr;
	*funcs = newf;
	return old;
}

// Gives the reduced array in *funcs, null when no probe is left, and returns the old one. When
// *funcs still equals the returned array, the removal was done in place and nothing may be freed.
static struct tracepoint_func *func_remove(struct tracepoint_func **funcs, struct tracepoint_func *tp_func)
{
	int nr_probes = 0, nr_del = 0;
	struct tracepoint_func *old, *newf;

	old = *funcs;
	if (!old)
		return (struct tracepoint_func *)ERR_PTR(-ENOENT);

	for (nr_probes = 0; old[nr_probes].func; nr_probes++) {
		// Stubs left by earlier removals are counted too, so this copy gets rid of them.
		if ((old[nr_probes].func == tp_func->func && old[nr_probes].data == tp_func->data) ||
		    old[nr_probes].func == (void *)tp_stub_func)
			nr_del++;
	}

	if (nr_probes - nr_del == 0 || !tp_func->func) {
		*funcs = nullptr;
		return old;
	}
	newf = allocate_probes(nr_probes - nr_del + 1);
	if (newf) {
		int j = 0;

		for (int i = 0; old[i].func; i++) {
			if ((old[i].func != tp_func->func || old[i].data != tp_func->data) &&
			    old[i].func != (void *)tp_stub_func)
				newf[j++] = old[i];
		}
		newf[nr_probes - nr_del].func = nullptr;
		*funcs = newf;
	} else {
		/* No memory: the matching probes become stubs in place. */
		for (int i = 0; old[i].func; i++) {
			// Readers may be walking this array, so the entry changes in one store and the probes
			// behind it are still reached.
			if (old[i].func == tp_func->func && old[i].data == tp_func->data)
				WRITE_ONCE(old[i].func, (void *)tp_stub_func);
		}
		*funcs = old;
	}
	return old;
}

// The answer 3 means three or more. Each entry is read only after the one before it proved not to
// be the terminator.
static int nr_func_state(const struct tracepoint_func *tp_funcs)
{
	if (!tp_funcs)
		return 0;
	if (!tp_funcs[1].func)
		return 1;
	if (!tp_funcs[2].func)
		return 2;
	return 3;
}

static void tracepoint_update_call(struct tracepoint *tp, struct tracepoint_func *tp_funcs)
{
	void *func = tp->iterator;

	if (!tp->static_call_key)
		return;
	// A direct call suits exactly one probe; for none or several the iterator is set.
	if (nr_func_state(tp_funcs) == 1)
		func = tp_funcs[0].func;
	__static_call_update(tp->static_call_key, tp->static_call_tramp, func);
}

static int tracepoint_add_func(struct tracepoint *tp, struct tracepoint_func *func, int prio, bool warn)
{
	struct tracepoint_func *old, *tp_funcs;
	int ret;

	// The key is off only while there are no probes, so the hook runs for the first one alone.
	if (tp->regfunc && !static_key_enabled(&tp->key)) {
		ret = tp->regfunc();
		if (ret < 0)
			return ret;
	}

	tp_funcs = tp->funcs;
	old = func_add(&tp_funcs, func, prio);
	if (IS_ERR(old)) {
		// Undoes the hook above, as the key is still off and no probe was added.
		if (tp->unregfunc && !static_key_enabled(&tp->key))
			tp->unregfunc();
		WARN_ON_ONCE(warn && PTR_ERR(old) != -ENOMEM);
		return (int)PTR_ERR(old);
	}

	switch (nr_func_state(tp_funcs)) {
	case 1:
		// Readers from before the last removal may still hold the old probe's data, which the new
		// function must not receive.
		tp_rcu_cond_sync(TP_TRANSITION_SYNC_1_0_1);
		tracepoint_update_call(tp, tp_funcs);
		rcu_assign_pointer(tp->funcs, tp_funcs);
		// Turned on last, when both the call target and the array are in place.
		static_branch_enable(&tp->key);
		break;
	case 2:
		// The iterator goes in before the longer array, because the direct call would run only one
		// of the two probes.
		tracepoint_update_call(tp, tp_funcs);
		/* fallthrough */
		rcu_assign_pointer(tp->funcs, tp_funcs);
		// A reader may have picked up the old first probe's data, for instance when a higher
		// priority went in front; a later return to one probe must wait for it.
		if (tp_funcs[0].data != old[0].data)
			tp_rcu_get_state(TP_TRANSITION_SYNC_N_2_1);
		break;
	default:
		rcu_assign_pointer(tp->funcs, tp_funcs);
		if (tp_funcs[0].data != old[0].data)
			tp_rcu_get_state(TP_TRANSITION_SYNC_N_2_1);
		break;
	}
	release_probes(old);
	return 0;
}

static int tracepoint_remove_func(struct tracepoint *tp, struct tracepoint_func *func)
{
	struct tracepoint_func *old, *tp_funcs;

	tp_funcs = tp->funcs;
	old = func_remove(&tp_funcs, func);
	if (WARN_ON_ONCE(IS_ERR(old)))
		return (int)PTR_ERR(old);
	if (tp_funcs == old)
		return 0; /* the stub replacement */

	switch (nr_func_state(tp_funcs)) {
	case 0:
		// Called while the key is still on, since that is the test for whether the hook is due.
		if (tp->unregfunc && static_key_enabled(&tp->key))
			tp->unregfunc();
		static_branch_disable(&tp->key);
		tracepoint_update_call(tp, tp_funcs);
		rcu_assign_pointer(tp->funcs, nullptr);
		tp_rcu_get_state(TP_TRANSITION_SYNC_1_0_1);
		break;
	case 1:
		// The array changes first and the direct call comes last, after the wait, so the remaining
		// function is not called with the removed probe's data.
		rcu_assign_pointer(tp->funcs, tp_funcs);
		if (tp_funcs[0].data != old[0].data)
			tp_rcu_get_state(TP_TRANSITION_SYNC_N_2_1);
		tp_rcu_cond_sync(TP_TRANSITION_SYNC_N_2_1);
		tracepoint_update_call(tp, tp_funcs);
		break;
	default:
		rcu_assign_pointer(tp->funcs, tp_funcs);
		if (tp_funcs[0].data != old[0].data)
			tp_rcu_get_state(TP_TRANSITION_SYNC_N_2_1);
		break;
	}
	release_probes(old);
	return 0;
}

static int probe_register(struct tracepoint *tp, void *probe, void *data, int prio, bool warn)
{
	struct tracepoint_func tp_func = {.func = probe, .data = data, .prio = prio};

	Guard<struct mutex> g(&tracepoints_mutex);
	return tracepoint_add_func(tp, &tp_func, prio, warn);
}

// For callers that expect duplicates: the answer is still -EEXIST, but without a warning.
int tracepoint_probe_register_prio_may_exist(struct tracepoint *tp, void *probe, void *data, int prio)
{
	return probe_register(tp, probe, data, prio, false);
}

int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio)
{
	return probe_register(tp, probe, data, prio, true);
}

int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	return tracepoint_probe_register_prio(tp, probe, data, TRACEPOINT_DEFAULT_PRIO);
}

int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	// The priority does not matter here, as a probe is matched by function and data.
	struct tracepoint_func tp_func = {.func = probe, .data = data, .prio = 0};

	Guard<struct mutex> g(&tracepoints_mutex);
	return tracepoint_remove_func(tp, &tp_func);
}

// Call after unregistering and before freeing a probe's data or code: a probe may still be running
// when tracepoint_probe_unregister returns.
void tracepoint_synchronize_unregister(void)
{
	synchronize_srcu(&tracepoint_srcu);
	synchronize_rcu();
}

// Each table entry is a signed 32-bit distance from its own address: one at 0x1000 holding 0x200
// leads to 0x1200.
static struct tracepoint *tracepoint_ptr_deref(int *p) { return (struct tracepoint *)((unsigned long)p + *p); }

void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (int *iter = __start___tracepoints_ptrs; iter < __stop___tracepoints_ptrs; iter++)
		fct(tracepoint_ptr_deref(iter), priv);
}

/* ---- system-call tracepoints ---- */

static int sys_tracepoint_refcount;

// The entry and exit tracepoints share this count, so tasks are flagged for the first of them and
// unflagged after the last. Called from registration, it is covered by tracepoints_mutex.
int syscall_regfunc(void)
{
	struct task_struct *p;

	if (!sys_tracepoint_refcount) {
		Guard<rwlock_t, Read> r(&tasklist_lock);
		for_each_process_thread(p)
			set_task_syscall_work(p, SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT);
	}
	sys_tracepoint_refcount++;
	return 0;
}

void syscall_unregfunc(void)
{
	struct task_struct *p;

	sys_tracepoint_refcount--;
	if (!sys_tracepoint_refcount) {
		Guard<rwlock_t, Read> r(&tasklist_lock);
		for_each_process_thread(p)
			clear_task_syscall_work(p, SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT);
	}
}

/* ---- page-fault tracepoints ---- */

/* The page-fault entry tests this key before it emits its events, so an
 * untraced fault pays one NOP; each of the two events holds it on while it
 * has probes. */
DEFINE_STATIC_KEY_FALSE(trace_pagefault_key);

int trace_pagefault_reg(void)
{
	// Counted, not just switched on, so that one event losing its probes does not turn the key off
	// for the other.
	static_branch_inc(&trace_pagefault_key);
	return 0;
}

void trace_pagefault_unreg(void) { static_branch_dec(&trace_pagefault_key); }

} // extern "C"
