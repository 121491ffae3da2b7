/* Link kinds through routing netlink and the interface ioctls, on netkit
 * pairs in a fresh network namespace: busybox's "ip link add ... type
 * netkit" makes a default pair; the netkit attributes choose layer 2 or 3,
 * the default policies and a peer placed in another namespace; refused
 * values fail with their messages; deleting either end removes both; a
 * link monitor and the uevent socket hear of it; a dump of 200 pairs comes
 * whole across many buffers; flags, MTU, name and address change through
 * both RTM_SETLINK and the ioctls; alternative names, deletion requests and
 * statistics messages. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <uapi/korvu/if.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/net_tstamp.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/sockios.h>

#include "nltest.h"
#include "utest.h"

/* The three IFF values are bits of a device's flag word, read back through ifi_flags and
   ifru_flags alike. RTMGRP_LINK_ is a bit of the nl_groups mask given to bind, not a group number. */
#define IFF_UP_ 0x1
#define IFF_NOARP_ 0x80
#define IFF_RUNNING_ 0x40
#define RTMGRP_LINK_ 1

/* One request message. The two headers share the same place after nlmsghdr, since link requests
   start with ifinfomsg and statistics requests with the shorter if_stats_msg. Attributes are
   placed by nlmsg_len rather than through attrs, which only reserves the room, so after a
   statistics header they begin inside the union's tail. */
struct req {
	struct nlmsghdr nlh;
	union {
		struct ifinfomsg ifm;
		struct if_stats_msg ifsm;
	};
	unsigned char attrs[1024];
};

/* Stamped on each request and then raised, so talk can tell the answer to its own request from
   whatever else is queued on the socket. */
static unsigned int seq_no = 1;

/* Starts a request with a zeroed ifinfomsg and no attributes. It asks for an acknowledgement,
   which suits talk; callers that read the reply themselves overwrite nlmsg_flags afterwards, and
   stats_req overwrites nlmsg_len too. */
static void req_init(struct req *r, unsigned short type, unsigned short flags)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->nlh.nlmsg_seq = seq_no++;
}

/* The terminating zero is part of the attribute: "netkit" gives 7 bytes of payload. */
static void put_str(struct nlmsghdr *nlh, unsigned short type, const char *s)
{
	nl_put_attr(nlh, type, s, (unsigned short)(strlen(s) + 1));
}

static void put_u32(struct nlmsghdr *nlh, unsigned short type, unsigned int v) { nl_put_attr(nlh, type, &v, 4); }

/* Opens a nested attribute at the aligned end of the message and returns its header, for nest_end
   to complete. What is added until then becomes its content. The returned pointer stays good
   because the message grows in place; the caller must have room left in its buffer. */
static struct nlattr *nest_start(struct nlmsghdr *nlh, unsigned short type)
{
	struct nlattr *a = (struct nlattr *)((char *)nlh + NLMSG_ALIGN(nlh->nlmsg_len));

	a->nla_type = type;
	a->nla_len = NLA_HDRLEN;
	nlh->nlmsg_len = NLMSG_ALIGN(nlh->nlmsg_len) + NLA_HDRLEN;
	return a;
}

/* The nest's length is whatever the message has grown by since its header: opened at offset 32
   with the message now 56 long, nla_len becomes 24. Call it after the last attribute of the nest.
   It does not change nlmsg_len, so an inner and an outer nest may end at the same byte. */
static void nest_end(struct nlmsghdr *nlh, struct nlattr *a) { a->nla_len = (char *)nlh + nlh->nlmsg_len - (char *)a; }

/* Opens a routing socket, joined to the multicast groups of the mask, or to none for 0. A netlink
   socket belongs to the network namespace its creator is in at that moment, so callers that
   unshare must do so first. */
static int route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = groups};
	int one = 1, big = 1 << 20;

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	/* The first option makes the kernel attach message text to its acknowledgements. The second
	   keeps the refused request's payload out of them, which talk relies on to find that text
	   directly behind struct nlmsgerr. */
	setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
	setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
	/* Asks for 1 MiB of queue, so that long dumps and unread notices have room; the system's limit
	   may cap it. */
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	return fd;
}

/* Holds the text of the latest talk only, as each call clears it first. Check it before sending
   the next request. */
static char ack_msg[256];
/* Shared by talk, dump_links and the tests that drain notices. A pointer into it dies with the
   next of these calls, so a dump callback must not send requests with talk. */
static char rbuf[65536];

/* Sends r and returns the acknowledgement's error (0 for success); the
 * extended acknowledgement's text lands in ack_msg. */
static int talk(int fd, struct req *r)
{
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	ack_msg[0] = 0;
	CHECK_EQ(sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlh.nlmsg_len);
	for (;;) {
		int n = recv(fd, rbuf, sizeof(rbuf), 0);
		struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf;

		CHECK(n > 0);
		/* 1 is neither success nor a negative errno, so a failed receive cannot pass for an
		   expected answer. */
		if (n <= 0)
			return 1;
		for (; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			/* An acknowledgement is an NLMSG_ERROR message too, with error 0. Anything else, or
			   the answer to another sequence number, is passed over, and the outer loop receives
			   again if the buffer held no match. */
			if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq != r->nlh.nlmsg_seq)
				continue;
			struct nlmsgerr *e = NLMSG_DATA(nlh);
			if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
				/* The text attributes follow the fixed error structure at once, because the
				   acknowledgements are capped (see route_socket). The length left for them is the
				   whole message less everything before tlv. */
				const char *tlv = (const char *)e + sizeof(*e);
				int len = (int)nlh->nlmsg_len - (int)(tlv - (const char *)nlh);
				const struct nlattr *m = nl_find_attr(tlv, len, NLMSGERR_ATTR_MSG);
				if (m)
					snprintf(ack_msg, sizeof(ack_msg), "%s", (const char *)m + NLA_HDRLEN);
			}
			return e->error;
		}
	}
}

/* Looks up a top-level attribute of a link message, behind its ifinfomsg header. The result points
   into the message's own buffer and is NULL if the attribute is absent. */
static const struct nlattr *link_attr(const struct nlmsghdr *nlh, int type)
{
	return nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifinfomsg)),
			    (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)), type);
}

/* Looks inside a nested attribute. A NULL nest gives NULL, so lookups can be chained and one test
   at the end covers a gap at any level. */
static const struct nlattr *nested(const struct nlattr *nest, int type)
{
	return nest ? nl_find_attr((const char *)nest + NLA_HDRLEN, nest->nla_len - NLA_HDRLEN, type) : NULL;
}

/* An absent attribute reads as 0xdeadbeef, which equals none of the values the tests expect and is
   negative once cast to int, so the checks for "at least 0" fail on it as well. */
static unsigned int u32_of(const struct nlattr *a)
{
	unsigned int v = 0xdeadbeef;

	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

/* Holds the latest reply to a link or RTM_GETSTATS query. get_link returns a pointer into it, so
   link_index, mtu_of or another get_link invalidates earlier results; callers copy out what they
   need before. talk uses rbuf and leaves this one alone. */
static char link_buf[8192];

/* The link message of a device named name, or NULL with *err set. */
static const struct nlmsghdr *get_link(int fd, const char *name, int *err)
{
	struct req r;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};

	req_init(&r, RTM_GETLINK, 0);
	/* Drops the acknowledgement flag that req_init sets. One query then yields one message, the
	   link or an error; a trailing acknowledgement would stay queued and be taken for the next
	   query's reply. */
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	put_str(&r.nlh, IFLA_IFNAME, name);
	sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
	int n = recv(fd, link_buf, sizeof(link_buf), 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)link_buf;
	*err = 0;
	/* -1000 lies outside the errno range, so a failed receive differs from every error the kernel
	   can report. */
	if (n <= 0 || !NLMSG_OK(nlh, n)) {
		*err = -1000;
		return NULL;
	}
	if (nlh->nlmsg_type == NLMSG_ERROR) {
		*err = ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
		return NULL;
	}
	return nlh;
}

/* Gives the positive index, or the negative error of the query. Tests use it both to learn an
   index and, by comparing with -ENODEV, to prove that a device is gone. It overwrites link_buf. */
static int link_index(int fd, const char *name)
{
	int err;
	const struct nlmsghdr *nlh = get_link(fd, name, &err);

	return nlh ? ((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_index : err;
}

/* A netkit request; -1 leaves an attribute out. */
struct nk {
	/* A NULL pointer leaves its attribute out, as -1 does for the integers. peer_pid is a process
	   whose network namespace receives the peer. */
	const char *name, *peer;
	int mode, policy, peer_policy, peer_pid, primary_attr;
	const unsigned char *addr, *peer_addr;
};
/* The -1 defaults come first and the caller's designated initialisers follow, so a field named
   again takes the later value. The defaults cannot be 0, as 0 may be a real mode or policy. */
#define NK(...) ((struct nk){.mode = -1, .policy = -1, .peer_policy = -1, .peer_pid = -1, .primary_attr = -1, __VA_ARGS__})

/* Builds the nested creation request and returns talk's result. Layers from outside in:
   IFLA_LINKINFO holds the kind and IFLA_INFO_DATA, which holds the netkit attributes and, if
   wanted, the peer's description. The flags demand a new device, so an existing name gives -EEXIST
   instead of a change. */
static int nk_create(int fd, struct nk o)
{
	struct req r;

	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	if (o.name)
		put_str(&r.nlh, IFLA_IFNAME, o.name);
	if (o.addr)
		nl_put_attr(&r.nlh, IFLA_ADDRESS, o.addr, 6);
	struct nlattr *li = nest_start(&r.nlh, IFLA_LINKINFO);
	put_str(&r.nlh, IFLA_INFO_KIND, "netkit");
	struct nlattr *data = nest_start(&r.nlh, IFLA_INFO_DATA);
	if (o.mode >= 0)
		put_u32(&r.nlh, IFLA_NETKIT_MODE, o.mode);
	if (o.policy >= 0)
		put_u32(&r.nlh, IFLA_NETKIT_POLICY, o.policy);
	if (o.peer_policy >= 0)
		put_u32(&r.nlh, IFLA_NETKIT_PEER_POLICY, o.peer_policy);
	if (o.primary_attr >= 0) {
		unsigned char v = (unsigned char)o.primary_attr;
		nl_put_attr(&r.nlh, IFLA_NETKIT_PRIMARY, &v, 1);
	}
	/* With none of the three peer fields set the whole block is left out, and the kernel chooses
	   the peer's name and puts it in the same namespace. */
	if (o.peer || o.peer_pid >= 0 || o.peer_addr) {
		struct nlattr *pi = nest_start(&r.nlh, IFLA_NETKIT_PEER_INFO);
		struct ifinfomsg ifm = {0};
		/* The peer block is laid out like a small link request: an ifinfomsg first, here all
		   zeros, then ordinary link attributes. Since nest_start leaves the length aligned, the
		   header can be copied straight to the end of the message. */
		memcpy((char *)&r.nlh + r.nlh.nlmsg_len, &ifm, sizeof(ifm));
		r.nlh.nlmsg_len += sizeof(ifm);
		if (o.peer)
			put_str(&r.nlh, IFLA_IFNAME, o.peer);
		if (o.peer_pid >= 0)
			put_u32(&r.nlh, IFLA_NET_NS_PID, o.peer_pid);
		if (o.peer_addr)
			nl_put_attr(&r.nlh, IFLA_ADDRESS, o.peer_addr, 6);
		nest_end(&r.nlh, pi);
	}
	/* Both nests end at the message's present end; their lengths differ only by where each began. */
	nest_end(&r.nlh, data);
	nest_end(&r.nlh, li);
	return talk(fd, &r);
}

/* Deletes by name and returns the acknowledgement's error. For a netkit device the other end goes
   with it, so callers need to name only one. */
static int del_link(int fd, const char *name)
{
	struct req r;

	req_init(&r, RTM_DELLINK, 0);
	put_str(&r.nlh, IFLA_IFNAME, name);
	return talk(fd, &r);
}

/* The netkit data of a device's message. */
static const struct nlattr *nk_data(const struct nlmsghdr *nlh, const char **kind)
{
	/* The kind is set on every path: a device without link information, such as lo, gives an empty
	   string that callers can compare without a NULL test. Both results point into the message's
	   buffer. */
	const struct nlattr *li = link_attr(nlh, IFLA_LINKINFO);
	const struct nlattr *k = nested(li, IFLA_INFO_KIND);

	*kind = k ? (const char *)k + NLA_HDRLEN : "";
	return nested(li, IFLA_INFO_DATA);
}

/* Runs busybox with stdout and stderr joined in one pipe, stores the output as a string and
   returns the exit status, or 255 if a signal ended it. argv[0] names the applet and the array
   must end with NULL; err_len must be at least 1 for the terminator. */
static int run_busybox(const char *const argv[], char *err_out, size_t err_len)
{
	int p[2];

	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 2);
		dup2(p[1], 1);
		execv("/bin/busybox", (char *const *)argv);
		/* Reached only if execv failed; _exit keeps the child from running on into the parent's
		   tests. */
		_exit(127);
	}
	/* The parent must drop its own write end, or the read loop would never see end of file.
	   Reading comes before waitpid so that a child with much output is not stuck on a full pipe
	   while the parent waits for it. */
	close(p[1]);
	size_t len = 0;
	ssize_t n;
	while (len < err_len - 1 && (n = read(p[0], err_out + len, err_len - 1 - len)) > 0)
		len += (size_t)n;
	err_out[len] = 0;
	close(p[0]);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

/* busybox makes a default pair: layer 3, PASS both ways, the peer named
 * from "nk%d"; another kind is unknown. */
static void test_busybox_add(int fd)
{
	char out[512];
	const char *add[] = {"ip", "link", "add", "name", "host0", "type", "netkit", NULL};
	int err;

	CHECK_EQ(run_busybox(add, out, sizeof(out)), 0);
	const struct nlmsghdr *nlh = get_link(fd, "host0", &err);
	CHECK(nlh != NULL);
	if (!nlh)
		return;
	const struct ifinfomsg *ifm = NLMSG_DATA(nlh);
	const char *kind;
	const struct nlattr *d = nk_data(nlh, &kind);
	/* Copied out now, since the query for the peer below overwrites link_buf. */
	int host_index = ifm->ifi_index;
	CHECK(strcmp(kind, "netkit") == 0);
	CHECK_EQ(*((const unsigned char *)nested(d, IFLA_NETKIT_PRIMARY) + NLA_HDRLEN), 1);
	CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_MODE)), NETKIT_L3);
	CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_POLICY)), NETKIT_PASS);
	CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_PEER_POLICY)), NETKIT_PASS);
	CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_SCRUB)), NETKIT_SCRUB_DEFAULT);
	CHECK(ifm->ifi_flags & IFF_NOARP_);
	/* IFLA_LINK of each end holds the other end's index. This value is checked against nk0's own
	   index, and nk0's IFLA_LINK against host_index. */
	int peer_index = (int)u32_of(link_attr(nlh, IFLA_LINK));

	/* The namespace is fresh and this is its first pair, so the "nk%d" pattern yields nk0. host0
	   and nk0 are left in place; later tests use host0 and count both. */
	nlh = get_link(fd, "nk0", &err);
	CHECK(nlh != NULL);
	if (!nlh)
		return;
	d = nk_data(nlh, &kind);
	CHECK_EQ(((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_index, peer_index);
	CHECK_EQ(*((const unsigned char *)nested(d, IFLA_NETKIT_PRIMARY) + NLA_HDRLEN), 0);
	CHECK_EQ(u32_of(link_attr(nlh, IFLA_LINK)), host_index);
	/* The peer registers first. */
	CHECK(peer_index < host_index);

	const char *dummy[] = {"ip", "link", "add", "name", "d0", "type", "dummy", NULL};
	CHECK(run_busybox(dummy, out, sizeof(out)) != 0);
	/* The same request sent directly, to see the exact error and text that busybox's exit status
	   does not tell. */
	struct req r;
	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	put_str(&r.nlh, IFLA_IFNAME, "d0");
	struct nlattr *li = nest_start(&r.nlh, IFLA_LINKINFO);
	put_str(&r.nlh, IFLA_INFO_KIND, "dummy");
	nest_end(&r.nlh, li);
	CHECK_EQ(talk(fd, &r), -EOPNOTSUPP);
	CHECK(strcmp(ack_msg, "Unknown device type") == 0);
	CHECK_EQ(link_index(fd, "d0"), -ENODEV);
}

/* Bit 0 of the first byte marks multicast and bit 1 a locally administered address, so 0x02 passes
   while 0x01 and 0x03 fail. An all-zero address fails too, which covers a reply that carried no
   address, as the caller's arrays start as zeros. */
static int is_local_unicast(const unsigned char *a) { return (a[0] & 0x03) == 0x02; }

/* The attributes choose mode and policies; the refused ones fail with
 * their error and message and leave no device behind. */
static void test_attributes(int fd)
{
	static const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x10};
	int err;

	/* This pair stays: the kind filter and the dump count it, and the change tests work on it. */
	CHECK_EQ(nk_create(fd, NK(.name = "l2a", .peer = "l2b", .mode = NETKIT_L2, .policy = NETKIT_DROP,
				   .peer_policy = NETKIT_PASS)),
		 0);
	const struct nlmsghdr *nlh = get_link(fd, "l2a", &err);
	unsigned char a_addr[6] = {0}, b_addr[6] = {0};
	CHECK(nlh != NULL);
	if (nlh) {
		const char *kind;
		const struct nlattr *d = nk_data(nlh, &kind);
		CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_MODE)), NETKIT_L2);
		CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_POLICY)), NETKIT_DROP);
		CHECK_EQ(u32_of(nested(d, IFLA_NETKIT_PEER_POLICY)), NETKIT_PASS);
		CHECK(!(((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_flags & IFF_NOARP_));
		const struct nlattr *ad = link_attr(nlh, IFLA_ADDRESS);
		CHECK(ad && ad->nla_len == NLA_HDRLEN + 6);
		if (ad)
			memcpy(a_addr, (const char *)ad + NLA_HDRLEN, 6);
	}
	nlh = get_link(fd, "l2b", &err);
	CHECK(nlh != NULL);
	if (nlh) {
		const struct nlattr *ad = link_attr(nlh, IFLA_ADDRESS);
		if (ad)
			memcpy(b_addr, (const char *)ad + NLA_HDRLEN, 6);
		CHECK(!(((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_flags & IFF_NOARP_));
	}
	/* Random, locally administered, unicast, and not the same. */
	CHECK(is_local_unicast(a_addr) && is_local_unicast(b_addr));
	CHECK(memcmp(a_addr, b_addr, 6) != 0);

	/* A given address is taken as it is. */
	CHECK_EQ(nk_create(fd, NK(.name = "l2c", .peer = "l2d", .mode = NETKIT_L2, .addr = mac)), 0);
	nlh = get_link(fd, "l2c", &err);
	CHECK(nlh && memcmp((const char *)link_attr(nlh, IFLA_ADDRESS) + NLA_HDRLEN, mac, 6) == 0);
	/* Removed again so that the device counts of later tests hold, and the name l2c is free for
	   the namespace test. */
	CHECK_EQ(del_link(fd, "l2c"), 0);

	/* Each row is a creation request with the error and text it must bring. The first is refused
	   because an unstated mode means layer 3, which takes no address; the second puts the address
	   on the peer instead. The last row collides with the pair made above. */
	struct {
		struct nk o;
		int err;
		const char *msg;
	} refused[] = {
		{NK(.name = "x0", .addr = mac), -EOPNOTSUPP, ""},
		{NK(.name = "x0", .mode = NETKIT_L3, .peer = "x1", .peer_addr = mac), -EOPNOTSUPP, ""},
		{NK(.name = "x0", .mode = 2), -EINVAL, "Provided device mode can only be L2 or L3"},
		{NK(.name = "x0", .policy = NETKIT_REDIRECT), -EINVAL, "Provided default xmit policy not supported"},
		{NK(.name = "x0", .peer_policy = 1), -EINVAL, "Provided default xmit policy not supported"},
		{NK(.name = "x0", .primary_attr = 1), -EINVAL, "Primary attribute is read-only"},
		{NK(.name = "l2a"), -EEXIST, ""},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int got = nk_create(fd, refused[i].o);
		CHECK_EQ(got, refused[i].err);
		if (strcmp(ack_msg, refused[i].msg))
			fprintf(stderr, "case %u: message \"%s\", wanted \"%s\"\n", i, ack_msg, refused[i].msg);
		CHECK(strcmp(ack_msg, refused[i].msg) == 0);
		/* A refusal must undo whatever was already registered, and as the peer registers before
		   the primary, both names are looked up. */
		CHECK_EQ(link_index(fd, "x0"), -ENODEV);
		CHECK_EQ(link_index(fd, "x1"), -ENODEV);
	}

	/* Changes only through the primary; the mode is fixed. */
	struct req r;
	/* Without NLM_F_CREATE the message addresses the existing l2b, which is the peer end. Setting
	   even a valid policy there is refused. */
	req_init(&r, RTM_NEWLINK, 0);
	put_str(&r.nlh, IFLA_IFNAME, "l2b");
	struct nlattr *li = nest_start(&r.nlh, IFLA_LINKINFO);
	put_str(&r.nlh, IFLA_INFO_KIND, "netkit");
	struct nlattr *d = nest_start(&r.nlh, IFLA_INFO_DATA);
	put_u32(&r.nlh, IFLA_NETKIT_POLICY, NETKIT_PASS);
	nest_end(&r.nlh, d);
	nest_end(&r.nlh, li);
	CHECK_EQ(talk(fd, &r), -EACCES);
	CHECK(strcmp(ack_msg, "netkit link settings can be changed only through the primary device") == 0);
}

/* Sends a dump request and hands each link message to each(); returns
 * the number of buffers the dump came in, or -1 without its end. */
static int dump_links(int fd, struct req *r, void (*each)(const struct nlmsghdr *, void *), void *ctx)
{
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	int buffers = 0;

	/* Replaces the flags wholesale, which drops the acknowledgement request from req_init; the
	   dump's end is told by NLMSG_DONE instead. */
	r->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	CHECK_EQ(sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlh.nlmsg_len);
	for (;;) {
		int n = recv(fd, rbuf, sizeof(rbuf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return -1;
		/* Counts each receive, including the one that brings NLMSG_DONE. The nlmsghdr handed to
		   the callback lies in rbuf and is valid only during that call. */
		buffers++;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return buffers;
			if (nlh->nlmsg_type == RTM_NEWLINK)
				each(nlh, ctx);
		}
	}
}

/* others counts netkit devices and lo those of any other kind or none. filtered has to start at 1
   and survives only if every message carries the filtered flag. */
struct kind_count {
	int lo, others, filtered;
};

/* Callback for dump_links. The flag is folded in with a logical and, so one message without it
   settles filtered at 0 for the whole dump. */
static void count_kind(const struct nlmsghdr *nlh, void *ctx)
{
	struct kind_count *c = ctx;
	const char *kind;

	c->filtered &= (nlh->nlmsg_flags & NLM_F_DUMP_FILTERED) != 0;
	nk_data(nlh, &kind);
	if (!strcmp(kind, "netkit"))
		c->others++;
	else
		c->lo++;
}

/* A dump filtered by kind lists only that kind's devices and says it
 * was filtered; a kind that is not registered filters nothing. */
static void test_kind_filter(int fd)
{
	struct {
		const char *kind;
		/* Filtered by "netkit", lo must be absent and the flag set. With the unregistered kind the
		   dump is whole, so lo counts 1 and the flag is off; the netkit count is the same either
		   way. */
		int want_lo, filtered;
	} cases[] = {{"netkit", 0, 1}, {"nosuchkind", 1, 0}};
	for (unsigned int i = 0; i < 2; i++) {
		struct req r;
		req_init(&r, RTM_GETLINK, NLM_F_DUMP);
		struct nlattr *li = nest_start(&r.nlh, IFLA_LINKINFO);
		put_str(&r.nlh, IFLA_INFO_KIND, cases[i].kind);
		nest_end(&r.nlh, li);
		struct kind_count c = {0, 0, 1};
		CHECK(dump_links(fd, &r, count_kind, &c) > 0);
		CHECK_EQ(c.lo, cases[i].want_lo);
		/* host0 and nk0 from the busybox test, l2a and l2b from the attribute test. */
		CHECK_EQ(c.others, 4);
		CHECK_EQ(c.filtered, cases[i].filtered);
	}
}

/* 0 stands for a device that was not found; no test expects that value, so a lookup failure shows
   up as a mismatch. */
static unsigned int mtu_of(int fd, const char *name)
{
	int err;
	const struct nlmsghdr *nlh = get_link(fd, name, &err);

	return nlh ? u32_of(link_attr(nlh, IFLA_MTU)) : 0;
}

/* RTM_NEWLINK on what exists changes it, one device or a whole group;
 * the requests it refuses. */
static void test_newlink_changes(int fd)
{
	struct req r;

	req_init(&r, RTM_NEWLINK, 0);
	put_str(&r.nlh, IFLA_IFNAME, "l2a");
	put_u32(&r.nlh, IFLA_MTU, 1400);
	CHECK_EQ(talk(fd, &r), 0);
	CHECK_EQ(mtu_of(fd, "l2a"), 1400);
	/* Asking to replace an existing device is refused, although the same message without flags
	   changes it. */
	req_init(&r, RTM_NEWLINK, NLM_F_REPLACE);
	put_str(&r.nlh, IFLA_IFNAME, "l2a");
	CHECK_EQ(talk(fd, &r), -EOPNOTSUPP);
	req_init(&r, RTM_NEWLINK, 0);
	put_str(&r.nlh, IFLA_IFNAME, "nosuch0");
	CHECK_EQ(talk(fd, &r), -ENODEV);

	/* A group: nobody in it yet is no error; then both ends of a pair. */
	req_init(&r, RTM_NEWLINK, 0);
	put_u32(&r.nlh, IFLA_GROUP, 5);
	put_u32(&r.nlh, IFLA_MTU, 1300);
	CHECK_EQ(talk(fd, &r), 0);
	/* Still 1400 from the change by name: the group request met no members, so its 1300 went
	   nowhere. */
	CHECK_EQ(mtu_of(fd, "l2a"), 1400);
	/* Puts both ends into group 5 one at a time, by name, so that the repeated group request now
	   has members. */
	for (const char *const *n = (const char *const[]){"l2a", "l2b", NULL}; *n; n++) {
		req_init(&r, RTM_SETLINK, 0);
		put_str(&r.nlh, IFLA_IFNAME, *n);
		put_u32(&r.nlh, IFLA_GROUP, 5);
		CHECK_EQ(talk(fd, &r), 0);
	}
	req_init(&r, RTM_NEWLINK, 0);
	put_u32(&r.nlh, IFLA_GROUP, 5);
	put_u32(&r.nlh, IFLA_MTU, 1300);
	CHECK_EQ(talk(fd, &r), 0);
	CHECK_EQ(mtu_of(fd, "l2a"), 1300);
	CHECK_EQ(mtu_of(fd, "l2b"), 1300);
	/* host0 was never put in group 5 and keeps the default MTU, which shows the group change
	   touched members only. */
	CHECK_EQ(mtu_of(fd, "host0"), 1500);

	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	r.ifm.ifi_index = -1;
	put_str(&r.nlh, IFLA_IFNAME, "neg0");
	CHECK_EQ(talk(fd, &r), -EINVAL);
	CHECK(strcmp(ack_msg, "ifindex can't be negative") == 0);
	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	put_str(&r.nlh, IFLA_IFNAME, "two0");
	put_u32(&r.nlh, IFLA_NET_NS_FD, 0);
	put_u32(&r.nlh, IFLA_TARGET_NETNSID, 0);
	CHECK_EQ(talk(fd, &r), -EINVAL);
	CHECK(strcmp(ack_msg, "multiple netns identifying attributes specified") == 0);
	/* No kind at all is no device type either. */
	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	put_str(&r.nlh, IFLA_IFNAME, "nokind0");
	CHECK_EQ(talk(fd, &r), -EOPNOTSUPP);
	CHECK(strcmp(ack_msg, "Unknown device type") == 0);
}

/* Deleting either end removes both. */
static void test_delete(int fd)
{
	/* Two rounds, first through the peer and then through the primary. The second creation also
	   shows that the first deletion freed both names. */
	CHECK_EQ(nk_create(fd, NK(.name = "da", .peer = "db")), 0);
	CHECK_EQ(del_link(fd, "db"), 0);
	CHECK_EQ(link_index(fd, "da"), -ENODEV);
	CHECK_EQ(link_index(fd, "db"), -ENODEV);
	CHECK_EQ(nk_create(fd, NK(.name = "da", .peer = "db")), 0);
	CHECK_EQ(del_link(fd, "da"), 0);
	CHECK_EQ(link_index(fd, "da"), -ENODEV);
	CHECK_EQ(link_index(fd, "db"), -ENODEV);

	struct req r;
	/* Nothing named. */
	req_init(&r, RTM_DELLINK, 0);
	CHECK_EQ(talk(fd, &r), -EINVAL);
	/* The default group cannot go. */
	req_init(&r, RTM_DELLINK, 0);
	put_u32(&r.nlh, IFLA_GROUP, 0);
	CHECK_EQ(talk(fd, &r), -EPERM);
	/* A device without a kind cannot be deleted. */
	CHECK_EQ(del_link(fd, "lo"), -EOPNOTSUPP);
	req_init(&r, RTM_DELLINK, 0);
	/* An index of 1073741824, far above anything this namespace has handed out. */
	r.ifm.ifi_index = 1 << 30;
	CHECK_EQ(talk(fd, &r), -ENODEV);
	req_init(&r, RTM_DELLINK, 0);
	/* The request names a real device, but the namespace attribute makes it fail. host0 must
	   survive this, since later tests use it. */
	put_str(&r.nlh, IFLA_IFNAME, "host0");
	put_u32(&r.nlh, IFLA_NET_NS_FD, 0);
	CHECK_EQ(talk(fd, &r), -EOPNOTSUPP);
	CHECK(strcmp(ack_msg, "specified netns attribute not supported") == 0);
}

/* A listener of the link group hears both ends arrive and leave. */
static void test_monitor(int fd)
{
	/* Joined before the pair is made, since a listener hears only what is sent after it
	   subscribed. */
	int mon = route_socket(RTMGRP_LINK_);
	struct {
		const char *name;
		int type;
		int seen;
	} want[] = {{"ma", RTM_NEWLINK, 0}, {"mb", RTM_NEWLINK, 0}, {"ma", RTM_DELLINK, 0}, {"mb", RTM_DELLINK, 0}};

	CHECK_EQ(nk_create(fd, NK(.name = "ma", .peer = "mb")), 0);
	CHECK_EQ(del_link(fd, "ma"), 0);
	int n;
	/* Drained without waiting, after both requests are acknowledged: this counts on the notices
	   being queued by then. It also has to follow the talk calls because they use the same rbuf. */
	while ((n = recv(mon, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0) {
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			const struct nlattr *a = link_attr(nlh, IFLA_IFNAME);
			if (!a)
				continue;
			/* One message is compared with all four rows, as name and type together pick the row.
			   A device may be announced several times while it is set up, so arrivals need only be
			   seen at least once, while departures are counted exactly below. */
			for (unsigned int i = 0; i < 4; i++)
				if (want[i].type == nlh->nlmsg_type && !strcmp((const char *)a + NLA_HDRLEN, want[i].name))
					want[i].seen++;
		}
	}
	for (unsigned int i = 0; i < 4; i++) {
		if (!want[i].seen)
			fprintf(stderr, "monitor missed %d of %s\n", want[i].type, want[i].name);
		CHECK(want[i].seen > 0);
	}
	/* One deletion notice each. */
	CHECK_EQ(want[2].seen, 1);
	CHECK_EQ(want[3].seen, 1);
	close(mon);
}

/* The uevent socket hears "add@.../net/NAME" for both ends. */
static void test_uevent(int fd, int uevents)
{
	int seen_a = 0, seen_b = 0, n;
	char buf[4096];

	/* Throws away the events of the earlier tests, so that only this pair's are counted. */
	while (recv(uevents, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
	CHECK_EQ(nk_create(fd, NK(.name = "uea", .peer = "ueb")), 0);
	/* One byte is kept back for the terminator. The string functions then see just the leading
	   "action@path" part, because the variables after it are separated by zero bytes. */
	while ((n = recv(uevents, buf, sizeof(buf) - 1, MSG_DONTWAIT)) > 0) {
		buf[n] = 0;
		if (strncmp(buf, "add@", 4))
			continue;
		/* The path must end in the device's name. An event for something below it, such as
		   ".../net/uea/queues/rx-0", contains "/net/uea" but does not match, so the count stays at
		   1. */
		if (strstr(buf, "/net/uea") && !strcmp(strstr(buf, "/net/uea"), "/net/uea"))
			seen_a++;
		if (strstr(buf, "/net/ueb") && !strcmp(strstr(buf, "/net/ueb"), "/net/ueb"))
			seen_b++;
	}
	CHECK_EQ(seen_a, 1);
	CHECK_EQ(seen_b, 1);
	CHECK_EQ(del_link(fd, "uea"), 0);
}

/* The peer goes into a holder's namespace; the primary tells its link's
 * namespace and finds the peer through its id; busybox moves another
 * pair's end there; when the holder's namespace dies the ends left
 * outside go too. */
static void test_peer_in_holder(int fd)
{
	int ready[2], go[2];

	/* Two pipes order the two processes: the holder reports on ready once it has its own
	   namespace, and then waits on go until the devices have been placed there. */
	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(go), 0);
	pid_t holder = fork();
	if (holder == 0) {
		char c;
		int err;
		/* Each step of the holder leaves with its own code from 100 up, which the parent prints,
		   so a failure can be told from the status alone. */
		if (unshare(CLONE_NEWNET))
			_exit(100);
		if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(101);
		/* Opened after unshare, so it talks to the holder's new namespace and sees the devices
		   moved into it. */
		int s = route_socket(0);
		const struct nlmsghdr *nlh = get_link(s, "inner0", &err);
		if (!nlh)
			_exit(102);
		const char *kind;
		const struct nlattr *d = nk_data(nlh, &kind);
		if (strcmp(kind, "netkit") || *((const unsigned char *)nested(d, IFLA_NETKIT_PRIMARY) + NLA_HDRLEN) != 0)
			_exit(103);
		if (link_index(s, "l2c") <= 0)
			_exit(104);
		_exit(0);
	}
	char c;
	/* The peer may be sent only after this byte; before it, the holder's pid would still name the
	   parent's namespace. */
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_EQ(nk_create(fd, NK(.name = "outer0", .peer = "inner0", .peer_pid = holder)), 0);
	CHECK_EQ(link_index(fd, "inner0"), -ENODEV);
	int err;
	const struct nlmsghdr *nlh = get_link(fd, "outer0", &err);
	CHECK(nlh && link_attr(nlh, IFLA_LINK_NETNSID) != NULL);
	CHECK(nlh && (int)u32_of(link_attr(nlh, IFLA_LINK_NETNSID)) >= 0);
	/* The peer is found through that id, and the reply names it. */
	int nsid = nlh ? (int)u32_of(link_attr(nlh, IFLA_LINK_NETNSID)) : -1;
	struct req r;
	/* Sent by hand because get_link has no way to add the namespace id; again without an
	   acknowledgement, so that a single message answers. */
	req_init(&r, RTM_GETLINK, 0);
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	put_str(&r.nlh, IFLA_IFNAME, "inner0");
	put_u32(&r.nlh, IFLA_TARGET_NETNSID, (unsigned int)nsid);
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
	int n = recv(fd, link_buf, sizeof(link_buf), 0);
	nlh = (const struct nlmsghdr *)link_buf;
	CHECK(n > 0 && nlh->nlmsg_type == RTM_NEWLINK);
	if (n > 0 && nlh->nlmsg_type == RTM_NEWLINK)
		CHECK_EQ((int)u32_of(link_attr(nlh, IFLA_TARGET_NETNSID)), nsid);
	/* An id naming no namespace. */
	req_init(&r, RTM_GETLINK, 0);
	put_str(&r.nlh, IFLA_IFNAME, "inner0");
	put_u32(&r.nlh, IFLA_TARGET_NETNSID, 12345);
	CHECK_EQ(talk(fd, &r), -EINVAL);
	/* busybox moves a device into the holder's namespace too. */
	char pidbuf[16], out[256];
	snprintf(pidbuf, sizeof(pidbuf), "%d", (int)holder);
	const char *move[] = {"ip", "link", "set", "l2c", "netns", pidbuf, NULL};
	CHECK_EQ(nk_create(fd, NK(.name = "l2c", .peer = "l2d")), 0);
	CHECK_EQ(run_busybox(move, out, sizeof(out)), 0);
	CHECK_EQ(link_index(fd, "l2c"), -ENODEV);
	/* Lets the holder look at inner0 and l2c and exit. It was the only process in its namespace,
	   so its exit is what brings that namespace down. */
	CHECK_EQ(write(go[1], "g", 1), 1);
	int status;
	CHECK_EQ(waitpid(holder, &status, 0), holder);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		fprintf(stderr, "holder exited with %d\n", WEXITSTATUS(status));
	/* The namespace is dismantled from a work item; a loaded host may
	 * take a while. */
	int gone = 0;
	/* Polls up to 600 times 50 ms, about 30 seconds. Both outer0 and l2d must vanish: each lost
	   its other end with the namespace. */
	for (int i = 0; i < 600 && !gone; i++) {
		gone = link_index(fd, "outer0") == -ENODEV && link_index(fd, "l2d") == -ENODEV;
		if (!gone)
			usleep(50000);
	}
	CHECK(gone);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

/* An unprivileged user's own namespace: a pair inside it is fine, a peer
 * placed in a namespace it does not administer is refused. */
static void test_peer_needs_admin(int fd)
{
	pid_t parent = getpid();
	pid_t child = fork();
	if (child == 0) {
		/* The group is changed first, because after setuid the process no longer has the privilege
		   to change it. */
		if (setgid(65534) || setuid(65534))
			_exit(100);
		/* Creating the user namespace in the same call gives this unprivileged process the rights
		   it needs to create, and then manage, the network namespace. */
		if (unshare(CLONE_NEWUSER | CLONE_NEWNET))
			_exit(101);
		int s = route_socket(0);
		if (nk_create(s, NK(.name = "own0", .peer = "own1")))
			_exit(102);
		/* The parent's pid stands for the test's own namespace, which belongs to a user namespace
		   where the child has no rights. The request must fail with -EPERM, although own0 and own1
		   just succeeded within the child's namespace. */
		int err = nk_create(s, NK(.name = "esc0", .peer = "esc1", .peer_pid = parent));
		if (err != -EPERM) {
			fprintf(stderr, "peer into a foreign namespace gave %d\n", err);
			_exit(103);
		}
		if (link_index(s, "esc0") != -ENODEV)
			_exit(104);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (WIFEXITED(status) && WEXITSTATUS(status))
		fprintf(stderr, "unprivileged child exited with %d\n", WEXITSTATUS(status));
	/* The child checked that no primary stayed on its side; this checks that no peer was left on
	   ours. */
	CHECK_EQ(link_index(fd, "esc1"), -ENODEV);
}

#define PAIRS 200

/* last is the highest index so far and starts at 0, below every real index. in_order starts at 1
   and can only drop to 0. names_ok counts the devices of this test's pairs. */
struct dump_count {
	int msgs, last, in_order, names_ok;
};

/* Demanding that each index be strictly greater than the one before covers both order and
   uniqueness: a device listed twice would repeat an index or step back. */
static void count_dumped(const struct nlmsghdr *nlh, void *ctx)
{
	struct dump_count *c = ctx;
	int idx = ((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_index;
	const struct nlattr *a = link_attr(nlh, IFLA_IFNAME);

	if (idx <= c->last)
		c->in_order = 0;
	c->last = idx;
	c->msgs++;
	if (a && (!strncmp((const char *)a + NLA_HDRLEN, "bp", 2) || !strncmp((const char *)a + NLA_HDRLEN, "bq", 2)))
		c->names_ok++;
}

/* 200 pairs and lo: a dump lists each device once, in index order, over
 * many buffers. */
static void test_big_dump(int fd)
{
	char name[16], peer[16];
	int created = 0;

	for (int i = 0; i < PAIRS; i++) {
		snprintf(name, sizeof(name), "bp%d", i);
		snprintf(peer, sizeof(peer), "bq%d", i);
		created += nk_create(fd, NK(.name = name, .peer = peer)) == 0;
	}
	CHECK_EQ(created, PAIRS);

	struct req r;
	req_init(&r, RTM_GETLINK, NLM_F_DUMP);
	struct dump_count c = {0, 0, 1, 0};
	int buffers = dump_links(fd, &r, count_dumped, &c);
	CHECK(c.in_order);
	int names_ok = c.names_ok, msgs = c.msgs;
	CHECK_EQ(names_ok, 2 * PAIRS);
	/* Earlier tests left host0 and its peer, the layer-2 pair and lo. */
	CHECK_EQ(msgs, 2 * PAIRS + 5);
	CHECK(buffers > 4);

	int deleted = 0;
	for (int i = 0; i < PAIRS; i++) {
		/* Alternates the end that is named: bq0, bp1, bq2, bp3. All 200 deletions succeed only if
		   each takes just its own pair away. */
		snprintf(name, sizeof(name), i % 2 ? "bp%d" : "bq%d", i);
		deleted += del_link(fd, name) == 0;
	}
	CHECK_EQ(deleted, PAIRS);
	CHECK_EQ(link_index(fd, "bp7"), -ENODEV);
	CHECK_EQ(link_index(fd, "bq8"), -ENODEV);
}

/* Fills in only the name, cut to IFNAMSIZ - 1 characters. The argument sits in the ifr_ifru union:
   set it before the call and read the answer from it afterwards. Since a query overwrites the
   union, set it again before the next change. Failure is -1 with errno. */
static int ifreq_call(int s, unsigned long cmd, const char *name, struct ifreq *ifr)
{
	memset(ifr->ifr_name, 0, IFNAMSIZ);
	snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name);
	return ioctl(s, cmd, ifr);
}

/* Sends one RTM_SETLINK. Find the device by name with index 0, or by index with name NULL. Both
   name and newname travel as IFLA_IFNAME, and it means a new name only when the index already
   picks the device, so give one of them. A negative mtu or a NULL addr is left out; change says
   which bits of flags count. */
static int setlink(int fd, const char *name, int index, unsigned int flags, unsigned int change, int mtu,
		   const char *newname, const unsigned char *addr)
{
	struct req r;

	req_init(&r, RTM_SETLINK, 0);
	r.ifm.ifi_index = index;
	r.ifm.ifi_flags = flags;
	r.ifm.ifi_change = change;
	if (name)
		put_str(&r.nlh, IFLA_IFNAME, name);
	if (newname)
		put_str(&r.nlh, IFLA_IFNAME, newname);
	if (mtu >= 0)
		put_u32(&r.nlh, IFLA_MTU, mtu);
	if (addr)
		nl_put_attr(&r.nlh, IFLA_ADDRESS, addr, 6);
	return talk(fd, &r);
}

/* Flags, MTU, name and address through RTM_SETLINK and the ioctls. */
static void test_setlink_and_ioctls(int fd)
{
	/* The interface ioctls work on a socket of any family, so a plain local one will do. It is
	   created inside the test's namespace and acts on that one. */
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	int err;

	CHECK(s >= 0);
	CHECK_EQ(nk_create(fd, NK(.name = "sa", .peer = "sb", .mode = NETKIT_L2)), 0);
	int index = link_index(fd, "sa");
	CHECK(index > 0);

	/* MTU: 68 to 65535 either way. */
	struct {
		int mtu, err;
	} mtus[] = {{68, 0}, {67, -EINVAL}, {65535, 0}, {65536, -EINVAL}, {1500, 0}};
	/* Every value goes through both routes and must bring the same result: the limits 68 and 65535
	   pass, one step beyond either fails. The last row leaves 1500, which the queries below
	   expect. */
	for (unsigned int i = 0; i < sizeof(mtus) / sizeof(mtus[0]); i++) {
		CHECK_EQ(setlink(fd, "sa", 0, 0, 0, mtus[i].mtu, NULL, NULL), mtus[i].err);
		ifr.ifr_ifru.ifru_mtu = mtus[i].mtu;
		int r = ifreq_call(s, SIOCSIFMTU, "sa", &ifr);
		CHECK_EQ(r ? -errno : 0, mtus[i].err);
	}
	CHECK_EQ(ifreq_call(s, SIOCGIFMTU, "sa", &ifr), 0);
	CHECK_EQ(ifr.ifr_ifru.ifru_mtu, 1500);
	const struct nlmsghdr *nlh = get_link(fd, "sa", &err);
	CHECK(nlh && u32_of(link_attr(nlh, IFLA_MTU)) == 1500);
	CHECK(nlh && u32_of(link_attr(nlh, IFLA_MIN_MTU)) == 68);
	CHECK(nlh && u32_of(link_attr(nlh, IFLA_MAX_MTU)) == 65535);
	/* An alias names the device and comes back in the reply. */
	CHECK_EQ(ifreq_call(s, SIOCGIFMTU, "sa:1", &ifr), 0);
	CHECK_EQ(ifr.ifr_ifru.ifru_mtu, 1500);
	CHECK(strcmp(ifr.ifr_name, "sa:1") == 0);

	/* Flags: up alone has no carrier; up with its peer it runs. */
	ifr.ifr_ifru.ifru_flags = IFF_UP_;
	CHECK_EQ(ifreq_call(s, SIOCSIFFLAGS, "sa", &ifr), 0);
	CHECK_EQ(ifreq_call(s, SIOCGIFFLAGS, "sa", &ifr), 0);
	/* Up must be set and running clear at this point, because sb is still down and so sa has no
	   carrier. */
	CHECK((ifr.ifr_ifru.ifru_flags & (IFF_UP_ | IFF_RUNNING_)) == IFF_UP_);
	CHECK_EQ(setlink(fd, "sb", 0, IFF_UP_, IFF_UP_, -1, NULL, NULL), 0);
	/* The running state follows the carrier through the link-watch work,
	 * which a link query brings up to date first. */
	for (const char *const *n = (const char *const[]){"sa", "sb", NULL}; *n; n++) {
		nlh = get_link(fd, *n, &err);
		CHECK(nlh && (((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_flags & IFF_RUNNING_));
	}
	/* These ioctls come after the link queries on purpose: it is the queries that bring the
	   running state up to date. */
	CHECK_EQ(ifreq_call(s, SIOCGIFFLAGS, "sa", &ifr), 0);
	CHECK((ifr.ifr_ifru.ifru_flags & (IFF_UP_ | IFF_RUNNING_)) == (IFF_UP_ | IFF_RUNNING_));
	CHECK_EQ(ifreq_call(s, SIOCGIFFLAGS, "sb", &ifr), 0);
	CHECK((ifr.ifr_ifru.ifru_flags & (IFF_UP_ | IFF_RUNNING_)) == (IFF_UP_ | IFF_RUNNING_));

	/* Name: a running device may be renamed, either way; a name in use
	 * is refused. */
	CHECK_EQ(setlink(fd, NULL, index, 0, 0, -1, "host0", NULL), -EEXIST);
	snprintf(ifr.ifr_ifru.ifru_newname, IFNAMSIZ, "host0");
	CHECK_ERR(ifreq_call(s, SIOCSIFNAME, "sa", &ifr), EEXIST);
	/* The device goes from sa to sc by netlink and from sc to sd by ioctl, while up and with its
	   index unchanged. It stays sd for the tests that follow. */
	CHECK_EQ(setlink(fd, NULL, index, 0, 0, -1, "sc", NULL), 0);
	snprintf(ifr.ifr_ifru.ifru_newname, IFNAMSIZ, "sd");
	CHECK_EQ(ifreq_call(s, SIOCSIFNAME, "sc", &ifr), 0);
	CHECK_EQ(ifreq_call(s, SIOCGIFFLAGS, "sd", &ifr), 0);
	CHECK(ifr.ifr_ifru.ifru_flags & IFF_UP_);
	/* Down by a change mask that names only IFF_UP. */
	CHECK_EQ(setlink(fd, NULL, index, 0, IFF_UP_, -1, NULL, NULL), 0);
	CHECK_EQ(ifreq_call(s, SIOCGIFFLAGS, "sd", &ifr), 0);
	CHECK_EQ(ifr.ifr_ifru.ifru_flags & IFF_UP_, 0);
	CHECK_EQ(ifreq_call(s, SIOCGIFINDEX, "sd", &ifr), 0);
	CHECK_EQ(ifr.ifr_ifru.ifru_ivalue, index);
	CHECK_EQ(link_index(fd, "sa"), -ENODEV);
	/* This query runs from index to name, so ioctl is called directly; ifreq_call would fill in a
	   name that is meant to be the answer. */
	ifr.ifr_ifru.ifru_ivalue = index;
	CHECK_EQ(ioctl(s, SIOCGIFNAME, &ifr), 0);
	CHECK(strcmp(ifr.ifr_name, "sd") == 0);

	/* Address: set by one way, read by the other. */
	static const unsigned char a1[6] = {0x02, 0, 0, 0, 0, 0xaa}, a2[6] = {0x02, 0, 0, 0, 0, 0xbb};
	CHECK_EQ(setlink(fd, "sd", 0, 0, 0, -1, NULL, a1), 0);
	CHECK_EQ(ifreq_call(s, SIOCGIFHWADDR, "sd", &ifr), 0);
	CHECK(memcmp(ifr.ifr_ifru.ifru_hwaddr.sa_data, a1, 6) == 0);
	ifr.ifr_ifru.ifru_hwaddr.sa_family = 1; /* Ethernet */
	memcpy(ifr.ifr_ifru.ifru_hwaddr.sa_data, a2, 6);
	CHECK_EQ(ifreq_call(s, SIOCSIFHWADDR, "sd", &ifr), 0);
	nlh = get_link(fd, "sd", &err);
	CHECK(nlh && memcmp((const char *)link_attr(nlh, IFLA_ADDRESS) + NLA_HDRLEN, a2, 6) == 0);
	/* A layer-3 pair uses no address. */
	CHECK_EQ(setlink(fd, "host0", 0, 0, 0, -1, NULL, a1), -EOPNOTSUPP);
	memcpy(ifr.ifr_ifru.ifru_hwaddr.sa_data, a1, 6);
	CHECK_ERR(ifreq_call(s, SIOCSIFHWADDR, "host0", &ifr), EOPNOTSUPP);

	/* What the device core answers for every device. */
	CHECK_EQ(ifreq_call(s, SIOCGIFMETRIC, "sd", &ifr), 0);
	CHECK_EQ(ifr.ifr_ifru.ifru_ivalue, 0);
	CHECK_ERR(ifreq_call(s, SIOCSIFMETRIC, "sd", &ifr), EOPNOTSUPP);
	CHECK_ERR(ifreq_call(s, SIOCGIFMTU, "nosuch0", &ifr), ENODEV);
	CHECK_ERR(ifreq_call(s, 0x8911, "sd", &ifr), ENOTTY);
	/* One field is varied at a time: tx_type 4 gives ERANGE, then flags 2 with tx_type 0 gives
	   EINVAL. Only with both at 0 does the call get as far as the device, which has no time
	   stamping to set. The pointer is put back before each call because it lives in the ifreq
	   union. */
	struct hwtstamp_config cfg = {.flags = 0, .tx_type = 4, .rx_filter = 0};
	ifr.ifr_data = (char *)&cfg;
	CHECK_ERR(ifreq_call(s, SIOCSHWTSTAMP, "sd", &ifr), ERANGE);
	cfg.tx_type = 0;
	cfg.flags = 2;
	ifr.ifr_data = (char *)&cfg;
	CHECK_ERR(ifreq_call(s, SIOCSHWTSTAMP, "sd", &ifr), EINVAL);
	cfg.flags = 0;
	ifr.ifr_data = (char *)&cfg;
	CHECK_ERR(ifreq_call(s, SIOCSHWTSTAMP, "sd", &ifr), EOPNOTSUPP);
	ifr.ifr_data = (char *)&cfg;
	CHECK_ERR(ifreq_call(s, SIOCGHWTSTAMP, "sd", &ifr), EOPNOTSUPP);

	/* The interface list has no IPv4 address to tell. */
	struct ifconf ifc = {.ifc_len = 0, .ifc_ifcu = {.ifcu_buf = NULL}};
	CHECK_EQ(ioctl(s, SIOCGIFCONF, &ifc), 0);
	CHECK_EQ(ifc.ifc_len, 0);
	close(s);
}

/* Alternative names: two added with one notice, usable as names, then
 * removed. */
static void test_altnames(int fd)
{
	struct req r;
	int err;

	req_init(&r, RTM_NEWLINKPROP, 0);
	put_str(&r.nlh, IFLA_IFNAME, "sd");
	struct nlattr *pl = nest_start(&r.nlh, IFLA_PROP_LIST | NLA_F_NESTED);
	/* At 20 characters this is longer than an ordinary interface name may be (15). It can
	   therefore be looked up only with IFLA_ALT_IFNAME, which is why the query below is built by
	   hand instead of using get_link. */
	put_str(&r.nlh, IFLA_ALT_IFNAME, "sd-first-alternative");
	put_str(&r.nlh, IFLA_ALT_IFNAME, "sd-second");
	nest_end(&r.nlh, pl);
	CHECK_EQ(talk(fd, &r), 0);
	int index = link_index(fd, "sd");
	req_init(&r, RTM_GETLINK, 0);
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	put_str(&r.nlh, IFLA_ALT_IFNAME, "sd-first-alternative");
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
	int n = recv(fd, link_buf, sizeof(link_buf), 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)link_buf;
	CHECK(n > 0 && nlh->nlmsg_type == RTM_NEWLINK);
	if (n > 0 && nlh->nlmsg_type == RTM_NEWLINK) {
		CHECK_EQ(((const struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_index, index);
		const struct nlattr *list = link_attr(nlh, IFLA_PROP_LIST);
		CHECK(list != NULL);
		CHECK(nested(list, IFLA_ALT_IFNAME) != NULL);
	}
	/* A name in use is refused. */
	req_init(&r, RTM_NEWLINKPROP, 0);
	put_str(&r.nlh, IFLA_IFNAME, "sd");
	pl = nest_start(&r.nlh, IFLA_PROP_LIST | NLA_F_NESTED);
	/* host0 is the primary name of another device; ordinary and alternative names share one space. */
	put_str(&r.nlh, IFLA_ALT_IFNAME, "host0");
	nest_end(&r.nlh, pl);
	CHECK_EQ(talk(fd, &r), -EEXIST);
	req_init(&r, RTM_DELLINKPROP, 0);
	put_str(&r.nlh, IFLA_IFNAME, "sd");
	pl = nest_start(&r.nlh, IFLA_PROP_LIST | NLA_F_NESTED);
	put_str(&r.nlh, IFLA_ALT_IFNAME, "sd-first-alternative");
	put_str(&r.nlh, IFLA_ALT_IFNAME, "sd-second");
	nest_end(&r.nlh, pl);
	CHECK_EQ(talk(fd, &r), 0);
	/* With both names removed the list is absent rather than empty. The limit test counts from
	   this state. */
	nlh = get_link(fd, "sd", &err);
	CHECK(nlh && link_attr(nlh, IFLA_PROP_LIST) == NULL);
}

/* One request naming alternative names from first to last of "zN". */
static int altname_range(int fd, unsigned short type, int first, int last)
{
	/* Takes the place of struct req, whose 1024 attribute bytes are too few: the names z0 to z494
	   alone need 5540 bytes with headers and padding. It is static, so it is cleared on every
	   call. */
	static struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		unsigned char attrs[16384];
	} big;
	/* talk uses only the nlmsghdr at the start, which lies at the same place in both structures,
	   and sends nlmsg_len bytes. */
	struct req *r = (struct req *)&big;
	char name[16];

	memset(&big, 0, sizeof(big));
	big.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	big.nlh.nlmsg_type = type;
	big.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	big.nlh.nlmsg_seq = seq_no++;
	put_str(&big.nlh, IFLA_IFNAME, "sd");
	struct nlattr *pl = nest_start(&big.nlh, IFLA_PROP_LIST | NLA_F_NESTED);
	for (int i = first; i <= last; i++) {
		snprintf(name, sizeof(name), "z%d", i);
		put_str(&big.nlh, IFLA_ALT_IFNAME, name);
	}
	nest_end(&big.nlh, pl);
	return talk(fd, r);
}

/* A device holds at most 496 alternative names: what a link message can
 * carry of them. */
static void test_altname_limit(int fd)
{
	/* z0 to z494 are 495 names and z495 is the 496th, which still fits; z496 would be the 497th
	   and is refused. */
	CHECK_EQ(altname_range(fd, RTM_NEWLINKPROP, 0, 494), 0);
	CHECK_EQ(altname_range(fd, RTM_NEWLINKPROP, 495, 495), 0);
	CHECK_EQ(altname_range(fd, RTM_NEWLINKPROP, 496, 496), -EINVAL);
	CHECK(strcmp(ack_msg, "effective property list too long") == 0);
	/* Names of one refused request that came before the refusal stay. */
	CHECK_EQ(altname_range(fd, RTM_DELLINKPROP, 495, 495), 0);
	CHECK_EQ(altname_range(fd, RTM_NEWLINKPROP, 495, 496), -EINVAL);
	CHECK_EQ(link_index(fd, "z495"), link_index(fd, "sd"));
	CHECK_EQ(link_index(fd, "z496"), -ENODEV);
	CHECK_EQ(altname_range(fd, RTM_DELLINKPROP, 0, 495), 0);
	CHECK_EQ(link_index(fd, "z0"), -ENODEV);
}

/* Sends a statistics request. A set request returns talk's result. A query returns the reply's
   message type, which is positive, or a negative error, or -1000 if nothing came, and leaves the
   reply in link_buf for the caller to read. l3 is the switch value to send, or -1 to leave it out. */
static int stats_req(int fd, unsigned short type, int index, unsigned int mask, int l3)
{
	struct req r;

	req_init(&r, type, 0);
	/* Shortens the message to the 12-byte statistics header, so that the first attribute follows
	   that header and not the larger one req_init assumed. */
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct if_stats_msg));
	r.ifsm.ifindex = (unsigned int)index;
	r.ifsm.filter_mask = mask;
	if (l3 >= 0) {
		unsigned char v = (unsigned char)l3;
		nl_put_attr(&r.nlh, IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, &v, 1);
	}
	if (type == RTM_GETSTATS)
		r.nlh.nlmsg_flags = NLM_F_REQUEST;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	if (type != RTM_GETSTATS)
		return talk(fd, &r);
	sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
	int n = recv(fd, link_buf, sizeof(link_buf), 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)link_buf;
	if (n <= 0)
		return -1000;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	return nlh->nlmsg_type;
}

/* Statistics messages carry the groups asked for; layer-3 offload
 * counters appear once switched on. */
static void test_stats(int fd)
{
	int index = link_index(fd, "sd");
	/* Set once and used throughout: each successful query places its new reply at this same
	   address, so attrs and len must be worked out again after every one. */
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)link_buf;

	CHECK_EQ(stats_req(fd, RTM_GETSTATS, index, 0, -1), -EINVAL);
	CHECK_EQ(stats_req(fd, RTM_GETSTATS, 1 << 30, 1, -1), -ENODEV);
	/* Mask 1 asks for the 64-bit link counters alone. The length check below proves it: the reply
	   holds that one attribute and nothing else. */
	CHECK_EQ(stats_req(fd, RTM_GETSTATS, index, 1, -1), RTM_NEWSTATS);
	const char *attrs = (const char *)NLMSG_DATA(nlh) + sizeof(struct if_stats_msg);
	int len = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct if_stats_msg));
	const struct nlattr *a = nl_find_attr(attrs, len, IFLA_STATS_LINK_64);
	CHECK(a && a->nla_len == NLA_HDRLEN + sizeof(struct rtnl_link_stats64));
	CHECK_EQ(len, NLA_HDRLEN + (int)sizeof(struct rtnl_link_stats64));

	/* Offload group: nothing until switched on. */
	CHECK_EQ(stats_req(fd, RTM_GETSTATS, index, 0x8, -1), RTM_NEWSTATS);
	attrs = (const char *)NLMSG_DATA(nlh) + sizeof(struct if_stats_msg);
	len = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct if_stats_msg));
	a = nl_find_attr(attrs, len, IFLA_STATS_LINK_OFFLOAD_XSTATS);
	const struct nlattr *info = nested(a, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
	const struct nlattr *l3 = nested(info, IFLA_OFFLOAD_XSTATS_L3_STATS);
	CHECK(l3 && *((const unsigned char *)nested(l3, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST) + NLA_HDRLEN) == 0);
	CHECK(nested(a, IFLA_OFFLOAD_XSTATS_L3_STATS) == NULL);

	int notices = route_socket(0);
	unsigned int group = RTNLGRP_STATS;
	/* Joined by number, since RTNLGRP_STATS lies past the 32 groups that the bind mask can
	   express. */
	CHECK_EQ(setsockopt(notices, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)), 0);
	CHECK_EQ(stats_req(fd, RTM_SETSTATS, index, 0, 1), 0);
	/* Switching on what is already on succeeds but changes nothing, so the listener must hear one
	   notice for the two requests. */
	CHECK_EQ(stats_req(fd, RTM_SETSTATS, index, 0, 1), 0);
	int heard = 0, n;
	while ((n = recv(notices, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0)
		heard += ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWSTATS;
	CHECK_EQ(heard, 1);
	CHECK_EQ(stats_req(fd, RTM_GETSTATS, index, 0x8, -1), RTM_NEWSTATS);
	attrs = (const char *)NLMSG_DATA(nlh) + sizeof(struct if_stats_msg);
	len = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct if_stats_msg));
	a = nl_find_attr(attrs, len, IFLA_STATS_LINK_OFFLOAD_XSTATS);
	info = nested(a, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
	l3 = nested(info, IFLA_OFFLOAD_XSTATS_L3_STATS);
	CHECK(l3 && *((const unsigned char *)nested(l3, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST) + NLA_HDRLEN) == 1);
	const struct nlattr *counters = nested(a, IFLA_OFFLOAD_XSTATS_L3_STATS);
	CHECK(counters && counters->nla_len == NLA_HDRLEN + sizeof(struct rtnl_hw_stats64));
	CHECK_EQ(stats_req(fd, RTM_SETSTATS, index, 0, 0), 0);
	/* The same request with a filter mask of 1: masks belong to queries, and a set request must
	   carry 0. */
	CHECK_EQ(stats_req(fd, RTM_SETSTATS, index, 1, 0), -EINVAL);
	CHECK(strcmp(ack_msg, "Filter mask must be 0 for stats set") == 0);
	close(notices);
}

/* The link-local address (32 hex digits, as /proc/net/if_inet6 shows
 * it) of dev in the caller's namespace, waited for up to 5 s; 0 when it
 * came. */
static int link_local_of(const char *dev, char out[33])
{
	static char buf[8192];

	/* 250 tries with 20 ms between them make the 5 s. The file is read afresh each time, as the
	   address appears only some while after the device comes up. */
	for (int tries = 0; tries < 250; tries++) {
		if (utest_read_file("/proc/net/if_inet6", buf, sizeof(buf)) > 0) {
			/* Steps from line to line, ending when no newline is left. A line counts only if all
			   six fields are read, the scope is 0x20, which is link-local, and the device name
			   matches exactly. */
			for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
				char addr[33], name[32];
				unsigned idx, plen, scope, flags;
				if (sscanf(line, "%32s %x %x %x %x %31s", addr, &idx, &plen, &scope, &flags, name) == 6 &&
				    scope == 0x20 && !strcmp(name, dev)) {
					memcpy(out, addr, 33);
					return 0;
				}
			}
		}
		usleep(20000);
	}
	return -1;
}

/* Runs at the other end of the pair. It sends a fixed 33 bytes, terminator included, even if no
   address came, so the reader always gets its count and sees an empty string. It then waits for
   'e', which keeps its side in place until the comparison is done. */
static void l3_far_side(int to_host, int from_host)
{
	char ll[33] = "";

	CHECK_EQ(ip_cmd("link set llp0 up"), 0);
	CHECK_EQ(link_local_of("llp0", ll), 0);
	CHECK_EQ(write(to_host, ll, 33), 33);
	CHECK_EQ(wait_byte(from_host), 'e');
}

/* The two ends of a layer-3 pair, whose hardware addresses are all
 * zeros, get link-local addresses of their own, neither derived from
 * the zero address. */
static void test_l3_link_local(void)
{
	struct nk_pair p;
	char here[33] = "", there[33] = "";
	/* The address that the zero hardware address would yield: prefix fe80::/64, then
	   00:00:00:00:00:00 with ff:fe put in the middle and the 0x02 bit of the first byte flipped,
	   giving 02 00 00 ff fe 00 00 00. */
	static const char zero_eui64[] = "fe80000000000000020000fffe000000";

	nk_pair_start_named(&p, l3_far_side, "llh0", "llp0", NETKIT_L3);
	nk_pair_go(&p);
	CHECK_EQ(ip_cmd("link set llh0 up"), 0);
	CHECK_EQ(link_local_of("llh0", here), 0);
	int got = 0, n;
	/* A pipe read may return fewer bytes than asked, so it goes on until all 33 are in or the
	   other side closes. */
	while (got < 33 && (n = read(p.from_peer, there + got, 33 - got)) > 0)
		got += n;
	CHECK_EQ(got, 33);
	if (!strcmp(here, there) || !strcmp(here, zero_eui64))
		fprintf(stderr, "netkit: link-local here %s, there %s\n", here, there);
	CHECK(strcmp(here, there) != 0);
	CHECK(strcmp(here, zero_eui64) != 0);
	CHECK(strcmp(there, zero_eui64) != 0);
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	nk_pair_end(&p);
}

int main(void)
{
	utest_need_proc();
	/* All tests run in a child that leaves for a fresh network namespace, so their devices never
	   appear in the caller's. The child's exit status carries its result back. */
	pid_t pid = fork();
	if (pid == 0) {
		/* Opened before leaving: uevents go to the first namespace. */
		int uevents = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
		struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = 1};
		CHECK(uevents >= 0);
		CHECK_EQ(bind(uevents, (struct sockaddr *)&sa, sizeof(sa)), 0);
		if (unshare(CLONE_NEWNET))
			_exit(100);
		/* Opened after unshare, so that it belongs to the new namespace. */
		int fd = route_socket(0);
		/* The order matters. host0 with nk0 and l2a with l2b are left by the first two tests and
		   counted by the kind filter and the big dump; sd comes from the setlink test and serves
		   the alternative names and the statistics. */
		test_busybox_add(fd);
		test_attributes(fd);
		test_kind_filter(fd);
		test_newlink_changes(fd);
		test_delete(fd);
		test_monitor(fd);
		test_uevent(fd, uevents);
		test_peer_in_holder(fd);
		test_peer_needs_admin(fd);
		test_big_dump(fd);
		test_setlink_and_ioctls(fd);
		test_altnames(fd);
		test_altname_limit(fd);
		test_stats(fd);
		test_l3_link_local();
		close(fd);
		_exit(utest_result());
	}
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (WIFEXITED(status) && WEXITSTATUS(status))
		fprintf(stderr, "netkit: %d checks failed in the namespace\n", WEXITSTATUS(status));
	return utest_result();
}
