// The x86 chipset fixups over simulated PCI functions: forcing the HPET
// on for each south-bridge family (and again at resume), the interrupt
// balancing and scrubbing corrections. Each case runs in a process of its
// own: the forced address and resume type are kept for the life of the
// system.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/acpi.h>
#include <arch/setup.h>
#include <korvu/hpet.h>
#include <korvu/interrupt.h>
#include <korvu/pci.h>

#include "sim_bus.h"

namespace x86_quirks_test {
namespace {

using pci_sim::Function;
using pci_sim::SimSysdata;
using pci_sim::Tree;
using x86_sim_bus::SimBus;

constexpr u64 RCBA = 0xfed1c000;

class ChipsetQuirks : public testing::Test, protected SimBus {
protected:
	void SetUp() override
	{
		hpet_address = 0;
		force_hpet_address = 0;
		force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
		hpet_force_user = false;
		host_set_firmware_memory(RCBA, sizeof(rcba), rcba);
	}
	void TearDown() override { host_set_firmware_memory(RCBA, sizeof(rcba), nullptr); }
	u32 hptc() const { return *(const u32 *)(rcba + 0x3404); }

	alignas(8) u8 rcba[0x4000] = {};
};

/* The firmware already switched it on: the address is taken and nothing
 * is repeated at resume. */
TEST_F(ChipsetQuirks, IchAlreadyEnabled)
{
	struct pci_dev *d = dev(PCI_DEVFN(31, 0), 0x8086, 0x27b8);

	tree.at(d->devfn)->put(0xf0, 4, (u32)RCBA | 1);
	*(u32 *)(rcba + 0x3404) = 0x80 | 2;
	ich_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0xfed02000u);
	EXPECT_EQ(force_hpet_resume_type, NONE_FORCE_HPET_RESUME);
}

TEST_F(ChipsetQuirks, IchForcedOnAndAgainAtResume)
{
	struct pci_dev *d = dev(PCI_DEVFN(31, 0), 0x8086, 0x2916);

	tree.at(d->devfn)->put(0xf0, 4, (u32)RCBA);
	*(u32 *)(rcba + 0x3404) = 1;
	ich_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0xfed01000u);
	EXPECT_EQ(force_hpet_resume_type, ICH_FORCE_HPET_RESUME);
	EXPECT_EQ(hptc(), 0x81u);

	/* Suspend lost the enable bit. */
	*(u32 *)(rcba + 0x3404) = 1;
	force_hpet_resume();
	EXPECT_EQ(hptc(), 0x81u);

	/* A second matching chipset changes nothing. */
	struct pci_dev *other = dev(PCI_DEVFN(30, 0), 0x8086, 0x2670);
	tree.at(other->devfn)->put(0xf0, 4, (u32)RCBA);
	*(u32 *)(rcba + 0x3404) = 0x80 | 3;
	ich_force_enable_hpet(other);
	EXPECT_EQ(force_hpet_address, 0xfed01000u);
}

TEST_F(ChipsetQuirks, IchWithoutRootComplexBase)
{
	struct pci_dev *d = dev(PCI_DEVFN(31, 0), 0x8086, 0x2916);

	ich_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0u);
	/* Already known from ACPI: nothing is read at all. */
	hpet_address = 0xfed00000;
	tree.at(d->devfn)->put(0xf0, 4, (u32)RCBA);
	ich_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0u);
	EXPECT_EQ(hptc(), 0u);
}

TEST_F(ChipsetQuirks, OldIchForcedOn)
{
	struct pci_dev *d = dev(PCI_DEVFN(31, 0), 0x8086, 0x24d0);

	tree.at(d->devfn)->put(0xd0, 4, 3u << 15);
	old_ich_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0xfed00000u);
	EXPECT_EQ(force_hpet_resume_type, OLD_ICH_FORCE_HPET_RESUME);
	EXPECT_EQ(tree.at(d->devfn)->get(0xd0, 4), 1u << 17);

	/* The user variant waits for "hpet=force". */
	force_hpet_address = 0;
	struct pci_dev *u = dev(PCI_DEVFN(30, 0), 0x8086, 0x25a1);
	old_ich_force_enable_hpet_user(u);
	EXPECT_EQ(force_hpet_address, 0u);
	hpet_force_user = true;
	old_ich_force_enable_hpet_user(u);
	EXPECT_EQ(force_hpet_address, 0xfed00000u);
}

/* Without "hpet=force" the VT8237 only says so, even with its HPET on. */
TEST_F(ChipsetQuirks, Vt8237NeedsTheOption)
{
	LogCapture log;
	struct pci_dev *d = dev(PCI_DEVFN(17, 0), 0x1106, 0x3227);

	tree.at(d->devfn)->put(0x68, 4, 0xfed00080);
	vt8237_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0u);
	EXPECT_NE(log.text().find("HPET not enabled in BIOS. You might try hpet=force boot option"), std::string::npos)
		<< log.text();
	hpet_force_user = true;
	vt8237_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0xfed00000u);
	EXPECT_EQ(force_hpet_resume_type, NONE_FORCE_HPET_RESUME);
}

TEST_F(ChipsetQuirks, NvidiaForcedAndResumed)
{
	struct pci_dev *d = dev(PCI_DEVFN(1, 0), 0x10de, 0x0364);

	hpet_force_user = true;
	nvidia_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0xfed00000u);
	EXPECT_EQ(force_hpet_resume_type, NVIDIA_FORCE_HPET_RESUME);
	tree.at(d->devfn)->put(0x44, 4, 0);
	force_hpet_resume();
	EXPECT_EQ(tree.at(d->devfn)->get(0x44, 4), 0xfed00001u);
}

/* An SB400 of revision 0x81: the revision is read, nothing else. */
TEST_F(ChipsetQuirks, AtiBeforeRevision82)
{
	struct pci_dev *d = dev(PCI_DEVFN(20, 0), 0x1002, 0x4372, 0x81);
	Function *f = tree.at(d->devfn);

	hpet_force_user = true;
	ati_force_enable_hpet(d);
	EXPECT_EQ(force_hpet_address, 0u);
	EXPECT_EQ(f->get(0x14, 4), 0u);
	EXPECT_NE(f->get(0x70, 4) & 0x100, 0u);
}

TEST_F(ChipsetQuirks, E6xxAndHpetMsi)
{
	e6xx_force_enable_hpet(dev(PCI_DEVFN(31, 0), 0x8086, 0x8183));
	EXPECT_EQ(force_hpet_address, 0xfed00000u);
	hpet_msi_disable = false;
	force_disable_hpet_msi(dev(PCI_DEVFN(20, 0), 0x1002, 0x4385));
	EXPECT_TRUE(hpet_msi_disable);
	hpet_msi_disable = false;
}

struct IrqBalanceCase {
	const char *name;
	u8 rev;
	u16 dev8_word;
	int no_affinity;
};

TEST_F(ChipsetQuirks, IntelIrqBalance)
{
	const IrqBalanceCase cases[] = {
		{"revision 0x0a is left alone", 0x0a, 0, 0},
		{"revision 9 with the routing bit clear", 0x09, 0, 1},
		{"revision 9 with the routing bit set", 0x09, 1u << 13, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Tree t;
		SimSysdata s = {{0, -1, nullptr, nullptr, nullptr}, &t};
		bus.sysdata = &s;
		struct pci_dev *d = dev(PCI_DEVFN(0, 0), 0x8086, 0x3590, c.rev);
		Function *mch = t.at(d->devfn);
		mch->ids(0x8086, 0x3590, 0x060000);
		mch->wmask[0xf4] = 0xff;
		t.at(PCI_DEVFN(8, 0))->put(0x4c, 2, c.dev8_word);
		no_irq_affinity = 0;
		LogCapture log;

		quirk_intel_irqbalance(d);
		EXPECT_EQ(no_irq_affinity, c.no_affinity);
		EXPECT_EQ(log.text().find("disabling irq balancing and affinity") != std::string::npos,
			  c.no_affinity == 1);
		/* The access bit is put back as it was. */
		EXPECT_EQ(mch->get(0xf4, 1), 0u);
		if (c.rev > 9)
			EXPECT_TRUE(mch->writes.empty());
		bus.sysdata = &sd;
	}
	no_irq_affinity = 0;
}

TEST_F(ChipsetQuirks, AmdScrubbingOff)
{
	struct pci_dev *d = dev(PCI_DEVFN(24, 3), 0x1022, 0x1533);
	Function *f = tree.at(d->devfn);

	f->put(0x58, 4, 0xabcd0015);
	f->put(0x5c, 4, 0x00000003);
	amd_disable_seq_and_redirect_scrub(d);
	EXPECT_EQ(f->get(0x58, 4), 0xabcd0000u);
	EXPECT_EQ(f->get(0x5c, 4), 0x00000002u);
	/* Already off: nothing written. */
	f->writes.clear();
	amd_disable_seq_and_redirect_scrub(d);
	EXPECT_TRUE(f->writes.empty());
}

} // namespace
} // namespace x86_quirks_test
