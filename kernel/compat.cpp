/* Conversions between the 32-bit layouts of 32-bit programs and the
 * kernel's own: bitmaps of 32-bit words (two make one 64-bit word, the
 * first in the low half), signal events with 32-bit values, and resource
 * usage in 32-bit fields. */
#include <arch/ptrace.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sigevent.h>

extern "C" {

long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size)
{
	unsigned long nr_compat = (bitmap_size + 31) / 32;
	compat_ulong_t __user *words = (compat_ulong_t __user *)umask;

	/* The whole range is checked before anything is read. */
	if (!access_ok(words, nr_compat * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < nr_compat; i += 2) {
		compat_ulong_t lo, hi = 0;

		if (get_user(lo, words + i))
			return -EFAULT;
		if (i + 1 < nr_compat && get_user(hi, words + i + 1))
			return -EFAULT;
		mask[i / 2] = lo | ((unsigned long)hi << 32);
	}
	return 0;
}

long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size)
{
	unsigned long nr_compat = (bitmap_size + 31) / 32;

	if (!access_ok(umask, nr_compat * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < nr_compat; i += 2) {
		unsigned long m = mask[i / 2];

		if (put_user((compat_ulong_t)m, umask + i))
			return -EFAULT;
		if (i + 1 < nr_compat && put_user((compat_ulong_t)(m >> 32), umask + i + 1))
			return -EFAULT;
	}
	return 0;
}

/* A 32-bit pointer value arrives as an integer in the low half. */
int get_compat_sigevent(struct sigevent *event, const struct compat_sigevent __user *u_event)
{
	struct compat_sigevent ev;

	memset(event, 0, sizeof(*event));
	if (copy_from_user(&ev, u_event, offsetof(struct compat_sigevent, _sigev_un) + sizeof(s32)))
		return -EFAULT;
	event->sigev_value.sival_int = ev.sigev_value.sival_int;
	event->sigev_signo = ev.sigev_signo;
	event->sigev_notify = ev.sigev_notify;
	event->_sigev_un._tid = ev._sigev_un._tid;
	return 0;
}

/* Each field is the low 32 bits of the kernel's, not clamped. */
int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru)
{
	struct compat_rusage r32;

	memset(&r32, 0, sizeof(r32));
	r32.ru_utime.tv_sec = (s32)r->ru_utime.tv_sec;
	r32.ru_utime.tv_usec = (s32)r->ru_utime.tv_usec;
	r32.ru_stime.tv_sec = (s32)r->ru_stime.tv_sec;
	r32.ru_stime.tv_usec = (s32)r->ru_stime.tv_usec;
	r32.ru_maxrss = (s32)r->ru_maxrss;
	r32.ru_ixrss = (s32)r->ru_ixrss;
	r32.ru_idrss = (s32)r->ru_idrss;
	r32.ru_isrss = (s32)r->ru_isrss;
	r32.ru_minflt = (s32)r->ru_minflt;
	r32.ru_majflt = (s32)r->ru_majflt;
	r32.ru_nswap = (s32)r->ru_nswap;
	r32.ru_inblock = (s32)r->ru_inblock;
	r32.ru_oublock = (s32)r->ru_oublock;
	r32.ru_msgsnd = (s32)r->ru_msgsnd;
	r32.ru_msgrcv = (s32)r->ru_msgrcv;
	r32.ru_nsignals = (s32)r->ru_nsignals;
	r32.ru_nvcsw = (s32)r->ru_nvcsw;
	r32.ru_nivcsw = (s32)r->ru_nivcsw;
	if (copy_to_user(ru, &r32, sizeof(r32)))
		return -EFAULT;
	return 0;
}

/* The one-word sets cover signals 1 to 32; the signals above keep their
 * state whatever the call does. */
long __ia32_compat_sys_sigprocmask(const struct pt_regs *regs)
{
	int how = (int)regs->bx;
	u32 __user *nset = (u32 __user *)compat_ptr((compat_uptr_t)regs->cx);
	u32 __user *oset = (u32 __user *)compat_ptr((compat_uptr_t)regs->dx);
	sigset_t new_blocked = current->blocked;
	u32 old = (u32)current->blocked.sig, set;

	if (nset) {
		if (get_user(set, nset))
			return -EFAULT;
		set &= ~(u32)(sigmask(SIGKILL) | sigmask(SIGSTOP));
		switch (how) {
		case SIG_BLOCK:
			new_blocked.sig |= set;
			break;
		case SIG_UNBLOCK:
			new_blocked.sig &= ~(unsigned long)set;
			break;
		case SIG_SETMASK:
			new_blocked.sig = (new_blocked.sig & ~0xffffffffUL) | set;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset && put_user(old, oset))
		return -EFAULT;
	return 0;
}

} // extern "C"
