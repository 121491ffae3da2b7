// The interrupt descriptor table.
//
// One table of 256 gates, shared by all processors and filled in stages on
// the boot processor during start-up: every exception vector starts on the
// early stubs of the start code; setup_arch installs the debug, breakpoint
// and #VE gates early and the page-fault gate once its handler can run;
// trap_init installs every other exception; interrupt start-up adds the
// system vectors and points every other vector at its entry stub. After
// that, idt_setup_done is set and no system vector may be added.
//
// All writers run during single-threaded start-up; the table needs no
// lock.
//
// Once finished, the table is loaded through its read-only alias in the
// CPU entry area.
//
// Until the read-only IDT: the table itself stays writable; only the
// alias every processor loads is read-only.
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/entry.h>
#include <arch/hw_irq.h>
#include <arch/idtentry.h>
#include <arch/irq_vectors.h>
#include <arch/processor.h>
#include <arch/traps.h>
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/init.h>

extern "C" {

gate_desc idt_table[IDT_ENTRIES] __aligned(PAGE_SIZE);

struct desc_ptr idt_descr = {
	.size = IDT_ENTRIES * 16 - 1,
	.address = (unsigned long)idt_table,
};

/* The vectors whose gates come from a system table or idt_install_sysvec. */
DECLARE_BITMAP(system_vectors, NR_VECTORS);

static bool idt_setup_done __initdata;

} // extern "C"

#define DPL0 0x0
#define DPL3 0x3

/* IST numbers are 1-based in the gate; 0 means "no stack switch". */
#define G(_vector, _addr, _ist, _type, _dpl, _segment)                                 \
	{                                                                              \
		.vector = _vector, .segment = _segment,                                \
		.bits = {.ist = _ist, .zero = 0, .type = _type, .dpl = _dpl, .p = 1}, \
		.addr = (const void *)(_addr),                                         \
	}

/* An interrupt gate. */
#define INTG(_vector, _addr) G(_vector, _addr, 0, GATE_INTERRUPT, DPL0, __KERNEL_CS)
/* A gate user mode may invoke with INT n. */
#define SYSG(_vector, _addr) G(_vector, _addr, 0, GATE_INTERRUPT, DPL3, __KERNEL_CS)
/* An interrupt gate with its own stack. */
#define ISTG(_vector, _addr, _ist) G(_vector, _addr, (_ist) + 1, GATE_INTERRUPT, DPL0, __KERNEL_CS)

/* Needed before the rest: debugging and breakpoints in early code. */
static const struct idt_data early_idts[] = {
	INTG(X86_TRAP_DB, asm_exc_debug),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	INTG(X86_TRAP_VE, asm_exc_virtualization_exception),
};

/* The page fault keeps the early handler until its own can run. */
static const struct idt_data early_pf_idts[] = {
	INTG(X86_TRAP_PF, asm_exc_page_fault),
};

/* Until SEV guests: the VMM-communication vector (29) keeps the early
 * stub. */
static const struct idt_data def_idts[] = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	ISTG(X86_TRAP_NMI, asm_exc_nmi, IST_INDEX_NMI),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_CP, asm_exc_control_protection),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	ISTG(X86_TRAP_DF, asm_exc_double_fault, IST_INDEX_DF),
	ISTG(X86_TRAP_DB, asm_exc_debug, IST_INDEX_DB),
	ISTG(X86_TRAP_MC, asm_exc_machine_check, IST_INDEX_MCE),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
};


/* Each gate is built apart and written through the para-virtual table. */
static void idt_write_gate(gate_desc *idt, unsigned int vector, unsigned int type, const void *addr, unsigned int dpl,
			   unsigned int ist, unsigned int segment)
{
	gate_desc gate;

	pack_gate(&gate, type, (unsigned long)addr, dpl, ist, segment);
	write_idt_entry(idt, (int)vector, &gate);
}

static void idt_setup_from_table(gate_desc *idt, const struct idt_data *t, int size, bool sys)
{
	for (; size > 0; t++, size--) {
		idt_write_gate(idt, t->vector, t->bits.type, t->addr, t->bits.dpl, t->bits.ist, t->segment);
		if (sys)
			set_bit(t->vector, system_vectors);
	}
}

/* The system vectors whose handlers exist. Until machine-check handling:
 * the threshold and deferred-error vectors reach the spurious-interrupt
 * handler with their number. */
static const struct idt_data apic_idts[] = {
	INTG(RESCHEDULE_VECTOR, asm_sysvec_reschedule_ipi),
	INTG(CALL_FUNCTION_VECTOR, asm_sysvec_call_function),
	INTG(CALL_FUNCTION_SINGLE_VECTOR, asm_sysvec_call_function_single),
	INTG(REBOOT_VECTOR, asm_sysvec_reboot),
	INTG(IRQ_WORK_VECTOR, asm_sysvec_irq_work),
	INTG(THERMAL_APIC_VECTOR, asm_sysvec_thermal),
	INTG(X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi),
	INTG(POSTED_INTR_VECTOR, asm_sysvec_kvm_posted_intr_ipi),
	INTG(POSTED_INTR_WAKEUP_VECTOR, asm_sysvec_kvm_posted_intr_wakeup_ipi),
	INTG(POSTED_INTR_NESTED_VECTOR, asm_sysvec_kvm_posted_intr_nested_ipi),
	INTG(SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt),
	INTG(ERROR_APIC_VECTOR, asm_sysvec_error_interrupt),
	INTG(LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt),
};

extern "C" {

/* The para-virtual table's entry for writing one gate, and the host
 * build's write itself. */
void native_write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate)
{
	memcpy(&idt[entry], gate, sizeof(*gate));
}

void load_idt(const struct desc_ptr *dtr) { pvop_load_idt(dtr); }

void set_intr_gate(unsigned int n, const void *addr)
{
	/* Only start-up code installs gates; a vector past the table is a
	 * fault there. */
	BUG_ON(n > 0xff);
	idt_write_gate(idt_table, n, GATE_INTERRUPT, addr, DPL0, 0, __KERNEL_CS);
}

/* Points every exception vector at the early stubs, until the real
 * exception handlers are installed. */
void __init idt_setup_early_handler(void)
{
	for (int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		set_intr_gate(i, early_idt_handler_array[i]);
	load_idt(&idt_descr);
}

void __init idt_setup_early_traps(void)
{
	idt_setup_from_table(idt_table, early_idts, ARRAY_SIZE(early_idts), true);
	load_idt(&idt_descr);
}

void __init idt_setup_early_pf(void)
{
	idt_setup_from_table(idt_table, early_pf_idts, ARRAY_SIZE(early_pf_idts), true);
}

/* INT 0x80 is open to user mode while 32-bit system calls are served. */
static const struct idt_data ia32_idt[] = {
	SYSG(IA32_SYSCALL_VECTOR, asm_int80_emulation),
};

void __init idt_setup_traps(void)
{
	idt_setup_from_table(idt_table, def_idts, ARRAY_SIZE(def_idts), true);
	if (ia32_enabled())
		idt_setup_from_table(idt_table, ia32_idt, ARRAY_SIZE(ia32_idt), true);
}

void __init idt_setup_apic_and_irq_gates(void)
{
	unsigned int i = FIRST_EXTERNAL_VECTOR;

	idt_setup_from_table(idt_table, apic_idts, ARRAY_SIZE(apic_idts), true);

	for_each_clear_bit_from(i, system_vectors, FIRST_SYSTEM_VECTOR)
		set_intr_gate(i, irq_entries_start + IDT_ALIGN * (i - FIRST_EXTERNAL_VECTOR));

	/* A system vector without a gate of its own reaches the spurious
	 * interrupt handler with its number. */
	i = FIRST_SYSTEM_VECTOR;
	for_each_clear_bit_from(i, system_vectors, NR_VECTORS)
		set_intr_gate(i, spurious_entries_start + IDT_ALIGN * (i - FIRST_SYSTEM_VECTOR));

	/* Every processor loads the read-only alias from now on. */
	cea_set_pte((void *)CPU_ENTRY_AREA_RO_IDT, __pa(idt_table), cea_pgprot(CEA_PROT_RO));
	idt_descr.address = CPU_ENTRY_AREA_RO_IDT;
	load_idt(&idt_descr);
	idt_setup_done = true;
}

void __init idt_install_sysvec(unsigned int n, const void *function)
{
	if (WARN_ON(n < FIRST_SYSTEM_VECTOR))
		return;
	if (WARN_ON(idt_setup_done))
		return;
	if (!WARN_ON(test_and_set_bit(n, system_vectors)))
		set_intr_gate(n, function);
}

void load_current_idt(void) { load_idt(&idt_descr); }

/* An empty IDT: any exception after this resets the machine. */
void idt_invalidate(void)
{
	static const struct desc_ptr idt = {0, 0};

	load_idt(&idt);
}

} // extern "C"
