// The topology of AMD and Hygon processors: the common topology leaves when
// present, else leaf 0x80000008, refined by leaf 0x8000001e or the node-ID
// MSR.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/kernel.h>

#include "topology_scan.h"

static void parse_8000_0008(struct topo_scan *tscan)
{
	unsigned int ecx = cpuid_ecx(0x80000008);
	unsigned int ncores = (ecx & 0xff) + 1;
	unsigned int sft = (ecx >> 12) & 0xf;

	if (!sft)
		sft = get_count_order(ncores);

	topology_set_dom(tscan, TOPO_SMT_DOMAIN, 0, 1);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, sft, ncores);
}

static void store_node(struct topo_scan *tscan, u16 nr_nodes, u16 node_id)
{
	tscan->amd_nodes_per_pkg = nr_nodes;
	tscan->amd_node_id = node_id;
}

static bool parse_8000_001e(struct topo_scan *tscan, bool has_topoext)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int eax, ebx, ecx, edx;

	if (!boot_cpu_has(X86_FEATURE_TOPOEXT))
		return false;

	cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);

	/* With a topology leaf the APIC ID and the shifts are known already. */
	if (!has_topoext) {
		c->topo.initial_apicid = eax;
		/* Leaf 0x80000008 gave the core shift but not the SMT one. */
		if (c->x86 > 0x16) {
			unsigned int nthreads = ((ebx >> 8) & 0xff) + 1;

			topology_update_dom(tscan, TOPO_SMT_DOMAIN, get_count_order(nthreads),
					    nthreads);
		}
	}

	store_node(tscan, ((ecx >> 8) & 7) + 1, ecx & 0xff);

	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 0x15)
			c->topo.cu_id = ebx & 0xff;
		cacheinfo_amd_init_llc_id(c, tscan->amd_node_id);
	} else {
		/* Hygon models 0-3 number their cores per package, 64 apart; the
		 * domains above move with the core domain, so that no shift
		 * lies below the one beneath it. */
		if (!boot_cpu_has(X86_FEATURE_HYPERVISOR) && c->x86_model <= 0x3)
			topology_set_dom(tscan, TOPO_CORE_DOMAIN, 6,
					 tscan->dom_ncpus[TOPO_CORE_DOMAIN]);
		cacheinfo_hygon_init_llc_id(c);
	}
	return true;
}

static void parse_fam10h_node_id(struct topo_scan *tscan)
{
	u64 val;

	if (!boot_cpu_has(X86_FEATURE_NODEID_MSR))
		return;
	rdmsrl(MSR_FAM10H_NODE_ID, val);
	store_node(tscan, ((val >> 3) & 7) + 1, val & 7);
	tscan->c->topo.llc_id = val & 7;
}

/* Family 0x15 firmware may hide the topology extensions. */
static void topoext_fixup(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;
	u64 msrval;

	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 != 0x15 || c->x86_model < 0x10 ||
	    c->x86_model > 0x6f || cpu_has(c, X86_FEATURE_TOPOEXT))
		return;

	if (msr_set_bit(MSR_AMD64_CPUID_EXT_FEAT, 54) <= 0)
		return;
	rdmsrl(MSR_AMD64_CPUID_EXT_FEAT, msrval);
	if (msrval & (1ULL << 54)) {
		set_cpu_cap(c, X86_FEATURE_TOPOEXT);
		pr_info_once("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
	}
}

extern "C" void cpu_parse_topology_amd(struct topo_scan *tscan)
{
	bool has_topoext;

	tscan->amd_nodes_per_pkg = 1;
	topoext_fixup(tscan);

	has_topoext = cpu_parse_topology_ext(tscan);
	if (!has_topoext) {
		if (tscan->c->extended_cpuid_level < 0x80000008)
			goto out;
		parse_8000_0008(tscan);
	}

	if (!parse_8000_001e(tscan, has_topoext))
		parse_fam10h_node_id(tscan);

out:
	/* Without better information the last-level cache is the core
	 * complex's. */
	if (tscan->c->topo.llc_id == BAD_APICID)
		tscan->c->topo.llc_id = tscan->c->topo.initial_apicid >> tscan->dom_shifts[TOPO_CORE_DOMAIN];
	if (tscan->amd_nodes_per_pkg > 1)
		set_cpu_cap(tscan->c, X86_FEATURE_AMD_DCM);
}
