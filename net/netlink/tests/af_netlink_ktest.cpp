// In-kernel tests of the netlink core: a monitoring tap sees a request
// on its way to the kernel and the reply on its way back, once each and
// marked by direction; listener masks follow subscriptions across a
// group-count change and a forced clear; releasing a bound socket is
// announced on the notifier chain; a family's per-socket data is made
// once and destroyed with its socket; and every error message set,
// with or without a record, reaches the error-message trace event.
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <trace/events/netlink.h>
#include <uapi/korvu/if_arp.h>

namespace af_netlink_ktest {

namespace {

// The cases drive the netlink core through in-kernel sockets and observe it through hooks: a
// transmit handler, a notifier, a constructor and destructor for socket data, and a trace probe.
// The hooks are not handed the test's context, so they record into file-level variables, which a
// case zeroes just before the action it measures and reads right after. The checks do not wait,
// because they rely on the hooks having run by the time the send or release returns. Hooks and
// families are unregistered before their case ends.
struct TapCounts {
	int to_kernel, to_user, other_protocol;
};
TapCounts tap_counts;

netdev_tx_t tap_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// skb->protocol is in network byte order, hence htons.
	if (skb->protocol != htons(NETLINK_GENERIC))
		tap_counts.other_protocol++;
	else if (skb->pkt_type == PACKET_KERNEL)
		tap_counts.to_kernel++;
	else if (skb->pkt_type == PACKET_USER)
		tap_counts.to_user++;
	// A transmit handler owns the buffer it is given, so it has to free it even though it only
	// counts.
	consume_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops tap_ops = {.ndo_start_xmit = tap_xmit};

void tap_setup(struct net_device *dev) { dev->netdev_ops = &tap_ops; }

// Laid out as the message travels: 16 + 4 + 4 + 8 = 32 bytes without padding between members, so
// the struct is sent as it is and its size is the message length.
struct Request {
	struct nlmsghdr nlh;
	struct genlmsghdr g;
	struct nlattr a;
	char name[8];
};

/* Asks the controller for "nlctrl" and reads the reply. */
int query_nlctrl(struct socket *sock)
{
	Request r = {};
	r.nlh.nlmsg_len = sizeof(r);
	r.nlh.nlmsg_type = GENL_ID_CTRL;
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	r.g.cmd = CTRL_CMD_GETFAMILY;
	// The 7 bytes are "nlctrl" and its terminating NUL, which makes nla_len 11. The eighth byte of
	// name is alignment padding, counted in nlmsg_len but not here.
	r.a.nla_len = NLA_HDRLEN + 7;
	r.a.nla_type = CTRL_ATTR_FAMILY_NAME;
	memcpy(r.name, "nlctrl", 7);
	// nl_pid stays 0, which addresses the kernel.
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec vec = {&r, sizeof(r)};
	int err = kernel_sendmsg(sock, &msg, &vec, 1, sizeof(r));
	if (err < 0)
		return err;
	// Static to keep 4096 bytes off the kernel stack; calls therefore share it and must not
	// overlap.
	static char buf[4096];
	struct msghdr in = {};
	struct kvec ivec = {buf, sizeof(buf)};
	// The kernel handles the request within the send, so the reply is already queued. Should there
	// be none, MSG_DONTWAIT gives an error instead of hanging the test.
	return kernel_recvmsg(sock, &in, &ivec, 1, sizeof(buf), MSG_DONTWAIT);
}

} // namespace

KTEST(af_netlink, tap_sees_request_and_reply_once)
{
	// The device is never registered, so free_netdev alone disposes of it.
	struct net_device *dev = alloc_netdev_mqs(0, "nlmon%d", NET_NAME_UNKNOWN, tap_setup, 1, 1);
	KTEST_ASSERT(t, dev != nullptr);
	struct netlink_tap tap = {.dev = dev, .module = nullptr, .list = {}};
	/* Until device open: the test starts the device by hand; a device
	 * that is down transmits nothing. */
	dev->flags |= IFF_UP;
	set_bit(__LINK_STATE_START, &dev->state);

	/* Only monitoring devices may tap. */
	dev->type = ARPHRD_ETHER;
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap), -EINVAL);
	dev->type = ARPHRD_NETLINK;
	KTEST_ASSERT_EQ(t, netlink_add_tap(&tap), 0);

	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
	tap_counts = {};
	int n = query_nlctrl(sock);
	KTEST_EXPECT_GT(t, n, 0);
	KTEST_EXPECT_EQ(t, tap_counts.to_kernel, 1);
	KTEST_EXPECT_EQ(t, tap_counts.to_user, 1);
	KTEST_EXPECT_EQ(t, tap_counts.other_protocol, 0);

	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);
	// The first removal unlinked the tap, so a second one finds nothing.
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), -ENODEV);
	tap_counts = {};
	// The query must still succeed here; otherwise zero counts could just mean that no traffic
	// flowed.
	KTEST_EXPECT_GT(t, query_nlctrl(sock), 0);
	KTEST_EXPECT_EQ(t, tap_counts.to_kernel + tap_counts.to_user, 0);
	sock_release(sock);
	free_netdev(dev);
}

namespace {

/* A protocol nobody else uses, with a kernel socket of the case's own. */
constexpr int kProto = 25;

// opt chooses between joining and leaving. group is a group number, not a bit mask, and it is
// wrapped by KERNEL_SOCKPTR because it lies in kernel memory.
int join(struct socket *sock, int opt, int group)
{
	return sock->ops->setsockopt(sock, SOL_NETLINK, opt, KERNEL_SOCKPTR(&group), sizeof(group));
}

} // namespace

KTEST(af_netlink, listener_masks_follow_subscriptions)
{
	struct netlink_kernel_cfg cfg = {};
	// Large enough for groups 2 and 3, too small for group 70 until the count is changed below.
	cfg.groups = 32;
	struct sock *ksk = netlink_kernel_create(&init_net, kProto, &cfg);
	KTEST_ASSERT(t, ksk != nullptr);
	struct socket *a, *b;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, kProto, &a), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, kProto, &b), 0);

	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 3), 0);
	KTEST_EXPECT_EQ(t, join(a, NETLINK_ADD_MEMBERSHIP, 3), 0);
	KTEST_EXPECT_EQ(t, join(b, NETLINK_ADD_MEMBERSHIP, 3), 0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 3), 1);
	// b is still subscribed, so the group must keep its listener; only the last one to leave
	// clears it.
	KTEST_EXPECT_EQ(t, join(a, NETLINK_DROP_MEMBERSHIP, 3), 0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 3), 1);
	KTEST_EXPECT_EQ(t, join(b, NETLINK_DROP_MEMBERSHIP, 3), 0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 3), 0);

	/* Group 70 exists only once the protocol has grown. */
	KTEST_EXPECT_EQ(t, join(a, NETLINK_ADD_MEMBERSHIP, 70), -EINVAL);
	KTEST_EXPECT_EQ(t, netlink_change_ngroups(ksk, 100), 0);
	KTEST_EXPECT_EQ(t, join(a, NETLINK_ADD_MEMBERSHIP, 70), 0);
	// Group 2 is the control for the forced clear: a must lose group 70 and keep this one.
	KTEST_EXPECT_EQ(t, join(a, NETLINK_ADD_MEMBERSHIP, 2), 0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 70), 1);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 101), 0);

	/* A forced clear takes everybody out of the group, nobody else. */
	netlink_table_grab();
	// Relies on the caller holding the netlink table, hence the grab and ungrab around it.
	__netlink_clear_multicast_users(ksk, 70);
	netlink_table_ungrab();
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 70), 0);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 2), 1);

	// a never left group 2 itself, so this checks that a release ends the subscription.
	sock_release(a);
	KTEST_EXPECT_EQ(t, netlink_has_listeners(ksk, 2), 0);
	sock_release(b);
	netlink_kernel_release(ksk);
}

namespace {

struct ReleaseSeen {
	int events;
	u32 portid;
	int protocol;
};
ReleaseSeen release_seen;

// The chain reports on all netlink sockets, so other events and protocols are filtered out to keep
// unrelated releases from disturbing the count.
int on_release(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *n = (struct netlink_notify *)data;
	if (event == NETLINK_URELEASE && n->protocol == NETLINK_USERSOCK) {
		release_seen.events++;
		release_seen.portid = n->portid;
		release_seen.protocol = n->protocol;
	}
	return NOTIFY_DONE;
}

} // namespace

KTEST(af_netlink, release_of_a_bound_socket_is_announced)
{
	struct notifier_block nb = {};
	nb.notifier_call = on_release;
	KTEST_ASSERT_EQ(t, netlink_register_notifier(&nb), 0);
	release_seen = {};

	struct socket *unbound, *bound;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &unbound), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &bound), 0);
	// A fixed port id lets the test match the announcement to this very socket.
	struct sockaddr_nl addr = {.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0x6a01, .nl_groups = 0};
	KTEST_ASSERT_EQ(t, kernel_bind(bound, (struct sockaddr *)&addr, sizeof(addr)), 0);

	// This socket was neither bound nor used to send, so it has no port id and its release must
	// stay silent.
	sock_release(unbound);
	KTEST_EXPECT_EQ(t, release_seen.events, 0);
	sock_release(bound);
	KTEST_EXPECT_EQ(t, release_seen.events, 1);
	KTEST_EXPECT_EQ(t, release_seen.portid, 0x6a01u);
	KTEST_EXPECT_EQ(t, netlink_unregister_notifier(&nb), 0);
}

namespace {

int priv_made, priv_destroyed;

void priv_init(void *p)
{
	*(int *)p = 0x5eed;
	priv_made++;
}

// Counts only if the value written by priv_init is still there, so data that was never initialised
// or was overwritten shows up as a missing destruction.
void priv_destroy(void *p)
{
	if (*(int *)p == 0x5eed)
		priv_destroyed++;
}

int priv_doit(struct sk_buff *skb, struct genl_info *info) { return 0; }

const struct genl_small_ops priv_ops[] = {{.doit = priv_doit, .dumpit = nullptr, .cmd = 1}};

// Not const, because registration fills in fields such as the family's id.
struct genl_family priv_family;

} // namespace

KTEST(af_netlink, socket_private_data_is_made_once_and_dies_with_the_socket)
{
	priv_family = {};
	strscpy(priv_family.name, "ktest_priv", GENL_NAMSIZ);
	priv_family.small_ops = priv_ops;
	priv_family.n_small_ops = 1;
	priv_family.resv_start_op = 2;
	priv_family.sock_priv_size = sizeof(int);
	priv_family.sock_priv_init = priv_init;
	priv_family.sock_priv_destroy = priv_destroy;
	KTEST_ASSERT_EQ(t, genl_register_family(&priv_family), 0);
	priv_made = priv_destroyed = 0;

	struct socket *a, *b;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &a), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &b), 0);
	// The form with underscores only looks up, so it finds nothing until genl_sk_priv_get has
	// created the data.
	KTEST_EXPECT(t, __genl_sk_priv_get(&priv_family, a->sk) == nullptr);
	void *pa = genl_sk_priv_get(&priv_family, a->sk);
	KTEST_ASSERT(t, !IS_ERR(pa));
	KTEST_EXPECT(t, genl_sk_priv_get(&priv_family, a->sk) == pa);
	KTEST_EXPECT(t, __genl_sk_priv_get(&priv_family, a->sk) == pa);
	KTEST_ASSERT(t, !IS_ERR(genl_sk_priv_get(&priv_family, b->sk)));
	// Three creating calls, two on a and one on b, but only one construction per socket.
	KTEST_EXPECT_EQ(t, priv_made, 2);

	sock_release(a);
	KTEST_EXPECT_EQ(t, priv_destroyed, 1);
	/* Unregistering destroys what the remaining socket still holds. */
	KTEST_EXPECT_EQ(t, genl_unregister_family(&priv_family), 0);
	KTEST_EXPECT_EQ(t, priv_destroyed, 2);
	sock_release(b);
	// Still 2: b's data went with the family and must not be destroyed again with the socket.
	KTEST_EXPECT_EQ(t, priv_destroyed, 2);
}

namespace {

int extack_events;
const char *extack_last;

// Keeps the pointer, not the text, which suits messages that are string literals. data is the null
// pointer given at registration.
void on_extack(void *data, const char *msg)
{
	extack_events++;
	extack_last = msg;
}

} // namespace

KTEST(af_netlink, every_error_message_is_traced)
{
	extack_events = 0;
	KTEST_ASSERT_EQ(t, register_trace_netlink_extack(on_extack, nullptr), 0);
	// The cast gives the macro a typed null record: there is nowhere to store the message, yet the
	// event must fire.
	NL_SET_ERR_MSG((struct netlink_ext_ack *)nullptr, "without a record");
	KTEST_EXPECT_EQ(t, extack_events, 1);
	KTEST_EXPECT_STREQ(t, extack_last, "without a record");
	struct netlink_ext_ack extack = {};
	NL_SET_ERR_MSG(&extack, "with a record");
	KTEST_EXPECT_EQ(t, extack_events, 2);
	KTEST_EXPECT_STREQ(t, extack._msg, "with a record");
	// A probe is identified by function and data together, so both must match the registration.
	unregister_trace_netlink_extack(on_extack, nullptr);
	NL_SET_ERR_MSG(&extack, "unheard");
	KTEST_EXPECT_EQ(t, extack_events, 2);
}

} // namespace af_netlink_ktest
