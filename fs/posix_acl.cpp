/* POSIX access-control lists: the attribute form and its checks, the
 * permission walk, inheritance from a directory's default list, chmod, and
 * the per-inode cache.
 *
 * An inode's i_acl and i_default_acl slots hold NULL (known: none), a
 * counted list, or a marker with bit 0 set: ACL_NOT_CACHED (ask the file
 * system), ACL_DONT_CACHE (always ask), or a filling task's own marker.
 * Lists are read-only once built and freed after an RCU grace period, so
 * the lock-free path walk may read a slot's list. Ids in a list are the
 * file system's. */
#include <korvu/byteorder.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/namei.h>
#include <korvu/posix_acl.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>

#include <arch/special_insns.h>

namespace {

struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	return type == ACL_TYPE_ACCESS ? &inode->i_acl : &inode->i_default_acl;
}

// A kmalloc'd list is aligned, so its bit 0 is clear. NULL is not a marker either: callers treat
// it as a real answer and may hand it to posix_acl_release, which ignores it.
bool is_marker(struct posix_acl *acl) { return (unsigned long)acl & 1; }

// The address of the current task differs between tasks that fill at the same time, so the final
// compare-exchange in __get_acl succeeds only for the task whose own marker is still in the slot.
struct posix_acl *fill_marker(void) { return (struct posix_acl *)((unsigned long)current | 1); }

int acl_type_of(const char *name)
{
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
		return ACL_TYPE_ACCESS;
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
		return ACL_TYPE_DEFAULT;
	return -EINVAL;
}

// Passes NULL through, but must not be given a marker, since it would then write a count at that
// odd address.
struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		refcount_inc(&acl->a_refcount);
	return acl;
}

bool has_posix_acl_flag(const struct inode *inode) { return inode->i_sb->s_flags & SB_POSIXACL; }

/* Decides on one entry, and on the mask after it when it has one. */
int decide(const struct posix_acl_entry *pa, const struct posix_acl_entry *end, int want, bool masked)
{
	// The mask is searched for behind pa, because posix_acl_valid places it after the entries it
	// limits. With pa at 6 (rw), the mask at 4 (r) and want 2 (w), 6 & 4 & 2 is 0 and not 2, so
	// the answer is -EACCES. A list without a mask falls through to the plain check.
	if (masked)
		for (const struct posix_acl_entry *mask = pa + 1; mask < end; mask++)
			if (mask->e_tag == ACL_MASK)
				return ((pa->e_perm & mask->e_perm & want) == want) ? 0 : -EACCES;
	return ((pa->e_perm & want) == want) ? 0 : -EACCES;
}

} // namespace

extern "C" {

void posix_acl_init(struct posix_acl *acl, unsigned int count)
{
	refcount_set(&acl->a_refcount, 1);
	acl->a_count = count;
}

// The entries come back uninitialised and must be filled before the list is shared. Failure is
// NULL here, not an ERR_PTR as in posix_acl_from_mode.
struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags)
{
	struct posix_acl *acl = (struct posix_acl *)kmalloc(
		sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry), flags);

	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	struct posix_acl *clone;
	size_t size;

	if (!acl)
		return nullptr;
	size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	clone = (struct posix_acl *)kmemdup(acl, size, flags);
	// kmemdup copied the source's count too, so the copy is set back to one reference. It is
	// private until published, which lets the chmod and create paths edit it.
	if (clone)
		refcount_set(&clone->a_refcount, 1);
	return clone;
}

void posix_acl_release(struct posix_acl *acl)
{
	if (acl && refcount_dec_and_test(&acl->a_refcount))
		kfree_rcu(acl, a_rcu);
}

// Builds the three entries that say the same as the mode bits: 0754 gives owner 7, group 5 and
// other 4.
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);

	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0].e_tag = ACL_USER_OBJ;
	acl->a_entries[0].e_perm = (mode & S_IRWXU) >> 6;
	acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
	acl->a_entries[1].e_perm = (mode & S_IRWXG) >> 3;
	acl->a_entries[2].e_tag = ACL_OTHER;
	acl->a_entries[2].e_perm = mode & S_IRWXO;
	return acl;
}

// The result is three-way: a list the caller must release, NULL for a header without entries, or
// an ERR_PTR. Version, size, tags and the mapping of named ids are checked here; entry order and
// permission bits are left to posix_acl_valid.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	const struct posix_acl_xattr_entry *entry;
	struct posix_acl *acl;
	size_t count;

	if (!value || size < sizeof(*header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (header->a_version != cpu_to_le32(POSIX_ACL_XATTR_VERSION))
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	// The rest must be whole entries; the division below would silently drop a trailing fragment.
	if ((size - sizeof(*header)) % sizeof(*entry))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	count = (size - sizeof(*header)) / sizeof(*entry);
	if (count > 0x7fffffff)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;
	acl = posix_acl_alloc((unsigned int)count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	entry = (const struct posix_acl_xattr_entry *)(header + 1);
	for (size_t i = 0; i < count; i++, entry++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];

		pa->e_tag = (short)le16_to_cpu(entry->e_tag);
		pa->e_perm = le16_to_cpu(entry->e_perm);
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			break;
		case ACL_USER:
			pa->e_uid = make_kuid(user_ns, le32_to_cpu(entry->e_id));
			if (!uid_valid(pa->e_uid))
				goto fail;
			break;
		case ACL_GROUP:
			pa->e_gid = make_kgid(user_ns, le32_to_cpu(entry->e_id));
			if (!gid_valid(pa->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// A NULL buffer asks for the size needed, and one that is too small gives -ERANGE with nothing
// written. acl must not be NULL, as its count is read first.
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
	size_t real_size = sizeof(struct posix_acl_xattr_header) + acl->a_count * sizeof(struct posix_acl_xattr_entry);
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)buffer;
	struct posix_acl_xattr_entry *ext;

	if (!buffer)
		return (int)real_size;
	if (real_size > size)
		return -ERANGE;
	header->a_version = cpu_to_le32(POSIX_ACL_XATTR_VERSION);
	ext = (struct posix_acl_xattr_entry *)(header + 1);
	for (unsigned int n = 0; n < acl->a_count; n++, ext++) {
		const struct posix_acl_entry *pa = &acl->a_entries[n];

		ext->e_tag = cpu_to_le16(pa->e_tag);
		ext->e_perm = cpu_to_le16(pa->e_perm);
		if (pa->e_tag == ACL_USER)
			ext->e_id = cpu_to_le32(from_kuid(user_ns, pa->e_uid));
		else if (pa->e_tag == ACL_GROUP)
			ext->e_id = cpu_to_le32(from_kgid(user_ns, pa->e_gid));
		else
			ext->e_id = cpu_to_le32(ACL_UNDEFINED_ID);
	}
	return (int)real_size;
}

// A state machine fixes the order: owner, named users, owning group, named groups, mask, other.
// posix_acl_permission takes the entries in that order. An empty list stays in OWNER and fails,
// and an entry after ACL_OTHER fails because no case accepts DONE.
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	enum { OWNER, USERS, GROUPS, OTHER, DONE } state = OWNER;
	bool named = false;

	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];

		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != OWNER)
				return -EINVAL;
			state = USERS;
			break;
		case ACL_USER:
			if (state != USERS || !kuid_has_mapping(user_ns, pa->e_uid))
				return -EINVAL;
			named = true;
			break;
		case ACL_GROUP_OBJ:
			if (state != USERS)
				return -EINVAL;
			state = GROUPS;
			break;
		case ACL_GROUP:
			if (state != GROUPS || !kgid_has_mapping(user_ns, pa->e_gid))
				return -EINVAL;
			named = true;
			break;
		case ACL_MASK:
			if (state != GROUPS)
				return -EINVAL;
			state = OTHER;
			break;
		case ACL_OTHER:
			// The mask may be missing only while no named entry was seen. Owner, group, other goes
			// from GROUPS straight to DONE; with one named user added, the same list needs a mask
			// to reach OTHER first.
			if (state != OTHER && !(state == GROUPS && !named))
				return -EINVAL;
			state = DONE;
			break;
		default:
			return -EINVAL;
		}
	}
	return state == DONE ? 0 : -EINVAL;
}

// An owner or named-user match decides at once, even when it denies, while groups are tried until
// one grants. The result is 0, -EACCES, or -EIO for an unknown tag or a list that ends without a
// decision.
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want)
{
	struct user_namespace *fs_userns = i_user_ns(inode);
	const struct posix_acl_entry *pa = acl->a_entries, *end = pa + acl->a_count;
	bool found = false;

	// check_acl passes its whole mask, including MAY_NOT_BLOCK; left in, such a flag could not be
	// covered by an entry's rwx bits.
	want &= MAY_READ | MAY_WRITE | MAY_EXEC;
	for (; pa < end; pa++) {
		switch (pa->e_tag) {
		case ACL_USER_OBJ: {
			vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

			if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
				return decide(pa, end, want, false);
			break;
		}
		case ACL_USER:
			if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_userns, pa->e_uid), current_fsuid()))
				return decide(pa, end, want, true);
			break;
		case ACL_GROUP_OBJ:
		case ACL_GROUP: {
			vfsgid_t vfsgid = pa->e_tag == ACL_GROUP_OBJ ? i_gid_into_vfsgid(idmap, inode)
								      : make_vfsgid(idmap, fs_userns, pa->e_gid);

			if (vfsgid_in_group_p(vfsgid)) {
				found = true;
				// A matching group that lacks a wanted bit does not end the search, but bits are
				// not added up across groups. With want rw, one group with r and another with w
				// both fall short, found stays set, and ACL_OTHER returns -EACCES even if its own
				// bits would allow rw.
				if ((pa->e_perm & want) == want)
					return decide(pa, end, want, true);
			}
			break;
		}
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found)
				return -EACCES;
			return decide(pa, end, want, false);
		default:
			return -EIO;
		}
	}
	return -EIO;
}

// Returns 0 when the mode alone says everything, 1 when the list has to be kept, and -EINVAL for
// an unknown tag. NULL returns 0 and leaves *mode_p alone; otherwise the bits of *mode_p above
// 0777 survive.
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = 0;
	int not_equiv = 0;

	if (!acl)
		return 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (pa->e_perm & 7) << 6;
			break;
		case ACL_GROUP_OBJ:
			mode |= (pa->e_perm & 7) << 3;
			break;
		case ACL_OTHER:
			mode |= pa->e_perm & 7;
			break;
		case ACL_MASK:
			// With a mask, the mode's group bits show the mask and not the owning group. This
			// relies on the mask coming after ACL_GROUP_OBJ: a group of 5 sets 050, then a mask of
			// 7 replaces it with 070.
			mode = (mode & ~S_IRWXG) | ((pa->e_perm & 7) << 3);
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (*mode_p & ~(umode_t)0777) | mode;
	return not_equiv;
}

// Sets *acl to NULL when the mode is enough. That overwrites the pointer without a release, so
// whoever owns the reference must hold it through another pointer.
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);

	if (error < 0)
		return -EINVAL;
	if (error == 0)
		*acl = nullptr;
	if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}

// Narrows an inherited list and the requested mode against each other, so the new inode gets only
// what both allow. The list is edited in place and must be a private clone. Returns 1 when the
// list says more than the mode, 0 when the mode is enough, or -EIO; *mode_p is written only on
// success.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;

	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			// OR-ing in ~S_IRWXO confines the AND to the low three bits. With mode 0640 and an
			// owner entry of 5, 5 & 6 leaves 4, and the next line lowers the mode to 0440.
			pa->e_perm &= (mode >> 6) | ~S_IRWXO;
			mode &= (pa->e_perm << 6) | ~S_IRWXU;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= mode | ~S_IRWXO;
			mode &= pa->e_perm | ~S_IRWXO;
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// When there is a mask it takes the group bits' share, and the owning group's entry stays as
	// inherited, since the mask limits it when access is checked.
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;

	if (!g)
		return -EIO;
	g->e_perm &= (mode >> 3) | ~S_IRWXO;
	mode &= (g->e_perm << 3) | ~S_IRWXG;
	*mode_p = (*mode_p & ~(umode_t)0777) | mode;
	return not_equiv;
}

// Consumes the reference in *acl in every case and leaves the edited clone there, or NULL on
// failure. A return of 0 still leaves a clone to release.
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// Works on a clone because the list in *acl may be shared with the cache. Named users and groups
// keep their entries; only the mask changes what they get.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;

	posix_acl_release(*acl);
	*acl = clone;
	if (!clone)
		return -ENOMEM;
	for (unsigned int i = 0; i < clone->a_count; i++) {
		struct posix_acl_entry *pa = &clone->a_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (mode & S_IRWXU) >> 6;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = mode & S_IRWXO;
			break;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;

	if (!g)
		return -EIO;
	// With a mask, chmod 0750 sets the mask to 5 while a group entry of 7 stays 7; decide then
	// lets that group have 5.
	g->e_perm = (mode & S_IRWXG) >> 3;
	return 0;
}

// Returns NULL, a marker, or a list with a reference taken; only a list may be given to
// posix_acl_release.
struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;

	for (;;) {
		rcu_read_lock();
		acl = __atomic_load_n(p, __ATOMIC_ACQUIRE);
		// A count of zero means the list was replaced and its last holder let go after the load.
		// The RCU read lock keeps the memory in place for this test, and the next turn loads the
		// slot anew.
		if (!acl || is_marker(acl) || refcount_inc_not_zero(&acl->a_refcount))
			break;
		rcu_read_unlock();
		cpu_relax();
	}
	rcu_read_unlock();
	return acl;
}

// Takes no reference, so the caller must stay inside an RCU read section while it uses the result
// and must not release it. If the file system returns an error for an ACL_DONT_CACHE slot, the
// marker itself is returned, which check_acl turns into -ECHILD.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	struct posix_acl *acl = __atomic_load_n(acl_by_type(inode, type), __ATOMIC_ACQUIRE);

	if (acl == ACL_DONT_CACHE && inode->i_op->get_inode_acl) {
		struct posix_acl *ret = inode->i_op->get_inode_acl(inode, type, true);

		if (!IS_ERR(ret))
			acl = ret;
	}
	return acl;
}

// The slot gets a reference of its own, and the caller still has to release the one it came with.
// The exchange also overwrites a filling task's marker, so that task's older answer does not get
// cached.
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl *old = __atomic_exchange_n(acl_by_type(inode, type), posix_acl_dup(acl), __ATOMIC_ACQ_REL);

	if (!is_marker(old))
		posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);

	// ACL_DONT_CACHE has to survive a forget: with ACL_NOT_CACHED in its place, __get_acl would
	// start to cache.
	if (__atomic_load_n(p, __ATOMIC_ACQUIRE) == ACL_DONT_CACHE)
		return;
	struct posix_acl *old = __atomic_exchange_n(p, ACL_NOT_CACHED, __ATOMIC_ACQ_REL);

	if (!is_marker(old))
		posix_acl_release(old);
}

void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

} // extern "C"

/* Reads an inode's list of one type through its cache, asking the file
 * system (through the dentry's get_acl when given) on a miss. */
static struct posix_acl *__get_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *sentinel, *expected, *acl;

	acl = get_cached_acl(inode, type);
	if (!is_marker(acl))
		return acl;
	if (!has_posix_acl_flag(inode))
		return nullptr;
	sentinel = fill_marker();
	expected = ACL_NOT_CACHED;
	// The marker goes in before the file system is asked, so that a change during the read can be
	// noticed afterwards. The result needs no check: with ACL_DONT_CACHE or another task's marker
	// in the slot this exchange fails, the last one then fails too, and the answer goes uncached.
	__atomic_compare_exchange_n(p, &expected, sentinel, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	if (dentry && inode->i_op->get_acl) {
		acl = inode->i_op->get_acl(idmap, dentry, type);
	} else if (inode->i_op->get_inode_acl) {
		acl = inode->i_op->get_inode_acl(inode, type, false);
	} else {
		// With no method to ask, "none" is cached, and later lookups end at get_cached_acl.
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	if (IS_ERR(acl)) {
		// An error is not cached. The slot goes back to ACL_NOT_CACHED so that the next lookup
		// asks again, unless the marker has been replaced already.
		expected = sentinel;
		__atomic_compare_exchange_n(p, &expected, ACL_NOT_CACHED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
		return acl;
	}
	/* A set or forget that came meanwhile wins over this read. */
	posix_acl_dup(acl);
	expected = sentinel;
	// The extra reference was meant for the slot. If the exchange fails it is dropped, and the
	// caller still gets the list it read with a reference of its own.
	if (!__atomic_compare_exchange_n(p, &expected, acl, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		posix_acl_release(acl);
	return acl;
}

extern "C" {

// Without a dentry, get_acl is passed over even where the file system has it, and get_inode_acl is
// used.
struct posix_acl *get_inode_acl(struct inode *inode, int type) { return __get_acl(nullptr, nullptr, inode, type); }

// -EAGAIN says there is no list and the mode bits decide; -ECHILD asks the caller to leave the
// lock-free walk and try again where it may block.
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct posix_acl *acl;

	if (mask & MAY_NOT_BLOCK) {
		acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (is_marker(acl))
			return -ECHILD;
		return posix_acl_permission(idmap, inode, acl, mask);
	}
	acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (acl) {
		int error = posix_acl_permission(idmap, inode, acl, mask);

		posix_acl_release(acl);
		return error;
	}
	return -EAGAIN;
}

// Works out what a new inode in dir inherits, and lowers *mode on the way. Outputs that are not
// NULL on return carry references the caller must release. The umask is taken off here only when
// dir has no default list; otherwise the list takes its place.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	struct posix_acl *p, *clone;
	int ret;

	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !has_posix_acl_flag(dir))
		return 0;
	p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
	if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
		*mode &= ~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	ret = posix_acl_create_masq(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return -EIO;
	}
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	// Only a directory passes the default list on. The reference from get_inode_acl then moves to
	// the caller; for other inodes it is dropped.
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;
}

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = dentry->d_inode;
	struct posix_acl *acl;
	int ret;

	if (!has_posix_acl_flag(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	// PTR_ERR of NULL is 0, so an inode without a list succeeds with nothing to do.
	if (IS_ERR_OR_NULL(acl))
		return acl == ERR_PTR(-EOPNOTSUPP) ? 0 : (int)PTR_ERR(acl);
	ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return ret;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	// The cache takes references of its own, so those from posix_acl_create are dropped below. A
	// NULL list is stored as well and records a known "none".
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}

int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = dentry->d_inode;

	if (type == ACL_TYPE_ACCESS) {
		int error = posix_acl_update_mode(idmap, inode, &inode->i_mode, &acl);

		if (error)
			return error;
	}
	inode_set_ctime_current(inode);
	set_cached_acl(inode, type, acl);
	return 0;
}

int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl)
{
	struct inode *inode = dentry->d_inode;

	if (!has_posix_acl_flag(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	// Only directories have a default list: setting one elsewhere is refused, while removing it
	// succeeds with nothing to do.
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	if (acl) {
		int ret = posix_acl_valid(i_user_ns(inode), acl);

		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(idmap, dentry, acl, type);
}

} // extern "C"

/* Named ids of a list decoded in the mount's view become the file
 * system's. */
static void posix_acl_to_fs_ids(struct mnt_idmap *idmap, struct inode *inode, struct posix_acl *acl)
{
	struct user_namespace *fs_userns = i_user_ns(inode);

	for (unsigned int i = 0; acl && i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];

		if (pa->e_tag == ACL_USER)
			pa->e_uid = from_vfsuid(idmap, fs_userns, VFSUIDT_INIT(pa->e_uid));
		else if (pa->e_tag == ACL_GROUP)
			pa->e_gid = from_vfsgid(idmap, fs_userns, VFSGIDT_INIT(pa->e_gid));
	}
}

/* Caller holds no inode lock; one is taken around the change. No
 * delegations are handed out, so none needs breaking. */
static int change_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, int type,
		      struct posix_acl *kacl, bool remove)
{
	struct inode *inode = dentry->d_inode;
	int error;

	// The lock spans the checks and the change, so owner and mode cannot shift in between. The
	// file system is reached only after the permission check and the security hook have both
	// passed.
	inode_lock(inode);
	error = may_write_xattr(idmap, inode);
	if (!error)
		error = remove ? security_inode_remove_acl(idmap, dentry, acl_name)
			       : security_inode_set_acl(idmap, dentry, acl_name, kacl);
	if (!error)
		error = is_bad_inode(inode) ? -EIO : set_posix_acl(idmap, dentry, type, kacl);
	inode_unlock(inode);
	if (!error)
		fsnotify_xattr(dentry);
	return error;
}

extern "C" {

// kacl is translated in place, so it must be private to the caller and not a cached list; passing
// the same list twice would translate its ids twice. The caller keeps its reference.
int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, struct posix_acl *kacl)
{
	int type = acl_type_of(acl_name);

	if (type < 0)
		return type;
	posix_acl_to_fs_ids(idmap, dentry->d_inode, kacl);
	return change_acl(idmap, dentry, acl_name, type, kacl, false);
}

int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	int type = acl_type_of(acl_name);

	if (type < 0)
		return type;
	return change_acl(idmap, dentry, acl_name, type, nullptr, true);
}

// A missing list becomes -ENODATA, so the result is an ERR_PTR or a list to release, never NULL.
struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	struct inode *inode = dentry->d_inode;
	int type = acl_type_of(acl_name);
	struct posix_acl *acl;

	if (type < 0)
		return (struct posix_acl *)ERR_PTR(type);
	int error = security_inode_get_acl(idmap, dentry, acl_name);
	if (error)
		return (struct posix_acl *)ERR_PTR(error);
	if (!has_posix_acl_flag(inode) || S_ISLNK(inode->i_mode))
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	acl = __get_acl(idmap, dentry, inode, type);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENODATA);
	return acl;
}

int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
	       size_t size)
{
	struct posix_acl *acl = nullptr;
	int error;

	// A size of 0 leaves acl NULL and so goes on as a removal, as does a header without entries.
	if (size) {
		acl = posix_acl_from_xattr(current_user_ns(), kvalue, size);
		if (IS_ERR(acl))
			return (int)PTR_ERR(acl);
	}
	error = vfs_set_acl(idmap, dentry, acl_name, acl);
	posix_acl_release(acl);
	return error;
}

ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue, size_t size)
{
	struct inode *inode = dentry->d_inode;
	struct user_namespace *fs_userns = i_user_ns(inode);
	struct posix_acl *acl = vfs_get_acl(idmap, dentry, acl_name), *view;
	int error;

	if (IS_ERR(acl))
		return PTR_ERR(acl);
	/* The caller sees the ids through the mount and its own namespace. */
	view = posix_acl_clone(acl, GFP_KERNEL);
	// Only the private copy is used from here on: acl may be shared with the cache, and its ids
	// must stay the file system's.
	posix_acl_release(acl);
	if (!view)
		return -ENOMEM;
	for (unsigned int i = 0; i < view->a_count; i++) {
		struct posix_acl_entry *pa = &view->a_entries[i];

		if (pa->e_tag == ACL_USER)
			pa->e_uid = vfsuid_into_kuid(make_vfsuid(idmap, fs_userns, pa->e_uid));
		else if (pa->e_tag == ACL_GROUP)
			pa->e_gid = vfsgid_into_kgid(make_vfsgid(idmap, fs_userns, pa->e_gid));
	}
	error = posix_acl_to_xattr(current_user_ns(), view, size ? kvalue : nullptr, size);
	posix_acl_release(view);
	return error;
}

bool posix_acl_xattr_list(struct dentry *dentry) { return dentry->d_sb->s_flags & SB_POSIXACL; }

/* Only listed: the two names are served by the calls above before any
 * handler is looked for. */
const struct xattr_handler nop_posix_acl_access = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.list = posix_acl_xattr_list,
};

const struct xattr_handler nop_posix_acl_default = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.list = posix_acl_xattr_list,
};

int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size)
{
	int err;

	if (!has_posix_acl_flag(inode))
		return 0;
	// Only the slot is looked at, without asking the file system; NULL lists nothing.
	if (inode->i_acl) {
		err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
		if (err)
			return err;
	}
	if (inode->i_default_acl) {
		err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
		if (err)
			return err;
	}
	return 0;
}

} // extern "C"
