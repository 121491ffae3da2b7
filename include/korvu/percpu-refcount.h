/* Per-CPU reference counts: gets and puts touch only the running
 * processor's counter while the object is live; killing it folds every
 * counter into one shared atomic count after an RCU grace period, and the
 * release function runs when that count reaches zero.
 *
 * percpu_count_ptr holds the per-CPU counter's address with the mode in
 * its two low bits; both clear means per-CPU mode. Gets and puts run
 * inside an RCU read-side section so that the switch, which waits a grace
 * period before summing, never misses one of them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/gfp_types.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

enum {
	__PERCPU_REF_ATOMIC = 1LU << 0,
	__PERCPU_REF_DEAD = 1LU << 1,
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

enum {
	PERCPU_REF_INIT_ATOMIC = 1 << 0,
	PERCPU_REF_INIT_DEAD = 1 << 1,
	PERCPU_REF_ALLOW_REINIT = 1 << 2,
};

struct percpu_ref_data {
	atomic_long_t count;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch;
	bool force_atomic : 1;
	bool allow_reinit : 1;
	struct rcu_head rcu;
	struct percpu_ref *ref;
};

struct percpu_ref {
	unsigned long percpu_count_ptr;
	struct percpu_ref_data *data;
};

extern "C" {
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
}

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

/* True with the per-CPU counter in *pc when the reference is in per-CPU
 * mode. Caller is inside an RCU read-side section. */
static __always_inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long __percpu **pc)
{
	unsigned long ptr = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED);

	if (ptr & __PERCPU_REF_ATOMIC_DEAD)
		return false;
	*pc = (unsigned long __percpu *)ptr;
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *pc;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &pc))
		this_cpu_add(*pc, nr);
	else
		atomic_long_add((long)nr, &ref->data->count);
	rcu_read_unlock();
}

static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

static inline bool percpu_ref_tryget_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *pc;
	bool ret;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &pc)) {
		this_cpu_add(*pc, nr);
		ret = true;
	} else {
		ret = atomic_long_add_unless(&ref->data->count, (long)nr, 0);
	}
	rcu_read_unlock();
	return ret;
}

static inline bool percpu_ref_tryget(struct percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long __percpu *pc;
	bool ret = false;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &pc)) {
		this_cpu_add(*pc, 1);
		ret = true;
	} else if (!(__atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->data->count);
	}
	rcu_read_unlock();
	return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *pc;

	rcu_read_lock();
	if (__ref_is_percpu(ref, &pc))
		this_cpu_add(*pc, -nr);
	else if (atomic_long_sub_and_test((long)nr, &ref->data->count))
		ref->data->release(ref);
	rcu_read_unlock();
}

static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD;
}
