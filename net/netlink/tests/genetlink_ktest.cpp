// In-kernel tests of generic-netlink dumps: a family whose dump is many
// receive buffers long is read one part per receive call, and every part
// continues exactly after the last entry of the one before, with one
// DONE at the end; a request with a bad attribute is answered by an error
// acknowledgement, a good one without the ack flag by nothing.
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/socket.h>
#include <korvu/uio.h>

namespace genetlink_ktest {

namespace {

constexpr int kEntries = 700;
constexpr int kAttrIndex = 1;

int dump_entries(struct sk_buff *skb, struct netlink_callback *cb);

const struct nla_policy test_policy[2] = {{}, {.type = NLA_U32}};

int do_echo(struct sk_buff *skb, struct genl_info *info) { return 0; }

const struct genl_ops test_ops[] = {
	{.doit = do_echo, .dumpit = dump_entries, .policy = test_policy, .maxattr = 1, .cmd = 1},
};

struct genl_family test_family;

const struct genl_multicast_group test_groups[] = {{.name = "first"}, {.name = "second"}};

int dump_entries(struct sk_buff *skb, struct netlink_callback *cb)
{
	for (long i = cb->args[0]; i < kEntries; i++) {
		void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &test_family,
					NLM_F_MULTI, 1);
		if (!hdr)
			break;
		if (nla_put_u32(skb, kAttrIndex, i)) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		genlmsg_end(skb, hdr);
		cb->args[0] = i + 1;
	}
	return cb->args[0] < kEntries ? skb->len : 0;
}

struct Request {
	struct nlmsghdr nlh;
	struct genlmsghdr g;
	struct nlattr a;
	u8 payload[4];
};

int send_request(struct socket *sock, u16 flags, u32 seq, int attr_len)
{
	Request r = {};
	r.nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN) + (attr_len >= 0 ? NLA_ALIGN(NLA_HDRLEN + attr_len) : 0);
	r.nlh.nlmsg_type = test_family.id;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r.nlh.nlmsg_seq = seq;
	r.g.cmd = 1;
	r.a.nla_len = NLA_HDRLEN + attr_len;
	r.a.nla_type = kAttrIndex;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec vec = {&r, r.nlh.nlmsg_len};
	return kernel_sendmsg(sock, &msg, &vec, 1, r.nlh.nlmsg_len);
}

int recv_part(struct socket *sock, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, len};
	return kernel_recvmsg(sock, &msg, &vec, 1, len, MSG_DONTWAIT);
}

struct FamilyFixture {
	bool ok;
	struct socket *sock = nullptr;
	struct socket *watcher = nullptr; /* on the controller's "notify" group */
	FamilyFixture()
	{
		int notify = GENL_ID_CTRL;
		/* Bound: broadcasts from the kernel skip port 0. */
		struct sockaddr_nl any = {.nl_family = AF_NETLINK};
		if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &watcher) ||
		    kernel_bind(watcher, (struct sockaddr *)&any, sizeof(any)) ||
		    watcher->ops->setsockopt(watcher, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&notify),
					     sizeof(notify))) {
			ok = false;
			return;
		}
		test_family = {};
		strscpy(test_family.name, "ktest_dump", GENL_NAMSIZ);
		test_family.ops = test_ops;
		test_family.n_ops = 1;
		test_family.maxattr = 1;
		test_family.mcgrps = test_groups;
		test_family.n_mcgrps = 2;
		ok = genl_register_family(&test_family) == 0 &&
		     sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock) == 0;
	}
	~FamilyFixture()
	{
		if (sock)
			sock_release(sock);
		genl_unregister_family(&test_family);
		if (watcher)
			sock_release(watcher);
	}
};

} // namespace

KTEST(genetlink, dump_resumes_after_the_last_entry_of_each_part)
{
	FamilyFixture f;
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT_EQ(t, send_request(f.sock, NLM_F_DUMP, 41, -1), (int)NLMSG_LENGTH(GENL_HDRLEN));

	static u8 buf[4096];
	int next = 0, parts = 0, done = 0;
	for (int guard = 0; guard < 100 && !done; guard++) {
		int n = recv_part(f.sock, buf, sizeof(buf));
		KTEST_ASSERT_GT(t, n, 0);
		KTEST_EXPECT_EQ(t, n & 3, 0);
		parts++;
		for (auto *nlh = (struct nlmsghdr *)buf; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
			KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 41u);
			KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				KTEST_EXPECT_EQ(t, *(int *)nlmsg_data(nlh), 0);
				done = 1;
				continue;
			}
			KTEST_EXPECT(t, !done);
			KTEST_ASSERT_EQ(t, nlh->nlmsg_type, (u16)test_family.id);
			struct nlattr *a = nla_find(nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN),
						    kAttrIndex);
			KTEST_ASSERT(t, a);
			KTEST_ASSERT_EQ(t, nla_get_u32(a), (u32)next);
			next++;
		}
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_EQ(t, next, kEntries);
	KTEST_EXPECT_GE(t, parts, 3);
	KTEST_EXPECT_EQ(t, recv_part(f.sock, buf, sizeof(buf)), -EAGAIN);
}

KTEST(genetlink, bad_attribute_gets_an_error_ack_and_a_good_one_none)
{
	FamilyFixture f;
	KTEST_ASSERT(t, f.ok);
	static u8 buf[512];

	// A 2-byte value for a 32-bit attribute fails the policy; the family
	// checks every command strictly (its strict range starts at 0), so
	// the wrong length is -EINVAL rather than the liberal -ERANGE.
	KTEST_ASSERT_GT(t, send_request(f.sock, 0, 5, 2), 0);
	int n = recv_part(f.sock, buf, sizeof(buf));
	KTEST_ASSERT_GT(t, n, (int)NLMSG_LENGTH(sizeof(struct nlmsgerr)) - 1);
	auto *nlh = (struct nlmsghdr *)buf;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, (u16)NLMSG_ERROR);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 5u);
	KTEST_EXPECT_EQ(t, ((struct nlmsgerr *)nlmsg_data(nlh))->error, -EINVAL);

	// A valid request without the ack flag is answered by nothing.
	KTEST_ASSERT_GT(t, send_request(f.sock, 0, 6, 4), 0);
	KTEST_EXPECT_EQ(t, recv_part(f.sock, buf, sizeof(buf)), -EAGAIN);
}

// Registration announces the family, then each group in order, on the
// controller's group 16; unregistration the groups, then the family.
KTEST(genetlink, registration_is_announced_on_the_notify_group)
{
	static u8 buf[4096];
	u8 expect_new[] = {CTRL_CMD_NEWFAMILY, CTRL_CMD_NEWMCAST_GRP, CTRL_CMD_NEWMCAST_GRP};
	u8 expect_del[] = {CTRL_CMD_DELMCAST_GRP, CTRL_CMD_DELMCAST_GRP, CTRL_CMD_DELFAMILY};
	struct socket *watcher;
	{
		FamilyFixture f;
		KTEST_ASSERT(t, f.ok);
		watcher = f.watcher;
		f.watcher = nullptr; /* kept past the unregistration */
		KTEST_EXPECT_GE(t, (int)test_family.mcgrp_offset, 2);
		KTEST_EXPECT_NE(t, (int)test_family.mcgrp_offset, GENL_ID_CTRL);
		for (int i = 0; i < 3; i++) {
			int n = recv_part(watcher, buf, sizeof(buf));
			KTEST_ASSERT_GT(t, n, 0);
			auto *nlh = (struct nlmsghdr *)buf;
			KTEST_EXPECT_EQ(t, nlh->nlmsg_type, (u16)GENL_ID_CTRL);
			KTEST_EXPECT_EQ(t, ((struct genlmsghdr *)nlmsg_data(nlh))->cmd, expect_new[i]);
			struct nlattr *name = nla_find(nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN),
						       CTRL_ATTR_FAMILY_NAME);
			KTEST_ASSERT(t, name);
			KTEST_EXPECT_EQ(t, nla_strcmp(name, "ktest_dump"), 0);
		}
	}
	for (int i = 0; i < 3; i++) {
		int n = recv_part(watcher, buf, sizeof(buf));
		KTEST_ASSERT_GT(t, n, 0);
		KTEST_EXPECT_EQ(t, ((struct genlmsghdr *)nlmsg_data((struct nlmsghdr *)buf))->cmd, expect_del[i]);
	}
	KTEST_EXPECT_EQ(t, recv_part(watcher, buf, sizeof(buf)), -EAGAIN);
	sock_release(watcher);
}

} // namespace genetlink_ktest
