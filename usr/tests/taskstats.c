/* Task statistics over the "TASKSTATS" generic netlink family.
 * - A query for a sleeping child forked while delay accounting is on
 *   gives its record: identity, name, nice value, flags, start time,
 *   executable, memory peaks, context switches, run-time figures and the
 *   write-protect copies it made after a fork (count and delay). A child
 *   forked with accounting off has run-time figures but no delays.
 * - Refusals: no attribute, unknown ids, bad processor lists, a caller
 *   without CAP_NET_ADMIN; a control-group query with a descriptor that
 *   is not open answers nothing, one of a plain file EINVAL.
 * - A socket registered (twice) for every processor gets one record per
 *   exit: a single-threaded child's with its exit code and the
 *   last-of-group flag; for a two-threaded one the thread's alone, then
 *   the leader's with the group's sum, which a query of the zombie
 *   group repeats byte for byte. A second listener gets its own copy,
 *   and once it closes, the first is still served. Deregistered, the
 *   socket hears of no more exits. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <uapi/korvu/taskstats.h>

#include "nltest.h"
#include "utest.h"

#define DELAYACCT "/proc/sys/kernel/task_delayacct"
#define PAGES 64
#define CAP_NET_ADMIN 12

static unsigned short fam;
static char buf[65536];

/* A request with room for the longest processor list tried. */
union big_req {
	struct genl_req r;
	char room[NLMSG_LENGTH(GENL_HDRLEN) + 50000];
};

static union big_req req;

static int ts_talk(int fd, unsigned char cmd, int attr, const void *data, unsigned short len, unsigned short flags)
{
	genl_req_init(&req.r, fam, cmd, flags);
	if (attr)
		nl_put_attr(&req.r.nlh, (unsigned short)attr, data, len);
	return genl_talk(fd, &req.r, buf, sizeof(buf));
}

static int ts_query(int fd, int attr, uint32_t id) { return ts_talk(fd, TASKSTATS_CMD_GET, attr, &id, 4, 0); }

/* Registers or deregisters fd's port for the processors of list; the
 * acknowledgement's error. */
static int ts_cpumask(int fd, int attr, const char *list)
{
	return ts_talk(fd, TASKSTATS_CMD_GET, attr, list, (unsigned short)strlen(list), NLM_F_ACK);
}

/* The record of the nest of type aggr in a message, with the id beside
 * it; 0 when the nest or its parts are missing. */
static int ts_record(const struct nlmsghdr *nlh, int aggr, uint32_t *id, struct taskstats *ts)
{
	const struct nlattr *nest = genl_attr(nlh, aggr);

	if (!nest)
		return 0;
	const char *in = (const char *)nest + NLA_HDRLEN;
	int len = nest->nla_len - NLA_HDRLEN;
	const struct nlattr *ida =
		nl_find_attr(in, len, aggr == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID);
	const struct nlattr *st = nl_find_attr(in, len, TASKSTATS_TYPE_STATS);
	if (!ida || !st || st->nla_len != NLA_HDRLEN + sizeof(*ts))
		return 0;
	memcpy(id, (const char *)ida + NLA_HDRLEN, 4);
	memcpy(ts, (const char *)st + NLA_HDRLEN, sizeof(*ts));
	return 1;
}

static int possible_cpus(char *list, size_t size)
{
	long n = sysconf(_SC_NPROCESSORS_CONF);

	if (n <= 1)
		return snprintf(list, size, "0");
	return snprintf(list, size, "0-%ld", n - 1);
}

/* --- Queries --- */

struct child {
	pid_t pid;
	int release; /* a byte each lets the child and its holder go */
};

/* A child named name at nice level nice that touches PAGES pages, forks
 * a holder of them and writes each again (a write-protect copy each),
 * then sleeps until released and exits with 3. */
static struct child spawn(const char *name, int nice_level)
{
	int go[2], ready[2];
	struct child c = {-1, -1};
	char b;

	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	c.pid = fork();
	if (c.pid == 0) {
		char *mem = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		close(go[1]);
		close(ready[0]);
		prctl(PR_SET_NAME, name);
		setpriority(PRIO_PROCESS, 0, nice_level);
		if (mem == MAP_FAILED)
			_exit(1);
		memset(mem, 1, PAGES * 4096);
		pid_t holder = fork();
		if (holder == 0) {
			read(go[0], &b, 1);
			_exit(0);
		}
		memset(mem, 2, PAGES * 4096);
		write(ready[1], "r", 1);
		read(go[0], &b, 1);
		waitpid(holder, NULL, 0);
		_exit(3);
	}
	close(go[0]);
	close(ready[1]);
	CHECK_EQ(read(ready[0], &b, 1), 1);
	close(ready[0]);
	CHECK_EQ(utest_wait_proc_sleeping(c.pid), 0);
	c.release = go[1];
	return c;
}

static void reap(struct child *c, int code)
{
	int status = -1;

	CHECK_EQ(write(c->release, "gg", 2), 2);
	close(c->release);
	CHECK_EQ(waitpid(c->pid, &status, 0), c->pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == code);
}

static void test_query(int fd)
{
	char old[8] = "0";
	struct stat exe;
	struct taskstats ts;
	uint32_t id = 0;
	time_t before = time(NULL);

	CHECK_EQ(stat("/proc/self/exe", &exe), 0);
	CHECK(utest_read_file(DELAYACCT, old, sizeof(old)) > 0);
	CHECK_EQ(utest_write_file(DELAYACCT, "1"), 0);
	struct child on = spawn("ts-measured", 5);
	CHECK_EQ(utest_write_file(DELAYACCT, "0"), 0);
	struct child off = spawn("ts-unmeasured", 0);
	utest_write_file(DELAYACCT, old[0] == '1' ? "1" : "0");

	int n = ts_query(fd, TASKSTATS_CMD_ATTR_PID, (uint32_t)on.pid);
	CHECK(n > 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
	const struct genlmsghdr *g = (const struct genlmsghdr *)NLMSG_DATA(nlh);
	CHECK_EQ(nlh->nlmsg_type, fam);
	CHECK_EQ(nlh->nlmsg_seq, req.r.nlh.nlmsg_seq);
	CHECK_EQ(g->cmd, TASKSTATS_CMD_NEW);
	CHECK_EQ(g->version, TASKSTATS_GENL_VERSION);
	CHECK(genl_attr(nlh, TASKSTATS_TYPE_AGGR_TGID) == NULL);
	CHECK(ts_record(nlh, TASKSTATS_TYPE_AGGR_PID, &id, &ts));
	CHECK_EQ(id, on.pid);
	CHECK_EQ(ts.version, TASKSTATS_VERSION);
	CHECK_EQ(ts.ac_pid, on.pid);
	CHECK_EQ(ts.ac_tgid, on.pid);
	CHECK_EQ(ts.ac_ppid, getpid());
	CHECK_EQ(ts.ac_uid, getuid());
	CHECK_EQ(ts.ac_gid, getgid());
	CHECK(strcmp(ts.ac_comm, "ts-measured") == 0);
	CHECK_EQ(ts.ac_comm[sizeof(ts.ac_comm) - 1], 0);
	CHECK_EQ(ts.ac_nice, 5);
	CHECK_EQ(ts.ac_sched, 0);
	CHECK_EQ(ts.ac_flag, AFORK);
	CHECK_EQ(ts.ac_exitcode, 0);
	CHECK(ts.ac_btime >= before - 1 && ts.ac_btime <= time(NULL));
	CHECK_EQ(ts.ac_btime64, ts.ac_btime);
	CHECK(ts.ac_etime > 0 && ts.ac_etime < (uint64_t)(time(NULL) - before + 2) * 1000000);
	CHECK_EQ(ts.ac_tgetime, ts.ac_etime);
	CHECK_EQ(ts.ac_exe_inode, exe.st_ino);
	CHECK_EQ(ts.ac_exe_dev, (minor(exe.st_dev) & 0xff) | (major(exe.st_dev) << 8) |
				       ((minor(exe.st_dev) & ~0xffu) << 12));
	CHECK(ts.hiwater_rss >= PAGES * 4);
	CHECK(ts.hiwater_vm >= ts.hiwater_rss);
	CHECK(ts.nvcsw >= 1);
	CHECK(ts.cpu_count >= 1);
	CHECK(ts.cpu_run_virtual_total > 0);
	CHECK_EQ(ts.cpu_scaled_run_real_total, ts.cpu_run_real_total);
	CHECK_EQ(ts.ac_utimescaled, ts.ac_utime);
	CHECK(ts.wpcopy_count >= PAGES);
	CHECK(ts.wpcopy_delay_total > 0);
	CHECK_EQ(ts.irq_count, 0);
	CHECK_EQ(ts.irq_delay_total, 0);
	printf("taskstats: child %d: %llu write-protect copies in %llu ns, %llu switches, %llu ns run\n", on.pid,
	       (unsigned long long)ts.wpcopy_count, (unsigned long long)ts.wpcopy_delay_total,
	       (unsigned long long)ts.nvcsw, (unsigned long long)ts.cpu_run_virtual_total);

	CHECK(ts_query(fd, TASKSTATS_CMD_ATTR_PID, (uint32_t)off.pid) > 0);
	CHECK(ts_record((const struct nlmsghdr *)buf, TASKSTATS_TYPE_AGGR_PID, &id, &ts));
	CHECK(strcmp(ts.ac_comm, "ts-unmeasured") == 0);
	CHECK(ts.cpu_count >= 1);
	CHECK_EQ(ts.wpcopy_count, 0);
	CHECK_EQ(ts.wpcopy_delay_total, 0);

	/* A group query of a single-threaded process: its one thread. */
	CHECK(ts_query(fd, TASKSTATS_CMD_ATTR_TGID, (uint32_t)on.pid) > 0);
	nlh = (const struct nlmsghdr *)buf;
	CHECK(genl_attr(nlh, TASKSTATS_TYPE_AGGR_PID) == NULL);
	CHECK(ts_record(nlh, TASKSTATS_TYPE_AGGR_TGID, &id, &ts));
	CHECK_EQ(id, on.pid);
	CHECK_EQ(ts.version, TASKSTATS_VERSION);
	CHECK(ts.nvcsw >= 1 && ts.ac_etime > 0);
	CHECK(ts.wpcopy_count >= PAGES);

	reap(&on, 3);
	reap(&off, 3);
}

/* --- Refusals --- */

static void test_refusals(int fd)
{
	static char longest[49254];
	static const struct {
		int attr;
		const char *list; /* NULL: a 4-byte id */
		uint32_t id;
		int err;
	} cases[] = {
		{0, NULL, 0, -EINVAL},
		{TASKSTATS_CMD_ATTR_PID, NULL, 0x7ffffff0, -ESRCH},
		{TASKSTATS_CMD_ATTR_TGID, NULL, 0x7ffffff0, -ESRCH},
		/* An empty string fails the attribute policy. */
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "", 0, -ERANGE},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "x", 0, -EINVAL},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "2-1", 0, -EINVAL},
		/* Beyond the processor ids there are. */
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "8191", 0, -ERANGE},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, longest, 0, -E2BIG},
		{TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "", 0, -ERANGE},
	};

	memset(longest, '0', sizeof(longest) - 1);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int got = cases[i].list ? ts_cpumask(fd, cases[i].attr, cases[i].list)
					: cases[i].attr ? ts_query(fd, cases[i].attr, cases[i].id)
							: ts_talk(fd, TASKSTATS_CMD_GET, 0, NULL, 0, 0);
		if (got != cases[i].err)
			fprintf(stderr, "refusal case %u: %d, wanted %d\n", i, got, cases[i].err);
		CHECK_EQ(got, cases[i].err);
	}

	/* Control groups: a descriptor not open is answered by the bare
	 * acknowledgement; a plain file is no control-group directory. */
	uint32_t closed = 999;
	CHECK_EQ(ts_talk(fd, CGROUPSTATS_CMD_GET, CGROUPSTATS_CMD_ATTR_FD, &closed, 4, NLM_F_ACK), 0);
	int file = open("/proc/self/exe", O_RDONLY);
	uint32_t ufile = (uint32_t)file;
	CHECK_EQ(ts_talk(fd, CGROUPSTATS_CMD_GET, CGROUPSTATS_CMD_ATTR_FD, &ufile, 4, 0), -EINVAL);
	CHECK_EQ(ts_talk(fd, CGROUPSTATS_CMD_GET, 0, NULL, 0, 0), -EINVAL);
	close(file);

	/* Queries are for administrators of the network. */
	pid_t pid = fork();
	if (pid == 0) {
		utest_failures = 0;
		CHECK_EQ(utest_drop_cap(CAP_NET_ADMIN), 0);
		int f = genl_socket();
		CHECK_EQ(ts_query(f, TASKSTATS_CMD_ATTR_PID, (uint32_t)getpid()), -EPERM);
		_exit(utest_result());
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* --- Exit records --- */

struct exit_msg {
	int nests; /* 1 or 2 */
	uint32_t pid, tgid;
	struct taskstats task, group;
};

#define MAX_EXITS 64

static struct exit_msg exits[MAX_EXITS];
static int nexits;

/* Takes every exit record waiting on fd. Exit records are sent before
 * the parent can see the exit, so after a reap they are all queued. */
static void drain(int fd)
{
	int n;

	nexits = 0;
	while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			struct exit_msg *e = &exits[nexits];
			const struct genlmsghdr *g = (const struct genlmsghdr *)NLMSG_DATA(nlh);

			if (nlh->nlmsg_type != fam || g->cmd != TASKSTATS_CMD_NEW || nexits == MAX_EXITS)
				continue;
			memset(e, 0, sizeof(*e));
			if (!ts_record(nlh, TASKSTATS_TYPE_AGGR_PID, &e->pid, &e->task))
				continue;
			e->nests = 1 + ts_record(nlh, TASKSTATS_TYPE_AGGR_TGID, &e->tgid, &e->group);
			CHECK_EQ(nlh->nlmsg_pid, 0);
			nexits++;
		}
	}
}

/* The drained records of a task: their number, the first in *m. */
static int exits_for(pid_t pid, struct exit_msg *m)
{
	int found = 0;

	for (int i = 0; i < nexits; i++) {
		if (exits[i].pid == (uint32_t)pid && !found++ && m)
			*m = exits[i];
	}
	return found;
}

static int tid_pipe[2];

/* The calling thread's voluntary switches as /proc counts them. */
static long own_voluntary_switches(void)
{
	char buf[2048];
	const char *p;

	if (utest_read_file("/proc/thread-self/status", buf, sizeof(buf)) <= 0 ||
	    !(p = strstr(buf, "\nvoluntary_ctxt_switches:")))
		return -1;
	return strtol(p + strlen("\nvoluntary_ctxt_switches:"), NULL, 10);
}

/* A sleep whose timer fires before the thread reaches the scheduler (its
 * processor held back by the host) gives up nothing, so the thread sleeps
 * until it has given up its processor once. */
static void *short_thread(void *arg)
{
	pid_t tid = (pid_t)syscall(SYS_gettid);
	struct timespec d = {0, 2 * 1000 * 1000};

	for (int i = 0; i < 1000 && own_voluntary_switches() < 1; i++)
		nanosleep(&d, NULL);
	write(tid_pipe[1], &tid, sizeof(tid));
	return arg;
}

/* A child whose second thread ends before it exits with 4; its thread
 * id in *tid. */
static pid_t two_threads(pid_t *tid)
{
	CHECK_EQ(pipe(tid_pipe), 0);
	pid_t pid = fork();
	if (pid == 0) {
		pthread_t t;
		struct timespec d = {0, 2 * 1000 * 1000};

		if (pthread_create(&t, NULL, short_thread, NULL) || pthread_join(t, NULL))
			_exit(1);
		nanosleep(&d, NULL);
		_exit(4);
	}
	CHECK_EQ(read(tid_pipe[0], tid, sizeof(*tid)), (ssize_t)sizeof(*tid));
	close(tid_pipe[0]);
	close(tid_pipe[1]);
	return pid;
}

static pid_t exit_with(int code)
{
	pid_t pid = fork();
	int status = -1;

	if (pid == 0)
		_exit(code);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return pid;
}

static void test_exit_records(void)
{
	char cpus[32];
	struct exit_msg m;
	int l = genl_socket(), second = genl_socket();

	possible_cpus(cpus, sizeof(cpus));
	CHECK_EQ(ts_cpumask(l, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus), 0);
	CHECK_EQ(ts_cpumask(l, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus), 0);
	CHECK_EQ(ts_cpumask(second, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus), 0);

	/* One process, one thread: one nest, the last of its group. */
	pid_t pid = exit_with(3);
	drain(l);
	CHECK_EQ(exits_for(pid, &m), 1);
	CHECK_EQ(m.nests, 1);
	CHECK_EQ(m.task.ac_exitcode, 3 << 8);
	CHECK_EQ(m.task.ac_flag, AFORK | AGROUP);
	CHECK_EQ(m.task.ac_pid, pid);
	CHECK_EQ(m.task.ac_ppid, getpid());
	CHECK_EQ(m.task.version, TASKSTATS_VERSION);
	drain(second);
	CHECK_EQ(exits_for(pid, NULL), 1);

	/* Two threads: the thread's record alone, then the leader's with
	 * the group's sum, which the zombie's group query repeats. */
	pid_t tid = 0;
	pid = two_threads(&tid);
	siginfo_t si;
	CHECK_EQ(waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT), 0);
	drain(l);
	CHECK_EQ(exits_for(tid, &m), 1);
	CHECK_EQ(m.nests, 1);
	CHECK_EQ(m.task.ac_flag & AGROUP, 0);
	CHECK_EQ(m.task.ac_tgid, pid);
	uint64_t thread_nvcsw = m.task.nvcsw;
	CHECK(thread_nvcsw >= 1);
	CHECK_EQ(exits_for(pid, &m), 1);
	CHECK_EQ(m.nests, 2);
	CHECK_EQ(m.tgid, pid);
	CHECK_EQ(m.task.ac_flag & AGROUP, AGROUP);
	CHECK_EQ(m.task.ac_exitcode, 4 << 8);
	CHECK_EQ(m.group.version, TASKSTATS_VERSION);
	CHECK(m.group.nvcsw >= thread_nvcsw + 1);
	CHECK(m.group.ac_etime >= m.task.ac_etime);

	int q = genl_socket();
	struct taskstats zombie;
	uint32_t id = 0;
	CHECK(ts_query(q, TASKSTATS_CMD_ATTR_TGID, (uint32_t)pid) > 0);
	CHECK(ts_record((const struct nlmsghdr *)buf, TASKSTATS_TYPE_AGGR_TGID, &id, &zombie));
	CHECK_EQ(id, pid);
	CHECK(memcmp(&zombie, &m.group, sizeof(zombie)) == 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 4);

	/* A listener gone: the other is still served. */
	close(second);
	pid = exit_with(0);
	pid = exit_with(0);
	drain(l);
	CHECK_EQ(exits_for(pid, NULL), 1);

	CHECK_EQ(ts_cpumask(l, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpus), 0);
	pid = exit_with(0);
	drain(l);
	CHECK_EQ(exits_for(pid, NULL), 0);
	close(l);
	close(q);
}

int main(void)
{
	utest_need_proc();
	int fd = genl_socket();

	fam = genl_family_id(fd, TASKSTATS_GENL_NAME);
	CHECK(fam != 0);
	if (!fam)
		return utest_result();
	test_query(fd);
	test_refusals(fd);
	test_exit_records();
	close(fd);
	return utest_result();
}
