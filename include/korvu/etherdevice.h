/* Ethernet addresses and the Ethernet library of device drivers. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/string.h>
#include <korvu/types.h>
#include <uapi/korvu/if_ether.h>

struct net_device;
struct sk_buff;
struct sockaddr;
struct device;
struct fwnode_handle;
struct header_ops;
struct neighbour;
struct hh_cache;
struct list_head;

extern "C" {
/* Parses "xx:xx:xx:xx:xx:xx"; mac is untouched unless the text is valid. */
bool mac_pton(const char *s, u8 *mac);

extern const struct header_ops eth_header_ops;

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
__be16 eth_header_parse_protocol(const struct sk_buff *skb);
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len);
struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);

void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
int fwnode_get_mac_address(struct fwnode_handle *fwnode, u8 *addr);
int device_get_mac_address(struct device *dev, char *addr);
int device_get_ethdev_address(struct device *dev, struct net_device *netdev);
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr);
unsigned char *arch_get_platform_mac_address(void);
/* Non-volatile memory cells hold no addresses here: -EOPNOTSUPP. */
int nvmem_get_mac_address(struct device *dev, void *addrbuf);
int platform_get_ethdev_address(struct device *dev, struct net_device *netdev);
/* addr as colon-separated hexadecimal bytes and a newline, for sysfs. */
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
/* Whether a managed resource holds match_data (a device record). */
int netdev_devres_match(struct device *dev, void *this_, void *match_data);

int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	      const void *saddr, unsigned int len);
void fc_setup(struct net_device *dev);
struct net_device *alloc_fcdev(int sizeof_priv);

struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id);

struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs,
					   unsigned int rxqs);
int devm_register_netdev(struct device *dev, struct net_device *ndev);
}

static inline struct net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

static inline bool is_zero_ether_addr(const u8 *addr)
{
	return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
static inline bool is_multicast_ether_addr(const u8 *addr) { return 0x01 & addr[0]; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
static inline bool is_unicast_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr); }
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
static inline bool ether_addr_equal(const u8 *addr1, const u8 *addr2) { return !memcmp(addr1, addr2, ETH_ALEN); }

/* Compares six bytes as one 8-byte word with the top two bytes masked;
 * both addresses must be followed by two readable bytes. */
static inline bool ether_addr_equal_64bits(const u8 *addr1, const u8 *addr2)
{
	u64 a, b;

	memcpy(&a, addr1, 8);
	memcpy(&b, addr2, 8);
	return ((a ^ b) << 16) == 0;
}
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0x00, ETH_ALEN); }
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
