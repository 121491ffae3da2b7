/* Read-copy-update: lock-free readers, writers that publish new versions
 * and free old ones after a grace period.
 *
 * Readers are preemptible: a reader only counts its nesting in its task
 * (rcu_preempt_depth); a reader preempted inside its section blocks the
 * grace period until it leaves. Writers wait with synchronize_rcu or queue
 * a callback with call_rcu. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
} __aligned(sizeof(void *));
#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct rcu_head *head);
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

/* The polling cookie of a grace period that has already completed. */
#define RCU_GET_STATE_COMPLETED 0x1

/* rcu_scheduler_active: before the scheduler, early boot, run time. */
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2

/* A kfree_rcu record queued as a callback carries its offset in the object
 * (plus one) in place of a function; offsets are small, functions are not. */
#define KVFREE_RCU_OFFSET_MAX 4096

static inline bool rcu_head_is_kvfree_offset(rcu_callback_t f)
{
	return (unsigned long)f - 1 < KVFREE_RCU_OFFSET_MAX;
}

/* The special word of a reader task, tested whole by the outermost unlock. */
union rcu_special {
	struct {
		u8 blocked;  /* preempted inside a reader, queued on a leaf */
		u8 need_qs;  /* report a quiescent state at the unlock */
		u8 exp_hint; /* an expedited grace period wants a report */
		u8 need_mb;
	} b;
	u32 s;
};

extern "C" {
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
void rcu_read_unlock_special(struct task_struct *t);

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
void kvfree_call_rcu(struct rcu_head *head, void *ptr);
void kvfree_rcu_barrier(void);
void kfree_rcu_scheduler_running(void);
void kfree_rcu_batch_init(void);
bool rcu_read_lock_held(void);

/* Common services. */
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_async_should_hurry(void);
void rcu_async_hurry(void);
void rcu_async_relax(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_end_inkernel_boot(void);
void rcupdate_announce_bootup_oddness(void);
void rcu_tasks_bootup_oddness(void);
void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c);
void rcu_early_boot_tests(void);
void rcu_test_sync_prims(void);

/* Tasks RCU: grace periods that wait for whole stretches of task
 * execution (classic), for every CPU to schedule (rude), or for explicit
 * trace readers that may sleep (trace). */
void call_rcu_tasks(struct rcu_head *rhp, rcu_callback_t func);
void call_rcu_tasks_rude(struct rcu_head *rhp, rcu_callback_t func);
void call_rcu_tasks_trace(struct rcu_head *rhp, rcu_callback_t func);
void synchronize_rcu_tasks(void);
void synchronize_rcu_tasks_rude(void);
void synchronize_rcu_tasks_trace(void);
void rcu_barrier_tasks(void);
void rcu_barrier_tasks_trace(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);
void rcu_init_tasks_generic(void);
void tasks_cblist_init_generic(void);
void show_rcu_tasks_gp_kthreads(void);
}

/* The current task's reader nesting (needs <korvu/sched.h> where used). */
#define rcu_preempt_depth() (current->rcu_read_lock_nesting)

static __always_inline void rcu_read_lock(void) { __rcu_read_lock(); }

static __always_inline void rcu_read_unlock(void) { __rcu_read_unlock(); }

#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/* Frees the record holding the rcu_head field after a grace period. */
#define kfree_rcu(ptr, rhf) kvfree_call_rcu(&((ptr)->rhf), (void *)(ptr))
/* The same without a head: the caller may sleep. */
#define kvfree_rcu_mightsleep(ptr) kvfree_call_rcu(nullptr, (void *)(ptr))
