// Describing and listing mounts by their unique IDs: statmount and
// listmount, and the path helper they share with the /proc mount tables.
//
// Both calls read a mount tree only under namespace_sem held for reading
// and copy to user memory after releasing it. statmount collects its
// strings in a buffer allocated before the lock is taken; when they do not
// fit, the whole call is repeated with a buffer twice as big rather than
// growing it under the lock. The namespace is held by a passive reference
// for the length of a call: one being torn down may have an empty tree,
// which both calls report as -ENOENT.
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/kdev_t.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string_helpers.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mount.h>

#include "mount.h"
#include "nsops_internal.h"

/* Unique mount IDs are handed out above this value. */
static constexpr u64 MNT_UNIQUE_ID_OFFSET = 1ULL << 31;
/* The largest ID array listmount fills in one call. */
static constexpr size_t LISTMOUNT_MAX = 1000000;
/* The string items of statmount's mask. */
static constexpr u64 STATMOUNT_STRING_REQ =
	STATMOUNT_MNT_ROOT | STATMOUNT_MNT_POINT | STATMOUNT_FS_TYPE | STATMOUNT_MNT_OPTS;
static constexpr size_t STATMOUNT_FIRST_SEQ_SIZE = 3 * PAGE_SIZE;
/* The last attempt has a string buffer of 3 * 4 KiB * 2^17 = 1.5 GiB. */
static constexpr int STATMOUNT_ATTEMPTS = 18;

static_assert(sizeof(struct statmount) == 512);
static_assert(sizeof(struct mnt_id_req) == MNT_ID_REQ_SIZE_VER1);

/* The working record of one statmount attempt. */
struct kstatmount {
	struct statmount __user *buf;
	size_t bufsize;
	struct vfsmount *mnt;
	u64 mask;
	struct path root; /* paths are relative to it, reachability is tested from it */
	struct seq_file seq; /* collects the string area */
	struct statmount sm; /* last: the record ends in the string area */
};

static inline bool string_area_full(const struct seq_file *seq) { return seq->count == seq->size; }

static struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static bool mnt_ns_empty(const struct mnt_namespace *ns) { return RB_EMPTY_ROOT(&ns->mounts); }

/* ---- finding mounts by ID; the caller holds namespace_sem ---- */

/* The first mount with an ID at or above mnt_id, or with Reverse the last
 * one at or below it. */
template <bool Reverse> static struct mount *mnt_find_id(struct mnt_namespace *ns, u64 mnt_id)
{
	struct rb_node *node = ns->mounts.rb_node;
	struct mount *ret = nullptr;

	while (node) {
		struct mount *m = rb_entry(node, struct mount, mnt_node);
		bool candidate = Reverse ? mnt_id >= m->mnt_id_unique : mnt_id <= m->mnt_id_unique;

		if (candidate) {
			ret = m;
			if (mnt_id == m->mnt_id_unique)
				break;
		}
		/* Past a candidate, look for a closer one on its inner side. */
		node = candidate == Reverse ? node->rb_right : node->rb_left;
	}
	return ret;
}

struct mount *mnt_find_id_at(struct mnt_namespace *ns, u64 mnt_id) { return mnt_find_id<false>(ns, mnt_id); }

static struct mount *mnt_find_id_at_reverse(struct mnt_namespace *ns, u64 mnt_id)
{
	return mnt_find_id<true>(ns, mnt_id);
}

static struct mount *lookup_mnt_in_ns(u64 mnt_id, struct mnt_namespace *ns)
{
	struct mount *m = mnt_find_id_at(ns, mnt_id);

	return m && m->mnt_id_unique == mnt_id ? m : nullptr;
}

static struct mount *node_to_mount(struct rb_node *node)
{
	return node ? rb_entry(node, struct mount, mnt_node) : nullptr;
}

extern "C" {

int show_path(struct seq_file *m, struct dentry *root)
{
	if (root->d_sb->s_op->show_path)
		return root->d_sb->s_op->show_path(m, root);
	seq_dentry(m, root, " \t\n\\");
	return 0;
}

/* ---- the request and the namespace it names ---- */

int copy_mnt_id_req(const struct mnt_id_req __user *req, struct mnt_id_req *kreq)
{
	u32 usize;
	int ret;

	if (get_user(usize, (u32 __user *)&req->size))
		return -EFAULT;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < MNT_ID_REQ_SIZE_VER0)
		return -EINVAL;
	memset(kreq, 0, sizeof(*kreq));
	ret = copy_struct_from_user(kreq, sizeof(*kreq), req, usize);
	if (ret)
		return ret;
	if (kreq->mnt_ns_fd && kreq->mnt_ns_id)
		return -EINVAL;
	if (kreq->mnt_id <= MNT_UNIQUE_ID_OFFSET)
		return -EINVAL;
	return 0;
}

struct mnt_namespace *grab_requested_mnt_ns(const struct mnt_id_req *kreq)
{
	struct mnt_namespace *mnt_ns;

	if (kreq->mnt_ns_id) {
		mnt_ns = lookup_mnt_ns(kreq->mnt_ns_id);
		return mnt_ns ? mnt_ns : (struct mnt_namespace *)ERR_PTR(-ENOENT);
	}
	if (kreq->mnt_ns_fd) {
		struct fd f = fdget(kreq->mnt_ns_fd);
		struct ns_common *ns;

		if (fd_empty(f))
			return (struct mnt_namespace *)ERR_PTR(-EBADF);
		if (!proc_ns_file(fd_file(f))) {
			fdput(f);
			return (struct mnt_namespace *)ERR_PTR(-EINVAL);
		}
		ns = get_proc_ns(file_inode(fd_file(f)));
		if (ns->ops->type != CL_NEW_MNT_NS) {
			fdput(f);
			return (struct mnt_namespace *)ERR_PTR(-EINVAL);
		}
		mnt_ns = to_mnt_ns(ns);
		refcount_inc(&mnt_ns->passive);
		fdput(f);
		return mnt_ns;
	}
	mnt_ns = current->nsproxy->mnt_ns;
	refcount_inc(&mnt_ns->passive);
	return mnt_ns;
}

/* Caller holds namespace_sem. */
int grab_requested_root(struct mnt_namespace *ns, struct path *root)
{
	if (ns == current->nsproxy->mnt_ns) {
		get_fs_root(current->fs, root);
		return 0;
	}
	if (mnt_ns_empty(ns))
		return -ENOENT;
	/* Another namespace is seen from the first mount on its root. */
	for (struct rb_node *node = rb_first(&ns->mounts); node; node = rb_next(node)) {
		struct mount *child = rb_entry(node, struct mount, mnt_node);

		if (child->mnt_parent == ns->root) {
			root->mnt = mntget(&child->mnt);
			root->dentry = dget(child->mnt.mnt_root);
			return 0;
		}
	}
	return -ENOENT;
}

} // extern "C"

/* A namespace named by ID that is not the caller's own needs its
 * administrator. */
static bool may_inspect_ns(const struct mnt_id_req *kreq, struct mnt_namespace *ns)
{
	return !kreq->mnt_ns_id || ns == current->nsproxy->mnt_ns ||
	       ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN);
}

/* ---- statmount ---- */

static u64 mnt_to_attr_flags(struct vfsmount *mnt)
{
	unsigned int mnt_flags = READ_ONCE(mnt->mnt_flags);
	u64 attr = 0;

	if (mnt_flags & MNT_READONLY)
		attr |= MOUNT_ATTR_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		attr |= MOUNT_ATTR_NOSUID;
	if (mnt_flags & MNT_NODEV)
		attr |= MOUNT_ATTR_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		attr |= MOUNT_ATTR_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		attr |= MOUNT_ATTR_NOATIME;
	else if (!(mnt_flags & MNT_RELATIME))
		attr |= MOUNT_ATTR_STRICTATIME;
	if (mnt_flags & MNT_NODIRATIME)
		attr |= MOUNT_ATTR_NODIRATIME;
	if (mnt_idmap(mnt) != &nop_mnt_idmap)
		attr |= MOUNT_ATTR_IDMAP;
	if (mnt_flags & MNT_NOSYMFOLLOW)
		attr |= MOUNT_ATTR_NOSYMFOLLOW;
	return attr;
}

static u64 mnt_to_propagation_flags(struct mount *m)
{
	u64 propagation = 0;

	if (IS_MNT_SHARED(m))
		propagation |= MS_SHARED;
	if (IS_MNT_SLAVE(m))
		propagation |= MS_SLAVE;
	if (IS_MNT_UNBINDABLE(m))
		propagation |= MS_UNBINDABLE;
	if (!propagation)
		propagation |= MS_PRIVATE;
	return propagation;
}

static void statmount_sb_basic(struct kstatmount *s)
{
	struct super_block *sb = s->mnt->mnt_sb;

	s->sm.mask |= STATMOUNT_SB_BASIC;
	s->sm.sb_dev_major = MAJOR(sb->s_dev);
	s->sm.sb_dev_minor = MINOR(sb->s_dev);
	s->sm.sb_magic = sb->s_magic;
	s->sm.sb_flags = sb->s_flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_LAZYTIME);
}

static void statmount_mnt_basic(struct kstatmount *s)
{
	struct mount *m = real_mount(s->mnt);

	s->sm.mask |= STATMOUNT_MNT_BASIC;
	s->sm.mnt_id = m->mnt_id_unique;
	s->sm.mnt_parent_id = m->mnt_parent->mnt_id_unique;
	s->sm.mnt_id_old = m->mnt_id;
	s->sm.mnt_parent_id_old = m->mnt_parent->mnt_id;
	s->sm.mnt_attr = mnt_to_attr_flags(&m->mnt);
	s->sm.mnt_propagation = mnt_to_propagation_flags(m);
	s->sm.mnt_peer_group = IS_MNT_SHARED(m) ? m->mnt_group_id : 0;
	s->sm.mnt_master = IS_MNT_SLAVE(m) ? m->mnt_master->mnt_group_id : 0;
}

/* Seen from the caller's own root, whichever namespace is described. */
static void statmount_propagate_from(struct kstatmount *s, const struct path *caller_root)
{
	struct mount *m = real_mount(s->mnt);

	s->sm.mask |= STATMOUNT_PROPAGATE_FROM;
	s->sm.propagate_from = IS_MNT_SLAVE(m) ? get_dominating_id(m, caller_root) : 0;
}

static int statmount_mnt_root(struct kstatmount *s, struct seq_file *seq)
{
	size_t start = seq->count;
	int ret = show_path(seq, s->mnt->mnt_root);

	if (ret)
		return ret;
	if (string_area_full(seq))
		return -EAGAIN;
	/* The helper escapes for the text tables; programs get the bytes. */
	seq->buf[seq->count] = '\0';
	seq->count = start + string_unescape(seq->buf + start, seq->buf + start, 0, UNESCAPE_OCTAL);
	return 0;
}

static int statmount_mnt_point(struct kstatmount *s, struct seq_file *seq)
{
	struct path mnt_path = {.mnt = s->mnt, .dentry = s->mnt->mnt_root};
	int err = seq_path_root(seq, &mnt_path, &s->root, "");

	/* A mount point outside the root is described by an empty string. */
	return err == SEQ_SKIP ? 0 : err;
}

static int statmount_mnt_opts(struct kstatmount *s, struct seq_file *seq)
{
	struct vfsmount *mnt = s->mnt;
	struct super_block *sb = mnt->mnt_sb;
	size_t start = seq->count;
	int err;

	err = security_sb_show_options(seq, sb);
	if (err)
		return err;
	if (sb->s_op->show_options) {
		err = sb->s_op->show_options(seq, mnt->mnt_root);
		if (err)
			return err;
	}
	if (string_area_full(seq))
		return -EAGAIN;
	if (seq->count == start)
		return 0;
	/* Each option was written with a leading comma: drop the first. */
	memmove(seq->buf + start, seq->buf + start + 1, seq->count - start - 1);
	seq->count--;
	return 0;
}

extern "C" int statmount_string(struct kstatmount *s, u64 flag)
{
	struct seq_file *seq = &s->seq;
	struct statmount *sm = &s->sm;
	u32 *offp;
	size_t start, kbufsize;
	int ret;

	/* Offset 0 is the empty string that unrequested items point at. */
	if (!seq->count)
		seq_putc(seq, 0);
	start = seq->count;

	switch (flag) {
	case STATMOUNT_FS_TYPE:
		offp = &sm->fs_type;
		seq_puts(seq, s->mnt->mnt_sb->s_type->name);
		ret = 0;
		break;
	case STATMOUNT_MNT_ROOT:
		offp = &sm->mnt_root;
		ret = statmount_mnt_root(s, seq);
		break;
	case STATMOUNT_MNT_POINT:
		offp = &sm->mnt_point;
		ret = statmount_mnt_point(s, seq);
		break;
	case STATMOUNT_MNT_OPTS:
		offp = &sm->mnt_opts;
		ret = statmount_mnt_opts(s, seq);
		break;
	default:
		WARN_ON_ONCE(true);
		return -EINVAL;
	}

	if (__builtin_add_overflow(sizeof(*sm), seq->count, &kbufsize))
		return -EOVERFLOW;
	if (kbufsize >= s->bufsize)
		return -EOVERFLOW;
	if (string_area_full(seq))
		return -EAGAIN;
	if (ret)
		return ret;
	seq->buf[seq->count++] = '\0';
	*offp = (u32)start;
	sm->mask |= flag;
	return 0;
}

/* Fills the record; the caller holds namespace_sem for reading. The root
 * is taken into s->root, which the caller puts after the lock. */
static int do_statmount(struct kstatmount *s, u64 mnt_id, u64 mnt_ns_id, struct mnt_namespace *ns,
			const struct path *caller_root)
{
	static constexpr u64 string_items[] = {STATMOUNT_FS_TYPE, STATMOUNT_MNT_ROOT, STATMOUNT_MNT_POINT,
					       STATMOUNT_MNT_OPTS};
	struct mount *m;
	int err;

	/* A namespace found by ID may be on its way out. */
	if (mnt_ns_id && mnt_ns_empty(ns))
		return -ENOENT;
	m = lookup_mnt_in_ns(mnt_id, ns);
	if (!m)
		return -ENOENT;
	s->mnt = &m->mnt;

	err = grab_requested_root(ns, &s->root);
	if (err)
		return err;
	/* Mounts hidden below the root are for the namespace's administrator. */
	if (!is_path_reachable(m, m->mnt.mnt_root, &s->root) && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	err = security_sb_statfs(m->mnt.mnt_root);
	if (err)
		return err;

	if (s->mask & STATMOUNT_SB_BASIC)
		statmount_sb_basic(s);
	if (s->mask & STATMOUNT_MNT_BASIC)
		statmount_mnt_basic(s);
	if (s->mask & STATMOUNT_PROPAGATE_FROM)
		statmount_propagate_from(s, caller_root);
	for (u64 item : string_items) {
		if (s->mask & item) {
			err = statmount_string(s, item);
			if (err)
				return err;
		}
	}
	if (s->mask & STATMOUNT_MNT_NS_ID) {
		s->sm.mask |= STATMOUNT_MNT_NS_ID;
		s->sm.mnt_ns_id = ns->seq;
	}
	return 0;
}

static int prepare_kstatmount(struct kstatmount *ks, const struct mnt_id_req *kreq, struct statmount __user *buf,
			      size_t bufsize, size_t seq_size)
{
	if (!access_ok(buf, bufsize))
		return -EFAULT;
	memset(ks, 0, sizeof(*ks));
	ks->mask = kreq->param;
	ks->buf = buf;
	ks->bufsize = bufsize;
	if (ks->mask & STATMOUNT_STRING_REQ) {
		/* A buffer of the fixed part alone has no room for strings. */
		if (bufsize == sizeof(ks->sm))
			return -EOVERFLOW;
		ks->seq.buf = (char *)kvmalloc(seq_size, GFP_KERNEL_ACCOUNT);
		if (!ks->seq.buf)
			return -ENOMEM;
		ks->seq.size = seq_size;
	}
	return 0;
}

static int copy_statmount_to_user(struct kstatmount *s)
{
	struct statmount *sm = &s->sm;
	struct seq_file *seq = &s->seq;
	size_t copysize = min(s->bufsize, sizeof(*sm));

	if (seq->count && copy_to_user(s->buf->str, seq->buf, seq->count))
		return -EFAULT;
	sm->size = (u32)(copysize + seq->count);
	if (copy_to_user(s->buf, sm, copysize))
		return -EFAULT;
	return 0;
}

static long do_sys_statmount(const struct mnt_id_req __user *req, struct statmount __user *buf, size_t bufsize,
			     unsigned int flags)
{
	struct mnt_namespace *ns;
	struct kstatmount *ks;
	struct mnt_id_req kreq;
	struct path caller_root;
	size_t seq_size = STATMOUNT_FIRST_SEQ_SIZE;
	int ret;

	if (flags)
		return -EINVAL;
	ret = copy_mnt_id_req(req, &kreq);
	if (ret)
		return ret;
	ns = grab_requested_mnt_ns(&kreq);
	if (IS_ERR(ns))
		return PTR_ERR(ns);
	if (!may_inspect_ns(&kreq, ns)) {
		ret = -EPERM;
		goto out_ns;
	}
	ks = (struct kstatmount *)kmalloc(sizeof(*ks), GFP_KERNEL_ACCOUNT);
	if (!ks) {
		ret = -ENOMEM;
		goto out_ns;
	}
	get_fs_root(current->fs, &caller_root);

	for (int attempt = 0; attempt < STATMOUNT_ATTEMPTS; attempt++, seq_size *= 2) {
		ret = prepare_kstatmount(ks, &kreq, buf, bufsize, seq_size);
		if (ret)
			break;
		down_read(&namespace_sem);
		ret = do_statmount(ks, kreq.mnt_id, kreq.mnt_ns_id, ns, &caller_root);
		up_read(&namespace_sem);
		if (ks->root.mnt)
			path_put(&ks->root);
		if (!ret)
			ret = copy_statmount_to_user(ks);
		kvfree(ks->seq.buf);
		if (ret != -EAGAIN)
			break;
	}

	path_put(&caller_root);
	kfree(ks);
out_ns:
	mnt_ns_release(ns);
	return ret;
}

/* ---- listmount ---- */

/* Stores up to nr IDs of the mounts below mnt_parent_id after
 * last_mnt_id; the number stored or an error. The caller holds
 * namespace_sem for reading and puts *root after releasing it. */
static ssize_t do_listmount(struct mnt_namespace *ns, u64 mnt_parent_id, u64 last_mnt_id, u64 *mnt_ids,
			    size_t nr_mnt_ids, bool reverse, struct path *root)
{
	struct path orig;
	struct mount *r, *first;
	size_t count = 0;
	int err;

	err = grab_requested_root(ns, root);
	if (err)
		return err;
	if (mnt_parent_id == LSMT_ROOT) {
		orig = *root;
	} else {
		struct mount *m = lookup_mnt_in_ns(mnt_parent_id, ns);

		if (!m)
			return -ENOENT;
		orig.mnt = &m->mnt;
		orig.dentry = m->mnt.mnt_root;
	}
	if (!is_path_reachable(real_mount(orig.mnt), orig.dentry, root) &&
	    !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	err = security_sb_statfs(orig.dentry);
	if (err)
		return err;

	if (!last_mnt_id)
		first = node_to_mount(reverse ? rb_last(&ns->mounts) : rb_first(&ns->mounts));
	else if (reverse)
		first = mnt_find_id_at_reverse(ns, last_mnt_id - 1);
	else
		first = mnt_find_id_at(ns, last_mnt_id + 1);

	for (r = first; r && count < nr_mnt_ids;
	     r = node_to_mount(reverse ? rb_prev(&r->mnt_node) : rb_next(&r->mnt_node))) {
		if (&r->mnt == orig.mnt)
			continue;
		if (!is_path_reachable(r, r->mnt.mnt_root, &orig))
			continue;
		mnt_ids[count++] = r->mnt_id_unique;
	}
	return (ssize_t)count;
}

static long do_sys_listmount(const struct mnt_id_req __user *req, u64 __user *mnt_ids, size_t nr_mnt_ids,
			     unsigned int flags)
{
	struct mnt_namespace *ns;
	struct mnt_id_req kreq;
	struct path root = {};
	u64 *kmnt_ids;
	ssize_t ret;

	if (flags & ~LISTMOUNT_REVERSE)
		return -EINVAL;
	if (nr_mnt_ids > LISTMOUNT_MAX)
		return -EOVERFLOW;
	if (!access_ok(mnt_ids, nr_mnt_ids * sizeof(*mnt_ids)))
		return -EFAULT;
	ret = copy_mnt_id_req(req, &kreq);
	if (ret)
		return ret;
	if (kreq.param && kreq.param <= MNT_UNIQUE_ID_OFFSET)
		return -EINVAL;

	/* At least one slot, so that an empty array needs no special case. */
	kmnt_ids = (u64 *)kvmalloc_array(nr_mnt_ids ? nr_mnt_ids : 1, sizeof(*kmnt_ids), GFP_KERNEL_ACCOUNT);
	if (!kmnt_ids)
		return -ENOMEM;
	ns = grab_requested_mnt_ns(&kreq);
	if (IS_ERR(ns)) {
		ret = PTR_ERR(ns);
		goto out_free;
	}
	if (!may_inspect_ns(&kreq, ns)) {
		ret = -ENOENT;
		goto out_ns;
	}

	down_read(&namespace_sem);
	ret = do_listmount(ns, kreq.mnt_id, kreq.param, kmnt_ids, nr_mnt_ids, flags & LISTMOUNT_REVERSE, &root);
	up_read(&namespace_sem);
	if (root.mnt)
		path_put(&root);
	if (ret > 0 && copy_to_user(mnt_ids, kmnt_ids, (size_t)ret * sizeof(*mnt_ids)))
		ret = -EFAULT;
out_ns:
	mnt_ns_release(ns);
out_free:
	kvfree(kmnt_ids);
	return ret;
}

SYSCALL_DEFINE4(statmount, const struct mnt_id_req __user *, req, struct statmount __user *, buf, size_t,
		bufsize, unsigned int, flags)
{
	return do_sys_statmount(req, buf, bufsize, flags);
}

SYSCALL_DEFINE4(listmount, const struct mnt_id_req __user *, req, u64 __user *, mnt_ids, size_t, nr_mnt_ids,
		unsigned int, flags)
{
	return do_sys_listmount(req, mnt_ids, nr_mnt_ids, flags);
}
