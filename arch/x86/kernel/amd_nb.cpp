// AMD and Hygon northbridges: the per-node root, miscellaneous and link
// PCI functions, found once at start-up, and what is done through them:
// the System Management Network, GART cache flushes, L3 sub-cache
// partitioning and the MMCONFIG window of the processor's MSR.
//
// amd_northbridges is written only by init_amd_nbs, before drivers use
// it. smn_mutex serialises the index/data pairs of the SMN; gart_lock the
// flushes, with interrupts off.
#include <arch/amd_nb.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/pci_x86.h>
#include <arch/processor.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/pci.h>
#include <korvu/pci_ids.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

#undef pr_fmt
#define pr_fmt(fmt) "amd_nb: " fmt

#define AMD_ID(d) {PCI_DEVICE(PCI_VENDOR_ID_AMD, d)}
#define HYGON_ID(d) {PCI_DEVICE(PCI_VENDOR_ID_HYGON, d)}

static const struct pci_device_id amd_nb_misc_ids[] = {
	AMD_ID(0x1103), AMD_ID(0x1203), AMD_ID(0x1603), AMD_ID(0x1403), AMD_ID(0x141d), AMD_ID(0x1573),
	AMD_ID(0x1533), AMD_ID(0x1583), AMD_ID(0x1463), AMD_ID(0x15eb), AMD_ID(0x1493), AMD_ID(0x144b),
	AMD_ID(0x1727), AMD_ID(0x1703), AMD_ID(0x1443), AMD_ID(0x1653), AMD_ID(0x14b0), AMD_ID(0x167c),
	AMD_ID(0x166d), AMD_ID(0x14e3), AMD_ID(0x14f3), AMD_ID(0x12fb), AMD_ID(0x12c3), AMD_ID(0x16fb),
	AMD_ID(0x124b), AMD_ID(0x12bb), AMD_ID(0x14d3), AMD_ID(0x152b), {},
};

static const struct pci_device_id amd_root_ids[] = {
	AMD_ID(0x1450), AMD_ID(0x15d0), AMD_ID(0x1480), AMD_ID(0x1630), AMD_ID(0x14b5), AMD_ID(0x14a4),
	AMD_ID(0x14b5), AMD_ID(0x14d8), AMD_ID(0x14e8), AMD_ID(0x153a), AMD_ID(0x1507), AMD_ID(0x1122),
	AMD_ID(0x14bb), AMD_ID(0x14f8), {},
};

static const struct pci_device_id amd_nb_link_ids[] = {
	AMD_ID(0x1604), AMD_ID(0x141e), AMD_ID(0x1574), AMD_ID(0x1534), AMD_ID(0x1584), AMD_ID(0x1464),
	AMD_ID(0x15ec), AMD_ID(0x1494), AMD_ID(0x144c), AMD_ID(0x1444), AMD_ID(0x1728), AMD_ID(0x1654),
	AMD_ID(0x14b1), AMD_ID(0x167d), AMD_ID(0x166e), AMD_ID(0x14e4), AMD_ID(0x14f4), AMD_ID(0x12fc),
	AMD_ID(0x1704), AMD_ID(0x12c4), AMD_ID(0x16fc), AMD_ID(0x124c), AMD_ID(0x12bc), AMD_ID(0x14d4),
	AMD_ID(0x152c), {},
};

static const struct pci_device_id hygon_nb_misc_ids[] = {HYGON_ID(0x1463), {}};
static const struct pci_device_id hygon_root_ids[] = {HYGON_ID(0x1450), {}};
static const struct pci_device_id hygon_nb_link_ids[] = {HYGON_ID(0x1464), {}};

#undef HYGON_ID
#undef AMD_ID

extern "C" {

struct amd_northbridge_info amd_northbridges;
static u32 *flush_words;
static DEFINE_SPINLOCK(gart_lock);
static DEFINE_MUTEX(smn_mutex);

static struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids)
{
	do {
		dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
		if (!dev)
			break;
	} while (!pci_match_id(ids, dev));
	return dev;
}

static unsigned int count_northbridges(const struct pci_device_id *ids)
{
	struct pci_dev *dev = nullptr;
	unsigned int n = 0;

	while ((dev = next_northbridge(dev, ids)) != nullptr)
		n++;
	return n;
}

u16 amd_nb_num(void) { return amd_northbridges.num; }

bool amd_nb_has_feature(unsigned int feature) { return (amd_northbridges.flags & feature) == feature; }

struct amd_northbridge *node_to_amd_nb(int node)
{
	return (node < amd_northbridges.num) ? &amd_northbridges.nb[node] : nullptr;
}

static void amd_cache_gart(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	flush_words = (u32 *)kmalloc_array(amd_northbridges.num, sizeof(u32), GFP_KERNEL);
	if (!flush_words) {
		amd_northbridges.flags &= ~(u64)AMD_NB_GART;
		pr_notice("Cannot initialize GART flush words, GART support disabled\n");
		return;
	}
	for (u16 i = 0; i != amd_northbridges.num; i++)
		pci_read_config_dword(node_to_amd_nb(i)->misc, 0x9c, &flush_words[i]);
}

static void fix_erratum_688_on(void *info)
{
	(void)info;
	msr_set_bit(0xc0011021, 3);
	msr_set_bit(0xc0011021, 14);
}

/* Family 0x14: link function 0x164 bit 2 says the firmware already took
 * care of it. */
static void fix_erratum_688(struct amd_northbridge *nb)
{
	u32 val;

	if (boot_cpu_data.x86 != 0x14 || !nb->link)
		return;
	if (pci_read_config_dword(nb->link, 0x164, &val))
		return;
	if (val & (1U << 2))
		return;
	on_each_cpu(fix_erratum_688_on, nullptr, 0);
	pr_info("x86/cpu/AMD: CPU erratum 688 worked around\n");
}

int __init init_amd_nbs(void)
{
	const struct pci_device_id *misc_ids = amd_nb_misc_ids, *root_ids = amd_root_ids,
				   *link_ids = amd_nb_link_ids;
	struct pci_dev *root = nullptr, *misc = nullptr, *link = nullptr;
	struct amd_northbridge *nb;
	unsigned int misc_count, root_count, roots_per_misc = 0;
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_AMD && c->x86_vendor != X86_VENDOR_HYGON)
		return 0;
	if (amd_northbridges.num)
		return 0;
	if (c->x86_vendor == X86_VENDOR_HYGON) {
		misc_ids = hygon_nb_misc_ids;
		root_ids = hygon_root_ids;
		link_ids = hygon_nb_link_ids;
	}
	misc_count = count_northbridges(misc_ids);
	if (!misc_count)
		return 0;
	root_count = count_northbridges(root_ids);
	if (root_count) {
		roots_per_misc = root_count / misc_count;
		/* Every node has the same number of root functions. */
		if (!roots_per_misc || (root_count % roots_per_misc)) {
			pr_info("Unsupported AMD DF/PCI configuration found\n");
			return 0;
		}
	}
	nb = (struct amd_northbridge *)kcalloc(misc_count, sizeof(*nb), GFP_KERNEL);
	if (!nb)
		return 0;
	amd_northbridges.nb = nb;
	amd_northbridges.num = (u16)misc_count;

	for (unsigned int i = 0; i < misc_count; i++) {
		nb[i].root = root = next_northbridge(root, root_ids);
		nb[i].misc = misc = next_northbridge(misc, misc_ids);
		nb[i].link = link = next_northbridge(link, link_ids);
		for (unsigned int j = 1; j < roots_per_misc; j++)
			root = next_northbridge(root, root_ids);
	}

	if ((c->x86_vendor == X86_VENDOR_AMD && (c->x86 == 0xf || c->x86 == 0x10)) ||
	    (c->x86 == 0x15 && c->x86_model <= 0xf))
		amd_northbridges.flags |= AMD_NB_GART;
	if (cpuid_edx(0x80000006)) {
		if (c->x86 == 0x10 && c->x86_model >= 0x8 && (c->x86_model > 0x9 || c->x86_stepping >= 0x1))
			amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE;
		if (c->x86 == 0x15)
			amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
	}
	amd_cache_gart();
	fix_erratum_688(&nb[0]);
	return 0;
}
fs_initcall(init_amd_nbs);

bool early_is_amd_nb(u32 device)
{
	const struct pci_device_id *id = amd_nb_misc_ids;
	u32 vendor = device & 0xffff;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON)
		return false;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_HYGON)
		id = hygon_nb_misc_ids;
	device >>= 16;
	for (; id->vendor; id++)
		if (vendor == id->vendor && device == id->device)
			return true;
	return false;
}

static int __amd_smn_rw(u16 node, u32 address, u32 *value, bool write)
{
	struct pci_dev *root;
	int err;

	if (node >= amd_northbridges.num)
		return -ENODEV;
	root = node_to_amd_nb(node)->root;
	if (!root)
		return -ENODEV;
	mutex_lock(&smn_mutex);
	err = pci_write_config_dword(root, 0x60, address);
	if (err) {
		pr_warn("Error programming SMN address 0x%x.\n", address);
		goto out_unlock;
	}
	err = write ? pci_write_config_dword(root, 0x64, *value) : pci_read_config_dword(root, 0x64, value);
out_unlock:
	mutex_unlock(&smn_mutex);
	return err;
}

int amd_smn_read(u16 node, u32 address, u32 *value)
{
	int err = __amd_smn_rw(node, address, value, false);

	/* All ones is what a missing function answers. */
	if (!err && *value == 0xffffffff) {
		*value = 0;
		return -ENODEV;
	}
	return err;
}

int amd_smn_write(u16 node, u32 address, u32 value) { return __amd_smn_rw(node, address, &value, true); }

void amd_flush_garts(void)
{
	unsigned long flags;
	u16 i;

	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	spin_lock_irqsave(&gart_lock, flags);
	for (i = 0; i < amd_northbridges.num; i++)
		pci_write_config_dword(node_to_amd_nb(i)->misc, 0x9c, flush_words[i] | 1);
	/* The hardware clears the bit when the flush is done. */
	for (i = 0; i < amd_northbridges.num; i++) {
		u32 w;

		for (;;) {
			pci_read_config_dword(node_to_amd_nb(i)->misc, 0x9c, &w);
			if (!(w & 1))
				break;
			cpu_relax();
		}
	}
	spin_unlock_irqrestore(&gart_lock, flags);
	if (!i)
		pr_notice("nothing to flush?\n");
}

int amd_get_subcaches(int cpu)
{
	struct pci_dev *link;
	unsigned int core;
	u32 mask;

	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return 0;
	link = node_to_amd_nb((int)per_cpu(cpu_info, cpu).topo.amd_node_id)->link;
	core = per_cpu(cpu_info, cpu).topo.core_id;
	pci_read_config_dword(link, 0x1d4, &mask);
	return (int)((mask >> (4 * core)) & 0xf);
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
	static unsigned int reset, ban;
	static bool saved;
	struct amd_northbridge *nb;
	unsigned int reg, core;

	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf)
		return -EINVAL;
	nb = node_to_amd_nb((int)per_cpu(cpu_info, cpu).topo.amd_node_id);
	core = per_cpu(cpu_info, cpu).topo.core_id;
	/* The first call sees the firmware's state, to go back to. */
	if (!saved) {
		saved = true;
		pci_read_config_dword(nb->link, 0x1d4, &reset);
		pci_read_config_dword(nb->misc, 0x1b8, &ban);
		ban &= 0x180000;
	}
	/* Partial sub-caches do not go with BAN mode. */
	if (mask != 0xf) {
		pci_read_config_dword(nb->misc, 0x1b8, &reg);
		pci_write_config_dword(nb->misc, 0x1b8, reg & ~0x180000U);
	}
	reg = (unsigned int)(mask << (4 * core)) | ((0xfU ^ (1U << core)) << 26);
	pci_write_config_dword(nb->link, 0x1d4, reg);
	pci_read_config_dword(nb->link, 0x1d4, &reg);
	if (reg == reset) {
		pci_read_config_dword(nb->misc, 0x1b8, &reg);
		reg &= ~0x180000U;
		pci_write_config_dword(nb->misc, 0x1b8, reg | ban);
	}
	return 0;
}

struct resource *amd_get_mmconfig_range(struct resource *res)
{
	u64 base, msr;
	unsigned int segn_busn_bits;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON)
		return nullptr;
	if (boot_cpu_data.x86 < 0x10)
		return nullptr;
	if (rdmsrl_safe(0xc0010058, &msr))
		return nullptr;
	if (!(msr & 1))
		return nullptr;
	base = msr & 0xfffffff00000ull;
	segn_busn_bits = (unsigned int)((msr >> 2) & 0xf);
	res->flags = IORES_F_MEM;
	res->start = base;
	res->end = base + (1ull << (segn_busn_bits + 20)) - 1;
	return res;
}

static int set_check_enable_amd_mmconf(const struct dmi_system_id *d)
{
	(void)d;
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	return 0;
}

static const struct dmi_system_id mmconf_dmi_table[] = {
	{
		.callback = set_check_enable_amd_mmconf,
		.ident = "Sun Microsystems Machine",
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "Sun Microsystems")},
		.driver_data = nullptr,
	},
	{},
};

void check_enable_amd_mmconf_dmi(void) { dmi_check_system(mmconf_dmi_table); }

} // extern "C"
