// Cache information and the cache-control bracket.
//
// Each processor's caches are described for the processor record (cache
// size, last-level and L2 cache IDs) and for the generic per-CPU cache
// records. The leaves come from CPUID leaf 4 (Intel and others), leaf
// 0x8000001d (Hygon, and AMD with topology extensions), or are synthesised
// from leaves 0x80000005/6 on older AMD processors; Intel processors without
// leaf 4 describe their caches with the descriptor bytes of leaf 2.
#include <arch/amd_nb.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/mtrr.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/tlbflush.h>
#include <arch/topology.h>
#include <korvu/bitops.h>
#include <korvu/cacheinfo.h>
#include <korvu/capability.h>
#include <korvu/device.h>
#include <korvu/kstrtox.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/sysfs.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/spinlock.h>
#include <korvu/stop_machine.h>

// Kinds for cache_table. LVL_TRACE has no case in the leaf 2 sums, so trace caches are recognised
// but add nothing.
#define LVL_1_INST 1
#define LVL_1_DATA 2
#define LVL_2 3
#define LVL_3 4
#define LVL_TRACE 5

/* Intel leaf-2 descriptors: kind and size in KiB. */
static const struct {
	// Zero closes the table, so the null descriptors that pad leaf 2 can never match an entry.
	unsigned char descriptor;
	char cache_type;
	// A short ends at 32767, so a cache of 32 MiB or more would not fit. The largest entry here is
	// 24576.
	short size;
} cache_table[] = {
	{0x06, LVL_1_INST, 8},	   {0x08, LVL_1_INST, 16},   {0x09, LVL_1_INST, 32},
	{0x0a, LVL_1_DATA, 8},	   {0x0c, LVL_1_DATA, 16},   {0x0d, LVL_1_DATA, 16},
	{0x0e, LVL_1_DATA, 24},	   {0x21, LVL_2, 256},	     {0x22, LVL_3, 512},
	{0x23, LVL_3, 1024},	   {0x25, LVL_3, 2048},	     {0x29, LVL_3, 4096},
	{0x2c, LVL_1_DATA, 32},	   {0x30, LVL_1_INST, 32},   {0x39, LVL_2, 128},
	{0x3a, LVL_2, 192},	   {0x3b, LVL_2, 128},	     {0x3c, LVL_2, 256},
	{0x3d, LVL_2, 384},	   {0x3e, LVL_2, 512},	     {0x3f, LVL_2, 256},
	{0x41, LVL_2, 128},	   {0x42, LVL_2, 256},	     {0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},	   {0x45, LVL_2, 2048},	     {0x46, LVL_3, 4096},
	{0x47, LVL_3, 8192},	   {0x48, LVL_2, 3072},	     {0x49, LVL_3, 4096},
	{0x4a, LVL_3, 6144},	   {0x4b, LVL_3, 8192},	     {0x4c, LVL_3, 12288},
	{0x4d, LVL_3, 16384},	   {0x4e, LVL_2, 6144},	     {0x60, LVL_1_DATA, 16},
	{0x66, LVL_1_DATA, 8},	   {0x67, LVL_1_DATA, 16},   {0x68, LVL_1_DATA, 32},
	{0x70, LVL_TRACE, 12},	   {0x71, LVL_TRACE, 16},    {0x72, LVL_TRACE, 32},
	{0x73, LVL_TRACE, 64},	   {0x78, LVL_2, 1024},	     {0x79, LVL_2, 128},
	{0x7a, LVL_2, 256},	   {0x7b, LVL_2, 512},	     {0x7c, LVL_2, 1024},
	{0x7d, LVL_2, 2048},	   {0x7f, LVL_2, 512},	     {0x80, LVL_2, 512},
	{0x82, LVL_2, 256},	   {0x83, LVL_2, 512},	     {0x84, LVL_2, 1024},
	{0x85, LVL_2, 2048},	   {0x86, LVL_2, 512},	     {0x87, LVL_2, 1024},
	{0xd0, LVL_3, 512},	   {0xd1, LVL_3, 1024},	     {0xd2, LVL_3, 2048},
	{0xd6, LVL_3, 1024},	   {0xd7, LVL_3, 2048},	     {0xd8, LVL_3, 4096},
	{0xdc, LVL_3, 2048},	   {0xdd, LVL_3, 4096},	     {0xde, LVL_3, 8192},
	{0xe2, LVL_3, 2048},	   {0xe3, LVL_3, 4096},	     {0xe4, LVL_3, 8192},
	{0xea, LVL_3, 12288},	   {0xeb, LVL_3, 18432},     {0xec, LVL_3, 24576},
	{0x00, 0, 0},
};

/* Leaf types of CPUID 4 and 0x8000001d. */
enum _cache_type {
	CTYPE_NULL = 0,
	CTYPE_DATA = 1,
	CTYPE_INST = 2,
	CTYPE_UNIFIED = 3,
};

// These unions are images of CPUID registers: the widths and the order, lowest bits first, are
// fixed by the hardware and must add up to 32. Several fields hold a count less one, so
// num_threads_sharing = 15 stands for 16 threads.
union _cpuid4_leaf_eax {
	struct {
		u32 type : 5;
		u32 level : 3;
		u32 is_self_initializing : 1;
		u32 is_fully_associative : 1;
		u32 reserved : 4;
		u32 num_threads_sharing : 12;
		u32 num_cores_on_die : 6;
	} split;
	u32 full;
};

// All three fields hold the value less one: a 64-byte line reads as 63.
union _cpuid4_leaf_ebx {
	struct {
		u32 coherency_line_size : 12;
		u32 physical_line_partition : 10;
		u32 ways_of_associativity : 10;
	} split;
	u32 full;
};

union _cpuid4_leaf_ecx {
	struct {
		u32 number_of_sets : 32;
	} split;
	u32 full;
};

// One decoded leaf. The registers stay in their raw form, so users must add one to the counts; the
// size is already worked out from them.
struct _cpuid4_info_regs {
	union _cpuid4_leaf_eax eax;
	union _cpuid4_leaf_ebx ebx;
	union _cpuid4_leaf_ecx ecx;
	unsigned int id;
	// In bytes. init_intel_cacheinfo() divides by 1024, because the processor record counts in
	// KiB.
	unsigned long size;
	/* The AMD northbridge of this node, for the L3 leaves. */
	struct amd_northbridge *nb;
};

// Indexed by the leaf type, so the order must follow enum _cache_type.
static const enum cache_type cache_type_map[] = {
	CACHE_TYPE_NOCACHE,
	CACHE_TYPE_DATA,
	CACHE_TYPE_INST,
	CACHE_TYPE_UNIFIED,
};

/* The register images of leaves 0x80000005 and 0x80000006. */
union l1_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 8;
		u32 assoc : 8;
		u32 size_in_kb : 8;
	};
	u32 val;
};

union l2_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 4;
		u32 assoc : 4;
		u32 size_in_kb : 16;
	};
	u32 val;
};

union l3_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 4;
		u32 assoc : 4;
		u32 res : 2;
		// Counts units of 512 KiB: a value of 16 means 8192 KiB.
		u32 size_encoded : 14;
	};
	u32 val;
};

/* AMD associativity codes; 0xffff means fully associative. */
static const unsigned short assocs[16] = {
	0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff,
};

// This table and the next are indexed by the synthesised leaf number: 0 is L1 data, 1 is L1
// instruction, 2 is L2 and 3 is L3.
static const unsigned char levels[] = {1, 1, 2, 3};
static const unsigned char types[] = {CTYPE_DATA, CTYPE_INST, CTYPE_UNIFIED, CTYPE_UNIFIED};

/* A leaf synthesised from AMD's older cache leaves. The L1 fields hold an
 * associativity code like the others; a code beyond the table reads as the
 * number of ways itself (0xff: fully associative). */
static void amd_cpuid4(int index, union _cpuid4_leaf_eax *eax, union _cpuid4_leaf_ebx *ebx,
		       union _cpuid4_leaf_ecx *ecx)
{
	unsigned int dummy, line_size, lines_per_tag, assoc, size_in_kb;
	union l1_cache l1i, l1d, *l1 = &l1d;
	union l2_cache l2;
	union l3_cache l3;

	// Cleared first because of the early returns below: eax then still has type CTYPE_NULL, which
	// the caller takes as no such leaf.
	eax->full = 0;
	ebx->full = 0;
	ecx->full = 0;

	// The first leaf gives the L1 data cache in ECX and the L1 instruction cache in EDX, the
	// second the L2 in ECX and the L3 in EDX.
	cpuid(0x80000005, &dummy, &dummy, &l1d.val, &l1i.val);
	cpuid(0x80000006, &dummy, &dummy, &l2.val, &l3.val);

	switch (index) {
	case 1:
		l1 = &l1i;
		[[fallthrough]];
	case 0:
		if (!l1->val)
			return;
		if (l1->assoc < ARRAY_SIZE(assocs))
			assoc = assocs[l1->assoc];
		else
			assoc = l1->assoc == 0xff ? 0xffff : l1->assoc;
		line_size = l1->line_size;
		lines_per_tag = l1->lines_per_tag;
		size_in_kb = l1->size_in_kb;
		break;
	case 2:
		if (!l2.val)
			return;
		assoc = assocs[l2.assoc];
		line_size = l2.line_size;
		lines_per_tag = l2.lines_per_tag;
		/* The size of the L2 comes from the processor record. */
		size_in_kb = this_cpu_read(cpu_info.x86_cache_size);
		break;
	case 3:
		if (!l3.val)
			return;
		assoc = assocs[l3.assoc];
		line_size = l3.line_size;
		lines_per_tag = l3.lines_per_tag;
		size_in_kb = l3.size_encoded * 512;
		/* Several nodes share the package's L3. */
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			// Size and ways are halved together, so the number of sets worked out below stays the
			// same.
			size_in_kb = size_in_kb >> 1;
			assoc = assoc >> 1;
		}
		break;
	default:
		return;
	}
	// A reserved associativity code reads as 0 in assocs. Leaving here reports no leaf, and keeps
	// the division below from dividing by zero.
	if (!line_size || !assoc)
		return;

	eax->split.is_self_initializing = 1;
	eax->split.type = types[index];
	eax->split.level = levels[index];
	eax->split.num_threads_sharing = 0;
	eax->split.num_cores_on_die = topology_num_cores_per_package();
	if (assoc == 0xffff)
		eax->split.is_fully_associative = 1;

	ebx->split.coherency_line_size = line_size - 1;
	ebx->split.ways_of_associativity = assoc - 1;
	ebx->split.physical_line_partition = lines_per_tag - 1;
	// An L2 of 512 KiB with 64-byte lines and 8 ways gives 524288 / 64 / 8 - 1 = 1023, which
	// stands for 1024 sets.
	ecx->split.number_of_sets =
		(size_in_kb * 1024) / line_size / (ebx->split.ways_of_associativity + 1) - 1;
}

/* The highest L3 index the node can disable, from the sub-caches its
 * miscellaneous function reports enabled; once per node. */
static void amd_calc_l3_indices(struct amd_northbridge *nb)
{
	struct amd_l3_cache *l3 = &nb->l3_cache;
	unsigned int sc0, sc1, sc2, sc3;
	u32 val = 0;

	// A set bit in this register means a disabled part, hence the negations: each expression
	// counts what is still enabled.
	pci_read_config_dword(nb->misc, 0x1c4, &val);
	l3->subcaches[0] = sc0 = !(val & (1U << 0));
	l3->subcaches[1] = sc1 = !(val & (1U << 4));
	// Family 0x15 has a second bit for sub-caches 0 and 1, so there they can count 2, as
	// sub-caches 2 and 3 can on any family.
	if (boot_cpu_data.x86 == 0x15) {
		l3->subcaches[0] = sc0 += !(val & (1U << 1));
		l3->subcaches[1] = sc1 += !(val & (1U << 5));
	}
	l3->subcaches[2] = sc2 = !(val & (1U << 8)) + !(val & (1U << 9));
	l3->subcaches[3] = sc3 = !(val & (1U << 12)) + !(val & (1U << 13));
	// Each enabled part is worth 1024 indices, and the largest sub-cache sets the limit. With val
	// = 0 outside family 0x15 the counts are 1, 1, 2 and 2, so the result is (2 << 10) - 1 = 2047.
	l3->indices = (max(max(max(sc0, sc1), sc2), sc3) << 10) - 1;
}

// The node is looked up from the processor running this, so it must run on the one being
// described. A non-zero indices field doubles as the mark that the node has been worked out
// already.
static void amd_init_l3_cache(struct _cpuid4_info_regs *this_leaf, int index)
{
	if (index < 3)
		return;
	this_leaf->nb = node_to_amd_nb((int)per_cpu(cpu_info, smp_processor_id()).topo.amd_node_id);
	if (this_leaf->nb && !this_leaf->nb->l3_cache.indices)
		amd_calc_l3_indices(this_leaf->nb);
}

// CPUID answers for the processor that executes it, so call this on the processor whose caches are
// wanted. A null leaf gives -EIO and leaves this_leaf untouched.
static int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *this_leaf)
{
	union _cpuid4_leaf_eax eax;
	union _cpuid4_leaf_ebx ebx;
	union _cpuid4_leaf_ecx ecx;
	unsigned int edx;
	u8 vendor = boot_cpu_data.x86_vendor;

	if (vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT) || vendor == X86_VENDOR_HYGON)
			cpuid_count(0x8000001d, index, &eax.full, &ebx.full, &ecx.full, &edx);
		else
			amd_cpuid4(index, &eax, &ebx, &ecx);
	} else {
		cpuid_count(4, index, &eax.full, &ebx.full, &ecx.full, &edx);
	}

	if (eax.split.type == CTYPE_NULL)
		return -EIO;

	this_leaf->eax = eax;
	this_leaf->ebx = ebx;
	this_leaf->ecx = ecx;
	// All four factors are stored less one. Register values of 63 sets, 63 line, 0 partitions and
	// 7 ways give 64 * 64 * 1 * 8 = 32768 bytes. The cast makes the product unsigned long, so a
	// large cache does not overflow 32 bits.
	this_leaf->size = (unsigned long)(ecx.split.number_of_sets + 1) *
			  (ebx.split.coherency_line_size + 1) *
			  (ebx.split.physical_line_partition + 1) *
			  (ebx.split.ways_of_associativity + 1);
	this_leaf->nb = nullptr;
	if (vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON)
		amd_init_l3_cache(this_leaf, index);
	return 0;
}

extern "C" {

// Asks for one leaf after another until a null one. The index of that leaf is the count: data,
// instruction, unified, null ends with i = 3. The limit of 64 ends the loop if no null leaf turns
// up.
int find_num_cache_leaves(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx, op;
	union _cpuid4_leaf_eax cache_eax;
	int i = -1;

	op = (c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON) ? 0x8000001d
										    : 4;
	do {
		++i;
		cpuid_count(op, i, &eax, &ebx, &ecx, &edx);
		cache_eax.full = eax;
	} while (cache_eax.split.type != CTYPE_NULL && i < 64);
	return i;
}

// Processors that share an L3 must end up with the same llc_id. Without an L3 the field is left as
// it was.
void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, u16 die_id)
{
	/* No L3 at all. */
	if (!cpuid_edx(0x80000006))
		return;

	if (c->x86 < 0x17) {
		/* The L3 is shared by the die. */
		c->topo.llc_id = die_id;
	} else if (c->x86 == 0x17 && c->x86_model <= 0x1f) {
		/* The L3 is shared by a core complex of up to eight threads. */
		c->topo.llc_id = c->topo.apicid >> 3;
	} else {
		u32 eax, ebx, ecx, edx, num_sharing_cache = 0;
		// Leaves are listed from the L1 upwards, so the last one describes the last-level cache.
		u32 llc_index = find_num_cache_leaves(c) - 1;

		cpuid_count(0x8000001d, llc_index, &eax, &ebx, &ecx, &edx);
		// Bits 14 to 25 hold the number of sharing threads less one. A field of 15 means 16
		// threads, so get_count_order() gives 4 and APIC ID 0x25 becomes 2. A count that is no
		// power of two rounds up: 12 threads also shift by 4.
		if (eax)
			num_sharing_cache = ((eax >> 14) & 0xfff) + 1;
		if (num_sharing_cache)
			c->topo.llc_id = c->topo.apicid >> get_count_order(num_sharing_cache);
	}
}

void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c)
{
	if (!cpuid_edx(0x80000006))
		return;
	c->topo.llc_id = c->topo.apicid >> 3;
}

// Without topology extensions the count has to fit what amd_cpuid4() can synthesise: three leaves,
// and a fourth if the L3 associativity code, bits 12 to 15 of EDX, is not zero.
void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(c->cpu_index);

	if (boot_cpu_has(X86_FEATURE_TOPOEXT))
		ci->num_leaves = find_num_cache_leaves(c);
	else if (c->extended_cpuid_level >= 0x80000006)
		ci->num_leaves = (cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
}

void init_hygon_cacheinfo(struct cpuinfo_x86 *c)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(c->cpu_index);

	ci->num_leaves = find_num_cache_leaves(c);
}

// What leaf 4 says is kept in the new_ variables, apart from the sums of leaf 2, and replaces them
// at the end. Since both leaves are read with CPUID, this must run on the processor that c
// describes.
void init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(c->cpu_index);

	if (c->cpuid_level > 3) {
		if (!ci->num_leaves)
			ci->num_leaves = find_num_cache_leaves(c);

		for (unsigned int i = 0; i < ci->num_leaves; i++) {
			struct _cpuid4_info_regs this_leaf = {};
			unsigned int num_threads_sharing, index_msb;

			if (cpuid4_cache_lookup_regs(i, &this_leaf) < 0)
				continue;

			num_threads_sharing = 1 + this_leaf.eax.split.num_threads_sharing;
			index_msb = get_count_order(num_threads_sharing);
			switch (this_leaf.eax.split.level) {
			case 1:
				if (this_leaf.eax.split.type == CTYPE_DATA)
					new_l1d = this_leaf.size / 1024;
				else if (this_leaf.eax.split.type == CTYPE_INST)
					new_l1i = this_leaf.size / 1024;
				break;
			case 2:
				new_l2 = this_leaf.size / 1024;
				// Clears the bits that number the threads inside the sharing group, so all sharers
				// get the same ID. With 16 threads, APIC ID 0x25 becomes 0x20.
				l2_id = c->topo.apicid & ~((1U << index_msb) - 1);
				break;
			case 3:
				new_l3 = this_leaf.size / 1024;
				l3_id = c->topo.apicid & ~((1U << index_msb) - 1);
				break;
			}
		}
	}

	/* Leaf 2 only without leaf 4; on family 0xf leaf 2 adds only trace
	 * caches, which count for nothing. */
	if ((!ci->num_leaves || c->x86 == 15) && c->cpuid_level > 1) {
		bool only_trace = ci->num_leaves != 0;
		unsigned int regs[4];
		// The low byte of EAX says how often leaf 2 has to be executed to obtain all descriptors.
		int n = cpuid_eax(2) & 0xff;

		for (int i = 0; i < n; i++) {
			const unsigned char *dp = (const unsigned char *)regs;

			cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			// Bit 31 set means that the register holds no valid descriptors. Once zeroed, its
			// bytes match no table entry.
			for (int j = 0; j < 4; j++)
				if (regs[j] & (1U << 31))
					regs[j] = 0;
			// Starts at 1 because byte 0, the low byte of EAX, is the repeat count and not a
			// descriptor.
			for (int j = 1; j < 16; j++) {
				unsigned char des = dp[j];

				for (int k = 0; cache_table[k].descriptor; k++) {
					if (cache_table[k].descriptor != des)
						continue;
					if (only_trace)
						break;
					switch (cache_table[k].cache_type) {
					case LVL_1_INST: l1i += cache_table[k].size; break;
					case LVL_1_DATA: l1d += cache_table[k].size; break;
					case LVL_2: l2 += cache_table[k].size; break;
					case LVL_3: l3 += cache_table[k].size; break;
					}
					break;
				}
			}
		}
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	// The L2 serves as last-level cache until an L3 is found, so the L3 step has to come second to
	// replace llc_id.
	if (new_l2) {
		l2 = new_l2;
		c->topo.llc_id = l2_id;
		c->topo.l2c_id = l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		c->topo.llc_id = l3_id;
	}
	// If no leaf supplied an ID and none was set before, the whole package is taken as one sharing
	// group.
	if (c->topo.llc_id == BAD_APICID)
		c->topo.llc_id = c->topo.pkg_id;

	// The record holds the size of the highest level found; the two L1 caches are added up only
	// when there is neither an L2 nor an L3.
	c->x86_cache_size = l3 ? l3 : (l2 ? l2 : (l1i + l1d));
	if (!l2)
		cpu_detect_cache_sizes(c);
}

// find_num_cache_leaves() can return as many as 64, and populate_cache_leaves() later loops up to
// num_leaves, so the count is capped here first.
int init_cache_level(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	if (!ci->num_leaves)
		return -ENOENT;
	if (ci->num_leaves > MAX_CACHE_LEAVES)
		ci->num_leaves = MAX_CACHE_LEAVES;
	return 0;
}

/* The processors that share a leaf, from the APIC IDs. */
static void ci_share_leaf(unsigned int cpu, unsigned int index,
			  const struct _cpuid4_info_regs *leaf)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	struct cacheinfo *this_leaf = this_ci->info_list + index;
	unsigned int num_threads_sharing = 1 + leaf->eax.split.num_threads_sharing;
	u8 vendor = boot_cpu_data.x86_vendor;
	unsigned int apicid = per_cpu(cpu_info, cpu).topo.apicid;
	unsigned int i;

	cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
	if (num_threads_sharing == 1)
		return;

	if ((vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON) && index != 3 &&
	    boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		// Worked out by division rather than by bits, so a sharing count that is no power of two
		// gives the exact range. With 6 threads and APIC ID 8, first is 8 - 8 % 6 = 6 and last is
		// 11.
		unsigned int first = apicid - apicid % num_threads_sharing;
		unsigned int last = first + num_threads_sharing - 1;

		for_each_online_cpu(i) {
			unsigned int a = per_cpu(cpu_info, i).topo.apicid;

			if (a >= first && a <= last)
				cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		}
		return;
	}

	/* Every other processor whose APIC ID agrees above the sharing bits. */
	unsigned int index_msb = get_count_order(num_threads_sharing);

	for_each_online_cpu(i) {
		struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo(i);

		// A processor without a leaf list has no map to write into yet. It is joined up when its
		// own leaves are populated.
		if (i == cpu || !sib_ci->info_list || !sib_ci->num_leaves)
			continue;
		if ((per_cpu(cpu_info, i).topo.apicid >> index_msb) != (apicid >> index_msb))
			continue;
		// Both maps are updated, because a sibling populated earlier does not search again when
		// this processor arrives.
		cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		cpumask_set_cpu(cpu, &sib_ci->info_list[index].shared_cpu_map);
	}
}

// Must run on the processor given by cpu, as the leaves are read with CPUID. A leaf that cannot be
// read ends the work with -EIO, and cpu_map_populated is not set.
int populate_cache_leaves(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	struct cacheinfo *this_leaf = this_cpu_ci->info_list;

	for (unsigned int idx = 0; idx < this_cpu_ci->num_leaves; idx++, this_leaf++) {
		struct _cpuid4_info_regs id4 = {};
		unsigned int index_msb;

		if (cpuid4_cache_lookup_regs(idx, &id4))
			return -EIO;

		index_msb = get_count_order(id4.eax.split.num_threads_sharing + 1);
		// A shift, where init_intel_cacheinfo() masks: APIC ID 0x25 with 16 sharing threads gives
		// 2 here and 0x20 there. The two kinds of ID must not be compared with each other.
		this_leaf->id = per_cpu(cpu_info, cpu).topo.apicid >> index_msb;
		this_leaf->attributes |= CACHE_ID;
		this_leaf->level = id4.eax.split.level;
		this_leaf->type = cache_type_map[id4.eax.split.type];
		this_leaf->coherency_line_size = id4.ebx.split.coherency_line_size + 1;
		this_leaf->ways_of_associativity = id4.ebx.split.ways_of_associativity + 1;
		this_leaf->size = id4.size;
		this_leaf->number_of_sets = id4.ecx.split.number_of_sets + 1;
		this_leaf->physical_line_partition = id4.ebx.split.physical_line_partition + 1;
		// Null except on an AMD or Hygon leaf of index 3 or above whose northbridge was found. The
		// sysfs code below uses this to tell whether a leaf has the extra files.
		this_leaf->priv = id4.nb;
		// Cleared here because ci_share_leaf() only ever adds processors to the map.
		cpumask_clear(&this_leaf->shared_cpu_map);
		ci_share_leaf(cpu, idx, &id4);
	}
	this_cpu_ci->cpu_map_populated = true;
	return 0;
}

/* ---- the L3 files of AMD northbridges ---- */

static struct cacheinfo *leaf_of(struct device *dev) { return (struct cacheinfo *)dev_get_drvdata(dev); }

/* The index a disable slot holds, or -1 when it is free. */
static int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot)
{
	u32 reg = 0;

	pci_read_config_dword(nb->misc, 0x1bc + slot * 4, &reg);
	// Either of the top bits marks the slot as taken. amd_l3_disable_index() sets bit 30 with the
	// index and adds bit 31 once the caches are written back. The low twelve bits are the index.
	if (reg & (3U << 30))
		return (int)(reg & 0xfff);
	return -1;
}

static ssize_t show_cache_disable(struct cacheinfo *ci, char *buf, unsigned int slot)
{
	int index = amd_get_l3_disable_slot((struct amd_northbridge *)ci->priv, slot);

	if (index >= 0)
		return sysfs_emit(buf, "%d\n", index);
	return sysfs_emit(buf, "FREE\n");
}

/* Each enabled sub-cache in turn: the index is disabled, the caches are
 * written back on a processor sharing the L3, then the slot is locked. */
static void amd_l3_disable_index(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long idx)
{
	idx |= 1UL << 30;
	for (unsigned int i = 0; i < 4; i++) {
		// For index 5 and sub-cache 2 this is 0x40200005, and 0xc0200005 after locking.
		u32 reg = (u32)(idx | ((unsigned long)i << 20));

		if (!nb->l3_cache.subcaches[i])
			continue;
		pci_write_config_dword(nb->misc, 0x1bc + slot * 4, reg);
		// Modified lines may still sit at the index, so they have to reach memory before the slot
		// is locked.
		wbinvd_on_cpu(cpu);
		reg |= 1U << 31;
		pci_write_config_dword(nb->misc, 0x1bc + slot * 4, reg);
	}
}

// A slot already in use is refused, not overwritten, and the same index may not occupy both slots.
// A free other slot reads as -1, which cannot equal an index that has passed the range check.
static int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long index)
{
	if (amd_get_l3_disable_slot(nb, slot) >= 0)
		return -EEXIST;
	if (index > nb->l3_cache.indices)
		return -EINVAL;
	if ((long)index == amd_get_l3_disable_slot(nb, !slot))
		return -EEXIST;
	amd_l3_disable_index(nb, cpu, slot, index);
	return 0;
}

static ssize_t store_cache_disable(struct cacheinfo *ci, const char *buf, size_t count, unsigned int slot)
{
	unsigned long val = 0;
	int cpu, err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Any processor that shares this L3 will do for the write-back, so the first in the map is
	// taken.
	cpu = (int)cpumask_first(&ci->shared_cpu_map);
	if (kstrtoul(buf, 10, &val) < 0)
		return -EINVAL;
	err = amd_set_l3_disable_slot((struct amd_northbridge *)ci->priv, cpu, slot, val);
	if (err) {
		if (err == -EEXIST)
			pr_warn("L3 slot %d in use/index already disabled!\n", slot);
		return err;
	}
	return (ssize_t)count;
}

/* The files of the two disable slots. */
#define CACHE_DISABLE_FILE(slot)                                                                            \
	static ssize_t cache_disable_##slot##_show(struct device *dev, struct device_attribute *attr, char *buf)  \
	{                                                                                                     \
		(void)attr;                                                                                   \
		return show_cache_disable(leaf_of(dev), buf, slot);                                           \
	}                                                                                                     \
	static ssize_t cache_disable_##slot##_store(struct device *dev, struct device_attribute *attr,         \
						    const char *buf, size_t count)                            \
	{                                                                                                     \
		(void)attr;                                                                                   \
		return store_cache_disable(leaf_of(dev), buf, count, slot);                                   \
	}                                                                                                     \
	static DEVICE_ATTR(cache_disable_##slot, 0644, cache_disable_##slot##_show, cache_disable_##slot##_store)

// The slot number becomes part of the function and file names and is also passed on as the slot
// argument, so it must be a plain literal.
CACHE_DISABLE_FILE(0);
CACHE_DISABLE_FILE(1);

#undef CACHE_DISABLE_FILE

static ssize_t subcaches_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%x\n", amd_get_subcaches((int)cpumask_first(&leaf_of(dev)->shared_cpu_map)));
}

static ssize_t subcaches_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long val;

	(void)attr;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Read as hexadecimal, to match the %x with which subcaches_show() prints the mask.
	if (kstrtoul(buf, 16, &val) < 0)
		return -EINVAL;
	// Whatever error comes back, the writer sees -EINVAL.
	if (amd_set_subcaches((int)cpumask_first(&leaf_of(dev)->shared_cpu_map), val))
		return -EINVAL;
	return (ssize_t)count;
}

static DEVICE_ATTR(subcaches, 0644, subcaches_show, subcaches_store);

// All leaves share one attribute list, so this decides leaf by leaf. A mode of 0 hides the file,
// which happens without a northbridge or without the feature behind that file.
umode_t cache_private_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int unused)
{
	struct cacheinfo *ci = leaf_of(kobj_to_dev(kobj));

	(void)unused;
	if (!ci->priv)
		return 0;
	if ((attr == &dev_attr_cache_disable_0.attr || attr == &dev_attr_cache_disable_1.attr) &&
	    amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
		return attr->mode;
	if (attr == &dev_attr_subcaches.attr && amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return attr->mode;
	return 0;
}

/* At most the two disable files and the sub-cache file, and the end. */
static struct attribute *amd_l3_attrs[4];

static struct attribute_group cache_private_group = {
	.name = nullptr,
	.is_visible = cache_private_attrs_is_visible,
	.is_bin_visible = nullptr,
	.attrs = amd_l3_attrs,
	.bin_attrs = nullptr,
};

// Fills the shared list once; a non-null first entry shows that this has been done. Features the
// northbridge lacks leave no gap, because n moves on only when an entry is added.
static void init_amd_l3_attrs(void)
{
	unsigned int n = 0;

	if (amd_l3_attrs[0])
		return;
	if (amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE)) {
		amd_l3_attrs[n++] = &dev_attr_cache_disable_0.attr;
		amd_l3_attrs[n++] = &dev_attr_cache_disable_1.attr;
	}
	if (amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		amd_l3_attrs[n++] = &dev_attr_subcaches.attr;
	amd_l3_attrs[n] = nullptr;
}

// Leaves below level 3, or without a northbridge, get no extra group. If the node has no indices,
// the list is not filled on its behalf, so the group returned may be empty.
const struct attribute_group *cache_get_priv_group(struct cacheinfo *ci)
{
	struct amd_northbridge *nb = (struct amd_northbridge *)ci->priv;

	if (ci->level < 3 || !nb)
		return nullptr;
	if (nb->l3_cache.indices)
		init_amd_l3_attrs();
	return &cache_private_group;
}

/*
 * The cache-control bracket: caches disabled around programming the MTRRs
 * and the PAT, which must hold the same values on every processor.
 */
static DEFINE_RAW_SPINLOCK(cache_disable_lock);
// Used only with cache_disable_lock held, between cache_disable() and cache_enable(), so one
// variable serves all processors.
static unsigned long saved_cr4;
// While this is set, cache_ap_online() skips its rendezvous and leaves the programming to
// cache_aps_init().
static bool cache_aps_delayed_init;

void set_cache_aps_delayed_init(bool val) { cache_aps_delayed_init = val; }
bool get_cache_aps_delayed_init(void) { return cache_aps_delayed_init; }

// Returns with cache_disable_lock held, and cache_enable() releases it. The two must therefore be
// paired on the same processor, with interrupts off throughout, as cache_cpu_init() does. In a
// rendezvous the lock lets the processors through one at a time.
void cache_disable(void)
{
	unsigned long cr0;

	raw_spin_lock(&cache_disable_lock);

	/* No-fill cache mode: CD set, NW clear. */
	cr0 = native_read_cr0() | X86_CR0_CD;
	native_write_cr0(cr0);

	// A processor with self-snoop stays coherent when the memory type of a cached line changes, so
	// the slow write-back is spared.
	if (!boot_cpu_has(X86_FEATURE_SS))
		wbinvd();

	// Global translations survive an ordinary TLB flush. With PGE cleared, the flush that follows
	// removes them as well.
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		saved_cr4 = this_cpu_read(cpu_tlbstate.cr4);
		cr4_update_irqsoff(0, X86_CR4_PGE);
	}
	flush_tlb_local();

	if (boot_cpu_has(X86_FEATURE_MTRR))
		mtrr_disable();

	// Repeated now that the MTRRs are off, so that nothing cached under the old memory types is
	// left.
	if (!boot_cpu_has(X86_FEATURE_SS))
		wbinvd();
}

// The TLB is flushed before the new types take effect, the MTRRs are switched on before the
// caches, and the lock goes last, since saved_cr4 belongs to its holder.
void cache_enable(void)
{
	flush_tlb_local();
	if (boot_cpu_has(X86_FEATURE_MTRR))
		mtrr_enable();
	native_write_cr0(native_read_cr0() & ~X86_CR0_CD);
	// Puts back the PGE bit alone. If it was clear when saved, CR4 stays as it is.
	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4_update_irqsoff(saved_cr4 & X86_CR4_PGE, 0);
	raw_spin_unlock(&cache_disable_lock);
}

void cache_cpu_init(void)
{
	unsigned long flags;

	// An interrupt inside the bracket would run with caches disabled and the lock held, and
	// cr4_update_irqsoff() expects interrupts to be off.
	local_irq_save(flags);
	if (memory_caching_control & CACHE_MTRR) {
		cache_disable();
		mtrr_generic_set_state();
		cache_enable();
	}
	if (memory_caching_control & CACHE_PAT)
		pat_cpu_init();
	local_irq_restore(flags);
}

void cache_bp_init(void)
{
	mtrr_bp_init();
	pat_bp_init();
	if (memory_caching_control)
		cache_cpu_init();
}

void cache_bp_restore(void)
{
	if (memory_caching_control)
		cache_cpu_init();
}

/* The processors past the hot-plug starting state: those a processor
 * coming up must program its MTRRs and PAT together with. */
cpumask_var_t cpu_cacheinfo_mask;

/* Every processor of a rendezvous stops here; only those to be
 * programmed (all, when programming was deferred, else the one coming
 * up, which is not yet marked online) write their registers. */
int cache_rendezvous_handler(void *unused)
{
	(void)unused;
	if (get_cache_aps_delayed_init() || !cpu_online(smp_processor_id()))
		cache_cpu_init();
	return 0;
}

/* Runs on the processor coming up, with interrupts off. */
int cache_ap_online(unsigned int cpu)
{
	// Comes before the early return, so that a processor whose own programming is skipped still
	// takes part in later rendezvous.
	cpumask_set_cpu(cpu, cpu_cacheinfo_mask);
	if (!memory_caching_control || get_cache_aps_delayed_init())
		return 0;
	// The caller is not online yet, so the ordinary stop_machine() cannot be used from here.
	stop_machine_from_inactive_cpu(cache_rendezvous_handler, nullptr, cpu_cacheinfo_mask);
	return 0;
}

// Once out of the mask, the processor is no longer waited for when another one comes up.
int cache_ap_offline(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, cpu_cacheinfo_mask);
	return 0;
}

int __init cache_ap_register(void)
{
	if (!zalloc_cpumask_var(&cpu_cacheinfo_mask, GFP_KERNEL))
		return -ENOMEM;
	// The setup below does not call cache_ap_online() for processors already running, so the
	// current one is entered by hand.
	cpumask_set_cpu(smp_processor_id(), cpu_cacheinfo_mask);
	/* The processors already up were programmed at their own start. */
	cpuhp_setup_state_nocalls(CPUHP_AP_CACHECTRL_STARTING, "x86/cachectrl:starting", cache_ap_online,
				  cache_ap_offline);
	return 0;
}
early_initcall(cache_ap_register);

/* After start-up or resume, the secondaries whose programming was
 * deferred, all at once. */
void cache_aps_init(void)
{
	if (!memory_caching_control || !get_cache_aps_delayed_init())
		return;
	stop_machine(cache_rendezvous_handler, nullptr, cpu_online_mask);
	// Cleared only after the rendezvous, because the handler reads it. With the flag already
	// false, the online processors would skip their programming.
	set_cache_aps_delayed_init(false);
}

} // extern "C"
