/* /proc/sys/net/core: the global knobs of the initial namespace and the
 * per-namespace ones every namespace registers.
 *
 * Most entries only store a bounded number their readers pick up without
 * locks. The special handlers serialise their writers: dev_weight_mutex
 * for the device weights, flow_limit_update_mutex for the per-CPU
 * flow-limit records and their length. The records are read by the
 * receive path under RCU and freed a grace period after unpublishing. */
#include <korvu/bpf.h>
#include <korvu/busy_poll.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rps.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/topology.h>
#include <korvu/uaccess.h>

// Connects sysctl files to the variables, per-CPU records and tables behind them. Entries of
// net_core_table are registered once for init_net, while netns_core_table is registered by
// init_net itself and copied for any other namespace, with its pointers moved. Where a plain
// bounded store is not enough, a handler either parses into a local and commits after its checks,
// or parses in place and then recomputes, validates or restores under a mutex. The flow-limit
// length only matters when flow_limit_cpu_sysctl creates a record, so the order of writes to those
// two files counts. Table limits are passed by address, which is why plain constants are kept here
// as variables.
static int int_3600 = 3600;
// Lower limit for both wmem_max and wmem_default; min_rcvbuf below does the same for the two rmem
// entries.
static int min_sndbuf = SOCK_MIN_SNDBUF;
static int min_rcvbuf = SOCK_MIN_RCVBUF;
// Upper limit for the max_skb_frags entry, whose lower limit is one.
static int max_skb_frags = MAX_SKB_FRAGS;
/* The per-CPU reserve of socket memory accounting, in pages. */
static int min_mem_pcpu_rsv = 256;
// Upper limit of devconf_inherit_init_net, which therefore accepts 0 to 3.
static int int_3 = 3;
// Two timer ticks expressed in microseconds: 2000 with HZ at 1000, 8000 with HZ at 250. A smaller
// netdev_budget_usecs is refused by the range check.
static int netdev_budget_usecs_min = 2 * USEC_PER_SEC / HZ;

extern "C" {
// Base factor of both device weights. The receive and transmit paths are given the products stored
// in net_hotdata, so a change made here without going through proc_do_dev_weight does not reach
// them.
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
// Bucket count for flow-limit records created from now on; existing records keep the count stored
// in their own num_buckets. It must stay a power of two, which flow_limit_table_len_sysctl
// enforces.
int netdev_flow_limit_table_len = 4096;
int net_msg_warn;
// Accepts 0 to 2 through its table entry, and can be preset to 1 or 2 by the fb_tunnels= boot
// parameter.
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
}

// Covers the store of one factor together with the recomputation of both products, so two writers
// cannot publish products from a mixture of old and new factors.
static DEFINE_MUTEX(dev_weight_mutex);
static DEFINE_MUTEX(flow_limit_update_mutex);
// Held while the socket flow table is read, resized or replaced, so the old table that a writer
// measured is still the published one when it swaps it out.
static DEFINE_MUTEX(sock_flow_mutex);

/* Prints set as groups of 32 bits in hexadecimal, with a newline when the
 * reader has room for it; a second read at a non-zero position is the
 * end of the file. */
static int dump_cpumask(void *buffer, size_t *lenp, loff_t *ppos, const struct cpumask *set)
{
	char kbuf[128];
	int len;

	// Without the position test a reader looping until end of file would receive the mask again
	// and again.
	if (*ppos || !*lenp) {
		*lenp = 0;
		return 0;
	}
	// scnprintf keeps one byte for its terminator, so at most 126 characters come back and the
	// newline still fits in kbuf. With eight CPU ids and CPUs 0 to 3 set, the text is "0f", and
	// three bytes are returned with the newline.
	len = min(sizeof(kbuf) - 1, *lenp);
	len = scnprintf(kbuf, len, "%*pb", cpumask_pr_args(set));
	// A one-byte request leaves room for the terminator only, so nothing is printed and the read
	// reports end of file.
	if (!len) {
		*lenp = 0;
		return 0;
	}
	if ((size_t)len < *lenp)
		kbuf[len++] = '\n';
	// The terminator is not copied: len counts only the text and the newline. A plain memcpy
	// suffices because sysctl handlers are given a kernel buffer.
	memcpy(buffer, kbuf, len);
	*lenp = len;
	*ppos += len;
	return 0;
}

// Shared by dev_weight and its two biases: the table entry decides which factor is parsed, and a
// successful write then refreshes both products whichever factor changed. The entries set a
// minimum of one, so a factor of zero or below is refused.
static int proc_do_dev_weight(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	Guard<struct mutex> guard(&dev_weight_mutex);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (!ret && write) {
		// With a weight of 32, a receive bias of 2 and a transmit bias of 1, the stored products
		// are 64 and 32. WRITE_ONCE keeps each store whole for readers that take no lock.
		WRITE_ONCE(net_hotdata.dev_rx_weight, weight_p * dev_weight_rx_bias);
		WRITE_ONCE(net_hotdata.dev_tx_weight, weight_p * dev_weight_tx_bias);
	}
	return ret;
}

// Formats the key as colon-separated hexadecimal in a stack buffer and lets proc_dostring deliver
// it through a temporary table. The key itself is never handed to the string parser, and the
// entry's mode is read-only.
static int proc_do_rss_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Three characters per key byte: two digits and a colon. The last colon's place serves as the
	// terminator, so no extra byte is needed.
	char buf[NETDEV_RSS_KEY_LEN * 3];
	struct ctl_table fake_table = {};
	char *pos = buf;

	// For the last byte snprintf has room for two digits and its terminator only, yet it still
	// returns 3. That puts pos just past the buffer, and stepping back once lands on the final
	// terminator.
	for (int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
		pos += snprintf(pos, sizeof(buf) - (pos - buf), "%02x:", netdev_rss_key[i]);
	*--pos = '\0';
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// A read builds the mask from the CPUs that currently have a record; no separate copy of the mask
// is stored. A write compares the wanted mask with the records and creates or removes only where
// they differ.
static int flow_limit_cpu_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	cpumask_var_t mask;
	unsigned int i;
	int len, ret = 0;

	if (!alloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;

	if (write) {
		// Parsing comes before the mutex and before any record is touched, so malformed input
		// changes nothing.
		ret = cpumask_parse((const char *)buffer, mask);
		if (ret)
			goto done;

		Guard<struct mutex> guard(&flow_limit_update_mutex);
		// The length is read under the same mutex that its own handler holds, so it is a validated
		// power of two and stays fixed for the whole loop. The buckets follow the structure
		// directly, one byte each.
		len = sizeof(struct sd_flow_limit) + netdev_flow_limit_table_len;
		for_each_possible_cpu(i) {
			struct softnet_data *sd = &per_cpu(softnet_data, i);
			struct sd_flow_limit *cur = rcu_dereference_protected(
				sd->flow_limit, lockdep_is_held(&flow_limit_update_mutex));

			// A CPU whose record exists and is still wanted matches neither branch: its record and
			// its counts survive, even if the table length has changed since. To resize it, clear
			// the CPU from the mask and then set it again.
			if (cur && !cpumask_test_cpu(i, mask)) {
				RCU_INIT_POINTER(sd->flow_limit, nullptr);
				// Readers that fetched the pointer before it was cleared may still be using the
				// record, so freeing has to wait for them. The wait happens once per removed
				// record, with the mutex held.
				synchronize_rcu();
				kfree(cur);
			} else if (!cur && cpumask_test_cpu(i, mask)) {
				cur = (struct sd_flow_limit *)kzalloc_node(len, GFP_KERNEL, cpu_to_node(i));
				// Leaving the loop here keeps the changes already made for earlier CPUs; reading
				// the file back shows which CPUs have records.
				if (!cur) {
					ret = -ENOMEM;
					break;
				}
				// The count is filled in before rcu_assign_pointer publishes the record, so a
				// reader that sees the pointer also sees the right count. The buckets are zero
				// from kzalloc_node.
				cur->num_buckets = netdev_flow_limit_table_len;
				rcu_assign_pointer(sd->flow_limit, cur);
			}
		}
	} else {
		cpumask_clear(mask);
		// The read side takes no mutex, so a read racing with a write may show some CPUs before
		// and some after the change.
		rcu_read_lock();
		for_each_possible_cpu(i) {
			struct softnet_data *sd = &per_cpu(softnet_data, i);
			if (rcu_dereference(sd->flow_limit))
				cpumask_set_cpu(i, mask);
		}
		rcu_read_unlock();
		ret = dump_cpumask(buffer, lenp, ppos, mask);
	}

done:
	// Reached by success and failure alike, once the mask has been allocated. On the write path
	// the guard's scope has already ended, so the mutex is no longer held here.
	free_cpumask_var(mask);
	return ret;
}

// Parses straight into the live variable and restores the old number if the new one is not a power
// of two. Writing 8192 is kept; 5000 or 0 puts the former value back and returns -EINVAL.
static int flow_limit_table_len_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				       loff_t *ppos)
{
	// Keeps a rejected number from being seen by flow_limit_cpu_sysctl between the parse and the
	// restore.
	Guard<struct mutex> guard(&flow_limit_update_mutex);
	unsigned int *ptr = (unsigned int *)table->data;
	unsigned int old = *ptr;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (!ret && write && !is_power_of_2(*ptr)) {
		*ptr = old;
		ret = -EINVAL;
	}
	return ret;
}

/* The largest socket flow table: 2^29 entries. */
static constexpr unsigned int rps_sock_flow_max = 1U << 29;

static void rps_sock_flow_table_free(struct rcu_head *head);

/* The table is freed a grace period after it was unpublished; its
 * rcu_head sits in the spare room in front of the entries. */
struct rps_sock_flow_alloc {
	// Kept outside the table type, so the callback can find the whole allocation from the head
	// alone.
	struct rcu_head rcu;
	struct rps_sock_flow_table table;
};

// Valid only for a table embedded in a rps_sock_flow_alloc, as those allocated by
// rps_sock_flow_sysctl are.
static struct rps_sock_flow_alloc *sock_flow_alloc_of(struct rps_sock_flow_table *table)
{
	return container_of(table, struct rps_sock_flow_alloc, table);
}

// RCU callback. It frees from the start of the enclosing allocation, not from the table pointer;
// kvfree matches kvmalloc, which may have fallen back to vmalloc memory.
static void rps_sock_flow_table_free(struct rcu_head *head)
{
	kvfree(container_of(head, struct rps_sock_flow_alloc, rcu));
}

// The entry has no data of its own: the number shown is derived from the published table, and zero
// means there is none. A write rounds the number up to a power of two, then reuses, replaces or
// removes the table.
static int rps_sock_flow_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	Guard<struct mutex> guard(&sock_flow_mutex);
	struct rps_sock_flow_table *orig =
		rcu_dereference_protected(net_hotdata.rps_sock_flow_table, lockdep_is_held(&sock_flow_mutex));
	struct rps_sock_flow_table *sock_table = orig;
	// The mask is one less than the entry count, so a mask of 4095 reads back as 4096.
	unsigned int orig_size = orig ? orig->mask + 1 : 0;
	unsigned int size = orig_size;
	// The temporary table points the parser at the local size, so a refused number never touches
	// the live table.
	struct ctl_table tmp = {};

	tmp.data = &size;
	tmp.maxlen = sizeof(size);
	tmp.mode = table->mode;
	int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;

	if (size) {
		/* Negative numbers read back as huge ones and are refused too. */
		if (size > rps_sock_flow_max)
			return -EINVAL;
		// Lets mask select an entry with a bitwise and: a request for 3000 becomes 4096 entries
		// with mask 4095. The limit checked above is itself a power of two, so rounding cannot
		// exceed it.
		size = __roundup_pow_of_two(size);
		if (size != orig_size) {
			auto *alloc = (struct rps_sock_flow_alloc *)kvmalloc(
				sizeof(struct rps_sock_flow_alloc) + (size_t)size * sizeof(u32), GFP_KERNEL);
			if (!alloc)
				return -ENOMEM;
			sock_table = &alloc->table;
			// One less than the CPU id count rounded up to a power of two: six ids give 7. It is
			// set before the table is published.
			net_hotdata.rps_cpu_mask = __roundup_pow_of_two(nr_cpu_ids) - 1;
			sock_table->mask = size - 1;
		}
		// New memory from kvmalloc is not zeroed, so every entry needs a value. The loop also runs
		// when the size is unchanged, so writing the current size again clears the live table in
		// place.
		for (unsigned int i = 0; i < size; i++)
			sock_table->ents[i] = RPS_NO_CPU;
	} else {
		sock_table = nullptr;
	}

	if (sock_table != orig) {
		// The mask and entries are complete by now, and this store makes them visible before the
		// pointer. Storing null removes the table for new readers.
		rcu_assign_pointer(net_hotdata.rps_sock_flow_table, sock_table);
		if (sock_table) {
			// Raising the keys for the new table before dropping them for the old one keeps their
			// counts from touching zero during a replacement, so the branches are not switched off
			// and on again.
			static_branch_inc(&rps_needed);
			static_branch_inc(&rfs_needed);
		}
		if (orig) {
			static_branch_dec(&rps_needed);
			static_branch_dec(&rfs_needed);
			// Readers may still hold the old table, so its memory is handed to RCU rather than
			// freed at once; the writer does not wait.
			call_rcu(&sock_flow_alloc_of(orig)->rcu, rps_sock_flow_table_free);
		}
	}
	return ret;
}

/* Datum: the namespace. The mask is made on its first write and kept
 * until the namespace goes. */
static int rps_default_mask_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct net *net = (struct net *)table->data;
	int err = 0;

	// Keeps the mask pointer and its contents stable for both reads and writes, including the
	// first write that allocates it.
	rtnl_lock();
	if (write) {
		struct cpumask *mask = net->core.rps_default_mask;

		// A failed allocation leaves the pointer null, so a later write tries again and reads go
		// on showing an empty mask.
		if (!mask) {
			mask = (struct cpumask *)kzalloc(cpumask_size(), GFP_KERNEL);
			net->core.rps_default_mask = mask;
		}
		if (!mask)
			err = -ENOMEM;
		else
			err = cpumask_parse((const char *)buffer, mask);
		if (!err)
			err = rps_cpumask_housekeeping(mask);
	} else if (net->core.rps_default_mask) {
		err = dump_cpumask(buffer, lenp, ppos, net->core.rps_default_mask);
	} else {
		// With nothing written yet, a zeroed temporary mask is printed, so a read does not create
		// the namespace's lasting one.
		cpumask_var_t empty;

		if (!zalloc_cpumask_var(&empty, GFP_KERNEL)) {
			err = -ENOMEM;
		} else {
			err = dump_cpumask(buffer, lenp, ppos, empty);
			free_cpumask_var(empty);
		}
	}
	rtnl_unlock();
	return err;
}

/* The JIT switch: administrators only, and its debugging value 2 only for
 * those who may see kernel addresses. */
static int proc_dointvec_minmax_bpf_enable(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					   loff_t *ppos)
{
	int ret, jit_enable = *(int *)table->data;
	// The copy keeps the entry's limits of 0 and 2 but parses into a local, so a value of 2 can
	// still be refused before the live switch changes.
	struct ctl_table tmp = *table;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	tmp.data = &jit_enable;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		// Values 0 and 1 pass on the administrator check alone. A value of 2 without the right to
		// see kernel addresses gives -EPERM and leaves the setting as it was.
		if (jit_enable < 2 || (jit_enable == 2 && kallsyms_show_value(current_cred()))) {
			*(int *)table->data = jit_enable;
			if (jit_enable == 2)
				pr_warn("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!\n");
		} else {
			ret = -EPERM;
		}
	}
	return ret;
}

/* The hardening, symbol and memory-limit settings: read and written by
 * administrators only. */
static int proc_dointvec_minmax_bpf_restricted(const struct ctl_table *table, int write, void *buffer,
					       size_t *lenp, loff_t *ppos)
{
	// Checked for reads as well, on top of the 0600 mode: owning the file is not enough without
	// the capability.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The counterpart for bpf_jit_limit, whose value and limits are longs and so need the long parser.
static int proc_dolongvec_minmax_bpf_restricted(const struct ctl_table *table, int write, void *buffer,
						size_t *lenp, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Lower limit of bpf_jit_limit. The long parser reads its limits as longs, so the int behind
// SYSCTL_ONE would not do.
static long long_one = 1;

/* Until traffic control: "default_qdisc" is absent, with no registry of
 * disciplines to name. */
static struct ctl_table net_core_table[] = {
	{
		.procname = "mem_pcpu_rsv",
		.data = &net_hotdata.sysctl_mem_pcpu_rsv,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &min_mem_pcpu_rsv,
		.extra2 = nullptr,
	},
	{
		.procname = "dev_weight",
		.data = &weight_p,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_do_dev_weight,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = nullptr,
	},
	{
		.procname = "dev_weight_rx_bias",
		.data = &dev_weight_rx_bias,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_do_dev_weight,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = nullptr,
	},
	{
		.procname = "dev_weight_tx_bias",
		.data = &dev_weight_tx_bias,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_do_dev_weight,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = nullptr,
	},
	{
		.procname = "netdev_max_backlog",
		.data = &net_hotdata.max_backlog,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "netdev_rss_key",
		.data = &netdev_rss_key,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_do_rss_key,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "bpf_jit_enable",
		.data = &bpf_jit_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax_bpf_enable,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "bpf_jit_harden",
		.data = &bpf_jit_harden,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_dointvec_minmax_bpf_restricted,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "bpf_jit_kallsyms",
		.data = &bpf_jit_kallsyms,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_dointvec_minmax_bpf_restricted,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "bpf_jit_limit",
		.data = &bpf_jit_limit,
		.maxlen = sizeof(long),
		.mode = 0600,
		.proc_handler = proc_dolongvec_minmax_bpf_restricted,
		.poll = nullptr,
		.extra1 = &long_one,
		.extra2 = &bpf_jit_limit_max,
	},
	{
		.procname = "netdev_tstamp_prequeue",
		.data = &net_hotdata.tstamp_prequeue,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "message_cost",
		.data = &net_ratelimit_state.interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "message_burst",
		.data = &net_ratelimit_state.burst,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "tstamp_allow_data",
		.data = &sysctl_tstamp_allow_data,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "rps_sock_flow_entries",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = rps_sock_flow_sysctl,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "flow_limit_cpu_bitmap",
		.data = nullptr,
		.maxlen = 0,
		.mode = 0644,
		.proc_handler = flow_limit_cpu_sysctl,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "flow_limit_table_len",
		.data = &netdev_flow_limit_table_len,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = flow_limit_table_len_sysctl,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "busy_poll",
		.data = &sysctl_net_busy_poll,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = nullptr,
	},
	{
		.procname = "busy_read",
		.data = &sysctl_net_busy_read,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = nullptr,
	},
	{
		.procname = "netdev_budget",
		.data = &net_hotdata.netdev_budget,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "warnings",
		.data = &net_msg_warn,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "max_skb_frags",
		.data = &net_hotdata.sysctl_max_skb_frags,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = &max_skb_frags,
	},
	{
		.procname = "netdev_budget_usecs",
		.data = &net_hotdata.netdev_budget_usecs,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &netdev_budget_usecs_min,
		.extra2 = nullptr,
	},
	{
		.procname = "fb_tunnels_only_for_init_net",
		.data = &sysctl_fb_tunnels_only_for_init_net,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "devconf_inherit_init_net",
		.data = &sysctl_devconf_inherit_init_net,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = &int_3,
	},
	{
		.procname = "high_order_alloc_disable",
		.data = &net_high_order_alloc_disable_key.key,
		.maxlen = sizeof(net_high_order_alloc_disable_key),
		.mode = 0644,
		.proc_handler = proc_do_static_key,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "gro_normal_batch",
		.data = &net_hotdata.gro_normal_batch,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = nullptr,
	},
	{
		.procname = "netdev_unregister_timeout_secs",
		.data = &netdev_unregister_timeout_secs,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = &int_3600,
	},
	{
		.procname = "skb_defer_max",
		.data = &net_hotdata.sysctl_skb_defer_max,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = nullptr,
	},
};

/* The entries up to "wmem_max" address fields of init_net and are moved to
 * the namespace's own copy; the rest are global and stay read-only outside
 * the initial namespace. */
static struct ctl_table netns_core_table[] = {
	{
		.procname = "rps_default_mask",
		.data = &init_net,
		.maxlen = 0,
		.mode = 0644,
		.proc_handler = rps_default_mask_sysctl,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "somaxconn",
		.data = &init_net.core.sysctl_somaxconn,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = nullptr,
	},
	{
		.procname = "optmem_max",
		.data = &init_net.core.sysctl_optmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = nullptr,
	},
	{
		.procname = "txrehash",
		.data = &init_net.core.sysctl_txrehash,
		.maxlen = sizeof(u8),
		.mode = 0644,
		.proc_handler = proc_dou8vec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "wmem_max",
		.data = &sysctl_wmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &min_sndbuf,
		.extra2 = nullptr,
	},
	{
		.procname = "rmem_max",
		.data = &sysctl_rmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &min_rcvbuf,
		.extra2 = nullptr,
	},
	{
		.procname = "wmem_default",
		.data = &sysctl_wmem_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &min_sndbuf,
		.extra2 = nullptr,
	},
	{
		.procname = "rmem_default",
		.data = &sysctl_rmem_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = &min_rcvbuf,
		.extra2 = nullptr,
	},
};

// Only the prefix is compared, so text after "initns" or "none" is ignored. Any other value leaves
// the setting alone, and returning 1 still marks the parameter as handled.
static int fb_tunnels_only_for_init_net_sysctl_setup(char *str)
{
	if (!strncmp(str, "initns", 6))
		sysctl_fb_tunnels_only_for_init_net = 1;
	else if (!strncmp(str, "none", 4))
		sysctl_fb_tunnels_only_for_init_net = 2;
	return 1;
}
__setup("fb_tunnels=", fb_tunnels_only_for_init_net_sysctl_setup);

extern "C" {

// Runs for each namespace as it is set up. The initial one registers the static table directly;
// others get their own copy, because data pointers and modes differ per namespace.
int sysctl_core_net_init(struct net *net)
{
	size_t table_size = ARRAY_SIZE(netns_core_table);
	struct ctl_table *tbl = netns_core_table;

	if (!net_eq(net, &init_net)) {
		tbl = (struct ctl_table *)kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL);
		if (!tbl)
			return -ENOMEM;
		bool global = false;
		for (size_t i = 0; i < table_size; i++) {
			// The flag stays set from wmem_max onwards, so the order of netns_core_table matters:
			// a per-namespace entry placed after it would keep pointing at init_net, and a global
			// one placed before it would have its pointer moved to a meaningless address.
			if (tbl[i].data == &sysctl_wmem_max)
				global = true;
			// A global entry goes from mode 0644 to 0444. A per-namespace entry keeps its offset
			// within struct net: the distance between the two namespaces is added, so
			// &init_net.core.sysctl_somaxconn becomes the same field of net.
			if (global)
				tbl[i].mode &= ~0222;
			else
				tbl[i].data = (char *)tbl[i].data + ((char *)net - (char *)&init_net);
		}
	}

	net->core.sysctl_hdr = register_net_sysctl_sz(net, "net/core", tbl, table_size);
	if (!net->core.sysctl_hdr) {
		// Only the copy came from the allocator; the static table must never be passed to kfree.
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

// Undoes sysctl_core_net_init for a namespace that registered a copy; the initial namespace must
// not come this way.
void sysctl_core_net_exit(struct net *net)
{
	// Fetched first, because the header must not be used once it has been unregistered.
	const struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;

	// Unregistering comes before the frees, so no handler can still reach the mask or the table
	// copy when they go.
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	// Stops before kfree would be given the static table.
	BUG_ON(tbl == netns_core_table);
	kfree(net->core.rps_default_mask);
	net->core.rps_default_mask = nullptr;
	kfree(tbl);
}

} // extern "C"

static struct pernet_operations sysctl_core_ops = {
	.list = {},
	.init = sysctl_core_net_init,
	.pre_exit = nullptr,
	.exit = sysctl_core_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

extern "C" int sysctl_core_init(void)
{
	register_net_sysctl_sz(&init_net, "net/core", net_core_table, ARRAY_SIZE(net_core_table));
	// Runs sysctl_core_net_init for the namespaces that already exist, init_net among them, and
	// for those created later.
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
