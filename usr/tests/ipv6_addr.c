/* IPv6 addresses in a fresh network namespace. On loopback: ::1 once lo
 * is up; addresses added, queried, replaced and deleted through routing
 * netlink, with the errors and messages of bad prefix lengths, unknown
 * devices, lifetimes and duplicates; the flags a request may not set are
 * dropped; listeners hear each change; strict dumps and queries; the
 * subnet-router anycast address of a forwarding device in the anycast
 * dump; short lifetimes make an address deprecated and then remove it;
 * busybox "ip -6 addr" adds, shows and deletes; /proc/net/if_inet6 lines.
 * On layer-2 netkit pairs: the link becomes ready when the far end comes
 * up, each end gets its link-local address, tentative until duplicate
 * detection ends; /proc/net/igmp6 and the multicast dump list the
 * all-nodes and solicited-node groups; an echo request sent from a packet
 * socket is answered after the far end solicited this end's link address,
 * which this end advertised, and "ip -6 neigh" shows both entries; two
 * ends of the same link address: the one that checks finds its address a
 * duplicate, and the log says so. No IPv6 transport exists, so no IPv6
 * socket can be made. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define RTMGRP_IPV6_IFADDR_ 0x100
#define ETH_P_ALL_BE htons(0x0003)
#define INFINITE 0xFFFFFFFFu

struct addr_req {
	struct nlmsghdr nlh;
	struct ifaddrmsg ifa;
	unsigned char attrs[256];
};

static unsigned int seq_no = 900;
static char errmsg[256];
static char reply[16384];

static struct in6_addr a6(const char *text)
{
	struct in6_addr a;
	CHECK_EQ(inet_pton(AF_INET6, text, &a), 1);
	return a;
}

static struct nlmsghdr *req_nlh(struct addr_req *r) { return (struct nlmsghdr *)(void *)r; }

static void req_init(struct addr_req *r, unsigned short type, unsigned short flags, int ifindex, int plen)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = seq_no++;
	r->ifa.ifa_family = AF_INET6;
	r->ifa.ifa_prefixlen = (unsigned char)plen;
	r->ifa.ifa_index = (unsigned int)ifindex;
}

static void put_addr(struct addr_req *r, int type, const char *text)
{
	struct in6_addr a = a6(text);
	nl_put_attr(req_nlh(r), (unsigned short)type, &a, sizeof(a));
}

static void put_u32(struct addr_req *r, int type, unsigned int v) { nl_put_attr(req_nlh(r), (unsigned short)type, &v, 4); }

static void put_lifetimes(struct addr_req *r, unsigned int preferred, unsigned int valid)
{
	struct ifa_cacheinfo ci = {.ifa_prefered = preferred, .ifa_valid = valid};
	nl_put_attr(req_nlh(r), IFA_CACHEINFO, &ci, sizeof(ci));
}

/* An address request with an acknowledgement: its error, the message in
 * errmsg. */
static int addr_change(int fd, unsigned short type, unsigned short flags, int ifindex, int plen, const char *addr,
		       void (*more)(struct addr_req *))
{
	struct addr_req r;
	req_init(&r, type, NLM_F_ACK | flags, ifindex, plen);
	if (addr)
		put_addr(&r, IFA_ADDRESS, addr);
	if (more)
		more(&r);
	int err = nl_request_msg(fd, req_nlh(&r), errmsg, sizeof(errmsg));
	CHECK(err != 1);
	return err;
}

static int add_addr(int fd, int ifindex, int plen, const char *addr)
{
	return addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, ifindex, plen, addr, NULL);
}

static const struct nlattr *ifa_attr(const struct nlmsghdr *nlh, int type)
{
	return nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifaddrmsg)),
			    (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifaddrmsg)), type);
}

static unsigned int u32_attr(const struct nlmsghdr *nlh, int type)
{
	unsigned int v = 0xdeadbeef;
	const struct nlattr *a = ifa_attr(nlh, type);
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

static int addr_attr_is(const struct nlmsghdr *nlh, int type, const char *text)
{
	const struct nlattr *a = ifa_attr(nlh, type);
	struct in6_addr want = a6(text);
	return a && a->nla_len == NLA_HDRLEN + 16 && !memcmp((const char *)a + NLA_HDRLEN, &want, 16);
}

static struct ifa_cacheinfo cacheinfo_of(const struct nlmsghdr *nlh)
{
	struct ifa_cacheinfo ci;
	memset(&ci, 0xee, sizeof(ci));
	const struct nlattr *a = ifa_attr(nlh, IFA_CACHEINFO);
	if (a && a->nla_len == NLA_HDRLEN + sizeof(ci))
		memcpy(&ci, (const char *)a + NLA_HDRLEN, sizeof(ci));
	return ci;
}

/* RTM_GETADDR for one address (ifindex 0: any device): 0 with the
 * answer's header returned in *out, or the error. */
static int get_addr(int fd, int ifindex, const char *addr, const struct nlmsghdr **out)
{
	struct addr_req r;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	req_init(&r, RTM_GETADDR, 0, ifindex, 0);
	put_addr(&r, IFA_ADDRESS, addr);
	*out = NULL;
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	int n = recv_within(fd, reply, sizeof(reply), 0, NULL, 2000);
	struct nlmsghdr *nlh = (struct nlmsghdr *)reply;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0 || !NLMSG_OK(nlh, n))
		return 1;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	CHECK_EQ(nlh->nlmsg_type, RTM_NEWADDR);
	CHECK_EQ(nlh->nlmsg_seq, r.nlh.nlmsg_seq);
	CHECK_EQ(nlh->nlmsg_flags, 0);
	*out = nlh;
	return 0;
}

/* The full flag word of an address on any device; -1 when it is absent. */
static long addr_flags(int fd, const char *addr)
{
	const struct nlmsghdr *nlh;
	if (get_addr(fd, 0, addr, &nlh))
		return -1;
	return (long)u32_attr(nlh, IFA_FLAGS);
}

/* The line of /proc/net/if_inet6 whose address is hex, in line; 0 when
 * there is none. */
static int if_inet6_line(const char *hex, char *line, int size)
{
	static char text[8192];
	line[0] = 0;
	if (utest_read_file("/proc/net/if_inet6", text, sizeof(text)) < 0)
		return 0;
	for (char *l = text; *l;) {
		char *end = strchr(l, '\n');
		int len = end ? (int)(end - l + 1) : (int)strlen(l);
		if (!strncmp(l, hex, 32) && l[32] == ' ') {
			snprintf(line, size, "%.*s", len, l);
			return 1;
		}
		l += len;
	}
	return 0;
}

/* The flags field of an address's if_inet6 line, -1 when absent. */
static int if_inet6_flags(const char *hex)
{
	char line[128];
	unsigned int idx, plen, scope, flags;
	if (!if_inet6_line(hex, line, sizeof(line)) || sscanf(line + 33, "%x %x %x %x", &idx, &plen, &scope, &flags) != 4)
		return -1;
	return (int)flags;
}

static void sleep_ms(int ms)
{
	struct timespec d = {ms / 1000, (long)(ms % 1000) * 1000000L};
	nanosleep(&d, NULL);
}

/* Loopback skips duplicate detection, but the address stays tentative
 * until the detection work has run: waits up to a second for that. */
static void settle(int fd, const char *addr)
{
	for (int i = 0; i < 50 && (addr_flags(fd, addr) & IFA_F_TENTATIVE); i++)
		sleep_ms(20);
	CHECK(addr_flags(fd, addr) >= 0 && !(addr_flags(fd, addr) & IFA_F_TENTATIVE));
}

/* The messages of RTM_NEWADDR/RTM_DELADDR a listener has queued within
 * ms: how many of type for addr. */
static int heard(int fd, int type, const char *addr, int ms)
{
	int n = 0;
	for (;;) {
		int len = recv_within(fd, reply, sizeof(reply), 0, NULL, ms);
		if (len <= 0)
			return n;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)reply; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
			const struct ifaddrmsg *ifa = NLMSG_DATA(nlh);
			if (nlh->nlmsg_type == type && ifa->ifa_family == AF_INET6 && addr_attr_is(nlh, IFA_ADDRESS, addr))
				n++;
		}
		ms = 100;
	}
}

static void nodad_optimistic(struct addr_req *r) { put_u32(r, IFA_FLAGS, IFA_F_NODAD | IFA_F_OPTIMISTIC); }
static void kernel_flags(struct addr_req *r)
{
	r->ifa.ifa_flags = IFA_F_HOMEADDRESS;
	put_u32(r, IFA_FLAGS, IFA_F_NODAD | IFA_F_DADFAILED | IFA_F_TENTATIVE | IFA_F_STABLE_PRIVACY | 0x10000);
}
static void lifetime_zero(struct addr_req *r) { put_lifetimes(r, 0, 0); }
static void preferred_over_valid(struct addr_req *r) { put_lifetimes(r, 50, 40); }
static void mngtmp(struct addr_req *r) { put_u32(r, IFA_FLAGS, IFA_F_MANAGETEMPADDR); }
static void short_lived(struct addr_req *r) { put_lifetimes(r, 1, 3); }
static void deprecated_now(struct addr_req *r) { put_lifetimes(r, 0, 100); }
static void replace_lifetimes(struct addr_req *r) { put_lifetimes(r, 200, 300); }
static void metric_and_proto(struct addr_req *r)
{
	put_u32(r, IFA_RT_PRIORITY, 77);
	unsigned char proto = 4;
	nl_put_attr(req_nlh(r), IFA_PROTO, &proto, 1);
}

static void test_loopback(void)
{
	char line[128];

	CHECK(!if_inet6_line("00000000000000000000000000000001", line, sizeof(line)));
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK(if_inet6_line("00000000000000000000000000000001", line, sizeof(line)));
	CHECK(!strcmp(line, "00000000000000000000000000000001 01 80 10 80       lo\n"));

	static char out[2048];
	const char *show[] = {"ip", "-6", "addr", "show", "dev", "lo", NULL};
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "inet6 ::1/128 scope host") != NULL);
	/* IPv4's addresses stay out of an IPv6 listing. */
	CHECK(strstr(out, "inet ") == NULL);
}

/* Requests that fail, each with its error and message, and the address
 * set left as it was. */
static void test_errors(int fd)
{
	static const struct {
		unsigned short type, flags;
		int ifindex, plen;
		const char *addr;
		void (*more)(struct addr_req *);
		int err;
		const char *msg;
	} cases[] = {
		{RTM_NEWADDR, NLM_F_CREATE, 1, 129, "2001:db8:1::1", NULL, -EINVAL, "ipv6: Invalid prefix length"},
		{RTM_NEWADDR, NLM_F_CREATE, 9999, 64, "2001:db8:1::1", NULL, -ENODEV, "ipv6: Unable to find the interface"},
		{RTM_NEWADDR, NLM_F_CREATE, 1, 64, NULL, NULL, -EINVAL, ""},
		{RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:1::1", lifetime_zero, -EINVAL, "ipv6: address lifetime invalid"},
		{RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:1::1", preferred_over_valid, -EINVAL,
		 "ipv6: address lifetime invalid"},
		{RTM_NEWADDR, NLM_F_CREATE, 1, 48, "2001:db8:1::1", mngtmp, -EINVAL,
		 "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64"},
		{RTM_NEWADDR, NLM_F_CREATE, 1, 64, "ff02::1:3", NULL, -EADDRNOTAVAIL, NULL},
		{RTM_DELADDR, 0, 1, 129, "2001:db8:1::1", NULL, -EINVAL, "ipv6: Invalid prefix length"},
		{RTM_DELADDR, 0, 9999, 64, "2001:db8:1::1", NULL, -ENODEV, "ipv6: Unable to find the interface"},
		{RTM_DELADDR, 0, 1, 64, "2001:db8:1::1", NULL, -EADDRNOTAVAIL, "ipv6: address not found"},
		{RTM_DELADDR, 0, 1, 64, NULL, NULL, -EINVAL, ""},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = addr_change(fd, cases[i].type, cases[i].flags, cases[i].ifindex, cases[i].plen, cases[i].addr,
				      cases[i].more);
		if (err != cases[i].err || (cases[i].msg && strcmp(errmsg, cases[i].msg)))
			fprintf(stderr, "case %u: error %d \"%s\"\n", i, err, errmsg);
		CHECK_EQ(err, cases[i].err);
		CHECK(!cases[i].msg || !strcmp(errmsg, cases[i].msg));
	}
	CHECK_EQ(addr_flags(fd, "2001:db8:1::1"), -1);

	/* A header cut short. */
	struct addr_req r;
	req_init(&r, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, 1, 64);
	r.nlh.nlmsg_len = NLMSG_LENGTH(4);
	CHECK_EQ(nl_request_msg(fd, req_nlh(&r), errmsg, sizeof(errmsg)), -EINVAL);
	CHECK(!strcmp(errmsg, "Invalid header length"));
}

static void test_add_replace_delete(int fd)
{
	int lis = nl_route_socket(RTMGRP_IPV6_IFADDR_);
	const struct nlmsghdr *nlh;
	char line[128];

	CHECK(lis >= 0);
	/* No NLM_F_CREATE is needed for a new address. */
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, 0, 1, 64, "2001:db8:1::1", metric_and_proto), 0);
	settle(fd, "2001:db8:1::1");
	/* Heard when made, and again when detection ends. */
	CHECK_EQ(heard(lis, RTM_NEWADDR, "2001:db8:1::1", 1000), 2);
	CHECK_EQ(get_addr(fd, 0, "2001:db8:1::1", &nlh), 0);
	if (nlh) {
		const struct ifaddrmsg *ifa = NLMSG_DATA(nlh);
		CHECK_EQ(ifa->ifa_family, AF_INET6);
		CHECK_EQ(ifa->ifa_prefixlen, 64);
		CHECK_EQ(ifa->ifa_flags, IFA_F_PERMANENT);
		CHECK_EQ(ifa->ifa_scope, 0);
		CHECK_EQ(ifa->ifa_index, 1);
		CHECK(addr_attr_is(nlh, IFA_ADDRESS, "2001:db8:1::1"));
		CHECK(ifa_attr(nlh, IFA_LOCAL) == NULL);
		CHECK_EQ(u32_attr(nlh, IFA_FLAGS), IFA_F_PERMANENT);
		CHECK_EQ(u32_attr(nlh, IFA_RT_PRIORITY), 77);
		const struct nlattr *proto = ifa_attr(nlh, IFA_PROTO);
		CHECK(proto && *((const unsigned char *)proto + NLA_HDRLEN) == 4);
		struct ifa_cacheinfo ci = cacheinfo_of(nlh);
		CHECK_EQ(ci.ifa_prefered, INFINITE);
		CHECK_EQ(ci.ifa_valid, INFINITE);
		CHECK(ci.cstamp == ci.tstamp);
		CHECK(ci.cstamp > 0);
	}
	CHECK(if_inet6_line("20010db8000100000000000000000001", line, sizeof(line)));
	CHECK(!strcmp(line, "20010db8000100000000000000000001 01 40 00 80       lo\n"));
	/* The prefix route came with it, on its metric. */
	static char out[2048];
	const char *route[] = {"ip", "-6", "route", "show", "dev", "lo", NULL};
	CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:1::/64 ") != NULL && strstr(out, "metric 77") != NULL);

	/* Already there: without NLM_F_REPLACE even without NLM_F_EXCL. */
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:1::1", NULL), -EEXIST);
	CHECK(!strcmp(errmsg, "ipv6: address already assigned"));
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_REPLACE, 1, 64, "2001:db8:1::1", NULL),
		 -EEXIST);
	/* Replaced: finite lifetimes take PERMANENT away; a listener hears
	 * of the change. */
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_REPLACE, 1, 64, "2001:db8:1::1", replace_lifetimes), 0);
	CHECK_EQ(heard(lis, RTM_NEWADDR, "2001:db8:1::1", 1000), 1);
	CHECK_EQ(get_addr(fd, 1, "2001:db8:1::1", &nlh), 0);
	if (nlh) {
		CHECK_EQ(u32_attr(nlh, IFA_FLAGS), 0);
		struct ifa_cacheinfo ci = cacheinfo_of(nlh);
		CHECK(ci.ifa_prefered <= 200 && ci.ifa_prefered >= 199);
		CHECK(ci.ifa_valid <= 300 && ci.ifa_valid >= 299);
		CHECK(ci.tstamp >= ci.cstamp);
	}
	CHECK_EQ(if_inet6_flags("20010db8000100000000000000000001"), 0);

	/* Another prefix length does not name it; its own removes it. */
	CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 48, "2001:db8:1::1", NULL), -EADDRNOTAVAIL);
	CHECK(!strcmp(errmsg, "ipv6: address not found"));
	CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 64, "2001:db8:1::1", NULL), 0);
	CHECK_EQ(heard(lis, RTM_DELADDR, "2001:db8:1::1", 1000), 1);
	CHECK_EQ(get_addr(fd, 0, "2001:db8:1::1", &nlh), -EADDRNOTAVAIL);
	CHECK(!if_inet6_line("20010db8000100000000000000000001", line, sizeof(line)));
	/* Its prefix route had taken the finite lifetime; it expires in time
	 * rather than going with the address. */
	CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:1::/64 ") != NULL && strstr(out, "expires ") != NULL);

	/* With optimistic detection off OPTIMISTIC is dropped, so NODAD
	 * beside it is no conflict; bits a request may not set are dropped,
	 * and IFA_FLAGS wins over the header's flags. */
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:2::1", nodad_optimistic), 0);
	settle(fd, "2001:db8:2::1");
	CHECK_EQ(addr_flags(fd, "2001:db8:2::1"), IFA_F_NODAD | IFA_F_PERMANENT);
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:2::2", kernel_flags), 0);
	settle(fd, "2001:db8:2::2");
	CHECK_EQ(addr_flags(fd, "2001:db8:2::2"), IFA_F_NODAD | IFA_F_PERMANENT);
	/* A preferred lifetime of 0 deprecates at once. */
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:2::3", deprecated_now), 0);
	settle(fd, "2001:db8:2::3");
	CHECK_EQ(addr_flags(fd, "2001:db8:2::3"), IFA_F_DEPRECATED);
	CHECK_EQ(if_inet6_flags("20010db8000200000000000000000003"), IFA_F_DEPRECATED);
	for (int i = 1; i <= 3; i++) {
		char a[32];
		snprintf(a, sizeof(a), "2001:db8:2::%d", i);
		CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 64, a, NULL), 0);
	}
	close(lis);
}

/* A request with a different local and far address: a point-to-point
 * address, IFA_LOCAL first, IFA_ADDRESS holding the peer, and a route to
 * the peer. */
static void peer_of(struct addr_req *r) { put_addr(r, IFA_LOCAL, "2001:db8:3::1"); }

static void test_point_to_point(int fd)
{
	const struct nlmsghdr *nlh;
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 128, "2001:db8:3::2", peer_of), 0);
	settle(fd, "2001:db8:3::1");
	CHECK_EQ(get_addr(fd, 0, "2001:db8:3::1", &nlh), 0);
	if (nlh) {
		CHECK(addr_attr_is(nlh, IFA_LOCAL, "2001:db8:3::1"));
		CHECK(addr_attr_is(nlh, IFA_ADDRESS, "2001:db8:3::2"));
		const char *attrs = (const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifaddrmsg));
		CHECK_EQ(((const struct nlattr *)attrs)->nla_type, IFA_LOCAL);
	}
	static char out[2048];
	const char *route[] = {"ip", "-6", "route", "show", "dev", "lo", NULL};
	/* The peer's route comes with the announcement, just after the
	 * address's flags settled. */
	int shown = 0;
	for (int i = 0; i < 50 && !shown; i++) {
		CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
		shown = strstr(out, "2001:db8:3::2 ") != NULL;
		if (!shown)
			sleep_ms(20);
	}
	CHECK(shown);
	/* Deleting names the local address. */
	CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 128, "2001:db8:3::1", NULL), 0);
	CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:3::2 ") == NULL);
}

/* A dump asked for strictly: a device filter marks every message, a
 * missing device is an error, header values are refused. */
static int strict_dump(int ifindex, int prefixlen, int with_attr, int *filtered, int *msgs)
{
	int fd = nl_route_socket(0), one = 1;
	struct addr_req r;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	CHECK(fd >= 0);
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	req_init(&r, RTM_GETADDR, NLM_F_DUMP, ifindex, prefixlen);
	if (with_attr)
		put_addr(&r, IFA_ADDRESS, "::1");
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	*filtered = *msgs = 0;
	for (;;) {
		int len = recv_within(fd, reply, sizeof(reply), 0, NULL, 2000);
		CHECK(len > 0);
		if (len <= 0) {
			close(fd);
			return 1;
		}
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)reply; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
				int err = *(int *)NLMSG_DATA(nlh);
				close(fd);
				return err;
			}
			const struct ifaddrmsg *ifa = NLMSG_DATA(nlh);
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWADDR);
			CHECK_EQ(ifa->ifa_index, (unsigned int)ifindex);
			(*msgs)++;
			if (nlh->nlmsg_flags & NLM_F_DUMP_FILTERED)
				(*filtered)++;
		}
	}
}

/* A strict query of one address: header values and attributes other
 * than the address and the namespace id are refused. */
static int strict_get(int prefixlen, int with_flags)
{
	int fd = nl_route_socket(0), one = 1;
	struct addr_req r;

	CHECK(fd >= 0);
	CHECK_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	req_init(&r, RTM_GETADDR, NLM_F_ACK, 0, prefixlen);
	put_addr(&r, IFA_ADDRESS, "::1");
	if (with_flags)
		put_u32(&r, IFA_FLAGS, 0);
	int err = nl_request_msg(fd, req_nlh(&r), errmsg, sizeof(errmsg));
	close(fd);
	return err;
}

static void test_strict_dump(int fd)
{
	int filtered, msgs;
	CHECK_EQ(add_addr(fd, 1, 64, "2001:db8:4::1"), 0);
	CHECK_EQ(strict_dump(1, 0, 0, &filtered, &msgs), 0);
	CHECK_EQ(msgs, 2); /* ::1 and the new one */
	CHECK_EQ(filtered, msgs);
	CHECK_EQ(strict_dump(9999, 0, 0, &filtered, &msgs), -ENODEV);
	CHECK_EQ(strict_dump(1, 64, 0, &filtered, &msgs), -EINVAL);
	CHECK_EQ(strict_dump(0, 0, 1, &filtered, &msgs), -EINVAL);
	CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 64, "2001:db8:4::1", NULL), 0);

	CHECK_EQ(strict_get(64, 0), -EINVAL);
	CHECK(!strcmp(errmsg, "ipv6: Invalid values in header for get address request"));
	CHECK_EQ(strict_get(0, 1), -EINVAL);
	CHECK(!strcmp(errmsg, "ipv6: Unsupported attribute in get address request"));
	/* The address is there: the refusals were for the requests' form. */
	const struct nlmsghdr *nlh;
	CHECK_EQ(get_addr(fd, 0, "::1", &nlh), 0);
}

/* How many messages of a whole dump of type name addr (in attribute
 * attr) on ifindex as a /128 permanent membership; -1 when the dump fails. */
static int dump_count(int type, int attr, int ifindex, const char *addr)
{
	int fd = nl_route_socket(0), n = 0;
	struct addr_req r;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	struct in6_addr want = a6(addr);

	CHECK(fd >= 0);
	req_init(&r, (unsigned short)type, NLM_F_DUMP, 0, 0);
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	for (;;) {
		int len = recv_within(fd, reply, sizeof(reply), 0, NULL, 2000);
		if (len <= 0) {
			close(fd);
			return -1;
		}
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)reply; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
				int err = *(int *)NLMSG_DATA(nlh);
				close(fd);
				return err ? -1 : n;
			}
			const struct ifaddrmsg *ifa = NLMSG_DATA(nlh);
			const struct nlattr *a = ifa_attr(nlh, attr);
			struct ifa_cacheinfo ci = cacheinfo_of(nlh);
			CHECK_EQ(nlh->nlmsg_type, type);
			if (ifa->ifa_index == (unsigned int)ifindex && a && !memcmp((const char *)a + NLA_HDRLEN, &want, 16) &&
			    ifa->ifa_prefixlen == 128 && ifa->ifa_flags == IFA_F_PERMANENT && ci.ifa_valid == INFINITE &&
			    ci.ifa_prefered == INFINITE)
				n++;
		}
	}
}

/* On a forwarding device an address brings its subnet-router anycast
 * address along, and takes it away again. */
static void test_anycast(int fd)
{
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/forwarding", "1"), 0);
	CHECK_EQ(add_addr(fd, 1, 64, "2001:db8:6::1"), 0);
	/* Joined once the address is announced, just after its flags
	 * settled. */
	int n = 0;
	for (int i = 0; i < 50 && (n = dump_count(RTM_GETANYCAST, IFA_ANYCAST, 1, "2001:db8:6::")) == 0; i++)
		sleep_ms(20);
	CHECK_EQ(n, 1);
	CHECK_EQ(addr_change(fd, RTM_DELADDR, 0, 1, 64, "2001:db8:6::1", NULL), 0);
	CHECK_EQ(dump_count(RTM_GETANYCAST, IFA_ANYCAST, 1, "2001:db8:6::"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/forwarding", "0"), 0);
}

/* Preferred 1 s, valid 3 s: deprecated, then gone, and a listener hears
 * the removal. */
static void test_lifetimes(int fd)
{
	int lis = nl_route_socket(RTMGRP_IPV6_IFADDR_);
	const struct nlmsghdr *nlh;

	CHECK(lis >= 0);
	CHECK_EQ(addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, 1, 64, "2001:db8:9::1", short_lived), 0);
	settle(fd, "2001:db8:9::1");
	CHECK_EQ(get_addr(fd, 0, "2001:db8:9::1", &nlh), 0);
	if (nlh) {
		CHECK_EQ(u32_attr(nlh, IFA_FLAGS), 0);
		struct ifa_cacheinfo ci = cacheinfo_of(nlh);
		CHECK(ci.ifa_prefered <= 1);
		CHECK(ci.ifa_valid <= 3 && ci.ifa_valid >= 2);
	}
	long flags = 0;
	int ms = 0;
	for (; ms < 3000 && (flags = addr_flags(fd, "2001:db8:9::1")) == 0; ms += 50)
		sleep_ms(50);
	CHECK_EQ(flags, IFA_F_DEPRECATED);
	CHECK(ms >= 500);
	if (flags == IFA_F_DEPRECATED && get_addr(fd, 0, "2001:db8:9::1", &nlh) == 0 && nlh)
		CHECK_EQ(cacheinfo_of(nlh).ifa_prefered, 0);
	for (; ms < 6000 && addr_flags(fd, "2001:db8:9::1") >= 0; ms += 50)
		sleep_ms(50);
	CHECK_EQ(addr_flags(fd, "2001:db8:9::1"), -1);
	CHECK(ms >= 2000);
	CHECK_EQ(heard(lis, RTM_DELADDR, "2001:db8:9::1", 1000), 1);
	close(lis);
}

static void test_busybox(void)
{
	static char out[2048];
	const char *show[] = {"ip", "-6", "addr", "show", "dev", "lo", NULL};

	CHECK_EQ(ip_cmd("-6 addr add 2001:db8:7::1/64 dev lo"), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "inet6 2001:db8:7::1/64 scope global") != NULL);
	CHECK(strstr(out, "inet6 ::1/128 scope host") != NULL);
	/* Refusals, quietly: the command's complaint is expected. */
	const char *again[] = {"ip", "-6", "addr", "add", "2001:db8:7::1/64", "dev", "lo", NULL};
	CHECK(busybox_output(again, out, sizeof(out)) != 0);
	CHECK(strstr(out, "File exists") != NULL);
	const char *bad[] = {"ip", "-6", "addr", "add", "2001:db8:7::2/64", "dev", "nosuch0", NULL};
	CHECK(busybox_output(bad, out, sizeof(out)) != 0);
	const char *route[] = {"ip", "-6", "route", "show", "dev", "lo", NULL};
	CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:7::/64 ") != NULL);
	CHECK_EQ(ip_cmd("-6 addr del 2001:db8:7::1/64 dev lo"), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:7::1") == NULL);
	/* A permanent address takes its prefix route along. */
	CHECK_EQ(busybox_run(route, out, sizeof(out)), 0);
	CHECK(strstr(out, "2001:db8:7::/64 ") == NULL);
	const char *gone[] = {"ip", "-6", "addr", "del", "2001:db8:7::1/64", "dev", "lo", NULL};
	CHECK(busybox_output(gone, out, sizeof(out)) != 0);
}

/* ---- netkit pairs ---- */

#define HOST_MAC "02:00:00:00:0a:01"
#define PEER_MAC "02:00:00:00:0a:02"
#define HOST_LL "fe80::ff:fe00:a01"
#define PEER_LL "fe80::ff:fe00:a02"
#define HOST_LL_HEX "fe80000000000000000000fffe000a01"
#define PEER_LL_HEX "fe80000000000000000000fffe000a02"
#define DUP_MAC "02:00:00:00:0b:01"
#define DUP_LL_HEX "fe80000000000000000000fffe000b01"

/* Waits up to ms for the if_inet6 flags of hex to become want; whether
 * they did. *seen collects every flag value met on the way. */
static int wait_flags(const char *hex, int want, int ms, int *seen_tentative)
{
	for (int t = 0; t <= ms; t += 20) {
		int f = if_inet6_flags(hex);
		if (seen_tentative && f >= 0 && (f & IFA_F_TENTATIVE))
			*seen_tentative = 1;
		if (f == want)
			return 1;
		sleep_ms(20);
	}
	fprintf(stderr, "%s: flags %x, wanted %x\n", hex, if_inet6_flags(hex), want);
	return 0;
}

/* The state word "ip -6 neigh" shows for addr on dev with the link
 * address mac; empty when there is no such entry. */
static void neigh6_state(const char *dev, const char *addr, const char *mac, char *state, int size)
{
	static char out[2048];
	char lladdr[64];
	const char *argv[] = {"ip", "-6", "neigh", "show", "dev", dev, NULL};
	state[0] = 0;
	if (busybox_output(argv, out, sizeof(out)))
		return;
	snprintf(lladdr, sizeof(lladdr), " lladdr %s ", mac);
	for (char *line = strtok(out, "\n"); line; line = strtok(NULL, "\n")) {
		if (strncmp(line, addr, strlen(addr)) || line[strlen(addr)] != ' ' || !strstr(line, lladdr))
			continue;
		const char *last = strrchr(line, ' ');
		snprintf(state, size, "%s", last ? last + 1 : "");
	}
	if (!state[0])
		fprintf(stderr, "ip -6 neigh show dev %s: no %s at %s in:\n%s", dev, addr, mac, out);
}

static void far_side(int to_host, int from_host)
{
	char state[32];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("link set nk0 address " PEER_MAC), 0);
	CHECK_EQ(ip_cmd("link set nk0 up"), 0);
	CHECK(wait_flags(PEER_LL_HEX, 0x80, 6000, NULL));
	CHECK_EQ(write(to_host, "r", 1), 1);
	/* The host's echo request was answered: the host's NA confirmed it. */
	CHECK_EQ(wait_byte(from_host), 'n');
	neigh6_state("nk0", HOST_LL, HOST_MAC, state, sizeof(state));
	CHECK(!strcmp(state, "REACHABLE"));
	if (strcmp(state, "REACHABLE"))
		fprintf(stderr, "far side: %s is \"%s\"\n", HOST_LL, state);
	CHECK_EQ(write(to_host, "k", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'e');
}

/* What the packet socket on the host's end saw of the exchange. */
struct exchange {
	int ns_in, na_out, reply_in;
};

static void csum6(unsigned char *ip6)
{
	unsigned char buf[1600];
	int plen = ip6[4] << 8 | ip6[5];
	memcpy(buf, ip6 + 8, 32);
	buf[32] = 0;
	buf[33] = 0;
	buf[34] = (unsigned char)(plen >> 8);
	buf[35] = (unsigned char)plen;
	buf[36] = buf[37] = buf[38] = 0;
	buf[39] = 58;
	ip6[40 + 2] = ip6[40 + 3] = 0;
	memcpy(buf + 40, ip6 + 40, (size_t)plen);
	unsigned short sum = inet_csum(buf, 40 + plen);
	memcpy(ip6 + 40 + 2, &sum, 2);
}

static void parse_mac(const char *text, unsigned char *mac)
{
	unsigned int b[6];
	CHECK_EQ(sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6);
	for (int i = 0; i < 6; i++)
		mac[i] = (unsigned char)b[i];
}

static void classify(const unsigned char *f, int len, const struct sockaddr_ll *from, struct exchange *x)
{
	struct in6_addr host = a6(HOST_LL), peer = a6(PEER_LL);
	if (len < 14 + 40 + 8 || f[12] != 0x86 || f[13] != 0xdd || f[14 + 6] != 58)
		return;
	const unsigned char *ip6 = f + 14, *icmp = f + 54;
	switch (icmp[0]) {
	case 135: /* solicitation for the host's address, from the peer */
		if (from->sll_pkttype != PACKET_OUTGOING && len >= 54 + 24 && !memcmp(icmp + 8, &host, 16) &&
		    !memcmp(ip6 + 8, &peer, 16))
			x->ns_in++;
		break;
	case 136: /* the host's solicited advertisement */
		if (from->sll_pkttype == PACKET_OUTGOING && len >= 54 + 24 && !memcmp(icmp + 8, &host, 16) &&
		    (icmp[4] & 0x40) && !memcmp(ip6 + 24, &peer, 16))
			x->na_out++;
		break;
	case 129:
		if (from->sll_pkttype == PACKET_HOST && len >= 54 + 8 + 8 && icmp[4] == 0x12 && icmp[5] == 0x34 &&
		    icmp[7] == 7 && !memcmp(icmp + 8, "korvu-v6", 8) && !memcmp(ip6 + 8, &peer, 16) &&
		    !memcmp(ip6 + 24, &host, 16))
			x->reply_in++;
		break;
	}
}

/* An echo request from a packet socket on nka to the far end's
 * link-local address. */
static void echo_exchange(int ifindex, struct exchange *x)
{
	int fd = socket(AF_PACKET, SOCK_RAW, ETH_P_ALL_BE);
	struct sockaddr_ll a;
	unsigned char frame[14 + 40 + 16];
	struct in6_addr src = a6(HOST_LL), dst = a6(PEER_LL);

	CHECK(fd >= 0);
	memset(&a, 0, sizeof(a));
	a.sll_family = AF_PACKET;
	a.sll_ifindex = ifindex;
	a.sll_protocol = ETH_P_ALL_BE;
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);

	memset(frame, 0, sizeof(frame));
	parse_mac(PEER_MAC, frame);
	parse_mac(HOST_MAC, frame + 6);
	frame[12] = 0x86;
	frame[13] = 0xdd;
	unsigned char *ip6 = frame + 14;
	ip6[0] = 0x60;
	ip6[5] = 16;
	ip6[6] = 58;
	ip6[7] = 64;
	memcpy(ip6 + 8, &src, 16);
	memcpy(ip6 + 24, &dst, 16);
	unsigned char *icmp = ip6 + 40;
	icmp[0] = 128;
	icmp[4] = 0x12;
	icmp[5] = 0x34;
	icmp[7] = 7;
	memcpy(icmp + 8, "korvu-v6", 8);
	csum6(ip6);
	CHECK_EQ(send(fd, frame, sizeof(frame), 0), (int)sizeof(frame));

	memset(x, 0, sizeof(*x));
	unsigned char buf[2048];
	for (int t = 0; t < 60 && !x->reply_in; t++) {
		struct sockaddr_ll from;
		socklen_t alen = sizeof(from);
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 50) != 1)
			continue;
		int len;
		while ((len = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen)) > 0)
			classify(buf, len, &from, x);
	}
	close(fd);
}

/* "igmp6" line of a group on a device, users and all; whether found. */
static int igmp6_has(int ifindex, const char *dev, const char *group_hex)
{
	static char text[8192];
	char want[96];
	snprintf(want, sizeof(want), "%-4d %-15s %s     1 ", ifindex, dev, group_hex);
	CHECK(utest_read_file("/proc/net/igmp6", text, sizeof(text)) > 0);
	for (char *l = text; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : NULL)
		if (!strncmp(l, want, strlen(want)))
			return 1;
	fprintf(stderr, "igmp6: no \"%s\" in:\n%s", want, text);
	return 0;
}

static void test_netkit_link_local(void)
{
	struct nk_pair p;
	char line[128], want[128], state[32];
	const char *ready = "IPv6: ADDRCONF(NETDEV_CHANGE): nka: link becomes ready";

	nk_pair_start_named(&p, far_side, "nka", "nk0", NETKIT_L2);
	int nka = (int)if_nametoindex("nka");
	CHECK(nka > 1);
	CHECK_EQ(ip_cmd("link set nka address " HOST_MAC), 0);
	/* The device was made without ARP, which leaves it without duplicate
	 * detection until asked. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/nka/accept_dad", "1"), 0);
	int ready_before = utest_kmsg_count(ready);
	/* Up, but the far end is down: no carrier, not ready, no address. */
	CHECK_EQ(ip_cmd("link set nka up"), 0);
	sleep_ms(100);
	CHECK(!if_inet6_line(HOST_LL_HEX, line, sizeof(line)));
	nk_pair_go(&p);

	int ms = 0;
	for (; ms < 3000 && utest_kmsg_count(ready) == ready_before; ms += 20)
		sleep_ms(20);
	CHECK_EQ(utest_kmsg_count(ready) - ready_before, 1);
	int tentative = 0;
	CHECK(wait_flags(HOST_LL_HEX, 0x80, 6000, &tentative));
	CHECK(tentative);
	CHECK(if_inet6_line(HOST_LL_HEX, line, sizeof(line)));
	snprintf(want, sizeof(want), "%s %02x 40 20 80      nka\n", HOST_LL_HEX, nka);
	CHECK(!strcmp(line, want));
	if (strcmp(line, want))
		fprintf(stderr, "if_inet6: \"%s\", wanted \"%s\"\n", line, want);

	static char out[2048];
	const char *show[] = {"ip", "-6", "addr", "show", "dev", "nka", NULL};
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "inet6 " HOST_LL "/64 scope link") != NULL);
	CHECK(strstr(out, "tentative") == NULL);

	CHECK(igmp6_has(nka, "nka", "ff020000000000000000000000000001"));
	CHECK(igmp6_has(nka, "nka", "ff0200000000000000000001ff000a01"));
	CHECK(igmp6_has(1, "lo", "ff020000000000000000000000000001"));
	CHECK_EQ(dump_count(RTM_GETMULTICAST, IFA_MULTICAST, nka, "ff02::1"), 1);
	CHECK_EQ(dump_count(RTM_GETMULTICAST, IFA_MULTICAST, nka, "ff02::1:ff00:a01"), 1);

	CHECK_EQ(wait_byte(p.from_peer), 'r');
	struct exchange x;
	echo_exchange(nka, &x);
	CHECK_EQ(x.ns_in, 1);
	CHECK_EQ(x.na_out, 1);
	CHECK_EQ(x.reply_in, 1);
	CHECK_EQ(write(p.to_peer, "n", 1), 1);
	CHECK_EQ(wait_byte(p.from_peer), 'k');
	/* The far end's solicitation carried its link address; answering it
	 * used the entry, which waits for a confirmation since. */
	neigh6_state("nka", PEER_LL, PEER_MAC, state, sizeof(state));
	CHECK(!strcmp(state, "STALE") || !strcmp(state, "DELAY"));
	if (strcmp(state, "STALE") && strcmp(state, "DELAY"))
		fprintf(stderr, "host: %s is \"%s\"\n", PEER_LL, state);
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	nk_pair_end(&p);
}

static void dup_side(int to_host, int from_host)
{
	char line[128], want[128];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("link set nk1 address " DUP_MAC), 0);
	CHECK_EQ(ip_cmd("link set nk1 up"), 0);
	/* The host's end answers for the address this end checks. */
	CHECK(wait_flags(DUP_LL_HEX, 0xc8, 6000, NULL));
	CHECK(if_inet6_line(DUP_LL_HEX, line, sizeof(line)));
	snprintf(want, sizeof(want), "%s %02x 40 20 c8      nk1\n", DUP_LL_HEX, (int)if_nametoindex("nk1"));
	CHECK(!strcmp(line, want));
	static char out[2048];
	const char *show[] = {"ip", "-6", "addr", "show", "dev", "nk1", NULL};
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "dadfailed") != NULL);
	CHECK_EQ(write(to_host, "f", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'e');
}

static void nodad(struct addr_req *r) { put_u32(r, IFA_FLAGS, IFA_F_NODAD); }

/* Both ends share one link address. The host's end holds the link-local
 * address the far end makes from it before the far end comes up, without
 * detection (made without ARP, the end does none), so it is there to
 * answer the far end's check. Whether the end made it itself on going up
 * depends on how soon the link state of the new device was settled. */
static void test_netkit_duplicate(int fd)
{
	struct nk_pair p;
	const char *dup = "IPv6: nk1: IPv6 duplicate address fe80::ff:fe00:b01 used by " DUP_MAC " detected!";

	nk_pair_start_named(&p, dup_side, "nkb", "nk1", NETKIT_L2);
	int nkb = (int)if_nametoindex("nkb");
	int before = utest_kmsg_count(dup);
	CHECK_EQ(ip_cmd("link set nkb address " DUP_MAC), 0);
	CHECK_EQ(ip_cmd("link set nkb up"), 0);
	int err = addr_change(fd, RTM_NEWADDR, NLM_F_CREATE, nkb, 64, "fe80::ff:fe00:b01", nodad);
	CHECK(err == 0 || err == -EEXIST);
	int flags = err ? 0x80 : 0x82;
	CHECK(wait_flags(DUP_LL_HEX, flags, 1000, NULL));
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 'f');
	CHECK_EQ(utest_kmsg_count(dup) - before, 1);
	CHECK_EQ(if_inet6_flags(DUP_LL_HEX), flags);
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	nk_pair_end(&p);
}

/* One setting of dev's IPv6 neighbour table. */
static int neigh6_setting(const char *dev, const char *name)
{
	char path[128], text[32];

	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/neigh/%s/%s", dev, name);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	return atoi(text);
}

/* The neighbour table's defaults reach every device of the initial
 * namespace (the only one with a default directory) that has no value of
 * its own; a device's own value stays. Run there, on a pair of its own,
 * the old default put back. */
static void test_neigh_defaults(void)
{
	const char *dflt = "/proc/sys/net/ipv6/neigh/default/retrans_time_ms";
	char old[32];

	CHECK(utest_read_file(dflt, old, sizeof(old)) > 0);
	// Left down, neither end takes an address, which would fix its values.
	CHECK_EQ(nk_create_pair("nkn0", "nkn1", NETKIT_L3), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/neigh/nkn1/retrans_time_ms", "700"), 0);
	CHECK_EQ(utest_write_file(dflt, "2500"), 0);
	CHECK_EQ(neigh6_setting("nkn0", "retrans_time_ms"), 2500);
	CHECK_EQ(neigh6_setting("nkn1", "retrans_time_ms"), 700);
	CHECK_EQ(utest_write_file(dflt, "1200"), 0);
	CHECK_EQ(neigh6_setting("nkn0", "retrans_time_ms"), 1200);
	CHECK_EQ(neigh6_setting("nkn1", "retrans_time_ms"), 700);
	CHECK_EQ(utest_write_file(dflt, old), 0);
	CHECK_EQ(ip_cmd("link del nkn0"), 0);
}

static void run_tests(void)
{
	int fd = nl_route_socket(0);
	CHECK(fd >= 0);
	test_loopback();
	test_errors(fd);
	test_add_replace_delete(fd);
	test_point_to_point(fd);
	test_strict_dump(fd);
	test_busybox();
	test_anycast(fd);
	test_lifetimes(fd);
	test_netkit_link_local();
	test_netkit_duplicate(fd);
	close(fd);
}

int main(void)
{
	utest_need_proc();
	test_neigh_defaults();
	return utest_in_new_netns(run_tests);
}
