// The legacy interrupt of a PCI function: its pin swizzled through the
// bridges to the root bus, assigned at probe through the host bridge's
// mapping hooks, masked at the function through the Command register; and
// the requests of a device's vectors under a formatted name.
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/pci.h>
#include <korvu/pm_runtime.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>

#include "pci.h"

extern "C" {

int pci_request_irq(struct pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
		    void *dev_id, const char *fmt, ...)
{
	unsigned long irqflags = IRQ_REQ_SHARED;
	va_list ap;
	char *devname;
	int ret;

	/* A line with only a thread must stay masked until it ran. */
	if (!handler)
		irqflags |= IRQ_REQ_ONESHOT;

	va_start(ap, fmt);
	devname = kvasprintf(GFP_KERNEL, fmt, ap);
	va_end(ap);
	if (!devname)
		return -ENOMEM;

	ret = request_threaded_irq((unsigned int)pci_irq_vector(dev, nr), handler, thread_fn, irqflags, devname, dev_id);
	if (ret)
		kfree(devname);
	return ret;
}

void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id)
{
	kfree(free_irq((unsigned int)pci_irq_vector(dev, nr), dev_id));
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;

	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return (u8)PCI_SLOT(dev->devfn);
}

int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
	u8 pin = dev->pin;

	if (!pin)
		return -1;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}

void pci_assign_irq(struct pci_dev *dev)
{
	struct pci_host_bridge *hbrg = pci_find_host_bridge(dev->bus);
	u8 pin, slot = 0xff;
	int irq = 0;

	if (!hbrg->map_irq) {
		pci_dbg(dev, "runtime IRQ mapping not provided by arch\n");
		return;
	}

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	/* A pin beyond INTD is taken as INTA. */
	if (pin > 4)
		pin = 1;

	if (pin) {
		if (hbrg->swizzle_irq)
			slot = (*hbrg->swizzle_irq)(dev, &pin);
		irq = (*hbrg->map_irq)(dev, slot, pin);
		if (irq == -1)
			irq = 0;
	}
	dev->irq = (unsigned int)irq;
	pci_dbg(dev, "assign IRQ: got %d\n", dev->irq);

	/* For information only; nothing reads it back here. */
	pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
}

/* Masks only a function that asserts its interrupt, unmasks only one that
 * does not, so that the test and the write are one step. */
bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
	struct pci_bus *bus = dev->bus;
	u32 cmd_status_dword;
	u16 origcmd, newcmd;
	bool irq_pending;

	Guard<raw_spinlock_t, IrqSave> guard(&pci_lock);
	bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
	irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
	if (irq_pending != mask)
		return false;
	origcmd = (u16)cmd_status_dword;
	newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
	if (mask)
		newcmd |= PCI_COMMAND_INTX_DISABLE;
	if (newcmd != origcmd)
		bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
	return true;
}

bool pci_check_and_mask_intx(struct pci_dev *dev) { return pci_check_and_set_intx_mask(dev, true); }

bool pci_check_and_unmask_intx(struct pci_dev *dev) { return pci_check_and_set_intx_mask(dev, false); }

} // extern "C"
