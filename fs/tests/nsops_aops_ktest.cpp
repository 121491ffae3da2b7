/* The address-space operations of page-cache-only files on a ramfs inode:
 * a partial write into an uncached page leaves the rest of it zero. */
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/string.h>

#include "nsops_ktest.h"

using namespace nsops_test;

// The write covers bytes 100 to 109 of page 0, which is not cached yet, so everything else in the
// folio must be cleared rather than left with old memory contents.
KTEST(nsops_aops, partial_write_into_a_new_page_zeroes_the_rest)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("f"), 0);
	struct inode *inode = inode_of("f");
	struct address_space *mapping = inode->i_mapping;

	struct folio *folio = nullptr;
	void *fsdata = nullptr;
	// The inode lock is held from begin to end because the write extends i_size.
	inode_lock(inode);
	int err = simple_write_begin(nullptr, mapping, 100, 10, &folio, &fsdata);
	KTEST_ASSERT_EQ(t, err, 0);
	char *kaddr = (char *)kmap_local_folio(folio, 0);
	memcpy(kaddr + 100, "0123456789", 10);
	KTEST_EXPECT_EQ(t, simple_write_end(nullptr, mapping, 100, 10, 10, folio, fsdata), 10);
	inode_unlock(inode);
	KTEST_EXPECT_EQ(t, (long long)inode->i_size, 110LL);

	// simple_write_end has given up the folio from simple_write_begin, so it is looked up again,
	// which takes a reference that folio_put drops at the end.
	folio = filemap_get_folio(mapping, 0);
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, folio_test_uptodate(folio));
	KTEST_EXPECT(t, folio_test_dirty(folio));
	kaddr = (char *)kmap_local_folio(folio, 0);
	bool zero_around = true;
	for (size_t i = 0; i < folio_size(folio); i++)
		if ((i < 100 || i >= 110) && kaddr[i])
			zero_around = false;
	KTEST_EXPECT(t, zero_around);
	KTEST_EXPECT(t, !memcmp(kaddr + 100, "0123456789", 10));
	folio_put(folio);
}

// Once 4096 bytes have gone out directly, an -EIO from the buffered rest must not hide them; with
// no direct bytes the error itself is returned. The position stays at 4096 both times.
KTEST(nsops_aops, failed_buffered_fallback_reports_the_direct_part)
{
	struct file file = {};
	struct address_space mapping = {};
	file.f_mapping = &mapping;
	struct kiocb iocb = {};
	iocb.ki_filp = &file;
	iocb.ki_pos = 4096;

	KTEST_EXPECT_EQ(t, direct_write_fallback(&iocb, nullptr, 4096, -EIO), 4096L);
	KTEST_EXPECT_EQ(t, direct_write_fallback(&iocb, nullptr, 0, -EIO), (long)-EIO);
	KTEST_EXPECT_EQ(t, iocb.ki_pos, 4096LL);
}
