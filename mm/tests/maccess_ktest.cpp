// In-kernel tests of the copies that never fault: a kernel read refuses
// user and vsyscall addresses with -ERANGE, stops at the unmapped guard
// page after the bytes it could read, and the string copies from kernel
// and user memory return what they copied, terminated within count.
#include <arch/page.h>
#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/mman.h>

namespace maccess_ktest {

constexpr unsigned long kVsyscall = 0xffffffffff600000UL;

} // namespace maccess_ktest

using namespace maccess_ktest;

KTEST(maccess, kernel_read_refuses_user_and_vsyscall_addresses)
{
	char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	static const unsigned long refused[] = {0x1000, 0x7ffffffff000UL, kVsyscall, kVsyscall + 0x400};

	for (unsigned long addr : refused) {
		KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, (const void *)addr, sizeof(buf)), (long)-ERANGE);
		KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(buf, (const void *)addr, sizeof(buf)), (long)-ERANGE);
	}
	/* Nothing was touched. */
	KTEST_EXPECT_EQ(t, buf[0], 1);
	KTEST_EXPECT_EQ(t, buf[7], 8);
}

/* A read that runs into the guard page after a vmalloc area keeps the
 * bytes before it and reports the fault. */
KTEST(maccess, kernel_read_stops_at_the_fault)
{
	u8 *area = (u8 *)vmalloc(PAGE_SIZE);
	u8 buf[16];

	KTEST_ASSERT(t, area != nullptr);
	for (int i = 0; i < 8; i++)
		area[PAGE_SIZE - 8 + i] = (u8)(0xa0 + i);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, area + PAGE_SIZE - 8, 16), (long)-EFAULT);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, buf[i], (u8)(0xa0 + i));
	KTEST_EXPECT_EQ(t, buf[8], 0);
	/* Odd sizes take the 4-, 2- and 1-byte units. */
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, area + PAGE_SIZE - 7, 7), 0L);
	KTEST_EXPECT_EQ(t, memcmp(buf, area + PAGE_SIZE - 7, 7), 0);
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(area + PAGE_SIZE - 4, buf, 8), (long)-EFAULT);
	vfree(area);
}

KTEST(maccess, kernel_string_copy)
{
	static const char src[] = "abc";
	char buf[8];

	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(buf, src, 3), 3L);
	KTEST_EXPECT_EQ(t, memcmp(buf, "ab\0", 3), 0);
	KTEST_EXPECT_EQ(t, buf[3], 'x');
	KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(buf, src, 8), 4L);
	KTEST_EXPECT_STREQ(t, buf, "abc");
	KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(buf, src, 0), 0L);
}

namespace maccess_ktest {

static void user_strings(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	char buf[8];

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	/* Faulted in here, since the copies below may not fault. */
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, "abc", 4), 0UL);

	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)addr, 8), 4L);
	KTEST_EXPECT_STREQ(t, buf, "abc");
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)addr, 3), 3L);
	KTEST_EXPECT_EQ(t, memcmp(buf, "ab\0", 3), 0);
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)addr, 0), 0L);
	KTEST_EXPECT_EQ(t, strnlen_user_nofault((const void __user *)addr, 8), 4L);

	/* Past the mapping nothing is mapped. */
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)(addr + 16 * PAGE_SIZE), 8),
			(long)-EFAULT);
	KTEST_EXPECT_EQ(t, strnlen_user_nofault((const void __user *)(addr + 16 * PAGE_SIZE), 8), 0L);
	/* A range that wraps around the top of the address space. */
	KTEST_EXPECT_EQ(t, copy_from_user_nofault(buf, (const void __user *)(~0UL - 3), 8), (long)-EFAULT);
}

} // namespace maccess_ktest

KTEST(maccess, user_string_copy)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(user_strings, t));
}
