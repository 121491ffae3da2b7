/* Multicast Listener Discovery messages as they are on the wire (all
 * multi-byte fields in network byte order). */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/in6.h>

/* A version 1 query, report or done; 24 bytes. */
struct mld_msg {
	__u8 mld_type;
	__u8 mld_code;
	__u16 mld_cksum;
	__be16 mld_maxdelay; /* milliseconds */
	__be16 mld_reserved;
	struct in6_addr mld_mca;
};
static_assert(sizeof(struct mld_msg) == 24);

/* A version 2 query; 28 bytes before the sources. */
struct mld2_query {
	__u8 mld2q_type;
	__u8 mld2q_code;
	__u16 mld2q_cksum;
	__be16 mld2q_mrc; /* maximum response code */
	__be16 mld2q_resv1;
	struct in6_addr mld2q_mca;
	__u8 mld2q_qrv : 3, mld2q_suppress : 1, mld2q_resv2 : 4;
	__u8 mld2q_qqic;
	__be16 mld2q_nsrcs;
	struct in6_addr mld2q_srcs[];
};
static_assert(sizeof(struct mld2_query) == 28);

/* One group record of a version 2 report; 20 bytes before the sources. */
struct mld2_grec {
	__u8 grec_type;
	__u8 grec_auxwords;
	__be16 grec_nsrcs;
	struct in6_addr grec_mca;
	struct in6_addr grec_src[];
};
static_assert(sizeof(struct mld2_grec) == 20);

/* A version 2 report header; its group records follow. */
struct mld2_report {
	__u8 mld2r_type;
	__u8 mld2r_resv1;
	__u16 mld2r_cksum;
	__be16 mld2r_resv2;
	__be16 mld2r_ngrec;
	struct mld2_grec mld2r_grec[];
};
static_assert(sizeof(struct mld2_report) == 8);

/* Group record types. */
#define MLD2_MODE_IS_INCLUDE 1
#define MLD2_MODE_IS_EXCLUDE 2
#define MLD2_CHANGE_TO_INCLUDE 3
#define MLD2_CHANGE_TO_EXCLUDE 4
#define MLD2_ALLOW_NEW_SOURCES 5
#define MLD2_BLOCK_OLD_SOURCES 6

#define MLD_MAX_QUEUE 32 /* received packets waiting per queue */
#define MLD_MAX_SKBS 8	 /* handled per work run */
#define MLD_QRV_DEFAULT 2
#define MLDV1_MRD_MAX_COMPAT 32767 /* ms */
