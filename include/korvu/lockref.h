/* A spinlock and a count in one 64-bit word, so that the count can change
 * by one compare-and-exchange while the lock is free. A holder of the lock
 * sees a count that no lock-free step changes under it, because every such
 * step compares the lock half too. A negative count marks the object dead. */
#pragma once

#include <korvu/spinlock.h>
#include <korvu/types.h>

struct lockref {
	union {
		u64 lock_count __aligned(8);
		struct {
			spinlock_t lock;
			int count;
		};
	};
};
static_assert(sizeof(struct lockref) == 8);

extern "C" {
void lockref_get(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_put_not_zero(struct lockref *lockref);
int lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
}

static inline bool __lockref_is_dead(const struct lockref *l) { return ((int)l->count < 0); }
