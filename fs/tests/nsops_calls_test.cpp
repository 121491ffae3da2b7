// The entries of the name-changing calls: flags taken from the right
// registers and unknown ones refused before anything is looked up.
#include <gtest/gtest.h>

#include <arch/ptrace.h>

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>

namespace nsops_calls_test {
namespace {

constexpr unsigned long kCwd32 = (u32)AT_FDCWD;

TEST(NameCallEntries, UnknownFlagsAreRefused)
{
	struct pt_regs r = {};
	r.di = (unsigned long)AT_FDCWD;
	r.si = (unsigned long)"a";
	r.dx = AT_SYMLINK_NOFOLLOW;
	EXPECT_EQ(__x64_sys_unlinkat(&r), -EINVAL);

	// 32-bit callers pass the flags in dx too.
	r = {};
	r.bx = kCwd32;
	r.dx = AT_REMOVEDIR | AT_SYMLINK_NOFOLLOW;
	EXPECT_EQ(__ia32_sys_unlinkat(&r), -EINVAL);

	r = {};
	r.di = (unsigned long)AT_FDCWD;
	r.si = (unsigned long)"a";
	r.dx = (unsigned long)AT_FDCWD;
	r.r10 = (unsigned long)"b";
	r.r8 = RENAME_EXCHANGE | RENAME_NOREPLACE;
	EXPECT_EQ(__x64_sys_renameat2(&r), -EINVAL);
	r.r8 = 0x8;
	EXPECT_EQ(__x64_sys_renameat2(&r), -EINVAL);
	r.r8 = AT_SYMLINK_NOFOLLOW;
	EXPECT_EQ(__x64_sys_linkat(&r), -EINVAL);
}

} // namespace
} // namespace nsops_calls_test
