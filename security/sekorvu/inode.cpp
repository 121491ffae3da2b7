// Superblock and inode labels: how a file system's inodes get their SIDs
// (stored attribute, path table, creator, mount point), the set-up that
// waits for the first policy, and the hooks on inode operations.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/gfp.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/kernel.h>
#include <korvu/kernfs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>
#include <uapi/korvu/quota.h>

#include "include/avc.h"
#include "include/objsec.h"
#include "ss/services.h"

extern "C" {

// Assigns SIDs to superblocks and inodes and answers permission checks with them.
// sekorvu_set_mnt_opts settles a superblock's behavior and SIDs, then sb_finish_set_opts marks it
// ready, labels its root and drains the inodes queued until then. inode_doinit_with_dentry picks
// an inode's SID by that behavior and moves its record from invalid through pending to
// initialized. The permission hooks revalidate a record that is not initialized before they read
// its SID and class. The superblock's mutex guards option changes, its isec_lock guards the queue,
// and each inode record has a spinlock of its own.
u16 inode_mode_to_security_class(umode_t mode)
{
	// S_IFMT keeps the type bits and drops the permission bits, so modes 0100644 and 0100755 both
	// reduce to S_IFREG and give the file class.
	switch (mode & S_IFMT) {
	case S_IFSOCK:
		return SECCLASS_SOCK_FILE;
	case S_IFLNK:
		return SECCLASS_LNK_FILE;
	case S_IFREG:
		return SECCLASS_FILE;
	case S_IFBLK:
		return SECCLASS_BLK_FILE;
	case S_IFDIR:
		return SECCLASS_DIR;
	case S_IFCHR:
		return SECCLASS_CHR_FILE;
	case S_IFIFO:
		return SECCLASS_FIFO_FILE;
	}
	// A mode without known type bits, such as 0, counts as a plain file. That is also the class a
	// fresh inode record starts with.
	return SECCLASS_FILE;
}

// Turns the MAY_ bits of a request into permission bits for the kind of inode. On a directory
// MAY_EXEC means search, so MAY_READ | MAY_EXEC gives FILE__READ | DIR__SEARCH there and
// FILE__READ | FILE__EXECUTE elsewhere. The FILE__ names serve directories too, which needs read
// and write to be the same bits in both classes. MAY_APPEND adds nothing on a directory.
u32 file_mask_to_av(umode_t mode, int mask)
{
	u32 av = 0;

	if (!S_ISDIR(mode)) {
		if (mask & MAY_EXEC)
			av |= FILE__EXECUTE;
		if (mask & MAY_READ)
			av |= FILE__READ;
		// Append wins over write: MAY_WRITE | MAY_APPEND asks for FILE__APPEND alone, so a domain
		// can be allowed to extend a log without being allowed to overwrite it.
		if (mask & MAY_APPEND)
			av |= FILE__APPEND;
		else if (mask & MAY_WRITE)
			av |= FILE__WRITE;
	} else {
		if (mask & MAY_EXEC)
			av |= DIR__SEARCH;
		if (mask & MAY_WRITE)
			av |= FILE__WRITE;
		if (mask & MAY_READ)
			av |= FILE__READ;
	}
	return av;
}

} // extern "C"

namespace {

// Walks names up to its null entry, so a list passed here must end in nullptr. The match is on the
// whole name: "cgroup" does not cover "cgroup2", which is why lists name both.
bool fstype_is(const struct super_block *sb, const char *const *names)
{
	for (; *names; names++)
		if (!strcmp(sb->s_type->name, *names))
			return true;
	return false;
}

// Types whose inodes are labelled by their path in the policy's table. proc is handled apart
// because its paths need rewriting first.
const char *const kGenfsTypes[] = {"debugfs", "tracefs", "binder", "bpf", "pstore", "securityfs", nullptr};
// Labelled by path like the list above, but a label stored on the inode itself takes precedence
// over the path's.
const char *const kGenfsXattrTypes[] = {"sysfs", "cgroup", "cgroup2", nullptr};
// Types that accept label changes although their behavior is genfs. The cgroup types are left out
// because for them a policy capability decides.
const char *const kGenfsLabelled[] = {"sysfs", "pstore", "debugfs", "tracefs", "rootfs", nullptr};

// Answers for a genfs superblock whether its inodes may be given labels one by one. The cgroup
// answer depends on the loaded policy, so the same mount can differ between policies.
bool sekorvu_is_genfs_special_handling(struct super_block *sb)
{
	if (fstype_is(sb, kGenfsLabelled))
		return true;
	return sekorvu_state.policycap[POLICYDB_CAP_CGROUPSECLABEL] &&
	       (!strcmp(sb->s_type->name, "cgroup") || !strcmp(sb->s_type->name, "cgroup2"));
}

// Decides the SBLABEL_MNT flag, without which sekorvu_inode_setxattr and sekorvu_inode_setsecurity
// refuse a label. The behavior must be final when this runs. SECURITY_FS_USE_MNTPOINT lands in the
// default case, so a mount with one label for all its files cannot have them relabelled singly.
bool sekorvu_is_sblabel_mnt(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);

	switch (sbsec->behavior) {
	case SECURITY_FS_USE_XATTR:
	case SECURITY_FS_USE_TRANS:
	case SECURITY_FS_USE_TASK:
	case SECURITY_FS_USE_NATIVE:
		return true;
	case SECURITY_FS_USE_GENFS:
		return sekorvu_is_genfs_special_handling(sb);
	default:
		return false;
	}
}

// Returns a dentry with a reference the caller must drop with dput, or null when the inode has
// none. The caller's own dentry gets an extra reference so that both cases are released alike. The
// second search accepts an alias the first one passes over.
struct dentry *find_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	if (opt_dentry)
		return dget(opt_dentry);
	struct dentry *dentry = d_find_alias(inode);
	return dentry ? dentry : d_find_any_alias(inode);
}

} // namespace

// Last step of a superblock's set-up; sekorvu_set_mnt_opts calls it with sbsec->lock held. A
// failed attribute probe returns before SE_SBINITIALIZED is set, so the superblock stays not set
// up and its inodes stay queued. A failure to label the root is returned only at the end, after
// the queue has been drained.
extern "C" int sb_finish_set_opts(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);
	struct dentry *root = sb->s_root;
	struct inode *root_inode = d_backing_inode(root);
	int rc = 0;

	if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
		bool fallback = false;
		if (!(root_inode->i_opflags & IOP_XATTR)) {
			pr_warn("SEKorvu: (dev %s, type %s) has no xattr support\n", sb->s_id, sb->s_type->name);
			fallback = true;
		} else {
			// A null buffer of size 0 asks for the length only, which is enough to learn whether a
			// handler exists. -ENODATA is no failure: the root has no stored label yet, and
			// inode_doinit_use_xattr will give it the default.
			rc = __vfs_getxattr(root, root_inode, XATTR_NAME_SEKORVU, nullptr, 0);
			if (rc < 0 && rc != -ENODATA) {
				if (rc == -EOPNOTSUPP) {
					pr_warn("SEKorvu: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
						sb->s_type->name);
					fallback = true;
				} else {
					pr_warn("SEKorvu: (dev %s, type %s) getxattr errno %d\n", sb->s_id,
						sb->s_type->name, -rc);
					return rc;
				}
			}
		}
		if (fallback) {
			// The path table can stand in only if the policy has an entry for this type's root.
			// Whatever error the lookup gives, the caller sees -EOPNOTSUPP.
			rc = security_genfs_sid(sb->s_type->name, "/", SECCLASS_DIR, &sbsec->sid);
			if (rc)
				return -EOPNOTSUPP;
			pr_warn("SEKorvu: (dev %s, type %s) falling back to genfs\n", sb->s_id, sb->s_type->name);
			sbsec->behavior = SECURITY_FS_USE_GENFS;
		}
	}

	// This must come before any inode is labelled: inode_doinit_with_dentry queues the inodes of a
	// superblock without the flag, so the root would go onto the queue instead of getting its
	// label.
	sbsec->flags |= SE_SBINITIALIZED;
	/* Always written: a cloned superblock may carry its source's flag. */
	if (sekorvu_is_sblabel_mnt(sb))
		sbsec->flags |= SBLABEL_MNT;
	else
		sbsec->flags &= ~SBLABEL_MNT;

	rc = inode_doinit_with_dentry(root_inode, root);

	/* The inodes that waited for this superblock get their labels now. */
	spin_lock(&sbsec->isec_lock);
	// The lock is dropped around each inode because labelling can sleep, and because
	// queue_on_superblock takes isec_lock while isec->lock is held; keeping it here would reverse
	// that order. The head is read afresh on each turn, since the list may have changed meanwhile.
	while (!list_empty(&sbsec->isec_head)) {
		struct inode_security_struct *isec =
			list_first_entry(&sbsec->isec_head, struct inode_security_struct, list);
		struct inode *inode = isec->inode;
		// Unlinking before the lock is dropped makes the loop advance even when the inode below
		// turns out to be unusable.
		list_del_init(&isec->list);
		spin_unlock(&sbsec->isec_lock);
		// igrab gives null for an inode that is already being freed. Such an inode needs no label
		// and is passed over.
		inode = igrab(inode);
		if (inode) {
			if (!IS_PRIVATE(inode))
				inode_doinit_with_dentry(inode, nullptr);
			iput(inode);
		}
		spin_lock(&sbsec->isec_lock);
	}
	spin_unlock(&sbsec->isec_lock);
	return rc;
}

namespace {

// Sets up one superblock that was mounted before the policy came. Null options stand for the
// policy's own choice, and with kern_flags at 0 no place for returned flags is needed. The result
// is dropped, so one superblock that fails does not stop the walk over the rest.
void delayed_superblock_init(struct super_block *sb, void *unused)
{
	(void)unused;
	sekorvu_set_mnt_opts(sb, nullptr, 0, nullptr);
}

/* Labels queued inodes get when the superblock is set up later. */
void queue_on_superblock(struct inode_security_struct *isec, struct superblock_security_struct *sbsec)
{
	// The caller holds isec->lock, which fixes the order: the inode's lock first, then the
	// superblock's isec_lock. The list_empty test makes a second call harmless, where adding a
	// linked entry again would corrupt the list.
	spin_lock(&sbsec->isec_lock);
	if (list_empty(&isec->list))
		list_add(&isec->list, &sbsec->isec_head);
	spin_unlock(&sbsec->isec_lock);
}

} // namespace

extern "C" {

// Checks whether the mounting task may change the file system's own label to sid: relabelfrom on
// the present label, then relabelto on the new one. It reads sbsec->sid, so callers must run it
// before they store the new value there.
int may_context_mount_sb_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
	u32 tsid = cred_sid(cred);
	int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

// Checks a label meant for inodes rather than for the superblock. The second check has the new
// label, not the task, as its subject: files with label sid must be allowed to live in a file
// system labelled sbsec->sid.
int may_context_mount_inode_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
	int rc = avc_has_perm(cred_sid(cred), sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

/* Whether an option of flag with new_sid conflicts with the superblock:
 * set up, it must repeat the value in force; not yet, it may come once. */
bool sekorvu_bad_mnt_option(const struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
	// Suppose a superblock was set up with context A. Giving context A again is accepted, while
	// context B, or an option that was absent the first time, is a conflict. Before set-up the two
	// SIDs are not compared, and a flag that is already set is itself the conflict.
	u16 mnt_flags = sbsec->flags & SE_MNTMASK;
	if (sbsec->flags & SE_SBINITIALIZED)
		return !(mnt_flags & flag) || old_sid != new_sid;
	return mnt_flags & flag;
}

// Fixes a superblock's labelling from parsed options and the policy, or checks a later mount of it
// against what is in force. Options are first recorded as flags, then the policy supplies the
// behavior, then fscontext, context, rootcontext and defcontext apply in that order, because the
// later checks use the superblock SID the earlier ones settled. Everything after the first
// argument test runs under sbsec->lock.
int sekorvu_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags)
{
	static const char *const kUsernsLabelled[] = {"tmpfs", "ramfs", "devpts", "overlay", nullptr};
	const struct cred *cred = current_cred();
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);
	const struct sekorvu_mnt_opts *opts = static_cast<const struct sekorvu_mnt_opts *>(mnt_opts);
	struct inode_security_struct *root_isec;
	u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
	int rc = 0;

	// Granting native labels writes through set_kern_flags, so a caller that passes flags must
	// also give a place for the answer.
	if (kern_flags && !set_kern_flags)
		return -EINVAL;
	mutex_lock(&sbsec->lock);
	// Without a policy there is nothing to decide from. A mount without options succeeds and is
	// completed later by sekorvu_complete_init; one with options fails, since nothing here keeps
	// its options for that later call.
	if (!sekorvu_initialized()) {
		if (!opts) {
			if (kern_flags & SECURITY_LSM_NATIVE_LABELS) {
				// The request has to be remembered in the superblock, because the later call from
				// delayed_superblock_init passes no kern_flags.
				sbsec->flags |= SE_SBNATIVE;
				*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
			}
			goto out;
		}
		pr_warn("SEKorvu: Unable to set superblock options before the security server is initialized\n");
		rc = -EINVAL;
		goto out;
	}
	/* Binary-data file systems come here twice: once with options and
	 * once from the generic mount path without. */
	if ((sbsec->flags & SE_SBINITIALIZED) && (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA) && !opts)
		goto out;

	root_isec = sekorvu_inode(d_backing_inode(sb->s_root));
	// A SID of 0 means the option was not given. Each option is compared with the field that holds
	// its value in force: fscontext with sbsec->sid, context with mntpoint_sid, rootcontext with
	// the root inode's SID and defcontext with def_sid. The flag is set only after that test,
	// which would otherwise find its own mark.
	if (opts) {
		if (opts->fscontext_sid) {
			fscontext_sid = opts->fscontext_sid;
			if (sekorvu_bad_mnt_option(sbsec, FSCONTEXT_MNT, sbsec->sid, fscontext_sid))
				goto out_double_mount;
			sbsec->flags |= FSCONTEXT_MNT;
		}
		if (opts->context_sid) {
			context_sid = opts->context_sid;
			if (sekorvu_bad_mnt_option(sbsec, CONTEXT_MNT, sbsec->mntpoint_sid, context_sid))
				goto out_double_mount;
			sbsec->flags |= CONTEXT_MNT;
		}
		if (opts->rootcontext_sid) {
			rootcontext_sid = opts->rootcontext_sid;
			if (sekorvu_bad_mnt_option(sbsec, ROOTCONTEXT_MNT, root_isec->sid, rootcontext_sid))
				goto out_double_mount;
			sbsec->flags |= ROOTCONTEXT_MNT;
		}
		if (opts->defcontext_sid) {
			defcontext_sid = opts->defcontext_sid;
			if (sekorvu_bad_mnt_option(sbsec, DEFCONTEXT_MNT, sbsec->def_sid, defcontext_sid))
				goto out_double_mount;
			sbsec->flags |= DEFCONTEXT_MNT;
		}
	}

	// On a superblock already set up the options have just been found equal to those in force, so
	// nothing is computed again. A mount without options is refused if the first one had some, as
	// it would silently take on their labels.
	if (sbsec->flags & SE_SBINITIALIZED) {
		if ((sbsec->flags & SE_MNTMASK) && !opts)
			goto out_double_mount;
		goto out;
	}

	// SE_SBPROC makes inode_doinit_with_dentry strip process numbers from the path before it looks
	// the path up.
	if (!strcmp(sb->s_type->name, "proc"))
		sbsec->flags |= SE_SBPROC | SE_SBGENFS;
	if (fstype_is(sb, kGenfsTypes))
		sbsec->flags |= SE_SBGENFS;
	if (fstype_is(sb, kGenfsXattrTypes))
		sbsec->flags |= SE_SBGENFS | SE_SBGENFS_XATTR;

	// The policy is asked only while no behavior is set, so one the superblock already carries is
	// kept.
	if (!sbsec->behavior) {
		rc = security_fs_use(sb);
		if (rc) {
			pr_warn("%s: security_fs_use(%s) returned %d\n", __func__, sb->s_type->name, rc);
			goto out;
		}
	}

	/* A file system a user namespace mounted labels its files by the
	 * mounting task unless it is one known to keep labels sanely. */
	if (sb->s_user_ns != &init_user_ns && !fstype_is(sb, kUsernsLabelled)) {
		// Explicit contexts are refused for such a mount altogether, before any of the relabel
		// checks below.
		if (context_sid || fscontext_sid || rootcontext_sid || defcontext_sid) {
			rc = -EACCES;
			goto out;
		}
		// Labels stored on the medium are not used for such a mount. All its inodes get one SID
		// instead: the one a file would get from a transition with the mounting task's label as
		// both source and target. Other behaviors stay as the policy chose them.
		if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
			sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
			rc = security_transition_sid(current_sid(), current_sid(), SECCLASS_FILE, nullptr,
						     &sbsec->mntpoint_sid);
			if (rc)
				goto out;
		}
		goto out_set_opts;
	}

	// The check needs the old superblock SID, and the checks for the other options further down
	// need the new one, so the assignment sits between them.
	if (fscontext_sid) {
		rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred);
		if (rc)
			goto out;
		sbsec->sid = fscontext_sid;
	}

	// SE_SBNATIVE stands for a request made before the policy was loaded. A request made now is
	// granted only when no context option was given; otherwise *set_kern_flags stays as it was,
	// and the caller can tell that its native labels are not in use.
	if (sbsec->flags & SE_SBNATIVE) {
		sbsec->behavior = SECURITY_FS_USE_NATIVE;
	} else if ((kern_flags & SECURITY_LSM_NATIVE_LABELS) && !context_sid && !fscontext_sid && !rootcontext_sid &&
		   !defcontext_sid) {
		sbsec->behavior = SECURITY_FS_USE_NATIVE;
		*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
	}

	// Alone, context labels the superblock and its files, so it needs the superblock check. With
	// fscontext it labels only the files, and the association check is enough. For example,
	// fscontext B with context A gives superblock SID B, mount point SID A and, without
	// rootcontext, root SID A.
	if (context_sid) {
		if (!fscontext_sid) {
			rc = may_context_mount_sb_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
			sbsec->sid = context_sid;
		} else {
			rc = may_context_mount_inode_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		if (!rootcontext_sid)
			rootcontext_sid = context_sid;
		sbsec->mntpoint_sid = context_sid;
		// This replaces whatever the policy chose, so labels stored on the files are no longer
		// read.
		sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
	}

	if (rootcontext_sid) {
		rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred);
		if (rc)
			goto out;
		// Marking the root initialized makes inode_doinit_with_dentry return at once when
		// sb_finish_set_opts calls it, so this SID is not replaced by a stored or computed one.
		root_isec->sid = rootcontext_sid;
		root_isec->initialized = LABEL_INITIALIZED;
	}

	if (defcontext_sid) {
		// The default SID is what a file without a stored label gets, so the option has a meaning
		// only where labels are read from the files.
		if (sbsec->behavior != SECURITY_FS_USE_XATTR && sbsec->behavior != SECURITY_FS_USE_NATIVE) {
			rc = -EINVAL;
			pr_warn("SEKorvu: defcontext option is invalid for this filesystem type\n");
			goto out;
		}
		// Repeating the default already in force changes nothing and needs no permission.
		if (defcontext_sid != sbsec->def_sid) {
			rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		sbsec->def_sid = defcontext_sid;
	}

out_set_opts:
	rc = sb_finish_set_opts(sb);
out:
	mutex_unlock(&sbsec->lock);
	return rc;
out_double_mount:
	rc = -EINVAL;
	pr_warn("SEKorvu: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		sb->s_id, sb->s_type->name);
	goto out;
}

// Has an effect only once sekorvu_initialized() is true. Before that, sekorvu_set_mnt_opts would
// return early for every superblock and leave it waiting.
void sekorvu_complete_init(void)
{
	pr_debug("SEKorvu:  Completing initialization.\n");
	pr_debug("SEKorvu:  Setting up existing superblocks.\n");
	iterate_supers(delayed_superblock_init, nullptr);
}

// Reads the inode's stored label and turns it into a SID. No stored label gives def_sid and 0.
// Errors come back only for failed memory or a failed read. A context that cannot be converted is
// logged and still returns 0, so the caller goes on to mark the inode initialized. Allocations use
// GFP_NOFS because this can run inside a file system operation, which reclaim must not enter
// again.
int inode_doinit_use_xattr(struct inode *inode, struct dentry *dentry, u32 def_sid, u32 *sid)
{
	// 255 bytes is a first guess that spares most reads the length query. The extra byte holds a
	// NUL, so printing the buffer with %s stops within it.
	unsigned int len = 255;
	char *context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS));
	int rc;

	if (!context)
		return -ENOMEM;
	context[len] = '\0';
	rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEKORVU, context, len);
	// The value is longer than the guess. With 300 bytes, the first read gives -ERANGE, the query
	// returns 300, and the second buffer has 301 bytes with its NUL at index 300.
	if (rc == -ERANGE) {
		kfree(context);
		rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEKORVU, nullptr, 0);
		if (rc < 0)
			return rc;
		len = rc;
		context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS));
		if (!context)
			return -ENOMEM;
		context[len] = '\0';
		rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEKORVU, context, len);
	}
	// This covers the first read and the second one alike; the attribute may have grown or
	// vanished between the query and the second read.
	if (rc < 0) {
		kfree(context);
		if (rc != -ENODATA) {
			pr_warn("SEKorvu: %s:  getxattr returned %d for dev=%s ino=%ld\n", __func__, -rc,
				inode->i_sb->s_id, (long)inode->i_ino);
			return rc;
		}
		*sid = def_sid;
		return 0;
	}
	// The length passed is the one the read returned, not the size of the buffer.
	rc = security_context_to_sid_default(context, rc, sid, def_sid, GFP_NOFS);
	if (rc) {
		if (rc == -EINVAL)
			printk_ratelimited(KERN_NOTICE "SEKorvu: inode=%lu on dev=%s was found to have an invalid context=%s.  This indicates you may need to relabel the inode or the filesystem in question.\n",
					      (unsigned long)inode->i_ino, inode->i_sb->s_id, context);
		else
			pr_warn("SEKorvu: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n", __func__, context,
				-rc, inode->i_sb->s_id, (long)inode->i_ino);
	}
	kfree(context);
	return 0;
}

// Labels one inode in three steps: copy the inputs and mark the record pending under its lock,
// work out the SID without the lock because that can sleep, then lock again and store. opt_dentry
// may be null, and one is then searched for. A return of 0 does not promise a label: the inode may
// have been queued or have no dentry yet, so the record's state is what tells.
int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);
	struct superblock_security_struct *sbsec;
	struct dentry *dentry;
	u32 task_sid, sid;
	u16 sclass;
	int rc = 0;

	// The test without the lock keeps the usual case cheap. It is repeated under the lock because
	// another task may finish the label in between.
	if (!isec || isec->initialized == LABEL_INITIALIZED)
		return 0;
	spin_lock(&isec->lock);
	if (isec->initialized == LABEL_INITIALIZED) {
		spin_unlock(&isec->lock);
		return 0;
	}
	// The file class is the start value, so it is worked out from the mode here. A class set to
	// something else earlier is kept.
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
	sbsec = sekorvu_superblock(inode->i_sb);
	// How to label is not known until the superblock is set up. The inode waits on the queue that
	// sb_finish_set_opts drains, and its record stays invalid until then.
	if (!(sbsec->flags & SE_SBINITIALIZED)) {
		queue_on_superblock(isec, sbsec);
		spin_unlock(&isec->lock);
		return 0;
	}
	sclass = isec->sclass;
	task_sid = isec->task_sid;
	sid = isec->sid;
	// Pending lets the last step notice a change made while the lock is free. If
	// sekorvu_inode_post_setxattr stores a new SID meanwhile, the state is initialized, the test
	// for pending fails and the older SID computed here is dropped. An invalidation has the same
	// effect.
	isec->initialized = LABEL_PENDING;
	spin_unlock(&isec->lock);

	switch (sbsec->behavior) {
	case SECURITY_FS_USE_NATIVE:
	case SECURITY_FS_USE_XATTR:
		// The superblock labels by attribute but this inode has no attribute operations, so it
		// gets the default SID and no read is tried.
		if (!(inode->i_opflags & IOP_XATTR)) {
			sid = sbsec->def_sid;
			break;
		}
		// Reading an attribute needs a dentry. Without one the inode is left invalid, and a later
		// call that brings a dentry, such as sekorvu_d_instantiate, can label it.
		dentry = find_dentry(inode, opt_dentry);
		if (!dentry)
			goto out_invalid;
		rc = inode_doinit_use_xattr(inode, dentry, sbsec->def_sid, &sid);
		dput(dentry);
		if (rc)
			goto out;
		break;
	// The SID of the task that allocated the inode, saved in its record then; the current task may
	// be a different one.
	case SECURITY_FS_USE_TASK:
		sid = task_sid;
		break;
	// The transition runs from the allocating task's SID to the superblock's SID for this class,
	// so one file system can hold differently labelled objects for different creators.
	case SECURITY_FS_USE_TRANS:
		sid = sbsec->sid;
		rc = security_transition_sid(task_sid, sid, sclass, nullptr, &sid);
		if (rc)
			goto out;
		break;
	case SECURITY_FS_USE_MNTPOINT:
		sid = sbsec->mntpoint_sid;
		break;
	default:
		sid = sbsec->sid;
		// Without the policy capability, symbolic links keep the superblock's SID and their paths
		// are not looked up.
		if ((sbsec->flags & SE_SBGENFS) &&
		    (!S_ISLNK(inode->i_mode) || sekorvu_state.policycap[POLICYDB_CAP_GENFS_SECLABEL_SYMLINKS])) {
			dentry = find_dentry(inode, opt_dentry);
			if (!dentry)
				goto out_invalid;
			char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
			if (!buffer) {
				dput(dentry);
				rc = -ENOMEM;
				goto out;
			}
			// The path is built inside the page and need not begin at its start, so the page is
			// freed below through buffer, not through path.
			char *path = dentry_path_raw(dentry, buffer, PAGE_SIZE);
			if (IS_ERR(path)) {
				rc = PTR_ERR(path);
			} else {
				/* Every process directory looks up as the same path. */
				if (sbsec->flags & SE_SBPROC) {
					// Each turn overwrites one digit with a slash and moves the start onto it.
					// "/12/stat" becomes "/2/stat" and then "//stat", and "/12" ends as "/". Only
					// digits right after the first slash go, so numbers deeper in the path stay.
					while (path[1] >= '0' && path[1] <= '9') {
						path[1] = '/';
						path++;
					}
				}
				rc = security_genfs_sid(inode->i_sb->s_type->name, path, sclass, &sid);
				// A path without an entry in the policy's table is no failure: the inode counts as
				// unlabeled.
				if (rc == -ENOENT) {
					sid = SECINITSID_UNLABELED;
					rc = 0;
				}
			}
			free_page(reinterpret_cast<unsigned long>(buffer));
			// The SID found by path is passed as the default, so it holds unless the inode has a
			// stored label that replaces it.
			if (!rc && (sbsec->flags & SE_SBGENFS_XATTR) && (inode->i_opflags & IOP_XATTR))
				rc = inode_doinit_use_xattr(inode, dentry, sid, &sid);
			dput(dentry);
			if (rc)
				goto out;
		}
		break;
	}

	spin_lock(&isec->lock);
	if (isec->initialized == LABEL_PENDING) {
		isec->sid = sid;
		isec->initialized = LABEL_INITIALIZED;
	}
	spin_unlock(&isec->lock);
	return 0;

// The inode could not be labelled now, which is no error. The provisional SID is stored, but the
// invalid state makes the next revalidation try again.
out_invalid:
	spin_lock(&isec->lock);
	if (isec->initialized == LABEL_PENDING) {
		isec->initialized = LABEL_INVALID;
		isec->sid = sid;
	}
	spin_unlock(&isec->lock);
	return 0;

// On an error the SID in the record is left as it was, and going back from pending to invalid
// allows another attempt.
out:
	spin_lock(&isec->lock);
	if (isec->initialized == LABEL_PENDING)
		isec->initialized = LABEL_INVALID;
	spin_unlock(&isec->lock);
	return rc;
}

// Makes sure an inode has been through labelling before its SID is used. -ECHILD, for a caller
// that may not sleep, is the only error. The result of the labelling itself is ignored, so after a
// failure the checks go on with the SID the record holds, which is the unlabeled one for a fresh
// inode. Before the first policy this does nothing.
int __inode_security_revalidate(struct inode *inode, struct dentry *dentry, bool may_sleep)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);

	if (!isec || !sekorvu_initialized() || isec->initialized == LABEL_INITIALIZED)
		return 0;
	if (!may_sleep)
		return -ECHILD;
	inode_doinit_with_dentry(inode, dentry);
	return 0;
}

// May sleep. It has no dentry to pass on, so an inode without an alias can come back with its
// record still invalid.
struct inode_security_struct *inode_security(struct inode *inode)
{
	__inode_security_revalidate(inode, nullptr, true);
	return sekorvu_inode(inode);
}

// Prefer this to inode_security when a dentry is at hand: labelling by attribute or by path needs
// one, and this spares the search for an alias. It may sleep as well.
struct inode_security_struct *backing_inode_security(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	__inode_security_revalidate(inode, dentry, true);
	return sekorvu_inode(inode);
}

/* For a lock-free path walk: an inode not labelled yet gives -ECHILD, so
 * the walk retries in a mode that may sleep. */
struct inode_security_struct *inode_security_rcu(struct inode *inode, bool rcu)
{
	const int error = __inode_security_revalidate(inode, nullptr, !rcu);

	if (error)
		return (struct inode_security_struct *)ERR_PTR(error);
	return sekorvu_inode(inode);
}

} // extern "C"

namespace {

/* Records. */

int sekorvu_sb_alloc_security(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);

	mutex_init(&sbsec->lock);
	INIT_LIST_HEAD(&sbsec->isec_head);
	spin_lock_init(&sbsec->isec_lock);
	// These values hold until sekorvu_set_mnt_opts replaces them. def_sid is the label of files
	// without a stored one unless the policy or the defcontext option sets another.
	sbsec->sid = SECINITSID_UNLABELED;
	sbsec->def_sid = SECINITSID_FILE;
	sbsec->mntpoint_sid = SECINITSID_UNLABELED;
	return 0;
}

int sekorvu_inode_alloc_security(struct inode *inode)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);

	isec->inode = inode;
	INIT_LIST_HEAD(&isec->list);
	spin_lock_init(&isec->lock);
	// The creator must be saved now, since the inode may be labelled much later and by another
	// task. The TASK and TRANS behaviors use this SID.
	isec->task_sid = current_sid();
	isec->sid = SECINITSID_UNLABELED;
	isec->sclass = SECCLASS_FILE;
	isec->initialized = LABEL_INVALID;
	return 0;
}

// Takes the inode off its superblock's queue, where a freed record would otherwise be left for
// sb_finish_set_opts to walk over. Most inodes were never queued or have left the queue, and
// list_empty_careful lets them go without the lock.
void sekorvu_inode_free_security(struct inode *inode)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);
	if (!isec || list_empty_careful(&isec->list))
		return;
	struct superblock_security_struct *sbsec = sekorvu_superblock(inode->i_sb);
	spin_lock(&sbsec->isec_lock);
	list_del_init(&isec->list);
	spin_unlock(&sbsec->isec_lock);
}

/* Superblock checks. */

int superblock_has_perm(const struct cred *cred, const struct super_block *sb, u32 perms,
			struct common_audit_data *ad)
{
	return avc_has_perm(cred_sid(cred), sekorvu_superblock(sb)->sid, SECCLASS_FILESYSTEM, perms, ad);
}

// Checks the mount against the superblock's present label, so the options must have been applied
// before this for fscontext or context to count.
int sekorvu_sb_kern_mount(const struct super_block *sb)
{
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = sb->s_root;
	return superblock_has_perm(current_cred(), sb, FILESYSTEM__MOUNT, &ad);
}

int sekorvu_sb_statfs(struct dentry *dentry)
{
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	// The check concerns the whole file system, so the audit record names its root and not the
	// file statfs was called on.
	ad.u.dentry = dentry->d_sb->s_root;
	return superblock_has_perm(current_cred(), dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

int sekorvu_umount(struct vfsmount *mnt, int flags)
{
	(void)flags;
	return superblock_has_perm(current_cred(), mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

int sekorvu_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			    unsigned long *set_kern_flags)
{
	return sekorvu_set_mnt_opts(sb, mnt_opts, kern_flags, set_kern_flags);
}

/* Inode labels. */

void sekorvu_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	// A null inode means a negative dentry, which has nothing to label. The dentry is passed on
	// because this may be the first moment the inode has one.
	if (inode)
		inode_doinit_with_dentry(inode, dentry);
}

/* The label a new file gets in dir: the mount point's, the creator's
 * requested one, or the type transition. */
int sekorvu_determine_inode_label(const struct task_security_struct *tsec, struct inode *dir,
				  const struct qstr *name, u16 tclass, u32 *sid)
{
	const struct superblock_security_struct *sbsec = sekorvu_superblock(dir->i_sb);

	// The mount point comes first, so a creator's requested label cannot break a mount that has
	// one label for all its files. The requested label in turn counts only where files can carry
	// labels of their own.
	if ((sbsec->flags & SE_SBINITIALIZED) && sbsec->behavior == SECURITY_FS_USE_MNTPOINT) {
		*sid = sbsec->mntpoint_sid;
	} else if ((sbsec->flags & SBLABEL_MNT) && tsec->create_sid) {
		*sid = tsec->create_sid;
	} else {
		const struct inode_security_struct *dsec = inode_security(dir);
		return security_transition_sid(tsec->sid, dsec->sid, tclass, name, sid);
	}
	return 0;
}

// Labels a new inode in memory and, if xattrs is given, supplies the attribute to store with it.
// The two parts are separate: -EOPNOTSUPP says there is nothing to store, though the record may
// already have its label by then.
int sekorvu_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				struct xattr *xattrs, int *xattr_count)
{
	const struct task_security_struct *tsec = sekorvu_cred(current_cred());
	struct superblock_security_struct *sbsec = sekorvu_superblock(dir->i_sb);
	u16 sclass = inode_mode_to_security_class(inode->i_mode);
	u32 newsid;

	int rc = sekorvu_determine_inode_label(tsec, dir, qstr, sclass, &newsid);
	if (rc)
		return rc;
	// On a superblock not yet set up the record is left alone, so the inode is labelled by the
	// usual path once the superblock is ready.
	if (sbsec->flags & SE_SBINITIALIZED) {
		struct inode_security_struct *isec = sekorvu_inode(inode);
		isec->sclass = sclass;
		isec->sid = newsid;
		isec->initialized = LABEL_INITIALIZED;
	}
	if (!sekorvu_initialized() || !(sbsec->flags & SBLABEL_MNT))
		return -EOPNOTSUPP;
	if (xattrs) {
		// Takes the next free slot and counts it before the conversion, so the array needs room
		// for one more entry. On success the context string belongs to the caller through
		// xattr->value. The name is the suffix alone, without the namespace prefix.
		struct xattr *xattr = &xattrs[(*xattr_count)++];
		char *context;
		u32 clen;
		rc = security_sid_to_context_force(newsid, &context, &clen);
		if (rc)
			return rc;
		xattr->value = context;
		xattr->value_len = clen;
		xattr->name = XATTR_SEKORVU_SUFFIX;
	}
	return 0;
}

/* An anonymous inode a subsystem asked to be labelled: as its context
 * inode, or by transition from the creating task to itself with the
 * inode's name. */
int sekorvu_inode_init_security_anon(struct inode *inode, const struct qstr *name, const struct inode *context_inode)
{
	u32 sid = current_sid();
	struct inode_security_struct *isec;
	struct common_audit_data ad;
	int rc;

	if (!sekorvu_initialized())
		return 0;
	isec = sekorvu_inode(inode);
	if (context_inode) {
		const struct inode_security_struct *context_isec = sekorvu_inode(context_inode);
		// The context inode is not revalidated here. Copying from a record without a final label
		// would spread a wrong SID, so the creation is refused instead.
		if (context_isec->initialized != LABEL_INITIALIZED) {
			pr_err("SEKorvu:  context_inode is not initialized\n");
			return -EACCES;
		}
		isec->sclass = context_isec->sclass;
		isec->sid = context_isec->sid;
	} else {
		// The class is set by hand because it cannot be worked out from the mode.
		isec->sclass = SECCLASS_ANON_INODE;
		rc = security_transition_sid(sid, sid, isec->sclass, name, &isec->sid);
		if (rc)
			return rc;
	}
	// The record is complete before the create check, which is made against this new label. On a
	// denial the label stays and the error goes to the caller.
	isec->initialized = LABEL_INITIALIZED;

	ad.type = HVK_AUDIT_DATA_ANONINODE;
	ad.u.anonclass = name ? reinterpret_cast<const char *>(name->name) : "?";
	return avc_has_perm(sid, isec->sid, isec->sclass, FILE__CREATE, &ad);
}

// Brings the record in memory into line after the attribute has been stored. It cannot fail the
// operation any more, so a context that does not map is logged and the old SID stays in use.
void sekorvu_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				 int flags)
{
	(void)flags;
	if (strcmp(name, XATTR_NAME_SEKORVU) || !sekorvu_initialized())
		return;
	struct inode *inode = d_backing_inode(dentry);
	u32 newsid;
	// The forced conversion is needed because sekorvu_inode_setxattr lets an administrator store a
	// context that the policy does not know.
	int rc = security_context_to_sid_force(static_cast<const char *>(value), size, &newsid);
	if (rc) {
		pr_err("SEKorvu:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id,
		       (unsigned long)inode->i_ino, -rc);
		return;
	}
	struct inode_security_struct *isec = backing_inode_security(dentry);
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	// Storing the state together with the SID also overrides a labelling under way in another
	// task, which finds the record no longer pending and drops its result.
	isec->initialized = LABEL_INITIALIZED;
	spin_unlock(&isec->lock);
}

int sekorvu_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer,
			      bool alloc)
{
	(void)idmap;
	// The name is the suffix without its namespace prefix, unlike in the setxattr and removexattr
	// hooks, which compare the full name.
	if (!sekorvu_initialized() || strcmp(name, XATTR_SEKORVU_SUFFIX))
		return -EOPNOTSUPP;
	struct inode_security_struct *isec = inode_security(inode);
	char *context;
	u32 size;
	struct av_decision avd;
	/* The administrator sees even contexts the policy calls invalid. */
	int error = avc_has_perm_noaudit(current_sid(), current_sid(), SECCLASS_CAPABILITY2, CAPABILITY2__MAC_ADMIN,
					 0, &avd) == 0 && ns_capable_noaudit(&init_user_ns, CAP_MAC_ADMIN)
			    ? security_sid_to_context_force(isec->sid, &context, &size)
			    : security_sid_to_context(isec->sid, &context, &size);
	if (error)
		return error;
	// With alloc the caller takes over the string and must free it. Without it the caller wants
	// only the length, so the string is freed here and buffer is not touched.
	if (alloc)
		*buffer = context;
	else
		kfree(context);
	return size;
}

/* A label a file system knows for its inode (from its own metadata or a
 * server): taken as it is, without the relabelling checks. */
int sekorvu_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	(void)flags;
	const struct superblock_security_struct *sbsec = sekorvu_superblock(inode->i_sb);
	if (strcmp(name, XATTR_SEKORVU_SUFFIX) || !(sbsec->flags & SBLABEL_MNT))
		return -EOPNOTSUPP;
	// An empty value is refused rather than taken as a removal of the label.
	if (!value || !size)
		return -EACCES;
	u32 newsid;
	int rc = security_context_to_sid(static_cast<const char *>(value), size, &newsid, GFP_KERNEL);
	if (rc)
		return rc;
	struct inode_security_struct *isec = sekorvu_inode(inode);
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->initialized = LABEL_INITIALIZED;
	spin_unlock(&isec->lock);
	return 0;
}

/* The label a file created under dentry's parent with this mode and name
 * would get, as a context string. */
int sekorvu_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, const char **xattr_name,
				 void **ctx, u32 *ctxlen)
{
	u32 newsid;
	// The parent's inode and the creating task decide the label, as they do for a real creation.
	// Nothing is created and no permission is checked here.
	int rc = sekorvu_determine_inode_label(sekorvu_cred(current_cred()), d_inode(dentry->d_parent), name,
					       inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	// Callers that do not need the attribute's name may pass null.
	if (xattr_name)
		*xattr_name = XATTR_NAME_SEKORVU;
	return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

/* Files created with new_cred get the label they would get if old
 * created them here. */
int sekorvu_dentry_create_files_as(struct dentry *dentry, int mode, const struct qstr *name, const struct cred *old,
				   struct cred *new_cred)
{
	u32 newsid;
	int rc = sekorvu_determine_inode_label(sekorvu_cred(old), d_inode(dentry->d_parent), name,
					       inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	// From now on sekorvu_determine_inode_label returns this SID for files created with new_cred
	// wherever files can be labelled singly; the transition is not computed again.
	sekorvu_cred(new_cred)->create_sid = newsid;
	return 0;
}

/* A copied-up file is created with the lower file's label. */
int sekorvu_inode_copy_up(struct dentry *src, struct cred **new_cred)
{
	struct cred *creds = *new_cred;

	// Without credentials from the caller a new set is prepared and handed over through new_cred.
	// Given ones are changed in place.
	if (!creds) {
		creds = prepare_creds();
		if (!creds)
			return -ENOMEM;
	}
	/* The stored label serves: no revalidation. */
	sekorvu_cred(creds)->create_sid = sekorvu_inode(d_inode(src))->sid;
	*new_cred = creds;
	return 0;
}

/* The copy must not carry the label attribute: the new file got its
 * label through create_sid already. */
int sekorvu_inode_copy_up_xattr(struct dentry *src, const char *name)
{
	(void)src;
	// -ECANCELED makes the copy-up skip this one attribute without failing. For other names
	// -EOPNOTSUPP means that this module has no opinion.
	if (sekorvu_initialized() && !strcmp(name, XATTR_NAME_SEKORVU))
		return -ECANCELED;
	return -EOPNOTSUPP;
}

// Marks the label as stale so that the next revalidation works it out again. The SID stays
// readable until then. A labelling under way also loses its pending mark, so its result, perhaps
// read before the change, is not stored.
void sekorvu_inode_invalidate_secctx(struct inode *inode)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);

	spin_lock(&isec->lock);
	isec->initialized = LABEL_INVALID;
	spin_unlock(&isec->lock);
}

int sekorvu_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	const int rc = sekorvu_inode_setsecurity(inode, XATTR_SEKORVU_SUFFIX, ctx, ctxlen, 0);

	// A file system may report labels on a mount that does not keep them per file. That is
	// ignored, so the file system need not know how it was mounted.
	return rc == -EOPNOTSUPP ? 0 : rc;
}

/* Caller holds the inode's lock. The ordinary attribute checks apply. */
int sekorvu_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return __vfs_setxattr_locked(&nop_mnt_idmap, dentry, XATTR_NAME_SEKORVU, ctx, ctxlen, 0, nullptr);
}

int sekorvu_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	const int len = sekorvu_inode_getsecurity(&nop_mnt_idmap, inode, XATTR_SEKORVU_SUFFIX, ctx, true);

	// The shared function returns either a length or a negative error, so the sign is tested
	// before the value is stored as unsigned.
	if (len < 0)
		return len;
	*ctxlen = (u32)len;
	return 0;
}

int sekorvu_ismaclabel(const char *name) { return !strcmp(name, XATTR_SEKORVU_SUFFIX); }

/* The stored label, for audit: no revalidation, which may sleep. */
void sekorvu_inode_getsecid(struct inode *inode, u32 *secid)
{
	const struct inode_security_struct *isec = sekorvu_inode(inode);
	*secid = isec ? isec->sid : SECINITSID_UNLABELED;
}

int sekorvu_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	(void)inode;
	// sizeof counts the closing NUL, which belongs in the result because listxattr returns names
	// separated by NULs. The length is returned even if buffer is null or too small; in both cases
	// nothing is copied.
	const size_t len = sizeof(XATTR_NAME_SEKORVU);
	if (!sekorvu_initialized())
		return 0;
	if (buffer && len <= buffer_size)
		memcpy(buffer, XATTR_NAME_SEKORVU, len);
	return len;
}

// Compares the full attribute name, while sekorvu_ismaclabel compares the suffix, so the two are
// not interchangeable.
int sekorvu_inode_xattr_skipcap(const char *name) { return !strcmp(name, XATTR_NAME_SEKORVU); }

int sekorvu_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return security_sid_to_context(secid, secdata, seclen);
}

int sekorvu_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return security_context_to_sid(secdata, seclen, secid, GFP_KERNEL);
}

void sekorvu_release_secctx(char *secdata, u32 seclen)
{
	(void)seclen;
	kfree(secdata);
}

/* Inode permissions. */

} // namespace

/* Inodes private to a file system are never checked. */
extern "C" int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad)
{
	if (unlikely(IS_PRIVATE(inode)))
		return 0;
	// Reads the record as it stands. Callers that need a current label must revalidate first, as
	// dentry_has_perm and path_has_perm do.
	struct inode_security_struct *isec = sekorvu_inode(inode);
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, perms, ad);
}

namespace {

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
	struct inode *inode = d_backing_inode(dentry);
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	// Must come before inode_has_perm, which does not revalidate. Passing the dentry lets an
	// attribute or a path be looked up at once.
	__inode_security_revalidate(inode, dentry, true);
	return inode_has_perm(cred, inode, av, &ad);
}

/* A new name in dir: search and add_name on dir, create on the label the
 * file will get, associate of that label with the file system. */
int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
	const struct task_security_struct *tsec = sekorvu_cred(current_cred());
	struct inode_security_struct *dsec = inode_security(dir);
	struct superblock_security_struct *sbsec = sekorvu_superblock(dir->i_sb);
	u32 sid = tsec->sid, newsid;
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;

	int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	// The same function labels the inode in sekorvu_inode_init_security, so the label checked here
	// is the one the new file will carry, given the same credentials and directory.
	rc = sekorvu_determine_inode_label(tsec, dir, &dentry->d_name, tclass, &newsid);
	if (rc)
		return rc;
	rc = avc_has_perm(sid, newsid, tclass, FILE__CREATE, &ad);
	if (rc)
		return rc;
	// The subject is the new file's label, not the task: the policy can keep certain labels out of
	// a file system whoever creates the file.
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

enum { MAY_LINK, MAY_UNLINK, MAY_RMDIR };

// Checks adding or removing a name for an existing object. Link asks add_name on the directory and
// link on the object, unlink asks remove_name and unlink, and rmdir asks remove_name and rmdir;
// search on the directory is part of all three. For a link, dentry is the old name, since the new
// one has no inode yet.
int may_link(struct inode *dir, struct dentry *dentry, int kind)
{
	struct inode_security_struct *dsec = inode_security(dir);
	struct inode_security_struct *isec = backing_inode_security(dentry);
	u32 sid = current_sid();
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;

	u32 av = DIR__SEARCH | (kind == MAY_LINK ? DIR__ADD_NAME : DIR__REMOVE_NAME);
	int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	av = kind == MAY_LINK ? FILE__LINK : kind == MAY_UNLINK ? FILE__UNLINK : DIR__RMDIR;
	return avc_has_perm(sid, isec->sid, isec->sclass, av, &ad);
}

/* Moving a name: leaving the old directory, the object itself (and its
 * parent link when a directory changes parent), entering the new one, and
 * removing whatever the new name held. */
int may_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct inode_security_struct *old_dsec = inode_security(old_dir);
	struct inode_security_struct *old_isec = backing_inode_security(old_dentry);
	bool old_is_dir = d_is_dir(old_dentry);
	struct inode_security_struct *new_dsec = inode_security(new_dir);
	u32 sid = current_sid();
	struct common_audit_data ad;
	int rc;

	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = old_dentry;
	rc = avc_has_perm(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, FILE__RENAME, &ad);
	if (rc)
		return rc;
	// A directory that changes parent has its ".." entry rewritten, which needs a permission of
	// its own. A rename within one directory, or of a plain file, does not.
	if (old_is_dir && new_dir != old_dir) {
		rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, DIR__REPARENT, &ad);
		if (rc)
			return rc;
	}

	// From here on an audit record names the target, as the remaining checks concern the new
	// directory and what it holds.
	ad.u.dentry = new_dentry;
	// Example: a file a is moved over an existing file b in another directory. The old directory
	// needs remove_name and search, a needs rename, the new directory needs add_name, search and
	// remove_name, and b needs unlink. If b did not exist, remove_name on the new directory and
	// unlink would drop out.
	u32 av = DIR__ADD_NAME | DIR__SEARCH;
	if (d_is_positive(new_dentry))
		av |= DIR__REMOVE_NAME;
	rc = avc_has_perm(sid, new_dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	if (d_is_positive(new_dentry)) {
		struct inode_security_struct *new_isec = backing_inode_security(new_dentry);
		bool new_is_dir = d_is_dir(new_dentry);
		rc = avc_has_perm(sid, new_isec->sid, new_isec->sclass, new_is_dir ? DIR__RMDIR : FILE__UNLINK, &ad);
		if (rc)
			return rc;
	}
	return 0;
}

int sekorvu_inode_rename(struct inode *old_inode, struct dentry *old_dentry, struct inode *new_inode,
			 struct dentry *new_dentry)
{
	return may_rename(old_inode, old_dentry, new_inode, new_dentry);
}

int sekorvu_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	(void)mode;
	return may_create(dir, dentry, SECCLASS_FILE);
}

int sekorvu_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	(void)new_dentry;
	return may_link(dir, old_dentry, MAY_LINK);
}

int sekorvu_inode_unlink(struct inode *dir, struct dentry *dentry) { return may_link(dir, dentry, MAY_UNLINK); }

int sekorvu_inode_symlink(struct inode *dir, struct dentry *dentry, const char *name)
{
	(void)name;
	return may_create(dir, dentry, SECCLASS_LNK_FILE);
}

int sekorvu_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	(void)mode;
	return may_create(dir, dentry, SECCLASS_DIR);
}

int sekorvu_inode_rmdir(struct inode *dir, struct dentry *dentry) { return may_link(dir, dentry, MAY_RMDIR); }

int sekorvu_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	(void)dev;
	// The mode's type bits choose the class, so a device, a pipe and a socket are checked as
	// different kinds of object. A mode without type bits counts as a plain file.
	return may_create(dir, dentry, inode_mode_to_security_class(mode));
}

int sekorvu_inode_readlink(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__READ); }

/* In an RCU walk the label is read as it stands; an inode not labelled yet
 * sends the walk back to a mode that may sleep. */
int sekorvu_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	int rc = __inode_security_revalidate(inode, dentry, !rcu);
	if (rc)
		return rc;
	struct inode_security_struct *isec = sekorvu_inode(inode);
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return avc_has_perm(current_sid(), isec->sid, isec->sclass, FILE__READ, &ad);
}

/* Every component of every path walk comes here: the decision is taken
 * without a record, and one is written only when the decision asks for it. */
int sekorvu_inode_permission(struct inode *inode, int mask)
{
	const bool from_access = mask & MAY_ACCESS;
	const bool no_block = mask & MAY_NOT_BLOCK;
	// Other bits, such as the two just read, carry no permission of their own. If nothing is left,
	// the caller only asks whether the object exists, and that is allowed.
	mask &= MAY_EXEC | MAY_WRITE | MAY_READ | MAY_APPEND;
	if (!mask || unlikely(IS_PRIVATE(inode)))
		return 0;
	u32 perms = file_mask_to_av(inode->i_mode, mask);
	// A caller that may not block gets -ECHILD for an inode not yet labelled and must repeat the
	// call in a mode that may sleep.
	int rc = __inode_security_revalidate(inode, nullptr, !no_block);
	if (rc)
		return rc;
	struct inode_security_struct *isec = sekorvu_inode(inode);
	const u32 sid = current_sid();
	struct av_decision avd;
	rc = avc_has_perm_noaudit(sid, isec->sid, isec->sclass, perms, 0, &avd);
	u32 denied;
	// The result holds the permission bits to be recorded, and denied receives the refused ones. A
	// granted access can need a record too, so this runs whatever rc is.
	u32 audited = avc_audit_required(perms, &avd, rc, &denied);
	/* access(2) probes are quiet unless the policy asks to hear them. */
	if (denied && from_access && !(avd.auditdeny & FILE__AUDIT_ACCESS))
		audited = 0;
	if (likely(!audited))
		return rc;
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_INODE;
	ad.u.inode = inode;
	int rc2 = slow_avc_audit(sid, isec->sid, isec->sclass, perms, audited, denied, rc, &ad);
	// An error from writing the record takes the place of the decision, even of a granted one.
	return rc2 ? rc2 : rc;
}

int sekorvu_inode_getxattr(struct dentry *dentry, const char *name)
{
	(void)name;
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sekorvu_inode_listxattr(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__GETATTR); }

int sekorvu_inode_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, struct posix_acl *kacl)
{
	(void)idmap;
	(void)name;
	(void)kacl;
	return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

int sekorvu_inode_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	(void)idmap;
	(void)name;
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sekorvu_inode_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	(void)idmap;
	(void)name;
	return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

int path_has_perm(const struct cred *cred, const struct path *path, u32 av, struct common_audit_data *ad)
{
	struct inode *inode = d_backing_inode(path->dentry);
	// Overwrites the caller's audit record, so whatever it held before is lost.
	ad->type = HVK_AUDIT_DATA_PATH;
	ad->u.path = *path;
	__inode_security_revalidate(inode, path->dentry, true);
	return inode_has_perm(cred, inode, av, ad);
}

/* A watch is a read of what happens to the object: its kind of object
 * picks the permission, and permission events and read-like events add
 * their own. */
int sekorvu_path_notify(const struct path *path, u64 mask, unsigned int obj_type)
{
	const struct cred *cred = current_cred();
	struct common_audit_data ad;
	u32 perm;

	ad.type = HVK_AUDIT_DATA_PATH;
	ad.u.path = *path;
	switch (obj_type) {
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		perm = FILE__WATCH_MOUNT;
		break;
	case FSNOTIFY_OBJ_TYPE_SB: {
		perm = FILE__WATCH_SB;
		// Watching a whole superblock takes two permissions: watch on the file system here, then
		// the watch_sb permission on the object at path below.
		int rc = superblock_has_perm(cred, path->dentry->d_sb, FILESYSTEM__WATCH, &ad);
		if (rc)
			return rc;
		break;
	}
	case FSNOTIFY_OBJ_TYPE_INODE:
		perm = FILE__WATCH;
		break;
	default:
		return -EINVAL;
	}
	// The two tests overlap on purpose. A watch on an inode for FSN_ACCESS_PERM matches both and
	// needs watch, watch_with_perm and watch_reads together, while one for FSN_OPEN_PERM needs
	// only the first two.
	if (mask & (FSN_OPEN_PERM | FSN_ACCESS_PERM | FSN_OPEN_EXEC_PERM))
		perm |= FILE__WATCH_WITH_PERM;
	if (mask & (FSN_ACCESS | FSN_CLOSE_NOWRITE | FSN_ACCESS_PERM))
		perm |= FILE__WATCH_READS;
	return path_has_perm(cred, path, perm, &ad);
}

/* A kernfs node takes its label from its parent's stored one, by the
 * creator's requested label or the type transition; a parent without a
 * label leaves its children without one too. */
int sekorvu_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	// Asks for the length only, which also tells a parent without a label from a real error.
	int rc = kernfs_xattr_get(kn_dir, XATTR_NAME_SEKORVU, nullptr, 0);
	if (rc == -ENODATA)
		return 0;
	if (rc < 0)
		return rc;
	size_t len = (size_t)rc;
	char *context = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!context)
		return -ENOMEM;
	// The value may have changed since its length was asked. A longer one gives an error, and for
	// a shorter one the length returned here is the one used.
	rc = kernfs_xattr_get(kn_dir, XATTR_NAME_SEKORVU, context, len);
	u32 parent_sid = 0;
	if (rc >= 0)
		rc = security_context_to_sid(context, (u32)rc, &parent_sid, GFP_KERNEL);
	kfree(context);
	if (rc < 0)
		return rc;

	const struct task_security_struct *tsec = sekorvu_cred(current_cred());
	// A label the creator asked for is taken as it is; the parent's SID matters only for the
	// transition.
	u32 newsid = tsec->create_sid;
	if (!newsid) {
		struct qstr q;
		q.name = reinterpret_cast<const unsigned char *>(kn->name);
		// The name comes without a length, so hashlen_string supplies the hash and the length
		// together. The transition can then depend on the node's name.
		q.hash_len = hashlen_string(kn_dir, kn->name);
		rc = security_transition_sid(tsec->sid, parent_sid, inode_mode_to_security_class(kn->mode), &q,
					     &newsid);
		if (rc)
			return rc;
	}
	u32 clen;
	rc = security_sid_to_context_force(newsid, &context, &clen);
	if (rc)
		return rc;
	// XATTR_CREATE makes this fail rather than replace a label the node already has. The string is
	// freed on either outcome.
	rc = kernfs_xattr_set(kn, XATTR_NAME_SEKORVU, context, clen, XATTR_CREATE);
	kfree(context);
	return rc;
}

int sekorvu_quota_on(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__QUOTAON); }

/* Commands that change quota state need quotamod, those that read it
 * quotaget; the quota core decides the rest. */
int sekorvu_quotactl(int cmds, int type, int id, const struct super_block *sb)
{
	(void)type;
	(void)id;
	// The command names no single file system, so there is no label to check against.
	if (!sb)
		return 0;
	u32 perm;
	switch (cmds) {
	case QCMD_SYNC:
	case QCMD_ON:
	case QCMD_OFF:
	case QCMD_SETINFO:
	case QCMD_SETQUOTA:
	case QCMD_X_ON:
	case QCMD_X_OFF:
	case QCMD_X_SETQLIM:
		perm = FILESYSTEM__QUOTAMOD;
		break;
	case QCMD_GETFMT:
	case QCMD_GETINFO:
	case QCMD_GETQUOTA:
	case QCMD_X_GETQUOTA:
	case QCMD_X_GETQSTAT:
	case QCMD_X_GETQSTATV:
	case QCMD_X_GETNEXTQUOTA:
		perm = FILESYSTEM__QUOTAGET;
		break;
	// A command not listed here passes this check and is left to the quota core.
	default:
		return 0;
	}
	return superblock_has_perm(current_cred(), sb, perm, nullptr);
}

int sekorvu_inode_getattr(const struct path *path)
{
	return dentry_has_perm(current_cred(), path->dentry, FILE__GETATTR);
}

int sekorvu_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	(void)idmap;
	(void)attr;
	return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

/* Other names: setattr on the file. The label: relabelfrom and relabelto,
 * the policy's transition constraints and the file system's association. */
int sekorvu_inode_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			   size_t size, int flags)
{
	(void)flags;
	struct inode *inode = d_backing_inode(dentry);
	u32 sid = current_sid(), newsid;

	if (strcmp(name, XATTR_NAME_SEKORVU))
		return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
	// Before a policy is loaded there are no label rules to apply, so ownership or the matching
	// capability decides alone.
	if (!sekorvu_initialized())
		return inode_owner_or_capable(idmap, inode) ? 0 : -EPERM;
	struct superblock_security_struct *sbsec = sekorvu_superblock(inode->i_sb);
	// Where files cannot carry labels of their own, storing one would have no effect on the
	// checks, so it is refused.
	if (!(sbsec->flags & SBLABEL_MNT))
		return -EOPNOTSUPP;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;

	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	// The relabelfrom check and the transition constraints need the label in force, so the record
	// is revalidated first.
	struct inode_security_struct *isec = backing_inode_security(dentry);
	int rc = avc_has_perm(sid, isec->sid, isec->sclass, FILE__RELABELFROM, &ad);
	if (rc)
		return rc;
	rc = security_context_to_sid(static_cast<const char *>(value), size, &newsid, GFP_KERNEL);
	// The policy does not know this context. Only an administrator may store it anyway, and the
	// forced conversion then gives it a SID. For others the attempt is audited and -EINVAL stands.
	if (rc == -EINVAL) {
		if (!has_cap_mac_admin(true)) {
			sekorvu_audit_invalid_context("setxattr", value, size);
			return rc;
		}
		rc = security_context_to_sid_force(static_cast<const char *>(value), size, &newsid);
	}
	if (rc)
		return rc;
	rc = avc_has_perm(sid, newsid, isec->sclass, FILE__RELABELTO, &ad);
	if (rc)
		return rc;
	// The constraints weigh the old label, the new label and the task together, which the two
	// separate relabel checks above cannot do.
	rc = security_validate_transition(isec->sid, newsid, sid, isec->sclass);
	if (rc)
		return rc;
	// This only permits the change. The record in memory gets the new SID later, in
	// sekorvu_inode_post_setxattr, once the attribute has been stored.
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

int sekorvu_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	(void)idmap;
	if (strcmp(name, XATTR_NAME_SEKORVU))
		return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
	/* Every file keeps a label once a policy is loaded. */
	return sekorvu_initialized() ? -EACCES : 0;
}

} // namespace

extern "C" {

// Ties each hook name to the function that serves it. A function defined above takes part only
// through its entry here, so a new hook needs both.
struct security_hook_list sekorvu_inode_hooks[] = {
	HVK_HOOK_INIT(sb_alloc_security, sekorvu_sb_alloc_security),
	HVK_HOOK_INIT(sb_kern_mount, sekorvu_sb_kern_mount),
	HVK_HOOK_INIT(sb_statfs, sekorvu_sb_statfs),
	HVK_HOOK_INIT(sb_umount, sekorvu_umount),
	HVK_HOOK_INIT(sb_set_mnt_opts, sekorvu_sb_set_mnt_opts),
	HVK_HOOK_INIT(inode_alloc_security, sekorvu_inode_alloc_security),
	HVK_HOOK_INIT(inode_free_security, sekorvu_inode_free_security),
	HVK_HOOK_INIT(d_instantiate, sekorvu_d_instantiate),
	HVK_HOOK_INIT(inode_init_security, sekorvu_inode_init_security),
	HVK_HOOK_INIT(inode_init_security_anon, sekorvu_inode_init_security_anon),
	HVK_HOOK_INIT(inode_post_setxattr, sekorvu_inode_post_setxattr),
	HVK_HOOK_INIT(inode_getsecurity, sekorvu_inode_getsecurity),
	HVK_HOOK_INIT(inode_listsecurity, sekorvu_inode_listsecurity),
	HVK_HOOK_INIT(inode_getsecid, sekorvu_inode_getsecid),
	HVK_HOOK_INIT(inode_xattr_skipcap, sekorvu_inode_xattr_skipcap),
	HVK_HOOK_INIT(secid_to_secctx, sekorvu_secid_to_secctx),
	HVK_HOOK_INIT(secctx_to_secid, sekorvu_secctx_to_secid),
	HVK_HOOK_INIT(release_secctx, sekorvu_release_secctx),
	HVK_HOOK_INIT(inode_setsecurity, sekorvu_inode_setsecurity),
	HVK_HOOK_INIT(dentry_init_security, sekorvu_dentry_init_security),
	HVK_HOOK_INIT(dentry_create_files_as, sekorvu_dentry_create_files_as),
	HVK_HOOK_INIT(inode_copy_up, sekorvu_inode_copy_up),
	HVK_HOOK_INIT(inode_copy_up_xattr, sekorvu_inode_copy_up_xattr),
	HVK_HOOK_INIT(inode_invalidate_secctx, sekorvu_inode_invalidate_secctx),
	HVK_HOOK_INIT(inode_notifysecctx, sekorvu_inode_notifysecctx),
	HVK_HOOK_INIT(inode_setsecctx, sekorvu_inode_setsecctx),
	HVK_HOOK_INIT(inode_getsecctx, sekorvu_inode_getsecctx),
	HVK_HOOK_INIT(ismaclabel, sekorvu_ismaclabel),
	HVK_HOOK_INIT(inode_create, sekorvu_inode_create),
	HVK_HOOK_INIT(inode_link, sekorvu_inode_link),
	HVK_HOOK_INIT(inode_unlink, sekorvu_inode_unlink),
	HVK_HOOK_INIT(inode_rename, sekorvu_inode_rename),
	HVK_HOOK_INIT(inode_symlink, sekorvu_inode_symlink),
	HVK_HOOK_INIT(inode_mkdir, sekorvu_inode_mkdir),
	HVK_HOOK_INIT(inode_rmdir, sekorvu_inode_rmdir),
	HVK_HOOK_INIT(inode_mknod, sekorvu_inode_mknod),
	HVK_HOOK_INIT(inode_readlink, sekorvu_inode_readlink),
	HVK_HOOK_INIT(inode_getattr, sekorvu_inode_getattr),
	HVK_HOOK_INIT(path_notify, sekorvu_path_notify),
	HVK_HOOK_INIT(quota_on, sekorvu_quota_on),
	HVK_HOOK_INIT(kernfs_init_security, sekorvu_kernfs_init_security),
	HVK_HOOK_INIT(quotactl, sekorvu_quotactl),
	HVK_HOOK_INIT(inode_follow_link, sekorvu_inode_follow_link),
	HVK_HOOK_INIT(inode_permission, sekorvu_inode_permission),
	HVK_HOOK_INIT(inode_getxattr, sekorvu_inode_getxattr),
	HVK_HOOK_INIT(inode_listxattr, sekorvu_inode_listxattr),
	HVK_HOOK_INIT(inode_set_acl, sekorvu_inode_set_acl),
	HVK_HOOK_INIT(inode_get_acl, sekorvu_inode_get_acl),
	HVK_HOOK_INIT(inode_remove_acl, sekorvu_inode_remove_acl),
	HVK_HOOK_INIT(inode_setattr, sekorvu_inode_setattr),
	HVK_HOOK_INIT(inode_setxattr, sekorvu_inode_setxattr),
	HVK_HOOK_INIT(inode_removexattr, sekorvu_inode_removexattr),
};
// Taken from the array itself, so it follows when entries are added or removed.
const int sekorvu_inode_hooks_count = ARRAY_SIZE(sekorvu_inode_hooks);

} // extern "C"
