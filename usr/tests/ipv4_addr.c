/* IPv4 addresses in a fresh network namespace: loopback brought up gets
 * 127.0.0.1/8; RTM_NEWADDR adds primaries and secondaries, each told to
 * RTNLGRP_IPV4_IFADDR listeners; duplicates fail unless replaced;
 * lifetimes are checked, deprecate and expire; deleting a primary takes
 * its secondaries, or promotes one when configured; SIOCGIFCONF lists the
 * addresses; /proc/sys/net/ipv4/conf holds the configuration; busybox's
 * "ip addr" shows, adds and deletes them. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define RTM_NEWADDR_ 20
#define RTM_DELADDR_ 21
#define RTM_GETADDR_ 22
#define RTM_SETLINK_ 19
#define IFF_UP_ 0x1
#define SIOCGIFCONF_ 0x8912
/* Gives the address in network byte order, as the attributes and struct ifreq_ hold it. The cast
   matters for a first byte above 127: 239 << 24 does not fit an int. */
#define IP(a, b, c, d) htonl((unsigned int)(a) << 24 | (b) << 16 | (c) << 8 | (d))

/* The fixed part is 16 + 8 bytes and attrs is room behind it. The largest request here carries an
   IFA_LOCAL (8 bytes) and an IFA_CACHEINFO (20 bytes). Only nlh.nlmsg_len bytes are sent, not the
   whole struct. */
struct addr_req {
	struct nlmsghdr nlh;
	struct ifaddrmsg ifa;
	unsigned char attrs[128];
};

/* Raised before use, so the first request carries 101; request compares it with the number in the
   acknowledgement. */
static unsigned int seq = 100;

/* groups is a bit mask, with group n at bit n - 1. With 0 the socket gets no notifications, so the
   next message on it is the answer to the last request. */
static int route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	return fd;
}

static void init_req(struct addr_req *r, unsigned short type, unsigned short flags, unsigned int local, int plen)
{
	/* Also clears what an earlier use left in attrs, as test_bad_requests fills the same struct
	   several times. */
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
	r->nlh.nlmsg_type = type;
	/* With NLM_F_ACK success is answered too; without it request would block in recv after a
	   request that worked. */
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->nlh.nlmsg_seq = ++seq;
	r->ifa.ifa_family = AF_INET;
	r->ifa.ifa_prefixlen = plen;
	/* Index 1 is loopback, the device a new namespace starts with. Callers that want another index
	   overwrite it afterwards. */
	r->ifa.ifa_index = 1;
	/* A local address of 0 means no IFA_LOCAL at all, which dump and one of the bad requests use. */
	if (local)
		nl_put_attr((struct nlmsghdr *)r, IFA_LOCAL, &local, 4);
}

/* Sends r and returns its acknowledgement's error (0 for success). */
static int request(int fd, const struct addr_req *r)
{
	/* A port id of 0, left by the initializer, addresses the kernel. */
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[8192];

	CHECK_EQ(sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == NLMSG_ERROR);
	/* 1 is neither 0 nor a negative errno, so it fails whatever comparison the caller makes. */
	if (n <= 0 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	CHECK_EQ(nlh->nlmsg_seq, r->nlh.nlmsg_seq);
	return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

/* flags add to NLM_F_CREATE: 0 for a plain add, NLM_F_REPLACE to overwrite an existing address.
   Returns 0 or a negative errno. */
static int add(int fd, unsigned int local, int plen, unsigned short flags)
{
	struct addr_req r;
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE | flags, local, plen);
	return request(fd, &r);
}

static int del(int fd, unsigned int local, int plen)
{
	struct addr_req r;
	init_req(&r, RTM_DELADDR_, 0, local, plen);
	return request(fd, &r);
}

/* Attributes start after the aligned ifaddrmsg, so the length searched is the message's less 24
   bytes of headers. */
static const struct nlattr *attr(const struct nlmsghdr *nlh, int type)
{
	return nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifaddrmsg)),
			    (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifaddrmsg)), type);
}

/* A missing attribute reads as 0, the same as one that holds 0. Addresses stay in network order,
   ready to compare with IP(). */
static unsigned int attr_u32(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = attr(nlh, type);
	unsigned int v = 0;
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

/* One notification: its type, local address and flags; type 0 when none
 * came within the time. */
struct note {
	int type;
	unsigned int local;
	unsigned int flags;
	struct ifa_cacheinfo ci;
};

/* Takes one datagram and looks at its first message only. The wait is bounded, so a missing
   notification shows as type 0 instead of a hang. */
static struct note next_note(int listener, int timeout_ms)
{
	static char buf[8192];
	struct note e = { 0 };
	struct pollfd p = { .fd = listener, .events = POLLIN };
	if (poll(&p, 1, timeout_ms) != 1)
		return e;
	int n = recv(listener, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n))
		return e;
	e.type = nlh->nlmsg_type;
	e.local = attr_u32(nlh, IFA_LOCAL);
	e.flags = attr_u32(nlh, IFA_FLAGS);
	const struct nlattr *ci = attr(nlh, IFA_CACHEINFO);
	CHECK(ci != NULL);
	if (ci)
		memcpy(&e.ci, (const char *)ci + NLA_HDRLEN, sizeof(e.ci));
	return e;
}

static void expect_note(int listener, int type, unsigned int local)
{
	struct note e = next_note(listener, 5000);
	CHECK_EQ(e.type, type);
	CHECK_EQ(e.local, local);
}

/* The addresses a dump lists, in order, with their flags. */
static int dump(int fd, unsigned int *locals, unsigned int *flags, unsigned char *scopes, int max)
{
	struct addr_req r;
	static char buf[16384];
	int count = 0, done = 0;
	init_req(&r, RTM_GETADDR_, NLM_F_DUMP, 0, 0);
	/* The loop below ends at NLMSG_DONE, so the acknowledgement init_req asks for is taken out
	   again. */
	r.nlh.nlmsg_flags &= ~NLM_F_ACK;
	/* Index 0 names no device, so the dump is not tied to loopback. */
	r.ifa.ifa_index = 0;
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	/* A dump may come in several datagrams, and NLMSG_DONE may be in a later one than the last
	   address. */
	while (!done) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = 1;
				/* Leaves only the inner loop; done ends the outer one. */
				break;
			}
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWADDR_);
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			const struct ifaddrmsg *ifm = NLMSG_DATA(nlh);
			/* Entries past max are counted but not stored: five addresses with max 4 return 5, so
			   a surplus fails the caller's count without overrunning its arrays. */
			if (count < max) {
				locals[count] = attr_u32(nlh, IFA_LOCAL);
				flags[count] = attr_u32(nlh, IFA_FLAGS);
				scopes[count] = ifm->ifa_scope;
			}
			count++;
		}
	}
	return count;
}

/* Runs busybox with argv and collects its stdout and stderr in out, cut to size - 1 bytes and
   terminated. Returns the exit status, or 128 if it did not exit normally. */
static int run(const char *const argv[], char *out, int size)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		/* busybox picks the applet by argv[0], "ip" in these tests. */
		execv("/bin/busybox", (char *const *)argv);
		_exit(127);
	}
	/* The parent's copy of the write end must go, or read would never see the end of the output. */
	close(p[1]);
	int len = 0, n;
	while (len < size - 1 && (n = read(p[0], out + len, size - 1 - len)) > 0)
		len += n;
	out[len] = 0;
	close(p[0]);
	int status;
	/* Waiting comes after reading: a child blocked on a full pipe would never exit. */
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static void test_loopback_up(int fd, int listener)
{
	unsigned int l[4], f[4];
	unsigned char s[4];
	/* A new namespace has loopback down and without an address. */
	CHECK_EQ(dump(fd, l, f, s, 4), 0);

	/* A link request has ifinfomsg where addr_req has ifaddrmsg. The cast below works because
	   request uses only the leading nlmsghdr and sends nlmsg_len bytes from there. */
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifi;
	} up = {
		.nlh = { .nlmsg_len = sizeof(up), .nlmsg_type = RTM_SETLINK_,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK, .nlmsg_seq = ++seq },
		.ifi = { .ifi_index = 1, .ifi_flags = IFF_UP_, .ifi_change = IFF_UP_ },
	};
	CHECK_EQ(request(fd, (struct addr_req *)&up), 0);
	struct note e = next_note(listener, 5000);
	CHECK_EQ(e.type, RTM_NEWADDR_);
	CHECK_EQ(e.local, IP(127, 0, 0, 1));
	/* Compared whole, so the address must not be marked secondary or deprecated either. */
	CHECK_EQ(e.flags, IFA_F_PERMANENT);
	/* All ones is the lifetime that never ends. */
	CHECK_EQ(e.ci.ifa_valid, 0xffffffffu);

	CHECK_EQ(dump(fd, l, f, s, 4), 1);
	CHECK_EQ(l[0], IP(127, 0, 0, 1));
	CHECK_EQ(s[0], RT_SCOPE_HOST);
}

static void test_secondaries(int fd, int listener)
{
	CHECK_EQ(add(fd, IP(10, 0, 0, 1), 24, 0), 0);
	expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, 1));
	CHECK_EQ(add(fd, IP(10, 0, 0, 2), 24, 0), 0);
	expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, 2));
	CHECK_EQ(add(fd, IP(10, 0, 0, 3), 24, 0), 0);
	expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, 3));

	unsigned int l[8], f[8];
	unsigned char s[8];
	CHECK_EQ(dump(fd, l, f, s, 8), 4);
	const unsigned int want[] = { IP(127, 0, 0, 1), IP(10, 0, 0, 1), IP(10, 0, 0, 2), IP(10, 0, 0, 3) };
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(l[i], want[i]);
		CHECK_EQ(f[i] & IFA_F_SECONDARY, i >= 2 ? IFA_F_SECONDARY : 0u);
	}

	/* A duplicate fails, exclusive or not, unless it replaces; a
	 * replacement is one notification. */
	CHECK_EQ(add(fd, IP(10, 0, 0, 2), 24, 0), -EEXIST);
	/* NLM_F_EXCL wins over NLM_F_REPLACE when both are given. */
	CHECK_EQ(add(fd, IP(10, 0, 0, 2), 24, NLM_F_EXCL | NLM_F_REPLACE), -EEXIST);
	CHECK_EQ(add(fd, IP(10, 0, 0, 2), 24, NLM_F_REPLACE), 0);
	expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, 2));
	/* Shows that nothing more came, at the price of waiting the full 100 ms. */
	CHECK_EQ(next_note(listener, 100).type, 0);

	/* Deleting the primary takes its secondaries, told first. */
	CHECK_EQ(del(fd, IP(10, 0, 0, 1), 24), 0);
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 2));
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 3));
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 1));
	CHECK_EQ(dump(fd, l, f, s, 8), 1);
	CHECK_EQ(del(fd, IP(10, 0, 0, 1), 24), -EADDRNOTAVAIL);
}

static void test_bad_requests(int fd)
{
	struct addr_req r;
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(10, 0, 0, 1), 33);
	CHECK_EQ(request(fd, &r), -EINVAL);
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, 0, 24);
	CHECK_EQ(request(fd, &r), -EINVAL);
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(10, 0, 0, 1), 24);
	r.ifa.ifa_index = 999;
	CHECK_EQ(request(fd, &r), -ENODEV);
	/* Two refused lifetimes: a valid time of 0, and a preferred time (20) longer than the valid
	   one (10). */
	struct ifa_cacheinfo bad[] = { { .ifa_prefered = 0, .ifa_valid = 0 }, { .ifa_prefered = 20, .ifa_valid = 10 } };
	for (unsigned int i = 0; i < 2; i++) {
		init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(10, 0, 0, 1), 24);
		nl_put_attr((struct nlmsghdr *)&r, IFA_CACHEINFO, &bad[i], sizeof(bad[i]));
		CHECK_EQ(request(fd, &r), -EINVAL);
	}
}

/* Preferred 1 s, valid 2 s: deprecated, then gone, each told once. */
static void test_lifetimes(int fd, int listener)
{
	struct addr_req r;
	struct ifa_cacheinfo ci = { .ifa_prefered = 1, .ifa_valid = 2 };
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(10, 5, 0, 1), 24);
	nl_put_attr((struct nlmsghdr *)&r, IFA_CACHEINFO, &ci, sizeof(ci));
	CHECK_EQ(request(fd, &r), 0);
	struct note e = next_note(listener, 5000);
	CHECK_EQ(e.type, RTM_NEWADDR_);
	CHECK_EQ(e.flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED), 0u);
	/* Upper bounds, not equality, as part of the time may have run when the message is built. */
	CHECK(e.ci.ifa_valid <= 2 && e.ci.ifa_prefered <= 1);
	/* Deprecation is told as another RTM_NEWADDR for the same address, now with the flag set. The
	   long timeout only allows for late timers; the wait ends as soon as the message is there. */
	e = next_note(listener, 60000);
	CHECK_EQ(e.type, RTM_NEWADDR_);
	CHECK_EQ(e.local, IP(10, 5, 0, 1));
	CHECK_EQ(e.flags & IFA_F_DEPRECATED, IFA_F_DEPRECATED);
	CHECK_EQ(e.ci.ifa_prefered, 0u);
	e = next_note(listener, 60000);
	CHECK_EQ(e.type, RTM_DELADDR_);
	CHECK_EQ(e.local, IP(10, 5, 0, 1));

	/* Preferred 0 creates it deprecated. */
	struct ifa_cacheinfo dep = { .ifa_prefered = 0, .ifa_valid = 100 };
	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(10, 6, 0, 1), 24);
	nl_put_attr((struct nlmsghdr *)&r, IFA_CACHEINFO, &dep, sizeof(dep));
	CHECK_EQ(request(fd, &r), 0);
	e = next_note(listener, 5000);
	CHECK_EQ(e.flags & IFA_F_DEPRECATED, IFA_F_DEPRECATED);
	CHECK_EQ(del(fd, IP(10, 6, 0, 1), 24), 0);
	expect_note(listener, RTM_DELADDR_, IP(10, 6, 0, 1));
}

static int read_int(const char *path)
{
	char buf[32] = "";
	FILE *f = fopen(path, "r");
	CHECK(f != NULL);
	if (!f)
		return -1;
	CHECK(fgets(buf, sizeof(buf), f) != NULL);
	fclose(f);
	return atoi(buf);
}

/* The configuration files: "default" reaches devices that never set an
 * entry (lo has an address, so it set them all); "ip_forward" turns
 * forwarding on everywhere; promote_secondaries in "all" makes deleting
 * a primary promote its first secondary. */
static void test_conf_files(int fd, int listener)
{
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 1);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/default/accept_source_route"), 1);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_source_route"), 0);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/lo/disable_xfrm"), 1);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/lo/igmpv2_unsolicited_report_interval"), 10000);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1\n"), 0);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/default/rp_filter"), 1);
	/* lo keeps its own value although the default has just changed. */
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/lo/rp_filter"), 0);
	CHECK(utest_write_file("/proc/sys/net/ipv4/conf/all/mc_forwarding", "1\n") != 0);

	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/all/forwarding"), 1);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/default/forwarding"), 1);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/lo/forwarding"), 1);
	/* Read as 1 at the start of this test; turning forwarding on cleared it. */
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/all/accept_redirects"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
	CHECK_EQ(read_int("/proc/sys/net/ipv4/conf/lo/forwarding"), 0);

	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/all/promote_secondaries", "1\n"), 0);
	CHECK_EQ(add(fd, IP(10, 0, 0, 1), 24, 0), 0);
	CHECK_EQ(add(fd, IP(10, 0, 0, 2), 24, 0), 0);
	CHECK_EQ(add(fd, IP(10, 0, 0, 3), 24, 0), 0);
	for (int i = 1; i <= 3; i++)
		expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, i));
	CHECK_EQ(del(fd, IP(10, 0, 0, 1), 24), 0);
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 1));
	struct note e = next_note(listener, 5000);
	CHECK_EQ(e.type, RTM_NEWADDR_);
	CHECK_EQ(e.local, IP(10, 0, 0, 2));
	CHECK_EQ(e.flags & IFA_F_SECONDARY, 0u);
	CHECK_EQ(next_note(listener, 100).type, 0);
	unsigned int l[8], f[8];
	unsigned char s[8];
	CHECK_EQ(dump(fd, l, f, s, 8), 3);
	CHECK_EQ(l[1], IP(10, 0, 0, 2));
	CHECK_EQ(f[1] & IFA_F_SECONDARY, 0u);
	CHECK_EQ(l[2], IP(10, 0, 0, 3));
	CHECK_EQ(f[2] & IFA_F_SECONDARY, IFA_F_SECONDARY);
	/* The last secondary is promoted in turn. */
	CHECK_EQ(del(fd, IP(10, 0, 0, 2), 24), 0);
	CHECK_EQ(del(fd, IP(10, 0, 0, 3), 24), 0);
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 2));
	expect_note(listener, RTM_NEWADDR_, IP(10, 0, 0, 3));
	expect_note(listener, RTM_DELADDR_, IP(10, 0, 0, 3));
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/all/promote_secondaries", "0\n"), 0);
}

/* One SIOCGIFCONF entry: 16 + 2 + 2 + 4 + 16 = 40 bytes, the length the test expects for the
   single address. */
struct ifreq_ {
	char name[16];
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	char pad[16];
};

static void test_gifconf(void)
{
	/* A Unix socket will do, as the request concerns the namespace's devices and not the socket's
	   own family. */
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq_ reqs[4];
	struct { int len; void *buf; } ifc = { 0, NULL };
	/* A null buffer asks only for the length needed. */
	CHECK_EQ(ioctl(s, SIOCGIFCONF_, &ifc), 0);
	CHECK_EQ(ifc.len, 40);
	/* Filled with non-zero bytes so that the name matches only if the call wrote it with its
	   terminator. */
	memset(reqs, 0xff, sizeof(reqs));
	ifc.len = sizeof(reqs);
	ifc.buf = reqs;
	CHECK_EQ(ioctl(s, SIOCGIFCONF_, &ifc), 0);
	CHECK_EQ(ifc.len, 40);
	CHECK(strcmp(reqs[0].name, "lo") == 0);
	CHECK_EQ(reqs[0].family, AF_INET);
	CHECK_EQ(reqs[0].addr, IP(127, 0, 0, 1));
	/* Room for none: nothing written. */
	ifc.len = 39;
	/* 39 is one byte short of an entry, and entries are not cut. */
	CHECK_EQ(ioctl(s, SIOCGIFCONF_, &ifc), 0);
	CHECK_EQ(ifc.len, 0);
	close(s);
}

static void test_busybox_ip(void)
{
	char out[2048];
	const char *const add_argv[] = { "ip", "addr", "add", "10.1.0.1/24", "dev", "lo", NULL };
	const char *const show_argv[] = { "ip", "addr", "show", "dev", "lo", NULL };
	const char *const del_argv[] = { "ip", "addr", "del", "10.1.0.1/24", "dev", "lo", NULL };
	CHECK_EQ(run(add_argv, out, sizeof(out)), 0);
	CHECK_EQ(run(show_argv, out, sizeof(out)), 0);
	CHECK(strstr(out, "inet 127.0.0.1/8 scope host lo") != NULL);
	CHECK(strstr(out, "inet 10.1.0.1/24 scope global lo") != NULL);
	if (!strstr(out, "inet 10.1.0.1/24"))
		fprintf(stderr, "ip addr printed: %s\n", out);
	CHECK_EQ(run(del_argv, out, sizeof(out)), 0);
	CHECK_EQ(run(show_argv, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.1.0.1") == NULL);
	CHECK(strstr(out, "inet 127.0.0.1/8") != NULL);
}

/* Whether /proc/net/igmp lists group (as the file prints it) under lo,
 * whose group lines run to the next device line. */
static int lo_has_group(const char *hex)
{
	static char text[4096];
	CHECK(utest_read_file("/proc/net/igmp", text, sizeof(text)) > 0);
	char *lo = strstr(text, "\tlo ");
	if (!lo)
		return 0;
	/* Group lines start with a tab, so the first line that does not belongs to the next device.
	   Ending the text there keeps strstr from finding the group under another device. */
	for (char *p = strchr(lo, '\n'); p && p[1]; p = strchr(p + 1, '\n'))
		if (p[1] != '\t') {
			p[1] = 0;
			break;
		}
	return strstr(lo, hex) != NULL;
}

/* An address with the auto-join flag joins its group on the device, and
 * deleting it leaves; a group address without the flag joins nothing. */
static void test_autojoin(int fd, int listener)
{
	struct addr_req r;
	/* Sent as the 32-bit IFA_FLAGS attribute because this flag does not fit the 8-bit ifa_flags
	   field. */
	unsigned int flags = IFA_F_MCAUTOJOIN;

	init_req(&r, RTM_NEWADDR_, NLM_F_CREATE, IP(239, 1, 2, 3), 32);
	nl_put_attr((struct nlmsghdr *)&r, IFA_FLAGS, &flags, 4);
	CHECK_EQ(request(fd, &r), 0);
	expect_note(listener, RTM_NEWADDR_, IP(239, 1, 2, 3));
	CHECK(lo_has_group("030201EF"));
	CHECK_EQ(add(fd, IP(239, 1, 2, 4), 32, 0), 0);
	expect_note(listener, RTM_NEWADDR_, IP(239, 1, 2, 4));
	CHECK(!lo_has_group("040201EF"));

	CHECK_EQ(del(fd, IP(239, 1, 2, 3), 32), 0);
	expect_note(listener, RTM_DELADDR_, IP(239, 1, 2, 3));
	CHECK(!lo_has_group("030201EF"));
	/* Leaving a group it never joined is no error. */
	CHECK_EQ(del(fd, IP(239, 1, 2, 4), 32), 0);
	expect_note(listener, RTM_DELADDR_, IP(239, 1, 2, 4));
}

static void run_tests(void)
{
	int fd = route_socket(0);
	/* The listener joins its group before the first change, so loopback's own address is already
	   told to it. */
	int listener = route_socket(1 << (RTNLGRP_IPV4_IFADDR - 1));
	test_loopback_up(fd, listener);
	test_secondaries(fd, listener);
	test_autojoin(fd, listener);
	test_bad_requests(fd);
	test_lifetimes(fd, listener);
	test_gifconf();
	test_conf_files(fd, listener);
	test_busybox_ip();
	close(fd);
	close(listener);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
