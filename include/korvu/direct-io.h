/* Direct I/O for file systems that map blocks with a get_block callback
 * (file systems that describe extents through iomap use iomap_dio_rw). */
#pragma once

#include <korvu/buffer_head.h>
#include <korvu/types.h>

struct block_device;
struct inode;
struct iov_iter;
struct kiocb;

/* The file system's completion: the request's position, the bytes done
 * or an error, and the b_private its last mapping gave; 0 or an error
 * that replaces the result. */
typedef int(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t size, void *private_);

/* Flags of __blockdev_direct_IO. */
enum {
	DIO_LOCKING = 0x01,   /* reads hold the inode lock over the block look-ups */
	DIO_SKIP_HOLES = 0x02, /* writes inside the file size allocate nothing */
};

extern "C" {
/* Moves the iterator's data between memory and the file's blocks: the
 * bytes moved (a write stops short at a hole), an error, or -EIOCBQUEUED
 * when the kiocb's completion will tell. */
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io, int flags);
int dio_init(void);
}
