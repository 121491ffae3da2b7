// Bios built on the caller's memory: user pages pinned and merged into
// vectors, cut to the device's block size, released exactly once; kernel
// vectors adopted as they are; and data copied between bios of different
// layouts.
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/uio.h>

namespace bio_pages_test {

// Feeds bios from iterators over memory that the tests allocate themselves, and checks what ends
// up in the vector table. For user memory, reference and pin counts are compared with a baseline,
// so a lost or doubled release shows up; the pins go back before the bio is torn down and the
// pages freed. Kernel vectors are borrowed rather than pinned. Device supplies the queue whose
// logical block size decides how much of a user buffer is accepted.
struct Device {
	struct request_queue q = {};
	struct block_device bdev = {};
	explicit Device(unsigned int lbs)
	{
		q.limits.logical_block_size = lbs;
		bdev.bd_queue = &q;
	}
};

TEST(BioPages, UserPagesArePinnedMergedAndReleased)
{
	/* One large folio of four pages. */
	struct page *run = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_NE(run, nullptr);
	struct folio *folio = page_folio(run);
	// Counts are compared with this baseline, since the allocation already holds a reference.
	int before = folio_ref_count(folio);
	Device dev(512);
	struct bio_vec table[8];
	struct bio bio;
	bio_init(&bio, &dev.bdev, table, 8, REQ_OP_READ);
	struct iov_iter iter;
	// Starting at 512, the 12288 bytes end at 12800 and so reach into the fourth page.
	char *buf = static_cast<char *>(page_address(run)) + 512;
	iov_iter_ubuf(&iter, ITER_DEST, (void __user *)buf, 3 * 4096);
	ASSERT_EQ(bio_iov_iter_get_pages(&bio, &iter), 0);
	EXPECT_TRUE(bio_flagged(&bio, BIO_PAGE_PINNED));
	EXPECT_EQ(bio.bi_iter.bi_size, 3u * 4096);
	// The four pages are physically contiguous and collapse into a single vector.
	EXPECT_EQ(bio.bi_vcnt, 1u);
	EXPECT_EQ(bio.bi_io_vec[0].bv_offset, 512u);
	EXPECT_EQ(iov_iter_count(&iter), 0u);
	/* One pin for each of the four pages the buffer touches. */
	EXPECT_EQ(folio_ref_count(folio), before + 4);
	EXPECT_EQ(atomic_read(&folio->_pincount), 4);
	bio_release_pages(&bio, false);
	EXPECT_EQ(folio_ref_count(folio), before);
	EXPECT_EQ(atomic_read(&folio->_pincount), 0);
	bio_uninit(&bio);
	__free_pages(run, 2);
}

TEST(BioPages, ExtractionIsCutToTheLogicalBlock)
{
	struct page *run = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(run, nullptr);
	int before = page_ref_count(run);
	Device dev(4096);
	struct bio_vec table[4];
	struct bio bio;
	char *buf = static_cast<char *>(page_address(run));

	bio_init(&bio, &dev.bdev, table, 4, REQ_OP_WRITE);
	struct iov_iter iter;
	iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)buf, 6000);
	ASSERT_EQ(bio_iov_iter_get_pages(&bio, &iter), 0);
	// Of 6000 bytes one 4096-byte block fits; the other 1904 are handed back to the iterator for a
	// later bio.
	EXPECT_EQ(bio.bi_iter.bi_size, 4096u);
	EXPECT_EQ(iov_iter_count(&iter), 1904u);
	bio_release_pages(&bio, false);
	bio_uninit(&bio);

	bio_init(&bio, &dev.bdev, table, 4, REQ_OP_WRITE);
	iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)buf, 3000);
	// Less than one block rounds down to nothing, which is an error. No vector stays behind, and
	// the pins are dropped without a bio_release_pages call.
	EXPECT_EQ(bio_iov_iter_get_pages(&bio, &iter), -EFAULT);
	EXPECT_EQ(bio.bi_vcnt, 0u);
	bio_uninit(&bio);
	EXPECT_EQ(page_ref_count(run), before);
	__free_pages(run, 1);
}

TEST(BioPages, KernelVectorsAreAdoptedAndDataCopiesAcrossLayouts)
{
	struct page *a = alloc_pages(GFP_KERNEL, 1);
	struct page *b = alloc_pages(GFP_KERNEL, 1);
	ASSERT_TRUE(a && b);
	char *pa = static_cast<char *>(page_address(a));
	char *pb = static_cast<char *>(page_address(b));
	for (int i = 0; i < 8192; i++) {
		pa[i] = (char)i;
		pb[i] = 0;
	}
	/* Source: 3000 bytes at 100, then 2000 at 5000; destination: 6000
	 * bytes at 7 in one vector. */
	struct bio_vec src_vecs[2] = {{a, 3000, 100}, {a, 2000, 5000}};
	struct iov_iter iter;
	iov_iter_bvec(&iter, ITER_SOURCE, src_vecs, 2, 5000);
	struct bio src;
	bio_init(&src, nullptr, nullptr, 0, REQ_OP_WRITE);
	ASSERT_EQ(bio_iov_iter_get_pages(&src, &iter), 0);
	// The flag marks the table as borrowed: the bio points straight at src_vecs and has no vectors
	// of its own.
	EXPECT_TRUE(bio_flagged(&src, BIO_CLONED));
	EXPECT_EQ(src.bi_io_vec, src_vecs);
	EXPECT_EQ(src.bi_iter.bi_size, 5000u);

	struct bio_vec dst_vec = {b, 6000, 7};
	struct bio dst;
	bio_init(&dst, nullptr, &dst_vec, 1, REQ_OP_READ);
	// The vector was filled in by hand, so the count and size have to be set by hand too.
	dst.bi_vcnt = 1;
	dst.bi_iter.bi_size = 6000;
	bio_copy_data(&dst, &src);
	// The copy moves the smaller of the two sizes, 5000 bytes, and leaves both bios' iterators
	// where they were.
	EXPECT_EQ(src.bi_iter.bi_size, 5000u);
	EXPECT_EQ(dst.bi_iter.bi_size, 6000u);
	for (int i = 0; i < 3000; i++)
		ASSERT_EQ(pb[7 + i], pa[100 + i]) << i;
	for (int i = 0; i < 2000; i++)
		ASSERT_EQ(pb[3007 + i], pa[5000 + i]) << i;
	// The data starts at 7 and runs for 3000 + 2000 bytes, so 5007 is the first byte left
	// untouched.
	EXPECT_EQ(pb[5007], 0);
	__free_pages(a, 1);
	__free_pages(b, 1);
}

} // namespace bio_pages_test
