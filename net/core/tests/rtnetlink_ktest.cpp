// In-kernel tests of the routing-netlink core: requests reach the
// handler of their family or the family-less fallback (also for a family
// beyond the table), run under the lock unless marked unlocked, a bulk
// delete needs a handler that supports it, a split dump ends in a read of
// its own, an unregistered type finds nothing, and packets handed to
// rtnl_kfree_skbs are freed only once the lock is released.
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/rtnetlink.h>
#include <korvu/socket.h>
#include <korvu/uio.h>

namespace rtnetlink_ktest {

namespace {

constexpr int kFamily = 99;

struct Seen {
	int family_calls, unspec_calls, unlocked_calls, locked_in_doit, unlocked_held;
	int last_family;
};
Seen seen;

int family_doit(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	seen.family_calls++;
	seen.locked_in_doit += rtnl_is_locked() != 0;
	return 0;
}

int unspec_doit(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	seen.unspec_calls++;
	seen.last_family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	return 0;
}

int unlocked_doit(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	seen.unlocked_calls++;
	seen.unlocked_held += rtnl_is_locked() != 0;
	return 0;
}

constexpr int kEntries = 3;

int split_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	for (long i = cb->args[0]; i < kEntries; i++) {
		struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_GETRULE,
						 sizeof(struct rtgenmsg), NLM_F_MULTI);
		if (!nlh)
			return skb->len;
		cb->args[0] = i + 1;
	}
	return 0;
}

/* Message types no other owner handles for these families: the
 * fixture's handlers must not replace another owner's, nor remove them
 * at the end for the suites that run after. */
const struct rtnl_msg_handler handlers[] = {
	{nullptr, kFamily, RTM_NEWNETCONF, family_doit, nullptr, 0},
	{nullptr, PF_UNSPEC, RTM_NEWNETCONF, unspec_doit, nullptr, 0},
	{nullptr, PF_UNSPEC, RTM_DELNETCONF, unspec_doit, nullptr, 0},
	{nullptr, kFamily, RTM_DELNEIGH, family_doit, nullptr, RTNL_FLAG_BULK_DEL_SUPPORTED},
	{nullptr, kFamily, RTM_NEWNEIGH, unlocked_doit, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
	{nullptr, kFamily, RTM_GETRULE, nullptr, split_dump, RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

struct Request {
	struct nlmsghdr nlh;
	struct rtgenmsg g;
	u8 pad[3];
};

int send_request(struct socket *sock, u16 type, u16 flags, u8 family, u32 seq)
{
	Request r = {};
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(r.g));
	r.nlh.nlmsg_type = type;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r.nlh.nlmsg_seq = seq;
	r.g.rtgen_family = family;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec vec = {&r, r.nlh.nlmsg_len};
	return kernel_sendmsg(sock, &msg, &vec, 1, r.nlh.nlmsg_len);
}

char buf[8192];

int recv_part(struct socket *sock)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, sizeof(buf)};
	return kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
}

/* The error of the acknowledgement that answers a request. */
int ack_error(struct socket *sock)
{
	int n = recv_part(sock);
	auto *nlh = (struct nlmsghdr *)buf;
	if (n < (int)NLMSG_LENGTH(sizeof(struct nlmsgerr)) || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

struct Fixture {
	struct socket *sock = nullptr;
	bool ok;
	Fixture()
	{
		seen = {};
		ok = rtnl_register_many(handlers) == 0 &&
		     sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0;
	}
	~Fixture()
	{
		if (sock)
			sock_release(sock);
		rtnl_unregister_many(handlers);
		rtnl_unregister_all(kFamily);
	}
};

} // namespace

KTEST(rtnetlink, requests_reach_their_family_or_the_fallback)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_NEWNETCONF, 0, kFamily, 1), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), 0);
	KTEST_EXPECT_EQ(t, seen.family_calls, 1);
	KTEST_EXPECT_EQ(t, seen.locked_in_doit, 1);

	/* A family without a table, and one beyond it, fall back. */
	const u8 families[] = {2, 200};
	for (u8 fam : families) {
		KTEST_ASSERT_GT(t, send_request(f.sock, RTM_NEWNETCONF, 0, fam, 2), 0);
		KTEST_EXPECT_EQ(t, ack_error(f.sock), 0);
		KTEST_EXPECT_EQ(t, seen.last_family, fam);
	}
	KTEST_EXPECT_EQ(t, seen.unspec_calls, 2);
	/* The family has a table but no handler of that type: fallback too. */
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_DELNETCONF, 0, kFamily, 3), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), 0);
	KTEST_EXPECT_EQ(t, seen.unspec_calls, 3);
	/* Nobody handles routes here. */
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_NEWROUTE, 0, kFamily, 4), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), -EOPNOTSUPP);
}

KTEST(rtnetlink, bulk_delete_and_unlocked_handlers)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_DELNEIGH, NLM_F_BULK, kFamily, 5), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), 0);
	KTEST_EXPECT_EQ(t, seen.family_calls, 1);
	/* The fallback's delete does not support bulk. */
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_DELNETCONF, NLM_F_BULK, kFamily, 6), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, seen.unspec_calls, 0);

	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_NEWNEIGH, 0, kFamily, 7), 0);
	KTEST_EXPECT_EQ(t, ack_error(f.sock), 0);
	KTEST_EXPECT_EQ(t, seen.unlocked_calls, 1);
	KTEST_EXPECT_EQ(t, seen.unlocked_held, 0);
}

KTEST(rtnetlink, split_dump_ends_in_a_read_of_its_own)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT_GT(t, send_request(f.sock, RTM_GETRULE, NLM_F_DUMP, kFamily, 8), 0);
	int n = recv_part(f.sock);
	int entries = 0, done = 0;
	for (auto *nlh = (struct nlmsghdr *)buf; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
		entries += nlh->nlmsg_type == RTM_GETRULE;
		done += nlh->nlmsg_type == NLMSG_DONE;
	}
	KTEST_EXPECT_EQ(t, entries, kEntries);
	KTEST_EXPECT_EQ(t, done, 0);
	n = recv_part(f.sock);
	KTEST_ASSERT_GT(t, n, 0);
	KTEST_EXPECT_EQ(t, ((struct nlmsghdr *)buf)->nlmsg_type, NLMSG_DONE);
}

namespace {

int freed;
void count_free(struct sk_buff *skb) { freed++; }

} // namespace

KTEST(rtnetlink, deferred_packets_are_freed_after_the_unlock)
{
	struct sk_buff *a = alloc_skb(16, GFP_KERNEL), *b = alloc_skb(16, GFP_KERNEL);
	KTEST_ASSERT(t, a && b);
	a->destructor = count_free;
	b->destructor = count_free;
	a->next = b;
	b->next = nullptr;
	freed = 0;
	rtnl_lock();
	rtnl_kfree_skbs(a, b);
	KTEST_EXPECT_EQ(t, freed, 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, freed, 2);
	KTEST_EXPECT_EQ(t, rtnl_unregister(kFamily + 1, RTM_NEWNETCONF), -ENOENT);
}

} // namespace rtnetlink_ktest
