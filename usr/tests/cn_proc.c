/* Process events on a NETLINK_CONNECTOR socket: after a listen message
 * (acknowledged with its ack number plus one) a listener reads a child's
 * fork, new session, identity and name changes, exec and exit with the
 * right ids and exit code, a tracer's attach and detach, and a core-dump
 * signal before its exit. Event masks choose what a listener gets
 * (failing exits alone, all exits, nothing after an ignore); a 6-byte
 * message is dropped unanswered. Without the network-administration
 * capability a socket may join the process-event group only, and a
 * listen from a child user namespace is not heard. */
#define _GNU_SOURCE
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <uapi/korvu/cn_proc.h>
#include <uapi/korvu/connector.h>
#include <uapi/korvu/netlink.h>

#include "utest.h"

#define CHILD_ARG "cn-proc-child"
#define CHILD_CODE 3

/* A connector socket joined to group 1, or -1. */
static int open_listener(void)
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = CN_IDX_PROC};

	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa))) {
		CHECK(!"connector socket");
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/* Sends a control message of len payload bytes to the process client. */
static int send_ctl(int fd, const void *payload, uint16_t len, uint32_t ack)
{
	struct {
		struct nlmsghdr nlh;
		struct cn_msg msg;
		uint8_t data[8];
	} req;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	memset(&req, 0, sizeof(req));
	req.nlh.nlmsg_len = sizeof(req.nlh) + sizeof(req.msg) + len;
	req.nlh.nlmsg_type = NLMSG_DONE;
	req.msg.id.idx = CN_IDX_PROC;
	req.msg.id.val = CN_VAL_PROC;
	req.msg.ack = ack;
	req.msg.len = len;
	memcpy(req.data, payload, len);
	return sendto(fd, &req, req.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)) < 0 ? -1 : 0;
}

static int send_op(int fd, uint32_t op, uint32_t ack) { return send_ctl(fd, &op, sizeof(op), ack); }

static int send_mask(int fd, uint32_t op, uint32_t mask, uint32_t ack)
{
	struct proc_input in = {.mcast_op = op, .event_type = mask};

	return send_ctl(fd, &in, sizeof(in), ack);
}

/* The next event within ms milliseconds, with its header: 1, or 0 when
 * none came. A datagram of another shape is a failure. */
static int next_event(int fd, int ms, struct cn_msg *hdr, struct proc_event *ev)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	union {
		struct nlmsghdr nlh;
		uint8_t bytes[256];
	} buf;

	if (poll(&p, 1, ms) != 1)
		return 0;
	ssize_t n = recv(fd, &buf, sizeof(buf), 0);
	CHECK_EQ(n, 76);
	if (n != 76)
		return 0;
	CHECK_EQ(buf.nlh.nlmsg_type, NLMSG_DONE);
	CHECK_EQ(buf.nlh.nlmsg_len, 76);
	memcpy(hdr, buf.bytes + sizeof(struct nlmsghdr), sizeof(*hdr));
	memcpy(ev, buf.bytes + sizeof(struct nlmsghdr) + sizeof(*hdr), sizeof(*ev));
	CHECK_EQ(hdr->id.idx, CN_IDX_PROC);
	CHECK_EQ(hdr->id.val, CN_VAL_PROC);
	CHECK_EQ(hdr->len, sizeof(*ev));
	CHECK_EQ(buf.nlh.nlmsg_seq, hdr->seq);
	return 1;
}

/* Whether an acknowledgement numbered ack + 1 with err comes within ms. */
static int got_ack(int fd, uint32_t ack, uint32_t err, int ms)
{
	struct cn_msg hdr;
	struct proc_event ev;

	while (next_event(fd, ms, &hdr, &ev))
		if (ev.what == PROC_EVENT_NONE && hdr.ack == ack + 1) {
			CHECK_EQ(ev.event_data.ack.err, err);
			return 1;
		}
	return 0;
}

static pid_t spawn_exit(int code)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(code);
	return pid;
}

/* The exit events of the given children, a bit per child, read until
 * none comes within ms or all came. */
static unsigned exits_seen(int fd, const pid_t *pids, int n, int ms)
{
	struct cn_msg hdr;
	struct proc_event ev;
	unsigned seen = 0;

	while (seen != (1u << n) - 1 && next_event(fd, ms, &hdr, &ev)) {
		if (ev.what != PROC_EVENT_EXIT)
			continue;
		for (int i = 0; i < n; i++)
			if ((pid_t)ev.event_data.exit.process_pid == pids[i])
				seen |= 1u << i;
	}
	return seen;
}

/* The child: a new session, a new name, a new identity, then exec. */
static void child_before_exec(const char *self)
{
	if (setsid() < 0 || prctl(PR_SET_NAME, "cn-renamed") || setgid(65534) || setuid(65534))
		_exit(100);
	execl(self, "cn_proc", CHILD_ARG, (char *)NULL);
	_exit(101);
}

static void life_cycle(int fd)
{
	pid_t me = getpid();
	char self[256];
	ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);

	CHECK(len > 0);
	if (len <= 0)
		return;
	self[len] = 0;
	pid_t pid = fork();
	if (pid == 0)
		child_before_exec(self);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == CHILD_CODE);

	enum { FORK, SID, COMM, UID, GID, EXEC, EXIT, KINDS };
	int seen[KINDS] = {0};
	struct cn_msg hdr;
	struct proc_event ev;
	/* The exit event may follow the parent's wake-up: read until it came. */
	while (!seen[EXIT] && next_event(fd, 5000, &hdr, &ev)) {
		CHECK_EQ(hdr.ack, 0);
		switch (ev.what) {
		case PROC_EVENT_FORK:
			if ((pid_t)ev.event_data.fork.child_pid != pid)
				break;
			seen[FORK]++;
			CHECK_EQ(ev.event_data.fork.child_tgid, pid);
			CHECK_EQ(ev.event_data.fork.parent_pid, me);
			CHECK_EQ(ev.event_data.fork.parent_tgid, me);
			break;
		case PROC_EVENT_SID:
			seen[SID] += (pid_t)ev.event_data.sid.process_pid == pid;
			break;
		case PROC_EVENT_COMM:
			if ((pid_t)ev.event_data.comm.process_pid != pid)
				break;
			seen[COMM]++;
			CHECK(!strcmp(ev.event_data.comm.comm, "cn-renamed"));
			break;
		case PROC_EVENT_UID:
		case PROC_EVENT_GID:
			if ((pid_t)ev.event_data.id.process_pid != pid)
				break;
			seen[ev.what == PROC_EVENT_UID ? UID : GID]++;
			CHECK_EQ(ev.event_data.id.r.ruid, 65534);
			CHECK_EQ(ev.event_data.id.e.euid, 65534);
			break;
		case PROC_EVENT_EXEC:
			if ((pid_t)ev.event_data.exec.process_pid != pid)
				break;
			seen[EXEC]++;
			CHECK(seen[FORK] && seen[SID] && seen[COMM] && seen[UID] && seen[GID]);
			CHECK_EQ(ev.event_data.exec.process_tgid, pid);
			break;
		case PROC_EVENT_EXIT:
			if ((pid_t)ev.event_data.exit.process_pid != pid)
				break;
			seen[EXIT]++;
			CHECK(seen[EXEC]);
			CHECK_EQ(ev.event_data.exit.process_tgid, pid);
			CHECK_EQ(ev.event_data.exit.exit_code, CHILD_CODE << 8);
			CHECK_EQ(ev.event_data.exit.exit_signal, SIGCHLD);
			CHECK_EQ(ev.event_data.exit.parent_pid, me);
			CHECK_EQ(ev.event_data.exit.parent_tgid, me);
			break;
		}
	}
	for (int k = 0; k < KINDS; k++)
		if (seen[k] != 1) {
			fprintf(stderr, "cn_proc: event %d of the child seen %d times\n", k, seen[k]);
			utest_failures++;
		}
}

/* A tracer's attach names it; the detach names nobody. */
static void tracer_events(int fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		for (;;)
			pause();
	}
	int status;
	CHECK_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);

	int attach = 0, detach = 0;
	struct cn_msg hdr;
	struct proc_event ev;
	while (!detach && next_event(fd, 5000, &hdr, &ev)) {
		if (ev.what != PROC_EVENT_PTRACE || (pid_t)ev.event_data.ptrace.process_pid != pid)
			continue;
		if (ev.event_data.ptrace.tracer_pid) {
			attach++;
			CHECK_EQ(ev.event_data.ptrace.tracer_pid, getpid());
			CHECK_EQ(ev.event_data.ptrace.tracer_tgid, getpid());
		} else {
			detach++;
			CHECK(attach);
			CHECK_EQ(ev.event_data.ptrace.tracer_tgid, 0);
		}
	}
	CHECK_EQ(attach, 1);
	CHECK_EQ(detach, 1);
}

/* A core-dump signal is told before the dump, with the parent's ids; the
 * exit that follows carries the signal. No core is written (limit 0). */
static void coredump_event(int fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		signal(SIGABRT, SIG_DFL);
		raise(SIGABRT);
		_exit(100);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);

	int dumps = 0, exits = 0;
	struct cn_msg hdr;
	struct proc_event ev;
	while (!exits && next_event(fd, 5000, &hdr, &ev)) {
		if (ev.what == PROC_EVENT_COREDUMP && (pid_t)ev.event_data.coredump.process_pid == pid) {
			dumps++;
			CHECK_EQ(ev.event_data.coredump.process_tgid, pid);
			CHECK_EQ(ev.event_data.coredump.parent_pid, getpid());
			CHECK_EQ(ev.event_data.coredump.parent_tgid, getpid());
		}
		if (ev.what == PROC_EVENT_EXIT && (pid_t)ev.event_data.exit.process_pid == pid) {
			exits++;
			CHECK(dumps);
			CHECK_EQ(ev.event_data.exit.exit_code & 0x7f, SIGABRT);
		}
	}
	CHECK_EQ(dumps, 1);
	CHECK_EQ(exits, 1);
}

/* Each listener's subscription against children exiting 0 and 1. */
static const struct mask_case {
	const char *what;
	int first_ignore; /* an ignore as the socket's first message */
	uint16_t len;	  /* 4: the bare operation, 8: with the mask */
	uint32_t mask;
	/* Acknowledgements are events of kind 0: only a socket taking all
	 * kinds gets its own. */
	int acked;
	unsigned want; /* bit 0: the clean exit seen, bit 1: the failing one */
} mask_cases[] = {
	{"bare listen", 0, 4, 0, 1, 3},
	{"mask 0 means all", 0, 8, 0, 1, 3},
	{"failing exits only", 0, 8, PROC_EVENT_NONZERO_EXIT, 0, 2},
	{"failing and all exits", 0, 8, PROC_EVENT_NONZERO_EXIT | PROC_EVENT_EXIT, 0, 3},
	{"forks only", 0, 8, PROC_EVENT_FORK, 0, 0},
	{"ignore first", 1, 4, 0, 0, 0},
};

static void masks(void)
{
	int n = sizeof(mask_cases) / sizeof(mask_cases[0]);
	int fds[8];

	for (int i = 0; i < n; i++) {
		const struct mask_case *c = &mask_cases[i];
		uint32_t ack = 1000 + 10 * i;
		fds[i] = open_listener();
		if (fds[i] < 0)
			return;
		if (c->first_ignore)
			CHECK_EQ(send_op(fds[i], PROC_CN_MCAST_IGNORE, ack), 0);
		else if (c->len == 4)
			CHECK_EQ(send_op(fds[i], PROC_CN_MCAST_LISTEN, ack), 0);
		else
			CHECK_EQ(send_mask(fds[i], PROC_CN_MCAST_LISTEN, c->mask, ack), 0);
		/* The callback runs in the sender's call: an answer is queued
		 * by the time the send returns. */
		int acked = got_ack(fds[i], ack, 0, 0);
		if (acked != c->acked) {
			fprintf(stderr, "cn_proc: %s: acknowledged %d\n", c->what, acked);
			utest_failures++;
		}
	}
	pid_t kids[2] = {spawn_exit(0), spawn_exit(1)};
	for (int k = 0; k < 2; k++)
		CHECK_EQ(waitpid(kids[k], NULL, 0), kids[k]);
	/* The first listener takes both exits; once it has them, both went
	 * out to every listener. */
	for (int i = 0; i < n; i++) {
		unsigned seen = exits_seen(fds[i], kids, 2, i ? 0 : 5000);
		if (seen != mask_cases[i].want) {
			fprintf(stderr, "cn_proc: %s: exits seen %#x, wanted %#x\n", mask_cases[i].what, seen,
				mask_cases[i].want);
			utest_failures++;
		}
		close(fds[i]);
	}
}

/* Operations other than listen and ignore are answered with EINVAL; a
 * message of a length other than 4 or 8 with nothing. */
static void bad_messages(int fd)
{
	uint8_t six[6] = {1, 0, 0, 0, 0, 0};

	CHECK_EQ(send_op(fd, 3, 2000), 0);
	CHECK(got_ack(fd, 2000, EINVAL, 0));
	CHECK_EQ(send_ctl(fd, six, sizeof(six), 2010), 0);
	CHECK(!got_ack(fd, 2010, 0, 0));
	/* Listening again puts the socket back on every kind. */
	CHECK_EQ(send_op(fd, PROC_CN_MCAST_LISTEN, 2020), 0);
	CHECK(got_ack(fd, 2020, 0, 0));
}

/* Without the administration capability: group 1 only. Joins of other
 * groups are refused whether by bind or by membership option. */
static void unprivileged(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0; /* the child reports its own checks */
		if (setgid(65534) || setuid(65534))
			_exit(100);
		int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
		struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = 1u << 1};
		int group = 3;
		CHECK(fd >= 0);
		CHECK_ERR(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), EPERM);
		CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)), EPERM);
		sa.nl_groups = CN_IDX_PROC;
		CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
		_exit(utest_result());
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A listen from a child user namespace goes unheard: events carry
	 * the initial namespace's ids. */
	int fd = open_listener();
	if (fd < 0)
		return;
	pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER))
			_exit(100);
		_exit(send_op(fd, PROC_CN_MCAST_LISTEN, 3000) ? 101 : 0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!got_ack(fd, 3000, 0, 0));
	close(fd);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], CHILD_ARG))
		return CHILD_CODE;
	utest_need_proc();

	int fd = open_listener();
	if (fd < 0)
		return utest_result();
	CHECK_EQ(send_op(fd, PROC_CN_MCAST_LISTEN, 41), 0);
	CHECK(got_ack(fd, 41, 0, 0));
	life_cycle(fd);
	tracer_events(fd);
	coredump_event(fd);
	bad_messages(fd);
	close(fd);
	masks();
	unprivileged();
	printf("cn_proc: %d failures\n", utest_failures);
	return utest_result();
}
