/* Netlink message permissions (nlmsgtab.cpp). */
#pragma once

#include <korvu/types.h>

struct sk_buff;
struct sock;

extern "C" {
/* 0 with the permission; -EINVAL for a type the class's table lacks,
 * -ENOENT for a class without a table. */
int sekorvu_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm);
/* Every message of a buffer a task sends on a netlink socket. */
int sekorvu_netlink_send(struct sock *sk, struct sk_buff *skb);
}
