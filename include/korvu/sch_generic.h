/* Queueing disciplines, as far as the device core refers to them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/byteorder.h>
#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <uapi/korvu/pkt_cls.h>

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
	unsigned char data[20];
};
#define qdisc_skb_cb(skb) ((struct qdisc_skb_cb *)(skb)->cb)

/* The classifier's part of the control block on the hook paths. */
struct tc_skb_cb {
	struct qdisc_skb_cb qdisc_cb;
	u32 drop_reason;
	u16 zone;
	u16 mru;
	u8 post_ct : 1;
	u8 post_ct_snat : 1;
	u8 post_ct_dnat : 1;
};
#define tc_skb_cb(skb) ((struct tc_skb_cb *)(skb)->cb)

/* The classifier consumed the packet (not a user verdict). */
#define TC_ACT_CONSUMED 9
#define TC_H_MIN(h) ((h) & 0x0000FFFFU)

struct tcf_proto;

/* What a classifier found: the class, or where to go on. */
struct tcf_result {
	union {
		unsigned long class_;
		u32 classid;
	};
	const struct tcf_proto *goto_tp;
};

/* Until classifier blocks and chains: a filter instance is its classify
 * operation, the protocol it serves and the next instance; a block counts
 * the filters that need software classification. */
struct tcf_proto {
	struct tcf_proto __rcu *next;
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	__be16 protocol;
};

struct tcf_block {
	atomic_t useswcnt;
};

struct gnet_stats_basic_sync {
	u64 bytes;
	u64 packets;
};

struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};

/* The classifier state the hook paths read of an ingress or egress
 * discipline. */
struct mini_Qdisc {
	struct tcf_proto __rcu *filter_list;
	struct tcf_block *block;
	struct gnet_stats_basic_sync __percpu *cpu_bstats;
	struct gnet_stats_queue __percpu *cpu_qstats;
	unsigned long rcu_state;
};

extern "C" {
/* Some classifier block needs software classification. */
extern struct static_key_false tcf_sw_enabled_key;
/* Runs the chain from tp; a verdict, TC_ACT_UNSPEC when nothing matched. */
int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode);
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
