/* The tc express hook: per device and direction, an ordered list of BPF
 * programs that the packet path runs ahead of the classic classifiers.
 *
 * The list lives in a tcx_entry's program bundle; the device publishes
 * one of the bundle's two entries in tcx_ingress or tcx_egress and the
 * other takes the next change. Every operation here holds the networking
 * lock, which also orders it against the queueing discipline's use of
 * miniq and miniq_active. The packet path reads the published entry and
 * its program array under RCU: after each publication a grace period
 * passes before a program is dropped or a slot reused.
 *
 * Programs attached directly are owned by their attachment until
 * detached; programs attached through a link are owned by the link,
 * which outlives the device (it is then defunct, with no device). */
#include <korvu/tcx.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>

static bool tcx_ingress_type(u32 attach_type) { return attach_type == BPF_TCX_INGRESS; }

static struct bpf_mprog_entry *tcx_entry_fetch(struct net_device *dev, bool ingress)
{
	ASSERT_RTNL();
	return (struct bpf_mprog_entry *)rtnl_dereference(ingress ? dev->tcx_ingress : dev->tcx_egress);
}

/* The published entry, or a fresh bundle's first entry not yet
 * published (*created set). */
static struct bpf_mprog_entry *tcx_entry_fetch_or_create(struct net_device *dev, bool ingress, bool *created)
{
	struct bpf_mprog_entry *entry = tcx_entry_fetch(dev, ingress);
	struct tcx_entry *tcx;

	*created = false;
	if (entry)
		return entry;
	tcx = (struct tcx_entry *)kzalloc(sizeof(*tcx), GFP_KERNEL);
	if (!tcx)
		return nullptr;
	bpf_mprog_bundle_init(&tcx->bundle);
	*created = true;
	return &tcx->bundle.a;
}

/* No packet runs the old array once this returns. */
static void tcx_entry_update(struct net_device *dev, struct bpf_mprog_entry *entry, bool ingress)
{
	ASSERT_RTNL();
	if (ingress)
		rcu_assign_pointer(dev->tcx_ingress, (void *)entry);
	else
		rcu_assign_pointer(dev->tcx_egress, (void *)entry);
	synchronize_rcu();
}

static bool tcx_entry_is_active(struct bpf_mprog_entry *entry)
{
	ASSERT_RTNL();
	return bpf_mprog_total(entry) || tcx_entry(entry)->miniq_active;
}

static void tcx_entry_free(struct bpf_mprog_entry *entry) { kfree_rcu(tcx_entry(entry), rcu); }

/* The packet-path hooks are on while any program is attached. */
static void tcx_skeys_inc(bool ingress)
{
	tcx_inc();
	if (ingress)
		net_inc_ingress_queue();
	else
		net_inc_egress_queue();
}

static void tcx_skeys_dec(bool ingress)
{
	if (ingress)
		net_dec_ingress_queue();
	else
		net_dec_egress_queue();
	tcx_dec();
}

/* Attaches and publishes what the attach gave, or frees a created entry
 * that received nothing. */
static int tcx_attach(struct net_device *dev, bool ingress, struct bpf_prog *prog, struct bpf_link *link,
		      struct bpf_prog *replace_prog, u32 flags, u32 relative, u64 revision)
{
	struct bpf_mprog_entry *entry, *entry_new;
	bool created;
	int ret;

	entry = tcx_entry_fetch_or_create(dev, ingress, &created);
	if (!entry)
		return -ENOMEM;
	ret = bpf_mprog_attach(entry, &entry_new, prog, link, replace_prog, flags, relative, revision);
	if (ret) {
		if (created)
			kfree(tcx_entry(entry));
		return ret;
	}
	if (entry != entry_new) {
		tcx_entry_update(dev, entry_new, ingress);
		tcx_skeys_inc(ingress);
	}
	bpf_mprog_commit(entry);
	return 0;
}

/* Detaches and publishes what is left, or nothing when the entry is no
 * longer needed, and frees the old entry then. */
static int tcx_detach(struct net_device *dev, bool ingress, struct bpf_prog *prog, struct bpf_link *link, u32 flags,
		      u32 relative, u64 revision)
{
	struct bpf_mprog_entry *entry = tcx_entry_fetch(dev, ingress), *entry_new;
	bool keep;
	int ret;

	if (!entry)
		return -ENOENT;
	ret = bpf_mprog_detach(entry, &entry_new, prog, link, flags, relative, revision);
	if (ret)
		return ret;
	keep = tcx_entry_is_active(entry_new);
	tcx_entry_update(dev, keep ? entry_new : nullptr, ingress);
	tcx_skeys_dec(ingress);
	bpf_mprog_commit(entry);
	if (!keep)
		tcx_entry_free(entry);
	return 0;
}

static struct net_device *tcx_dev(int ifindex) { return __dev_get_by_index(current->nsproxy->net_ns, ifindex); }

extern "C" {

int tcx_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_prog *replace_prog = nullptr;
	struct net_device *dev;
	int ret = -ENODEV;

	rtnl_lock();
	dev = tcx_dev((int)attr->target_ifindex);
	if (!dev)
		goto out;
	if (attr->attach_flags & BPF_F_REPLACE) {
		replace_prog = bpf_prog_get_type_dev(attr->replace_bpf_fd, prog->type, false);
		if (IS_ERR(replace_prog)) {
			ret = (int)PTR_ERR(replace_prog);
			replace_prog = nullptr;
			goto out;
		}
	}
	ret = tcx_attach(dev, tcx_ingress_type(attr->attach_type), prog, nullptr, replace_prog, attr->attach_flags,
			 attr->relative_fd, attr->expected_revision);
out:
	if (replace_prog)
		bpf_prog_put(replace_prog);
	rtnl_unlock();
	return ret;
}

int tcx_prog_detach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct net_device *dev;
	int ret = -ENODEV;

	rtnl_lock();
	dev = tcx_dev((int)attr->target_ifindex);
	if (dev)
		ret = tcx_detach(dev, tcx_ingress_type(attr->attach_type), prog, nullptr, attr->attach_flags,
				 attr->relative_fd, attr->expected_revision);
	rtnl_unlock();
	return ret;
}

int tcx_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	bool ingress = tcx_ingress_type(attr->query.attach_type);
	struct net_device *dev;
	int ret;

	rtnl_lock();
	dev = tcx_dev((int)attr->query.target_ifindex);
	ret = dev ? bpf_mprog_query(attr, uattr, tcx_entry_fetch(dev, ingress)) : -ENODEV;
	rtnl_unlock();
	return ret;
}

void tcx_uninstall(struct net_device *dev, bool ingress)
{
	struct bpf_mprog_entry *entry, *entry_new = nullptr;
	bool active;

	entry = tcx_entry_fetch(dev, ingress);
	if (!entry)
		return;
	/* A queueing discipline still using the entry keeps it, emptied:
	 * an empty array goes out first, the owners below are read from
	 * the old one, and the bundle is cleared after. */
	active = tcx_entry(entry)->miniq_active;
	if (active) {
		entry_new = bpf_mprog_peer(entry);
		memset(entry_new->fp_items, 0, sizeof(entry_new->fp_items));
	}
	tcx_entry_update(dev, entry_new, ingress);
	for (u32 i = 0; i < MAX_BPF_MPROG_CNT && entry->fp_items[i].prog; i++) {
		struct bpf_link *link = entry->parent->cp_items[i].link;

		/* A link stays, defunct; its file still owns the program. */
		if (link)
			container_of(link, struct tcx_link, link)->dev = nullptr;
		else
			bpf_prog_put(entry->fp_items[i].prog);
		tcx_skeys_dec(ingress);
	}
	if (active)
		bpf_mprog_clear_all(entry);
	else
		tcx_entry_free(entry);
}

} // extern "C"

/* ---- links ---- */

static struct tcx_link *tcx_link(const struct bpf_link *link) { return container_of(link, struct tcx_link, link); }

static void tcx_link_release(struct bpf_link *link)
{
	struct tcx_link *tcx = tcx_link(link);
	int ret;

	rtnl_lock();
	if (tcx->dev) {
		ret = tcx_detach(tcx->dev, tcx_ingress_type(tcx->location), link->prog, link, 0, 0, 0);
		WARN_ON_ONCE(ret);
		if (!ret)
			tcx->dev = nullptr;
	}
	rtnl_unlock();
}

static int tcx_link_detach(struct bpf_link *link)
{
	tcx_link_release(link);
	return 0;
}

static int tcx_link_update(struct bpf_link *link, struct bpf_prog *nprog, struct bpf_prog *oprog)
{
	struct tcx_link *tcx = tcx_link(link);
	bool ingress = tcx_ingress_type(tcx->location);
	struct bpf_mprog_entry *entry, *entry_new;
	struct net_device *dev;
	int ret = 0;

	rtnl_lock();
	dev = tcx->dev;
	if (!dev) {
		ret = -ENOLINK;
		goto out;
	}
	if (oprog && link->prog != oprog) {
		ret = -EPERM;
		goto out;
	}
	oprog = link->prog;
	if (oprog == nprog) {
		bpf_prog_put(nprog);
		goto out;
	}
	entry = tcx_entry_fetch(dev, ingress);
	if (!entry) {
		ret = -ENOENT;
		goto out;
	}
	ret = bpf_mprog_attach(entry, &entry_new, nprog, link, oprog, BPF_F_REPLACE | BPF_F_ID, oprog->aux->id, 0);
	if (!ret) {
		/* A replacement in place publishes nothing new. */
		WARN_ON_ONCE(entry != entry_new);
		oprog = xchg(&link->prog, nprog);
		bpf_prog_put(oprog);
		bpf_mprog_commit(entry);
	}
out:
	rtnl_unlock();
	return ret;
}

static void tcx_link_dealloc(struct bpf_link *link) { kfree(tcx_link(link)); }

/* The device's index, 0 once the link is defunct. */
static u32 tcx_link_ifindex(const struct tcx_link *tcx)
{
	u32 ifindex = 0;

	rtnl_lock();
	if (tcx->dev)
		ifindex = (u32)tcx->dev->ifindex;
	rtnl_unlock();
	return ifindex;
}

static void tcx_link_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	const struct tcx_link *tcx = tcx_link(link);

	seq_printf(seq, "ifindex:\t%u\n", tcx_link_ifindex(tcx));
	seq_printf(seq, "attach_type:\t%u (%s)\n", tcx->location,
		   tcx_ingress_type(tcx->location) ? "ingress" : "egress");
}

static int tcx_link_fill_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	const struct tcx_link *tcx = tcx_link(link);

	info->tcx.ifindex = tcx_link_ifindex(tcx);
	info->tcx.attach_type = tcx->location;
	return 0;
}

static const struct bpf_link_ops tcx_link_lops = {
	.release = tcx_link_release,
	.dealloc = tcx_link_dealloc,
	.detach = tcx_link_detach,
	.update_prog = tcx_link_update,
	.show_fdinfo = tcx_link_fdinfo,
	.fill_link_info = tcx_link_fill_info,
};

extern "C" int tcx_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_link_primer link_primer;
	struct net_device *dev;
	struct tcx_link *tcx;
	int ret = -ENODEV;

	rtnl_lock();
	dev = tcx_dev((int)attr->link_create.target_ifindex);
	if (!dev)
		goto out;
	tcx = (struct tcx_link *)kzalloc(sizeof(*tcx), GFP_KERNEL_ACCOUNT);
	if (!tcx) {
		ret = -ENOMEM;
		goto out;
	}
	bpf_link_init(&tcx->link, BPF_LINK_TYPE_TCX, &tcx_link_lops, prog);
	tcx->location = attr->link_create.attach_type;
	tcx->dev = dev;
	ret = bpf_link_prime(&tcx->link, &link_primer);
	if (ret) {
		kfree(tcx);
		goto out;
	}
	ret = tcx_attach(dev, tcx_ingress_type(tcx->location), prog, &tcx->link, nullptr, attr->link_create.flags,
			 attr->link_create.tcx.relative_fd, attr->link_create.tcx.expected_revision);
	if (ret) {
		tcx->dev = nullptr;
		rtnl_unlock();
		/* The link's release takes the lock again. */
		bpf_link_cleanup(&link_primer);
		return ret;
	}
	ret = bpf_link_settle(&link_primer);
out:
	rtnl_unlock();
	return ret;
}
