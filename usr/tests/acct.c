/* Process accounting: with acct(2) pointed at a file, each ending process
 * appends its 64-byte record (command, exit code, flags, ids, times), even
 * one whose file-size limit is below the file's size; switching to another
 * file or off writes the caller's own last record to the old file; bad
 * files and callers without the accounting capability are refused, and
 * the tunables read as three integers. A process of a child pid namespace
 * with its own file is recorded in both files, each with its own pids. The
 * 32-bit entry is the same call; a file system reporting no size never
 * pauses accounting, and unmounting the file's mount switches it off. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <uapi/korvu/acct.h>

#include "utest.h"

#define FILE1 "/tmp/acct.1"
#define FILE2 "/tmp/acct.2"
#define FILE3 "/tmp/acct.3"

static long sys_acct(const char *name) { return syscall(SYS_acct, name); }

/* The 32-bit entry, number 51; its argument must lie below 4 GiB. */
static char devnull32[] = "/dev/null";
static long int80_acct(const char *name)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(51L), "b"((long)(uintptr_t)name) : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

static int make_file(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);

	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}

/* The records of a file; their count, or -1. */
static int read_records(const char *path, struct acct_v3 *recs, int max)
{
	int fd = open(path, O_RDONLY);
	struct stat st;

	if (fd < 0 || fstat(fd, &st))
		return -1;
	CHECK_EQ(st.st_size % sizeof(struct acct_v3), 0);
	int n = (int)read(fd, recs, max * sizeof(*recs));
	close(fd);
	return n < 0 ? -1 : n / (int)sizeof(*recs);
}

static const struct acct_v3 *find_pid(const struct acct_v3 *recs, int n, pid_t pid)
{
	for (int i = 0; i < n; i++)
		if ((pid_t)recs[i].ac_pid == pid)
			return &recs[i];
	return NULL;
}

static unsigned long comp_value(comp_t c) { return (unsigned long)(c & 0x1fff) << (3 * (c >> 13)); }

/* How each child ends. */
enum end { EXIT_PLAIN, EXIT_KILLED, EXIT_SMALL_FSIZE, EXIT_AFTER_CPU };

static const struct child_case {
	const char *comm;
	enum end how;
	int code;	/* the exit status as wait reports it */
	int flags;	/* of ac_flag, among AFORK | AXSIG */
	int min_cpu;	/* user and system time at least, 1/100 s */
} cases[] = {
	{"acct-exit7", EXIT_PLAIN, 7 << 8, AFORK},
	{"acct-killed", EXIT_KILLED, SIGKILL, AFORK | AXSIG},
	/* Its limit is below what the file already holds. */
	{"acct-fsize", EXIT_SMALL_FSIZE, 3 << 8, AFORK},
	/* 0.3 s of its own CPU time, of which the record holds what the ticks
	 * sampled: a guest processor the host holds back takes one tick for
	 * several periods, so only some of it is sure to be there. */
	{"acct-cpu", EXIT_AFTER_CPU, 0, AFORK, 1},
};
#define NCASES ((int)(sizeof(cases) / sizeof(cases[0])))

static pid_t run_child(const struct child_case *c)
{
	pid_t pid = fork();

	if (pid)
		return pid;
	prctl(PR_SET_NAME, c->comm);
	switch (c->how) {
	case EXIT_PLAIN:
		_exit(7);
	case EXIT_KILLED:
		kill(getpid(), SIGKILL);
		pause();
		_exit(1);
	case EXIT_SMALL_FSIZE: {
		struct rlimit rl = {.rlim_cur = 16, .rlim_max = 16};
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &rl);
		_exit(3);
	}
	case EXIT_AFTER_CPU: {
		struct timespec t;
		volatile unsigned long spin = 0;
		do {
			for (int i = 0; i < 100000; i++)
				spin++;
			clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
		} while (t.tv_sec * 1000 + t.tv_nsec / 1000000 < 300);
		_exit(0);
	}
	}
	_exit(1);
}

/* Without the accounting capability both forms are refused. */
static void unprivileged(void)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		CHECK_ERR(sys_acct(FILE1), EPERM);
		CHECK_ERR(sys_acct(NULL), EPERM);
		CHECK_EQ(int80_acct(NULL), -EPERM);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

static const struct acct_v3 *find_comm(const struct acct_v3 *recs, int n, const char *comm)
{
	for (int i = 0; i < n; i++)
		if (!strncmp(recs[i].ac_comm, comm, sizeof(recs[i].ac_comm)))
			return &recs[i];
	return NULL;
}

/* A child pid namespace with its own file while the parent namespace
 * accounts to FILE1: a process ending in the child gets a record in each
 * file, each with the pids of its own namespace; the end of the child
 * namespace switches its file off with the last record of its init. */
static void child_namespace(void)
{
	static struct acct_v3 inner[16], outer_recs[64];
	int status;

	CHECK_EQ(make_file(FILE3), 0);
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID))
			_exit(100);
		pid_t init = fork();
		if (init == 0) {
			prctl(PR_SET_NAME, "acct-nsinit");
			if (sys_acct(FILE3))
				_exit(101);
			pid_t kid = fork();
			if (kid == 0) {
				prctl(PR_SET_NAME, "acct-nskid");
				_exit(5);
			}
			if (waitpid(kid, &status, 0) != kid || status != 5 << 8)
				_exit(102);
			_exit(0);
		}
		if (waitpid(init, &status, 0) != init)
			_exit(103);
		/* The namespace's init, by its pid here. */
		_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 104);
	}
	CHECK_EQ(waitpid(outer, &status, 0), outer);
	CHECK_EQ(status, 0);

	int ni = read_records(FILE3, inner, 16);
	CHECK_EQ(ni, 3); /* the child, init ending, init switching off */
	const struct acct_v3 *kid = find_comm(inner, ni, "acct-nskid");
	CHECK(kid != NULL);
	if (kid) {
		CHECK_EQ(kid->ac_pid, 2);
		CHECK_EQ(kid->ac_ppid, 1);
		CHECK_EQ(kid->ac_exitcode, 5 << 8);
	}
	if (ni == 3) {
		CHECK_EQ(inner[1].ac_pid, 1);
		CHECK_EQ(inner[1].ac_ppid, 0); /* its parent is outside */
		CHECK_EQ(strcmp(inner[2].ac_comm, "acct-nsinit"), 0);
	}

	int no = read_records(FILE1, outer_recs, 64);
	const struct acct_v3 *okid = find_comm(outer_recs, no, "acct-nskid");
	const struct acct_v3 *oinit = find_comm(outer_recs, no, "acct-nsinit");
	CHECK(okid != NULL && oinit != NULL);
	if (okid && oinit) {
		CHECK(okid->ac_pid > 2);
		CHECK_EQ(okid->ac_ppid, oinit->ac_pid);
		CHECK_EQ((pid_t)oinit->ac_ppid, outer);
		CHECK_EQ(okid->ac_exitcode, 5 << 8);
	}
	CHECK(find_pid(outer_recs, no, outer) != NULL);
	unlink(FILE3);
}

/* Space is examined at every record when the interval is 0. On a file
 * system that reports no size, every record is still written. Unmounting
 * the file's mount switches accounting off and writes one last record,
 * the unmounting task's; the file is read back through a second mount of
 * the same file system. */
static void sizeless_file_system(void)
{
	static struct acct_v3 recs[16];
	pid_t kids[3];
	int status;

	mkdir("/tmp/acct.ram", 0700);
	mkdir("/tmp/acct.bind", 0700);
	CHECK_EQ(mount("none", "/tmp/acct.ram", "ramfs", 0, NULL), 0);
	CHECK_EQ(mount("/tmp/acct.ram", "/tmp/acct.bind", NULL, MS_BIND, NULL), 0);
	CHECK_EQ(make_file("/tmp/acct.ram/f"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/acct", "4 2 0"), 0);
	CHECK_EQ(sys_acct("/tmp/acct.ram/f"), 0);
	for (int i = 0; i < 3; i++) {
		kids[i] = run_child(&cases[0]);
		CHECK_EQ(waitpid(kids[i], &status, 0), kids[i]);
	}
	CHECK_EQ(umount("/tmp/acct.ram"), 0);
	pid_t late = run_child(&cases[0]);
	CHECK_EQ(waitpid(late, &status, 0), late);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/acct", "4 2 30"), 0);

	int n = read_records("/tmp/acct.bind/f", recs, 16);
	CHECK_EQ(n, 4); /* three children, then the unmounting task's */
	for (int i = 0; i < 3; i++)
		CHECK(find_pid(recs, n > 0 ? n : 0, kids[i]) != NULL);
	if (n == 4)
		CHECK_EQ((pid_t)recs[3].ac_pid, getpid());
	CHECK_EQ(sys_acct(NULL), 0);
	CHECK_EQ(umount("/tmp/acct.bind"), 0);
	rmdir("/tmp/acct.ram");
	rmdir("/tmp/acct.bind");
}

int main(void)
{
	static struct acct_v3 recs[64];
	char self[16] = {0};
	pid_t pids[NCASES];
	int status;

	utest_need_proc();
	prctl(PR_GET_NAME, self);

	/* The tunables: resume, suspend (percent) and the check interval. */
	{
		char buf[64] = {0};
		int r = -1, s = -1, t = -1;
		CHECK(utest_read_file("/proc/sys/kernel/acct", buf, sizeof(buf)) > 0);
		CHECK_EQ(sscanf(buf, "%d %d %d", &r, &s, &t), 3);
		CHECK_EQ(r, 4);
		CHECK_EQ(s, 2);
		CHECK_EQ(t, 30);
	}

	/* Files that cannot hold records. */
	unlink("/tmp/acct.none");
	CHECK_ERR(sys_acct("/tmp/acct.none"), ENOENT);
	CHECK_ERR(sys_acct("/dev/null"), EACCES);
	CHECK_ERR(sys_acct((const char *)1), EFAULT);
	CHECK_EQ(sys_acct(NULL), 0); /* off while off */
	CHECK_EQ(int80_acct(devnull32), -EACCES);
	CHECK_EQ(int80_acct(NULL), 0);
	unprivileged();

	CHECK_EQ(make_file(FILE1), 0);
	CHECK_EQ(make_file(FILE2), 0);
	CHECK_EQ(sys_acct(FILE1), 0);
	time_t before = time(NULL);
	for (int i = 0; i < NCASES; i++) {
		pids[i] = run_child(&cases[i]);
		CHECK_EQ(waitpid(pids[i], &status, 0), pids[i]);
		CHECK_EQ(status, cases[i].code);
	}
	child_namespace();
	/* Switching to another file writes the caller's last record to the
	 * old one before it is closed. */
	CHECK_EQ(sys_acct(FILE2), 0);
	int n1 = read_records(FILE1, recs, 64);
	CHECK(n1 >= NCASES + 1);
	if (n1 >= 1) {
		const struct acct_v3 *last = &recs[n1 - 1];
		CHECK_EQ(strcmp(last->ac_comm, self), 0);
		CHECK_EQ((pid_t)last->ac_pid, getpid());
		CHECK_EQ(last->ac_flag & AFORK, 0);
	}
	for (int i = 0; i < NCASES; i++) {
		const struct child_case *c = &cases[i];
		const struct acct_v3 *r = find_pid(recs, n1 > 0 ? n1 : 0, pids[i]);
		if (!r) {
			fprintf(stderr, "acct: no record of %s (pid %d)\n", c->comm, pids[i]);
			utest_failures++;
			continue;
		}
		CHECK_EQ(r->ac_version, ACCT_VERSION);
		CHECK_EQ(strncmp(r->ac_comm, c->comm, sizeof(r->ac_comm)), 0);
		CHECK_EQ(r->ac_comm[sizeof(r->ac_comm) - 1], 0);
		CHECK_EQ(r->ac_exitcode, c->code);
		CHECK_EQ(r->ac_flag & (AFORK | AXSIG | ACORE), c->flags);
		CHECK_EQ(r->ac_uid, 0);
		CHECK_EQ(r->ac_gid, 0);
		CHECK_EQ((pid_t)r->ac_ppid, getpid());
		CHECK(r->ac_btime + 2 >= (uint32_t)before && r->ac_btime <= (uint32_t)time(NULL));
		/* A child that ran a moment: well under ten seconds (1000 in
		 * 1/100 s), as a float's bits. */
		float et;
		memcpy(&et, &r->ac_etime, sizeof(et));
		CHECK(et >= 0 && et < 1000);
		CHECK(r->ac_mem > 0);
		CHECK(comp_value(r->ac_utime) + comp_value(r->ac_stime) >= (unsigned long)c->min_cpu);
		CHECK_EQ(r->ac_io, 0);
		CHECK_EQ(r->ac_swaps, 0);
	}

	/* Accounting goes on in the second file, then stops. */
	pid_t late = run_child(&cases[0]);
	CHECK_EQ(waitpid(late, &status, 0), late);
	CHECK_EQ(sys_acct(NULL), 0);
	int n2 = read_records(FILE2, recs, 64);
	CHECK_EQ(n2, 2); /* the child's, then the caller's at switching off */
	if (n2 == 2) {
		CHECK_EQ((pid_t)recs[0].ac_pid, late);
		CHECK_EQ(recs[0].ac_exitcode, 7 << 8);
		CHECK_EQ((pid_t)recs[1].ac_pid, getpid());
	}
	pid_t after = run_child(&cases[0]);
	CHECK_EQ(waitpid(after, &status, 0), after);
	CHECK_EQ(read_records(FILE2, recs, 64), 2);
	CHECK_EQ(read_records(FILE1, recs, 64), n1);

	sizeless_file_system();
	unlink(FILE1);
	unlink(FILE2);
	printf("acct: %d records in the first file, %d failures\n", n1, utest_failures);
	return utest_result();
}
