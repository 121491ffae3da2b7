/* Every file under /proc/sys, as root and as an unprivileged user: each
 * file its mode lets the reader read reads without error, no file lets
 * the unprivileged user write, and as root each writable file takes its
 * own value back. Settings whose change reconfigures something are also
 * changed and restored. A handler that oopses or hangs fails the boot. */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define NOBODY 65534

static int files_seen;

/* Reads the whole file into buf (NUL-terminated); -errno on failure. */
static long read_all(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	size_t len = 0;

	if (fd < 0)
		return -errno;
	for (;;) {
		ssize_t n = read(fd, buf + len, size - 1 - len);

		if (n < 0) {
			int err = errno;

			close(fd);
			return -err;
		}
		if (n == 0 || len + n >= size - 1) {
			len += n;
			break;
		}
		len += n;
	}
	buf[len] = '\0';
	close(fd);
	return (long)len;
}

static long write_all(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	if (n < 0) {
		int err = errno;

		close(fd);
		return -err;
	}
	close(fd);
	return n;
}

/* Files whose value reads back in a form a write does not take. */
static int write_back_skipped(const char *path)
{
	static const char *const skip[] = {
		"/proc/sys/kernel/tainted", /* reads the taints; bits can only be added */
		"/proc/sys/kernel/max_rcu_stall_to_panic", /* starts at 0; writes take 1 and more */
		"/proc/sys/kernel/modules_disabled", /* starts at 0; writes take only 1, for good */
		"/proc/sys/kernel/kexec_load_disabled", /* starts at 0; writes take only 1, for good */
		/* Start at -1 (no limit); a limit can only be lowered, and -1
		 * never written back. */
		"/proc/sys/kernel/kexec_load_limit_panic",
		"/proc/sys/kernel/kexec_load_limit_reboot",
		"/proc/sys/vm/dirty_background_bytes", /* 0: the ratio rules; writes take 1 and more */
		"/proc/sys/vm/dirty_bytes", /* 0: the ratio rules; writes take two pages and more */
	};

	for (unsigned i = 0; i < sizeof(skip) / sizeof(skip[0]); i++)
		if (!strcmp(path, skip[i]))
			return 1;
	return 0;
}

/* Files that refuse a read in their starting state: a stable secret reads
 * as EIO until one is set, and always on "all". */
static int read_refusal_expected(const char *path, long err)
{
	const char *tail = strrchr(path, '/');

	return err == -EIO && tail && !strcmp(tail, "/stable_secret") && !strncmp(path, "/proc/sys/net/ipv6/conf/", 24);
}

static void visit(const char *path, const struct stat *st, int as_root)
{
	static char buf[65536];
	int may_read = as_root ? (st->st_mode & S_IRUSR) : (st->st_mode & S_IROTH);
	long n;

	files_seen++;
	n = read_all(path, buf, sizeof(buf));
	if (may_read && n < 0 && !read_refusal_expected(path, n)) {
		fprintf(stderr, "%s: read as %s failed: %ld\n", path, as_root ? "root" : "nobody", n);
		utest_failures++;
	}
	if (!as_root) {
		if (!(st->st_mode & S_IWOTH)) {
			errno = 0;
			int fd = open(path, O_WRONLY);

			if (fd >= 0 || errno != EACCES) {
				fprintf(stderr, "%s: opened for writing by nobody (fd %d errno %d)\n", path, fd, errno);
				utest_failures++;
			}
			if (fd >= 0)
				close(fd);
		}
		return;
	}
	if (!(st->st_mode & S_IWUSR) || n < 0 || write_back_skipped(path))
		return;
	long w = write_all(path, buf);
	if (w != n) {
		fprintf(stderr, "%s: writing back \"%.60s\" gave %ld\n", path, buf, w);
		utest_failures++;
	}
}

static void walk(const char *dir, int as_root)
{
	DIR *d = opendir(dir);
	struct dirent *e;

	if (!d) {
		fprintf(stderr, "%s: opendir: errno %d\n", dir, errno);
		utest_failures++;
		return;
	}
	while ((e = readdir(d))) {
		char path[512];
		struct stat st;

		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
		if (lstat(path, &st)) {
			fprintf(stderr, "%s: lstat: errno %d\n", path, errno);
			utest_failures++;
			continue;
		}
		if (S_ISDIR(st.st_mode))
			walk(path, as_root);
		else if (S_ISREG(st.st_mode))
			visit(path, &st, as_root);
	}
	closedir(d);
}

/* Settings whose change restarts or stops something: each value in turn,
 * then the one the file held. */
static void change_and_restore(void)
{
	static const struct {
		const char *path;
		const char *values[4];
	} cases[] = {
		{"/proc/sys/kernel/watchdog_thresh", {"1", "0", "30"}},
		{"/proc/sys/kernel/watchdog_cpumask", {"0"}},
		{"/proc/sys/kernel/watchdog", {"0", "1"}},
		{"/proc/sys/kernel/soft_watchdog", {"0", "1"}},
	};
	char old[256];

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (read_all(cases[i].path, old, sizeof(old)) < 0) {
			fprintf(stderr, "%s: cannot be read\n", cases[i].path);
			utest_failures++;
			continue;
		}
		for (unsigned v = 0; v < 4 && cases[i].values[v]; v++) {
			char want[64], got[256];

			snprintf(want, sizeof(want), "%s\n", cases[i].values[v]);
			if (write_all(cases[i].path, want) < 0) {
				fprintf(stderr, "%s: writing %s failed: errno %d\n", cases[i].path, cases[i].values[v], errno);
				utest_failures++;
				continue;
			}
			if (read_all(cases[i].path, got, sizeof(got)) < 0 || strcmp(got, want)) {
				fprintf(stderr, "%s: wrote \"%s\", reads \"%s\"\n", cases[i].path, cases[i].values[v], got);
				utest_failures++;
			}
		}
		CHECK(write_all(cases[i].path, old) >= 0);
	}
}

int main(void)
{
	int status;
	pid_t pid;

	walk("/proc/sys", 1);
	CHECK(files_seen > 50);
	change_and_restore();

	pid = fork();
	if (pid == 0) {
		if (setgid(NOBODY) || setuid(NOBODY))
			_exit(100);
		files_seen = 0;
		utest_failures = 0;
		walk("/proc/sys", 0);
		if (files_seen < 50)
			utest_failures++;
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	return utest_result();
}
