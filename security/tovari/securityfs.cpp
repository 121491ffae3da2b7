// TOVARI's administration interface: the "tovari" directory of
// securityfs with its control files and "self_domain"; the loader the
// kernel runs once when the trigger program first executes; and the
// small policy built in.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/umh.h>

#include "tovari.h"

/* The loader. */

static const char *tovari_loader;
static const char *tovari_trigger;

// The pointer is kept, not copied, so the option text must outlive boot. Returning 1 tells the
// option parser that the argument was handled.
static int tovari_loader_setup(char *str)
{
	tovari_loader = str;
	return 1;
}
__setup("TOVARI_loader=", tovari_loader_setup);

static int tovari_trigger_setup(char *str)
{
	tovari_trigger = str;
	return 1;
}
__setup("TOVARI_trigger=", tovari_trigger_setup);

// Runs the loader at most once. Each test returns early until the executed filename matches the
// trigger and the loader can be found; only then does the helper start.
extern "C" void tovari_load_policy(const char *filename)
{
	// Set only once the loader has been found, so a missing loader leaves a later run of the
	// trigger free to try again.
	static bool done;
	struct path path;
	char *argv[2];
	char *envp[3];

	if (tovari_policy_loaded || done)
		return;
	// The default is filled in at first use, so a value from the command line wins.
	if (!tovari_trigger)
		tovari_trigger = "/sbin/init";
	if (strcmp(filename, tovari_trigger))
		return;
	if (!tovari_loader)
		tovari_loader = "/sbin/tovari-init";
	// The lookup serves only as an existence test, which is why the path reference is dropped at
	// once below.
	if (kern_path(tovari_loader, LOOKUP_FOLLOW, &path)) {
		pr_info("Not activating Mandatory Access Control as %s does not exist.\n", tovari_loader);
		return;
	}
	path_put(&path);
	// Set before the helper starts, so another call that arrives while it runs returns at the top.
	done = true;
	pr_info("Calling %s to load policy. Please wait.\n", tovari_loader);
	argv[0] = const_cast<char *>(tovari_loader);
	argv[1] = nullptr;
	envp[0] = const_cast<char *>("HOME=/");
	envp[1] = const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
	envp[2] = nullptr;
	// UMH_WAIT_PROC blocks until the loader exits; the profile check must come after that to see
	// what it loaded.
	call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
	tovari_check_profile();
}

// Feeds each text line by line to its row's writer through a temporary io buffer on the stack,
// holding the policy read lock throughout.
extern "C" void tovari_load_builtin_policy(void)
{
	static const struct {
		u8 type;
		int (*write)(struct tovari_io_buffer *);
		const char *text;
	} policy[] = {
		{TOVARI_PROFILE, tovari_write_profile, ""},
		{TOVARI_EXCEPTIONPOLICY, tovari_write_exception,
		 "initialize_domain /sbin/modprobe from any\n"
		 "initialize_domain /sbin/hotplug from any\n"},
		{TOVARI_DOMAINPOLICY, tovari_write_domain, ""},
	};
	/* The managers and statistics texts are empty. */
	const int idx = tovari_read_lock();

	for (const auto &p : policy) {
		struct tovari_io_buffer head = {};
		const char *start = p.text;

		head.type = (enum tovari_securityfs_interface_index)p.type;
		head.write = p.write;
		head.w.ns = &tovari_kernel_namespace;
		// A line counts only when it ends in a newline; text after the last newline is not passed
		// on.
		for (;;) {
			const char *end = strchr(start, '\n');
			char line[128];
			size_t len;

			if (!end)
				break;
			len = (size_t)(end - start);
			// Up to 127 characters fit beside the NUL. A longer line is skipped whole, and the
			// scan goes on after it.
			if (len < sizeof(line)) {
				memcpy(line, start, len);
				line[len] = '\0';
				tovari_normalize_line((unsigned char *)line);
				head.write_buf = line;
				// The 7 covers the word and its space. The tail then moves to the front with its
				// NUL, so "delete abc" reaches the writer as "abc" with is_delete set; the ranges
				// may overlap, hence memmove.
				head.w.is_delete = !strncmp(line, "delete ", 7);
				if (head.w.is_delete)
					memmove(line, line + 7, strlen(line + 7) + 1);
				head.write(&head);
			}
			start = end + 1;
		}
	}
	tovari_read_unlock(idx);
}

/* The control files. */

static int tovari_open(struct inode *inode, struct file *file)
{
	// Undoes the cast in tovari_create_entry: the inode's private pointer is the interface number
	// itself, not an address to follow.
	const u8 key = (u8)(uintptr_t)inode->i_private;

	return tovari_open_control(key, file);
}

static ssize_t tovari_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	// The control functions take an int, so a larger count is cut to INT_MAX rather than turning
	// negative.
	return tovari_read_control((struct tovari_io_buffer *)file->private_data, buf, (int)min_t(size_t, count, INT_MAX));
}

static ssize_t tovari_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	return tovari_write_control((struct tovari_io_buffer *)file->private_data, buf,
				    (int)min_t(size_t, count, INT_MAX));
}

static __poll_t tovari_poll(struct file *file, struct poll_table_struct *wait) { return tovari_poll_control(file, wait); }

static int tovari_release(struct inode *, struct file *file)
{
	tovari_close_control((struct tovari_io_buffer *)file->private_data);
	return 0;
}

static const struct file_operations tovari_operations = {
	.llseek = noop_llseek,
	.read = tovari_read,
	.write = tovari_write,
	.poll = tovari_poll,
	.open = tovari_open,
	.release = tovari_release,
};

// Copies out the caller's domain name from the file position, without newline or NUL. For
// "<kernel>", reads of 5 bytes return 5, then 3, then 0.
static ssize_t tovari_read_self(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	const char *domain = tovari_domain()->domainname->name;
	const loff_t len = (loff_t)strlen(domain);
	loff_t pos = *ppos;

	if (pos >= len || !count)
		return 0;
	count = min_t(size_t, count, (size_t)(len - pos));
	if (copy_to_user(buf, domain + pos, count))
		return -EFAULT;
	*ppos += (loff_t)count;
	return (ssize_t)count;
}

// Matches a manual transition entry to the requested name. The hash comparison rejects most
// mismatches before the strings are compared.
static bool tovari_check_task_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_task_acl, head);

	return acl->domainname->hash == r->param.task.domainname->hash &&
	       !strcmp(acl->domainname->name, r->param.task.domainname->name);
}

// Moves the calling task into the domain it names, if its present domain has an entry allowing
// that. Each write is one complete name; the file position is ignored.
static ssize_t tovari_write_self(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char *data;
	int error;

	// Accepts 1 to 4085 bytes.
	if (!count || count >= 4096 - 10)
		return -ENOMEM;
	data = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(data))
		return PTR_ERR(data);
	tovari_normalize_line((unsigned char *)data);
	if (tovari_correct_domain((const unsigned char *)data)) {
		const int idx = tovari_read_lock();
		struct tovari_path_info name;
		struct tovari_request_info r;

		name.name = data;
		// Must precede the check, since tovari_check_task_acl compares the hash as well as the
		// text.
		tovari_fill_path_info(&name);
		tovari_init_request_info(&r, nullptr, 0);
		r.param_type = TOVARI_TYPE_MANUAL_TASK_ACL;
		r.param.task.domainname = &name;
		tovari_check_acl(&r, tovari_check_task_acl);
		if (!r.granted) {
			error = -EPERM;
		} else {
			// Reached only after the grant, so a refused request never gets as far as assigning a
			// domain.
			struct tovari_domain_info *new_domain = tovari_assign_domain(data, true);

			if (!new_domain) {
				error = -ENOENT;
			} else {
				struct tovari_task *s = tovari_task(current);
				struct tovari_domain_info *old_domain = s->domain_info;

				s->domain_info = new_domain;
				// The user count follows the task. Raising the new domain first means that
				// re-entering the same domain never lowers its count in between.
				atomic_inc(&new_domain->users);
				atomic_dec(&old_domain->users);
				error = 0;
			}
		}
		tovari_read_unlock(idx);
	} else {
		error = -EINVAL;
	}
	kfree(data);
	return error ? error : (ssize_t)count;
}

static const struct file_operations tovari_self_operations = {
	.read = tovari_read_self,
	.write = tovari_write_self,
};

static void tovari_create_entry(const char *name, const umode_t mode, struct dentry *parent, const u8 key)
{
	securityfs_create_file(name, mode, parent, (void *)(uintptr_t)key, &tovari_operations);
}

// Returns 0 even when it sets nothing up, so the initcall is not reported as failed; those early
// exits also skip the built-in policy.
static int __init tovari_initerface_init(void)
{
	struct dentry *tovari_dir;

	if (!tovari_enabled)
		return 0;
	if (tovari_domain() != &tovari_kernel_domain)
		return 0;
	tovari_dir = securityfs_create_dir("tovari", nullptr);
	if (IS_ERR_OR_NULL(tovari_dir))
		return 0;
	tovari_create_entry("query", 0600, tovari_dir, TOVARI_QUERY);
	tovari_create_entry("domain_policy", 0600, tovari_dir, TOVARI_DOMAINPOLICY);
	tovari_create_entry("exception_policy", 0600, tovari_dir, TOVARI_EXCEPTIONPOLICY);
	tovari_create_entry("audit", 0400, tovari_dir, TOVARI_AUDIT);
	tovari_create_entry(".process_status", 0600, tovari_dir, TOVARI_PROCESS_STATUS);
	tovari_create_entry("stat", 0644, tovari_dir, TOVARI_STAT);
	tovari_create_entry("profile", 0600, tovari_dir, TOVARI_PROFILE);
	tovari_create_entry("manager", 0600, tovari_dir, TOVARI_MANAGER);
	tovari_create_entry("version", 0400, tovari_dir, TOVARI_VERSION);
	// Open to every user because the decision is made on write, by the ACL check. It has its own
	// operations and needs no interface number.
	securityfs_create_file("self_domain", 0666, tovari_dir, nullptr, &tovari_self_operations);
	tovari_load_builtin_policy();
	return 0;
}
fs_initcall(tovari_initerface_init);
