// IPE's securityfs tree: "ipe" with the switches "enforce" and
// "success_audit", "new_policy" for loading, and a directory per policy
// under "policies" to read it back, activate, update or delete it.
//
// Every change needs the MAC-administration capability of whoever opened
// the file. A policy directory's inode holds the policy in i_private,
// guarded by that inode's lock: shared for reads, exclusive for changes.
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/capability.h>

#include "ipe.h"

// Lets an administrator control IPE through files. Global switches read and write the flags that
// evaluation consults, while a write to "new_policy" builds a policy and gives it a directory. The
// files in such a directory carry no data of their own: each finds its policy through the parent
// directory's inode, and a null i_private there means the policy is gone and yields -ENOENT. Where
// both locks are taken, the directory's inode lock comes before ipe_policy_lock.
static struct dentry *root;
static struct dentry *audit_node;
static struct dentry *enforce_node;
static struct dentry *policy_root;
static struct dentry *np;

// The check is against the initial user namespace, so holding the capability only inside a child
// namespace is not enough.
static bool may_administer(const struct file *f) { return file_ns_capable(f, &init_user_ns, CAP_MAC_ADMIN); }

/* The inode of the policy directory a per-policy file lies in. */
static struct inode *policy_dir_inode(const struct file *f) { return d_inode(f->f_path.dentry->d_parent); }

/* Parses a written boolean the way every switch of the tree does. */
static ssize_t write_bool(struct file *f, const char __user *data, size_t len, bool *value)
{
	if (!may_administer(f))
		return -EPERM;
	return kstrtobool_from_user(data, len, value);
}

static ssize_t read_bool(char __user *data, size_t len, loff_t *offset, bool value)
{
	const char *text = value ? "1" : "0";

	// Exactly one character without a newline; a second read at offset 1 returns 0, which is end
	// of file.
	return simple_read_from_buffer(data, len, offset, text, 1);
}

/* --- the switches --- */

static ssize_t enforce_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_bool(data, len, offset, READ_ONCE(enforce));
}

static ssize_t enforce_write(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	bool value;
	ssize_t rc = write_bool(f, data, len, &value);

	if (rc)
		return rc;
	// Writing the current value again succeeds but leaves no record. Since the value is a boolean
	// that differs from the current one, the old setting is simply !value.
	if (value != READ_ONCE(enforce)) {
		ipe_audit_enforce(value, !value);
		WRITE_ONCE(enforce, value);
	}
	return (ssize_t)len;
}

static ssize_t success_audit_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_bool(data, len, offset, READ_ONCE(success_audit));
}

static ssize_t success_audit_write(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	bool value;
	ssize_t rc = write_bool(f, data, len, &value);

	if (rc)
		return rc;
	WRITE_ONCE(success_audit, value);
	return (ssize_t)len;
}

static ssize_t new_policy(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	if (!may_administer(f))
		return -EPERM;
	// The copy gets a terminating NUL that is not counted in len.
	char *copy = static_cast<char *>(memdup_user_nul(data, len));
	if (IS_ERR(copy))
		return PTR_ERR(copy);
	struct ipe_policy *p = ipe_new_policy(nullptr, 0, copy, len);
	// Freed whether or not the policy was built, so the policy must not point into this buffer.
	kfree(copy);
	if (IS_ERR(p))
		return PTR_ERR(p);
	// Until the directory exists nothing else refers to the policy, so a failure, such as a name
	// already in use, can free it at once. The load is recorded only after this succeeds.
	int rc = ipe_new_policyfs_node(p);
	if (rc) {
		ipe_free_policy(p);
		return rc;
	}
	ipe_audit_policy_load(p);
	return (ssize_t)len;
}

static const struct file_operations enforce_fops = {.read = enforce_read, .write = enforce_write};
static const struct file_operations audit_fops = {.read = success_audit_read, .write = success_audit_write};
static const struct file_operations np_fops = {.write = new_policy};

/* --- the files of one policy --- */

enum class PolicyText { Pkcs7, Policy, Name, Version };

static ssize_t read_policy_part(struct file *f, char __user *data, size_t len, loff_t *offset, PolicyText part)
{
	struct inode *dir = policy_dir_inode(f);
	// Room for the longest version: 65535.65535.65535 is 17 characters, plus the NUL.
	char version[18];
	const char *text = nullptr;
	size_t size = 0;
	ssize_t rc;

	// Held until the bytes have been copied to the caller, because text points into the policy and
	// an update or delete needs the lock exclusively.
	inode_lock_shared(dir);
	const struct ipe_policy *p = static_cast<const struct ipe_policy *>(dir->i_private);
	if (!p) {
		rc = -ENOENT;
		goto out;
	}
	switch (part) {
	case PolicyText::Pkcs7:
		text = p->pkcs7;
		size = p->pkcs7len;
		break;
	case PolicyText::Policy:
		text = p->text;
		size = p->textlen;
		break;
	case PolicyText::Name:
		text = p->parsed->name;
		size = strlen(text);
		break;
	case PolicyText::Version:
		size = (size_t)scnprintf(version, sizeof(version), "%hu.%hu.%hu", p->parsed->version.major,
					 p->parsed->version.minor, p->parsed->version.rev);
		text = version;
		break;
	}
	// A policy that lacks the requested part, such as one with no pkcs7 data, reports -ENOENT
	// instead of an empty file.
	rc = text ? simple_read_from_buffer(data, len, offset, text, size) : -ENOENT;
out:
	inode_unlock_shared(dir);
	return rc;
}

static ssize_t pkcs7_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_policy_part(f, data, len, offset, PolicyText::Pkcs7);
}

static ssize_t policy_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_policy_part(f, data, len, offset, PolicyText::Policy);
}

static ssize_t name_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_policy_part(f, data, len, offset, PolicyText::Name);
}

static ssize_t version_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	return read_policy_part(f, data, len, offset, PolicyText::Version);
}

static ssize_t active_read(struct file *f, char __user *data, size_t len, loff_t *offset)
{
	struct inode *dir = policy_dir_inode(f);
	ssize_t rc;

	inode_lock_shared(dir);
	const struct ipe_policy *p = static_cast<const struct ipe_policy *>(dir->i_private);
	if (!p) {
		rc = -ENOENT;
	} else {
		// RCU covers only the fetch and comparison of the pointer. It is dropped before read_bool,
		// because copying to user memory may fault and sleep; the inode lock keeps p itself alive.
		rcu_read_lock();
		bool active = rcu_dereference(ipe_active_policy) == p;
		rcu_read_unlock();
		rc = read_bool(data, len, offset, active);
	}
	inode_unlock_shared(dir);
	return rc;
}

/* A true boolean is the only request "active" and "delete" accept. */
static ssize_t write_true(struct file *f, const char __user *data, size_t len)
{
	bool value;
	ssize_t rc = write_bool(f, data, len, &value);

	if (rc)
		return rc;
	// Writing "0" is refused with -EINVAL: a policy is deactivated only by activating another one.
	return value ? 0 : -EINVAL;
}

static ssize_t active_write(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	struct inode *dir = policy_dir_inode(f);
	ssize_t rc = write_true(f, data, len);

	if (rc)
		return rc;
	// Keeps the policy from being deleted or replaced between reading i_private and making it
	// active.
	inode_lock(dir);
	const struct ipe_policy *p = static_cast<const struct ipe_policy *>(dir->i_private);
	rc = p ? ipe_set_active_pol(p) : -ENOENT;
	inode_unlock(dir);
	return rc ? rc : (ssize_t)len;
}

static ssize_t update_policy(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	struct inode *dir = policy_dir_inode(f);

	if (!may_administer(f))
		return -EPERM;
	// User memory is copied before the lock is taken, so a slow page fault does not hold up other
	// users of the directory.
	char *copy = static_cast<char *>(memdup_user_nul(data, len));
	if (IS_ERR(copy))
		return PTR_ERR(copy);
	inode_lock(dir);
	// The directory inode is passed instead of the policy, so the policy is looked up under the
	// lock held here. A failure is returned to the writer as it is.
	int rc = ipe_update_policy(dir, nullptr, 0, copy, len);
	inode_unlock(dir);
	kfree(copy);
	return rc ? rc : (ssize_t)len;
}

static ssize_t delete_policy(struct file *f, const char __user *data, size_t len, loff_t *offset)
{
	struct inode *dir = policy_dir_inode(f);
	ssize_t rc = write_true(f, data, len);

	if (rc)
		return rc;
	inode_lock(dir);
	struct ipe_policy *p = static_cast<struct ipe_policy *>(dir->i_private);
	if (!p) {
		inode_unlock(dir);
		return -ENOENT;
	}
	mutex_lock(&ipe_policy_lock);
	// The active policy cannot be deleted; another must be activated first. The inode lock stays
	// held after the mutex is released, so a write to this directory's "active" file cannot
	// activate p before i_private is cleared.
	if (rcu_dereference_protected(ipe_active_policy, true) == p) {
		mutex_unlock(&ipe_policy_lock);
		inode_unlock(dir);
		return -EPERM;
	}
	mutex_unlock(&ipe_policy_lock);
	// From here on, a file of this directory that is still open finds null and returns -ENOENT.
	dir->i_private = nullptr;
	inode_unlock(dir);

	// The policy may have been active until a moment ago, and an evaluation that fetched it then
	// may still be walking its rules. The wait lets those finish before the memory is freed.
	synchronize_rcu();
	ipe_free_policy(p);
	return (ssize_t)len;
}

static const struct file_operations pkcs7_fops = {.read = pkcs7_read};
static const struct file_operations policy_fops = {.read = policy_read};
static const struct file_operations name_fops = {.read = name_read};
static const struct file_operations ver_fops = {.read = version_read};
static const struct file_operations active_fops = {.read = active_read, .write = active_write};
static const struct file_operations update_fops = {.write = update_policy};
static const struct file_operations delete_fops = {.write = delete_policy};

struct ipe_policyfs_file {
	const char *name;
	umode_t access;
	const struct file_operations *fops;
};

// The modes only decide who can open a file; writes are checked again for the capability in their
// handlers.
static const struct ipe_policyfs_file policy_subdir[] = {
	{"pkcs7", 0444, &pkcs7_fops},	{"policy", 0444, &policy_fops}, {"name", 0444, &name_fops},
	{"version", 0444, &ver_fops},	{"active", 0600, &active_fops}, {"update", 0200, &update_fops},
	{"delete", 0200, &delete_fops},
};

extern "C" {

int ipe_new_policyfs_node(struct ipe_policy *p)
{
	// A policy that already has a directory is left alone, so a repeated call succeeds without
	// creating anything.
	if (p->policyfs)
		return 0;
	struct dentry *policyfs = securityfs_create_dir(p->parsed->name, policy_root);
	if (IS_ERR(policyfs))
		return (int)PTR_ERR(policyfs);
	for (const auto &f : policy_subdir) {
		struct dentry *d = securityfs_create_file(f.name, f.access, policyfs, nullptr, f.fops);
		if (IS_ERR(d)) {
			// Removes the directory with the files made so far. p->policyfs is not set yet, so the
			// policy is unchanged and the caller still owns it.
			securityfs_recursive_remove(policyfs);
			return (int)PTR_ERR(d);
		}
	}
	struct inode *dir = d_inode(policyfs);
	// The files are already visible but answer -ENOENT until i_private is set, so the policy is
	// published only once its directory is complete.
	inode_lock(dir);
	p->policyfs = policyfs;
	dir->i_private = p;
	inode_unlock(dir);
	return 0;
}

void ipe_del_policyfs_node(struct ipe_policy *p)
{
	// Accepts null, an error pointer or a policy without a directory. Clearing the field
	// afterwards makes a second call harmless.
	if (IS_ERR_OR_NULL(p) || !p->policyfs)
		return;
	securityfs_recursive_remove(p->policyfs);
	p->policyfs = nullptr;
}

} // extern "C"

static int __init ipe_init_securityfs(void)
{
	int rc;

	if (!ipe_enabled)
		return -EOPNOTSUPP;
	root = securityfs_create_dir("ipe", nullptr);
	if (IS_ERR(root)) {
		rc = (int)PTR_ERR(root);
		goto err;
	}
	audit_node = securityfs_create_file("success_audit", 0600, root, nullptr, &audit_fops);
	if (IS_ERR(audit_node)) {
		rc = (int)PTR_ERR(audit_node);
		goto err;
	}
	enforce_node = securityfs_create_file("enforce", 0600, root, nullptr, &enforce_fops);
	if (IS_ERR(enforce_node)) {
		rc = (int)PTR_ERR(enforce_node);
		goto err;
	}
	policy_root = securityfs_create_dir("policies", root);
	if (IS_ERR(policy_root)) {
		rc = (int)PTR_ERR(policy_root);
		goto err;
	}
	{
		// No lock is needed: no policy directory exists yet, so there is no "active" file through
		// which the policy could be switched. The surrounding block ends the scope of ap before
		// the err label, as C++ forbids a goto past an initialised variable.
		struct ipe_policy *ap = rcu_dereference_protected(ipe_active_policy, true);
		if (ap) {
			rc = ipe_new_policyfs_node(ap);
			if (rc)
				goto err;
		}
	}
	// Created last, so that policy_root is in place before a write can load a policy into it.
	np = securityfs_create_file("new_policy", 0200, root, nullptr, &np_fops);
	if (IS_ERR(np)) {
		rc = (int)PTR_ERR(np);
		goto err;
	}
	return 0;
err:
	// Children come before root, because removing root recursively would take them along and leave
	// their pointers stale. Entries not reached are still null and the failed one holds an error
	// pointer; both are skipped.
	struct dentry *const created[] = {np, policy_root, enforce_node, audit_node, root};
	for (struct dentry *d : created)
		if (!IS_ERR_OR_NULL(d))
			securityfs_recursive_remove(d);
	return rc;
}
fs_initcall(ipe_init_securityfs);
