// The host library links kernel functions into programs that also use the
// C library: GoogleTest, the sanitizers and the fuzzing engine. A kernel
// function that shares a name with one of the C library's must take
// another symbol there, or their calls land in the kernel's (the fuzzing
// engine's peak-memory query once reached the kernel's getrusage with a
// null task). Only C library headers here: the kernel's would declare the
// other function under the same name.
#include <sys/resource.h>

#include <gtest/gtest.h>

/* Pulls the kernel's resource-usage code into this program. */
extern "C" long __do_sys_getrusage(int who, struct rusage *ru);

TEST(LibcGetrusage, ReachesTheCLibrary)
{
	volatile auto kernel_side = &__do_sys_getrusage;
	ASSERT_NE(kernel_side, nullptr);

	struct rusage ru;
	memset(&ru, 0xa5, sizeof(ru));
	ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
	EXPECT_GT(ru.ru_maxrss, 0);
	EXPECT_GE(ru.ru_utime.tv_sec, 0);
}
