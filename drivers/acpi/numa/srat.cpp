// NUMA from the firmware's tables: the system resource affinity table
// (SRAT) gives each processor and memory range a proximity domain, and the
// system locality information table (SLIT) the distances between domains.
// Domains become node numbers in the order they are first met.
//
// A record that cannot be right (a wrong length, too many domains, a
// memory range the node tables refuse) declares the whole SRAT bad: the
// NUMA set-up then falls back to a single node instead of trusting half a
// table.
#define pr_fmt(fmt) "ACPI: " fmt

#include <korvu/acpi.h>
#include <korvu/acpi/tables.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/nodemask.h>
#include <korvu/numa_memblks.h>
#include <korvu/printk.h>

/* Proximity domains above this are not mapped. */
#define MAX_PXM_DOMAINS 1024

extern "C" {

int acpi_srat_revision;

static bool acpi_numa_bad;
static bool acpi_numa_off;
static bool hmat_disabled;
/* The domain of each node number handed out, in order. */
static int node_to_pxm_map[MAX_NUMNODES];
static int nr_mapped_pxms;
static int parsed_numa_memblks;

bool srat_disabled(void) { return acpi_numa_off || acpi_numa_bad; }

void bad_srat(void)
{
	pr_err("SRAT: SRAT not used.\n");
	acpi_numa_bad = true;
}

void disable_srat(void) { acpi_numa_off = true; }

void disable_hmat(void) { hmat_disabled = true; }

int acpi_map_pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS || numa_off)
		return NUMA_NO_NODE;
	for (int i = 0; i < nr_mapped_pxms; i++)
		if (node_to_pxm_map[i] == pxm)
			return i;
	if (nr_mapped_pxms >= MAX_NUMNODES)
		return NUMA_NO_NODE;
	node_to_pxm_map[nr_mapped_pxms] = pxm;
	return nr_mapped_pxms++;
}

} // extern "C"

static int __init acpi_parse_srat(struct acpi_table_header *table)
{
	acpi_srat_revision = table->revision;
	return 0;
}

static int __init acpi_parse_processor_affinity(union acpi_subtable_headers *header, const unsigned long end)
{
	acpi_numa_processor_affinity_init((struct acpi_srat_cpu_affinity *)header);
	return 0;
}

static int __init acpi_parse_x2apic_affinity(union acpi_subtable_headers *header, const unsigned long end)
{
	acpi_numa_x2apic_affinity_init((struct acpi_srat_x2apic_cpu_affinity *)header);
	return 0;
}

/* A Memory Affinity record: the range joins its domain's node. */
static int __init acpi_parse_memory_affinity(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *ma = (struct acpi_srat_mem_affinity *)header;
	bool hotpluggable;
	u64 start, len;
	int pxm, node;

	if (srat_disabled())
		return 0;
	if (ma->header.length < sizeof(*ma)) {
		pr_err("SRAT: Unexpected header length: %d\n", ma->header.length);
		bad_srat();
		return 0;
	}
	if (!(ma->flags & ACPI_SRAT_MEM_ENABLED))
		return 0;
	hotpluggable = ma->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE;
	start = ma->base_address;
	len = ma->length;
	if (!len)
		return 0;
	/* Before revision 2 the domain was one byte. */
	pxm = (int)ma->proximity_domain;
	if (acpi_srat_revision <= 1)
		pxm &= 0xff;
	node = acpi_map_pxm_to_node(pxm);
	if (node == NUMA_NO_NODE) {
		pr_err("SRAT: Too many proximity domains.\n");
		bad_srat();
		return 0;
	}
	if (numa_add_memblk(node, start, start + len) < 0) {
		pr_err("SRAT: Failed to add memblk to node %u [mem %#010llx-%#010llx]\n", node,
		       (unsigned long long)start, (unsigned long long)(start + len - 1));
		bad_srat();
		return 0;
	}
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: Node %u PXM %u [mem %#010llx-%#010llx]%s\n", node, pxm, (unsigned long long)start,
		(unsigned long long)(start + len - 1), hotpluggable ? " hotplug" : "");
	if (hotpluggable && memblock_mark_hotplug(start, len))
		pr_warn("SRAT: Failed to mark hotplug range [mem %#010llx-%#010llx] in memblock\n",
			(unsigned long long)start, (unsigned long long)(start + len - 1));
	parsed_numa_memblks++;
	return 0;
}

/* Distances between the domains' nodes; a table whose size does not match
 * its count is ignored. */
static int __init acpi_parse_slit(struct acpi_table_header *table)
{
	auto *slit = (struct acpi_table_slit *)table;
	u64 count = slit->locality_count;

	if (count > MAX_PXM_DOMAINS || table->length < sizeof(*slit) + count * count) {
		pr_info("SLIT table looks invalid. Not used.\n");
		return -EINVAL;
	}
	for (u64 i = 0; i < count; i++) {
		int from = acpi_map_pxm_to_node((int)i);

		if (from == NUMA_NO_NODE)
			continue;
		for (u64 j = 0; j < count; j++) {
			int to = acpi_map_pxm_to_node((int)j);

			if (to == NUMA_NO_NODE)
				continue;
			numa_set_distance(from, to, slit->entry[count * i + j]);
		}
	}
	return 0;
}

extern "C" {

int __init acpi_numa_init(void)
{
	int cnt = 0;

	if (acpi_disabled)
		return -EINVAL;
	if (!acpi_table_parse(ACPI_SIG_SRAT, acpi_parse_srat)) {
		struct acpi_subtable_proc srat_proc[2] = {
			{ACPI_SRAT_TYPE_CPU_AFFINITY, acpi_parse_processor_affinity, 0},
			{ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY, acpi_parse_x2apic_affinity, 0},
		};

		acpi_table_parse_entries_array(ACPI_SIG_SRAT, sizeof(struct acpi_table_srat), srat_proc, 2, 0);
		cnt = acpi_table_parse_entries(ACPI_SIG_SRAT, sizeof(struct acpi_table_srat),
					       ACPI_SRAT_TYPE_MEMORY_AFFINITY, acpi_parse_memory_affinity, 0);
	}
	/* Without distances every pair of nodes keeps the default. */
	acpi_table_parse(ACPI_SIG_SLIT, acpi_parse_slit);

	if (cnt < 0)
		return cnt;
	if (!parsed_numa_memblks)
		return -ENOENT;
	return 0;
}

} // extern "C"
