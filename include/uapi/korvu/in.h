/* IPv4 socket addresses. */
#pragma once

#include <korvu/byteorder.h>

/* Supplies the IPv4 address types, protocol numbers and IPPROTO_IP options, with the records those
   options carry. Addresses and ports are held in network order, while interface indexes, filter
   modes and source counts are in host order. Group requests range from a bare group and interface
   to a filter with a trailing source list, whose size the caller works out with IP_MSFILTER_SIZE.
   Assertions fix the size of most records, because programs are built against them. */
typedef unsigned short __kernel_sa_family_t;

struct in_addr {
	__be32 s_addr;
};

#define __SOCK_SIZE__ 16
struct sockaddr_in {
	__kernel_sa_family_t sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	/* Fills the structure to 16 bytes: 16 - 2 - 2 - 4 leaves 8. */
	unsigned char __pad[__SOCK_SIZE__ - sizeof(short) - sizeof(unsigned short) - sizeof(struct in_addr)];
};
static_assert(sizeof(struct sockaddr_in) == 16);

/* IP protocol numbers. */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_EGP 8
#define IPPROTO_PUP 12
#define IPPROTO_UDP 17
#define IPPROTO_IDP 22
#define IPPROTO_TP 29
#define IPPROTO_DCCP 33
#define IPPROTO_IPV6 41
#define IPPROTO_RSVP 46
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_MTP 92
#define IPPROTO_BEETPH 94
#define IPPROTO_ENCAP 98
#define IPPROTO_PIM 103
#define IPPROTO_COMP 108
#define IPPROTO_L2TP 115
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_MPLS 137
#define IPPROTO_ETHERNET 143
#define IPPROTO_RAW 255
/* From here the numbers exceed the 8-bit protocol field of an IP header, so they can select a
   socket type but cannot appear there as they stand. */
#define IPPROTO_SMC 256
#define IPPROTO_MPTCP 262
/* One above the highest number, so a valid protocol is strictly less; a new larger number must
   raise it. */
#define IPPROTO_MAX 263

/* Zero reads the same in either byte order, so it needs no conversion. */
#define INADDR_ANY ((unsigned long int)0x00000000)

/* Options of level IPPROTO_IP. */
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_RECVORIGDSTADDR 20
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_CHECKSUM 23
#define IP_BIND_ADDRESS_NO_PORT 24
#define IP_RECVFRAGSIZE 25
#define IP_RECVERR_RFC4884 26
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
/* Options 42 to 48 take the protocol-independent records with a full socket address (group_req,
   group_source_req, group_filter), unlike the IPv4 records of 35 to 41. */
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50
#define IP_LOCAL_PORT_RANGE 51
#define IP_PROTOCOL 52

/* Received-packet information (IP_PKTINFO). */
struct in_pktinfo {
	int ipi_ifindex;
	/* The local address the packet was matched to, while ipi_addr is the destination in its
	   header; they can differ, for instance with multicast. */
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12);

struct ip_mreq {
	struct in_addr imr_multiaddr;
	struct in_addr imr_interface;
};

/* Extends ip_mreq: the first 8 bytes have the same layout, and an interface index follows. */
struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address;
	int imr_ifindex;
};
static_assert(sizeof(struct ip_mreqn) == 12);

/* Source-specific requests and whole source filters, in the IPv4 form and
 * the protocol-independent form. */
#define MCAST_EXCLUDE 0
/* Not interchangeable with the IGMPv3 record types, where include is also 1 but exclude is 2. */
#define MCAST_INCLUDE 1

struct ip_mreq_source {
	__be32 imr_multiaddr;
	__be32 imr_interface;
	__be32 imr_sourceaddr;
};
static_assert(sizeof(struct ip_mreq_source) == 12);

struct ip_msfilter {
	__be32 imsf_multiaddr;
	__be32 imsf_interface;
	unsigned int imsf_fmode;
	unsigned int imsf_numsrc;
	/* Holds imsf_numsrc addresses, which sizeof does not count. */
	__be32 imsf_slist_flex[];
};
static_assert(sizeof(struct ip_msfilter) == 16);

/* Header plus 4 bytes a source: 16 + 3 * 4 = 28 for three, and 16 for an empty list. */
#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) + (numsrc) * sizeof(__be32))
