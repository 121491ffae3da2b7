/* Routing netlink requests that no handler serves get an error reply,
 * never a fault, and the family-less address dump C libraries send before
 * each name lookup ends with NLMSG_DONE (glibc waits for it and ignores
 * errors) even when no family dumps addresses. A dump, a request of a
 * family without a table and one beyond the families each answer
 * -EOPNOTSUPP or a result. */
#include <sys/socket.h>
#include <sys/time.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "utest.h"

/* Sends one request on a socket of its own and returns the error its
 * reply carries (0 for a result, 1 when no well-formed reply came). */
static int ask(unsigned short type, unsigned short flags, unsigned char family)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	int ret = 1;
	struct {
		struct nlmsghdr nlh;
		struct rtgenmsg g;
		char pad[3];
	} req = {};
	char buf[8192];

	req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
	req.nlh.nlmsg_type = type;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	req.nlh.nlmsg_seq = 7;
	req.g.rtgen_family = family;
	if (fd < 0)
		return 1;
	if (send(fd, &req, req.nlh.nlmsg_len, 0) == (ssize_t)req.nlh.nlmsg_len) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		struct nlmsghdr *h = (struct nlmsghdr *)buf;

		if (n >= (ssize_t)sizeof(struct nlmsghdr) && h->nlmsg_seq == 7)
			ret = h->nlmsg_type == NLMSG_ERROR ? ((struct nlmsgerr *)NLMSG_DATA(h))->error : 0;
	}
	close(fd);
	return ret;
}

/* glibc's probe: every address of every family, as one dump, read until
 * its end, which must carry this socket's port and the request's number. */
static void address_probe(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct timeval tv = {.tv_sec = 10};
	struct sockaddr_nl me = {.nl_family = AF_NETLINK};
	socklen_t len = sizeof(me);
	struct {
		struct nlmsghdr nlh;
		unsigned char ifa[8]; /* an ifaddrmsg, family 0 */
	} req = {};
	char buf[8192];
	int done = 0;

	CHECK(fd >= 0);
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&me, sizeof(me)), 0);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&me, &len), 0);
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = RTM_GETADDR;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nlh.nlmsg_seq = 42;
	CHECK_EQ(send(fd, &req, sizeof(req), 0), (long)sizeof(req));
	while (!done) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
			CHECK(h->nlmsg_type != NLMSG_ERROR);
			if (h->nlmsg_type == NLMSG_DONE) {
				CHECK_EQ(h->nlmsg_seq, 42);
				CHECK_EQ(h->nlmsg_pid, me.nl_pid);
				done = 1;
			}
		}
	}
	CHECK(done);
	close(fd);
}

int main(void)
{
	address_probe();
	static const struct {
		unsigned short type, flags;
		unsigned char family;
	} cases[] = {
		{RTM_GETADDR, NLM_F_DUMP, 0},     /* glibc's probe before getaddrinfo */
		{RTM_GETADDR, NLM_F_DUMP, 77},    /* a family with no table */
		{RTM_GETROUTE, 0, 77},            /* the request path */
		{RTM_GETROUTE, 0, 200},           /* beyond the families */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = ask(cases[i].type, cases[i].flags, cases[i].family);
		if (err != 0 && err != -EOPNOTSUPP)
			fprintf(stderr, "case %u: reply %d\n", i, err);
		CHECK(err == 0 || err == -EOPNOTSUPP);
	}
	return utest_result();
}
