// The processor affinity records of the firmware's resource affinity
// table (SRAT): the node of each local APIC ID. The ACPI code walks the
// table and hands each processor record here.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/nodemask.h>
#include <korvu/numa_memblks.h>
#include <korvu/printk.h>

#include "numa_internal.h"

/* The highest APIC ID the x2APIC driver addresses. */
#define X2APIC_MAX_APIC_ID 0xfffffffeU

extern "C" {

/* The Processor Local APIC/SAPIC Affinity record. */
void __init acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa)
{
	int pxm, node;
	int apic_id;

	if (srat_disabled())
		return;
	if (pa->header.length != sizeof(struct acpi_srat_cpu_affinity)) {
		bad_srat();
		return;
	}
	if ((pa->flags & ACPI_SRAT_CPU_ENABLED) == 0)
		return;

	pxm = pa->proximity_domain_lo;
	if (acpi_srat_revision >= 2)
		pxm |= pa->proximity_domain_hi[0] << 8 | pa->proximity_domain_hi[1] << 16 |
		       pa->proximity_domain_hi[2] << 24;
	node = acpi_map_pxm_to_node(pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}

	apic_id = pa->apic_id;
	__apicid_to_node[apic_id] = (s16)node;
	node_set(node, numa_nodes_parsed);
	pr_debug("SRAT: PXM %u -> APIC 0x%02x -> Node %u\n", pxm, apic_id, node);
}

/* The Processor Local x2APIC Affinity record. */
void __init acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa)
{
	int pxm, node;
	u32 apic_id;

	if (srat_disabled())
		return;
	if (pa->header.length < sizeof(struct acpi_srat_x2apic_cpu_affinity)) {
		bad_srat();
		return;
	}
	if ((pa->flags & ACPI_SRAT_CPU_ENABLED) == 0)
		return;

	pxm = (int)pa->proximity_domain;
	apic_id = pa->apic_id;
	if (apic_id > X2APIC_MAX_APIC_ID) {
		pr_info("SRAT: PXM %u -> X2APIC 0x%04x ignored\n", pxm, apic_id);
		return;
	}
	node = acpi_map_pxm_to_node(pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u skipped apicid that is too big\n", pxm, apic_id,
			node);
		return;
	}
	__apicid_to_node[apic_id] = (s16)node;
	node_set(node, numa_nodes_parsed);
	pr_debug("SRAT: PXM %u -> APIC 0x%04x -> Node %u\n", pxm, apic_id, node);
}

} // extern "C"
