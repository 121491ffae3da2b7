// The security hooks: the table of call slots, their registration, and
// every wrapper the kernel calls.
//
// Each hook has HVK_SLOTS slots, filled from slot 0 in start-up order; a
// wrapper walks the filled ones. The table is written only while modules
// start (on the boot processor) and is read without locks afterwards, so
// a hook no module registered costs one load and a branch.
#include <korvu/binfmts.h>
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/flow.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_parser.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/path.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/xattr.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/personality.h>

#include "security_internal.h"

// Carries security questions from the rest of the kernel to the registered modules and folds their
// answers into one result. security_add_hooks puts each callback into static_calls_table; the
// wrappers read that table through call_int_hook or call_void_hook, or with a loop of their own
// where answers combine in another way. Many inode and path wrappers return early for private
// objects, so no module hears of them. Some wrappers preset an output or name a default, which
// gives the caller a defined answer when no module takes part. Registration must come before the
// calls it is meant to govern, as a wrapper consults just the slots filled by then.
struct hvk_static_calls_table static_calls_table;

// Module identities in order of registration; entries 0 to hvk_active_cnt - 1 are in use. The list
// is as long as each hook has slots, so modules that register at most one callback per hook cannot
// use up a hook's slots before this list is full.
const struct hvk_id *hvk_idlist[HVK_SLOTS];
// Number of entries used in hvk_idlist and index of the next free one. The last registered module
// is entry hvk_active_cnt - 1, so 0 has to be ruled out before looking there.
u32 hvk_active_cnt;

/* Empties every slot, so that the host tests can register again. */
void hvk_reset_hooks(void)
{
	// The table and the list with its counter have to be cleared together. Zeroing the table makes
	// each slot's hl null again, which is what hvk_static_call_init takes for a free slot. With a
	// stale hvk_active_cnt the next registration would start partway through the list and reach
	// the HVK_SLOTS limit early.
	memset(&static_calls_table, 0, sizeof(static_calls_table));
	memset(hvk_idlist, 0, sizeof(hvk_idlist));
	hvk_active_cnt = 0;
}

// Puts one callback into the first free slot of its hook, so registration order becomes slot
// order: with slots 0 and 1 taken, the next callback lands in slot 2. A full hook ends in a panic,
// because going on would leave a module's check out without notice.
static void hvk_static_call_init(struct security_hook_list *hl)
{
	for (int i = 0; i < HVK_SLOTS; i++) {
		struct hvk_static_call *scall = &hl->scalls[i];

		// A non-null hl is the mark of a taken slot; fn is not looked at.
		if (scall->hl)
			continue;
		scall->fn = hl->hook;
		// The slot keeps a pointer to the caller's entry and no copy of it, so the array given to
		// security_add_hooks must stay in place as long as the hooks are in use.
		// security_getprocattr and security_setprocattr reach the module's id through this
		// pointer.
		scall->hl = hl;
		return;
	}
	panic("%s - Ran out of static slots.\n", "hvk_static_call_init");
}

// Registers count callbacks for the module hvkid, whose pointer is kept in hvk_idlist and in each
// hook entry and so must stay valid. Nothing is reported back to the caller: running out of room
// panics.
extern "C" void security_add_hooks(struct security_hook_list *hooks, int count, const struct hvk_id *hvkid)
{
	// A module may register its callbacks in several calls; as long as they follow each other
	// directly, it takes one list entry. The comparison looks at the last entry alone, so calls by
	// A, A, B use two entries, while A, B, A use three.
	if (hvk_active_cnt == 0 || hvk_idlist[hvk_active_cnt - 1] != hvkid) {
		// Tested before the entry is written: at hvk_active_cnt == HVK_SLOTS the index would lie
		// just past the end of hvk_idlist.
		if (hvk_active_cnt >= HVK_SLOTS)
			panic("%s Too many HVKs registered.\n", "security_add_hooks");
		hvk_idlist[hvk_active_cnt++] = hvkid;
	}
	for (int i = 0; i < count; i++) {
		// Set before the entry goes into a slot, since whoever finds the slot may follow
		// s->hl->hvkid to compare ids.
		hooks[i].hvkid = hvkid;
		hvk_static_call_init(&hooks[i]);
	}
	/* The early modules are listed by security_init, once the heap works. */
	if (slab_is_available() && hvk_append(hvkid->name) < 0)
		panic("%s - Cannot get early memory.\n", "security_add_hooks");
}

/* Objects a file system keeps for itself are never shown to the modules. */
static bool private_inode(const struct inode *inode) { return inode && IS_PRIVATE(inode); }
// A negative dentry has no backing inode, and private_inode answers false for null, so a name that
// does not exist yet never counts as private. That is why wrappers for creating something test the
// parent directory instead.
static bool private_dentry(const struct dentry *dentry) { return dentry && private_inode(d_backing_inode(dentry)); }
// The dentry alone decides; the mount plays no part. path itself must not be null.
static bool private_path(const struct path *path) { return private_dentry(path->dentry); }

extern "C" {

/* Tracing, capabilities and system. */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return call_int_hook(ptrace_access_check, child, mode);
}

// The reverse of security_ptrace_access_check: here the calling task offers itself for tracing,
// and parent is the would-be tracer.
int security_ptrace_traceme(struct task_struct *parent) { return call_int_hook(ptrace_traceme, parent); }

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return call_int_hook(capget, target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return call_int_hook(capset, new_cred, old, effective, inheritable, permitted);
}

// Judges the credentials passed in, which need not be those of the current task. As with the other
// permission wrappers 0 means yes, so the result must not be read as a truth value.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return call_int_hook(capable, cred, ns, cap, opts);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return call_int_hook(settime, ts, tz);
}

// Modules do not refuse memory here. They settle whether the request counts as privileged, and
// __vm_enough_memory then makes the actual decision with that flag.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	// Starts as privileged and can only be taken away, so with no module on this hook the request
	// is accounted with cap_sys_admin set to 1.
	int cap_sys_admin = 1;

	hvk_for_each_slot(s, vm_enough_memory)
	{
		// Just a negative answer is an objection; 0 and positive values leave the flag alone. One
		// objection is enough: with answers 0 and then -EPERM the flag drops to 0 and later
		// modules are not asked.
		if (s->fn.vm_enough_memory(mm, pages) < 0) {
			cap_sys_admin = 0;
			break;
		}
	}
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

/* Program execution. */
int security_bprm_creds_for_exec(struct korvu_binprm *bprm) { return call_int_hook(bprm_creds_for_exec, bprm); }

int security_bprm_creds_from_file(struct korvu_binprm *bprm, struct file *file)
{
	return call_int_hook(bprm_creds_from_file, bprm, file);
}

int security_bprm_check(struct korvu_binprm *bprm) { return call_int_hook(bprm_check_security, bprm); }

// This hook and the committed one return nothing, so a module that wants to stop a program from
// running must do so in one of the earlier bprm hooks.
void security_bprm_committing_creds(const struct korvu_binprm *bprm) { call_void_hook(bprm_committing_creds, bprm); }

void security_bprm_committed_creds(const struct korvu_binprm *bprm) { call_void_hook(bprm_committed_creds, bprm); }

/* File-system contexts, superblocks and mounts. */
int security_fs_context_submount(struct fs_context *fc, struct super_block *reference)
{
	return call_int_hook(fs_context_submount, fc, reference);
}

// The destination comes first: fc is the new copy and src_fc the context it was made from.
int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	return call_int_hook(fs_context_dup, fc, src_fc);
}

/* One module consuming a parameter others do not know is enough. */
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	// What the caller gets when no module knows the parameter. Answers of -ENOPARAM, 0, -ENOPARAM
	// give 0, since a later "unknown" does not undo an acceptance.
	int rc = -ENOPARAM;

	hvk_for_each_slot(s, fs_context_parse_param)
	{
		// An acceptance does not end the walk, so each later module still sees the parameter and
		// can fail it: 0 followed by -EINVAL returns -EINVAL. Only an error other than -ENOPARAM
		// stops the loop.
		int trc = s->fn.fs_context_parse_param(fc, param);
		if (trc == 0)
			rc = 0;
		else if (trc != -ENOPARAM)
			return trc;
	}
	return rc;
}

void security_sb_delete(struct super_block *sb) { call_void_hook(sb_delete, sb); }

// Hands the options to the modules for freeing and then clears the caller's pointer, so a second
// call finds null and does nothing. Thanks to the test the hook is not called for a null option
// block.
void security_free_mnt_opts(void **mnt_opts)
{
	if (!*mnt_opts)
		return;
	call_void_hook(sb_free_mnt_opts, *mnt_opts);
	*mnt_opts = nullptr;
}

int security_sb_eat_hvk_opts(char *options, void **mnt_opts) { return call_int_hook(sb_eat_hvk_opts, options, mnt_opts); }

int security_sb_mnt_opts_compat(struct super_block *sb, void *mnt_opts)
{
	return call_int_hook(sb_mnt_opts_compat, sb, mnt_opts);
}

int security_sb_remount(struct super_block *sb, void *mnt_opts) { return call_int_hook(sb_remount, sb, mnt_opts); }

int security_sb_kern_mount(const struct super_block *sb) { return call_int_hook(sb_kern_mount, sb); }

int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return call_int_hook(sb_show_options, m, sb); }

int security_sb_statfs(struct dentry *dentry) { return call_int_hook(sb_statfs, dentry); }

int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data)
{
	return call_int_hook(sb_mount, dev_name, path, type, flags, data);
}

int security_sb_umount(struct vfsmount *mnt, int flags) { return call_int_hook(sb_umount, mnt, flags); }

int security_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	return call_int_hook(sb_pivotroot, old_path, new_path);
}

/* Options nobody takes are refused; the first objection decides. */
int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	// This value survives only if no module has the hook: options given then yield -EOPNOTSUPP,
	// and no options yield 0. The first module's answer replaces it.
	int rc = mnt_opts ? -EOPNOTSUPP : 0;

	hvk_for_each_slot(s, sb_set_mnt_opts)
	{
		// A 0 passes the question on to the next module, so a return of 0 means that each module
		// on the hook has agreed. The first non-zero answer is returned and later modules do not
		// see the options.
		rc = s->fn.sb_set_mnt_opts(sb, mnt_opts, kern_flags, set_kern_flags);
		if (rc)
			break;
	}
	return rc;
}

int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags,
			       unsigned long *set_kern_flags)
{
	return call_int_hook(sb_clone_mnt_opts, oldsb, newsb, kern_flags, set_kern_flags);
}

int security_move_mount(const struct path *from_path, const struct path *to_path)
{
	return call_int_hook(move_mount, from_path, to_path);
}

/* Paths. */
int security_path_unlink(const struct path *dir, struct dentry *dentry)
{
	// The directory is tested, not the entry being removed. security_inode_unlink differs here: it
	// tests the entry itself.
	if (private_path(dir))
		return 0;
	return call_int_hook(path_unlink, dir, dentry);
}

int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode)
{
	if (private_path(dir))
		return 0;
	return call_int_hook(path_mkdir, dir, dentry, mode);
}

int security_path_rmdir(const struct path *dir, struct dentry *dentry)
{
	if (private_path(dir))
		return 0;
	return call_int_hook(path_rmdir, dir, dentry);
}

int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	if (private_path(dir))
		return 0;
	return call_int_hook(path_mknod, dir, dentry, mode, dev);
}

// The node exists by now, so its own dentry can be tested instead of the parent directory. With no
// return value, a module can take note of the new node but not refuse it; that belongs in
// security_path_mknod.
void security_path_post_mknod(struct mnt_idmap *idmap, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return;
	call_void_hook(path_post_mknod, idmap, dentry);
}

// Takes the inode itself, because a temporary file of this kind has no name to find it by.
void security_inode_post_create_tmpfile(struct mnt_idmap *idmap, struct inode *inode)
{
	if (private_inode(inode))
		return;
	call_void_hook(inode_post_create_tmpfile, idmap, inode);
}

int security_path_truncate(const struct path *path)
{
	if (private_path(path))
		return 0;
	return call_int_hook(path_truncate, path);
}

int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	if (private_path(dir))
		return 0;
	return call_int_hook(path_symlink, dir, dentry, old_name);
}

int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	// The existing file decides. new_dentry has no inode yet, so testing it would always say "not
	// private".
	if (private_dentry(old_dentry))
		return 0;
	return call_int_hook(path_link, old_dentry, new_dir, new_dentry);
}

int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	// The target is tested only if it has an inode, that is, when the rename replaces it or swaps
	// with it. One private end is enough to skip the modules for the whole operation. flags goes
	// along to the hook, so a module sees for itself whether this is an exchange;
	// security_inode_rename has to make two calls instead.
	if (private_dentry(old_dentry) || (d_really_is_positive(new_dentry) && private_dentry(new_dentry)))
		return 0;
	return call_int_hook(path_rename, old_dir, old_dentry, new_dir, new_dentry, flags);
}

int security_path_chmod(const struct path *path, umode_t mode)
{
	if (private_path(path))
		return 0;
	return call_int_hook(path_chmod, path, mode);
}

int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	if (private_path(path))
		return 0;
	return call_int_hook(path_chown, path, uid, gid);
}

// Unlike the path wrappers above, there is no test for a private path, so modules are asked about
// whichever directory is given.
int security_path_chroot(const struct path *path) { return call_int_hook(path_chroot, path); }

/* Inodes. */
int security_inode_init_security_anon(struct inode *inode, const struct qstr *name, const struct inode *context_inode)
{
	// Has no private test either: the modules are asked even if the new inode is already marked
	// private.
	return call_int_hook(inode_init_security_anon, inode, name, context_inode);
}

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// The new entry has no inode yet, so the directory decides. The same goes for symlink, mkdir
	// and mknod below, while unlink and rmdir test the entry that is to go.
	if (private_inode(dir))
		return 0;
	return call_int_hook(inode_create, dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	if (private_dentry(old_dentry))
		return 0;
	return call_int_hook(inode_link, old_dentry, dir, new_dentry);
}

int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_unlink, dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	if (private_inode(dir))
		return 0;
	return call_int_hook(inode_symlink, dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	if (private_inode(dir))
		return 0;
	return call_int_hook(inode_mkdir, dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_rmdir, dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	if (private_inode(dir))
		return 0;
	return call_int_hook(inode_mknod, dir, dentry, mode, dev);
}

/* An exchange moves both entries: the modules judge the swapped pair
 * first, then the pair as given. */
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	if (private_dentry(old_dentry) || (d_really_is_positive(new_dentry) && private_dentry(new_dentry)))
		return 0;
	// The hook gets no flags and could not recognise an exchange, so it is asked once for each
	// direction. Swapping a in d1 with b in d2 asks about (d2, b, d1, a) and then about (d1, a,
	// d2, b). Without RENAME_EXCHANGE only the second question is put.
	if (flags & RENAME_EXCHANGE) {
		int rc = call_int_hook(inode_rename, new_dir, new_dentry, old_dir, old_dentry);
		// A refusal of the swapped pair ends the matter, and the pair as given is not judged any
		// more.
		if (rc)
			return rc;
	}
	return call_int_hook(inode_rename, old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_readlink, dentry);
}

// The inode is tested as passed and not looked up through the dentry. rcu tells the module that
// the path walk runs under RCU, where it must not sleep.
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	if (private_inode(inode))
		return 0;
	return call_int_hook(inode_follow_link, dentry, inode, rcu);
}

int security_inode_permission(struct inode *inode, int mask)
{
	if (private_inode(inode))
		return 0;
	return call_int_hook(inode_permission, inode, mask);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_getxattr, dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_listxattr, dentry);
}

int security_inode_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
			   struct posix_acl *kacl)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_set_acl, idmap, dentry, acl_name, kacl);
}

int security_inode_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_get_acl, idmap, dentry, acl_name);
}

int security_inode_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_remove_acl, idmap, dentry, acl_name);
}

int security_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_setattr, idmap, dentry, attr);
}

// Returns nothing, so a refusal has to come from security_inode_setattr beforehand. Modules get
// just the ia_valid mask here and not the attribute values.
void security_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid)
{
	if (private_dentry(dentry))
		return;
	call_void_hook(inode_post_setattr, idmap, dentry, ia_valid);
}

int security_inode_getattr(const struct path *path)
{
	if (private_path(path))
		return 0;
	return call_int_hook(inode_getattr, path);
}

/* The capability rule for "security." names applies unless a module
 * vouches for checking the name itself. */
int security_inode_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags)
{
	if (private_dentry(dentry))
		return 0;
	// 0 means that no module takes over the check, and the capability rule runs first; if it
	// fails, no inode_setxattr hook is called. A non-zero answer skips the capability rule alone:
	// the modules' own hook below is asked in both cases.
	if (!call_int_hook(inode_xattr_skipcap, name)) {
		int rc = cap_inode_setxattr(dentry, name, value, size, flags);
		if (rc)
			return rc;
	}
	return call_int_hook(inode_setxattr, idmap, dentry, name, value, size, flags);
}

// Tells the modules about a value that has been set. It cannot fail, so a module that keeps a copy
// of the attribute has to cope with its own errors.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (private_dentry(dentry))
		return;
	call_void_hook(inode_post_setxattr, dentry, name, value, size, flags);
}

void security_inode_post_removexattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return;
	call_void_hook(inode_post_removexattr, dentry, name);
}

int security_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	// Same two stages as in security_inode_setxattr, so a name a module vouches for is exempt from
	// the capability rule both when it is set and when it is removed. Changing one wrapper without
	// the other would break that symmetry.
	if (!call_int_hook(inode_xattr_skipcap, name)) {
		int rc = cap_inode_removexattr(idmap, dentry, name);
		if (rc)
			return rc;
	}
	return call_int_hook(inode_removexattr, idmap, dentry, name);
}

int security_inode_need_killpriv(struct dentry *dentry) { return call_int_hook(inode_need_killpriv, dentry); }

int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry)
{
	return call_int_hook(inode_killpriv, idmap, dentry);
}

int security_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer,
			       bool alloc)
{
	// The same answer as the default below, so to the caller a private inode looks like one whose
	// label no module can supply. A 0 would claim success with *buffer never filled in.
	if (private_inode(inode))
		return -EOPNOTSUPP;
	return call_int_hook_def(-EOPNOTSUPP, inode_getsecurity, idmap, inode, name, buffer, alloc);
}

// A private inode adds no names to the listing, hence 0 and not an error: the caller can go on
// with the other attributes.
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	if (private_inode(inode))
		return 0;
	return call_int_hook(inode_listsecurity, inode, buffer, buffer_size);
}

/* The caller's value stays when no module labels inodes. */
void security_inode_getsecid(struct inode *inode, u32 *secid) { call_void_hook(inode_getsecid, inode, secid); }

int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	return call_int_hook(kernfs_init_security, kn_dir, kn);
}

/* Modules that reserved attribute slots fill them; the file system writes
 * them in one call. */
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs callback, void *fs_data)
{
	struct xattr *new_xattrs = nullptr;
	int xattr_count = 0;
	// Stays if no module has the hook. The last line turns it into 0, so creating an inode without
	// a label is not a failure.
	int rc = -EOPNOTSUPP;

	// Without any reserved attribute slot the function ends here, before the allocation and before
	// any inode_init_security hook is called.
	if (private_inode(inode) || !blob_sizes.lbs_xattr_count)
		return 0;
	if (callback) {
		// One entry more than reserved, zeroed by kcalloc, ends the array: the callback is given
		// no count and has to stop at the empty entry. With two reserved slots, three entries are
		// allocated. GFP_NOFS keeps the allocation from re-entering the file system, which may be
		// in the middle of creating this inode.
		new_xattrs = (struct xattr *)kcalloc(blob_sizes.lbs_xattr_count + 1, sizeof(*new_xattrs), GFP_NOFS);
		if (!new_xattrs)
			return -ENOMEM;
	}
	bool failed = false;
	hvk_for_each_slot(s, inode_init_security)
	{
		// The modules share one array and one counter, which is passed by address so that each can
		// continue where the one before left off. Without a callback the array is null; the
		// modules must then leave the counter at 0, since a non-zero count leads to the callback.
		rc = s->fn.inode_init_security(inode, dir, qstr, new_xattrs, &xattr_count);
		// -EOPNOTSUPP says that this module has nothing to add, and the walk goes on. Any other
		// error ends it.
		if (rc && rc != -EOPNOTSUPP) {
			failed = true;
			break;
		}
	}
	// After a failure the callback is skipped, so the file system never writes a partial set of
	// labels. Otherwise its result replaces rc, and a final module's -EOPNOTSUPP does not hide
	// attributes an earlier one supplied.
	if (!failed && xattr_count)
		rc = callback(inode, new_xattrs, fs_data);
	// The values are freed on success and on failure alike. Modules must therefore allocate them
	// so that kfree can release them, and the callback must copy what it wants to keep. The names
	// are not freed, so they have to be strings that outlive the call.
	for (int i = xattr_count - 1; new_xattrs && i >= 0; i--)
		kfree(new_xattrs[i].value);
	kfree(new_xattrs);
	// Applies to the callback's result too: a file system that answers -EOPNOTSUPP does not make
	// the creation fail.
	return rc == -EOPNOTSUPP ? 0 : rc;
}

// A null inode does not count as private, so the modules are also told when a dentry is set up
// without an inode and must be ready for null.
void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (private_inode(inode))
		return;
	call_void_hook(d_instantiate, dentry, inode);
}

/* Files. */
int security_file_permission(struct file *file, int mask) { return call_int_hook(file_permission, file, mask); }

int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_ioctl, file, cmd, arg);
}

int security_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_ioctl_compat, file, cmd, arg);
}

int security_mmap_addr(unsigned long addr) { return call_int_hook(mmap_addr, addr); }

/* A task whose personality reads as executable asks for execution too,
 * unless the file's mount forbids it. */
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	// The hook receives both values: prot as the task asked for it and prot_adj as it is to be
	// judged. Nothing is changed for the caller, who does not get prot_adj back.
	unsigned long prot_adj = prot;

	// Masking leaves PROT_READ only if reading is asked for without execution, so PROT_READ |
	// PROT_WRITE can gain PROT_EXEC, while PROT_READ | PROT_EXEC already has it. A mapping without
	// a file has no mount that could forbid execution. That case must be tested first, or
	// file->f_path would be read through a null pointer.
	if ((prot & (PROT_READ | PROT_EXEC)) == PROT_READ && (current->personality & READ_IMPLIES_EXEC) &&
	    (!file || !(file->f_path.mnt->mnt_flags & MNT_NOEXEC)))
		prot_adj |= PROT_EXEC;
	return call_int_hook(mmap_file, file, prot, prot_adj, flags);
}

// The warning is printed just the first time, but each call with a file that lacks FM_BACKING gets
// -EIO, and the modules are not asked.
int security_mmap_backing_file(struct vm_area_struct *vma, struct file *backing_file, struct file *user_file)
{
	/* Only a backing file stands behind another. */
	if (WARN_ON_ONCE(!(backing_file->f_mode & FM_BACKING)))
		return -EIO;
	return call_int_hook(mmap_backing_file, vma, backing_file, user_file);
}

// reqprot is what the caller asked for and prot what will be applied; they differ when reading
// implies execution. A module that judges reqprot alone would miss the added right.
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return call_int_hook(file_mprotect, vma, reqprot, prot);
}

int security_file_lock(struct file *file, unsigned int cmd) { return call_int_hook(file_lock, file, cmd); }
int security_file_receive(struct file *file) { return call_int_hook(file_receive, file); }

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_fcntl, file, cmd, arg);
}

void security_file_set_fowner(struct file *file) { call_void_hook(file_set_fowner, file); }

int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	return call_int_hook(file_send_sigiotask, tsk, fown, sig);
}

int security_file_open(struct file *file) { return call_int_hook(file_open, file); }

int security_file_post_open(struct file *file, int mask) { return call_int_hook(file_post_open, file, mask); }

int security_file_truncate(struct file *file) { return call_int_hook(file_truncate, file); }

/* Tasks, credentials and kernel reads. */
int security_kernel_act_as(struct cred *new_cred, u32 secid) { return call_int_hook(kernel_act_as, new_cred, secid); }

int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	return call_int_hook(kernel_create_files_as, new_cred, inode);
}

int security_kernel_module_request(char *kmod_name) { return call_int_hook(kernel_module_request, kmod_name); }

int security_kernel_load_data(enum kernel_load_data_id id, bool contents)
{
	return call_int_hook(kernel_load_data, id, contents);
}

int security_kernel_post_load_data(char *buf, loff_t size, enum kernel_load_data_id id, const char *description)
{
	return call_int_hook(kernel_post_load_data, buf, size, id, description);
}

int security_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents)
{
	return call_int_hook(kernel_read_file, file, id, contents);
}

int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
{
	return call_int_hook(kernel_post_read_file, file, buf, size, id);
}

// new_cred is writable while old is not: besides refusing the change, a module may adjust the new
// credentials before they take effect. The setgid and setgroups wrappers below work the same way.
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return call_int_hook(task_fix_setuid, new_cred, old, flags);
}

int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags)
{
	return call_int_hook(task_fix_setgid, new_cred, old, flags);
}

int security_task_fix_setgroups(struct cred *new_cred, const struct cred *old)
{
	return call_int_hook(task_fix_setgroups, new_cred, old);
}

int security_task_setnice(struct task_struct *p, int nice) { return call_int_hook(task_setnice, p, nice); }
int security_task_setioprio(struct task_struct *p, int ioprio) { return call_int_hook(task_setioprio, p, ioprio); }
int security_task_getioprio(struct task_struct *p) { return call_int_hook(task_getioprio, p); }
int security_task_setscheduler(struct task_struct *p) { return call_int_hook(task_setscheduler, p); }
int security_task_getscheduler(struct task_struct *p) { return call_int_hook(task_getscheduler, p); }
int security_task_setpgid(struct task_struct *p, pid_t pgid) { return call_int_hook(task_setpgid, p, pgid); }
int security_task_getpgid(struct task_struct *p) { return call_int_hook(task_getpgid, p); }
int security_task_getsid(struct task_struct *p) { return call_int_hook(task_getsid, p); }
int security_task_movememory(struct task_struct *p) { return call_int_hook(task_movememory, p); }

/* 0 when no module labels tasks. */
void security_task_getsecid_obj(struct task_struct *p, u32 *secid)
{
	*secid = 0;
	// Must come after the preset, which would otherwise wipe out the label a module has just
	// stored.
	call_void_hook(task_getsecid_obj, p, secid);
}

// Clears *secid first, so the caller need not initialise it. security_inode_getsecid differs and
// leaves the caller's value in place.
void security_cred_getsecid(const struct cred *c, u32 *secid)
{
	*secid = 0;
	call_void_hook(cred_getsecid, c, secid);
}

int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags)
{
	return call_int_hook(task_prlimit, cred, tcred, flags);
}

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	return call_int_hook(task_setrlimit, p, resource, new_rlim);
}

int security_syslog(int type) { return call_int_hook(syslog, type); }

int security_uring_override_creds(const struct cred *new_cred) { return call_int_hook(uring_override_creds, new_cred); }

int security_quotactl(int cmds, int type, int id, const struct super_block *sb)
{
	return call_int_hook(quotactl, cmds, type, id, sb);
}

int security_quota_on(struct dentry *dentry) { return call_int_hook(quota_on, dentry); }

/* Watches are asked about even on private inodes: the watcher is not the
 * file system. */
int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type)
{
	return call_int_hook(path_notify, path, mask, obj_type);
}

int security_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred)
{
	return call_int_hook(task_kill, p, info, sig, cred);
}

/* -ENOSYS: the module does not handle the option; 0: handled, and the
 * others still have their say. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	// If this is still the result at the end, no module took the option, and the caller can tell
	// that apart from an option handled with 0.
	int rc = -ENOSYS;

	hvk_for_each_slot(s, task_prctl)
	{
		int thisrc = s->fn.task_prctl(option, arg2, arg3, arg4, arg5);
		// -ENOSYS never overwrites an earlier answer: 0 followed by -ENOSYS stays 0. An error
		// after a 0 does replace it, so -ENOSYS, 0, -EINVAL returns -EINVAL.
		if (thisrc != -ENOSYS) {
			rc = thisrc;
			// Positive values end the walk as well as errors, so a module can hand a result back
			// to the caller through this return value.
			if (thisrc != 0)
				break;
		}
	}
	return rc;
}

void security_task_to_inode(struct task_struct *p, struct inode *inode) { call_void_hook(task_to_inode, p, inode); }

int security_create_user_ns(const struct cred *cred) { return call_int_hook(userns_create, cred); }

/* System V IPC. */
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag) { return call_int_hook(ipc_permission, ipcp, flag); }

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
	call_void_hook(ipc_getsecid, ipcp, secid);
}

int security_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg)
{
	return call_int_hook(msg_queue_associate, msq, msqflg);
}

int security_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd) { return call_int_hook(msg_queue_msgctl, msq, cmd); }

int security_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg)
{
	return call_int_hook(msg_queue_msgsnd, msq, msg, msqflg);
}

// The receiver is passed as target because it need not be the current task: a sender can hand a
// message straight to a waiting receiver. A module must judge target here.
int security_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target,
			      long type, int mode)
{
	return call_int_hook(msg_queue_msgrcv, msq, msg, target, type, mode);
}

int security_shm_associate(struct kern_ipc_perm *shp, int shmflg) { return call_int_hook(shm_associate, shp, shmflg); }
int security_shm_shmctl(struct kern_ipc_perm *shp, int cmd) { return call_int_hook(shm_shmctl, shp, cmd); }

// shmaddr is a user-space address, so a module may compare it but must not dereference it
// directly.
int security_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg)
{
	return call_int_hook(shm_shmat, shp, shmaddr, shmflg);
}

int security_sem_associate(struct kern_ipc_perm *sma, int semflg) { return call_int_hook(sem_associate, sma, semflg); }
int security_sem_semctl(struct kern_ipc_perm *sma, int cmd) { return call_int_hook(sem_semctl, sma, cmd); }

int security_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	return call_int_hook(sem_semop, sma, sops, nsops, alter);
}

/* Process attributes: the module with the given id answers alone (any
 * module for id 0). */
int security_getprocattr(struct task_struct *p, int lsmid, const char *name, char **value)
{
	hvk_for_each_slot(s, getprocattr)
	{
		// Id 0 skips the comparison, so the first filled slot answers. Otherwise slots are passed
		// over until the id matches; the cast turns a negative lsmid such as -1 into 2^64 - 1,
		// which cannot match a small id by accident.
		if (lsmid != 0 && (u64)lsmid != s->hl->hvkid->id)
			continue;
		// The first match is final, even if it returns an error: its answer is not merged with
		// that of another module.
		return s->fn.getprocattr(p, name, value);
	}
	// Reached if no module has the hook or none of them carries the requested id.
	return -EINVAL;
}

// Takes no task, unlike security_getprocattr: a task sets these attributes for itself only. The
// module is chosen by the same rule as there.
int security_setprocattr(int lsmid, const char *name, void *value, size_t size)
{
	hvk_for_each_slot(s, setprocattr)
	{
		if (lsmid != 0 && (u64)lsmid != s->hl->hvkid->id)
			continue;
		return s->fn.setprocattr(name, value, size);
	}
	return -EINVAL;
}

void security_current_getsecid_subj(u32 *secid)
{
	/* 0 when no module labels tasks. */
	*secid = 0;
	call_void_hook(current_getsecid_subj, secid);
}

// The default lets the caller tell "no module can translate this" from a success that filled in
// secdata and seclen. A string obtained here goes back through security_release_secctx and not
// through kfree, as only the module knows how it was made.
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return call_int_hook_def(-EOPNOTSUPP, secid_to_secctx, secid, secdata, seclen);
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	*secid = 0;
	// With *secid set to 0 beforehand, a caller reads 0 and not a leftover value if no module
	// translates the text.
	return call_int_hook(secctx_to_secid, secdata, seclen, secid);
}

void security_release_secctx(char *secdata, u32 seclen) { call_void_hook(release_secctx, secdata, seclen); }

void security_inode_invalidate_secctx(struct inode *inode) { call_void_hook(inode_invalidate_secctx, inode); }

int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_notifysecctx, inode, ctx, ctxlen);
}

int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_setsecctx, dentry, ctx, ctxlen);
}

int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	return call_int_hook_def(-EOPNOTSUPP, inode_getsecctx, inode, ctx, ctxlen);
}

// The result is an answer and not an error code: non-zero says that name is a label attribute, 0
// that it is not.
int security_ismaclabel(const char *name) { return call_int_hook(ismaclabel, name); }

int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, const char **xattr_name,
				  void **ctx, u32 *ctxlen)
{
	return call_int_hook_def(-EOPNOTSUPP, dentry_init_security, dentry, mode, name, xattr_name, ctx, ctxlen);
}

int security_dentry_create_files_as(struct dentry *dentry, int mode, const struct qstr *name,
				    const struct cred *old, struct cred *new_cred)
{
	return call_int_hook(dentry_create_files_as, dentry, mode, name, old, new_cred);
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	// Returning 0 here would tell the caller that the label had been stored, so a private inode
	// has to answer with an error. It is the same one as when no module takes the name.
	if (private_inode(inode))
		return -EOPNOTSUPP;
	return call_int_hook_def(-EOPNOTSUPP, inode_setsecurity, inode, name, value, size, flags);
}

int security_inode_copy_up(struct dentry *src, struct cred **new_cred)
{
	return call_int_hook(inode_copy_up, src, new_cred);
}

// The default keeps "no module has a view on this attribute" apart from a module's own 0.
int security_inode_copy_up_xattr(struct dentry *src, const char *name)
{
	return call_int_hook_def(-EOPNOTSUPP, inode_copy_up_xattr, src, name);
}

/* Sockets. */
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	return call_int_hook(unix_stream_connect, sock, other, newsk);
}

int security_unix_may_send(struct socket *sock, struct socket *other) { return call_int_hook(unix_may_send, sock, other); }

// Asked before the socket exists, so modules see just the numbers. Whatever has to be attached to
// the socket itself waits for security_socket_post_create, which can still fail the creation.
int security_socket_create(int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_create, family, type, protocol, kern);
}

int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_post_create, sock, family, type, protocol, kern);
}

int security_socket_socketpair(struct socket *socka, struct socket *sockb)
{
	return call_int_hook(socket_socketpair, socka, sockb);
}

int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_bind, sock, address, addrlen);
}

int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_connect, sock, address, addrlen);
}

int security_socket_listen(struct socket *sock, int backlog) { return call_int_hook(socket_listen, sock, backlog); }

int security_socket_accept(struct socket *sock, struct socket *newsock)
{
	return call_int_hook(socket_accept, sock, newsock);
}

int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return call_int_hook(socket_sendmsg, sock, msg, size);
}

int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return call_int_hook(socket_recvmsg, sock, msg, size, flags);
}

int security_socket_getsockname(struct socket *sock) { return call_int_hook(socket_getsockname, sock); }
int security_socket_getpeername(struct socket *sock) { return call_int_hook(socket_getpeername, sock); }

int security_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_getsockopt, sock, level, optname);
}

int security_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_setsockopt, sock, level, optname);
}

int security_socket_shutdown(struct socket *sock, int how) { return call_int_hook(socket_shutdown, sock, how); }

// Modules register for this one under the name socket_sock_rcv_skb, which is the name to search
// for when looking for its users.
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb) { return call_int_hook(socket_sock_rcv_skb, sk, skb); }

// -ENOPROTOOPT is the usual getsockopt answer for an unknown option, so without a labelling module
// the option seems not to exist. The datagram variant below uses the same default.
int security_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen, unsigned int len)
{
	return call_int_hook_def(-ENOPROTOOPT, socket_getpeersec_stream, sock, optval, optlen, len);
}

int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	return call_int_hook_def(-ENOPROTOOPT, socket_getpeersec_dgram, sock, skb, secid);
}

void security_sk_clone(const struct sock *sk, struct sock *newsk) { call_void_hook(sk_clone_security, sk, newsk); }
void security_sock_graft(struct sock *sk, struct socket *parent) { call_void_hook(sock_graft, sk, parent); }

int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi_common *flic)
{
	/* Labels of two modules cannot be combined into one answer: the
	 * first module alone decides, and with none every state matches. */
	hvk_for_each_slot(s, xfrm_state_pol_flow_match)
		return s->fn.xfrm_state_pol_flow_match(x, xp, flic);
	// This hook answers yes or no, with 1 for a match; a 0 here would make each state fail to
	// match when no module is registered.
	return 1;
}

void security_skb_classify_flow(struct sk_buff *skb, struct flowi_common *flic)
{
	/* Without the check of every label, decoding cannot fail. */
	int rc = call_int_hook(xfrm_decode_session, skb, &flic->flowic_secid, 0);
	// The function returns nothing and could not report an error, so an unexpected one stops the
	// kernel: going on would mean classifying the flow by a label that was never decoded.
	BUG_ON(rc);
}

void security_sk_classify_flow(const struct sock *sk, struct flowi_common *flic)
{
	// The label is written straight into the flow. It is not preset here, so without a module
	// flowic_secid keeps the value the caller gave it.
	call_void_hook(sk_getsecid, sk, &flic->flowic_secid);
}

// First of two steps on the accepting side: a module can refuse the connection here or note its
// label in req. security_inet_csk_clone later passes that on from req to the new socket and can no
// longer refuse.
int security_inet_conn_request(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	return call_int_hook(inet_conn_request, sk, skb, req);
}

void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	call_void_hook(inet_csk_clone, newsk, req);
}

void security_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	call_void_hook(inet_conn_established, sk, skb);
}

void security_req_classify_flow(const struct request_sock *req, struct flowi_common *flic)
{
	call_void_hook(req_classify_flow, req, flic);
}

int security_secmark_relabel_packet(u32 secid) { return call_int_hook(secmark_relabel_packet, secid); }
// Each increment needs a matching call to security_secmark_refcount_dec, or a module would go on
// believing that packet labels are in use.
void security_secmark_refcount_inc(void) { call_void_hook(secmark_refcount_inc); }
void security_secmark_refcount_dec(void) { call_void_hook(secmark_refcount_dec); }

int security_netlink_send(struct sock *sk, struct sk_buff *skb) { return call_int_hook(netlink_send, sk, skb); }

int security_tun_dev_create(void) { return call_int_hook(tun_dev_create); }
// security is opaque to this layer: it is passed through unread, and just the modules know what it
// points to. The same holds for the other tun wrappers that take it.
int security_tun_dev_attach_queue(void *security) { return call_int_hook(tun_dev_attach_queue, security); }
int security_tun_dev_attach(struct sock *sk, void *security) { return call_int_hook(tun_dev_attach, sk, security); }
int security_tun_dev_open(void *security) { return call_int_hook(tun_dev_open, security); }

int security_ib_pkey_access(void *sec, u64 subnet_prefix, u16 pkey)
{
	return call_int_hook(ib_pkey_access, sec, subnet_prefix, pkey);
}

int security_ib_endport_manage_subnet(void *sec, const char *dev_name, u8 port_num)
{
	return call_int_hook(ib_endport_manage_subnet, sec, dev_name, port_num);
}

int security_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb)
{
	return call_int_hook(sctp_assoc_request, asoc, skb);
}

int security_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen)
{
	return call_int_hook(sctp_bind_connect, sk, optname, address, addrlen);
}

void security_sctp_sk_clone(struct sctp_association *asoc, struct sock *sk, struct sock *newsk)
{
	call_void_hook(sctp_sk_clone, asoc, sk, newsk);
}

int security_sctp_assoc_established(struct sctp_association *asoc, struct sk_buff *skb)
{
	return call_int_hook(sctp_assoc_established, asoc, skb);
}

int security_mptcp_add_subflow(struct sock *sk, struct sock *ssk) { return call_int_hook(mptcp_add_subflow, sk, ssk); }

// ctxp is an output through which a module stores the new context. security_xfrm_policy_free
// releases it and cannot refuse; the permission question is put separately by
// security_xfrm_policy_delete, which has to be asked before anything is freed.
int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp)
{
	return call_int_hook(xfrm_policy_alloc_security, ctxp, sec_ctx, gfp);
}

int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
	return call_int_hook(xfrm_policy_clone_security, old_ctx, new_ctxp);
}

void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { call_void_hook(xfrm_policy_free_security, ctx); }

int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return call_int_hook(xfrm_policy_delete_security, ctx); }

int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx)
{
	return call_int_hook(xfrm_state_alloc, x, sec_ctx);
}

int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
	return call_int_hook(xfrm_state_alloc_acquire, x, polsec, secid);
}

void security_xfrm_state_free(struct xfrm_state *x) { call_void_hook(xfrm_state_free_security, x); }

int security_xfrm_state_delete(struct xfrm_state *x) { return call_int_hook(xfrm_state_delete_security, x); }

int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid)
{
	return call_int_hook(xfrm_policy_lookup, ctx, fl_secid);
}

int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
	// Passes 1 where security_skb_classify_flow passes 0: every label of the packet is checked, so
	// decoding can fail, and the error goes back to the caller instead of stopping the kernel.
	return call_int_hook(xfrm_decode_session, skb, secid, 1);
}

/* BPF. */
int security_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return call_int_hook(bpf, cmd, attr, size); }
int security_bpf_map(struct bpf_map *map, unsigned int fmode) { return call_int_hook(bpf_map, map, fmode); }
int security_bpf_prog(struct bpf_prog *prog) { return call_int_hook(bpf_prog, prog); }

int security_bpf_map_create(struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token)
{
	return call_int_hook(bpf_map_create, map, attr, token);
}

void security_bpf_map_free(struct bpf_map *map) { call_void_hook(bpf_map_free, map); }

int security_bpf_prog_load(struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token)
{
	return call_int_hook(bpf_prog_load, prog, attr, token);
}

void security_bpf_prog_free(struct bpf_prog *prog) { call_void_hook(bpf_prog_free, prog); }

int security_bpf_token_capable(const struct bpf_token *token, int cap)
{
	return call_int_hook(bpf_token_capable, token, cap);
}

/* Lockdown and the initial RAM file system. */
/* Audit rules on labels. A module that does not know a field leaves the
 * rule NULL, so a rule no module compiled matches nothing. */
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **hvkrule, gfp_t gfp)
{
	*hvkrule = nullptr;
	return call_int_hook(audit_rule_init, field, op, rulestr, hvkrule, gfp);
}

int security_audit_rule_known(struct audit_krule *krule) { return call_int_hook(audit_rule_known, krule); }

// Answers whether the rule matches and not whether something is permitted: 0 means no match.
// hvkrule is the pointer that security_audit_rule_init stored, possibly null.
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *hvkrule)
{
	return call_int_hook(audit_rule_match, secid, field, op, hvkrule);
}

// Counterpart of security_audit_rule_init; hvkrule must not be used for matching afterwards.
void security_audit_rule_free(void *hvkrule) { call_void_hook(audit_rule_free, hvkrule); }

// 0 lets the operation go on, and a non-zero answer means that it is locked down. The name invites
// reading it as a yes-or-no question, but callers should pass the error on.
int security_locked_down(enum lockdown_reason what) { return call_int_hook(locked_down, what); }

void security_initramfs_populated(void) { call_void_hook(initramfs_populated); }

int security_uring_sqpoll(void) { return call_int_hook(uring_sqpoll); }

int security_uring_cmd(struct io_uring_cmd *ioucmd) { return call_int_hook(uring_cmd, ioucmd); }

int security_perf_event_open(struct perf_event_attr *attr, int type)
{
	return call_int_hook(perf_event_open, attr, type);
}

int security_perf_event_read(struct perf_event *event) { return call_int_hook(perf_event_read, event); }

int security_perf_event_write(struct perf_event *event) { return call_int_hook(perf_event_write, event); }

int security_binder_set_context_mgr(const struct cred *mgr) { return call_int_hook(binder_set_context_mgr, mgr); }

// Both sides are given as credentials and not as tasks, so modules must judge from and to and not
// whatever task happens to be running. The two transfer wrappers below follow the same pattern.
int security_binder_transaction(const struct cred *from, const struct cred *to)
{
	return call_int_hook(binder_transaction, from, to);
}

int security_binder_transfer_binder(const struct cred *from, const struct cred *to)
{
	return call_int_hook(binder_transfer_binder, from, to);
}

int security_binder_transfer_file(const struct cred *from, const struct cred *to, const struct file *file)
{
	return call_int_hook(binder_transfer_file, from, to, file);
}

int security_key_permission(key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm)
{
	return call_int_hook(key_permission, key_ref, cred, need_perm);
}

int security_key_getsecurity(struct key *key, char **buffer)
{
	*buffer = nullptr;
	// Because *buffer is cleared first, a caller can tell a key without a label, where the pointer
	// is still null, from one whose label a module supplied.
	return call_int_hook(key_getsecurity, key, buffer);
}

// One hook serves both new and changed keys, and create tells them apart. It returns nothing, so
// the key stays as it is whatever a module makes of the payload.
void security_key_post_create_or_update(struct key *keyring, struct key *key, const void *payload,
					size_t payload_len, unsigned long flags, bool create)
{
	call_void_hook(key_post_create_or_update, keyring, key, payload, payload_len, flags, create);
}

// type says what value points to, so a module has to check it before reading any of the size
// bytes, and pass over types it does not know.
int security_bdev_setintegrity(struct block_device *bdev, enum hvk_integrity_type type, const void *value,
			       size_t size)
{
	return call_int_hook(bdev_setintegrity, bdev, type, value, size);
}

int security_inode_setintegrity(const struct inode *inode, enum hvk_integrity_type type, const void *value,
				size_t size)
{
	// No private test is made here, so integrity data reaches the modules for private inodes too.
	return call_int_hook(inode_setintegrity, inode, type, value, size);
}

} // extern "C"
