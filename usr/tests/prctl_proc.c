/* prctl and the per-process files it shows through: PR_SET_NAME in comm
 * and status (and comm written back), timer slack in timerslack_ns and
 * applied to nanosleep,
 * PR_SET_PDEATHSIG firing, refused arguments as a table; /proc/self/maps
 * with its exact columns, limits against getrlimit, oom_score_adj round
 * trips and refuses lowering without privilege, and an unprivileged
 * opener refused (EACCES) on maps, smaps, mem and environ of root's
 * processes; kernel.ns_last_pid steers the next fork's number; the kernel
 * stacks of the reader and of a sleeping and a stopped child. Needs root
 * and /proc. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/prctl.h>

#include "utest.h"

#define prctl(...) syscall(SYS_prctl, __VA_ARGS__)

static ssize_t read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t total = 0, n;

	if (fd < 0)
		return -1;
	while ((size_t)total < size - 1 && (n = read(fd, buf + total, size - 1 - (size_t)total)) > 0)
		total += n;
	close(fd);
	buf[total < 0 ? 0 : total] = '\0';
	return total;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static void test_name(void)
{
	char buf[4096], name[16];

	CHECK_EQ(prctl(PR_SET_NAME, (unsigned long)"utest-renamed-long-name", 0, 0, 0), 0);
	CHECK_EQ(prctl(PR_GET_NAME, (unsigned long)name, 0, 0, 0), 0);
	/* Cut to fifteen bytes. */
	CHECK(!strcmp(name, "utest-renamed-l"));
	CHECK(read_file("/proc/self/comm", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "utest-renamed-l\n"));
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "Name:\tutest-renamed-l\n", 22));

	/* Written back through the file, exactly as written. */
	CHECK_EQ(write_file("/proc/self/comm", "via-comm"), 0);
	CHECK_EQ(prctl(PR_GET_NAME, (unsigned long)name, 0, 0, 0), 0);
	CHECK(!strcmp(name, "via-comm"));
	/* Another process's thread may not be renamed. */
	CHECK_EQ(write_file("/proc/1/comm", "nope"), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(prctl(PR_SET_NAME, (unsigned long)"prctl_proc", 0, 0, 0), 0);
}

static long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* The longest of eight 1 ms sleeps, in milliseconds. */
static long long longest_sleep(void)
{
	long long longest = 0;

	for (int i = 0; i < 8; i++) {
		struct timespec d = {0, 1000000};
		long long start = now_ms();

		nanosleep(&d, NULL);
		if (now_ms() - start > longest)
			longest = now_ms() - start;
	}
	return longest;
}

/* A sleep's timer may fire anywhere within the slack after its time:
 * with high-resolution timers and nothing else to wake the processor,
 * a 1 ms sleep with half a second of slack takes up to half a second,
 * and with a slack of 1 ns it takes about 1 ms. Only the long side is
 * asserted: other events may end any sleep early, but none makes a
 * sleep without slack last longer. */
static void test_slack_applied(void)
{
	struct timespec res;

	CHECK_EQ(clock_getres(CLOCK_MONOTONIC, &res), 0);
	if (res.tv_sec || res.tv_nsec != 1) {
		fprintf(stderr, "timer slack: no high-resolution timers, nothing to show\n");
		return;
	}
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 500000000, 0, 0, 0), 0);
	long long slow = longest_sleep();
	if (slow < 100) {
		fprintf(stderr, "timer slack of 500 ms: the longest 1 ms sleep took %lld ms\n", slow);
		utest_failures++;
	}
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0), 0);
}

static void test_timerslack(void)
{
	char buf[64];

	long def = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
	CHECK_EQ(def, 50000);
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0), 0);
	CHECK_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
	CHECK(read_file("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_EQ(write_file("/proc/self/timerslack_ns", "12345"), 0);
	CHECK_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 12345);
	/* 0 goes back to the default. */
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0), 0);
	CHECK_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), def);
	test_slack_applied();
}

/* A grandchild asks for SIGUSR1 when its parent dies, and gets it. */
static void test_pdeathsig(void)
{
	int fds[2], status;
	char c = 0;

	CHECK_EQ(pipe(fds), 0);
	pid_t middle = fork();
	if (middle == 0) {
		pid_t child = fork();
		if (child == 0) {
			sigset_t set;
			int sig = 0;

			sigemptyset(&set);
			sigaddset(&set, SIGUSR1);
			sigprocmask(SIG_BLOCK, &set, NULL);
			if (prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0))
				_exit(1);
			int got = -1;
			if (prctl(PR_GET_PDEATHSIG, (unsigned long)&got, 0, 0, 0) || got != SIGUSR1)
				_exit(2);
			/* Tell the middle process to die, then wait for the signal. */
			if (write(fds[1], "x", 1) != 1)
				_exit(3);
			sigwait(&set, &sig);
			c = sig == SIGUSR1 ? 'y' : 'n';
			if (write(fds[1], &c, 1) != 1)
				_exit(4);
			_exit(0);
		}
		char x;
		if (read(fds[0], &x, 1) != 1)
			_exit(5);
		_exit(0);
	}
	CHECK_EQ(waitpid(middle, &status, 0), middle);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fds[1]);
	CHECK_EQ(read(fds[0], &c, 1), 1);
	CHECK_EQ(c, 'y');
	close(fds[0]);
}

static void test_refused_arguments(void)
{
	static const struct {
		int option;
		unsigned long a2, a3, a4, a5;
		int err;
	} cases[] = {
		{PR_SET_PDEATHSIG, 65, 0, 0, 0, EINVAL},
		{PR_SET_DUMPABLE, 2, 0, 0, 0, EINVAL},
		{PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, EINVAL},
		{PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, EINVAL},
		{PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, EINVAL},
		{PR_SET_TIMING, 1, 0, 0, 0, EINVAL},
		{PR_GET_THP_DISABLE, 1, 0, 0, 0, EINVAL},
		{PR_SET_THP_DISABLE, 1, 1, 0, 0, EINVAL},
		{PR_MCE_KILL, 9, 0, 0, 0, EINVAL},
		{PR_MCE_KILL_GET, 1, 0, 0, 0, EINVAL},
		{PR_SET_SECCOMP, 7, 0, 0, 0, EINVAL},
		{PR_GET_NAME, 1, 0, 0, 0, EFAULT},
		{PR_SET_NAME, 1, 0, 0, 0, EFAULT},
		{PR_GET_PDEATHSIG, 8, 0, 0, 0, EFAULT},
		{0x7fff, 0, 0, 0, 0, EINVAL},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long r = prctl(cases[i].option, cases[i].a2, cases[i].a3, cases[i].a4, cases[i].a5);
		if (r != -1 || errno != cases[i].err) {
			fprintf(stderr, "prctl(%d, %lu, %lu) gave %ld errno %d, wanted errno %d\n", cases[i].option,
				cases[i].a2, cases[i].a3, r, errno, cases[i].err);
			utest_failures++;
		}
	}
	CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
	CHECK_EQ(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
}

/* The maps line of the area holding addr, or NULL. */
static char *maps_line(char *maps, unsigned long addr, char *line, size_t size)
{
	for (char *p = maps; *p;) {
		char *nl = strchr(p, '\n');
		unsigned long start, end;

		if (!nl)
			break;
		if (sscanf(p, "%lx-%lx", &start, &end) == 2 && start <= addr && addr < end) {
			size_t n = (size_t)(nl - p);
			if (n >= size)
				n = size - 1;
			memcpy(line, p, n);
			line[n] = '\0';
			return line;
		}
		p = nl + 1;
	}
	return NULL;
}

static void test_maps(const char *self)
{
	static char maps[65536];
	char line[512], want[512];
	unsigned long start, end, off, ino;
	unsigned int major, minor;
	char perms[5], path[256];
	int stack_var = 0;

	void *anon = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(anon != MAP_FAILED);
	/* The heap: what brk set up past the program. */
	unsigned long brk0 = (unsigned long)syscall(SYS_brk, 0);
	CHECK_EQ(syscall(SYS_brk, brk0 + 8192), brk0 + 8192);
	CHECK(read_file("/proc/self/maps", maps, sizeof(maps)) > 0);

	/* The anonymous area: no name, the header's trailing space, exactly. */
	CHECK(maps_line(maps, (unsigned long)anon, line, sizeof(line)) != NULL);
	snprintf(want, sizeof(want), "%08lx-%08lx rw-p 00000000 00:00 0 ", (unsigned long)anon,
		 (unsigned long)anon + 3 * 4096);
	if (strcmp(line, want)) {
		fprintf(stderr, "anonymous area: '%s', wanted '%s'\n", line, want);
		utest_failures++;
	}

	/* The program's text: r-x, its path at column 73. */
	CHECK(maps_line(maps, (unsigned long)test_maps, line, sizeof(line)) != NULL);
	CHECK_EQ(sscanf(line, "%lx-%lx %4s %lx %x:%x %lu %255s", &start, &end, perms, &off, &major, &minor, &ino,
			path),
		 8);
	CHECK(!strcmp(perms, "r-xp"));
	CHECK(ino != 0);
	CHECK(strlen(line) > 73 && line[72] == ' ' && line[73] == '/');
	char real[256];
	CHECK(realpath(self, real) != NULL);
	CHECK(!strcmp(path, real));

	CHECK(maps_line(maps, brk0, line, sizeof(line)) != NULL);
	CHECK(strstr(line, " [heap]") != NULL);
	CHECK(maps_line(maps, (unsigned long)&stack_var, line, sizeof(line)) != NULL);
	CHECK(strstr(line, " [stack]") != NULL);
	CHECK(strstr(maps, " [vdso]\n") != NULL);

	/* smaps: the same header, then the sizes of the area. */
	static char smaps[262144];
	CHECK(read_file("/proc/self/smaps", smaps, sizeof(smaps)) > 0);
	((volatile char *)anon)[0] = 1;
	CHECK(read_file("/proc/self/smaps", smaps, sizeof(smaps)) > 0);
	char *rec = strstr(smaps, want);
	CHECK(rec != NULL);
	if (rec) {
		CHECK(strstr(rec, "\nSize:                 12 kB\n") != NULL);
		CHECK(strstr(rec, "\nKernelPageSize:        4 kB\n") != NULL);
		CHECK(strstr(rec, "\nRss:                   4 kB\n") != NULL);
		CHECK(strstr(rec, "\nAnonymous:             4 kB\n") != NULL);
		CHECK(strstr(rec, "\nVmFlags: rd wr mr mw me ") != NULL);
	}
	/* The page map: the touched page present, exclusive and anonymous,
	 * with its frame shown to root; the untouched ones empty but for
	 * the soft-dirty bit of a new area. */
	uint64_t pm[3] = {1, 1, 1};
	int pfd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK_EQ(pread(pfd, pm, sizeof(pm), (off_t)((uintptr_t)anon / 4096 * 8)), sizeof(pm));
	CHECK_EQ(pm[0] >> 63, 1);
	CHECK_EQ((pm[0] >> 56) & 1, 1);
	CHECK_EQ((pm[0] >> 61) & 1, 0);
	CHECK((pm[0] & ((1ULL << 55) - 1)) != 0);
	CHECK_EQ(pm[1], 1ULL << 55);
	CHECK_EQ(pm[2], 1ULL << 55);
	/* Only whole entries. */
	CHECK_ERR(pread(pfd, pm, 4, 0), EINVAL);
	close(pfd);
	CHECK(read_file("/proc/self/smaps_rollup", smaps, sizeof(smaps)) > 0);
	CHECK(strstr(smaps, "---p 00000000 00:00 0") != NULL);
	CHECK(strstr(smaps, " [rollup]\nRss:") != NULL);
	munmap(anon, 3 * 4096);
}

static void test_limits(void)
{
	static const char *const names[] = {
		"Max cpu time",	      "Max file size",	 "Max data size",	"Max stack size",
		"Max core file size", "Max resident set", "Max processes",	"Max open files",
		"Max locked memory",  "Max address space", "Max file locks",	"Max pending signals",
		"Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout",
	};
	char buf[8192];
	struct rlimit rl = {.rlim_cur = 1234, .rlim_max = RLIM_INFINITY};

	CHECK_EQ(setrlimit(RLIMIT_CORE, &rl), 0);
	CHECK(read_file("/proc/self/limits", buf, sizeof(buf)) > 0);
	static const char header[] = "Limit                     Soft Limit           Hard Limit           Units     \n";
	CHECK(!strncmp(buf, header, strlen(header)));
	char *p = strchr(buf, '\n');
	for (int i = 0; i < 16 && p; i++) {
		char want[128], soft[32], hard[32];
		struct rlimit r;

		p++;
		CHECK_EQ(getrlimit(i, &r), 0);
		if (r.rlim_cur == RLIM_INFINITY)
			snprintf(soft, sizeof(soft), "unlimited");
		else
			snprintf(soft, sizeof(soft), "%lu", (unsigned long)r.rlim_cur);
		if (r.rlim_max == RLIM_INFINITY)
			snprintf(hard, sizeof(hard), "unlimited");
		else
			snprintf(hard, sizeof(hard), "%lu", (unsigned long)r.rlim_max);
		snprintf(want, sizeof(want), "%-25s %-20s %-20s ", names[i], soft, hard);
		if (strncmp(p, want, strlen(want))) {
			fprintf(stderr, "limits row %d: '%.80s', wanted '%s'\n", i, p, want);
			utest_failures++;
		}
		p = strchr(p, '\n');
	}
	CHECK(strstr(buf, "Max core file size        1234                 unlimited            bytes     \n"));
	rl.rlim_cur = 0;
	setrlimit(RLIMIT_CORE, &rl);
}

static void test_oom_score_adj(void)
{
	char buf[32];
	int status;

	CHECK_EQ(write_file("/proc/self/oom_score_adj", "-200"), 0);
	CHECK(read_file("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "-200\n"));
	/* The legacy file on its own scale: -200 * 17 / 1000. */
	CHECK(read_file("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "-3\n"));
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "1001"), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "300"), 0);

	pid_t pid = fork();
	if (pid == 0) {
		/* An ordinary user's process: dumpable again after the change. */
		if (setgid(1000) || setuid(1000) || prctl(PR_SET_DUMPABLE, 1, 0, 0, 0))
			_exit(100);
		/* Raising is free; going below what root left is not. */
		if (write_file("/proc/self/oom_score_adj", "500"))
			_exit(1);
		if (write_file("/proc/self/oom_score_adj", "100") == 0 || errno != EACCES)
			_exit(2);
		if (read_file("/proc/self/oom_score_adj", buf, sizeof(buf)) <= 0 || strcmp(buf, "500\n"))
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "0"), 0);
}

/* An unprivileged opener may not look into a root process's memory. */
static void test_unprivileged_refused(void)
{
	static const char *const files[] = {"maps", "smaps", "smaps_rollup", "mem", "environ", "pagemap"};
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		char path[64];
		int bad = 0;

		/* An ordinary user's process: dumpable again after the change. */
		if (setgid(1000) || setuid(1000) || prctl(PR_SET_DUMPABLE, 1, 0, 0, 0))
			_exit(100);
		for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
			snprintf(path, sizeof(path), "/proc/1/%s", files[i]);
			errno = 0;
			int fd = open(path, O_RDONLY);
			if (fd >= 0 || errno != EACCES) {
				fprintf(stderr, "open %s: fd %d errno %d\n", path, fd, errno);
				bad++;
			}
		}
		/* Its own are fine, but frame numbers stay hidden. */
		int fd = open("/proc/self/maps", O_RDONLY);
		if (fd < 0) {
			fprintf(stderr, "open /proc/self/maps: errno %d\n", errno);
			bad++;
		}
		uint64_t entry = 0;
		fd = open("/proc/self/pagemap", O_RDONLY);
		if (fd < 0 || pread(fd, &entry, 8, (off_t)((uintptr_t)&entry / 4096 * 8)) != 8 || entry >> 63 != 1 ||
		    (entry & ((1ULL << 55) - 1)) != 0) {
			fprintf(stderr, "own pagemap entry %#llx\n", (unsigned long long)entry);
			bad++;
		}
		_exit(bad);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* The state letter of /proc/PID/stat, or 0. */
static char task_state(pid_t pid)
{
	char path[64], buf[256], *paren;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	if (read_file(path, buf, sizeof(buf)) <= 0 || !(paren = strrchr(buf, ')')))
		return 0;
	return paren[2];
}

/* The reader's own kernel stack: one "[<0>] symbol+offset/size" line per
 * frame, the read path among them. Another task's, once it sleeps or is
 * stopped, names where it waits and not the scheduler. */
static void test_stack(void)
{
	static const struct {
		int stop;
		char state;
		const char *frame;
	} cases[] = {
		{0, 'S', "sys_pause"},
		{1, 'T', "do_signal_stop"},
	};
	static char buf[8192];
	char path[64];

	CHECK(read_file("/proc/self/stack", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "[<0>] ", 6));
	CHECK(strstr(buf, "seq_read") != NULL);
	CHECK(strchr(buf, '+') != NULL);

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();

		if (pid == 0) {
			for (;;)
				pause();
		}
		CHECK(pid > 0);
		if (cases[i].stop)
			kill(pid, SIGSTOP);
		/* A minute for the child to get there on a loaded host. */
		for (int n = 0; n < 6000 && task_state(pid) != cases[i].state; n++)
			usleep(10000);
		CHECK_EQ(task_state(pid), cases[i].state);
		snprintf(path, sizeof(path), "/proc/%d/stack", (int)pid);
		/* The state reads S or T before the child has switched away,
		 * and a task still on a processor is not walked: its stack
		 * reads empty until it is off. */
		ssize_t len = 0;
		for (int n = 0; n < 6000 && (len = read_file(path, buf, sizeof(buf))) == 0; n++)
			usleep(10000);
		CHECK(len > 0);
		if (!strstr(buf, cases[i].frame) || strstr(buf, "__schedule")) {
			fprintf(stderr, "stack of a task in state %c:\n%s", cases[i].state, buf);
			CHECK(0);
		}
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
	}
}

/* A checkpoint tool sets the last number handed out; the next fork gets
 * the one after it. Others may read it but not write it. */
static void test_ns_last_pid(void)
{
	char buf[32];
	int status;

	CHECK_EQ(write_file("/proc/sys/kernel/ns_last_pid", "5000"), 0);
	CHECK(read_file("/proc/sys/kernel/ns_last_pid", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "5000\n"));
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	CHECK_EQ(pid, 5001);
	waitpid(pid, &status, 0);
	CHECK_EQ(write_file("/proc/sys/kernel/ns_last_pid", "-1"), -1);
	CHECK_EQ(errno, EINVAL);

	pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		_exit(write_file("/proc/sys/kernel/ns_last_pid", "7000") == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char **argv)
{
	utest_need_proc();
	test_name();
	test_timerslack();
	test_pdeathsig();
	test_refused_arguments();
	test_maps(argv[0]);
	test_limits();
	test_oom_score_adj();
	test_unprivileged_refused();
	test_ns_last_pid();
	test_stack();
	return utest_result();
}
