/* Activating a file as swap space: its blocks, made durable first, must
 * all be allocated, written or unwritten, unshared and on the swap area's
 * device; physically contiguous mappings are merged into runs and each
 * run's whole pages become swap extents. */
#include <korvu/blkdev.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/iomap.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/swap.h>

namespace {

// State carried through the walk. An iomap.length of zero means no run has been started yet.
// nr_pages counts the pages already handed over and is also the swap offset of the next extent.
struct iomap_swapfile_info {
	struct iomap iomap; /* the run being accumulated */
	struct swap_info_struct *sis;
	u64 lowest_ppage;
	u64 highest_ppage;
	unsigned long nr_pages;
	int nr_extents;
	struct file *file;
};

// Rounds the run's start up and its end down, so that a partly covered page is dropped. With 4 KiB
// pages, addr 6144 and length 12288 give first_ppage 2 and next_ppage 4: pages 2 and 3.
int iomap_swapfile_add_extent(struct iomap_swapfile_info *isi)
{
	struct iomap *iomap = &isi->iomap;
	// Until activation finishes, sis->max is the limit on pages; runs past it are skipped without
	// an error.
	if (isi->nr_pages >= isi->sis->max)
		return 0;
	u64 first_ppage = (iomap->addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 next_ppage = (iomap->addr + iomap->length) >> PAGE_SHIFT;
	if (first_ppage >= next_ppage)
		return 0; /* no whole page in the run */
	unsigned long nr_pages = (unsigned long)(next_ppage - first_ppage);
	if (nr_pages > isi->sis->max - isi->nr_pages)
		nr_pages = isi->sis->max - isi->nr_pages;
	/* The first page of the file holds the swap header. */
	u64 first_reported = first_ppage + (iomap->offset == 0 ? 1 : 0);
	if (first_reported < isi->lowest_ppage)
		isi->lowest_ppage = first_reported;
	if (next_ppage - 1 > isi->highest_ppage)
		isi->highest_ppage = next_ppage - 1;
	// The extent still starts at the header page; only the reported span leaves it out. A result
	// that isn't negative is added to the extent count.
	int error = add_swap_extent(isi->sis, isi->nr_pages, nr_pages, first_ppage);
	if (error < 0)
		return error;
	isi->nr_extents += error;
	isi->nr_pages += nr_pages;
	return 0;
}

int iomap_swapfile_fail(struct iomap_swapfile_info *isi, const char *str)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	const char *p = "<unknown>";
	if (buf && isi->file->f_path.dentry) {
		char *path = file_path(isi->file, buf, PATH_MAX);
		if (!IS_ERR(path))
			p = path;
	}
	// p may point into buf, so buf is freed only after printing.
	pr_err("swapon: file %s %s\n", p, str);
	kfree(buf);
	return -EINVAL;
}

s64 iomap_swapfile_iter(const struct iomap_iter *iter, struct iomap *iomap, struct iomap_swapfile_info *isi)
{
	switch (iomap->type) {
	case IOMAP_MAPPED:
	case IOMAP_UNWRITTEN:
		break;
	case IOMAP_INLINE:
		return iomap_swapfile_fail(isi, "is inline");
	default:
		// Holes and delayed allocations end up here, having no device address to swap to.
		return iomap_swapfile_fail(isi, "has unallocated extents");
	}
	if (iomap->flags & IOMAP_F_DIRTY)
		return iomap_swapfile_fail(isi, "is not committed");
	if (iomap->flags & IOMAP_F_SHARED)
		return iomap_swapfile_fail(isi, "has shared extents");
	if (iomap->bdev != isi->sis->bdev)
		return iomap_swapfile_fail(isi, "outside the main device");
	if (isi->iomap.length == 0) {
		isi->iomap = *iomap;
	} else if (isi->iomap.addr + isi->iomap.length == iomap->addr) {
		isi->iomap.length += iomap->length;
	} else {
		// The finished run must be handed over before the new mapping overwrites it.
		int error = iomap_swapfile_add_extent(isi);
		if (error)
			return error;
		isi->iomap = *iomap;
	}
	// Consumes the whole mapping; a negative return instead makes iomap_iter end the walk with
	// that error.
	return (s64)iomap_length(iter);
}

} // namespace

extern "C" {

int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *pagespan,
			    const struct iomap_ops *ops)
{
	struct inode *inode = swap_file->f_mapping->host;
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = 0;
	// Only whole pages are walked: 10000 bytes become 8192 with 4 KiB pages.
	iter.len = (u64)(i_size_read(inode) & ~(loff_t)(PAGE_SIZE - 1));
	iter.flags = IOMAP_REPORT;
	struct iomap_swapfile_info isi = {};
	isi.sis = sis;
	isi.lowest_ppage = (u64)-1;
	isi.file = swap_file;
	/* No mapping may still be waiting for its metadata. */
	int ret = vfs_fsync(swap_file, 1);
	if (ret)
		return ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_swapfile_iter(&iter, &iter.iomap, &isi);
	if (ret < 0)
		return ret;
	// The step hands over a run only when a discontiguous mapping follows, so the last one is
	// still pending here.
	if (isi.iomap.length) {
		ret = iomap_swapfile_add_extent(&isi);
		if (ret)
			return ret;
	}
	if (isi.nr_pages == 0) {
		pr_warn("swapon: Cannot find a single usable page in file.\n");
		return -EINVAL;
	}
	*pagespan = (sector_t)(1 + isi.highest_ppage - isi.lowest_ppage);
	// Overwrites the limit that iomap_swapfile_add_extent reads, so it must follow the last call.
	// With 256 pages, max is 256, while pages and highest_bit are 255 because of the header.
	sis->max = (unsigned)isi.nr_pages;
	sis->pages = (unsigned)(isi.nr_pages - 1);
	sis->highest_bit = isi.nr_pages - 1;
	return isi.nr_extents;
}

} // extern "C"
