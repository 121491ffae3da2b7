/* Lock holders and lock order, in the test builds.
 *
 * The test builds (the test image and the host tests) record which locks
 * each processor holds (spinning locks: their holder cannot leave the
 * processor) and each task holds (sleeping locks), for lockdep_is_held(),
 * and check the order in which classes of locks are taken
 * (kernel/locking/lockdep.cpp): an order that closes a cycle is reported
 * as a possible deadlock and fails the running test. The lock primitives
 * call the hooks below; the shipped image has none of this, and its locks
 * carry nothing for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/lockdep_types.h>
#include <korvu/types.h>

struct task_struct;


/* The subclass of the inner lock of two of one class. */
#define SINGLE_DEPTH_NESTING 1

/* How a lock is taken. */
#define LOCKDEP_TRY 0x1   /* a trylock that succeeded: it waited for nothing */
#define LOCKDEP_READ 0x2  /* the shared side of a reader-writer lock */
#define LOCKDEP_SLEEP 0x4 /* a sleeping lock: its holder is a task */

extern "C" {
/* Whether this processor (spinning locks) or the running task (sleeping
 * locks) holds lock; true when its record is too full to tell. Only the
 * test builds can answer it: the shipped image uses it in unevaluated
 * checks only. */
bool lock_is_listed(const void *lock, unsigned int flags);
}

#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" {
/* lock belongs to key's class, called name in reports; a null key
 * forgets the lock. */
void lockdep_init_map(const void *lock, const char *name, struct lock_class_key *key);
/* About to wait for lock (or, with LOCKDEP_TRY, just took it), under
 * subclass of its class, for the caller at ip. */
void lock_acquire(const void *lock, unsigned int subclass, unsigned int flags, unsigned long ip);
void lock_release(const void *lock, unsigned int flags);
/* A held lock moves to another subclass: a child's lock that becomes the
 * parent's as a walk goes down a tree. */
void lock_set_subclass(const void *lock, unsigned int subclass, unsigned int flags);
/* No order is checked for lock: for tests whose simulated processors take
 * locks in orders only separate contexts could. */
void lockdep_set_novalidate_class(const void *lock);
/* The memory [start, start + size) was freed: locks that lay in it are
 * forgotten. */
void lockdep_free_range(const void *start, unsigned long size);
/* A new task holds nothing (its record was copied from its parent). */
void lockdep_init_task(struct task_struct *p);
/* Reports a lock still held when the running task returns to user
 * space. */
void lockdep_user_return(void);

/* Possible deadlocks (and a full table) reported since start-up. */
unsigned int lockdep_reports(void);
/* Locks set up at run time that the checker knows now, and how many it
 * has room for. */
unsigned int lockdep_locks_known(void);
unsigned int lockdep_locks_room(void);
/* Classes and orders recorded, and the room for each: neither is ever
 * forgotten. */
unsigned int lockdep_classes_known(void);
unsigned int lockdep_classes_room(void);
unsigned int lockdep_orders_known(void);
unsigned int lockdep_orders_room(void);
/* Calls fn for every lock the checker knows, with its class's name (null
 * for none or a static lock), with interrupts off and a map lock held: fn
 * takes no lock. */
void lockdep_locks_walk(void (*fn)(const void *lock, const char *name, void *arg), void *arg);
/* Whether the checker has an entry for lock (set up at run time). */
bool lockdep_lock_known(const void *lock);
/* Called with every report's first line: a test harness fails the
 * running test with it. */
extern void (*lockdep_report_hook)(const char *what);

/* Each build's records: this processor's, the running task's. */
struct lock_holders *lockdep_cpu_holders(void);
struct lock_holders *lockdep_task_holders(void);
/* Whether p lies in the image's (or program's) static data. */
bool lockdep_static_object(const void *p);
/* Up to max return addresses of the caller's stack, from the one at or
 * after from on; how many. */
unsigned int lockdep_save_stack(unsigned long *entries, unsigned int max, unsigned long from);
/* Keeps this processor's interrupts out of the checker's own sections
 * (host threads are never interrupted, and share one interrupt flag). */
unsigned long lockdep_enter(void);
void lockdep_exit(unsigned long flags);
}
#else
static __always_inline void lockdep_init_map(const void *lock, const char *name, struct lock_class_key *key) {}
static __always_inline void lock_acquire(const void *lock, unsigned int subclass, unsigned int flags,
					 unsigned long ip)
{
}
static __always_inline void lock_release(const void *lock, unsigned int flags) {}
static __always_inline void lock_set_subclass(const void *lock, unsigned int subclass, unsigned int flags) {}
static __always_inline void lockdep_free_range(const void *start, unsigned long size) {}
static __always_inline void lockdep_set_novalidate_class(const void *lock) {}
static __always_inline void lockdep_init_task(struct task_struct *p) {}
static __always_inline void lockdep_user_return(void) {}
#endif
