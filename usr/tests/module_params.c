/* Parameters of built-in code as files under /sys/module: "printk.time"
 * is printk/parameters/time, a name without a dot sits in kernel/, a
 * writable bool takes "Y" and reads back "Y" and a newline, and a
 * read-only parameter cannot be written. Run as init it mounts sysfs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define SM "/sys/module/"

int main(void)
{
	char before[16], buf[16];
	struct stat st;

	if (access("/sys/module", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, NULL);

	CHECK_EQ(stat(SM "printk/parameters/time", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_EQ(access(SM "printk/uevent", F_OK), 0);
	CHECK(utest_read_file(SM "printk/parameters/time", before, sizeof(before)) == 2);
	CHECK_EQ(utest_write_file(SM "printk/parameters/time", "Y"), 0);
	CHECK(utest_read_file(SM "printk/parameters/time", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "Y\n"));
	before[1] = '\0';
	CHECK_EQ(utest_write_file(SM "printk/parameters/time", before), 0);

	/* No prefix: the directory "kernel". */
	CHECK_EQ(stat(SM "kernel/parameters/async_probe", &st), 0);
	CHECK(utest_read_file(SM "kernel/parameters/async_probe", buf, sizeof(buf)) > 0);
	CHECK(buf[0] == 'Y' || buf[0] == 'N');

	/* 0444: no store, so the write is refused even for the superuser. */
	CHECK_EQ(stat(SM "workqueue/parameters/power_efficient", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK(utest_write_file(SM "workqueue/parameters/power_efficient", "Y") != 0);

	printf("module_params: %d failures\n", utest_failures);
	utest_drain_output();
	return utest_result();
}
