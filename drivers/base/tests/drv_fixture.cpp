// The sysfs mount of the driver-model tests.
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>

#include "drv_fixture.h"

namespace drv_ktest {

const char *sysfs_dir()
{
	static bool mounted;

	if (!mounted) {
		mounted = !sysfs_ktest::mount_sysfs("/kt-sys");
	}
	return mounted ? "/kt-sys" : nullptr;
}

} // namespace drv_ktest
