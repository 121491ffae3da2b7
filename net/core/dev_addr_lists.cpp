/* Hardware address lists: a device's own addresses (dev_addrs, whose first
 * entry is the address dev_addr points at), and the secondary unicast and
 * multicast addresses it must accept (uc, mc).
 *
 * Entries are counted: each holder and each push to a lower list or to
 * the driver holds one reference, so an entry its owner deleted lives on
 * until the next sync withdraws it. The list keeps insertion order for
 * RCU readers, the tree orders by (bytes, type) for lookups. uc and mc
 * change under the device's addr_list_lock with bottom halves off,
 * dev_addrs under the routing-netlink lock.
 */
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rbtree.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

int addr_cmp(const struct netdev_hw_addr *ha, const unsigned char *addr, int addr_len, unsigned char type)
{
	int diff = memcmp(addr, ha->addr, addr_len);

	if (diff)
		return diff;
	return (int)type - (int)ha->type;
}

/* Inserts ha in the tree; false when an equal entry is there already. */
bool tree_insert(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, int addr_len)
{
	struct rb_node **link = &list->tree.rb_node, *parent = nullptr;

	while (*link) {
		struct netdev_hw_addr *cur = rb_entry(*link, struct netdev_hw_addr, node);
		int diff = addr_cmp(cur, ha->addr, addr_len, ha->type);

		parent = *link;
		if (diff < 0)
			link = &parent->rb_left;
		else if (diff > 0)
			link = &parent->rb_right;
		else
			return false;
	}
	rb_link_node(&ha->node, parent, link);
	rb_insert_color(&ha->node, &list->tree);
	return true;
}

/* The entry of those bytes; of that type unless type is 0. */
struct netdev_hw_addr *tree_find(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
				 unsigned char type)
{
	struct rb_node *node = list->tree.rb_node;

	while (node) {
		struct netdev_hw_addr *ha = rb_entry(node, struct netdev_hw_addr, node);
		int diff = memcmp(addr, ha->addr, addr_len);

		if (!diff && type)
			diff = (int)type - (int)ha->type;
		if (diff < 0)
			node = node->rb_left;
		else if (diff > 0)
			node = node->rb_right;
		else
			return ha;
	}
	return nullptr;
}

struct netdev_hw_addr *hw_addr_create(const unsigned char *addr, int addr_len, unsigned char type, bool global,
				      bool sync)
{
	auto *ha = (struct netdev_hw_addr *)kmalloc(sizeof(struct netdev_hw_addr), GFP_ATOMIC);

	if (!ha)
		return nullptr;
	memset(ha, 0, sizeof(*ha));
	memcpy(ha->addr, addr, addr_len);
	ha->type = type;
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	RB_CLEAR_NODE(&ha->node);
	return ha;
}

void hw_addr_unlink(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha)
{
	if (!RB_EMPTY_NODE(&ha->node))
		rb_erase(&ha->node, &list->tree);
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu_head);
	list->count--;
}

int hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len)
{
	int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt, false);

	if (err && err != -EEXIST)
		return err;
	if (!err) {
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

void hw_addr_unsync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			struct netdev_hw_addr *ha, int addr_len)
{
	if (__hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true))
		return;
	ha->sync_cnt--;
	/* The reference the push held on the upper entry. */
	__hw_addr_del_entry(from_list, ha, false, false);
}

} // namespace

extern "C" {

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
	list->tree = RB_ROOT;
}

int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync, int sync_count, bool exclusive)
{
	struct netdev_hw_addr *ha;

	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	ha = tree_find(list, addr, addr_len, addr_type);
	if (ha) {
		if (exclusive)
			return -EEXIST;
		if (global) {
			/* One global holder at most. */
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			if (ha->synced && sync_count)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	ha = hw_addr_create(addr, addr_len, addr_type, global, sync);
	if (!ha)
		return -ENOMEM;
	tree_insert(list, ha, addr_len);
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	hw_addr_unlink(list, ha);
	return 0;
}

int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync)
{
	struct netdev_hw_addr *ha;

	if (addr_len > MAX_ADDR_LEN)
		return -ENOENT;
	ha = tree_find(list, addr, addr_len, addr_type);
	if (!ha)
		return -ENOENT;
	return __hw_addr_del_entry(list, ha, global, sync);
}

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;

	list->tree = RB_ROOT;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu_head);
	}
	list->count = 0;
}

int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err = 0;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (!ha->sync_cnt) {
			err = hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				break;
		} else if (ha->refcount == 1) {
			/* Only the push holds it: its owner deleted it. */
			hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		}
	}
	return err;
}

int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			    int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err = 0;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (ha->sync_cnt == ha->refcount) {
			hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		} else {
			err = hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				break;
		}
	}
	return err;
}

void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) if (ha->sync_cnt)
		hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	/* Stale entries first; one the driver keeps stays for a retry. */
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		__hw_addr_del_entry(list, ha, false, false);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		__hw_addr_del_entry(list, ha, false, false);
	}
}

int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *, const unsigned char *, int),
			   int (*unsync)(struct net_device *, const unsigned char *, int))
{
	struct netdev_hw_addr *ha, *tmp;
	int err, ref;

	/* In step with the driver when refcount is twice sync_cnt. */
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (2 * ha->sync_cnt <= ha->refcount)
			continue;
		ref = ha->refcount - ha->sync_cnt;
		if (unsync && unsync(dev, ha->addr, ref))
			continue;
		ha->sync_cnt = ref;
		ha->refcount = 2 * ref + 1;
		__hw_addr_del_entry(list, ha, false, false);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (2 * ha->sync_cnt >= ha->refcount)
			continue;
		ref = ha->refcount - ha->sync_cnt;
		err = sync(dev, ha->addr, ref);
		if (err)
			return err;
		ha->sync_cnt = ref;
		ha->refcount = 2 * ref;
	}
	return 0;
}

void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *, const unsigned char *, int))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr, ha->sync_cnt))
			continue;
		ha->refcount -= ha->sync_cnt - 1;
		ha->sync_cnt = 0;
		__hw_addr_del_entry(list, ha, false, false);
	}
}

/* ---- device addresses ---- */

int dev_addr_init(struct net_device *dev)
{
	static const unsigned char zero[MAX_ADDR_LEN] = {};
	struct netdev_hw_addr *ha;
	int err;

	__hw_addr_init(&dev->dev_addrs);
	err = __hw_addr_add_ex(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false, false, 0, false);
	if (err)
		return err;
	ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	dev->dev_addr = ha->addr;
	return 0;
}

void dev_addr_flush(struct net_device *dev)
{
	if (!dev->dev_addrs.list.next)
		return;
	dev_addr_check(dev);
	__hw_addr_flush(&dev->dev_addrs);
	dev->dev_addr = nullptr;
}

void dev_addr_check(struct net_device *dev)
{
	if (!dev->dev_addr || !memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN))
		return;
	netdev_warn(dev, "Current addr:  %*ph\n", MAX_ADDR_LEN, dev->dev_addr);
	netdev_warn(dev, "Expected addr: %*ph\n", MAX_ADDR_LEN, dev->dev_addr_shadow);
	WARN(1, "netdevice: %s%s: Incorrect netdev->dev_addr\n", netdev_name(dev), netdev_reg_state(dev));
}

void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len)
{
	struct netdev_hw_addr *ha;

	dev_addr_check(dev);
	ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	if (!RB_EMPTY_NODE(&ha->node)) {
		rb_erase(&ha->node, &dev->dev_addrs.tree);
		RB_CLEAR_NODE(&ha->node);
	}
	memcpy(&ha->addr[offset], addr, len);
	memcpy(&dev->dev_addr_shadow[offset], addr, len);
	/* Another device address of the same bytes and type would make the
	 * tree ambiguous: that one keeps the place, this entry stays out. */
	WARN_ON(!tree_insert(&dev->dev_addrs, ha, dev->addr_len));
}

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	int err;

	ASSERT_RTNL();
	err = dev_pre_changeaddr_notify(dev, (const char *)addr, nullptr);
	if (err)
		return err;
	err = __hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false, 0, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	struct netdev_hw_addr *ha;
	int err;

	ASSERT_RTNL();
	/* The device's own address is not this call's to remove. */
	ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
		return -ENOENT;
	err = __hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false);
	if (err)
		return -ENOENT;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return 0;
}

/* ---- unicast and multicast lists ---- */

void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

static int dev_list_add(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			unsigned char type, bool global, bool exclusive)
{
	int err;

	netif_addr_lock_bh(dev);
	err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0, exclusive);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

static int dev_list_del(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			unsigned char type, bool global)
{
	int err;

	netif_addr_lock_bh(dev);
	err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false, false);
}

int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, true, true);
}

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}

int __dev_mc_add(struct net_device *dev, const unsigned char *addr, bool global)
{
	return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, global, false);
}

int dev_mc_add(struct net_device *dev, const unsigned char *addr) { return __dev_mc_add(dev, addr, false); }
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr) { return __dev_mc_add(dev, addr, true); }

int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, true);
}

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}

int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}

void dev_uc_flush(struct net_device *dev)
{
	if (!dev->uc.list.next)
		return;
	netif_addr_lock_bh(dev);
	__hw_addr_flush(&dev->uc);
	netif_addr_unlock_bh(dev);
}

void dev_mc_flush(struct net_device *dev)
{
	if (!dev->mc.list.next)
		return;
	netif_addr_lock_bh(dev);
	__hw_addr_flush(&dev->mc);
	netif_addr_unlock_bh(dev);
}

/* ---- stacked devices: upper (from) to lower (to) ---- */

static int dev_list_sync(struct net_device *to, struct netdev_hw_addr_list *to_list, struct net_device *from,
			 struct netdev_hw_addr_list *from_list, bool multiple)
{
	int err;

	if (to->addr_len != from->addr_len)
		return -EINVAL;
	spin_lock_nested(&to->addr_list_lock, SINGLE_DEPTH_NESTING);
	err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
		       : __hw_addr_sync(to_list, from_list, to->addr_len);
	if (!err)
		__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	return err;
}

static void dev_list_unsync(struct net_device *to, struct netdev_hw_addr_list *to_list, struct net_device *from,
			    struct netdev_hw_addr_list *from_list)
{
	if (to->addr_len != from->addr_len)
		return;
	netif_addr_lock_bh(from);
	spin_lock_nested(&to->addr_list_lock, SINGLE_DEPTH_NESTING);
	__hw_addr_unsync(to_list, from_list, to->addr_len);
	__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	netif_addr_unlock_bh(from);
}

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->uc, from, &from->uc, false);
}

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->uc, from, &from->uc, true);
}

void dev_uc_unsync(struct net_device *to, struct net_device *from) { dev_list_unsync(to, &to->uc, from, &from->uc); }

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->mc, from, &from->mc, false);
}

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->mc, from, &from->mc, true);
}

void dev_mc_unsync(struct net_device *to, struct net_device *from) { dev_list_unsync(to, &to->mc, from, &from->mc); }

} // extern "C"
