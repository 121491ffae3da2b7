/* The files of /sys/kernel as a program sees them: the fixed facts, the
 * kexec state (nothing loaded), the crash-region size and its refusals,
 * an RCU switch that keeps its value on bad input, the warning count and
 * the image's notes with its build ID and where the vmcoreinfo note is.
 * Run as init it mounts sysfs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define SK "/sys/kernel/"

static int read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return (int)n;
}

/* 0, or the errno of the write. */
static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;
	int err = 0;

	if (fd < 0)
		return errno;
	n = write(fd, text, strlen(text));
	if (n < 0)
		err = errno;
	close(fd);
	return err;
}

static void expect_text(const char *name, const char *want)
{
	char path[96], buf[64];

	snprintf(path, sizeof(path), SK "%s", name);
	CHECK(read_text(path, buf, sizeof(buf)) >= 0);
	if (strcmp(buf, want)) {
		printf("%s: \"%s\", not \"%s\"\n", name, buf, want);
		utest_failures++;
	}
}

int main(void)
{
	char buf[1024];
	struct stat st;

	if (access(SK, F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	expect_text("cpu_byteorder", "little\n");
	expect_text("address_bits", "64\n");
	expect_text("kexec_loaded", "0\n");
	expect_text("kexec_crash_loaded", "0\n");
	expect_text("crash_elfcorehdr_size", "917616\n");
	expect_text("kexec_crash_size", "0\n");
	expect_text("fscaps", "1\n");

	/* No region: not a number is refused, 0 (with a plus) is no change,
	 * anything more is above what is reserved. */
	CHECK_EQ(write_text(SK "kexec_crash_size", "x"), EINVAL);
	CHECK_EQ(write_text(SK "kexec_crash_size", "+0"), 0);
	CHECK_EQ(write_text(SK "kexec_crash_size", "4096"), EINVAL);
	expect_text("kexec_crash_size", "0\n");

	/* A bad value leaves the switch as it was. */
	CHECK(read_text(SK "rcu_expedited", buf, sizeof(buf)) > 0);
	int before = atoi(buf);
	CHECK_EQ(write_text(SK "rcu_expedited", "x"), EINVAL);
	CHECK(read_text(SK "rcu_expedited", buf, sizeof(buf)) > 0);
	CHECK_EQ(atoi(buf), before);
	CHECK_EQ(write_text(SK "rcu_normal", "0x0"), 0);
	expect_text("rcu_normal", "0\n");

	CHECK(read_text(SK "warn_count", buf, sizeof(buf)) > 0);
	CHECK(buf[0] >= '0' && buf[0] <= '9');
	CHECK(read_text(SK "uevent_seqnum", buf, sizeof(buf)) > 0);

	/* The notes: as many bytes as the file's size, a GNU note among them. */
	CHECK_EQ(stat(SK "notes", &st), 0);
	CHECK(st.st_size > 0 && st.st_size < (off_t)sizeof(buf));
	int fd = open(SK "notes", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf));
	close(fd);
	CHECK_EQ(n, st.st_size);
	CHECK(memmem(buf, (size_t)n, "GNU", 4) != NULL);

	/* The vmcoreinfo note: its page-aligned physical address and its
	 * size, two note headers, the padded name and a page of text. */
	unsigned long long note_pa = 0;
	unsigned int note_size = 0;
	CHECK(read_text(SK "vmcoreinfo", buf, sizeof(buf)) > 0);
	CHECK_EQ(sscanf(buf, "%llx %x", &note_pa, &note_size), 2);
	CHECK_EQ(note_size, 0x1024U);
	CHECK(note_pa != 0 && (note_pa & 0xfff) == 0);
	CHECK(strchr(buf, '\n') != NULL);

	printf("sys_kernel: %d failures\n", utest_failures);
	utest_drain_output();
	return utest_result();
}
