/* Floating proportions: each owner's share of a stream of events, with old
 * events ageing away by halving once per period. */
#pragma once

#include <korvu/percpu_counter.h>
#include <korvu/seqlock.h>

/* Fractions are given in 1/1024 units. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	/* All events, aged. */
	struct percpu_counter events;
	/* The current period. */
	unsigned int period;
	/* Protects period and the ageing of events against readers. */
	seqcount_t sequence;
};

struct fprop_local_percpu {
	/* This owner's events, aged up to period. */
	struct percpu_counter events;
	unsigned int period;
	/* Serialises the owner's lazy ageing. */
	raw_spinlock_t lock;
};

extern "C" {
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);
int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac, long nr);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator);
}
