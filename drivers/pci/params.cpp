// The "pci=" option of the core (after the platform's words), device
// specifiers and the resource-alignment requests that use them, the bus
// file "resource_alignment", and small device controls: bus mastering
// with the latency timer, Memory-Write-and-Invalidate, VGA decode routing,
// BAR masks, the PCI-X read byte count, error status and resource names.
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "pci.h"

extern "C" {

// Holds the core's PCI settings and the code that acts on them. pci_setup fills these variables
// from the command line early in start-up, and pci_realloc_setup_params then moves three of the
// strings to heap copies. After that the bus file may replace the alignment string, under
// resource_alignment_lock. pci_reassigndev_resource_alignment reads that string for one device,
// finds the matching entry through pci_dev_str_match and marks the device's memory BARs for a new
// assignment. The device controls further down do not use the string; they work on the device they
// are given.
int pci_msi_enable = 1;
bool pcie_ats_disabled;
int pcie_aer_disable;
bool pci_early_dump;
int pci_domains_supported = 1;
bool pcie_ari_disabled;
enum pcie_bus_config_types pcie_bus_config = PCIE_BUS_DEFAULT;
int pci_flags;
// Upper limit that pcibios_set_master puts on the latency timer. 255 is the largest value the
// 8-bit register holds, so the default restricts nothing.
unsigned int pcibios_max_latency = 255;
// Counted in 4-byte units, as the Cache Line Size register is: 64 >> 2 = 16 units for a 64-byte
// line.
u8 pci_dfl_cache_line_size = 64 >> 2;
// Also in 4-byte units. While it is zero, pci_set_cacheline_size fails with -EINVAL.
u8 pci_cache_line_size;

// Points into the command line at first and to a heap copy later. resource_alignment_store frees
// the string it replaces, so by then this must be null or memory from kmalloc.
const char *resource_alignment_param;
DEFINE_SPINLOCK(resource_alignment_lock);
const char *disable_acs_redir_param;
const char *config_acs_param;

} // extern "C"

/* ---- device specifiers ---- */

static const char *spec_end(const char *p)
{
	// A specifier without a ';' behind it runs to the end of the string.
	const char *end = strchr(p, ';');

	return end ? end : p + strlen(p);
}

extern "C" {

// Returns 1 if the specifier names the device, 0 if it does not, and a negative error if it is
// malformed or memory runs out. *endptr is written for 0 and 1 only, so after an error the caller
// still has the start of the bad specifier.
int pci_dev_str_match(struct pci_dev *dev, const char *p, const char **endptr)
{
	unsigned short vendor, device, subsystem_vendor, subsystem_device;
	int ret, count;

	if (strncmp(p, "pci:", 4) == 0) {
		/* vendor:device[:subsystem_vendor:subsystem_device] */
		p += 4;
		// The long form goes first, because the short one would also accept its first two numbers
		// and leave the rest unread. %n stores the consumed length only when the scan gets that
		// far, so count is valid only after a full match.
		ret = sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subsystem_vendor, &subsystem_device, &count);
		if (ret != 4) {
			ret = sscanf(p, "%hx:%hx%n", &vendor, &device, &count);
			if (ret != 2)
				return -EINVAL;
			// Zero is the wildcard in the comparison below, so the short form matches whatever the
			// subsystem IDs are. In the same way "pci:1234:0" matches every device of vendor 1234.
			subsystem_vendor = 0;
			subsystem_device = 0;
		}
		p += count;

		if ((!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
		    (!subsystem_vendor || subsystem_vendor == dev->subsystem_vendor) &&
		    (!subsystem_device || subsystem_device == dev->subsystem_device))
			ret = 1;
		else
			ret = 0;
		*endptr = p;
		return ret;
	}

	/* [segment:]bus:device.function[/device.function]* up to ';'. */
	const char *end = spec_end(p);
	size_t len = (size_t)(end - p);
	// The path is cut from its end by writing NULs, so it needs a writable copy. The allocation
	// must not sleep, because pci_specified_resource_alignment calls this with a spinlock held.
	char *wpath = (char *)kmalloc(len + 1, GFP_ATOMIC);
	int seg, bus, slot, func;
	char *path, end_char;

	if (!wpath)
		return -ENOMEM;
	memcpy(wpath, p, len);
	wpath[len] = '\0';

	ret = 0;
	// Works from the last component towards the root. For "0:1c.0/2.0" the device itself must be
	// 2.0; then "/2.0" is cut off and the bridge above it has to match "0:1c.0".
	while ((path = strrchr(wpath, '/'))) {
		// The trailing %c catches leftovers: a clean component converts two values, while "/2.0x"
		// converts three and is rejected.
		ret = sscanf(path, "/%x.%x%c", &slot, &func, &end_char);
		if (ret != 2) {
			ret = -EINVAL;
			goto free_and_exit;
		}
		if (dev->devfn != (unsigned int)PCI_DEVFN(slot, func)) {
			ret = 0;
			goto free_and_exit;
		}
		/* The path goes on at the bridge above. */
		dev = pci_upstream_bridge(dev);
		// The path has more levels than the device has bridges above it, which is a mismatch and
		// not a syntax error.
		if (!dev) {
			ret = 0;
			goto free_and_exit;
		}
		*path = 0;
	}

	// With a segment four values convert. "0:1c.0" stops after two, at the '.', and is scanned
	// again below as bus, device and function in segment 0.
	ret = sscanf(wpath, "%x:%x:%x.%x%c", &seg, &bus, &slot, &func, &end_char);
	if (ret != 4) {
		seg = 0;
		ret = sscanf(wpath, "%x:%x.%x%c", &bus, &slot, &func, &end_char);
		if (ret != 3) {
			ret = -EINVAL;
			goto free_and_exit;
		}
	}

	// dev is by now the topmost device of the path, so the bus number is compared there and not at
	// the device the caller passed.
	ret = (seg == pci_domain_nr(dev->bus) && bus == dev->bus->number &&
	       dev->devfn == (unsigned int)PCI_DEVFN(slot, func));

free_and_exit:
	kfree(wpath);
	if (ret >= 0)
		*endptr = end;
	return ret;
}

} // extern "C"

/* The alignment the parameter asks for this device, and whether it names
 * the device (then the BARs grow to the alignment). */
static resource_size_t pci_specified_resource_alignment(struct pci_dev *dev, bool *resize)
{
	int align_order, count;
	// This platform default stays the result when no entry matches. *resize then stays false, and
	// the BARs keep their size.
	resource_size_t align = pcibios_default_alignment();
	const char *p;
	int ret;

	// Held over the whole parse, since resource_alignment_store may otherwise free the string
	// while it is being read.
	spin_lock(&resource_alignment_lock);
	p = resource_alignment_param;
	if (!p || !*p)
		goto out;
	if (pci_has_flag(PCI_PROBE_ONLY)) {
		// Zero tells the caller to leave the device alone, so even the platform default is dropped
		// when resources may only be probed.
		align = 0;
		pr_info_once("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
		goto out;
	}

	while (*p) {
		count = 0;
		// For "20@pci:1234:5678" the scan yields order 20 and count 2, and p[2] is the '@'. A
		// match then asks for 1 << 20, that is 1 MiB.
		if (sscanf(p, "%d%n", &align_order, &count) == 1 && p[count] == '@') {
			// A shift by 64 or more is undefined for the 64-bit value below, so such an order
			// falls back to one page.
			if (align_order > 63) {
				pr_err("PCI: Invalid requested alignment (order %d)\n", align_order);
				align_order = PAGE_SHIFT;
			}
		} else {
			align_order = PAGE_SHIFT;
		}
		p += count;
		if (*p == '@')
			p++;

		ret = pci_dev_str_match(dev, p, &p);
		// The first matching entry wins; later ones for the same device are not looked at.
		if (ret == 1) {
			*resize = true;
			align = 1ull << align_order;
			break;
		} else if (ret < 0) {
			pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
			// p was not advanced, so the message shows the text from the bad entry on. Entries
			// behind it are ignored.
			break;
		}

		if (*p != ';' && *p != ',')
			break;
		p++;
	}
out:
	spin_unlock(&resource_alignment_lock);
	return align;
}

// Raises the alignment of one memory BAR in one of two ways. For a 4 KiB BAR and a 64 KiB
// alignment, resize gives the range 0 to 0xffff; otherwise the size stays 4 KiB and the range
// becomes 0x10000 to 0x10fff, with the start carrying the alignment.
static void pci_request_resource_alignment(struct pci_dev *dev, int bar, resource_size_t align, bool resize)
{
	struct resource *r = &dev->resource[bar];
	const char *r_name = pci_resource_name(dev, (unsigned int)bar);
	resource_size_t size;

	if (!(r->flags & IORES_F_MEM))
		return;
	if (r->flags & IORES_F_PCI_FIXED) {
		pci_info(dev, "%s %pR: ignoring requested alignment %#llx\n", r_name, r, (unsigned long long)align);
		return;
	}

	size = resource_size(r);
	// A BAR is naturally aligned to its size, so one at least this large already meets the
	// request.
	if (size >= align)
		return;

	pci_info(dev, "%s %pR: requesting alignment to %#llx\n", r_name, r, (unsigned long long)align);
	if (resize) {
		/* As large as the alignment, so nothing shares its region. */
		r->start = 0;
		r->end = align - 1;
	} else {
		// With size alignment the allocator would go by the 4 KiB of the example; the
		// start-alignment flag makes it take the alignment from r->start instead.
		r->flags &= ~IORES_F_SIZEALIGN;
		r->flags |= IORES_F_STARTALIGN;
		r->start = align;
		r->end = r->start + size - 1;
	}
	// The range is now only a request and not an address; this flag has the resource assigned
	// anew.
	r->flags |= IORES_F_UNSET;
}

extern "C" {

// Must run before the device's resources are assigned, because it replaces their addresses with
// requests.
void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
	int i;
	struct resource *r;
	resource_size_t align;
	u16 command;
	bool resize = false;

	/* A VF's BARs live in its PF's SR-IOV capability. */
	if (dev->is_virtfn)
		return;

	align = pci_specified_resource_alignment(dev, &resize);
	if (!align)
		return;

	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
		pci_warn(dev, "Can't reassign resources to host bridge\n");
		return;
	}

	// Memory decoding goes off first, so that the device stops answering at addresses its BARs are
	// about to give up.
	pci_read_config_word(dev, PCI_COMMAND, &command);
	command &= ~PCI_COMMAND_MEMORY;
	pci_write_config_word(dev, PCI_COMMAND, command);

	// Covers the standard BARs and the expansion ROM. I/O and fixed BARs are sorted out by the
	// callee.
	for (i = 0; i <= PCI_ROM_RESOURCE; i++)
		pci_request_resource_alignment(dev, i, align, resize);

	/* The bridge's windows are sized and assigned again. */
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		for (i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			r = &dev->resource[i];
			if (!(r->flags & IORES_F_MEM))
				continue;
			r->flags |= IORES_F_UNSET;
			// The end must be computed before the start is cleared, as resource_size reads both. A
			// window of 0xe0000000 to 0xe01fffff becomes 0 to 0x1fffff.
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		pci_disable_bridge_window(dev);
	}
}

/* The parameters outlive the start-up copy of the command line. */
int __init pci_realloc_setup_params(void)
{
	// If a copy fails, the pointer becomes null and the option counts as not given.
	resource_alignment_param = resource_alignment_param ? kstrdup(resource_alignment_param, GFP_KERNEL) : nullptr;
	disable_acs_redir_param = disable_acs_redir_param ? kstrdup(disable_acs_redir_param, GFP_KERNEL) : nullptr;
	config_acs_param = config_acs_param ? kstrdup(config_acs_param, GFP_KERNEL) : nullptr;
	return 0;
}
pure_initcall(pci_realloc_setup_params);

/* ---- "pci=" ---- */

int __init pci_setup(char *str)
{
	while (str) {
		// Each word is cut off at its comma before it is examined, so a value cannot contain a
		// comma. A device list in "resource_alignment=" therefore needs ';' between its entries
		// here.
		char *k = strchr(str, ',');

		if (k)
			*k++ = 0;
		// Empty words are skipped. The platform sees each word first and returns null or an empty
		// string for one it has used up, so the core handles only what is left.
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi")) {
				pci_msi_enable = 0;
			} else if (!strncmp(str, "noats", 5)) {
				pr_info("PCIe: ATS is disabled\n");
				pcie_ats_disabled = true;
			} else if (!strcmp(str, "noaer")) {
				pcie_aer_disable = 1;
			} else if (!strcmp(str, "earlydump")) {
				pci_early_dump = true;
			} else if (!strncmp(str, "realloc=", 8)) {
				// Has to be tested before plain "realloc", whose seven-character prefix would also
				// match and turn "realloc=off" into "on".
				pci_realloc_get_opt(str + 8);
			} else if (!strncmp(str, "realloc", 7)) {
				pci_realloc_get_opt((char *)"on");
			} else if (!strcmp(str, "nodomains")) {
				pci_domains_supported = 0;
			} else if (!strncmp(str, "noari", 5)) {
				pcie_ari_disabled = true;
			} else if (!strncmp(str, "cbiosize=", 9)) {
				// memparse moves str past the number, which does no harm because the loop reloads
				// it from k.
				pci_cardbus_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "cbmemsize=", 10)) {
				pci_cardbus_mem_size = (unsigned long)memparse(str + 10, &str);
			} else if (!strncmp(str, "resource_alignment=", 19)) {
				// Only a pointer into the command line is kept here; pci_realloc_setup_params
				// copies the text later.
				resource_alignment_param = str + 19;
			} else if (!strncmp(str, "ecrc=", 5)) {
				/* Accepted; end-to-end CRC is left as the firmware set it. */
			} else if (!strncmp(str, "hpiosize=", 9)) {
				pci_hotplug_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "hpmmiosize=", 11)) {
				pci_hotplug_mmio_size = (unsigned long)memparse(str + 11, &str);
			} else if (!strncmp(str, "hpmmioprefsize=", 15)) {
				pci_hotplug_mmio_pref_size = (unsigned long)memparse(str + 15, &str);
			} else if (!strncmp(str, "hpmemsize=", 10)) {
				// Sets both hot-plug memory sizes at once: "hpmemsize=2M" gives 0x200000 for each.
				// Since words apply in order, a later "hpmmiosize=" or "hpmmioprefsize=" overrides
				// its half.
				pci_hotplug_mmio_size = (unsigned long)memparse(str + 10, &str);
				pci_hotplug_mmio_pref_size = pci_hotplug_mmio_size;
			} else if (!strncmp(str, "hpbussize=", 10)) {
				// Base 0 accepts decimal, octal and 0x-prefixed numbers. Bus numbers have eight
				// bits, so a value above 0xff falls back to 1.
				pci_hotplug_bus_size = simple_strtoul(str + 10, &str, 0);
				if (pci_hotplug_bus_size > 0xff)
					pci_hotplug_bus_size = 1;
			} else if (!strncmp(str, "pcie_bus_tune_off", 17)) {
				pcie_bus_config = PCIE_BUS_TUNE_OFF;
			} else if (!strncmp(str, "pcie_bus_safe", 13)) {
				pcie_bus_config = PCIE_BUS_SAFE;
			} else if (!strncmp(str, "pcie_bus_perf", 13)) {
				pcie_bus_config = PCIE_BUS_PERFORMANCE;
			} else if (!strncmp(str, "pcie_bus_peer2peer", 18)) {
				pcie_bus_config = PCIE_BUS_PEER2PEER;
			} else if (!strncmp(str, "pcie_scan_all", 13)) {
				pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
			} else if (!strncmp(str, "disable_acs_redir=", 18)) {
				disable_acs_redir_param = str + 18;
			} else if (!strncmp(str, "config_acs=", 11)) {
				config_acs_param = str + 11;
			} else {
				// An unknown word is only reported; the words after it still take effect.
				pr_err("PCI: Unknown option `%s'\n", str);
			}
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);

/* ---- the bus file "resource_alignment" ---- */

static ssize_t resource_alignment_show(const struct bus_type *bus, char *buf)
{
	size_t count = 0;

	spin_lock(&resource_alignment_lock);
	// Without a parameter the file reads as empty.
	if (resource_alignment_param)
		count = (size_t)sprintf(buf, "%s\n", resource_alignment_param);
	spin_unlock(&resource_alignment_lock);
	return (ssize_t)count;
}

// Replaces the whole string; an empty line removes it. The new value is used the next time a
// device's alignment is looked up, and BARs already set up are not touched.
static ssize_t resource_alignment_store(const struct bus_type *bus, const char *buf, size_t count)
{
	char *param, *old, *end;

	// Leaves room for show to add a newline and the NUL: the longest accepted input, PAGE_SIZE - 2
	// characters, then fills exactly one page.
	if (count >= (PAGE_SIZE - 1))
		return -EINVAL;
	// Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
	// not.
	param = kstrndup(buf, count, GFP_KERNEL);
	if (!param)
		return -ENOMEM;
	end = strchr(param, '\n');
	if (end)
		*end = '\0';

	spin_lock(&resource_alignment_lock);
	old = (char *)resource_alignment_param;
	if (strlen(param)) {
		resource_alignment_param = param;
	} else {
		kfree(param);
		resource_alignment_param = nullptr;
	}
	spin_unlock(&resource_alignment_lock);
	// The old string is out of reach once the pointer has changed under the lock, as its readers
	// hold that lock while they use it.
	kfree(old);
	return (ssize_t)count;
}

static BUS_ATTR_RW(resource_alignment);

static int __init pci_resource_alignment_sysfs_init(void) { return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment); }
// Runs long after the pure_initcall that makes the heap copies, so a store does not try to free
// part of the command line.
late_initcall(pci_resource_alignment_sysfs_init);

/* ---- device controls ---- */

void pcibios_set_master(struct pci_dev *dev)
{
	u8 lat;

	/* PCI Express has no latency timer. */
	if (pci_is_pcie(dev))
		return;

	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	// Values below 16 are raised to 64 or to the limit if that is lower, and values above the
	// limit are cut to it. With the limit at 255, 8 becomes 64 and 32 is left alone.
	if (lat < 16)
		lat = (u8)((64 <= pcibios_max_latency) ? 64 : pcibios_max_latency);
	else if (lat > pcibios_max_latency)
		lat = (u8)pcibios_max_latency;
	else
		return;
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void pci_set_master(struct pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}

// Returns 0 once the register holds a usable size. Otherwise the result is -EINVAL, and
// pci_set_mwi then leaves Memory-Write-and-Invalidate as it was.
int pci_set_cacheline_size(struct pci_dev *dev)
{
	u8 cacheline_size;

	if (!pci_cache_line_size)
		return -EINVAL;

	/* A multiple of the system's line already serves. */
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;

	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	// A device may ignore sizes it does not support, so only reading the register back shows
	// whether the write took effect.
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cache_line_size)
		return 0;

	pci_dbg(dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
	return -EINVAL;
}

int pci_set_mwi(struct pci_dev *dev)
{
	int rc;
	u16 cmd;

	// The line size must be right before the command is enabled, since Memory-Write-and-Invalidate
	// transfers whole cache lines.
	rc = pci_set_cacheline_size(dev);
	if (rc)
		return rc;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE)) {
		pci_dbg(dev, "enabling Mem-Wr-Inval\n");
		cmd |= PCI_COMMAND_INVALIDATE;
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }

// Bit 0x2 of flags applies command_bits to the device's own command register, and bit 0x1 switches
// VGA forwarding on the bridges above it. Either can be used alone.
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
	struct pci_bus *bus;
	struct pci_dev *bridge;
	u16 cmd;
	int rc;

	WARN_ON((flags & 0x2) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));

	rc = 0;
	// The platform hook is optional. An error from it ends the call before any register is changed
	// here.
	if (arch_set_vga_state)
		rc = arch_set_vga_state(dev, decode, command_bits, flags);
	if (rc)
		return rc;

	if (flags & 0x2) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (decode)
			cmd |= (u16)command_bits;
		else
			cmd &= (u16)~command_bits;
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}

	if (!(flags & 0x1))
		return 0;

	bus = dev->bus;
	// Visits each bus up to the root, since VGA cycles reach the device only if every bridge on
	// the way forwards them. A root bus has no bridge device, hence the test.
	while (bus) {
		bridge = bus->self;
		if (bridge) {
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
			if (decode)
				cmd |= PCI_BRIDGE_CTL_VGA;
			else
				cmd &= ~PCI_BRIDGE_CTL_VGA;
			pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
		}
		bus = bus->parent;
	}
	return 0;
}

// Returns a mask with bit i set for each resource i that has at least one of the flags: matches at
// 0 and 2 give 0x5.
int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int i, bars = 0;

	for (i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= (1 << i);
	return bars;
}

int pcix_get_max_mmrbc(struct pci_dev *dev)
{
	int cap;
	u32 stat;

	cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// The two-bit field is a power-of-two code: 0 means 512 bytes, 1 means 1024, 2 means 2048 and
	// 3 means 4096.
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(struct pci_dev *dev)
{
	int cap;
	u16 cmd;

	cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	int cap;
	u32 stat, v, o;
	u16 cmd;

	// Accepts 512, 1024, 2048 and 4096; the last test rejects anything that is not a power of two.
	if (mmrbc < 512 || mmrbc > 4096 || (mmrbc & (mmrbc - 1)))
		return -EINVAL;

	// ffs counts bits from 1, so 512 gives 10 - 10 = 0 and 4096 gives 13 - 10 = 3, the codes the
	// command register uses.
	v = (u32)(ffs(mmrbc) - 10);

	cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;

	o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o != v) {
		// On such a bus the count may be lowered but not raised.
		if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
			return -EIO;
		cmd &= ~PCI_X_CMD_MAX_READ;
		cmd |= (u16)(v << 2);
		if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
			return -EIO;
	}
	return 0;
}

int pci_status_get_and_clear_errors(struct pci_dev *pdev)
{
	u16 status;
	int ret;

	ret = pci_read_config_word(pdev, PCI_STATUS, &status);
	if (ret != PCI_CFG_OK)
		return -EIO;
	status &= PCI_STATUS_ERROR_BITS;
	// The error bits are cleared by writing ones, and status has been masked to them, so exactly
	// the errors returned to the caller are cleared.
	if (status)
		pci_write_config_word(pdev, PCI_STATUS, status);
	return status;
}

void pcie_clear_device_status(struct pci_dev *dev)
{
	// These status bits are cleared by writing ones, so no read is needed first.
	pcie_capability_write_word(dev, PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_CED | PCI_EXP_DEVSTA_NFED | PCI_EXP_DEVSTA_FED |
							     PCI_EXP_DEVSTA_URD);
}

void pcie_clear_root_pme_status(struct pci_dev *dev)
{
	// PME is passed as a bit to set, because writing a one is what clears it.
	pcie_capability_clear_and_set_dword(dev, PCI_EXP_RTSTA, 0, PCI_EXP_RTSTA_PME);
}

int pcie_read_tlp_log(struct pci_dev *dev, int where, u32 *log)
{
	int i, ret;

	// Cleared up front, so that after a failed read the entries behind the failing one are zero
	// and not stale.
	memset(log, 0, 4 * sizeof(u32));
	for (i = 0; i < 4; i++) {
		ret = pci_read_config_dword(dev, where + i * 4, &log[i]);
		if (ret)
			return pci_cfg_rc_to_errno(ret);
	}
	return 0;
}

void pci_unmap_iospace(struct resource *res) {}

const char *pci_resource_name(struct pci_dev *dev, unsigned int i)
{
	// Indexed by resource number: 0 to 5 are the BARs, 6 the ROM, 7 to 12 the VF BARs, and the
	// bridge windows follow. Both tables must keep the order of the resource array.
	static const char *const bar_name[] = {
		"BAR 0",    "BAR 1",	"BAR 2",    "BAR 3",	"BAR 4",	 "BAR 5",	  "ROM",
		"VF BAR 0", "VF BAR 1", "VF BAR 2", "VF BAR 3", "VF BAR 4",	 "VF BAR 5",
		"bridge window", "bridge window", "bridge window", "bridge window",
	};
	static const char *const cardbus_name[] = {
		"BAR 1",   "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
		"unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
		"CardBus bridge window 0", "CardBus bridge window 1",
		"CardBus bridge window 0", "CardBus bridge window 1",
	};

	if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS && i < sizeof(cardbus_name) / sizeof(cardbus_name[0]))
		return cardbus_name[i];
	/* The fourth window exists on CardBus bridges only. */
	if (i < PCI_BRIDGE_RESOURCE_END)
		return bar_name[i];
	return "unknown";
}

void pci_resource_to_user(const struct pci_dev *dev, int bar, const struct resource *rsrc,
			  resource_size_t *start, resource_size_t *end)
{
	*start = rsrc->start;
	*end = rsrc->end;
}

} // extern "C"
