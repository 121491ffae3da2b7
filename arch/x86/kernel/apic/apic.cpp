// What the processor set-up needs of the local APIC.
//
// Provisional: the local-APIC driver does not exist yet. The APIC is never
// disabled, no firmware SMP configuration has been parsed (so only the boot
// processor runs), and the APIC ID is read straight from the hardware: from
// the x2APIC ID MSR in x2APIC mode, else from the ID register of the xAPIC
// window through the direct mapping.
#include <arch/apic.h>
#include <arch/early_ioremap.h>
#include <arch/msr.h>
#include <arch/page.h>

extern "C" {

bool apic_is_disabled;
int smp_found_config;

u32 read_apic_id(void)
{
	u64 base;

	rdmsrl(MSR_IA32_APICBASE, base);
	if (base & MSR_IA32_APICBASE_X2APIC)
		return (u32)native_read_msr(X2APIC_MSR_ID);
	base &= ~0xfffULL;
	if (!base)
		base = APIC_DEFAULT_PHYS_BASE;
	return *(volatile u32 *)((char *)__va(base) + APIC_ID) >> 24;
}

} // extern "C"

extern "C" {

void topology_register_boot_apic(u32 apic_id);

/* Registers the boot processor's APIC ID. The xAPIC window is device
 * memory, which the direct mapping covers only once mapped; the fixed-map
 * slot of the local-APIC driver replaces this. */
void init_apic_mappings(void)
{
	u64 base;

	rdmsrl(MSR_IA32_APICBASE, base);
	if (!(base & MSR_IA32_APICBASE_X2APIC)) {
		base &= ~0xfffULL;
		early_ioremap(base ? base : APIC_DEFAULT_PHYS_BASE, PAGE_SIZE);
	}
	topology_register_boot_apic(read_apic_id());
}

} // extern "C"
