// Bridge window sizing, bottom-up: the deepest bridges are sized first so
// that a parent sees its children's windows as ordinary resources. Each
// window gets a required size (written into the window) and, on the
// optional-size list, the extra wanted beyond it: the spare space of
// hot-plug bridges and the SR-IOV BARs below. Assignment tries the larger
// figures first and falls back to the required ones.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

extern "C" {

// The sizes here are in bytes. The two CardBus values serve as both the size and the alignment of
// a window, and the alignment arithmetic only works for powers of two. The hot-plug values are the
// spare space wanted for a hot-plug bridge.
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64 * 1024 * 1024;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mmio_size = 2 * 1024 * 1024;
unsigned long pci_hotplug_mmio_pref_size = 2 * 1024 * 1024;
unsigned long pci_hotplug_bus_size = 1;

/* ---- the optional-size (and failure) lists ---- */

int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
		resource_size_t min_align)
{
	// The entry belongs to the list from here on and is freed by free_list or remove_from_list;
	// the resource itself stays with its device. Nothing is added when the allocation fails.
	struct pci_dev_resource *tmp = (struct pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);

	if (!tmp)
		return -ENOMEM;
	// The pointer is the key for later lookups, while start, end and flags are a snapshot. Callers
	// therefore give the resource its required range first and add it to the list afterwards.
	tmp->res = res;
	tmp->dev = dev;
	tmp->start = res->start;
	tmp->end = res->end;
	tmp->flags = res->flags;
	tmp->add_size = add_size;
	tmp->min_align = min_align;
	list_add(&tmp->list, head);
	return 0;
}

// Frees the entries but not the resources they point to. The safe iterator is needed because each
// entry is gone before the loop steps on.
void free_list(struct list_head *head)
{
	struct pci_dev_resource *dev_res, *tmp;

	list_for_each_entry_safe(dev_res, tmp, head, list) {
		list_del(&dev_res->list);
		kfree(dev_res);
	}
}

} // extern "C"

// Matches on the address of the resource, not its contents, so a copy of a resource is not found.
// Should one be listed twice, the newer entry wins, since list_add inserts at the front.
static struct pci_dev_resource *res_to_dev_res(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res;

	list_for_each_entry(dev_res, head, list) {
		if (dev_res->res == res)
			return dev_res;
	}
	return nullptr;
}

extern "C" {

// A resource that is not listed counts as wanting nothing extra, which lets the sizing loops add
// the result without a test.
resource_size_t get_res_add_size(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);

	return dev_res ? dev_res->add_size : 0;
}

// Zero means either no entry or an entry without an alignment of its own, as for VF BARs; both
// vanish in the max() of the caller.
resource_size_t get_res_add_align(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);

	return dev_res ? dev_res->min_align : 0;
}

resource_size_t pci_cardbus_resource_alignment(struct resource *res)
{
	// CardBus windows align to their configured size, whatever range the resource holds at the
	// moment. The 0 for any other type is what pci_assign_resource rejects as a bogus alignment.
	if (res->flags & IORES_F_IO)
		return pci_cardbus_io_size;
	if (res->flags & IORES_F_MEM)
		return pci_cardbus_mem_size;
	return 0;
}

/* The alignment a device resource needs. */
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
	// The index comes from pointer subtraction, so res has to be an element of dev->resource; a
	// local copy would give a meaningless number.
	int resno = (int)(res - dev->resource);

	if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
		return pci_sriov_resource_alignment(dev, resno);
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return pci_cardbus_resource_alignment(res);
	return resource_alignment(res);
}

} // extern "C"

static resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
	// Starts from the granularity of the window registers: 1 MiB for memory, 4 KiB for I/O, or 1
	// KiB where the bridge supports it. The platform can raise this but not lower it. A root bus
	// has no bridge device, hence the test of bus->self.
	resource_size_t align = 1, arch_align;

	if (type & IORES_F_MEM)
		align = 1024 * 1024;
	else if (type & IORES_F_IO)
		align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
	arch_align = pcibios_window_alignment(bus, type);
	return max(align, arch_align);
}

extern "C" {

struct resource *find_bus_resource_of_type(struct pci_bus *bus, unsigned long type_mask, unsigned long type)
{
	// A matching window that is still unclaimed wins at once. Otherwise the first claimed match is
	// returned, so callers must look at the parent field themselves, and null means that no window
	// has this type.
	struct resource *r, *r_assigned = nullptr;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		if (!r || r == &ioport_resource || r == &iomem_resource)
			continue;
		if ((r->flags & type_mask) == type && !r->parent)
			return r;
		if ((r->flags & type_mask) == type && !r_assigned)
			r_assigned = r;
	}
	return r_assigned;
}

} // extern "C"

static resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
					resource_size_t add_size, resource_size_t children_add_size,
					resource_size_t old_size, resource_size_t align)
{
	// The minimum is applied to the small ranges alone, before the large ones in size1 are added.
	// The optional add_size is a floor for the sum and not an addition to it, whereas
	// children_add_size does come on top. With size 0x100, size1 0x1000 and 4 KiB alignment the
	// required size is 0x2000; add_size 0x2000 and children_add_size 0x100 make it 0x3000.
	if (size < min_size)
		size = min_size;
	// A resource with start and end both 0 has a size of 1 by the inclusive formula. Left in, that
	// 1 would be rounded up to a full window for an empty bus.
	if (old_size == 1)
		old_size = 0;
	size += size1;
	size = max(size, add_size) + children_add_size;
	return ALIGN(max(size, old_size), align);
}

static resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t add_size,
					 resource_size_t children_add_size, resource_size_t old_size,
					 resource_size_t align)
{
	if (size < min_size)
		size = min_size;
	if (old_size == 1)
		old_size = 0;
	// Spare space already covered by real devices is not added again: 5 MiB of BARs with add_size
	// 2 MiB and children_add_size 3 MiB give 8 MiB, not 10. The old size keeps a window from
	// shrinking below what it had.
	size = max(size, add_size) + children_add_size;
	return ALIGN(max(size, old_size), align);
}

static void pbus_size_io(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
			 struct list_head *realloc_head)
{
	struct pci_dev *dev;
	struct resource *b_res = find_bus_resource_of_type(bus, IORES_F_IO, IORES_F_IO);
	resource_size_t size = 0, size0 = 0, size1 = 0;
	resource_size_t children_add_size = 0;
	resource_size_t min_align, align;

	// A window with a parent is already placed in the address space, and changing its range here
	// would corrupt the resource tree.
	if (!b_res || b_res->parent)
		return;

	min_align = window_alignment(bus, IORES_F_IO);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct resource *r;
		int i;

		// The resources of a bridge include its windows, so the sizes just computed for the buses
		// below are summed here like BARs.
		pci_dev_for_each_resource(dev, r, i) {
			unsigned long r_size;

			if (r->parent || !(r->flags & IORES_F_IO))
				continue;
			r_size = resource_size(r);
			if (r_size < 0x400)
				size += r_size; /* may share an ISA-aliased slot */
			else
				size1 += r_size;

			align = pci_resource_alignment(dev, r);
			if (align > min_align)
				min_align = align;
			if (realloc_head)
				children_add_size += get_res_add_size(realloc_head, r);
		}
	}

	size0 = calculate_iosize(size, min_size, size1, 0, 0, resource_size(b_res), min_align);
	// size1 enters this call as the sum of the large ranges and leaves it as the total with the
	// optional part, so size0 has to be computed before it.
	if (realloc_head && (add_size || children_add_size))
		size1 = calculate_iosize(size, min_size, size1, add_size, children_add_size, resource_size(b_res),
					 min_align);
	else
		size1 = size0;

	if (!size0 && !size1) {
		if (bus->self && (b_res->start || b_res->end))
			pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
		// Without flags the window no longer matches any type and drops out of assignment.
		// pci_bridge_check_ranges sets the flags again on the next sizing pass.
		b_res->flags = 0;
		return;
	}

	// Until the window is placed, start holds its alignment and not an address, which is what
	// IORES_F_STARTALIGN records. With min_align 0x1000 and size0 0x2000 the range reads
	// 0x1000-0x2fff. If only optional space is wanted, size0 is 0 and end falls just below start,
	// an empty range.
	b_res->start = min_align;
	b_res->end = b_res->start + size0 - 1;
	b_res->flags |= IORES_F_STARTALIGN;
	if (bus->self && size1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
		pci_info(bus->self, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
			 (unsigned long long)(size1 - size0));
	}
}

/* The head alignment: small resources may sit in the gaps that the big
 * ones' alignment leaves. */
static resource_size_t calculate_mem_align(resource_size_t *aligns, int max_order)
{
	// Take one 1 MiB and one 8 MiB BAR. The result goes from 1 MiB at the first two orders to 2
	// MiB at order 2 and 4 MiB at order 3. The 9 MiB then round up to 12 MiB, and a window at 4
	// MiB holds the small BAR at 4 MiB and the large one at 8 MiB. As long as no smaller range has
	// been counted the result follows the order, so a lone 8 MiB BAR keeps its 8 MiB alignment.
	resource_size_t align = 0;
	resource_size_t min_align = 0;

	for (int order = 0; order <= max_order; order++) {
		resource_size_t align1 = 1ull << (order + 20);

		if (!align)
			min_align = align1;
		else if (ALIGN(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	return min_align;
}

extern "C" {

bool pbus_upstream_space_available(struct pci_bus *bus, unsigned long mask, unsigned long type,
				   resource_size_t size, resource_size_t align)
{
	struct resource_constraint constraint = {
		.min = 0,
		.max = (resource_size_t)-1,
		.align = align,
		.alignf = nullptr,
		.alignf_data = nullptr,
	};
	struct pci_bus *downstream = bus;
	struct resource *r;
	int i;

	// The search starts at the parent, as the window being sized is on this bus itself. Buses
	// without an assigned window of this type are passed over, the first one that has such a
	// window decides, and reaching the root bus counts as having room.
	while ((bus = bus->parent)) {
		if (pci_is_root_bus(bus))
			break;

		pci_bus_for_each_resource(bus, r, i) {
			if (!r || !r->parent || (r->flags & mask) != type)
				continue;

			// A large enough window may still be full or fragmented, so a free, aligned gap is
			// looked for as well. The gap is a local and serves only the answer and the debug
			// line.
			if (resource_size(r) >= size) {
				struct resource gap = {};

				if (find_resource_space(r, &gap, size, &constraint) == 0) {
					gap.flags = type;
					pci_dbg(bus->self, "Assigned bridge window %pR to %pR free space at %pR\n", r,
						&bus->busn_res, &gap);
					return true;
				}
			}
			if (bus->self)
				pci_info(bus->self,
					 "Assigned bridge window %pR to %pR cannot fit 0x%llx required for %s bridging to %pR\n",
					 r, &bus->busn_res, (unsigned long long)size, pci_name(downstream->self),
					 &downstream->busn_res);
			return false;
		}
	}
	return true;
}

int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
		  unsigned long type3, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head)
{
	// Returns -ENOSPC only when the bus has no window of this type; an already assigned window and
	// one that turns out unused both give 0. The caller picks its fallback by this. A resource
	// counts if its flags under the mask equal any of the three types, and callers repeat a type
	// when they need fewer.
	struct pci_dev *dev;
	resource_size_t min_align, win_align, align, size, size0, size1 = 0;
	// Indexed by the power of two above 1 MiB, so the 24 slots cover alignments from 1 MiB to 8
	// TiB.
	resource_size_t aligns[24] = {};
	int order, max_order;
	struct resource *b_res = find_bus_resource_of_type(bus, mask | IORES_F_PREFETCH, type);
	resource_size_t children_add_size = 0;
	resource_size_t children_add_align = 0;
	resource_size_t add_align = 0;

	if (!b_res)
		return -ENOSPC;
	/* Already assigned: nothing to size. */
	if (b_res->parent)
		return 0;

	max_order = 0;
	size = 0;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct resource *r;
		int i;

		pci_dev_for_each_resource(dev, r, i) {
			const char *r_name = pci_resource_name(dev, (unsigned int)i);
			resource_size_t r_size;

			if (r->parent || (r->flags & IORES_F_PCI_FIXED) ||
			    ((r->flags & mask) != type && (r->flags & mask) != type2 && (r->flags & mask) != type3))
				continue;
			// Taken before the VF BAR branch empties the range, which would otherwise lose the
			// size.
			r_size = resource_size(r);

			/* VF BARs are entirely optional. */
			if (realloc_head && i >= PCI_IOV_RESOURCES && i <= PCI_IOV_RESOURCE_END) {
				add_align = max(pci_resource_alignment(dev, r), add_align);
				// The BAR becomes an empty range, so it adds nothing to the required size; its
				// real size survives only in the list entry and in children_add_size.
				r->end = r->start - 1;
				add_to_list(realloc_head, dev, r, r_size, 0);
				children_add_size += r_size;
				continue;
			}

			align = pci_resource_alignment(dev, r);
			// The lowest set bit gives the order: a 16 MiB alignment is bit 24 and so order 4,
			// while 4 KiB gives -8, which is raised to 0.
			order = align ? (int)__ffs(align) - 20 : 0;
			if (order < 0)
				order = 0;
			if (order >= (int)(sizeof(aligns) / sizeof(aligns[0]))) {
				pci_warn(dev, "%s %pR: disabling; bad alignment %#llx\n", r_name, r,
					 (unsigned long long)align);
				r->flags = 0;
				continue;
			}
			// A range smaller than its alignment is charged the full alignment, since the next one
			// may not be able to use the rest.
			size += max(r_size, align);
			/* Bigger-than-aligned ranges do not count in the head
			 * alignment. */
			if (r_size <= align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;

			// For a bridge further down this collects the optional part of its windows, which that
			// bridge listed when its own bus was sized.
			if (realloc_head) {
				children_add_size += get_res_add_size(realloc_head, r);
				children_add_align = get_res_add_align(realloc_head, r);
				add_align = max(add_align, children_add_align);
			}
		}
	}

	win_align = window_alignment(bus, b_res->flags);
	min_align = calculate_mem_align(aligns, max_order);
	min_align = max(min_align, win_align);
	size0 = calculate_memsize(size, min_size, 0, 0, resource_size(b_res), min_align);
	add_align = max(min_align, add_align);

	/* Without room upstream for a window this aligned, the window only
	 * keeps the alignment of its largest member. */
	if (bus->self && size0 &&
	    !pbus_upstream_space_available(bus, mask | IORES_F_PREFETCH, type, size0, add_align)) {
		min_align = max(1ull << (max_order + 20), win_align);
		size0 = calculate_memsize(size, min_size, 0, 0, resource_size(b_res), win_align);
		pci_info(bus->self, "bridge window %pR to %pR requires relaxed alignment rules\n", b_res,
			 &bus->busn_res);
	}

	// The total with the optional part is rounded to add_align, which also covers the alignments
	// of VF BARs and of optional space further down.
	if (realloc_head && (add_size || children_add_size))
		size1 = calculate_memsize(size, min_size, add_size, children_add_size, resource_size(b_res),
					  add_align);
	else
		size1 = size0;

	if (!size0 && !size1) {
		if (bus->self && (b_res->start || b_res->end))
			pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
		b_res->flags = 0;
		return 0;
	}

	// As for I/O windows, start carries the alignment: 12 MiB at a 4 MiB alignment is stored as 4
	// MiB up to 16 MiB minus one.
	b_res->start = min_align;
	b_res->end = size0 + min_align - 1;
	b_res->flags |= IORES_F_STARTALIGN;
	if (bus->self && size1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->self, b_res, size1 - size0, add_align);
		pci_info(bus->self, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res,
			 &bus->busn_res, (unsigned long long)(size1 - size0), (unsigned long long)add_align);
	}
	return 0;
}

} // extern "C"

/* A CardBus bridge gets fixed windows for the cards it may take. */
/* One CardBus window of a fixed size, starting at its alignment; with a
 * list of optional sizes the whole size is optional. */
static void cardbus_window(struct pci_dev *bridge, struct resource *res, unsigned long flags, resource_size_t size,
			   resource_size_t align, struct list_head *realloc_head)
{
	if (res->parent)
		return;
	res->start = align;
	res->end = res->start + size - 1;
	res->flags |= flags | IORES_F_STARTALIGN;
	// The range shrinks to nothing before it is listed, so the snapshot in the list shows an empty
	// window and the whole size counts as optional.
	if (realloc_head) {
		res->end -= size;
		add_to_list(realloc_head, bridge, res, size, align);
	}
}

static void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	// Without a prefetchable window the last window has to serve both kinds of memory, so it
	// starts with twice the size: 128 MiB by default, against 64 MiB for each of two windows.
	resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
	u16 ctrl;

	cardbus_window(bridge, &b_res[0], IORES_F_IO, pci_cardbus_io_size, pci_cardbus_io_size, realloc_head);
	cardbus_window(bridge, &b_res[1], IORES_F_IO, pci_cardbus_io_size, pci_cardbus_io_size, realloc_head);

	/* Memory window 1 non-prefetchable, window 0 prefetchable if the
	 * bridge keeps the bit. */
	pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
		ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		// The value read back decides below, because a bridge without prefetch support may ignore
		// the write.
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}

	if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		cardbus_window(bridge, &b_res[2], IORES_F_MEM | IORES_F_PREFETCH, pci_cardbus_mem_size,
			       pci_cardbus_mem_size, realloc_head);
		/* The other window gets one size only. */
		b_res_3_size = pci_cardbus_mem_size;
	}
	cardbus_window(bridge, &b_res[3], IORES_F_MEM, b_res_3_size, pci_cardbus_mem_size, realloc_head);
}

/* Marks the window kinds a PCI-to-PCI bridge implements. */
static void pci_bridge_check_ranges(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];

	// The windows are looked up by their flags, so this has to run before the sizing calls. The
	// memory window is marked without a test, as every PCI-to-PCI bridge has one; the other two
	// are optional.
	b_res[1].flags |= IORES_F_MEM;
	if (bridge->io_window)
		b_res[0].flags |= IORES_F_IO;
	if (bridge->pref_window) {
		b_res[2].flags |= IORES_F_MEM | IORES_F_PREFETCH;
		if (bridge->pref_64_window)
			b_res[2].flags |= IORES_F_MEM_64 | PCI_PREF_RANGE_TYPE_64;
	}
}

extern "C" {

void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *dev;
	unsigned long mask, prefmask, type2 = 0, type3 = 0;
	resource_size_t additional_io_size = 0, additional_mmio_size = 0, additional_mmio_pref_size = 0;
	struct resource *pref;
	struct pci_host_bridge *host;
	int hdr_type, ret;

	// The recursion comes before any sizing of this bus, because the loops in pbus_size_io and
	// pbus_size_mem read the window sizes it produces.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;

		if (!b)
			continue;
		switch (dev->hdr_type) {
		case PCI_HEADER_TYPE_CARDBUS:
			pci_bus_size_cardbus(b, realloc_head);
			break;
		case PCI_HEADER_TYPE_BRIDGE:
		default:
			__pci_bus_size_bridges(b, realloc_head);
			break;
		}
	}

	if (pci_is_root_bus(bus)) {
		host = pci_find_host_bridge(bus);
		// A root bus gets its windows from the host bridge, and they are sized only where the host
		// bridge asks for it.
		if (!host->size_windows)
			return;
		pci_bus_for_each_resource(bus, pref, ret)
			if (pref && (pref->flags & IORES_F_PREFETCH))
				break;
		// Matches no header type, so a root bus goes to the default case, without the bridge flags
		// and the hot-plug extras.
		hdr_type = -1;
	} else {
		pref = &bus->self->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
		hdr_type = bus->self->hdr_type;
	}

	switch (hdr_type) {
	case PCI_HEADER_TYPE_CARDBUS:
		/* The CardBus bridge's own windows are fixed. */
		break;

	case PCI_HEADER_TYPE_BRIDGE:
		pci_bridge_check_ranges(bus);
		if (bus->self->is_hotplug_bridge) {
			additional_io_size = pci_hotplug_io_size;
			additional_mmio_size = pci_hotplug_mmio_size;
			additional_mmio_pref_size = pci_hotplug_mmio_pref_size;
		}
		[[fallthrough]];
	default:
		// With a list the minimum is 0 and the spare space is optional; without one there is
		// nowhere to note it, so it becomes part of the required size.
		pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

		mask = IORES_F_MEM;
		ret = -ENOSPC;
		if (pref && (pref->flags & IORES_F_MEM_64)) {
			prefmask = IORES_F_MEM | IORES_F_PREFETCH | IORES_F_MEM_64;
			ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
					    realloc_head ? 0 : additional_mmio_pref_size, additional_mmio_pref_size,
					    realloc_head);
			if (ret == 0) {
				// With a 64-bit prefetchable window in place, the memory window takes the rest:
				// plain memory, 32-bit prefetchable memory through type2 and 64-bit
				// non-prefetchable memory through type3.
				mask = prefmask;
				type2 = prefmask & ~IORES_F_MEM_64;
				type3 = prefmask & ~IORES_F_PREFETCH;
			}
		}
		if (ret) {
			prefmask = IORES_F_MEM | IORES_F_PREFETCH;
			ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
					    realloc_head ? 0 : additional_mmio_pref_size, additional_mmio_pref_size,
					    realloc_head);
			if (ret == 0) {
				mask = prefmask;
			} else {
				/* No prefetchable window: its spare space joins
				 * the memory window's. */
				additional_mmio_size += additional_mmio_pref_size;
			}
			// What this admits depends on the mask. If a 32-bit prefetchable window was found, the
			// mask includes the prefetch bit and only non-prefetchable memory matches; otherwise
			// the mask is the memory bit alone and prefetchable BARs land in the memory window
			// too.
			type2 = type3 = IORES_F_MEM;
		}
		// Comes last because the mask, the types and the spare size all depend on which
		// prefetchable window was found.
		pbus_size_mem(bus, mask, IORES_F_MEM, type2, type3, realloc_head ? 0 : additional_mmio_size,
			      additional_mmio_size, realloc_head);
		break;
	}
}

// No list means a single figure for each window, with the hot-plug spare space counted as
// required.
void pci_bus_size_bridges(struct pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }

} // extern "C"
