/* Network devices.
 *
 * Every interface is one net_device, allocated together with the driver's
 * private area (which follows the record) by alloc_netdev_mqs and freed
 * only through free_netdev. A namespace keeps its devices on dev_base_head
 * in registration order and in two hashes, by name (primary and
 * alternative names, through netdev_name_node) and by interface index;
 * those change only under the routing-netlink lock and are read under it
 * or under RCU. A device's reference count is per-CPU: dev_hold counts
 * on the current CPU, dev_put on whatever CPU it runs.
 */
#pragma once

#include <korvu/atomic.h>
#include <korvu/device.h>
#include <korvu/dynamic_queue_limits.h>
#include <korvu/hrtimer.h>
#include <korvu/jump_label.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/rculist.h>
#include <korvu/rwsem.h>
#include <korvu/sprintf.h>
#include <korvu/rcupdate.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <uapi/korvu/if_link.h>

struct net;
struct device;
struct ifreq;
struct neighbour;
struct hh_cache;
struct sockaddr;
struct netlink_ext_ack;
struct nlmsghdr;
struct notifier_block;
struct wait_queue_head;
struct work_struct;
struct pernet_operations;
struct bpf_prog;
struct netdev_bpf;
struct xdp_frame;
struct ethtool_ops;
struct rtnl_link_ops;
struct kernel_hwtstamp_config;
struct class_attribute;
struct Qdisc;
struct xps_dev_maps;
struct netpoll_info;
struct task_struct;
struct in_device;
struct inet6_dev;
struct vlan_info;
struct cpu_rmap;
struct rps_map;
struct rps_dev_flow_table;
struct phy_device;
struct ifconf;
struct kset;

/* The size counts the terminating zero, so a name has at most 15 visible characters. Buffers that
   receive a name, such as the name field of net_device or slave_name in ifslave, are declared with
   this size. */
#define IFNAMSIZ 16
/* Upper bound for link-layer addresses of whatever type. Address arrays here are declared at this
   full 32 bytes, while addr_len in net_device tells how many of them count for a given device, so
   comparisons and copies should go by addr_len and not by the array size. */
#define MAX_ADDR_LEN 32
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4
/* Where a device's hardware address came from. */
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3
/* A description holds at most IFALIASZ - 1 bytes. */
#define IFALIASZ 256
/* The largest segment the stack builds, and the size it kept to before
 * larger ones existed. */
#define GSO_MAX_SIZE 524280U
/* At 65536 this is already one more than an unsigned 16-bit value can hold, and GSO_MAX_SIZE,
   which equals 8 * 65535, is far beyond it. That is why the size limits in net_device are unsigned
   int while the segment limits are u16. */
#define GSO_LEGACY_MAX_SIZE 65536U
/* This is the largest value the u16 fields gso_max_segs and tso_max_segs can hold. Raising it
   needs wider fields first, or the stored limit would be cut off to its low 16 bits. */
#define GSO_MAX_SEGS 65535U
#define GRO_MAX_SIZE GSO_MAX_SIZE
#define GRO_LEGACY_MAX_SIZE 65536U

/* Interface flags visible to user space. */
enum net_device_flags {
	IFF_UP = 1 << 0,
	IFF_BROADCAST = 1 << 1,
	IFF_DEBUG = 1 << 2,
	IFF_LOOPBACK = 1 << 3,
	IFF_POINTOPOINT = 1 << 4,
	IFF_NOTRAILERS = 1 << 5,
	IFF_RUNNING = 1 << 6,
	IFF_NOARP = 1 << 7,
	IFF_PROMISC = 1 << 8,
	IFF_ALLMULTI = 1 << 9,
	IFF_MASTER = 1 << 10,
	IFF_SLAVE = 1 << 11,
	IFF_MULTICAST = 1 << 12,
	IFF_PORTSEL = 1 << 13,
	IFF_AUTOMEDIA = 1 << 14,
	IFF_DYNAMIC = 1 << 15,
	/* From here on the flags lie above bit 15. They fit the unsigned int flags field of net_device
	   but are lost in an unsigned short, so __dev_get_by_flags, whose flags and mask are unsigned
	   short, cannot select on them. */
	IFF_LOWER_UP = 1 << 16,
	IFF_DORMANT = 1 << 17,
	IFF_ECHO = 1 << 18,
};

/* Private flags. */
enum netdev_priv_flags : unsigned int {
	/* The enum has a fixed unsigned int base and the shifts use 1U, so that bit 31 is an ordinary
	   unsigned value instead of a shift into the sign bit of an int. The flags are kept in
	   priv_flags of net_device. */
	IFF_802_1Q_VLAN = 1U << 0,
	IFF_EBRIDGE = 1U << 1,
	IFF_BONDING = 1U << 2,
	IFF_ISATAP = 1U << 3,
	IFF_WAN_HDLC = 1U << 4,
	IFF_XMIT_DST_RELEASE = 1U << 5,
	IFF_DONT_BRIDGE = 1U << 6,
	IFF_DISABLE_NETPOLL = 1U << 7,
	IFF_MACVLAN_PORT = 1U << 8,
	IFF_BRIDGE_PORT = 1U << 9,
	IFF_OVS_DATAPATH = 1U << 10,
	IFF_TX_SKB_SHARING = 1U << 11,
	IFF_UNICAST_FLT = 1U << 12,
	IFF_TEAM_PORT = 1U << 13,
	IFF_SUPP_NOFCS = 1U << 14,
	IFF_LIVE_ADDR_CHANGE = 1U << 15,
	IFF_MACVLAN = 1U << 16,
	IFF_XMIT_DST_RELEASE_PERM = 1U << 17,
	IFF_L3MDEV_MASTER = 1U << 18,
	IFF_NO_QUEUE = 1U << 19,
	IFF_OPENVSWITCH = 1U << 20,
	IFF_L3MDEV_SLAVE = 1U << 21,
	IFF_TEAM = 1U << 22,
	IFF_RXFH_CONFIGURED = 1U << 23,
	IFF_PHONY_HEADROOM = 1U << 24,
	IFF_MACSEC = 1U << 25,
	IFF_NO_RX_HANDLER = 1U << 26,
	IFF_FAILOVER = 1U << 27,
	IFF_FAILOVER_SLAVE = 1U << 28,
	IFF_L3MDEV_RX_HANDLER = 1U << 29,
	IFF_NO_ADDRCONF = 1U << 30,
	/* Bits 0 to 31 are now all taken and priv_flags is an unsigned int, so a further flag needs a
	   wider field or a bit-field of its own, in the way lltx sits beside priv_flags. */
	IFF_TX_SKB_NO_LINEAR = 1U << 31,
};

/* Bit numbers within net_device.state, not masks: test them with test_bit or shift first.
   __LINK_STATE_NOCARRIER is 2, so its mask is 4. The sense differs between bits: a state of zero
   reads as not running and not present, yet as having carrier, because the carrier bit records
   absence. */
enum netdev_state_t {
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_NOCARRIER,
	__LINK_STATE_LINKWATCH_PENDING,
	__LINK_STATE_DORMANT,
	__LINK_STATE_TESTING,
};

/* Tells which of the three per-CPU counter layouts in the union of net_device is in use. The four
   values 0 to 3 exactly fill the two-bit pcpu_stat_type field, so a fifth layout needs a wider
   field too. */
enum netdev_stat_type {
	NETDEV_PCPU_STAT_NONE,
	NETDEV_PCPU_STAT_LSTATS,
	NETDEV_PCPU_STAT_TSTATS,
	NETDEV_PCPU_STAT_DSTATS,
};

/* Events of the device notifier chains. */
enum netdev_cmd {
	/* Numbering starts at 1, so 0 is not an event. The values after this one follow from their
	   position (NETDEV_DOWN is 2, NETDEV_REBOOT is 3), which means that an event inserted in the
	   middle renumbers everything behind it. */
	NETDEV_UP = 1,
	NETDEV_DOWN,
	NETDEV_REBOOT,
	NETDEV_CHANGE,
	NETDEV_REGISTER,
	NETDEV_UNREGISTER,
	NETDEV_CHANGEMTU,
	NETDEV_CHANGEADDR,
	NETDEV_PRE_CHANGEADDR,
	NETDEV_GOING_DOWN,
	NETDEV_CHANGENAME,
	NETDEV_FEAT_CHANGE,
	NETDEV_BONDING_FAILOVER,
	NETDEV_PRE_UP,
	NETDEV_PRE_TYPE_CHANGE,
	NETDEV_POST_TYPE_CHANGE,
	NETDEV_POST_INIT,
	NETDEV_PRE_UNINIT,
	NETDEV_RELEASE,
	NETDEV_NOTIFY_PEERS,
	NETDEV_JOIN,
	NETDEV_CHANGEUPPER,
	NETDEV_RESEND_IGMP,
	NETDEV_PRECHANGEMTU,
	NETDEV_CHANGEINFODATA,
	NETDEV_BONDING_INFO,
	NETDEV_PRECHANGEUPPER,
	NETDEV_CHANGELOWERSTATE,
	NETDEV_UDP_TUNNEL_PUSH_INFO,
	NETDEV_UDP_TUNNEL_DROP_INFO,
	NETDEV_CHANGE_TX_QUEUE_LEN,
	NETDEV_CVLAN_FILTER_PUSH_INFO,
	NETDEV_CVLAN_FILTER_DROP_INFO,
	NETDEV_SVLAN_FILTER_PUSH_INFO,
	NETDEV_SVLAN_FILTER_DROP_INFO,
	NETDEV_OFFLOAD_XSTATS_ENABLE,
	NETDEV_OFFLOAD_XSTATS_DISABLE,
	NETDEV_OFFLOAD_XSTATS_REPORT_USED,
	NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
	NETDEV_XDP_FEAT_CHANGE,
};

/* Where a device made through routing netlink is in its set-up. */
enum {
	/* The finished state is 0, so a device record that starts out zeroed counts as fully set up
	   unless something marks it as initializing. The value is kept in the two-bit rtnl_link_state
	   field. */
	RTNL_LINK_INITIALIZED,
	RTNL_LINK_INITIALIZING,
};

/* Kept in the u8 reg_state of net_device. Zero means not yet registered, so a freshly zeroed
   record starts in the right state without being written. */
enum netdev_reg_state {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};


/* Device feature bits; the segmentation bits are the SKB_GSO_ types
 * shifted up by NETIF_F_GSO_SHIFT. */
enum {
	/* These are bit positions that depend on order. Inserting or removing an entry shifts every
	   later feature, and moving the block between NETIF_F_GSO_SHIFT and NETIF_F_GSO_LAST out of
	   step with the SKB_GSO_ types breaks skb_gso_ok, which converts one into the other by a plain
	   shift. */
	NETIF_F_SG_BIT,
	NETIF_F_IP_CSUM_BIT,
	/* A placeholder that occupies bit 2, so that the entries after it keep their positions. A new
	   feature can take over such a slot without moving the others. */
	__UNUSED_NETIF_F_1,
	NETIF_F_HW_CSUM_BIT,
	NETIF_F_IPV6_CSUM_BIT,
	NETIF_F_HIGHDMA_BIT,
	NETIF_F_FRAGLIST_BIT,
	NETIF_F_HW_VLAN_CTAG_TX_BIT,
	NETIF_F_HW_VLAN_CTAG_RX_BIT,
	NETIF_F_HW_VLAN_CTAG_FILTER_BIT,
	NETIF_F_VLAN_CHALLENGED_BIT,
	NETIF_F_GSO_BIT,
	__UNUSED_NETIF_F_12,
	__UNUSED_NETIF_F_13,
	NETIF_F_GRO_BIT,
	NETIF_F_LRO_BIT,
	/* This comes to 16, the first segmentation bit. The next entry is assigned the same value, so
	   the marker itself uses up no position: segmentation type bit 0 becomes feature bit 16, type
	   bit 1 becomes feature bit 17, and so on. */
	NETIF_F_GSO_SHIFT,
	NETIF_F_TSO_BIT = NETIF_F_GSO_SHIFT,
	NETIF_F_GSO_ROBUST_BIT,
	NETIF_F_TSO_ECN_BIT,
	NETIF_F_TSO_MANGLEID_BIT,
	NETIF_F_TSO6_BIT,
	NETIF_F_FSO_BIT,
	NETIF_F_GSO_GRE_BIT,
	NETIF_F_GSO_GRE_CSUM_BIT,
	NETIF_F_GSO_IPXIP4_BIT,
	NETIF_F_GSO_IPXIP6_BIT,
	NETIF_F_GSO_UDP_TUNNEL_BIT,
	NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT,
	NETIF_F_GSO_PARTIAL_BIT,
	NETIF_F_GSO_TUNNEL_REMCSUM_BIT,
	NETIF_F_GSO_SCTP_BIT,
	NETIF_F_GSO_ESP_BIT,
	NETIF_F_GSO_UDP_BIT,
	NETIF_F_GSO_UDP_L4_BIT,
	NETIF_F_GSO_FRAGLIST_BIT,
	/* An alias for the entry before it, bit 34, which marks the end of the segmentation range. A
	   segmentation type added behind that entry must move this alias along, or NETIF_F_GSO_MASK
	   leaves the new type out. */
	NETIF_F_GSO_LAST = NETIF_F_GSO_FRAGLIST_BIT,
	NETIF_F_FCOE_CRC_BIT,
	NETIF_F_SCTP_CRC_BIT,
	__UNUSED_NETIF_F_37,
	NETIF_F_NTUPLE_BIT,
	NETIF_F_RXHASH_BIT,
	NETIF_F_RXCSUM_BIT,
	NETIF_F_NOCACHE_COPY_BIT,
	NETIF_F_LOOPBACK_BIT,
	NETIF_F_RXFCS_BIT,
	NETIF_F_RXALL_BIT,
	NETIF_F_HW_VLAN_STAG_TX_BIT,
	NETIF_F_HW_VLAN_STAG_RX_BIT,
	NETIF_F_HW_VLAN_STAG_FILTER_BIT,
	NETIF_F_HW_L2FW_DOFFLOAD_BIT,
	NETIF_F_HW_TC_BIT,
	NETIF_F_HW_ESP_BIT,
	NETIF_F_HW_ESP_TX_CSUM_BIT,
	NETIF_F_RX_UDP_TUNNEL_PORT_BIT,
	NETIF_F_HW_TLS_TX_BIT,
	NETIF_F_HW_TLS_RX_BIT,
	NETIF_F_GRO_HW_BIT,
	NETIF_F_HW_TLS_RECORD_BIT,
	NETIF_F_GRO_FRAGLIST_BIT,
	NETIF_F_HW_MACSEC_BIT,
	NETIF_F_GRO_UDP_FWD_BIT,
	NETIF_F_HW_HSR_TAG_INS_BIT,
	NETIF_F_HW_HSR_TAG_RM_BIT,
	NETIF_F_HW_HSR_FWD_BIT,
	NETIF_F_HW_HSR_DUP_BIT,
	/* Evaluates to 64: the last feature is bit 63, so the 64 positions of netdev_features_t are
	   used up. A new feature has to reuse a placeholder slot or widen the type. */
	NETDEV_FEATURE_COUNT
};
/* A feature set must be held in this 64-bit type throughout. Storing one in an int or unsigned int
   silently drops the features from bit 32 upward, among them NETIF_F_SCTP_CRC at bit 36 and
   NETIF_F_NTUPLE at bit 38. */
typedef u64 netdev_features_t;
/* The cast comes before the shift on purpose: a plain 1 is an int, and shifting it by 32 or more
   is undefined, while features reach up to bit 63. */
#define __NETIF_F_BIT(bit) ((netdev_features_t)1 << (bit))
/* Pastes the short name into the enumerator, so __NETIF_F(SG) becomes a shift by NETIF_F_SG_BIT.
   The argument has to be the bare middle part of the name, not a variable or a number. */
#define __NETIF_F(name) __NETIF_F_BIT(NETIF_F_##name##_BIT)
#define NETIF_F_SG __NETIF_F(SG)
#define NETIF_F_IP_CSUM __NETIF_F(IP_CSUM)
#define NETIF_F_HW_CSUM __NETIF_F(HW_CSUM)
#define NETIF_F_IPV6_CSUM __NETIF_F(IPV6_CSUM)
#define NETIF_F_FRAGLIST __NETIF_F(FRAGLIST)
#define NETIF_F_GSO __NETIF_F(GSO)
#define NETIF_F_GRO __NETIF_F(GRO)
#define NETIF_F_HIGHDMA __NETIF_F(HIGHDMA)
#define NETIF_F_SCTP_CRC __NETIF_F(SCTP_CRC)
#define NETIF_F_HW_VLAN_CTAG_TX __NETIF_F(HW_VLAN_CTAG_TX)
#define NETIF_F_HW_VLAN_STAG_TX __NETIF_F(HW_VLAN_STAG_TX)
#define NETIF_F_TSO __NETIF_F(TSO)
#define NETIF_F_GSO_PARTIAL __NETIF_F(GSO_PARTIAL)
#define NETIF_F_FCOE_CRC __NETIF_F(FCOE_CRC)
#define NETIF_F_NTUPLE __NETIF_F(NTUPLE)
/* Subtracting two powers of two gives the run of ones between them: bit 35 minus bit 16 sets bits
   16 to 34, the 19 segmentation types. It only works while the types stay contiguous between
   NETIF_F_GSO_SHIFT and NETIF_F_GSO_LAST. */
#define NETIF_F_GSO_MASK (__NETIF_F_BIT(NETIF_F_GSO_LAST + 1) - __NETIF_F_BIT(NETIF_F_GSO_SHIFT))
/* The segmentation range without bit 28, the partial kind. A type added inside the range is
   included here automatically, so one that software cannot handle must be masked out as well. */
#define NETIF_F_GSO_SOFTWARE (NETIF_F_GSO_MASK & ~__NETIF_F(GSO_PARTIAL))
/* Three separate ways for a device to help with checksums, bits 1, 3 and 4, which together make
   0x1a. A nonzero result of masking with this says that some help exists, not that it covers the
   protocol of a given packet. */
#define NETIF_F_CSUM_MASK (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)

/* Statistics. */
struct net_device_stats {
	/* These counters are unsigned long and so have the machine's word size; on a 32-bit machine
	   they wrap after 4294967295. netdev_stats_to_stats64 converts them into the 64-bit form that
	   dev_get_stats reports. */
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
		multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
		rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
		tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};


/* Four u64 counters make 32 bytes, and the record is aligned to the same 32 bytes. It therefore
   never straddles two cache lines of 32 bytes or more, and one packet's counters are updated
   within a single line. */
struct pcpu_sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
} __aligned(4 * sizeof(u64));

/* The short layout, 16 bytes aligned to 16, for devices that keep a single packet and byte count.
   dev_lstats_add writes it and dev_lstats_read gives the totals. */
struct pcpu_lstats {
	u64 packets;
	u64 bytes;
} __aligned(2 * sizeof(u64));

/* Six counters take 48 bytes, but the alignment of 64 pads the record to 64. A seventh or eighth
   u64 can therefore be added without making the record larger; a ninth doubles it. */
struct pcpu_dstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_drops;
	u64 tx_packets;
	u64 tx_bytes;
	u64 tx_drops;
} __aligned(8 * sizeof(u64));

/* The helpers near the end of this header name a counter to netdev_core_stats_inc by its byte
   offset in this record. Nothing but the offset is passed, so the counters must keep one common
   type, unsigned long; a member of another size would be raised with the wrong width. */
struct net_device_core_stats {
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long rx_nohandler;
	unsigned long rx_otherhost_dropped;
} __aligned(4 * sizeof(unsigned long));

/* Hardware address lists. */
struct netdev_hw_addr {
	/* Every entry is linked twice, here for walking the list and through node for lookup in the
	   tree, so adding and removing must handle both. Several users can ask for the same address
	   and refcount holds their number; the entry may go when the last of them lets go. */
	struct list_head list;
	struct rb_node node;
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
	bool global_use;
	int sync_cnt;
	int refcount;
	int synced;
	struct rcu_head rcu_head;
};

/* The list, the tree and count describe the same set and have to change together. Readers such as
   netdev_hw_addr_list_empty look at count alone, so an entry linked without raising it would go
   unnoticed. */
struct netdev_hw_addr_list {
	struct list_head list;
	int count;
	struct rb_root tree;
};
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_UNICAST 3
#define NETDEV_HW_ADDR_T_MULTICAST 4

/* Link-layer header builders. */
struct header_ops {
	/* Reached through dev_hard_header, which accepts a device without a header_ops table or
	   without this entry and then adds no header. An implementation can thus rely on being called
	   only when it is set, but len and the addresses are passed on as the caller gave them. */
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
	bool (*validate)(const char *ll_header, unsigned int len);
	__be16 (*parse_protocol)(const struct sk_buff *skb);
};

/* A cached link-layer header of a neighbour entry. */
struct hh_cache {
	/* The true header length in bytes, without the padding that hh_data has in front of it.
	   HH_DATA_OFF turns this length into the place where the header starts. */
	unsigned int hh_len;
	/* A sequence lock lets the transmit path copy the header without blocking: a reader notes the
	   sequence, copies, and copies again if a writer was active meanwhile. Without the retry a
	   packet could leave with half of the old address and half of the new. */
	seqlock_t hh_lock;
#define HH_DATA_MOD 16
/* Rounds a length up to a multiple of 16: for 14 it computes (14 + 15) & ~15 = 16, and 16 stays
   16. The mask trick needs HH_DATA_MOD to be a power of two. */
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
/* The padding in front of a header so that it ends on a 16-byte boundary. For a 14-byte Ethernet
   header, 13 & 15 is 13, plus 1 is 14, so the offset is 2 and the header fills bytes 2 to 15. For
   a length of 16 the result is 0, not 16, which is what the minus and plus one are for. */
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len - 1) & (HH_DATA_MOD - 1)) + 1))
	/* Room for 96 bytes of padding and header, declared as longs so that the array is word aligned
	   and can be copied a word at a time. With 8-byte longs that is 12 elements. */
	unsigned long hh_data[HH_DATA_ALIGN(96) / sizeof(long)];
};

/* A traffic class owns a contiguous run of transmit queues, from offset to offset + count - 1.
   With count 4 and offset 8 the class uses queues 8, 9, 10 and 11. A count of 0 gives the class no
   queue at all. */
struct netdev_tc_txq {
	u16 count;
	u16 offset;
};

/* One transmit queue of a device, an element of the _tx array. It points back to its device, so
   code that is handed a queue alone, like netif_tx_wake_queue, can still reach the device. */
struct netdev_queue {
	struct net_device *dev;
	/* Marked __rcu, so the transmit path has to fetch it with an RCU accessor inside a read-side
	   section; a replaced discipline may be released only after such readers have finished. The
	   plain qdisc_sleeping next to it carries no such marking. */
	struct Qdisc __rcu *qdisc;
	struct Qdisc *qdisc_sleeping;
	struct kobject kobj;
	unsigned long tx_maxrate;
	atomic_long_t trans_timeout;
	struct net_device *sb_dev;
	void *pool;
	struct dql dql;
	spinlock_t _xmit_lock;
	int xmit_lock_owner;
	unsigned long trans_start;
	/* Holds the __QUEUE_STATE_ bits. The driver's and the stack's reasons for stopping are
	   separate bits, so clearing one does not restart a queue that the other still holds back. */
	unsigned long state;
	struct napi_struct *napi;
	int numa_node;
};

struct xdp_rxq_info {
	struct net_device *dev;
	u32 queue_index;
	u32 reg_state;
	unsigned int napi_id;
	u32 frag_size;
};

struct pp_memory_provider_params {
	void *mp_priv;
};

/* One receive queue, the counterpart of netdev_queue in the _rx array. Both steering tables are
   RCU pointers, because packets consult them while an administrator may be swapping them for new
   ones. */
struct netdev_rx_queue {
	struct xdp_rxq_info xdp_rxq;
	struct rps_map __rcu *rps_map;
	struct rps_dev_flow_table __rcu *rps_flow_table;
	struct kobject kobj;
	struct net_device *dev;
	void *pool;
	struct napi_struct *napi;
	struct pp_memory_provider_params mp_params;
};

/* Held packets are spread over eight lists, so that looking for a flow to merge with searches one
   short list instead of one long one. Each list has its own count, and gro_bitmask in napi_struct
   is one word, wide enough for a bit per list. */
#define GRO_HASH_BUCKETS 8
struct gro_list {
	struct list_head list;
	int count;
};

/* State bits of a polling context: whoever sets SCHED owns it until it
 * clears it. */
enum {
	/* Bit numbers for napi_struct.state, to be used with test_bit and its relatives, as
	   napi_is_scheduled and napi_disable_pending do. Code that needs several bits at once uses the
	   NAPIF_STATE_ masks instead. */
	NAPI_STATE_SCHED,
	NAPI_STATE_MISSED,
	NAPI_STATE_DISABLE,
	NAPI_STATE_NPSVC,
	NAPI_STATE_LISTED,
	NAPI_STATE_NO_BUSY_POLL,
	NAPI_STATE_IN_BUSY_POLL,
	NAPI_STATE_PREFER_BUSY_POLL,
	NAPI_STATE_THREADED,
	NAPI_STATE_SCHED_THREADED,
};

enum {
	/* The same bits as masks, for changing or testing several in a single atomic operation. The
	   two families must not be mixed up: NAPIF_STATE_DISABLE is 4, and handing that to test_bit
	   would look at bit 4, which is NAPI_STATE_LISTED, without a compiler warning. */
	NAPIF_STATE_SCHED = 1UL << NAPI_STATE_SCHED,
	NAPIF_STATE_MISSED = 1UL << NAPI_STATE_MISSED,
	NAPIF_STATE_DISABLE = 1UL << NAPI_STATE_DISABLE,
	NAPIF_STATE_NPSVC = 1UL << NAPI_STATE_NPSVC,
	NAPIF_STATE_LISTED = 1UL << NAPI_STATE_LISTED,
	NAPIF_STATE_NO_BUSY_POLL = 1UL << NAPI_STATE_NO_BUSY_POLL,
	NAPIF_STATE_IN_BUSY_POLL = 1UL << NAPI_STATE_IN_BUSY_POLL,
	NAPIF_STATE_PREFER_BUSY_POLL = 1UL << NAPI_STATE_PREFER_BUSY_POLL,
	NAPIF_STATE_THREADED = 1UL << NAPI_STATE_THREADED,
	NAPIF_STATE_SCHED_THREADED = 1UL << NAPI_STATE_SCHED_THREADED,
};

/* The largest weight drivers are expected to give a context. */
#define NAPI_POLL_WEIGHT 64

/* Results of handing a packet to receive offload. */
enum gro_result {
	GRO_MERGED,
	GRO_MERGED_FREE,
	GRO_HELD,
	GRO_NORMAL,
	GRO_CONSUMED,
};
typedef enum gro_result gro_result_t;

enum netdev_queue_type {
	NETDEV_QUEUE_TYPE_RX,
	NETDEV_QUEUE_TYPE_TX,
};

/* Transmit queue state bits. */
enum netdev_queue_state_t {
	__QUEUE_STATE_DRV_XOFF,
	__QUEUE_STATE_STACK_XOFF,
	__QUEUE_STATE_FROZEN,
};
/* A queue has two independent brakes, one for the driver and one for the stack, and a freeze on
   top, with the masks 1, 2 and 4. The combinations below pick which of them matter: ANY_XOFF is 3,
   ANY_XOFF_OR_FROZEN is 7. */
#define QUEUE_STATE_DRV_XOFF (1 << __QUEUE_STATE_DRV_XOFF)
#define QUEUE_STATE_STACK_XOFF (1 << __QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_FROZEN (1 << __QUEUE_STATE_FROZEN)
#define QUEUE_STATE_ANY_XOFF (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_ANY_XOFF_OR_FROZEN (QUEUE_STATE_ANY_XOFF | QUEUE_STATE_FROZEN)
/* Has the value 5 and leaves out the stack's own brake, for a caller that wants to know whether
   the driver can take a packet regardless of the limit the stack has put on the queue. */
#define QUEUE_STATE_DRV_XOFF_OR_FROZEN (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_FROZEN)

/* Transmit steering maps, by processor and by receive queue. */
enum xps_map_type {
	/* The values index xps_maps in net_device, which has two slots. XPS_MAPS_MAX is the number of
	   kinds, so a third kind requires a larger array there. */
	XPS_CPUS = 0,
	XPS_RXQS,
	XPS_MAPS_MAX,
};

/* A list of candidate queues allocated in one piece with its header. len entries are in use out of
   alloc_len, so a queue can be appended in place while len is smaller; beyond that a larger copy
   is needed, and rcu lets the old one be freed once transmitting readers have left it. */
struct xps_map {
	unsigned int len;
	unsigned int alloc_len;
	struct rcu_head rcu;
	u16 queues[];
};

/* The table has one slot for every pair of id and traffic class: 8 processors and 4 classes make
   32 pointers. nr_ids and num_tc are stored with the table because a reader must use the sizes it
   was built with, not the device's current ones, which can change while an old table is still
   being read. */
struct xps_dev_maps {
	struct rcu_head rcu;
	unsigned int nr_ids;
	s16 num_tc;
	struct xps_map __rcu *attr_map[]; /* nr_ids * num_tc */
};

/* The state of one polling context, normally embedded in a driver's queue structure and registered
   with netif_napi_add. The SCHED bit in state decides who may work on it; the holder of that bit
   runs poll and handles the packets gathered in the context, so those need no lock of their own. */
struct napi_struct {
	struct list_head poll_list;
	unsigned long state;
	int weight;
	u32 defer_hard_irqs_count;
	unsigned long gro_bitmask;
	/* Gets the context and a budget and returns the amount of work done. A return value below the
	   budget goes together with a napi_complete_done call; a routine that used up its budget
	   returns without completing and keeps the context, so that it is polled again. */
	int (*poll)(struct napi_struct *, int);
	int poll_owner;
	int list_owner;
	struct net_device *dev;
	struct gro_list gro_hash[GRO_HASH_BUCKETS];
	struct sk_buff *skb;
	struct list_head rx_list;
	int rx_count;
	/* The number by which netdev_napi_by_id and the busy-polling functions find the context.
	   Values up to and including NAPI_MIN_VALID_ID name no context, which leaves 0 free to mean
	   that there is none. */
	unsigned int napi_id;
	struct hrtimer timer;
	struct task_struct *thread;
	struct list_head dev_list;
	struct hlist_node napi_hash_node;
	int irq;
};

/* Reference trackers are not kept: the record is empty. */
typedef struct {
} netdevice_tracker;

/* A name as it appears in the namespace's name hash. hlist links it there, while list ties a
   device's alternative names to its primary node. The primary node is the head of that list, so
   netdev_for_each_altname, which starts behind the head, does not visit it. */
struct netdev_name_node {
	struct hlist_node hlist;
	struct list_head list;
	struct net_device *dev;
	/* For the primary node this points at the name field inside the device, for an alternative
	   name at a string the node took over. Only the latter may be freed together with the node;
	   freeing the former would hand a pointer into the middle of net_device to the allocator. */
	const char *name;
	struct rcu_head rcu;
};

/* The first id_len bytes of id are meaningful. Two identities are equal only if both the lengths
   and that many bytes agree; comparing the full array would also compare whatever lies behind the
   used part. */
struct netdev_phys_item_id {
	unsigned char id[MAX_ADDR_LEN];
	unsigned char id_len;
};

enum net_device_path_type {
	DEV_PATH_ETHERNET = 0,
	DEV_PATH_VLAN,
	DEV_PATH_BRIDGE,
	DEV_PATH_PPPOE,
	DEV_PATH_DSA,
	DEV_PATH_MTK_WDMA,
};

struct net_device_path {
	enum net_device_path_type type;
	const struct net_device *dev;
};

/* Limits how many stacked devices a path can have, for example a VLAN on a bridge on an Ethernet
   port. The array is part of the record, so a walk has to check num_paths against this before it
   stores another hop. */
#define NET_DEVICE_PATH_STACK_MAX 5
#define NET_DEVICE_PATH_VLAN_MAX 2
struct net_device_path_stack {
	int num_paths;
	struct net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};

/* What a walk carries from one device to the next: the device reached so far, the destination
   address and the VLAN tags met. num_vlans counts the valid entries of vlan and must stay at or
   below NET_DEVICE_PATH_VLAN_MAX. */
struct net_device_path_ctx {
	const struct net_device *dev;
	u8 daddr[6];
	int num_vlans;
	struct {
		u16 id;
		/* Kept in network byte order, unlike the id beside it, so it can be compared directly with
		   the protocol field of a frame but not with a plain constant. */
		__be16 proto;
	} vlan[NET_DEVICE_PATH_VLAN_MAX];
};

/* Verdicts of a queued transmit: positive values say the packet was
 * dropped or the queue is congested. */
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
/* Covers the queue verdicts but not NETDEV_TX_BUSY, whose 0x10 lies just above it. A value masked
   with this therefore loses a busy result, so test for busy before masking. */
#define NET_XMIT_MASK 0x0f
/* Congestion (2) becomes 0 because the packet itself was accepted; a drop (1) becomes -ENOBUFS.
   Apply it to nonzero verdicts only: NET_XMIT_SUCCESS also differs from NET_XMIT_CN and would come
   out as -ENOBUFS. */
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

/* What ndo_start_xmit returns. With NETDEV_TX_OK the driver has taken the packet, whether it sent
   or dropped it, and the caller must not touch it again. With NETDEV_TX_BUSY the packet still
   belongs to the caller, so a driver must not have freed or changed it. */
typedef enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
} netdev_tx_t;

enum rx_handler_result {
	RX_HANDLER_CONSUMED,
	RX_HANDLER_ANOTHER,
	RX_HANDLER_EXACT,
	RX_HANDLER_PASS,
};
typedef enum rx_handler_result rx_handler_result_t;
/* The handler gets a pointer to the packet pointer because it may put another packet in its place,
   such as an unshared copy. After the call the caller has to reload its own pointer from there. */
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

/* The driver's side of a device. Devices refer to the table through a const pointer, so one table
   can serve all devices of a driver and anything that varies between them belongs in the private
   area. Several parameters are plain void pointers; caller and driver must agree on the real type,
   since the compiler cannot check it. */
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
						netdev_features_t features);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_eth_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_siocbond)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_siocwandev)(struct net_device *dev, void *ifs);
	int (*ndo_siocdevprivate)(struct net_device *dev, struct ifreq *ifr, void __user *data, int cmd);
	int (*ndo_set_config)(struct net_device *dev, void *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(struct net_device *dev, void *parms);
	void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
	/* Fills storage supplied by the caller, so two readers at once do not disturb each other. The
	   older ndo_get_stats instead returns a pointer to a record of word-sized counters, which must
	   remain valid after the call. */
	void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
	bool (*ndo_has_offload_stats)(const struct net_device *dev, int attr_id);
	int (*ndo_get_offload_stats)(int attr_id, const struct net_device *dev, void *attr_data);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
	/* Mirrors ndo_vlan_rx_add_vid. The protocol is in network byte order and is part of the key
	   together with the identifier, so the same number under two protocols means two separate
	   filters. */
	int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
	void (*ndo_poll_controller)(struct net_device *dev);
	int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info);
	void (*ndo_netpoll_cleanup)(struct net_device *dev);
	int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
	int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos, __be16 proto);
	int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
	int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
	int (*ndo_set_vf_trust)(struct net_device *dev, int vf, bool setting);
	int (*ndo_get_vf_config)(struct net_device *dev, int vf, void *ivf);
	int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
	int (*ndo_get_vf_stats)(struct net_device *dev, int vf, void *vf_stats);
	int (*ndo_set_vf_port)(struct net_device *dev, int vf, void *port[]);
	int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
	int (*ndo_get_vf_guid)(struct net_device *dev, int vf, void *node_guid, void *port_guid);
	int (*ndo_set_vf_guid)(struct net_device *dev, int vf, u64 guid, int guid_type);
	int (*ndo_set_vf_rss_query_en)(struct net_device *dev, int vf, bool setting);
	int (*ndo_setup_tc)(struct net_device *dev, int type, void *type_data);
	int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id);
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev, struct netlink_ext_ack *extack);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	struct net_device *(*ndo_get_xmit_slave)(struct net_device *dev, struct sk_buff *skb, bool all_slaves);
	struct net_device *(*ndo_sk_get_lower_dev)(struct net_device *dev, struct sock *sk);
	/* Receives a proposed feature set and returns the one the device can really run, which lets a
	   driver drop features that depend on others it lacks. ndo_set_features is the step that
	   applies a set to the hardware, and it can fail, which this one has no way to report. */
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);
	void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);
	int (*ndo_fdb_add)(void *ndm, void *tb[], struct net_device *dev, const unsigned char *addr, u16 vid,
			   u16 flags, bool *notified, struct netlink_ext_ack *extack);
	int (*ndo_fdb_del)(void *ndm, void *tb[], struct net_device *dev, const unsigned char *addr, u16 vid,
			   bool *notified, struct netlink_ext_ack *extack);
	int (*ndo_fdb_del_bulk)(void *nlh, struct net_device *dev, struct netlink_ext_ack *extack);
	int (*ndo_fdb_dump)(struct sk_buff *skb, void *cb, struct net_device *dev, struct net_device *filter_dev,
			    int *idx);
	int (*ndo_fdb_get)(struct sk_buff *skb, void *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, u32 portid, u32 seq, struct netlink_ext_ack *extack);
	int (*ndo_mdb_add)(struct net_device *dev, void *tb[], u16 nlmsg_flags, struct netlink_ext_ack *extack);
	int (*ndo_mdb_del)(struct net_device *dev, void *tb[], struct netlink_ext_ack *extack);
	int (*ndo_mdb_del_bulk)(struct net_device *dev, void *tb[], struct netlink_ext_ack *extack);
	int (*ndo_mdb_dump)(struct net_device *dev, struct sk_buff *skb, void *cb);
	int (*ndo_mdb_get)(struct net_device *dev, void *tb[], u32 portid, u32 seq, struct netlink_ext_ack *extack);
	int (*ndo_bridge_setlink)(struct net_device *dev, void *nlh, u16 flags, struct netlink_ext_ack *extack);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
				  int nlflags);
	int (*ndo_bridge_dellink)(struct net_device *dev, void *nlh, u16 flags);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_port_parent_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
	/* The returned pointer is the driver's handle for the station; ndo_dfwd_del_station takes it
	   back as priv. Whoever adds a station has to keep the handle until then. */
	void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
	void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
	int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
	int (*ndo_get_iflink)(const struct net_device *dev);
	int (*ndo_fill_metadata_dst)(struct net_device *dev, struct sk_buff *skb);
	void (*ndo_set_rx_headroom)(struct net_device *dev, int needed_headroom);
	int (*ndo_bpf)(struct net_device *dev, struct netdev_bpf *bpf);
	int (*ndo_xdp_xmit)(struct net_device *dev, int n, struct xdp_frame **xdp, u32 flags);
	struct net_device *(*ndo_xdp_get_xmit_slave)(struct net_device *dev, void *xdp);
	int (*ndo_xsk_wakeup)(struct net_device *dev, u32 queue_id, u32 flags);
	int (*ndo_tunnel_ctl)(struct net_device *dev, void *p, int cmd);
	struct net_device *(*ndo_get_peer_dev)(struct net_device *dev);
	/* Takes no device argument, unlike its neighbours: the device is in ctx. ctx is not const, so
	   a driver can advance it to the next device below and record VLAN tags, while path receives
	   the description of this one hop. */
	int (*ndo_fill_forward_path)(struct net_device_path_ctx *ctx, struct net_device_path *path);
	ktime_t (*ndo_get_tstamp)(struct net_device *dev, const struct skb_shared_hwtstamps *hwtstamps, bool cycles);
	int (*ndo_hwtstamp_get)(struct net_device *dev, struct kernel_hwtstamp_config *kernel_config);
	/* Receives the request in the kernel's own form and can adjust it, because the record is not
	   const: a driver that grants a broader filter than asked for writes back what it really set.
	   extack carries a message for netlink callers. */
	int (*ndo_hwtstamp_set)(struct net_device *dev, struct kernel_hwtstamp_config *kernel_config,
				struct netlink_ext_ack *extack);
};

struct bpf_xdp_entity {
	struct bpf_prog *prog;
	void *link;
};

struct net_device {
	/* Transmit path. */
	unsigned int priv_flags;
	/* A bit-field next to ordinary members. Writing it rewrites the storage unit it shares, so it
	   is meant to be set up before the device is in use rather than toggled while other code runs. */
	unsigned long lltx : 1;
	const struct net_device_ops *netdev_ops;
	const struct header_ops *header_ops;
	struct netdev_queue *_tx;
	netdev_features_t gso_partial_features;
	/* The number of transmit queues in use, which is at most num_tx_queues, the number allocated
	   in _tx. Change it through netif_set_real_num_tx_queues, since the sysfs directories of the
	   queues have to follow it. */
	unsigned int real_num_tx_queues;
	unsigned int gso_max_size;
	unsigned int gso_ipv4_max_size;
	u16 gso_max_segs;
	s16 num_tc;
	unsigned int mtu;
	unsigned short needed_headroom;
	/* The queue range of each traffic class, indexed by class. With 16 entries a class number must
	   be below 16, the same bound that prio_tc_map has for its priorities. */
	struct netdev_tc_txq tc_to_txq[16];
	/* Indexed by xps_map_type: slot 0 for the maps by processor, slot 1 for those by receive
	   queue. */
	struct xps_dev_maps __rcu *xps_maps[2];
	void __rcu *nf_hooks_egress;
	void __rcu *tcx_egress;
	/* Both paths. */
	union {
		/* The three pointers share one word, so a device has just one of these counter layouts,
		   and pcpu_stat_type says which. Using the wrong member is not caught: dev_lstats_add on a
		   device with tstats would raise rx_packets and rx_bytes, which lie at the same offsets as
		   packets and bytes. */
		struct pcpu_lstats *lstats;
		struct pcpu_sw_netstats *tstats;
		struct pcpu_dstats *dstats;
	};
	unsigned long state;
	unsigned int flags;
	unsigned short hard_header_len;
	u8 pcpu_stat_type : 2;
	/* The features active at this moment. hw_features holds those that may be switched by the user
	   and wanted_features those that were asked for, so a feature that had to be turned off for
	   some dependency can come back later without being requested again. */
	netdev_features_t features;
	struct inet6_dev __rcu *ip6_ptr;
	/* Receive path. */
	struct bpf_prog __rcu *xdp_prog;
	struct list_head ptype_specific;
	int ifindex;
	unsigned int real_num_rx_queues;
	struct netdev_rx_queue *_rx;
	unsigned long gro_flush_timeout;
	u32 napi_defer_hard_irqs;
	unsigned int gro_max_size;
	unsigned int gro_ipv4_max_size;
	/* There is one slot per device, so a device can feed one upper consumer at a time, a bridge or
	   a bond but not both. rx_handler_data belongs to the same registration; both are RCU pointers
	   because packets arrive while a handler is being removed. */
	rx_handler_func_t __rcu *rx_handler;
	void __rcu *rx_handler_data;
	struct net *nd_net;
	struct netpoll_info __rcu *npinfo;
	void __rcu *tcx_ingress;
	/* The rest. */
	char name[IFNAMSIZ];
	struct netdev_name_node *name_node;
	struct dev_ifalias __rcu *ifalias;
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	struct list_head dev_list;
	struct list_head napi_list;
	/* Links the device into a batch that is being unregistered. There is one such node, as there
	   is one close_list node for closing, so a device must not be put on a second batch while it
	   is still on the first. */
	struct list_head unreg_list;
	struct list_head close_list;
	struct list_head ptype_all;
	struct {
		struct list_head upper;
		struct list_head lower;
	} adj_list;
	u32 xdp_features;
	const void *xdp_metadata_ops;
	const void *xsk_tx_metadata_ops;
	unsigned short gflags;
	unsigned short needed_tailroom;
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	netdev_features_t vlan_features;
	netdev_features_t hw_enc_features;
	netdev_features_t mpls_features;
	netdev_features_t mangleid_features;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned short type;
	unsigned char min_header_len;
	unsigned char name_assign_type;
	int group;
	struct net_device_stats stats;
	/* Per-CPU drop counters allocated when the first one is raised, so a device that has dropped
	   nothing may have none. A reader has to allow for a null pointer here and take the counts as
	   zero. */
	struct net_device_core_stats __percpu *core_stats;
	atomic_t carrier_up_count;
	atomic_t carrier_down_count;
	const struct ethtool_ops *ethtool_ops;
	const void *l3mdev_ops;
	const void *ndisc_ops;
	const void *xfrmdev_ops;
	const void *tlsdev_ops;
	unsigned int operstate;
	unsigned char link_mode;
	unsigned char if_port;
	unsigned char dma;
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_assign_type;
	unsigned char addr_len;
	unsigned char upper_level;
	unsigned char lower_level;
	unsigned short neigh_priv_len;
	unsigned short dev_id;
	unsigned short dev_port;
	int irq;
	u32 priv_len;
	spinlock_t addr_list_lock;
	struct netdev_hw_addr_list uc;
	struct netdev_hw_addr_list mc;
	struct netdev_hw_addr_list dev_addrs;
	struct kset *queues_kset;
	/* A count of users and not a flag: two monitors raise it to 2, and the device must remain
	   promiscuous until both have lowered it. allmulti works the same way for multicast reception. */
	unsigned int promiscuity;
	unsigned int allmulti;
	bool uc_promisc;
	struct in_device __rcu *ip_ptr;
	struct vlan_info __rcu *vlan_info;
	void __rcu *tipc_ptr;
	void __rcu *mpls_ptr;
	/* Const on purpose: writing through it would bypass the address list and the shadow copy in
	   dev_addr_shadow. Changes go through dev_addr_mod, and dev_addr_check can compare the address
	   with the shadow to find writes that did not. */
	const unsigned char *dev_addr;
	unsigned int num_rx_queues;
	unsigned int xdp_zc_max_segs;
	struct netdev_queue __rcu *ingress_queue;
	void __rcu *nf_hooks_ingress;
	unsigned char broadcast[MAX_ADDR_LEN];
	struct cpu_rmap *rx_cpu_rmap;
	struct hlist_node index_hlist;
	unsigned int num_tx_queues;
	struct Qdisc __rcu *qdisc;
	unsigned int tx_queue_len;
	spinlock_t tx_global_lock;
	void *xdp_bulkq;
	struct hlist_head qdisc_hash[16];
	struct timer_list watchdog_timer;
	int watchdog_timeo;
	u32 proto_down_reason;
	struct list_head todo_list;
	/* One signed counter per processor. A reference may be taken on one CPU and dropped on
	   another, leaving +1 and -1, so a single counter can be negative and says nothing; only the
	   sum over the processors, as netdev_refcnt_read returns it, is the count. */
	int __percpu *pcpu_refcnt;
	struct list_head link_watch_list;
	u8 reg_state;
	bool dismantle;
	unsigned short rtnl_link_state : 2;
	bool needs_free_netdev;
	void (*priv_destructor)(struct net_device *dev);
	void *ml_priv;
	int ml_priv_type;
	void *garp_port;
	void *mrp_port;
	void *dm_private;
	struct device dev;
	const void *sysfs_groups[4];
	const void *sysfs_rx_queue_group;
	const struct rtnl_link_ops *rtnl_link_ops;
	const void *stat_ops;
	const void *queue_mgmt_ops;
	unsigned int tso_max_size;
	u16 tso_max_segs;
	const void *dcbnl_ops;
	u8 prio_tc_map[16];
	void __rcu *priomap;
	void *link_topo;
	struct phy_device *phydev;
	void *sfp_bus;
	void *qdisc_tx_busylock;
	bool proto_down;
	bool threaded;
	/* These four one-bit fields share a word. Setting one reads and writes the whole word, so two
	   unsynchronised writers of different fields can undo each other's change; they need a common
	   lock. */
	unsigned long see_all_hwtstamp_requests : 1;
	unsigned long change_proto_down : 1;
	unsigned long netns_local : 1;
	unsigned long fcoe_mtu : 1;
	struct list_head net_notifier_list;
	const void *macsec_ops;
	const void *udp_tunnel_nic_info;
	void *udp_tunnel_nic;
	void *ethtool;
	struct bpf_xdp_entity xdp_state[3];
	u8 dev_addr_shadow[MAX_ADDR_LEN];
	struct rtnl_hw_stats64 *offload_xstats_l3; /* set while layer-3 offload statistics are on */
	void *devlink_port;
	struct hlist_head page_pools;
	void *irq_moder;
	/* Start of the driver's private area, allocated directly behind the record and aligned to 64
	   bytes so that it begins on its own cache line where lines have that size. Being a flexible
	   array, it must remain the last member. */
	u8 priv[] __aligned(64);
};

/* A user-set interface description. */
struct dev_ifalias {
	struct rcu_head rcuhead;
	/* The text follows the header in the same allocation, so header and string are freed together
	   after an RCU grace period. A changed description is published as a new record instead of
	   being edited in place, which keeps a reader from seeing a mixture of two texts. */
	char ifalias[];
};

/* Transmit state of one processor. */
struct netdev_xmit {
	u16 recursion;
	u8 more;
	u8 skip_txqueue;
	u8 sched_mirred_nest;
	struct net_device *sched_mirred_dev[4];
};

/* The length of the receive-side-scaling hash key. */
#define NETDEV_RSS_KEY_LEN 52

/* Per-flow backlog limiting of one processor. */
#define FLOW_LIMIT_HISTORY (1 << 7)
/* Remembers the recent packets by bucket number in a ring of 128 and counts them per bucket. The
   ring size is a power of two, so an index wraps by masking with 127, and a u8 bucket, which holds
   up to 255, has room for more than the whole history. The u16 history entries limit the number of
   buckets to 65536. */
struct sd_flow_limit {
	u64 count;
	unsigned int num_buckets;
	unsigned int history_head;
	u16 history[FLOW_LIMIT_HISTORY];
	u8 buckets[];
};

/* Per-CPU state of the two network soft interrupts. */
struct softnet_data {
	/* Contexts to poll here, in service order; interrupts off. */
	struct list_head poll_list;
	/* Backlog packets being delivered; the backlog poll's alone. */
	struct sk_buff_head process_queue;
	unsigned int processed;
	unsigned int time_squeeze;
	/* Other processors whose backlog this one must kick. */
	struct softnet_data *rps_ipi_list;
	unsigned int received_rps;
	bool in_net_rx_action;
	bool in_napi_threaded_poll;
	struct sd_flow_limit __rcu *flow_limit;
	struct Qdisc *output_queue;
	/* Points at the pointer to be filled by the next append: the next field of the last queued
	   discipline, or output_queue itself when the list is empty. That makes appending constant
	   time, and it means that taking the whole list off must also set this back to the address of
	   output_queue. */
	struct Qdisc **output_queue_tailp;
	/* Packets freed from hard-interrupt context, for the transmit soft
	 * interrupt. */
	struct sk_buff *completion_queue;
	struct netdev_xmit xmit;
	/* Packets taken off and put on the backlog so far (both wrap). */
	unsigned int input_queue_head;
	call_single_data_t csd;
	/* The link for rps_ipi_list of another processor. There is one such link per CPU, so a CPU can
	   stand on one kick list at a time. */
	struct softnet_data *rps_ipi_next;
	unsigned int cpu;
	/* Counts packets put on the backlog. Subtracting input_queue_head as unsigned gives the number
	   still waiting even across a wrap: with a tail of 3 and a head of 4294967294 the difference
	   is 5. A direct less-than comparison of the two would go wrong there. */
	unsigned int input_queue_tail;
	/* The shared half of the backlog, to which other processors also add. Packets are moved from
	   here to process_queue, which the poll has to itself, so that the lock of this queue is not
	   needed for each packet delivered. */
	struct sk_buff_head input_pkt_queue;
	/* Drains input_pkt_queue; scheduled when a packet finds it empty. */
	struct napi_struct backlog;
	/* Raised by any processor's enqueue: atomic. */
	unsigned int dropped;
	/* Guards defer_list and defer_count, through which other processors return packets to this one
	   for freeing. defer_csd is a single request record, so defer_ipi_scheduled has to tell
	   whether it is already on its way; sending it twice at once would corrupt it. */
	spinlock_t defer_lock;
	int defer_count;
	int defer_ipi_scheduled;
	struct sk_buff *defer_list;
	call_single_data_t defer_csd;
};

/* Handlers of one protocol type sit in ptype_base by the low bits of the
 * type; taps of every type on ptype_all. */
#define PTYPE_HASH_SIZE 16
/* Works as a mask because the table size is a power of two. The type 0x0800 (IPv4) falls into
   bucket 0, 0x0806 (ARP) into 6 and 0x86DD (IPv6) into 13. Types with equal low bits share a
   bucket, so a match still has to compare the whole type. */
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

/* A protocol's receive handler, registered with dev_add_pack. */
struct packet_type {
	/* In network byte order, as it stands in the frame, so constants are to be wrapped in htons. */
	__be16 type;
	bool ignore_outgoing;
	struct net_device *dev;
	void *dev_tracker;
	int (*func)(struct sk_buff *, struct net_device *, struct packet_type *, struct net_device *);
	void (*list_func)(struct list_head *, struct packet_type *, struct net_device *);
	bool (*id_match)(struct packet_type *ptype, struct sock *sk);
	struct net *af_packet_net;
	void *af_packet_priv;
	/* The single link of the handler into one of the handler lists. A record can therefore be
	   registered once at a time, and it must stay allocated until removal has finished, since
	   packet delivery walks the lists under RCU. */
	struct list_head list;
};

/* Computes an address within the same allocation, so no null result or failure is possible. It
   also drops the const of the device, and the caller must know the private type; with a private
   size of 0 the pointer exists but must not be dereferenced. */
static inline void *netdev_priv(const struct net_device *dev) { return (void *)dev->priv; }

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

/* One packet of len bytes on this processor's counters. */
static inline void dev_lstats_add(struct net_device *dev, unsigned int len)
{
	/* Each addition is complete on its own CPU without a lock, but the two are separate steps, so
	   a reader can see a packet whose bytes are not counted yet. The device must be one that uses
	   the lstats member of the counter union. */
	this_cpu_add(dev->lstats->packets, 1);
	this_cpu_add(dev->lstats->bytes, len);
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
	/* There is no range check: index must be below num_tx_queues, or the result points behind the
	   array. A queue number from a packet has to be brought into range before it gets here. */
	return &dev->_tx[index];
}

/* Tells whether the device has been started, which is not the same as the IFF_UP bit in flags; the
   two live in different fields and can differ for a moment while a device is opened or closed. */
static inline bool netif_running(const struct net_device *dev) { return dev->state & (1UL << __LINK_STATE_START); }
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	/* The bit stands for missing carrier, hence the negation. A device whose driver has never
	   reported anything counts as having carrier. */
	return !(dev->state & (1UL << __LINK_STATE_NOCARRIER));
}
static inline bool netif_dormant(const struct net_device *dev) { return dev->state & (1UL << __LINK_STATE_DORMANT); }

/* Per-CPU reference count. */
static inline void dev_hold(struct net_device *dev)
{
	/* Null is accepted and ignored, here as in dev_put, so callers can pass an optional device
	   without testing it. A hold needs a device that is certain to exist already, by another
	   reference, the lock or an RCU section. */
	if (dev)
		this_cpu_inc(*dev->pcpu_refcnt);
}
static inline void dev_put(struct net_device *dev)
{
	/* After this the caller must not use the device any more, since its last reference may just
	   have gone. The count itself triggers nothing: no release function runs here, and whoever
	   waits for the device to become free has to sum the counters itself. */
	if (dev)
		this_cpu_dec(*dev->pcpu_refcnt);
}
static inline void __dev_put(struct net_device *dev) { dev_put(dev); }

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
/* Stores the pointer and nothing else: it takes no reference on the namespace and leaves the name
   and index hashes alone. A registered device is moved with __dev_change_net_namespace. */
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }

/* Whether a NAPI identifier can name a context at all. */
#define NAPI_MIN_VALID_ID 8192
/* The comparison is strict, so 8192 itself is not valid and 8193 is the first usable identifier.
   Zero fails the test as well, which covers packets that never got an identifier. */
static inline bool napi_id_valid(unsigned int napi_id) { return napi_id > NAPI_MIN_VALID_ID; }

extern "C" {
extern struct net_hotdata net_hotdata;
extern const struct ethtool_ops default_ethtool_ops;

/* Allocation, naming, indices and lookups. */
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
struct net_device *alloc_netdev_dummy(int sizeof_priv);
bool dev_valid_name(const char *name);
int dev_prep_valid_name(struct net *net, struct net_device *dev, const char *want_name, char *res, int dup_errno);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_index_reserve(struct net *net, u32 ifindex);
void dev_index_release(struct net *net, int ifindex);
/* The forms differ in how long the result may be used. This one and the _rcu form give out a bare
   pointer that is good while the routing-netlink lock or the RCU section is held; dev_get_by_name
   takes a reference, which the caller returns with dev_put. The lookups by index follow the same
   pattern. */
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_napi_id(unsigned int napi_id);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha);
struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask);
bool dev_addr_cmp(struct net_device *dev, unsigned short type, const char *ha);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_get_iflink(const struct net_device *dev);
struct netdev_name_node *netdev_name_node_lookup(struct net *net, const char *name);
/* A referenced device by name or index, or NULL; tracker and gfp are
 * not used. */
struct net_device *netdev_get_by_name(struct net *net, const char *name, netdevice_tracker *tracker, gfp_t gfp);
struct net_device *netdev_get_by_index(struct net *net, int ifindex, netdevice_tracker *tracker, gfp_t gfp);
/* Copies the device's name, never torn by a rename. */
void netdev_copy_name(struct net_device *dev, char *name);
/* The primary name node of a device, pointing at its name field. */
struct netdev_name_node *netdev_name_node_head_alloc(struct net_device *dev);
/* Adds an alternative name; name is taken over on success. */
int netdev_name_node_alt_create(struct net_device *dev, const char *name);
int netdev_name_node_alt_destroy(struct net_device *dev, const char *name);
/* Takes the rcu member of a name node, since it serves as an RCU callback, and finds the node
   around it. Lookups may still be comparing the name while it is being removed, which is why the
   memory is released only after a grace period. */
void netdev_name_node_alt_free(struct rcu_head *head);
void netdev_name_node_free_all(struct net_device *dev);
/* Enter and leave the namespace's device tables; the lock is held. */
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
struct netdev_name_node *netdev_name_node_lookup_rcu(struct net *net, const char *name);
int netdev_get_name(struct net *net, char *name, int ifindex);

/* Statistics, port identity and the message prefix. */
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats __percpu *netstats);
void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse);
int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name);
u32 dev_get_min_mp_channel_count(const struct net_device *dev);
int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack);
int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb);
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);
/* The attribute gives the positions of the format and of the first variable argument, so the
   compiler checks the arguments against the format. The functions below have no level parameter
   and therefore use 2 and 3; an added parameter has to shift these numbers. */
__printf(3, 4) void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_emerg(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_alert(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_crit(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *format, ...);
const char *netdev_name(const struct net_device *dev);
const char *netdev_reg_state(const struct net_device *dev);
void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf);
/* Held for reading while a hardware address is read whole. */
extern struct rw_semaphore dev_addr_sem;

/* The rest of the device core: registration, freeing, the receive soft
 * interrupt and its per-CPU state, busy polling and receive offload. */
void free_netdev(struct net_device *dev);
void synchronize_net(void);
/* Queues a packet for transmission on skb->dev; consumes it. 0 or a
 * positive NET_XMIT_ verdict, or a negative error. */
int dev_queue_xmit(struct sk_buff *skb);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
void init_dummy_netdev_core(struct net_device *dev);

/* Registration and unregistration; the routing-netlink lock is held
 * except by register_netdev and unregister_netdev, which take it. */
extern int dev_boot_phase;
extern atomic_t dev_unreg_count;
extern struct wait_queue_head netdev_unregistering_wq;
extern int netdev_unregister_timeout_secs;
/* The settings of /proc/sys/net/core that the device core reads. */
extern int weight_p;
extern int dev_weight_rx_bias;
extern int dev_weight_tx_bias;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern int netdev_flow_limit_table_len;
extern int net_msg_warn;
extern int sysctl_fb_tunnels_only_for_init_net;
extern int sysctl_devconf_inherit_init_net;
int sysctl_core_init(void);
extern struct list_head ptype_base[PTYPE_HASH_SIZE];
extern struct list_head ptype_all;
/* The device files of each namespace's /proc/net. */
int dev_proc_init(void);
int sysctl_core_net_init(struct net *net);
void sysctl_core_net_exit(struct net *net);
int register_netdevice(struct net_device *dev);
/* With a list in head, the device is collected there through its unreg_list link, and one call of
   unregister_netdevice_many then deals with the whole batch. That spares a separate wait for
   readers per device, which matters when a namespace with many devices goes away. */
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const struct nlmsghdr *nlh);
/* Finishes queued unregistrations; rtnl_unlock calls it. */
void netdev_run_todo(void);
/* The sum is taken one processor at a time while others may go on counting, so it is a snapshot.
   It becomes reliable once no new references can be taken. */
int netdev_refcnt_read(const struct net_device *dev);
void init_dummy_netdev(struct net_device *dev);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
/* Configuration changes; the routing-netlink lock is held (the alias
 * and group functions need it not). */
int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void __dev_close_many(struct list_head *head);
void dev_close_many(struct list_head *head, bool unlink);
void dev_close(struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
			const struct nlmsghdr *nlh);
/* inc is added to the counter, so a user passes 1 when it starts and -1 when it stops, and the two
   must balance. An extra -1 would take the mode away from someone who still needs it. */
int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify);
int dev_set_promiscuity(struct net_device *dev, int inc);
int __dev_set_allmulti(struct net_device *dev, int inc, bool notify);
int dev_set_allmulti(struct net_device *dev, int inc);
void __dev_set_rx_mode(struct net_device *dev);
void dev_set_rx_mode(struct net_device *dev);
int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int __dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_get_alias(const struct net_device *dev, char *name, size_t len);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
void dev_set_group(struct net_device *dev, int new_group);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value);
void __netdev_notify_peers(struct net_device *dev);
/* Moves a registered device to net, named from pat when its name is taken
 * there, at new_ifindex (0: its own if free, else any). */
int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat, int new_ifindex);
void netdev_notify_peers(struct net_device *dev);
void netdev_state_change(struct net_device *dev);
void netdev_sw_irq_coalesce_default_on(struct net_device *dev);
const char *netdev_drivername(const struct net_device *dev);
/* Where a device's primary name sits in its namespace's name hash. */
void netdev_name_node_add(struct net *net, struct netdev_name_node *name_node);
void netdev_name_node_del(struct netdev_name_node *name_node);
/* Held for writing while a device's name changes. */
extern seqlock_t netdev_rename_lock;


/* Device notifier chains: the global one sees every namespace's
 * devices, a namespace's own one only that namespace's. */
struct netdev_notifier_info {
	/* The larger notifier records below have this one as their first member.
	   call_netdevice_notifiers_info passes a pointer to it, and a callback that knows the event
	   converts that pointer to the larger type, so info must stay first in those records. */
	struct net_device *dev;
	struct netlink_ext_ack *extack;
};
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int register_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
int unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
int __register_netdevice_notifier_net(struct net *net, struct notifier_block *nb, bool ignore_call_fail);
int __unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
/* A callback on the namespace of one device, following it when it moves;
 * the caller owns nn. */
struct netdev_net_notifier {
	/* Links the registration to net_notifier_list of its device. move_netdevice_notifiers_dev_net
	   walks that list when the device changes namespace, so the record must stay allocated until
	   it has been unregistered. */
	struct list_head list;
	struct notifier_block *nb;
};
int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					struct netdev_net_notifier *nn);
int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					  struct netdev_net_notifier *nn);
void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net *net);
struct netdev_notifier_change_info {
	struct netdev_notifier_info info;
	unsigned int flags_changed;
};
struct netdev_notifier_info_ext {
	struct netdev_notifier_info info;
	union {
		u32 mtu;
	} ext;
};
struct netdev_notifier_pre_changeaddr_info {
	struct netdev_notifier_info info;
	const unsigned char *dev_addr;
};
int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);

/* Offload statistics: counters of traffic the hardware handled for a
 * device, kept while user space asks for them. */
enum netdev_offload_xstats_type {
	NETDEV_OFFLOAD_XSTATS_TYPE_L3 = 1,
};
struct netdev_notifier_offload_xstats_rd {
	struct rtnl_hw_stats64 stats;
	bool used;
};
struct netdev_notifier_offload_xstats_ru {
	bool used;
};
struct netdev_notifier_offload_xstats_info {
	struct netdev_notifier_info info;
	enum netdev_offload_xstats_type type;
	/* The event tells which pointer is valid: report_delta for NETDEV_OFFLOAD_XSTATS_REPORT_DELTA
	   and report_used for NETDEV_OFFLOAD_XSTATS_REPORT_USED. A callback that reads the other one
	   would interpret a record of a different size. */
	union {
		struct netdev_notifier_offload_xstats_rd *report_delta;
		struct netdev_notifier_offload_xstats_ru *report_used;
	};
};
int netdev_offload_xstats_enable(struct net_device *dev, enum netdev_offload_xstats_type type,
				 struct netlink_ext_ack *extack);
int netdev_offload_xstats_disable(struct net_device *dev, enum netdev_offload_xstats_type type);
bool netdev_offload_xstats_enabled(const struct net_device *dev, enum netdev_offload_xstats_type type);
int netdev_offload_xstats_get(struct net_device *dev, enum netdev_offload_xstats_type type,
			      struct rtnl_hw_stats64 *p_stats, bool *p_used, struct netlink_ext_ack *extack);
int netdev_offload_xstats_get_stats(struct net_device *dev, enum netdev_offload_xstats_type type,
				    struct rtnl_hw_stats64 *p_stats, bool *p_used, struct netlink_ext_ack *extack);
void netdev_offload_xstats_report_delta(struct netdev_notifier_offload_xstats_rd *report_delta,
					const struct rtnl_hw_stats64 *stats);
void netdev_offload_xstats_report_used(struct netdev_notifier_offload_xstats_ru *report_used);
void netdev_offload_xstats_push_delta(struct net_device *dev, enum netdev_offload_xstats_type type,
				      const struct rtnl_hw_stats64 *p_stats);
const char *netdev_cmd_to_name(enum netdev_cmd cmd);

/* Feature sets. */
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void dev_disable_lro(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void netdev_compute_master_upper_features(struct net_device *dev, bool update_header);
void netif_set_tso_max_segs(struct net_device *dev, unsigned int segs);
void netif_inherit_tso_max(struct net_device *to, const struct net_device *from);

/* Upper and lower links; the routing-netlink lock is held except by the
 * _rcu forms, which need the RCU read lock. */
#define NESTED_SYNC_IMM_BIT 0
#define NESTED_SYNC_TODO_BIT 1
/* Masks 1 and 2 built from the bit numbers above, meant for the unsigned char flags field of
   netdev_nested_priv, which can hold at most eight such bits. */
#define NESTED_SYNC_IMM (1 << NESTED_SYNC_IMM_BIT)
#define NESTED_SYNC_TODO (1 << NESTED_SYNC_TODO_BIT)
struct netdev_nested_priv {
	unsigned char flags;
	void *data;
};
struct netdev_notifier_changeupper_info {
	struct netdev_notifier_info info;
	struct net_device *upper_dev;
	bool master;
	bool linking;
	void *upper_info;
};
struct netdev_notifier_changelowerstate_info {
	struct netdev_notifier_info info;
	void *lower_state_info;
};
struct ifslave {
	__s32 slave_id;
	char slave_name[IFNAMSIZ];
	signed char link;
	signed char state;
	__u32 link_failure_count;
};
struct ifbond {
	__s32 bond_mode;
	__s32 num_slaves;
	__s32 miimon;
};
struct netdev_bonding_info {
	struct ifslave slave;
	struct ifbond master;
};
/* The sizes add up as follows: ifslave has 4 + 16 + 1 + 1 bytes, 2 bytes of padding and 4 more,
   which is 28, and ifbond has 12. The check stops the build if a changed member or different
   padding alters the total. */
static_assert(sizeof(struct netdev_bonding_info) == 40);
struct netdev_notifier_bonding_info {
	struct netdev_notifier_info info;
	struct netdev_bonding_info bonding_info;
};
int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list,
				 void *priv, bool master);
void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev, u16 ref_nr,
				  struct list_head *dev_list);
void __netdev_adjacent_dev_set(struct net_device *upper_dev, struct net_device *lower_dev, bool val);
int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *upper_priv,
			    void *upper_info, struct netdev_nested_priv *priv, struct netlink_ext_ack *extack);
void __netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev,
			       struct netdev_nested_priv *priv);
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
/* The first step of exchanging one neighbour for another. It can fail, so it comes before the
   change itself; after success exactly one of commit and abort follows with the same three
   devices, or the preparation would be left half done. */
int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
				   struct netlink_ext_ack *extack);
void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);
void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev);
bool __netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
/* iter is the walk's position and is updated by every call; a null result marks the end. The start
   differs between these functions: the upper walk starts at the list head and the lower walk at
   the first entry, as the two macros further down show. */
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
				  struct netdev_nested_priv *priv);
int __netdev_walk_all_upper_dev(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
				struct netdev_nested_priv *priv);
int netdev_walk_all_lower_dev(struct net_device *dev, int (*fn)(struct net_device *, struct netdev_nested_priv *),
			      struct netdev_nested_priv *priv);
int netdev_walk_all_lower_dev_rcu(struct net_device *dev,
				  int (*fn)(struct net_device *, struct netdev_nested_priv *),
				  struct netdev_nested_priv *priv);
int __netdev_update_upper_level(struct net_device *dev, struct netdev_nested_priv *priv);
int __netdev_update_lower_level(struct net_device *dev, struct netdev_nested_priv *priv);
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info);
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info);
struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct sk_buff *skb, bool all_slaves);
struct net_device *netdev_sk_get_lowest_dev(struct net_device *dev, struct sock *sk);
bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b);

/* Receiving: the per-CPU backlog and the protocol handlers. 0 is
 * NET_RX_SUCCESS, 1 NET_RX_DROP. */
int netif_rx(struct sk_buff *skb);
int __netif_rx(struct sk_buff *skb);
int netif_rx_internal(struct sk_buff *skb);
/* Unlike netif_rx, the caller chooses the processor. qtail receives the queue position of the
   packet, and the result is NET_RX_SUCCESS or NET_RX_DROP; a drop is counted in the dropped field
   of the target's softnet_data. */
int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail);
int process_backlog(struct napi_struct *napi, int quota);
int __netif_receive_skb(struct sk_buff *skb);
/* The receive soft interrupt. */
void net_rx_action(void);
void flush_backlog(struct work_struct *work);
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
void netif_set_tso_max_size(struct net_device *dev, unsigned int size);
/* Unregisters the devices of dying namespaces. */
void default_device_exit_batch(struct list_head *net_list);

/* The loopback device of every namespace, index 1. */
#define LOOPBACK_IFINDEX 1
extern struct pernet_operations loopback_net_ops;
void loopback_setup(struct net_device *dev);
int loopback_net_init(struct net *net);
netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev);
void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats);
int loopback_dev_init(struct net_device *dev);
void loopback_dev_free(struct net_device *dev);

/* The device that swallows what is sent through routes of devices that
 * went away: never registered, always up. */
extern struct net_device *blackhole_netdev;
netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *dev);
int blackhole_neigh_construct(struct net_device *dev, struct neighbour *n);
int blackhole_neigh_output(struct neighbour *n, struct sk_buff *skb);

/* A device's sysfs directory under /sys/class/net. */
int netdev_kobject_init(void);
int netdev_register_kobject(struct net_device *ndev);
/* A class-level file of "net" in one namespace's view. */
int netdev_class_create_file_ns(const struct class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(const struct class_attribute *class_attr, const void *ns);
void netdev_unregister_kobject(struct net_device *ndev);
int netdev_change_owner(struct net_device *ndev, const struct net *net_old, const struct net *net_new);
/* The "rx-%u" and "tx-%u" directories follow the active queue counts. */
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
/* Link watch: carrier and dormancy changes reach the operating state. */
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_sync_dev(struct net_device *dev);
void linkwatch_run_queue(void);
/* A device has a single link_watch_list node, so it can wait for the link watch only once;
   __LINK_STATE_LINKWATCH_PENDING records that it already does. Several changes in quick succession
   thus collapse into one update, which looks at the state as it is then. */
void linkwatch_fire_event(struct net_device *dev);
bool linkwatch_urgent_event(struct net_device *dev);
void linkwatch_schedule_work(int urgent);
void linkwatch_event(struct work_struct *dummy);
void linkwatch_do_dev(struct net_device *dev);
void __linkwatch_run_queue(int urgent_only);
void rfc2863_policy(struct net_device *dev);
void netif_dormant_on(struct net_device *dev);
void netif_dormant_off(struct net_device *dev);
void netif_testing_on(struct net_device *dev);
void netif_testing_off(struct net_device *dev);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter);
/* The next lower device; the caller holds the routing-netlink lock. */
void *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);
void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason);
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget);
/* Count one receive time-stamp user in or out, from any context; the
 * key follows once netstamp_work has run. */
void net_enable_timestamp(void);
void net_disable_timestamp(void);
void netstamp_clear(struct work_struct *work);
extern struct work_struct netstamp_work;
/* Counted users of the ingress, egress and tcx hooks; may sleep. */
void net_inc_ingress_queue(void);
/* Every call has to match an earlier net_inc_ingress_queue. One too many would switch the hook off
   for other users, one too few leaves its cost in the packet path for good. The egress and tcx
   pairs follow the same rule. */
void net_dec_ingress_queue(void);
void net_inc_egress_queue(void);
void net_dec_egress_queue(void);
void tcx_inc(void);
void tcx_dec(void);
void kick_defer_list_purge(struct softnet_data *sd, unsigned int cpu);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size);
void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq);
void page_pool_put_unrefed_netmem(struct page_pool *pool, netmem_ref netmem, unsigned int dma_sync_size,
				  bool allow_direct);
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
/* Replaces len bytes starting at offset, so part of an address can be changed. offset + len must
   not exceed MAX_ADDR_LEN. */
void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len);
void dev_addr_check(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);
/* Hardware address lists: counted entries, in a list and a tree. */
void __hw_addr_init(struct netdev_hw_addr_list *list);
int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync, int sync_count, bool exclusive);
int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync);
int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync);
void __hw_addr_flush(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			    int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *));
/* The _ref_ forms hand their callbacks an additional int argument, so these callbacks are not
   interchangeable with those of __hw_addr_sync_dev. */
int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *, const unsigned char *, int),
			   int (*unsync)(struct net_device *, const unsigned char *, int));
void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *, const unsigned char *, int));
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
/* Refuses an address that is already on the list, whereas dev_uc_add counts one more user for it.
   Use it where a second owner of the same address would be a conflict. */
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int __dev_mc_add(struct net_device *dev, const unsigned char *addr, bool global);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
/* The destination comes first, as in memcpy, and dev_uc_unsync keeps the same order. Swapping the
   two compiles without a warning and would push the addresses in the wrong direction. */
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
int devlink_compat_phys_port_name_get(struct net_device *dev, char *name, size_t len);
int devlink_compat_switch_id_get(struct net_device *dev, struct netdev_phys_item_id *ppid);
/* ifr is a kernel copy of the request, while data is still a user-space pointer that must go
   through the user copy functions. need_copyout reports whether the caller has to copy ifr back to
   user space afterwards. */
int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void __user *data, bool *need_copyout);
int dev_ifconf(struct net *net, struct ifconf __user *ifc);
/* Asks for a module providing the named device when there is none. */
void dev_load(struct net *net, const char *name);
int dev_eth_ioctl(struct net_device *dev, struct ifreq *ifr, unsigned int cmd);
int dev_set_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg,
			    struct netlink_ext_ack *extack);
int dev_get_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg);
}

extern "C" {
/* Polling contexts. netif_napi_add_weight registers a disabled context;
 * a driver's interrupt claims it with napi_schedule_prep and queues it
 * with __napi_schedule; the poll routine ends a pass that did less than
 * its budget with napi_complete_done. */
#define NAPI_F_PREFER_BUSY_POLL 1
/* A mask like the one before it, not a sequence number: the two can be combined in the flags
   argument of __napi_busy_loop. */
#define NAPI_F_END_ON_RESCHED 2
void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
			   int weight);
void napi_enable(struct napi_struct *n);
void napi_disable(struct napi_struct *n);
bool napi_schedule_prep(struct napi_struct *n);
/* To be called only after napi_schedule_prep has returned true. Without that claim the context
   could be queued while it is already on a poll list, and linking its poll_list node twice would
   corrupt the list. */
void __napi_schedule(struct napi_struct *n);
/* Leaves out saving and disabling interrupts, so the caller must already run with them off, as in
   a hard interrupt handler. */
void __napi_schedule_irqoff(struct napi_struct *n);
/* Puts a claimed context on sd's poll list or wakes its thread;
 * interrupts are off. */
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi);
/* False means that the context is not finished and will be polled again. A driver should therefore
   turn its device interrupt back on only when this returns true; doing so regardless would bring
   interrupts while polling goes on. */
bool napi_complete_done(struct napi_struct *n, int work_done);
int __napi_poll(struct napi_struct *n, bool *repoll);
/* Identifiers are looked up under RCU, so a reader may still hold the context after it has been
   removed from the hash. The structure around it must not be freed until a grace period has
   passed. */
void __netif_napi_del(struct napi_struct *napi);
void netif_napi_del(struct napi_struct *napi);
int napi_kthread_create(struct napi_struct *n);
int napi_threaded_poll(void *data);
void napi_threaded_poll_loop(struct napi_struct *napi);
int dev_set_threaded(struct net_device *dev, bool threaded);
void __napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		      unsigned int flags, u16 budget);
void napi_busy_loop_rcu(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
			bool prefer_busy_poll, u16 budget);
/* The caller holds the RCU read lock. */
struct napi_struct *netdev_napi_by_id(struct net *net, unsigned int napi_id);
void netif_queue_set_napi(struct net_device *dev, unsigned int queue_index, enum netdev_queue_type type,
			  struct napi_struct *napi);
/* The poll lock netpoll and normal polling share. */
void *netpoll_poll_lock(struct napi_struct *napi);
/* Takes the pointer that netpoll_poll_lock returned for the same context; keep it in a local
   variable around the poll. */
void netpoll_poll_unlock(void *have);
/* A context that belongs to no device: the backlogs. */
void napi_init_backlog_context(struct napi_struct *napi, int (*poll)(struct napi_struct *, int), int weight);
/* Sets the last id handed out, so that the next one comes after it. */
void napi_set_gen_id_for_test(unsigned int last);
extern struct static_key_false use_backlog_threads_key;
/* Receive time stamps are wanted. */
extern struct static_key_false netstamp_needed_key;
extern struct static_key_false ingress_needed_key;
extern struct static_key_false egress_needed_key;
extern struct static_key_false tcx_needed_key;

/* The receive core: one packet or a list from a driver or from receive
 * offload; receive handlers of upper devices. */
int netif_receive_skb(struct sk_buff *skb);
int netif_receive_skb_core(struct sk_buff *skb);
void netif_receive_skb_list(struct list_head *head);
void netif_receive_skb_list_internal(struct list_head *head);
/* Fails when the device already has a handler, as there is room for just one. The data pointer is
   for the handler's own use and must stay valid until the handler is unregistered and packets in
   flight have left it. */
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
bool netdev_is_rx_handler_busy(struct net_device *dev);
void net_rps_action_and_irq_enable(struct softnet_data *sd);
/* The core on one packet; *ppt_prev is the last matching handler, for
 * the caller to call. */
int __netif_receive_skb_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **ppt_prev);
/* Hands a packet sent on one device to another's receive path: 0 or
 * NET_RX_DROP. */
int __dev_forward_skb2(struct net_device *dev, struct sk_buff *skb, bool check_mtu);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb_nomtu(struct net_device *dev, struct sk_buff *skb);
/* Taps see transmitted packets as outgoing. */
bool dev_nit_active(struct net_device *dev);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
/* Time-stamping hooks of the packet paths: true when the receive hook
 * keeps the packet for a later hardware stamp. */
bool skb_defer_rx_timestamp(struct sk_buff *skb);
void skb_clone_tx_timestamp(struct sk_buff *skb);

/* A driver's software transmit stamp, just before the packet leaves. */
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
	/* This comes first so that a packet meant for a hardware stamp is cloned while it is still
	   intact. Drivers must call the whole function before handing the packet to the hardware,
	   because a completion on another CPU may free it right after that. */
	skb_clone_tx_timestamp(skb);
	/* The software stamp is made only for packets that asked for it, so others pay no more than
	   this test. The null argument stands for the missing hardware stamps and makes skb_tstamp_tx
	   use the current time. */
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
}

/* Transmitting: queue choice, validation for the device, the direct call
 * of the driver, and the transmit soft interrupt. */
int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev);
/* Works through a chain of packets and returns the part that was not sent, or null when the chain
   is done; *ret gets the driver's last result. The caller still owns what comes back and has to
   queue it again or free it. */
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
				    int *ret);
int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id);
int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb);
struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 dev_pick_tx_zero(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
void netdev_xmit_skip_txqueue(bool skip);
int __get_xps_queue_idx(struct net_device *dev, struct sk_buff *skb, struct xps_dev_maps *dev_maps, unsigned int tci);
extern struct static_key_false xps_needed;
extern struct static_key_false xps_rxqs_needed;
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again);
netdev_features_t netif_skb_features(struct sk_buff *skb);
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features);
int skb_checksum_help(struct sk_buff *skb);
int skb_crc32c_csum_help(struct sk_buff *skb);
int skb_csum_hwoffload_help(struct sk_buff *skb, const netdev_features_t features);
void skb_warn_bad_offload(const struct sk_buff *skb);
bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb);
void __netif_schedule(struct Qdisc *q);
void __netif_reschedule(struct Qdisc *q);
void netif_schedule_queue(struct netdev_queue *txq);
void netif_tx_wake_queue(struct netdev_queue *dev_queue);
void netif_tx_stop_all_queues(struct net_device *dev);

/* Queue counts in use, traffic classes, subordinate channels and the
 * transmit steering maps; counts and classes of a registered device
 * change under the routing-netlink lock. */
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_set_real_num_queues(struct net_device *dev, unsigned int txq, unsigned int rxq);
int netif_get_num_default_rss_queues(void);
/* Only 16 classes can be described, since tc_to_txq and prio_tc_map have 16 entries, although the
   u8 would allow more. The queue range of each class is then set with netdev_set_tc_queue. */
int netdev_set_num_tc(struct net_device *dev, u8 num_tc);
void netdev_reset_tc(struct net_device *dev);
int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset);
int netdev_txq_to_tc(struct net_device *dev, unsigned int txq);
int netdev_set_sb_channel(struct net_device *dev, u16 channel);
int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev);
/* mask holds one bit per id: processors, or receive queues. */
int __netif_set_xps_queue(struct net_device *dev, const unsigned long *mask, u16 index, enum xps_map_type type);
/* The form for processors, with a typed cpumask. __netif_set_xps_queue takes the bare bits
   instead, and there type decides whether a bit means a processor or a receive queue. */
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
void netif_reset_xps_queues(struct net_device *dev, u16 offset, u16 count);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
/* The transmit soft interrupt. */
void net_tx_action(void);
/* Segmentation in software, for a device that cannot; NULL when none
 * is needed. */
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *skb_eth_gso_segment(struct sk_buff *skb, netdev_features_t features, __be16 type);
bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len);
/* Raises one of a device's core drop counters, allocating them at first use. */
void netdev_core_stats_inc(struct net_device *dev, u32 offset);
}

DECLARE_PER_CPU(struct task_struct *, backlog_napi);

/* The device can take the segmentation packet as it is: it does every
 * segmentation type the packet has, and its fragment list if any. */
static inline bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	/* The cast widens gso_type before the shift; in 32 bits, types from bit 16 upward would be
	   pushed out. Type bit 0 becomes feature bit 16 (TSO), and type bit 17 becomes bit 33. */
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	/* Comparing with feature, instead of testing for nonzero, demands every type the packet has: a
	   tunnelled TCP packet with two type bits is refused by a device that offers one of them. A
	   packet with no type bits passes this half, so the fragment-list half still matters. */
	return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

/* Receive offload is pointless without the feature and harmful under an
 * XDP program, which sees packets one by one. */
static inline bool netif_elide_gro(const struct net_device *dev)
{
	/* rcu_access_pointer is enough because the program is only tested for presence and not
	   followed, so no RCU read section is needed. The answer can be outdated a moment later when a
	   program is being attached. */
	return !(dev->features & NETIF_F_GRO) || rcu_access_pointer(dev->xdp_prog);
}

static inline void dev_core_stats_rx_dropped_inc(struct net_device *dev)
{
	/* Passes the position of the counter and not its address, because the per-CPU memory may not
	   exist yet; netdev_core_stats_inc allocates it if needed and then adds the offset. */
	netdev_core_stats_inc(dev, offsetof(struct net_device_core_stats, rx_dropped));
}
static inline void dev_core_stats_tx_dropped_inc(struct net_device *dev)
{
	netdev_core_stats_inc(dev, offsetof(struct net_device_core_stats, tx_dropped));
}
static inline void dev_core_stats_rx_nohandler_inc(struct net_device *dev)
{
	netdev_core_stats_inc(dev, offsetof(struct net_device_core_stats, rx_nohandler));
}

static inline void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
				  int (*poll)(struct napi_struct *, int))
{
	/* Supplies the usual weight of 64. The context starts out disabled, so napi_enable must follow
	   before its interrupt can schedule it. */
	netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
static inline bool napi_disable_pending(const struct napi_struct *n) { return test_bit(NAPI_STATE_DISABLE, &n->state); }
static inline bool napi_prefer_busy_poll(const struct napi_struct *n)
{
	/* Takes the bit number, as test_bit expects, and reads without claiming anything: the
	   preference can change right after. */
	return test_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state);
}
static inline bool napi_is_scheduled(const struct napi_struct *n) { return test_bit(NAPI_STATE_SCHED, &n->state); }
static inline bool napi_schedule(struct napi_struct *n)
{
	/* The claim is an atomic test and set, so of several interrupts arriving together one gets
	   true and queues the context. The others return false and must leave it alone; that is the
	   normal case of a busy context and not an error. */
	if (napi_schedule_prep(n)) {
		__napi_schedule(n);
		return true;
	}
	return false;
}
/* Reports no work done, and drops the result of nothing: the return value has the meaning it has
   in napi_complete_done and deserves the same check before device interrupts are enabled. */
static inline bool napi_complete(struct napi_struct *n) { return napi_complete_done(n, 0); }

DECLARE_PER_CPU(struct softnet_data, softnet_data);

/* Nested transmits on one processor (tunnels, encapsulations) stop here
 * rather than exhausting the stack. */
#define XMIT_RECURSION_LIMIT 8

static inline bool dev_xmit_recursion(void)
{
	/* The test is greater than, so a depth of 8 still passes and 9 is the first to be refused.
	   this_cpu_ptr requires that the task cannot move to another processor, so callers run with
	   bottom halves or preemption off. */
	return unlikely(this_cpu_ptr(&softnet_data)->xmit.recursion > XMIT_RECURSION_LIMIT);
}

/* How deep this CPU is in nested device transmits. */
static inline int dev_recursion_level(void) { return this_cpu_ptr(&softnet_data)->xmit.recursion; }
/* A plain increment of this processor's counter, not an atomic one. It has to be paired with
   dev_xmit_recursion_dec on the same CPU, so no migration may happen in between. */
static inline void dev_xmit_recursion_inc(void) { this_cpu_ptr(&softnet_data)->xmit.recursion++; }
/* The counter is a u16, so one decrement too many turns 0 into 65535. That is above the limit, and
   every later dev_xmit_recursion test on this processor would then refuse. */
static inline void dev_xmit_recursion_dec(void) { this_cpu_ptr(&softnet_data)->xmit.recursion--; }
/* Each processor's backlog flush, queued while devices unregister. */
DECLARE_PER_CPU(struct work_struct, flush_works);

/* Walks a namespace's devices in registration order. */
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
/* For readers inside an RCU read section. Devices may come and go during the walk, so a device
   found here needs a dev_hold if it is to be used after the section ends. */
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)
/* Fetches the following device in advance, so the current one may be taken off the list in the
   body. It does not cover the removal of that following device, and it replaces no lock. */
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
#define for_each_netdev_reverse(net, d) list_for_each_entry_reverse(d, &(net)->dev_base_head, dev_list)
/* Goes on backwards from the device before the current one. This suits undoing: when a step fails
   for one device, the earlier ones are unwound and the failed one is left out. */
#define for_each_netdev_continue_reverse(net, d) list_for_each_entry_continue_reverse(d, &(net)->dev_base_head, dev_list)
/* The iterator starts at the first lower entry, while the macro for upper devices starts at the
   list head, because the two step functions expect different positions. dev is evaluated again in
   every round, so it should be a plain variable. */
#define netdev_for_each_lower_dev(dev, ldev, iter)                                                     \
	for (iter = (dev)->adj_list.lower.next, ldev = (struct net_device *)netdev_lower_get_next(dev, &(iter)); \
	     ldev; ldev = (struct net_device *)netdev_lower_get_next(dev, &(iter)))
/* Walks a device's alternative names (the primary node heads the list). */
#define netdev_for_each_upper_dev_rcu(dev, updev, iter)                                               \
	for (iter = &(dev)->adj_list.upper, updev = netdev_upper_get_next_dev_rcu(dev, &(iter)); updev;   \
	     updev = netdev_upper_get_next_dev_rcu(dev, &(iter)))
/* The walk begins behind the list head and stops on returning to it, and that head is the primary
   node, so a device without alternative names gives no rounds. The device must already have its
   name_node. */
#define netdev_for_each_altname(dev, namenode) list_for_each_entry((namenode), &(dev)->name_node->list, list)

/* Debug messages about a device: dynamic debug call sites. */
#define netdev_dbg(dev, fmt, ...) dynamic_netdev_dbg(dev, fmt, ##__VA_ARGS__)

static inline bool netif_device_present(const struct net_device *dev)
{
	/* Says whether the hardware is reachable. netif_device_detach and netif_device_attach are the
	   pair around this bit, for example across a suspend, and it is independent of netif_running. */
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
/* Bottom halves are turned off as well, because a soft interrupt on the same CPU may also want
   this lock and would otherwise spin forever against the code it interrupted. Code under the lock
   must not sleep. */
static inline void netif_addr_lock_bh(struct net_device *dev) { spin_lock_bh(&dev->addr_list_lock); }
static inline void netif_addr_unlock_bh(struct net_device *dev) { spin_unlock_bh(&dev->addr_list_lock); }
/* Reads the stored count and does not walk the list. Without the address lock the number may be
   outdated as soon as it has been read. */
#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->uc)
#define netdev_uc_empty(dev) netdev_hw_addr_list_empty(&(dev)->uc)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->mc)
#define netdev_mc_empty(dev) netdev_hw_addr_list_empty(&(dev)->mc)

/* Whether the operational state lets traffic through. */
static inline bool netif_oper_up(const struct net_device *dev)
{
	/* Read once into a local so that both comparisons see the same value. With two reads, a change
	   from unknown to up in between could fail both tests and report a working device as down. */
	unsigned int operstate = READ_ONCE(dev->operstate);

	/* Unknown counts as up because a device whose driver does not report an operational state
	   would otherwise never pass traffic. */
	return operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN;
}

/* Frees from whatever context the caller is in, and records the packet as dropped without a
   specific reason. Use dev_consume_skb_any for packets that were handled successfully, so that
   drop monitoring does not count them. */
static inline void dev_kfree_skb_any(struct sk_buff *skb) { dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { dev_kfree_skb_any_reason(skb, SKB_CONSUMED); }

/* Builds the link-layer header in front of the packet's data. */
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				  const void *daddr, const void *saddr, unsigned int len)
{
	/* A device without a header builder needs no header, so 0 is returned and the packet stays as
	   it is. Callers must read 0 as nothing added and not as a failure. */
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	/* The result of the builder is passed on unchanged; by convention it is the header length, or
	   a negative value when the header is incomplete, for example because the destination address
	   is missing. The packet must have enough headroom beforehand, since this function does not
	   check it. */
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
