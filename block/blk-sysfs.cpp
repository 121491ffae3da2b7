/* The queue's directory "queue" under each registered disk: one file per
 * limit, feature and run-time tunable, the "mq" directory of multi-queue
 * queues, the scheduler's "iosched" and the independent access ranges.
 *
 * Reads run under the queue's sysfs_lock. Writes of a limit change a
 * copy under limits_lock and commit it with the queue frozen; writes of
 * run-time state hold sysfs_lock and keep the queue frozen (and their
 * allocations free of I/O) for the whole store. Directories are added
 * and removed under sysfs_dir_lock, which comes before sysfs_lock. */
#include <korvu/backing-dev.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/elevator.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/sched/mm.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "blk-wbt.h"
#include "blk.h"

// Ties a sysfs attribute to its handlers. A writable entry fills either store or store_limit, and
// that choice decides the locking in queue_attr_store: store changes run-time state and returns
// the byte count, while store_limit edits a copy of the limits and returns 0 or an error.
// load_module is optional and runs before both.
struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct gendisk *disk, char *page);
	int (*load_module)(struct gendisk *disk, const char *page, size_t count);
	ssize_t (*store)(struct gendisk *disk, const char *page, size_t count);
	int (*store_limit)(struct gendisk *disk, const char *page, size_t count, struct queue_limits *lim);
};

namespace {

/* The common number: unsigned decimal that fits in 32 bits. */
int queue_var_store(unsigned long *var, const char *page)
{
	unsigned long long v;
	int err = kstrtoull(page, 10, &v);
	// Parse errors of whatever kind become -EINVAL, and *var is left untouched then, so callers
	// must check the result before using it.
	if (err || v > UINT_MAX)
		return -EINVAL;
	*var = (unsigned long)v;
	return 0;
}

const struct queue_limits &lim_of(struct gendisk *disk) { return disk->queue->limits; }

ssize_t show_ulong(char *page, unsigned long v) { return sysfs_emit(page, "%lu\n", v); }
ssize_t show_u64(char *page, unsigned long long v) { return sysfs_emit(page, "%llu\n", v); }
ssize_t show_bit(char *page, bool v) { return sysfs_emit(page, "%u\n", v ? 1u : 0u); }

// Generates a show method for a limit that is printed in its stored unit.
#define LIMIT_SHOW(name, field)                                                              \
	ssize_t queue_##name##_show(struct gendisk *disk, char *page)                          \
	{                                                                                      \
		return show_ulong(page, (unsigned long)lim_of(disk).field);                    \
	}
// For limits kept in sectors but shown in bytes. The field is widened before the shift, because a
// 32-bit value such as 0xFFFFFFFF would lose its top bits when multiplied by 512.
#define LIMIT_SHOW_BYTES(name, field)                                                        \
	ssize_t queue_##name##_show(struct gendisk *disk, char *page)                          \
	{                                                                                      \
		return show_u64(page, (unsigned long long)lim_of(disk).field << 9); \
	}
// Generates the show and store pair for one feature bit. The store edits the copy in lim, so
// nothing takes effect until queue_attr_store commits it, and any nonzero number sets the bit.
#define FEATURE_ATTR(name, bit)                                                                           \
	ssize_t queue_##name##_show(struct gendisk *disk, char *page)                                       \
	{                                                                                                   \
		return show_bit(page, lim_of(disk).features & (bit));                                       \
	}                                                                                                   \
	int queue_##name##_store(struct gendisk *disk, const char *page, size_t count, struct queue_limits *lim) \
	{                                                                                                   \
		unsigned long v;                                                                            \
		int err = queue_var_store(&v, page);                                                        \
		if (err)                                                                                    \
			return err;                                                                         \
		if (v)                                                                                      \
			lim->features |= (bit);                                                             \
		else                                                                                        \
			lim->features &= ~(bit);                                                            \
		return 0;                                                                                   \
	}

LIMIT_SHOW(max_segments, max_segments)
LIMIT_SHOW(max_discard_segments, max_discard_segments)
LIMIT_SHOW(max_integrity_segments, max_integrity_segments)
LIMIT_SHOW(max_segment_size, max_segment_size)
LIMIT_SHOW(logical_block_size, logical_block_size)
LIMIT_SHOW(physical_block_size, physical_block_size)
LIMIT_SHOW(chunk_sectors, chunk_sectors)
LIMIT_SHOW(io_min, io_min)
LIMIT_SHOW(io_opt, io_opt)
LIMIT_SHOW(discard_granularity, discard_granularity)
LIMIT_SHOW(atomic_write_unit_min, atomic_write_unit_min)
LIMIT_SHOW(atomic_write_unit_max, atomic_write_unit_max)
LIMIT_SHOW(zone_write_granularity, zone_write_granularity)
LIMIT_SHOW(max_open_zones, max_open_zones)
LIMIT_SHOW(max_active_zones, max_active_zones)
LIMIT_SHOW(virt_boundary_mask, virt_boundary_mask)
LIMIT_SHOW(dma_alignment, dma_alignment)
LIMIT_SHOW_BYTES(discard_max_bytes, max_discard_sectors)
LIMIT_SHOW_BYTES(discard_max_hw_bytes, max_hw_discard_sectors)
LIMIT_SHOW_BYTES(atomic_write_max_bytes, atomic_write_max_sectors)
LIMIT_SHOW_BYTES(atomic_write_boundary_bytes, atomic_write_boundary_sectors)
LIMIT_SHOW_BYTES(write_zeroes_max_bytes, max_write_zeroes_sectors)

FEATURE_ATTR(rotational, QUEUE_FEAT_ROTATIONAL)
FEATURE_ATTR(iostats, QUEUE_FEAT_IO_STAT)
FEATURE_ATTR(stable_writes, QUEUE_FEAT_STABLE_WRITES)
FEATURE_ATTR(add_random, QUEUE_FEAT_ADD_RANDOM)

ssize_t queue_ra_show(struct gendisk *disk, char *page)
{
	// Converts pages to KiB: with 4096-byte pages the shift is 2, so 32 pages show as 128.
	return show_ulong(page, disk->bdi->ra_pages << (PAGE_SHIFT - 10));
}

ssize_t queue_ra_store(struct gendisk *disk, const char *page, size_t count)
{
	unsigned long v;
	int err = queue_var_store(&v, page);
	if (err)
		return err;
	// Rounds down to whole pages, so with 4096-byte pages a write of 130 stores 32 pages and reads
	// back as 128.
	disk->bdi->ra_pages = v >> (PAGE_SHIFT - 10);
	return (ssize_t)count;
}

ssize_t queue_max_hw_sectors_kb_show(struct gendisk *disk, char *page)
{
	return show_ulong(page, lim_of(disk).max_hw_sectors >> 1);
}

ssize_t queue_max_sectors_kb_show(struct gendisk *disk, char *page)
{
	return show_ulong(page, lim_of(disk).max_sectors >> 1);
}

int queue_max_sectors_kb_store(struct gendisk *disk, const char *page, size_t count, struct queue_limits *lim)
{
	unsigned long kb;
	int err = queue_var_store(&kb, page);
	if (err)
		return err;
	/* Validation derives max_sectors from this, and 0 asks for the
	 * derived default. */
	if (kb > UINT_MAX / 2)
		return -EINVAL;
	// One KiB is two sectors, so 1280 becomes 2560. The check above keeps the doubling within 32
	// bits. Values from 1 to 3 pass here but are refused on commit, as validation wants at least 8
	// sectors.
	lim->max_user_sectors = (unsigned int)(kb << 1);
	return 0;
}

ssize_t queue_discard_zeroes_data_show(struct gendisk *disk, char *page) { return sysfs_emit(page, "%d\n", 0); }
ssize_t queue_write_same_max_show(struct gendisk *disk, char *page) { return sysfs_emit(page, "%d\n", 0); }

int queue_discard_max_store(struct gendisk *disk, const char *page, size_t count, struct queue_limits *lim)
{
	unsigned long bytes;
	int err = queue_var_store(&bytes, page);
	if (err)
		return err;
	// The size must be a multiple of the discard granularity. Without a granularity just 0 is
	// accepted, which also avoids a modulo by zero.
	unsigned int gran = lim_of(disk).discard_granularity;
	if (gran ? bytes % gran : bytes)
		return -EINVAL;
	// Sets the user's cap alone. Validation takes the smaller of this and the hardware limit, so a
	// large value cannot exceed what the device takes, and 0 turns discard off.
	lim->max_user_discard_sectors = (unsigned int)(bytes >> 9);
	return 0;
}

// Shows 0 for a device that is not zoned. Otherwise it is the smaller of the append limit and the
// cap from chunk and hardware size, where a zero on one side yields the other: no append limit and
// a cap of 2048 sectors shows 1048576 bytes.
ssize_t queue_zone_append_max_show(struct gendisk *disk, char *page)
{
	const struct queue_limits &l = lim_of(disk);
	unsigned long long v = 0;
	if (l.features & QUEUE_FEAT_ZONED) {
		unsigned int cap = min(l.chunk_sectors, l.max_hw_sectors);
		unsigned int za = l.max_zone_append_sectors;
		v = za && (!cap || za < cap) ? za : cap;
	}
	return show_u64(page, v << 9);
}

ssize_t queue_zoned_show(struct gendisk *disk, char *page)
{
	return sysfs_emit(page, (lim_of(disk).features & QUEUE_FEAT_ZONED) ? "host-managed\n" : "none\n");
}

/* Until zoned devices: no disk has zones to count. */
ssize_t queue_nr_zones_show(struct gendisk *disk, char *page) { return show_ulong(page, 0); }

ssize_t queue_nomerges_show(struct gendisk *disk, char *page)
{
	struct request_queue *q = disk->queue;
	// Packs two flags into one number: 2 for no merges at all, 1 for NOXMERGES, 0 for neither.
	return show_ulong(page, (blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q));
}

ssize_t queue_nomerges_store(struct gendisk *disk, const char *page, size_t count)
{
	struct request_queue *q = disk->queue;
	unsigned long v;
	int err = queue_var_store(&v, page);
	if (err)
		return err;
	// Both flags are cleared first, so the new value replaces the old one instead of adding to it.
	// Exactly 2 sets NOMERGES, and other nonzero numbers, 3 included, set NOXMERGES.
	blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
	blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
	if (v == 2)
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	else if (v)
		blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	return (ssize_t)count;
}

// The poll map can be read only if the tag set has that many maps, so nr_maps is tested before the
// map is indexed.
bool queue_has_poll_queues(struct request_queue *q)
{
	return q->tag_set && q->tag_set->nr_maps > HCTX_TYPE_POLL && q->tag_set->map[HCTX_TYPE_POLL].nr_queues;
}

// For a multi-queue device the feature bit is not enough, and there must be poll queues as well.
// Other queues are judged by the bit alone.
ssize_t queue_poll_show(struct gendisk *disk, char *page)
{
	struct request_queue *q = disk->queue;
	bool poll = lim_of(disk).features & QUEUE_FEAT_POLL;
	if (queue_is_mq(q))
		poll = poll && queue_has_poll_queues(q);
	return show_bit(page, poll);
}

// Kept so that existing writers do not fail: where polling is supported, the write is accepted
// with a log message and changes nothing. Elsewhere it is an error.
ssize_t queue_poll_store(struct gendisk *disk, const char *page, size_t count)
{
	if (!(lim_of(disk).features & QUEUE_FEAT_POLL))
		return -EINVAL;
	pr_info_ratelimited("writes to the poll attribute are ignored.\n");
	pr_info_ratelimited("please use driver specific parameters instead.\n");
	return (ssize_t)count;
}

ssize_t queue_wc_show(struct gendisk *disk, char *page)
{
	return sysfs_emit(page, blk_queue_has_volatile_cache(disk->queue) ? "write back\n" : "write through\n");
}

// Sets or clears a separate disable flag and leaves the device's own write cache feature alone, so
// "write back" can restore the cache later. Comparing prefixes lets the trailing newline of a
// shell write through.
int queue_wc_store(struct gendisk *disk, const char *page, size_t count, struct queue_limits *lim)
{
	if (!strncmp(page, "write back", 10))
		lim->flags &= ~QUEUE_LFLAG_WRITE_CACHE_DISABLED;
	else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
		lim->flags |= QUEUE_LFLAG_WRITE_CACHE_DISABLED;
	else
		return -EINVAL;
	return 0;
}

ssize_t queue_fua_show(struct gendisk *disk, char *page) { return show_bit(page, lim_of(disk).features & QUEUE_FEAT_FUA); }
ssize_t queue_dax_show(struct gendisk *disk, char *page) { return show_bit(page, lim_of(disk).features & QUEUE_FEAT_DAX); }

// A fixed answer: the delay cannot be tuned, and the store below accepts and drops what is
// written.
ssize_t queue_poll_delay_show(struct gendisk *disk, char *page) { return sysfs_emit(page, "%d\n", -1); }
ssize_t queue_poll_delay_store(struct gendisk *disk, const char *page, size_t count) { return (ssize_t)count; }

ssize_t queue_requests_show(struct gendisk *disk, char *page) { return show_ulong(page, disk->queue->nr_requests); }

ssize_t queue_requests_store(struct gendisk *disk, const char *page, size_t count)
{
	struct request_queue *q = disk->queue;
	if (!queue_is_mq(q))
		return -EINVAL;
	unsigned long nr;
	int err = queue_var_store(&nr, page);
	if (err)
		return err;
	// Small values are raised to the minimum rather than refused, so the number read back can
	// differ from the one written.
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	err = blk_mq_update_nr_requests(q, (unsigned int)nr);
	return err ? err : (ssize_t)count;
}

ssize_t queue_scheduler_show(struct gendisk *disk, char *page) { return elv_iosched_show(disk, page); }

ssize_t queue_rq_affinity_show(struct gendisk *disk, char *page)
{
	struct request_queue *q = disk->queue;
	bool set = blk_queue_flag_test(QUEUE_FLAG_SAME_COMP, q);
	bool force = blk_queue_flag_test(QUEUE_FLAG_SAME_FORCE, q);
	// Shifts the first flag by the second: SAME_COMP alone gives 1, both flags give 2, and without
	// SAME_COMP the result is 0.
	return show_ulong(page, (unsigned long)set << (unsigned)force);
}

ssize_t queue_rq_affinity_store(struct gendisk *disk, const char *page, size_t count)
{
	struct request_queue *q = disk->queue;
	unsigned long v;
	int err = queue_var_store(&v, page);
	if (err)
		return err;
	// Both flags are written for each known value, so no old setting lingers. Numbers above 2
	// change nothing, yet the write is reported as successful.
	if (v == 2) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
	} else if (v == 1) {
		blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	} else if (v == 0) {
		blk_queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
		blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
	}
	return (ssize_t)count;
}

ssize_t queue_io_timeout_show(struct gendisk *disk, char *page)
{
	return sysfs_emit(page, "%u\n", jiffies_to_msecs(disk->queue->rq_timeout));
}

ssize_t queue_io_timeout_store(struct gendisk *disk, const char *page, size_t count)
{
	unsigned int ms;
	int err = kstrtou32(page, 10, &ms);
	// A timeout of zero is refused. The value arrives in milliseconds but is kept in jiffies, so
	// it may read back rounded.
	if (err || ms == 0)
		return -EINVAL;
	blk_queue_rq_timeout(disk->queue, (unsigned int)msecs_to_jiffies(ms));
	return (ssize_t)count;
}

// The latency is kept in nanoseconds and shown in microseconds. A queue without writeback
// throttling gives -EINVAL, while one where it is present but disabled shows 0.
ssize_t queue_wb_lat_show(struct gendisk *disk, char *page)
{
	struct rq_qos *rqos = wbt_rq_qos(disk->queue);
	if (!rqos)
		return -EINVAL;
	if (wbt_disabled(disk->queue))
		return sysfs_emit(page, "0\n");
	return show_u64(page, wbt_get_min_lat(disk->queue) / 1000);
}

// Takes microseconds, with -1 for the default latency and 0 as a plain value; anything lower is
// refused. A write of 75000 is stored as 75000000 nanoseconds.
ssize_t queue_wb_lat_store(struct gendisk *disk, const char *page, size_t count)
{
	struct request_queue *q = disk->queue;
	long long val;
	int err = kstrtoll(page, 10, &val);
	if (err < 0)
		return err;
	if (val < -1)
		return -EINVAL;
	// Throttling is set up on the first write, so the latency calls below can rely on it being
	// there.
	if (!wbt_rq_qos(q)) {
		err = wbt_init(disk);
		if (err)
			return err;
	}
	u64 lat = val == -1 ? wbt_default_latency_nsec(q) : (u64)val * 1000;
	// An unchanged value returns early and spares the queue the quiesce, which otherwise holds
	// back dispatch while the target changes.
	if (wbt_get_min_lat(q) == lat)
		return (ssize_t)count;
	blk_mq_quiesce_queue(q);
	wbt_set_min_lat(q, lat);
	blk_mq_unquiesce_queue(q);
	return (ssize_t)count;
}

// The initialisers are positional and follow the field order of queue_sysfs_entry: attr, show,
// load_module, store, store_limit. Moving a field there means changing these three macros and the
// scheduler entry.
#define QUEUE_RO(n, fn) {{n, 0444}, fn, nullptr, nullptr, nullptr}
#define QUEUE_RW(n, fn, st) {{n, 0644}, fn, nullptr, st, nullptr}
#define QUEUE_LIM(n, fn, st) {{n, 0644}, fn, nullptr, nullptr, st}

// Order matters: the first NR_QUEUE_ATTRS entries form the general group and the rest the
// multi-queue group. A new general entry belongs before the multi-queue ones and needs
// NR_QUEUE_ATTRS raised.
struct queue_sysfs_entry queue_entries[] = {
	QUEUE_RW("read_ahead_kb", queue_ra_show, queue_ra_store),
	QUEUE_RO("max_hw_sectors_kb", queue_max_hw_sectors_kb_show),
	QUEUE_LIM("max_sectors_kb", queue_max_sectors_kb_show, queue_max_sectors_kb_store),
	QUEUE_RO("max_segments", queue_max_segments_show),
	QUEUE_RO("max_discard_segments", queue_max_discard_segments_show),
	QUEUE_RO("max_integrity_segments", queue_max_integrity_segments_show),
	QUEUE_RO("max_segment_size", queue_max_segment_size_show),
	QUEUE_RO("hw_sector_size", queue_logical_block_size_show),
	QUEUE_RO("logical_block_size", queue_logical_block_size_show),
	QUEUE_RO("physical_block_size", queue_physical_block_size_show),
	QUEUE_RO("chunk_sectors", queue_chunk_sectors_show),
	QUEUE_RO("minimum_io_size", queue_io_min_show),
	QUEUE_RO("optimal_io_size", queue_io_opt_show),
	QUEUE_RO("discard_granularity", queue_discard_granularity_show),
	QUEUE_LIM("discard_max_bytes", queue_discard_max_bytes_show, queue_discard_max_store),
	QUEUE_RO("discard_max_hw_bytes", queue_discard_max_hw_bytes_show),
	QUEUE_RO("discard_zeroes_data", queue_discard_zeroes_data_show),
	QUEUE_RO("atomic_write_max_bytes", queue_atomic_write_max_bytes_show),
	QUEUE_RO("atomic_write_boundary_bytes", queue_atomic_write_boundary_bytes_show),
	QUEUE_RO("atomic_write_unit_min_bytes", queue_atomic_write_unit_min_show),
	QUEUE_RO("atomic_write_unit_max_bytes", queue_atomic_write_unit_max_show),
	QUEUE_RO("write_same_max_bytes", queue_write_same_max_show),
	QUEUE_RO("write_zeroes_max_bytes", queue_write_zeroes_max_bytes_show),
	QUEUE_RO("zone_append_max_bytes", queue_zone_append_max_show),
	QUEUE_RO("zone_write_granularity", queue_zone_write_granularity_show),
	QUEUE_LIM("rotational", queue_rotational_show, queue_rotational_store),
	QUEUE_RO("zoned", queue_zoned_show),
	QUEUE_RO("nr_zones", queue_nr_zones_show),
	QUEUE_RO("max_open_zones", queue_max_open_zones_show),
	QUEUE_RO("max_active_zones", queue_max_active_zones_show),
	QUEUE_RW("nomerges", queue_nomerges_show, queue_nomerges_store),
	QUEUE_LIM("iostats", queue_iostats_show, queue_iostats_store),
	QUEUE_LIM("stable_writes", queue_stable_writes_show, queue_stable_writes_store),
	QUEUE_LIM("add_random", queue_add_random_show, queue_add_random_store),
	QUEUE_RW("io_poll", queue_poll_show, queue_poll_store),
	QUEUE_LIM("write_cache", queue_wc_show, queue_wc_store),
	QUEUE_RO("fua", queue_fua_show),
	QUEUE_RO("dax", queue_dax_show),
	QUEUE_RW("io_poll_delay", queue_poll_delay_show, queue_poll_delay_store),
	QUEUE_RO("virt_boundary_mask", queue_virt_boundary_mask_show),
	QUEUE_RO("dma_alignment", queue_dma_alignment_show),
	/* The multi-queue group. */
	QUEUE_RW("nr_requests", queue_requests_show, queue_requests_store),
	{{"scheduler", 0644}, queue_scheduler_show, elv_iosched_load_module, elv_iosched_store, nullptr},
	QUEUE_RW("rq_affinity", queue_rq_affinity_show, queue_rq_affinity_store),
	QUEUE_RW("io_timeout", queue_io_timeout_show, queue_io_timeout_store),
	QUEUE_RW("wbt_lat_usec", queue_wb_lat_show, queue_wb_lat_store),
};

constexpr size_t NR_QUEUE_ATTRS = 41;
constexpr size_t NR_MQ_ATTRS = ARRAY_SIZE(queue_entries) - NR_QUEUE_ATTRS;
// Stops the build if an entry is added without adjusting the counts. It checks the number and not
// the order, so an entry placed in the wrong part goes unnoticed.
static_assert(NR_MQ_ATTRS == 5);

// The extra slot in both arrays stays null and ends the list for sysfs.
struct attribute *queue_attrs[NR_QUEUE_ATTRS + 1];
struct attribute *blk_mq_queue_attrs[NR_MQ_ATTRS + 1];

/* The attribute arrays point into the entry table; filled once. */
void queue_attrs_fill(void)
{
	if (queue_attrs[0])
		return;
	for (size_t i = 0; i < NR_QUEUE_ATTRS; i++)
		queue_attrs[i] = &queue_entries[i].attr;
	for (size_t i = 0; i < NR_MQ_ATTRS; i++)
		blk_mq_queue_attrs[i] = &queue_entries[NR_QUEUE_ATTRS + i].attr;
}

// Works because sysfs hands back the same attribute pointer that queue_attrs_fill took from inside
// the table entry.
const struct queue_sysfs_entry *entry_of(struct attribute *attr)
{
	return container_of(attr, struct queue_sysfs_entry, attr);
}

struct gendisk *disk_of(struct kobject *kobj) { return container_of(kobj, struct gendisk, queue_kobj); }

} // namespace

extern "C" {

// Returning 0 hides a file. The zone limits appear only on zoned devices; everything else keeps
// the mode from the table.
umode_t queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct gendisk *disk = disk_of(kobj);
	if ((!strcmp(attr->name, "max_open_zones") || !strcmp(attr->name, "max_active_zones")) &&
	    !(disk->queue->limits.features & QUEUE_FEAT_ZONED))
		return 0;
	return attr->mode;
}

// Hides the whole group for queues that are not multi-queue, and io_timeout for drivers without a
// timeout handler, where the setting would have no use.
umode_t blk_mq_queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct request_queue *q = disk_of(kobj)->queue;
	if (!queue_is_mq(q))
		return 0;
	if (!strcmp(attr->name, "io_timeout") && !q->mq_ops->timeout)
		return 0;
	return attr->mode;
}

const struct attribute_group queue_attr_group = {.is_visible = queue_attr_visible, .attrs = queue_attrs};
const struct attribute_group blk_mq_queue_attr_group = {.is_visible = blk_mq_queue_attr_visible,
							.attrs = blk_mq_queue_attrs};
static const struct attribute_group *blk_queue_attr_groups[] = {&queue_attr_group, &blk_mq_queue_attr_group,
								   nullptr};

// The lock keeps a read from overlapping a run-time store, which holds the same sysfs_lock in
// queue_attr_store.
ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	const struct queue_sysfs_entry *entry = entry_of(attr);
	struct gendisk *disk = disk_of(kobj);
	if (!entry->show)
		return -EIO;
	Guard<struct mutex> g(&disk->queue->sysfs_lock);
	return entry->show(disk, page);
}

// Entry point for writes to the directory's files, with two separate paths. A store_limit entry
// goes through limits_lock and a commit, and a store entry runs under sysfs_lock with the queue
// frozen. An entry with neither gives -EIO.
ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	const struct queue_sysfs_entry *entry = entry_of(attr);
	struct gendisk *disk = disk_of(kobj);
	struct request_queue *q = disk->queue;
	if (!entry->store && !entry->store_limit)
		return -EIO;
	/* A scheduler's module is asked for before any lock is taken. */
	if (entry->load_module) {
		int ret = entry->load_module(disk, page, length);
		if (ret)
			return ret;
	}
	if (entry->store_limit) {
		mutex_lock(&q->limits_lock);
		// The handler edits this copy, so input it rejects leaves q->limits untouched and the
		// queue is not frozen for it.
		struct queue_limits lim = q->limits;
		int ret = entry->store_limit(disk, page, length, &lim);
		if (ret < 0) {
			mutex_unlock(&q->limits_lock);
			return ret;
		}
		// The commit releases limits_lock on success and on failure, so there must be no unlock
		// after it.
		ret = queue_limits_commit_update_frozen(q, &lim);
		return ret ? ret : (ssize_t)length;
	}
	Guard<struct mutex> g(&q->sysfs_lock);
	blk_mq_freeze_queue(q);
	// An allocation that starts I/O to reclaim memory could wait on this frozen queue, which
	// cannot move until the store returns. The noio scope rules that out and must end before the
	// queue is unfrozen.
	unsigned int noio = memalloc_noio_save();
	ssize_t res = entry->store(disk, page, length);
	memalloc_noio_restore(noio);
	blk_mq_unfreeze_queue(q);
	return res;
}

static const struct sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

/* The directory lives inside the disk. */
void blk_queue_release(struct kobject *kobj) {}

const struct kobj_type blk_queue_ktype = {
	.release = blk_queue_release,
	.sysfs_ops = &queue_sysfs_ops,
	.default_groups = blk_queue_attr_groups,
};

// Publishes the directory and what belongs under it, then marks the queue registered.
// sysfs_dir_lock is held throughout the setup, with sysfs_lock nested inside for the access
// ranges, the scheduler and the flag. On failure the labels at the end undo the finished steps in
// reverse order.
int blk_register_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	int ret;

	queue_attrs_fill();
	mutex_lock(&q->sysfs_dir_lock);
	kobject_init(&disk->queue_kobj, &blk_queue_ktype);
	// Once kobject_init has run, the object is given up through kobject_put, even if adding it
	// fails. That is why this error path does not simply unlock and return.
	ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
	if (ret)
		goto out_put_queue_kobj;
	if (queue_is_mq(q)) {
		ret = blk_mq_sysfs_register(disk);
		if (ret)
			goto out_put_queue_kobj;
	}
	mutex_lock(&q->sysfs_lock);
	/* Until the queue's debugfs views: no debugfs directory is made. */
	ret = disk_register_independent_access_ranges(disk);
	if (ret)
		goto out_unlock_sysfs;
	if (q->elevator) {
		ret = elv_register_queue(q, false);
		if (ret)
			goto out_unregister_ia_ranges;
	}
	blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	wbt_enable_default(disk);
	// Announced after the files, access ranges and scheduler directory exist, so user space
	// reacting to the event finds them. The scheduler's own event follows that of its parent.
	kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
	if (q->elevator)
		kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
	mutex_unlock(&q->sysfs_lock);
	mutex_unlock(&q->sysfs_dir_lock);
	blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
	// Switches the usage counter from one shared atomic to per-CPU counting, which makes entering
	// the queue cheap. This is left until registration can no longer fail.
	percpu_ref_switch_to_percpu(&q->q_usage_counter);
	return 0;

out_unregister_ia_ranges:
	disk_unregister_independent_access_ranges(disk);
out_unlock_sysfs:
	// sysfs_lock is dropped before the "mq" directory is removed, the same order as in
	// blk_unregister_queue.
	mutex_unlock(&q->sysfs_lock);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
out_put_queue_kobj:
	kobject_put(&disk->queue_kobj);
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}

// Takes down what blk_register_queue set up. It returns quietly for a queue that was not
// registered, so a disk whose registration failed can be passed here.
void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return;
	if (!blk_queue_registered(q))
		return;
	{
		Guard<struct mutex> g(&q->sysfs_lock);
		// The flag goes first, so code that tests it under sysfs_lock does not take a half-removed
		// queue for a registered one. The lock is released again before sysfs_dir_lock is taken,
		// because sysfs_dir_lock comes first in the lock order.
		blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	}
	mutex_lock(&q->sysfs_dir_lock);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
	{
		Guard<struct mutex> g(&q->sysfs_lock);
		elv_unregister_queue(q);
		disk_unregister_independent_access_ranges(disk);
	}
	// Sent while the directory still exists and before kobject_del takes it away.
	kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
	// Deleting the directory waits for running show and store calls, and those take sysfs_lock.
	// Holding sysfs_lock here would therefore deadlock.
	kobject_del(&disk->queue_kobj);
	mutex_unlock(&q->sysfs_dir_lock);
	// Drops the reference from kobject_init. The release method frees nothing, as the memory
	// belongs to the disk.
	kobject_put(&disk->queue_kobj);
}

} // extern "C"
