// Programs attached to cgroups of the unified hierarchy. Each group keeps,
// per cgroup attach type, the programs attached to it and an effective
// array gathered from it and its ancestors; an attach or detach computes
// the arrays of the whole subtree first and publishes them only when all
// were made, so a failure changes nothing. Everything here runs under
// cgroup_mutex; the runners read the arrays under RCU alone.
//
// Programs come through the system call or through cgroup links. An
// attach makes the cgroup storages its program's maps lack for this
// cgroup and attach type; they stay until the cgroup is released or the
// map is freed, and ride along in every effective array item made from
// the entry.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/capability.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/percpu-refcount.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>

#include "../cgroup/cgroup-internal.h"

// Keeps the lists of attached programs and turns them into the arrays the runners use. The
// system-call handlers and the link operations find the cgroup, take cgroup_mutex and meet in
// __cgroup_bpf_attach and __cgroup_bpf_detach. These edit one list entry, let
// update_effective_progs rebuild the subtree, and then either finish or fall back.
// compute_effective_progs and effective_prog_pos must agree on the slot order, because replacing a
// link's program and purging an entry patch published arrays by position. A new group starts in
// cgroup_bpf_inherit; cgroup_bpf_offline begins its end, which a work item completes once its
// descendants are released.
#define BPF_CGROUP_MAX_PROGS 64

// One attachment. An entry in use has either prog or link set; both are NULL only while a detach
// recomputes the arrays. It owns a reference on prog but takes none on link, whose release removes
// the entry first. flags holds all the attach flags, since BPF_F_PREORDER is needed again whenever
// slots are worked out.
struct bpf_prog_list {
	struct hlist_node node;
	/* The program of a system-call attach, or NULL for a link's entry. */
	struct bpf_prog *prog;
	struct bpf_cgroup_link *link;
	struct bpf_cgroup_storage *storage[__BPF_CGROUP_STORAGE_MAX];
	u32 flags;
};

/* What an entry runs: its own program or its link's; NULL for neither. */
static struct bpf_prog *prog_list_prog(const struct bpf_prog_list *pl)
{
	if (pl->prog)
		return pl->prog;
	if (pl->link)
		return pl->link->link.prog;
	// A detach clears both fields before the arrays are rebuilt, so the entry is passed over
	// although it is still on the list.
	return nullptr;
}

extern "C" {
// One key per attach type, raised for each new entry and lowered when an entry is detached or
// released. Replacing the program of an entry leaves the count alone.
struct static_key_false cgroup_bpf_enabled_key[MAX_CGROUP_BPF_ATTACH_TYPE];
}

static struct workqueue_struct *cgroup_bpf_destroy_wq;

static int __init cgroup_bpf_wq_init(void)
{
	// Release work sleeps on cgroup_mutex, so it gets a queue of its own where waiting items hold
	// up nobody else. The release callback queues without a check, hence the panic when the queue
	// cannot be made.
	cgroup_bpf_destroy_wq = alloc_workqueue("cgroup_bpf_destroy", 0, 1);
	if (!cgroup_bpf_destroy_wq)
		panic("Failed to alloc workqueue for cgroup bpf destroy.\n");
	return 0;
}
core_initcall(cgroup_bpf_wq_init);

/* User attach type to cgroup attach type; -1 for every other. */
static enum cgroup_bpf_attach_type to_cgroup_bpf_attach_type(enum bpf_attach_type type)
{
	// Refused types are written out as -1, because an entry left out would read as 0, and 0 is a
	// real slot.
	static const s8 table[] = {
		[BPF_CGROUP_INET_INGRESS] = CGROUP_INET_INGRESS,
		[BPF_CGROUP_INET_EGRESS] = CGROUP_INET_EGRESS,
		[BPF_CGROUP_INET_SOCK_CREATE] = CGROUP_INET_SOCK_CREATE,
		[BPF_CGROUP_SOCK_OPS] = CGROUP_SOCK_OPS,
		[BPF_SK_SKB_STREAM_PARSER] = -1,
		[BPF_SK_SKB_STREAM_VERDICT] = -1,
		[BPF_CGROUP_DEVICE] = CGROUP_DEVICE,
		[BPF_SK_MSG_VERDICT] = -1,
		[BPF_CGROUP_INET4_BIND] = CGROUP_INET4_BIND,
		[BPF_CGROUP_INET6_BIND] = CGROUP_INET6_BIND,
		[BPF_CGROUP_INET4_CONNECT] = CGROUP_INET4_CONNECT,
		[BPF_CGROUP_INET6_CONNECT] = CGROUP_INET6_CONNECT,
		[BPF_CGROUP_INET4_POST_BIND] = CGROUP_INET4_POST_BIND,
		[BPF_CGROUP_INET6_POST_BIND] = CGROUP_INET6_POST_BIND,
		[BPF_CGROUP_UDP4_SENDMSG] = CGROUP_UDP4_SENDMSG,
		[BPF_CGROUP_UDP6_SENDMSG] = CGROUP_UDP6_SENDMSG,
		[BPF_LIRC_MODE2] = -1,
		[BPF_FLOW_DISSECTOR] = -1,
		[BPF_CGROUP_SYSCTL] = CGROUP_SYSCTL,
		[BPF_CGROUP_UDP4_RECVMSG] = CGROUP_UDP4_RECVMSG,
		[BPF_CGROUP_UDP6_RECVMSG] = CGROUP_UDP6_RECVMSG,
		[BPF_CGROUP_GETSOCKOPT] = CGROUP_GETSOCKOPT,
		[BPF_CGROUP_SETSOCKOPT] = CGROUP_SETSOCKOPT,
		[BPF_TRACE_RAW_TP] = -1,
		[BPF_TRACE_FENTRY] = -1,
		[BPF_TRACE_FEXIT] = -1,
		[BPF_MODIFY_RETURN] = -1,
		[BPF_HVK_MAC] = -1,
		[BPF_TRACE_ITER] = -1,
		[BPF_CGROUP_INET4_GETPEERNAME] = CGROUP_INET4_GETPEERNAME,
		[BPF_CGROUP_INET6_GETPEERNAME] = CGROUP_INET6_GETPEERNAME,
		[BPF_CGROUP_INET4_GETSOCKNAME] = CGROUP_INET4_GETSOCKNAME,
		[BPF_CGROUP_INET6_GETSOCKNAME] = CGROUP_INET6_GETSOCKNAME,
		[BPF_XDP_DEVMAP] = -1,
		[BPF_CGROUP_INET_SOCK_RELEASE] = CGROUP_INET_SOCK_RELEASE,
		[BPF_XDP_CPUMAP] = -1,
		[BPF_SK_LOOKUP] = -1,
		[BPF_XDP] = -1,
		[BPF_SK_SKB_VERDICT] = -1,
		[BPF_SK_REUSEPORT_SELECT] = -1,
		[BPF_SK_REUSEPORT_SELECT_OR_MIGRATE] = -1,
		[BPF_PERF_EVENT] = -1,
		[BPF_TRACE_KPROBE_MULTI] = -1,
		/* Security-hook programs take a slot (bpf_cgroup_atype_find). */
		[BPF_HVK_CGROUP] = -1,
		[BPF_STRUCT_OPS] = -1,
		[BPF_NETFILTER] = -1,
		[BPF_TCX_INGRESS] = -1,
		[BPF_TCX_EGRESS] = -1,
		[BPF_TRACE_UPROBE_MULTI] = -1,
		[BPF_CGROUP_UNIX_CONNECT] = CGROUP_UNIX_CONNECT,
		[BPF_CGROUP_UNIX_SENDMSG] = CGROUP_UNIX_SENDMSG,
		[BPF_CGROUP_UNIX_RECVMSG] = CGROUP_UNIX_RECVMSG,
		[BPF_CGROUP_UNIX_GETPEERNAME] = CGROUP_UNIX_GETPEERNAME,
		[BPF_CGROUP_UNIX_GETSOCKNAME] = CGROUP_UNIX_GETSOCKNAME,
	};
	// One byte per entry, so user types 0 to 53 are covered. The check fails when the highest type
	// listed changes.
	static_assert(sizeof(table) == 54);

	// The unsigned cast turns negative input into a large number, so one comparison refuses both
	// ends.
	if ((u32)type >= sizeof(table))
		return CGROUP_BPF_ATTACH_TYPE_INVALID;
	return (enum cgroup_bpf_attach_type)table[type];
}

/* The security-hook slots: which hook (by BTF id) each is bound to, and
 * how many shim programs use it. */
static struct cgroup_hvk_atype {
	// Zero marks a free slot. The slot range includes CGROUP_HVK_END, which is why the array has
	// one element more than the difference.
	u32 attach_btf_id;
	int refcnt;
} cgroup_hvk_atype[CGROUP_HVK_END - CGROUP_HVK_START + 1];

extern "C" {

/* The cgroup attach type of a program: for security-hook programs the
 * slot bound to its hook, or the first free one (not claimed here). */
int bpf_cgroup_atype_find(enum bpf_attach_type attach_type, u32 attach_btf_id)
{
	if (attach_type != BPF_HVK_CGROUP)
		return to_cgroup_bpf_attach_type(attach_type);
	// All slots are searched for the hook before a free one is considered. Slots are freed in any
	// order, so with ids {0, 7} a search for 7 must find the second slot rather than settle for
	// the empty first.
	for (int i = 0; i < (int)ARRAY_SIZE(cgroup_hvk_atype); i++)
		if (cgroup_hvk_atype[i].attach_btf_id == attach_btf_id)
			return CGROUP_HVK_START + i;
	for (int i = 0; i < (int)ARRAY_SIZE(cgroup_hvk_atype); i++)
		if (cgroup_hvk_atype[i].attach_btf_id == 0)
			return CGROUP_HVK_START + i;
	return -E2BIG;
}

/* Caller holds cgroup_mutex. */
void bpf_cgroup_atype_get(u32 attach_btf_id, int cgroup_atype)
{
	// The lookup that chose the slot and this claim must happen under one hold of cgroup_mutex;
	// otherwise two hooks could be given the same free slot.
	int i = cgroup_atype - CGROUP_HVK_START;

	lockdep_assert_held(&cgroup_mutex);
	WARN_ON_ONCE(cgroup_hvk_atype[i].attach_btf_id && cgroup_hvk_atype[i].attach_btf_id != attach_btf_id);
	cgroup_hvk_atype[i].attach_btf_id = attach_btf_id;
	cgroup_hvk_atype[i].refcnt++;
}

void bpf_cgroup_atype_put(int cgroup_atype)
{
	int i = cgroup_atype - CGROUP_HVK_START;

	// Takes cgroup_mutex itself, unlike the get, so it must not be called with it held. The last
	// use clears the id, which makes the slot free for another hook.
	mutex_lock(&cgroup_mutex);
	if (--cgroup_hvk_atype[i].refcnt <= 0) {
		WARN_ON_ONCE(cgroup_hvk_atype[i].refcnt < 0);
		cgroup_hvk_atype[i].attach_btf_id = 0;
	}
	mutex_unlock(&cgroup_mutex);
}

} // extern "C"

/* Each attached security-hook program holds one use of its hook's
 * shim. */
static void unlink_cgroup_shim(struct bpf_prog *prog)
{
	// Does nothing for other programs, so callers need not test the attach type.
	if (prog->expected_attach_type == BPF_HVK_CGROUP)
		bpf_trampoline_unlink_cgroup_shim(prog);
}

/* A link whose group lets it go (the group released, or its single
 * entry taken by another attach) keeps living without a group. */
static void cgroup_link_auto_detach(struct bpf_cgroup_link *link)
{
	// Gives back the group reference the link took when it was attached. The NULL group then tells
	// bpf_cgroup_link_release that there is nothing left to detach, and makes a program update
	// fail with -ENOLINK. Both callers hold cgroup_mutex.
	unlink_cgroup_shim(link->link.prog);
	cgroup_put(link->cgroup);
	link->cgroup = nullptr;
}

static struct bpf_prog_array *effective_array(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype)
{
	return rcu_dereference_protected(cgrp->bpf.effective[atype], lockdep_is_held(&cgroup_mutex));
}

static u32 prog_list_length(struct hlist_head *head, int *preorder_cnt)
{
	struct bpf_prog_list *pl;
	u32 cnt = 0;

	// preorder_cnt is added to and never reset here, so one counter can gather the total over
	// several levels.
	hlist_for_each_entry(pl, head, node) {
		if (!prog_list_prog(pl))
			continue;
		if (preorder_cnt && (pl->flags & BPF_F_PREORDER))
			(*preorder_cnt)++;
		cnt++;
	}
	return cnt;
}

/* Whether the attach mode of the nearest ancestor that decides lets a
 * program be attached below it. */
static bool hierarchy_allows_attach(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype)
{
	// Ancestors with nothing attached are passed over. If the nearest one in use holds a single
	// program, BPF_F_ALLOW_OVERRIDE permits the attach and no flag forbids it; with no such
	// ancestor the attach is allowed.
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) {
		u32 flags = p->bpf.flags[atype];
		u32 cnt;

		if (flags & BPF_F_ALLOW_MULTI)
			return true;
		cnt = prog_list_length(&p->bpf.progs[atype], nullptr);
		WARN_ON_ONCE(cnt > 1);
		if (cnt == 1)
			return !!(flags & BPF_F_ALLOW_OVERRIDE);
	}
	return true;
}

/* Walks the levels whose programs run for cgrp: the group itself and
 * each ancestor up to the first one not in multiple mode, skipping the
 * levels below it that hold nothing. Calls fn(level) for each. */
template <typename Fn> static void for_each_contributing_level(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype, Fn fn)
{
	// Counts the programs found so far. Until there is one, a level takes part whatever its mode;
	// after that only levels in multiple mode do. A level that is passed over does not end the
	// walk, so ancestors above it are still looked at.
	u32 seen = 0;

	for (struct cgroup *p = cgrp; p; p = cgroup_parent(p)) {
		if (seen > 0 && !(p->bpf.flags[atype] & BPF_F_ALLOW_MULTI))
			continue;
		seen += fn(p);
	}
}

static int compute_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
				   struct bpf_prog_array **array)
{
	int preorder_cnt = 0, cnt = 0;

	// First pass: only counts, to size the array and find where the pre-order part ends. The
	// second pass must visit the same entries, which holding cgroup_mutex ensures.
	for_each_contributing_level(cgrp, atype, [&](struct cgroup *p) {
		u32 n = prog_list_length(&p->bpf.progs[atype], &preorder_cnt);
		cnt += n;
		return n;
	});
	struct bpf_prog_array *progs = bpf_prog_array_alloc(cnt, GFP_KERNEL);
	if (!progs)
		return -ENOMEM;
	// With nothing to run there is no slot to fill, and the array is handed over as the allocator
	// made it.
	if (!cnt) {
		*array = progs;
		return 0;
	}

	// Pre-order programs fill the front downwards and the others the rest upwards. Take a child
	// with pre-order A and normal C, and a parent with pre-order B and normal D: fstart is 2 and
	// bstart 1, and the walk from the child up gives B, A, C, D. Ancestors thus run first in the
	// front part and last in the other.
	int fstart = preorder_cnt, bstart = preorder_cnt - 1;
	for_each_contributing_level(cgrp, atype, [&](struct cgroup *p) {
		struct bpf_prog_list *pl;
		int level_bstart = bstart;
		u32 n = 0;

		hlist_for_each_entry(pl, &p->bpf.progs[atype], node) {
			struct bpf_prog *prog = prog_list_prog(pl);

			if (!prog)
				continue;
			struct bpf_prog_array_item *item =
				&progs->items[(pl->flags & BPF_F_PREORDER) ? bstart-- : fstart++];
			item->prog = prog;
			item->cgroup_storage[0] = pl->storage[0];
			item->cgroup_storage[1] = pl->storage[1];
			n++;
		}
		/* This level's pre-order slots were filled downwards: put them
		 * back in list order. */
		for (int i = bstart + 1, j = level_bstart; i < j; i++, j--) {
			// For two pre-order entries X and Y of one level, X went to slot 1 and Y to slot 0;
			// the swap puts X first again.
			struct bpf_prog_array_item tmp = progs->items[i];
			progs->items[i] = progs->items[j];
			progs->items[j] = tmp;
		}
		return n;
	});
	// A NULL program ends the array, in the slot after the cnt filled ones.
	progs->items[cnt].prog = nullptr;
	*array = progs;
	return 0;
}

/* The slot of entry in cgrp's effective array, or -1. */
static int effective_prog_pos(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype, struct bpf_prog_list *entry)
{
	// Repeats the slot arithmetic of compute_effective_progs without building an array; a change
	// to the order there must be made here too. The entry must still have its program or link, or
	// it is skipped and -1 comes back.
	int preorder_cnt = 0;

	for_each_contributing_level(cgrp, atype, [&](struct cgroup *p) {
		return prog_list_length(&p->bpf.progs[atype], &preorder_cnt);
	});

	int fstart = preorder_cnt, bstart = preorder_cnt - 1, pos = -1;
	for_each_contributing_level(cgrp, atype, [&](struct cgroup *p) {
		struct bpf_prog_list *pl;
		int level_bstart = bstart, found = -1;
		u32 n = 0;

		hlist_for_each_entry(pl, &p->bpf.progs[atype], node) {
			if (!prog_list_prog(pl))
				continue;
			int slot = (pl->flags & BPF_F_PREORDER) ? bstart-- : fstart++;
			if (pl == entry)
				found = slot;
			n++;
		}
		// In the example of X and Y, level_bstart is 1 and bstart has become -1, so X, found at 1,
		// moves to -1 + 1 + 1 - 1 = 0.
		if (found >= 0 && (entry->flags & BPF_F_PREORDER))
			/* Mirrored by the reversal of this level's slice. */
			found = bstart + 1 + level_bstart - found;
		if (found >= 0 && pos < 0)
			pos = found;
		return n;
	});
	return pos;
}

static void activate_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
				     struct bpf_prog_array *array)
{
	struct bpf_prog_array *old = effective_array(cgrp, atype);

	// The group takes over the new array. It is published before the old one is given up, so a
	// reader finds one or the other complete.
	rcu_assign_pointer(cgrp->bpf.effective[atype], array);
	/* Freed after a grace period, when no runner reads it. */
	bpf_prog_array_free(old);
}

// Being offline does not make a group dead: its count reaches zero only after its descendants have
// been released, and until then its arrays are kept up to date.
static bool bpf_is_live(struct cgroup *cgrp) { return !percpu_ref_is_zero(&cgrp->bpf.refcnt); }

static int update_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype)
{
	struct cgroup_subsys_state *css;
	int err;

	// First pass: each live group's new array is parked in bpf.inactive, which is NULL between
	// updates. Runners still see the old arrays, so a failure here only has to free what was
	// parked.
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = container_of(css, struct cgroup, self);

		if (!bpf_is_live(desc))
			continue;
		err = compute_effective_progs(desc, atype, &desc->bpf.inactive);
		if (err)
			goto cleanup;
	}
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = container_of(css, struct cgroup, self);

		// A count can reach zero between the passes, since cgroup_mutex does not stop references
		// being dropped; the array made for such a group is then thrown away. The reverse cannot
		// happen, so a group that is live here has an array waiting.
		if (!bpf_is_live(desc)) {
			if (desc->bpf.inactive) {
				bpf_prog_array_free(desc->bpf.inactive);
				desc->bpf.inactive = nullptr;
			}
			continue;
		}
		activate_effective_progs(desc, atype, desc->bpf.inactive);
		desc->bpf.inactive = nullptr;
	}
	return 0;

cleanup:
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = container_of(css, struct cgroup, self);

		// Groups the first pass did not reach have NULL here.
		bpf_prog_array_free(desc->bpf.inactive);
		desc->bpf.inactive = nullptr;
	}
	return err;
}

/* The entry an attach reuses (a single program replaced), NULL for a new
 * one, or an error. */
static struct bpf_prog_list *find_attach_entry(struct hlist_head *progs, struct bpf_prog *prog,
					       struct bpf_cgroup_link *link, struct bpf_prog *replace_prog,
					       bool allow_multi)
{
	struct bpf_prog_list *pl;

	// Outside multiple mode a list holds one entry at most, and a new attach takes it over whether
	// a program or a link was in it.
	if (!allow_multi) {
		if (hlist_empty(progs))
			return nullptr;
		return hlist_entry(progs->first, struct bpf_prog_list, node);
	}
	// The whole list is checked for duplicates before the entry to replace is looked for. A
	// program already attached is refused with -EINVAL, unless it is asked to replace itself.
	hlist_for_each_entry(pl, progs, node) {
		if (prog && pl->prog == prog && prog != replace_prog)
			return (struct bpf_prog_list *)ERR_PTR(-EINVAL);
		if (link && pl->link == link)
			return (struct bpf_prog_list *)ERR_PTR(-EINVAL);
	}
	if (replace_prog) {
		hlist_for_each_entry(pl, progs, node) {
			if (pl->prog == replace_prog)
				return pl;
		}
		// Only system-call attachments can be replaced this way: a link's entry has a NULL prog
		// and does not match.
		return (struct bpf_prog_list *)ERR_PTR(-ENOENT);
	}
	return nullptr;
}

/* Puts a new entry where the position flags say: at the head, after the
 * last entry, or just before or after the program named by id or
 * descriptor. */
static int insert_pl_to_hlist(struct bpf_prog_list *pl, struct hlist_head *progs, struct bpf_prog *prog,
			      struct bpf_cgroup_link *link, u32 flags, u32 id_or_fd)
{
	bool before = flags & BPF_F_BEFORE, after = flags & BPF_F_AFTER;
	struct bpf_prog *anchor = nullptr;
	struct bpf_link *anchor_link = nullptr;
	struct bpf_prog_list *it, *last = nullptr;
	int err = 0;

	// An id, a descriptor or either of these flags asks for a neighbour, and then exactly one of
	// before and after must be given. The neighbour must be of the same sort as what is attached,
	// link to link or program to program.
	if ((flags & (BPF_F_ID | BPF_F_LINK)) || id_or_fd) {
		if (before == after)
			return -EINVAL;
		if ((flags & BPF_F_LINK) ? !link : !prog)
			return -EINVAL;
		if (flags & BPF_F_LINK) {
			if (!(flags & BPF_F_ID) && !id_or_fd)
				return -EINVAL;
			anchor_link = (flags & BPF_F_ID) ? bpf_link_by_id(id_or_fd) : bpf_link_get_from_fd(id_or_fd);
			if (IS_ERR(anchor_link))
				return (int)PTR_ERR(anchor_link);
		} else {
			anchor = (flags & BPF_F_ID) ? bpf_prog_by_id(id_or_fd) : bpf_prog_get(id_or_fd);
			if (IS_ERR(anchor))
				return (int)PTR_ERR(anchor);
		}
	} else if (!hlist_empty(progs) && before && after) {
		// Without a neighbour, before and after together ask to be first and last at once, which
		// only an empty list can satisfy.
		return -EINVAL;
	}

	if (!anchor && !anchor_link) {
		// Plain BPF_F_BEFORE means the head of the list. BPF_F_AFTER or no position flag appends,
		// so attach order is the default.
		if (hlist_empty(progs) || before) {
			hlist_add_head(&pl->node, progs);
			return 0;
		}
		hlist_for_each_entry(it, progs, node)
			last = it;
		hlist_add_behind(&pl->node, &last->node);
		return 0;
	}

	err = -ENOENT;
	hlist_for_each_entry(it, progs, node) {
		if (anchor ? it->prog != anchor : &it->link->link != anchor_link)
			continue;
		// Pre-order and normal entries end up in separate parts of the effective array, so a
		// position relative to one of the other sort would mean nothing.
		if ((it->flags & BPF_F_PREORDER) != (flags & BPF_F_PREORDER)) {
			err = -EINVAL;
		} else {
			if (before)
				hlist_add_before(&pl->node, &it->node);
			else
				hlist_add_behind(&pl->node, &it->node);
			err = 0;
		}
		break;
	}
	// The lookup took a reference on the neighbour, needed only for the comparison; it is dropped
	// whether or not a match was found.
	if (anchor)
		bpf_prog_put(anchor);
	else
		bpf_link_put(anchor_link);
	return err;
}

/* Attaches prog (its reference passes to the group on success) or a
 * link's program, or puts prog in replace_prog's place with
 * BPF_F_REPLACE. Caller holds cgroup_mutex. */
/* Storages made for an attach that failed were never linked. */
static void free_storages(struct bpf_cgroup_storage *storages[])
{
	for (int i = 0; i < __BPF_CGROUP_STORAGE_MAX; i++) {
		bpf_cgroup_storage_free(storages[i]);
		// Clearing the slots means a second call would not free the same storage again.
		storages[i] = nullptr;
	}
}

/* The storages prog's maps have for cgrp and type, made where missing;
 * those made here are also in new_storage, for linking or freeing.
 * Caller holds cgroup_mutex. */
static int prepare_storages(struct bpf_prog *prog, struct cgroup *cgrp, enum bpf_attach_type type,
			    struct bpf_cgroup_storage *storage[], struct bpf_cgroup_storage *new_storage[])
{
	// Storage is shared by cgroup and attach type, so attaching again after a detach finds the
	// earlier storage with its contents.
	struct bpf_cgroup_storage_key key = {.cgroup_inode_id = cgroup_id(cgrp), .attach_type = type};

	for (int i = 0; i < __BPF_CGROUP_STORAGE_MAX; i++) {
		struct bpf_map *map = prog->aux->cgroup_storage[i];

		if (!map)
			continue;
		storage[i] = cgroup_storage_lookup(container_of(map, struct bpf_cgroup_storage_map, map), &key, false);
		if (storage[i])
			continue;
		storage[i] = bpf_cgroup_storage_alloc(prog, (enum bpf_cgroup_storage_type)i);
		if (IS_ERR(storage[i])) {
			// Everything made so far is freed here, so the caller can return at once; its storage
			// array is not used after an error.
			free_storages(new_storage);
			return -ENOMEM;
		}
		new_storage[i] = storage[i];
	}
	return 0;
}

// Works in three stages: checks that change nothing, edits that cleanup can undo, and, once the
// arrays are published, steps that cannot fail. Either prog or link is given, not both.
static int __cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
			       struct bpf_cgroup_link *link, enum bpf_attach_type type, u32 flags, u32 id_or_fd,
			       u64 revision)
{
	struct bpf_prog *new_prog = prog ? prog : link->link.prog;
	// Only the mode is kept for the attach type as a whole; position and pre-order flags stay with
	// the entry.
	u32 saved_flags = flags & (BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI);
	struct bpf_cgroup_storage *storage[__BPF_CGROUP_STORAGE_MAX] = {};
	struct bpf_cgroup_storage *new_storage[__BPF_CGROUP_STORAGE_MAX] = {};
	struct bpf_cgroup_storage *old_storage[__BPF_CGROUP_STORAGE_MAX] = {};
	struct bpf_prog *old_prog = nullptr;
	struct bpf_cgroup_link *old_link = nullptr;
	struct bpf_prog_list *pl;
	enum cgroup_bpf_attach_type atype;
	struct hlist_head *progs;
	u32 old_pl_flags = 0;
	u8 old_flags;
	int err;

	lockdep_assert_held(&cgroup_mutex);
	if ((flags & BPF_F_ALLOW_OVERRIDE) && (flags & BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if ((flags & BPF_F_REPLACE) && !(flags & BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if ((flags & BPF_F_REPLACE) && (flags & (BPF_F_BEFORE | BPF_F_AFTER)))
		return -EINVAL;
	if ((flags & BPF_F_REPLACE) && link)
		return -EINVAL;
	if (link && (prog || replace_prog))
		return -EINVAL;
	if (!!replace_prog != !!(flags & BPF_F_REPLACE))
		return -EINVAL;

	atype = (enum cgroup_bpf_attach_type)bpf_cgroup_atype_find(type, new_prog->aux->attach_btf_id);
	if (atype < 0)
		return -EINVAL;
	// Revision 0 asks for no check. A caller that expects 5 when the group is already at 6 gets
	// -ESTALE, because the list it looked at has changed.
	if (revision && revision != cgrp->bpf.revisions[atype])
		return -ESTALE;
	progs = &cgrp->bpf.progs[atype];
	if (!hierarchy_allows_attach(cgrp, atype))
		return -EPERM;
	if (!hlist_empty(progs) && cgrp->bpf.flags[atype] != saved_flags)
		/* The mode of a type stays while programs are attached. */
		return -EPERM;
	// With 64 programs in the list a further attach gets -E2BIG.
	if (prog_list_length(progs, nullptr) >= BPF_CGROUP_MAX_PROGS)
		return -E2BIG;

	pl = find_attach_entry(progs, prog, link, replace_prog, flags & BPF_F_ALLOW_MULTI);
	if (IS_ERR(pl))
		return (int)PTR_ERR(pl);
	// Done before the list is touched, so a failure needs no undoing.
	err = prepare_storages(new_prog, cgrp, type, storage, new_storage);
	if (err)
		return err;
	if (pl) {
		// An entry is being reused: its old contents are kept both for cleanup and for releasing
		// the old program or link after success.
		old_prog = pl->prog;
		old_link = pl->link;
		old_pl_flags = pl->flags;
		memcpy(old_storage, pl->storage, sizeof(old_storage));
	} else {
		pl = (struct bpf_prog_list *)kmalloc(sizeof(*pl), GFP_KERNEL);
		if (!pl) {
			free_storages(new_storage);
			return -ENOMEM;
		}
		err = insert_pl_to_hlist(pl, progs, prog, link, flags, id_or_fd);
		if (err) {
			kfree(pl);
			free_storages(new_storage);
			return err;
		}
	}
	pl->prog = prog;
	pl->link = link;
	memcpy(pl->storage, storage, sizeof(storage));
	pl->flags = flags;
	old_flags = cgrp->bpf.flags[atype];
	cgrp->bpf.flags[atype] = saved_flags;

	if (type == BPF_HVK_CGROUP) {
		// The shim use is taken before the arrays are published. If this call fails there is
		// nothing to unlink; if the rebuild fails later, the use is given back before cleanup.
		err = bpf_trampoline_link_cgroup_shim(new_prog, atype);
		if (err)
			goto cleanup;
	}
	err = update_effective_progs(cgrp, atype);
	if (err) {
		unlink_cgroup_shim(new_prog);
		goto cleanup;
	}

	// The new arrays are in place, so nothing below may fail. The new revision makes attach calls
	// that carry the old number fail.
	cgrp->bpf.revisions[atype]++;
	if (old_prog || old_link) {
		/* A single link replaced by an attach is left without its
		 * group, as if the group had gone. */
		if (old_prog) {
			unlink_cgroup_shim(old_prog);
			// The reference that came with the old program's attach. The published arrays of the
			// subtree no longer name it.
			bpf_prog_put(old_prog);
		} else {
			cgroup_link_auto_detach(old_link);
		}
	} else {
		// Only a new entry raises the key; a reused one was already counted.
		static_branch_inc(&cgroup_bpf_enabled_key[atype]);
	}
	// Storages made above become findable only now, so a failed attach leaves no trace in the maps
	// or the cgroup. Slots for storages that already existed are NULL.
	for (int i = 0; i < __BPF_CGROUP_STORAGE_MAX; i++)
		bpf_cgroup_storage_link(new_storage[i], cgrp, type);
	return 0;

cleanup:
	// No published array refers to these storages, since the arrays built with them were freed
	// when the rebuild failed. The entry's own pointers to them are overwritten or freed just
	// below.
	free_storages(new_storage);
	if (old_prog || old_link) {
		pl->prog = old_prog;
		pl->link = old_link;
		pl->flags = old_pl_flags;
		memcpy(pl->storage, old_storage, sizeof(old_storage));
	} else {
		hlist_del(&pl->node);
		kfree(pl);
	}
	cgrp->bpf.flags[atype] = old_flags;
	return err;
}

/* When the subtree's arrays cannot be rebuilt without a program, its
 * slots are given the dummy program instead, which allows. */
static void purge_effective_progs(struct cgroup *cgrp, struct bpf_prog_list *pl, enum cgroup_bpf_attach_type atype)
{
	struct cgroup_subsys_state *css;

	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = container_of(css, struct cgroup, self);

		if (!bpf_is_live(desc))
			continue;
		// The position is worked out from the lists, so the entry must still be on its list with
		// its program or link restored. The published array was built from the same state, which
		// is why the two match.
		int pos = effective_prog_pos(desc, atype, pl);
		if (pos < 0)
			continue;
		if (bpf_prog_array_delete_safe_at(effective_array(desc, atype), pos))
			WARN_ONCE(1, "Failed to purge a prog from array at index %d", pos);
	}
}

static struct bpf_prog_list *find_detach_entry(struct hlist_head *progs, struct bpf_prog *prog,
					       struct bpf_cgroup_link *link, bool allow_multi)
{
	struct bpf_prog_list *pl;

	if (!allow_multi) {
		if (hlist_empty(progs))
			return (struct bpf_prog_list *)ERR_PTR(-ENOENT);
		/* The single program goes whatever prog names. */
		return hlist_entry(progs->first, struct bpf_prog_list, node);
	}
	// In multiple mode there is no default choice, so a detach that names neither program nor link
	// is refused.
	if (!prog && !link)
		return (struct bpf_prog_list *)ERR_PTR(-EINVAL);
	hlist_for_each_entry(pl, progs, node) {
		// Both fields must match. A detach by program passes a NULL link and so cannot remove a
		// link's entry, even one that runs the same program.
		if (pl->prog == prog && pl->link == link)
			return pl;
	}
	return (struct bpf_prog_list *)ERR_PTR(-ENOENT);
}

static int __cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_cgroup_link *link,
			       enum bpf_attach_type type, u64 revision)
{
	// The program is wanted here only for its hook id, which selects the slot for security-hook
	// programs; other attach types are found without it.
	struct bpf_prog *by = prog ? prog : link ? link->link.prog : nullptr;
	enum cgroup_bpf_attach_type atype;
	struct bpf_cgroup_link *old_link;
	struct bpf_prog_list *pl;
	struct bpf_prog *old_prog;
	struct hlist_head *progs;

	lockdep_assert_held(&cgroup_mutex);
	atype = (enum cgroup_bpf_attach_type)bpf_cgroup_atype_find(type, by ? by->aux->attach_btf_id : 0);
	if (atype < 0)
		return -EINVAL;
	if (revision && revision != cgrp->bpf.revisions[atype])
		return -ESTALE;
	if (prog && link)
		return -EINVAL;
	progs = &cgrp->bpf.progs[atype];
	pl = find_detach_entry(progs, prog, link, cgrp->bpf.flags[atype] & BPF_F_ALLOW_MULTI);
	if (IS_ERR(pl))
		return (int)PTR_ERR(pl);

	old_prog = pl->prog;
	old_link = pl->link;
	// With both fields empty the rebuild treats the entry as gone while it is still on the list,
	// so it can be restored in place if memory runs out.
	pl->prog = nullptr;
	pl->link = nullptr;
	if (update_effective_progs(cgrp, atype)) {
		pl->prog = old_prog;
		pl->link = old_link;
		// From here the detach succeeds in any case: without memory for new arrays, the old ones
		// are patched in place.
		purge_effective_progs(cgrp, pl, atype);
	}
	hlist_del(&pl->node);
	// Freed at once, without a grace period, because runners read the arrays and not the list
	// entries.
	kfree(pl);
	cgrp->bpf.revisions[atype]++;
	// An empty list forgets its mode, so the next attach may choose another.
	if (hlist_empty(progs))
		cgrp->bpf.flags[atype] = 0;
	// A link's shim use and group reference are not dropped here; bpf_cgroup_link_release does
	// that after this call.
	if (old_prog) {
		unlink_cgroup_shim(old_prog);
		bpf_prog_put(old_prog);
	}
	static_branch_dec(&cgroup_bpf_enabled_key[atype]);
	return 0;
}

static int __cgroup_bpf_query(struct cgroup *cgrp, const union bpf_attr *attr, union bpf_attr __user *uattr,
			      u32 uattr_size)
{
	u32 __user *prog_ids = (u32 __user *)(unsigned long)attr->query.prog_ids;
	u32 __user *prog_attach_flags = (u32 __user *)(unsigned long)attr->query.prog_attach_flags;
	bool effective = attr->query.query_flags & BPF_F_QUERY_EFFECTIVE;
	enum bpf_attach_type type = (enum bpf_attach_type)attr->query.attach_type;
	int from_atype, to_atype, atype;
	u32 flags = 0, total = 0, cnt;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
	if (effective && prog_attach_flags)
		return -EINVAL;
	if (type == BPF_HVK_CGROUP) {
		/* Every security-hook slot; their flags are not told. */
		if (!effective && attr->query.prog_cnt && prog_ids && !prog_attach_flags)
			return -EINVAL;
		// Both ends are included, so the loops below visit each security-hook slot; other types
		// make a range of one.
		from_atype = CGROUP_HVK_START;
		to_atype = CGROUP_HVK_END;
	} else {
		from_atype = to_atype = to_cgroup_bpf_attach_type(type);
		if (from_atype < 0)
			return -EINVAL;
		flags = cgrp->bpf.flags[from_atype];
	}
	for (atype = from_atype; atype <= to_atype; atype++)
		total += effective ? (u32)bpf_prog_array_length(effective_array(cgrp, (enum cgroup_bpf_attach_type)atype)) :
				     prog_list_length(&cgrp->bpf.progs[atype], nullptr);
	if (effective)
		flags = 0;

	// Flags and count are written before any ids, so a caller can pass room for none, learn the
	// size and ask again.
	if (copy_to_user(&uattr->query.attach_flags, &flags, sizeof(flags)))
		return -EFAULT;
	if (copy_to_user(&uattr->query.prog_cnt, &total, sizeof(total)))
		return -EFAULT;
	// Written only if the caller's structure reaches this far; a shorter one must not be written
	// past its end.
	if (uattr_size >= offsetof(union bpf_attr, query.revision) + sizeof(attr->query.revision)) {
		// A revision belongs to one list, so 0 is given for effective arrays, which mix several
		// groups, and for a range of slots.
		u64 revision = (effective || from_atype != to_atype) ? 0 : cgrp->bpf.revisions[from_atype];

		if (copy_to_user(&uattr->query.revision, &revision, sizeof(revision)))
			return -EFAULT;
	}
	if (attr->query.prog_cnt == 0 || !prog_ids || !total)
		return 0;
	cnt = total;
	// With 5 programs attached and room for 3, a query of the list copies 3 ids, has already
	// reported 5 and returns -ENOSPC.
	if (attr->query.prog_cnt < total) {
		cnt = attr->query.prog_cnt;
		ret = -ENOSPC;
	}

	for (atype = from_atype; atype <= to_atype && cnt; atype++) {
		if (effective) {
			struct bpf_prog_array *array = effective_array(cgrp, (enum cgroup_bpf_attach_type)atype);
			u32 n = min_t(u32, cnt, (u32)bpf_prog_array_length(array));

			if (!n)
				continue;
			ret = bpf_prog_array_copy_to_user(array, prog_ids, n);
			if (ret)
				break;
			// The output pointer and the remaining room carry over to the next slot, so ids from
			// several slots follow each other without gaps.
			prog_ids += n;
			cnt -= n;
			continue;
		}
		// Each program in the list is reported with the mode of its attach type, not with the
		// flags of its own entry.
		u32 f = type == BPF_HVK_CGROUP ? 0 : cgrp->bpf.flags[atype];
		struct bpf_prog_list *pl;
		hlist_for_each_entry(pl, &cgrp->bpf.progs[atype], node) {
			struct bpf_prog *prog = prog_list_prog(pl);

			if (!prog)
				continue;
			if (!cnt)
				break;
			u32 id = prog->aux->id;
			if (copy_to_user(prog_ids++, &id, sizeof(id)))
				return -EFAULT;
			if (prog_attach_flags && copy_to_user(prog_attach_flags++, &f, sizeof(f)))
				return -EFAULT;
			cnt--;
		}
	}
	return ret;
}

static void cgroup_bpf_release(struct work_struct *work)
{
	struct cgroup *p, *cgrp = container_of(work, struct cgroup, bpf.release_work);

	// Runs once the group's count is zero, when no descendant still takes programs from it. The
	// mutex keeps this apart from a link being released or updated at the same moment.
	mutex_lock(&cgroup_mutex);
	for (int atype = 0; atype < MAX_CGROUP_BPF_ATTACH_TYPE; atype++) {
		struct hlist_head *progs = &cgrp->bpf.progs[atype];
		struct bpf_prog_list *pl;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(pl, tmp, progs, node) {
			hlist_del(&pl->node);
			if (pl->prog) {
				unlink_cgroup_shim(pl->prog);
				bpf_prog_put(pl->prog);
			}
			// The link outlives the entry: it gives up its group reference and stays usable as an
			// object without a group.
			if (pl->link)
				cgroup_link_auto_detach(pl->link);
			kfree(pl);
			static_branch_dec(&cgroup_bpf_enabled_key[atype]);
		}
		bpf_prog_array_free(effective_array(cgrp, (enum cgroup_bpf_attach_type)atype));
		RCU_INIT_POINTER(cgrp->bpf.effective[atype], nullptr);
	}
	struct bpf_cgroup_storage *storage, *stmp;
	list_for_each_entry_safe(storage, stmp, &cgrp->bpf.storages, list_cg) {
		// Taken off its lists before it is freed, so that a later lookup cannot find it.
		bpf_cgroup_storage_unlink(storage);
		bpf_cgroup_storage_free(storage);
	}
	mutex_unlock(&cgroup_mutex);

	// Matches the references taken in cgroup_bpf_inherit. Dropping them may let an offline
	// ancestor start its own release.
	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	// Gives back the reference taken in cgroup_bpf_offline. It comes last, because the group may
	// be gone afterwards.
	cgroup_put(cgrp);
}

static void cgroup_bpf_release_fn(struct percpu_ref *ref)
{
	struct cgroup *cgrp = container_of(ref, struct cgroup, bpf.refcnt);

	// The release takes a mutex and may sleep, which a reference count's callback must not do, so
	// it is moved to a work item.
	INIT_WORK(&cgrp->bpf.release_work, cgroup_bpf_release);
	queue_work(cgroup_bpf_destroy_wq, &cgrp->bpf.release_work);
}

extern "C" {

int cgroup_bpf_inherit(struct cgroup *cgrp)
{
	// Starts as all NULL, so cleanup can pass over types whose array was not reached.
	struct bpf_prog_array *arrays[MAX_CGROUP_BPF_ATTACH_TYPE] = {};
	struct cgroup *p;
	int i, ret;

	lockdep_assert_held(&cgroup_mutex);
	ret = percpu_ref_init(&cgrp->bpf.refcnt, cgroup_bpf_release_fn, 0, GFP_KERNEL);
	if (ret)
		return ret;
	// Each group holds one reference on every ancestor, which is what makes an ancestor's release
	// wait until its descendants are done.
	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_get(&p->bpf.refcnt);
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		INIT_HLIST_HEAD(&cgrp->bpf.progs[i]);
	INIT_LIST_HEAD(&cgrp->bpf.storages);
	// The group's own lists are empty, so these arrays hold only what the ancestors contribute.
	// All are made before one is published, and a failure leaves the group without any.
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		if (compute_effective_progs(cgrp, (enum cgroup_bpf_attach_type)i, &arrays[i]))
			goto cleanup;
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		activate_effective_progs(cgrp, (enum cgroup_bpf_attach_type)i, arrays[i]);
	return 0;

cleanup:
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		bpf_prog_array_free(arrays[i]);
	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	return -ENOMEM;
}

void cgroup_bpf_offline(struct cgroup *cgrp)
{
	/* Kept until the release, which waits for every descendant's. */
	cgroup_get(cgrp);
	// Drops the initial reference. The release starts when the references held by descendants are
	// gone too, which may be much later or at once.
	percpu_ref_kill(&cgrp->bpf.refcnt);
}

int cgroup_bpf_prog_attach(const union bpf_attr *attr, enum bpf_prog_type ptype, struct bpf_prog *prog)
{
	struct bpf_prog *replace_prog = nullptr;
	struct cgroup *cgrp;
	int ret;

	cgrp = cgroup_get_from_fd(attr->target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	// BPF_F_REPLACE without multiple mode is not looked up here; the attach itself refuses that
	// combination.
	if ((attr->attach_flags & BPF_F_ALLOW_MULTI) && (attr->attach_flags & BPF_F_REPLACE)) {
		replace_prog = bpf_prog_get_type_dev(attr->replace_bpf_fd, ptype, false);
		if (IS_ERR(replace_prog)) {
			cgroup_put(cgrp);
			return (int)PTR_ERR(replace_prog);
		}
	}
	mutex_lock(&cgroup_mutex);
	ret = __cgroup_bpf_attach(cgrp, prog, replace_prog, nullptr, (enum bpf_attach_type)attr->attach_type,
				  attr->attach_flags, attr->relative_fd, attr->expected_revision);
	mutex_unlock(&cgroup_mutex);
	// This is the lookup's own reference. The one the group held on the replaced program is
	// dropped inside the attach.
	if (replace_prog)
		bpf_prog_put(replace_prog);
	cgroup_put(cgrp);
	return ret;
}

int cgroup_bpf_prog_detach(const union bpf_attr *attr, enum bpf_prog_type ptype)
{
	struct bpf_prog *prog;
	struct cgroup *cgrp;
	int ret;

	cgrp = cgroup_get_from_fd(attr->target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	/* A descriptor that names no program of the type names none. */
	prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, ptype, false);
	// With no program named, a group in single mode loses the program it has, while one in
	// multiple mode answers -EINVAL.
	if (IS_ERR(prog))
		prog = nullptr;
	mutex_lock(&cgroup_mutex);
	ret = __cgroup_bpf_detach(cgrp, prog, nullptr, (enum bpf_attach_type)attr->attach_type,
				  attr->expected_revision);
	mutex_unlock(&cgroup_mutex);
	if (prog)
		bpf_prog_put(prog);
	cgroup_put(cgrp);
	return ret;
}

int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 uattr_size)
{
	struct cgroup *cgrp;
	int ret;

	cgrp = cgroup_get_from_fd(attr->query.target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	mutex_lock(&cgroup_mutex);
	ret = __cgroup_bpf_query(cgrp, attr, uattr, uattr_size);
	mutex_unlock(&cgroup_mutex);
	cgroup_put(cgrp);
	return ret;
}

} // extern "C"

/* ---- cgroup links ---- */

static void bpf_cgroup_link_release(struct bpf_link *link)
{
	struct bpf_cgroup_link *cg_link = container_of(link, struct bpf_cgroup_link, link);
	struct cgroup *cg;

	/* Released with its group already: nothing holds it. */
	if (!cg_link->cgroup)
		return;
	mutex_lock(&cgroup_mutex);
	// Checked again under the lock: the group's own release may have let the link go since the
	// first look.
	if (!cg_link->cgroup) {
		mutex_unlock(&cgroup_mutex);
		return;
	}
	// While the link has a group its entry is on that group's list, so a failure here means the
	// two no longer agree.
	WARN_ON(__cgroup_bpf_detach(cg_link->cgroup, nullptr, cg_link, cg_link->type, 0));
	// The detach gives back the shim use only for entries with a program of their own, so a link's
	// is given back here.
	unlink_cgroup_shim(link->prog);
	cg = cg_link->cgroup;
	// Cleared before the lock is dropped, so a release that follows an explicit detach finds no
	// group and does nothing.
	cg_link->cgroup = nullptr;
	mutex_unlock(&cgroup_mutex);
	cgroup_put(cg);
}

static void bpf_cgroup_link_dealloc(struct bpf_link *link)
{
	kfree(container_of(link, struct bpf_cgroup_link, link));
}

static int bpf_cgroup_link_detach(struct bpf_link *link)
{
	bpf_cgroup_link_release(link);
	return 0;
}

/* Puts new_prog in the link's place in every array it runs in; no array
 * is made anew, so this cannot fail half-way. */
static int cgroup_bpf_replace(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	struct bpf_cgroup_link *cg_link = container_of(link, struct bpf_cgroup_link, link);
	struct cgroup_subsys_state *css;
	enum cgroup_bpf_attach_type atype;
	struct bpf_prog_list *pl;
	struct cgroup *cgrp;
	bool found = false;
	int ret = 0;

	mutex_lock(&cgroup_mutex);
	cgrp = cg_link->cgroup;
	if (!cgrp) {
		ret = -ENOLINK;
		goto out;
	}
	if (old_prog && link->prog != old_prog) {
		ret = -EPERM;
		goto out;
	}
	// The slot comes from the new program's hook. A security-hook program for another hook leads
	// to a different slot, where this link has no entry, and ends in -ENOENT.
	atype = (enum cgroup_bpf_attach_type)bpf_cgroup_atype_find(cg_link->type, new_prog->aux->attach_btf_id);
	if (atype < 0) {
		ret = -EINVAL;
		goto out;
	}
	if (link->prog->type != new_prog->type) {
		ret = -EINVAL;
		goto out;
	}
	hlist_for_each_entry(pl, &cgrp->bpf.progs[atype], node) {
		if (pl->link == cg_link) {
			found = true;
			break;
		}
	}
	if (!found) {
		ret = -ENOENT;
		goto out;
	}
	/* The entry's storages belong to the old program's maps. */
	if (link->prog->aux->cgroup_storage[0] != new_prog->aux->cgroup_storage[0] ||
	    link->prog->aux->cgroup_storage[1] != new_prog->aux->cgroup_storage[1]) {
		ret = -EINVAL;
		goto out;
	}
	cgrp->bpf.revisions[atype]++;
	// The link now owns new_prog, and the list entry follows by itself because it reads its
	// program through the link.
	old_prog = xchg(&link->prog, new_prog);
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = container_of(css, struct cgroup, self);
		int pos;

		if (!bpf_is_live(desc))
			continue;
		pos = effective_prog_pos(desc, atype, pl);
		// Links attach in multiple mode, and levels in that mode are not passed over, so each live
		// descendant should have the entry in its array.
		if (WARN_ON_ONCE(pos < 0))
			continue;
		// A single pointer store: a runner reading the array meanwhile gets the old program or the
		// new one.
		WRITE_ONCE(effective_array(desc, atype)->items[pos].prog, new_prog);
	}
	// Dropped only after every live array names the new program.
	bpf_prog_put(old_prog);
out:
	mutex_unlock(&cgroup_mutex);
	return ret;
}

static void cgroup_link_info(const struct bpf_link *link, u64 *cg_id, u32 *type)
{
	const struct bpf_cgroup_link *cg_link = container_of(link, struct bpf_cgroup_link, link);

	// The lock keeps the group from being let go between the test and the read. A link without a
	// group reports id 0.
	mutex_lock(&cgroup_mutex);
	*cg_id = cg_link->cgroup ? cgroup_id(cg_link->cgroup) : 0;
	*type = cg_link->type;
	mutex_unlock(&cgroup_mutex);
}

static void bpf_cgroup_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	u64 cg_id;
	u32 type;

	cgroup_link_info(link, &cg_id, &type);
	seq_printf(seq, "cgroup_id:\t%llu\nattach_type:\t%d\n", (unsigned long long)cg_id, (int)type);
}

static int bpf_cgroup_link_fill_link_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	u64 cg_id;
	u32 type;

	cgroup_link_info(link, &cg_id, &type);
	info->cgroup.cgroup_id = cg_id;
	info->cgroup.attach_type = type;
	return 0;
}

static const struct bpf_link_ops bpf_cgroup_link_lops = {
	.release = bpf_cgroup_link_release,
	.dealloc = bpf_cgroup_link_dealloc,
	.detach = bpf_cgroup_link_detach,
	.update_prog = cgroup_bpf_replace,
	.show_fdinfo = bpf_cgroup_link_show_fdinfo,
	.fill_link_info = bpf_cgroup_link_fill_link_info,
};

// What a link's creator may ask for: position, neighbour and pre-order. The mode is not a choice,
// since links attach in multiple mode, and BPF_F_REPLACE is refused.
#define BPF_F_LINK_ATTACH_MASK (BPF_F_ID | BPF_F_BEFORE | BPF_F_AFTER | BPF_F_PREORDER | BPF_F_LINK)

extern "C" int cgroup_bpf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_link_primer link_primer;
	struct bpf_cgroup_link *link;
	struct cgroup *cgrp;
	int err;

	if (attr->link_create.flags & ~BPF_F_LINK_ATTACH_MASK)
		return -EINVAL;
	cgrp = cgroup_get_from_fd(attr->link_create.target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	link = (struct bpf_cgroup_link *)kzalloc(sizeof(*link), GFP_USER);
	if (!link) {
		err = -ENOMEM;
		goto out_put_cgroup;
	}
	bpf_link_init(&link->link, BPF_LINK_TYPE_CGROUP, &bpf_cgroup_link_lops, prog);
	// The link takes over the reference from the descriptor lookup, so no second one is taken.
	link->cgroup = cgrp;
	link->type = (enum bpf_attach_type)attr->link_create.attach_type;

	// The steps that can fail come before the attach, so a link that was attached needs no
	// undoing. If this one fails nothing else knows the link, and a plain kfree is enough.
	err = bpf_link_prime(&link->link, &link_primer);
	if (err) {
		kfree(link);
		goto out_put_cgroup;
	}
	mutex_lock(&cgroup_mutex);
	err = __cgroup_bpf_attach(cgrp, nullptr, nullptr, link, link->type,
				  BPF_F_ALLOW_MULTI | attr->link_create.flags, attr->link_create.cgroup.relative_fd,
				  attr->link_create.cgroup.expected_revision);
	mutex_unlock(&cgroup_mutex);
	if (err) {
		/* The link never ran: its release finds no group. */
		link->cgroup = nullptr;
		// Once primed, the link must be torn down through this call and not by kfree. With its
		// group cleared, the reference is dropped once, at the label below.
		bpf_link_cleanup(&link_primer);
		goto out_put_cgroup;
	}
	/* The link keeps the group's reference. */
	return bpf_link_settle(&link_primer);

out_put_cgroup:
	cgroup_put(cgrp);
	return err;
}

