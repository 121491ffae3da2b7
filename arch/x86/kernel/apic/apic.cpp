// What the processor set-up needs of the local APIC.
//
// Provisional: the local-APIC driver does not exist yet. Its mapping is an
// uncached page of the direct mapping instead of a fixed-map slot, the
// x2APIC state is read from the APIC base MSR where the x2APIC code would
// have recorded it, and the APIC ID is read straight from the hardware:
// from the x2APIC ID MSR in x2APIC mode, else from the ID register of the
// xAPIC window through the direct mapping.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/early_ioremap.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <korvu/bug.h>
#include <korvu/printk.h>

#define APIC_LVR 0x30
#define APIC_EOI 0xb0
#define X2APIC_MSR_LVR 0x803
#define X2APIC_MSR_EOI 0x80b

extern "C" {

bool apic_is_disabled;
int smp_found_config;
unsigned long mp_lapic_addr;
unsigned long apic_mmio_base;
u32 boot_cpu_physical_apicid = 0xffff;
u8 boot_cpu_apic_version;

static bool x2apic_enabled_by_firmware(void)
{
	u64 base;

	rdmsrl(MSR_IA32_APICBASE, base);
	return base & MSR_IA32_APICBASE_X2APIC;
}

u32 read_apic_id(void)
{
	u64 base;

	/* An APIC that is switched off reads as ID 0, like the APIC driver
	 * that stands in for a missing one. */
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	rdmsrl(MSR_IA32_APICBASE, base);
	if (base & MSR_IA32_APICBASE_X2APIC)
		return (u32)native_read_msr(X2APIC_MSR_ID);
	if (apic_mmio_base)
		return *(volatile u32 *)(apic_mmio_base + APIC_ID) >> 24;
	base &= ~0xfffULL;
	if (!base)
		base = APIC_DEFAULT_PHYS_BASE;
	return *(volatile u32 *)((char *)__va(base) + APIC_ID) >> 24;
}

void topology_register_boot_apic(u32 apic_id);

void apic_read_boot_cpu_id(bool x2apic)
{
	if (x2apic) {
		boot_cpu_physical_apicid = (u32)native_read_msr(X2APIC_MSR_ID);
		boot_cpu_apic_version = (u8)native_read_msr(X2APIC_MSR_LVR);
	} else {
		boot_cpu_physical_apicid = read_apic_id();
		boot_cpu_apic_version = (u8)*(volatile u32 *)(apic_mmio_base + APIC_LVR);
	}
	topology_register_boot_apic(boot_cpu_physical_apicid);
}

void apic_set_fixmap(bool read_apic)
{
	apic_mmio_base = (unsigned long)early_ioremap(mp_lapic_addr, PAGE_SIZE);
	if (read_apic)
		apic_read_boot_cpu_id(false);
}

/* The boot processor's APIC ID is known from here on: firmware tables
 * register the other processors after it. In x2APIC mode the ID comes from
 * the MSR, which the x2APIC code would have read before the tables. */
void register_lapic_address(unsigned long address)
{
	bool known = boot_cpu_physical_apicid != 0xffff;

	WARN_ON_ONCE(mp_lapic_addr);
	mp_lapic_addr = address;
	if (x2apic_enabled_by_firmware()) {
		if (!known)
			apic_read_boot_cpu_id(true);
	} else {
		apic_set_fixmap(!known);
	}
}

void init_apic_mappings(void)
{
	/* The firmware's tables registered the address already. */
	if (smp_found_config)
		return;
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		return;
	}
	register_lapic_address(APIC_DEFAULT_PHYS_BASE);
}

/* Provisional until the APIC drivers exist: the EOI register of the
 * window mapped above, or its MSR in x2APIC mode. Writing it with nothing
 * in service does nothing. */
void apic_eoi(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) || apic_is_disabled)
		return;
	if (x2apic_enabled_by_firmware())
		wrmsrl(X2APIC_MSR_EOI, 0);
	else if (apic_mmio_base)
		*(volatile u32 *)(apic_mmio_base + APIC_EOI) = 0;
}

} // extern "C"
