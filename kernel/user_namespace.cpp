// User namespaces and their ID maps.
//
// Every ID is stored in the kernel in the initial namespace's numbering;
// each namespace's three maps translate between the numbers its processes
// see and those global numbers. A map is written once. Readers take no
// lock: they read nr_extents first and rely on the extents having been
// stored before it. userns_state_mutex serialises map writes and changes of
// the setgroups flag.
#include <korvu/bsearch.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/nsproxy.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>

// Translates user, group and project IDs between the numbers a namespace's processes see and the
// kernel's global ones, and manages the life of the namespaces that hold these maps.
// create_user_ns makes a namespace with empty maps; each map is then filled by one accepted write
// to its /proc file, and free_user_ns tears the namespace down from a work item. A map write is
// parsed, checked and translated in a private copy before it is published to the lookup and
// listing functions. The setgroups flag is tied to the group map, so the two are judged under one
// mutex. Lookup of a task's namespace, joining and the search for an owner are reached through
// userns_operations.
static struct kmem_cache *user_ns_cachep;
static DEFINE_MUTEX(userns_state_mutex);

static struct ns_common *userns_get(struct task_struct *task);
static void userns_put(struct ns_common *ns);
static struct user_namespace *userns_owner(struct ns_common *ns);
static int userns_install(struct nsset *nsset, struct ns_common *ns);

extern "C" {

// The munged lookups return these in place of -1 for a user or group ID that the target namespace
// does not map.
int overflowuid = 65534;
int overflowgid = 65534;

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.real_ns_name = nullptr,
	.type = CL_NEW_USER_NS,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.get_parent = ns_get_owner,
};

// One extent that maps 0 to 4294967294 onto itself. 4294967295 stays out because it equals
// (u32)-1, which the lookups return for "no mapping".
#define IDENTITY_MAP                                                                                 \
	{                                                                                            \
		.extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}, .nr_extents = 1 \
	}

// The root of the namespace tree. Its NULL parent ends the walk in ns_get_owner and makes
// proc_map_write refuse its map files; its level 0 bounds the walk in in_userns.
struct user_namespace init_user_ns = {
	.uid_map = IDENTITY_MAP,
	.gid_map = IDENTITY_MAP,
	.projid_map = IDENTITY_MAP,
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {.stashed = nullptr, .ops = &userns_operations, .inum = PROC_USER_INIT_INO, .count = REFCOUNT_INIT(3)},
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
	.keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
	.user_keyring_register = nullptr,
	.keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
	.persistent_keyring_register = nullptr,
	.work = {},
	.set = nullptr,
	.sysctls = nullptr,
	.ucounts = nullptr,
	/* Start-up lowers the counts to half the thread limit once it is
	 * known; until then nothing is limited. */
	.ucount_max = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX,
		       INT_MAX, INT_MAX},
	.rlimit_max = {LONG_MAX, LONG_MAX, LONG_MAX, LONG_MAX},
	.binfmt_misc = nullptr,
};

#undef IDENTITY_MAP

} // extern "C"

// --- ID maps ---------------------------------------------------------------

struct idmap_key {
	bool map_up; /* look up by lower_first */
	u32 id;
	u32 count;
};

// Places a searched range against one extent: 0 when it lies wholly inside, -1 when either end is
// below the extent, 1 otherwise. For an extent with first 100 and count 50, last is 149: ID 120
// with count 10 gives 0, while ID 145 with count 10 ends at 154 and gives 1. A range that is only
// partly covered is thus no match.
static int cmp_map_id(const void *k, const void *e)
{
	const struct idmap_key *key = (const struct idmap_key *)k;
	const struct uid_gid_extent *el = (const struct uid_gid_extent *)e;
	u32 first = key->map_up ? el->lower_first : el->first;
	u32 last = first + el->count - 1;
	u32 id2 = key->id + key->count - 1;

	if (key->id >= first && key->id <= last && id2 >= first && id2 <= last)
		return 0;
	if (key->id < first || id2 < first)
		return -1;
	return 1;
}

/* The extent holding [id, id + count), or NULL: scanned inline, searched
 * in the sorted copy for that direction when the map is large. */
static struct uid_gid_extent *map_id_range_find(struct uid_gid_map *map, bool map_up, u32 id, u32 count)
{
	// Read once, because the same value must both choose between the inline array and the sorted
	// copies and bound the search.
	u32 extents = READ_ONCE(map->nr_extents);
	struct idmap_key key = {map_up, id, count};

	// Pairs with the smp_wmb in userns_map_write: whoever sees the new count also sees the extents
	// stored before it. Whoever still sees 0 finds no mapping.
	smp_rmb();
	if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (u32 idx = 0; idx < extents; idx++) {
			if (!cmp_map_id(&key, &map->extent[idx]))
				return &map->extent[idx];
		}
		return nullptr;
	}
	// Each copy is sorted by the field that cmp_map_id compares, forward by first and reverse by
	// lower_first. Extents of a written map do not overlap on either side, so at most one can
	// match.
	return (struct uid_gid_extent *)bsearch(&key, map_up ? map->reverse : map->forward, extents,
						 sizeof(struct uid_gid_extent), cmp_map_id);
}

extern "C" {

// Keeps the offset within the extent: with first 0, lower_first 100000 and count 65536, ID 1000
// gives 101000. The whole range must fit in one extent; two adjacent extents do not serve it
// together, and the result is then (u32)-1.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	struct uid_gid_extent *extent = map_id_range_find(map, false, id, count);

	return extent ? (id - extent->first) + extent->lower_first : (u32)-1;
}

u32 map_id_down(struct uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

// The inverse of map_id_down: with first 0 and lower_first 100000, global ID 101000 gives 1000.
// Refusing overlaps in lower_first when a map is written is what makes the answer unique.
u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	struct uid_gid_extent *extent = map_id_range_find(map, true, id, 1);

	return extent ? (id - extent->lower_first) + extent->first : (u32)-1;
}

// A number the namespace does not map yields an ID holding (uid_t)-1, not an error, so callers
// have to test the result before they rely on it.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
	return KPROJIDT_INIT(map_id_down(&ns->projid_map, projid));
}

// Gives -1 when the target namespace has no number for the global ID. Use these where an unmapped
// ID must be noticed, and the munged forms where some number has to be shown.
uid_t from_kuid(struct user_namespace *targ, kuid_t kuid) { return map_id_up(&targ->uid_map, __kuid_val(kuid)); }
gid_t from_kgid(struct user_namespace *targ, kgid_t kgid) { return map_id_up(&targ->gid_map, __kgid_val(kgid)); }
projid_t from_kprojid(struct user_namespace *targ, kprojid_t kprojid)
{
	return map_id_up(&targ->projid_map, kprojid.val);
}

// The result cannot be told apart from an ID that is really mapped to overflowuid, so it suits
// display rather than decisions.
uid_t from_kuid_munged(struct user_namespace *targ, kuid_t kuid)
{
	uid_t uid = from_kuid(targ, kuid);

	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *targ, kgid_t kgid)
{
	gid_t gid = from_kgid(targ, kgid);

	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

projid_t from_kprojid_munged(struct user_namespace *targ, kprojid_t kprojid)
{
	projid_t projid = from_kprojid(targ, kprojid);

	return projid == (projid_t)-1 ? OVERFLOW_PROJID : projid;
}

} // extern "C"

// --- Map files -------------------------------------------------------------

/* The namespace a map file shows is the sequential file's private value;
 * its reader is the caller (provisional until sequential files carry the
 * opener's credentials). */
static struct user_namespace *seq_shown_ns(struct seq_file *seq) { return (struct user_namespace *)seq->private_; }
static struct user_namespace *seq_reader_ns(struct seq_file *seq) { return current_user_ns(); }

/* The reader sees outside IDs in its own namespace, or in the parent when
 * it reads its own namespace's map. */
static struct user_namespace *map_view_ns(struct seq_file *seq)
{
	struct user_namespace *ns = seq_shown_ns(seq), *reader = seq_reader_ns(seq);

	return (reader == ns && ns->parent) ? ns->parent : reader;
}

// Only the outside start is translated for the reader. If the reader's namespace does not map it,
// map_id_up returns (u32)-1 and the column shows 4294967295.
static int map_show(struct seq_file *seq, const struct uid_gid_extent *extent, struct uid_gid_map *view_map)
{
	u32 lower = map_id_up(view_map, extent->lower_first);

	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
	return 0;
}

// The file position is an extent index. NULL ends the listing, so a map not yet written lists
// nothing. Inline maps appear in the order they were written, large ones sorted by first.
static void *m_start(struct seq_file *seq, loff_t *ppos, struct uid_gid_map *map)
{
	loff_t pos = *ppos;
	u32 extents = READ_ONCE(map->nr_extents);

	smp_rmb();
	if (pos < 0 || pos >= extents)
		return nullptr;
	if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
		return &map->extent[pos];
	return &map->forward[pos];
}

extern "C" {

int uid_m_show(struct seq_file *seq, void *v)
{
	return map_show(seq, (struct uid_gid_extent *)v, &map_view_ns(seq)->uid_map);
}

int gid_m_show(struct seq_file *seq, void *v)
{
	return map_show(seq, (struct uid_gid_extent *)v, &map_view_ns(seq)->gid_map);
}

int projid_m_show(struct seq_file *seq, void *v)
{
	return map_show(seq, (struct uid_gid_extent *)v, &map_view_ns(seq)->projid_map);
}

void *uid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_shown_ns(seq)->uid_map); }
void *gid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_shown_ns(seq)->gid_map); }
void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &seq_shown_ns(seq)->projid_map);
}

// Goes back through the start operation of the same file, so the bounds check in m_start also
// finds the end of the listing.
void *m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(*pos)++;
	return seq->op->start(seq, pos);
}

// The start functions take neither a lock nor a reference, so there is nothing to release.
void m_stop(struct seq_file *seq, void *v) {}

} // extern "C"

// Compares instead of subtracting: a 32-bit difference returned as int would have the wrong sign
// for numbers more than 2^31 apart.
static int cmp_extents_forward(const void *a, const void *b)
{
	u32 x = ((const struct uid_gid_extent *)a)->first, y = ((const struct uid_gid_extent *)b)->first;

	return x < y ? -1 : x > y ? 1 : 0;
}

static int cmp_extents_reverse(const void *a, const void *b)
{
	u32 x = ((const struct uid_gid_extent *)a)->lower_first, y = ((const struct uid_gid_extent *)b)->lower_first;

	return x < y ? -1 : x > y ? 1 : 0;
}

// Both ends are inclusive, so neighbours do not overlap: a range from 0 with count 10 ends at 9,
// and another may start at 10.
static bool ranges_overlap(u32 a, u32 n, u32 b, u32 m) { return b <= a + n - 1 && b + m - 1 >= a; }

// Both sides are checked. A shared inside number would have two outside IDs, and a shared outside
// ID would have two inside numbers, leaving one lookup direction ambiguous. The map is still
// unsorted here, so every earlier extent is compared.
static bool mappings_overlap(const struct uid_gid_map *map, const struct uid_gid_extent *extent)
{
	for (u32 idx = 0; idx < map->nr_extents; idx++) {
		const struct uid_gid_extent *prev =
			map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[idx] : &map->forward[idx];

		if (ranges_overlap(prev->first, prev->count, extent->first, extent->count) ||
		    ranges_overlap(prev->lower_first, prev->count, extent->lower_first, extent->count))
			return true;
	}
	return false;
}

/* Appends to a map being built: inline up to five extents, then into a
 * forward array with room for the maximum. */
static int insert_extent(struct uid_gid_map *map, const struct uid_gid_extent *extent)
{
	struct uid_gid_extent *dest;

	// True once for each map, when an extent arrives and the inline array is full; the extents
	// gathered so far move to the new array.
	if (map->nr_extents == UID_GID_MAP_MAX_BASE_EXTENTS) {
		auto *forward = (struct uid_gid_extent *)kmalloc_array(UID_GID_MAP_MAX_EXTENTS,
									sizeof(struct uid_gid_extent), GFP_KERNEL);

		if (!forward)
			return -ENOMEM;
		memcpy(forward, map->extent, map->nr_extents * sizeof(map->extent[0]));
		map->forward = forward;
		// free_map_arrays may run before sort_idmaps has made the reverse copy, and kfree accepts
		// NULL.
		map->reverse = nullptr;
	}
	dest = map->nr_extents < UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[map->nr_extents]
							     : &map->forward[map->nr_extents];
	*dest = *extent;
	// The count passes the inline limit only once the forward array is in place. free_map_arrays
	// relies on that: a larger count means there are arrays to free, and a failed allocation
	// leaves the count at the limit.
	map->nr_extents++;
	return 0;
}

// Gives a large map the two orders that bsearch needs; inline maps are scanned and stay as
// written. On failure the forward array remains in the map for the caller to free.
static int sort_idmaps(struct uid_gid_map *map)
{
	if (map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
		return 0;
	sort(map->forward, map->nr_extents, sizeof(struct uid_gid_extent), cmp_extents_forward, nullptr);
	map->reverse = (struct uid_gid_extent *)kmemdup_array(map->forward, map->nr_extents,
							      sizeof(struct uid_gid_extent), GFP_KERNEL);
	if (!map->reverse)
		return -ENOMEM;
	sort(map->reverse, map->nr_extents, sizeof(struct uid_gid_extent), cmp_extents_reverse, nullptr);
	return 0;
}

/* The white space that separates the numbers of a map line. */
static bool map_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

static char *skip_map_space(char *p)
{
	while (map_space(*p))
		p++;
	return p;
}

/* Reads decimal digits, keeping the low 32 bits; NULL when there are
 * none. */
static char *parse_map_number(char *p, u32 *out)
{
	u64 v = 0;
	char *start = p;

	while (*p >= '0' && *p <= '9')
		v = v * 10 + (u64)(*p++ - '0');
	*out = (u32)v;
	return p == start ? nullptr : p;
}

/* One line "first lower_first count"; false on any syntax error. */
static bool parse_map_line(char *pos, struct uid_gid_extent *extent)
{
	pos = parse_map_number(skip_map_space(pos), &extent->first);
	if (!pos || !map_space(*pos))
		return false;
	pos = parse_map_number(skip_map_space(pos), &extent->lower_first);
	if (!pos || !map_space(*pos))
		return false;
	// The third number may end the line, whereas the first two must be followed by white space.
	pos = parse_map_number(skip_map_space(pos), &extent->count);
	if (!pos || (*pos && !map_space(*pos)))
		return false;
	// Only white space may remain, so "0 1000 1 7" is refused.
	return *skip_map_space(pos) == '\0';
}

// (u32)-1 means "no mapping" and cannot start a range. The sums are cut to 32 bits: first
// 4294967290 with count 5 gives 4294967295 and passes, while count 6 gives 0 and is refused.
static bool extent_in_range(const struct uid_gid_extent *e)
{
	if (e->first == (u32)-1 || e->lower_first == (u32)-1)
		return false;
	/* count 0 and ranges that wrap or reach 0xFFFFFFFF are refused. */
	if ((u32)(e->first + e->count) <= e->first)
		return false;
	if ((u32)(e->lower_first + e->count) <= e->lower_first)
		return false;
	return true;
}

// Decides whether the opener may install this map, and must run while lower_first still holds the
// parent's numbers. It accepts an owner mapping just its own single ID, or a writer and an opener
// who both hold the set-ID capability over the parent. With no valid capability number, as for
// project IDs, the map passes.
static bool new_idmap_permitted(struct user_namespace *ns, const struct cred *opener, int cap_setid,
				struct uid_gid_map *new_map)
{
	if (cap_setid == CAP_SETUID) {
		for (u32 idx = 0; idx < new_map->nr_extents; idx++) {
			const struct uid_gid_extent *e = new_map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS
								 ? &new_map->extent[idx]
								 : &new_map->forward[idx];

			/* Mapping the parent's root is mapping a user that
			 * file capabilities trust. */
			if (e->lower_first != 0)
				continue;
			// Capabilities held inside the namespace say nothing about the parent, so for an
			// opener inside it the flag recorded at creation decides. Any other opener is asked
			// directly; security_capable returns 0 when the capability is held.
			if (opener->user_ns == ns) {
				if (!ns->parent_could_setfcap)
					return false;
			} else if (security_capable(opener, ns->parent, CAP_SETFCAP, CAP_OPT_NONE)) {
				return false;
			}
			// Overlaps have been refused, so no second extent can start at 0.
			break;
		}
	}

	// The way in without privilege. A count of one extent also means that the inline array is the
	// one in use.
	if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, opener->euid)) {
		u32 id = new_map->extent[0].lower_first;

		if (cap_setid == CAP_SETUID) {
			if (uid_eq(make_kuid(ns->parent, id), opener->euid))
				return true;
		} else if (cap_setid == CAP_SETGID) {
			// Setgroups must already be denied here. Otherwise a process could drop a
			// supplementary group that file permissions use to refuse it access.
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(make_kgid(ns->parent, id), opener->egid))
				return true;
		}
	}

	if (!cap_valid(cap_setid))
		return true;
	return ns_capable(ns->parent, cap_setid) && !security_capable(opener, ns->parent, cap_setid, CAP_OPT_NONE);
}

// Fits half-built and published maps alike; an inline map owns no memory.
static void free_map_arrays(struct uid_gid_map *map)
{
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

extern "C" {

// Builds and checks the whole map in new_map before touching the target, so a refused write leaves
// the target empty and open to another attempt. Returns count and sets *ppos to it, or returns a
// negative error.
long userns_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf, size_t count,
		      loff_t *ppos, int cap_setid, struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	struct uid_gid_map new_map = {};
	struct uid_gid_extent extent;
	char *kbuf, *pos, *next_line;
	long ret;

	// The map must arrive in one write from position 0, because the first accepted write is final.
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	kbuf = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);

	// Held from the emptiness test to the publication: of two racing writers, the second finds
	// nr_extents set and gets -EPERM.
	mutex_lock(&userns_state_mutex);
	ret = -EPERM;
	if (map->nr_extents != 0)
		goto out;
	/* Configuring a namespace needs power over it, from the opener. */
	if (cap_valid(cap_setid) && security_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
		goto out;

	ret = -EINVAL;
	for (pos = kbuf; pos; pos = next_line) {
		next_line = strchr(pos, '\n');
		// Cuts the line off in place. A newline at the very end starts no further line, so "0 1000
		// 1\n" is one extent; an empty line before another one fails to parse.
		if (next_line) {
			*next_line++ = '\0';
			if (*next_line == '\0')
				next_line = nullptr;
		}
		// The order matters: mappings_overlap computes range ends that do not wrap only for
		// extents extent_in_range has accepted.
		if (!parse_map_line(pos, &extent) || !extent_in_range(&extent) || mappings_overlap(&new_map, &extent))
			goto out;
		// This extent would be the last one allowed, so a further line is refused now. That also
		// keeps insert_extent within its array.
		if (new_map.nr_extents == UID_GID_MAP_MAX_EXTENTS - 1 && next_line)
			goto out;
		ret = insert_extent(&new_map, &extent);
		if (ret < 0)
			goto out;
		// insert_extent left 0 in ret, and the checks of the next round jump out without setting
		// an error.
		ret = -EINVAL;
	}
	if (new_map.nr_extents == 0)
		goto out;

	// Serves both the permission test and the translation loop after it.
	ret = -EPERM;
	if (!new_idmap_permitted(ns, opener, cap_setid, &new_map))
		goto out;

	/* Outside IDs are written in the parent's numbering: store them as
	 * global IDs, refusing ranges the parent does not map whole. */
	for (u32 idx = 0; idx < new_map.nr_extents; idx++) {
		struct uid_gid_extent *e = new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map.extent[idx]
												: &new_map.forward[idx];
		// If the parent maps 0 to 100000 for 65536 IDs, the line "0 1000 1" is stored with
		// lower_first 101000. This has to follow new_idmap_permitted, which judges the parent's
		// numbers, and precede sort_idmaps, whose reverse order is by global ID.
		u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);

		if (lower == (u32)-1)
			goto out;
		e->lower_first = lower;
	}

	ret = sort_idmaps(&new_map);
	if (ret < 0)
		goto out;

	if (new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
	} else {
		// The arrays now belong to the namespace until free_user_ns. ret is no longer negative
		// from here on, so the cleanup below leaves them alone.
		map->forward = new_map.forward;
		map->reverse = new_map.reverse;
	}
	// Extents or array pointers first, the count last. Without the barrier a lookup without the
	// lock could see the count and search extents that are not there yet.
	smp_wmb();
	WRITE_ONCE(map->nr_extents, new_map.nr_extents);
	*ppos = count;
	ret = count;
out:
	if (ret < 0)
		free_map_arrays(&new_map);
	mutex_unlock(&userns_state_mutex);
	kfree(kbuf);
	return ret;
}

}

/* Only the namespace's own processes and those of its parent configure
 * it; the initial namespace's maps are fixed. */
static long proc_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos, int cap_setid, struct uid_gid_map user_namespace::*map)
{
	// The parent's map is needed below to translate the outside IDs, and the initial namespace has
	// no parent.
	if (!ns->parent)
		return -EPERM;
	if (opener->user_ns != ns && opener->user_ns != ns->parent)
		return -EPERM;
	// The member pointer selects the same kind of map in the namespace and in its parent, so user
	// IDs are never translated through a group map.
	return userns_map_write(ns, opener, buf, size, ppos, cap_setid, &(ns->*map), &(ns->parent->*map));
}

extern "C" {

long proc_uid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos)
{
	return proc_map_write(ns, opener, buf, size, ppos, CAP_SETUID, &user_namespace::uid_map);
}

long proc_gid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos)
{
	return proc_map_write(ns, opener, buf, size, ppos, CAP_SETGID, &user_namespace::gid_map);
}

long proc_projid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			      size_t size, loff_t *ppos)
{
	// -1 is no valid capability, which skips the CAP_SYS_ADMIN test in userns_map_write and the
	// set-ID test in new_idmap_permitted. The syntax, overlap and parent checks still apply.
	return proc_map_write(ns, opener, buf, size, ppos, -1, &user_namespace::projid_map);
}

int proc_setgroups_show(struct seq_file *seq, void *v)
{
	unsigned long userns_flags = READ_ONCE(seq_shown_ns(seq)->flags);

	seq_printf(seq, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

// Takes "allow" or "deny", optionally followed by white space, in one write. "allow" changes no
// state: it succeeds while the flag is still set and fails with -EPERM after a denial.
long proc_setgroups_write_ns(struct user_namespace *ns, const char __user *buf, size_t count, loff_t *ppos)
{
	char kbuf[8] = {}, *pos;
	bool setgroups_allowed;
	long ret;

	// At most 7 of the 8 bytes are filled, which leaves room for the terminator.
	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = '\0';
	pos = kbuf;

	if (strncmp(pos, "allow", 5) == 0) {
		pos += 5;
		setgroups_allowed = true;
	} else if (strncmp(pos, "deny", 4) == 0) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	pos = skip_map_space(pos);
	if (*pos != '\0')
		return -EINVAL;

	ret = -EPERM;
	mutex_lock(&userns_state_mutex);
	if (setgroups_allowed) {
		/* Once denied, setgroups stays denied. */
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			goto out;
	} else {
		/* Denying after the gid map was written would take away a
		 * permission the map was granted under. */
		if (ns->gid_map.nr_extents != 0)
			goto out;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = count;
	ret = count;
out:
	mutex_unlock(&userns_state_mutex);
	return ret;
}

// An unwritten group map also means no. The mutex makes the map and the flag a consistent pair
// against a concurrent denial or map write.
bool userns_may_setgroups(const struct user_namespace *ns)
{
	bool allowed;

	mutex_lock(&userns_state_mutex);
	allowed = ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&userns_state_mutex);
	return allowed;
}

// --- Life cycle --------------------------------------------------------------

/* Gives a credential set a fresh start in a namespace: every capability
 * there and nothing carried over. */
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_ambient = CAP_EMPTY_SET;
	cred->cap_bset = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	// The old pointer is overwritten without a put, so the caller must already have dealt with its
	// reference: create_user_ns moves it to the child, userns_install drops it.
	cred->user_ns = user_ns;
}

// Creates a child of new_cred's namespace and moves new_cred into it with full capabilities there.
// On failure new_cred is unchanged and keeps its reference on the parent.
int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *ns, *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;
	struct ucounts *ucounts;
	int ret;

	// The initial namespace has level 0, so a parent at level 32 still gets a child at 33, which
	// can have none itself.
	if (parent_ns->level > 32)
		return -ENOSPC;
	// The charge is returned by fail_dec on an error, or by free_user_ns through ns->ucounts once
	// the namespace exists.
	ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;

	ret = -EPERM;
	// Full capabilities in a new namespace would let a chrooted task call chroot again and leave
	// its root.
	if (current_chrooted())
		goto fail_dec;
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		goto fail_dec;
	ret = security_create_user_ns(new_cred);
	if (ret < 0)
		goto fail_dec;

	ret = -ENOMEM;
	ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto fail_dec;
	// Must be recorded before set_cred_user_ns fills the capability sets, after which new_cred no
	// longer tells what the creator held in the parent.
	ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
	ret = proc_alloc_inum(&ns->ns.inum);
	if (ret)
		goto fail_free;
	ns->ns.ops = &userns_operations;
	refcount_set(&ns->ns.count, 1);
	/* The reference new_cred held on the parent moves to the namespace. */
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, free_user_ns);
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = INT_MAX;
	/* Until rlimit ceilings: the ceilings are unlimited, as for a creator
	 * whose limits are. */
	for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++)
		set_userns_rlimit_max(ns, (enum rlimit_type)i, ULONG_MAX);
	ns->ucounts = ucounts;

	// A child inherits a setgroups denial made before this point; a later one in the parent does
	// not reach it.
	mutex_lock(&userns_state_mutex);
	ns->flags = parent_ns->flags;
	mutex_unlock(&userns_state_mutex);

	INIT_LIST_HEAD(&ns->keyring_name_list);
	ns->user_keyring_register = nullptr;
	ns->persistent_keyring_register = nullptr;
	init_rwsem(&ns->keyring_sem);
	ret = -ENOMEM;
	if (!setup_userns_sysctls(ns))
		goto fail_inum;

	set_cred_user_ns(new_cred, ns);
	return 0;

// The labels undo the steps in reverse order, each entered with only the earlier steps done.
fail_inum:
	proc_free_inum(ns->ns.inum);
fail_free:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

// Without CL_NEW_USER_NS it returns 0 and leaves *new_cred untouched. On success the caller owns
// the credentials and must commit or put them, as ksys_unshare does.
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	struct cred *cred;
	int err;

	if (!(unshare_flags & CL_NEW_USER_NS))
		return 0;
	cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	err = create_user_ns(cred);
	if (err) {
		put_cred(cred);
		return err;
	}
	*new_cred = cred;
	return 0;
}

void free_user_ns(struct work_struct *work)
{
	struct user_namespace *parent, *ns = container_of(work, struct user_namespace, work);

	/* Each namespace holds a reference on its parent: dropping the last
	 * one of an ancestor here continues the walk instead of recursing. */
	do {
		// Saved because ns is freed before the charge is returned.
		struct ucounts *ucounts = ns->ucounts;

		parent = ns->parent;
		free_map_arrays(&ns->gid_map);
		free_map_arrays(&ns->uid_map);
		free_map_arrays(&ns->projid_map);
		kfree(ns->binfmt_misc);
		retire_userns_sysctls(ns);
		key_free_user_ns(ns);
		proc_free_inum(ns->ns.inum);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (refcount_dec_and_test(&parent->ns.count));
}

// The teardown is only queued, so whoever drops the last reference does not run it in its own
// context.
void __put_user_ns(struct user_namespace *ns) { schedule_work(&ns->work); }

// Climbs from child to the ancestor's level and compares there; a namespace counts as inside
// itself. If child is already at a higher place in the tree, the loop does not run and the answer
// is false.
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns;

	for (ns = child; ns->level > ancestor->level; ns = ns->parent)
		;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *target_ns) { return in_userns(target_ns, current_user_ns()); }

// Returns a new reference to the owner, provided the caller's namespace is that owner or one of
// its ancestors; otherwise -EPERM, so a task cannot reach namespaces outside its own subtree. For
// a user namespace the owner is its parent, so the initial one gives NULL and -EPERM at once.
struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner, *p;

	owner = p = ns->ops->owner(ns);
	for (;;) {
		if (!p)
			return (struct ns_common *)ERR_PTR(-EPERM);
		if (p == my_user_ns)
			break;
		p = p->parent;
	}
	return &get_user_ns(owner)->ns;
}

// A second run keeps the existing cache.
int user_namespaces_init(void)
{
	if (!user_ns_cachep)
		user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 8,
						   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
subsys_initcall(user_namespaces_init);

} // extern "C"

static struct user_namespace *to_user_ns(struct ns_common *ns) { return container_of(ns, struct user_namespace, ns); }

static struct ns_common *userns_get(struct task_struct *task)
{
	struct user_namespace *user_ns;

	// Keeps the other task's credentials from being freed until the reference on their namespace
	// is taken.
	rcu_read_lock();
	user_ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return user_ns ? &user_ns->ns : nullptr;
}

static void userns_put(struct ns_common *ns) { put_user_ns(to_user_ns(ns)); }

static struct user_namespace *userns_owner(struct ns_common *ns) { return to_user_ns(ns)->parent; }

/* Joining a user namespace through setns: not the caller's own (no
 * regaining capabilities by re-entering), only from a single-threaded
 * process with its own file-system context, and only with the target's
 * administrator capability. */
static int userns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);
	struct cred *cred;

	if (user_ns == current_user_ns())
		return -EINVAL;
	if (!thread_group_empty(current))
		return -EINVAL;
	if (current->fs->users != 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cred = nsset->cred;
	if (!cred || !(nsset->flags & CL_NEW_USER_NS))
		return -EINVAL;
	// The set gives up its reference on the old namespace before set_cred_user_ns overwrites the
	// pointer, and gets one of its own on the target.
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	if (set_cred_ucounts(cred) < 0)
		return -EINVAL;
	return 0;
}

// --- The files of /proc/PID that show and set the maps ----------------------

/* The namespace configured is the one the file was opened on; the
 * credentials judged are the opener's, so that a descriptor handed to a
 * more privileged writer grants nothing. */
static struct user_namespace *file_shown_ns(struct file *file)
{
	return seq_shown_ns((struct seq_file *)file->private_data);
}

extern "C" {

// The three tables differ only in start and show; m_next finds the matching start through seq->op.
const struct seq_operations proc_uid_seq_operations = {
	.start = uid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = uid_m_show,
};

const struct seq_operations proc_gid_seq_operations = {
	.start = gid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = gid_m_show,
};

const struct seq_operations proc_projid_seq_operations = {
	.start = projid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = projid_m_show,
};

ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_uid_map_write_ns(file_shown_ns(file), file->f_cred, buf, size, ppos);
}

ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_gid_map_write_ns(file_shown_ns(file), file->f_cred, buf, size, ppos);
}

ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_projid_map_write_ns(file_shown_ns(file), file->f_cred, buf, size, ppos);
}

ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return proc_setgroups_write_ns(file_shown_ns(file), buf, count, ppos);
}

} // extern "C"
