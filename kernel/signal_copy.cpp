// Signal information across the user boundary: the 128-byte native record
// (of which the kernel keeps 48 bytes) and the 32-bit record, converted
// field by field by the layout its signal and code select.
#include <korvu/errno.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

constexpr size_t KEPT = sizeof(kernel_siginfo_t);
constexpr size_t EXPANSION = sizeof(siginfo_t) - KEPT;

/* The highest code of each signal whose codes select a fault, child or
 * poll layout; other signals know codes up to 6. */
int sig_code_limit(unsigned int sig)
{
	switch (sig) {
	case SIGILL:
		return ILL_NSIG;
	case SIGFPE:
		return FPE_NSIG;
	case SIGSEGV:
		return SEGV_NSIG;
	case SIGBUS:
		return BUS_NSIG;
	case SIGTRAP:
		return TRAP_NSIG;
	case SIGCHLD:
		return CLD_NSIG;
	case SIGIO:
		return POLL_NSIG;
	case SIGSYS:
		return SYS_NSIG;
	default:
		return 6;
	}
}

/* Whether this kernel knows the record's layout: only a record it does
 * not know may carry meaning past the bytes it keeps. */
bool known_siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code == SCODE_KERNEL)
		return true;
	if (si_code > 0)
		return si_code <= sig_code_limit(sig < 32 ? sig : 0);
	return si_code >= SCODE_DETHREAD || si_code == SCODE_ASYNCNL;
}

int post_copy_siginfo_from_user(const kernel_siginfo_t *info, const siginfo_t __user *from)
{
	if (unlikely(!known_siginfo_layout(info->si_signo, info->si_code))) {
		char __user *expansion = (char __user *)from + KEPT;
		u8 buf[EXPANSION];

		if (copy_from_user(buf, expansion, EXPANSION))
			return -EFAULT;
		for (u8 b : buf)
			if (b)
				return -E2BIG;
	}
	return 0;
}

} // namespace

static_assert(sizeof(siginfo_t) == 128 && KEPT == 48);

extern "C" {

int copy_siginfo_to_user(siginfo_t __user *to, const kernel_siginfo_t *from)
{
	char __user *expansion = (char __user *)to + KEPT;

	if (copy_to_user(to, from, KEPT))
		return -EFAULT;
	if (clear_user(expansion, EXPANSION))
		return -EFAULT;
	return 0;
}

int copy_siginfo_from_user(kernel_siginfo_t *to, const siginfo_t __user *from)
{
	if (copy_from_user(to, from, KEPT))
		return -EFAULT;
	return post_copy_siginfo_from_user(to, from);
}

int __copy_siginfo_from_user(int signo, kernel_siginfo_t *to, const siginfo_t __user *from)
{
	if (copy_from_user(to, from, KEPT))
		return -EFAULT;
	to->si_signo = signo;
	return post_copy_siginfo_from_user(to, from);
}

void copy_siginfo_to_external32(struct compat_siginfo *to, const kernel_siginfo_t *from)
{
	memset(to, 0, sizeof(*to));
	to->si_signo = from->si_signo;
	to->si_errno = from->si_errno;
	to->si_code = from->si_code;
	switch (siginfo_layout(from->si_signo, from->si_code)) {
	case SIL_KILL:
		to->_sifields._kill._pid = from->si_pid;
		to->_sifields._kill._uid = from->si_uid;
		break;
	case SIL_TIMER:
		to->_sifields._timer._tid = from->si_tid;
		to->_sifields._timer._overrun = from->si_overrun;
		to->_sifields._timer._sigval.sival_int = from->si_int;
		break;
	case SIL_POLL:
		to->_sifields._sigpoll._band = (s32)from->si_band;
		to->_sifields._sigpoll._fd = from->si_fd;
		break;
	case SIL_FAULT:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		break;
	case SIL_FAULT_TRAPNO:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		to->_sifields._sigfault._trapno = from->si_trapno;
		break;
	case SIL_FAULT_MCEERR:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		to->_sifields._sigfault._addr_lsb = from->si_addr_lsb;
		break;
	case SIL_FAULT_BNDERR:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		to->_sifields._sigfault._addr_bnd._lower = (u32)(unsigned long)from->si_lower;
		to->_sifields._sigfault._addr_bnd._upper = (u32)(unsigned long)from->si_upper;
		break;
	case SIL_FAULT_PKUERR:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		to->_sifields._sigfault._addr_pkey._pkey = from->si_pkey;
		break;
	case SIL_FAULT_PERF_EVENT:
		to->_sifields._sigfault._addr = (u32)(unsigned long)from->si_addr;
		to->_sifields._sigfault._perf._data = (u32)from->si_perf_data;
		to->_sifields._sigfault._perf._type = from->si_perf_type;
		to->_sifields._sigfault._perf._flags = from->si_perf_flags;
		break;
	case SIL_CHLD:
		to->_sifields._sigchld._pid = from->si_pid;
		to->_sifields._sigchld._uid = from->si_uid;
		to->_sifields._sigchld._status = from->si_status;
		to->_sifields._sigchld._utime = (s32)from->si_utime;
		to->_sifields._sigchld._stime = (s32)from->si_stime;
		break;
	case SIL_RT:
		to->_sifields._rt._pid = from->si_pid;
		to->_sifields._rt._uid = from->si_uid;
		to->_sifields._rt._sigval.sival_int = from->si_int;
		break;
	case SIL_SYS:
		to->_sifields._sigsys._call_addr = (u32)(unsigned long)from->si_call_addr;
		to->_sifields._sigsys._syscall = from->si_syscall;
		to->_sifields._sigsys._arch = from->si_arch;
		break;
	}
}

int __copy_siginfo_to_user32(struct compat_siginfo __user *to, const kernel_siginfo_t *from)
{
	struct compat_siginfo new_info;

	copy_siginfo_to_external32(&new_info, from);
	if (copy_to_user(to, &new_info, sizeof(struct compat_siginfo)))
		return -EFAULT;
	return 0;
}

static void *uptr32(u32 v) { return (void *)(unsigned long)v; }

static void post_copy_siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo *from)
{
	clear_siginfo(to);
	to->si_signo = from->si_signo;
	to->si_errno = from->si_errno;
	to->si_code = from->si_code;
	switch (siginfo_layout(from->si_signo, from->si_code)) {
	case SIL_KILL:
		to->si_pid = from->_sifields._kill._pid;
		to->si_uid = from->_sifields._kill._uid;
		break;
	case SIL_TIMER:
		to->si_tid = from->_sifields._timer._tid;
		to->si_overrun = from->_sifields._timer._overrun;
		to->si_int = from->_sifields._timer._sigval.sival_int;
		break;
	case SIL_POLL:
		to->si_band = from->_sifields._sigpoll._band;
		to->si_fd = from->_sifields._sigpoll._fd;
		break;
	case SIL_FAULT:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		break;
	case SIL_FAULT_TRAPNO:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		to->si_trapno = from->_sifields._sigfault._trapno;
		break;
	case SIL_FAULT_MCEERR:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		to->si_addr_lsb = from->_sifields._sigfault._addr_lsb;
		break;
	case SIL_FAULT_BNDERR:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		to->si_lower = uptr32(from->_sifields._sigfault._addr_bnd._lower);
		to->si_upper = uptr32(from->_sifields._sigfault._addr_bnd._upper);
		break;
	case SIL_FAULT_PKUERR:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		to->si_pkey = from->_sifields._sigfault._addr_pkey._pkey;
		break;
	case SIL_FAULT_PERF_EVENT:
		to->si_addr = uptr32(from->_sifields._sigfault._addr);
		to->si_perf_data = from->_sifields._sigfault._perf._data;
		to->si_perf_type = from->_sifields._sigfault._perf._type;
		to->si_perf_flags = from->_sifields._sigfault._perf._flags;
		break;
	case SIL_CHLD:
		to->si_pid = from->_sifields._sigchld._pid;
		to->si_uid = from->_sifields._sigchld._uid;
		to->si_status = from->_sifields._sigchld._status;
		to->si_utime = from->_sifields._sigchld._utime;
		to->si_stime = from->_sifields._sigchld._stime;
		break;
	case SIL_RT:
		to->si_pid = from->_sifields._rt._pid;
		to->si_uid = from->_sifields._rt._uid;
		to->si_int = from->_sifields._rt._sigval.sival_int;
		break;
	case SIL_SYS:
		to->si_call_addr = uptr32(from->_sifields._sigsys._call_addr);
		to->si_syscall = from->_sifields._sigsys._syscall;
		to->si_arch = from->_sifields._sigsys._arch;
		break;
	}
}

/* signo, when not 0, replaces the record's own signal number. */
static int siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo __user *ufrom, int signo)
{
	struct compat_siginfo from;

	if (copy_from_user(&from, ufrom, sizeof(struct compat_siginfo)))
		return -EFAULT;
	if (signo)
		from.si_signo = signo;
	post_copy_siginfo_from_user32(to, &from);
	return 0;
}

int copy_siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo __user *ufrom)
{
	return siginfo_from_user32(to, ufrom, 0);
}

int __copy_siginfo_from_user32(int signo, kernel_siginfo_t *to, const struct compat_siginfo __user *ufrom)
{
	return siginfo_from_user32(to, ufrom, signo);
}

} // extern "C"
