// Software nodes: firmware nodes the kernel builds itself from a name, a
// parent and a table of typed properties.
//
// A caller-owned description (struct software_node) is registered at most
// once as a swnode: a kobject in the set "software_nodes" under /sys/kernel
// (children below their parent's directory) that embeds the fwnode handle
// serving software_node_ops. The kobject reference count is the node's
// lifetime: the registration holds one, each device using the node one,
// each sysfs link pair one, each child one (through its kobject parent) and
// each lookup that returns a handle one. Descriptions are found from their
// address by a walk of the set's list under its list lock. A node's
// children list changes only at registration and release.
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/property.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

// Serves the firmware node interface from data built in the kernel. A handle is mapped back to its
// swnode with container_of, once is_software_node has recognised its operations table. Callers'
// descriptions enter through software_node_register, while fwnode_create_software_node builds one
// from duplicated properties; both go through swnode_register, and software_node_release undoes
// that at the last reference. A device gets its node as secondary firmware node, and
// software_node_notify and software_node_notify_remove make and remove the sysfs links between
// them. software_node_init must run first, since lookups find nothing without the kset.
struct swnode {
	struct kobject kobj;
	struct fwnode_handle fwnode;
	// Lookups compare this address, so a description must stay where it is for as long as it is
	// registered.
	const struct software_node *node;
	int id; /* among the siblings, lowest free first */
	// Numbers this node's children, so ids start at 0 below each parent; nodes without a parent
	// draw from swnode_root_ids.
	struct ida child_ids;
	struct list_head entry;	   /* in parent->children */
	struct list_head children; /* registration order */
	struct swnode *parent;
	unsigned int allocated : 1; /* description and properties are freed with the node */
	unsigned int managed : 1;   /* goes with the one device it was made for */
};

static DEFINE_IDA(swnode_root_ids);
static struct kset *swnode_kset;

#define kobj_to_swnode(_kobj_) container_of(_kobj_, struct swnode, kobj)

// Gives NULL for other kinds of node, for NULL and for error pointers, so callers can pass
// whatever handle they have.
static struct swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	if (!is_software_node(fwnode))
		return nullptr;
	return container_of(const_cast<struct fwnode_handle *>(fwnode), struct swnode, fwnode);
}

/* The registered node of a description; no reference taken. */
static struct swnode *software_node_to_swnode(const struct software_node *node)
{
	struct swnode *swnode = nullptr;
	struct kobject *k;

	if (!node || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		if (kobj_to_swnode(k)->node == node) {
			swnode = kobj_to_swnode(k);
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return swnode;
}

// The software node may be the device's primary node or hang behind the firmware's node as its
// secondary, so both places are tried.
static struct swnode *dev_to_swnode(const struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);

	if (!fwnode)
		return nullptr;
	if (is_software_node(fwnode))
		return to_swnode(fwnode);
	return to_swnode(fwnode->secondary);
}

/* -------------------------------------------------------------------- */
/* Property tables */

static const struct property_entry *property_entry_get(const struct property_entry *prop,
						       const char *name)
{
	// A null table counts as empty. Otherwise the entry with a null name ends it, and the first of
	// two entries with the same name wins.
	if (!prop)
		return nullptr;
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

// A property of zero length is present but has no value to point to; property_entry_find reports
// that as -ENODATA.
static const void *property_get_pointer(const struct property_entry *prop)
{
	if (!prop->length)
		return nullptr;
	return prop->is_inline ? &prop->value : prop->pointer;
}

/* The first length bytes of a property's value, or an error. */
static const void *property_entry_find(const struct property_entry *props, const char *propname,
				       size_t length)
{
	const struct property_entry *prop = property_entry_get(props, propname);
	const void *pointer;

	// The error codes steer the generic readers: -EINVAL for an absent property sends them on to
	// the secondary node, while -ENODATA and -EOVERFLOW end the search here.
	if (!prop)
		return ERR_PTR(-EINVAL);
	pointer = property_get_pointer(prop);
	if (!pointer)
		return ERR_PTR(-ENODATA);
	if (length > prop->length)
		return ERR_PTR(-EOVERFLOW);
	return pointer;
}

static void property_free_strings(const char *const *strings, size_t n)
{
	for (size_t i = 0; i < n; i++)
		kfree(strings[i]);
}

static bool property_copy_string_array(const char **dst, const char *const *src, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (!src[i])
			continue;
		dst[i] = kstrdup(src[i], GFP_KERNEL);
		if (!dst[i]) {
			property_free_strings(dst, i);
			return false;
		}
	}
	return true;
}

// Copies one entry so that it no longer depends on the source. dst must come in zeroed, because
// is_inline is set in only one branch. On failure the storage obtained here has been given back,
// so the caller cleans up only earlier entries.
static int property_entry_copy_data(struct property_entry *dst,
				    const struct property_entry *src)
{
	const void *pointer = property_get_pointer(src);
	void *dst_ptr;

	if (!src->is_inline && !src->length)
		return -ENODATA;
	/* A reference carries a node pointer and arguments: never inline. */
	if (src->type == DEV_PROP_REF && src->is_inline)
		return -EINVAL;

	// Size alone decides where the copy lives, however the source stored it. With an 8-byte value
	// field, a 4-byte value goes inline even if the source kept it elsewhere, and a 12-byte one
	// gets its own allocation.
	if (src->length <= sizeof(dst->value)) {
		dst_ptr = &dst->value;
		dst->is_inline = true;
	} else {
		dst_ptr = kmalloc(src->length, GFP_KERNEL);
		if (!dst_ptr)
			return -ENOMEM;
		dst->pointer = dst_ptr;
	}

	if (src->type == DEV_PROP_STRING) {
		if (!property_copy_string_array((const char **)dst_ptr, (const char *const *)pointer,
						src->length / sizeof(const char *))) {
			if (!dst->is_inline)
				kfree(dst_ptr);
			return -ENOMEM;
		}
	} else if (pointer) {
		memcpy(dst_ptr, pointer, src->length);
	}

	// Length and type must be in place before the name is copied: if that fails,
	// property_entry_free_data needs them to find and free the data.
	dst->length = src->length;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name) {
		property_entry_free_data(dst);
		return -ENOMEM;
	}
	return 0;
}

extern "C" {

// Frees what the entry owns, not the entry itself, so it suits only copies whose name and data
// came from the allocator. The strings go first, because the array pointing to them may be freed
// next.
void property_entry_free_data(const struct property_entry *p)
{
	const void *pointer = property_get_pointer(p);

	if (p->type == DEV_PROP_STRING && pointer)
		property_free_strings((const char *const *)pointer, p->length / sizeof(const char *));
	if (!p->is_inline)
		kfree(p->pointer);
	kfree(p->name);
}

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	struct property_entry *p;
	size_t n = 0;
	int ret;

	if (!properties)
		return nullptr;
	while (properties[n].name)
		n++;
	// The extra entry stays zeroed, and its null name ends the new table.
	p = (struct property_entry *)kcalloc(n + 1, sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct property_entry *)ERR_PTR(-ENOMEM);

	for (size_t i = 0; i < n; i++) {
		ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			// Entry i has cleaned up after itself, so only those before it are freed: a failure at
			// index 2 frees 1 and then 0.
			while (i--)
				property_entry_free_data(&p[i]);
			kfree(p);
			return (struct property_entry *)ERR_PTR(ret);
		}
	}
	return p;
}

void property_entries_free(const struct property_entry *properties)
{
	if (!properties)
		return;
	for (const struct property_entry *p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

} // extern "C"

/* -------------------------------------------------------------------- */
/* Operations */

static struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);

	kobject_get(&swnode->kobj);
	return &swnode->fwnode;
}

static void software_node_put(struct fwnode_handle *fwnode)
{
	kobject_put(&to_swnode(fwnode)->kobj);
}

static bool software_node_property_present(const struct fwnode_handle *fwnode,
					   const char *propname)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					unsigned int elem_size, void *val, size_t nval)
{
	const struct property_entry *props = to_swnode(fwnode)->node->properties;
	const void *pointer;

	/* The count path divides by the size too, so it is checked first. */
	if (!is_power_of_2(elem_size) || elem_size > sizeof(u64))
		return -ENXIO;
	// A null val asks for the count: a property of 12 bytes read as u32 gives 3.
	if (!val) {
		const struct property_entry *prop = property_entry_get(props, propname);

		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	}
	// Reading fewer elements than the property holds is fine; asking for more gives -EOVERFLOW and
	// copies nothing.
	pointer = property_entry_find(props, propname, nval * elem_size);
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(val, pointer, nval * elem_size);
	return 0;
}

static int software_node_read_string_array(const struct fwnode_handle *fwnode,
					   const char *propname, const char **val, size_t nval)
{
	const struct property_entry *props = to_swnode(fwnode)->node->properties;
	const struct property_entry *prop = property_entry_get(props, propname);
	const void *pointer;
	size_t n;

	if (!prop)
		return -EINVAL;
	n = prop->length / sizeof(const char *);
	if (!val)
		return (int)n;
	// Unlike the integer read, a short property is no error: asking for 4 strings where there are
	// 2 fills 2 and returns 2. Just the pointers are copied, so the strings last only as long as
	// the property.
	n = min(n, nval);
	pointer = property_entry_find(props, propname, n * sizeof(const char *));
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(val, pointer, n * sizeof(const char *));
	return (int)n;
}

static const char *software_node_get_name(const struct fwnode_handle *fwnode)
{
	return kobject_name(&to_swnode(fwnode)->kobj);
}

static const char *software_node_get_name_prefix(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	const char *prefix;

	if (!parent)
		return "";
	/* Software nodes print like the firmware node they hang below. */
	while (is_software_node(parent))
		parent = fwnode_get_next_parent(parent);
	// If the walk ran out of parents, parent is NULL here, the prefix comes back NULL and "/" is
	// used.
	prefix = fwnode_get_name_prefix(parent);
	fwnode_handle_put(parent);
	return prefix ? prefix : "/";
}

static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);

	if (!swnode || !swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

static struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode,
							  struct fwnode_handle *child)
{
	struct swnode *p = to_swnode(fwnode);
	struct swnode *c = to_swnode(child);
	struct swnode *next;

	// No software node, no children, or child was the last one. The reference on child is dropped
	// on this path too, so a finished loop leaves none behind.
	if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
		fwnode_handle_put(child);
		return nullptr;
	}
	next = c ? list_next_entry(c, entry) : list_first_entry(&p->children, struct swnode, entry);
	// next was found through child's list entry, so child is let go only now that next is known
	// and held.
	fwnode_handle_get(&next->fwnode);
	fwnode_handle_put(child);
	return &next->fwnode;
}

static struct fwnode_handle *
software_node_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	struct swnode *swnode = to_swnode(fwnode);
	struct swnode *child;

	if (!swnode)
		return nullptr;
	// Compares kobject names, so a child whose description has no name can still be found under
	// its generated one, such as "node0".
	list_for_each_entry(child, &swnode->children, entry) {
		if (!strcmp(childname, kobject_name(&child->kobj)))
			return fwnode_handle_get(&child->fwnode);
	}
	return nullptr;
}

static int software_node_get_reference_args(const struct fwnode_handle *fwnode,
					    const char *propname, const char *nargs_prop,
					    unsigned int nargs, unsigned int index,
					    struct fwnode_reference_args *args)
{
	const struct property_entry *prop =
		property_entry_get(to_swnode(fwnode)->node->properties, propname);
	const struct software_node_ref_args *ref_array, *ref;
	struct swnode *refnode;
	int error;

	if (!prop)
		return -ENOENT;
	if (prop->type != DEV_PROP_REF || prop->is_inline)
		return -EINVAL;
	// The value is an array of references: with three of them, index 2 is the last valid one. The
	// error at index 3 is what ends the loop in fwnode_devcon_matches.
	if (index >= prop->length / sizeof(*ref))
		return -ENOENT;
	ref_array = (const struct software_node_ref_args *)prop->pointer;
	ref = &ref_array[index];

	refnode = software_node_to_swnode(ref->node);
	// A reference may name a description that isn't registered; it is then reported like a missing
	// one.
	if (!refnode)
		return -ENOENT;

	if (nargs_prop) {
		u32 nargs_prop_val;

		/* The count lives on the node referred to. */
		error = fwnode_property_read_u32_array(&refnode->fwnode, nargs_prop,
						       &nargs_prop_val, 1);
		if (error)
			return error;
		nargs = nargs_prop_val;
	}
	// nargs comes from the caller or from a property, so it is checked before it bounds the copy
	// into args->args.
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	// A null args only asks whether the reference resolves. The node's reference is taken after
	// this and after all checks, so no early return has one to drop.
	if (!args)
		return 0;

	args->fwnode = software_node_get(&refnode->fwnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref->args[i];
	return 0;
}

static bool swnode_is_port(const struct swnode *swnode)
{
	return swnode->node->name && !strncmp(swnode->node->name, "port@", 5);
}

/* The next "port@" child of parent after port (or the first), referenced;
 * the reference on port is dropped. */
static struct swnode *swnode_graph_find_next_port(const struct swnode *parent,
						  struct swnode *port)
{
	struct fwnode_handle *old = port ? &port->fwnode : nullptr;

	// Each child is handed back as old and loses its reference there, so children that aren't
	// ports need no put.
	while ((old = software_node_get_next_child(&parent->fwnode, old))) {
		port = to_swnode(old);
		if (swnode_is_port(port))
			return port;
	}
	return nullptr;
}

// Visits the endpoints port by port. Ports sit either directly below the device's node or below
// its "ports" child. While the loop runs, port and parent each hold a reference.
static struct fwnode_handle *
software_node_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
				      struct fwnode_handle *endpoint)
{
	struct swnode *swnode = to_swnode(fwnode);
	struct swnode *parent, *port;
	struct fwnode_handle *old = endpoint;

	if (!swnode)
		return nullptr;

	// Port and parent are worked out from the previous endpoint itself, so the walk keeps no state
	// between calls.
	if (old) {
		port = to_swnode(software_node_get_parent(old));
		parent = port ? to_swnode(software_node_get_parent(&port->fwnode)) : nullptr;
		if (!parent) {
			fwnode_handle_put(old);
			if (port)
				fwnode_handle_put(&port->fwnode);
			return nullptr;
		}
	} else {
		parent = to_swnode(software_node_get_named_child_node(fwnode, "ports"));
		// Without a "ports" child the node itself serves as parent, with a reference taken so that
		// the put at the end fits both cases.
		if (!parent)
			parent = to_swnode(software_node_get(&swnode->fwnode));
		port = swnode_graph_find_next_port(parent, nullptr);
	}

	for (; port; port = swnode_graph_find_next_port(parent, port)) {
		endpoint = software_node_get_next_child(&port->fwnode, old);
		// The old endpoint belongs to the port just searched, so the next port must start at its
		// first child. After the only endpoint of "port@0", this finds nothing more there and goes
		// on to the first one of "port@1".
		old = nullptr;
		if (endpoint) {
			// Breaking out skips the call to swnode_graph_find_next_port that would otherwise drop
			// the port's reference.
			fwnode_handle_put(&port->fwnode);
			break;
		}
	}

	if (parent)
		fwnode_handle_put(&parent->fwnode);
	return endpoint;
}

static struct fwnode_handle *
software_node_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	const struct property_entry *prop =
		property_entry_get(to_swnode(fwnode)->node->properties, "remote-endpoint");
	const struct software_node_ref_args *ref;
	struct swnode *remote;

	if (!prop || prop->type != DEV_PROP_REF || prop->is_inline)
		return nullptr;
	// Only the first reference of the property is used, whatever its length.
	ref = (const struct software_node_ref_args *)prop->pointer;
	remote = software_node_to_swnode(ref->node);
	return remote ? software_node_get(&remote->fwnode) : nullptr;
}

// Expects a port, not an endpoint, and steps over a "ports" level if there is one. A description's
// name can be null, hence the test before the comparison.
static struct fwnode_handle *software_node_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);

	if (!swnode || !swnode->parent)
		return nullptr;
	swnode = swnode->parent;
	if (swnode->node->name && !strcmp(swnode->node->name, "ports"))
		swnode = swnode->parent;
	return swnode ? software_node_get(&swnode->fwnode) : nullptr;
}

static int software_node_graph_parse_endpoint(const struct fwnode_handle *fwnode,
					      struct fwnode_endpoint *endpoint)
{
	struct swnode *swnode = to_swnode(fwnode);
	const char *parent_name = swnode->parent ? swnode->parent->node->name : nullptr;
	int ret;

	// A length of 5 would be "port@" without a number. For "port@2" the text from the sixth
	// character on gives port 2.
	if (!parent_name || strlen(parent_name) <= 5 || strncmp(parent_name, "port@", 5))
		return -EINVAL;
	ret = kstrtouint(parent_name + 5, 10, &endpoint->port);
	if (ret)
		return ret;
	// The id isn't read from the endpoint's name. It is the number given at registration, so the
	// first endpoint registered below a port gets 0, and freed numbers are used again.
	endpoint->id = swnode->id;
	endpoint->local_fwnode = fwnode;
	return 0;
}

// The address of this table is also what marks a handle as a software node. Slots not filled in
// are null, and the generic layer has an answer for those: without device_is_available, for
// example, a node counts as available.
extern "C" const struct fwnode_operations software_node_ops = {
	.get = software_node_get,
	.put = software_node_put,
	.property_present = software_node_property_present,
	.property_read_int_array = software_node_read_int_array,
	.property_read_string_array = software_node_read_string_array,
	.get_name = software_node_get_name,
	.get_name_prefix = software_node_get_name_prefix,
	.get_parent = software_node_get_parent,
	.get_next_child_node = software_node_get_next_child,
	.get_named_child_node = software_node_get_named_child_node,
	.get_reference_args = software_node_get_reference_args,
	.graph_get_next_endpoint = software_node_graph_get_next_endpoint,
	.graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
	.graph_get_port_parent = software_node_graph_get_port_parent,
	.graph_parse_endpoint = software_node_graph_parse_endpoint,
};

/* -------------------------------------------------------------------- */
/* Registration */

static void software_node_release(struct kobject *kobj)
{
	struct swnode *swnode = kobj_to_swnode(kobj);

	// The parent must still be alive here, because both the id pool and the children list are
	// inside it.
	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, swnode->id);
		list_del(&swnode->entry);
	} else {
		ida_free(&swnode_root_ids, swnode->id);
	}
	if (swnode->allocated) {
		property_entries_free(swnode->node->properties);
		kfree(swnode->node);
	}
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

static const struct kobj_type software_node_type = {
	.release = software_node_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

static struct fwnode_handle *swnode_register(const struct software_node *node,
					     struct swnode *parent, unsigned int allocated)
{
	struct swnode *swnode;
	int ret;

	swnode = (struct swnode *)kzalloc(sizeof(*swnode), GFP_KERNEL);
	if (!swnode)
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);

	// Taken before the kobject is added, because the id becomes part of an unnamed node's name.
	ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}

	swnode->id = ret;
	swnode->node = node;
	swnode->parent = parent;
	swnode->kobj.kset = swnode_kset;
	fwnode_init(&swnode->fwnode, &software_node_ops);
	swnode->fwnode.secondary = nullptr;
	ida_init(&swnode->child_ids);
	// Made empty so that list_del in the release also works for a node that never reached its
	// parent's list.
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);

	if (node->name)
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type,
					   parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type,
					   parent ? &parent->kobj : nullptr, "node%d",
					   swnode->id);
	if (ret) {
		/* The release gives the id back; the description stays the
		 * caller's since allocated is still clear. */
		kobject_put(&swnode->kobj);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}

	swnode->allocated = allocated;
	if (parent)
		list_add_tail(&swnode->entry, &parent->children);
	kobject_uevent(&swnode->kobj, KOBJ_ADD);
	return &swnode->fwnode;
}

extern "C" {

// The parent has to be registered first. A second registration of one description is refused,
// since lookups go by its address and could find only one of the two.
int software_node_register(const struct software_node *node)
{
	struct swnode *parent = software_node_to_swnode(node->parent);

	if (node->parent && !parent)
		return -EINVAL;
	if (software_node_to_swnode(node))
		return -EEXIST;
	return PTR_ERR_OR_ZERO(swnode_register(node, parent, 0));
}

// Gives back only the registration's reference; the node lives on while devices, links or children
// hold it.
void software_node_unregister(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);

	if (swnode)
		kobject_put(&swnode->kobj);
}

// The array ends with a null pointer and must list parents ahead of their children, because a
// child whose parent isn't registered fails with -EINVAL.
int software_node_register_node_group(const struct software_node **node_group)
{
	if (!node_group)
		return 0;
	for (unsigned int i = 0; node_group[i]; i++) {
		int ret = software_node_register(node_group[i]);

		if (ret) {
			software_node_unregister_node_group(node_group);
			return ret;
		}
	}
	return 0;
}

void software_node_unregister_node_group(const struct software_node **node_group)
{
	unsigned int i = 0;

	if (!node_group)
		return;
	while (node_group[i])
		i++;
	/* Children before their parents. */
	while (i--)
		software_node_unregister(node_group[i]);
}

// The node owns copies of the properties, so the caller's table isn't needed afterwards. The
// description is left without a name, so the node is called "node0" or similar after its id.
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent)
{
	struct fwnode_handle *fwnode;
	struct software_node *node;
	struct swnode *p;
	struct property_entry *props;

	if (IS_ERR(parent))
		return const_cast<struct fwnode_handle *>(parent);
	p = to_swnode(parent);
	if (parent && !p)
		return (struct fwnode_handle *)ERR_PTR(-EINVAL);

	props = property_entries_dup(properties);
	if (IS_ERR(props))
		return (struct fwnode_handle *)props;
	node = (struct software_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		property_entries_free(props);
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	}
	node->properties = props;
	node->parent = p ? p->node : nullptr;

	fwnode = swnode_register(node, p, 1);
	// The release left both of these alone, as allocated wasn't set yet, so they are freed here.
	if (IS_ERR(fwnode)) {
		property_entries_free(props);
		kfree(node);
	}
	return fwnode;
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);

	if (swnode)
		kobject_put(&swnode->kobj);
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);

	return swnode ? &swnode->fwnode : nullptr;
}

// A null parent searches only the nodes without one. Description names are compared, so unnamed
// nodes don't match. The caller receives a description but owes a put on its node.
const struct software_node *software_node_find_by_name(const struct software_node *parent,
						       const char *name)
{
	const struct software_node *found = nullptr;
	struct kobject *k;

	if (!name || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *swnode = kobj_to_swnode(k);

		if (swnode->node->parent == parent && swnode->node->name &&
		    !strcmp(swnode->node->name, name)) {
			// Taken under the list lock, so that the node is held before the list can change
			// again.
			kobject_get(&swnode->kobj);
			found = swnode->node;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return found;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	const struct swnode *swnode = to_swnode(fwnode);

	return swnode ? swnode->node : nullptr;
}

bool is_software_node(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

int device_add_software_node(struct device *dev, const struct software_node *node)
{
	struct swnode *swnode;
	int ret;

	// A device can have only one software node.
	if (dev_to_swnode(dev))
		return -EBUSY;

	swnode = software_node_to_swnode(node);
	if (swnode) {
		kobject_get(&swnode->kobj);
	} else {
		/* The registration's reference becomes the device's. */
		ret = software_node_register(node);
		if (ret)
			return ret;
		swnode = software_node_to_swnode(node);
	}

	set_secondary_fwnode(dev, &swnode->fwnode);
	// The links need the device's own sysfs directory, so they are made here only if the device is
	// already registered.
	if (device_is_registered(dev))
		software_node_notify(dev);
	return 0;
}

void device_remove_software_node(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	if (device_is_registered(dev)) {
		// Read beforehand, because the next call may free the node.
		bool managed = swnode->managed;

		software_node_notify_remove(dev);
		/* A managed node has let go of the device and dropped its
		 * own reference already; one more drop would free it twice. */
		if (managed)
			return;
	}
	set_secondary_fwnode(dev, nullptr);
	kobject_put(&swnode->kobj);
}

// The reference from creation passes to the device. With managed set, software_node_notify_remove
// drops it, so the node goes when the device's links do and needs no separate removal.
int device_create_managed_software_node(struct device *dev,
					const struct property_entry *properties,
					const struct software_node *parent)
{
	struct fwnode_handle *p = software_node_fwnode(parent);
	struct fwnode_handle *fwnode;

	if (parent && !p)
		return -EINVAL;
	fwnode = fwnode_create_software_node(properties, p);
	if (IS_ERR(fwnode))
		return (int)PTR_ERR(fwnode);

	to_swnode(fwnode)->managed = true;
	set_secondary_fwnode(dev, fwnode);
	if (device_is_registered(dev))
		software_node_notify(dev);
	return 0;
}

// The two links stand or fall together: if the second can't be made, the first is removed again.
// Only a complete pair takes a reference.
void software_node_notify(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);
	int ret;

	if (!swnode)
		return;
	ret = sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
	if (ret)
		return;
	ret = sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev));
	if (ret) {
		sysfs_remove_link(&dev->kobj, "software_node");
		return;
	}
	kobject_get(&swnode->kobj);
}

void software_node_notify_remove(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	sysfs_remove_link(&swnode->kobj, dev_name(dev));
	sysfs_remove_link(&dev->kobj, "software_node");
	// Drops the links' reference only. The device still holds its own, so swnode can be read
	// below.
	kobject_put(&swnode->kobj);

	if (swnode->managed) {
		set_secondary_fwnode(dev, nullptr);
		kobject_put(&swnode->kobj);
	}
}

int software_node_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}

void software_node_exit(void)
{
	ida_destroy(&swnode_root_ids);
	kset_unregister(swnode_kset);
	// Cleared so that later lookups return NULL instead of walking a set that is gone.
	swnode_kset = nullptr;
}

} // extern "C"

// Runs early in boot, so that the set exists before the subsystem and device initcalls that may
// register nodes.
postcore_initcall(software_node_init);
