/* Labelled networking's static labels: the label a received packet
 * without a label option gets from its source network and arrival
 * interface, and the flag that accepts or refuses packets matching none. */
#pragma once

#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <korvu/zaridave_addrlist.h>

struct net;
struct netlbl_audit;
struct netlbl_hvk_secattr;
struct sk_buff;

#define NETLBL_UNLHSH_BITSIZE 7

/* The static labels of one interface; ifindex 0 is the default entry. */
struct netlbl_unlhsh_iface {
	int ifindex;
	struct list_head addr4_list;
	struct list_head addr6_list;
	u32 valid;
	struct list_head list;
	struct rcu_head rcu;
};

struct netlbl_unlhsh_addr4 {
	u32 secid;
	struct netlbl_af4list list;
	struct rcu_head rcu;
};

struct netlbl_unlhsh_addr6 {
	u32 secid;
	struct netlbl_af6list list;
	struct rcu_head rcu;
};

struct netlbl_unlhsh_tbl {
	struct list_head *tbl;
	u32 size;
};

extern "C" {
/* 1 accepts unlabelled packets that match no static label. */
extern u8 zaridave_unlabel_acceptflg;

int netlbl_unlabel_init(u32 size);
int netlbl_unlabel_defconf(void);
int netlbl_unlhsh_add(struct net *net, const char *dev_name, const void *addr, const void *mask, u32 addr_len,
		      u32 secid, struct netlbl_audit *audit_info);
int netlbl_unlhsh_remove(struct net *net, const char *dev_name, const void *addr, const void *mask, u32 addr_len,
			 struct netlbl_audit *audit_info);
int netlbl_unlabel_getattr(const struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr);
void netlbl_unlabel_acceptflg_set(u8 value, struct netlbl_audit *audit_info);
}

/* For the listing family: the interface table and the default entry, read
 * under RCU. */
struct netlbl_unlhsh_tbl *netlbl_unlhsh_table(void);
struct netlbl_unlhsh_iface *netlbl_unlhsh_default(void);
