/* The cost of system-call auditing, run as /init under "-icount shift=0",
 * where the time-stamp counter counts guest instructions: getpid and the
 * openat of a tmpfs file, with auditing off, on with no rules, on with one
 * and with 20 exit rules on other calls, then with one and with 20 exit
 * rules on every call whose uid field matches no task (each rule then
 * evaluated on every call), the 20 rules on other calls staying loaded.
 * Each figure is taken in a child forked for it, since a task gets its
 * audit context when it is forked after auditing was first switched on.
 * The breakdown that follows splits the cost by subtraction: the entry
 * and exit work of an event no rule can match (no rules), a rule on
 * another call (from none to 20 such rules), a rule evaluated on the call
 * (from one to 20 rules on every call), and the fixed cost of an event
 * some rule may match (one rule on every call, less its evaluation). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <uapi/korvu/audit.h>
#include <uapi/korvu/netlink.h>

#include "icount.h"

#define GETPIDS 20000
#define OPENS 4000
#define RULES 20

static void fail(const char *what)
{
	printf("bench: %s failed (errno %d)\n", what, errno);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	exit(1);
}

/* One request to the audit family, answered by its acknowledgement. */
static void audit_request(int fd, int type, const void *data, int len)
{
	static char buf[4096];
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	static int seq;

	memset(buf, 0, NLMSG_SPACE(len));
	nlh->nlmsg_len = NLMSG_LENGTH(len);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	nlh->nlmsg_seq = ++seq;
	memcpy(NLMSG_DATA(nlh), data, len);
	if (sendto(fd, buf, nlh->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)) != (int)nlh->nlmsg_len)
		fail("audit request");
	for (;;) {
		int n = recv(fd, buf, sizeof(buf), 0);
		if (n < (int)sizeof(struct nlmsghdr))
			fail("audit answer");
		if (nlh->nlmsg_type != NLMSG_ERROR || (int)nlh->nlmsg_seq != seq)
			continue;
		struct nlmsgerr *e = NLMSG_DATA(nlh);
		if (e->error) {
			errno = -e->error;
			fail("audit request's answer");
		}
		return;
	}
}

static void audit_enable(int fd, int on)
{
	struct audit_status s = {.mask = AUDIT_STATUS_ENABLED, .enabled = on};

	audit_request(fd, AUDIT_SET, &s, sizeof(s));
}

/* An exit rule that no call here matches: on one other call (nr), or on
 * every call (nr -1) with a uid that no task has. */
static void add_rule(int fd, int nr, unsigned int uid)
{
	struct audit_rule_data r;

	memset(&r, 0, sizeof(r));
	r.flags = AUDIT_FILTER_EXIT;
	r.action = AUDIT_ALWAYS;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		r.mask[i] = nr < 0 ? ~0U : 0;
	if (nr >= 0)
		r.mask[AUDIT_WORD(nr)] |= AUDIT_BIT(nr);
	r.field_count = 1;
	r.fields[0] = AUDIT_UID;
	r.fieldflags[0] = AUDIT_EQUAL;
	r.values[0] = uid;
	audit_request(fd, AUDIT_ADD_RULE, &r, sizeof(r));
}

/* Instructions per call of getpid and of openat, measured in a new
 * child. */
static void measure(unsigned long long out[2])
{
	int p[2];

	if (pipe(p))
		fail("pipe");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		unsigned long long res[2];
		uint64_t t0 = rdtsc();
		for (int i = 0; i < GETPIDS; i++)
			syscall(SYS_getpid);
		res[0] = (rdtsc() - t0) / GETPIDS;

		uint64_t sum = 0;
		for (int i = 0; i < OPENS; i++) {
			uint64_t t = rdtsc();
			int f = openat(AT_FDCWD, "/tmp/bench-file", O_RDONLY);
			sum += rdtsc() - t;
			if (f < 0)
				_exit(1);
			close(f);
		}
		res[1] = sum / OPENS;
		_exit(write(p[1], res, sizeof(res)) != sizeof(res));
	}
	int status;
	if (read(p[0], out, 2 * sizeof(out[0])) != 2 * sizeof(out[0]) || waitpid(pid, &status, 0) != pid || status)
		fail("measuring child");
	close(p[0]);
	close(p[1]);
}

int main(void)
{
	enum { OFF, NO_RULES, ONE_OTHER, OTHERS, ONE_ALL, ALL, CASES };
	static const char *const names[CASES] = {"off",	       "on_no_rules",	     "on_1_other_rule",
						 "on_20_other_rules", "on_1_rule_all_calls", "on_20_rules_all_calls"};
	static const char *const calls[2] = {"getpid", "openat_tmpfs"};
	unsigned long long fig[CASES][2];

	mkdir("/tmp", 0755);
	if (mount("tmpfs", "/tmp", "tmpfs", 0, NULL))
		fail("tmpfs mount");
	int f = open("/tmp/bench-file", O_CREAT | O_WRONLY, 0644);
	if (f < 0)
		fail("bench file");
	close(f);
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
	if (fd < 0)
		fail("audit socket");

	measure(fig[OFF]);
	audit_enable(fd, 1);
	measure(fig[NO_RULES]);
	/* Calls 90-109: chmod to getrlimit, none of them measured here. */
	add_rule(fd, 90, 40000);
	measure(fig[ONE_OTHER]);
	for (int i = 1; i < RULES; i++)
		add_rule(fd, 90 + i, 40000 + i);
	measure(fig[OTHERS]);
	/* The rules on other calls stay: the walk over them is counted in
	 * these figures too. */
	add_rule(fd, -1, 40000);
	measure(fig[ONE_ALL]);
	for (int i = 1; i < RULES; i++)
		add_rule(fd, -1, 40000 + i);
	measure(fig[ALL]);
	audit_enable(fd, 0);

	for (int i = 0; i < CASES; i++) {
		printf("bench: audit_getpid_%s: %llu instructions/call\n", names[i], fig[i][0]);
		printf("bench: audit_openat_tmpfs_%s: %llu instructions/call\n", names[i], fig[i][1]);
	}
	for (int i = 1; i < CASES; i++) {
		printf("bench: ratio_audit_getpid_%s: %.2f (goal <= 1.2)\n", names[i],
		       (double)fig[i][0] / (double)fig[OFF][0]);
		printf("bench: ratio_audit_openat_%s: %.2f (goal <= 1.2)\n", names[i],
		       (double)fig[i][1] / (double)fig[OFF][1]);
	}
	for (int c = 0; c < 2; c++) {
		long long other = ((long long)fig[OTHERS][c] - (long long)fig[NO_RULES][c]) / RULES;
		long long evaluated = ((long long)fig[ALL][c] - (long long)fig[ONE_ALL][c]) / (RULES - 1);

		printf("bench: audit_%s_cost_empty_event: %lld instructions\n", calls[c],
		       (long long)fig[NO_RULES][c] - (long long)fig[OFF][c]);
		printf("bench: audit_%s_cost_per_rule_on_other_call: %lld instructions\n", calls[c], other);
		printf("bench: audit_%s_cost_real_event: %lld instructions\n", calls[c],
		       (long long)fig[ONE_ALL][c] - (long long)fig[OTHERS][c] - evaluated);
		printf("bench: audit_%s_cost_per_rule_evaluated: %lld instructions\n", calls[c], evaluated);
	}
	printf("bench: summary: %d cases\n", 30);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	return 0;
}
