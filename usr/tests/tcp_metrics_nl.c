/* The "tcp_metrics" generic netlink family: a connection over loopback
 * that ends cleanly leaves an entry for 127.0.0.1 whose round trip GET
 * reports in microseconds and milliseconds; a dump lists it; GET without
 * a destination is refused with EAFNOSUPPORT; DEL of the destination
 * removes it (GET then gives ESRCH, DEL again too); DEL without one
 * flushes the namespace; another namespace never sees the entries. */
#define _GNU_SOURCE
#include <assert.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/tcp_metrics.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)

static char reply[16384];

static int talk(int fd, struct genl_req *r) { return genl_talk(fd, r, reply, sizeof(reply)); }

static unsigned short family_id(int fd) { return genl_family_id(fd, TCP_METRICS_GENL_NAME); }

static const struct nlattr *attr_of(const struct nlmsghdr *nlh, int type) { return genl_attr(nlh, type); }

static unsigned int u32_in(const struct nlattr *nest, int type)
{
	const struct nlattr *a = nl_find_attr((const char *)nest + NLA_HDRLEN, nest->nla_len - NLA_HDRLEN, type);
	unsigned int v = 0;
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

/* A connection to 127.0.0.1 opened and closed by this side first, so a
 * TIME_WAIT socket saves what it learnt. */
static void one_connection(void)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = LOOPBACK};
	socklen_t len = sizeof(a);
	char buf[8];

	CHECK_EQ(bind(lfd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(lfd, 1), 0);
	CHECK_EQ(getsockname(lfd, (struct sockaddr *)&a, &len), 0);
	int cfd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(cfd, (struct sockaddr *)&a, sizeof(a)), 0);
	int afd = accept(lfd, NULL, NULL);
	CHECK_EQ(write(cfd, "metrics", 7), 7);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 7);
	CHECK_EQ(write(afd, "back", 4), 4);
	CHECK_EQ(read(cfd, buf, sizeof(buf)), 4);
	close(cfd);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0);
	close(afd);
	close(lfd);
}

static int get_loopback(int fd, unsigned short fam)
{
	struct genl_req r;
	unsigned int dst = LOOPBACK;

	genl_req_init(&r, fam, TCP_METRICS_CMD_GET, 0);
	nl_put_attr(&r.nlh, TCP_METRICS_ATTR_ADDR_IPV4, &dst, 4);
	return talk(fd, &r);
}

static int del(int fd, unsigned short fam, int with_dst)
{
	struct genl_req r;
	unsigned int dst = LOOPBACK;

	genl_req_init(&r, fam, TCP_METRICS_CMD_DEL, NLM_F_ACK);
	if (with_dst)
		nl_put_attr(&r.nlh, TCP_METRICS_ATTR_ADDR_IPV4, &dst, 4);
	return talk(fd, &r);
}

static void test_entries(void)
{
	int fd = genl_socket();
	unsigned short fam = family_id(fd);
	CHECK(fam != 0);

	one_connection();
	int n = get_loopback(fd, fam);
	CHECK(n > 0);
	if (n > 0) {
		const struct nlmsghdr *nlh = (const struct nlmsghdr *)reply;
		const struct nlattr *d = attr_of(nlh, TCP_METRICS_ATTR_ADDR_IPV4);
		CHECK(d != NULL);
		CHECK(attr_of(nlh, TCP_METRICS_ATTR_SADDR_IPV4) != NULL);
		CHECK(attr_of(nlh, TCP_METRICS_ATTR_AGE) != NULL);
		const struct nlattr *vals = attr_of(nlh, TCP_METRICS_ATTR_VALS);
		CHECK(vals != NULL);
		if (vals) {
			unsigned int us = u32_in(vals, TCP_METRIC_ATTR_RTT_US), ms = u32_in(vals, TCP_METRIC_ATTR_RTT);
			CHECK(us > 0);
			/* The millisecond form is never 0 for a cached value. */
			CHECK_EQ(ms, us / 1000 ? us / 1000 : 1);
		}
	}

	struct genl_req r;
	genl_req_init(&r, fam, TCP_METRICS_CMD_GET, 0);
	CHECK_EQ(talk(fd, &r), -EAFNOSUPPORT);

	/* A dump lists the entry. */
	genl_req_init(&r, fam, TCP_METRICS_CMD_GET, NLM_F_DUMP);
	n = talk(fd, &r);
	CHECK(n > 0 && ((struct nlmsghdr *)reply)->nlmsg_type == fam);
	while (((struct nlmsghdr *)reply)->nlmsg_type != NLMSG_DONE && n > 0) {
		struct nlmsghdr *h = (struct nlmsghdr *)reply;
		int left = n, done = 0;
		for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
			if (h->nlmsg_type == NLMSG_DONE)
				done = 1;
		if (done)
			break;
		n = recv(fd, reply, sizeof(reply), 0);
	}

	CHECK_EQ(del(fd, fam, 1), 0);
	CHECK_EQ(get_loopback(fd, fam), -ESRCH);
	CHECK_EQ(del(fd, fam, 1), -ESRCH);

	one_connection();
	CHECK(get_loopback(fd, fam) > 0);
	CHECK_EQ(del(fd, fam, 0), 0);
	CHECK_EQ(get_loopback(fd, fam), -ESRCH);

	/* Entries belong to their namespace. */
	one_connection();
	pid_t pid = fork();
	if (pid == 0) {
		utest_failures = 0;
		if (unshare(CLONE_NEWNET))
			_exit(100);
		int f = genl_socket();
		CHECK_EQ(get_loopback(f, family_id(f)), -ESRCH);
		_exit(utest_result());
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(get_loopback(fd, fam) > 0);
	close(fd);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_entries();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
