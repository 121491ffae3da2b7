/* The UDP header; its fields are in network byte order. */
#pragma once

struct udphdr {
	unsigned short source;
	unsigned short dest;
	unsigned short len;
	unsigned short check;
};
static_assert(sizeof(struct udphdr) == 8);

/* Options of level SOL_UDP and SOL_UDPLITE. */
#define SOL_UDP 17
#define SOL_UDPLITE 136
#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102
#define UDP_SEGMENT 103
#define UDP_GRO 104
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11

/* Encapsulation kinds of UDP_ENCAP. */
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3
