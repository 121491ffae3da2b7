/* What /proc shows of the file-system types, the open-file limits and
 * the system's names: /proc/filesystems, /proc/sys/fs/file-max and
 * nr_open, and the UTS entries of /proc/sys/kernel, which read what
 * uname reports and (host and domain name) write what it reports next.
 * The release has the three-number form whose second number is 12, and
 * a 2.6-only program (personality UNAME26) is shown 2.6.72 with the same
 * suffix. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "utest.h"

static char *read_file(const char *path)
{
	static char buf[4096];
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return NULL;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return NULL;
	buf[n] = '\0';
	return buf;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	close(fd);
	return n < 0 ? -errno : 0;
}

/* The file holds text followed by a newline. */
static void expect_line(const char *path, const char *text)
{
	char *got = read_file(path);
	char want[256];

	snprintf(want, sizeof(want), "%s\n", text);
	if (!got || strcmp(got, want)) {
		fprintf(stderr, "%s: \"%s\", want \"%s\"\n", path, got ? got : "(unreadable)", text);
		utest_failures++;
	}
}

int main(void)
{
	struct utsname u;
	char *text, old[128];
	struct stat st;

	/* One "nodev\tNAME" line per type without a device. */
	text = read_file("/proc/filesystems");
	CHECK(text != NULL);
	if (text) {
		static const char *const types[] = {"tmpfs", "proc", "sysfs", "ramfs", "devtmpfs", "devpts"};

		for (unsigned i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
			char line[64];

			snprintf(line, sizeof(line), "nodev\t%s\n", types[i]);
			if (!strstr(text, line)) {
				fprintf(stderr, "/proc/filesystems has no line \"nodev\\t%s\"\n", types[i]);
				utest_failures++;
			}
		}
	}

	/* The open-file limits. */
	expect_line("/proc/sys/fs/nr_open", "1048576");
	CHECK_EQ(write_file("/proc/sys/fs/nr_open", "63"), -EINVAL);
	CHECK_EQ(write_file("/proc/sys/fs/nr_open", "4096"), 0);
	expect_line("/proc/sys/fs/nr_open", "4096");
	CHECK_EQ(write_file("/proc/sys/fs/nr_open", "1048576"), 0);
	text = read_file("/proc/sys/fs/file-max");
	CHECK(text && atol(text) > 0);
	if (text) {
		snprintf(old, sizeof(old), "%s", text);
		CHECK_EQ(write_file("/proc/sys/fs/file-max", "100000"), 0);
		expect_line("/proc/sys/fs/file-max", "100000");
		CHECK_EQ(write_file("/proc/sys/fs/file-max", old), 0);
	}
	CHECK(stat("/proc/sys/fs/binfmt_misc", &st) == 0 && S_ISDIR(st.st_mode));

	/* The names, as uname has them. */
	CHECK_EQ(uname(&u), 0);
	expect_line("/proc/sys/kernel/ostype", "Korvu");
	expect_line("/proc/sys/kernel/osrelease", u.release);
	expect_line("/proc/sys/kernel/version", u.version);
	expect_line("/proc/sys/kernel/arch", "x86_64");
	expect_line("/proc/sys/kernel/hostname", u.nodename);
	expect_line("/proc/sys/kernel/domainname", u.domainname);
	CHECK(stat("/proc/sys/kernel/ostype", &st) == 0 && (st.st_mode & 0777) == 0444);
	CHECK(stat("/proc/sys/kernel/hostname", &st) == 0 && (st.st_mode & 0777) == 0644);
	CHECK(write_file("/proc/sys/kernel/osrelease", "9.9.9") < 0);

	/* Host and domain names written through /proc are uname's. */
	snprintf(old, sizeof(old), "%s", u.nodename);
	CHECK_EQ(write_file("/proc/sys/kernel/hostname", "procname-host"), 0);
	CHECK_EQ(write_file("/proc/sys/kernel/domainname", "procname.domain"), 0);
	CHECK_EQ(uname(&u), 0);
	CHECK(!strcmp(u.nodename, "procname-host"));
	CHECK(!strcmp(u.domainname, "procname.domain"));
	CHECK_EQ(sethostname(old, strlen(old)), 0);
	expect_line("/proc/sys/kernel/hostname", old);
	CHECK_EQ(write_file("/proc/sys/kernel/domainname", "(none)"), 0);

	/* The release: N.12.N and a suffix; 2.6.72 and the same suffix for a
	 * program that asks for the old numbering. */
	unsigned a, b, c;
	int n = 0;
	CHECK(sscanf(u.release, "%u.%u.%u%n", &a, &b, &c, &n) == 3 && b == 12 && u.release[n] != '\0');
	int was = personality(0xffffffff);
	CHECK(was >= 0);
	CHECK(personality((unsigned long)was | UNAME26) >= 0);
	struct utsname old26;
	CHECK_EQ(uname(&old26), 0);
	char want[80];
	snprintf(want, sizeof(want), "2.6.72%s", u.release + n);
	if (strcmp(old26.release, want)) {
		fprintf(stderr, "UNAME26 release \"%s\", want \"%s\"\n", old26.release, want);
		utest_failures++;
	}
	/* A 32-bit program's personality sees the machine it was built for. */
	CHECK(personality(0x0008) >= 0); /* the 32-bit execution domain */
	CHECK_EQ(uname(&old26), 0);
	CHECK(!strcmp(old26.machine, "i686"));
	CHECK(personality((unsigned long)was) >= 0);
	CHECK_EQ(uname(&old26), 0);
	CHECK(!strcmp(old26.machine, "x86_64") && !strcmp(old26.release, u.release));
	expect_line("/proc/execdomains", "0-0\tKorvu           \t[kernel]");
	return utest_result();
}
