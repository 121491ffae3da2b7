// The torture run's driver: reads "torture=" and "torture.seconds=", starts
// the parts asked for after the last initcall, lets them run, stops them,
// prints the verdict and stops the machine (isa-debug-exit under QEMU).
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "torture."

#include <korvu/debug_exit.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/torture.h>

static int seconds = 20;
module_param(seconds, int, 0444);

static const struct torture_part *const torture_parts[] = {&rcu_torture_part, &lock_torture_part};
static bool torture_selected[ARRAY_SIZE(torture_parts)];
static bool torture_requested;

/* "torture=rcu,locks": the parts to run. */
static int __init torture_setup(char *str)
{
	// An empty item, as in "rcu,,locks", comes out of strsep as an empty name and is looked up
	// like the others.
	char *name;

	while ((name = strsep(&str, ",")) != nullptr) {
		bool known = false;

		for (size_t i = 0; i < ARRAY_SIZE(torture_parts); i++) {
			if (!strcmp(name, torture_parts[i]->name)) {
				torture_selected[i] = true;
				known = true;
			}
		}
		if (!known)
			pr_warn("torture: unknown part \"%s\"\n", name);
		// One known name is enough to request a run: "rcu,foo" warns about foo and still runs rcu.
		torture_requested = torture_requested || known;
	}
	// A nonzero return marks the option as consumed.
	return 1;
}
__setup("torture=", torture_setup);

extern "C" {

/* xorshift64*: cheap, and good enough to scatter delays. */
unsigned long torture_random(struct torture_random_state *trsp)
{
	unsigned long x = trsp->trs_state;

	x ^= x >> 12;
	x ^= x << 25;
	x ^= x >> 27;
	trsp->trs_state = x;
	// The multiplication mixes upwards, so the weaker low 16 bits are dropped; results stay below
	// 2^48.
	return (x * 0x2545f4914f6cdd1dUL) >> 16;
}

void torture_random_init(struct torture_random_state *trsp)
{
	// Setting the low bit keeps the state nonzero: from zero, the shifts and xors would yield zero
	// for ever.
	trsp->trs_state = ((unsigned long)get_random_u32() << 32 | get_random_u32()) | 1;
}

void torture_random_delay(struct torture_random_state *trsp, bool may_sleep)
{
	// Of 1000 draws, 700 return at once, 280 spin for 0 to 19 us, 15 offer to reschedule and 5
	// sleep. Without may_sleep the last 20 spin too: 997 gives udelay(17).
	unsigned long r = torture_random(trsp) % 1000;

	if (r < 700)
		return;
	if (r < 980 || !may_sleep)
		udelay(r % 20);
	else if (r < 995)
		cond_resched();
	else
		msleep(1);
}

} // extern "C"

static int __init torture_run(void)
{
	long faults = 0;
	// Records which parts came up, so that stop() is called only on those.
	bool started[ARRAY_SIZE(torture_parts)] = {};

	if (!torture_requested)
		return 0;
	pr_info("torture: running for %d s\n", seconds);
	for (size_t i = 0; i < ARRAY_SIZE(torture_parts); i++) {
		if (!torture_selected[i])
			continue;
		if (torture_parts[i]->start()) {
			pr_err("torture: %s: could not start\n", torture_parts[i]->name);
			// A failed start counts as a fault: the other parts still run, but the verdict is
			// FAIL.
			faults++;
			continue;
		}
		started[i] = true;
	}
	msleep(seconds * 1000);
	for (size_t i = 0; i < ARRAY_SIZE(torture_parts); i++)
		if (started[i])
			faults += torture_parts[i]->stop();
	pr_info("torture: verdict %s\n", faults ? "FAIL" : "PASS");
	debug_exit(faults ? DEBUG_EXIT_TEST_FAILED : DEBUG_EXIT_HALT);
	return 0;
}
late_initcall_sync(torture_run);
