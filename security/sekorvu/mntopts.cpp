// The type-enforcement module's context mount options ("context",
// "fscontext", "defcontext", "rootcontext" and the ignored "seclabel"):
// their parsing from file-system contexts and from legacy option strings,
// submounts, clones, remounts and the reuse of a set-up superblock, which
// may only repeat the options in force, their listing, and the mount
// checks on mount points. The options are applied by
// sekorvu_set_mnt_opts (inode.cpp).
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>

#include "include/avc.h"
#include "include/mntopts.h"
#include "include/objsec.h"
#include "ss/services.h"

// Turns context strings into SIDs gathered in one sekorvu_mnt_opts record, then compares, copies
// or lists such SIDs against the state of a superblock. Both parsers, one for file-system contexts
// and one for comma-separated strings, end in sekorvu_add_opt, which allocates the record on first
// use and fills one field per option. A zero field means the option was not given. On the
// superblock the *_MNT flags tell which options are in force, and sid, mntpoint_sid and def_sid
// hold the values of fscontext, context and defcontext, while rootcontext lives in the root
// inode's label. Remount and superblock reuse share options_repeat_sb; cloning falls back on
// sekorvu_cmp_sb_context when the target is already set up.
enum {
	Opt_error = -1,
	Opt_context = 0,
	Opt_defcontext = 1,
	Opt_fscontext = 2,
	Opt_rootcontext = 3,
	Opt_seclabel = 4,
};

extern "C" const struct fs_parameter_spec sekorvu_fs_parameters[] = {
	fsparam_string("context", Opt_context),
	fsparam_string("defcontext", Opt_defcontext),
	fsparam_string("fscontext", Opt_fscontext),
	fsparam_string("rootcontext", Opt_rootcontext),
	fsparam_flag("seclabel", Opt_seclabel),
	{},
};

namespace {

// One entry of the table for comma-separated strings. len leaves out the NUL, so that a name can
// be compared with text that is not terminated there; has_arg tells whether "=value" must follow.
struct legacy_opt {
	const char *name;
	int len;
	int opt;
	bool has_arg;
};

#define LEGACY_OPT(s, o, a) {s, sizeof(s) - 1, o, a}
const struct legacy_opt kLegacyTokens[] = {
	LEGACY_OPT("context", Opt_context, true),
	LEGACY_OPT("fscontext", Opt_fscontext, true),
	LEGACY_OPT("defcontext", Opt_defcontext, true),
	LEGACY_OPT("rootcontext", Opt_rootcontext, true),
	LEGACY_OPT("seclabel", Opt_seclabel, false),
};
#undef LEGACY_OPT

/* The token of a legacy option of len bytes, and where its value starts. */
int match_opt_prefix(const char *s, int l, const char **arg)
{
	for (const struct legacy_opt &t : kLegacyTokens) {
		// The length test comes first, so memcmp stays inside the option.
		if (l < t.len || memcmp(t.name, s, t.len))
			continue;
		if (t.has_arg) {
			// A longer word that merely starts with the name is no match: "context=x" has '=' at
			// index 7 and is taken, "contextual=x" has 'u' there and is passed over. A bare
			// "context" is not matched either, so it stays in the string as an option of someone
			// else.
			if (l == t.len || s[t.len] != '=')
				continue;
			*arg = s + t.len + 1;
		} else if (l != t.len) {
			continue;
		}
		return t.opt;
	}
	return Opt_error;
}

/* The value of an option in force on a set-up superblock. */
u32 *option_field(struct sekorvu_mnt_opts *opts, int token)
{
	// Seclabel and Opt_error have no field and give null. sekorvu_add_opt dereferences the result
	// unchecked, so it must turn seclabel away first and its callers must not pass Opt_error.
	switch (token) {
	case Opt_context:
		return &opts->context_sid;
	case Opt_defcontext:
		return &opts->defcontext_sid;
	case Opt_fscontext:
		return &opts->fscontext_sid;
	case Opt_rootcontext:
		return &opts->rootcontext_sid;
	default:
		return nullptr;
	}
}

/* Whether every option given repeats the one in force on an initialised
 * superblock; the root's label is revalidated when asked for. */
bool options_repeat_sb(struct super_block *sb, const struct sekorvu_mnt_opts *opts)
{
	// Only options given are compared; a zero SID passes, so leaving out an option that is in
	// force is no mismatch here. Each check hands over the flag as well as both SIDs, since the
	// superblock has a sid whether or not fscontext was mounted.
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);
	if (opts->fscontext_sid && sekorvu_bad_mnt_option(sbsec, FSCONTEXT_MNT, sbsec->sid, opts->fscontext_sid))
		return false;
	if (opts->context_sid && sekorvu_bad_mnt_option(sbsec, CONTEXT_MNT, sbsec->mntpoint_sid, opts->context_sid))
		return false;
	if (opts->rootcontext_sid) {
		struct inode_security_struct *root_isec = backing_inode_security(sb->s_root);
		if (sekorvu_bad_mnt_option(sbsec, ROOTCONTEXT_MNT, root_isec->sid, opts->rootcontext_sid))
			return false;
	}
	if (opts->defcontext_sid && sekorvu_bad_mnt_option(sbsec, DEFCONTEXT_MNT, sbsec->def_sid, opts->defcontext_sid))
		return false;
	return true;
}

} // namespace

extern "C" {

// Adds one option to the record at *mnt_opts, creating it if null. On failure the record stays
// there with what it already held, and freeing it is left to the caller.
int sekorvu_add_opt(int token, const char *s, void **mnt_opts)
{
	struct sekorvu_mnt_opts *opts;
	u32 *dst_sid;
	int rc;

	if (token == Opt_seclabel)
		return 0; /* listings derive it from the superblock */
	// A null value is refused before anything is allocated. An empty one, as from "context=", is
	// not null and goes on to the security server.
	if (!s)
		return -EINVAL;
	if (!sekorvu_initialized()) {
		pr_warn("SEKorvu: Unable to set superblock options before the security server is initialized\n");
		return -EINVAL;
	}
	// Zeroed memory matters: the conflict test below reads zero as "not given yet".
	if (!*mnt_opts) {
		*mnt_opts = kzalloc(sizeof(struct sekorvu_mnt_opts), GFP_KERNEL);
		if (!*mnt_opts)
			return -ENOMEM;
	}
	opts = static_cast<struct sekorvu_mnt_opts *>(*mnt_opts);
	/* "context" and "defcontext" exclude each other; none comes twice. */
	bool conflict;
	switch (token) {
	case Opt_context:
	case Opt_defcontext:
		// Either of the two already set blocks both, so "context=a,defcontext=b" fails at the
		// second option, as does "context=a,context=a" although the values agree.
		conflict = opts->context_sid || opts->defcontext_sid;
		break;
	default:
		conflict = *option_field(opts, token) != 0;
		break;
	}
	if (conflict) {
		pr_warn("SEKorvu:  duplicate or incompatible mount options\n");
		return -EINVAL;
	}
	dst_sid = option_field(opts, token);
	rc = security_context_str_to_sid(s, dst_sid, GFP_KERNEL);
	if (rc)
		pr_warn("SEKorvu: security_context_str_to_sid (%s) failed with errno=%d\n", s, rc);
	return rc;
}

// One kfree is enough, since the code here stores nothing but SIDs in the record. For the same
// reason sekorvu_fs_context_dup may copy it flat.
void sekorvu_free_mnt_opts(void *mnt_opts) { kfree(mnt_opts); }

int sekorvu_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct fs_parse_result result;
	int opt = fs_parse(fc, sekorvu_fs_parameters, param, &result);
	// A negative result, including the one for a parameter that is not in the table, goes back
	// unchanged; the others are the Opt_ tokens.
	if (opt < 0)
		return opt;
	return sekorvu_add_opt(opt, param->string, &fc->security);
}

int sekorvu_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	const struct sekorvu_mnt_opts *src = static_cast<const struct sekorvu_mnt_opts *>(src_fc->security);
	if (!src)
		return 0;
	fc->security = kmemdup(src, sizeof(*src), GFP_KERNEL);
	return fc->security ? 0 : -ENOMEM;
}

int sekorvu_fs_context_submount(struct fs_context *fc, struct super_block *reference)
{
	const struct superblock_security_struct *sbsec = sekorvu_superblock(reference);
	struct sekorvu_mnt_opts *opts;

	/* The root's own label is not handed down. */
	if (!(sbsec->flags & (FSCONTEXT_MNT | CONTEXT_MNT | DEFCONTEXT_MNT)))
		return 0;
	// The SIDs in force on the reference superblock become options of the new context, as if they
	// had been given as strings. fc->security is set only once the record is complete.
	opts = static_cast<struct sekorvu_mnt_opts *>(kzalloc(sizeof(*opts), GFP_KERNEL));
	if (!opts)
		return -ENOMEM;
	if (sbsec->flags & FSCONTEXT_MNT)
		opts->fscontext_sid = sbsec->sid;
	if (sbsec->flags & CONTEXT_MNT)
		opts->context_sid = sbsec->mntpoint_sid;
	if (sbsec->flags & DEFCONTEXT_MNT)
		opts->defcontext_sid = sbsec->def_sid;
	fc->security = opts;
	return 0;
}

// Takes this module's options out of the string in place and leaves the rest for other parsers.
// With rw,context="a:b,c",noatime the quoted comma does not split the option, a:b,c is recorded
// without its quotes, and the string becomes rw,noatime.
int sekorvu_sb_eat_hvk_opts(char *options, void **mnt_opts)
{
	char *from = options, *to = options;
	bool first = true;
	int rc;

	for (;;) {
		int len = 0, token;
		const char *arg = nullptr;
		bool open_quote = false;

		/* An option ends at a comma outside double quotes. */
		for (const char *p = from; *p && (*p != ',' || open_quote); p++, len++)
			if (*p == '"')
				open_quote = !open_quote;
		token = match_opt_prefix(from, len, &arg);
		if (token != Opt_error) {
			char *arg_copy = nullptr;
			if (arg) {
				int arg_len = (int)(from + len - arg);
				// Dropping quotes can only shorten the value, so arg_len + 1 bytes always hold it
				// with its NUL.
				arg_copy = static_cast<char *>(kmalloc(arg_len + 1, GFP_KERNEL));
				if (!arg_copy) {
					rc = -ENOMEM;
					goto free_opt;
				}
				int n = 0;
				for (int i = 0; i < arg_len; i++)
					if (arg[i] != '"')
						arg_copy[n++] = arg[i];
				arg_copy[n] = '\0';
			}
			rc = sekorvu_add_opt(token, arg_copy, mnt_opts);
			// Freed before rc is looked at, so both outcomes release it; for seclabel it is null,
			// which kfree accepts.
			kfree(arg_copy);
			if (unlikely(rc))
				goto free_opt;
		} else {
			// Every kept option but the first is moved together with the comma before it. In
			// "seclabel,rw" the removed option leaves first true, so "rw" moves to the front
			// without a comma. Stepping from back and len up keeps from + len at the same end,
			// which the test below relies on.
			if (!first) {
				/* The kept options close up, one comma apart. */
				from--;
				len++;
			}
			// Source and target may overlap, hence memmove; to never runs ahead of from.
			if (to != from)
				memmove(to, from, len);
			to += len;
			first = false;
		}
		if (!from[len])
			break;
		from += len + 1;
	}
	*to = '\0';
	return 0;

free_opt:
	// The whole record goes, including options added before the failing one, and the pointer is
	// cleared so that the caller cannot free it again.
	if (*mnt_opts) {
		sekorvu_free_mnt_opts(*mnt_opts);
		*mnt_opts = nullptr;
	}
	return rc;
}

int sekorvu_cmp_sb_context(const struct super_block *oldsb, const struct super_block *newsb)
{
	const struct superblock_security_struct *old_sbsec = sekorvu_superblock(oldsb);
	const struct superblock_security_struct *new_sbsec = sekorvu_superblock(newsb);
	u16 oldflags = old_sbsec->flags & SE_MNTMASK;
	u16 newflags = new_sbsec->flags & SE_MNTMASK;

	// Once the flag sets are equal, testing oldflags alone covers both sides. A SID is compared
	// only if its option is in force; without the flag, differing values are no mismatch.
	if (oldflags != newflags)
		goto mismatch;
	if ((oldflags & FSCONTEXT_MNT) && old_sbsec->sid != new_sbsec->sid)
		goto mismatch;
	if ((oldflags & CONTEXT_MNT) && old_sbsec->mntpoint_sid != new_sbsec->mntpoint_sid)
		goto mismatch;
	if ((oldflags & DEFCONTEXT_MNT) && old_sbsec->def_sid != new_sbsec->def_sid)
		goto mismatch;
	if (oldflags & ROOTCONTEXT_MNT) {
		const struct inode_security_struct *oldroot = sekorvu_inode(oldsb->s_root->d_inode);
		const struct inode_security_struct *newroot = sekorvu_inode(newsb->s_root->d_inode);
		if (oldroot->sid != newroot->sid)
			goto mismatch;
	}
	return 0;
mismatch:
	pr_warn("SEKorvu: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		newsb->s_id, newsb->s_type->name);
	return -EBUSY;
}

int sekorvu_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags,
			      unsigned long *set_kern_flags)
{
	const struct superblock_security_struct *oldsbsec = sekorvu_superblock(oldsb);
	struct superblock_security_struct *newsbsec = sekorvu_superblock(newsb);
	int rc = 0;

	// The flag is written through set_kern_flags only when kern_flags asks for native labels, so
	// this test keeps those writes off a null pointer.
	if (kern_flags && !set_kern_flags)
		return -EINVAL;
	bool set_context = oldsbsec->flags & CONTEXT_MNT;
	bool set_fscontext = oldsbsec->flags & FSCONTEXT_MNT;
	bool set_rootcontext = oldsbsec->flags & ROOTCONTEXT_MNT;

	mutex_lock(&newsbsec->lock);
	if (!sekorvu_initialized()) {
		// Without a policy there are no labels to copy yet; only the wish for native labels is
		// remembered in the flags.
		if (kern_flags & SECURITY_LSM_NATIVE_LABELS) {
			newsbsec->flags |= SE_SBNATIVE;
			*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
		}
		goto out;
	}
	/* Only a set-up superblock is cloned. */
	BUG_ON(!(oldsbsec->flags & SE_SBINITIALIZED));

	if (newsbsec->flags & SE_SBINITIALIZED) {
		// The lock is already released on this path, so it returns directly and must not go
		// through out.
		mutex_unlock(&newsbsec->lock);
		if ((kern_flags & SECURITY_LSM_NATIVE_LABELS) && !set_context)
			*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
		return sekorvu_cmp_sb_context(oldsb, newsb);
	}

	// mntpoint_sid is not copied here; it is set below, and only if a context option is in force.
	newsbsec->flags = oldsbsec->flags;
	newsbsec->sid = oldsbsec->sid;
	newsbsec->def_sid = oldsbsec->def_sid;
	newsbsec->behavior = oldsbsec->behavior;

	// Native labelling is not inherited blindly: if the caller did not ask for it and no context
	// option overrides labels, security_fs_use is asked again for the new superblock.
	if (newsbsec->behavior == SECURITY_FS_USE_NATIVE && !(kern_flags & SECURITY_LSM_NATIVE_LABELS) &&
	    !set_context) {
		rc = security_fs_use(newsb);
		if (rc)
			goto out;
	}
	if ((kern_flags & SECURITY_LSM_NATIVE_LABELS) && !set_context) {
		newsbsec->behavior = SECURITY_FS_USE_NATIVE;
		*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
	}

	// The context SID also stands in for the options not given. With context alone and
	// mntpoint_sid 5, the superblock, its root and mntpoint_sid all get 5; with fscontext too, the
	// copied sid stays, and with rootcontext the root takes the old root's label below.
	if (set_context) {
		u32 sid = oldsbsec->mntpoint_sid;
		if (!set_fscontext)
			newsbsec->sid = sid;
		if (!set_rootcontext)
			sekorvu_inode(newsb->s_root->d_inode)->sid = sid;
		newsbsec->mntpoint_sid = sid;
	}
	if (set_rootcontext)
		sekorvu_inode(newsb->s_root->d_inode)->sid = sekorvu_inode(oldsb->s_root->d_inode)->sid;

	sb_finish_set_opts(newsb);
out:
	mutex_unlock(&newsbsec->lock);
	return rc;
}

// Returns 1 for incompatible and 0 for compatible, not an errno. Giving no options is refused if
// the superblock has some in force, unlike in sekorvu_sb_remount, where it means no change.
int sekorvu_sb_mnt_opts_compat(struct super_block *sb, void *mnt_opts)
{
	const struct sekorvu_mnt_opts *opts = static_cast<const struct sekorvu_mnt_opts *>(mnt_opts);
	const struct superblock_security_struct *sbsec = sekorvu_superblock(sb);

	if (!(sbsec->flags & SE_SBINITIALIZED))
		return opts ? 1 : 0;
	if (!opts)
		return (sbsec->flags & SE_MNTMASK) ? 1 : 0;
	return options_repeat_sb(sb, opts) ? 0 : 1;
}

int sekorvu_sb_remount(struct super_block *sb, void *mnt_opts)
{
	const struct sekorvu_mnt_opts *opts = static_cast<const struct sekorvu_mnt_opts *>(mnt_opts);
	const struct superblock_security_struct *sbsec = sekorvu_superblock(sb);

	if (!(sbsec->flags & SE_SBINITIALIZED) || !opts)
		return 0;
	if (!options_repeat_sb(sb, opts)) {
		pr_warn("SEKorvu: unable to change security options during remount (dev %s, type=%s)\n", sb->s_id,
			sb->s_type->name);
		return -EINVAL;
	}
	return 0;
}

// Writes "=" and the context of sid. A context with a comma is put in double quotes, the form
// sekorvu_sb_eat_hvk_opts keeps in one piece; quotes, newlines and backslashes inside become octal
// escapes, so they cannot end the value early.
int show_sid(struct seq_file *m, u32 sid)
{
	char *context = nullptr;
	u32 len;
	int rc = security_sid_to_context(sid, &context, &len);
	if (!rc) {
		bool has_comma = strchr(context, ',');
		seq_putc(m, '=');
		if (has_comma)
			seq_putc(m, '"');
		seq_escape_mem(m, context, strlen(context), ESCAPE_OCTAL, "\"\n\\");
		if (has_comma)
			seq_putc(m, '"');
	}
	// Also reached on failure, where context may still be the null it started as.
	kfree(context);
	return rc;
}

int sekorvu_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	const struct superblock_security_struct *sbsec = sekorvu_superblock(sb);
	int rc;

	// Nothing is listed before set-up, as the flags and SIDs are not settled and SIDs cannot be
	// turned into strings without a policy.
	if (!(sbsec->flags & SE_SBINITIALIZED) || !sekorvu_initialized())
		return 0;
	if (sbsec->flags & FSCONTEXT_MNT) {
		seq_putc(m, ',');
		seq_puts(m, "fscontext");
		rc = show_sid(m, sbsec->sid);
		if (rc)
			return rc;
	}
	if (sbsec->flags & CONTEXT_MNT) {
		seq_putc(m, ',');
		seq_puts(m, "context");
		rc = show_sid(m, sbsec->mntpoint_sid);
		if (rc)
			return rc;
	}
	if (sbsec->flags & DEFCONTEXT_MNT) {
		seq_putc(m, ',');
		seq_puts(m, "defcontext");
		rc = show_sid(m, sbsec->def_sid);
		if (rc)
			return rc;
	}
	if (sbsec->flags & ROOTCONTEXT_MNT) {
		struct inode_security_struct *isec = backing_inode_security(sb->s_root);
		seq_putc(m, ',');
		seq_puts(m, "rootcontext");
		rc = show_sid(m, isec->sid);
		if (rc)
			return rc;
	}
	// Depends on SBLABEL_MNT alone, not on whether the mounter gave "seclabel", which
	// sekorvu_add_opt drops.
	if (sbsec->flags & SBLABEL_MNT) {
		seq_putc(m, ',');
		seq_puts(m, "seclabel");
	}
	return 0;
}

/* file:mounton on a mount point, its label revalidated first. */
static int mounton_has_perm(const struct path *path)
{
	struct inode *inode = d_backing_inode(path->dentry);
	struct common_audit_data ad;

	// Must come before the check, which would otherwise judge a stale label.
	__inode_security_revalidate(inode, path->dentry, true);
	ad.type = HVK_AUDIT_DATA_PATH;
	ad.u.path = *path;
	return inode_has_perm(current_cred(), inode, FILE__MOUNTON, &ad);
}

int sekorvu_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		  void *data)
{
	(void)dev_name;
	(void)type;
	(void)data;
	// A remount attaches nothing to the mount point, so the file system's own label is checked
	// instead of the directory's.
	if (flags & MS_REMOUNT)
		return avc_has_perm(current_sid(), sekorvu_superblock(path->dentry->d_sb)->sid, SECCLASS_FILESYSTEM,
				    FILESYSTEM__REMOUNT, nullptr);
	return mounton_has_perm(path);
}

int sekorvu_move_mount(const struct path *from_path, const struct path *to_path)
{
	(void)from_path;
	// Only the target is checked, with the same permission as a new mount there.
	return mounton_has_perm(to_path);
}

// sekorvu_add_opt and sekorvu_cmp_sb_context are not hooks; they are reached through the parsers
// and the clone hook.
struct security_hook_list sekorvu_mount_hooks[] = {
	HVK_HOOK_INIT(fs_context_submount, sekorvu_fs_context_submount),
	HVK_HOOK_INIT(fs_context_dup, sekorvu_fs_context_dup),
	HVK_HOOK_INIT(fs_context_parse_param, sekorvu_fs_context_parse_param),
	HVK_HOOK_INIT(sb_free_mnt_opts, sekorvu_free_mnt_opts),
	HVK_HOOK_INIT(sb_eat_hvk_opts, sekorvu_sb_eat_hvk_opts),
	HVK_HOOK_INIT(sb_mnt_opts_compat, sekorvu_sb_mnt_opts_compat),
	HVK_HOOK_INIT(sb_remount, sekorvu_sb_remount),
	HVK_HOOK_INIT(sb_show_options, sekorvu_sb_show_options),
	HVK_HOOK_INIT(sb_mount, sekorvu_mount),
	HVK_HOOK_INIT(sb_clone_mnt_opts, sekorvu_sb_clone_mnt_opts),
	HVK_HOOK_INIT(move_mount, sekorvu_move_mount),
};
const int sekorvu_mount_hooks_count = ARRAY_SIZE(sekorvu_mount_hooks);

} // extern "C"
