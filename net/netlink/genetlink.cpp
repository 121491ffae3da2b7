/* Generic netlink: a registry of families on one netlink protocol, the
 * request dispatcher (permission, header and policy checks, do and dump
 * handlers), and the controller family "nlctrl" that names them. */
#include <korvu/capability.h>
#include <korvu/genetlink.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

// Each namespace has one socket, and a message on it travels from genl_rcv through genl_rcv_msg,
// which picks the family by message type, to genl_family_rcv_msg, which runs doit or starts a dump
// driven by genl_start, genl_dumpit and genl_done. The family list and group bitmap are shared by
// all namespaces and changed under cb_lock and genl_mutex. The controller is itself a family,
// registered before the sockets exist, and multicasts registry changes. Private data per socket
// sits in an xarray per family and ends with the socket or the family, whichever goes first.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
// genl_unregister_family sleeps here until the counter above reads zero, so whoever brings the
// counter to zero must also wake this queue.
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

namespace {

/* cb_lock orders registry changes against socket release, which must
 * not wait for genl_mutex; taken before genl_mutex. */
DECLARE_RWSEM(cb_lock);
// Guards the family list and the group bitmap. It is also held around the handlers of families
// without parallel_ops, so those handlers must not take it again: the mutex is not recursive.
DEFINE_MUTEX(genl_mutex);
LIST_HEAD(genl_families);
/* Multicast group numbers in use. Group 0 is no group; 1, 16, 17 and
 * 18 belong to fixed families (nlctrl's "notify" is 16). Until growing
 * group tables: at most GENL_MAX_GROUPS numbers. */
constexpr unsigned int GENL_MAX_GROUPS = 256;
// Bit n stands for group number n. The preset bits keep genl_alloc_groups away from the fixed
// numbers, and genl_unregister_family must not clear the controller's.
unsigned long genl_mc_groups[GENL_MAX_GROUPS / BITS_PER_LONG] = {
	(1UL << 0) | (1UL << 1) | (1UL << 16) | (1UL << 17) | (1UL << 18),
};

/* The lowest run of n free group numbers, taken; 0 when none is left. */
unsigned int genl_alloc_groups(unsigned int n)
{
	// First fit from 1, with 255 as the highest number that can be handed out. For n = 15, start 1
	// is taken, start 2 runs 14 free bits up to 16, and the search resumes at 17, then 18, then
	// 19, where 19 to 33 are free and 19 is returned.
	for (unsigned int start = 1; start + n <= GENL_MAX_GROUPS; start++) {
		unsigned int i = 0;
		while (i < n && !test_bit(start + i, genl_mc_groups))
			i++;
		if (i == n) {
			for (i = 0; i < n; i++)
				__set_bit(start + i, genl_mc_groups);
			return start;
		}
		// Bit start + i is taken, so no run can begin at or before it. Together with the loop's
		// own increment this resumes just past that bit.
		start += i;
	}
	return 0;
}


struct genl_family *genl_family_find_byid(unsigned int id)
{
	struct genl_family *f;
	list_for_each_entry(f, &genl_families, list)
		if ((unsigned int)f->id == id)
			return f;
	return nullptr;
}

struct genl_family *genl_family_find_byname(const char *name)
{
	struct genl_family *f;
	list_for_each_entry(f, &genl_families, list)
		if (strcmp(f->name, name) == 0)
			return f;
	return nullptr;
}

int genl_next_id(void)
{
	// Takes the lowest free id, so the id of an unregistered family can be given out again. The
	// last candidate is 0xFFFE.
	for (int id = GENL_START_ALLOC; id < 0xFFFF; id++)
		if (!genl_family_find_byid(id))
			return id;
	return -ENOMEM;
}

// Two entries because genl_op_at pairs this table with maxattr 1, and a policy table is indexed
// from 0 up to and including maxattr.
const struct nla_policy genl_policy_reject_all[] = {
	{.type = NLA_REJECT},
	{.type = NLA_REJECT},
};

/* The full form of operation i of a family (full operations first). */
void genl_op_at(const struct genl_family *family, int i, struct genl_ops *op)
{
	if (i < family->n_ops) {
		*op = family->ops[i];
	} else {
		// Indexes run on from the full operations: with n_ops = 2, index 3 is small_ops[1]. Small
		// operations have no start, done, policy or maxattr, so clearing op first leaves these
		// empty for the family defaults below.
		const struct genl_small_ops *s = &family->small_ops[i - family->n_ops];
		*op = {};
		op->doit = s->doit;
		op->dumpit = s->dumpit;
		op->cmd = s->cmd;
		op->internal_flags = s->internal_flags;
		op->flags = s->flags;
		op->validate = s->validate;
	}
	// The two defaults apply separately: an operation with its own policy but no maxattr gets the
	// family's maxattr.
	if (!op->maxattr)
		op->maxattr = family->maxattr;
	if (!op->policy)
		op->policy = family->policy;
	/* Newer commands without a policy accept no attribute at all. */
	if (!op->policy && op->cmd >= family->resv_start_op) {
		op->policy = genl_policy_reject_all;
		op->maxattr = 1;
	}
}

/* The policy a command checks in one direction (none when it lacks the
 * direction or its dumps are not validated). */
bool genl_op_policy(const struct genl_ops *op, bool dump, const struct nla_policy **policy,
		    unsigned int *maxattr)
{
	*policy = nullptr;
	*maxattr = 0;
	if (dump ? !op->dumpit : !op->doit)
		return false;
	// Returns true with a null policy, so callers must tell "direction exists but is unchecked"
	// from "direction is missing" by the return value and not by the pointer.
	if (dump && (op->validate & GENL_DONT_VALIDATE_DUMP))
		return true;
	*policy = op->policy;
	*maxattr = op->policy ? op->maxattr : 0;
	return true;
}

/* Caller holds genl_mutex. */
int genl_family_insert(struct genl_family *family)
{
	{
		if (genl_family_find_byname(family->name))
			return -EEXIST;
		// The controller has a fixed id, since user space must reach it before it can ask for
		// other ids. Its group number comes from the preset bits, so nothing is allocated for it.
		if (strcmp(family->name, "nlctrl") == 0) {
			family->id = GENL_ID_CTRL;
			family->mcgrp_offset = GENL_ID_CTRL;
		} else {
			int id = genl_next_id();
			if (id < 0)
				return id;
			family->id = id;
			family->mcgrp_offset = 0;
			if (family->n_mcgrps) {
				// Groups are taken before the family is listed and this is the last step that can
				// fail, so no later error path has to give the bits back.
				family->mcgrp_offset = genl_alloc_groups(family->n_mcgrps);
				if (!family->mcgrp_offset)
					return -ENOMEM;
			}
		}
		list_add_tail(&family->list, &genl_families);
	}
	return 0;
}

void genl_sk_privs_free(const struct genl_family *family)
{
	if (!family->sock_privs)
		return;
	unsigned long index;
	void *priv;
	// The destroy hook runs before its memory is freed, and both happen before xa_destroy, which
	// drops only the array's own nodes and not the objects stored in it.
	xa_for_each(family->sock_privs, index, priv) {
		if (family->sock_priv_destroy)
			family->sock_priv_destroy(priv);
		kfree(priv);
	}
	xa_destroy(family->sock_privs);
	kfree(family->sock_privs);
	const_cast<struct genl_family *>(family)->sock_privs = nullptr;
}

/* Drops every socket's membership of the family's groups. */
void genl_unregister_mc_groups(const struct genl_family *family)
{
	/* One kernel socket stands for the protocol in every namespace. */
	if (!init_net.genl_sock)
		return;
	// The netlink table is grabbed once per group instead of across the loop, which keeps each
	// hold short.
	for (int i = 0; i < family->n_mcgrps; i++) {
		netlink_table_grab();
		__netlink_clear_multicast_users(init_net.genl_sock, family->mcgrp_offset + i);
		netlink_table_ungrab();
	}
}

} // namespace

extern "C" {

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }

int genl_get_cmd(u32 cmd, const struct genl_family *family, struct genl_ops *op)
{
	// A linear search that unpacks each candidate into op. On -ENOENT op therefore holds the last
	// operation tried, and callers must not use it.
	for (int i = 0; i < family->n_ops + family->n_small_ops; i++) {
		genl_op_at(family, i, op);
		if (op->cmd == cmd)
			return 0;
	}
	return -ENOENT;
}

int genl_register_family(struct genl_family *family)
{
	if (!family->name[0] || strnlen(family->name, GENL_NAMSIZ) == GENL_NAMSIZ)
		return -EINVAL;
	// Commands must be unique across full and small operations together, because genl_get_cmd
	// returns the first match and a duplicate could not be reached. An operation with neither
	// handler is refused as well.
	for (int i = 0; i < family->n_ops + family->n_small_ops; i++) {
		struct genl_ops op, other;
		genl_op_at(family, i, &op);
		if (!op.doit && !op.dumpit)
			return -EINVAL;
		for (int j = i + 1; j < family->n_ops + family->n_small_ops; j++) {
			genl_op_at(family, j, &other);
			if (other.cmd == op.cmd)
				return -EINVAL;
		}
	}
	for (int i = 0; i < family->n_mcgrps; i++)
		if (!family->mcgrps[i].name[0] || strnlen(family->mcgrps[i].name, GENL_NAMSIZ) == GENL_NAMSIZ)
			return -EINVAL;

	// Set up before the family is listed, so anyone who finds the family in the registry also
	// finds a ready array. A failed insert frees it again below.
	if (family->sock_priv_size) {
		family->sock_privs = (struct xarray *)kzalloc(sizeof(struct xarray), GFP_KERNEL);
		if (!family->sock_privs)
			return -ENOMEM;
		xa_init(family->sock_privs);
	}
	{
		// cb_lock comes first, as its rule demands. The guards unlock in reverse order at the end
		// of the block, before the announcements.
		Guard<struct rw_semaphore, Write> w(&cb_lock);
		Guard<struct mutex> g(&genl_mutex);
		int err = genl_family_insert(family);
		if (err) {
			genl_sk_privs_free(family);
			return err;
		}
	}
	/* Announced without the registry lock. */
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
	return 0;
}

int genl_unregister_family(const struct genl_family *family)
{
	{
		down_write(&cb_lock);
		Guard<struct mutex> g(&genl_mutex);
		// Comparing the pointer as well as the id refuses a family that is not registered, even if
		// another family now has its id.
		if (genl_family_find_byid(family->id) != family) {
			up_write(&cb_lock);
			return -ENOENT;
		}
		// Memberships go first, while the group numbers still belong to this family. Freeing the
		// numbers earlier would let a new family inherit old subscribers.
		genl_unregister_mc_groups(family);
		list_del(&const_cast<struct genl_family *>(family)->list);
		// The controller's group bit is preset and stays reserved for good.
		if (family->id != GENL_ID_CTRL)
			for (int i = 0; i < family->n_mcgrps; i++)
				__clear_bit(family->mcgrp_offset + i, genl_mc_groups);
		// Released before the wait because genl_release needs cb_lock for reading, and holding it
		// here could block the very sockets being waited for. genl_mutex stays held, which is fine
		// since genl_release does not take it.
		up_write(&cb_lock);
		/* No socket still being released may reach the family's
		 * callbacks or private data. */
		wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
		genl_sk_privs_free(family);
	}
	for (int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
	genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
	return 0;
}

void *__genl_sk_priv_get(struct genl_family *family, struct sock *sk)
{
	if (WARN_ON_ONCE(!family->sock_privs))
		return ERR_PTR(-EINVAL);
	// Lookup only, keyed by the socket's address: NULL means that this socket has no private data
	// yet. genl_sk_priv_get is the variant that creates it.
	return xa_load(family->sock_privs, (unsigned long)sk);
}

void *genl_sk_priv_get(struct genl_family *family, struct sock *sk)
{
	if (WARN_ON_ONCE(!family->sock_privs))
		return ERR_PTR(-EINVAL);
	void *priv = xa_load(family->sock_privs, (unsigned long)sk);
	if (priv)
		return priv;
	// The allocation may sleep, so callers must be in a context that allows it. The object is
	// fully initialised before it is published in the array.
	priv = kzalloc(family->sock_priv_size, GFP_KERNEL);
	if (!priv)
		return ERR_PTR(-ENOMEM);
	if (family->sock_priv_init)
		family->sock_priv_init(priv);
	/* Of two first callers, one inserts; the other takes its entry. */
	void *old = xa_cmpxchg(family->sock_privs, (unsigned long)sk, nullptr, priv, GFP_KERNEL);
	// xa_cmpxchg returns NULL when our entry went in. Anything else, a rival's entry or an encoded
	// error, means ours was not stored and has to be destroyed here.
	if (old) {
		if (family->sock_priv_destroy)
			family->sock_priv_destroy(priv);
		kfree(priv);
		if (xa_is_err(old))
			return ERR_PTR(xa_err(old));
		return old;
	}
	return priv;
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd)
{
	// The message type is the family id, which is how genl_rcv_msg finds the family on the way in.
	// Room for the family's own header is reserved along with the generic one.
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + family->hdrsize, flags);
	if (!nlh)
		return nullptr;
	auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	hdr->version = family->version;
	hdr->reserved = 0;
	// Points just past the generic header, at the family's own header, or at the first attribute
	// when hdrsize is 0. genlmsg_end and genlmsg_cancel expect this same pointer.
	return (char *)hdr + GENL_HDRLEN;
}

int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	int err = netlink_unicast(genl_info_net(info)->genl_sock, skb, info->snd_portid, MSG_DONTWAIT);
	// netlink_unicast returns the number of bytes sent on success, which callers expect to see as
	// 0.
	return err > 0 ? 0 : err;
}

int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group)
{
	// group is an index into the family's groups, not a group number. The skb is consumed on this
	// path too, so the caller must not free it after an error.
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	/* A copy for every namespace but the last, which gets skb; each
	 * carries its group. */
	NETLINK_CB(skb).dst_group = family->mcgrp_offset + group;
	struct net *net, *prev = nullptr;
	int err = 0;
	Guard<struct rw_semaphore, Read> r(&net_rwsem);
	for_each_net(net) {
		if (!net->genl_sock)
			continue;
		// Sending lags one namespace behind. With A, B and C, a clone goes to A when the loop
		// reaches B, another to B at C, and skb itself goes to C after the loop, which saves one
		// clone.
		if (prev) {
			struct sk_buff *tmp = skb_clone(skb, GFP_KERNEL);
			if (!tmp) {
				err = -ENOMEM;
				break;
			}
			err = netlink_broadcast(prev->genl_sock, tmp, portid, family->mcgrp_offset + group, GFP_KERNEL);
			if (err && err != -ESRCH)
				break;
		}
		prev = net;
	}
	// Nobody has taken skb yet, so it is freed here. With no socket in any namespace err is still
	// 0, and that counts as success. -ESRCH only says that a namespace had no listener, so it does
	// not stop the delivery.
	if (!prev || (err && err != -ESRCH)) {
		kfree_skb(skb);
		return err;
	}
	err = netlink_broadcast(prev->genl_sock, skb, portid, family->mcgrp_offset + group, GFP_KERNEL);
	return err == -ESRCH ? 0 : err;
}

void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return;
	}
	// NLM_F_ECHO asks that the requester also gets the notification. Without a request header
	// there is nobody to echo to.
	int report = info->nlhdr ? info->nlhdr->nlmsg_flags & NLM_F_ECHO : 0;
	nlmsg_notify(genl_info_net(info)->genl_sock, skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

const struct genl_dumpit_info *genl_dumpit_info(struct netlink_callback *cb)
{
	return (const struct genl_dumpit_info *)cb->data;
}

} // extern "C"

/* ---- dispatch ---- */

namespace {

// The state of one dump, kept on the heap because later parts run after genl_family_rcv_msg has
// returned. info must stay the first member: genl_dumpit_info casts the same cb->data pointer to
// struct genl_dumpit_info.
struct genl_dump_ctx {
	struct genl_dumpit_info info;
	bool *started; /* the dispatcher's: set once the dump owns this context */
	const struct genl_family *family;
	struct nlattr **attrs;
};

int genl_start(struct netlink_callback *cb)
{
	auto *ctx = (struct genl_dump_ctx *)cb->data;
	int rc = 0;
	if (ctx->info.op.start)
		rc = ctx->info.op.start(cb);
	// Set only when the start hook succeeded. After a failed start the flag stays false and
	// genl_family_rcv_msg frees the context, so a start hook has to undo its own work.
	if (!rc)
		*ctx->started = true;
	return rc;
}

int genl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *ctx = (struct genl_dump_ctx *)cb->data;
	int rc;
	// The mutex is held for one part at a time and not for the whole dump, so the registry can
	// change between two parts.
	if (ctx->family->parallel_ops) {
		rc = ctx->info.op.dumpit(skb, cb);
	} else {
		Guard<struct mutex> g(&genl_mutex);
		rc = ctx->info.op.dumpit(skb, cb);
	}
	return rc;
}

int genl_done(struct netlink_callback *cb)
{
	auto *ctx = (struct genl_dump_ctx *)cb->data;
	int rc = 0;
	// The done hook runs before the frees because it can still reach the operation and attributes
	// through genl_dumpit_info.
	if (ctx->info.op.done)
		rc = ctx->info.op.done(cb);
	kfree(ctx->attrs);
	kfree(ctx);
	cb->data = nullptr;
	return rc;
}

/* The attributes of a request parsed by the operation's policy; an
 * allocated table (NULL when the operation has none), or an error
 * pointer. */
struct nlattr **genl_parse(const struct genl_family *family, const struct genl_ops *op, struct nlmsghdr *nlh,
			   struct netlink_ext_ack *extack, bool dump, int hdrlen)
{
	// The NULL results here are not error pointers, so the request goes on. A handler of such an
	// operation must not index attrs.
	if (!op->maxattr)
		return nullptr;
	if (dump && (op->validate & GENL_DONT_VALIDATE_DUMP))
		return nullptr;
	// Attribute types index the table directly from 0 to maxattr, hence the extra slot.
	auto **attrs = (struct nlattr **)kcalloc(op->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
	if (!attrs)
		return (struct nlattr **)ERR_PTR(-ENOMEM);
	unsigned int validate = NL_VALIDATE_STRICT;
	if (op->validate & (dump ? GENL_DONT_VALIDATE_DUMP_STRICT : GENL_DONT_VALIDATE_STRICT))
		validate = NL_VALIDATE_LIBERAL;
	// Commands below resv_start_op are always parsed liberally, whatever their flags say. Strict
	// parsing needs both a newer command and the absence of the opt-out flag for its direction.
	if (op->cmd < family->resv_start_op)
		validate = NL_VALIDATE_LIBERAL;
	int err = __nla_parse(attrs, op->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
			      op->policy, validate, extack);
	if (err) {
		kfree(attrs);
		return (struct nlattr **)ERR_PTR(err);
	}
	return attrs;
}

int genl_family_rcv_msg(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
			struct netlink_ext_ack *extack)
{
	int hdrlen = GENL_HDRLEN + family->hdrsize;
	// The length must cover the generic and the family header before either is read; the
	// attributes are parsed from behind both.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	// Older commands may carry anything in the reserved field, so only commands from resv_start_op
	// on insist on zero.
	if (hdr->cmd >= family->resv_start_op && hdr->reserved)
		return -EINVAL;

	struct genl_ops op;
	if (genl_get_cmd(hdr->cmd, family, &op))
		return -EOPNOTSUPP;
	if ((op.flags & (GENL_ADMIN_PERM | GENL_UNS_ADMIN_PERM)) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	// NLM_F_DUMP is two bits, and both must be set. A plain AND would also accept NLM_F_REPLACE or
	// NLM_F_EXCL, which reuse one of these bits each in other requests.
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (!op.dumpit)
			return -EOPNOTSUPP;
		struct nlattr **attrs = genl_parse(family, &op, nlh, extack, true, hdrlen);
		if (IS_ERR(attrs))
			return PTR_ERR(attrs);
		auto *ctx = (struct genl_dump_ctx *)kzalloc(sizeof(struct genl_dump_ctx), GFP_KERNEL);
		if (!ctx) {
			kfree(attrs);
			return -ENOMEM;
		}
		bool dump_started = false;
		// Points at a local variable, so it may be written only while this function is running.
		// genl_start is the one writer; genl_dumpit and genl_done leave it alone.
		ctx->started = &dump_started;
		ctx->family = family;
		ctx->attrs = attrs;
		// Copied by value, since op is on this stack and may have been assembled from a small
		// operation, while the dump outlives this call.
		ctx->info.op = op;
		ctx->info.info.family = family;
		ctx->info.info.attrs = attrs;
		ctx->info.info.nlhdr = nlh;
		ctx->info.info.genlhdr = hdr;
		ctx->info.info.snd_seq = nlh->nlmsg_seq;
		ctx->info.info.snd_portid = NETLINK_CB(skb).portid;
		ctx->info.info._net = sock_net(skb->sk);
		struct netlink_dump_control c = {
			.start = genl_start,
			.dump = genl_dumpit,
			.done = genl_done,
			.extack = extack,
			.data = ctx,
			.module = family->module,
		};
		/* Once the dump runs, genl_done frees the context; a dump that
		 * never started leaves it to this caller. */
		int err = __netlink_dump_start(sock_net(skb->sk)->genl_sock, skb, nlh, &c);
		if (err != -EINTR && !dump_started) {
			kfree(attrs);
			kfree(ctx);
		}
		return err;
	}

	if (!op.doit)
		return -EOPNOTSUPP;
	struct nlattr **attrs = genl_parse(family, &op, nlh, extack, false, hdrlen);
	if (IS_ERR(attrs))
		return PTR_ERR(attrs);
	struct genl_info info = {};
	info.snd_seq = nlh->nlmsg_seq;
	info.snd_portid = NETLINK_CB(skb).portid;
	info.family = family;
	info.nlhdr = nlh;
	info.genlhdr = hdr;
	info.attrs = attrs;
	info._net = sock_net(skb->sk);
	info.extack = extack;
	int err = 0;
	// A failing pre_doit skips both doit and post_doit, so it must release whatever it took. Once
	// pre_doit succeeds, or is absent, post_doit runs even if doit fails, and the attributes stay
	// valid until it returns.
	if (family->pre_doit)
		err = family->pre_doit(&op, skb, &info);
	if (!err) {
		err = op.doit(skb, &info);
		if (family->post_doit)
			family->post_doit(&op, skb, &info);
	}
	kfree(attrs);
	return err;
}

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	const struct genl_family *family;
	{
		Guard<struct mutex> g(&genl_mutex);
		family = genl_family_find_byid(nlh->nlmsg_type);
	}
	if (!family)
		return -ENOENT;
	/* Families that know nothing of namespaces live in the first. */
	if (!family->netnsok && !net_eq(sock_net(skb->sk), &init_net))
		return -ENOENT;
	if (family->parallel_ops)
		return genl_family_rcv_msg(family, skb, nlh, extack);
	/* The dump path takes the mutex itself around each part. */
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)
		return genl_family_rcv_msg(family, skb, nlh, extack);
	// Held across pre_doit, doit and post_doit, so such families handle one request at a time. A
	// handler that must let the registry change meanwhile has to drop the lock itself, as
	// ctrl_getfamily does.
	Guard<struct mutex> g(&genl_mutex);
	return genl_family_rcv_msg(family, skb, nlh, extack);
}

void genl_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &genl_rcv_msg); }

/* A socket's private data dies with it. */
void genl_release(struct sock *sk, unsigned long *groups)
{
	Guard<struct rw_semaphore, Read> r(&cb_lock);
	struct genl_family *family;
	list_for_each_entry(family, &genl_families, list) {
		if (!family->sock_privs)
			continue;
		// xa_erase hands back the entry while removing it, so the object is owned here alone.
		// Families in which this socket has no data return NULL.
		void *priv = xa_erase(family->sock_privs, (unsigned long)sk);
		if (!priv)
			continue;
		if (family->sock_priv_destroy)
			family->sock_priv_destroy(priv);
		kfree(priv);
	}
}

/* ---- the controller ---- */

struct genl_family genl_ctrl;

int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	// Anything that does not fit ends in genlmsg_cancel, which trims only this message. In a dump
	// the skb may already hold complete messages of other families, and these survive.
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id) || nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (family->n_ops + family->n_small_ops) {
		struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		for (int i = 0; i < family->n_ops + family->n_small_ops; i++) {
			struct genl_ops op;
			genl_op_at(family, i, &op);
			u32 op_flags = op.flags;
			// The capability bits are worked out from the handlers and not stored in the family.
			// The controller's own GETFAMILY has both handlers and shows a policy through its do
			// direction, although its dump is unvalidated.
			if (op.dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (op.doit)
				op_flags |= GENL_CMD_CAP_DO;
			const struct nla_policy *pol_do, *pol_dump;
			unsigned int max_do, max_dump;
			genl_op_policy(&op, false, &pol_do, &max_do);
			genl_op_policy(&op, true, &pol_dump, &max_dump);
			if (pol_do || pol_dump)
				op_flags |= GENL_CMD_CAP_HASPOL;
			// Nests are numbered from 1, so operation 0 is sent as type 1; the groups below do the
			// same.
			struct nlattr *nest = nla_nest_start_noflag(skb, i + 1);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, op.cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (family->n_mcgrps) {
		struct nlattr *groups = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!groups)
			goto nla_put_failure;
		for (int i = 0; i < family->n_mcgrps; i++) {
			struct nlattr *nest = nla_nest_start_noflag(skb, i + 1);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, groups);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	// args[0] carries the number of families already sent. Families hidden from this namespace are
	// skipped before counting, so they do not upset the position.
	int n = 0, fams_to_skip = cb->args[0];
	struct genl_family *f;
	bool init_ns = net_eq(sock_net(skb->sk), &init_net);
	list_for_each_entry(f, &genl_families, list) {
		if (!f->netnsok && !init_ns)
			continue;
		if (n++ < fams_to_skip)
			continue;
		if (ctrl_fill_info(f, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
				   CTRL_CMD_NEWFAMILY) < 0) {
			// Takes back the count of the family that did not fit. If three fit and the fourth
			// fails, n goes from 4 to 3, and the next part skips three and starts with the fourth.
			n--;
			break;
		}
	}
	cb->args[0] = n;
	return skb->len;
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
	const struct genl_family *res = nullptr;
	if (info->attrs[CTRL_ATTR_FAMILY_ID])
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
	// When both attributes are present the name decides, and the result of the id lookup is
	// overwritten.
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		char name[GENL_NAMSIZ];
		nla_strscpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], GENL_NAMSIZ);
		res = genl_family_find_byname(name);
		if (!res) {
			/* The module that registers it may register it now. */
			genl_unlock();
			request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
			genl_lock();
			res = genl_family_find_byname(name);
		}
	} else if (!info->attrs[CTRL_ATTR_FAMILY_ID]) {
		NL_SET_ERR_MSG(info->extack, "Missing family name or id");
		return -EINVAL;
	}
	if (!res) {
		NL_SET_ERR_MSG(info->extack, "Unknown family");
		return -ENOENT;
	}
	if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
		return -ENOENT;
	struct sk_buff *msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	return genlmsg_reply(msg, info);
}

/* ---- policy dumps ---- */

struct ctrl_dump_policy_ctx {
	// Built by ctrl_dumppolicy_start and freed either on its error path or by
	// ctrl_dumppolicy_done, which set the pointer to NULL afterwards.
	struct netlink_policy_dump_state *state;
	const struct genl_family *rt;
	unsigned int op_idx; /* next command whose map message is due */
	u32 op;
	u16 fam_id;
	u8 dump_map : 1, single_op : 1;
};
// The context is stored inside the callback's fixed scratch area, so growing the struct beyond
// that must fail the build.
static_assert(sizeof(struct ctrl_dump_policy_ctx) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

const struct nla_policy ctrl_policy_policy[] = {
	{},
	{.type = NLA_U16},
	{.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
	{},
	{},
	{},
	{},
	{},
	{},
	{},
	{.type = NLA_U32},
};
// The table is filled by position, so a missing or extra empty entry would move the last policy to
// the wrong attribute. Eleven entries put it at index 10.
static_assert(ARRAY_SIZE(ctrl_policy_policy) == CTRL_ATTR_OP + 1);

int ctrl_n_ops(const struct genl_family *rt) { return rt->n_ops + rt->n_small_ops; }

/* Adds the policies of both directions of op to the dump. */
int ctrl_dumppolicy_add_op(struct ctrl_dump_policy_ctx *ctx, const struct genl_ops *op)
{
	for (int dump = 0; dump < 2; dump++) {
		const struct nla_policy *pol;
		unsigned int max;
		// Only a missing direction is skipped. An unvalidated dump still gets through with a null
		// policy and max 0.
		if (!genl_op_policy(op, dump, &pol, &max))
			continue;
		int err = netlink_policy_dump_add_policy(&ctx->state, pol, max);
		if (err)
			return err;
	}
	return 0;
}

int ctrl_dumppolicy_start(struct netlink_callback *cb)
{
	const struct genl_dumpit_info *info = genl_dumpit_info(cb);
	auto *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
	struct nlattr **tb = info->info.attrs;
	const struct genl_family *rt;
	int err;

	if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME])
		return -EINVAL;
	// Here the id wins over the name, the reverse of ctrl_getfamily. A name is turned into an id
	// so that the replies can carry the id in either case.
	if (tb[CTRL_ATTR_FAMILY_ID]) {
		ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
	} else {
		char name[GENL_NAMSIZ];
		nla_strscpy(name, tb[CTRL_ATTR_FAMILY_NAME], GENL_NAMSIZ);
		rt = genl_family_find_byname(name);
		if (!rt)
			return -ENOENT;
		ctx->fam_id = rt->id;
	}
	rt = genl_family_find_byid(ctx->fam_id);
	if (!rt)
		return -ENOENT;
	ctx->rt = rt;

	if (tb[CTRL_ATTR_OP]) {
		struct genl_ops op;
		ctx->single_op = true;
		ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
		if (genl_get_cmd(ctx->op, rt, &op)) {
			NL_SET_BAD_ATTR(cb->extack, tb[CTRL_ATTR_OP]);
			return -ENOENT;
		}
		err = ctrl_dumppolicy_add_op(ctx, &op);
		if (err)
			goto err_free_state;
		// No state, or nothing to walk, means that the command has no policy in either direction,
		// which is reported as -ENODATA instead of an empty dump.
		if (!ctx->state || !netlink_policy_dump_loop(ctx->state)) {
			err = -ENODATA;
			goto err_free_state;
		}
		ctx->dump_map = 1;
		return 0;
	}

	ctx->op_idx = 0;
	// A family without operations has no map to send, and genl_op_at must not be called with index
	// 0 for it.
	ctx->dump_map = ctrl_n_ops(rt) > 0;
	for (int i = 0; i < ctrl_n_ops(rt); i++) {
		struct genl_ops op;
		genl_op_at(rt, i, &op);
		err = ctrl_dumppolicy_add_op(ctx, &op);
		if (err)
			goto err_free_state;
	}
	if (!ctx->state || !netlink_policy_dump_loop(ctx->state)) {
		err = -ENODATA;
		goto err_free_state;
	}
	return 0;

err_free_state:
	netlink_policy_dump_free(ctx->state);
	ctx->state = nullptr;
	return err;
}

/* Starts one message of the dump with the family's id; NULL when even
 * that does not fit. */
void *ctrl_dumppolicy_prep(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
				CTRL_CMD_GETPOLICY);
	if (!hdr)
		return nullptr;
	if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
		genlmsg_cancel(skb, hdr);
		return nullptr;
	}
	return hdr;
}

/* The message naming which policy each direction of cmd uses. */
int ctrl_dumppolicy_put_op(struct sk_buff *skb, struct netlink_callback *cb, const struct genl_ops *op)
{
	auto *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
	const struct nla_policy *pol_do, *pol_dump;
	unsigned int max_do, max_dump;
	genl_op_policy(op, false, &pol_do, &max_do);
	genl_op_policy(op, true, &pol_dump, &max_dump);
	// Success without a message, so that ctrl_dumppolicy moves on to the next command.
	if (!pol_do && !pol_dump)
		return 0;

	void *hdr = ctrl_dumppolicy_prep(skb, cb);
	if (!hdr)
		return -ENOBUFS;
	struct nlattr *nest_pol = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
	// The command number itself is the nest type, so the reader can match the policy indexes to a
	// command without a further attribute.
	struct nlattr *nest_op = nest_pol ? nla_nest_start(skb, op->cmd) : nullptr;
	if (!nest_op)
		goto err;
	// The index exists only for policies added in ctrl_dumppolicy_start. Both places ask
	// genl_op_policy, so they agree on the policy and maxattr pair.
	if (pol_do && nla_put_u32(skb, CTRL_ATTR_POLICY_DO, netlink_policy_dump_get_policy_idx(ctx->state, pol_do, max_do)))
		goto err;
	if (pol_dump &&
	    nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, netlink_policy_dump_get_policy_idx(ctx->state, pol_dump, max_dump)))
		goto err;
	nla_nest_end(skb, nest_op);
	nla_nest_end(skb, nest_pol);
	genlmsg_end(skb, hdr);
	return 0;
err:
	genlmsg_cancel(skb, hdr);
	return -ENOBUFS;
}

int ctrl_dumppolicy(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;

	while (ctx->dump_map) {
		struct genl_ops op;
		if (ctx->single_op) {
			if (genl_get_cmd(ctx->op, ctx->rt, &op))
				return skb->len;
		} else {
			genl_op_at(ctx->rt, ctx->op_idx, &op);
		}
		// A full skb ends this part with op_idx unchanged, so the next part repeats the same
		// command. Bytes already written keep the dump alive, since netlink takes a return of 0 as
		// the end.
		if (ctrl_dumppolicy_put_op(skb, cb, &op))
			return skb->len;
		if (ctx->single_op || ++ctx->op_idx >= (unsigned int)ctrl_n_ops(ctx->rt))
			ctx->dump_map = 0;
	}

	// The policies follow only after every map message is out, because dump_map must be clear to
	// get here. A message that does not fit is cancelled, and the finished ones before it are
	// sent.
	while (netlink_policy_dump_loop(ctx->state)) {
		void *hdr = ctrl_dumppolicy_prep(skb, cb);
		if (!hdr)
			break;
		struct nlattr *nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
		if (!nest || netlink_policy_dump_write(skb, ctx->state)) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		nla_nest_end(skb, nest);
		genlmsg_end(skb, hdr);
	}
	return skb->len;
}

int ctrl_dumppolicy_done(struct netlink_callback *cb)
{
	auto *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
	netlink_policy_dump_free(ctx->state);
	ctx->state = nullptr;
	return 0;
}

int ctrl_fill_mcgrp_info(const struct genl_family *family, const struct genl_multicast_group *grp, int grp_id,
			 struct sk_buff *skb, u8 cmd)
{
	// Port and sequence are 0 because this answers no request. The list of groups has just the one
	// entry that changed.
	void *hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
	if (!hdr)
		return -EMSGSIZE;
	struct nlattr *groups, *nest;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id))
		goto nla_put_failure;
	groups = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
	if (!groups)
		goto nla_put_failure;
	nest = nla_nest_start_noflag(skb, 1);
	if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) ||
	    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	nla_nest_end(skb, groups);
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// GETFAMILY sets maxattr to CTRL_ATTR_FAMILY_NAME, so only the leading entries are consulted; the
// rest are zero.
const struct nla_policy ctrl_policy_family[CTRL_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U16},
	{.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
};

const struct genl_ops genl_ctrl_ops[] = {
	{
		.doit = ctrl_getfamily,
		.dumpit = ctrl_dumpfamily,
		.policy = ctrl_policy_family,
		.maxattr = CTRL_ATTR_FAMILY_NAME,
		.cmd = CTRL_CMD_GETFAMILY,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
	{
		.start = ctrl_dumppolicy_start,
		.dumpit = ctrl_dumppolicy,
		.done = ctrl_dumppolicy_done,
		.policy = ctrl_policy_policy,
		.maxattr = ARRAY_SIZE(ctrl_policy_policy) - 1,
		.cmd = CTRL_CMD_GETPOLICY,
	},
};

const struct genl_multicast_group genl_ctrl_groups[] = {
	{.name = "notify"},
};

} // namespace

extern "C" struct sk_buff *ctrl_build_family_msg(const struct genl_family *family, u32 portid, int seq, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb)
		return (struct sk_buff *)ERR_PTR(-ENOBUFS);
	int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
	// The caller gets either a complete message that it owns or an error pointer; a half-filled
	// skb is freed here.
	if (err < 0) {
		kfree_skb(skb);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return skb;
}

extern "C" int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
		     int grp_id)
{
	// Without the first namespace's socket there is no one to tell. The controller's own
	// registration in genl_init passes through here.
	if (!init_net.genl_sock)
		return 0;
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return 0;
	int err;
	if (event == CTRL_CMD_NEWFAMILY || event == CTRL_CMD_DELFAMILY)
		err = ctrl_fill_info(family, 0, 0, 0, msg, event);
	else
		err = ctrl_fill_mcgrp_info(family, grp, grp_id, msg, event);
	// Announcements are best effort: a failure is swallowed, so registering a family does not fail
	// for want of a notification.
	if (err < 0) {
		kfree_skb(msg);
		return 0;
	}
	// The last 0 is an index into genl_ctrl_groups and not group number 0; the controller's offset
	// of 16 turns it into "notify".
	genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0);
	return 0;
}

namespace {

int genl_pernet_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = GENL_MAX_GROUPS,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = genl_rcv,
		.release = genl_release,
	};
	net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	// Only the first namespace is vital enough to panic. For a later one the error goes back to
	// the caller.
	if (!net->genl_sock && net_eq(net, &init_net))
		panic("GENL: Cannot initialize generic netlink\n");
	return net->genl_sock ? 0 : -ENOMEM;
}

void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(net->genl_sock);
	// genlmsg_multicast_allns skips namespaces whose genl_sock is NULL.
	net->genl_sock = nullptr;
}

struct pernet_operations genl_pernet_ops = {
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
};

int __init genl_init(void)
{
	genl_ctrl.name[0] = 0;
	// genl_family_insert recognises the controller by this exact string and gives it the fixed id
	// and group.
	strscpy(genl_ctrl.name, "nlctrl", GENL_NAMSIZ);
	genl_ctrl.version = 0x2;
	// Both operations bring their own maxattr, so this default is unused by them and is merely
	// what the controller reports about itself.
	genl_ctrl.maxattr = 0;
	genl_ctrl.ops = genl_ctrl_ops;
	genl_ctrl.n_ops = ARRAY_SIZE(genl_ctrl_ops);
	genl_ctrl.netnsok = 1;
	genl_ctrl.mcgrps = genl_ctrl_groups;
	genl_ctrl.n_mcgrps = 1;
	// Puts both present commands below the limit, so they are parsed liberally and their reserved
	// header field is ignored. A command added after GETPOLICY would get the strict rules.
	genl_ctrl.resv_start_op = CTRL_CMD_GETPOLICY + 1;
	// Registered before the sockets are created, so that the first request to arrive already finds
	// the controller. The price is that its own announcement is dropped.
	int err = genl_register_family(&genl_ctrl);
	if (err < 0)
		goto problem;
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		panic("GENL: Cannot initialize generic netlink\n");
	return 0;
problem:
	panic("GENL: Cannot register controller: %d\n", err);
}

} // namespace

// Postcore runs ahead of the subsystem and device initcalls, so families registered at those
// levels find the controller and the first socket in place.
postcore_initcall(genl_init);
