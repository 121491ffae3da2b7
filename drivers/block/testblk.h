/* testblk: a memory-backed disk on the multi-queue engine, for the test
 * image. Each device completes in line, through the block soft
 * interrupt, from a timer, or out of order, and can be told to fail,
 * refuse or drop requests. */
#pragma once

#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/timer.h>
#include <korvu/unaligned.h>

enum testblk_completion {
	/* queue_rq ends the request before it returns. */
	TESTBLK_COMPLETE_INLINE,
	/* queue_rq completes it through blk_mq_complete_request. */
	TESTBLK_COMPLETE_SOFTIRQ,
	/* A timer completes it delay_ms later. */
	TESTBLK_COMPLETE_TIMER,
	/* Requests collect and complete newest first at the end of a
	 * batch (or from a timer when no batch end comes). */
	TESTBLK_COMPLETE_OUT_OF_ORDER,
};

struct testblk_config {
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int tag_set_flags;
	sector_t nr_sectors;
	enum testblk_completion completion;
	unsigned int delay_ms;
	bool write_cache;
	bool fua;
	/* Limits beyond the defaults; zero fields take the defaults. With
	 * QUEUE_FEAT_ZONED the disk is zones of chunk_sectors, all sequential:
	 * a write away from its zone's write pointer fails. */
	struct queue_limits lim;
	/* Request time-out in jiffies (0: the default). */
	unsigned int timeout;
	/* Removable-media events the disk reports (DISK_EVENT_*), with
	 * uevents; 0: none. */
	unsigned int events;
};

/* One thing the driver saw, in arrival order. */
struct testblk_event {
	enum req_op op;
	blk_opf_t flags;
	sector_t sector;
	unsigned int bytes;
	unsigned int hctx;
};

#define TESTBLK_LOG_SIZE 256

struct testblk {
	struct blk_mq_tag_set set;
	struct gendisk *disk;
	struct request_queue *q;
	struct testblk_config cfg;
	u8 *data;

	/* Fault knobs: the next fail_count requests whose sector range
	 * covers fail_sector (any when fail_sector is all ones) end with
	 * fail_status; the next busy_count queue_rq calls answer
	 * busy_status; the next drop_count requests are started and never
	 * completed, so that their time-out fires. */
	atomic_t fail_count;
	sector_t fail_sector;
	blk_status_t fail_status;
	atomic_t busy_count;
	blk_status_t busy_status;
	atomic_t drop_count;
	/* What the time-out handler does: requeue the request (true) or end
	 * it with a time-out status. */
	bool timeout_requeues;

	/* The events the next check reports, and the checks made. */
	atomic_t media_events;
	atomic_t event_checks;

	/* Counts. */
	atomic_t queued;
	atomic_t completed;
	atomic_t flushes;
	atomic_t timeouts;
	atomic_t inflight;
	atomic_t max_inflight;

	spinlock_t lock;
	/* Requests waiting for the timer or the end of a batch. */
	struct list_head pending;
	struct timer_list timer;
	struct testblk_event log[TESTBLK_LOG_SIZE];
	unsigned int log_len;
	/* A zoned disk's write pointers, a sector per zone; under lock. */
	sector_t *zone_wp;
};

extern "C" {
/* A device of nr_sectors (512-byte) sectors as cfg describes, or an
 * error pointer. */
struct testblk *testblk_create(const struct testblk_config *cfg);
void testblk_destroy(struct testblk *tb);
/* Forgets the event log and the counts. */
void testblk_reset_stats(struct testblk *tb);
/* Copies the event log out; the number of events. */
unsigned int testblk_events(struct testblk *tb, struct testblk_event *out, unsigned int max);
}

/* Writes entry i of the partition table in the boot sector at sector
 * (start and size in logical blocks) and the sector's signature. */
static inline void testblk_put_mbr_entry(u8 *sector, int i, u8 type, u32 start, u32 size)
{
	u8 *e = sector + 446 + 16 * i;
	e[4] = type;
	put_unaligned_le32(start, e + 8);
	put_unaligned_le32(size, e + 12);
	sector[510] = 0x55;
	sector[511] = 0xaa;
}
