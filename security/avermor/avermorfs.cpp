// The policy file system: /sys/kernel/security/avermor/ with the load,
// replace and remove interfaces and the list of loaded profiles.
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/policy.h"
#include "include/policy_dirs.h"

static struct dentry *aa_sfs_root;

/* The namespace a load file of a namespace directory acts on; the files
 * of the security file system act on the caller's. */
static struct aa_ns *file_ns(struct file *f)
{
	auto *unconfined = static_cast<struct aa_label *>(file_inode(f)->i_private);
	return unconfined ? labels_ns(unconfined) : nullptr;
}

static ssize_t policy_update(struct file *f, u32 mask, const char __user *buf, size_t size, loff_t *pos)
{
	/* A stream arrives whole, in one write. */
	if (*pos != 0)
		return -ESPIPE;
	struct aa_label *label = aa_begin_current_label();
	ssize_t error = aa_may_manage_policy(current_cred(), label, file_ns(f), f->f_cred, mask);
	if (!error) {
		struct aa_loaddata *data = aa_loaddata_alloc(size);
		if (IS_ERR(data)) {
			error = PTR_ERR(data);
		} else if (copy_from_user(data->data, buf, size)) {
			aa_put_profile_loaddata(data);
			error = -EFAULT;
		} else {
			error = aa_replace_profiles(file_ns(f), label, mask, data);
			aa_put_profile_loaddata(data);
		}
	}
	aa_put_label(label);
	return error;
}

static ssize_t profile_load(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(f, AA_MAY_LOAD_POLICY, buf, size, pos);
}

static ssize_t profile_replace(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(f, AA_MAY_LOAD_POLICY | AA_MAY_REPLACE_POLICY, buf, size, pos);
}

static ssize_t profile_remove(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	if (*pos != 0)
		return -ESPIPE;
	struct aa_label *label = aa_begin_current_label();
	ssize_t error = aa_may_manage_policy(current_cred(), label, file_ns(f), f->f_cred, AA_MAY_REMOVE_POLICY);
	if (!error) {
		char *name = static_cast<char *>(memdup_user_nul(buf, size));
		if (IS_ERR(name)) {
			error = PTR_ERR(name);
		} else {
			/* A trailing newline is not part of the name. */
			if (size && name[size - 1] == '\n')
				name[size - 1] = 0;
			error = aa_remove_profiles(file_ns(f), label, name, size);
			kfree(name);
		}
	}
	aa_put_label(label);
	return error;
}

static void show_tree(struct seq_file *m, struct list_head *head)
{
	struct aa_profile *p;
	list_for_each_entry (p, head, base.list) {
		seq_printf(m, "%s (%s)\n", p->base.hname, aa_profile_mode_names[p->mode]);
		show_tree(m, &p->base.profiles);
	}
}

static int profiles_show(struct seq_file *m, void *)
{
	mutex_lock(&root_ns->lock);
	show_tree(m, &root_ns->base.profiles);
	struct aa_ns *ns;
	list_for_each_entry (ns, &root_ns->sub_ns, base.list) {
		mutex_lock(&ns->lock);
		struct aa_profile *p;
		list_for_each_entry (p, &ns->base.profiles, base.list)
			seq_printf(m, ":%s:%s (%s)\n", ns->base.name, p->base.hname, aa_profile_mode_names[p->mode]);
		mutex_unlock(&ns->lock);
	}
	mutex_unlock(&root_ns->lock);
	return 0;
}

static int profiles_open(struct inode *inode, struct file *file)
{
	return single_open(file, profiles_show, nullptr);
}

extern "C" const struct file_operations aa_fs_profile_load = {.write = profile_load};
extern "C" const struct file_operations aa_fs_profile_replace = {.write = profile_replace};
extern "C" const struct file_operations aa_fs_profile_remove = {.write = profile_remove};
static const struct file_operations aa_sfs_profiles_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = profiles_open, .release = single_release};

/* Removes the module's static tree, children before parents. */
extern "C" void aa_destroy_aafs(void)
{
	securityfs_recursive_remove(aa_sfs_root);
	aa_sfs_root = nullptr;
}

static int __init aa_create_aafs(void)
{
	if (!avermor_initialized)
		return 0;
	aa_sfs_root = securityfs_create_dir("avermor", nullptr);
	if (IS_ERR(aa_sfs_root))
		goto fail;
	{
		struct {
			const char *name;
			umode_t mode;
			const struct file_operations *fops;
		} files[] = {
			{".load", 0666, &aa_fs_profile_load},
			{".replace", 0666, &aa_fs_profile_replace},
			{".remove", 0666, &aa_fs_profile_remove},
			{"profiles", 0444, &aa_sfs_profiles_fops},
		};
		for (auto &f : files)
			if (IS_ERR(securityfs_create_file(f.name, S_IFREG | f.mode, aa_sfs_root, nullptr, f.fops)))
				goto fail;
	}
	if (aa_setup_aafs() ||
	    IS_ERR(securityfs_create_symlink("policy", aa_sfs_root, nullptr, &policy_link_iops)))
		goto fail;
	aa_info_message("Avermor Filesystem Enabled");
	return 0;
fail:
	if (!IS_ERR_OR_NULL(aa_sfs_root))
		aa_destroy_aafs();
	aa_sfs_root = nullptr;
	printk_ratelimited(KERN_ERR "Avermor: Error creating Avermor securityfs\n");
	return -ENOMEM;
}
fs_initcall(aa_create_aafs);
