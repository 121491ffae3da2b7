/* IPv4 netconf messages in a fresh network namespace: RTM_GETNETCONF for
 * "all" (-1), "default" (-2) and a device, its refusals and its dump;
 * writes to rp_filter announce only real changes, with that attribute
 * alone; "ip_forward" announces forwarding for -1, -2 and every device.
 * Notifications are queued before the write returns, so none is waited
 * for. Link messages carry a device's whole record as IFLA_INET_CONF,
 * and RTM_SETLINK sets entries through it. */
#define _GNU_SOURCE
#include <errno.h>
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

/* Sends hand-built rtnetlink requests from inside a new namespace and checks the kernel's answers
   against the /proc settings they mirror. One socket carries requests and their replies; a second,
   joined to the netconf group, receives only announcements, so the two never mix. Messages of
   either kind pass through the same parser into a flat record that the tests compare field by
   field. The tests share one namespace and run in a fixed order: the first expects untouched
   defaults, and later ones build on values already written. */
struct conf_req {
	struct nlmsghdr nlh;
	struct netconfmsg ncm;
	/* The family header is a single byte; three more bring attrs to offset 20, where an aligned
	   first attribute has to start. */
	unsigned char pad[3];
	unsigned char attrs[32];
};

/* What one netconf message says: -100 for an attribute it lacks. */
struct conf {
	int type;
	/* Length of the whole message, header included. Comparing it exactly catches an extra
	   attribute that val has no slot for. */
	int len;
	int ifindex;
	/* Indexed by attribute number. The filler -100 cannot be confused with a setting of 0 or with
	   the special indexes -1 and -2. */
	int val[NETCONFA_MAX + 1];
};

/* Raised before each request is sent. Replies are not matched by it: every helper reads its answer
   before the next request goes out. */
static unsigned int seq = 300;

/* groups is a bit mask in which group n is bit n - 1; with 0 the socket joins none and sees just
   the replies to its own requests. */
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
	/* Every slot is reset first, so an attribute missing from this message cannot show a value
	   left from an earlier one. */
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
	r.ncm.ncm_family = AF_INET;
	/* Without the index the request is the bare family header, which the kernel is expected to
	   refuse with EINVAL. */
	if (with_index)
		nl_put_attr(&r.nlh, NETCONFA_IFINDEX, &ifindex, 4);
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0)
		return 1;
	/* The kernel reports errors as negative errno values, so -ENODEV comes back as it is, while
	   the 1 above can only mean that nothing was received. In both cases *c is left unwritten. */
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
	/* A zero timeout suffices because announcements are queued before the write that causes them
	   returns. It also lets callers prove silence without a delay: an empty queue gives type 0 at
	   once. */
	if (poll(&p, 1, 0) != 1)
		return c;
	int n = recv(listener, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n > 0 && NLMSG_OK(nlh, n))
		parse(nlh, &c);
	return c;
}

/* Discards announcements left by earlier steps, so that the next one read belongs to the write
   that follows. */
static void drain(int listener)
{
	while (next_note(listener).type)
		;
}

static void test_get(int fd)
{
	struct conf c;

	CHECK_EQ(get(fd, NETCONFA_IFINDEX_DEFAULT, 1, &c), 0);
	CHECK_EQ(c.type, RTM_NEWNETCONF);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_DEFAULT);
	/* The header, the index and the six entries. */
	CHECK_EQ(c.len, 16 + 4 + 8 + 6 * 8);
	/* An absent attribute would read -100, so each comparison with 0 checks both that the entry is
	   present and that it has its default. */
	CHECK_EQ(c.val[NETCONFA_FORWARDING], 0);
	CHECK_EQ(c.val[NETCONFA_RP_FILTER], 0);
	CHECK_EQ(c.val[NETCONFA_MC_FORWARDING], 0);
	CHECK_EQ(c.val[NETCONFA_BC_FORWARDING], 0);
	CHECK_EQ(c.val[NETCONFA_PROXY_NEIGH], 0);
	CHECK_EQ(c.val[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN], 0);

	CHECK_EQ(get(fd, NETCONFA_IFINDEX_ALL, 1, &c), 0);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_ALL);
	CHECK_EQ(get(fd, 1, 1, &c), 0);
	CHECK_EQ(c.ifindex, 1);
	CHECK_EQ(c.len, 76);

	/* The namespace holds loopback alone, so this index names no device. */
	CHECK_EQ(get(fd, 9999, 1, &c), -ENODEV);
	CHECK_EQ(get(fd, 0, 0, &c), -EINVAL);
}

static void test_dump(int fd)
{
	struct conf_req r;
	static char buf[16384];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	/* Storing stops at eight indexes, so an overlong dump cannot overrun the array; the count of 3
	   checked at the end still fails. */
	int order[8], count = 0, done = 0;

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct netconfmsg));
	r.nlh.nlmsg_type = RTM_GETNETCONF;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = ++seq;
	r.ncm.ncm_family = AF_INET;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	/* A dump may be spread over several receives, each holding several messages; only NLMSG_DONE
	   ends it. A failed receive leaves the loop too, rather than spinning. */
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
			CHECK_EQ(c.len, 76);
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

static void test_rp_filter_notes(int listener)
{
	drain(listener);
	/* The value was 0 until here, as test_get saw, so this is a real change and must be announced. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n"), 0);
	struct conf c = next_note(listener);
	CHECK_EQ(c.type, RTM_NEWNETCONF);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_DEFAULT);
	CHECK_EQ(c.val[NETCONFA_RP_FILTER], 1);
	CHECK_EQ(c.val[NETCONFA_FORWARDING], -100);
	/* 36 bytes: the index and one setting, nothing else. */
	CHECK_EQ(c.len, 16 + 4 + 8 + 8);
	CHECK_EQ(next_note(listener).type, 0);

	/* The same value again changes nothing and says nothing. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n"), 0);
	CHECK_EQ(next_note(listener).type, 0);

	/* The file is called proxy_arp, but its change is announced as NETCONFA_PROXY_NEIGH. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/proxy_arp", "1\n"), 0);
	c = next_note(listener);
	CHECK_EQ(c.ifindex, 1);
	CHECK_EQ(c.val[NETCONFA_PROXY_NEIGH], 1);
	CHECK_EQ(c.val[NETCONFA_RP_FILTER], -100);

	/* Entries without a netconf attribute are not announced. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/all/log_martians", "1\n"), 0);
	CHECK_EQ(next_note(listener).type, 0);
}

static void test_forwarding_notes(int listener)
{
	drain(listener);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
	/* Here "all" and "default" come before the devices, the reverse of the dump, where loopback
	   came first. */
	const int want[] = { NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT, 1 };
	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		struct conf c = next_note(listener);
		CHECK_EQ(c.type, RTM_NEWNETCONF);
		CHECK_EQ(c.ifindex, want[i]);
		CHECK_EQ(c.val[NETCONFA_FORWARDING], 1);
	}
	CHECK_EQ(next_note(listener).type, 0);

	/* "default" alone is announced for itself, and reaches no device. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/default/forwarding", "0\n"), 0);
	struct conf c = next_note(listener);
	CHECK_EQ(c.ifindex, NETCONFA_IFINDEX_DEFAULT);
	CHECK_EQ(c.val[NETCONFA_FORWARDING], 0);
	CHECK_EQ(next_note(listener).type, 0);
}

struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	unsigned char attrs[64];
};

/* The entries of lo's IFLA_INET_CONF from RTM_GETLINK; 0 when found. */
static int link_conf(int fd, unsigned int *conf, int *len)
{
	struct link_req r;
	static char buf[16384];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_GETLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	r.nlh.nlmsg_seq = ++seq;
	r.ifm.ifi_index = 1;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == RTM_NEWLINK);
	if (n <= 0 || nlh->nlmsg_type != RTM_NEWLINK)
		return -1;
	/* The record lies three levels deep: IFLA_AF_SPEC, then AF_INET, then IFLA_INET_CONF. Each
	   step searches the payload of the attribute before, which is its length less its own header. */
	const struct nlattr *spec = nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifinfomsg)),
						 (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)), IFLA_AF_SPEC);
	if (!spec)
		return -1;
	const struct nlattr *inet = nl_find_attr((const char *)spec + NLA_HDRLEN, spec->nla_len - NLA_HDRLEN, AF_INET);
	if (!inet)
		return -1;
	const struct nlattr *c = nl_find_attr((const char *)inet + NLA_HDRLEN, inet->nla_len - NLA_HDRLEN, IFLA_INET_CONF);
	if (!c)
		return -1;
	*len = c->nla_len - NLA_HDRLEN;
	/* conf needs room for 33 entries. The copy stops at 132 bytes, but *len keeps the size
	   received, so a longer record still shows up in the caller's check. */
	memcpy(conf, (const char *)c + NLA_HDRLEN, *len <= 33 * 4 ? *len : 33 * 4);
	return 0;
}

/* RTM_SETLINK on lo with one entry inside IFLA_INET_CONF; the error. */
static int set_link_conf(int fd, int type, unsigned int value, int len)
{
	struct link_req r;
	static char buf[4096];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_SETLINK;
	/* A successful change is answered only if an acknowledgement is asked for; without NLM_F_ACK
	   the receive below would block. */
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.nlh.nlmsg_seq = ++seq;
	r.ifm.ifi_index = 1;
	/* IFLA_AF_SPEC { AF_INET { IFLA_INET_CONF { type: value } } } */
	struct nlattr *spec = (struct nlattr *)((char *)&r + NLMSG_ALIGN(r.nlh.nlmsg_len));
	/* An attribute header is four bytes, so spec + 1 is where its payload starts, and the four
	   headers lie back to back with the value after them. */
	struct nlattr *inet = spec + 1, *conf = inet + 1, *entry = conf + 1;
	entry->nla_type = type;
	/* len is only the declared size; four value bytes are copied regardless. Lengths then grow
	   outwards: with len 4, entry is 8, conf 12, inet 16, spec 20 and the message 52. With len 2,
	   entry says 6 but is padded to 8, so the outer lengths stay the same and the entry alone is
	   malformed. */
	entry->nla_len = NLA_HDRLEN + len;
	memcpy(entry + 1, &value, 4);
	conf->nla_type = IFLA_INET_CONF | NLA_F_NESTED;
	conf->nla_len = NLA_HDRLEN + NLA_ALIGN(entry->nla_len);
	inet->nla_type = AF_INET;
	inet->nla_len = NLA_HDRLEN + conf->nla_len;
	spec->nla_type = IFLA_AF_SPEC;
	spec->nla_len = NLA_HDRLEN + inet->nla_len;
	r.nlh.nlmsg_len = NLMSG_ALIGN(r.nlh.nlmsg_len) + spec->nla_len;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == NLMSG_ERROR);
	if (n <= 0 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	/* An acknowledgement is an NLMSG_ERROR message whose error is 0, so success and refusal are
	   read the same way. */
	return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

static void test_link_attribute(int fd)
{
	unsigned int conf[33];
	int len = 0;

	CHECK_EQ(link_conf(fd, conf, &len), 0);
	CHECK_EQ(len, 33 * 4);
	/* Entry n at n - 1: loopback skips IPsec, and accepts redirects. */
	CHECK_EQ(conf[15 - 1], 1U);
	CHECK_EQ(conf[4 - 1], 1U);
	CHECK_EQ(conf[27 - 1], 10000U);

	/* Entry 8 is the one shown as rp_filter. Setting it by message and reading it through /proc
	   proves that both reach the same value. */
	CHECK_EQ(set_link_conf(fd, 8, 2, 4), 0);
	FILE *f = fopen("/proc/sys/net/ipv4/conf/lo/rp_filter", "r");
	int v = -1;
	CHECK(f && fscanf(f, "%d", &v) == 1);
	if (f)
		fclose(f);
	CHECK_EQ(v, 2);
	CHECK_EQ(link_conf(fd, conf, &len), 0);
	CHECK_EQ(conf[8 - 1], 2U);

	/* Entries run from 1 to 33, so 34 and 0 are the nearest numbers outside; the third request
	   names a valid entry but declares two bytes instead of four. */
	CHECK_EQ(set_link_conf(fd, 34, 1, 4), -EINVAL);
	CHECK_EQ(set_link_conf(fd, 0, 1, 4), -EINVAL);
	CHECK_EQ(set_link_conf(fd, 8, 1, 2), -EINVAL);
	CHECK_EQ(link_conf(fd, conf, &len), 0);
	/* The short request carried 1, so a value still at 2 shows that it was refused without being
	   applied. */
	CHECK_EQ(conf[8 - 1], 2U);
}

static void run_tests(void)
{
	int fd = route_socket(0);
	/* The listener joins its group before any setting is written, since announcements made earlier
	   would not reach it. */
	int listener = route_socket(1U << (RTNLGRP_IPV4_NETCONF - 1));
	test_get(fd);
	test_dump(fd);
	test_rp_filter_notes(listener);
	test_forwarding_notes(listener);
	test_link_attribute(fd);
	close(fd);
	close(listener);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
