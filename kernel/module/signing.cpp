// Module signatures: an appended PKCS#7 message over the image, a 12-byte
// record and a marker. A signature that is present but wrong fails the
// load whatever the enforcement; an unsigned image, or one whose key or
// algorithm is unavailable, loads (tainted) unless enforcement is on or
// the lockdown policy forbids it.
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/verification.h>
#include <crypto/hash.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "module."

extern "C" {

static const char module_sig_marker[] = "~Module signature appended~\n";
#define MARKER_LEN (sizeof(module_sig_marker) - 1)

#define PKEY_ID_PKCS7 2

static bool sig_enforce;

/* Once on, enforcement stays on. */
static int param_set_sig_enforce(const char *val, const struct kernel_param *kp)
{
	bool v;

	if (kstrtobool(val, &v))
		return -EINVAL;
	if (v)
		sig_enforce = true;
	return 0;
}

static const struct kernel_param_ops param_ops_sig_enforce = {
	.flags = 0,
	.set = param_set_sig_enforce,
	.get = param_get_bool,
	.free = nullptr,
};
module_param_cb(sig_enforce, &param_ops_sig_enforce, &sig_enforce, 0644);

bool is_module_sig_enforced(void) { return sig_enforce; }

void set_module_sig_enforced(void) { sig_enforce = true; }

int mod_check_sig(const struct module_signature *ms, size_t file_len, const char *name)
{
	if (be32_to_cpu(ms->sig_len) >= file_len - sizeof(*ms))
		return -EBADMSG;
	if (ms->id_type != PKEY_ID_PKCS7) {
		pr_err("%s: not signed with expected PKCS#7 message\n", name);
		return -ENOPKG;
	}
	if (ms->algo != 0 || ms->hash != 0 || ms->signer_len != 0 || ms->key_id_len != 0 || ms->__pad[0] != 0 ||
	    ms->__pad[1] != 0 || ms->__pad[2] != 0) {
		pr_err("%s: PKCS#7 signature info has unexpected non-zero params\n", name);
		return -EBADMSG;
	}
	return 0;
}

int mod_verify_sig(const void *mod, struct load_info *info)
{
	struct module_signature ms;
	size_t sig_len, modlen = info->len, whole = info->len + MARKER_LEN;
	u8 digest[32];
	int ret;

	pr_debug("==>%s %p,%zu\n", __func__, mod, modlen);
	if (modlen <= sizeof(ms))
		return -EBADMSG;
	memcpy(&ms, (const u8 *)mod + (modlen - sizeof(ms)), sizeof(ms));
	ret = mod_check_sig(&ms, modlen, "module");
	if (ret)
		return ret;
	sig_len = be32_to_cpu(ms.sig_len);
	modlen -= sig_len + sizeof(ms);
	info->len = modlen;

	ret = verify_pkcs7_signature(mod, modlen, (const u8 *)mod + modlen, sig_len, VERIFY_USE_SECONDARY_KEYRING,
				     VERIFYING_MODULE_SIGNATURE, nullptr, nullptr);
	if (ret == -ENOKEY)
		ret = verify_pkcs7_signature(mod, modlen, (const u8 *)mod + modlen, sig_len,
					     VERIFY_USE_PLATFORM_KEYRING, VERIFYING_MODULE_SIGNATURE, nullptr, nullptr);
	if (ret)
		return ret;

	/* The whole file as read, signature and marker included. */
	{
		struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);

		if (IS_ERR(tfm))
			return (int)PTR_ERR(tfm);
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		ret = crypto_shash_digest(desc, (const u8 *)mod, whole, digest);
		crypto_free_shash(tfm);
		if (ret)
			return ret;
	}
	pr_debug("%ld digest: %*phN\n", (long)whole, 32, digest);
	if (is_hash_blacklisted(digest, sizeof(digest), BLACKLIST_HASH_BINARY) == -EKEYREJECTED) {
		pr_err("Module hash %*phN is blacklisted\n", 32, digest);
		return -EKEYREJECTED;
	}
	return 0;
}

int module_sig_check(struct load_info *info, int flags)
{
	int err = -ENODATA;
	const char *reason;
	const void *mod = info->hdr;
	bool mangled_module = flags & (MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC);

	/* An image whose version data is ignored is no longer what was
	 * signed. */
	if (!mangled_module && info->len > MARKER_LEN &&
	    memcmp((const char *)mod + info->len - MARKER_LEN, module_sig_marker, MARKER_LEN) == 0) {
		info->len -= MARKER_LEN;
		err = mod_verify_sig(mod, info);
		if (!err) {
			info->sig_ok = true;
			return 0;
		}
	}

	switch (err) {
	case -ENODATA:
		reason = "unsigned module";
		break;
	case -ENOPKG:
		reason = "module with unsupported crypto";
		break;
	case -ENOKEY:
		reason = "module with unavailable key";
		break;
	default:
		return err;
	}
	if (is_module_sig_enforced()) {
		pr_notice("Loading of %s is rejected\n", reason);
		return -EKEYREJECTED;
	}
	return security_locked_down(LOCKDOWN_MODULE_SIGNATURE);
}

} // extern "C"
