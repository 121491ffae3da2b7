/* The architecture's lock words: the queued spin lock and the queued
 * reader-writer lock built on it. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>

/* One 32-bit word holds the whole spin lock: the locked byte, the pending
 * byte (one waiter spinning on the owner) and the tail of the waiters'
 * queue (the last waiter's CPU plus one and its node index). It is read
 * and written as a whole, as two halves or as single bytes; all-zero is
 * unlocked. */
typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

static_assert(sizeof(arch_spinlock_t) == 4);

#define __ARCH_SPIN_LOCK_UNLOCKED { { .val = ATOMIC_INIT(0) } }

/* Field layout of the word. */
#define _Q_LOCKED_OFFSET 0
#define _Q_LOCKED_BITS 8
#define _Q_LOCKED_MASK 0x000000ffU
#define _Q_PENDING_OFFSET 8
#define _Q_PENDING_BITS 8
#define _Q_PENDING_MASK 0x0000ff00U
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_BITS 2
#define _Q_TAIL_IDX_MASK 0x00030000U
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_CPU_BITS 14
#define _Q_TAIL_CPU_MASK 0xfffc0000U
#define _Q_TAIL_OFFSET _Q_TAIL_IDX_OFFSET
#define _Q_TAIL_MASK (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)
#define _Q_LOCKED_PENDING_MASK (_Q_LOCKED_MASK | _Q_PENDING_MASK)

#define _Q_LOCKED_VAL (1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL (1U << _Q_PENDING_OFFSET)
/* The para-virtual lock's held value whose unlock must kick a halted
 * waiter recorded in the lock hash. */
#define _Q_SLOW_VAL (3U << _Q_LOCKED_OFFSET)

/* The reader-writer lock: a counter word whose low byte is the writer
 * byte (storable alone), then the writer-waiting bit and the reader count;
 * contenders queue on wait_lock. */
typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

static_assert(sizeof(arch_rwlock_t) == 8);

#define __ARCH_RW_LOCK_UNLOCKED { { .cnts = ATOMIC_INIT(0) }, __ARCH_SPIN_LOCK_UNLOCKED }

#define _QW_WAITING 0x100U	/* a writer waits for the readers to drain */
#define _QW_LOCKED 0x0ffU	/* a writer holds the lock */
#define _QW_WMASK 0x1ffU	/* either: readers must not enter */
#define _QR_SHIFT 9
#define _QR_BIAS (1U << _QR_SHIFT)
