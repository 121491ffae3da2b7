/* Spinning locks: the types, usable in any header.
 *
 * raw_spinlock_t is the architecture's queued lock and nothing else, in
 * every build: the lock stays one 32-bit word (lockref packs it with a
 * count into one exchangeable word, and a page-table page keeps its lock
 * in its struct page). The test builds keep their records of holders and
 * classes beside the locks instead (<korvu/lockdep.h>). */
#pragma once

#include <arch/spinlock_types.h>

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

static_assert(sizeof(raw_spinlock_t) == 4);
static_assert(sizeof(spinlock_t) == 4);

#define __RAW_SPIN_LOCK_UNLOCKED(name) { .raw_lock = __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name) { { .rlock = __RAW_SPIN_LOCK_UNLOCKED(name) } }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

#include <korvu/rwlock_types.h>
