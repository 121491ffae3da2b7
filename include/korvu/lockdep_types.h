/* The class key a lock's initialiser takes: one per initialisation site
 * (a static object the init macros make), or one a subsystem keeps for a
 * family of locks. Locks of one class are interchangeable as far as lock
 * order goes. The test builds order locks by class, and the key remembers
 * the class it stands for under each subclass (0: none yet); the shipped
 * image tracks no dependencies, and the key carries nothing. */
#pragma once

#define MAX_LOCKDEP_SUBCLASSES 8U

struct lock_class_key {
#ifdef CONFIG_PROVE_LOCKING
	unsigned short class_idx[MAX_LOCKDEP_SUBCLASSES];
#endif
};

#ifdef CONFIG_DEBUG_SPINLOCK
#include <korvu/types.h>

/* A lock one processor or task holds: the holder record behind
 * lockdep_is_held(), and the test builds' view of lock order. */
struct held_lock {
	const void *lock;
	/* Where it was taken. */
	unsigned long ip;
	/* Its class (0: none known, no order is kept for it). */
	u32 class_idx;
	/* Task, soft interrupt, hard interrupt or NMI. */
	u8 context;
	u8 flags;
};

#define LOCK_HOLDERS_MAX 48U

struct lock_holders {
	unsigned int nr;
	/* Locks taken while the list was full: held, but not listed. */
	unsigned int unlisted;
	/* The checker itself is running here: locks it takes are only
	 * listed. */
	unsigned int busy;
	struct held_lock held[LOCK_HOLDERS_MAX];
};
#endif
