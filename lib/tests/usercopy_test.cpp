#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/user_memory.h>
#include <korvu/uaccess.h>

namespace usercopy_test {

namespace {

TEST(StrncpyFromUser, CopiesWholeFirstWordWithZeros)
{
	alignas(8) char src[16] = "abc";
	memset(src + 4, 'Q', 12);
	alignas(8) char dst[16];
	memset(dst, 'Z', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, src, 8), 3);
	EXPECT_STREQ(dst, "abc");
	for (int i = 3; i < 8; i++)
		EXPECT_EQ(dst[i], 0) << i;
	EXPECT_EQ(dst[8], 'Z');
}

TEST(StrncpyFromUser, BudgetWithoutTerminator)
{
	alignas(8) char src[24];
	memset(src, 'a', 20);
	src[20] = 0;
	char dst[24];
	memset(dst, 'Z', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, src, 16), 16);
	EXPECT_EQ(dst[15], 'a');
	EXPECT_EQ(dst[16], 'Z'); // not terminated
	EXPECT_EQ(strncpy_from_user(dst, src, 0), 0);
	EXPECT_EQ(strncpy_from_user(dst, src, -1), 0);
}

TEST(StrncpyFromUser, FaultAfterTheTerminatorIsNoFault)
{
	// The word holding the end of the string reaches into a faulting page:
	// the copy goes on byte by byte and stops at the terminator.
	alignas(8) char page[32];
	memset(page, 'x', sizeof(page));
	char *s = page + 10; // "xxxxx\0" ends at page[15]
	page[15] = 0;
	UserFaultWindow fault(page + 16, 16);
	char dst[32];
	EXPECT_EQ(strncpy_from_user(dst, s, 20), 5);
	EXPECT_STREQ(dst, "xxxxx");
	// A string that runs into the faulting bytes fails.
	page[15] = 'x';
	EXPECT_EQ(strncpy_from_user(dst, s, 20), -EFAULT);
}

TEST(StrnlenUser, LengthsAndLimits)
{
	alignas(8) char buf[32] = "abc";
	EXPECT_EQ(strnlen_user(buf, 100), 4);
	EXPECT_GT(strnlen_user(buf, 2), 2);
	// Unaligned start: the bytes before the string never count as a NUL.
	alignas(8) char buf2[32] = {0, 0, 0, 'h', 'i', 0};
	EXPECT_EQ(strnlen_user(buf2 + 3, 100), 3);
	EXPECT_EQ(strnlen_user(buf2 + 3, 0), 0);
	UserFaultWindow fault(buf, 32);
	EXPECT_EQ(strnlen_user(buf, 100), 0);
}

TEST(CopyFromUser, ZeroFillsTheUncopiedTail)
{
	std::vector<char> src(128, 'u');
	char to[100];
	memset(to, 'Z', sizeof(to));
	UserFaultWindow fault(src.data() + 70, 58);
	EXPECT_EQ(_copy_from_user(to, src.data(), 100), 30u);
	for (int i = 0; i < 70; i++)
		ASSERT_EQ(to[i], 'u') << i;
	for (int i = 70; i < 100; i++)
		ASSERT_EQ(to[i], 0) << i;
}

TEST(CopyToUser, InvalidRangeCopiesNothing)
{
	char from[8] = "abc";
	EXPECT_EQ(_copy_to_user((void *)(USER_PTR_MAX - 2), from, 8), 8u);
	EXPECT_EQ(_copy_to_user((void *)~0UL, from, 2), 2u);
	char to[8];
	EXPECT_EQ(_copy_to_user(to, from, 4), 0u);
	EXPECT_STREQ(to, "abc");
}

TEST(CheckZeroedUser, AlignedWordsWithMaskedEdges)
{
	alignas(8) unsigned char buf[24] = {};
	EXPECT_EQ(check_zeroed_user(buf, 0), 1);
	// 3 bytes at align 6: bytes 6, 7 of one word and byte 0 of the next;
	// the neighbours outside the range do not count.
	buf[5] = 1;
	buf[9] = 1;
	EXPECT_EQ(check_zeroed_user(buf + 6, 3), 1);
	buf[8] = 1;
	EXPECT_EQ(check_zeroed_user(buf + 6, 3), 0);
	buf[8] = 0;
	buf[7] = 1;
	EXPECT_EQ(check_zeroed_user(buf + 6, 3), 0);
	EXPECT_EQ(check_zeroed_user((void *)(USER_PTR_MAX - 1), 8), -EFAULT);
	UserFaultWindow fault(buf + 16, 8);
	EXPECT_EQ(check_zeroed_user(buf + 10, 7), -EFAULT);
}

} // namespace

} // namespace usercopy_test
