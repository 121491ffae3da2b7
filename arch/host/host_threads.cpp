// The host build has no kernel threads: the kernel's code runs as one task
// per host thread (see kernel/sched/might_sleep.cpp). Creating a kernel
// thread therefore fails, so that code which needs one (threaded
// interrupt handlers, per-CPU threads) reports an error the tests can see
// instead of waiting for a thread that never runs; the calls that only act
// on an existing thread are never reached.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/smpboot.h>

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
					   ...)
{
	return (struct task_struct *)ERR_PTR(-ENOSYS);
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread) { return -ENOSYS; }

bool kthread_should_stop(void) { return false; }

/* No kernel thread here is charged to another io cgroup. */
struct cgroup_subsys_state *kthread_blkcg(void) { return nullptr; }

int kthread_stop_put(struct task_struct *k)
{
	WARN_ON_ONCE(1);
	return -ENOSYS;
}

void sched_set_fifo(struct task_struct *p) {}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }

int cond_resched(void) { return 0; }
/* A host test's task never moves to another processor. */
void migrate_disable(void) {}
void migrate_enable(void) {}
void yield(void) {}

/* No thread was ever created to stop, freeze or show. */
int kthread_stop(struct task_struct *k)
{
	WARN_ON_ONCE(1);
	return -ENOSYS;
}
bool kthread_freezable_should_stop(bool *was_frozen)
{
	if (was_frozen)
		*was_frozen = false;
	return false;
}
bool set_freezable(void) { return true; }
void __thaw_task(struct task_struct *t) {}
void sched_show_task(struct task_struct *p) {}

} // extern "C"
