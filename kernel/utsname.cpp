// UTS names and namespaces: the host and domain names, the system's
// identification, and the namespaces that give groups of processes their
// own names.
//
// uts_sem guards the names of every namespace: readers copy under its
// read side, writers change them under its write side.
//
// The /proc/sys entries of the names are in utsname_sysctl.cpp.
#include <generated/compile.h>
#include <korvu/capability.h>
#include <korvu/ctype.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/utsname.h>
#include <korvu/syscalls.h>
#include <uapi/korvu/personality.h>

// Creates, copies and frees the namespaces, moves tasks between them, and serves the calls that
// read or change the names. uts_ns_init must run before copy_utsname, which takes each new
// namespace from the cache set up there. References keep a namespace alive: the proc operations
// take and drop them through utsns_get, utsns_put and utsns_install. The system calls work on the
// namespace of the current task, and pass names between it and user memory through a buffer on the
// stack, so that uts_sem is not held during a user copy.
static struct kmem_cache *uts_ns_cache;

extern "C" {

DECLARE_RWSEM(uts_sem);

void uts_ns_init(void)
{
	// A second call keeps the existing cache. Only the name member is declared open to user
	// copies; the counts and pointers around it are not.
	if (!uts_ns_cache)
		uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0,
							  SLAB_PANIC | SLAB_ACCOUNT,
							  offsetof(struct uts_namespace, name),
							  sizeof(struct new_utsname), nullptr);
}

// Returns a namespace with one reference for the caller, or an error pointer. Without
// CL_NEW_UTS_NS that is old_ns itself, with its count raised; otherwise the reference taken here
// only pins old_ns during the copy and is dropped at out, on failure too.
struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	struct uts_namespace *ns;
	struct ucounts *ucounts;

	get_uts_ns(old_ns);
	if (!(flags & CL_NEW_UTS_NS))
		return old_ns;

	// The result if the user's count of UTS namespaces cannot be raised. Each later failure undoes
	// the steps before it and sets its own error.
	ns = (struct uts_namespace *)ERR_PTR(-ENOSPC);
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		goto out;
	ns = (struct uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL);
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		ns = (struct uts_namespace *)ERR_PTR(-ENOMEM);
		goto out;
	}
	if (proc_alloc_inum(&ns->ns.inum)) {
		kmem_cache_free(uts_ns_cache, ns);
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		ns = (struct uts_namespace *)ERR_PTR(-ENOMEM);
		goto out;
	}
	ns->ns.ops = &utsns_operations;
	refcount_set(&ns->ns.count, 1);
	ns->ucounts = ucounts;
	// Keeps set_uts_field from changing a name halfway through the copy.
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_sem);
out:
	put_uts_ns(old_ns);
	return ns;
}

// Gives back what copy_utsname acquired. The structure goes last, because the other calls still
// read its fields.
void free_uts_ns(struct uts_namespace *ns)
{
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	proc_free_inum(ns->ns.inum);
	put_user_ns(ns->user_ns);
	kmem_cache_free(uts_ns_cache, ns);
}

} // extern "C"

static inline struct uts_namespace *to_uts_ns(struct ns_common *ns)
{
	return container_of(ns, struct uts_namespace, ns);
}

static struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	struct nsproxy *nsproxy;

	// The task lock keeps nsproxy in place until the reference is taken. A task with no nsproxy
	// yields null.
	task_lock(task);
	nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void utsns_put(struct ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(struct nsset *nsset, struct ns_common *new_ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct uts_namespace *ns = to_uts_ns(new_ns);

	// The caller needs the capability both over the owner of the target namespace and in the user
	// namespace of the credentials being installed.
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// Taken before the old one is dropped, so that installing the namespace already in use cannot
	// bring its count to zero.
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static struct user_namespace *utsns_owner(struct ns_common *ns) { return to_uts_ns(ns)->user_ns; }

extern "C" const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.real_ns_name = nullptr,
	.type = CL_NEW_UTS_NS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};

static struct uts_namespace *current_uts_ns(void) { return current->nsproxy->uts_ns; }

/* For programs that know only 2.6 releases (personality UNAME26): the
 * build's release as 2.6.(60 + its second number), with its suffix. */
static int override_release(char __user *release, size_t len)
{
	const char *rest = UTS_RELEASE;
	char buf[65] = {};
	unsigned int dots = 0, second = 0;

	if (!(current->personality & UNAME26))
		return 0;
	for (; *rest && (isdigit(*rest) || *rest == '.'); rest++) {
		if (*rest == '.' && ++dots == 3)
			break;
		if (dots == 1 && isdigit(*rest))
			second = second * 10 + (unsigned int)(*rest - '0');
	}
	// Cut to the caller's field, with its NUL: for len 9, "2.6.68-rc1" becomes "2.6.68-r".
	snprintf(buf, len < sizeof(buf) ? len : sizeof(buf), "2.6.%u%s", 60 + second, rest);
	return copy_to_user(release, buf, strlen(buf) + 1) ? -EFAULT : 0;
}

/* 32-bit programs see the machine they were built for. */
static int override_architecture(char __user *machine)
{
	if ((current->personality & PER_MASK) != PER_KORVU32)
		return 0;
	// Seven bytes, so that the padding also covers the tail of a longer name such as "x86_64".
	return copy_to_user(machine, "i686\0\0\0", 7) ? -EFAULT : 0;
}

/* sethostname and setdomainname: the field to set is picked by offset. */
static long set_uts_field(size_t field, enum uts_proc entry, const char __user *name, int len)
{
	struct uts_namespace *ns = current_uts_ns();
	char tmp[__NEW_UTS_LEN];
	char *dst;

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	// Done before the lock, as a user copy may sleep on a page fault; a failed one leaves the old
	// name whole.
	if (copy_from_user(tmp, name, (unsigned long)len))
		return -EFAULT;
	add_device_randomness(tmp, (size_t)len);
	down_write(&uts_sem);
	dst = (char *)&ns->name + field;
	memcpy(dst, tmp, (size_t)len);
	// Clears the rest of the field, so nothing of a longer old name remains and a NUL always
	// follows. For len 3 that is __NEW_UTS_LEN - 2 bytes; for the longest name, just the NUL.
	memset(dst + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
	uts_proc_notify(entry);
	up_write(&uts_sem);
	return 0;
}

extern "C" {

long ksys_sethostname(const char __user *name, int len)
{
	return set_uts_field(offsetof(struct new_utsname, nodename), UTS_PROC_HOSTNAME, name, len);
}

long ksys_setdomainname(const char __user *name, int len)
{
	return set_uts_field(offsetof(struct new_utsname, domainname), UTS_PROC_DOMAINNAME, name, len);
}

long ksys_gethostname(char __user *name, int len)
{
	char tmp[__NEW_UTS_LEN + 1];
	size_t i;

	if (len < 0)
		return -EINVAL;
	down_read(&uts_sem);
	// The count includes the NUL, but is then cut to len without an error: "alpha" with len 5
	// arrives unterminated, and len 0 copies nothing.
	i = strlen(current_uts_ns()->name.nodename) + 1;
	if (i > (size_t)len)
		i = (size_t)len;
	memcpy(tmp, current_uts_ns()->name.nodename, i);
	up_read(&uts_sem);
	if (copy_to_user(name, tmp, i))
		return -EFAULT;
	return 0;
}

} // extern "C"

/* newuname and uname: the first sizeof(*name) bytes of the names (uname's
 * record stops before the domain name), then the rewrites for old and
 * 32-bit programs. */
template <typename Names> static long copy_uts_names(Names __user *name)
{
	Names tmp;

	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	memcpy(&tmp, &current_uts_ns()->name, sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	// The rewrites patch the record already in user memory, so an error here can leave it filled
	// in but only partly rewritten.
	if (override_release(name->release, sizeof(name->release)))
		return -EFAULT;
	if (override_architecture(name->machine))
		return -EFAULT;
	return 0;
}

extern "C" {

long ksys_newuname(struct new_utsname __user *name) { return copy_uts_names(name); }

long ksys_uname(struct old_utsname __user *name) { return copy_uts_names(name); }

/* Each field keeps the first 8 bytes of its name and a NUL. */
long ksys_olduname(struct oldold_utsname __user *name)
{
	// Zeroed because the copies below bring no NUL of their own when a name is longer than
	// __OLD_UTS_LEN.
	struct oldold_utsname tmp = {};
	const struct new_utsname *n;

	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	n = &current_uts_ns()->name;
	memcpy(tmp.sysname, n->sysname, __OLD_UTS_LEN);
	memcpy(tmp.nodename, n->nodename, __OLD_UTS_LEN);
	memcpy(tmp.release, n->release, __OLD_UTS_LEN);
	memcpy(tmp.version, n->version, __OLD_UTS_LEN);
	memcpy(tmp.machine, n->machine, __OLD_UTS_LEN);
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_architecture(name->machine))
		return -EFAULT;
	if (override_release(name->release, sizeof(name->release)))
		return -EFAULT;
	return 0;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP1(newuname, ksys_newuname, struct new_utsname __user *, name)
SYSCALL_WRAP_IA32(1, uname, ksys_uname, struct old_utsname __user *)
SYSCALL_WRAP_IA32(1, olduname, ksys_olduname, struct oldold_utsname __user *)
SYSCALL_WRAP2(setdomainname, ksys_setdomainname, const char __user *, name, int, len)
SYSCALL_WRAP2(sethostname, ksys_sethostname, const char __user *, name, int, len)
