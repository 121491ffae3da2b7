/* Packet sockets: link-level addresses, the socket options of level
 * SOL_PACKET, auxiliary data, statistics, memberships, fanout and the
 * layout of the shared receive and transmit rings. */
#pragma once

#include <stdint.h>

/* Defines what a program and a packet socket pass each other, by calls or through shared memory.
   The value set with PACKET_VERSION picks one of three frame header formats, and a ring request
   then sizes the blocks and frames to be mapped. From there a status word in shared memory passes
   ownership back and forth: one per frame in versions 1 and 2, one per block in version 3. The
   layouts are therefore a contract between separately built programs and the kernel, and no field
   may move. */
#define SOL_PACKET 263

/* A link-level address; protocol in network order. */
struct sockaddr_ll {
	unsigned short sll_family;
	uint16_t sll_protocol;
	int sll_ifindex;
	unsigned short sll_hatype;
	unsigned char sll_pkttype;
	unsigned char sll_halen;
	/* Only the first sll_halen bytes mean anything; an Ethernet address fills 6 of the 8. */
	unsigned char sll_addr[8];
};

/* The old form, naming a device; protocol in network order. */
struct sockaddr_pkt {
	unsigned short spkt_family;
	unsigned char spkt_device[14];
	uint16_t spkt_protocol;
};

/* Packet types (sll_pkttype). */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

/* Socket options. */
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define PACKET_QDISC_BYPASS 20
#define PACKET_ROLLOVER_STATS 21
#define PACKET_FANOUT_DATA 22
#define PACKET_IGNORE_OUTGOING 23
#define PACKET_VNET_HDR_SZ 24

/* Fanout modes and flags (PACKET_FANOUT: id | mode << 16 | flags << 24). */
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define PACKET_FANOUT_RND 4
#define PACKET_FANOUT_QM 5
#define PACKET_FANOUT_CBPF 6
#define PACKET_FANOUT_EBPF 7
/* The flags are placed for the 16-bit type_flags, above the mode in the low byte. In the 32-bit
   option word 0x1000 becomes 0x10 << 24, or 0x10000000. */
#define PACKET_FANOUT_FLAG_ROLLOVER 0x1000
#define PACKET_FANOUT_FLAG_UNIQUEID 0x2000
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#define PACKET_FANOUT_FLAG_DEFRAG 0x8000

/* On a little-endian machine the first four bytes equal the plain 32-bit option word, id low and
   type_flags high; the longer form adds a member limit. */
struct fanout_args {
	uint16_t id;
	uint16_t type_flags;
	uint32_t max_num_members;
};

/* Membership requests. */
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

struct packet_mreq {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[8];
};

/* Same offsets as packet_mreq up to mr_address, with room for link addresses longer than 8 bytes. */
struct packet_mreq_max {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[32];
};

struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};

struct tpacket_stats_v3 {
	unsigned int tp_packets;
	unsigned int tp_drops;
	unsigned int tp_freeze_q_cnt;
};

struct tpacket_rollover_stats {
	uint64_t tp_all;
	uint64_t tp_huge;
	uint64_t tp_failed;
};

/* Both forms start with the same two counters, so one buffer serves either and only the length
   copied differs. */
union tpacket_stats_u {
	struct tpacket_stats stats1;
	struct tpacket_stats_v3 stats3;
};

/* Auxiliary data: control message of level SOL_PACKET, type PACKET_AUXDATA. */
struct tpacket_auxdata {
	uint32_t tp_status;
	uint32_t tp_len;
	uint32_t tp_snaplen;
	uint16_t tp_mac;
	uint16_t tp_net;
	uint16_t tp_vlan_tci;
	uint16_t tp_vlan_tpid;
};

/* Receive status bits. */
#define TP_STATUS_KERNEL 0
/* Hands the frame or block to the program, which returns it by storing TP_STATUS_KERNEL. All
   reading must be finished before that store, as the memory may be refilled at once. */
#define TP_STATUS_USER (1 << 0)
#define TP_STATUS_COPY (1 << 1)
#define TP_STATUS_LOSING (1 << 2)
#define TP_STATUS_CSUMNOTREADY (1 << 3)
#define TP_STATUS_VLAN_VALID (1 << 4)
#define TP_STATUS_BLK_TMO (1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#define TP_STATUS_CSUM_VALID (1 << 7)
#define TP_STATUS_GSO_TCP (1 << 8)

/* Transmit status values. */
#define TP_STATUS_AVAILABLE 0
/* Transmit rings reuse the low receive bits with other meanings: bit 0 is TP_STATUS_USER on a
   receive ring but a request to send here. */
#define TP_STATUS_SEND_REQUEST (1 << 0)
#define TP_STATUS_SENDING (1 << 1)
#define TP_STATUS_WRONG_FORMAT (1 << 2)

/* Timestamp sources. */
#define TP_STATUS_TS_SOFTWARE (1 << 29)
/* Unsigned because bit 31 does not fit a signed 32-bit int. */
#define TP_STATUS_TS_RAW_HARDWARE (1U << 31)

/* Block features (tp_feature_req_word). */
#define TP_FT_REQ_FILL_RXHASH 0x1

/* The unsigned long status makes this layout differ between 32-bit and 64-bit programs; the two
   later headers use fixed-width fields. */
struct tpacket_hdr {
	unsigned long tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_usec;
};

#define TPACKET_ALIGNMENT 16
/* Rounds up to a multiple of 16: 28 gives 43 & ~15 = 32, and 32 stays 32. The mask works only
   while the alignment is a power of two. */
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket2_hdr {
	uint32_t tp_status;
	uint32_t tp_len;
	uint32_t tp_snaplen;
	uint16_t tp_mac;
	uint16_t tp_net;
	uint32_t tp_sec;
	uint32_t tp_nsec;
	uint16_t tp_vlan_tci;
	uint16_t tp_vlan_tpid;
	uint8_t tp_padding[4];
};

struct tpacket_hdr_variant1 {
	uint32_t tp_rxhash;
	uint32_t tp_vlan_tci;
	uint16_t tp_vlan_tpid;
	uint16_t tp_padding;
};

/* Packets in a block vary in size, so a reader steps from one header to the next by adding
   tp_next_offset, num_pkts times, and not by a fixed frame size. */
struct tpacket3_hdr {
	uint32_t tp_next_offset;
	uint32_t tp_sec;
	uint32_t tp_nsec;
	uint32_t tp_snaplen;
	uint32_t tp_len;
	uint32_t tp_status;
	uint16_t tp_mac;
	uint16_t tp_net;
	union {
		struct tpacket_hdr_variant1 hv1;
	};
	uint8_t tp_padding[8];
};

struct tpacket_bd_ts {
	unsigned int ts_sec;
	union {
		unsigned int ts_usec;
		unsigned int ts_nsec;
	};
};

struct tpacket_hdr_v1 {
	uint32_t block_status;
	uint32_t num_pkts;
	uint32_t offset_to_first_pkt;
	uint32_t blk_len;
	/* The forced alignment keeps the offset the same where 64-bit integers would otherwise align
	   to 4 bytes. */
	uint64_t seq_num __attribute__((aligned(8)));
	struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};

union tpacket_bd_header_u {
	struct tpacket_hdr_v1 bh1;
};

/* Sits at the start of each version 3 block. The reader checks block_status first, then finds the
   first packet at offset_to_first_pkt from the start of the block. */
struct tpacket_block_desc {
	uint32_t version;
	uint32_t offset_to_priv;
	union tpacket_bd_header_u hdr;
};

/* The link-level address follows the aligned header: 32 + 20 = 52 bytes here, 48 + 20 = 68 for
   version 3. */
#define TPACKET2_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))
#define TPACKET3_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))

enum tpacket_versions {
	TPACKET_V1,
	TPACKET_V2,
	TPACKET_V3,
};

/* Ring requests: PACKET_RX_RING and PACKET_TX_RING. */
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	/* Must agree with the other three fields, since a frame does not cross a block: 4 blocks of
	   4096 bytes with 2048-byte frames make 8 frames. */
	unsigned int tp_frame_nr;
};

/* Begins with the same four fields as tpacket_req, so those can be read through either member of
   tpacket_req_u. */
struct tpacket_req3 {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
	unsigned int tp_retire_blk_tov;
	unsigned int tp_sizeof_priv;
	unsigned int tp_feature_req_word;
};

union tpacket_req_u {
	struct tpacket_req req;
	struct tpacket_req3 req3;
};
