/* Notifier chains: callbacks called in priority order on an event.
 *
 * Only the atomic chains exist so far (callbacks that must not sleep,
 * registered under a spinlock); the blocking and raw chains follow with the
 * locking subsystem. */
#pragma once

#include <korvu/spinlock.h>

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }

extern "C" {
/* Higher priorities run first; equal ones in registration order. */
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
/* Calls each callback until one returns a value with NOTIFY_STOP_MASK;
 * returns the last value. */
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
}
