// In-kernel tests of device state: carrier, dormant and lower-layer
// changes reach the operating state through link watch (batched, each
// device queued once, absent devices skipped); opening, closing, flags,
// promiscuity, MTU, names, descriptions and queue lengths change as asked
// and refuse what they must; upper/lower links keep their levels and
// refuse loops; a callback attached for one device follows it from one
// namespace to another.
#include <korvu/completion.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace netdev_state_ktest {

namespace {

struct test_priv {
	int iflink; /* what ndo_get_iflink answers; 0: the device's own */
	int opens, stops;
};

int test_get_iflink(const struct net_device *dev)
{
	auto *p = (struct test_priv *)netdev_priv(dev);

	return p->iflink ? p->iflink : dev->ifindex;
}
int test_open(struct net_device *dev) { ((struct test_priv *)netdev_priv(dev))->opens++; return 0; }
int test_stop(struct net_device *dev) { ((struct test_priv *)netdev_priv(dev))->stops++; return 0; }

const struct net_device_ops test_ops = {
	.ndo_open = test_open,
	.ndo_stop = test_stop,
	.ndo_get_iflink = test_get_iflink,
};

void setup(struct net_device *dev)
{
	dev->netdev_ops = &test_ops;
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 9000;
	dev->tx_queue_len = 1000;
	dev->needs_free_netdev = true;
}

struct net_device *make_dev(const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(struct test_priv), name, NET_NAME_USER, setup, 1, 1);

	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

/* What the recording notifier saw. */
struct seen {
	unsigned long events[64];
	u32 mtu_arg[64];
	int n;
	unsigned long refuse; /* refuse this event ... */
	bool refuse_once; /* ... only the first time */
	struct net_device *dev; /* record this device only */
	struct completion changed; /* a NETDEV_CHANGE for dev */
} seen;

int record(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *info = (struct netdev_notifier_info *)ptr;

	if (info->dev != seen.dev)
		return NOTIFY_DONE;
	if (seen.n < (int)ARRAY_SIZE(seen.events)) {
		seen.events[seen.n] = event;
		if (event == NETDEV_CHANGEMTU)
			seen.mtu_arg[seen.n] = ((struct netdev_notifier_info_ext *)ptr)->ext.mtu;
		seen.n++;
	}
	if (event == NETDEV_CHANGE)
		complete(&seen.changed);
	if (event == seen.refuse) {
		if (seen.refuse_once)
			seen.refuse = 0;
		return notifier_from_errno(-EPERM);
	}
	return NOTIFY_DONE;
}

struct notifier_block recorder = {.notifier_call = record};

void watch(struct net_device *dev)
{
	memset(&seen, 0, sizeof(seen));
	init_completion(&seen.changed);
	seen.dev = dev;
}

int count(unsigned long event)
{
	int c = 0;

	for (int i = 0; i < seen.n; i++)
		c += seen.events[i] == event;
	return c;
}

} // namespace

KTEST(netdev_state, carrier_reaches_operstate)
{
	struct net_device *dev = make_dev("lwtest%d");

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT_EQ(t, register_netdevice_notifier(&recorder), 0);
	watch(dev);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ((struct test_priv *)netdev_priv(dev))->opens, 1);
	KTEST_EXPECT(t, netif_running(dev));

	/* The work item itself applies the change: wait for its notice. */
	netif_carrier_off(dev);
	KTEST_EXPECT(t, test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state));
	KTEST_ASSERT(t, wait_for_completion_timeout(&seen.changed, 60 * HZ) > 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_DOWN);
	KTEST_EXPECT_EQ(t, dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->carrier_down_count), 1);

	reinit_completion(&seen.changed);
	netif_carrier_on(dev);
	KTEST_ASSERT(t, wait_for_completion_timeout(&seen.changed, 60 * HZ) > 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_UP);
	KTEST_EXPECT_EQ(t, dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), (unsigned int)(IFF_RUNNING | IFF_LOWER_UP));

	/* A storm of reports between two runs costs one entry and one run. */
	rtnl_lock();
	int before = count(NETDEV_CHANGE);
	for (int i = 0; i < 10; i++) {
		netif_carrier_off(dev);
		netif_carrier_on(dev);
	}
	netif_carrier_off(dev);
	/* Allocation, registration, the IPv4 record and its ARP
	 * parameters, the IPv6 record and its neighbour parameters, the
	 * two queue directories, the event. */
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 9);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, count(NETDEV_CHANGE) - before, 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 8);
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_DOWN);

	/* Dormant link mode holds an up carrier at dormant. */
	dev->link_mode = IF_LINK_MODE_DORMANT;
	netif_carrier_on(dev);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_DORMANT);
	dev->link_mode = IF_LINK_MODE_DEFAULT;
	netif_dormant_on(dev);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_DORMANT);
	netif_dormant_off(dev);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(dev->operstate), (unsigned int)IF_OPER_UP);

	/* An event pending at unregistration is processed first; the
	 * reference it held would otherwise keep the device forever. */
	netif_carrier_off(dev);
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
	unregister_netdevice_notifier(&recorder);
}

KTEST(netdev_state, lower_layer_and_absent_devices)
{
	struct net_device *lower = make_dev("lwlow%d");
	struct net_device *upper = make_dev("lwup%d");

	KTEST_ASSERT(t, lower && upper);
	rtnl_lock();
	((struct test_priv *)netdev_priv(upper))->iflink = lower->ifindex;
	KTEST_EXPECT_EQ(t, dev_open(lower, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_open(upper, nullptr), 0);
	/* A stacked device that is running reports urgently; a device that
	 * is not running never does. */
	KTEST_EXPECT(t, linkwatch_urgent_event(upper));
	KTEST_EXPECT(t, !(linkwatch_urgent_event(lower)));

	netif_carrier_off(lower);
	netif_carrier_off(upper);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(upper->operstate), (unsigned int)IF_OPER_LOWERLAYERDOWN);
	KTEST_EXPECT_EQ(t, READ_ONCE(lower->operstate), (unsigned int)IF_OPER_DOWN);

	/* Absent: skipped, kept queued, no state change. */
	netif_carrier_on(lower);
	clear_bit(__LINK_STATE_PRESENT, &lower->state);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(lower->operstate), (unsigned int)IF_OPER_DOWN);
	KTEST_EXPECT(t, !list_empty(&lower->link_watch_list));
	set_bit(__LINK_STATE_PRESENT, &lower->state);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(lower->operstate), (unsigned int)IF_OPER_UP);

	/* The lower device has carrier again: the upper one is plain down. */
	netif_carrier_on(upper);
	netif_carrier_off(upper);
	linkwatch_run_queue();
	KTEST_EXPECT_EQ(t, READ_ONCE(upper->operstate), (unsigned int)IF_OPER_DOWN);

	/* Closing stops the driver and tells everyone. */
	dev_close(upper);
	KTEST_EXPECT_EQ(t, ((struct test_priv *)netdev_priv(upper))->stops, 1);
	KTEST_EXPECT(t, !(netif_running(upper)));
	KTEST_EXPECT_EQ(t, upper->flags & IFF_UP, 0u);
	unregister_netdevice_queue(upper, nullptr);
	unregister_netdevice_queue(lower, nullptr);
	rtnl_unlock();
}

KTEST(netdev_state, flags_promiscuity_mtu)
{
	struct net_device *dev = make_dev("dstest%d");

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT_EQ(t, register_netdevice_notifier(&recorder), 0);
	watch(dev);
	rtnl_lock();

	/* Running and loopback are the device's own; NOARP is the user's. */
	KTEST_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_RUNNING | IFF_LOOPBACK | IFF_NOARP, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev->flags & (IFF_UP | IFF_LOOPBACK | IFF_NOARP), (unsigned int)(IFF_UP | IFF_NOARP));
	KTEST_EXPECT_EQ(t, count(NETDEV_UP), 1);
	KTEST_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev->flags & IFF_NOARP, 0u);

	/* Promiscuity counts; the flag goes with the last user. */
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
	KTEST_EXPECT(t, dev->flags & IFF_PROMISC);
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
	KTEST_EXPECT(t, !(dev->flags & IFF_PROMISC));
	dev->promiscuity = 0xffffffffu;
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, dev->promiscuity, 0xffffffffu);
	dev->promiscuity = 0;
	dev->flags &= ~IFF_PROMISC;

	/* MTU limits, and a refused change undone and announced again. */
	static const struct {
		int mtu, err;
	} mtus[] = {{67, -EINVAL}, {-1, -EINVAL}, {9001, -EINVAL}, {68, 0}, {9000, 0}, {1500, 0}};
	for (const auto &c : mtus)
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, c.mtu), c.err);
	KTEST_EXPECT_EQ(t, dev->mtu, 1500u);
	dev->max_mtu = 0;
	KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 65000), 0);
	dev->max_mtu = 9000;
	seen.n = 0;
	seen.refuse = NETDEV_CHANGEMTU;
	KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 2000), -EPERM);
	KTEST_EXPECT_EQ(t, dev->mtu, 65000u);
	KTEST_ASSERT_EQ(t, count(NETDEV_CHANGEMTU), 2);
	KTEST_EXPECT_EQ(t, seen.mtu_arg[seen.n - 1], 2000u);

	/* A veto before opening leaves the device down. */
	dev_close(dev);
	seen.refuse = NETDEV_PRE_UP;
	KTEST_EXPECT_EQ(t, dev_open(dev, nullptr), -EPERM);
	KTEST_EXPECT(t, !(netif_running(dev)));
	KTEST_EXPECT_EQ(t, dev->flags & IFF_UP, 0u);
	seen.refuse = 0;

	KTEST_EXPECT_EQ(t, dev_change_tx_queue_len(dev, 32768), -ERANGE);
	KTEST_EXPECT_EQ(t, dev_change_tx_queue_len(dev, 500), 0);
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, 500u);
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
	unregister_netdevice_notifier(&recorder);
}

KTEST(netdev_state, names_and_descriptions)
{
	struct net_device *dev = make_dev("dsname%d");
	struct net_device *other = make_dev("dsother%d");
	char alias[260], back[IFALIASZ];

	KTEST_ASSERT(t, dev && other);
	KTEST_ASSERT_EQ(t, register_netdevice_notifier(&recorder), 0);
	watch(dev);
	rtnl_lock();
	char same[IFNAMSIZ];
	memcpy(same, dev->name, IFNAMSIZ);
	KTEST_EXPECT_EQ(t, dev_change_name(dev, same), 0);
	KTEST_EXPECT_EQ(t, count(NETDEV_CHANGENAME), 0);
	KTEST_EXPECT_EQ(t, dev_change_name(dev, other->name), -EEXIST);
	KTEST_EXPECT_EQ(t, dev_change_name(dev, "dsrenamed"), 0);
	KTEST_EXPECT_EQ(t, count(NETDEV_CHANGENAME), 1);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "dsrenamed") == dev);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, same) == nullptr);
	KTEST_EXPECT_EQ(t, dev_change_name(dev, "dsnum%d"), 0);
	KTEST_EXPECT_STREQ(t, dev->name, "dsnum0");
	/* A refused rename is undone. */
	seen.refuse = NETDEV_CHANGENAME;
	seen.refuse_once = true;
	KTEST_EXPECT_EQ(t, dev_change_name(dev, "dsrefused"), -EPERM);
	KTEST_EXPECT_STREQ(t, dev->name, "dsnum0");
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "dsnum0") == dev);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "dsrefused") == nullptr);
	seen.refuse = 0;

	memset(alias, 'a', sizeof(alias));
	KTEST_EXPECT_EQ(t, dev_set_alias(dev, alias, 255), 255);
	KTEST_EXPECT_EQ(t, dev_get_alias(dev, back, sizeof(back)), 255);
	KTEST_EXPECT_EQ(t, dev_set_alias(dev, alias, 256), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_set_alias(dev, alias, 0), 0);
	KTEST_EXPECT_EQ(t, dev_get_alias(dev, back, sizeof(back)), 0);
	unregister_netdevice_queue(dev, nullptr);
	unregister_netdevice_queue(other, nullptr);
	rtnl_unlock();
	unregister_netdevice_notifier(&recorder);
}

namespace {

struct walk_log {
	struct net_device *seen[8];
	int n;
};

int log_walk(struct net_device *dev, struct netdev_nested_priv *priv)
{
	auto *log = (struct walk_log *)priv->data;

	if (log->n < 8)
		log->seen[log->n++] = dev;
	return 0;
}

} // namespace

KTEST(netdev_state, upper_levels_loops_and_walks)
{
	struct net_device *b = make_dev("adjb%d"), *a = make_dev("adja%d"), *c = make_dev("adjc%d");
	struct net_device *m = make_dev("adjm%d");

	KTEST_ASSERT(t, a && b && c && m);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, a, nullptr), 0);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, c, nullptr), 0);
	KTEST_EXPECT_EQ(t, (int)b->upper_level, 3);
	KTEST_EXPECT_EQ(t, (int)c->lower_level, 3);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, b, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(c, b, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, a, nullptr), -EEXIST);
	KTEST_EXPECT(t, netdev_has_upper_dev(b, c));
	KTEST_EXPECT(t, !(netdev_has_upper_dev(c, b)));

	struct walk_log log = {};
	struct netdev_nested_priv priv = {.flags = 0, .data = &log};
	netdev_walk_all_upper_dev_rcu(b, log_walk, &priv);
	KTEST_ASSERT_EQ(t, log.n, 3);
	KTEST_EXPECT(t, log.seen[0] == a && log.seen[1] == c && log.seen[2] == a);

	/* One master at a time, and it comes first. */
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(b, m, nullptr, nullptr, nullptr), 0);
	KTEST_EXPECT(t, netdev_master_upper_dev_get(b) == m);
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(b, m, nullptr, nullptr, nullptr), -EEXIST);
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(b, c, nullptr, nullptr, nullptr), -EBUSY);
	netdev_upper_dev_unlink(b, m);
	KTEST_EXPECT(t, netdev_master_upper_dev_get(b) == nullptr);

	netdev_upper_dev_unlink(a, c);
	KTEST_EXPECT_EQ(t, (int)b->upper_level, 2);
	KTEST_EXPECT_EQ(t, (int)c->lower_level, 1);
	KTEST_EXPECT_EQ(t, netdev_adjacent_change_prepare(a, nullptr, c, nullptr), 0);
	netdev_upper_dev_unlink(b, a);
	KTEST_EXPECT(t, !(netdev_has_any_upper_dev(b)));
	/* The links' references are gone: every device can go. */
	unregister_netdevice_queue(a, nullptr);
	unregister_netdevice_queue(b, nullptr);
	unregister_netdevice_queue(c, nullptr);
	unregister_netdevice_queue(m, nullptr);
	rtnl_unlock();
}

namespace {

struct ns_seen {
	struct net *net[16];
	unsigned long event[16];
	int n;
} ns_seen;

int record_ns(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;

	if (ns_seen.n < 16) {
		ns_seen.net[ns_seen.n] = dev_net(dev);
		ns_seen.event[ns_seen.n++] = event;
	}
	return NOTIFY_DONE;
}

struct notifier_block ns_recorder = {.notifier_call = record_ns};

int count_ns(struct net *net, unsigned long event)
{
	int c = 0;

	for (int i = 0; i < ns_seen.n; i++)
		c += ns_seen.net[i] == net && ns_seen.event[i] == event;
	return c;
}

} // namespace

KTEST(netdev_state, device_notifier_follows_the_device)
{
	struct net *a = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	struct net *b = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	struct netdev_net_notifier nn;

	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	struct net_device *lo_a = __dev_get_by_index(a, LOOPBACK_IFINDEX);
	KTEST_ASSERT(t, lo_a);
	memset(&ns_seen, 0, sizeof(ns_seen));
	/* Told of what namespace a holds: its loopback device. */
	KTEST_ASSERT_EQ(t, register_netdevice_notifier_dev_net(lo_a, &ns_recorder, &nn), 0);
	KTEST_EXPECT_EQ(t, count_ns(a, NETDEV_REGISTER), 1);
	KTEST_EXPECT(t, nn.nb == &ns_recorder);
	KTEST_EXPECT(t, lo_a->net_notifier_list.next == &nn.list);

	/* Moved: a's devices leave, b's arrive, and it hears b alone. */
	rtnl_lock();
	move_netdevice_notifiers_dev_net(lo_a, b);
	KTEST_EXPECT_EQ(t, count_ns(a, NETDEV_UNREGISTER), 1);
	KTEST_EXPECT_EQ(t, count_ns(b, NETDEV_REGISTER), 1);
	int before = ns_seen.n;
	call_netdevice_notifiers(NETDEV_CHANGE, lo_a);
	KTEST_EXPECT_EQ(t, ns_seen.n, before);
	rtnl_unlock();

	/* The device's own namespace is still a: unregistering there finds
	 * nothing; from b (where the callback went) it works. */
	list_del(&nn.list);
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(b, &ns_recorder), 0);
	KTEST_EXPECT_EQ(t, count_ns(b, NETDEV_UNREGISTER), 1);
	put_net(a);
	put_net(b);
}

KTEST(netdev_state, device_moves_between_namespaces)
{
	struct net *b = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	struct net_device *dev = make_dev("mvx%d");
	struct net_device *there = nullptr;

	KTEST_ASSERT(t, !IS_ERR(b) && dev);
	KTEST_ASSERT_EQ(t, register_netdevice_notifier(&recorder), 0);
	watch(dev);
	int index = dev->ifindex;
	char name[IFNAMSIZ];
	memcpy(name, dev->name, IFNAMSIZ);
	rtnl_lock();
	/* The loopback device stays where it is; a taken index is refused. */
	KTEST_EXPECT_EQ(t, __dev_change_net_namespace(__dev_get_by_index(&init_net, LOOPBACK_IFINDEX), b, nullptr, 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, __dev_change_net_namespace(dev, b, nullptr, LOOPBACK_IFINDEX), -EBUSY);
	KTEST_EXPECT_EQ(t, __dev_change_net_namespace(dev, b, nullptr, 0), 0);
	KTEST_EXPECT(t, dev_net(dev) == b);
	/* The removal announced at home names b by an identifier made for it. */
	KTEST_EXPECT_GE(t, peernet2id(&init_net, b), 0);
	KTEST_EXPECT_EQ(t, dev->ifindex, index);
	KTEST_EXPECT(t, __dev_get_by_name(b, name) == dev);
	KTEST_EXPECT(t, __dev_get_by_index(b, index) == dev);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, name) == nullptr);
	KTEST_EXPECT(t, __dev_get_by_index(&init_net, index) == nullptr);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_REGISTERED);
	KTEST_EXPECT_EQ(t, count(NETDEV_UNREGISTER), 1);
	KTEST_EXPECT_EQ(t, count(NETDEV_REGISTER), 1);
	rtnl_unlock();

	/* Back home its name is taken now: without a template the move is
	 * refused, with one it is renamed. */
	there = make_dev(name);
	KTEST_ASSERT(t, there);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, __dev_change_net_namespace(dev, &init_net, nullptr, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, __dev_change_net_namespace(dev, &init_net, "mvx%d", 0), 0);
	KTEST_EXPECT(t, strcmp(dev->name, name) != 0);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, dev->name) == dev);
	unregister_netdevice_queue(dev, nullptr);
	unregister_netdevice_queue(there, nullptr);
	rtnl_unlock();
	unregister_netdevice_notifier(&recorder);
	put_net(b);
}

namespace {

ssize_t ktnet_show(const struct class_ *cls, const struct class_attribute *attr, char *buf) { return 0; }

struct class_attribute ktnet_attr = {.attr = {.name = "ktnet", .mode = 0444}, .show = ktnet_show, .store = nullptr};

} // namespace

/* A class file of "net" belongs to one namespace's view: the same name
 * can be added once per namespace, and again after removal. */
KTEST(netdev_state, class_file_per_namespace)
{
	struct net *b = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);

	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_EQ(t, netdev_class_create_file_ns(&ktnet_attr, &init_net), 0);
	KTEST_EXPECT_EQ(t, netdev_class_create_file_ns(&ktnet_attr, b), 0);
	KTEST_EXPECT_EQ(t, netdev_class_create_file_ns(&ktnet_attr, &init_net), -EEXIST);
	netdev_class_remove_file_ns(&ktnet_attr, &init_net);
	KTEST_EXPECT_EQ(t, netdev_class_create_file_ns(&ktnet_attr, &init_net), 0);
	netdev_class_remove_file_ns(&ktnet_attr, &init_net);
	netdev_class_remove_file_ns(&ktnet_attr, b);
	put_net(b);
}

namespace {

bool local_freed;

void note_local_freed(struct net_device *dev) { WRITE_ONCE(local_freed, true); }

/* The namespace goes away on a work queue: wait (bounded) for both of
 * its devices to be dealt with. */
bool wait_for_exit(const char *moved_name)
{
	for (int i = 0; i < 3000; i++) {
		rtnl_lock();
		bool back = __dev_get_by_name(&init_net, moved_name);
		rtnl_unlock();
		if (back && READ_ONCE(local_freed))
			return true;
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	}
	return false;
}

} // namespace

/* A dying namespace hands its movable devices back to the first one:
 * under their own name when it is free there, else named after their
 * index (or a free "devN" when that is taken too), without alternative
 * names that clash there; the rest are unregistered. */
KTEST(netdev_state, dying_namespace_returns_its_devices)
{
	struct net *b = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	struct net_device *x = make_dev("dxx%d"), *z = make_dev("dxz%d"), *w = make_dev("dxw%d");
	struct net_device *l = make_dev("dxl%d");

	KTEST_ASSERT(t, !IS_ERR(b) && x && z && w && l);
	int ix = x->ifindex, iz = z->ifindex;
	char x_fallback[IFNAMSIZ], z_fallback[IFNAMSIZ], x_name[IFNAMSIZ], z_name[IFNAMSIZ], w_name[IFNAMSIZ];
	snprintf(x_fallback, IFNAMSIZ, "dev%d", ix);
	snprintf(z_fallback, IFNAMSIZ, "dev%d", iz);
	memcpy(x_name, x->name, IFNAMSIZ);
	memcpy(z_name, z->name, IFNAMSIZ);
	memcpy(w_name, w->name, IFNAMSIZ);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(x, kstrdup("dxfree", GFP_KERNEL)), 0);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(x, kstrdup("dxtaken", GFP_KERNEL)), 0);
	struct net_device *movers[] = {x, z, w, l};
	for (struct net_device *d : movers)
		KTEST_EXPECT_EQ(t, __dev_change_net_namespace(d, b, nullptr, 0), 0);
	/* Once there, l may not leave again. */
	l->netns_local = 1;
	l->needs_free_netdev = true;
	l->priv_destructor = note_local_freed;
	WRITE_ONCE(local_freed, false);
	rtnl_unlock();
	/* Meanwhile the first namespace took x's and z's names, one of x's
	 * alternative names and z's fallback name. */
	struct net_device *x_squat = make_dev(x_name), *z_squat = make_dev(z_name), *zf_squat = make_dev(z_fallback);
	KTEST_ASSERT(t, x_squat && z_squat && zf_squat);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(x_squat, kstrdup("dxtaken", GFP_KERNEL)), 0);
	rtnl_unlock();

	put_net(b);
	KTEST_ASSERT(t, wait_for_exit(x_fallback));

	rtnl_lock();
	struct net_device *back[] = {x, z, w};
	for (struct net_device *d : back) {
		KTEST_EXPECT(t, dev_net(d) == &init_net);
		KTEST_EXPECT_EQ(t, d->reg_state, NETREG_REGISTERED);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, d->name) == d);
		KTEST_EXPECT(t, __dev_get_by_index(&init_net, d->ifindex) == d);
	}
	KTEST_EXPECT_STREQ(t, x->name, x_fallback);
	KTEST_EXPECT_EQ(t, x->ifindex, ix);
	KTEST_EXPECT_STREQ(t, w->name, w_name);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "dxfree") == x);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "dxtaken") == x_squat);
	/* z's fallback was taken as well: the lowest free "devN" instead. */
	KTEST_EXPECT(t, strncmp(z->name, "dev", 3) == 0);
	KTEST_EXPECT(t, strcmp(z->name, z_fallback) != 0);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, z_fallback) == zf_squat);
	struct net_device *all[] = {x, z, w, x_squat, z_squat, zf_squat};
	for (struct net_device *d : all)
		unregister_netdevice_queue(d, nullptr);
	rtnl_unlock();
}

} // namespace netdev_state_ktest
