// IPE's decisions: the facts of one event gathered into a context, then
// the first rule of the active policy whose properties all hold, or the
// defaults. Evaluation runs on any processor at once and takes no lock:
// the policy is read under RCU and retired only after a grace period.
#include <crypto/hash_info.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/fsverity.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "ipe.h"

extern "C" {

// Holds the policy that decides events, or null while there is none. An event passes through two
// steps: ipe_build_eval_ctx collects its facts without looking at the policy, then
// ipe_evaluate_event reads this pointer once and uses that one policy for the whole decision, so a
// concurrent switch cannot mix two policies. The pointer and what it leads to may be used only
// inside the RCU read section.
struct ipe_policy __rcu *ipe_active_policy;
bool enforce = true;
bool success_audit;

bool ipe_digest_eval(const struct digest_info *expected, const struct digest_info *digest)
{
	// The lengths are compared first so that memcmp stays within both buffers. The name is needed
	// as well, because different algorithms can share a length, as SHA-256 and SM3 do with 32
	// bytes.
	return expected->digest_len == digest->digest_len && !strcmp(expected->alg, digest->alg) &&
	       !memcmp(expected->digest, digest->digest, expected->digest_len);
}

void ipe_build_eval_ctx(struct ipe_eval_ctx *ctx, const struct file *file, enum ipe_op_type op,
			enum ipe_hook_type hook)
{
	*ctx = {};
	ctx->op = op;
	ctx->hook = hook;
	ctx->file = file;
	// Without a file the cleared context stands: the boot_verified, dmverity_signature and
	// fsverity_signature properties hold in their FALSE form, and both digest properties fail.
	if (!file)
		return;
	// Taken from the mount's own superblock, before the dentry is swapped below for the underlying
	// one. The block device and inode facts come from the underlying file instead.
	const struct ipe_superblock *isb = ipe_sb(file->f_path.mnt->mnt_sb);
	ctx->initramfs = isb && isb->initramfs;

	/* A stacking file system's file is judged by the file under it. */
	struct dentry *dentry = file->f_path.dentry;
	if (dentry->d_op && dentry->d_op->d_real)
		dentry = dentry->d_op->d_real(dentry, D_REAL_DATA);
	const struct inode *ino = d_inode(dentry);
	if (ino->i_sb->s_bdev)
		ctx->ipe_bdev = ipe_bdev(ino->i_sb->s_bdev);
	ctx->ino = ino;
	ctx->ipe_inode = ipe_inode(ino);
}

} // extern "C"

namespace {

bool evaluate_fsv_digest(const struct ipe_eval_ctx *ctx, const struct digest_info *expected)
{
	u8 raw[FS_VERITY_MAX_DIGEST_SIZE];
	enum hash_algo halg;

	if (!ctx->ino)
		return false;
	int size = fsverity_get_digest(const_cast<struct inode *>(ctx->ino), raw, nullptr, &halg);
	// The size is tested first because halg is only set on success. The bound on halg then
	// protects the two table lookups below.
	if (size <= 0 || halg >= HASH_ALGO__LAST)
		return false;
	struct digest_info actual = {
		.alg = hash_algo_name[halg],
		.digest = raw,
		.digest_len = (size_t)hash_digest_size[halg],
	};
	return ipe_digest_eval(expected, &actual);
}

bool fsv_signed(const struct ipe_eval_ctx *ctx)
{
	return ctx->ino && (ctx->ino->i_flags & S_VERITY) && ctx->ipe_inode && ctx->ipe_inode->fs_verity_signed;
}

bool evaluate_property(const struct ipe_eval_ctx *ctx, const struct ipe_prop *p)
{
	// Only the two digest properties use this value; for the other types it is not touched.
	const struct digest_info *value = static_cast<const struct digest_info *>(p->value);

	switch (p->type) {
	case IPE_PROP_BOOT_VERIFIED_FALSE:
		return !ctx->initramfs;
	case IPE_PROP_BOOT_VERIFIED_TRUE:
		return ctx->initramfs;
	case IPE_PROP_DMV_ROOTHASH:
		return ctx->ipe_bdev && ctx->ipe_bdev->root_hash && ipe_digest_eval(value, ctx->ipe_bdev->root_hash);
	case IPE_PROP_DMV_SIG_FALSE:
		// The exact opposite of the TRUE case: a file system without a block device counts as
		// unsigned, so one of the two always holds.
		return !ctx->ipe_bdev || !ctx->ipe_bdev->dm_verity_signed;
	case IPE_PROP_DMV_SIG_TRUE:
		return ctx->ipe_bdev && ctx->ipe_bdev->dm_verity_signed;
	case IPE_PROP_FSV_DIGEST:
		return evaluate_fsv_digest(ctx, value);
	case IPE_PROP_FSV_SIG_FALSE:
		return !fsv_signed(ctx);
	case IPE_PROP_FSV_SIG_TRUE:
		return fsv_signed(ctx);
	default:
		// An unknown property fails, so its rule cannot match.
		return false;
	}
}

bool rule_matches(const struct ipe_eval_ctx *ctx, const struct ipe_rule *rule)
{
	const struct ipe_prop *prop;

	// The properties are joined by "and". A rule with none matches every event of its operation.
	list_for_each_entry(prop, &rule->props, next)
		if (!evaluate_property(ctx, prop))
			return false;
	return true;
}

} // namespace

extern "C" int ipe_evaluate_event(const struct ipe_eval_ctx *ctx)
{
	enum ipe_action_type action;
	enum ipe_match match_type;
	const struct ipe_rule *rule = nullptr;
	int rc = 0;

	rcu_read_lock();
	const struct ipe_policy *pol = rcu_dereference(ipe_active_policy);
	// With no policy the event is allowed, and no record is written.
	if (!pol)
		goto out;
	{
		const struct ipe_parsed_policy *pp = pol->parsed;
		// An unrecognised operation has no rule table to index, so only the global default can
		// decide it.
		if (ctx->op == __IPE_OP_MAX) {
			if (pp->global_default_action == __IPE_ACTION_MAX) {
				WARN(1, "no default rule set for unknown op, ALLOW it");
				ipe_audit_match(ctx, IPE_MATCH_GLOBAL, IPE_ACTION_ALLOW, nullptr);
				goto out;
			}
			action = pp->global_default_action;
			match_type = IPE_MATCH_GLOBAL;
		} else {
			const struct ipe_op_table *table = &pp->rules[ctx->op];
			const struct ipe_rule *r;
			// Order matters. Given an EXECUTE rule allowing boot_verified=TRUE and a table default
			// of DENY, an initramfs file stops at the rule and returns 0; another file falls to
			// the default and gets -EACCES under enforcement.
			list_for_each_entry(r, &table->rules, next) {
				if (rule_matches(ctx, r)) {
					rule = r;
					break;
				}
			}
			if (rule) {
				action = rule->action;
				match_type = IPE_MATCH_RULE;
			} else if (table->default_action != __IPE_ACTION_MAX) {
				action = table->default_action;
				match_type = IPE_MATCH_TABLE;
			} else {
				action = pp->global_default_action;
				match_type = IPE_MATCH_GLOBAL;
			}
		}
		// Must stay before the unlock, since rule points into the policy. It also precedes the
		// enforcement test, so a denial that is let through is still recorded.
		ipe_audit_match(ctx, match_type, action, rule);
		if (action == IPE_ACTION_DENY && READ_ONCE(enforce))
			rc = -EACCES;
	}
out:
	rcu_read_unlock();
	return rc;
}
