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

/* Hot-plug callbacks: create the CPU's threads ("threads:prepare"), and
 * unpark or park them ("smpboot/threads:online"). */
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

/* The CPU's idle task, or ERR_PTR(-ENOMEM) if it has none. */
struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
}
