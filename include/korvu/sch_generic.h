/* Queueing disciplines, as far as the device core refers to them. */
#pragma once

#include <korvu/types.h>

struct sk_buff;
struct netdev_queue;

/* A discipline's state bits. */
enum qdisc_state_t {
	__QDISC_STATE_SCHED,
	__QDISC_STATE_DEACTIVATED,
	__QDISC_STATE_MISSED,
	__QDISC_STATE_DRAINING,
};

struct Qdisc {
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	struct netdev_queue *dev_queue;
	/* On a processor's output queue while __QDISC_STATE_SCHED is set. */
	struct Qdisc *next_sched;
	unsigned long state;
};

struct net_device;
struct list_head;

/* What queueing keeps in a packet's control block: the length it
 * accounts, with every segment's headers. */
struct qdisc_skb_cb {
	unsigned int pkt_len;
	u16 slave_dev_queue_mapping;
	u16 tc_classid;
};
#define qdisc_skb_cb(skb) ((struct qdisc_skb_cb *)(skb)->cb)

extern "C" {
/* The discipline of a queue that transmits nothing: every packet is dropped. */
extern struct Qdisc noop_qdisc;
/* A registered device's disciplines: attached, and destroyed on the way out. */
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
/* Starting and stopping a device's disciplines as it goes up and down,
 * and letting them follow a new queue length. */
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
int dev_qdisc_change_tx_queue_len(struct net_device *dev);
/* Carrier reported by a driver; a change reaches link watch. */
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
}
