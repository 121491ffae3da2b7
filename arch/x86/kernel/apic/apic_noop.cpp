// The driver of a machine without a usable local APIC: every operation
// does nothing and every register reads as 0. Reaching a register through
// it while the processor does have an enabled APIC is a fault of the
// caller, reported once.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <korvu/bug.h>

static void noop_apic_eoi(void) {}
static void noop_send_IPI(int cpu, int vector) {}
static void noop_send_IPI_mask(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_allbutself(int vector) {}
static void noop_send_IPI_all(int vector) {}
static void noop_send_IPI_self(int vector) {}
static int noop_wakeup_secondary_cpu(u32 apicid, unsigned long start_eip) { return -1; }
static u32 noop_get_apic_id(u32 apicid) { return 0; }
static u64 noop_icr_read(void) { return 0; }
static void noop_icr_write(u32 low, u32 id) {}

static void noop_apic_write(u32 reg, u32 val)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled);
}

static u32 noop_apic_read(u32 reg)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled);
	return 0;
}

extern "C" {

struct apic apic_noop = {
	.eoi = noop_apic_eoi,
	.native_eoi = nullptr,
	.write = noop_apic_write,
	.read = noop_apic_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,

	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
	.send_IPI_allbutself = noop_send_IPI_allbutself,
	.send_IPI_all = noop_send_IPI_all,
	.send_IPI_self = noop_send_IPI_self,

	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 0,
	.nmi_to_offline_cpu = 0,

	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = noop_icr_read,
	.icr_write = noop_icr_write,

	.max_apic_id = 0xFE,
	.probe = nullptr,
	.acpi_madt_oem_check = nullptr,

	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = noop_get_apic_id,

	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.wakeup_secondary_cpu_64 = nullptr,

	.name = "noop",
};

} // extern "C"
