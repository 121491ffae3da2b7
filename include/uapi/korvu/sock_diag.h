/* Socket diagnostics over netlink protocol 4 (NETLINK_SOCK_DIAG): the
 * message types, the request header every family's request starts with,
 * and the groups that announce the destruction of TCP and UDP sockets.
 * A socket's memory counters are SO_MEMINFO's (<uapi/korvu/socket.h>). */
#pragma once

#include <stdint.h>

/* Message types 18 and 19 are the older IPv4 requests. */
#define SOCK_DIAG_BY_FAMILY 20
#define SOCK_DESTROY 21

struct sock_diag_req {
	uint8_t sdiag_family;
	uint8_t sdiag_protocol;
};

enum sknetlink_groups {
	SKNLGRP_NONE,
	SKNLGRP_INET_TCP_DESTROY,
	SKNLGRP_INET_UDP_DESTROY,
	SKNLGRP_INET6_TCP_DESTROY,
	SKNLGRP_INET6_UDP_DESTROY,
	__SKNLGRP_MAX,
};
#define SKNLGRP_MAX (__SKNLGRP_MAX - 1)
