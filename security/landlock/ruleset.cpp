// Landlock rulesets and domains: the rule trees, merging a ruleset into a
// new domain, the per-layer access checks, and the objects rules name.
//
// A rule of a domain carries one entry per layer that named its object;
// an access is granted when every layer that handles it has granted it
// through some rule met on the way (a walk up a path may meet several).
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/lockdep.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "landlock.h"

// Builds and frees rulesets and domains, and answers access checks on them. A domain is assembled
// in a fixed order: it is allocated with room for every layer, inherit_parent copies the parent's
// rules and masks, then stack_layer adds the new ruleset as the highest level, which keeps the
// layers of a rule ascending. A check first sets a bit for each layer that must still agree, then
// clears bits as rules grant rights. Rules own references on their inode objects and nested
// domains on their parent's hierarchy record; free_ruleset gives both back.
static struct landlock_ruleset *alloc_ruleset(u32 num_layers)
{
	// The masks trail the structure, 4 bytes per layer, so three layers add 12. Zeroed memory
	// leaves num_rules at 0 and hierarchy null, as a plain ruleset needs.
	size_t size = offsetof(struct landlock_ruleset, access_masks) + num_layers * sizeof(struct access_masks);
	struct landlock_ruleset *ruleset = static_cast<struct landlock_ruleset *>(kzalloc(size, GFP_KERNEL_ACCOUNT));

	if (!ruleset)
		return static_cast<struct landlock_ruleset *>(ERR_PTR(-ENOMEM));
	refcount_set(&ruleset->usage, 1);
	mutex_init(&ruleset->lock);
	ruleset->root_inode = RB_ROOT;
	ruleset->root_net_port = RB_ROOT;
	ruleset->num_layers = num_layers;
	return ruleset;
}

extern "C" struct landlock_ruleset *landlock_create_ruleset(access_mask_t fs_access_mask,
							     access_mask_t net_access_mask, access_mask_t scope_mask)
{
	if (!fs_access_mask && !net_access_mask && !scope_mask)
		return static_cast<struct landlock_ruleset *>(ERR_PTR(-ENOMSG));
	/* The system call has refused wider masks already. */
	WARN_ON_ONCE(net_access_mask & ~LANDLOCK_MASK_ACCESS_NET);
	WARN_ON_ONCE(scope_mask & ~LANDLOCK_MASK_SCOPE);
	struct landlock_ruleset *ruleset = alloc_ruleset(1);
	if (IS_ERR(ruleset))
		return ruleset;
	ruleset->access_masks[0].fs = fs_access_mask;
	ruleset->access_masks[0].net = net_access_mask & LANDLOCK_MASK_ACCESS_NET;
	ruleset->access_masks[0].scope = scope_mask & LANDLOCK_MASK_SCOPE;
	return ruleset;
}

static bool key_holds_object(enum landlock_key_type key_type) { return key_type == LANDLOCK_KEY_INODE; }

static struct rb_root *tree_of(struct landlock_ruleset *ruleset, enum landlock_key_type key_type)
{
	switch (key_type) {
	case LANDLOCK_KEY_INODE:
		return &ruleset->root_inode;
	case LANDLOCK_KEY_NET_PORT:
		return &ruleset->root_net_port;
	}
	WARN_ON_ONCE(1);
	return static_cast<struct rb_root *>(ERR_PTR(-EINVAL));
}

/* A rule for id with the given layers, plus new_layer last when given. */
static struct landlock_rule *create_rule(struct landlock_id id, const struct landlock_layer *layers, u32 num_layers,
					 const struct landlock_layer *new_layer)
{
	u32 new_num_layers = num_layers;

	if (new_layer) {
		// Rule entries are bounded by the same 16 layers as a domain, so a rule that already has
		// 16 cannot take another.
		if (WARN_ON_ONCE(num_layers >= LANDLOCK_MAX_NUM_LAYERS))
			return static_cast<struct landlock_rule *>(ERR_PTR(-E2BIG));
		new_num_layers++;
	}
	size_t size = offsetof(struct landlock_rule, layers) + new_num_layers * sizeof(struct landlock_layer);
	struct landlock_rule *rule = static_cast<struct landlock_rule *>(kzalloc(size, GFP_KERNEL_ACCOUNT));
	if (!rule)
		return static_cast<struct landlock_rule *>(ERR_PTR(-ENOMEM));
	RB_CLEAR_NODE(&rule->node);
	rule->key = id.key;
	if (key_holds_object(id.type))
		/* The caller holds a reference: the count cannot be zero. */
		WARN_ON_ONCE(!landlock_get_object(id.key.object));
	rule->num_layers = new_num_layers;
	memcpy(rule->layers, layers, num_layers * sizeof(*layers));
	if (new_layer)
		rule->layers[rule->num_layers - 1] = *new_layer;
	return rule;
}

// A rule does not record its own kind, so key_type must match the tree it came from; a port taken
// for an inode key would be used as an object pointer.
static void drop_rule(struct landlock_rule *rule, enum landlock_key_type key_type)
{
	if (!rule)
		return;
	if (key_holds_object(key_type))
		landlock_put_object(rule->key.object);
	kfree(rule);
}

/* Gives an existing rule one more layer: within a ruleset the level-0
 * rights grow, within a domain a longer copy takes the rule's place. */
static int extend_rule(struct rb_root *root, struct landlock_rule *rule, struct landlock_id id,
		       const struct landlock_layer &layer)
{
	if (layer.level == 0) {
		if (WARN_ON_ONCE(rule->num_layers != 1 || rule->layers[0].level != 0))
			return -EINVAL;
		// Rights for one key add up: 0x1 followed by 0x4 leaves a single layer holding 0x5.
		rule->layers[0].access |= layer.access;
		return 0;
	}
	if (WARN_ON_ONCE(rule->layers[0].level == 0))
		return -EINVAL;
	// The layers are a trailing array, so one more needs a new allocation. The copy takes its own
	// object reference before the old rule drops its one, and a failed allocation leaves the old
	// rule in the tree unchanged.
	struct landlock_rule *longer = create_rule(id, rule->layers, rule->num_layers, &layer);
	if (IS_ERR(longer))
		return PTR_ERR(longer);
	// The key is the same, so the copy can take over the old node's position without rebalancing.
	rb_replace_node(&rule->node, &longer->node, root);
	drop_rule(rule, id.type);
	return 0;
}

/* Adds or extends the rule for id; the caller holds the ruleset's lock. */
static int insert_rule(struct landlock_ruleset *ruleset, struct landlock_id id,
		       const struct landlock_layer (*layers)[], size_t num_layers)
{
	if (WARN_ON_ONCE(!layers))
		return -ENOENT;
	if (key_holds_object(id.type) && WARN_ON_ONCE(!id.key.object))
		return -ENOENT;
	struct rb_root *root = tree_of(ruleset, id.type);
	if (IS_ERR(root))
		return PTR_ERR(root);

	/* Keys order as unsigned integers: smaller to the left. */
	struct rb_node **slot = &root->rb_node, *leaf = nullptr;
	// leaf trails slot by one step; when the loop ends they are the parent and the empty link
	// where the new node goes. Inode keys compare by object address, since data overlays object in
	// the union.
	while (*slot) {
		struct landlock_rule *at = rb_entry(*slot, struct landlock_rule, node);

		if (at->key.data == id.key.data) {
			// An existing rule takes one layer at a time. Several layers at once come only from
			// copy_parent_rules, which fills an empty tree from one without duplicate keys.
			if (WARN_ON_ONCE(num_layers != 1))
				return -EINVAL;
			return extend_rule(root, at, id, (*layers)[0]);
		}
		leaf = *slot;
		slot = at->key.data < id.key.data ? &leaf->rb_right : &leaf->rb_left;
	}

	// Only a new key counts toward the limit; extending a rule returned earlier and leaves
	// num_rules alone.
	if (ruleset->num_rules >= LANDLOCK_MAX_NUM_RULES)
		return -E2BIG;
	struct landlock_rule *rule = create_rule(id, *layers, num_layers, nullptr);
	if (IS_ERR(rule))
		return PTR_ERR(rule);
	rb_link_node(&rule->node, leaf, slot);
	rb_insert_color(&rule->node, root);
	ruleset->num_rules++;
	return 0;
}

extern "C" int landlock_insert_rule(struct landlock_ruleset *ruleset, struct landlock_id id, access_mask_t access)
{
	// Level 0 marks a rule not stacked yet and makes extend_rule merge the rights when the key is
	// already present.
	struct landlock_layer layers[] = {{.level = 0, .access = access}};

	lockdep_assert_held(&ruleset->lock);
	return insert_rule(ruleset, id, &layers, ARRAY_SIZE(layers));
}

/* Copies the ruleset's rules of one kind into the domain as its last layer. */
static int add_layer_rules(struct landlock_ruleset *dst, struct landlock_ruleset *src, enum landlock_key_type key_type)
{
	struct landlock_rule *rule, *next;
	struct rb_root *src_root = tree_of(src, key_type);

	if (IS_ERR(src_root))
		return PTR_ERR(src_root);
	rbtree_postorder_for_each_entry_safe(rule, next, src_root, node)
	{
		// num_layers already counts the layer being added, so it is the new level: on top of a
		// parent with two layers, these entries get level 3.
		struct landlock_layer layers[] = {{.level = (u16)dst->num_layers, .access = 0}};
		struct landlock_id id = {.key = rule->key, .type = key_type};

		if (WARN_ON_ONCE(rule->num_layers != 1 || rule->layers[0].level != 0))
			return -EINVAL;
		layers[0].access = rule->layers[0].access;
		int err = insert_rule(dst, id, &layers, ARRAY_SIZE(layers));
		// The rules added so far stay in dst; landlock_merge_ruleset discards the whole domain on
		// any error.
		if (err)
			return err;
	}
	return 0;
}

static int stack_layer(struct landlock_ruleset *dst, struct landlock_ruleset *src)
{
	int err;

	mutex_lock(&dst->lock);
	// Both mutexes are initialised at one place and share a lockdep class; the nesting annotation
	// declares taking the second one intentional.
	mutex_lock_nested(&src->lock, SINGLE_DEPTH_NESTING);
	if (WARN_ON_ONCE(src->num_layers != 1 || dst->num_layers < 1)) {
		err = -EINVAL;
		goto out_unlock;
	}
	dst->access_masks[dst->num_layers - 1] = src->access_masks[0];
	err = add_layer_rules(dst, src, LANDLOCK_KEY_INODE);
	if (!err)
		err = add_layer_rules(dst, src, LANDLOCK_KEY_NET_PORT);
out_unlock:
	mutex_unlock(&src->lock);
	mutex_unlock(&dst->lock);
	return err;
}

/* Copies a parent domain's rules, all their layers unchanged. */
static int copy_parent_rules(struct landlock_ruleset *parent, struct landlock_ruleset *child,
			enum landlock_key_type key_type)
{
	struct landlock_rule *rule, *next;
	struct rb_root *parent_root = tree_of(parent, key_type);

	if (IS_ERR(parent_root))
		return PTR_ERR(parent_root);
	rbtree_postorder_for_each_entry_safe(rule, next, parent_root, node)
	{
		struct landlock_id id = {.key = rule->key, .type = key_type};
		int err = insert_rule(child, id, reinterpret_cast<const struct landlock_layer(*)[]>(&rule->layers),
				      rule->num_layers);
		if (err)
			return err;
	}
	return 0;
}

static int inherit_parent(struct landlock_ruleset *parent, struct landlock_ruleset *child)
{
	int err;

	mutex_lock(&child->lock);
	mutex_lock_nested(&parent->lock, SINGLE_DEPTH_NESTING);
	err = copy_parent_rules(parent, child, LANDLOCK_KEY_INODE);
	if (!err)
		err = copy_parent_rules(parent, child, LANDLOCK_KEY_NET_PORT);
	if (err)
		goto out_unlock;
	// The child needs at least one mask slot more than the parent, which the copy below leaves
	// free for stack_layer to fill.
	if (WARN_ON_ONCE(child->num_layers <= parent->num_layers)) {
		err = -EINVAL;
		goto out_unlock;
	}
	memcpy(child->access_masks, parent->access_masks, parent->num_layers * sizeof(*parent->access_masks));
	if (WARN_ON_ONCE(!parent->hierarchy)) {
		err = -EINVAL;
		goto out_unlock;
	}
	// The child pins the parent's hierarchy record, not the parent domain. Its rules were copied,
	// so the parent itself can be freed while the record stays.
	refcount_inc(&parent->hierarchy->usage);
	child->hierarchy->parent = parent->hierarchy;
out_unlock:
	mutex_unlock(&parent->lock);
	mutex_unlock(&child->lock);
	return err;
}

static void put_hierarchy_chain(struct landlock_hierarchy *hierarchy)
{
	// A freed record also gives up its reference on its parent, so the walk goes up one step for
	// each record freed and stops at the first one still in use.
	while (hierarchy && refcount_dec_and_test(&hierarchy->usage)) {
		struct landlock_hierarchy *victim = hierarchy;

		hierarchy = hierarchy->parent;
		kfree(victim);
	}
}

static void free_ruleset(struct landlock_ruleset *ruleset)
{
	struct landlock_rule *victim, *next;

	might_sleep();
	// Postorder visits children before their parent, and the safe form fetches the next entry in
	// advance, so rules can be freed without erasing them from the tree.
	rbtree_postorder_for_each_entry_safe(victim, next, &ruleset->root_inode, node)
		drop_rule(victim, LANDLOCK_KEY_INODE);
	rbtree_postorder_for_each_entry_safe(victim, next, &ruleset->root_net_port, node)
		drop_rule(victim, LANDLOCK_KEY_NET_PORT);
	// This is null for a plain ruleset, or when a merge failed before allocating it; the walk then
	// does nothing.
	put_hierarchy_chain(ruleset->hierarchy);
	kfree(ruleset);
}

extern "C" void landlock_get_ruleset(struct landlock_ruleset *ruleset)
{
	if (ruleset)
		refcount_inc(&ruleset->usage);
}

extern "C" void landlock_put_ruleset(struct landlock_ruleset *ruleset)
{
	might_sleep();
	if (ruleset && refcount_dec_and_test(&ruleset->usage))
		free_ruleset(ruleset);
}

// The trees and the hierarchy pointer lie outside the union that holds work_free, so free_ruleset
// still finds them intact.
static void free_ruleset_work(struct work_struct *work)
{
	free_ruleset(container_of(work, struct landlock_ruleset, work_free));
}

// Dropping the last reference here only queues the work, because free_ruleset may sleep and the
// caller might not be able to.
extern "C" void landlock_put_ruleset_deferred(struct landlock_ruleset *ruleset)
{
	if (ruleset && refcount_dec_and_test(&ruleset->usage)) {
		/* The live fields are dead now; the work item overlays them. */
		INIT_WORK(&ruleset->work_free, free_ruleset_work);
		schedule_work(&ruleset->work_free);
	}
}

extern "C" struct landlock_ruleset *landlock_merge_ruleset(struct landlock_ruleset *parent,
							    struct landlock_ruleset *ruleset)
{
	u32 num_layers;
	int err;

	if (WARN_ON_ONCE(!ruleset || parent == ruleset))
		return static_cast<struct landlock_ruleset *>(ERR_PTR(-EINVAL));
	if (parent) {
		// Each layer needs its own bit in the 16-bit layer_mask_t, so a seventeenth could not be
		// represented.
		if (parent->num_layers >= LANDLOCK_MAX_NUM_LAYERS)
			return static_cast<struct landlock_ruleset *>(ERR_PTR(-E2BIG));
		num_layers = parent->num_layers + 1;
	} else {
		num_layers = 1;
	}

	struct landlock_ruleset *domain = alloc_ruleset(num_layers);
	if (IS_ERR(domain))
		return domain;
	// The record must exist before inherit_parent, which writes its parent link.
	domain->hierarchy =
		static_cast<struct landlock_hierarchy *>(kzalloc(sizeof(*domain->hierarchy), GFP_KERNEL_ACCOUNT));
	if (!domain->hierarchy) {
		err = -ENOMEM;
		goto out_put_dom;
	}
	refcount_set(&domain->hierarchy->usage, 1);
	if (parent) {
		// The parent goes first: its rules with several layers can only enter as new keys, and the
		// new level has to follow the older ones.
		err = inherit_parent(parent, domain);
		if (err)
			goto out_put_dom;
	}
	err = stack_layer(domain, ruleset);
	if (err)
		goto out_put_dom;
	return domain;

out_put_dom:
	// The partly built domain has its one reference from alloc_ruleset, so the ordinary put
	// releases whatever was filled in.
	landlock_put_ruleset(domain);
	return static_cast<struct landlock_ruleset *>(ERR_PTR(err));
}

extern "C" const struct landlock_rule *landlock_find_rule(const struct landlock_ruleset *ruleset,
							   struct landlock_id id)
{
	const struct rb_root *root = tree_of(const_cast<struct landlock_ruleset *>(ruleset), id.type);

	if (IS_ERR(root))
		return nullptr;
	const struct rb_node *node = root->rb_node;
	while (node) {
		struct landlock_rule *cur = rb_entry(node, struct landlock_rule, node);

		if (cur->key.data == id.key.data)
			return cur;
		// The direction must agree with insert_rule: smaller keys left, larger ones right.
		node = cur->key.data < id.key.data ? node->rb_right : node->rb_left;
	}
	return nullptr;
}

extern "C" access_mask_t landlock_get_fs_access_mask(const struct landlock_ruleset *ruleset, u16 layer_level)
{
	// layer_level is an index from 0, one less than the level stored in a rule. The refer right is
	// reported as handled by every layer, so a layer that never named it still blocks it until a
	// rule grants it.
	return (access_mask_t)(ruleset->access_masks[layer_level].fs | ACCESS_INITIALLY_DENIED);
}

extern "C" access_mask_t landlock_get_net_access_mask(const struct landlock_ruleset *ruleset, u16 layer_level)
{
	return ruleset->access_masks[layer_level].net;
}

extern "C" union access_masks_all landlock_union_access_masks(const struct landlock_ruleset *domain)
{
	union access_masks_all matches = {.all = 0};

	for (u32 i = 0; i < domain->num_layers; i++) {
		union access_masks_all layer = {.masks = domain->access_masks[i]};
		// The masks are joined as stored, without the refer right that landlock_get_fs_access_mask
		// adds.
		matches.all |= layer.all;
	}
	return matches;
}

extern "C" access_mask_t landlock_init_layer_masks(const struct landlock_ruleset *domain,
						    access_mask_t access_request, layer_mask_t (*layer_masks)[],
						    enum landlock_key_type key_type)
{
	access_mask_t handled_accesses = 0;
	size_t num_access;
	access_mask_t (*get_access_mask)(const struct landlock_ruleset *, u16);

	switch (key_type) {
	case LANDLOCK_KEY_INODE:
		get_access_mask = landlock_get_fs_access_mask;
		num_access = LANDLOCK_NUM_ACCESS_FS;
		break;
	case LANDLOCK_KEY_NET_PORT:
		get_access_mask = landlock_get_net_access_mask;
		num_access = LANDLOCK_NUM_ACCESS_NET;
		break;
	default:
		WARN_ON_ONCE(1);
		return 0;
	}
	memset(layer_masks, 0, num_access * sizeof((*layer_masks)[0]));
	/* An open with both write-only and read-write flags asks nothing. */
	if (!access_request)
		return 0;
	for (u32 layer_level = 0; layer_level < domain->num_layers; layer_level++) {
		// Suppose layers 1 and 3 handle right 0 and layer 2 handles right 1. A request of 0x3 then
		// yields the masks 0x5 and 0x2, and 0x3 is returned.
		access_mask_t handled = get_access_mask(domain, (u16)layer_level) & access_request;

		for (size_t bit = 0; bit < num_access; bit++) {
			if (handled & (1U << bit)) {
				(*layer_masks)[bit] |= (layer_mask_t)(1U << layer_level);
				handled_accesses |= (access_mask_t)(1U << bit);
			}
		}
	}
	// Requested rights that no layer handles are left out, so passing this result on as the
	// request keeps them from denying anything.
	return handled_accesses;
}

extern "C" bool landlock_unmask_layers(const struct landlock_rule *rule, access_mask_t access_request,
					layer_mask_t (*layer_masks)[], size_t masks_array_size)
{
	if (!access_request || !layer_masks)
		return true;
	// Without a rule no bit is cleared, so the masks stay as they were for a caller that goes on
	// to another rule.
	if (!rule)
		return false;
	/* Only the requested entries matter; the others may hold anything. */
	access_mask_t asked = access_request & (access_mask_t)((1U << masks_array_size) - 1);
	for (u32 i = 0; i < rule->num_layers; i++) {
		const struct landlock_layer &entry = rule->layers[i];
		// Levels start at 1 and bits at 0, so this needs a rule from a domain; level 0 would give
		// a negative shift.
		const layer_mask_t own_bit = (layer_mask_t)(1U << (entry.level - 1));
		layer_mask_t denying = 0;

		for (size_t r = 0; r < masks_array_size; r++) {
			if (!(asked & (1U << r)))
				continue;
			if (entry.access & (1U << r))
				(*layer_masks)[r] &= (layer_mask_t)~own_bit;
			// Take the masks 0x5 and 0x2 for rights 0 and 1. Level 1 granting right 0 leaves 0x4
			// and 0x2, so denying is 0x6; level 2 granting right 1 leaves 0x4 and 0; level 3
			// granting right 0 clears the last bit and the access is allowed.
			denying |= (*layer_masks)[r];
		}
		if (!denying)
			return true;
	}
	return false;
}

extern "C" struct landlock_object *landlock_create_object(const struct landlock_object_underops *underops,
							   void *underobj)
{
	// A null underobj is refused because that value marks an object already released from its
	// inode.
	if (WARN_ON_ONCE(!underops || !underobj))
		return static_cast<struct landlock_object *>(ERR_PTR(-ENOENT));
	struct landlock_object *object =
		static_cast<struct landlock_object *>(kzalloc(sizeof(*object), GFP_KERNEL_ACCOUNT));
	if (!object)
		return static_cast<struct landlock_object *>(ERR_PTR(-ENOMEM));
	// This first reference belongs to the caller; each inode rule takes another in create_rule.
	refcount_set(&object->usage, 1);
	spin_lock_init(&object->lock);
	object->underobj = underobj;
	object->underops = underops;
	return object;
}

extern "C" void landlock_put_object(struct landlock_object *object)
{
	/* Only the last reference takes the lock, so that a lookup through
	 * the inode (which only raises a non-zero count) cannot revive it. */
	if (object && refcount_dec_and_lock(&object->usage, &object->lock)) {
		/* The release drops the lock. */
		object->underops->release(object);
		// The inode's blob holds an RCU pointer to the object, so readers may still be looking at
		// it and the memory must outlast them. rcu_free overlays underops, which is why release
		// has to be called before this.
		kfree_rcu(object, rcu_free);
	}
}
