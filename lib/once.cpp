// Run-once sections.
//
// All atomic sections share one interrupt-safe spinlock and all sleepable
// ones one mutex. Switching a static key off may sleep (it patches code),
// so it is deferred to a work item; until that has run, passes still enter
// the start function, find the done flag set and return false.
#include <korvu/bug.h>
#include <korvu/mutex.h>
#include <korvu/once.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

struct once_work {
	struct work_struct work;
	struct static_key_true *key;
	struct module *module;
};

static DEFINE_SPINLOCK(once_lock);
static DEFINE_MUTEX(once_mutex);

extern "C" {

void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);

	BUG_ON(!static_key_enabled(work->key));
	static_branch_disable(work->key);
	module_put(work->module);
	kfree(work);
}

/* The module holding the call site stays pinned until its key is off. If
 * the work item cannot be had, the key simply stays on. */
void once_disable_jump(struct static_key_true *key, struct module *mod)
{
	struct once_work *w;

	w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return;

	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->module = mod;
	__module_get(mod);
	queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &w->work);
}

/* True, with once_lock held and interrupts off, when the block must run. */
bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags,
		    struct module *mod)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done)
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void __do_once_sleepable_done(bool *done, struct static_key_true *once_key, struct module *mod)
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key, mod);
}

} // extern "C"
