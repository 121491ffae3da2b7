// Jump-optimised kprobes in the running kernel: a probe's breakpoint
// becomes a jump into its detour while every processor runs through it,
// the handlers see the same registers either way, a breakpoint or a post
// handler in the replaced bytes takes the jump away, the switch turns
// every jump back into a breakpoint, and sites the jump cannot take keep
// their breakpoint. Also the probe on a function's call site.
#include <arch/asm.h>
#include <arch/extable_fixup_types.h>
#include <arch/insn.h>
#include <arch/processor-flags.h>
#include <arch/segment.h>
#include <arch/text-patching.h>
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/kprobes.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "probe_callers.h"

// Known encodings, with no label inside a function (the symbol table
// would end the function there). kpo_fn: 3 + 4 bytes before the second
// add, so a probe on its start replaces two whole instructions.
asm(".pushsection .text\n"
    ".globl kpo_fn\n.type kpo_fn, @function\n"
    "kpo_fn:\n"
    "	movq %rdi, %rax\n"
    "	addq $1, %rax\n"
    "	addq $2, %rax\n"
    "	ret\n"
    ".size kpo_fn, . - kpo_fn\n"
    // Fewer than five bytes from the probe to the end.
    ".globl kpo_short\n.type kpo_short, @function\n"
    "kpo_short:\n"
    "	movq %rdi, %rax\n"
    "	incq %rax\n"
    "	ret\n"
    ".size kpo_short, . - kpo_short\n"
    // A jump back to the probe's address + 3.
    ".globl kpo_jump_in\n.type kpo_jump_in, @function\n"
    "kpo_jump_in:\n"
    "	movq %rdi, %rax\n"
    "1:	addq $1, %rax\n"
    "	cmpq $10, %rax\n"
    "	jb 1b\n"
    "	ret\n"
    ".size kpo_jump_in, . - kpo_jump_in\n"
    // An exception-table entry far from the probe.
    ".globl kpo_fixup\n.type kpo_fixup, @function\n"
    "kpo_fixup:\n"
    "	movq %rdi, %rax\n"
    "	addq $1, %rax\n"
    "	addq $2, %rax\n"
    "2:	movq (%rsi), %rdx\n"
    "3:	ret\n" _ASM_EXTABLE(2b, 3b)
    ".size kpo_fixup, . - kpo_fixup\n"
    // A call among the replaced bytes cannot run from a copy.
    ".globl kpo_calls\n.type kpo_calls, @function\n"
    "kpo_calls:\n"
    "	movq %rdi, %rax\n"
    "	call kpo_leaf\n"
    "	ret\n"
    ".size kpo_calls, . - kpo_calls\n"
    ".globl kpo_leaf\n.type kpo_leaf, @function\n"
    "kpo_leaf:\n"
    "	addq $3, %rax\n"
    "	ret\n"
    ".size kpo_leaf, . - kpo_leaf\n"
    ".popsection\n");

extern "C" {
long kpo_fn(long x);
long kpo_short(long x);
long kpo_jump_in(long x);
long kpo_fixup(long x, const long *p);
long kpo_calls(long x);

static noinline __attribute__((noipa)) int kpo_traced(int x)
{
	barrier();
	return x + 5;
}
}

namespace optprobes_ktest {

static atomic_long_t hits, post_hits;
static bool bump_di;
static struct pt_regs seen;

static int record_pre(struct kprobe *p, struct pt_regs *regs)
{
	atomic_long_inc(&hits);
	seen = *regs;
	if (READ_ONCE(bump_di))
		regs->di += 100;
	return 0;
}

static int count_pre(struct kprobe *p, struct pt_regs *regs)
{
	atomic_long_inc(&hits);
	return 0;
}

static void count_post(struct kprobe *p, struct pt_regs *regs, unsigned long flags) { atomic_long_inc(&post_hits); }

// /proc/sys/debug/kprobes-optimization through its handler.
static const struct ctl_table optimization_table = {.procname = "kprobes-optimization",
						    .data = &sysctl_kprobes_optimization,
						    .maxlen = sizeof(int),
						    .mode = 0644,
						    .proc_handler = proc_kprobes_optimization_handler,
						    .extra1 = SYSCTL_ZERO,
						    .extra2 = SYSCTL_ONE};

static int write_optimization(const char *text)
{
	char buf[8];
	size_t len = strlen(text);
	loff_t pos = 0;

	strscpy(buf, text, sizeof(buf));
	return proc_kprobes_optimization_handler(&optimization_table, 1, buf, &len, &pos);
}

static int read_optimization(char *buf, size_t size)
{
	size_t len = size - 1;
	loff_t pos = 0;
	int ret = proc_kprobes_optimization_handler(&optimization_table, 0, buf, &len, &pos);

	buf[ret ? 0 : len] = '\0';
	return ret;
}

// Whether addr holds a jump into a detour buffer.
static bool jumps_to_detour(const u8 *addr)
{
	s32 rel;

	if (addr[0] != JMP32_INSN_OPCODE)
		return false;
	memcpy(&rel, addr + 1, sizeof(rel));
	return __is_insn_slot_addr(&kprobe_optinsn_slots, (unsigned long)addr + JMP32_INSN_SIZE + rel);
}

static bool listed_optimized(void)
{
	char *buf = (char *)kzalloc(8192, GFP_KERNEL);
	struct seq_file m = {};
	bool ret;

	if (!buf)
		return false;
	m.buf = buf;
	m.size = 8192;
	kprobes_show_list(&m, true);
	buf[min(m.count, (size_t)8191)] = '\0';
	ret = strstr(buf, "kpo_fn+0x0") && strstr(buf, "[OPTIMIZED]");
	kfree(buf);
	return ret;
}

// Calls the probed function with an argument from the round; true when
// right.
static bool call_probed_fn(unsigned long round)
{
	long x = (long)(round & 0xffff);

	return kpo_fn(x) == x + 3;
}

// Every processor runs through the probe while its breakpoint becomes a
// jump, the switch takes the jump away and gives it back, and the probe
// goes: no call goes wrong or unseen, and the text is as before.
KTEST(kprobes, jump_written_and_removed_while_cpus_run)
{
	struct kprobe kp = {};
	struct probe_caller *callers;
	unsigned long rounds = 0, wrong = 0;
	u8 saved[16];

	KTEST_ASSERT(t, kprobes_allow_optimization);
	memcpy(saved, (void *)kpo_fn, sizeof(saved));
	atomic_long_set(&hits, 0);
	kp.addr = (u8 *)kpo_fn;
	kp.pre_handler = count_pre;
	// A sleep now and then: jumps are written only once every task has
	// scheduled of its own accord.
	callers = probe_callers_start(call_probed_fn, 256, true, "kpo_call/%u");
	KTEST_ASSERT(t, callers);
	msleep(20);
	KTEST_EXPECT_EQ(t, register_kprobe(&kp), 0);
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	KTEST_EXPECT(t, get_kprobe((void *)kpo_fn)->flags & KPROBE_OPTIMIZED);
	msleep(50);
	KTEST_EXPECT_EQ(t, write_optimization("0"), 0);
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
	msleep(50);
	KTEST_EXPECT_EQ(t, write_optimization("1"), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	msleep(50);
	unregister_kprobe(&kp);
	wait_for_kprobe_optimizer();
	msleep(20);
	probe_callers_stop(callers, &rounds, &wrong);
	KTEST_EXPECT_EQ(t, wrong, 0UL);
	KTEST_EXPECT_GT(t, rounds, 0UL);
	KTEST_EXPECT_GT(t, (unsigned long)atomic_long_read(&hits) + kp.nmissed, 0UL);
	KTEST_EXPECT_LE(t, (unsigned long)atomic_long_read(&hits), rounds);
	KTEST_EXPECT_EQ(t, memcmp(saved, (void *)kpo_fn, sizeof(saved)), 0);
}

// Rounds of the case below: CI's boots run 40, the long boot
// (label soak) 2,000.
static int removal_rounds = 40;

static int __init removal_rounds_setup(char *s) { return !kstrtoint(s, 0, &removal_rounds); }
__setup("kprobes_removal_rounds=", removal_rounds_setup);

// A breakpoint probe registered and removed over and over while every
// processor calls through it: no processor meets the breakpoint once the
// probe is gone (an emulator that translated the breakpoint just as it
// was taken away would run the stale copy and trap with no probe left).
KTEST(kprobes, removed_breakpoint_is_not_met_again)
{
	struct probe_caller *callers;
	unsigned long rounds = 0, wrong = 0;
	int ret = 0;

	KTEST_ASSERT_EQ(t, write_optimization("0"), 0);
	atomic_long_set(&hits, 0);
	callers = probe_callers_start(call_probed_fn, 1024, false, "kpo_call/%u");
	for (int i = 0; callers && i < removal_rounds && !ret; i++) {
		struct kprobe kp = {};

		kp.addr = (u8 *)kpo_fn;
		kp.pre_handler = count_pre;
		ret = register_kprobe(&kp);
		udelay(50);
		if (!ret)
			unregister_kprobe(&kp);
	}
	if (callers)
		probe_callers_stop(callers, &rounds, &wrong);
	KTEST_EXPECT_EQ(t, write_optimization("1"), 0);
	KTEST_EXPECT(t, callers != nullptr);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, wrong, 0UL);
	KTEST_EXPECT_GT(t, (unsigned long)atomic_long_read(&hits), 0UL);
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
}

static noinline __attribute__((noipa)) long call_probed(long x) { return kpo_fn(x) + 0; }

// The same call seen through the breakpoint and through the jump: the
// same frame, and a changed register takes effect in both.
KTEST(kprobes, jump_shows_the_breakpoint_frame)
{
	struct kprobe kp = {};
	struct pt_regs by_int3, by_jump;
	char text[8];

	kp.addr = (u8 *)kpo_fn;
	kp.pre_handler = record_pre;
	KTEST_ASSERT_EQ(t, write_optimization("0"), 0);
	KTEST_EXPECT_EQ(t, read_optimization(text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "0\n");
	KTEST_ASSERT_EQ(t, register_kprobe(&kp), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
	KTEST_EXPECT(t, !(get_kprobe((void *)kpo_fn)->flags & KPROBE_OPTIMIZED));
	WRITE_ONCE(bump_di, true);
	atomic_long_set(&hits, 0);
	KTEST_EXPECT_EQ(t, call_probed(7), 110L);
	by_int3 = seen;

	KTEST_ASSERT_EQ(t, write_optimization("1"), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	KTEST_EXPECT(t, listed_optimized());
	// Reading changes nothing.
	KTEST_EXPECT_EQ(t, read_optimization(text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "1\n");
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	// Out of range: refused, nothing changes.
	KTEST_EXPECT_EQ(t, write_optimization("2"), -EINVAL);
	KTEST_EXPECT(t, kprobes_allow_optimization);
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	KTEST_EXPECT_EQ(t, call_probed(7), 110L);
	by_jump = seen;
	WRITE_ONCE(bump_di, false);
	KTEST_EXPECT_EQ(t, call_probed(7), 10L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 3L);

	KTEST_EXPECT_EQ(t, by_int3.ip, (unsigned long)kpo_fn + 1);
	KTEST_EXPECT_EQ(t, by_jump.ip, (unsigned long)kpo_fn + 1);
	KTEST_EXPECT_EQ(t, by_jump.cs, (unsigned long)__KERNEL_CS);
	KTEST_EXPECT_EQ(t, by_jump.sp, by_int3.sp);
	KTEST_EXPECT_EQ(t, by_jump.di, 7UL);
	KTEST_EXPECT_EQ(t, by_int3.di, 7UL);
	KTEST_EXPECT_EQ(t, by_jump.flags & X86_EFLAGS_IF, by_int3.flags & X86_EFLAGS_IF);
	KTEST_EXPECT_EQ(t, by_jump.bp, by_int3.bp);
	// The return address into the caller.
	KTEST_EXPECT_EQ(t, *(unsigned long *)by_jump.sp, *(unsigned long *)by_int3.sp);
	unregister_kprobe(&kp);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
}

// A breakpoint inside the replaced bytes, or a post handler on the
// address, takes the jump away before registering returns; once that
// probe goes the jump comes back.
KTEST(kprobes, probe_in_the_replaced_bytes_takes_the_jump_away)
{
	static const struct {
		int offset;
		bool post;
	} cases[] = {
		{3, false},
		{3, true},
		{0, true},
	};

	for (const auto &c : cases) {
		struct kprobe first = {}, second = {};

		first.addr = (u8 *)kpo_fn;
		first.pre_handler = count_pre;
		second.addr = (u8 *)kpo_fn + c.offset;
		second.pre_handler = count_pre;
		second.post_handler = c.post ? count_post : nullptr;
		KTEST_ASSERT_EQ(t, register_kprobe(&first), 0);
		wait_for_kprobe_optimizer();
		KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));

		KTEST_ASSERT_EQ(t, register_kprobe(&second), 0);
		KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
		KTEST_EXPECT(t, !(get_kprobe((void *)kpo_fn)->flags & KPROBE_OPTIMIZED));
		wait_for_kprobe_optimizer();
		// The first stays a breakpoint while the second is armed.
		KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
		atomic_long_set(&hits, 0);
		atomic_long_set(&post_hits, 0);
		KTEST_EXPECT_EQ(t, kpo_fn(1), 4L);
		KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 2L);
		KTEST_EXPECT_EQ(t, atomic_long_read(&post_hits), c.post ? 1L : 0L);

		unregister_kprobe(&second);
		wait_for_kprobe_optimizer();
		if (!c.post) {
			// The second took a jump of its own; it left the first
			// a breakpoint, which the switch re-queues.
			KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0xcc);
			KTEST_EXPECT_EQ(t, write_optimization("0"), 0);
			KTEST_EXPECT_EQ(t, write_optimization("1"), 0);
			wait_for_kprobe_optimizer();
		}
		KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
		KTEST_EXPECT_EQ(t, get_kprobe((u8 *)kpo_fn + 3), (struct kprobe *)nullptr);
		atomic_long_set(&hits, 0);
		KTEST_EXPECT_EQ(t, kpo_fn(1), 4L);
		KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 1L);
		unregister_kprobe(&first);
		wait_for_kprobe_optimizer();
		KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
	}
}

// Sites a jump cannot take keep their breakpoint and still fire.
KTEST(kprobes, refused_sites_keep_the_breakpoint)
{
	static const long value = 9;
	static const struct {
		const char *what;
		void *addr;
		long (*call)(void);
		long expect;
		bool optimized;
	} cases[] = {
		{"plain", (void *)kpo_fn, [] { return kpo_fn(1); }, 4, true},
		{"last four bytes", (void *)((u8 *)kpo_short + 3), [] { return kpo_short(1); }, 2, false},
		{"jump into the range", (void *)kpo_jump_in, [] { return kpo_jump_in(20); }, 21, false},
		{"exception-table entry", (void *)kpo_fixup, [] { return kpo_fixup(1, &value); }, 4, false},
		{"call in the range", (void *)kpo_calls, [] { return kpo_calls(1); }, 4, false},
	};

	for (const auto &c : cases) {
		struct kprobe kp = {};

		kp.addr = (u8 *)c.addr;
		kp.pre_handler = count_pre;
		KTEST_ASSERT_EQ(t, register_kprobe(&kp), 0);
		wait_for_kprobe_optimizer();
		pr_info("optprobes: %s\n", c.what);
		KTEST_EXPECT_EQ(t, jumps_to_detour((u8 *)c.addr), c.optimized);
		KTEST_EXPECT_EQ(t, *(u8 *)c.addr == 0xcc, !c.optimized);
		atomic_long_set(&hits, 0);
		KTEST_EXPECT_EQ(t, c.call(), c.expect);
		KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 1L);
		unregister_kprobe(&kp);
		wait_for_kprobe_optimizer();
		KTEST_EXPECT_NE(t, *(u8 *)c.addr, 0xcc);
	}
}

// A disabled probe reached through its jump runs nothing; the jump then
// goes, enabling brings it back, and the global switch leaves no jump.
KTEST(kprobes, disabled_and_disarmed_jumps)
{
	struct kprobe kp = {};

	kp.addr = (u8 *)kpo_fn;
	kp.pre_handler = count_pre;
	KTEST_ASSERT_EQ(t, register_kprobe(&kp), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));

	atomic_long_set(&hits, 0);
	KTEST_EXPECT_EQ(t, disable_kprobe(&kp), 0);
	KTEST_EXPECT_EQ(t, kpo_fn(1), 4L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 0L);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
	KTEST_EXPECT_EQ(t, enable_kprobe(&kp), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));
	KTEST_EXPECT_EQ(t, kpo_fn(1), 4L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits), 1L);

	// No jump is left when disarming returns.
	KTEST_EXPECT_EQ(t, disarm_all_kprobes(), 0);
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
	KTEST_EXPECT(t, !(get_kprobe((void *)kpo_fn)->flags & KPROBE_OPTIMIZED));
	KTEST_EXPECT_EQ(t, arm_all_kprobes(), 0);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT(t, jumps_to_detour((u8 *)kpo_fn));

	unregister_kprobe(&kp);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, *(u8 *)kpo_fn, 0x48);
	// The aggregate and its detour are gone (the slot waits as garbage).
	KTEST_EXPECT_EQ(t, get_kprobe((void *)kpo_fn), (struct kprobe *)nullptr);
}

static unsigned long pre_ip, post_ip;

static int ip_pre(struct kprobe *p, struct pt_regs *regs)
{
	pre_ip = regs->ip;
	return 0;
}

static void ip_post(struct kprobe *p, struct pt_regs *regs, unsigned long flags) { post_ip = regs->ip; }

// A probe on a call site is served by the function tracer: the handlers
// see the frame as after a breakpoint on the site and after the site.
KTEST(kprobes, call_site_probe_sees_breakpoint_ips)
{
	struct kprobe kp = {};
	unsigned long site = ftrace_location((unsigned long)kpo_traced);

	if (!site || ftrace_is_dead())
		KTEST_SKIP(t, "no call site");
	kp.addr = (u8 *)site;
	kp.pre_handler = ip_pre;
	kp.post_handler = ip_post;
	KTEST_ASSERT_EQ(t, register_kprobe(&kp), 0);
	KTEST_EXPECT(t, kp.flags & KPROBE_ON_FTRACE);
	pre_ip = post_ip = 0;
	KTEST_EXPECT_EQ(t, kpo_traced(1), 6);
	KTEST_EXPECT_EQ(t, pre_ip, site + 1);
	KTEST_EXPECT_EQ(t, post_ip, site + MCOUNT_INSN_SIZE);
	unregister_kprobe(&kp);
}

} // namespace optprobes_ktest
