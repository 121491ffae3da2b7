/* Netlink sockets from user space: the generic-netlink controller found
 * by name, an error acknowledgement carrying the extended report (message
 * text and the offset of the bad attribute), the controller's family dump
 * read across several receive calls, a uevent written to a sysfs uevent
 * file seen by a kernel-object-event listener, and what an unprivileged
 * socket may and may not subscribe or send to. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <uapi/korvu/netlink.h>
#include <uapi/korvu/genetlink.h>

#include "utest.h"

static int nl_open(int proto)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, proto);
	CHECK(fd >= 0);
	return fd;
}

struct req {
	struct nlmsghdr nlh;
	struct genlmsghdr g;
	unsigned char attrs[64];
};

static void put_attr(struct req *r, unsigned short type, const void *data, unsigned short len)
{
	struct nlattr *a = (struct nlattr *)((char *)r + NLMSG_ALIGN(r->nlh.nlmsg_len));
	a->nla_len = NLA_HDRLEN + len;
	a->nla_type = type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void init_req(struct req *r, unsigned short flags, unsigned int seq)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
	r->nlh.nlmsg_type = GENL_ID_CTRL;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = seq;
	r->g.cmd = CTRL_CMD_GETFAMILY;
	r->g.version = 1;
}

static int send_req(int fd, struct req *r)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	return sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* The attribute of a type in a stream, or NULL. */
static const struct nlattr *find_attr(const void *head, int len, int type)
{
	const struct nlattr *a = head;
	while (len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len) {
		if ((a->nla_type & NLA_TYPE_MASK) == type)
			return a;
		len -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return NULL;
}

static void test_getfamily(void)
{
	int fd = nl_open(NETLINK_GENERIC);
	struct req r;
	init_req(&r, 0, 7);
	put_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);

	static char buf[8192];
	struct sockaddr_nl from;
	socklen_t fl = sizeof(from);
	int n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
	CHECK(n > 0);
	CHECK_EQ(from.nl_pid, 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(NLMSG_OK(nlh, n));
	CHECK_EQ(nlh->nlmsg_type, GENL_ID_CTRL);
	CHECK_EQ(nlh->nlmsg_seq, 7);
	struct genlmsghdr *g = NLMSG_DATA(nlh);
	CHECK_EQ(g->cmd, CTRL_CMD_NEWFAMILY);
	int alen = nlh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
	const void *attrs = (char *)g + GENL_HDRLEN;
	const struct nlattr *id = find_attr(attrs, alen, CTRL_ATTR_FAMILY_ID);
	const struct nlattr *name = find_attr(attrs, alen, CTRL_ATTR_FAMILY_NAME);
	const struct nlattr *ops = find_attr(attrs, alen, CTRL_ATTR_OPS);
	CHECK(id && *(unsigned short *)((char *)id + NLA_HDRLEN) == GENL_ID_CTRL);
	CHECK(name && strcmp((char *)name + NLA_HDRLEN, "nlctrl") == 0);
	CHECK(ops != NULL);
	/* GETFAMILY: do, dump and a policy. */
	if (ops) {
		const struct nlattr *op = find_attr((char *)ops + NLA_HDRLEN, ops->nla_len - NLA_HDRLEN, 1);
		CHECK(op != NULL);
		if (op) {
			const struct nlattr *opid = find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_ID);
			const struct nlattr *opfl = find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_FLAGS);
			CHECK(opid && *(unsigned int *)((char *)opid + NLA_HDRLEN) == CTRL_CMD_GETFAMILY);
			CHECK(opfl && *(unsigned int *)((char *)opfl + NLA_HDRLEN) == 0x0E);
		}
	}
	/* The "notify" group is number 16. */
	const struct nlattr *grps = find_attr(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
	CHECK(grps != NULL);
	if (grps) {
		const struct nlattr *grp = find_attr((char *)grps + NLA_HDRLEN, grps->nla_len - NLA_HDRLEN, 1);
		CHECK(grp != NULL);
		if (grp) {
			int gl = grp->nla_len - NLA_HDRLEN;
			const struct nlattr *gid = find_attr((char *)grp + NLA_HDRLEN, gl, CTRL_ATTR_MCAST_GRP_ID);
			const struct nlattr *gname = find_attr((char *)grp + NLA_HDRLEN, gl, CTRL_ATTR_MCAST_GRP_NAME);
			CHECK(gid && *(unsigned int *)((char *)gid + NLA_HDRLEN) == 16);
			CHECK(gname && strcmp((char *)gname + NLA_HDRLEN, "notify") == 0);
		}
	}
	/* The port id the kernel gave at the first send is this process's. */
	struct sockaddr_nl self;
	socklen_t sl = sizeof(self);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&self, &sl), 0);
	CHECK_EQ(self.nl_pid, (unsigned)getpid());
	CHECK_EQ(nlh->nlmsg_pid, self.nl_pid);
	close(fd);
}

/* Receives the error message for seq; returns its error number and
 * fills the attributes behind it. */
static int recv_ack(int fd, unsigned int seq, char *buf, size_t size, struct nlmsgerr **out, int *tlv_len)
{
	int n = recv(fd, buf, size, 0);
	CHECK(n > 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n) || nlh->nlmsg_type != NLMSG_ERROR) {
		CHECK(!"an error message");
		return 1;
	}
	CHECK_EQ(nlh->nlmsg_seq, seq);
	struct nlmsgerr *e = NLMSG_DATA(nlh);
	*out = e;
	int off = NLMSG_HDRLEN + sizeof(*e);
	if (!(nlh->nlmsg_flags & NLM_F_CAPPED))
		off += NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
	*tlv_len = (nlh->nlmsg_flags & NLM_F_ACK_TLVS) ? (int)nlh->nlmsg_len - off : 0;
	return e->error;
}

static void test_ext_ack(void)
{
	int fd = nl_open(NETLINK_GENERIC);
	int one = 1;
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one)), 0);
	static char buf[4096];
	struct nlmsgerr *e;
	int tlv;

	/* An unknown family: the reason comes back as text. */
	struct req r;
	init_req(&r, 0, 11);
	put_attr(&r, CTRL_ATTR_FAMILY_NAME, "no-such-family", 15);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 11, buf, sizeof(buf), &e, &tlv), -ENOENT);
	const char *tlvs = (const char *)NLMSG_DATA((struct nlmsghdr *)buf) + sizeof(*e) +
			   NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
	const struct nlattr *msg = find_attr(tlvs, tlv, NLMSGERR_ATTR_MSG);
	CHECK(msg && strcmp((char *)msg + NLA_HDRLEN, "Unknown family") == 0);
	/* The request itself is echoed behind its header. */
	CHECK_EQ(e->msg.nlmsg_len, r.nlh.nlmsg_len);
	CHECK(memcmp((char *)&e->msg + NLMSG_HDRLEN, (char *)&r + NLMSG_HDRLEN, r.nlh.nlmsg_len - NLMSG_HDRLEN) == 0);

	/* A family id of one byte fails its policy; the report names the
	 * attribute by its offset in the request. Capped acks leave the
	 * request's payload out. */
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one)), 0);
	init_req(&r, 0, 12);
	put_attr(&r, CTRL_ATTR_FAMILY_ID, "\x10", 1);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 12, buf, sizeof(buf), &e, &tlv), -ERANGE);
	CHECK(((struct nlmsghdr *)buf)->nlmsg_flags & NLM_F_CAPPED);
	tlvs = (const char *)NLMSG_DATA((struct nlmsghdr *)buf) + sizeof(*e);
	msg = find_attr(tlvs, tlv, NLMSGERR_ATTR_MSG);
	CHECK(msg && strcmp((char *)msg + NLA_HDRLEN, "Attribute failed policy validation") == 0);
	const struct nlattr *offs = find_attr(tlvs, tlv, NLMSGERR_ATTR_OFFS);
	CHECK(offs && *(unsigned int *)((char *)offs + NLA_HDRLEN) == NLMSG_HDRLEN + GENL_HDRLEN);

	/* A positive acknowledgement when asked for one: error 0, capped. */
	init_req(&r, NLM_F_ACK, 13);
	put_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK(recv(fd, buf, sizeof(buf), 0) > 0); /* the reply */
	CHECK_EQ(recv_ack(fd, 13, buf, sizeof(buf), &e, &tlv), 0);

	/* Unknown command: no handler. */
	init_req(&r, 0, 14);
	r.g.cmd = 200;
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 14, buf, sizeof(buf), &e, &tlv), -EOPNOTSUPP);
	close(fd);
}

/* A family dump: multi-part messages of the request's sequence, ended
 * by a DONE message of result 0 with nothing behind it. */
static void test_dump(void)
{
	int fd = nl_open(NETLINK_GENERIC);
	struct req r;
	init_req(&r, NLM_F_DUMP, 21);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	static char buf[16384];
	int families = 0, done = 0, guard = 0;
	while (!done && guard++ < 100) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			CHECK_EQ(nlh->nlmsg_seq, 21);
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				CHECK_EQ(*(int *)NLMSG_DATA(nlh), 0);
				done = 1;
				break;
			}
			CHECK_EQ(nlh->nlmsg_type, GENL_ID_CTRL);
			families++;
		}
	}
	CHECK(done);
	CHECK(families >= 1);
	/* Nothing is left behind the end. */
	CHECK_ERR(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(fd);
}

static void test_uevent(void)
{
	if (access("/sys/kernel", F_OK))
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	CHECK(fd >= 0);
	struct sockaddr_nl addr = { .nl_family = AF_NETLINK, .nl_groups = 1 };
	CHECK_EQ(bind(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);

	const char *file = "/sys/devices/system/cpu/cpu0/uevent";
	int u = open(file, O_WRONLY);
	CHECK(u >= 0);
	CHECK_EQ(write(u, "change", 6), 6);
	close(u);

	struct pollfd p = { .fd = fd, .events = POLLIN };
	CHECK_EQ(poll(&p, 1, 10000), 1);
	static char buf[8192];
	struct sockaddr_nl from;
	socklen_t fl = sizeof(from);
	int n = recvfrom(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = 0;
		CHECK_EQ(from.nl_groups, 1);
		CHECK_EQ(from.nl_pid, 0);
		CHECK(strcmp(buf, "change@/devices/system/cpu/cpu0") == 0);
		int seen_action = 0, seen_seq = 0;
		for (int i = strlen(buf) + 1; i < n; i += strlen(buf + i) + 1) {
			seen_action |= strcmp(buf + i, "ACTION=change") == 0;
			seen_seq |= strncmp(buf + i, "SEQNUM=", 7) == 0;
		}
		CHECK(seen_action);
		CHECK(seen_seq);
	}
	close(fd);
}

/* Busybox's uevent applet runs its program for each event it hears. */
static void test_busybox_uevent(void)
{
	const char *out = "/tmp/netlink-uevent.txt";
	unlink(out);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/busybox", "uevent", "/bin/sh", "-c", "echo \"$ACTION@$DEVPATH\" >> /tmp/netlink-uevent.txt",
		      (char *)NULL);
		_exit(126);
	}
	CHECK(pid > 0);
	/* Until the applet listens, events go unheard: keep sending. */
	char buf[256] = "";
	for (int i = 0; i < 100 && !strstr(buf, "add@/devices/system/cpu/cpu0"); i++) {
		int u = open("/sys/devices/system/cpu/cpu0/uevent", O_WRONLY);
		CHECK(u >= 0);
		CHECK_EQ(write(u, "add", 3), 3);
		close(u);
		usleep(100000);
		int fd = open(out, O_RDONLY);
		if (fd >= 0) {
			int n = read(fd, buf, sizeof(buf) - 1);
			buf[n > 0 ? n : 0] = 0;
			close(fd);
		}
	}
	CHECK(strstr(buf, "add@/devices/system/cpu/cpu0") != NULL);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* As nobody: uevents and generic netlink groups may be received, the
 * user-socket protocol's groups may not, and nobody may send to a group
 * of a protocol that does not allow it. */
static int unprivileged_child(void)
{
	if (setgid(65534) || setuid(65534))
		return 100;
	struct sockaddr_nl g1 = { .nl_family = AF_NETLINK, .nl_groups = 1 };
	int fd = nl_open(NETLINK_KOBJECT_UEVENT);
	CHECK_EQ(bind(fd, (struct sockaddr *)&g1, sizeof(g1)), 0);
	CHECK_ERR(sendto(fd, "x", 1, 0, (struct sockaddr *)&g1, sizeof(g1)), EPERM);
	close(fd);

	fd = nl_open(NETLINK_GENERIC);
	int grp = 1;
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)), 0);
	unsigned int groups[4] = { 0 };
	socklen_t gl = sizeof(groups);
	CHECK_EQ(getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, groups, &gl), 0);
	CHECK_EQ(groups[0], 1);
	close(fd);

	fd = nl_open(NETLINK_USERSOCK);
	CHECK_ERR(bind(fd, (struct sockaddr *)&g1, sizeof(g1)), EPERM);
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)), EPERM);
	/* Plain binding to a port needs nothing. */
	struct sockaddr_nl plain = { .nl_family = AF_NETLINK };
	CHECK_EQ(bind(fd, (struct sockaddr *)&plain, sizeof(plain)), 0);
	close(fd);
	return utest_result();
}

static void test_sockets(void)
{
	/* No routing kernel socket; unknown protocols and types refused. */
	CHECK_ERR(socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE), EPROTONOSUPPORT);
	CHECK_ERR(socket(AF_NETLINK, SOCK_RAW, 31), EPROTONOSUPPORT);
	CHECK_ERR(socket(AF_NETLINK, SOCK_STREAM, NETLINK_GENERIC), ESOCKTNOSUPPORT);

	/* Two user sockets: a port id is taken once; unicast between them
	 * on the user-socket protocol names the sender. */
	int a = nl_open(NETLINK_USERSOCK), b = nl_open(NETLINK_USERSOCK);
	struct sockaddr_nl aa = { .nl_family = AF_NETLINK, .nl_pid = 0x7001 };
	struct sockaddr_nl bb = { .nl_family = AF_NETLINK, .nl_pid = 0x7001 };
	CHECK_EQ(bind(a, (struct sockaddr *)&aa, sizeof(aa)), 0);
	CHECK_ERR(bind(b, (struct sockaddr *)&bb, sizeof(bb)), EADDRINUSE);
	bb.nl_pid = 0x7002;
	CHECK_EQ(bind(b, (struct sockaddr *)&bb, sizeof(bb)), 0);
	CHECK_ERR(bind(b, (struct sockaddr *)&aa, sizeof(aa)), EINVAL);
	CHECK_EQ(sendto(b, "hello", 5, 0, (struct sockaddr *)&aa, sizeof(aa)), 5);
	char buf[16];
	struct sockaddr_nl from;
	socklen_t fl = sizeof(from);
	CHECK_EQ(recvfrom(a, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl), 5);
	CHECK_EQ(from.nl_pid, 0x7002);
	CHECK(memcmp(buf, "hello", 5) == 0);

	/* Broadcast to group 3 reaches the subscriber but not the sender;
	 * the unicast to port 0 that follows finds no kernel socket. */
	int grp = 3;
	CHECK_EQ(setsockopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)), 0);
	CHECK_EQ(setsockopt(b, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)), 0);
	struct sockaddr_nl g3 = { .nl_family = AF_NETLINK, .nl_groups = 1 << 2 };
	CHECK_ERR(sendto(b, "all", 3, 0, (struct sockaddr *)&g3, sizeof(g3)), ECONNREFUSED);
	fl = sizeof(from);
	CHECK_EQ(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &fl), 3);
	CHECK_EQ(from.nl_groups, 1 << 2);
	CHECK_ERR(recv(b, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(a);
	close(b);

	int status = utest_run_self("/proc/self/exe", "unprivileged");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The hook core sets up its per-namespace directory at start-up, empty
 * while nothing logs or queues packets. */
static void test_netfilter_dir(void)
{
	struct stat st;

	CHECK_EQ(stat("/proc/net/netfilter", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
}

int main(int argc, char **argv)
{
	utest_need_proc();
	if (argc > 1 && strcmp(argv[1], "unprivileged") == 0)
		return unprivileged_child();
	test_sockets();
	test_getfamily();
	test_ext_ack();
	test_dump();
	test_uevent();
	test_busybox_uevent();
	test_netfilter_dir();
	return utest_result();
}
