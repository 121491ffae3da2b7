// In-kernel tests of the start-up spine's tables, the trapping BUG and
// WARN sites, and the log as start-up left it.
#include <arch/sections.h>
#include <korvu/bug.h>
#include <korvu/console.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/atomic.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/cpumask.h>
#include <korvu/preempt.h>

#include "../internal.h"

/* How many records from seq on contain text. */
static int count_records(u64 seq, const char *text)
{
	struct printk_info info;
	struct printk_record r;
	char buf[256];
	int n = 0;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		if (strstr(buf, text))
			n++;
	}
	return n;
}

static noinline void warn_once_site(void) { WARN_ON_ONCE(1); }

KTEST(bug_table, warning_traps_report_once_and_taint)
{
	ktest_expect_warnings(t, 2); /* the trapped warnings it counts */
	unsigned long saved = tainted_mask;
	u64 seq = prb_next_seq(prb);

	tainted_mask = 0;
	warn_once_site();
	warn_once_site();
	KTEST_EXPECT_EQ(t, count_records(seq, "WARNING: CPU: 0 PID: 1 at kernel/printk/tests/printk_ktest.cpp:"), 1);
	KTEST_EXPECT_EQ(t, count_records(seq, "cut here"), 1);
	KTEST_EXPECT(t, test_taint(TAINT_WARN));

	/* Re-armed, it reports again. */
	generic_bug_clear_once();
	warn_once_site();
	KTEST_EXPECT_EQ(t, count_records(seq, "WARNING: CPU: 0 PID: 1 at kernel/printk/tests/printk_ktest.cpp:"), 2);
	tainted_mask = saved;
}

KTEST(bug_table, formatted_warning_prints_its_message_first)
{
	ktest_expect_warnings(t, 1); /* the formatted warning it reads back */
	u64 seq = prb_next_seq(prb);
	int value = 41;

	KTEST_EXPECT(t, WARN(value == 41, "value was %d\n", value));
	KTEST_EXPECT_EQ(t, count_records(seq, "cut here"), 1);
	KTEST_EXPECT_EQ(t, count_records(seq, "value was 41"), 1);
	KTEST_EXPECT_EQ(t, count_records(seq, "---[ end trace 0000000000000000 ]---"), 1);
	KTEST_EXPECT(t, !WARN(value == 0, "never\n"));
}

KTEST(bug_table, every_entry_names_a_trap_and_a_file)
{
	int here = 0;

	KTEST_EXPECT(t, (struct bug_entry *)__stop___bug_table > (struct bug_entry *)__start___bug_table);
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		unsigned long addr = (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
		const char *file;
		unsigned int line;

		bug_get_file_line(bug, &file, &line);
		KTEST_EXPECT(t, addr >= (unsigned long)_stext && addr < (unsigned long)__init_end);
		KTEST_EXPECT_EQ(t, *(const u16 *)addr, (u16)0x0b0f);
		KTEST_EXPECT_EQ(t, find_bug(addr), bug);
		KTEST_EXPECT(t, line > 0 && strlen(file) > 4);
		if (!strcmp(file, "kernel/printk/tests/printk_ktest.cpp"))
			here++;
	}
	KTEST_EXPECT(t, here >= 2);
	/* An address that is no site means nothing. */
	KTEST_EXPECT_EQ(t, report_bug((unsigned long)&count_records, nullptr), BUG_TRAP_TYPE_NONE);
}

KTEST(startup, initcall_tables_are_in_level_order)
{
	initcall_entry_t *bounds[] = {__initcall_start,	 __initcall0_start, __initcall1_start, __initcall2_start,
				      __initcall3_start, __initcall4_start, __initcall5_start, __initcall6_start,
				      __initcall7_start, __initcall_end};

	for (unsigned i = 1; i < ARRAY_SIZE(bounds); i++)
		KTEST_EXPECT(t, bounds[i - 1] <= bounds[i]);
	/* The memory map registers in core, printk and the tests in late. */
	KTEST_EXPECT(t, (initcall_entry_t *)__initcall2_start > (initcall_entry_t *)__initcall1_start);
	KTEST_EXPECT(t, __initcall_end - __initcall7_start >= 2);
	for (initcall_entry_t *e = __initcall_start; e < __initcall_end; e++) {
		unsigned long fn = (unsigned long)initcall_from_entry(e);

		KTEST_EXPECT(t, fn >= (unsigned long)_stext && fn < (unsigned long)__init_end);
	}
}

static const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

KTEST(startup, builtin_parameters_and_option_handlers_are_linked)
{
	const struct kernel_param *kp;

	kp = find_param("printk.time");
	KTEST_EXPECT(t, kp && kp->ops == &param_ops_bool && kp->arg == &printk_time && kp->level == -1);
	kp = find_param("panic");
	KTEST_EXPECT(t, kp && kp->ops == &param_ops_int && kp->arg == &panic_timeout);
	kp = find_param("initcall_debug");
	KTEST_EXPECT(t, kp && kp->ops == &param_ops_bool);
	for (const struct kernel_param *a = __start___param; a < __stop___param; a++)
		for (const struct kernel_param *b = a + 1; b < __stop___param; b++)
			KTEST_EXPECT(t, strcmp(a->name, b->name) != 0);

	bool init = false, loglevel = false, earlyprintk = false;
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!strcmp(p->str, "init=") && !p->early)
			init = true;
		if (!strcmp(p->str, "loglevel") && p->early)
			loglevel = true;
		if (!strcmp(p->str, "earlyprintk") && p->early)
			earlyprintk = true;
	}
	KTEST_EXPECT(t, init && loglevel && earlyprintk);
}

KTEST(startup, tests_run_as_the_last_initcalls)
{
	KTEST_EXPECT_EQ(t, system_state, SYSTEM_SCHEDULING);
	KTEST_EXPECT(t, strstr(saved_command_line, "ktest") != nullptr);
	KTEST_EXPECT_EQ(t, saved_command_line_len, (unsigned int)strlen(saved_command_line));
	/* The main pass cut up its own copy, never the saved line. */
	KTEST_EXPECT(t, strchr(saved_command_line, ' ') != nullptr);
}

/* Whichever console leads (the early serial one, or ttyS0 once it took
 * over), it has printed every record logged so far. */
KTEST(printk, leading_console_has_printed_everything)
{
	struct console *con;
	int leaders = 0;

	pr_info("ktest: a line for the console\n");
	for_each_console(con) {
		if (!(con->flags & CON_CONSDEV))
			continue;
		leaders++;
		KTEST_EXPECT(t, con->flags & CON_ENABLED);
		if (!strcmp(con->name, "earlyser"))
			KTEST_EXPECT(t, con->flags & CON_BOOT);
		KTEST_EXPECT_EQ(t, con->seq, prb_next_seq(prb));
	}
	KTEST_EXPECT_EQ(t, leaders, 1);
	/* Nothing was lost on the way. */
	KTEST_EXPECT_EQ(t, prb_first_valid_seq(prb), 0u);
	KTEST_EXPECT_EQ(t, atomic_long_read(&prb->fail), 0);
}

static void note_deferred(void *info) { *(bool *)info = is_printk_legacy_deferred(); }

/* A deferred section is the entering processor's alone: another one goes
 * on printing, and leaving the section ends the deferral. */
KTEST(printk, deferred_sections_belong_to_their_processor)
{
	bool other_deferred = true, self_deferred;
	int self, other;

	preempt_disable();
	self = smp_processor_id();
	other = (int)cpumask_first(cpu_online_mask);
	if (other == self)
		other = (int)cpumask_next(self, cpu_online_mask);
	if (other >= (int)nr_cpu_ids) {
		preempt_enable();
		KTEST_SKIP(t, "one processor");
	}
	__printk_deferred_enter();
	self_deferred = is_printk_legacy_deferred();
	smp_call_function_single(other, note_deferred, &other_deferred, 1);
	__printk_deferred_exit();
	preempt_enable();

	KTEST_EXPECT(t, self_deferred);
	KTEST_EXPECT(t, !other_deferred);
	KTEST_EXPECT(t, !is_printk_legacy_deferred());
}

struct store_run {
	atomic_t ready;
	atomic_t done;
	int cpus;
};

static int store_many(void *data)
{
	struct store_run *r = (struct store_run *)data;

	/* Start together, so the stores really run side by side. */
	atomic_inc(&r->ready);
	while (atomic_read(&r->ready) < r->cpus)
		cond_resched();
	for (int i = 0; i < 300; i++)
		printk(KERN_DEBUG "ktest: store %d from %d\n", i, raw_smp_processor_id());
	atomic_inc(&r->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* Every processor storing at once loses no message: each counts its own
 * nesting. */
KTEST(printk, stores_from_all_processors_at_once_are_all_kept)
{
	struct store_run r = {};
	struct task_struct *tasks[8];
	int n = 0;
	unsigned int cpu;

	r.cpus = (int)min(num_online_cpus(), 8u);
	if (r.cpus < 2)
		KTEST_SKIP(t, "one processor");
	u64 before = prb_next_seq(prb);
	for_each_online_cpu(cpu) {
		if (n == r.cpus)
			break;
		tasks[n] = kthread_create(store_many, &r, "kt_store/%u", cpu);
		KTEST_ASSERT(t, !IS_ERR(tasks[n]));
		kthread_bind(tasks[n], cpu);
		wake_up_process(tasks[n++]);
	}
	while (atomic_read(&r.done) < n)
		schedule_timeout_interruptible(1);
	u64 stored = prb_next_seq(prb) - before;
	for (int i = 0; i < n; i++)
		kthread_stop(tasks[i]);
	KTEST_EXPECT_GE(t, stored, (u64)(300 * n));
	/* And the store still works from here. */
	before = prb_next_seq(prb);
	pr_info("ktest: one more line\n");
	KTEST_EXPECT_EQ(t, prb_next_seq(prb), before + 1);
}

static noinline void warn_once_formatted(void) { WARN_ONCE(1, "formatted once\n"); }

/* Both kinds of once-only warning fire again after the reset: the bug
 * table's done bits and the flags of the formatted ones. */
KTEST(bug_table, clear_warn_once_rearms_every_kind)
{
	ktest_expect_warnings(t, 4); /* each once-only kind, before and after the reset */
	unsigned long saved = tainted_mask;
	u64 seq;

	/* Fired (once each), whatever ran before. */
	warn_once_site();
	warn_once_formatted();

	KTEST_EXPECT_EQ(t, clear_warn_once_set(nullptr, 1), 0);
	seq = prb_next_seq(prb);
	warn_once_site();
	warn_once_site();
	warn_once_formatted();
	warn_once_formatted();
	KTEST_EXPECT_EQ(t, count_records(seq, "cut here"), 2);
	KTEST_EXPECT_EQ(t, count_records(seq, "formatted once"), 1);

	/* Left armed for the other cases. */
	clear_warn_once_set(nullptr, 1);
	tainted_mask = saved;
}
