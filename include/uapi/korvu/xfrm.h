/* IPsec configuration as key managers write it: the security context a
 * policy or state is created with. Host byte order. */
#pragma once

#include <stdint.h>

/* This header, then ctx_len bytes of context text without a terminating
 * NUL. */
struct xfrm_user_sec_ctx {
	uint16_t len;
	uint16_t exttype;
	uint8_t ctx_alg;
	uint8_t ctx_doi;
	uint16_t ctx_len;
};
