/* Readiness bits and the record poll and ppoll take, as programs see
 * them. */
#pragma once

#include <stdint.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000

/* Only ever a wake-up key: the wait queue is going away. */
#define POLLFREE 0x4000
/* Inside the kernel only: a busy-poll request or answer. */
#define POLL_BUSY_LOOP 0x8000

struct pollfd {
	int32_t fd;
	int16_t events;
	int16_t revents;
};
