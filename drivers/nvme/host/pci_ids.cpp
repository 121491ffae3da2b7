// SPDX-License-Identifier: GPL-2.0
/*
 * The PCI functions the "nvme" driver binds and the quirks each starts
 * with. Rows are matched in order on vendor and device (any subsystem);
 * the last row takes any NVM Express function by its class.
 */
#include <korvu/dmi.h>
#include <korvu/nvme.h>
#include <korvu/pci.h>
#include <korvu/string.h>

// Supplies the quirk bits for a PCI NVMe controller from two sources: a fixed table keyed on
// vendor and device, and a set of cases that also look at the DMI strings of the machine.
// nvme_pci_id_quirks scans the table in order, while nvme_pci_platform_quirks reads DMI only
// through the lookup function its caller passes in. Both return a mask of NVME_QUIRK_ bits, with 0
// when nothing applies, and neither changes any state.
#define NVME_ROW(v, d, q) {PCI_DEVICE(v, d), .driver_data = (q)}

namespace {
// The short names are bit masks, so rows combine them with OR. This one holds two quirks: the row
// for 0x8086/0x0a54, SD | NQ | BN, therefore names four.
constexpr unsigned long SD = NVME_QUIRK_STRIPE_SIZE | NVME_QUIRK_DEALLOCATE_ZEROES;
constexpr unsigned long WZ = NVME_QUIRK_DISABLE_WRITE_ZEROES;
constexpr unsigned long BN = NVME_QUIRK_BOGUS_NID;
constexpr unsigned long NQ = NVME_QUIRK_IGNORE_DEV_SUBNQN;
constexpr unsigned long DP = NVME_QUIRK_NO_DEEPEST_PS;
constexpr unsigned long RDY = NVME_QUIRK_DELAY_BEFORE_CHK_RDY;
constexpr unsigned long ND = NVME_QUIRK_NO_NS_DESC_LIST;
constexpr unsigned long MSI = NVME_QUIRK_BROKEN_MSI;
} // namespace

// Order matters because the first match wins: a row for a particular device belongs above the
// class row, and the empty row must stay last because it ends the scan.
extern "C" const struct pci_device_id nvme_id_table[] = {
	NVME_ROW(0x8086, 0x0953, SD),
	NVME_ROW(0x8086, 0x0a53, SD),
	NVME_ROW(0x8086, 0x0a54, SD | NQ | BN),
	NVME_ROW(0x8086, 0x0a55, SD),
	NVME_ROW(0x8086, 0xf1a5, DP | NVME_QUIRK_MEDIUM_PRIO_SQ | WZ | NVME_QUIRK_NO_TEMP_THRESH_CHANGE),
	NVME_ROW(0x8086, 0xf1a6, NQ),
	NVME_ROW(0x8086, 0x5845, NVME_QUIRK_IDENTIFY_CNS | WZ | BN),
	NVME_ROW(0x126f, 0x1001, DP | NQ),
	NVME_ROW(0x126f, 0x2262, DP | BN),
	NVME_ROW(0x126f, 0x2263, ND | BN),
	NVME_ROW(0x1bb1, 0x0100, RDY | ND),
	NVME_ROW(0x1c58, 0x0003, RDY),
	NVME_ROW(0x1c58, 0x0023, RDY),
	NVME_ROW(0x1c5f, 0x0540, RDY),
	NVME_ROW(0x144d, 0xa821, RDY),
	NVME_ROW(0x144d, 0xa822, RDY | NQ | WZ),
	NVME_ROW(0x1987, 0x5012, BN),
	NVME_ROW(0x1987, 0x5016, NQ | BN),
	NVME_ROW(0x1987, 0x5019, WZ),
	NVME_ROW(0x1987, 0x5021, WZ),
	NVME_ROW(0x1b4b, 0x1092, NQ | ND),
	NVME_ROW(0x1cc1, 0x33f8, BN),
	NVME_ROW(0x1cc1, 0x8201, DP | NQ),
	NVME_ROW(0x1cc1, 0x5350, BN),
	NVME_ROW(0x1344, 0x5407, NQ),
	NVME_ROW(0x1344, 0x6001, BN),
	NVME_ROW(0x1c5c, 0x1504, WZ),
	NVME_ROW(0x1c5c, 0x174a, BN),
	NVME_ROW(0x1c5c, 0x1d59, WZ),
	NVME_ROW(0x15b7, 0x2001, WZ),
	NVME_ROW(0x15b7, 0x5008, MSI),
	NVME_ROW(0x15b7, 0x5009, DP | MSI),
	NVME_ROW(0x1d97, 0x2263, WZ),
	NVME_ROW(0x1d97, 0x2269, NQ | BN),
	NVME_ROW(0x1d97, 0x1d97, BN),
	NVME_ROW(0x144d, 0xa80b, WZ | BN),
	NVME_ROW(0x144d, 0xa809, WZ),
	NVME_ROW(0x144d, 0xa802, BN),
	NVME_ROW(0x1cc4, 0x6303, WZ),
	NVME_ROW(0x1cc4, 0x6302, WZ),
	NVME_ROW(0x2646, 0x2262, DP),
	NVME_ROW(0x2646, 0x2263, DP),
	NVME_ROW(0x2646, 0x5013, NVME_QUIRK_NO_SECONDARY_TEMP_THRESH),
	NVME_ROW(0x2646, 0x5018, WZ),
	NVME_ROW(0x2646, 0x5016, WZ),
	NVME_ROW(0x2646, 0x501a, WZ),
	NVME_ROW(0x2646, 0x501b, WZ),
	NVME_ROW(0x2646, 0x501e, WZ),
	NVME_ROW(0x2646, 0x502f, WZ),
	NVME_ROW(0x1fa0, 0x2283, NVME_QUIRK_NO_SECONDARY_TEMP_THRESH),
	NVME_ROW(0x1e49, 0x0021, DP),
	NVME_ROW(0x1e49, 0x0041, DP),
	NVME_ROW(0x025e, 0xf1ac, DP),
	NVME_ROW(0x1f40, 0x1202, BN),
	NVME_ROW(0x1f40, 0x5236, BN),
	NVME_ROW(0x1e4b, 0x1001, BN),
	NVME_ROW(0x1e4b, 0x1002, BN),
	NVME_ROW(0x1e4b, 0x1202, BN),
	NVME_ROW(0x1e4b, 0x1602, BN),
	NVME_ROW(0x1dbe, 0x5216, BN),
	NVME_ROW(0x1dbe, 0x5236, BN),
	NVME_ROW(0xc0a9, 0x540a, BN),
	NVME_ROW(0x10ec, 0x5762, NQ | BN),
	NVME_ROW(0x10ec, 0x5763, BN),
	NVME_ROW(0x10ec, 0x5765, BN),
	NVME_ROW(0x1b36, 0x0010, BN),
	NVME_ROW(0x1217, 0x8760, NVME_QUIRK_DMAPOOL_ALIGN_512),
	NVME_ROW(0x1d0f, 0x0061, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x1d0f, 0x0065, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x1d0f, 0x8061, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x1d0f, 0xcd00, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x1d0f, 0xcd01, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x1d0f, 0xcd02, NVME_QUIRK_DMA_ADDRESS_BITS_48),
	NVME_ROW(0x106b, 0x2001, NVME_QUIRK_QDEPTH_ONE | NVME_QUIRK_SINGLE_VECTOR),
	NVME_ROW(0x106b, 0x2003, 0),
	NVME_ROW(0x106b, 0x2005,
		 NVME_QUIRK_IDENTIFY_CNS | NVME_QUIRK_SINGLE_VECTOR | NVME_QUIRK_128_BYTES_SQES |
			 NVME_QUIRK_SHARED_TAGS | NVME_QUIRK_SKIP_CID_GEN),
	{PCI_DEVICE_CLASS(0x010802, 0xffffff)},
	{},
};

// Walks the table by hand for an exact vendor and device pair; 0x8086/0x0a54 stops at the third
// row and gets SD | NQ | BN.
unsigned long nvme_pci_id_quirks(u16 vendor, u16 device)
{
	// class_mask is tested along with vendor so that a row matching by class cannot be taken for
	// the end; the all-zero row stops the loop.
	for (const struct pci_device_id *id = nvme_id_table; id->vendor || id->class_mask; id++)
		if (id->vendor == vendor && id->device == device)
			return id->driver_data;
	// A caller cannot tell this from a row whose quirks are 0, such as 0x106b/0x2003.
	return 0;
}

namespace {

// A field the lookup returns as null counts as no match. The comparison is exact, case included,
// which is why near-identical board names are listed separately.
bool dmi_is(const char *(*dmi)(int field), enum dmi_field f, const char *str)
{
	const char *v = dmi(f);
	return v && !strcmp(v, str);
}

// strs must end in nullptr, as no length is passed; an empty list gives false.
bool dmi_is_any(const char *(*dmi)(int field), enum dmi_field f, const char *const *strs)
{
	for (; *strs; strs++)
		if (dmi_is(dmi, f, *strs))
			return true;
	return false;
}

} // namespace

// Vendor and device select at most one branch, and its DMI test then decides. A branch whose test
// fails returns nothing itself, so control still reaches the board check at the end.
unsigned long nvme_pci_platform_quirks(u16 vendor, u16 device, const char *(*dmi)(int field))
{
	static const char *const dell_9550[] = {"XPS 15 9550", "Precision 5510", nullptr};
	static const char *const asus_boards[] = {"PRIME B350M-A", "PRIME Z370-A", nullptr};
	static const char *const tuxedo_2646[] = {"NS5X_NS7XAU", "NS5x_7xAU", "NS5x_7xPU", "PH4PRX1_PH6PRX1", nullptr};
	static const char *const tuxedo_a80d[] = {"DN50Z-140HC-YD", "GMxPXxx", "GXxMRXx", "NS5X_NS7XAU", "PH4PG31",
						  "PH4PRX1_PH6PRX1", "PH6PG01_PH6PG71", nullptr};
	/* The first case that matches is the only one. */
	if (vendor == 0x144d && device == 0xa802) {
		// Both strings have to match: 0x144d/0xa802 in a "Dell Inc." "Precision 5510" gets the
		// quirk, while another Dell product goes on to the last check.
		if (dmi_is(dmi, DMI_SYS_VENDOR, "Dell Inc.") && dmi_is_any(dmi, DMI_PRODUCT_NAME, dell_9550))
			return NVME_QUIRK_NO_DEEPEST_PS;
	} else if (vendor == 0x144d && device == 0xa804) {
		if (dmi_is(dmi, DMI_BOARD_VENDOR, "ASUSTeK COMPUTER INC.") && dmi_is_any(dmi, DMI_BOARD_NAME, asus_boards))
			return NVME_QUIRK_NO_APST;
	} else if ((vendor == 0x144d && (device == 0xa801 || device == 0xa808 || device == 0xa809)) ||
		   (vendor == 0x1e0f && device == 0x0001)) {
		if (dmi_is(dmi, DMI_BOARD_VENDOR, "LENOVO") && dmi_is(dmi, DMI_BOARD_NAME, "LNVNB161216"))
			return NVME_QUIRK_SIMPLE_SUSPEND;
	} else if (vendor == 0x2646 && (device == 0x2263 || device == 0x500f)) {
		if (dmi_is_any(dmi, DMI_BOARD_NAME, tuxedo_2646))
			return NVME_QUIRK_FORCE_NO_SIMPLE_SUSPEND;
	} else if (vendor == 0x144d && device == 0xa80d) {
		if (dmi_is_any(dmi, DMI_BOARD_NAME, tuxedo_a80d))
			return NVME_QUIRK_FORCE_NO_SIMPLE_SUSPEND;
	}
	// Depends on the board alone, whatever the controller, but is reached only when no branch
	// above has returned.
	if (dmi_is(dmi, DMI_BOARD_NAME, "LXKT-ZXEG-N6"))
		return NVME_QUIRK_NO_APST;
	return 0;
}
