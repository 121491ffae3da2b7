/* The optimistic-spin queue: spinners on a sleeping lock's owner line up
 * here, so that only the first of them watches the owner and the others
 * spin on their own processor's node. */
#pragma once

#include <korvu/atomic.h>

struct optimistic_spin_queue {
	/* 0 when empty, else the last spinner's processor number plus 1. */
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

/* A spinner's node, one per processor. */
struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; /* 1 once this spinner is the head */
	int cpu;    /* this processor's number plus 1 */
};

static inline void osq_lock_init(struct optimistic_spin_queue *lock) { atomic_set(&lock->tail, OSQ_UNLOCKED_VAL); }
static inline bool osq_is_locked(struct optimistic_spin_queue *lock) { return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL; }

extern "C" {
/* Joins the queue and waits to become its head: false when the caller
 * must stop spinning (it has left the queue again). */
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
}
