/* Read-only queries over a file's mappings: the extent map, one block's
 * device address, and where the next hole or data begins. */
#include <korvu/fiemap.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/pagemap.h>
#include <uapi/korvu/fs.h>

namespace {

int iomap_to_fiemap(struct fiemap_extent_info *fi, const struct iomap *iomap, u32 flags)
{
	switch (iomap->type) {
	case IOMAP_HOLE:
		return 0;
	case IOMAP_DELALLOC:
		flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		break;
	case IOMAP_UNWRITTEN:
		flags |= FIEMAP_EXTENT_UNWRITTEN;
		break;
	case IOMAP_INLINE:
		flags |= FIEMAP_EXTENT_DATA_INLINE;
		break;
	default:
		break;
	}
	if (iomap->flags & IOMAP_F_MERGED)
		flags |= FIEMAP_EXTENT_MERGED;
	if (iomap->flags & IOMAP_F_SHARED)
		flags |= FIEMAP_EXTENT_SHARED;
	u64 phys = iomap->addr == IOMAP_NULL_ADDR ? 0 : iomap->addr;
	return fiemap_fill_next_extent(fi, (u64)iomap->offset, phys, iomap->length, flags);
}

/* Each mapping is reported one step late, so that the last one reported
 * is the one flagged last. */
s64 iomap_fiemap_iter(const struct iomap_iter *iter, struct fiemap_extent_info *fi, struct iomap *prev)
{
	if (iter->iomap.type == IOMAP_HOLE)
		return (s64)iomap_length(iter);
	int ret = iomap_to_fiemap(fi, prev, 0);
	*prev = iter->iomap;
	if (ret < 0)
		return ret;
	if (ret == 1) /* the array is full */
		return 0;
	return (s64)iomap_length(iter);
}

s64 iomap_bmap_iter(const struct iomap_iter *iter, sector_t *bno)
{
	if (iter->iomap.type == IOMAP_MAPPED)
		*bno = iomap_sector(&iter->iomap, iter->pos) >> (iter->inode->i_blkbits - 9);
	return 0;
}

s64 iomap_seek_hole_iter(const struct iomap_iter *iter, loff_t *hole_pos)
{
	loff_t length = (loff_t)iomap_length(iter);
	switch (iter->iomap.type) {
	case IOMAP_UNWRITTEN:
		/* Cached data over unwritten blocks is data. */
		*hole_pos = mapping_seek_hole_data(iter->inode->i_mapping, iter->pos, iter->pos + length, SEEK_HOLE);
		if (*hole_pos == iter->pos + length)
			return length;
		return 0;
	case IOMAP_HOLE:
		*hole_pos = iter->pos;
		return 0;
	default:
		return length;
	}
}

s64 iomap_seek_data_iter(const struct iomap_iter *iter, loff_t *data_pos)
{
	loff_t length = (loff_t)iomap_length(iter);
	switch (iter->iomap.type) {
	case IOMAP_HOLE:
		return length;
	case IOMAP_UNWRITTEN:
		*data_pos = mapping_seek_hole_data(iter->inode->i_mapping, iter->pos, iter->pos + length, SEEK_DATA);
		if (*data_pos < 0)
			return length;
		return 0;
	default:
		*data_pos = iter->pos;
		return 0;
	}
}

/* Walks [pos, size) until a step finds the answer; at_end when none does. */
loff_t seek_walk(struct inode *inode, loff_t pos, const struct iomap_ops *ops,
		 s64 (*step)(const struct iomap_iter *, loff_t *), loff_t at_end)
{
	loff_t size = i_size_read(inode);
	if (pos < 0 || pos >= size)
		return -ENXIO;
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = pos;
	iter.len = (u64)(size - pos);
	iter.flags = IOMAP_REPORT;
	int ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = step(&iter, &pos);
	if (ret < 0)
		return ret;
	return iter.len ? pos : at_end;
}

} // namespace

extern "C" {

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fi, u64 start, u64 len,
		 const struct iomap_ops *ops)
{
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = (loff_t)start;
	iter.len = len;
	iter.flags = IOMAP_REPORT;
	struct iomap prev = {};
	prev.type = IOMAP_HOLE;
	int ret = fiemap_prep(inode, fi, start, &iter.len, 0);
	if (ret)
		return ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_fiemap_iter(&iter, fi, &prev);
	if (prev.type != IOMAP_HOLE) {
		int err = iomap_to_fiemap(fi, &prev, FIEMAP_EXTENT_LAST);
		return err < 0 ? err : 0;
	}
	/* No mapping of the kind asked for is not a failure. */
	return ret == -ENOENT ? 0 : ret;
}

sector_t iomap_bmap(struct address_space *mapping, sector_t bno, const struct iomap_ops *ops)
{
	struct inode *inode = mapping->host;
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = (loff_t)bno << inode->i_blkbits;
	iter.len = i_blocksize(inode);
	iter.flags = IOMAP_REPORT;
	if (filemap_write_and_wait(mapping))
		return 0;
	sector_t result = 0;
	int ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_bmap_iter(&iter, &result);
	return ret ? 0 : result;
}

loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
	/* The end of the file counts as a hole. */
	return seek_walk(inode, pos, ops, iomap_seek_hole_iter, i_size_read(inode));
}

loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
	return seek_walk(inode, pos, ops, iomap_seek_data_iter, -ENXIO);
}

} // extern "C"
