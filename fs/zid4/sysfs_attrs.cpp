/* The files of /sys/fs/zid4/<device> and /sys/fs/zid4/features: each
 * row names a field of the per-mount record or of the superblock in
 * memory (or a value computed on demand), how it is printed and what a
 * write may store. The roots /sys/fs/zid4 and /proc/fs/zid4 are made when
 * zid4 registers. */
#include <korvu/blkdev.h>
#include <korvu/capability.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/percpu_counter.h>
#include <korvu/pid.h>
#include <korvu/proc_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/zov2.h>

#include "zid4.h"

namespace {

// Serves sysfs reads and writes from tables of rows instead of one function per file. Both kobject
// types share zid4_attr_show and zid4_attr_store, which recover the row from its embedded
// attribute and the mount from its embedded kobject, then switch on the row's id. Computed values
// are handled directly; the others go through calc_ptr to find the field and are then read or
// written by width. zid4_init_sysfs has to create the root directory before a mount can register
// beneath it, and zid4_exit_sysfs releases the children before that root.
enum {
	attr_noop,
	attr_delayed_allocation_blocks,
	attr_session_write_kbytes,
	attr_lifetime_write_kbytes,
	attr_reserved_clusters,
	attr_sra_exceeded_retry_limit,
	attr_inode_readahead,
	attr_trigger_test_error,
	attr_first_error_time,
	attr_last_error_time,
	attr_clusters_in_group,
	attr_mb_order,
	attr_feature,
	attr_pointer_pi,
	attr_pointer_ui,
	attr_pointer_ul,
	attr_pointer_u64,
	attr_pointer_u8,
	attr_pointer_string,
	attr_pointer_atomic,
	attr_journal_task,
};

// Tells calc_ptr what the union in a row holds: a ready pointer, or an offset from one of two
// bases. It also decides byte order, since read_u32 and read_u64 convert only values from the
// superblock.
enum {
	ptr_explicit,
	ptr_zid4_sb_info_offset,
	ptr_zid4_super_block_offset,
};

} // namespace

// One row of a table. sysfs hands back only the embedded attribute, and container_of turns that
// into the whole row, so rows must have static lifetime.
struct zid4_attr {
	struct attribute attr;
	short attr_id;
	short attr_ptr;
	// Maximum length of a string field; the other kinds of row leave it zero.
	unsigned short attr_size;
	// attr_ptr says which member is valid.
	union {
		int offset;
		void *explicit_ptr;
	} u;
};

namespace {

// Backs max_writeback_mb_bump, which is read-only and shared by all mounts because it belongs to
// no mount record.
u32 old_bump_val = 128;

// The null pointer is deliberate: such a row must be answered by id before calc_ptr is reached, or
// the call returns 0.
constexpr struct zid4_attr computed(const char *name, umode_t mode, short id)
{
	return {{name, mode}, id, ptr_explicit, 0, {.explicit_ptr = nullptr}};
}
// The offset is added to each mount's own record at access time, so a single table serves every
// mount.
constexpr struct zid4_attr in_sbi(const char *name, umode_t mode, short id, int offset)
{
	return {{name, mode}, id, ptr_zid4_sb_info_offset, 0, {.offset = offset}};
}
// Values here are little-endian. The store path writes native order, so these rows are all
// read-only, and a writable one would need a conversion first.
constexpr struct zid4_attr in_es(const char *name, umode_t mode, short id, int offset, unsigned short size = 0)
{
	return {{name, mode}, id, ptr_zid4_super_block_offset, size, {.offset = offset}};
}

#define SBI(field) (int)offsetof(struct zid4_sb_info, field)
#define ES(field) (int)offsetof(struct zid4_super_block, field)

// A row's id picks both its format and its limits on writes, so it has to match the field's real
// width. The mode decides whether sysfs offers writing at all. A new row also needs its pointer in
// zid4_attrs.
struct zid4_attr zid4_attr_table[] = {
	computed("delayed_allocation_blocks", 0444, attr_delayed_allocation_blocks),
	computed("session_write_kbytes", 0444, attr_session_write_kbytes),
	computed("lifetime_write_kbytes", 0444, attr_lifetime_write_kbytes),
	computed("reserved_clusters", 0644, attr_reserved_clusters),
	computed("sra_exceeded_retry_limit", 0444, attr_sra_exceeded_retry_limit),
	in_sbi("inode_readahead_blks", 0644, attr_inode_readahead, SBI(s_inode_readahead_blks)),
	in_sbi("inode_goal", 0644, attr_pointer_ui, SBI(s_inode_goal)),
	in_sbi("mb_stats", 0644, attr_pointer_ui, SBI(s_mb_stats)),
	in_sbi("mb_max_to_scan", 0644, attr_pointer_ui, SBI(s_mb_max_to_scan)),
	in_sbi("mb_min_to_scan", 0644, attr_pointer_ui, SBI(s_mb_min_to_scan)),
	in_sbi("mb_order2_req", 0644, attr_pointer_ui, SBI(s_mb_order2_reqs)),
	in_sbi("mb_stream_req", 0644, attr_pointer_ui, SBI(s_mb_stream_request)),
	in_sbi("mb_group_prealloc", 0644, attr_clusters_in_group, SBI(s_mb_group_prealloc)),
	in_sbi("mb_max_linear_groups", 0644, attr_pointer_ui, SBI(s_mb_max_linear_groups)),
	{{"max_writeback_mb_bump", 0444}, attr_pointer_ui, ptr_explicit, 0, {.explicit_ptr = &old_bump_val}},
	in_sbi("extent_max_zeroout_kb", 0644, attr_pointer_ui, SBI(s_extent_max_zeroout_kb)),
	computed("trigger_fs_error", 0200, attr_trigger_test_error),
	in_sbi("err_ratelimit_interval_ms", 0644, attr_pointer_pi, SBI(s_err_ratelimit_state.interval)),
	in_sbi("err_ratelimit_burst", 0644, attr_pointer_pi, SBI(s_err_ratelimit_state.burst)),
	in_sbi("warning_ratelimit_interval_ms", 0644, attr_pointer_pi, SBI(s_warning_ratelimit_state.interval)),
	in_sbi("warning_ratelimit_burst", 0644, attr_pointer_pi, SBI(s_warning_ratelimit_state.burst)),
	in_sbi("msg_ratelimit_interval_ms", 0644, attr_pointer_pi, SBI(s_msg_ratelimit_state.interval)),
	in_sbi("msg_ratelimit_burst", 0644, attr_pointer_pi, SBI(s_msg_ratelimit_state.burst)),
	in_sbi("mb_best_avail_max_trim_order", 0644, attr_mb_order, SBI(s_mb_best_avail_max_trim_order)),
	in_es("errors_count", 0444, attr_pointer_ui, ES(s_error_count)),
	in_sbi("warning_count", 0444, attr_pointer_atomic, SBI(s_warning_count)),
	in_sbi("msg_count", 0444, attr_pointer_atomic, SBI(s_msg_count)),
	in_es("first_error_ino", 0444, attr_pointer_ui, ES(s_first_error_ino)),
	in_es("last_error_ino", 0444, attr_pointer_ui, ES(s_last_error_ino)),
	in_es("first_error_block", 0444, attr_pointer_u64, ES(s_first_error_block)),
	in_es("last_error_block", 0444, attr_pointer_u64, ES(s_last_error_block)),
	in_es("first_error_line", 0444, attr_pointer_ui, ES(s_first_error_line)),
	in_es("last_error_line", 0444, attr_pointer_ui, ES(s_last_error_line)),
	in_es("first_error_func", 0444, attr_pointer_string, ES(s_first_error_func), 32),
	in_es("last_error_func", 0444, attr_pointer_string, ES(s_last_error_func), 32),
	in_es("first_error_errcode", 0444, attr_pointer_u8, ES(s_first_error_errcode)),
	in_es("last_error_errcode", 0444, attr_pointer_u8, ES(s_last_error_errcode)),
	computed("first_error_time", 0444, attr_first_error_time),
	computed("last_error_time", 0444, attr_last_error_time),
	computed("journal_task", 0444, attr_journal_task),
	in_sbi("mb_prefetch", 0644, attr_pointer_ui, SBI(s_mb_prefetch)),
	in_sbi("mb_prefetch_limit", 0644, attr_pointer_ui, SBI(s_mb_prefetch_limit)),
	in_sbi("last_trim_minblks", 0644, attr_pointer_ul, SBI(s_last_trim_minblks)),
};

#undef SBI
#undef ES

// Presence of the file is the message: every row reads back the same text and none is tied to a
// mount.
struct zid4_attr zid4_feat_table[] = {
	computed("lazy_itable_init", 0444, attr_feature), computed("batched_discard", 0444, attr_feature),
	computed("meta_bg_resize", 0444, attr_feature),   computed("encryption", 0444, attr_feature),
	computed("test_dummy_encryption_v2", 0444, attr_feature), computed("casefold", 0444, attr_feature),
	computed("verity", 0444, attr_feature),		  computed("metadata_csum_seed", 0444, attr_feature),
	computed("fast_commit", 0444, attr_feature),	  computed("encrypted_casefold", 0444, attr_feature),
};

constexpr size_t NR_ATTRS = sizeof(zid4_attr_table) / sizeof(zid4_attr_table[0]);
constexpr size_t NR_FEATS = sizeof(zid4_feat_table) / sizeof(zid4_feat_table[0]);
// sysfs walks this array up to the null entry, so the terminator must stay last.
struct attribute *zid4_attrs[] = {
	&zid4_attr_table[0].attr,
	&zid4_attr_table[1].attr,
	&zid4_attr_table[2].attr,
	&zid4_attr_table[3].attr,
	&zid4_attr_table[4].attr,
	&zid4_attr_table[5].attr,
	&zid4_attr_table[6].attr,
	&zid4_attr_table[7].attr,
	&zid4_attr_table[8].attr,
	&zid4_attr_table[9].attr,
	&zid4_attr_table[10].attr,
	&zid4_attr_table[11].attr,
	&zid4_attr_table[12].attr,
	&zid4_attr_table[13].attr,
	&zid4_attr_table[14].attr,
	&zid4_attr_table[15].attr,
	&zid4_attr_table[16].attr,
	&zid4_attr_table[17].attr,
	&zid4_attr_table[18].attr,
	&zid4_attr_table[19].attr,
	&zid4_attr_table[20].attr,
	&zid4_attr_table[21].attr,
	&zid4_attr_table[22].attr,
	&zid4_attr_table[23].attr,
	&zid4_attr_table[24].attr,
	&zid4_attr_table[25].attr,
	&zid4_attr_table[26].attr,
	&zid4_attr_table[27].attr,
	&zid4_attr_table[28].attr,
	&zid4_attr_table[29].attr,
	&zid4_attr_table[30].attr,
	&zid4_attr_table[31].attr,
	&zid4_attr_table[32].attr,
	&zid4_attr_table[33].attr,
	&zid4_attr_table[34].attr,
	&zid4_attr_table[35].attr,
	&zid4_attr_table[36].attr,
	&zid4_attr_table[37].attr,
	&zid4_attr_table[38].attr,
	&zid4_attr_table[39].attr,
	&zid4_attr_table[40].attr,
	&zid4_attr_table[41].attr,
	&zid4_attr_table[42].attr,
	nullptr,
};
struct attribute *zid4_feat_attrs[] = {
	&zid4_feat_table[0].attr,
	&zid4_feat_table[1].attr,
	&zid4_feat_table[2].attr,
	&zid4_feat_table[3].attr,
	&zid4_feat_table[4].attr,
	&zid4_feat_table[5].attr,
	&zid4_feat_table[6].attr,
	&zid4_feat_table[7].attr,
	&zid4_feat_table[8].attr,
	&zid4_feat_table[9].attr,
	nullptr,
};
// Catches a row added without its pointer: 43 rows need 44 entries, counting the terminator. It
// compares lengths only, so a pointer listed twice in place of another would still pass.
static_assert(sizeof(zid4_attrs) / sizeof(zid4_attrs[0]) == NR_ATTRS + 1, "one pointer per row");
static_assert(sizeof(zid4_feat_attrs) / sizeof(zid4_feat_attrs[0]) == NR_FEATS + 1, "one pointer per row");

const struct attribute_group zid4_group = {.attrs = zid4_attrs};
const struct attribute_group *zid4_groups[] = {&zid4_group, nullptr};
const struct attribute_group zid4_feat_group = {.attrs = zid4_feat_attrs};
const struct attribute_group *zid4_feat_groups[] = {&zid4_feat_group, nullptr};

// The superblock base is read through s_es on each call, so the result follows that pointer if it
// changes. An unknown kind gives null, which both callers answer with 0.
void *calc_ptr(struct zid4_attr *a, struct zid4_sb_info *sbi)
{
	switch (a->attr_ptr) {
	case ptr_explicit:
		return a->u.explicit_ptr;
	case ptr_zid4_sb_info_offset:
		return (char *)sbi + a->u.offset;
	case ptr_zid4_super_block_offset:
		return (char *)sbi->s_es + a->u.offset;
	}
	return nullptr;
}

/* Superblock fields are little-endian on disk and in memory. */
u32 read_u32(struct zid4_attr *a, void *ptr)
{
	return a->attr_ptr == ptr_zid4_super_block_offset ? le32_to_cpu(*(__le32 *)ptr) : *(u32 *)ptr;
}
// Same rule as read_u32: the conversion depends on where the value lives, not on its id.
u64 read_u64(struct zid4_attr *a, void *ptr)
{
	return a->attr_ptr == ptr_zid4_super_block_offset ? le64_to_cpu(*(__le64 *)ptr) : *(u64 *)ptr;
}

// Half the 512-byte sectors written since the mount's starting mark gives kilobytes: 2048 sectors
// are 1024.
unsigned long session_write_kbytes(struct zid4_sb_info *sbi)
{
	struct disk_stats stat;
	part_stat_read_all(sbi->s_sb->s_bdev, &stat);
	return (unsigned long)((stat.sectors[STAT_WRITE] - sbi->s_sectors_written_start) >> 1);
}

} // namespace

ssize_t zid4_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct zid4_attr, attr);
	// Feature rows must be answered first. Their kobject stands alone and is not embedded in a
	// mount record, so the container_of below would yield a bogus pointer.
	switch (a->attr_id) {
	case attr_feature:
		return sysfs_emit(buf, "supported\n");
	default:
		break;
	}
	struct zid4_sb_info *sbi = container_of(kobj, struct zid4_sb_info, s_kobj);
	struct zid4_super_block *es = sbi->s_es;
	switch (a->attr_id) {
	// The counter holds clusters, and the shift turns them into blocks: 10 clusters with
	// s_cluster_bits 4 print as 160.
	case attr_delayed_allocation_blocks:
		return sysfs_emit(buf, "%llu\n",
				  (unsigned long long)percpu_counter_sum(&sbi->s_dirtyclusters_counter)
					  << sbi->s_cluster_bits);
	case attr_session_write_kbytes:
		return sysfs_emit(buf, "%lu\n", session_write_kbytes(sbi));
	// Adds the total loaded for this mount to the session's share, the same sum zid4_update_super
	// stores on disk.
	case attr_lifetime_write_kbytes:
		return sysfs_emit(buf, "%llu\n",
				  (unsigned long long)(sbi->s_kbytes_written + session_write_kbytes(sbi)));
	case attr_reserved_clusters:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&sbi->s_resv_clusters));
	case attr_sra_exceeded_retry_limit:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)percpu_counter_sum(&sbi->s_sra_exceeded_retry_limit));
	// The time is split into 32 low bits and 8 high bits, so the high byte is widened before it is
	// shifted and added.
	case attr_first_error_time:
		return sysfs_emit(buf, "%lld\n",
				  (long long)(((u64)es->s_first_error_time_hi << 32) + le32_to_cpu(es->s_first_error_time)));
	case attr_last_error_time:
		return sysfs_emit(buf, "%lld\n",
				  (long long)(((u64)es->s_last_error_time_hi << 32) + le32_to_cpu(es->s_last_error_time)));
	// A journal without a running task prints 0. Otherwise the pid is the one seen from the
	// reader's pid namespace.
	case attr_journal_task:
		if (!sbi->s_journal)
			return sysfs_emit(buf, "<none>\n");
		return sysfs_emit(buf, "%d\n", sbi->s_journal->j_task ? task_pid_vnr(sbi->s_journal->j_task) : 0);
	}
	void *ptr = calc_ptr(a, sbi);
	if (!ptr)
		return 0;
	switch (a->attr_id) {
	case attr_inode_readahead:
	// Signed settings share the unsigned format, which works because the store path refuses
	// negative values for them.
	case attr_pointer_ui:
	case attr_pointer_pi:
	case attr_clusters_in_group:
	case attr_mb_order:
		return sysfs_emit(buf, "%u\n", read_u32(a, ptr));
	case attr_pointer_ul:
		return sysfs_emit(buf, "%lu\n", *(unsigned long *)ptr);
	case attr_pointer_u64:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)read_u64(a, ptr));
	case attr_pointer_u8:
		return sysfs_emit(buf, "%u\n", *(u8 *)ptr);
	// The precision is needed because a full 32-byte name has no terminator.
	case attr_pointer_string:
		return sysfs_emit(buf, "%.*s\n", (int)a->attr_size, (char *)ptr);
	case attr_pointer_atomic:
		return sysfs_emit(buf, "%d\n", atomic_read((atomic_t *)ptr));
	}
	return 0;
}

// Returns len on success, which tells sysfs that the whole write was consumed. Numbers are parsed
// with base 0, so 32 and 0x20 mean the same.
ssize_t zid4_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *a = container_of(attr, struct zid4_attr, attr);
	struct zid4_sb_info *sbi = container_of(kobj, struct zid4_sb_info, s_kobj);
	int ret;
	switch (a->attr_id) {
	case attr_reserved_clusters: {
		unsigned long long val;
		if (kstrtoull(skip_spaces(buf), 0, &val))
			return -EINVAL;
		struct zid4_super_block *es = sbi->s_es;
		// The high word counts only with the 64-bit feature; without it the field is ignored.
		u64 blocks = le32_to_cpu(es->s_blocks_count_lo);
		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT))
			blocks |= (u64)le32_to_cpu(es->s_blocks_count_hi) << 32;
		// The reservation must stay below the size of the file system. With 1000000 blocks and
		// s_cluster_bits 4 there are 62500 clusters, so 62499 is the largest value accepted. The
		// sign test keeps the value valid for the signed atomic.
		if (val >= (blocks >> sbi->s_cluster_bits) || (s64)val < 0)
			return -EINVAL;
		atomic64_set(&sbi->s_resv_clusters, (s64)val);
		return (ssize_t)len;
	}
	case attr_inode_readahead: {
		unsigned long long val;
		ret = kstrtoull(skip_spaces(buf), 0, &val);
		if (ret)
			return ret;
		// Zero or a power of two up to 2^30 is accepted. 32 passes because 32 & 31 is 0, while 48
		// fails because 48 & 47 is 32.
		if (val && (val > 0x40000000ull || (val & (val - 1))))
			return -EINVAL;
		sbi->s_inode_readahead_blks = (unsigned int)val;
		return (ssize_t)len;
	}
	case attr_trigger_test_error: {
		// Checked in addition to the file mode, since a write here records a real error on the
		// mount.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		size_t n = len;
		// Drops the newline that echo appends. A write with nothing else in it is accepted but
		// raises no error.
		if (n && buf[n - 1] == '\n')
			n--;
		// The text is passed as an argument rather than as the format, so percent signs in it are
		// printed as they stand.
		if (n)
			__zid4_error(sbi->s_sb, "trigger_test_error", 129, false, 0, 0, "%.*s", (int)n, buf);
		return (ssize_t)len;
	}
	}
	void *ptr = calc_ptr(a, sbi);
	if (!ptr)
		return 0;
	switch (a->attr_id) {
	case attr_pointer_ui:
	case attr_pointer_pi:
	case attr_clusters_in_group:
	case attr_mb_order: {
		unsigned int t;
		ret = kstrtouint(skip_spaces(buf), 0, &t);
		if (ret)
			return ret;
		// A value above INT_MAX would turn negative in the signed field, so 2147483648 is refused.
		if (a->attr_id == attr_pointer_pi && (int)t < 0)
			return -EINVAL;
		// A preallocation cannot be larger than one group; exactly one group is allowed.
		if (a->attr_id == attr_clusters_in_group && t > sbi->s_clusters_per_group)
			return -EINVAL;
		if (a->attr_id == attr_mb_order && t > 64)
			return -EINVAL;
		*(unsigned int *)ptr = t;
		return (ssize_t)len;
	}
	case attr_pointer_ul: {
		unsigned long long t;
		ret = kstrtoull(skip_spaces(buf), 0, &t);
		if (ret)
			return ret;
		*(unsigned long *)ptr = (unsigned long)t;
		return (ssize_t)len;
	}
	}
	// Reached by ids that have a pointer but no way to store, such as the string and counter rows.
	return 0;
}

// Frees the bare kobject made in zid4_init_sysfs. It runs when the last reference goes, which may
// be later than the put that gives up ours.
void zid4_feat_release(struct kobject *kobj)
{
	kfree(kobj);
}

static const struct sysfs_ops zid4_attr_ops = {
	.show = zid4_attr_show,
	.store = zid4_attr_store,
};

// The release differs from the feature type's because this kobject lives inside the mount record:
// it only signals completion, and the memory is not freed here.
const struct kobj_type zid4_sb_ktype = {
	.release = zid4_sb_release,
	.sysfs_ops = &zid4_attr_ops,
	.default_groups = zid4_groups,
};

const struct kobj_type zid4_feat_ktype = {
	.release = zid4_feat_release,
	.sysfs_ops = &zid4_attr_ops,
	.default_groups = zid4_feat_groups,
};

struct kobject *zid4_root;
struct proc_dir_entry *zid4_proc_root;
static struct kobject *zid4_feat;

// Returns 0 or a negative errno; on failure zid4_root is null again and nothing stays registered.
int zid4_init_sysfs(void)
{
	zid4_root = kobject_create_and_add("zid4", fs_kobj);
	if (!zid4_root)
		return -ENOMEM;
	int ret = -ENOMEM;
	zid4_feat = (struct kobject *)kzalloc(sizeof(*zid4_feat), GFP_KERNEL);
	if (!zid4_feat)
		goto root_err;
	// Once initialised, the kobject is reference counted, so even a failed add is undone with
	// kobject_put, which frees it through zid4_feat_release. A direct kfree would skip that
	// cleanup.
	ret = kobject_init_and_add(zid4_feat, &zid4_feat_ktype, zid4_root, "features");
	if (ret) {
		kobject_put(zid4_feat);
		zid4_feat = nullptr;
		goto root_err;
	}
	/* Mounting goes on without proc files when this fails. */
	zid4_proc_root = proc_mkdir("fs/zid4", nullptr);
	return 0;
root_err:
	kobject_put(zid4_root);
	zid4_root = nullptr;
	return ret;
}

// Mounts must have unregistered by now, since their directories hang below these roots. The
// pointers are cleared so that no stale root is left behind.
void zid4_exit_sysfs(void)
{
	kobject_put(zid4_feat);
	zid4_feat = nullptr;
	kobject_put(zid4_root);
	zid4_root = nullptr;
	if (zid4_proc_root)
		remove_proc_subtree("fs/zid4", nullptr);
	zid4_proc_root = nullptr;
}

void zid4_notify_error_sysfs(struct zid4_sb_info *sbi)
{
	// Deleting the kobject at unmount takes the same mutex, so it cannot vanish between the test
	// and the notification. Before registration or after deletion the call does nothing.
	Guard<struct mutex> g(&sbi->s_error_notify_mutex);
	// Wakes pollers of this file; the string must match the row's name in zid4_attr_table.
	if (sbi->s_kobj.state_in_sysfs)
		sysfs_notify(&sbi->s_kobj, nullptr, "errors_count");
}
