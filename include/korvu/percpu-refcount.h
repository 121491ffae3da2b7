/* Reference counts that can be killed: once killed, no new live reference
 * is handed out, and the release function runs when the last one goes.
 * A killed count can be brought back (resurrected) once it reached zero. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

/* Start in atomic mode rather than per-CPU mode. */
#define PERCPU_REF_INIT_ATOMIC (1u << 0)
/* Start dead (killed, count zero). */
#define PERCPU_REF_INIT_DEAD (1u << 1)
/* May be resurrected after release. */
#define PERCPU_REF_ALLOW_REINIT (1u << 2)

struct percpu_ref {
	/* Count in the low bits; PERCPU_REF_DEAD_BIT marks a killed count. */
	long count;
	percpu_ref_func_t *release;
	bool force_atomic;
	bool allow_reinit;
};

#define PERCPU_REF_DEAD_BIT (1L << 62)

extern "C" {
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_kill(struct percpu_ref *ref);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr);
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	__atomic_fetch_add(&ref->count, (long)nr, __ATOMIC_RELAXED);
}

static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

/* A reference while the count is not zero, killed or not. */
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	long v = __atomic_load_n(&ref->count, __ATOMIC_RELAXED);
	do {
		if ((v & ~PERCPU_REF_DEAD_BIT) == 0)
			return false;
	} while (!__atomic_compare_exchange_n(&ref->count, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return true;
}

/* A reference only while the count has not been killed. */
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	long v = __atomic_load_n(&ref->count, __ATOMIC_RELAXED);
	do {
		if (v & PERCPU_REF_DEAD_BIT)
			return false;
	} while (!__atomic_compare_exchange_n(&ref->count, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return true;
}

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return (__atomic_load_n(&ref->count, __ATOMIC_RELAXED) & PERCPU_REF_DEAD_BIT) != 0;
}
