// Mount mediation: a mount request is fed through the profile's policy
// automaton (mount class) as mount point, source, type and flags, each text
// ended by a NUL, the flags as the bytes 1 to 32 of their set bits, then
// the options text when the rule asks for it.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/buffers.h"
#include "include/mount.h"
#include "include/policy.h"

// Decides whether a confined task may mount, remount, bind, move, change propagation, unmount or
// pivot its root, and logs the outcome. The hooks at the bottom let an unconfined label through
// and hand other requests to a helper per operation, which looks up the source path where one is
// needed. Except for pivot_root, the helpers go through each_mount_profile, so that each mediating
// profile is asked in turn. Mount requests meet in match_mnt_path_str, which names the mount
// point, runs do_match_mnt and gives the verdict to audit_mount; umount and pivot_root run shorter
// matches from the same start state.
#define AA_MAY_PIVOTROOT 0x01u
#define AA_MAY_MOUNT 0x02u
#define AA_MAY_UMOUNT 0x04u
// Shares its value with AA_MNT_CONT_MATCH without a clash: this bit is tested in perms->audit, the
// other in perms->allow.
#define AA_AUDIT_DATA 0x40u
#define AA_MNT_CONT_MATCH 0x40u

// Superblock-internal bits that avermor_sb_mount clears, so that they never reach the automaton as
// flag bytes.
#define MS_KERNMOUNT_AA (1UL << 22)
#define MS_NOSEC_AA (1UL << 28)
#define MS_BORN_AA (1UL << 29)
#define MS_ACTIVE_AA (1UL << 30)

// Indexed by the return value of do_match_mnt, so the order here has to follow its step numbers: 2
// yields "failed srcname match".
static const char *const mnt_info_table[] = {
	"match succeeded",    "failed mntpnt match", "failed srcname match", "failed type match",
	"failed flags match", "failed data match",   "failed perms check",
};

static void audit_mnt_flags(struct audit_buffer *ab, unsigned long flags)
{
	// MS_REC has no text of its own; it only selects the recursive spelling of the bind and
	// propagation words. MS_BIND | MS_REC prints as "rw, rbind".
	bool rec = flags & MS_REC;
	// Printed first and without a comma, because each later word brings its own leading ", ".
	audit_log_format(ab, flags & MS_RDONLY ? "ro" : "rw");
	static const struct {
		unsigned long flag;
		const char *text;
	} simple[] = {
		{MS_NOSUID, ", nosuid"},	 {MS_NODEV, ", nodev"},		{MS_NOEXEC, ", noexec"},
		{MS_SYNCHRONOUS, ", sync"},	 {MS_REMOUNT, ", remount"},	{MS_MANDLOCK, ", mand"},
		{MS_DIRSYNC, ", dirsync"},	 {MS_NOSYMFOLLOW, ", nosymfollow"}, {MS_NOATIME, ", noatime"},
		{MS_NODIRATIME, ", nodiratime"},
	};
	for (auto &f : simple)
		if (flags & f.flag)
			audit_log_format(ab, "%s", f.text);
	if (flags & MS_BIND)
		audit_log_format(ab, rec ? ", rbind" : ", bind");
	if (flags & MS_MOVE)
		audit_log_format(ab, ", move");
	if (flags & MS_SILENT)
		audit_log_format(ab, ", silent");
	if (flags & MS_POSIXACL)
		audit_log_format(ab, ", acl");
	if (flags & MS_UNBINDABLE)
		audit_log_format(ab, rec ? ", runbindable" : ", unbindable");
	if (flags & MS_PRIVATE)
		audit_log_format(ab, rec ? ", rprivate" : ", private");
	if (flags & MS_SLAVE)
		audit_log_format(ab, rec ? ", rslave" : ", slave");
	if (flags & MS_SHARED)
		audit_log_format(ab, rec ? ", rshared" : ", shared");
	if (flags & MS_RELATIME)
		audit_log_format(ab, ", relatime");
	if (flags & MS_I_VERSION)
		audit_log_format(ab, ", iversion");
	if (flags & MS_STRICTATIME)
		audit_log_format(ab, ", strictatime");
	if (flags & MS_NOUSER)
		audit_log_format(ab, ", nouser");
}

static void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->mnt.type) {
		audit_log_format(ab, " fstype=");
		audit_log_untrustedstring(ab, ad->mnt.type);
	}
	if (ad->mnt.src_name) {
		audit_log_format(ab, " srcname=");
		audit_log_untrustedstring(ab, ad->mnt.src_name);
	}
	if (ad->mnt.trans) {
		audit_log_format(ab, " trans=");
		audit_log_untrustedstring(ab, ad->mnt.trans);
	}
	// With no flag bits set the whole field is left out, so a plain read-write mount shows no "rw"
	// in its record.
	if (ad->mnt.flags) {
		audit_log_format(ab, " flags=\"");
		audit_mnt_flags(ab, ad->mnt.flags);
		audit_log_format(ab, "\"");
	}
	if (ad->mnt.data) {
		audit_log_format(ab, " options=");
		audit_log_untrustedstring(ab, ad->mnt.data);
	}
}

// Returns 0 at once for a success nobody wants logged, and the error unchanged for a denial that
// is silenced; otherwise the result is whatever aa_audit returns. Callers therefore have to use
// this return value as the verdict and not the error they passed in.
static int audit_mount(struct aa_profile *profile, const char *op, const char *name, const char *src_name,
		       const char *type, unsigned long flags, const void *data, u32 request, struct aa_perms *perms,
		       const char *info, int error)
{
	// A global audit mode other than AUDIT_NORMAL overrides the profile's own.
	int mode = aa_g_audit != AUDIT_NORMAL ? aa_g_audit : profile->audit;
	int type_ = AUDIT_AVERMOR_AUTO;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_MOUNT, op);
	if (!error) {
		// AUDIT_ALL logs each granted request; otherwise the rule must have the requested bit in
		// its audit mask.
		u32 mask = mode == AUDIT_ALL ? 0xffff : perms->audit;
		if (!(request & mask))
			return 0;
		type_ = AUDIT_AVERMOR_AUDIT;
	} else {
		// Keeps only the bits that were refused. With request 0x02, allow 0 and quiet 0x02, the
		// quiet step below leaves 0 and the error goes back without a record, unless the mode is
		// AUDIT_NOQUIET or AUDIT_ALL.
		request &= ~perms->allow;
		if (request & perms->kill)
			type_ = AUDIT_AVERMOR_KILL;
		if (mode != AUDIT_NOQUIET && mode != AUDIT_ALL)
			request &= ~perms->quiet;
		if (!request)
			return error;
	}
	ad.name = name;
	ad.mnt.src_name = src_name;
	ad.mnt.type = type;
	ad.mnt.flags = flags;
	// Option text is logged only when the matched rule asks for it, so denials that stop before
	// any permission lookup never show it.
	if (data && (perms->audit & AA_AUDIT_DATA))
		ad.mnt.data = static_cast<const char *>(data);
	ad.info = info;
	ad.error = error;
	ad.request = request;
	ad.denied = request & ~perms->allow;
	return aa_audit(type_, profile, &ad, audit_cb);
}

/* Returns 0 on a match, else the number of the step that failed. */
static int do_match_mnt(struct aa_policydb *pdb, aa_state_t start, const char *mntpnt, const char *devname,
			const char *type, unsigned long flags, const void *data, bool binary, struct aa_perms *perms)
{
	// aa_dfa_match stops at the NUL without consuming it, so the separator has to be fed by hand.
	// It keeps "/a" followed by "bc" distinct from "/ab" followed by "c". State 0 is the dead
	// state. Until the flags are consumed *perms is left as the caller set it, so an early failure
	// is audited with the caller's zeroed permissions and no quiet bit can hide it.
	aa_state_t state = aa_dfa_match(pdb->dfa, start, mntpnt);
	state = aa_dfa_next(pdb->dfa, state, 0);
	if (!state)
		return 1;
	if (devname) {
		state = aa_dfa_match(pdb->dfa, state, devname);
		state = aa_dfa_next(pdb->dfa, state, 0);
		if (!state)
			return 2;
	}
	if (type) {
		state = aa_dfa_match(pdb->dfa, state, type);
		state = aa_dfa_next(pdb->dfa, state, 0);
		if (!state)
			return 3;
	}
	// Bits are fed in ascending order, so one set of flags always gives one byte sequence. The +1
	// keeps bit 0 from looking like the NUL separator: MS_BIND | MS_REC has bits 12 and 14 set and
	// is fed as bytes 13 and 15.
	for (unsigned i = 0; i < 32; i++)
		if (flags & (1UL << i)) {
			state = aa_dfa_next(pdb->dfa, state, char(i + 1));
			if (!state)
				return 4;
		}
	*perms = *aa_lookup_perms(pdb, state);
	// A rule that already grants the mount here does not look at the options at all.
	if (perms->allow & AA_MAY_MOUNT)
		return 0;
	// Options are read up to a NUL, which only text data can be relied on to have, so binary mount
	// data is never matched. Such a mount has to be granted by its flags state or it ends at step
	// 6.
	if (data && !binary && (perms->allow & AA_MNT_CONT_MATCH)) {
		state = aa_dfa_next(pdb->dfa, state, 0);
		if (!state)
			return 4;
		state = aa_dfa_match(pdb->dfa, state, static_cast<const char *>(data));
		if (!state)
			return 5;
		*perms = *aa_lookup_perms(pdb, state);
		// *perms now belongs to the state after the options, and a refusal from here is audited
		// with those permissions, not with the earlier ones.
		if (perms->allow & AA_MAY_MOUNT)
			return 0;
	}
	return 6;
}

static int path_flags_of(struct aa_profile *profile, const struct path *path)
{
	// Tells aa_path_name whether the object is a directory, on top of the profile's own path
	// flags.
	return int(profile->path_flags) | (d_is_dir(path->dentry) ? PATH_IS_DIR : 0);
}

// devname may be null, a name, or an error pointer from match_mnt, in which case devinfo holds the
// reason to log.
static int match_mnt_path_str(struct aa_profile *profile, const struct path *mntpath, char *buffer,
			      const char *devname, const char *type, unsigned long flags, const void *data,
			      bool binary, const char *devinfo)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	struct aa_perms perms = {};
	const char *mntpnt = nullptr, *info = nullptr;
	int error = aa_path_name(mntpath, path_flags_of(profile, mntpath), buffer, &mntpnt, &info,
				 profile->disconnected);
	if (error)
		return audit_mount(profile, "mount", mntpnt, devname, type, flags, data, AA_MAY_MOUNT, &perms, info,
				   error);
	// Checked before matching, since an error pointer must not be read as a string. The record
	// carries a null source name and the text from the failed source lookup.
	if (IS_ERR(devname)) {
		error = PTR_ERR(devname);
		return audit_mount(profile, "mount", mntpnt, nullptr, type, flags, data, AA_MAY_MOUNT, &perms, devinfo,
				   error);
	}
	int pos = do_match_mnt(rules->policy, rules->policy->start[AA_CLASS_MOUNT], mntpnt, devname, type, flags,
			       data, binary, &perms);
	if (pos) {
		info = mnt_info_table[pos];
		error = -EACCES;
	}
	return audit_mount(profile, "mount", mntpnt, devname, type, flags, data, AA_MAY_MOUNT, &perms, info, error);
}

// Turns the source path into a name for this profile. A failure is not returned here but passed on
// inside devname, so that match_mnt_path_str can still resolve the mount point and audit the
// denial with it.
static int match_mnt(struct aa_profile *profile, const struct path *path, char *buffer, const struct path *devpath,
		     char *devbuffer, const char *type, unsigned long flags, const void *data, bool binary)
{
	const char *devname = nullptr, *info = nullptr;
	if (devpath) {
		int error = aa_path_name(devpath, path_flags_of(profile, devpath), devbuffer, &devname, &info,
					 profile->disconnected);
		if (error)
			devname = static_cast<const char *>(ERR_PTR(error));
	}
	return match_mnt_path_str(profile, path, buffer, devname, type, flags, data, binary, info);
}

static bool mediates_mount(struct aa_profile *profile)
{
	// A start state of 0 means the policy has no mount rules; such a profile is skipped instead of
	// refusing everything.
	return profile->mode != AVERMOR_UNCONFINED && aa_first_ruleset(profile)->policy->start[AA_CLASS_MOUNT];
}

/* Runs fn for every profile that mediates mounts, with one buffer (two
 * when asked); the last error wins. */
template <typename Fn> static int each_mount_profile(struct aa_label *label, bool two, Fn fn)
{
	// Both buffers are reused from one profile to the next, so a name built in them is valid only
	// within a single call of fn.
	char *buffer = aa_get_buffer(false);
	char *other = two ? aa_get_buffer(false) : nullptr;
	int error = 0;
	if (!buffer || (two && !other)) {
		error = -ENOMEM;
		goto out;
	}
	// The loop goes on after a refusal so that each mediating profile gets to audit the request.
	// If none mediates mounts, the result is 0.
	for (int i = 0; i < label->size; i++)
		if (mediates_mount(label->vec[i])) {
			int e = fn(label->vec[i], buffer, other);
			if (e)
				error = e;
		}
out:
	aa_put_buffer(other);
	aa_put_buffer(buffer);
	return error;
}

static int aa_remount(struct aa_label *label, const struct path *path, unsigned long flags, void *data)
{
	// A remount names no filesystem type, so whether its data is text is read from the superblock
	// already mounted there.
	bool binary = path->dentry->d_sb->s_type->fs_flags & FS_BINARY_MOUNTDATA;
	return each_mount_profile(label, false, [&](struct aa_profile *p, char *buf, char *) {
		return match_mnt(p, path, buf, nullptr, nullptr, nullptr, flags, data, binary);
	});
}

static int aa_bind_mount(struct aa_label *label, const struct path *path, const char *dev_name, unsigned long flags)
{
	if (!dev_name || !*dev_name)
		return -EINVAL;
	// Rules for a bind see just these two bits: MS_BIND | MS_REC | MS_NOSUID is matched as MS_BIND
	// | MS_REC.
	flags &= MS_REC | MS_BIND;
	struct path old_path;
	// On success this holds a reference on old_path, which has to last until each profile has
	// built its name from it. It is dropped below whether the bind was granted or refused; a
	// failed lookup leaves nothing to drop.
	int error = kern_path(dev_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
	if (error)
		return error;
	error = each_mount_profile(label, true, [&](struct aa_profile *p, char *buf, char *other) {
		return match_mnt(p, path, buf, &old_path, other, nullptr, flags, nullptr, false);
	});
	path_put(&old_path);
	return error;
}

static int aa_move_mount(struct aa_label *label, const struct path *from_path, const struct path *to_path)
{
	// The destination is matched as the mount point and the origin as the source. MS_MOVE, bit 13,
	// is the only flag fed, as byte 14.
	return each_mount_profile(label, true, [&](struct aa_profile *p, char *buf, char *other) {
		return match_mnt(p, to_path, buf, from_path, other, nullptr, MS_MOVE, nullptr, false);
	});
}

static int aa_move_mount_old(struct aa_label *label, const struct path *path, const char *orig_name)
{
	// The source comes as text here, so it is resolved first; after that both ways of moving a
	// mount share aa_move_mount.
	if (!orig_name || !*orig_name)
		return -EINVAL;
	struct path old_path;
	int error = kern_path(orig_name, LOOKUP_FOLLOW, &old_path);
	if (error)
		return error;
	error = aa_move_mount(label, &old_path, path);
	path_put(&old_path);
	return error;
}

static int aa_new_mount(struct aa_label *label, const char *dev_name, const struct path *path, const char *type,
			unsigned long flags, void *data)
{
	// Without a type nothing is known about the data format, so the data counts as binary and is
	// not matched.
	bool binary = true, needs_dev = false;
	struct path tmp_path, *dev_path = nullptr;
	if (type) {
		struct file_system_type *fstype = get_fs_type(type);
		if (!fstype)
			return -ENODEV;
		// The flags are copied out before put_filesystem gives up the reference that get_fs_type
		// took.
		binary = fstype->fs_flags & FS_BINARY_MOUNTDATA;
		needs_dev = fstype->fs_flags & FS_REQUIRES_DEV;
		put_filesystem(fstype);
		// A filesystem that needs a device is matched by the resolved path of that device, so a
		// symlink is judged by its target. A missing name or failed lookup returns before any
		// profile is asked, and so without an audit record.
		if (needs_dev) {
			if (!dev_name || !*dev_name)
				return -ENOENT;
			int error = kern_path(dev_name, LOOKUP_FOLLOW, &tmp_path);
			if (error)
				return error;
			dev_path = &tmp_path;
		}
	}
	// The second buffer is needed only when there is a device path to turn into a name.
	int error = each_mount_profile(label, dev_path != nullptr, [&](struct aa_profile *p, char *buf, char *other) {
		if (dev_path)
			return match_mnt(p, path, buf, dev_path, other, type, flags, data, binary);
		// With no device the source is just the caller's text, such as "proc", and is matched as
		// given.
		return match_mnt_path_str(p, path, buf, dev_name, type, flags, data, binary, nullptr);
	});
	if (dev_path)
		path_put(dev_path);
	return error;
}

static int aa_umount(struct aa_label *label, struct vfsmount *mnt, int flags)
{
	// The root of the mount, seen through the mount itself, resolves to the name of its mount
	// point.
	struct path path = {mnt, mnt->mnt_root};
	return each_mount_profile(label, false, [&](struct aa_profile *p, char *buf, char *) {
		struct aa_ruleset *rules = aa_first_ruleset(p);
		struct aa_perms perms = {};
		const char *name = nullptr, *info = nullptr;
		int error = aa_path_name(&path, path_flags_of(p, &path), buf, &name, &info, p->disconnected);
		if (!error) {
			// Only the name is fed, without a closing NUL, so the umount permission is read from
			// the state where the name ends. A mount rule goes on from there with the separator.
			aa_state_t state = aa_dfa_match(rules->policy->dfa, rules->policy->start[AA_CLASS_MOUNT], name);
			perms = *aa_lookup_perms(rules->policy, state);
			if (!(perms.allow & AA_MAY_UMOUNT))
				error = -EACCES;
		}
		return audit_mount(p, "umount", name, nullptr, nullptr, 0, nullptr, AA_MAY_UMOUNT, &perms, info, error);
	});
}

/* A propagation change names only the mount point and the kept flags. */
extern "C" int aa_mount_change_type(struct aa_label *label, const struct path *path, unsigned long flags)
{
	// Other bits are dropped before matching, so MS_PRIVATE | MS_REC | MS_NOSUID is judged as
	// MS_PRIVATE | MS_REC.
	flags &= MS_REC | MS_SILENT | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	return each_mount_profile(label, false, [&](struct aa_profile *p, char *buf, char *) {
		return match_mnt(p, path, buf, nullptr, nullptr, nullptr, flags, nullptr, false);
	});
}

/* One profile's say on a pivot_root: the new root's name, a NUL, then the
 * old root's name must reach a state granting it. The result is the label
 * the profile moves the task to (its own newest version), or null with
 * *error set. */
static struct aa_label *build_pivotroot(struct aa_profile *profile, const struct path *new_path, char *new_buffer,
					const struct path *old_path, char *old_buffer, int *error)
{
	// A profile without mount rules agrees by returning its own label, with *error left untouched.
	if (!mediates_mount(profile))
		return aa_get_newest_label(&profile->label);
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	struct aa_perms perms = {};
	const char *old_name = nullptr, *new_name = nullptr, *info = nullptr;
	*error = aa_path_name(old_path, path_flags_of(profile, old_path), old_buffer, &old_name, &info,
			      profile->disconnected);
	if (!*error)
		*error = aa_path_name(new_path, path_flags_of(profile, new_path), new_buffer, &new_name, &info,
				      profile->disconnected);
	// perms stays zeroed if either name failed, so the denial is logged in full, with a null in
	// place of a name that was not built.
	if (!*error) {
		aa_state_t state = aa_dfa_match(rules->policy->dfa, rules->policy->start[AA_CLASS_MOUNT], new_name);
		state = aa_dfa_next(rules->policy->dfa, state, 0);
		state = aa_dfa_match(rules->policy->dfa, state, old_name);
		perms = *aa_lookup_perms(rules->policy, state);
		if (!(perms.allow & AA_MAY_PIVOTROOT))
			*error = -EACCES;
	}
	*error = audit_mount(profile, "pivotroot", new_name, old_name, nullptr, 0, nullptr, AA_MAY_PIVOTROOT, &perms,
			     info, *error);
	// *error now holds what audit_mount returned, and that value, not the permission test, settles
	// the result.
	return *error ? nullptr : aa_get_newest_label(&profile->label);
}

/* pivot_root moves the task into the label its profiles give; a refusal
 * by any of them keeps the old one. */
extern "C" int aa_pivotroot(const struct cred *subj_cred, struct aa_label *label, const struct path *old_path,
			    const struct path *new_path)
{
	char *old_buffer = aa_get_buffer(false);
	char *new_buffer = aa_get_buffer(false);
	// Stands as the result if either buffer could not be had, in which case no profile is asked.
	int error = -ENOMEM;
	if (old_buffer && new_buffer) {
		struct aa_label *target = build_label(label, &error, [&](struct aa_profile *p, int *err) {
			return build_pivotroot(p, new_path, new_buffer, old_path, old_buffer, err);
		});
		if (target) {
			// The reference on target is dropped afterwards whether or not the replacement worked.
			error = aa_replace_current_label(target);
			aa_put_label(target);
		} else if (!error) {
			// No label and no error means that no profile refused but the combined label could not
			// be made. The empty permissions keep audit_mount from masking the request, and the
			// error is then set by hand because its return values are ignored.
			struct aa_perms none = {};
			for (int i = 0; i < label->size; i++)
				audit_mount(label->vec[i], "pivotroot", nullptr, nullptr, nullptr, 0, nullptr,
					    AA_MAY_PIVOTROOT, &none, "label build failed", -ENOMEM);
			error = -ENOMEM;
		}
	}
	aa_put_buffer(new_buffer);
	aa_put_buffer(old_buffer);
	return error;
}

extern "C" int avermor_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	struct aa_label *label = aa_begin_current_label();
	int error = unconfined(label) ? 0 : aa_pivotroot(current_cred(), label, old_path, new_path);
	aa_put_label(label);
	return error;
}

extern "C" int avermor_sb_mount(const char *dev_name, const struct path *path, const char *type,
				unsigned long flags, void *data)
{
	// The old magic number has to go before any flag is tested: its bits 18 and 19 are MS_PRIVATE
	// and MS_SLAVE, so an ordinary mount would pass for a propagation change. 0xC0ED0001 becomes
	// 1, a read-only mount.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	flags &= ~(MS_KERNMOUNT_AA | MS_NOSEC_AA | MS_BORN_AA | MS_ACTIVE_AA);
	struct aa_label *label = begin_current_label();
	int error = 0;
	if (!unconfined(label)) {
		// The order decides when several bits are set. MS_REMOUNT | MS_BIND is judged as a
		// remount, and a bind that also carries a propagation bit is judged as a bind.
		if (flags & MS_REMOUNT)
			error = aa_remount(label, path, flags, data);
		else if (flags & MS_BIND)
			error = aa_bind_mount(label, path, dev_name, flags);
		else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
			error = aa_mount_change_type(label, path, flags);
		else if (flags & MS_MOVE)
			error = aa_move_mount_old(label, path, dev_name);
		else
			error = aa_new_mount(label, dev_name, path, type, flags, data);
	}
	end_current_label(label);
	return error;
}

extern "C" int avermor_sb_umount(struct vfsmount *mnt, int flags)
{
	struct aa_label *label = begin_current_label();
	int error = unconfined(label) ? 0 : aa_umount(label, mnt, flags);
	end_current_label(label);
	return error;
}

extern "C" int avermor_move_mount(const struct path *from_path, const struct path *to_path)
{
	struct aa_label *label = begin_current_label();
	// Both paths arrive already resolved, so unlike the MS_MOVE case of avermor_sb_mount there is
	// no lookup and no reference to drop.
	int error = unconfined(label) ? 0 : aa_move_mount(label, from_path, to_path);
	end_current_label(label);
	return error;
}
