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
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/buffers.h"
#include "include/file.h"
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
