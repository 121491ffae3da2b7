/* Network devices entering and leaving service: registration, the batched
 * unregistration under the routing-netlink lock, the release once every
 * reference is gone, and the notifier chains that tell protocols of it. */
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/ethtool.h>
#include <korvu/device.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kobject.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/rtnetlink.h>
#include <korvu/rwsem.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcx.h>
#include <korvu/timer.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

/* Callbacks told of every namespace's devices. */
static RAW_NOTIFIER_HEAD(netdev_chain);

/* Devices unregistered under the lock, released by netdev_run_todo. */
static LIST_HEAD(net_todo_list);

extern "C" {

// Stays 1 until net_dev_init clears it. While it is set, notifier registration skips the replay to
// existing devices, and registering or unregistering a device hits a BUG_ON.
int dev_boot_phase = 1;
// Devices whose unregistration has begun but whose release is not finished.
// unregister_netdevice_many_notify adds a whole batch, netdev_run_todo subtracts what it released
// and wakes netdev_unregistering_wq when the count reaches zero.
atomic_t dev_unreg_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
// Seconds between the emergency messages that name devices still referenced; read afresh on each
// pass of the wait loop, so a change takes effect during a wait.
int netdev_unregister_timeout_secs = 10;

/* ---- notifier chains ---- */

static const char *const netdev_cmd_names[] = {
	"NETDEV_UP",
	"NETDEV_DOWN",
	"NETDEV_REBOOT",
	"NETDEV_CHANGE",
	"NETDEV_REGISTER",
	"NETDEV_UNREGISTER",
	"NETDEV_CHANGEMTU",
	"NETDEV_CHANGEADDR",
	"NETDEV_PRE_CHANGEADDR",
	"NETDEV_GOING_DOWN",
	"NETDEV_CHANGENAME",
	"NETDEV_FEAT_CHANGE",
	"NETDEV_BONDING_FAILOVER",
	"NETDEV_PRE_UP",
	"NETDEV_PRE_TYPE_CHANGE",
	"NETDEV_POST_TYPE_CHANGE",
	"NETDEV_POST_INIT",
	"NETDEV_PRE_UNINIT",
	"NETDEV_RELEASE",
	"NETDEV_NOTIFY_PEERS",
	"NETDEV_JOIN",
	"NETDEV_CHANGEUPPER",
	"NETDEV_RESEND_IGMP",
	"NETDEV_PRECHANGEMTU",
	"NETDEV_CHANGEINFODATA",
	"NETDEV_BONDING_INFO",
	"NETDEV_PRECHANGEUPPER",
	"NETDEV_CHANGELOWERSTATE",
	"NETDEV_UDP_TUNNEL_PUSH_INFO",
	"NETDEV_UDP_TUNNEL_DROP_INFO",
	"NETDEV_CHANGE_TX_QUEUE_LEN",
	"NETDEV_CVLAN_FILTER_PUSH_INFO",
	"NETDEV_CVLAN_FILTER_DROP_INFO",
	"NETDEV_SVLAN_FILTER_PUSH_INFO",
	"NETDEV_SVLAN_FILTER_DROP_INFO",
	"NETDEV_OFFLOAD_XSTATS_ENABLE",
	"NETDEV_OFFLOAD_XSTATS_DISABLE",
	"NETDEV_OFFLOAD_XSTATS_REPORT_USED",
	"NETDEV_OFFLOAD_XSTATS_REPORT_DELTA",
	"NETDEV_XDP_FEAT_CHANGE",
};
// Ties the table's length to the highest command number, so a command inserted without its name
// stops the build. The order of the names is not checked and must follow the enum by hand.
static_assert(ARRAY_SIZE(netdev_cmd_names) == NETDEV_XDP_FEAT_CHANGE);

const char *netdev_cmd_to_name(enum netdev_cmd cmd)
{
	if (cmd < NETDEV_UP || cmd > NETDEV_XDP_FEAT_CHANGE)
		return "UNKNOWN_NETDEV_EVENT";
	// Commands count from 1 and the table from 0: NETDEV_UP, the first, reads slot 0. The range
	// test above keeps the subtraction from going below the table.
	return netdev_cmd_names[cmd - 1];
}

/* The namespace's own callbacks first; a stop there ends the call. */
int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info)
{
	struct net *net = dev_net(info->dev);
	int ret;

	ASSERT_RTNL();
	ret = raw_notifier_call_chain(&net->netdev_chain, val, info);
	// A stop from the namespace's chain is returned as it is, so the caller can turn it into an
	// errno and the global chain does not hear of the event.
	if (ret & NOTIFY_STOP_MASK)
		return ret;
	return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = nullptr};

	return call_netdevice_notifiers_info(val, &info);
}

static int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = nullptr};

	return nb->notifier_call(nb, val, &info);
}

// Plays a device's departure to a single callback, though the device itself stays. One that is up
// is first reported going down and down, so the callback sees the same order as in a real removal
// and can drop what it built on NETDEV_UP.
static void call_netdevice_unregister_notifiers(struct notifier_block *nb, struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
		call_netdevice_notifier(nb, NETDEV_DOWN, dev);
	}
	call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

/* Tells a new callback of every device of the namespace; a refusal
 * takes back what was told. */
static int call_netdevice_register_net_notifiers(struct notifier_block *nb, struct net *net)
{
	struct net_device *dev;
	int err;

	for_each_netdev(net, dev) {
		// Only the answer to NETDEV_REGISTER can refuse; what the callback returns for NETDEV_UP
		// is ignored.
		err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
		if (err)
			goto rollback;
		if (dev->flags & IFF_UP)
			call_netdevice_notifier(nb, NETDEV_UP, dev);
	}
	return 0;

rollback:
	// Walks back from the device before the one that refused. With devices A, B, C and a refusal
	// at C, the callback is told of the departure of B, then A; C itself is left out because the
	// callback did not accept it.
	for_each_netdev_continue_reverse(net, dev)
		call_netdevice_unregister_notifiers(nb, dev);
	return err;
}

static void call_netdevice_unregister_net_notifiers(struct notifier_block *nb, struct net *net)
{
	struct net_device *dev;

	for_each_netdev(net, dev)
		call_netdevice_unregister_notifiers(nb, dev);
}

int register_netdevice_notifier(struct notifier_block *nb)
{
	struct net *net;
	int err;

	// Taken before the routing-netlink lock, here and in the unregister path; it keeps the set of
	// namespaces stable while they are walked. Both functions must keep the same order or they
	// could deadlock against each other.
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	err = raw_notifier_chain_register(&netdev_chain, nb);
	// During boot no device can have been registered, so there is nothing to replay and being on
	// the chain is enough.
	if (err || dev_boot_phase)
		goto unlock;
	for_each_net(net) {
		err = call_netdevice_register_net_notifiers(nb, net);
		if (err)
			goto rollback;
	}
unlock:
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;

rollback:
	// The namespace that refused has already undone its own part, so the walk back starts with the
	// one before it.
	for_each_net_continue_reverse(net)
		call_netdevice_unregister_net_notifiers(nb, net);
	raw_notifier_chain_unregister(&netdev_chain, nb);
	goto unlock;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	struct net *net;
	int err;

	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	err = raw_notifier_chain_unregister(&netdev_chain, nb);
	// The departures are replayed only if the callback really was on the chain; otherwise it would
	// be told to drop devices it had not been told of.
	if (!err)
		for_each_net(net)
			call_netdevice_unregister_net_notifiers(nb, net);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;
}

/* Registers nb on the namespace's chain and tells it of the devices
 * there; a refused replay removes it again unless ignore_call_fail. The
 * routing-netlink lock is held. */
int __register_netdevice_notifier_net(struct net *net, struct notifier_block *nb, bool ignore_call_fail)
{
	int err;

	err = raw_notifier_chain_register(&net->netdev_chain, nb);
	if (err || dev_boot_phase)
		return err;
	err = call_netdevice_register_net_notifiers(nb, net);
	// With ignore_call_fail the callback stays on the chain and 0 is returned even though the
	// replay was refused and rolled back; move_netdevice_notifiers_dev_net relies on this.
	if (err && !ignore_call_fail) {
		raw_notifier_chain_unregister(&net->netdev_chain, nb);
		return err;
	}
	return 0;
}

int __unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
	int err;

	err = raw_notifier_chain_unregister(&net->netdev_chain, nb);
	if (err)
		return err;
	call_netdevice_unregister_net_notifiers(nb, net);
	return 0;
}

int register_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
	int err;

	rtnl_lock();
	err = __register_netdevice_notifier_net(net, nb, false);
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
	int err;

	rtnl_lock();
	err = __unregister_netdevice_notifier_net(net, nb);
	rtnl_unlock();
	return err;
}

/* A callback attached to a namespace on behalf of one device: it follows
 * the device to whatever namespace the device moves to. */
int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					struct netdev_net_notifier *nn)
{
	int err;

	rtnl_lock();
	err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
	if (!err) {
		// Recorded only after a successful registration, so the device's list holds just the
		// callbacks that a namespace move has to carry along. nn is linked in, not copied, and
		// must live until the matching unregister call.
		nn->nb = nb;
		list_add(&nn->list, &dev->net_notifier_list);
	}
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					  struct netdev_net_notifier *nn)
{
	int err;

	rtnl_lock();
	list_del(&nn->list);
	// Looks up the namespace now rather than at registration time: if the device has moved since,
	// its callback moved with it and sits on the new namespace's chain.
	err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
	rtnl_unlock();
	return err;
}

/* The device is moving from its namespace to net: its own callbacks go
 * with it; a refused replay in the new namespace is ignored. */
void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net *net)
{
	struct netdev_net_notifier *nn;

	list_for_each_entry(nn, &dev->net_notifier_list, list) {
		// Must run while dev_net(dev) still gives the old namespace. A callback that was not on
		// the old chain is not added to the new one.
		if (!__unregister_netdevice_notifier_net(dev_net(dev), nn->nb))
			__register_netdevice_notifier_net(net, nn->nb, true);
	}
}

/* ---- registration ---- */

int netdev_refcnt_read(const struct net_device *dev)
{
	int __percpu *refs = dev->pcpu_refcnt;
	unsigned int cpu;
	int refcnt = 0;

	// Sums over possible processors, not just online ones, because a reference may be taken on one
	// processor and dropped on another. Counters of +3 and -2 mean one reference; a single slot
	// says nothing by itself. The sum is no atomic snapshot while others still take or drop
	// references.
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(refs, cpu);
	return refcnt;
}

static int netdev_alloc_pcpu_stats_of(struct net_device *dev)
{
	switch (dev->pcpu_stat_type) {
	case NETDEV_PCPU_STAT_NONE:
		return 0;
	case NETDEV_PCPU_STAT_LSTATS:
		dev->lstats = alloc_percpu(struct pcpu_lstats);
		break;
	case NETDEV_PCPU_STAT_TSTATS:
		dev->tstats = alloc_percpu(struct pcpu_sw_netstats);
		break;
	case NETDEV_PCPU_STAT_DSTATS:
		dev->dstats = alloc_percpu(struct pcpu_dstats);
		break;
	default:
		return -EINVAL;
	}
	// One test serves the three kinds, which relies on lstats, tstats and dstats sharing the same
	// storage; netdev_free_pcpu_stats_of depends on the same thing.
	return dev->lstats ? 0 : -ENOMEM;
}

static void netdev_free_pcpu_stats_of(struct net_device *dev)
{
	switch (dev->pcpu_stat_type) {
	case NETDEV_PCPU_STAT_LSTATS:
	case NETDEV_PCPU_STAT_TSTATS:
	case NETDEV_PCPU_STAT_DSTATS:
		free_percpu(dev->lstats);
		dev->lstats = nullptr;
		break;
	default:
		break;
	}
}

/* Software segmentation and receive offload are on and switchable; the
 * masks stacked devices inherit learn what the device can do. */
static void netdev_setup_features(struct net_device *dev)
{
	dev->hw_features |= __NETIF_F(GSO) | __NETIF_F(GRO) | __NETIF_F(GRO_FRAGLIST) | __NETIF_F(GRO_UDP_FWD);
	dev->features |= __NETIF_F(GSO) | __NETIF_F(GRO);
	if (dev->udp_tunnel_nic_info) {
		dev->features |= __NETIF_F(RX_UDP_TUNNEL_PORT);
		dev->hw_features |= __NETIF_F(RX_UDP_TUNNEL_PORT);
	}
	// Keeps what is both on and switchable as the user's starting wish. GSO and GRO are in both
	// masks and so are wanted; GRO_FRAGLIST is added only to hw_features, so it can be switched on
	// but is not requested by this function.
	dev->wanted_features = dev->features & dev->hw_features;
	/* Copying around the cache only pays off for data that leaves. */
	if (!(dev->flags & IFF_LOOPBACK))
		dev->hw_features |= __NETIF_F(NOCACHE_COPY);

	// A mask that already offers some form of TSO also gets the mangled-id variant; a mask without
	// TSO is left alone.
	netdev_features_t *with_tso[] = {&dev->hw_features, &dev->vlan_features, &dev->mpls_features,
					 &dev->hw_enc_features};
	for (netdev_features_t *f : with_tso)
		if (*f & NETIF_F_TSO)
			*f |= __NETIF_F(TSO_MANGLEID);
	dev->mangleid_features |= __NETIF_F(TSO_MANGLEID);
	dev->vlan_features |= __NETIF_F(HIGHDMA);
	dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
	dev->mpls_features |= NETIF_F_SG;
}

// Undoes ndo_init for a registration that failed midway. The normal path splits these two calls:
// ndo_uninit runs in unregister_netdevice_many_notify, priv_destructor much later in
// netdev_run_todo.
static void netdev_uninit(struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	if (dev->priv_destructor)
		dev->priv_destructor(dev);
}

// Brings a device into service under the routing-netlink lock. Steps run from private to public:
// name, driver init, counters, index and features first, then sysfs, and last the namespace's
// lists and NETDEV_REGISTER. Failures before listing unwind through the labels at the end; a
// refusal after it needs the full unregistration.
int register_netdevice(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct net *net = dev_net(dev);
	int ret;

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	might_sleep();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	ret = ethtool_check_ops(dev->ethtool_ops);
	if (ret)
		return ret;
	spin_lock_init(&dev->addr_list_lock);

	ret = dev_prep_valid_name(net, dev, dev->name, dev->name, EEXIST);
	if (ret < 0)
		return ret;

	dev->name_node = netdev_name_node_head_alloc(dev);
	if (!dev->name_node)
		return -ENOMEM;

	if (ops && ops->ndo_init) {
		ret = ops->ndo_init(dev);
		if (ret) {
			// Callers test for negative errors, so a driver's positive return is turned into -EIO;
			// passed on unchanged it could be taken for success.
			if (ret > 0)
				ret = -EIO;
			goto err_free_name;
		}
	}

	if (((dev->hw_features | dev->features) & __NETIF_F(HW_VLAN_CTAG_FILTER)) &&
	    (!ops || !ops->ndo_vlan_rx_add_vid || !ops->ndo_vlan_rx_kill_vid)) {
		WARN(1, "netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_name(dev),
		     netdev_reg_state(dev));
		ret = -EINVAL;
		goto err_uninit;
	}

	/* A device with a peer reports through the per-CPU tunnel counters. */
	if (ops && ops->ndo_get_peer_dev && dev->pcpu_stat_type != NETDEV_PCPU_STAT_TSTATS) {
		ret = -EOPNOTSUPP;
		goto err_uninit;
	}
	ret = netdev_alloc_pcpu_stats_of(dev);
	if (ret)
		goto err_uninit;

	ret = dev_index_reserve(net, dev->ifindex);
	if (ret < 0)
		goto err_free_pcpu;
	dev->ifindex = ret;

	netdev_setup_features(dev);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		goto err_ifindex_release;

	ret = netdev_register_kobject(dev);
	if (ret) {
		// The state steers free_netdev: from here on the record must go through the device model's
		// release, while a failure before this point leaves NETREG_UNINITIALIZED and the record is
		// freed directly.
		WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERED);
		call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
		goto err_ifindex_release;
	}
	WRITE_ONCE(dev->reg_state, NETREG_REGISTERED);

	__netdev_update_features(dev);

	set_bit(__LINK_STATE_PRESENT, &dev->state);
	linkwatch_init_dev(dev);
	dev_init_scheduler(dev);

	/* The registration's own reference; unregistration drops it. */
	dev_hold(dev);
	// From here on lookups can find the device, so its state, features and scheduler are set up
	// beforehand.
	list_netdevice(dev);

	add_device_randomness(dev->dev_addr, dev->addr_len);
	// The copy is clamped to the size of perm_addr, so an overlong address warns once and is cut
	// instead of writing past the field.
	if (!dev->addr_assign_type && dev->addr_len) {
		WARN_ON_ONCE(dev->addr_len > sizeof(dev->perm_addr));
		memcpy(dev->perm_addr, dev->dev_addr, min_t(size_t, dev->addr_len, sizeof(dev->perm_addr)));
	}

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		/* The caller still owns the record and frees it itself. */
		dev->needs_free_netdev = false;
		// The device is already public, so the goto chain is no longer enough. This leaves it in
		// NETREG_UNREGISTERING on the to-do list; a free_netdev by the caller while still under
		// the lock is then deferred.
		unregister_netdevice_queue(dev, nullptr);
		return ret;
	}

	/* A link still being configured is announced by its creator. */
	if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
	return 0;

// The labels undo the steps in reverse order and fall through, so a new set-up step needs its undo
// at the mirrored place here.
err_ifindex_release:
	dev_index_release(net, dev->ifindex);
err_free_pcpu:
	netdev_free_pcpu_stats_of(dev);
err_uninit:
	netdev_uninit(dev);
err_free_name:
	kfree(dev->name_node);
	dev->name_node = nullptr;
	return ret;
}

int register_netdev(struct net_device *dev)
{
	int err;

	if (rtnl_lock_killable())
		return -EINTR;
	err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

void init_dummy_netdev(struct net_device *dev)
{
	memset(dev, 0, sizeof(struct net_device));
	init_dummy_netdev_core(dev);
}

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
	// Replaces only the untouched default, so operations a driver has set itself survive,
	// whichever call comes first.
	if (dev->ethtool_ops == &default_ethtool_ops)
		dev->ethtool_ops = ops;
}

/* ---- unregistration ---- */

/* No packet of a device being unregistered stays on any backlog. */
static void flush_all_backlogs(void)
{
	// Static rather than on the stack, since the mask may be large; the routing-netlink lock
	// asserted below keeps two callers from sharing it at once.
	static cpumask_t flush_cpus;
	unsigned int cpu;

	ASSERT_RTNL();
	// Held until the last flush_work returns, so a processor that was given work cannot go offline
	// before that work has run.
	cpus_read_lock();
	cpumask_clear(&flush_cpus);
	for_each_online_cpu(cpu) {
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);
		bool busy;

		spin_lock_irq(&sd->input_pkt_queue.lock);
		busy = skb_queue_len(&sd->input_pkt_queue) || skb_queue_len(&sd->process_queue);
		spin_unlock_irq(&sd->input_pkt_queue.lock);
		// Idle processors are skipped and not disturbed. The works are all queued before the first
		// is waited for, so they run in parallel.
		if (busy) {
			queue_work_on(cpu, system_highpri_wq, per_cpu_ptr(&flush_works, cpu));
			__cpumask_set_cpu(cpu, &flush_cpus);
		}
	}
	for_each_cpu(cpu, &flush_cpus)
		flush_work(per_cpu_ptr(&flush_works, cpu));
	cpus_read_unlock();
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	// With a list the device is merely queued and the caller must finish with
	// unregister_netdevice_many, which lets many devices share the grace periods. Moving rather
	// than adding means a device queued twice still appears once.
	if (head) {
		list_move_tail(&dev->unreg_list, head);
	} else {
		LIST_HEAD(single);

		list_add(&dev->unreg_list, &single);
		unregister_netdevice_many(&single);
	}
}

void unregister_netdevice_many(struct list_head *head) { unregister_netdevice_many_notify(head, 0, nullptr); }

// Takes a whole batch through each phase before the next: close, unlist, wait for packets and
// readers, tear down and notify, wait again, then hand over to the to-do list. Batching keeps the
// grace periods waited for here at two, however many devices there are. The records are not freed
// here; netdev_run_todo does that after the lock is released.
void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const struct nlmsghdr *nlh)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(close_head);
	int cnt = 0;

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	if (list_empty(head))
		return;

	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		/* Some drivers unwind a failed set-up through here. */
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
			WARN_ON(1);
			list_del(&dev->unreg_list);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
	}

	// Closing uses its own list linkage, so membership of the unregister list stays intact for the
	// loops that follow.
	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->close_list, &close_head);
	dev_close_many(&close_head, true);

	list_for_each_entry(dev, head, unreg_list) {
		unlist_netdevice(dev);
		// Must precede flush_all_backlogs: flush_backlog recognises the packets to drop by exactly
		// this state.
		WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERING);
	}

	flush_all_backlogs();
	// Waits for RCU readers that found the device before it was unlisted, so the teardown below
	// does not run under them.
	synchronize_net();

	list_for_each_entry(dev, head, unreg_list) {
		struct sk_buff *skb = nullptr;

		dev_shutdown(dev);
		tcx_uninstall(dev, true);
		tcx_uninstall(dev, false);
		netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);

		// Built while the device still has its addresses and name, but sent only after ndo_uninit.
		// The condition mirrors the one in register_netdevice: a link that was not announced gets
		// no deletion message.
		if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
			skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, 0, GFP_KERNEL, nullptr, 0, portid, nlh);

		dev_uc_flush(dev);
		dev_mc_flush(dev);
		netdev_name_node_free_all(dev);

		call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
		if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);

		if (skb)
			rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, portid, nlh);

		/* The notifiers must have taken the device out of every stack. */
		WARN_ON(!list_empty(&dev->adj_list.upper));
		WARN_ON(!list_empty(&dev->adj_list.lower));

		netdev_unregister_kobject(dev);
	}

	// A second wait, for readers that reached the device through what the loop above took apart,
	// before the registration's reference is dropped.
	synchronize_net();

	list_for_each_entry(dev, head, unreg_list) {
		dev_put(dev);
		list_add_tail(&dev->todo_list, &net_todo_list);
		cnt++;
	}
	atomic_add(cnt, &dev_unreg_count);
	// Unhooks the caller's head, which may be on a stack as in unregister_netdevice_queue, so the
	// devices' list links do not point into a dead frame. The head must be initialised again
	// before reuse.
	list_del(head);
}

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
}

/* Late holders get the unregister notification again, under the lock. */
static void netdev_rebroadcast(struct list_head *list)
{
	struct net_device *dev;

	rtnl_lock();
	list_for_each_entry(dev, list, todo_list)
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	// Dropped during the barrier so that lock users are not held up by it, and taken again for the
	// link-watch check.
	__rtnl_unlock();
	rcu_barrier();
	rtnl_lock();
	list_for_each_entry(dev, list, todo_list) {
		// A pending link-watch event can hold a reference. One run serves the shared queue, so the
		// search stops at the first device that has one.
		if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
			linkwatch_run_queue();
			break;
		}
	}
	__rtnl_unlock();
}

static struct net_device *netdev_released_one(struct list_head *list)
{
	struct net_device *dev;

	// One is the target, not zero: the remaining count belongs to the allocation itself.
	list_for_each_entry(dev, list, todo_list) if (netdev_refcnt_read(dev) == 1) return dev;
	return nullptr;
}

/* Waits until some listed device holds only its allocation's reference. */
static struct net_device *netdev_wait_allrefs_any(struct list_head *list)
{
	unsigned long rebroadcast_time, warning_time;
	struct net_device *dev;
	unsigned int wait = 1;
	bool first = true;

	// Quick exit for the common case, without a barrier or a sleep.
	dev = netdev_released_one(list);
	if (dev)
		return dev;

	rebroadcast_time = warning_time = jiffies;
	for (;;) {
		// More than a second without success sends the notification again; the timer restarts
		// after the rebroadcast, so its own duration is not counted.
		if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
			netdev_rebroadcast(list);
			rebroadcast_time = jiffies;
		}

		// Lets queued RCU callbacks finish, since they may be what drops the last references. The
		// first pass goes straight on to the check; later passes sleep as well.
		rcu_barrier();
		if (!first) {
			msleep(wait);
			// Backs off while waiting: the sleeps are 1, 2, 4 and so on up to 128 ms, then 250 ms,
			// because doubling 128 gives 256 and the cap applies.
			wait = min(wait << 1, 250U);
		}
		first = false;

		dev = netdev_released_one(list);
		if (dev)
			return dev;

		if (time_after(jiffies, warning_time + (unsigned long)READ_ONCE(netdev_unregister_timeout_secs) * HZ)) {
			list_for_each_entry(dev, list, todo_list)
				pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
					 dev->name, netdev_refcnt_read(dev));
			warning_time = jiffies;
		}
	}
}

// Entered with the routing-netlink lock held and returns with it released, on the empty path too.
// Finishes the devices that unregister_netdevice_many_notify queued.
void netdev_run_todo(void)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(list);
	int cnt = 0;

	// Takes the whole list while still under the lock; devices unregistered afterwards collect on
	// the emptied global list and are left to a later call.
	list_replace_init(&net_todo_list, &list);
	// Released before waiting because holders of a reference may need this lock to let go; waiting
	// with it held could last forever.
	__rtnl_unlock();

	if (list_empty(&list))
		return;
	rcu_barrier();

	list_for_each_entry_safe(dev, tmp, &list, todo_list) {
		if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
			WARN(1, "netdevice: %s%s: run_todo but not unregistering\n", netdev_name(dev),
			     netdev_reg_state(dev));
			list_del(&dev->todo_list);
			continue;
		}
		// free_netdev accepts a once registered device only in this state; in NETREG_UNREGISTERING
		// it would just set a flag and return.
		WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERED);
		linkwatch_sync_dev(dev);
	}

	while (!list_empty(&list)) {
		// Devices are released in the order their references vanish, not in list order, so one
		// stuck device does not hold up the others.
		dev = netdev_wait_allrefs_any(&list);
		list_del(&dev->todo_list);

		BUG_ON(netdev_refcnt_read(dev) != 1);
		BUG_ON(!list_empty(&dev->ptype_all));
		BUG_ON(!list_empty(&dev->ptype_specific));
		WARN_ON(rcu_access_pointer(dev->ip_ptr));
		WARN_ON(rcu_access_pointer(dev->ip6_ptr));

		netdev_free_pcpu_stats_of(dev);
		// Runs before free_netdev because it may still use the record.
		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		// Without this flag the record stays for its owner to pass to free_netdev. With it, the
		// reference dropped below keeps the record valid until this loop is done with it.
		if (dev->needs_free_netdev)
			free_netdev(dev);
		cnt++;
		/* The reference sysfs removal kept; the last one frees. */
		kobject_put(&dev->dev.kobj);
	}
	if (cnt && atomic_sub_and_test(cnt, &dev_unreg_count))
		wake_up(&netdev_unregistering_wq);
}

/* Devices that may leave a dying namespace go back to the first one
 * under a name made from their index; the rest die with it. */
static void default_device_exit_net(struct net *net)
{
	struct netdev_name_node *name_node, *tmp;
	struct net_device *dev, *aux;

	ASSERT_RTNL();
	for_each_netdev_safe(net, dev, aux) {
		char fb_name[IFNAMSIZ];
		int err;

		// Skipped devices stay on the namespace's list, where the second loop of
		// default_device_exit_batch picks them up.
		if (dev->netns_local)
			continue;
		/* A link kind's device goes back only when its kind says so. */
		if (dev->rtnl_link_ops && !dev->rtnl_link_ops->netns_refund)
			continue;

		// A device with index 7 asks for "dev7". If the first namespace already has that name, the
		// doubled percent sign leaves the pattern "dev%d", from which a free number is chosen.
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		if (netdev_name_node_lookup(&init_net, fb_name))
			snprintf(fb_name, IFNAMSIZ, "dev%%d");

		// Alternative names already taken in the first namespace are given up beforehand, since
		// they would clash there.
		list_for_each_entry_safe(name_node, tmp, &dev->name_node->list, list)
			if (netdev_name_node_lookup(&init_net, name_node->name))
				netdev_name_node_alt_destroy(dev, name_node->name);

		err = __dev_change_net_namespace(dev, &init_net, fb_name, 0);
		// A failed move is only logged; the device is still in the dying namespace and is deleted
		// with the rest.
		if (err)
			printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
	}
}

void default_device_exit_batch(struct list_head *net_list)
{
	struct net_device *dev;
	struct net *net;
	LIST_HEAD(dev_kill_list);

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_list) {
		default_device_exit_net(net);
		cond_resched();
	}
	/* A kind deletes its own devices, which may take others along (the
	 * other end of a pair). */
	list_for_each_entry(net, net_list, exit_list) {
		// Queueing does not take a device off the namespace's list, which happens in
		// unregister_netdevice_many; one call then covers the devices of the whole batch of
		// namespaces.
		for_each_netdev_reverse(net, dev) {
			if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
				dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
			else
				unregister_netdevice_queue(dev, &dev_kill_list);
		}
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}

/* ---- release ---- */

void free_netdev(struct net_device *dev)
{
	might_sleep();
	if (!dev)
		return;

	/* A failed registration is still being unwound: the to-do list
	 * frees the device once the unwinding is done. */
	if (dev->reg_state == NETREG_UNREGISTERING) {
		// The lock keeps netdev_run_todo from taking the device off the global list while the flag
		// is being set.
		ASSERT_RTNL();
		dev->needs_free_netdev = true;
		return;
	}

	kfree(dev->ethtool);
	dev->ethtool = nullptr;
	kvfree(dev->_tx);
	dev->_tx = nullptr;
	if (dev->_rx) {
		for (unsigned int i = 0; i < dev->num_rx_queues; i++)
			xdp_rxq_info_unreg(&dev->_rx[i].xdp_rxq);
		kvfree(dev->_rx);
		dev->_rx = nullptr;
	}
	kfree(dev->ingress_queue);
	dev->ingress_queue = nullptr;

	dev_addr_flush(dev);
	dev_uc_flush(dev);
	dev_mc_flush(dev);

	struct napi_struct *p, *n;

	// The safe walk is needed because deletion unlinks the entry. The grace period after each
	// deletion lets RCU readers of that context finish before the memory goes.
	list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) {
		__netif_napi_del(p);
		synchronize_net();
	}

	free_percpu(dev->pcpu_refcnt);
	dev->pcpu_refcnt = nullptr;
	free_percpu(dev->core_stats);
	dev->core_stats = nullptr;

	// These states mean the device model does not manage the record, so it is freed directly and
	// no release callback is involved.
	if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_DUMMY) {
		kvfree(dev);
		return;
	}

	// Freeing a device that is still registered, or freeing one twice while its record still
	// exists, stops here.
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	WRITE_ONCE(dev->reg_state, NETREG_RELEASED);
	/* The device model's release frees the record. */
	put_device(&dev->dev);
}

/* Under the lock every waiter for it pays for the grace period: take
 * the expedited one. */
void synchronize_net(void)
{
	might_sleep();
	if (rtnl_is_locked())
		synchronize_rcu_expedited();
	else
		synchronize_rcu();
}

} // extern "C"
