// Interrupt domains: creation, naming, lookup and removal, the reverse maps
// from hardware numbers to interrupts, flat mappings, and hierarchies.
//
// Locks: irq_domain_mutex covers the domain list, the default domain and
// renames. Every change to the chains and reverse maps of one hierarchy is
// made under the root domain's mutex (taken before the descriptor locks);
// readers of a reverse map use RCU alone: an entry is published once its
// level is complete and cleared before the level goes away, and levels are
// freed only after the line's handlers were waited for.
//
// Device-tree nodes do not exist in this system: the node passed to
// match and xlate is always NULL and node names print as "<no-node>".
#define pr_fmt(fmt) "irq: " fmt

#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/msi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "internals.h"

// list_add puts each new domain at the head, so irq_find_matching_fwspec prefers the domain
// created last when several would accept the same specifier.
static LIST_HEAD(irq_domain_list);		 /* newest first */
static DEFINE_MUTEX(irq_domain_mutex);
// Used where a caller names no domain. Written under irq_domain_mutex but read locklessly with
// READ_ONCE; it may be null, and irq_domain_remove clears it when the domain it names goes away.
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains;		 /* the first unnamed domain is 1 */

static const char no_node[] = "<no-node>";

/* A domain created without operations behaves as one with none set. */
static const struct irq_domain_ops no_domain_ops = {};

extern "C" {

// The container_of holds only for a node embedded in an irqchip_fwid, which is what
// __irq_domain_alloc_fwnode builds when it installs these operations.
const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

const struct fwnode_operations irqchip_fwnode_ops = {
	.get_name = irqchip_fwnode_get_name,
};

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

// The returned handle is embedded in an irqchip_fwid that owns its name, so irq_domain_free_fwnode
// must release it. IRQCHIP_FWNODE_NAMED_ID with name "demo" and id 2 gives "demo-2"; types other
// than the two named ones ignore name and id and read the address through pa.
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	struct irqchip_fwid *fwid = (struct irqchip_fwid *)kzalloc(sizeof(*fwid), GFP_KERNEL);
	char *n;

	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	// Both allocations are checked together, after the name was formatted; kfree accepts null, so
	// whichever one succeeded is released here.
	if (!fwid || !n) {
		kfree(n);
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwnode_init(&fwid->fwnode, &irqchip_fwnode_ops);
	return &fwid->fwnode;
}

// Null is ignored and a foreign node is refused with a warning. A domain can borrow this node's
// name instead of copying it (see irq_domain_set_name), so free the node only after such a domain
// is removed.
void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	struct irqchip_fwid *fwid;

	if (!fwnode || WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

} // extern "C"

// The bus token in the name tells apart several domains built on one node: base "pic" gives "pic"
// for DOMAIN_BUS_ANY and "pic-3" for token 3. The flag makes irq_domain_free release the string.
static int alloc_name(struct irq_domain *domain, const char *base, enum irq_domain_bus_token bus_token)
{
	char *name = bus_token == DOMAIN_BUS_ANY ? kasprintf(GFP_KERNEL, "%s", base)
						 : kasprintf(GFP_KERNEL, "%s-%d", base, (int)bus_token);

	if (!name)
		return -ENOMEM;
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

// The optional suffix goes between the path and the bus token: suffix "a" with token 3 ends the
// name in "-a-3". Without a suffix both the separator and the suffix are empty strings.
static int alloc_fwnode_name(struct irq_domain *domain, const struct fwnode_handle *fwnode,
			     enum irq_domain_bus_token bus_token, const char *suffix)
{
	const char *sep = suffix ? "-" : "";
	const char *suf = suffix ? suffix : "";
	char *name = bus_token == DOMAIN_BUS_ANY
			     ? kasprintf(GFP_KERNEL, "%pfw%s%s", fwnode, sep, suf)
			     : kasprintf(GFP_KERNEL, "%pfw%s%s-%d", fwnode, sep, suf, (int)bus_token);

	if (!name)
		return -ENOMEM;
	/* Names become file names: no slashes. */
	domain->name = strreplace(name, '/', ':');
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

// The atomic counter makes the names unique without a lock. The first unnamed domain is
// "unknown-1", or "unknown-1-3" with bus token 3; a number is used up even if the string
// allocation fails.
static int alloc_unknown_name(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	int id = atomic_inc_return(&unknown_domains);
	char *name = bus_token == DOMAIN_BUS_ANY ? kasprintf(GFP_KERNEL, "unknown-%d", id)
						 : kasprintf(GFP_KERNEL, "unknown-%d-%d", id, (int)bus_token);

	if (!name)
		return -ENOMEM;
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

/* Nodes named by their firmware path: ACPI device nodes and software
 * nodes. Until path-named firmware nodes: no node is named by its path;
 * the predicates (is_acpi_device_node, is_software_node) go here. */
static bool fwnode_named_by_path(const struct fwnode_handle *fwnode) { return false; }

// Picks the name by kind of node: an irqchip node lends its own name, a path-named node its path,
// and whatever is left gets a numbered "unknown" name. On an error no string was allocated, so the
// caller has only the domain itself to free.
static int irq_domain_set_name(struct irq_domain *domain, const struct irq_domain_info *info)
{
	enum irq_domain_bus_token bus_token = info->bus_token;
	const struct fwnode_handle *fwnode = info->fwnode;

	if (is_fwnode_irqchip(fwnode)) {
		struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);

		/* A suffix only tells apart domains of one real device node. */
		if (info->name_suffix)
			return -EINVAL;
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			return alloc_name(domain, fwid->name, bus_token);
		default:
			// The name is borrowed, without IRQ_DOMAIN_NAME_ALLOCATED, so irq_domain_free leaves
			// it to the node. A specific bus token needs a suffix and therefore a copy, which then
			// replaces the borrowed pointer.
			domain->name = fwid->name;
			if (fwid->name && bus_token != DOMAIN_BUS_ANY)
				return alloc_name(domain, fwid->name, bus_token);
		}
	} else if (fwnode_named_by_path(fwnode)) {
		return alloc_fwnode_name(domain, fwnode, bus_token, info->name_suffix);
	}

	// The domain was zeroed, so a name can be set here only by the borrowing case above.
	if (domain->name)
		return 0;
	// An unsupported kind of node is reported but is not fatal: the domain is still created under
	// an unknown name.
	if (fwnode)
		pr_err("Invalid fwnode type for irqdomain\n");
	return alloc_unknown_name(domain, bus_token);
}

// The check for null and error pointers lets creation and removal call this for domains that have
// no node.
static void fwnode_dev_initialized(struct fwnode_handle *fwnode, bool initialized)
{
	if (IS_ERR_OR_NULL(fwnode))
		return;
	if (initialized)
		set_bit(FWNODE_FLAG_INITIALIZED, &fwnode->flags);
	else
		clear_bit(FWNODE_FLAG_INITIALIZED, &fwnode->flags);
}

// Builds a domain nobody else can see yet: it is not on the list and has no parent. Failures come
// back as ERR_PTR values, not null.
static struct irq_domain *__irq_domain_create(const struct irq_domain_info *info)
{
	struct irq_domain *domain;
	int err;

	// The linear reverse map is the array at the end of the structure. Size 32 adds 32 zeroed,
	// thus empty, slots; size 0 adds none and sends each hardware number to the radix tree.
	domain = (struct irq_domain *)kzalloc(sizeof(*domain) + sizeof(domain->revmap[0]) * info->size, GFP_KERNEL);
	if (!domain)
		return (struct irq_domain *)ERR_PTR(-ENOMEM);
	// Naming comes before the node reference is taken, so a failure here needs no more than a
	// kfree.
	err = irq_domain_set_name(domain, info);
	if (err) {
		kfree(domain);
		return (struct irq_domain *)ERR_PTR(err);
	}

	domain->fwnode = fwnode_handle_get(info->fwnode);
	fwnode_dev_initialized(domain->fwnode, true);
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	// ops is never null from here on, so the rest of the code tests single operations without
	// testing ops first.
	domain->ops = info->ops ? info->ops : &no_domain_ops;
	domain->host_data = info->host_data;
	domain->bus_token = info->bus_token;
	domain->hwirq_max = info->hwirq_max;
	domain->revmap_size = info->size;
	mutex_init(&domain->mutex);
	// A domain starts as its own root; __irq_domain_instantiate replaces this when there is a
	// parent, so that a whole hierarchy shares the root's mutex.
	domain->root = domain;
	// Having an alloc operation is what marks a domain as hierarchical. Disposal and specifier
	// mapping choose their path by this flag.
	if (domain->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	return domain;
}

// The initialized flag is cleared before the reference is dropped, since the put may be the last
// one and free the node.
static void irq_domain_free(struct irq_domain *domain)
{
	fwnode_dev_initialized(domain->fwnode, false);
	fwnode_handle_put(domain->fwnode);
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

/* Caller holds irq_domain_mutex. */
static void set_default_host_locked(struct irq_domain *domain)
{
	pr_debug("Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}

// Asks for exactly the numbers from virq_base on. Failure is only logged because the descriptors
// may exist already; a number that really has none is caught by the warning in
// irq_domain_associate_locked.
static void irq_domain_instantiate_descs(const struct irq_domain_info *info)
{
	if (irq_alloc_descs((int)info->virq_base, info->virq_base, info->size, NUMA_NO_NODE) < 0)
		pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", (int)info->virq_base);
}

extern "C" {

// cond_alloc_descs allocates descriptors when virq_base is above 0; force_associate maps the range
// even when virq_base is 0. With both false and virq_base 0, the domain starts empty and mappings
// are made on demand.
struct irq_domain *__irq_domain_instantiate(const struct irq_domain_info *info, bool cond_alloc_descs,
					    bool force_associate)
{
	struct irq_domain *domain;
	int err;

	if (WARN_ON(info->direct_max))
		return (struct irq_domain *)ERR_PTR(-EINVAL);

	domain = __irq_domain_create(info);
	if (IS_ERR(domain))
		return domain;

	domain->flags |= info->domain_flags;
	domain->exit = info->exit;
	// Sharing the parent's root makes root->mutex the same lock for each level. The pointers must
	// be in place before init runs and before the domain is listed.
	if (info->parent) {
		domain->root = info->parent->root;
		domain->parent = info->parent;
	}

	/* Generic chips do not exist in this system. */
	if (info->dgc_info) {
		err = -EINVAL;
		goto err_free;
	}
	// init runs before the domain is on the list, so when it fails the domain can be freed without
	// a lookup having found it.
	if (info->init) {
		err = info->init(domain);
		if (err)
			goto err_free;
	}

	mutex_lock(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	mutex_unlock(&irq_domain_mutex);
	pr_debug("Added domain %s\n", domain->name);

	if (cond_alloc_descs && info->virq_base > 0)
		irq_domain_instantiate_descs(info);
	// size counts from hardware number 0, hence the subtraction: size 24 with hwirq_base 16
	// associates 8 interrupts, hardware numbers 16 to 23. Failures of single numbers do not fail
	// the creation.
	if (force_associate || info->virq_base > 0)
		irq_domain_associate_many(domain, info->virq_base, info->hwirq_base,
					  (int)info->size - (int)info->hwirq_base);
	return domain;

err_free:
	irq_domain_free(domain);
	return (struct irq_domain *)ERR_PTR(err);
}

struct irq_domain *irq_domain_instantiate(const struct irq_domain_info *info)
{
	return __irq_domain_instantiate(info, false, false);
}

// The irq_domain_create_* wrappers report failure as null, while irq_domain_instantiate returns an
// ERR_PTR; callers must use the test that fits.
static struct irq_domain *null_on_error(struct irq_domain *domain) { return IS_ERR(domain) ? nullptr : domain; }

// With first_irq above 0, descriptors are requested and hardware numbers 0 to size-1 are mapped at
// once to first_irq onwards. With first_irq 0 nothing is mapped until someone asks.
struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, const struct irq_domain_ops *ops,
					    void *host_data)
{
	struct irq_domain_info info = {};

	info.fwnode = fwnode;
	info.size = size;
	info.hwirq_max = size;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	return null_on_error(__irq_domain_instantiate(&info, true, false));
}

// The map is sized from 0 so that hardware numbers index it directly. first_hwirq 16 and size 8
// give size and hwirq_max 24: slots 0 to 15 stay empty and 16 to 23 map to first_irq onwards. No
// descriptors are allocated, so they must exist.
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, unsigned int first_hwirq,
					    const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain_info info = {};

	info.fwnode = fwnode;
	info.size = first_hwirq + size;
	info.hwirq_max = first_hwirq + size;
	info.hwirq_base = first_hwirq;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	return null_on_error(__irq_domain_instantiate(&info, false, true));
}

/* No device-tree node can exist, so there is never a node to embed. */
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 unsigned int first_hwirq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	return irq_domain_create_legacy(nullptr, size, first_irq, first_hwirq, ops, host_data);
}

// Size 0 means no linear map: lookups use the radix tree and hwirq_max becomes 0xFFFFFFFF.
// virq_base stays 0, so nothing is mapped here; interrupts come later through the domain's alloc.
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
					       void *host_data)
{
	struct irq_domain_info info = {};

	info.fwnode = fwnode;
	info.domain_flags = flags;
	info.size = size;
	info.hwirq_max = size ? size : 0xFFFFFFFFUL;
	info.ops = ops;
	info.host_data = host_data;
	info.parent = parent;
	return null_on_error(irq_domain_instantiate(&info));
}

/* Every mapping of the domain should be gone by now. */
void irq_domain_remove(struct irq_domain *domain)
{
	// exit runs first, while the domain is still listed and its name, node and maps are intact.
	if (domain->exit)
		domain->exit(domain);

	mutex_lock(&irq_domain_mutex);
	WARN_ON(!radix_tree_empty(&domain->revmap_tree));
	list_del(&domain->link);
	// Without this, domain_or_default would go on handing out the domain after it is freed.
	if (irq_default_domain == domain)
		set_default_host_locked(nullptr);
	mutex_unlock(&irq_domain_mutex);

	pr_debug("Removed domain %s\n", domain->name);
	irq_domain_free(domain);
}

// The token is appended to the current name, so "pic" becomes "pic-3" and, after another change to
// 5, "pic-3-5". If the new name cannot be allocated, the token still changes and the old name
// stays.
void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	char *name;

	if (domain->bus_token == bus_token)
		return;

	mutex_lock(&irq_domain_mutex);
	domain->bus_token = bus_token;
	name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, (int)bus_token);
	if (name) {
		// A borrowed name belongs to the node and must not be freed; setting the flag records that
		// the replacement is the domain's own.
		if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
			kfree(domain->name);
		else
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
		domain->name = name;
	}
	mutex_unlock(&irq_domain_mutex);
}

/* select and match run under irq_domain_mutex: they must not create or
 * remove domains. */
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	struct irq_domain *h, *found = nullptr;

	mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;

		// select is asked only for a specific bus token; with DOMAIN_BUS_ANY the choice falls to
		// match or to the plain comparison. That comparison needs a non-null node, so a specifier
		// without one cannot match by accident a domain that also has none.
		if (h->ops->select && bus_token != DOMAIN_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc) {
			found = h;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return found;
}

void irq_set_default_host(struct irq_domain *domain)
{
	mutex_lock(&irq_domain_mutex);
	set_default_host_locked(domain);
	mutex_unlock(&irq_domain_mutex);
}

struct irq_domain *irq_get_default_host(void) { return READ_ONCE(irq_default_domain); }

} // extern "C"

/* ---- reverse maps ---- */

/* Root mutex held. The entry is published complete. */
static int irq_domain_set_mapping(struct irq_domain *domain, unsigned long hwirq, struct irq_data *irq_data)
{
	// With revmap_size 32, hardware number 5 goes to slot 5 and 40 to the radix tree. The array
	// store cannot fail and replaces what was there; the tree insert can fail, for lack of memory
	// or on a duplicate key, so callers need an undo path.
	if (hwirq < domain->revmap_size) {
		rcu_assign_pointer(domain->revmap[hwirq], irq_data);
		return 0;
	}
	return radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
}

// Must split at revmap_size exactly as irq_domain_set_mapping does, or an entry would be looked
// for in the wrong place and left behind.
static void irq_domain_clear_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], nullptr);
	else
		radix_tree_delete(&domain->revmap_tree, hwirq);
}

/* Points the entry of d's hardware number at d (after a level moved). */
static void irq_domain_fix_revmap(struct irq_data *d)
{
	void **slot;

	if (!d->domain)
		return;
	if (d->hwirq < d->domain->revmap_size) {
		rcu_assign_pointer(d->domain->revmap[d->hwirq], d);
		return;
	}
	// The tree slot is replaced in place, so a concurrent lookup finds either the old or the new
	// record and never a gap. A number that was never entered has no slot and is left alone.
	slot = radix_tree_lookup_slot(&d->domain->revmap_tree, d->hwirq);
	if (slot)
		radix_tree_replace_slot(&d->domain->revmap_tree, slot, d);
}

// The result is null when neither a domain nor a default exists, so callers must check it.
static struct irq_domain *domain_or_default(struct irq_domain *domain)
{
	return domain ? domain : READ_ONCE(irq_default_domain);
}

/* Root mutex held. */
static int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	int ret;

	// The three checks keep the rules of a flat mapping: the hardware number lies below hwirq_max,
	// the interrupt has a descriptor, and it belongs to no domain yet.
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	// Both fields are set before map is called, so the callback finds a filled-in irq_data; each
	// failure path below must clear them again, or the interrupt would count as associated.
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			/* -EPERM: the firmware keeps the line for itself. */
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
					virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}

	ret = irq_domain_set_mapping(domain, hwirq, irq_data);
	if (ret) {
		/* Unreachable through the reverse map is no mapping at all. */
		if (domain->ops->unmap)
			domain->ops->unmap(domain, virq);
		irq_data->domain = nullptr;
		irq_data->hwirq = 0;
		return ret;
	}
	domain->mapcount++;
	// Requests are allowed last, once map has run and the reverse map can deliver the interrupt.
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

// Undoes a flat association in an order that matters: block new requests, remove chip and handler,
// wait for running handlers, call unmap, and only then clear the fields and the reverse-map entry.
static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	unsigned long hwirq;

	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;

	// Kept in a local because irq_data->hwirq is zeroed before the reverse-map entry is cleared by
	// this number.
	hwirq = irq_data->hwirq;
	mutex_lock(&domain->root->mutex);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	// Waits for handlers still running on other CPUs, so that unmap does not tear down state they
	// are using.
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
	mutex_unlock(&domain->root->mutex);
}

extern "C" {

// Returns null when there is no domain or no entry, and writes *irq only on a hit, so the caller's
// variable is unchanged on a miss.
struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
	struct irq_desc *desc = nullptr;
	struct irq_data *data;

	domain = domain_or_default(domain);
	if (!domain)
		return nullptr;

	rcu_read_lock();
	if (hwirq < domain->revmap_size)
		data = rcu_dereference(domain->revmap[hwirq]);
	else
		data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
	if (data) {
		desc = irq_data_to_desc(data);
		if (irq)
			*irq = data->irq;
	}
	rcu_read_unlock();
	return desc;
}

// 0 means "no mapping", which is why the mapping functions treat interrupt number 0 as a failure.
// The local is read only after a hit has set it.
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq;

	return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}

// Takes the root mutex itself, so a caller that already holds it must use
// irq_domain_associate_locked; the mutex is not recursive.
int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq)
{
	int ret;

	mutex_lock(&domain->root->mutex);
	ret = irq_domain_associate_locked(domain, irq, hwirq);
	mutex_unlock(&domain->root->mutex);
	return ret;
}

// The mutex is taken and dropped for each interrupt. A failing number is skipped and the rest are
// still tried; a count of 0 or less does nothing.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count)
{
	pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, no_node, irq_base, (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

// A virq of 0 or more asks for exactly that number; a negative one lets the allocator choose,
// starting near a hint.
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	unsigned int hint;

	if (virq >= 0)
		return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);

	/* Spread the numbers by hardware number, away from 0. */
	hint = hwirq % nr_irqs;
	// With nr_irqs 1000, hardware number 2005 gives hint 5, while 3000 gives 0, raised to 1
	// because 0 stands for no interrupt.
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	// The search goes only upwards from the hint, so numbers below it were not tried; a second
	// search starts at 1. A hint of 1 has covered them already.
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

// Caller holds the root mutex and has checked that hwirq is not mapped yet. The descriptor is
// given back if the association fails, so a return of 0 leaves nothing allocated.
unsigned int irq_create_mapping_affinity_locked(struct irq_domain *domain, unsigned long hwirq,
						const struct irq_affinity_desc *affinity)
{
	int virq;

	pr_debug("irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);
	virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
	if (virq <= 0) {
		pr_debug("-> virq allocation failed\n");
		return 0;
	}
	if (irq_domain_associate_locked(domain, virq, hwirq)) {
		irq_free_desc(virq);
		return 0;
	}
	pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq, domain->name, virq);
	return virq;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity)
{
	unsigned int virq;

	domain = domain_or_default(domain);
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}

	mutex_lock(&domain->root->mutex);
	// Looking up and creating under one hold of the root mutex makes two callers asking for the
	// same hardware number get the same interrupt.
	virq = irq_find_mapping(domain, hwirq);
	if (virq)
		pr_debug("existing mapping on virq %d\n", virq);
	else
		virq = irq_create_mapping_affinity_locked(domain, hwirq, affinity);
	mutex_unlock(&domain->root->mutex);
	return virq;
}

} // extern "C"

// translate takes precedence over the older xlate form. With neither, the first cell is the
// hardware number and *type is left as the caller set it, so callers must initialise it.
static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
				unsigned int *type)
{
	if (d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, hwirq, type);
	*hwirq = fwspec->param[0];
	return 0;
}

extern "C" {

// Turns a firmware specifier into an interrupt number: find the domain, translate the cells, then
// reuse or create the mapping and record the trigger type. Returns 0 on failure.
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	struct irq_data *irq_data;
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	int virq;

	if (fwspec->fwnode) {
		// A domain for wired interrupts is preferred. The second pass with DOMAIN_BUS_ANY skips
		// select and accepts a domain with any bus token.
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = READ_ONCE(irq_default_domain);
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", no_node);
		return 0;
	}
	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	mutex_lock(&domain->root->mutex);
	virq = (int)irq_find_mapping(domain, hwirq);
	if (virq) {
		unsigned int cur = irq_get_trigger_type(virq);

		// An existing mapping is shared if the caller has no wish for a trigger or wants the
		// current one. If no trigger is set yet, the caller's is recorded; two different real
		// types, such as rising edge against level low, refuse the request with 0.
		if (type == IRQ_TYPE_NONE || type == cur)
			goto out;
		if (cur == IRQ_TYPE_NONE) {
			irq_data = irq_get_irq_data(virq);
			if (!irq_data)
				virq = 0;
			else
				irqd_set_trigger_type(irq_data, type);
			goto out;
		}
		pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, no_node);
		virq = 0;
		goto out;
	}

	if (irq_domain_is_hierarchy(domain)) {
		/* A per-device MSI domain allocates under the device's
		 * descriptor lock, which comes before the root mutex. */
		if (irq_domain_is_msi_device(domain)) {
			mutex_unlock(&domain->root->mutex);
			virq = msi_device_domain_alloc_wired(domain, (unsigned int)hwirq, type);
			mutex_lock(&domain->root->mutex);
		} else {
			// The specifier itself becomes the arg of the domain's alloc, which takes the hardware
			// number from it. The locked variant is needed because the root mutex is held here.
			virq = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
		}
		if (virq <= 0) {
			virq = 0;
			goto out;
		}
	} else {
		virq = (int)irq_create_mapping_affinity_locked(domain, hwirq, nullptr);
		if (!virq)
			goto out;
	}

	irq_data = irq_get_irq_data(virq);
	if (WARN_ON(!irq_data)) {
		virq = 0;
		goto out;
	}
	irqd_set_trigger_type(irq_data, type);
out:
	mutex_unlock(&domain->root->mutex);
	return virq;
}

void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_fwspec *fwspec)
{
	/* A specifier has room for so many cells and no more. */
	if (WARN_ON(count > IRQ_DOMAIN_IRQ_SPEC_PARAMS))
		count = IRQ_DOMAIN_IRQ_SPEC_PARAMS;
	fwspec->fwnode = nullptr; /* no device-tree node carries one */
	fwspec->param_count = (int)count;
	for (unsigned int i = 0; i < count; i++)
		fwspec->param[i] = args[i];
}

// The conversion leaves fwnode null, so irq_create_fwspec_mapping resolves these requests in the
// default domain whatever np says.
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_fwspec fwspec;

	of_phandle_args_to_fwspec(irq_data->np, irq_data->args, (unsigned int)irq_data->args_count, &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

} // extern "C"

/* ---- hierarchies ---- */

static struct irq_data *irq_domain_insert_irq_data(struct irq_domain *domain, struct irq_data *child)
{
	struct irq_data *irq_data;

	irq_data = (struct irq_data *)kzalloc_node(sizeof(*irq_data), GFP_KERNEL, (int)irq_data_get_node(child));
	if (irq_data) {
		// The child is linked only after the allocation succeeded. A chain cut short by lack of
		// memory therefore still ends in null and can be freed by the usual walk.
		child->parent_data = irq_data;
		irq_data->irq = child->irq;
		irq_data->common = child->common;
		irq_data->domain = domain;
	}
	return irq_data;
}

static void __irq_domain_free_hierarchy(struct irq_data *irq_data)
{
	while (irq_data) {
		struct irq_data *next = irq_data->parent_data;

		kfree(irq_data);
		irq_data = next;
	}
}

/* Detaches and frees every level below the outermost of each interrupt. */
static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		// The outermost irq_data is embedded in the descriptor and must not be freed; only the
		// separately allocated levels behind parent_data are.
		struct irq_data *tmp = irq_data->parent_data;

		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		__irq_domain_free_hierarchy(tmp);
	}
}

/* One level per ancestor of domain, below each interrupt's outer level. */
static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);

		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data = irq_domain_insert_irq_data(parent, irq_data);
			if (!irq_data) {
				// i + 1 includes the interrupt whose chain is half built: a failure at i = 2
				// releases the levels of interrupts 0, 1 and 2.
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

/* Cuts off the levels a domain's alloc marked with -ENOTCONN; refuses a
 * chain whose chips are missing or misplaced. */
static int irq_domain_trim_hierarchy(unsigned int virq)
{
	struct irq_data *tail = nullptr, *irqd, *irq_data = irq_get_irq_data(virq);

	// The outermost level needs a real chip. A marker there is refused too, since the embedded
	// record cannot be cut off.
	if (IS_ERR_OR_NULL(irq_data->chip))
		return -EINVAL;

	// irq_data trails one level behind irqd. For chips A, B, marker, null, tail becomes B at the
	// marker; the last level may then be empty, but a chip after the marker, or an empty level
	// before it, is an error.
	for (irqd = irq_data->parent_data; irqd; irq_data = irqd, irqd = irqd->parent_data) {
		if (irqd->chip && tail)
			return -EINVAL;
		if (!irqd->chip && !tail)
			return -EINVAL;
		if (IS_ERR(irqd->chip)) {
			if (PTR_ERR(irqd->chip) != -ENOTCONN)
				return -EINVAL;
			tail = irq_data;
		}
	}
	if (!tail)
		return 0;

	pr_info("IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
	irqd = tail;
	tail = tail->parent_data;
	// The last good level becomes the end of the chain before the cut levels are freed, so later
	// walks cannot reach them.
	irqd->parent_data = nullptr;
	__irq_domain_free_hierarchy(tail);
	return 0;
}

// Reads domain and hwirq of each level, so it must run before the levels are reset or freed.
static void irq_domain_remove_irq(unsigned int virq)
{
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;

		domain->mapcount--;
		irq_domain_clear_mapping(domain, data->hwirq);
	}
}

/* Enters every level in its domain's reverse map; on failure nothing of
 * this interrupt stays entered. */
static int irq_domain_insert_irq(unsigned int virq)
{
	struct irq_data *data, *done;

	for (data = irq_get_irq_data(virq); data; data = data->parent_data) {
		int ret = irq_domain_set_mapping(data->domain, data->hwirq, data);

		if (ret) {
			// The undo stops short of data, the level that failed, because it was neither entered
			// nor counted. A failure at the third level takes back the first two.
			for (done = irq_get_irq_data(virq); done != data; done = done->parent_data) {
				done->domain->mapcount--;
				irq_domain_clear_mapping(done->domain, done->hwirq);
			}
			return ret;
		}
		data->domain->mapcount++;
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

/* One call per interrupt, even for a range. */
static void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base,
					   unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	// The lookup skips interrupts that have no level of this domain, for example because trimming
	// cut it off, so free is not called for a level that is gone.
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

/* Takes the interrupt out of use: no handler, nobody running one, no
 * reverse-map entry. Root mutex held. */
static void irq_domain_take_down_irq(unsigned int virq)
{
	// Requests are blocked and the handler removed before the wait, so no new handler can start
	// behind synchronize_irq. The reverse-map entries go last.
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	irq_domain_remove_irq(virq);
}

extern "C" {

// Calls one domain's alloc. That callback asks the next level through
// irq_domain_alloc_irqs_parent, so a request travels from the outermost domain to the root with
// arg handed on by each.
int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				    void *arg)
{
	if (!domain->ops->alloc) {
		pr_debug("domain->ops->alloc() is NULL\n");
		return -ENOSYS;
	}
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

// Caller holds the root mutex. The steps are descriptors, one irq_data per level, the domains'
// alloc, trimming, and last the reverse maps, so lookups cannot see a half-built interrupt.
// Returns the first number or a negative error.
int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
				 void *arg, bool realloc, const struct irq_affinity_desc *affinity)
{
	// With realloc and a base such as 40 the descriptors are the caller's and are neither
	// allocated nor freed here. With realloc but base -1 there is nothing to reuse, so they are
	// allocated as usual.
	bool own_descs = !(realloc && irq_base >= 0);
	unsigned int i, inserted;
	int virq, ret;

	if (own_descs) {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			pr_debug("cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
			return virq;
		}
	} else {
		virq = irq_base;
	}

	if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
		pr_debug("cannot allocate memory for IRQ%d\n", virq);
		ret = -ENOMEM;
		goto out_free_desc;
	}

	ret = irq_domain_alloc_irqs_hierarchy(domain, virq, nr_irqs, arg);
	if (ret < 0)
		goto out_free_irq_data;

	// Trimming must come before the insertion below, or levels about to be freed would be entered
	// in reverse maps.
	for (i = 0; i < nr_irqs; i++) {
		ret = irq_domain_trim_hierarchy(virq + i);
		if (ret)
			goto out_free_irq_data;
	}

	// inserted counts completed interrupts: if the third of four fails it is 2, and the error path
	// removes interrupts 1 and 0. irq_domain_insert_irq has already cleaned up after the failing
	// one.
	for (inserted = 0; inserted < nr_irqs; inserted++) {
		ret = irq_domain_insert_irq(virq + inserted);
		if (ret)
			goto out_remove;
	}
	return virq;

out_remove:
	/* The levels were allocated: their domains give them back. */
	while (inserted--)
		irq_domain_remove_irq(virq + inserted);
	irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
out_free_irq_data:
	irq_domain_free_irq_data(virq, nr_irqs);
out_free_desc:
	if (own_descs)
		irq_free_descs(virq, nr_irqs);
	return ret;
}

// Runs the domains' alloc callbacks with the root mutex held. Such a callback must use
// irq_domain_alloc_irqs_parent for the levels below, as calling this function again would deadlock
// on the mutex.
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity)
{
	int ret;

	domain = domain_or_default(domain);
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;

	mutex_lock(&domain->root->mutex);
	ret = irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
	mutex_unlock(&domain->root->mutex);
	return ret;
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				 void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

// A root domain has no parent and the call does nothing, so the same free callback code can serve
// at each level.
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

// Only the first interrupt's domain is looked at and then used for the whole range, so all nr_irqs
// numbers must have the same outermost domain, and that domain must have a free operation.
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	struct irq_domain *domain;

	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;

	domain = data->domain;
	mutex_lock(&domain->root->mutex);
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_take_down_irq(virq + i);
	// The free callbacks find their levels through irq_domain_get_irq_data, so the irq_data chains
	// must outlive this call and are freed only below.
	irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
	mutex_unlock(&domain->root->mutex);

	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

// Walks from the outermost level towards the root and gives domain's own view of the interrupt.
// Null means the interrupt has no level of that domain.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *irq_data = irq_get_irq_data(virq); irq_data; irq_data = irq_data->parent_data)
		if (irq_data->domain == domain)
			return irq_data;
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  const struct irq_chip *chip, void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);

	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	// A null chip is replaced by no_irq_chip, so a level without hardware of its own still passes
	// irq_domain_trim_hierarchy, which refuses a null chip.
	irq_data->chip = (struct irq_chip *)(chip ? chip : &no_irq_chip);
	irq_data->chip_data = chip_data;
	return 0;
}

// The chip and hardware number belong to domain's level, but the flow handler and its data are one
// per interrupt, so this suits the outermost domain; other levels use
// irq_domain_set_hwirq_and_chip.
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
			 const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
			 void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = (struct irq_chip *)&no_irq_chip;
	irq_data->chip_data = nullptr;
}

// Serves as a domain's free operation: resets its own level, then passes the range on to the
// parent. The records stay allocated until irq_domain_free_irq_data runs.
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);

		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

// For the outermost domain: the handler and its data are shared by the whole interrupt, so they
// are cleared once here before the levels are reset.
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

/* Only during the domain's alloc. */
int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *irqd = irq_domain_get_irq_data(domain, virq);

	if (!irqd)
		return -EINVAL;
	// The error pointer is only a marker for irq_domain_trim_hierarchy, which cuts off this level
	// and those below it once alloc returns. It is not a usable chip.
	irqd->chip = (struct irq_chip *)ERR_PTR(-ENOTCONN);
	return 0;
}

// Ignores 0 and numbers without a descriptor. A flat mapping is undone in two steps, association
// then descriptor; a hierarchical one is released by one call that does both.
void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
	struct irq_domain *domain;

	if (!irq_data)
		return;
	domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;

	if (irq_domain_is_hierarchy(domain)) {
		if (irq_domain_is_msi_device(domain))
			msi_device_domain_free_wired(domain, virq);
		else
			irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

/* Puts a new outermost level, of domain, on a live interrupt. */
int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	struct irq_data *parent_irq_data;
	struct irq_desc *desc = irq_to_desc(virq);
	int rv;

	if (!desc)
		return -EINVAL;
	// An interrupt with a handler installed is refused, because its outermost record is about to
	// be rewritten.
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (!domain)
		return -EINVAL;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;
	// The new level can only go directly on top of the current outermost one, so that domain must
	// be the parent of the new one.
	if (!irq_data || domain->parent != irq_data->domain)
		return -EINVAL;

	parent_irq_data = (struct irq_data *)kzalloc_node(sizeof(*parent_irq_data), GFP_KERNEL,
							  (int)irq_data_get_node(irq_data));
	if (!parent_irq_data)
		return -ENOMEM;

	mutex_lock(&domain->root->mutex);
	/* The old outer level moves into the new record; the embedded one
	 * becomes this domain's level. */
	*parent_irq_data = *irq_data;
	// The copied record kept its own parent_data, so the levels further down still hang below it:
	// the new level points to the old outer one, which points to the rest.
	irq_data->parent_data = parent_irq_data;
	irq_data->domain = domain;
	irq_data->mask = 0;
	irq_data->hwirq = 0;
	irq_data->chip = nullptr;
	irq_data->chip_data = nullptr;

	rv = irq_domain_alloc_irqs_hierarchy(domain, virq, 1, arg);
	if (rv)
		goto restore;
	// The old domain's reverse map still points at the embedded record, which now describes the
	// new domain; it must point at the moved copy.
	irq_domain_fix_revmap(parent_irq_data);
	rv = irq_domain_set_mapping(domain, irq_data->hwirq, irq_data);
	if (rv) {
		if (domain->ops->free)
			domain->ops->free(domain, virq, 1);
		goto restore;
	}
	mutex_unlock(&domain->root->mutex);
	return 0;

// Copying back undoes the whole push, including parent_data, and the reverse map must name the
// embedded record again before the copy is freed.
restore:
	*irq_data = *parent_irq_data;
	irq_domain_fix_revmap(irq_data);
	mutex_unlock(&domain->root->mutex);
	kfree(parent_irq_data);
	return rv;
}

/* Takes domain's level, which must be the outermost, off the interrupt. */
int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	struct irq_data *parent_irq_data;
	struct irq_desc *desc = irq_to_desc(virq);

	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (!domain || !irq_data)
		return -EINVAL;
	// The lookup returns the first level of domain. It equals the embedded record only if domain
	// is outermost, and another level could not be removed this way.
	if (WARN_ON(irq_data != irq_domain_get_irq_data(domain, virq)))
		return -EINVAL;
	parent_irq_data = irq_data->parent_data;
	if (WARN_ON(!parent_irq_data))
		return -EINVAL;

	mutex_lock(&domain->root->mutex);
	// Cutting the link before free is called keeps the lower levels alive: if the callback passes
	// the release on to its parent, the lookup finds no level there and skips it.
	irq_data->parent_data = nullptr;
	irq_domain_clear_mapping(domain, irq_data->hwirq);
	irq_domain_free_irqs_hierarchy(domain, virq, 1);
	*irq_data = *parent_irq_data;
	// The parent's level now lives in the embedded record, so its reverse-map entry must move
	// there before the separate copy is freed.
	irq_domain_fix_revmap(irq_data);
	mutex_unlock(&domain->root->mutex);

	kfree(parent_irq_data);
	return 0;
}

} // extern "C"

// Goes from the given level towards the root, the reverse of activation, and stops at a record
// without a domain.
static void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	for (; irq_data && irq_data->domain; irq_data = irq_data->parent_data) {
		struct irq_domain *domain = irq_data->domain;

		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
	}
}

/* The root level is programmed first; a level that fails leaves the levels
 * below it deactivated again. */
static int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	struct irq_domain *domain;
	int ret = 0;

	if (!irqd || !irqd->domain)
		return 0;
	domain = irqd->domain;
	if (irqd->parent_data)
		ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
	if (!ret && domain->ops->activate) {
		ret = domain->ops->activate(domain, irqd, reserve);
		// With three levels, a failure in the outermost one deactivates the middle and then the
		// root. A failure in the middle undoes the root, and the outermost activate is not called
		// because ret is already set.
		if (ret && irqd->parent_data)
			__irq_domain_deactivate_irq(irqd->parent_data);
	}
	return ret;
}

extern "C" {

// IRQD_ACTIVATED makes this idempotent: a second call skips the domains and returns 0. The bit is
// set only on success, so a failed activation can be tried again.
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	int ret = 0;

	if (!irqd_is_activated(irq_data))
		ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data))
		return;
	__irq_domain_deactivate_irq(irq_data);
	irqd_clear(irq_data, IRQD_ACTIVATED);
}

// Takes the hardware number from the first cell and ignores further ones; the trigger is reported
// as IRQ_TYPE_NONE, leaving it undecided.
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// Repacks the cells into a fwspec so that the translate version does the work. A single cell is
// rejected there with -EINVAL.
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	struct irq_fwspec fwspec;

	of_phandle_args_to_fwspec(ctrlr, intspec, intsize, &fwspec);
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

// Accepts both forms: one cell 5 gives hardware number 5 with IRQ_TYPE_NONE, and cells 5 and 4
// give number 5 with type 4. Bits of the second cell outside IRQ_TYPE_SENSE_MASK are dropped.
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : (u32)IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// Both cells are required, so a missing trigger is an error here, unlike in
// irq_domain_xlate_onetwocell. The outputs are not written on failure.
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

} // extern "C"
