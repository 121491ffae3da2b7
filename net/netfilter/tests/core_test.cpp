// Netfilter hooks: registrations at several priorities run in ascending
// priority order (the newest first among equals), each verdict ends or
// continues the walk as it says, removal takes a hook out of the walk and
// empties the head with the last one, and the point's key counts the
// registrations. Then the registration errors as a table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>

namespace netfilter_test {

namespace {

std::string trace;

struct Hook {
	char name;
	unsigned int verdict;
};

unsigned int record(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	(void)skb;
	(void)state;
	auto *h = static_cast<Hook *>(priv);
	trace += h->name;
	return h->verdict;
}

struct nf_hook_ops make_ops(Hook *h, u8 pf, unsigned int hooknum, int priority)
{
	struct nf_hook_ops ops = {};
	ops.hook = record;
	ops.priv = h;
	ops.pf = pf;
	ops.hooknum = hooknum;
	ops.priority = priority;
	return ops;
}

struct sk_buff *new_skb()
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	return skb;
}

// Walks the point as a packet path would; -1000 when no hook is there.
int walk(struct net *net, int pf, unsigned int hooknum, struct sk_buff *skb)
{
	trace.clear();
	struct nf_hook_entries *e;
	if (pf == NFPROTO_IPV4)
		e = rcu_dereference(net->nf.hooks_ipv4[hooknum]);
	else
		e = rcu_dereference(net->nf.hooks_ipv6[hooknum]);
	if (!e)
		return -1000;
	struct nf_hook_state state = {};
	state.hook = hooknum;
	state.pf = pf;
	state.net = net;
	return nf_hook_slow(skb, &state, e, 0);
}

int key(int pf, unsigned int hooknum) { return static_key_count(&nf_hooks_needed[pf][hooknum].key); }

class NetfilterTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			skb_init();
			done = true;
		}
	}
	void TearDown() override { rcu_barrier(); }
	struct net net = {};
};

TEST_F(NetfilterTest, PriorityOrderVerdictsAndRemoval)
{
	Hook a{'a', NF_ACCEPT}, b{'b', NF_ACCEPT}, c{'c', NF_ACCEPT}, d{'d', NF_ACCEPT}, e{'e', NF_ACCEPT};
	const struct nf_hook_ops ops[] = {
		make_ops(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, NF_IP_PRI_FILTER),
		make_ops(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, NF_IP_PRI_LAST),
		make_ops(&c, NFPROTO_IPV4, NF_INET_LOCAL_IN, NF_IP_PRI_FIRST),
		make_ops(&d, NFPROTO_IPV4, NF_INET_LOCAL_IN, NF_IP_PRI_MANGLE),
		// Same priority as a, registered later: runs before a.
		make_ops(&e, NFPROTO_IPV4, NF_INET_LOCAL_IN, NF_IP_PRI_FILTER),
	};
	int key_before = key(NFPROTO_IPV4, NF_INET_LOCAL_IN);
	struct sk_buff *skb = new_skb();
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), -1000);
	ASSERT_EQ(nf_register_net_hooks(&net, ops, ARRAY_SIZE(ops)), 0);
	EXPECT_EQ(key(NFPROTO_IPV4, NF_INET_LOCAL_IN), key_before + 5);
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(trace, "cdeab");

	// Each verdict code at d (second in line): what the walk returns and
	// whether the hooks after it ran.
	struct Case {
		unsigned int verdict;
		int result;
		const char *trace;
		bool consumed;
		bool stolen;
	};
	const Case cases[] = {
		{NF_ACCEPT, 1, "cdeab", false},
		{NF_DROP, -EPERM, "cd", true},
		{NF_DROP_ERR(-EHOSTUNREACH), -EHOSTUNREACH, "cd", true},
		{NF_STOLEN, 0, "cd", true, true},
		{NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, "cdeab", false},
		{NF_QUEUE_NR(3), 0, "cd", true},
		{NF_MAX_VERDICT + 7, 0, "cd", false},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.verdict);
		d.verdict = k.verdict;
		EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), k.result);
		EXPECT_EQ(trace, k.trace);
		if (k.stolen)
			kfree_skb(skb);
		if (k.consumed)
			skb = new_skb();
	}
	d.verdict = NF_ACCEPT;

	// Removal takes exactly that hook out; the last removal empties the head.
	nf_unregister_net_hook(&net, &ops[3]);
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(trace, "ceab");
	EXPECT_EQ(net.nf.hooks_ipv4[NF_INET_LOCAL_IN]->num_hook_entries, 4);
	nf_unregister_net_hook(&net, &ops[4]);
	nf_unregister_net_hook(&net, &ops[2]);
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(trace, "ab");
	// Registering again after removals keeps the order.
	ASSERT_EQ(nf_register_net_hook(&net, &ops[3]), 0);
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(trace, "dab");
	nf_unregister_net_hooks(&net, ops, 2);
	nf_unregister_net_hook(&net, &ops[3]);
	EXPECT_EQ(net.nf.hooks_ipv4[NF_INET_LOCAL_IN], nullptr);
	EXPECT_EQ(key(NFPROTO_IPV4, NF_INET_LOCAL_IN), key_before);
	kfree_skb(skb);
}

TEST_F(NetfilterTest, InetRegistersInBothFamilies)
{
	Hook a{'a', NF_ACCEPT};
	struct nf_hook_ops ops = make_ops(&a, NFPROTO_INET, NF_INET_FORWARD, 0);
	ASSERT_EQ(nf_register_net_hook(&net, &ops), 0);
	struct sk_buff *skb = new_skb();
	EXPECT_EQ(walk(&net, NFPROTO_IPV4, NF_INET_FORWARD, skb), 1);
	EXPECT_EQ(trace, "a");
	EXPECT_EQ(walk(&net, NFPROTO_IPV6, NF_INET_FORWARD, skb), 1);
	EXPECT_EQ(trace, "a");
	nf_unregister_net_hook(&net, &ops);
	EXPECT_EQ(net.nf.hooks_ipv4[NF_INET_FORWARD], nullptr);
	EXPECT_EQ(net.nf.hooks_ipv6[NF_INET_FORWARD], nullptr);
	kfree_skb(skb);
}

TEST_F(NetfilterTest, RegistrationErrors)
{
	auto dev = std::make_unique<struct net_device>();
	struct net other = {};
	dev->nd_net = &other;
	Hook a{'a', NF_ACCEPT};
	struct Case {
		u8 pf;
		unsigned int hooknum;
		struct net_device *dev;
		int err;
	};
	const Case cases[] = {
		{NFPROTO_IPV4, NF_INET_NUMHOOKS, nullptr, -EINVAL},
		{NFPROTO_ARP, 3, nullptr, -EINVAL},
		{NFPROTO_NETDEV, NF_NETDEV_INGRESS, nullptr, -EINVAL},
		{NFPROTO_NETDEV, NF_NETDEV_EGRESS, dev.get(), -EINVAL},
		{NFPROTO_NETDEV, 2, dev.get(), -EINVAL},
		{NFPROTO_INET, NF_INET_INGRESS, nullptr, -EINVAL},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << (int)k.pf << " " << k.hooknum);
		struct nf_hook_ops ops = make_ops(&a, k.pf, k.hooknum, 0);
		ops.dev = k.dev;
		EXPECT_EQ(nf_register_net_hook(&net, &ops), k.err);
	}

	// A device hook of the device's own namespace lands on the device.
	dev->nd_net = &net;
	struct nf_hook_ops ingress = make_ops(&a, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0);
	ingress.dev = dev.get();
	ASSERT_EQ(nf_register_net_hook(&net, &ingress), 0);
	EXPECT_NE(dev->nf_hooks_ingress, nullptr);
	nf_unregister_net_hook(&net, &ingress);
	EXPECT_EQ(dev->nf_hooks_ingress, nullptr);

	// A BPF program cannot share a priority at one point; others can.
	struct nf_hook_ops plain = make_ops(&a, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 10);
	struct nf_hook_ops bpf = plain;
	bpf.hook_ops_type = NF_HOOK_OP_BPF;
	struct nf_hook_ops same = plain;
	ASSERT_EQ(nf_register_net_hook(&net, &plain), 0);
	EXPECT_EQ(nf_register_net_hook(&net, &bpf), -EBUSY);
	ASSERT_EQ(nf_register_net_hook(&net, &same), 0);
	nf_unregister_net_hook(&net, &plain);
	nf_unregister_net_hook(&net, &same);

	// At most 1,024 hooks at one point; a failing batch undoes itself.
	std::vector<struct nf_hook_ops> many(NF_MAX_HOOKS + 1, make_ops(&a, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0));
	EXPECT_EQ(nf_register_net_hooks(&net, many.data(), many.size()), -E2BIG);
	EXPECT_EQ(net.nf.hooks_ipv4[NF_INET_LOCAL_OUT], nullptr);
	EXPECT_EQ(key(NFPROTO_IPV4, NF_INET_LOCAL_OUT), 0);
}

TEST_F(NetfilterTest, ListWalkKeepsSurvivorsInOrder)
{
	// Drops every second packet by its length.
	struct nf_hook_ops ops = {};
	ops.hook = [](void *, struct sk_buff *skb, const struct nf_hook_state *) -> unsigned int {
		return skb->len % 2 ? NF_DROP : NF_ACCEPT;
	};
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_PRE_ROUTING;
	ASSERT_EQ(nf_register_net_hook(&net, &ops), 0);
	LIST_HEAD(head);
	for (unsigned int len = 0; len < 6; len++) {
		struct sk_buff *skb = new_skb();
		skb_put(skb, len);
		list_add_tail(&skb->list, &head);
	}
	struct nf_hook_state state = {};
	state.net = &net;
	nf_hook_slow_list(&head, &state, net.nf.hooks_ipv4[NF_INET_PRE_ROUTING]);
	std::vector<unsigned int> lens;
	struct sk_buff *skb, *next;
	list_for_each_entry_safe(skb, next, &head, list) {
		lens.push_back(skb->len);
		list_del(&skb->list);
		skb_mark_not_on_list(skb);
		kfree_skb(skb);
	}
	EXPECT_EQ(lens, (std::vector<unsigned int>{0, 2, 4}));
	nf_unregister_net_hook(&net, &ops);
}

} // namespace

} // namespace netfilter_test
