/* IPv6 routes over routing netlink in a fresh network namespace, on a
 * netkit pair: routes added by device and by gateway are dumped attribute
 * by attribute, replaced, grown into multipath routes with weights and
 * appended to, deleted path by path and whole; malformed and conflicting
 * requests are refused with their errors and messages; listeners hear of
 * each change; a dump larger than one buffer resumes where it stopped;
 * busybox's "ip -6 route" adds, shows and deletes; /proc/net/ipv6_route
 * lists each route in one line, the same in small reads as in one large
 * one. Raw IPv6 sockets exist; streams have no transport yet. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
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

#define RTMGRP_IPV6_ROUTE_ 0x400
#define RT_TABLE_COMPAT_ 252

struct route_req {
	struct nlmsghdr nlh;
	struct rtmsg rtm;
	unsigned char attrs[512];
};

/* The whole request, not its header alone, is where attributes go. */
static struct nlmsghdr *req_nlh(struct route_req *r) { return (struct nlmsghdr *)(void *)r; }

static unsigned int seq = 700;
static char errmsg[256];
static int nka, nkb;

static struct in6_addr a6(const char *text)
{
	struct in6_addr a;
	CHECK_EQ(inet_pton(AF_INET6, text, &a), 1);
	return a;
}

static int request(int fd, const struct nlmsghdr *r)
{
	int err = nl_request_msg(fd, r, errmsg, sizeof(errmsg));
	CHECK(err != 1);
	return err;
}

/* A route message for dst/plen in the main table, no device yet. */
static void init_route(struct route_req *r, unsigned short type, unsigned short flags, const char *dst, int plen)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->nlh.nlmsg_seq = ++seq;
	r->rtm.rtm_family = AF_INET6;
	r->rtm.rtm_dst_len = plen;
	r->rtm.rtm_table = RT_TABLE_MAIN;
	r->rtm.rtm_protocol = RTPROT_STATIC;
	r->rtm.rtm_type = RTN_UNICAST;
	if (dst) {
		struct in6_addr a = a6(dst);
		nl_put_attr(req_nlh(r), RTA_DST, &a, 16);
	}
}

static void put_u32(struct route_req *r, unsigned short type, unsigned int v) { nl_put_attr(req_nlh(r), type, &v, 4); }

static void put_gw(struct route_req *r, const char *gw)
{
	struct in6_addr a = a6(gw);
	nl_put_attr(req_nlh(r), RTA_GATEWAY, &a, 16);
}

/* RTA_MULTIPATH of n (ifindex, gateway, weight) records. */
static void put_multipath(struct route_req *r, int n, const int *ifindex, const char *const *gw, const int *weight)
{
	unsigned char buf[256];
	int len = 0;
	for (int i = 0; i < n; i++) {
		struct rtnexthop *nh = (struct rtnexthop *)(buf + len);
		memset(nh, 0, sizeof(*nh));
		nh->rtnh_ifindex = ifindex[i];
		nh->rtnh_hops = weight[i] - 1;
		int l = sizeof(*nh);
		if (gw[i]) {
			struct nlattr *a = (struct nlattr *)(buf + len + l);
			a->nla_type = RTA_GATEWAY;
			a->nla_len = NLA_HDRLEN + 16;
			struct in6_addr g = a6(gw[i]);
			memcpy((char *)a + NLA_HDRLEN, &g, 16);
			l += NLA_ALIGN(a->nla_len);
		}
		nh->rtnh_len = l;
		len += RTNH_ALIGN(l);
	}
	nl_put_attr(req_nlh(r), RTA_MULTIPATH, buf, len);
}

/* One route of a dump. */
struct route {
	unsigned char table, type, protocol, dst_len;
	unsigned int flags, table_attr, priority;
	int oif, has_pref, pref, expires;
	struct in6_addr dst, gateway;
	/* The records of RTA_MULTIPATH, in order. */
	int paths;
	struct {
		int ifindex, weight;
		struct in6_addr gw;
	} path[4];
};

static const struct nlattr *attr(const struct rtmsg *rtm, int len, int type)
{
	return nl_find_attr(RTM_RTA(rtm), len - NLMSG_ALIGN(sizeof(*rtm)), type);
}

static void parse_route(const struct nlmsghdr *nlh, struct route *r)
{
	const struct rtmsg *rtm = NLMSG_DATA(nlh);
	const int len = nlh->nlmsg_len - NLMSG_HDRLEN;
	const struct nlattr *a;

	memset(r, 0, sizeof(*r));
	r->table = rtm->rtm_table;
	r->type = rtm->rtm_type;
	r->protocol = rtm->rtm_protocol;
	r->dst_len = rtm->rtm_dst_len;
	r->flags = rtm->rtm_flags;
	if ((a = attr(rtm, len, RTA_TABLE)))
		memcpy(&r->table_attr, (const char *)a + NLA_HDRLEN, 4);
	if ((a = attr(rtm, len, RTA_PRIORITY)))
		memcpy(&r->priority, (const char *)a + NLA_HDRLEN, 4);
	if ((a = attr(rtm, len, RTA_OIF)))
		memcpy(&r->oif, (const char *)a + NLA_HDRLEN, 4);
	if ((a = attr(rtm, len, RTA_DST)))
		memcpy(&r->dst, (const char *)a + NLA_HDRLEN, 16);
	if ((a = attr(rtm, len, RTA_GATEWAY)))
		memcpy(&r->gateway, (const char *)a + NLA_HDRLEN, 16);
	if ((a = attr(rtm, len, RTA_PREF))) {
		r->has_pref = 1;
		r->pref = *((const unsigned char *)a + NLA_HDRLEN);
	}
	if ((a = attr(rtm, len, RTA_CACHEINFO)))
		r->expires = ((const struct rta_cacheinfo *)((const char *)a + NLA_HDRLEN))->rta_expires;
	if ((a = attr(rtm, len, RTA_MULTIPATH))) {
		const char *p = (const char *)a + NLA_HDRLEN;
		int left = a->nla_len - NLA_HDRLEN;
		while (left >= (int)sizeof(struct rtnexthop) && r->paths < 4) {
			const struct rtnexthop *nh = (const struct rtnexthop *)p;
			if (nh->rtnh_len < sizeof(*nh) || nh->rtnh_len > left)
				break;
			r->path[r->paths].ifindex = nh->rtnh_ifindex;
			r->path[r->paths].weight = nh->rtnh_hops + 1;
			const struct nlattr *g = nl_find_attr(p + sizeof(*nh), nh->rtnh_len - sizeof(*nh), RTA_GATEWAY);
			if (g)
				memcpy(&r->path[r->paths].gw, (const char *)g + NLA_HDRLEN, 16);
			r->paths++;
			left -= RTNH_ALIGN(nh->rtnh_len);
			p += RTNH_ALIGN(nh->rtnh_len);
		}
	}
}

/* Dumps every IPv6 route into out (up to max); how many there were, and
 * in *parts how many reads the dump took. */
static int dump_parts(int fd, struct route *out, int max, int *parts)
{
	struct {
		struct nlmsghdr nlh;
		struct rtmsg rtm;
	} req = {
		.nlh = { .nlmsg_len = sizeof(req), .nlmsg_type = RTM_GETROUTE,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = ++seq },
		.rtm = { .rtm_family = AF_INET6 },
	};
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[65536];
	int count = 0;

	*parts = 0;
	CHECK_EQ(sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(req));
	for (;;) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return -1;
		++*parts;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return count;
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			if (count < max)
				parse_route(nlh, &out[count]);
			count++;
		}
	}
}

static int dump(int fd, struct route *out, int max)
{
	int parts;
	return dump_parts(fd, out, max, &parts);
}

static const struct route *find(const struct route *r, int n, const char *dst, int plen)
{
	struct in6_addr a = a6(dst);
	for (int i = 0; i < n; i++)
		if (r[i].dst_len == plen && !memcmp(&r[i].dst, &a, 16))
			return &r[i];
	return NULL;
}

static int count_of(const struct route *r, int n, const char *dst, int plen)
{
	struct in6_addr a = a6(dst);
	int c = 0;
	for (int i = 0; i < n; i++)
		c += r[i].dst_len == plen && !memcmp(&r[i].dst, &a, 16);
	return c;
}

static int addr_is(const struct in6_addr *a, const char *text)
{
	struct in6_addr b = a6(text);
	return !memcmp(a, &b, 16);
}

static void test_no_transport(void)
{
	/* The family exists and has a transport for each type this host
	 * offers: UDP and UDP-Lite, TCP, raw sockets. */
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, IPPROTO_TCP), EPROTONOSUPPORT);
	fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	fd = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 300), EINVAL);
}

static void test_device_route(int fd)
{
	struct route_req r;
	struct route got[16];

	/* Bits past the prefix length are cleared; metric 0 means 1024. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:1:ff::", 48);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), 0);

	int n = dump(fd, got, 16);
	const struct route *rt = find(got, n, "2001:db8:1::", 48);
	CHECK(rt != NULL);
	if (rt) {
		CHECK_EQ(rt->table, RT_TABLE_MAIN);
		CHECK_EQ(rt->table_attr, RT_TABLE_MAIN);
		CHECK_EQ(rt->type, RTN_UNICAST);
		CHECK_EQ(rt->protocol, RTPROT_STATIC);
		CHECK_EQ(rt->priority, 1024);
		CHECK_EQ(rt->oif, nka);
		CHECK_EQ(rt->paths, 0);
		CHECK(rt->has_pref);
	}

	/* The same key again, exclusively: it exists. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:1::", 48);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EEXIST);

	/* Deleted by key and device, then gone; a second delete finds
	 * nothing. */
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:1::", 48);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	CHECK(find(got, n, "2001:db8:1::", 48) == NULL);
	CHECK_EQ(request(fd, &r.nlh), -ESRCH);
}

static void test_errors(int fd)
{
	struct route_req r;
	const struct in6_addr four = a6("2001:db8::");

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, NULL, 129);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "Invalid prefix length"));

	/* A /64 needs 8 bytes of destination. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, NULL, 64);
	nl_put_attr(req_nlh(&r), RTA_DST, &four, 4);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8::", 64);
	r.rtm.rtm_tos = 4;
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "Invalid dsfield (tos): option not available for IPv6"));

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8::", 64);
	put_u32(&r, RTA_NH_ID, 5);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "Nexthop attributes and nexthop id are mutually exclusive"));

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8::", 64);
	nl_put_attr(req_nlh(&r), RTA_VIA, "\x0a\x00\x01\x02\x03\x04", 6);
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "IPv6 does not support RTA_VIA attribute"));

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8::", 64);
	r.rtm.rtm_type = 12;
	put_u32(&r, RTA_OIF, nka);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "Invalid route type"));

	/* Deleting from a table that does not exist. */
	init_route(&r, RTM_DELROUTE, 0, "2001:db8::", 64);
	put_u32(&r, RTA_TABLE, 77);
	CHECK_EQ(request(fd, &r.nlh), -ESRCH);
	CHECK(!strcmp(errmsg, "FIB table does not exist"));

	/* A multipath route needs a gateway on every path. */
	const int ifs[] = { nka, nkb };
	const char *const nogw[] = { NULL, NULL };
	const int w[] = { 1, 1 };
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8:5::", 64);
	put_multipath(&r, 2, ifs, nogw, w);
	CHECK_EQ(request(fd, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "Device only routes can not be added for IPv6 using the multipath API."));

	/* Two identical paths: refused whole, nothing left behind. */
	const int same_if[] = { nka, nka };
	const char *const same_gw[] = { "fe80::1", "fe80::1" };
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE, "2001:db8:5::", 64);
	put_multipath(&r, 2, same_if, same_gw, w);
	CHECK_EQ(request(fd, &r.nlh), -EEXIST);
	struct route got[16];
	int n = dump(fd, got, 16);
	CHECK(find(got, n, "2001:db8:5::", 64) == NULL);
}

static void test_replace(int fd)
{
	struct route_req r;
	struct route got[16];

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:2::", 64);
	put_u32(&r, RTA_OIF, nka);
	put_gw(&r, "fe80::1");
	put_u32(&r, RTA_PRIORITY, 100);
	CHECK_EQ(request(fd, &r.nlh), 0);

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, "2001:db8:2::", 64);
	put_u32(&r, RTA_OIF, nkb);
	put_gw(&r, "fe80::2");
	put_u32(&r, RTA_PRIORITY, 100);
	CHECK_EQ(request(fd, &r.nlh), 0);

	int n = dump(fd, got, 16);
	CHECK_EQ(count_of(got, n, "2001:db8:2::", 64), 1);
	const struct route *rt = find(got, n, "2001:db8:2::", 64);
	if (rt) {
		CHECK(addr_is(&rt->gateway, "fe80::2"));
		CHECK_EQ(rt->oif, nkb);
		CHECK_EQ(rt->priority, 100);
	}

	/* Another metric is another route. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:2::", 64);
	put_u32(&r, RTA_OIF, nka);
	put_u32(&r, RTA_PRIORITY, 200);
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	CHECK_EQ(count_of(got, n, "2001:db8:2::", 64), 2);

	/* Deleting by metric leaves the other. */
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:2::", 64);
	put_u32(&r, RTA_PRIORITY, 100);
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	CHECK_EQ(count_of(got, n, "2001:db8:2::", 64), 1);
	rt = find(got, n, "2001:db8:2::", 64);
	if (rt)
		CHECK_EQ(rt->priority, 200);
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:2::", 64);
	CHECK_EQ(request(fd, &r.nlh), 0);
}

/* A message of a multipath route: every path once, whichever the
 * message starts from. */
static void check_paths(const struct route *rt, int n, const int *ifs, const char *const *gws, const int *ws)
{
	CHECK(rt != NULL);
	if (!rt)
		return;
	CHECK_EQ(rt->paths, n);
	for (int i = 0; i < n; i++) {
		int seen = 0;
		for (int j = 0; j < rt->paths; j++)
			seen += rt->path[j].ifindex == ifs[i] && rt->path[j].weight == ws[i] &&
				addr_is(&rt->path[j].gw, gws[i]);
		CHECK_EQ(seen, 1);
	}
}

/* A dump shows each path's entry with the whole route. */
static void check_dumped_paths(const struct route *got, int count, const char *dst, int n, const int *ifs,
			       const char *const *gws, const int *ws)
{
	struct in6_addr a = a6(dst);
	CHECK_EQ(count_of(got, count, dst, 64), n);
	for (int i = 0; i < count; i++)
		if (got[i].dst_len == 64 && !memcmp(&got[i].dst, &a, 16))
			check_paths(&got[i], n, ifs, gws, ws);
}

/* Links coming up finish address checks at their own pace, and each
 * address brings route messages of its own; the multipath checks listen
 * for the route under test alone. */
static int is_note_for(const struct nlmsghdr *nlh, const struct in6_addr *dst, int plen)
{
	struct route r;
	if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)
		return 0;
	parse_route(nlh, &r);
	return r.dst_len == plen && !memcmp(&r.dst, dst, 16);
}

/* The first message about dst/plen within a second, copied to out;
 * NULL when none comes. Messages about other routes are passed over. */
static const struct nlmsghdr *note_for(int note, const char *dst, int plen, char *out, int size, int *out_len)
{
	struct in6_addr a = a6(dst);
	struct pollfd p = { .fd = note, .events = POLLIN };
	while (poll(&p, 1, 1000) == 1) {
		int len = recv(note, out, size, MSG_DONTWAIT);
		if (len <= 0)
			break;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)out; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len))
			if (is_note_for(nlh, &a, plen)) {
				*out_len = len;
				return nlh;
			}
	}
	return NULL;
}

/* How many messages about dst/plen are waiting now. */
static int notes_waiting_for(int note, const char *dst, int plen)
{
	static char buf[8192];
	struct in6_addr a = a6(dst);
	int count = 0, len;
	while ((len = recv(note, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len))
			count += is_note_for(nlh, &a, plen);
	return count;
}

static void test_multipath(int fd)
{
	struct route_req r;
	struct route got[16];
	int note = nl_route_socket(RTMGRP_IPV6_ROUTE_);
	CHECK(note >= 0);

	const int ifs[] = { nka, nkb, nka };
	const char *const gws[] = { "fe80::1", "fe80::2", "fe80::3" };
	const int ws[] = { 2, 3, 1 };
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:3::", 64);
	put_multipath(&r, 2, ifs, gws, ws);
	CHECK_EQ(request(fd, &r.nlh), 0);

	/* One route message for the whole route, to dumps and to
	 * listeners alike. */
	int n = dump(fd, got, 16);
	check_dumped_paths(got, n, "2001:db8:3::", 2, ifs, gws, ws);

	static char buf[8192];
	int len = 0;
	const struct nlmsghdr *nlh = note_for(note, "2001:db8:3::", 64, buf, sizeof(buf), &len);
	CHECK(nlh != NULL);
	if (nlh) {
		CHECK_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
		struct route heard;
		parse_route(nlh, &heard);
		check_paths(&heard, 2, ifs, gws, ws);
		/* Nothing per path follows. */
		struct in6_addr a = a6("2001:db8:3::");
		len -= (int)((const char *)nlh - buf);
		for (nlh = NLMSG_NEXT(nlh, len); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len))
			CHECK(!is_note_for(nlh, &a, 64));
	}
	CHECK_EQ(notes_waiting_for(note, "2001:db8:3::", 64), 0);

	/* A third path appended. */
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, "2001:db8:3::", 64);
	put_multipath(&r, 1, ifs + 2, gws + 2, ws + 2);
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	check_dumped_paths(got, n, "2001:db8:3::", 3, ifs, gws, ws);

	/* A named gateway deletes that path alone. */
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:3::", 64);
	put_gw(&r, "fe80::2");
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	const int left_ifs[] = { nka, nka };
	const char *const left_gws[] = { "fe80::1", "fe80::3" };
	const int left_ws[] = { 2, 1 };
	check_dumped_paths(got, n, "2001:db8:3::", 2, left_ifs, left_gws, left_ws);

	/* Without one, every path goes in one message. */
	notes_waiting_for(note, "2001:db8:3::", 64);
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:3::", 64);
	CHECK_EQ(request(fd, &r.nlh), 0);
	n = dump(fd, got, 16);
	CHECK(find(got, n, "2001:db8:3::", 64) == NULL);
	nlh = note_for(note, "2001:db8:3::", 64, buf, sizeof(buf), &len);
	CHECK(nlh != NULL);
	if (nlh) {
		CHECK_EQ(nlh->nlmsg_type, RTM_DELROUTE);
		struct route heard;
		parse_route(nlh, &heard);
		check_paths(&heard, 2, left_ifs, left_gws, left_ws);
	}
	CHECK_EQ(notes_waiting_for(note, "2001:db8:3::", 64), 0);
	close(note);
}

static void test_other_table(int fd)
{
	struct route_req r;
	struct route got[16];

	/* No create flag: the table is made anyway. */
	init_route(&r, RTM_NEWROUTE, 0, "2001:db8:4::", 64);
	put_u32(&r, RTA_OIF, nka);
	put_u32(&r, RTA_TABLE, 1000);
	CHECK_EQ(request(fd, &r.nlh), 0);
	int n = dump(fd, got, 16);
	const struct route *rt = find(got, n, "2001:db8:4::", 64);
	CHECK(rt != NULL);
	if (rt) {
		CHECK_EQ(rt->table, RT_TABLE_COMPAT_);
		CHECK_EQ(rt->table_attr, 1000);
	}
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:4::", 64);
	put_u32(&r, RTA_TABLE, 1000);
	CHECK_EQ(request(fd, &r.nlh), 0);
}

static void test_get(int fd)
{
	struct route_req r;

	/* Nothing routes this destination. */
	init_route(&r, RTM_GETROUTE, 0, "3fff::1", 128);
	r.rtm.rtm_table = 0;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	CHECK_EQ(request(fd, &r.nlh), -ENETUNREACH);

	/* A strict request names whole addresses only. */
	int strict = nl_route_socket(0), one = 1;
	CHECK(strict >= 0);
	CHECK_EQ(setsockopt(strict, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	init_route(&r, RTM_GETROUTE, 0, "3fff::", 64);
	r.rtm.rtm_table = 0;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	CHECK_EQ(request(strict, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "ipv6: Invalid values in header for get route request"));
	init_route(&r, RTM_GETROUTE, 0, "3fff::1", 128);
	r.rtm.rtm_table = 0;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	put_u32(&r, RTA_PRIORITY, 5);
	CHECK_EQ(request(strict, &r.nlh), -EINVAL);
	CHECK(!strcmp(errmsg, "ipv6: Unsupported attribute in get route request"));
	close(strict);
}

/* Enough routes that a dump fills several buffers: each is reported once,
 * none twice, when nothing changes in between. */
static void test_long_dump(int fd)
{
	enum { N = 1000 };
	static struct route got[N + 16];
	struct route_req r;
	char dst[64];

	for (int i = 0; i < N; i++) {
		snprintf(dst, sizeof(dst), "2001:db8:a:%x::", i);
		init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, dst, 64);
		put_u32(&r, RTA_OIF, i & 1 ? nka : nkb);
		CHECK_EQ(request(fd, &r.nlh), 0);
	}
	int parts;
	int n = dump_parts(fd, got, N + 16, &parts);
	CHECK(parts >= 3);
	CHECK(n >= N);
	for (int i = 0; i < N; i++) {
		snprintf(dst, sizeof(dst), "2001:db8:a:%x::", i);
		CHECK_EQ(count_of(got, n < N + 16 ? n : N + 16, dst, 64), 1);
	}
	for (int i = 0; i < N; i++) {
		snprintf(dst, sizeof(dst), "2001:db8:a:%x::", i);
		init_route(&r, RTM_DELROUTE, 0, dst, 64);
		CHECK_EQ(request(fd, &r.nlh), 0);
	}
	struct route few[16];
	n = dump(fd, few, 16);
	CHECK(n < 16);
}

/* Router preference: high and low are kept, anything else is medium;
 * an expiry shows as time left. */
static void test_pref_and_expiry(int fd)
{
	const struct {
		unsigned char given, stored;
	} prefs[] = { { 1, 1 }, { 3, 3 }, { 2, 0 }, { 0, 0 } };
	struct route_req r;
	struct route got[16];

	for (unsigned int i = 0; i < sizeof(prefs) / sizeof(prefs[0]); i++) {
		init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:6::", 64);
		put_u32(&r, RTA_OIF, nka);
		nl_put_attr(req_nlh(&r), RTA_PREF, &prefs[i].given, 1);
		CHECK_EQ(request(fd, &r.nlh), 0);
		int n = dump(fd, got, 16);
		const struct route *rt = find(got, n, "2001:db8:6::", 64);
		CHECK(rt != NULL);
		if (rt) {
			CHECK_EQ(rt->pref, prefs[i].stored);
			CHECK_EQ(rt->expires, 0);
		}
		init_route(&r, RTM_DELROUTE, 0, "2001:db8:6::", 64);
		CHECK_EQ(request(fd, &r.nlh), 0);
	}

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:6::", 64);
	put_u32(&r, RTA_OIF, nka);
	put_u32(&r, RTA_EXPIRES, 100);
	CHECK_EQ(request(fd, &r.nlh), 0);
	int n = dump(fd, got, 16);
	const struct route *rt = find(got, n, "2001:db8:6::", 64);
	CHECK(rt != NULL);
	/* In clock ticks of 1/100 s. */
	if (rt)
		CHECK(rt->expires > 9000 && rt->expires <= 10000);
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:6::", 64);
	CHECK_EQ(request(fd, &r.nlh), 0);
}

/* A filtered dump of a table that does not exist fails for IPv6. */
static void test_missing_table_dump(void)
{
	int fd = nl_route_socket(0), one = 1;
	CHECK(fd >= 0);
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	struct route_req r;
	init_route(&r, RTM_GETROUTE, NLM_F_DUMP, NULL, 0);
	r.rtm.rtm_table = 0;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	put_u32(&r, RTA_TABLE, 999);
	r.nlh.nlmsg_flags &= ~NLM_F_ACK;
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	/* The dump ends at once, its end carrying the error and message. */
	static char buf[4096];
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n > 0 && NLMSG_OK(nlh, n)) {
		CHECK_EQ(nlh->nlmsg_type, NLMSG_DONE);
		int err;
		memcpy(&err, NLMSG_DATA(nlh), sizeof(err));
		CHECK_EQ(err, -ENOENT);
		const char *tlv = (const char *)NLMSG_DATA(nlh) + sizeof(int);
		const struct nlattr *m = nl_find_attr(tlv, (int)nlh->nlmsg_len - (int)(tlv - (const char *)nlh),
						      NLMSGERR_ATTR_MSG);
		CHECK(m && !strcmp((const char *)m + NLA_HDRLEN, "ipv6: FIB table does not exist"));
	}
	close(fd);
}

/* Many routes of one prefix, told apart by metric: one tree node whose
 * chain outgrows a buffer, so the dump resumes inside the node. */
static void test_long_node(int fd)
{
	enum { N = 600 };
	static struct route got[N + 16];
	struct route_req r;

	for (int i = 0; i < N; i++) {
		init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:b::", 64);
		put_u32(&r, RTA_OIF, nka);
		put_u32(&r, RTA_PRIORITY, i + 1);
		CHECK_EQ(request(fd, &r.nlh), 0);
	}
	int parts;
	int n = dump_parts(fd, got, N + 16, &parts);
	CHECK(parts >= 3);
	CHECK_EQ(count_of(got, n, "2001:db8:b::", 64), N);
	/* Each metric once, in order. */
	int next = 1;
	for (int i = 0; i < n && i < N + 16; i++)
		if (got[i].dst_len == 64 && addr_is(&got[i].dst, "2001:db8:b::")) {
			CHECK_EQ(got[i].priority, next);
			next++;
		}
	for (int i = 0; i < N; i++) {
		init_route(&r, RTM_DELROUTE, 0, "2001:db8:b::", 64);
		put_u32(&r, RTA_PRIORITY, i + 1);
		CHECK_EQ(request(fd, &r.nlh), 0);
	}
}

/* All of /proc/net/ipv6_route, read step bytes at a time; its length. */
static int read_listing(char *buf, int size, int step)
{
	int fd = open("/proc/net/ipv6_route", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	int len = 0, n;
	while (len < size - 1 && (n = read(fd, buf + len, step < size - 1 - len ? step : size - 1 - len)) > 0)
		len += n;
	CHECK(n >= 0);
	buf[len] = 0;
	close(fd);
	return len;
}

/* The line of the route whose fields up to the metric read prefix. */
static const char *listed(const char *buf, const char *prefix)
{
	for (const char *line = buf; *line; line = strchr(line, '\n') + 1) {
		if (!strncmp(line, prefix, strlen(prefix)))
			return line;
		if (!strchr(line, '\n'))
			break;
	}
	return NULL;
}

static void test_proc_listing(int fd)
{
	static char big[32768], small[32768];
	struct route_req r;

	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:7::", 64);
	put_u32(&r, RTA_OIF, nka);
	put_gw(&r, "fe80::1");
	CHECK_EQ(request(fd, &r.nlh), 0);
	init_route(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "2001:db8:8::", 48);
	put_u32(&r, RTA_OIF, nkb);
	put_u32(&r, RTA_PRIORITY, 5);
	CHECK_EQ(request(fd, &r.nlh), 0);

	const int len = read_listing(big, sizeof(big), sizeof(big));
	CHECK(len > 0);
	const struct {
		const char *prefix, *dev;
		unsigned int gateway_flag;
	} want[] = {
		{ "20010db8000700000000000000000000 40 00000000000000000000000000000000 00 "
		  "fe800000000000000000000000000001 00000400 ", "     nka", 2 },
		{ "20010db8000800000000000000000000 30 00000000000000000000000000000000 00 "
		  "00000000000000000000000000000000 00000005 ", "     nkb", 0 },
	};
	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		const char *line = listed(big, want[i].prefix);
		CHECK(line != NULL);
		if (!line)
			continue;
		unsigned int ref, zero, flags;
		char dev[16];
		int used = 0;
		CHECK_EQ(sscanf(line + strlen(want[i].prefix), "%8x %8x %8x%n", &ref, &zero, &flags, &used), 3);
		CHECK_EQ(zero, 0);
		/* Up, and a gateway exactly when the route has one. */
		CHECK_EQ(flags & 3, 1 | want[i].gateway_flag);
		CHECK(used > 0);
		/* One space, then the name right-aligned in 8 columns. */
		memcpy(dev, line + strlen(want[i].prefix) + used + 1, 9);
		dev[8] = dev[8] == '\n' ? 0 : 'X';
		CHECK_EQ(strcmp(dev, want[i].dev), 0);
	}
	/* Read by a few bytes at a time, the listing resumes where each
	 * read stopped. */
	CHECK_EQ(read_listing(small, sizeof(small), 7), len);
	CHECK_EQ(strcmp(small, big), 0);

	init_route(&r, RTM_DELROUTE, 0, "2001:db8:7::", 64);
	CHECK_EQ(request(fd, &r.nlh), 0);
	init_route(&r, RTM_DELROUTE, 0, "2001:db8:8::", 48);
	CHECK_EQ(request(fd, &r.nlh), 0);
	read_listing(big, sizeof(big), sizeof(big));
	CHECK(listed(big, "20010db8000700000000000000000000 40 ") == NULL);
}

static void test_busybox(void)
{
	char out[4096];
	const char *add[] = { "ip", "-6", "route", "add", "2001:db8:9::/64", "dev", "nka", "metric", "7", NULL };
	const char *show[] = { "ip", "-6", "route", "show", NULL };
	const char *del[] = { "ip", "-6", "route", "del", "2001:db8:9::/64", "dev", "nka", "metric", "7", NULL };

	CHECK_EQ(busybox_run(add, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:9::/64 dev nka") != NULL);
	CHECK(strstr(out, "metric 7") != NULL);
	CHECK_EQ(busybox_run(del, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:9::") == NULL);
}

/* The source RTM_GETROUTE names for dst (into *src); 0 when the answer
 * carries none, -1 when no route answered. */
static int get_source(int fd, const char *dst, struct in6_addr *src)
{
	struct route_req r;
	static char buf[8192];
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	init_route(&r, RTM_GETROUTE, 0, dst, 128);
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	r.rtm.rtm_table = 0;
	r.rtm.rtm_protocol = 0;
	r.rtm.rtm_type = 0;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n) || nlh->nlmsg_type != RTM_NEWROUTE)
		return -1;
	const struct nlattr *a = attr(NLMSG_DATA(nlh), nlh->nlmsg_len - NLMSG_HDRLEN, RTA_PREFSRC);
	if (!a)
		return 0;
	memcpy(src, (const char *)a + NLA_HDRLEN, 16);
	return 1;
}

/* A route query names the source a sender would take: the address the
 * route's device offers for the destination, or the route's own
 * preferred source. */
static void test_get_source(int fd)
{
	struct in6_addr src;

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(get_source(fd, "::1", &src), 1);
	CHECK(addr_is(&src, "::1"));
	CHECK_EQ(ip_cmd("-6 addr add 2001:db8:7::1/64 dev nka"), 0);
	CHECK_EQ(ipv6_addr_settle("2001:db8:7::1"), 0);
	CHECK_EQ(get_source(fd, "2001:db8:7::5", &src), 1);
	CHECK(addr_is(&src, "2001:db8:7::1"));
	CHECK_EQ(ip_cmd("-6 addr add 2001:db8:8::1/128 dev nka"), 0);
	CHECK_EQ(ipv6_addr_settle("2001:db8:8::1"), 0);
	CHECK_EQ(ip_cmd("-6 route add 2001:db8:6::/64 dev nka src 2001:db8:8::1"), 0);
	CHECK_EQ(get_source(fd, "2001:db8:6::5", &src), 1);
	CHECK(addr_is(&src, "2001:db8:8::1"));
}

static void body(void)
{
	CHECK_EQ(nk_create_pair("nka", "nkb", NETKIT_L3), 0);
	nka = (int)if_nametoindex("nka");
	nkb = (int)if_nametoindex("nkb");
	CHECK(nka > 0 && nkb > 0);
	CHECK_EQ(ip_cmd("link set nka up"), 0);
	CHECK_EQ(ip_cmd("link set nkb up"), 0);

	int fd = nl_route_socket(0);
	CHECK(fd >= 0);
	test_no_transport();
	test_device_route(fd);
	test_errors(fd);
	test_replace(fd);
	test_multipath(fd);
	test_other_table(fd);
	test_get(fd);
	test_long_dump(fd);
	test_long_node(fd);
	test_pref_and_expiry(fd);
	test_missing_table_dump();
	test_proc_listing(fd);
	test_busybox();
	test_get_source(fd);
	close(fd);
}

int main(void)
{
	return utest_in_new_netns(body);
}
