// Legacy PCI interrupt routing: the firmware's "$PIR" table (or a "$IRT"
// one converted to it), the chipset router that maps the four PIRQ links
// to ISA IRQs, the choice of an IRQ by penalty, and the enable and disable
// hooks of devices. When the I/O APIC routes PCI interrupts the table is
// dropped and the enable hook asks the MP table instead; a device no rule
// routes keeps the line the firmware wrote into its Interrupt Line.
//
// The routers of the Intel, ALi, ITE, OPTi, Cyrix and AMD chipsets are not
// in the table: a table naming one of them leaves the "default" router.
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/page.h>
#include <arch/pci_x86.h>
#include <arch/x86_init.h>
#include <korvu/bug.h>
#include <korvu/dmi.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../../../drivers/pci/pci.h"

/* The firmware's routing table, "$PIR" format. */
struct irq_info {
	u8 bus, devfn;
	// Indexed by pin - 1, with INT A at 0. Packing makes each element three bytes, which puts the
	// bitmaps at unaligned offsets.
	struct {
		u8 link; /* 0: not connected */
		u16 bitmap; /* the IRQs the link may take */
	} __attribute__((packed)) irq[4];
	u8 slot;
	u8 rfu;
} __attribute__((packed));
// 2 + 4 * 3 + 2 = 16 bytes. The loops below divide by this size to count the entries, and the
// table check wants a multiple of 16.
static_assert(sizeof(struct irq_info) == 16);

struct irq_routing_table {
	u32 signature;
	u16 version;
	// Bytes in the whole table, header included.
	u16 size;
	u8 rtr_bus, rtr_devfn;
	// A nonzero bitmap makes pcibios_irq_init add 100 to the penalty of each IRQ it leaves out;
	// zero changes nothing.
	u16 exclusive_irqs;
	// With a vendor of 0, pirq_find_router tries the PCI devices in turn instead of the one at
	// rtr_bus and rtr_devfn.
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	// Makes the bytes of the table add up to 0 modulo 256.
	u8 checksum;
	struct irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(struct irq_routing_table) == 32);

// This header has no version, router identity or checksum. pirq_convert_irt_table supplies the
// version and checksum and leaves the router identity at zero.
struct irt_routing_table {
	u32 signature;
	u8 size; /* entries allocated */
	u8 used; /* entries used */
	u16 exclusive_irqs;
	struct irq_info slots[];
} __attribute__((packed));

// The first character is in the low byte, as a little-endian u32 read of the table gives it:
// "$PIR" is 0x52495024.
#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define IRT_SIGNATURE (('$' << 0) + ('I' << 8) + ('R' << 16) + ('T' << 24))
#define PIRQ_VERSION 0x0100

// Operations on one link of the chosen chipset. get returns the IRQ, or 0 for none; set returns 0
// when it refuses; lvl may be null, and otherwise replaces the call to elcr_set_level_irq.
struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
	int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int new_irq);
	int (*lvl)(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq);
};

// probe fills r and returns 1 when it knows the id in device, which may come from the routing
// table and so differ from router->device.
struct irq_router_handler {
	u16 vendor;
	int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

extern "C" {

// The hooks start out pointing at the legacy routing in this file; as plain variables they can be
// pointed at other routing code.
int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev) = pirq_disable_irq;
// Physical address of a table to try before the scan; 0 goes straight to the scan.
unsigned long pirq_table_addr;

} // extern "C"

// Null when no table was found or the I/O APIC has taken over; pcibios_lookup_irq then returns 0
// at once.
static struct irq_routing_table *pirq_table;
static bool pirq_table_converted; /* allocated from a "$IRT" table */
static int broken_hp_bios_irq9;
static int acer_tm360_irqrouting;
static struct irq_router pirq_router;
// Holds the device reference gained during the search, since the router hooks are handed this
// device on later lookups.
static struct pci_dev *pirq_router_dev;

/* Lower is preferred; IRQs ISA devices use are raised. */
static int pirq_penalty[16] = {
	1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000, 0, 0, 0, 0, 1000, 100000, 100000, 100000,
};

static bool io_apic_assign_pci_irqs(void) { return mp_irq_entries && io_apic_irqs; }

static bool pirq_checksum_ok(const u8 *addr, unsigned int size)
{
	// The wrap of the u8 gives the sum modulo 256.
	u8 sum = 0;

	for (unsigned int i = 0; i < size; i++)
		sum += addr[i];
	return sum == 0;
}

/* A valid "$PIR" table at addr, ending below limit when one is given. */
static struct irq_routing_table *pirq_check_routing_table(u8 *addr, u8 *limit)
{
	struct irq_routing_table *rt = (struct irq_routing_table *)addr;

	// The header checks come before the checksum, which reads as many bytes as size says. A size
	// below the 32-byte header, or not a multiple of 16, is refused.
	if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION || rt->size % 16 ||
	    rt->size < sizeof(struct irq_routing_table))
		return nullptr;
	if (limit && rt->size > limit - addr)
		return nullptr;
	if (!pirq_checksum_ok(addr, rt->size))
		return nullptr;
	printk(KERN_DEBUG "PCI: Interrupt Routing Table found at 0x%lx\n", (unsigned long)(addr - (u8 *)__va(0)));
	return rt;
}

/* A "$IRT" table becomes a newly allocated "$PIR" one. */
static struct irq_routing_table *pirq_convert_irt_table(u8 *addr, u8 *limit)
{
	struct irt_routing_table *ir = (struct irt_routing_table *)addr;
	struct irq_routing_table *rt;
	u16 size;
	u8 sum;

	// An empty table is passed over, and so is one that claims more entries in use than allocated.
	if (ir->signature != IRT_SIGNATURE || !ir->used || ir->size < ir->used)
		return nullptr;
	// At most 8 + 255 * 16 = 4088 bytes, so a u16 holds it; the converted table needs at most
	// 4112.
	size = (u16)(sizeof(*ir) + ir->used * sizeof(ir->slots[0]));
	if (size > limit - addr)
		return nullptr;
	printk(KERN_DEBUG "PCI: $IRT Interrupt Routing Table found at 0x%lx\n", (unsigned long)(addr - (u8 *)__va(0)));

	size = (u16)(sizeof(*rt) + ir->used * sizeof(rt->slots[0]));
	// Zeroed memory matters here: rtr_vendor stays 0, which later makes pirq_find_router search
	// the devices, and the checksum byte counts as 0 in the sum below.
	rt = (struct irq_routing_table *)kzalloc(size, GFP_KERNEL);
	if (!rt)
		return nullptr;
	rt->signature = PIRQ_SIGNATURE;
	rt->version = PIRQ_VERSION;
	rt->size = size;
	rt->exclusive_irqs = ir->exclusive_irqs;
	for (int i = 0; i < ir->used; i++)
		rt->slots[i] = ir->slots[i];
	sum = 0;
	for (unsigned int i = 0; i < size; i++)
		sum += ((u8 *)rt)[i];
	// The negated sum brings the total to 0: a sum of 0x34 gives 0xcc, and 0x34 + 0xcc = 0x100.
	rt->checksum = (u8)-sum;
	return rt;
}

static struct irq_routing_table *__init pirq_find_routing_table(void)
{
	u8 *addr;
	struct irq_routing_table *rt;

	// An explicit address is tried first; if it holds no valid table, the scan still runs after
	// the warning.
	if (pirq_table_addr) {
		rt = pirq_check_routing_table((u8 *)__va(pirq_table_addr), nullptr);
		if (rt)
			return rt;
		pr_warn("PCI: PIRQ table NOT found at pirqaddr\n");
	}
	// This format is looked for on 16-byte boundaries only, and the bound leaves room for the
	// 32-byte header below 1 MiB.
	for (addr = (u8 *)__va(0xf0000); addr < (u8 *)__va(0xfffe0); addr += 16) {
		rt = pirq_check_routing_table(addr, (u8 *)__va(0x100000));
		if (rt)
			return rt;
	}
	// The other format is looked for at every byte, and only after the whole range held no "$PIR"
	// table. The bound keeps its 8-byte header below 1 MiB.
	for (addr = (u8 *)__va(0xf0000); addr < (u8 *)__va(0xffff8); addr++) {
		rt = pirq_convert_irt_table(addr, (u8 *)__va(0x100000));
		if (rt) {
			// Records that the table is heap memory, which pcibios_irq_init may pass to kfree; a
			// table used in place in the firmware area must not go there.
			pirq_table_converted = true;
			return rt;
		}
	}
	return nullptr;
}

/* Buses the table names that the firmware does not describe otherwise are
 * scanned as peers; then start-up does not look for peers again. */
static void __init pirq_peer_trick(void)
{
	struct irq_routing_table *rt = pirq_table;
	u8 busmap[256];
	struct irq_info *e;

	memset(busmap, 0, sizeof(busmap));
	for (int i = 0; i < (rt->size - (int)sizeof(struct irq_routing_table)) / (int)sizeof(struct irq_info); i++) {
		e = &rt->slots[i];
		busmap[e->bus] = 1;
	}
	// Starts at 1, so bus 0 is left out, and a bus that pci_find_bus already knows is not scanned
	// a second time.
	for (int i = 1; i < 256; i++) {
		if (!busmap[i] || pci_find_bus(0, i))
			continue;
		pcibios_scan_root(i);
	}
	pcibios_last_bus = -1;
}

/* ---- router register helpers ---- */

static unsigned int read_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
	u8 x;
	// Two links share a byte, the even one in the low half: offset 0x55 with nr 5 reads bits 7:4
	// of register 0x57.
	unsigned int reg = offset + (nr >> 1);

	pci_read_config_byte(router, (int)reg, &x);
	return (nr & 1) ? (x >> 4) : (x & 0xf);
}

static void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val)
{
	u8 x;
	unsigned int reg = offset + (nr >> 1);

	pci_read_config_byte(router, (int)reg, &x);
	// The neighbouring link's half is kept. val must be below 16, or for an even nr it would spill
	// into that half.
	x = (u8)((nr & 1) ? ((x & 0x0f) | (val << 4)) : ((x & 0xf0) | val));
	pci_write_config_byte(router, (int)reg, x);
}

/* VIA: nibble pirq at 0x55, link 4 in nibble 5. */
static int pirq_via_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	// Link 4 skips nibble 4 and lands in the high half of register 0x57.
	return (int)read_config_nybble(router, 0x55, pirq == 4 ? 5 : (unsigned int)pirq);
}

static int pirq_via_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	write_config_nybble(router, 0x55, pirq == 4 ? 5 : (unsigned int)pirq, (unsigned int)irq);
	return 1;
}

/* VIA 586: links 1-5 in nibbles 3, 2, 5, 1, 1 at 0x55. */
static int pirq_via586_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	static const unsigned int pirqmap[5] = { 3, 2, 5, 1, 1 };

	WARN_ON_ONCE(pirq > 5);
	return (int)read_config_nybble(router, 0x55, pirqmap[(pirq - 1) & 3]);
}

static int pirq_via586_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	static const unsigned int pirqmap[5] = { 3, 2, 5, 1, 1 };

	WARN_ON_ONCE(pirq > 5);
	write_config_nybble(router, 0x55, pirqmap[(pirq - 1) & 3], (unsigned int)irq);
	return 1;
}

/* SiS 85C503: links 1-4 at 0x41-0x44; bit 7 disables the routing. */
static int pirq_sis503_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	u8 x;
	int reg = pirq;

	// Values 1-4 are link numbers; others are taken as register offsets already, so links 1 and
	// 0x41 both reach register 0x41.
	if (reg >= 1 && reg <= 4)
		reg += 0x40;
	pci_read_config_byte(router, reg, &x);
	return (x & 0x80) ? 0 : (x & 0x0f);
}

static int pirq_sis503_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	u8 x;
	int reg = pirq;

	if (reg >= 1 && reg <= 4)
		reg += 0x40;
	pci_read_config_byte(router, reg, &x);
	// Clears the disable bit and the old IRQ but keeps bits 6:4. IRQ 0 then sets just bit 7, which
	// the getter reports as no routing.
	x &= (u8)~0x8f;
	x |= (u8)(irq ? irq : 0x80);
	pci_write_config_byte(router, reg, x);
	return 1;
}

/* SiS 85C497: links 1-4 at 0xc0-0xc3; bit 7 enables the routing. */
static int pirq_sis497_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	u8 x;
	int reg = pirq;

	// Base 0xbf turns link 1 into register 0xc0; other values pass through as offsets.
	if (reg >= 1 && reg <= 4)
		reg += 0xbf;
	pci_read_config_byte(router, reg, &x);
	// Bit 7 has the opposite sense to the 85C503's: here a clear bit means no routing.
	return (x & 0x80) ? (x & 0x0f) : 0;
}

static int pirq_sis497_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	u8 x;
	int reg = pirq;

	if (reg >= 1 && reg <= 4)
		reg += 0xbf;
	pci_read_config_byte(router, reg, &x);
	x &= (u8)~0x8f;
	// IRQ 11 puts in 0x8b. IRQ 0 leaves bit 7 clear, so the getter returns 0 whatever the low bits
	// hold.
	x |= (u8)(irq ? (0x80 | irq) : 0x0f);
	pci_write_config_byte(router, reg, x);
	return 1;
}

/* VLSI 82C534: links 1-8 in nibbles at 0x74. */
static int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	WARN_ON_ONCE(pirq >= 9);
	// Returning 0 tells pcibios_lookup_irq that the router gave no IRQ; the setter's 0 keeps it
	// from reporting the IRQ as assigned.
	if (pirq > 8) {
		dev_info(&dev->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	return (int)read_config_nybble(router, 0x74, (unsigned int)(pirq - 1));
}

static int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	WARN_ON_ONCE(pirq >= 9);
	if (pirq > 8) {
		dev_info(&dev->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	write_config_nybble(router, 0x74, (unsigned int)(pirq - 1), (unsigned int)irq);
	return 1;
}

/* ServerWorks: the link is an index at port 0xc00, the IRQ at 0xc01. */
static int pirq_serverworks_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	// The index selects the link that port 0xc01 then stands for, so it has to be written first.
	outb((u8)pirq, 0xc00);
	return inb(0xc01) & 0xf;
}

static int pirq_serverworks_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	outb((u8)pirq, 0xc00);
	outb((u8)irq, 0xc01);
	return 1;
}

/* PicoPower: index 0x10 + (link - 1) / 2 at port 0x24, two nibbles at 0x26. */
static int pirq_pico_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	unsigned int x;

	// Links 3 and 4, for example, share index 0x11, with link 3 in the low half and link 4 in the
	// high half.
	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	x = inb(0x26);
	return (int)((pirq - 1) & 1 ? (x >> 4) : (x & 0xf));
}

static int pirq_pico_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	unsigned int x;

	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	// The byte also holds the other link of the pair, so it is read and merged before being
	// written back.
	x = inb(0x26);
	x = ((pirq - 1) & 1) ? ((x & 0x0f) | ((unsigned int)irq << 4)) : ((x & 0xf0) | (unsigned int)irq);
	outb((u8)x, 0x26);
	return 1;
}

/* PIIX/ICH: the link is the router's configuration offset. */
static int pirq_piix_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	u8 x;

	pci_read_config_byte(router, pirq, &x);
	// Values from 16 up, such as 0x80, name no ISA IRQ and count as not routed.
	return (x < 16) ? x : 0;
}

static int pirq_piix_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	// The link has a byte to itself, so it is replaced whole, with no read first.
	pci_write_config_byte(router, pirq, (u8)irq);
	return 1;
}

/* PSC/IB: links 1 and 2 at 0x66 and 0x67. */
static int pirq_ib_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	int reg = pirq;

	if (reg >= 1 && reg <= 2)
		reg += 0x65;
	return pirq_piix_get(router, dev, reg);
}

static int pirq_ib_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	int reg = pirq;

	if (reg >= 1 && reg <= 2)
		reg += 0x65;
	return pirq_piix_set(router, dev, reg, irq);
}

/* The chipset configuration register pair 0x22/0x23, shared by every
 * router that keeps its links behind it. */
static DEFINE_RAW_SPINLOCK(pc_conf_lock);

// Call with pc_conf_lock held: the index written to 0x22 must still be in place when 0x23 is
// accessed.
static u8 pc_conf_get(u8 reg)
{
	outb(reg, 0x22);
	return inb(0x23);
}

static void pc_conf_set(u8 reg, u8 data)
{
	outb(reg, 0x22);
	outb(data, 0x23);
}

/* PCEB/ESC: links 1-4 at indexes 0x60-0x63 behind the pair. */
static int pirq_esc_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	int reg = pirq;
	u8 irq;

	if (reg >= 1 && reg <= 4)
		reg += 0x5f;
	// Held until the function returns, with interrupts off, so that the opening write, the access
	// and the closing write to index 0x02 form one sequence for all who take this lock.
	Guard<raw_spinlock_t, IrqSave> guard(&pc_conf_lock);

	pc_conf_set(0x02, 0x0f);
	irq = pc_conf_get((u8)reg);
	pc_conf_set(0x02, 0x00);
	return irq < 16 ? irq : 0;
}

static int pirq_esc_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	int reg = pirq;

	if (reg >= 1 && reg <= 4)
		reg += 0x5f;
	Guard<raw_spinlock_t, IrqSave> guard(&pc_conf_lock);

	pc_conf_set(0x02, 0x0f);
	pc_conf_set((u8)reg, (u8)irq);
	pc_conf_set(0x02, 0x00);
	return 1;
}

/* ALi: nibble link - 1 at 0x48, through the chipset's IRQ encoding. */
static const u8 ali_irqmap[16] = { 0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15 };
// The reverse of ali_irqmap: IRQ 10 has code 3, and code 3 reads back as IRQ 10. A 0 marks an IRQ
// without a code, such as 2 or 8.
static const u8 ali_encode[16] = { 0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15 };

static int pirq_ali_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	WARN_ON_ONCE(pirq > 16);
	return ali_irqmap[read_config_nybble(router, 0x48, (unsigned int)(pirq - 1)) & 15];
}

static int pirq_ali_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	unsigned int val = ali_encode[irq & 15];

	WARN_ON_ONCE(pirq > 16);
	// Refuses an IRQ without a code before the register is touched, so the link keeps its earlier
	// route.
	if (!val)
		return 0;
	write_config_nybble(router, 0x48, (unsigned int)(pirq - 1), val);
	return 1;
}

/* FinALi: nibbles at index 0x42 behind the pair, opened with 0xC5 at 3. */
static const u8 finali_irqmap[16] = { 0, 9, 3, 10, 4, 5, 7, 6, 0, 11, 0, 12, 0, 14, 0, 15 };
// Unlike in ali_encode, IRQ 1 has no code here, so pirq_finali_set refuses it.
static const u8 finali_encode[16] = { 0, 0, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15 };

// Bit 0 of the link becomes bit 1 of the index and bit 3 becomes bit 0: link 0x49 gives 3, the
// high half of register 0x43.
static unsigned int finali_index(int pirq) { return (unsigned int)(((pirq & 1) << 1) | ((pirq >> 3) & 1)); }

static u8 read_pc_conf_nybble(u8 base, unsigned int index)
{
	// The caller holds pc_conf_lock and has already opened the registers through index 0x03.
	u8 x = pc_conf_get((u8)(base + (index >> 1)));

	return (index & 1) ? (x >> 4) : (x & 0xf);
}

static void write_pc_conf_nybble(u8 base, unsigned int index, u8 val)
{
	u8 reg = (u8)(base + (index >> 1));
	// The read and the write back must fall under one hold of pc_conf_lock, or a change to the
	// other half of the byte could be lost.
	u8 x = pc_conf_get(reg);

	x = (index & 1) ? (u8)((x & 0x0f) | (val << 4)) : (u8)((x & 0xf0) | val);
	pc_conf_set(reg, x);
}

static int pirq_finali_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	u8 x;

	Guard<raw_spinlock_t, IrqSave> guard(&pc_conf_lock);

	pc_conf_set(0x03, 0xc5);
	x = read_pc_conf_nybble(0x42, finali_index(pirq));
	pc_conf_set(0x03, 0x00);
	return finali_irqmap[x & 15];
}

static int pirq_finali_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	u8 val = finali_encode[irq & 15];

	if (!val)
		return 0;
	// Taken after the check for a code, so a refused IRQ leaves the register pair alone.
	Guard<raw_spinlock_t, IrqSave> guard(&pc_conf_lock);

	pc_conf_set(0x03, 0xc5);
	write_pc_conf_nybble(0x42, finali_index(pirq), val);
	pc_conf_set(0x03, 0x00);
	return 1;
}

static int pirq_finali_lvl(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	// The link's high four bits name the bits to clear at index 0x44: link 0x49 gives 0x04, hence
	// the mask 0xfb.
	u8 mask = (u8)~((pirq & 0xf0u) >> 4);
	u8 trig;

	// Uses the ELCR ports rather than the 0x22/0x23 pair, so it can run before the lock is taken.
	elcr_set_level_irq((unsigned int)irq);
	Guard<raw_spinlock_t, IrqSave> guard(&pc_conf_lock);

	pc_conf_set(0x03, 0xc5);
	trig = pc_conf_get(0x44);
	trig &= mask;
	pc_conf_set(0x44, trig);
	pc_conf_set(0x03, 0x00);
	return 1;
}

/* ITE: nibble map[link - 1] at 0x43. */
static int pirq_ite_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	static const unsigned char pirqmap[4] = { 1, 0, 2, 3 };

	WARN_ON_ONCE(pirq > 4);
	// The map swaps the first two links: link 1 uses nibble 1, the high half of 0x43, and link 2
	// nibble 0. The & 3 keeps the index inside the map even when the warning fires.
	return (int)read_config_nybble(router, 0x43, pirqmap[(pirq - 1) & 3]);
}

static int pirq_ite_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	static const unsigned char pirqmap[4] = { 1, 0, 2, 3 };

	WARN_ON_ONCE(pirq > 4);
	write_config_nybble(router, 0x43, pirqmap[(pirq - 1) & 3], (unsigned int)irq);
	return 1;
}

/* OPTi: nibble link >> 4 at 0xB8. */
static int pirq_opti_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	// The number is in the high four bits of the link: 0x20 uses nibble 2, the low half of 0xb9.
	return (int)read_config_nybble(router, 0xb8, (unsigned int)(pirq >> 4));
}

static int pirq_opti_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	write_config_nybble(router, 0xb8, (unsigned int)(pirq >> 4), (unsigned int)irq);
	return 1;
}

/* NatSemi: nibble (link - 1) XOR 1 at 0x5C. */
static int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	// The XOR swaps neighbours: link 1 uses nibble 1, the high half of 0x5c, and link 2 uses
	// nibble 0.
	return (int)read_config_nybble(router, 0x5c, (unsigned int)((pirq - 1) ^ 1));
}

static int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	write_config_nybble(router, 0x5c, (unsigned int)((pirq - 1) ^ 1), (unsigned int)irq);
	return 1;
}

/* AMD 756 and relatives: nibble link - 1 at 0x56, links 1-4 only. */
static int pirq_amd756_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	int irq = 0;

	// A link above 4 leaves irq at 0, which pcibios_lookup_irq takes as no route found.
	if (pirq <= 4)
		irq = (int)read_config_nybble(router, 0x56, (unsigned int)(pirq - 1));
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor, dev->device, pirq,
		 irq);
	return irq;
}

static int pirq_amd756_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor, dev->device, pirq,
		 irq);
	if (pirq <= 4)
		write_config_nybble(router, 0x56, (unsigned int)(pirq - 1), (unsigned int)irq);
	return 1;
}

/* ---- router probes ---- */

typedef int (*pirq_get_t)(struct pci_dev *router, struct pci_dev *dev, int pirq);
typedef int (*pirq_set_t)(struct pci_dev *router, struct pci_dev *dev, int pirq, int new_irq);

// Returns 1 so that a probe can return the call directly. lvl is not touched: pirq_find_router has
// set it to null, and a router with a trigger hook of its own sets it separately.
static int use_router(struct irq_router *r, const char *name, pirq_get_t get, pirq_set_t set)
{
	r->name = name;
	r->get = get;
	r->set = set;
	return 1;
}

static int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	/* A VIA 586 link table on a 686 or later south bridge is the
	 * bridge's own. */
	if (device == 0x0586 && (router->device == 0x0686 || router->device == 0x3177 || router->device == 0x3227))
		device = router->device;

	// Works on the id after the substitution above, so a table that says 0x0586 on a 0x0686 bridge
	// gets pirq_via_get and pirq_via_set.
	switch (device) {
	case 0x0586:
		return use_router(r, "VIA", pirq_via586_get, pirq_via586_set);
	case 0x0596:
	case 0x0686:
	case 0x8231:
	case 0x3147:
	case 0x3177:
	case 0x3227:
		return use_router(r, "VIA", pirq_via_get, pirq_via_set);
	}
	return 0;
}

static int sis_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	switch (device) {
	case 0x0008:
		return use_router(r, "SiS85C503", pirq_sis503_get, pirq_sis503_set);
	case 0x0496:
		return use_router(r, "SiS85C497", pirq_sis497_get, pirq_sis497_set);
	}
	return 0;
}

static int vlsi_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device == 0x0102)
		return use_router(r, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set);
	return 0;
}

static int serverworks_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device == 0x0200 || device == 0x0201)
		return use_router(r, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set);
	return 0;
}

static int pico_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	switch (device) {
	case 0x0002:
		return use_router(r, "PicoPower PT86C523", pirq_pico_get, pirq_pico_set);
	case 0x8002:
		return use_router(r, "PicoPower PT86C523 rev. BB+", pirq_pico_get, pirq_pico_set);
	}
	return 0;
}

static int intel_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	static const struct pci_device_id pirq_440gx[] = {
		{ PCI_DEVICE(PCI_VENDOR_ID_INTEL, 0x71a0) },
		{ PCI_DEVICE(PCI_VENDOR_ID_INTEL, 0x71a2) },
		{},
	};
	// Single ids, tried before the inclusive ranges below; an id in neither makes the probe return
	// 0.
	static const u16 piix_ids[] = {
		0x122e, 0x1234, 0x1d40, 0x1d41, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480, 0x248c,
		0x24c0, 0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8, 0x27b9, 0x27bc, 0x27bd,
		0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2910, 0x2912, 0x2913, 0x2914, 0x2917, 0x2919,
		0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000, 0x7110, 0x7198,
	};
	static const struct {
		u16 first, last;
	} piix_ranges[] = { { 0x1c41, 0x1c5f }, { 0x1e40, 0x1e5f }, { 0x2310, 0x231f }, { 0x3b00, 0x3b1f } };

	/* The 440GX's firmware routing is the one to keep. */
	if (pci_dev_present(pirq_440gx))
		return 0;

	if (device == 0x0482)
		return use_router(r, "PCEB/ESC", pirq_esc_get, pirq_esc_set);
	if (device == 0x0486)
		return use_router(r, "PSC/IB", pirq_ib_get, pirq_ib_set);
	for (u16 id : piix_ids) {
		if (device == id)
			return use_router(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
	}
	for (const auto &range : piix_ranges) {
		if (device >= range.first && device <= range.last)
			return use_router(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
	}
	return 0;
}

static int ali_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	switch (device) {
	case 0x1489:
		use_router(r, "FinALi", pirq_finali_get, pirq_finali_set);
		// The only router here with a trigger hook. The hook itself calls elcr_set_level_irq, so
		// that step is not lost when it is used instead.
		r->lvl = pirq_finali_lvl;
		return 1;
	case 0x1533:
	case 0x1563:
		return use_router(r, "ALI", pirq_ali_get, pirq_ali_set);
	}
	return 0;
}

static int ite_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device == 0xe886)
		return use_router(r, "ITE", pirq_ite_get, pirq_ite_set);
	return 0;
}

static int opti_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device == 0xc700)
		return use_router(r, "OPTI", pirq_opti_get, pirq_opti_set);
	return 0;
}

static int cyrix_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device == 0x0002)
		return use_router(r, "NatSemi", pirq_cyrix_get, pirq_cyrix_set);
	return 0;
}

static int amd_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	switch (device) {
	case 0x740b:
		return use_router(r, "AMD756", pirq_amd756_get, pirq_amd756_set);
	case 0x7413:
		return use_router(r, "AMD766", pirq_amd756_get, pirq_amd756_set);
	case 0x7443:
		return use_router(r, "AMD768", pirq_amd756_get, pirq_amd756_set);
	}
	return 0;
}

// Walked from the top until vendor 0, so the last row must stay last. Every vendor listed has its
// probe called, whether the routing table or the device names it.
static const struct irq_router_handler pirq_routers[] = {
	{ PCI_VENDOR_ID_INTEL, intel_router_probe },
	{ 0x10b9, ali_router_probe },
	{ 0x1283, ite_router_probe },
	{ PCI_VENDOR_ID_VIA, via_router_probe },
	{ 0x1045, opti_router_probe },
	{ 0x1039, sis_router_probe },
	{ 0x1078, cyrix_router_probe },
	{ 0x1004, vlsi_router_probe },
	{ 0x1166, serverworks_router_probe },
	{ 0x1022, amd_router_probe },
	{ 0x1066, pico_router_probe },
	{ 0, nullptr },
};

static bool __init pirq_try_router(struct irq_router *r, struct irq_routing_table *rt, struct pci_dev *dev)
{
	const struct irq_router_handler *h;

	for (h = pirq_routers; h->vendor; h++) {
		/* The table's router identity first, then the device's own. */
		if (rt->rtr_vendor == h->vendor && h->probe(r, dev, rt->rtr_device))
			return true;
		// The table's identity goes first only within a row: an earlier row that matches the
		// device's own vendor is tried before a later row that matches the table's.
		if (dev->vendor == h->vendor && h->probe(r, dev, dev->device))
			return true;
	}
	return false;
}

static void __init pirq_find_router(struct irq_router *r)
{
	struct irq_routing_table *rt = pirq_table;
	struct pci_dev *dev;

	// If no probe matches, these nulls stay, and pcibios_lookup_irq can still use hardwired links
	// and single-IRQ guesses without calling a router.
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	r->lvl = nullptr;

	printk(KERN_DEBUG "PCI: Attempting to find IRQ router for [%04x:%04x]\n", rt->rtr_vendor, rt->rtr_device);

	if (rt->rtr_vendor) {
		// The call returns the device with a reference, which is kept in pirq_router_dev on a
		// match and dropped otherwise.
		dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
		if (dev && pirq_try_router(r, rt, dev))
			pirq_router_dev = dev;
		else
			pci_dev_put(dev);
	} else {
		dev = nullptr;
		for_each_pci_dev(dev) {
			if (pirq_try_router(r, rt, dev)) {
				pirq_router_dev = dev;
				// Leaving the loop here keeps the iterator's reference on dev, which
				// pirq_router_dev needs from now on.
				break;
			}
		}
	}

	if (!pirq_router_dev) {
		printk(KERN_DEBUG "PCI: Interrupt router not found at %02x:%02x\n", rt->rtr_bus, rt->rtr_devfn);
		return;
	}
	dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", r->name, pirq_router_dev->vendor,
		 pirq_router_dev->device);
}

static struct irq_info *pirq_get_dev_info(struct pci_dev *dev)
{
	struct irq_routing_table *rt = pirq_table;
	// A 128-byte table, for example, has (128 - 32) / 16 = 6 entries.
	int entries = (rt->size - (int)sizeof(struct irq_routing_table)) / (int)sizeof(struct irq_info);
	struct irq_info *slotinfo = nullptr;
	struct irq_info *info;

	for (info = rt->slots; entries--; info++) {
		if (info->bus != dev->bus->number)
			continue;
		// Kept in case no exact match turns up. The first entry for the slot is used, but a later
		// entry with the same device and function still beats it.
		if (PCI_SLOT(info->devfn) == PCI_SLOT(dev->devfn) && !slotinfo)
			slotinfo = info;
		if (info->devfn == dev->devfn)
			return info;
	}
	return slotinfo;
}

/* The device's own entry, else the first bridge above it that has one,
 * with the pin swizzled on the way. */
static struct irq_info *pirq_get_info(struct pci_dev *dev, u8 *pin)
{
	struct pci_dev *temp_dev = dev;
	struct irq_info *info;
	// Pins run from 1 to 4. Callers rule out 0 beforehand, because the result is used as the index
	// pin - 1.
	u8 temp_pin = *pin;
	u8 dpin = temp_pin;

	info = pirq_get_dev_info(dev);
	// Ends at a root bus, which has no parent. The result may then still be null, though *pin has
	// been rewritten for the last bridge reached.
	while (!info && temp_dev->bus->parent) {
		struct pci_dev *bridge = temp_dev->bus->self;

		// Uses the slot of the lower device, so it must run before temp_dev moves up; the result
		// is the pin as seen at the bridge.
		temp_pin = pci_swizzle_interrupt_pin(temp_dev, temp_pin);
		info = pirq_get_dev_info(bridge);
		if (info)
			dev_warn(&dev->dev, "using bridge %s INT %c to get INT %c\n", pci_name(bridge),
				 'A' + temp_pin - 1, 'A' + dpin - 1);
		temp_dev = bridge;
	}
	*pin = temp_pin;
	return info;
}

extern "C" {

void elcr_set_level_irq(unsigned int irq)
{
	static u16 elcr_irq_mask;
	// Eight IRQs share a port: IRQ 11 is bit 3 (0x08) of port 0x4d1.
	unsigned char mask = (unsigned char)(1 << (irq & 7));
	unsigned int port = 0x4d0 + (irq >> 3);
	unsigned char val;

	if (irq >= 16)
		return;
	// The static mask remembers IRQs already handled, so repeated calls do no port I/O.
	if (elcr_irq_mask & (1 << irq))
		return;
	elcr_irq_mask |= (u16)(1 << irq);
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	val = inb((u16)port);
	// Writes only when the bit is still clear, and puts the other IRQs' bits back unchanged.
	if (!(val & mask)) {
		printk(KERN_DEBUG " -> edge");
		outb(val | mask, (u16)port);
	}
}

// Finds the IRQ of the device's pin through the routing table and returns 1, or 0 if there is
// none. The IRQ comes from the link, the router's present setting, a new setting or a guess, in
// that order, and is then given to the devices on the same link. With assign at 0 no new IRQ is
// picked by penalty, but one already in dev->irq may still be programmed into the router.
int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
	u8 pin;
	struct irq_info *info;
	int i, pirq, newirq;
	u8 dpin;
	int irq = 0;
	u32 mask;
	struct irq_router *r = &pirq_router;
	struct pci_dev *dev2 = nullptr;
	const char *msg = nullptr;

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin) {
		dev_dbg(&dev->dev, "no interrupt pin\n");
		return 0;
	}
	// With I/O APIC routing the 0 sends pirq_enable_irq on to the MP table.
	if (io_apic_assign_pci_irqs() || !pirq_table)
		return 0;

	// pirq_get_info may change pin to the one at a bridge; dpin keeps the device's own for the
	// messages.
	dpin = pin;
	info = pirq_get_info(dev, &pin);
	if (!info) {
		dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", 'A' + dpin - 1);
		return 0;
	}
	pirq = info->irq[pin - 1].link;
	mask = info->irq[pin - 1].bitmap;
	if (!pirq) {
		dev_dbg(&dev->dev, "PCI INT %c not routed\n", 'A' + dpin - 1);
		return 0;
	}
	dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", 'A' + dpin - 1, pirq, mask,
		pirq_table->exclusive_irqs);
	// Narrows the link's choices to the IRQs the system-wide mask permits.
	mask &= pcibios_irq_mask;

	/* Machines whose tables are wrong. */
	if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		if (r->set)
			r->set(pirq_router_dev, dev, pirq, 11);
	}
	if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
		pirq = 0x68;
		// Bit 10 alone, so IRQ 10 is the only one the checks below find in the mask.
		mask = 0x400;
		if (r->get) {
			dev->irq = (unsigned int)r->get(pirq_router_dev, dev, pirq);
			pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
		}
	}

	newirq = (int)dev->irq;
	// The IRQ already in dev->irq is not one the link may take. With PCI_USE_PIRQ_MASK it is
	// dropped so that another can be chosen; otherwise it is kept and a warning logged.
	if (newirq && !((1 << newirq) & mask)) {
		if (pci_probe & PCI_USE_PIRQ_MASK)
			newirq = 0;
		else
			dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n", newirq,
				 mask);
	}
	if (!newirq && assign) {
		for (i = 0; i < 16; i++) {
			if (!(mask & (1 << i)))
				continue;
			// newirq starts at 0, whose penalty is 1000000 or more, so an ordinary IRQ beats it.
			// The strict comparison leaves ties with the lowest number: with mask 0x0e20 and equal
			// penalties, IRQ 5 wins over 9, 10 and 11.
			if (pirq_penalty[i] < pirq_penalty[newirq] && can_request_irq(i, IRQ_REQ_SHARED))
				newirq = i;
		}
	}
	dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", 'A' + dpin - 1, newirq);

	// A link of 0xf0-0xff carries its IRQ in the low four bits, so 0xfb means IRQ 11 and no router
	// is consulted. Otherwise a route the router already holds is preferred to programming a new
	// one, and VGA devices are never given a newly programmed route.
	if ((pirq & 0xf0) == 0xf0) {
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
		   ((!(pci_probe & PCI_USE_PIRQ_MASK)) || ((1 << irq) & mask))) {
		msg = "found";
		if (r->lvl)
			r->lvl(pirq_router_dev, dev, pirq, irq);
		else
			elcr_set_level_irq((unsigned int)irq);
	} else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
		// Only a nonzero result counts as assigned and has the trigger mode set; a refusal leaves
		// irq as it was.
		if (r->set(pirq_router_dev, dev, pirq, newirq)) {
			if (r->lvl)
				r->lvl(pirq_router_dev, dev, pirq, newirq);
			else
				elcr_set_level_irq((unsigned int)newirq);
			msg = "assigned";
			irq = newirq;
		}
	}

	if (!irq) {
		// With no route from the router, an IRQ is accepted only if it is the link's single
		// choice, such as mask 0x0800 with newirq 11.
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			dev_dbg(&dev->dev, "can't route interrupt\n");
			return 0;
		}
	}
	dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, 'A' + dpin - 1, irq);

	/* Everything on the same link shares the IRQ. */
	for_each_pci_dev(dev2) {
		struct irq_info *info2;

		pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin);
		if (!pin)
			continue;
		// The same walk up the bridges as for dev, so a device behind a bridge is matched by the
		// link its pin ends up on.
		info2 = pirq_get_info(dev2, &pin);
		if (!info2)
			continue;
		if (info2->irq[pin - 1].link == pirq) {
			// A device that already has a different IRQ keeps it, unless PCI_USE_PIRQ_MASK is set
			// and that IRQ is outside the mask.
			if (dev2->irq && dev2->irq != (unsigned int)irq &&
			    (!(pci_probe & PCI_USE_PIRQ_MASK) || ((1 << dev2->irq) & mask))) {
				continue;
			}
			// Each device on the IRQ makes it less attractive to later choices; the test keeps the
			// index inside the 16 penalties.
			if (irq < 16)
				pirq_penalty[irq]++;
			// The loop visits dev as well, and this is where dev gets the IRQ found above.
			dev2->irq = (unsigned int)irq;
			if (dev != dev2)
				dev_info(&dev->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev2));
		}
	}
	return 1;
}

// Works in two passes: the first counts the IRQs the firmware gave out, so that the penalties are
// complete before the second looks up routes for devices that have a pin but no IRQ.
void __init pcibios_fixup_irqs(void)
{
	struct pci_dev *dev = nullptr;
	u8 pin;

	for_each_pci_dev(dev) {
		/* An Interrupt Line beyond the ISA IRQs is not trusted. */
		if (dev->irq >= 16) {
			dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
			dev->irq = 0;
		}
		// A PCI device already uses this IRQ, so the penalty for possible ISA use is dropped: IRQ
		// 3 goes from 1000 to 0 and then to 1 below. Penalties from 100000 up stay.
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		pirq_penalty[dev->irq]++;
	}

	if (io_apic_assign_pci_irqs())
		return;

	dev = nullptr;
	for_each_pci_dev(dev) {
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (!pin)
			continue;
		// assign is 0, so a route already set up is picked up, but no IRQ is chosen by penalty
		// yet.
		if (!dev->irq)
			pcibios_lookup_irq(dev, 0);
	}
}

} // extern "C"

// This and the next callback only set a flag and log once; pcibios_lookup_irq applies the
// correction for each device it concerns.
static int __init fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
	if (!broken_hp_bios_irq9) {
		broken_hp_bios_irq9 = 1;
		pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

static int __init fix_acer_tm360_irqrouting(const struct dmi_system_id *d)
{
	if (!acer_tm360_irqrouting) {
		acer_tm360_irqrouting = 1;
		pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

static const struct dmi_system_id pciirq_dmi_table[] __initconst = {
	{ .callback = fix_broken_hp_bios_irq9, .ident = "HP Pavilion N5400 Series Laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
		       DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
		       DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736") },
	  .driver_data = nullptr },
	{ .callback = fix_acer_tm360_irqrouting, .ident = "Acer TravelMate 36x Laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") },
	  .driver_data = nullptr },
	{},
};

extern "C" {

void __init pcibios_irq_init(void)
{
	if (raw_pci_ops == nullptr)
		return;

	// Has to run before the lookups that fixup_irqs may start, because they test the flags set
	// here.
	dmi_check_system(pciirq_dmi_table);

	pirq_table = pirq_find_routing_table();
	if (pirq_table) {
		// Goes before the router search, so that devices on the newly scanned buses can be found
		// by it.
		pirq_peer_trick();
		pirq_find_router(&pirq_router);
		if (pirq_table->exclusive_irqs) {
			// IRQs outside the exclusive set become less preferred but stay usable: IRQ 5 goes
			// from 0 to 100 and loses to any candidate still at 0.
			for (int i = 0; i < 16; i++)
				if (!(pirq_table->exclusive_irqs & (1 << i)))
					pirq_penalty[i] += 100;
		}
		/* With the I/O APIC routing, the table is of no use. */
		if (io_apic_assign_pci_irqs()) {
			// Only a converted table was allocated. Either way the pointer is cleared, which
			// switches off the link lookups.
			if (pirq_table_converted)
				kfree(pirq_table);
			pirq_table = nullptr;
		}
	}

	// Called with or without a table, so the platform's fixup hook runs in both cases.
	x86_init.pci.fixup_irqs();

	if (io_apic_assign_pci_irqs() && pci_routeirq) {
		struct pci_dev *dev = nullptr;

		pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		for_each_pci_dev(dev)
			pirq_enable_irq(dev);
	}
}

// Makes an IRQ less likely to be picked for PCI: an active ISA use adds 1000, a possible one 100.
// Numbers outside 0-15 are ignored in the legacy table.
void pcibios_penalize_isa_irq(int irq, int active)
{
	/* With ACPI routing the interrupt links keep their own penalties. */
	if (!acpi_noirq) {
		acpi_penalize_isa_irq(irq, active);
		return;
	}
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}

// Tries the link table first, then the MP table under I/O APIC routing. It returns 0 in every
// case, so a device left without an IRQ shows up only in the log.
int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin && !pcibios_lookup_irq(dev, 1)) {
		const char *msg;

		if (io_apic_assign_pci_irqs()) {
			struct pci_dev *temp_dev;
			int irq;

			// Already mapped by an earlier call and not released since, so the IRQ is kept.
			if (dev->irq_managed && dev->irq > 0)
				return 0;

			irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, PCI_SLOT(dev->devfn), pin - 1);
			/* Behind a bridge the pin is asked for at the bridge. */
			temp_dev = dev;
			// Climbs one bridge at a time until the MP table has an entry or a root bus is
			// reached, with the pin swizzled for each step. dev is moved along the way.
			while (irq < 0 && dev->bus->parent) {
				struct pci_dev *bridge = dev->bus->self;

				pin = pci_swizzle_interrupt_pin(dev, pin);
				irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, PCI_SLOT(bridge->devfn), pin - 1);
				if (irq >= 0)
					dev_warn(&dev->dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge),
						 'A' + pin - 1, irq);
				dev = bridge;
			}
			// The IRQ belongs to the device that asked, not to the bridge where the search ended.
			dev = temp_dev;
			if (irq >= 0) {
				// Marks the IRQ as mapped here, which is what lets pirq_disable_irq unmap it
				// later.
				dev->irq_managed = 1;
				dev->irq = (unsigned int)irq;
				dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin - 1, irq);
				return 0;
			}
			msg = "; probably buggy MP table";
		} else if (pci_probe & PCI_BIOS_IRQ_SCAN) {
			msg = "";
		} else {
			// Without a route of its own, the device keeps the IRQ already in dev->irq, and no
			// warning is due.
			if (dev->irq)
				return 0;
			msg = "; please try using pci=biosirq";
		}

		/* Legacy IDE channels use the ISA IRQs 14 and 15. */
		if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
			return 0;
		dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin - 1, msg);
	}
	return 0;
}

bool mp_should_keep_irq(struct device *dev)
{
	/* A device on its way into a power transition comes back with the
	 * same interrupt. */
	return dev->power.is_prepared || dev->power.runtime_status == RPM_SUSPENDING;
}

// Undoes the I/O APIC mapping made by pirq_enable_irq and clears both fields, so the next enable
// looks the IRQ up afresh. IRQs from the link table never have irq_managed set by this file and
// stay.
void pirq_disable_irq(struct pci_dev *dev)
{
	if (io_apic_assign_pci_irqs() && !mp_should_keep_irq(&dev->dev) && dev->irq_managed && dev->irq) {
		mp_unmap_irq((int)dev->irq);
		dev->irq = 0;
		dev->irq_managed = 0;
	}
}

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
	int slot;

	/* With ARI every function of the bus counts as device 0. */
	if (pci_ari_enabled(dev->bus))
		slot = 0;
	else
		slot = PCI_SLOT(dev->devfn);
	// The pin moves on by the slot number, modulo 4, with pins counted from 1: INT A (1) in slot 3
	// becomes INT D (4), and in slot 4 it is INT A again.
	return (u8)((((pin - 1) + slot) % 4) + 1);
}

// Reports success without doing anything; the routing work is in pirq_enable_irq, and the release
// in pirq_disable_irq.
int pcibios_alloc_irq(struct pci_dev *dev) { return 0; }

void pcibios_free_irq(struct pci_dev *dev) {}

} // extern "C"
