// Queue limits: what validation fills in and refuses, and how stacking
// combines a bottom device into the top's limits.
#include <korvu/blkdev.h>
#include <korvu/errno.h>

namespace blk_settings_test {

// Fills in queue_limits records, passes them through blk_set_default_limits, and checks the
// derived fields or the refusal. The first test pins the defaults of a zeroed record, and the
// table then changes a few fields per row, so its expected values build on those defaults. The
// last test validates two bottom devices before stacking them into one top record, because
// stacking combines limits that validation has already completed.
TEST(QueueLimits, AnEmptyRecordGetsTheDefaults)
{
	struct queue_limits lim = {};
	ASSERT_EQ(blk_set_default_limits(&lim), 0);
	EXPECT_EQ(lim.logical_block_size, 512u);
	EXPECT_EQ(lim.physical_block_size, 512u);
	EXPECT_EQ(lim.io_min, 512u);
	EXPECT_EQ(lim.max_hw_sectors, 255u);
	EXPECT_EQ(lim.max_sectors, 255u);
	EXPECT_EQ(lim.max_segments, 128u);
	EXPECT_EQ(lim.max_discard_segments, 1u);
	EXPECT_EQ(lim.max_discard_sectors, 0u);
	EXPECT_EQ(lim.discard_granularity, 0u);
	EXPECT_EQ(lim.seg_boundary_mask, 0xFFFFFFFFUL);
	EXPECT_EQ(lim.max_segment_size, 65536u);
	// An alignment mask rather than a size: 511 asks for 512-byte alignment.
	EXPECT_EQ(lim.dma_alignment, 511u);
	EXPECT_EQ(lim.atomic_write_max_sectors, 0u);
}

TEST(QueueLimits, ValidationDerivesAndRefuses)
{
	struct Case {
		const char *what;
		void (*set)(struct queue_limits *);
		int ret;
		bool (*check)(const struct queue_limits *);
	};
	// A block size of 4096 is 8 sectors, so the default 255 rounds down to 248. A user cap of 4
	// sectors is 2048 bytes, less than a 4 KiB page, and is refused.
	const Case cases[] = {
		{"4 KiB blocks round the hardware size", [](struct queue_limits *l) { l->logical_block_size = 4096; }, 0,
		 [](const struct queue_limits *l) { return l->max_hw_sectors == 248 && l->max_sectors == 248; }},
		{"blocks above 4 KiB", [](struct queue_limits *l) { l->logical_block_size = 8192; }, -EINVAL, nullptr},
		{"blocks not a power of two", [](struct queue_limits *l) { l->logical_block_size = 1536; }, -EINVAL,
		 nullptr},
		{"a user cap below a page", [](struct queue_limits *l) { l->max_user_sectors = 4; }, -EINVAL, nullptr},
		{"a user cap", [](struct queue_limits *l) {
			 l->max_hw_sectors = 4096;
			 // The user cap decides here, being far below the hardware's 4096 sectors.
			 l->max_user_sectors = 64;
		 },
		 0, [](const struct queue_limits *l) { return l->max_sectors == 64; }},
		{"the default cap", [](struct queue_limits *l) { l->max_hw_sectors = 65536; }, 0,
		 [](const struct queue_limits *l) { return l->max_sectors == 2560; }},
		{"a large optimal size", [](struct queue_limits *l) {
			 l->max_hw_sectors = 65536;
			 // 4 MiB is 8192 sectors: above the default cap of 2560, so it raises max_sectors, and
			 // still within the hardware's 65536.
			 l->io_opt = 4 << 20;
		 },
		 0, [](const struct queue_limits *l) { return l->max_sectors == 8192; }},
		{"discard granularity follows the block", [](struct queue_limits *l) {
			 l->physical_block_size = 4096;
			 l->max_hw_discard_sectors = 1024;
		 },
		 0, [](const struct queue_limits *l) { return l->max_discard_sectors == 1024 && l->discard_granularity == 4096; }},
		{"FUA needs a write cache", [](struct queue_limits *l) { l->features = QUEUE_FEAT_FUA; }, 0,
		 [](const struct queue_limits *l) { return !(l->features & QUEUE_FEAT_FUA); }},
		{"a virtual boundary lifts the segment size", [](struct queue_limits *l) { l->virt_boundary_mask = 4095; }, 0,
		 [](const struct queue_limits *l) { return l->max_segment_size == 0xFFFFFFFFu; }},
		{"a reference tag without checksum", [](struct queue_limits *l) {
			 l->integrity.tuple_size = 8;
			 l->integrity.flags = BLK_INTEGRITY_REF_TAG;
		 },
		 -EINVAL, nullptr},
		{"atomic writes within the hardware size", [](struct queue_limits *l) {
			 // 1 << 20 bytes is 2048 sectors, so the default hardware size of 255 sectors limits
			 // the total. Those 255 sectors are 130560 bytes, which round down to a power of two
			 // as 65536, tighter than the 262144 that the segment count would allow.
			 l->atomic_write_hw_max = 1 << 20;
			 l->atomic_write_hw_unit_min = 512;
			 l->atomic_write_hw_unit_max = 1 << 20;
		 },
		 0,
		 [](const struct queue_limits *l) {
			 /* 128 segments: 2 blocks plus 126 pages, rounded down. */
			 return l->atomic_write_max_sectors == 255 && l->atomic_write_unit_max == 65536 &&
				l->atomic_write_unit_min == 512;
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct queue_limits lim = {};
		c.set(&lim);
		EXPECT_EQ(blk_set_default_limits(&lim), c.ret);
		// Rows that expect an error carry no check, as only the return value matters there.
		if (!c.ret && c.check) {
			EXPECT_TRUE(c.check(&lim));
		}
	}
}

TEST(QueueLimits, StackingTakesTheStricterAndFlagsMisalignment)
{
	struct queue_limits top, a = {}, b = {};
	// Fills the whole of top, which is declared without an initialiser, before any device is
	// combined into it.
	blk_set_stacking_limits(&top);
	a.max_hw_sectors = 1024;
	a.physical_block_size = 4096;
	a.features = QUEUE_FEAT_WRITE_CACHE | QUEUE_FEAT_NOWAIT;
	b.max_hw_sectors = 512;
	b.logical_block_size = 4096;
	// The write cache has to be set along with FUA, or validation would drop FUA before stacking
	// sees it.
	b.features = QUEUE_FEAT_FUA | QUEUE_FEAT_WRITE_CACHE;
	ASSERT_EQ(blk_set_default_limits(&a), 0);
	ASSERT_EQ(blk_set_default_limits(&b), 0);
	EXPECT_EQ(blk_stack_limits(&top, &a, 0), 0);
	EXPECT_EQ(blk_stack_limits(&top, &b, 0), 0);
	EXPECT_EQ(top.max_hw_sectors, 512u);
	EXPECT_EQ(top.logical_block_size, 4096u);
	EXPECT_EQ(top.physical_block_size, 4096u);
	// The two features combine differently: FUA reaches the top though only b has it, while NOWAIT
	// is lost because b lacks it.
	EXPECT_TRUE(top.features & QUEUE_FEAT_FUA);
	EXPECT_FALSE(top.features & QUEUE_FEAT_NOWAIT);
	EXPECT_FALSE(top.flags & QUEUE_LFLAG_MISALIGNED);

	/* A 4 KiB-sector device starting one sector in is off the grid. */
	struct queue_limits t2;
	blk_set_stacking_limits(&t2);
	EXPECT_EQ(blk_stack_limits(&t2, &a, 0), 0);
	// The start is in 512-byte sectors, so 1 puts the data 512 bytes into a 4096-byte physical
	// block. The same device at start 0 returned 0 just before, so the offset alone causes the -1.
	EXPECT_EQ(blk_stack_limits(&t2, &a, 1), -1);
	EXPECT_TRUE(t2.flags & QUEUE_LFLAG_MISALIGNED);
}

} // namespace blk_settings_test
