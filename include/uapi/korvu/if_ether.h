/* Ethernet frames: the 14-byte header and the protocol numbers. */
#pragma once

#include <stdint.h>

/* Gives the frame sizes and protocol numbers, in host order, used with a packed header that is
   laid over the first bytes of a frame and whose h_proto is in network order. */
#define ETH_ALEN 6
#define ETH_TLEN 2
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
/* Header plus data, 14 + 1500; the 4 check bytes of ETH_FCS_LEN are not counted. */
#define ETH_FRAME_LEN 1514
#define ETH_FCS_LEN 4
#define ETH_MIN_MTU 68
#define ETH_MAX_MTU 0xFFFFU

#define ETH_P_LOOP 0x0060
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_BATMAN 0x4305
#define ETH_P_RARP 0x8035
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_PPP_SES 0x8864
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_8021AD 0x88A8
#define ETH_P_TIPC 0x88CA
#define ETH_P_PRP 0x88FB
#define ETH_P_PPP_DISC 0x8863
#define ETH_P_1588 0x88F7
#define ETH_P_HSR 0x892F
#define ETH_P_FCOE 0x8906
#define ETH_P_CFM 0x8902
#define ETH_P_TEB 0x6558
#define ETH_P_PPTP 0x880B
/* A type field below this is an 802.3 length, not a protocol. */
#define ETH_P_802_3_MIN 0x0600
#define ETH_P_802_3 0x0001
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	uint16_t h_proto;
} __attribute__((packed));
