// Rate limiting. The state is shared by every processor that reports the
// same event; only a try-lock protects it, so contention never spins, which
// keeps this safe in interrupt context and against recursion from inside
// printing. A busy lock suppresses the event without counting it.
#include <korvu/compiler.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/spinlock.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret;

	if (!interval)
		return 1;

	local_irq_save(flags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	if (!rs->begin)
		rs->begin = jiffies;

	if (time_is_before_jiffies(rs->begin + interval)) {
		if (rs->missed && !(rs->flags & RATELIMIT_FLAG_REPORT_ON_RELEASE)) {
			/* Deferred: no console work with the lock held. */
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = jiffies;
		rs->printed = 0;
	}
	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock(&rs->lock);
	local_irq_restore(flags);

	return ret;
}
