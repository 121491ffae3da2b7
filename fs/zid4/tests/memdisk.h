// A memory disk for host tests and fuzzers: an image's bytes served as
// a block device's medium, and the start-up the block layer, page cache
// and "crc32c" hash need on the host. It uses no standard header that
// declares the C library's own print routines, so that clang builds it
// beside the kernel's.
#pragma once

#include <vector>

#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/crc32.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/proc_fs.h>
#include <korvu/radix-tree.h>
#include <korvu/unaligned.h>
#include <korvu/zov2.h>

#include "../../../crypto/internal.h"

namespace image_fixture {

// The host build registers no algorithms at start-up; recovery needs the
// "crc32c" hash, so the tests register one over the CRC library.
inline int crc_init(struct shash_desc *desc)
{
	*(u32 *)shash_desc_ctx(desc) = ~0u;
	return 0;
}
inline int crc_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	*(u32 *)shash_desc_ctx(desc) = __crc32c_le(*(u32 *)shash_desc_ctx(desc), data, len);
	return 0;
}
inline int crc_final(struct shash_desc *desc, u8 *out)
{
	put_unaligned_le32(~*(u32 *)shash_desc_ctx(desc), out);
	return 0;
}
inline struct shash_alg crc_alg = [] {
	struct shash_alg a = {};
	a.init = crc_init;
	a.update = crc_update;
	a.final = crc_final;
	a.descsize = 4;
	a.digestsize = 4;
	a.base.cra_blocksize = 1;
	a.base.cra_priority = 100;
	strcpy(a.base.cra_name, "crc32c");
	strcpy(a.base.cra_driver_name, "crc32c-test");
	return a;
}();

// A memory disk holding an image file's bytes (in host memory, as a
// device's medium would be), with the block size an opener would set.
struct Disk {
	struct blk_mq_tag_set set = {};
	struct gendisk *disk = nullptr;
	struct block_device *bdev = nullptr;
	std::vector<u8> data;
	/* Read requests the device has served, however many bios each held. */
	unsigned long read_requests = 0;
	/* Called before each read request is served, with its first byte:
	 * a test may change the medium as another machine would. */
	void (*before_read)(Disk *disk, u64 pos, void *arg) = nullptr;
	void *before_read_arg = nullptr;
	/* Write requests fail with an I/O error and change nothing. */
	bool fail_writes = false;

	static blk_status_t queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
	{
		struct request *rq = bd->rq;
		auto *d = static_cast<Disk *>(rq->q->queuedata);
		blk_mq_start_request(rq);
		u64 pos = (u64)blk_rq_pos(rq) << 9;
		struct bvec_iter iter;
		struct bio_vec bv;
		blk_status_t status = BLK_STS_OK;
		if (req_op(rq) == REQ_OP_READ) {
			d->read_requests++;
			if (d->before_read)
				d->before_read(d, pos, d->before_read_arg);
		}
		if (req_op(rq) == REQ_OP_WRITE && d->fail_writes)
			status = BLK_STS_IOERR;
		else if (req_op(rq) == REQ_OP_READ || req_op(rq) == REQ_OP_WRITE) {
			for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
				bio_for_each_segment(bv, bio, iter) {
					if (pos + bv.bv_len > d->data.size()) {
						status = BLK_STS_IOERR;
						break;
					}
					u8 *mem = (u8 *)page_address(bv.bv_page) + bv.bv_offset;
					if (req_op(rq) == REQ_OP_READ)
						memcpy(mem, d->data.data() + pos, bv.bv_len);
					else
						memcpy(d->data.data() + pos, mem, bv.bv_len);
					pos += bv.bv_len;
				}
			}
		}
		blk_mq_end_request(rq, status);
		return BLK_STS_OK;
	}

	bool open(const std::vector<u8> &image, unsigned block_size)
	{
		static const struct blk_mq_ops ops = {.queue_rq = queue_rq};
		data = image;
		set.ops = &ops;
		set.nr_hw_queues = 1;
		set.queue_depth = 16;
		set.numa_node = NUMA_NO_NODE;
		if (blk_mq_alloc_tag_set(&set))
			return false;
		struct queue_limits lim = {};
		disk = __blk_mq_alloc_disk(&set, &lim, this, nullptr);
		if (IS_ERR(disk)) {
			disk = nullptr;
			return false;
		}
		strcpy(disk->disk_name, "memdisk");
		set_capacity(disk, image.size() / 512);
		bdev = disk->part0;
		bdev->bd_mapping->host->i_blkbits = (u8)__builtin_ctz(block_size);
		return true;
	}
	std::vector<u8> contents()
	{
		sync_blockdev(bdev);
		return data;
	}
	~Disk()
	{
		if (disk) {
			truncate_inode_pages(bdev->bd_mapping, 0);
			put_disk(disk);
		}
		if (set.ops)
			blk_mq_free_tag_set(&set);
	}
};

// What start-up does for the block layer, the page cache, /proc/fs and
// the "crc32c" hash, once per test program.
inline void start_up()
{
	static bool done = [] {
		radix_tree_init();
		init_bio();
		if (!inode_hashtable)
			vfs_caches_init_early();
		if (!blockdev_superblock)
			vfs_caches_init();
		blk_dev_init();
		blk_mq_init();
		pagecache_init();
		proc_mkdir("fs", nullptr);
		/* Without threads on the host the manager cannot run the
		 * self-test: the test passes the algorithm itself. */
		if (!crypto_has_shash("crc32c", 0, 0)) {
			crypto_register_shash(&crc_alg);
			crypto_alg_tested("crc32c-test", 0);
		}
		return true;
	}();
	(void)done;
}

// The journal's object caches, as their initcall makes them: once per
// test program, whichever suite asks first, after what start-up makes
// before them (its /proc/fs among them).
inline bool journal_caches()
{
	static bool made = (start_up(), journal_init() == 0);
	return made;
}

} // namespace image_fixture
