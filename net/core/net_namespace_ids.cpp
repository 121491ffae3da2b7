// Namespace ids: the small numbers a namespace gives its peers so that
// its messages can name objects living in them. Ids are local to the
// namespace giving them; its table holds no reference on a peer, so a
// dying peer's ids are removed before it is torn down.
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/net_namespace.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* Header 16, family 4, two 8-byte attributes. */
constexpr size_t kNsidMsgSize = 36;

// What one id message carries. The request handlers and the notifier fill it in and rtnl_net_fill
// turns it into netlink form; ref_nsid is only read when add_ref is set.
struct net_fill_args {
	u32 portid;
	u32 seq;
	int flags;
	int cmd;
	int nsid;
	bool add_ref;
	int ref_nsid;
};

// State of one dump pass, handed through idr_for_each to rtnl_net_dumpid_one. idx counts table
// entries walked, not ids: with ids 0, 2 and 5 in use, id 5 is entry 2. Entries below s_idx went
// out in earlier passes. ref_net stays null unless the request named a target namespace.
struct rtnl_net_dump_cb {
	struct net *tgt_net;
	struct net *ref_net;
	struct sk_buff *skb;
	struct net_fill_args fillargs;
	int idx;
	int s_idx;
};

// The ids are signed, so a request can carry a negative nsid, which alloc_netid takes as "pick
// one".
const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
	[NETNSA_NONE] = {},
	[NETNSA_NSID] = { .type = NLA_S32 },
	[NETNSA_PID] = { .type = NLA_U32 },
	[NETNSA_FD] = { .type = NLA_U32 },
	[NETNSA_TARGET_NSID] = { .type = NLA_S32 },
};

/* 0 ends nothing in an idr walk, so a match on id 0 comes back as -1. */
int net_eq_idr(int id, void *net, void *peer)
{
	if (net_eq((struct net *)net, (struct net *)peer))
		return id ? id : -1;
	return 0;
}

// Finds the id by walking the whole table, since the idr maps ids to peers and not back. The table
// must not change underfoot: callers hold either nsid_lock or the RCU read lock.
int __peernet2id(const struct net *net, struct net *peer)
{
	int id = idr_for_each(&net->netns_ids, net_eq_idr, peer);
	if (id > 0)
		return id;
	// Undoes the -1 of net_eq_idr: a peer stored at id 0 makes the walk return -1, while a walk
	// without a match returns 0.
	if (id == -1)
		return 0;
	return NETNSA_NSID_NOT_ASSIGNED;
}

/* Caller holds net->nsid_lock; reqid < 0 takes the lowest free id. */
int alloc_netid(struct net *net, struct net *peer, int reqid)
{
	// idr_alloc takes the range [min, max), with max 0 meaning no upper limit. A reqid of 5 gives
	// [5, 6), so the result is either 5 or -ENOSPC; a negative reqid leaves 0, 0 and the lowest
	// free id wins.
	int min = 0, max = 0;
	if (reqid >= 0) {
		min = reqid;
		max = reqid + 1;
	}
	// GFP_ATOMIC because the caller's spinlock forbids sleeping.
	return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

int rtnl_net_fill(struct sk_buff *skb, const struct net_fill_args *args)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->cmd, sizeof(struct rtgenmsg), args->flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rth = (struct rtgenmsg *)nlmsg_data(nlh);
	rth->rtgen_family = AF_UNSPEC;
	if (nla_put_s32(skb, NETNSA_NSID, args->nsid))
		goto nla_put_failure;
	// With a target namespace in play, NETNSA_NSID is the peer's id there and this second
	// attribute is its id in the requester's own namespace.
	if (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Trims the half-built message off, so that a dump buffer keeps just the whole messages put in
	// before it.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

/* The peer a request names by process or namespace file; *used is the
 * attribute that named it, for error reports. */
struct net *peer_from_attrs(struct nlattr **tb, struct nlattr **used)
{
	// The process id wins when both attributes are present. A successful lookup returns a
	// reference that the caller must put.
	if (tb[NETNSA_PID]) {
		*used = tb[NETNSA_PID];
		return get_net_ns_by_pid(nla_get_u32(tb[NETNSA_PID]));
	}
	if (tb[NETNSA_FD]) {
		*used = tb[NETNSA_FD];
		return get_net_ns_by_fd(nla_get_u32(tb[NETNSA_FD]));
	}
	*used = nullptr;
	return nullptr;
}

/* 0 when the request named a peer that was found. */
int peer_lookup_error(struct net *peer, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	// This test has to come first: with no attribute the peer is null, which IS_ERR does not count
	// as an error.
	if (!nla) {
		NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
		return -EINVAL;
	}
	if (IS_ERR(peer)) {
		NL_SET_BAD_ATTR(extack, nla);
		NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
		return PTR_ERR(peer);
	}
	return 0;
}

int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct nlattr *nla;
	struct net *peer;
	int nsid, err;

	err = nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err < 0) {
		if (err == -EINVAL && nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg)))
			NL_SET_ERR_MSG(extack, "Invalid header length");
		return err;
	}
	if (!tb[NETNSA_NSID]) {
		NL_SET_ERR_MSG(extack, "nsid is missing");
		return -EINVAL;
	}
	nsid = nla_get_s32(tb[NETNSA_NSID]);

	peer = peer_from_attrs(tb, &nla);
	err = peer_lookup_error(peer, nla, extack);
	if (err)
		return err;

	// The lookup and the allocation share one hold of the lock; otherwise two requests could both
	// find no id and give the same peer two.
	spin_lock_bh(&net->nsid_lock);
	if (__peernet2id(net, peer) >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		err = -EEXIST;
		NL_SET_BAD_ATTR(extack, nla);
		NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
		goto out;
	}
	err = alloc_netid(net, peer, nsid);
	spin_unlock_bh(&net->nsid_lock);
	if (err >= 0) {
		// Sent after the unlock, as a GFP_KERNEL allocation may sleep. err holds the new id here,
		// and is then reset to 0 for the reply.
		rtnl_net_notifyid(net, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
		err = 0;
	} else if (err == -ENOSPC && nsid >= 0) {
		err = -EEXIST;
		NL_SET_BAD_ATTR(extack, tb[NETNSA_NSID]);
		NL_SET_ERR_MSG(extack, "The specified nsid is already used");
	}
out:
	put_net(peer);
	return err;
}

int rtnl_net_valid_getid_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			     struct netlink_ext_ack *extack)
{
	// Sockets that did not ask for strict checking get the lenient parse, and attributes a getid
	// has no use for are let through.
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);

	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NETNSA_PID:
		case NETNSA_FD:
		case NETNSA_NSID:
		case NETNSA_TARGET_NSID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
			return -EINVAL;
		}
	}
	return 0;
}

int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct net_fill_args fillargs = {
		.portid = NETLINK_CB(skb).portid,
		.seq = nlh->nlmsg_seq,
		.cmd = RTM_NEWNSID,
	};
	struct net *peer, *target = net;
	struct nlattr *nla;
	struct sk_buff *msg;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
	if (err < 0)
		return err;

	peer = peer_from_attrs(tb, &nla);
	// An id is consulted only when neither a process nor a file was given, and it is looked up in
	// the requester's namespace, not in the target.
	if (!nla && tb[NETNSA_NSID]) {
		nla = tb[NETNSA_NSID];
		peer = get_net_ns_by_id(net, nla_get_s32(nla));
		// get_net_ns_by_id reports failure as null, which peer_lookup_error would take for
		// success, so it becomes an error pointer.
		if (!peer)
			peer = (struct net *)ERR_PTR(-ENOENT);
	}
	err = peer_lookup_error(peer, nla, extack);
	if (err)
		return err;

	if (tb[NETNSA_TARGET_NSID]) {
		target = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, nla_get_s32(tb[NETNSA_TARGET_NSID]));
		if (IS_ERR(target)) {
			NL_SET_BAD_ATTR(extack, tb[NETNSA_TARGET_NSID]);
			NL_SET_ERR_MSG(extack, "Target netns reference is invalid");
			err = PTR_ERR(target);
			goto out;
		}
		fillargs.add_ref = true;
		fillargs.ref_nsid = peernet2id(net, peer);
	}

	msg = nlmsg_new(kNsidMsgSize - NLMSG_HDRLEN, GFP_KERNEL);
	if (!msg) {
		err = -ENOMEM;
		goto out_target;
	}
	// A peer without an id is no failure: the reply then carries NETNSA_NSID_NOT_ASSIGNED.
	fillargs.nsid = peernet2id(target, peer);
	err = rtnl_net_fill(msg, &fillargs);
	if (err < 0) {
		kfree_skb(msg);
		goto out_target;
	}
	// rtnl_unicast consumes the message whether or not it is delivered, so it isn't freed after
	// this point.
	err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);

out_target:
	if (target != net)
		put_net(target);
out:
	put_net(peer);
	return err;
}

// Called by idr_for_each for each entry, under the RCU read lock taken in rtnl_net_dumpid. A
// nonzero return ends the walk.
int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
	auto *net_cb = (struct rtnl_net_dump_cb *)data;
	if (net_cb->idx < net_cb->s_idx)
		goto cont;
	net_cb->fillargs.nsid = id;
	if (net_cb->fillargs.add_ref)
		net_cb->fillargs.ref_nsid = __peernet2id(net_cb->ref_net, (struct net *)peer);
	// Returning before idx is raised leaves it at the entry that did not fit, so the next pass
	// starts with that one. If entries 0 to 59 fit, idx stays 60 and becomes the next s_idx.
	if (rtnl_net_fill(net_cb->skb, &net_cb->fillargs) < 0)
		return -EMSGSIZE;
cont:
	net_cb->idx++;
	return 0;
}

int rtnl_valid_dump_net_req(const struct nlmsghdr *nlh, struct sock *sk, struct rtnl_net_dump_cb *net_cb,
			    struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[NETNSA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		if (i == NETNSA_TARGET_NSID) {
			struct net *net = rtnl_get_net_ns_capable(sk, nla_get_s32(tb[i]));
			if (IS_ERR(net)) {
				NL_SET_BAD_ATTR(extack, tb[i]);
				NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
				return PTR_ERR(net);
			}
			// From here tgt_net holds a reference, and add_ref is what tells rtnl_net_dumpid to
			// put it, even if a later attribute is refused.
			net_cb->fillargs.add_ref = true;
			net_cb->ref_net = net_cb->tgt_net;
			net_cb->tgt_net = net;
		} else {
			NL_SET_BAD_ATTR(extack, tb[i]);
			NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	return 0;
}

int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct rtnl_net_dump_cb net_cb = {
		.tgt_net = sock_net(skb->sk),
		.skb = skb,
		.fillargs = {
			.portid = NETLINK_CB(cb->skb).portid,
			.seq = cb->nlh->nlmsg_seq,
			.flags = NLM_F_MULTI,
			.cmd = RTM_NEWNSID,
		},
		.idx = 0,
		.s_idx = (int)cb->args[0],
	};
	int err = 0;

	if (cb->strict_check) {
		err = rtnl_valid_dump_net_req(cb->nlh, skb->sk, &net_cb, cb);
		if (err < 0)
			goto end;
	}
	rcu_read_lock();
	err = idr_for_each(&net_cb.tgt_net->netns_ids, rtnl_net_dumpid_one, &net_cb);
	rcu_read_unlock();
	// Saved for the next call on the same dump, which reads it back as s_idx.
	cb->args[0] = net_cb.idx;
end:
	if (net_cb.fillargs.add_ref)
		put_net(net_cb.tgt_net);
	return err;
}

} // namespace

extern "C" {

int peernet2id(const struct net *net, struct net *peer)
{
	rcu_read_lock();
	int id = __peernet2id(net, peer);
	rcu_read_unlock();
	return id;
}

bool peernet_has_id(const struct net *net, struct net *peer) { return peernet2id(net, peer) >= 0; }

int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp)
{
	int id;

	// A namespace whose own count has reached zero hands out no more ids.
	if (refcount_read(&net->ns.count) == 0)
		return NETNSA_NSID_NOT_ASSIGNED;

	spin_lock_bh(&net->nsid_lock);
	id = __peernet2id(net, peer);
	if (id >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		return id;
	}
	/* A peer whose teardown began has had its ids removed: giving it a
	 * new one now would outlive it. */
	if (!maybe_get_net(peer)) {
		spin_unlock_bh(&net->nsid_lock);
		return NETNSA_NSID_NOT_ASSIGNED;
	}
	id = alloc_netid(net, peer, -1);
	spin_unlock_bh(&net->nsid_lock);
	// Put only after the unlock; the reference kept the peer alive while its id was being stored.
	put_net(peer);
	if (id < 0)
		return NETNSA_NSID_NOT_ASSIGNED;
	rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
	return id;
}

struct net *get_net_ns_by_id(const struct net *net, int id)
{
	struct net *peer;
	if (id < 0)
		return nullptr;
	rcu_read_lock();
	peer = (struct net *)idr_find(&net->netns_ids, id);
	// The table holds no reference, so the peer found may already be dying. RCU keeps its memory
	// readable until maybe_get_net either takes a reference or yields null.
	if (peer)
		peer = maybe_get_net(peer);
	rcu_read_unlock();
	return peer;
}

// Tells the RTNLGRP_NSID listeners of net about an id given or removed. nlh is the request behind
// the change, or null when there was none, in which case the sequence number is 0.
void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, const struct nlmsghdr *nlh, gfp_t gfp)
{
	struct net_fill_args fillargs = {
		.portid = portid,
		.seq = nlh ? nlh->nlmsg_seq : 0,
		.cmd = cmd,
		.nsid = id,
	};
	struct sk_buff *msg;
	int err = -ENOMEM;

	msg = nlmsg_new(kNsidMsgSize - NLMSG_HDRLEN, gfp);
	if (!msg)
		goto out;
	err = rtnl_net_fill(msg, &fillargs);
	if (err < 0)
		goto err_out;
	rtnl_notify(msg, net, portid, RTNLGRP_NSID, nlh, gfp);
	return;

err_out:
	kfree_skb(msg);
out:
	// The message could not be built, so the error is set on the group's sockets to let listeners
	// know that they missed a change.
	rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

/* Caller has taken the dying namespace off the list, so no new id can be
 * given to it: peernet2id_alloc refuses a peer with no active count. */
void net_drop_ids(struct net *dying)
{
	struct net *tmp;
	down_read(&net_rwsem);
	for_each_net(tmp) {
		int id;
		// Each table is searched and changed under its own lock, which is dropped before the
		// notification because that may sleep.
		spin_lock_bh(&tmp->nsid_lock);
		id = __peernet2id(tmp, dying);
		if (id >= 0)
			idr_remove(&tmp->netns_ids, id);
		spin_unlock_bh(&tmp->nsid_lock);
		if (id >= 0)
			rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
	}
	up_read(&net_rwsem);
	// Frees the dying namespace's own table. Its entries hold no references, so there are no peers
	// to put.
	idr_destroy(&dying->netns_ids);
}

// Both handlers run without the rtnl lock, as the flags ask; the tables rely on nsid_lock and RCU
// instead.
void rtnl_net_register(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
	rtnl_register(PF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid,
		      RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED);
}

} // extern "C"
