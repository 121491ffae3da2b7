#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/user_memory.h>
#include <korvu/compat.h>
#include <korvu/errno.h>

namespace compat_test {

TEST(CompatBitmap, WordsPairUpAndBack)
{
	// Three 32-bit words: one full 64-bit word and one with a zero top.
	u32 user[4] = {0x11111111, 0x22222222, 0x33333333, 0xdeadbeef};
	unsigned long mask[2] = {~0ul, ~0ul};
	ASSERT_EQ(compat_get_bitmap(mask, user, 96), 0);
	EXPECT_EQ(mask[0], 0x2222222211111111ul);
	EXPECT_EQ(mask[1], 0x33333333ul);

	u32 back[4] = {0, 0, 0, 0xcafef00d};
	mask[1] |= 0xffff000000000000ul;
	ASSERT_EQ(compat_put_bitmap(back, mask, 96), 0);
	EXPECT_EQ(back[0], 0x11111111u);
	EXPECT_EQ(back[1], 0x22222222u);
	EXPECT_EQ(back[2], 0x33333333u);
	EXPECT_EQ(back[3], 0xcafef00du) << "exactly three words written";

	// Bits that are not a whole word still take the word holding them.
	unsigned long one = 0;
	ASSERT_EQ(compat_get_bitmap(&one, user, 1), 0);
	EXPECT_EQ(one, 0x11111111ul);
}

TEST(CompatBitmap, FaultsAreReported)
{
	u32 user[4] = {1, 2, 3, 4};
	unsigned long mask[2] = {};
	{
		UserFaultWindow fault(&user[3], 4);
		EXPECT_EQ(compat_get_bitmap(mask, user, 128), -EFAULT);
		EXPECT_EQ(compat_put_bitmap(user, mask, 128), -EFAULT);
		// The words before the fault only.
		EXPECT_EQ(compat_get_bitmap(mask, user, 96), 0);
	}
}

TEST(CompatSigevent, FourFieldsAndTheRestZero)
{
	struct compat_sigevent u;
	memset(&u, 0x5a, sizeof(u));
	u.sigev_value.sival_int = (s32)0x80001234;
	u.sigev_signo = 10;
	u.sigev_notify = SIGEV_THREAD_ID;
	u._sigev_un._tid = 77;
	struct sigevent ev;
	memset(&ev, 0x77, sizeof(ev));
	ASSERT_EQ(get_compat_sigevent(&ev, &u), 0);
	EXPECT_EQ(ev.sigev_value.sival_int, (int)0x80001234);
	EXPECT_EQ(ev.sigev_signo, 10);
	EXPECT_EQ(ev.sigev_notify, SIGEV_THREAD_ID);
	EXPECT_EQ(ev._sigev_un._tid, 77);
	// The high half of the value and the rest of the union are zero.
	EXPECT_EQ(((u32 *)&ev.sigev_value)[1], 0u);
	for (int i = 1; i < SIGEV_PAD_SIZE; i++)
		EXPECT_EQ(ev._sigev_un._pad[i], 0) << i;
	UserFaultWindow fault(&u, sizeof(u));
	EXPECT_EQ(get_compat_sigevent(&ev, &u), -EFAULT);
}

TEST(CompatRusage, LowHalvesAndFaults)
{
	struct rusage r;
	memset(&r, 0, sizeof(r));
	r.ru_utime.tv_sec = 0x100000005l;
	r.ru_utime.tv_usec = 999999;
	r.ru_stime.tv_sec = 3;
	r.ru_maxrss = -2;
	r.ru_minflt = 0x7fffffffffl;
	r.ru_nivcsw = 42;
	struct compat_rusage u;
	memset(&u, 0x5a, sizeof(u));
	ASSERT_EQ(put_compat_rusage(&r, &u), 0);
	EXPECT_EQ(u.ru_utime.tv_sec, 5) << "truncated, not clamped";
	EXPECT_EQ(u.ru_utime.tv_usec, 999999);
	EXPECT_EQ(u.ru_stime.tv_sec, 3);
	EXPECT_EQ(u.ru_maxrss, -2);
	EXPECT_EQ(u.ru_minflt, -1);
	EXPECT_EQ(u.ru_nivcsw, 42);
	EXPECT_EQ(u.ru_ixrss, 0);
	// A fault in the last bytes is a failure, not a partial success.
	UserFaultWindow fault((char *)&u + 68, 4);
	EXPECT_EQ(put_compat_rusage(&r, &u), -EFAULT);
}

} // namespace compat_test
