// Device fixups: hooks declared with the vendor, device and class they
// apply to and the moment (pass) at which they run, kept out of the
// generic code. The dispatcher runs every matching row of a pass in table
// order; the final pass waits until its initcall has run once for the
// devices found during early boot.
#include <korvu/init.h>
#include <korvu/timekeeping.h>
#include <korvu/printk.h>
#include <korvu/sched.h>

#include "pci.h"

extern "C" {

bool pci_apply_fixup_final_quirks;

/* Creating device-tree nodes for PCI devices is not part of this system.
 * The fixup table names its hook in assembly, so the hook keeps external C
 * linkage: a compiler may mangle the name of a static function. */
void of_pci_make_dev_node(struct pci_dev *pdev) {}

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x10ee, 0x5020, of_pci_make_dev_node);
DECLARE_PCI_FIXUP_FINAL(0x10ee, 0x5021, of_pci_make_dev_node);
DECLARE_PCI_FIXUP_FINAL(0x1b36, 0x0005, of_pci_make_dev_node);

static void (*pci_fixup_hook(const struct pci_fixup *f))(struct pci_dev *)
{
	return (void (*)(struct pci_dev *))((const char *)&f->hook_offset + f->hook_offset);
}

static void do_one_fixup_debug(void (*fn)(struct pci_dev *dev), struct pci_dev *dev)
{
	ktime_t calltime, rettime;
	long long duration;

	if (initcall_debug)
		pci_info(dev, "calling  %pS @ %i\n", fn, task_pid_nr(current));
	calltime = ktime_get();
	fn(dev);
	rettime = ktime_get();
	duration = (long long)(rettime - calltime) >> 10;
	if (initcall_debug || duration > 10000)
		pci_info(dev, "%pS took %lld usecs\n", fn, duration);
}

static void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	for (; f < end; f++) {
		if ((f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == (u32)PCI_ANY_ID) &&
		    (f->vendor == dev->vendor || f->vendor == (u16)PCI_ANY_ID) &&
		    (f->device == dev->device || f->device == (u16)PCI_ANY_ID))
			do_one_fixup_debug(pci_fixup_hook(f), dev);
	}
}

extern "C" {

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	const struct pci_fixup *start, *end;

	if ((unsigned int)pass > pci_fixup_suspend_late)
		return;
	if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
		return;
	pci_fixup_section(pass, &start, &end);
	pci_do_fixups(dev, start, end);
}

static int __init pci_apply_final_quirks(void)
{
	struct pci_dev *dev = nullptr;
	u8 cls = 0;
	u8 tmp;

	if (pci_cache_line_size)
		pr_info("PCI: CLS %u bytes\n", pci_cache_line_size << 2);

	pci_apply_fixup_final_quirks = true;
	for_each_pci_dev(dev) {
		pci_fixup_device(pci_fixup_final, dev);
		/* The system's cache-line size is what every device reports,
		 * unless they disagree. */
		if (!pci_cache_line_size) {
			pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
			if (!cls)
				cls = tmp;
			if (!tmp || cls == tmp)
				continue;
			pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
				 pci_dfl_cache_line_size << 2);
			pci_cache_line_size = pci_dfl_cache_line_size;
		}
	}

	if (!pci_cache_line_size) {
		pr_info("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
		pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
	}
	return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

} // extern "C"
