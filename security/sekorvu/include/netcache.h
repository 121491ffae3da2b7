/* The labels of network objects, cached in front of the security server's
 * object-context lookups (netcache.cpp). */
#pragma once

#include <korvu/in.h>
#include <uapi/korvu/in6.h>
#include <korvu/types.h>

struct net;
struct notifier_block;

struct netif_security_struct {
	struct net *ns;
	int ifindex;
	u32 sid;
};

struct netnode_security_struct {
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} addr; /* network byte order */
	u32 sid;
	u16 family;
};

struct netport_security_struct {
	u32 sid;
	u16 port; /* host order */
	u8 protocol;
};

struct pkey_security_struct {
	u64 subnet_prefix;
	u16 pkey;
	u32 sid;
};

extern "C" {
/* Each answers 0 with the SID, or the lookup's error. Any context. */
int sek_netif_sid(struct net *ns, int ifindex, u32 *sid);
int sek_netnode_sid(const void *addr, u16 family, u32 *sid);
int sek_netport_sid(u8 protocol, u16 pnum, u32 *sid);
int sek_ib_pkey_sid(u64 subnet_prefix, u16 pkey_num, u32 *sid);
void sek_netif_flush(void);
void sek_netnode_flush(void);
void sek_netport_flush(void);
void sek_ib_pkey_flush(void);
int sekorvu_netcache_avc_callback(u32 event);
int sek_netif_netdev_notifier_handler(struct notifier_block *nb, unsigned long event, void *ptr);
int sek_ib_pkey_init(void);
int sek_netif_init(void);
int sek_netnode_init(void);
int sek_netport_init(void);
}
