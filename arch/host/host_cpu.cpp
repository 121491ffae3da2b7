// Host stand-ins for the parts of processor set-up that touch the image
// itself or run only on the machine: descriptor-table loads, code patching,
// the delay loop and the linker-defined bounds of the per-CPU image.
#include <host/platform.h>

#include <arch/msr.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/types.h>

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
char _text[1];
unsigned long lpj_fine;
unsigned long calibrate_delay_is_known(void) { return 0; }

int alternatives_patched;
unsigned int tsc_khz = 2000000;

void load_current_idt(void) {}
void idt_setup_early_pf(void) {}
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

/* Nothing can be mapped on the host: mappings fail as they do in the image
 * until the page-table code exists. */
void *ioremap_cache(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_wt(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_wc(resource_size_t, unsigned long) { return nullptr; }
void *ioremap(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_uc(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_encrypted(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_prot(resource_size_t, unsigned long, unsigned long) { return nullptr; }
void iounmap(volatile void *) {}

/* No local APIC to end the interrupt on the host: only the report. */
void ack_bad_irq(unsigned int irq) { pr_err("unexpected IRQ trap at vector %02x\n", irq); }

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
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
