// What a PCI Express link can do and does now, the bandwidth that reaches
// a function through every link above it, and the waits for a link to
// train, come up or go down.
//
// The Link Control update is locked (ASPM and hot-plug change other bits
// of it); the polls sleep in 1 ms steps against the tick counter.
#include <korvu/delay.h>
#include <korvu/timer.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/pci.h>
#include <korvu/printk.h>

#include "pci.h"

namespace {

constexpr int PCIE_LINK_RETRAIN_TIMEOUT_MS = 1000;
/* What a port needs after its link came up before it may be used. */
constexpr int PCIE_RESET_CONFIG_WAIT_MS = 100;
/* Data Link Layer Link Active may take up to 20 ms to be reported. */
constexpr int PCIE_LINK_WAIT_MS = 20;

/* Per-lane bandwidth after the encoding overhead, and the signalling
 * rate, in Mb/s from 2.5 GT/s up. */
u32 pcie_speed2mbs_enc(enum pci_bus_speed speed)
{
	switch (speed) {
	case PCIE_SPEED_2_5GT:
		return 2000;
	case PCIE_SPEED_5_0GT:
		return 4000;
	case PCIE_SPEED_8_0GT:
		return 7876;
	case PCIE_SPEED_16_0GT:
		return 15753;
	case PCIE_SPEED_32_0GT:
		return 31507;
	case PCIE_SPEED_64_0GT:
		return 64000;
	default:
		return 0;
	}
}

int pcie_dev_speed_mbps(enum pci_bus_speed speed)
{
	switch (speed) {
	case PCIE_SPEED_2_5GT:
		return 2500;
	case PCIE_SPEED_5_0GT:
		return 5000;
	case PCIE_SPEED_8_0GT:
		return 8000;
	case PCIE_SPEED_16_0GT:
		return 16000;
	case PCIE_SPEED_32_0GT:
		return 32000;
	case PCIE_SPEED_64_0GT:
		return 64000;
	default:
		return -EINVAL;
	}
}

/* The highest speed of a Supported Link Speeds vector. */
enum pci_bus_speed pcie_speed_of_vector(u8 speeds)
{
	if (!speeds)
		return PCI_SPEED_UNKNOWN;
	return (enum pci_bus_speed)(PCIE_SPEED_2_5GT + fls(speeds) - 2);
}

} // namespace

extern "C" {


u8 pcie_get_supported_speeds(struct pci_dev *dev)
{
	u32 lnkcap2, lnkcap;
	u8 speeds;

	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &lnkcap2);
	speeds = (u8)(lnkcap2 & PCI_EXP_LNKCAP2_SLS);

	/* Nothing above what the port admits in Max Link Speed. */
	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	speeds &= (u8)(((2u << (lnkcap & PCI_EXP_LNKCAP_SLS)) - 1) & 0xfe);

	if (speeds)
		return speeds;

	/* A port older than Link Capabilities 2. */
	if ((lnkcap & PCI_EXP_LNKCAP_SLS) == 2)
		return 0x06;
	if ((lnkcap & PCI_EXP_LNKCAP_SLS) == 1)
		return 0x02;
	return 0;
}

enum pci_bus_speed pcie_get_speed_cap(struct pci_dev *dev) { return pcie_speed_of_vector(dev->supported_speeds); }

enum pcie_link_width pcie_get_width_cap(struct pci_dev *dev)
{
	u32 lnkcap;

	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	if (lnkcap)
		return (enum pcie_link_width)((lnkcap & PCI_EXP_LNKCAP_MLW) >> 4);
	return PCIE_LNK_WIDTH_UNKNOWN;
}

u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, enum pci_bus_speed *speed,
			     enum pcie_link_width *width)
{
	u16 lnksta;
	enum pci_bus_speed next_speed;
	enum pcie_link_width next_width;
	u32 bw, next_bw;

	if (speed)
		*speed = PCI_SPEED_UNKNOWN;
	if (width)
		*width = PCIE_LNK_WIDTH_UNKNOWN;

	bw = 0;
	while (dev) {
		pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);

		next_speed = (enum pci_bus_speed)pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS];
		next_width = (enum pcie_link_width)((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
		next_bw = (u32)next_width * pcie_speed2mbs_enc(next_speed);

		/* Among equal links the one nearer the root is the limit. */
		if (!bw || next_bw <= bw) {
			bw = next_bw;
			if (limiting_dev)
				*limiting_dev = dev;
			if (speed)
				*speed = next_speed;
			if (width)
				*width = next_width;
		}

		dev = pci_upstream_bridge(pci_physfn(dev));
	}
	return bw;
}

int pcie_link_speed_mbps(struct pci_dev *pdev)
{
	u16 lnksta;
	int err;

	err = pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnksta);
	if (err)
		return err;

	return pcie_dev_speed_mbps((enum pci_bus_speed)pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS]);
}

void __pcie_print_link_status(struct pci_dev *dev, bool verbose)
{
	enum pcie_link_width width, width_cap;
	enum pci_bus_speed speed, speed_cap;
	struct pci_dev *limiting_dev = nullptr;
	u32 bw_avail, bw_cap;

	speed_cap = pcie_get_speed_cap(dev);
	width_cap = pcie_get_width_cap(dev);
	bw_cap = 0;
	if (speed_cap != PCI_SPEED_UNKNOWN && width_cap != PCIE_LNK_WIDTH_UNKNOWN)
		bw_cap = (u32)width_cap * pcie_speed2mbs_enc(speed_cap);
	bw_avail = pcie_bandwidth_available(dev, &limiting_dev, &speed, &width);

	if (bw_avail >= bw_cap && verbose)
		pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", bw_cap / 1000, bw_cap % 1000,
			 pci_speed_string(speed_cap), width_cap);
	else if (bw_avail < bw_cap)
		pci_info(dev,
			 "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s with %s x%d link)\n",
			 bw_avail / 1000, bw_avail % 1000, pci_speed_string(speed), width,
			 limiting_dev ? pci_name(limiting_dev) : "<unknown>", bw_cap / 1000, bw_cap % 1000,
			 pci_speed_string(speed_cap), width_cap);
}

void pcie_print_link_status(struct pci_dev *dev) { __pcie_print_link_status(dev, true); }

int pcie_wait_for_link_status(struct pci_dev *pdev, bool use_lt, bool active)
{
	u16 lnksta_mask, lnksta_match;
	unsigned long end_jiffies;
	u16 lnksta;

	lnksta_mask = use_lt ? PCI_EXP_LNKSTA_LT : PCI_EXP_LNKSTA_DLLLA;
	lnksta_match = active ? lnksta_mask : 0;

	end_jiffies = jiffies + msecs_to_jiffies(PCIE_LINK_RETRAIN_TIMEOUT_MS);
	do {
		pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnksta);
		if ((lnksta & lnksta_mask) == lnksta_match)
			return 0;
		msleep(1);
	} while (time_before(jiffies, end_jiffies));

	return -ETIMEDOUT;
}

int pcie_retrain_link(struct pci_dev *pdev, bool use_lt)
{
	int rc;

	/* A retrain asked for while training would be lost. */
	rc = pcie_wait_for_link_status(pdev, true, false);
	if (rc)
		return rc;

	pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_LNKCTL, 0, PCI_EXP_LNKCTL_RL);
	if (pdev->clear_retrain_link) {
		/* Some ports keep retraining while the bit stays set. */
		pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RL, 0);
	}

	rc = pcie_wait_for_link_status(pdev, use_lt, !use_lt);

	/* The retrain itself set Link Bandwidth Management Status. */
	pcie_capability_write_word(pdev, PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_LBMS);
	return rc;
}

bool pcie_wait_for_link(struct pci_dev *pdev, bool active)
{
	int rc;

	/* Without Data Link Layer Link Active reporting: wait the longest. */
	if (!pdev->link_active_reporting) {
		msleep(PCIE_LINK_RETRAIN_TIMEOUT_MS + PCIE_RESET_CONFIG_WAIT_MS);
		return true;
	}

	if (active)
		msleep(PCIE_LINK_WAIT_MS);
	rc = pcie_wait_for_link_status(pdev, false, active);
	if (active) {
		if (rc)
			rc = pcie_failed_link_retrain(pdev) ? 0 : -ETIMEDOUT;
		if (rc)
			return false;

		msleep(PCIE_RESET_CONFIG_WAIT_MS);
		return true;
	}

	if (rc)
		return false;
	return true;
}

} // extern "C"
