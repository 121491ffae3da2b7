// The x86 machine layer under restart, halt and power-off.
//
// machine_ops holds the native operations (hypervisor guest code may
// replace them). A restart tries one method after another until the
// machine resets, each method naming the next: from ACPI the order is
// ACPI, keyboard controller, ACPI again, keyboard again, then EFI and the
// BIOS; from the PCI reset port it is CF9, triple fault, keyboard, and so
// on. There is no EFI run-time support and no real-mode restart path, so
// those two methods pass straight on (the BIOS one to the triple fault).
//
// An emergency stop (a crash, a restart with other processors possibly
// still running) can stop all others at once with an NMI shoot-down.
#include <arch/apic.h>
#include <arch/desc.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/nmi.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/x86_init.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/acpi.h>
#include <korvu/delay.h>
#include <korvu/hpet.h>
#include <korvu/irqflags.h>
#include <korvu/mmzone.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <arch/reboot.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

extern "C" {

int reboot_emergency;
/* The PCI reset port may be used: set by the forced method, or once the
 * PCI code found type-1 or type-2 configuration ports. */
bool port_cf9_safe;

/* The BIOS data area word asking for a warm boot. */
#define BIOS_WARM_RESET_FLAG 0x472

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		udelay(2);
	}
}

static void mach_reboot_fixups(void) {}

static void native_machine_emergency_restart(void)
{
	bool attempt = false;
	enum reboot_type orig_reboot_type;

	if (reboot_emergency)
		local_irq_disable();
	cpu_emergency_disable_virtualization();

	/* A panic early in boot may come before the direct map. */
	if (max_pfn_mapped > PFN_DOWN(BIOS_WARM_RESET_FLAG))
		*((volatile u16 *)__va(BIOS_WARM_RESET_FLAG)) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	orig_reboot_type = reboot_type;
	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;

		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(0xfe, 0x64); /* pulse the reset line */
				udelay(50);
			}
			if (!attempt && orig_reboot_type == BOOT_ACPI) {
				attempt = true;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;

		case BOOT_EFI:
			/* No EFI run-time services. */
			reboot_type = BOOT_BIOS;
			break;

		case BOOT_BIOS:
			/* No real-mode restart path: the processor reset it
			 * would end in is the triple fault's. */
			reboot_type = BOOT_TRIPLE;
			break;

		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
				u8 cf9 = inb(0xcf9) & ~reboot_code;

				outb(cf9 | 2, 0xcf9); /* request a hard reset */
				udelay(50);
				outb(cf9 | reboot_code, 0xcf9); /* and do it */
				udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;

		case BOOT_TRIPLE:
			/* No interrupt table: the breakpoint cannot be delivered. */
			idt_invalidate();
			__asm__ volatile("int3");
			reboot_type = BOOT_KBD;
			break;
		}
	}
}

/* ---- stopping every other processor at once with an NMI ---- */

static int crash_ipi_issued;
static int crashing_cpu = -1;
static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;

/* Every other processor: the callback, then a stop for good. */
static int crash_nmi_callback(unsigned int val, struct pt_regs *regs)
{
	int cpu = (int)raw_smp_processor_id();

	/* The shooting processor sees its own NMIs as usual. */
	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();
	if (shootdown_callback)
		shootdown_callback(cpu, regs);
	/* A processor left in VMX or SVM operation can block the next
	 * kernel or the reset. */
	cpu_emergency_disable_virtualization();
	atomic_dec(&waiting_for_crash_ipi);
	if (smp_ops.stop_this_cpu) {
		smp_ops.stop_this_cpu();
		BUG();
	}
	halt();
	for (;;)
		cpu_relax();
}

void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	unsigned long msecs;

	local_irq_disable();
	/* Once per boot: the others are already gone. */
	if (WARN_ON_ONCE(crash_ipi_issued))
		return;

	crashing_cpu = (int)raw_smp_processor_id();
	shootdown_callback = callback;
	atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);

	set_emergency_nmi_handler(NMI_LOCAL, crash_nmi_callback);
	/* The handler and its data before the NMIs. */
	smp_wmb();
	apic_send_IPI_allbutself(NMI_VECTOR);
	WRITE_ONCE(crash_ipi_issued, 1);

	/* A second at most; a processor that does not answer is left. */
	for (msecs = 1000; atomic_read(&waiting_for_crash_ipi) > 0 && msecs; msecs--)
		mdelay(1);
}

void run_crash_ipi_callback(struct pt_regs *regs)
{
	if (READ_ONCE(crash_ipi_issued))
		crash_nmi_callback(0, regs);
}

void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}
}

static void native_machine_shutdown(void)
{
	clear_IO_APIC();
	local_irq_disable();
	/* Stop the other processors, waiting for them. */
	stop_other_cpus();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

static void native_machine_restart(char *cmd)
{
	pr_notice("machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

static void native_machine_halt(void)
{
	machine_shutdown();
	stop_this_cpu(nullptr);
}

static void native_machine_power_off(void)
{
	if (kernel_can_power_off()) {
		if (!reboot_force)
			machine_shutdown();
		do_kernel_power_off();
	}
	/* Still running: the generic sequence takes it from here. */
}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }
void machine_shutdown(void) { machine_ops.shutdown(); }
void machine_crash_shutdown(struct pt_regs *regs) { machine_ops.crash_shutdown(regs); }

void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
}

} // extern "C"
