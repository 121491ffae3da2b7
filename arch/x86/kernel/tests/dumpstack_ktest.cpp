// In-kernel tests of stack dumps and warning reports, checked in the log.
#include <arch/dumpstack.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "../../../../kernel/printk/internal.h"
#include "unwind_frames.h"

/*
 * Finds, from record seq on, the records that contain want[0], want[1], ...
 * in that order (a leading '^' asks for a record that starts with the
 * rest); returns how many were found in order.
 */
static int records_in_order(u64 seq, const char *const *want, int nwant)
{
	struct printk_info info;
	struct printk_record r;
	static char buf[512];
	int k = 0;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (; k < nwant && prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		if (want[k][0] == '^' ? !strncmp(buf, want[k] + 1, strlen(want[k] + 1)) : !!strstr(buf, want[k]))
			k++;
	}
	return k;
}

static noinline void dump_from_here(void)
{
	dump_stack();
	barrier();
}

static noinline void dump_caller(void)
{
	dump_from_here();
	barrier();
}

KTEST(dumpstack, dump_stack_prints_header_and_reliable_trace)
{
	static const char *const want[] = {
		"CPU: 0 UID: 0 PID: 1 Comm: swapper/0 ", "^Call Trace:", "^ <TASK>", "^ dump_stack_lvl+0x",
		"^ dump_from_here+0x", "^ dump_caller+0x", "^ ktest_dumpstack_dump_stack_prints_header_and_reliable_trace+0x",
		"^ ktest_run_all+0x", "^ </TASK>",
	};
	u64 seq = prb_next_seq(prb);

	dump_caller();
	KTEST_EXPECT_EQ(t, records_in_order(seq, want, ARRAY_SIZE(want)), (int)ARRAY_SIZE(want));
}

static void dump_in_handler(struct pt_regs *regs)
{
	dump_stack();
	barrier();
}

static noinline void dump_through_regs_frame(void)
{
	unwind_test_regs_frame(dump_in_handler);
	barrier();
}

/* A register frame met on the way is shown in its place, and the trace
 * goes on in the code it interrupted. */
KTEST(dumpstack, register_frames_on_the_stack_are_shown)
{
	static const char *const want[] = {
		"^Call Trace:", "^ dump_in_handler+0x", "^ unwind_test_regs_frame+0x",
		"^RIP: 0010:dump_through_regs_frame+0x", "^RAX: ",
		"^ ktest_dumpstack_register_frames_on_the_stack_are_shown+0x", "^ ktest_run_all+0x",
	};
	u64 seq = prb_next_seq(prb);

	dump_through_regs_frame();
	KTEST_EXPECT_EQ(t, records_in_order(seq, want, ARRAY_SIZE(want)), (int)ARRAY_SIZE(want));
}

static noinline void warn_site(int value)
{
	WARN(value == 8, "warn_site value %d\n", value);
	barrier();
}

static noinline void warn_caller(int value)
{
	warn_site(value);
	barrier();
}

/* The report of a trapped warning: the cut line and message first, then
 * the header naming the site, the modules, the registers with the code and
 * the trace of the callers, the end marker; the taint stays. */
KTEST(dumpstack, warning_report_names_the_site_and_its_callers)
{
	ktest_expect_warnings(t, 1); /* the warning whose report it reads */
	static const char *const want[] = {
		"------------[ cut here ]------------",
		"warn_site value 8",
		"WARNING: CPU: 0 PID: 1 at arch/x86/kernel/tests/dumpstack_ktest.cpp:",
		"Modules linked in:",
		"CPU: 0 UID: 0 PID: 1 Comm: swapper/0 Tainted: ",
		"RIP: 0010:warn_site",
		"Code: ",
		"RSP: ",
		"RAX: ",
		"^Call Trace:",
		"^ <TASK>",
		"^ warn_caller",
		"^ ktest_dumpstack_warning_report_names_the_site_and_its_callers+0x",
		"^ ktest_run_all+0x",
		"^ </TASK>",
		"---[ end trace 0000000000000000 ]---",
	};
	unsigned long saved = tainted_mask;
	u64 seq = prb_next_seq(prb);

	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	warn_caller(8);
	KTEST_EXPECT_EQ(t, records_in_order(seq, want, ARRAY_SIZE(want)), (int)ARRAY_SIZE(want));
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
	tainted_mask = saved;
}

/* A call through a null function pointer: the oops shows RIP 0 and the
 * trace still starts at the caller (the fault's frame is just a return
 * address on top of the stack). Ends the run. */
static void (*volatile null_function)(void);

KTEST_DESTRUCTIVE(fatal, null_call)
{
	null_function();
	barrier();
}
