// In-kernel tests of interrupts, DMA, resets, power states and removal on
// the emulator's educational device, which raises an interrupt when asked
// to at the end of a factorial computation, copies between memory and its
// own 4 KiB buffer with a DMA engine limited to 28-bit addresses, and has
// MSI but no power-management capability. A small driver binds it for the
// length of one case.
#include <arch/hw_irq.h>
#include <arch/io_apic.h>
#include <arch/smp.h>
#include <korvu/delay.h>
#include <korvu/dma-mapping.h>
#include <korvu/dmapool.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/irqdesc.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/msi.h>
#include <korvu/pci.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../base/tests/sysfs_ktest_util.h"
#include "../pci.h"

namespace edu_ktest {
namespace {

constexpr unsigned short EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;

/* Registers of BAR 0. */
constexpr unsigned int EDU_ID = 0x00, EDU_FACTORIAL = 0x08, EDU_STATUS = 0x20, EDU_IRQ_STATUS = 0x24,
		       EDU_IRQ_ACK = 0x64, EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_COUNT = 0x90,
		       EDU_DMA_CMD = 0x98;
constexpr u32 STATUS_COMPUTING = 0x01, STATUS_IRQ_FACTORIAL = 0x80;
constexpr u32 IRQ_FACTORIAL = 0x01, IRQ_DMA = 0x100;
constexpr u64 DMA_START = 0x1, DMA_FROM_EDU = 0x2, DMA_IRQ = 0x4;
/* The device's own buffer, as its DMA engine addresses it; a transfer
 * must end before the buffer's last byte. */
constexpr u64 EDU_BUFFER = 0x40000;
constexpr unsigned int EDU_BUFFER_SIZE = 4096, EDU_XFER = 2048;

struct Edu {
	struct pci_dev *dev;
	char __iomem *bar;
	atomic_t irqs;
	u32 seen; /* interrupt-status bits the handler acknowledged */
};

Edu edu;

int edu_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	int err = pci_enable_device(dev);

	if (err)
		return err;
	err = pci_request_regions(dev, "edu-ktest");
	if (err) {
		pci_disable_device(dev);
		return err;
	}
	edu.bar = (char __iomem *)ioremap(pci_resource_start(dev, 0), (unsigned long)pci_resource_len(dev, 0));
	pci_set_master(dev);
	/* What the device can address, and nothing more. */
	err = dma_set_mask_and_coherent(&dev->dev, DMA_BIT_MASK(28));
	if (err) {
		iounmap(edu.bar);
		edu.bar = nullptr;
		pci_release_regions(dev);
		pci_disable_device(dev);
		return err;
	}
	edu.dev = dev;
	return 0;
}

void edu_remove(struct pci_dev *dev)
{
	if (edu.bar)
		iounmap(edu.bar);
	edu.bar = nullptr;
	edu.dev = nullptr;
	pci_release_regions(dev);
	pci_disable_device(dev);
}

const struct pci_device_id edu_ids[] = {
	{PCI_DEVICE(EDU_VENDOR, EDU_DEVICE)},
	{},
};

class EduDriver {
public:
	EduDriver()
	{
		edu = {};
		drv_.name = "edu-ktest";
		drv_.id_table = edu_ids;
		drv_.probe = edu_probe;
		drv_.remove = edu_remove;
		err_ = pci_register_driver(&drv_);
	}
	~EduDriver()
	{
		if (!err_)
			pci_unregister_driver(&drv_);
	}
	EduDriver(const EduDriver &) = delete;
	EduDriver &operator=(const EduDriver &) = delete;

	/* Whether the device is there, bound and mapped. */
	bool bound() const { return !err_ && edu.dev && edu.bar; }

private:
	struct pci_driver drv_ = {};
	int err_;
};

irqreturn_t edu_irq(int irq, void *data)
{
	u32 status = readl(edu.bar + EDU_IRQ_STATUS);

	/* The line may be shared with another function's. */
	if (!status)
		return IRQ_NONE;
	writel(status, edu.bar + EDU_IRQ_ACK);
	edu.seen |= status;
	atomic_inc(&edu.irqs);
	return IRQ_HANDLED;
}

/* Waits up to ten seconds for the handler to have run want times: the
 * emulator computes in a thread of its own, which a loaded host may hold
 * up. */
bool wait_irqs(int want)
{
	for (int i = 0; i < 10000; i++) {
		if (atomic_read(&edu.irqs) >= want)
			return true;
		msleep(1);
	}
	return atomic_read(&edu.irqs) >= want;
}

/* n!, computed with the completion interrupt asked for. */
bool factorial_with_irq(u32 n, u32 *result)
{
	int before = atomic_read(&edu.irqs);

	writel(STATUS_IRQ_FACTORIAL, edu.bar + EDU_STATUS);
	writel(n, edu.bar + EDU_FACTORIAL);
	if (!wait_irqs(before + 1))
		return false;
	*result = readl(edu.bar + EDU_FACTORIAL);
	return true;
}

/* n! by polling the status register. */
bool factorial_polled(u32 n, u32 *result)
{
	writel(0, edu.bar + EDU_STATUS);
	writel(n, edu.bar + EDU_FACTORIAL);
	for (int i = 0; i < 1000000; i++) {
		if (!(readl(edu.bar + EDU_STATUS) & STATUS_COMPUTING)) {
			*result = readl(edu.bar + EDU_FACTORIAL);
			return true;
		}
		udelay(10);
	}
	return false;
}

/* One transfer of the DMA engine, waited for by polling; with irq the
 * device also interrupts when it is done. */
bool edu_dma(u64 src, u64 dst, u32 count, bool from_edu, bool irq = false)
{
	writeq(src, edu.bar + EDU_DMA_SRC);
	writeq(dst, edu.bar + EDU_DMA_DST);
	writeq(count, edu.bar + EDU_DMA_COUNT);
	writeq(DMA_START | (from_edu ? DMA_FROM_EDU : 0) | (irq ? DMA_IRQ : 0), edu.bar + EDU_DMA_CMD);
	for (int i = 0; i < 1000000; i++) {
		if (!(readq(edu.bar + EDU_DMA_CMD) & DMA_START))
			return true;
		udelay(10);
	}
	return false;
}

const char *sysfs_dir()
{
	static bool mounted;

	if (!mounted)
		mounted = !sysfs_ktest::mount_sysfs("/kt-edu-sys");
	return mounted ? "/kt-edu-sys" : nullptr;
}

const char *irq_chip_name(int irq)
{
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);

	return d && d->chip && d->chip->name ? d->chip->name : "";
}

constexpr struct {
	u32 n, factorial;
} facts[] = {{1, 1}, {5, 120}, {10, 3628800}, {12, 479001600}};

} // namespace
} // namespace edu_ktest

using namespace edu_ktest;

KTEST(pci, edu_raises_one_interrupt_per_factorial)
{
	char path[128], buf[64], want[64];
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	struct pci_dev *dev = edu.dev;
	unsigned int pin_irq = dev->irq;

	/* MSI when it may be used at all, else the pin. */
	KTEST_ASSERT_EQ(t, pci_alloc_irq_vectors(dev, 1, 1, PCI_VECTOR_MSI | PCI_VECTOR_INTX), 1);
	int irq = pci_irq_vector(dev, 0);
	KTEST_ASSERT_GT(t, irq, 0);
	KTEST_EXPECT_EQ(t, (bool)dev->msi_enabled, (bool)pci_msi_enabled());
	KTEST_EXPECT_EQ(t, pci_irq_vector(dev, 1), -EINVAL);
	KTEST_ASSERT(t, sysfs_dir() != nullptr);

	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/irq", sysfs_dir(), pci_name(dev));
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	snprintf(want, sizeof(want), "%d\n", irq);
	KTEST_EXPECT_STREQ(t, buf, want);

	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/msi_irqs/%d", sysfs_dir(), pci_name(dev), irq);
	if (dev->msi_enabled) {
		u16 flags = 0;
		u32 addr = 0;

		KTEST_EXPECT_NE(t, (unsigned int)irq, pin_irq);
		snprintf(want, sizeof(want), "PCI-MSI-%s", pci_name(dev));
		KTEST_EXPECT_STREQ(t, irq_chip_name(irq), want);
		pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &flags);
		KTEST_EXPECT(t, flags & PCI_MSI_FLAGS_ENABLE);
		pci_read_config_dword(dev, dev->msi_cap + PCI_MSI_ADDRESS_LO, &addr);
		KTEST_EXPECT_EQ(t, addr & 0xfff00000u, 0xfee00000u);
		KTEST_EXPECT_EQ(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 4);
		KTEST_EXPECT_STREQ(t, buf, "msi\n");
	} else {
		/* The line the firmware's _PRT routes the pin to, level-triggered
		 * and active-high at the I/O APIC as its link describes it: an
		 * ISA line of pc's links, or one of the I/O APIC inputs 16-23
		 * that q35's links use in APIC mode. */
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);

		KTEST_EXPECT_EQ(t, (unsigned int)irq, pin_irq);
		KTEST_EXPECT(t, irq == 10 || irq == 11 || (irq >= 16 && irq <= 23));
		KTEST_ASSERT(t, d != nullptr);
		KTEST_EXPECT(t, !sysfs_ktest::exists(path));
	}

	atomic_set(&edu.irqs, 0);
	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, edu_irq, IRQ_REQ_SHARED, "edu-ktest", &edu), 0);
	if (!dev->msi_enabled) {
		/* The line as the I/O APIC has it programmed: level-triggered,
		 * active-high, unmasked, and handled as a level interrupt. */
		int ioapic = mp_find_ioapic((u32)irq);

		KTEST_ASSERT_GE(t, ioapic, 0);
		union IO_APIC_route_entry entry = ioapic_read_entry(ioapic, mp_find_ioapic_pin(ioapic, (u32)irq));
		KTEST_EXPECT_EQ(t, (unsigned int)entry.is_level, 1u);
		KTEST_EXPECT_EQ(t, (unsigned int)entry.active_low, 0u);
		KTEST_EXPECT_EQ(t, (unsigned int)entry.masked, 0u);
		KTEST_EXPECT(t, irqd_is_level_type(irq_get_irq_data((unsigned int)irq)));
		KTEST_EXPECT_STREQ(t, irq_to_desc((unsigned int)irq)->name, "fasteoi");
	}
	for (const auto &f : facts) {
		u32 got = 0;

		KTEST_EXPECT(t, factorial_with_irq(f.n, &got));
		KTEST_EXPECT_EQ(t, got, f.factorial);
	}
	/* Exactly one each, with the factorial's status bit. */
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&edu.irqs), (int)ARRAY_SIZE(facts));
	KTEST_EXPECT_EQ(t, edu.seen, IRQ_FACTORIAL);
	free_irq((unsigned int)irq, &edu);

	pci_free_irq_vectors(dev);
	KTEST_EXPECT(t, !dev->msi_enabled);
	KTEST_EXPECT_EQ(t, dev->irq, pin_irq);
	KTEST_EXPECT_EQ(t, pci_irq_vector(dev, 0), (int)pin_irq);
	KTEST_EXPECT(t, !sysfs_ktest::exists(path));
}

namespace edu_ktest {
namespace {

void fill(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7);
}

/* A page the device can reach: the DMA zone lies below its 28 bits. */
u8 *low_page() { return (u8 *)__get_free_pages(GFP_KERNEL | GFP_DMA, 0); }

} // namespace
} // namespace edu_ktest

KTEST(pci, edu_dma_goes_both_ways_through_streaming_and_coherent_buffers)
{
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	struct device *dev = &edu.dev->dev;
	KTEST_EXPECT_EQ(t, *dev->dma_mask, DMA_BIT_MASK(28));
	KTEST_EXPECT_EQ(t, dev->coherent_dma_mask, DMA_BIT_MASK(28));
	/* Direct and coherent: syncs have nothing to do. */
	KTEST_EXPECT(t, dev->dma_skip_sync);

	/* The completion of a transfer comes as an interrupt too. */
	KTEST_ASSERT_EQ(t, pci_alloc_irq_vectors(edu.dev, 1, 1, PCI_VECTOR_MSI | PCI_VECTOR_INTX), 1);
	KTEST_ASSERT_EQ(t, pci_request_irq(edu.dev, 0, edu_irq, nullptr, &edu, "edu-ktest-%s", "dma"), 0);

	u8 *a = low_page(), *c = low_page();
	dma_addr_t coherent_bus = 0;
	u8 *b = (u8 *)dma_alloc_coherent(dev, EDU_BUFFER_SIZE, &coherent_bus, GFP_KERNEL);
	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT_LE(t, coherent_bus + EDU_BUFFER_SIZE - 1, DMA_BIT_MASK(28));
	KTEST_EXPECT_EQ(t, memchr_inv(b, 0, EDU_BUFFER_SIZE), nullptr);

	/* Memory to device through a streaming mapping, back into the
	 * coherent buffer. */
	fill(a, EDU_BUFFER_SIZE, 3);
	dma_addr_t bus = dma_map_single(dev, a, EDU_BUFFER_SIZE, DMA_TO_DEVICE);
	KTEST_ASSERT_EQ(t, dma_mapping_error(dev, bus), 0);
	KTEST_EXPECT_EQ(t, bus, (dma_addr_t)__pa(a));
	KTEST_EXPECT(t, edu_dma(bus, EDU_BUFFER, EDU_XFER, false));
	dma_unmap_single(dev, bus, EDU_BUFFER_SIZE, DMA_TO_DEVICE);
	atomic_set(&edu.irqs, 0);
	edu.seen = 0;
	KTEST_EXPECT(t, edu_dma(EDU_BUFFER, coherent_bus, EDU_XFER, true, true));
	KTEST_EXPECT(t, wait_irqs(1));
	KTEST_EXPECT_EQ(t, edu.seen, IRQ_DMA);
	KTEST_EXPECT_EQ(t, memcmp(b, a, EDU_XFER), 0);

	/* The coherent buffer to the device, back through a streaming
	 * mapping for the CPU. */
	fill(b, EDU_BUFFER_SIZE, 91);
	KTEST_EXPECT(t, edu_dma(coherent_bus, EDU_BUFFER, EDU_XFER, false));
	memset(c, 0, EDU_BUFFER_SIZE);
	bus = dma_map_single(dev, c, EDU_BUFFER_SIZE, DMA_FROM_DEVICE);
	KTEST_ASSERT_EQ(t, dma_mapping_error(dev, bus), 0);
	KTEST_EXPECT(t, edu_dma(EDU_BUFFER, bus, EDU_XFER, true));
	dma_unmap_single(dev, bus, EDU_BUFFER_SIZE, DMA_FROM_DEVICE);
	KTEST_EXPECT_EQ(t, memcmp(c, b, EDU_XFER), 0);

	/* A scatter list of two pieces of two pages, each its own segment:
	 * the direct path never merges. */
	struct scatterlist sg[2];
	fill(a, EDU_BUFFER_SIZE, 17);
	fill(c, EDU_BUFFER_SIZE, 55);
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], a + 256, 1024);
	sg_set_buf(&sg[1], c + 512, 1536);
	KTEST_ASSERT_EQ(t, dma_map_sg(dev, sg, 2, DMA_TO_DEVICE), 2u);
	KTEST_EXPECT_EQ(t, sg_dma_address(&sg[0]), (dma_addr_t)__pa(a + 256));
	KTEST_EXPECT_EQ(t, sg_dma_len(&sg[1]), 1536u);
	KTEST_EXPECT(t, edu_dma(sg_dma_address(&sg[0]), EDU_BUFFER, sg_dma_len(&sg[0]), false));
	KTEST_EXPECT(t, edu_dma(sg_dma_address(&sg[1]), EDU_BUFFER + 1024, sg_dma_len(&sg[1]), false));
	dma_unmap_sg(dev, sg, 2, DMA_TO_DEVICE);
	KTEST_EXPECT(t, edu_dma(EDU_BUFFER, coherent_bus, 2560, true));
	KTEST_EXPECT_EQ(t, memcmp(b, a + 256, 1024), 0);
	KTEST_EXPECT_EQ(t, memcmp(b + 1024, c + 512, 1536), 0);

	pci_free_irq(edu.dev, 0, &edu);
	pci_free_irq_vectors(edu.dev);
	dma_free_coherent(dev, EDU_BUFFER_SIZE, b, coherent_bus);
	free_page((unsigned long)a);
	free_page((unsigned long)c);
}

KTEST(pci, edu_dma_mask_refuses_a_buffer_above_it)
{
	constexpr unsigned int order = 9; /* 2 MiB at a time */
	struct page *found = nullptr, *tried[600];
	unsigned int ntried = 0;
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	struct device *dev = &edu.dev->dev;

	/* A mask below the DMA zone could not be served at all. */
	KTEST_EXPECT_EQ(t, dma_set_mask(dev, DMA_BIT_MASK(20)), -EIO);
	KTEST_EXPECT_EQ(t, *dev->dma_mask, DMA_BIT_MASK(28));

	/* Memory above the 256 MiB the device reaches. */
	while (ntried < ARRAY_SIZE(tried)) {
		struct page *p = alloc_pages(GFP_KERNEL, order);

		if (!p)
			break;
		if (page_to_phys(p) > DMA_BIT_MASK(28)) {
			found = p;
			break;
		}
		tried[ntried++] = p;
	}
	for (unsigned int i = 0; i < ntried; i++)
		__free_pages(tried[i], order);
	KTEST_ASSERT(t, found != nullptr);

	u8 *high = (u8 *)page_address(found);
	/* The refused page and scatter-list mappings warn once each. */
	ktest_expect_warnings(t, 2);
	KTEST_EXPECT_EQ(t, dma_map_single(dev, high, 64, DMA_TO_DEVICE), DMA_ADDR_INVALID);
	KTEST_EXPECT_NE(t, dma_mapping_error(dev, dma_map_single(dev, high + 4096, 64, DMA_FROM_DEVICE)), 0);
	/* The last byte decides: a buffer that only ends above fails too. */
	KTEST_EXPECT_EQ(t, dma_map_page(dev, found, 0, PAGE_SIZE, DMA_BIDIRECTIONAL), DMA_ADDR_INVALID);

	struct scatterlist sg[2];
	u8 *low = low_page();
	KTEST_ASSERT(t, low != nullptr);
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], low, 512);
	sg_set_buf(&sg[1], high, 512);
	KTEST_EXPECT_EQ(t, dma_map_sg(dev, sg, 2, DMA_TO_DEVICE), 0u);
	struct sg_table sgt = {sg, 0, 2};
	KTEST_EXPECT_EQ(t, dma_map_sgtable(dev, &sgt, DMA_TO_DEVICE, 0), -EIO);

	/* With a mask that covers it, the same buffer maps to itself. */
	KTEST_ASSERT_EQ(t, dma_set_mask(dev, DMA_BIT_MASK(64)), 0);
	dma_addr_t bus = dma_map_single(dev, high, 64, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, bus, (dma_addr_t)page_to_phys(found));
	dma_unmap_single(dev, bus, 64, DMA_TO_DEVICE);

	free_page((unsigned long)low);
	__free_pages(found, order);
}

namespace edu_ktest {
namespace {

/* What a reset or a power cycle must give back. */
struct Config {
	u32 bar0;
	u16 command;
};

Config read_config(struct pci_dev *dev)
{
	Config c = {};

	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &c.bar0);
	pci_read_config_word(dev, PCI_COMMAND, &c.command);
	return c;
}

} // namespace
} // namespace edu_ktest

KTEST(pci, edu_computes_after_a_bus_reset_with_its_state_restored)
{
	char path[128], buf[64];
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	struct pci_dev *dev = edu.dev, *bridge = dev->bus->self;
	KTEST_ASSERT(t, bridge != nullptr);
	const Config before = read_config(dev);
	KTEST_EXPECT(t, before.command & PCI_COMMAND_MEMORY);

	/* Neither FLR nor a PM capability: the one way is the bridge's
	 * secondary bus, the function being alone on it. */
	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/reset_method", sysfs_dir(), pci_name(dev));
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "bus\n");

	/* The pulse alone wipes the function's configuration... */
	KTEST_ASSERT_EQ(t, pci_save_state(dev), 0);
	pci_cfg_access_lock(bridge);
	KTEST_EXPECT_EQ(t, pci_bridge_secondary_bus_reset(bridge), 0);
	pci_cfg_access_unlock(bridge);
	const Config wiped = read_config(dev);
	KTEST_EXPECT_NE(t, wiped.bar0, before.bar0);
	KTEST_EXPECT_EQ(t, wiped.command & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0);
	pci_restore_state(dev);
	KTEST_EXPECT_EQ(t, read_config(dev).bar0, before.bar0);
	KTEST_EXPECT_EQ(t, read_config(dev).command, before.command);
	u32 got = 0;
	KTEST_EXPECT(t, factorial_polled(5, &got));
	KTEST_EXPECT_EQ(t, got, 120u);

	/* ... and a reset of the function saves and restores around it,
	 * interrupt messages included. */
	KTEST_ASSERT_EQ(t, pci_alloc_irq_vectors(dev, 1, 1, PCI_VECTOR_MSI | PCI_VECTOR_INTX), 1);
	KTEST_ASSERT_EQ(t, pci_request_irq(dev, 0, edu_irq, nullptr, &edu, "edu-ktest-reset"), 0);
	KTEST_EXPECT_EQ(t, pci_reset_function(dev), 0);
	KTEST_EXPECT_EQ(t, read_config(dev).bar0, before.bar0);
	KTEST_EXPECT_EQ(t, read_config(dev).command & ~PCI_COMMAND_INTX_DISABLE,
			before.command & ~PCI_COMMAND_INTX_DISABLE);
	atomic_set(&edu.irqs, 0);
	for (const auto &f : facts) {
		KTEST_EXPECT(t, factorial_with_irq(f.n, &got));
		KTEST_EXPECT_EQ(t, got, f.factorial);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&edu.irqs), (int)ARRAY_SIZE(facts));
	pci_free_irq(dev, 0, &edu);
	pci_free_irq_vectors(dev);
}

KTEST(pci, a_function_in_d3hot_comes_back_to_d0_with_its_state)
{
	char path[128], buf[64];
	struct pci_dev *dev = nullptr;

	/* The first endpoint with a PM capability and a memory BAR 0. */
	for_each_pci_dev(dev) {
		if (dev->pm_cap && dev->hdr_type == PCI_HEADER_TYPE_NORMAL &&
		    (pci_resource_flags(dev, 0) & IORES_F_MEM) && pci_resource_len(dev, 0))
			break;
	}
	if (!dev)
		KTEST_SKIP(t, "no function with a PM capability");
	pr_info("pci ktest: power states on %s [%04x:%04x]\n", pci_name(dev), dev->vendor, dev->device);
	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/power_state", sysfs_dir(), pci_name(dev));

	KTEST_ASSERT_EQ(t, pci_enable_device_mem(dev), 0);
	const Config before = read_config(dev);
	KTEST_ASSERT_EQ(t, pci_save_state(dev), 0);
	KTEST_ASSERT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
	u16 pmcsr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	KTEST_EXPECT_EQ(t, pmcsr & PCI_PM_CTRL_STATE_MASK, (u16)PCI_D3hot);
	KTEST_EXPECT_EQ(t, dev->current_state, PCI_D3hot);
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "D3hot\n");
	/* From D3hot only deeper, or back through D0. */
	KTEST_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), -EINVAL);
	KTEST_EXPECT_EQ(t, dev->current_state, PCI_D3hot);

	KTEST_ASSERT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	KTEST_EXPECT_EQ(t, pmcsr & PCI_PM_CTRL_STATE_MASK, (u16)PCI_D0);
	KTEST_EXPECT_EQ(t, dev->current_state, PCI_D0);
	pci_restore_state(dev);
	KTEST_EXPECT_EQ(t, read_config(dev).bar0, before.bar0);
	KTEST_EXPECT_EQ(t, read_config(dev).command, before.command);
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "D0\n");

	/* The BAR decodes again: its first register reads as the device's. */
	void __iomem *regs = ioremap(pci_resource_start(dev, 0), PAGE_SIZE);
	KTEST_ASSERT(t, regs != nullptr);
	KTEST_EXPECT_NE(t, readl(regs), 0xffffffffu);
	iounmap(regs);
	pci_disable_device(dev);
	pci_dev_put(dev);
}

namespace edu_ktest {
namespace {

/* Writes "1" to a file under the mounted sysfs. */
bool write_one(const char *fmt, const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), fmt, sysfs_dir(), name);
	return sysfs_ktest::write_file(path, "1") == 1;
}

bool sysfs_has(const char *fmt, const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), fmt, sysfs_dir(), name);
	return sysfs_ktest::exists(path);
}

/* Whether a resource starting at start sits directly in a window. */
bool window_holds(const struct resource *window, resource_size_t start)
{
	for (const struct resource *r = window->child; r; r = r->sibling) {
		if (r->start == start)
			return true;
	}
	return false;
}

/* Whether a function is on its bus again. */
bool present(unsigned int busnr, unsigned int devfn)
{
	struct pci_dev *dev = pci_get_domain_bus_and_slot(0, busnr, devfn);

	pci_dev_put(dev);
	return dev != nullptr;
}

} // namespace
} // namespace edu_ktest

KTEST(pci, removed_functions_and_buses_come_back_on_rescan)
{
	char path[128], buf[96], name[16], bridge_name[16], bus_name[16];
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	struct pci_dev *dev = edu.dev, *bridge = dev->bus->self;
	KTEST_ASSERT(t, bridge != nullptr && pci_is_root_bus(bridge->bus));
	const struct resource bar = dev->resource[0];
	const unsigned int busnr = dev->bus->number, devfn = dev->devfn, bridge_devfn = bridge->devfn;
	strscpy(name, pci_name(dev), sizeof(name));
	strscpy(bridge_name, pci_name(bridge), sizeof(bridge_name));
	snprintf(bus_name, sizeof(bus_name), "0000:%02x", busnr);

	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/modalias", sysfs_dir(), name);
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "pci:v00001234d000011E8sv00001AF4sd00001100bc00scFFi00\n");

	KTEST_EXPECT(t, window_holds(&bridge->resource[PCI_BRIDGE_MEM_WINDOW], bar.start));
	/* Only a root bus is taken down that way. */
	pci_remove_root_bus(dev->bus);
	KTEST_EXPECT(t, present(busnr, devfn));

	/* The function alone: unbound, gone from its bus and from sysfs,
	 * its BAR out of the resource tree. */
	KTEST_ASSERT(t, write_one("%s/bus/pci/devices/%s/remove", name));
	KTEST_EXPECT(t, edu.dev == nullptr);
	KTEST_EXPECT(t, !present(busnr, devfn));
	KTEST_EXPECT(t, !sysfs_has("%s/bus/pci/devices/%s", name));
	KTEST_EXPECT(t, sysfs_has("%s/class/pci_bus/%s", bus_name));
	KTEST_EXPECT(t, !window_holds(&bridge->resource[PCI_BRIDGE_MEM_WINDOW], bar.start));

	/* Found again below the root bus, bound again by the driver still
	 * registered, at the same place in its bridge's window. */
	KTEST_ASSERT(t, write_one("%s/class/pci_bus/%s/rescan", "0000:00"));
	KTEST_ASSERT(t, drv.bound());
	dev = edu.dev;
	KTEST_EXPECT_STREQ(t, pci_name(dev), name);
	KTEST_EXPECT_EQ(t, dev->resource[0].start, bar.start);
	KTEST_EXPECT_EQ(t, dev->resource[0].end, bar.end);
	KTEST_EXPECT_EQ(t, dev->resource[0].flags, bar.flags);
	KTEST_EXPECT(t, sysfs_has("%s/bus/pci/devices/%s/irq", name));
	u32 got = 0;
	KTEST_EXPECT(t, factorial_polled(10, &got));
	KTEST_EXPECT_EQ(t, got, 3628800u);

	/* The bridge takes its bus and the function behind it along. */
	KTEST_ASSERT(t, write_one("%s/bus/pci/devices/%s/remove", bridge_name));
	KTEST_EXPECT(t, edu.dev == nullptr);
	KTEST_EXPECT(t, !present(busnr, devfn));
	KTEST_EXPECT(t, !present(0, bridge_devfn));
	KTEST_EXPECT(t, !sysfs_has("%s/class/pci_bus/%s", bus_name));
	KTEST_EXPECT(t, !sysfs_has("%s/bus/pci/devices/%s", bridge_name));

	/* Back with the same bus number; the windows the bridge had were
	 * given up with it, so the function may sit elsewhere now. */
	KTEST_ASSERT(t, write_one("%s/bus/pci/%s", "rescan"));
	KTEST_ASSERT(t, drv.bound());
	dev = edu.dev;
	KTEST_EXPECT_STREQ(t, pci_name(dev), name);
	KTEST_EXPECT_STREQ(t, pci_name(dev->bus->self), bridge_name);
	KTEST_EXPECT(t, sysfs_has("%s/class/pci_bus/%s", bus_name));
	KTEST_EXPECT_EQ(t, resource_size(&dev->resource[0]), resource_size(&bar));
	KTEST_EXPECT(t, resource_contains(&dev->bus->self->resource[PCI_BRIDGE_MEM_WINDOW], &dev->resource[0]));
	KTEST_EXPECT(t, factorial_polled(12, &got));
	KTEST_EXPECT_EQ(t, got, 479001600u);
}

namespace edu_ktest {
namespace {

/* A driver that binds the NVMe function for one case and only enables it. */
struct pci_dev *nvme;

int nvme_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	int err = pci_enable_device_mem(dev);

	if (err)
		return err;
	pci_set_master(dev);
	nvme = dev;
	return 0;
}

void nvme_remove(struct pci_dev *dev)
{
	nvme = nullptr;
	pci_disable_device(dev);
}

const struct pci_device_id nvme_ids[] = {
	{PCI_DEVICE_CLASS((PCI_CLASS_STORAGE_EXPRESS << 8) | 0x02, 0xffffff)},
	{},
};

irqreturn_t no_irq(int irq, void *data) { return IRQ_NONE; }

/* Lends the NVMe function to a test driver for one case. Whatever driver
 * holds it lets go through its "unbind" file; on every way out of the
 * case the test driver goes and the function is written back to the
 * holder's "bind" file, so the cases after this one (and the holder's own
 * remove and probe) see the machine as it booted. */
struct LentFunction {
	struct pci_driver *test_drv;
	struct pci_dev *dev = nullptr;
	const struct device_driver *holder = nullptr;
	char holder_name[32] = "";
	bool registered = false;
	bool returned = false;

	explicit LentFunction(struct pci_driver *drv) : test_drv(drv) {}
	LentFunction(const LentFunction &) = delete;
	LentFunction &operator=(const LentFunction &) = delete;

	/* The function, unbound from its holder; then the test driver bound. */
	bool borrow(struct pci_dev *fn)
	{
		char path[128];

		dev = pci_dev_get(fn);
		holder = fn->dev.driver;
		if (holder) {
			strscpy(holder_name, holder->name, sizeof(holder_name));
			snprintf(path, sizeof(path), "%s/bus/pci/drivers/%s/unbind", sysfs_dir(), holder_name);
			if (sysfs_ktest::write_file(path, pci_name(fn)) != (ssize_t)strlen(pci_name(fn)))
				return false;
			if (fn->dev.driver)
				return false;
		}
		if (pci_register_driver(test_drv))
			return false;
		registered = true;
		return true;
	}

	void drop_test_driver()
	{
		if (registered)
			pci_unregister_driver(test_drv);
		registered = false;
	}

	/* Gives the function back; whether the holder took it again. */
	bool give_back()
	{
		char path[128];

		drop_test_driver();
		if (!dev || returned)
			return true;
		returned = true;
		if (!holder)
			return true;
		snprintf(path, sizeof(path), "%s/bus/pci/drivers/%s/bind", sysfs_dir(), holder_name);
		return sysfs_ktest::write_file(path, pci_name(dev)) == (ssize_t)strlen(pci_name(dev)) &&
		       dev->dev.driver == holder;
	}

	~LentFunction()
	{
		give_back();
		pci_dev_put(dev);
	}
};

/* The whole of a /proc file. */
ssize_t read_proc(struct vfsmount *mnt, const char *name, char *buf, size_t size)
{
	struct file *f = proc_fixture::open(mnt, name, O_RDONLY);

	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n = proc_fixture::read_all(f, buf, size);
	filp_close(f, nullptr);
	return n;
}

/* The /proc/interrupts line of irq, from its number to its end. */
bool interrupts_line(const char *text, int irq, char *out, size_t size)
{
	char prefix[16];
	int n = snprintf(prefix, sizeof(prefix), "%d:", irq);

	for (const char *p = text; *p;) {
		const char *end = strchr(p, '\n');
		const char *q = p;

		while (*q == ' ')
			q++;
		if (!strncmp(q, prefix, (size_t)n)) {
			size_t len = end ? (size_t)(end - q) : strlen(q);

			strscpy(out, q, len + 1 < size ? len + 1 : size);
			return true;
		}
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

} // namespace
} // namespace edu_ktest

KTEST(pci, msix_vectors_spread_over_the_cpus_and_mask_in_the_table)
{
	constexpr int kVectors = 4;
	char path[128], buf[64], want[64];
	struct pci_driver drv = {};

	drv.name = "msix-ktest";
	drv.id_table = nvme_ids;
	drv.probe = nvme_probe;
	drv.remove = nvme_remove;
	struct pci_dev *fn = pci_get_class((PCI_CLASS_STORAGE_EXPRESS << 8) | 0x02, nullptr);
	if (!fn)
		KTEST_SKIP(t, "no NVMe function");
	LentFunction lent(&drv);
	bool borrowed = sysfs_dir() != nullptr && lent.borrow(fn);
	pci_dev_put(fn);
	if (num_online_cpus() != kVectors)
		KTEST_SKIP(t, "not four processors");
	KTEST_ASSERT(t, borrowed);
	struct pci_dev *dev = nvme;
	KTEST_ASSERT(t, dev == lent.dev);
	if (!pci_msi_enabled()) {
		/* "pci=nomsi": no message vectors at all, only the pin. */
		KTEST_EXPECT_LT(t, pci_alloc_irq_vectors(dev, 1, kVectors, PCI_VECTOR_MSIX | PCI_VECTOR_AFFINITY), 0);
		KTEST_EXPECT(t, !dev->msix_enabled);
		KTEST_EXPECT_EQ(t, pci_alloc_irq_vectors(dev, 1, kVectors, PCI_VECTOR_MSIX | PCI_VECTOR_INTX), 1);
		KTEST_EXPECT_EQ(t, pci_irq_vector(dev, 0), (int)dev->irq);
		pci_free_irq_vectors(dev);
		KTEST_EXPECT(t, lent.give_back());
		return;
	}
	char *text = (char *)kmalloc(64 * 1024, GFP_KERNEL);
	KTEST_ASSERT(t, text != nullptr);

	/* One managed vector per processor. */
	KTEST_ASSERT_EQ(t, pci_alloc_irq_vectors(dev, kVectors, kVectors, PCI_VECTOR_MSIX | PCI_VECTOR_AFFINITY),
			kVectors);
	KTEST_EXPECT(t, dev->msix_enabled);
	KTEST_EXPECT(t, !dev->msi_enabled);
	u16 flags = 0;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &flags);
	KTEST_EXPECT(t, flags & PCI_MSIX_FLAGS_ENABLE);
	KTEST_EXPECT(t, !(flags & PCI_MSIX_FLAGS_MASKALL));

	struct cpumask seen;
	cpumask_clear(&seen);
	snprintf(want, sizeof(want), "PCI-MSIX-%s", pci_name(dev));
	for (int i = 0; i < kVectors; i++) {
		int irq = pci_irq_vector(dev, (unsigned int)i);
		char __iomem *entry = (char __iomem *)dev->msix_base + i * PCI_MSIX_ENTRY_SIZE;

		KTEST_ASSERT_GT(t, irq, 0);
		const struct cpumask *mask = pci_irq_get_affinity(dev, i);
		KTEST_ASSERT(t, mask != nullptr);
		KTEST_EXPECT_EQ(t, cpumask_weight(mask), 1u);
		unsigned int cpu = cpumask_first(mask);
		KTEST_EXPECT(t, !cpumask_test_cpu(cpu, &seen));
		cpumask_set_cpu(cpu, &seen);
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		KTEST_ASSERT(t, d != nullptr);
		KTEST_EXPECT(t, irqd_affinity_is_managed(d));
		KTEST_EXPECT_STREQ(t, irq_chip_name(irq), want);
		snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/msi_irqs/%d", sysfs_dir(), pci_name(dev), irq);
		KTEST_EXPECT_EQ(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 5);
		KTEST_EXPECT_STREQ(t, buf, "msix\n");

		/* Masked in the table until requested... */
		KTEST_EXPECT_EQ(t, readl(entry + PCI_MSIX_ENTRY_VECTOR_CTRL) & PCI_MSIX_ENTRY_CTRL_MASKBIT, 1u);
		KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, no_irq, 0, "msix-ktest", &drv), 0);
		/* ... then open, aimed at its processor with its vector. */
		KTEST_EXPECT_EQ(t, readl(entry + PCI_MSIX_ENTRY_VECTOR_CTRL) & PCI_MSIX_ENTRY_CTRL_MASKBIT, 0u);
		u32 lo = readl(entry + PCI_MSIX_ENTRY_LOWER_ADDR);
		KTEST_EXPECT_EQ(t, lo & 0xfff00000u, 0xfee00000u);
		KTEST_EXPECT_EQ(t, (lo >> 12) & 0xff, per_cpu(x86_cpu_to_apicid, cpu) & 0xff);
		KTEST_EXPECT_EQ(t, readl(entry + PCI_MSIX_ENTRY_DATA) & 0xff, irqd_cfg(d)->vector);
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, irq_data_get_effective_affinity_mask(d)));

		struct vfsmount *mnt = proc_fixture::mount();
		KTEST_ASSERT(t, !IS_ERR(mnt));
		char line[256] = "";
		KTEST_EXPECT_GT(t, read_proc(mnt, "interrupts", text, 64 * 1024), 0);
		mntput(mnt);
		KTEST_EXPECT(t, interrupts_line(text, irq, line, sizeof(line)));
		KTEST_EXPECT(t, strstr(line, want) != nullptr);
		KTEST_EXPECT(t, strstr(line, "msix-ktest") != nullptr);

		free_irq((unsigned int)irq, &drv);
		KTEST_EXPECT_EQ(t, readl(entry + PCI_MSIX_ENTRY_VECTOR_CTRL) & PCI_MSIX_ENTRY_CTRL_MASKBIT, 1u);
	}
	KTEST_EXPECT(t, cpumask_equal(&seen, cpu_online_mask));

	int first = pci_irq_vector(dev, 0);
	pci_free_irq_vectors(dev);
	KTEST_EXPECT(t, !dev->msix_enabled);
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &flags);
	KTEST_EXPECT(t, !(flags & PCI_MSIX_FLAGS_ENABLE));
	/* The files go with the vectors, their directory with the driver. */
	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/msi_irqs/%d", sysfs_dir(), pci_name(dev), first);
	KTEST_EXPECT(t, !sysfs_ktest::exists(path));
	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/msi_irqs", sysfs_dir(), pci_name(dev));
	KTEST_EXPECT(t, sysfs_ktest::exists(path));
	kfree(text);
	lent.drop_test_driver();
	KTEST_EXPECT(t, !sysfs_ktest::exists(path));
	KTEST_EXPECT(t, lent.give_back());
}

KTEST(pci, edu_dma_pool_blocks_are_aligned_keep_their_boundary_and_reach_the_device)
{
	constexpr size_t kSize = 96, kAlign = 64, kBoundary = 256;
	constexpr int kBlocks = 40;
	char path[128], buf[256];
	struct {
		u8 *cpu;
		dma_addr_t bus;
	} blocks[kBlocks];
	EduDriver drv;

	if (!pci_dev_present(edu_ids))
		KTEST_SKIP(t, "no edu device");
	KTEST_ASSERT(t, drv.bound());
	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	struct device *dev = &edu.dev->dev;
	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/pools", sysfs_dir(), pci_name(edu.dev));

	struct dma_pool *pool = dma_pool_create("edu-blocks", dev, kSize, kAlign, kBoundary);
	KTEST_ASSERT(t, pool != nullptr);
	KTEST_EXPECT(t, sysfs_ktest::exists(path));
	for (int i = 0; i < kBlocks; i++) {
		blocks[i].cpu = (u8 *)dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &blocks[i].bus);
		KTEST_ASSERT(t, blocks[i].cpu != nullptr);
		KTEST_EXPECT_EQ(t, blocks[i].bus % kAlign, 0u);
		/* Never across a boundary, never beyond what the device reaches. */
		KTEST_EXPECT_EQ(t, blocks[i].bus / kBoundary, (blocks[i].bus + kSize - 1) / kBoundary);
		KTEST_EXPECT_LE(t, blocks[i].bus + kSize - 1, DMA_BIT_MASK(28));
		KTEST_EXPECT_EQ(t, memchr_inv(blocks[i].cpu, 0, kSize), nullptr);
		for (int j = 0; j < i; j++)
			KTEST_EXPECT_NE(t, blocks[j].bus, blocks[i].bus);
	}
	KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strstr(buf, "edu-blocks") != nullptr);

	/* What the CPU wrote into one block the device reads at its bus
	 * address, and copies back into another. */
	fill(blocks[7].cpu, kSize, 33);
	KTEST_EXPECT(t, edu_dma(blocks[7].bus, EDU_BUFFER, kSize, false));
	KTEST_EXPECT(t, edu_dma(EDU_BUFFER, blocks[31].bus, kSize, true));
	KTEST_EXPECT_EQ(t, memcmp(blocks[31].cpu, blocks[7].cpu, kSize), 0);

	for (int i = 0; i < kBlocks; i++)
		dma_pool_free(pool, blocks[i].cpu, blocks[i].bus);
	dma_pool_destroy(pool);
	KTEST_EXPECT(t, !sysfs_ktest::exists(path));
}
