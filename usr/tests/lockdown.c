/* Lockdown through securityfs's "lockdown" file. In the ordinary boot the
 * level is "none": raw memory opens for root, and only malformed writes
 * are checked (a raise would last for the rest of the boot). Booted alone
 * as init with "lockdown=integrity", the level is integrity: raw memory
 * is refused, the level cannot be lowered or set again, and it can be
 * raised once to confidentiality. Port access and writes to a PCI
 * device's configuration space follow raw memory: granted to root in the
 * ordinary boot, refused under integrity. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include "utest.h"

#define LOCKDOWN "/sys/kernel/security/lockdown"

static void expect_level(const char *text)
{
	char buf[128];
	int fd = open(LOCKDOWN, O_RDONLY);

	CHECK(fd >= 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), strlen(text));
	if (strcmp(buf, text))
		fprintf(stderr, "lockdown reads \"%s\", wanted \"%s\"\n", buf, text), utest_failures++;
	close(fd);
}

static int write_level(const char *text)
{
	int fd = open(LOCKDOWN, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Writes the host bridge's vendor byte back over itself through its
 * configuration file (a read-only register: nothing changes). */
static ssize_t rewrite_pci_vendor(void)
{
	int fd = open("/sys/bus/pci/devices/0000:00:00.0/config", O_RDWR);
	unsigned char vendor;
	ssize_t n;

	if (fd < 0)
		return -1;
	n = pread(fd, &vendor, 1, 0);
	if (n == 1)
		n = pwrite(fd, &vendor, 1, 0);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

int main(void)
{
	int mounted_sys = 0, mounted_sec = 0;
	struct stat st;

	utest_need_proc();
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		mounted_sys = 1;
	}
	if (stat(LOCKDOWN, &st)) {
		CHECK_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL), 0);
		mounted_sec = 1;
	}
	/* The test makes the memory device node (1, 1) itself: the
	 * initramfs's /dev need not hold one. */
	CHECK_EQ(mknod("/lockdown_mem", S_IFCHR | 0600, makedev(1, 1)), 0);
	CHECK_EQ(stat(LOCKDOWN, &st), 0);
	CHECK_EQ(st.st_mode, S_IFREG | 0644);

	CHECK_ERR(write_level("bogus"), EINVAL);
	CHECK_ERR(write_level("integrity "), EINVAL);
	if (getpid() != 1) {
		expect_level("[none] integrity confidentiality\n");
		CHECK_ERR(write_level("none"), EPERM);
		int fd = open("/lockdown_mem", O_RDONLY);
		CHECK(fd >= 0);
		close(fd);
		CHECK_EQ(syscall(SYS_ioperm, 0x80, 1, 1), 0);
		CHECK_EQ(syscall(SYS_ioperm, 0x80, 1, 0), 0);
		CHECK_EQ(rewrite_pci_vendor(), 1);
	} else {
		expect_level("none [integrity] confidentiality\n");
		CHECK_ERR(open("/lockdown_mem", O_RDWR), EPERM);
		CHECK_ERR(syscall(SYS_ioperm, 0x80, 1, 1), EPERM);
		CHECK_ERR(syscall(SYS_iopl, 3), EPERM);
		/* Letting go is never refused. */
		CHECK_EQ(syscall(SYS_ioperm, 0x80, 1, 0), 0);
		CHECK_EQ(syscall(SYS_iopl, 0), 0);
		/* A device's configuration space is raw hardware too. */
		CHECK_ERR(rewrite_pci_vendor(), EPERM);
		CHECK_ERR(write_level("none"), EPERM);
		CHECK_ERR(write_level("integrity\n"), EPERM);
		CHECK_EQ(write_level("confidentiality\n"), 0);
		expect_level("none integrity [confidentiality]\n");
		CHECK_ERR(write_level("confidentiality"), EPERM);
		printf("lockdown: integrity boot: %d failures\n", utest_failures);
	}
	unlink("/lockdown_mem");
	if (mounted_sec)
		CHECK_EQ(umount("/sys/kernel/security"), 0);
	if (mounted_sys)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
