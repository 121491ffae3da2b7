/* Until zid4's inode allocation: the two bitmap helpers it shares with
 * the block bitmaps, and nothing else of the inode bitmaps.
 */
#include <korvu/string.h>

#include "zid4.h"

void zid4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap)
{
	if (start_bit >= end_bit)
		return;
	int i;
	for (i = start_bit; i < ((start_bit + 7) & ~7) && i < end_bit; i++)
		bitmap[i >> 3] |= (char)(1 << (i & 7));
	if (i < end_bit)
		memset(bitmap + (i >> 3), 0xff, (size_t)(end_bit - i) >> 3);
}

void zid4_end_bitmap_read(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
		set_bitmap_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}
