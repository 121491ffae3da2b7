/* Upper and lower device links: a VLAN, bond, bridge port or tunnel sits
 * above the device it sends through.
 *
 * Each relation is a pair of counted entries, one in the lower device's
 * upper list and one in the upper device's lower list, so the same pair
 * may be linked more than once. A master (at most one per device) stays
 * first in the upper list. upper_level and lower_level bound every chain
 * to 8 devices, which lets the walks use a fixed stack. Lists change only
 * under the routing-netlink lock, with RCU list operations; entries are
 * freed after a grace period, so RCU readers may walk concurrently.
 */
#include <korvu/errno.h>
#include <korvu/netdevice.h>
#include <korvu/net_namespace.h>
#include <korvu/notifier.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

// Linking compares the sum of two level counts with this limit, and walk_all sizes its stack from
// it, so the two must change together.
#define MAX_NEST_DEV 8

// One half of a link, owned by the list it sits in. It holds a reference on dev, taken on
// insertion and dropped on removal, so dev stays valid while the entry is listed.
struct netdev_adjacent {
	struct net_device *dev;
	// Set only on entries in an upper list; the lower half of a master link is inserted with
	// false.
	bool master;
	/* Skipped by the level computations while a lower device is replaced. */
	bool ignore;
	// Number of times this pair has been inserted; the entry leaves its list when a removal takes
	// at least this many.
	u16 ref_nr;
	// Caller's pointer, stored alike in both halves of a link and never freed here.
	void *priv;
	struct list_head list;
	struct rcu_head rcu;
};

// Compares device pointers only and uses the plain list iterator, so the list must not change
// during the search: callers need the routing-netlink lock.
static struct netdev_adjacent *__netdev_find_adj(struct net_device *adj_dev, struct list_head *adj_list)
{
	struct netdev_adjacent *adj;

	list_for_each_entry(adj, adj_list, list) if (adj->dev == adj_dev) return adj;
	return nullptr;
}

// True when dev_list is one of dev's own two lists, tested by address, and both devices share a
// network namespace. Pairs that span namespaces get no upper_ or lower_ link in sysfs.
static bool netdev_adjacent_is_neigh_list(struct net_device *dev, struct net_device *dev2,
					  struct list_head *dev_list)
{
	return (dev_list == &dev->adj_list.upper || dev_list == &dev->adj_list.lower) &&
	       net_eq(dev_net(dev), dev_net(dev2));
}

static void netdev_adjacent_link_name(char *buf, size_t len, const char *prefix, const char *name)
{
	snprintf(buf, len, "%s%s", prefix, name);
}

static int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
				     struct list_head *dev_list)
{
	// Both prefixes are six characters long, so seven extra bytes leave room for the prefix on top
	// of a full device name and its terminator.
	char linkname[IFNAMSIZ + 7];

	// The list address only selects the prefix; the list itself is not read. A link in dev's
	// directory therefore says which side of dev the other device is on.
	netdev_adjacent_link_name(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_" : "lower_",
				  adj_dev->name);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

static void netdev_adjacent_sysfs_del(struct net_device *dev, const char *name, struct list_head *dev_list)
{
	char linkname[IFNAMSIZ + 7];

	netdev_adjacent_link_name(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_" : "lower_",
				  name);
	sysfs_remove_link(&dev->dev.kobj, linkname);
}

/* Only registered devices have a directory to hold links. */
static bool netdev_has_sysfs(const struct net_device *dev)
{
	// False before registration completes and again once unregistration has moved reg_state on, so
	// the callers skip link work in both phases.
	return dev->reg_state == NETREG_REGISTERED && dev->dev.kobj.state_in_sysfs;
}

extern "C" {

// Adds one half of a link, or counts another use of an existing one. The allocation may sleep. On
// failure nothing stays behind: the sysfs links, the device reference and the memory are all given
// back before the error is returned.
int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list,
				 void *priv, bool master)
{
	struct netdev_adjacent *adj;
	int ret;

	adj = __netdev_find_adj(adj_dev, dev_list);
	if (adj) {
		// A repeated insert keeps the priv and master of the first one; the new arguments are
		// dropped.
		adj->ref_nr += 1;
		return 0;
	}
	adj = (struct netdev_adjacent *)kmalloc(sizeof(*adj), GFP_KERNEL);
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = 1;
	adj->priv = priv;
	adj->ignore = false;
	dev_hold(adj_dev);

	// The sysfs links come before the list insertion because they can fail. Until the entry is
	// listed no reader can see it, so a failure needs no list removal.
	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list) && netdev_has_sysfs(dev) &&
	    netdev_has_sysfs(adj_dev)) {
		ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
		if (ret)
			goto free_adj;
	}
	if (master) {
		if (netdev_has_sysfs(dev) && netdev_has_sysfs(adj_dev)) {
			ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
			if (ret)
				goto remove_symlinks;
		}
		// Adding at the head keeps the master first, which the master lookups rely on: they
		// inspect only the first entry.
		list_add_rcu(&adj->list, dev_list);
	} else {
		list_add_tail_rcu(&adj->list, dev_list);
	}
	return 0;

remove_symlinks:
	// Reached only when the "master" link failed, so both devices have sysfs directories. The
	// neighbour test is repeated because a pair in different namespaces never got the prefixed
	// link.
	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
	dev_put(adj_dev);
	// The entry was never published, so it can be freed at once without a grace period.
	kfree(adj);
	return ret;
}

// Drops ref_nr uses of one half of a link and destroys the entry when none are left. A missing
// entry is reported with a warning and otherwise ignored.
void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev, u16 ref_nr,
				  struct list_head *dev_list)
{
	struct netdev_adjacent *adj;

	adj = __netdev_find_adj(adj_dev, dev_list);
	if (!adj) {
		pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
		WARN_ON(1);
		return;
	}
	// With a count of 3, removing 1 leaves 2 and the entry stays. With a count of 1, removing 1
	// falls through and deletes it.
	if (adj->ref_nr > ref_nr) {
		adj->ref_nr -= ref_nr;
		return;
	}
	if (adj->master && netdev_has_sysfs(dev))
		sysfs_remove_link(&dev->dev.kobj, "master");
	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list) && netdev_has_sysfs(dev))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
	// The entry must leave the list before its free is queued. A reader already standing on it can
	// still follow its next pointer until the grace period ends.
	list_del_rcu(&adj->list);
	dev_put(adj_dev);
	kfree_rcu(adj, rcu);
}

// Sets ignore on both halves of the link, since upward walks read the upper list and downward
// walks the lower one. A half that does not exist is skipped silently.
void __netdev_adjacent_dev_set(struct net_device *upper_dev, struct net_device *lower_dev, bool val)
{
	struct netdev_adjacent *adj;

	adj = __netdev_find_adj(lower_dev, &upper_dev->adj_list.lower);
	if (adj)
		adj->ignore = val;
	adj = __netdev_find_adj(upper_dev, &lower_dev->adj_list.upper);
	if (adj)
		adj->ignore = val;
}

} // extern "C"

/* ---- walks ----
 * Depth first with an explicit stack: a device is visited each time the
 * walk arrives at it, including each return after one of its branches.
 */
namespace {

// Chosen at compile time, so one walk body serves both lists.
enum class Dir { Upper, Lower };

// A device whose list is only partly walked, with the entry the walk descended through, so the
// scan can resume after it.
struct WalkFrame {
	struct net_device *dev;
	struct list_head *pos;
};

/* The entry after pos in dev's list, or nullptr at its end. */
template <Dir dir, bool skip_ignored>
struct net_device *walk_next(struct net_device *dev, struct list_head **pos)
{
	// Because the scan starts at (*pos)->next, a pos equal to the list head yields the first
	// entry.
	struct list_head *head = dir == Dir::Upper ? &dev->adj_list.upper : &dev->adj_list.lower;

	// READ_ONCE loads each next pointer exactly once, so the end test and the use see the same
	// value while a writer changes the list.
	for (struct list_head *p = READ_ONCE((*pos)->next); p != head; p = READ_ONCE(p->next)) {
		struct netdev_adjacent *adj = list_entry(p, struct netdev_adjacent, list);

		if (skip_ignored && adj->ignore)
			continue;
		*pos = p;
		return adj->dev;
	}
	*pos = head;
	return nullptr;
}

// Calls fn for the devices reachable from dev in one direction, but never for dev itself. A
// nonzero result from fn stops the walk and is returned; a finished walk returns 0. If A has
// uppers B and C, and B has upper D, fn sees B, D, B again, then C, so fn must tolerate repeats.
template <Dir dir, bool skip_ignored>
int walk_all(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
	     struct netdev_nested_priv *priv)
{
	WalkFrame stack[MAX_NEST_DEV + 1];
	int cur = 0;
	struct net_device *now = dev, *next;
	struct list_head *pos = dir == Dir::Upper ? &dev->adj_list.upper : &dev->adj_list.lower;

	for (;;) {
		if (now != dev) {
			int ret = fn(now, priv);

			if (ret)
				return ret;
		}
		next = walk_next<dir, skip_ignored>(now, &pos);
		if (next) {
			// Checked before the write, because the stack has MAX_NEST_DEV + 1 frames and cur is
			// the next free index: 8 still fits, 9 does not.
			if (WARN_ON(cur >= MAX_NEST_DEV + 1))
				return -EMLINK;
			// pos already stands on the entry for next, so popping this frame continues with the
			// sibling after it.
			stack[cur++] = {now, pos};
			now = next;
			pos = dir == Dir::Upper ? &now->adj_list.upper : &now->adj_list.lower;
			continue;
		}
		// An empty stack here means dev's own list is exhausted, so the whole walk is done.
		if (!cur)
			return 0;
		cur--;
		now = stack[cur].dev;
		pos = stack[cur].pos;
	}
}

// Walk callback that returns 1 on a match, which ends the walk early and becomes true in the
// bool-returning queries. It compares pointers and does not dereference the target.
int found_upper(struct net_device *upper, struct netdev_nested_priv *priv)
{
	return upper == (struct net_device *)priv->data;
}

} // namespace

extern "C" {

// Includes ignored links. The caller must be in an RCU read section or hold the routing-netlink
// lock, so that entries stay valid during the walk.
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
				  struct netdev_nested_priv *priv)
{
	return walk_all<Dir::Upper, false>(dev, fn, priv);
}

// Skips ignored links, so a lower device that is being replaced counts as already detached. The
// link checks depend on this.
int __netdev_walk_all_upper_dev(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
				struct netdev_nested_priv *priv)
{
	return walk_all<Dir::Upper, true>(dev, fn, priv);
}

int netdev_walk_all_lower_dev(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
			      struct netdev_nested_priv *priv)
{
	return walk_all<Dir::Lower, false>(dev, fn, priv);
}

int netdev_walk_all_lower_dev_rcu(struct net_device *dev,
				  int (*fn)(struct net_device *, struct netdev_nested_priv *),
				  struct netdev_nested_priv *priv)
{
	return walk_all<Dir::Lower, false>(dev, fn, priv);
}

/* ---- queries ---- */

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	// Searches the whole chain above dev, so an indirect upper device counts too, as does one
	// behind an ignored link.
	struct netdev_nested_priv priv = {.flags = 0, .data = upper_dev};

	ASSERT_RTNL();
	return netdev_walk_all_upper_dev_rcu(dev, found_upper, &priv);
}

bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_nested_priv priv = {.flags = 0, .data = upper_dev};

	return netdev_walk_all_upper_dev_rcu(dev, found_upper, &priv);
}

// As netdev_has_upper_dev, but blind to ignored links.
bool __netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_nested_priv priv = {.flags = 0, .data = upper_dev};

	ASSERT_RTNL();
	return __netdev_walk_all_upper_dev(dev, found_upper, &priv);
}

bool netdev_has_any_upper_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	return !list_empty(&dev->adj_list.upper);
}

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	struct netdev_adjacent *upper;

	ASSERT_RTNL();
	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	// Looking at the first entry is enough, because masters are added at the head and other
	// entries at the tail.
	upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}

/* The master unless a lower replacement marked it ignored. */
static struct net_device *__netdev_master_upper_dev_get(struct net_device *dev)
{
	struct netdev_adjacent *upper;

	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master && !upper->ignore ? upper->dev : nullptr;
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	// The first pointer is read once and then tested. Testing for emptiness and fetching the first
	// entry in two reads could let a removal in between turn the list head into a bogus entry.
	struct list_head *first = READ_ONCE(dev->adj_list.upper.next);

	if (first == &dev->adj_list.upper)
		return nullptr;
	struct netdev_adjacent *upper = list_entry(first, struct netdev_adjacent, list);

	return upper->master ? upper->dev : nullptr;
}

// Returns nullptr both when the devices are not directly linked and when the link was made without
// private data.
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
	struct netdev_adjacent *lower;

	if (!lower_dev)
		return nullptr;
	lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
	return lower ? lower->priv : nullptr;
}

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
	struct list_head *first = READ_ONCE(dev->adj_list.lower.next);

	if (first == &dev->adj_list.lower)
		return nullptr;
	return list_entry(first, struct netdev_adjacent, list)->priv;
}

// adj_list must be the list node inside an entry, not a list head, since the entry address is
// computed from it.
void *netdev_adjacent_get_private(struct list_head *adj_list)
{
	return list_entry(adj_list, struct netdev_adjacent, list)->priv;
}

// Start with *iter at the list head: the step is taken before the entry is returned. At the end
// *iter is left on the last entry.
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->adj_list.upper)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}

// Same protocol as netdev_upper_get_next_dev_rcu, on the lower list.
struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->adj_list.lower)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}

// A nullptr result can mean the end of the list or a link without private data; *iter moves only
// in the second case.
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->adj_list.lower)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->priv;
}

/* The lower link at *iter, moving *iter past it; nullptr at the end. */
static struct netdev_adjacent *lower_step(struct net_device *dev, struct list_head **iter)
{
	// Unlike the _rcu iterators, *iter names the entry to return next, so a loop must start at the
	// head's next pointer; starting at the head itself ends at once. The list must be kept from
	// changing by the caller.
	struct netdev_adjacent *lower;

	if (*iter == &dev->adj_list.lower)
		return nullptr;
	lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower;
}

void *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower = lower_step(dev, iter);

	return lower ? lower->dev : nullptr;
}

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower = lower_step(dev, iter);

	return lower ? lower->priv : nullptr;
}

/* ---- levels ---- */

static u8 __netdev_upper_depth(struct net_device *dev)
{
	struct netdev_adjacent *adj;
	u8 max_depth = 0;

	list_for_each_entry(adj, &dev->adj_list.upper, list) if (!adj->ignore && adj->dev->upper_level > max_depth)
		max_depth = adj->dev->upper_level;
	return max_depth;
}

static u8 __netdev_lower_depth(struct net_device *dev)
{
	struct netdev_adjacent *adj;
	u8 max_depth = 0;

	list_for_each_entry(adj, &dev->adj_list.lower, list) if (!adj->ignore && adj->dev->lower_level > max_depth)
		max_depth = adj->dev->lower_level;
	return max_depth;
}

// Has the walk callback signature so walk_all can apply it, and returns 0 so the walk goes on. The
// device counts itself: with nothing above it the level is 1, and below uppers of levels 1 and 3
// it is 4.
int __netdev_update_upper_level(struct net_device *dev, struct netdev_nested_priv *priv)
{
	dev->upper_level = __netdev_upper_depth(dev) + 1;
	return 0;
}

int __netdev_update_lower_level(struct net_device *dev, struct netdev_nested_priv *priv)
{
	dev->lower_level = __netdev_lower_depth(dev) + 1;
	return 0;
}

// Refreshes the levels after the link between dev and upper_dev was added or removed. Only devices
// at or below dev can change upper_level, and only those at or above upper_dev can change
// lower_level.
static void netdev_update_levels(struct net_device *dev, struct net_device *upper_dev,
				 struct netdev_nested_priv *priv)
{
	// walk_all does not call its function for the starting device, so dev is updated by hand, and
	// first, because the devices below read its new level. With dev over eth0 and a top-level
	// upper_dev newly linked above dev, dev becomes 2 and then eth0 becomes 3.
	__netdev_update_upper_level(dev, nullptr);
	walk_all<Dir::Lower, true>(dev, __netdev_update_upper_level, priv);
	__netdev_update_lower_level(upper_dev, priv);
	walk_all<Dir::Upper, true>(upper_dev, __netdev_update_lower_level, priv);
}

/* ---- linking ---- */

static int __netdev_adjacent_dev_link_neighbour(struct net_device *dev, struct net_device *upper_dev, void *priv,
						bool master)
{
	int ret;

	ret = __netdev_adjacent_dev_insert(dev, upper_dev, &dev->adj_list.upper, priv, master);
	if (ret)
		return ret;
	// The lower half is never a master, so it goes to the tail and lower lists keep the order of
	// linking.
	ret = __netdev_adjacent_dev_insert(upper_dev, dev, &upper_dev->adj_list.lower, priv, false);
	if (ret) {
		// Both halves must exist or neither, so the half already inserted is taken back.
		__netdev_adjacent_dev_remove(dev, upper_dev, 1, &dev->adj_list.upper);
		return ret;
	}
	return 0;
}

static void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev, struct net_device *upper_dev)
{
	__netdev_adjacent_dev_remove(dev, upper_dev, 1, &dev->adj_list.upper);
	__netdev_adjacent_dev_remove(upper_dev, dev, 1, &upper_dev->adj_list.lower);
}

// Checks the new link, lets notifiers refuse it, inserts both halves, announces it and then
// updates levels. upper_priv is stored in the link, while upper_info is only passed to the
// notifiers.
int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *upper_priv,
			    void *upper_info, struct netdev_nested_priv *priv, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_changeupper_info changeupper_info = {};
	struct net_device *master_dev;
	int ret;

	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	/* A link the other way round would make a loop. */
	if (__netdev_has_upper_dev(upper_dev, dev))
		return -EBUSY;
	// Each level includes the device itself, so the sum is the length of the longest chain through
	// the new link. With lower_level 5 and upper_level 3 the chain is 8 and allowed; with 5 and 4
	// it is 9 and refused.
	if ((dev->lower_level + upper_dev->upper_level) > MAX_NEST_DEV)
		return -EMLINK;
	if (!master) {
		// This also refuses an indirect upper: if a VLAN sits on a bond over eth0, linking eth0
		// directly below the VLAN gives -EEXIST.
		if (__netdev_has_upper_dev(dev, upper_dev))
			return -EEXIST;
	} else {
		// A device can have one master: asking for the same one again gives -EEXIST, and a
		// different one gives -EBUSY.
		master_dev = __netdev_master_upper_dev_get(dev);
		if (master_dev)
			return master_dev == upper_dev ? -EEXIST : -EBUSY;
	}

	changeupper_info.info.dev = dev;
	changeupper_info.info.extack = extack;
	changeupper_info.upper_dev = upper_dev;
	changeupper_info.master = master;
	changeupper_info.linking = true;
	changeupper_info.upper_info = upper_info;

	// Sent before any list changes, so a refusal here leaves nothing to undo.
	ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &changeupper_info.info));
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, upper_priv, master);
	if (ret)
		return ret;
	ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &changeupper_info.info));
	if (ret) {
		// The levels have not been touched yet, so removing the two halves restores the earlier
		// state. No further notification is sent for this rollback.
		__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
		return ret;
	}
	netdev_update_levels(dev, upper_dev, priv);
	return 0;
}

// Cannot fail: the notifier results are dropped, so listeners are told about the removal but
// cannot stop it.
void __netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev,
			       struct netdev_nested_priv *priv)
{
	struct netdev_notifier_changeupper_info changeupper_info = {};

	ASSERT_RTNL();
	changeupper_info.info.dev = dev;
	changeupper_info.upper_dev = upper_dev;
	// Must be read before the unlink, which may delete the entry that holds the master flag.
	changeupper_info.master = netdev_master_upper_dev_get(dev) == upper_dev;
	changeupper_info.linking = false;

	call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &changeupper_info.info);
	__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
	call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &changeupper_info.info);
	// The two devices may no longer be connected, so each side is recomputed from the links it has
	// left.
	netdev_update_levels(dev, upper_dev, priv);
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack)
{
	struct netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM | NESTED_SYNC_TODO, .data = nullptr};

	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, &priv, extack);
}

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack)
{
	struct netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM | NESTED_SYNC_TODO, .data = nullptr};

	return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, &priv, extack);
}

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_nested_priv priv = {.flags = NESTED_SYNC_TODO, .data = nullptr};

	__netdev_upper_dev_unlink(dev, upper_dev, &priv);
}

/* ---- replacing a lower device ---- */

int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
				   struct netlink_ext_ack *extack)
{
	struct netdev_nested_priv priv = {.flags = 0, .data = nullptr};
	int err;

	if (!new_dev)
		return 0;
	// Hiding the old link first lets the checks judge the final layout. If old_dev itself sits
	// above new_dev, dev would otherwise be found as an indirect upper of new_dev and the link
	// refused with -EEXIST.
	if (old_dev && new_dev != old_dev)
		__netdev_adjacent_dev_set(dev, old_dev, true);
	err = __netdev_upper_dev_link(new_dev, dev, false, nullptr, nullptr, &priv, extack);
	if (err) {
		if (old_dev && new_dev != old_dev)
			__netdev_adjacent_dev_set(dev, old_dev, false);
		return err;
	}
	return 0;
}

// Completes a successful prepare by dropping the old link. With no old or no new device, there is
// no replaced link to remove.
void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev)
{
	struct netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM | NESTED_SYNC_TODO, .data = nullptr};

	if (!new_dev || !old_dev || new_dev == old_dev)
		return;
	// Cleared before the unlink, so an entry that survives because it was counted more than once
	// takes part in the levels again.
	__netdev_adjacent_dev_set(dev, old_dev, false);
	__netdev_upper_dev_unlink(old_dev, dev, &priv);
}

// Undoes a successful prepare: the old link counts again and the new one is removed.
void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev)
{
	struct netdev_nested_priv priv = {.flags = 0, .data = nullptr};

	if (!new_dev)
		return;
	// This must come before the unlink, whose closing level update has to include old_dev again.
	if (old_dev && new_dev != old_dev)
		__netdev_adjacent_dev_set(dev, old_dev, false);
	__netdev_upper_dev_unlink(new_dev, dev, &priv);
}

/* ---- stacking utilities ---- */

void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(net, dev_net(iter->dev)) || !netdev_has_sysfs(iter->dev))
			continue;
		// Seen from an upper neighbour, dev is a lower device, hence that neighbour's lower list
		// and the lower_ prefix. The second loop is the mirror image.
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(net, dev_net(iter->dev)) || !netdev_has_sysfs(iter->dev))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
	}
}

// lower_state_info is handed to the notifiers as is, so its meaning is a matter between the caller
// and the listeners.
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info)
{
	struct netdev_notifier_changelowerstate_info changelowerstate_info = {};

	ASSERT_RTNL();
	changelowerstate_info.info.dev = lower_dev;
	changelowerstate_info.lower_state_info = lower_state_info;
	call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &changelowerstate_info.info);
}

void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info)
{
	struct netdev_notifier_bonding_info info = {};

	info.info.dev = dev;
	// The notifiers get a copy, so changes they make to it do not reach the caller's structure.
	memcpy(&info.bonding_info, bonding_info, sizeof(*bonding_info));
	call_netdevice_notifiers_info(NETDEV_BONDING_INFO, &info.info);
}

struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct sk_buff *skb, bool all_slaves)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	// The operation is optional; nullptr tells the caller that the device cannot pick a slave.
	if (!ops->ndo_get_xmit_slave)
		return nullptr;
	return ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

// Follows the per-socket lower device downwards until a driver has no such operation or returns
// nothing. The result is the last device reached, which is dev itself if the first step already
// fails. No reference is taken here.
struct net_device *netdev_sk_get_lowest_dev(struct net_device *dev, struct sock *sk)
{
	for (;;) {
		const struct net_device_ops *ops = dev->netdev_ops;
		struct net_device *lower;

		if (!ops->ndo_sk_get_lower_dev)
			return dev;
		lower = ops->ndo_sk_get_lower_dev(dev, sk);
		if (!lower)
			return dev;
		dev = lower;
	}
}

bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b)
{
	struct netdev_phys_item_id a_id = {};
	struct netdev_phys_item_id b_id = {};

	// A device whose parent id cannot be obtained never matches, not even itself.
	if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true))
		return false;
	// Lengths are compared first, since memcmp covers only a_id's length and a shorter id could
	// match the start of a longer one.
	if (a_id.id_len != b_id.id_len)
		return false;
	return !memcmp(a_id.id, b_id.id, a_id.id_len);
}

// Copies three separate states from rootdev to dev. Each has an explicit off branch, so a state
// that rootdev has left is cleared on dev as well.
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
	if (rootdev->operstate == IF_OPER_DORMANT)
		netif_dormant_on(dev);
	else
		netif_dormant_off(dev);
	if (rootdev->operstate == IF_OPER_TESTING)
		netif_testing_on(dev);
	else
		netif_testing_off(dev);
	if (netif_carrier_ok(rootdev))
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
}

} // extern "C"
