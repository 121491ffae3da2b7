/* IGMP messages as they travel on the wire, and the protocol-independent
 * multicast group requests of the socket options. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

/* Describes IGMP messages as laid straight over packet bytes, then the group requests passed
   through socket options. Wire fields of type __be16 and __be32 are in network order, while the
   counts and modes of the requests are plain host integers. The size assertions stop the build if
   a change would shift a layout. */
struct igmphdr {
	uint8_t type;
	uint8_t code;
	uint16_t csum;
	__be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

/* Records vary in length, so grec[] of a report cannot be indexed beyond the first. The next one
   starts 8 + 4 * (sources + grec_auxwords) bytes on: 16 for two sources and no auxiliary words. */
struct igmpv3_grec {
	uint8_t grec_type;
	uint8_t grec_auxwords;
	__be16 grec_nsrcs;
	__be32 grec_mca;
	__be32 grec_src[];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
	uint8_t type;
	uint8_t resv1;
	uint16_t csum;
	__be16 resv2;
	__be16 ngrec;
	struct igmpv3_grec grec[];
};
static_assert(sizeof(struct igmpv3_report) == 8);

struct igmpv3_query {
	uint8_t type;
	uint8_t code;
	uint16_t csum;
	__be32 group;
	/* Relies on bit-fields filling from the low bit: a byte of 0x0A reads as qrv 2 with suppress
	   set. */
	uint8_t qrv : 3, suppress : 1, resv : 4;
	uint8_t qqic;
	__be16 nsrcs;
	__be32 srcs[];
};
static_assert(sizeof(struct igmpv3_query) == 12);

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP 0x13
#define IGMP_PIM 0x14
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

#define IGMP_ALL_HOSTS htonl(0xE0000001L)
#define IGMP_ALL_ROUTER htonl(0xE0000002L)
#define IGMPV3_ALL_MCR htonl(0xE0000016L)
#define IGMP_LOCAL_GROUP htonl(0xE0000000L)
#define IGMP_LOCAL_GROUP_MASK htonl(0xFFFFFF00L)

struct group_req {
	uint32_t gr_interface;
	struct __kernel_sockaddr_storage gr_group;
};
/* 4 bytes of index, 4 of padding and 128 of address. */
static_assert(sizeof(struct group_req) == 136);

struct group_source_req {
	uint32_t gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct group_source_req) == 264);

struct group_filter {
	uint32_t gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	uint32_t gf_fmode;
	uint32_t gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist_flex[];
};
static_assert(offsetof(struct group_filter, gf_slist_flex) == 144);

/* Counts from the offset of the list, 144, so two sources need 144 + 2 * 128 = 400 bytes. */
#define GROUP_FILTER_SIZE(numsrc) \
	(offsetof(struct group_filter, gf_slist_flex) + (numsrc) * sizeof(struct __kernel_sockaddr_storage))
