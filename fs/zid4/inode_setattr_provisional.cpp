/* Until zid4's truncation and hole punching: the partial blocks at either
 * end of a byte range are zeroed here, as write end needs when a write
 * starts past the end of the file; the owner's definition replaces this
 * one. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/zov2.h>

#include "zid4.h"

__weak int zid4_zero_partial_blocks(struct zov2_journal_handle *handle, struct inode *inode, loff_t lstart,
				    loff_t length)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t mask = (loff_t)inode->i_sb->s_blocksize - 1;
	const loff_t partial_start = lstart & mask;
	const loff_t partial_end = (lstart + length - 1) & mask;
	const loff_t byte_end = lstart + length - 1;
	int err = 0;
	if ((lstart & ~mask) == (byte_end & ~mask)) {
		/* One block: zero it unless the range covers it exactly. */
		if (partial_start || partial_end != mask)
			err = zid4_block_zero_page_range(handle, mapping, lstart, length);
		return err;
	}
	if (partial_start)
		err = zid4_block_zero_page_range(handle, mapping, lstart, (loff_t)inode->i_sb->s_blocksize);
	if (!err && partial_end != mask)
		err = zid4_block_zero_page_range(handle, mapping, byte_end - partial_end, partial_end + 1);
	return err;
}

/* Until zid4's truncation and hole punching: the journal record that
 * ties an inode's data to the transactions allocating its blocks, made
 * when the file is first opened for writing; zid4_clear_inode frees it. */
__weak int zid4_inode_attach_jinode(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	journal_t *journal = ZID4_SB(inode->i_sb)->s_journal;
	if (ei->jinode || !journal)
		return 0;
	auto *jinode = (struct zov2_inode *)kzalloc(sizeof(struct zov2_inode), GFP_KERNEL);
	spin_lock(&inode->i_lock);
	if (!ei->jinode) {
		if (!jinode) {
			spin_unlock(&inode->i_lock);
			return -ENOMEM;
		}
		ei->jinode = jinode;
		zov2_journal_init_jbd_inode(ei->jinode, inode);
		jinode = nullptr;
	}
	spin_unlock(&inode->i_lock);
	kfree(jinode);
	return 0;
}
