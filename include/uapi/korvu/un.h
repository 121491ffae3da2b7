/* Local (Unix-domain) socket addresses. A program that has the C
 * library's own <sys/un.h> gets only the ioctl from here. */
#pragma once

#include <uapi/korvu/socket.h>

#define UNIX_PATH_MAX 108

#ifndef SUN_LEN
struct sockaddr_un {
	__kernel_sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
#endif

#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)
