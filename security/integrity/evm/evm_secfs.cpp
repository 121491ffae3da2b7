// The control file "integrity/evm/evm" (and its link "evm" at the
// securityfs root): reading shows the module's state, writing by the
// administrator loads the HMAC key or switches modes, until set-up is
// complete.
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/security.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/uaccess.h>

#include "evm.h"

namespace {

struct dentry *evm_dir;
struct dentry *evm_init_tpm;
struct dentry *evm_symlink;

ssize_t evm_read_key(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char temp[80];

	if (*ppos != 0)
		return 0;
	int n = snprintf(temp, sizeof(temp), "%d", (int)(evm_initialized & ~EVM_SETUP_COMPLETE));
	return simple_read_from_buffer(buf, count, ppos, temp, (size_t)n);
}

ssize_t evm_write_key(struct file *, const char __user *buf, size_t count, loff_t *)
{
	unsigned int i;
	int ret;

	if (!capable(CAP_SYS_ADMIN) || (evm_initialized & EVM_SETUP_COMPLETE))
		return -EPERM;
	ret = kstrtouint_from_user(buf, count, 0, &i);
	if (ret)
		return ret;
	if (!i || (i & ~EVM_INIT_MASK) != 0)
		return -EINVAL;
	// Metadata writes cannot be allowed once an HMAC key guards them.
	if ((i & EVM_ALLOW_METADATA_WRITES) && (evm_initialized & EVM_INIT_HMAC))
		return -EPERM;
	if (i & EVM_INIT_HMAC) {
		ret = evm_init_key();
		if (ret != 0)
			return ret;
		// Forbid further writes once the HMAC key is in.
		i |= EVM_SETUP_COMPLETE;
	}
	evm_initialized |= i;
	if (evm_initialized & EVM_INIT_HMAC)
		evm_initialized &= ~EVM_ALLOW_METADATA_WRITES;
	return (ssize_t)count;
}

const struct file_operations evm_key_ops = {
	.read = evm_read_key,
	.write = evm_write_key,
};

} // namespace

extern "C" int __init evm_init_secfs(void)
{
	int error = 0;

	error = integrity_fs_init();
	if (error)
		return -EFAULT;
	evm_dir = securityfs_create_dir("evm", integrity_dir);
	if (IS_ERR(evm_dir))
		return -EFAULT;
	evm_init_tpm = securityfs_create_file("evm", 0660, evm_dir, nullptr, &evm_key_ops);
	if (IS_ERR(evm_init_tpm)) {
		error = -EFAULT;
		goto out;
	}
	evm_symlink = securityfs_create_symlink("evm", nullptr, "integrity/evm/evm", nullptr);
	if (IS_ERR(evm_symlink)) {
		error = -EFAULT;
		goto out;
	}
	return 0;
out:
	if (!IS_ERR_OR_NULL(evm_symlink))
		securityfs_remove(evm_symlink);
	if (!IS_ERR_OR_NULL(evm_init_tpm))
		securityfs_remove(evm_init_tpm);
	securityfs_remove(evm_dir);
	return error;
}
