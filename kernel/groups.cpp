// Supplementary group lists: sorted arrays of global group IDs, shared by
// reference and never changed once a credential set holds them.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/sys.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/syscalls.h>

// Reads and replaces the calling task's supplementary groups and answers membership questions
// about them. Setting copies the IDs from user memory into a new list, sorts it and installs it
// through a fresh credential set. Membership tests search the list by halves, so it must be sorted
// before it is installed. Lists are reference counted: whoever allocates one drops its own
// reference, while a credential set holds another.
static int gid_cmp(const void *a, const void *b)
{
	gid_t x = __kgid_val(*(const kgid_t *)a), y = __kgid_val(*(const kgid_t *)b);

	// Compared, not subtracted: 3000000000 - 0 turned into an int would be negative and sort the
	// larger ID first.
	return x < y ? -1 : x > y ? 1 : 0;
}

/* The group list calls for either width of group ID in user memory:
 * narrow turns a mapped ID into what the caller reads, widen what it
 * wrote into a mapped ID. */
template <typename T> static long getgroups_as(int gidsetsize, T __user *grouplist, T (*narrow)(gid_t))
{
	const struct cred *cred = current_cred();
	struct group_info *group_info = cred->group_info;
	int i;

	if (gidsetsize < 0)
		return -EINVAL;
	i = group_info->ngroups;
	// Size 0 asks for the count alone and leaves grouplist untouched. With 3 groups, size 0
	// returns 3, size 2 fails, and size 5 writes three entries and returns 3.
	if (!gidsetsize)
		return i;
	if (i > gidsetsize)
		return -EINVAL;
	for (int n = 0; n < i; n++) {
		T gid = narrow(from_kgid_munged(cred->user_ns, group_info->gid[n]));

		if (put_user(gid, grouplist + n))
			return -EFAULT;
	}
	return i;
}

template <typename T> static long setgroups_as(int gidsetsize, T __user *grouplist, gid_t (*widen)(T))
{
	struct user_namespace *user_ns = current_user_ns();
	struct group_info *group_info;
	long retval;

	if (!may_setgroups())
		return -EPERM;
	// The cast lets one test reject negative sizes too, as -1 becomes 4294967295. Zero passes and
	// installs an empty list.
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		T gid;
		kgid_t kgid;

		if (get_user(gid, grouplist + i)) {
			put_group_info(group_info);
			return -EFAULT;
		}
		kgid = make_kgid(user_ns, widen(gid));
		if (!gid_valid(kgid)) {
			put_group_info(group_info);
			return -EINVAL;
		}
		group_info->gid[i] = kgid;
	}
	// Must come before the list is installed: groups_search relies on the order, and other holders
	// may read the list from then on.
	groups_sort(group_info);
	retval = set_current_groups(group_info);
	// Drops the reference from groups_alloc on success and failure alike; set_groups took a
	// separate one for the credentials.
	put_group_info(group_info);
	return retval;
}

extern "C" {

// Returns a list with one reference, owned by the caller, and its gid entries still unset.
struct group_info *groups_alloc(int gidsetsize)
{
	struct group_info *gi;
	size_t bytes;

	/* A size that does not compute is a request nothing can meet. */
	if (gidsetsize < 0 || __builtin_mul_overflow((size_t)gidsetsize, sizeof(kgid_t), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(struct group_info), &bytes))
		return nullptr;
	gi = (struct group_info *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT);
	if (!gi)
		return nullptr;
	refcount_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info) { kvfree(group_info); }

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

// Halves the range [left, right). In {10, 20, 30}, looking for 30 tests 20, then 30, and returns
// 1; 15 tests 20, then 10, and returns 0.
int groups_search(const struct group_info *group_info, kgid_t grp)
{
	unsigned int left, right;

	if (!group_info)
		return 0;
	left = 0;
	right = group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;

		if (gid_gt(grp, group_info->gid[mid]))
			left = mid + 1;
		else if (gid_lt(grp, group_info->gid[mid]))
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_cred, struct group_info *group_info)
{
	put_group_info(new_cred->group_info);
	get_group_info(group_info);
	new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	const struct cred *old;
	struct cred *new_cred;
	int retval;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();
	set_groups(new_cred, group_info);
	retval = security_task_fix_setgroups(new_cred, old);
	if (retval < 0) {
		// Discards the prepared copy with its list reference, so the task keeps its old groups.
		abort_creds(new_cred);
		return retval;
	}
	return commit_creds(new_cred);
}

// Tests the filesystem group ID, where in_egroup_p tests the effective one.
bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();

	return ns_capable_setid(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

long __do_sys_getgroups(int gidsetsize, gid_t __user *grouplist)
{
	return getgroups_as<gid_t>(gidsetsize, grouplist, [](gid_t gid) { return gid; });
}

long __do_sys_setgroups(int gidsetsize, gid_t __user *grouplist)
{
	return setgroups_as<gid_t>(gidsetsize, grouplist, [](gid_t gid) { return gid; });
}

long __do_sys_getgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
	return getgroups_as<old_gid_t>(gidsetsize, grouplist, high2lowgid);
}

long __do_sys_setgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
	return setgroups_as<old_gid_t>(gidsetsize, grouplist, low2highgid);
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP2(getgroups, __do_sys_getgroups, int, gidsetsize, gid_t __user *, grouplist)
SYSCALL_WRAP2(setgroups, __do_sys_setgroups, int, gidsetsize, gid_t __user *, grouplist)
