// vSMP control: a vSMP platform is recognised by its control device at
// bus 0, device 0x1f. Without a "maxcpus" limit the processor count is
// capped to what its topology register allows, and its control register
// is programmed: when both capability and control have bit 8, interrupt
// affinity becomes fixed and the bit is cleared.
#include <arch/early_ioremap.h>
#include <arch/pci-direct.h>
#include <arch/pci_x86.h>
#include <arch/setup.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <uapi/korvu/pci_regs.h>

extern "C" {

#define VSMP_SIGNATURE 0x10108686U
#define VSMP_SLOT 0x1f
#define VSMP_CTL_IRQ_AFFINITY (1U << 8)
#define VSMP_REG_CAPS 0x00
#define VSMP_REG_CTL 0x04
#define VSMP_REG_TOPOLOGY 0x10

int is_vsmp;

static void __init detect_vsmp_box(void)
{
	is_vsmp = 0;
	if (!early_pci_allowed())
		return;
	if (read_pci_config(0, VSMP_SLOT, 0, PCI_VENDOR_ID) == VSMP_SIGNATURE)
		is_vsmp = 1;
}

/* The topology word holds the number of processors less one in its low
 * bits; bits 16 to 18 give how many low bits that is, and 0 there means
 * eight. */
static unsigned int vsmp_topology_cpus(u32 topology)
{
	unsigned int width = (topology >> 16) & 7;

	if (!width)
		width = 8;
	return (topology & ((1U << width) - 1)) + 1;
}

static void __init vsmp_cap_cpus(void)
{
	void __iomem *topology;
	unsigned int cpus;
	u64 base;

	/* A "maxcpus" limit wins over the platform's. */
	if (setup_max_cpus != NR_CPUS)
		return;
	/* The register block's base is the raw BAR, flag bits and all. */
	base = read_pci_config(0, VSMP_SLOT, 0, PCI_BASE_ADDRESS_0);
	topology = early_ioremap(base + VSMP_REG_TOPOLOGY, 4);
	if (WARN_ON(!topology))
		return;
	cpus = vsmp_topology_cpus(readl(topology));
	pr_info("vSMP CTL: Capping CPUs to %d (CONFIG_X86_VSMP is unset)\n", cpus);
	setup_max_cpus = cpus;
	early_iounmap(topology, 4);
}

static void __init set_vsmp_ctl(void)
{
	u64 base = read_pci_config(0, VSMP_SLOT, 0, PCI_BASE_ADDRESS_0);
	void __iomem *regs = early_ioremap(base, 8);
	u32 cap, ctl;

	/* Nothing is read through a mapping that failed. */
	if (!regs)
		return;
	cap = readl((char __iomem *)regs + VSMP_REG_CAPS);
	ctl = readl((char __iomem *)regs + VSMP_REG_CTL);
	pr_info("vSMP CTL: capabilities:0x%08x  control:0x%08x\n", cap, ctl);
	if (cap & ctl & VSMP_CTL_IRQ_AFFINITY) {
		no_irq_affinity = 1;
		ctl &= ~VSMP_CTL_IRQ_AFFINITY;
	}
	writel(ctl, (char __iomem *)regs + VSMP_REG_CTL);
	ctl = readl((char __iomem *)regs + VSMP_REG_CTL);
	pr_info("vSMP CTL: control set to:0x%08x\n", ctl);
	early_iounmap(regs, 8);
}

void __init vsmp_init(void)
{
	detect_vsmp_box();
	if (!is_vsmp)
		return;
	vsmp_cap_cpus();
	set_vsmp_ctl();
}

} // extern "C"
