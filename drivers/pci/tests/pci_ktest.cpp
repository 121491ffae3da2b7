// In-kernel tests of the PCI core on the machine's own devices: a test
// driver binds the emulator's educational device (identification,
// liveness, factorials) and its PCI test device (the write tests of both
// BARs); capability walks on an NVMe function; configuration space sizes
// as the access methods allow them, seen through the "config" file; and
// the tree of assigned resources and bus numbers, which must be free of
// conflicts. Cases whose device is absent are skipped.
#include <arch/io.h>
#include <arch/pci_x86.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs_file.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/ktest.h>
#include <korvu/pci.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "../../base/tests/sysfs_ktest_util.h"

namespace {

constexpr unsigned short EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned short TESTDEV_VENDOR = 0x1b36, TESTDEV_DEVICE = 0x0005;

/* What the test driver found at probe, per device kind. */
struct bound {
	struct pci_dev *dev;
	void __iomem *bar0; /* memory BAR 0 */
	int probes, removes;
};

bound edu, testdev;

bound *slot_of(struct pci_dev *dev) { return dev->vendor == EDU_VENDOR ? &edu : &testdev; }

int kt_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	bound *b = slot_of(dev);
	int err;

	b->probes++;
	err = pci_enable_device(dev);
	if (err)
		return err;
	err = pci_request_regions(dev, "pci-ktest");
	if (err) {
		pci_disable_device(dev);
		return err;
	}
	if (pci_resource_flags(dev, 0) & IORES_F_MEM)
		b->bar0 = ioremap(pci_resource_start(dev, 0), (unsigned long)pci_resource_len(dev, 0));
	b->dev = dev;
	return 0;
}

void kt_remove(struct pci_dev *dev)
{
	bound *b = slot_of(dev);

	b->removes++;
	if (b->bar0)
		iounmap(b->bar0);
	b->bar0 = nullptr;
	b->dev = nullptr;
	pci_release_regions(dev);
	pci_disable_device(dev);
}

const struct pci_device_id kt_ids[] = {
	{PCI_DEVICE(EDU_VENDOR, EDU_DEVICE)},
	{PCI_DEVICE(TESTDEV_VENDOR, TESTDEV_DEVICE)},
	{},
};

/* The driver, registered for the length of one case. */
class TestDriver {
public:
	TestDriver()
	{
		edu = {};
		testdev = {};
		drv_.name = "pci-ktest";
		drv_.id_table = kt_ids;
		drv_.probe = kt_probe;
		drv_.remove = kt_remove;
		err_ = pci_register_driver(&drv_);
	}
	~TestDriver()
	{
		if (!err_)
			pci_unregister_driver(&drv_);
	}
	TestDriver(const TestDriver &) = delete;
	TestDriver &operator=(const TestDriver &) = delete;

	int err() const { return err_; }
	struct pci_driver *drv() { return &drv_; }

private:
	struct pci_driver drv_ = {};
	int err_;
};

/* ---- the educational device ---- */

constexpr unsigned int EDU_ID = 0x00, EDU_LIVENESS = 0x04, EDU_FACTORIAL = 0x08, EDU_STATUS = 0x20;
constexpr u32 EDU_STATUS_COMPUTING = 0x01;

/* Asks for n! and waits (at most a second) for the device to finish. */
bool edu_factorial(void __iomem *bar, u32 n, u32 *result)
{
	writel(n, (char __iomem *)bar + EDU_FACTORIAL);
	for (int i = 0; i < 100000; i++) {
		if (!(readl((char __iomem *)bar + EDU_STATUS) & EDU_STATUS_COMPUTING)) {
			*result = readl((char __iomem *)bar + EDU_FACTORIAL);
			return true;
		}
		udelay(10);
	}
	return false;
}

} // namespace

KTEST(pci, edu_is_bound_identifies_itself_and_computes)
{
	struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);

	if (!dev)
		KTEST_SKIP(t, "no edu device");
	pci_dev_put(dev);

	TestDriver drv;
	KTEST_ASSERT_EQ(t, drv.err(), 0);
	KTEST_ASSERT_EQ(t, edu.probes, 1);
	KTEST_ASSERT(t, edu.dev == dev);
	KTEST_EXPECT(t, dev->dev.driver == &drv.drv()->driver);
	KTEST_ASSERT(t, edu.bar0 != nullptr);
	/* One memory BAR of 1 MiB, assigned, with decoding and mastering as
	 * the enable left them. */
	KTEST_EXPECT_EQ(t, pci_resource_len(dev, 0), 1ull << 20);
	KTEST_EXPECT(t, pci_resource_n(dev, 0)->parent != nullptr);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	KTEST_EXPECT(t, cmd & PCI_COMMAND_MEMORY);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 1);

	char __iomem *bar = (char __iomem *)edu.bar0;
	KTEST_EXPECT_EQ(t, readl(bar + EDU_ID), 0x010000edu);

	static const u32 patterns[] = {0, 0xffffffffu, 0x12345678u, 0xa5a5a5a5u};
	for (u32 p : patterns) {
		writel(p, bar + EDU_LIVENESS);
		KTEST_EXPECT_EQ(t, readl(bar + EDU_LIVENESS), ~p);
	}

	static const struct {
		u32 n, factorial;
	} facts[] = {{1, 1}, {5, 120}, {10, 3628800}, {12, 479001600}};
	for (const auto &f : facts) {
		u32 got = 0;

		KTEST_EXPECT(t, edu_factorial(edu.bar0, f.n, &got));
		KTEST_EXPECT_EQ(t, got, f.factorial);
	}
}

KTEST(pci, unbinding_releases_what_the_driver_took)
{
	struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	struct resource *bar;

	if (!dev)
		KTEST_SKIP(t, "no edu device");
	bar = pci_resource_n(dev, 0);
	{
		TestDriver drv;

		KTEST_ASSERT_EQ(t, drv.err(), 0);
		KTEST_ASSERT(t, edu.dev == dev);
		/* The request is a busy child of the BAR's resource. */
		KTEST_EXPECT(t, bar->child != nullptr);
	}
	KTEST_EXPECT_EQ(t, edu.removes, 1);
	KTEST_EXPECT(t, dev->dev.driver == nullptr);
	KTEST_EXPECT(t, bar->child == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
	pci_dev_put(dev);
}

/* ---- the PCI test device ---- */

namespace {

/* One BAR of the test device, memory or I/O. */
struct TestBar {
	void __iomem *mem;
	unsigned long port;

	u8 rd8(unsigned int off) const { return mem ? readb((char __iomem *)mem + off) : inb(port + off); }
	u32 rd32(unsigned int off) const { return mem ? readl((char __iomem *)mem + off) : inl(port + off); }
	void wr8(unsigned int off, u8 v) const
	{
		if (mem)
			writeb(v, (char __iomem *)mem + off);
		else
			outb(v, port + off);
	}
	void wr(unsigned int off, u32 v, int width) const
	{
		if (mem) {
			char __iomem *a = (char __iomem *)mem + off;

			if (width == 1)
				writeb((u8)v, a);
			else if (width == 2)
				writew((u16)v, a);
			else
				writel(v, a);
		} else if (width == 1) {
			outb((u8)v, port + off);
		} else if (width == 2) {
			outw((u16)v, port + off);
		} else {
			outl(v, port + off);
		}
	}
};

constexpr unsigned int TD_TEST = 0, TD_WIDTH = 1, TD_OFFSET = 4, TD_DATA = 8, TD_COUNT = 12, TD_NAME = 16;

/* Runs every test the BAR offers and returns how many of the plain ones
 * (the device counts their writes itself) saw their write. The others
 * hand the write to an event notifier, which need not count it. */
int run_testdev_bar(struct ktest *t, const TestBar &b)
{
	int counted = 0;

	for (u8 n = 0; n < 32; n++) {
		char name[32];

		b.wr8(TD_TEST, n);
		u8 width = b.rd8(TD_WIDTH);

		if (width != 1 && width != 2 && width != 4)
			break;
		u32 off = b.rd32(TD_OFFSET), data = b.rd32(TD_DATA), before = b.rd32(TD_COUNT);

		for (unsigned int i = 0; i < sizeof(name); i++)
			name[i] = (char)b.rd8(TD_NAME + i);
		name[sizeof(name) - 1] = '\0';
		KTEST_EXPECT_NE(t, name[0], '\0');
		b.wr(off, data, width);
		if (strstr(name, "no-eventfd")) {
			KTEST_EXPECT_EQ(t, b.rd32(TD_COUNT), before + 1);
			counted++;
		}
	}
	return counted;
}

} // namespace

KTEST(pci, testdev_is_bound_and_both_bars_take_its_writes)
{
	struct pci_dev *dev = pci_get_device(TESTDEV_VENDOR, TESTDEV_DEVICE, nullptr);

	if (!dev)
		KTEST_SKIP(t, "no pci-testdev");
	pci_dev_put(dev);

	TestDriver drv;
	KTEST_ASSERT_EQ(t, drv.err(), 0);
	KTEST_ASSERT_EQ(t, testdev.probes, 1);
	KTEST_ASSERT(t, testdev.dev == dev);
	/* BAR 0 is memory, BAR 1 ports; 4K of memory, 256 ports. */
	KTEST_ASSERT(t, pci_resource_flags(dev, 0) & IORES_F_MEM);
	KTEST_ASSERT(t, pci_resource_flags(dev, 1) & IORES_F_IO);
	KTEST_EXPECT_EQ(t, pci_resource_len(dev, 0), 4096ull);
	KTEST_EXPECT_EQ(t, pci_resource_len(dev, 1), 256ull);
	KTEST_ASSERT(t, testdev.bar0 != nullptr);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	KTEST_EXPECT_EQ(t, cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO), PCI_COMMAND_MEMORY | PCI_COMMAND_IO);

	TestBar mem = {testdev.bar0, 0};
	TestBar io = {nullptr, (unsigned long)pci_resource_start(dev, 1)};
	KTEST_EXPECT_GT(t, run_testdev_bar(t, mem), 0);
	KTEST_EXPECT_GT(t, run_testdev_bar(t, io), 0);
}

/* ---- capabilities ---- */

KTEST(pci, nvme_capability_walk)
{
	/* Mass storage, non-volatile memory, NVM Express interface. */
	struct pci_dev *dev = pci_get_class((PCI_CLASS_STORAGE_EXPRESS << 8) | 0x02, nullptr);

	if (!dev)
		KTEST_SKIP(t, "no NVMe function");

	KTEST_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSIX), 0x40);
	KTEST_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0x80);
	KTEST_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0x60);
	KTEST_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_VNDR), 0);
	/* The scan found the same PCI Express capability and port type. */
	KTEST_EXPECT_EQ(t, dev->pcie_cap, 0x80);
	KTEST_EXPECT_EQ(t, pci_pcie_type(dev), PCI_EXP_TYPE_ENDPOINT);
	/* Each capability's own header: the ID, then the next pointer. */
	u8 id = 0;
	pci_read_config_byte(dev, 0x40, &id);
	KTEST_EXPECT_EQ(t, id, PCI_CAP_ID_MSIX);
	pci_read_config_byte(dev, 0x80, &id);
	KTEST_EXPECT_EQ(t, id, PCI_CAP_ID_EXP);
	/* The function sits below a root port, its upstream bridge. */
	struct pci_dev *port = pci_upstream_bridge(dev);
	KTEST_ASSERT(t, port != nullptr);
	KTEST_EXPECT_EQ(t, pci_pcie_type(port), PCI_EXP_TYPE_ROOT_PORT);
	KTEST_EXPECT(t, pcie_find_root_port(dev) == port);
	pci_dev_put(dev);
}

/* ---- configuration space sizes ---- */

namespace {

const char *sysfs_dir()
{
	static bool mounted;

	if (!mounted)
		mounted = !sysfs_ktest::mount_sysfs("/kt-pci-sys");
	return mounted ? "/kt-pci-sys" : nullptr;
}

/* The bytes the device's "config" file gives, read to the end. */
long config_file_length(struct pci_dev *dev)
{
	static char buf[1024];
	char path[96];
	loff_t pos = 0;
	long total = 0;
	ssize_t n;

	snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/config", sysfs_dir(), pci_name(dev));
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
		total += n;
	fput(f);
	return n < 0 ? n : total;
}

} // namespace

KTEST(pci, configuration_space_size_follows_the_access_method)
{
	struct pci_dev *dev = nullptr;
	int express = 0, checked = 0;

	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	for_each_pci_dev(dev) {
		int want = PCI_CFG_SPACE_SIZE;

		/* Without ECAM (or AMD's extended port access) only the first
		 * 256 bytes can be reached. */
		if (pci_ext_cfg_avail() && pci_is_pcie(dev) && !(dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)) {
			want = PCI_CFG_SPACE_EXP_SIZE;
			express++;
		}
		if (pci_is_pcie(dev) || dev->cfg_size == PCI_CFG_SPACE_EXP_SIZE)
			KTEST_EXPECT_EQ(t, dev->cfg_size, want);
		else
			KTEST_EXPECT_EQ(t, dev->cfg_size, PCI_CFG_SPACE_SIZE);
		KTEST_EXPECT_EQ(t, config_file_length(dev), (long)dev->cfg_size);
		checked++;
	}
	KTEST_EXPECT_GT(t, checked, 0);
	if (!pci_ext_cfg_avail())
		KTEST_EXPECT_EQ(t, express, 0);
}

KTEST(pci, identity_files_match_the_device)
{
	struct pci_dev *dev = nullptr;
	char path[128], buf[32], want[64];
	static char res[2048];

	KTEST_ASSERT(t, sysfs_dir() != nullptr);
	for_each_pci_dev(dev) {
		snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/vendor", sysfs_dir(), pci_name(dev));
		KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
		snprintf(want, sizeof(want), "0x%04x\n", dev->vendor);
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/device", sysfs_dir(), pci_name(dev));
		KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
		snprintf(want, sizeof(want), "0x%04x\n", dev->device);
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/class", sysfs_dir(), pci_name(dev));
		KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, buf, sizeof(buf)), 0);
		snprintf(want, sizeof(want), "0x%06x\n", dev->class_);
		KTEST_EXPECT_STREQ(t, buf, want);

		/* "resource": start, end and flags of each resource, one per
		 * line; the windows only for bridges. */
		snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/resource", sysfs_dir(), pci_name(dev));
		KTEST_EXPECT_GT(t, sysfs_ktest::read_file(path, res, sizeof(res)), 0);
		int lines = dev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
		const char *line = res;
		for (int i = 0; i < lines && line; i++) {
			const struct resource *r = pci_resource_n(dev, i);

			snprintf(want, sizeof(want), "0x%016llx 0x%016llx 0x%016llx\n",
				 (unsigned long long)r->start, (unsigned long long)r->end, (unsigned long long)r->flags);
			KTEST_EXPECT(t, !strncmp(line, want, strlen(want)));
			line = strchr(line, '\n');
			if (line)
				line++;
		}
		KTEST_EXPECT(t, line && !*line);
	}
}

/* ---- the resource tree ---- */

namespace {

bool inside(const struct resource *r, const struct resource *p) { return r->start >= p->start && r->end <= p->end; }

} // namespace

KTEST(pci, assigned_resources_lie_apart_in_their_parents)
{
	struct pci_dev *dev = nullptr;
	int assigned = 0;

	for_each_pci_dev(dev) {
		struct resource *r;
		int i;

		pci_dev_for_each_resource(dev, r, i) {
			if (!r->flags || !resource_size(r))
				continue;
			/* Windows left empty hold nothing; everything else has a
			 * place in its parent, apart from its siblings. */
			if (i >= PCI_BRIDGE_RESOURCES && !r->parent)
				continue;
			if (i == PCI_ROM_RESOURCE && !r->parent)
				continue;
			KTEST_EXPECT(t, !(r->flags & IORES_F_UNSET));
			KTEST_EXPECT(t, r->parent != nullptr);
			if (!r->parent)
				continue;
			assigned++;
			KTEST_EXPECT(t, inside(r, r->parent));
			for (struct resource *s = r->parent->child; s; s = s->sibling)
				if (s != r)
					KTEST_EXPECT(t, s->end < r->start || s->start > r->end);
			/* Aligned to its size (BARs) or its window step. */
			if (i < PCI_STD_NUM_BARS)
				KTEST_EXPECT_EQ(t, r->start & (resource_size(r) - 1), 0ull);
		}
		/* A bridge's buses lie within its parent bus's range. */
		if (dev->subordinate) {
			struct pci_bus *b = dev->subordinate;

			KTEST_EXPECT(t, b->busn_res.parent != nullptr);
			KTEST_EXPECT(t, inside(&b->busn_res, &dev->bus->busn_res));
			KTEST_EXPECT_GT(t, b->number, dev->bus->number);
			u8 sec = 0, sub = 0;
			pci_read_config_byte(dev, PCI_SECONDARY_BUS, &sec);
			pci_read_config_byte(dev, PCI_SUBORDINATE_BUS, &sub);
			KTEST_EXPECT_EQ(t, (unsigned int)sec, (unsigned int)b->busn_res.start);
			KTEST_EXPECT_EQ(t, (unsigned int)sub, (unsigned int)b->busn_res.end);
		}
	}
	KTEST_EXPECT_GT(t, assigned, 0);
}
