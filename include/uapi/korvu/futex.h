/* The futex calls' commands and flags, the bits of a futex word, the
 * wait-vector record of futex_waitv and the robust-list records a thread
 * registers. Plain C types: user programs include this header as it
 * stands. */
#pragma once

/* Commands of the multiplexed futex call (the op word without its two
 * flag bits). */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13

/* The word is private to the address space; the time-out is measured on
 * the real-time clock. */
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)
#define FUTEX_REQUEUE_PRIVATE (FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG)
#define FUTEX_CMP_REQUEUE_PRIVATE (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_OP_PRIVATE (FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG)
#define FUTEX_LOCK_PI_PRIVATE (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_LOCK_PI2_PRIVATE (FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG)
#define FUTEX_UNLOCK_PI_PRIVATE (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_TRYLOCK_PI_PRIVATE (FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAIT_BITSET_PRIVATE (FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_BITSET_PRIVATE (FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAIT_REQUEUE_PI_PRIVATE (FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_CMP_REQUEUE_PI_PRIVATE (FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG)

/* Flags of the futex2 calls (futex_wake, futex_wait, futex_waitv,
 * futex_requeue): the word size in the low two bits (only 32 bits is
 * served), and the private bit. */
#define FUTEX2_SIZE_U8 0x00
#define FUTEX2_SIZE_U16 0x01
#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_SIZE_U64 0x03
#define FUTEX2_NUMA 0x04
#define FUTEX2_SIZE_MASK 0x03
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#define FUTEX_32 FUTEX2_SIZE_U32

/* One word of a futex_waitv call. */
#define FUTEX_WAITV_MAX 128
struct futex_waitv {
	unsigned long long val;	  /* expected value */
	unsigned long long uaddr; /* address of the word */
	unsigned int flags;	  /* FUTEX2_* */
	unsigned int __reserved;  /* zero */
};

/* The bits of a priority-inheriting (and robust) futex word: the owner's
 * thread id, whether the kernel may hold waiters, and whether the last
 * owner died holding it. */
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

/* A wake mask that matches every waiter. */
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

/* The robust list: each held lock's entry, linked from the head; bit 0 of
 * a link marks a priority-inheriting futex. At exit at most
 * ROBUST_LIST_LIMIT entries are walked. */
struct robust_list {
	struct robust_list *next;
};

struct robust_list_head {
	struct robust_list list;
	long futex_offset; /* from an entry to its futex word */
	struct robust_list *list_op_pending;
};

#define ROBUST_LIST_LIMIT 2048

/* The operation word of FUTEX_WAKE_OP: operation (with the shift bit),
 * comparison, operand and comparison argument. */
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
/* The operand is 1 << operand. */
#define FUTEX_OP_OPARG_SHIFT 8

#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

#define FUTEX_OP(op, oparg, cmp, cmparg)                                                         \
	(((unsigned int)((op) & 0xf) << 28) | ((unsigned int)((cmp) & 0xf) << 24) |             \
	 ((unsigned int)((oparg) & 0xfff) << 12) | ((unsigned int)(cmparg) & 0xfff))
