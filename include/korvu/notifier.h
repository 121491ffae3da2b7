/* Notifier chains: priority-ordered lists of callbacks that a publisher
 * calls with an event code and a pointer.
 *
 * The four kinds of head differ only in how changes are serialised and how
 * callers are kept safe from a block being removed under them:
 * - atomic: changes under a spinlock, calls inside an RCU read section, so
 *   callers may be in any context (interrupts, NMIs) and callbacks must not
 *   sleep; removal waits a grace period before returning.
 * - blocking: a read-write semaphore, read-held while calling, so callbacks
 *   may sleep (and must not change the same chain).
 * - raw: no locking at all; the caller serialises.
 * - SRCU: changes under a mutex, calls inside a read section of the chain's
 *   own sleepable-RCU domain; removal waits for that domain only.
 *
 * Links are published with release order and read once per step, so a
 * walker never sees a half-linked block. */
#pragma once

#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>

/* Callback results. Bit 15 ends the walk. */
#define NOTIFY_DONE 0x0000 /* nothing done; also what an empty chain returns */
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

/* A chain's error as a result, and back: errors ride above NOTIFY_OK. */
static inline int notifier_from_errno(int err)
{
	return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

/* Owned by the subscriber; linked into one chain while registered. */
struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority; /* higher runs earlier */
};

struct atomic_notifier_head {
	spinlock_t lock; /* serialises changes; taken with interrupts saved */
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem; /* readers call, the writer changes */
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

struct srcu_notifier_head {
	struct mutex mutex; /* serialises changes */
	struct srcu_struct srcu; /* the chain's own sleepable-RCU domain */
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define ATOMIC_INIT_NOTIFIER_HEAD(name)             \
	do {                                        \
		spin_lock_init(&(name)->lock);      \
		(name)->head = nullptr;             \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(name)        \
	do {                                \
		(name)->head = nullptr;     \
	} while (0)

extern "C" {
/* Register: 0, or -EEXIST (with a warning) when the block is already on the
 * chain; the _unique_prio forms also refuse a priority already used, with
 * -EBUSY. Unregister: 0, or -ENOENT when the block is not on the chain.
 * Call: the last callback's result, 0 for an empty chain. */
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *nb);
/* May sleep: the block may be freed once this returns. */
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
/* Calls every callback with val_up; when one stops the walk, the callbacks
 * that had accepted val_up get val_down, in the same order. Returns the
 * result of the val_up walk. */
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
/* May sleep: waits for the chain's own grace period once booted. */
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
}
