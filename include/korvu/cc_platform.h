/* Attributes of confidential-computing platforms. */
#pragma once

enum cc_attr {
	CC_ATTR_MEM_ENCRYPT = 0,
	CC_ATTR_HOST_MEM_ENCRYPT = 1,
	CC_ATTR_GUEST_MEM_ENCRYPT = 2,
	CC_ATTR_GUEST_STATE_ENCRYPT = 3,
	CC_ATTR_GUEST_UNROLL_STRING_IO = 4,
};

/* Until confidential-guest detection: the platform has none of the
 * attributes. */
static inline bool cc_platform_has(enum cc_attr attr) { return false; }

extern "C" {
/* The memory-encryption bit of page-table entries (0 when off). */
extern unsigned long sme_me_mask;
}

/* An entry value made encrypted or decrypted. Until confidential-guest
 * detection: only the host's encryption bit exists. */
static inline unsigned long cc_mkenc(unsigned long val) { return val | sme_me_mask; }
static inline unsigned long cc_mkdec(unsigned long val) { return val & ~sme_me_mask; }
