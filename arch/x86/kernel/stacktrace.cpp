// The user-space side of stack walks: the chain of frame pointers a user
// program keeps, read without ever sleeping on a fault.
#include <arch/ptrace.h>
#include <korvu/stacktrace.h>
#include <korvu/uaccess.h>

/* A user frame: the saved frame pointer, then the return address. */
struct stack_frame_user {
	const void __user *next_fp;
	unsigned long ret_addr;
};

static bool copy_stack_frame(const void __user *fp, struct stack_frame_user *frame)
{
	if (!access_ok(fp, sizeof(*frame)))
		return false;
	return copy_from_user_nofault(frame, fp, sizeof(*frame)) == 0;
}

extern "C" {

void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie, const struct pt_regs *regs)
{
	const void __user *fp = (const void __user *)regs->bp;

	if (!consume_entry(cookie, regs->ip))
		return;

	/* Frames lie above the stack pointer; a frame below it, a zero return
	 * address or an unreadable frame ends the chain. */
	for (;;) {
		struct stack_frame_user frame = {};

		if (!copy_stack_frame(fp, &frame))
			break;
		if ((unsigned long)fp < regs->sp)
			break;
		if (!frame.ret_addr)
			break;
		if (!consume_entry(cookie, frame.ret_addr))
			break;
		fp = frame.next_fp;
	}
}

} // extern "C"
