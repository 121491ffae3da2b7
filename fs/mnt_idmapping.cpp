/* Id-mapped mount ownership.
 *
 * A mapping is copied from a user namespace when a mount is made
 * id-mapped and is immutable afterwards, so conversions take no lock. Two
 * static mappings are never counted: the identity (nop_mnt_idmap), used by
 * every mount without a mapping, and invalid_mnt_idmap, through which no id
 * maps at all. */
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

// Translates file owners between the ids a file system stores and the ids seen through an
// id-mapped mount. Going out, a kernel id is first expressed in the file system's namespace and
// then taken down the mount's map; the from_ functions run the same two steps backwards. An id
// with no entry at either step ends as the invalid id. A counted mapping starts in alloc_mnt_idmap
// with one reference, gains more through mnt_idmap_get and is freed by the mnt_idmap_put that
// drops the last.
struct mnt_idmap nop_mnt_idmap = {.count = REFCOUNT_INIT(1)};
struct mnt_idmap invalid_mnt_idmap = {.count = REFCOUNT_INIT(1)};

namespace {

inline bool is_static_idmap(const struct mnt_idmap *idmap)
{
	return idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap;
}

/* An id as the file system's namespace sees it, and back. */
inline u32 fs_view_of_uid(struct user_namespace *fs_userns, kuid_t kuid)
{
	// The initial namespace maps each id to itself, so its raw value serves without a lookup. For
	// other namespaces an unmapped id comes back as (u32)-1, which make_vfsuid tests for.
	return fs_userns == &init_user_ns ? __kuid_val(kuid) : from_kuid(fs_userns, kuid);
}

inline u32 fs_view_of_gid(struct user_namespace *fs_userns, kgid_t kgid)
{
	return fs_userns == &init_user_ns ? __kgid_val(kgid) : from_kgid(fs_userns, kgid);
}

void free_extent_arrays(struct uid_gid_map *map)
{
	// Up to this many extents are stored inside the map itself; only a larger map owns separately
	// allocated forward and reverse arrays.
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

} // namespace

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
	if (idmap == &nop_mnt_idmap)
		return VFSUIDT_INIT(kuid);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSUID;
	u32 uid = fs_view_of_uid(fs_userns, kuid);
	if (uid == (u32)-1)
		return INVALID_VFSUID;
	// With fs_userns the initial namespace and an extent taking 1000 down to 2000, kuid 1000
	// becomes vfsuid 2000, and from_vfsuid turns 2000 back into 1000.
	return vfsuid_t{map_id_down(&idmap->uid_map, uid)};
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
	if (idmap == &nop_mnt_idmap)
		return VFSGIDT_INIT(kgid);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSGID;
	u32 gid = fs_view_of_gid(fs_userns, kgid);
	if (gid == (u32)-1)
		return INVALID_VFSGID;
	return vfsgid_t{map_id_down(&idmap->gid_map, gid)};
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	if (idmap == &nop_mnt_idmap)
		return KUIDT_INIT(__vfsuid_val(vfsuid));
	if (idmap == &invalid_mnt_idmap)
		return INVALID_UID;
	// The mount's map has to be undone before the namespace's, the reverse of the order in
	// make_vfsuid.
	u32 uid = map_id_up(&idmap->uid_map, __vfsuid_val(vfsuid));
	if (uid == (u32)-1)
		return INVALID_UID;
	if (fs_userns == &init_user_ns)
		return KUIDT_INIT(uid);
	return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid)
{
	if (idmap == &nop_mnt_idmap)
		return KGIDT_INIT(__vfsgid_val(vfsgid));
	if (idmap == &invalid_mnt_idmap)
		return INVALID_GID;
	u32 gid = map_id_up(&idmap->gid_map, __vfsgid_val(vfsgid));
	if (gid == (u32)-1)
		return INVALID_GID;
	if (fs_userns == &init_user_ns)
		return KGIDT_INIT(gid);
	return make_kgid(fs_userns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid_into_kgid(vfsgid)); }

int copy_mnt_idmap(struct uid_gid_map *map_from, struct uid_gid_map *map_to)
{
	// One read decides which branch is taken, how many bytes are copied and what count is stored,
	// so the three cannot disagree. Zero means the namespace has no mapping written yet.
	u32 nr_extents = READ_ONCE(map_from->nr_extents);
	/* Pairs with the namespace's barrier before it publishes nr_extents. */
	smp_rmb();

	if (!nr_extents)
		return -EINVAL;

	if (nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		memcpy(map_to, map_from, sizeof(*map_to));
		return 0;
	}

	size_t bytes = nr_extents * sizeof(struct uid_gid_extent);
	auto *forward = (struct uid_gid_extent *)kmemdup(map_from->forward, bytes, GFP_KERNEL_ACCOUNT);
	if (!forward)
		return -ENOMEM;
	auto *reverse = (struct uid_gid_extent *)kmemdup(map_from->reverse, bytes, GFP_KERNEL_ACCOUNT);
	if (!reverse) {
		kfree(forward);
		return -ENOMEM;
	}
	// map_to is filled only once both copies exist. After a failure its nr_extents is still the
	// zero from kzalloc, so free_extent_arrays in alloc_mnt_idmap has nothing to free.
	map_to->forward = forward;
	map_to->reverse = reverse;
	map_to->nr_extents = nr_extents;
	return 0;
}

struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns)
{
	struct mnt_idmap *idmap = (struct mnt_idmap *)kzalloc(sizeof(*idmap), GFP_KERNEL_ACCOUNT);
	if (!idmap)
		return (struct mnt_idmap *)ERR_PTR(-ENOMEM);

	refcount_set(&idmap->count, 1);
	int ret = copy_mnt_idmap(&mnt_userns->uid_map, &idmap->uid_map);
	if (!ret)
		ret = copy_mnt_idmap(&mnt_userns->gid_map, &idmap->gid_map);
	if (ret) {
		/* The gid map was never filled: only the uid map can hold arrays. */
		free_extent_arrays(&idmap->uid_map);
		kfree(idmap);
		return (struct mnt_idmap *)ERR_PTR(ret);
	}
	return idmap;
}

struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap)
{
	if (!is_static_idmap(idmap))
		refcount_inc(&idmap->count);
	return idmap;
}

void free_mnt_idmap(struct mnt_idmap *idmap)
{
	free_extent_arrays(&idmap->uid_map);
	free_extent_arrays(&idmap->gid_map);
	kfree(idmap);
}

void mnt_idmap_put(struct mnt_idmap *idmap)
{
	// The static test must come first: counting down a static mapping could reach zero and pass a
	// global object to kfree.
	if (!is_static_idmap(idmap) && refcount_dec_and_test(&idmap->count))
		free_mnt_idmap(idmap);
}
