/* Link messages of routing netlink: the fixed header that follows the
 * netlink header, the attribute numbers and the records some attributes
 * carry. Everything is in host byte order. */
#pragma once

#include <stdint.h>

/* RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK. */
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned int ifi_flags;
	unsigned int ifi_change; /* requests: flags to change; notices: flags that changed */
};

enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	IFLA_IFALIAS,
	IFLA_NUM_VF,
	IFLA_VFINFO_LIST,
	IFLA_STATS64,
	IFLA_VF_PORTS,
	IFLA_PORT_SELF,
	IFLA_AF_SPEC,
	IFLA_GROUP,
	IFLA_NET_NS_FD,
	IFLA_EXT_MASK,
	IFLA_PROMISCUITY,
	IFLA_NUM_TX_QUEUES,
	IFLA_NUM_RX_QUEUES,
	IFLA_CARRIER,
	IFLA_PHYS_PORT_ID,
	IFLA_CARRIER_CHANGES,
	IFLA_PHYS_SWITCH_ID,
	IFLA_LINK_NETNSID,
	IFLA_PHYS_PORT_NAME,
	IFLA_PROTO_DOWN,
	IFLA_GSO_MAX_SEGS,
	IFLA_GSO_MAX_SIZE,
	IFLA_PAD,
	IFLA_XDP,
	IFLA_EVENT,
	IFLA_NEW_NETNSID,
	IFLA_TARGET_NETNSID,
	IFLA_CARRIER_UP_COUNT,
	IFLA_CARRIER_DOWN_COUNT,
	IFLA_NEW_IFINDEX,
	IFLA_MIN_MTU,
	IFLA_MAX_MTU,
	IFLA_PROP_LIST,
	IFLA_ALT_IFNAME,
	IFLA_PERM_ADDRESS,
	IFLA_PROTO_DOWN_REASON,
	IFLA_PARENT_DEV_NAME,
	IFLA_PARENT_DEV_BUS_NAME,
	IFLA_GRO_MAX_SIZE,
	IFLA_TSO_MAX_SIZE,
	IFLA_TSO_MAX_SEGS,
	IFLA_ALLMULTI,
	IFLA_DEVLINK_PORT,
	IFLA_GSO_IPV4_MAX_SIZE,
	IFLA_GRO_IPV4_MAX_SIZE,
	IFLA_DPLL_PIN,
	__IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)
#define IFLA_IF_NETNSID IFLA_TARGET_NETNSID

/* Inside IFLA_LINKINFO. */
enum {
	IFLA_INFO_UNSPEC,
	IFLA_INFO_KIND,
	IFLA_INFO_DATA,
	IFLA_INFO_XSTATS,
	IFLA_INFO_SLAVE_KIND,
	IFLA_INFO_SLAVE_DATA,
	__IFLA_INFO_MAX,
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

/* Inside IFLA_XDP. */
enum {
	IFLA_XDP_UNSPEC,
	IFLA_XDP_FD,
	IFLA_XDP_ATTACHED,
	IFLA_XDP_FLAGS,
	IFLA_XDP_PROG_ID,
	IFLA_XDP_DRV_PROG_ID,
	IFLA_XDP_SKB_PROG_ID,
	IFLA_XDP_HW_PROG_ID,
	IFLA_XDP_EXPECTED_FD,
	__IFLA_XDP_MAX,
};
#define IFLA_XDP_MAX (__IFLA_XDP_MAX - 1)

enum {
	XDP_ATTACHED_NONE = 0,
	XDP_ATTACHED_DRV,
	XDP_ATTACHED_SKB,
	XDP_ATTACHED_HW,
	XDP_ATTACHED_MULTI,
};

/* Inside IFLA_PROTO_DOWN_REASON. */
enum {
	IFLA_PROTO_DOWN_REASON_UNSPEC,
	IFLA_PROTO_DOWN_REASON_MASK,
	IFLA_PROTO_DOWN_REASON_VALUE,
	__IFLA_PROTO_DOWN_REASON_CNT,
};
#define IFLA_PROTO_DOWN_REASON_MAX (__IFLA_PROTO_DOWN_REASON_CNT - 1)

/* What IFLA_EVENT reports. */
enum {
	IFLA_EVENT_NONE,
	IFLA_EVENT_REBOOT,
	IFLA_EVENT_FEATURES,
	IFLA_EVENT_BONDING_FAILOVER,
	IFLA_EVENT_NOTIFY_PEERS,
	IFLA_EVENT_IGMP_RESEND,
	IFLA_EVENT_BONDING_OPTIONS,
};

/* IFLA_EXT_MASK bits. */
#define RTEXT_FILTER_VF (1 << 0)
#define RTEXT_FILTER_SKIP_STATS (1 << 3)

/* IFLA_MAP. */
struct rtnl_link_ifmap {
	uint64_t mem_start;
	uint64_t mem_end;
	uint64_t base_addr;
	uint16_t irq;
	uint8_t dma;
	uint8_t port;
};

/* IFLA_STATS: the low 32 bits of the first 24 counters of the 64-bit set. */
struct rtnl_link_stats {
	uint32_t rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
		collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};

/* IFLA_STATS64. */
struct rtnl_link_stats64 {
	uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
		collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};

/* Operating states and link modes (IFLA_OPERSTATE, IFLA_LINKMODE). */
#define IF_OPER_UNKNOWN 0
#define IF_OPER_NOTPRESENT 1
#define IF_OPER_DOWN 2
#define IF_OPER_LOWERLAYERDOWN 3
#define IF_OPER_TESTING 4
#define IF_OPER_DORMANT 5
#define IF_OPER_UP 6
#define IF_LINK_MODE_DEFAULT 0
#define IF_LINK_MODE_DORMANT 1
#define IF_LINK_MODE_TESTING 2

/* Link kind "netkit": attributes inside IFLA_INFO_DATA. */
enum {
	IFLA_NETKIT_UNSPEC,
	IFLA_NETKIT_PEER_INFO, /* the peer's ifinfomsg and link attributes */
	IFLA_NETKIT_PRIMARY,   /* reported only */
	IFLA_NETKIT_POLICY,
	IFLA_NETKIT_PEER_POLICY,
	IFLA_NETKIT_MODE,
	IFLA_NETKIT_SCRUB,
	IFLA_NETKIT_PEER_SCRUB,
	__IFLA_NETKIT_MAX,
};
#define IFLA_NETKIT_MAX (__IFLA_NETKIT_MAX - 1)

enum netkit_action {
	NETKIT_NEXT = -1,
	NETKIT_PASS = 0,
	NETKIT_DROP = 2,
	NETKIT_REDIRECT = 7,
};

enum netkit_mode {
	NETKIT_L2,
	NETKIT_L3,
};

enum netkit_scrub {
	NETKIT_SCRUB_NONE,
	NETKIT_SCRUB_DEFAULT,
};

/* RTM_GETSTATS, RTM_NEWSTATS, RTM_SETSTATS. */
struct if_stats_msg {
	uint8_t family;
	uint8_t pad1;
	uint16_t pad2;
	uint32_t ifindex;
	uint32_t filter_mask; /* group n is bit 1 << (n - 1) */
};

enum {
	IFLA_STATS_UNSPEC,
	IFLA_STATS_LINK_64,
	IFLA_STATS_LINK_XSTATS,
	IFLA_STATS_LINK_XSTATS_SLAVE,
	IFLA_STATS_LINK_OFFLOAD_XSTATS,
	IFLA_STATS_AF_SPEC,
	__IFLA_STATS_MAX,
};
#define IFLA_STATS_MAX (__IFLA_STATS_MAX - 1)
#define IFLA_STATS_FILTER_BIT(attr) (1 << ((attr) - 1))

/* Request attributes of RTM_GETSTATS and RTM_SETSTATS. */
enum {
	IFLA_STATS_GETSET_UNSPEC,
	IFLA_STATS_GET_FILTERS, /* nest of per-group sub-filters */
	IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS,
	__IFLA_STATS_GETSET_MAX,
};
#define IFLA_STATS_GETSET_MAX (__IFLA_STATS_GETSET_MAX - 1)

/* Inside IFLA_STATS_LINK_OFFLOAD_XSTATS. */
enum {
	IFLA_OFFLOAD_XSTATS_UNSPEC,
	IFLA_OFFLOAD_XSTATS_CPU_HIT,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO,
	IFLA_OFFLOAD_XSTATS_L3_STATS,
	__IFLA_OFFLOAD_XSTATS_MAX,
};
#define IFLA_OFFLOAD_XSTATS_MAX (__IFLA_OFFLOAD_XSTATS_MAX - 1)

enum {
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_UNSPEC,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED,
	__IFLA_OFFLOAD_XSTATS_HW_S_INFO_MAX,
};
#define IFLA_OFFLOAD_XSTATS_HW_S_INFO_MAX (__IFLA_OFFLOAD_XSTATS_HW_S_INFO_MAX - 1)

/* Counters of traffic the hardware forwarded for a device. */
struct rtnl_hw_stats64 {
	uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast;
};

/* The IPv4 family's part of IFLA_AF_SPEC: the device's configuration
 * entries, one 32-bit value each in entry order. */
enum {
	IFLA_INET_UNSPEC,
	IFLA_INET_CONF,
	__IFLA_INET_MAX,
};
#define IFLA_INET_MAX (__IFLA_INET_MAX - 1)

/* The IPv6 family's part of link messages (IFLA_AF_SPEC, and
 * IFLA_PROTINFO of IPv6 link messages). */
enum {
	IFLA_INET6_UNSPEC,
	IFLA_INET6_FLAGS,
	IFLA_INET6_CONF,
	IFLA_INET6_STATS,
	IFLA_INET6_MCAST,
	IFLA_INET6_CACHEINFO,
	IFLA_INET6_ICMP6STATS,
	IFLA_INET6_TOKEN,
	IFLA_INET6_ADDR_GEN_MODE,
	IFLA_INET6_RA_MTU,
	__IFLA_INET6_MAX,
};
#define IFLA_INET6_MAX (__IFLA_INET6_MAX - 1)

struct ifla_cacheinfo {
	uint32_t max_reasm_len;
	uint32_t tstamp; /* hundredths of a second since boot */
	uint32_t reachable_time;
	uint32_t retrans_time;
};

/* How a device's IPv6 interface identifiers are formed. */
enum in6_addr_gen_mode {
	IN6_ADDR_GEN_MODE_EUI64,
	IN6_ADDR_GEN_MODE_NONE,
	IN6_ADDR_GEN_MODE_STABLE_PRIVACY,
	IN6_ADDR_GEN_MODE_RANDOM,
};
