// The registry of local-APIC IDs and logical CPU numbers.
//
// Firmware tables register every processor's APIC ID, present or
// hot-pluggable; at the end of architecture set-up the possible and present
// masks and nr_cpu_ids are fixed, and the package, die, core and thread
// counts derived. How many APIC-ID bits belong to each domain comes from the
// boot processor's CPUID topology.
#define pr_fmt(fmt) "CPU topo: " fmt

#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/bitops.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/percpu.h>
#include <korvu/string.h>

#define MAP_LONGS BITS_TO_LONGS(MAX_LOCAL_APIC)

struct apic_map {
	unsigned long map[MAP_LONGS];
};

/* Counters of the registry. */
struct topo_info {
	u32 nr_assigned_cpus;
	u32 nr_disabled_cpus;
	u32 nr_rejected_cpus;
	u32 boot_cpu_apic_id;
	u32 real_bsp_apic_id;
	struct apic_map apic_maps[TOPO_MAX_DOMAIN];
};

static struct topo_info topo_info = {
	.nr_assigned_cpus = 1, /* CPU 0 is the boot processor's */
	.nr_disabled_cpus = 0,
	.nr_rejected_cpus = 0,
	.boot_cpu_apic_id = BAD_APICID,
	.real_bsp_apic_id = BAD_APICID,
	.apic_maps = {},
};

extern "C" {

struct x86_topology_system x86_topo_system;
unsigned int __max_logical_packages = 1;
unsigned int __max_dies_per_package = 1;
unsigned int __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1;
unsigned int __num_threads_per_package = 1;
unsigned int __amd_nodes_per_pkg = 1;
struct cpumask __cpu_primary_thread_mask;
unsigned int max_possible_cpus = NR_CPUS;
unsigned long phys_cpu_present_map[MAP_LONGS];
unsigned int total_cpus;

} // extern "C"

static inline unsigned int topo_shift_apicid(u32 apicid, enum x86_topology_domains dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid >> x86_topo_system.dom_shifts[dom - 1];
}

static inline unsigned int topo_apicid(u32 apicid, enum x86_topology_domains dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid & (0U - (1U << x86_topo_system.dom_shifts[dom - 1]));
}

/* The set bits of map in [start, end). */
static unsigned int map_weight(const unsigned long *map, unsigned int start, unsigned int end)
{
	end = min_t(unsigned int, end, MAX_LOCAL_APIC);
	if (start >= end)
		return 0;
	return bitmap_weight(map, end) - bitmap_weight(map, start);
}

static bool check_for_real_bsp(u32 apic_id)
{
	bool is_bsp = false, has_apic_base = boot_cpu_data.x86 >= 6;
	u64 msr;

	/* Only the first enumerated APIC ID is checked. */
	if (topo_info.real_bsp_apic_id != BAD_APICID)
		return false;

	if (has_apic_base) {
		rdmsrl(MSR_IA32_APICBASE, msr);
		is_bsp = !!(msr & MSR_IA32_APICBASE_BSP);
	}

	if (apic_id == topo_info.boot_cpu_apic_id) {
		/* Still the boot processor, which is fine unless it has no
		 * BSP flag: then this is a crash kernel, and sending INIT to
		 * the real boot processor would reset the machine. */
		if (is_bsp || !has_apic_base) {
			topo_info.real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		nr_cpu_ids = 1;
		goto fwbug;
	}

	pr_warn("Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n",
		topo_info.boot_cpu_apic_id, apic_id);
	if (is_bsp) {
		topo_info.real_bsp_apic_id = apic_id;
		goto fwbug;
	}
	pr_warn("Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	topo_info.real_bsp_apic_id = apic_id;
	return true;

fwbug:
	pr_warn("[Firmware Bug]: APIC enumeration order breaks the firmware table rules\n");
	return false;
}

static int topo_lookup_cpuid(u32 apic_id)
{
	for (unsigned int i = 0; i < topo_info.nr_assigned_cpus; i++)
		if (cpuid_to_apicid[i] == apic_id)
			return i;
	return -ENODEV;
}

static int topo_get_cpunr(u32 apic_id)
{
	int cpu = topo_lookup_cpuid(apic_id);

	if (cpu >= 0)
		return cpu;
	return topo_info.nr_assigned_cpus++;
}

/* The early maps until the per-CPU copies are made, then the copies. */
static void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	if (x86_cpu_to_apicid_early_ptr) {
		x86_cpu_to_apicid_early_map[cpu] = apic_id;
		x86_cpu_to_acpiid_early_map[cpu] = acpi_id;
	} else {
		per_cpu(x86_cpu_to_apicid, cpu) = apic_id;
		per_cpu(x86_cpu_to_acpiid, cpu) = acpi_id;
	}
	set_cpu_present(cpu, true);
}

static bool is_primary_thread(u32 apicid) { return !(apicid & (__max_threads_per_core - 1)); }

static void topo_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	int cpu;

	if (present) {
		set_bit(apic_id, phys_cpu_present_map);
		/* CPU 0 is reserved for the boot processor. */
		if (apic_id == topo_info.boot_cpu_apic_id)
			cpu = 0;
		else
			cpu = topo_get_cpunr(apic_id);
		cpuid_to_apicid[cpu] = apic_id;
		topo_set_cpuids(cpu, apic_id, acpi_id);
	} else {
		topo_info.nr_disabled_cpus++;
	}

	/* Every domain ID of the APIC ID, present or not. */
	for (int dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++)
		set_bit(topo_apicid(apic_id, (enum x86_topology_domains)dom),
			topo_info.apic_maps[dom].map);
}

extern "C" {

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_err_once("APIC ID %x exceeds kernel limit of: %x\n", apic_id, MAX_LOCAL_APIC - 1);
		topo_info.nr_rejected_cpus++;
		return;
	}

	if (check_for_real_bsp(apic_id)) {
		topo_info.nr_rejected_cpus++;
		return;
	}

	/* The boot processor's ID is always taken; others while room is left. */
	if (apic_id != topo_info.boot_cpu_apic_id && topo_info.nr_assigned_cpus >= nr_cpu_ids) {
		pr_warn_once("CPU limit of %d reached. Ignoring further CPUs\n", nr_cpu_ids);
		topo_info.nr_rejected_cpus++;
		return;
	}

	topo_register_apic(apic_id, acpi_id, present);
}

void topology_register_boot_apic(u32 apic_id)
{
	WARN_ON_ONCE(topo_info.boot_cpu_apic_id != BAD_APICID);
	topo_info.boot_cpu_apic_id = apic_id;
	topo_register_apic(apic_id, ~0U, true);
}

int topology_get_logical_id(u32 apicid, enum x86_topology_domains at_level)
{
	unsigned int lvlid = topo_apicid(apicid, at_level);

	if (lvlid >= MAX_LOCAL_APIC)
		return -ERANGE;
	if (!test_bit(lvlid, topo_info.apic_maps[at_level].map))
		return -ENODEV;
	/* The registered IDs below this one, in this domain. */
	return map_weight(topo_info.apic_maps[at_level].map, 0, lvlid);
}

unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level)
{
	unsigned int lvlid = topo_apicid(apicid, at_level);

	if (lvlid >= MAX_LOCAL_APIC)
		return 0;
	if (!test_bit(lvlid, topo_info.apic_maps[at_level].map))
		return 0;
	if (which_units > at_level)
		return 0;
	if (which_units == at_level)
		return 1;
	return map_weight(topo_info.apic_maps[which_units].map, lvlid,
			  lvlid + (1U << x86_topo_system.dom_shifts[at_level]));
}

int topology_hotplug_apic(u32 apic_id, u32 acpi_id)
{
	int cpu;

	if (apic_id >= MAX_LOCAL_APIC)
		return -EINVAL;
	/* Reject IDs the firmware never registered. */
	if (!test_bit(topo_apicid(apic_id, TOPO_SMT_DOMAIN), topo_info.apic_maps[TOPO_SMT_DOMAIN].map))
		return -ENODEV;

	cpu = topo_lookup_cpuid(apic_id);
	if (cpu < 0)
		return -ENOSPC;

	set_bit(apic_id, phys_cpu_present_map);
	topo_set_cpuids(cpu, apic_id, acpi_id);
	if (is_primary_thread(apic_id))
		cpumask_set_cpu(cpu, &__cpu_primary_thread_mask);
	return cpu;
}

void topology_hotunplug_apic(unsigned int cpu)
{
	u32 apic_id = cpuid_to_apicid[cpu];

	if (apic_id == BAD_APICID)
		return;
	if (x86_cpu_to_apicid_early_ptr)
		x86_cpu_to_apicid_early_map[cpu] = BAD_APICID;
	else
		per_cpu(x86_cpu_to_apicid, cpu) = BAD_APICID;
	clear_bit(apic_id, phys_cpu_present_map);
	set_cpu_present(cpu, false);
}

void __init topology_apply_cmdline_limits_early(void)
{
	unsigned int possible = nr_cpu_ids;

	/* "maxcpus=0" or no local APIC: the boot processor alone. */
	if (!setup_max_cpus || apic_is_disabled)
		possible = 1;
	if (possible > max_possible_cpus)
		possible = max_possible_cpus;

	if (possible < nr_cpu_ids) {
		pr_info("Limiting to %u possible CPUs\n", possible);
		nr_cpu_ids = possible;
	}
}

static bool restrict_to_up(void)
{
	/* Without a firmware SMP configuration and a local APIC only the boot
	 * processor can run. */
	if (!smp_found_config)
		return true;
	return apic_is_disabled;
}

void __init topology_init_possible_cpus(void)
{
	unsigned int assigned = topo_info.nr_assigned_cpus;
	unsigned int disabled = topo_info.nr_disabled_cpus;
	unsigned int cnta, cntb, cpu, allowed = 1;
	unsigned int total = assigned + disabled;
	u32 apicid, firstid;

	/* No firmware table named the boot processor: APIC ID 0. */
	if (topo_info.boot_cpu_apic_id == BAD_APICID)
		topology_register_boot_apic(0);

	if (!restrict_to_up()) {
		if (WARN_ON_ONCE(assigned > nr_cpu_ids)) {
			disabled += assigned - nr_cpu_ids;
			assigned = nr_cpu_ids;
		}
		allowed = min_t(unsigned int, total, nr_cpu_ids);
	}

	if (total > allowed)
		pr_warn("%u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = min_t(unsigned int, allowed, assigned);
	disabled = allowed - assigned;

	topo_info.nr_assigned_cpus = assigned;
	topo_info.nr_disabled_cpus = disabled;

	total_cpus = allowed;
	nr_cpu_ids = allowed;

	cnta = map_weight(topo_info.apic_maps[TOPO_PKG_DOMAIN].map, 0, MAX_LOCAL_APIC);
	cntb = map_weight(topo_info.apic_maps[TOPO_DIE_DOMAIN].map, 0, MAX_LOCAL_APIC);
	__max_logical_packages = cnta;
	__max_dies_per_package = 1U << (get_count_order(cntb) - get_count_order(cnta));

	pr_info("Max. logical packages: %3u\n", cnta);
	pr_info("Max. logical dies:     %3u\n", cntb);
	pr_info("Max. dies per package: %3u\n", __max_dies_per_package);

	cnta = map_weight(topo_info.apic_maps[TOPO_CORE_DOMAIN].map, 0, MAX_LOCAL_APIC);
	cntb = map_weight(topo_info.apic_maps[TOPO_SMT_DOMAIN].map, 0, MAX_LOCAL_APIC);
	__max_threads_per_core = DIV_ROUND_UP(cntb, cnta);
	pr_info("Max. threads per core: %3u\n", __max_threads_per_core);

	firstid = 0;
	while (firstid < MAX_LOCAL_APIC && !test_bit(firstid, topo_info.apic_maps[TOPO_SMT_DOMAIN].map))
		firstid++;
	__num_cores_per_package = topology_unit_count(firstid, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. cores per package:   %3u\n", __num_cores_per_package);
	__num_threads_per_package = topology_unit_count(firstid, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. threads per package: %3u\n", __num_threads_per_package);

	pr_info("Allowing %u present CPUs plus %u hotplug CPUs\n", assigned, disabled);
	if (topo_info.nr_rejected_cpus)
		pr_info("Rejected CPUs %u\n", topo_info.nr_rejected_cpus);

	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	set_cpu_possible(0, true);
	set_cpu_present(0, true);

	/* Numbers for the registered APIC IDs that are not present yet. */
	for (apicid = 0; disabled && apicid < MAX_LOCAL_APIC; apicid++) {
		if (!test_bit(apicid, topo_info.apic_maps[TOPO_SMT_DOMAIN].map) ||
		    test_bit(apicid, phys_cpu_present_map))
			continue;
		cpu = topo_get_cpunr(apicid);
		cpuid_to_apicid[cpu] = apicid;
		disabled--;
	}

	for (cpu = 0; cpu < allowed; cpu++) {
		apicid = cpuid_to_apicid[cpu];

		set_cpu_possible(cpu, true);
		if (apicid == BAD_APICID)
			continue;
		if (is_primary_thread(apicid))
			cpumask_set_cpu(cpu, &__cpu_primary_thread_mask);
		set_cpu_present(cpu, test_bit(apicid, phys_cpu_present_map));
	}
}

void __init topology_reset_possible_cpus_up(void)
{
	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	set_cpu_possible(0, true);
	set_cpu_present(0, true);
	memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
	if (topo_info.boot_cpu_apic_id != BAD_APICID)
		set_bit(topo_info.boot_cpu_apic_id, phys_cpu_present_map);
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	return phys_id == (u64)cpuid_to_apicid[cpu];
}

} // extern "C"

static int __init setup_possible_cpus(char *str)
{
	int val;

	if (!str || kstrtoint(str, 0, &val))
		return -EINVAL;
	max_possible_cpus = val;
	return 0;
}
early_param("possible_cpus", setup_possible_cpus);
