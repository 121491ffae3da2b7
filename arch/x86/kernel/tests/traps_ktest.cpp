// In-kernel tests of the exception entry and handlers: each vector is raised
// on purpose and must reach its handler, be reported to the die chain as
// the handler reports it, and be repaired (by the exception table or by a
// test notifier that claims it) so that the test goes on.
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/entry.h>
#include <arch/extable.h>
#include <arch/irq_vectors.h>
#include <arch/msr.h>
#include <arch/nmi.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <arch/traps.h>
#include <korvu/hardirq.h>
#include <korvu/kdebug.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

namespace {

/* What the test notifier saw, and how it answers. */
struct die_record {
	int calls;
	unsigned long val;
	int trapnr;
	long err;
	unsigned long ip;
	bool in_nmi;
	unsigned long dr6;
	/* Events to claim: the notifier then advances ip by skip bytes. */
	unsigned long claim;
	int skip;
	bool clear_tf;
};

die_record rec;

int test_die_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	auto *args = (struct die_args *)data;

	if (val == DIE_OOPS)
		return NOTIFY_DONE;
	rec.calls++;
	rec.val = val;
	rec.trapnr = args->trapnr;
	rec.err = args->err;
	rec.ip = args->regs->ip;
	rec.in_nmi = in_nmi();
	if (val == DIE_DEBUG)
		rec.dr6 = *(unsigned long *)args->err;
	if (val != rec.claim)
		return NOTIFY_DONE;
	args->regs->ip += rec.skip;
	if (rec.clear_tf)
		args->regs->flags &= ~X86_EFLAGS_TF;
	return NOTIFY_STOP;
}

struct notifier_block test_nb = {test_die_notify, nullptr, 0};

/* Registers the notifier for one test and removes it afterwards. */
struct DieWatch {
	explicit DieWatch(unsigned long claim = 0, int skip = 0)
	{
		rec = {};
		rec.claim = claim;
		rec.skip = skip;
		register_die_notifier(&test_nb);
	}
	~DieWatch() { unregister_die_notifier(&test_nb); }
};

} // namespace

/* An instruction that faults, with a FIXUP_TRAPNR entry: AX gets the trap
 * number, or keeps 0x5a when the instruction did not fault. */
#define TRAP_WITH_FIXUP(insn, ...)                                              \
	({                                                                      \
		unsigned long __ax = 0x5a;                                      \
		asm volatile("1: " insn "\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR) \
			     : "+a"(__ax)__VA_ARGS__                             \
			     :                                                  \
			     : "memory");                                       \
		__ax;                                                           \
	})

KTEST(traps, divide_error_is_reported_then_fixed_up)
{
	DieWatch watch;
	unsigned long ax = 0x5a, dx = 0, zero = 0;

	asm volatile("1: divq %[d]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR)
		     : "+a"(ax), "+d"(dx)
		     : [d] "r"(zero));
	KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_DE);
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.val, (unsigned long)DIE_TRAP);
	KTEST_EXPECT_EQ(t, rec.trapnr, X86_TRAP_DE);
}

KTEST(traps, invalid_opcode_is_reported_then_fixed_up)
{
	DieWatch watch;

	KTEST_EXPECT_EQ(t, TRAP_WITH_FIXUP("ud2"), (unsigned long)X86_TRAP_UD);
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.trapnr, X86_TRAP_UD);
}

KTEST(traps, general_protection_is_fixed_up)
{
	unsigned long ax = 0x5a, bad = 0x8000000000000000UL, val;

	/* A non-canonical address raises #GP, not #PF. */
	asm volatile("1: movq (%[p]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR)
		     : "+a"(ax), [v] "=r"(val)
		     : [p] "r"(bad));
	KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_GP);
}

KTEST(traps, general_protection_claimed_by_a_notifier)
{
	/* movq (%rcx), %rdx is three bytes: 48 8b 11. */
	DieWatch watch(DIE_GPF, 3);
	unsigned long bad = 0xdead000000000000UL, val = 7;

	asm volatile(".byte 0x48, 0x8b, 0x11" : "+d"(val) : "c"(bad) : "memory");
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.val, (unsigned long)DIE_GPF);
	KTEST_EXPECT_EQ(t, rec.trapnr, X86_TRAP_GP);
	KTEST_EXPECT_EQ(t, rec.err, 0L);
	KTEST_EXPECT_EQ(t, val, 7UL);
}

KTEST(traps, page_fault_is_fixed_up)
{
	/* The hole between the vmalloc area and the page-record map is never
	 * mapped. */
	unsigned long ax = 0x5a, val, addr = 0xffffe90000000000UL;

	asm volatile("1: movq (%[p]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR)
		     : "+a"(ax), [v] "=r"(val)
		     : [p] "r"(addr));
	KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_PF);
	KTEST_EXPECT_EQ(t, native_read_cr2(), addr);
}

KTEST(traps, overflow_and_bounds_vectors)
{
	/* INT 4 reaches the overflow handler through its user-callable gate;
	 * the saved ip is past the INT, where the entry points. */
	{
		DieWatch watch;
		unsigned long ax = 0x5a;

		asm volatile("int $4\n1:\n" _ASM_EXTABLE_TYPE(1b, 1b, FIXUP_TRAPNR) : "+a"(ax));
		KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_OF);
		KTEST_EXPECT_EQ(t, rec.trapnr, X86_TRAP_OF);
	}
	/* The bounds handler dies in kernel mode unless a notifier claims it. */
	{
		DieWatch watch(DIE_TRAP, 0);

		asm volatile("int $5" ::: "memory");
		KTEST_EXPECT_EQ(t, rec.calls, 1);
		KTEST_EXPECT_EQ(t, rec.trapnr, X86_TRAP_BR);
	}
}

KTEST(traps, breakpoint_claimed_by_a_notifier)
{
	DieWatch watch(DIE_INT3, 0);
	unsigned long after;

	asm volatile("int3\n1: leaq 1b(%%rip), %0" : "=r"(after));
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.val, (unsigned long)DIE_INT3);
	/* A trap: the frame points after the INT3; the handler runs NMI-like. */
	KTEST_EXPECT_EQ(t, rec.ip, after);
	KTEST_EXPECT(t, rec.in_nmi);
	KTEST_EXPECT(t, !in_nmi());
}

KTEST(traps, single_step_on_the_debug_stack)
{
	DieWatch watch(DIE_DEBUG, 0);

	rec.clear_tf = true;
	/* TF set by POPF traps after the next instruction. */
	asm volatile("pushfq\n"
		     "orq $0x100, (%%rsp)\n"
		     "popfq\n"
		     "nop\n" ::: "memory", "cc");
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.val, (unsigned long)DIE_DEBUG);
	KTEST_EXPECT(t, rec.dr6 & (1UL << 14));
	KTEST_EXPECT(t, !(native_save_fl() & X86_EFLAGS_TF));
	/* DR6 is back at its reset value. */
	KTEST_EXPECT_EQ(t, native_get_debugreg(6), 0xffff0ff0UL);
}

/* What the NMI test handler saw. */
struct nmi_record {
	int calls;
	bool in_nmi;
};
static nmi_record nmi_rec;

static int test_nmi_handler(unsigned int type, struct pt_regs *regs)
{
	nmi_rec.calls++;
	nmi_rec.in_nmi = in_nmi();
	return NMI_HANDLED;
}

KTEST(traps, nmi_entry_runs_the_handler_and_returns)
{
	unsigned long gs_before = native_read_msr(MSR_GS_BASE);

	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, test_nmi_handler, 0, "ktest_traps"), 0);
	for (int round = 0; round < 2; round++) {
		nmi_rec = {};
		/* INT 2 takes the NMI gate and its stack, as a first NMI. */
		asm volatile("int $2" ::: "memory");
		KTEST_EXPECT_EQ(t, nmi_rec.calls, 1);
		KTEST_EXPECT(t, nmi_rec.in_nmi);
	}
	unregister_nmi_handler(NMI_LOCAL, "ktest_traps");
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_GS_BASE), gs_before);
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
}

KTEST(traps, device_not_available_clears_ts)
{
	ktest_expect_warnings(t, 1); /* CR0.TS found set */
	__native_write_cr0(native_read_cr0() | X86_CR0_TS);
	/* An x87 instruction with TS set raises #NM; the handler clears TS
	 * and the instruction runs again. */
	asm volatile("fnop");
	KTEST_EXPECT(t, !(native_read_cr0() & X86_CR0_TS));
}

KTEST(traps, exception_stacks_are_per_cpu_ist)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	struct exception_stacks *es = this_cpu_ptr(&exception_stacks);
	struct desc_ptr idtr;

	/* Under page-table isolation the entry area's aliases of the same
	 * stacks, the only ones the user-mode root maps. */
	if (boot_cpu_has(X86_FEATURE_PTI))
		es = this_cpu_read(cea_exception_stacks);
	KTEST_EXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_DF], (u64)(es->DF_stack + EXCEPTION_STKSZ));
	KTEST_EXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_NMI], (u64)(es->NMI_stack + EXCEPTION_STKSZ));
	KTEST_EXPECT_EQ(t, (u64)(es->DF_stack + EXCEPTION_STKSZ) - (u64)es, 0x3000ULL);
	KTEST_EXPECT_EQ(t, tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
	KTEST_EXPECT_EQ(t, native_store_tr(), (unsigned long)__TSS_SEL);

	/* Loaded through the read-only alias, which shows the same gates. */
	native_store_idt(&idtr);
	KTEST_EXPECT_EQ(t, idtr.address, CPU_ENTRY_AREA_RO_IDT);
	KTEST_EXPECT(t, !memcmp((const void *)idtr.address, idt_table, PAGE_SIZE));
	KTEST_EXPECT_EQ(t, idt_table[X86_TRAP_DF].bits.ist, IST_INDEX_DF + 1);
	KTEST_EXPECT_EQ(t, idt_table[X86_TRAP_BP].bits.dpl, 3);
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[X86_TRAP_PF]), (unsigned long)asm_exc_page_fault);
}

/* The CPU and node numbers, readable with LSL from any mode. */
KTEST(traps, cpunode_descriptor_holds_the_cpu_number)
{
	KTEST_EXPECT_EQ(t, native_lsl(__CPUNODE_SEG) & CPUNODE_CPU_MASK, (unsigned int)smp_processor_id());
}

KTEST(traps, decode_bug_encodings)
{
	static const struct {
		u8 bytes[8];
		int type;
		int len;
		s32 imm;
	} cases[] = {
		{{0x0f, 0x0b}, BUG_UD2, 2, 0},
		{{0x67, 0x0f, 0x0b}, BUG_UD2, 3, 0},
		/* UD1 with reg 0 and a disp8 immediate: 0f b9 40 10 */
		{{0x0f, 0xb9, 0x40, 0x10}, BUG_UD1_UBSAN, 4, 0x10},
		/* UD1 with reg 1, register operand: 0f b9 c8 */
		{{0x0f, 0xb9, 0xc8}, BUG_UD1, 3, 0},
		/* UD1 with SIB and disp32: 0f b9 84 24 78 56 34 12 */
		{{0x0f, 0xb9, 0x84, 0x24, 0x78, 0x56, 0x34, 0x12}, BUG_UD1_UBSAN, 8, 0x12345678},
		/* mod 0, r/m 5: a skipped disp32 */
		{{0x0f, 0xb9, 0x0d, 1, 2, 3, 4}, BUG_UD1, 7, 0},
		{{0x90, 0x0f, 0x0b}, BUG_NONE, -1, 0},
	};

	for (const auto &c : cases) {
		s32 imm = -1;
		int len = -1;
		int type = decode_bug((unsigned long)c.bytes, &imm, &len);

		KTEST_EXPECT_EQ(t, type, c.type);
		if (c.type != BUG_NONE) {
			KTEST_EXPECT_EQ(t, len, c.len);
			if (c.type != BUG_UD2)
				KTEST_EXPECT_EQ(t, imm, c.imm);
		}
	}
	KTEST_EXPECT(t, is_valid_bugaddr((unsigned long)cases[0].bytes));
	KTEST_EXPECT(t, !is_valid_bugaddr((unsigned long)cases[6].bytes));
	/* User addresses are never bugs. */
	KTEST_EXPECT_EQ(t, decode_bug(0x1000, nullptr, nullptr), BUG_NONE);
}

KTEST(traps, gp_hint_names_the_operand)
{
	static const struct {
		unsigned long addr;
		enum kernel_gp_hint hint;
	} cases[] = {
		{0xdead000000000000UL, GP_NON_CANONICAL},
		{0xffff888000001000UL, GP_CANONICAL},
		{0x00007ffffffff000UL, GP_CANONICAL},
		/* The last byte of the 8-byte access crosses the boundary. */
		{0x00007ffffffffffcUL, GP_NON_CANONICAL},
	};
	/* movq (%rcx), %rdx */
	static const u8 insn[] = {0x48, 0x8b, 0x11, 0x90, 0x90, 0x90, 0x90, 0x90,
				  0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

	for (const auto &c : cases) {
		struct pt_regs regs = {};
		unsigned long addr = 0;

		regs.ip = (unsigned long)insn;
		regs.cx = c.addr;
		KTEST_EXPECT_EQ(t, get_kernel_gp_address(&regs, &addr), c.hint);
		KTEST_EXPECT_EQ(t, addr, c.addr);
	}
}

/* A faulting instruction marked with a fix-up kind, and the registers the
 * fix-up left. The emulator may not fault on missing MSRs, so a UD2 stands
 * in for the faulting RDMSR or WRMSR. */
struct fixup_regs {
	unsigned long ax, cx, dx, si;
};

#define FIXUP_CASE(kind)                                                                  \
	({                                                                                \
		fixup_regs r = {0x11, 0x22, 0x33, 0x44};                                  \
		asm volatile("1: ud2\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, kind)              \
			     : "+a"(r.ax), "+c"(r.cx), "+d"(r.dx), "+S"(r.si)                 \
			     :                                                            \
			     : "memory");                                                 \
		r;                                                                        \
	})

KTEST(traps, fixup_kinds_repair_the_frame)
{
	const unsigned long eio = (unsigned long)-EIO;
	fixup_regs r;

	/* An unchecked RDMSR reads as 0 (and warns once). */
	r = FIXUP_CASE(FIXUP_RDMSR);
	KTEST_EXPECT(t, r.ax == 0 && r.dx == 0 && r.cx == 0x22);
	/* A safe RDMSR also reports -EIO in the named register. */
	r = FIXUP_CASE(FIXUP_RDMSR_SAFE | EX_DATA_REG(EX_REG_SI));
	KTEST_EXPECT(t, r.ax == 0 && r.dx == 0 && r.si == eio);
	/* A write keeps its value registers. */
	r = FIXUP_CASE(FIXUP_WRMSR_SAFE | EX_DATA_REG(EX_REG_SI));
	KTEST_EXPECT(t, r.ax == 0x11 && r.dx == 0x33 && r.si == eio);
	r = FIXUP_CASE(FIXUP_WRMSR);
	KTEST_EXPECT(t, r.ax == 0x11 && r.dx == 0x33 && r.si == 0x44);
	/* A sign-extended immediate into a register. */
	r = FIXUP_CASE(FIXUP_EFAULT_REG | EX_DATA_REG(EX_REG_DX));
	KTEST_EXPECT_EQ(t, r.dx, (unsigned long)-14L);
	/* The clear flags come last: AX 0 even over the trap number. */
	r = FIXUP_CASE(FIXUP_TRAPNR | EX_FLAG_CLEAR_AX);
	KTEST_EXPECT_EQ(t, r.ax, 0UL);
	r = FIXUP_CASE(FIXUP_RESUME | EX_FLAG_CLEAR_AX_DX);
	KTEST_EXPECT(t, r.ax == 0 && r.dx == 0 && r.cx == 0x22);
	r = FIXUP_CASE(FIXUP_TRAPNR_SGX);
	KTEST_EXPECT_EQ(t, r.ax, (unsigned long)(X86_TRAP_UD | 0x40000000));
	/* A user copy loop: CX = 8 * CX + AX bytes not copied. */
	r = FIXUP_CASE(FIXUP_UCOPY_LEN8 | EX_DATA_REG(EX_REG_AX));
	KTEST_EXPECT_EQ(t, r.cx, 8UL * 0x22 + 0x11);
	KTEST_EXPECT_EQ(t, ex_get_fixup_type((unsigned long)&fixup_exception), 0);

	/* A faulting POP: the fix-up drops the word it pushed. */
	unsigned long sp_before, sp_after, val = 1;

	asm volatile("movq %%rsp, %[before]\n"
		     "pushq $7\n"
		     "1: ud2\n"
		     "2: movq %%rsp, %[after]\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_POP_SET_REG |
								 EX_DATA_REG(EX_REG_DX) |
								 EX_DATA_IMM(5))
		     : [before] "=&r"(sp_before), [after] "=r"(sp_after), "+d"(val)
		     :
		     : "memory");
	KTEST_EXPECT_EQ(t, sp_after, sp_before);
	KTEST_EXPECT_EQ(t, val, 5UL);
}

KTEST(traps, msr_set_bit_reports_changes)
{
	u64 old = native_read_msr(MSR_KERNEL_GS_BASE);

	wrmsrl(MSR_KERNEL_GS_BASE, 0);
	KTEST_EXPECT_EQ(t, msr_set_bit(MSR_KERNEL_GS_BASE, 12), 1);
	KTEST_EXPECT_EQ(t, msr_set_bit(MSR_KERNEL_GS_BASE, 12), 0);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_KERNEL_GS_BASE), 0x1000ULL);
	KTEST_EXPECT_EQ(t, msr_clear_bit(MSR_KERNEL_GS_BASE, 12), 1);
	KTEST_EXPECT_EQ(t, msr_clear_bit(MSR_KERNEL_GS_BASE, 12), 0);
	wrmsrl(MSR_KERNEL_GS_BASE, old);
}

KTEST(traps, int80_gate_is_open_to_user_mode_and_kept_from_devices)
{
	const gate_desc *g = &idt_table[IA32_SYSCALL_VECTOR];

	KTEST_ASSERT(t, ia32_enabled());
	KTEST_EXPECT_EQ(t, (unsigned int)g->bits.p, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)g->bits.dpl, 3u);
	KTEST_EXPECT_EQ(t, (unsigned int)g->bits.type, (unsigned int)GATE_INTERRUPT);
	KTEST_EXPECT_EQ(t, (unsigned int)g->bits.ist, 0u);
	KTEST_EXPECT_EQ(t, gate_offset(g), (unsigned long)asm_int80_emulation);
	/* A system vector: the vector allocator never hands it to a device. */
	KTEST_EXPECT(t, test_bit(IA32_SYSCALL_VECTOR, system_vectors));
}
