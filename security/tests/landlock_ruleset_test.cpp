// Landlock's rulesets and domains: rule insertion, merging layers into a
// domain, the per-layer intersection of grants, the layer limit and the
// scope decision between nested domains.
#include <gtest/gtest.h>

#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>

#include <vector>

#include "../landlock/landlock.h"

namespace landlock_ruleset_test {

namespace {

// Builds Landlock rulesets over fake objects, merges them into domains and checks the resulting
// layers and decisions. The objects' release callback counts in this variable, which shows when
// the last reference to an object goes. A domain grows by handing the previous one back to stack,
// which consumes both of its arguments. File requests are then decided by walk_allows, which
// clears per-layer bits over a list of objects; ports and scopes are checked with direct calls.
// Tests that count releases must zero the counter first, since it is shared.
int released;

// Entered with the object's lock held, and has to drop it. Clearing underobj first detaches the
// object from what it stood for.
void fake_release(struct landlock_object *object)
{
	object->underobj = nullptr;
	spin_unlock(&object->lock);
	released++;
}

const struct landlock_object_underops fake_underops = {.release = fake_release};
// Only the addresses matter: each index gives an object its own identity. Valid indexes are 0 to
// 7.
int fake_inodes[8];

// The caller owns the returned reference and puts it, even after a rule has taken its own.
struct landlock_object *new_object(int i)
{
	struct landlock_object *object = landlock_create_object(&fake_underops, &fake_inodes[i]);
	EXPECT_FALSE(IS_ERR(object));
	return object;
}

// Borrows the object and takes no reference, so the caller's must last while the id is in use.
struct landlock_id inode_id(struct landlock_object *object)
{
	return {.key = {.object = object}, .type = LANDLOCK_KEY_INODE};
}

// The port must already be in network byte order; callers convert with htons.
struct landlock_id port_id(u16 port_be) { return {.key = {.data = port_be}, .type = LANDLOCK_KEY_NET_PORT}; }

// Insertion changes the ruleset's rules, so it runs under the ruleset's lock.
int insert(struct landlock_ruleset *ruleset, struct landlock_id id, access_mask_t access)
{
	mutex_lock(&ruleset->lock);
	int err = landlock_insert_rule(ruleset, id, access);
	mutex_unlock(&ruleset->lock);
	return err;
}

// Stacks a ruleset onto dom (which it consumes); the new domain.
struct landlock_ruleset *stack(struct landlock_ruleset *dom, struct landlock_ruleset *ruleset)
{
	// The merge builds a new domain and leaves both inputs alone, which is why both can be put
	// afterwards. For a first layer dom is null, for the merge as well as for the put.
	struct landlock_ruleset *new_dom = landlock_merge_ruleset(dom, ruleset);
	EXPECT_FALSE(IS_ERR(new_dom));
	landlock_put_ruleset(dom);
	landlock_put_ruleset(ruleset);
	// Turns an error pointer into null, so callers can test the result with a plain null check.
	return IS_ERR(new_dom) ? nullptr : new_dom;
}

// Whether the domain grants every right of request on a walk that meets
// the rules of the given objects (a file, then its ancestors).
bool walk_allows(const struct landlock_ruleset *dom, access_mask_t request,
		 const std::vector<struct landlock_object *> &walk)
{
	// For each requested right, one bit per layer that still has to grant it.
	layer_masks_fs_t masks;
	access_mask_t handled = landlock_init_layer_masks(dom, request, &masks, LANDLOCK_KEY_INODE);

	// No layer handles any of the requested rights, so there is nothing to grant.
	if (!handled)
		return true;
	// The masks carry over from object to object, so a layer satisfied on the file stays satisfied
	// on its ancestors. The walk ends with success as soon as no bit is left; an object without a
	// rule clears nothing.
	for (struct landlock_object *object : walk)
		if (landlock_unmask_layers(landlock_find_rule(dom, inode_id(object)), handled, &masks,
					   LANDLOCK_NUM_ACCESS_FS))
			return true;
	return false;
}

constexpr access_mask_t R = LANDLOCK_ACCESS_FS_READ_FILE, W = LANDLOCK_ACCESS_FS_WRITE_FILE,
			X = LANDLOCK_ACCESS_FS_EXECUTE, REFER = LANDLOCK_ACCESS_FS_REFER;

// A ruleset that handles nothing is refused with -ENOMSG, while a scope alone is enough to make
// one. Before any merge it already counts as one layer.
TEST(RulesetTest, CreateRefusesEmpty)
{
	EXPECT_EQ(PTR_ERR(landlock_create_ruleset(0, 0, 0)), -ENOMSG);
	struct landlock_ruleset *ruleset = landlock_create_ruleset(0, 0, LANDLOCK_SCOPE_SIGNAL);
	ASSERT_FALSE(IS_ERR(ruleset));
	EXPECT_EQ(ruleset->num_layers, 1u);
	EXPECT_EQ(ruleset->access_masks[0].scope, LANDLOCK_SCOPE_SIGNAL);
	landlock_put_ruleset(ruleset);
}

// The second insertion widens the existing entry, R then W giving R | W, instead of adding a rule
// or a layer.
TEST(RulesetTest, SameObjectTwiceIsOneRule)
{
	struct landlock_object *dir = new_object(0);
	struct landlock_ruleset *ruleset = landlock_create_ruleset(R | W, 0, 0);

	ASSERT_EQ(insert(ruleset, inode_id(dir), R), 0);
	ASSERT_EQ(insert(ruleset, inode_id(dir), W), 0);
	EXPECT_EQ(ruleset->num_rules, 1u);
	const struct landlock_rule *rule = landlock_find_rule(ruleset, inode_id(dir));
	ASSERT_NE(rule, nullptr);
	EXPECT_EQ(rule->num_layers, 1u);
	// Level 0 marks a rule in a ruleset not yet merged; in a domain the levels start at 1.
	EXPECT_EQ(rule->layers[0].level, 0);
	EXPECT_EQ(rule->layers[0].access, R | W);

	// The test and the rule each hold a reference. One release after the ruleset goes shows that
	// the second insertion left no extra one behind.
	released = 0;
	landlock_put_object(dir);
	EXPECT_EQ(released, 0) << "the rule still holds the object";
	landlock_put_ruleset(ruleset);
	EXPECT_EQ(released, 1);
}

// A rule named by the parent and the new ruleset holds the parent's entry
// first; one named by either alone keeps only its own.
TEST(RulesetTest, MergeOrdersLayers)
{
	struct landlock_object *both = new_object(0), *parent_only = new_object(1), *new_only = new_object(2);
	struct landlock_ruleset *first = landlock_create_ruleset(R | W, 0, 0);
	ASSERT_EQ(insert(first, inode_id(both), R), 0);
	ASSERT_EQ(insert(first, inode_id(parent_only), W), 0);
	struct landlock_ruleset *dom = stack(nullptr, first);
	struct landlock_ruleset *second = landlock_create_ruleset(R, 0, 0);
	// The ruleset handles only R, yet the rule keeps R | X as inserted; the check on layers[1]
	// below relies on that.
	ASSERT_EQ(insert(second, inode_id(both), R | X), 0);
	ASSERT_EQ(insert(second, inode_id(new_only), R), 0);
	dom = stack(dom, second);
	ASSERT_NE(dom, nullptr);

	EXPECT_EQ(dom->num_layers, 2u);
	EXPECT_EQ(dom->num_rules, 3u);
	// Indexed from 0 while levels count from 1, so level 1 is found at index 0.
	EXPECT_EQ(dom->access_masks[0].fs, R | W);
	EXPECT_EQ(dom->access_masks[1].fs, R);
	ASSERT_NE(dom->hierarchy, nullptr);
	EXPECT_NE(dom->hierarchy->parent, nullptr);

	const struct landlock_rule *rule = landlock_find_rule(dom, inode_id(both));
	ASSERT_NE(rule, nullptr);
	ASSERT_EQ(rule->num_layers, 2u);
	EXPECT_EQ(rule->layers[0].level, 1);
	EXPECT_EQ(rule->layers[0].access, R);
	EXPECT_EQ(rule->layers[1].level, 2);
	EXPECT_EQ(rule->layers[1].access, R | X);
	rule = landlock_find_rule(dom, inode_id(parent_only));
	ASSERT_NE(rule, nullptr);
	ASSERT_EQ(rule->num_layers, 1u);
	EXPECT_EQ(rule->layers[0].level, 1);
	rule = landlock_find_rule(dom, inode_id(new_only));
	ASSERT_NE(rule, nullptr);
	ASSERT_EQ(rule->num_layers, 1u);
	EXPECT_EQ(rule->layers[0].level, 2);

	for (struct landlock_object *object : {both, parent_only, new_only})
		landlock_put_object(object);
	// Reset after the test's own puts: an object freed too early would make the final count fall
	// short of 3.
	released = 0;
	landlock_put_ruleset(dom);
	EXPECT_EQ(released, 3);
}

// The intersection: every layer that handles a right must grant it through
// some rule on the walk; rights no layer handles pass.
TEST(RulesetTest, LayerIntersection)
{
	struct Layer {
		access_mask_t handled;
		access_mask_t on_file, on_parent; // grants; 0: no rule
	};
	// Trace "second layer handles it without rule": R starts with the bits of layers 1 and 2 set.
	// The file's rule clears the bit of layer 1. The parent's rule is from layer 2 but grants only
	// W, so that bit stays and R is denied. The reparenting rows show that REFER is denied by a
	// layer that doesn't name it, whereas W passes a layer that handles only R.
	struct Case {
		const char *what;
		std::vector<Layer> layers;
		access_mask_t request;
		bool allowed;
	} cases[] = {
		{"one layer grants on the file", {{R, R, 0}}, R, true},
		{"one layer grants on an ancestor", {{R, 0, R}}, R, true},
		{"handled, no rule anywhere", {{R, 0, 0}}, R, false},
		{"not handled by any layer", {{R, 0, 0}}, W, true},
		{"rights from two rules of one layer", {{R | W, R, W}}, R | W, true},
		{"one of two requested rights missing", {{R | W, R, 0}}, R | W, false},
		{"second layer grants more, first denies", {{R | W, R, 0}, {R | W, R | W, 0}}, R | W, false},
		{"both layers grant, on different objects", {{R, R, 0}, {R, 0, R}}, R, true},
		{"second layer does not handle it", {{R, R, 0}, {W, 0, 0}}, R, true},
		{"second layer handles it without rule", {{R, R, 0}, {R | W, 0, W}}, R, false},
		{"reparenting denied though never named", {{R, R, R}}, REFER, false},
		{"reparenting granted when named", {{R | REFER, 0, R | REFER}}, REFER, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct landlock_object *file = new_object(0), *parent = new_object(1);
		struct landlock_ruleset *dom = nullptr;

		// Stacked in table order, so the first entry becomes level 1.
		for (const Layer &l : c.layers) {
			struct landlock_ruleset *ruleset = landlock_create_ruleset(l.handled, 0, 0);
			if (l.on_file) {
				ASSERT_EQ(insert(ruleset, inode_id(file), l.on_file), 0);
			}
			if (l.on_parent) {
				ASSERT_EQ(insert(ruleset, inode_id(parent), l.on_parent), 0);
			}
			dom = stack(dom, ruleset);
		}
		EXPECT_EQ(walk_allows(dom, c.request, {file, parent}), c.allowed);
		landlock_put_object(file);
		landlock_put_object(parent);
		landlock_put_ruleset(dom);
	}
}

// Covers both ends of the port range, a port without a rule, and a right that no layer handles.
TEST(RulesetTest, PortRulesAndMasks)
{
	constexpr access_mask_t BIND = LANDLOCK_ACCESS_NET_BIND_TCP, CONNECT = LANDLOCK_ACCESS_NET_CONNECT_TCP;
	struct landlock_ruleset *ruleset = landlock_create_ruleset(0, CONNECT, 0);

	// Unhandled rights are widened in before insertion, as the call does.
	ASSERT_EQ(landlock_append_net_rule(ruleset, 0, CONNECT), 0);
	ASSERT_EQ(landlock_append_net_rule(ruleset, 65535, CONNECT), 0);
	struct landlock_ruleset *dom = stack(nullptr, ruleset);

	layer_mask_t masks[LANDLOCK_NUM_ACCESS_NET];
	// Returning 0 means that no layer handles binding, so a bind request would need no rule.
	EXPECT_EQ(landlock_init_layer_masks(dom, BIND, &masks, LANDLOCK_KEY_NET_PORT), 0);
	access_mask_t handled = landlock_init_layer_masks(dom, CONNECT, &masks, LANDLOCK_KEY_NET_PORT);
	EXPECT_EQ(handled, CONNECT);
	// Index 1 is the bit position of the connect right; the value 1 is the bit of the first and
	// only layer.
	EXPECT_EQ(masks[1], 1);
	for (u16 port : {0, 65535}) {
		// Unmasking clears bits in place, so the masks are set up afresh for each port; otherwise
		// a port could pass on the grants of the one before.
		landlock_init_layer_masks(dom, CONNECT, &masks, LANDLOCK_KEY_NET_PORT);
		const struct landlock_rule *rule = landlock_find_rule(dom, port_id(htons(port)));
		EXPECT_TRUE(landlock_unmask_layers(rule, handled, &masks, LANDLOCK_NUM_ACCESS_NET)) << port;
	}
	landlock_init_layer_masks(dom, CONNECT, &masks, LANDLOCK_KEY_NET_PORT);
	// No rule names port 80, so the layer's bit stays set and the request is refused.
	EXPECT_FALSE(landlock_unmask_layers(landlock_find_rule(dom, port_id(htons(80))), handled, &masks,
					    LANDLOCK_NUM_ACCESS_NET));
	landlock_put_ruleset(dom);
}

// Sixteen layers stack; the seventeenth is refused and changes nothing.
TEST(RulesetTest, SeventeenthLayerRefused)
{
	struct landlock_ruleset *dom = nullptr;

	for (int i = 0; i < LANDLOCK_MAX_NUM_LAYERS; i++)
		dom = stack(dom, landlock_create_ruleset(R, 0, 0));
	ASSERT_NE(dom, nullptr);
	EXPECT_EQ(dom->num_layers, 16u);
	struct landlock_ruleset *ruleset = landlock_create_ruleset(R, 0, 0);
	// Calls the merge directly, since stack would report the expected error as a failure and put
	// both inputs.
	EXPECT_EQ(PTR_ERR(landlock_merge_ruleset(dom, ruleset)), -E2BIG);
	EXPECT_EQ(dom->num_layers, 16u);
	// Still one reference: the refused merge kept none on the old domain.
	EXPECT_EQ(refcount_read(&dom->usage), 1);
	landlock_put_ruleset(ruleset);
	landlock_put_ruleset(dom);
}

// A client is refused when one of its scoping layers does not hold the
// server; a server without a domain is outside every layer.
TEST(RulesetTest, ScopeBetweenDomains)
{
	constexpr access_mask_t SIG = LANDLOCK_SCOPE_SIGNAL;
	// Stacking consumes a reference to the parent, so one is taken first; the parent stays usable
	// for further children and as a table entry.
	auto child_of = [](struct landlock_ruleset *parent, access_mask_t scope) {
		landlock_get_ruleset(parent);
		return stack(parent, landlock_create_ruleset(R, 0, scope));
	};
	struct landlock_ruleset *scoping = stack(nullptr, landlock_create_ruleset(R, 0, SIG));
	struct landlock_ruleset *plain = stack(nullptr, landlock_create_ruleset(R, 0, 0));
	struct landlock_ruleset *nested = child_of(scoping, 0);
	struct landlock_ruleset *sibling_a = child_of(plain, SIG), *sibling_b = child_of(plain, 0);
	struct landlock_ruleset *nested2 = child_of(scoping, 0);

	// sibling_a to plain is refused: sibling_a's own second layer scopes signals, and plain lies
	// outside that layer. nested to nested2 passes, because the only scoping layer is the first
	// one, which both have in common.
	struct Case {
		const char *what;
		const struct landlock_ruleset *client, *server;
		bool scoped;
	} cases[] = {
		{"own domain", scoping, scoping, false},
		{"nested in own domain", scoping, nested, false},
		{"no domain", scoping, nullptr, true},
		{"unrelated domain", scoping, plain, true},
		{"nested client to its scoping parent", nested, scoping, false},
		{"own layer scopes, parent's domain", sibling_a, plain, true},
		{"own layer scopes, sibling", sibling_a, sibling_b, true},
		{"only the parent scopes: siblings", nested, nested2, false},
		{"client without scoping layers", plain, nullptr, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(domain_is_scoped(c.client, c.server, SIG), c.scoped) << c.what;
	// Each scope is decided separately: this domain scopes signals only, so abstract sockets are
	// not held back even towards a server without a domain.
	EXPECT_FALSE(domain_is_scoped(scoping, nullptr, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET));

	// Each variable owns one reference, whether or not other domains were stacked on it.
	for (struct landlock_ruleset *r : {scoping, plain, nested, sibling_a, sibling_b, nested2})
		landlock_put_ruleset(r);
}

} // namespace

} // namespace landlock_ruleset_test
