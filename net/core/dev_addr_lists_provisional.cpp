/* Until the hardware address lists: a device's address list holds just
 * its current address (one entry of MAX_ADDR_LEN bytes, which dev_addr
 * points at); unicast and multicast lists stay empty. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/netdevice.h>
#include <korvu/slab.h>
#include <korvu/string.h>

static void hw_addr_list_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
	list->tree = RB_ROOT;
}

static void hw_addr_list_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del(&ha->list);
		kfree(ha);
	}
	list->count = 0;
	list->tree = RB_ROOT;
}

extern "C" {

int dev_addr_init(struct net_device *dev)
{
	struct netdev_hw_addr *ha;

	hw_addr_list_init(&dev->dev_addrs);
	ha = (struct netdev_hw_addr *)kzalloc(sizeof(*ha), GFP_KERNEL);
	if (!ha)
		return -ENOMEM;
	ha->type = NETDEV_HW_ADDR_T_LAN;
	ha->refcount = 1;
	ha->global_use = true;
	list_add_tail(&ha->list, &dev->dev_addrs.list);
	dev->dev_addrs.count = 1;
	dev->dev_addr = ha->addr;
	return 0;
}

void dev_addr_flush(struct net_device *dev)
{
	if (dev->dev_addrs.list.next)
		hw_addr_list_flush(&dev->dev_addrs);
	dev->dev_addr = nullptr;
}

/* A driver that wrote dev_addr behind the core's back is named. */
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
	dev_addr_check(dev);
	memcpy((u8 *)dev->dev_addr + offset, addr, len);
	memcpy(dev->dev_addr_shadow + offset, addr, len);
}

void dev_uc_init(struct net_device *dev) { hw_addr_list_init(&dev->uc); }
void dev_mc_init(struct net_device *dev) { hw_addr_list_init(&dev->mc); }

void dev_uc_flush(struct net_device *dev)
{
	if (dev->uc.list.next)
		hw_addr_list_flush(&dev->uc);
}

void dev_mc_flush(struct net_device *dev)
{
	if (dev->mc.list.next)
		hw_addr_list_flush(&dev->mc);
}

} // extern "C"
