// The access monitor's sysfs tree, /sys/kernel/mm/vazad/admin/kdamonds:
// monitoring threads, each with one context of intervals, targets with
// their initial regions, and schemes (action, access pattern, quotas with
// weights and goals, watermarks, filters, statistics). The directories
// only hold what the user wrote; "on" and "commit" build a fresh core
// context from them, and the query commands copy results of the running
// context back, inside the monitoring thread's callbacks.
//
// vazad_sysfs_lock covers the tree, the one pending command and the
// thread-side handling; file handlers and the thread only try it, so that
// "off" (which waits for the thread) cannot deadlock with the thread. It
// is taken before any context's kdamond_lock. Value files are written
// without it: they matter only at the next build.
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/vazad.h>

#include "memcontrol-internal.h"

// Turns a directory tree of plain values into core monitoring contexts and brings results back.
// The directories come from a few templates and macros: writing a count file rebuilds an array of
// child directories, and value files write straight into the records. A write to the state file
// either builds and starts a context, stops it, or puts a command into the single request slot and
// waits. The monitoring thread picks that command up in its callbacks, works on the directories
// under the mutex and clears the slot. An update of tried regions spans several callbacks, during
// which the thread keeps the mutex.
static DEFINE_MUTEX(vazad_sysfs_lock);

/* ---- value files: one show and store for every plain number ---- */

enum vz_kind : unsigned char { VZ_UL, VZ_UINT, VZ_INT, VZ_BOOL };

// Describes one number file by the byte offset and type of its field, so that one pair of
// functions serves all records. The offset is counted from the kobject, which requires the kobject
// to be the first member of the record.
struct vz_attr {
	struct kobj_attribute ka;
	unsigned short off;
	enum vz_kind kind;
};

static ssize_t vz_show(struct kobject *kobj, struct kobj_attribute *a, char *buf)
{
	const struct vz_attr *va = container_of(a, struct vz_attr, ka);
	// The kobject's address is also the record's address, so adding the offset gives the field.
	const char *field = (const char *)kobj + va->off;

	switch (va->kind) {
	case VZ_UL:
		return sysfs_emit(buf, "%lu\n", *(const unsigned long *)field);
	case VZ_UINT:
		return sysfs_emit(buf, "%u\n", *(const unsigned int *)field);
	case VZ_INT:
		return sysfs_emit(buf, "%d\n", *(const int *)field);
	case VZ_BOOL:
		return sysfs_emit(buf, "%c\n", *(const bool *)field ? 'Y' : 'N');
	}
	return -EINVAL;
}

// Parses straight into the field. The kstrto functions store a result only on success, so a bad
// write leaves the old value. Base 0 accepts decimal as well as 0x numbers.
static ssize_t vz_store(struct kobject *kobj, struct kobj_attribute *a, const char *buf, size_t count)
{
	const struct vz_attr *va = container_of(a, struct vz_attr, ka);
	char *field = (char *)kobj + va->off;
	int err;

	switch (va->kind) {
	case VZ_UL:
		err = kstrtoul(buf, 0, (unsigned long *)field);
		break;
	case VZ_UINT:
		err = kstrtouint(buf, 0, (unsigned int *)field);
		break;
	case VZ_INT:
		err = kstrtoint(buf, 0, (int *)field);
		break;
	case VZ_BOOL:
		err = kstrtobool(buf, (bool *)field);
		break;
	default:
		err = -EINVAL;
	}
	return err ? err : (ssize_t)count;
}

// The field and the file name are separate arguments because the field may be nested, as
// addr_range.start is. A mode without the owner's write bit gets no store function.
#define VZ_ATTR(rec, _field, _fname, _kind, _mode)                                                     \
	static struct vz_attr vz_##rec##_##_fname = {                                                   \
		.ka = {.attr = {.name = #_fname, .mode = (umode_t)(_mode)},                             \
		       .show = vz_show,                                                                 \
		       .store = ((_mode) & 0200) ? vz_store : nullptr},                                 \
		.off = (unsigned short)offsetof(struct rec, _field),                                    \
		.kind = _kind}
#define VZ_RW(rec, field, fname, kind) VZ_ATTR(rec, field, fname, kind, 0600)
#define VZ_RO(rec, field, fname, kind) VZ_ATTR(rec, field, fname, kind, 0400)

// Freeing the kobject pointer frees the whole record, again because the kobject comes first.
static void vz_release(struct kobject *kobj) { kfree(kobj); }

/* Every record embeds its kobject first, so the release frees the record. */
#define VZ_KTYPE(rec, ...)                                                               \
	static struct attribute *rec##_attrs[] = {__VA_ARGS__ __VA_OPT__(, ) nullptr};  \
	static const struct attribute_group rec##_group = {.attrs = rec##_attrs};        \
	static const struct attribute_group *rec##_groups[] = {&rec##_group, nullptr}; \
	static const struct kobj_type rec##_ktype = {                                    \
		.release = vz_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = rec##_groups}

/* Makes a zeroed record as a directory of parent named by fmt. */
template <typename T> static T *vz_mk(const struct kobj_type *ktype, struct kobject *parent, const char *name,
				      int idx = -1)
{
	// The zeroed memory matters: the rm_dirs functions take a null child pointer to mean that the
	// child was not created.
	T *rec = (T *)kzalloc(sizeof(T), GFP_KERNEL);
	int err;

	if (!rec)
		return (T *)ERR_PTR(-ENOMEM);
	if (idx >= 0)
		err = kobject_init_and_add(&rec->kobj, ktype, parent, "%d", idx);
	else
		err = kobject_init_and_add(&rec->kobj, ktype, parent, "%s", name ? name : "");
	if (err) {
		// After kobject_init_and_add the record belongs to its reference count even when the call
		// failed, so it is dropped with a put, which runs the release function, and not with
		// kfree.
		kobject_put(&rec->kobj);
		return (T *)ERR_PTR(err);
	}
	return rec;
}

// Accepts null. The directory disappears at the del; the memory goes when the last reference is
// dropped, which may be later if someone else still holds one.
template <typename T> static void vz_rm(T *rec)
{
	if (!rec)
		return;
	kobject_del(&rec->kobj);
	kobject_put(&rec->kobj);
}

/* An array directory: nr children named "0".."nr-1". */
template <typename T> struct vz_array {
	T **arr;
	// Counts only finished children, so entries below nr are valid pointers even while the array
	// is being filled.
	int nr;
};

// Leaves an empty array that can be filled again, and does nothing harmful on one that is already
// empty or still zeroed.
template <typename T> static void vz_array_rm(struct vz_array<T> *a)
{
	for (int i = 0; i < a->nr; i++)
		T::rm_dirs(a->arr[i]);
	kfree(a->arr);
	a->arr = nullptr;
	a->nr = 0;
}

/* Rebuilds the array with n children; on failure it ends empty. */
template <typename T> static int vz_array_set(struct vz_array<T> *a, struct kobject *parent, int n)
{
	// The old children go first in any case, so writing the same count again replaces them with
	// fresh directories holding default values.
	vz_array_rm(a);
	if (!n)
		return 0;
	// The count comes from the user, so a failed huge allocation is an ordinary error and should
	// not log a warning.
	a->arr = (T **)kmalloc_array(n, sizeof(T *), GFP_KERNEL | __GFP_NOWARN);
	if (!a->arr)
		return -ENOMEM;
	for (int i = 0; i < n; i++) {
		T *child = T::mk(parent, i);

		// The array holds the children made so far: if child 3 fails, nr is 3 and children 0 to 2
		// are removed.
		if (IS_ERR(child)) {
			vz_array_rm(a);
			return (int)PTR_ERR(child);
		}
		a->arr[i] = child;
		a->nr++;
	}
	return 0;
}

// Zero is a valid count and empties the array; negative numbers are refused before they can reach
// the allocation.
static int vz_parse_count(const char *buf, int *n)
{
	int err = kstrtoint(buf, 0, n);

	if (err)
		return err;
	return *n < 0 ? -EINVAL : 0;
}

/* A count file of an array member `arr` of record rec. */
#define VZ_COUNT(rec, member, fname, extra_check)                                                          \
	static ssize_t rec##_##fname##_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)   \
	{                                                                                                   \
		return sysfs_emit(buf, "%d\n", container_of(kobj, struct rec, kobj)->member.nr);            \
	}                                                                                                   \
	static ssize_t rec##_##fname##_store(struct kobject *kobj, struct kobj_attribute *attr,            \
					     const char *buf, size_t count)                                 \
	{                                                                                                   \
		struct rec *r = container_of(kobj, struct rec, kobj);                                       \
		int n, err = vz_parse_count(buf, &n);                                                       \
		if (err)                                                                                    \
			return err;                                                                         \
		if (!mutex_trylock(&vazad_sysfs_lock))                                                      \
			return -EBUSY;                                                                      \
		err = extra_check;                                                                          \
		if (!err)                                                                                   \
			err = vz_array_set(&r->member, &r->kobj, n);                                        \
		mutex_unlock(&vazad_sysfs_lock);                                                            \
		return err ? err : (ssize_t)count;                                                          \
	}                                                                                                   \
	static struct kobj_attribute rec##_##fname##_attr = __ATTR(fname, 0600, rec##_##fname##_show,      \
								   rec##_##fname##_store)

/* ---- the range directory ---- */

struct vazad_sysfs_ul_range {
	struct kobject kobj;
	unsigned long min;
	unsigned long max;
};
VZ_RW(vazad_sysfs_ul_range, min, min, VZ_UL);
VZ_RW(vazad_sysfs_ul_range, max, max, VZ_UL);
VZ_KTYPE(vazad_sysfs_ul_range, &vz_vazad_sysfs_ul_range_min.ka.attr, &vz_vazad_sysfs_ul_range_max.ka.attr);

// Passes an error pointer through unchanged, so callers test the result with IS_ERR and not for
// null.
static struct vazad_sysfs_ul_range *vz_mk_range(struct kobject *parent, const char *name, unsigned long min,
						unsigned long max)
{
	auto *r = vz_mk<vazad_sysfs_ul_range>(&vazad_sysfs_ul_range_ktype, parent, name);

	if (!IS_ERR(r)) {
		r->min = min;
		r->max = max;
	}
	return r;
}

/* ---- schemes ---- */

static const char *const vazad_sysfs_damos_action_strs[] = {
	"willneed", "cold", "pageout", "hugepage", "nohugepage", "lru_prio", "lru_deprio", "migrate_hot", "migrate_cold",
	"stat",
};
// The position of a word is stored as the enum value, here and in the neighbouring tables, so the
// order of the words must follow the enum. Inserting a word in the middle changes the meaning of
// those after it.
static const char *const vazad_sysfs_scheme_filter_type_strs[] = {"anon", "memcg", "young", "addr", "target"};
static const char *const vazad_sysfs_wmark_metric_strs[] = {"none", "free_mem_rate"};
static const char *const damos_sysfs_quota_goal_metric_strs[] = {"user_input", "some_mem_psi_us"};
static const char *const vazad_sysfs_ops_strs[] = {"vaddr", "fvaddr", "paddr"};

/* The index of the word in buf (one trailing newline ignored), or -EINVAL. */
static int vz_word(const char *buf, const char *const *words, int nr)
{
	// The lengths must agree before the text is compared, so neither a prefix nor a longer word
	// matches. For the action table "cold" with a newline gives 1, and "col" gives -EINVAL.
	size_t len = strlen(buf);

	if (len && buf[len - 1] == '\n')
		len--;
	for (int i = 0; i < nr; i++)
		if (strlen(words[i]) == len && !strncmp(buf, words[i], len))
			return i;
	return -EINVAL;
}

// Show uses the stored value as an index into the table, and store puts in only indexes that
// vz_word found there. An unknown word leaves the field as it was.
#define VZ_WORD(rec, field, fname, table)                                                                \
	static ssize_t rec##_##fname##_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf) \
	{                                                                                                 \
		return sysfs_emit(buf, "%s\n", table[container_of(kobj, struct rec, kobj)->field]);       \
	}                                                                                                 \
	static ssize_t rec##_##fname##_store(struct kobject *kobj, struct kobj_attribute *attr,          \
					     const char *buf, size_t count)                               \
	{                                                                                                 \
		int i = vz_word(buf, table, ARRAY_SIZE(table));                                           \
		if (i < 0)                                                                                \
			return i;                                                                         \
		container_of(kobj, struct rec, kobj)->field = (decltype(rec::field))i;                     \
		return (ssize_t)count;                                                                    \
	}                                                                                                 \
	static struct kobj_attribute rec##_##fname##_attr = __ATTR(fname, 0600, rec##_##fname##_show,    \
								   rec##_##fname##_store)

// Values for one tuning goal. A target_value of zero, as in a new directory, makes the build skip
// the goal.
struct damos_sysfs_quota_goal {
	struct kobject kobj;
	enum damos_quota_goal_metric metric;
	unsigned long target_value;
	// Used only with the user_input metric; for the other one the core measures the value itself.
	unsigned long current_value;

	static damos_sysfs_quota_goal *mk(struct kobject *parent, int idx);
	static void rm_dirs(damos_sysfs_quota_goal *g) { vz_rm(g); }
};
VZ_WORD(damos_sysfs_quota_goal, metric, target_metric, damos_sysfs_quota_goal_metric_strs);
VZ_RW(damos_sysfs_quota_goal, target_value, target_value, VZ_UL);
VZ_RW(damos_sysfs_quota_goal, current_value, current_value, VZ_UL);
VZ_KTYPE(damos_sysfs_quota_goal, &damos_sysfs_quota_goal_target_metric_attr.attr,
	 &vz_damos_sysfs_quota_goal_target_value.ka.attr, &vz_damos_sysfs_quota_goal_current_value.ka.attr);
// Defined out of line because the ktype it needs exists only after the attribute macros, which in
// turn need the complete record type.
damos_sysfs_quota_goal *damos_sysfs_quota_goal::mk(struct kobject *parent, int idx)
{
	return vz_mk<damos_sysfs_quota_goal>(&damos_sysfs_quota_goal_ktype, parent, nullptr, idx);
}

struct damos_sysfs_quota_goals {
	struct kobject kobj;
	struct vz_array<damos_sysfs_quota_goal> goals;
};
// The last argument is an extra check that runs under the lock; 0 means there is none.
VZ_COUNT(damos_sysfs_quota_goals, goals, nr_goals, 0);
VZ_KTYPE(damos_sysfs_quota_goals, &damos_sysfs_quota_goals_nr_goals_attr.attr);

// Relative weights that are copied into the core quota as they stand; no sum is enforced here.
struct vazad_sysfs_weights {
	struct kobject kobj;
	unsigned int sz;
	unsigned int nr_accesses;
	unsigned int age;
};
VZ_RW(vazad_sysfs_weights, sz, sz_permil, VZ_UINT);
VZ_RW(vazad_sysfs_weights, nr_accesses, nr_accesses_permil, VZ_UINT);
VZ_RW(vazad_sysfs_weights, age, age_permil, VZ_UINT);
VZ_KTYPE(vazad_sysfs_weights, &vz_vazad_sysfs_weights_sz_permil.ka.attr,
	 &vz_vazad_sysfs_weights_nr_accesses_permil.ka.attr, &vz_vazad_sysfs_weights_age_permil.ka.attr);

struct vazad_sysfs_quotas {
	struct kobject kobj;
	struct vazad_sysfs_weights *weights;
	struct damos_sysfs_quota_goals *goals;
	unsigned long ms;
	unsigned long sz;
	unsigned long reset_interval_ms;
	// A result, not a setting: it is filled by the command update_schemes_effective_quotas and
	// keeps that value until the next such command.
	unsigned long effective_sz;
};
VZ_RW(vazad_sysfs_quotas, ms, ms, VZ_UL);
VZ_RW(vazad_sysfs_quotas, sz, bytes, VZ_UL);
VZ_RW(vazad_sysfs_quotas, reset_interval_ms, reset_interval_ms, VZ_UL);
VZ_RO(vazad_sysfs_quotas, effective_sz, effective_bytes, VZ_UL);
VZ_KTYPE(vazad_sysfs_quotas, &vz_vazad_sysfs_quotas_ms.ka.attr, &vz_vazad_sysfs_quotas_bytes.ka.attr,
	 &vz_vazad_sysfs_quotas_reset_interval_ms.ka.attr, &vz_vazad_sysfs_quotas_effective_bytes.ka.attr);

// A zeroed record shows "none" as its metric, and the limits below matter only for a metric that
// the core evaluates.
struct vazad_sysfs_watermarks {
	struct kobject kobj;
	enum damos_wmark_metric metric;
	unsigned long interval_us;
	unsigned long high;
	unsigned long mid;
	unsigned long low;
};
VZ_WORD(vazad_sysfs_watermarks, metric, metric, vazad_sysfs_wmark_metric_strs);
VZ_RW(vazad_sysfs_watermarks, interval_us, interval_us, VZ_UL);
VZ_RW(vazad_sysfs_watermarks, high, high, VZ_UL);
VZ_RW(vazad_sysfs_watermarks, mid, mid, VZ_UL);
VZ_RW(vazad_sysfs_watermarks, low, low, VZ_UL);
VZ_KTYPE(vazad_sysfs_watermarks, &vazad_sysfs_watermarks_metric_attr.attr,
	 &vz_vazad_sysfs_watermarks_interval_us.ka.attr, &vz_vazad_sysfs_watermarks_high.ka.attr,
	 &vz_vazad_sysfs_watermarks_mid.ka.attr, &vz_vazad_sysfs_watermarks_low.ka.attr);

// Holds the arguments for all filter types side by side; only those belonging to the chosen type
// are read when the core filter is built.
struct vazad_sysfs_scheme_filter {
	struct kobject kobj;
	enum damos_filter_type type;
	bool matching;
	// Owned by this record and replaced as a whole under vazad_sysfs_lock. Null until the first
	// write.
	char *memcg_path;
	struct vazad_addr_range addr_range;
	int target_idx;

	static vazad_sysfs_scheme_filter *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_scheme_filter *f) { vz_rm(f); }
};
VZ_WORD(vazad_sysfs_scheme_filter, type, type, vazad_sysfs_scheme_filter_type_strs);
VZ_RW(vazad_sysfs_scheme_filter, matching, matching, VZ_BOOL);
VZ_RW(vazad_sysfs_scheme_filter, addr_range.start, addr_start, VZ_UL);
VZ_RW(vazad_sysfs_scheme_filter, addr_range.end, addr_end, VZ_UL);
VZ_RW(vazad_sysfs_scheme_filter, target_idx, vazad_target_idx, VZ_INT);

static ssize_t memcg_path_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	auto *f = container_of(kobj, struct vazad_sysfs_scheme_filter, kobj);

	// The lock is needed here, unlike for plain numbers, because a concurrent store frees the
	// string being printed.
	if (!mutex_trylock(&vazad_sysfs_lock))
		return -EBUSY;
	ssize_t len = sysfs_emit(buf, "%s\n", f->memcg_path ? f->memcg_path : "");

	mutex_unlock(&vazad_sysfs_lock);
	return len;
}

static ssize_t memcg_path_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	auto *f = container_of(kobj, struct vazad_sysfs_scheme_filter, kobj);
	// One byte more than the input for the terminator. The allocation happens before the lock is
	// taken, and the new string is freed again if the lock is busy. A trailing newline is kept and
	// ignored later, when the path is looked up.
	char *path = (char *)kmalloc(count + 1, GFP_KERNEL);

	if (!path)
		return -ENOMEM;
	strscpy(path, buf, count + 1);
	if (!mutex_trylock(&vazad_sysfs_lock)) {
		kfree(path);
		return -EBUSY;
	}
	kfree(f->memcg_path);
	f->memcg_path = path;
	mutex_unlock(&vazad_sysfs_lock);
	return (ssize_t)count;
}
static struct kobj_attribute memcg_path_attr = __ATTR(memcg_path, 0600, memcg_path_show, memcg_path_store);

// The generic release would lose the path string, so this record has its own and spells out its
// ktype instead of using VZ_KTYPE.
static void vazad_sysfs_scheme_filter_release(struct kobject *kobj)
{
	auto *f = container_of(kobj, struct vazad_sysfs_scheme_filter, kobj);

	kfree(f->memcg_path);
	kfree(f);
}
static struct attribute *vazad_sysfs_scheme_filter_attrs[] = {
	&vazad_sysfs_scheme_filter_type_attr.attr,
	&vz_vazad_sysfs_scheme_filter_matching.ka.attr,
	&memcg_path_attr.attr,
	&vz_vazad_sysfs_scheme_filter_addr_start.ka.attr,
	&vz_vazad_sysfs_scheme_filter_addr_end.ka.attr,
	&vz_vazad_sysfs_scheme_filter_vazad_target_idx.ka.attr,
	nullptr,
};
static const struct attribute_group vazad_sysfs_scheme_filter_group = {.attrs = vazad_sysfs_scheme_filter_attrs};
static const struct attribute_group *vazad_sysfs_scheme_filter_groups[] = {&vazad_sysfs_scheme_filter_group,
									   nullptr};
static const struct kobj_type vazad_sysfs_scheme_filter_ktype = {.release = vazad_sysfs_scheme_filter_release,
								  .sysfs_ops = &kobj_sysfs_ops,
								  .default_groups = vazad_sysfs_scheme_filter_groups};
vazad_sysfs_scheme_filter *vazad_sysfs_scheme_filter::mk(struct kobject *parent, int idx)
{
	return vz_mk<vazad_sysfs_scheme_filter>(&vazad_sysfs_scheme_filter_ktype, parent, nullptr, idx);
}

struct vazad_sysfs_scheme_filters {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_scheme_filter> filters;
};
VZ_COUNT(vazad_sysfs_scheme_filters, filters, nr_filters, 0);
VZ_KTYPE(vazad_sysfs_scheme_filters, &vazad_sysfs_scheme_filters_nr_filters_attr.attr);

// A copy of the scheme's counters as of the last update_schemes_stats command; it does not move by
// itself.
struct vazad_sysfs_stats {
	struct kobject kobj;
	unsigned long nr_tried;
	unsigned long sz_tried;
	unsigned long nr_applied;
	unsigned long sz_applied;
	unsigned long qt_exceeds;
};
VZ_RO(vazad_sysfs_stats, nr_tried, nr_tried, VZ_UL);
VZ_RO(vazad_sysfs_stats, sz_tried, sz_tried, VZ_UL);
VZ_RO(vazad_sysfs_stats, nr_applied, nr_applied, VZ_UL);
VZ_RO(vazad_sysfs_stats, sz_applied, sz_applied, VZ_UL);
VZ_RO(vazad_sysfs_stats, qt_exceeds, qt_exceeds, VZ_UL);
VZ_KTYPE(vazad_sysfs_stats, &vz_vazad_sysfs_stats_nr_tried.ka.attr, &vz_vazad_sysfs_stats_sz_tried.ka.attr,
	 &vz_vazad_sysfs_stats_nr_applied.ka.attr, &vz_vazad_sysfs_stats_sz_applied.ka.attr,
	 &vz_vazad_sysfs_stats_qt_exceeds.ka.attr);

// Parent of the numbered region directories that a tried-regions update creates. They are kept on
// a list and not in a vz_array because their number is not known beforehand.
struct vazad_sysfs_scheme_regions {
	struct kobject kobj;
	struct list_head regions_list;
	int nr_regions;
	// Summed for each tried region, also when no directory is made for it.
	unsigned long total_bytes;
};
VZ_RO(vazad_sysfs_scheme_regions, total_bytes, total_bytes, VZ_UL);
VZ_KTYPE(vazad_sysfs_scheme_regions, &vz_vazad_sysfs_scheme_regions_total_bytes.ka.attr);

struct vazad_sysfs_access_pattern {
	struct kobject kobj;
	struct vazad_sysfs_ul_range *sz;
	struct vazad_sysfs_ul_range *nr_accesses;
	struct vazad_sysfs_ul_range *age;
};
VZ_KTYPE(vazad_sysfs_access_pattern);

// One scheme as the user wrote it. The child pointers are set once in mk, and code that builds a
// core scheme relies on all of them being there.
struct vazad_sysfs_scheme {
	struct kobject kobj;
	enum damos_action action;
	struct vazad_sysfs_access_pattern *access_pattern;
	unsigned long apply_interval_us;
	struct vazad_sysfs_quotas *quotas;
	struct vazad_sysfs_watermarks *watermarks;
	struct vazad_sysfs_scheme_filters *filters;
	struct vazad_sysfs_stats *stats;
	struct vazad_sysfs_scheme_regions *tried_regions;
	int target_nid;

	static vazad_sysfs_scheme *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_scheme *s);
};
VZ_WORD(vazad_sysfs_scheme, action, action, vazad_sysfs_damos_action_strs);
VZ_RW(vazad_sysfs_scheme, apply_interval_us, apply_interval_us, VZ_UL);
VZ_RW(vazad_sysfs_scheme, target_nid, target_nid, VZ_INT);
VZ_KTYPE(vazad_sysfs_scheme, &vazad_sysfs_scheme_action_attr.attr, &vz_vazad_sysfs_scheme_apply_interval_us.ka.attr,
	 &vz_vazad_sysfs_scheme_target_nid.ka.attr);

// Removes children before their parents and accepts null at each level, so mk can also use it on a
// scheme that was only partly built.
void vazad_sysfs_scheme::rm_dirs(vazad_sysfs_scheme *s)
{
	if (s->access_pattern) {
		vz_rm(s->access_pattern->sz);
		vz_rm(s->access_pattern->nr_accesses);
		vz_rm(s->access_pattern->age);
		vz_rm(s->access_pattern);
	}
	if (s->quotas) {
		vz_rm(s->quotas->weights);
		// The numbered goals have to go before the directory that contains them.
		if (s->quotas->goals) {
			vz_array_rm(&s->quotas->goals->goals);
			vz_rm(s->quotas->goals);
		}
		vz_rm(s->quotas);
	}
	vz_rm(s->watermarks);
	if (s->filters) {
		vz_array_rm(&s->filters->filters);
		vz_rm(s->filters);
	}
	vz_rm(s->stats);
	vz_rm(s->tried_regions);
	vz_rm(s);
}

/* Creates a child directory or leaves the error in err. */
template <typename T> static T *vz_child(int *err, const struct kobj_type *ktype, struct kobject *parent,
					 const char *name)
{
	// Once err is set, later calls do nothing and return null. That lets a caller create a row of
	// children and check err once at the end, as long as it checks before using a child as a
	// parent.
	if (*err)
		return nullptr;
	T *c = vz_mk<T>(ktype, parent, name);

	if (IS_ERR(c)) {
		*err = (int)PTR_ERR(c);
		return nullptr;
	}
	return c;
}

// The same rule for err as in vz_child, for a range with its starting values.
static struct vazad_sysfs_ul_range *vz_child_range(int *err, struct kobject *parent, const char *name,
						   unsigned long min, unsigned long max)
{
	if (*err)
		return nullptr;
	auto *r = vz_mk_range(parent, name, min, max);

	if (IS_ERR(r)) {
		*err = (int)PTR_ERR(r);
		return nullptr;
	}
	return r;
}

vazad_sysfs_scheme *vazad_sysfs_scheme::mk(struct kobject *parent, int idx)
{
	auto *s = vz_mk<vazad_sysfs_scheme>(&vazad_sysfs_scheme_ktype, parent, nullptr, idx);
	int err = 0;

	if (IS_ERR(s))
		return s;
	// These two defaults are set by hand, since the zeroed record would mean the first action in
	// the table and node 0.
	s->action = DAMOS_STAT;
	s->target_nid = NUMA_NO_NODE;
	s->access_pattern = vz_child<vazad_sysfs_access_pattern>(&err, &vazad_sysfs_access_pattern_ktype, &s->kobj,
								  "access_pattern");
	// access_pattern is null after an error, so its children may be created only when there is
	// none.
	if (!err) {
		s->access_pattern->sz = vz_child_range(&err, &s->access_pattern->kobj, "sz", 0, 0);
		s->access_pattern->nr_accesses = vz_child_range(&err, &s->access_pattern->kobj, "nr_accesses", 0, 0);
		s->access_pattern->age = vz_child_range(&err, &s->access_pattern->kobj, "age", 0, 0);
	}
	s->quotas = vz_child<vazad_sysfs_quotas>(&err, &vazad_sysfs_quotas_ktype, &s->kobj, "quotas");
	if (!err) {
		s->quotas->weights =
			vz_child<vazad_sysfs_weights>(&err, &vazad_sysfs_weights_ktype, &s->quotas->kobj, "weights");
		s->quotas->goals = vz_child<damos_sysfs_quota_goals>(&err, &damos_sysfs_quota_goals_ktype,
								     &s->quotas->kobj, "goals");
	}
	s->watermarks = vz_child<vazad_sysfs_watermarks>(&err, &vazad_sysfs_watermarks_ktype, &s->kobj, "watermarks");
	s->filters = vz_child<vazad_sysfs_scheme_filters>(&err, &vazad_sysfs_scheme_filters_ktype, &s->kobj, "filters");
	s->stats = vz_child<vazad_sysfs_stats>(&err, &vazad_sysfs_stats_ktype, &s->kobj, "stats");
	s->tried_regions = vz_child<vazad_sysfs_scheme_regions>(&err, &vazad_sysfs_scheme_regions_ktype, &s->kobj,
								"tried_regions");
	// The list head must be valid before vazad_sysfs_schemes_clear_regions walks it; zeroed memory
	// is not an empty list.
	if (!err)
		INIT_LIST_HEAD(&s->tried_regions->regions_list);
	if (err) {
		rm_dirs(s);
		return (vazad_sysfs_scheme *)ERR_PTR(err);
	}
	return s;
}

struct vazad_sysfs_schemes {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_scheme> schemes;
};
VZ_COUNT(vazad_sysfs_schemes, schemes, nr_schemes, 0);
VZ_KTYPE(vazad_sysfs_schemes, &vazad_sysfs_schemes_nr_schemes_attr.attr);

/* ---- targets, regions, the context ---- */

struct vazad_sysfs_region {
	struct kobject kobj;
	// Checked only when a context is built, so start may be above end for a while as the user
	// writes the two files one after the other.
	struct vazad_addr_range ar;

	static vazad_sysfs_region *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_region *r) { vz_rm(r); }
};
VZ_RW(vazad_sysfs_region, ar.start, start, VZ_UL);
VZ_RW(vazad_sysfs_region, ar.end, end, VZ_UL);
VZ_KTYPE(vazad_sysfs_region, &vz_vazad_sysfs_region_start.ka.attr, &vz_vazad_sysfs_region_end.ka.attr);
vazad_sysfs_region *vazad_sysfs_region::mk(struct kobject *parent, int idx)
{
	return vz_mk<vazad_sysfs_region>(&vazad_sysfs_region_ktype, parent, nullptr, idx);
}

struct vazad_sysfs_regions {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_region> regions;
};
VZ_COUNT(vazad_sysfs_regions, regions, nr_regions, 0);
VZ_KTYPE(vazad_sysfs_regions, &vazad_sysfs_regions_nr_regions_attr.attr);

struct vazad_sysfs_target {
	struct kobject kobj;
	struct vazad_sysfs_regions *regions;
	// Read only when the chosen operations work on processes; otherwise it is ignored.
	int pid;

	static vazad_sysfs_target *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_target *t)
	{
		if (t->regions) {
			vz_array_rm(&t->regions->regions);
			vz_rm(t->regions);
		}
		vz_rm(t);
	}
};

// Reports every parse failure as -EINVAL, also a number that does not fit.
static ssize_t pid_target_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	auto *t = container_of(kobj, struct vazad_sysfs_target, kobj);

	if (kstrtoint(buf, 0, &t->pid))
		return -EINVAL;
	return (ssize_t)count;
}
static ssize_t pid_target_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", container_of(kobj, struct vazad_sysfs_target, kobj)->pid);
}
static struct kobj_attribute pid_target_attr = __ATTR(pid_target, 0600, pid_target_show, pid_target_store);
VZ_KTYPE(vazad_sysfs_target, &pid_target_attr.attr);
vazad_sysfs_target *vazad_sysfs_target::mk(struct kobject *parent, int idx)
{
	auto *t = vz_mk<vazad_sysfs_target>(&vazad_sysfs_target_ktype, parent, nullptr, idx);
	int err = 0;

	if (IS_ERR(t))
		return t;
	t->regions = vz_child<vazad_sysfs_regions>(&err, &vazad_sysfs_regions_ktype, &t->kobj, "regions");
	if (err) {
		// Removes the target's own directory as well, so the caller gets only the error.
		rm_dirs(t);
		return (vazad_sysfs_target *)ERR_PTR(err);
	}
	return t;
}

struct vazad_sysfs_targets {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_target> targets;
};
VZ_COUNT(vazad_sysfs_targets, targets, nr_targets, 0);
VZ_KTYPE(vazad_sysfs_targets, &vazad_sysfs_targets_nr_targets_attr.attr);

// All three are in microseconds and go into the core attributes unchanged.
struct vazad_sysfs_intervals {
	struct kobject kobj;
	unsigned long sample_us;
	unsigned long aggr_us;
	unsigned long update_us;
};
VZ_RW(vazad_sysfs_intervals, sample_us, sample_us, VZ_UL);
VZ_RW(vazad_sysfs_intervals, aggr_us, aggr_us, VZ_UL);
VZ_RW(vazad_sysfs_intervals, update_us, update_us, VZ_UL);
VZ_KTYPE(vazad_sysfs_intervals, &vz_vazad_sysfs_intervals_sample_us.ka.attr,
	 &vz_vazad_sysfs_intervals_aggr_us.ka.attr, &vz_vazad_sysfs_intervals_update_us.ka.attr);

struct vazad_sysfs_attrs {
	struct kobject kobj;
	struct vazad_sysfs_intervals *intervals;
	struct vazad_sysfs_ul_range *nr_regions_range;
};
VZ_KTYPE(vazad_sysfs_attrs);

// The settings of one core context. It has no link to a running context, so changes here take
// effect only through "on" or one of the commit commands.
struct vazad_sysfs_context {
	struct kobject kobj;
	enum vazad_ops_id ops_id;
	struct vazad_sysfs_attrs *attrs;
	struct vazad_sysfs_targets *targets;
	struct vazad_sysfs_schemes *schemes;

	static vazad_sysfs_context *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_context *c);
};

// Lists only the operation sets registered at the moment of reading, one per line, each appended
// behind the length written so far.
static ssize_t avail_operations_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int len = 0;

	for (int id = 0; id < NR_VAZAD_OPS; id++)
		if (vazad_is_registered_ops((enum vazad_ops_id)id))
			len += sysfs_emit_at(buf, len, "%s\n", vazad_sysfs_ops_strs[id]);
	return len;
}
static struct kobj_attribute avail_operations_attr = __ATTR(avail_operations, 0400, avail_operations_show, nullptr);
VZ_WORD(vazad_sysfs_context, ops_id, operations, vazad_sysfs_ops_strs);
VZ_KTYPE(vazad_sysfs_context, &avail_operations_attr.attr, &vazad_sysfs_context_operations_attr.attr);

// Takes down the targets and schemes arrays before their parent directories, and tolerates the
// null pointers of a failed mk.
void vazad_sysfs_context::rm_dirs(vazad_sysfs_context *c)
{
	if (c->attrs) {
		vz_rm(c->attrs->intervals);
		vz_rm(c->attrs->nr_regions_range);
		vz_rm(c->attrs);
	}
	if (c->targets) {
		vz_array_rm(&c->targets->targets);
		vz_rm(c->targets);
	}
	if (c->schemes) {
		vz_array_rm(&c->schemes->schemes);
		vz_rm(c->schemes);
	}
	vz_rm(c);
}

vazad_sysfs_context *vazad_sysfs_context::mk(struct kobject *parent, int idx)
{
	auto *c = vz_mk<vazad_sysfs_context>(&vazad_sysfs_context_ktype, parent, nullptr, idx);
	int err = 0;

	if (IS_ERR(c))
		return c;
	c->ops_id = VAZAD_OPS_VADDR;
	c->attrs = vz_child<vazad_sysfs_attrs>(&err, &vazad_sysfs_attrs_ktype, &c->kobj, "monitoring_attrs");
	if (!err) {
		c->attrs->intervals =
			vz_child<vazad_sysfs_intervals>(&err, &vazad_sysfs_intervals_ktype, &c->attrs->kobj, "intervals");
		if (!err) {
			// Sampling every 5 ms, aggregation every 100 ms and an operations update every 60 s,
			// which gives 20 samples per aggregation.
			c->attrs->intervals->sample_us = 5000;
			c->attrs->intervals->aggr_us = 100000;
			c->attrs->intervals->update_us = 60000000;
		}
		// Starts with 10 to 1000 regions. If intervals failed above, err is set and this call does
		// nothing.
		c->attrs->nr_regions_range = vz_child_range(&err, &c->attrs->kobj, "nr_regions", 10, 1000);
	}
	c->targets = vz_child<vazad_sysfs_targets>(&err, &vazad_sysfs_targets_ktype, &c->kobj, "targets");
	c->schemes = vz_child<vazad_sysfs_schemes>(&err, &vazad_sysfs_schemes_ktype, &c->kobj, "schemes");
	if (err) {
		rm_dirs(c);
		return (vazad_sysfs_context *)ERR_PTR(err);
	}
	return c;
}

struct vazad_sysfs_contexts {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_context> contexts;
};

static ssize_t nr_contexts_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", container_of(kobj, struct vazad_sysfs_contexts, kobj)->contexts.nr);
}
// The limit is tested before the lock, so 2 gives -EINVAL even while the lock is busy. A running
// thread does not prevent a change, because it works on its own core context.
static ssize_t nr_contexts_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	auto *cs = container_of(kobj, struct vazad_sysfs_contexts, kobj);
	int n, err = vz_parse_count(buf, &n);

	if (err)
		return err;
	/* One context per thread. */
	if (n > 1)
		return -EINVAL;
	if (!mutex_trylock(&vazad_sysfs_lock))
		return -EBUSY;
	err = vz_array_set(&cs->contexts, &cs->kobj, n);
	mutex_unlock(&vazad_sysfs_lock);
	return err ? err : (ssize_t)count;
}
static struct kobj_attribute nr_contexts_attr = __ATTR(nr_contexts, 0600, nr_contexts_show, nr_contexts_store);
VZ_KTYPE(vazad_sysfs_contexts, &nr_contexts_attr.attr);

/* ---- kdamonds ---- */

enum vazad_sysfs_cmd {
	// The order must match vazad_sysfs_cmd_strs, because state_store casts the index of the word
	// to this type.
	VAZAD_SYSFS_CMD_ON,
	VAZAD_SYSFS_CMD_OFF,
	VAZAD_SYSFS_CMD_COMMIT,
	VAZAD_SYSFS_CMD_COMMIT_SCHEMES_QUOTA_GOALS,
	VAZAD_SYSFS_CMD_UPDATE_SCHEMES_STATS,
	VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_BYTES,
	VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_REGIONS,
	VAZAD_SYSFS_CMD_CLEAR_SCHEMES_TRIED_REGIONS,
	VAZAD_SYSFS_CMD_UPDATE_SCHEMES_EFFECTIVE_QUOTAS,
	NR_VAZAD_SYSFS_CMDS,
};

static const char *const vazad_sysfs_cmd_strs[] = {
	"on",
	"off",
	"commit",
	"commit_schemes_quota_goals",
	"update_schemes_stats",
	"update_schemes_tried_bytes",
	"update_schemes_tried_regions",
	"clear_schemes_tried_regions",
	"update_schemes_effective_quotas",
};

// One monitoring thread with its settings and the core context built from them.
struct vazad_sysfs_kdamond {
	struct kobject kobj;
	struct vazad_sysfs_contexts *contexts;
	// Stays set after the thread has stopped, until the next "on" replaces it or the record is
	// released. A non-null pointer therefore does not mean that the thread runs.
	struct vazad_ctx *vazad_ctx;

	static vazad_sysfs_kdamond *mk(struct kobject *parent, int idx);
	static void rm_dirs(vazad_sysfs_kdamond *k);
};

// The thread compares kdamond->vazad_ctx with its own context to see whether the command is meant
// for it.
struct vazad_sysfs_cmd_request {
	enum vazad_sysfs_cmd cmd;
	struct vazad_sysfs_kdamond *kdamond;
};

/* The one pending command of the whole tree; kdamond NULL when free. */
static struct vazad_sysfs_cmd_request vazad_sysfs_cmd_request;

// Needs both a context and a live thread, since a stopped context is kept.
static bool vazad_sysfs_kdamond_running(struct vazad_sysfs_kdamond *kdamond)
{
	return kdamond->vazad_ctx && vazad_is_running(kdamond->vazad_ctx);
}

static int vazad_sysfs_memcg_path_to_id(const char *memcg_path, unsigned short *id)
{
	struct mem_cgroup *memcg;
	bool found = false;

	if (!memcg_path)
		return -EINVAL;
	// Taken from the heap because a PATH_MAX buffer is too large for a kernel stack.
	char *path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);

	if (!path)
		return -ENOMEM;
	size_t want = strlen(memcg_path);

	// Drops the newline that the path file keeps from an echo.
	if (want && memcg_path[want - 1] == '\n')
		want--;
	for (memcg = mem_cgroup_iter(nullptr, nullptr, nullptr); memcg; memcg = mem_cgroup_iter(nullptr, memcg, nullptr)) {
		/* Being removed. */
		if (!mem_cgroup_id(memcg))
			continue;
		cgroup_path_ns(memcg->css.cgroup, path, PATH_MAX, &init_cgroup_ns);
		size_t len = strlen(path);

		if (len && path[len - 1] == '\n')
			len--;
		if (len == want && !strncmp(path, memcg_path, len)) {
			*id = mem_cgroup_id(memcg);
			found = true;
			// The iterator holds a reference on the current group; leaving the loop early must
			// give it back this way.
			mem_cgroup_iter_break(nullptr, memcg);
			break;
		}
	}
	kfree(path);
	return found ? 0 : -EINVAL;
}

// Appends goals to the given quota. On -ENOMEM those already added stay there for the caller to
// destroy.
static int damos_sysfs_add_quota_score(struct damos_sysfs_quota_goals *sysfs_goals, struct damos_quota *quota)
{
	for (int i = 0; i < sysfs_goals->goals.nr; i++) {
		struct damos_sysfs_quota_goal *sg = sysfs_goals->goals.arr[i];

		// A zero target could not be scored, so such a goal is left out without an error.
		if (!sg->target_value)
			continue;
		struct damos_quota_goal *g = damos_new_quota_goal(sg->metric, sg->target_value);

		if (!g)
			return -ENOMEM;
		if (sg->metric == DAMOS_QUOTA_USER_INPUT)
			g->current_value = sg->current_value;
		damos_add_quota_goal(quota, g);
	}
	return 0;
}

// Stops at the first bad filter; the ones added before stay on the scheme, which the caller then
// destroys.
static int vazad_sysfs_add_scheme_filters(struct damos *scheme, struct vazad_sysfs_scheme_filters *sysfs_filters)
{
	for (int i = 0; i < sysfs_filters->filters.nr; i++) {
		struct vazad_sysfs_scheme_filter *sf = sysfs_filters->filters.arr[i];
		struct damos_filter *filter = damos_new_filter(sf->type, sf->matching);
		int err = 0;

		if (!filter)
			return -ENOMEM;
		if (sf->type == DAMOS_FILTER_TYPE_MEMCG) {
			err = vazad_sysfs_memcg_path_to_id(sf->memcg_path, &filter->memcg_id);
		} else if (sf->type == DAMOS_FILTER_TYPE_ADDR) {
			// An empty range, with start equal to end, is accepted.
			if (sf->addr_range.end < sf->addr_range.start)
				err = -EINVAL;
			else
				filter->addr_range = sf->addr_range;
		} else if (sf->type == DAMOS_FILTER_TYPE_TARGET) {
			filter->target_idx = sf->target_idx;
		}
		if (err) {
			// The filter is not on any list yet, so freeing the memory is enough.
			kfree(filter);
			return err;
		}
		damos_add_filter(scheme, filter);
	}
	return 0;
}

// Null stands for every failure, a wrong filter argument as much as lack of memory, so the caller
// cannot tell them apart.
static struct damos *vazad_sysfs_mk_scheme(struct vazad_sysfs_scheme *ss)
{
	struct vazad_sysfs_access_pattern *ap = ss->access_pattern;
	struct vazad_sysfs_quotas *sq = ss->quotas;
	struct vazad_sysfs_watermarks *sw = ss->watermarks;
	struct damos_access_pattern pattern = {
		.min_sz_region = ap->sz->min,
		.max_sz_region = ap->sz->max,
		.min_nr_accesses = (unsigned int)ap->nr_accesses->min,
		.max_nr_accesses = (unsigned int)ap->nr_accesses->max,
		.min_age_region = (unsigned int)ap->age->min,
		.max_age_region = (unsigned int)ap->age->max,
	};
	struct damos_quota quota = {};
	struct damos_watermarks wmarks = {
		.metric = sw->metric,
		.interval = sw->interval_us,
		.high = sw->high,
		.mid = sw->mid,
		.low = sw->low,
		.activated = false,
	};

	quota.ms = sq->ms;
	quota.sz = sq->sz;
	quota.reset_interval = sq->reset_interval_ms;
	quota.weight_sz = sq->weights->sz;
	quota.weight_nr_accesses = sq->weights->nr_accesses;
	quota.weight_age = sq->weights->age;

	struct damos *scheme =
		vazad_new_scheme(&pattern, ss->action, ss->apply_interval_us, &quota, &wmarks, ss->target_nid);

	if (!scheme)
		return nullptr;
	// Goals and filters go to the finished scheme and not to the local quota, because
	// vazad_new_scheme starts with empty lists.
	if (damos_sysfs_add_quota_score(sq->goals, &scheme->quota) ||
	    vazad_sysfs_add_scheme_filters(scheme, ss->filters)) {
		// The scheme is in no context yet; a self-linked node makes the list_del in
		// vazad_destroy_scheme harmless.
		INIT_LIST_HEAD(&scheme->list);
		vazad_destroy_scheme(scheme);
		return nullptr;
	}
	return scheme;
}

// All or nothing: if one scheme cannot be built, the context's schemes are all destroyed, and each
// failure is reported as -ENOMEM.
extern "C" int vazad_sysfs_add_schemes(struct vazad_ctx *ctx, struct vazad_sysfs_schemes *sysfs_schemes)
{
	for (int i = 0; i < sysfs_schemes->schemes.nr; i++) {
		struct damos *scheme = vazad_sysfs_mk_scheme(sysfs_schemes->schemes.arr[i]);

		if (!scheme) {
			struct damos *s, *next;

			vazad_for_each_scheme_safe(s, next, ctx)
				vazad_destroy_scheme(s);
			return -ENOMEM;
		}
		vazad_add_scheme(ctx, scheme);
	}
	return 0;
}

// Matches schemes and directories by position. The user may have changed the number of directories
// since the last commit, so the walk ends at the shorter of the two.
extern "C" void vazad_sysfs_schemes_update_stats(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx)
{
	struct damos *scheme;
	int i = 0;

	vazad_for_each_scheme(scheme, ctx) {
		if (i >= sysfs_schemes->schemes.nr)
			break;
		struct vazad_sysfs_stats *st = sysfs_schemes->schemes.arr[i++]->stats;

		st->nr_tried = scheme->stat.nr_tried;
		st->sz_tried = scheme->stat.sz_tried;
		st->nr_applied = scheme->stat.nr_applied;
		st->sz_applied = scheme->stat.sz_applied;
		st->qt_exceeds = scheme->stat.qt_exceeds;
	}
}

// Copies the size limit that the quota code last computed, which may be smaller than the bytes the
// user wrote because of the time limit or the goals.
extern "C" void damos_sysfs_update_effective_quotas(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx)
{
	struct damos *scheme;
	int i = 0;

	vazad_for_each_scheme(scheme, ctx) {
		if (i >= sysfs_schemes->schemes.nr)
			break;
		sysfs_schemes->schemes.arr[i++]->quotas->effective_sz = scheme->quota.esz;
	}
}

// Updates goals alone, without a full commit, so user feedback can be fed in often. Each scheme's
// goals are built on a temporary quota, merged into the live one and then freed. At the first
// error the schemes before it are already updated.
extern "C" int damos_sysfs_set_quota_scores(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx)
{
	struct damos *scheme;
	int i = 0, err = 0;

	vazad_for_each_scheme(scheme, ctx) {
		if (i >= sysfs_schemes->schemes.nr)
			break;
		struct damos_quota quota = {};
		struct damos_quota_goal *g, *next;

		// The zeroed head is not a valid empty list, and goals are about to be appended to it.
		INIT_LIST_HEAD(&quota.goals);
		err = damos_sysfs_add_quota_score(sysfs_schemes->schemes.arr[i++]->quotas->goals, &quota);
		if (!err)
			err = damos_commit_quota_goals(&scheme->quota, &quota);
		// The commit copies values instead of moving entries, so the temporary goals are freed
		// after success and failure alike.
		damos_for_each_quota_goal_safe(g, next, &quota)
			damos_destroy_quota_goal(g);
		if (err)
			break;
	}
	return err;
}

// Gives back the pid reference that vazad_sysfs_add_targets took for each target. Afterwards the
// context has no targets, so calling it again does nothing.
static void vazad_sysfs_destroy_targets(struct vazad_ctx *ctx)
{
	struct vazad_target *t, *next;
	bool has_pid = vazad_target_has_pid(ctx);

	vazad_for_each_target_safe(t, next, ctx) {
		if (has_pid)
			put_pid(t->pid);
		vazad_destroy_target(t);
	}
}

// Without region directories the target is left as it is. Otherwise the ranges must be in
// ascending order without overlap.
static int vazad_sysfs_set_regions(struct vazad_target *t, struct vazad_sysfs_regions *sysfs_regions)
{
	int n = sysfs_regions->regions.nr, err;

	if (!n)
		return 0;
	struct vazad_addr_range *ranges =
		(struct vazad_addr_range *)kmalloc_array(n, sizeof(*ranges), GFP_KERNEL | __GFP_NOWARN);

	if (!ranges)
		return -ENOMEM;
	err = 0;
	for (int i = 0; i < n && !err; i++) {
		struct vazad_sysfs_region *sr = sysfs_regions->regions.arr[i];

		// Ranges may touch: 0-10 followed by 10-20 passes, while 0-10 followed by 9-20 gives
		// -EINVAL.
		if (sr->ar.start > sr->ar.end || (i && ranges[i - 1].end > sr->ar.start))
			err = -EINVAL;
		ranges[i] = sr->ar;
	}
	if (!err)
		err = vazad_set_regions(t, ranges, n);
	kfree(ranges);
	return err;
}

// Needs the operations selected already, because they decide about the pid. On an error the
// context's targets are all destroyed, including those that were finished.
static int vazad_sysfs_add_targets(struct vazad_ctx *ctx, struct vazad_sysfs_targets *sysfs_targets)
{
	// Physical memory is a single address space, so a second target would make no sense.
	if (ctx->ops.id == VAZAD_OPS_PADDR && sysfs_targets->targets.nr > 1)
		return -EINVAL;
	for (int i = 0; i < sysfs_targets->targets.nr; i++) {
		struct vazad_sysfs_target *st = sysfs_targets->targets.arr[i];
		struct vazad_target *t = vazad_new_target();
		int err;

		if (!t) {
			vazad_sysfs_destroy_targets(ctx);
			return -ENOMEM;
		}
		// Added before the pid and the regions are set, so that the error paths reach this target
		// through the context too.
		vazad_add_target(ctx, t);
		if (vazad_target_has_pid(ctx)) {
			// Takes a reference, which keeps the pid object valid after the process has exited.
			t->pid = find_get_pid(st->pid);
			if (!t->pid) {
				vazad_sysfs_destroy_targets(ctx);
				return -EINVAL;
			}
		}
		err = vazad_sysfs_set_regions(t, st->regions);
		if (err) {
			vazad_sysfs_destroy_targets(ctx);
			return err;
		}
	}
	return 0;
}

// Declared here because vazad_sysfs_build_ctx installs these callbacks, while their bodies need
// code that follows.
static int vazad_sysfs_after_wmarks_check(struct vazad_ctx *c);
static int vazad_sysfs_after_sampling(struct vazad_ctx *c);
static int vazad_sysfs_after_aggregation(struct vazad_ctx *c);
static void vazad_sysfs_before_terminate(struct vazad_ctx *ctx);

// Builds a complete core context or returns an error pointer, never null. Selecting the operations
// comes first, since adding targets depends on them.
static struct vazad_ctx *vazad_sysfs_build_ctx(struct vazad_sysfs_context *sys_ctx)
{
	struct vazad_ctx *ctx = vazad_new_ctx();
	struct vazad_sysfs_intervals *iv = sys_ctx->attrs->intervals;
	struct vazad_sysfs_ul_range *nr = sys_ctx->attrs->nr_regions_range;
	struct vazad_attrs attrs = {
		.sample_interval = iv->sample_us,
		.aggr_interval = iv->aggr_us,
		.ops_update_interval = iv->update_us,
		.min_nr_regions = nr->min,
		.max_nr_regions = nr->max,
	};
	int err;

	if (!ctx)
		return (struct vazad_ctx *)ERR_PTR(-ENOMEM);
	err = vazad_select_ops(ctx, sys_ctx->ops_id);
	if (!err)
		err = vazad_set_attrs(ctx, &attrs);
	if (!err)
		err = vazad_sysfs_add_targets(ctx, sys_ctx->targets);
	if (!err)
		err = vazad_sysfs_add_schemes(ctx, sys_ctx->schemes);
	if (err) {
		// Targets go first, because this is the step that drops their pid references.
		vazad_sysfs_destroy_targets(ctx);
		vazad_destroy_ctx(ctx);
		return (struct vazad_ctx *)ERR_PTR(err);
	}
	ctx->callback.after_wmarks_check = vazad_sysfs_after_wmarks_check;
	ctx->callback.after_sampling = vazad_sysfs_after_sampling;
	ctx->callback.after_aggregation = vazad_sysfs_after_aggregation;
	ctx->callback.before_terminate = vazad_sysfs_before_terminate;
	return ctx;
}

/* ---- tried regions ---- */

/* While true, the monitoring thread holds vazad_sysfs_lock across passes. */
static bool vazad_sysfs_schemes_regions_updating;
// Set only during an update; it tells the apply callback which directories to fill.
static struct vazad_sysfs_schemes *vazad_sysfs_schemes_for_damos_callback;
// One counter for all schemes of an update, so directory names are unique but may have gaps within
// a scheme: if scheme 0 gets 0 and 1, scheme 1 may start at 2.
static int vazad_sysfs_schemes_region_idx;
static bool damos_regions_upd_total_bytes_only;

// A scheme goes from idle to started with its first recorded region, and to finished at the next
// check after that. An idle scheme whose time runs out is finished without any region.
enum damos_sysfs_regions_upd_status {
	DAMOS_TRIED_REGIONS_UPD_IDLE,
	DAMOS_TRIED_REGIONS_UPD_STARTED,
	DAMOS_TRIED_REGIONS_UPD_FINISHED,
};

// A copy of one region as it was just before the action, so it shows the age from before the
// reset.
struct vazad_sysfs_scheme_region {
	struct kobject kobj;
	struct vazad_addr_range ar;
	unsigned int nr_accesses;
	unsigned int age;
	struct list_head list;
};
VZ_RO(vazad_sysfs_scheme_region, ar.start, start, VZ_UL);
VZ_RO(vazad_sysfs_scheme_region, ar.end, end, VZ_UL);
VZ_RO(vazad_sysfs_scheme_region, nr_accesses, nr_accesses, VZ_UINT);
VZ_RO(vazad_sysfs_scheme_region, age, age, VZ_UINT);
VZ_KTYPE(vazad_sysfs_scheme_region, &vz_vazad_sysfs_scheme_region_start.ka.attr,
	 &vz_vazad_sysfs_scheme_region_end.ka.attr, &vz_vazad_sysfs_scheme_region_nr_accesses.ka.attr,
	 &vz_vazad_sysfs_scheme_region_age.ka.attr);

/* Update state per scheme directory, kept beside the tree so that the
 * directories stay plain value holders. */
struct vz_upd_state {
	enum damos_sysfs_regions_upd_status status;
	// In jiffies; after this point the update stops waiting for the scheme.
	unsigned long timeout;
};
static struct vz_upd_state *vz_upd;
static int vz_upd_nr;

// Empties the results of earlier updates. The safe walk is needed because removing a directory may
// free the entry at once.
extern "C" void vazad_sysfs_schemes_clear_regions(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx)
{
	for (int i = 0; i < sysfs_schemes->schemes.nr; i++) {
		struct vazad_sysfs_scheme_regions *tr = sysfs_schemes->schemes.arr[i]->tried_regions;
		struct vazad_sysfs_scheme_region *r, *next;

		list_for_each_entry_safe(r, next, &tr->regions_list, list) {
			list_del(&r->list);
			tr->nr_regions--;
			vz_rm(r);
		}
		tr->total_bytes = 0;
	}
}

// Runs just before an action and only records. It returns 0 on all paths, since a nonzero result
// would stop the action.
static int vazad_sysfs_before_damos_apply(struct vazad_ctx *ctx, struct vazad_target *t, struct vazad_region *r,
					  struct damos *s)
{
	struct vazad_sysfs_schemes *sysfs_schemes = vazad_sysfs_schemes_for_damos_callback;
	struct damos *si;
	int idx = 0;

	vazad_for_each_scheme(si, ctx) {
		if (si == s)
			break;
		idx++;
	}
	// There may be more core schemes than directories; the surplus ones are not recorded.
	if (!sysfs_schemes || idx >= sysfs_schemes->schemes.nr || idx >= vz_upd_nr)
		return 0;
	// The scheme's share of this update is complete, so regions from later passes must not be
	// mixed in.
	if (vz_upd[idx].status == DAMOS_TRIED_REGIONS_UPD_FINISHED)
		return 0;
	vz_upd[idx].status = DAMOS_TRIED_REGIONS_UPD_STARTED;
	struct vazad_sysfs_scheme_regions *tr = sysfs_schemes->schemes.arr[idx]->tried_regions;

	// Counted before the directory is made, so the total includes a region whose directory could
	// not be created.
	tr->total_bytes += r->ar.end - r->ar.start;
	if (damos_regions_upd_total_bytes_only)
		return 0;
	auto *region = vz_mk<vazad_sysfs_scheme_region>(&vazad_sysfs_scheme_region_ktype, &tr->kobj, nullptr,
							 vazad_sysfs_schemes_region_idx++);

	if (IS_ERR(region))
		return 0;
	region->ar = r->ar;
	region->nr_accesses = r->nr_accesses_bp / 10000;
	region->age = r->age;
	list_add_tail(&region->list, &tr->regions_list);
	tr->nr_regions++;
	return 0;
}

// Clears the old results, prepares one state per scheme directory and hooks the callback into the
// context. vazad_sysfs_schemes_update_regions_stop must follow to unhook it.
extern "C" int vazad_sysfs_schemes_update_regions_start(struct vazad_sysfs_schemes *sysfs_schemes,
							 struct vazad_ctx *ctx, bool total_bytes_only)
{
	struct damos *scheme;

	vazad_sysfs_schemes_clear_regions(sysfs_schemes, ctx);
	kfree(vz_upd);
	vz_upd_nr = 0;
	vz_upd = (struct vz_upd_state *)kcalloc(sysfs_schemes->schemes.nr ? sysfs_schemes->schemes.nr : 1,
						sizeof(*vz_upd), GFP_KERNEL);
	if (!vz_upd)
		return -ENOMEM;
	vz_upd_nr = sysfs_schemes->schemes.nr;
	vazad_sysfs_schemes_for_damos_callback = sysfs_schemes;
	// Directories without a core scheme start as finished; otherwise the update would wait for
	// them.
	for (int i = 0; i < vz_upd_nr; i++)
		vz_upd[i].status = DAMOS_TRIED_REGIONS_UPD_FINISHED;
	int i = 0;

	vazad_for_each_scheme(scheme, ctx) {
		if (i >= vz_upd_nr)
			break;
		// An apply interval of zero stands for the aggregation interval.
		unsigned long us = scheme->apply_interval_us ? scheme->apply_interval_us : ctx->attrs.aggr_interval;

		vz_upd[i].status = DAMOS_TRIED_REGIONS_UPD_IDLE;
		// Two apply intervals: with 100000 us the scheme gets 200 ms to try a region. The value is
		// capped before the cast so that a long interval does not wrap to a short one.
		vz_upd[i].timeout = jiffies + 2 * usecs_to_jiffies((unsigned int)(us > UINT_MAX ? UINT_MAX : us));
		i++;
	}
	damos_regions_upd_total_bytes_only = total_bytes_only;
	ctx->callback.before_damos_apply = vazad_sysfs_before_damos_apply;
	return 0;
}

// Unhooks the callback and restarts the directory numbers at 0. The state array is kept and is
// freed by the next start.
extern "C" int vazad_sysfs_schemes_update_regions_stop(struct vazad_ctx *ctx)
{
	vazad_sysfs_schemes_for_damos_callback = nullptr;
	ctx->callback.before_damos_apply = nullptr;
	vazad_sysfs_schemes_region_idx = 0;
	return 0;
}

// Called once per callback of the thread during an update, so a started scheme has had its turn
// since the previous call. The timeout covers schemes that match no region at all.
extern "C" void damos_sysfs_mark_finished_regions_updates(struct vazad_ctx *ctx)
{
	for (int i = 0; i < vz_upd_nr; i++)
		if (vz_upd[i].status == DAMOS_TRIED_REGIONS_UPD_STARTED || time_after(jiffies, vz_upd[i].timeout))
			vz_upd[i].status = DAMOS_TRIED_REGIONS_UPD_FINISHED;
}

extern "C" bool damos_sysfs_regions_upd_done(void)
{
	for (int i = 0; i < vz_upd_nr; i++)
		if (vz_upd[i].status != DAMOS_TRIED_REGIONS_UPD_FINISHED)
			return false;
	return true;
}

/* ---- commands run by the monitoring thread ---- */

static struct vazad_sysfs_context *vz_ctx0(struct vazad_sysfs_kdamond *kdamond)
{
	// Null unless there is exactly one context directory; the number can change while the thread
	// runs, so each command has to check it.
	return kdamond->contexts->contexts.nr == 1 ? kdamond->contexts->contexts.arr[0] : nullptr;
}

// Runs in the monitoring thread, where the running context can be changed. The directories are
// built into a separate context first, so invalid settings are refused before the running one is
// touched.
static int vazad_sysfs_commit_input(struct vazad_sysfs_kdamond *kdamond)
{
	struct vazad_sysfs_context *sc = vz_ctx0(kdamond);

	if (!vazad_sysfs_kdamond_running(kdamond) || !sc)
		return -EINVAL;
	struct vazad_ctx *param_ctx = vazad_sysfs_build_ctx(sc);

	if (IS_ERR(param_ctx))
		return (int)PTR_ERR(param_ctx);
	int err = vazad_commit_ctx(kdamond->vazad_ctx, param_ctx);

	// The temporary context holds pid references of its own, which must be dropped whether or not
	// the commit succeeded.
	vazad_sysfs_destroy_targets(param_ctx);
	vazad_destroy_ctx(param_ctx);
	return err;
}

// Handles the pending command if it belongs to this context. Returning before the slot is cleared
// leaves the command for a later callback.
static int vazad_sysfs_cmd_request_callback(struct vazad_ctx *c, bool active, bool after_aggregation)
{
	struct vazad_sysfs_kdamond *kdamond;
	struct vazad_sysfs_context *sc;
	int err = 0;

	// A busy lock is no error: the command is tried again at the next callback. During a
	// tried-regions update this thread already holds the mutex and must not try to take it again.
	if (!vazad_sysfs_schemes_regions_updating && !mutex_trylock(&vazad_sysfs_lock))
		return 0;
	kdamond = vazad_sysfs_cmd_request.kdamond;
	if (!kdamond || kdamond->vazad_ctx != c)
		goto out;
	sc = vz_ctx0(kdamond);
	switch (vazad_sysfs_cmd_request.cmd) {
	case VAZAD_SYSFS_CMD_COMMIT:
		// A commit waits for the callback at the end of an aggregation; until then the slot stays
		// occupied and the lock is released.
		if (!after_aggregation)
			goto out;
		err = vazad_sysfs_commit_input(kdamond);
		break;
	case VAZAD_SYSFS_CMD_COMMIT_SCHEMES_QUOTA_GOALS:
		err = sc ? damos_sysfs_set_quota_scores(sc->schemes, c) : -EINVAL;
		break;
	case VAZAD_SYSFS_CMD_UPDATE_SCHEMES_STATS:
		if (sc)
			vazad_sysfs_schemes_update_stats(sc->schemes, c);
		else
			err = -EINVAL;
		break;
	case VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_BYTES:
	case VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_REGIONS:
		// The first call starts the update and keeps the lock; the following calls check whether
		// all schemes are done.
		if (!vazad_sysfs_schemes_regions_updating) {
			if (!sc) {
				err = -EINVAL;
				break;
			}
			err = vazad_sysfs_schemes_update_regions_start(
				sc->schemes, c,
				vazad_sysfs_cmd_request.cmd == VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_BYTES);
			if (!err) {
				vazad_sysfs_schemes_regions_updating = true;
				/* The lock and the slot stay with the thread. */
				return 0;
			}
			break;
		}
		damos_sysfs_mark_finished_regions_updates(c);
		// While the watermarks keep the schemes off no region will be tried, so the update ends
		// with what it has instead of waiting.
		if (active && !damos_sysfs_regions_upd_done())
			return 0;
		err = vazad_sysfs_schemes_update_regions_stop(c);
		vazad_sysfs_schemes_regions_updating = false;
		break;
	case VAZAD_SYSFS_CMD_CLEAR_SCHEMES_TRIED_REGIONS:
		if (sc)
			vazad_sysfs_schemes_clear_regions(sc->schemes, c);
		else
			err = -EINVAL;
		break;
	case VAZAD_SYSFS_CMD_UPDATE_SCHEMES_EFFECTIVE_QUOTAS:
		if (sc)
			damos_sysfs_update_effective_quotas(sc->schemes, c);
		else
			err = -EINVAL;
		break;
	default:
		break;
	}
	// The free slot is the signal that vazad_sysfs_handle_cmd waits for. It is given for failed
	// commands too; the error itself goes back to the monitoring core and not to the writer.
	vazad_sysfs_cmd_request.kdamond = nullptr;
out:
	// The flag was cleared above if an update has just ended, so the lock that was held since its
	// start is released here.
	if (!vazad_sysfs_schemes_regions_updating)
		mutex_unlock(&vazad_sysfs_lock);
	return err;
}

// The first flag says whether schemes may be applied at this point, the second whether an
// aggregation has just ended.
static int vazad_sysfs_after_wmarks_check(struct vazad_ctx *c) { return vazad_sysfs_cmd_request_callback(c, false, false); }
static int vazad_sysfs_after_sampling(struct vazad_ctx *c) { return vazad_sysfs_cmd_request_callback(c, true, false); }
static int vazad_sysfs_after_aggregation(struct vazad_ctx *c) { return vazad_sysfs_cmd_request_callback(c, true, true); }

// Last chance for the thread to give up what it holds.
static void vazad_sysfs_before_terminate(struct vazad_ctx *ctx)
{
	struct vazad_sysfs_kdamond *kdamond = vazad_sysfs_cmd_request.kdamond;

	// If the thread ends in the middle of an update it still owns the mutex, and without this
	// unlock the state file would stay busy for good. The request slot is left alone; the waiting
	// writer clears it when it sees that the thread is gone.
	if (kdamond && kdamond->vazad_ctx == ctx && vazad_sysfs_schemes_regions_updating &&
	    (vazad_sysfs_cmd_request.cmd == VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_BYTES ||
	     vazad_sysfs_cmd_request.cmd == VAZAD_SYSFS_CMD_UPDATE_SCHEMES_TRIED_REGIONS)) {
		vazad_sysfs_schemes_update_regions_stop(ctx);
		vazad_sysfs_schemes_regions_updating = false;
		mutex_unlock(&vazad_sysfs_lock);
	}
	// Only targets with a pid hold a reference that has to be dropped now; others stay with the
	// context.
	if (!vazad_target_has_pid(ctx))
		return;
	mutex_lock(&ctx->kdamond_lock);
	vazad_sysfs_destroy_targets(ctx);
	mutex_unlock(&ctx->kdamond_lock);
}

/* ---- the state file ---- */

static int vazad_sysfs_turn_on(struct vazad_sysfs_kdamond *kdamond)
{
	struct vazad_sysfs_context *sc = vz_ctx0(kdamond);

	// A pending command for this thread means that a writer is still waiting on it, so a restart
	// is refused until that writer has finished.
	if (vazad_sysfs_kdamond_running(kdamond) || vazad_sysfs_cmd_request.kdamond == kdamond)
		return -EBUSY;
	// The context of the previous run was kept after the stop and is replaced only now.
	if (kdamond->vazad_ctx) {
		vazad_destroy_ctx(kdamond->vazad_ctx);
		kdamond->vazad_ctx = nullptr;
	}
	struct vazad_ctx *ctx = vazad_sysfs_build_ctx(sc);

	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	int err = vazad_start(&ctx, 1, false);

	// A context that did not start is not stored in the kdamond, so it has to be taken apart here.
	if (err) {
		vazad_sysfs_destroy_targets(ctx);
		vazad_destroy_ctx(ctx);
		return err;
	}
	kdamond->vazad_ctx = ctx;
	return 0;
}

/* Hands the command to the thread and waits until it is handled or the
 * thread is gone. Called and returns with vazad_sysfs_lock held. */
static int vazad_sysfs_handle_cmd(enum vazad_sysfs_cmd cmd, struct vazad_sysfs_kdamond *kdamond)
{
	// There is one slot for the whole tree, so a command for another thread also makes this one
	// busy.
	if (vazad_sysfs_cmd_request.kdamond)
		return -EBUSY;
	if (!vazad_sysfs_kdamond_running(kdamond))
		return -EINVAL;
	vazad_sysfs_cmd_request.cmd = cmd;
	vazad_sysfs_cmd_request.kdamond = kdamond;
	// The thread only tries the lock, so it has to be free while this function waits.
	mutex_unlock(&vazad_sysfs_lock);
	// Polls every 100 ms. Both breaks leave with the lock held again, which the caller relies on.
	for (;;) {
		schedule_timeout_idle((long)msecs_to_jiffies(100));
		if (!mutex_trylock(&vazad_sysfs_lock))
			continue;
		if (!vazad_sysfs_cmd_request.kdamond)
			break;
		// Nobody is left to handle the command, so the slot is freed for others. The result is
		// still 0.
		if (!vazad_sysfs_kdamond_running(kdamond)) {
			vazad_sysfs_cmd_request.kdamond = nullptr;
			break;
		}
		mutex_unlock(&vazad_sysfs_lock);
	}
	return 0;
}

static ssize_t state_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	auto *kdamond = container_of(kobj, struct vazad_sysfs_kdamond, kobj);

	if (!mutex_trylock(&vazad_sysfs_lock))
		return -EBUSY;
	bool running = vazad_sysfs_kdamond_running(kdamond);

	mutex_unlock(&vazad_sysfs_lock);
	return sysfs_emit(buf, "%s\n", running ? vazad_sysfs_cmd_strs[VAZAD_SYSFS_CMD_ON]
					       : vazad_sysfs_cmd_strs[VAZAD_SYSFS_CMD_OFF]);
}

static ssize_t state_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	auto *kdamond = container_of(kobj, struct vazad_sysfs_kdamond, kobj);
	// An unknown word gives a negative number, which is turned into an error only after the lock
	// was obtained.
	int cmd = vz_word(buf, vazad_sysfs_cmd_strs, NR_VAZAD_SYSFS_CMDS);
	int err;

	if (!mutex_trylock(&vazad_sysfs_lock))
		return -EBUSY;
	if (cmd < 0) {
		err = -EINVAL;
	} else if (cmd == VAZAD_SYSFS_CMD_OFF) {
		// Tested before the number of contexts, so a thread can be stopped even after its context
		// directory has been removed.
		err = kdamond->vazad_ctx ? vazad_stop(&kdamond->vazad_ctx, 1) : -EINVAL;
	} else if (kdamond->contexts->contexts.nr != 1) {
		err = -EINVAL;
	} else if (cmd == VAZAD_SYSFS_CMD_ON) {
		err = vazad_sysfs_turn_on(kdamond);
	} else {
		err = vazad_sysfs_handle_cmd((enum vazad_sysfs_cmd)cmd, kdamond);
	}
	mutex_unlock(&vazad_sysfs_lock);
	return err ? err : (ssize_t)count;
}

// Prints -1 when there is no context or the core reports no thread.
static ssize_t pid_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	auto *kdamond = container_of(kobj, struct vazad_sysfs_kdamond, kobj);
	int pid = -1;

	if (!mutex_trylock(&vazad_sysfs_lock))
		return -EBUSY;
	if (kdamond->vazad_ctx) {
		int p = vazad_kdamond_pid(kdamond->vazad_ctx);

		if (p >= 0)
			pid = p;
	}
	mutex_unlock(&vazad_sysfs_lock);
	return sysfs_emit(buf, "%d\n", pid);
}

static struct kobj_attribute state_attr = __ATTR(state, 0600, state_show, state_store);
static struct kobj_attribute pid_attr = __ATTR(pid, 0400, pid_show, nullptr);

// Destroys the context that a finished run left behind. It runs when the last reference to the
// directory is dropped, which may be after rm_dirs has returned.
static void vazad_sysfs_kdamond_release(struct kobject *kobj)
{
	auto *kdamond = container_of(kobj, struct vazad_sysfs_kdamond, kobj);

	if (kdamond->vazad_ctx)
		vazad_destroy_ctx(kdamond->vazad_ctx);
	kfree(kdamond);
}
static struct attribute *vazad_sysfs_kdamond_attrs[] = {&state_attr.attr, &pid_attr.attr, nullptr};
static const struct attribute_group vazad_sysfs_kdamond_group = {.attrs = vazad_sysfs_kdamond_attrs};
static const struct attribute_group *vazad_sysfs_kdamond_groups[] = {&vazad_sysfs_kdamond_group, nullptr};
static const struct kobj_type vazad_sysfs_kdamond_ktype = {.release = vazad_sysfs_kdamond_release,
							    .sysfs_ops = &kobj_sysfs_ops,
							    .default_groups = vazad_sysfs_kdamond_groups};

// Removes the directories only; the core context goes with the release function.
void vazad_sysfs_kdamond::rm_dirs(vazad_sysfs_kdamond *k)
{
	if (k->contexts) {
		vz_array_rm(&k->contexts->contexts);
		vz_rm(k->contexts);
	}
	vz_rm(k);
}

vazad_sysfs_kdamond *vazad_sysfs_kdamond::mk(struct kobject *parent, int idx)
{
	auto *k = vz_mk<vazad_sysfs_kdamond>(&vazad_sysfs_kdamond_ktype, parent, nullptr, idx);
	int err = 0;

	if (IS_ERR(k))
		return k;
	k->contexts = vz_child<vazad_sysfs_contexts>(&err, &vazad_sysfs_contexts_ktype, &k->kobj, "contexts");
	if (err) {
		rm_dirs(k);
		return (vazad_sysfs_kdamond *)ERR_PTR(err);
	}
	return k;
}

struct vazad_sysfs_kdamonds {
	struct kobject kobj;
	struct vz_array<vazad_sysfs_kdamond> kdamonds;
};

/* Threads that run, or have a command pending, keep their directories. */
static int vazad_sysfs_kdamonds_busy(struct vazad_sysfs_kdamonds *ks)
{
	for (int i = 0; i < ks->kdamonds.nr; i++) {
		struct vazad_sysfs_kdamond *k = ks->kdamonds.arr[i];

		if (vazad_sysfs_kdamond_running(k) || vazad_sysfs_cmd_request.kdamond == k)
			return -EBUSY;
	}
	return 0;
}
// The check refers to r, the local variable that the macro declares, and runs with the lock held,
// so no thread can be started between the check and the rebuild.
VZ_COUNT(vazad_sysfs_kdamonds, kdamonds, nr_kdamonds, vazad_sysfs_kdamonds_busy(r));
VZ_KTYPE(vazad_sysfs_kdamonds, &vazad_sysfs_kdamonds_nr_kdamonds_attr.attr);

struct vazad_sysfs_ui_dir {
	struct kobject kobj;
	struct vazad_sysfs_kdamonds *kdamonds;
};
VZ_KTYPE(vazad_sysfs_ui_dir);

static int __init vazad_sysfs_init(void)
{
	struct kobject *vazad_sysfs_root = kobject_create_and_add("vazad", mm_kobj);
	int err = 0;

	if (!vazad_sysfs_root)
		return -ENOMEM;
	auto *admin = vz_child<vazad_sysfs_ui_dir>(&err, &vazad_sysfs_ui_dir_ktype, vazad_sysfs_root, "admin");

	// On an error above admin is null, and it is not touched.
	if (!err)
		admin->kdamonds = vz_child<vazad_sysfs_kdamonds>(&err, &vazad_sysfs_kdamonds_ktype, &admin->kobj,
								 "kdamonds");
	if (err) {
		// Accepts a null admin, and removes it before its parent's reference is dropped.
		vz_rm(admin);
		kobject_put(vazad_sysfs_root);
	}
	return err;
}
subsys_initcall_sync(vazad_sysfs_init);
