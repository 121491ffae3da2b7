/* Helpers shared by the netlink test programs: appending an attribute to
 * a request being built and finding one in a received stream. */
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "utest.h"

/* Appends an attribute after the message's current end; the caller's
 * buffer holds the room. */
static inline void nl_put_attr(struct nlmsghdr *nlh, unsigned short type, const void *data, unsigned short len)
{
	struct nlattr *a = (struct nlattr *)((char *)nlh + NLMSG_ALIGN(nlh->nlmsg_len));
	a->nla_len = NLA_HDRLEN + len;
	a->nla_type = type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	nlh->nlmsg_len = NLMSG_ALIGN(nlh->nlmsg_len) + NLA_ALIGN(a->nla_len);
}

/* The attribute of a type in a stream, or NULL. */
static inline const struct nlattr *nl_find_attr(const void *head, int len, int type)
{
	const struct nlattr *a = head;
	while (len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len) {
		if ((a->nla_type & NLA_TYPE_MASK) == type)
			return a;
		len -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return NULL;
}

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* A routing socket joined to groups, with extended acknowledgements that
 * carry the request's header alone; -1 on failure. */
static inline int nl_route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };
	int one = 1;

	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)))
		return -1;
	setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
	setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
	return fd;
}

/* Sends a request and returns its acknowledgement's error (1 when none
 * came); the extended acknowledgement's message lands in msg. */
static inline int nl_request_msg(int fd, const struct nlmsghdr *r, char *msg, int msglen)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[8192];

	msg[0] = 0;
	if (sendto(fd, r, r->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)) != (int)r->nlmsg_len)
		return 1;
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n) || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	struct nlmsgerr *e = NLMSG_DATA(nlh);
	if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
		const char *tlv = (const char *)e + sizeof(*e);
		int len = (int)nlh->nlmsg_len - (int)(tlv - (const char *)nlh);
		const struct nlattr *m = nl_find_attr(tlv, len, NLMSGERR_ATTR_MSG);
		if (m)
			snprintf(msg, msglen, "%s", (const char *)m + NLA_HDRLEN);
	}
	return e->error;
}

/* Runs busybox with argv, its output in out; the exit status, or 128
 * when it did not exit. */
static inline int busybox_output(const char *const argv[], char *out, int size)
{
	int p[2];
	if (pipe(p))
		return 128;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		execv("/bin/busybox", (char *const *)argv);
		_exit(127);
	}
	close(p[1]);
	int len = 0, n;
	while (len < size - 1 && (n = read(p[0], out + len, size - 1 - len)) > 0)
		len += n;
	out[len] = 0;
	close(p[0]);
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return 128;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* Runs body in a child with a network namespace of its own, so nothing
 * it configures outlives it; the child's failures fail the program. The
 * program defines _GNU_SOURCE for unshare. */
static inline int utest_in_new_netns(void (*body)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(100);
		body();
		_exit(utest_result());
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return utest_result();
}

/* Runs busybox with argv, its output in out, and shows that output when
 * it fails; the exit status. */
static inline int busybox_run(const char *const argv[], char *out, int size)
{
	int status = busybox_output(argv, out, size);
	if (status)
		fprintf(stderr, "busybox %s %s: %d: %s\n", argv[0], argv[1], status, out);
	return status;
}

/* busybox ip with its words in one string, split at spaces:
 * ip_cmd("addr add 10.0.0.1/24 dev nk0"). */
static inline int ip_cmd(const char *words)
{
	char buf[256];
	const char *argv[24] = {"ip"};
	int argc = 1;
	snprintf(buf, sizeof(buf), "%s", words);
	for (char *w = strtok(buf, " "); w && argc < 23; w = strtok(NULL, " "))
		argv[argc++] = w;
	argv[argc] = NULL;
	char out[512];
	return busybox_run(argv, out, sizeof(out));
}

/* Waits up to a second until the IPv6 address (text, a "/len" suffix
 * allowed) is listed in /proc/net/if_inet6 without the tentative flag:
 * even with duplicate detection off, an address turns usable only once
 * its detection work has run. 0 when it did. */
static inline int ipv6_addr_settle(const char *text)
{
	char addr[64], want[33], line[160];
	struct in6_addr a;
	snprintf(addr, sizeof(addr), "%s", text);
	char *slash = strchr(addr, '/');
	if (slash)
		*slash = 0;
	if (inet_pton(AF_INET6, addr, &a) != 1)
		return -1;
	for (int i = 0; i < 16; i++)
		snprintf(want + 2 * i, 3, "%02x", a.s6_addr[i]);
	for (int tries = 0; tries < 50; tries++) {
		FILE *f = fopen("/proc/net/if_inet6", "r");
		int settled = 0;
		while (f && fgets(line, sizeof(line), f)) {
			char hex[33];
			unsigned int idx, plen, scope, flags;
			if (sscanf(line, "%32s %x %x %x %x", hex, &idx, &plen, &scope, &flags) == 5 && !strcmp(hex, want) &&
			    !(flags & 0x40))
				settled = 1;
		}
		if (f)
			fclose(f);
		if (settled)
			return 0;
		usleep(20000);
	}
	return -1;
}

/* One byte of a handshake between the two sides of a test: the byte, or
 * -1 at the end of the pipe. */
static inline int wait_byte(int fd)
{
	char c;
	return read(fd, &c, 1) == 1 ? c : -1;
}

/* A receive that waits at most ms milliseconds, so that a lost datagram
 * fails the check instead of hanging the run: recvfrom's result, or -1
 * with ETIMEDOUT. from may be NULL. */
static inline int recv_within(int fd, void *buf, int len, int flags, struct sockaddr_in *from, int ms)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	socklen_t flen = sizeof(*from);

	if (poll(&pfd, 1, ms) != 1) {
		errno = ETIMEDOUT;
		return -1;
	}
	return recvfrom(fd, buf, len, flags | MSG_DONTWAIT, (struct sockaddr *)from, from ? &flen : NULL);
}

/* A peer in a network namespace of its own, in a child, joined to this
 * one by a netkit pair: this side's end is "nka", the peer's "nk0" (or the
 * names nk_pair_start_named is given). nk_pair_start
 * leaves nka down and unaddressed for the caller to configure; the peer
 * runs once the caller calls nk_pair_go, with the pipes to and from this
 * side, and its failures fail the program at nk_pair_end. */
struct nk_pair {
	pid_t pid;
	char here[16];
	int to_peer;
	int from_peer;
};

/* Creates the netkit pair name/peer in mode (NETKIT_L2 or NETKIT_L3)
 * through netlink (busybox ip names neither the mode nor the peer): 0 or
 * the request's error. */
static inline int nk_create_pair(const char *name, const char *peer, unsigned int mode)
{
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		char attrs[256];
	} r;
	struct ifinfomsg peer_ifm;
	char msg[128];
	int fd = nl_route_socket(0), err;

	if (fd < 0)
		return -1;
	/* The whole request, not its header alone, is where attributes go. */
	struct nlmsghdr *nlh = (struct nlmsghdr *)(void *)&r;
	memset(&r, 0, sizeof(r));
	memset(&peer_ifm, 0, sizeof(peer_ifm));
	r.nlh.nlmsg_type = RTM_NEWLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(r.ifm));
	/* Names fixed in size, so that the request's room is plain. */
	char here[16] = {0}, there[16] = {0};
	snprintf(here, sizeof(here), "%s", name);
	snprintf(there, sizeof(there), "%s", peer);
	nl_put_attr(nlh, IFLA_IFNAME, here, sizeof(here));
	struct nlattr *li = (struct nlattr *)((char *)&r + r.nlh.nlmsg_len);
	nl_put_attr(nlh, IFLA_LINKINFO, NULL, 0);
	nl_put_attr(nlh, IFLA_INFO_KIND, "netkit", 7);
	struct nlattr *data = (struct nlattr *)((char *)&r + r.nlh.nlmsg_len);
	nl_put_attr(nlh, IFLA_INFO_DATA, NULL, 0);
	nl_put_attr(nlh, IFLA_NETKIT_MODE, &mode, 4);
	struct nlattr *pi = (struct nlattr *)((char *)&r + r.nlh.nlmsg_len);
	nl_put_attr(nlh, IFLA_NETKIT_PEER_INFO, &peer_ifm, sizeof(peer_ifm));
	nl_put_attr(nlh, IFLA_IFNAME, there, sizeof(there));
	pi->nla_len = (char *)&r + r.nlh.nlmsg_len - (char *)pi;
	data->nla_len = (char *)&r + r.nlh.nlmsg_len - (char *)data;
	li->nla_len = (char *)&r + r.nlh.nlmsg_len - (char *)li;
	err = nl_request_msg(fd, &r.nlh, msg, sizeof(msg));
	close(fd);
	return err;
}

/* As nk_pair_start, with this side's end here and the peer's there, in
 * mode. */
static inline void nk_pair_start_named(struct nk_pair *p, void (*peer)(int to_host, int from_host), const char *here,
				       const char *there, unsigned int mode)
{
	int up[2], down[2];
	char pid[16];

	snprintf(p->here, sizeof(p->here), "%s", here);
	CHECK_EQ(pipe(up), 0);
	CHECK_EQ(pipe(down), 0);
	p->pid = fork();
	if (p->pid == 0) {
		utest_failures = 0;
		close(up[0]);
		close(down[1]);
		if (unshare(CLONE_NEWNET))
			_exit(100);
		if (write(up[1], "n", 1) != 1 || wait_byte(down[0]) != 'd')
			_exit(101);
		peer(up[1], down[0]);
		_exit(utest_result());
	}
	close(up[1]);
	close(down[0]);
	p->to_peer = down[1];
	p->from_peer = up[0];
	CHECK_EQ(wait_byte(p->from_peer), 'n');
	snprintf(pid, sizeof(pid), "%d", (int)p->pid);
	const char *move[] = {"ip", "link", "set", there, "netns", pid, NULL};
	CHECK_EQ(nk_create_pair(here, there, mode), 0);
	char out[512];
	CHECK_EQ(busybox_run(move, out, sizeof(out)), 0);
}

/* As nk_pair_start_named with "nka" and "nk0", in layer-2 mode when l2 is
 * set. */
static inline void nk_pair_start_mode(struct nk_pair *p, void (*peer)(int to_host, int from_host), int l2)
{
	nk_pair_start_named(p, peer, "nka", "nk0", l2 ? NETKIT_L2 : NETKIT_L3);
}

static inline void nk_pair_start(struct nk_pair *p, void (*peer)(int to_host, int from_host))
{
	nk_pair_start_mode(p, peer, 0);
}

static inline void nk_pair_go(struct nk_pair *p) { CHECK_EQ(write(p->to_peer, "d", 1), 1); }

/* One end of a link made ready: dev gets the address addr (with its
 * prefix length) and goes up, and net ("default" or a prefix) is routed
 * through it. */
static inline void nk_end_up(const char *dev, const char *addr, const char *net)
{
	char cmd[96];

	snprintf(cmd, sizeof(cmd), "addr add %s dev %s", addr, dev);
	CHECK_EQ(ip_cmd(cmd), 0);
	snprintf(cmd, sizeof(cmd), "link set %s up", dev);
	CHECK_EQ(ip_cmd(cmd), 0);
	snprintf(cmd, sizeof(cmd), "route add %s dev %s", net, dev);
	CHECK_EQ(ip_cmd(cmd), 0);
}

/* From the C library's <net/if.h>, whose structures our uapi headers
 * already define. */
unsigned int if_nametoindex(const char *name);

static inline void nk_pair_end(struct nk_pair *p)
{
	int status;
	CHECK_EQ(waitpid(p->pid, &status, 0), p->pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The peer's namespace dies with its last process, and its end of
	 * the pair takes ours along, perhaps before we get to it: the
	 * device must be gone either way. */
	char del[32];
	snprintf(del, sizeof(del), "link del %s", p->here);
	if (ip_cmd(del) != 0)
		CHECK_EQ(if_nametoindex(p->here), 0u);
	close(p->to_peer);
	close(p->from_peer);
}

/* The value of counter name on the "prefix:" lines of a statistics file;
 * -1 when absent. */
static inline long long net_stat_of(const char *path, const char *prefix, const char *name)
{
	static char buf[16384];
	char want[32];
	char *names, *values;

	if (utest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	snprintf(want, sizeof(want), "%s:", prefix);
	names = strstr(buf, want);
	while (names && names != buf && names[-1] != '\n')
		names = strstr(names + 1, want);
	if (!names)
		return -1;
	values = strstr(names + 1, want);
	if (!values)
		return -1;
	/* Walk the two lines word by word together. */
	char *n = names + strlen(want), *v = values + strlen(want);
	for (;;) {
		while (*n == ' ')
			n++;
		while (*v == ' ')
			v++;
		if (*n == '\n' || !*n || *v == '\n' || !*v)
			return -1;
		int len = (int)strcspn(n, " \n");
		if (len == (int)strlen(name) && !strncmp(n, name, len))
			return strtoll(v, NULL, 10);
		n += len;
		v += strcspn(v, " \n");
	}
}

/* The Internet checksum of len bytes, an odd last byte padded with zero. */
static inline unsigned short inet_csum(const void *data, int len)
{
	const unsigned char *p = (const unsigned char *)data;
	unsigned int sum = 0;

	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned int)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (unsigned int)(p[len - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons((unsigned short)~sum);
}

/* An Ethernet frame for a packet socket to send on lo: all-zero link
 * addresses (loopback's own) and an IPv4 header of 20 bytes, TTL 64, its
 * checksum filled, before len bytes of payload. Addresses are in network
 * order, frag_off in host order (offset in 8-byte units, flags above).
 * The frame's length. */
static inline int ipv4_lo_frame(unsigned char *frame, unsigned int saddr, unsigned int daddr, int proto,
				unsigned short id, unsigned short frag_off, const void *payload, int len)
{
	unsigned char *ip = frame + 14;
	unsigned short tot = (unsigned short)(20 + len);

	memset(frame, 0, 14 + 20);
	frame[12] = 0x08;
	ip[0] = 0x45;
	ip[2] = (unsigned char)(tot >> 8);
	ip[3] = (unsigned char)tot;
	ip[4] = (unsigned char)(id >> 8);
	ip[5] = (unsigned char)id;
	ip[6] = (unsigned char)(frag_off >> 8);
	ip[7] = (unsigned char)frag_off;
	ip[8] = 64;
	ip[9] = (unsigned char)proto;
	memcpy(ip + 12, &saddr, 4);
	memcpy(ip + 16, &daddr, 4);
	unsigned short sum = inet_csum(ip, 20);
	memcpy(ip + 10, &sum, 2);
	memcpy(ip + 20, payload, (size_t)len);
	return 14 + 20 + len;
}

/* A generic netlink request: the headers and room for attributes. */
struct genl_req {
	struct nlmsghdr nlh;
	struct genlmsghdr g;
	unsigned char attrs[256];
};

static unsigned int genl_seq;

static inline void genl_req_init(struct genl_req *r, unsigned short family, unsigned char cmd, unsigned short flags)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
	r->nlh.nlmsg_type = family;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = ++genl_seq;
	r->g.cmd = cmd;
	r->g.version = 1;
}

static inline int genl_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK};

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	return fd;
}

/* Sends r and reads the first answer into buf: its length, the negative
 * error of an error message, or -1000 for no answer. */
static inline int genl_talk(int fd, struct genl_req *r, char *buf, int size)
{
	CHECK_EQ(send(fd, r, r->nlh.nlmsg_len, 0), (ssize_t)r->nlh.nlmsg_len);
	int n = recv(fd, buf, size, 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || !NLMSG_OK(nlh, n))
		return -1000;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	return n;
}

/* The attribute of a type among a generic netlink message's own. */
static inline const struct nlattr *genl_attr(const struct nlmsghdr *nlh, int type)
{
	const char *attrs = (const char *)NLMSG_DATA(nlh) + GENL_HDRLEN;
	return nl_find_attr(attrs, (int)nlh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN), type);
}

/* The id the controller gives the family of that name (0: none). */
static inline unsigned short genl_family_id(int fd, const char *name)
{
	static char buf[16384];
	struct genl_req r;
	unsigned short v = 0;

	genl_req_init(&r, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
	nl_put_attr(&r.nlh, CTRL_ATTR_FAMILY_NAME, name, (unsigned short)(strlen(name) + 1));
	int n = genl_talk(fd, &r, buf, sizeof(buf));
	CHECK(n > 0);
	if (n <= 0)
		return 0;
	const struct nlattr *id = genl_attr((const struct nlmsghdr *)buf, CTRL_ATTR_FAMILY_ID);
	CHECK(id != NULL);
	if (id)
		memcpy(&v, (const char *)id + NLA_HDRLEN, 2);
	return v;
}
