// Guest instructions of one 4 KiB bio submitted to testblk and completed
// in line: a read and a write on a bio of the caller's (bio_init), and a
// read on a bio from the per-CPU cache of the file-system bio set.
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/kbench.h>
#include <korvu/mm.h>

#include "../testblk.h"

namespace testblk_kbench {

static void ended(struct bio *bio) { *static_cast<unsigned long *>(bio->bi_private) += 1; }

static struct testblk *bench_disk(void)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 64;
	cfg.nr_sectors = 2048;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	struct testblk *tb = testblk_create(&cfg);
	return IS_ERR(tb) ? nullptr : tb;
}

static void own_bio(struct kbench *b, blk_opf_t op)
{
	struct testblk *tb = bench_disk();
	struct page *page = alloc_page(GFP_KERNEL);
	if (!tb || !page)
		KBENCH_SKIP(b, "no test disk");
	struct bio_vec bvec;
	struct bio bio;
	unsigned long done = 0;
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		bio_init(&bio, tb->disk->part0, &bvec, 1, op);
		bio.bi_iter.bi_sector = (i & 255) * 8;
		__bio_add_page(&bio, page, PAGE_SIZE, 0);
		bio.bi_private = &done;
		bio.bi_end_io = ended;
		submit_bio(&bio);
	}
	kbench_stop(b);
	if (done != b->ops)
		KBENCH_SKIP(b, "a bio did not complete in line");
	__free_page(page);
	testblk_destroy(tb);
}

KBENCH(testblk_4k_read_inline, 4096) { own_bio(b, REQ_OP_READ); }

KBENCH(testblk_4k_write_inline, 4096) { own_bio(b, REQ_OP_WRITE); }

KBENCH(testblk_4k_read_cached_bio_inline, 4096)
{
	struct testblk *tb = bench_disk();
	struct page *page = alloc_page(GFP_KERNEL);
	if (!tb || !page)
		KBENCH_SKIP(b, "no test disk");
	unsigned long done = 0;
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		struct bio *bio = bio_alloc(tb->disk->part0, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL);
		bio->bi_iter.bi_sector = (i & 255) * 8;
		__bio_add_page(bio, page, PAGE_SIZE, 0);
		bio->bi_private = &done;
		bio->bi_end_io = ended;
		submit_bio(bio);
		bio_put(bio);
	}
	kbench_stop(b);
	if (done != b->ops)
		KBENCH_SKIP(b, "a bio did not complete in line");
	__free_page(page);
	testblk_destroy(tb);
}

} // namespace testblk_kbench
