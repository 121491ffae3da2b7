/* The magic SysRq keys: an operation per key character. */
#pragma once

#include <korvu/types.h>

/* The enable-mask groups a key belongs to. */
#define SYSRQ_ENABLE_DUMP 0x0008

struct sysrq_key_op {
	void (*const handler)(u8 key);
	const char *const help_msg;
	const char *const action_msg;
	const int enable_mask;
};

extern "C" {
/* 0, -EINVAL for a character without a slot, -EBUSY when the key has an
 * operation already. */
int register_sysrq_key(u8 key, const struct sysrq_key_op *op);
/* 0, or -EINVAL when op is not the key's operation. */
int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op);
}
