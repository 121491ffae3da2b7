// Signal information as programs see it: the field offsets of the native
// and the 32-bit records, the zero fill of the native output, the check of
// the bytes the kernel does not keep on input, and the conversions between
// the two layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <host/user_memory.h>

#include <korvu/errno.h>
#include <korvu/signal.h>

namespace siginfo_test {

namespace {

// One row of a layout table. The name is used only in the failure message, so a mismatch shows
// which field moved.
struct FieldOffset {
	const char *name;
	size_t offset, want;
};

// The # operator does not expand its operand, so a field name that is itself a macro for a nested
// member still prints in its short form, while offsetof gets the expansion.
#define NATIVE(field, want) {#field, offsetof(siginfo_t, field), want}
#define COMPAT(field, want) {#field, offsetof(compat_siginfo_t, field), want}

TEST(SiginfoLayout, NativeFieldsSitWhereProgramsReadThem)
{
	// Many names share an offset because they are alternatives in the same storage: si_pid,
	// si_tid, si_addr, si_band and si_call_addr all start at 16. The header ends at 12, so four
	// bytes of padding come before them.
	const FieldOffset cases[] = {
		NATIVE(si_signo, 0),
		NATIVE(si_errno, 4),
		NATIVE(si_code, 8),
		NATIVE(si_pid, 16),
		NATIVE(si_uid, 20),
		NATIVE(si_tid, 16),
		NATIVE(si_overrun, 20),
		NATIVE(si_value, 24),
		NATIVE(si_sys_private, 32),
		NATIVE(si_status, 24),
		NATIVE(si_utime, 32),
		NATIVE(si_stime, 40),
		NATIVE(si_addr, 16),
		NATIVE(si_trapno, 24),
		NATIVE(si_addr_lsb, 24),
		NATIVE(si_lower, 32),
		NATIVE(si_upper, 40),
		NATIVE(si_pkey, 32),
		NATIVE(si_perf_data, 24),
		NATIVE(si_perf_type, 32),
		NATIVE(si_perf_flags, 36),
		NATIVE(si_band, 16),
		NATIVE(si_fd, 24),
		NATIVE(si_call_addr, 16),
		NATIVE(si_syscall, 24),
		NATIVE(si_arch, 28),
	};

	// Programs see 128 bytes but the kernel keeps 48. The 80 bytes between are what the copy tests
	// below expect to be zeroed on output and checked on input.
	EXPECT_EQ(sizeof(siginfo_t), 128u);
	EXPECT_EQ(sizeof(kernel_siginfo_t), 48u);
	for (const auto &c : cases) {
		EXPECT_EQ(c.offset, c.want) << c.name;
	}
}

TEST(SiginfoLayout, CompatFieldsFollowTheHeaderWithoutPadding)
{
	// Pointers and clock values take four bytes here, so the members start right after the header,
	// at 12 instead of 16, and pack more tightly: _lower and _upper sit at 20 and 24, where the
	// native layout has 32 and 40.
	const FieldOffset cases[] = {
		COMPAT(si_signo, 0),
		COMPAT(si_code, 8),
		COMPAT(_sifields._kill._pid, 12),
		COMPAT(_sifields._kill._uid, 16),
		COMPAT(_sifields._timer._overrun, 16),
		COMPAT(_sifields._timer._sigval, 20),
		COMPAT(_sifields._rt._sigval, 20),
		COMPAT(_sifields._sigchld._status, 20),
		COMPAT(_sifields._sigchld._utime, 24),
		COMPAT(_sifields._sigchld._stime, 28),
		COMPAT(_sifields._sigfault._addr, 12),
		COMPAT(_sifields._sigfault._trapno, 16),
		COMPAT(_sifields._sigfault._addr_lsb, 16),
		COMPAT(_sifields._sigfault._addr_bnd._lower, 20),
		COMPAT(_sifields._sigfault._addr_bnd._upper, 24),
		COMPAT(_sifields._sigfault._addr_pkey._pkey, 20),
		COMPAT(_sifields._sigfault._perf._data, 16),
		COMPAT(_sifields._sigfault._perf._type, 20),
		COMPAT(_sifields._sigfault._perf._flags, 24),
		COMPAT(_sifields._sigpoll._band, 12),
		COMPAT(_sifields._sigpoll._fd, 16),
		COMPAT(_sifields._sigsys._call_addr, 12),
		COMPAT(_sifields._sigsys._syscall, 16),
		COMPAT(_sifields._sigsys._arch, 20),
	};

	EXPECT_EQ(sizeof(compat_siginfo_t), 128u);
	for (const auto &c : cases) {
		EXPECT_EQ(c.offset, c.want) << c.name;
	}
}

#undef NATIVE
#undef COMPAT

kernel_siginfo_t record(int sig, int code)
{
	kernel_siginfo_t info;

	// Clears the padding and the members a test does not set as well, so the bytes copied or
	// converted later do not depend on what was on the stack.
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = code;
	return info;
}

TEST(SiginfoCopy, OutputKeepsTheRecordAndZeroesTheExpansionArea)
{
	kernel_siginfo_t info = record(SIGRTMIN + 1, SI_QUEUE);
	unsigned char user[sizeof(siginfo_t)];

	info.si_pid = 42;
	info.si_int = -7;
	// A byte that the copy fails to write stays 0xAA and cannot pass for a zero.
	memset(user, 0xAA, sizeof(user));
	ASSERT_EQ(copy_siginfo_to_user((siginfo_t *)user, &info), 0);
	// Comparing raw bytes covers the padding too, not just the named fields.
	EXPECT_EQ(memcmp(user, &info, sizeof(info)), 0);
	for (size_t i = sizeof(info); i < sizeof(user); i++)
		ASSERT_EQ(user[i], 0) << "byte " << i;
}

TEST(SiginfoCopy, OutputFaultInEitherPartIsEfault)
{
	kernel_siginfo_t info = record(SIGUSR1, SI_USER);
	unsigned char user[sizeof(siginfo_t)];

	{
		// Bytes 0 to 3 belong to the 48-byte record, so this fault hits the copy of the record
		// itself.
		UserFaultWindow w(user, 4);
		EXPECT_EQ(copy_siginfo_to_user((siginfo_t *)user, &info), -EFAULT);
	}
	{
		// Bytes 120 to 127 lie in the zeroed area, so a failure while clearing must be reported
		// just like a failed copy.
		UserFaultWindow w(user + 120, 8);
		EXPECT_EQ(copy_siginfo_to_user((siginfo_t *)user, &info), -EFAULT);
	}
}

// Only a record whose layout the kernel does not know may carry meaning in
// the bytes it drops: then they must all be zero.
TEST(SiginfoCopy, InputChecksTrailingBytesOnlyForUnknownLayouts)
{
	// The rows sit on both sides of each limit. For SIGUSR1, code 6 passes with a set trailing
	// byte and 7 does not, while for SIGSEGV the last accepted code is SEGV_NSIG: the range of
	// known positive codes depends on the signal. Code -8 is unknown, but passes when the trailing
	// bytes are zero.
	const struct {
		int sig, code;
		bool trailing_set;
		int want;
	} cases[] = {
		{SIGUSR1, -8, false, 0},
		{SIGUSR1, -8, true, -E2BIG},
		{SIGUSR1, SI_QUEUE, true, 0},
		{SIGUSR1, SI_USER, true, 0},
		{SIGUSR1, SCODE_KERNEL, true, 0},
		{SIGUSR1, SCODE_DETHREAD, true, 0},
		{SIGUSR1, SCODE_ASYNCNL, true, 0},
		{SIGUSR1, SCODE_ASYNCNL + 1, true, -E2BIG},
		{SIGUSR1, 6, true, 0},
		{SIGUSR1, 7, true, -E2BIG},
		{SIGSEGV, SEGV_NSIG, true, 0},
		{SIGSEGV, SEGV_NSIG + 1, true, -E2BIG},
		{SIGCHLD, CLD_NSIG, true, 0},
		{SIGCHLD, CLD_NSIG + 1, true, -E2BIG},
		{SIGRTMIN + 3, 6, true, 0},
		{SIGRTMIN + 3, 7, true, -E2BIG},
	};

	for (const auto &c : cases) {
		siginfo_t user;
		kernel_siginfo_t got;

		memset(&user, 0, sizeof(user));
		user.si_signo = c.sig;
		user.si_code = c.code;
		user.si_pid = 9;
		// Byte 127 is the last of the user record, far past the 48 bytes kept, so a check that
		// stops early would miss it.
		if (c.trailing_set)
			((unsigned char *)&user)[127] = 1;
		EXPECT_EQ(copy_siginfo_from_user(&got, &user), c.want) << "sig " << c.sig << " code " << c.code;
		// The output is examined only after success; nothing is assumed about it when the call
		// fails.
		if (!c.want) {
			EXPECT_EQ(got.si_pid, 9);
		}
	}
}

TEST(SiginfoCopy, QueuedRecordTakesTheCallsSignalBeforeTheCheck)
{
	siginfo_t user;
	kernel_siginfo_t got;

	// The layout is judged by the call's signal, not the record's own.
	memset(&user, 0, sizeof(user));
	user.si_signo = SIGSEGV;
	user.si_code = SEGV_NSIG + 1;
	((unsigned char *)&user)[100] = 1;
	// Here the record is judged as a SIGCHLD one, and the code is beyond those known for that
	// signal, so the byte at 100 counts.
	EXPECT_EQ(__copy_siginfo_from_user(SIGCHLD, &got, &user), -E2BIG);
	// The same bytes now give two answers: 0 when the record's own SIGSEGV decides, -E2BIG when
	// SIGUSR1 is passed in.
	user.si_code = SEGV_NSIG;
	EXPECT_EQ(copy_siginfo_from_user(&got, &user), 0);
	EXPECT_EQ(__copy_siginfo_from_user(SIGUSR1, &got, &user), -E2BIG);
	// SI_QUEUE is known for the passed signal, so the set byte no longer matters, and the result
	// carries SIGUSR2 rather than the SIGSEGV in user memory.
	user.si_code = SI_QUEUE;
	ASSERT_EQ(__copy_siginfo_from_user(SIGUSR2, &got, &user), 0);
	EXPECT_EQ(got.si_signo, SIGUSR2);
}

TEST(SiginfoCopy, InputFaultIsEfault)
{
	siginfo_t user;
	kernel_siginfo_t got;

	memset(&user, 0, sizeof(user));
	user.si_signo = SIGUSR1;
	// An unknown code is needed for the second window: its bytes start at 64, past the record, and
	// are read only to check that they are zero.
	user.si_code = -8;
	{
		UserFaultWindow w(&user, 8);
		EXPECT_EQ(copy_siginfo_from_user(&got, &user), -EFAULT);
	}
	{
		// Unknown layout: the trailing bytes are read too.
		UserFaultWindow w((char *)&user + 64, 8);
		EXPECT_EQ(copy_siginfo_from_user(&got, &user), -EFAULT);
	}
}

TEST(SiginfoCompat, NativeRecordsConvertFieldByField)
{
	compat_siginfo_t out;

	kernel_siginfo_t fault = record(SIGSEGV, SEGV_MAPERR);
	// The address lies above 4 GiB, so the 32-bit field can hold only its low half: 0x100001234
	// becomes 0x1234.
	fault.si_addr = (void *)((1UL << 32) + 0x1234);
	copy_siginfo_to_external32(&out, &fault);
	EXPECT_EQ(out._sifields._sigfault._addr, 0x1234u);
	EXPECT_EQ(out.si_signo, SIGSEGV);
	EXPECT_EQ(out.si_code, SEGV_MAPERR);

	kernel_siginfo_t perf = record(SIGTRAP, SCODE_TRAP_PERF);
	perf.si_addr = (void *)0x1000;
	perf.si_perf_data = 0x1'0000'0005UL;
	perf.si_perf_type = 3;
	perf.si_perf_flags = 1;
	copy_siginfo_to_external32(&out, &perf);
	// This points at out itself, so it also shows the bytes of the later conversions; the timer
	// check below reuses it.
	const unsigned char *raw = (const unsigned char *)&out;
	u32 words[4];
	// The words at 12, 16, 20 and 24 are the address, data, type and flags of the compat layout.
	// The data word keeps the low half of 0x100000005, which is 5.
	memcpy(words, raw + 12, sizeof(words));
	EXPECT_EQ(words[0], 0x1000u);
	EXPECT_EQ(words[1], 5u);
	EXPECT_EQ(words[2], 3u);
	EXPECT_EQ(words[3], 1u);

	kernel_siginfo_t timer = record(SIGALRM, SI_TIMER);
	timer.si_tid = 4;
	timer.si_overrun = 2;
	timer.si_int = 77;
	// The timer's compat fields end at byte 24, so this value has no place in the output. The perf
	// record before it left a 1 at byte 24, so the scan also catches a conversion that does not
	// clear old contents.
	timer.si_sys_private = 0x5eed;
	copy_siginfo_to_external32(&out, &timer);
	EXPECT_EQ(out._sifields._timer._tid, 4);
	EXPECT_EQ(out._sifields._timer._sigval.sival_int, 77);
	// Nothing past the layout's fields: the private word stays hidden.
	for (size_t i = 24; i < sizeof(out); i++)
		ASSERT_EQ(raw[i], 0) << "byte " << i;

	kernel_siginfo_t chld = record(SIGCHLD, CLD_EXITED);
	chld.si_pid = 7;
	chld.si_status = 3;
	// Clock values are cut to 32 bits: -1 stays -1, and 0x100000002 becomes 2.
	chld.si_utime = -1;
	chld.si_stime = 0x1'0000'0002L;
	copy_siginfo_to_external32(&out, &chld);
	EXPECT_EQ(out._sifields._sigchld._pid, 7);
	EXPECT_EQ(out._sifields._sigchld._status, 3);
	EXPECT_EQ(out._sifields._sigchld._utime, -1);
	EXPECT_EQ(out._sifields._sigchld._stime, 2);
}

TEST(SiginfoCompat, CompatRecordsWidenBySignedness)
{
	compat_siginfo_t user;
	kernel_siginfo_t got;

	memset(&user, 0, sizeof(user));
	user.si_signo = SIGCHLD;
	user.si_code = CLD_EXITED;
	// Clock values are signed, so widening must give -1 and not 4294967295.
	user._sifields._sigchld._utime = (s32)0xFFFFFFFF;
	user._sifields._sigchld._stime = 5;
	ASSERT_EQ(copy_siginfo_from_user32(&got, &user), 0);
	EXPECT_EQ(got.si_utime, -1);
	EXPECT_EQ(got.si_stime, 5);

	memset(&user, 0, sizeof(user));
	user.si_signo = SIGIO;
	user.si_code = 1;
	user._sifields._sigpoll._band = -3;
	user._sifields._sigpoll._fd = 9;
	ASSERT_EQ(copy_siginfo_from_user32(&got, &user), 0);
	EXPECT_EQ(got.si_band, -3);
	EXPECT_EQ(got.si_fd, 9);
	// The band grows to eight bytes, which moves the descriptor from offset 16 to 24. Reading the
	// raw bytes checks the position apart from the field name.
	int fd_at_24;
	memcpy(&fd_at_24, (const char *)&got + 24, sizeof(fd_at_24));
	EXPECT_EQ(fd_at_24, 9);

	memset(&user, 0, sizeof(user));
	user.si_signo = SIGSEGV;
	user.si_code = SEGV_ACCERR;
	// An address with its top bit set must be zero-extended; sign extension would turn it into
	// 0xFFFFFFFFFFFFF000.
	user._sifields._sigfault._addr = 0xFFFFF000u;
	ASSERT_EQ(__copy_siginfo_from_user32(SIGBUS, &got, &user), 0);
	EXPECT_EQ(got.si_signo, SIGBUS);
	EXPECT_EQ((unsigned long)got.si_addr, 0xFFFFF000UL);

	// A queued value fills only the int half of the native union.
	memset(&user, 0, sizeof(user));
	user.si_signo = SIGRTMIN;
	user.si_code = SI_QUEUE;
	user._sifields._rt._sigval.sival_int = -2;
	ASSERT_EQ(copy_siginfo_from_user32(&got, &user), 0);
	EXPECT_EQ(got.si_int, -2);
	// The native value covers bytes 24 to 31 and the int takes the first four. Widening -2 to the
	// whole union would leave 0xFFFFFFFF here.
	u32 upper;
	memcpy(&upper, (const char *)&got + 28, sizeof(upper));
	EXPECT_EQ(upper, 0u);

	// A queued record's fields end at byte 24, yet a fault in the last eight bytes still fails the
	// call: the whole 128-byte compat record is read.
	UserFaultWindow w((char *)&user + 120, 8);
	EXPECT_EQ(copy_siginfo_from_user32(&got, &user), -EFAULT);
}

} // namespace

} // namespace siginfo_test
