/* The audit netlink family as a daemon uses it: status read and set, the
 * checks on values and senders, registration as the one daemon (a second
 * one refused), a system-call rule added, listed, matched by a child's
 * openat and deleted, the records read back from the socket, user
 * messages, directory-tree rules, a device's promiscuity changes, the
 * lost counter's reset, and the login uid and session of /proc/PID, set
 * once and then refused without privilege. With no daemon the records reach the kernel log. */
#define _GNU_SOURCE
#include <net/if.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <signal.h>

#include <uapi/korvu/audit.h>
#include <uapi/korvu/netlink.h>

#include "uring.h"
#include "utest.h"

static int seq_next = 1;

struct record {
	int type;
	int len; /* the whole text's, which may be longer than kept */
	char text[1024];
};
/* Records read while waiting for something else, oldest first. */
static struct record seen[512];
static int nseen;

static int audit_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK};

	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)))
		return -1;
	return fd;
}

/* Sends one request; its sequence number. */
static int audit_send(int fd, int type, int flags, const void *data, int len)
{
	static char buf[8192];
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	memset(buf, 0, NLMSG_SPACE(len));
	nlh->nlmsg_len = NLMSG_LENGTH(len);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST | flags;
	nlh->nlmsg_seq = seq_next++;
	if (len)
		memcpy(NLMSG_DATA(nlh), data, len);
	if (sendto(fd, buf, nlh->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)) != (int)nlh->nlmsg_len)
		return -1;
	return nlh->nlmsg_seq;
}

static int is_reply_type(int type)
{
	return type == NLMSG_ERROR || type == NLMSG_DONE || type == AUDIT_GET || type == AUDIT_LIST_RULES ||
	       type == AUDIT_GET_FEATURE || type == AUDIT_TTY_GET || type == AUDIT_SIGNAL_INFO;
}

/* The next message for seq (its type in *type, its payload copied to
 * out); records met meanwhile are kept. 0, or -1 after 10 s of nothing. */
static int audit_next(int fd, int seq, int *type, void *out, int outlen)
{
	static char buf[16384];

	for (;;) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 10000) != 1)
			return -1;
		int n = recv(fd, buf, sizeof(buf), 0);
		if (n < (int)sizeof(struct nlmsghdr))
			return -1;
		struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
		if (is_reply_type(nlh->nlmsg_type)) {
			if ((int)nlh->nlmsg_seq != seq)
				continue;
			*type = nlh->nlmsg_type;
			int len = n - NLMSG_HDRLEN;
			memcpy(out, NLMSG_DATA(nlh), len < outlen ? len : outlen);
			return 0;
		}
		/* A record: each comes alone, its length field the text's. */
		if (nseen < (int)(sizeof(seen) / sizeof(seen[0]))) {
			int len = n - NLMSG_HDRLEN;
			if (len > (int)sizeof(seen[0].text) - 1)
				len = sizeof(seen[0].text) - 1;
			/* The daemon's probe is a reply, with the full length. */
			if (nlh->nlmsg_type != AUDIT_REPLACE)
				CHECK_EQ(nlh->nlmsg_len, (unsigned)(n - NLMSG_HDRLEN));
			seen[nseen].type = nlh->nlmsg_type;
			seen[nseen].len = n - NLMSG_HDRLEN;
			memcpy(seen[nseen].text, NLMSG_DATA(nlh), len);
			seen[nseen].text[len] = 0;
			nseen++;
		}
		/* Sequence 0 only collects: one record is enough. */
		if (seq == 0)
			return 0;
	}
}

/* The acknowledgement's error field for seq; 1 when none came. */
static int audit_ack(int fd, int seq)
{
	struct nlmsgerr e;
	int type;

	if (seq < 0 || audit_next(fd, seq, &type, &e, sizeof(e)) || type != NLMSG_ERROR)
		return 1;
	return e.error;
}

static int audit_request(int fd, int type, const void *data, int len)
{
	return audit_ack(fd, audit_send(fd, type, NLM_F_ACK, data, len));
}

static int get_status(int fd, struct audit_status *s)
{
	int type;

	memset(s, 0, sizeof(*s));
	int seq = audit_send(fd, AUDIT_GET, 0, NULL, 0);
	if (seq < 0 || audit_next(fd, seq, &type, s, sizeof(*s)))
		return -1;
	return type == AUDIT_GET ? 0 : (type == NLMSG_ERROR ? ((struct nlmsgerr *)s)->error : -1);
}

static int set_status(int fd, unsigned int mask, unsigned int field_offset, unsigned int value)
{
	struct audit_status s = {.mask = mask};

	memcpy((char *)&s + field_offset, &value, sizeof(value));
	return audit_request(fd, AUDIT_SET, &s, sizeof(s));
}

#define SET(fd, mask, field, value) set_status(fd, mask, offsetof(struct audit_status, field), value)

/* A record of the type whose text holds every one of the words, read
 * until 10 s pass without one; its index or -1. */
static int wait_record_long(int fd, int type, const char *w1, const char *w2)
{
	char scratch[64];
	int t;

	for (int checked = 0;;) {
		for (; checked < nseen; checked++)
			if (seen[checked].type == type && (!w1 || strstr(seen[checked].text, w1)) &&
			    (!w2 || strstr(seen[checked].text, w2)))
				return checked;
		if (audit_next(fd, 0, &t, scratch, sizeof(scratch)))
			break;
	}
	fprintf(stderr, "no record of type %d with %s %s\n", type, w1 ? w1 : "", w2 ? w2 : "");
	return -1;
}

/* The rule: openat on the native architecture, key "pw". */
static int build_rule(char *buf)
{
	struct audit_rule_data *r = (struct audit_rule_data *)buf;

	memset(buf, 0, sizeof(*r) + 2);
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	r->field_count = 2;
	r->mask[AUDIT_WORD(SYS_openat)] |= AUDIT_BIT(SYS_openat);
	r->mask[AUDIT_WORD(SYS_execve)] |= AUDIT_BIT(SYS_execve);
	r->mask[AUDIT_WORD(SYS_connect)] |= AUDIT_BIT(SYS_connect);
	r->mask[AUDIT_WORD(SYS_kill)] |= AUDIT_BIT(SYS_kill);
	r->mask[AUDIT_WORD(SYS_capset)] |= AUDIT_BIT(SYS_capset);
	r->fields[0] = AUDIT_ARCH;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = AUDIT_ARCH_X86_64;
	r->fields[1] = AUDIT_FILTERKEY;
	r->fieldflags[1] = AUDIT_EQUAL;
	r->values[1] = 2;
	r->buflen = 2;
	memcpy(r->buf, "pw", 2);
	return sizeof(*r) + 2;
}

static int read_number_file(const char *path, unsigned long *v)
{
	char buf[32];

	if (utest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	/* The files hold the number alone, no newline. */
	if (strchr(buf, '\n'))
		return -2;
	*v = strtoul(buf, NULL, 10);
	return 0;
}

/* In a child: a first login, the child's child inheriting it, a change
 * by root, then one refused once the privilege is gone. */
static int login_child(void)
{
	unsigned long auid, ses, ses2;

	CHECK_EQ(read_number_file("/proc/self/loginuid", &auid), 0);
	CHECK_EQ(auid, 4294967295UL);
	CHECK_EQ(read_number_file("/proc/self/sessionid", &ses), 0);
	CHECK_EQ(ses, 4294967295UL);
	CHECK_EQ(utest_write_file("/proc/self/loginuid", "abc"), EINVAL);
	CHECK_EQ(utest_write_file("/proc/self/loginuid", "1000"), 0);
	CHECK_EQ(read_number_file("/proc/self/loginuid", &auid), 0);
	CHECK_EQ(auid, 1000);
	CHECK_EQ(read_number_file("/proc/self/sessionid", &ses), 0);
	CHECK(ses != 4294967295UL);
	/* Another task's file is not this task's to set. */
	char ppath[64];
	snprintf(ppath, sizeof(ppath), "/proc/%d/loginuid", getppid());
	CHECK_EQ(utest_write_file(ppath, "5"), EPERM);

	pid_t pid = fork();
	if (pid == 0) {
		unsigned long a, s;
		int bad = read_number_file("/proc/self/loginuid", &a) || a != 1000 ||
			  read_number_file("/proc/self/sessionid", &s) || s != ses;
		_exit(bad);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);

	/* Root holds the audit-control capability: a new login. */
	CHECK_EQ(utest_write_file("/proc/self/loginuid", "1001"), 0);
	CHECK_EQ(read_number_file("/proc/self/sessionid", &ses2), 0);
	CHECK(ses2 > ses);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	/* Dumpable again, the task owns its /proc files: the refusal is the
	 * audit code's, not the file's mode. */
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
	CHECK_EQ(utest_write_file("/proc/self/loginuid", "1002"), EPERM);
	CHECK_EQ(read_number_file("/proc/self/loginuid", &auid), 0);
	CHECK_EQ(auid, 1001);
	/* The control messages need the capability too. */
	int fd = audit_socket();
	struct audit_status s;
	CHECK_EQ(get_status(fd, &s), -EPERM);
	close(fd);
	return utest_failures;
}

/* The stamp "audit(sec.msec:serial)" a record starts with. */
static void record_stamp(const char *text, char *stamp, size_t size)
{
	const char *close_paren = strchr(text, ')');
	int len = close_paren ? (int)(close_paren - text) + 1 : 0;

	snprintf(stamp, size, "%.*s", len, text);
}

/* The event of the child with this pid: its system-call record, and
 * its stamp for the event's other records. */
static int child_event(int fd, pid_t child, const char *words, char *stamp, size_t size)
{
	char want_pid[32];

	snprintf(want_pid, sizeof(want_pid), " pid=%d ", child);
	int i = wait_record_long(fd, AUDIT_SYSCALL, want_pid, words);
	if (i >= 0)
		record_stamp(seen[i].text, stamp, size);
	return i;
}

/* The names an openat touches: the working directory and one path record
 * for an existing file; the directory and the new file for a creation. */
static void path_records(int fd)
{
	char stamp[64];
	int status;

	pid_t child = fork();
	if (child == 0) {
		if (chdir("/proc"))
			_exit(2);
		int f = openat(AT_FDCWD, "self/stat", O_RDONLY);
		_exit(f < 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "items=1 ", stamp, sizeof(stamp)) >= 0);
	CHECK(wait_record_long(fd, AUDIT_CWD, stamp, "cwd=\"/proc\"") >= 0);
	int i = wait_record_long(fd, AUDIT_PATH, stamp, "item=0 name=\"self/stat\" inode=");
	CHECK(i >= 0);
	if (i >= 0) {
		CHECK(strstr(seen[i].text, " mode=0100444 ouid=0 ogid=0 ") != NULL);
		CHECK(strstr(seen[i].text, " nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0") != NULL);
	}

	unlink("/tmp/audit-new");
	child = fork();
	if (child == 0) {
		int f = openat(AT_FDCWD, "/tmp/audit-new", O_CREAT | O_EXCL | O_WRONLY, 0640);
		_exit(f < 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "items=2 ", stamp, sizeof(stamp)) >= 0);
	/* The parent's name is the directory part of the name given. */
	CHECK(wait_record_long(fd, AUDIT_PATH, stamp, "item=0 name=\"/tmp/\" inode=") >= 0);
	CHECK(wait_record_long(fd, AUDIT_PATH, stamp, " nametype=PARENT ") >= 0);
	i = wait_record_long(fd, AUDIT_PATH, stamp, "item=1 name=\"/tmp/audit-new\" inode=");
	CHECK(i >= 0);
	if (i >= 0)
		CHECK(strstr(seen[i].text, " mode=0100640 ") && strstr(seen[i].text, " nametype=CREATE "));
	unlink("/tmp/audit-new");
}

/* An exec's arguments: plain ones quoted, one with a control character
 * in hexadecimal, and one too long for a record in pieces over several
 * records, none holding more than a record's share of text. */
static void execve_records(int fd)
{
	static char longarg[9001];
	char stamp[64];
	int status;

	memset(longarg, 'x', sizeof(longarg) - 1);
	pid_t child = fork();
	if (child == 0) {
		char *argv[] = {"audit", "exec-child", "tab\there", longarg, NULL};
		execv("/proc/self/exe", argv);
		_exit(3);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "syscall=59 success=yes", stamp, sizeof(stamp)) >= 0);
	int i = wait_record_long(fd, AUDIT_EXECVE, stamp, "argc=4 a0=\"audit\" a1=\"exec-child\" a2=7461620968657265 ");
	CHECK(i >= 0);
	if (i >= 0)
		CHECK(strstr(seen[i].text, " a3_len=18000 a3[0]=78787878") != NULL);
	/* Every piece of the long argument, 18000 digits in all. */
	int pieces = 0, digits = 0;
	for (int k = 0; k < 8; k++) {
		char word[32];
		snprintf(word, sizeof(word), " a3[%d]=", k);
		int j = wait_record_long(fd, AUDIT_EXECVE, stamp, word);
		if (j < 0)
			break;
		CHECK(seen[j].len <= 7500 + 200);
		pieces++;
		/* The piece runs to the end of its record. */
		const char *p = strstr(seen[j].text, word) + strlen(word);
		digits += seen[j].len - (int)(p - seen[j].text);
		if (digits >= 18000)
			break;
	}
	CHECK(pieces >= 3);
	CHECK_EQ(digits, 18000);
	i = wait_record_long(fd, AUDIT_PROCTITLE, stamp, "proctitle=");
	CHECK(i >= 0);
	if (i >= 0 && !strstr(seen[i].text, "proctitle=617564697400657865632D6368696C64")) {
		fprintf(stderr, "%s\n", seen[i].text);
		CHECK(0);
	}
}

/* Facts beside the call's own record: the address a socket call was
 * given, and every task one call signalled, the first from the event's
 * own fields and the rest from a block. */
static void aux_records(int fd)
{
	char stamp[64];
	int status;

	pid_t child = fork();
	if (child == 0) {
		struct sockaddr_un sa = {.sun_family = AF_UNIX};
		strcpy(sa.sun_path, "/tmp/no-such-socket");
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		_exit(connect(s, (struct sockaddr *)&sa, offsetof(struct sockaddr_un, sun_path) + 19) == 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "syscall=42 success=no exit=-2 ", stamp, sizeof(stamp)) >= 0);
	CHECK(wait_record_long(fd, AUDIT_SOCKADDR, stamp, "saddr=01002F746D702F6E6F2D737563682D736F636B6574") >= 0);

	/* The child signals three sleepers with one kill of their group. */
	child = fork();
	if (child == 0) {
		setpgid(0, 0);
		pid_t kids[3];
		for (int k = 0; k < 3; k++) {
			kids[k] = fork();
			if (kids[k] == 0) {
				pause();
				_exit(0);
			}
		}
		signal(SIGTERM, SIG_IGN);
		usleep(100000);
		int r = kill(0, SIGTERM);
		for (int k = 0; k < 3; k++)
			waitpid(kids[k], NULL, 0);
		_exit(r != 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "syscall=62 success=yes ", stamp, sizeof(stamp)) >= 0);
	CHECK(wait_record_long(fd, AUDIT_EOE, stamp, NULL) >= 0);
	int targets = 0;
	for (int k = 0; k < nseen; k++)
		if (seen[k].type == AUDIT_OBJ_PID && strstr(seen[k].text, stamp) && strstr(seen[k].text, " ouid=0 oses=-1 ocomm="))
			targets++;
	/* The three sleepers and the sender itself, in its own group. */
	CHECK_EQ(targets, 4);

	/* A capset records the sets it leaves: here the effective set emptied,
	 * the permitted one kept. */
	child = fork();
	if (child == 0) {
		struct {
			unsigned int version;
			int pid;
		} head = {0x20080522, 0};
		unsigned int sets[6] = {0}; /* effective, permitted, inheritable; twice */

		if (syscall(SYS_capget, &head, sets))
			_exit(2);
		sets[0] = sets[3] = 0;
		_exit(syscall(SYS_capset, &head, sets) != 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(child_event(fd, child, "syscall=126 success=yes ", stamp, sizeof(stamp)) >= 0);
	char want_caps[64];
	snprintf(want_caps, sizeof(want_caps), "pid=%d cap_pi=0 cap_pp=", child);
	int capset = wait_record_long(fd, AUDIT_CAPSET, stamp, want_caps);
	CHECK(capset >= 0);
	CHECK(capset >= 0 && strstr(seen[capset].text, " cap_pe=0 cap_pa=0") != NULL);
}

/* A call that no rule names, while rules on other calls are loaded, is
 * still written when a record starts during it: here a status change a
 * child sends, whose sendto is recorded with its own number, arguments
 * and architecture, the change's record and the end under its stamp. */
static void late_event_records(int fd)
{
	char stamp[64], words[96];
	int status, p[2];
	unsigned int len = NLMSG_LENGTH(sizeof(struct audit_status));

	CHECK_EQ(pipe(p), 0);
	pid_t child = fork();
	if (child == 0) {
		int s = audit_socket();
		/* The socket's number goes first: it is the call's first
		 * argument. */
		if (s < 0 || write(p[1], &s, sizeof(s)) != sizeof(s))
			_exit(2);
		_exit(SET(s, AUDIT_STATUS_BACKLOG_LIMIT, backlog_limit, 320) != 0);
	}
	int s = -1;
	CHECK_EQ(read(p[0], &s, sizeof(s)), (ssize_t)sizeof(s));
	close(p[0]);
	close(p[1]);
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	snprintf(words, sizeof(words), "arch=c000003e syscall=%d success=yes exit=%u a0=%x ", SYS_sendto, len, s);
	int i = child_event(fd, child, words, stamp, sizeof(stamp));
	CHECK(i >= 0);
	snprintf(words, sizeof(words), " a2=%x a3=0 items=0 ", len);
	CHECK(i >= 0 && strstr(seen[i].text, words));
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, stamp, "op=set audit_backlog_limit=320 old=320 ") >= 0);
	CHECK(wait_record_long(fd, AUDIT_EOE, stamp, NULL) >= 0);
}

/* A task that a task rule marks for recording when it is forked has
 * every call written, also one that no exit rule names, with the task
 * rule's key: here a grandchild forked once its parent took login uid
 * 4242. */
static void task_rule_records(int fd)
{
	static char rule[sizeof(struct audit_rule_data) + 8];
	struct audit_rule_data *r = (struct audit_rule_data *)rule;
	char stamp[64];
	int status, p[2];

	memset(rule, 0, sizeof(rule));
	r->flags = AUDIT_FILTER_TASK;
	r->action = AUDIT_ALWAYS;
	r->field_count = 2;
	r->fields[0] = AUDIT_LOGINUID;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = 4242;
	r->fields[1] = AUDIT_FILTERKEY;
	r->fieldflags[1] = AUDIT_EQUAL;
	r->values[1] = 2;
	r->buflen = 2;
	memcpy(r->buf, "ta", 2);
	int n = sizeof(*r) + 2;
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), 0);
	CHECK_EQ(pipe(p), 0);
	pid_t child = fork();
	if (child == 0) {
		if (utest_write_file("/proc/self/loginuid", "4242"))
			_exit(2);
		pid_t g = fork();
		if (g == 0)
			_exit(syscall(SYS_getppid) <= 0);
		int st;
		_exit(write(p[1], &g, sizeof(g)) != sizeof(g) || waitpid(g, &st, 0) != g || st);
	}
	pid_t g = -1;
	CHECK_EQ(read(p[0], &g, sizeof(g)), (ssize_t)sizeof(g));
	close(p[0]);
	close(p[1]);
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	int i = child_event(fd, g, "syscall=110 success=yes ", stamp, sizeof(stamp));
	CHECK(i >= 0);
	CHECK(i >= 0 && strstr(seen[i].text, " auid=4242 ") && strstr(seen[i].text, " key=\"ta\""));
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), 0);
}

/* Terminal input of a process that switched terminal auditing on: a
 * line read through a pseudo-terminal's slave is recorded, one typed
 * with echo off is not, and the master's reads never are. */
static int tty_child(void)
{
	struct audit_tty_status ts = {.enabled = 1, .log_passwd = 0};
	int afd = audit_socket();
	char buf[16];

	CHECK_EQ(audit_request(afd, AUDIT_TTY_SET, &ts, sizeof(ts)), 0);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	CHECK_EQ(grantpt(m), 0);
	CHECK_EQ(unlockpt(m), 0);
	int sl = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(sl >= 0);
	struct termios t;
	CHECK_EQ(tcgetattr(sl, &t), 0);
	t.c_lflag &= ~ECHO;
	CHECK_EQ(tcsetattr(sl, TCSANOW, &t), 0);
	CHECK_EQ(write(m, "pw\n", 3), 3);
	CHECK_EQ(read(sl, buf, sizeof(buf)), 3);
	t.c_lflag |= ECHO;
	CHECK_EQ(tcsetattr(sl, TCSANOW, &t), 0);
	CHECK_EQ(write(m, "hi\n", 3), 3);
	CHECK_EQ(read(sl, buf, sizeof(buf)), 3);
	/* The echo comes back on the master: never recorded. */
	CHECK(read(m, buf, sizeof(buf)) > 0);
	return utest_failures;
}

static void tty_records(int fd)
{
	int status;

	pid_t child = fork();
	if (child == 0) {
		utest_failures = 0;
		_exit(tty_child() ? 1 : 0);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	char who[32];
	snprintf(who, sizeof(who), "tty pid=%d uid=0 ", child);
	CHECK(wait_record_long(fd, AUDIT_TTY, who, " data=68690A") >= 0);
	int records = 0;
	for (int k = 0; k < nseen; k++)
		if (seen[k].type == AUDIT_TTY && strstr(seen[k].text, who))
			records++;
	/* Only the line typed with echo on. */
	CHECK_EQ(records, 1);
}

/* A watch rule, as "auditctl -w PATH -p wa -k wt" sends it: every call,
 * the path, writes and attribute changes. */
static int build_watch_rule(char *buf, const char *path)
{
	struct audit_rule_data *r = (struct audit_rule_data *)buf;
	int plen = strlen(path);

	memset(buf, 0, sizeof(*r) + plen + 2);
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		r->mask[i] = ~0U;
	r->field_count = 3;
	r->fields[0] = AUDIT_WATCH;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = plen;
	r->fields[1] = AUDIT_PERM;
	r->fieldflags[1] = AUDIT_EQUAL;
	r->values[1] = AUDIT_PERM_WRITE | AUDIT_PERM_ATTR;
	r->fields[2] = AUDIT_FILTERKEY;
	r->fieldflags[2] = AUDIT_EQUAL;
	r->values[2] = 2;
	memcpy(r->buf, path, plen);
	memcpy(r->buf + plen, "wt", 2);
	r->buflen = plen + 2;
	return sizeof(*r) + plen + 2;
}

/* A child opens the file with the given flags; its pid. */
static pid_t open_child(const char *path, int flags)
{
	pid_t child = fork();
	if (child == 0) {
		int f = open(path, flags, 0644);
		_exit(f < 0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	return child;
}

/* The watch follows the name: a write to the file is recorded, a read is
 * not, and after the file is removed and made again the new file's
 * writes are recorded too. */
static void watch_records(int fd)
{
	static char rule[sizeof(struct audit_rule_data) + 64];
	char stamp[64], who[32];
	const char *path = "/tmp/audit-watched";

	int f = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
	int n = build_watch_rule(rule, path);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), -EEXIST);

	pid_t reader = open_child(path, O_RDONLY);
	pid_t writer = open_child(path, O_WRONLY);
	CHECK(child_event(fd, writer, "key=\"wt\"", stamp, sizeof(stamp)) >= 0);
	CHECK(wait_record_long(fd, AUDIT_PATH, stamp, "name=\"/tmp/audit-watched\" inode=") >= 0);

	/* The file made anew has another inode; the rule follows it. */
	CHECK_EQ(unlink(path), 0);
	pid_t creator = open_child(path, O_CREAT | O_EXCL | O_WRONLY);
	CHECK(child_event(fd, creator, "key=\"wt\"", stamp, sizeof(stamp)) >= 0);
	pid_t writer2 = open_child(path, O_WRONLY | O_TRUNC);
	CHECK(child_event(fd, writer2, "key=\"wt\"", stamp, sizeof(stamp)) >= 0);

	/* The listing gives the path back. */
	{
		static char out[8192];
		int type, found = 0;
		int seq = audit_send(fd, AUDIT_LIST_RULES, 0, NULL, 0);
		while (audit_next(fd, seq, &type, out, sizeof(out)) == 0 && type == AUDIT_LIST_RULES) {
			struct audit_rule_data *r = (struct audit_rule_data *)out;
			if (r->fields[0] == AUDIT_WATCH && r->values[0] == strlen(path) &&
			    !memcmp(r->buf, path, strlen(path)))
				found++;
		}
		CHECK_EQ(found, 1);
	}
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), -ENOENT);

	/* The reader's open was never the rule's. */
	snprintf(who, sizeof(who), " pid=%d ", reader);
	for (int k = 0; k < nseen; k++)
		if (seen[k].type == AUDIT_SYSCALL && strstr(seen[k].text, who) && strstr(seen[k].text, "key=\"wt\""))
			CHECK(0);
	unlink(path);
}

/* A rule on the program a task runs: getppid of this very program is
 * recorded with the rule's key, and the rule comes back in the listing
 * with its path. */
static void exe_records(int fd)
{
	static char rule[sizeof(struct audit_rule_data) + 4200];
	char exe[4096], stamp[64];
	struct audit_rule_data *r = (struct audit_rule_data *)rule;

	ssize_t plen = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	CHECK(plen > 0);
	if (plen <= 0)
		return;
	memset(rule, 0, sizeof(rule));
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	r->mask[AUDIT_WORD(SYS_getppid)] |= AUDIT_BIT(SYS_getppid);
	r->field_count = 2;
	r->fields[0] = AUDIT_EXE;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = plen;
	r->fields[1] = AUDIT_FILTERKEY;
	r->fieldflags[1] = AUDIT_EQUAL;
	r->values[1] = 2;
	memcpy(r->buf, exe, plen);
	memcpy(r->buf + plen, "ex", 2);
	r->buflen = plen + 2;
	int n = sizeof(*r) + plen + 2;
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), 0);
	/* A path that ends in a slash names no program. */
	r->buf[plen - 1] = '/';
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), -EINVAL);
	r->buf[plen - 1] = exe[plen - 1];

	pid_t child = fork();
	if (child == 0)
		_exit(syscall(SYS_getppid) <= 0);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	int i = child_event(fd, child, "syscall=110 success=yes", stamp, sizeof(stamp));
	CHECK(i >= 0);
	if (i >= 0)
		CHECK(strstr(seen[i].text, " key=\"ex\"") != NULL);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), -ENOENT);
}

/* A rule on the ring's exit list for the given operations, with a key. */
static int build_uring_rule(char *buf, const int *ops, int nops, const char *key)
{
	struct audit_rule_data *r = (struct audit_rule_data *)buf;
	int klen = strlen(key);

	memset(buf, 0, sizeof(*r) + klen);
	r->flags = AUDIT_FILTER_URING_EXIT;
	r->action = AUDIT_ALWAYS;
	for (int i = 0; i < nops; i++)
		r->mask[AUDIT_WORD(ops[i])] |= AUDIT_BIT(ops[i]);
	r->field_count = 1;
	r->fields[0] = AUDIT_FILTERKEY;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = klen;
	r->buflen = klen;
	memcpy(r->buf, key, klen);
	return sizeof(*r) + klen;
}

/* Ring operations: an open through a ring is recorded by its rule with
 * the operation's code, result and key; a no-op, which the ring never
 * audits, is not, even under a rule for every operation. A close, which
 * the ring runs at once inside io_uring_enter, adds its record to that
 * call's event, though no exit rule names the call. */
static void uring_records(int fd)
{
	static char open_rule[sizeof(struct audit_rule_data) + 8], nop_rule[sizeof(struct audit_rule_data) + 8],
		close_rule[sizeof(struct audit_rule_data) + 8];
	const int open_op[] = {IORING_OP_OPENAT}, nop_op[] = {IORING_OP_NOP}, close_op[] = {IORING_OP_CLOSE};
	int n1 = build_uring_rule(open_rule, open_op, 1, "ur");
	int n2 = build_uring_rule(nop_rule, nop_op, 1, "nop");
	int n3 = build_uring_rule(close_rule, close_op, 1, "uc");
	char want[64], stamp[64];

	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, open_rule, n1), 0);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, nop_rule, n2), 0);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, close_rule, n3), 0);
	pid_t child = fork();
	if (child == 0) {
		struct ring r;
		struct io_uring_cqe cqe[4];
		unsigned int pending = 0;

		if (ring_init(&r, 4, 0))
			_exit(2);
		get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
		if (submit_wait(&r, pending, 1, cqe) != 1 || cqe[0].res != 0)
			_exit(3);
		pending = 0;
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_OPENAT;
		sqe->fd = AT_FDCWD;
		sqe->addr = (uint64_t)(uintptr_t)"/proc/self/stat";
		sqe->open_flags = O_RDONLY;
		if (submit_wait(&r, pending, 1, cqe) != 1 || cqe[0].res < 0)
			_exit(4);
		/* A pipe has nothing to flush: closed without a worker. */
		int pp[2];
		if (pipe(pp))
			_exit(5);
		pending = 0;
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_CLOSE;
		sqe->fd = pp[0];
		if (submit_wait(&r, pending, 1, cqe) != 1 || cqe[0].res != 0)
			_exit(6);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	/* The first, non-blocking try may come back for a retry by a worker
	 * of the ring (a thread of the child): each try is an operation. */
	snprintf(want, sizeof(want), " pid=%d ", child);
	int i = wait_record_long(fd, AUDIT_URINGOP, "uring_op=18 success=yes exit=", "key=\"ur\"");
	CHECK(i >= 0);
	if (i >= 0 && !strstr(seen[i].text, want)) {
		fprintf(stderr, "ring record: %s\n", seen[i].text);
		CHECK(0);
	}
	i = wait_record_long(fd, AUDIT_URINGOP, "uring_op=19 success=yes exit=0 ", want);
	CHECK(i >= 0);
	if (i >= 0) {
		CHECK(strstr(seen[i].text, "key=\"uc\"") != NULL);
		record_stamp(seen[i].text, stamp, sizeof(stamp));
		snprintf(want, sizeof(want), "syscall=%d success=yes ", SYS_io_uring_enter);
		CHECK(wait_record_long(fd, AUDIT_SYSCALL, stamp, want) >= 0);
	}
	for (int k = 0; k < nseen; k++)
		if (seen[k].type == AUDIT_URINGOP && strstr(seen[k].text, "key=\"nop\""))
			CHECK(0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, open_rule, n1), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, nop_rule, n2), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, close_rule, n3), 0);
}

/* A directory-tree rule on open and rmdir with the given fields: the
 * tree's path (and a second one when dir2 is set), the list and the
 * operator; the key last. */
static int build_dir_rule(char *buf, const char *dir, const char *dir2, int list, unsigned int op, const char *key)
{
	struct audit_rule_data *r = (struct audit_rule_data *)buf;
	int dlen = strlen(dir), d2len = dir2 ? strlen(dir2) : 0, klen = strlen(key);
	int nf = 0;

	memset(buf, 0, sizeof(*r) + dlen + d2len + klen);
	r->flags = list;
	r->action = AUDIT_ALWAYS;
	r->mask[AUDIT_WORD(SYS_open)] |= AUDIT_BIT(SYS_open);
	r->mask[AUDIT_WORD(SYS_rmdir)] |= AUDIT_BIT(SYS_rmdir);
	r->fields[nf] = AUDIT_DIR;
	r->fieldflags[nf] = op;
	r->values[nf++] = dlen;
	memcpy(r->buf, dir, dlen);
	if (dir2) {
		r->fields[nf] = AUDIT_DIR;
		r->fieldflags[nf] = AUDIT_EQUAL;
		r->values[nf++] = d2len;
		memcpy(r->buf + dlen, dir2, d2len);
	}
	r->fields[nf] = AUDIT_FILTERKEY;
	r->fieldflags[nf] = AUDIT_EQUAL;
	r->values[nf++] = klen;
	memcpy(r->buf + dlen + d2len, key, klen);
	r->field_count = nf;
	r->buflen = dlen + d2len + klen;
	return sizeof(*r) + r->buflen;
}

static void make_file(const char *path)
{
	int f = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
}

/* True when a system-call record of the child carries the key. */
static int child_has_key(pid_t child, const char *key)
{
	char who[32], k[32];

	snprintf(who, sizeof(who), " pid=%d ", child);
	snprintf(k, sizeof(k), "key=\"%s\"", key);
	for (int i = 0; i < nseen; i++)
		if (seen[i].type == AUDIT_SYSCALL && strstr(seen[i].text, who) && strstr(seen[i].text, k))
			return 1;
	return 0;
}

/* Opens in the tree two levels down and in a mount below it are
 * recorded, opens outside are not; two rules share the directory; the
 * make-equivalent request adds a mount elsewhere and trim takes it off
 * again; the last rule's deletion stops the records; removing a tree's
 * directory removes its rule with a record. */
static void tree_records(int fd)
{
	static char rule[sizeof(struct audit_rule_data) + 128], rule2[sizeof(struct audit_rule_data) + 128];
	char stamp[64];
	static const struct {
		const char *dir, *dir2;
		int list;
		unsigned int op;
		int err;
	} refused[] = {
		{"tmp/atree", NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, -EINVAL},	    /* relative */
		{"/tmp/atree", NULL, AUDIT_FILTER_USER, AUDIT_EQUAL, -EINVAL},	    /* wrong list */
		{"/tmp/atree", NULL, AUDIT_FILTER_EXCLUDE, AUDIT_EQUAL, -EINVAL},   /* wrong list */
		{"/tmp/atree", NULL, AUDIT_FILTER_EXIT, AUDIT_NOT_EQUAL, -EINVAL},  /* operator */
		{"/tmp/atree", "/tmp/aout", AUDIT_FILTER_EXIT, AUDIT_EQUAL, -EINVAL}, /* second tree */
		{"/tmp/anowhere", NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, -ENOENT},   /* no such directory */
	};

	for (unsigned k = 0; k < sizeof(refused) / sizeof(refused[0]); k++) {
		int n = build_dir_rule(rule, refused[k].dir, refused[k].dir2, refused[k].list, refused[k].op, "tr");
		int err = audit_request(fd, AUDIT_ADD_RULE, rule, n);
		if (err != refused[k].err)
			fprintf(stderr, "dir rule %u: %d, expected %d\n", k, err, refused[k].err);
		CHECK_EQ(err, refused[k].err);
	}

	mkdir("/tmp/atree", 0755);
	mkdir("/tmp/atree/a", 0755);
	mkdir("/tmp/atree/a/b", 0755);
	mkdir("/tmp/atree/m", 0755);
	mkdir("/tmp/aout", 0755);
	mkdir("/tmp/aeq", 0755);
	mkdir("/tmp/atree2", 0755);
	make_file("/tmp/atree/a/b/f");
	make_file("/tmp/aout/f");
	CHECK_EQ(mount("tmpfs", "/tmp/atree/m", "tmpfs", 0, NULL), 0);
	mkdir("/tmp/atree/m/x", 0755);
	make_file("/tmp/atree/m/x/g");

	int n = build_dir_rule(rule, "/tmp/atree", NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, "tr");
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), -EEXIST);
	/* A second rule on the same directory, the same tree. */
	int n2 = build_dir_rule(rule2, "/tmp/atree", NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, "t2");
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule2, n2), 0);

	pid_t outside = open_child("/tmp/aout/f", O_RDONLY);
	pid_t below = open_child("/tmp/atree/a/b/f", O_RDONLY);
	pid_t mounted = open_child("/tmp/atree/m/x/g", O_RDONLY);
	CHECK(child_event(fd, below, "key=\"tr\"", stamp, sizeof(stamp)) >= 0);
	CHECK(wait_record_long(fd, AUDIT_PATH, stamp, "name=\"/tmp/atree/a/b/f\"") >= 0);
	CHECK(child_event(fd, mounted, "key=\"tr\"", stamp, sizeof(stamp)) >= 0);
	CHECK(!child_has_key(outside, "tr") && !child_has_key(outside, "t2"));

	/* The listing gives the directory back. */
	{
		static char out[8192];
		int type, found = 0;
		int seq = audit_send(fd, AUDIT_LIST_RULES, 0, NULL, 0);
		while (audit_next(fd, seq, &type, out, sizeof(out)) == 0 && type == AUDIT_LIST_RULES) {
			struct audit_rule_data *r = (struct audit_rule_data *)out;
			if (r->fields[0] == AUDIT_DIR && r->values[0] == 10 && !memcmp(r->buf, "/tmp/atree", 10))
				found++;
		}
		CHECK_EQ(found, 2);
	}

	/* Equivalence: a mount elsewhere joins the tree. */
	CHECK_EQ(mount("tmpfs", "/tmp/aeq", "tmpfs", 0, NULL), 0);
	make_file("/tmp/aeq/h");
	{
		char eq[8 + 32];
		unsigned int sizes[2] = {10, 8};
		memcpy(eq, sizes, 8);
		memcpy(eq + 8, "/tmp/atree/tmp/aeq", 18);
		CHECK_EQ(audit_request(fd, AUDIT_MAKE_EQUIV, eq, 8 + 18), 0);
		CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, "op=make_equiv old=\"/tmp/atree\" new=\"/tmp/aeq\" res=1",
				       NULL) >= 0);
		CHECK_EQ(audit_request(fd, AUDIT_MAKE_EQUIV, eq, 4), -EINVAL);
	}
	pid_t equiv = open_child("/tmp/aeq/h", O_RDONLY);
	CHECK(child_event(fd, equiv, "key=\"tr\"", stamp, sizeof(stamp)) >= 0);
	/* Trim: that mount is not below the directory, so it leaves. */
	CHECK_EQ(audit_request(fd, AUDIT_TRIM, NULL, 0), 0);
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, "op=trim res=1", NULL) >= 0);
	pid_t trimmed = open_child("/tmp/aeq/h", O_RDONLY);
	pid_t still = open_child("/tmp/atree/m/x/g", O_RDONLY);
	CHECK(child_event(fd, still, "key=\"tr\"", stamp, sizeof(stamp)) >= 0);
	CHECK(!child_has_key(trimmed, "tr") && !child_has_key(trimmed, "t2"));

	/* One rule gone, the other still matches; both gone, nothing. */
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), -ENOENT);
	pid_t second = open_child("/tmp/atree/a/b/f", O_RDONLY);
	CHECK(child_event(fd, second, "key=\"t2\"", stamp, sizeof(stamp)) >= 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule2, n2), 0);
	pid_t after = open_child("/tmp/atree/a/b/f", O_RDONLY);

	/* A tree whose directory is removed dies with its rule. */
	int n3 = build_dir_rule(rule, "/tmp/atree2", NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, "tk");
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n3), 0);
	pid_t remover = fork();
	if (remover == 0)
		_exit(rmdir("/tmp/atree2") != 0);
	int status;
	CHECK_EQ(waitpid(remover, &status, 0), remover);
	CHECK_EQ(status, 0);
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, "op=remove_rule dir=\"/tmp/atree2\" key=\"tk\" list=4 res=1",
			       NULL) >= 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n3), -ENOENT);
	/* The deleted rules' child ran before this wait ended. */
	CHECK(!child_has_key(after, "tr") && !child_has_key(after, "t2"));

	umount("/tmp/aeq");
	umount("/tmp/atree/m");
	unlink("/tmp/atree/a/b/f");
	unlink("/tmp/aout/f");
	rmdir("/tmp/atree/a/b");
	rmdir("/tmp/atree/a");
	rmdir("/tmp/atree/m");
	rmdir("/tmp/atree");
	rmdir("/tmp/aout");
	rmdir("/tmp/aeq");
}

/* Three texts for one directory make three trees on one inode, one chunk
 * with three slots; each deletion leaves a chunk that still carries the
 * other trees, and the last leaves none. */
static void shared_chunk_records(int fd)
{
	static const char *const dirs[] = {"/tmp/t3", "/tmp/t3/", "/tmp//t3"};
	static const char *const keys[] = {"k1", "k2", "k3"};
	static char rules[3][sizeof(struct audit_rule_data) + 32];
	int len[3];
	char stamp[64];

	mkdir("/tmp/t3", 0755);
	make_file("/tmp/t3/f");
	for (int k = 0; k < 3; k++) {
		len[k] = build_dir_rule(rules[k], dirs[k], NULL, AUDIT_FILTER_EXIT, AUDIT_EQUAL, keys[k]);
		CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rules[k], len[k]), 0);
	}
	for (int gone = 0; gone <= 3; gone++) {
		pid_t child = open_child("/tmp/t3/f", O_RDONLY);
		if (gone < 3) {
			int i = child_event(fd, child, NULL, stamp, sizeof(stamp));
			CHECK(i >= 0);
			for (int k = 0; i >= 0 && k < gone; k++) {
				char key[16];
				snprintf(key, sizeof(key), "key=\"%s\"", keys[k]);
				CHECK(strstr(seen[i].text, key) == NULL);
			}
			CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rules[gone], len[gone]), 0);
		} else {
			/* A later child's record, through the openat rule,
			 * bounds the wait. */
			pid_t marker = fork();
			if (marker == 0)
				_exit(openat(AT_FDCWD, "/proc/self/stat", O_RDONLY) < 0);
			int status;
			CHECK_EQ(waitpid(marker, &status, 0), marker);
			CHECK(child_event(fd, marker, "key=\"pw\"", stamp, sizeof(stamp)) >= 0);
			for (int k = 0; k < 3; k++)
				CHECK(!child_has_key(child, keys[k]));
		}
	}
	unlink("/tmp/t3/f");
	rmdir("/tmp/t3");
}

/* A device entering and leaving promiscuous mode is recorded with the
 * old and new flag and who changed it. */
static void promisc_records(int fd)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	CHECK(s >= 0);
	if (s < 0)
		return;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
	const short flags = ifr.ifr_flags;
	ifr.ifr_flags = flags | IFF_PROMISC;
	CHECK_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
	ifr.ifr_flags = flags & ~IFF_PROMISC;
	CHECK_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
	close(s);
	int i = wait_record_long(fd, AUDIT_ANOM_PROMISCUOUS, "dev=lo prom=256 old_prom=0 ", " uid=0 gid=0 ");
	CHECK(i >= 0);
	if (i >= 0)
		CHECK(strstr(seen[i].text, "auid=4294967295") != NULL);
	CHECK(wait_record_long(fd, AUDIT_ANOM_PROMISCUOUS, "dev=lo prom=0 old_prom=256 ", " ses=4294967295") >= 0);
}

static void second_daemon(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = audit_socket();
		int err = SET(fd, AUDIT_STATUS_PID, pid, (unsigned)getpid());
		_exit(err == -EEXIST ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

int main(int argc, char **argv)
{
	struct audit_status s;
	char rule[sizeof(struct audit_rule_data) + 8];
	char text[64];
	int fd, n, i;

	/* Run again by the exec test: nothing more to do. */
	if (argc > 1 && !strcmp(argv[1], "exec-child"))
		return 0;
	utest_need_proc();
	/* Run alone as init, the kernel log's device and the
	 * pseudo-terminals are not there yet. */
	if (access("/dev/kmsg", F_OK))
		mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	if (access("/dev/pts/ptmx", F_OK)) {
		if (access("/dev/ptmx", F_OK))
			mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
		mkdir("/dev/pts", 0755);
		mount("devpts", "/dev/pts", "devpts", 0, NULL);
	}
	fd = audit_socket();
	CHECK(fd >= 0);

	CHECK_EQ(get_status(fd, &s), 0);
	CHECK_EQ(s.enabled, 0);
	CHECK_EQ(s.pid, 0);
	CHECK_EQ(s.feature_bitmap, AUDIT_FEATURE_BITMAP_ALL);
	CHECK_EQ(s.backlog_limit, 64);
	CHECK_EQ(s.failure, AUDIT_FAIL_PRINTK);

	/* Switching auditing on is the one change made silently; with no
	 * daemon the next change is written to the kernel log. */
	CHECK_EQ(SET(fd, AUDIT_STATUS_ENABLED, enabled, 1), 0);
	/* The kernel log's shared rate limit may hold back a line after a
	 * burst of other messages: a few changes, one of which must show. */
	int shown = 0;
	for (int limit = 321; limit <= 324 && !shown; limit++) {
		char change[64];
		snprintf(change, sizeof(change), "op=set audit_backlog_limit=%d old=%d", limit, limit == 321 ? 64 : limit - 1);
		CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_LIMIT, backlog_limit, limit), 0);
		for (i = 0; i < 60 && !shown; i++) {
			shown = utest_kmsg_count(change) > 0;
			usleep(50000);
		}
	}
	CHECK(shown);
	CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_LIMIT, backlog_limit, 320), 0);

	CHECK_EQ(SET(fd, AUDIT_STATUS_ENABLED, enabled, 3), -EINVAL);
	CHECK_EQ(SET(fd, AUDIT_STATUS_FAILURE, failure, 3), -EINVAL);
	CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_WAIT_TIME, backlog_wait_time, 150001), -EINVAL);
	CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_WAIT_TIME, backlog_wait_time, 150000), 0);
	CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_WAIT_TIME, backlog_wait_time, 15000), 0);
	CHECK_EQ(SET(fd, AUDIT_STATUS_PID, pid, (unsigned)getpid() + 1), -EINVAL);
	/* The old rule interface and unknown types. */
	CHECK_EQ(audit_request(fd, AUDIT_ADD, rule, 16), -EOPNOTSUPP);
	CHECK_EQ(audit_request(fd, 1007, rule, 16), -EINVAL);

	/* Registered, this program receives every record from now on. */
	CHECK_EQ(SET(fd, AUDIT_STATUS_PID, pid, (unsigned)getpid()), 0);
	CHECK_EQ(get_status(fd, &s), 0);
	CHECK_EQ(s.pid, (unsigned)getpid());
	CHECK_EQ(s.enabled, 1);
	CHECK_EQ(s.backlog_limit, 320);
	second_daemon();
	snprintf(text, sizeof(text), "op=set audit_pid=");
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, text, "res=0") >= 0);

	n = build_rule(rule);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), 0);
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, "op=add_rule key=\"pw\" list=4 res=1", NULL) >= 0);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, n), -EEXIST);
	CHECK_EQ(audit_request(fd, AUDIT_ADD_RULE, rule, 100), -EINVAL);

	/* The listing gives the rule back as it was sent, then the end. */
	{
		static char out[8192];
		int type, found = 0;
		int seq = audit_send(fd, AUDIT_LIST_RULES, 0, NULL, 0);
		while (audit_next(fd, seq, &type, out, sizeof(out)) == 0 && type == AUDIT_LIST_RULES) {
			struct audit_rule_data *r = (struct audit_rule_data *)out;
			if (r->buflen == 2 && !memcmp(r->buf, "pw", 2) && r->field_count == 2 &&
			    r->fields[0] == AUDIT_ARCH && (r->mask[AUDIT_WORD(SYS_openat)] & AUDIT_BIT(SYS_openat)))
				found++;
		}
		CHECK_EQ(type, NLMSG_DONE);
		CHECK_EQ(found, 1);
	}

	/* A child opens a file: its system call is recorded with the key. */
	pid_t child = fork();
	if (child == 0) {
		int f = openat(AT_FDCWD, "/proc/self/stat", O_RDONLY);
		_exit(f < 0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	char want_pid[32];
	snprintf(want_pid, sizeof(want_pid), " pid=%d ", child);
	i = wait_record_long(fd, AUDIT_SYSCALL, want_pid, "key=\"pw\"");
	CHECK(i >= 0);
	if (i >= 0) {
		CHECK(strstr(seen[i].text, "arch=c000003e syscall=257 success=yes exit=") != NULL);
		CHECK(strstr(seen[i].text, "auid=4294967295") != NULL);
		CHECK(strstr(seen[i].text, " ses=4294967295 ") != NULL);
		/* The end of the event carries the same stamp. */
		char stamp[64];
		char *close_paren = strchr(seen[i].text, ')');
		int len = close_paren ? (int)(close_paren - seen[i].text) + 1 : 0;
		snprintf(stamp, sizeof(stamp), "%.*s", len, seen[i].text);
		CHECK(wait_record_long(fd, AUDIT_EOE, stamp, NULL) >= 0);
		CHECK(wait_record_long(fd, AUDIT_PROCTITLE, stamp, NULL) >= 0);
	}
	path_records(fd);
	execve_records(fd);
	aux_records(fd);
	late_event_records(fd);
	task_rule_records(fd);
	tty_records(fd);
	watch_records(fd);
	exe_records(fd);
	uring_records(fd);
	tree_records(fd);
	shared_chunk_records(fd);
	promisc_records(fd);

	/* User messages. */
	CHECK_EQ(audit_request(fd, AUDIT_USER, "x", 1), -EINVAL);
	CHECK_EQ(audit_request(fd, AUDIT_FIRST_USER_MSG + 5, "hello there", 12), 0);
	CHECK(wait_record_long(fd, AUDIT_FIRST_USER_MSG + 5, "msg='hello there'", NULL) >= 0);

	/* Logins, in a child. */
	child = fork();
	if (child == 0)
		_exit(login_child() ? 1 : 0);
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK(wait_record_long(fd, AUDIT_LOGIN, "old-auid=4294967295 auid=1000", "res=1") >= 0);
	CHECK(wait_record_long(fd, AUDIT_LOGIN, "old-auid=1001 auid=1002", "ses=4294967295 res=0") >= 0);

	/* The features, and the reset of the lost count, whose old value
	 * comes back in the acknowledgement. */
	{
		struct audit_features f;
		int type;
		int seq = audit_send(fd, AUDIT_GET_FEATURE, 0, NULL, 0);
		CHECK_EQ(audit_next(fd, seq, &type, &f, sizeof(f)), 0);
		CHECK_EQ(type, AUDIT_GET_FEATURE);
		CHECK_EQ(f.vers, AUDIT_FEATURE_VERSION);
		CHECK_EQ(f.features, 0);
	}
	CHECK_EQ(get_status(fd, &s), 0);
	int lost = SET(fd, AUDIT_STATUS_LOST, lost, 0);
	CHECK(lost >= (int)s.lost);
	CHECK_EQ(get_status(fd, &s), 0);
	CHECK_EQ(s.lost, 0);

	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), 0);
	CHECK_EQ(audit_request(fd, AUDIT_DEL_RULE, rule, n), -ENOENT);
	CHECK(wait_record_long(fd, AUDIT_CONFIG_CHANGE, "op=remove_rule key=\"pw\" list=4 res=0", NULL) >= 0);

	CHECK_EQ(SET(fd, AUDIT_STATUS_BACKLOG_LIMIT, backlog_limit, 64), 0);
	CHECK_EQ(SET(fd, AUDIT_STATUS_PID, pid, 0), 0);
	CHECK_EQ(SET(fd, AUDIT_STATUS_ENABLED, enabled, 0), 0);
	CHECK_EQ(get_status(fd, &s), 0);
	CHECK_EQ(s.pid, 0);
	CHECK_EQ(s.enabled, 0);
	close(fd);
	printf("audit: %d records read, %d failures\n", nseen, utest_failures);
	return utest_result();
}
