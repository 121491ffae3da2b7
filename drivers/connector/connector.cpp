// The connector: a message bus between kernel clients and user space on
// NETLINK_CONNECTOR, in the initial network namespace only.
//
// A client registers a callback under a cb_id; the first netlink message
// of each buffer a user socket sends is handed, whole and checked for
// length, to the callback of its identifier, in the sender's context.
// Kernel clients send to one port or multicast to a group, by default the
// identifier's index. Registrations live on one list under queue_lock;
// each holds a reference for itself and one per delivery running, so an
// entry removed during a delivery is freed when the callback returns.
#include <korvu/capability.h>
#include <korvu/connector.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/refcount.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#define CN_CBQ_NAMELEN 32

struct cn_callback_id {
	char name[CN_CBQ_NAMELEN];
	struct cb_id id;
};

struct cn_queue_dev;

struct cn_callback_entry {
	struct list_head callback_entry;
	refcount_t refcnt;
	struct cn_queue_dev *pdev;
	struct cn_callback_id id;
	void (*callback)(struct cn_msg *, struct netlink_skb_parms *);
	u32 seq, group;
};

struct cn_queue_dev {
	atomic_t refcnt; /* entries alive */
	char name[CN_CBQ_NAMELEN];
	struct list_head queue_list;
	spinlock_t queue_lock;
	struct sock *nls;
};

namespace {

struct cn_queue_dev cbdev = {
	.refcnt = ATOMIC_INIT(0),
	.name = "cqueue",
	.queue_list = LIST_HEAD_INIT(cbdev.queue_list),
	.queue_lock = __SPIN_LOCK_UNLOCKED(cbdev.queue_lock),
	.nls = nullptr,
};

int cn_already_initialized;

bool cn_cb_equal(const struct cb_id *a, const struct cb_id *b) { return a->idx == b->idx && a->val == b->val; }

void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
	if (!refcount_dec_and_test(&cbq->refcnt))
		return;
	atomic_dec(&cbq->pdev->refcnt);
	kfree(cbq);
}

/* The registration of id with a delivery reference taken, or null. */
struct cn_callback_entry *cn_queue_get(const struct cb_id *id)
{
	Guard<spinlock_t, Bh> g(&cbdev.queue_lock);
	struct cn_callback_entry *cbq;
	list_for_each_entry(cbq, &cbdev.queue_list, callback_entry) {
		if (cn_cb_equal(&cbq->id.id, id)) {
			refcount_inc(&cbq->refcnt);
			return cbq;
		}
	}
	return nullptr;
}

void cn_rx_skb(struct sk_buff *skb)
{
	if (skb->len < NLMSG_HDRLEN)
		return;
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
	const u32 min_len = NLMSG_HDRLEN + sizeof(struct cn_msg);
	if (nlh->nlmsg_len < min_len || nlh->nlmsg_len > NLMSG_HDRLEN + CONNECTOR_MAX_MSG_SIZE ||
	    nlh->nlmsg_len > skb->len)
		return;
	auto *msg = static_cast<struct cn_msg *>(nlmsg_data(nlh));
	/* A payload longer than what came is a truncated message. */
	if (nlh->nlmsg_len < min_len + msg->len)
		return;
	struct cn_callback_entry *cbq = cn_queue_get(&msg->id);
	if (!cbq)
		return;
	cbq->callback(msg, &NETLINK_CB(skb));
	cn_queue_release_callback(cbq);
}

/* Process events are open to every listener; the other groups need the
 * network-administration capability. */
int cn_bind(struct net *net, int group)
{
	if (ns_capable(net->user_ns, CAP_NET_ADMIN) || group == CN_IDX_PROC)
		return 0;
	return -EPERM;
}

/* The process-event client keeps its per-socket subscription in
 * sk_user_data; nobody else uses it on connector sockets, so it goes with
 * the socket whether or not the socket joined the group. */
void cn_release(struct sock *sk, unsigned long *groups)
{
	(void)groups;
	kfree(sk->sk_user_data);
	sk->sk_user_data = nullptr;
}

int cn_proc_show(struct seq_file *m, void *)
{
	seq_printf(m, "Name            ID\n");
	Guard<spinlock_t, Bh> g(&cbdev.queue_lock);
	struct cn_callback_entry *cbq;
	list_for_each_entry(cbq, &cbdev.queue_list, callback_entry)
		seq_printf(m, "%-15s %u:%u\n", cbq->id.name, cbq->id.id.idx, cbq->id.id.val);
	return 0;
}

int __init cn_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.groups = CN_NETLINK_USERS,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = cn_rx_skb,
		.cb_mutex = nullptr,
		.bind = cn_bind,
		.unbind = nullptr,
		.release = cn_release,
	};
	cbdev.nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, &cfg);
	if (!cbdev.nls)
		return -EIO;
	WRITE_ONCE(cn_already_initialized, 1);
	proc_create_net_single("connector", 0444, init_net.proc_net, cn_proc_show, nullptr);
	return 0;
}
subsys_initcall(cn_init);

} // namespace

extern "C" {

int cn_add_callback(const struct cb_id *id, const char *name,
		    void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
	if (!READ_ONCE(cn_already_initialized))
		return -EAGAIN;
	auto *cbq = static_cast<struct cn_callback_entry *>(kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL));
	if (!cbq) {
		pr_err("Failed to create new callback queue.\n");
		return -ENOMEM;
	}
	refcount_set(&cbq->refcnt, 1);
	atomic_inc(&cbdev.refcnt);
	cbq->pdev = &cbdev;
	snprintf(cbq->id.name, sizeof(cbq->id.name), "%s", name);
	cbq->id.id = *id;
	cbq->callback = callback;
	{
		Guard<spinlock_t, Bh> g(&cbdev.queue_lock);
		struct cn_callback_entry *e;
		list_for_each_entry(e, &cbdev.queue_list, callback_entry) {
			if (cn_cb_equal(&e->id.id, id)) {
				g.unlock();
				cn_queue_release_callback(cbq);
				return -EINVAL;
			}
		}
		cbq->seq = 0;
		cbq->group = id->idx;
		list_add_tail(&cbq->callback_entry, &cbdev.queue_list);
	}
	return 0;
}

void cn_del_callback(const struct cb_id *id)
{
	struct cn_callback_entry *found = nullptr;
	{
		Guard<spinlock_t, Bh> g(&cbdev.queue_lock);
		struct cn_callback_entry *cbq;
		list_for_each_entry(cbq, &cbdev.queue_list, callback_entry) {
			if (cn_cb_equal(&cbq->id.id, id)) {
				list_del(&cbq->callback_entry);
				found = cbq;
				break;
			}
		}
	}
	if (found)
		cn_queue_release_callback(found);
}

int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask,
			 int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
	struct sock *nls = READ_ONCE(cbdev.nls);
	if (!nls)
		return -ENODEV;
	if (!portid && !group) {
		Guard<spinlock_t, Bh> g(&cbdev.queue_lock);
		struct cn_callback_entry *cbq;
		list_for_each_entry(cbq, &cbdev.queue_list, callback_entry) {
			if (cn_cb_equal(&cbq->id.id, &msg->id)) {
				group = cbq->group;
				break;
			}
		}
		if (!group)
			return -ENODEV;
	}
	if (!portid && !netlink_has_listeners(nls, group))
		return -ESRCH;

	size_t size = sizeof(*msg) + len;
	struct sk_buff *skb = nlmsg_new(size, gfp_mask);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)size, 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	memcpy(nlmsg_data(nlh), msg, size);
	NETLINK_CB(skb).dst_group = group;
	if (group)
		return netlink_broadcast_filtered(nls, skb, portid, group, gfp_mask, filter, filter_data);
	return netlink_unicast(nls, skb, portid, !(gfp_mask & __GFP_DIRECT_RECLAIM));
}

int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask)
{
	return cn_netlink_send_mult(msg, msg->len, portid, group, gfp_mask, nullptr, nullptr);
}

} // extern "C"
