/* Host tests of the PCI core: simulated functions at the hardware boundary.
 *
 * A function is its configuration space and the mask of bits software may
 * write; BARs and bridge windows then answer sizing probes as hardware
 * does. A bridge routes configuration cycles by its own secondary and
 * subordinate bus registers, so that bus numbering works as on a machine.
 * The tree is reached through a pci_ops (the root bus's operations) or
 * through the type-1 configuration ports. */
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <host/platform.h>

#include <arch/pci_x86.h>
#include <korvu/pci.h>

namespace pci_sim {

struct Function {
	u8 cfg[4096] = {};
	u8 wmask[4096] = {};
	bool bridge = false;
	int cap_next = 0x40; /* where the next standard capability goes */
	int ext_next = 0; /* the last extended capability added */
	/* Recorded sizing answers: while the register's last write had all
	 * the bits of its probe mask set it reads as the answer. */
	std::map<int, u32> answers;
	std::map<int, u32> probe_masks;
	std::map<int, bool> probing;
	/* Every write that reached the function: (register, size, value). */
	struct Write {
		int reg, len;
		u32 value;
		bool operator==(const Write &) const = default;
	};
	std::vector<Write> writes;
	std::map<unsigned int, std::unique_ptr<Function>> children; /* below a bridge, by devfn */

	u32 get(int reg, int len) const
	{
		u32 v = 0;

		for (int i = 0; i < len; i++)
			v |= (u32)cfg[reg + i] << (8 * i);
		return v;
	}

	void put(int reg, int len, u32 v)
	{
		for (int i = 0; i < len; i++)
			cfg[reg + i] = (u8)(v >> (8 * i));
	}

	void mask(int reg, int len, u32 m)
	{
		for (int i = 0; i < len; i++)
			wmask[reg + i] = (u8)(m >> (8 * i));
	}

	u32 read(int reg, int len) const
	{
		int dw = reg & ~3;
		auto a = answers.find(dw);

		if (a != answers.end() && probing.count(dw) && probing.at(dw)) {
			u32 v = a->second;

			return (v >> (8 * (reg & 3))) & (len == 4 ? 0xffffffffu : ((1u << (8 * len)) - 1));
		}
		return get(reg, len);
	}

	void write(int reg, int len, u32 val)
	{
		int dw = reg & ~3;

		writes.push_back({reg, len, val});
		if (answers.count(dw) && len == 4) {
			probing[dw] = (val & probe_masks[dw]) == probe_masks[dw];
			if (probing[dw])
				return;
			put(reg, 4, val);
			return;
		}
		for (int i = 0; i < len; i++) {
			u8 m = wmask[reg + i];
			u8 b = (u8)(val >> (8 * i));

			cfg[reg + i] = (u8)((cfg[reg + i] & ~m) | (b & m));
		}
	}

	/* ---- building ---- */

	void ids(u16 vendor, u16 device, u32 class_code, u8 header = 0)
	{
		put(PCI_VENDOR_ID, 2, vendor);
		put(PCI_DEVICE_ID, 2, device);
		put(PCI_CLASS_REVISION, 4, class_code << 8);
		put(PCI_HEADER_TYPE, 1, header);
		mask(PCI_COMMAND, 2, 0x0547);
		mask(PCI_INTERRUPT_LINE, 1, 0xff);
		mask(PCI_CACHE_LINE_SIZE, 2, 0xffff);
	}

	/* A BAR of the given size at a base (0: unassigned). */
	void bar(int n, u64 size, bool io, bool mem64 = false, bool pref = false, u64 base = 0)
	{
		int reg = PCI_BASE_ADDRESS_0 + 4 * n;
		u32 low = io ? 1u : ((mem64 ? 4u : 0u) | (pref ? 8u : 0u));

		put(reg, 4, (u32)(base & ~(size - 1)) | low);
		mask(reg, 4, (u32)(~(size - 1)) & (io ? ~3u : ~0xfu));
		if (mem64) {
			put(reg + 4, 4, (u32)(base >> 32));
			mask(reg + 4, 4, size > (1ull << 32) ? (u32)(~(size - 1) >> 32) : 0xffffffffu);
		}
	}

	/* A BAR register that answers a sizing probe with a recorded value. */
	void recorded(int reg, u32 value, u32 answer, u32 probe_mask = 0xffffffffu)
	{
		put(reg, 4, value);
		answers[reg] = answer;
		probe_masks[reg] = probe_mask;
	}

	int add_cap(u8 id, int len)
	{
		int pos = cap_next;
		u16 status = (u16)get(PCI_STATUS, 2);

		if (!(status & PCI_STATUS_CAP_LIST)) {
			put(PCI_STATUS, 2, status | PCI_STATUS_CAP_LIST);
			put(bridge ? PCI_CAPABILITY_LIST : PCI_CAPABILITY_LIST, 1, (u32)pos);
		} else {
			/* Link the previous capability to this one. */
			int prev = get(PCI_CAPABILITY_LIST, 1);

			while (get(prev + 1, 1))
				prev = get(prev + 1, 1);
			put(prev + 1, 1, (u32)pos);
		}
		put(pos, 1, id);
		cap_next = (pos + len + 3) & ~3;
		return pos;
	}

	/* A PCI Express capability of a port type, version 2. */
	int pcie(int type, bool slot_hotplug = false)
	{
		int pos = add_cap(PCI_CAP_ID_EXP, 0x3c);

		put(pos + PCI_EXP_FLAGS, 2, (u32)(2 | (type << 4) | (slot_hotplug ? PCI_EXP_FLAGS_SLOT : 0)));
		if (slot_hotplug)
			put(pos + PCI_EXP_SLTCAP, 4, PCI_EXP_SLTCAP_HPC);
		mask(pos + PCI_EXP_DEVCTL, 2, 0xffff);
		return pos;
	}

	void make_bridge(u16 vendor = 0x1b36, u16 device = 0x0001, bool pref64 = true)
	{
		bridge = true;
		ids(vendor, device, 0x060400, PCI_HEADER_TYPE_BRIDGE);
		mask(PCI_PRIMARY_BUS, 4, 0x00ffffff);
		put(PCI_IO_BASE, 1, 0x01);
		put(PCI_IO_LIMIT, 1, 0x01);
		mask(PCI_IO_BASE, 2, 0xf0f0);
		mask(PCI_IO_BASE_UPPER16, 4, 0xffffffff);
		mask(PCI_MEMORY_BASE, 4, 0xfff0fff0);
		put(PCI_PREF_MEMORY_BASE, 2, pref64 ? 1 : 0);
		put(PCI_PREF_MEMORY_LIMIT, 2, pref64 ? 1 : 0);
		mask(PCI_PREF_MEMORY_BASE, 4, 0xfff0fff0);
		if (pref64)
			mask(PCI_PREF_BASE_UPPER32, 4, 0xffffffff), mask(PCI_PREF_LIMIT_UPPER32, 4, 0xffffffff);
		mask(PCI_BRIDGE_CONTROL, 2, 0xffff);
		/* Windows closed: base above limit. */
		write(PCI_MEMORY_BASE, 4, 0x0000fff0);
		write(PCI_PREF_MEMORY_BASE, 4, 0x0000fff0);
		write(PCI_IO_BASE, 2, 0x00f0);
	}

	Function *child(unsigned int devfn)
	{
		auto &p = children[devfn];

		if (!p)
			p = std::make_unique<Function>();
		return p.get();
	}

	u32 bar_value(int n) const { return get(PCI_BASE_ADDRESS_0 + 4 * n, 4); }
};

/* The functions of one hierarchy below a root bus. */
class Tree : public host_port_handler {
public:
	explicit Tree(unsigned int root_bus = 0) : root_bus_(root_bus) {}

	Function *at(unsigned int devfn)
	{
		auto &p = root_[devfn];

		if (!p)
			p = std::make_unique<Function>();
		return p.get();
	}

	/* The function a configuration cycle reaches, as bridges route it. */
	Function *route(unsigned int bus, unsigned int devfn)
	{
		if (bus == root_bus_)
			return find(root_, devfn);
		return route_below(root_, bus, devfn);
	}

	u32 cfg_read(unsigned int bus, unsigned int devfn, int reg, int len)
	{
		Function *f = route(bus, devfn);

		if (!f)
			return len == 4 ? 0xffffffffu : ((1u << (8 * len)) - 1);
		return f->read(reg, len);
	}

	void cfg_write(unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
	{
		Function *f = route(bus, devfn);

		if (f)
			f->write(reg, len, val);
		writes++;
	}

	/* The type-1 ports. */
	u32 in(u16 port, int size) override
	{
		if (port == 0xcf8 && size == 4)
			return addr_;
		if (port >= 0xcfc && port <= 0xcff && (addr_ & 0x80000000u))
			return cfg_read((addr_ >> 16) & 0xff, (addr_ >> 8) & 0xff,
					(int)((addr_ & 0xfc) | ((addr_ >> 16) & 0xf00)) + (port - 0xcfc), size);
		return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
	}

	void out(u16 port, u32 value, int size) override
	{
		if (port == 0xcf8 && size == 4) {
			addr_ = value;
			return;
		}
		if (port >= 0xcfc && port <= 0xcff && (addr_ & 0x80000000u))
			cfg_write((addr_ >> 16) & 0xff, (addr_ >> 8) & 0xff,
				  (int)((addr_ & 0xfc) | ((addr_ >> 16) & 0xf00)) + (port - 0xcfc), size, value);
	}

	int writes = 0;

private:
	using Level = std::map<unsigned int, std::unique_ptr<Function>>;

	static Function *find(Level &level, unsigned int devfn)
	{
		auto it = level.find(devfn);

		return it == level.end() ? nullptr : it->second.get();
	}

	static Function *route_below(Level &level, unsigned int bus, unsigned int devfn)
	{
		for (auto &kv : level) {
			Function *f = kv.second.get();
			unsigned int sec, sub;

			if (!f->bridge)
				continue;
			sec = f->cfg[PCI_SECONDARY_BUS];
			sub = f->cfg[PCI_SUBORDINATE_BUS];
			if (!sec)
				continue;
			if (bus == sec)
				return find(f->children, devfn);
			if (bus > sec && bus <= sub)
				return route_below(f->children, bus, devfn);
		}
		return nullptr;
	}

	Level root_;
	unsigned int root_bus_;
	u32 addr_ = 0;
};

/* The operations of a root bus over a tree (the tree of the bus's
 * platform data). */
struct SimSysdata {
	struct pci_sysdata sd; /* first: the platform reads it through the bus */
	Tree *tree;
};

inline Tree *tree_of(struct pci_bus *bus) { return ((SimSysdata *)bus->sysdata)->tree; }

inline int sim_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	*val = tree_of(bus)->cfg_read(bus->number, devfn, where, size);
	return 0;
}

inline int sim_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	tree_of(bus)->cfg_write(bus->number, devfn, where, size, val);
	return 0;
}

inline struct pci_ops sim_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = nullptr,
	.read = sim_read,
	.write = sim_write,
};

} // namespace pci_sim
