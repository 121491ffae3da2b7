/* IPv4 routes in a fresh network namespace: loopback brought up gets its
 * local, prefix and broadcast routes in the local table, which a dump
 * reports attribute by attribute; routes added over routing netlink are
 * told to RTNLGRP_IPV4_ROUTE listeners, and malformed requests are
 * refused with their messages; busybox's "ip route" adds, shows and
 * deletes routes in the main table and shows the local one. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

/* The trailing underscores keep these two clear of any RTM_SETLINK or IFF_UP the headers may
   define; test_loopback_routes uses them to bring loopback up. */
#define RTM_SETLINK_ 19
#define IFF_UP_ 0x1
/* Gives the address in network byte order, the form route attributes carry, so results compare
   directly with dumped values. The cast on a keeps the shift by 24 out of signed overflow for
   first bytes above 127, as in 192.0.2.1. */
#define IP(a, b, c, d) htonl((unsigned int)(a) << 24 | (b) << 16 | (c) << 8 | (d))

/* A request with room behind it for attributes. nl_put_attr is given no capacity, so a caller must
   stay within attrs; the longest request here, the IPv6 gateway one, needs 8 + 24 + 8 = 40 bytes. */
struct route_req {
	struct nlmsghdr nlh;
	struct rtmsg rtm;
	unsigned char attrs[256];
};

/* Incremented before each use, so the first message carries 501. A request that is sent twice
   unchanged keeps its number. */
static unsigned int seq = 500;
/* Shared by the whole test and refilled through request(); compare it before sending the next
   request. */
static char errmsg[256];

static int route_socket(unsigned int groups)
{
	int fd = nl_route_socket(groups);

	CHECK(fd >= 0);
	return fd;
}

/* A request's acknowledged error, its message in errmsg. */
static int request(int fd, const struct nlmsghdr *r)
{
	int err = nl_request_msg(fd, r, errmsg, sizeof(errmsg));

	/* An acknowledgement carries 0 or a negative errno, so 1 cannot be the kernel's answer and
	   counts as a failure of the exchange itself. */
	CHECK(err != 1);
	return err;
}

/* Starts a request for a static unicast route in the main table, on a directly attached network.
   Callers change rtm fields afterwards and append further attributes; dst is in network byte
   order. */
static void init_route(struct route_req *r, unsigned short type, unsigned short flags, unsigned int dst, int plen)
{
	memset(r, 0, sizeof(*r));
	/* Covers the two headers alone, 16 + 12 = 28 bytes. It has to be set before the first
	   nl_put_attr, which adds to the message behind this length. */
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->nlh.nlmsg_seq = ++seq;
	r->rtm.rtm_family = AF_INET;
	r->rtm.rtm_dst_len = plen;
	r->rtm.rtm_table = RT_TABLE_MAIN;
	r->rtm.rtm_protocol = RTPROT_STATIC;
	r->rtm.rtm_scope = RT_SCOPE_LINK;
	r->rtm.rtm_type = RTN_UNICAST;
	/* A default route has prefix length 0 and is described by leaving RTA_DST out. */
	if (plen)
		nl_put_attr(&r->nlh, RTA_DST, &dst, 4);
}

/* One route of a dump. */
struct route {
	/* The table byte comes from the header and cannot hold ids above 255; table_attr has the full
	   id from RTA_TABLE. Addresses stay in network byte order. */
	unsigned char table, type, scope, protocol, dst_len, tos;
	unsigned int table_attr, dst, prefsrc, gateway, priority;
	int oif;
	/* RTA_VIA: its family and address, when there was one. */
	int via_family;
	/* Meaningful only while via_family is nonzero, since dump() leaves it untouched otherwise. */
	unsigned char via[16];
};

/* Reads a 32-bit attribute of a route message, len being the message length without its nlmsghdr.
   An absent attribute gives 0, which is what the tests rely on when they expect no gateway. */
static unsigned int attr_u32(const struct rtmsg *rtm, int len, int type)
{
	const struct nlattr *a = nl_find_attr(RTM_RTA(rtm), len - NLMSG_ALIGN(sizeof(*rtm)), type);
	unsigned int v = 0;
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

/* Dumps every IPv4 route into out; returns how many. */
static int dump(int fd, struct route *out, int max)
{
	struct {
		struct nlmsghdr nlh;
		struct rtmsg rtm;
	} req = {
		.nlh = { .nlmsg_len = sizeof(req), .nlmsg_type = RTM_GETROUTE,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = ++seq },
		.rtm = { .rtm_family = AF_INET },
	};
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	/* Reused by every call, which is fine because the wanted fields are copied to out before the
	   next recv. */
	static char buf[32768];
	int count = 0;

	CHECK_EQ(sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(req));
	/* A dump may take several datagrams, so count runs on across them and only NLMSG_DONE ends the
	   loop successfully. */
	for (;;) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		/* Without this return a failing recv would be retried forever. The -1 is harmless to
		   find(), whose loop then runs zero times. */
		if (n <= 0)
			return -1;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			/* Tested before the type check below, as the closing message is not an RTM_NEWROUTE. */
			if (nlh->nlmsg_type == NLMSG_DONE)
				return count;
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			const struct rtmsg *rtm = NLMSG_DATA(nlh);
			int len = nlh->nlmsg_len - NLMSG_HDRLEN;
			/* Routes beyond max are counted but not stored, so the result can exceed the array;
			   callers pass arrays with room to spare for the few routes they make. */
			if (count < max) {
				struct route *r = &out[count];
				r->table = rtm->rtm_table;
				r->type = rtm->rtm_type;
				r->scope = rtm->rtm_scope;
				r->protocol = rtm->rtm_protocol;
				r->dst_len = rtm->rtm_dst_len;
				r->tos = rtm->rtm_tos;
				r->table_attr = attr_u32(rtm, len, RTA_TABLE);
				r->dst = attr_u32(rtm, len, RTA_DST);
				r->prefsrc = attr_u32(rtm, len, RTA_PREFSRC);
				r->gateway = attr_u32(rtm, len, RTA_GATEWAY);
				r->priority = attr_u32(rtm, len, RTA_PRIORITY);
				r->oif = (int)attr_u32(rtm, len, RTA_OIF);
				const struct nlattr *v = nl_find_attr(RTM_RTA(rtm), len - NLMSG_ALIGN(sizeof(*rtm)), RTA_VIA);
				r->via_family = 0;
				/* RTA_VIA holds a two-byte family and then the address. The bound is 4 + 2 + 16 =
				   22 bytes, so an IPv4 address there, 10 bytes in total, would leave via_family at
				   0. */
				if (v && v->nla_len >= NLA_HDRLEN + 2 + 16) {
					unsigned short family;
					memcpy(&family, (const char *)v + NLA_HDRLEN, 2);
					r->via_family = family;
					memcpy(r->via, (const char *)v + NLA_HDRLEN + 2, 16);
				}
			}
			count++;
		}
	}
}

/* Compares the full id from RTA_TABLE, because every table above 255 shares one header value. The
   first match wins, whatever its type or priority; the pointer leads into the caller's array and
   goes stale with the next dump into it. */
static const struct route *find(const struct route *r, int n, unsigned int table, unsigned int dst, int plen)
{
	for (int i = 0; i < n; i++)
		if (r[i].table_attr == table && r[i].dst == dst && r[i].dst_len == plen)
			return &r[i];
	return NULL;
}

/* The route message a listener got next, or type 0 after timeout_ms. */
static struct route_note {
	int type;
	unsigned int flags, dst;
	unsigned char dst_len;
} next_note(int fd, int timeout_ms)
{
	/* The zeroed note is also the answer to a failed poll or recv and to a truncated message, so
	   callers test type alone. */
	struct route_note e = { 0 };
	struct pollfd p = { .fd = fd, .events = POLLIN };
	static char buf[8192];

	if (poll(&p, 1, timeout_ms) != 1)
		return e;
	/* Takes one datagram and looks at its first message. Later notes stay queued for the next
	   call, so callers have to read them in the order their requests were made. */
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n))
		return e;
	const struct rtmsg *rtm = NLMSG_DATA(nlh);
	e.type = nlh->nlmsg_type;
	e.flags = nlh->nlmsg_flags;
	e.dst_len = rtm->rtm_dst_len;
	e.dst = attr_u32(rtm, nlh->nlmsg_len - NLMSG_HDRLEN, RTA_DST);
	return e;
}


/* Has to run first: it expects an empty dump while loopback is still down, and run_tests then
   counts the notes its three routes caused. */
static void test_loopback_routes(int fd)
{
	/* Index 1 is loopback in a new namespace. ifi_change is the mask of flags to alter, so IFF_UP
	   alone is touched. */
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifi;
	} up = {
		.nlh = { .nlmsg_len = sizeof(up), .nlmsg_type = RTM_SETLINK_,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK, .nlmsg_seq = ++seq },
		.ifi = { .ifi_index = 1, .ifi_flags = IFF_UP_, .ifi_change = IFF_UP_ },
	};
	struct route r[16];

	CHECK_EQ(dump(fd, r, 16), 0);
	CHECK_EQ(request(fd, &up.nlh), 0);
	int n = dump(fd, r, 16);
	CHECK_EQ(n, 3);

	/* Loopback's prefix is local, like the address itself, and every
	 * route names the address as its source. */
	const struct {
		unsigned int dst;
		int plen;
		unsigned char type, scope;
	} want[] = {
		{ IP(127, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST },
		{ IP(127, 0, 0, 1), 32, RTN_LOCAL, RT_SCOPE_HOST },
		{ IP(127, 255, 255, 255), 32, RTN_BROADCAST, RT_SCOPE_LINK },
	};
	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		const struct route *got = find(r, n, RT_TABLE_LOCAL, want[i].dst, want[i].plen);
		CHECK(got != NULL);
		/* A missing route is recorded by the check above; skipping it avoids a null pointer and
		   lets the other routes still be checked. */
		if (!got)
			continue;
		CHECK_EQ(got->table, RT_TABLE_LOCAL);
		CHECK_EQ(got->type, want[i].type);
		CHECK_EQ(got->scope, want[i].scope);
		CHECK_EQ(got->protocol, RTPROT_KERNEL);
		CHECK_EQ(got->prefsrc, IP(127, 0, 0, 1));
		CHECK_EQ(got->oif, 1);
		CHECK_EQ(got->gateway, 0u);
	}
	/* The dump is in key order within the table. */
	CHECK_EQ(r[0].dst, IP(127, 0, 0, 0));
	CHECK_EQ(r[2].dst, IP(127, 255, 255, 255));
}

/* Expects the listener's queue to be empty and the three loopback routes to be the whole dump; it
   leaves the tables that way again. */
static void test_requests(int fd, int listener)
{
	struct route_req r;
	struct route routes[16];

	/* A device route in main, a gateway route through it in table 1000,
	 * reported as table 252 with the full id in RTA_TABLE. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, IP(10, 8, 0, 0), 16);
	int oif = 1;
	unsigned int prio = 7;
	nl_put_attr(&r.nlh, RTA_OIF, &oif, 4);
	nl_put_attr(&r.nlh, RTA_PRIORITY, &prio, 4);
	CHECK_EQ(request(fd, &r.nlh), 0);
	struct route_note e = next_note(listener, 5000);
	CHECK_EQ(e.type, RTM_NEWROUTE);
	CHECK_EQ(e.dst, IP(10, 8, 0, 0));
	CHECK_EQ(e.dst_len, 16);
	/* The note repeats the flags of the request that created the route. */
	CHECK_EQ(e.flags & (NLM_F_CREATE | NLM_F_EXCL), (unsigned int)(NLM_F_CREATE | NLM_F_EXCL));
	/* The identical message again: NLM_F_EXCL turns the existing route into an error. A note
	   wrongly sent for it would remain queued and upset the silence check after the refusals. */
	CHECK_EQ(request(fd, &r.nlh), -EEXIST);

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, IP(10, 9, 0, 0), 16);
	unsigned int gw = IP(10, 8, 0, 1), table = 1000;
	/* A route through a gateway needs a wider scope than the link-scope route that reaches the
	   gateway. */
	r.rtm.rtm_scope = RT_SCOPE_UNIVERSE;
	nl_put_attr(&r.nlh, RTA_GATEWAY, &gw, 4);
	nl_put_attr(&r.nlh, RTA_TABLE, &table, 4);
	CHECK_EQ(request(fd, &r.nlh), 0);
	CHECK_EQ(next_note(listener, 5000).type, RTM_NEWROUTE);

	/* The request names no table, so main, local and table 1000 are all reported. */
	int n = dump(fd, routes, 16);
	const struct route *dev_route = find(routes, n, RT_TABLE_MAIN, IP(10, 8, 0, 0), 16);
	const struct route *gw_route = find(routes, n, 1000, IP(10, 9, 0, 0), 16);
	CHECK(dev_route && gw_route);
	if (dev_route && gw_route) {
		CHECK_EQ(dev_route->table, RT_TABLE_MAIN);
		CHECK_EQ(dev_route->priority, 7u);
		CHECK_EQ(dev_route->oif, 1);
		CHECK_EQ(dev_route->protocol, RTPROT_STATIC);
		CHECK_EQ(gw_route->table, RT_TABLE_COMPAT);
		CHECK_EQ(gw_route->gateway, IP(10, 8, 0, 1));
		/* The request gave no RTA_OIF; the device was found through the route to the gateway. */
		CHECK_EQ(gw_route->oif, 1);
	}

	/* Refusals, each with its message. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, IP(10, 0, 0, 1), 24);
	/* With 24 prefix bits the last byte belongs to the host, and here it is 1 instead of 0. */
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(strcmp(errmsg, "Invalid prefix for given prefix length") == 0);
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, IP(10, 5, 0, 0), 16);
	/* The low two bits of the field, mask 0x03, are ECN, and 0x02 sets one of them. */
	r.rtm.rtm_tos = 0x02;
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(strcmp(errmsg, "Invalid dsfield (tos): ECN bits must be 0") == 0);
	init_route(&r, RTM_DELROUTE, 0, IP(10, 5, 0, 0), 16);
	/* No route was ever put in table 100, so the table itself is missing, not just the route. */
	r.rtm.rtm_table = 100;
	CHECK_EQ(request(fd, &r.nlh), -ESRCH);
	CHECK(strcmp(errmsg, "FIB table does not exist") == 0);
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, IP(10, 6, 0, 0), 16);
	r.rtm.rtm_scope = RT_SCOPE_UNIVERSE;
	gw = IP(192, 0, 2, 1);
	nl_put_attr(&r.nlh, RTA_GATEWAY, &gw, 4);
	CHECK_EQ(request(fd, &r.nlh), -ENETUNREACH);
	CHECK(strcmp(errmsg, "Nexthop has invalid gateway") == 0);
	/* Nothing was told of the refusals. */
	CHECK_EQ(next_note(listener, 100).type, 0);

	/* Delete by prefix alone; the listener hears it. */
	init_route(&r, RTM_DELROUTE, 0, IP(10, 9, 0, 0), 16);
	/* RT_SCOPE_NOWHERE and the zeros below act as wildcards. init_route's link scope would not
	   match this route, which was added with universe scope. */
	r.rtm.rtm_scope = RT_SCOPE_NOWHERE;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	nl_put_attr(&r.nlh, RTA_TABLE, &table, 4);
	CHECK_EQ(request(fd, &r.nlh), 0);
	e = next_note(listener, 5000);
	CHECK_EQ(e.type, RTM_DELROUTE);
	CHECK_EQ(e.dst, IP(10, 9, 0, 0));
	CHECK_EQ(request(fd, &r.nlh), -ESRCH);
	/* Protocol and type keep init_route's values here, as the device route was added with the same
	   ones; just the scope is widened. */
	init_route(&r, RTM_DELROUTE, 0, IP(10, 8, 0, 0), 16);
	r.rtm.rtm_scope = RT_SCOPE_NOWHERE;
	CHECK_EQ(request(fd, &r.nlh), 0);
	CHECK_EQ(next_note(listener, 5000).type, RTM_DELROUTE);
	CHECK_EQ(dump(fd, routes, 16), 3);
}

static void test_busybox_ip_route(void)
{
	char out[4096];
	const char *const addr_argv[] = { "ip", "addr", "add", "10.2.0.1/24", "dev", "lo", NULL };
	const char *const add_dev[] = { "ip", "route", "add", "10.3.0.0/16", "dev", "lo", NULL };
	const char *const add_via[] = { "ip", "route", "add", "10.4.0.0/16", "via", "10.2.0.2", "metric", "5", NULL };
	const char *const show[] = { "ip", "route", "show", NULL };
	const char *const show_local[] = { "ip", "route", "show", "table", "local", NULL };
	const char *const del_dev[] = { "ip", "route", "del", "10.3.0.0/16", "dev", "lo", NULL };
	const char *const del_via[] = { "ip", "route", "del", "10.4.0.0/16", NULL };

	CHECK_EQ(busybox_run(addr_argv, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(add_dev, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(add_via, out, sizeof(out)), 0);
	/* The same route again is refused. */
	CHECK(busybox_run(add_dev, out, sizeof(out)) != 0);

	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.3.0.0/16 dev lo") != NULL);
	CHECK(strstr(out, "scope link") != NULL);
	CHECK(strstr(out, "10.4.0.0/16 via 10.2.0.2 dev lo") != NULL);
	CHECK(strstr(out, "metric 5") != NULL);
	/* Main holds no local routes. */
	CHECK(strstr(out, "127.0.0.1") == NULL);
	/* Repeats the condition to print what busybox said, since the check alone would not show it. */
	if (!strstr(out, "10.4.0.0/16 via 10.2.0.2"))
		fprintf(stderr, "ip route printed: %s\n", out);

	CHECK_EQ(busybox_run(show_local, out, sizeof(out)), 0);
	CHECK(strstr(out, "local 127.0.0.1 dev lo") != NULL);
	CHECK(strstr(out, "broadcast 127.255.255.255 dev lo") != NULL);
	CHECK(strstr(out, "local 10.2.0.1 dev lo") != NULL);
	CHECK(strstr(out, "src 127.0.0.1") != NULL);
	if (!strstr(out, "local 127.0.0.1 dev lo"))
		fprintf(stderr, "ip route show table local printed: %s\n", out);

	CHECK_EQ(busybox_run(del_dev, out, sizeof(out)), 0);
	/* Naming the prefix is enough; the gateway and metric given on adding need not be repeated. */
	CHECK_EQ(busybox_run(del_via, out, sizeof(out)), 0);
	CHECK(busybox_run(del_via, out, sizeof(out)) != 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.3.0.0") == NULL);
	CHECK(strstr(out, "10.4.0.0") == NULL);
}

/* A route through an IPv6 gateway: accepted with the device IPv6 finds
 * for it, dumped with RTA_VIA and no RTA_GATEWAY, and deleted again. */
static void test_ipv6_gateway(int fd)
{
	struct route_req r;
	struct route routes[16];
	/* Laid out as the payload of RTA_VIA: the family in host byte order, then the 16 address
	   bytes. */
	unsigned char via[2 + 16] = { 0 };
	unsigned short family = AF_INET6;
	int oif = 1;

	memcpy(via, &family, 2);
	CHECK_EQ(inet_pton(AF_INET6, "fe80::7", via + 2), 1);
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, IP(10, 7, 0, 0), 16);
	r.rtm.rtm_scope = RT_SCOPE_UNIVERSE;
	nl_put_attr(&r.nlh, RTA_VIA, via, sizeof(via));
	/* A link-local address such as fe80::7 says nothing about which link it is on, so the device
	   must be given. */
	nl_put_attr(&r.nlh, RTA_OIF, &oif, 4);
	CHECK_EQ(request(fd, &r.nlh), 0);
	if (errmsg[0])
		fprintf(stderr, "route via IPv6: %s\n", errmsg);

	int n = dump(fd, routes, 16);
	const struct route *v = find(routes, n, RT_TABLE_MAIN, IP(10, 7, 0, 0), 16);
	CHECK(v != NULL);
	if (v) {
		CHECK_EQ(v->via_family, AF_INET6);
		CHECK(memcmp(v->via, via + 2, 16) == 0);
		CHECK_EQ(v->gateway, 0u);
		CHECK_EQ(v->oif, 1);
		CHECK_EQ(v->scope, RT_SCOPE_UNIVERSE);
	}
	init_route(&r, RTM_DELROUTE, 0, IP(10, 7, 0, 0), 16);
	r.rtm.rtm_scope = RT_SCOPE_NOWHERE;
	CHECK_EQ(request(fd, &r.nlh), 0);
	/* Overwrites the array v points into, so v must not be used from here on. */
	n = dump(fd, routes, 16);
	CHECK(find(routes, n, RT_TABLE_MAIN, IP(10, 7, 0, 0), 16) == NULL);
}

static void run_tests(void)
{
	int fd = route_socket(0);
	/* The mask has bit n - 1 for group n. The listener is opened before loopback comes up so that
	   the notes of its routes are not missed. */
	int listener = route_socket(1 << (RTNLGRP_IPV4_ROUTE - 1));
	test_loopback_routes(fd);
	/* Loopback's own routes were told too: one each. */
	int told = 0;
	/* Ends after 200 ms of silence, which also empties the queue for test_requests. */
	while (next_note(listener, 200).type == RTM_NEWROUTE)
		told++;
	CHECK_EQ(told, 3);
	test_requests(fd, listener);
	test_busybox_ip_route();
	test_ipv6_gateway(fd);
	close(fd);
	close(listener);
}

/* In a new namespace loopback starts down and the tables empty, and the routes made here stay out
   of the caller's network. */
int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
