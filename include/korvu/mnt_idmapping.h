/* Id-mapped mounts: ownership as seen through a mount.
 *
 * Kernel ids (kuid_t/kgid_t) are what inodes and credentials hold; vfs ids
 * (vfsuid_t/vfsgid_t) are kernel ids as seen through a mount's mapping.
 * The two kinds are distinct types so that one cannot be stored where the
 * other belongs without an explicit conversion. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

typedef struct {
	uid_t val;
} vfsuid_t;

typedef struct {
	gid_t val;
} vfsgid_t;

#define VFSUIDT_INIT(v) (vfsuid_t{(uid_t)__kuid_val(v)})
#define VFSGIDT_INIT(v) (vfsgid_t{(gid_t)__kgid_val(v)})
#define INVALID_VFSUID (vfsuid_t{(uid_t)-1})
#define INVALID_VFSGID (vfsgid_t{(gid_t)-1})

/* A mount's id mapping: copied from a user namespace, then immutable. */
struct mnt_idmap {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	refcount_t count;
};

extern struct mnt_idmap nop_mnt_idmap;
extern struct mnt_idmap invalid_mnt_idmap;

static inline uid_t __vfsuid_val(vfsuid_t uid) { return uid.val; }
static inline gid_t __vfsgid_val(vfsgid_t gid) { return gid.val; }
static inline bool vfsuid_valid(vfsuid_t uid) { return __vfsuid_val(uid) != (uid_t)-1; }
static inline bool vfsgid_valid(vfsgid_t gid) { return __vfsgid_val(gid) != (gid_t)-1; }
static inline bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
static inline bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }
static inline bool vfsuid_eq_kuid(vfsuid_t v, kuid_t k) { return vfsuid_valid(v) && v.val == __kuid_val(k); }
static inline bool vfsgid_eq_kgid(vfsgid_t v, kgid_t k) { return vfsgid_valid(v) && v.val == __kgid_val(k); }
/* A vfs id read as a kernel id, for comparison with credentials. */
static inline kuid_t vfsuid_into_kuid(vfsuid_t v) { return KUIDT_INIT(v.val); }
static inline kgid_t vfsgid_into_kgid(vfsgid_t v) { return KGIDT_INIT(v.val); }

extern "C" {
vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns);
int copy_mnt_idmap(struct uid_gid_map *map_from, struct uid_gid_map *map_to);
struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap);
void mnt_idmap_put(struct mnt_idmap *idmap);
void free_mnt_idmap(struct mnt_idmap *idmap);
}

/* Whether a vfs id maps back into the file system's namespace. */
static inline bool vfsuid_has_fsmapping(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	return uid_valid(from_vfsuid(idmap, fs_userns, vfsuid));
}
