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

struct percpu_rw_semaphore;

extern "C" {
/* The hot-plug lock itself, for Guard<struct percpu_rw_semaphore, Read>
 * (<korvu/percpu-rwsem.h>); cpus_read_lock() and the others take it. */
extern struct percpu_rw_semaphore cpu_hotplug_lock;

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
