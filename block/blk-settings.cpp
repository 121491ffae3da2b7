/* Queue limits: what a device takes, validated with defaults and derived
 * values filled in, changed through a copy committed under the queue's
 * limits lock, and combined from bottom devices for stacked ones. */
#include <korvu/backing-dev.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/gcd.h>
#include <korvu/lcm.h>
#include <korvu/printk.h>

#include "blk.h"

namespace {

constexpr unsigned int SECTOR_SIZE = 512;
constexpr unsigned int PAGE_SECTORS = 8;
constexpr unsigned int BLK_DEF_MAX_SECTORS_CAP = 2560;
constexpr unsigned int BLK_MAX_SEGMENTS = 128;
constexpr unsigned int BLK_MAX_SEGMENT_SIZE = 65536;
constexpr unsigned int BLK_SAFE_MAX_SECTORS = 255;

// Zero stands for "no limit given", not for the smallest value, so a zero on one side yields the
// other side: 0 and 8 give 8. Two zeros stay 0.
unsigned int min_not_zero(unsigned int a, unsigned int b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

unsigned long min_not_zero_ul(unsigned long a, unsigned long b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

// n & (n - 1) drops the lowest set bit, which leaves nothing for a single-bit value: 8 & 7 is 0,
// while 12 & 11 is 8. Zero would pass that test as well, so it is ruled out first.
bool is_power_of_2_u(unsigned int n) { return n && !(n & (n - 1)); }

// Resets just the derived fields. The atomic_write_hw_ inputs stay as given, so a later validation
// can derive the limits again.
void clear_atomic_write_limits(struct queue_limits *lim)
{
	lim->atomic_write_max_sectors = 0;
	lim->atomic_write_boundary_sectors = 0;
	lim->atomic_write_unit_min = 0;
	lim->atomic_write_unit_max = 0;
}

// Turns the hardware's byte values into the limits in force. It reads max_segments,
// logical_block_size and max_hw_sectors, so blk_validate_limits must have settled those before the
// call. An unusable boundary is not an error for the caller: atomic writes are just switched off.
void blk_validate_atomic_write_limits(struct queue_limits *lim)
{
	if (!lim->atomic_write_hw_max) {
		clear_atomic_write_limits(lim);
		return;
	}
	unsigned int boundary = lim->atomic_write_hw_boundary / SECTOR_SIZE;
	if (boundary) {
		// A chunk must hold a whole number of boundary windows. With a boundary of 128 KiB, or 256
		// sectors, a chunk of 1024 sectors passes and one of 640 does not. No chunk size, 0,
		// passes too.
		if (WARN_ON_ONCE(lim->chunk_sectors % boundary)) {
			clear_atomic_write_limits(lim);
			return;
		}
		if (!is_power_of_2_u(boundary)) {
			clear_atomic_write_limits(lim);
			return;
		}
	}
	lim->atomic_write_boundary_sectors = boundary;
	unsigned int max = lim->atomic_write_hw_max / SECTOR_SIZE;
	lim->atomic_write_max_sectors = max < lim->max_hw_sectors ? max : lim->max_hw_sectors;
	/* The largest single I/O every segment layout can carry. */
	unsigned int segs = lim->max_segments < 256 ? lim->max_segments : 256;
	// The first and last segments are counted at one logical block each and those between at 4096
	// bytes. With 128 segments and 512-byte blocks that is 2 * 512 + 126 * 4096 = 517120 bytes.
	unsigned long unit = (unsigned long)(segs < 2 ? segs : 2) * lim->logical_block_size;
	if (lim->max_segments > 2)
		unit += (unsigned long)(segs - 2) * 4096;
	if (unit > (unsigned long)lim->max_hw_sectors * SECTOR_SIZE)
		unit = (unsigned long)lim->max_hw_sectors * SECTOR_SIZE;
	// Rounds down to a power of two by keeping the top set bit: a unit capped to 255 sectors,
	// 130560 bytes, becomes 65536. Zero is handled apart because __builtin_clzl is undefined for
	// it.
	unit = unit ? 1UL << (63 - __builtin_clzl(unit)) : 0;
	lim->atomic_write_unit_min = lim->atomic_write_hw_unit_min < unit ? lim->atomic_write_hw_unit_min : unit;
	lim->atomic_write_unit_max = lim->atomic_write_hw_unit_max < unit ? lim->atomic_write_hw_unit_max : unit;
}

// A tuple size of zero means no integrity metadata, and then a checksum type, tag size or
// reference tag is a contradiction and is refused. With metadata present, the interval falls back
// to one logical block.
int blk_validate_integrity_limits(struct queue_limits *lim)
{
	struct blk_integrity *bi = &lim->integrity;
	if (!bi->tuple_size) {
		if (bi->csum_type != BLK_INTEGRITY_CSUM_NONE || bi->tag_size || (bi->flags & BLK_INTEGRITY_REF_TAG)) {
			pr_warn("invalid PI settings.\n");
			return -EINVAL;
		}
		return 0;
	}
	if (lim->features & QUEUE_FEAT_BOUNCE_HIGH) {
		pr_warn("no bounce buffer support for integrity metadata\n");
		return -EINVAL;
	}
	if ((bi->flags & BLK_INTEGRITY_REF_TAG) && bi->csum_type == BLK_INTEGRITY_CSUM_NONE) {
		pr_warn("ref tag not support without checksum.\n");
		return -EINVAL;
	}
	// The exponent is the block size's trailing zero count: 512 gives 9 and 4096 gives 12. This
	// relies on logical_block_size being a nonzero power of two, which blk_validate_limits has
	// checked by now.
	if (!bi->interval_exp)
		bi->interval_exp = (u8)__builtin_ctz(lim->logical_block_size);
	return 0;
}

// Zone limits on a device that is not zoned are refused rather than ignored. For zoned devices the
// write granularity is raised to a logical block, and a nonzero append limit is lowered to what
// fits both a zone and one hardware request.
int blk_validate_zoned_limits(struct queue_limits *lim)
{
	if (!(lim->features & QUEUE_FEAT_ZONED)) {
		if (WARN_ON_ONCE(lim->max_open_zones) || WARN_ON_ONCE(lim->max_active_zones) ||
		    WARN_ON_ONCE(lim->zone_write_granularity) || WARN_ON_ONCE(lim->max_zone_append_sectors))
			return -EINVAL;
		return 0;
	}
	// Zero active zones means no such limit, so the comparison is skipped then. Otherwise more
	// open than active zones cannot be satisfied.
	if (lim->max_active_zones && lim->max_open_zones > lim->max_active_zones)
		return -EINVAL;
	if (lim->zone_write_granularity < lim->logical_block_size)
		lim->zone_write_granularity = lim->logical_block_size;
	if (lim->max_zone_append_sectors) {
		unsigned int cap = lim->chunk_sectors < lim->max_hw_sectors ? lim->chunk_sectors : lim->max_hw_sectors;
		if (lim->max_zone_append_sectors > cap)
			lim->max_zone_append_sectors = cap;
	}
	return 0;
}

// Gives the distance in bytes from the given sector to the next point on the device's physical
// grid. With a 4096-byte grid and no offset, sector 63 lies 3584 bytes into a block, so the result
// is 512; a device offset of 3584 makes it 0. The granularity must be at least 512 or the modulo
// divides by zero, which validated limits ensure.
unsigned int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t sector)
{
	unsigned int granularity = lim->physical_block_size > lim->io_min ? lim->physical_block_size : lim->io_min;
	unsigned int alignment = (unsigned int)(sector % (granularity >> 9)) << 9;
	return (granularity + lim->alignment_offset - alignment) % granularity;
}

// The same distance on the discard grid, worked out in sectors and returned in bytes. With a
// granularity of 4096 and no alignment, sector 3 gives (0 + 8 - 3) % 8 = 5 sectors, or 2560 bytes.
// Adding the granularity before subtracting keeps the unsigned value from wrapping.
unsigned int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t sector)
{
	unsigned int granularity = lim->discard_granularity >> 9;
	if (!granularity)
		return 0;
	unsigned int alignment = lim->discard_alignment >> 9;
	unsigned int offset = (unsigned int)(sector % granularity);
	return ((alignment + granularity - offset) % granularity) << 9;
}

} // namespace

extern "C" {

// Works in place and in order, since later steps use values settled earlier. Zero fields mostly
// mean "use the default", while contradictory ones give -EINVAL. On failure the structure may be
// half updated, so callers pass a copy and not the limits in use.
int blk_validate_limits(struct queue_limits *lim)
{
	unsigned int max_hw_sectors;
	unsigned int logical_block_sectors;
	int err;

	if (!lim->logical_block_size)
		lim->logical_block_size = SECTOR_SIZE;
	else if (lim->logical_block_size > 4096 || lim->logical_block_size < SECTOR_SIZE ||
		 !is_power_of_2_u(lim->logical_block_size)) {
		pr_warn("Invalid logical block size (%d)\n", lim->logical_block_size);
		return -EINVAL;
	}
	if (lim->physical_block_size < lim->logical_block_size)
		lim->physical_block_size = lim->logical_block_size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
	// The mask rounds down to whole physical blocks, given a power-of-two size: 10000 with
	// 4096-byte blocks becomes 8192. A hint smaller than one block becomes 0, which means no hint.
	lim->io_opt &= ~(lim->physical_block_size - 1);

	if (!lim->max_hw_sectors)
		lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	if (WARN_ON_ONCE(lim->max_hw_sectors < PAGE_SECTORS))
		return -EINVAL;
	logical_block_sectors = lim->logical_block_size >> 9;
	// Requests must end on a logical block, so 255 sectors with 4096-byte blocks become 248. The
	// check above keeps at least 8 sectors, the size of the largest logical block, so the result
	// cannot reach 0.
	lim->max_hw_sectors &= ~(logical_block_sectors - 1);

	max_hw_sectors = lim->max_hw_sectors;
	if (lim->max_dev_sectors && lim->max_dev_sectors < max_hw_sectors)
		max_hw_sectors = lim->max_dev_sectors;
	// The first source that applies sets the soft limit: the user's value, then a large io_opt,
	// then a large io_min, then the built-in cap. The hardware and device maximum bounds each of
	// them. An io_opt of 2 MiB gives 4096 sectors where the hardware takes that much, although the
	// cap is 2560.
	if (lim->max_user_sectors) {
		if (lim->max_user_sectors < PAGE_SECTORS)
			return -EINVAL;
		lim->max_sectors = max_hw_sectors < lim->max_user_sectors ? max_hw_sectors : lim->max_user_sectors;
	} else if (lim->io_opt > (BLK_DEF_MAX_SECTORS_CAP << 9)) {
		unsigned int s = lim->io_opt >> 9;
		lim->max_sectors = max_hw_sectors < s ? max_hw_sectors : s;
	} else if (lim->io_min > (BLK_DEF_MAX_SECTORS_CAP << 9)) {
		unsigned int s = lim->io_min >> 9;
		lim->max_sectors = max_hw_sectors < s ? max_hw_sectors : s;
	} else {
		lim->max_sectors = max_hw_sectors < BLK_DEF_MAX_SECTORS_CAP ? max_hw_sectors : BLK_DEF_MAX_SECTORS_CAP;
	}
	// The user's and the device's values need not be multiples of a logical block, so the result
	// is rounded again: 100 sectors with 4096-byte blocks become 96.
	lim->max_sectors &= ~(logical_block_sectors - 1);

	if (!lim->max_segments)
		lim->max_segments = BLK_MAX_SEGMENTS;
	// A plain minimum, unlike the stacking code: zero on either side means no discard. The
	// granularity below is then reported as 0 as well.
	lim->max_discard_sectors = lim->max_hw_discard_sectors < lim->max_user_discard_sectors
					   ? lim->max_hw_discard_sectors
					   : lim->max_user_discard_sectors;
	if (lim->max_discard_sectors) {
		if (lim->discard_granularity < lim->physical_block_size)
			lim->discard_granularity = lim->physical_block_size;
	} else {
		lim->discard_granularity = 0;
	}
	if (!lim->max_discard_segments)
		lim->max_discard_segments = 1;

	if (!lim->seg_boundary_mask)
		lim->seg_boundary_mask = 0xFFFFFFFFUL;
	if (WARN_ON_ONCE(lim->seg_boundary_mask < 0xFFFUL))
		return -EINVAL;
	// With a virtual boundary, the segment size is unlimited unless the driver set one, and the
	// 4096-byte floor does not apply.
	if (lim->virt_boundary_mask) {
		if (!lim->max_segment_size)
			lim->max_segment_size = UINT32_MAX;
	} else {
		if (!lim->max_segment_size)
			lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
		if (WARN_ON_ONCE(lim->max_segment_size < 4096))
			return -EINVAL;
	}
	if (!lim->dma_alignment)
		lim->dma_alignment = SECTOR_SIZE - 1;
	if (WARN_ON_ONCE(lim->dma_alignment > 4096))
		return -EINVAL;
	// Keeps the offset within one physical block: 4608 with 4096-byte blocks becomes 512. An
	// explicit offset also clears the misaligned flag.
	if (lim->alignment_offset) {
		lim->alignment_offset &= lim->physical_block_size - 1;
		lim->flags &= ~QUEUE_LFLAG_MISALIGNED;
	}
	// Forced unit access is meaningful only with a volatile write cache to bypass, so the feature
	// goes when the cache does.
	if (!(lim->features & QUEUE_FEAT_WRITE_CACHE))
		lim->features &= ~QUEUE_FEAT_FUA;
	// These three come last because they build on the block size, max_hw_sectors and max_segments
	// settled above.
	blk_validate_atomic_write_limits(lim);
	err = blk_validate_integrity_limits(lim);
	if (err)
		return err;
	return blk_validate_zoned_limits(lim);
}

// If the user's discard cap were left at 0, the minimum taken in validation would turn discard
// off.
int blk_set_default_limits(struct queue_limits *lim)
{
	/* Without a cap from the user the hardware's discard limit holds. */
	lim->max_user_discard_sectors = UINT32_MAX;
	return blk_validate_limits(lim);
}

// Starting point for a stacked device, to be narrowed by a blk_stack_limits call per bottom
// device. Maxima start at their largest value and block sizes at their smallest, so the first
// device's values replace them. max_write_zeroes_sectors must start high because it is combined
// with a plain minimum, where 0 would stick.
void blk_set_stacking_limits(struct queue_limits *lim)
{
	memset(lim, 0, sizeof(*lim));
	lim->io_min = SECTOR_SIZE;
	lim->seg_boundary_mask = 0xFFFFFFFFUL;
	lim->max_segments = 0xFFFFu;
	lim->physical_block_size = SECTOR_SIZE;
	lim->logical_block_size = SECTOR_SIZE;
	lim->dma_alignment = SECTOR_SIZE - 1;
	lim->max_discard_segments = 0xFFFFu;
	lim->max_segment_size = UINT32_MAX;
	lim->max_sectors = UINT32_MAX;
	lim->max_hw_sectors = UINT32_MAX;
	lim->max_dev_sectors = UINT32_MAX;
	lim->max_write_zeroes_sectors = UINT32_MAX;
	lim->max_zone_append_sectors = UINT32_MAX;
	lim->max_user_discard_sectors = UINT32_MAX;
	lim->discard_granularity = SECTOR_SIZE;
}

// Folds bottom limits b, whose data begins at sector start, into the top limits t. Maxima shrink,
// block sizes grow, and hints are merged so that they suit both devices. The return value is -1 if
// something is misaligned, but the merge still runs to the end and t stays usable; b is not
// changed.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
	int ret = 0;
	unsigned int top, bottom, alignment;

	t->features |= b->features & QUEUE_FEAT_INHERIT_MASK;
	// These two features need support from every bottom device, so a single one without them
	// clears them at the top.
	if (!(b->features & QUEUE_FEAT_NOWAIT))
		t->features &= ~QUEUE_FEAT_NOWAIT;
	if (!(b->features & QUEUE_FEAT_POLL))
		t->features &= ~QUEUE_FEAT_POLL;
	t->flags |= b->flags & QUEUE_LFLAG_MISALIGNED;

	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_user_sectors = min_not_zero(t->max_user_sectors, b->max_user_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
	t->max_write_zeroes_sectors = t->max_write_zeroes_sectors < b->max_write_zeroes_sectors
					      ? t->max_write_zeroes_sectors
					      : b->max_write_zeroes_sectors;
	{
		// An append limit of 0 counts as the smaller of chunk and hardware limit, so it does not
		// win the minimum by being 0. A bottom device with no append limit, chunks of 524288
		// sectors and a hardware limit of 2048 counts as 2048.
		unsigned int zt = min_not_zero(t->max_zone_append_sectors,
					       t->chunk_sectors < t->max_hw_sectors ? t->chunk_sectors : t->max_hw_sectors);
		unsigned int zb = min_not_zero(b->max_zone_append_sectors,
					       b->chunk_sectors < b->max_hw_sectors ? b->chunk_sectors : b->max_hw_sectors);
		t->max_zone_append_sectors = zt < zb ? zt : zb;
	}
	t->seg_boundary_mask = min_not_zero_ul(t->seg_boundary_mask, b->seg_boundary_mask);
	t->virt_boundary_mask = min_not_zero_ul(t->virt_boundary_mask, b->virt_boundary_mask);
	t->max_segments = (unsigned short)min_not_zero(t->max_segments, b->max_segments);
	t->max_discard_segments = (unsigned short)min_not_zero(t->max_discard_segments, b->max_discard_segments);
	t->max_integrity_segments = (unsigned short)min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);

	alignment = queue_limit_alignment_offset(b, start);
	/* The two devices' grids must coincide. */
	if (t->alignment_offset != alignment) {
		// Different offsets are still fine if the larger sum is a multiple of the smaller. A top
		// of 4096 + 3584 = 7680 over a bottom of 512 + 0 divides evenly; 4096 against 4096 + 512
		// leaves 512 and is misaligned.
		top = (t->physical_block_size > t->io_min ? t->physical_block_size : t->io_min) + t->alignment_offset;
		bottom = (b->physical_block_size > b->io_min ? b->physical_block_size : b->io_min) + alignment;
		if ((top > bottom ? top % bottom : bottom % top) != 0) {
			t->flags |= QUEUE_LFLAG_MISALIGNED;
			ret = -1;
		}
	}
	t->logical_block_size = t->logical_block_size > b->logical_block_size ? t->logical_block_size
									     : b->logical_block_size;
	t->physical_block_size = t->physical_block_size > b->physical_block_size ? t->physical_block_size
										    : b->physical_block_size;
	t->io_min = t->io_min > b->io_min ? t->io_min : b->io_min;
	// The least common multiple suits both devices: 64 KiB and 96 KiB give 192 KiB. A zero hint on
	// one side leaves the other's value.
	t->io_opt = (unsigned int)lcm_not_zero(t->io_opt, b->io_opt);
	t->dma_alignment = t->dma_alignment > b->dma_alignment ? t->dma_alignment : b->dma_alignment;
	// A chunk may not cross a boundary of either device, hence the common divisor: 256 and 384
	// sectors give 128. A top value of 0 takes the bottom's, as gcd(0, n) is n.
	if (b->chunk_sectors)
		t->chunk_sectors = (unsigned int)gcd(t->chunk_sectors, b->chunk_sectors);

	// From here on the merged values are checked against each other, from the smallest unit up. A
	// value that does not fit is replaced by the next smaller unit or by 0, and the stack is
	// marked misaligned.
	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->flags |= QUEUE_LFLAG_MISALIGNED;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->flags |= QUEUE_LFLAG_MISALIGNED;
		ret = -1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->flags |= QUEUE_LFLAG_MISALIGNED;
		ret = -1;
	}
	if ((t->chunk_sectors << 9) & (t->physical_block_size - 1)) {
		t->chunk_sectors = 0;
		t->flags |= QUEUE_LFLAG_MISALIGNED;
		ret = -1;
	}
	{
		unsigned int grid = t->io_min > t->physical_block_size ? t->io_min : t->physical_block_size;
		t->alignment_offset = (unsigned int)(lcm_not_zero(t->alignment_offset, alignment) % grid);
		if (t->alignment_offset & (t->logical_block_size - 1)) {
			t->flags |= QUEUE_LFLAG_MISALIGNED;
			ret = -1;
		}
	}
	{
		// Must follow the merge of logical_block_size, since a larger block from this device can
		// leave the sector limits uneven. Values that fall below 8 sectors are raised to 8, which
		// blk_validate_limits requires of max_hw_sectors.
		unsigned int lbs = t->logical_block_size >> 9;
		t->max_sectors &= ~(lbs - 1);
		t->max_hw_sectors &= ~(lbs - 1);
		t->max_dev_sectors &= ~(lbs - 1);
		if (t->max_sectors < PAGE_SECTORS)
			t->max_sectors = PAGE_SECTORS;
		if (t->max_hw_sectors < PAGE_SECTORS)
			t->max_hw_sectors = PAGE_SECTORS;
		if (t->max_dev_sectors < PAGE_SECTORS)
			t->max_dev_sectors = PAGE_SECTORS;
	}
	if (b->discard_granularity) {
		if (b->max_discard_sectors) {
			alignment = queue_limit_discard_alignment(b, start);
			t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		}
		t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
		t->discard_granularity = t->discard_granularity > b->discard_granularity ? t->discard_granularity
											: b->discard_granularity;
		t->discard_alignment = t->discard_granularity
					       ? (unsigned int)(lcm_not_zero(t->discard_alignment, alignment) %
								t->discard_granularity)
					       : 0;
	}
	t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
	if (t->features & QUEUE_FEAT_ZONED) {
		t->zone_write_granularity = t->zone_write_granularity > b->zone_write_granularity
						    ? t->zone_write_granularity
						    : b->zone_write_granularity;
	} else {
		// A stack that is not zoned must not keep the UINT32_MAX append limit from
		// blk_set_stacking_limits, as blk_validate_zoned_limits would refuse it.
		t->zone_write_granularity = 0;
		t->max_zone_append_sectors = 0;
	}
	return ret;
}

// Adds the partition's start because the alignment is worked out on the whole disk's grid.
// Misalignment is just logged; the merged limits stay in t.
void queue_limits_stack_bdev(struct queue_limits *t, struct block_device *bdev, sector_t offset, const char *pfx)
{
	if (blk_stack_limits(t, &bdev_get_queue(bdev)->limits, bdev->bd_start_sect + offset))
		pr_notice("%s: Warning: Device %pg is misaligned\n", pfx, bdev);
}

// The first bottom device sets the profile and later ones must match it. A first device without
// metadata also counts: the stacked flag records it, so a later device with metadata is a
// mismatch. A mismatch wipes the profile, stacked flag included, and returns false, so a further
// call would adopt the next device's profile as if it were the first.
bool queue_limits_stack_integrity(struct queue_limits *t, struct queue_limits *b)
{
	struct blk_integrity *ti = &t->integrity;
	struct blk_integrity *bi = &b->integrity;
	if (!ti->tuple_size) {
		if (!(ti->flags & BLK_INTEGRITY_STACKED)) {
			ti->flags = (u8)(BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_STACKED |
					 (bi->flags & BLK_INTEGRITY_REF_TAG));
			ti->csum_type = bi->csum_type;
			ti->tuple_size = bi->tuple_size;
			ti->pi_offset = bi->pi_offset;
			ti->interval_exp = bi->interval_exp;
			ti->tag_size = bi->tag_size;
			return true;
		}
		if (!bi->tuple_size)
			return true;
	} else if (ti->tuple_size == bi->tuple_size && ti->interval_exp == bi->interval_exp &&
		   ti->tag_size == bi->tag_size && ti->csum_type == bi->csum_type &&
		   (ti->flags & BLK_INTEGRITY_REF_TAG) == (bi->flags & BLK_INTEGRITY_REF_TAG)) {
		ti->flags |= BLK_INTEGRITY_STACKED;
		return true;
	}
	memset(ti, 0, sizeof(*ti));
	return false;
}

// The caller holds limits_lock, and it is released here on success and on failure alike. q->limits
// is replaced only after validation succeeds, so a refused update leaves it as it was; lim itself
// comes back with the derived values filled in.
int queue_limits_commit_update(struct request_queue *q, struct queue_limits *lim)
{
	lockdep_assert_held(&q->limits_lock);
	int error = blk_validate_limits(lim);
	if (!error) {
		q->limits = *lim;
		if (q->disk)
			blk_apply_bdi_limits(q->disk->bdi, lim);
	}
	mutex_unlock(&q->limits_lock);
	return error;
}

// Freezing waits for requests in flight, so none of them sees the limits change midway. It takes
// place with limits_lock already held by the caller, and the queue is unfrozen after a failure as
// well.
int queue_limits_commit_update_frozen(struct request_queue *q, struct queue_limits *lim)
{
	blk_mq_freeze_queue(q);
	int ret = queue_limits_commit_update(q, lim);
	blk_mq_unfreeze_queue(q);
	return ret;
}

// Replaces the limits as a whole without looking at the old ones. The matching unlock is in
// queue_limits_commit_update.
int queue_limits_set(struct request_queue *q, struct queue_limits *lim)
{
	mutex_lock(&q->limits_lock);
	return queue_limits_commit_update(q, lim);
}

void blk_apply_bdi_limits(struct backing_dev_info *bdi, struct queue_limits *lim)
{
	/* Read-ahead of at least twice the optimal I/O, never lowered (the
	 * user may have raised it). */
	unsigned long ra = (unsigned long)lim->io_opt * 2 / PAGE_SIZE;
	// With 4096-byte pages, an io_opt of 1 MiB asks for 512 pages, and the floor of 32 pages is
	// 128 KiB. On the next line, a max_sectors of 2560 gives 320 pages.
	bdi->ra_pages = max(bdi->ra_pages, max(ra, 32ul));
	bdi->io_pages = lim->max_sectors >> (PAGE_SHIFT - 9);
}

// No lock is taken here, so WRITE_ONCE keeps the store in one piece for concurrent readers.
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { WRITE_ONCE(q->rq_timeout, timeout); }

void blk_set_queue_depth(struct request_queue *q, unsigned int depth)
{
	// The depth is stored before the policies are told, so that they find the new value in the
	// queue.
	q->queue_depth = depth;
	if (q->rq_qos)
		__rq_qos_queue_depth_changed(q->rq_qos);
}

} // extern "C"
