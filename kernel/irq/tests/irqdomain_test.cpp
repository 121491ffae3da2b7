// Interrupt domains: naming, the refusals of instantiation, renaming,
// lookup, the default domain; flat mappings with their reverse maps and
// firmware specifiers; and a three-level hierarchy of fake domains (root,
// middle, outer) allocated, activated, deactivated, trimmed, pushed onto
// and freed level by level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqdomain.h>
#include <korvu/irqflags.h>
#include <korvu/slab.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace irqdomain_test {

using Log = std::vector<std::string>;

/* Named domains, freed with their node. */
struct Domain {
	// Stays null for a domain without a node; freeing a null node is allowed.
	struct fwnode_handle *fwnode = nullptr;
	struct irq_domain *domain = nullptr;

	Domain() = default;
	// The destructor releases both pointers, so a copy would release them a second time.
	Domain(const Domain &) = delete;
	Domain &operator=(const Domain &) = delete;
	~Domain()
	{
		// The domain goes before the node it refers to. A refused instantiation leaves an error
		// pointer here, which must not be removed.
		if (domain && !IS_ERR(domain))
			irq_domain_remove(domain);
		irq_domain_free_fwnode(fwnode);
	}
};

// A bus token other than DOMAIN_BUS_ANY adds its value to the name, so "VECTOR" with
// DOMAIN_BUS_WIRED becomes "VECTOR-1". The id of a NAMED_ID node is already part of the node's
// name: "IO-APIC" with id 3 gives "IO-APIC-3".
TEST(DomainNames, IrqchipNodes)
{
	phys_addr_t pa = 0xfec00000;
	const struct {
		unsigned int type;
		int id;
		const char *name;
		phys_addr_t *pa;
		enum irq_domain_bus_token token;
		const char *want;
		bool own_string; /* the node's string itself, not a copy */
	} cases[] = {
		{IRQCHIP_FWNODE_NAMED, 0, "VECTOR", nullptr, DOMAIN_BUS_ANY, "VECTOR", false},
		{IRQCHIP_FWNODE_NAMED, 0, "VECTOR", nullptr, DOMAIN_BUS_WIRED, "VECTOR-1", false},
		{IRQCHIP_FWNODE_NAMED_ID, 3, "IO-APIC", nullptr, DOMAIN_BUS_ANY, "IO-APIC-3", false},
		{IRQCHIP_FWNODE_REAL, 0, nullptr, &pa, DOMAIN_BUS_ANY, "irqchip@0x00000000fec00000", true},
		{IRQCHIP_FWNODE_REAL, 0, nullptr, &pa, DOMAIN_BUS_PCI_MSI, "irqchip@0x00000000fec00000-3", false},
	};
	for (const auto &c : cases) {
		// Declared inside the loop, so each case's domain and node are gone before the next case
		// reuses the same name.
		Domain d;
		struct irq_domain_info info = {};

		d.fwnode = __irq_domain_alloc_fwnode(c.type, c.id, c.name, c.pa);
		ASSERT_NE(d.fwnode, nullptr);
		EXPECT_TRUE(is_fwnode_irqchip(d.fwnode));
		info.fwnode = d.fwnode;
		info.bus_token = c.token;
		d.domain = irq_domain_instantiate(&info);
		ASSERT_FALSE(IS_ERR(d.domain)) << c.want;
		EXPECT_STREQ(d.domain->name, c.want);
		// This compares pointers, not text: it tells whether the domain borrows the node's string
		// or owns a copy. The flag checked next must say the opposite, since it marks a name that
		// belongs to the domain.
		EXPECT_EQ(d.domain->name == irqchip_fwnode_get_name(d.fwnode), c.own_string) << c.want;
		EXPECT_EQ(!!(d.domain->flags & IRQ_DOMAIN_NAME_ALLOCATED), !c.own_string) << c.want;
		/* The node knows it has a domain. */
		EXPECT_TRUE(test_bit(FWNODE_FLAG_INITIALIZED, &d.fwnode->flags));
	}
}

TEST(DomainNames, UnnamedDomainsAreNumbered)
{
	Domain a, b, c;
	struct irq_domain_info info = {};

	a.domain = irq_domain_instantiate(&info);
	b.domain = irq_domain_instantiate(&info);
	info.bus_token = DOMAIN_BUS_PCI_MSI;
	c.domain = irq_domain_instantiate(&info);
	// The counter is shared by all unnamed domains, so its value depends on what ran before. The
	// first name is parsed and the others are expected relative to it.
	int n;
	ASSERT_EQ(sscanf(a.domain->name, "unknown-%d", &n), 1);
	EXPECT_EQ(std::string(b.domain->name), "unknown-" + std::to_string(n + 1));
	// The token's value follows the number: if a were unknown-4, c would be unknown-6-3.
	EXPECT_EQ(std::string(c.domain->name), "unknown-" + std::to_string(n + 2) + "-3");

	/* An irqchip node without a name is no better than none, and is
	 * reported. */
	struct irqchip_fwid nameless = {};
	// The irqchip ops make this pass as an irqchip node, while its name remains null.
	fwnode_init(&nameless.fwnode, &irqchip_fwnode_ops);
	info.fwnode = &nameless.fwnode;
	info.bus_token = DOMAIN_BUS_ANY;
	LogCapture log;
	// Destroyed before the node on the stack, because it is declared later. Its fwnode member
	// stays null, so the destructor removes the domain but does not try to free the stack node.
	Domain d;
	d.domain = irq_domain_instantiate(&info);
	ASSERT_FALSE(IS_ERR(d.domain));
	// The count goes on from c, so the nameless node used up a number just as no node would.
	EXPECT_EQ(std::string(d.domain->name), "unknown-" + std::to_string(n + 3));
	EXPECT_NE(log.text().find("irq: Invalid fwnode type for irqdomain\n"), std::string::npos);
}

// One description is reused, with a single offending field set at a time and cleared again before
// the next try, so that each refusal has exactly one cause.
TEST(DomainCreate, RefusalsReleaseEverything)
{
	struct fwnode_handle *node = irq_domain_alloc_named_fwnode("REFUSED");
	struct irq_domain_info info = {};
	LogCapture log;

	info.fwnode = node;
	info.direct_max = 4;
	EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&info)), -EINVAL);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	info.direct_max = 0;
	info.name_suffix = "dev"; /* only for real device nodes */
	EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&info)), -EINVAL);
	info.name_suffix = nullptr;
	int chips;
	info.dgc_info = &chips;
	EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&info)), -EINVAL);
	info.dgc_info = nullptr;
	// Unlike the refusals above, this error comes from the caller's own hook and has to be passed
	// on unchanged.
	info.init = [](struct irq_domain *) { return -ENODEV; };
	EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&info)), -ENODEV);

	/* None of them was published or kept the node. */
	struct irq_fwspec fwspec = {};
	// Looking up by the node would find any of the four domains that had been published by
	// mistake.
	fwspec.fwnode = node;
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY), nullptr);
	// A successful instantiation sets this flag on its node, so a clear flag shows that the
	// refusals left no trace on it. The caller still owns the node and frees it next.
	EXPECT_FALSE(test_bit(FWNODE_FLAG_INITIALIZED, &node->flags));
	irq_domain_free_fwnode(node);

	/* Only irqchip nodes are freed here. */
	struct fwnode_handle other = {};
	// This node lives on the stack and is not an irqchip node; the call has to leave it alone,
	// just as it has to accept null.
	irq_domain_free_fwnode(&other);
	irq_domain_free_fwnode(nullptr);
}

TEST(DomainCreate, HierarchyOfSizeZeroHasNoLinearMap)
{
	Domain d;
	d.domain = irq_domain_create_hierarchy(nullptr, IRQ_DOMAIN_FLAG_MSI, 0, nullptr, nullptr, nullptr);
	ASSERT_NE(d.domain, nullptr);
	// Size 0 means no limit of its own, so the maximum is all ones in 32 bits, and with an empty
	// linear map each mapping has to go to the tree.
	EXPECT_EQ(d.domain->hwirq_max, 0xFFFFFFFFUL);
	EXPECT_EQ(d.domain->revmap_size, 0u);
	// Without a parent a domain is its own root.
	EXPECT_EQ(d.domain->root, d.domain);
	EXPECT_TRUE(d.domain->flags & IRQ_DOMAIN_FLAG_MSI);
	// What makes a domain hierarchical is an alloc callback, not the function that created it;
	// with null ops there is none.
	EXPECT_FALSE(irq_domain_is_hierarchy(d.domain));
}

TEST(DomainRename, ByBusToken)
{
	Domain d;
	d.fwnode = irq_domain_alloc_named_fwnode("RENAMED");
	struct irq_domain_info info = {};
	info.fwnode = d.fwnode;
	d.domain = irq_domain_instantiate(&info);
	// The pointer is kept, not the text, so that the next check would notice even a rebuilt name
	// with equal content.
	const char *before = d.domain->name;

	// The domain was created with this very token, so the call must return without touching the
	// name.
	irq_domain_update_bus_token(d.domain, DOMAIN_BUS_ANY);
	EXPECT_EQ(d.domain->name, before);
	irq_domain_update_bus_token(d.domain, DOMAIN_BUS_WIRED);
	EXPECT_STREQ(d.domain->name, "RENAMED-1");
	/* The first generated name is freed (the leak check would say). */
	irq_domain_update_bus_token(d.domain, DOMAIN_BUS_NEXUS);
	// The suffix is added to the current name, not to the original one: "RENAMED" becomes
	// "RENAMED-1" and then "RENAMED-1-5".
	EXPECT_STREQ(d.domain->name, "RENAMED-1-5");
	EXPECT_EQ(d.domain->bus_token, DOMAIN_BUS_NEXUS);
}

namespace lookup {
// Counts of the callback calls, to show which domains a lookup asked and not only what it found.
int selects, matches;
int select(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token token)
{
	selects++;
	// The answer depends on the first cell alone, so a test turns this domain on by writing 7
	// there, whatever node or token it asks with.
	return fwspec->param[0] == 7;
}
int match(struct irq_domain *d, struct device_node *node, enum irq_domain_bus_token token)
{
	matches++;
	// Ignores the node and claims any lookup for this one token.
	return token == DOMAIN_BUS_IPI;
}
} // namespace lookup

// Three ways to be found: by a select callback, by a match callback, or by comparing node and
// token. The lookup walks from the newest domain to the oldest, here mat, sel, plain, and the
// first to accept wins.
TEST(DomainLookup, SelectMatchOrNode)
{
	static const struct irq_domain_ops selecting = {.select = lookup::select};
	static const struct irq_domain_ops matching = {.match = lookup::match};
	Domain plain, sel, mat;
	struct irq_domain_info info = {};

	plain.fwnode = irq_domain_alloc_named_fwnode("PLAIN");
	info.fwnode = plain.fwnode;
	info.bus_token = DOMAIN_BUS_WIRED;
	plain.domain = irq_domain_instantiate(&info);
	// Clears node and token as well, so sel and mat can be found only through their callbacks.
	info = {};
	info.ops = &selecting;
	sel.domain = irq_domain_instantiate(&info);
	info.ops = &matching;
	mat.domain = irq_domain_instantiate(&info); /* newest: asked first */

	struct irq_fwspec fwspec = {};
	fwspec.fwnode = plain.fwnode;
	lookup::selects = lookup::matches = 0;
	// mat is asked and declines, sel is passed over, and plain fits by its node, since
	// DOMAIN_BUS_ANY accepts a domain of any token.
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY), plain.domain);
	EXPECT_EQ(lookup::selects, 0); /* never asked for any token */
	EXPECT_EQ(lookup::matches, 1);
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_WIRED), plain.domain);
	// Right node but wrong token for plain, and the first cell is still 0, so sel declines too.
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_PCI_MSI), nullptr);
	fwspec.param[0] = 7;
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_PCI_MSI), sel.domain);
	// With 7 in the first cell sel would accept as well; mat wins because it is newer.
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_IPI), mat.domain);
	fwspec.fwnode = nullptr;
	// A null node matches nothing, even though sel and mat have a null node themselves.
	EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY), nullptr);
}

TEST(DomainDefault, RemovingTheDefaultClearsIt)
{
	struct irq_domain *d = irq_domain_create_hierarchy(nullptr, 0, 4, nullptr, nullptr, nullptr);
	ASSERT_NE(d, nullptr);
	irq_set_default_host(d);
	EXPECT_EQ(irq_get_default_host(), d);
	irq_domain_remove(d);
	// Otherwise the default would go on pointing at a removed domain.
	EXPECT_EQ(irq_get_default_host(), nullptr);
}

/* ---- flat domains ---- */

namespace flat {
// Shared by all flat tests; the fixture empties it before each one.
Log calls;
// What the next map calls return. It keeps its value between tests, so whoever uses these ops sets
// it first.
int map_result;
int map(struct irq_domain *d, unsigned int virq, unsigned long hw)
{
	// Logged before the result is returned, so refused attempts show up too. This entry carries
	// the hardware number, while unmap logs the interrupt number.
	calls.push_back("map " + std::to_string(hw));
	return map_result;
}
void unmap(struct irq_domain *d, unsigned int virq) { calls.push_back("unmap " + std::to_string(virq)); }
/* Passes the type cell on whole, so that the core's check of it shows. */
int translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hw, unsigned int *type)
{
	// Both cells are read below, so a shorter specifier is refused; a test uses this to provoke a
	// translation error.
	if (fwspec->param_count < 2)
		return -EINVAL;
	*hw = fwspec->param[0];
	*type = fwspec->param[1];
	return 0;
}
// There is no alloc callback, so specifier mappings through this domain take the flat path and end
// in map.
const struct irq_domain_ops ops = {.map = map, .unmap = unmap, .translate = translate};
} // namespace flat

// One domain with a small linear map and the tree behind it. Tests create mappings through Map and
// FwspecMap, which remember each interrupt so that TearDown can dispose of it and check that the
// domain is empty before it is removed.
class FlatDomain : public ::testing::Test {
protected:
	void SetUp() override
	{
		flat::calls.clear();
		flat::map_result = 0;
		d_.fwnode = irq_domain_alloc_named_fwnode("FLAT");
		struct irq_domain_info info = {};
		info.fwnode = d_.fwnode;
		info.size = 8; /* hardware numbers 8 and above in the tree */
		// An exclusive limit: 63 is the last number that can be mapped.
		info.hwirq_max = 64;
		info.ops = &flat::ops;
		d_.domain = irq_domain_instantiate(&info);
		ASSERT_FALSE(IS_ERR(d_.domain));
	}
	void TearDown() override
	{
		for (unsigned int virq : mapped_)
			irq_dispose_mapping(virq);
		// Fails if a test made a mapping without entering it in mapped_, or if a refused one was
		// not fully unwound.
		EXPECT_EQ(d_.domain->mapcount, 0u);
	}
	unsigned int Map(unsigned long hw)
	{
		unsigned int virq = irq_create_mapping(d_.domain, hw);

		// Asking for a mapped number returns the same interrupt again. It is entered once, or
		// TearDown would dispose of it twice; 0 means failure and is not entered.
		if (virq && std::find(mapped_.begin(), mapped_.end(), virq) == mapped_.end())
			mapped_.push_back(virq);
		return virq;
	}
	unsigned int FwspecMap(unsigned int hw, unsigned int type)
	{
		// Builds the specifier that flat::translate expects: hardware number first, trigger type
		// second.
		struct irq_fwspec fwspec = {};

		fwspec.fwnode = d_.fwnode;
		fwspec.param_count = 2;
		fwspec.param[0] = hw;
		fwspec.param[1] = type;
		unsigned int virq = irq_create_fwspec_mapping(&fwspec);
		if (virq && std::find(mapped_.begin(), mapped_.end(), virq) == mapped_.end())
			mapped_.push_back(virq);
		return virq;
	}

	// Destroyed after TearDown, so the domain is still there while the mappings are disposed of.
	Domain d_;
	std::vector<unsigned int> mapped_;
};

TEST_F(FlatDomain, MappingsInBothReverseMaps)
{
	// The linear map holds 0 to 7, so 3 lands there and 40 in the tree. The lookups below must not
	// show the difference.
	unsigned int low = Map(3), high = Map(40);

	ASSERT_GT(low, 0u);
	ASSERT_GT(high, 0u);
	EXPECT_NE(low, high);
	EXPECT_EQ(flat::calls, (Log{"map 3", "map 40"}));
	EXPECT_EQ(irq_find_mapping(d_.domain, 3), low);
	EXPECT_EQ(irq_find_mapping(d_.domain, 40), high);
	EXPECT_EQ(irq_find_mapping(d_.domain, 4), 0u);
	EXPECT_EQ(irq_resolve_mapping(d_.domain, 40), irq_to_desc(high));
	EXPECT_EQ(d_.domain->mapcount, 2u);
	// Proves that 40 really went to the tree; it is the only mapping that can.
	EXPECT_FALSE(radix_tree_empty(&d_.domain->revmap_tree));
	struct irq_data *data = irq_get_irq_data(high);
	EXPECT_EQ(data->domain, d_.domain);
	EXPECT_EQ(data->hwirq, 40u);

	/* Asking again gives the same interrupt without a second map. */
	EXPECT_EQ(Map(40), high);
	EXPECT_EQ(flat::calls.size(), 2u);

	irq_dispose_mapping(high);
	// high is the last entry, since the repeated Map(40) added none, so this removes exactly the
	// interrupt just disposed of and TearDown will not do it again.
	mapped_.pop_back();
	EXPECT_EQ(flat::calls.back(), "unmap " + std::to_string(high));
	EXPECT_EQ(irq_find_mapping(d_.domain, 40), 0u);
	EXPECT_EQ(irq_to_desc(high), nullptr);
	// 40 was the only tree entry. The mapping of 3 is still in the linear map and is left to
	// TearDown.
	EXPECT_TRUE(radix_tree_empty(&d_.domain->revmap_tree));
}

TEST_F(FlatDomain, NumbersAreSpreadByHardwareNumber)
{
	/* The search starts at the hardware number modulo nr_irqs. */
	unsigned long hw = (unsigned long)nr_irqs + 33;
	// The fixture's limit of 64 would refuse this number, so it is raised to just above it.
	d_.domain->hwirq_max = hw + 1;
	unsigned int virq = Map(hw);
	// If nr_irqs were 80, hw would be 113 and the search would start at 113 % 80 = 33.
	EXPECT_GE(virq, 33u);
	// The new interrupt is the first one allocated from 33 on, so the search took the lowest free
	// number after its start.
	EXPECT_EQ(irq_get_next_irq(33), virq);
}

TEST_F(FlatDomain, AssociationRefusals)
{
	LogCapture log;
	// 64 equals the exclusive limit and is the smallest number refused; the message prints it as
	// 0x40.
	EXPECT_EQ(Map(64), 0u); /* too large */
	EXPECT_NE(log.text().find("error: hwirq 0x40 is too large for FLAT"), std::string::npos);
	// No descriptor exists for this interrupt number. Hardware number 5 must stay free after the
	// refusal, as the next mapping uses it.
	EXPECT_EQ(irq_domain_associate(d_.domain, 999999, 5), -EINVAL);

	unsigned int virq = Map(5);
	ASSERT_GT(virq, 0u);
	// An interrupt belongs to one hardware number per domain, so virq, bound to 5, cannot take 6
	// as well.
	EXPECT_EQ(irq_domain_associate(d_.domain, virq, 6), -EINVAL); /* already associated */

	/* A map refusal unwinds; -EPERM (kept by firmware) is silent. */
	log.clear();
	// The hook's result decides how loud the failure is: the caller gets 0 both times, but only
	// -EINVAL leaves a message.
	flat::map_result = -EPERM;
	EXPECT_EQ(Map(6), 0u);
	EXPECT_EQ(log.text().find("didn't like"), std::string::npos);
	flat::map_result = -EINVAL;
	EXPECT_EQ(Map(6), 0u);
	EXPECT_NE(log.text().find("irq: FLAT didn't like hwirq-0x6 to VIRQ"), std::string::npos);
	// Only the mapping of 5 remains; the two refused attempts at 6 were taken out of the count
	// again.
	EXPECT_EQ(d_.domain->mapcount, 1u);
}

TEST_F(FlatDomain, AssociatedLinesBecomeRequestable)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(irq, 0);
	// Marks the line as not requestable, so that the last check can see association clear the
	// mark.
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	ASSERT_EQ(irq_domain_associate(d_.domain, irq, 9), 0);
	// Associated by hand and not through Map, so it has to be entered here for TearDown to free
	// it.
	mapped_.push_back(irq);
	EXPECT_FALSE(irq_to_desc(irq)->status_use_accessors & IRQ_NOREQUEST);
}

// The first part keeps asking for one hardware number with changing types: none is filled in by
// the first real type, the same type or none is accepted, and a different type is refused.
TEST_F(FlatDomain, FirmwareSpecifierTypes)
{
	const unsigned int virq = FwspecMap(2, IRQ_TYPE_NONE);
	ASSERT_GT(virq, 0u);
	EXPECT_EQ(irq_get_trigger_type(virq), (u32)IRQ_TYPE_NONE);
	// The missing type is recorded as a setting too, which this flag shows.
	EXPECT_TRUE(irqd_has_set(irq_get_irq_data(virq), IRQD_DEFAULT_TRIGGER_SET));

	/* An existing mapping without a type takes the first one given. */
	EXPECT_EQ(FwspecMap(2, IRQ_TYPE_LEVEL_HIGH), virq);
	// The earlier mapping was completed in place: same interrupt, new type.
	EXPECT_EQ(irq_get_trigger_type(virq), (u32)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_EQ(FwspecMap(2, IRQ_TYPE_LEVEL_HIGH), virq);
	EXPECT_EQ(FwspecMap(2, IRQ_TYPE_NONE), virq);
	LogCapture log;
	// The conflicting request gets 0, but the existing mapping stays and remains in mapped_.
	EXPECT_EQ(FwspecMap(2, IRQ_TYPE_EDGE_RISING), 0u);
	EXPECT_NE(log.text().find("irq: type mismatch, failed to map hwirq-2 for <no-node>!\n"), std::string::npos);

	/* A type with bits above the four is reported and cut to them. */
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = d_.fwnode;
	fwspec.param_count = 2;
	fwspec.param[0] = 4;
	// 0x13 is 0x10 plus 0x3. The extra bit is reported and dropped, since 0x13 & 0xf = 0x3, which
	// is the type read back below.
	fwspec.param[1] = 0x13;
	log.clear();
	unsigned int other = irq_create_fwspec_mapping(&fwspec);
	ASSERT_GT(other, 0u);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	mapped_.push_back(other);
	EXPECT_EQ(irq_get_trigger_type(other), 0x3u);

	/* A translation error, and a node nobody serves. */
	fwspec.param_count = 1;
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u);
	// A valid node for which no domain was created, so the lookup fails before anything is
	// translated.
	struct fwnode_handle *stray = irq_domain_alloc_named_fwnode("STRAY");
	fwspec.fwnode = stray;
	log.clear();
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u);
	EXPECT_NE(log.text().find("irq: no irq domain found for <no-node> !\n"), std::string::npos);
	irq_domain_free_fwnode(stray);
}

TEST_F(FlatDomain, DomainEntryPointRunsTheLinesHandler)
{
	static int runs;
	unsigned int virq = Map(12);
	ASSERT_GT(virq, 0u);
	irq_to_desc(virq)->handle_irq = [](struct irq_desc *) { runs++; };
	// This entry point expects interrupts to be off, as they are in a real interrupt. The safe
	// variant further down switches them off itself.
	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(generic_handle_domain_irq(d_.domain, 12), 0);
	// 13 was not mapped, so there is no handler to call; the count at the end confirms that only
	// the two calls for 12 ran one.
	EXPECT_EQ(generic_handle_domain_irq(d_.domain, 13), -EINVAL);
	local_irq_restore(flags);
	EXPECT_EQ(generic_handle_domain_irq_safe(d_.domain, 12), 0);
	EXPECT_EQ(runs, 2);
}

TEST(LegacyDomain, PreassignedNumbersAreAssociated)
{
	// This test has no fixture to reset the shared result, and a flat test may have left an error
	// in it.
	flat::map_result = 0;
	int base = irq_alloc_descs(-1, 2000, 4, NUMA_NO_NODE);
	ASSERT_GT(base, 0);
	// Four interrupts from base on are tied to hardware numbers 8 to 11, so 8 + i belongs to base
	// + i and 7 lies just below the range.
	struct irq_domain *d = irq_domain_create_legacy(nullptr, 4, base, 8, &flat::ops, nullptr);
	ASSERT_NE(d, nullptr);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(irq_find_mapping(d, 8 + i), (unsigned int)(base + i));
	EXPECT_EQ(irq_find_mapping(d, 7), 0u);
	// Disposing removes the association and frees the descriptor, so there is no separate free of
	// the four numbers.
	for (int i = 0; i < 4; i++)
		irq_dispose_mapping(base + i);
	irq_domain_remove(d);

	/* A simple domain allocates its own, or says they were there. */
	base = irq_alloc_descs(-1, 2000, 2, NUMA_NO_NODE);
	LogCapture log;
	// Its own attempt to allocate at base fails because the numbers are taken; it logs that and
	// associates them all the same. Hardware numbers start at 0 here, so base + 1 belongs to 1.
	d = irq_domain_create_simple(nullptr, 2, base, &flat::ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_NE(log.text().find("irq: Cannot allocate irq_descs @ IRQ" + std::to_string(base) +
				  ", assuming pre-allocated\n"),
		  std::string::npos);
	EXPECT_EQ(irq_find_mapping(d, 1), (unsigned int)base + 1);
	irq_dispose_mapping(base);
	irq_dispose_mapping(base + 1);
	irq_domain_remove(d);
}

/* ---- hierarchies ---- */

namespace tree {

Log calls;
// Three separate chips, so that a test can tell by address which level filled in a record.
const struct irq_chip root_chip = fake_chip::make("root");
const struct irq_chip mid_chip = fake_chip::make("mid");
const struct irq_chip outer_chip = fake_chip::make("outer");

/* What the levels do when asked; tests change it. */
struct Behaviour {
	// An error to return instead of allocating; 0 lets the root level go ahead.
	int root_alloc = 0;
	// The error with which only the middle level refuses activation.
	int mid_activate = 0;
	// The outer level then cuts the middle one off instead of allocating it.
	bool outer_disconnects_mid = false;
	bool outer_allocates_parent = true; /* not when pushed on a live line */
	bool outer_leaves_chip_empty = false;
	bool mid_leaves_chip_empty = false;
} behave;

std::string name_of(struct irq_domain *d) { return d->name; }

void note(struct irq_domain *d, const char *what, unsigned int virq, unsigned int n = 1)
{
	// A count of 1 is left out: two interrupts from 40 give "ROOT alloc 40+2", one gives "ROOT
	// alloc 40". Tests rely on this to see whether a callback got a range or a single interrupt.
	calls.push_back(name_of(d) + " " + what + " " + std::to_string(virq) + (n == 1 ? "" : "+" + std::to_string(n)));
}

int root_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	// Noted before the possible refusal, so a failed attempt appears in the log as well.
	note(d, "alloc", virq, n);
	if (behave.root_alloc)
		return behave.root_alloc;
	// The hardware number depends on the interrupt number, so it differs for each: interrupt 20
	// gets 0x30 + 20 = 68.
	for (unsigned int i = 0; i < n; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 0x30 + virq + i, &root_chip, nullptr);
	return 0;
}

int mid_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	// The parent goes first, which is why the log shows the levels from the root up. A failure
	// below is noted and passed on before this level sets anything.
	int ret = irq_domain_alloc_irqs_parent(d, virq, n, arg);

	note(d, "alloc", virq, n);
	if (ret)
		return ret;
	// Hardware numbers start at 100 in each call. They lie beyond the linear map of four entries
	// and so end up in the tree. The flow handler set here is later replaced by the outer level's.
	for (unsigned int i = 0; i < n; i++)
		irq_domain_set_info(d, virq + i, 100 + i, behave.mid_leaves_chip_empty ? nullptr : &mid_chip,
				    nullptr, handle_fasteoi_irq, nullptr, "fasteoi");
	// irq_domain_set_info puts no_irq_chip in place of a null chip, so a truly empty one has to be
	// written afterwards.
	if (behave.mid_leaves_chip_empty)
		for (unsigned int i = 0; i < n; i++)
			irq_domain_get_irq_data(d, virq + i)->chip = nullptr;
	return 0;
}

int outer_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	int ret = 0;

	// Three ways to treat the parent: cut it off, allocate it, or leave it alone because it is
	// already live when this level is pushed on.
	if (behave.outer_disconnects_mid) {
		for (unsigned int i = 0; i < n; i++)
			irq_domain_disconnect_hierarchy(d->parent, virq + i);
	} else if (behave.outer_allocates_parent) {
		ret = irq_domain_alloc_irqs_parent(d, virq, n, arg);
	}
	note(d, "alloc", virq, n);
	if (ret)
		return ret;
	// The argument is the specifier, and its first cell gives the hardware number of the first
	// interrupt: 2 for a pair means 2 and 3. This level runs last, so its edge handler is the one
	// that stays.
	for (unsigned int i = 0; i < n; i++)
		irq_domain_set_info(d, virq + i, ((struct irq_fwspec *)arg)->param[0] + i,
				    behave.outer_leaves_chip_empty ? nullptr : &outer_chip, nullptr, handle_edge_irq,
				    nullptr, "edge");
	// The outer level's record is the one embedded in the descriptor, so the plain lookup by
	// interrupt number reaches it.
	if (behave.outer_leaves_chip_empty)
		for (unsigned int i = 0; i < n; i++)
			irq_get_irq_data(virq + i)->chip = nullptr;
	return 0;
}

void free_root(struct irq_domain *d, unsigned int virq, unsigned int n)
{
	// Noted before the common helper, which clears this level and goes on to the parent. The same
	// order in all three callbacks makes the log run from the outside in.
	note(d, "free", virq, n);
	irq_domain_free_irqs_common(d, virq, n);
}

void free_mid(struct irq_domain *d, unsigned int virq, unsigned int n)
{
	note(d, "free", virq, n);
	irq_domain_free_irqs_common(d, virq, n);
}

void free_outer(struct irq_domain *d, unsigned int virq, unsigned int n)
{
	note(d, "free", virq, n);
	// The top variant also clears the flow handler and its data, which belong to the interrupt as
	// a whole, and then does what the common one does.
	irq_domain_free_irqs_top(d, virq, n);
}

int activate(struct irq_domain *d, struct irq_data *irqd, bool reserve)
{
	note(d, "activate", irqd->irq);
	// All levels share this function. The middle one is recognised as the domain that has a parent
	// without a parent of its own; the others succeed.
	return d->parent && !d->parent->parent ? behave.mid_activate : 0;
}

void deactivate(struct irq_domain *d, struct irq_data *irqd) { note(d, "deactivate", irqd->irq); }

const struct irq_domain_ops root_ops = {
	.alloc = root_alloc, .free = free_root, .activate = activate, .deactivate = deactivate};
const struct irq_domain_ops mid_ops = {.alloc = mid_alloc, .free = free_mid, .activate = activate, .deactivate = deactivate};
// Only the outer level translates specifiers, since firmware mappings enter the hierarchy there.
const struct irq_domain_ops outer_ops = {.alloc = outer_alloc,
					.free = free_outer,
					.activate = activate,
					.deactivate = deactivate,
					.translate = irq_domain_translate_twocell};

} // namespace tree

// Builds ROOT, MID and OUTER anew for each test, with an empty call log and default behaviour.
// Each test has to free its own interrupts, because TearDown expects the three domains to be
// empty.
class Hierarchy : public ::testing::Test {
protected:
	void SetUp() override
	{
		tree::calls.clear();
		tree::behave = tree::Behaviour();
		// From the root outwards, because each domain needs its parent at creation.
		root_ = Make("ROOT", nullptr, &tree::root_ops);
		mid_ = Make("MID", root_, &tree::mid_ops);
		outer_ = Make("OUTER", mid_, &tree::outer_ops);
	}
	void TearDown() override
	{
		// The reverse order of creation, so that no domain loses its parent while it still exists.
		for (struct irq_domain *d : {outer_, mid_, root_}) {
			EXPECT_EQ(d->mapcount, 0u) << d->name;
			// Read before the removal, after which d may no longer be used.
			struct fwnode_handle *node = d->fwnode;
			irq_domain_remove(d);
			irq_domain_free_fwnode(node);
		}
	}
	static struct irq_domain *Make(const char *name, struct irq_domain *parent, const struct irq_domain_ops *ops)
	{
		// A linear map of four entries: 0 to 3 go there, higher hardware numbers to the tree.
		struct irq_domain *d = irq_domain_create_hierarchy(parent, 0, 4, irq_domain_alloc_named_fwnode(name), ops,
								   nullptr);
		EXPECT_NE(d, nullptr);
		return d;
	}
	/* The outer level's argument: a specifier of its hardware number. */
	struct irq_fwspec *FwSpec(unsigned int hw)
	{
		// The returned pointer refers to this one member, so it stays valid during the allocation
		// but is overwritten by the next call.
		spec_ = {};
		spec_.param_count = 1;
		spec_.param[0] = hw;
		return &spec_;
	}
	int Alloc(unsigned int n, unsigned int hw = 2)
	{
		// The -1 lets the core pick the interrupt numbers, and false tells it to allocate the
		// descriptors itself.
		return __irq_domain_alloc_irqs(outer_, -1, n, NUMA_NO_NODE, FwSpec(hw), false, nullptr);
	}
	// Builds a log line for a single interrupt in the form that note writes.
	std::string Calls(const char *what, int virq) { return std::string(what) + " " + std::to_string(virq); }

	struct irq_domain *root_, *mid_, *outer_;
	struct irq_fwspec spec_;
};

TEST_F(Hierarchy, AllocationBuildsOneLevelPerDomainFromTheRootUp)
{
	int virq = Alloc(2);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(outer_->root, root_);
	EXPECT_EQ(mid_->root, root_);
	// One call per level with the whole pair, root first, since each level allocates its parent
	// before itself.
	EXPECT_EQ(tree::calls, (Log{"ROOT alloc " + std::to_string(virq) + "+2", "MID alloc " + std::to_string(virq) + "+2",
				    "OUTER alloc " + std::to_string(virq) + "+2"}));

	for (int i = 0; i < 2; i++) {
		unsigned int irq = (unsigned int)(virq + i);
		// The descriptor holds the outermost record, and parent_data leads inwards to the root,
		// where the chain ends.
		struct irq_data *outer = irq_get_irq_data(irq);
		struct irq_data *mid = outer->parent_data;
		struct irq_data *root = mid->parent_data;

		EXPECT_EQ(outer->domain, outer_);
		EXPECT_EQ(mid->domain, mid_);
		EXPECT_EQ(root->domain, root_);
		EXPECT_EQ(root->parent_data, nullptr);
		EXPECT_EQ(outer->chip, &tree::outer_chip);
		EXPECT_EQ(mid->chip, &tree::mid_chip);
		EXPECT_EQ(root->chip, &tree::root_chip);
		EXPECT_EQ(outer->hwirq, 2u + i);
		EXPECT_EQ(mid->hwirq, 100u + i);
		EXPECT_EQ(root->hwirq, 0x30u + irq);
		EXPECT_EQ(mid->irq, irq);
		// The three records describe one interrupt, so they share the common part.
		EXPECT_EQ(root->common, outer->common);
		/* Each domain finds the interrupt by its own number. */
		EXPECT_EQ(irq_find_mapping(outer_, 2 + i), irq);
		// The same interrupt goes by three hardware numbers, one per domain. For the first of the
		// pair these are 2 in OUTER, 100 in MID and 0x30 plus the interrupt number in ROOT.
		EXPECT_EQ(irq_find_mapping(mid_, 100 + i), irq);
		EXPECT_EQ(irq_find_mapping(root_, 0x30 + irq), irq);
		EXPECT_EQ(irq_domain_get_irq_data(mid_, irq), mid);
		// The middle level had set handle_fasteoi_irq, so this shows that the outer level had the
		// last word.
		EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_edge_irq);
		EXPECT_STREQ(irq_to_desc(irq)->name, "edge");
	}
	EXPECT_EQ(root_->mapcount, 2u);

	/* Freed one interrupt per call, level by level from the outside. */
	tree::calls.clear();
	irq_domain_free_irqs(virq, 2);
	const std::string a = std::to_string(virq), b = std::to_string(virq + 1);
	// Allocation passed the pair in one call; here the log has no "+2", and the first interrupt is
	// freed on all levels before the second is begun.
	EXPECT_EQ(tree::calls, (Log{"OUTER free " + a, "MID free " + a, "ROOT free " + a, "OUTER free " + b,
				    "MID free " + b, "ROOT free " + b}));
	EXPECT_EQ(irq_to_desc(virq), nullptr);
	EXPECT_EQ(irq_find_mapping(root_, 0x30 + virq), 0u);
}

TEST_F(Hierarchy, FreeingARangeFreesEachInterruptAlone)
{
	// Hardware numbers 2 to 5, so the range spans the linear map and the tree.
	int virq = Alloc(4);
	ASSERT_GT(virq, 0);
	tree::calls.clear();
	irq_domain_free_irqs(virq, 4);
	int outer_frees = 0;
	for (const std::string &c : tree::calls) {
		EXPECT_EQ(c.find('+'), std::string::npos) << c; /* count 1 each */
		// Searching backwards from position 0 can only match at the start, so this adds one for
		// each line that begins with the text.
		outer_frees += c.rfind("OUTER free", 0) == 0;
	}
	EXPECT_EQ(outer_frees, 4);
}

// The root has to be ready before the levels that feed it, and stays active until they are off.
// After a refusal, the levels already activated are taken back.
TEST_F(Hierarchy, ActivationProgramsTheRootFirstAndUndoesAFailure)
{
	int virq = Alloc(1);
	ASSERT_GT(virq, 0);
	struct irq_data *d = irq_get_irq_data(virq);

	tree::calls.clear();
	ASSERT_EQ(irq_domain_activate_irq(d, false), 0);
	EXPECT_TRUE(irqd_is_activated(d));
	/* Once activated, nothing more to do. */
	ASSERT_EQ(irq_domain_activate_irq(d, false), 0);
	irq_domain_deactivate_irq(d);
	irq_domain_deactivate_irq(d);
	EXPECT_FALSE(irqd_is_activated(d));
	// Both calls were made twice, yet each level appears once in each direction: the activated
	// state makes the repeats do nothing.
	EXPECT_EQ(tree::calls, (Log{Calls("ROOT activate", virq), Calls("MID activate", virq), Calls("OUTER activate", virq),
				    Calls("OUTER deactivate", virq), Calls("MID deactivate", virq),
				    Calls("ROOT deactivate", virq)}));

	tree::calls.clear();
	tree::behave.mid_activate = -ENOSPC;
	EXPECT_EQ(irq_domain_activate_irq(d, false), -ENOSPC);
	EXPECT_FALSE(irqd_is_activated(d));
	// The root was active when the middle level refused, so it alone is deactivated; the outer
	// level was not reached.
	EXPECT_EQ(tree::calls,
		  (Log{Calls("ROOT activate", virq), Calls("MID activate", virq), Calls("ROOT deactivate", virq)}));
	irq_domain_free_irqs(virq, 1);
}

TEST_F(Hierarchy, FailedAllocationLeavesNothingBehind)
{
	/* Where the next three numbers would go. */
	const int next = irq_alloc_descs(-1, 1, 3, NUMA_NO_NODE);
	ASSERT_GT(next, 0);
	// The run was taken only to learn its place. Given back at once, it is where the allocation of
	// three below would land, so a leftover descriptor can be found there.
	irq_free_descs(next, 3);
	auto none_left = [next] {
		for (int i = 0; i < 3; i++)
			if (irq_to_desc(next + i))
				return false;
		return true;
	};

	tree::behave.root_alloc = -ENOSPC;
	// The innermost level fails, and all outer ones have to hand its error on.
	EXPECT_EQ(Alloc(3), -ENOSPC);
	EXPECT_TRUE(none_left());
	EXPECT_EQ(root_->mapcount, 0u);

	/* A level that sets no chip makes the chain invalid. */
	tree::behave = tree::Behaviour();
	tree::behave.outer_leaves_chip_empty = true;
	EXPECT_EQ(Alloc(1), -EINVAL);
	// Reset first, so that this case tests an empty chip in the middle of the chain alone.
	tree::behave = tree::Behaviour();
	tree::behave.mid_leaves_chip_empty = true;
	EXPECT_EQ(Alloc(1), -EINVAL);
	EXPECT_TRUE(none_left());

	/* No domain, and no default one either (the architecture's root
	 * domain is the default once it boots). */
	struct irq_domain *saved_default = irq_get_default_host();
	// A null domain falls back to the default one, so the default has to be taken away to reach
	// the refusal. It is put back afterwards for the other tests.
	irq_set_default_host(nullptr);
	LogCapture log;
	EXPECT_EQ(irq_domain_alloc_irqs(nullptr, 1, NUMA_NO_NODE, nullptr), -EINVAL);
	EXPECT_NE(log.text().find("domain is NULL; cannot allocate IRQ"), std::string::npos);
	irq_set_default_host(saved_default);
}

TEST_F(Hierarchy, DisconnectedLevelsAreTrimmed)
{
	// The outer level now stands alone: MID and ROOT are not allocated, and their records have to
	// be cut from the chain.
	tree::behave.outer_disconnects_mid = true;
	LogCapture log;
	int virq = Alloc(1);
	ASSERT_GT(virq, 0);
	EXPECT_NE(log.text().find("irq: IRQ" + std::to_string(virq) + ": trimming hierarchy from MID\n"),
		  std::string::npos);
	struct irq_data *d = irq_get_irq_data(virq);
	EXPECT_EQ(d->domain, outer_);
	// Nothing hangs below the outer record any more, and the zero counts show that the trimmed
	// domains did not enter the interrupt.
	EXPECT_EQ(d->parent_data, nullptr);
	EXPECT_EQ(irq_find_mapping(outer_, 2), (unsigned int)virq);
	EXPECT_EQ(mid_->mapcount, 0u);
	EXPECT_EQ(root_->mapcount, 0u);
	irq_domain_free_irqs(virq, 1);
}

TEST_F(Hierarchy, ReallocationUsesTheCallersDescriptors)
{
	int virq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(virq, 0);
	// The first attempt has to fail so that the cleanup can be seen: with the realloc argument
	// true, the descriptor belongs to the caller and must survive.
	tree::behave.root_alloc = -EIO;
	EXPECT_EQ(__irq_domain_alloc_irqs(outer_, virq, 1, NUMA_NO_NODE, FwSpec(3), true, nullptr), -EIO);
	/* Not this call's to free. */
	EXPECT_NE(irq_to_desc(virq), nullptr);
	tree::behave.root_alloc = 0;
	// The same descriptor is usable after the failure, and the call returns its number and not a
	// new one.
	EXPECT_EQ(__irq_domain_alloc_irqs(outer_, virq, 1, NUMA_NO_NODE, FwSpec(3), true, nullptr), virq);
	EXPECT_EQ(irq_find_mapping(outer_, 3), (unsigned int)virq);
	irq_domain_free_irqs(virq, 1);
}

TEST_F(Hierarchy, FirmwareSpecifierAllocatesInTheHierarchy)
{
	struct irq_fwspec fwspec = {};
	// Only the outer domain's node is named; the levels below it are reached through the parent
	// links.
	fwspec.fwnode = outer_->fwnode;
	fwspec.param_count = 2;
	fwspec.param[0] = 11;
	fwspec.param[1] = IRQ_TYPE_EDGE_FALLING;
	// The specifier itself becomes the argument of the alloc callbacks, so outer_alloc takes 11
	// from its first cell. The trigger type comes from the second cell.
	unsigned int virq = irq_create_fwspec_mapping(&fwspec);
	ASSERT_GT(virq, 0u);
	EXPECT_EQ(irq_get_trigger_type(virq), (u32)IRQ_TYPE_EDGE_FALLING);
	EXPECT_EQ(irq_get_irq_data(virq)->parent_data->domain, mid_);
	irq_dispose_mapping(virq);
	// No separate free is needed: in a hierarchy, disposing of the mapping releases the descriptor
	// as well.
	EXPECT_EQ(irq_to_desc(virq), nullptr);
}

TEST_F(Hierarchy, PushAndPopAnOuterLevel)
{
	/* A two-level interrupt of the middle domain. */
	int virq = __irq_domain_alloc_irqs(mid_, -1, 1, NUMA_NO_NODE, FwSpec(0), false, nullptr);
	ASSERT_GT(virq, 0);
	// The record inside the descriptor keeps its address through push and pop while its contents
	// change hands, so this pointer can be compared throughout.
	struct irq_data *embedded = irq_get_irq_data(virq);
	ASSERT_EQ(embedded->domain, mid_);

	// A domain can be pushed only if its parent is the interrupt's current outermost domain, which
	// is MID here.
	EXPECT_EQ(irq_domain_push_irq(root_, virq, FwSpec(9)), -EINVAL); /* not the parent of the outer level */
	// MID and ROOT already hold this interrupt, so the outer level must not allocate them again.
	tree::behave.outer_allocates_parent = false;
	ASSERT_EQ(irq_domain_push_irq(outer_, virq, FwSpec(9)), 0);
	EXPECT_EQ(embedded->domain, outer_);
	EXPECT_EQ(embedded->hwirq, 9u);
	// The embedded record now describes OUTER, and what it held for MID, hardware number 100
	// included, has moved to a newly allocated record.
	ASSERT_NE(embedded->parent_data, nullptr);
	EXPECT_EQ(embedded->parent_data->domain, mid_);
	EXPECT_EQ(embedded->parent_data->hwirq, 100u);
	/* The middle domain's entry follows its level into the new record. */
	EXPECT_EQ(irq_domain_get_irq_data(mid_, virq), embedded->parent_data);
	// The tree stores record pointers. Had the entry not been moved, a lookup in MID would arrive
	// at the outer level's data.
	EXPECT_EQ(radix_tree_lookup(&mid_->revmap_tree, 100), embedded->parent_data);
	EXPECT_EQ(irq_find_mapping(mid_, 100), (unsigned int)virq);
	EXPECT_EQ(irq_find_mapping(outer_, 9), (unsigned int)virq);

	EXPECT_EQ(irq_domain_pop_irq(mid_, virq), -EINVAL); /* not the outer level */
	tree::calls.clear();
	ASSERT_EQ(irq_domain_pop_irq(outer_, virq), 0);
	// Only the outer level is freed; the middle and root levels stay allocated, as the interrupt
	// lives on.
	EXPECT_EQ(tree::calls, (Log{Calls("OUTER free", virq)}));
	EXPECT_EQ(embedded->domain, mid_);
	EXPECT_EQ(embedded->hwirq, 100u);
	// MID's data has moved back into the embedded record, and its tree entry has to follow once
	// more.
	EXPECT_EQ(radix_tree_lookup(&mid_->revmap_tree, 100), embedded);
	EXPECT_EQ(irq_find_mapping(outer_, 9), 0u);
	irq_domain_free_irqs(virq, 1);
}

TEST(Decoders, CellsAndSpecifiers)
{
	// The second cell has a bit above the four type bits: 0x14 & 0xf = 4, so the decoders that use
	// it must give 4.
	const u32 cells[] = {7, 0x14};
	unsigned long hw = 0;
	// A value that none of the decoders returns, so a type left unwritten would show.
	unsigned int type = 99;

	EXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(hw, 7u);
	EXPECT_EQ(type, (unsigned int)IRQ_TYPE_NONE);
	// The type cell is optional for this decoder: two cells give type 4, and one cell gives no
	// type, not the 4 left from before.
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(type, 4u);
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	EXPECT_EQ(type, (unsigned int)IRQ_TYPE_NONE);
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(type, 4u);

	struct irq_fwspec fwspec = {};
	fwspec.param_count = 2;
	fwspec.param[0] = 5;
	fwspec.param[1] = IRQ_TYPE_LEVEL_LOW;
	EXPECT_EQ(irq_domain_translate_twocell(nullptr, &fwspec, &hw, &type), 0);
	EXPECT_EQ(hw, 5u);
	EXPECT_EQ(type, (unsigned int)IRQ_TYPE_LEVEL_LOW);
	// A second cell is allowed but ignored, so the type falls back to none.
	EXPECT_EQ(irq_domain_translate_onecell(nullptr, &fwspec, &hw, &type), 0);
	EXPECT_EQ(type, (unsigned int)IRQ_TYPE_NONE);

	LogCapture log;
	// Each call is one cell short of its minimum, which is one cell or two depending on the
	// decoder. The log is checked once for the whole group.
	EXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 0, &hw, &type), -EINVAL);
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 0, &hw, &type), -EINVAL);
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 1, &hw, &type), -EINVAL);
	fwspec.param_count = 1;
	EXPECT_EQ(irq_domain_translate_twocell(nullptr, &fwspec, &hw, &type), -EINVAL);
	fwspec.param_count = 0;
	EXPECT_EQ(irq_domain_translate_onecell(nullptr, &fwspec, &hw, &type), -EINVAL);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);

	/* A specifier holds sixteen cells and no more. */
	u32 many[20] = {};
	// The last cell that fits, set so that the check sees the copy reach the end of the specifier.
	many[15] = 15;
	// Twenty cells are offered; the count is cut to 16, so cells 16 to 19 must be dropped and not
	// written past the array.
	of_phandle_args_to_fwspec(nullptr, many, 20, &fwspec);
	EXPECT_EQ(fwspec.param_count, 16);
	EXPECT_EQ(fwspec.param[15], 15u);
}

} // namespace irqdomain_test
