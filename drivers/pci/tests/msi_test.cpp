// Interrupt messages of PCI functions: the message the x86 vector domain
// composes for a destination and vector; the MSI capability's message
// and per-vector mask register as a function sees them; the MSI-X table's
// vector-control words as masking, preparation and message writes leave
// them.
#include <gtest/gtest.h>

#include <cstring>

#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <korvu/irq.h>
#include <korvu/spinlock.h>

#include "../msi/msi.h"
#include "pci_sim.h"

namespace pci_msi_test {

using namespace pci_sim;

struct ComposeCase {
	const char *what;
	unsigned int dest, vector;
	bool logical, ext_dest_id, dmar;
	u32 address_lo, address_hi, data;
};

const ComposeCase compose_cases[] = {
	{"processor 0", 0, 0x21, false, false, false, 0xfee00000u, 0, 0x21},
	{"physical destination in bits 19:12", 0x03, 0xef, false, false, false, 0xfee03000u, 0, 0xef},
	{"the last 8-bit destination", 0xff, 0x30, false, false, false, 0xfeeff000u, 0, 0x30},
	{"logical mode sets bit 2", 0x0f, 0x41, true, false, false, 0xfee0f004u, 0, 0x41},
	/* The hypervisor's extended ID: bits 14:8 go to address bits 11:5. */
	{"extended destination", 0x1234, 0x22, false, true, false, 0xfee34240u, 0, 0x22},
	{"largest extended destination", 0x7fff, 0xfe, false, true, false, 0xfeefffe0u, 0, 0xfe},
	/* A remapping unit's own interrupt carries the upper ID bits in the
	 * high address. */
	{"remapping unit", 0x12345678, 0x50, false, false, true, 0xfee78000u, 0x12345600u, 0x50},
};

TEST(MsiMessage, VectorDomainComposesAddressAndData)
{
	struct apic *saved_apic = apic;
	const bool saved_ext = virt_ext_dest_id;
	struct apic fake = *apic;

	apic = &fake;
	for (const ComposeCase &c : compose_cases) {
		SCOPED_TRACE(c.what);
		struct irq_cfg cfg = {c.dest, c.vector};
		struct msi_msg msg;

		fake.dest_mode_logical = c.logical;
		virt_ext_dest_id = c.ext_dest_id;
		memset(&msg, 0xa5, sizeof(msg));
		__irq_msi_compose_msg(&cfg, &msg, c.dmar);
		EXPECT_EQ(msg.address_lo, c.address_lo);
		EXPECT_EQ(msg.address_hi, c.address_hi);
		EXPECT_EQ(msg.data, c.data);
		/* The destination reads back from what was composed. */
		EXPECT_EQ(x86_msi_msg_get_destid(&msg, c.dmar), c.dmar ? c.dest : c.dest & 0xff);
	}
	apic = saved_apic;
	virt_ext_dest_id = saved_ext;
}

/* One function with a 64-bit MSI capability of four vectors and per-vector
 * masking, and an MSI-X table of eight entries in memory. */
struct PciMsi : testing::Test {
	static constexpr unsigned int kEntries = 8;
	static constexpr unsigned int kFirstIrq = 40;

	Tree tree;
	SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, &tree};
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	Function *f = nullptr;
	int msi = 0;
	/* One entry more than the table has, to show nothing runs past it. */
	u32 table[(kEntries + 1) * 4] = {};
	struct msi_desc desc = {};
	struct irq_common_data common = {};

	void SetUp() override
	{
		bus.ops = &sim_ops;
		bus.sysdata = &sd;
		f = tree.at(PCI_DEVFN(3, 0));
		f->ids(0x1234, 0x11e8, 0x00ff00);
		msi = f->add_cap(PCI_CAP_ID_MSI, 0x18);
		f->put(msi + PCI_MSI_FLAGS, 2, PCI_MSI_FLAGS_64BIT | PCI_MSI_FLAGS_MASKBIT | (2 << 1));
		f->mask(msi + PCI_MSI_FLAGS, 2, PCI_MSI_FLAGS_ENABLE | PCI_MSI_FLAGS_QSIZE);
		f->mask(msi + PCI_MSI_ADDRESS_LO, 4, 0xfffffffcu);
		f->mask(msi + PCI_MSI_ADDRESS_HI, 4, 0xffffffffu);
		f->mask(msi + PCI_MSI_DATA_64, 2, 0xffff);
		/* Only the four implemented vectors have mask bits. */
		f->mask(msi + PCI_MSI_MASK_64, 4, 0xf);
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(3, 0);
		dev.dev.init_name = "0000:00:03.0";
		dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
		dev.msi_cap = (u8)msi;
		dev.msix_base = table;
		spin_lock_init(&dev.msi_lock);
		for (unsigned int i = 0; i <= kEntries; i++) {
			table[i * 4 + 0] = 0xfee00000u + i;
			table[i * 4 + 1] = i;
			table[i * 4 + 2] = 0x4000 + i;
			table[i * 4 + 3] = 0;
		}
		desc.dev = &dev.dev;
		desc.irq = kFirstIrq;
		common.msi_desc = &desc;
	}

	void msi_desc_setup(bool can_mask)
	{
		desc.nvec_used = 4;
		desc.pci.msi_attrib.is_64 = 1;
		desc.pci.msi_attrib.multi_cap = 2;
		desc.pci.msi_attrib.can_mask = can_mask;
		desc.pci.mask_pos = (u8)(msi + PCI_MSI_MASK_64);
	}

	u32 ctrl(unsigned int entry) const { return table[entry * 4 + 3]; }

	/* The interrupt data of the descriptor's irq-th interrupt. */
	struct irq_data irqd(unsigned int irq)
	{
		struct irq_data d = {};

		d.irq = irq;
		d.common = &common;
		return d;
	}
};

TEST_F(PciMsi, EachVectorMasksItsOwnBitOfTheMaskRegister)
{
	msi_desc_setup(true);
	struct {
		unsigned int irq;
		bool mask;
		u32 reg;
	} steps[] = {
		{kFirstIrq + 1, true, 0x2}, {kFirstIrq + 3, true, 0xa}, {kFirstIrq + 0, true, 0xb},
		{kFirstIrq + 1, false, 0x9}, {kFirstIrq + 1, false, 0x9}, {kFirstIrq + 3, false, 0x1},
	};

	for (const auto &s : steps) {
		SCOPED_TRACE(testing::Message() << (s.mask ? "mask " : "unmask ") << s.irq);
		struct irq_data d = irqd(s.irq);

		if (s.mask)
			pci_msi_mask_irq(&d);
		else
			pci_msi_unmask_irq(&d);
		EXPECT_EQ(f->get(msi + PCI_MSI_MASK_64, 4), s.reg);
		/* The shadow is what the register holds: no read-back needed. */
		EXPECT_EQ(desc.pci.msi_mask, s.reg);
	}
}

TEST_F(PciMsi, AFunctionWithoutMaskBitsIsNeverWritten)
{
	msi_desc_setup(false);
	f->writes.clear();
	struct irq_data d = irqd(kFirstIrq + 2);

	pci_msi_mask_irq(&d);
	pci_msi_unmask_irq(&d);
	EXPECT_TRUE(f->writes.empty());
	EXPECT_EQ(desc.pci.msi_mask, 0u);
}

TEST_F(PciMsi, MessageGoesIntoTheCapabilityWithTheGrantedVectorCount)
{
	msi_desc_setup(true);
	desc.pci.msi_attrib.multiple = 2;
	struct msi_msg msg = {0xfee03000u, 0x1u, 0x4021};

	__pci_write_msi_msg(&desc, &msg);
	EXPECT_EQ(f->get(msi + PCI_MSI_ADDRESS_LO, 4), 0xfee03000u);
	EXPECT_EQ(f->get(msi + PCI_MSI_ADDRESS_HI, 4), 0x1u);
	EXPECT_EQ(f->get(msi + PCI_MSI_DATA_64, 2), 0x4021u);
	EXPECT_EQ((f->get(msi + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_QSIZE) >> 4, 2u);
	/* Writing the message does not enable MSI. */
	EXPECT_EQ(f->get(msi + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE, 0u);

	struct msi_msg back = {};
	__pci_read_msi_msg(&desc, &back);
	EXPECT_EQ(back.address_lo, msg.address_lo);
	EXPECT_EQ(back.address_hi, msg.address_hi);
	EXPECT_EQ(back.data, msg.data);
	EXPECT_EQ(desc.msg.data, msg.data);
}

TEST_F(PciMsi, MaskAllSetsTheMaskBitOfEveryTableEntryAndNothingElse)
{
	table[2 * 4 + 3] = 0x00ab0000;
	msix_mask_all(table, kEntries);
	for (unsigned int i = 0; i < kEntries; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(ctrl(i), PCI_MSIX_ENTRY_CTRL_MASKBIT);
		EXPECT_EQ(table[i * 4 + 0], 0xfee00000u + i);
		EXPECT_EQ(table[i * 4 + 2], 0x4000u + i);
	}
	EXPECT_EQ(ctrl(kEntries), 0u);
}

TEST_F(PciMsi, AnEntryMasksAndUnmasksAloneKeepingItsOtherControlBits)
{
	/* Bits above the mask bit belong to the device (steering tags). */
	table[5 * 4 + 3] = 0x00ab0000;
	desc.msi_index = 5;
	msix_prepare_msi_desc(&dev, &desc);
	ASSERT_TRUE(desc.pci.msi_attrib.can_mask);
	EXPECT_TRUE(desc.pci.msi_attrib.is_msix);
	EXPECT_EQ(desc.pci.msix_ctrl, 0x00ab0000u);

	struct irq_data d = irqd(kFirstIrq);
	pci_msi_mask_irq(&d);
	EXPECT_EQ(ctrl(5), 0x00ab0001u);
	pci_msi_unmask_irq(&d);
	EXPECT_EQ(ctrl(5), 0x00ab0000u);
	pci_msi_mask_irq(&d);
	for (unsigned int i = 0; i <= kEntries; i++) {
		if (i == 5)
			continue;
		EXPECT_EQ(ctrl(i), 0u) << "entry " << i;
	}
	EXPECT_EQ(table[5 * 4 + 2], 0x4005u);
}

TEST_F(PciMsi, PreparingAnEntryFollowsTheDeviceQuirkAndTheVirtualIndex)
{
	/* Some functions latch an entry only after its data word was written. */
	dev.dev_flags |= PCI_DEV_FLAGS_MSIX_TOUCH_ENTRY_DATA_FIRST;
	desc.msi_index = 1;
	msix_prepare_msi_desc(&dev, &desc);
	EXPECT_EQ(table[1 * 4 + 2], 0u);
	EXPECT_EQ(table[0 * 4 + 2], 0x4000u);

	/* An index beyond the table has no entry to mask. */
	struct msi_desc virt = {};
	virt.dev = &dev.dev;
	virt.msi_index = kEntries;
	virt.pci.msi_attrib.is_virtual = 1;
	virt.pci.msix_ctrl = 0x5;
	msix_prepare_msi_desc(&dev, &virt);
	EXPECT_FALSE(virt.pci.msi_attrib.can_mask);
	EXPECT_EQ(virt.pci.msix_ctrl, 0u);
	common.msi_desc = &virt;
	struct irq_data d = irqd(kFirstIrq);
	pci_msi_mask_irq(&d);
	EXPECT_EQ(ctrl(kEntries), 0u);
}

TEST_F(PciMsi, AMessageReachesAnUnmaskedEntryWhichStaysUnmasked)
{
	desc.msi_index = 3;
	msix_prepare_msi_desc(&dev, &desc);
	struct msi_msg msg = {0xfee01000u, 0, 0x33};

	__pci_write_msi_msg(&desc, &msg);
	EXPECT_EQ(table[3 * 4 + 0], 0xfee01000u);
	EXPECT_EQ(table[3 * 4 + 1], 0u);
	EXPECT_EQ(table[3 * 4 + 2], 0x33u);
	EXPECT_EQ(ctrl(3), 0u);
	EXPECT_EQ(desc.pci.msix_ctrl, 0u);

	/* Out of D0 the function is left alone; the message is kept for the
	 * restore after its return. */
	struct msi_msg later = {0xfee02000u, 0, 0x44};
	dev.current_state = PCI_D3hot;
	__pci_write_msi_msg(&desc, &later);
	EXPECT_EQ(table[3 * 4 + 0], 0xfee01000u);
	EXPECT_EQ(table[3 * 4 + 2], 0x33u);
	EXPECT_EQ(desc.msg.address_lo, 0xfee02000u);
	EXPECT_EQ(desc.msg.data, 0x44u);
}

} // namespace pci_msi_test
