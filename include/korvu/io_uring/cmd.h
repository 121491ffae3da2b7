/* Commands that a submission ring passes to a file's uring_cmd
 * operation, and how their issuer learns the result. */
#pragma once

#include <korvu/completion.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/io_uring.h>

struct file;
struct io_uring_cmd;
typedef void (*io_uring_cmd_tw_t)(struct io_uring_cmd *cmd, unsigned int issue_flags);

/* The issue flag of a command issued where it must not block. */
#define IO_URING_F_NONBLOCK (1u << 31)

struct io_uring_cmd {
	struct file *file;
	const struct io_uring_sqe *sqe;
	u32 cmd_op;
	u32 flags;
	/* Room for the file operation's own state while the command runs. */
	u8 pdu[32];
	/* Until submission rings: what the ring would post for it, and a
	 * completion its issuer initialises and waits on; a work item stands
	 * in for the issuing task. */
	ssize_t res;
	u64 res2;
	struct completion completed;
	io_uring_cmd_tw_t tw_cb;
	struct work_struct tw_work;
};

/* Flag of __io_uring_cmd_do_in_task: the task need not be woken at once. */
#define IOU_F_TWQ_LAZY_WAKE 1u

extern "C" {
/* Posts the command's completion. */
void io_uring_cmd_done(struct io_uring_cmd *cmd, ssize_t ret, u64 res2, unsigned int issue_flags);
/* Runs cb for the command in the context of its issuer. */
void __io_uring_cmd_do_in_task(struct io_uring_cmd *cmd, io_uring_cmd_tw_t cb, unsigned int flags);
/* Issues the command again from a context that may block. */
void io_uring_cmd_issue_blocking(struct io_uring_cmd *cmd);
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
