/* Futexes: what the rest of the kernel sees of them. The process code
 * calls in at fork, exec, exit and when a thread's cleared-TID word must
 * be woken; the key is what identifies one futex word. */
#pragma once

#include <korvu/compat.h>
#include <korvu/ktime.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/types.h>
#include <uapi/korvu/futex.h>

struct inode;
struct mm_struct;

/* The identity of one futex word. A private key names the word by its
 * address space and page address; a shared one by the backing inode's
 * sequence number and page index, or, for shared anonymous memory, by
 * the address space again. offset is the word's offset in its page; its
 * two low bits (free because words are 4-byte aligned) say the kind. */
#define FUT_OFF_INODE 1	   /* inode-based shared key */
#define FUT_OFF_MMSHARED 2 /* shared anonymous memory, keyed by address space */

union futex_key {
	struct {
		u64 i_seq;
		unsigned long pgoff;
		unsigned int offset;
	} shared;
	struct {
		union {
			struct mm_struct *mm;
			u64 __tmp;
		};
		unsigned long address;
		unsigned int offset;
	} private_; /* ("private" is a C++ keyword) */
	struct {
		u64 ptr;
		unsigned long word;
		unsigned int offset;
	} both;
};

#define FUTEX_KEY_INIT                                   \
	(union futex_key)                                \
	{                                                \
		.both = {.ptr = 0ULL, .word = 0, .offset = 0 } \
	}

/* A task's futex exit state (futex_state), changed under
 * futex_exit_mutex: priority-inheriting lockers that find an owner
 * EXITING wait for it to become DEAD. */
enum {
	FUTEX_STATE_OK = 0,
	FUTEX_STATE_EXITING = 1,
	FUTEX_STATE_DEAD = 2,
};

/* The robust-list head as a 32-bit program registers it. */
struct compat_robust_list {
	compat_uptr_t next;
};

struct compat_robust_list_head {
	struct compat_robust_list list;
	s32 futex_offset;
	compat_uptr_t list_op_pending;
};
static_assert(sizeof(struct compat_robust_list_head) == 12);
static_assert(sizeof(struct robust_list_head) == 24);

extern "C" {
int futex_init(void);

/* The process code's calls: at exit (the thread's robust lists and the
 * priority-inheriting futexes it still owns are cleaned up), at exec, and
 * when the exit path faults again. */
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
void futex_exit_recursive(struct task_struct *tsk);

/* The multiplexed call with its time-out already read and made absolute
 * (NULL: none); val2 is the second count of the commands that take one. */
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);

/* The 32-bit entries: futex with the old and the 64-bit time record, and
 * the robust list with 4-byte pointers. */
struct pt_regs;
long __ia32_sys_futex_time32(const struct pt_regs *regs);
long __ia32_sys_futex(const struct pt_regs *regs);
long __ia32_compat_sys_set_robust_list(const struct pt_regs *regs);
long __ia32_compat_sys_get_robust_list(const struct pt_regs *regs);
}

/* A new task's futex state: nothing registered, nothing owned. */
static inline void futex_init_task(struct task_struct *tsk)
{
	tsk->robust_list = nullptr;
	tsk->compat_robust_list = nullptr;
	INIT_LIST_HEAD(&tsk->pi_state_list);
	tsk->pi_state_cache = nullptr;
	tsk->futex_state = FUTEX_STATE_OK;
	mutex_init(&tsk->futex_exit_mutex);
}
