// In-kernel tests of device registration and unregistration: a device
// registers into its namespace with a name, an index, its default
// features and its notifications; every refused registration leaves
// nothing behind; unregistration tells the notifiers, takes the device
// out of the tables and releases it once the last extra reference goes,
// repeating the unregister notification to late holders; and a notifier
// joining late is told of the devices already there.
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/user_namespace.h>

namespace dev_register_ktest {

namespace {

/* What the test driver and the recording notifier saw. */
struct seen {
	int inits, uninits, releases;
	int positive_init; /* what ndo_init answers */
	unsigned long events[32];
	struct net_device *devs[32];
	int nevents;
	unsigned long refuse_event; /* the notifier refuses this event ... */
	struct net_device *refuse_dev; /* ... for this device (any if null) */
} seen;

int test_init(struct net_device *dev)
{
	seen.inits++;
	return seen.positive_init;
}

void test_uninit(struct net_device *dev) { seen.uninits++; }
void test_destructor(struct net_device *dev) { seen.releases++; }
struct net_device *test_peer(struct net_device *dev) { return nullptr; }
int test_vid(struct net_device *dev, __be16 proto, u16 vid) { return 0; }

const struct net_device_ops test_ops = {
	.ndo_init = test_init,
	.ndo_uninit = test_uninit,
};
const struct net_device_ops peer_ops = {
	.ndo_init = test_init,
	.ndo_uninit = test_uninit,
	.ndo_get_peer_dev = test_peer,
};
const struct net_device_ops vlan_ops = {
	.ndo_init = test_init,
	.ndo_uninit = test_uninit,
	.ndo_vlan_rx_add_vid = test_vid,
	.ndo_vlan_rx_kill_vid = test_vid,
};

void setup(struct net_device *dev)
{
	dev->netdev_ops = &test_ops;
	dev->priv_destructor = test_destructor;
}

int record(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;

	if (seen.nevents < (int)ARRAY_SIZE(seen.events)) {
		seen.events[seen.nevents] = event;
		seen.devs[seen.nevents++] = dev;
	}
	if (event == seen.refuse_event && (!seen.refuse_dev || seen.refuse_dev == dev))
		return notifier_from_errno(-EPERM);
	return NOTIFY_DONE;
}

struct notifier_block recorder = {.notifier_call = record};

void reset_seen() { memset(&seen, 0, sizeof(seen)); }

int count_events(unsigned long event, struct net_device *dev)
{
	int n = 0;

	for (int i = 0; i < seen.nevents; i++)
		n += seen.events[i] == event && seen.devs[i] == dev;
	return n;
}

int count_devices(struct net *net)
{
	struct net_device *dev;
	int n = 0;

	rtnl_lock();
	for_each_netdev(net, dev)
		n++;
	rtnl_unlock();
	return n;
}

struct net_device *new_device(struct net *net, const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_UNKNOWN, setup, 1, 1);
	if (dev)
		dev->nd_net = net;
	return dev;
}

/* A registered device the to-do list frees on its way out. */
struct net_device *registered(struct net *net, const char *name)
{
	struct net_device *dev = new_device(net, name);
	if (!dev)
		return nullptr;
	dev->needs_free_netdev = true;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

struct net *new_net() { return copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net); }

} // namespace

KTEST(dev_register, register_and_unregister)
{
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, register_netdevice_notifier_net(net, &recorder) == 0);
	reset_seen(); /* past the loopback device's replay */

	/* The counter of table changes skips 0 when it wraps. */
	net->dev_base_seq = ~0U;
	struct net_device *a = registered(net, "kt%d");
	KTEST_ASSERT(t, a != nullptr);
	KTEST_EXPECT_EQ(t, net->dev_base_seq, 1u);
	struct net_device *b = registered(net, "kt%d");
	KTEST_ASSERT(t, b != nullptr);
	KTEST_EXPECT_STREQ(t, a->name, "kt0");
	KTEST_EXPECT_STREQ(t, b->name, "kt1");
	KTEST_EXPECT_GT(t, a->ifindex, 0);
	KTEST_EXPECT_NE(t, a->ifindex, b->ifindex);
	KTEST_EXPECT_EQ(t, a->reg_state, NETREG_REGISTERED);
	KTEST_EXPECT(t, test_bit(__LINK_STATE_PRESENT, &a->state));
	/* The allocation's reference, the registration's, the IPv4 record's,
	 * its ARP parameters' and one for each queue's sysfs directory. */
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(a), 4 + (int)(a->real_num_rx_queues + a->real_num_tx_queues));
	KTEST_EXPECT_EQ(t, seen.inits, 2);

	/* Default features: software segmentation and receive offload
	 * wanted and switchable; uncached copies switchable off loopback.
	 * Without scatter-gather the negotiation leaves segmentation off. */
	netdev_features_t on = __NETIF_F(GSO) | __NETIF_F(GRO);
	KTEST_EXPECT_EQ(t, a->features & on, __NETIF_F(GRO));
	KTEST_EXPECT_EQ(t, a->wanted_features & on, on);
	KTEST_EXPECT(t, a->hw_features & __NETIF_F(GRO_FRAGLIST));
	KTEST_EXPECT(t, !(a->features & __NETIF_F(GRO_FRAGLIST)));
	KTEST_EXPECT(t, a->hw_features & __NETIF_F(NOCACHE_COPY));
	KTEST_EXPECT(t, a->mangleid_features & __NETIF_F(TSO_MANGLEID));
	KTEST_EXPECT(t, a->hw_enc_features & NETIF_F_GSO_PARTIAL);

	/* Notifications in order: set-up done, then registered. */
	KTEST_ASSERT(t, seen.nevents >= 2);
	KTEST_EXPECT_EQ(t, seen.events[0], (unsigned long)NETDEV_POST_INIT);
	KTEST_EXPECT_EQ(t, seen.events[1], (unsigned long)NETDEV_REGISTER);
	KTEST_EXPECT(t, seen.devs[1] == a);

	struct net_device *got = dev_get_by_name(net, "kt1");
	KTEST_EXPECT(t, got == b);
	dev_put(got);

	/* A batch of two goes at once; the lock's release frees both. */
	int ia = a->ifindex;
	rtnl_lock();
	LIST_HEAD(batch);
	unregister_netdevice_queue(a, &batch);
	unregister_netdevice_queue(b, &batch);
	unregister_netdevice_many(&batch);
	KTEST_EXPECT_EQ(t, a->reg_state, NETREG_UNREGISTERING);
	KTEST_EXPECT(t, __dev_get_by_name(net, "kt0") == nullptr);
	KTEST_EXPECT(t, __dev_get_by_index(net, ia) == nullptr);
	/* The case's devices are counted; dying namespaces may add theirs. */
	KTEST_EXPECT_GE(t, atomic_read(&dev_unreg_count), 2);
	KTEST_EXPECT_EQ(t, seen.releases, 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, seen.releases, 2);
	KTEST_EXPECT_EQ(t, seen.uninits, 2);
	KTEST_EXPECT_EQ(t, count_events(NETDEV_UNREGISTER, a), 1);
	KTEST_EXPECT_EQ(t, count_events(NETDEV_PRE_UNINIT, b), 1);
	/* Only the namespace's loopback device is left. */
	KTEST_EXPECT_EQ(t, count_devices(net), 1);

	/* An empty batch is nothing to do. */
	rtnl_lock();
	LIST_HEAD(empty);
	unregister_netdevice_many(&empty);
	rtnl_unlock();

	/* The names and the index are free again. */
	struct net_device *c = registered(net, "kt%d");
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_STREQ(t, c->name, "kt0");
	unregister_netdev(c);
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), 0);
	put_net(net);
}

namespace {

void vlan_filter(struct net_device *dev) { dev->features |= __NETIF_F(HW_VLAN_CTAG_FILTER); }
void vlan_filter_with_ops(struct net_device *dev)
{
	vlan_filter(dev);
	dev->netdev_ops = &vlan_ops;
}
void peer_without_tstats(struct net_device *dev) { dev->netdev_ops = &peer_ops; }
void peer_with_tstats(struct net_device *dev)
{
	dev->netdev_ops = &peer_ops;
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
}
void dstats(struct net_device *dev) { dev->pcpu_stat_type = NETDEV_PCPU_STAT_DSTATS; }
void lstats(struct net_device *dev) { dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS; }
void init_says_one(struct net_device *dev) { seen.positive_init = 1; }
void index_taken(struct net_device *dev) { dev->ifindex = -1; /* replaced by the taken index */ }
void negative_index(struct net_device *dev) { dev->ifindex = -5; }
void bad_template(struct net_device *dev) { strscpy(dev->name, "kt%d%d", IFNAMSIZ); }
void other_conversion(struct net_device *dev) { strscpy(dev->name, "kt%s", IFNAMSIZ); }
void name_taken(struct net_device *dev) { strscpy(dev->name, "kt-taken", IFNAMSIZ); }
void post_init_refused(struct net_device *dev) { seen.refuse_event = NETDEV_POST_INIT; }

} // namespace

/* A failed check names its case. */
#define CASE_EXPECT(cond)                                         \
	do {                                                      \
		if (!(cond))                                      \
			pr_err("dev_register case: %s\n", c.what); \
		KTEST_EXPECT(t, cond);                            \
	} while (0)
#define CASE_EXPECT_EQ(a, b) CASE_EXPECT((a) == (b))

/* Every refusal leaves the device unregistered, the namespace as it was,
 * and undoes the driver's set-up exactly when it ran. */
KTEST(dev_register, refusals_leave_nothing)
{
	ktest_expect_warnings(t, 1); /* the driver claiming VLAN filtering without its operations */
	struct {
		const char *what;
		void (*prepare)(struct net_device *);
		int err;
		int uninits;
	} cases[] = {
		{"VLAN filter without callbacks", vlan_filter, -EINVAL, 1},
		{"VLAN filter with callbacks", vlan_filter_with_ops, 0, 0},
		{"peer without tunnel counters", peer_without_tstats, -EOPNOTSUPP, 1},
		{"peer with tunnel counters", peer_with_tstats, 0, 0},
		{"per-CPU counters with drops", dstats, 0, 0},
		{"per-CPU counters", lstats, 0, 0},
		{"ndo_init answers 1", init_says_one, -EIO, 0},
		{"index in use", index_taken, -EBUSY, 1},
		{"negative index", negative_index, -EINVAL, 1},
		{"two conversions", bad_template, -EINVAL, 0},
		{"conversion other than %d", other_conversion, -EINVAL, 0},
		{"name used as an alternative name", name_taken, -EEXIST, 0},
		{"set-up notification refused", post_init_refused, -EPERM, 1},
	};
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	reset_seen();
	KTEST_ASSERT(t, register_netdevice_notifier_net(net, &recorder) == 0);

	struct net_device *holder = registered(net, "kt-holder");
	KTEST_ASSERT(t, holder != nullptr);
	rtnl_lock();
	char *alt = kstrdup("kt-taken", GFP_KERNEL);
	KTEST_ASSERT(t, netdev_name_node_alt_create(holder, alt) == 0);
	rtnl_unlock();

	for (auto &c : cases) {
		reset_seen();
		struct net_device *dev = new_device(net, "kt%d");
		KTEST_ASSERT(t, dev != nullptr);
		c.prepare(dev);
		if (dev->ifindex == -1)
			dev->ifindex = holder->ifindex;
		unsigned int seq = net->dev_base_seq;

		int err = register_netdev(dev);
		CASE_EXPECT_EQ(err, c.err);
		if (err) {
			CASE_EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
			CASE_EXPECT_EQ(seen.uninits, c.uninits);
			CASE_EXPECT_EQ(net->dev_base_seq, seq);
			CASE_EXPECT_EQ(count_events(NETDEV_REGISTER, dev), 0);
			CASE_EXPECT(dev->name_node == nullptr);
			free_netdev(dev);
		} else {
			if (dev->pcpu_stat_type)
				CASE_EXPECT(dev->lstats != nullptr);
			dev->needs_free_netdev = true;
			unregister_netdev(dev);
		}
		CASE_EXPECT_EQ(count_devices(net), 2); /* loopback and holder */
	}

	/* Nothing kept an index: the next device gets the first free one
	 * after the holder's, and "kt0" is free. */
	reset_seen();
	struct net_device *next = registered(net, "kt%d");
	KTEST_ASSERT(t, next != nullptr);
	KTEST_EXPECT_STREQ(t, next->name, "kt0");
	unregister_netdev(next);
	unregister_netdev(holder);
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), 0);
	put_net(net);
}

/* A protocol refusing the device unregisters it the normal way; the
 * caller's free_netdev during the unwinding only marks it. */
KTEST(dev_register, refused_registration_unwinds)
{
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, register_netdevice_notifier_net(net, &recorder) == 0);
	reset_seen();
	seen.refuse_event = NETDEV_REGISTER;

	struct net_device *dev = new_device(net, "kt%d");
	KTEST_ASSERT(t, dev != nullptr);
	dev->needs_free_netdev = true;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, register_netdevice(dev), -EPERM);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERING);
	KTEST_EXPECT(t, !dev->needs_free_netdev);
	KTEST_EXPECT_EQ(t, count_events(NETDEV_UNREGISTER, dev), 1);
	free_netdev(dev);
	KTEST_EXPECT(t, dev->needs_free_netdev);
	KTEST_EXPECT_EQ(t, seen.releases, 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, seen.releases, 1);
	KTEST_EXPECT_EQ(t, count_devices(net), 1);
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), 0);
	put_net(net);
}

namespace {

struct unregistering {
	struct net_device *dev;
	struct completion done;
};

int unregister_thread(void *arg)
{
	auto *u = (struct unregistering *)arg;

	unregister_netdev(u->dev);
	complete(&u->done);
	return 0;
}

} // namespace

/* A reference kept past unregistration holds the release back; the
 * holder hears the unregister notification again each second. */
KTEST(dev_register, release_waits_for_references)
{
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	reset_seen(); /* no refusal left from an earlier case */
	KTEST_ASSERT(t, register_netdevice_notifier_net(net, &recorder) == 0);
	reset_seen();
	struct net_device *dev = registered(net, "kt%d");
	KTEST_ASSERT(t, dev != nullptr);
	dev_hold(dev);

	static struct unregistering u;
	u.dev = dev;
	init_completion(&u.done);
	struct task_struct *task = kthread_run(unregister_thread, &u, "kt-unreg");
	KTEST_ASSERT(t, !IS_ERR(task));

	/* Released only when the reference goes; meanwhile repeated. */
	int unregisters = 0;
	for (int waited = 0; unregisters < 2 && waited < 60000; waited += 50) {
		msleep(50);
		rtnl_lock();
		unregisters = count_events(NETDEV_UNREGISTER, dev);
		rtnl_unlock();
	}
	KTEST_EXPECT_GE(t, unregisters, 2);
	KTEST_EXPECT(t, !completion_done(&u.done));
	KTEST_EXPECT_EQ(t, seen.releases, 0);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 2);
	dev_put(dev);
	KTEST_EXPECT_NE(t, wait_for_completion_timeout(&u.done, 60 * HZ), 0ul);
	KTEST_EXPECT_EQ(t, seen.releases, 1);
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), 0);
	put_net(net);
}

/* A notifier joining late hears of every device, and a refusal midway
 * takes back what it heard, newest first. */
KTEST(dev_register, late_notifier_replay)
{
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	reset_seen();
	/* The loopback device comes first, then the case's two. */
	struct net_device *d[3] = {net->loopback_dev};
	KTEST_ASSERT(t, d[0] != nullptr);
	for (int i = 1; i < 3; i++) {
		d[i] = registered(net, "kt%d");
		KTEST_ASSERT(t, d[i] != nullptr);
	}

	reset_seen();
	KTEST_ASSERT(t, register_netdevice_notifier_net(net, &recorder) == 0);
	KTEST_ASSERT(t, seen.nevents == 3);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, seen.events[i], (unsigned long)NETDEV_REGISTER);
		KTEST_EXPECT(t, seen.devs[i] == d[i]);
	}
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), 0);
	KTEST_ASSERT(t, seen.nevents == 6);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, seen.events[3 + i], (unsigned long)NETDEV_UNREGISTER);
		KTEST_EXPECT(t, seen.devs[3 + i] == d[i]);
	}

	reset_seen();
	seen.refuse_event = NETDEV_REGISTER;
	seen.refuse_dev = d[2];
	KTEST_EXPECT_EQ(t, register_netdevice_notifier_net(net, &recorder), -EPERM);
	unsigned long want[] = {NETDEV_REGISTER, NETDEV_REGISTER, NETDEV_REGISTER, NETDEV_UNREGISTER,
				NETDEV_UNREGISTER};
	struct net_device *want_dev[] = {d[0], d[1], d[2], d[1], d[0]};
	KTEST_ASSERT(t, seen.nevents == 5);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, seen.events[i], want[i]);
		KTEST_EXPECT(t, seen.devs[i] == want_dev[i]);
	}
	/* Not left on the chain. */
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier_net(net, &recorder), -ENOENT);

	unregister_netdev(d[1]);
	unregister_netdev(d[2]);
	put_net(net);
}

KTEST(dev_register, event_names)
{
	struct {
		int cmd;
		const char *name;
	} cases[] = {
		{0, "UNKNOWN_NETDEV_EVENT"},   {NETDEV_UP, "NETDEV_UP"},
		{NETDEV_REGISTER, "NETDEV_REGISTER"}, {NETDEV_PRE_UNINIT, "NETDEV_PRE_UNINIT"},
		{40, "NETDEV_XDP_FEAT_CHANGE"}, {41, "UNKNOWN_NETDEV_EVENT"},
	};
	for (auto &c : cases)
		KTEST_EXPECT_STREQ(t, netdev_cmd_to_name((enum netdev_cmd)c.cmd), c.name);
}

} // namespace dev_register_ktest
