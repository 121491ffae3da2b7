// Chipset quirks run before the PCI core exists.
//
// Start-up walks the PCI buses through direct configuration access and
// runs a fixed table of quirks on the devices it finds: timer-override
// corrections for some south bridges, the HyperTransport broadcast bit,
// broken interrupt remapping on some Intel chipsets, an unreliable HPET,
// an Apple Wi-Fi card the firmware left running, and above all the main
// memory Intel integrated graphics keeps for itself, which must be
// reserved in the memory map before memory is handed out.
#include <arch/acpi.h>
#include <arch/e820.h>
#include <arch/early_ioremap.h>
#include <arch/io.h>
#include <arch/irq_remapping.h>
#include <arch/pci-direct.h>
#include <arch/pci_x86.h>
#include <arch/setup.h>
#include <korvu/acpi.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/hpet.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/pci_ids.h>
#include <korvu/printk.h>

// Applies hardware corrections during boot by a depth-first walk from bus 0. Each function that
// answers is compared with every entry of a match table, and the handlers of the matching entries
// run at once, before the walk enters any bus behind that function. Handlers return nothing: they
// report through global flags, configuration writes, or the one graphics memory resource, which
// also tells later calls that the work is done. For Intel graphics a second table maps the device
// ID to a pair of functions, of which the size function must run first because some base
// calculations subtract its result.
static constexpr resource_size_t KiB = 1024, MiB = 1024 * KiB;

extern "C" {

// Starts out empty: with start 0 and an end of all ones, end - start + 1 wraps to 0.
// intel_graphics_quirks relies on that zero size to tell that nothing has been reserved yet, so an
// initial end of 0 would count as one byte and block the reservation. It has no init marker,
// unlike the tables below.
struct resource intel_graphics_stolen_res = {
	.start = 0, .end = (resource_size_t)-1, .name = nullptr, .flags = IORES_F_MEM, .desc = 0,
	.parent = nullptr, .sibling = nullptr, .child = nullptr};

// The table's contents are ignored; handing this to acpi_table_parse only serves to learn whether
// an HPET table exists.
static int __init nvidia_hpet_check(struct acpi_table_header *header)
{
	(void)header;
	return 0;
}

/* Some nVidia boards carry a bogus timer override; those with an HPET
 * table are known to be right. */
static void __init nvidia_bugs(int num, int slot, int func)
{
	(void)slot;
	(void)func;
	// An explicit request to use the override wins over the quirk. The bus test restricts it to
	// bus 0, so an Nvidia bridge on an add-in card behind another bridge does not change the timer
	// setup.
	if (acpi_use_timer_override || num)
		return;
	// A zero result means the HPET table was found, in which case the firmware's override is kept.
	if (!acpi_table_parse(ACPI_SIG_HPET, nvidia_hpet_check))
		return;
	acpi_skip_timer_override = 1;
	pr_info("Nvidia board detected. Ignoring ACPI timer override.\n");
	pr_info("If you got timer trouble try acpi_use_timer_override\n");
}

static void __init via_bugs(int num, int slot, int func)
{
	(void)num;
	(void)slot;
	(void)func;
}

// Bit 17 is only touched when bit 18 shows that extended APIC IDs are in use. The write puts back
// the value just read with one bit added, so the other settings in the register at 0x68 keep their
// values.
static void __init fix_hypertransport_config(int num, int slot, int func)
{
	u32 htcfg = read_pci_config((u8)num, (u8)slot, (u8)func, 0x68);

	if (!(htcfg & (1 << 18)))
		return;
	pr_info("Detected use of extended apic ids on hypertransport bus\n");
	if (!(htcfg & (1 << 17))) {
		pr_info("Enabling hypertransport extended apic interrupt broadcast\n");
		pr_info("Note this is a bios bug, please contact your hw vendor\n");
		write_pci_config((u8)num, (u8)slot, (u8)func, 0x68, htcfg | (1 << 17));
	}
}

// Not a plain read: it clears bit 5 of register 0xac and sets bit 8 of register 0x70, and neither
// is restored. The revision is the low byte of the dword at offset 8, whose upper three bytes are
// the class code, so 0x0c050082 yields 0x82.
u32 __init ati_ixp4x0_rev(int num, int slot, int func)
{
	u32 d;
	u8 b;

	b = read_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac);
	write_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac, b & ~(1 << 5));
	d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x70);
	write_pci_config((u8)num, (u8)slot, (u8)func, 0x70, d | (1 << 8));
	d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x8);
	return d & 0xff;
}

static void __init timer_override_ignored(const char *chip, u32 rev)
{
	pr_info("%s revision 0x%x\n", chip, rev);
	pr_info("Ignoring ACPI timer override.\n");
	pr_info("If you got timer trouble try acpi_use_timer_override\n");
}

static void __init ati_bugs(int num, int slot, int func)
{
	u32 d;
	u8 b;

	// Leaving here also skips the register changes made by ati_ixp4x0_rev, not just the decision
	// about the override.
	if (acpi_use_timer_override)
		return;
	d = ati_ixp4x0_rev(num, slot, func);
	// Revisions below 0x82 have the override ignored without further checks. From 0x82 on, the
	// chip itself is asked, and the override is ignored only if bit 1 of the selected register is
	// clear.
	if (d < 0x82) {
		acpi_skip_timer_override = 1;
	} else {
		/* The HPET's interrupt routing in the power-management space. */
		outb(0x72, 0xcd6);
		// Port 0xcd6 selects the register and 0xcd7 carries its data, so the index write has to
		// come directly before this read.
		b = inb(0xcd7);
		if (!(b & 0x2))
			acpi_skip_timer_override = 1;
	}
	if (acpi_skip_timer_override)
		timer_override_ignored("SB4X0", d);
}

// The order of the tests matters. The pin 2 polarity fix comes before the check of
// acpi_use_timer_override, so that option does not suppress it. Revision 0x40 sets the polarity
// flag and returns, 0x3a returns with nothing changed, and 0x14 goes on to look at the routing
// bit.
static void __init ati_bugs_contd(int num, int slot, int func)
{
	u32 d, rev = read_pci_config((u8)num, (u8)slot, (u8)func, 0x8) & 0xff;

	if (rev >= 0x40)
		acpi_fix_pin2_polarity = 1;
	/* SB700 and later need no timer-override correction. */
	if (rev >= 0x39)
		return;
	if (acpi_use_timer_override)
		return;
	// Bit 14 clear means the timer override is to be ignored; bit 14 set leaves
	// acpi_skip_timer_override as it was.
	d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x64);
	if (!(d & (1 << 14)))
		acpi_skip_timer_override = 1;
	if (acpi_skip_timer_override)
		timer_override_ignored("SB600", rev);
}

static void __init intel_remapping_check(int num, int slot, int func)
{
	u16 device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
	u8 revision = read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_REVISION_ID);

	// Revisions up to and including 0x13 are marked on all three device IDs that the table sends
	// here. Revision 0x22 is marked on device 0x3405 alone, so 0x3403 at 0x22 keeps interrupt
	// remapping.
	if (revision <= 0x13 || (device == 0x3405 && revision == 0x22))
		set_irq_remapping_broken();
}

/* ---- memory kept by Intel integrated graphics ---- */

static resource_size_t __init i830_tseg_size(void)
{
	// These chipset registers belong to the host bridge at 0:0.0, not to the graphics device,
	// which is why the address is fixed. Bit 0 enables the TSEG region; bit 1 picks 1 MiB over 512
	// KiB and counts only when bit 0 is set.
	u8 esmramc = read_pci_config_byte(0, 0, 0, 0x91);

	if (!(esmramc & 1))
		return 0;
	return (esmramc & 2) ? 1 * MiB : 512 * KiB;
}

// Counts down from the top of memory, where TSEG lies highest and the graphics memory directly
// below it. The register holds the top in units of 32 MiB: a value of 16 gives 512 MiB, and with 1
// MiB of TSEG and 8 MiB of graphics memory the base is 503 MiB.
static resource_size_t __init i830_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	u16 top = read_pci_config_byte(0, 0, 0, 0x63);

	(void)num, (void)slot, (void)func;
	return (resource_size_t)top * (32 * MiB) - i830_tseg_size() - stolen_size;
}

static resource_size_t __init i845_tseg_size(void)
{
	u8 esmramc = read_pci_config_byte(0, 0, 0, 0x9e);

	if (!(esmramc & 1))
		return 0;
	// Bits 1 and 2 form the size code and bit 0 has already been tested. For example, 0x05 is
	// enabled with code 4, giving 512 KiB, while 0x03 is enabled with code 2, which warns and
	// counts as no TSEG.
	switch (esmramc & 6) {
	case 4:
		return 512 * KiB;
	case 6:
		return 1 * MiB;
	default:
		WARN(1, "Unknown ESMRAMC value: %x!\n", esmramc);
		return 0;
	}
}

// Same layout as i830_stolen_base, but TSEG is read from a different register with a different
// encoding, so the two cannot share a helper.
static resource_size_t __init i845_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	u16 top = read_pci_config_byte(0, 0, 0, 0x63);

	(void)num, (void)slot, (void)func;
	return (resource_size_t)top * (32 * MiB) - i845_tseg_size() - stolen_size;
}

static resource_size_t __init i85x_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	// The top of memory is read from function 1 of the host bridge here, while the TSEG enable bit
	// on the next line is in function 0. TSEG has a single size of 1 MiB when enabled.
	u16 top = read_pci_config_byte(0, 0, 1, 0x43);
	resource_size_t tseg = (read_pci_config_byte(0, 0, 0, 0x61) & 1) ? 1 * MiB : 0;

	(void)num, (void)slot, (void)func;
	return (resource_size_t)top * (32 * MiB) - tseg - stolen_size;
}

// Counts upwards instead: the graphics memory starts above TSEG, which itself starts at the top of
// usable memory, so the stolen size is not needed. A register value of 0x3f80 in 64 KiB units is
// 1016 MiB, and 1 MiB of TSEG moves the base to 1017 MiB.
static resource_size_t __init i865_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	u16 toud = read_pci_config_16(0, 0, 0, 0xc4);

	(void)num, (void)slot, (void)func, (void)stolen_size;
	return (resource_size_t)toud * (64 * KiB) + i845_tseg_size();
}

static resource_size_t __init gen3_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	(void)stolen_size;
	// The graphics device reports the base itself. The low 20 bits are masked off because they are
	// not part of the address, which is aligned to 1 MiB.
	return read_pci_config((u8)num, (u8)slot, (u8)func, 0x5c) & ~((1u << 20) - 1);
}

// The base is 64 bits wide and split over two registers, so it can lie above 4 GiB. The high half
// must be widened to 64 bits before the shift, and only the low half is masked. High 0x1 and low
// 0x80000001 give 0x180000000.
static resource_size_t __init gen11_stolen_base(int num, int slot, int func, resource_size_t stolen_size)
{
	u64 base = read_pci_config((u8)num, (u8)slot, (u8)func, 0xc4);

	(void)stolen_size;
	base <<= 32;
	base |= read_pci_config((u8)num, (u8)slot, (u8)func, 0xc0) & ~((1u << 20) - 1);
	return base;
}

static resource_size_t __init i830_stolen_size(int num, int slot, int func)
{
	u16 gmch_ctrl = read_pci_config_16(0, 0, 0, 0x52);

	(void)num, (void)slot, (void)func;
	switch (gmch_ctrl & 0x70) {
	// Code 0x10 is a valid setting with no stolen memory, so it returns 0 without the warning that
	// unknown codes give. The caller gives up in both cases.
	case 0x10:
		return 0;
	case 0x20:
		return 512 * KiB;
	case 0x30:
		return 1 * MiB;
	case 0x40:
		return 8 * MiB;
	default:
		WARN(1, "Unknown GMCH_CTRL value: %x!\n", gmch_ctrl);
		return 0;
	}
}

static resource_size_t __init gen3_stolen_size(int num, int slot, int func)
{
	// Indexed by bits 4 to 7 of the control word, so all 16 possible values stay inside the array.
	// A control word of 0x0050 selects entry 5, which is 32 MiB. The zeros at 0, 14 and 15 mark
	// codes that lead to the warning below.
	static constexpr resource_size_t sizes[16] = {
		0, 1 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB, 48 * 1 * MiB, 64 * MiB,
		128 * MiB, 256 * MiB, 96 * 1 * MiB, 160 * 1 * MiB, 224 * 1 * MiB, 352 * 1 * MiB, 0, 0,
	};
	u16 gmch_ctrl = read_pci_config_16(0, 0, 0, 0x52);
	resource_size_t size = sizes[(gmch_ctrl >> 4) & 0xf];

	(void)num, (void)slot, (void)func;
	if (!size)
		WARN(1, "Unknown GMCH_CTRL value: %x!\n", gmch_ctrl);
	return size;
}

// From gen6 on the control word is read from the graphics device's own configuration space, at
// 0x50, instead of from the host bridge at 0x52.
static u16 __init graphics_control(int num, int slot, int func)
{
	return read_pci_config_16((u8)num, (u8)slot, (u8)func, 0x50);
}

static resource_size_t __init gen6_stolen_size(int num, int slot, int func)
{
	// Five bits starting at bit 3, in steps of 32 MiB: a control word of 0x0010 holds 2, meaning
	// 64 MiB. The cast comes before the multiplication so the product is computed in
	// resource_size_t.
	return (resource_size_t)((graphics_control(num, slot, func) >> 3) & 0x1f) * 32 * MiB;
}

static resource_size_t __init gen8_stolen_size(int num, int slot, int func)
{
	// The field is now the whole upper byte, so 0x0200 means 64 MiB.
	return (resource_size_t)((graphics_control(num, slot, func) >> 8) & 0xff) * 32 * MiB;
}

// The five-bit code covers three ranges. Up to 0x10 it counts 32 MiB steps, ending at 512 MiB.
// Codes 0x11 to 0x16 give 8 to 28 MiB in 4 MiB steps. From 0x17 on the steps are again 4 MiB but
// start at 36 MiB, since 32 MiB is already code 1; that gap is why the subtracted constant changes
// from 0x0f to 0x0e.
static resource_size_t __init chv_stolen_size(int num, int slot, int func)
{
	resource_size_t gms = (graphics_control(num, slot, func) >> 3) & 0x1f;

	if (gms <= 0x10)
		return gms * 32 * MiB;
	if (gms <= 0x16)
		return (gms - 0x0f) * 4 * MiB;
	return (gms - 0x0e) * 4 * MiB;
}

static resource_size_t __init gen9_stolen_size(int num, int slot, int func)
{
	u16 ctrl = graphics_control(num, slot, func);
	resource_size_t gms = ctrl >> 8;

	// Comparing the whole word with 0xf000 is the same as testing the upper byte against 0xf0, as
	// the lower byte cannot change the outcome. Below it each step is 32 MiB; from there on sizes
	// are small multiples of 4 MiB, with 0xf0 meaning 4 MiB and 0xf3 meaning 16 MiB.
	if (ctrl < 0xf000)
		return gms * 32 * MiB;
	return (gms - 0xef) * 4 * MiB;
}

// Size and base vary independently between generations, so each pairing below reuses whichever
// functions fit. Both take the address of the graphics device, though the older ones ignore it and
// read the host bridge.
struct intel_early_ops {
	resource_size_t (*stolen_size)(int num, int slot, int func);
	// The size passed in is the non-zero result of stolen_size; functions that count down from the
	// top of memory need it.
	resource_size_t (*stolen_base)(int num, int slot, int func, resource_size_t size);
};

// The initialisers are positional, size function first and base function second, matching the
// member order of the structure.
static const struct intel_early_ops i830_early_ops __initconst = {i830_stolen_size, i830_stolen_base};
static const struct intel_early_ops i845_early_ops __initconst = {i830_stolen_size, i845_stolen_base};
static const struct intel_early_ops i85x_early_ops __initconst = {gen3_stolen_size, i85x_stolen_base};
static const struct intel_early_ops i865_early_ops __initconst = {gen3_stolen_size, i865_stolen_base};
static const struct intel_early_ops gen3_early_ops __initconst = {gen3_stolen_size, gen3_stolen_base};
static const struct intel_early_ops gen6_early_ops __initconst = {gen6_stolen_size, gen3_stolen_base};
static const struct intel_early_ops gen8_early_ops __initconst = {gen8_stolen_size, gen3_stolen_base};
static const struct intel_early_ops gen9_early_ops __initconst = {gen9_stolen_size, gen3_stolen_base};
static const struct intel_early_ops chv_early_ops __initconst = {chv_stolen_size, gen3_stolen_base};
static const struct intel_early_ops gen11_early_ops __initconst = {gen9_stolen_size, gen11_stolen_base};

/* Intel display devices (class 0x03xxxx, any subsystem) by device ID;
 * only the ID is compared. */
struct intel_early_id {
	u16 device;
	const struct intel_early_ops *ops;
};

// Stores the address of the ops object, so the argument must be a named object. The helpers below
// paste one hex digit onto the prefix: GEN6_FIVE(0x0A0) yields 0x0A02, 0x0A06, 0x0A0A, 0x0A0B and
// 0x0A0E.
#define ID(d, ops) {d, &ops}
/* The five IDs of a prefix ending in 2, 6, A, B and E. */
#define GEN6_FIVE(p) ID(p##2, gen6_early_ops), ID(p##6, gen6_early_ops), ID(p##A, gen6_early_ops), \
	ID(p##B, gen6_early_ops), ID(p##E, gen6_early_ops)
/* The six IDs of a prefix ending in 2, 6, A, B, D and E. */
#define GEN8_SIX(p) ID(p##2, gen8_early_ops), ID(p##6, gen8_early_ops), ID(p##A, gen8_early_ops), \
	ID(p##B, gen8_early_ops), ID(p##D, gen8_early_ops), ID(p##E, gen8_early_ops)

// Searched linearly and the first match wins, so a repeated ID would be ignored. The table has no
// terminator because the search uses the array's own bounds. An ID that is not listed gets no
// reservation at all.
const struct intel_early_id intel_early_ids[] __initconst = {
	ID(0x3577, i830_early_ops),
	ID(0x2562, i845_early_ops),
	ID(0x3582, i85x_early_ops), ID(0x358E, i85x_early_ops),
	ID(0x2572, i865_early_ops),
	ID(0x2582, gen3_early_ops), ID(0x258A, gen3_early_ops), ID(0x2592, gen3_early_ops),
	ID(0x2772, gen3_early_ops), ID(0x27A2, gen3_early_ops), ID(0x27AE, gen3_early_ops),
	ID(0xA001, gen3_early_ops), ID(0xA011, gen3_early_ops), ID(0x2972, gen3_early_ops),
	ID(0x2982, gen3_early_ops), ID(0x2992, gen3_early_ops), ID(0x29A2, gen3_early_ops),
	ID(0x29B2, gen3_early_ops), ID(0x29C2, gen3_early_ops), ID(0x29D2, gen3_early_ops),
	ID(0x2A02, gen3_early_ops), ID(0x2A12, gen3_early_ops), ID(0x2A42, gen3_early_ops),
	ID(0x2E02, gen3_early_ops), ID(0x2E12, gen3_early_ops), ID(0x2E22, gen3_early_ops),
	ID(0x2E32, gen3_early_ops), ID(0x2E42, gen3_early_ops), ID(0x2E92, gen3_early_ops),
	ID(0x0042, gen3_early_ops), ID(0x0046, gen3_early_ops),
	ID(0x0F30, gen6_early_ops), ID(0x0F31, gen6_early_ops), ID(0x0F32, gen6_early_ops),
	ID(0x0F33, gen6_early_ops),
	ID(0x0102, gen6_early_ops), ID(0x010A, gen6_early_ops), ID(0x0112, gen6_early_ops),
	ID(0x0122, gen6_early_ops), ID(0x0106, gen6_early_ops), ID(0x0116, gen6_early_ops),
	ID(0x0126, gen6_early_ops), ID(0x0156, gen6_early_ops), ID(0x0166, gen6_early_ops),
	ID(0x0152, gen6_early_ops), ID(0x015A, gen6_early_ops), ID(0x0162, gen6_early_ops),
	ID(0x016A, gen6_early_ops),
	GEN6_FIVE(0x0A0), GEN6_FIVE(0x040), GEN6_FIVE(0x0C0), GEN6_FIVE(0x0D0),
	GEN6_FIVE(0x0A1), GEN6_FIVE(0x041), GEN6_FIVE(0x0C1), GEN6_FIVE(0x0D1),
	GEN6_FIVE(0x0A2), GEN6_FIVE(0x042), GEN6_FIVE(0x0C2), GEN6_FIVE(0x0D2),
	GEN8_SIX(0x160), GEN8_SIX(0x161), GEN8_SIX(0x162), GEN8_SIX(0x163),
	ID(0x22B0, chv_early_ops), ID(0x22B1, chv_early_ops), ID(0x22B2, chv_early_ops),
	ID(0x22B3, chv_early_ops),
	ID(0x1902, gen9_early_ops), ID(0x1906, gen9_early_ops), ID(0x190A, gen9_early_ops),
	ID(0x190B, gen9_early_ops), ID(0x190E, gen9_early_ops), ID(0x1912, gen9_early_ops),
	ID(0x1913, gen9_early_ops), ID(0x1915, gen9_early_ops), ID(0x1916, gen9_early_ops),
	ID(0x1917, gen9_early_ops), ID(0x191A, gen9_early_ops), ID(0x191B, gen9_early_ops),
	ID(0x191D, gen9_early_ops), ID(0x191E, gen9_early_ops), ID(0x1921, gen9_early_ops),
	ID(0x1923, gen9_early_ops), ID(0x1926, gen9_early_ops), ID(0x1927, gen9_early_ops),
	ID(0x192A, gen9_early_ops), ID(0x192B, gen9_early_ops), ID(0x192D, gen9_early_ops),
	ID(0x1932, gen9_early_ops), ID(0x193A, gen9_early_ops), ID(0x193B, gen9_early_ops),
	ID(0x193D, gen9_early_ops),
	ID(0x0A84, gen9_early_ops), ID(0x1A84, gen9_early_ops), ID(0x1A85, gen9_early_ops),
	ID(0x5A84, gen9_early_ops), ID(0x5A85, gen9_early_ops),
	ID(0x5902, gen9_early_ops), ID(0x5906, gen9_early_ops), ID(0x5908, gen9_early_ops),
	ID(0x590A, gen9_early_ops), ID(0x590B, gen9_early_ops), ID(0x590E, gen9_early_ops),
	ID(0x5912, gen9_early_ops), ID(0x5913, gen9_early_ops), ID(0x5915, gen9_early_ops),
	ID(0x5916, gen9_early_ops), ID(0x5917, gen9_early_ops), ID(0x591A, gen9_early_ops),
	ID(0x591B, gen9_early_ops), ID(0x591C, gen9_early_ops), ID(0x591D, gen9_early_ops),
	ID(0x591E, gen9_early_ops), ID(0x5921, gen9_early_ops), ID(0x5923, gen9_early_ops),
	ID(0x5926, gen9_early_ops), ID(0x5927, gen9_early_ops), ID(0x593B, gen9_early_ops),
	ID(0x87C0, gen9_early_ops), ID(0x87CA, gen9_early_ops),
	ID(0x3E90, gen9_early_ops), ID(0x3E91, gen9_early_ops), ID(0x3E92, gen9_early_ops),
	ID(0x3E93, gen9_early_ops), ID(0x3E94, gen9_early_ops), ID(0x3E96, gen9_early_ops),
	ID(0x3E98, gen9_early_ops), ID(0x3E99, gen9_early_ops), ID(0x3E9A, gen9_early_ops),
	ID(0x3E9B, gen9_early_ops), ID(0x3E9C, gen9_early_ops),
	ID(0x3EA0, gen9_early_ops), ID(0x3EA1, gen9_early_ops), ID(0x3EA2, gen9_early_ops),
	ID(0x3EA3, gen9_early_ops), ID(0x3EA4, gen9_early_ops), ID(0x3EA5, gen9_early_ops),
	ID(0x3EA6, gen9_early_ops), ID(0x3EA7, gen9_early_ops), ID(0x3EA8, gen9_early_ops),
	ID(0x3EA9, gen9_early_ops),
	ID(0x9B21, gen9_early_ops), ID(0x9B41, gen9_early_ops), ID(0x9BA2, gen9_early_ops),
	ID(0x9BA4, gen9_early_ops), ID(0x9BA5, gen9_early_ops), ID(0x9BA8, gen9_early_ops),
	ID(0x9BAA, gen9_early_ops), ID(0x9BAC, gen9_early_ops), ID(0x9BC2, gen9_early_ops),
	ID(0x9BC4, gen9_early_ops), ID(0x9BC5, gen9_early_ops), ID(0x9BC6, gen9_early_ops),
	ID(0x9BC8, gen9_early_ops), ID(0x9BCA, gen9_early_ops), ID(0x9BCC, gen9_early_ops),
	ID(0x9BE6, gen9_early_ops), ID(0x9BF6, gen9_early_ops),
	ID(0x3184, gen9_early_ops), ID(0x3185, gen9_early_ops),
	ID(0x5A40, gen9_early_ops), ID(0x5A41, gen9_early_ops), ID(0x5A42, gen9_early_ops),
	ID(0x5A44, gen9_early_ops), ID(0x5A49, gen9_early_ops), ID(0x5A4A, gen9_early_ops),
	ID(0x5A4C, gen9_early_ops), ID(0x5A50, gen9_early_ops), ID(0x5A51, gen9_early_ops),
	ID(0x5A52, gen9_early_ops), ID(0x5A54, gen9_early_ops), ID(0x5A59, gen9_early_ops),
	ID(0x5A5A, gen9_early_ops), ID(0x5A5C, gen9_early_ops),
	ID(0x8A50, gen11_early_ops), ID(0x8A51, gen11_early_ops), ID(0x8A52, gen11_early_ops),
	ID(0x8A53, gen11_early_ops), ID(0x8A54, gen11_early_ops), ID(0x8A55, gen11_early_ops),
	ID(0x8A56, gen11_early_ops), ID(0x8A57, gen11_early_ops), ID(0x8A58, gen11_early_ops),
	ID(0x8A59, gen11_early_ops), ID(0x8A5A, gen11_early_ops), ID(0x8A5B, gen11_early_ops),
	ID(0x8A5C, gen11_early_ops), ID(0x8A5D, gen11_early_ops),
	ID(0x8A70, gen11_early_ops), ID(0x8A71, gen11_early_ops),
	ID(0x4541, gen11_early_ops), ID(0x4551, gen11_early_ops), ID(0x4555, gen11_early_ops),
	ID(0x4557, gen11_early_ops), ID(0x4570, gen11_early_ops), ID(0x4571, gen11_early_ops),
	ID(0x4E51, gen11_early_ops), ID(0x4E55, gen11_early_ops), ID(0x4E57, gen11_early_ops),
	ID(0x4E61, gen11_early_ops), ID(0x4E71, gen11_early_ops),
	ID(0x9A40, gen11_early_ops), ID(0x9A49, gen11_early_ops), ID(0x9A59, gen11_early_ops),
	ID(0x9A60, gen11_early_ops), ID(0x9A68, gen11_early_ops), ID(0x9A70, gen11_early_ops),
	ID(0x9A78, gen11_early_ops), ID(0x9AC0, gen11_early_ops), ID(0x9AC9, gen11_early_ops),
	ID(0x9AD9, gen11_early_ops), ID(0x9AF8, gen11_early_ops),
	ID(0x4C80, gen11_early_ops), ID(0x4C8A, gen11_early_ops), ID(0x4C8B, gen11_early_ops),
	ID(0x4C8C, gen11_early_ops), ID(0x4C90, gen11_early_ops), ID(0x4C9A, gen11_early_ops),
	ID(0x4680, gen11_early_ops), ID(0x4682, gen11_early_ops), ID(0x4688, gen11_early_ops),
	ID(0x468A, gen11_early_ops), ID(0x468B, gen11_early_ops), ID(0x4690, gen11_early_ops),
	ID(0x4692, gen11_early_ops), ID(0x4693, gen11_early_ops),
	ID(0x46A0, gen11_early_ops), ID(0x46A1, gen11_early_ops), ID(0x46A2, gen11_early_ops),
	ID(0x46A3, gen11_early_ops), ID(0x46A6, gen11_early_ops), ID(0x46A8, gen11_early_ops),
	ID(0x46AA, gen11_early_ops), ID(0x462A, gen11_early_ops), ID(0x4626, gen11_early_ops),
	ID(0x4628, gen11_early_ops),
	ID(0x46B0, gen11_early_ops), ID(0x46B1, gen11_early_ops), ID(0x46B2, gen11_early_ops),
	ID(0x46B3, gen11_early_ops),
	ID(0x46C0, gen11_early_ops), ID(0x46C1, gen11_early_ops), ID(0x46C2, gen11_early_ops),
	ID(0x46C3, gen11_early_ops),
	ID(0x46D0, gen11_early_ops), ID(0x46D1, gen11_early_ops), ID(0x46D2, gen11_early_ops),
	ID(0x46D3, gen11_early_ops), ID(0x46D4, gen11_early_ops),
	ID(0xA780, gen11_early_ops), ID(0xA781, gen11_early_ops), ID(0xA782, gen11_early_ops),
	ID(0xA783, gen11_early_ops), ID(0xA788, gen11_early_ops), ID(0xA789, gen11_early_ops),
	ID(0xA78A, gen11_early_ops), ID(0xA78B, gen11_early_ops),
	ID(0xA720, gen11_early_ops), ID(0xA721, gen11_early_ops),
	ID(0xA7A0, gen11_early_ops), ID(0xA7A1, gen11_early_ops), ID(0xA7A8, gen11_early_ops),
	ID(0xA7A9, gen11_early_ops), ID(0xA7AA, gen11_early_ops), ID(0xA7AB, gen11_early_ops),
	ID(0xA7AC, gen11_early_ops), ID(0xA7AD, gen11_early_ops),
};

#undef GEN8_SIX
#undef GEN6_FIVE
#undef ID

static void __init intel_graphics_stolen(int num, int slot, int func, const struct intel_early_ops *early_ops)
{
	resource_size_t base, size;

	// A zero size or a zero base ends the attempt before the resource is touched. It then stays
	// empty, and another Intel display device found later in the walk can still be tried.
	size = early_ops->stolen_size(num, slot, func);
	if (!size)
		return;
	base = early_ops->stolen_base(num, slot, func, size);
	if (!base)
		return;
	intel_graphics_stolen_res.start = base;
	// The end is inclusive: a base of 0x7e000000 with 32 MiB ends at 0x7fffffff.
	intel_graphics_stolen_res.end = base + size - 1;
	pr_info("Reserving Intel graphics memory at %pR\n", &intel_graphics_stolen_res);
	/* The kernel must never hand this memory out. */
	e820__range_add(base, size, E820_TYPE_RESERVED);
	// Has to follow the range add, so that the table is brought up to date with the new entry in
	// it.
	e820__update_table(e820_table);
}

static void __init intel_graphics_quirks(int num, int slot, int func)
{
	u16 device;

	// A non-zero size means an earlier device has already made the reservation, and a second Intel
	// display device must not overwrite it.
	if (resource_size(&intel_graphics_stolen_res))
		return;
	device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
	for (const auto &id : intel_early_ids)
		if (id.device == device) {
			intel_graphics_stolen(num, slot, func, id.ops);
			return;
		}
}

static void __init force_disable_hpet(int num, int slot, int func)
{
	(void)num, (void)slot, (void)func;
	boot_hpet_disable = true;
	pr_info("x86/hpet: Will disable the HPET for this platform because it's not reliable\n");
}

/* The Broadcom card's power-management control word, its register
 * window, and the core reset registers in it. */
#define AIRPORT_PMCSR 0x44
#define AIRPORT_MMIO_SIZE (16 * KiB)
#define AIRPORT_RESET_CTL 0x1800
#define AIRPORT_RESET_ST 0x1804

// Resets the card's core so that it does not keep running with the state the firmware gave it. The
// order is fixed: power up, map the registers, wait for a pending reset, pulse the reset, unmap. A
// failure to power up or map is logged and leaves the card unreset, and boot continues.
static void __init apple_airport_reset(int bus, int slot, int func)
{
	u8 b = (u8)bus, s = (u8)slot, f = (u8)func;
	void __iomem *mmio;
	u16 pmcsr;
	u64 addr;

	if (!x86_apple_machine)
		return;
	/* The card must be in D0 for its registers to answer. */
	pmcsr = read_pci_config_16(b, s, f, AIRPORT_PMCSR);
	// The low two bits hold the PCI power state, with 0 for D0 and 3 for D3hot. Only these bits
	// are cleared in the write.
	if (pmcsr & 3) {
		write_pci_config_16(b, s, f, AIRPORT_PMCSR, pmcsr & ~3);
		// The device needs time to leave D3hot before it may be accessed again; the state is then
		// read back, because the write alone does not prove that the card woke up.
		mdelay(10);
		if (read_pci_config_16(b, s, f, AIRPORT_PMCSR) & 3) {
			pr_err("pci 0000:%02x:%02x.%d: Cannot power up Apple AirPort card\n", bus, slot, func);
			return;
		}
	}
	// Two base address registers form one 64-bit address. The low four bits are type flags, not
	// address bits, so 0xc1a00004 in the low half stands for 0xc1a00000.
	addr = read_pci_config(b, s, f, PCI_BASE_ADDRESS_0);
	addr |= (u64)read_pci_config(b, s, f, PCI_BASE_ADDRESS_1) << 32;
	addr &= ~0xfULL;
	mmio = early_ioremap(addr, AIRPORT_MMIO_SIZE);
	if (!mmio) {
		pr_err("pci 0000:%02x:%02x.%d: Cannot iomap Apple AirPort card\n", bus, slot, func);
		return;
	}
	pr_info("Resetting Apple AirPort card (left enabled by EFI)\n");
	// Waits for the reset status to clear, for at most 30 steps of 10 microseconds, or about 300
	// in total. If it never clears the reset is carried out anyway, so a stuck card cannot hang
	// the boot.
	for (int i = 0; readl((char __iomem *)mmio + AIRPORT_RESET_ST) && i < 30; i++)
		udelay(10);
	// Each write is followed by a read of the same register, which forces the posted write out to
	// the card. Without it the delay could run out before the card had seen the write.
	writel(1, (char __iomem *)mmio + AIRPORT_RESET_CTL);
	(void)readl((char __iomem *)mmio + AIRPORT_RESET_CTL);
	udelay(1);
	writel(0, (char __iomem *)mmio + AIRPORT_RESET_CTL);
	(void)readl((char __iomem *)mmio + AIRPORT_RESET_CTL);
	udelay(10);
	// Early mappings are temporary, so this one is released here with the same size it was mapped
	// with.
	early_iounmap(mmio, AIRPORT_MMIO_SIZE);
}

#define QFLAG_APPLY_ONCE 0x1
#define QFLAG_APPLIED 0x2
// Both bits together mean a once-only entry that has had its turn. An entry without the first bit
// never reaches this value and runs on every match.
#define QFLAG_DONE (QFLAG_APPLY_ONCE | QFLAG_APPLIED)
#define ANY_ID 0xffffffffu

// One match rule. Vendor and device accept ANY_ID as a wildcard; for the class, only the bits set
// in class_mask are compared. The flags field changes at run time, which is why the table using
// this type is not const.
struct chipset {
	u32 vendor;
	u32 device;
	u32 class_;
	u32 class_mask;
	u32 flags;
	void (*f)(int num, int slot, int func);
};

// Ends with an entry whose handler is null, and new entries must go before it. With a full class
// mask the match is exact: the VGA entry takes class 0x0300 but not 0x0380.
static struct chipset early_qrk[] __initdata = {
	{PCI_VENDOR_ID_NVIDIA, ANY_ID, PCI_CLASS_BRIDGE_PCI, ANY_ID, QFLAG_APPLY_ONCE, nvidia_bugs},
	{PCI_VENDOR_ID_VIA, ANY_ID, PCI_CLASS_BRIDGE_PCI, ANY_ID, QFLAG_APPLY_ONCE, via_bugs},
	{PCI_VENDOR_ID_AMD, 0x1100, PCI_CLASS_BRIDGE_HOST, ANY_ID, 0, fix_hypertransport_config},
	{PCI_VENDOR_ID_ATI, 0x4372, PCI_CLASS_SERIAL_SMBUS, ANY_ID, 0, ati_bugs},
	{PCI_VENDOR_ID_ATI, 0x4385, PCI_CLASS_SERIAL_SMBUS, ANY_ID, 0, ati_bugs_contd},
	{PCI_VENDOR_ID_INTEL, 0x3403, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
	{PCI_VENDOR_ID_INTEL, 0x3405, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
	{PCI_VENDOR_ID_INTEL, 0x3406, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, intel_remapping_check},
	{PCI_VENDOR_ID_INTEL, ANY_ID, PCI_CLASS_DISPLAY_VGA, ANY_ID, 0, intel_graphics_quirks},
	{PCI_VENDOR_ID_INTEL, 0x0f00, PCI_CLASS_BRIDGE_HOST, ANY_ID, 0, force_disable_hpet},
	{PCI_VENDOR_ID_BROADCOM, 0x4331, PCI_CLASS_NETWORK_OTHER, ANY_ID, 0, apple_airport_reset},
	{0, 0, 0, 0, 0, nullptr},
};

/* Runs the matching quirks of one function; false when the slot holds
 * no device. */
static bool __init check_dev_quirk(int num, int slot, int func)
{
	u16 class_, vendor, device;
	u8 type;

	class_ = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_CLASS_DEVICE);
	// Reads from an absent function return all ones, so this value means there is nothing to
	// examine.
	if (class_ == 0xffff)
		return false;
	vendor = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_VENDOR_ID);
	device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
	// The loop does not stop at a match, so one device can trigger several handlers, in table
	// order.
	for (struct chipset *q = early_qrk; q->f; q++) {
		if ((q->vendor == ANY_ID || q->vendor == vendor) && (q->device == ANY_ID || q->device == device) &&
		    !((q->class_ ^ class_) & q->class_mask)) {
			// The entry is marked as applied even if its handler returned early, so the first
			// match uses up a once-only entry whatever the handler did with it.
			if ((q->flags & QFLAG_DONE) != QFLAG_DONE)
				q->f(num, slot, func);
			q->flags |= QFLAG_APPLIED;
		}
	}
	type = read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_HEADER_TYPE);
	// Bit 7 of the header type is the multi-function flag and is masked off to leave the layout
	// code.
	if ((type & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
		// Together with the check below, bus numbers strictly increase along the recursion, which
		// bounds its depth however the firmware has numbered the buses.
		u8 sec = read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_SECONDARY_BUS);

		/* A secondary bus not above this one would loop. */
		if (sec > num)
			early_pci_scan_bus(sec);
	}
	return true;
}

// Calls check_dev_quirk, which calls back here for each bus behind a bridge. Functions are tried
// in order from 0, and the first one that is absent ends the slot, so an empty slot costs a single
// probe.
void __init early_pci_scan_bus(int bus)
{
	for (int slot = 0; slot < 32; slot++)
		for (int func = 0; func < 8; func++) {
			if (!check_dev_quirk(bus, slot, func))
				break;
			/* A single-function device answers for one function. */
			if (!(read_pci_config_byte((u8)bus, (u8)slot, (u8)func, PCI_HEADER_TYPE) & 0x80))
				break;
		}
}

void __init early_quirks(void)
{
	// Without direct configuration access there is no way to look at devices this early, so no
	// quirk runs.
	if (!early_pci_allowed())
		return;
	// Only bus 0 is started explicitly; other buses are reached through the bridges found on the
	// way.
	early_pci_scan_bus(0);
}

} // extern "C"
