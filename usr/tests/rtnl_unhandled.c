/* Routing netlink requests that no handler serves get an error reply,
 * never a fault: C libraries ask for every address (RTM_GETADDR dump, no
 * family) before each name lookup, when nothing may have registered for
 * the family-less table yet. A dump, a request of a family without a
 * table and one beyond the families each answer -EOPNOTSUPP or a result. */
#include <sys/socket.h>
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

int main(void)
{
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
