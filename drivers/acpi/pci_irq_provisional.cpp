// PCI interrupts routed through the firmware's _PRT.
//
// A device's pin is looked up in the _PRT of the bus it sits on; where
// that bus's bridge has no routing table of its own, the pin is swizzled
// through the bridge and looked up one bus further up, until the host
// bridge's table. An entry names either a global system interrupt
// directly (level-triggered, active-low) or an interrupt link device,
// whose _CRS gives the interrupt it is set to; a link set to nothing is
// set with _SRS to the least used interrupt its _PRS offers.
//
// Until the ACPI device layer: no ACPI device is made of the namespace's
// nodes, so the host bridge of a bus is found by its _BBN and _SEG among
// the namespace's PCI root bridges and a bridge's node by its _ADR, links
// are looked up each time a device is enabled, and only the I/O APIC
// model is served (with the 8259 the legacy interrupt router keeps the
// routing).
#include <korvu/acpi.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/mutex.h>
#include <korvu/numa.h>
#include <korvu/pci-acpi.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <arch/acpi.h>
#include <arch/hw_irq.h>
#include <arch/io_apic.h>
#include <arch/pci_x86.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

namespace {

/* Serialises the choice and setting of link interrupts and the penalty
 * table. */
DEFINE_MUTEX(acpi_link_lock);

/* How much each ISA interrupt is used, by ISA devices and by the links
 * routed to it: the least used one is chosen for a link set to nothing. */
#define ACPI_MAX_ISA_IRQS 16
#define PIRQ_PENALTY_ISA_USED 16000
#define PIRQ_PENALTY_ISA_POSSIBLE 100
#define PIRQ_PENALTY_PCI_USING 100000
int acpi_isa_irq_penalty[ACPI_MAX_ISA_IRQS];

struct root_search {
	u64 segment;
	u64 bus;
	acpi_handle found;
};

u64 integer_or(acpi_handle handle, const char *name, u64 fallback)
{
	unsigned long long v;

	return ACPI_SUCCESS(acpi_evaluate_integer(handle, name, nullptr, &v)) ? v : fallback;
}

acpi_status match_root(acpi_handle handle, u32, void *context, void **)
{
	auto *s = (struct root_search *)context;

	if (integer_or(handle, "_SEG", 0) != s->segment || integer_or(handle, "_BBN", 0) != s->bus)
		return AE_OK;
	s->found = handle;
	return AE_CTRL_TERMINATE;
}

/* The namespace node of a bus: its host bridge's, or that of the bridge
 * leading to it, found below the node of the bus above by its _ADR. */
acpi_handle bus_node(struct pci_bus *bus)
{
	if (!bus->parent || !bus->self) {
		struct root_search s = {(u64)pci_domain_nr(bus), bus->number, nullptr};

		acpi_get_devices("PNP0A03", match_root, &s, nullptr);
		return s.found;
	}
	acpi_handle parent = bus_node(bus->parent);
	acpi_handle child = nullptr;
	u64 adr = ((u64)PCI_SLOT(bus->self->devfn) << 16) | PCI_FUNC(bus->self->devfn);

	if (!parent)
		return nullptr;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_DEVICE, parent, child, &child)))
		if (integer_or(child, "_ADR", ~0ULL) == adr)
			return child;
	return nullptr;
}

/* The entry of handle's _PRT for slot and pin (0 for INTA), copied. */
bool prt_entry(acpi_handle handle, u32 slot, u32 pin, struct acpi_pci_routing_table **out)
{
	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	bool found = false;

	if (ACPI_FAILURE(acpi_get_irq_routing_table(handle, &buf)))
		return false;
	for (auto *e = (struct acpi_pci_routing_table *)buf.pointer; e->length;
	     e = (struct acpi_pci_routing_table *)((u8 *)e + e->length)) {
		if ((e->address >> 16) != slot || e->pin != pin)
			continue;
		*out = (struct acpi_pci_routing_table *)kmemdup(e, e->length, GFP_KERNEL);
		found = *out != nullptr;
		break;
	}
	ACPI_FREE(buf.pointer);
	return found;
}

/* An interrupt of a link's resources, with how it is signalled. */
struct link_irq {
	u32 irq;
	u8 triggering;
	u8 polarity;
	u8 extended; /* the link describes it with an extended descriptor */
	u32 count;   /* _PRS: the interrupts offered, in possible[] */
	u32 possible[16];
};

acpi_status collect_irq(struct acpi_resource *r, void *context)
{
	auto *l = (struct link_irq *)context;

	if (r->type == ACPI_RESOURCE_TYPE_IRQ) {
		l->triggering = r->data.irq.triggering;
		l->polarity = r->data.irq.polarity;
		for (u32 i = 0; i < r->data.irq.interrupt_count && l->count < 16; i++)
			l->possible[l->count++] = r->data.irq.interrupts[i];
	} else if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		l->triggering = r->data.extended_irq.triggering;
		l->polarity = r->data.extended_irq.polarity;
		l->extended = 1;
		for (u32 i = 0; i < r->data.extended_irq.interrupt_count && l->count < 16; i++)
			l->possible[l->count++] = r->data.extended_irq.interrupts[i];
	} else {
		return AE_OK;
	}
	return AE_CTRL_TERMINATE;
}

int penalty(u32 irq) { return irq < ACPI_MAX_ISA_IRQS ? acpi_isa_irq_penalty[irq] : 0; }

/* Sets link to irq through _SRS, described as its _PRS described it:
 * one shared interrupt of the link's triggering and polarity. */
acpi_status set_link(acpi_handle link, const struct link_irq *l, u32 irq)
{
	alignas(8) u8 list[2 * sizeof(struct acpi_resource)] = {};
	auto *res = (struct acpi_resource *)list;

	if (l->extended) {
		struct acpi_resource_extended_irq *x = &res->data.extended_irq;

		res->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		res->length = ALIGN(ACPI_RS_SIZE(struct acpi_resource_extended_irq), 8);
		x->producer_consumer = 1; /* consumer */
		x->triggering = l->triggering;
		x->polarity = l->polarity;
		x->shareable = 1;
		x->interrupt_count = 1;
		x->interrupts[0] = irq;
	} else {
		struct acpi_resource_irq *r = &res->data.irq;

		if (irq > 15)
			return AE_BAD_PARAMETER;
		res->type = ACPI_RESOURCE_TYPE_IRQ;
		res->length = ALIGN(ACPI_RS_SIZE(struct acpi_resource_irq), 8);
		r->descriptor_length = 3;
		r->triggering = l->triggering;
		r->polarity = l->polarity;
		r->shareable = 1;
		r->interrupt_count = 1;
		r->interrupts[0] = (u8)irq;
	}
	auto *end = (struct acpi_resource *)(list + res->length);

	end->type = ACPI_RESOURCE_TYPE_END_TAG;
	end->length = ALIGN(ACPI_RS_SIZE_NO_DATA + 1, 8);
	struct acpi_buffer buf = {res->length + end->length, list};

	return acpi_set_current_resources(link, &buf);
}

/* The interrupt a link is set to, set first where it is set to nothing. */
int link_irq(acpi_handle link, const char *name, struct link_irq *out)
{
	struct link_irq cur = {}, prs = {};

	Guard<struct mutex> guard(&acpi_link_lock);
	acpi_walk_resources(link, "_CRS", collect_irq, &cur);
	if (cur.count && cur.possible[0]) {
		*out = cur;
		out->irq = cur.possible[0];
		return 0;
	}
	if (ACPI_FAILURE(acpi_walk_resources(link, "_PRS", collect_irq, &prs)) || !prs.count) {
		pr_err("PCI: No possible IRQs for link %s\n", name);
		return -ENODEV;
	}
	u32 best = prs.possible[0];

	for (u32 i = 1; i < prs.count; i++)
		if (penalty(prs.possible[i]) < penalty(best))
			best = prs.possible[i];
	if (ACPI_FAILURE(set_link(link, &prs, best))) {
		pr_err("PCI: Unable to set IRQ for link %s\n", name);
		return -ENODEV;
	}
	if (best < ACPI_MAX_ISA_IRQS)
		acpi_isa_irq_penalty[best] += PIRQ_PENALTY_PCI_USING;
	pr_info("PCI: Interrupt link %s configured for IRQ %u\n", name, best);
	*out = prs;
	out->irq = best;
	return 0;
}

} // namespace

extern "C" {

int acpi_pci_irq_enable(struct pci_dev *dev)
{
	u8 pin = dev->pin;
	struct acpi_pci_routing_table *entry = nullptr;
	struct pci_dev *d = dev;

	if (!pin)
		return 0;
	if (dev->irq_managed && dev->irq > 0)
		return 0;
	/* Up the bridges, the pin as each bridge sees it, until a table
	 * routes it. */
	for (u8 p = pin;;) {
		acpi_handle node = bus_node(d->bus);

		if (node && prt_entry(node, PCI_SLOT(d->devfn), p - 1, &entry))
			break;
		if (!d->bus->self || !d->bus->parent)
			break;
		p = pci_swizzle_interrupt_pin(d, p);
		d = d->bus->self;
	}
	if (!entry) {
		dev_warn(&dev->dev, "PCI INT %c: no GSI\n", 'A' + pin - 1);
		return 0;
	}
	struct link_irq l = {};
	char link[64] = "";
	int ret = 0;

	if (!entry->source[0]) {
		l.irq = entry->source_index;
		l.triggering = ACPI_LEVEL_SENSITIVE;
		l.polarity = ACPI_ACTIVE_LOW;
	} else {
		acpi_handle h;

		strscpy(link, entry->source, sizeof(link));
		if (ACPI_FAILURE(acpi_get_handle(nullptr, entry->source, &h)))
			ret = -ENODEV;
		else
			ret = link_irq(h, entry->source, &l);
	}
	kfree(entry);
	if (ret) {
		dev_warn(&dev->dev, "PCI INT %c: no GSI\n", 'A' + pin - 1);
		return 0;
	}
	struct irq_alloc_info info;

	ioapic_set_alloc_attr(&info, dev_to_node(&dev->dev), l.triggering == ACPI_LEVEL_SENSITIVE,
			      l.polarity == ACPI_ACTIVE_LOW);
	int irq = mp_map_gsi_to_irq(l.irq, IOAPIC_MAP_ALLOC, &info);

	if (irq < 0) {
		dev_err(&dev->dev, "PCI INT %c: failed to register GSI %u\n", 'A' + pin - 1, l.irq);
		return irq;
	}
	dev->irq = (unsigned int)irq;
	dev->irq_managed = 1;
	dev_info(&dev->dev, "PCI INT %c%s%s%s -> GSI %u (%s, %s) -> IRQ %d\n", 'A' + pin - 1, link[0] ? " -> Link[" : "",
		 link, link[0] ? "]" : "", l.irq, l.triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
		 l.polarity == ACPI_ACTIVE_LOW ? "low" : "high", irq);
	return 0;
}

void acpi_pci_irq_disable(struct pci_dev *dev)
{
	if (!dev->irq_managed || !dev->irq)
		return;
	mp_unmap_irq((int)dev->irq);
	dev->irq = 0;
	dev->irq_managed = 0;
}

void acpi_pci_irq_enable_all(void) {}

void acpi_irq_penalty_init(void) {}

void acpi_penalize_isa_irq(int irq, int active)
{
	if (irq < 0 || irq >= ACPI_MAX_ISA_IRQS)
		return;
	Guard<struct mutex> guard(&acpi_link_lock);
	acpi_isa_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_ISA_POSSIBLE;
}

/* Routing through _PRT on an I/O APIC machine: the firmware is told the
 * model, and enabling a PCI device looks its pin up. The caller has
 * checked that the command line left ACPI routing on. */
void acpi_pci_irq_init(void)
{
	union acpi_object arg = {};
	struct acpi_object_list args = {1, &arg};

	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		return;
	arg.type = ACPI_TYPE_INTEGER;
	arg.integer.value = ACPI_IRQ_MODEL_IOAPIC;
	acpi_status status = acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr);

	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		pr_err("Evaluating _PIC failed\n");
		return;
	}
	pr_info("Using IOAPIC for interrupt routing\n");
	pcibios_enable_irq = acpi_pci_irq_enable;
	pcibios_disable_irq = acpi_pci_irq_disable;
}

} // extern "C"
