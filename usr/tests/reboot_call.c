/* The reboot call's checks and its commands that do not stop the machine,
 * and the reboot settings under /sys/kernel/reboot. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/reboot.h>

#include "utest.h"

static long sys_reboot(unsigned int m1, unsigned int m2, unsigned int cmd, void *arg)
{
	return syscall(SYS_reboot, m1, m2, cmd, arg);
}

/* The file's text, or "" when it cannot be read. */
static const char *read_file(const char *path)
{
	static char buf[300];
	int fd = open(path, O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return buf;
}

/* The write's result: the count, or -errno. */
static long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long n;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	if (n < 0)
		n = -errno;
	close(fd);
	return n;
}

#define CHECK_STR(got, want)                                                                          \
	do {                                                                                          \
		const char *_g = (got), *_w = (want);                                                 \
		if (strcmp(_g, _w)) {                                                                 \
			fprintf(stderr, "%s:%d: %s gave \"%s\", wanted \"%s\"\n", __FILE__, __LINE__, #got, _g, _w); \
			utest_failures++;                                                             \
		}                                                                                     \
	} while (0)

static void check_call(void)
{
	const unsigned int m1 = LINUX_REBOOT_MAGIC1, m2 = LINUX_REBOOT_MAGIC2;

	/* Guard words first, then the command. */
	CHECK_ERR(sys_reboot(m1 ^ 1, m2, LINUX_REBOOT_CMD_CAD_ON, NULL), EINVAL);
	CHECK_ERR(sys_reboot(m1, 12345, LINUX_REBOOT_CMD_CAD_ON, NULL), EINVAL);
	CHECK_ERR(sys_reboot(m1, m2, 0x12345678, NULL), EINVAL);
	/* Every accepted second word. */
	CHECK_EQ(sys_reboot(m1, LINUX_REBOOT_MAGIC2A, LINUX_REBOOT_CMD_CAD_ON, NULL), 0);
	CHECK_EQ(sys_reboot(m1, LINUX_REBOOT_MAGIC2B, LINUX_REBOOT_CMD_CAD_ON, NULL), 0);
	CHECK_EQ(sys_reboot(m1, LINUX_REBOOT_MAGIC2C, LINUX_REBOOT_CMD_CAD_ON, NULL), 0);
	/* A restart command text that cannot be read restarts nothing. */
	CHECK_ERR(sys_reboot(m1, m2, LINUX_REBOOT_CMD_RESTART2, (void *)8), EFAULT);
	/* No kexec image is loaded; hibernation is not built. */
	CHECK_ERR(sys_reboot(m1, m2, LINUX_REBOOT_CMD_KEXEC, NULL), EINVAL);
	CHECK_ERR(sys_reboot(m1, m2, LINUX_REBOOT_CMD_SW_SUSPEND, NULL), ENOSYS);

	CHECK_EQ(sys_reboot(m1, m2, LINUX_REBOOT_CMD_CAD_OFF, NULL), 0);
	CHECK_EQ(sys_reboot(m1, m2, LINUX_REBOOT_CMD_CAD_ON, NULL), 0);

	/* Without the boot capability: refused even with good words. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		errno = 0;
		long r = sys_reboot(m1, m2, LINUX_REBOOT_CMD_CAD_OFF, NULL);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void check_settings(void)
{
	const char *d = "/tmp/rbsys/kernel/reboot";
	char p[80];
#define F(name) (snprintf(p, sizeof(p), "%s/%s", d, name), p)

	mkdir("/tmp/rbsys", 0755);
	CHECK_EQ(mount("sysfs", "/tmp/rbsys", "sysfs", 0, NULL), 0);

	CHECK_STR(read_file(F("mode")), "cold\n");
	CHECK_STR(read_file(F("type")), "acpi\n");
	CHECK_STR(read_file(F("cpu")), "0\n");
	CHECK_STR(read_file(F("force")), "0\n");

	/* Modes by their first four letters, methods by prefix. */
	CHECK_EQ(write_file(F("mode"), "warmish"), 7);
	CHECK_STR(read_file(F("mode")), "warm\n");
	CHECK_EQ(write_file(F("mode"), "bogus"), -EINVAL);
	CHECK_STR(read_file(F("mode")), "warm\n");
	CHECK_EQ(write_file(F("type"), "kbdxyz"), 6);
	CHECK_STR(read_file(F("type")), "kbd\n");
	CHECK_EQ(write_file(F("type"), "efi"), 3);
	CHECK_STR(read_file(F("type")), "efi\n");
	CHECK_EQ(write_file(F("type"), "pci"), 3);
	CHECK_STR(read_file(F("type")), "pci\n");
	CHECK_EQ(write_file(F("type"), "nonsense"), -EINVAL);

	CHECK_EQ(write_file(F("cpu"), "9999"), -ERANGE);
	CHECK_STR(read_file(F("cpu")), "0\n");
	CHECK_EQ(write_file(F("cpu"), "0x0"), 3);
	CHECK_EQ(write_file(F("force"), "1"), 1);
	CHECK_STR(read_file(F("force")), "1\n");
	CHECK_EQ(write_file(F("force"), "maybe"), -EINVAL);

	/* Back to the boot settings. */
	CHECK_EQ(write_file(F("mode"), "cold"), 4);
	CHECK_EQ(write_file(F("type"), "acpi"), 4);
	CHECK_EQ(write_file(F("force"), "0"), 1);
	CHECK_STR(read_file(F("force")), "0\n");

	CHECK_EQ(umount("/tmp/rbsys"), 0);
	rmdir("/tmp/rbsys");
#undef F
}

int main(void)
{
	const char *action = getenv("reboot_call");

	/* Run as init with "reboot_call=restart2": restart with a command
	 * text longer than the kernel takes (it keeps 255 bytes). */
	if (action && strcmp(action, "restart2") == 0) {
		char text[301];
		for (int i = 0; i < 300; i++)
			text[i] = (char)('0' + i % 10);
		text[300] = '\0';
		sys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2, text);
		fprintf(stderr, "reboot_call: still running after the restart (errno %d)\n", errno);
		return 1;
	}

	check_call();
	check_settings();
	return utest_result();
}
