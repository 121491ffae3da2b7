/* The arithmetic of the wake-op step, shared by the architectures' atomic
 * word operations: the new value of a word from its old value. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/futex.h>

/* op is FUTEX_OP_SET .. FUTEX_OP_XOR (the caller has checked). */
static inline u32 futex_op_newval(int op, u32 old, u32 oparg)
{
	switch (op) {
	case FUTEX_OP_SET: return oparg;
	case FUTEX_OP_ADD: return old + oparg;
	case FUTEX_OP_OR: return old | oparg;
	case FUTEX_OP_ANDN: return old & ~oparg;
	default: return old ^ oparg;
	}
}
