// The multiplexed System V call of 32-bit programs: one call number, the
// operation in the low 16 bits of the first argument and a version above
// it. Control commands carry their record layout in their IPCCMD_64 bit;
// the old receive passes its buffer and type through a record; the
// multiplexed attach stores the address rather than returning it.
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/shm.h>
#include <korvu/uaccess.h>
#include <arch/ptrace.h>
#include <uapi/korvu/msg.h>
#include <uapi/korvu/sem.h>

#include "compat.h"
#include "util.h"

static long compat_ksys_old_semctl(int semid, int semnum, int cmd, int arg)
{
	int version = compat_ipc_parse_version(&cmd);

	return compat_ksys_semctl(semid, semnum, cmd, arg, version);
}

static long compat_ksys_old_msgctl(int msqid, int cmd, void __user *uptr)
{
	int version = compat_ipc_parse_version(&cmd);

	return compat_ksys_msgctl(msqid, cmd, uptr, version);
}

static long compat_ksys_old_shmctl(int shmid, int cmd, void __user *uptr)
{
	int version = compat_ipc_parse_version(&cmd);

	return compat_ksys_shmctl(shmid, cmd, uptr, version);
}

extern "C" {

long compat_ksys_ipc(u32 call, int first, int second, u32 third, compat_uptr_t ptr, u32 fifth)
{
	int version = (int)(call >> 16);

	switch (call & 0xffff) {
	case SEMOP:
		return ksys_semtimedop(first, (struct sembuf __user *)compat_ptr(ptr), (unsigned int)second, nullptr);
	case SEMTIMEDOP:
		return compat_ksys_semtimedop(first, (struct sembuf __user *)compat_ptr(ptr), (unsigned int)second,
					      (const struct old_timespec32 __user *)compat_ptr(fifth));
	case SEMGET:
		return ksys_semget((key_t)first, second, (int)third);
	case SEMCTL: {
		u32 arg;

		if (!ptr)
			return -EINVAL;
		if (get_user(arg, (u32 __user *)compat_ptr(ptr)))
			return -EFAULT;
		return compat_ksys_old_semctl(first, second, (int)third, (int)arg);
	}
	case MSGSND:
		return compat_ksys_msgsnd(first, ptr, second, (int)third);
	case MSGRCV: {
		void __user *uptr = compat_ptr(ptr);

		if (first < 0 || second < 0)
			return -EINVAL;
		if (!version) {
			struct compat_ipc_kludge ipck;

			if (!uptr)
				return -EINVAL;
			if (copy_from_user(&ipck, uptr, sizeof(ipck)))
				return -EFAULT;
			return compat_ksys_msgrcv(first, ipck.msgp, second, ipck.msgtyp, (int)third);
		}
		return compat_ksys_msgrcv(first, ptr, second, (compat_long_t)fifth, (int)third);
	}
	case MSGGET:
		return ksys_msgget((key_t)first, second);
	case MSGCTL:
		return compat_ksys_old_msgctl(first, second, compat_ptr(ptr));
	case SHMAT: {
		unsigned long raddr;
		long err;

		if (version == 1)
			return -EINVAL;
		err = do_shmat(first, (char __user *)compat_ptr(ptr), second, &raddr, COMPAT_SHMLBA);
		if (err < 0)
			return err;
		return put_user((compat_ulong_t)raddr, (compat_ulong_t __user *)compat_ptr(third));
	}
	case SHMDT:
		return ksys_shmdt((char __user *)compat_ptr(ptr));
	case SHMGET:
		return ksys_shmget((key_t)first, (size_t)(unsigned int)second, (int)third);
	case SHMCTL:
		return compat_ksys_old_shmctl(first, second, compat_ptr(ptr));
	}
	return -ENOSYS;
}

/* The 32-bit entry: call, first, second, third, ptr, fifth in bx, cx,
 * dx, si, di, bp. */
long __ia32_compat_sys_ipc(const struct pt_regs *regs)
{
	return compat_ksys_ipc((u32)regs->bx, (int)regs->cx, (int)regs->dx, (u32)regs->si, (compat_uptr_t)regs->di,
			       (u32)regs->bp);
}

} // extern "C"
