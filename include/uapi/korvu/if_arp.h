/* Hardware types of network devices, as device records and link
 * messages report them. */
#pragma once

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NETLINK 824
#define ARPHRD_NONE 0xFFFE
