// Software nodes and the property interface over them: typed reads and
// their errors, copies of property tables, references with arguments,
// child iteration across a secondary node, the graph of ports and
// endpoints, and node registration with its ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernfs.h>
#include <korvu/property.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace swnode_test {

namespace {

// Each test calls this first, as tests may be run alone or in any order; the static flag makes the
// set-up happen once per process. The steps build on one another: the radix tree, then kernfs,
// then sysfs, and the software nodes last.
void ensure_init()
{
	static bool done;
	if (!done) {
		/* Nodes are kobjects: they need a sysfs to live in. */
		if (!radix_tree_node_cachep)
			radix_tree_init();
		kernfs_init();
		ASSERT_EQ(sysfs_init(), 0);
		ASSERT_EQ(software_node_init(), 0);
		done = true;
	}
}

const u8 u8_2[] = {1, 2};
const u16 u16_3[] = {10, 20, 30};
const u32 u32_3[] = {100, 200, 300}; /* 12 bytes: out of line when copied */
// The eight bytes all differ, so a read that lost or swapped a part would show.
const u64 u64_1[] = {0x1122334455667788ull};
const char *const strs3[] = {"alpha", "beta", "gamma"};
// Upper case on purpose: the mode name must be found whatever its case.
const char *const phy_upper[] = {"RGMII-ID"};

// Describes a value kept outside the entry. The length is in bytes, not elements, and neither the
// name nor the data is copied, so both must live as long as the entry is in use.
property_entry entry(const char *name, dev_prop_type type, const void *p, size_t len)
{
	property_entry e = {};
	e.name = name;
	e.type = type;
	e.length = len;
	e.pointer = p;
	return e;
}

// Keeps the number in the entry itself. The is_inline flag tells readers to use the value member
// instead of a pointer.
property_entry inline_u32(const char *name, u32 v)
{
	property_entry e = {};
	e.name = name;
	e.type = DEV_PROP_U32;
	e.length = sizeof(u32);
	e.is_inline = true;
	e.value.u32_data[0] = v;
	return e;
}

/* A registered description for one test, unregistered at the end. */
struct Node {
	// Registration goes by the address of this member, so a Node must stay where it is while
	// registered.
	software_node node = {};
	// Only fills in the description. Registering is left to reg(), so that a test can check its
	// result and complete properties or links first.
	Node(const char *name, const property_entry *props, const Node *parent = nullptr)
	{
		node.name = name;
		node.properties = props;
		node.parent = parent ? &parent->node : nullptr;
	}
	int reg() { return software_node_register(&node); }
	// Locals are destroyed in reverse order. A test that declares parents before children
	// therefore unregisters the children first.
	~Node() { software_node_unregister(&node); }
	// Gives null as long as the node is not registered.
	fwnode_handle *fw() const { return software_node_fwnode(&node); }
};

// Each child is handed back to the call as the place to go on from, until null ends the walk. The
// names are copied into strings, so the result does not depend on the nodes.
std::vector<std::string> child_names(const fwnode_handle *fw)
{
	std::vector<std::string> names;
	fwnode_handle *child = nullptr;

	while ((child = fwnode_get_next_child_node(fw, child)))
		names.push_back(fwnode_get_name(child));
	return names;
}

} // namespace

TEST(SwnodeProperty, ReadsByTypeAndErrors)
{
	ensure_init();
	property_entry props[] = {
		entry("u8", DEV_PROP_U8, u8_2, sizeof(u8_2)),
		entry("u16", DEV_PROP_U16, u16_3, sizeof(u16_3)),
		entry("u32", DEV_PROP_U32, u32_3, sizeof(u32_3)),
		entry("u64", DEV_PROP_U64, u64_1, sizeof(u64_1)),
		entry("strs", DEV_PROP_STRING, strs3, sizeof(strs3)),
		inline_u32("one", 7),
		entry("empty", DEV_PROP_U32, nullptr, 0),
		{},
	};
	// Declared after the table it points to, so the node is gone before the table is.
	Node n("props", props);
	ASSERT_EQ(n.reg(), 0);
	const fwnode_handle *fw = n.fw();
	ASSERT_NE(fw, nullptr);

	// The errors tell the causes apart: asking for more than is stored gives -EOVERFLOW, a missing
	// name -EINVAL, an entry without a value -ENODATA, and an element size other than 1, 2, 4 or 8
	// gives -ENXIO.
	struct Case {
		const char *name;
		unsigned int size;
		size_t count;
		int want; /* result with a buffer */
	} cases[] = {
		{"u8", 1, 2, 0},
		{"u8", 1, 3, -EOVERFLOW},
		{"u16", 2, 3, 0},
		{"u32", 4, 3, 0},
		{"u32", 4, 4, -EOVERFLOW},
		{"u64", 8, 1, 0},
		{"one", 4, 1, 0},
		{"missing", 4, 1, -EINVAL},
		{"empty", 4, 1, -ENODATA},
		{"u32", 3, 1, -ENXIO},
		{"u32", 16, 1, -ENXIO},
	};
	for (const auto &c : cases) {
		u8 buf[64] = {};
		EXPECT_EQ(fwnode_property_read_int_array(fw, c.name, c.size, buf, c.count), c.want)
			<< c.name << " size " << c.size << " count " << c.count;
	}

	/* The type is not consulted: counts follow the element size asked. */
	EXPECT_EQ(fwnode_property_read_u8_array(fw, "u8", nullptr, 0), 2);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "u32", nullptr, 0), 3);
	// A null buffer with count 0 asks for the number of elements. The three u32 values take 12
	// bytes, which makes 12 elements of one byte.
	EXPECT_EQ(fwnode_property_read_u8_array(fw, "u32", nullptr, 0), 12);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "missing", nullptr, 0), -EINVAL);

	u16 v16[3];
	ASSERT_EQ(fwnode_property_read_u16_array(fw, "u16", v16, 3), 0);
	EXPECT_EQ(v16[2], 30);
	u64 v64;
	ASSERT_EQ(fwnode_property_read_u64_array(fw, "u64", &v64, 1), 0);
	EXPECT_EQ(v64, 0x1122334455667788ull);
	u32 one;
	ASSERT_EQ(fwnode_property_read_u32_array(fw, "one", &one, 1), 0);
	EXPECT_EQ(one, 7u);

	// Four slots for a read of two, so that a write beyond the count would be seen in s[2].
	const char *s[4] = {};
	EXPECT_EQ(fwnode_property_read_string_array(fw, "strs", nullptr, 0), 3);
	// A string read returns how many strings it stored, unlike the integer reads, which return 0.
	EXPECT_EQ(fwnode_property_read_string_array(fw, "strs", s, 2), 2);
	EXPECT_STREQ(s[1], "beta");
	EXPECT_EQ(s[2], nullptr);
	const char *first = nullptr;
	EXPECT_EQ(fwnode_property_read_string(fw, "strs", &first), 0);
	EXPECT_STREQ(first, "alpha");
	EXPECT_EQ(fwnode_property_match_string(fw, "strs", "gamma"), 2);
	// The property exists but has no such string, hence -ENODATA; a property that does not exist
	// gives -EINVAL in the next check.
	EXPECT_EQ(fwnode_property_match_string(fw, "strs", "delta"), -ENODATA);
	EXPECT_EQ(fwnode_property_match_string(fw, "nostrs", "x"), -EINVAL);
	const char *const wanted[] = {"x", "alpha"};
	// The search runs the other way round here: the property's string "alpha" is looked for in the
	// caller's list and found at place 1. With a count of 1 only "x" is compared, and the search
	// fails.
	EXPECT_EQ(fwnode_property_match_property_string(fw, "strs", wanted, 2), 1);
	EXPECT_EQ(fwnode_property_match_property_string(fw, "strs", wanted, 1), -ENOENT);

	// An entry without a value still counts as present, though reading it gives -ENODATA.
	EXPECT_TRUE(fwnode_property_present(fw, "empty"));
	EXPECT_FALSE(fwnode_property_present(fw, "missing"));
	EXPECT_FALSE(fwnode_property_present(nullptr, "u8"));
	EXPECT_EQ(fwnode_property_read_u8_array(nullptr, "u8", nullptr, 0), -EINVAL);
}

TEST(SwnodeProperty, DuplicatedTableReadsBackTheSame)
{
	ensure_init();
	property_entry props[] = {
		inline_u32("small", 0xabcd),
		entry("big", DEV_PROP_U32, u32_3, sizeof(u32_3)),
		entry("strs", DEV_PROP_STRING, strs3, sizeof(strs3)),
		{},
	};
	// The copy must stand on its own, so the checks below look for new addresses of the names and
	// of the data outside the entries.
	property_entry *dup = property_entries_dup(props);
	ASSERT_FALSE(IS_ERR_OR_NULL(dup));
	EXPECT_TRUE(dup[0].is_inline);
	EXPECT_FALSE(dup[1].is_inline);
	EXPECT_NE(dup[1].pointer, (const void *)u32_3);
	EXPECT_NE(dup[0].name, props[0].name);
	property_entries_free(dup);

	// Creating a node copies the table as well, so props need not outlive the node.
	fwnode_handle *fw = fwnode_create_software_node(props, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(fw));
	u32 small, big[3];
	ASSERT_EQ(fwnode_property_read_u32_array(fw, "small", &small, 1), 0);
	ASSERT_EQ(fwnode_property_read_u32_array(fw, "big", big, 3), 0);
	EXPECT_EQ(small, 0xabcdu);
	EXPECT_EQ(big[2], 300u);
	const char *s[3];
	ASSERT_EQ(fwnode_property_read_string_array(fw, "strs", s, 3), 3);
	EXPECT_STREQ(s[2], "gamma");
	// The text itself was copied, not just the array of pointers to it.
	EXPECT_NE(s[2], strs3[2]);
	fwnode_remove_software_node(fw);

	/* Entries that cannot be copied. */
	property_entry novalue[] = {entry("x", DEV_PROP_U32, nullptr, 0), {}};
	EXPECT_EQ(PTR_ERR(property_entries_dup(novalue)), -ENODATA);
	property_entry inline_ref[] = {entry("r", DEV_PROP_REF, nullptr, 8), {}};
	// A reference entry must point at its array of references, so one marked as inline is refused.
	inline_ref[0].is_inline = true;
	EXPECT_EQ(PTR_ERR(property_entries_dup(inline_ref)), -EINVAL);
	// No table is no error: the result is null and not an error pointer. Callers therefore have to
	// tell three outcomes apart.
	EXPECT_EQ(property_entries_dup(nullptr), nullptr);
}

TEST(SwnodeReference, ArgumentsCountFromReferencedNode)
{
	ensure_init();
	property_entry target_props[] = {inline_u32("#cells", 2), {}};
	Node a("ref-a", nullptr);
	Node b("ref-b", target_props);
	ASSERT_EQ(a.reg(), 0);
	ASSERT_EQ(b.reg(), 0);

	static software_node_ref_args refs[2];
	// Filled in at run time, because the entries point at the nodes of this very run.
	refs[0] = {&a.node, 1, {5}};
	// States a count of 0 but lists three values. A lookup by "#cells" takes the count from the
	// node b instead, which says 2, so 7 and 8 are delivered and 9 is not.
	refs[1] = {&b.node, 0, {7, 8, 9}};
	property_entry props[] = {
		entry("links", DEV_PROP_REF, refs, sizeof(refs)),
		inline_u32("notref", 1),
		{},
	};
	Node c("ref-c", props);
	ASSERT_EQ(c.reg(), 0);

	fwnode_reference_args args = {};
	// Index 1 selects the second reference, the one to b.
	ASSERT_EQ(fwnode_property_get_reference_args(c.fw(), "links", "#cells", 0, 1, &args), 0);
	EXPECT_EQ(args.fwnode, b.fw());
	EXPECT_EQ(args.nargs, 2u);
	EXPECT_EQ(args.args[0], 7u);
	EXPECT_EQ(args.args[1], 8u);
	// A successful lookup holds a reference on the node it returns, and the caller has to drop it.
	fwnode_handle_put(args.fwnode);

	/* The referenced node a has no count property. */
	EXPECT_EQ(fwnode_property_get_reference_args(c.fw(), "links", "#cells", 0, 0, &args),
		  -EINVAL);
	// Seventeen arguments are more than a lookup accepts, so the call fails whatever the reference
	// holds.
	EXPECT_EQ(fwnode_property_get_reference_args(c.fw(), "links", nullptr, 17, 0, &args),
		  -EINVAL);
	// The property has two references, 0 and 1, so index 2 is the first one past the end.
	EXPECT_EQ(fwnode_property_get_reference_args(c.fw(), "links", nullptr, 0, 2, &args),
		  -ENOENT);
	EXPECT_EQ(fwnode_property_get_reference_args(c.fw(), "nolinks", nullptr, 0, 0, &args),
		  -ENOENT);
	// References do check the type of the entry, unlike the integer reads: a plain number gives
	// -EINVAL and not -ENOENT.
	EXPECT_EQ(fwnode_property_get_reference_args(c.fw(), "notref", nullptr, 0, 0, &args),
		  -EINVAL);
	EXPECT_EQ(fwnode_property_get_reference_args(nullptr, "links", nullptr, 0, 0, &args),
		  -ENOENT);

	fwnode_handle *found = fwnode_find_reference(c.fw(), "links", 0);
	EXPECT_EQ(found, a.fw());
	fwnode_handle_put(found);
	// Failure comes back as an error pointer here, so a caller must not test for null alone.
	EXPECT_EQ(PTR_ERR(fwnode_find_reference(c.fw(), "links", 5)), -ENOENT);
}

TEST(SwnodeTree, ChildrenNamesAndSecondary)
{
	ensure_init();
	property_entry sec_props[] = {inline_u32("only-secondary", 3), {}};
	property_entry prim_props[] = {entry("only-secondary", DEV_PROP_U32, nullptr, 0), {}};
	Node prim("primary", nullptr);
	Node p1("child@1", nullptr, &prim);
	Node p2("child@2", nullptr, &prim);
	Node sec("secondary", sec_props);
	Node s1("extra", nullptr, &sec);
	// The order puts parents ahead of their children, because a node can be registered only under
	// a parent that is known already.
	for (Node *n : {&prim, &p1, &p2, &sec, &s1})
		ASSERT_EQ(n->reg(), 0);

	struct device dev = {};
	dev.fwnode = prim.fw();
	// Links the second node behind the first. Lookups on the device start at the primary and may
	// go on to the secondary.
	prim.fw()->secondary = sec.fw();

	// The primary's children come first, in the order they were registered, and the secondary's
	// child follows.
	std::vector<std::string> want = {"child@1", "child@2", "extra"};
	EXPECT_EQ(child_names(prim.fw()), want);
	EXPECT_EQ(device_get_child_node_count(&dev), 3u);

	/* Found only on the secondary. */
	u32 v = 0;
	EXPECT_EQ(device_property_read_u32_array(&dev, "only-secondary", &v, 1), 0);
	EXPECT_EQ(v, 3u);
	/* With the property present but empty on the primary, its error
	 * stops the lookup. */
	sec.node.properties = sec_props;
	// The table is swapped on a registered node: reads go through the description, so the change
	// counts at once.
	prim.node.properties = prim_props;
	// Only a property missing on the primary sends the lookup on to the secondary, where 3 would
	// have been found.
	EXPECT_EQ(device_property_read_u32_array(&dev, "only-secondary", &v, 1), -ENODATA);
	prim.node.properties = nullptr;

	// The name is compared up to the "@", so "child" fits "child@1", while "chil" covers just a
	// part of it.
	EXPECT_TRUE(fwnode_name_eq(p1.fw(), "child"));
	EXPECT_FALSE(fwnode_name_eq(p1.fw(), "chil"));
	EXPECT_FALSE(fwnode_name_eq(prim.fw(), "primary-x"));

	fwnode_handle *named = fwnode_get_named_child_node(prim.fw(), "child@2");
	EXPECT_EQ(named, p2.fw());
	fwnode_handle_put(named);

	EXPECT_EQ(fwnode_count_parents(p1.fw()), 1u);
	// Depth 0 is the node itself. It is returned with a reference all the same, so the put is
	// needed here too.
	fwnode_handle *self = fwnode_get_nth_parent(p1.fw(), 0);
	EXPECT_EQ(self, p1.fw());
	fwnode_handle_put(self);
	// The prefix goes before the name when a path is built: nothing for a root node and a slash
	// for its child.
	EXPECT_STREQ(fwnode_get_name_prefix(prim.fw()), "");
	EXPECT_STREQ(fwnode_get_name_prefix(p1.fw()), "/");

	const software_node *byname = software_node_find_by_name(&prim.node, "child@2");
	EXPECT_EQ(byname, &p2.node);
	fwnode_handle_put(software_node_fwnode(byname));
	// With a null parent only root nodes are searched, and "child@2" is not one of them.
	EXPECT_EQ(software_node_find_by_name(nullptr, "child@2"), nullptr);
	// The secondary node is declared later and so destroyed earlier; without this line the primary
	// would point at a node that is gone.
	prim.fw()->secondary = nullptr;
}

TEST(SwnodeRegister, IdsGroupsAndErrors)
{
	ensure_init();
	Node root("grp-root", nullptr);
	ASSERT_EQ(root.reg(), 0);
	// The same description cannot be registered twice, and the failed attempt leaves the first
	// registration in place.
	EXPECT_EQ(root.reg(), -EEXIST);

	/* Nameless children are named by the lowest free id. */
	fwnode_handle *a = fwnode_create_software_node(nullptr, root.fw());
	fwnode_handle *b = fwnode_create_software_node(nullptr, root.fw());
	ASSERT_FALSE(IS_ERR_OR_NULL(a));
	ASSERT_FALSE(IS_ERR_OR_NULL(b));
	EXPECT_STREQ(fwnode_get_name(a), "node0");
	EXPECT_STREQ(fwnode_get_name(b), "node1");
	fwnode_remove_software_node(a);
	fwnode_handle *c = fwnode_create_software_node(nullptr, root.fw());
	ASSERT_FALSE(IS_ERR_OR_NULL(c));
	// Removing a freed number 0 while b still held 1, so the new node gets "node0" and not
	// "node2".
	EXPECT_STREQ(fwnode_get_name(c), "node0");
	fwnode_remove_software_node(c);
	fwnode_remove_software_node(b);

	/* A group whose third node's parent is unknown registers nothing. */
	software_node orphan_parent = {"grp-nowhere", nullptr, nullptr};
	software_node g1 = {"grp-1", nullptr, nullptr};
	software_node g2 = {"grp-2", &g1, nullptr};
	software_node g3 = {"grp-3", &orphan_parent, nullptr};
	// The list ends with null. A parent has to stand before its child, as g1 does before g2.
	const software_node *group[] = {&g1, &g2, &g3, nullptr};
	// The first two nodes are registered before the third one fails. The checks that follow show
	// that both were taken back.
	EXPECT_EQ(software_node_register_node_group(group), -EINVAL);
	EXPECT_EQ(software_node_fwnode(&g1), nullptr);
	EXPECT_EQ(software_node_fwnode(&g2), nullptr);

	const software_node *good[] = {&g1, &g2, nullptr};
	// The same two descriptions are accepted now, so the failed attempt left nothing of them
	// behind.
	ASSERT_EQ(software_node_register_node_group(good), 0);
	EXPECT_NE(software_node_fwnode(&g2), nullptr);
	software_node_unregister_node_group(good);
	EXPECT_EQ(software_node_fwnode(&g1), nullptr);

	// An error pointer given as the parent is passed on as the result, so a caller may chain
	// creations and check once.
	EXPECT_EQ(PTR_ERR(fwnode_create_software_node(nullptr, (fwnode_handle *)ERR_PTR(-EIO))),
		  -EIO);
}

// The tree is cam / ports / port@0 and port@1, the latter with two endpoints, and isp / port@3 /
// endpoint. The second endpoint of port@1 and the one below isp refer to each other; the other
// endpoint has no remote end.
TEST(SwnodeGraph, EndpointsPortsAndRemote)
{
	ensure_init();
	Node dev_a("cam", nullptr);
	Node ports("ports", nullptr, &dev_a);
	Node port0("port@0", nullptr, &ports);
	Node port1("port@1", nullptr, &ports);
	Node ep10("endpoint@5", nullptr, &port1);
	Node ep11("endpoint@6", nullptr, &port1);
	Node dev_b("isp", nullptr);
	Node bport("port@3", nullptr, &dev_b);
	// The two endpoints refer to each other, so neither table can be complete when its node is
	// declared. The arrays are filled step by step as the nodes come into being.
	static software_node_ref_args to_b[1], to_a[1];
	to_b[0] = {&ep11.node, 0, {}};
	property_entry remote_props[] = {entry("remote-endpoint", DEV_PROP_REF, to_b, sizeof(to_b)),
					 {}};
	Node bep("endpoint", remote_props, &bport);
	to_a[0] = {&bep.node, 0, {}};
	property_entry a_remote[] = {entry("remote-endpoint", DEV_PROP_REF, to_a, sizeof(to_a)),
				     {}};
	// The loop of references is closed here, before anything is registered.
	ep11.node.properties = a_remote;
	for (Node *n : {&dev_a, &ports, &port0, &port1, &ep10, &ep11, &dev_b, &bport, &bep})
		ASSERT_EQ(n->reg(), 0);

	std::vector<fwnode_handle *> eps;
	fwnode_handle *ep = nullptr;
	while ((ep = fwnode_graph_get_next_endpoint(dev_a.fw(), ep))) {
		eps.push_back(ep);
		// Handing ep back for the next step drops the reference on it. The extra one taken here
		// keeps it valid in eps until the puts below.
		fwnode_handle_get(ep);
	}
	ASSERT_EQ(eps.size(), 2u);
	EXPECT_EQ(eps[0], ep10.fw());
	EXPECT_EQ(eps[1], ep11.fw());
	for (auto *e : eps)
		fwnode_handle_put(e);

	fwnode_endpoint fe = {};
	// The node is called "endpoint@6" but is the second child of its port, so the id is 1, not 6.
	ASSERT_EQ(fwnode_graph_parse_endpoint(ep11.fw(), &fe), 0);
	EXPECT_EQ(fe.port, 1u);
	EXPECT_EQ(fe.id, 1u); /* its place among the port's children */
	EXPECT_EQ(fwnode_graph_parse_endpoint(port0.fw(), &fe), -EINVAL);

	// The parent of port@1 is the node "ports". That level is skipped, so the device node itself
	// is returned.
	fwnode_handle *pp = fwnode_graph_get_port_parent(ep10.fw());
	EXPECT_EQ(pp, dev_a.fw());
	fwnode_handle_put(pp);

	// Goes from ep11 to the endpoint it refers to, then up through port@3 to isp.
	fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep11.fw());
	EXPECT_EQ(remote, dev_b.fw());
	fwnode_handle_put(remote);
	EXPECT_EQ(fwnode_graph_get_remote_endpoint(ep10.fw()), nullptr);

	/* Only ep11 has a remote end that exists. */
	EXPECT_EQ(fwnode_graph_get_endpoint_count(dev_a.fw(), 0), 1u);
	// With this flag an endpoint counts even without a remote end, so ep10 is included.
	EXPECT_EQ(fwnode_graph_get_endpoint_count(dev_a.fw(), FWNODE_GRAPH_DEVICE_DISABLED), 2u);
	fwnode_handle *byid =
		fwnode_graph_get_endpoint_by_id(dev_a.fw(), 1, 1, FWNODE_GRAPH_DEVICE_DISABLED);
	EXPECT_EQ(byid, ep11.fw());
	fwnode_handle_put(byid);
	// Id 0 on port 1 is ep10. It has no remote end, and with no flags it is passed over, so
	// nothing is found.
	byid = fwnode_graph_get_endpoint_by_id(dev_a.fw(), 1, 0, 0);
	EXPECT_EQ(byid, nullptr);
	// This flag accepts the next higher id when the one asked for does not qualify, which leads
	// from 0 to ep11 with id 1.
	byid = fwnode_graph_get_endpoint_by_id(dev_a.fw(), 1, 0, FWNODE_GRAPH_ENDPOINT_NEXT);
	EXPECT_EQ(byid, ep11.fw());
	fwnode_handle_put(byid);
}

TEST(FwnodeProperty, PhyModeNames)
{
	ensure_init();
	const char *const sgmii[] = {"sgmii"};
	const char *const bogus[] = {"warp-drive"};
	// Either property name will do. An unknown mode gives -ENODEV, whereas a node with neither
	// property gives -EINVAL.
	struct Case {
		const char *prop;
		const char *const *value;
		int want;
	} cases[] = {
		{"phy-mode", phy_upper, 10},
		{"phy-connection-type", sgmii, 4},
		{"phy-mode", bogus, -ENODEV},
		{"other", sgmii, -EINVAL},
	};
	for (const auto &c : cases) {
		// The length covers one string pointer. Table and node are made anew on each pass, and the
		// node is unregistered at its end, so the name "phy" is free for the next one.
		property_entry props[] = {entry(c.prop, DEV_PROP_STRING, c.value, sizeof(char *)),
					  {}};
		Node n("phy", props);
		ASSERT_EQ(n.reg(), 0);
		EXPECT_EQ(fwnode_get_phy_mode(n.fw()), c.want) << c.prop;
	}
}

} // namespace swnode_test
