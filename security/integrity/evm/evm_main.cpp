// The extended verification module: "security.evm" vouches for a file's
// security metadata, by an HMAC only the running kernel can make or by a
// signature. Before protected metadata changes the module refuses the
// change when the current metadata does not verify; after it, the cached
// verdict is dropped and the HMAC is written afresh. With no key loaded
// nothing is verified and every change is allowed.
#include <korvu/attr.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/xattr.h>
#include <crypto/utils.h>
#include <uapi/korvu/hvk.h>

#include "evm.h"

extern "C" {

// Decides whether a file's protected attributes, owner, group and mode may change, and keeps its
// stored value in step afterwards. A hook that runs before a change gets a verdict from
// evm_verify_current_integrity, which calls evm_verify_hmac, and turns a bad one into -EPERM. The
// matching hook after the change resets the verdict in the inode's evm_iint_cache and, when an
// HMAC key is loaded, calls evm_update_evmxattr. The bits of evm_initialized steer both halves.
// init_evm has to fill evm_config_xattrnames before any name counts as protected.
unsigned int evm_initialized;
unsigned int evm_hmac_attrs;
LIST_HEAD(evm_config_xattrnames);

// Asks for one evm_iint_cache per inode and one attribute slot for a new file, the slot that
// evm_inode_init_security fills.
struct hvk_blob_sizes evm_blob_sizes = {
	.lbs_cred = 0,
	.lbs_file = 0,
	.lbs_backing_file = 0,
	.lbs_ib = 0,
	.lbs_inode = sizeof(struct evm_iint_cache),
	.lbs_sock = 0,
	.lbs_superblock = 0,
	.lbs_ipc = 0,
	.lbs_key = 0,
	.lbs_msg_msg = 0,
	.lbs_perf_event = 0,
	.lbs_task = 0,
	.lbs_xattr_count = 1,
	.lbs_tun_dev = 0,
	.lbs_bdev = 0,
};

} // extern "C"

namespace {

// Indexed directly by enum integrity_status, so the strings must keep the order of that enum.
const char *const integrity_status_msg[] = {"pass",	"pass_immutable", "fail",   "fail_immutable",
					    "no_label", "no_xattrs",	  "unknown"};

// The protected names, in digest order; which are enabled is fixed when
// the system is built.
struct xattr_list evm_config_default_xattrnames[] = {
	{{nullptr, nullptr}, "security.sekorvu", true},
	{{nullptr, nullptr}, "security.SMACK64", false},
	{{nullptr, nullptr}, "security.SMACK64EXEC", false},
	{{nullptr, nullptr}, "security.SMACK64TRANSMUTE", false},
	{{nullptr, nullptr}, "security.SMACK64MMAP", false},
	{{nullptr, nullptr}, "security.avermor", true},
	{{nullptr, nullptr}, XATTR_NAME_IMA, true},
	{{nullptr, nullptr}, XATTR_NAME_CAPS, true},
};

// Makes evm_verify_current_integrity pass without a check, so changes go ahead and the hooks after
// them can write a fresh HMAC over a missing or stale one.
bool evm_fixmode;
bool unsupported_fs_reported;

int __init evm_set_fixmode(char *str)
{
	// Only three characters are compared, so "fixed" turns the mode on as well.
	if (strncmp(str, "fix", 3) == 0)
		evm_fixmode = true;
	else
		pr_err("evm: invalid \"%s\" mode", str);
	// Tells the boot option parser that the option was handled, even when its value was refused.
	return 1;
}
__setup("evm=", evm_set_fixmode);

// A file system that cannot keep HMACs, reported once per boot.
bool evm_hmac_unsupported(struct inode *inode)
{
	if (!(inode->i_sb->s_iflags & SB_I_EVM_HMAC_UNSUPPORTED))
		return false;
	if (!unsupported_fs_reported) {
		unsupported_fs_reported = true;
		pr_info("evm: %s not supported\n", inode->i_sb->s_type->name);
	}
	return true;
}

// Returns 1 when the name is on the list and 0 otherwise; disabled entries take part only when
// all_xattrs is true.
int evm_protected_xattr_common(const char *req_xattr_name, bool all_xattrs)
{
	size_t namelen = strlen(req_xattr_name);
	struct xattr_list *xattr;

	list_for_each_entry(xattr, &evm_config_xattrnames, list) {
		if (!all_xattrs && !xattr->enabled)
			continue;
		size_t xattr_len = strlen(xattr->name);

		if (namelen == xattr_len && !strncmp(req_xattr_name, xattr->name, namelen))
			return 1;
		// The name may also come without its prefix: "sekorvu" matches "security.sekorvu".
		if (!strncmp(req_xattr_name, xattr->name + XATTR_SECURITY_PREFIX_LEN, strlen(req_xattr_name)))
			return 1;
	}
	return 0;
}

// How many configured protected attributes the inode has; negative on
// an error.
int evm_find_protected_xattrs(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	struct xattr_list *xattr;
	int count = 0;

	if (!(inode->i_opflags & IOP_XATTR))
		return -EOPNOTSUPP;
	list_for_each_entry(xattr, &evm_config_xattrnames, list) {
		// Disabled names are counted too, since the enabled flag is not looked at here.
		int error = __vfs_getxattr(dentry, inode, xattr->name, nullptr, 0);

		if (error < 0) {
			// An absent attribute is normal. Another error ends the count, so that evm_verify_hmac
			// reports a failure instead of taking an unreadable file for one with nothing to
			// protect.
			if (error == -ENODATA)
				continue;
			return error;
		}
		count++;
	}
	return count;
}

// The verdict on the metadata as it stands before a change: the null name makes the digest use
// stored values only. With no key, in fix mode, or for anything but a regular file, the answer is
// a pass without a check.
enum integrity_status evm_verify_current_integrity(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);

	if (!evm_key_loaded() || !S_ISREG(inode->i_mode) || evm_fixmode)
		return INTEGRITY_PASS;
	return evm_verify_hmac(dentry, nullptr, nullptr, 0);
}

// Only logs the refusal; the caller still has to return -EPERM itself.
void evm_audit(const char *op, struct dentry *dentry, enum integrity_status status)
{
	integrity_audit_msg(AUDIT_INTEGRITY_METADATA, d_backing_inode(dentry), dentry->d_name.name, op,
			    integrity_status_msg[status], -EPERM, 0);
}

// Whether a write would leave the attribute as it is.
bool evm_xattr_change_is_none(struct dentry *dentry, const char *xattr_name, const void *value, size_t len)
{
	char *current_value = nullptr;
	ssize_t rc = vfs_getxattr_alloc(&nop_mnt_idmap, dentry, xattr_name, &current_value, 0, GFP_NOFS);
	// The lengths are compared first so that memcmp stays inside the current value. A failed read
	// counts as a change.
	bool same = rc >= 0 && (size_t)rc == len && !memcmp(current_value, value, len);

	kfree(current_value);
	return same;
}

// Decides for setting and removing alike; a removal comes with a null value and length 0.
// "security.evm" itself needs CAP_SYS_ADMIN, names that are neither protected nor ACLs pass at
// once, and the rest depends on whether the present metadata verifies. Returns 0 to allow the
// change.
int evm_protect_xattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		      size_t xattr_value_len)
{
	enum integrity_status evm_status;
	struct inode *inode = d_backing_inode(dentry);

	if (!strcmp(xattr_name, XATTR_NAME_EVM)) {
		if (!capable(CAP_SYS_ADMIN) || evm_hmac_unsupported(inode))
			return -EPERM;
	} else if (!evm_protected_xattr(xattr_name)) {
		// An ACL is not hashed itself, but setting one can change the file's mode, which is.
		if (!posix_xattr_acl(xattr_name) || evm_hmac_unsupported(inode))
			return 0;
		evm_status = evm_verify_current_integrity(dentry);
		if (evm_status == INTEGRITY_PASS || evm_status == INTEGRITY_NOXATTRS)
			return 0;
		goto out;
	} else if (evm_hmac_unsupported(inode)) {
		return 0;
	}

	evm_status = evm_verify_current_integrity(dentry);
	if (evm_status == INTEGRITY_NOXATTRS) {
		struct evm_iint_cache *iint = evm_iint_inode(inode);

		// With no protected attribute present there is nothing to verify, so the first one may be
		// set while the file is new, or when no HMAC is going to be kept.
		if (evm_hmac_disabled() || (iint && (iint->flags & EVM_NEW_FILE)))
			return 0;
		// Memory file systems keep no metadata across a boot.
		if (inode->i_sb->s_magic == 0x01021994 || inode->i_sb->s_magic == 0x62656572)
			return 0;
		// Control goes on to the code at out, which audits the same refusal again as
		// "appraise_metadata" and returns -EPERM.
		integrity_audit_msg(AUDIT_INTEGRITY_METADATA, inode, dentry->d_name.name, "update_metadata",
				    integrity_status_msg[evm_status], -EPERM, 0);
	}
out:
	// Without an HMAC key the kernel writes no labels, so a missing one is not held against the
	// file.
	if (evm_hmac_disabled() && (evm_status == INTEGRITY_NOLABEL || evm_status == INTEGRITY_UNKNOWN))
		return 0;
	// A portable signature cannot be rewritten, so other changes cannot
	// hurt it.
	if (evm_status == INTEGRITY_FAIL_IMMUTABLE)
		return 0;
	// Writing the same value again keeps the portable signature valid. Any other value would break
	// it, and evm_update_evmxattr cannot renew it.
	if (evm_status == INTEGRITY_PASS_IMMUTABLE &&
	    evm_xattr_change_is_none(dentry, xattr_name, xattr_value, xattr_value_len))
		return 0;
	// A refusal that protects a valid portable signature returns -EPERM without an audit record.
	if (evm_status != INTEGRITY_PASS && evm_status != INTEGRITY_PASS_IMMUTABLE)
		evm_audit("appraise_metadata", dentry, evm_status);
	return evm_status == INTEGRITY_PASS ? 0 : -EPERM;
}

int evm_inode_setxattr(struct mnt_idmap *, struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len, int)
{
	const struct evm_ima_xattr_data *xattr_data = (const struct evm_ima_xattr_data *)xattr_value;

	// The change goes ahead unverified, but with a key loaded the hook after it still drops the
	// cached verdict.
	if (evm_initialized & EVM_ALLOW_METADATA_WRITES)
		return 0;
	if (!strcmp(xattr_name, XATTR_NAME_EVM)) {
		// Has to come before the type is read, since an empty value has no type byte.
		if (!xattr_value_len)
			return -EINVAL;
		// User space may install signatures, never HMACs.
		if (xattr_data->type != EVM_IMA_XATTR_DIGSIG && xattr_data->type != EVM_XATTR_PORTABLE_DIGSIG)
			return -EPERM;
	}
	return evm_protect_xattr(dentry, xattr_name, xattr_value, xattr_value_len);
}

int evm_inode_removexattr(struct mnt_idmap *, struct dentry *dentry, const char *xattr_name)
{
	if (evm_initialized & EVM_ALLOW_METADATA_WRITES)
		return 0;
	return evm_protect_xattr(dentry, xattr_name, nullptr, 0);
}

// evm_verify_hmac does not reuse INTEGRITY_UNKNOWN, so the next check computes the digest again.
void evm_reset_status(struct inode *inode)
{
	struct evm_iint_cache *iint = evm_iint_inode(inode);

	if (iint)
		iint->evm_status = INTEGRITY_UNKNOWN;
}

void evm_inode_post_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
			     size_t xattr_value_len, int)
{
	if (!evm_revalidate_status(xattr_name))
		return;
	// Stands before the early returns below because the verdict is stale even when no HMAC gets
	// written.
	evm_reset_status(d_backing_inode(dentry));
	// Going on would overwrite the signature just installed with an HMAC.
	if (!strcmp(xattr_name, XATTR_NAME_EVM))
		return;
	if (!(evm_initialized & EVM_INIT_HMAC))
		return;
	if (evm_hmac_unsupported(d_backing_inode(dentry)))
		return;
	// The new value is handed over, so the digest uses it instead of reading it back from the
	// inode.
	evm_update_evmxattr(dentry, xattr_name, (const char *)xattr_value, xattr_value_len);
}

void evm_inode_post_removexattr(struct dentry *dentry, const char *xattr_name)
{
	if (!evm_revalidate_status(xattr_name))
		return;
	evm_reset_status(d_backing_inode(dentry));
	if (!strcmp(xattr_name, XATTR_NAME_EVM))
		return;
	if (!(evm_initialized & EVM_INIT_HMAC))
		return;
	// The null value makes the digest use what is left on the inode. When no enabled protected
	// attribute remains, evm_update_evmxattr removes "security.evm" instead of writing it.
	evm_update_evmxattr(dentry, xattr_name, nullptr, 0);
}

// Whether a setattr would leave owner, group and mode as they are.
bool evm_attr_change_is_none(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_backing_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	// A field not flagged in ia_valid is not being set, so its value is ignored. Ids are compared
	// as seen through the mount's id mapping.
	if ((ia_valid & ATTR_UID) && !vfsuid_eq(attr->ia_vfsuid, i_uid_into_vfsuid(idmap, inode)))
		return false;
	if ((ia_valid & ATTR_GID) && !vfsgid_eq(attr->ia_vfsgid, i_gid_into_vfsgid(idmap, inode)))
		return false;
	// Compares the whole i_mode, file type bits included.
	return !(ia_valid & ATTR_MODE) || attr->ia_mode == inode->i_mode;
}

int evm_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	enum integrity_status evm_status;

	if (evm_initialized & EVM_ALLOW_METADATA_WRITES)
		return 0;
	if (evm_hmac_unsupported(d_backing_inode(dentry)))
		return 0;
	// Other changes, such as size or times, touch nothing that hmac_add_misc hashes.
	if (!(ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)))
		return 0;
	evm_status = evm_verify_current_integrity(dentry);
	// INTEGRITY_NOLABEL and INTEGRITY_UNKNOWN pass only once setup has ended without an HMAC key;
	// before that they are refused.
	if (evm_status == INTEGRITY_PASS || evm_status == INTEGRITY_NOXATTRS || evm_status == INTEGRITY_FAIL_IMMUTABLE ||
	    (evm_hmac_disabled() && (evm_status == INTEGRITY_NOLABEL || evm_status == INTEGRITY_UNKNOWN)))
		return 0;
	// Lets a chown or chmod to the present values succeed under a valid portable signature.
	if (evm_status == INTEGRITY_PASS_IMMUTABLE && evm_attr_change_is_none(idmap, dentry, attr))
		return 0;
	evm_audit("appraise_metadata", dentry, evm_status);
	return -EPERM;
}

void evm_inode_post_setattr(struct mnt_idmap *, struct dentry *dentry, int ia_valid)
{
	if (!evm_key_loaded())
		return;
	// Happens for any attribute change while a key is loaded; only a change of mode, owner or
	// group goes on to rewrite the HMAC.
	evm_reset_status(d_backing_inode(dentry));
	if (!(evm_initialized & EVM_INIT_HMAC) || evm_hmac_unsupported(d_backing_inode(dentry)))
		return;
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		evm_update_evmxattr(dentry, nullptr, nullptr, 0);
}

// "security.evm" for a new file, made from the attributes created with it.
int evm_inode_init_security(struct inode *inode, struct inode *, const struct qstr *, struct xattr *xattrs,
			    int *xattr_count)
{
	struct evm_xattr *xattr_data;
	struct xattr *evm_xattr;
	bool evm_protected = false;
	int rc;

	if (!(evm_initialized & EVM_INIT_HMAC) || !xattrs)
		return 0;
	// The array ends at the first null name. Its names lack the "security." prefix, so it is put
	// in front before the lookup.
	for (struct xattr *x = xattrs; x->name; x++) {
		char name[XATTR_NAME_MAX + 1];

		snprintf(name, sizeof(name), "%s%s", XATTR_SECURITY_PREFIX, x->name);
		if (evm_protected_xattr(name))
			evm_protected = true;
	}
	if (!evm_protected)
		return 0;
	// The first free slot also ends the walk in evm_init_hmac, so its name is filled in only after
	// the HMAC has been made.
	evm_xattr = &xattrs[*xattr_count];
	WARN_ONCE(evm_xattr != xattrs + *xattr_count, "%s: xattrs terminator is not the first non-filled slot\n",
		  __func__);
	xattr_data = (struct evm_xattr *)kzalloc(sizeof(*xattr_data), GFP_NOFS);
	if (!xattr_data)
		return -ENOMEM;
	xattr_data->type = EVM_XATTR_HMAC;
	rc = evm_init_hmac(inode, xattrs, (char *)xattr_data->digest);
	if (rc < 0) {
		kfree(xattr_data);
		return rc;
	}
	// The array takes over the buffer here; before this point a failure has to free it.
	evm_xattr->value = xattr_data;
	evm_xattr->value_len = sizeof(*xattr_data);
	evm_xattr->name = "evm";
	(*xattr_count)++;
	return 0;
}

// A new inode starts without a verdict, so its first check computes the digest.
int evm_inode_alloc_security(struct inode *inode)
{
	struct evm_iint_cache *iint = evm_iint_inode(inode);

	if (iint) {
		iint->flags = 0;
		iint->evm_status = INTEGRITY_UNKNOWN;
	}
	return 0;
}

// Marks a newly made regular file so that evm_protect_xattr allows its first protected attribute
// although nothing can verify yet. evm_file_release ends that allowance. A dentry without an inode
// is skipped.
void evm_post_path_mknod(struct mnt_idmap *, struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	struct evm_iint_cache *iint = inode ? evm_iint_inode(inode) : nullptr;

	if (iint && S_ISREG(inode->i_mode))
		iint->flags |= EVM_NEW_FILE;
}

void evm_file_release(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct evm_iint_cache *iint = evm_iint_inode(inode);

	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FM_WRITE))
		return;
	// A count of 1 means this is the last writer. With two writers, the first to close sees 2 and
	// leaves the flag, and the second sees 1 and clears it.
	if (iint && atomic_read(&inode->i_writecount) == 1)
		iint->flags &= ~EVM_NEW_FILE;
}

// A hook before a change and its post counterpart belong together: without the latter, the cached
// verdict and the HMAC would go on describing the old metadata.
struct security_hook_list evm_hooks[] = {
	HVK_HOOK_INIT(inode_setattr, evm_inode_setattr),
	HVK_HOOK_INIT(inode_post_setattr, evm_inode_post_setattr),
	HVK_HOOK_INIT(inode_setxattr, evm_inode_setxattr),
	HVK_HOOK_INIT(inode_post_setxattr, evm_inode_post_setxattr),
	HVK_HOOK_INIT(inode_removexattr, evm_inode_removexattr),
	HVK_HOOK_INIT(inode_post_removexattr, evm_inode_post_removexattr),
	HVK_HOOK_INIT(inode_init_security, evm_inode_init_security),
	HVK_HOOK_INIT(inode_alloc_security, evm_inode_alloc_security),
	HVK_HOOK_INIT(file_release, evm_file_release),
	HVK_HOOK_INIT(path_post_mknod, evm_post_path_mknod),
};

const struct hvk_id evm_hvkid = {.name = "evm", .id = HVK_ID_EVM};

} // namespace

extern "C" {

// Returns null for an inode without a security blob, so callers have to test the result before
// using it.
struct evm_iint_cache *evm_iint_inode(const struct inode *inode)
{
	if (!inode->i_security)
		return nullptr;
	return hvk_blob_at<struct evm_iint_cache>(inode->i_security, evm_blob_sizes.lbs_inode);
}

int evm_protected_xattr(const char *req_xattr_name) { return evm_protected_xattr_common(req_xattr_name, false); }

// Passes true, so disabled names match here as well, unlike in evm_protected_xattr.
int evm_protected_xattr_if_enabled(const char *req_xattr_name)
{
	return evm_protected_xattr_common(req_xattr_name, true);
}

bool evm_key_loaded(void) { return evm_initialized & EVM_KEY_MASK; }

// True only when setup has ended without an HMAC key. An evm_initialized of 0x80000002 gives true;
// 0x00000002 gives false, as a key may still come, and so does 0x80000003, where it is loaded.
bool evm_hmac_disabled(void)
{
	return !(evm_initialized & EVM_INIT_HMAC) && (evm_initialized & EVM_SETUP_COMPLETE);
}

bool posix_xattr_acl(const char *xattrname)
{
	return !strcmp(xattrname, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(xattrname, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Tells the hooks after a change whether the verdict may be stale. Protected names, ACLs and
// "security.evm" count, and so does a null name; without a key nothing does.
bool evm_revalidate_status(const char *xattr_name)
{
	if (!evm_key_loaded())
		return false;
	if (xattr_name && !evm_protected_xattr(xattr_name) && !posix_xattr_acl(xattr_name) &&
	    strcmp(xattr_name, XATTR_NAME_EVM))
		return false;
	return true;
}

// Checks the stored "security.evm" and caches the verdict. A given name and value take the place
// of that attribute's stored value in the digest. evm_status starts as a pass and is only changed
// on the way, so a path that fails has to set it or leave rc nonzero.
enum integrity_status evm_verify_hmac(struct dentry *dentry, const char *xattr_name, char *xattr_value,
				      size_t xattr_value_len)
{
	struct inode *inode = d_backing_inode(dentry);
	struct evm_iint_cache *iint = evm_iint_inode(inode);
	struct evm_ima_xattr_data *xattr_data = nullptr;
	struct signature_v2_hdr *hdr;
	enum integrity_status evm_status = INTEGRITY_PASS;
	struct evm_digest digest;
	int rc, xattr_len;

	// Failing verdicts are not reused, so a file that has been repaired can pass on the next call.
	if (iint && (iint->evm_status == INTEGRITY_PASS || iint->evm_status == INTEGRITY_PASS_IMMUTABLE))
		return iint->evm_status;
	if (!(evm_initialized & EVM_INIT_X509) && evm_hmac_unsupported(inode))
		return INTEGRITY_UNKNOWN;

	rc = (int)vfs_getxattr_alloc(&nop_mnt_idmap, dentry, XATTR_NAME_EVM, (char **)&xattr_data, 0, GFP_NOFS);
	if (rc <= 0) {
		evm_status = INTEGRITY_FAIL;
		// Tells a lost label from a file that needs none. With two protected attributes but no
		// "security.evm" the verdict is INTEGRITY_NOLABEL, with none it is INTEGRITY_NOXATTRS, and
		// when counting fails it stays INTEGRITY_FAIL.
		if (rc == -ENODATA) {
			rc = evm_find_protected_xattrs(dentry);
			if (rc > 0)
				evm_status = INTEGRITY_NOLABEL;
			else if (rc == 0)
				evm_status = INTEGRITY_NOXATTRS;
		} else if (rc == -EOPNOTSUPP) {
			evm_status = INTEGRITY_UNKNOWN;
		}
		goto out;
	}
	xattr_len = rc;

	switch (xattr_data->type) {
	case EVM_XATTR_HMAC:
		// The length must be exactly 21, one type byte and 20 digest bytes, before the digest is
		// compared.
		if (xattr_len != (int)sizeof(struct evm_xattr)) {
			evm_status = INTEGRITY_FAIL;
			goto out;
		}
		digest.hdr.algo = HASH_ALGO_SHA1;
		rc = evm_calc_hmac(dentry, xattr_name, xattr_value, xattr_value_len, &digest, iint);
		if (rc)
			break;
		// Runs in constant time, so timing does not show how many bytes matched; nonzero means
		// they differ.
		rc = crypto_memneq(xattr_data->data, digest.digest, SHA1_DIGEST_SIZE);
		if (rc)
			rc = -EINVAL;
		break;
	case EVM_XATTR_PORTABLE_DIGSIG:
	case EVM_IMA_XATTR_DIGSIG:
		// A value no longer than the header carries no signature, and hash_algo must lie inside
		// the value before it is read.
		if (xattr_len <= (int)sizeof(struct signature_v2_hdr)) {
			evm_status = INTEGRITY_FAIL;
			goto out;
		}
		hdr = (struct signature_v2_hdr *)xattr_data;
		// The stored header names the hash; init_desc rejects a number outside its table with
		// -EINVAL.
		digest.hdr.algo = hdr->hash_algo;
		rc = evm_calc_hash(dentry, xattr_name, xattr_value, xattr_value_len, (char)xattr_data->type, &digest,
				   iint);
		if (rc)
			break;
		rc = integrity_digsig_verify(INTEGRITY_KEYRING_EVM, (const char *)xattr_data, xattr_len,
					     (const char *)digest.digest, digest.hdr.length);
		if (!rc) {
			if (xattr_data->type == EVM_XATTR_PORTABLE_DIGSIG) {
				// From now on evm_update_evmxattr refuses to replace the value with an HMAC.
				if (iint)
					iint->flags |= EVM_IMMUTABLE_DIGSIG;
				evm_status = INTEGRITY_PASS_IMMUTABLE;
			} else if ((evm_initialized & EVM_INIT_HMAC) && !(inode->i_sb->s_flags & SB_RDONLY) &&
				   !IS_IMMUTABLE(inode) && !evm_hmac_unsupported(inode)) {
				// A verified local signature gives way to an HMAC.
				evm_update_evmxattr(dentry, xattr_name, xattr_value, xattr_value_len);
			}
		}
		break;
	default:
		rc = -EINVAL;
		break;
	}
	if (rc) {
		// The digest calls return this when "security.evm" exists but none of the attributes they
		// cover does.
		if (rc == -ENODATA)
			evm_status = INTEGRITY_NOXATTRS;
		else if (xattr_data->type == EVM_XATTR_PORTABLE_DIGSIG)
			evm_status = INTEGRITY_FAIL_IMMUTABLE;
		else
			evm_status = INTEGRITY_FAIL;
	}
	pr_debug("evm: digest: (%d) [%*phN]\n", digest.hdr.length, (int)digest.hdr.length, digest.digest);
out:
	if (iint)
		iint->evm_status = evm_status;
	kfree(xattr_data);
	return evm_status;
}

// For a caller that already holds the attribute's value. INTEGRITY_UNKNOWN comes back without a
// check when no key is loaded or the name is not protected.
enum integrity_status evm_verifyxattr(struct dentry *dentry, const char *xattr_name, void *xattr_value,
				      size_t xattr_value_len)
{
	if (!evm_key_loaded() || !evm_protected_xattr(xattr_name))
		return INTEGRITY_UNKNOWN;
	return evm_verify_hmac(dentry, xattr_name, (char *)xattr_value, xattr_value_len);
}

/* With no stacked file system here, the metadata inode is the file's
 * own and never differs. */
bool evm_metadata_changed(struct inode *inode, struct inode *metadata_inode)
{
	struct evm_iint_cache *iint = evm_iint_inode(inode);

	// An inode without a cache entry has no verdict to drop and is reported as unchanged.
	if (!iint || inode == metadata_inode)
		return false;
	iint->evm_status = INTEGRITY_UNKNOWN;
	return true;
}

// Gathers the names ('n'), lengths ('l') or values ('v') of the listed attributes present,
// disabled ones included, and returns the bytes used. A null buffer only adds up the size, so a
// caller asks for that first and then passes a buffer at least as large. An absent attribute is
// skipped, and another read error ends the call.
int evm_read_protected_xattrs(struct dentry *dentry, u8 *buffer, int buffer_size, char type, bool canonical_fmt)
{
	struct inode *inode = d_backing_inode(dentry);
	struct xattr_list *xattr;
	int rc, size, total_size = 0;

	list_for_each_entry(xattr, &evm_config_xattrnames, list) {
		rc = __vfs_getxattr(dentry, inode, xattr->name, nullptr, 0);
		if (rc < 0 && rc == -ENODATA)
			continue;
		if (rc < 0)
			return rc;
		switch (type) {
		case 'n':
			size = (int)strlen(xattr->name) + 1;
			if (buffer) {
				// Turns the previous name's closing NUL into a separator. "security.sekorvu" takes
				// 17 bytes, so for the next name offset 16 becomes '|' and the copy starts at 17;
				// only the last name keeps its NUL.
				if (total_size)
					*(buffer + total_size - 1) = '|';
				memcpy(buffer + total_size, xattr->name, (size_t)size);
			}
			break;
		case 'l':
			size = sizeof(u32);
			if (buffer) {
				u32 len = (u32)rc;

				memcpy(buffer + total_size, &len, sizeof(len));
			}
			break;
		case 'v':
			size = rc;
			if (buffer) {
				// Only the space left after the earlier values is offered, so a value that has
				// outgrown it gives an error.
				rc = __vfs_getxattr(dentry, inode, xattr->name, buffer + total_size,
						    (size_t)(buffer_size - total_size));
				if (rc < 0)
					return rc;
			}
			break;
		default:
			return -EINVAL;
		}
		total_size += size;
	}
	return total_size;
}

// A hook that runs before init_evm has filled the list finds no protected names.
int init_evm_hvk(void)
{
	security_add_hooks(evm_hooks, ARRAY_SIZE(evm_hooks), &evm_hvkid);
	return 0;
}

static int __init init_evm(void)
{
	int error;

	pr_info("evm: Initialising EVM extended attributes:\n");
	for (auto &x : evm_config_default_xattrnames) {
		pr_info("evm: %s%s\n", x.name, !x.enabled ? " (disabled)" : "");
		// Appending keeps the table's order, which is the order the digest hashes the values in;
		// another order would make stored values fail. Disabled entries are listed too because
		// portable signatures cover them.
		list_add_tail(&x.list, &evm_config_xattrnames);
	}
	// Ties HMACs and local signatures to one file system by its UUID. Values made without this bit
	// would not match.
	evm_hmac_attrs |= EVM_ATTR_FSUUID;
	pr_info("evm: HMAC attrs: 0x%x\n", evm_hmac_attrs);
	error = evm_init_secfs();
	if (error < 0) {
		pr_info("evm: Error registering secfs\n");
		// Empties the list, so no name counts as protected after a failed setup. The entries are
		// static and need no freeing.
		INIT_LIST_HEAD(&evm_config_xattrnames);
	}
	return error;
}
late_initcall(init_evm);

} // extern "C"
