// The physical x2APIC driver: registers as MSRs, one message per target
// processor addressed by its 32-bit APIC ID. It is chosen when x2APIC runs
// and physical mode is demanded ("x2apic_phys", the FADT, or no interrupt
// remapping to deliver logical messages), and keeps an early choice of
// itself through the late probe. The send operations every x2APIC driver
// shares live here too.
#include <arch/apic.h>
#include <arch/smp.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

/* The FADT flag that demands physical destination mode. */
#define ACPI_FADT_APIC_PHYSICAL (1u << 19)

extern "C" {

int x2apic_phys;

} // extern "C"

static int __init set_x2apic_phys_mode(char *arg)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

static bool x2apic_fadt_phys(void)
{
	if (acpi_gbl_FADT.header.revision >= 3 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		printk(KERN_DEBUG "System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled() && (x2apic_phys || x2apic_fadt_phys());
}

static int x2apic_phys_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (x2apic_phys || x2apic_fadt_phys())
		return 1;
	return apic == &apic_x2apic_phys;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = per_cpu(x86_cpu_to_apicid, cpu);

	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_PHYSICAL);
}

static void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, u32 apic_dest)
{
	unsigned long flags;
	unsigned int this_cpu, query_cpu;

	weak_wrmsr_fence();
	local_irq_save(flags);
	this_cpu = smp_processor_id();
	for_each_cpu(query_cpu, mask) {
		if (apic_dest == APIC_DEST_ALLBUT && this_cpu == query_cpu)
			continue;
		__x2apic_send_IPI_dest(per_cpu(x86_cpu_to_apicid, query_cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}

extern "C" {

u32 x2apic_get_apic_id(u32 id) { return id; }

void __x2apic_send_IPI_dest(u32 apicid, int vector, u32 dest)
{
	native_x2apic_icr_write(__prepare_ICR(0, vector, dest), apicid);
}

void __x2apic_send_IPI_shorthand(int vector, u32 which)
{
	weak_wrmsr_fence();
	native_x2apic_icr_write(__prepare_ICR(which, vector, 0), 0);
}

void x2apic_send_IPI_allbutself(int vector) { __x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLBUT); }

void x2apic_send_IPI_all(int vector) { __x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLINC); }

void x2apic_send_IPI_self(int vector) { apic_write(APIC_SELF_IPI, (u32)vector); }

struct apic apic_x2apic_phys = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,

	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,

	.disable_esr = 0,
	.dest_mode_logical = 0,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,

	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,

	.max_apic_id = 0xFFFFFFFFu,
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_acpi_madt_oem_check,

	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,

	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,

	.name = "physical x2apic",
};

} // extern "C"
