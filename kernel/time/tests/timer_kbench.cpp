// Arming and cancelling timers, in guest instructions.
#include <korvu/hrtimer.h>
#include <korvu/kbench.h>
#include <korvu/timer.h>

namespace timer_kbench {

static void nop_fn(struct timer_list *t) {}

// Not restarting leaves the timer idle should it ever expire.
static enum hrtimer_restart hr_nop_fn(struct hrtimer *t) { return HRTIMER_NORESTART; }

} // namespace timer_kbench

KBENCH(timer_add_delete, 100000)
{
	struct timer_list timer;

	timer_setup(&timer, timer_kbench::nop_fn, 0);
	for (unsigned long i = 0; i < b->ops; i++) {
		// 100 jiffies ahead, so the delete normally finds the timer still queued and each op pays
		// for one enqueue and one dequeue.
		mod_timer(&timer, jiffies + 100);
		timer_delete(&timer);
	}
}

KBENCH(hrtimer_start_cancel, 100000)
{
	struct hrtimer timer;

	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	// Set separately because hrtimer_init takes no callback.
	timer.function = timer_kbench::hr_nop_fn;
	for (unsigned long i = 0; i < b->ops; i++) {
		// Relative nanoseconds: one second, normally cancelled long before expiry.
		hrtimer_start(&timer, 1000000000, HRTIMER_MODE_REL);
		hrtimer_cancel(&timer);
	}
}
