/* Netlink sockets from user space: the generic-netlink controller found
 * by name, an error acknowledgement carrying the extended report (message
 * text and the offset of the bad attribute), the controller's family dump
 * read across several receive calls, a uevent written to a sysfs uevent
 * file seen by a kernel-object-event listener, what an unprivileged
 * socket may and may not subscribe or send to, /proc/net/netlink, the
 * sender's credentials, socket options, unicast details and the
 * controller's policy dumps. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <uapi/korvu/netlink.h>
#include <uapi/korvu/genetlink.h>

#include "loopback.h"
#include "nltest.h"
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

static void test_getfamily(void)
{
	int fd = nl_open(NETLINK_GENERIC);
	struct req r;
	init_req(&r, 0, 7);
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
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
	const struct nlattr *id = nl_find_attr(attrs, alen, CTRL_ATTR_FAMILY_ID);
	const struct nlattr *name = nl_find_attr(attrs, alen, CTRL_ATTR_FAMILY_NAME);
	const struct nlattr *ops = nl_find_attr(attrs, alen, CTRL_ATTR_OPS);
	CHECK(id && *(unsigned short *)((char *)id + NLA_HDRLEN) == GENL_ID_CTRL);
	CHECK(name && strcmp((char *)name + NLA_HDRLEN, "nlctrl") == 0);
	CHECK(ops != NULL);
	/* GETFAMILY: do, dump and a policy. */
	if (ops) {
		const struct nlattr *op = nl_find_attr((char *)ops + NLA_HDRLEN, ops->nla_len - NLA_HDRLEN, 1);
		CHECK(op != NULL);
		if (op) {
			const struct nlattr *opid = nl_find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_ID);
			const struct nlattr *opfl = nl_find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_FLAGS);
			CHECK(opid && *(unsigned int *)((char *)opid + NLA_HDRLEN) == CTRL_CMD_GETFAMILY);
			CHECK(opfl && *(unsigned int *)((char *)opfl + NLA_HDRLEN) == 0x0E);
		}
		/* GETPOLICY: a dump with a policy, and nothing more. */
		op = nl_find_attr((char *)ops + NLA_HDRLEN, ops->nla_len - NLA_HDRLEN, 2);
		CHECK(op != NULL);
		if (op) {
			const struct nlattr *opid = nl_find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_ID);
			const struct nlattr *opfl = nl_find_attr((char *)op + NLA_HDRLEN, op->nla_len - NLA_HDRLEN, CTRL_ATTR_OP_FLAGS);
			CHECK(opid && *(unsigned int *)((char *)opid + NLA_HDRLEN) == CTRL_CMD_GETPOLICY);
			CHECK(opfl && *(unsigned int *)((char *)opfl + NLA_HDRLEN) == 0x0C);
		}
		CHECK(nl_find_attr((char *)ops + NLA_HDRLEN, ops->nla_len - NLA_HDRLEN, 3) == NULL);
	}
	/* The "notify" group is number 16. */
	const struct nlattr *grps = nl_find_attr(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
	CHECK(grps != NULL);
	if (grps) {
		const struct nlattr *grp = nl_find_attr((char *)grps + NLA_HDRLEN, grps->nla_len - NLA_HDRLEN, 1);
		CHECK(grp != NULL);
		if (grp) {
			int gl = grp->nla_len - NLA_HDRLEN;
			const struct nlattr *gid = nl_find_attr((char *)grp + NLA_HDRLEN, gl, CTRL_ATTR_MCAST_GRP_ID);
			const struct nlattr *gname = nl_find_attr((char *)grp + NLA_HDRLEN, gl, CTRL_ATTR_MCAST_GRP_NAME);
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
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, "no-such-family", 15);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 11, buf, sizeof(buf), &e, &tlv), -ENOENT);
	const char *tlvs = (const char *)NLMSG_DATA((struct nlmsghdr *)buf) + sizeof(*e) +
			   NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
	const struct nlattr *msg = nl_find_attr(tlvs, tlv, NLMSGERR_ATTR_MSG);
	CHECK(msg && strcmp((char *)msg + NLA_HDRLEN, "Unknown family") == 0);
	/* The request itself is echoed behind its header. */
	CHECK_EQ(e->msg.nlmsg_len, r.nlh.nlmsg_len);
	CHECK(memcmp((char *)&e->msg + NLMSG_HDRLEN, (char *)&r + NLMSG_HDRLEN, r.nlh.nlmsg_len - NLMSG_HDRLEN) == 0);

	/* A family id of one byte fails its policy; the report names the
	 * attribute by its offset in the request. Capped acks leave the
	 * request's payload out. */
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one)), 0);
	init_req(&r, 0, 12);
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_ID, "\x10", 1);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 12, buf, sizeof(buf), &e, &tlv), -ERANGE);
	CHECK(((struct nlmsghdr *)buf)->nlmsg_flags & NLM_F_CAPPED);
	tlvs = (const char *)NLMSG_DATA((struct nlmsghdr *)buf) + sizeof(*e);
	msg = nl_find_attr(tlvs, tlv, NLMSGERR_ATTR_MSG);
	CHECK(msg && strcmp((char *)msg + NLA_HDRLEN, "Attribute failed policy validation") == 0);
	const struct nlattr *offs = nl_find_attr(tlvs, tlv, NLMSGERR_ATTR_OFFS);
	CHECK(offs && *(unsigned int *)((char *)offs + NLA_HDRLEN) == NLMSG_HDRLEN + GENL_HDRLEN);

	/* A positive acknowledgement when asked for one: error 0, capped. */
	init_req(&r, NLM_F_ACK, 13);
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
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

	/* Anything else the kernel announces meanwhile (a CPU another test
	 * brought back, a device appearing) reaches this socket too: skip
	 * events until ours comes. */
	static char buf[8192];
	struct sockaddr_nl from;
	int n = 0, found = 0;
	for (int tries = 0; tries < 64 && !found; tries++) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		if (poll(&p, 1, 10000) != 1)
			break;
		socklen_t fl = sizeof(from);
		n = recvfrom(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
		if (n <= 0)
			break;
		buf[n] = 0;
		found = strcmp(buf, "change@/devices/system/cpu/cpu0") == 0;
	}
	CHECK(found);
	if (found) {
		CHECK_EQ(from.nl_groups, 1);
		CHECK_EQ(from.nl_pid, 0);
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

static int bound_socket(int proto, unsigned int pid, unsigned int groups)
{
	int fd = nl_open(proto);
	struct sockaddr_nl a = { .nl_family = AF_NETLINK, .nl_pid = pid, .nl_groups = groups };
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	return fd;
}

static int send_to_port(int fd, unsigned int pid, const void *data, size_t len)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK, .nl_pid = pid };
	return sendto(fd, data, len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Every socket of the namespace, one line each under a fixed header: a
 * bound user socket with its port id, group bits and inode, and the
 * generic-netlink kernel socket at port 0. */
static void test_proc_netlink(void)
{
	int fd = bound_socket(NETLINK_USERSOCK, 0x7105, 0x2);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);

	static char buf[16384];
	int pf = open("/proc/net/netlink", O_RDONLY);
	CHECK(pf >= 0);
	int n = 0, r;
	while ((r = read(pf, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	buf[n > 0 ? n : 0] = 0;
	close(pf);

	const char *header = "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n";
	CHECK(strncmp(buf, header, strlen(header)) == 0);
	int mine = 0, kernel_genl = 0;
	for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		char sk[32];
		int eth, rmem, wmem, dump, locks;
		unsigned int pid, groups, drops;
		unsigned long ino;
		CHECK_EQ(sscanf(line + 1, "%31s %d %u %x %d %d %d %d %u %lu", sk, &eth, &pid, &groups, &rmem, &wmem, &dump,
				&locks, &drops, &ino), 10);
		if (eth == NETLINK_USERSOCK && pid == 0x7105) {
			mine++;
			CHECK_EQ(groups, 2);
			CHECK_EQ(rmem, 0);
			CHECK_EQ(wmem, 0);
			CHECK_EQ(dump, 0);
			CHECK_EQ(ino, (unsigned long)st.st_ino);
			/* Fixed columns: protocol in 3, port id in 10. */
			CHECK(strstr(line + 1, " 2   28933      00000002 ") != NULL);
		}
		if (eth == NETLINK_GENERIC && pid == 0)
			kernel_genl++;
	}
	CHECK_EQ(mine, 1);
	CHECK_EQ(kernel_genl, 1);
	close(fd);
}

/* Who sent a message, for a receiver that asked: the sender's process
 * and user as SCM_CREDENTIALS, and the destination group as packet
 * information (0 for a unicast). */
static void test_credentials(void)
{
	int a = bound_socket(NETLINK_USERSOCK, 0x7201, 0), b = bound_socket(NETLINK_USERSOCK, 0x7202, 0);
	int one = 1, grp = 4;
	CHECK_EQ(setsockopt(a, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(a, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)), 0);

	CHECK_EQ(send_to_port(b, 0x7201, "cred", 4), 4);
	struct sockaddr_nl g4 = { .nl_family = AF_NETLINK, .nl_groups = 1 << 3 };
	CHECK_ERR(sendto(b, "grp", 3, 0, (struct sockaddr *)&g4, sizeof(g4)), ECONNREFUSED);

	for (int round = 0; round < 2; round++) {
		char data[8], control[256];
		struct iovec iov = { .iov_base = data, .iov_len = sizeof(data) };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
				    .msg_controllen = sizeof(control) };
		int n = recvmsg(a, &m, MSG_DONTWAIT);
		CHECK_EQ(n, round ? 3 : 4);
		int seen_creds = 0, seen_info = 0;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
				struct ucred u;
				memcpy(&u, CMSG_DATA(c), sizeof(u));
				CHECK_EQ(u.pid, getpid());
				CHECK_EQ(u.uid, getuid());
				CHECK_EQ(u.gid, getgid());
				seen_creds++;
			}
			if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO) {
				struct nl_pktinfo info;
				memcpy(&info, CMSG_DATA(c), sizeof(info));
				CHECK_EQ(info.group, round ? 4u : 0u);
				seen_info++;
			}
		}
		CHECK_EQ(seen_creds, 1);
		CHECK_EQ(seen_info, 1);
	}
	close(a);
	close(b);
}

static int get_int_opt(int fd, int opt)
{
	int v = -1;
	socklen_t l = sizeof(v);
	CHECK_EQ(getsockopt(fd, SOL_NETLINK, opt, &v, &l), 0);
	CHECK_EQ(l, sizeof(v));
	return v;
}

/* Group membership and flag options: out-of-range groups, a bind that
 * replaces only groups 1-32, membership lists cut to the caller's
 * buffer, and short option values that read as 0. */
static void test_options(void)
{
	int fd = nl_open(NETLINK_USERSOCK);
	int g0 = 0, g33 = 33;
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g0, sizeof(g0)), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g33, sizeof(g33)), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, 99, &g0, sizeof(g0)), ENOPROTOOPT);
	int v;
	socklen_t l = sizeof(v);
	CHECK_ERR(getsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &v, &l), ENOPROTOOPT);
	close(fd);

	/* The generic protocol has 256 groups. */
	fd = nl_open(NETLINK_GENERIC);
	int g5 = 5, g40 = 40;
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g5, sizeof(g5)), 0);
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g40, sizeof(g40)), 0);
	unsigned int words[8];
	memset(words, 0xff, sizeof(words));
	socklen_t wl = 4;
	CHECK_EQ(getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, words, &wl), 0);
	CHECK_EQ(wl, 32);
	CHECK_EQ(words[0], 1u << 4);
	CHECK_EQ(words[1], 0xffffffffu);
	struct sockaddr_nl none = { .nl_family = AF_NETLINK };
	CHECK_EQ(bind(fd, (struct sockaddr *)&none, sizeof(none)), 0);
	wl = sizeof(words);
	CHECK_EQ(getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, words, &wl), 0);
	CHECK_EQ(wl, 32);
	CHECK_EQ(words[0], 0);
	CHECK_EQ(words[1], 1u << 7);

	static const int flags[] = { NETLINK_PKTINFO, NETLINK_BROADCAST_ERROR, NETLINK_NO_ENOBUFS,
				     NETLINK_LISTEN_ALL_NSID, NETLINK_CAP_ACK, NETLINK_EXT_ACK,
				     NETLINK_GET_STRICT_CHK };
	for (unsigned i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
		int one = 1;
		CHECK_EQ(get_int_opt(fd, flags[i]), 0);
		CHECK_EQ(setsockopt(fd, SOL_NETLINK, flags[i], &one, sizeof(one)), 0);
		CHECK_EQ(get_int_opt(fd, flags[i]), 1);
		/* A value shorter than an int is 0. */
		CHECK_EQ(setsockopt(fd, SOL_NETLINK, flags[i], &one, 2), 0);
		CHECK_EQ(get_int_opt(fd, flags[i]), 0);
	}
	int small;
	socklen_t sl = 2;
	CHECK_ERR(getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &small, &sl), EINVAL);
	close(fd);
}

/* Unicast details: truncated reads, a connected socket that takes only
 * its peer's messages, a message too large for one page, and the port
 * ids of a process's second automatically bound socket. */
static void test_delivery(void)
{
	int a = bound_socket(NETLINK_USERSOCK, 0x7301, 0), b = bound_socket(NETLINK_USERSOCK, 0x7302, 0);
	char buf[64];
	static const char twenty[20] = "0123456789abcdefghi";
	CHECK_EQ(send_to_port(b, 0x7301, twenty, 20), 20);
	struct iovec iov = { .iov_base = buf, .iov_len = 10 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK_EQ(recvmsg(a, &m, 0), 10);
	CHECK(m.msg_flags & MSG_TRUNC);
	CHECK_EQ(send_to_port(b, 0x7301, twenty, 20), 20);
	m.msg_flags = 0;
	CHECK_EQ(recvmsg(a, &m, MSG_TRUNC), 20);
	CHECK(memcmp(buf, twenty, 10) == 0);

	/* Connected to port 1234: messages from elsewhere are refused. */
	struct sockaddr_nl peer = { .nl_family = AF_NETLINK, .nl_pid = 1234 };
	CHECK_EQ(connect(a, (struct sockaddr *)&peer, sizeof(peer)), 0);
	CHECK_ERR(send_to_port(b, 0x7301, "x", 1), ECONNREFUSED);
	struct sockaddr_nl pn;
	socklen_t pl = sizeof(pn);
	CHECK_EQ(getpeername(a, (struct sockaddr *)&pn, &pl), 0);
	CHECK_EQ(pn.nl_pid, 1234);
	struct sockaddr_nl unspec = { .nl_family = AF_UNSPEC };
	CHECK_EQ(connect(a, (struct sockaddr *)&unspec, sizeof(unspec)), 0);

	/* 40,000 bytes arrive whole. */
	static unsigned char big[40000], back[40000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (unsigned char)(i * 7 + 3);
	CHECK_EQ(send_to_port(b, 0x7301, big, sizeof(big)), (int)sizeof(big));
	CHECK_EQ(recv(a, back, sizeof(back), 0), (int)sizeof(back));
	CHECK(memcmp(big, back, sizeof(big)) == 0);
	close(a);
	close(b);

	/* The first automatic port id is the process id, later ones are
	 * negative. */
	int c = bound_socket(NETLINK_USERSOCK, 0, 0), d = bound_socket(NETLINK_USERSOCK, 0, 0);
	struct sockaddr_nl na;
	socklen_t nl = sizeof(na);
	CHECK_EQ(getsockname(c, (struct sockaddr *)&na, &nl), 0);
	CHECK_EQ(na.nl_pid, (unsigned)getpid());
	nl = sizeof(na);
	CHECK_EQ(getsockname(d, (struct sockaddr *)&na, &nl), 0);
	CHECK(na.nl_pid >= 0x80000000u && na.nl_pid <= 0xFFFFEFFFu);
	close(c);
	close(d);
}

/* A listener asking for NETLINK_PKTINFO learns the group of each message:
 * a kernel notification (loopback brought up in a new namespace) comes
 * from the link group, a unicast from none. */
static int pktinfo_group(int fd)
{
	char buf[8192], cbuf[CMSG_SPACE(sizeof(struct nl_pktinfo))];
	struct iovec iov = { .iov_base = buf, .iov_len = sizeof(buf) };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
	struct pollfd p = { .fd = fd, .events = POLLIN };

	if (poll(&p, 1, 5000) != 1 || recvmsg(fd, &m, 0) <= 0)
		return -1;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
		if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO)
			return (int)((struct nl_pktinfo *)CMSG_DATA(c))->group;
	return -2;
}

static void test_pktinfo_group(void)
{
	int one = 1;
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(100);
		int fd = bound_socket(NETLINK_ROUTE, 0, 1 << (RTNLGRP_LINK - 1));
		CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof(one)), 0);
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		struct ifreq ifr = { .ifr_name = "lo" };
		CHECK_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
		ifr.ifr_flags |= IFF_UP;
		CHECK_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
		CHECK_EQ(pktinfo_group(fd), RTNLGRP_LINK);
		close(s);
		close(fd);

		int a = bound_socket(NETLINK_USERSOCK, 0x7601, 0), b = bound_socket(NETLINK_USERSOCK, 0x7602, 0);
		CHECK_EQ(setsockopt(a, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof(one)), 0);
		/* A unicast carries group 0. */
		CHECK_EQ(send_to_port(b, 0x7601, "port", 4), 4);
		CHECK_EQ(pktinfo_group(a), 0);
		close(a);
		close(b);
		_exit(utest_result());
	}
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct policy_entry {
	int policy, attr, type, max_length;
};

/* Runs a policy dump of the controller, optionally of one command, and
 * collects its map and entries; returns the error of a failed start. */
static int policy_dump(int fd, int op, int maps[11][2], struct policy_entry *entries, int *n_entries)
{
	struct req r;
	init_req(&r, NLM_F_DUMP, 31);
	r.g.cmd = CTRL_CMD_GETPOLICY;
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
	if (op >= 0)
		nl_put_attr(&r.nlh, CTRL_ATTR_OP, &op, sizeof(op));
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	static char buf[16384];
	*n_entries = 0;
	for (int guard = 0; guard < 100; guard++) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return 1;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
			if (nlh->nlmsg_type == NLMSG_DONE)
				return *(int *)NLMSG_DATA(nlh);
			struct genlmsghdr *g = NLMSG_DATA(nlh);
			CHECK_EQ(g->cmd, CTRL_CMD_GETPOLICY);
			const char *attrs = (char *)g + GENL_HDRLEN;
			int alen = nlh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
			const struct nlattr *id = nl_find_attr(attrs, alen, CTRL_ATTR_FAMILY_ID);
			CHECK(id && *(unsigned short *)((char *)id + NLA_HDRLEN) == GENL_ID_CTRL);
			const struct nlattr *map = nl_find_attr(attrs, alen, CTRL_ATTR_OP_POLICY);
			const struct nlattr *pol = nl_find_attr(attrs, alen, CTRL_ATTR_POLICY);
			CHECK((map != NULL) != (pol != NULL));
			if (map) {
				const struct nlattr *cmd = (const struct nlattr *)((char *)map + NLA_HDRLEN);
				int t = cmd->nla_type & NLA_TYPE_MASK;
				CHECK(cmd->nla_type & NLA_F_NESTED);
				CHECK(t >= 0 && t <= 10);
				for (int dir = 0; dir < 2 && t <= 10; dir++) {
					const struct nlattr *idx = nl_find_attr((char *)cmd + NLA_HDRLEN, cmd->nla_len - NLA_HDRLEN,
									     dir ? CTRL_ATTR_POLICY_DUMP : CTRL_ATTR_POLICY_DO);
					if (idx)
						maps[t][dir] = *(unsigned int *)((char *)idx + NLA_HDRLEN);
				}
			}
			if (pol && *n_entries < 32) {
				const struct nlattr *p = (const struct nlattr *)((char *)pol + NLA_HDRLEN);
				const struct nlattr *a = (const struct nlattr *)((char *)p + NLA_HDRLEN);
				struct policy_entry *e = &entries[(*n_entries)++];
				e->policy = p->nla_type & NLA_TYPE_MASK;
				e->attr = a->nla_type & NLA_TYPE_MASK;
				const struct nlattr *ty = nl_find_attr((char *)a + NLA_HDRLEN, a->nla_len - NLA_HDRLEN,
								    NL_POLICY_TYPE_ATTR_TYPE);
				const struct nlattr *ml = nl_find_attr((char *)a + NLA_HDRLEN, a->nla_len - NLA_HDRLEN,
								    NL_POLICY_TYPE_ATTR_MAX_LENGTH);
				e->type = ty ? (int)*(unsigned int *)((char *)ty + NLA_HDRLEN) : -1;
				e->max_length = ml ? (int)*(unsigned int *)((char *)ml + NLA_HDRLEN) : -1;
			}
		}
	}
	CHECK(!"the end of the dump");
	return 1;
}

static const struct policy_entry *find_entry(const struct policy_entry *e, int n, int policy, int attr)
{
	for (int i = 0; i < n; i++)
		if (e[i].policy == policy && e[i].attr == attr)
			return &e[i];
	return NULL;
}

/* The controller's own policies: which command uses which, and what
 * each accepts; one command alone; and the errors of a bad request. */
static void test_policy_dump(void)
{
	int fd = nl_open(NETLINK_GENERIC);
	int maps[11][2];
	struct policy_entry e[32];
	int n;

	memset(maps, 0xff, sizeof(maps));
	CHECK_EQ(policy_dump(fd, -1, maps, e, &n), 0);
	/* Family queries check requests as they come; its dumps do not
	 * validate; policy dumps have a policy of their own. */
	int fam = maps[CTRL_CMD_GETFAMILY][0], pol = maps[CTRL_CMD_GETPOLICY][1];
	CHECK(fam >= 0 && pol >= 0 && fam != pol);
	CHECK_EQ(maps[CTRL_CMD_GETFAMILY][1], -1);
	CHECK_EQ(maps[CTRL_CMD_GETPOLICY][0], -1);
	const struct policy_entry *id = find_entry(e, n, fam, CTRL_ATTR_FAMILY_ID);
	const struct policy_entry *name = find_entry(e, n, fam, CTRL_ATTR_FAMILY_NAME);
	const struct policy_entry *op = find_entry(e, n, pol, CTRL_ATTR_OP);
	CHECK(id && id->type == NL_ATTR_TYPE_U16);
	CHECK(name && name->type == NL_ATTR_TYPE_NUL_STRING && name->max_length == 15);
	CHECK(op && op->type == NL_ATTR_TYPE_U32);
	/* Five described entries, each once: no unspecified ones. */
	CHECK_EQ(n, 5);
	CHECK(find_entry(e, n, fam, CTRL_ATTR_OP) == NULL);

	memset(maps, 0xff, sizeof(maps));
	CHECK_EQ(policy_dump(fd, CTRL_CMD_GETFAMILY, maps, e, &n), 0);
	CHECK_EQ(maps[CTRL_CMD_GETFAMILY][0], 0);
	CHECK_EQ(maps[CTRL_CMD_GETPOLICY][1], -1);
	CHECK_EQ(n, 2);

	CHECK_EQ(policy_dump(fd, 99, maps, e, &n), -ENOENT);
	struct req r;
	init_req(&r, NLM_F_DUMP, 32);
	r.g.cmd = CTRL_CMD_GETPOLICY;
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	static char buf[4096];
	struct nlmsgerr *err;
	int tlv;
	CHECK_EQ(recv_ack(fd, 32, buf, sizeof(buf), &err, &tlv), -EINVAL);
	init_req(&r, NLM_F_DUMP, 33);
	r.g.cmd = CTRL_CMD_GETPOLICY;
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, "no-such-family", 15);
	CHECK_EQ(send_req(fd, &r), r.nlh.nlmsg_len);
	CHECK_EQ(recv_ack(fd, 33, buf, sizeof(buf), &err, &tlv), -ENOENT);
	close(fd);
}

/* Counts the lines of /proc/net/netlink for protocol eth and port pid. */
static int proc_netlink_count(int eth, unsigned int pid)
{
	static char buf[16384];
	int pf = open("/proc/net/netlink", O_RDONLY);
	CHECK(pf >= 0);
	int n = 0, r;
	while (pf >= 0 && (r = read(pf, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	buf[n > 0 ? n : 0] = 0;
	close(pf);
	int count = 0;
	for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		char sk[32];
		int e;
		unsigned int p;
		if (sscanf(line + 1, "%31s %d %u", sk, &e, &p) == 3 && e == eth && p == pid)
			count++;
	}
	return count;
}

/* Sends a bare routing request of type and flags, with the family byte
 * when with_family, and returns the error of its acknowledgement. */
static int route_request(int fd, unsigned short type, unsigned short flags, int with_family, unsigned int seq)
{
	struct {
		struct nlmsghdr nlh;
		unsigned char family[4];
	} r = { .nlh = { .nlmsg_len = NLMSG_LENGTH(with_family ? 1 : 0), .nlmsg_type = type,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags, .nlmsg_seq = seq } };
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	static char buf[4096];
	struct nlmsgerr *e;
	int tlv;
	return recv_ack(fd, seq, buf, sizeof(buf), &e, &tlv);
}

/* The routing protocol's kernel socket answers at port 0: types beyond
 * the last are refused, a request without its family byte is taken as
 * done, and changes need the administration capability. */
static void test_route(int privileged)
{
	int fd = nl_open(NETLINK_ROUTE);
	CHECK_EQ(route_request(fd, 124, 0, 1, 51), -EOPNOTSUPP);
	CHECK_EQ(route_request(fd, 18 /* RTM_GETLINK */, 0, 0, 52), 0);
	if (!privileged)
		CHECK_EQ(route_request(fd, 19 /* RTM_SETLINK */, 0, 1, 53), -EPERM);
	close(fd);
	/* Anybody may listen to the link group. */
	fd = nl_open(NETLINK_ROUTE);
	struct sockaddr_nl g = { .nl_family = AF_NETLINK, .nl_groups = 1 };
	CHECK_EQ(bind(fd, (struct sockaddr *)&g, sizeof(g)), 0);
	CHECK_EQ(proc_netlink_count(NETLINK_ROUTE, 0), 1);
	close(fd);
}

/* A new network namespace has netlink of its own: its own port ids and
 * proc file, and a controller that answers there. */
static void check_class_net(const char *root, int up);

static void test_netns(void)
{
	int outer = bound_socket(NETLINK_USERSOCK, 0x7501, 0);
	struct stat parent_ns;
	CHECK_EQ(stat("/proc/self/ns/net", &parent_ns), 0);
	/* The initial namespace's loopback device up, the new one's down:
	 * the new namespace's sysfs must show its own. */
	int lo_was_up = utest_loopback_set(1);
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(100);
		struct stat child_ns;
		CHECK_EQ(stat("/proc/self/ns/net", &child_ns), 0);
		CHECK(child_ns.st_ino != parent_ns.st_ino);
		CHECK_EQ(proc_netlink_count(NETLINK_USERSOCK, 0x7501), 0);
		CHECK_EQ(proc_netlink_count(NETLINK_GENERIC, 0), 1);
		int inner = bound_socket(NETLINK_USERSOCK, 0x7501, 0);
		CHECK_EQ(proc_netlink_count(NETLINK_USERSOCK, 0x7501), 1);
		close(inner);
		test_getfamily();
		test_route(1);
		/* A sysfs mounted here shows this namespace's devices. */
		mkdir("/tmp/netns-sys", 0755);
		CHECK_EQ(mount("sysfs", "/tmp/netns-sys", "sysfs", 0, NULL), 0);
		check_class_net("/tmp/netns-sys", 0);
		umount("/tmp/netns-sys");
		_exit(utest_result());
	}
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	utest_loopback_set(lo_was_up);
	CHECK_EQ(proc_netlink_count(NETLINK_USERSOCK, 0x7501), 1);
	close(outer);
}

/* The network devices a sysfs view lists: this namespace's loopback
 * device alone, with its index, MTU, type, and the flags and state of
 * a device up or down. */
static void check_class_net(const char *root, int up)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/class/net", root);
	DIR *d = opendir(path);
	CHECK(d != NULL);
	if (!d)
		return;
	int entries = 0, lo = 0;
	struct dirent *e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		entries++;
		lo += strcmp(e->d_name, "lo") == 0;
	}
	closedir(d);
	CHECK_EQ(entries, 1);
	CHECK_EQ(lo, 1);

	const struct {
		const char *file, *want;
	} files[] = {
		{ "ifindex", "1\n" }, { "mtu", "65536\n" }, { "type", "772\n" },
		{ "flags", up ? "0x9\n" : "0x8\n" }, { "operstate", up ? "unknown\n" : "down\n" },
		{ "address", "00:00:00:00:00:00\n" },
	};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char buf[64] = "";
		snprintf(path, sizeof(path), "%s/class/net/lo/%s", root, files[i].file);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		int n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		CHECK(n > 0);
		if (n > 0 && strcmp(buf, files[i].want)) {
			printf("%s: \"%s\", want \"%s\"\n", path, buf, files[i].want);
			CHECK(0);
		}
	}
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
	/* Hearing other namespaces needs the broadcast capability, to
	 * switch it on and off alike. */
	int on = 1, off = 0;
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, &on, sizeof(on)), EPERM);
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, &off, sizeof(off)), EPERM);
	close(fd);
	test_route(0);
	return utest_result();
}

static void test_sockets(void)
{
	/* Unknown protocols and types refused. */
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
	/* The initial namespace's device as the other programs of the boot
	 * left it: shown up and down, then put back. */
	int lo_was_up = utest_loopback_set(1);
	check_class_net("/sys", 1);
	utest_loopback_set(0);
	check_class_net("/sys", 0);
	utest_loopback_set(lo_was_up);
	test_busybox_uevent();
	test_netfilter_dir();
	test_proc_netlink();
	test_credentials();
	test_options();
	test_delivery();
	test_pktinfo_group();
	test_policy_dump();
	test_netns();
	test_route(1);
	return utest_result();
}
