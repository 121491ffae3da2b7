// The x86 side of process tracing: the user register layouts of both ABIs
// mapped onto a stopped task's saved registers and thread record, the
// eight debug registers of the user area emulated with breakpoint events,
// the architecture's ptrace requests, the register-set views that ptrace
// and core dumps read, and the register tables of perf sampling and probe
// arguments.
//
// Everything here runs in the tracer while the tracee sits frozen in its
// traced stop (or in the tracee itself for a core dump): its registers do
// not change underneath, and no lock is taken. Writes refuse what the
// processor could not return to user mode with: selectors of another
// privilege level, kernel-range segment bases.
#include <arch/debugreg.h>
#include <arch/desc.h>
#include <arch/io_bitmap.h>
#include <arch/fpu/regset.h>
#include <arch/hw_breakpoint.h>
#include <arch/mmu_context.h>
#include <arch/page.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/regset.h>
#include <arch/segment.h>
#include <arch/tls.h>
#include <arch/traps.h>
#include <korvu/compat.h>
#include <korvu/elf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/perf_event.h>
#include <korvu/preempt.h>
#include <korvu/ptrace.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/ptrace.h>

// Turns a byte offset in a user-visible register layout into a read or write of wherever that
// register lives: the saved user frame, the thread record or a breakpoint event. Single-word
// requests and whole-set transfers meet in the same accessors, getreg and putreg for the 64-bit
// layout and getreg32 and putreg32 for the 32-bit one, so a check placed there covers both routes.
// The debug registers are split between the events in ptrace_bps, which hold addresses and enable
// state, and the virtual_dr6 and ptrace_dr7 words. The regset tables get their extended-state
// length from an initcall, so that entry is empty before it runs. The perf functions at the end
// read saved frames and change none.
static_assert(sizeof(struct user_regs_struct) == 216);
// Up to ss the two layouts must agree, because getreg and putreg use a user offset unchanged as an
// offset into pt_regs.
static_assert(offsetof(struct user_regs_struct, ss) == offsetof(struct pt_regs, ss));
// The slots from 168 on lie past the end of pt_regs (ss is at 160), so these registers must have
// their own cases in getreg and putreg.
static_assert(offsetof(struct user_regs_struct, fs_base) == 168);
static_assert(offsetof(struct user_regs_struct, gs) == 208);
// Seventeen 32-bit registers: 17 * 4 = 68.
static_assert(sizeof(struct user_regs_struct32) == 68);
static_assert(USER_AREA_DEBUGREG + 8 * 8 <= USER_AREA_SIZE);

/* The user-writable flags: CF PF AF ZF SF TF DF OF NT RF AC. */
#define FLAG_MASK 0x54dd5UL

#define REG_OFFSET(r) offsetof(struct user_regs_struct, r)

/* --- Flags and selectors --- */

/* The flags as the program sees them: without a TF the kernel set. */
static unsigned long get_flags(struct task_struct *task)
{
	unsigned long retval = task_pt_regs(task)->flags;

	// The forced TF is hidden from the tracer, or it would read back a flag that neither it nor
	// the program had set.
	if (test_tsk_thread_flag(task, TF_FORCED_TF))
		retval &= ~X86_EFLAGS_TF;
	return retval;
}

// Cannot fail; it returns 0 so that putreg and putreg32 can pass its result straight on.
static int set_flags(struct task_struct *task, unsigned long value)
{
	struct pt_regs *regs = task_pt_regs(task);

	/* A tracer that sets TF owns it from now on; one that clears it while
	 * the kernel steps the task leaves the step's TF alone. */
	if (value & X86_EFLAGS_TF)
		clear_tsk_thread_flag(task, TF_FORCED_TF);
	else if (test_tsk_thread_flag(task, TF_FORCED_TF))
		value |= X86_EFLAGS_TF;
	// Bits outside FLAG_MASK keep their saved value, so a tracer cannot change the interrupt flag
	// or the I/O privilege level. With saved flags 0x246 and a value of 0x1, 0x202 survives and
	// the result is 0x203.
	regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
	return 0;
}

/* A data selector may be null or of user privilege. */
static bool invalid_selector(u16 value) { return unlikely(value != 0 && (value & 3) != 3); }

// Reads a data selector from the processor itself, which is right only for the running task. The
// numbers 0 to 3 are private to this function and get_segment_reg.
static u16 live_selector(int which)
{
	u16 v = 0;

	switch (which) {
	case 0:
		asm volatile("movw %%fs, %0" : "=r"(v));
		break;
	case 1:
		asm volatile("movw %%gs, %0" : "=r"(v));
		break;
	case 2:
		asm volatile("movw %%ds, %0" : "=r"(v));
		break;
	case 3:
		asm volatile("movw %%es, %0" : "=r"(v));
		break;
	}
	return v;
}

// For a stopped task the data selectors come from its thread record; for current that record may
// be stale, so they are read live. cs and ss are in the saved user frame in both cases.
static u16 get_segment_reg(struct task_struct *task, unsigned long offset)
{
	int which;

	switch (offset) {
	case REG_OFFSET(fs):
		which = 0;
		if (task != current)
			return task->thread.fsindex;
		break;
	case REG_OFFSET(gs):
		which = 1;
		if (task != current)
			return task->thread.gsindex;
		break;
	case REG_OFFSET(ds):
		which = 2;
		if (task != current)
			return task->thread.ds;
		break;
	case REG_OFFSET(es):
		which = 3;
		if (task != current)
			return task->thread.es;
		break;
	case REG_OFFSET(cs):
	case REG_OFFSET(ss):
	default:
		// A selector is 16 bits wide but its frame slot is 64, so the upper part is masked off.
		return (u16)(*(unsigned long *)((char *)task_pt_regs(task) + offset) & 0xffff);
	}
	return live_selector(which);
}

// Stores a selector for a task that is not running, to take effect when its state is next loaded.
// Callers pass one of the six segment offsets; another offset would change nothing and still
// return 0.
static int set_segment_reg(struct task_struct *task, unsigned long offset, u16 value)
{
	// For current the new value would go into the thread record while the live registers kept the
	// old one, so this is refused with a warning.
	if (WARN_ON_ONCE(task == current))
		return -EIO;
	// For example 0x2b passes, since its low two bits are 3, while 0x10 asks for privilege level 0
	// and is refused. Zero passes here and is judged again for cs and ss below.
	if (invalid_selector(value))
		return -EIO;

	switch (offset) {
	case REG_OFFSET(fs):
		task->thread.fsindex = value;
		break;
	case REG_OFFSET(gs):
		task->thread.gsindex = value;
		break;
	case REG_OFFSET(ds):
		task->thread.ds = value;
		break;
	case REG_OFFSET(es):
		task->thread.es = value;
		break;
	case REG_OFFSET(cs):
		// Zero is a usable value for a data segment, but the processor faults on a return to user
		// mode with a null code or stack selector.
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->cs = value;
		break;
	case REG_OFFSET(ss):
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->ss = value;
		break;
	}
	return 0;
}

/* The base a 32-bit selector load gives: a TLS slot's, an LDT entry's, or
 * none. */
static unsigned long selector_base(struct task_struct *task, u16 selector)
{
	// The low two bits are the privilege level, bit 2 picks the table and the rest is the index.
	// So 0x63 is entry 12 of the GDT and 0x0f is entry 1 of the LDT.
	unsigned int idx = selector >> 3;

	if (!selector)
		return 0;
	if (selector & 4) {
		struct mm_struct *mm = task->mm;
		unsigned long base = 0;

		if (!mm)
			return 0;
		// The LDT belongs to the address space, which other threads may share and which does not
		// stop with this task. The bounds check and the read of the entry therefore happen under
		// one hold of the lock.
		mutex_lock(&mm->context.lock);
		if (mm->context.ldt && idx < mm->context.ldt->nr_entries)
			base = get_desc_base(&mm->context.ldt->entries[idx]);
		mutex_unlock(&mm->context.lock);
		return base;
	}
	// GDT entries outside the TLS range are not the task's own, and their base is taken as 0.
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return 0;
	// tls_array holds just the TLS entries, so the GDT index is made relative to the first of
	// them.
	return get_desc_base((const struct desc_struct *)&task->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
}

/* --- The 64-bit registers --- */

extern "C" {

// Reads one 64-bit register. The offset must be a multiple of 8 below the size of
// user_regs_struct; arch_ptrace checks this for single words, and it is not checked again here.
unsigned long getreg(struct task_struct *task, unsigned long offset)
{
	switch (offset) {
	case REG_OFFSET(cs):
	case REG_OFFSET(ss):
	case REG_OFFSET(ds):
	case REG_OFFSET(es):
	case REG_OFFSET(fs):
	case REG_OFFSET(gs):
		return get_segment_reg(task, offset);
	case REG_OFFSET(flags):
		return get_flags(task);
	case REG_OFFSET(fs_base):
		return x86_fsbase_read_task(task);
	case REG_OFFSET(gs_base):
		return x86_gsbase_read_task(task);
	}
	// What is left is a plain register, at the same offset in the saved frame. The six slots past
	// ss never get here, as the cases above take them.
	return *(unsigned long *)((char *)task_pt_regs(task) + offset);
}

// Writes one 64-bit register under the same offset rule as getreg, and returns 0 or a negative
// error with the register unchanged. Writing fs or gs here leaves the base alone, unlike putreg32,
// because this layout has separate slots for the bases.
int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
	switch (offset) {
	case REG_OFFSET(cs):
	case REG_OFFSET(ds):
	case REG_OFFSET(es):
	case REG_OFFSET(fs):
	case REG_OFFSET(gs):
	case REG_OFFSET(ss):
		return set_segment_reg(child, offset, (u16)value);
	case REG_OFFSET(flags):
		return set_flags(child, value);
	case REG_OFFSET(fs_base):
		// The limit itself is refused too; the highest base accepted is TASK_SIZE_MAX - 1.
		if (value >= TASK_SIZE_MAX)
			return -EIO;
		x86_fsbase_write_task(child, value);
		return 0;
	case REG_OFFSET(gs_base):
		if (value >= TASK_SIZE_MAX)
			return -EIO;
		x86_gsbase_write_task(child, value);
		return 0;
	}
	*(unsigned long *)((char *)task_pt_regs(child) + offset) = value;
	return 0;
}

// Fills the buffer from register 0 until no room is left, 27 rounds for the full 216 bytes. The
// caller must not offer more than that, since the offset passed to getreg grows with each round.
int genregs_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	for (unsigned int reg = 0; to.left; reg++) {
		unsigned long v = getreg(target, reg * sizeof(unsigned long));

		membuf_write(&to, &v, sizeof(v));
	}
	return 0;
}

// Writes registers one at a time from a kernel or a user buffer, with pos as the offset of the
// next one. The first refusal ends the loop and is returned; registers written before it keep
// their new values. A tail shorter than 8 bytes is ignored.
int genregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = 0;

	if (kbuf) {
		const unsigned long *k = (const unsigned long *)kbuf;

		while (count >= sizeof(*k) && !ret) {
			ret = putreg(target, pos, *k++);
			count -= sizeof(*k);
			pos += sizeof(*k);
		}
	} else {
		unsigned long __user *u = (unsigned long __user *)ubuf;

		while (count >= sizeof(*u) && !ret) {
			unsigned long word;

			// A fault part way through also leaves the earlier registers changed.
			if (__get_user(word, u++))
				return -EFAULT;
			ret = putreg(target, pos, word);
			count -= sizeof(*u);
			pos += sizeof(*u);
		}
	}
	return ret;
}

} // extern "C"

/* --- The debug registers --- */

/* A breakpoint hit in the tracee: the bit of its slot in the DR6 the
 * tracer reads. */
static void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *data, struct pt_regs *regs)
{
	// The event fires in the task that hit the breakpoint, so current is the tracee and not the
	// tracer.
	struct thread_struct *thread = &current->thread;

	// The callback is given only the event, so its slot is found by comparing pointers. A hit in
	// slot 2 sets DR_TRAP0 << 2, added to bits already there from other slots.
	for (int i = 0; i < HBP_NUM; i++) {
		if (thread->ptrace_bps[i] == bp) {
			thread->virtual_dr6 |= (DR_TRAP0 << i);
			break;
		}
	}
}

/* The DR7 that the enabled slots make. */
static unsigned long ptrace_get_dr7(struct perf_event *bp[])
{
	// Built from the events themselves and not from ptrace_dr7, so it shows what is really in
	// force. A disabled slot adds nothing, and its length and type are not part of the result.
	unsigned long dr7 = 0;

	for (int i = 0; i < HBP_NUM; i++) {
		if (bp[i] && !bp[i]->attr.disabled) {
			struct arch_hw_breakpoint *info = counter_arch_bp(bp[i]);

			dr7 |= encode_dr7(i, info->len, info->type);
		}
	}
	return dr7;
}

// Translates a hardware length and type into the event's generic ones. The attributes change only
// if that succeeds, so a bad combination leaves them as they were.
static int ptrace_fill_bp_fields(struct perf_event_attr *attr, int len, int type, bool disabled)
{
	int err, bp_len, bp_type;

	err = arch_bp_generic_fields(len, type, &bp_len, &bp_type);
	if (!err) {
		attr->bp_len = bp_len;
		attr->bp_type = bp_type;
		attr->disabled = disabled;
	}
	return err;
}

// Creates the event behind one debug register, with ptrace_triggered as its handler. Failure comes
// back as an error pointer, never null, so callers must test it with IS_ERR before storing it in a
// slot.
static struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, int len, int type,
						     unsigned long addr, bool disabled)
{
	struct perf_event_attr attr;
	int err;

	ptrace_breakpoint_init(&attr);
	attr.bp_addr = addr;
	err = ptrace_fill_bp_fields(&attr, len, type, disabled);
	if (err)
		return (struct perf_event *)ERR_PTR(err);
	return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

static int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, int disabled)
{
	// Works on a copy that starts from the current attributes, so the address is kept, and a
	// failed translation does not touch the live event.
	struct perf_event_attr attr = bp->attr;
	int err;

	err = ptrace_fill_bp_fields(&attr, len, type, disabled);
	if (err)
		return err;
	return modify_user_hw_breakpoint(bp, &attr);
}

/* Applies a DR7 value slot by slot; a failure puts back the previous
 * state. */
static int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
	struct thread_struct *thread = &tsk->thread;
	unsigned long old_dr7;
	bool second_pass = false;
	int i, rc, ret = 0;

	// Only the local value is stripped; ptrace_set_debugreg stores the tracer's value as written,
	// for reading back.
	data &= ~DR_CONTROL_RESERVED;
	// Must be taken before the loop changes a slot, as it is what a failed pass returns to.
	old_dr7 = ptrace_get_dr7(thread->ptrace_bps);
// Runs once for the new value and, after a failure, once more for the old one.
restore:
	rc = 0;
	for (i = 0; i < HBP_NUM; i++) {
		unsigned len, type;
		bool disabled = !decode_dr7(data, i, &len, &type);
		struct perf_event *bp = thread->ptrace_bps[i];

		if (!bp) {
			// An unused slot that stays disabled needs no event.
			if (disabled)
				continue;
			// DR7 may enable a slot whose address register was never written. The event is then
			// made at address 0, the value that register reads as, and a later address write moves
			// it.
			bp = ptrace_register_breakpoint(tsk, (int)len, (int)type, 0, disabled);
			if (IS_ERR(bp)) {
				rc = (int)PTR_ERR(bp);
				break;
			}
			thread->ptrace_bps[i] = bp;
			continue;
		}
		rc = ptrace_modify_breakpoint(bp, (int)len, (int)type, disabled);
		if (rc)
			break;
	}
	// Suppose slot 2 fails after 0 and 1 were changed: the second pass applies old_dr7 to all of
	// them, and an event created in the first pass stays in its slot but disabled. A failure in
	// the second pass only warns, which keeps this from looping. The first error is what the
	// caller gets.
	if (rc && !WARN_ON(second_pass)) {
		ret = rc;
		data = old_dr7;
		second_pass = true;
		goto restore;
	}
	return ret;
}

// Reads an emulated debug register. A slot without an event reads as address 0, and so do
// registers 4 and 5, which have no state here.
static unsigned long ptrace_get_debugreg(struct task_struct *tsk, int n)
{
	struct thread_struct *thread = &tsk->thread;

	if (n < HBP_NUM) {
		struct perf_event *bp = thread->ptrace_bps[n];

		return bp ? bp->hw.info.address : 0;
	}
	// virtual_dr6 is kept with the reserved bits inverted, so a stored 0 reads as DR6_RESERVED,
	// the idle pattern of the hardware register. A write applies the same XOR, so a value written
	// is read back unchanged.
	if (n == 6)
		return thread->virtual_dr6 ^ DR6_RESERVED;
	if (n == 7)
		return thread->ptrace_dr7;
	return 0;
}

// Sets the address of slot nr, from 0 to HBP_NUM - 1. An existing event keeps its length, type and
// enable state, so an enabled breakpoint moves without a DR7 write.
static int ptrace_set_breakpoint_addr(struct task_struct *tsk, int nr, unsigned long addr)
{
	struct thread_struct *t = &tsk->thread;
	struct perf_event *bp = t->ptrace_bps[nr];

	if (!bp) {
		/* A one-byte write watch, disabled until DR7 says otherwise. */
		bp = ptrace_register_breakpoint(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr, true);
		// The slot stays null on failure, because other code here takes a non-null slot for a real
		// event.
		if (IS_ERR(bp))
			return (int)PTR_ERR(bp);
		t->ptrace_bps[nr] = bp;
		return 0;
	}
	struct perf_event_attr attr = bp->attr;

	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

// Writes an emulated debug register. Registers 4 and 5 are refused with -EIO, although reading
// them gives 0.
extern "C" int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val)
{
	struct thread_struct *thread = &tsk->thread;
	int rc = -EIO;

	if (n < HBP_NUM) {
		rc = ptrace_set_breakpoint_addr(tsk, n, val);
	} else if (n == 6) {
		thread->virtual_dr6 = val ^ DR6_RESERVED;
		rc = 0;
	} else if (n == 7) {
		rc = ptrace_write_dr7(tsk, val);
		// Recorded only on success. After a failure the slots are back in their earlier state, and
		// the old value still describes them.
		if (!rc)
			thread->ptrace_dr7 = val;
	}
	return rc;
}

/* --- The 32-bit registers --- */

#define R32(r) offsetof(struct user_regs_struct32, r)

extern "C" {

// Reads one 32-bit register by its offset in the i386 user area, keeping the low half of the
// 64-bit slot. It always returns 0: an offset with no register behind it reads as 0 and is not an
// error.
int getreg32(struct task_struct *child, unsigned int regno, u32 *val)
{
	struct pt_regs *regs = task_pt_regs(child);

	switch (regno) {
	case R32(fs):
		*val = get_segment_reg(child, REG_OFFSET(fs));
		break;
	case R32(gs):
		*val = get_segment_reg(child, REG_OFFSET(gs));
		break;
	case R32(ds):
		*val = get_segment_reg(child, REG_OFFSET(ds));
		break;
	case R32(es):
		*val = get_segment_reg(child, REG_OFFSET(es));
		break;
	case R32(cs):
		*val = (u32)regs->cs & 0xffff;
		break;
	case R32(ss):
		*val = (u32)regs->ss & 0xffff;
		break;
	case R32(ebx):
		*val = (u32)regs->bx;
		break;
	case R32(ecx):
		*val = (u32)regs->cx;
		break;
	case R32(edx):
		*val = (u32)regs->dx;
		break;
	case R32(esi):
		*val = (u32)regs->si;
		break;
	case R32(edi):
		*val = (u32)regs->di;
		break;
	case R32(ebp):
		*val = (u32)regs->bp;
		break;
	case R32(eax):
		*val = (u32)regs->ax;
		break;
	case R32(orig_eax):
		*val = (u32)regs->orig_ax;
		break;
	case R32(eip):
		*val = (u32)regs->ip;
		break;
	case R32(esp):
		*val = (u32)regs->sp;
		break;
	case R32(eflags):
		*val = (u32)get_flags(child);
		break;
	// Each register takes 4 bytes in this layout, so an offset of 24 into the range is DR6.
	// Addresses are cut to 32 bits.
	case USER32_AREA_DEBUGREG ... USER32_AREA_DEBUGREG + 7 * 4:
		*val = (u32)ptrace_get_debugreg(child, (int)(regno - USER32_AREA_DEBUGREG) / 4);
		break;
	default:
		*val = 0;
		break;
	}
	return 0;
}

// Writes one 32-bit register. Plain values are zero-extended into the 64-bit slot, which clears
// its upper half.
int putreg32(struct task_struct *child, unsigned int regno, u32 value)
{
	struct pt_regs *regs = task_pt_regs(child);
	int ret;

	switch (regno) {
	case R32(cs):
		return set_segment_reg(child, REG_OFFSET(cs), (u16)value);
	case R32(ss):
		return set_segment_reg(child, REG_OFFSET(ss), (u16)value);
	case R32(ds):
		return set_segment_reg(child, REG_OFFSET(ds), (u16)value);
	case R32(es):
		return set_segment_reg(child, REG_OFFSET(es), (u16)value);
	case R32(fs):
		ret = set_segment_reg(child, REG_OFFSET(fs), (u16)value);
		// The 32-bit layout has no slot for a segment base, so the base follows from the selector
		// as it would on a real load. It is set only once the selector has been accepted.
		if (!ret)
			child->thread.fsbase = selector_base(child, (u16)value);
		return ret;
	case R32(gs):
		ret = set_segment_reg(child, REG_OFFSET(gs), (u16)value);
		if (!ret)
			child->thread.gsbase = selector_base(child, (u16)value);
		return ret;
	case R32(ebx):
		regs->bx = value;
		break;
	case R32(ecx):
		regs->cx = value;
		break;
	case R32(edx):
		regs->dx = value;
		break;
	case R32(esi):
		regs->si = value;
		break;
	case R32(edi):
		regs->di = value;
		break;
	case R32(ebp):
		regs->bp = value;
		break;
	case R32(eax):
		regs->ax = value;
		break;
	case R32(eip):
		regs->ip = value;
		break;
	case R32(esp):
		regs->sp = value;
		break;
	case R32(orig_eax):
		regs->orig_ax = value;
		/* The return register now holds a 32-bit result for the
		 * restart code, unless the tracer cancelled the call. */
		if (value != 0xffffffffU)
			task_thread_info(child)->status |= TS_REGS_POKED_I386;
		break;
	case R32(eflags):
		return set_flags(child, value);
	case USER32_AREA_DEBUGREG ... USER32_AREA_DEBUGREG + 7 * 4:
		return ptrace_set_debugreg(child, (int)(regno - USER32_AREA_DEBUGREG) / 4, value);
	default:
		// An aligned offset within the user area that names no register is accepted and ignored;
		// one that is misaligned or beyond the area gets -EIO.
		if (regno > USER32_AREA_SIZE - 4 || (regno & 3))
			return -EIO;
		break;
	}
	return 0;
}

int genregs32_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	for (unsigned int reg = 0; to.left; reg++) {
		u32 v;

		// The result needs no check, since getreg32 has no failing path.
		getreg32(target, reg * 4, &v);
		membuf_write(&to, &v, sizeof(v));
	}
	return 0;
}

// The 32-bit twin of genregs_set, in steps of 4 bytes, with the same partial effect when a
// register is refused or the user buffer faults.
int genregs32_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		  unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = 0;

	if (kbuf) {
		const u32 *k = (const u32 *)kbuf;

		while (count >= sizeof(*k) && !ret) {
			ret = putreg32(target, pos, *k++);
			count -= sizeof(*k);
			pos += sizeof(*k);
		}
	} else {
		u32 __user *u = (u32 __user *)ubuf;

		while (count >= sizeof(*u) && !ret) {
			u32 word;

			if (__get_user(word, u++))
				return -EFAULT;
			ret = putreg32(target, pos, word);
			count -= sizeof(*u);
			pos += sizeof(*u);
		}
	}
	return ret;
}

/* The elements that reach the highest port the task's map allows. */
int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
	const struct io_bitmap *iobm = target->thread.io_bitmap;

	// Rounds up so that a partly used element still counts: a max of 20 gives 3 elements of 8
	// bytes or 5 of 4 bytes. Without a map the set is empty.
	return iobm ? (int)DIV_ROUND_UP(iobm->max, regset->size) : 0;
}

// Offers the whole bitmap, not just the part that ioperm_active counts; the buffer's room limits
// what is copied. The tables give this set no setter, so it is read-only through them.
int ioperm_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	const struct io_bitmap *iobm = target->thread.io_bitmap;

	if (!iobm)
		return -ENXIO;
	return (int)membuf_write(&to, iobm->bitmap, IO_BITMAP_BYTES);
}

} // extern "C"

/* --- The views --- */

extern "C" {

// Indexed by the REGSET64 constants that arch_ptrace also passes. A set's length is n * size, for
// example 27 * 8 = 216 bytes for the general registers. The table is not const because
// regset_xstate_init fills in the missing n of the extended state.
struct user_regset x86_64_regsets[REGSET64_NR] = {
	[REGSET64_GENERAL] = {.regset_get = genregs_get,
			      .set = genregs_set,
			      .n = sizeof(struct user_regs_struct) / sizeof(long),
			      .size = sizeof(long),
			      .align = sizeof(long),
			      .core_note_type = NT_PRSTATUS},
	[REGSET64_FP] = {.regset_get = xfpregs_get,
			 .set = xfpregs_set,
			 .active = regset_xregset_fpregs_active,
			 .n = 512 / sizeof(u64),
			 .size = sizeof(u64),
			 .align = sizeof(u64),
			 .core_note_type = NT_PRFPREG},
	[REGSET64_IOPERM] = {.regset_get = ioperm_get,
			     .active = ioperm_active,
			     .n = IO_BITMAP_LONGS,
			     .size = sizeof(long),
			     .align = sizeof(long),
			     .core_note_type = NT_386_IOPERM},
	[REGSET64_XSTATE] = {.regset_get = xstateregs_get,
			     .set = xstateregs_set,
			     .active = regset_fpregs_active,
			     .size = sizeof(u64),
			     .align = sizeof(u64),
			     .core_note_type = NT_X86_XSTATE},
	[REGSET64_SSP] = {.regset_get = ssp_get,
			  .set = ssp_set,
			  .active = ssp_active,
			  .n = 1,
			  .size = sizeof(u64),
			  .align = sizeof(u64),
			  .core_note_type = NT_X86_SHSTK},
};

// The i386 counterpart. REGSET32_FP is the old 108-byte floating-point layout, 27 words, while
// REGSET32_XFP is the 512-byte one, 128 words. The extended state keeps 8-byte elements here too,
// so both tables can share one count. The TLS bias makes element 0 stand for GDT entry
// GDT_ENTRY_TLS_MIN.
struct user_regset x86_32_regsets[REGSET32_NR] = {
	[REGSET32_GENERAL] = {.regset_get = genregs32_get,
			      .set = genregs32_set,
			      .n = sizeof(struct user_regs_struct32) / sizeof(u32),
			      .size = sizeof(u32),
			      .align = sizeof(u32),
			      .core_note_type = NT_PRSTATUS},
	[REGSET32_FP] = {.regset_get = fpregs_get,
			 .set = fpregs_set,
			 .active = regset_fpregs_active,
			 .n = 108 / sizeof(u32),
			 .size = sizeof(u32),
			 .align = sizeof(u32),
			 .core_note_type = NT_PRFPREG},
	[REGSET32_XFP] = {.regset_get = xfpregs_get,
			  .set = xfpregs_set,
			  .active = regset_xregset_fpregs_active,
			  .n = 512 / sizeof(u32),
			  .size = sizeof(u32),
			  .align = sizeof(u32),
			  .core_note_type = NT_PRXFPREG},
	[REGSET32_XSTATE] = {.regset_get = xstateregs_get,
			     .set = xstateregs_set,
			     .active = regset_fpregs_active,
			     .size = sizeof(u64),
			     .align = sizeof(u64),
			     .core_note_type = NT_X86_XSTATE},
	[REGSET32_TLS] = {.regset_get = regset_tls_get,
			  .set = regset_tls_set,
			  .active = regset_tls_active,
			  .n = GDT_ENTRY_TLS_ENTRIES,
			  .size = sizeof(struct user_desc),
			  .align = sizeof(struct user_desc),
			  .bias = GDT_ENTRY_TLS_MIN,
			  .core_note_type = NT_386_TLS},
	[REGSET32_IOPERM] = {.regset_get = ioperm_get,
			     .active = ioperm_active,
			     .n = IO_BITMAP_BYTES / sizeof(u32),
			     .size = sizeof(u32),
			     .align = sizeof(u32),
			     .core_note_type = NT_386_IOPERM},
};

const struct user_regset_view user_x86_64_view = {
	.name = "x86_64",
	.regsets = x86_64_regsets,
	.n = REGSET64_NR,
	.e_machine = EM_X86_64,
};

const struct user_regset_view user_x86_32_view = {
	.name = "i386",
	.regsets = x86_32_regsets,
	.n = REGSET32_NR,
	.e_machine = EM_386,
};

// Chooses by the code selector the task was stopped with, so the answer describes the mode it was
// running in at that moment. Any selector other than __USER_CS gives the 32-bit view.
const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	return task_pt_regs(task)->cs == __USER_CS ? &user_x86_64_view : &user_x86_32_view;
}

} // extern "C"

/* The XSAVE sets' length is known once the extended state is set up. */
static int __init regset_xstate_init(void)
{
	// Until this runs both counts are 0, and xstate_regset_n must have its final value by then.
	x86_64_regsets[REGSET64_XSTATE].n = xstate_regset_n;
	x86_32_regsets[REGSET32_XSTATE].n = xstate_regset_n;
	return 0;
}
core_initcall(regset_xstate_init);

/* --- Requests --- */

extern "C" {

// Ends single-stepping so that the task does not go on trapping with no tracer. The breakpoint
// events are not touched here.
void ptrace_disable(struct task_struct *child) { user_disable_single_step(child); }

// Handles requests in the 64-bit layout, whatever mode the child runs in. Depending on the
// request, data is either a value or a pointer into the tracer's memory; anything not listed goes
// to the generic ptrace_request.
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	unsigned long __user *datap = (unsigned long __user *)data;

	switch (request) {
	case PTRACE_PEEKUSR: {
		unsigned long tmp = 0;

		// Only whole, aligned 8-byte words are allowed, which is the rule getreg relies on.
		if ((addr & (sizeof(data) - 1)) || addr >= USER_AREA_SIZE)
			return -EIO;
		// Parts of the user area with neither a general nor a debug register read as 0, while a
		// write to them fails with -EIO.
		if (addr < sizeof(struct user_regs_struct))
			tmp = getreg(child, addr);
		else if (addr >= USER_AREA_DEBUGREG && addr <= USER_AREA_DEBUGREG + 7 * 8)
			tmp = ptrace_get_debugreg(child, (int)(addr - USER_AREA_DEBUGREG) / 8);
		return put_user(tmp, datap);
	}
	case PTRACE_POKEUSR:
		if ((addr & (sizeof(data) - 1)) || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(struct user_regs_struct))
			return putreg(child, addr, data);
		if (addr >= USER_AREA_DEBUGREG && addr <= USER_AREA_DEBUGREG + 7 * 8)
			return ptrace_set_debugreg(child, (int)(addr - USER_AREA_DEBUGREG) / 8, data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, &user_x86_64_view, REGSET64_GENERAL, 0,
					   sizeof(struct user_regs_struct), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, &user_x86_64_view, REGSET64_GENERAL, 0,
					     sizeof(struct user_regs_struct), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, &user_x86_64_view, REGSET64_FP, 0, 512, datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, &user_x86_64_view, REGSET64_FP, 0, 512, datap);
	case PTRACE_GET_THREAD_AREA:
		// addr is an entry number here, and a negative one is refused before the lookup.
		if ((int)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, (struct user_desc __user *)data);
	case PTRACE_SET_THREAD_AREA:
		if ((int)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, (struct user_desc __user *)data, 0);
	case PTRACE_ARCH_PRCTL:
		// The two arguments swap roles for this request: data carries the operation and addr its
		// argument.
		return do_arch_prctl_64(child, (int)data, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// The same requests for a 32-bit tracer, using the i386 view. addr and data arrive as 32 bits and
// are zero-extended, so data becomes a valid pointer into the low 4 GB.
long compat_arch_ptrace(struct task_struct *child, long request, unsigned int addr, unsigned int data)
{
	u32 __user *datap = (u32 __user *)(unsigned long)data;
	u32 val;

	switch (request) {
	// The offset is not checked first, as getreg32 accepts any and gives 0 for those it does not
	// know.
	case PTRACE_PEEKUSR:
		if (getreg32(child, addr, &val))
			return -EIO;
		return put_user(val, datap);
	case PTRACE_POKEUSR:
		return putreg32(child, addr, data);
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_GENERAL, 0,
					   sizeof(struct user_regs_struct32), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_GENERAL, 0,
					     sizeof(struct user_regs_struct32), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_FP, 0, 108, datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_FP, 0, 108, datap);
	case PTRACE_GETFPXREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_XFP, 0, 512, datap);
	case PTRACE_SETFPXREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_XFP, 0, 512, datap);
	case PTRACE_GET_THREAD_AREA:
	case PTRACE_SET_THREAD_AREA:
		// Zero-extension does not hide a negative entry number: 0xffffffff becomes -1 again when
		// arch_ptrace casts it to int.
		return arch_ptrace(child, request, addr, data);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}

// Records the trap in the thread before raising the signal, so both describe the same event. The
// address is given only when the registers are from user mode; otherwise it is null and no kernel
// address reaches the program.
void send_sigtrap(struct pt_regs *regs, int error_code, int si_code)
{
	struct task_struct *tsk = current;

	tsk->thread.trap_nr = X86_TRAP_DB;
	tsk->thread.error_code = (unsigned long)error_code;
	force_sig_fault(SIGTRAP, si_code, user_mode(regs) ? (void __user *)regs->ip : nullptr);
}

void user_single_step_report(struct pt_regs *regs) { send_sigtrap(regs, 0, TRAP_BRKPT); }

} // extern "C"

/* --- Registers for perf sampling (their names for probes: ptrace_regs.cpp) --- */

/* Perf's register indices, by pt_regs offset; -1 where pt_regs has no
 * slot (the data selectors). */
static const int pt_regs_offset_table[24] = {
	offsetof(struct pt_regs, ax),	 offsetof(struct pt_regs, bx),	offsetof(struct pt_regs, cx),
	offsetof(struct pt_regs, dx),	 offsetof(struct pt_regs, si),	offsetof(struct pt_regs, di),
	offsetof(struct pt_regs, bp),	 offsetof(struct pt_regs, sp),	offsetof(struct pt_regs, ip),
	offsetof(struct pt_regs, flags), offsetof(struct pt_regs, cs),	offsetof(struct pt_regs, ss),
	-1,				 -1,				-1,
	-1,				 offsetof(struct pt_regs, r8),	offsetof(struct pt_regs, r9),
	offsetof(struct pt_regs, r10),	 offsetof(struct pt_regs, r11), offsetof(struct pt_regs, r12),
	offsetof(struct pt_regs, r13),	 offsetof(struct pt_regs, r14), offsetof(struct pt_regs, r15),
};

// Indices 32 to 63 stand for 64-bit pieces of the XMM registers, two for each of the sixteen.
#define PERF_REG_X86_XMM0 32
#define PERF_REG_X86_XMM_MAX 64
#define PERF_REG_X86_64_MAX 24

// Scratch frame for perf_get_regs_user, one for each processor. Its contents last only until the
// next NMI sample there overwrites them.
static DEFINE_PER_CPU(struct pt_regs, nmi_user_regs);

extern "C" {

// Returns one sampled register by its perf index. For the XMM indices regs must be the member of a
// struct x86_perf_regs, since the enclosing structure is computed from its address.
u64 perf_reg_value(struct pt_regs *regs, int idx)
{
	if (idx >= PERF_REG_X86_XMM0 && idx < PERF_REG_X86_XMM_MAX) {
		struct x86_perf_regs *perf_regs = container_of(regs, struct x86_perf_regs, regs);

		if (!perf_regs->xmm_regs)
			return 0;
		// Index 35, for example, reads element 3.
		return perf_regs->xmm_regs[idx - PERF_REG_X86_XMM0];
	}
	// Also catches 24 to 31, which lie between the general and the XMM ranges; without the check
	// they would index past the 24-entry table.
	if (WARN_ON_ONCE(idx < 0 || idx >= PERF_REG_X86_64_MAX))
		return 0;
	if (pt_regs_offset_table[idx] < 0)
		return 0;
	return *(unsigned long *)((char *)regs + pt_regs_offset_table[idx]);
}

// Accepts a mask only if every register in it has a source. Bits 12 to 15 match the -1 entries of
// pt_regs_offset_table and bits 24 to 31 the gap before the XMM range; the upper 32 bits, the XMM
// pieces, are allowed. An empty mask is refused.
int perf_reg_validate(u64 mask)
{
	/* The data selectors and the indices above R15 have nothing to show. */
	if (!mask || (mask & 0xf000ULL) || (mask & 0xff000000ULL))
		return -EINVAL;
	return 0;
}

u64 perf_reg_abi(struct task_struct *task)
{
	return task_pt_regs(task)->cs == __USER_CS ? PERF_SAMPLE_REGS_ABI_64 : PERF_SAMPLE_REGS_ABI_32;
}

void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *regs)
{
	struct pt_regs *user_regs = task_pt_regs(current);
	struct pt_regs *regs_user_copy;

	// Outside an NMI the saved user frame is complete, so it is handed out directly without a
	// copy.
	if (!in_nmi()) {
		regs_user->regs = user_regs;
		regs_user->abi = perf_reg_abi(current);
		return;
	}
	/* An NMI while the entry code was still saving the user registers:
	 * nothing reliable to show. */
	if (regs->sp > (unsigned long)&user_regs->r11 && regs->sp <= (unsigned long)(user_regs + 1)) {
		// The frame is filled from its top downwards. A stack pointer still above the r11 slot
		// means that r11 and what follows it have not been stored, so the whole sample is marked
		// as having no registers.
		regs_user->abi = PERF_SAMPLE_REGS_ABI_NONE;
		regs_user->regs = nullptr;
		return;
	}
	// A copy is needed because some registers are replaced by -1 below, and the task will return
	// to user mode with the original frame. All 21 slots are assigned, so nothing remains from an
	// earlier sample.
	regs_user_copy = this_cpu_ptr(&nmi_user_regs);
	regs_user_copy->ip = user_regs->ip;
	regs_user_copy->ax = user_regs->ax;
	regs_user_copy->cx = user_regs->cx;
	regs_user_copy->dx = user_regs->dx;
	regs_user_copy->si = user_regs->si;
	regs_user_copy->di = user_regs->di;
	regs_user_copy->r8 = user_regs->r8;
	regs_user_copy->r9 = user_regs->r9;
	regs_user_copy->r10 = user_regs->r10;
	regs_user_copy->r11 = user_regs->r11;
	regs_user_copy->orig_ax = user_regs->orig_ax;
	regs_user_copy->flags = user_regs->flags;
	regs_user_copy->sp = user_regs->sp;
	regs_user_copy->cs = user_regs->cs;
	regs_user_copy->ss = user_regs->ss;
	regs_user_copy->bp = user_regs->bp;
	/* These may not be saved yet. */
	regs_user_copy->bx = -1;
	regs_user_copy->r12 = -1;
	regs_user_copy->r13 = -1;
	regs_user_copy->r14 = -1;
	regs_user_copy->r15 = -1;
	regs_user->regs = regs_user_copy;
	regs_user->abi = user_regs->cs == __USER_CS ? PERF_SAMPLE_REGS_ABI_64 : PERF_SAMPLE_REGS_ABI_32;
}

} // extern "C"
