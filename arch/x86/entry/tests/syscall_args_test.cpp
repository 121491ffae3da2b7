// How a 32-bit call's register becomes each kind of parameter: signed
// types are sign-extended from the low half, everything else (unsigned
// types, pointers) zero-extended, and the upper half never counts.
#include <gtest/gtest.h>

#include <korvu/syscalls.h>

namespace {

constexpr unsigned long kJunk = 0x5a5a5a5a00000000UL;

TEST(SyscallArgs32, SignedTypesAreSignExtended)
{
	EXPECT_EQ(__sc_ia32_arg<long>(kJunk | 0xffffffffUL), -1L);
	EXPECT_EQ(__sc_ia32_arg<long>(kJunk | 0x80000000UL), -2147483648L);
	EXPECT_EQ(__sc_ia32_arg<long>(kJunk | 0x7fffffffUL), 2147483647L);
	EXPECT_EQ(__sc_ia32_arg<int>(kJunk | 0xffffff9cUL), -100); /* AT_FDCWD */
	EXPECT_EQ(__sc_ia32_arg<long long>(kJunk | 0xfffffffeUL), -2LL);
}

TEST(SyscallArgs32, UnsignedTypesAndPointersAreZeroExtended)
{
	EXPECT_EQ(__sc_ia32_arg<unsigned long>(kJunk | 0xffffffffUL), 0xffffffffUL);
	EXPECT_EQ(__sc_ia32_arg<size_t>(kJunk | 0x80000000UL), (size_t)0x80000000UL);
	EXPECT_EQ(__sc_ia32_arg<unsigned int>(kJunk | 0x12345678UL), 0x12345678U);
	EXPECT_EQ((unsigned long)__sc_ia32_arg<const char *>(kJunk | 0xfffff000UL), 0xfffff000UL);
	EXPECT_EQ((unsigned long)__sc_ia32_arg<void *>(kJunk), 0UL);
	EXPECT_EQ(__sc_ia32_arg<unsigned short>(kJunk | 0x1ffffUL), 0xffff);
}

} // namespace
