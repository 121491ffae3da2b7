// In-kernel tests of the 32-bit dispatcher: numbers without a call, calls
// reached by their 32-bit numbers with the registers' upper halves
// ignored, and the two numbers that share one routine.
#include <arch/ptrace.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_ia32.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>

namespace syscall_32_ktest {

/* The registers of a 32-bit call whose upper halves hold what a 64-bit
 * program left there: the call must see only the low halves. */
static long call32(unsigned int nr, u32 bx = 0, u32 cx = 0, u32 dx = 0)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.bx = 0xdead000000000000UL | bx;
	regs.cx = 0xbeef000000000000UL | cx;
	regs.dx = 0xfeed000000000000UL | dx;
	regs.si = regs.di = regs.bp = 0xffffffff00000000UL;
	return ktest_ia32_call(&regs, nr);
}

/* Holes in the list and numbers past its end. */
KTEST(syscall_32, unassigned_numbers_return_enosys)
{
	static const unsigned int numbers[] = {17, 31, 53, 222, 251, 285, 387, 392, 415, 463, 1000, 0xffffffff};

	for (unsigned int nr : numbers)
		KTEST_EXPECT_EQ(t, call32(nr), (long)-ENOSYS);
}

/* Calls without arguments answer as their 64-bit numbers do. */
KTEST(syscall_32, calls_reach_their_64_bit_bodies)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	KTEST_EXPECT_EQ(t, call32(20), x64_sys_call(&regs, 39));   /* getpid */
	KTEST_EXPECT_EQ(t, call32(224), x64_sys_call(&regs, 186)); /* gettid */
	KTEST_EXPECT_EQ(t, call32(64), x64_sys_call(&regs, 110));  /* getppid */
}

/* umask through number 60: the argument is the low half of EBX, and the
 * old mask comes back. */
KTEST(syscall_32, arguments_are_the_low_halves)
{
	long old = call32(60, 022);

	KTEST_EXPECT_EQ(t, call32(60, 0777), 022L);
	KTEST_EXPECT_EQ(t, call32(60, (u32)old), 0777L);
}

/* fcntl and fcntl64 are one routine: the same answers for a closed
 * descriptor and for an unknown command on none. */
KTEST(syscall_32, fcntl_and_fcntl64_share_a_routine)
{
	static const u32 fds[] = {0xffffffff, 1000000};

	for (u32 fd : fds) {
		KTEST_EXPECT_EQ(t, call32(55, fd, 1 /* F_GETFD */), (long)-EBADF);
		KTEST_EXPECT_EQ(t, call32(221, fd, 1), call32(55, fd, 1));
	}
}

} // namespace syscall_32_ktest
