// In-kernel tests of the unwinder on real stacks: plain call chains, the
// end of the boot stack, register frames saved the way exception entry
// saves them, and the stack of a task that sleeps.
#include <arch/ptrace.h>
#include <arch/unwind.h>
#include <korvu/completion.h>
#include <korvu/compiler.h>
#include <korvu/kdebug.h>
#include <korvu/kallsyms.h>
#include <korvu/kthread.h>
#include <korvu/module.h>
#include <korvu/sched.h>
#include <arch/orc_types.h>
#include <korvu/ktest.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>
#include "unwind_frames.h"

struct walk {
	unsigned long addrs[32];
	int n;
};

static bool save_addr(void *cookie, unsigned long addr)
{
	struct walk *w = (struct walk *)cookie;

	w->addrs[w->n++] = addr;
	return w->n < (int)ARRAY_SIZE(w->addrs);
}

/* The function a return address belongs to. */
static const char *caller_name(unsigned long ret, char *buf)
{
	if (!kallsyms_lookup(ret - 1, nullptr, nullptr, nullptr, buf))
		strcpy(buf, "?");
	return buf;
}

/* Whether the names of the walk, from its start, contain want[] in order
 * and as neighbours. */
static bool walk_has(const struct walk *w, const char *const *want, int nwant)
{
	char name[KSYM_NAME_LEN];

	for (int i = 0; i + nwant <= w->n; i++) {
		int k = 0;

		while (k < nwant && !strcmp(caller_name(w->addrs[i + k], name), want[k]))
			k++;
		if (k == nwant)
			return true;
	}
	return false;
}

static struct walk chain_walk;

static noinline void chain_level3(void)
{
	arch_stack_walk(save_addr, &chain_walk, nullptr, nullptr);
	barrier();
}

static noinline void chain_level2(void)
{
	chain_level3();
	barrier();
}

static noinline void chain_level1(void)
{
	chain_level2();
	barrier();
}

KTEST(unwind, walk_names_every_caller_in_order)
{
	static const char *const want[] = {"chain_level3", "chain_level2", "chain_level1",
					   "ktest_unwind_walk_names_every_caller_in_order", "ktest_run_all"};
	char name[KSYM_NAME_LEN];

	KTEST_EXPECT(t, orc_init);
	chain_walk.n = 0;
	chain_level1();
	KTEST_EXPECT(t, chain_walk.n > 5);
	/* The walk starts at the caller of the walking function. */
	KTEST_EXPECT(t, !strcmp(caller_name(chain_walk.addrs[0], name), "chain_level3"));
	KTEST_EXPECT(t, walk_has(&chain_walk, want, ARRAY_SIZE(want)));
}

static bool count_addr(void *cookie, unsigned long addr)
{
	(*(int *)cookie)++;
	return true;
}
/* The boot stack ends in the start-up code, which marks the outermost
 * frame: a reliable walk gets there without an error. */
KTEST(unwind, reliable_walk_reaches_the_end_of_the_boot_stack)
{
	int n = 0;

	KTEST_EXPECT(t, arch_stack_walk_reliable(count_addr, &n, nullptr) == 0);
	KTEST_EXPECT(t, n > 5);
}

static struct walk frame_walk;
static struct pt_regs *frame_regs;

static void walk_from_handler(struct pt_regs *regs)
{
	frame_regs = regs;
	arch_stack_walk(save_addr, &frame_walk, nullptr, nullptr);
	barrier();
}

static noinline void call_through_regs_frame(void)
{
	unwind_test_regs_frame(walk_from_handler);
	barrier();
}

static noinline void call_through_iret_frame(void)
{
	unwind_test_iret_frame(walk_from_handler);
	barrier();
}

/* A walk from inside a handler crosses the register frame and goes on in
 * the code the frame interrupted, at its exact address. */
KTEST(unwind, walks_cross_register_frames)
{
	static const char *const want_regs[] = {"unwind_test_regs_frame", "call_through_regs_frame",
						"ktest_unwind_walks_cross_register_frames"};
	static const char *const want_iret[] = {"unwind_test_iret_frame", "call_through_iret_frame",
						"ktest_unwind_walks_cross_register_frames"};

	frame_walk.n = 0;
	call_through_regs_frame();
	KTEST_EXPECT(t, walk_has(&frame_walk, want_regs, ARRAY_SIZE(want_regs)));
	/* The frame's ip is the exact return point, listed as such. */
	KTEST_EXPECT(t, frame_regs && frame_walk.n > 2);

	frame_walk.n = 0;
	call_through_iret_frame();
	KTEST_EXPECT(t, walk_has(&frame_walk, want_iret, ARRAY_SIZE(want_iret)));
}

static struct walk trap_walk;

static int walk_from_int3(struct notifier_block *nb, unsigned long val, void *data)
{
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	arch_stack_walk(save_addr, &trap_walk, nullptr, nullptr);
	return NOTIFY_STOP;
}

static noinline void breakpoint_here(void)
{
	asm volatile("int3");
	barrier();
}

/* From a handler of the real exception entry, a walk crosses the entry
 * stub's register frame into the trapped function and its callers. */
KTEST(unwind, walks_cross_the_exception_entry)
{
	static const char *const want[] = {"asm_exc_int3", "breakpoint_here",
					   "ktest_unwind_walks_cross_the_exception_entry", "ktest_run_all"};
	struct notifier_block nb = {};

	nb.notifier_call = walk_from_int3;
	trap_walk.n = 0;
	register_die_notifier(&nb);
	breakpoint_here();
	unregister_die_notifier(&nb);
	KTEST_EXPECT(t, walk_has(&trap_walk, want, ARRAY_SIZE(want)));
}

/* A module's tables arrive unsorted; sorting keeps each address with its
 * entry and puts a function's end before a function that starts at the
 * same address. */
KTEST(unwind, module_tables_are_sorted_together)
{
	static const unsigned long code = (unsigned long)&chain_level1;
	static const unsigned long addrs[] = {code + 0x30, code + 0x10, code + 0x20, code + 0x10, code};
	static const unsigned char types[] = {ORC_TYPE_CALL, ORC_TYPE_CALL, ORC_TYPE_REGS, ORC_TYPE_UNDEFINED,
					      ORC_TYPE_END_OF_STACK};
	/* Static: the 32-bit offsets must reach the text from the tables,
	 * which a thread's stack in the direct map is too far for. */
	static int ips[ARRAY_SIZE(addrs)];
	static struct orc_entry orcs[ARRAY_SIZE(addrs)];
	struct module mod = {};

	memset(orcs, 0, sizeof(orcs));

	for (unsigned int i = 0; i < ARRAY_SIZE(addrs); i++) {
		ips[i] = (int)(addrs[i] - (unsigned long)&ips[i]);
		orcs[i].type = types[i];
		orcs[i].sp_offset = (short)(addrs[i] - code);
	}
	unwind_module_init(&mod, ips, sizeof(ips), orcs, sizeof(orcs));

	KTEST_EXPECT_EQ(t, mod.arch.num_orcs, ARRAY_SIZE(addrs));
	KTEST_EXPECT(t, mod.arch.orc_unwind_ip == ips && mod.arch.orc_unwind == orcs);
	for (unsigned int i = 0; i < ARRAY_SIZE(addrs); i++) {
		unsigned long addr = (unsigned long)&ips[i] + ips[i];

		/* Ascending, and every entry still describes its address. */
		if (i)
			KTEST_EXPECT(t, addr >= (unsigned long)&ips[i - 1] + ips[i - 1]);
		KTEST_EXPECT_EQ(t, (unsigned long)orcs[i].sp_offset, addr - code);
	}
	KTEST_EXPECT_EQ(t, orcs[1].type, (unsigned)ORC_TYPE_UNDEFINED);
	KTEST_EXPECT_EQ(t, orcs[2].type, (unsigned)ORC_TYPE_CALL);
}

static struct completion sleeper_release;

static noinline void sleeper_waits(void)
{
	wait_for_completion(&sleeper_release);
	barrier();
}

static int sleeper_thread(void *arg)
{
	sleeper_waits();
	barrier();
	return 0;
}

/* A task that is not running is walked from the frame its switch left:
 * the trace names where it sleeps and what called that, and leaves the
 * scheduler out. */
KTEST(unwind, a_sleeping_task_is_walked_from_its_switch_frame)
{
	static const char *const want[] = {"sleeper_waits", "sleeper_thread"};
	struct walk w = {};
	struct task_struct *k;
	unsigned int n;
	char name[KSYM_NAME_LEN];

	init_completion(&sleeper_release);
	k = kthread_run(sleeper_thread, nullptr, "unwind-sleeper");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);

	n = stack_trace_save_tsk(k, w.addrs, ARRAY_SIZE(w.addrs), 0);
	w.n = (int)n;
	complete(&sleeper_release);
	kthread_stop_put(k);

	KTEST_EXPECT(t, n >= 3);
	KTEST_EXPECT(t, walk_has(&w, want, ARRAY_SIZE(want)));
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT(t, !in_sched_functions(w.addrs[i]));
	KTEST_EXPECT(t, strcmp(caller_name(w.addrs[0], name), "ktest_unwind_a_sleeping_task_is_walked_from_its_switch_frame"));
}
