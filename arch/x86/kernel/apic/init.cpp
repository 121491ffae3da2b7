// Choosing and installing the APIC driver.
//
// Every access to a local APIC goes through one installed driver record.
// The hot operations are reached through the apic_call_* pointers, which
// only change when a driver is installed or a member replaced: both happen
// on the boot processor during start-up, before interrupts are used, so
// they take no lock. A driver is chosen twice: while the MADT is parsed
// (its OEM check) and when the interrupt mode is set up (its probe); the
// later choice wins. Members replaced by start-up code (hypervisor guest
// support) are kept in __x86_apic_override and carried over to every
// driver installed after the replacement.
#define pr_fmt(fmt) "APIC: " fmt

#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

extern "C" {

struct apic *apic = &apic_physflat;
struct apic_override __x86_apic_override __initdata;

void (*apic_call_eoi)(void);
void (*apic_call_native_eoi)(void);
void (*apic_call_write)(u32 reg, u32 v);
u32 (*apic_call_read)(u32 reg);
void (*apic_call_send_IPI)(int cpu, int vector);
void (*apic_call_send_IPI_mask)(const struct cpumask *mask, int vector);
void (*apic_call_send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
void (*apic_call_send_IPI_allbutself)(int vector);
void (*apic_call_send_IPI_all)(int vector);
void (*apic_call_send_IPI_self)(int vector);
u64 (*apic_call_icr_read)(void);
void (*apic_call_icr_write)(u32 low, u32 high);
void (*apic_call_wait_icr_idle)(void);
int (*apic_call_wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
int (*apic_call_wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);

} // extern "C"

/* The candidates in the order they are asked; the physical flat driver
 * accepts every machine, so a choice is always made. The Xen PV driver
 * joins at the head with Xen guest support. */
static struct apic *const apic_drivers[] = {
	&apic_x2apic_phys,
	&apic_x2apic_cluster,
	&apic_physflat,
};

extern "C" {

void update_static_calls(void)
{
	apic_call_eoi = apic->eoi;
	apic_call_native_eoi = apic->native_eoi;
	apic_call_write = apic->write;
	apic_call_read = apic->read;
	apic_call_send_IPI = apic->send_IPI;
	apic_call_send_IPI_mask = apic->send_IPI_mask;
	apic_call_send_IPI_mask_allbutself = apic->send_IPI_mask_allbutself;
	apic_call_send_IPI_allbutself = apic->send_IPI_allbutself;
	apic_call_send_IPI_all = apic->send_IPI_all;
	apic_call_send_IPI_self = apic->send_IPI_self;
	apic_call_icr_read = apic->icr_read;
	apic_call_icr_write = apic->icr_write;
	apic_call_wait_icr_idle = apic->wait_icr_idle;
	apic_call_wakeup_secondary_cpu = apic->wakeup_secondary_cpu;
	apic_call_wakeup_secondary_cpu_64 = apic->wakeup_secondary_cpu_64;
}

void __init apic_setup_apic_calls(void)
{
	/* The installed driver's own end of interrupt stays reachable when
	 * a para-virtual one replaces it. */
	apic->native_eoi = apic->eoi;
	update_static_calls();
	pr_info("Static calls initialized\n");
}

void __init apic_install_driver(struct apic *driver)
{
	const struct apic_override *o = &__x86_apic_override;

	if (apic == driver)
		return;

	apic = driver;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = x2apic_max_apicid;
	/* Before the overrides: replacing eoi alone keeps the hardware one
	 * here. */
	if (!apic->native_eoi)
		apic->native_eoi = apic->eoi;

#define APPLY(member)                           \
	do {                                    \
		if (o->member)                  \
			apic->member = o->member; \
	} while (0)
	APPLY(eoi);
	APPLY(native_eoi);
	APPLY(write);
	APPLY(read);
	APPLY(send_IPI);
	APPLY(send_IPI_mask);
	APPLY(send_IPI_mask_allbutself);
	APPLY(send_IPI_allbutself);
	APPLY(send_IPI_all);
	APPLY(send_IPI_self);
	APPLY(icr_read);
	APPLY(icr_write);
	APPLY(wakeup_secondary_cpu);
	APPLY(wakeup_secondary_cpu_64);
#undef APPLY

	update_static_calls();
	pr_info("Switched APIC routing to: %s\n", driver->name);
}

int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *driver : apic_drivers) {
		if (driver->acpi_madt_oem_check && driver->acpi_madt_oem_check(oem_id, oem_table_id)) {
			apic_install_driver(driver);
			return 1;
		}
	}
	return 0;
}

void __init x86_64_probe_apic(void)
{
	enable_IR_x2apic();

	for (struct apic *driver : apic_drivers) {
		if (driver->probe && driver->probe()) {
			apic_install_driver(driver);
			break;
		}
	}
}

/* ---- operations shared by the drivers ---- */

u32 apic_default_calc_apicid(unsigned int cpu) { return per_cpu(x86_cpu_to_apicid, cpu); }

u32 apic_flat_calc_apicid(unsigned int cpu) { return 1u << cpu; }

u32 default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return per_cpu(x86_cpu_to_apicid, mps_cpu);
	return BAD_APICID;
}

/* The flat logical model: one bit per processor. No driver installs it;
 * it stays for drivers that address processors that way. */
void default_init_apic_ldr(void)
{
	u32 val;

	apic_write(APIC_DFR, APIC_DFR_FLAT);
	val = apic_read(APIC_LDR) & ~0xFF000000u;
	val |= (1u << smp_processor_id()) << 24;
	apic_write(APIC_LDR, val);
}

/* ---- register access ---- */

u32 native_apic_mem_read(u32 reg) { return *(volatile u32 *)(apic_mmio_base + reg); }

void native_apic_mem_write(u32 reg, u32 v) { *(volatile u32 *)(apic_mmio_base + reg) = v; }

void native_apic_mem_eoi(void) { native_apic_mem_write(APIC_EOI, 0); }

u32 native_apic_msr_read(u32 reg)
{
	/* x2APIC has no destination format register. */
	if (reg == APIC_DFR)
		return 0xFFFFFFFFu;
	return (u32)native_read_msr(APIC_BASE_MSR + (reg >> 4));
}

void native_apic_msr_write(u32 reg, u32 v)
{
	/* Read-only or absent in x2APIC mode. */
	if (reg == APIC_ID || reg == APIC_LVR || reg == APIC_LDR || reg == APIC_DFR)
		return;
	wrmsr(APIC_BASE_MSR + (reg >> 4), v, 0);
}

void native_apic_msr_eoi(void) { wrmsr(X2APIC_MSR_EOI, 0, 0); }

/* Two writes make one command: an interrupt between them could send one
 * of its own and leave ICR2 pointing elsewhere. */
void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;

	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, id << 24);
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = native_apic_mem_read(APIC_ICR);
	u32 icr2 = native_apic_mem_read(APIC_ICR2);

	return (u64)icr2 << 32 | icr1;
}

void native_x2apic_icr_write(u32 low, u32 id) { wrmsrl(X2APIC_MSR_ICR, (u64)id << 32 | low); }

u64 native_x2apic_icr_read(void) { return native_read_msr(X2APIC_MSR_ICR); }

int lapic_get_maxlvt(void) { return (int)GET_APIC_MAXLVT(apic_read(APIC_LVR)); }

u32 read_apic_id(void) { return apic->get_apic_id(apic_read(APIC_ID)); }

} // extern "C"
