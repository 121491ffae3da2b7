// IPE policies: made from a signed message (or the built-in text), made
// active, replaced by newer versions of themselves, and freed only after
// an RCU grace period so that evaluations still reading them finish.
//
// ipe_policy_lock orders every change of ipe_active_policy. A policy's
// directory inode lock guards the policy behind it; the securityfs writes
// take it before the policy lock.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/verification.h>

#include "ipe.h"

extern "C" {

DEFINE_MUTEX(ipe_policy_lock);

int set_pkcs7_data(void *ctx, const void *data, size_t len, size_t asn1hdrlen)
{
	struct ipe_policy *p = static_cast<struct ipe_policy *>(ctx);

	p->text = static_cast<const char *>(data);
	p->textlen = len;
	return 0;
}

void ipe_free_policy(struct ipe_policy *p)
{
	if (IS_ERR_OR_NULL(p))
		return;
	ipe_del_policyfs_node(p);
	ipe_free_parsed_policy(p->parsed);
	/* A signed policy's text lies inside its message. */
	if (!p->pkcs7)
		kfree(p->text);
	kfree(p->pkcs7);
	kfree(p);
}

struct ipe_policy *ipe_new_policy(const char *text, size_t textlen, const char *pkcs7, size_t pkcs7len)
{
	struct ipe_policy *p = static_cast<struct ipe_policy *>(kzalloc(sizeof(*p), GFP_KERNEL));
	int rc;

	if (!p)
		return static_cast<struct ipe_policy *>(ERR_PTR(-ENOMEM));
	if (text) {
		p->textlen = textlen;
		p->text = kstrndup(text, textlen, GFP_KERNEL);
		if (!p->text) {
			rc = -ENOMEM;
			goto err;
		}
	} else {
		p->pkcs7len = pkcs7len;
		p->pkcs7 = static_cast<const char *>(kmemdup(pkcs7, pkcs7len, GFP_KERNEL));
		if (!p->pkcs7) {
			rc = -ENOMEM;
			goto err;
		}
		rc = verify_pkcs7_signature(nullptr, 0, p->pkcs7, pkcs7len, VERIFY_USE_SECONDARY_KEYRING,
					    VERIFYING_UNSPECIFIED_SIGNATURE, set_pkcs7_data, p);
		if (rc == -ENOKEY || rc == -EKEYREJECTED)
			rc = verify_pkcs7_signature(nullptr, 0, p->pkcs7, pkcs7len, VERIFY_USE_PLATFORM_KEYRING,
						    VERIFYING_UNSPECIFIED_SIGNATURE, set_pkcs7_data, p);
		if (rc)
			goto err;
	}
	rc = ipe_parse_policy(p);
	if (rc)
		goto err;
	return p;
err:
	ipe_free_policy(p);
	return static_cast<struct ipe_policy *>(ERR_PTR(rc));
}

} // extern "C"

int ipe_version_cmp(const struct ipe_parsed_policy *a, const struct ipe_parsed_policy *b)
{
	if (a->version.major != b->version.major)
		return a->version.major < b->version.major ? -1 : 1;
	if (a->version.minor != b->version.minor)
		return a->version.minor < b->version.minor ? -1 : 1;
	if (a->version.rev != b->version.rev)
		return a->version.rev < b->version.rev ? -1 : 1;
	return 0;
}

extern "C" {

int ipe_set_active_pol(const struct ipe_policy *p)
{
	int rc = 0;

	mutex_lock(&ipe_policy_lock);
	const struct ipe_policy *ap = rcu_dereference_protected(ipe_active_policy, true);
	if (ap == p)
		goto out;
	if (ap && ipe_version_cmp(p->parsed, ap->parsed) < 0) {
		rc = -EINVAL;
		goto out;
	}
	rcu_assign_pointer(ipe_active_policy, const_cast<struct ipe_policy *>(p));
	ipe_audit_policy_activation(ap, p);
out:
	mutex_unlock(&ipe_policy_lock);
	return rc;
}

/* Caller holds the inode lock of root, the old policy's directory. */
int ipe_update_policy(struct inode *root, const char *text, size_t textlen, const char *pkcs7, size_t pkcs7len)
{
	struct ipe_policy *old = static_cast<struct ipe_policy *>(root->i_private);
	struct ipe_policy *np;
	bool was_active = false;
	int rc = 0;

	if (!old)
		return -ENOENT;
	np = ipe_new_policy(text, textlen, pkcs7, pkcs7len);
	if (IS_ERR(np))
		return (int)PTR_ERR(np);
	if (strcmp(np->parsed->name, old->parsed->name)) {
		rc = -EINVAL;
		goto err;
	}
	if (ipe_version_cmp(np->parsed, old->parsed) <= 0) {
		rc = -ESTALE;
		goto err;
	}
	root->i_private = np;
	np->policyfs = old->policyfs;
	old->policyfs = nullptr;
	ipe_audit_policy_load(np);

	mutex_lock(&ipe_policy_lock);
	if (rcu_dereference_protected(ipe_active_policy, true) == old) {
		rcu_assign_pointer(ipe_active_policy, np);
		was_active = true;
	}
	mutex_unlock(&ipe_policy_lock);
	if (was_active)
		ipe_audit_policy_activation(old, np);

	synchronize_rcu();
	ipe_free_policy(old);
	return 0;
err:
	ipe_free_policy(np);
	return rc;
}

} // extern "C"
