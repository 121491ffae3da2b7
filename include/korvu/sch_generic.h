/* Queueing disciplines, as far as the device core refers to them. */
#pragma once

#include <korvu/types.h>

struct sk_buff;
struct netdev_queue;

struct Qdisc {
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	struct netdev_queue *dev_queue;
};

struct net_device;

extern "C" {
/* The discipline of a queue that transmits nothing: every packet is dropped. */
extern struct Qdisc noop_qdisc;
/* A registered device's disciplines: attached, and destroyed on the way out. */
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
}
