/* Host tests of chipset code: pci_dev records on one simulated bus, whose
 * device-specific registers (0x40 on) software may write. */
#pragma once

#include <memory>
#include <vector>

#include <korvu/pci.h>

#include "../../../../drivers/pci/tests/pci_sim.h"

namespace x86_sim_bus {

struct SimBus {
	pci_sim::Tree tree;
	pci_sim::SimSysdata sd = {{0, -1, nullptr, nullptr, nullptr}, &tree};
	struct pci_bus bus = {};
	std::vector<std::unique_ptr<struct pci_dev>> devs;

	SimBus()
	{
		bus.ops = &pci_sim::sim_ops;
		bus.sysdata = &sd;
	}
	struct pci_dev *dev(unsigned int devfn, u16 vendor, u16 device, u8 rev = 0, u32 class_code = 0x060000)
	{
		pci_sim::Function *f = tree.at(devfn);
		auto &d = devs.emplace_back(std::make_unique<struct pci_dev>());

		f->ids(vendor, device, class_code);
		f->put(PCI_REVISION_ID, 1, rev);
		for (int i = 0x40; i < PCI_CFG_SPACE_EXP_SIZE; i++)
			f->wmask[i] = 0xff;
		*d = {};
		d->bus = &bus;
		d->devfn = devfn;
		d->vendor = vendor;
		d->device = device;
		d->revision = rev;
		d->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
		return d.get();
	}
	pci_sim::Function *fn(const struct pci_dev *d) { return tree.at(d->devfn); }
};

} // namespace x86_sim_bus
