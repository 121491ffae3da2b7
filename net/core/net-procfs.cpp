/* The device files of /proc/net: "dev", "dev_mcast", "softnet_stat" and
 * "ptype".
 *
 * Readers hold RCU only (and a device's address-list lock while its
 * multicast list is walked). Each iterator restarts from its position
 * alone: an interface index, a CPU number or a handler's rank, so a read
 * split over several calls continues where the previous one stopped. */
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <uapi/korvu/if_ether.h>

/* The device with the smallest index at or above *pos, which becomes its
 * index; NULL past the last one. Caller holds RCU. */
static struct net_device *dev_from_pos(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	// The search runs on a local copy because xa_find writes the index it found back through its
	// argument. With devices 1, 2 and 5 and a position of 3, the search lands on 5 and the
	// position becomes 5, so the next step starts at 6 and repeats nothing.
	unsigned long ifindex = *pos;
	struct net_device *dev = (struct net_device *)xa_find(&net->dev_by_index, &ifindex, ULONG_MAX, XA_PRESENT);

	// On a miss the position stays as it was, past the last device, so a later read starting from
	// it finds nothing again unless a device with a higher index has appeared.
	if (dev)
		*pos = dev->ifindex;
	return dev;
}

// Position 0 stands for the header line and real interface indexes start at 1, so the two cannot
// collide. The RCU read lock taken here is held across next and show, which is what keeps the
// returned device valid between calls; dev_seq_stop drops it.
static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	return dev_from_pos(seq, pos);
}

static void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// Stepping from the header moves the position from 0 to 1, so the header needs no case of its
	// own here. A device removed between two reads is passed over, since the search takes the next
	// index present.
	++*pos;
	return dev_from_pos(seq, pos);
}

// The seq_file core calls stop even when start returned NULL, so the unlock is unconditional and
// pairs with the lock taken in start.
static void dev_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	// Zeroed storage on the stack for the counters; the line is printed from the pointer
	// dev_get_stats returns.
	struct rtnl_link_stats64 temp = {};
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

	// Several columns are sums, to keep the fixed table layout. With rx_dropped 3 and
	// rx_missed_errors 2 the receive drop column shows 5; frame adds four receive error counters
	// and carrier adds four transmit ones. Programs parse these columns by place, so their order
	// and number must not change.
	seq_printf(seq,
		   "%6s: %7lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu "
		   "%8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
		   stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                            "
			      "                    |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame "
			      "compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

// One call prints as many lines as the device has multicast addresses, and none for a device
// without any. It shares start, next and stop with "dev", so it also receives the header token,
// which it skips because this file has no header.
static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	struct net_device *dev = (struct net_device *)v;
	struct netdev_hw_addr *ha;

	if (v == SEQ_START_TOKEN)
		return 0;
	// The list changes under the address lock, so RCU alone would not keep the entries steady
	// during the walk. The _bh form also keeps bottom halves off this CPU while the lock is held.
	netif_addr_lock_bh(dev);
	list_for_each_entry(ha, &dev->mc.list, list) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use);
		// The address is written as bare hex with no separators: six bytes give twelve digits.
		for (unsigned int i = 0; i < dev->addr_len; i++)
			seq_printf(seq, "%02x", ha->addr[i]);
		seq_putc(seq, '\n');
	}
	netif_addr_unlock_bh(dev);
	return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

/* Positions are CPU numbers; offline ones are skipped. */
static struct softnet_data *softnet_get_online(loff_t *pos)
{
	// The position itself moves past offline CPUs, so it names the CPU whose row is shown. With
	// CPUs 0 and 3 online, the step from 0 tries 1 and 2 and stops at 3.
	while (*pos < nr_cpu_ids) {
		if (cpu_online(*pos))
			return &per_cpu(softnet_data, *pos);
		++*pos;
	}
	return nullptr;
}

static void *softnet_seq_start(struct seq_file *seq, loff_t *pos) { return softnet_get_online(pos); }

static void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return softnet_get_online(pos);
}

static void softnet_seq_stop(struct seq_file *seq, void *v) {}

static int softnet_seq_show(struct seq_file *seq, void *v)
{
	struct softnet_data *sd = (struct softnet_data *)v;
	// Each queue length is sampled once, without the queue lock, so the total printed below agrees
	// with its two parts even while packets arrive.
	u32 input_qlen = skb_queue_len_lockless(&sd->input_pkt_queue);
	u32 process_qlen = skb_queue_len_lockless(&sd->process_queue);
	unsigned int flow_limit_count = 0;
	struct sd_flow_limit *fl;

	// The flow limit table can be replaced or absent, so its count is copied out inside the read
	// section and stays 0 when there is none.
	rcu_read_lock();
	fl = rcu_dereference(sd->flow_limit);
	if (fl)
		flow_limit_count = (unsigned int)fl->count;
	rcu_read_unlock();

	// The six literal zeros hold columns 4 to 9, so that later fields keep their places for
	// existing readers. The CPU number is printed because offline CPUs have no row, which makes
	// the row number unreliable as a CPU number.
	seq_printf(seq,
		   "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
		   sd->processed, READ_ONCE(sd->dropped), sd->time_squeeze, 0, 0, 0, 0, 0, 0, sd->received_rps,
		   flow_limit_count, input_qlen + process_qlen, sd->cpu, input_qlen, process_qlen);
	return 0;
}

static const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

struct ptype_iter_state {
	// Must stay first: seq_file_net reads the namespace from the start of the private area, and
	// this struct is that area.
	struct seq_net_private p;
	// The device whose own list is being walked, or NULL on the global and typed lists.
	// ptype_seq_next chooses its list by it and ptype_seq_show prints its name.
	struct net_device *dev;
};

/* The handler of rank pos in walk order: every device's own taps, the
 * global taps, then the typed handlers bucket by bucket. Caller holds
 * RCU; the device whose list holds the handler is left in the state. */
static struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
	struct ptype_iter_state *iter = (struct ptype_iter_state *)seq->private_;
	struct list_head *ptype_list;
	struct net_device *dev;
	struct packet_type *pt;
	// Counts handlers across all three groups. If two devices have one tap each and there is one
	// global tap, rank 2 is the global tap and rank 3 the first typed handler.
	loff_t i = 0;

	for_each_netdev_rcu(seq_file_net(seq), dev) {
		ptype_list = &dev->ptype_all;
		list_for_each_entry_rcu(pt, ptype_list, list) {
			if (i == pos) {
				iter->dev = dev;
				return pt;
			}
			++i;
		}
	}
	// Cleared before the global lists, so that a device left from an earlier call is not taken for
	// the owner of a global handler.
	iter->dev = nullptr;
	list_for_each_entry_rcu(pt, &ptype_all, list) {
		if (i == pos)
			return pt;
		++i;
	}
	for (int t = 0; t < PTYPE_HASH_SIZE; t++) {
		list_for_each_entry_rcu(pt, &ptype_base[t], list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	return nullptr;
}

static void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	// Position 0 is the header, so position n maps to rank n - 1.
	return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

/* The first handler on the next device list that has one, after dev (or
 * from the first device when dev is NULL); NULL past the last device. */
static struct packet_type *ptype_next_device(struct ptype_iter_state *iter, struct net *net,
					     struct net_device *dev)
{
	// The starting point is a list link and not a device, so the loop can begin at the list head
	// or after dev in the same way. Devices with empty lists are passed over, and the state is
	// updated only when a handler is found.
	struct list_head *p = dev ? &dev->dev_list : &net->dev_base_head;

	for (p = READ_ONCE((p)->next); p != &net->dev_base_head;
	     p = READ_ONCE((p)->next)) {
		dev = list_entry(p, struct net_device, dev_list);
		if (!list_empty(&dev->ptype_all)) {
			iter->dev = dev;
			return list_first_entry(&dev->ptype_all, struct packet_type, list);
		}
	}
	return nullptr;
}

static void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ptype_iter_state *iter = (struct ptype_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct packet_type *pt, *next;
	int hash;

	// Advanced even when the walk ends, so that a following start resumes beyond the last handler.
	++*pos;
	// The token is not a packet_type, so it must be dealt with before v is cast and its links are
	// read.
	if (v == SEQ_START_TOKEN)
		return ptype_get_idx(seq, 0);

	pt = (struct packet_type *)v;
	if (iter->dev) {
		/* On a device's own list. */
		if (pt->list.next != &iter->dev->ptype_all)
			return list_entry(READ_ONCE((&pt->list)->next), struct packet_type, list);
		next = ptype_next_device(iter, net, iter->dev);
		if (next)
			return next;
		// The device lists are used up: without this, the next call would treat a global or typed
		// handler as sitting on the last device's list.
		iter->dev = nullptr;
		if (!list_empty(&ptype_all))
			return list_first_entry(&ptype_all, struct packet_type, list);
		hash = 0;
	} else if (pt->type == htons(ETH_P_ALL)) {
		if (pt->list.next != &ptype_all)
			return list_entry(READ_ONCE((&pt->list)->next), struct packet_type, list);
		hash = 0;
	} else {
		if (pt->list.next != &ptype_base[ntohs(pt->type) & PTYPE_HASH_MASK])
			return list_entry(READ_ONCE((&pt->list)->next), struct packet_type, list);
		// The bucket is derived from the handler's own type, so no bucket number is kept in the
		// state. With a mask of 15, type 0x0806 is in bucket 6 and the search goes on at 7.
		hash = (ntohs(pt->type) & PTYPE_HASH_MASK) + 1;
	}

	for (; hash < PTYPE_HASH_SIZE; hash++) {
		if (!list_empty(&ptype_base[hash]))
			return list_first_entry(&ptype_base[hash], struct packet_type, list);
	}
	return nullptr;
}

static void ptype_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

static int ptype_seq_show(struct seq_file *seq, void *v)
{
	struct ptype_iter_state *iter = (struct ptype_iter_state *)seq->private_;
	struct packet_type *pt = (struct packet_type *)v;
	struct net *net = seq_file_net(seq);

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	// The global lists are shared by namespaces, so a handler tied to another namespace is left
	// out. It still uses up a position, which keeps the ranks the same as in ptype_get_idx.
	if ((!pt->af_packet_net || net_eq(pt->af_packet_net, net)) &&
	    (!iter->dev || net_eq(dev_net(iter->dev), net))) {
		if (pt->type == htons(ETH_P_ALL))
			seq_puts(seq, "ALL ");
		else
			seq_printf(seq, "%04x", ntohs(pt->type));
		seq_printf(seq, " %-8s %ps\n", iter->dev ? iter->dev->name : "", pt->func);
	}
	return 0;
}

static const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

static int dev_proc_net_init(struct net *net)
{
	// The size passed is that of the private area allocated for each open file; "ptype" needs the
	// larger iterator state.
	if (!proc_create_net("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(struct seq_net_private)))
		return -ENOMEM;
	if (!proc_create_seq("softnet_stat", 0444, net->proc_net, &softnet_seq_ops))
		goto out_dev;
	if (!proc_create_net("ptype", 0444, net->proc_net, &ptype_seq_ops, sizeof(struct ptype_iter_state)))
		goto out_softnet;
	return 0;

// The labels undo in reverse order and fall through: a failure on "ptype" removes both earlier
// files, a failure on "softnet_stat" removes only "dev".
out_softnet:
	remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
	remove_proc_entry("dev", net->proc_net);
	return -ENOMEM;
}

static void dev_proc_net_exit(struct net *net)
{
	remove_proc_entry("ptype", net->proc_net);
	remove_proc_entry("softnet_stat", net->proc_net);
	remove_proc_entry("dev", net->proc_net);
}

static struct pernet_operations dev_proc_ops = {
	.list = {},
	.init = dev_proc_net_init,
	.pre_exit = nullptr,
	.exit = dev_proc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int dev_mc_net_init(struct net *net)
{
	if (!proc_create_net("dev_mcast", 0444, net->proc_net, &dev_mc_seq_ops, sizeof(struct seq_net_private)))
		return -ENOMEM;
	return 0;
}

static void dev_mc_net_exit(struct net *net) { remove_proc_entry("dev_mcast", net->proc_net); }

static struct pernet_operations dev_mc_net_ops = {
	.list = {},
	.init = dev_mc_net_init,
	.pre_exit = nullptr,
	.exit = dev_mc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

extern "C" int __init dev_proc_init(void)
{
	// Registering runs the init callback for the namespaces that already exist and for each one
	// created later, so the files appear in every namespace's own proc directory.
	int ret = register_pernet_subsys(&dev_proc_ops);

	if (!ret)
		return register_pernet_subsys(&dev_mc_net_ops);
	return ret;
}
