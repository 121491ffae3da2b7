// A file for host tests of the page cache: a device with a readahead
// limit, a superblock, an inode and its mapping, and an open file, wired
// as the file-system core would wire them. The test supplies the
// address-space operations.
#pragma once

#include <korvu/backing-dev.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>

struct CachedFile {
	struct backing_dev_info bdi {};
	struct super_block sb {};
	struct inode inode {};
	struct address_space m {};
	struct address_space_operations aops {};
	struct file file {};

	/* size bytes long, readahead up to ra_pages pages. */
	void init(loff_t size, unsigned long ra_pages)
	{
		/* Once per program, as start-up does: folio wait queues. */
		static const bool started = (pagecache_init(), true);
		(void)started;
		bdi.ra_pages = ra_pages;
		bdi.io_pages = ra_pages;
		sb.s_bdi = &bdi;
		sb.s_maxbytes = 1LL << 40;
		inode.i_sb = &sb;
		inode.i_size = size;
		inode.i_blkbits = PAGE_SHIFT;
		inode.i_mapping = &m;
		init_rwsem(&inode.i_rwsem);
		xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ);
		init_rwsem(&m.invalidate_lock);
		m.host = &inode;
		m.gfp_mask = GFP_KERNEL;
		m.a_ops = &aops;
		file.f_mapping = &m;
		file.f_inode = &inode;
		/* No mount behind the path: access times stay untouched. */
		file.f_flags = OF_NOATIME;
		file.f_mode = FM_READ | FM_WRITE;
		file_ra_state_init(&file.f_ra, &m);
	}
	void destroy()
	{
		truncate_inode_pages(&m, 0);
		xa_destroy(&m.i_pages);
	}
};
