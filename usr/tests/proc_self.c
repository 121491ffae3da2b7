/* /proc as a process sees itself and others: the self and thread-self
 * links, the argument, environment and auxiliary-vector files, the
 * descriptor directories, the links cwd and exe, the task directory and
 * the process listing, the memory file and its access rule, the security
 * attribute files (no module answers: EINVAL, another process's refused),
 * and the hidepid, gid and subset mount options. Needs /proc mounted and
 * root. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

extern char **environ;

static ssize_t read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t total = 0, n;

	if (fd < 0)
		return -1;
	while ((size_t)total < size && (n = read(fd, buf + total, size - (size_t)total)) > 0)
		total += n;
	close(fd);
	return total;
}

static int link_is(const char *path, const char *want)
{
	char buf[256];
	ssize_t n = readlink(path, buf, sizeof(buf) - 1);

	if (n < 0)
		return 0;
	buf[n] = '\0';
	if (strcmp(buf, want)) {
		fprintf(stderr, "%s -> '%s', wanted '%s'\n", path, buf, want);
		return 0;
	}
	return 1;
}

/* Whether a listing of dir has name. */
static int listed(const char *dir, const char *name)
{
	DIR *d = opendir(dir);
	struct dirent *e;
	int found = 0;

	if (!d)
		return -1;
	while ((e = readdir(d)))
		if (!strcmp(e->d_name, name))
			found = 1;
	closedir(d);
	return found;
}

static void test_links(void)
{
	char want[64];
	pid_t pid = getpid();

	snprintf(want, sizeof(want), "%d", pid);
	CHECK(link_is("/proc/self", want));
	snprintf(want, sizeof(want), "%d/task/%ld", pid, (long)syscall(SYS_gettid));
	CHECK(link_is("/proc/thread-self", want));
	CHECK(link_is("/proc/mounts", "self/mounts"));

	char cwd[256];
	CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
	CHECK(link_is("/proc/self/cwd", cwd));
	CHECK(link_is("/proc/self/root", "/"));
	CHECK(link_is("/proc/self/exe", "/utests/proc_self"));
	/* The link leads to the file itself. */
	struct stat a, b;
	CHECK(stat("/proc/self/exe", &a) == 0 && stat("/utests/proc_self", &b) == 0 && a.st_ino == b.st_ino);
}

static void test_cmdline_environ(int argc, char **argv)
{
	static char buf[8192], want[8192];
	size_t wlen = 0;
	ssize_t n;

	for (int i = 0; i < argc; i++) {
		size_t l = strlen(argv[i]) + 1;
		memcpy(want + wlen, argv[i], l);
		wlen += l;
	}
	n = read_file("/proc/self/cmdline", buf, sizeof(buf));
	CHECK_EQ(n, (long)wlen);
	CHECK(n == (ssize_t)wlen && !memcmp(buf, want, wlen));

	wlen = 0;
	for (char **e = environ; *e; e++) {
		size_t l = strlen(*e) + 1;
		if (wlen + l > sizeof(want))
			break;
		memcpy(want + wlen, *e, l);
		wlen += l;
	}
	n = read_file("/proc/self/environ", buf, sizeof(buf));
	CHECK_EQ(n, (long)wlen);
	CHECK(n == (ssize_t)wlen && !memcmp(buf, want, wlen));
}

static void test_auxv(void)
{
	unsigned long aux[128];
	ssize_t n = read_file("/proc/self/auxv", (char *)aux, sizeof(aux));
	size_t words = (size_t)n / sizeof(aux[0]);
	int pagesz = 0;

	CHECK(n > 0 && n % 16 == 0);
	if (n <= 0)
		return;
	CHECK_EQ(aux[words - 2], AT_NULL);
	for (size_t i = 0; i + 1 < words; i += 2)
		if (aux[i] == AT_PAGESZ)
			pagesz = (int)aux[i + 1];
	CHECK_EQ(pagesz, getauxval(AT_PAGESZ));
}

/* A process that writes over its arguments shows a title: the text up to
 * the first NUL, running on into the environment. */
static int child_title(int argc, char **argv)
{
	static char buf[8192], want[8192];
	char *end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
	size_t total = (size_t)(end - argv[0]);

	if (!environ[0] || environ[0] != end)
		return 10;
	memset(argv[0], 'x', total);
	memset(want, 'x', total);
	strcpy(want + total, environ[0]);
	size_t wlen = total + strlen(environ[0]) + 1;
	ssize_t n = read_file("/proc/self/cmdline", buf, sizeof(buf));
	if (n != (ssize_t)wlen)
		return 11;
	return memcmp(buf, want, wlen) ? 12 : 0;
}

static void test_cmdline_title(int argc, char **argv)
{
	int status;
	pid_t child = fork();

	if (child == 0)
		_exit(child_title(argc, argv));
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* A file mapping shows as a link named by its exact range. */
static void test_map_files(void)
{
	void *want = (void *)0x70000000UL;
	int fd = open("/utests/proc_self", O_RDONLY);
	void *p = mmap(want, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
	struct stat st;

	CHECK(p == want);
	close(fd);
	CHECK(link_is("/proc/self/map_files/70000000-70001000", "/utests/proc_self"));
	CHECK_EQ(listed("/proc/self/map_files", "70000000-70001000"), 1);
	CHECK_ERR(lstat("/proc/self/map_files/070000000-70001000", &st), ENOENT);
	CHECK_ERR(lstat("/proc/self/map_files/70000000-070001000", &st), ENOENT);
	CHECK_ERR(lstat("/proc/self/map_files/70000000-70002000", &st), ENOENT);
	CHECK(lstat("/proc/self/map_files/70000000-70001000", &st) == 0);
	CHECK_EQ(st.st_mode & 07777, 0400);
	munmap(p, 4096);
	CHECK_ERR(lstat("/proc/self/map_files/70000000-70001000", &st), ENOENT);
}

static mode_t link_mode(int fd)
{
	char path[64];
	struct stat st;

	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	if (lstat(path, &st))
		return (mode_t)-1;
	return st.st_mode & 07777;
}

static void test_fd(void)
{
	int r = open("/utests/proc_self", O_RDONLY);
	int w = open("/dev/null", O_WRONLY | O_CLOEXEC);
	int rw = open("/dev/null", O_RDWR);
	char path[64], buf[512];
	struct stat st;

	CHECK(r >= 0 && w >= 0 && rw >= 0);
	CHECK_EQ(link_mode(r), 0500);
	CHECK_EQ(link_mode(w), 0300);
	CHECK_EQ(link_mode(rw), 0700);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", r);
	CHECK(link_is(path, "/utests/proc_self"));
	/* Opening the link opens the file itself, not a copy of its path. */
	struct stat a, b;
	int again = open(path, O_RDONLY);
	CHECK(again >= 0 && fstat(again, &a) == 0 && fstat(r, &b) == 0 && a.st_ino == b.st_ino);
	close(again);
	snprintf(path, sizeof(path), "%d", w);
	CHECK_EQ(listed("/proc/self/fd", path), 1);
	CHECK_EQ(listed("/proc/self/fdinfo", path), 1);

	/* The size of fd is the number of open descriptors. */
	int count = 0;
	DIR *d = opendir("/proc/self/fd");
	struct dirent *e;
	CHECK(d != NULL);
	while (d && (e = readdir(d)))
		if (e->d_name[0] != '.')
			count++;
	/* The listing's own descriptor is among them. */
	CHECK(stat("/proc/self/fd", &st) == 0);
	CHECK_EQ(st.st_size, count);
	if (d)
		closedir(d);

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", w);
	ssize_t n = read_file(path, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(!strncmp(buf, "pos:\t0\nflags:\t0", 15));
	unsigned int flags = 0;
	char *f = strstr(buf, "flags:\t");
	CHECK(f && sscanf(f, "flags:\t%o", &flags) == 1);
	CHECK(flags & 02000000);
	CHECK((flags & 3) == O_WRONLY);
	CHECK(strstr(buf, "\nmnt_id:\t") != NULL);

	/* A closed number goes away; a reused one shows the new file. */
	close(rw);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", rw);
	CHECK_ERR(lstat(path, &st), ENOENT);
	CHECK_EQ(open("/utests/proc_self", O_RDONLY), rw);
	CHECK_EQ(link_mode(rw), 0500);
	CHECK(link_is(path, "/utests/proc_self"));
	close(r);
	close(w);
	close(rw);
}

/* One getdents64 call on fd into buf; the names and next positions of
 * what it returned, joined by ' ' as "name@pos". */
static long dents(int fd, size_t size, char *out, size_t outsize)
{
	static char buf[4096];
	long n = syscall(SYS_getdents64, fd, buf, size);
	size_t used = 0;

	out[0] = '\0';
	for (long off = 0; off < n;) {
		struct {
			unsigned long long ino;
			long long off;
			unsigned short reclen;
			unsigned char type;
			char name[];
		} *d = (void *)(buf + off);
		used += (size_t)snprintf(out + used, outsize - used, "%s%s@%lld", used ? " " : "", d->name, d->off);
		off += d->reclen;
	}
	return n;
}

static size_t dent_size(const char *name) { return (19 + strlen(name) + 1 + 7) & ~(size_t)7; }

/* Descriptor numbers are positions: 7 sits at 9 whatever lies between. */
static int child_fd_positions(void)
{
	char out[256];
	int fd;

	for (fd = 3; fd < 64; fd++)
		close(fd);
	if (dup2(0, 7) != 7)
		return 10;
	fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	if (fd != 3)
		return 11;
	if (dents(fd, 4096, out, sizeof(out)) <= 0)
		return 12;
	/* Each entry carries the position that follows it. */
	if (strncmp(out, ".@1 ..@2 0@3 1@4 2@5 3@9 7@", 27)) {
		fprintf(stderr, "fd listing: %s\n", out);
		return 13;
	}
	return 0;
}

static void test_fd_positions(void)
{
	int status;
	pid_t child = fork();

	if (child == 0)
		_exit(child_fd_positions());
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

static volatile int thread_go;
static volatile long thread_tid;

static void *thread_main(void *arg)
{
	thread_tid = syscall(SYS_gettid);
	while (!thread_go)
		usleep(1000);
	return NULL;
}

static volatile int quit_a, quit_b;
static volatile long tid_a, tid_b;

static void *thread_a(void *arg)
{
	tid_a = syscall(SYS_gettid);
	while (!quit_a)
		usleep(1000);
	return NULL;
}

static void *thread_b(void *arg)
{
	tid_b = syscall(SYS_gettid);
	while (!quit_b)
		usleep(1000);
	return NULL;
}

/* A listing that did not fit resumes with the very thread it could not
 * show, even when a thread before it has gone meanwhile. */
static void test_task_resume(void)
{
	char self[16], a[16], b[16], out[256], want[64];
	pthread_t ta, tb;
	int fd;

	CHECK(pthread_create(&ta, NULL, thread_a, NULL) == 0);
	while (!tid_a)
		usleep(1000);
	CHECK(pthread_create(&tb, NULL, thread_b, NULL) == 0);
	while (!tid_b)
		usleep(1000);
	snprintf(self, sizeof(self), "%d", getpid());
	snprintf(a, sizeof(a), "%ld", tid_a);
	snprintf(b, sizeof(b), "%ld", tid_b);

	fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK(dents(fd, dent_size(".") + dent_size("..") + dent_size(self) + dent_size(a), out, sizeof(out)) > 0);
	snprintf(want, sizeof(want), ".@1 ..@2 %s@3 %s@4", self, a);
	CHECK(!strcmp(out, want));
	quit_a = 1;
	pthread_join(ta, NULL);
	CHECK(dents(fd, 4096, out, sizeof(out)) > 0);
	snprintf(want, sizeof(want), "%s@5", b);
	if (strcmp(out, want))
		fprintf(stderr, "resumed listing: %s, wanted %s\n", out, want);
	CHECK(!strcmp(out, want));
	close(fd);
	quit_b = 1;
	pthread_join(tb, NULL);
}

static void test_task_dir(void)
{
	pthread_t th;
	char name[32], path[96];
	struct stat st;
	pid_t pid = getpid();

	CHECK(pthread_create(&th, NULL, thread_main, NULL) == 0);
	while (!thread_tid)
		usleep(1000);
	snprintf(name, sizeof(name), "%ld", thread_tid);
	CHECK_EQ(listed("/proc/self/task", name), 1);
	snprintf(name, sizeof(name), "%d", pid);
	CHECK_EQ(listed("/proc/self/task", name), 1);
	CHECK_EQ(listed("/proc", name), 1);
	CHECK_EQ(listed("/proc", "self"), 1);
	CHECK_EQ(listed("/proc", "thread-self"), 1);
	CHECK_EQ(listed("/proc", "1"), 1);
	/* A thread's number is reachable at the root but not listed there. */
	snprintf(name, sizeof(name), "%ld", thread_tid);
	CHECK_EQ(listed("/proc", name), 0);
	snprintf(path, sizeof(path), "/proc/%ld", thread_tid);
	CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode));

	CHECK(stat("/proc/self", &st) == 0);
	CHECK_EQ(st.st_nlink, 9);
	snprintf(path, sizeof(path), "/proc/self/task/%ld", thread_tid);
	CHECK(stat(path, &st) == 0);
	CHECK_EQ(st.st_nlink, 7);
	CHECK(stat("/proc/self/task", &st) == 0);
	CHECK_EQ(st.st_nlink, 2 + 2);
	snprintf(path, sizeof(path), "/proc/self/task/%ld/comm", thread_tid);
	CHECK(stat(path, &st) == 0 && S_ISREG(st.st_mode));
	/* Only a process's own threads are under its task directory. */
	CHECK_ERR(stat("/proc/self/task/1", &st), ENOENT);

	thread_go = 1;
	pthread_join(th, NULL);
	/* The directory of a thread that is gone disappears. */
	snprintf(path, sizeof(path), "/proc/self/task/%ld", thread_tid);
	for (int i = 0; i < 2000 && stat(path, &st) == 0; i++)
		usleep(5000);
	CHECK_ERR(stat(path, &st), ENOENT);
}

static int probe;

static void test_mem(void)
{
	int fd = open("/proc/self/mem", O_RDWR);
	int value = 0;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	probe = 0x5eed;
	CHECK_EQ(pread(fd, &value, sizeof(value), (off_t)(uintptr_t)&probe), sizeof(value));
	CHECK_EQ(value, 0x5eed);
	value = 0x1234;
	CHECK_EQ(pwrite(fd, &value, sizeof(value), (off_t)(uintptr_t)&probe), sizeof(value));
	CHECK_EQ(probe, 0x1234);
	/* Writes go through read-only private mappings, copying the page:
	 * the file keeps its bytes. */
	int exe = open("/utests/proc_self", O_RDONLY);
	unsigned char *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, exe, 0), orig[4], back[4];
	CHECK(ro != MAP_FAILED);
	memcpy(orig, ro, 4);
	CHECK_EQ(pwrite(fd, "KRVU", 4, (off_t)(uintptr_t)ro), 4);
	CHECK(!memcmp(ro, "KRVU", 4));
	CHECK_EQ(pread(exe, back, 4, 0), 4);
	CHECK(!memcmp(back, orig, 4));
	munmap(ro, 4096);
	close(exe);
	/* A read that runs into an unmapped page returns what was mapped. */
	char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	static char big[8192];
	CHECK(two != MAP_FAILED);
	memset(two, 'm', 4096);
	CHECK_EQ(munmap(two + 4096, 4096), 0);
	CHECK_EQ(pread(fd, big, sizeof(big), (off_t)(uintptr_t)two), 4096);
	CHECK(big[0] == 'm' && big[4095] == 'm');
	munmap(two, 4096);
	/* Nothing is mapped at address 0. */
	CHECK_ERR(pread(fd, &value, sizeof(value), 0), EIO);
	/* Positions above 2^63 are addresses too. */
	CHECK(lseek(fd, (off_t)0xffffffffff600000ULL, SEEK_SET) == (off_t)0xffffffffff600000ULL);
	close(fd);

	/* An unprivileged user may not open another user's memory, nor
	 * read its environment. */
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/mem", getpid());
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		if (open(path, O_RDONLY) >= 0 || errno != EACCES)
			_exit(1);
		snprintf(path, sizeof(path), "/proc/%d/environ", getppid());
		if (open(path, O_RDONLY) >= 0 || errno != EACCES)
			_exit(2);
		snprintf(path, sizeof(path), "/proc/%d/fdinfo/0", getppid());
		if (open(path, O_RDONLY) >= 0 || errno != EACCES)
			_exit(3);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

static void test_attributes(void)
{
	struct stat st;

	CHECK_ERR(chmod("/proc/self/environ", 0644), EPERM);
	/* An owner change is taken, and the next walk computes the owner
	 * again. */
	CHECK_EQ(chown("/proc/self/environ", 1000, 1000), 0);
	CHECK(stat("/proc/self/environ", &st) == 0);
	CHECK_EQ(st.st_mode & 07777, 0400);
	CHECK_EQ(st.st_uid, getuid());
	/* The kernel's virtual areas, for root's eyes only. */
	static char areas[65536];
	CHECK(stat("/proc/vmallocinfo", &st) == 0);
	CHECK_EQ(st.st_mode & 07777, 0400);
	CHECK(read_file("/proc/vmallocinfo", areas, sizeof(areas) - 1) > 0);
	/* Each line: the range, its size and who made it. */
	CHECK(!strncmp(areas, "0x", 2) && strstr(areas, "+0x") != NULL && strchr(areas, '\n') != NULL);
	/* A kernel thread has no executable and no arguments. */
	char buf[64];
	CHECK_ERR(readlink("/proc/2/exe", buf, sizeof(buf)), ENOENT);
	CHECK_EQ(read_file("/proc/2/cmdline", buf, sizeof(buf)), 0);
	CHECK(stat("/proc/2", &st) == 0);
	CHECK_EQ(st.st_uid, 0);
}

/* With no security module to answer, every attribute file fails a read
 * and a write with EINVAL instead of reading as an empty context; only
 * the process itself may write its attributes. */
static void test_security_attrs(void)
{
	static const char *const names[] = {"current", "prev", "exec", "fscreate", "keycreate", "sockcreate",
					    "avermor/current", "avermor/prev", "avermor/exec"};
	char path[64], buf[64];

	for (unsigned int i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), "/proc/self/attr/%s", names[i]);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		errno = 0;
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n != -1 || errno != EINVAL) {
			fprintf(stderr, "read of %s gave %zd errno %d\n", path, n, errno);
			utest_failures++;
		}
		close(fd);
	}
	int fd = open("/proc/self/attr/current", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(write(fd, "unconfined", 10), EINVAL);
	close(fd);

	/* Another process's attributes: its address space is not the
	 * writer's. */
	int gate[2];
	CHECK_EQ(pipe(gate), 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(gate[1]);
		_exit(read(gate[0], &c, 1) == 0 ? 0 : 1);
	}
	close(gate[0]);
	snprintf(path, sizeof(path), "/proc/%d/attr/exec", child);
	fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(write(fd, "x", 1), EPERM);
	close(fd);
	close(gate[1]);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
}

/* Run from a set-user-ID copy of this program: the process is not
 * dumpable, so its directory shows its effective user while the files
 * inside belong to root; it may still walk its own descriptors, another
 * process of the same user may not. */
static int undumpable_checks(void)
{
	struct stat st;
	DIR *d;
	char path[64];
	int status;

	if (geteuid() != 2000 || getuid() != 1000)
		return 20;
	if (stat("/proc/self", &st) || st.st_uid != 2000)
		return 21;
	if (stat("/proc/self/environ", &st) || st.st_uid != 0)
		return 22;
	if (stat("/proc/self/fd", &st) || st.st_uid != 0 || (st.st_mode & 0777) != 0500)
		return 23;
	d = opendir("/proc/self/fd");
	if (!d)
		return 24;
	closedir(d);
	snprintf(path, sizeof(path), "/proc/%d/fd", getpid());
	pid_t child = fork();
	if (child == 0)
		_exit(opendir(path) == NULL && errno == EACCES ? 0 : 1);
	if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
		return 25;
	return 0;
}

static void test_undumpable(void)
{
	const char *copy = "/tmp/proc_self_suid";
	static char buf[1 << 16];
	int in = open("/utests/proc_self", O_RDONLY), out = open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n;
	int status;

	CHECK(in >= 0 && out >= 0);
	while ((n = read(in, buf, sizeof(buf))) > 0)
		CHECK_EQ(write(out, buf, (size_t)n), n);
	close(in);
	close(out);
	CHECK_EQ(chown(copy, 2000, 2000), 0);
	CHECK_EQ(chmod(copy, 04755), 0);
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		execl(copy, "proc_self_suid", "undumpable", (char *)NULL);
		_exit(101);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	unlink(copy);
}

/* The root counts its directories and every process: 2 plus the entry
 * directories plus the processes. Threads come and go meanwhile, so a
 * few tries are allowed. */
static void test_root_nlink(void)
{
	int ok = 0;

	for (int attempt = 0; attempt < 20 && !ok; attempt++) {
		DIR *d = opendir("/proc");
		struct dirent *e;
		struct stat st;
		unsigned long dirs = 0, procs = 0;

		if (!d)
			break;
		while ((e = readdir(d))) {
			if (e->d_name[0] == '.' || e->d_type != DT_DIR)
				continue;
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
				procs++;
			else
				dirs++;
		}
		closedir(d);
		ok = stat("/proc", &st) == 0 && st.st_nlink == 2 + dirs + procs;
	}
	CHECK(ok);
}

/* Runs fn as user 1000 in a child; its exit status is the result. */
static int as_user(int (*fn)(const char *), const char *root)
{
	pid_t child = fork();
	int status;

	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		_exit(fn(root));
	}
	if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Init is neither listed nor found at the root; the caller itself is. */
static int hidden_ptraceable(const char *root)
{
	char path[96], name[16];
	struct stat st;

	if (listed(root, "1") != 0)
		return 1;
	snprintf(path, sizeof(path), "%s/1", root);
	if (stat(path, &st) == 0 || errno != ENOENT)
		return 2;
	snprintf(name, sizeof(name), "%d", getpid());
	if (listed(root, name) != 1)
		return 4;
	snprintf(path, sizeof(path), "%s/self/status", root);
	return stat(path, &st) ? 5 : 0;
}

/* hidepid=invisible: besides, nothing below init can be reached. */
static int hidden_invisible(const char *root)
{
	char path[96];
	int rc = hidden_ptraceable(root);

	if (rc)
		return rc;
	snprintf(path, sizeof(path), "%s/1/status", root);
	if (open(path, O_RDONLY) >= 0 || errno != ENOENT)
		return 3;
	return 0;
}

/* hidepid=noaccess: init is listed and can be stat'ed, not entered. */
static int hidden_noaccess(const char *root)
{
	char path[96];
	struct stat st;

	if (listed(root, "1") != 1)
		return 1;
	snprintf(path, sizeof(path), "%s/1", root);
	if (stat(path, &st))
		return 2;
	snprintf(path, sizeof(path), "%s/1/status", root);
	if (open(path, O_RDONLY) >= 0 || errno != EPERM)
		return 3;
	return 0;
}

/* Without hidepid everything is there. */
static int hidden_none(const char *root)
{
	char path[96];
	struct stat st;

	snprintf(path, sizeof(path), "%s/1/status", root);
	return listed(root, "1") == 1 && stat(path, &st) == 0 ? 0 : 1;
}

static void test_mount_options(void)
{
	const char *root = "/tmp/proc2";
	struct stat st;

	CHECK(mkdir(root, 0755) == 0 || errno == EEXIST);
	CHECK(mount("proc", root, "proc", 0, "hidepid=invisible") == 0);
	CHECK_EQ(as_user(hidden_invisible, root), 0);
	/* The mount table shows the options, through /proc/mounts too. */
	static char table[8192];
	ssize_t n = read_file("/proc/mounts", table, sizeof(table) - 1);
	table[n > 0 ? n : 0] = '\0';
	char *line = strstr(table, "proc /tmp/proc2 proc ");
	CHECK(line != NULL);
	if (line) {
		*strchrnul(line, '\n') = '\0';
		CHECK(strstr(line, ",hidepid=invisible") != NULL);
	}
	/* Naming only gid keeps hidepid; a member of the group sees all. */
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "gid=1000") == 0);
	CHECK_EQ(as_user(hidden_none, root), 0);
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "gid=0") == 0);
	CHECK_EQ(as_user(hidden_invisible, root), 0);
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "hidepid=1") == 0);
	CHECK_EQ(as_user(hidden_noaccess, root), 0);
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "hidepid=off") == 0);
	CHECK_EQ(as_user(hidden_none, root), 0);
	/* Only traceable processes exist at all; the group makes no
	 * exception. */
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "hidepid=ptraceable,gid=1000") == 0);
	CHECK_EQ(as_user(hidden_ptraceable, root), 0);
	CHECK(mount("proc", root, "proc", MS_REMOUNT, "hidepid=off") == 0);
	/* The main mount never saw any of it. */
	CHECK_EQ(as_user(hidden_none, "/proc"), 0);
	CHECK(umount(root) == 0);

	CHECK_ERR(mount("proc", root, "proc", 0, "hidepid=3"), EINVAL);
	CHECK_ERR(mount("proc", root, "proc", 0, "subset=pid,sys"), EINVAL);
	CHECK(mount("proc", root, "proc", 0, "subset=pid") == 0);
	CHECK_EQ(listed(root, "sys"), 0);
	CHECK_EQ(listed(root, "self"), 1);
	CHECK_EQ(listed(root, "1"), 1);
	CHECK_ERR(stat("/tmp/proc2/sys", &st), ENOENT);
	CHECK(stat("/tmp/proc2/self/fd", &st) == 0);
	CHECK(umount(root) == 0);
	CHECK(rmdir(root) == 0);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "undumpable"))
		return undumpable_checks();
	test_links();
	test_cmdline_environ(argc, argv);
	test_cmdline_title(argc, argv);
	test_auxv();
	test_fd();
	test_fd_positions();
	test_map_files();
	test_task_dir();
	test_task_resume();
	test_mem();
	test_attributes();
	test_security_attrs();
	test_undumpable();
	test_root_nlink();
	test_mount_options();
	return utest_result();
}
