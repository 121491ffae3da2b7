/* Sleepable read-copy-update: independent domains whose readers may block.
 *
 * A reader brackets its section with srcu_read_lock, which returns the
 * index of the counter pair it entered, and srcu_read_unlock with that
 * index. Readers only bump per-CPU counters; a grace period of the domain
 * waits until the counters of the pair new readers no longer enter
 * balance, flips the pair, and waits for the other one. Updaters wait
 * (synchronize_srcu), queue a callback (call_srcu) or poll a cookie. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>

struct srcu_struct;
struct srcu_data;
struct srcu_usage;

struct srcu_struct {
	unsigned int srcu_idx; /* low bit: the pair new readers enter */
	struct srcu_data __percpu *sda;
	struct srcu_usage *srcu_sup;
};

/* A domain defined at build time comes with its per-CPU and update-side
 * state (host programs, whose grace periods pass at once, leave them
 * unused). */
#include <korvu/srcutree.h>

#define __SRCU_USAGE_INIT(name)                                            \
	{                                                                  \
		.lock = __SPIN_LOCK_UNLOCKED(name.lock),                   \
		.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,                    \
		.srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE,  \
		.srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL,         \
	}

#define __DEFINE_SRCU(name, is_static)                                                        \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data);                            \
	static struct srcu_usage name##_srcu_usage = __SRCU_USAGE_INIT(name##_srcu_usage);    \
	is_static struct srcu_struct name = {                                                 \
		.srcu_idx = 0, .sda = &name##_srcu_data, .srcu_sup = &name##_srcu_usage }

#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

extern "C" {
int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
void srcu_init(void);
}

/* Returns the index to hand back to srcu_read_unlock. */
static inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
