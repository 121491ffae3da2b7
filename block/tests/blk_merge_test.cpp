// Where a read or write is split to fit a device's limits: largest size,
// segment count, segment boundary and size, the virtual-page boundary,
// the logical block alignment of the cut, and the bios that may not be
// split at all.
#include <vector>

#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>

namespace blk_merge_test {

// Builds bios from small fragment tables, asks bio_split_rw_at where each must be cut, and
// compares the returned sectors and segment count with the row. A row starts from these roomy
// limits and may tighten one or two, so the result follows from that change or from the row's own
// byte cap. After the table, a bio advanced past its front checks that the answer is relative to
// the current position. The rows share one set of pages, and no I/O is submitted.
struct queue_limits plain_limits()
{
	// The zeroed start leaves virt_boundary_mask at 0, so gaps between fragments matter only to
	// rows that set it.
	struct queue_limits lim = {};
	lim.seg_boundary_mask = 0xffffffffUL;
	lim.max_segment_size = 65536;
	lim.max_segments = 128;
	lim.max_sectors = 2560;
	lim.max_hw_sectors = 2560;
	lim.logical_block_size = 512;
	lim.physical_block_size = 512;
	return lim;
}

struct Frag {
	int page; /* index into four contiguous pages, or 10+ for a page of its own */
	unsigned int off, len;
};

TEST(BioSplit, AgainstQueueLimits)
{
	struct page *run = alloc_pages(GFP_KERNEL, 2);
	struct page *own[4];
	for (auto &p : own)
		p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(run, nullptr);

	struct Case {
		const char *what;
		std::vector<Frag> frags;
		void (*tune)(struct queue_limits *);
		unsigned int max_bytes;
		blk_opf_t opf;
		// Expected return value: a cut in 512-byte sectors, 0 when the whole bio fits, or a
		// negative errno when it would need a cut but may not have one.
		int sectors;
		unsigned int segs;
	};
	const Case cases[] = {
		{"one multi-page fragment fits as one segment", {{0, 0, 16384}}, nullptr, 1 << 20, REQ_OP_READ, 0, 1},
		{"the largest size cuts a fragment", {{0, 0, 16384}}, nullptr, 8192, REQ_OP_WRITE, 16, 1},
		{"whole pages up to the largest size", {{10, 0, 4096}, {11, 0, 4096}, {12, 0, 4096}}, nullptr, 8192,
		 REQ_OP_READ, 16, 2},
		{"the segment count stops the walk",
		 {{10, 0, 4096}, {11, 0, 4096}, {12, 0, 4096}, {13, 0, 4096}},
		 [](struct queue_limits *l) { l->max_segments = 2; }, 1 << 20, REQ_OP_READ, 16, 2},
		{"a segment never crosses the boundary", {{0, 0, 16384}},
		 [](struct queue_limits *l) { l->seg_boundary_mask = 0xfff; }, 1 << 20, REQ_OP_READ, 0, 4},
		{"boundary segments run out", {{0, 0, 16384}},
		 [](struct queue_limits *l) {
			 // Segments end at each 4096-byte line, so 16384 bytes would need four; with two
			 // allowed the cut falls at 8192 bytes, 16 sectors.
			 l->seg_boundary_mask = 0xfff;
			 l->max_segments = 2;
		 },
		 1 << 20, REQ_OP_READ, 16, 2},
		{"a boundary inside the fragment", {{0, 2048, 8192}},
		 [](struct queue_limits *l) { l->seg_boundary_mask = 0xfff; }, 1 << 20, REQ_OP_READ, 0, 3},
		{"the largest segment size", {{0, 0, 16384}},
		 [](struct queue_limits *l) { l->max_segment_size = 4096; }, 1 << 20, REQ_OP_READ, 0, 4},
		{"a fragment starting inside a virtual page is a gap", {{10, 0, 4096}, {11, 512, 1024}},
		 [](struct queue_limits *l) { l->virt_boundary_mask = 0xfff; }, 1 << 20, REQ_OP_READ, 8, 1},
		{"a fragment ending inside a virtual page is a gap", {{10, 0, 2048}, {11, 0, 4096}},
		 [](struct queue_limits *l) { l->virt_boundary_mask = 0xfff; }, 1 << 20, REQ_OP_READ, 4, 1},
		{"whole virtual pages join", {{10, 512, 3584}, {11, 0, 4096}, {12, 0, 1024}},
		 [](struct queue_limits *l) { l->virt_boundary_mask = 0xfff; }, 1 << 20, REQ_OP_READ, 0, 3},
		{"the cut falls on a logical block", {{0, 0, 16384}},
		 [](struct queue_limits *l) { l->logical_block_size = 4096; }, 6144, REQ_OP_READ, 8, 1},
		{"a no-wait bio is not split", {{0, 0, 16384}}, nullptr, 8192, REQ_OP_READ | REQ_NOWAIT, -EAGAIN, 0},
		{"an atomic write is never split", {{0, 0, 16384}}, nullptr, 8192, REQ_OP_WRITE | REQ_ATOMIC, -EINVAL,
		 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct bio_vec table[8];
		struct bio bio;
		// REQ_POLLED is set on each bio so that the check below can see whether a split clears it.
		bio_init(&bio, nullptr, table, 8, c.opf | REQ_POLLED);
		for (const Frag &f : c.frags)
			__bio_add_page(&bio, f.page >= 10 ? own[f.page - 10] : run + f.page, f.len, f.off);
		struct queue_limits lim = plain_limits();
		if (c.tune)
			c.tune(&lim);
		// A value no row expects, so a count left unwritten shows up as a mismatch.
		unsigned int segs = ~0u;
		EXPECT_EQ(bio_split_rw_at(&bio, &lim, &segs, c.max_bytes), c.sectors);
		if (c.sectors >= 0) {
			EXPECT_EQ(segs, c.segs);
		}
		EXPECT_EQ((bio.bi_opf & REQ_POLLED) != 0, c.sectors <= 0) << "a split bio is not polled";
		bio_uninit(&bio);
	}
	/* A split point found from the middle of a bio counts from there. */
	struct bio_vec table[2];
	struct bio bio;
	bio_init(&bio, nullptr, table, 2, REQ_OP_READ);
	__bio_add_page(&bio, run, 16384, 0);
	// Leaves the last 4096 of 16384 bytes. A cap of 2048 then cuts at 4 sectors, not at 28 from
	// the bio's start, and a cap of 4096 takes the rest whole.
	bio_advance(&bio, 12288);
	struct queue_limits lim = plain_limits();
	unsigned int segs;
	EXPECT_EQ(bio_split_rw_at(&bio, &lim, &segs, 2048), 4);
	EXPECT_EQ(bio_split_rw_at(&bio, &lim, &segs, 4096), 0);
	EXPECT_EQ(segs, 1u);

	__free_pages(run, 2);
	for (auto &p : own)
		__free_pages(p, 0);
}

} // namespace blk_merge_test
