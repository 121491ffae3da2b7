// The entries of the unmount calls: arguments taken from the right
// registers, and unknown flags refused before anything is looked up.
#include <gtest/gtest.h>

#include <arch/ptrace.h>

#include <korvu/errno.h>
#include <korvu/mount.h>

namespace mount_calls_test {
namespace {

TEST(MountCallEntries, UnknownUnmountFlagsAreRefusedFirst)
{
	struct pt_regs r = {};
	r.di = (unsigned long)"/kt/none";
	r.si = 0x10;
	EXPECT_EQ(__x64_sys_umount(&r), -EINVAL);

	// 32-bit callers pass the flags in cx.
	r = {};
	r.bx = (u32)(unsigned long)"x";
	r.cx = MNT_DETACH | 0x100;
	EXPECT_EQ(__ia32_sys_umount(&r), -EINVAL);
}

} // namespace
} // namespace mount_calls_test
