/* The PCI core: functions (pci_dev), buses (pci_bus), host bridges and the
 * drivers that bind to functions.
 *
 * A host bridge owns one root bus; each PCI-to-PCI or CardBus bridge on a
 * bus owns the secondary bus below it. Every function is a device of the
 * bus type "pci", named "%04x:%02x:%02x.%d" (domain, bus, device,
 * function). The bus and device lists change under pci_bus_sem (write);
 * scans, hot-adds and removals run under pci_rescan_remove_lock. The
 * configuration accessors are in drivers/pci/access.cpp, the x86 access
 * methods behind the root buses in arch/x86/pci. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/platform_device.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/pci_ids.h>
#include <uapi/korvu/pci_regs.h>

struct irq_domain;
struct hotplug_slot;
struct pci_slot;
struct proc_dir_entry;
struct pci_vpd;
struct pci_sriov;
struct pci_doe_mb;

// Both parts are masked before packing, so the result stays within 0 to 255 and an out-of-range
// argument wraps without notice. Device 3, function 2 gives (3 << 3) | 2 = 0x1a, while device 32
// turns into device 0.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
// Undoes the packing: 0x1a >> 3 gives device 3, and PCI_FUNC takes the low three bits, 2.
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
// Takes the 16-bit identifier that PCI_DEVID builds, not a devfn. For 0x021a it gives bus 2.
#define PCI_BUS_NUM(x) (((x) >> 8) & 0xff)
// devfn is ORed in without a mask, so a value above 0xff would spill into the bus number. Bus 2
// with devfn 0x1a gives 0x021a. The expression has type int; pci_dev_id narrows it to u16.
#define PCI_DEVID(bus, devfn) ((((u16)(bus)) << 8) | (devfn))

/* Result codes of configuration accesses; a failed read gives all ones. */
#define PCI_CFG_OK 0x00
// The failure codes are positive, which keeps them apart from negative errno values. A test such
// as "ret < 0" therefore misses them: compare with PCI_CFG_OK, or convert with
// pcibios_err_to_errno first.
#define PCI_CFG_FUNC_UNSUPPORTED 0x81
#define PCI_CFG_BAD_VENDOR 0x83
#define PCI_CFG_NO_DEVICE 0x86
#define PCI_CFG_BAD_REGISTER 0x87
#define PCI_CFG_SET_FAILED 0x88
#define PCI_CFG_BUFFER_SMALL 0x89

/* A configuration-access result code as an error number. */
static inline int pcibios_err_to_errno(int err)
{
	// Zero and negative values pass through unchanged, so a raw method's errno survives and
	// converting a result twice does no harm.
	if (err <= PCI_CFG_OK)
		return err;
	// The cases use bare numbers because 0x82, 0x84 and 0x85 have no PCI_CFG_ name in this header.
	// As an example, PCI_CFG_NO_DEVICE (0x86) becomes -ENODEV.
	switch (err) {
	case 0x81:
		return -ENOENT;
	case 0x82:
		return -ERANGE;
	case 0x83:
		return -ENOTTY;
	case 0x84:
	case 0x85:
		return -ERANGE;
	case 0x86:
		return -ENODEV;
	case 0x87:
		return -EFAULT;
	case 0x88:
		return -EIO;
	case 0x89:
		return -ENOSPC;
	}
	// Unlisted positive codes end here, so the function never returns a positive value and its
	// callers can test for "< 0".
	return -ERANGE;
}

// Kept at 64 bits so that a cast can narrow it to the width of whatever was read.
#define PCI_ERROR_RESPONSE (~0ULL)
// The cast follows the type of val, so a u16 is compared with 0xffff and a u32 with 0xffffffff.
// Pass a variable as wide as the access: a byte value of 0xff held in a u32 does not match. A
// match is a hint and no proof, since a working register may hold all ones. typeof does not
// evaluate its operand here, so val is evaluated once.
#define PCI_POSSIBLE_ERROR(val) ((val) == ((typeof(val))PCI_ERROR_RESPONSE))

/* Resource slots of a function: 0-5 BARs, 6 the expansion ROM, 7-12 the
 * SR-IOV BARs, 13-16 the bridge windows. */
enum {
	// These values index pci_dev.resource directly, so renumbering a slot moves it for each user
	// of that array.
	PCI_STD_RESOURCES = 0,
	PCI_STD_RESOURCE_END = 5,
	PCI_ROM_RESOURCE = 6,
	PCI_IOV_RESOURCES = 7,
	PCI_IOV_RESOURCE_END = 12,
	PCI_BRIDGE_RESOURCES = 13,
	PCI_BRIDGE_RESOURCE_END = 16,
	// One past the last slot. It sizes pci_dev.resource and bounds pci_dev_for_each_resource, so
	// it has to grow with the list.
	PCI_NUM_RESOURCES = 17,
	// Absolute slot numbers, ready for use as indexes into pci_dev.resource.
	// pci_resource_bridge_window instead counts from 0 within the windows.
	PCI_BRIDGE_IO_WINDOW = 13,
	PCI_BRIDGE_MEM_WINDOW = 14,
	PCI_BRIDGE_PREF_MEM_WINDOW = 15,
};
// These three counts follow from the slot ranges above and must change with them: 5 - 0 + 1 = 6
// BARs, 16 - 13 + 1 = 4 bridge windows, 12 - 7 + 1 = 6 SR-IOV BARs.
#define PCI_STD_NUM_BARS 6
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_SRIOV_NUM_BARS 6

/* PCI-specific low bits of a resource's flags. */
#define IORES_F_ROM_ENABLE 0x00000001
#define IORES_F_ROM_SHADOW 0x00000002
#define IORES_F_PCI_FIXED 0x00000010
#define IORES_F_PCI_EA_BEI 0x00000020
/* Bus-number ranges keep the fixed bit on root buses. */

/* Power states of a function. */
typedef int pci_power_t;
// A higher number from D0 to D3cold means a deeper sleep, so these states can be compared by size.
// D0 to D3hot equal the two-bit state field of the Power Management control register; D3cold and
// PCI_UNKNOWN do not fit in that field and can't be written there.
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
// Negative, so it cannot be mistaken for a state. This depends on pci_power_t being a signed type.
#define PCI_POWER_ERROR (-1)

/* Channel states: what error recovery knows of the link to a function. */
typedef unsigned int pci_channel_state_t;
enum {
	// Counting starts at 1, so a zeroed error_state equals none of the three. Code that means
	// "working" has to store pci_channel_io_normal explicitly.
	pci_channel_io_normal = 1,
	pci_channel_io_frozen = 2,
	pci_channel_io_perm_failure = 3,
};

/* Bus flags. */
typedef unsigned short pci_bus_flags_t;
// Each flag is a bit of its own, to be ORed together. pci_bus_flags_t is an unsigned short, which
// limits the set to 16 flags.
#define PCI_BUS_FLAGS_NO_MSI 0x1
#define PCI_BUS_FLAGS_NO_MMRBC 0x2
#define PCI_BUS_FLAGS_NO_AERSID 0x4
#define PCI_BUS_FLAGS_NO_EXTCFG 0x8

/* Device flags set by fixups (pci_dev.dev_flags). */
#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x1
// pci_dev.dev_flags is a u16, so a new flag can be no higher than 0x8000; a larger one would be
// lost in the assignment.
#define PCI_DEV_FLAGS_NO_D3 0x2
#define PCI_DEV_FLAGS_ASSIGNED 0x4
#define PCI_DEV_FLAGS_ACS_ENABLED_QUIRK 0x8
#define PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS 0x20
#define PCI_DEV_FLAGS_NO_BUS_RESET 0x40
#define PCI_DEV_FLAGS_NO_PM_RESET 0x80
#define PCI_DEV_FLAGS_VPD_REF_F0 0x100
#define PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT 0x200
#define PCI_DEV_FLAGS_NO_FLR_RESET 0x400
#define PCI_DEV_FLAGS_NO_RELAXED_ORDERING 0x800
#define PCI_DEV_FLAGS_HAS_MSI_MASKING 0x1000
#define PCI_DEV_FLAGS_MSIX_TOUCH_ENTRY_DATA_FIRST 0x2000

/* pci_flags: platform choices the core consults. */
#define PCI_REASSIGN_ALL_RSRC 0x1
// Bits of the global pci_flags, set with pci_add_flags and tested with pci_has_flag.
#define PCI_REASSIGN_ALL_BUS 0x2
#define PCI_PROBE_ONLY 0x4
#define PCI_CAN_SKIP_ISA_ALIGN 0x8
#define PCI_ENABLE_PROC_DOMAINS 0x10
#define PCI_COMPAT_DOMAIN_0 0x20
#define PCI_SCAN_ALL_PCIE_DEVS 0x40

/* Bus speeds, as the bridge above a bus reports them. */
enum pci_bus_speed {
	// The numbers are identifiers and do not rise with speed throughout: 133 MHz PCI-X is 0x04,
	// yet 66 MHz PCI-X with ECC is 0x05. Compare by size within the PCI Express group alone.
	PCI_SPEED_33MHz = 0x00,
	PCI_SPEED_66MHz = 0x01,
	PCI_SPEED_66MHz_PCIX = 0x02,
	PCI_SPEED_100MHz_PCIX = 0x03,
	PCI_SPEED_133MHz_PCIX = 0x04,
	PCI_SPEED_66MHz_PCIX_ECC = 0x05,
	PCI_SPEED_100MHz_PCIX_ECC = 0x06,
	PCI_SPEED_133MHz_PCIX_ECC = 0x07,
	PCI_SPEED_66MHz_PCIX_266 = 0x09,
	PCI_SPEED_100MHz_PCIX_266 = 0x0a,
	PCI_SPEED_133MHz_PCIX_266 = 0x0b,
	AGP_UNKNOWN = 0x0c,
	AGP_1X = 0x0d,
	AGP_2X = 0x0e,
	AGP_4X = 0x0f,
	AGP_8X = 0x10,
	PCI_SPEED_66MHz_PCIX_533 = 0x11,
	PCI_SPEED_100MHz_PCIX_533 = 0x12,
	PCI_SPEED_133MHz_PCIX_533 = 0x13,
	// The PCI Express rates run without gaps in rising order, so generation n is 0x13 + n: 8.0
	// GT/s, the third, is 0x16. A new rate should continue the run to keep comparisons and such
	// arithmetic valid.
	PCIE_SPEED_2_5GT = 0x14,
	PCIE_SPEED_5_0GT = 0x15,
	PCIE_SPEED_8_0GT = 0x16,
	PCIE_SPEED_16_0GT = 0x17,
	PCIE_SPEED_32_0GT = 0x18,
	PCIE_SPEED_64_0GT = 0x19,
	// The largest value that fits the unsigned char speed fields of pci_bus. A larger marker would
	// be cut off when stored there.
	PCI_SPEED_UNKNOWN = 0xff,
};

/* Link widths; the lane count. */
enum pcie_link_width {
	// Values between the two markers can be used as numbers: 0x0c is 12 lanes, 0x10 is 16. The
	// markers 0x00 and 0xff are not lane counts, so filter them out before multiplying by a
	// per-lane rate.
	PCIE_LNK_WIDTH_RESRV = 0x00,
	PCIE_LNK_X1 = 0x01,
	PCIE_LNK_X2 = 0x02,
	PCIE_LNK_X4 = 0x04,
	PCIE_LNK_X8 = 0x08,
	PCIE_LNK_X12 = 0x0c,
	PCIE_LNK_X16 = 0x10,
	PCIE_LNK_X32 = 0x20,
	PCIE_LNK_WIDTH_UNKNOWN = 0xff,
};

/* The Max Payload Size policy of the fabric ("pci=pcie_bus_*"). */
enum pcie_bus_config_types {
	PCIE_BUS_TUNE_OFF = 0,
	PCIE_BUS_DEFAULT = 1,
	PCIE_BUS_SAFE = 2,
	PCIE_BUS_PERFORMANCE = 3,
	PCIE_BUS_PEER2PEER = 4,
};

/* The moments at which device fixups run. */
enum pci_fixup_pass {
	// The numbers tell the passes apart and give no running order: the suspend passes run before
	// the matching resume passes although the resume numbers are lower. Early, header, final and
	// enable have shorthand DECLARE macros further down; for the others, DECLARE_PCI_FIXUP_SECTION
	// takes the section name.
	pci_fixup_early = 0,
	pci_fixup_header = 1,
	pci_fixup_final = 2,
	pci_fixup_enable = 3,
	pci_fixup_resume = 4,
	pci_fixup_suspend = 5,
	pci_fixup_resume_early = 6,
	pci_fixup_suspend_late = 7,
};

/* What kind of BAR __pci_read_base sizes. */
enum pci_bar_type {
	pci_bar_unknown = 0,
	pci_bar_io = 1,
	pci_bar_mem32 = 2,
	// A 64-bit memory BAR occupies two neighbouring 32-bit registers, with the upper address half
	// in the second. A walk over the BARs must therefore step past two registers after one of
	// these.
	pci_bar_mem64 = 3,
};

struct pci_bus;
struct pci_dev;

/* Configuration operations of a bus: one table per host-bridge driver,
 * shared by every bus below it. read/write return a PCI_CFG_ code (or a
 * negative errno from a raw method). */
struct pci_ops {
	// These two bracket the life of a bus, while the three below work on a single register of a
	// single function. Since the table is shared by many buses, state that belongs to one bus has
	// to come from the bus argument.
	int (*add_bus)(struct pci_bus *bus);
	void (*remove_bus)(struct pci_bus *bus);
	// Gives the address at which a register can be reached by memory-mapped access. The __iomem
	// mark means it has to go through the I/O accessors and not through a plain pointer read.
	void __iomem *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
	// The value travels in a u32 whatever the size, whereas the byte and word accessors declared
	// below deliver a u8 or u16. The narrowing thus happens above this level.
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

/* A bus address range. */
struct pci_bus_region {
	// Addresses as they appear on the bus, which can differ from the processor addresses in a
	// struct resource. Convert with pcibios_resource_to_bus and pcibios_bus_to_resource before
	// writing a BAR or comparing the two kinds.
	u64 start;
	u64 end;
};

/* A window of a bus beyond the four of its bridge; res is not owned. */
struct pci_bus_resource {
	// Links the record into pci_bus.resources. Freeing a record must leave the resource it points
	// to alone.
	struct list_head list;
	struct resource *res;
	unsigned int flags; /* 1: inherited by subtractive decode */
};
// The bit meant by the flags field above.
#define PCI_SUBTRACTIVE_DECODE 0x1

// Buses form a tree through parent and children, and the functions on each bus hang from devices.
// The link to the bridge goes both ways: self points up to it and the bridge's subordinate points
// back down, so adding or removing a bus has to keep both in step.
struct pci_bus {
	struct list_head node; /* in the parent's children, or pci_root_buses */
	// Null on a root bus; pci_is_root_bus tests this field and not self.
	struct pci_bus *parent;
	struct list_head children;
	struct list_head devices; /* through pci_dev.bus_list */
	struct pci_dev *self; /* the bridge above; none on a root bus */
	struct list_head slots;
	// Index n belongs to the bridge's slot 13 + n, so index 2 is the prefetchable window in slot
	// 15. An entry may be null, which pci_bus_for_each_resource allows for.
	struct resource *resource[PCI_BRIDGE_RESOURCE_NUM]; /* the bridge's slots 13-16 */
	struct list_head resources; /* pci_bus_resource records */
	// With this bus numbered 2 and the highest bus below it numbered 5, the range is 2 to 5. It
	// has to cover the numbers of all buses underneath, or configuration cycles for them are not
	// forwarded.
	struct resource busn_res; /* the bus numbers below, this one first */

	struct pci_ops *ops;
	void *sysdata; /* x86: struct pci_sysdata, domain first */
	struct proc_dir_entry *procdir;

	// One byte, because a hierarchy has at most 256 bus numbers. pci_dev_id shifts it into the
	// upper half of the 16-bit identifier.
	unsigned char number;
	unsigned char primary;
	// Holds an enum pci_bus_speed in one byte; PCI_SPEED_UNKNOWN (0xff) still fits.
	unsigned char max_bus_speed;
	unsigned char cur_bus_speed;
	char name[48];

	unsigned short bridge_ctl; /* restored after each bridge set-up */
	pci_bus_flags_t bus_flags;
	struct device *bridge; /* the device that parents the bus device */
	// Embedded, not pointed to: to_pci_bus subtracts this member's offset to get back to the bus.
	// The reference count of the device governs the whole structure, so the memory must stay until
	// that device is released.
	struct device dev;
	// The two bits share one memory location. Writing one rewrites the other, so writers on
	// different processors need a common lock.
	unsigned int is_added : 1;
	unsigned int unsafe_warn : 1;
};

#define to_pci_bus(n) container_of(n, struct pci_bus, dev)

/* A host bridge: where the processor's address spaces meet one hierarchy. */
struct pci_host_bridge {
	// Embedded, so to_pci_host_bridge can recover the bridge from it and the bridge lives as long
	// as its device does.
	struct device dev;
	struct pci_bus *bus; /* the root bus */
	struct pci_ops *ops;
	struct pci_ops *child_ops;
	void *sysdata;
	int busnr;
	int domain_nr;
	struct list_head windows; /* resource_entry records */
	struct list_head dma_ranges;
	// The pin goes in by pointer so that it can be changed on the way, and the return value is a
	// slot number. Slot and pin together are the arguments map_irq needs. pci_common_swizzle has
	// this signature.
	u8 (*swizzle_irq)(struct pci_dev *dev, u8 *pin);
	int (*map_irq)(const struct pci_dev *dev, u8 slot, u8 pin);
	// Receives nothing but the bridge, so whatever it needs beyond that must be reachable through
	// release_data. pci_set_host_bridge_release takes the two as a pair.
	void (*release_fn)(struct pci_host_bridge *bridge);
	void *release_data;
	unsigned int ignore_reset_delay : 1;
	unsigned int no_ext_tags : 1;
	unsigned int no_inc_mrrs : 1;
	unsigned int native_aer : 1;
	unsigned int native_pcie_hotplug : 1;
	unsigned int native_shpc_hotplug : 1;
	unsigned int native_pme : 1;
	unsigned int native_ltr : 1;
	unsigned int native_dpc : 1;
	unsigned int native_cxl_error : 1;
	unsigned int preserve_config : 1;
	unsigned int size_windows : 1;
	unsigned int msi_domain : 1;
	resource_size_t (*align_resource)(struct pci_dev *dev, const struct resource *res,
					  resource_size_t start, resource_size_t size,
					  resource_size_t align);
	// Driver data that lies directly behind the structure, its size chosen by the priv argument at
	// allocation. It has to remain the last member. The 16-byte alignment lets a driver place a
	// structure of its own here without padding at the front.
	unsigned long private_[] __attribute__((aligned(16)));
};

#define to_pci_host_bridge(n) container_of(n, struct pci_host_bridge, dev)

static inline void *pci_host_bridge_priv(struct pci_host_bridge *bridge)
{
	// Plain address arithmetic without a check: the result is non-null even for a bridge allocated
	// with no private bytes, where there is nothing behind it to read or write.
	return (void *)bridge->private_;
}

/* A saved capability: its identifier and the register values behind it. */
struct pci_cap_saved_data {
	// The number alone does not identify a capability, because the standard and extended lists
	// number separately: 0x01 is Power Management in the first and Advanced Error Reporting in the
	// second. Compare cap_extended as well.
	u16 cap_nr;
	bool cap_extended;
	// Counted in bytes although data is an array of u32: a size of 8 means two register values.
	unsigned int size; /* bytes of data */
	u32 data[];
};

// One entry of pci_dev.saved_cap_space. The flexible array at the end of cap means the entry must
// be allocated as sizeof(struct pci_cap_saved_state) plus the data bytes, and must not be copied
// by plain assignment.
struct pci_cap_saved_state {
	struct hlist_node next;
	struct pci_cap_saved_data cap; /* last: its data runs on behind it */
};

/* A self-contained copy of a device's saved state: the header, then packed
 * capability records ending with one of size 0. */
struct pci_saved_state {
	// The first 64 bytes of configuration space, the same 16 words as pci_dev.saved_config_space.
	u32 config_space[16];
	// The records vary in length, so cap[1] is not the second one as soon as the first carries
	// data. Step by sizeof(struct pci_cap_saved_data) plus size: the header takes 8 bytes, so
	// after a record with 8 bytes of data the next begins 16 bytes on.
	struct pci_cap_saved_data cap[];
};

struct pci_driver;

/* What a vector request allows (pci_alloc_irq_vectors). */
#define PCI_VECTOR_INTX 0x1
// The kinds can be ORed to leave the choice open: 0x1 | 0x2 | 0x4 = 0x7 permits all three.
// AFFINITY and VIRTUAL qualify a request and name no kind by themselves.
#define PCI_VECTOR_MSI 0x2
#define PCI_VECTOR_MSIX 0x4
#define PCI_VECTOR_AFFINITY 0x8
#define PCI_VECTOR_VIRTUAL 0x10

/* One entry of a driver's MSI-X list: the table index it wants, and the
 * interrupt it gets. */
struct msix_entry {
	u32 vector;
	u16 entry;
};

struct irq_affinity;
struct irq_affinity_desc;
struct msi_map;
// The fixed underlying type is what makes it legal to declare the enum before its definition. The
// definition must name the same type, or the program does not compile.
enum irqreturn : unsigned int;
typedef enum irqreturn (*irq_handler_t)(int irq, void *dev_id);

/* One PCI function. */
struct pci_dev {
	struct list_head bus_list; /* in bus->devices */
	// The reference keeps the bus in memory for as long as the function exists, so helpers such as
	// pci_dev_id can follow the pointer without a check.
	struct pci_bus *bus; /* counted */
	// May be null on a bridge too, before its secondary bus exists. Use pci_has_subordinate before
	// following it; pci_is_bridge does not tell.
	struct pci_bus *subordinate; /* the secondary bus of a bridge */

	void *sysdata;
	struct proc_dir_entry *procent;
	struct pci_slot *slot;

	// Device and function packed by PCI_DEVFN. Take it apart with PCI_SLOT and PCI_FUNC.
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	// Three bytes: 0x060400 is base class 06 (bridge), sub-class 04 (PCI-to-PCI), interface 00. To
	// compare without the interface, shift right by 8, which gives 0x0604.
	unsigned int class_; /* base class, sub-class, programming interface */
	u8 revision;
	// The eighth bit of the register byte marks a multi-function device and is dropped here, so a
	// raw 0x81 is kept as 0x01. pci_is_bridge compares for equality and would fail if that bit
	// were left in.
	u8 hdr_type; /* low seven bits of the header-type byte */
	u16 aer_cap;
	u16 rcec_ea;
	u8 rom_base_reg;
	u8 pin;
	// A cached copy of the PCI Express Capabilities register, from which pci_pcie_type and
	// pcie_cap_version take their fields without touching the hardware.
	u16 pcie_flags_reg;
	// One bit for each devfn of a bus, 32 bytes in all. It is null while the function has no
	// alias, so test the pointer before testing a bit.
	unsigned long *dma_alias_mask; /* 256 bits, allocated on first alias */

	struct pci_driver *driver;
	u64 dma_mask;
	struct device_dma_parameters dma_parms;

	pci_power_t current_state;
	u8 pm_cap;
	// One bit for each state from D0 to D3cold, with bit n standing for state n, the order the
	// Power Management capability uses. The value 0x18 thus means PME from D3hot and D3cold.
	unsigned int pme_support : 5;
	unsigned int pme_poll : 1;
	unsigned int d1_support : 1;
	unsigned int d2_support : 1;
	unsigned int no_d1d2 : 1;
	unsigned int no_d3cold : 1;
	unsigned int bridge_d3 : 1;
	unsigned int d3cold_allowed : 1;
	unsigned int mmio_always_on : 1;
	unsigned int wakeup_prepared : 1;
	unsigned int skip_bus_pm : 1;
	unsigned int ignore_hotplug : 1;
	unsigned int hotplug_user_indicators : 1;
	unsigned int clear_retrain_link : 1;
	unsigned int d3hot_delay;
	unsigned int d3cold_delay;

	u16 l1ss;
	u8 pcie_cap; /* 0: not PCI Express */
	u8 msi_cap;
	u8 msix_cap;
	// The exponent of the largest supported payload, as Device Capabilities encodes it: 128 << n
	// bytes, so 2 means 512. The five unused bits that follow fill up the byte.
	u8 pcie_mpss : 3;
	u8 rom_base_reg_unused : 5;
	u32 devcap; /* PCI Express Device Capabilities */
	u16 acs_cap;
	u8 supported_speeds; /* Link Capabilities 2 speed vector */
	// The limit for register offsets. Extended capabilities start at 0x100, so a function with 256
	// bytes has no room for them.
	int cfg_size; /* 256 or 4096 */
	u16 ats_cap;
	u8 ats_stu; /* smallest translation unit, a power of two */
	u16 pri_cap;
	u32 pri_reqs_alloc;
	u16 pasid_cap;
	u16 pasid_features;

	unsigned int irq;
	// Indexed by the slot enum near the top. Each function carries the full 17 entries, bridge or
	// not, so an entry can be unused.
	struct resource resource[PCI_NUM_RESOURCES];
	struct resource driver_exclusive_resource;

	bool match_driver; /* false until the device is added to the bus */

	// Neighbouring bit-fields are one memory location: setting one is a read and a write of the
	// whole word, and two unlocked writers can undo each other's change. A flag that is set
	// outside the common lock belongs in priv_flags, where set_bit works atomically.
	unsigned int transparent : 1;
	unsigned int io_window : 1;
	unsigned int pref_window : 1;
	unsigned int pref_64_window : 1;
	unsigned int multifunction : 1;
	unsigned int is_busmaster : 1;
	unsigned int no_msi : 1;
	unsigned int no_64bit_msi : 1;
	unsigned int block_cfg_access : 1;
	unsigned int broken_parity_status : 1;
	unsigned int irq_reroute_variant : 2;
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int ari_enabled : 1;
	unsigned int ats_enabled : 1;
	unsigned int pasid_enabled : 1;
	unsigned int pri_enabled : 1;
	unsigned int is_managed : 1;
	unsigned int is_msi_managed : 1;
	unsigned int needs_freset : 1;
	unsigned int state_saved : 1;
	// Two separate marks, both zero on a function without SR-IOV. physfn is meaningful while
	// is_virtfn is set, and pci_physfn checks that bit first.
	unsigned int is_physfn : 1;
	unsigned int is_virtfn : 1;
	unsigned int is_hotplug_bridge : 1;
	unsigned int is_pciehp : 1;
	unsigned int shpc_managed : 1;
	unsigned int is_thunderbolt : 1;
	unsigned int untrusted : 1;
	unsigned int external_facing : 1;
	unsigned int broken_intx_masking : 1;
	unsigned int io_window_1k : 1;
	unsigned int irq_managed : 1;
	unsigned int non_compliant_bars : 1;
	unsigned int is_probed : 1;
	unsigned int link_active_reporting : 1;
	unsigned int no_vf_scan : 1;
	unsigned int no_command_memory : 1;
	unsigned int rom_bar_overlap : 1;
	unsigned int rom_attr_enabled : 1;
	unsigned int eetlp_prefix_path : 1;
	unsigned int aspm_l0s_support : 1;
	unsigned int aspm_l1_support : 1;
	unsigned int config_rrs_sv : 1;
	unsigned int imm_ready : 1;
	unsigned int broken_cmd_compl : 1;
	unsigned int pasid_no_tlp : 1;

	u16 dev_flags; /* PCI_DEV_FLAGS_* */
	// A count and no plain flag: two users that each enable the device need two disables before it
	// goes off. An unmatched disable would take the device away from another user.
	atomic_t enable_cnt; /* the device is enabled while above 0 */

	// pci_dev_is_disconnected reads this without a lock, so a writer should store it in one piece.
	pci_channel_state_t error_state;
	struct device dev;

	// Changing some bits of these registers takes a read followed by a write. Without the lock,
	// two callers changing different bits could each write back the other's old value.
	spinlock_t pcie_cap_lock; /* Link Control, Link Control 2, Root Control */
	// 16 words of 4 bytes, the 64-byte standard header. The capabilities are kept apart in
	// saved_cap_space, because their number and size differ between functions.
	u32 saved_config_space[16];
	struct hlist_head saved_cap_space;

	void __iomem *rom; /* a ROM image the boot loader handed over */
	size_t romlen;
	const char *driver_override;

	// Changed with the atomic bit operations, which need a whole unsigned long; a bit-field has no
	// address to give them.
	unsigned long priv_flags; /* bit 0: added (pci_bus_add_device) */
	u8 reset_methods[8];

	struct pci_dev *physfn; /* of a virtual function */
	struct pci_sriov *sriov;
	struct pci_vpd *vpd;
	spinlock_t msi_lock; /* MSI Mask Bits: shadow and register together */
	void __iomem *msix_base; /* the MSI-X table while MSI-X is on */
	/* The per-BAR files resourceN and resourceN_wc. */
	struct bin_attribute *res_attr[PCI_STD_NUM_BARS];
	struct bin_attribute *res_attr_wc[PCI_STD_NUM_BARS];
};

// A bit number for test_bit and set_bit, not a mask. Using it as a mask would test nothing, since
// it is 0.
#define PCI_DEV_ADDED 0

// Subtracts the offset of dev without checking what it was given. For a device that is not a PCI
// function the result is a stray pointer, so check with dev_is_pci where the kind is open.
#define to_pci_dev(n) container_of(n, struct pci_dev, dev)
// d is both the cursor and the starting point of the next search, so it must be null before the
// loop or the walk begins in the middle. After a full walk it is null again; after a break it
// points to the function reached.
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != NULL)
// The test is inverted and the loop body becomes the else branch. That way an else written after
// an if in the body can't attach itself to the hidden if. CardBus bridges are visited as well. The
// device list must not change during the walk.
#define for_each_pci_bridge(dev, bus)                                  \
	list_for_each_entry(dev, &(bus)->devices, bus_list)            \
		if (!pci_is_bridge(dev)) {                              \
		} else

// Declared early and defined near the end, because the body needs pci_bus_type, which is declared
// further down.
static inline bool dev_is_pci(const struct device *dev);

/* One entry of a driver's id table; the table ends with an entry whose
 * vendor, subvendor and class_mask are all zero. */
struct pci_device_id {
	u32 vendor, device; /* PCI_ANY_ID matches anything */
	u32 subvendor, subdevice;
	// A zero bit in the mask means "do not care". With class_ 0x060400 and mask 0xffff00, a device
	// of class 0x060401 matches, as the difference 0x000001 is masked out; class 0x060700 does
	// not, as 0x000300 remains. A mask of 0 accepts each class.
	u32 class_, class_mask; /* (class ^ class_) & class_mask == 0 */
	unsigned long driver_data; /* handed to probe */
	u32 override_only; /* binds only a device overridden to this driver */
};

// Fields not named become zero, so class_mask is 0 and the class plays no part in the match. An
// entry can add .driver_data or the class fields after the macro.
#define PCI_DEVICE(vend, dev) .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
// The class decides alone. The vendor is PCI_ANY_ID, which is not zero, so such an entry is not
// taken for the end of the table.
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask)                                                \
	.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,     \
	.class_ = (dev_class), .class_mask = (dev_class_mask)

// Holds the identifiers by value, so the entry does not depend on memory of whoever added it.
struct pci_dynid {
	struct list_head node;
	struct pci_device_id id;
};

// Identifiers added while the system runs, one list for each driver next to its fixed id_table.
// pci_add_dynid takes the same fields that pci_device_id holds.
struct pci_dynids {
	spinlock_t lock; /* protects list */
	struct list_head list;
};

/* What error recovery asks a driver and what it answers. */
typedef unsigned int pci_ers_result_t;
enum {
	// Starting at 1 makes a forgotten zero distinct from a real answer. The numbers are not ranked
	// by gravity: RECOVERED (5) lies above DISCONNECT (4), so the answers of several drivers can't
	// be merged by taking the larger.
	PCI_ERS_RESULT_NONE = 1,
	PCI_ERS_RESULT_CAN_RECOVER = 2,
	PCI_ERS_RESULT_NEED_RESET = 3,
	PCI_ERS_RESULT_DISCONNECT = 4,
	PCI_ERS_RESULT_RECOVERED = 5,
	PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};

// The three callbacks that return a result steer the recovery with it. The other four return
// nothing: they tell the driver of a step and cannot influence what follows.
struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t error);
	pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*reset_prepare)(struct pci_dev *dev);
	void (*reset_done)(struct pci_dev *dev);
	void (*resume)(struct pci_dev *dev);
	void (*cor_error_detected)(struct pci_dev *dev);
};

/* A physical slot: the functions of one device number on a bus. */
struct pci_slot {
	struct pci_bus *bus;
	struct list_head list; /* on bus->slots */
	struct hotplug_slot *hotplug;
	unsigned char number;
	struct kobject kobj;
};

// The generic device_driver is embedded, and to_pci_driver leads back from it to this structure.
// The object therefore has to stay in place for as long as the driver is registered, which is why
// it is normally static.
struct pci_driver {
	const char *name;
	const struct pci_device_id *id_table; /* may be absent */
	// id is the entry that matched, and through it the driver reaches its own driver_data.
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	int (*suspend)(struct pci_dev *dev, pm_message_t state);
	int (*resume)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
	int (*sriov_set_msix_vec_count)(struct pci_dev *vf, int msix_vec_count);
	u32 (*sriov_get_vf_total_msix)(struct pci_dev *pf);
	const struct pci_error_handlers *err_handler;
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;
	struct device_driver driver;
	struct pci_dynids dynids;
	bool driver_managed_dma;
};

#define to_pci_driver(drv) container_of(drv, struct pci_driver, driver)

/* One row of the fixup table (16 bytes): the hook's position is kept
 * relative to hook_offset itself, so the table needs no relocation. */
struct pci_fixup {
	// The layout is fixed by the assembler text in __DECLARE_PCI_FIXUP_SECTION: 2 + 2 + 4 + 4 + 4
	// = 16 bytes in this order. A change of order or width here has to be made there too, or rows
	// are read shifted.
	u16 vendor; /* 0xffff: any */
	u16 device; /* 0xffff: any */
	u32 class_; /* after the shift; 0xffffffff: any */
	// The device's class is shifted right by this before it is compared with class_. With a shift
	// of 8, class_ 0x0604 covers 0x060400 and every other interface of that sub-class.
	unsigned int class_shift;
	// Add the value to the address of this field to get the hook: a field at 0x1000 holding 0x800
	// means a hook at 0x1800. A copied row has a different address and no longer leads to its
	// hook, so use rows in place.
	int hook_offset;
};

extern "C" {

// Its address is the mark by which dev_is_pci recognises a PCI function.
extern struct bus_type pci_bus_type;
extern const struct bus_type pcie_port_bus_type;
extern struct class_ pcibus_class;
extern const struct device_type pci_dev_type;
extern struct list_head pci_root_buses;
// Taking this can sleep, so the lists can't be walked under it from interrupt context or while a
// spinlock is held. pci_lock beside it is a raw spinlock, and code holding that must not sleep.
extern struct rw_semaphore pci_bus_sem;
extern raw_spinlock_t pci_lock;
extern int pci_flags;
extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pcibus_groups[];
extern const struct attribute_group *pci_bus_groups[];
extern const struct pci_device_id pci_device_id_any;

/* Options ("pci="). */
extern int pci_msi_enable;
extern bool pcie_ats_disabled;
extern int pcie_aer_disable;
extern bool pci_early_dump;
extern int pci_domains_supported;
extern bool pcie_ari_disabled;
extern unsigned long pci_cardbus_io_size;
extern unsigned long pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size;
extern unsigned long pci_hotplug_mmio_size;
extern unsigned long pci_hotplug_mmio_pref_size;
extern unsigned long pci_hotplug_bus_size;
extern enum pcie_bus_config_types pcie_bus_config;
extern unsigned int pcibios_max_latency;
extern u8 pci_dfl_cache_line_size;
extern u8 pci_cache_line_size;
extern unsigned long pci_mem_start;

/* Configuration access (drivers/pci/access.cpp). */
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value);
// The pci_bus_ forms address a function by bus and devfn, so they also work during a scan, before
// there is a pci_dev. The forms further down take the function itself.
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value);
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
// Returns nothing, so the caller cannot learn that the access failed. Use the separate read and
// write where that matters.
void pci_clear_and_set_config_dword(const struct pci_dev *dev, int pos, u32 clear, u32 set);
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);
void pci_cfg_access_lock(struct pci_dev *dev);
// The result must be checked: after false the lock is not held, and pci_cfg_access_unlock must not
// be called.
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
int pci_cfg_rc_to_errno(int rc);
int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val);
void pci_wait_cfg(struct pci_dev *dev);
bool pcie_cap_has_lnkctl(const struct pci_dev *dev);
bool pcie_cap_has_lnkctl2(const struct pci_dev *dev);
bool pcie_cap_has_rtctl(const struct pci_dev *dev);
bool pcie_capability_reg_implemented(struct pci_dev *dev, int pos);
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word_unlocked(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_word_locked(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);

/* Capabilities (drivers/pci/capability.cpp). */
u8 pci_find_capability(struct pci_dev *dev, int cap);
// Positions fit in a u8 because the standard list lies within the first 256 bytes. Extended
// capabilities start at 0x100, which is why their functions return u16. Position 0 is the header
// itself and can't be a capability.
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
u8 pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
u8 __pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl);
u16 pci_find_ext_capability(struct pci_dev *dev, int cap);
u16 pci_find_next_ext_capability(struct pci_dev *dev, u16 start, int cap);
u8 pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
u8 pci_find_next_ht_capability(struct pci_dev *dev, u8 pos, int ht_cap);
u8 __pci_find_next_ht_cap(struct pci_dev *dev, u8 pos, int ht_cap);
u16 pci_find_vsec_capability(struct pci_dev *dev, u16 vendor, int cap);
u16 pci_find_dvsec_capability(struct pci_dev *dev, u16 vendor, u16 dvsec);
u64 pci_get_dsn(struct pci_dev *dev);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
int _pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);

/* Host bridges (drivers/pci/host_bridge.cpp). */
struct pci_host_bridge *pci_alloc_host_bridge(size_t priv);
struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv);
void pci_free_host_bridge(struct pci_host_bridge *bridge);
void pci_release_host_bridge_dev(struct device *dev);
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources);
int pci_register_host_bridge(struct pci_host_bridge *bridge);
int pci_host_probe(struct pci_host_bridge *bridge);
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);
struct device *pci_get_host_bridge_device(struct pci_dev *dev);
void pci_put_host_bridge_device(struct device *dev);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_free_resource_list(struct list_head *resources);
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge,
				 void (*release_fn)(struct pci_host_bridge *), void *release_data);
// This and the function below convert in opposite directions, and in both the destination is the
// second argument and the source the third. The order of the two types therefore swaps between
// them.
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
struct pci_bus *pci_alloc_bus(struct pci_bus *parent);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);

/* Bus windows, adding and walks (drivers/pci/bus.cpp). */
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_remove_resource(struct pci_bus *bus, struct resource *res);
void pci_bus_remove_resources(struct pci_bus *bus);
// alignf can move a proposed start address and is handed alignf_data as its first argument.
// pcibios_align_resource has this signature and can be passed directly.
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
			   resource_size_t align, resource_size_t min, unsigned long type_mask,
			   resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						     resource_size_t),
			   void *alignf_data);
bool pci_bus_clip_resource(struct pci_dev *dev, int idx);
void pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(const struct pci_bus *bus);
void __pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata, bool locked);
// userdata reaches each call of cb unchanged. pci_dev_set_disconnected and
// pci_configure_extended_tags have the callback's signature, with a pointer they have no use for,
// and so fit here as they are.
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
void pci_walk_bus_locked(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);

/* Discovery and set-up (drivers/pci/probe*.cpp). */
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout);
bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout);
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
void pci_release_dev(struct device *dev);
int pci_cfg_space_size(struct pci_dev *dev);
int pci_configure_extended_tags(struct pci_dev *dev, void *ign);
void early_dump_pci_device(struct pci_dev *pdev);
bool no_pci_devices(void);
int pci_setup_device(struct pci_dev *dev);
void set_pcie_port_type(struct pci_dev *pdev);
void set_pcie_hotplug_bridge(struct pci_dev *pdev);
void pci_set_bus_msi_domain(struct pci_bus *bus);
bool pci_setup_msi_device_domain(struct pci_dev *pdev);
bool pci_setup_msix_device_domain(struct pci_dev *pdev, unsigned int hwsize);
bool pcie_relaxed_ordering_enabled(struct pci_dev *dev);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
const char *pci_speed_string(enum pci_bus_speed speed);
void pcie_report_downtraining(struct pci_dev *dev);
void release_pcibus_dev(struct device *dev);
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int reg);
void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom);
void pci_read_irq(struct pci_dev *dev);
void pci_read_bridge_io(struct pci_dev *dev, struct resource *res, bool log);
void pci_read_bridge_mmio(struct pci_dev *dev, struct resource *res, bool log);
void pci_read_bridge_mmio_pref(struct pci_dev *dev, struct resource *res, bool log);
void pci_read_bridge_bases(struct pci_bus *child);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max);
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max);
void pci_bus_release_busn_res(struct pci_bus *b);
int pci_hp_add_bridge(struct pci_dev *dev);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
unsigned int pci_scan_child_bus_extend(struct pci_bus *bus, unsigned int available_buses);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
int pci_scan_bridge_extend(struct pci_bus *bus, struct pci_dev *dev, int max, unsigned int available_buses,
			   int pass);
int pci_scan_slot(struct pci_bus *bus, int devfn);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
void pci_sort_breadthfirst(void);
int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b);
void pci_stop_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_bus_device(struct pci_dev *dev);
struct pci_dev *pci_upstream_bridge(struct pci_dev *dev);
struct pci_dev *pcie_find_root_port(struct pci_dev *dev);

/* Sizing and assignment (drivers/pci/setup_*.cpp). */
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_bus_claim_resources(struct pci_bus *bus);
int pci_claim_bridge_resource(struct pci_dev *bridge, int i);
int pci_do_resource_release_and_resize(struct pci_dev *dev, int resno, int size, int exclude_bars);
int pci_assign_resource(struct pci_dev *dev, int resno);
int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t min_align);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize,
			  resource_size_t min_align);
int pci_claim_resource(struct pci_dev *dev, int resource);
void pci_release_resource(struct pci_dev *dev, int resno);
int pci_enable_resources(struct pci_dev *dev, int mask);
void pci_disable_bridge_window(struct pci_dev *dev);
void pci_update_resource(struct pci_dev *dev, int resno);
void pci_setup_bridge(struct pci_bus *bus);
void __pci_setup_bridge(struct pci_bus *bus, unsigned long type);
void pci_setup_bridge_io(struct pci_dev *bridge);
void pci_setup_bridge_mmio(struct pci_dev *bridge);
void pci_setup_bridge_mmio_pref(struct pci_dev *bridge);
void pci_setup_cardbus(struct pci_bus *bus);
void pcie_bus_configure_settings(struct pci_bus *bus);
resource_size_t pci_cardbus_resource_alignment(struct resource *res);

/* Enable, command bits and regions (drivers/pci/enable.cpp). */
int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags);
int do_pci_enable_device(struct pci_dev *dev, int bars);
int pci_reenable_device(struct pci_dev *dev);
void pci_enable_bridge(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void do_pci_disable_device(struct pci_dev *dev);
void pci_disable_enabled_device(struct pci_dev *dev);
void __pci_set_master(struct pci_dev *dev, bool enable);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *pdev, int enable);
void pci_disable_parity(struct pci_dev *dev);
// bar is one slot index, while the "selected" calls take a bit mask in bars: BARs 0 and 2 together
// are 0x5. The compiler can't catch a mix-up, as both are int.
int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name);
int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name, int exclusive);
int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name);
int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name);
int pci_request_regions(struct pci_dev *pdev, const char *res_name);
int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name);
void pci_release_region(struct pci_dev *pdev, int bar);
void pci_release_selected_regions(struct pci_dev *pdev, int bars);
void pci_release_regions(struct pci_dev *pdev);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res);
void pci_fixup_cardbus(struct pci_bus *bus);
void pci_register_set_vga_state(int (*func)(struct pci_dev *pdev, bool decode, unsigned int command_bits,
					    unsigned int flags));
int pci_is_enabled(struct pci_dev *pdev);
/* Whether link power management (ASPM) is on for the function's link. */
bool pcie_aspm_enabled(struct pci_dev *pdev);

/* Options and small device controls (drivers/pci/params.cpp). */
int pci_dev_str_match(struct pci_dev *dev, const char *p, const char **endptr);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);
resource_size_t pcibios_default_alignment(void);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
int pci_status_get_and_clear_errors(struct pci_dev *pdev);
void pcie_clear_device_status(struct pci_dev *dev);
void pcie_clear_root_pme_status(struct pci_dev *dev);
int pcie_read_tlp_log(struct pci_dev *dev, int where, u32 *log);
void pci_unmap_iospace(struct resource *res);
const char *pci_resource_name(struct pci_dev *dev, unsigned int i);
void pci_resource_to_user(const struct pci_dev *dev, int bar, const struct resource *rsrc,
			  resource_size_t *start, resource_size_t *end);
void pci_realloc_get_opt(char *str);

/* Access Control Services, ARI, AtomicOps, DMA aliases (drivers/pci/acs.cpp). */
void pci_request_acs(void);
void pci_acs_init(struct pci_dev *dev);
void pci_enable_acs(struct pci_dev *dev);
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
bool pci_ats_disabled(void);
void pci_configure_ari(struct pci_dev *dev);
int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask);
void pci_add_dma_alias(struct pci_dev *dev, u8 devfn_from, unsigned int nr_devfns);
bool pci_devs_are_dma_aliases(struct pci_dev *dev1, struct pci_dev *dev2);
struct pci_dev *pci_real_dma_dev(struct pci_dev *dev);
// alias is a 16-bit identifier in the layout of PCI_DEVID, so PCI_BUS_NUM gives its bus and the
// low byte its devfn.
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data),
			   void *data);

/* Lookup (drivers/pci/search.cpp). */
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
struct pci_dev *pci_get_base_class(unsigned int class_, struct pci_dev *from);
// devfn is the packed value, not the device number: device 3, function 0 is PCI_DEVFN(3, 0) =
// 0x18. Passing 3 would ask for function 3 of device 0.
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
int pci_dev_present(const struct pci_device_id *ids);
int match_pci_dev_by_id(struct device *dev, const void *data);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
struct pci_bus *pci_find_bus(int domain, int busnr);
struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);

/* Drivers (drivers/pci/pci_driver.cpp). */
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask,
		  unsigned long driver_data);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
int pci_dev_set_disconnected(struct pci_dev *dev, void *unused);

/* MSI and MSI-X (drivers/pci/msi). */
void pci_no_msi(void);
int pci_msi_enabled(void);
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_alloc_irq_vectors_affinity(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
				   unsigned int flags, struct irq_affinity *affd);
// The count is asked for as a range, so a driver must be able to work with fewer vectors than
// max_vecs and size its queues by what it was given.
int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs, unsigned int flags);
int pci_enable_msi(struct pci_dev *dev);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
int pci_irq_vector(struct pci_dev *dev, unsigned int nr);
const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr);
bool pci_msix_can_alloc_dyn(struct pci_dev *dev);
// Returns struct msi_map by value although this header has no more than its forward declaration.
// That is enough to declare the function; a caller needs the full definition.
struct msi_map pci_msix_alloc_irq_at(struct pci_dev *dev, unsigned int index,
				     const struct irq_affinity_desc *affdesc);
void pci_msix_free_irq(struct pci_dev *dev, struct msi_map map);
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);
void pci_free_irq_vectors(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
void pcim_msi_release(void *data);

/* Power states, PME and wake-up (drivers/pci/pm.cpp, pme.cpp). */
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_set_power_state_locked(struct pci_dev *dev, pci_power_t state);
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state);
pci_power_t pci_target_state(struct pci_dev *dev, bool wakeup);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
void pci_resume_bus(struct pci_bus *bus);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
int pci_enable_wake(struct pci_dev *pci_dev, pci_power_t state, bool enable);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
void pci_d3cold_enable(struct pci_dev *dev);
void pci_d3cold_disable(struct pci_dev *dev);
bool pci_device_is_present(struct pci_dev *pdev);
void pci_ignore_hotplug(struct pci_dev *dev);

/* Saved state and resets (drivers/pci/saved_state.cpp, reset.cpp). */
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_resize_resource(struct pci_dev *dev, int resno, int size, int exclude_bars);
int pci_reset_function(struct pci_dev *dev);
int pci_reset_function_locked(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
bool pci_reset_supported(struct pci_dev *dev);
int pcie_flr(struct pci_dev *dev);
int pci_reset_bus(struct pci_dev *dev);
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
int pci_wait_for_pending_transaction(struct pci_dev *dev);

/* Payload sizing and links (drivers/pci/pcie_payload.cpp, pcie_link.cpp). */
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
enum pci_bus_speed pcie_get_speed_cap(struct pci_dev *dev);
enum pcie_link_width pcie_get_width_cap(struct pci_dev *dev);
u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, enum pci_bus_speed *speed,
			     enum pcie_link_width *width);
int pcie_link_speed_mbps(struct pci_dev *pdev);
void pcie_print_link_status(struct pci_dev *dev);
int pcie_retrain_link(struct pci_dev *pdev, bool use_lt);
bool pcie_wait_for_link(struct pci_dev *pdev, bool active);

/* Removal (drivers/pci/remove.cpp). */
void pci_remove_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);

/* The legacy interrupt and vector requests (drivers/pci/irq.cpp). */
int pci_request_irq(struct pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
		    void *dev_id, const char *fmt, ...) __printf(6, 7);
// nr counts the function's own vectors from 0, as in pci_irq_vector, and is not an interrupt
// number. dev_id must be the pointer given with the request, since it picks the handler on a
// shared interrupt.
void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);
void pci_assign_irq(struct pci_dev *dev);
bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);

/* Fixups (drivers/pci/quirks.cpp). */
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);

/* Platform hooks, x86 here (arch/x86/pci). */
int pci_domain_nr(struct pci_bus *bus);
int __pcibus_to_node(const struct pci_bus *bus);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
void pcibios_bus_add_device(struct pci_dev *dev);
int pcibios_device_add(struct pci_dev *dev);
void pcibios_release_device(struct pci_dev *dev);
void pcibios_fixup_bus(struct pci_bus *b);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);
int pcibios_alloc_irq(struct pci_dev *dev);
void pcibios_reset_secondary_bus(struct pci_dev *dev);
int pcibios_set_pcie_reset_state(struct pci_dev *dev, int state);
/* The generic secondary-bus reset pulse the x86 hook uses. */
void pci_reset_secondary_bus(struct pci_dev *dev);
void pcibios_free_irq(struct pci_dev *dev);
void pcibios_setup_bridge(struct pci_bus *bus, unsigned long type);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align);
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
int pcibios_assign_all_busses(void);
char *pcibios_setup(char *str);
bool arch_pci_dev_is_removable(struct pci_dev *pdev);
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);

} // extern "C"

/* Drivers are built in: no module, no module name for a "module" link. */
#define pci_register_driver(driver) __pci_register_driver(driver, nullptr, nullptr)

// Compares addresses, so it is cheap enough to guard each to_pci_dev. dev itself must not be null.
static inline bool dev_is_pci(const struct device *dev) { return dev->bus == &pci_bus_type; }

static inline bool pci_is_root_bus(const struct pci_bus *pbus) { return !(pbus->parent); }

// For bus 2 and devfn 0x1a this is 0x021a. The domain is not part of it, so functions in two
// domains can have the same value.
static inline u16 pci_dev_id(const struct pci_dev *dev) { return PCI_DEVID(dev->bus->number, dev->devfn); }

/* A bridge with a bus behind it. */
static inline bool pci_has_subordinate(const struct pci_dev *dev) { return !!dev->subordinate; }

static inline bool pci_is_bridge(const struct pci_dev *dev)
{
	// Decided by the header layout, so the answer is right even before a secondary bus has been
	// created behind the bridge.
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}

// The capability's offset doubles as the flag, as no capability can lie at offset 0.
static inline bool pci_is_pcie(const struct pci_dev *dev) { return !!dev->pcie_cap; }

// For a register value of 0x0042 the type is (0x42 & 0xf0) >> 4 = 4, a root port, and
// pcie_cap_version gives 2. Type 0 means an endpoint, which a zero register on a conventional
// function resembles, so ask pci_is_pcie first.
static inline int pci_pcie_type(const struct pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }

static inline u16 pcie_caps_reg(const struct pci_dev *dev) { return dev->pcie_flags_reg; }

static inline int pcie_cap_version(const struct pci_dev *dev) { return pcie_caps_reg(dev) & PCI_EXP_FLAGS_VERS; }

// Gives a function that can be used in either case: the owner of a virtual function, otherwise the
// argument itself. No reference is taken, so the result is good for as long as the caller keeps
// dev.
static inline struct pci_dev *pci_physfn(struct pci_dev *dev) { return dev->is_virtfn ? dev->physfn : dev; }

static inline bool pci_dev_is_disconnected(const struct pci_dev *dev)
{
	// The relaxed load makes the read whole but orders nothing around it, and the link can fail
	// right after it. False is thus no promise that the next access succeeds; check the value read
	// with PCI_POSSIBLE_ERROR.
	return __atomic_load_n(&dev->error_state, __ATOMIC_RELAXED) == pci_channel_io_perm_failure;
}

static inline bool pci_dev_is_added(const struct pci_dev *dev) { return test_bit(PCI_DEV_ADDED, &dev->priv_flags); }

// set_bit is atomic, so no lock is needed against changes of other bits in priv_flags.
static inline void pci_dev_assign_added(struct pci_dev *dev) { set_bit(PCI_DEV_ADDED, &dev->priv_flags); }

// With several bits in flag, one of them being set is enough for true.
static inline bool pci_has_flag(int flag) { return pci_flags & flag; }
// An ordinary read, OR and write: two callers at once could lose a flag, so call it while set-up
// runs on one thread.
static inline void pci_add_flags(int flags) { pci_flags |= flags; }

// The pointer lives in the embedded device, so it is the same one that dev_get_drvdata returns for
// &pdev->dev.
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }

/* ARI forwarding is on at the bridge above the bus. */
static inline bool pci_ari_enabled(struct pci_bus *bus) { return bus->self && bus->self->ari_enabled; }

// Covers both kinds of message-signalled interrupt; false leaves the legacy pin or no interrupt.
static inline int pci_dev_msi_enabled(const struct pci_dev *pdev) { return pdev->msi_enabled || pdev->msix_enabled; }

static inline int pcibus_to_node(const struct pci_bus *bus) { return __pcibus_to_node(bus); }

static inline struct pci_dev *pci_dev_upstream_or_null(struct pci_dev *dev) { return pci_upstream_bridge(dev); }

// bar is not checked against PCI_NUM_RESOURCES, and an index outside 0 to 16 points beyond the
// array.
#define pci_resource_n(dev, bar) (&(dev)->resource[(bar)])
#define pci_resource_start(dev, bar) (pci_resource_n(dev, bar)->start)
#define pci_resource_end(dev, bar) (pci_resource_n(dev, bar)->end)
#define pci_resource_flags(dev, bar) (pci_resource_n(dev, bar)->flags)
// An end of 0 is taken as an empty slot. Without that test a zeroed slot would count as one byte
// long, since resource_size computes end - start + 1. dev and bar are evaluated more than once, so
// pass no expression with side effects.
#define pci_resource_len(dev, bar)                                                                   \
	(pci_resource_end((dev), (bar)) ? resource_size(pci_resource_n((dev), (bar))) : 0)

// The first four entries may have gaps, so a null res does not end the loop while i < 4, and the
// body must check res before using it. From index 4 on, the first null ends the walk. If entries
// 0, 2 and 4 are set, the body runs for i = 0 to 4, with res null at 1 and 3.
#define pci_bus_for_each_resource(bus, res, i)                                                       \
	for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < 4; i++)

// The bound is tested before res is set, so res never points past the array. The comma expression
// with true keeps the assignment from being read as a condition. Empty slots are visited too, so
// the body has to look at the flags or size.
#define pci_dev_for_each_resource(dev, res, i)                                                       \
	for (i = 0; i < PCI_NUM_RESOURCES && ((res = &(dev)->resource[i]), true); i++)

static inline struct resource *pci_resource_bridge_window(struct pci_dev *dev, int i)
{
	// i counts from 0 within the windows: 2 gives slot 15, the prefetchable window. The
	// PCI_BRIDGE_..._WINDOW constants already include the 13, so passing 14 would reach slot 27,
	// outside the array.
	return &dev->resource[PCI_BRIDGE_RESOURCES + i];
}

/* Fixup table rows, one section per pass ("pci_fixups_<pass>"), gathered
 * by the linker in link order. The row is assembled so that the hook's
 * offset is a link-time relative value; the reference keeps the hook. */
#define __PCI_FIXUP_STR(x) #x
// The extra step lets the argument expand before it becomes text. Applied directly, # would turn a
// named vendor constant into its name, which the assembler does not know, in place of its number.
#define __PCI_FIXUP_XSTR(x) __PCI_FIXUP_STR(x)
// The assembler sees the hook merely as text, so the compiler would regard a static hook as unused
// and drop it; the "used" pointer prevents that. The hook's symbol must be spelled as it is
// passed. In "hook - ." the dot is the address of that word, which is the field hook_offset.
// ".previous" returns to the section in use before, so the code that follows does not land in the
// table.
#define __DECLARE_PCI_FIXUP_SECTION(sec, name, vendor, device, class_, class_shift, hook)                \
	__attribute__((used)) static void (*const __pci_fixup_ref_##name)(struct pci_dev *) = hook;      \
	asm(".section " #sec ", \"a\"\n"                                                                 \
	    ".balign 16\n"                                                                              \
	    ".short " __PCI_FIXUP_XSTR(vendor) ", " __PCI_FIXUP_XSTR(device) "\n"                       \
	    ".long " __PCI_FIXUP_XSTR(class_) ", " __PCI_FIXUP_XSTR(class_shift) "\n"                   \
	    ".long " #hook " - .\n"                                                                     \
	    ".previous\n")
// Passes its arguments on so that they are expanded before the inner macro turns them into text or
// joins them to a name.
#define DECLARE_PCI_FIXUP_SECTION(sec, name, vendor, device, class_, class_shift, hook)                  \
	__DECLARE_PCI_FIXUP_SECTION(sec, name, vendor, device, class_, class_shift, hook)
// The shift goes into the row beside the class, so class_ must be given already shifted: 0x0604
// with a shift of 8. The reference's name is joined from hook, vendor and device as they are
// written, so each must be a single name or number, without brackets or operators.
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, class_shift, hook)                         \
	DECLARE_PCI_FIXUP_SECTION(pci_fixups_final, hook##vendor##device, vendor, device, class_, class_shift, hook)
// 0xffffffff with shift 0 stands for each class; a real class has 24 bits and can't collide with
// it. The joined name has no pass in it, so declaring one hook for the same vendor and device in
// two passes within a source file defines the name twice and fails to compile.
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook)                                                    \
	DECLARE_PCI_FIXUP_SECTION(pci_fixups_early, hook##vendor##device, vendor, device, 0xffffffff, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook)                                                   \
	DECLARE_PCI_FIXUP_SECTION(pci_fixups_header, hook##vendor##device, vendor, device, 0xffffffff, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook)                                                    \
	DECLARE_PCI_FIXUP_SECTION(pci_fixups_final, hook##vendor##device, vendor, device, 0xffffffff, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook)                                                   \
	DECLARE_PCI_FIXUP_SECTION(pci_fixups_enable, hook##vendor##device, vendor, device, 0xffffffff, 0, hook)

/* Messages on a device or bus. */
#define pci_printk(level, pdev, fmt, ...) dev_printk(level, &(pdev)->dev, fmt, ##__VA_ARGS__)
// These macros just need a member called dev, so they take a pci_dev, a pci_bus or a
// pci_host_bridge. The ## before __VA_ARGS__ removes the comma when the format has no arguments.
#define pci_emerg(pdev, fmt, ...) dev_emerg(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_notice(pdev, fmt, ...) dev_notice(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_dbg(pdev, fmt, ...) dev_dbg(&(pdev)->dev, fmt, ##__VA_ARGS__)
// Once for each place in the code, not for each device: after the first function has triggered it,
// others stay silent.
#define pci_warn_once(pdev, fmt, ...) dev_warn_once(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info_ratelimited(pdev, fmt, ...) dev_info_ratelimited(&(pdev)->dev, fmt, ##__VA_ARGS__)
