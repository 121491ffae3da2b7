/* Namespace ids over routing netlink: a namespace names its peers on
 * request (RTM_NEWNSID by process), answers for them by process or id,
 * dumps them in id order, refuses a second id for a peer or a taken id,
 * and tells RTNLGRP_NSID listeners of each id given and of each one
 * dropped when its peer dies. Peers are namespaces of holder children
 * that wait on a pipe. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <uapi/korvu/net_namespace.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "utest.h"

struct req {
	struct nlmsghdr nlh;
	struct rtgenmsg g;
	char pad[3];
	char attrs[32];
};

static void put_attr(struct req *r, unsigned short type, int v)
{
	struct nlattr *a = (struct nlattr *)((char *)r + NLMSG_ALIGN(r->nlh.nlmsg_len));
	a->nla_len = NLA_HDRLEN + 4;
	a->nla_type = type;
	memcpy((char *)a + NLA_HDRLEN, &v, 4);
	r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void start(struct req *r, unsigned short type, unsigned short flags, unsigned int seq)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = seq;
}

static int rtnl_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct timeval tv = {.tv_sec = 120};
	CHECK(fd >= 0);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

/* The NETNSA_NSID of an RTM_NEWNSID/DELNSID message, or -1000. */
static int msg_nsid(const struct nlmsghdr *h)
{
	int len = h->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtgenmsg));
	const struct nlattr *a = (const struct nlattr *)((const char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct rtgenmsg)));
	while (len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len) {
		if (a->nla_type == NETNSA_NSID) {
			int v;
			memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
			return v;
		}
		len -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return -1000;
}

/* Sends r and returns the error its reply carries; a reply message's id
 * goes to *nsid. */
static int ask(int fd, struct req *r, int *nsid)
{
	char buf[4096];
	if (send(fd, r, r->nlh.nlmsg_len, 0) != (ssize_t)r->nlh.nlmsg_len)
		return 1;
	ssize_t n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	if (n < (ssize_t)sizeof(*h) || h->nlmsg_seq != r->nlh.nlmsg_seq)
		return 1;
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	if (h->nlmsg_type != RTM_NEWNSID)
		return 2;
	if (nsid)
		*nsid = msg_nsid(h);
	return 0;
}

static int newnsid(int fd, int nsid, pid_t pid, unsigned int seq)
{
	struct req r;
	start(&r, RTM_NEWNSID, NLM_F_ACK, seq);
	put_attr(&r, NETNSA_NSID, nsid);
	put_attr(&r, NETNSA_PID, pid);
	return ask(fd, &r, NULL);
}

/* The id a peer named by attribute type/value has, or the error. */
static int getnsid(int fd, unsigned short type, int v, unsigned int seq)
{
	struct req r;
	int nsid = -1000;
	start(&r, RTM_GETNSID, 0, seq);
	put_attr(&r, type, v);
	int err = ask(fd, &r, &nsid);
	return err ? err : nsid;
}

/* The next message of the given type on a listener, its id. */
static int heard(int fd, unsigned short type)
{
	char buf[4096];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < (ssize_t)sizeof(struct nlmsghdr))
			return -1000;
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		if (h->nlmsg_type == type)
			return msg_nsid(h);
	}
}

/* inherited: another holder's release end, closed in this child so that
 * the other holder sees its end of file. */
static pid_t holder(int *release, int inherited)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	int ready[2];
	CHECK_EQ(pipe(ready), 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(p[1]);
		if (inherited >= 0)
			close(inherited);
		if (unshare(CLONE_NEWNET))
			_exit(100);
		write(ready[1], "r", 1);
		read(p[0], &c, 1);
		_exit(0);
	}
	char c;
	close(p[0]);
	close(ready[1]);
	CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	*release = p[1];
	return pid;
}

static void release_holder(pid_t pid, int fd)
{
	int status;
	close(fd);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	int fd = rtnl_socket();
	int mon = rtnl_socket();
	int group = RTNLGRP_NSID;
	/* Broadcasts skip sockets without a port. */
	struct sockaddr_nl me = {.nl_family = AF_NETLINK};
	CHECK_EQ(bind(mon, (struct sockaddr *)&me, sizeof(me)), 0);
	CHECK_EQ(setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)), 0);

	int rel1, rel2;
	pid_t h1 = holder(&rel1, -1);
	pid_t h2 = holder(&rel2, rel1);

	CHECK_EQ(getnsid(fd, NETNSA_PID, h1, 1), -1);
	CHECK_EQ(newnsid(fd, 5, h1, 2), 0);
	CHECK_EQ(heard(mon, RTM_NEWNSID), 5);
	CHECK_EQ(getnsid(fd, NETNSA_PID, h1, 3), 5);
	CHECK_EQ(getnsid(fd, NETNSA_NSID, 5, 4), 5);
	CHECK_EQ(getnsid(fd, NETNSA_NSID, 9, 5), -ENOENT);

	/* A peer holds one id; an id names one peer. */
	CHECK_EQ(newnsid(fd, 6, h1, 6), -EEXIST);
	CHECK_EQ(newnsid(fd, 5, h2, 7), -EEXIST);
	/* A negative request takes the lowest free id. */
	CHECK_EQ(newnsid(fd, -1, h2, 8), 0);
	CHECK_EQ(heard(mon, RTM_NEWNSID), 0);

	/* Requests that name no peer, or no id. */
	struct req r;
	start(&r, RTM_NEWNSID, NLM_F_ACK, 9);
	put_attr(&r, NETNSA_PID, h2);
	CHECK_EQ(ask(fd, &r, NULL), -EINVAL);
	start(&r, RTM_NEWNSID, NLM_F_ACK, 10);
	put_attr(&r, NETNSA_NSID, 3);
	CHECK_EQ(ask(fd, &r, NULL), -EINVAL);
	start(&r, RTM_GETNSID, 0, 11);
	CHECK_EQ(ask(fd, &r, NULL), -EINVAL);

	/* The dump lists both, in id order, and ends. */
	start(&r, RTM_GETNSID, NLM_F_DUMP, 12);
	CHECK_EQ(send(fd, &r, r.nlh.nlmsg_len, 0), (ssize_t)r.nlh.nlmsg_len);
	int ids[4], nids = 0, done = 0;
	while (!done) {
		char buf[8192];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
				done = 1;
				break;
			}
			CHECK_EQ(h->nlmsg_type, RTM_NEWNSID);
			CHECK(h->nlmsg_flags & NLM_F_MULTI);
			if (nids < 4)
				ids[nids++] = msg_nsid(h);
		}
	}
	CHECK_EQ(nids, 2);
	CHECK_EQ(ids[0], 0);
	CHECK_EQ(ids[1], 5);

	/* A peer's death drops its id, and listeners hear which. */
	release_holder(h1, rel1);
	CHECK_EQ(heard(mon, RTM_DELNSID), 5);
	CHECK_EQ(getnsid(fd, NETNSA_NSID, 5, 13), -ENOENT);
	release_holder(h2, rel2);
	CHECK_EQ(heard(mon, RTM_DELNSID), 0);

	close(mon);
	close(fd);
	return utest_result();
}
