// The System V calls of 32-bit programs, made through the 32-bit dispatcher
// with the registers such a program loads: the multiplexed call and the
// direct ones, the old and the 64-bit-style records byte by byte, the
// multiplexed attach that stores its address, the old receive's record,
// the overflow identity of the old permission block, and the limit a
// 32-bit caller is told for the largest segment.
//
// Each case runs on a fresh address space whose first page below 4 GiB is
// the program's memory.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ipc.h>
#include <korvu/ktest.h>
#include <korvu/ktest_ia32.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/ipc.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/msg.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sem.h>
#include <uapi/korvu/shm.h>

#include "../compat.h"

namespace ipc_compat_ktest {

/* The 32-bit call numbers. */
enum : unsigned int {
	NR_IPC = 117,
	NR_SEMGET = 393,
	NR_SEMCTL = 394,
	NR_SHMGET = 395,
	NR_SHMCTL = 396,
	NR_SHMAT = 397,
	NR_SHMDT = 398,
	NR_MSGGET = 399,
	NR_MSGSND = 400,
	NR_MSGRCV = 401,
	NR_MSGCTL = 402,
	NR_SEMTIMEDOP = 420,
};

constexpr unsigned long LOW = 0x10000000UL; /* the program's page */

/* The 32-bit program: its page of memory, and its calls. */
struct Prog : ktest_ia32_prog<LOW> {
	bool map()
	{
		unsigned long addr = vm_mmap(nullptr, LOW, PAGE_SIZE, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);

		return addr == LOW && !clear_user((void __user *)LOW, PAGE_SIZE);
	}
	static long ipc(u32 op, u32 first, u32 second = 0, u32 third = 0, u32 ptr = 0, u32 fifth = 0)
	{
		return call(NR_IPC, op, first, second, third, ptr, fifth);
	}
};

static void run(struct ktest *t, void (*body)(Prog &p)) { ktest_ia32_run(t, body); }

/* --- semaphores --- */

static void sem_records(Prog &p)
{
	struct ktest *t = p.t;
	long id = Prog::ipc(SEMGET, IPC_PRIVATE, 3, IPC_CREAT | 0640);

	KTEST_ASSERT_GE(t, id, 0);
	/* One operation, so that the operation time is set. */
	p.put<struct sembuf>(0, {0, 1, 0});
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMOP, (u32)id, 1, 0, Prog::at(0)), 0);

	/* The multiplexed control call reads its argument through ptr. */
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT, 0), -EINVAL);
	p.put<u32>(0x800, Prog::at(0x100));
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT, Prog::at(0xffc) + 0x1000), -EFAULT);

	/* The old record: 44 bytes, 16-bit identities, count at 40. */
	p.fill(0x100, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT, Prog::at(0x800)), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 12), 0640);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 4), 0);
	KTEST_EXPECT_NE(t, p.get<u32>(0x100 + 16), 0u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 24), 0u);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 40), 3);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x100 + 44), 0xee);
	u32 otime = p.get<u32>(0x100 + 16);

	/* With IPCCMD_64: 64 bytes, times as two halves, count at 52. */
	p.fill(0x100, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT | IPCCMD_64, Prog::at(0x800)), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 20), 0640);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 36), otime);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 40), 0u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 52), 3u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 60), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x100 + 64), 0xee);

	/* The direct call always has the 64-bit-style layout; SETVAL takes
	 * the argument itself. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 2, SETVAL, 9), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 2, GETVAL), 9);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, IPC_STAT, Prog::at(0x200)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x200 + 52), 3u);
	/* The values array is the same for both word sizes. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, GETALL, Prog::at(0x300)), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x300), 1);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x304), 9);
	/* The limits record has one layout. */
	KTEST_EXPECT_GE(t, Prog::call(NR_SEMCTL, 0, 0, IPCCMD_INFO, Prog::at(0x300)), 0);
	KTEST_EXPECT_EQ(t, p.get<s32>(0x300 + 8 * 4), SEMVMX);

	/* An owner above 65535 reads back as the overflow identity in the
	 * old block, as itself in the new one. */
	p.fill(0x400, 0, 36);
	p.put<u32>(0x400 + 4, 70000);
	p.put<u32>(0x400 + 8, 70001);
	p.put<u16>(0x400 + 20, 0600);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, IPC_SET, Prog::at(0x400)), 0);
	p.put<u32>(0x800, Prog::at(0x100));
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT, Prog::at(0x800)), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 4), (u16)overflowuid);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 6), (u16)overflowgid);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 8), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 12), 0600);
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_STAT | IPCCMD_64, Prog::at(0x800)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 4), 70000u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 8), 70001u);

	/* The old IPC_SET block: 16-bit identities and mode. */
	p.fill(0x400, 0, 16);
	p.put<u16>(0x400 + 4, 0);
	p.put<u16>(0x400 + 6, 0);
	p.put<u16>(0x400 + 12, 0604);
	p.put<u32>(0x800, Prog::at(0x400));
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMCTL, (u32)id, 0, IPC_SET, Prog::at(0x800)), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, IPC_STAT, Prog::at(0x100)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 4), 0u);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 20), 0604);

	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, IPC_RMID), 0);
}

KTEST(ipc_compat, semaphore_records_in_both_layouts)
{
	run(t, sem_records);
}

static void sem_timeouts(Prog &p)
{
	struct ktest *t = p.t;
	long id = Prog::call(NR_SEMGET, IPC_PRIVATE, 1, IPC_CREAT | 0600);

	KTEST_ASSERT_GE(t, id, 0);
	/* Would block: semaphore 0 is 0. */
	p.put<struct sembuf>(0, {0, -1, 0});
	/* The multiplexed wait reads a 32-bit time-out, 20 ms. */
	p.put<s32>(0x10, 0);
	p.put<s32>(0x14, 20 * 1000 * 1000);
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMTIMEDOP, (u32)id, 1, 0, Prog::at(0), Prog::at(0x10)), -EAGAIN);
	/* The direct one a 64-bit one. */
	p.put<s64>(0x20, 0);
	p.put<s64>(0x28, 20 * 1000 * 1000);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMTIMEDOP, (u32)id, Prog::at(0), 1, Prog::at(0x20)), -EAGAIN);
	/* A time-out that cannot be read. */
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMTIMEDOP, (u32)id, 1, 0, Prog::at(0), Prog::at(0xffc) + 0x1000), -EFAULT);
	/* Without one it does not wait when it can go on. */
	p.put<struct sembuf>(0, {0, 1, 0});
	KTEST_EXPECT_EQ(t, Prog::ipc(SEMTIMEDOP, (u32)id, 1, 0, Prog::at(0), 0), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, GETVAL), 1);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)id, 0, IPC_RMID), 0);
}

KTEST(ipc_compat, semaphore_waits_take_32_and_64_bit_timeouts)
{
	run(t, sem_timeouts);
}

/* --- messages --- */

static void send(Prog &p, long id, s32 type, const char *text, int len)
{
	p.put<s32>(0x100, type);
	for (int i = 0; i < len; i++)
		p.put<char>(0x104 + i, text[i]);
	KTEST_EXPECT_EQ(p.t, Prog::call(NR_MSGSND, (u32)id, Prog::at(0x100), (u32)len, IPC_NOWAIT), 0);
}

static void messages(Prog &p)
{
	struct ktest *t = p.t;
	long id = Prog::call(NR_MSGGET, IPC_PRIVATE, IPC_CREAT | 0600);

	KTEST_ASSERT_GE(t, id, 0);
	send(p, id, 7, "hello", 5);
	send(p, id, 3, "ab", 2);
	send(p, id, 7, "again", 5);

	/* Version 1: buffer in ptr, type in fifth; a 4-byte type, then the
	 * text. */
	p.fill(0x200, 0xee, 16);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV | (1 << 16), (u32)id, 8, IPC_NOWAIT, Prog::at(0x200), 7), 5);
	KTEST_EXPECT_EQ(t, p.get<s32>(0x200), 7);
	KTEST_EXPECT_EQ(t, p.get<char>(0x204), 'h');
	KTEST_EXPECT_EQ(t, p.get<char>(0x208), 'o');
	KTEST_EXPECT_EQ(t, p.get<u8>(0x209), 0xee);

	/* Version 0: buffer and type from the record at ptr; a negative type
	 * takes the lowest type up to its size. */
	p.put<u32>(0x300, Prog::at(0x200));
	p.put<s32>(0x304, -5);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV, (u32)id, 8, IPC_NOWAIT, Prog::at(0x300)), 2);
	KTEST_EXPECT_EQ(t, p.get<s32>(0x200), 3);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV, (u32)id, 8, IPC_NOWAIT, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV, (u32)id, 8, IPC_NOWAIT, Prog::at(0xffc) + 0x1000), -EFAULT);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV, (u32)id, (u32)-1, IPC_NOWAIT, Prog::at(0x300)), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGRCV | (1 << 16), (u32)-1, 8, IPC_NOWAIT, Prog::at(0x200), 0), -EINVAL);

	/* The old status record: 16-bit counts at 44 and 46, capacity at 48. */
	p.fill(0x400, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGCTL, (u32)id, IPC_STAT, 0, Prog::at(0x400)), 0);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x400 + 44), 5);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x400 + 46), 1);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 16), 0u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 36), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x400 + 56), 0xee);
	u16 qbytes = p.get<u16>(0x400 + 48);

	/* The direct call's: 32-bit counts at 60 and 64, capacity at 68. */
	p.fill(0x400, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGCTL, (u32)id, IPC_STAT, Prog::at(0x400)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 60), 5u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 64), 1u);
	KTEST_EXPECT_EQ(t, (u16)p.get<u32>(0x400 + 68), qbytes);
	KTEST_EXPECT_NE(t, p.get<u32>(0x400 + 72), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x400 + 88), 0xee);

	/* IPC_SET takes the capacity from 48 (2 bytes) in the old record,
	 * from 68 (4 bytes) in the new. */
	p.fill(0x500, 0, 88);
	p.put<u16>(0x500 + 12, 0600);
	p.put<u16>(0x500 + 48, 1000);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGCTL, (u32)id, IPC_SET, 0, Prog::at(0x500)), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGCTL, (u32)id, IPC_STAT, Prog::at(0x400)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 68), 1000u);
	p.fill(0x500, 0, 88);
	p.put<u16>(0x500 + 20, 0600);
	p.put<u32>(0x500 + 68, 2000);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGCTL, (u32)id, IPC_SET | IPCCMD_64, 0, Prog::at(0x500)), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGCTL, (u32)id, IPC_STAT, Prog::at(0x400)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x400 + 68), 2000u);

	/* Direct receive: length and type sign-extended. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGRCV, (u32)id, Prog::at(0x200), 3, (u32)-7, IPC_NOWAIT | MSG_NOERROR), 3);
	KTEST_EXPECT_EQ(t, p.get<s32>(0x200), 7);
	KTEST_EXPECT_EQ(t, p.get<char>(0x206), 'a');
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGRCV, (u32)id, Prog::at(0x200), (u32)-1, 0, IPC_NOWAIT), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGSND, (u32)id, Prog::at(0x100), (u32)-1, IPC_NOWAIT), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGSND, (u32)id, Prog::at(0xffe) + 0x1000, 1, IPC_NOWAIT), -EFAULT);
	KTEST_EXPECT_EQ(t, Prog::ipc(MSGCTL, (u32)id, IPC_RMID), 0);
}

KTEST(ipc_compat, message_buffers_and_records_in_32_bit_layouts)
{
	run(t, messages);
}

/* --- shared memory --- */

static void shared_memory(Prog &p)
{
	struct ktest *t = p.t;
	const u32 a = 0x40000000, b = 0x50000000;
	long id = Prog::ipc(SHMGET, IPC_PRIVATE, 8192, IPC_CREAT | 0600);

	KTEST_ASSERT_GE(t, id, 0);
	/* The multiplexed attach stores the address, the direct one returns
	 * it. */
	p.put<u32>(0x10, 0);
	KTEST_EXPECT_EQ(t, Prog::ipc(SHMAT, (u32)id, 0, Prog::at(0x10), a), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x10), a);
	KTEST_EXPECT_EQ(t, Prog::ipc(SHMAT | (1 << 16), (u32)id, 0, Prog::at(0x10), a), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMAT, (u32)id, b, 0), (long)b);
	/* One segment through both. */
	u32 v = 0x5eed;
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)((unsigned long)a + 4100), &v, 4), 0UL);
	v = 0;
	KTEST_EXPECT_EQ(t, copy_from_user(&v, (void __user *)((unsigned long)b + 4100), 4), 0UL);
	KTEST_EXPECT_EQ(t, v, 0x5eedu);

	/* Old status record: size at 16, 16-bit attach count at 36. */
	p.fill(0x100, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::ipc(SHMCTL, (u32)id, IPC_STAT, 0, Prog::at(0x100)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 16), 8192u);
	KTEST_EXPECT_EQ(t, p.get<u16>(0x100 + 36), 2);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 40), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x100 + 48), 0xee);
	/* The new one: size at 36, attach count at 72. */
	p.fill(0x100, 0xee, 0x80);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMCTL, (u32)id, IPC_STAT, Prog::at(0x100)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 36), 8192u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 72), 2u);
	KTEST_EXPECT_NE(t, p.get<u32>(0x100 + 40), 0u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x100 + 44), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x100 + 84), 0xee);

	/* The largest segment a 32-bit caller is told of; the old limits
	 * record is the first five fields. */
	p.fill(0x200, 0xee, 0x40);
	KTEST_EXPECT_GE(t, Prog::ipc(SHMCTL, 0, IPCCMD_INFO, 0, Prog::at(0x200)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x200), 2147483647u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x200 + 20), 0xee);
	p.fill(0x200, 0xee, 0x40);
	KTEST_EXPECT_GE(t, Prog::call(NR_SHMCTL, 0, IPCCMD_INFO, Prog::at(0x200)), 0);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x200), 2147483647u);
	KTEST_EXPECT_EQ(t, p.get<u32>(0x200 + 32), 0u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x200 + 36), 0xee);
	/* The usage record: 24 bytes in both. */
	p.fill(0x200, 0xee, 0x40);
	KTEST_EXPECT_GE(t, Prog::ipc(SHMCTL, 0, SHMCMD_INFO, 0, Prog::at(0x200)), 0);
	KTEST_EXPECT_GE(t, p.get<u32>(0x200), 1u);
	KTEST_EXPECT_GE(t, p.get<u32>(0x204), 2u);
	KTEST_EXPECT_EQ(t, p.get<u8>(0x200 + 24), 0xee);

	/* Removed while attached: it stays until the last detach. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMCTL, (u32)id, IPC_RMID), 0);
	KTEST_EXPECT_EQ(t, Prog::ipc(SHMDT, 0, 0, 0, a), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMDT, b), 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMDT, b), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMCTL, (u32)id, IPC_STAT, Prog::at(0x100)), -EINVAL);
}

KTEST(ipc_compat, shared_memory_attach_and_records_in_32_bit_layouts)
{
	run(t, shared_memory);
}

KTEST(ipc_compat, unknown_operations_answer_enosys)
{
	KTEST_EXPECT_EQ(t, Prog::ipc(5, 0), -ENOSYS);
	KTEST_EXPECT_EQ(t, Prog::ipc(25, 0), -ENOSYS);
	KTEST_EXPECT_EQ(t, Prog::ipc(0, 0), -ENOSYS);
	/* A number the 32-bit table leaves empty. */
	KTEST_EXPECT_EQ(t, Prog::call(17), -ENOSYS);
	/* Negative identifiers and commands. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_SEMCTL, (u32)-1, 0, IPC_RMID), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MSGCTL, 0, (u32)-1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMCTL, (u32)-1, IPC_RMID, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SHMCTL, 0, 77, 0), -EINVAL);
}

} // namespace ipc_compat_ktest
