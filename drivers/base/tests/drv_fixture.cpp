// File helpers of the driver-model tests.
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>

#include "drv_fixture.h"

namespace drv_ktest {

ssize_t read_file(const char *path, char *buf, size_t size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = kernel_read(f, buf, size - 1, &pos);
	filp_close(f, nullptr);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

ssize_t write_file(const char *path, const char *text)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = kernel_write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	return n;
}

const char *sysfs_dir()
{
	static bool mounted;

	if (!mounted) {
		init_mkdir("/kt-sys", 0755);
		mounted = !init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
	}
	return mounted ? "/kt-sys" : nullptr;
}

} // namespace drv_ktest
