/* The two locks of processor hot-plug (kernel/cpu.cpp).
 *
 * The maps lock (cpu_maps_update_begin/done) serialises every operation
 * that changes which processors exist or are online. The hot-plug lock
 * keeps the set of online processors still: any code may hold it for
 * reading (cpus_read_lock) while it works; the walks that move a processor
 * hold it for writing.
 *
 * Lock order: the device hot-plug lock, then the maps lock, then the
 * hot-plug lock, then the state table's mutex. Callbacks run inside these
 * may take cpus_read_lock again. */
#pragma once

#include <korvu/types.h>

#include <korvu/guard.h>

/* The hot-plug lock: a per-CPU read-write semaphore whose readers may
 * nest, taken through the calls below or Guard<struct hotplug_lock, Read>. */
struct hotplug_lock;

extern "C" {
extern struct hotplug_lock cpu_hotplug_lock;

/* A task that already holds the lock for reading takes it again without
 * waiting: a writer that came in between waits for that first hold, and a
 * second read that waited for the writer would wait for itself. */
void cpus_read_lock(void);
bool cpus_read_trylock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
/* Checks nothing in this system: a marker of what a function expects. */
void lockdep_assert_cpus_held(void);

void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

/* While disabled (counted: each disable needs an enable), onlining and
 * offlining processors fail with -EBUSY. */
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
/* The same as cpu_hotplug_enable; the caller holds the maps lock. */
void __cpu_hotplug_enable(void);
/* For good: the platform cannot take processors offline (-EOPNOTSUPP). */
void cpu_hotplug_disable_offlining(void);
}

#ifdef __cplusplus
template <> struct LockOps<struct hotplug_lock, Read, Plain> {
	using State = NoLockState;
	static State lock(struct hotplug_lock *)
	{
		cpus_read_lock();
		return {};
	}
	static void unlock(struct hotplug_lock *, State) { cpus_read_unlock(); }
};
#endif
