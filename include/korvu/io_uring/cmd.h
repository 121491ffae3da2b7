/* Commands that a submission ring passes to a file's uring_cmd
 * operation, and the services the ring offers the file's driver for
 * them: completing, running in the submitter's task, importing a
 * registered buffer, cancellation and reissue from a worker. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/io_uring.h>

struct file;
struct io_uring_cmd;
struct io_ring_ctx;
struct iov_iter;
struct task_struct;
typedef void (*io_uring_cmd_tw_t)(struct io_uring_cmd *cmd, unsigned int issue_flags);

/* Issue flags, handed to every operation and to drivers. */
enum io_uring_cmd_flags : unsigned int {
	IO_URING_F_COMPLETE_DEFER = 0x1,
	IO_URING_F_UNLOCKED = 0x2,
	IO_URING_F_MULTISHOT = 0x4,
	IO_URING_F_IOWQ = 0x8,
	IO_URING_F_NONBLOCK = 0x80000000u,
	IO_URING_F_SQE128 = 0x100,
	IO_URING_F_CQE32 = 0x200,
	IO_URING_F_IOPOLL = 0x400,
	IO_URING_F_CANCEL = 0x800,
	IO_URING_F_COMPAT = 0x1000,
	IO_URING_F_TASK_DEAD = 0x2000,
};

/* Internal command flag: the command is on its ring's cancelable list. */
#define IORING_URING_CMDF_CANCELABLE (1u << 30)

/* The command area of a pass-through request: 56 bytes at most. */
struct io_uring_cmd {
	struct file *file;
	/* The ring's SQE while issued inline, else the request's copy. */
	const struct io_uring_sqe *sqe;
	io_uring_cmd_tw_t task_work_cb;
	u32 cmd_op;
	u32 flags;
	/* Room for the driver's own state while the command runs. */
	u8 pdu[32];
};

/* Task-work flag (of __io_uring_cmd_do_in_task too): the waiter need
 * not be woken before enough items for its wait are queued. */
constexpr unsigned int IOU_F_TWQ_LAZY_WAKE = 1;

extern "C" {
/* Posts the command's completion: ret, and res2 on 32-byte completions. */
void io_uring_cmd_done(struct io_uring_cmd *cmd, ssize_t ret, u64 res2, unsigned int issue_flags);
/* Runs cb for the command in the context of its issuer. */
void __io_uring_cmd_do_in_task(struct io_uring_cmd *cmd, io_uring_cmd_tw_t cb, unsigned int flags);
/* Issues the command again from a worker that may block. */
void io_uring_cmd_issue_blocking(struct io_uring_cmd *cmd);
/* Sets iter over len bytes at ubuf inside the command's registered
 * buffer; 0 or -EFAULT. */
int io_uring_cmd_import_fixed(u64 ubuf, unsigned long len, int rw, struct iov_iter *iter, struct io_uring_cmd *ioucmd);
/* Puts the command on its ring's list of commands to ask at cancellation. */
void io_uring_cmd_mark_cancelable(struct io_uring_cmd *cmd, unsigned int issue_flags);
/* The socket layer's uring_cmd operation. */
int io_uring_cmd_sock(struct io_uring_cmd *cmd, unsigned int issue_flags);
}

static inline void io_uring_cmd_do_in_task_lazy(struct io_uring_cmd *cmd, io_uring_cmd_tw_t cb)
{
	__io_uring_cmd_do_in_task(cmd, cb, IOU_F_TWQ_LAZY_WAKE);
}

template <typename T> static inline T *io_uring_cmd_to_pdu(struct io_uring_cmd *cmd)
{
	static_assert(sizeof(T) <= sizeof(cmd->pdu));
	return reinterpret_cast<T *>(cmd->pdu);
}
