/* Until queueing disciplines: the discipline of queues that send nothing,
 * dropping every packet offered, is the only one, and devices transmit
 * without any (registration attaches none, unregistration has none to
 * destroy). */
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *qdisc, struct sk_buff **to_free)
{
	(void)qdisc;
	(void)to_free;
	kfree_skb(skb);
	return 1;
}

static struct sk_buff *noop_dequeue(struct Qdisc *qdisc)
{
	(void)qdisc;
	return nullptr;
}

struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = 0,
	.dev_queue = nullptr,
};

extern "C" {

void dev_init_scheduler(struct net_device *dev) {}
void dev_shutdown(struct net_device *dev) {}

} // extern "C"

/* Until queueing disciplines: a device goes up and down with nothing to
 * attach or detach, every queue length suits, and carrier changes start
 * no transmit watchdog. Carrier itself is tracked and reported. */
#include <korvu/netdevice.h>

extern "C" {

void dev_activate(struct net_device *dev) {}
void dev_deactivate(struct net_device *dev) {}
void dev_deactivate_many(struct list_head *head) {}
int dev_qdisc_change_tx_queue_len(struct net_device *dev) { return 0; }

void netif_carrier_on(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_up_count);
		linkwatch_fire_event(dev);
	}
}

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_down_count);
		linkwatch_fire_event(dev);
	}
}

} // extern "C"
