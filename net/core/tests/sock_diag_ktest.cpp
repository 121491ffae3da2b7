// In-kernel tests of socket diagnostics: a family has one handler, the
// last family of the table too; requests on netlink protocol 4 reach the
// family's dump and destroy, and bad ones get the errors a caller can
// tell apart; cookies come from per-processor batches and are checked in
// their word order; destroying needs network administration; a socket's
// memory counters and filter are described as handlers expect; listeners
// of a destroy group hear of a UDP socket's end as its family's handler
// describes it; a diagnostics module is asked for only where an IPv4
// protocol has a handler, or by family and protocol elsewhere.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/module.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sock_diag.h>
#include <korvu/string.h>
#include <korvu/tracepoint.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <trace/events/module.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/sock_diag.h>

namespace sock_diag_ktest {

namespace {

/* The table's last slot. */
constexpr u8 kFamily = AF_MAX - 1;

int dumps;

int count_dump(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	dumps++;
	return 0;
}

const struct sock_diag_handler handler = {
	.owner = nullptr, .family = kFamily, .dump = count_dump, .get_info = nullptr, .destroy = nullptr};

struct Request {
	struct nlmsghdr nlh;
	struct sock_diag_req req;
	u8 pad[2];
};

/* The acknowledgement's error for one request of `payload` bytes. */
int request(struct socket *sock, u16 type, u8 family, unsigned int payload)
{
	Request r = {};
	r.nlh.nlmsg_len = NLMSG_LENGTH(payload);
	r.nlh.nlmsg_type = type;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.req.sdiag_family = family;
	struct sockaddr_nl to = {.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec vec = {&r, r.nlh.nlmsg_len};
	if (kernel_sendmsg(sock, &msg, &vec, 1, r.nlh.nlmsg_len) < 0)
		return 1;

	static char buf[512];
	struct msghdr in = {};
	struct kvec ivec = {buf, sizeof(buf)};
	int n = kernel_recvmsg(sock, &in, &ivec, 1, sizeof(buf), MSG_DONTWAIT);
	auto *nlh = (struct nlmsghdr *)buf;
	if (n < (int)NLMSG_LENGTH(sizeof(struct nlmsgerr)) || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

/* A family with neither a diagnostics handler nor sockets, whose module
 * cannot be asked for. */
u8 family_without_module(void)
{
	for (u8 f = AF_MAX - 2; f > 0; f--)
		if (!sock_is_registered(f))
			return f;
	return 0;
}

/* What an IPv4 handler says of a socket that goes: its protocol. */
int describe(struct sk_buff *skb, struct sock *sk)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, SOCK_DIAG_BY_FAMILY, sizeof(struct sock_diag_req), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *req = (struct sock_diag_req *)nlmsg_data(nlh);
	req->sdiag_family = sk->sk_family;
	req->sdiag_protocol = sk->sk_protocol;
	return 0;
}

const struct sock_diag_handler inet_handler = {
	.owner = nullptr, .family = AF_INET, .dump = count_dump, .get_info = describe, .destroy = nullptr};

} // namespace

KTEST(sock_diag, one_handler_a_family_within_the_table)
{
	KTEST_ASSERT_EQ(t, sock_diag_register(&handler), 0);
	KTEST_EXPECT_EQ(t, sock_diag_register(&handler), -EBUSY);
	struct sock_diag_handler beyond = handler;
	beyond.family = AF_MAX;
	KTEST_EXPECT_EQ(t, sock_diag_register(&beyond), -EINVAL);
	sock_diag_unregister(&beyond);
	sock_diag_unregister(&handler);
	KTEST_EXPECT_EQ(t, sock_diag_register(&handler), 0);
	sock_diag_unregister(&handler);
}

KTEST(sock_diag, requests_reach_the_family_or_fail_apart)
{
	u8 none = family_without_module();
	KTEST_ASSERT_NE(t, (int)none, 0);
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &sock), 0);
	KTEST_ASSERT_EQ(t, sock_diag_register(&handler), 0);
	dumps = 0;

	const struct {
		u16 type;
		u8 family;
		unsigned int payload;
		int error;
		int dumps;
	} cases[] = {
		{SOCK_DIAG_BY_FAMILY, kFamily, sizeof(struct sock_diag_req), 0, 1},
		{SOCK_DIAG_BY_FAMILY, kFamily, 1, -EINVAL, 0},
		{SOCK_DIAG_BY_FAMILY, AF_MAX, sizeof(struct sock_diag_req), -EINVAL, 0},
		{SOCK_DIAG_BY_FAMILY, none, sizeof(struct sock_diag_req), -ENOENT, 0},
		{SOCK_DESTROY, kFamily, sizeof(struct sock_diag_req), -EOPNOTSUPP, 0},
		{SOCK_DESTROY, none, sizeof(struct sock_diag_req), -ENOENT, 0},
		{17, kFamily, sizeof(struct sock_diag_req), -EINVAL, 0},
		{22, kFamily, sizeof(struct sock_diag_req), -EINVAL, 0},
	};
	for (const auto &c : cases) {
		int before = dumps;
		KTEST_EXPECT_EQ(t, request(sock, c.type, c.family, c.payload), c.error);
		KTEST_EXPECT_EQ(t, dumps - before, c.dumps);
	}
	sock_diag_unregister(&handler);
	/* Gone with its handler. */
	KTEST_EXPECT_EQ(t, request(sock, SOCK_DIAG_BY_FAMILY, kFamily, sizeof(struct sock_diag_req)), -ENOENT);
	sock_release(sock);
}

KTEST(sock_diag, cookies_come_in_batches_and_are_checked_in_order)
{
	static struct sock socks[2];

	preempt_disable();
	u64 a = __sock_gen_cookie(&socks[0]);
	u64 b = __sock_gen_cookie(&socks[1]);
	preempt_enable();
	KTEST_EXPECT_NE(t, a, 0ULL);
	/* The next of this processor's batch, or the first of a new one. */
	KTEST_EXPECT(t, b == a + 1 || b % 4096 == 1);
	KTEST_EXPECT_EQ(t, sock_gen_cookie(&socks[0]), a);

	u32 words[2];
	sock_diag_save_cookie(&socks[1], words);
	KTEST_EXPECT_EQ(t, words[0], (u32)b);
	KTEST_EXPECT_EQ(t, words[1], (u32)(b >> 32));
	KTEST_EXPECT_EQ(t, sock_diag_check_cookie(&socks[1], words), 0);
	const u32 swapped[2] = {words[1], words[0]};
	KTEST_EXPECT_EQ(t, sock_diag_check_cookie(&socks[1], swapped), -ESTALE);
	KTEST_EXPECT_EQ(t, sock_diag_check_cookie(&socks[0], words), -ESTALE);
	const u32 any[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
	KTEST_EXPECT_EQ(t, sock_diag_check_cookie(&socks[0], any), 0);
}

KTEST(sock_diag, destroying_needs_network_administration)
{
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &sock), 0);
	/* Netlink sockets cannot be destroyed this way. */
	KTEST_EXPECT_EQ(t, sock_diag_destroy(sock->sk, ECONNABORTED), -EOPNOTSUPP);

	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred != nullptr);
	cap_lower(cred->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(cred);
	KTEST_EXPECT_EQ(t, sock_diag_destroy(sock->sk, ECONNABORTED), -EPERM);
	revert_creds(old);
	put_cred(cred);
	sock_release(sock);
}

KTEST(sock_diag, memory_and_filter_are_described)
{
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &sock), 0);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);

	KTEST_EXPECT_EQ(t, sock_diag_put_meminfo(sock->sk, skb, 1), 0);
	auto *mem = (struct nlattr *)skb->data;
	KTEST_EXPECT_EQ(t, (int)mem->nla_len, NLA_HDRLEN + 36);
	KTEST_EXPECT_EQ(t, ((u32 *)nla_data(mem))[SK_MEMINFO_RCVBUF], (u32)sock->sk->sk_rcvbuf);

	/* A caller that may not see filters gets an empty attribute; a
	 * socket without a filter adds nothing. */
	unsigned int len = skb->len;
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sock->sk, skb, 2), 0);
	KTEST_EXPECT_EQ(t, skb->len, len + NLA_HDRLEN);
	KTEST_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sock->sk, skb, 2), 0);
	KTEST_EXPECT_EQ(t, skb->len, len + NLA_HDRLEN);

	kfree_skb(skb);
	sock_release(sock);
}

KTEST(sock_diag, a_destroy_group_hears_of_a_udp_socket_going)
{
	struct socket *listener, *udp;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &listener), 0);
	KTEST_ASSERT_EQ(t, sock_diag_register(&inet_handler), 0);
	struct sockaddr_nl addr = {
		.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 1U << (SKNLGRP_INET_UDP_DESTROY - 1)};
	KTEST_EXPECT_EQ(t, kernel_bind(listener, (struct sockaddr *)&addr, sizeof(addr)), 0);

	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
	if (udp)
		sock_release(udp);
	/* The announcement is made from a work queue: wait for it, within a
	 * bound no healthy machine comes near. */
	static char buf[256];
	int n = -EAGAIN;
	for (int i = 0; i < 3000 && n == -EAGAIN; i++) {
		struct msghdr in = {};
		struct kvec vec = {buf, sizeof(buf)};
		n = kernel_recvmsg(listener, &in, &vec, 1, sizeof(buf), MSG_DONTWAIT);
		if (n == -EAGAIN)
			schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	}
	auto *nlh = (struct nlmsghdr *)buf;
	KTEST_EXPECT_GE(t, n, (int)NLMSG_LENGTH(sizeof(struct sock_diag_req)));
	KTEST_EXPECT_EQ(t, (int)nlh->nlmsg_type, SOCK_DIAG_BY_FAMILY);
	KTEST_EXPECT_EQ(t, (int)((struct sock_diag_req *)nlmsg_data(nlh))->sdiag_protocol, IPPROTO_UDP);
	sock_diag_unregister(&inet_handler);
	sock_release(listener);
}

namespace {

/* Requested module names, as the module core announces them. */
char requested[4][MODULE_NAME_LEN];
int nr_requested;

void note_request(void *data, char *name, bool wait, unsigned long ip)
{
	if (nr_requested < 4)
		strscpy(requested[nr_requested], name, MODULE_NAME_LEN);
	nr_requested++;
}

} // namespace

/* An IPv4 protocol without a receive handler has no diagnostics module to
 * ask for; a handled one, the raw number and other families are asked
 * for by family and protocol. */
KTEST(sock_diag, diagnostics_modules_are_asked_for_handled_protocols)
{
	static const struct {
		int family, protocol;
		const char *name; /* nullptr: refused without a request */
	} cases[] = {
		{AF_INET, IPPROTO_TCP, "net-pf-16-proto-4-type-2-6"},
		{AF_INET, IPPROTO_UDP, "net-pf-16-proto-4-type-2-17"},
		{AF_INET, 200, nullptr},
		{AF_INET, IPPROTO_RAW, "net-pf-16-proto-4-type-2-255"},
		{AF_INET6, 200, "net-pf-16-proto-4-type-10-200"},
	};

	KTEST_ASSERT_NE(t, (int)modprobe_path[0], 0);
	KTEST_ASSERT_EQ(t, register_trace_module_request(note_request, nullptr), 0);
	for (const auto &c : cases) {
		nr_requested = 0;
		int err = sock_load_diag_module(c.family, c.protocol);
		if (!c.name) {
			KTEST_EXPECT_EQ(t, err, -ENOENT);
			KTEST_EXPECT_EQ(t, nr_requested, 0);
			continue;
		}
		KTEST_EXPECT_EQ(t, nr_requested, 1);
		if (nr_requested == 1)
			KTEST_EXPECT_STREQ(t, requested[0], c.name);
	}
	unregister_trace_module_request(note_request, nullptr);
	tracepoint_synchronize_unregister();
}

} // namespace sock_diag_ktest
