/* Neighbour entries and tables over routing netlink, on the IPv6 table and
 * the loopback device: the add/delete/get errors, replace and exclusive
 * semantics, proxy entries, notifications to RTNLGRP_NEIGH, a dump of 201
 * entries that resumes across buffers, and the table settings changed
 * through RTM_SETNEIGHTBL and through /proc/sys/net/ipv6/neigh/default,
 * each seen by the other; table-wide values stay the initial namespace's. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <uapi/korvu/neighbour.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define LO 1
#define DFLT "/proc/sys/net/ipv6/neigh/default/"

static int nl_open(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl me = {.nl_family = AF_NETLINK};
	struct timeval tv = {.tv_sec = 20};

	CHECK(fd >= 0);
	CHECK(bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

static unsigned int seq = 100;

/* Sends a request and returns the error of its acknowledgement; a reply
 * message (a get) is copied to reply when given. */
static int transact(int fd, struct nlmsghdr *req, void *reply, size_t reply_size)
{
	static char buf[16384];

	req->nlmsg_seq = ++seq;
	req->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
	if (send(fd, req, req->nlmsg_len, 0) != (ssize_t)req->nlmsg_len)
		return 1000;
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n <= 0)
			return 1001;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_seq != seq)
				continue;
			if (h->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
			if (reply && h->nlmsg_len <= reply_size)
				memcpy(reply, h, h->nlmsg_len);
		}
	}
}

struct neigh_req {
	struct nlmsghdr nlh;
	struct ndmsg ndm;
	char attrs[256];
};

static void in6(uint8_t out[16], unsigned int low)
{
	memset(out, 0, 16);
	out[0] = 0xfe;
	out[1] = 0x80;
	out[14] = low >> 8;
	out[15] = low & 0xff;
}

static void neigh_msg(struct neigh_req *r, int type, int flags, int family, int ifindex, int state, int ndm_flags)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndmsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = flags;
	r->ndm.ndm_family = family;
	r->ndm.ndm_ifindex = ifindex;
	r->ndm.ndm_state = state;
	r->ndm.ndm_flags = ndm_flags;
}

static const uint8_t MAC_A[6] = {2, 0, 0, 0, 0, 0xa}, MAC_B[6] = {2, 0, 0, 0, 0, 0xb};

/* Adds (or with NLM_F_REPLACE and such, changes) an entry fe80::low. */
static int add(int fd, unsigned int low, int flags, int state, const uint8_t *mac)
{
	struct neigh_req r;
	uint8_t a[16];

	in6(a, low);
	neigh_msg(&r, RTM_NEWNEIGH, flags, AF_INET6, LO, state, 0);
	nl_put_attr(&r.nlh, NDA_DST, a, 16);
	if (mac)
		nl_put_attr(&r.nlh, NDA_LLADDR, mac, 6);
	return transact(fd, &r.nlh, NULL, 0);
}

/* Gets fe80::low on lo: 0 with its link-layer address and reference count
 * (as the get reports it), or the error. */
static int get(int fd, unsigned int low, uint8_t mac[6], unsigned int *refcnt)
{
	static char reply[1024];
	struct neigh_req r;
	uint8_t a[16];
	int err;

	in6(a, low);
	neigh_msg(&r, RTM_GETNEIGH, 0, AF_INET6, LO, 0, 0);
	nl_put_attr(&r.nlh, NDA_DST, a, 16);
	memset(reply, 0, sizeof(reply));
	err = transact(fd, &r.nlh, reply, sizeof(reply));
	if (err)
		return err;
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	if (h->nlmsg_type != RTM_NEWNEIGH)
		return 1002;
	const void *attrs = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct ndmsg));
	int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct ndmsg)));
	const struct nlattr *ll = nl_find_attr(attrs, alen, NDA_LLADDR);
	const struct nlattr *ci = nl_find_attr(attrs, alen, NDA_CACHEINFO);
	if (mac && ll)
		memcpy(mac, (char *)ll + NLA_HDRLEN, 6);
	if (refcnt && ci)
		*refcnt = ((struct nda_cacheinfo *)((char *)ci + NLA_HDRLEN))->ndm_refcnt;
	return 0;
}

static void check_errors(int fd)
{
	static const struct {
		const char *what;
		int family, ifindex, state, flags, dst_len, ext_flags, err;
	} cases[] = {
		{"no address", AF_INET6, LO, NUD_PERMANENT, 0, 0, -1, -EINVAL},
		{"no table for the family", AF_DECnet, LO, NUD_PERMANENT, 0, 4, -1, -EAFNOSUPPORT},
		{"address too short", AF_INET6, LO, NUD_PERMANENT, 0, 8, -1, -EINVAL},
		{"no such device", AF_INET6, 9999, NUD_PERMANENT, 0, 16, -1, -ENODEV},
		{"no device", AF_INET6, 0, NUD_PERMANENT, 0, 16, -1, -EINVAL},
		{"absent without create", AF_INET6, LO, NUD_PERMANENT, -1, 16, -1, -ENOENT},
		{"managed permanent", AF_INET6, LO, NUD_PERMANENT, 0, 16, NTF_EXT_MANAGED, -EINVAL},
		{"unknown extended flag", AF_INET6, LO, NUD_REACHABLE, 0, 16, 0x2, -EINVAL},
		{"managed proxy", AF_INET6, 0, 0, NTF_PROXY, 16, NTF_EXT_MANAGED, -EINVAL},
	};
	uint8_t a[32] = {0xfe, 0x80};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct neigh_req r;
		int nlflags = cases[i].flags == -1 ? 0 : NLM_F_CREATE;

		neigh_msg(&r, RTM_NEWNEIGH, nlflags, cases[i].family, cases[i].ifindex, cases[i].state,
			  cases[i].flags == -1 ? 0 : cases[i].flags);
		a[15] = 0x40 + i;
		if (cases[i].dst_len)
			nl_put_attr(&r.nlh, NDA_DST, a, cases[i].dst_len);
		if (cases[i].ext_flags >= 0) {
			uint32_t ext = cases[i].ext_flags;
			nl_put_attr(&r.nlh, NDA_FLAGS_EXT, &ext, 4);
		}
		int err = transact(fd, &r.nlh, NULL, 0);
		if (err != cases[i].err) {
			fprintf(stderr, "add, %s: %d, wanted %d\n", cases[i].what, err, cases[i].err);
			utest_failures++;
		}
	}
	/* Strict gets: a state in the header, an address one byte too long. */
	int on = 1;
	CHECK(setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on)) == 0);
	struct neigh_req r;
	neigh_msg(&r, RTM_GETNEIGH, 0, AF_INET6, LO, NUD_PERMANENT, 0);
	nl_put_attr(&r.nlh, NDA_DST, a, 16);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -EINVAL);
	neigh_msg(&r, RTM_GETNEIGH, 0, AF_INET6, LO, 0, 0);
	nl_put_attr(&r.nlh, NDA_DST, a, 17);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -EINVAL);
	on = 0;
	setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on));
}

/* Waits for a message of type about fe80::low on the monitor. */
static int heard(int mon, int type, unsigned int low)
{
	static char buf[8192];
	uint8_t a[16];

	in6(a, low);
	for (;;) {
		ssize_t n = recv(mon, buf, sizeof(buf), 0);

		if (n <= 0)
			return 0;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			const void *attrs = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct ndmsg));
			int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct ndmsg)));
			const struct nlattr *dst = nl_find_attr(attrs, alen, NDA_DST);

			if (h->nlmsg_type == type && dst && !memcmp((char *)dst + NLA_HDRLEN, a, 16))
				return 1;
		}
	}
}

/* Dumps the IPv6 neighbours (a request of only the family byte) and counts
 * each fe80::N, N < 1024, seen; returns the number of messages. */
static int dump(int counts[1024], int proxy, unsigned int *lo1_refcnt)
{
	static char buf[4096];
	/* A socket of its own that never read more than 4 KiB: the dump comes
	 * in parts that fit. */
	int fd = nl_open();
	struct {
		struct nlmsghdr nlh;
		struct ndmsg ndm;
	} req = {};
	int msgs = 0;

	memset(counts, 0, 1024 * sizeof(int));
	req.nlh.nlmsg_len = proxy ? NLMSG_LENGTH(sizeof(struct ndmsg)) : NLMSG_LENGTH(1);
	req.nlh.nlmsg_type = RTM_GETNEIGH;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nlh.nlmsg_seq = ++seq;
	req.ndm.ndm_family = AF_INET6;
	req.ndm.ndm_flags = proxy ? NTF_PROXY : 0;
	if (send(fd, &req, req.nlh.nlmsg_len, 0) < 0)
		msgs = -1;
	while (msgs >= 0) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			msgs = -1;
			break;
		}
		int done = 0;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE) {
				done = 1;
				break;
			}
			if (h->nlmsg_type == NLMSG_ERROR) {
				msgs = -2;
				break;
			}
			struct ndmsg *ndm = NLMSG_DATA(h);
			const void *attrs = (char *)ndm + NLMSG_ALIGN(sizeof(*ndm));
			int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ndm)));
			const struct nlattr *dst = nl_find_attr(attrs, alen, NDA_DST);
			const struct nlattr *ci = nl_find_attr(attrs, alen, NDA_CACHEINFO);
			CHECK(h->nlmsg_flags & NLM_F_MULTI);
			CHECK_EQ(!!(ndm->ndm_flags & NTF_PROXY), proxy);
			msgs++;
			if (!dst)
				continue;
			const uint8_t *a = (const uint8_t *)dst + NLA_HDRLEN;
			unsigned int low = a[14] << 8 | a[15];
			if (a[0] == 0xfe && a[1] == 0x80 && low < 1024)
				counts[low]++;
			if (low == 1 && ci && lo1_refcnt)
				*lo1_refcnt = ((struct nda_cacheinfo *)((char *)ci + NLA_HDRLEN))->ndm_refcnt;
		}
		if (done)
			break;
	}
	close(fd);
	return msgs;
}

/* /proc/net/stat/ndisc_cache: the header, then one line per possible
 * processor, each starting with the table's entry count. */
static void check_stat_file(unsigned int entries)
{
	static const char header[] =
		"entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
		"rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n";
	static char buf[8192];
	int fd = open("/proc/net/stat/ndisc_cache", O_RDONLY), lines = 0;
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;

	CHECK(n > 0);
	if (fd >= 0)
		close(fd);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strncmp(buf, header, strlen(header)));
	for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		unsigned int e = 0;
		CHECK_EQ(sscanf(line + 1, "%8x", &e), 1);
		CHECK_EQ(e, entries);
		lines++;
	}
	CHECK_EQ(lines, sysconf(_SC_NPROCESSORS_CONF));
}

static void check_entries(int fd)
{
	int mon = nl_open();
	unsigned int group = RTNLGRP_NEIGH, refcnt = 99;
	uint8_t mac[6];
	static int counts[1024];

	CHECK(setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0);

	CHECK_EQ(add(fd, 1, NLM_F_CREATE, NUD_PERMANENT, MAC_A), 0);
	CHECK(heard(mon, RTM_NEWNEIGH, 1));
	/* The bulk below would overrun the listener. */
	close(mon);
	CHECK_EQ(add(fd, 1, NLM_F_CREATE | NLM_F_EXCL, NUD_PERMANENT, MAC_B), -EEXIST);
	/* Without replace the address stays; with it, it changes. */
	CHECK_EQ(add(fd, 1, 0, NUD_PERMANENT, MAC_B), 0);
	CHECK_EQ(get(fd, 1, mac, &refcnt), 0);
	CHECK(!memcmp(mac, MAC_A, 6));
	/* The get's own lookup counts. */
	CHECK_EQ(refcnt, 1);
	CHECK_EQ(add(fd, 1, NLM_F_REPLACE, NUD_PERMANENT, MAC_B), 0);
	CHECK_EQ(get(fd, 1, mac, NULL), 0);
	CHECK(!memcmp(mac, MAC_B, 6));

	/* 201 entries over a 4 KiB buffer: each exactly once. */
	for (unsigned int i = 2; i <= 201; i++)
		CHECK_EQ(add(fd, i, NLM_F_CREATE, NUD_PERMANENT, MAC_A), 0);
	refcnt = 99;
	CHECK(dump(counts, 0, &refcnt) >= 201);
	for (unsigned int i = 1; i <= 201; i++)
		if (counts[i] != 1) {
			fprintf(stderr, "dump: fe80::%x seen %d times\n", i, counts[i]);
			utest_failures++;
			break;
		}
	CHECK_EQ(refcnt, 0);
	check_stat_file(201);

	/* An IPv6 proxy entry needs a device, whose solicited-node group it
	 * joins: without one it cannot be made (netlink reports any failure
	 * to make a proxy entry as ENOBUFS) and nothing is listed. */
	struct neigh_req r;
	uint8_t a[16];
	in6(a, 0x99);
	neigh_msg(&r, RTM_NEWNEIGH, NLM_F_CREATE, AF_INET6, 0, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a, 16);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -ENOBUFS);
	CHECK_EQ(dump(counts, 1, NULL), 0);

	/* An IPv4 proxy entry without a device is a wildcard, deleted only
	 * as one. */
	const uint8_t a4[4] = {192, 0, 2, 99};
	neigh_msg(&r, RTM_NEWNEIGH, NLM_F_CREATE, AF_INET, 0, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a4, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), 0);
	neigh_msg(&r, RTM_GETNEIGH, 0, AF_INET, 0, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a4, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), 0);
	neigh_msg(&r, RTM_DELNEIGH, 0, AF_INET, LO, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a4, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -ENOENT);
	neigh_msg(&r, RTM_DELNEIGH, 0, AF_INET, 0, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a4, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), 0);
	neigh_msg(&r, RTM_GETNEIGH, 0, AF_INET, 0, 0, NTF_PROXY);
	nl_put_attr(&r.nlh, NDA_DST, a4, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -ENOENT);

	/* Deleting an entry only the table holds removes it, and says so. */
	for (unsigned int i = 1; i <= 201; i++) {
		if (i == 201) {
			mon = nl_open();
			CHECK(setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0);
		}
		in6(a, i);
		neigh_msg(&r, RTM_DELNEIGH, 0, AF_INET6, LO, 0, 0);
		nl_put_attr(&r.nlh, NDA_DST, a, 16);
		CHECK_EQ(transact(fd, &r.nlh, NULL, 0), 0);
	}
	CHECK(heard(mon, RTM_DELNEIGH, 201));
	CHECK_EQ(get(fd, 1, NULL, NULL), -ENOENT);
	CHECK_EQ(dump(counts, 0, NULL), 0);
	close(mon);
}

struct tbl_req {
	struct nlmsghdr nlh;
	struct ndtmsg ndtm;
	char attrs[256];
};

static void tbl_msg(struct tbl_req *r, int family)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndtmsg));
	r->nlh.nlmsg_type = RTM_SETNEIGHTBL;
	r->ndtm.ndtm_family = family;
	nl_put_attr(&r->nlh, NDTA_NAME, "ndisc_cache", 12);
}

/* Sets one attribute of the default set: 0 or the error. */
static int set_parm(int fd, int family, int type, const void *v, int len)
{
	struct tbl_req r;
	struct {
		struct nlattr nest;
		struct nlattr a;
		char v[8];
	} nest = {};

	tbl_msg(&r, family);
	nest.a.nla_len = NLA_HDRLEN + len;
	nest.a.nla_type = type;
	memcpy(nest.v, v, len);
	nest.nest.nla_type = NDTA_PARMS;
	nest.nest.nla_len = NLA_HDRLEN + NLA_ALIGN(nest.a.nla_len);
	memcpy((char *)&r.nlh + NLMSG_ALIGN(r.nlh.nlmsg_len), &nest, nest.nest.nla_len);
	r.nlh.nlmsg_len = NLMSG_ALIGN(r.nlh.nlmsg_len) + nest.nest.nla_len;
	return transact(fd, &r.nlh, NULL, 0);
}

struct tbl_view {
	int found;
	uint32_t thresh1, qlen_bytes, qlen;
	uint64_t retrans_ms;
	struct ndt_config cfg;
};

/* Reads the "ndisc_cache" message of a table dump. */
static void tbl_dump(int fd, struct tbl_view *v)
{
	static char buf[16384];
	struct {
		struct nlmsghdr nlh;
		struct ndtmsg ndtm;
	} req = {};

	memset(v, 0, sizeof(*v));
	req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndtmsg));
	req.nlh.nlmsg_type = RTM_GETNEIGHTBL;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nlh.nlmsg_seq = ++seq;
	if (send(fd, &req, req.nlh.nlmsg_len, 0) < 0)
		return;
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
				return;
			const void *attrs = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct ndtmsg));
			int alen = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct ndtmsg)));
			const struct nlattr *name = nl_find_attr(attrs, alen, NDTA_NAME);
			const struct nlattr *cfg = nl_find_attr(attrs, alen, NDTA_CONFIG);
			const struct nlattr *t1 = nl_find_attr(attrs, alen, NDTA_THRESH1);
			const struct nlattr *parms = nl_find_attr(attrs, alen, NDTA_PARMS);
			if (h->nlmsg_type != RTM_NEWNEIGHTBL || !name || strcmp((char *)name + NLA_HDRLEN, "ndisc_cache") ||
			    !cfg)
				continue;
			v->found++;
			memcpy(&v->cfg, (char *)cfg + NLA_HDRLEN, sizeof(v->cfg));
			if (t1)
				memcpy(&v->thresh1, (char *)t1 + NLA_HDRLEN, 4);
			if (parms) {
				const void *p = (char *)parms + NLA_HDRLEN;
				int plen = parms->nla_len - NLA_HDRLEN;
				const struct nlattr *a;
				if ((a = nl_find_attr(p, plen, NDTPA_QUEUE_LENBYTES)))
					memcpy(&v->qlen_bytes, (char *)a + NLA_HDRLEN, 4);
				if ((a = nl_find_attr(p, plen, NDTPA_QUEUE_LEN)))
					memcpy(&v->qlen, (char *)a + NLA_HDRLEN, 4);
				if ((a = nl_find_attr(p, plen, NDTPA_RETRANS_TIME)))
					memcpy(&v->retrans_ms, (char *)a + NLA_HDRLEN, 8);
			}
		}
	}
}

static long dflt(const char *name)
{
	char path[128], buf[64];
	int fd, n;

	snprintf(path, sizeof(path), DFLT "%s", name);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1000000;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return strtol(buf, NULL, 10);
}

static int set_dflt(const char *name, const char *v)
{
	char path[128];

	snprintf(path, sizeof(path), DFLT "%s", name);
	return utest_write_file(path, v);
}

static void check_table(int fd)
{
	struct tbl_view v;
	uint32_t u32v;
	uint64_t u64v;

	/* Earlier programs may have written these settings back (the packet
	 * view rounds down): both interfaces must agree, whatever they are. */
	long qlen_bytes = dflt("unres_qlen_bytes"), retrans_ms = dflt("retrans_time_ms");
	long interval_ms = dflt("interval_probe_time_ms"), thresh1 = dflt("gc_thresh1");
	char text[32];

	tbl_dump(fd, &v);
	CHECK_EQ(v.found, 1);
	CHECK_EQ(v.cfg.ndtc_key_len, 16);
	CHECK_EQ(v.thresh1, thresh1);
	CHECK_EQ(v.qlen_bytes, qlen_bytes);
	CHECK_EQ(v.retrans_ms, retrans_ms);

	/* A packet count through netlink, read back in bytes everywhere. */
	u32v = 3;
	CHECK_EQ(set_parm(fd, 0, NDTPA_QUEUE_LEN, &u32v, 4), 0);
	tbl_dump(fd, &v);
	CHECK_EQ(v.qlen_bytes, 6270);
	CHECK_EQ(v.qlen, 3);
	CHECK_EQ(dflt("unres_qlen_bytes"), 6270);
	CHECK_EQ(dflt("unres_qlen"), 3);

	/* And the other way: sysctl writes seen by the table dump. */
	CHECK_EQ(set_dflt("unres_qlen_bytes", "5000"), 0);
	CHECK_EQ(dflt("unres_qlen"), 2);
	CHECK_EQ(set_dflt("retrans_time_ms", "2000"), 0);
	/* IPv6's retrans_time counts the kernel's 250 jiffies a second. */
	CHECK_EQ(dflt("retrans_time"), 500);
	tbl_dump(fd, &v);
	CHECK_EQ(v.retrans_ms, 2000);
	CHECK_EQ(v.qlen_bytes, 5000);
	CHECK_EQ(set_dflt("interval_probe_time_ms", "0"), EINVAL);
	CHECK_EQ(set_dflt("interval_probe_time_ms", "1"), 0);
	CHECK_EQ(dflt("interval_probe_time_ms"), 4);
	CHECK_EQ(set_dflt("gc_thresh1", "256"), 0);
	tbl_dump(fd, &v);
	CHECK_EQ(v.thresh1, 256);

	/* Netlink's own bounds and names. */
	u64v = 0;
	CHECK_EQ(set_parm(fd, 0, NDTPA_INTERVAL_PROBE_TIME_MS, &u64v, 8), -ERANGE);
	u32v = 3;
	CHECK_EQ(set_parm(fd, AF_INET, NDTPA_QUEUE_LEN, &u32v, 4), -ENOENT);
	struct tbl_req r;
	tbl_msg(&r, 0);
	u32v = 128;
	nl_put_attr(&r.nlh, NDTA_THRESH1, &u32v, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), 0);
	CHECK_EQ(dflt("gc_thresh1"), 128);

	/* Put the settings back for whatever runs next. */
	snprintf(text, sizeof(text), "%ld", qlen_bytes);
	CHECK_EQ(set_dflt("unres_qlen_bytes", text), 0);
	snprintf(text, sizeof(text), "%ld", retrans_ms);
	CHECK_EQ(set_dflt("retrans_time_ms", text), 0);
	snprintf(text, sizeof(text), "%ld", interval_ms);
	CHECK_EQ(set_dflt("interval_probe_time_ms", text), 0);
	snprintf(text, sizeof(text), "%ld", thresh1);
	CHECK_EQ(set_dflt("gc_thresh1", text), 0);
}

/* In another namespace the table is listed, its table-wide values are not
 * its to change, and its default set is not the initial namespace's. */
static int child(void)
{
	struct tbl_view v;
	uint32_t u32v = 2048;
	struct tbl_req r;

	if (unshare(CLONE_NEWNET))
		return 1;
	int fd = nl_open();
	tbl_dump(fd, &v);
	CHECK_EQ(v.found, 1);
	tbl_msg(&r, 0);
	nl_put_attr(&r.nlh, NDTA_THRESH3, &u32v, 4);
	CHECK_EQ(transact(fd, &r.nlh, NULL, 0), -ENOENT);
	u32v = 3;
	CHECK_EQ(set_parm(fd, 0, NDTPA_QUEUE_LEN, &u32v, 4), -ENOENT);
	CHECK_EQ(add(fd, 1, NLM_F_CREATE, NUD_PERMANENT, MAC_A), 0);
	CHECK_EQ(get(fd, 1, NULL, NULL), 0);
	close(fd);
	return utest_result();
}

int main(int argc, char **argv)
{
	utest_need_proc();
	if (argc > 1 && !strcmp(argv[1], "child"))
		return child();

	int fd = nl_open();
	check_errors(fd);
	check_entries(fd);
	check_table(fd);
	close(fd);

	int status = utest_run_self(argv[0], "child");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return utest_result();
}
