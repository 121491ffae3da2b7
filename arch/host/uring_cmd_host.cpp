// The ring's services to drivers on the host: the host has no rings, so
// no command ever reaches a driver there, and the block layer's command
// code that calls these only links against them.
#include <korvu/bug.h>
#include <korvu/io_uring/cmd.h>

extern "C" {

void io_uring_cmd_done(struct io_uring_cmd *cmd, ssize_t ret, u64 res2, unsigned int issue_flags)
{
	WARN_ONCE(1, "io_uring_cmd_done without a ring\n");
}

void __io_uring_cmd_do_in_task(struct io_uring_cmd *cmd, io_uring_cmd_tw_t cb, unsigned int flags)
{
	WARN_ONCE(1, "__io_uring_cmd_do_in_task without a ring\n");
}

void io_uring_cmd_issue_blocking(struct io_uring_cmd *cmd) { WARN_ONCE(1, "io_uring_cmd_issue_blocking without a ring\n"); }

} // extern "C"
