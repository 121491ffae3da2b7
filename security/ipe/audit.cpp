// IPE's audit records: one per denied (or, when asked, allowed) event
// naming the rule that decided, and one per policy load, activation and
// change of enforcement. A record that cannot be written never changes a
// decision.
#include <crypto/hash.h>
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

#include "ipe.h"

// Turns IPE's decisions and configuration changes into records for the kernel audit log. The
// evaluator calls ipe_audit_match for each verdict, and the policy load, activation and
// enforcement paths call their own entry points. An entry point starts a buffer, gives up silently
// when there is none, appends space-separated key=value fields through the static helpers and ends
// the buffer. The name tables are indexed directly by enum values, so their order must follow the
// enums.
#define AUDIT_MAC_STATUS 1404
#define AUDIT_IPE_ACCESS 1420
#define AUDIT_IPE_CONFIG_CHANGE 1421
#define AUDIT_IPE_POLICY_LOAD 1422

// One entry longer than the number of operations: the value __IPE_OP_MAX marks an unrecognised
// operation and prints as "UNKNOWN" instead of reading past the end.
static const char *const audit_op_names[__IPE_OP_MAX + 1] = {
	"EXECUTE", "FIRMWARE", "KMODULE", "KEXEC_IMAGE", "KEXEC_INITRAMFS", "POLICY", "X509_CERT", "UNKNOWN",
};

static const char *const audit_hook_names[__IPE_HOOK_MAX] = {
	"BPRM_CHECK", "MMAP", "MPROTECT", "KERNEL_READ", "KERNEL_LOAD",
};

// Entries that end in "=" are completed by audit_rule with a digest; the others already carry
// their value. A new property that takes a value needs both the "=" here and a case there.
static const char *const audit_prop_names[__IPE_PROP_MAX] = {
	"boot_verified=FALSE",	    "boot_verified=TRUE",     "dmverity_roothash=",	  "dmverity_signature=FALSE",
	"dmverity_signature=TRUE", "fsverity_digest=",	      "fsverity_signature=FALSE", "fsverity_signature=TRUE",
};

static const char *action_word(enum ipe_action_type action) { return action == IPE_ACTION_DENY ? "DENY" : "ALLOW"; }

extern "C" void ipe_digest_audit(struct audit_buffer *ab, const struct digest_info *info)
{
	audit_log_untrustedstring(ab, info->alg);
	audit_log_format(ab, ":");
	audit_log_n_hex(ab, info->digest, info->digest_len);
}

// Writes the rule back in policy syntax, for example rule="op=EXECUTE boot_verified=TRUE
// action=ALLOW". A rule without properties goes straight from op to action.
static void audit_rule(struct audit_buffer *ab, const struct ipe_rule *r)
{
	const struct ipe_prop *prop;

	audit_log_format(ab, " rule=\"op=%s ", audit_op_names[r->op]);
	list_for_each_entry(prop, &r->props, next) {
		audit_log_format(ab, "%s", audit_prop_names[prop->type]);
		if (prop->type == IPE_PROP_DMV_ROOTHASH || prop->type == IPE_PROP_FSV_DIGEST)
			ipe_digest_audit(ab, static_cast<const struct digest_info *>(prop->value));
		audit_log_format(ab, " ");
	}
	audit_log_format(ab, "action=%s\"", action_word(r->action));
}

extern "C" void ipe_audit_match(const struct ipe_eval_ctx *ctx, enum ipe_match match_type,
				enum ipe_action_type action, const struct ipe_rule *rule)
{
	// Denials are recorded even when enforcement is off; other verdicts need success_audit.
	if (action != IPE_ACTION_DENY && !READ_ONCE(success_audit))
		return;
	// ipe_evaluate_event calls this inside an RCU read section, where sleeping is forbidden, hence
	// the atomic allocation.
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC | __GFP_NOWARN, AUDIT_IPE_ACCESS);
	if (!ab)
		return;
	audit_log_format(ab, "ipe_op=%s ipe_hook=%s enforcing=%d pid=%d comm=", audit_op_names[ctx->op],
			 audit_hook_names[ctx->hook], READ_ONCE(enforce) ? 1 : 0, task_tgid_nr(current));
	// A process can choose its own comm, so it is written escaped; quotes or blanks in it cannot
	// pass for further fields.
	audit_log_untrustedstring(ab, current->comm);
	if (ctx->file) {
		// Path, device and inode number describe the file as opened. On a stacking file system the
		// properties were judged on ctx->ino, which can be a different inode.
		audit_log_d_path(ab, " path=", &ctx->file->f_path);
		const struct inode *inode = file_inode(ctx->file);
		if (inode) {
			audit_log_format(ab, " dev=");
			audit_log_untrustedstring(ab, inode->i_sb->s_id);
			audit_log_format(ab, " ino=%lu", inode->i_ino);
		} else {
			audit_log_format(ab, " dev=? ino=?");
		}
	} else {
		audit_log_format(ab, " path=? dev=? ino=?");
	}
	// Only a rule match comes with a non-null rule. A default taken from the operation's table
	// names the operation, while the global default leaves it out.
	if (match_type == IPE_MATCH_RULE)
		audit_rule(ab, rule);
	else if (match_type == IPE_MATCH_TABLE)
		audit_log_format(ab, " rule=\"DEFAULT op=%s action=%s\"", audit_op_names[ctx->op], action_word(action));
	else
		audit_log_format(ab, " rule=\"DEFAULT action=%s\"", action_word(action));
	audit_log_end(ab);
}

/* The policy's name, version and the SHA-256 digest of its signed form;
 * nothing when the digest cannot be made. */
static void audit_policy(struct audit_buffer *ab, const char *pol, const char *digest_name, const struct ipe_policy *p)
{
	// Allocating the hash can sleep, so callers must be in process context and outside RCU read
	// sections.
	struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);

	if (IS_ERR(tfm))
		return;
	unsigned int size = crypto_shash_digestsize(tfm);
	u8 *digest = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
	if (!digest)
		goto out;
	if (crypto_shash_tfm_digest(tfm, reinterpret_cast<const u8 *>(p->pkcs7), (unsigned int)p->pkcs7len, digest))
		goto out;
	// With pol and digest_name both "policy", a policy "base" of version 1.2.3 gives
	// policy_name="base" policy_version=1.2.3 policy_digest=sha256: and then the hex digits.
	audit_log_format(ab, "%s_name=\"%s\" %s_version=%hu.%hu.%hu %s_digest=sha256:", pol, p->parsed->name, pol,
			 p->parsed->version.major, p->parsed->version.minor, p->parsed->version.rev, digest_name);
	audit_log_n_hex(ab, digest, size);
out:
	kfree(digest);
	crypto_free_shash(tfm);
}

static void audit_identity(struct audit_buffer *ab)
{
	// A task that never logged in has an unset login uid, which prints as 4294967295.
	audit_log_format(ab, " auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
}

extern "C" void ipe_audit_policy_load(const struct ipe_policy *p)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_IPE_POLICY_LOAD);

	if (!ab)
		return;
	audit_policy(ab, "policy", "policy", p);
	audit_identity(ab);
	audit_log_format(ab, " hvk=ipe res=1");
	audit_log_end(ab);
}

extern "C" void ipe_audit_policy_activation(const struct ipe_policy *op, const struct ipe_policy *np)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_IPE_CONFIG_CHANGE);

	if (!ab)
		return;
	// The first activation has no predecessor; the same keys are then written with "?" so that the
	// record keeps its shape. The new policy must not be null.
	if (op)
		audit_policy(ab, "old_active_pol", "old_policy", op);
	else
		audit_log_format(ab, "old_active_pol_name=? old_active_pol_version=? old_policy_digest=?");
	audit_log_format(ab, " ");
	audit_policy(ab, "new_active_pol", "new_policy", np);
	audit_identity(ab);
	audit_log_format(ab, " hvk=ipe res=1");
	audit_log_end(ab);
}

extern "C" void ipe_audit_enforce(bool new_enforce, bool old_enforce)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_MAC_STATUS);

	if (!ab)
		return;
	audit_log_format(ab, "enforcing=%d old_enforcing=%d", new_enforce ? 1 : 0, old_enforce ? 1 : 0);
	audit_identity(ab);
	audit_log_format(ab, " enabled=1 old-enabled=1 hvk=ipe res=1");
	audit_log_end(ab);
}
