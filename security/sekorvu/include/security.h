/* Records the type-enforcement module's security server shares with the
 * rest of the module. */
#pragma once

#include <korvu/types.h>

/* One access decision, in kernel permission bits of one class. */
struct av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
#define AVD_FLAGS_PERMISSIVE 0x0001
	u32 flags;
};

/* 256 bits: ioctl drivers (the high byte of a command) or the functions of
 * one driver (the low byte). */
struct extended_perms_data {
	u32 p[8];
};

static inline void security_xperm_set(u32 *perms, u8 bit)
{
	perms[bit >> 5] |= 1U << (bit & 0x1f);
}

static inline bool security_xperm_test(const u32 *perms, u8 bit)
{
	return perms[bit >> 5] & (1U << (bit & 0x1f));
}

/* The drivers any extended-permission rule of a decision names. */
struct extended_perms {
	u16 len; /* 1 when any rule matched */
	struct extended_perms_data drivers;
};

/* One driver's functions, in sets the caller provides. */
struct extended_perms_decision {
#define XPERMS_ALLOWED 1
#define XPERMS_AUDITALLOW 2
#define XPERMS_DONTAUDIT 4
	u8 used;
	u8 driver;
	struct extended_perms_data *allowed;
	struct extended_perms_data *auditallow;
	struct extended_perms_data *dontaudit;
};
