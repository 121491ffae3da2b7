// In-kernel tests of a panic with two processors running: the panicking
// processor stops the other one, and the panic is reported once even when
// both processors panic at the same moment. Each case ends the run; a
// message dumper, called on the panicking processor after the others were
// stopped, checks the log and the other processor and prints its verdict.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/kmsg_dump.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/string.h>

namespace panic_smp_ktest {

static const char panic_line[] = "Kernel panic - not syncing: panic ktest:";
static const char tick_line[] = "panic ktest: tick";

/* The other processor's progress: it counts with interrupts on and prints
 * now and then, until something stops it. */
static unsigned long ticks;
static atomic_t arrived;
static bool also_panic;
static unsigned int test_cpu, other_cpu;

static int other_cpu_fn(void *unused)
{
	atomic_inc(&arrived);
	if (also_panic) {
		/* Meet the test's processor, then both panic at once. */
		while (atomic_read(&arrived) != 2)
			cpu_relax();
		panic("panic ktest: from CPU%u", raw_smp_processor_id());
	}
	for (;;) {
		WRITE_ONCE(ticks, ticks + 1);
		if (ticks % 4096 == 0)
			pr_info("%s %lu\n", tick_line, ticks);
		cpu_relax();
	}
	return 0;
}

/* Reads the log back: how many panic lines, and whether the other
 * processor printed after the first of them. */
static void check_log(int *panics, bool *printed_after)
{
	static char line[256];
	struct kmsg_dump_iter iter;
	size_t len;

	*panics = 0;
	*printed_after = false;
	kmsg_dump_rewind(&iter);
	while (kmsg_dump_get_line(&iter, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, panic_line))
			(*panics)++;
		else if (*panics && strstr(line, tick_line))
			*printed_after = true;
	}
}

static void panic_dump(struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail)
{
	unsigned long before = READ_ONCE(ticks);
	/* Whichever won, the other one is the one that must have stopped. */
	unsigned int other = (unsigned int)raw_smp_processor_id() == test_cpu ? other_cpu : test_cpu;
	bool printed_after;
	int panics;

	if (detail->reason != KMSG_DUMP_PANIC)
		return;
	/* A processor still running keeps counting within a few ms. */
	mdelay(20);
	check_log(&panics, &printed_after);
	pr_emerg("panic ktest: CPU%u %s, %s, %d panic message%s, %s\n", other,
		 READ_ONCE(ticks) == before ? "stopped" : "still running",
		 cpu_online(other) ? "online" : "offline", panics, panics == 1 ? "" : "s",
		 printed_after ? "printed after the panic" : "silent after the panic");
}

static struct kmsg_dumper dumper = {.dump = panic_dump, .max_reason = KMSG_DUMP_PANIC};

/* Starts the other processor's thread and waits until it runs; null when
 * there is no other processor. */
static struct task_struct *start_other_cpu(bool panic_too)
{
	struct task_struct *k;
	unsigned int cpu;

	/* This thread stays where it is: the two spin on different ones. */
	migrate_disable();
	test_cpu = raw_smp_processor_id();
	other_cpu = nr_cpu_ids;
	for_each_online_cpu(cpu) {
		if (cpu != test_cpu) {
			other_cpu = cpu;
			break;
		}
	}
	if (other_cpu >= nr_cpu_ids) {
		migrate_enable();
		return nullptr;
	}
	also_panic = panic_too;
	kmsg_dump_register(&dumper);
	k = kthread_create_on_cpu(other_cpu_fn, nullptr, other_cpu, "panic_ktest/%u");
	if (IS_ERR(k))
		return k;
	wake_up_process(k);
	while (!atomic_read(&arrived))
		cpu_relax();
	return k;
}

} // namespace panic_smp_ktest

using namespace panic_smp_ktest;

/* One processor panics while the other counts and prints: after the stop
 * the other no longer counts, is offline, and printed nothing after the
 * panic line. */
KTEST_DESTRUCTIVE(panic_smp, stops_the_other_cpu)
{
	struct task_struct *k = start_other_cpu(false);

	if (!k)
		KTEST_SKIP(t, "needs two online processors");
	KTEST_ASSERT(t, !IS_ERR(k));
	/* Let it print a few lines first. */
	while (READ_ONCE(ticks) < 3 * 4096)
		cpu_relax();
	panic("panic ktest: from CPU%u", raw_smp_processor_id());
}

/* Both processors panic at the same moment: one reports, the other stops
 * without a word. */
KTEST_DESTRUCTIVE(panic_smp, two_at_once)
{
	struct task_struct *k = start_other_cpu(true);

	if (!k)
		KTEST_SKIP(t, "needs two online processors");
	KTEST_ASSERT(t, !IS_ERR(k));
	atomic_inc(&arrived);
	while (atomic_read(&arrived) != 2)
		cpu_relax();
	panic("panic ktest: from CPU%u", raw_smp_processor_id());
}
