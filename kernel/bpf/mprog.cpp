/* Several programs at one attach point, in the order their managers
 * chose: positions are named by a program or link to stand before or
 * after, or to replace; a revision lets a manager see that its view is
 * stale. Insertions and removals are prepared in the spare entry, so the
 * published one never changes under the fast path. */
#include <korvu/bpf_mprog.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/uaccess.h>

/* The program or link a request names relative to, with a reference;
 * empty when it names none. */
static int bpf_mprog_tuple_relative(struct bpf_tuple *tuple, u32 id_or_fd, u32 flags, enum bpf_prog_type type)
{
	bool id = flags & BPF_F_ID;

	memset(tuple, 0, sizeof(*tuple));
	if (flags & BPF_F_LINK) {
		struct bpf_link *link;

		if (!id && !id_or_fd)
			return -EINVAL;
		link = id ? bpf_link_by_id(id_or_fd) : bpf_link_get_from_fd(id_or_fd);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
		if (type && link->prog->type != type) {
			bpf_link_put(link);
			return -EINVAL;
		}
		tuple->link = link;
		tuple->prog = link->prog;
		return 0;
	}
	if (!id && !id_or_fd)
		return 0;
	struct bpf_prog *prog = id ? bpf_prog_by_id(id_or_fd) : bpf_prog_get(id_or_fd);

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (type && prog->type != type) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	tuple->prog = prog;
	return 0;
}

static void bpf_mprog_tuple_put(struct bpf_tuple *tuple)
{
	if (tuple->link)
		bpf_link_put(tuple->link);
	else if (tuple->prog)
		bpf_prog_put(tuple->prog);
}

static const struct bpf_mprog_cp *cp_at(const struct bpf_mprog_entry *entry, u32 i)
{
	return &entry->parent->cp_items[i];
}

/* The position of the tuple's program itself. */
static int bpf_mprog_pos_exact(const struct bpf_mprog_entry *entry, const struct bpf_tuple *tuple)
{
	for (u32 i = 0; i < bpf_mprog_total(entry); i++) {
		if (entry->fp_items[i].prog != tuple->prog)
			continue;
		return cp_at(entry, i)->link == tuple->link ? (int)i : -EBUSY;
	}
	return -ENOENT;
}

/* The gap in front of (before) or behind (after) the tuple: -1 is the
 * front and the total the end when the tuple names nothing. */
static int bpf_mprog_pos_relative(const struct bpf_mprog_entry *entry, const struct bpf_tuple *tuple, bool before)
{
	for (u32 i = 0; i < bpf_mprog_total(entry); i++) {
		if (entry->fp_items[i].prog != tuple->prog || (tuple->link && cp_at(entry, i)->link != tuple->link))
			continue;
		return before ? (int)i - 1 : (int)i + 1;
	}
	if (tuple->prog)
		return -ENOENT;
	return before ? -1 : (int)bpf_mprog_total(entry);
}

/* Before and after (and the replaced slot) must name one place. */
static int bpf_mprog_position(const struct bpf_mprog_entry *entry, const struct bpf_tuple *rtuple, u32 flags,
			      int *idx)
{
	int tidx;

	if (flags & BPF_F_BEFORE) {
		tidx = bpf_mprog_pos_relative(entry, rtuple, true);
		if (tidx < -1)
			return tidx;
		if (*idx >= -1 && tidx != *idx)
			return -ERANGE;
		*idx = tidx;
	}
	if (flags & BPF_F_AFTER) {
		tidx = bpf_mprog_pos_relative(entry, rtuple, false);
		if (tidx < 0)
			return tidx;
		if (*idx >= -1 && tidx != *idx)
			return -ERANGE;
		*idx = tidx;
	}
	return 0;
}

/* No position computed yet. */
#define IDX_UNSET (-2)

static void bpf_mprog_write(struct bpf_mprog_entry *entry, u32 idx, const struct bpf_tuple *tuple)
{
	WRITE_ONCE(entry->fp_items[idx].prog, tuple->prog);
	entry->parent->cp_items[idx].link = tuple->link;
}

extern "C" int bpf_mprog_attach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
				struct bpf_prog *prog_new, struct bpf_link *link, struct bpf_prog *prog_old, u32 flags,
				u32 id_or_fd, u64 revision)
{
	struct bpf_tuple rtuple, ntuple = {prog_new, link}, otuple = {prog_old, link};
	int ret, idx = IDX_UNSET;
	u32 total = bpf_mprog_total(entry);

	if (revision && revision != bpf_mprog_revision(entry))
		return -ESTALE;
	if (bpf_mprog_exists(entry, prog_new))
		return -EEXIST;
	ret = bpf_mprog_tuple_relative(&rtuple, id_or_fd, flags & ~BPF_F_REPLACE, prog_new->type);
	if (ret)
		return ret;
	if (flags & BPF_F_REPLACE) {
		idx = bpf_mprog_pos_exact(entry, &otuple);
		if (idx < 0) {
			ret = idx;
			goto out;
		}
	} else if (total == MAX_BPF_MPROG_CNT) {
		ret = -ERANGE;
		goto out;
	}
	ret = bpf_mprog_position(entry, &rtuple, flags, &idx);
	if (ret)
		goto out;
	if (idx == IDX_UNSET) {
		if (rtuple.prog || flags) {
			ret = -EINVAL;
			goto out;
		}
		idx = (int)total;
		flags = BPF_F_AFTER;
	}
	if (idx >= MAX_BPF_MPROG_CNT) {
		ret = -ERANGE;
		goto out;
	}
	if (flags & BPF_F_REPLACE) {
		/* In place: the fast path sees the new program at once. */
		bpf_mprog_write(entry, (u32)idx, &ntuple);
		if (!ntuple.link)
			bpf_prog_put(prog_old);
		*entry_new = entry;
	} else {
		struct bpf_mprog_entry *peer = bpf_mprog_peer(entry);

		bpf_mprog_entry_copy(peer, entry);
		if ((u32)idx != total) {
			/* Before names the slot in front of the gap. */
			if (flags & BPF_F_BEFORE)
				idx++;
			memmove(peer->fp_items + idx + 1, peer->fp_items + idx,
				sizeof(peer->fp_items[0]) * (total - (u32)idx));
			memmove(entry->parent->cp_items + idx + 1, entry->parent->cp_items + idx,
				sizeof(entry->parent->cp_items[0]) * (total - (u32)idx));
		}
		bpf_mprog_write(peer, (u32)idx, &ntuple);
		entry->parent->count++;
		*entry_new = peer;
	}
out:
	bpf_mprog_tuple_put(&rtuple);
	return ret;
}

extern "C" int bpf_mprog_detach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
				struct bpf_prog *prog, struct bpf_link *link, u32 flags, u32 id_or_fd, u64 revision)
{
	struct bpf_tuple rtuple, dtuple = {prog, link};
	struct bpf_mprog_entry *peer;
	u32 total = bpf_mprog_total(entry);
	int ret, idx = IDX_UNSET;

	if (flags & BPF_F_REPLACE)
		return -EINVAL;
	if (revision && revision != bpf_mprog_revision(entry))
		return -ESTALE;
	if (!total)
		return -ENOENT;
	ret = bpf_mprog_tuple_relative(&rtuple, id_or_fd, flags,
				       prog ? prog->type : (enum bpf_prog_type)BPF_PROG_TYPE_UNSPEC);
	if (ret)
		return ret;
	if (prog) {
		idx = bpf_mprog_pos_exact(entry, &dtuple);
		if (idx < 0) {
			ret = idx;
			goto out;
		}
	}
	ret = bpf_mprog_position(entry, &rtuple, flags, &idx);
	if (ret)
		goto out;
	if (idx == IDX_UNSET) {
		if (rtuple.prog || flags) {
			ret = -EINVAL;
			goto out;
		}
		idx = (int)total - 1;
	}
	if (idx == -1)
		idx = 0;
	else if ((u32)idx == total)
		idx = (int)total - 1;
	if (idx < 0 || (u32)idx >= total) {
		ret = -ERANGE;
		goto out;
	}
	/* A program a link attached goes only with its link. */
	if (cp_at(entry, (u32)idx)->link && !link) {
		ret = -EBUSY;
		goto out;
	}
	WARN_ON_ONCE(prog && entry->fp_items[idx].prog != prog);
	WARN_ON_ONCE(link && cp_at(entry, (u32)idx)->link != link);
	dtuple.prog = entry->fp_items[idx].prog;
	dtuple.link = cp_at(entry, (u32)idx)->link;

	peer = bpf_mprog_peer(entry);
	bpf_mprog_entry_copy(peer, entry);
	memmove(peer->fp_items + idx, peer->fp_items + idx + 1,
		sizeof(peer->fp_items[0]) * (MAX_BPF_MPROG_SLOTS - 1 - (u32)idx));
	peer->fp_items[MAX_BPF_MPROG_SLOTS - 1].prog = nullptr;
	memmove(entry->parent->cp_items + idx, entry->parent->cp_items + idx + 1,
		sizeof(entry->parent->cp_items[0]) * (MAX_BPF_MPROG_SLOTS - 1 - (u32)idx));
	entry->parent->cp_items[MAX_BPF_MPROG_SLOTS - 1].link = nullptr;
	entry->parent->count--;
	/* A directly attached program is let go once no reader can see it. */
	if (!dtuple.link) {
		WARN_ON_ONCE(entry->parent->ref);
		entry->parent->ref = dtuple.prog;
	}
	*entry_new = peer;
out:
	bpf_mprog_tuple_put(&rtuple);
	return ret;
}

extern "C" int bpf_mprog_query(const union bpf_attr *attr, union bpf_attr __user *uattr,
			       struct bpf_mprog_entry *entry)
{
	u32 __user *prog_ids = (u32 __user *)(unsigned long)attr->query.prog_ids;
	u32 __user *prog_flags = (u32 __user *)(unsigned long)attr->query.prog_attach_flags;
	u32 __user *link_ids = (u32 __user *)(unsigned long)attr->query.link_ids;
	u32 __user *link_flags = (u32 __user *)(unsigned long)attr->query.link_attach_flags;
	u32 zero = 0, count = 0, total;
	u64 revision = 1;
	int ret = 0;

	if (attr->query.query_flags || attr->query.attach_flags)
		return -EINVAL;
	if (entry) {
		revision = bpf_mprog_revision(entry);
		count = bpf_mprog_total(entry);
	}
	if (copy_to_user(&uattr->query.attach_flags, &zero, sizeof(zero)) ||
	    copy_to_user(&uattr->query.revision, &revision, sizeof(revision)) ||
	    copy_to_user(&uattr->query.count, &count, sizeof(count)))
		return -EFAULT;
	if (!attr->query.count || !prog_ids || !count)
		return 0;
	total = count;
	if (attr->query.count < count) {
		total = attr->query.count;
		ret = -ENOSPC;
	}
	for (u32 i = 0; i < total && i < MAX_BPF_MPROG_CNT && entry->fp_items[i].prog; i++) {
		const struct bpf_link *link = cp_at(entry, i)->link;
		u32 id = entry->fp_items[i].prog->aux->id, lid = link ? link->id : 0;

		if (copy_to_user(prog_ids + i, &id, sizeof(id)))
			return -EFAULT;
		if (prog_flags && copy_to_user(prog_flags + i, &zero, sizeof(zero)))
			return -EFAULT;
		if (link_ids && copy_to_user(link_ids + i, &lid, sizeof(lid)))
			return -EFAULT;
		if (link_flags && copy_to_user(link_flags + i, &zero, sizeof(zero)))
			return -EFAULT;
	}
	return ret;
}
