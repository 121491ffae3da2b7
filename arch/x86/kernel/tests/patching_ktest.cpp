// Code patching on the running image: the bytes a static key, a static
// call or a tracepoint writes are decoded back and compared with what the
// site must hold, and the byte builders of alternatives are checked on
// buffers.
#include <arch/alternative.h>
#include <arch/cpufeatures.h>
#include <arch/insn.h>
#include <arch/processor.h>
#include <arch/text-patching.h>
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jump_label.h>
#include <korvu/kthread.h>
#include <korvu/kallsyms.h>
#include <korvu/ktest.h>
#include <korvu/ktest_text.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/tracepoint.h>

#include "../../../../kernel/tests/tracepoint_kbench.h"

extern "C" {
DEFINE_STATIC_KEY_FALSE(patching_ktest_key);
DEFINE_STATIC_KEY_TRUE(patching_ktest_true_key);
}

namespace patching_ktest {

static noinline int keyed_function(void)
{
	if (static_branch_unlikely(&patching_ktest_key))
		return 2;
	return 1;
}

static noinline int true_keyed_function(void)
{
	if (static_branch_likely(&patching_ktest_true_key))
		return 1;
	return 2;
}

/* The entries of the image's jump table that belong to key. */
static int key_sites(struct static_key *key, struct jump_entry **out, int max)
{
	int n = 0;

	for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
		if (jump_entry_key(e) == key && n < max)
			out[n++] = e;
	return n;
}

/* What a site is now: 0 a NOP, 1 a jump to its target, -1 anything else. */
static int site_state(struct jump_entry *e)
{
	const u8 *code = (const u8 *)jump_entry_code(e);
	struct insn insn;

	if (insn_decode_kernel(&insn, code))
		return -1;
	if (insn.length == 5 && !memcmp(code, x86_nops[5], 5))
		return 0;
	if (insn.length == 2 && !memcmp(code, x86_nops[2], 2))
		return 0;
	if ((code[0] == JMP32_INSN_OPCODE || code[0] == JMP8_INSN_OPCODE) &&
	    (unsigned long)code + insn.length + insn.immediate.value == jump_entry_target(e))
		return 1;
	return -1;
}

} // namespace patching_ktest

using namespace patching_ktest;

KTEST(patching, static_key_sites_follow_the_count)
{
	struct static_key *key = &patching_ktest_key.key;
	struct jump_entry *e[4];
	int n = key_sites(key, e, 4);

	KTEST_ASSERT(t, n >= 1);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, keyed_function(), 1);

	/* Two users: on until both are gone; a third drop only warns. */
	static_branch_inc(&patching_ktest_key);
	static_branch_inc(&patching_ktest_key);
	KTEST_EXPECT_EQ(t, static_key_count(key), 2);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 1);
	KTEST_EXPECT_EQ(t, keyed_function(), 2);
	static_branch_dec(&patching_ktest_key);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 1);
	static_branch_dec(&patching_ktest_key);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, keyed_function(), 1);
	ktest_expect_warnings(t, 1);
	static_branch_dec(&patching_ktest_key);
	KTEST_EXPECT_EQ(t, static_key_count(key), 0);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
}

KTEST(patching, default_true_key_is_a_nop_while_on)
{
	struct jump_entry *e[4];
	int n = key_sites(&patching_ktest_true_key.key, e, 4);

	KTEST_ASSERT(t, n >= 1);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, true_keyed_function(), 1);
	static_branch_disable(&patching_ktest_true_key);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 1);
	KTEST_EXPECT_EQ(t, true_keyed_function(), 2);
	static_branch_enable(&patching_ktest_true_key);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, true_keyed_function(), 1);
}

/* Every alternative site of the image decodes into whole instructions that
 * end exactly at the site's end. */
KTEST(patching, alternative_sites_decode_whole)
{
	unsigned int checked = 0;

	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		const u8 *instr = (const u8 *)&a->instr_offset + a->instr_offset;
		unsigned int off = 0;
		struct insn insn;

		while (off < a->instrlen) {
			if (insn_decode_kernel(&insn, instr + off))
				break;
			off += insn.length;
			/* A jump over INT3 padding ends the useful part. */
			if (insn.opcode.bytes[0] == JMP8_INSN_OPCODE || insn.opcode.bytes[0] == JMP32_INSN_OPCODE)
				break;
		}
		if (off < a->instrlen) {
			for (unsigned int i = off; i < a->instrlen; i++)
				KTEST_EXPECT_EQ(t, instr[i], (u8)INT3_INSN_OPCODE);
		}
		KTEST_EXPECT(t, off >= a->instrlen || instr[off] == INT3_INSN_OPCODE);
		checked++;
	}
	KTEST_EXPECT(t, checked > 0);
}

/* Runs of NOPs collapse into one NOP, or a jump over INT3 padding. */
KTEST(patching, nop_runs_collapse)
{
	static const struct {
		unsigned int len;
		u8 first, second;
	} cases[] = {
		{5, 0x0f, 0x1f},	  /* the 5-byte NOP */
		{11, 0x66, 0x66},	  /* the longest single NOP */
		{12, JMP8_INSN_OPCODE, 10},
		{127, JMP8_INSN_OPCODE, 125},
		{200, JMP32_INSN_OPCODE, 195},
	};
	static u8 instr[256], buf[256];

	for (const auto &c : cases) {
		memset(buf, 0x90, sizeof(buf));
		/* A site of only NOPs: the whole run but the last byte. */
		buf[c.len] = RET_INSN_OPCODE;
		text_poke_apply_relocation(buf, instr, c.len + 1, buf, 0);
		KTEST_EXPECT_EQ(t, buf[0], c.first);
		KTEST_EXPECT_EQ(t, buf[1], c.second);
		if (c.first == JMP8_INSN_OPCODE || c.first == JMP32_INSN_OPCODE) {
			unsigned int body = c.first == JMP8_INSN_OPCODE ? 2 : 5;

			for (unsigned int i = body; i < c.len; i++)
				KTEST_EXPECT_EQ(t, buf[i], (u8)INT3_INSN_OPCODE);
		}
		KTEST_EXPECT_EQ(t, buf[c.len], (u8)RET_INSN_OPCODE);
	}
}

/* A near jump copied from a replacement keeps its target; one that then
 * reaches in a byte becomes the short form. */
KTEST(patching, relocated_jump_shrinks)
{
	static u8 repl[64], site[64];
	u8 buf[8];
	s32 rel;

	/* In repl: jmp to site + 20, which lies outside the replacement. */
	repl[0] = JMP32_INSN_OPCODE;
	rel = (s32)((long)(site + 20) - (long)(repl + 5));
	memcpy(repl + 1, &rel, 4);
	memcpy(buf, repl, 5);
	text_poke_apply_relocation(buf, site, 5, repl, 5);
	KTEST_EXPECT_EQ(t, buf[0], (u8)JMP8_INSN_OPCODE);
	KTEST_EXPECT_EQ(t, buf[1], (u8)18);
	for (int i = 2; i < 5; i++)
		KTEST_EXPECT_EQ(t, buf[i], (u8)INT3_INSN_OPCODE);
}

/* A replacement shorter than its site is padded to the site's end: by one
 * NOP where one is long enough, else by a jump over INT3 bytes that lands
 * at the site's end (the padding is not part of the replacement, so the
 * jump is not moved with it). */
KTEST(patching, short_replacement_padding)
{
	static const struct {
		u8 instrlen;
		u8 first, second;
	} cases[] = {
		{2, 0x90, 0},			 /* one byte: the plain NOP */
		{12, 0x66, 0x66},		 /* eleven: the longest single NOP */
		{13, JMP8_INSN_OPCODE, 10},	 /* twelve: a short jump */
		{40, JMP8_INSN_OPCODE, 37},
	};
	static u8 site[64];
	static const u8 repl[] = {0xfa};
	static struct alt_instr rec;

	for (const auto &c : cases) {
		memset(site, INT3_INSN_OPCODE, sizeof(site));
		rec.instr_offset = (s32)((long)site - (long)&rec.instr_offset);
		rec.repl_offset = (s32)((long)repl - (long)&rec.repl_offset);
		/* Applied on bare hardware: the Xen guest bit is clear. */
		rec.cpuid = X86_FEATURE_XENPV;
		rec.flags = ALT_FLAG_NOT;
		rec.instrlen = c.instrlen;
		rec.replacementlen = sizeof(repl);
		apply_alternatives(&rec, &rec + 1);
		KTEST_EXPECT_EQ(t, site[0], (u8)0xfa);
		KTEST_EXPECT_EQ(t, site[1], c.first);
		if (c.instrlen > 2)
			KTEST_EXPECT_EQ(t, site[2], c.second);
		if (c.first == JMP8_INSN_OPCODE) {
			KTEST_EXPECT_EQ(t, 1u + 2u + site[2], (unsigned int)c.instrlen);
			for (unsigned int i = 3; i < c.instrlen; i++)
				KTEST_EXPECT_EQ(t, site[i], (u8)INT3_INSN_OPCODE);
		} else {
			KTEST_EXPECT(t, !memcmp(site + 1, x86_nops[c.instrlen - 1], c.instrlen - 1u));
		}
		KTEST_EXPECT_EQ(t, site[c.instrlen], (u8)INT3_INSN_OPCODE);
	}
}

/* ---- static calls ---- */

extern "C" {
static __used noinline int patching_ktest_one(void) { return 1; }
static __used noinline int patching_ktest_two(void) { return 2; }
DEFINE_STATIC_CALL(patching_ktest_call, patching_ktest_one);
}

namespace patching_ktest {

struct caller {
	atomic_t bad;
	atomic_t calls;
	atomic_t running;
	bool stop;
};

static int call_loop(void *data)
{
	struct caller *c = (struct caller *)data;

	atomic_inc(&c->running);
	while (!READ_ONCE(c->stop)) {
		int r = static_call(patching_ktest_call)();

		if (r != 1 && r != 2)
			atomic_inc(&c->bad);
		atomic_inc(&c->calls);
		if ((atomic_read(&c->calls) & 63) == 0)
			cond_resched();
	}
	atomic_dec(&c->running);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace patching_ktest

KTEST(patching, static_call_switches_under_concurrent_calls)
{
	struct task_struct *tasks[NR_CPUS];
	struct caller c = {};
	unsigned int cpu, n = 0;
	const u8 *tramp = (const u8 *)STATIC_CALL_TRAMP_ADDR(patching_ktest_call);

	for_each_online_cpu(cpu) {
		struct task_struct *k = kthread_create_on_cpu(call_loop, &c, cpu, "ktest_sc/%u");

		if (IS_ERR(k))
			continue;
		wake_up_process(k);
		tasks[n++] = k;
	}
	KTEST_ASSERT(t, n > 0);
	while ((unsigned int)atomic_read(&c.running) < n)
		cond_resched();

	for (int i = 0; i < 200; i++) {
		static_call_update(patching_ktest_call, (i & 1) ? patching_ktest_one : patching_ktest_two);
		/* The trampoline is a jump to the current target, then its
		 * signature. */
		KTEST_EXPECT_EQ(t, tramp[0], (u8)JMP32_INSN_OPCODE);
		KTEST_EXPECT(t, !memcmp(tramp + 5, "\x0f\xb9\xcc", 3));
	}
	WRITE_ONCE(c.stop, true);
	for (unsigned int i = 0; i < n; i++)
		kthread_stop(tasks[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&c.bad), 0);
	KTEST_EXPECT(t, atomic_read(&c.calls) > 0);
	KTEST_EXPECT_EQ(t, static_call(patching_ktest_call)(), 1);
}

extern "C" {
/* Never called: the case below writes into its body. */
static __used noinline int patching_ktest_unused(void) { return 3; }
}

// The hash the patching tests compare: a static key's and a static call's
// sites may change under it, any other byte of the text may not.
KTEST(patching, text_hash_leaves_out_key_and_call_sites_only)
{
	unsigned long size = 0, offset = 0, before = ktest_text_hash();
	u8 *body = (u8 *)patching_ktest_unused, old, poked;

	KTEST_ASSERT(t, before != 0);
	static_branch_enable(&patching_ktest_key);
	static_branch_disable(&patching_ktest_true_key);
	static_call_update(patching_ktest_call, patching_ktest_two);
	KTEST_EXPECT_EQ(t, keyed_function(), 2);
	KTEST_EXPECT_EQ(t, true_keyed_function(), 2);
	KTEST_EXPECT_EQ(t, static_call(patching_ktest_call)(), 2);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);
	static_branch_disable(&patching_ktest_key);
	static_branch_enable(&patching_ktest_true_key);
	static_call_update(patching_ktest_call, patching_ktest_one);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);

	// One byte of a function body, the last, is seen and restored.
	KTEST_ASSERT(t, kallsyms_lookup_size_offset((unsigned long)body, &size, &offset));
	KTEST_ASSERT(t, size > 0);
	old = body[size - 1];
	poked = (u8)(old ^ 0xff);
	mutex_lock(&text_mutex);
	text_poke(body + size - 1, &poked, 1);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT(t, ktest_text_hash() != before);
	mutex_lock(&text_mutex);
	text_poke(body + size - 1, &old, 1);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);
}

/* ---- tracepoints ---- */

DECLARE_TRACE(patching_ktest_event, TP_PROTO(int value), TP_ARGS(value));
DEFINE_TRACE(patching_ktest_event, TP_PROTO(int value), TP_ARGS(value));

namespace patching_ktest {

static noinline void traced_function(int value) { trace_patching_ktest_event(value); }

struct order {
	int seen[4];
	int n;
};

static void probe_a(void *data, int value)
{
	struct order *o = (struct order *)data;

	if (o->n < 4)
		o->seen[o->n++] = 10 * 1 + value;
}

static void probe_b(void *data, int value)
{
	struct order *o = (struct order *)data;

	if (o->n < 4)
		o->seen[o->n++] = 10 * 2 + value;
}

} // namespace patching_ktest

KTEST(patching, tracepoint_without_probe_is_a_nop)
{
	struct static_key *key = &__tracepoint_patching_ktest_event.key.key;
	struct jump_entry *e[4];
	struct order o = {};
	int n = key_sites(key, e, 4);

	KTEST_ASSERT(t, n >= 1);
	/* No probe: the site is the 5-byte NOP and nothing is called. */
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, arch_jump_entry_size(e[0]), 5);
	traced_function(1);
	KTEST_EXPECT_EQ(t, o.n, 0);

	/* Priorities 10, 20, 10 run as 20, then the two tens in order. */
	KTEST_ASSERT(t, register_trace_prio_patching_ktest_event(probe_a, &o, 10) == 0);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 1);
	KTEST_EXPECT_EQ(t, register_trace_prio_patching_ktest_event(probe_b, &o, 20), 0);
	/* Attached already: refused, quietly in the form that expects it. */
	KTEST_EXPECT_EQ(t, tracepoint_probe_register_prio_may_exist(&__tracepoint_patching_ktest_event, (void *)probe_a,
								    &o, 10),
			-EEXIST);
	traced_function(3);
	KTEST_EXPECT_EQ(t, o.n, 2);
	KTEST_EXPECT_EQ(t, o.seen[0], 23);
	KTEST_EXPECT_EQ(t, o.seen[1], 13);

	/* One probe left: the static call reaches it directly. */
	KTEST_EXPECT_EQ(t, unregister_trace_patching_ktest_event(probe_b, &o), 0);
	KTEST_EXPECT(t, static_call_query(tp_func_patching_ktest_event) == (void *)probe_a);
	KTEST_EXPECT_EQ(t, unregister_trace_patching_ktest_event(probe_a, &o), 0);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_patching_ktest_event.key));
	o.n = 0;
	traced_function(5);
	KTEST_EXPECT_EQ(t, o.n, 0);
	tracepoint_synchronize_unregister();
}

namespace patching_ktest {

struct entry_seen {
	const struct pt_regs *regs[2];
	long id[2];
	int n;
};

static void entry_probe(void *data, const struct pt_regs *regs, long id)
{
	struct entry_seen *s = (struct entry_seen *)data;

	if (s->n < 2) {
		s->regs[s->n] = regs;
		s->id[s->n++] = id;
	}
}

} // namespace patching_ktest

/* The benchmark's system-call wrapper takes the registers back from the
 * task after its probes ran: each probe, reached by the static call or by
 * the iterator, is handed the caller's registers and number, and the call
 * still returns what getppid does. */
KTEST(patching, entry_tracepoint_hands_probes_the_callers_registers)
{
	struct static_key *key = &__tracepoint_tracepoint_kbench_sys_enter.key.key;
	const struct pt_regs *regs = task_pt_regs(current);
	long expect = x64_sys_call(regs, tracepoint_kbench_nr_getppid);
	struct entry_seen one = {}, two = {};
	struct jump_entry *e[4];
	int n = key_sites(key, e, 4);

	KTEST_ASSERT(t, n >= 1);
	if (static_key_count(key))
		KTEST_SKIP(t, "the entry event has probes already");
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, site_state(e[i]), 0);
	KTEST_EXPECT_EQ(t, tracepoint_kbench_syscall_traced(regs), expect);

	/* One probe, reached through the static call; then two, through the
	 * iterator, in the order they came. */
	KTEST_ASSERT(t, register_trace_tracepoint_kbench_sys_enter(entry_probe, &one) == 0);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, site_state(e[i]), 1);
	KTEST_EXPECT_EQ(t, tracepoint_kbench_syscall_traced(regs), expect);
	KTEST_ASSERT(t, register_trace_tracepoint_kbench_sys_enter(entry_probe, &two) == 0);
	KTEST_EXPECT_EQ(t, tracepoint_kbench_syscall_traced(regs), expect);
	KTEST_EXPECT_EQ(t, unregister_trace_tracepoint_kbench_sys_enter(entry_probe, &one), 0);
	KTEST_EXPECT_EQ(t, unregister_trace_tracepoint_kbench_sys_enter(entry_probe, &two), 0);
	tracepoint_synchronize_unregister();

	KTEST_EXPECT_EQ(t, one.n, 2);
	KTEST_EXPECT_EQ(t, two.n, 1);
	for (int i = 0; i < one.n; i++) {
		KTEST_EXPECT(t, one.regs[i] == regs);
		KTEST_EXPECT_EQ(t, one.id[i], (long)tracepoint_kbench_nr_getppid);
	}
	KTEST_EXPECT(t, two.regs[0] == regs);
	KTEST_EXPECT_EQ(t, two.id[0], (long)tracepoint_kbench_nr_getppid);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, site_state(e[i]), 0);
	KTEST_EXPECT_EQ(t, tracepoint_kbench_syscall_traced(regs), expect);
	KTEST_EXPECT_EQ(t, one.n + two.n, 3);
}

/* Two events on the page-fault hooks, as the user and kernel fault events
 * are: the shared key stays on while either has a probe. */
DECLARE_TRACE(patching_ktest_fault_a, TP_PROTO(int value), TP_ARGS(value));
DEFINE_TRACE_FN(patching_ktest_fault_a, trace_pagefault_reg, trace_pagefault_unreg, TP_PROTO(int value),
		TP_ARGS(value));
DECLARE_TRACE(patching_ktest_fault_b, TP_PROTO(int value), TP_ARGS(value));
DEFINE_TRACE_FN(patching_ktest_fault_b, trace_pagefault_reg, trace_pagefault_unreg, TP_PROTO(int value),
		TP_ARGS(value));

namespace patching_ktest {

static noinline int fault_keyed_function(void)
{
	if (static_branch_unlikely(&trace_pagefault_key))
		return 2;
	return 1;
}

} // namespace patching_ktest

KTEST(patching, pagefault_key_follows_the_fault_events)
{
	struct static_key *key = &trace_pagefault_key.key;
	struct jump_entry *e[8];
	struct order o = {};
	int n = key_sites(key, e, 8), before = static_key_count(key);

	KTEST_ASSERT(t, n >= 1);
	if (before)
		KTEST_SKIP(t, "the page-fault events have probes already");
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);

	KTEST_ASSERT(t, register_trace_patching_ktest_fault_a(probe_a, &o) == 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), 1);
	/* A second probe on the same event is not a second user. */
	KTEST_ASSERT(t, register_trace_patching_ktest_fault_a(probe_b, &o) == 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), 1);
	KTEST_ASSERT(t, register_trace_patching_ktest_fault_b(probe_a, &o) == 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), 2);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 1);
	KTEST_EXPECT_EQ(t, fault_keyed_function(), 2);

	KTEST_EXPECT_EQ(t, unregister_trace_patching_ktest_fault_a(probe_a, &o), 0);
	KTEST_EXPECT_EQ(t, unregister_trace_patching_ktest_fault_a(probe_b, &o), 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), 1);
	KTEST_EXPECT_EQ(t, fault_keyed_function(), 2);
	KTEST_EXPECT_EQ(t, unregister_trace_patching_ktest_fault_b(probe_a, &o), 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), 0);
	KTEST_EXPECT_EQ(t, site_state(e[0]), 0);
	KTEST_EXPECT_EQ(t, fault_keyed_function(), 1);
	tracepoint_synchronize_unregister();
}
