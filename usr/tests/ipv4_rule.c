/* IPv4 policy rules in a fresh network namespace: the three default
 * rules 0/32766/32767 in a dump with their attributes; priorities chosen
 * and kept in insertion order; goto targets resolved when they appear;
 * malformed rules refused with their messages; a rule told to
 * RTNLGRP_IPV4_RULE listeners with a large table id; busybox's "ip rule"
 * shows, adds and deletes rules. */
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

#include <uapi/korvu/fib_rules.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define IP(a, b, c, d) htonl((unsigned int)(a) << 24 | (b) << 16 | (c) << 8 | (d))

/* Room for the rule's attributes follows the two headers; nl_put_attr is not told the size, so
   callers must keep within it. */
struct rule_req {
	struct nlmsghdr nlh;
	struct fib_rule_hdr frh;
	unsigned char attrs[256];
};

/* Numbers the messages built by init_rule and dump(); a message sent again unchanged repeats its
   number. */
static unsigned int seq = 900;
/* Filled by request() and dump_error(); it describes the latest of these calls. */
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

	/* The kernel's answers are 0 or negative, so 1 marks an exchange that went wrong. */
	CHECK(err != 1);
	return err;
}

/* A dump that fails at once ends with NLMSG_DONE holding the error, its
 * message in the attributes after it. */
static int dump_error(int fd, const struct nlmsghdr *r)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[8192];

	/* Cleared first, so that a message left from an earlier refusal cannot satisfy the caller's
	   comparison. */
	errmsg[0] = 0;
	CHECK_EQ(sendto(fd, r, r->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	/* As 1 is not an errno the kernel would send, it cannot be mistaken for the expected error. */
	if (n <= 0 || !NLMSG_OK(nlh, n))
		return 1;
	/* A refusal may also come as a plain error message; its code is returned without reading any
	   text. */
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	CHECK_EQ(nlh->nlmsg_type, NLMSG_DONE);
	int err;
	/* The payload of NLMSG_DONE begins with the error as an int; memcpy reads it without assuming
	   alignment. */
	memcpy(&err, NLMSG_DATA(nlh), sizeof(err));
	/* The flag says that attributes follow the int, so their length is nlmsg_len less the 16-byte
	   header and 4 bytes of error. */
	if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
		const char *tlv = (const char *)NLMSG_DATA(nlh) + sizeof(int);
		const struct nlattr *m = nl_find_attr(tlv, (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)sizeof(int),
						      NLMSGERR_ATTR_MSG);
		if (m)
			snprintf(errmsg, sizeof(errmsg), "%s", (const char *)m + NLA_HDRLEN);
	}
	return err;
}

/* Starts a request for an IPv4 rule that looks up a table. The id goes into FRA_TABLE, leaving the
   header's byte at 0, so 1000 is handled like 10; table 0 adds no attribute, as gotos and
   deletions need. */
static void init_rule(struct rule_req *r, unsigned short type, unsigned short flags, unsigned int table)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct fib_rule_hdr));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->nlh.nlmsg_seq = ++seq;
	r->frh.family = AF_INET;
	r->frh.action = FR_ACT_TO_TBL;
	if (table)
		nl_put_attr(&r->nlh, FRA_TABLE, &table, 4);
}

static void put_u32(struct rule_req *r, unsigned short type, unsigned int v) { nl_put_attr(&r->nlh, type, &v, 4); }

struct rule {
	/* table is the full id from FRA_TABLE, hdr_table the one-byte header field, which reads 252
	   for ids that do not fit. */
	unsigned int prio, table, flags, protocol, suppress_prefixlen, target;
	unsigned char hdr_table, action;
};

/* Reads an attribute of up to four bytes; dflt is returned when it is absent, so a caller can tell
   that from a zero. */
static unsigned int attr_u32(const struct fib_rule_hdr *frh, int len, int type, unsigned int dflt)
{
	const struct nlattr *a = nl_find_attr((const char *)frh + NLMSG_ALIGN(sizeof(*frh)),
					      len - NLMSG_ALIGN(sizeof(*frh)), type);
	unsigned int v = dflt;
	if (a) {
		/* Shorter attributes fill only part of v, so the default must go first. On a little-endian
		   machine a one-byte protocol 2 copied over 999 (0x3e7) would otherwise read 0x302. */
		v = 0;
		memcpy(&v, (const char *)a + NLA_HDRLEN, a->nla_len - NLA_HDRLEN >= 4 ? 4 : a->nla_len - NLA_HDRLEN);
	}
	return v;
}

/* Serves dumps and listener notes alike, since both carry a rule in the same layout. */
static void read_rule(const struct nlmsghdr *nlh, struct rule *r)
{
	const struct fib_rule_hdr *frh = NLMSG_DATA(nlh);
	int len = nlh->nlmsg_len - NLMSG_HDRLEN;

	r->hdr_table = frh->table;
	r->action = frh->action;
	r->flags = frh->flags;
	r->prio = attr_u32(frh, len, FRA_PRIORITY, 0);
	r->table = attr_u32(frh, len, FRA_TABLE, 0);
	/* 999 does not fit the one-byte protocol, so it shows up as a missing attribute. */
	r->protocol = attr_u32(frh, len, FRA_PROTOCOL, 999);
	r->suppress_prefixlen = attr_u32(frh, len, FRA_SUPPRESS_PREFIXLEN, 0);
	r->target = attr_u32(frh, len, FRA_GOTO, 0);
}

/* Lists the IPv4 rules in the kernel's order, which the tests index by position. Returns the
   number of rules, including those beyond max that were not stored, or -1 on failure. */
static int dump(int fd, struct rule *out, int max)
{
	struct {
		struct nlmsghdr nlh;
		struct fib_rule_hdr frh;
	} req = {
		.nlh = { .nlmsg_len = sizeof(req), .nlmsg_type = RTM_GETRULE,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = ++seq },
		.frh = { .family = AF_INET },
	};
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[32768];
	int count = 0;

	CHECK_EQ(sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(req));
	for (;;) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return -1;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return count;
			/* An error ends the dump without an NLMSG_DONE, so waiting for one would block in
			   recv. */
			if (nlh->nlmsg_type == NLMSG_ERROR) {
				CHECK(0);
				return -1;
			}
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWRULE);
			if (count < max)
				read_rule(nlh, &out[count]);
			count++;
		}
	}
}

static void test_default_rules(int fd)
{
	struct rule r[8];
	CHECK_EQ(dump(fd, r, 8), 3);
	/* In order of priority these look up the local, main and default tables. */
	const unsigned int prio[] = { 0, 32766, 32767 }, table[] = { 255, 254, 253 };
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(r[i].prio, prio[i]);
		CHECK_EQ(r[i].table, table[i]);
		CHECK_EQ(r[i].hdr_table, table[i]);
		CHECK_EQ(r[i].action, FR_ACT_TO_TBL);
		CHECK_EQ(r[i].protocol, 2u);
		/* All bits set is -1, meaning that no prefix length is suppressed; a missing attribute
		   would read 0 and fail here. */
		CHECK_EQ(r[i].suppress_prefixlen, 0xffffffffu);
		CHECK_EQ(r[i].flags, 0u);
	}
}

/* Needs the three default rules alone at the start and restores them at the end. The notes of all
   five additions wait in the listener's queue until the loop in the middle reads them. */
static void test_priorities_and_gotos(int fd, int listener)
{
	struct rule_req q;
	struct rule r[16];

	/* No priority: just before the second rule. */
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 10);
	/* The second rule holds 32766, so the kernel picks 32765, the fifth entry expected below. */
	CHECK_EQ(request(fd, &q.nlh), 0);
	/* Equal priorities keep insertion order. */
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 11);
	/* Tables 11 and 12 serve to tell the two rules of priority 100 apart in the dump. */
	put_u32(&q, FRA_PRIORITY, 100);
	CHECK_EQ(request(fd, &q.nlh), 0);
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 12);
	put_u32(&q, FRA_PRIORITY, 100);
	CHECK_EQ(request(fd, &q.nlh), 0);
	/* A goto to a priority nobody holds yet. */
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 0);
	q.frh.action = FR_ACT_GOTO;
	put_u32(&q, FRA_PRIORITY, 150);
	/* 200 lies after the rule's own 150, so the jump is a forward one, allowed though nothing is
	   there yet. */
	put_u32(&q, FRA_GOTO, 200);
	CHECK_EQ(request(fd, &q.nlh), 0);

	int n = dump(fd, r, 16);
	CHECK_EQ(n, 7);
	const unsigned int want_prio[] = { 0, 100, 100, 150, 32765, 32766, 32767 };
	/* The bound on n keeps entries the dump did not fill from being compared. */
	for (int i = 0; i < 7 && i < n; i++)
		CHECK_EQ(r[i].prio, want_prio[i]);
	CHECK_EQ(r[1].table, 11u);
	CHECK_EQ(r[2].table, 12u);
	CHECK_EQ(r[3].action, FR_ACT_GOTO);
	CHECK_EQ(r[3].target, 200u);
	CHECK_EQ(r[3].flags & FIB_RULE_UNRESOLVED, (unsigned int)FIB_RULE_UNRESOLVED);
	CHECK_EQ(r[4].table, 10u);
	CHECK_EQ(r[4].protocol, 0u);

	/* The target appears: the goto is resolved. A table id above 255
	 * travels in FRA_TABLE, the header saying 252. */
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 1000);
	put_u32(&q, FRA_PRIORITY, 200);
	CHECK_EQ(request(fd, &q.nlh), 0);
	static char buf[4096];
	struct pollfd p = { .fd = listener, .events = POLLIN };
	int told = 0;
	/* Reads until 200 ms pass in silence. Five notes are expected: tables 10, 11 and 12, the goto,
	   and the new target. */
	while (poll(&p, 1, 200) == 1) {
		int m = recv(listener, buf, sizeof(buf), 0);
		struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
		if (m <= 0 || !NLMSG_OK(nlh, m))
			break;
		CHECK_EQ(nlh->nlmsg_type, RTM_NEWRULE);
		struct rule got;
		read_rule(nlh, &got);
		if (got.prio == 200) {
			CHECK_EQ(got.hdr_table, RT_TABLE_COMPAT);
			CHECK_EQ(got.table, 1000u);
		}
		told++;
	}
	CHECK_EQ(told, 5);
	n = dump(fd, r, 16);
	CHECK_EQ(n, 8);
	/* The goto is still the fourth rule, because the one added at 200 sorts behind it. */
	CHECK_EQ(r[3].flags & FIB_RULE_UNRESOLVED, 0u);

	/* An exclusive copy of an existing rule is refused. */
	init_rule(&q, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, 1000);
	put_u32(&q, FRA_PRIORITY, 200);
	CHECK_EQ(request(fd, &q.nlh), -EEXIST);

	/* Deleting by priority takes the first of that priority; deleting
	 * the goto's target leaves the goto unresolved again. */
	init_rule(&q, RTM_DELRULE, 0, 0);
	/* Clears the action set by init_rule so that priority alone selects the rule. In the clean-up
	   below, a lookup action would not match the goto at 150. */
	q.frh.action = 0;
	put_u32(&q, FRA_PRIORITY, 100);
	CHECK_EQ(request(fd, &q.nlh), 0);
	init_rule(&q, RTM_DELRULE, 0, 0);
	q.frh.action = 0;
	put_u32(&q, FRA_PRIORITY, 200);
	CHECK_EQ(request(fd, &q.nlh), 0);
	/* The same message again finds nothing left at 200. */
	CHECK_EQ(request(fd, &q.nlh), -ENOENT);
	n = dump(fd, r, 16);
	CHECK_EQ(n, 6);
	/* Table 11 was added first and is gone. What follows moves up by one, so the goto is now r[2]. */
	CHECK_EQ(r[1].table, 12u);
	CHECK_EQ(r[2].flags & FIB_RULE_UNRESOLVED, (unsigned int)FIB_RULE_UNRESOLVED);
	/* Clean up what this test added. */
	const unsigned int gone[] = { 100, 150, 32765 };
	for (int i = 0; i < 3; i++) {
		init_rule(&q, RTM_DELRULE, 0, 0);
		q.frh.action = 0;
		put_u32(&q, FRA_PRIORITY, gone[i]);
		CHECK_EQ(request(fd, &q.nlh), 0);
	}
	CHECK_EQ(dump(fd, r, 16), 3);
	while (poll(&p, 1, 100) == 1)
		recv(listener, buf, sizeof(buf), 0);
}

/* Every case starts from the same acceptable rule, table 5 at priority 300, and spoils one thing,
   so the message tells which check refused it. The final dump shows that no case left a rule
   behind. */
static void test_refusals(int fd)
{
	struct rule_req q;
	struct {
		const char *msg;
		int err;
		int kind;
	} cases[] = {
		{ "Backward goto not supported", -EINVAL, 0 },
		{ "Invalid uid range", -EINVAL, 1 },
		{ "Invalid sport range", -EINVAL, 2 },
		{ "Invalid dport range", -EINVAL, 3 },
		{ "Invalid tos", -EINVAL, 4 },
		{ "Invalid dsfield (tos): ECN bits must be 0", -EINVAL, 5 },
		{ "Missing goto target for action goto", -EINVAL, 6 },
		{ "Unexpected goto", -EINVAL, 7 },
		{ "Invalid source address", -EINVAL, 8 },
		{ "Rule family not supported", -EAFNOSUPPORT, 9 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		init_rule(&q, RTM_NEWRULE, NLM_F_CREATE, 5);
		put_u32(&q, FRA_PRIORITY, 300);
		switch (cases[i].kind) {
		case 0:
			q.frh.action = FR_ACT_GOTO;
			/* The target equals the rule's own priority, which already counts as backward: it has
			   to be greater. */
			put_u32(&q, FRA_GOTO, 300);
			break;
		case 1: {
			/* The range starts above its end. */
			struct fib_rule_uid_range u = { 1000, 999 };
			nl_put_attr(&q.nlh, FRA_UID_RANGE, &u, sizeof(u));
			break;
		}
		case 2: {
			/* Port 0 is not accepted as a start, although the range is in order. */
			struct fib_rule_port_range pr = { 0, 80 };
			nl_put_attr(&q.nlh, FRA_SPORT_RANGE, &pr, sizeof(pr));
			break;
		}
		case 3: {
			/* The start is acceptable here, so it is the end, 65535, that gets refused. */
			struct fib_rule_port_range pr = { 1, 65535 };
			nl_put_attr(&q.nlh, FRA_DPORT_RANGE, &pr, sizeof(pr));
			break;
		}
		case 4:
			/* Both ECN bits are clear in 0x20, unlike 0x01 in the next case, so this value earns a
			   message of its own. */
			q.frh.tos = 0x20;
			break;
		case 5:
			q.frh.tos = 0x01;
			break;
		case 6:
			q.frh.action = FR_ACT_GOTO;
			break;
		case 7:
			/* The action is still a table lookup, which has no use for a target. */
			put_u32(&q, FRA_GOTO, 400);
			break;
		case 8:
			/* A prefix length without the FRA_SRC address it applies to. */
			q.frh.src_len = 16;
			break;
		case 9:
			q.frh.family = 3;
			break;
		}
		CHECK_EQ(request(fd, &q.nlh), cases[i].err);
		CHECK(strcmp(errmsg, cases[i].msg) == 0);
		if (strcmp(errmsg, cases[i].msg))
			fprintf(stderr, "case %u: got \"%s\"\n", i, errmsg);
	}
	/* A strict dump refuses a header with a table. */
	int one = 1;
	/* The option belongs to the socket and stays on until cleared, so it is switched off again
	   before the ordinary dump below. */
	setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
	init_rule(&q, RTM_GETRULE, NLM_F_DUMP, 0);
	q.frh.table = 5;
	/* With the action cleared and no FRA_TABLE added, the table byte is the one thing wrong in the
	   header. */
	q.frh.action = 0;
	CHECK_EQ(dump_error(fd, &q.nlh), -EINVAL);
	CHECK(strcmp(errmsg, "Invalid values in header for fib rule dump request") == 0);
	one = 0;
	setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
	struct rule r[8];
	CHECK_EQ(dump(fd, r, 8), 3);
}


static void test_busybox_ip_rule(void)
{
	char out[4096];
	const char *const show[] = { "ip", "rule", "show", NULL };
	const char *const add[] = { "ip", "rule", "add", "from", "10.9.0.0/16", "table", "100", "prio", "100", NULL };
	const char *const del[] = { "ip", "rule", "del", "from", "10.9.0.0/16", "table", "100", "prio", "100", NULL };

	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "0:\tfrom all lookup local") != NULL);
	CHECK(strstr(out, "32766:\tfrom all lookup main") != NULL);
	CHECK(strstr(out, "32767:\tfrom all lookup default") != NULL);
	if (!strstr(out, "32766:\tfrom all lookup main"))
		fprintf(stderr, "ip rule printed: %s\n", out);

	CHECK_EQ(busybox_run(add, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	/* Table 100 has no name, so it is printed as a number, unlike the three default tables. */
	CHECK(strstr(out, "100:\tfrom 10.9.0.0/16 lookup 100") != NULL);
	if (!strstr(out, "100:\tfrom 10.9.0.0/16"))
		fprintf(stderr, "ip rule printed: %s\n", out);
	CHECK_EQ(busybox_run(del, out, sizeof(out)), 0);
	/* Deleting the same rule twice must fail, which shows the first deletion removed it. */
	CHECK(busybox_run(del, out, sizeof(out)) != 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "10.9.0.0") == NULL);
	CHECK(strstr(out, "32766:\tfrom all lookup main") != NULL);
}

/* The default rules are checked before anything is added. Each later test returns to those three,
   which the next one relies on. */
static void run_tests(void)
{
	int fd = route_socket(0);
	int listener = route_socket(1 << (RTNLGRP_IPV4_RULE - 1));
	test_default_rules(fd);
	test_priorities_and_gotos(fd, listener);
	test_refusals(fd);
	test_busybox_ip_rule();
	close(fd);
	close(listener);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
