/* What a read from a socket's error queue reports, as a control message. */
#pragma once

#include <stdint.h>

/* Where the extension structure of an ICMP error starts in what the
 * reader gets, and whether it checked out. */
struct sock_ee_data_rfc4884 {
	uint16_t len;
	uint8_t flags;
	uint8_t reserved;
};
#define SO_EE_RFC4884_FLAG_INVALID 1

struct sock_extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin;
	uint8_t ee_type;
	uint8_t ee_code;
	uint8_t ee_pad;
	uint32_t ee_info;
	union {
		uint32_t ee_data;
		struct sock_ee_data_rfc4884 ee_rfc4884;
	};
};

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TXSTATUS 4
#define SO_EE_ORIGIN_ZEROCOPY 5
#define SO_EE_ORIGIN_TXTIME 6
#define SO_EE_ORIGIN_TIMESTAMPING SO_EE_ORIGIN_TXSTATUS

/* A zero-copy notification whose range had data copied after all. */
#define SO_EE_CODE_ZEROCOPY_COPIED 1

/* What a transmit time-stamp report stands for (ee_info). */
enum {
	SCM_TSTAMP_SND,
	SCM_TSTAMP_SCHED,
	SCM_TSTAMP_ACK,
};
