// System-core operations: the state of core components that are not
// devices (interrupt controllers, time keeping), saved at the very last
// step of suspend and restored at the very first of resume, with one CPU
// running and interrupts off, plus an optional shutdown hook.
//
// Suspend and shutdown run the records newest first, resume oldest first,
// so a component registered after another it relies on is suspended
// before it and resumed after it. syscore_ops_lock guards the list for
// registration and the shutdown walk; suspend and resume walk it without
// the lock (interrupts are off and nothing else runs), so registration
// must not happen while they do.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/suspend.h>
#include <korvu/syscore_ops.h>

namespace {

LIST_HEAD(syscore_ops_list);
DEFINE_MUTEX(syscore_ops_lock);

} // namespace

extern "C" {

void register_syscore_ops(struct syscore_ops *ops)
{
	Guard<struct mutex> guard(&syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	Guard<struct mutex> guard(&syscore_ops_lock);
	list_del(&ops->node);
}

int syscore_suspend(void)
{
	struct syscore_ops *ops;

	// A wake-up that arrived meanwhile cancels the suspend before any
	// state is saved.
	if (pm_wakeup_pending())
		return -EBUSY;

	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		int ret = ops->suspend();
		if (ret) {
			pr_err("PM: System core suspend callback %pS failed.\n", ops->suspend);
			// Resume exactly the records already suspended: those
			// after the failing one, in list order.
			list_for_each_entry_continue(ops, &syscore_ops_list, node)
				if (ops->resume)
					ops->resume();
			return ret;
		}
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", ops->suspend);
	}
	return 0;
}

void syscore_resume(void)
{
	struct syscore_ops *ops;

	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");

	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", ops->resume);
	}
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;

	Guard<struct mutex> guard(&syscore_ops_lock);
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->shutdown)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", ops->shutdown);
		ops->shutdown();
	}
}

} // extern "C"
