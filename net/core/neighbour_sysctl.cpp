/* The sysctl directories of neighbour parameter sets:
 * /proc/sys/net/<family>/neigh/<device or "default">/.
 *
 * Each registration copies the template and points its entries at the
 * set's variables. A write marks the variable as set on that set; a write
 * to the default directory also reaches every device set of the family
 * where that variable was never set. Variables are plain integers the
 * state machine reads without locks. */
#include <korvu/neighbour.h>

#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

static int unres_qlen_max = INT_MAX / SKB_TRUESIZE_ETH_FRAME;
static int neigh_one_ms = 1;

struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[NEIGH_VAR_MAX];
};

static void neigh_copy_dflt_parms(struct net *net, struct neigh_parms *p, int index)
{
	struct net_device *dev;
	int family = neigh_parms_family(p);

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct neigh_parms *dst_p = neigh_get_dev_parms_rcu(dev, family);

		if (dst_p && !test_bit(index, dst_p->data_state))
			dst_p->data[index] = p->data[index];
	}
	rcu_read_unlock();
}

static void neigh_proc_update(const struct ctl_table *ctl, int write)
{
	struct net_device *dev = (struct net_device *)ctl->extra1;
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	struct net *net = neigh_parms_net(p);
	int index = (int *)ctl->data - p->data;

	if (!write)
		return;
	set_bit(index, p->data_state);
	if (index == NEIGH_VAR_DELAY_PROBE_TIME)
		call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
	if (!dev)
		neigh_copy_dflt_parms(net, p, index);
}

static int neigh_proc_dointvec_zero_intmax(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
					   loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int ret;

	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = SYSCTL_INT_MAX;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

static int neigh_proc_dointvec_ms_jiffies_positive(const struct ctl_table *ctl, int write, void *buffer,
						   size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int ret;
	int min = msecs_to_jiffies(neigh_one_ms);

	tmp.extra1 = &min;
	tmp.extra2 = nullptr;
	ret = proc_dointvec_ms_jiffies_minmax(&tmp, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

static int neigh_proc_dointvec_unres_qlen(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int size, ret;

	size = *(int *)ctl->data / SKB_TRUESIZE_ETH_FRAME;
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = &unres_qlen_max;
	tmp.data = &size;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		*(int *)ctl->data = size * SKB_TRUESIZE_ETH_FRAME;
	neigh_proc_update(ctl, write);
	return ret;
}

extern "C" {

int neigh_proc_dointvec(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_ms_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_userhz_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				       loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_base_reachable_time(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	int ret;

	if (strcmp(ctl->procname, "base_reachable_time") == 0)
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (strcmp(ctl->procname, "base_reachable_time_ms") == 0)
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	/* The new base takes effect at the next confirmation, not at the
	 * next re-randomisation. */
	if (write && ret == 0)
		p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	return ret;
}

} // extern "C"

/* The variable each per-set entry shows: the views in milliseconds and
 * packets show their base variable. */
static constexpr int neigh_var_data_index[NEIGH_VAR_GC_INTERVAL] = {
	NEIGH_VAR_MCAST_PROBES,	    NEIGH_VAR_UCAST_PROBES,	 NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,   NEIGH_VAR_RETRANS_TIME,	 NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME, NEIGH_VAR_INTERVAL_PROBE_TIME_MS, NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,  NEIGH_VAR_PROXY_QLEN,	 NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,	    NEIGH_VAR_LOCKTIME,		 NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_RETRANS_TIME,	    NEIGH_VAR_BASE_REACHABLE_TIME,
};

#define NEIGH_SYSCTL_ENTRY(attr, data_attr, name, mval, proc)                                                 \
	[NEIGH_VAR_##attr] = {                                                                                \
		.procname = name,                                                                             \
		.data = nullptr,                                                                              \
		.maxlen = sizeof(int),                                                                        \
		.mode = mval,                                                                                 \
		.proc_handler = proc,                                                                         \
		.poll = nullptr,                                                                              \
		.extra1 = nullptr,                                                                            \
		.extra2 = nullptr,                                                                            \
	}

#define NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_zero_intmax)
#define NEIGH_SYSCTL_JIFFIES_ENTRY(attr, name) NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_jiffies)
#define NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_userhz_jiffies)
#define NEIGH_SYSCTL_MS_JIFFIES_POSITIVE_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_ms_jiffies_positive)
#define NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(attr, data_attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, data_attr, name, 0644, neigh_proc_dointvec_ms_jiffies)
#define NEIGH_SYSCTL_UNRES_QLEN_REUSED_ENTRY(attr, data_attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, data_attr, name, 0644, neigh_proc_dointvec_unres_qlen)

#define NEIGH_SYSCTL_TABLE_ENTRY(attr, name, handler)  \
	[NEIGH_VAR_##attr] = {                          \
		.procname = name,                       \
		.data = nullptr,                        \
		.maxlen = sizeof(int),                  \
		.mode = 0644,                           \
		.proc_handler = handler,                \
		.poll = nullptr,                        \
		.extra1 = nullptr,                      \
		.extra2 = nullptr,                      \
	}

static const struct neigh_sysctl_table neigh_sysctl_template = {
	.sysctl_header = nullptr,
	.neigh_vars = {
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(MCAST_PROBES, "mcast_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(UCAST_PROBES, "ucast_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(APP_PROBES, "app_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(MCAST_REPROBES, "mcast_resolicit"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(RETRANS_TIME, "retrans_time"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(BASE_REACHABLE_TIME, "base_reachable_time"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(DELAY_PROBE_TIME, "delay_first_probe_time"),
		NEIGH_SYSCTL_MS_JIFFIES_POSITIVE_ENTRY(INTERVAL_PROBE_TIME_MS, "interval_probe_time_ms"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(GC_STALETIME, "gc_stale_time"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(QUEUE_LEN_BYTES, "unres_qlen_bytes"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(PROXY_QLEN, "proxy_qlen"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(ANYCAST_DELAY, "anycast_delay"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(PROXY_DELAY, "proxy_delay"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(LOCKTIME, "locktime"),
		NEIGH_SYSCTL_UNRES_QLEN_REUSED_ENTRY(QUEUE_LEN, QUEUE_LEN_BYTES, "unres_qlen"),
		NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(RETRANS_TIME_MS, RETRANS_TIME, "retrans_time_ms"),
		NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(BASE_REACHABLE_TIME_MS, BASE_REACHABLE_TIME,
						     "base_reachable_time_ms"),
		NEIGH_SYSCTL_TABLE_ENTRY(GC_INTERVAL, "gc_interval", proc_dointvec_jiffies),
		NEIGH_SYSCTL_TABLE_ENTRY(GC_THRESH1, "gc_thresh1", proc_dointvec_minmax),
		NEIGH_SYSCTL_TABLE_ENTRY(GC_THRESH2, "gc_thresh2", proc_dointvec_minmax),
		NEIGH_SYSCTL_TABLE_ENTRY(GC_THRESH3, "gc_thresh3", proc_dointvec_minmax),
	},
};

extern "C" {

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler)
{
	struct neigh_sysctl_table *t;
	const char *dev_name_source;
	char neigh_path[sizeof("net//neigh/") + IFNAMSIZ + IFNAMSIZ];
	const char *p_name;
	size_t neigh_vars_size;

	t = (struct neigh_sysctl_table *)kmemdup(&neigh_sysctl_template, sizeof(*t), GFP_KERNEL_ACCOUNT);
	if (!t)
		goto err;

	for (int i = 0; i < NEIGH_VAR_GC_INTERVAL; i++) {
		t->neigh_vars[i].data = &p->data[neigh_var_data_index[i]];
		t->neigh_vars[i].extra1 = dev;
		t->neigh_vars[i].extra2 = p;
	}

	neigh_vars_size = ARRAY_SIZE(t->neigh_vars);
	if (dev) {
		dev_name_source = dev->name;
		/* The table-wide entries live in the default directory only. */
		neigh_vars_size = NEIGH_VAR_BASE_REACHABLE_TIME_MS + 1;
	} else {
		struct neigh_table *tbl = p->tbl;

		dev_name_source = "default";
		t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
		t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
		t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
		t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
		for (int i = NEIGH_VAR_GC_THRESH1; i <= NEIGH_VAR_GC_THRESH3; i++) {
			t->neigh_vars[i].extra1 = SYSCTL_ZERO;
			t->neigh_vars[i].extra2 = SYSCTL_INT_MAX;
		}
	}

	if (handler) {
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
	} else {
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_base_reachable_time;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_base_reachable_time;
	}

	switch (neigh_parms_family(p)) {
	case AF_INET:
		p_name = "ipv4";
		break;
	case AF_INET6:
		p_name = "ipv6";
		break;
	default:
		BUG();
	}

	snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
	t->sysctl_header = register_net_sysctl_sz(neigh_parms_net(p), neigh_path, t->neigh_vars, neigh_vars_size);
	if (!t->sysctl_header)
		goto free;

	p->sysctl_table = t;
	return 0;

free:
	kfree(t);
err:
	return -ENOBUFS;
}

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	if (p->sysctl_table) {
		struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)p->sysctl_table;

		p->sysctl_table = nullptr;
		unregister_net_sysctl_table(t->sysctl_header);
		kfree(t);
	}
}

} // extern "C"
