/* epoll as programs see it: the control operations, the input flags and
 * the 12-byte event record, and the busy-poll parameter ioctls. A program
 * that has the C library's own epoll declarations (which define
 * EPOLL_CLOEXEC) includes this header after them and gets only the
 * busy-poll part from here. */
#pragma once

#include <stdint.h>

#ifndef EPOLL_CLOEXEC
#define EPOLL_CLOEXEC 0x80000

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

/* Input flags: asked for, never reported. */
#define EPOLLEXCLUSIVE (1U << 28)
#define EPOLLWAKEUP (1U << 29)
#define EPOLLONESHOT (1U << 30)
#define EPOLLET (1U << 31)

struct epoll_event {
	uint32_t events;
	uint64_t data;
} __attribute__((packed));
#endif

struct epoll_params {
	uint32_t busy_poll_usecs;
	uint16_t busy_poll_budget;
	uint8_t prefer_busy_poll;
	uint8_t __pad;
};

#define EPIOCSPARAMS 0x40088A01
#define EPIOCGPARAMS 0x80088A02
