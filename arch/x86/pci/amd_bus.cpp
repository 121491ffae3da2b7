// AMD (and Hygon) northbridges: their routing registers give each root
// bus's windows and NUMA node when the firmware's _CRS is not trusted, and
// on family 10h and later the type-1 ports reach extended registers once
// the northbridges are told to decode them.
#include <arch/amd_nb.h>
#include <arch/msr.h>
#include <arch/pci-direct.h>
#include <arch/pci_x86.h>
#include <arch/processor.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/range.h>
#include <korvu/string.h>

namespace {

struct amd_hostbridge {
	u32 bus;
	u32 slot;
	u32 device;
};

/* The function 0 of a northbridge, vendor AMD or Hygon. */
const struct amd_hostbridge hb_probes[] __initconst = {
	{ 0, 0x18, 0x1100 }, { 0, 0x18, 0x1200 }, { 0xff, 0, 0x1200 }, { 0, 0x18, 0x1300 }, { 0, 0x18, 0x1600 },
};

struct pci_hostbridge_probe {
	u32 bus;
	u32 slot;
	u32 limit;
};

// Each row covers slots from slot up to but not including limit, so 0x18 to 0x20 means 0x18
// through 0x1f. The row with limit 0 ends the walk in pci_enable_pci_io_ecs.
const struct pci_hostbridge_probe amd_nb_bus_dev_ranges[] __initconst = {
	{ 0x00, 0x18, 0x20 }, { 0xff, 0x00, 0x20 }, { 0xfe, 0x00, 0x20 }, { 0, 0, 0 },
};

// Subtracting from the middle of a range splits it and takes another slot, so this bounds how
// fragmented the leftover space can get.
constexpr int range_num = 16;
constexpr u32 enable_cf8_ext_cfg = 1u << 14;
constexpr unsigned int msr_k8_top_mem1 = 0xc001001a;
constexpr unsigned int msr_k8_top_mem2 = 0xc001001d;
constexpr unsigned int msr_k8_syscfg = 0xc0010010;

} // namespace

/* Decodes the routing registers into root records and their windows. */
static int __init early_root_info_init(void)
{
	// Holds the address space no bridge has claimed yet. Ends are exclusive, and an end of 0 marks
	// an unused slot.
	struct range range[range_num];
	struct pci_root_info *info;
	struct resource fam10h_mmconf_res, *fam10h_mmconf;
	u64 fam10h_mmconf_start = 0, fam10h_mmconf_end = 0;
	u64 start, end, val, address;
	int def_node = 0, def_link = 0;
	unsigned int bus = 0, slot = 0;
	bool found = false;
	u32 reg;

	for (const struct amd_hostbridge &hb : hb_probes) {
		u32 id = read_pci_config((u8)hb.bus, (u8)hb.slot, 0, PCI_VENDOR_ID);
		u16 vendor = (u16)(id & 0xffff), device = (u16)(id >> 16);

		if (vendor != PCI_VENDOR_ID_AMD && vendor != PCI_VENDOR_ID_HYGON)
			continue;
		// The first match wins, and its bus and slot are used for every routing register read
		// below.
		if (hb.device == device) {
			bus = hb.bus;
			slot = hb.slot;
			found = true;
			break;
		}
	}
	if (!found)
		return 0;

	/* Bus-number routing: one record per enabled range. */
	for (int i = 0; i < 4; i++) {
		reg = read_pci_config((u8)bus, (u8)slot, 1, (u8)(0xe0 + (i << 2)));
		// The low three bits must be exactly 3, whereas the window registers below need only one
		// of their low two bits set.
		if ((reg & 7) != 3)
			continue;
		// For 0x7f400113 this records buses 0x40 to 0x7f on node 1, link 1. The window loops find
		// the record again by that node and link pair.
		alloc_pci_root_info((int)((reg >> 16) & 0xff), (int)((reg >> 24) & 0xff), (int)((reg >> 4) & 0x07),
				    (int)((reg >> 8) & 0x03));
	}

	/* Later families describe their windows in _CRS. */
	if (boot_cpu_data.x86 > 0x11)
		return 0;

	// The default node and link name the bridge that receives whatever space no routing register
	// claims.
	reg = read_pci_config((u8)bus, (u8)slot, 0, 0x60);
	def_node = (int)((reg >> 8) & 0x07);
	reg = read_pci_config((u8)bus, (u8)slot, 0, 0x64);
	def_link = (int)((reg >> 8) & 0x03);

	memset(range, 0, sizeof(range));
	// The pool starts as all 64K I/O ports, written with the exclusive end 0x10000.
	add_range(range, range_num, 0, 0, 0xffff + 1);
	for (int i = 0; i < 4; i++) {
		reg = read_pci_config((u8)bus, (u8)slot, 1, (u8)(0xc0 + (i << 3)));
		if (!(reg & 3))
			continue;
		start = reg & 0xfff000;
		reg = read_pci_config((u8)bus, (u8)slot, 1, (u8)(0xc4 + (i << 3)));
		int node = (int)(reg & 0x07), link = (int)((reg >> 4) & 0x03);

		// The limit register gives the top 4K block, so the low 12 bits are filled in: 0x2000
		// becomes 0x2fff.
		end = (reg & 0xfff000) | 0xfff;
		info = find_pci_root_info(node, link);
		// Skipping before subtract_range leaves this window in the pool, so it goes to the default
		// bridge.
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: io port [%llx, %llx]\n", node, link, (unsigned long long)start,
		       (unsigned long long)end);
		// The register can express 24 bits, but port space ends at 0xffff.
		if (end > 0xffff)
			end = 0xffff;
		update_res(info, start, end, IORES_F_IO, 1);
		subtract_range(range, range_num, start, end + 1);
	}
	// With one claimed window of 0x1000 to 0x2fff, the default bridge gets 0 to 0xfff and 0x3000
	// to 0xffff. Merging is on, so if it also owns the claimed window, all three become one.
	info = find_pci_root_info(def_node, def_link);
	if (info) {
		for (int i = 0; i < range_num; i++)
			if (range[i].end)
				update_res(info, range[i].start, range[i].end - 1, IORES_F_IO, 1);
	}

	memset(range, 0, sizeof(range));
	// The same scheme for memory: the pool starts as everything below 0xfd00000000, and RAM, the
	// ECAM range and claimed windows are cut out of it.
	add_range(range, range_num, 0, 0, 0xfdull << 32);

	rdmsrl(msr_k8_top_mem1, val);
	// The mask drops the low 23 bits, so the top of memory is taken in 8 MB steps.
	address = val & 0xffffff800000ull;
	printk(KERN_DEBUG "TOM: %016llx aka %lldM\n", (unsigned long long)address, (long long)(address >> 20));
	if (address < (1ull << 32))
		subtract_range(range, range_num, 0, address);

	fam10h_mmconf = amd_get_mmconfig_range(&fam10h_mmconf_res);
	if (fam10h_mmconf) {
		printk(KERN_DEBUG "Fam 10h mmconf %pR\n", fam10h_mmconf);
		fam10h_mmconf_start = fam10h_mmconf->start;
		fam10h_mmconf_end = fam10h_mmconf->end;
		// Removed from the pool as well, so the default bridge cannot pick up the ECAM range as
		// leftover space.
		subtract_range(range, range_num, fam10h_mmconf_start, fam10h_mmconf_end + 1);
	}

	for (int i = 0; i < 8; i++) {
		u64 endx = 0;
		bool changed = false;

		reg = read_pci_config((u8)bus, (u8)slot, 1, (u8)(0x80 + (i << 3)));
		if (!(reg & 3))
			continue;
		// The register holds address bits 39 to 16 shifted right by 8: 0x00e00003 gives
		// 0xe0000000. A limit of 0x00efff00 gives 0xefffffff once the low 16 bits are filled.
		start = (u64)(reg & 0xffffff00) << 8;
		reg = read_pci_config((u8)bus, (u8)slot, 1, (u8)(0x84 + (i << 3)));
		int node = (int)(reg & 0x07), link = (int)((reg >> 4) & 0x03);

		end = ((u64)(reg & 0xffffff00) << 8) | 0xffff;
		info = find_pci_root_info(node, link);
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: mmio [%llx, %llx]", node, link, (unsigned long long)start,
		       (unsigned long long)end);

		/* Keep the ECAM range out of the windows. */
		if (fam10h_mmconf_end) {
			// A window wholly inside the ECAM range passes this test and the next, which leaves
			// start above end, and it is then dropped as "none".
			if (start >= fam10h_mmconf_start && start <= fam10h_mmconf_end) {
				start = fam10h_mmconf_end + 1;
				changed = true;
			}
			if (end >= fam10h_mmconf_start && end <= fam10h_mmconf_end) {
				end = fam10h_mmconf_start - 1;
				changed = true;
			}
			// The ECAM range lies strictly inside, so the window splits. With ECAM at 0xe0000000
			// to 0xe3ffffff, 0xd0000000 to 0xefffffff becomes 0xd0000000 to 0xdfffffff, recorded
			// here, and 0xe4000000 to 0xefffffff, recorded by the common path below.
			if (start < fam10h_mmconf_start && end > fam10h_mmconf_end) {
				endx = fam10h_mmconf_start - 1;
				update_res(info, start, endx, IORES_F_MEM, 0);
				subtract_range(range, range_num, start, endx + 1);
				pr_cont(" ==> [%llx, %llx]", (unsigned long long)start, (unsigned long long)endx);
				start = fam10h_mmconf_end + 1;
				changed = true;
			}
			if (changed) {
				if (start <= end) {
					pr_cont(" %s [%llx, %llx]", endx ? "and" : "==>", (unsigned long long)start,
						(unsigned long long)end);
				} else {
					pr_cont("%s\n", endx ? "" : " ==> none");
					continue;
				}
			}
		}
		update_res(info, start, end, IORES_F_MEM, 1);
		subtract_range(range, range_num, start, end + 1);
		pr_cont("\n");
	}

	rdmsrl(msr_k8_syscfg, val);
	// TOM2 is consulted only when this bit is set; RAM from 4 GB up to it then leaves the pool.
	if (val & (1 << 21)) {
		rdmsrl(msr_k8_top_mem2, val);
		address = val & 0xffffff800000ull;
		printk(KERN_DEBUG "TOM2: %016llx aka %lldM\n", (unsigned long long)address,
		       (long long)(address >> 20));
		subtract_range(range, range_num, 1ull << 32, address);
	}

	// This has to come after all the subtractions, since whatever remains is handed out as bridge
	// windows.
	info = find_pci_root_info(def_node, def_link);
	if (info) {
		for (int i = 0; i < range_num; i++)
			if (range[i].end)
				update_res(info, range[i].start, range[i].end - 1, IORES_F_MEM, 1);
	}

	list_for_each_entry(info, &pci_root_infos, list) {
		struct pci_root_res *root_res;
		int busnum = (int)info->busn.start;

		printk(KERN_DEBUG "bus: %pR on node %x link %x\n", &info->busn, info->node, info->link);
		list_for_each_entry(root_res, &info->resources, list)
			printk(KERN_DEBUG "bus: %02x %pR\n", busnum, &root_res->res);
	}
	return 0;
}

extern "C" {

int amd_bus_cpu_online(unsigned int cpu)
{
	u64 reg;

	// The MSR belongs to the CPU running this code, so the hotplug callback repeats the step for
	// each CPU coming online. The write is skipped when the bit is already set.
	rdmsrl(MSR_AMD64_NB_CFG, reg);
	if (!(reg & (1ull << 46))) {
		reg |= 1ull << 46;
		wrmsrl(MSR_AMD64_NB_CFG, reg);
	}
	return 0;
}

} // extern "C"

/* Tells each northbridge to decode extended registers through 0xcf8. */
static void __init pci_enable_pci_io_ecs(void)
{
	for (const struct pci_hostbridge_probe *r = amd_nb_bus_dev_ranges; r->limit; r++) {
		int n = 0;

		for (u32 slot = r->slot; slot < r->limit; slot++) {
			u32 reg = read_pci_config((u8)r->bus, (u8)slot, 3, 0);

			// Offset 0 of function 3 holds the vendor and device IDs, which decide whether the
			// slot is a northbridge at all.
			if (!early_is_amd_nb(reg))
				continue;
			reg = read_pci_config((u8)r->bus, (u8)slot, 3, 0x8c);
			if (!(reg & enable_cf8_ext_cfg)) {
				reg |= enable_cf8_ext_cfg;
				write_pci_config((u8)r->bus, (u8)slot, 3, 0x8c, reg);
			}
			++n;
		}
		// The northbridges are taken to share one bus, so the first row that yields any ends the
		// search.
		if (n)
			return;
	}
}

extern "C" {

int __init amd_postcore_init(void)
{
	int ret;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON)
		return 0;

	// Runs before the family test because families below 0x10 also have routing registers to
	// decode.
	if (early_pci_allowed())
		early_root_info_init();

	if (boot_cpu_data.x86 < 0x10)
		return 0;

	if (early_pci_allowed())
		pci_enable_pci_io_ecs();
	// Installing the state also runs the callback on CPUs already online, so the boot CPU is
	// covered too.
	ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "pci/amd_bus:online", amd_bus_cpu_online, nullptr);
	WARN_ON(ret < 0);
	pci_probe |= PCI_HAS_IO_ECS;
	return 0;
}
postcore_initcall(amd_postcore_init);

} // extern "C"
