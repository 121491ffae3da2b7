// Writing live kernel and module code.
//
// The image's own mapping of its text is never made writable: a writer
// maps the target page (and the next one, for a write that crosses) at
// poking_addr in poking_mm, an address space no task runs in, switches
// this processor to it with interrupts off, writes there and switches
// back. Only the writing processor ever sees the alias.
//
// Replacing an instruction that other processors may be executing takes
// three steps, each followed by a serialising call on every processor: an
// INT3 over the first byte, then the new tail, then the new first byte.
// A processor that hits the INT3 meanwhile is sent by poke_int3_handler
// to where the new instruction would have taken it. Only one batch is in
// flight (batches are applied under text_mutex); bp_desc.refs counts the
// batch itself and the handlers reading it, and the batch waits for the
// handlers before its vector may be reused.
#include <arch/alternative.h>
#include <arch/debugreg.h>
#include <arch/insn.h>
#include <arch/mmu_context.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/sync_core.h>
#include <arch/text-patching.h>
#include <arch/tlbflush.h>
#include <arch/traps.h>
#include <korvu/atomic.h>
#include <korvu/bsearch.h>
#include <korvu/bug.h>
#include <korvu/extable.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kdebug.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/perf_event.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

extern "C" {

DEFINE_MUTEX(text_mutex);

static const u8 nop1[] = {0x90};
static const u8 nop2[] = {0x66, 0x90};
static const u8 nop3[] = {0x0f, 0x1f, 0x00};
static const u8 nop4[] = {0x0f, 0x1f, 0x40, 0x00};
static const u8 nop5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
static const u8 nop6[] = {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};
static const u8 nop7[] = {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00};
static const u8 nop8[] = {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
static const u8 nop9[] = {0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
static const u8 nop10[] = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
static const u8 nop11[] = {0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};

const u8 *const x86_nops[ASM_NOP_MAX + 1] = {
	nullptr, nop1, nop2, nop3, nop4, nop5, nop6, nop7, nop8, nop9, nop10, nop11,
};

/* Boot-time and not-yet-live module text: written in place. Module text
 * is not executable until the loader protects it, so a plain copy is
 * enough there. */
void text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;

	if (boot_cpu_has(X86_FEATURE_NX) && is_module_text_address((unsigned long)addr)) {
		memcpy(addr, opcode, len);
		return;
	}
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	sync_core();
	local_irq_restore(flags);
}

typedef void text_poke_f(void *dst, const void *src, size_t len);

static void text_poke_memcpy(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }

static void text_poke_memset(void *dst, const void *src, size_t len)
{
	int c = *(const int *)src;

	memset(dst, c, len);
}

static struct page *text_page(void *addr)
{
	if (core_kernel_text((unsigned long)addr)) {
		struct page *page = virt_to_page(addr);

		WARN_ON(!PageReserved(page));
		return page;
	}
	return vmalloc_to_page(addr);
}

static void *__text_poke(text_poke_f *func, void *addr, const void *src, size_t len)
{
	bool cross = offset_in_page(addr) + len > PAGE_SIZE;
	struct page *pages[2] = {nullptr, nullptr};
	struct mm_struct *prev;
	unsigned long flags, dr7 = 0;
	spinlock_t *ptl;
	pgprot_t pgprot;
	pte_t *ptep;

	BUG_ON(!after_bootmem);
	pages[0] = text_page(addr);
	if (cross)
		pages[1] = text_page((u8 *)addr + PAGE_SIZE);
	BUG_ON(!pages[0] || (cross && !pages[1]));

	/* Writable, not executable, and never global: the alias must not
	 * survive the switch back in any other address space's view. */
	pgprot = __pgprot((__PAGE_KERNEL | sme_me_mask) & __default_kernel_pte_mask & ~_PAGE_GLOBAL);

	ptep = get_locked_pte(poking_mm, poking_addr, &ptl);
	BUG_ON(!ptep);

	local_irq_save(flags);
	set_pte_at(poking_mm, poking_addr, ptep, mk_pte(pages[0], pgprot));
	if (cross)
		set_pte_at(poking_mm, poking_addr + PAGE_SIZE, ptep + 1, mk_pte(pages[1], pgprot));

	if (this_cpu_read(cpu_tlbstate_shared.is_lazy))
		leave_mm();
	prev = this_cpu_read(cpu_tlbstate.loaded_mm);
	switch_mm_irqs_off(nullptr, poking_mm, current);
	/* No translation of the window may survive from an earlier write. */
	native_flush_tlb_one_user(poking_addr);
	if (cross)
		native_flush_tlb_one_user(poking_addr + PAGE_SIZE);
	/* A data breakpoint on the alias must not fire while it is written. */
	if (hw_breakpoint_active()) {
		dr7 = this_cpu_read(cpu_dr7);
		set_debugreg(DR7_RESET_VALUE, 7);
		for (int i = 0; i < 4; i++)
			set_debugreg(0, i);
	}

	func((u8 *)poking_addr + offset_in_page(addr), src, len);

	pte_clear(poking_mm, poking_addr, ptep);
	if (cross)
		pte_clear(poking_mm, poking_addr + PAGE_SIZE, ptep + 1);
	switch_mm_irqs_off(nullptr, prev, current);
	if (dr7)
		hw_breakpoint_restore();
	flush_tlb_mm_range(poking_mm, poking_addr, poking_addr + (cross ? 2 : 1) * PAGE_SIZE, PAGE_SHIFT, false);

	if (func == text_poke_memcpy)
		BUG_ON(memcmp(addr, src, len));

	local_irq_restore(flags);
	pte_unmap_unlock(ptep, ptl);
	return addr;
}

void *text_poke(void *addr, const void *opcode, size_t len)
{
	lockdep_assert_held(&text_mutex);
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

/* Writes of any length in pieces that cross at most one page boundary. */
static void *text_poke_pieces(text_poke_f *func, void *addr, const void *src, size_t len, bool copy)
{
	unsigned long start = (unsigned long)addr;
	size_t done = 0;

	while (done < len) {
		size_t piece = min_t(size_t, 2 * PAGE_SIZE - offset_in_page(start + done), len - done);

		__text_poke(func, (void *)(start + done), copy ? (const u8 *)src + done : src, piece);
		done += piece;
	}
	return addr;
}

void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok)
{
	if (WARN_ON_ONCE(!core_ok && core_kernel_text((unsigned long)addr)))
		return nullptr;
	return text_poke_pieces(text_poke_memcpy, addr, opcode, len, true);
}

void *text_poke_copy(void *addr, const void *opcode, size_t len)
{
	Guard<struct mutex> g(&text_mutex);

	return text_poke_copy_locked(addr, opcode, len, false);
}

void *text_poke_set(void *addr, int c, size_t len)
{
	Guard<struct mutex> g(&text_mutex);

	if (WARN_ON_ONCE(core_kernel_text((unsigned long)addr)))
		return nullptr;
	return text_poke_pieces(text_poke_memset, addr, &c, len, false);
}

static void do_sync_core(void *info) { sync_core(); }

void text_poke_sync(void) { on_each_cpu(do_sync_core, nullptr, 1); }

/* ---- the breakpoint protocol ---- */

static struct bp_patching_desc {
	struct text_poke_loc *vec;
	int nr_entries;
	atomic_t refs;
} bp_desc;

static struct text_poke_loc tp_vec[256];
static int tp_vec_nr;

static void *text_poke_addr(const struct text_poke_loc *tp) { return (u8 *)_stext + tp->rel_addr; }

static int patch_cmp(const void *key, const void *elt)
{
	unsigned long a = (unsigned long)key;
	unsigned long b = (unsigned long)text_poke_addr((const struct text_poke_loc *)elt);

	return a < b ? -1 : a > b ? 1 : 0;
}

static bool bp_desc_get(void)
{
	int v = atomic_read(&bp_desc.refs);

	do {
		if (!v)
			return false;
	} while (!atomic_try_cmpxchg(&bp_desc.refs, &v, v + 1));
	return true;
}

static void bp_desc_put(void)
{
	smp_mb();
	atomic_dec(&bp_desc.refs);
}

/* The condition of a conditional jump, evaluated on saved flags (also
 * for the kprobes' emulation of a probed jump). */
bool int3_jcc_taken(unsigned long flags, u8 cc)
{
	static const unsigned long masks[6] = {X86_EFLAGS_OF, X86_EFLAGS_CF, X86_EFLAGS_ZF,
					       X86_EFLAGS_CF | X86_EFLAGS_ZF, X86_EFLAGS_SF, X86_EFLAGS_PF};
	bool sf = flags & X86_EFLAGS_SF, of = flags & X86_EFLAGS_OF;
	bool match;

	if (cc < 12)
		match = flags & masks[cc >> 1];
	else if (cc < 14)
		match = sf != of;
	else
		match = sf != of || (flags & X86_EFLAGS_ZF);
	return (cc & 1) ? !match : match;
}

int poke_int3_handler(struct pt_regs *regs)
{
	struct text_poke_loc *tp;
	unsigned long next;
	void *ip;
	int ret = 0;

	if (user_mode(regs))
		return 0;
	if (!bp_desc_get())
		return 0;

	ip = (void *)(regs->ip - INT3_INSN_SIZE);
	if (READ_ONCE(bp_desc.nr_entries) > 1) {
		tp = (struct text_poke_loc *)bsearch(ip, bp_desc.vec, bp_desc.nr_entries, sizeof(*tp), patch_cmp);
		if (!tp)
			goto out;
	} else {
		tp = bp_desc.vec;
		if (text_poke_addr(tp) != ip)
			goto out;
	}

	next = (unsigned long)ip + tp->len;
	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
		/* A real breakpoint was asked for: the next handler owns it. */
		goto out;
	case RET_INSN_OPCODE:
		regs->ip = *(unsigned long *)regs->sp;
		regs->sp += sizeof(unsigned long);
		break;
	case CALL_INSN_OPCODE:
		regs->sp -= sizeof(unsigned long);
		*(unsigned long *)regs->sp = (unsigned long)ip + CALL_INSN_SIZE;
		regs->ip = next + tp->disp;
		break;
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		regs->ip = next + tp->disp;
		break;
	default:
		if (tp->opcode >= JCC8_INSN_OPCODE && tp->opcode <= JCC8_INSN_OPCODE + 0xf) {
			regs->ip = next + (int3_jcc_taken(regs->flags, tp->opcode & 0xf) ? tp->disp : 0);
			break;
		}
		BUG();
	}
	ret = 1;
out:
	bp_desc_put();
	return ret;
}

static void text_poke_loc_init(struct text_poke_loc *tp, void *addr, const void *opcode, size_t len,
			       const void *emulate)
{
	struct insn insn;
	int ret, i = 0;

	if (len == 6)
		i = 1;
	memcpy((void *)tp->text, (const u8 *)opcode + i, len - i);
	if (!emulate)
		emulate = opcode;

	ret = insn_decode_kernel(&insn, emulate);
	BUG_ON(ret < 0);

	tp->rel_addr = (s32)((u8 *)addr - (u8 *)_stext);
	tp->len = (u8)len;
	tp->opcode = insn.opcode.bytes[0];
	if (tp->opcode == 0x0f && insn.opcode.bytes[1] >= 0x80 && insn.opcode.bytes[1] <= 0x8f)
		tp->opcode = insn.opcode.bytes[1] - 0x10;

	switch (tp->opcode) {
	case RET_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		/* Whatever follows a branch that never falls through must be
		 * INT3 padding. */
		for (i = insn.length; i < (int)len; i++)
			BUG_ON(((const u8 *)emulate)[i] != INT3_INSN_OPCODE);
		break;
	default:
		BUG_ON(len != insn.length);
	}

	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
	case RET_INSN_OPCODE:
		break;
	case CALL_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		tp->disp = insn.immediate.value;
		break;
	default:
		if (tp->opcode >= JCC8_INSN_OPCODE && tp->opcode <= JCC8_INSN_OPCODE + 0xf) {
			tp->disp = insn.immediate.value;
			break;
		}
		/* A NOP: the handler jumps over the patched range. */
		switch (len) {
		case 2:
			BUG_ON(memcmp(emulate, x86_nops[2], len));
			tp->opcode = JMP8_INSN_OPCODE;
			tp->disp = 0;
			break;
		case 5:
			BUG_ON(memcmp(emulate, x86_nops[5], len));
			tp->opcode = JMP32_INSN_OPCODE;
			tp->disp = 0;
			break;
		default:
			BUG();
		}
	}
}

/*
 * One pass of a batch writes one to five bytes at each of up to 256 sites,
 * tens of them to a page; each write on its own would switch to the
 * poking address space and back. So a pass's writes go through as few
 * windows as the pages allow: one mapping of a site's page and the next
 * takes every write of the pass that falls inside the two.
 */
struct text_poke_edit {
	u8 *addr;
	const u8 *bytes;
	unsigned int len;
};

struct text_poke_edits {
	const struct text_poke_edit *edit;
	unsigned int nr;
};

static void text_poke_apply_edits(void *dst, const void *src, size_t len)
{
	const struct text_poke_edits *e = (const struct text_poke_edits *)src;
	const u8 *base = e->edit[0].addr;

	for (unsigned int i = 0; i < e->nr; i++)
		memcpy((u8 *)dst + (e->edit[i].addr - base), e->edit[i].bytes, e->edit[i].len);
}

/* The edits are in ascending address order and do not overlap. */
static void text_poke_edit_list(const struct text_poke_edit *edit, unsigned int nr)
{
	unsigned int i = 0;

	while (i < nr) {
		unsigned long limit = ((unsigned long)edit[i].addr & PAGE_MASK) + 2 * PAGE_SIZE;
		unsigned int j = i + 1;

		while (j < nr && (unsigned long)edit[j].addr + edit[j].len <= limit)
			j++;

		struct text_poke_edits e = {edit + i, j - i};
		size_t span = (size_t)(edit[j - 1].addr + edit[j - 1].len - edit[i].addr);

		__text_poke(text_poke_apply_edits, edit[i].addr, &e, span);
		for (unsigned int k = i; k < j; k++)
			BUG_ON(memcmp(edit[k].addr, edit[k].bytes, edit[k].len));
		i = j;
	}
}

/* A batch's per-site scratch: its edits and the bytes before and after. */
static struct text_poke_edit tp_edit[ARRAY_SIZE(tp_vec)];
static u8 tp_old[ARRAY_SIZE(tp_vec)][JCC32_INSN_SIZE];
static u8 tp_new[ARRAY_SIZE(tp_vec)][JCC32_INSN_SIZE];

static void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr)
{
	static const u8 int3 = INT3_INSN_OPCODE;
	unsigned int n;

	lockdep_assert_held(&text_mutex);
	BUG_ON(nr > ARRAY_SIZE(tp_edit));

	bp_desc.vec = tp;
	bp_desc.nr_entries = (int)nr;
	/* Published after the vector: a handler that sees a reference sees
	 * the batch. */
	atomic_set_release(&bp_desc.refs, 1);
	cond_resched();

	for (unsigned int i = 0; i < nr; i++) {
		u8 *addr = (u8 *)text_poke_addr(&tp[i]);

		tp[i].old = *addr;
		tp_edit[i] = {addr, &int3, INT3_INSN_SIZE};
	}
	text_poke_edit_list(tp_edit, nr);
	text_poke_sync();

	n = 0;
	for (unsigned int i = 0; i < nr; i++) {
		u8 *addr = (u8 *)text_poke_addr(&tp[i]);
		int len = tp[i].len;

		memcpy(tp_old[i], addr, len);
		tp_old[i][0] = tp[i].old;
		if (len == JCC32_INSN_SIZE) {
			tp_new[i][0] = 0x0f;
			memcpy(tp_new[i] + 1, tp[i].text, 5);
		} else {
			memcpy(tp_new[i], tp[i].text, len);
		}
		if (len > INT3_INSN_SIZE)
			tp_edit[n++] = {addr + INT3_INSN_SIZE, tp_new[i] + INT3_INSN_SIZE,
					(unsigned int)(len - INT3_INSN_SIZE)};
	}
	if (n) {
		text_poke_edit_list(tp_edit, n);
		text_poke_sync();
	}
	for (unsigned int i = 0; i < nr; i++)
		perf_event_text_poke(text_poke_addr(&tp[i]), tp_old[i], tp[i].len, tp_new[i], tp[i].len);

	n = 0;
	for (unsigned int i = 0; i < nr; i++)
		if (tp_new[i][0] != INT3_INSN_OPCODE)
			tp_edit[n++] = {(u8 *)text_poke_addr(&tp[i]), tp_new[i], INT3_INSN_SIZE};
	if (n) {
		text_poke_edit_list(tp_edit, n);
		text_poke_sync();
		/* An emulator may finish translating a site it began to read
		 * before the last write and keep that stale copy (QEMU's
		 * multi-threaded TCG does): writing the same bytes once more,
		 * now that every processor has synchronised, drops it. The
		 * batch is still published, so a processor that meets such a
		 * breakpoint meanwhile is still served. */
		text_poke_edit_list(tp_edit, n);
		text_poke_sync();
	}

	/* Wait for every handler still reading this batch. */
	if (!atomic_dec_and_test(&bp_desc.refs)) {
		while (atomic_read(&bp_desc.refs))
			cpu_relax();
	}
}

void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate)
{
	struct text_poke_loc tp;

	text_poke_loc_init(&tp, addr, opcode, len, emulate);
	text_poke_bp_batch(&tp, 1);
}

void text_poke_finish(void)
{
	if (tp_vec_nr) {
		text_poke_bp_batch(tp_vec, (unsigned int)tp_vec_nr);
		tp_vec_nr = 0;
	}
}

void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate)
{
	lockdep_assert_held(&text_mutex);
	/* The handler bisects the queue: it stays in ascending order. */
	if (tp_vec_nr == (int)ARRAY_SIZE(tp_vec) ||
	    (tp_vec_nr && text_poke_addr(&tp_vec[tp_vec_nr - 1]) > addr))
		text_poke_finish();
	text_poke_loc_init(&tp_vec[tp_vec_nr++], addr, opcode, len, emulate);
}

/* ---- the boot check ---- */

extern void int3_selftest_ip(void);

static __used int int3_magic(unsigned int *ptr)
{
	*ptr = 1;
	return 1;
}

static int int3_exception_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	struct pt_regs *regs = args->regs;

	if (!regs || user_mode(regs) || val != DIE_INT3)
		return NOTIFY_DONE;
	if (regs->ip - INT3_INSN_SIZE != (unsigned long)&int3_selftest_ip)
		return NOTIFY_DONE;
	/* Emulates a call from the 5-byte site to int3_magic. */
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = regs->ip - INT3_INSN_SIZE + CALL_INSN_SIZE;
	regs->ip = (unsigned long)&int3_magic;
	return NOTIFY_STOP;
}

void __init int3_selftest(void)
{
	static struct notifier_block int3_exception_nb = {
		.notifier_call = int3_exception_notify,
		.priority = INT_MAX - 1,
	};
	unsigned int val = 0;
	unsigned int *ptr = &val;

	BUG_ON(register_die_notifier(&int3_exception_nb));
	/* A breakpoint followed by four one-byte NOPs: a 5-byte site that
	 * the notifier turns into a call with the first argument intact. */
	asm volatile(".pushsection .text, \"ax\"\n"
		     ".globl int3_selftest_ip\n"
		     "int3_selftest_ip:\n"
		     "int3; nop; nop; nop; nop\n"
		     "ret\n"
		     ".popsection\n"
		     "call int3_selftest_ip\n"
		     : "+D"(ptr)
		     :
		     : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
	BUG_ON(val != 1);
	unregister_die_notifier(&int3_exception_nb);
}

} // extern "C"
