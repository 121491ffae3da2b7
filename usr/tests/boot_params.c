/* /sys/kernel/boot_params: "version" is the setup header's protocol
 * version as 0x and four lower-case hexadecimal digits, the same word the
 * 4,096-byte "data" holds at 0x206; reads of "data" stop at its end; a
 * boot without setup_data records (QEMU's direct boot hands over none)
 * has no "setup_data" directory; and debugfs has its "x86" directory.
 * The PC speaker's platform device is there; legacy persistent memory's
 * is not, the memory map having none. */
#include <sys/stat.h>

#include "utest.h"

int main(void)
{
	static unsigned char data[8192];
	char version[32] = "";
	struct stat st;
	int fd, n;

	utest_need_proc();
	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	}

	fd = open("/sys/kernel/boot_params/version", O_RDONLY);
	CHECK(fd >= 0);
	n = read(fd, version, sizeof(version) - 1);
	close(fd);
	CHECK_EQ(n, 7);
	unsigned v = 0;
	int used = 0;
	CHECK(sscanf(version, "0x%4x\n%n", &v, &used) == 1 && used == 7);
	for (int i = 2; i < 6; i++)
		CHECK((version[i] >= '0' && version[i] <= '9') || (version[i] >= 'a' && version[i] <= 'f'));

	fd = open("/sys/kernel/boot_params/data", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 4096);
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK_EQ(read(fd, data, sizeof(data)), 4096);
	CHECK_EQ(read(fd, data + 4096, 16), 0);
	CHECK_EQ(data[0x206] | data[0x207] << 8, v);
	CHECK_EQ(pread(fd, data, 200, 4000), 96);
	close(fd);

	CHECK_ERR(access("/sys/kernel/boot_params/setup_data", F_OK), ENOENT);

	if (access("/sys/kernel/debug/x86", F_OK)) {
		mkdir("/tmp/dbg", 0700);
		CHECK_EQ(mount("debugfs", "/tmp/dbg", "debugfs", 0, NULL), 0);
		CHECK_EQ(stat("/tmp/dbg/x86", &st), 0);
		CHECK(S_ISDIR(st.st_mode));
		umount("/tmp/dbg");
	}
	CHECK_EQ(access("/sys/bus/platform/devices/pcspkr", F_OK), 0);
	CHECK_ERR(access("/sys/bus/platform/devices/e820_pmem", F_OK), ENOENT);
	return utest_result();
}
