// In-kernel tests of the express traffic-control hook on a registered
// device of its own: the first program of a direction publishes an entry
// and switches the packet-path hooks on, the last one detached takes both
// away again, a program attaches once per direction, and a refused attach
// on a device without an entry leaves none. Removing the device lets go
// of its directly attached programs and leaves a link defunct: index 0,
// updates refused with -ENOLINK, closing it harmless. A link updated to
// its own program changes nothing, not even the revision.
#include <korvu/bpf.h>
#include <korvu/bpf_mprog.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/jump_label.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/tcx.h>

namespace {

const struct net_device_ops no_ops = {};

void setup(struct net_device *dev) { dev->netdev_ops = &no_ops; }

/* A registered device the to-do list frees on its way out. */
struct net_device *registered(void)
{
	struct net_device *dev = alloc_netdev_mqs(0, "tcxk%d", NET_NAME_UNKNOWN, setup, 1, 1);

	if (!dev)
		return nullptr;
	dev->nd_net = &init_net;
	dev->needs_free_netdev = true;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

/* A classifier as the loader leaves it: one reference, the loader's. */
struct bpf_prog *classifier(void)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(1), 0);

	if (fp) {
		fp->type = BPF_PROG_TYPE_SCHED_CLS;
		atomic64_set(&fp->aux->refcnt, 1);
	}
	return fp;
}

s64 refs(const struct bpf_prog *fp) { return atomic64_read(&fp->aux->refcnt); }

struct Keys {
	int tcx, ingress, egress;

	static Keys now()
	{
		return {static_key_count(&tcx_needed_key.key), static_key_count(&ingress_needed_key.key),
			static_key_count(&egress_needed_key.key)};
	}
	bool operator==(const Keys &o) const { return tcx == o.tcx && ingress == o.ingress && egress == o.egress; }
};

union bpf_attr attach_attr(const struct net_device *dev, u32 type, u32 flags = 0, u32 relative = 0)
{
	union bpf_attr attr;

	memset(&attr, 0, sizeof(attr));
	attr.target_ifindex = (u32)dev->ifindex;
	attr.attach_type = type;
	attr.attach_flags = flags;
	attr.relative_fd = relative;
	return attr;
}

struct bpf_mprog_entry *published(struct net_device *dev, bool ingress)
{
	struct bpf_mprog_entry *entry;

	rtnl_lock();
	entry = (struct bpf_mprog_entry *)rtnl_dereference(ingress ? dev->tcx_ingress : dev->tcx_egress);
	rtnl_unlock();
	return entry;
}

} // namespace


KTEST(bpf_tcx, the_first_program_publishes_an_entry_and_the_last_takes_it_away)
{
	struct net_device *dev = registered();
	struct bpf_prog *p1 = classifier(), *p2 = classifier();
	const Keys base = Keys::now();

	KTEST_ASSERT(t, dev && p1 && p2);
	union bpf_attr in = attach_attr(dev, BPF_TCX_INGRESS);
	/* Nothing attached: a detach finds no entry. */
	KTEST_EXPECT_EQ(t, tcx_prog_detach(&in, p1), -ENOENT);
	/* Before a program that is not there: refused, and no entry stays. */
	union bpf_attr before = attach_attr(dev, BPF_TCX_INGRESS, BPF_F_BEFORE | BPF_F_ID, 0x7ffffff0);
	KTEST_EXPECT_LT(t, tcx_prog_attach(&before, p1), 0);
	KTEST_EXPECT(t, published(dev, true) == nullptr);
	KTEST_EXPECT(t, Keys::now() == base);

	KTEST_ASSERT(t, tcx_prog_attach(&in, p1) == 0);
	struct bpf_mprog_entry *entry = published(dev, true);
	KTEST_ASSERT(t, entry != nullptr);
	KTEST_EXPECT(t, entry->fp_items[0].prog == p1);
	KTEST_EXPECT(t, published(dev, false) == nullptr);
	KTEST_EXPECT_EQ(t, Keys::now().tcx, base.tcx + 1);
	KTEST_EXPECT_EQ(t, Keys::now().ingress, base.ingress + 1);
	KTEST_EXPECT_EQ(t, Keys::now().egress, base.egress);
	/* Once per direction; the other direction is its own. */
	KTEST_EXPECT_EQ(t, tcx_prog_attach(&in, p1), -EEXIST);
	KTEST_EXPECT_EQ(t, refs(p1), 1);
	KTEST_ASSERT(t, tcx_prog_attach(&in, p2) == 0);
	KTEST_EXPECT_EQ(t, bpf_mprog_total(published(dev, true)), 2u);
	KTEST_EXPECT_EQ(t, Keys::now().tcx, base.tcx + 2);

	union bpf_attr unknown = attach_attr(dev, BPF_TCX_INGRESS);
	unknown.target_ifindex = 0x7fffffff;
	KTEST_EXPECT_EQ(t, tcx_prog_attach(&unknown, p1), -ENODEV);

	/* The attachments keep the loader's references; a detach drops one
	 * after the grace period, at commit. */
	atomic64_inc(&p1->aux->refcnt);
	KTEST_EXPECT_EQ(t, tcx_prog_detach(&in, p1), 0);
	KTEST_EXPECT_EQ(t, refs(p1), 1);
	entry = published(dev, true);
	KTEST_ASSERT(t, entry != nullptr);
	KTEST_EXPECT(t, entry->fp_items[0].prog == p2);
	KTEST_EXPECT(t, entry->fp_items[1].prog == nullptr);
	atomic64_inc(&p2->aux->refcnt);
	KTEST_EXPECT_EQ(t, tcx_prog_detach(&in, p2), 0);
	KTEST_EXPECT(t, published(dev, true) == nullptr);
	KTEST_EXPECT(t, Keys::now() == base);
	KTEST_EXPECT_EQ(t, tcx_prog_detach(&in, p2), -ENOENT);

	unregister_netdev(dev);
	bpf_prog_free(p1);
	bpf_prog_free(p2);
}

KTEST(bpf_tcx, removing_the_device_releases_programs_and_leaves_links_defunct)
{
	struct net_device *dev = registered();
	struct bpf_prog *direct = classifier(), *linked = classifier();
	const Keys base = Keys::now();
	union bpf_attr attr;

	KTEST_ASSERT(t, dev && direct && linked);
	union bpf_attr eg = attach_attr(dev, BPF_TCX_EGRESS);
	KTEST_ASSERT(t, tcx_prog_attach(&eg, direct) == 0);
	atomic64_inc(&direct->aux->refcnt);

	memset(&attr, 0, sizeof(attr));
	attr.link_create.target_ifindex = (u32)dev->ifindex;
	attr.link_create.attach_type = BPF_TCX_INGRESS;
	const int fd = tcx_link_attach(&attr, linked);
	KTEST_ASSERT(t, fd >= 0);
	struct bpf_link *link = bpf_link_get_from_fd((u32)fd);
	KTEST_ASSERT(t, !IS_ERR(link));
	KTEST_EXPECT(t, published(dev, true)->parent->cp_items[0].link == link);

	struct bpf_link_info info;
	memset(&info, 0, sizeof(info));
	KTEST_EXPECT_EQ(t, link->ops->fill_link_info(link, &info), 0);
	KTEST_EXPECT_EQ(t, info.tcx.ifindex, (u32)dev->ifindex);
	KTEST_EXPECT_EQ(t, info.tcx.attach_type, (u32)BPF_TCX_INGRESS);

	/* Its own program again: the caller's reference is dropped and
	 * the revision stays. */
	const u64 revision = bpf_mprog_revision(published(dev, true));
	atomic64_inc(&linked->aux->refcnt);
	KTEST_EXPECT_EQ(t, link->ops->update_prog(link, linked, nullptr), 0);
	KTEST_EXPECT_EQ(t, refs(linked), 1);
	KTEST_EXPECT_EQ(t, bpf_mprog_revision(published(dev, true)), revision);
	/* Another expected old program is refused. */
	KTEST_EXPECT_EQ(t, link->ops->update_prog(link, direct, direct), -EPERM);
	/* A directly attached program cannot be detached as a link's. */
	union bpf_attr in = attach_attr(dev, BPF_TCX_INGRESS);
	KTEST_EXPECT_EQ(t, tcx_prog_detach(&in, nullptr), -EBUSY);

	unregister_netdev(dev);
	KTEST_EXPECT_EQ(t, refs(direct), 1);
	KTEST_EXPECT(t, Keys::now() == base);
	memset(&info, 0, sizeof(info));
	KTEST_EXPECT_EQ(t, link->ops->fill_link_info(link, &info), 0);
	KTEST_EXPECT_EQ(t, info.tcx.ifindex, 0u);
	atomic64_inc(&direct->aux->refcnt);
	KTEST_EXPECT_EQ(t, link->ops->update_prog(link, direct, nullptr), -ENOLINK);
	bpf_prog_put(direct);
	KTEST_EXPECT_EQ(t, link->ops->detach(link), 0);

	/* The link still owns its program until its last reference goes. */
	KTEST_EXPECT_EQ(t, refs(linked), 1);
	atomic64_inc(&linked->aux->refcnt);
	bpf_link_put(link);
	close_fd((unsigned int)fd);
	task_work_run();
	/* Closed, the link let go of it. */
	KTEST_EXPECT_EQ(t, refs(linked), 1);
	bpf_prog_free(direct);
	bpf_prog_free(linked);
}
