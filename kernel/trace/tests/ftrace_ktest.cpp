// Function tracing in the running kernel: every call site switched to the
// trampoline and back while the other processors run traced code, filters
// that choose single functions, the registration rules.
#include <arch/sections.h>
#include <arch/text-patching.h>
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/ftrace.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/vmalloc.h>

namespace ftrace_ktest {

static atomic_long_t hits_a, hits_b;
static unsigned long last_ip_a;

static notrace void count_a(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs)
{
	atomic_long_inc(&hits_a);
	WRITE_ONCE(last_ip_a, ip);
}

static notrace void count_b(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs)
{
	atomic_long_inc(&hits_b);
}

static struct ftrace_ops ops_a = {.func = count_a};
static struct ftrace_ops ops_b = {.func = count_b};

// Traced functions of this file: each begins with a call site.
static noinline int traced_target(int x)
{
	barrier();
	return x + 1;
}

static noinline int traced_other(int x)
{
	barrier();
	return x * 2;
}

// Runs traced code on its processor until told to stop.
struct spinner {
	struct task_struct *task;
	bool stop;
	unsigned long rounds;
};

static int spin_fn(void *data)
{
	struct spinner *s = (struct spinner *)data;

	while (!READ_ONCE(s->stop)) {
		void *p = kmalloc(64, GFP_KERNEL);

		traced_other((int)s->rounds);
		kfree(p);
		s->rounds++;
		cond_resched();
	}
	return 0;
}

static unsigned long hash_bytes(unsigned long h, const void *start, const void *end)
{
	for (const unsigned char *p = (const unsigned char *)start; p < (const unsigned char *)end; p++)
		h = (h ^ *p) * 0x100000001b3UL;
	return h;
}

// The text function tracing writes: every site and the trampolines with
// their patched calls. The rest of the text is not compared: other
// patchers (a static key flipped by deferred work, at start-up or after
// an earlier case) may write it while this case runs.
static unsigned long ftrace_text_hash(void)
{
	unsigned long h = hash_bytes(0xcbf29ce484222325UL, (const void *)__fentry__, ftrace_regs_caller_end);

	mutex_lock(&ftrace_lock);
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			const char *ip = (const char *)pg->records[i].ip;

			h = hash_bytes(h, ip, ip + MCOUNT_INSN_SIZE);
		}
	}
	mutex_unlock(&ftrace_lock);
	return h;
}

// Every record: how many hold the no-op, how many a call to target.
static void count_sites(unsigned long target, unsigned long *nops, unsigned long *calls, unsigned long *total)
{
	*nops = *calls = *total = 0;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			unsigned long ip = pg->records[i].ip;
			unsigned char want[MCOUNT_INSN_SIZE];

			(*total)++;
			if (!memcmp((void *)ip, ftrace_nop_replace(), MCOUNT_INSN_SIZE))
				(*nops)++;
			memcpy(want, ftrace_call_replace(ip, target), MCOUNT_INSN_SIZE);
			if (!memcmp((void *)ip, want, MCOUNT_INSN_SIZE))
				(*calls)++;
		}
	}
}

KTEST(ftrace, every_site_on_and_off_while_cpus_run)
{
	struct spinner *spinners;
	unsigned long nops, calls, total, before;
	unsigned int cpu, n = 0;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	spinners = (struct spinner *)kcalloc(nr_cpu_ids, sizeof(*spinners), GFP_KERNEL);
	KTEST_ASSERT(t, spinners);

	mutex_lock(&ftrace_lock);
	count_sites((unsigned long)ftrace_caller, &nops, &calls, &total);
	mutex_unlock(&ftrace_lock);
	KTEST_ASSERT_GT(t, total, 1000UL);
	KTEST_ASSERT_EQ(t, nops, total);
	before = ftrace_text_hash();

	for_each_online_cpu(cpu) {
		if ((int)cpu == raw_smp_processor_id())
			continue;
		spinners[cpu].task = kthread_create_on_cpu(spin_fn, &spinners[cpu], cpu, "ftrace_spin/%u");
		if (!IS_ERR_OR_NULL(spinners[cpu].task)) {
			wake_up_process(spinners[cpu].task);
			n++;
		} else {
			spinners[cpu].task = nullptr;
		}
	}

	// One ops with an empty filter: every site calls the ops' own
	// trampoline, which calls the ops' callback.
	atomic_long_set(&hits_a, 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_a), 0);
	KTEST_EXPECT_EQ(t, (void *)ftrace_trace_function, (void *)count_a);
	KTEST_EXPECT_NE(t, ops_a.trampoline, 0UL);
	mutex_lock(&ftrace_lock);
	count_sites(ops_a.trampoline, &nops, &calls, &total);
	mutex_unlock(&ftrace_lock);
	KTEST_EXPECT_EQ(t, calls, total);
	traced_target(1);
	msleep(20);
	KTEST_EXPECT_GT(t, atomic_long_read(&hits_a), 0L);

	// A second ops: the trampolines switch to the list function, which
	// serves both; removing it switches back.
	atomic_long_set(&hits_b, 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_b), 0);
	KTEST_EXPECT_EQ(t, (void *)ftrace_trace_function, (void *)ftrace_ops_list_func);
	traced_target(2);
	msleep(20);
	KTEST_EXPECT_GT(t, atomic_long_read(&hits_b), 0L);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_b), 0);
	KTEST_EXPECT_EQ(t, (void *)ftrace_trace_function, (void *)count_a);

	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_a), 0);
	for_each_online_cpu(cpu) {
		if (!spinners[cpu].task)
			continue;
		WRITE_ONCE(spinners[cpu].stop, true);
		kthread_stop(spinners[cpu].task);
		KTEST_EXPECT_GT(t, spinners[cpu].rounds, 0UL);
	}
	kfree(spinners);

	// Back to the no-op everywhere, the records holding only what
	// survives their last user, and the traced text as start-up left it.
	mutex_lock(&ftrace_lock);
	count_sites((unsigned long)ftrace_caller, &nops, &calls, &total);
	unsigned long dirty = 0, touched = 0;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			dirty += (pg->records[i].flags & ~FTRACE_NOCLEAR_FLAGS) != 0;
			touched += (pg->records[i].flags & FTRACE_FL_TOUCHED) != 0;
		}
	}
	mutex_unlock(&ftrace_lock);
	KTEST_EXPECT_EQ(t, nops, total);
	KTEST_EXPECT_EQ(t, dirty, 0UL);
	KTEST_EXPECT_EQ(t, touched, total);
	KTEST_EXPECT_EQ(t, ftrace_text_hash(), before);
	KTEST_EXPECT_EQ(t, ftrace_is_dead(), 0);
	(void)n;
}

KTEST(ftrace, filter_chooses_one_function)
{
	unsigned long site = ftrace_location((unsigned long)traced_target);

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	// The function begins with its site; any byte of the site finds it;
	// the middle of the body is no site.
	KTEST_ASSERT_EQ(t, site, (unsigned long)traced_target);
	KTEST_EXPECT_EQ(t, ftrace_location_range(site + 3, site + 3), site);
	KTEST_EXPECT_EQ(t, ftrace_location(site + MCOUNT_INSN_SIZE + 1), 0UL);
	KTEST_EXPECT_EQ(t, ftrace_text_reserved((void *)(site + 4), (void *)(site + 8)), 1);

	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&ops_a, site + MCOUNT_INSN_SIZE + 1, 0, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)traced_other, 1, 1), -ENOENT);
	char nothing[] = "no_function_has_this_name";
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&ops_a, (unsigned char *)nothing, (int)strlen(nothing), 1), -EINVAL);

	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)traced_target, 0, 1), 0);
	atomic_long_set(&hits_a, 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_a), 0);
	KTEST_EXPECT_EQ(t, ftrace_location((unsigned long)traced_other), (unsigned long)traced_other);
	for (int i = 0; i < 10; i++) {
		traced_target(i);
		traced_other(i);
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 10L);
	KTEST_EXPECT_EQ(t, READ_ONCE(last_ip_a), site);
	// Registering it again is refused (with a warning) and changes nothing.
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, register_ftrace_function(&ops_a), -EBUSY);

	// A glob adds traced_other; '!' takes traced_target away again.
	char glob[] = "*ftrace_ktest*traced_other*";
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&ops_a, (unsigned char *)glob, (int)strlen(glob), 0), 0);
	atomic_long_set(&hits_a, 0);
	traced_target(0);
	traced_other(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 2L);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)traced_target, 1, 0), 0);
	atomic_long_set(&hits_a, 0);
	traced_target(0);
	traced_other(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 1L);

	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_a), 0);
	atomic_long_set(&hits_a, 0);
	traced_other(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 0L);
	ftrace_free_filter(&ops_a);
}

// Single ops get trampolines of their own: a site only one ops traces
// calls that ops' copy, which passes the ops itself; a second ops sends
// the site back to a shared trampoline. A full-register copy resumes the
// function where its callback says and never leaves for a direct
// trampoline.
static struct ftrace_ops *seen_op;
static atomic_long_t own_hits;

static notrace void note_op(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			    struct ftrace_regs *fregs)
{
	atomic_long_inc(&own_hits);
	WRITE_ONCE(seen_op, op);
}

static noinline int redirected_target(int x)
{
	barrier();
	return x + 1;
}

static noinline int redirect_to(int x)
{
	barrier();
	return x + 100;
}

static notrace void redirect(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			     struct ftrace_regs *fregs)
{
	atomic_long_inc(&own_hits);
	fregs->regs.ip = (unsigned long)redirect_to;
}

static struct ftrace_ops ops_own = {.func = note_op};
static struct ftrace_ops ops_redirect = {.func = redirect, .flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY};

static unsigned long site_target(unsigned long site)
{
	unsigned char insn[MCOUNT_INSN_SIZE];
	s32 disp;

	memcpy(insn, (void *)site, sizeof(insn));
	if (insn[0] != CALL_INSN_OPCODE)
		return 0;
	memcpy(&disp, insn + 1, sizeof(disp));
	return site + MCOUNT_INSN_SIZE + (long)disp;
}

KTEST(ftrace, single_ops_call_their_own_trampoline)
{
	unsigned long site = (unsigned long)traced_target, tramp;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_own, site, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_own), 0);
	tramp = ops_own.trampoline;
	KTEST_ASSERT_NE(t, tramp, 0UL);
	KTEST_EXPECT(t, ops_own.flags & FTRACE_OPS_FL_ALLOC_TRAMP);
	KTEST_EXPECT_EQ(t, site_target(site), tramp);
	KTEST_EXPECT(t, is_ftrace_trampoline(tramp));
	KTEST_EXPECT(t, is_ftrace_trampoline(tramp + ops_own.trampoline_size - 1));
	KTEST_EXPECT(t, !is_ftrace_trampoline(tramp + ops_own.trampoline_size));
	KTEST_EXPECT(t, kernel_text_address(tramp));
	atomic_long_set(&own_hits, 0);
	WRITE_ONCE(seen_op, nullptr);
	KTEST_EXPECT_EQ(t, traced_target(1), 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&own_hits), 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen_op), &ops_own);

	// Two users: the shared trampoline; back to the copy after.
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_b, site, 0, 1), 0);
	atomic_long_set(&hits_b, 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_b), 0);
	KTEST_EXPECT_NE(t, site_target(site), tramp);
	KTEST_EXPECT_NE(t, site_target(site), ops_b.trampoline);
	traced_target(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&own_hits), 2L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_b), 1L);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_b), 0);
	ftrace_free_filter(&ops_b);
	KTEST_EXPECT_EQ(t, site_target(site), tramp);
	traced_target(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&own_hits), 3L);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_own), 0);
	ftrace_free_filter(&ops_own);

	// The full-register copy: the exit into a direct trampoline is gone,
	// and a new resume address is taken.
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_redirect, (unsigned long)redirected_target, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_redirect), 0);
	tramp = ops_redirect.trampoline;
	KTEST_ASSERT_NE(t, tramp, 0UL);
	KTEST_EXPECT_EQ(t, site_target((unsigned long)redirected_target), tramp);
	const unsigned char *jmp =
		(const unsigned char *)tramp + ((unsigned long)ftrace_regs_caller_jmp - (unsigned long)ftrace_regs_caller);
	KTEST_EXPECT_EQ(t, jmp[0], 0x66);
	KTEST_EXPECT_EQ(t, jmp[1], 0x90);
	atomic_long_set(&own_hits, 0);
	KTEST_EXPECT_EQ(t, redirected_target(1), 101);
	KTEST_EXPECT_EQ(t, atomic_long_read(&own_hits), 1L);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_redirect), 0);
	ftrace_free_filter(&ops_redirect);
	KTEST_EXPECT_EQ(t, redirected_target(1), 2);
}

// A callback that calls a traced function is entered again at most once
// from itself in the same context: the transition bit lets one nested
// call through (an interrupt that has not raised the preemption count
// yet looks the same), the next one is refused.
static int depth, max_depth;
static atomic_long_t recursing_calls;

static notrace void calls_traced(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				 struct ftrace_regs *fregs)
{
	atomic_long_inc(&recursing_calls);
	if (++depth > max_depth)
		max_depth = depth;
	traced_other(1);
	depth--;
}

static struct ftrace_ops ops_recursing = {.func = calls_traced, .flags = FTRACE_OPS_FL_RECURSION};

KTEST(ftrace, callback_recursion_is_bounded)
{
	char both[] = "*ftrace_ktest*traced_*";

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter(&ops_recursing, (unsigned char *)both, (int)strlen(both), 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_recursing), 0);
	KTEST_EXPECT_EQ(t, (void *)ftrace_trace_function, (void *)ftrace_ops_assist_func);
	preempt_disable();
	traced_target(3);
	preempt_enable();
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_recursing), 0);
	KTEST_EXPECT_GE(t, max_depth, 1);
	KTEST_EXPECT_LE(t, max_depth, 2);
	KTEST_EXPECT_GE(t, atomic_long_read(&recursing_calls), 1L);
	KTEST_EXPECT_LE(t, atomic_long_read(&recursing_calls), 3L);
	ftrace_free_filter(&ops_recursing);
}


// /proc/sys/kernel/ftrace_enabled through its handler.
static int write_enabled(const char *text)
{
	static const struct ctl_table table = {.procname = "ftrace_enabled", .data = &ftrace_enabled,
					       .maxlen = sizeof(int), .mode = 0644,
					       .proc_handler = ftrace_enable_sysctl};
	char buf[8];
	size_t len = strlen(text);
	loff_t pos = 0;

	strscpy(buf, text, sizeof(buf));
	return ftrace_enable_sysctl(&table, 1, buf, &len, &pos);
}

static struct ftrace_ops ops_permanent = {.func = count_b, .flags = FTRACE_OPS_FL_PERMANENT};

KTEST(ftrace, enabled_switch_and_permanent_clients)
{
	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)traced_target, 0, 1), 0);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_permanent, (unsigned long)traced_other, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_a), 0);

	// Off: the client stays registered but its function is no longer
	// patched; on again, it is.
	KTEST_EXPECT_EQ(t, write_enabled("0"), 0);
	KTEST_EXPECT_EQ(t, ftrace_enabled, 0);
	KTEST_EXPECT_EQ(t, memcmp((void *)traced_target, ftrace_nop_replace(), MCOUNT_INSN_SIZE), 0);
	atomic_long_set(&hits_a, 0);
	traced_target(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 0L);
	// A permanent client cannot register while tracing is off.
	KTEST_EXPECT_EQ(t, register_ftrace_function(&ops_permanent), -EBUSY);
	KTEST_EXPECT_EQ(t, write_enabled("1"), 0);
	traced_target(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 1L);

	// While one is registered, tracing cannot be switched off.
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_permanent), 0);
	KTEST_EXPECT_EQ(t, write_enabled("0"), -EBUSY);
	KTEST_EXPECT_EQ(t, ftrace_enabled, 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_permanent), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_a), 0);
	ftrace_free_filter(&ops_a);
	ftrace_free_filter(&ops_permanent);
}

// Direct calls: a function used by a direct client alone calls the
// client's trampoline from its site; shared with another client it goes
// through the full-register trampoline and still reaches the direct one
// once per call; a retarget takes every later call elsewhere.
extern "C" {
unsigned long direct_hits_a, direct_hits_b;
void direct_tramp_a(void);
void direct_tramp_b(void);
}
asm(".pushsection .text\n"
    ".globl direct_tramp_a\n"
    "direct_tramp_a:\n"
    "	lock incq direct_hits_a(%rip)\n"
    "	ret\n"
    ".globl direct_tramp_b\n"
    "direct_tramp_b:\n"
    "	lock incq direct_hits_b(%rip)\n"
    "	ret\n"
    ".popsection\n");

static noinline int direct_target(int x)
{
	barrier();
	return x * 3;
}

static struct ftrace_ops direct_ops;

static bool site_calls(unsigned long site, unsigned long target)
{
	unsigned char want[MCOUNT_INSN_SIZE];

	mutex_lock(&ftrace_lock);
	memcpy(want, ftrace_call_replace(site, target), MCOUNT_INSN_SIZE);
	mutex_unlock(&ftrace_lock);
	return !memcmp((void *)site, want, MCOUNT_INSN_SIZE);
}

KTEST(ftrace, direct_calls)
{
	unsigned long site = (unsigned long)direct_target;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_EXPECT_EQ(t, modify_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_b), -EINVAL);
	// A direct client needs functions.
	KTEST_EXPECT_EQ(t, register_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_a), -EINVAL);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&direct_ops, site, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_a), 0);
	KTEST_EXPECT_EQ(t, ftrace_find_rec_direct(site), (unsigned long)direct_tramp_a);
	KTEST_EXPECT(t, site_calls(site, (unsigned long)direct_tramp_a));
	WRITE_ONCE(direct_hits_a, 0);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, direct_target(i), 3 * i);
	KTEST_EXPECT_EQ(t, READ_ONCE(direct_hits_a), 3UL);

	// Shared with a function client.
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops_a, site, 0, 1), 0);
	atomic_long_set(&hits_a, 0);
	KTEST_ASSERT_EQ(t, register_ftrace_function(&ops_a), 0);
	KTEST_EXPECT(t, site_calls(site, (unsigned long)ftrace_regs_caller));
	KTEST_EXPECT_EQ(t, direct_target(5), 15);
	KTEST_EXPECT_EQ(t, READ_ONCE(direct_hits_a), 4UL);
	KTEST_EXPECT_EQ(t, atomic_long_read(&hits_a), 1L);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_a), 0);
	KTEST_EXPECT(t, site_calls(site, (unsigned long)direct_tramp_a));
	ftrace_free_filter(&ops_a);

	// Retargeted: later calls reach the other trampoline only.
	WRITE_ONCE(direct_hits_b, 0);
	KTEST_EXPECT_EQ(t, modify_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_b), 0);
	KTEST_EXPECT(t, site_calls(site, (unsigned long)direct_tramp_b));
	KTEST_EXPECT_EQ(t, direct_target(1), 3);
	KTEST_EXPECT_EQ(t, READ_ONCE(direct_hits_a), 4UL);
	KTEST_EXPECT_EQ(t, READ_ONCE(direct_hits_b), 1UL);
	// A second direct client on the same function is refused.
	static struct ftrace_ops other = {};
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&other, site, 0, 1), 0);
	KTEST_EXPECT_EQ(t, register_ftrace_direct(&other, (unsigned long)direct_tramp_a), -EBUSY);
	ftrace_free_filter(&other);

	KTEST_EXPECT_EQ(t, unregister_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_b, true), 0);
	KTEST_EXPECT(t, !memcmp((void *)site, ftrace_nop_replace(), MCOUNT_INSN_SIZE));
	KTEST_EXPECT_EQ(t, ftrace_find_rec_direct(site), 0UL);
	direct_target(0);
	KTEST_EXPECT_EQ(t, READ_ONCE(direct_hits_b), 1UL);
	KTEST_EXPECT_EQ(t, unregister_ftrace_direct(&direct_ops, (unsigned long)direct_tramp_b, true), -EINVAL);
}

// Function probes count their functions: a glob that adds nothing new is
// refused and leaves the count; removing every function frees each one's
// data, then the probe's own with ip 0, and the probe leaves the list.
static int probe_inits, probe_frees, probe_zero_frees;
static atomic_long_t probe_hits;

static notrace void probe_hit(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
			      struct ftrace_probe_ops *ops, void *data)
{
	atomic_long_inc(&probe_hits);
}

static int probe_init(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *init_data,
		      void **data)
{
	probe_inits++;
	return 0;
}

static void probe_free(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *data)
{
	if (ip)
		probe_frees++;
	else
		probe_zero_frees++;
}

static struct ftrace_probe_ops counted_probe_ops = {.func = probe_hit, .init = probe_init, .free = probe_free};

static struct ftrace_func_probe *probe_of(struct trace_array *tr, struct ftrace_probe_ops *ops)
{
	struct ftrace_func_probe *probe, *found = nullptr;

	mutex_lock(&ftrace_lock);
	list_for_each_entry(probe, &tr->func_probes, list)
		if (probe->probe_ops == ops)
			found = probe;
	mutex_unlock(&ftrace_lock);
	return found;
}

KTEST(ftrace, probes_count_their_functions_and_go_with_the_last)
{
	struct trace_array *tr = top_trace_array();

	if (ftrace_is_dead() || !tr)
		KTEST_SKIP(t, "function tracing is disabled");
	probe_inits = probe_frees = probe_zero_frees = 0;
	char target[] = "*ftrace_ktest*traced_target*";
	char both[] = "*ftrace_ktest*traced_*";
	char none[] = "no_function_has_this_name";

	// Nothing matched: the probe made for the call goes again.
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(none, tr, &counted_probe_ops, nullptr), -EINVAL);
	KTEST_EXPECT(t, !probe_of(tr, &counted_probe_ops));
	KTEST_EXPECT_EQ(t, probe_zero_frees, 1);

	KTEST_ASSERT_EQ(t, register_ftrace_function_probe(target, tr, &counted_probe_ops, nullptr), 1);
	struct ftrace_func_probe *probe = probe_of(tr, &counted_probe_ops);
	KTEST_ASSERT(t, probe != nullptr);
	KTEST_EXPECT_EQ(t, probe->ref, 1);
	// The same function again adds nothing.
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(target, tr, &counted_probe_ops, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, probe->ref, 1);
	// Only the new function counts.
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(both, tr, &counted_probe_ops, nullptr), 1);
	KTEST_EXPECT_EQ(t, probe->ref, 2);
	KTEST_EXPECT_EQ(t, probe_inits, 2);
	atomic_long_set(&probe_hits, 0);
	traced_target(0);
	traced_other(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&probe_hits), 2L);

	// Removing one keeps the probe; removing the rest frees it.
	KTEST_EXPECT_EQ(t, unregister_ftrace_function_probe_func(target, tr, &counted_probe_ops), 0);
	KTEST_EXPECT_EQ(t, probe->ref, 1);
	KTEST_EXPECT_EQ(t, probe_frees, 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function_probe_func(target, tr, &counted_probe_ops), -EINVAL);
	char all[] = "*";
	KTEST_EXPECT_EQ(t, unregister_ftrace_function_probe_func(all, tr, &counted_probe_ops), 0);
	KTEST_EXPECT_EQ(t, probe_frees, 2);
	KTEST_EXPECT_EQ(t, probe_zero_frees, 2);
	KTEST_EXPECT(t, !probe_of(tr, &counted_probe_ops));
	KTEST_EXPECT_EQ(t, unregister_ftrace_function_probe_func(all, tr, &counted_probe_ops), -ENODEV);
	atomic_long_set(&probe_hits, 0);
	traced_other(0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&probe_hits), 0L);
}

} // namespace ftrace_ktest
