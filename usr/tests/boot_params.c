/* /sys/kernel/boot_params: "version" is the setup header's protocol
 * version as 0x and four lower-case hexadecimal digits, the same word the
 * 4,096-byte "data" holds at 0x206; reads of "data" stop at its end; a
 * boot without setup_data records (QEMU's direct boot hands over none)
 * has no "setup_data" directory; and debugfs has its "x86" directory
 * with the topology view; without a frequency driver there is no
 * kernel.sched_itmt_enabled.
 * The PC speaker's platform device is there; legacy persistent memory's
 * is not, the memory map having none. */
#include <sys/stat.h>

#include "utest.h"

static int read_file(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY), n;

	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	n = read(fd, buf, size - 1);
	close(fd);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* x86/topo: seven domains, each multiplying the thread count, the package
 * last; a started processor's file begins "online: 1" and has its IDs,
 * the last line unpadded. Files are read-only. */
static void check_topology(const char *dbg)
{
	static const char *const names[] = {"Thread", "Core", "Module", "Tile", "Die", "DieGrp", "Package"};
	char path[128], buf[2048], name[16];
	unsigned shift, size, threads, expect = 1;
	struct stat st;
	char *line;
	int i = 0;

	snprintf(path, sizeof(path), "%s/x86/topo/domains", dbg);
	CHECK_EQ(stat(path, &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0444);
	read_file(path, buf, sizeof(buf));
	for (line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"), i++) {
		CHECK(i < 7);
		if (i >= 7)
			break;
		CHECK_EQ(sscanf(line, "domain: %15s shift: %u dom_size: %u max_threads: %u", name, &shift, &size,
				&threads), 4);
		CHECK(!strcmp(name, names[i]));
		expect *= size;
		CHECK_EQ(threads, expect);
	}
	CHECK_EQ(i, 7);

	snprintf(path, sizeof(path), "%s/x86/topo/cpus/0", dbg);
	read_file(path, buf, sizeof(buf));
	CHECK(!strncmp(buf, "online:              1\ninitial_apicid:      0\napicid:              0\n", 69));
	CHECK(strstr(buf, "\nmax_threads_per_core:1\n") != NULL);
	CHECK(strstr(buf, "\nnum_threads:         ") != NULL);
}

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

	const char *dbg = "/sys/kernel/debug";
	if (access("/sys/kernel/debug/x86", F_OK)) {
		mkdir("/tmp/dbg", 0700);
		CHECK_EQ(mount("debugfs", "/tmp/dbg", "debugfs", 0, NULL), 0);
		dbg = "/tmp/dbg";
	}
	char path[96];
	snprintf(path, sizeof(path), "%s/x86", dbg);
	CHECK_EQ(stat(path, &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	check_topology(dbg);
	if (!strcmp(dbg, "/tmp/dbg"))
		umount("/tmp/dbg");
	/* No frequency driver declares favoured cores here. */
	CHECK_ERR(access("/proc/sys/kernel/sched_itmt_enabled", F_OK), ENOENT);
	CHECK_EQ(access("/sys/bus/platform/devices/pcspkr", F_OK), 0);
	CHECK_ERR(access("/sys/bus/platform/devices/e820_pmem", F_OK), ENOENT);
	return utest_result();
}
