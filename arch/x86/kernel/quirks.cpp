// Platform quirks of x86 chipsets, run by the PCI core on the devices
// they name: switching on the HPET of south bridges whose firmware left
// it off (and again after resume), interrupt balancing on an Intel
// memory controller, the NUMA node of AMD northbridge functions, DRAM
// scrubbing on an AMD chipset and machine-check-safe copying on Xeon
// servers; and, at start-up, which machines are Apple's.
//
// The HPET fixups run once per matching device during enumeration, long
// before the HPET code starts; the first that yields an address wins and
// every later one returns at once. The resume type and device stay for
// the life of the system.
#include <arch/acpi.h>
#include <arch/io.h>
#include <arch/setup.h>
#include <arch/uaccess.h>
#include <korvu/bug.h>
#include <korvu/dmi.h>
#include <korvu/hpet.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/nodemask.h>
#include <korvu/pci.h>
#include <korvu/pci_ids.h>
#include <korvu/printk.h>

extern "C" {

bool x86_apple_machine;

void __init early_platform_quirks(void)
{
	x86_apple_machine = dmi_match(DMI_SYS_VENDOR, "Apple Inc.") || dmi_match(DMI_SYS_VENDOR, "Apple Computer, Inc.");
}

enum force_hpet_resume_type force_hpet_resume_type;
static struct pci_dev *cached_dev;
/* The ICH root complex registers, kept while the ICH type is in force. */
static void __iomem *rcba_base;

#define HPET_BASE 0xfed00000UL
#define RCBA_HPTC 0x3404

/* An address select value places the HPET on one of four pages. */
static unsigned long hpet_at(u32 select) { return HPET_BASE | ((unsigned long)(select & 3) << 12); }

static bool hpet_known(void) { return hpet_address || force_hpet_address; }

/* The HPET code relies on the counter running once resume is done. */
static void hpet_resumed(bool on)
{
	WARN_ONCE(!on, "HPET could not be switched on again at resume\n");
	if (on)
		pr_debug("Force enabled HPET at resume\n");
}

/* The chipsets whose HPET is forced on only with "hpet=force". */
static bool may_force_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return false;
	if (hpet_force_user)
		return true;
	pci_info(dev, "HPET not enabled in BIOS. You might try hpet=force boot option\n");
	return false;
}

/* The HPET was switched on here; the device and the way to do it again
 * are kept for resume. */
static void hpet_forced(struct pci_dev *dev, unsigned long addr, enum force_hpet_resume_type type)
{
	force_hpet_address = addr;
	force_hpet_resume_type = type;
	cached_dev = dev;
	pci_dbg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}


static void ich_force_hpet_resume(void)
{
	u32 val;

	if (!force_hpet_address)
		return;
	BUG_ON(!rcba_base);
	val = readl((char __iomem *)rcba_base + RCBA_HPTC);
	if (!(val & 0x80))
		writel(val | 0x80, (char __iomem *)rcba_base + RCBA_HPTC);
	val = readl((char __iomem *)rcba_base + RCBA_HPTC);
	hpet_resumed(val & 0x80);
}

void ich_force_enable_hpet(struct pci_dev *dev)
{
	u32 rcba, val;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, 0xf0, &rcba);
	rcba &= 0xffffc000;
	if (!rcba) {
		pci_dbg(dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	rcba_base = ioremap(rcba, 0x4000);
	if (!rcba_base) {
		pci_dbg(dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	val = readl((char __iomem *)rcba_base + RCBA_HPTC);
	if (val & 0x80) {
		/* The firmware left it on: nothing to repeat at resume. */
		force_hpet_address = hpet_at(val);
		pci_dbg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
		iounmap(rcba_base);
		rcba_base = nullptr;
		return;
	}
	writel(val | 0x80, (char __iomem *)rcba_base + RCBA_HPTC);
	val = readl((char __iomem *)rcba_base + RCBA_HPTC);
	if (!(val & 0x80)) {
		force_hpet_address = 0;
		iounmap(rcba_base);
		rcba_base = nullptr;
		pci_dbg(dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = hpet_at(val);
	force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
	pci_dbg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2670, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2640, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2641, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27b8, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27b9, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27bd, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2811, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2815, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2916, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x3a16, ich_force_enable_hpet);

/* Bit 17 on with address select 0; true when it stuck. */
static bool old_ich_hpet_on(struct pci_dev *dev, u32 *val)
{
	u32 gen_cntl;

	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	gen_cntl &= ~(7U << 15);
	gen_cntl |= 1U << 17;
	pci_write_config_dword(dev, 0xd0, gen_cntl);
	pci_read_config_dword(dev, 0xd0, val);
	return ((*val >> 15) & 7) == 4;
}

static void old_ich_force_hpet_resume(void)
{
	u32 val;

	if (!force_hpet_address || !cached_dev)
		return;
	hpet_resumed(old_ich_hpet_on(cached_dev, &val));
}

void old_ich_force_enable_hpet(struct pci_dev *dev)
{
	u32 gen_cntl, val;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	if (gen_cntl & (1U << 17)) {
		force_hpet_address = hpet_at(gen_cntl >> 15);
		pci_dbg(dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	old_ich_hpet_on(dev, &val);
	if (!(val & (1U << 17))) {
		pci_dbg(dev, "Failed to force enable HPET\n");
		return;
	}
	hpet_forced(dev, hpet_at(val >> 15), OLD_ICH_FORCE_HPET_RESUME);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24d0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24dc, old_ich_force_enable_hpet);

/* The older chipsets whose HPET is switched on only when asked. */
void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
	if (hpet_force_user)
		old_ich_force_enable_hpet(dev);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x25a1, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2480, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x248c, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24c0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24cc, old_ich_force_enable_hpet_user);

static void vt8237_force_hpet_resume(void)
{
	u32 val;

	if (!force_hpet_address || !cached_dev)
		return;
	pci_write_config_dword(cached_dev, 0x68, 0xfed00080);
	pci_read_config_dword(cached_dev, 0x68, &val);
	hpet_resumed(val & 0x80);
}

void vt8237_force_enable_hpet(struct pci_dev *dev)
{
	u32 val;

	if (!may_force_hpet(dev))
		return;
	pci_read_config_dword(dev, 0x68, &val);
	if (val & 0x80) {
		force_hpet_address = val & 0xfffffc00;
		pci_dbg(dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	pci_write_config_dword(dev, 0x68, 0xfed00080);
	pci_read_config_dword(dev, 0x68, &val);
	if (!(val & 0x80)) {
		pci_dbg(dev, "Failed to force enable HPET\n");
		return;
	}
	hpet_forced(dev, val & 0xfffffc00, VT8237_FORCE_HPET_RESUME);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3177, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3227, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x8324, vt8237_force_enable_hpet);

void nvidia_force_enable_hpet(struct pci_dev *dev)
{
	u32 val;

	if (!may_force_hpet(dev))
		return;
	pci_write_config_dword(dev, 0x44, 0xfed00001);
	pci_read_config_dword(dev, 0x44, &val);
	hpet_forced(dev, val & 0xfffffffe, NVIDIA_FORCE_HPET_RESUME);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0050, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0051, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0260, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0360, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0361, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0362, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0363, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0364, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0365, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0366, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0367, nvidia_force_enable_hpet);

/* The SB4x0 revision through the device's own configuration accessors;
 * a failed access is a kernel warning, once. */
static u32 ati_sbx00_rev(struct pci_dev *dev)
{
	u32 d = 0;
	u8 b = 0;
	int err = 0;

	err |= pci_read_config_byte(dev, 0xac, &b);
	err |= pci_write_config_byte(dev, 0xac, b & ~(1 << 5));
	err |= pci_read_config_dword(dev, 0x70, &d);
	err |= pci_write_config_dword(dev, 0x70, d | (1 << 8));
	err |= pci_read_config_dword(dev, 0x8, &d);
	WARN_ONCE(err, "SB4X0 revision read failed\n");
	return d & 0xff;
}

static u8 ati_pm_read(u8 reg)
{
	outb(reg, 0xcd6);
	return inb(0xcd7);
}

void ati_force_enable_hpet(struct pci_dev *dev)
{
	u32 d, val;
	u8 b;

	if (!may_force_hpet(dev))
		return;
	d = ati_sbx00_rev(dev);
	pci_dbg(dev, "SB4X0 revision 0x%x\n", d);
	if (d < 0x82)
		return;
	pci_write_config_dword(dev, 0x14, 0xfed00000);
	pci_read_config_dword(dev, 0x14, &val);
	/* The HPET enable of the power-management registers. */
	b = ati_pm_read(0x72);
	outb(0x72, 0xcd6);
	outb(b | 1, 0xcd7);
	if (!(ati_pm_read(0x72) & 1))
		return;
	pci_read_config_dword(dev, 0x64, &d);
	pci_write_config_dword(dev, 0x64, d | (1 << 10));
	pci_read_config_dword(dev, 0x64, &d);
	if (!(d & (1 << 10)))
		return;
	hpet_forced(dev, val, ATI_FORCE_HPET_RESUME);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_ATI, 0x4372, ati_force_enable_hpet);

void e6xx_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return;
	force_hpet_address = HPET_BASE;
	force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
	pci_dbg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x8183, e6xx_force_enable_hpet);

void force_disable_hpet_msi(struct pci_dev *dev)
{
	(void)dev;
	hpet_msi_disable = true;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_ATI, 0x4385, force_disable_hpet_msi);

void force_hpet_resume(void)
{
	switch (force_hpet_resume_type) {
	case ICH_FORCE_HPET_RESUME:
		ich_force_hpet_resume();
		return;
	case OLD_ICH_FORCE_HPET_RESUME:
		old_ich_force_hpet_resume();
		return;
	case VT8237_FORCE_HPET_RESUME:
		vt8237_force_hpet_resume();
		return;
	case NVIDIA_FORCE_HPET_RESUME:
		pci_write_config_dword(cached_dev, 0x44, 0xfed00001);
		pr_debug("Force enabled HPET at resume\n");
		return;
	case ATI_FORCE_HPET_RESUME:
		pci_write_config_dword(cached_dev, 0x14, 0xfed00000);
		pr_debug("Force enabled HPET at resume\n");
		return;
	default:
		return;
	}
}

/* E7520, E7320 and E7525 memory controllers of revision 9 or older route
 * interrupts wrongly when they are balanced. */
void quirk_intel_irqbalance(struct pci_dev *dev)
{
	u8 config;
	u16 word;

	if (dev->revision > 0x9)
		return;
	/* Device 8 of the same bus answers only with access enabled. */
	pci_read_config_byte(dev, 0xf4, &config);
	pci_write_config_byte(dev, 0xf4, config | 0x2);
	pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
	if (!(word & (1 << 13))) {
		pci_info(dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		noirqdebug_setup((char *)"");
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_write_config_byte(dev, 0xf4, config);
}
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3592, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x359e, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3590, quirk_intel_irqbalance);

/* The node of an AMD northbridge function: the bus's node and the node ID
 * function 0 reports. */
void quirk_amd_nb_node(struct pci_dev *dev)
{
	struct pci_dev *nb_ht;
	unsigned int devfn;
	u32 node, val;

	devfn = PCI_DEVFN(PCI_SLOT(dev->devfn), 0);
	nb_ht = pci_get_slot(dev->bus, devfn);
	if (!nb_ht)
		return;
	pci_read_config_dword(nb_ht, 0x60, &val);
	node = (u32)pcibus_to_node(dev->bus) | (val & 7);
	/* Only an online node can hold the device's memory. */
	if (node_online((int)node))
		set_dev_node(&dev->dev, (int)node);
	pci_dev_put(nb_ht);
}
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1100, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1101, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1102, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1103, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1200, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1201, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1202, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1203, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1204, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1600, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1601, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1602, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1603, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1604, quirk_amd_nb_node);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1605, quirk_amd_nb_node);

/* Sequential scrubbing and redirect scrubbing, which this chipset does
 * wrongly, are switched off. */
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
	u32 val;

	pci_read_config_dword(dev, 0x58, &val);
	if (val & 0x1f) {
		val &= ~0x1fU;
		pci_write_config_dword(dev, 0x58, val);
	}
	pci_read_config_dword(dev, 0x5c, &val);
	if (val & 1) {
		val &= ~1U;
		pci_write_config_dword(dev, 0x5c, val);
	}
}
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1533, amd_disable_seq_and_redirect_scrub);

/* Xeons whose capability registers say machine checks on copies are
 * recoverable. */
void quirk_intel_brickland_xeon_ras_cap(struct pci_dev *pdev)
{
	u32 capid0;

	pci_read_config_dword(pdev, 0x84, &capid0);
	if (capid0 & 0x10)
		enable_copy_mc_fragile();
}
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x0ec3, quirk_intel_brickland_xeon_ras_cap);
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x2fc0, quirk_intel_brickland_xeon_ras_cap);
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x6fc0, quirk_intel_brickland_xeon_ras_cap);

void quirk_intel_purley_xeon_ras_cap(struct pci_dev *pdev)
{
	u32 capid0, capid5;

	pci_read_config_dword(pdev, 0x84, &capid0);
	pci_read_config_dword(pdev, 0x98, &capid5);
	if ((capid0 & 0xc0) == 0xc0 || (capid5 & 0x1e0))
		enable_copy_mc_fragile();
}
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x2083, quirk_intel_purley_xeon_ras_cap);

} // extern "C"
