// Block devices and disks: exclusive claims of a disk and its partitions,
// nested freezes reported to the holder, partition alignment, majors and
// extended minors, a disk marked dead, and the pages the devices cache
// counted as the memory summary's buffers.
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/numa.h>
#include <korvu/pagemap.h>
#include <korvu/sys.h>
#include <uapi/korvu/sysinfo.h>

namespace bdev_test {

// Runs the block-device layer against a small disk built afresh for each test of the Bdev fixture,
// with two partition devices that start outside the disk's partition table. Claims are made with
// callbacks that count into one global record, so a test can claim a device, freeze it or mark its
// disk dead, and then read how often the holder was told. Tests that need a partition to be found
// through its disk insert it into the table or add it by number. The major-number test stands
// alone and undoes its own registrations.
struct HolderLog {
	int freezes = 0, thaws = 0, dead = 0;
	bool surprise = false;
};
HolderLog holder_log;

const struct blk_holder_ops counting_ops = {
	.mark_dead =
		[](struct block_device *bdev, bool surprise) {
			holder_log.dead++;
			holder_log.surprise = surprise;
			// The callback is entered with bd_holder_lock held and has to release it itself; the
			// freeze and thaw callbacks follow the same rule. Returning without the unlock would
			// block the next user of the lock.
			mutex_unlock(&bdev->bd_holder_lock);
		},
	.freeze =
		[](struct block_device *bdev) {
			holder_log.freezes++;
			mutex_unlock(&bdev->bd_holder_lock);
			return 0;
		},
	.thaw =
		[](struct block_device *bdev) {
			holder_log.thaws++;
			mutex_unlock(&bdev->bd_holder_lock);
			return 0;
		},
};
const struct blk_holder_ops other_ops = {};

class Bdev : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The superblock pointer serves as the "already done" mark, so the VFS caches are not set
		// up a second time when something earlier in the program has done it.
		if (!blockdev_superblock) {
			vfs_caches_init_early();
			vfs_caches_init();
		}
		blk_dev_init();
	}

	void SetUp() override
	{
		// The record is global and outlives the fixture, so counts from the previous test must be
		// cleared here.
		holder_log = {};
		struct queue_limits lim = {};
		lim.physical_block_size = 4096;
		lim.max_hw_discard_sectors = 1024;
		lim.discard_granularity = 4096;
		disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
		ASSERT_FALSE(IS_ERR(disk));
		set_capacity(disk, 1 << 20);
		for (u8 n = 1; n <= 2; n++) {
			parts[n] = bdev_alloc(disk, n);
			ASSERT_NE(parts[n], nullptr);
			// With 4096-byte physical blocks, a block is 8 sectors. Sector 63 is one short of a
			// multiple of 8 and gives a misaligned partition; 4096 is a multiple and gives an
			// aligned one.
			parts[n]->bd_start_sect = n == 1 ? 63 : 4096;
			bdev_set_nr_sectors(parts[n], 1024);
		}
	}

	void TearDown() override
	{
		for (u8 n = 1; n <= 2; n++)
			bdev_drop(parts[n]);
		put_disk(disk);
	}

	// Takes a claim in its two steps. A failed prepare leaves nothing to finish, so its error is
	// returned at once; each success has to be paired with one bd_end_claim by the same holder.
	static int claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *ops)
	{
		int err = bd_prepare_to_claim(bdev, holder, ops);
		if (!err)
			bd_finish_claiming(bdev, holder, ops);
		return err;
	}

	struct gendisk *disk = nullptr;
	// Indexed by partition number, so slot 0 stays null.
	struct block_device *parts[3] = {};
	// Their addresses serve as two distinct holder identities; the values are not used.
	int a = 0, b = 0;
};

TEST_F(Bdev, ClaimsOfADiskAndItsPartitions)
{
	struct block_device *whole = disk->part0;
	EXPECT_EQ(claim(parts[1], &a, &counting_ops), 0);
	/* Another partition goes to another holder; the disk to nobody. */
	EXPECT_EQ(claim(parts[2], &b, &counting_ops), 0);
	// Holding one partition does not help b here: the other one belongs to a, so the whole disk is
	// refused.
	EXPECT_EQ(claim(whole, &b, &counting_ops), -EBUSY);
	EXPECT_EQ(claim(parts[1], &b, &counting_ops), -EBUSY);
	/* The same holder again, with the same callbacks only. */
	EXPECT_EQ(claim(parts[1], &a, &counting_ops), 0);
	EXPECT_EQ(parts[1]->bd_holders, 2);
	// The disk counts the claims of its partitions as well: two by a on the first and one by b on
	// the second.
	EXPECT_EQ(whole->bd_holders, 3);
	bd_end_claim(parts[1], &a);
	bd_end_claim(parts[1], &a);
	bd_end_claim(parts[2], &b);
	// Claims nest, so the holder is cleared by the second of the two ends, when the count reaches
	// zero.
	EXPECT_EQ(parts[1]->bd_holder, nullptr);
	EXPECT_EQ(whole->bd_holder, nullptr);
	EXPECT_EQ(claim(whole, &b, &other_ops), 0);
	/* A claimed disk keeps every partition from other holders. */
	EXPECT_EQ(claim(parts[1], &a, &counting_ops), -EBUSY);
	bd_end_claim(whole, &b);
	/* A claim given up before it finished leaves nothing behind. */
	EXPECT_EQ(bd_prepare_to_claim(parts[1], &a, &counting_ops), 0);
	bd_abort_claiming(parts[1], &a);
	EXPECT_EQ(whole->bd_claiming, nullptr);
	EXPECT_EQ(claim(whole, &a, &counting_ops), 0);
	bd_end_claim(whole, &a);
}

TEST_F(Bdev, NestedFreezesReachTheHolderOnce)
{
	// With no freeze outstanding there is nothing to undo, and the thaw is refused.
	EXPECT_EQ(bdev_thaw(parts[1]), -EINVAL);
	ASSERT_EQ(claim(parts[1], &a, &counting_ops), 0);
	EXPECT_EQ(bdev_freeze(parts[1]), 0);
	EXPECT_EQ(bdev_freeze(parts[1]), 0);
	// Freezes are counted: the holder hears of the step from 0 to 1, not of the one from 1 to 2.
	// Thawing mirrors this, silent from 2 to 1 and reported from 1 to 0.
	EXPECT_EQ(holder_log.freezes, 1);
	EXPECT_EQ(bdev_thaw(parts[1]), 0);
	EXPECT_EQ(holder_log.thaws, 0);
	EXPECT_EQ(bdev_thaw(parts[1]), 0);
	EXPECT_EQ(holder_log.thaws, 1);
	EXPECT_EQ(bdev_thaw(parts[1]), -EINVAL);
	bd_end_claim(parts[1], &a);
}

TEST_F(Bdev, PartitionsKnowTheirAlignment)
{
	EXPECT_EQ(bdev_alignment_offset(disk->part0), 0);
	// Sector 63 is byte 32256, which is 3584 into a 4096-byte block, so the next block boundary
	// lies 512 bytes further on. The discard granularity is also 4096 and gives the same result.
	EXPECT_EQ(bdev_alignment_offset(parts[1]), 512);
	EXPECT_EQ(bdev_alignment_offset(parts[2]), 0);
	EXPECT_EQ(bdev_discard_alignment(parts[1]), 512u);
	EXPECT_EQ(bdev_discard_alignment(parts[2]), 0u);
}

TEST_F(Bdev, ADeadDiskTellsItsHoldersAndRefusesIo)
{
	ASSERT_EQ(claim(parts[1], &a, &counting_ops), 0);
	// The fixture's partitions are not in the disk's table, and the disk reaches its partitions'
	// holders through that table. The entry is erased again before TearDown drops the partition.
	ASSERT_EQ(xa_insert(&disk->part_tbl, 1, parts[1], GFP_KERNEL), 0);
	blk_mark_disk_dead(disk);
	EXPECT_TRUE(test_bit(GD_DEAD, &disk->state));
	EXPECT_TRUE(blk_queue_dying(disk->queue));
	EXPECT_EQ(get_capacity(disk), 0u);
	EXPECT_EQ(holder_log.dead, 1);
	EXPECT_TRUE(holder_log.surprise);
	EXPECT_EQ(blk_queue_enter(disk->queue, 0), -ENODEV);
	/* Only once. */
	blk_mark_disk_dead(disk);
	EXPECT_EQ(holder_log.dead, 1);
	xa_erase(&disk->part_tbl, 1);
	bd_end_claim(parts[1], &a);
}

TEST_F(Bdev, PartitionsAreAddedResizedAndDeleted)
{
	disk->major = 8;
	disk->first_minor = 16;
	// Four minors cover the disk and partitions 1 to 3, so partition 1 becomes minor 16 + 1 = 17,
	// while partition 5 does not fit.
	disk->minors = 4;
	EXPECT_EQ(bdev_add_partition(disk, 1, 2048, 1000), 0);
	// Partition 1 covers sectors 2048 to 3047, so a start at 2500 overlaps it. The later attempt
	// at 8000 fails for another reason: number 1 is taken.
	EXPECT_EQ(bdev_add_partition(disk, 2, 2500, 100), -EBUSY);
	EXPECT_EQ(bdev_add_partition(disk, 2, 4000, 100), 0);
	EXPECT_EQ(bdev_add_partition(disk, 1, 8000, 100), -EBUSY);
	/* Beyond the disk's own minors: the extended major. */
	EXPECT_EQ(bdev_add_partition(disk, 5, 9000, 100), 0);
	// Looks the number up afresh on each call, so a deleted partition reads as null instead of
	// through a stale pointer.
	auto part = [&](int n) { return static_cast<struct block_device *>(xa_load(&disk->part_tbl, n)); };
	ASSERT_NE(part(1), nullptr);
	EXPECT_EQ(part(1)->bd_dev, MKDEV(8, 17));
	EXPECT_EQ(part(1)->bd_start_sect, 2048u);
	EXPECT_EQ(part(1)->bd_nr_sectors, 1000u);
	EXPECT_EQ(MAJOR(part(5)->bd_dev), (unsigned int)BLOCK_EXT_MAJOR);
	EXPECT_TRUE(bdev_is_partition(part(2)));

	// A resize keeps the start: partition 2 begins at 4000, so 4001 is refused. Growing partition
	// 1 to 3000 sectors would end at 5048, past that start, whereas 1500 ends at 3548 and fits.
	EXPECT_EQ(bdev_resize_partition(disk, 2, 4001, 50), -EINVAL);
	EXPECT_EQ(bdev_resize_partition(disk, 1, 2048, 3000), -EBUSY);
	EXPECT_EQ(bdev_resize_partition(disk, 1, 2048, 1500), 0);
	EXPECT_EQ(part(1)->bd_nr_sectors, 1500u);
	EXPECT_EQ(bdev_resize_partition(disk, 3, 0, 1), -ENXIO);

	EXPECT_EQ(bdev_del_partition(disk, 3), -ENXIO);
	// Raising the opener count by hand imitates an open device, which cannot be deleted; it is
	// lowered again so that the next delete succeeds.
	atomic_inc(&part(2)->bd_openers);
	EXPECT_EQ(bdev_del_partition(disk, 2), -EBUSY);
	atomic_dec(&part(2)->bd_openers);
	EXPECT_EQ(bdev_del_partition(disk, 2), 0);
	EXPECT_EQ(part(2), nullptr);
	EXPECT_EQ(bdev_add_partition(disk, 2, 2500, 100), -EBUSY);
	EXPECT_EQ(bdev_add_partition(disk, 2, 4000, 100), 0);

	disk->flags |= GENHD_FL_NO_PART;
	EXPECT_EQ(bdev_add_partition(disk, 3, 20000, 100), -EINVAL);
}

TEST_F(Bdev, CachedPagesOfEveryDeviceAreTheBufferFigure)
{
	struct sysinfo before, after;
	struct folio *folios[3];

	si_meminfo(&before);
	/* Two pages of one partition and one of the other. */
	for (int i = 0; i < 3; i++) {
		// Pages 0 and 1 go to the first partition and page 2 to the second, so the total has to be
		// summed over both mappings.
		struct address_space *mapping = parts[i < 2 ? 1 : 2]->bd_mapping;

		folios[i] = __filemap_get_folio(mapping, i, FGP_LOCK_FOLIO | FGP_CREATE, GFP_KERNEL);
		ASSERT_FALSE(IS_ERR(folios[i]));
		folio_unlock(folios[i]);
		// Drops the caller's reference; the page cache keeps its own, so the page stays cached and
		// counted.
		folio_put(folios[i]);
	}
	si_meminfo(&after);
	EXPECT_EQ(after.bufferram, before.bufferram + 3);

	/* sysinfo reports the same figure, in bytes on a small machine. */
	memset(&after, 0xff, sizeof(after));
	ASSERT_EQ(do_sysinfo(&after), 0);
	ASSERT_EQ(after.mem_unit, 1u);
	EXPECT_EQ(after.bufferram, (before.bufferram + 3) * PAGE_SIZE);

	for (u8 n = 1; n <= 2; n++)
		truncate_inode_pages(parts[n]->bd_mapping, 0);
	si_meminfo(&after);
	EXPECT_EQ(after.bufferram, before.bufferram);
}

TEST(Majors, RegistrationPicksRefusesAndFrees)
{
	// Major 0 asks for any free number, which is the return value; a request for a specific number
	// returns 0 on success.
	int major = __register_blkdev(0, "testmajor", nullptr);
	ASSERT_GT(major, 0);
	EXPECT_EQ(__register_blkdev((unsigned int)major, "again", nullptr), -EBUSY);
	EXPECT_EQ(__register_blkdev(512, "toobig", nullptr), -EINVAL);
	EXPECT_EQ(__register_blkdev(300, "a-name-longer-than-fifteen", nullptr), 0);
	/* 300 shares its chain with 45. */
	EXPECT_EQ(__register_blkdev(45, "fortyfive", nullptr), 0);
	unregister_blkdev(45, "fortyfive");
	/* Names are cut to fifteen characters. */
	unregister_blkdev(300, "a-name-longer-t");
	unregister_blkdev((unsigned int)major, "testmajor");
	EXPECT_EQ(__register_blkdev((unsigned int)major, "again", nullptr), 0);
	unregister_blkdev((unsigned int)major, "again");

	int m1 = blk_alloc_ext_minor();
	int m2 = blk_alloc_ext_minor();
	ASSERT_GE(m1, 0);
	EXPECT_EQ(m2, m1 + 1);
	blk_free_ext_minor((unsigned int)m1);
	// The freed minor is handed out again although the one above it is still in use.
	EXPECT_EQ(blk_alloc_ext_minor(), m1);
	blk_free_ext_minor((unsigned int)m1);
	blk_free_ext_minor((unsigned int)m2);
}

} // namespace bdev_test
