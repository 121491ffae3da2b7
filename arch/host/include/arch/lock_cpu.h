/* The locks' view of the host program: each thread is a processor,
 * numbered by a slot below LOCK_HOST_CPUS that it holds while it lives
 * (arch/host/lock_host.cpp), with its records in arrays indexed by that
 * slot; a test may replace the pause of every wait loop (to run simulated
 * processors in lock step). */
#pragma once

#include <arch/processor.h>
#include <korvu/compiler.h>

#define LOCK_HOST_CPUS 1024

extern "C" {
int lock_host_cpu(void);
extern void (*lock_host_relax)(void);
}

static __always_inline int lock_cpu(void) { return lock_host_cpu(); }

static __always_inline void lock_relax(void)
{
	void (*hook)(void) = READ_ONCE(lock_host_relax);

	if (hook) {
		hook();
		return;
	}
	cpu_relax();
}

#define DEFINE_LOCK_RECORDS(type, name) type name[LOCK_HOST_CPUS]
#define lock_record_of(name, cpu) (&(name)[cpu])
#define this_lock_record(name) (&(name)[lock_host_cpu()])
