// Kprobes in the running kernel: probes and return probes hit from every
// processor at once, the text restored byte for byte afterwards, the
// places probes are refused, aggregates, the emulated and stepped
// instructions, the global switch, the listing and the slot pages.
#include <arch/insn.h>
#include <arch/sections.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/jump_label.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/kprobes.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/ktest_text.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/static_call.h>
#include <korvu/string.h>

#include "probe_callers.h"

// Instructions with known encodings, each at a labelled address.
asm(".pushsection .text\n"
    ".globl kpt_call_fn\n.type kpt_call_fn, @function\n"
    "kpt_call_fn:\n"
    ".globl kpt_call_insn\nkpt_call_insn:\n"
    "	call kpt_callee\n"
    "	ret\n"
    ".size kpt_call_fn, . - kpt_call_fn\n"
    ".globl kpt_callee\n.type kpt_callee, @function\n"
    "kpt_callee:\n"
    "	movl $7, %eax\n"
    "	ret\n"
    ".size kpt_callee, . - kpt_callee\n"
    ".globl kpt_jecxz_fn\n.type kpt_jecxz_fn, @function\n"
    "kpt_jecxz_fn:\n"
    "	movl %edi, %ecx\n"
    ".globl kpt_jecxz_insn\nkpt_jecxz_insn:\n"
    "	jecxz 1f\n"
    ".globl kpt_jecxz_fall\nkpt_jecxz_fall:\n"
    "	movl $1, %eax\n"
    "	ret\n"
    ".globl kpt_jecxz_taken\nkpt_jecxz_taken:\n"
    "1:	movl $2, %eax\n"
    "	ret\n"
    ".size kpt_jecxz_fn, . - kpt_jecxz_fn\n"
    ".globl kpt_loop_fn\n.type kpt_loop_fn, @function\n"
    "kpt_loop_fn:\n"
    "	movq %rdi, %rcx\n"
    ".globl kpt_loop_insn\nkpt_loop_insn:\n"
    "	loop 1f\n"
    "	movq %rcx, %rax\n"
    "	ret\n"
    "1:	movq $-1, %rax\n"
    "	ret\n"
    ".size kpt_loop_fn, . - kpt_loop_fn\n"
    ".globl kpt_long_fn\n.type kpt_long_fn, @function\n"
    "kpt_long_fn:\n"
    ".globl kpt_insn14\nkpt_insn14:\n"
    "	.byte 0x2e, 0x2e, 0x2e\n"
    "	movq $5, kpt_var(%rip)\n"
    ".globl kpt_insn15\nkpt_insn15:\n"
    "	.byte 0x2e, 0x2e, 0x2e, 0x2e\n"
    "	movq $6, kpt_var(%rip)\n"
    ".globl kpt_ud2\nkpt_ud2:\n"
    "	ret\n"
    "	ud2\n"
    ".globl kpt_farjmp\nkpt_farjmp:\n"
    "	ljmp *(%rax)\n"
    ".size kpt_long_fn, . - kpt_long_fn\n"
    ".popsection\n");

extern "C" {
// Defined with C linkage so that the assembly above can store to it by plain name. kpt_long_fn
// writes 5 and then 6, so 6 afterwards shows that execution got past both moves.
unsigned long kpt_var;
int kpt_call_fn(void);
int kpt_callee(void);
int kpt_jecxz_fn(unsigned int ecx);
long kpt_loop_fn(unsigned long rcx);
void kpt_long_fn(void);
// Labels inside the functions, declared as arrays so that the bare name is the address of the
// instruction.
extern char kpt_call_insn[], kpt_jecxz_insn[], kpt_jecxz_fall[], kpt_jecxz_taken[], kpt_loop_insn[];
extern char kpt_insn14[], kpt_insn15[], kpt_ud2[], kpt_farjmp[];
}

// Probed by name: C names, as the symbol table holds them.
extern "C" {
// noinline and noipa keep each use a real call. A copy inlined or folded at the caller would never
// reach the probed instructions, and the hit counts would fall short.
static noinline __attribute__((noipa)) int kpt_target(int x)
{
	barrier();
	return x * 3 + 1;
}

static noinline __attribute__((noipa)) int kpt_inner(int x)
{
	barrier();
	return x + 100;
}
}

namespace kprobes_ktest {

// Not called here: it exists for the bug-table entry its WARN_ON leaves, which warn_site looks up.
static noinline __attribute__((noipa)) void kpt_warns(int x) { WARN_ON(x == 12345); }

// The first instruction after a function's call site: a breakpoint
// probe's place.
static u8 *after_site(void *fn)
{
	// The search covers a few bytes, so a site that does not start on the very first byte is found
	// too. Without a site the lookup gives 0 and the function's own start is used.
	unsigned long site = ftrace_location_range((unsigned long)fn, (unsigned long)fn + 4);

	return (u8 *)(site ? site + MCOUNT_INSN_SIZE : (unsigned long)fn);
}

// Shared by handlers that run on several processors at once, hence atomic. A case zeroes the
// counters it checks before making the calls it counts.
static atomic_long_t pre_hits, post_hits, ret_hits, ret_bad;

// Returning 0 lets the probed instruction go ahead; compare skip_to_taken, which returns 1.
static int count_pre(struct kprobe *p, struct pt_regs *regs)
{
	atomic_long_inc(&pre_hits);
	return 0;
}

static void count_post(struct kprobe *p, struct pt_regs *regs, unsigned long flags) { atomic_long_inc(&post_hits); }

// Per-call storage in the return-probe instance. Calls running at the same time each keep their
// own argument, which one global could not do.
struct entry_arg {
	long arg;
};

// RDI holds the first integer argument on entry, and the function is free to overwrite it, so it
// is saved now for ret_seen. Returning 0 keeps the return hooked for this call.
static int ret_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	((struct entry_arg *)ri->data)->arg = (long)regs->di;
	return 0;
}

// Runs as the probed call returns, pairing the result in RAX with the argument that ret_entry
// stored in the same instance.
static int ret_seen(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	long arg = ((struct entry_arg *)ri->data)->arg;

	atomic_long_inc(&ret_hits);
	// An int result defines just the low half of RAX, so it is cut to int and sign-extended before
	// the comparison: argument 41 must give 124. The ip must be the caller's real return address,
	// not that of the return hook.
	if ((long)(int)regs->ax != arg * 3 + 1 || regs->ip != get_kretprobe_retaddr(ri))
		atomic_long_inc(&ret_bad);
	return 0;
}

// Calls the target with an argument from the round; true when right.
static bool call_target(unsigned long round)
{
	// Sixteen bits keep the arithmetic far from int overflow: the largest argument, 65535, gives
	// 196606.
	int x = (int)(round & 0xffff);

	return kpt_target(x) == x * 3 + 1;
}

// Three probes sit on one function while callers run it in parallel. Hits plus misses must then
// add up exactly to the number of calls, and the text must end as it began.
KTEST(kprobes, probes_and_return_probes_from_every_cpu)
{
	struct kprobe entry = {}, inside = {};
	struct kretprobe rp = {};
	struct probe_caller *callers;
	unsigned long before, wrong = 0, rounds = 0;
	u8 *bp = after_site((void *)kpt_target);
	u8 saved[32];

	atomic_long_set(&pre_hits, 0);
	atomic_long_set(&post_hits, 0);
	atomic_long_set(&ret_hits, 0);
	atomic_long_set(&ret_bad, 0);
	memcpy(saved, (void *)kpt_target, sizeof(saved));
	// Taken before the first registration, so that the comparison at the end covers whatever the
	// three probes changed in the text.
	before = ktest_text_hash();

	// On the call site (served by the function tracer), on the next
	// instruction (a breakpoint, stepped), and on the return.
	entry.symbol_name = "kpt_target";
	entry.pre_handler = count_pre;
	inside.addr = bp;
	inside.pre_handler = count_pre;
	inside.post_handler = count_post;
	rp.kp.addr = (u8 *)kpt_target;
	rp.handler = ret_seen;
	rp.entry_handler = ret_entry;
	rp.data_size = sizeof(struct entry_arg);
	KTEST_ASSERT_EQ(t, register_kprobe(&entry), 0);
	// These flags are set by registration itself: the name with offset 0 resolves to the entry,
	// where the tracer's call site is.
	KTEST_EXPECT(t, entry.flags & KPROBE_ON_FTRACE);
	KTEST_EXPECT(t, entry.flags & KPROBE_ON_FUNC_ENTRY);
	KTEST_ASSERT_EQ(t, register_kprobe(&inside), 0);
	KTEST_EXPECT(t, !(inside.flags & KPROBE_ON_FTRACE));
	// 0xcc is the one-byte INT3 that now stands in for the first byte of the probed instruction.
	KTEST_EXPECT_EQ(t, *bp, 0xcc);
	KTEST_ASSERT_EQ(t, register_kretprobe(&rp), 0);

	// The callers start after the last registration and are stopped before the first removal, so
	// each counted round passes all three probes. Moving either step would break the exact sums
	// below.
	callers = probe_callers_start(call_target, 64, false, "kprobe_call/%u");
	KTEST_EXPECT(t, callers != nullptr);
	if (callers) {
		msleep(300);
		probe_callers_stop(callers, &rounds, &wrong);
	}
	// One more call from this thread, added to rounds by hand so that the totals still match.
	kpt_target(41);
	rounds++;

	unregister_kretprobe(&rp);
	unregister_kprobe(&inside);
	unregister_kprobe(&entry);

	KTEST_EXPECT_EQ(t, wrong, 0UL);
	KTEST_EXPECT_GT(t, rounds, (unsigned long)num_online_cpus());
	// Each call: the entry probe and the inside probe's pre handler.
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&pre_hits) + entry.nmissed + inside.nmissed, 2 * rounds);
	// A miss on the inside probe loses its pre and its post handler together, so nmissed is added
	// once here. With 1000 rounds and 3 such misses, post_hits is 997, and the sum above is 1997 +
	// 3. The entry probe has no post handler and does not count here.
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&post_hits) + inside.nmissed, rounds);
	// A call that found no free return-probe instance is not hooked on return, and is counted in
	// nmissed instead.
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&ret_hits) + (unsigned long)rp.nmissed, rounds);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ret_bad), 0L);
	KTEST_EXPECT_EQ(t, memcmp(saved, (void *)kpt_target, sizeof(saved)), 0);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);
	// Nothing fires any more.
	atomic_long_set(&pre_hits, 0);
	// The handlers must be out of reach now: the counter was just zeroed and has to stay there.
	kpt_target(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&pre_hits), 0L);
}

static unsigned long first_jump_site(void)
{
	// The unary plus turns the arrays into pointers, so that the comparison is between addresses.
	// An empty table gives 0, which refused_places reports as a failure.
	return +__start___jump_table < +__stop___jump_table ? jump_entry_code(__start___jump_table) : 0;
}

static unsigned long first_static_call_site(void)
{
	struct static_call_site *s = __start_static_call_sites;

	// The entry stores a distance from its own field, not an address: a field at 0x1000 holding
	// 0x200 means 0x1200.
	return s < __stop_static_call_sites ? (unsigned long)&s->addr + s->addr : 0;
}

// The WARN in kpt_warns: its trap's address.
static unsigned long warn_site(void)
{
	// The size starts at 0, so if the lookup supplies none the range is empty, no entry matches
	// and the result is 0.
	unsigned long start = (unsigned long)kpt_warns, size = 0, off = 0;

	kallsyms_lookup_size_offset(start, &size, &off);
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		unsigned long a = (unsigned long)&b->bug_addr_disp + b->bug_addr_disp;

		// Half-open range: an address equal to start + size already belongs to whatever follows.
		if (a >= start && a < start + size)
			return a;
	}
	return 0;
}

KTEST(kprobes, refused_places)
{
	// Static, so that its address is in kernel data, a valid address outside the text.
	static u8 data_byte;
	// One row for each refusal, with the exact error wanted. kpt_ud2 labels a one-byte ret, so + 1
	// lands on the ud2 itself, while kpt_call_insn + 1 falls inside the five-byte call.
	struct {
		const char *what;
		u8 *addr;
		const char *sym;
		unsigned int offset;
		int want;
	} cases[] = {
		{"blacklisted function", (u8 *)kprobe_int3_handler, nullptr, 0, -EINVAL},
		{"entry code", (u8 *)__entry_text_start, nullptr, 0, -EINVAL},
		{"jump-label site", (u8 *)first_jump_site(), nullptr, 0, -EINVAL},
		{"static-call site", (u8 *)first_static_call_site(), nullptr, 0, -EINVAL},
		{"BUG/WARN site", (u8 *)warn_site(), nullptr, 0, -EINVAL},
		{"not text", &data_byte, nullptr, 0, -EINVAL},
		{"unknown symbol", nullptr, "no_such_function_here", 0, -ENOENT},
		{"both address and symbol", (u8 *)kpt_target, "kpt_target", 0, -EINVAL},
		{"neither address nor symbol", nullptr, nullptr, 0, -EINVAL},
		{"inside an instruction", (u8 *)kpt_call_insn + 1, nullptr, 0, -EILSEQ},
		{"ud2", (u8 *)kpt_ud2 + 1, nullptr, 0, -EILSEQ},
		{"far jump", (u8 *)kpt_farjmp, nullptr, 0, -EOPNOTSUPP},
		{"15-byte instruction", (u8 *)kpt_insn15, nullptr, 0, -ENOSPC},
	};

	for (auto &c : cases) {
		struct kprobe p = {};

		// The image records static-call sites only where a call is
		// patched in place; without one there is no such place.
		if (!c.addr && !c.sym && !strcmp(c.what, "static-call site")) {
			pr_info("kprobes_ktest: the image has no static-call site\n");
			continue;
		}
		// A row with neither address nor symbol means that a lookup helper found no site.
		// Registering it would give -EINVAL for the wrong reason and pass, so it is failed here,
		// except in the row that wants exactly that.
		if (!c.addr && !c.sym && strcmp(c.what, "neither address nor symbol")) {
			ktest_fail(t, __FILE__, __LINE__, c.what);
			continue;
		}
		p.addr = c.addr;
		p.symbol_name = c.sym;
		p.offset = c.offset;
		p.pre_handler = count_pre;
		int ret = register_kprobe(&p);

		if (ret != c.want)
			pr_err("kprobes_ktest: %s: got %d, want %d\n", c.what, ret, c.want);
		KTEST_EXPECT_EQ(t, ret, c.want);
		// A probe accepted against expectation must come out again before p goes out of scope, or
		// the kernel would keep a pointer into a dead stack frame.
		if (!ret)
			unregister_kprobe(&p);
	}

	// A 14-byte instruction leaves room for the copy's INT3.
	struct kprobe p14 = {};

	// The move takes 11 bytes and three prefixes make 14. With the one-byte INT3 that fills a
	// 15-byte slot exactly; the 15-byte form in the table would need 16.
	p14.addr = (u8 *)kpt_insn14;
	p14.pre_handler = count_pre;
	KTEST_EXPECT_EQ(t, register_kprobe(&p14), 0);
	unregister_kprobe(&p14);

	// Return probes: not on an entry, on the switch, too much data.
	struct kretprobe r1 = {}, r2 = {}, r3 = {};

	// Past the call site, so this is no longer the function's entry, where a return probe has to
	// sit.
	r1.kp.addr = after_site((void *)kpt_target);
	r1.handler = ret_seen;
	KTEST_EXPECT_EQ(t, register_kretprobe(&r1), -EINVAL);
	r2.kp.symbol_name = "__switch_to";
	r2.handler = ret_seen;
	KTEST_EXPECT_EQ(t, register_kretprobe(&r2), -EINVAL);
	r3.kp.symbol_name = "kpt_target";
	r3.handler = ret_seen;
	r3.data_size = 4097;
	KTEST_EXPECT_EQ(t, register_kretprobe(&r3), -E2BIG);
	// The answer is an error code, not a truth value: 0 means that the place is the entry. With a
	// null address the symbol and offset decide.
	KTEST_EXPECT_EQ(t, kprobe_on_func_entry(nullptr, "kpt_target", 5), -EINVAL);
	KTEST_EXPECT_EQ(t, kprobe_on_func_entry(nullptr, "kpt_target", 0), 0);
}

// The pre handlers below log 1, 2 and 3 for a, b and c. The mask keeps the index inside the array
// if there are more hits than expected, a fifth landing in slot 0, while norder still gives the
// true count. Plain ints do, since the case makes its calls from one thread.
static int order[4], norder;

static int pre_a(struct kprobe *p, struct pt_regs *regs)
{
	order[norder++ & 3] = 1;
	return 0;
}

static int pre_b(struct kprobe *p, struct pt_regs *regs)
{
	order[norder++ & 3] = 2;
	return 0;
}

static int pre_c(struct kprobe *p, struct pt_regs *regs)
{
	order[norder++ & 3] = 3;
	return 0;
}

// First three probes share one address, then a batch fails halfway. Both parts must leave no probe
// behind at that address.
KTEST(kprobes, aggregates_and_batches)
{
	struct kprobe a = {}, b = {}, c = {}, bl = {}, d = {};
	struct kprobe *batch[] = {&a, &b, &bl, &c, &d};
	u8 *bp = after_site((void *)kpt_inner);

	a.addr = b.addr = c.addr = bp;
	a.pre_handler = pre_a;
	b.pre_handler = pre_b;
	c.pre_handler = pre_c;
	KTEST_ASSERT_EQ(t, register_kprobe(&a), 0);
	// Registering the same structure twice warns as well as failing, so the warning has to be
	// announced before the call.
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, register_kprobe(&a), -EINVAL);
	KTEST_ASSERT_EQ(t, register_kprobe(&b), 0);
	KTEST_ASSERT_EQ(t, register_kprobe(&c), 0);
	// With several probes on one address, the lookup gives the aggregate that stands for them, not
	// the first one registered.
	KTEST_EXPECT_NE(t, (void *)get_kprobe(bp), (void *)&a);
	norder = 0;
	KTEST_EXPECT_EQ(t, kpt_inner(1), 101);
	KTEST_EXPECT_EQ(t, norder, 3);
	// The probe registered last runs first, so the log reads 3, 2, 1.
	KTEST_EXPECT_EQ(t, order[0], 3);
	KTEST_EXPECT_EQ(t, order[1], 2);
	KTEST_EXPECT_EQ(t, order[2], 1);
	// A disabled child is skipped; the others still run.
	KTEST_EXPECT_EQ(t, disable_kprobe(&b), 0);
	norder = 0;
	kpt_inner(2);
	KTEST_EXPECT_EQ(t, norder, 2);
	KTEST_EXPECT_EQ(t, enable_kprobe(&b), 0);
	struct kprobe *three[] = {&a, &b, &c};
	unregister_kprobes(three, 3);
	// An aggregate that took a jump (the optimiser may have run by now)
	// leaves once the jump is gone.
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, (void *)get_kprobe(bp), (void *)nullptr);
	KTEST_EXPECT_EQ(t, memcmp(bp, after_site((void *)kpt_inner), 1), 0);
	KTEST_EXPECT_NE(t, *bp, 0xcc);

	// The third of five is refused: the two before are taken back.
	memset(&a, 0, sizeof(a));
	// The structures still carry state from their first registration, so they are cleared before
	// being used again.
	memset(&b, 0, sizeof(b));
	memset(&c, 0, sizeof(c));
	a.addr = bp;
	b.symbol_name = "kpt_inner";
	// Third in the batch array, after a and b; c and d come behind it.
	bl.addr = (u8 *)kprobe_int3_handler;
	c.addr = (u8 *)kpt_callee;
	d.addr = (u8 *)kpt_loop_insn;
	KTEST_EXPECT_EQ(t, register_kprobes(batch, 5), -EINVAL);
	wait_for_kprobe_optimizer();
	KTEST_EXPECT_EQ(t, (void *)get_kprobe(bp), (void *)nullptr);
	KTEST_EXPECT_EQ(t, (void *)get_kprobe(b.addr), (void *)nullptr);
	KTEST_EXPECT_EQ(t, register_kprobes(batch, 0), -EINVAL);
}

// Written by record_post for the case to check after the call. outer_pre also borrows seen_ip, to
// hold a function's result.
static unsigned long seen_ip, seen_top;
static bool post_ran;

// Clears the flag before the instruction runs, so that true afterwards means the post handler ran
// for this very hit.
static int record_pre(struct kprobe *p, struct pt_regs *regs)
{
	post_ran = false;
	return 0;
}

// Sees the registers as the instruction left them: ip is where execution goes next, and sp already
// includes anything it pushed.
static void record_post(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
	seen_ip = regs->ip;
	seen_top = *(unsigned long *)regs->sp;
	post_ran = true;
}

static int skip_to_taken(struct kprobe *p, struct pt_regs *regs)
{
	regs->ip = (unsigned long)kpt_jecxz_taken;
	// Nonzero says that the handler has set ip itself, so the probed instruction must not be run.
	return 1;
}

KTEST(kprobes, emulated_and_stepped_instructions)
{
	struct kprobe p = {};

	// A call is emulated: the return address pushed, ip at the callee.
	p.addr = (u8 *)kpt_call_insn;
	p.pre_handler = record_pre;
	p.post_handler = record_post;
	KTEST_ASSERT_EQ(t, register_kprobe(&p), 0);
	KTEST_EXPECT_EQ(t, kpt_call_fn(), 7);
	KTEST_EXPECT(t, post_ran);
	KTEST_EXPECT_EQ(t, seen_ip, (unsigned long)kpt_callee);
	// The near call is five bytes long, so the return address it pushes is the call's own address
	// plus 5.
	KTEST_EXPECT_EQ(t, seen_top, (unsigned long)kpt_call_insn + 5);
	unregister_kprobe(&p);

	// JECXZ: taken with ECX 0, not otherwise.
	memset(&p, 0, sizeof(p));
	p.addr = (u8 *)kpt_jecxz_insn;
	p.post_handler = record_post;
	KTEST_ASSERT_EQ(t, register_kprobe(&p), 0);
	KTEST_EXPECT_EQ(t, kpt_jecxz_fn(0), 2);
	KTEST_EXPECT_EQ(t, seen_ip, (unsigned long)kpt_jecxz_taken);
	KTEST_EXPECT_EQ(t, kpt_jecxz_fn(5), 1);
	KTEST_EXPECT_EQ(t, seen_ip, (unsigned long)kpt_jecxz_fall);
	unregister_kprobe(&p);

	// A pre handler that moves ip skips the instruction and the post
	// handler.
	memset(&p, 0, sizeof(p));
	p.addr = (u8 *)kpt_jecxz_insn;
	p.pre_handler = skip_to_taken;
	p.post_handler = record_post;
	// Cleared by hand, since skip_to_taken does not do it and the earlier JECXZ hits left it true.
	post_ran = false;
	KTEST_ASSERT_EQ(t, register_kprobe(&p), 0);
	// ECX is 5, so the instruction itself would fall through and return 1; getting 2 shows that
	// the handler's ip was used.
	KTEST_EXPECT_EQ(t, kpt_jecxz_fn(5), 2);
	KTEST_EXPECT(t, !post_ran);
	unregister_kprobe(&p);

	// LOOP with RCX 1 falls through and leaves RCX 0; with 2 it branches.
	memset(&p, 0, sizeof(p));
	p.addr = (u8 *)kpt_loop_insn;
	p.pre_handler = count_pre;
	KTEST_ASSERT_EQ(t, register_kprobe(&p), 0);
	// LOOP decrements RCX before testing it: 1 becomes 0, falls through and is returned as 0,
	// while 2 becomes 1 and branches to the path that returns -1.
	KTEST_EXPECT_EQ(t, kpt_loop_fn(1), 0L);
	KTEST_EXPECT_EQ(t, kpt_loop_fn(2), -1L);
	unregister_kprobe(&p);

	// A 14-byte instruction stepped from its slot (RIP-relative, so
	// re-aimed), ending at the instruction after it.
	memset(&p, 0, sizeof(p));
	p.addr = (u8 *)kpt_insn14;
	p.pre_handler = record_pre;
	p.post_handler = record_post;
	KTEST_ASSERT_EQ(t, register_kprobe(&p), 0);
	// No emulation routine, so this case really covers running the copy in the slot.
	KTEST_EXPECT(t, !p.ainsn.emulate_op);
	kpt_var = 0;
	kpt_long_fn();
	KTEST_EXPECT_EQ(t, kpt_var, 6UL);
	KTEST_EXPECT(t, post_ran);
	KTEST_EXPECT_EQ(t, seen_ip, (unsigned long)kpt_insn15);
	unregister_kprobe(&p);
}

static struct kprobe inner_probe;

// The result goes to seen_ip, where the case checks that the nested call still worked: 5 + 100 =
// 105.
static int outer_pre(struct kprobe *p, struct pt_regs *regs)
{
	// Runs kpt_inner, itself probed, from inside a handler.
	WRITE_ONCE(seen_ip, (unsigned long)kpt_inner(5));
	return 0;
}

KTEST(kprobes, nested_hit_is_missed_but_runs)
{
	struct kprobe outer = {};

	// Static, so anything left from an earlier run has to be cleared before registering.
	inner_probe = {};
	inner_probe.addr = after_site((void *)kpt_inner);
	inner_probe.pre_handler = count_pre;
	outer.addr = after_site((void *)kpt_target);
	outer.pre_handler = outer_pre;
	KTEST_ASSERT_EQ(t, register_kprobe(&inner_probe), 0);
	KTEST_ASSERT_EQ(t, register_kprobe(&outer), 0);
	atomic_long_set(&pre_hits, 0);
	KTEST_EXPECT_EQ(t, kpt_target(2), 7);
	KTEST_EXPECT_EQ(t, seen_ip, 105UL);
	// While one probe's handler is running, a hit on another probe on that processor does not call
	// its handler. It adds to nmissed and the displaced instruction still runs, so pre_hits stays
	// 0.
	KTEST_EXPECT_EQ(t, inner_probe.nmissed, 1UL);
	KTEST_EXPECT_EQ(t, atomic_long_read(&pre_hits), 0L);
	// The same probe hit outside any handler counts as usual.
	kpt_inner(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&pre_hits), 1L);
	unregister_kprobe(&outer);
	unregister_kprobe(&inner_probe);
}

// Points a seq_file at the caller's buffer, so that the listing can be read without opening a
// file.
static int list_text(char *buf, size_t size, bool show_addr, bool blacklist)
{
	struct seq_file m = {};

	m.buf = buf;
	m.size = size;
	if (blacklist)
		kprobes_show_blacklist(&m, show_addr);
	else
		kprobes_show_list(&m, show_addr);
	// The terminator always stays inside the buffer: with size 8192 and a full count of 8192 it
	// goes to index 8191, over the last character.
	buf[min(m.count, size - 1)] = '\0';
	return (int)m.count;
}

KTEST(kprobes, global_switch_and_listing)
{
	struct kprobe a = {}, b = {}, late = {};
	struct kretprobe rp = {};
	char *buf = (char *)kzalloc(8192, GFP_KERNEL);
	u8 *bp = after_site((void *)kpt_target);

	KTEST_ASSERT(t, buf);
	a.addr = bp;
	a.pre_handler = count_pre;
	b.addr = after_site((void *)kpt_inner);
	b.pre_handler = count_pre;
	// Registered but disabled: it appears in the listing, yet no INT3 is planted, now or when the
	// switch comes back on.
	b.flags = KPROBE_DISABLED;
	rp.kp.symbol_name = "kpt_target";
	rp.handler = ret_seen;
	KTEST_ASSERT_EQ(t, register_kretprobe(&rp), 0);
	KTEST_ASSERT_EQ(t, register_kprobe(&a), 0);
	KTEST_ASSERT_EQ(t, register_kprobe(&b), 0);
	KTEST_EXPECT_EQ(t, *b.addr == 0xcc, false);

	list_text(buf, 8192, true, false);
	KTEST_EXPECT(t, strstr(buf, "  k  kpt_target+0x") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "  r  kpt_target+0x0  ") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "[FTRACE]") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "[DISABLED]") != nullptr);
	list_text(buf, 8192, false, false);
	// With addresses hidden, each is shown as zeros: 16 digits and two spaces make the 18
	// characters compared.
	KTEST_EXPECT(t, !strncmp(buf, "0000000000000000  ", 18));
	list_text(buf, 8192, true, true);
	KTEST_EXPECT(t, strstr(buf, "\tkprobe_int3_handler\n") != nullptr);
	list_text(buf, 8192, false, true);
	// Two hidden addresses of 18 characters each, the dash and the tab make 38.
	KTEST_EXPECT(t, !strncmp(buf, "0x0000000000000000-0x0000000000000000\t", 38));

	KTEST_EXPECT_EQ(t, disarm_all_kprobes(), 0);
	KTEST_EXPECT(t, kprobes_all_disarmed);
	// The probe is still registered, but its breakpoint is out of the text.
	KTEST_EXPECT_NE(t, *bp, 0xcc);
	// Registered while the switch is off: it is accepted but left unarmed, and arm_all_kprobes
	// must then pick it up along with the older ones.
	late.addr = (u8 *)kpt_jecxz_insn;
	late.pre_handler = count_pre;
	KTEST_ASSERT_EQ(t, register_kprobe(&late), 0);
	KTEST_EXPECT_NE(t, *(u8 *)kpt_jecxz_insn, 0xcc);
	atomic_long_set(&pre_hits, 0);
	atomic_long_set(&ret_hits, 0);
	kpt_target(1);
	kpt_jecxz_fn(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&pre_hits), 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ret_hits), 0L);

	KTEST_EXPECT_EQ(t, arm_all_kprobes(), 0);
	KTEST_EXPECT(t, !kprobes_all_disarmed);
	// Arming when already armed succeeds and must not disturb the counts below.
	KTEST_EXPECT_EQ(t, arm_all_kprobes(), 0);
	kpt_target(1);
	kpt_jecxz_fn(0);
	kpt_inner(1);
	// One hit from a and one from late; the call to kpt_inner adds none because b is disabled.
	KTEST_EXPECT_EQ(t, atomic_long_read(&pre_hits), 2L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ret_hits), 1L);
	KTEST_EXPECT_NE(t, *b.addr, 0xcc);

	unregister_kprobe(&late);
	unregister_kretprobe(&rp);
	unregister_kprobe(&b);
	unregister_kprobe(&a);
	kfree(buf);
}

// Ordinary zeroed memory is enough, as the case hands slots out and takes them back but never
// executes from them.
static void *page_alloc(void) { return kzalloc(PAGE_SIZE, GFP_KERNEL); }
static void page_free(void *page) { kfree(page); }

KTEST(kprobes, slot_pages_and_garbage)
{
	// A cache of the test's own, so that the counts depend on nothing but the calls made here. It
	// is static because its initialisers take the addresses of its own members.
	static struct kprobe_insn_cache cache = {
		.mutex = __MUTEX_INITIALIZER(cache.mutex),
		.alloc = page_alloc,
		.free = page_free,
		.sym = "kprobe_ktest_page",
		.pages = LIST_HEAD_INIT(cache.pages),
		.insn_size = MAX_INSN_SIZE,
		.nr_garbage = 0,
	};
	// 4096 / 15 = 273, with one byte left over, so the 546 slots requested below fill exactly two
	// pages.
	const int per_page = PAGE_SIZE / MAX_INSN_SIZE;
	u8 **slots = (u8 **)kcalloc(2 * per_page, sizeof(u8 *), GFP_KERNEL);
	int pages, used;

	KTEST_ASSERT(t, slots);
	KTEST_EXPECT_EQ(t, per_page, 273);
	for (int i = 0; i < 2 * per_page; i++) {
		slots[i] = (u8 *)__get_insn_slot(&cache);
		KTEST_ASSERT(t, slots[i]);
	}
	kprobe_insn_cache_counts(&cache, &pages, &used);
	KTEST_EXPECT_EQ(t, pages, 2);
	KTEST_EXPECT_EQ(t, used, 2 * per_page);
	// The second page emptied (clean frees) goes back.
	for (int i = per_page; i < 2 * per_page; i++)
		__free_insn_slot(&cache, slots[i], 0);
	kprobe_insn_cache_counts(&cache, &pages, &used);
	KTEST_EXPECT_EQ(t, pages, 1);
	KTEST_EXPECT_EQ(t, used, per_page);
	// Dirty frees wait for a collection, which the 274th triggers; the
	// collection gives back the second page and keeps the only one.
	slots[per_page] = (u8 *)__get_insn_slot(&cache);
	// The first page is still full, so this slot has to open a second page again.
	KTEST_ASSERT(t, slots[per_page]);
	kprobe_insn_cache_counts(&cache, &pages, &used);
	KTEST_EXPECT_EQ(t, pages, 2);
	for (int i = 0; i < per_page; i++)
		__free_insn_slot(&cache, slots[i], 1);
	KTEST_EXPECT_EQ(t, cache.nr_garbage, per_page);
	kprobe_insn_cache_counts(&cache, &pages, &used);
	// Slots freed dirty still count as used until they are collected: 273 of them plus the one on
	// the second page make 274.
	KTEST_EXPECT_EQ(t, used, per_page + 1);
	// This takes the garbage to 274, more than the 273 that one page holds, and the collection
	// runs inside this call.
	__free_insn_slot(&cache, slots[per_page], 1);
	KTEST_EXPECT_EQ(t, cache.nr_garbage, 0);
	kprobe_insn_cache_counts(&cache, &pages, &used);
	KTEST_EXPECT_EQ(t, pages, 1);
	KTEST_EXPECT_EQ(t, used, 0);
	kfree(slots);
}

} // namespace kprobes_ktest
