/* Read-copy-update: lock-free readers, writers that publish new versions
 * and free old ones after a grace period.
 *
 * Until the real RCU subsystem exists this is the smallest honest form for
 * one processor without pre-emption: a grace period has passed whenever no
 * read-side section is open on it, so queued callbacks run in batches from
 * call_rcu and synchronize_rcu once no section is open. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/compiler.h>
#include <korvu/preempt.h>
#include <korvu/types.h>

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
} __aligned(sizeof(void *));
#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct rcu_head *head);

extern "C" {
extern int rcu_read_lock_nesting;

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
void kvfree_call_rcu(struct rcu_head *head, void *ptr);
}

static __always_inline void rcu_read_lock(void)
{
	preempt_disable();
	rcu_read_lock_nesting++;
	barrier();
}

static __always_inline void rcu_read_unlock(void)
{
	barrier();
	rcu_read_lock_nesting--;
	preempt_enable();
}

static __always_inline bool rcu_read_lock_held(void) { return rcu_read_lock_nesting > 0; }

#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/* Frees the record holding the rcu_head field after a grace period. */
#define kfree_rcu(ptr, rhf) kvfree_call_rcu(&((ptr)->rhf), (void *)(ptr))
