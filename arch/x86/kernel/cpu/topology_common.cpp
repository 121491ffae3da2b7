// Each processor's place in the topology, from CPUID: its APIC IDs, how many
// APIC-ID bits belong to each domain, and the package, die, core and cache
// IDs of its record. The boot processor's parse fixes the system-wide
// shifts; every later processor is compared with them.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/kernel.h>
#include <korvu/smp.h>
#include <korvu/string.h>

#include "topology_scan.h"

// Decodes CPUID into a topo_scan on the caller's stack, which holds a shift and a processor count
// for each domain, then cuts the APIC ID into topology IDs by shifting and masking. parse_topology
// picks a decoder by vendor, and for Intel parse_legacy steps in when no topology leaf yields a
// level. cpu_init_topology has to run first, because topo_set_ids takes its shifts from
// x86_topo_system and not from the scan. cpu_parse_topology must run on the processor it
// describes, since CPUID and the APIC ID are read locally; it logs differences and carries on.
#define FW_BUG "[Firmware Bug]: "

/* Level types of leaves 0xb and 0x1f, and of AMD's 0x80000026. */
static const unsigned int topo_domain_map_0b_1f[] = {
	TOPO_MAX_DOMAIN, /* 0: invalid */
	TOPO_SMT_DOMAIN,	TOPO_CORE_DOMAIN, TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,	TOPO_DIE_DOMAIN,  TOPO_DIEGRP_DOMAIN,
};

static const unsigned int topo_domain_map_amd[] = {
	TOPO_MAX_DOMAIN, /* 0: invalid */
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_TILE_DOMAIN, /* the core complex die */
	TOPO_DIE_DOMAIN,  /* the socket */
};

/* A sub-leaf of a topology leaf. */
struct topo_level {
	// Bits to drop from the x2APIC ID to get the ID of the next unit up: with an SMT shift of 1,
	// ID 0x13 lies in core 9.
	unsigned int x2apic_shift;
	unsigned int num_processors;
	unsigned int type;
	unsigned int x2apic_id;
};

static void read_topo_level(u32 leaf, u32 subleaf, struct topo_level *sl)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx);
	sl->x2apic_shift = eax & 0x1f;
	sl->num_processors = ebx & 0xffff;
	sl->type = (ecx >> 8) & 0xff;
	sl->x2apic_id = edx;
}

extern "C" {

// Fills dom and everything above it, so a level that CPUID leaves out inherits the shift below it
// and adds no ID bits. Calls must go from low to high domains, as a later low one overwrites those
// above. SMT 1 followed by core 4 leaves the package shift at 4.
void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom, unsigned int shift,
		      unsigned int ncpus)
{
	for (int d = dom; d < TOPO_MAX_DOMAIN; d++) {
		tscan->dom_shifts[d] = shift;
		tscan->dom_ncpus[d] = ncpus;
	}
}

/* One domain only; the higher ones keep their values. */
void topology_update_dom(struct topo_scan *tscan, enum x86_topology_domains dom,
			 unsigned int shift, unsigned int ncpus)
{
	tscan->dom_shifts[dom] = shift;
	tscan->dom_ncpus[dom] = ncpus;
}

} // extern "C"

static bool parse_topology_leaf(struct topo_scan *tscan, u32 leaf)
{
	const unsigned int *map;
	unsigned int maxtype, last_dom = 0;
	int subleaf;

	switch (leaf) {
	case 0x0b:
		// One past the highest type the leaf defines, which also keeps sl.type inside the map.
		maxtype = 3;
		map = topo_domain_map_0b_1f;
		break;
	case 0x1f:
		maxtype = 7;
		map = topo_domain_map_0b_1f;
		break;
	case 0x80000026:
		maxtype = 5;
		map = topo_domain_map_amd;
		break;
	default:
		return false;
	}

	for (subleaf = 0; subleaf < 256; subleaf++) {
		struct topo_level sl;
		unsigned int dom;

		read_topo_level(leaf, subleaf, &sl);
		// An empty level ends the list. If it is the very first, subleaf stays 0 and the false
		// result sends the caller on to another leaf.
		if (!sl.num_processors || !sl.type)
			break;

		if (sl.type >= maxtype) {
			pr_err_once("Topology: leaf 0x%x:%d Unknown domain type %u\n", leaf, subleaf,
				    sl.type);
			/* The sub-leaves come in domain order: the unknown one
			 * is taken to sit above the last known one. */
			dom = min_t(unsigned int, last_dom + 1, TOPO_MAX_DOMAIN - 1);
		} else {
			dom = map[sl.type];
			last_dom = dom;
		}

		if (dom == TOPO_SMT_DOMAIN)
			tscan->c->topo.initial_apicid = sl.x2apic_id;
		else if (tscan->c->topo.initial_apicid != sl.x2apic_id)
			pr_warn_once(FW_BUG "CPUID leaf 0x%x subleaf %d APIC ID mismatch %x != %x\n", leaf,
				     subleaf, tscan->c->topo.initial_apicid, sl.x2apic_id);

		topology_set_dom(tscan, (enum x86_topology_domains)dom, sl.x2apic_shift,
				 sl.num_processors);
	}

	if (!subleaf)
		return false;

	// Two threads with shift 0 would give both the same core-level ID, so the shift is derived
	// from the count: 2 gives 1. Only the SMT entry is changed, because the higher domains are
	// already filled in.
	if (!tscan->dom_shifts[TOPO_SMT_DOMAIN] && tscan->dom_ncpus[TOPO_SMT_DOMAIN] > 1) {
		unsigned int ncpus = tscan->dom_ncpus[TOPO_SMT_DOMAIN];

		pr_warn_once(FW_BUG "CPUID leaf 0x%x subleaf 0 has shift level 0 but %u CPUs. Fixing it up.\n",
			     leaf, ncpus);
		topology_update_dom(tscan, TOPO_SMT_DOMAIN, get_count_order(ncpus), ncpus);
	}
	set_cpu_cap(tscan->c, X86_FEATURE_XTOPOLOGY);
	return true;
}

extern "C" bool cpu_parse_topology_ext(struct topo_scan *tscan)
{
	// The leaf with the most level types is tried first; 0x0b can tell only threads and cores.
	if (tscan->c->cpuid_level >= 0x1f && parse_topology_leaf(tscan, 0x1f))
		return true;
	if (tscan->c->extended_cpuid_level >= 0x80000026 && parse_topology_leaf(tscan, 0x80000026))
		return true;
	return tscan->c->cpuid_level >= 0x0b && parse_topology_leaf(tscan, 0x0b);
}

/* Cores from leaf 4, threads from CPUID(1).EBX, for processors without a
 * topology leaf. */
static void parse_legacy(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int cores = 1, core_shift, smt_shift = 0;

	if (c->cpuid_level > 3) {
		unsigned int eax, ebx, ecx, edx;

		cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
		// Cache type 0 means the sub-leaf is empty, and the core count stays 1.
		if (eax & 0x1f)
			cores = (eax >> 26) + 1;
	}
	core_shift = get_count_order(cores);

	if (cpu_has(c, X86_FEATURE_HT)) {
		// The leaf 1 count spans the whole package, so what exceeds the core bits is the SMT part.
		// With 16 logical processors and 8 cores, 4 - 3 gives an SMT shift of 1, a core shift of 4
		// and 16 threads.
		if (!WARN_ON_ONCE(tscan->ebx1_nproc_shift < (int)core_shift))
			smt_shift = tscan->ebx1_nproc_shift - core_shift;
		/* Counted in threads, as the topology leaves count them. */
		core_shift += smt_shift;
		cores <<= smt_shift;
	}

	topology_set_dom(tscan, TOPO_SMT_DOMAIN, smt_shift, 1U << smt_shift);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, core_shift, cores);
}

extern "C" void parse_topology(struct topo_scan *tscan, bool early)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int ebx;

	c->topo = {};
	c->topo.cu_id = 0xff;
	// BAD_APICID marks the cache ID as unknown; cpu_parse_topology_amd tests for it before
	// applying its fallback.
	c->topo.llc_id = BAD_APICID;
	c->topo.l2c_id = BAD_APICID;
	tscan->amd_nodes_per_pkg = 1;
	tscan->amd_node_id = 0;
	// One thread and no ID bits in every domain, which is what remains for a vendor without a case
	// below or without leaf 1.
	topology_set_dom(tscan, TOPO_SMT_DOMAIN, 0, 1);

	if (c->cpuid_level < 1)
		return;

	ebx = cpuid_ebx(1);
	c->topo.initial_apicid = ebx >> 24;
	c->topo.apicid = early ? c->topo.initial_apicid : read_apic_id();
	// Rounded up to a power of two: 12 logical processors need 4 bits.
	tscan->ebx1_nproc_shift = get_count_order((ebx >> 16) & 0xff);

	switch (c->x86_vendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		cpu_parse_topology_amd(tscan);
		break;
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN:
		parse_legacy(tscan);
		break;
	case X86_VENDOR_INTEL:
		if (!cpu_parse_topology_ext(tscan))
			parse_legacy(tscan);
		break;
	}
}

static unsigned int topo_domain_mask(enum x86_topology_domains dom)
{
	return (1U << x86_topo_system.dom_shifts[dom]) - 1;
}

static void topo_set_ids(struct topo_scan *tscan, bool early)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 apicid = c->topo.apicid;

	// A unit's ID starts where the domain beneath it ends, hence the shift of the next lower
	// domain. With a shift of 6, APIC ID 0x45 is in package 1.
	c->topo.pkg_id = apicid >> x86_topo_system.dom_shifts[TOPO_DIEGRP_DOMAIN];
	c->topo.die_id = apicid >> x86_topo_system.dom_shifts[TOPO_TILE_DOMAIN];

	// Logical IDs count registered APIC IDs, and registration itself uses the shifts that the
	// early pass sets.
	if (!early) {
		c->topo.logical_pkg_id = topology_get_logical_id(apicid, TOPO_PKG_DOMAIN);
		c->topo.logical_die_id = topology_get_logical_id(apicid, TOPO_DIE_DOMAIN);
	}

	// Relative to the package: with shifts 1 and 4, APIC ID 0x14 gives (0x14 & 0xf) >> 1 = 2.
	c->topo.core_id = (apicid & topo_domain_mask(TOPO_PKG_DOMAIN)) >>
			  x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	c->topo.amd_node_id = tscan->amd_node_id;

	/* Older AMD processors number their cores per node. */
	if (c->x86_vendor == X86_VENDOR_AMD && c->x86 <= 0x16 && tscan->amd_nodes_per_pkg > 1) {
		unsigned int per_node = tscan->dom_ncpus[TOPO_CORE_DOMAIN] / tscan->amd_nodes_per_pkg;

		// Fewer processors than nodes would make the divisor zero. With 12 cores on two nodes,
		// core 7 becomes 1.
		if (per_node)
			c->topo.core_id %= per_node;
	}
}

extern "C" {

void cpu_init_topology(struct cpuinfo_x86 *c)
{
	struct topo_scan tscan = {};

	tscan.c = c;
	parse_topology(&tscan, true);

	// Must precede topo_set_ids, which reads these shifts.
	memcpy(x86_topo_system.dom_shifts, tscan.dom_shifts, sizeof(x86_topo_system.dom_shifts));
	x86_topo_system.dom_size[TOPO_SMT_DOMAIN] = 1U << x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	for (int dom = TOPO_SMT_DOMAIN + 1; dom < TOPO_MAX_DOMAIN; dom++) {
		// Units of the domain below that fit in one of this domain: shifts 1 and 4 give 8. The
		// shifts must not decrease going up, since the difference is unsigned.
		unsigned int sft = x86_topo_system.dom_shifts[dom] - x86_topo_system.dom_shifts[dom - 1];

		x86_topo_system.dom_size[dom] = 1U << sft;
	}

	topo_set_ids(&tscan, true);
	__amd_nodes_per_pkg = tscan.amd_nodes_per_pkg;
}

void cpu_parse_topology(struct cpuinfo_x86 *c)
{
	unsigned int cpu = smp_processor_id();
	struct topo_scan tscan = {};

	tscan.c = c;
	parse_topology(&tscan, false);

	if (c->topo.initial_apicid != c->topo.apicid)
		pr_err(FW_BUG "CPU%4u: APIC ID mismatch. CPUID: 0x%04x APIC: 0x%04x\n", cpu,
		       c->topo.initial_apicid, c->topo.apicid);
	if (c->topo.apicid != cpuid_to_apicid[cpu])
		pr_err(FW_BUG "CPU%4u: APIC ID mismatch. Firmware: 0x%04x APIC: 0x%04x\n", cpu,
		       cpuid_to_apicid[cpu], c->topo.apicid);

	for (int dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++) {
		// A differing shift is only reported; the IDs below still use the boot processor's, so
		// they stay comparable across processors.
		if (tscan.dom_shifts[dom] == x86_topo_system.dom_shifts[dom])
			continue;
		pr_err(FW_BUG "CPU%d: Topology domain %u shift %u != %u\n", cpu, dom,
		       tscan.dom_shifts[dom], x86_topo_system.dom_shifts[dom]);
	}

	topo_set_ids(&tscan, false);
}

} // extern "C"
