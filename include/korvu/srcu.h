/* Sleepable read-copy-update: readers that may block, writers that wait
 * for them.
 *
 * The smallest honest form for one processor without a scheduler: readers
 * cannot block and nothing else runs beside them, so once a writer runs no
 * reader of another context can be inside a section, and a grace period is
 * immediate. The reader count is kept so that misuse shows. */
#pragma once

#include <korvu/compiler.h>

struct srcu_struct {
	int readers[2];
};

#define DEFINE_SRCU(name) struct srcu_struct name = { { 0, 0 } }
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = { { 0, 0 } }

/* A domain set up at run time: 0, or a negative error. */
static inline int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->readers[0] = ssp->readers[1] = 0;
	return 0;
}

/* Returns the index to hand back to srcu_read_unlock. */
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	__atomic_fetch_add(&ssp->readers[0], 1, __ATOMIC_ACQUIRE);
	return 0;
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	__atomic_fetch_sub(&ssp->readers[idx], 1, __ATOMIC_RELEASE);
}

static inline void synchronize_srcu(struct srcu_struct *ssp) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#define srcu_dereference(p, ssp) READ_ONCE(p)
