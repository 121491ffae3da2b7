/* Hardware types of network devices, as device records and link
 * messages report them. */
#pragma once

#include <uapi/korvu/socket.h>

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_ARCNET 7
#define ARPHRD_INFINIBAND 32
#define ARPHRD_ARCNET 7
#define ARPHRD_DLCI 15
#define ARPHRD_IEEE1394 24
#define ARPHRD_INFINIBAND 32
#define ARPHRD_RAWIP 519
#define ARPHRD_TUNNEL 768
#define ARPHRD_TUNNEL6 769
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_IPGRE 778
#define ARPHRD_SIT 776
#define ARPHRD_IPGRE 778
#define ARPHRD_IP6GRE 823
#define ARPHRD_NETLINK 824
#define ARPHRD_6LOWPAN 825
#define ARPHRD_NONE 0xFFFE

/* An ARP table request of the SIOC*ARP ioctls (uapi/korvu/sockios.h). */
struct arpreq {
	struct sockaddr arp_pa;
	struct sockaddr arp_ha;
	int arp_flags;
	struct sockaddr arp_netmask;
	char arp_dev[16];
};

/* arp_flags. */
#define ARP_F_COMPLETE 0x02
#define ARP_F_PERMANENT 0x04
#define ARP_F_PUBLISH 0x08
#define ARP_F_NETMASK 0x20
#define ARP_F_DONT_PUBLISH 0x40
