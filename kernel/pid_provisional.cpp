/* Until pidfd: no file is a process descriptor yet (-EBADF). */
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/pid.h>

extern "C" {

__weak struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags) { return (struct task_struct *)ERR_PTR(-EBADF); }

} // extern "C"
