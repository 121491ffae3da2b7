/* Route queries and the legacy route interfaces, in a fresh network
 * namespace: RTM_GETROUTE answers for local, on-link, gateway and
 * unreachable destinations with the attributes of the route a packet
 * would take, and refuses malformed strict requests with their messages;
 * /proc/net/route lists the main table in its fixed columns; busybox's
 * route adds, shows and deletes routes through SIOCADDRT/SIOCDELRT. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/sockios.h>

#include "nltest.h"
#include "utest.h"

#define IP(a, b, c, d) htonl((unsigned int)(a) << 24 | (b) << 16 | (c) << 8 | (d))

static unsigned int seq = 900;
static char errmsg[256];

struct query {
	struct nlmsghdr nlh;
	struct rtmsg rtm;
	unsigned char attrs[128];
};

/* What one answer said. */
struct answer {
	int error;
	unsigned char type, table, scope, protocol, dst_len, src_len;
	unsigned int flags;
	unsigned int table_attr, dst, src, oif, iif, gateway, prefsrc, mark, uid;
	int has_gateway, has_prefsrc, has_iif, has_cacheinfo;
};

static void init_query(struct query *q, unsigned int dst)
{
	memset(q, 0, sizeof(*q));
	q->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	q->nlh.nlmsg_type = RTM_GETROUTE;
	q->nlh.nlmsg_flags = NLM_F_REQUEST;
	q->nlh.nlmsg_seq = ++seq;
	q->rtm.rtm_family = AF_INET;
	q->rtm.rtm_dst_len = 32;
	nl_put_attr(&q->nlh, RTA_DST, &dst, 4);
}

static unsigned int get_u32(const struct nlattr *a)
{
	unsigned int v = 0;
	memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

static struct answer ask(int fd, const struct query *q)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[8192];
	struct answer a = { 0 };

	errmsg[0] = 0;
	CHECK_EQ(sendto(fd, q, q->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)q->nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0 || !NLMSG_OK(nlh, n)) {
		a.error = 1;
		return a;
	}
	if (nlh->nlmsg_type == NLMSG_ERROR) {
		struct nlmsgerr *e = NLMSG_DATA(nlh);
		a.error = e->error;
		if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
			const char *tlv = (const char *)e + sizeof(*e);
			int len = (int)nlh->nlmsg_len - (int)(tlv - (const char *)nlh);
			const struct nlattr *m = nl_find_attr(tlv, len, NLMSGERR_ATTR_MSG);
			if (m)
				snprintf(errmsg, sizeof(errmsg), "%s", (const char *)m + NLA_HDRLEN);
		}
		return a;
	}
	CHECK_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
	CHECK_EQ(nlh->nlmsg_seq, q->nlh.nlmsg_seq);
	const struct rtmsg *rtm = NLMSG_DATA(nlh);
	a.type = rtm->rtm_type;
	a.table = rtm->rtm_table;
	a.scope = rtm->rtm_scope;
	a.protocol = rtm->rtm_protocol;
	a.dst_len = rtm->rtm_dst_len;
	a.src_len = rtm->rtm_src_len;
	a.flags = rtm->rtm_flags;
	const char *attrs = (const char *)RTM_RTA(rtm);
	int len = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(*rtm));
	const struct nlattr *x;
	if ((x = nl_find_attr(attrs, len, RTA_TABLE)))
		a.table_attr = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_DST)))
		a.dst = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_SRC)))
		a.src = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_OIF)))
		a.oif = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_IIF))) {
		a.iif = get_u32(x);
		a.has_iif = 1;
	}
	if ((x = nl_find_attr(attrs, len, RTA_GATEWAY))) {
		a.gateway = get_u32(x);
		a.has_gateway = 1;
	}
	if ((x = nl_find_attr(attrs, len, RTA_PREFSRC))) {
		a.prefsrc = get_u32(x);
		a.has_prefsrc = 1;
	}
	if ((x = nl_find_attr(attrs, len, RTA_MARK)))
		a.mark = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_UID)))
		a.uid = get_u32(x);
	if ((x = nl_find_attr(attrs, len, RTA_CACHEINFO)))
		a.has_cacheinfo = x->nla_len == NLA_HDRLEN + sizeof(struct rta_cacheinfo);
	return a;
}


static void link_up(int fd, int index)
{
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifi;
	} up = {
		.nlh = { .nlmsg_len = sizeof(up), .nlmsg_type = RTM_SETLINK,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK, .nlmsg_seq = ++seq },
		.ifi = { .ifi_index = index, .ifi_flags = 1 /* up */, .ifi_change = 1 },
	};
	CHECK_EQ(nl_request_msg(fd, &up.nlh, errmsg, sizeof(errmsg)), 0);
}

/* The link: host0, one end of a netkit pair (its peer nk0), holding
 * 10.2.0.1/24 with a gateway route through 10.2.0.2 behind it. */
static unsigned int host0;

static void set_up(int fd)
{
	char out[1024];
	const char *const add_link[] = { "ip", "link", "add", "name", "host0", "type", "netkit", NULL };
	const char *const cmds[][10] = {
		{ "ip", "addr", "add", "10.2.0.1/24", "dev", "host0", NULL },
		{ "ip", "route", "add", "10.4.0.0/16", "via", "10.2.0.2", NULL },
		{ "ip", "route", "add", "unreachable", "10.7.0.0/16", NULL },
	};
	link_up(fd, 1);
	CHECK_EQ(busybox_run(add_link, out, sizeof(out)), 0);
	host0 = if_nametoindex("host0");
	CHECK(host0 > 1);
	link_up(fd, (int)host0);
	link_up(fd, (int)if_nametoindex("nk0"));
	for (unsigned int i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		int rc = busybox_run(cmds[i], out, sizeof(out));
		CHECK_EQ(rc, 0);
		if (rc)
			fprintf(stderr, "%s %s %s: %s\n", cmds[i][0], cmds[i][1], cmds[i][2], out);
	}
}

/* The answers for the four kinds of destination, attribute by
 * attribute. */
static void test_answers(int fd)
{
	struct query q;
	struct answer a;

	/* Local: the loopback device, the local flag and the clone flag;
	 * the table reported is main unless the lookup's table is asked. */
	init_query(&q, IP(127, 0, 0, 1));
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.type, RTN_LOCAL);
	CHECK_EQ(a.oif, 1u);
	CHECK((a.flags & 0x80000000u) && (a.flags & RTM_F_CLONED));
	CHECK_EQ(a.dst_len, 32);
	CHECK_EQ(a.src_len, 0);
	CHECK_EQ(a.dst, IP(127, 0, 0, 1));
	CHECK_EQ(a.table, RT_TABLE_MAIN);
	CHECK_EQ(a.table_attr, (unsigned int)RT_TABLE_MAIN);
	CHECK_EQ(a.scope, RT_SCOPE_UNIVERSE);
	CHECK_EQ(a.protocol, 0);
	CHECK(a.has_cacheinfo);
	CHECK(!a.has_gateway);
	CHECK(!a.has_iif);
	/* While no rule is added the local table lives in main's trie, so
	 * main's lookup is what answered. */
	q.rtm.rtm_flags = RTM_F_LOOKUP_TABLE;
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.table_attr, (unsigned int)RT_TABLE_MAIN);

	/* On-link: no gateway, the device's address as the source. */
	init_query(&q, IP(10, 2, 0, 5));
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.type, RTN_UNICAST);
	CHECK_EQ(a.oif, host0);
	CHECK(!a.has_gateway);
	CHECK(a.has_prefsrc);
	CHECK_EQ(a.prefsrc, IP(10, 2, 0, 1));
	CHECK_EQ(a.flags & 0x80000000u, 0u);

	/* Through a gateway, with the mark and uid asked for echoed. */
	init_query(&q, IP(10, 4, 1, 1));
	unsigned int mark = 7, uid = 1234;
	nl_put_attr(&q.nlh, RTA_MARK, &mark, 4);
	nl_put_attr(&q.nlh, RTA_UID, &uid, 4);
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.type, RTN_UNICAST);
	CHECK(a.has_gateway);
	CHECK_EQ(a.gateway, IP(10, 2, 0, 2));
	CHECK_EQ(a.oif, host0);
	CHECK_EQ(a.prefsrc, IP(10, 2, 0, 1));
	CHECK_EQ(a.mark, 7u);
	CHECK_EQ(a.uid, 1234u);

	/* The FIB match describes the route itself: its prefix and
	 * protocol, not the clone. */
	init_query(&q, IP(10, 4, 1, 1));
	q.rtm.rtm_flags = RTM_F_FIB_MATCH;
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.dst_len, 16);
	CHECK_EQ(a.dst, IP(10, 4, 0, 0));
	CHECK_EQ(a.gateway, IP(10, 2, 0, 2));
	CHECK_EQ(a.flags & RTM_F_CLONED, 0u);
	CHECK(a.protocol != 0);

	/* Unreachable: no route at all, and an unreachable route. */
	init_query(&q, IP(192, 0, 2, 1));
	CHECK_EQ(ask(fd, &q).error, -ENETUNREACH);
	init_query(&q, IP(10, 7, 0, 1));
	CHECK_EQ(ask(fd, &q).error, -EHOSTUNREACH);

	/* Input from host0: a source on the link routes to the local
	 * address, reporting the input interface; no route gives the
	 * entry's error, which depends on forwarding. */
	init_query(&q, IP(10, 2, 0, 1));
	unsigned int src = IP(10, 2, 0, 9), iif = host0;
	q.rtm.rtm_src_len = 32;
	nl_put_attr(&q.nlh, RTA_SRC, &src, 4);
	nl_put_attr(&q.nlh, RTA_IIF, &iif, 4);
	a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK_EQ(a.type, RTN_LOCAL);
	CHECK(a.has_iif);
	CHECK_EQ(a.iif, host0);
	CHECK_EQ(a.src, IP(10, 2, 0, 9));
	CHECK_EQ(a.src_len, 32);
	for (int fwd = 0; fwd <= 1; fwd++) {
		CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/all/forwarding", fwd ? "1" : "0"), 0);
		init_query(&q, IP(192, 0, 2, 1));
		q.rtm.rtm_src_len = 32;
		nl_put_attr(&q.nlh, RTA_SRC, &src, 4);
		nl_put_attr(&q.nlh, RTA_IIF, &iif, 4);
		CHECK_EQ(ask(fd, &q).error, fwd ? -ENETUNREACH : -EHOSTUNREACH);
	}
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/all/forwarding", "0"), 0);

	/* A device that does not exist, and a protocol without ports. */
	init_query(&q, IP(10, 2, 0, 1));
	iif = 999;
	nl_put_attr(&q.nlh, RTA_IIF, &iif, 4);
	CHECK_EQ(ask(fd, &q).error, -ENODEV);
	init_query(&q, IP(10, 2, 0, 5));
	unsigned char proto = 50;
	nl_put_attr(&q.nlh, RTA_IP_PROTO, &proto, 1);
	CHECK_EQ(ask(fd, &q).error, -EOPNOTSUPP);
	CHECK(strcmp(errmsg, "Unsupported ip proto") == 0);
	/* TCP with ports is a valid flow. */
	init_query(&q, IP(10, 2, 0, 5));
	proto = 6;
	unsigned short dport = htons(80);
	nl_put_attr(&q.nlh, RTA_IP_PROTO, &proto, 1);
	nl_put_attr(&q.nlh, RTA_DPORT, &dport, 2);
	CHECK_EQ(ask(fd, &q).error, 0);
}

/* A strict socket's malformed queries, each with its message. */
static void test_strict(int fd)
{
	struct query q;
	unsigned int table = 254;
	const struct {
		const char *what;
		unsigned char dst_len, scope;
		unsigned int flags;
		int with_table;
		const char *msg;
	} cases[] = {
		{ "dst_len 24", 24, 0, 0, 0, "ipv4: Invalid values in header for route get request" },
		{ "scope link", 32, RT_SCOPE_LINK, 0, 0, "ipv4: Invalid values in header for route get request" },
		{ "cloned flag", 32, 0, RTM_F_CLONED, 0, "ipv4: Unsupported rtm_flags for route get request" },
		{ "RTA_TABLE", 32, 0, 0, 1, "ipv4: Unsupported attribute in route get request" },
		{ "dst_len 0 with RTA_DST", 0, 0, 0, 0, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4" },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		init_query(&q, IP(10, 2, 0, 5));
		q.rtm.rtm_dst_len = cases[i].dst_len;
		q.rtm.rtm_scope = cases[i].scope;
		q.rtm.rtm_flags = cases[i].flags;
		if (cases[i].with_table)
			nl_put_attr(&q.nlh, RTA_TABLE, &table, 4);
		struct answer a = ask(fd, &q);
		CHECK_EQ(a.error, -EINVAL);
		if (strcmp(errmsg, cases[i].msg) != 0) {
			fprintf(stderr, "strict %s: got \"%s\"\n", cases[i].what, errmsg);
			CHECK(0);
		}
	}
	/* A short header. */
	init_query(&q, 0);
	q.nlh.nlmsg_len = NLMSG_LENGTH(4);
	CHECK_EQ(ask(fd, &q).error, -EINVAL);
	CHECK(strcmp(errmsg, "ipv4: Invalid header for route get request") == 0);
	/* The notify and FIB-match flags pass. */
	init_query(&q, IP(10, 2, 0, 5));
	q.rtm.rtm_flags = RTM_F_NOTIFY;
	struct answer a = ask(fd, &q);
	CHECK_EQ(a.error, 0);
	CHECK(a.flags & RTM_F_NOTIFY);
}

/* Whether text holds the line fields followed by blanks to 127
 * characters. */
static int has_padded_line(const char *text, const char *fields)
{
	char line[160];
	snprintf(line, sizeof(line), "%-127s\n", fields);
	return strstr(text, line) != NULL;
}

static void test_proc_files(void)
{
	static char buf[16384];
	char out[1024];
	const char *const add[] = { "ip", "route", "add", "10.1.0.0/16", "dev", "lo", NULL };
	const char *const add_host[] = { "ip", "route", "add", "10.9.9.9/32", "dev", "lo", "metric", "3", NULL };

	CHECK_EQ(busybox_run(add, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(add_host, out, sizeof(out)), 0);
	CHECK(utest_read_file("/proc/net/route", buf, sizeof(buf)) > 0);
	/* The header, then main's routes in key order, each padded to 127
	 * characters: the device route, the gateway route, the /32 (host
	 * flag and metric) and the unreachable one (reject flag). */
	char header[160];
	snprintf(header, sizeof(header), "%-127s\n",
		 "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	CHECK(strncmp(buf, header, strlen(header)) == 0);
	const char *want[] = {
		"lo\t0000010A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0",
		"host0\t0000020A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0",
		"host0\t0000040A\t0200020A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0",
		"*\t0000070A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0",
		"lo\t0909090A\t00000000\t0005\t0\t0\t3\tFFFFFFFF\t0\t0\t0",
	};
	const char *at = buf + strlen(header);
	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		char line[160];
		snprintf(line, sizeof(line), "%-127s\n", want[i]);
		CHECK(strncmp(at, line, strlen(line)) == 0);
		if (strncmp(at, line, strlen(line)) != 0) {
			fprintf(stderr, "/proc/net/route line %u: want \"%s\" in:\n%s", i, want[i], buf);
			break;
		}
		at += strlen(line);
	}
	/* Nothing else: no local, broadcast or loopback routes. */
	CHECK_EQ(*at, 0);
	CHECK(strstr(buf, "0100007F") == NULL);

	/* A read in small pieces gives the same text. */
	static char pieces[16384];
	int fd = open("/proc/net/route", O_RDONLY), len = 0, n;
	CHECK(fd >= 0);
	while (fd >= 0 && len < (int)sizeof(pieces) - 1 && (n = read(fd, pieces + len, 100)) > 0)
		len += n;
	pieces[len > 0 ? len : 0] = 0;
	if (fd >= 0)
		close(fd);
	CHECK(strcmp(pieces, buf) == 0);

	/* The route cache keeps no list: its file is a header alone. */
	CHECK_EQ(utest_read_file("/proc/net/rt_cache", buf, sizeof(buf)), 128);
	CHECK(strncmp(buf, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU", 62) == 0);
	CHECK(utest_read_file("/proc/net/stat/rt_cache", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "entries  in_hit   in_slow_tot", 29) == 0);
	int lines = 0;
	for (const char *p = buf; *p; p++)
		lines += *p == '\n';
	/* One line per possible processor. */
	CHECK(lines >= 1 + (int)sysconf(_SC_NPROCESSORS_ONLN));
	CHECK_EQ(utest_read_file("/proc/net/rt_acct", buf, sizeof(buf)), 4096);

	/* The trie: main and local share one trie while no rule is added,
	 * so both headers list every leaf. */
	CHECK(utest_read_file("/proc/net/fib_trie", buf, sizeof(buf)) > 0);
	const char *main_at = strstr(buf, "Main:\n"), *local_at = strstr(buf, "Local:\n");
	CHECK(main_at && local_at && main_at < local_at);
	CHECK(strstr(buf, "|-- 10.1.0.0\n") != NULL);
	CHECK(strstr(buf, "/16 link UNICAST\n") != NULL);
	CHECK(strstr(buf, "/24 link UNICAST\n") != NULL);
	CHECK(strstr(buf, "/32 host LOCAL\n") != NULL);
	CHECK(strstr(buf, "/16 universe UNICAST\n") != NULL);
	CHECK(strstr(buf, "/16 universe UNREACHABLE\n") != NULL);
	if (!strstr(buf, "|-- 10.1.0.0\n"))
		fprintf(stderr, "fib_trie:\n%s", buf);
	CHECK(utest_read_file("/proc/net/fib_triestat", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "Basic info: size of leaf: ", 26) == 0);
	CHECK(strstr(buf, "Main:\n\tAver depth:") != NULL);
	CHECK(strstr(buf, "\nCounters:\n---------\ngets = ") != NULL);

	/* A table left empty shows nothing in the trie but is counted,
	 * with zeros, in the statistics. */
	const char *const add_100[] = { "ip", "route", "add", "10.20.0.0/16", "dev", "lo", "table", "100", NULL };
	const char *const del_100[] = { "ip", "route", "del", "10.20.0.0/16", "dev", "lo", "table", "100", NULL };
	CHECK_EQ(busybox_run(add_100, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(del_100, out, sizeof(out)), 0);
	CHECK(utest_read_file("/proc/net/fib_trie", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "Id 100:") == NULL);
	CHECK(utest_read_file("/proc/net/fib_triestat", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "Id 100:\n\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         0\n"
			  "\tPrefixes:       0\n\tInternal nodes: 0\n\t\n\tPointers: 0\nNull ptrs: 0\nTotal size: 0  kB\n") != NULL);
}

/* busybox's route speaks the legacy ioctls and reads /proc/net/route. */
static void test_busybox_route(void)
{
	char out[4096];
	const char *const show[] = { "route", "-n", NULL };
	const char *const add_net[] = { "route", "add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "dev", "lo", NULL };
	const char *const add_gw[] = { "route", "add", "-net", "10.6.0.0", "netmask", "255.255.0.0", "gw", "10.2.0.2", "metric", "4", NULL };
	const char *const add_bad[] = { "route", "add", "-net", "10.8.0.0", "netmask", "255.0.255.0", "dev", "lo", NULL };
	const char *const del_net[] = { "route", "del", "-net", "10.5.0.0", "netmask", "255.255.0.0", NULL };
	const char *const del_gw[] = { "route", "del", "-net", "10.6.0.0", "netmask", "255.255.0.0", "gw", "10.2.0.2", NULL };

	CHECK_EQ(busybox_run(add_net, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(add_gw, out, sizeof(out)), 0);
	/* A mask with holes is refused; the same route twice too. */
	CHECK(busybox_run(add_bad, out, sizeof(out)) != 0);
	CHECK(busybox_run(add_net, out, sizeof(out)) != 0);

	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "Kernel IP routing table") != NULL);
	CHECK(strstr(out, "10.5.0.0        0.0.0.0         255.255.0.0     U     0      0        0 lo") != NULL);
	/* route passes the metric plus one (0 means none) and the ioctl
	 * stores it minus one: the table shows what was asked for. */
	CHECK(strstr(out, "10.6.0.0        10.2.0.2        255.255.0.0     UG    4      0        0 host0") != NULL);
	CHECK(strstr(out, "10.9.9.9        0.0.0.0         255.255.255.255 UH    3      0        0 lo") != NULL);
	if (!strstr(out, "10.6.0.0        10.2.0.2"))
		fprintf(stderr, "route -n printed:\n%s", out);

	/* What the ioctl made is a boot-protocol route in main. */
	const char *const ip_show[] = { "ip", "route", "show", "10.6.0.0/16", NULL };
	CHECK_EQ(busybox_run(ip_show, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.6.0.0/16 via 10.2.0.2 dev host0") != NULL);
	CHECK(strstr(out, "metric 4") != NULL);

	CHECK_EQ(busybox_run(del_net, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(del_gw, out, sizeof(out)), 0);
	CHECK(busybox_run(del_net, out, sizeof(out)) != 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.5.0.0") == NULL);
	CHECK(strstr(out, "10.6.0.0") == NULL);
}

/* The ioctl's refusals, straight from an AF_INET socket. */
static void test_ioctl_errors(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct rtentry rt;
	struct sockaddr_in *dst = (struct sockaddr_in *)&rt.rt_dst;
	struct sockaddr_in *mask = (struct sockaddr_in *)&rt.rt_genmask;
	struct sockaddr_in *gw = (struct sockaddr_in *)&rt.rt_gateway;
	char nodev[] = "nosuch0", label[] = "lo:nolabel";

	CHECK(s >= 0);
	const struct {
		const char *what;
		int family, mask_family;
		unsigned int dst, mask;
		unsigned short flags;
		char *dev;
		int err;
	} cases[] = {
		{ "family 10", AF_INET6, AF_INET, IP(10, 11, 0, 0), IP(255, 255, 0, 0), RTF_UP, NULL, EAFNOSUPPORT },
		{ "host bits", AF_INET, AF_INET, IP(10, 11, 0, 1), IP(255, 255, 0, 0), RTF_UP, NULL, EINVAL },
		{ "mask with holes", AF_INET, AF_INET, IP(10, 0, 0, 0), IP(255, 0, 255, 0), RTF_UP, NULL, EINVAL },
		{ "mask family", AF_INET, AF_INET6, IP(10, 11, 0, 0), IP(255, 255, 0, 0), RTF_UP, NULL, EAFNOSUPPORT },
		{ "unknown device", AF_INET, AF_INET, IP(10, 11, 0, 0), IP(255, 255, 0, 0), RTF_UP, nodev, ENODEV },
		{ "unknown label", AF_INET, AF_INET, IP(10, 11, 0, 0), IP(255, 255, 0, 0), RTF_UP, label, ENODEV },
		{ "gateway flag alone", AF_INET, AF_INET, IP(10, 11, 0, 0), IP(255, 255, 0, 0), RTF_UP | RTF_GATEWAY, NULL, EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(&rt, 0, sizeof(rt));
		dst->sin_family = cases[i].family;
		dst->sin_addr.s_addr = cases[i].dst;
		mask->sin_family = cases[i].mask_family;
		mask->sin_addr.s_addr = cases[i].mask;
		rt.rt_flags = cases[i].flags;
		rt.rt_dev = cases[i].dev;
		int rc = ioctl(s, SIOCADDRT, &rt);
		if (rc != -1 || errno != cases[i].err) {
			fprintf(stderr, "SIOCADDRT %s: %d errno %d\n", cases[i].what, rc, errno);
			CHECK(0);
		}
	}
	CHECK(ioctl(s, SIOCRTMSG, &rt) == -1 && errno == EINVAL);

	/* A device:label name makes that address the preferred source, and
	 * the MTU flag sets the advertised MSS (shown back as MTU). */
	char out[1024];
	const char *const add_label[] = { "ip", "addr", "add", "10.2.0.7/24", "dev", "host0", "label", "host0:two", NULL };
	CHECK_EQ(busybox_run(add_label, out, sizeof(out)), 0);
	char two[] = "host0:two";
	memset(&rt, 0, sizeof(rt));
	dst->sin_family = AF_INET;
	dst->sin_addr.s_addr = IP(10, 12, 0, 0);
	mask->sin_family = AF_INET;
	mask->sin_addr.s_addr = IP(255, 255, 0, 0);
	gw->sin_family = AF_INET;
	rt.rt_flags = RTF_UP | RTF_MTU;
	rt.rt_mtu = 1500;
	rt.rt_dev = two;
	CHECK_EQ(ioctl(s, SIOCADDRT, &rt), 0);
	const char *const show[] = { "ip", "route", "show", "10.12.0.0/16", NULL };
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "src 10.2.0.7") != NULL);
	static char buf[16384];
	CHECK(utest_read_file("/proc/net/route", buf, sizeof(buf)) > 0);
	CHECK(has_padded_line(buf, "host0\t00000C0A\t00000000\t0001\t0\t0\t0\t0000FFFF\t1500\t0\t0"));
	rt.rt_dev = NULL;
	CHECK_EQ(ioctl(s, SIOCDELRT, &rt), 0);
	CHECK(ioctl(s, SIOCDELRT, &rt) == -1 && errno == ESRCH);
	close(s);
}

static void run_tests(void)
{
	int fd = nl_route_socket(0);
	int strict = nl_route_socket(0);
	int one = 1;
	CHECK(fd >= 0 && strict >= 0);
	CHECK_EQ(setsockopt(strict, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	set_up(fd);
	test_answers(fd);
	test_strict(strict);
	test_proc_files();
	test_busybox_route();
	test_ioctl_errors();
	close(fd);
	close(strict);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
