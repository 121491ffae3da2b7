/* Until zid4's system zone: no set of metadata ranges is built, so a
 * range is valid when it lies inside the file system past its first
 * data block, as with a mount that checks no block validity.
 */
#include <korvu/errno.h>

#include "zid4.h"

int zid4_sb_block_valid(struct super_block *sb, struct inode *inode, zid4_fsblk_t start_blk, unsigned int count)
{
	(void)inode;
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	if (start_blk <= le32_to_cpu(es->s_first_data_block) || start_blk + count < start_blk ||
	    start_blk + count > zid4_blocks_count(es))
		return 0;
	return 1;
}

int zid4_inode_block_valid(struct inode *inode, zid4_fsblk_t start_blk, unsigned int count)
{
	return zid4_sb_block_valid(inode->i_sb, inode, start_blk, count);
}

int zid4_check_blockref(const char *function, unsigned int line, struct inode *inode, __le32 *p, unsigned int max)
{
	struct zid4_super_block *es = ZID4_SB(inode->i_sb)->s_es;
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && inode->i_ino == le32_to_cpu(es->s_journal_inum))
		return 0;
	for (unsigned int i = 0; i < max; i++) {
		u32 blk = le32_to_cpu(p[i]);
		if (blk && !zid4_inode_block_valid(inode, blk, 1)) {
			__zid4_error_inode(inode, function, line, blk, 0, "invalid block");
			return -EFSCORRUPTED;
		}
	}
	return 0;
}
