/* The connector: kernel clients registered under a two-part identifier
 * exchange cn_msg messages with user space over NETLINK_CONNECTOR. */
#pragma once

#include <korvu/gfp.h>
#include <korvu/types.h>
#include <uapi/korvu/connector.h>

struct netlink_skb_parms;
struct sk_buff;
struct sock;

/* Multicast groups of the connector's netlink protocol. */
#define CN_NETLINK_USERS 26

extern "C" {
/* Registers callback for messages sent to id; -EAGAIN before start-up,
 * -EINVAL when id is taken, -ENOMEM. */
int cn_add_callback(const struct cb_id *id, const char *name,
		    void (*callback)(struct cn_msg *, struct netlink_skb_parms *));
/* Removes id's callback; a delivery under way keeps the entry alive. */
void cn_del_callback(const struct cb_id *id);
/* Sends msg with len payload bytes to portid, or with portid 0 to every
 * socket of group (0: the group of msg's registration) that filter does
 * not skip (non-zero: skip). */
int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask,
			 int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);
int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask);
}
