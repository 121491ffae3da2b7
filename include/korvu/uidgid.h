/* User, group and project IDs as the kernel stores them: one global
 * numbering, that of the initial user namespace. IDs as a process sees
 * them are translated through its user namespace's maps at the boundary
 * (make_kuid on the way in, from_kuid on the way out). */
#pragma once

#include <korvu/types.h>

struct user_namespace;

typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int projid_t;

typedef struct {
	uid_t val;
} kuid_t;

typedef struct {
	gid_t val;
} kgid_t;

typedef struct {
	projid_t val;
} kprojid_t;

#define KUIDT_INIT(v) (kuid_t{(uid_t)(v)})
#define KGIDT_INIT(v) (kgid_t{(gid_t)(v)})
#define KPROJIDT_INIT(v) (kprojid_t{(projid_t)(v)})

#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(-1)
#define INVALID_GID KGIDT_INIT(-1)
#define INVALID_PROJID KPROJIDT_INIT(-1)

/* The project ID that unmapped project IDs read as. */
#define OVERFLOW_PROJID 65534

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }

static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool projid_eq(kprojid_t a, kprojid_t b) { return a.val == b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool uid_lte(kuid_t a, kuid_t b) { return a.val <= b.val; }
static inline bool uid_gte(kuid_t a, kuid_t b) { return a.val >= b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }
static inline bool projid_valid(kprojid_t p) { return !projid_eq(p, INVALID_PROJID); }

struct uid_gid_map;

extern "C" {
extern int overflowuid;
extern int overflowgid;

u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_up(struct uid_gid_map *map, u32 id);

kuid_t make_kuid(struct user_namespace *from, uid_t uid);
kgid_t make_kgid(struct user_namespace *from, gid_t gid);
kprojid_t make_kprojid(struct user_namespace *from, projid_t projid);
uid_t from_kuid(struct user_namespace *to, kuid_t uid);
gid_t from_kgid(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid(struct user_namespace *to, kprojid_t projid);
uid_t from_kuid_munged(struct user_namespace *to, kuid_t uid);
gid_t from_kgid_munged(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t projid);
}

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (uid_t)-1; }
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (gid_t)-1; }
