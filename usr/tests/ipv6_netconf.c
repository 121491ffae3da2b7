/* IPv6 netconf messages in a fresh network namespace: RTM_GETNETCONF for
 * "all" (-1), "default" (-2) and a device, with the four entries of each,
 * its refusals and its dump (devices, then -1, then -2); a write to a
 * device's forwarding announces that attribute alone, and a device going
 * away announces its index alone. Notifications are queued before the
 * write returns, so none is waited for. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netconf.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

/* The header, the index and the four entries. */
#define FULL_LEN (16 + 4 + 8 + 4 * 8)

struct conf_req {
	struct nlmsghdr nlh;
	struct netconfmsg ncm;
	unsigned char pad[3];
	unsigned char attrs[32];
};

/* What one netconf message says: -100 for an attribute it lacks. */
struct conf {
	int type;
	int len;
	int ifindex;
	int val[NETCONFA_MAX + 1];
};

static unsigned int seq = 300;

static int route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	return fd;
}

static void parse(const struct nlmsghdr *nlh, struct conf *c)
{
	c->type = nlh->nlmsg_type;
	c->len = nlh->nlmsg_len;
	for (int i = 0; i <= NETCONFA_MAX; i++)
		c->val[i] = -100;
	const char *head = (const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct netconfmsg));
	int len = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct netconfmsg));
	for (int i = 1; i <= NETCONFA_MAX; i++) {
		const struct nlattr *a = nl_find_attr(head, len, i);
		if (a)
			memcpy(&c->val[i], (const char *)a + NLA_HDRLEN, 4);
	}
	c->ifindex = c->val[NETCONFA_IFINDEX];
}

/* Sends a request for ifindex (with_index 0: none); returns 0 with the
 * answer in *c, or the error acknowledged. */
static int get(int fd, int ifindex, int with_index, struct conf *c)
{
	struct conf_req r;
	static char buf[8192];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct netconfmsg));
	r.nlh.nlmsg_type = RTM_GETNETCONF;
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	r.nlh.nlmsg_seq = ++seq;
	r.ncm.ncm_family = AF_INET6;
	if (with_index)
		nl_put_attr(&r.nlh, NETCONFA_IFINDEX, &ifindex, 4);
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0)
		return 1;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	parse(nlh, c);
	return 0;
}

/* The next queued notification; type 0 when none is queued. */
static struct conf next_note(int listener)
{
	static char buf[8192];
	struct conf c = { 0 };
	struct pollfd p = { .fd = listener, .events = POLLIN };
	if (poll(&p, 1, 0) != 1)
		return c;
	int n = recv(listener, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n > 0 && NLMSG_OK(nlh, n))
		parse(nlh, &c);
	return c;
}

static void drain(int listener)
{
	while (next_note(listener).type)
		;
}

static void test_get(int fd)
{
	struct conf c;

	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/default/proxy_ndp", "1"), 0);
	CHECK_EQ(get(fd, NETCONFA_IFINDEX_DEFAULT, 1, &c), 0);
	CHECK_EQ(c.type, RTM_NEWNETCONF);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_DEFAULT);
	CHECK_EQ(c.len, FULL_LEN);
	CHECK_EQ(c.val[NETCONFA_FORWARDING], 0);
	CHECK_EQ(c.val[NETCONFA_MC_FORWARDING], 0);
	CHECK_EQ(c.val[NETCONFA_PROXY_NEIGH], 1);
	CHECK_EQ(c.val[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN], 0);
	CHECK_EQ(c.val[NETCONFA_RP_FILTER], -100);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/default/proxy_ndp", "0"), 0);

	CHECK_EQ(get(fd, NETCONFA_IFINDEX_ALL, 1, &c), 0);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_ALL);
	CHECK_EQ(get(fd, 1, 1, &c), 0);
	CHECK_EQ(c.ifindex, 1);
	CHECK_EQ(c.len, FULL_LEN);

	/* No device, or no index at all. */
	CHECK_EQ(get(fd, 9999, 1, &c), -EINVAL);
	CHECK_EQ(get(fd, 0, 0, &c), -EINVAL);
}

static void test_dump(int fd)
{
	struct conf_req r;
	static char buf[16384];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	int order[8], count = 0, done = 0;

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct netconfmsg));
	r.nlh.nlmsg_type = RTM_GETNETCONF;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = ++seq;
	r.ncm.ncm_family = AF_INET6;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	while (!done) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = 1;
				break;
			}
			struct conf c;
			parse(nlh, &c);
			CHECK_EQ(c.type, RTM_NEWNETCONF);
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			CHECK_EQ(c.len, FULL_LEN);
			if (count < 8)
				order[count++] = c.ifindex;
		}
	}
	/* Devices first (here loopback alone), then "all", then "default". */
	CHECK_EQ(count, 3);
	if (count == 3) {
		CHECK_EQ(order[0], 1);
		CHECK_EQ(order[1], NETCONFA_IFINDEX_ALL);
		CHECK_EQ(order[2], NETCONFA_IFINDEX_DEFAULT);
	}
}

static void test_notes(int listener)
{
	drain(listener);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/forwarding", "1"), 0);
	struct conf c = next_note(listener);
	CHECK_EQ(c.type, RTM_NEWNETCONF);
	CHECK_EQ(c.ifindex, 1);
	CHECK_EQ(c.val[NETCONFA_FORWARDING], 1);
	CHECK_EQ(c.val[NETCONFA_PROXY_NEIGH], -100);
	CHECK_EQ(c.len, 16 + 4 + 8 + 8);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/forwarding", "0"), 0);
	drain(listener);

	/* A device that goes away takes its record with it. */
	CHECK_EQ(nk_create_pair("nkc0", "nkc1", NETKIT_L3), 0);
	const int gone = (int)if_nametoindex("nkc0");
	CHECK(gone > 0);
	drain(listener);
	CHECK_EQ(ip_cmd("link del nkc0"), 0);
	int seen = 0;
	for (c = next_note(listener); c.type; c = next_note(listener)) {
		if (c.type != RTM_DELNETCONF || c.ifindex != gone)
			continue;
		seen = 1;
		CHECK_EQ(c.len, 16 + 4 + 8);
	}
	CHECK(seen);
}

static void run_tests(void)
{
	int fd = route_socket(0);
	int listener = route_socket(0);
	int group = RTNLGRP_IPV6_NETCONF;

	CHECK_EQ(setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)), 0);
	test_get(fd);
	test_dump(fd);
	test_notes(listener);
	close(listener);
	close(fd);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
