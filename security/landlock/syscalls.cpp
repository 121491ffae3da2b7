// The self-restriction calls: landlock_create_ruleset makes a ruleset and
// its descriptor (or answers the version and errata queries),
// landlock_add_rule adds a rule through that descriptor, and
// landlock_restrict_self stacks the ruleset onto the calling thread.
//
// Every user input is checked here; nothing changes when a call fails.
#include <korvu/anon_inodes.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "landlock.h"

// Ties user descriptors to counted rulesets. Creating one validates the attribute record, builds
// the ruleset and hands its reference to an anonymous file, whose release drops it. The add-rule
// and restrict calls turn the descriptor back into a ruleset through get_ruleset_from_fd, which
// takes a further reference that they must put on each way out. A rule is checked against the
// rights its ruleset handles before it is added. Restricting merges the ruleset with the domain
// held in a fresh copy of the credentials, and the result takes effect when that copy is
// committed.
static_assert(sizeof(struct landlock_ruleset_attr) == 24);
// Eight bytes of rights and a four-byte descriptor make 12 only when the record is packed; natural
// alignment would pad it to 16.
static_assert(sizeof(struct landlock_path_beneath_attr) == 12);
static_assert(sizeof(struct landlock_net_port_attr) == 16);

/* The smallest record: handled_access_fs alone. */
#define RULESET_ATTR_MIN_SIZE 8

static bool landlock_started(void)
{
	if (likely(landlock_initialized))
		return true;
	pr_warn_once("landlock: Disabled but requested by user space. You should enable Landlock at boot time: "
		     "README.md, \"hvk=\"\n");
	return false;
}

/* The descriptor reads and writes nothing; having the operations gives it
 * the may-read and may-write capabilities the other calls ask for. */
static ssize_t fop_dummy_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }

static ssize_t fop_dummy_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

// Drops the reference that the create call gave to the file. Duplicated descriptors share one open
// file, so this runs once, after the last of them is closed.
static int fop_ruleset_release(struct inode *, struct file *filp)
{
	landlock_put_ruleset(static_cast<struct landlock_ruleset *>(filp->private_data));
	return 0;
}

static const struct file_operations ruleset_fops = {
	.read = fop_dummy_read,
	.write = fop_dummy_write,
	.release = fop_ruleset_release,
};

// Returns the ruleset with a reference of its own, taken before fdput, so that a close in another
// thread cannot free it while it is used. mode is the capability the caller needs: FM_CAN_WRITE to
// add rules, FM_CAN_READ to restrict.
static struct landlock_ruleset *get_ruleset_from_fd(int fd, fmode_t mode)
{
	struct fd f = fdget(fd);
	struct landlock_ruleset *ruleset;

	if (!fd_file(f))
		return static_cast<struct landlock_ruleset *>(ERR_PTR(-EBADF));
	// The operations table is what identifies the file. Only after this test may private_data be
	// cast to a ruleset.
	if (fd_file(f)->f_op != &ruleset_fops) {
		ruleset = static_cast<struct landlock_ruleset *>(ERR_PTR(-EBADFD));
		goto out;
	}
	if (!(fd_file(f)->f_mode & mode)) {
		ruleset = static_cast<struct landlock_ruleset *>(ERR_PTR(-EPERM));
		goto out;
	}
	ruleset = static_cast<struct landlock_ruleset *>(fd_file(f)->private_data);
	// A ruleset behind a descriptor has a single layer; the rule code relies on that when it reads
	// the masks of layer 0.
	if (WARN_ON_ONCE(ruleset->num_layers != 1)) {
		ruleset = static_cast<struct landlock_ruleset *>(ERR_PTR(-EINVAL));
		goto out;
	}
	landlock_get_ruleset(ruleset);
out:
	fdput(f);
	return ruleset;
}

SYSCALL_DEFINE3(landlock_create_ruleset, const struct landlock_ruleset_attr __user *, attr, size_t, size, __u32,
		flags)
{
	struct landlock_ruleset_attr ruleset_attr;
	int err;

	if (!landlock_started())
		return -EOPNOTSUPP;
	// A query returns a number instead of a descriptor and takes no record. The flags are compared
	// whole, so both queries at once give -EINVAL.
	if (flags) {
		if (attr || size)
			return -EINVAL;
		if (flags == LANDLOCK_CREATE_RULESET_VERSION)
			return LANDLOCK_ABI_VERSION;
		if (flags == LANDLOCK_CREATE_RULESET_ERRATA)
			return landlock_errata;
		return -EINVAL;
	}
	if (!attr)
		return -EFAULT;
	if (size < RULESET_ATTR_MIN_SIZE)
		return -EINVAL;
	if (size > PAGE_SIZE)
		return -E2BIG;
	// A shorter record is filled up with zeros: with size 8, handled_access_net and scoped become
	// 0. A longer one passes if its extra bytes are zero and gives -E2BIG otherwise.
	err = copy_struct_from_user(&ruleset_attr, sizeof(ruleset_attr), attr, size);
	if (err)
		return err;
	// Or-ing with the mask changes it exactly when a bit lies outside: for mask 0b0111, the value
	// 0b1001 gives 0b1111 and is refused. The tests precede the casts to access_mask_t, which
	// could drop high bits unseen.
	if ((ruleset_attr.handled_access_fs | LANDLOCK_MASK_ACCESS_FS) != LANDLOCK_MASK_ACCESS_FS)
		return -EINVAL;
	if ((ruleset_attr.handled_access_net | LANDLOCK_MASK_ACCESS_NET) != LANDLOCK_MASK_ACCESS_NET)
		return -EINVAL;
	if ((ruleset_attr.scoped | LANDLOCK_MASK_SCOPE) != LANDLOCK_MASK_SCOPE)
		return -EINVAL;

	struct landlock_ruleset *ruleset =
		landlock_create_ruleset((access_mask_t)ruleset_attr.handled_access_fs,
					(access_mask_t)ruleset_attr.handled_access_net, (access_mask_t)ruleset_attr.scoped);
	if (IS_ERR(ruleset))
		return PTR_ERR(ruleset);
	int ruleset_fd = anon_inode_getfd("[landlock-ruleset]", &ruleset_fops, ruleset, O_RDWR | O_CLOEXEC);
	// Without a file, no release will ever run, so the reference is put here.
	if (ruleset_fd < 0)
		landlock_put_ruleset(ruleset);
	return ruleset_fd;
}

/* Files the rules may not name: rulesets and internal file systems. */
static int rule_path_from_fd(s32 fd, struct path *path)
{
	// The raw form also takes O_PATH descriptors, which fdget refuses; a rule needs the file's
	// place, not its contents.
	struct fd f = fdget_raw(fd);
	int err = 0;

	if (!fd_file(f))
		return -EBADF;
	struct file *file = fd_file(f);
	if (file->f_op == &ruleset_fops || (file->f_path.mnt->mnt_flags & MNT_INTERNAL) ||
	    (file->f_path.dentry->d_sb->s_flags & SB_NOUSER) || d_is_negative(file->f_path.dentry) ||
	    IS_PRIVATE(d_backing_inode(file->f_path.dentry))) {
		err = -EBADFD;
		goto out;
	}
	*path = file->f_path;
	// Keeps the path valid after fdput; the caller must path_put it on success.
	path_get(path);
out:
	fdput(f);
	return err;
}

static int add_rule_path_beneath(struct landlock_ruleset *ruleset, const void __user *rule_attr)
{
	struct landlock_path_beneath_attr rule;
	struct path path;

	if (copy_from_user(&rule, rule_attr, sizeof(rule)))
		return -EFAULT;
	if (!rule.allowed_access)
		return -ENOMSG;
	/* Reparenting counts as handled only when the ruleset named it. */
	access_mask_t mask = ruleset->access_masks[0].fs;
	if ((rule.allowed_access | mask) != mask)
		return -EINVAL;
	int err = rule_path_from_fd(rule.parent_fd, &path);
	if (err)
		return err;
	err = landlock_append_fs_rule(ruleset, &path, (access_mask_t)rule.allowed_access);
	path_put(&path);
	return err;
}

static int add_rule_net_port(struct landlock_ruleset *ruleset, const void __user *rule_attr)
{
	struct landlock_net_port_attr rule;

	if (copy_from_user(&rule, rule_attr, sizeof(rule)))
		return -EFAULT;
	if (!rule.allowed_access)
		return -ENOMSG;
	access_mask_t mask = landlock_get_net_access_mask(ruleset, 0);
	if ((rule.allowed_access | mask) != mask)
		return -EINVAL;
	// The field is wider than a port. Without this test 65616 would be cut to port 80 by the cast
	// below.
	if (rule.port > U16_MAX)
		return -EINVAL;
	return landlock_append_net_rule(ruleset, (u16)rule.port, (access_mask_t)rule.allowed_access);
}

SYSCALL_DEFINE4(landlock_add_rule, int, ruleset_fd, enum landlock_rule_type, rule_type, const void __user *,
		rule_attr, __u32, flags)
{
	int err;

	if (!landlock_started())
		return -EOPNOTSUPP;
	if (flags)
		return -EINVAL;
	struct landlock_ruleset *ruleset = get_ruleset_from_fd(ruleset_fd, FM_CAN_WRITE);
	if (IS_ERR(ruleset))
		return PTR_ERR(ruleset);
	switch (rule_type) {
	case LANDLOCK_RULE_PATH_BENEATH:
		err = add_rule_path_beneath(ruleset, rule_attr);
		break;
	case LANDLOCK_RULE_NET_PORT:
		err = add_rule_net_port(ruleset, rule_attr);
		break;
	default:
		err = -EINVAL;
		break;
	}
	landlock_put_ruleset(ruleset);
	return err;
}

// Works on a private copy of the credentials, so that a failure at any step leaves the thread's
// domain as it was.
SYSCALL_DEFINE2(landlock_restrict_self, int, ruleset_fd, __u32, flags)
{
	if (!landlock_started())
		return -EOPNOTSUPP;
	/* Without no_new_privs a restricted set-uid program could be
	 * tricked; the test comes before the flags'. */
	if (!task_no_new_privs(current) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (flags)
		return -EINVAL;
	struct landlock_ruleset *ruleset = get_ruleset_from_fd(ruleset_fd, FM_CAN_READ);
	if (IS_ERR(ruleset))
		return PTR_ERR(ruleset);
	struct cred *new_cred = prepare_creds();
	if (!new_cred) {
		landlock_put_ruleset(ruleset);
		return -ENOMEM;
	}
	// Preparing the copy ran hook_cred_prepare, so the blob already holds the current domain, if
	// there is one, with a reference of its own.
	struct landlock_cred_security *blob = landlock_cred(new_cred);
	struct landlock_ruleset *domain = landlock_merge_ruleset(blob->domain, ruleset);
	if (IS_ERR(domain)) {
		// Dropping the copy runs hook_cred_free, which puts the old domain; a put here as well
		// would count it twice.
		abort_creds(new_cred);
		landlock_put_ruleset(ruleset);
		return PTR_ERR(domain);
	}
	// The copy gives up its reference to the old domain only now, because the merge had to read
	// it.
	landlock_put_ruleset(blob->domain);
	blob->domain = domain;
	landlock_put_ruleset(ruleset);
	return commit_creds(new_cred);
}

/* Every argument is a descriptor, a size, flags or a pointer: 32 bits
 * wide in a 32-bit call. */
