/* Labelled networking's configuration over generic netlink.
 * - NLBL_MGMT answers version 3 and the protocols 5, 3, 7 in that order;
 *   the unlabelled defaults of both families are listed, removed (the
 *   listing then fails with ENOENT) and added back.
 * - NLBL_CIPSOv4 adds a pass-through and a translated DOI, shows the
 *   translated one's single level pair and empty category list, lists
 *   both, and refuses a duplicate, six tags, no tag list, a wire level of
 *   256, a wire category of 65535 and the enumerated tag under
 *   translation; removing a DOI drops the mapping that named it, and a
 *   second removal gives ENOENT.
 * - NLBL_MGMT adds a CIPSO mapping and an IPv6 address mapping, lists
 *   them, and refuses half address pairs, a short address, a missing or
 *   unknown DOI and an IPv6 network for an IPv4 mapping.
 * - NLBL_CALIPSO refuses type 1, adds, shows, lists and removes type 2.
 * - NLBL_UNLBL shows the accept flag, refuses the value 2, refuses static
 *   labels without one complete address pair or with a 16-character
 *   interface name, and lists no default labels.
 * - Without CAP_NET_ADMIN the changes are refused with EPERM, the
 *   queries still answered. */
#define _GNU_SOURCE
#include <uapi/korvu/zaridave.h>

#include "nltest.h"
#include "utest.h"

/* Family ids that main looks up by name before any test runs. The kernel hands these numbers out
   when a family registers, so they cannot be constants; main runs no test if one of them is 0. */
static unsigned short f_mgmt, f_unlbl, f_cipso, f_calipso;
/* The one receive buffer of change, ask and dump_msgs. A pointer that find_msg, find_u32 or
   genl_attr returns points into it, so use it before the next request is sent. */
static char buf[65536];

/* A request being built, with a stack of its open nested attributes. depth is the next free slot
   of nest, so at most four may be open at once; cipso_add, the deepest user here, opens two. */
struct req {
	struct genl_req r;
	struct nlattr *nest[4];
	int depth;
};

/* The single request every helper works on. It stays as built after sending, so a second change()
   without start() repeats the same message; the tests use this to provoke EEXIST or ENOENT. */
static struct req q;

/* Begins a new request and must come before any put or nest. Resetting depth keeps a nest from an
   earlier request from being closed in this one. */
static void start(unsigned short fam, unsigned char cmd, unsigned short flags)
{
	genl_req_init(&q.r, fam, cmd, flags);
	q.r.g.version = NETLBL_PROTO_VERSION;
	q.depth = 0;
}

/* Appends one attribute at the end of the message; len is the payload alone, without the attribute
   header. Between nest and nest_end the attribute falls inside the open nest, because nest_end
   measures up to the message's end. */
static void put(unsigned short type, const void *data, unsigned short len) { nl_put_attr(&q.r.nlh, type, data, len); }
static void put_u32(unsigned short type, uint32_t v) { put(type, &v, 4); }
static void put_u16(unsigned short type, uint16_t v) { put(type, &v, 2); }
static void put_u8(unsigned short type, uint8_t v) { put(type, &v, 1); }
/* The terminating NUL is part of the payload, so "zd_v6_t" goes out as 8 bytes. */
static void put_str(unsigned short type, const char *s) { put(type, s, (unsigned short)(strlen(s) + 1)); }

/* Opens a nested attribute: reserves only its header at the aligned end of the message and
   remembers where it is. Its length is unknown until the contents are in, so each nest needs a
   matching nest_end before sending. */
static void nest(unsigned short type)
{
	struct nlattr *a = (struct nlattr *)((char *)&q.r.nlh + NLMSG_ALIGN(q.r.nlh.nlmsg_len));
	a->nla_type = type;
	q.r.nlh.nlmsg_len = NLMSG_ALIGN(q.r.nlh.nlmsg_len) + NLA_HDRLEN;
	q.nest[q.depth++] = a;
}

/* Closes the innermost open nest by setting its length from its header to the current end of the
   message. A level pair of two u32 attributes gives 4 + 8 + 8 = 20, and the list around it, closed
   next, 4 + 20 = 24. */
static void nest_end(void)
{
	struct nlattr *a = q.nest[--q.depth];
	a->nla_len = (unsigned short)((char *)&q.r.nlh + q.r.nlh.nlmsg_len - (char *)a);
}

/* The one netlink socket, opened by main and inherited by the child of test_unprivileged. */
static int fd;

/* A change: its acknowledgement's error (0 or negative). */
static int change(void) { return genl_talk(fd, &q.r, buf, sizeof(buf)); }

/* A command with a single reply: the reply's length in buf, or the
 * negative error. */
static int ask(void) { return genl_talk(fd, &q.r, buf, sizeof(buf)); }

/* A dump: the messages land one after another in buf; their count, or
 * the negative error. */
static int dump_msgs(int *len)
{
	/* Sent directly rather than through genl_talk, since the answer is a series of messages to
	   collect until NLMSG_DONE. */
	CHECK_EQ(send(fd, &q.r, q.r.nlh.nlmsg_len, 0), (ssize_t)q.r.nlh.nlmsg_len);
	int total = 0, count = 0;
	for (;;) {
		/* One receive can return several messages, so each block is stored behind the earlier ones
		   and then walked. The codes -1000 and -1001 match no error the tests expect. */
		int n = recv(fd, buf + total, sizeof(buf) - total, 0);
		if (n <= 0)
			return -1000;
		struct nlmsghdr *nlh = (struct nlmsghdr *)(buf + total);
		for (int rem = n; NLMSG_OK(nlh, rem); nlh = NLMSG_NEXT(nlh, rem)) {
			/* len is written only here, on success, and counts the bytes received before the block
			   that holds NLMSG_DONE. Callers therefore start it at 0. */
			if (nlh->nlmsg_type == NLMSG_DONE) {
				*len = total;
				return count;
			}
			if (nlh->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
			count++;
		}
		total += n;
		/* Keeps at least 8192 bytes free for the next receive, as a message block larger than the
		   space left would be cut short. With 65536 bytes the dump is given up once more than
		   57344 are filled. */
		if (total > (int)sizeof(buf) - 8192)
			return -1001;
	}
}

/* Returns none when the attribute is missing or shorter than a u32 (8 bytes with its header). Pass
   a value the check would reject, so that absence cannot pass for a match. */
static uint32_t attr_u32(const struct nlmsghdr *nlh, int type, uint32_t none)
{
	const struct nlattr *a = genl_attr(nlh, type);
	uint32_t v = none;
	if (a && a->nla_len >= NLA_HDRLEN + 4)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 4);
	return v;
}

/* A missing attribute reads as 0xffff, which is neither AF_INET nor AF_INET6, so the family checks
   fail on it. */
static uint16_t attr_u16(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = genl_attr(nlh, type);
	uint16_t v = 0xffff;
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, 2);
	return v;
}

/* The dumped message whose string attribute matches, or NULL. */
static const struct nlmsghdr *find_msg(int len, int type, const char *str)
{
	/* NLMSG_NEXT counts down len, but this is the function's own copy, so a caller can search the
	   same dump repeatedly with its len unchanged. */
	for (const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
		if (nlh->nlmsg_type == NLMSG_DONE)
			break;
		const struct nlattr *a = genl_attr(nlh, type);
		if (a && !strcmp((const char *)a + NLA_HDRLEN, str))
			return nlh;
	}
	return NULL;
}

/* The dumped message whose u32 attribute has the value, or NULL. */
static const struct nlmsghdr *find_u32(int len, int type, uint32_t v)
{
	for (const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf; NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
		if (nlh->nlmsg_type == NLMSG_DONE)
			break;
		/* The fallback ~v can never equal v, so a message without the attribute is not taken for a
		   match, whatever v is. */
		if (attr_u32(nlh, type, ~v) == v)
			return nlh;
	}
	return NULL;
}

static void test_mgmt_basics(void)
{
	start(f_mgmt, NLBL_MGMT_C_VERSION, 0);
	CHECK(ask() > 0);
	CHECK_EQ(attr_u32((struct nlmsghdr *)buf, NLBL_MGMT_A_VERSION, 0), 3);

	int len = 0;
	start(f_mgmt, NLBL_MGMT_C_PROTOCOLS, NLM_F_DUMP);
	CHECK_EQ(dump_msgs(&len), 3);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
	uint32_t want[3] = {5, 3, 7};
	/* The order matters here, not just the set. The count was checked above, and NLMSG_OK keeps
	   the walk inside the received bytes if the dump was short. */
	for (int i = 0; i < 3 && NLMSG_OK(nlh, len); i++, nlh = NLMSG_NEXT(nlh, len))
		CHECK_EQ(attr_u32(nlh, NLBL_MGMT_A_PROTOCOL, 0), want[i]);

	/* The defaults: unlabelled for each family. */
	start(f_mgmt, NLBL_MGMT_C_LISTDEF, 0);
	CHECK(ask() > 0);
	CHECK_EQ(attr_u32((struct nlmsghdr *)buf, NLBL_MGMT_A_PROTOCOL, 0), 5);
	/* The request named no family, and the answer is expected to be the IPv4 default. */
	CHECK_EQ(attr_u16((struct nlmsghdr *)buf, NLBL_MGMT_A_FAMILY), AF_INET);
	start(f_mgmt, NLBL_MGMT_C_LISTDEF, 0);
	put_u16(NLBL_MGMT_A_FAMILY, AF_INET6);
	CHECK(ask() > 0);
	CHECK_EQ(attr_u16((struct nlmsghdr *)buf, NLBL_MGMT_A_FAMILY), AF_INET6);

	/* Neither the removal nor the add below names a family. Reading the IPv6 entry afterwards
	   shows that one add without a family serves IPv6 too. The add also puts the system's defaults
	   back for whatever runs later. */
	start(f_mgmt, NLBL_MGMT_C_REMOVEDEF, NLM_F_ACK);
	CHECK_EQ(change(), 0);
	start(f_mgmt, NLBL_MGMT_C_LISTDEF, 0);
	CHECK_EQ(ask(), -ENOENT);
	start(f_mgmt, NLBL_MGMT_C_ADDDEF, NLM_F_ACK);
	put_u32(NLBL_MGMT_A_PROTOCOL, 5);
	CHECK_EQ(change(), 0);
	start(f_mgmt, NLBL_MGMT_C_LISTDEF, 0);
	put_u16(NLBL_MGMT_A_FAMILY, AF_INET6);
	CHECK(ask() > 0);
	CHECK_EQ(attr_u32((struct nlmsghdr *)buf, NLBL_MGMT_A_PROTOCOL, 0), 5);
}

/* A CIPSO add of DOI doi and type with the given tags and optional
 * (local, remote) level and category pairs. */
static int cipso_add(uint32_t doi, uint32_t type, const uint8_t *tags, int ntags, const uint32_t *lvl, const uint32_t *cat)
{
	start(f_cipso, NLBL_CIPSOV4_C_ADD, NLM_F_ACK);
	put_u32(NLBL_CIPSOV4_A_DOI, doi);
	put_u32(NLBL_CIPSOV4_A_MTYPE, type);
	/* A negative ntags leaves the tag list out altogether, whereas 0 would send an empty one; the
	   two are different requests. */
	if (ntags >= 0) {
		nest(NLBL_CIPSOV4_A_TAGLST);
		for (int i = 0; i < ntags; i++)
			put_u8(NLBL_CIPSOV4_A_TAG, tags[i]);
		nest_end();
	}
	if (lvl) {
		nest(NLBL_CIPSOV4_A_MLSLVLLST);
		nest(NLBL_CIPSOV4_A_MLSLVL);
		put_u32(NLBL_CIPSOV4_A_MLSLVLLOC, lvl[0]);
		put_u32(NLBL_CIPSOV4_A_MLSLVLREM, lvl[1]);
		nest_end();
		nest_end();
	}
	if (cat) {
		nest(NLBL_CIPSOV4_A_MLSCATLST);
		nest(NLBL_CIPSOV4_A_MLSCAT);
		put_u32(NLBL_CIPSOV4_A_MLSCATLOC, cat[0]);
		put_u32(NLBL_CIPSOV4_A_MLSCATREM, cat[1]);
		nest_end();
		nest_end();
	}
	return change();
}

static int cipso_remove(uint32_t doi)
{
	start(f_cipso, NLBL_CIPSOV4_C_REMOVE, NLM_F_ACK);
	put_u32(NLBL_CIPSOV4_A_DOI, doi);
	return change();
}

/* Leaves DOIs 5 and 7 configured on purpose: test_mappings maps a domain to 5 and finally removes
   both, so it has to run after this. */
static void test_cipso(void)
{
	const uint8_t rbm[1] = {1}, six[6] = {1, 1, 1, 1, 1, 1}, enm[1] = {2};
	const uint32_t pair[2] = {3, 7}, wide_lvl[2] = {3, 256}, wide_cat[2] = {1, 65535};

	CHECK_EQ(cipso_add(5, 2, rbm, 1, NULL, NULL), 0);
	CHECK_EQ(cipso_add(5, 2, rbm, 1, NULL, NULL), -EEXIST);
	/* Every refused add uses DOI 6. Were one wrongly accepted, the next would meet an existing DOI
	   and not give the expected EINVAL. Each request has one defect; the bad category, for
	   instance, comes with a valid level pair. */
	CHECK_EQ(cipso_add(6, 2, six, 6, NULL, NULL), -EINVAL);
	CHECK_EQ(cipso_add(6, 2, rbm, -1, NULL, NULL), -EINVAL);
	CHECK_EQ(cipso_add(6, 4, rbm, 1, NULL, NULL), -EINVAL);
	CHECK_EQ(cipso_add(6, 1, rbm, 1, NULL, NULL), -EINVAL);
	CHECK_EQ(cipso_add(6, 1, rbm, 1, wide_lvl, NULL), -EINVAL);
	CHECK_EQ(cipso_add(6, 1, rbm, 1, pair, wide_cat), -EINVAL);
	CHECK_EQ(cipso_add(6, 1, enm, 1, pair, NULL), -EINVAL);
	CHECK_EQ(cipso_add(7, 1, rbm, 1, pair, NULL), 0);

	start(f_cipso, NLBL_CIPSOV4_C_LIST, 0);
	put_u32(NLBL_CIPSOV4_A_DOI, 7);
	CHECK(ask() > 0);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
	CHECK_EQ(attr_u32(nlh, NLBL_CIPSOV4_A_MTYPE, 0), 1);
	const struct nlattr *tags = genl_attr(nlh, NLBL_CIPSOV4_A_TAGLST);
	/* 12 bytes: the list's header (4), one tag's header (4) and its single byte padded to 4. */
	CHECK(tags && tags->nla_len == NLA_HDRLEN + NLA_HDRLEN + 4);
	const struct nlattr *lvls = genl_attr(nlh, NLBL_CIPSOV4_A_MLSLVLLST);
	CHECK(lvls != NULL);
	if (lvls) {
		/* One pair: local 3, wire 7. */
		const struct nlattr *p = nl_find_attr((const char *)lvls + NLA_HDRLEN, lvls->nla_len - NLA_HDRLEN,
						      NLBL_CIPSOV4_A_MLSLVL);
		/* The list is as long as its header plus the first pair, so there is no second pair. */
		CHECK(p && lvls->nla_len == NLA_HDRLEN + p->nla_len);
		if (p) {
			const struct nlattr *loc = nl_find_attr((const char *)p + NLA_HDRLEN, p->nla_len - NLA_HDRLEN,
								NLBL_CIPSOV4_A_MLSLVLLOC);
			const struct nlattr *rem = nl_find_attr((const char *)p + NLA_HDRLEN, p->nla_len - NLA_HDRLEN,
								NLBL_CIPSOV4_A_MLSLVLREM);
			CHECK(loc && *(const uint32_t *)((const char *)loc + NLA_HDRLEN) == 3);
			CHECK(rem && *(const uint32_t *)((const char *)rem + NLA_HDRLEN) == 7);
		}
	}
	const struct nlattr *cats = genl_attr(nlh, NLBL_CIPSOV4_A_MLSCATLST);
	/* The list must be present yet hold nothing: its length is the bare header. */
	CHECK(cats && cats->nla_len == NLA_HDRLEN);

	start(f_cipso, NLBL_CIPSOV4_C_LIST, 0);
	put_u32(NLBL_CIPSOV4_A_DOI, 99);
	/* Listing an unknown DOI gives EINVAL, the same as naming none, while removing an unknown one
	   gives ENOENT. */
	CHECK_EQ(ask(), -EINVAL);
	start(f_cipso, NLBL_CIPSOV4_C_LIST, 0);
	CHECK_EQ(ask(), -EINVAL);

	int len = 0;
	start(f_cipso, NLBL_CIPSOV4_C_LISTALL, NLM_F_DUMP);
	/* A lower bound, since DOIs configured outside this test would be listed as well. */
	CHECK(dump_msgs(&len) >= 2);
	nlh = find_u32(len, NLBL_CIPSOV4_A_DOI, 5);
	CHECK(nlh && attr_u32(nlh, NLBL_CIPSOV4_A_MTYPE, 0) == 2);
	nlh = find_u32(len, NLBL_CIPSOV4_A_DOI, 7);
	CHECK(nlh && attr_u32(nlh, NLBL_CIPSOV4_A_MTYPE, 0) == 1);
}

/* Only builds the request, so that callers can append address attributes before change(). A NULL
   domain or a doi_attr of 0 leaves that attribute out. */
static void mgmt_add(const char *domain, uint32_t proto, int doi_attr, uint32_t doi)
{
	start(f_mgmt, NLBL_MGMT_C_ADD, NLM_F_ACK);
	if (domain)
		put_str(NLBL_MGMT_A_DOMAIN, domain);
	put_u32(NLBL_MGMT_A_PROTOCOL, proto);
	if (doi_attr)
		put_u32((unsigned short)doi_attr, doi);
}

static void test_mappings(void)
{
	const uint8_t v4[4] = {10, 1, 0, 0}, m4[4] = {255, 255, 0, 0};
	uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, m6[16];
	/* A /64 mask. v6 is fd00::1, with a bit set outside the mask, so the listing can show whether
	   the address was stored masked. */
	memset(m6, 0xff, 8);
	memset(m6 + 8, 0, 8);

	mgmt_add("zd_cipso_t", 3, NLBL_MGMT_A_CV4DOI, 5);
	CHECK_EQ(change(), 0);
	mgmt_add("zd_cipso_t", 3, NLBL_MGMT_A_CV4DOI, 5);
	/* A repeated domain gives EINVAL, unlike a repeated DOI, which gives EEXIST. */
	CHECK_EQ(change(), -EINVAL);
	mgmt_add("zd_bad_t", 3, 0, 0);
	CHECK_EQ(change(), -EINVAL);
	mgmt_add("zd_bad_t", 3, NLBL_MGMT_A_CV4DOI, 99);
	CHECK_EQ(change(), -EINVAL);
	mgmt_add(NULL, 5, 0, 0);
	CHECK_EQ(change(), -EINVAL);
	mgmt_add("zd_bad_t", 5, 0, 0);
	put(NLBL_MGMT_A_IPV4ADDR, v4, 4);
	CHECK_EQ(change(), -EINVAL);
	/* The IPv4 pair is complete here; the lone IPv6 mask is what makes the request wrong. */
	mgmt_add("zd_bad_t", 5, 0, 0);
	put(NLBL_MGMT_A_IPV4ADDR, v4, 4);
	put(NLBL_MGMT_A_IPV4MASK, m4, 4);
	put(NLBL_MGMT_A_IPV6MASK, m6, 16);
	CHECK_EQ(change(), -EINVAL);
	mgmt_add("zd_bad_t", 5, 0, 0);
	put(NLBL_MGMT_A_IPV4ADDR, v4, 3);
	put(NLBL_MGMT_A_IPV4MASK, m4, 4);
	CHECK_EQ(change(), -EINVAL);
	mgmt_add("zd_bad_t", 5, 0, 0);
	put_u16(NLBL_MGMT_A_FAMILY, AF_INET);
	put(NLBL_MGMT_A_IPV6ADDR, v6, 16);
	put(NLBL_MGMT_A_IPV6MASK, m6, 16);
	CHECK_EQ(change(), -EINVAL);
	/* No family: the IPv6 pair makes an IPv6 address mapping. */
	mgmt_add("zd_v6_t", 5, 0, 0);
	put(NLBL_MGMT_A_IPV6ADDR, v6, 16);
	put(NLBL_MGMT_A_IPV6MASK, m6, 16);
	CHECK_EQ(change(), 0);

	int len = 0;
	start(f_mgmt, NLBL_MGMT_C_LISTALL, NLM_F_DUMP);
	CHECK(dump_msgs(&len) >= 2);
	const struct nlmsghdr *nlh = find_msg(len, NLBL_MGMT_A_DOMAIN, "zd_cipso_t");
	CHECK(nlh != NULL);
	if (nlh) {
		CHECK_EQ(attr_u32(nlh, NLBL_MGMT_A_PROTOCOL, 0), 3);
		CHECK_EQ(attr_u32(nlh, NLBL_MGMT_A_CV4DOI, 0), 5);
		CHECK_EQ(attr_u16(nlh, NLBL_MGMT_A_FAMILY), AF_INET);
	}
	nlh = find_msg(len, NLBL_MGMT_A_DOMAIN, "zd_v6_t");
	CHECK(nlh != NULL);
	if (nlh) {
		CHECK_EQ(attr_u16(nlh, NLBL_MGMT_A_FAMILY), AF_INET6);
		const struct nlattr *sl = genl_attr(nlh, NLBL_MGMT_A_SELECTORLIST);
		CHECK(sl != NULL);
		if (sl) {
			/* The address sits two levels down: selector list, then selector, then address. Each
			   step searches only the payload, hence the header length added to the pointer and
			   taken off the size. */
			const struct nlattr *sel = nl_find_attr((const char *)sl + NLA_HDRLEN, sl->nla_len - NLA_HDRLEN,
								NLBL_MGMT_A_ADDRSELECTOR);
			CHECK(sel != NULL);
			const struct nlattr *a = sel ? nl_find_attr((const char *)sel + NLA_HDRLEN, sel->nla_len - NLA_HDRLEN,
								    NLBL_MGMT_A_IPV6ADDR)
						     : NULL;
			/* Stored masked: fd00::/64. */
			uint8_t want[16] = {0xfd};
			CHECK(a && !memcmp((const char *)a + NLA_HDRLEN, want, 16));
		}
	}

	/* The DOI goes with the mapping that names it. */
	CHECK_EQ(cipso_remove(5), 0);
	CHECK_EQ(cipso_remove(5), -ENOENT);
	start(f_mgmt, NLBL_MGMT_C_LISTALL, NLM_F_DUMP);
	CHECK(dump_msgs(&len) >= 1);
	CHECK(find_msg(len, NLBL_MGMT_A_DOMAIN, "zd_cipso_t") == NULL);
	/* This mapping names no DOI, so removing DOI 5 must leave it alone. */
	CHECK(find_msg(len, NLBL_MGMT_A_DOMAIN, "zd_v6_t") != NULL);

	start(f_mgmt, NLBL_MGMT_C_REMOVE, NLM_F_ACK);
	put_str(NLBL_MGMT_A_DOMAIN, "zd_v6_t");
	CHECK_EQ(change(), 0);
	/* Sends the same removal again; the mapping is gone by now. */
	CHECK_EQ(change(), -ENOENT);
	start(f_mgmt, NLBL_MGMT_C_REMOVE, NLM_F_ACK);
	CHECK_EQ(change(), -EINVAL);
	CHECK_EQ(cipso_remove(7), 0);
}

static void test_calipso(void)
{
	start(f_calipso, NLBL_CALIPSO_C_ADD, NLM_F_ACK);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	put_u32(NLBL_CALIPSO_A_MTYPE, 1);
	CHECK_EQ(change(), -EINVAL);
	start(f_calipso, NLBL_CALIPSO_C_ADD, NLM_F_ACK);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	CHECK_EQ(change(), -EINVAL);
	start(f_calipso, NLBL_CALIPSO_C_ADD, NLM_F_ACK);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	put_u32(NLBL_CALIPSO_A_MTYPE, 2);
	CHECK_EQ(change(), 0);
	/* The same request a second time, now a duplicate of DOI 9. */
	CHECK_EQ(change(), -EEXIST);

	start(f_calipso, NLBL_CALIPSO_C_LIST, 0);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	CHECK(ask() > 0);
	CHECK_EQ(attr_u32((struct nlmsghdr *)buf, NLBL_CALIPSO_A_MTYPE, 0), 2);
	int len = 0;
	start(f_calipso, NLBL_CALIPSO_C_LISTALL, NLM_F_DUMP);
	CHECK(dump_msgs(&len) >= 1);
	CHECK(find_u32(len, NLBL_CALIPSO_A_DOI, 9) != NULL);

	start(f_calipso, NLBL_CALIPSO_C_REMOVE, NLM_F_ACK);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	CHECK_EQ(change(), 0);
	CHECK_EQ(change(), -ENOENT);
	start(f_calipso, NLBL_CALIPSO_C_LIST, 0);
	put_u32(NLBL_CALIPSO_A_DOI, 9);
	/* As with CIPSO, listing a DOI that is gone gives EINVAL, though removing it gave ENOENT. */
	CHECK_EQ(ask(), -EINVAL);
}

static void test_unlabelled(void)
{
	start(f_unlbl, NLBL_UNLABEL_C_LIST, 0);
	CHECK(ask() > 0);
	const struct nlattr *a = genl_attr((struct nlmsghdr *)buf, NLBL_UNLABEL_A_ACPTFLG);
	CHECK(a && *((const uint8_t *)a + NLA_HDRLEN) == 1);
	start(f_unlbl, NLBL_UNLABEL_C_ACCEPT, NLM_F_ACK);
	put_u8(NLBL_UNLABEL_A_ACPTFLG, 2);
	CHECK_EQ(change(), -EINVAL);
	/* Reads the flag again to show that the refused value left it at 1. */
	start(f_unlbl, NLBL_UNLABEL_C_LIST, 0);
	CHECK(ask() > 0);
	a = genl_attr((struct nlmsghdr *)buf, NLBL_UNLABEL_A_ACPTFLG);
	CHECK(a && *((const uint8_t *)a + NLA_HDRLEN) == 1);

	const uint8_t v4[4] = {10, 0, 0, 0}, m4[4] = {255, 0, 0, 0}, v6[16] = {0xfd}, m6[16] = {0xff};
	const char ctx[] = "zd_ctx";
	/* Both pairs, or half of one, or none: refused. */
	start(f_unlbl, NLBL_UNLABEL_C_STATICADDDEF, NLM_F_ACK);
	put(NLBL_UNLABEL_A_SECCTX, ctx, sizeof(ctx));
	put(NLBL_UNLABEL_A_IPV4ADDR, v4, 4);
	put(NLBL_UNLABEL_A_IPV4MASK, m4, 4);
	put(NLBL_UNLABEL_A_IPV6ADDR, v6, 16);
	put(NLBL_UNLABEL_A_IPV6MASK, m6, 16);
	CHECK_EQ(change(), -EINVAL);
	start(f_unlbl, NLBL_UNLABEL_C_STATICADDDEF, NLM_F_ACK);
	put(NLBL_UNLABEL_A_SECCTX, ctx, sizeof(ctx));
	put(NLBL_UNLABEL_A_IPV4ADDR, v4, 4);
	CHECK_EQ(change(), -EINVAL);
	/* The address pair is complete, but the security context is missing. */
	start(f_unlbl, NLBL_UNLABEL_C_STATICADDDEF, NLM_F_ACK);
	put(NLBL_UNLABEL_A_IPV4ADDR, v4, 4);
	put(NLBL_UNLABEL_A_IPV4MASK, m4, 4);
	CHECK_EQ(change(), -EINVAL);
	start(f_unlbl, NLBL_UNLABEL_C_STATICADD, NLM_F_ACK);
	put(NLBL_UNLABEL_A_SECCTX, ctx, sizeof(ctx));
	/* 16 characters and a NUL make 17 bytes; an interface name has room for 16 with its NUL, so 15
	   characters is the longest. */
	put_str(NLBL_UNLABEL_A_IFACE, "zd0123456789abcd");
	put(NLBL_UNLABEL_A_IPV4ADDR, v4, 4);
	put(NLBL_UNLABEL_A_IPV4MASK, m4, 4);
	CHECK_EQ(change(), -EINVAL);
	start(f_unlbl, NLBL_UNLABEL_C_STATICREMOVEDEF, NLM_F_ACK);
	put(NLBL_UNLABEL_A_IPV4ADDR, v4, 4);
	put(NLBL_UNLABEL_A_IPV4MASK, m4, 4);
	CHECK_EQ(change(), -ENOENT);

	int len = 0;
	start(f_unlbl, NLBL_UNLABEL_C_STATICLISTDEF, NLM_F_DUMP);
	/* Every static add above was refused, so the dump must end without a single entry. */
	CHECK_EQ(dump_msgs(&len), 0);
}

/* Runs in a child because setuid from root cannot be undone there; the parent keeps its
   privileges. It waits for the child before anything else, so the two never use the shared socket
   at the same time. */
static void test_unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		CHECK_EQ(setuid(65534), 0);
		const uint8_t rbm[1] = {1};
		/* A well-formed add of an unused DOI, so only the missing privilege can refuse it. The
		   socket was opened before setuid, so EPERM also shows that having a privileged opener is
		   not enough. */
		CHECK_EQ(cipso_add(11, 2, rbm, 1, NULL, NULL), -EPERM);
		start(f_mgmt, NLBL_MGMT_C_REMOVEDEF, NLM_F_ACK);
		CHECK_EQ(change(), -EPERM);
		start(f_unlbl, NLBL_UNLABEL_C_ACCEPT, NLM_F_ACK);
		put_u8(NLBL_UNLABEL_A_ACPTFLG, 0);
		CHECK_EQ(change(), -EPERM);
		start(f_mgmt, NLBL_MGMT_C_VERSION, 0);
		CHECK(ask() > 0);
		/* Hands the child's result to the parent as an exit status, and _exit skips the exit
		   handlers and stdio buffers inherited from it. */
		_exit(utest_result());
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	utest_need_proc();
	fd = genl_socket();
	f_mgmt = genl_family_id(fd, NETLBL_NLTYPE_MGMT_NAME);
	f_unlbl = genl_family_id(fd, NETLBL_NLTYPE_UNLABELED_NAME);
	f_cipso = genl_family_id(fd, NETLBL_NLTYPE_CIPSOV4_NAME);
	f_calipso = genl_family_id(fd, NETLBL_NLTYPE_CALIPSO_NAME);
	if (!f_mgmt || !f_unlbl || !f_cipso || !f_calipso)
		return utest_result();
	/* The order counts: test_mappings needs the DOIs test_cipso leaves behind. */
	test_mgmt_basics();
	test_cipso();
	test_mappings();
	test_calipso();
	test_unlabelled();
	test_unprivileged();
	close(fd);
	return utest_result();
}
