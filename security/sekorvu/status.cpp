// The module's two channels to object managers in user space: the status
// page, which any process may map read-only through "status" and poll
// with plain loads, and the netlink notices broadcast on protocol 7,
// group 1, when enforcement switches or a policy is committed.
//
// status_lock (in sekorvu_state) serialises the page's creation and its
// updates; readers of the mapping take no lock and follow the sequence
// count, odd while an update is under way.
#include <korvu/barrier.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/seknl.h>

#include "include/security.h"
#include "include/sekorvufs.h"

static inline struct sekorvu_kernel_status *status_of(struct page *page)
{
	return static_cast<struct sekorvu_kernel_status *>(page_address(page));
}

extern "C" struct page *sekorvu_kernel_status_page(void)
{
	struct page *page;

	mutex_lock(&sekorvu_state.status_lock);
	page = sekorvu_state.status_page;
	if (!page) {
		page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (page) {
			struct sekorvu_kernel_status *status = status_of(page);
			status->version = SEKORVU_KERNEL_STATUS_VERSION;
			status->sequence = 0;
			status->enforcing = READ_ONCE(sekorvu_state.enforcing);
			status->policyload = 0;
			status->deny_unknown = !security_get_allow_unknown();
			sekorvu_state.status_page = page;
		}
	}
	mutex_unlock(&sekorvu_state.status_lock);
	return page;
}

/* Runs update on the record between the two halves of a sequence step. */
template <typename Update> static void status_update(Update update)
{
	mutex_lock(&sekorvu_state.status_lock);
	if (sekorvu_state.status_page) {
		struct sekorvu_kernel_status *status = status_of(sekorvu_state.status_page);
		status->sequence++;
		smp_wmb();
		update(status);
		smp_wmb();
		status->sequence++;
	}
	mutex_unlock(&sekorvu_state.status_lock);
}

extern "C" void sekorvu_status_update_setenforce(int enforcing)
{
	status_update([enforcing](struct sekorvu_kernel_status *status) { status->enforcing = enforcing ? 1 : 0; });
}

extern "C" void sekorvu_status_update_policyload(u32 seqno)
{
	status_update([seqno](struct sekorvu_kernel_status *status) {
		status->policyload = seqno;
		status->deny_unknown = !security_get_allow_unknown();
	});
}

/* The module's kernel socket: nothing user space sends is read. */
static struct sock *seknl;

static void seknl_notify(int msgtype, const void *value)
{
	struct sk_buff *skb = nlmsg_new(sizeof(u32), GFP_USER);
	struct nlmsghdr *nlh;

	if (!skb)
		goto oom;
	nlh = nlmsg_put(skb, 0, 0, msgtype, sizeof(u32), 0);
	if (!nlh) {
		kfree_skb(skb);
		goto oom;
	}
	memset(nlmsg_data(nlh), 0, sizeof(u32));
	memcpy(nlmsg_data(nlh), value, sizeof(u32));
	nlmsg_end(skb, nlh);
	NETLINK_CB(skb).dst_group = SEKNLGRP_AVC;
	/* Nobody listening is no failure: the notice has no reader to miss. */
	netlink_broadcast(seknl, skb, 0, SEKNLGRP_AVC, GFP_USER);
	return;
oom:
	pr_err("SEKorvu:  OOM in %s\n", "seknl_notify");
}

extern "C" void seknl_notify_setenforce(int val)
{
	struct seknl_msg_setenforce msg = {.val = val};
	seknl_notify(SEKNL_MSG_SETENFORCE, &msg);
}

extern "C" void seknl_notify_policyload(u32 seqno)
{
	struct seknl_msg_policyload msg = {.seqno = seqno};
	seknl_notify(SEKNL_MSG_POLICYLOAD, &msg);
}

static int seknl_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.groups = SEKNLGRP_MAX,
		.flags = NL_CFG_F_NONROOT_RECV,
	};
	seknl = netlink_kernel_create(&init_net, NETLINK_SELINUX, &cfg);
	if (!seknl)
		panic("SEKorvu:  Cannot create netlink socket.");
	return 0;
}
/* After the policy file system's start-up, at the same level. */
device_initcall_sync(seknl_init);
