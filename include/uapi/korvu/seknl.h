/* The type-enforcement module's netlink notices (protocol NETLINK_SELINUX,
 * multicast group SEKNLGRP_AVC), in host byte order. */
#pragma once



#define SEKNL_MSG_SETENFORCE 0x10
#define SEKNL_MSG_POLICYLOAD 0x11

enum {
	SEKNLGRP_NONE,
	SEKNLGRP_AVC,
	__SEKNLGRP_MAX
};
#define SEKNLGRP_MAX (__SEKNLGRP_MAX - 1)

struct seknl_msg_setenforce {
	int val;
};

struct seknl_msg_policyload {
	unsigned int seqno;
};
