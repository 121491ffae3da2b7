/* Range cloning and deduplication: the checks before a file system's
 * remap_file_range, and the preparation library it calls. */
#pragma once

#include <korvu/fs.h>
#include <korvu/types.h>

struct iomap_ops;

/* Remap flags. */
#define REMAP_F_DEDUP 0x1	/* share only identical ranges */
#define REMAP_F_CAN_SHORTEN 0x2 /* a shorter range than asked will do */

/* The status of a deduplication entry whose ranges differ. */
#define FILE_DEDUPE_RANGE_DIFFERS 1

extern "C" {
int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write);
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
				 loff_t len, unsigned int remap_flags);
int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				  loff_t *len, unsigned int remap_flags);
int __generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				    loff_t *len, unsigned int remap_flags, const struct iomap_ops *dax_read_ops);
}
