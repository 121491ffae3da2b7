// File mediation: files are named by path and the name is run through the
// profile's file automaton; the end state's record pair decides for the
// owner of the file and for everybody else.
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/mm_types.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/filelock.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/net.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/tty.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/mman.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/buffers.h"
#include "include/file.h"
#include "include/label.h"
#include "include/net.h"
#include "include/policy.h"

#define AA_AUDIT_FILE_MASK 0x5B33Fu
#define AA_PRINT_FILE_MASK 0x5803Fu

/* The printable letters of a mask, in bit order, quoted. */
static void audit_file_mask(struct audit_buffer *ab, u32 mask)
{
	char str[33];
	if (mask & AA_MAY_GETATTR)
		mask |= AA_MAY_READ;
	if (mask & (AA_MAY_SETATTR | AA_MAY_CHMOD | AA_MAY_CHOWN))
		mask |= AA_MAY_WRITE;
	aa_perm_mask_to_str(str, sizeof(str), aa_file_perm_chrs, mask & AA_PRINT_FILE_MASK);
	audit_log_format(ab, "\"%s\"", str);
}

static void file_audit_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->request & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " requested_mask=");
		audit_file_mask(ab, ad->request);
	}
	if (ad->denied & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " denied_mask=");
		audit_file_mask(ab, ad->denied);
	}
	if (ad->request & AA_AUDIT_FILE_MASK) {
		const struct cred *cred = ad->subj_cred ? ad->subj_cred : current_cred();
		audit_log_format(ab, " fsuid=%d", from_kuid(&init_user_ns, cred->fsuid));
		audit_log_format(ab, " ouid=%d", from_kuid(&init_user_ns, ad->fs.ouid));
	}
	if (ad->peer) {
		audit_log_format(ab, " target=");
		aa_label_xaudit(ab, ad->subj_label ? labels_ns(ad->subj_label) : nullptr, ad->peer, 0, GFP_ATOMIC);
	} else if (ad->fs.target) {
		audit_log_format(ab, " target=");
		audit_log_untrustedstring(ab, ad->fs.target);
	}
}

extern "C" int aa_audit_file(const struct cred *subj_cred, struct aa_profile *profile, const struct aa_perms *perms,
			     const char *op, u32 request, const char *name, const char *target, struct aa_label *tlabel,
			     kuid_t ouid, const char *info, int error)
{
	int type = AUDIT_AVERMOR_AUTO;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_FILE, op);
	ad.subj_cred = subj_cred;
	ad.request = request;
	ad.name = name;
	ad.fs.target = target;
	ad.peer = tlabel;
	ad.fs.ouid = ouid;
	ad.info = info;
	ad.error = error;

	int mode = aa_g_audit != AUDIT_NORMAL ? aa_g_audit : profile->audit;
	if (!error) {
		u32 mask = perms->audit;
		if (mode == AUDIT_ALL)
			mask = 0xffff;
		ad.request &= mask;
		if (!ad.request)
			return 0;
		type = AUDIT_AVERMOR_AUDIT;
	} else {
		ad.request &= ~perms->allow;
		if (ad.request & perms->kill)
			type = AUDIT_AVERMOR_KILL;
		if (mode != AUDIT_NOQUIET && mode != AUDIT_ALL)
			ad.request &= ~perms->quiet;
		if (!ad.request)
			return error;
	}
	ad.denied = ad.request & ~perms->allow;
	return aa_audit(type, profile, &ad, file_audit_cb);
}

/* The record pair's entry for this subject: the owner's when the current
 * file-system user owns the object, else the next. */
extern "C" struct aa_perms aa_lookup_fperms(struct aa_policydb *file_rules, aa_state_t state, struct path_cond *cond)
{
	if (!file_rules->perms)
		return default_perms;
	u32 index = ACCEPT_TABLE(file_rules->dfa)[state];
	if (!uid_eq(current_fsuid(), cond->uid))
		index++;
	/* A table that ends on an owner record has no entry for others. */
	if (index >= file_rules->size)
		return nullperms;
	return file_rules->perms[index];
}

extern "C" aa_state_t aa_str_perms(struct aa_policydb *file_rules, aa_state_t start, const char *name,
				   struct path_cond *cond, struct aa_perms *perms)
{
	aa_state_t state = aa_dfa_match(file_rules->dfa, start, name);
	*perms = aa_lookup_fperms(file_rules, state, cond);
	return state;
}

/* Names path into a buffer of bufsize bytes. */
static int path_name_in(const struct path *path, int flags, char *buffer, int bufsize, const char **name,
			const char **info)
{
	bool dir = flags & PATH_IS_DIR;
	int size = bufsize - (dir ? 1 : 0);
	char *res = d_path(path, buffer, size);
	if (IS_ERR(res)) {
		int error = PTR_ERR(res);
		*name = buffer;
		*buffer = 0;
		if (info)
			*info = error == -ENAMETOOLONG ? "Failed name lookup - name too long" : "Failed name lookup";
		return error;
	}
	*name = res;
	/* A deleted file is named only when the flags let it be mediated. */
	if (d_unlinked(path->dentry) && path->dentry->d_inode &&
	    !(flags & (PATH_MEDIATE_DELETED | PATH_DELEGATE_DELETED))) {
		if (info)
			*info = "Failed name lookup - deleted entry";
		return -ENOENT;
	}
	/* The byte kept back at the buffer's end holds the NUL after the
	 * directory's trailing slash. */
	if (dir && strcmp(res, "/") != 0) {
		size_t len = strlen(res);
		res[len] = '/';
		res[len + 1] = 0;
	}
	return 0;
}

extern "C" int aa_path_name(const struct path *path, int flags, char *buffer, const char **name, const char **info,
			    const char *disconnected)
{
	return path_name_in(path, flags, buffer, int(aa_g_path_max), name, info);
}

/* A name that does not fit the small buffer is named again in a full one. */
#define PATH_RETRY 1

static int profile_path_perm(const char *op, const struct cred *subj_cred, struct aa_profile *profile,
			     const struct path *path, char *buffer, int size, u32 request, struct path_cond *cond,
			     int flags)
{
	if (profile->mode == AVERMOR_UNCONFINED)
		return 0;
	const char *name = nullptr, *info = nullptr;
	struct aa_perms perms = {};
	int error = path_name_in(path, flags | int(profile->path_flags), buffer, size, &name, &info);
	if (error == -ENAMETOOLONG && size < int(aa_g_path_max))
		return PATH_RETRY;
	if (error)
		return aa_audit_file(subj_cred, profile, &nullperms, op, request, name, nullptr, nullptr, cond->uid, info,
				     error);
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], name, cond, &perms);
	if (request & ~perms.allow)
		error = -EACCES;
	return aa_audit_file(subj_cred, profile, &perms, op, request, name, nullptr, nullptr, cond->uid, nullptr, error);
}

extern "C" int aa_path_perm(const char *op, const struct cred *subj_cred, struct aa_label *label,
			    const struct path *path, int flags, u32 request, struct path_cond *cond)
{
	flags |= PATH_DELEGATE_DELETED | (S_ISDIR(cond->mode) ? PATH_IS_DIR : 0);
	/* Most names fit a small buffer on the stack; the full one is
	 * allocated only for those that do not. */
	char small[256];
	char *buffer = nullptr;
	int error = 0;
	for (int i = 0; i < label->size; i++) {
		int e = profile_path_perm(op, subj_cred, label->vec[i], path, small, int(sizeof(small)), request, cond,
					  flags);
		if (e == PATH_RETRY) {
			if (!buffer)
				buffer = aa_get_buffer(false);
			e = buffer ? profile_path_perm(op, subj_cred, label->vec[i], path, buffer, int(aa_g_path_max),
						       request, cond, flags)
				   : -ENOMEM;
		}
		if (e)
			error = e;
	}
	aa_put_buffer(buffer);
	return error;
}

/* The request of an open: read and write by the file's mode, append for
 * an appending writer, create for a creating open. */
extern "C" u32 aa_map_file_to_perms(struct file *file)
{
	u32 perms = 0;
	if (file->f_mode & FM_WRITE)
		perms |= AA_MAY_WRITE;
	if (file->f_mode & FM_READ)
		perms |= AA_MAY_READ;
	if ((file->f_flags & OF_APPEND) && (perms & AA_MAY_WRITE))
		perms = (perms & ~AA_MAY_WRITE) | AA_MAY_APPEND;
	if (file->f_flags & OF_TRUNC)
		perms |= AA_MAY_WRITE;
	if (file->f_flags & OF_CREATE)
		perms |= AA_MAY_CREATE;
	return perms;
}

/* Files of file systems users cannot reach by path are not mediated. */
extern "C" bool path_mediated_fs(struct dentry *dentry)
{
	return !(dentry->d_sb->s_flags & SB_NOUSER);
}

/* Open files: each carries the label it was last checked for and the
 * permissions granted to it, so that most uses need no name at all. */
static inline struct aa_file_ctx *file_ctx(struct file *file)
{
	return hvk_blob_at<struct aa_file_ctx>(file->f_security, avermor_blob_sizes.lbs_file);
}

/* Checks the profiles of label that are not in skip (all of them when
 * skip is null) against the open file's path. Caller provides a full
 * buffer. */
static int revalidate_profiles(const char *op, const struct cred *subj_cred, struct aa_label *label,
			       struct aa_label *skip, struct file *file, char *buffer, u32 request,
			       struct path_cond *cond, int flags)
{
	int error = 0;
	struct label_it it = {0, 0};
	struct aa_profile *p;
	for (int i = 0; !skip && i < label->size; i++) {
		int e = profile_path_perm(op, subj_cred, label->vec[i], &file->f_path, buffer, int(aa_g_path_max),
					  request, cond, flags);
		if (e)
			error = e;
	}
	while (skip && (p = __aa_label_next_not_in_set(&it, skip, label))) {
		int e = profile_path_perm(op, subj_cred, p, &file->f_path, buffer, int(aa_g_path_max), request, cond,
					  flags);
		if (e)
			error = e;
	}
	return error;
}

/* A granted request widens the file's cache: its label grows by the
 * task's and its permissions by the request. A failed merge keeps the
 * old cache. */
static void update_file_ctx(struct aa_file_ctx *fctx, struct aa_label *label, u32 request)
{
	spin_lock(&fctx->lock);
	struct aa_label *old = rcu_dereference_protected(fctx->label, true);
	struct aa_label *merged = aa_label_merge(old, label, GFP_ATOMIC);
	if (merged) {
		if (merged != old) {
			rcu_assign_pointer(fctx->label, merged);
			aa_put_label(old);
		} else {
			aa_put_label(merged);
		}
		fctx->allow |= request;
	}
	spin_unlock(&fctx->lock);
}

static int path_revalidate(const char *op, const struct cred *subj_cred, struct aa_label *label,
			   struct file *file, u32 request, u32 denied, struct aa_label *flabel, bool in_atomic)
{
	if (!denied && aa_label_is_subset(flabel, label))
		return 0;
	struct inode *inode = file_inode(file);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	int flags = PATH_DELEGATE_DELETED | (S_ISDIR(inode->i_mode) ? PATH_IS_DIR : 0);
	char *buffer = aa_get_buffer(in_atomic);
	if (!buffer)
		return -ENOMEM;
	int error = revalidate_profiles(op, subj_cred, label, flabel, file, buffer, request, &cond, flags);
	if (denied && !error) {
		if (label == flabel)
			error = revalidate_profiles(op, subj_cred, label, nullptr, file, buffer, request, &cond, flags);
		else
			error = revalidate_profiles(op, subj_cred, flabel, label, file, buffer, request, &cond, flags);
	}
	if (!error)
		update_file_ctx(file_ctx(file), label, request);
	aa_put_buffer(buffer);
	return error;
}

static int sock_revalidate(const char *op, const struct cred *subj_cred, struct aa_label *label, struct file *file,
			   u32 request, u32 denied, struct aa_label *flabel)
{
	if (!denied && aa_label_is_subset(flabel, label))
		return 0;
	struct socket *sock = sock_from_file(file);
	int error = aa_sock_file_perm(subj_cred, label, op, request, sock);
	if (denied) {
		int e = aa_sock_file_perm(subj_cred, flabel, op, request, sock);
		if (e)
			error = e;
	}
	if (!error)
		update_file_ctx(file_ctx(file), label, request);
	return error;
}

/* A file opened by an unconfined task is never revalidated; otherwise a
 * use needs a check only when the task's label has profiles the file
 * has not been checked for, or asks for more than was granted. */
extern "C" int aa_file_perm(const char *op, const struct cred *subj_cred, struct aa_label *label,
			    struct file *file, u32 request, bool in_atomic)
{
	struct aa_file_ctx *fctx = file_ctx(file);
	if (!fctx)
		return 0;
	rcu_read_lock();
	struct aa_label *flabel = rcu_dereference(fctx->label);
	u32 denied = request & ~READ_ONCE(fctx->allow);
	if (unconfined(label) || !flabel || unconfined(flabel) || (!denied && aa_label_is_subset(flabel, label))) {
		rcu_read_unlock();
		return 0;
	}
	flabel = aa_get_label_not0(flabel);
	rcu_read_unlock();
	if (!flabel)
		return 0;
	struct aa_label *newest = aa_get_newest_label(flabel);
	aa_put_label(flabel);
	int error = 0;
	if (file->f_path.mnt && path_mediated_fs(file->f_path.dentry))
		error = path_revalidate(op, subj_cred, label, file, request, denied, newest, in_atomic);
	else if (S_ISSOCK(file_inode(file)->i_mode))
		error = sock_revalidate(op, subj_cred, label, file, request, denied, newest);
	aa_put_label(newest);
	return error;
}

struct inherit_check {
	const struct cred *cred;
	struct aa_label *label;
};

/* Descriptor n+1 of the first inherited file the new label may not use
 * as it was opened, or 0. Runs under the descriptor table's lock. */
static int refused_inherited(const void *arg, struct file *file, unsigned int n)
{
	auto *c = static_cast<const struct inherit_check *>(arg);
	return aa_file_perm("file_inherit", c->cred, c->label, file, aa_map_file_to_perms(file), true) ? int(n) + 1
												      : 0;
}

/* At exec into another label, the controlling terminal and every open
 * descriptor are checked for the new label; what it may not use is taken
 * away. The module's file system offers no null node, so a refused
 * descriptor is closed rather than redirected. */
extern "C" void aa_inherit_files(const struct cred *cred, struct files_struct *files)
{
	struct inherit_check c = {cred, aa_get_newest_cred_label(cred)};
	if (!c.label)
		return;
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		bool drop = false;
		spin_lock(&tty->files_lock);
		if (!list_empty(&tty->tty_files)) {
			struct tty_file_private *priv = list_first_entry(&tty->tty_files, struct tty_file_private, list);
			drop = aa_file_perm("file_inherit", cred, c.label, priv->file, AA_MAY_READ | AA_MAY_WRITE, true);
		}
		spin_unlock(&tty->files_lock);
		tty_kref_put(tty);
		if (drop)
			proc_clear_tty(current);
	}
	for (int n = iterate_fd(files, 0, refused_inherited, &c); n; n = iterate_fd(files, unsigned(n), refused_inherited, &c))
		replace_fd(unsigned(n - 1), nullptr, 0);
	aa_put_label(c.label);
}

/* The link rule is two names joined by a NUL: the new link, then the
 * file it points at. With the subset flag, the link may grant nothing
 * the target does not. */
static int profile_path_link(const struct cred *subj_cred, struct aa_profile *profile, const struct path *link,
			     char *buffer, const struct path *target, char *buffer2, struct path_cond *cond)
{
	const char *lname = nullptr, *tname = nullptr, *info = nullptr;
	struct aa_perms lperms = {}, perms;
	u32 request = AA_MAY_LINK;
	int error = aa_path_name(link, int(profile->path_flags), buffer, &lname, &info, profile->disconnected);
	if (!error)
		error = aa_path_name(target, int(profile->path_flags), buffer2, &tname, &info, profile->disconnected);
	if (error) {
		aa_audit_file(subj_cred, profile, &nullperms, "link", request, lname, tname, nullptr, cond->uid, info,
			      error);
		info = nullptr;
		goto audit;
	}
	{
		struct aa_ruleset *rules = aa_first_ruleset(profile);
		error = -EACCES;
		aa_state_t state = aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], lname, cond, &lperms);
		if (!(lperms.allow & AA_MAY_LINK))
			goto audit;
		state = aa_dfa_next(rules->file->dfa, state, 0);
		aa_str_perms(rules->file, state, tname, cond, &perms);
		lperms.audit = perms.audit;
		lperms.quiet = perms.quiet;
		lperms.kill = perms.kill;
		if (!(perms.allow & AA_MAY_LINK)) {
			info = "target restricted";
			lperms = perms;
			goto audit;
		}
		if (!(perms.allow & AA_LINK_SUBSET)) {
			error = 0;
			goto audit;
		}
		aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], tname, cond, &perms);
		request = lperms.allow & ~AA_MAY_LINK;
		lperms.allow &= perms.allow | AA_MAY_LINK;
		request |= AA_AUDIT_FILE_MASK & (lperms.allow & ~perms.allow);
		if (request & ~lperms.allow)
			goto audit;
		if ((lperms.allow & AA_MAY_EXEC) &&
		    (((lperms.xindex ^ perms.xindex) & ~AA_X_UNSAFE) ||
		     ((lperms.xindex & AA_X_UNSAFE) && !(perms.xindex & AA_X_UNSAFE)))) {
			lperms.allow &= ~AA_MAY_EXEC;
			request |= AA_MAY_EXEC;
			info = "link not subset of target";
			goto audit;
		}
		error = 0;
	}
audit:
	return aa_audit_file(subj_cred, profile, &lperms, "link", request, lname, tname, nullptr, cond->uid, info,
			     error);
}

extern "C" int aa_path_link(const struct cred *subj_cred, struct aa_label *label, struct dentry *old_dentry,
			    const struct path *new_dir, struct dentry *new_dentry)
{
	struct path link = {new_dir->mnt, new_dentry};
	struct path target = {new_dir->mnt, old_dentry};
	struct inode *inode = d_backing_inode(old_dentry);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	char *buffer = aa_get_buffer(false);
	char *buffer2 = aa_get_buffer(false);
	int error = -ENOMEM;
	if (buffer && buffer2) {
		error = 0;
		for (int i = 0; i < label->size; i++) {
			if (label->vec[i]->mode == AVERMOR_UNCONFINED)
				continue;
			int e = profile_path_link(subj_cred, label->vec[i], &link, buffer, &target, buffer2, &cond);
			if (e)
				error = e;
		}
	}
	aa_put_buffer(buffer2);
	aa_put_buffer(buffer);
	return error;
}

/* The path hooks: the task's label at its newest version, without
 * queueing a credential update. */
static int common_perm(const char *op, const struct path *path, u32 request, struct path_cond *cond)
{
	struct aa_label *label = aa_begin_current_label();
	int error = 0;
	if (!unconfined(label))
		error = aa_path_perm(op, current_cred(), label, path, 0, request, cond);
	aa_put_label(label);
	return error;
}

static int common_perm_cond(const char *op, const struct path *path, u32 request)
{
	if (!path_mediated_fs(path->dentry))
		return 0;
	struct inode *inode = d_backing_inode(path->dentry);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	return common_perm(op, path, request, &cond);
}

static int common_perm_rm(const char *op, const struct path *dir, struct dentry *dentry, u32 request)
{
	struct inode *inode = d_backing_inode(dentry);
	if (!inode || !path_mediated_fs(dentry))
		return 0;
	struct path path = {dir->mnt, dentry};
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	return common_perm(op, &path, request, &cond);
}

static int common_perm_create(const char *op, const struct path *dir, struct dentry *dentry, u32 request,
			      umode_t mode)
{
	if (!path_mediated_fs(dir->dentry))
		return 0;
	struct path path = {dir->mnt, dentry};
	struct path_cond cond = {current_fsuid(), mode};
	return common_perm(op, &path, request, &cond);
}

static int avermor_path_unlink(const struct path *dir, struct dentry *dentry)
{
	return common_perm_rm("unlink", dir, dentry, AA_MAY_DELETE);
}

static int avermor_path_rmdir(const struct path *dir, struct dentry *dentry)
{
	return common_perm_rm("rmdir", dir, dentry, AA_MAY_DELETE);
}

static int avermor_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode)
{
	return common_perm_create("mkdir", dir, dentry, AA_MAY_CREATE, S_IFDIR);
}

static int avermor_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	return common_perm_create("mknod", dir, dentry, AA_MAY_CREATE, mode);
}

static int avermor_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	return common_perm_create("symlink", dir, dentry, AA_MAY_CREATE, S_IFLNK);
}

static int avermor_path_truncate(const struct path *path)
{
	return common_perm_cond("truncate", path, AA_MAY_WRITE | AA_MAY_SETATTR);
}

static int avermor_file_truncate(struct file *file)
{
	return common_perm_cond("truncate", &file->f_path, AA_MAY_WRITE | AA_MAY_SETATTR);
}

static int avermor_path_chmod(const struct path *path, umode_t mode)
{
	return common_perm_cond("chmod", path, AA_MAY_CHMOD);
}

static int avermor_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	return common_perm_cond("chown", path, AA_MAY_CHOWN);
}

static int avermor_inode_getattr(const struct path *path)
{
	return common_perm_cond("getattr", path, AA_MAY_GETATTR);
}

static int avermor_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	if (!path_mediated_fs(old_dentry))
		return 0;
	struct aa_label *label = begin_current_label();
	int error = 0;
	if (!unconfined(label))
		error = aa_path_link(current_cred(), label, old_dentry, new_dir, new_dentry);
	end_current_label(label);
	return error;
}

#define RENAME_SRC_PERMS (AA_MAY_READ | AA_MAY_WRITE | AA_MAY_DELETE | AA_MAY_SETATTR | AA_MAY_GETATTR)
#define RENAME_DEST_PERMS (AA_MAY_WRITE | AA_MAY_CREATE | AA_MAY_SETATTR)

/* A rename deletes at the source and creates at the destination; an
 * exchange does both at both places. */
static int avermor_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
			       struct dentry *new_dentry, unsigned int flags)
{
	if (!path_mediated_fs(old_dentry))
		return 0;
	if ((flags & RENAME_EXCHANGE) && !path_mediated_fs(new_dentry))
		return 0;
	struct aa_label *label = begin_current_label();
	int error = 0;
	if (!unconfined(label)) {
		struct path old_path = {old_dir->mnt, old_dentry};
		struct path new_path = {new_dir->mnt, new_dentry};
		struct inode *inode = d_backing_inode(old_dentry);
		struct path_cond cond = {inode->i_uid, inode->i_mode};
		if (flags & RENAME_EXCHANGE) {
			struct inode *other = d_backing_inode(new_dentry);
			struct path_cond cond_exchange = {other->i_uid, other->i_mode};
			error = aa_path_perm("rename_src", current_cred(), label, &new_path, 0, RENAME_SRC_PERMS,
					     &cond_exchange);
			if (!error)
				error = aa_path_perm("rename_dest", current_cred(), label, &old_path, 0,
						     RENAME_DEST_PERMS, &cond_exchange);
		}
		if (!error)
			error = aa_path_perm("rename_src", current_cred(), label, &old_path, 0, RENAME_SRC_PERMS, &cond);
		if (!error)
			error = aa_path_perm("rename_dest", current_cred(), label, &new_path, 0, RENAME_DEST_PERMS,
					     &cond);
	}
	end_current_label(label);
	return error;
}

/* A file opened for exec records what exec uses of it; the exec decision
 * itself is the exec hook's. Any other open is checked for its opener,
 * and the mapping of its mode is recorded whatever the result. */
static int avermor_file_open(struct file *file)
{
	struct aa_file_ctx *fctx = file_ctx(file);
	if (!path_mediated_fs(file->f_path.dentry))
		return 0;
	if (file->f_flags & OF_EXEC) {
		if (fctx)
			fctx->allow = AA_MAY_EXEC | AA_MAY_READ | AA_EXEC_MMAP;
		return 0;
	}
	struct aa_label *label = aa_get_newest_cred_label(file->f_cred);
	int error = 0;
	if (!unconfined(label)) {
		struct inode *inode = file_inode(file);
		struct path_cond cond = {inode->i_uid, inode->i_mode};
		error = aa_path_perm("open", file->f_cred, label, &file->f_path, 0, aa_map_file_to_perms(file), &cond);
	}
	if (fctx)
		fctx->allow = aa_map_file_to_perms(file);
	aa_put_label(label);
	return error;
}

static int avermor_file_alloc_security(struct file *file)
{
	struct aa_file_ctx *fctx = file_ctx(file);
	if (!fctx)
		return 0;
	struct aa_label *label = begin_current_label();
	spin_lock_init(&fctx->lock);
	rcu_assign_pointer(fctx->label, aa_get_label(label));
	fctx->allow = 0;
	end_current_label(label);
	return 0;
}

static void avermor_file_free_security(struct file *file)
{
	struct aa_file_ctx *fctx = file_ctx(file);
	if (fctx) {
		aa_put_label(rcu_dereference_protected(fctx->label, true));
		fctx->label = nullptr;
	}
}

static int common_file_perm(const char *op, struct file *file, u32 request, bool in_atomic)
{
	struct aa_label *label = begin_current_label();
	int error = aa_file_perm(op, current_cred(), label, file, request, in_atomic);
	end_current_label(label);
	return error;
}

static int avermor_file_permission(struct file *file, int mask)
{
	return common_file_perm("file_perm", file, u32(mask), false);
}

static int avermor_file_receive(struct file *file)
{
	return common_file_perm("file_receive", file, aa_map_file_to_perms(file), false);
}

static int avermor_file_lock(struct file *file, unsigned int cmd)
{
	u32 request = AA_MAY_LOCK;
	if (cmd == F_WRLCK)
		request |= AA_MAY_WRITE;
	return common_file_perm("file_lock", file, request, false);
}

/* A mapping needs read to read, write only when shared (a private copy
 * writes nothing back) and mmap to execute. */
static int common_mmap(const char *op, struct file *file, unsigned long prot, unsigned long flags, bool in_atomic)
{
	if (!file)
		return 0;
	u32 request = 0;
	if (prot & PROT_READ)
		request |= AA_MAY_READ;
	if ((prot & PROT_WRITE) && !(flags & MAP_PRIVATE))
		request |= AA_MAY_WRITE;
	if (prot & PROT_EXEC)
		request |= AA_EXEC_MMAP;
	return common_file_perm(op, file, request, in_atomic);
}

static int avermor_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	return common_mmap("file_mmap", file, prot, flags, true);
}

static int avermor_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return common_mmap("file_mprotect", vma->vm_file, prot, (vma->vm_flags & VM_SHARED) ? 0 : MAP_PRIVATE,
			   false);
}

struct security_hook_list avermor_file_hooks[] = {
	HVK_HOOK_INIT(path_link, avermor_path_link),
	HVK_HOOK_INIT(path_unlink, avermor_path_unlink),
	HVK_HOOK_INIT(path_symlink, avermor_path_symlink),
	HVK_HOOK_INIT(path_mkdir, avermor_path_mkdir),
	HVK_HOOK_INIT(path_rmdir, avermor_path_rmdir),
	HVK_HOOK_INIT(path_mknod, avermor_path_mknod),
	HVK_HOOK_INIT(path_rename, avermor_path_rename),
	HVK_HOOK_INIT(path_chmod, avermor_path_chmod),
	HVK_HOOK_INIT(path_chown, avermor_path_chown),
	HVK_HOOK_INIT(path_truncate, avermor_path_truncate),
	HVK_HOOK_INIT(inode_getattr, avermor_inode_getattr),
	HVK_HOOK_INIT(file_open, avermor_file_open),
	HVK_HOOK_INIT(file_receive, avermor_file_receive),
	HVK_HOOK_INIT(file_permission, avermor_file_permission),
	HVK_HOOK_INIT(file_alloc_security, avermor_file_alloc_security),
	HVK_HOOK_INIT(file_free_security, avermor_file_free_security),
	HVK_HOOK_INIT(mmap_file, avermor_mmap_file),
	HVK_HOOK_INIT(file_mprotect, avermor_file_mprotect),
	HVK_HOOK_INIT(file_lock, avermor_file_lock),
	HVK_HOOK_INIT(file_truncate, avermor_file_truncate),
};
const int avermor_file_hooks_count = ARRAY_SIZE(avermor_file_hooks);
