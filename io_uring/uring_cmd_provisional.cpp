/* Until submission rings: no ring issues commands or posts completions.
 * A command's result is kept in the command and its issuer's completion
 * is signalled; callbacks meant for the issuing task, and blocking
 * reissues, run from a work item of the system queue. */
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/workqueue.h>

namespace {

void uring_cmd_tw_fn(struct work_struct *work)
{
	struct io_uring_cmd *cmd = container_of(work, struct io_uring_cmd, tw_work);
	cmd->tw_cb(cmd, 0);
}

/* The blocking reissue: what the file operation answers at once is the
 * command's result. */
void uring_cmd_reissue(struct io_uring_cmd *cmd, unsigned int issue_flags)
{
	int ret = cmd->file->f_op->uring_cmd(cmd, issue_flags);
	if (ret != -EIOCBQUEUED)
		io_uring_cmd_done(cmd, ret, 0, issue_flags);
}

} // namespace

extern "C" {

void io_uring_cmd_done(struct io_uring_cmd *cmd, ssize_t ret, u64 res2, unsigned int issue_flags)
{
	cmd->res = ret;
	cmd->res2 = res2;
	complete(&cmd->completed);
}

void __io_uring_cmd_do_in_task(struct io_uring_cmd *cmd, io_uring_cmd_tw_t cb, unsigned int flags)
{
	cmd->tw_cb = cb;
	INIT_WORK(&cmd->tw_work, uring_cmd_tw_fn);
	queue_work(system_wq, &cmd->tw_work);
}

void io_uring_cmd_issue_blocking(struct io_uring_cmd *cmd) { __io_uring_cmd_do_in_task(cmd, uring_cmd_reissue, 0); }

} // extern "C"
