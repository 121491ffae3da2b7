/* Until the 32-bit system-call entry: there is no 32-bit entry path and no
 * 32-bit table, so the dispatcher knows only the calls that have 32-bit
 * handlers to test (the System V ones); every other number answers
 * -ENOSYS. */
#include <korvu/ipc.h>
#include <korvu/syscalls.h>

extern "C" {

long ia32_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
	case 117:
		return __ia32_compat_sys_ipc(regs);
	case 393:
		return __ia32_sys_semget(regs);
	case 394:
		return __ia32_compat_sys_semctl(regs);
	case 395:
		return __ia32_sys_shmget(regs);
	case 396:
		return __ia32_compat_sys_shmctl(regs);
	case 397:
		return __ia32_compat_sys_shmat(regs);
	case 398:
		return __ia32_sys_shmdt(regs);
	case 399:
		return __ia32_sys_msgget(regs);
	case 400:
		return __ia32_compat_sys_msgsnd(regs);
	case 401:
		return __ia32_compat_sys_msgrcv(regs);
	case 402:
		return __ia32_compat_sys_msgctl(regs);
	case 420:
		return __ia32_sys_semtimedop(regs);
	default:
		return __ia32_sys_ni_syscall(regs);
	}
}

} // extern "C"
