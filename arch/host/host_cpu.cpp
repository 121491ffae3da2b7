// Host stand-ins for the parts of processor set-up that touch the image
// itself or run only on the machine: descriptor-table loads, code patching,
// the delay loop and the linker-defined bounds of the per-CPU image.
#include <host/platform.h>

#include <arch/desc.h>
#include <arch/hw_irq.h>
#include <arch/irq.h>
#include <arch/msr.h>
#include <arch/uaccess.h>
#include <arch/dumpstack.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/interrupt.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/types.h>

/* The entry stubs the IDT points at exist only in the image: on the host
 * they are distinct addresses that are never called. */
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl irq_entries_start\n"
    "irq_entries_start: .skip 16 * (0xeb - 0x20)\n"
    ".globl spurious_entries_start\n"
    "spurious_entries_start: .skip 16 * (0x100 - 0xeb)\n"
    ".globl early_idt_handler_array\n"
    "early_idt_handler_array: .skip 32 * 13\n"
    ".popsection");
/* Host programs have no lock text section and no section of once-only
 * flags (theirs are plain variables): empty ones. */
asm(".pushsection .rodata\n"
    ".globl __lock_text_start\n"
    ".globl __lock_text_end\n"
    "__lock_text_start:\n"
    "__lock_text_end:\n"
    ".popsection\n"
    ".pushsection .data\n"
    ".globl __start_once\n"
    ".globl __end_once\n"
    "__start_once:\n"
    "__end_once:\n"
    ".popsection");
#define HOST_ENTRY_STUB(name) asm(".pushsection .rodata\n.globl " #name "\n" #name ": .skip 16\n.popsection")
HOST_ENTRY_STUB(asm_exc_divide_error);
HOST_ENTRY_STUB(asm_exc_debug);
HOST_ENTRY_STUB(asm_exc_nmi);
HOST_ENTRY_STUB(asm_exc_int3);
HOST_ENTRY_STUB(asm_exc_overflow);
HOST_ENTRY_STUB(asm_exc_bounds);
HOST_ENTRY_STUB(asm_exc_invalid_op);
HOST_ENTRY_STUB(asm_exc_device_not_available);
HOST_ENTRY_STUB(asm_exc_double_fault);
HOST_ENTRY_STUB(asm_exc_coproc_segment_overrun);
HOST_ENTRY_STUB(asm_exc_invalid_tss);
HOST_ENTRY_STUB(asm_exc_segment_not_present);
HOST_ENTRY_STUB(asm_exc_stack_segment);
HOST_ENTRY_STUB(asm_exc_general_protection);
HOST_ENTRY_STUB(asm_exc_spurious_interrupt_bug);
HOST_ENTRY_STUB(asm_exc_coprocessor_error);
HOST_ENTRY_STUB(asm_exc_alignment_check);
HOST_ENTRY_STUB(asm_exc_control_protection);
HOST_ENTRY_STUB(asm_exc_machine_check);
HOST_ENTRY_STUB(asm_exc_simd_coprocessor_error);
HOST_ENTRY_STUB(asm_exc_virtualization_exception);
HOST_ENTRY_STUB(asm_exc_page_fault);
HOST_ENTRY_STUB(asm_int80_emulation);
HOST_ENTRY_STUB(asm_sysvec_thermal);
HOST_ENTRY_STUB(asm_sysvec_x86_platform_ipi);
HOST_ENTRY_STUB(asm_sysvec_kvm_posted_intr_ipi);
HOST_ENTRY_STUB(asm_sysvec_kvm_posted_intr_wakeup_ipi);
HOST_ENTRY_STUB(asm_sysvec_kvm_posted_intr_nested_ipi);
HOST_ENTRY_STUB(asm_sysvec_spurious_apic_interrupt);
HOST_ENTRY_STUB(asm_sysvec_error_interrupt);
HOST_ENTRY_STUB(asm_sysvec_reschedule_ipi);
HOST_ENTRY_STUB(asm_sysvec_call_function);
HOST_ENTRY_STUB(asm_sysvec_call_function_single);
HOST_ENTRY_STUB(asm_sysvec_reboot);
HOST_ENTRY_STUB(asm_sysvec_irq_work);
HOST_ENTRY_STUB(asm_sysvec_apic_timer_interrupt);
HOST_ENTRY_STUB(entry_SYSCALL_64);
HOST_ENTRY_STUB(entry_SYSCALL32_ignore);
HOST_ENTRY_STUB(entry_SYSCALL_compat);
HOST_ENTRY_STUB(entry_SYSENTER_compat);

/* The image's note section: on the host one GNU build-id note of the
 * bytes 1 to 20, so that readers of the section meet a real note. */
asm(".pushsection .rodata\n"
    ".balign 4\n"
    ".globl __start_notes\n"
    ".globl __stop_notes\n"
    "__start_notes:\n"
    ".long 4, 20, 3\n"
    ".asciz \"GNU\"\n"
    ".byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20\n"
    "__stop_notes:\n"
    ".popsection");

/* The image's table of USER_PTR_MAX users is empty on the host. */
asm(".pushsection .rodata\n"
    ".globl __start_runtime_ptr_USER_PTR_MAX\n"
    ".globl __stop_runtime_ptr_USER_PTR_MAX\n"
    "__start_runtime_ptr_USER_PTR_MAX:\n"
    "__stop_runtime_ptr_USER_PTR_MAX:\n"
    ".popsection");

extern "C" {

char __top_init_kernel_stack[1];
char __per_cpu_start[1], __per_cpu_end[1], __per_cpu_load[1];
char _text[1], _stext[1], _etext[1];

int alternatives_patched;

void alternative_instructions(void) { alternatives_patched = 1; }
void text_poke_early(void *addr, const void *opcode, size_t len) {}
void use_tsc_delay(void) {}
void use_tpause_delay(void) {}
void use_mwaitx_delay(void) {}
int read_current_timer(unsigned long *timer_val) { return -1; }
void __delay(unsigned long loops) {}
void mcheck_cpu_init(struct cpuinfo_x86 *c) {}
/* No processor starts in real mode on the host. */
void reserve_real_mode(void) {}
void init_real_mode(void) {}

/* Only device memory a test installed (host_set_firmware_memory) can be
 * mapped on the host; every other mapping fails. */
void *ioremap_cache(resource_size_t phys, unsigned long size) { return host_firmware_window(phys, size); }
void *ioremap_wt(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_wc(resource_size_t, unsigned long) { return nullptr; }
void *ioremap(resource_size_t phys, unsigned long size) { return host_firmware_window(phys, size); }
void *ioremap_uc(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_encrypted(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_prot(resource_size_t, unsigned long, unsigned long) { return nullptr; }
void iounmap(volatile void *) {}

void (*late_time_init)(void);

/* The IDT the interrupt code loaded last. */
struct desc_ptr host_idtr;

/* The per-CPU vector table, the platform IPI hook and the interrupt stacks
 * of the entry code, which the host does not build. */
DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
void (*x86_platform_ipi_callback)(void);
int irq_init_percpu_irqstack(unsigned int cpu) { return 0; }
/* Per-CPU addresses: the static variables' (whose section the anchor
 * keeps in every program) by the tests' offsets, the rest by the
 * allocator's. */
static DEFINE_PER_CPU(char, host_percpu_anchor) __used;
extern char __start_korvu_percpu[], __stop_korvu_percpu[];
unsigned long host_static_per_cpu_offset[NR_CPUS];

unsigned long host_per_cpu_offset(unsigned long addr, unsigned int cpu)
{
	if (addr >= (unsigned long)__start_korvu_percpu && addr < (unsigned long)__stop_korvu_percpu)
		return host_static_per_cpu_offset[cpu];
	return __per_cpu_offset[cpu];
}

/* Nor interrupt stacks: soft interrupts run on the caller's. */
void do_softirq_own_stack(void) { __do_softirq(); }
/* Nor an exception table: host code never faults in kernel mode. */
const struct exception_table_entry *search_exception_tables(unsigned long addr) { return nullptr; }
/* Nor a stack walker: a dump shows the header lines only. */
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl) {}

/* No local APIC to end the interrupt on the host: only the report. */
void ack_bad_irq(unsigned int irq) { pr_err("unexpected IRQ trap at vector %02x\n", irq); }

/* A kernel address inside the test's fault window reads as unmapped, as a
 * user one does. */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (host_user_faults((const char *)src + i))
			return -EFAULT;
	memcpy(dst, src, size);
	return 0;
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
	return 0;
}

/* The all-register MSR accesses: ECX names the MSR, EDX:EAX the value. */
int rdmsr_safe_regs(u32 regs[8])
{
	u64 v;

	if (host_rdmsr(regs[1], &v))
		return -EIO;
	regs[0] = (u32)v;
	regs[2] = (u32)(v >> 32);
	return 0;
}

int wrmsr_safe_regs(u32 regs[8])
{
	return host_wrmsr(regs[1], ((u64)regs[2] << 32) | regs[0]) ? -EIO : 0;
}

} // extern "C"
