/* Link messages in a fresh network namespace: a link dump lists the
 * loopback device alone with its name, index, type, flags, MTU, state and
 * address; RTM_SETLINK brings it up and changes its MTU, each change told
 * to RTNLGRP_LINK listeners; a single get by name sees the new state;
 * refused values and unknown names fail; busybox's "ip link" prints it;
 * the device's sysfs files read and write the same settings; IPv6's link
 * attributes are dumped, set and refused as the family gives them. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define RTM_NEWLINK_ 16
#define RTM_GETLINK_ 18
#define RTM_SETLINK_ 19
#define IFF_UP_ 0x1
#define IFF_LOOPBACK_ 0x8
#define IFF_RUNNING_ 0x40
#define IFF_LOWER_UP_ 0x10000

/* The attribute room is 64 bytes. The largest request built here, the 16-byte token sent through
   put_nested, takes 4 + 4 + 4 + 16 = 28 of them; enlarge attrs before adding longer ones. */
struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	unsigned char attrs[64];
};

/* Start a request from zero, so it must come before any ifm field is set or attribute appended.
   nlmsg_len first covers just the two headers, 16 + 16 = 32 bytes, and send_link_req sends no more
   than nlmsg_len says. */
static void init_link_req(struct link_req *r, unsigned short type, unsigned short flags, unsigned int seq)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = seq;
}

/* Attributes start after the ifinfomsg that follows the netlink header, so both the start and the
   length leave it out. The result is NULL when the message lacks the type, which callers also use
   to check that an attribute is absent. */
static const struct nlattr *find_attr(const struct nlmsghdr *nlh, int type)
{
	return nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifinfomsg)),
			    (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)), type);
}

/* A missing attribute fails the check here and returns a filler value, so the caller's own
   comparison fails too instead of reading through NULL. */
static unsigned int attr_u32(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = find_attr(nlh, type);
	unsigned int v = 0xdeadbeef;

	CHECK(a != NULL);
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, sizeof(v));
	return v;
}

/* Returns -1 for a missing attribute, a value that no byte (0 to 255) can equal. */
static int attr_u8(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = find_attr(nlh, type);

	CHECK(a != NULL);
	return a ? *((const unsigned char *)a + NLA_HDRLEN) : -1;
}

/* groups is a bit mask of multicast groups, 0 for a socket that only carries requests and their
   replies. The port ID is left 0, so the kernel picks one and several of these sockets can be open
   in one process. */
static int route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	return fd;
}

static void send_link_req(int fd, struct link_req *r)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	CHECK_EQ(sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlh.nlmsg_len);
}

/* The error of the acknowledgement of seq (0 for success). */
static int ack_of(int fd, unsigned int seq)
{
	static char buf[8192];
	/* One datagram is read and its first message must be the acknowledgement, so earlier replies
	   on fd have to be consumed before the request is sent. The call blocks if no answer comes. */
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;

	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == NLMSG_ERROR);
	/* 1 stands for "no acknowledgement": it is neither success (0) nor a negative error number, so
	   the caller's comparison fails whatever it expected. */
	if (n <= 0 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	CHECK_EQ(nlh->nlmsg_seq, seq);
	return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

static void check_lo(const struct nlmsghdr *nlh, unsigned int want_flags, unsigned int mtu, int operstate)
{
	const struct ifinfomsg *ifm = NLMSG_DATA(nlh);
	const struct nlattr *a;

	CHECK_EQ(nlh->nlmsg_type, RTM_NEWLINK_);
	CHECK_EQ(ifm->ifi_family, 0);
	CHECK_EQ(ifm->ifi_index, 1);
	CHECK_EQ(ifm->ifi_type, 772);
	/* The four masked flags must match want_flags exactly, so a flag that is set too early fails
	   just as a missing one does. Other flags are ignored. */
	CHECK_EQ(ifm->ifi_flags & (IFF_UP_ | IFF_LOOPBACK_ | IFF_RUNNING_ | IFF_LOWER_UP_), want_flags);
	a = find_attr(nlh, IFLA_IFNAME);
	CHECK(a && strcmp((const char *)a + NLA_HDRLEN, "lo") == 0);
	CHECK_EQ(attr_u32(nlh, IFLA_MTU), mtu);
	CHECK_EQ(attr_u8(nlh, IFLA_OPERSTATE), operstate);
	CHECK_EQ(attr_u32(nlh, IFLA_NUM_TX_QUEUES), 1);
	a = find_attr(nlh, IFLA_ADDRESS);
	/* nla_len counts the header and the payload but not the padding: 4 + 6 = 10 for the address,
	   though the attribute occupies 12 bytes. */
	CHECK(a && a->nla_len == NLA_HDRLEN + 6);
	static const unsigned char zero[6];
	CHECK(a && memcmp((const char *)a + NLA_HDRLEN, zero, 6) == 0);
	a = find_attr(nlh, IFLA_STATS64);
	CHECK(a && a->nla_len == NLA_HDRLEN + sizeof(struct rtnl_link_stats64));
	CHECK(find_attr(nlh, IFLA_STATS) != NULL);
	/* Always present, empty here. */
	CHECK(find_attr(nlh, IFLA_DPLL_PIN) != NULL);
	/* No alternative names, no master, no permanent address. */
	CHECK(find_attr(nlh, IFLA_PROP_LIST) == NULL);
	CHECK(find_attr(nlh, IFLA_MASTER) == NULL);
	CHECK(find_attr(nlh, IFLA_PERM_ADDRESS) == NULL);
}

/* A dump with a bare family byte: lo alone, then the end. */
static void test_dump(int fd)
{
	/* The request carries one byte after the header, so nlmsg_len is 16 + 1 = 17, shorter than a
	   request with a full ifinfomsg. The kernel has to accept this short form for a dump. */
	struct {
		struct nlmsghdr nlh;
		struct rtgenmsg g;
	} r = { .nlh = { .nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg)), .nlmsg_type = RTM_GETLINK_,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = 1 } };
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[32768];
	int links = 0, done = 0;

	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	/* A dump may span several datagrams, so reading goes on until NLMSG_DONE. The break leaves
	   only the inner loop; done ends the outer one. */
	while (!done) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			CHECK_EQ(nlh->nlmsg_seq, 1);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = 1;
				break;
			}
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			/* These are the values of an untouched device, so this test has to run before
			   test_setlink brings lo up and lowers its MTU. */
			check_lo(nlh, IFF_LOOPBACK_, 65536, IF_OPER_DOWN);
			links++;
		}
	}
	CHECK_EQ(links, 1);
}

/* A nested attribute holding one attribute, appended to a request. */
static void put_nested(struct nlmsghdr *nlh, unsigned short outer, unsigned short family, unsigned short type,
		       const void *data, unsigned short len)
{
	/* inner holds the family header at offset 0, the attribute header at 4 and the data at 8,
	   which leaves room for 56 bytes of data. */
	char inner[64];
	struct nlattr *fam = (struct nlattr *)inner;
	struct nlattr *a = (struct nlattr *)(inner + NLA_HDRLEN);

	a->nla_len = NLA_HDRLEN + len;
	a->nla_type = type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	/* With one byte of data the attribute is 5 bytes long, padded to 8, and the family block is
	   12. With no data the attribute is left out altogether and the family block is a bare 4-byte
	   header, which is how the empty-block case is made. */
	fam->nla_len = NLA_HDRLEN + (len ? NLA_ALIGN(a->nla_len) : 0);
	/* Inside IFLA_AF_SPEC the attribute type is the address family number itself. */
	fam->nla_type = family | NLA_F_NESTED;
	nl_put_attr(nlh, outer | NLA_F_NESTED, inner, fam->nla_len);
}

#define DEVCONF_MTU6_ 2
#define DEVCONF_ADDR_GEN_MODE_ 47
#define DEVCONF_SLOTS_ 59

/* The IPv6 block of a link message: its settings and counters at their
 * slots, and the generation mode. */
static void check_inet6_block(const struct nlattr *block, int mode)
{
	const void *head = (const char *)block + NLA_HDRLEN;
	int len = block->nla_len - NLA_HDRLEN;
	const struct nlattr *conf = nl_find_attr(head, len, IFLA_INET6_CONF);
	const struct nlattr *stats = nl_find_attr(head, len, IFLA_INET6_STATS);
	const struct nlattr *icmp = nl_find_attr(head, len, IFLA_INET6_ICMP6STATS);
	const struct nlattr *gen = nl_find_attr(head, len, IFLA_INET6_ADDR_GEN_MODE);

	CHECK(conf && stats && icmp && gen);
	CHECK(nl_find_attr(head, len, IFLA_INET6_TOKEN) != NULL);
	CHECK(nl_find_attr(head, len, IFLA_INET6_RA_MTU) == NULL);
	if (!conf || !stats || !icmp || !gen)
		return;
	int cnf[DEVCONF_SLOTS_];
	unsigned long long first;
	/* The size must match exactly, 59 slots of 4 bytes or 236 in all. This also keeps the memcpy
	   below in step with cnf, so a change in the number of slots means changing DEVCONF_SLOTS_. */
	CHECK_EQ(conf->nla_len - NLA_HDRLEN, (int)sizeof(cnf));
	memcpy(cnf, (const char *)conf + NLA_HDRLEN, sizeof(cnf));
	CHECK_EQ(cnf[DEVCONF_MTU6_], 65536);
	CHECK_EQ(cnf[DEVCONF_ADDR_GEN_MODE_], mode);
	CHECK_EQ(stats->nla_len - NLA_HDRLEN, 38 * 8);
	memcpy(&first, (const char *)stats + NLA_HDRLEN, sizeof(first));
	/* The first counter slot holds the number of slots, 38 here, in agreement with the 38 * 8 =
	   304 bytes checked above. The ICMPv6 block starts with its own count in the same way. */
	CHECK_EQ(first, 38ULL);
	memcpy(&first, (const char *)icmp + NLA_HDRLEN, sizeof(first));
	CHECK_EQ(first, 7ULL);
	CHECK_EQ(*((const unsigned char *)gen + NLA_HDRLEN), mode);
}

/* IPv6's share of links: a dump of the IPv6 family lists the loopback
 * device's IPv6 record alone; the generation mode is set through the
 * family's link attributes and read back from a plain link get; a token
 * on the loopback device, stable privacy without a secret, an unknown
 * mode, the learnt MTU and an empty block are refused. */
static void test_inet6_link(void)
{
	/* A socket of its own keeps these replies apart from those that the other tests read from the
	   shared one. */
	int fd = nl_route_socket(0);
	static char buf[32768];
	struct link_req r;
	char msg[128];

	CHECK(fd >= 0);
	init_link_req(&r, RTM_GETLINK_, NLM_F_DUMP, 40);
	r.ifm.ifi_family = AF_INET6;
	send_link_req(fd, &r);
	int links = 0, done = 0;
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
			const struct ifinfomsg *ifm = NLMSG_DATA(nlh);
			CHECK_EQ(nlh->nlmsg_type, RTM_NEWLINK_);
			CHECK_EQ(ifm->ifi_family, AF_INET6);
			CHECK_EQ(ifm->ifi_index, 1);
			CHECK_EQ(attr_u32(nlh, IFLA_MTU), 65536);
			/* Down: the state reported is down whatever was set. */
			CHECK_EQ(attr_u8(nlh, IFLA_OPERSTATE), IF_OPER_DOWN);
			CHECK(find_attr(nlh, IFLA_LINK) == NULL);
			/* The family dump carries the IPv6 block directly in IFLA_PROTINFO, while the plain
			   get further down nests it in IFLA_AF_SPEC under AF_INET6. check_inet6_block reads
			   both, expecting mode 0 here and 3 after the change. */
			const struct nlattr *pi = find_attr(nlh, IFLA_PROTINFO);
			CHECK(pi != NULL);
			if (pi)
				check_inet6_block(pi, 0);
			links++;
		}
	}
	CHECK_EQ(links, 1);

	unsigned char mode = 3;
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 41);
	r.ifm.ifi_index = 1;
	put_nested(&r.nlh, IFLA_AF_SPEC, AF_INET6, IFLA_INET6_ADDR_GEN_MODE, &mode, 1);
	CHECK_EQ(nl_request_msg(fd, &r.nlh, msg, sizeof(msg)), 0);

	init_link_req(&r, RTM_GETLINK_, 0, 42);
	r.ifm.ifi_index = 1;
	send_link_req(fd, &r);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == RTM_NEWLINK_);
	const struct nlattr *spec = n > 0 ? find_attr(nlh, IFLA_AF_SPEC) : NULL;
	CHECK(spec != NULL);
	if (spec) {
		const struct nlattr *v6 = nl_find_attr((const char *)spec + NLA_HDRLEN, spec->nla_len - NLA_HDRLEN, AF_INET6);
		CHECK(v6 != NULL);
		if (v6)
			check_inet6_block(v6, 3);
	}

	/* Each row is one attribute sent in its own request, and all must end in -EINVAL. An empty msg
	   means that the kernel's text is not compared. The learnt MTU's bytes 0, 5, 0, 0 are 0x500,
	   or 1280, in little-endian order. */
	static const struct {
		unsigned short type;
		unsigned char data[16];
		unsigned short len;
		const char *msg;
	} refused[] = {
		{IFLA_INET6_TOKEN, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16, "ipv6: Device is loopback"},
		{IFLA_INET6_ADDR_GEN_MODE, {2}, 1, ""},
		{IFLA_INET6_ADDR_GEN_MODE, {4}, 1, ""},
		{IFLA_INET6_RA_MTU, {0, 5, 0, 0}, 4, "IFLA_INET6_RA_MTU can not be set"},
		{IFLA_INET6_UNSPEC, {0}, 0, ""},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 50 + i);
		r.ifm.ifi_index = 1;
		put_nested(&r.nlh, IFLA_AF_SPEC, AF_INET6, refused[i].type, refused[i].data, refused[i].len);
		CHECK_EQ(nl_request_msg(fd, &r.nlh, msg, sizeof(msg)), -EINVAL);
		if (refused[i].msg[0] && strcmp(msg, refused[i].msg) != 0) {
			fprintf(stderr, "refusal %u said \"%s\"\n", i, msg);
			CHECK(0);
		}
	}
	close(fd);
}

/* The next RTM_NEWLINK a listener hears. */
static void expect_notice(int listener, unsigned int flags_set, unsigned int change)
{
	static char buf[8192];
	/* Takes just the oldest queued message, so notices of an earlier change must be drained first.
	   flags_set and change name bits that have to be present; others may be set as well, and a
	   change of 0 accepts anything. */
	int n = recv(listener, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;

	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0)
		return;
	CHECK_EQ(nlh->nlmsg_type, RTM_NEWLINK_);
	struct ifinfomsg *ifm = NLMSG_DATA(nlh);
	CHECK_EQ(ifm->ifi_index, 1);
	CHECK_EQ(ifm->ifi_flags & flags_set, flags_set);
	CHECK_EQ(ifm->ifi_change & change, change);
}

static void drain(int fd)
{
	char buf[8192];

	/* One change may queue more than one notice. Reading without waiting until nothing is left
	   keeps the extra ones from being taken for the next change's notice. */
	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
}

static void test_setlink(int fd, int listener)
{
	struct link_req r;

	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 10);
	r.ifm.ifi_index = 1;
	r.ifm.ifi_flags = IFF_UP_;
	/* ifi_change is the mask of flags to alter, so the request touches IFF_UP and leaves the
	   others alone. */
	r.ifm.ifi_change = IFF_UP_;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 10), 0);
	expect_notice(listener, IFF_UP_ | IFF_RUNNING_, IFF_UP_);
	drain(listener);

	/* This MTU stays in force: test_getlink_by_name, test_busybox_ip and the first MTU read in
	   test_sysfs all expect 1000. */
	unsigned int mtu = 1000;
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 11);
	r.ifm.ifi_index = 1;
	nl_put_attr(&r.nlh, IFLA_MTU, &mtu, sizeof(mtu));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 11), 0);
	expect_notice(listener, IFF_UP_, 0);
	drain(listener);

	/* Out of the attribute's range, a device named that is not there,
	 * and an attribute requests may not carry. */
	unsigned int qlen = 40000;
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 12);
	r.ifm.ifi_index = 1;
	nl_put_attr(&r.nlh, IFLA_TXQLEN, &qlen, sizeof(qlen));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 12), -ERANGE);
	/* The index stays 0, so the device is looked up by the name in the request. The length 8
	   includes the name's terminating zero. */
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 13);
	nl_put_attr(&r.nlh, IFLA_IFNAME, "nosuch0", 8);
	nl_put_attr(&r.nlh, IFLA_MTU, &mtu, sizeof(mtu));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 13), -ENODEV);
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 14);
	nl_put_attr(&r.nlh, IFLA_PERM_ADDRESS, "\0\0\0\0\0\0", 6);
	r.ifm.ifi_index = 1;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 14), -EINVAL);
}

static void test_getlink_by_name(int fd)
{
	struct link_req r;
	static char buf[8192];

	/* No acknowledgement is asked for, so the link message is the only reply and nothing is left
	   on fd for the next ack_of to trip over. */
	init_link_req(&r, RTM_GETLINK_, 0, 20);
	nl_put_attr(&r.nlh, IFLA_IFNAME, "lo", 3);
	send_link_req(fd, &r);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n > 0) {
		CHECK_EQ(nlh->nlmsg_seq, 20);
		/* Up, with carrier, in the state nobody ever reported. */
		check_lo(nlh, IFF_UP_ | IFF_LOOPBACK_ | IFF_RUNNING_ | IFF_LOWER_UP_, 1000, IF_OPER_UNKNOWN);
	}
	init_link_req(&r, RTM_GETLINK_, NLM_F_ACK, 21);
	r.ifm.ifi_index = 77;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 21), -ENODEV);
}

/* Returns the number of bytes written or a negative error number, so a success is compared with
   the length of the text and not with the value stored. */
static int sysfs_write(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "/tmp/rtnl-sys/class/net/lo/%s", file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	/* errno is saved before close, which could overwrite it. */
	int err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

/* Always leaves a terminated string in out, empty if the file can't be opened or read. The error
   number is lost, so checks for a particular read error open the file themselves. */
static void sysfs_read(const char *file, char *out, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "/tmp/rtnl-sys/class/net/lo/%s", file);
	int fd = open(path, O_RDONLY);
	int n = fd < 0 ? -1 : (int)read(fd, out, size - 1);
	out[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
}

/* The same device through its sysfs directory: settings written there
 * are the ones routing netlink reports, refused values are refused. */
static void test_sysfs(void)
{
	char buf[300];
	struct stat st;

	mkdir("/tmp/rtnl-sys", 0755);
	CHECK_EQ(mount("sysfs", "/tmp/rtnl-sys", "sysfs", 0, NULL), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/statistics/rx_nohandler", &st), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	/* One directory per queue: lo has one of each. */
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues/rx-0", &st), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues/tx-1", &st), -1);
	sysfs_read("queues/tx-0/tx_timeout", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	sysfs_read("queues/tx-0/tx_maxrate", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/tx_maxrate", "100"), -EOPNOTSUPP);
	/* A single-queue device has no traffic class to tell. */
	int fd = open("/tmp/rtnl-sys/class/net/lo/queues/tx-0/traffic_class", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), ENOENT);
	close(fd);
	/* Nor processor steering, but steering by receive queue still works. */
	fd = open("/tmp/rtnl-sys/class/net/lo/queues/tx-0/xps_cpus", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), ENOENT);
	close(fd);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_cpus", "1"), -ENOENT);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	/* The text is a mask of receive queues, so "1" selects rx-0. The expected 1 is the byte count;
	   the mask is confirmed by the read that follows and then put back to 0. */
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "1"), 1);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "0"), 1);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "x"), -EINVAL);

	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1000\n") == 0);
	/* The file takes hexadecimal too: 0x5dc is 5 * 256 + 13 * 16 + 12 = 1500, and the 5 is the
	   length of the text. */
	CHECK_EQ(sysfs_write("mtu", "0x5dc"), 5);
	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1500\n") == 0);
	CHECK_EQ(sysfs_write("mtu", "1400\n"), 5);
	/* The read after this refusal must still give 1400, showing that a bad value leaves the old
	   setting in place. */
	CHECK_EQ(sysfs_write("mtu", "abc"), -EINVAL);
	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1400\n") == 0);

	sysfs_read("operstate", buf, sizeof(buf));
	CHECK(strcmp(buf, "unknown\n") == 0);
	sysfs_read("carrier", buf, sizeof(buf));
	CHECK(strcmp(buf, "1\n") == 0);
	sysfs_read("broadcast", buf, sizeof(buf));
	CHECK(strcmp(buf, "00:00:00:00:00:00\n") == 0);

	sysfs_read("ifalias", buf, sizeof(buf));
	CHECK(strcmp(buf, "") == 0);
	/* Nine bytes with the newline. The alias must read back with exactly one newline, neither lost
	   nor doubled. */
	CHECK_EQ(sysfs_write("ifalias", "the loop\n"), 9);
	sysfs_read("ifalias", buf, sizeof(buf));
	CHECK(strcmp(buf, "the loop\n") == 0);

	/* The limit is the largest signed 32-bit integer: 2147483648 is one too many, while 2147483647
	   is accepted and returns its 10 digits. */
	CHECK_EQ(sysfs_write("napi_defer_hard_irqs", "2147483648"), -ERANGE);
	CHECK_EQ(sysfs_write("napi_defer_hard_irqs", "2147483647"), 10);
	CHECK_EQ(sysfs_write("threaded", "2"), -EOPNOTSUPP);
	CHECK_EQ(sysfs_write("netdev_group", "7"), 1);
	sysfs_read("netdev_group", buf, sizeof(buf));
	CHECK(strcmp(buf, "7\n") == 0);
	/* Holds only while no test has sent traffic over lo in this namespace. */
	sysfs_read("statistics/tx_packets", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	umount("/tmp/rtnl-sys");
}

/* What busybox's ip prints of the links. */
static void test_busybox_ip(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		/* busybox chooses its applet by the first argument, here "ip". If the program can't be
		   run, the exit status 127 fails the check in the parent. */
		execl("/bin/busybox", "ip", "link", "show", (char *)NULL);
		_exit(127);
	}
	/* The parent's copy of the write end must go, or the read loop below would never see the end
	   of the output. */
	close(p[1]);
	char out[1024] = "";
	int len = 0, n;
	/* The output is read before waiting for the child, so the child isn't left blocked on a full
	   pipe while the parent waits. At most 1023 bytes are kept, leaving room for the terminator. */
	while (len < (int)sizeof(out) - 1 && (n = read(p[0], out + len, sizeof(out) - 1 - len)) > 0)
		len += n;
	out[len] = 0;
	close(p[0]);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strstr(out, "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1000") != NULL);
	CHECK(strstr(out, "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00") != NULL);
	if (!strstr(out, "1: lo:"))
		fprintf(stderr, "ip link printed: %s\n", out);
}

static void run_tests(void)
{
	int fd = route_socket(0);
	/* Group number n is bit n - 1 of the mask. The listener has to join before test_setlink,
	   because notices sent earlier would not reach it. */
	int listener = route_socket(1 << (RTNLGRP_LINK - 1));
	/* The order matters, since the tests share one device. The two dumps need lo down with an MTU
	   of 65536, test_setlink brings it up with 1000, the get and busybox expect that state, and
	   test_sysfs comes last because it changes the MTU again. */
	test_dump(fd);
	test_inet6_link();
	test_setlink(fd, listener);
	test_getlink_by_name(fd);
	test_busybox_ip();
	test_sysfs();
	close(fd);
	close(listener);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
