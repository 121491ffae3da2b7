// The kind-independent interface over firmware nodes: properties, the node
// hierarchy, device facilities and the graph of ports and endpoints.
//
// Every node kind fills one operations table and every slot is optional.
// NULL and error values are "no node". Integer operations give -EINVAL for
// no node and -ENXIO for a missing operation; pointer operations give NULL.
// Most lookups that fail on a node with -EINVAL ("no such property") are
// retried on its secondary node, so software nodes can patch incomplete
// firmware descriptions. Nodes returned carry a reference for the caller.
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/property.h>
#include <korvu/slab.h>
#include <korvu/string.h>

// Turns requests on firmware nodes into calls through the node's operations table, with this slot
// test guarding the call macros below. Property reads go through one array reader for integers and
// one for strings, on which the sized, single-value, matching and device_ forms are built. Walks
// over children and endpoints share a routine that passes from a node to its secondary, and the
// graph queries and connection searches rest on those walks. A walk gives up the previous item's
// reference as it advances, so code that leaves a loop early still owns the current item.
static bool fwnode_has_op(const struct fwnode_handle *fwnode, size_t off)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops)
		return false;
	return *(void *const *)((const char *)fwnode->ops + off) != nullptr;
}

#define has_op(fwnode, op) fwnode_has_op(fwnode, offsetof(struct fwnode_operations, op))

/* The integer-operation convention: -EINVAL for no node, -ENXIO without
 * the operation. */
#define fwnode_call_int_op(fwnode, op, ...)                                           \
	(IS_ERR_OR_NULL(fwnode) ? -EINVAL                                              \
	 : has_op(fwnode, op)	? (fwnode)->ops->op(fwnode, ##__VA_ARGS__)              \
				: -ENXIO)

// Unlike the integer form, no node, an error pointer and a missing operation all give the same
// NULL, so callers can't tell them apart. The node argument is evaluated more than once and must
// have no side effects.
#define fwnode_call_ptr_op(fwnode, op, ...) \
	(has_op(fwnode, op) ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : nullptr)

extern "C" {

struct fwnode_handle *__dev_fwnode(struct device *dev) { return dev->fwnode; }

const struct fwnode_handle *__dev_fwnode_const(const struct device *dev) { return dev->fwnode; }

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_name);
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_name_prefix);
}

// A node whose kind has no get operation isn't counted and comes back unchanged, as do NULL and
// error pointers. Use the returned handle, since the operation decides what it is.
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode, get))
		return fwnode;
	return fwnode->ops->get(fwnode);
}

// Does nothing for NULL, error pointers and kinds without a put operation, so the walks can put a
// handle that may be NULL.
void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (has_op(fwnode, put))
		fwnode->ops->put(fwnode);
}

/* The parent with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_parent);
}

/* Moves the reference held on fwnode to its parent. */
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	// The parent must be fetched before the put, which may free fwnode and the link to its parent
	// with it.
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	fwnode_handle_put(fwnode);
	return parent;
}

// Climbs to the root holding one reference at a time. The caller's reference on fwnode is left
// alone, and the loop ends with none held. A node two levels below the root gives 2.
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	unsigned int count = 0;

	while (parent) {
		count++;
		parent = fwnode_get_next_parent(parent);
	}
	return count;
}

// Depth 0 gives the node itself, 1 its parent, and a chain shorter than depth gives NULL. The
// reference taken first is the one handed upwards, so the caller keeps its own and also owns the
// one on the result.
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	fwnode = fwnode_handle_get(fwnode);
	while (depth && fwnode) {
		fwnode = fwnode_get_next_parent(fwnode);
		depth--;
	}
	return fwnode;
}

/* "foo" matches the node names "foo" and "foo@1", not "foobar". */
bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name)
{
	const char *node_name = fwnode_get_name(fwnode);
	size_t len, prefix;

	if (!node_name)
		return false;
	const char *at = strchr(node_name, '@');
	// Comparing lengths rules out longer names: "foo@1" and "foo" give 3 and 3, while "foobar"
	// gives a len of 6 against a prefix of 3. A name with the unit address, such as "foo@1", gives
	// 5 against 3 and doesn't match.
	len = at ? (size_t)(at - node_name) : strlen(node_name);
	prefix = strstarts(node_name, name) ? strlen(name) : 0;
	return prefix == len;
}

// A kind that can't report availability counts as available; only a missing node is refused
// without asking.
bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode))
		return false;
	if (!has_op(fwnode, device_is_available))
		return true;
	return fwnode->ops->device_is_available(fwnode);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	if (IS_ERR_OR_NULL(fwnode))
		return false;
	if (has_op(fwnode, property_present) && fwnode->ops->property_present(fwnode, propname))
		return true;
	// Reached both when the primary lacks the property and when it lacks the operation. has_op
	// also covers a secondary that is NULL or an error pointer.
	fwnode = fwnode->secondary;
	return has_op(fwnode, property_present) && fwnode->ops->property_present(fwnode, propname);
}

// elem_size is in bytes and must fit the type val points to. Software nodes answer a null val with
// the number of elements instead of the values.
int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
				   unsigned int elem_size, void *val, size_t nval)
{
	int ret = fwnode_call_int_op(fwnode, property_read_int_array, propname, elem_size, val,
				     nval);

	// An error such as -EOVERFLOW, which software nodes give when more is asked for than the
	// property holds, stands even if the secondary has a longer one. The second test is needed
	// because a missing node gives -EINVAL too and has no secondary to read.
	if (ret != -EINVAL || IS_ERR_OR_NULL(fwnode))
		return ret;
	return fwnode_call_int_op(fwnode->secondary, property_read_int_array, propname, elem_size,
				  val, nval);
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname,
				  u8 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname,
				   u16 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname,
				   u32 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname,
				   u64 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval)
{
	int ret = fwnode_call_int_op(fwnode, property_read_string_array, propname, val, nval);

	if (ret != -EINVAL || IS_ERR_OR_NULL(fwnode))
		return ret;
	return fwnode_call_int_op(fwnode->secondary, property_read_string_array, propname, val,
				  nval);
}

// The array form returns a count on success; it is folded to 0 here so that callers can treat any
// nonzero result as an error.
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname,
				const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);

	return ret < 0 ? ret : 0;
}

// Returns the position of string in the property's list, using two reads: one with a null array
// for the count, then one into an array of that size. For the list "tx", "rx" and the string "rx"
// the result is 1.
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname,
				 const char *string)
{
	int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	const char **values;
	int ret;

	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	values = (const char **)kcalloc(nval, sizeof(*values), GFP_KERNEL);
	if (!values)
		return -ENOMEM;
	ret = fwnode_property_read_string_array(fwnode, propname, values, nval);
	if (ret >= 0) {
		ret = match_string(values, nval, string);
		if (ret < 0)
			ret = -ENODATA;
	}
	kfree(values);
	return ret;
}

// The reverse of fwnode_property_match_string: the property holds one string and the caller
// supplies the list, so the result is an index into array.
int fwnode_property_match_property_string(const struct fwnode_handle *fwnode,
					  const char *propname, const char *const *array,
					  size_t n)
{
	const char *string;
	int ret = fwnode_property_read_string(fwnode, propname, &string);

	if (ret)
		return ret;
	ret = match_string(array, n, string);
	return ret < 0 ? -ENOENT : ret;
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
				       const char *nargs_prop, unsigned int nargs,
				       unsigned int index, struct fwnode_reference_args *args)
{
	int ret;

	if (IS_ERR_OR_NULL(fwnode))
		return -ENOENT;
	ret = fwnode_call_int_op(fwnode, get_reference_args, prop, nargs_prop, nargs, index, args);
	// Any failure, not just -EINVAL, moves on to the secondary, since software nodes report a
	// missing reference as -ENOENT. The secondary's result then replaces the first error.
	if (ret == 0 || IS_ERR_OR_NULL(fwnode->secondary))
		return ret;
	return fwnode_call_int_op(fwnode->secondary, get_reference_args, prop, nargs_prop, nargs,
				  index, args);
}

// Folds the status into the pointer, so failures must be tested with IS_ERR and not against NULL.
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode,
					    const char *name, unsigned int index)
{
	struct fwnode_reference_args args = {};
	int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);

	return ret ? (struct fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

// The device_ property functions only pick the device's primary node; the secondary comes in
// through the fwnode_ functions. dev must not be NULL.
bool device_property_present(const struct device *dev, const char *propname)
{
	return fwnode_property_present(dev->fwnode, propname);
}

int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val,
				  size_t nval)
{
	return fwnode_property_read_u8_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val,
				   size_t nval)
{
	return fwnode_property_read_u16_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val,
				   size_t nval)
{
	return fwnode_property_read_u32_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val,
				   size_t nval)
{
	return fwnode_property_read_u64_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string_array(const struct device *dev, const char *propname,
				      const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string(const struct device *dev, const char *propname,
				const char **val)
{
	return fwnode_property_read_string(dev->fwnode, propname, val);
}

int device_property_match_string(const struct device *dev, const char *propname,
				 const char *string)
{
	return fwnode_property_match_string(dev->fwnode, propname, string);
}

/* Children and endpoints are walked alike: first the node's own, then its
 * secondary's. The previous item's own parent (or port parent) is asked for
 * the next one, so that the walk goes on correctly once it has moved on to
 * the secondary's items. */
static struct fwnode_handle *
fwnode_next_across_secondary(const struct fwnode_handle *fwnode, struct fwnode_handle *prev,
			     struct fwnode_handle *(*parent_of)(const struct fwnode_handle *),
			     struct fwnode_handle *(*next_of)(const struct fwnode_handle *,
							      struct fwnode_handle *))
{
	struct fwnode_handle *parent, *next;
	bool referenced = false;

	if (!prev) {
		if (IS_ERR_OR_NULL(fwnode))
			return nullptr;
		parent = const_cast<struct fwnode_handle *>(fwnode);
	} else {
		parent = parent_of(prev);
		if (IS_ERR_OR_NULL(parent))
			return nullptr;
		// Only a parent that came from parent_of carries a reference to drop; the caller's fwnode
		// must not be put here.
		referenced = true;
	}

	// Software nodes drop the reference on prev inside this call, which is why its parent had to
	// be looked up first.
	next = next_of(parent, prev);
	// A null prev makes the recursion start at the secondary's first item. With children a and b
	// on the node and c on its secondary, asking after b finds nothing and moves on to c; asking
	// after c starts at c's own parent, the secondary, so a and b don't come round again.
	if (!next)
		next = fwnode_next_across_secondary(parent->secondary, nullptr, parent_of, next_of);

	if (referenced)
		fwnode_handle_put(parent);
	return next;
}

static struct fwnode_handle *fwnode_next_child_op(const struct fwnode_handle *parent,
						  struct fwnode_handle *child)
{
	return fwnode_call_ptr_op(parent, get_next_child_node, child);
}

static struct fwnode_handle *fwnode_next_endpoint_op(const struct fwnode_handle *parent,
						     struct fwnode_handle *prev)
{
	return fwnode_call_ptr_op(parent, graph_get_next_endpoint, prev);
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
						 struct fwnode_handle *child)
{
	return fwnode_next_across_secondary(fwnode, child, fwnode_get_parent, fwnode_next_child_op);
}

// Skipped children need no put: each is passed back as the previous item of the walk. The child
// returned keeps its reference.
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	struct fwnode_handle *next = child;

	do {
		next = fwnode_get_next_child_node(fwnode, next);
		if (IS_ERR_OR_NULL(next))
			continue;
		if (fwnode_device_is_available(next))
			return next;
	} while (next);
	return nullptr;
}

struct fwnode_handle *device_get_next_child_node(const struct device *dev,
						 struct fwnode_handle *child)
{
	return fwnode_get_next_child_node(dev->fwnode, child);
}

// Includes the secondary's children and unavailable ones. Running the walk to its end leaves no
// child referenced.
unsigned int device_get_child_node_count(const struct device *dev)
{
	struct fwnode_handle *child = nullptr;
	unsigned int count = 0;

	while ((child = device_get_next_child_node(dev, child)))
		count++;
	return count;
}

// Unlike the child walk, this asks the node alone and doesn't go on to its secondary.
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
						  const char *childname)
{
	return fwnode_call_ptr_op(fwnode, get_named_child_node, childname);
}

struct fwnode_handle *device_get_named_child_node(const struct device *dev,
						  const char *childname)
{
	return fwnode_get_named_child_node(dev->fwnode, childname);
}

bool device_dma_supported(const struct device *dev)
{
	const struct fwnode_handle *fwnode = dev->fwnode;

	return has_op(fwnode, device_dma_supported) && fwnode->ops->device_dma_supported(fwnode);
}

enum dev_dma_attr device_get_dma_attr(const struct device *dev)
{
	const struct fwnode_handle *fwnode = dev->fwnode;

	if (!has_op(fwnode, device_get_dma_attr))
		return DEV_DMA_NOT_SUPPORTED;
	return fwnode->ops->device_get_dma_attr(fwnode);
}

const void *device_get_match_data(const struct device *dev)
{
	return fwnode_call_ptr_op(dev->fwnode, device_get_match_data, dev);
}

void *fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
	return fwnode_call_ptr_op(fwnode, iomap, index);
}

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	int ret = fwnode_call_int_op(fwnode, irq_get, index);

	/* 0 means the interrupt has no mapping. */
	return ret == 0 ? -EINVAL : ret;
}

// The position of name in "interrupt-names" is used as the interrupt index, so that list must be
// in the order of the interrupts: with "rx", "tx", a request for "tx" asks for index 1.
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name)
{
	int index;

	if (!name)
		return -EINVAL;
	index = fwnode_property_match_string(fwnode, "interrupt-names", name);
	if (index < 0)
		return index;
	return fwnode_irq_get(fwnode, index);
}

// The position of a string is the mode value returned, so the order must follow the
// PHY_INTERFACE_MODE enum; "mii" gives 2.
static const char *const phy_modes[PHY_INTERFACE_MODE_MAX] = {
	"",	     "internal",   "mii",	 "gmii",	"sgmii",     "tbi",
	"rev-mii",   "rmii",	   "rev-rmii",	 "rgmii",	"rgmii-id",  "rgmii-rxid",
	"rgmii-txid", "rtbi",	   "smii",	 "xgmii",	"xlgmii",    "moca",
	"psgmii",    "qsgmii",	   "trgmii",	 "100base-x",	"1000base-x", "2500base-x",
	"5gbase-r",  "rxaui",	   "xaui",	 "10gbase-r",	"25gbase-r", "usxgmii",
	"10gbase-kr", "qusgmii",   "1000base-kx", "10g-qxgmii",
};

int fwnode_get_phy_mode(const struct fwnode_handle *fwnode)
{
	const char *pm;
	int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);

	// The second property is tried only when the first can't be read. An unknown string in
	// "phy-mode" ends in -ENODEV without a look at it.
	if (err < 0)
		err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
		if (!strcasecmp(pm, phy_modes[i]))
			return i;
	return -ENODEV;
}

int device_get_phy_mode(struct device *dev) { return fwnode_get_phy_mode(dev->fwnode); }

// Leaves it to the port's kind to find the node above, since a grouping level may lie between port
// and device, as "ports" does for software nodes.
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	struct fwnode_handle *port = fwnode_get_parent(endpoint);
	struct fwnode_handle *parent = fwnode_call_ptr_op(port, graph_get_port_parent);

	fwnode_handle_put(port);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *prev)
{
	return fwnode_next_across_secondary(fwnode, prev, fwnode_graph_get_port_parent,
					    fwnode_next_endpoint_op);
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, graph_get_remote_endpoint);
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *ep = fwnode_graph_get_remote_endpoint(fwnode);

	return fwnode_get_next_parent(ep);
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *ep = fwnode_graph_get_remote_endpoint(fwnode);
	struct fwnode_handle *parent = nullptr;

	if (ep) {
		parent = fwnode_graph_get_port_parent(ep);
		fwnode_handle_put(ep);
	}
	return parent;
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode,
				struct fwnode_endpoint *endpoint)
{
	memset(endpoint, 0, sizeof(*endpoint));
	return fwnode_call_int_op(fwnode, graph_parse_endpoint, endpoint);
}

/* Whether the device at the other end of an endpoint is there to use. */
static bool fwnode_graph_remote_available(struct fwnode_handle *ep)
{
	struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
	bool available;

	if (!remote)
		return false;
	available = fwnode_device_is_available(remote);
	fwnode_handle_put(remote);
	return available;
}

// Without FWNODE_GRAPH_ENDPOINT_NEXT only the exact id will do; with it, the lowest higher id is
// the fallback. Asking for 1 where the port has 4, 2 and 3 keeps 4, replaces it with 2, passes
// over 3 and returns 2.
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode,
						      u32 port, u32 endpoint, unsigned long flags)
{
	struct fwnode_handle *ep = nullptr, *best = nullptr;
	unsigned int best_id = 0;

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		struct fwnode_endpoint fwnode_ep = {};

		if (!(flags & FWNODE_GRAPH_DEVICE_DISABLED) && !fwnode_graph_remote_available(ep))
			continue;
		if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0 || fwnode_ep.port != port)
			continue;
		if (fwnode_ep.id == endpoint) {
			// Leaving the walk here hands its reference on ep to the caller, while a fallback
			// found earlier must be let go.
			fwnode_handle_put(best);
			return ep;
		}
		if (!(flags & FWNODE_GRAPH_ENDPOINT_NEXT) || fwnode_ep.id < endpoint)
			continue;
		/* Among equal ids the later endpoint wins. */
		if (best && best_id < fwnode_ep.id)
			continue;
		fwnode_handle_put(best);
		// The next step of the walk drops the reference on ep, so best needs one of its own.
		best = fwnode_handle_get(ep);
		best_id = fwnode_ep.id;
	}
	return best;
}

unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode,
					     unsigned long flags)
{
	struct fwnode_handle *ep = nullptr;
	unsigned int count = 0;

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep)))
		if ((flags & FWNODE_GRAPH_DEVICE_DISABLED) || fwnode_graph_remote_available(ep))
			count++;
	return count;
}

// Offers the available device behind each endpoint to match. With a null matches it only counts,
// and matches_len is ignored.
static unsigned int fwnode_graph_devcon_matches(const struct fwnode_handle *fwnode,
						const char *con_id, void *data,
						devcon_match_fn_t match, void **matches,
						unsigned int matches_len)
{
	struct fwnode_handle *ep = nullptr;
	unsigned int count = 0;

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		// A full array is noticed only after another endpoint has been fetched, so its reference
		// has to be dropped before leaving.
		if (matches && count >= matches_len) {
			fwnode_handle_put(ep);
			break;
		}
		struct fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
		if (!node)
			continue;
		if (!fwnode_device_is_available(node)) {
			fwnode_handle_put(node);
			continue;
		}
		void *ret = match(node, con_id, data);
		fwnode_handle_put(node);
		if (ret) {
			if (matches)
				matches[count] = ret;
			count++;
		}
	}
	return count;
}

// Tries the nodes that the reference property con_id points to, until an index gives an error.
// match gets a null id because con_id has already selected the node. Availability isn't checked
// here, unlike in the graph search.
static unsigned int fwnode_devcon_matches(const struct fwnode_handle *fwnode,
					  const char *con_id, void *data,
					  devcon_match_fn_t match, void **matches,
					  unsigned int matches_len)
{
	unsigned int count = 0;

	// Room is checked only after a store below, so a full array must be turned away first;
	// fwnode_connection_find_matches passes 0 when graph matches have filled it.
	if (matches && !matches_len)
		return 0;
	for (unsigned int i = 0;; i++) {
		struct fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);

		if (IS_ERR(node))
			break;
		void *ret = match(node, nullptr, data);
		fwnode_handle_put(node);
		if (ret) {
			if (matches)
				matches[count] = ret;
			count++;
			if (matches && count >= matches_len)
				break;
		}
	}
	return count;
}

void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id,
				   void *data, devcon_match_fn_t match)
{
	void *ret;

	if (!fwnode || !match)
		return nullptr;
	// Graph connections take precedence over references. Room for one result makes either search
	// stop at its first match.
	if (fwnode_graph_devcon_matches(fwnode, con_id, data, match, &ret, 1))
		return ret;
	if (fwnode_devcon_matches(fwnode, con_id, data, match, &ret, 1))
		return ret;
	return nullptr;
}

int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id,
				   void *data, devcon_match_fn_t match, void **matches,
				   unsigned int matches_len)
{
	unsigned int count;

	if (!fwnode || !match)
		return -EINVAL;
	count = fwnode_graph_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
	// The second search fills the slots left over: with 4 slots and 3 graph matches it starts at
	// index 3 with room for 1. A null array stays null, so both searches just count.
	if (matches) {
		matches += count;
		matches_len -= count;
	}
	count += fwnode_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
	return (int)count;
}

} // extern "C"
