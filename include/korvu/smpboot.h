/* Per-CPU kernel threads that live as long as their CPU is online and are
 * parked, not destroyed, while it is offline. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu.h>

struct task_struct;

/* One per user, static. */
struct smp_hotplug_thread {
	struct task_struct *__percpu *store; /* each CPU's thread */
	struct list_head list;		     /* in the registry */
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu); /* one pass of work */
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm; /* one "%u" for the CPU number */
};

extern "C" {
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
}
