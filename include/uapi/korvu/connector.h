/* Connector messages: a client identifier, sequence and acknowledgement
 * numbers and a payload, carried as one netlink message on
 * NETLINK_CONNECTOR. Host byte order throughout. */
#pragma once

#include <stdint.h>

/* The process-event client: its identifier and multicast group. */
#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1

/* The largest incoming message, header included. */
#define CONNECTOR_MAX_MSG_SIZE 16384

struct cb_id {
	uint32_t idx;
	uint32_t val;
};

struct cn_msg {
	struct cb_id id;
	uint32_t seq;
	uint32_t ack;
	uint16_t len; /* payload bytes after the header */
	uint16_t flags;
	uint8_t data[];
};
