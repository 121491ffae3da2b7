// Appraisal: a file is compared with the reference kept beside it in
// "security.ima", a digest of its content or a signature over that digest
// checked against the ".ima" keyring. The result is cached per hook in the
// integrity record until the file or its attributes change. In enforcing
// mode a failure refuses the access, in fix mode the reference is written
// afresh instead, in log mode failures are only audited.
#include <korvu/capability.h>
#include <korvu/crypto.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/verification.h>
#include <korvu/xattr.h>

#include "ima.h"

extern "C" {

// Judges a file's content digest against its stored reference and keeps that reference up to date.
// ima_appraise_measurement needs a digest already collected in the record; it takes the attribute
// value read by ima_read_xattr, decides, and stores the outcome for the calling hook.
// ima_update_xattr writes a new digest after the file was changed, unless the file is signed. The
// attribute hooks at the end run on the other side: they refuse unsuitable reference values and
// mark the record as stale through its atomic flags, without taking its mutex.
int ima_appraise = IMA_APPRAISE_ENFORCE;
// Only remembered while the boot options are read; ima_appraise_parse_cmdline evaluates it later.
static char *ima_appraise_cmdline_default;

static int __init default_appraise_setup(char *str)
{
	ima_appraise_cmdline_default = str;
	// Tells the boot code that the option was recognised.
	return 1;
}
__setup("ima_appraise=", default_appraise_setup);

/* Applied at start-up before anything else of measurement runs. */
void __init ima_appraise_parse_cmdline(void)
{
	const char *str = ima_appraise_cmdline_default;
	bool sb_state = arch_get_secureboot();
	// Starts from the current mode, so an unknown word changes nothing.
	int appraisal_state = ima_appraise;

	if (!str)
		return;
	if (strncmp(str, "off", 3) == 0)
		appraisal_state = 0;
	else if (strncmp(str, "log", 3) == 0)
		appraisal_state = IMA_APPRAISE_LOG;
	else if (strncmp(str, "fix", 3) == 0)
		appraisal_state = IMA_APPRAISE_FIX;
	else if (strncmp(str, "enforce", 7) == 0)
		appraisal_state = IMA_APPRAISE_ENFORCE;
	else
		pr_err("ima: invalid \"%s\" appraise option", str);

	// Under secure boot the option never takes effect. With "fix" the wanted state is 2, which
	// lacks the enforce bit, so a notice is printed and ima_appraise stays as it was.
	if (sb_state) {
		if (!(appraisal_state & IMA_APPRAISE_ENFORCE))
			pr_info("ima: Secure boot enabled: ignoring ima_appraise=%s option", str);
	} else {
		ima_appraise = appraisal_state;
	}
}

/* The fs-verity file identity a version-3 signature covers. */
struct ima_file_id {
	// The hashed part is these two bytes and the digest in use, not the whole array: for SHA-256
	// that is 2 + 32 = 34 bytes. The order and packing are part of what was signed and must not
	// change.
	u8 hash_type;
	u8 hash_algorithm;
	u8 hash[IMA_MAX_DIGEST_SIZE];
} __packed;

int ima_must_appraise(struct mnt_idmap *idmap, struct inode *inode, int mask, enum ima_hooks func)
{
	if (!ima_appraise)
		return 0;
	// IMA_HASH is asked for as well, so a rule that merely wants a hash written also gives a
	// non-zero answer.
	return ima_match_policy(idmap, inode, current_cred(), 0, func, mask, IMA_APPRAISE | IMA_HASH, nullptr,
				nullptr, nullptr, nullptr);
}

int ima_read_xattr(struct dentry *dentry, struct evm_ima_xattr_data **xattr_value, int xattr_len)
{
	ssize_t ret = vfs_getxattr_alloc(&nop_mnt_idmap, dentry, XATTR_NAME_IMA, (char **)xattr_value,
					 (size_t)xattr_len, GFP_NOFS);

	// A file system without attributes is treated like a file without a reference, not as an
	// error.
	if (ret == -EOPNOTSUPP)
		ret = 0;
	return (int)ret;
}

enum hash_algo ima_get_hash_algo(const struct evm_ima_xattr_data *xattr_value, int xattr_len)
{
	const struct signature_v2_hdr *sig;
	enum hash_algo ret;

	// Two bytes are the least that can hold a type and an algorithm, so shorter values fall back
	// to the default.
	if (!xattr_value || xattr_len < 2)
		return (enum hash_algo)ima_hash_algo;
	switch (xattr_value->type) {
	case IMA_VERITY_DIGSIG:
	case EVM_IMA_XATTR_DIGSIG:
		sig = (const struct signature_v2_hdr *)xattr_value;
		// The expected version depends on the type, 3 for verity signatures and 2 for ordinary
		// ones, and there must be data beyond the first nine bytes. The algorithm number is
		// checked before it is returned because callers use it as an index or a shift count.
		if (sig->version != (xattr_value->type == IMA_VERITY_DIGSIG ? 3 : 2) || xattr_len <= 9 ||
		    sig->hash_algo >= HASH_ALGO__LAST)
			return (enum hash_algo)ima_hash_algo;
		return (enum hash_algo)sig->hash_algo;
	case IMA_XATTR_DIGEST_NG:
		ret = (enum hash_algo)xattr_value->data[0];
		if (ret < HASH_ALGO__LAST)
			return ret;
		break;
	case IMA_XATTR_DIGEST: {
		static const u8 zero[4] = {};

		// An MD5 digest kept in 20 bytes ends in four zero bytes.
		if (xattr_len == 21)
			return memcmp(&xattr_value->data[16], zero, 4) ? HASH_ALGO_SHA1 : HASH_ALGO_MD5;
		// One type byte and the 16 bytes of an MD5 digest.
		if (xattr_len == 17)
			return HASH_ALGO_MD5;
		break;
	}
	default:
		break;
	}
	return (enum hash_algo)ima_hash_algo;
}

enum integrity_status ima_get_cache_status(struct ima_iint_cache *iint, enum ima_hooks func)
{
	switch (func) {
	case MMAP_CHECK:
	case MMAP_CHECK_REQPROT:
		return iint->ima_mmap_status;
	case BPRM_CHECK:
		return iint->ima_bprm_status;
	case CREDS_CHECK:
		return iint->ima_creds_status;
	case FILE_CHECK:
	case POST_SETATTR:
		return iint->ima_file_status;
	// Modules, firmware, kexec images and policy files share the "read" status.
	default:
		return iint->ima_read_status;
	}
}

} // extern "C"

namespace {

// Must group the hooks exactly as ima_get_cache_status and ima_cache_flags do, or a result would
// be stored under one hook and looked up under another.
void ima_set_cache_status(struct ima_iint_cache *iint, enum ima_hooks func, enum integrity_status status)
{
	switch (func) {
	case MMAP_CHECK:
	case MMAP_CHECK_REQPROT:
		iint->ima_mmap_status = status;
		break;
	case BPRM_CHECK:
		iint->ima_bprm_status = status;
		break;
	case CREDS_CHECK:
		iint->ima_creds_status = status;
		break;
	case FILE_CHECK:
	case POST_SETATTR:
		iint->ima_file_status = status;
		break;
	default:
		iint->ima_read_status = status;
		break;
	}
}

// Marks the appraisal as finished, both for the hook and in general. It is called for a plain pass
// only, so a failed or repaired file does not count as done.
void ima_cache_flags(struct ima_iint_cache *iint, enum ima_hooks func)
{
	switch (func) {
	case MMAP_CHECK:
	case MMAP_CHECK_REQPROT:
		iint->flags |= IMA_MMAP_APPRAISED | IMA_APPRAISED;
		break;
	case BPRM_CHECK:
		iint->flags |= IMA_BPRM_APPRAISED | IMA_APPRAISED;
		break;
	case CREDS_CHECK:
		iint->flags |= IMA_CREDS_APPRAISED | IMA_APPRAISED;
		break;
	case FILE_CHECK:
	case POST_SETATTR:
		iint->flags |= IMA_FILE_APPRAISED | IMA_APPRAISED;
		break;
	default:
		iint->flags |= IMA_READ_APPRAISED | IMA_APPRAISED;
		break;
	}
}

// Writes the reference value from the record's digest: the digest alone
// behind type 1 for the old algorithms, with its algorithm byte behind
// type 4 for the others. The digest record's two header bytes before the
// digest are the room for that prefix.
int ima_fix_xattr(struct dentry *dentry, struct ima_iint_cache *iint)
{
	struct inode *inode = d_backing_inode(dentry);
	int rc, offset;
	// The record must already hold a digest, as it is read without a null test.
	u8 algo = iint->ima_hash->hdr.algo;

	// The write below skips the usual permission checks, so read-only mounts and immutable files
	// have to be refused here.
	if (inode->i_sb->s_flags & SB_RDONLY)
		return -EROFS;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	// Depends on the numbering of the algorithms, where SHA-1 and its predecessors come first.
	if (algo <= HASH_ALGO_SHA1) {
		offset = 1;
		iint->ima_hash->hdr.xattr.sha1.type = IMA_XATTR_DIGEST;
	} else {
		offset = 0;
		iint->ima_hash->hdr.xattr.ng.type = IMA_XATTR_DIGEST_NG;
		iint->ima_hash->hdr.xattr.ng.algo = algo;
	}
	// Prefix and digest are written in one piece. SHA-1 starts at offset 1 and gives 1 + 20 = 21
	// bytes, SHA-256 starts at 0 and gives 2 + 32 = 34. ima_get_hash_algo tells the older forms
	// apart by these lengths.
	rc = __vfs_setxattr_noperm(&nop_mnt_idmap, dentry, XATTR_NAME_IMA, &iint->ima_hash->hdr.xattr.data[offset],
				   (sizeof(iint->ima_hash->hdr.xattr) - (size_t)offset) + iint->ima_hash->hdr.length, 0);
	return rc;
}

// Which cause a missing or digest-only reference gives when the rule
// asks for a signature.
const char *signature_required_cause(const struct ima_iint_cache *iint)
{
	return (iint->flags & IMA_VERITY_REQUIRED) ? "verity-signature-required" : "IMA-signature-required";
}

} // namespace

extern "C" {

/* Caller holds the inode lock and the record's mutex. */
enum integrity_status ima_appraise_measurement(enum ima_hooks func, struct ima_iint_cache *iint, struct file *file,
					       const unsigned char *filename, struct evm_ima_xattr_data *xattr_value,
					       int xattr_len, const struct modsig *)
{
	static const char op[] = "appraise_data";
	const char *cause = "unknown";
	struct dentry *dentry = file_dentry(file);
	struct inode *inode = d_backing_inode(dentry);
	enum integrity_status status = INTEGRITY_UNKNOWN;
	// Later also carries the result of the comparison, and ends up in the audit record.
	int rc = xattr_len;
	if (!(inode->i_opflags & IOP_XATTR))
		return INTEGRITY_UNKNOWN;

	if (rc <= 0) {
		// A read error other than a missing attribute leaves the status unknown.
		if (rc && rc != -ENODATA)
			goto out;
		if (iint->flags & IMA_DIGSIG_REQUIRED)
			cause = signature_required_cause(iint);
		else
			cause = "missing-hash";
		status = INTEGRITY_NOLABEL;
		// Remembered in the record, because the file is no longer freshly created at later opens.
		// A new file cannot have a reference yet, so it passes, but where a signature is required
		// it does so only while still empty.
		if (file->f_mode & FM_CREATED)
			iint->flags |= IMA_NEW_FILE;
		if ((iint->flags & IMA_NEW_FILE) &&
		    (!(iint->flags & IMA_DIGSIG_REQUIRED) || i_size_read(inode) == 0))
			status = INTEGRITY_PASS;
		goto out;
	}

	status = evm_verifyxattr(dentry, XATTR_NAME_IMA, xattr_value, rc < 0 ? 0 : rc);
	switch (status) {
	case INTEGRITY_PASS:
	case INTEGRITY_PASS_IMMUTABLE:
	case INTEGRITY_UNKNOWN:
		break;
	case INTEGRITY_NOXATTRS:
	case INTEGRITY_NOLABEL:
		cause = "missing-HMAC";
		goto out;
	case INTEGRITY_FAIL_IMMUTABLE:
		// Marks the file as signed, which keeps ima_update_xattr from replacing the reference.
		set_bit(IMA_DIGSIG, &iint->atomic_flags);
		cause = "invalid-fail-immutable";
		goto out;
	case INTEGRITY_FAIL:
		cause = "invalid-HMAC";
		goto out;
	default:
		WARN_ONCE(true, "Unexpected integrity status %d\n", status);
	}

	switch (xattr_value->type) {
	case IMA_XATTR_DIGEST_NG:
	case IMA_XATTR_DIGEST: {
		// The digest follows the algorithm byte in the newer form.
		int hash_start = xattr_value->type == IMA_XATTR_DIGEST_NG ? 1 : 0;

		// Tested first on purpose: a digest covered by a verified immutable signature also
		// satisfies a rule that demands a signature.
		if (status == INTEGRITY_PASS_IMMUTABLE) {
			set_bit(IMA_DIGSIG, &iint->atomic_flags);
		} else if (iint->flags & IMA_DIGSIG_REQUIRED) {
			cause = signature_required_cause(iint);
			status = INTEGRITY_FAIL;
			break;
		} else {
			clear_bit(IMA_DIGSIG, &iint->atomic_flags);
		}
		// Guards the comparison against reading past the value. For SHA-256 in the newer form, 34
		// - 1 - 1 = 32 bytes are left, just enough. A longer value is accepted, which an MD5
		// digest kept in 20 bytes needs.
		if (xattr_len - (int)sizeof(xattr_value->type) - hash_start >= iint->ima_hash->hdr.length)
			rc = memcmp(&xattr_value->data[hash_start], iint->ima_hash->digest, iint->ima_hash->hdr.length);
		else
			rc = -EINVAL;
		if (rc) {
			cause = "invalid-hash";
			status = INTEGRITY_FAIL;
			break;
		}
		status = INTEGRITY_PASS;
		break;
	}
	case EVM_IMA_XATTR_DIGSIG:
		// Set before verification, so a file with a bad signature counts as signed too and is not
		// given a plain digest by ima_update_xattr.
		set_bit(IMA_DIGSIG, &iint->atomic_flags);
		if ((iint->flags & IMA_DIGSIG_REQUIRED) && (iint->flags & IMA_VERITY_REQUIRED)) {
			cause = "verity-signature-required";
			status = INTEGRITY_FAIL;
			break;
		}
		// Higher versions sign a file identity instead of the bare digest and need their own
		// attribute type.
		if (((const struct signature_v2_hdr *)xattr_value)->version > 2) {
			cause = "invalid-signature-version";
			status = INTEGRITY_FAIL;
			break;
		}
		rc = integrity_digsig_verify(INTEGRITY_KEYRING_IMA, (const char *)xattr_value, xattr_len,
					     (const char *)iint->ima_hash->digest, iint->ima_hash->hdr.length);
		// Verification that is not supported gives no verdict on the signature, so this is unknown
		// rather than failed; it is still not a pass.
		if (rc == -EOPNOTSUPP) {
			status = INTEGRITY_UNKNOWN;
			break;
		}
		// Kernel images for kexec get a second chance with the platform keyring. Other hooks rely
		// on the ".ima" keyring alone.
		if (rc && func == KEXEC_KERNEL_CHECK)
			rc = integrity_digsig_verify(INTEGRITY_KEYRING_PLATFORM, (const char *)xattr_value, xattr_len,
						     (const char *)iint->ima_hash->digest,
						     iint->ima_hash->hdr.length);
		if (rc) {
			cause = "invalid-signature";
			status = INTEGRITY_FAIL;
		} else {
			status = INTEGRITY_PASS;
		}
		break;
	case IMA_VERITY_DIGSIG: {
		struct ima_file_id file_id = {};
		struct ima_max_digest_data hash = {};
		u8 algo = iint->ima_hash->hdr.algo;

		set_bit(IMA_DIGSIG, &iint->atomic_flags);
		if ((iint->flags & IMA_DIGSIG_REQUIRED) && !(iint->flags & IMA_VERITY_REQUIRED)) {
			cause = "IMA-signature-required";
			status = INTEGRITY_FAIL;
			break;
		}
		if (((const struct signature_v2_hdr *)xattr_value)->version != 3) {
			cause = "invalid-signature-version";
			status = INTEGRITY_FAIL;
			break;
		}
		file_id.hash_type = IMA_VERITY_DIGSIG;
		file_id.hash_algorithm = algo;
		memcpy(file_id.hash, iint->ima_hash->digest, iint->ima_hash->hdr.length);
		hash.hdr.algo = algo;
		hash.hdr.length = (u8)hash_digest_size[algo];
		// The signature covers the digest of the identity, not the file digest itself, so a second
		// hash is made with the same algorithm. This binds type and algorithm into what is signed.
		rc = ima_calc_buffer_hash(&file_id, 2 + hash_digest_size[algo], (struct ima_digest_data *)&hash);
		if (rc) {
			cause = "sigv3-hashing-error";
			status = INTEGRITY_FAIL;
			break;
		}
		rc = integrity_digsig_verify(INTEGRITY_KEYRING_IMA, (const char *)xattr_value, xattr_len,
					     (const char *)hash.digest, hash.hdr.length);
		if (rc) {
			cause = "invalid-verity-signature";
			status = INTEGRITY_FAIL;
		} else {
			status = INTEGRITY_PASS;
		}
		break;
	}
	default:
		status = INTEGRITY_UNKNOWN;
		cause = "unknown-ima-data";
		rc = -EINVAL;
		break;
	}

out:
	// Overrides even a pass: where signatures cannot be relied on, the file fails if the mount
	// itself or the policy demands it.
	if ((inode->i_sb->s_iflags & SB_I_UNVERIFIABLE_SIGNATURE) &&
	    ((inode->i_sb->s_iflags & SB_I_IMA_UNVERIFIABLE_SIGNATURE) ||
	     (iint->flags & IMA_FAIL_UNVERIFIABLE_SIGS))) {
		status = INTEGRITY_FAIL;
		cause = "unverifiable-signature";
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, filename, op, cause, rc, 0);
	} else if (status != INTEGRITY_PASS) {
		// Fix mode never replaces a signature of this type, since a plain digest would take its
		// place for good. A null value, meaning no reference, is repaired too.
		if ((ima_appraise & IMA_APPRAISE_FIX) && (!xattr_value || xattr_value->type != EVM_IMA_XATTR_DIGSIG)) {
			if (!ima_fix_xattr(dentry, iint))
				status = INTEGRITY_PASS;
		}
		// A new file given its signature before any data.
		if (inode->i_size == 0 && (iint->flags & IMA_NEW_FILE) && test_bit(IMA_DIGSIG, &iint->atomic_flags))
			status = INTEGRITY_PASS;
		// Written even when the status was turned into a pass just above, so repairs leave a
		// trace.
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, filename, op, cause, rc, 0);
	} else {
		ima_cache_flags(iint, func);
	}
	// Stored for failures as well as passes. The early return for inodes without attribute support
	// does not come here.
	ima_set_cache_status(iint, func, status);
	return status;
}

int ima_check_blacklist(struct ima_iint_cache *iint, const struct modsig *, int pcr)
{
	int rc = 0;

	if (!(iint->flags & IMA_CHECK_BLACKLIST))
		return 0;
	// The digest is looked up only when the rule demands a signature and a digest has been
	// collected.
	if ((iint->flags & IMA_DIGSIG_REQUIRED) && iint->ima_hash) {
		const u8 *digest = iint->ima_hash->digest;
		u32 digestsize = iint->ima_hash->hdr.length;

		rc = is_binary_blacklisted(digest, digestsize);
		// A hit is also recorded in the measurement list if the file is to be measured. The
		// refusal itself is left to the caller through the returned -EPERM.
		if (rc == -EPERM && (iint->flags & IMA_MEASURE))
			process_buffer_measurement(nullptr, digest, (int)digestsize, "blacklisted-hash", NONE, pcr,
						   nullptr, false, nullptr, 0);
	}
	return rc;
}

/* Called with the record's mutex held, when the last writer released. */
void ima_update_xattr(struct ima_iint_cache *iint, struct file *file)
{
	struct dentry *dentry = file_dentry(file);

	// The kernel cannot produce a new signature, so writing a digest would destroy the existing
	// one.
	if (test_bit(IMA_DIGSIG, &iint->atomic_flags))
		return;
	// A file that did not pass before must not gain a valid reference merely by being written to,
	// unless a hash rule asks for one.
	if (iint->ima_file_status != INTEGRITY_PASS && !(iint->flags & IMA_HASH))
		return;
	// Does nothing while IMA_COLLECTED is set, so the flag must have been cleared after the write
	// or the old digest is stored again.
	if (ima_collect_measurement(iint, file, nullptr, 0, (enum hash_algo)ima_hash_algo, nullptr) < 0)
		return;
	// The inode lock is taken inside the record's mutex. Code that takes both must keep this order
	// to avoid a deadlock.
	inode_lock(file_inode(file));
	ima_fix_xattr(dentry, iint);
	inode_unlock(file_inode(file));
}

// Log and fix mode count as not enabled here.
bool is_ima_appraise_enabled(void) { return ima_appraise & IMA_APPRAISE_ENFORCE; }

} // extern "C"

namespace {

// The attribute hooks act only on regular files, and only while some
// rule appraises.
bool ima_appraise_watches(const struct inode *inode)
{
	return (ima_policy_flag & IMA_APPRAISE) && S_ISREG(inode->i_mode);
}

// A changed attribute makes the cached results of the file stale:
// digsig 1 marks it signed, 0 unsigned, -1 leaves the mark alone.
void ima_reset_appraise_flags(struct inode *inode, int digsig)
{
	struct ima_iint_cache *iint;

	if (!ima_appraise_watches(inode))
		return;
	iint = ima_iint_find(inode);
	// Without a record nothing is cached, so there is nothing to mark.
	if (!iint)
		return;
	iint->measured_pcrs = 0;
	// The cached statuses are not touched here; the bit tells a later holder of the mutex that
	// they are stale.
	set_bit(IMA_CHANGE_XATTR, &iint->atomic_flags);
	if (digsig == 1)
		set_bit(IMA_DIGSIG, &iint->atomic_flags);
	else if (digsig == 0)
		clear_bit(IMA_DIGSIG, &iint->atomic_flags);
}

// Whether a reference value made with this algorithm may be set.
int validate_hash_algo(struct dentry *dentry, const struct evm_ima_xattr_data *xattr_value, size_t xattr_value_len)
{
	const char *errmsg = "unavailable-hash-algorithm";
	unsigned int allowed_hashes;
	enum hash_algo xattr_hash_algo = ima_get_hash_algo(xattr_value, (int)xattr_value_len);
	char *path, *pathbuf;

	allowed_hashes = (unsigned int)atomic_read(&ima_setxattr_allowed_hash_algorithms);
	// A list set by policy decides alone: algorithm number 4 needs bit 0x10. Without one, the
	// default algorithm or any that the crypto layer offers will do.
	if (allowed_hashes) {
		if (allowed_hashes & (1U << xattr_hash_algo))
			return 0;
		errmsg = "denied-hash-algorithm";
	} else {
		if (xattr_hash_algo == ima_hash_algo || crypto_has_alg(hash_algo_name[xattr_hash_algo], 0, 0))
			return 0;
	}
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	// The answer is the same refusal with or without memory for the path; only the audit record is
	// lost.
	if (!pathbuf)
		return -EACCES;
	path = dentry_path(dentry, pathbuf, PATH_MAX);
	integrity_audit_msg(AUDIT_INTEGRITY_DATA, d_inode(dentry), (const unsigned char *)(IS_ERR(path) ? "" : path),
			    "set_data", errmsg, -EACCES, 0);
	kfree(pathbuf);
	return -EACCES;
}

int ima_inode_setxattr(struct mnt_idmap *, struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len, int)
{
	const struct evm_ima_xattr_data *xvalue = (const struct evm_ima_xattr_data *)xattr_value;
	int digsig = 0;

	if (!ima_appraise_watches(d_backing_inode(dentry)))
		return 0;
	if (!strcmp(xattr_name, XATTR_NAME_IMA)) {
		if (!capable(CAP_SYS_ADMIN)) {
			if (evm_revalidate_status(xattr_name))
				ima_reset_appraise_flags(d_backing_inode(dentry), -1);
			return -EPERM;
		}
		// The length is tested first, because an empty value has no type byte to read.
		if (xattr_value_len == 0 || xvalue->type >= IMA_XATTR_LAST)
			return -EINVAL;
		int result = validate_hash_algo(dentry, xvalue, xattr_value_len);

		if (result)
			return result;
		// Runs before the new value is written. The mark follows the type of the value, so
		// replacing a signature with a digest makes the file updatable again.
		ima_reset_appraise_flags(d_backing_inode(dentry), xvalue->type == EVM_IMA_XATTR_DIGSIG ? 1 : 0);
		return 0;
	}
	// Only a portable signature marks the file as signed, other non-empty values of this attribute
	// mark it unsigned, and different attributes leave the mark as it is.
	if (!strcmp(xattr_name, XATTR_NAME_EVM) && xattr_value_len > 0)
		digsig = xvalue->type == EVM_XATTR_PORTABLE_DIGSIG;
	else
		digsig = -1;
	if (evm_revalidate_status(xattr_name))
		ima_reset_appraise_flags(d_backing_inode(dentry), digsig);
	return 0;
}

int ima_inode_removexattr(struct mnt_idmap *, struct dentry *dentry, const char *xattr_name)
{
	if (!ima_appraise_watches(d_backing_inode(dentry)))
		return 0;
	if (!strcmp(xattr_name, XATTR_NAME_IMA)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// With the reference gone, the file no longer counts as signed.
		ima_reset_appraise_flags(d_backing_inode(dentry), 0);
		return 0;
	}
	if (evm_revalidate_status(xattr_name))
		ima_reset_appraise_flags(d_backing_inode(dentry), -1);
	return 0;
}

void ima_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int)
{
	struct inode *inode = d_backing_inode(dentry);
	struct ima_iint_cache *iint;
	int action;

	if (!ima_appraise_watches(inode) || !(inode->i_opflags & IOP_XATTR))
		return;
	action = ima_must_appraise(idmap, inode, MAY_ACCESS, POST_SETATTR);
	iint = ima_iint_find(inode);
	if (iint) {
		set_bit(IMA_CHANGE_ATTR, &iint->atomic_flags);
		// The new owner or mode may take the file out of the appraisal rules; a pending update of
		// its reference is then dropped.
		if (!action)
			clear_bit(IMA_UPDATE_XATTR, &iint->atomic_flags);
	}
}

// Stays in memory for good, since registration links these elements into the hook lists.
struct security_hook_list ima_appraise_hooks[] = {
	HVK_HOOK_INIT(inode_post_setattr, ima_inode_post_setattr),
	HVK_HOOK_INIT(inode_setxattr, ima_inode_setxattr),
	HVK_HOOK_INIT(inode_removexattr, ima_inode_removexattr),
};

} // namespace

extern "C" void __init init_ima_appraise_hvk(const struct hvk_id *hvkid)
{
	security_add_hooks(ima_appraise_hooks, ARRAY_SIZE(ima_appraise_hooks), hvkid);
}
