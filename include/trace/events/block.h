/* Trace events of the block layer (trace system "block").
 *
 * Twenty-one events in eleven classes; the events of one class share a
 * record layout, the code that fills it and the text it prints. The
 * layouts and formats are fixed here for the tracing core and for
 * probes: a probe fills a record it owns with the class's fill call
 * (common header included) and turns it into text with the class's
 * print call. Until tracing: each event is a disabled flag tested at the
 * call site and at most one probe; there is no ring-buffer or perf
 * writer, and the record type number is the caller's. */
#pragma once

#include <korvu/blk_types.h>
#include <korvu/compiler.h>
#include <korvu/types.h>
#include <stddef.h>
#include <korvu/tracepoint.h>

struct buffer_head;
struct request;
struct request_queue;

/* The common 8-byte header every record starts with. */
struct block_trace_entry {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
};
static_assert(sizeof(struct block_trace_entry) == 8);

/* Context flags of the header. */
#define BLOCK_TRACE_FLAG_IRQS_OFF 0x01
#define BLOCK_TRACE_FLAG_HARDIRQ 0x08
#define BLOCK_TRACE_FLAG_SOFTIRQ 0x10
#define BLOCK_TRACE_FLAG_NMI 0x40

/* Records keep their fields at natural offsets but end where the last
 * field ends (4-byte granules), as the ring buffer stores them. */
#define BLOCK_RECORD __attribute__((packed, aligned(4)))

struct BLOCK_RECORD trace_event_raw_block_buffer {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u64 size;
};

struct BLOCK_RECORD trace_event_raw_block_rq_requeue {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	u16 ioprio;
	char rwbs[8];
	u16 __pad2;
	u32 __data_loc_cmd;
	char __data[1];
};

struct BLOCK_RECORD trace_event_raw_block_rq_completion {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	s32 error;
	u16 ioprio;
	char rwbs[8];
	u16 __pad2;
	u32 __data_loc_cmd;
	char __data[1];
};

struct BLOCK_RECORD trace_event_raw_block_rq {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	u32 bytes;
	u16 ioprio;
	char rwbs[8];
	char comm[16];
	u16 __pad2;
	u32 __data_loc_cmd;
	char __data[1];
};

struct BLOCK_RECORD trace_event_raw_block_bio_complete {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	s32 error;
	char rwbs[8];
};

struct BLOCK_RECORD trace_event_raw_block_bio {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	char rwbs[8];
	char comm[16];
};

struct BLOCK_RECORD trace_event_raw_block_plug {
	struct block_trace_entry ent;
	char comm[16];
};

struct BLOCK_RECORD trace_event_raw_block_unplug {
	struct block_trace_entry ent;
	s32 nr_rq;
	char comm[16];
};

struct BLOCK_RECORD trace_event_raw_block_split {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u64 new_sector;
	char rwbs[8];
	char comm[16];
};

struct BLOCK_RECORD trace_event_raw_block_bio_remap {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	u32 old_dev;
	u64 old_sector;
	char rwbs[8];
};

struct BLOCK_RECORD trace_event_raw_block_rq_remap {
	struct block_trace_entry ent;
	u32 dev;
	u32 __pad;
	u64 sector;
	u32 nr_sector;
	u32 old_dev;
	u64 old_sector;
	u32 nr_bios;
	char rwbs[8];
};

#define BLOCK_FIELD_AT(rec, field, off) static_assert(offsetof(struct trace_event_raw_##rec, field) == (off))
BLOCK_FIELD_AT(block_buffer, dev, 8);
BLOCK_FIELD_AT(block_buffer, sector, 16);
BLOCK_FIELD_AT(block_buffer, size, 24);
static_assert(sizeof(struct trace_event_raw_block_buffer) == 32);
BLOCK_FIELD_AT(block_rq_requeue, sector, 16);
BLOCK_FIELD_AT(block_rq_requeue, nr_sector, 24);
BLOCK_FIELD_AT(block_rq_requeue, ioprio, 28);
BLOCK_FIELD_AT(block_rq_requeue, rwbs, 30);
BLOCK_FIELD_AT(block_rq_requeue, __data_loc_cmd, 40);
BLOCK_FIELD_AT(block_rq_requeue, __data, 44);
static_assert(sizeof(struct trace_event_raw_block_rq_requeue) == 48); /* 44 + 1, rounded */
BLOCK_FIELD_AT(block_rq_completion, nr_sector, 24);
BLOCK_FIELD_AT(block_rq_completion, error, 28);
BLOCK_FIELD_AT(block_rq_completion, ioprio, 32);
BLOCK_FIELD_AT(block_rq_completion, rwbs, 34);
BLOCK_FIELD_AT(block_rq_completion, __data_loc_cmd, 44);
BLOCK_FIELD_AT(block_rq_completion, __data, 48);
BLOCK_FIELD_AT(block_rq, nr_sector, 24);
BLOCK_FIELD_AT(block_rq, bytes, 28);
BLOCK_FIELD_AT(block_rq, ioprio, 32);
BLOCK_FIELD_AT(block_rq, rwbs, 34);
BLOCK_FIELD_AT(block_rq, comm, 42);
BLOCK_FIELD_AT(block_rq, __data_loc_cmd, 60);
BLOCK_FIELD_AT(block_rq, __data, 64);
BLOCK_FIELD_AT(block_bio_complete, nr_sector, 24);
BLOCK_FIELD_AT(block_bio_complete, error, 28);
BLOCK_FIELD_AT(block_bio_complete, rwbs, 32);
static_assert(sizeof(struct trace_event_raw_block_bio_complete) == 40);
BLOCK_FIELD_AT(block_bio, nr_sector, 24);
BLOCK_FIELD_AT(block_bio, rwbs, 28);
BLOCK_FIELD_AT(block_bio, comm, 36);
static_assert(sizeof(struct trace_event_raw_block_bio) == 52);
BLOCK_FIELD_AT(block_plug, comm, 8);
static_assert(sizeof(struct trace_event_raw_block_plug) == 24);
BLOCK_FIELD_AT(block_unplug, nr_rq, 8);
BLOCK_FIELD_AT(block_unplug, comm, 12);
static_assert(sizeof(struct trace_event_raw_block_unplug) == 28);
BLOCK_FIELD_AT(block_split, sector, 16);
BLOCK_FIELD_AT(block_split, new_sector, 24);
BLOCK_FIELD_AT(block_split, rwbs, 32);
BLOCK_FIELD_AT(block_split, comm, 40);
static_assert(sizeof(struct trace_event_raw_block_split) == 56);
BLOCK_FIELD_AT(block_bio_remap, nr_sector, 24);
BLOCK_FIELD_AT(block_bio_remap, old_dev, 28);
BLOCK_FIELD_AT(block_bio_remap, old_sector, 32);
BLOCK_FIELD_AT(block_bio_remap, rwbs, 40);
static_assert(sizeof(struct trace_event_raw_block_bio_remap) == 48);
BLOCK_FIELD_AT(block_rq_remap, old_dev, 28);
BLOCK_FIELD_AT(block_rq_remap, old_sector, 32);
BLOCK_FIELD_AT(block_rq_remap, nr_bios, 40);
BLOCK_FIELD_AT(block_rq_remap, rwbs, 44);
static_assert(sizeof(struct trace_event_raw_block_rq_remap) == 52);
#undef BLOCK_FIELD_AT

/* The bytes a record takes in the ring buffer: the fixed part and, for
 * the request classes, the one NUL byte of their empty command string. */
#define BLOCK_RQ_REQUEUE_RECORD_SIZE 45
#define BLOCK_RQ_COMPLETION_RECORD_SIZE 49
#define BLOCK_RQ_RECORD_SIZE 65

#define BLOCK_BIO_PRINT_FMT "%d,%d %s %llu + %u [%s]\n"
#define BLOCK_BIO_COMPLETE_PRINT_FMT "%d,%d %s %llu + %u [%d]\n"
#define BLOCK_BIO_REMAP_PRINT_FMT "%d,%d %s %llu + %u <- (%d,%d) %llu\n"
#define BLOCK_BUFFER_PRINT_FMT "%d,%d sector=%llu size=%zu\n"
#define BLOCK_PLUG_PRINT_FMT "[%s]\n"
#define BLOCK_UNPLUG_PRINT_FMT "[%s] %d\n"
#define BLOCK_RQ_PRINT_FMT "%d,%d %s %u (%s) %llu + %u %s,%u,%u [%s]\n"
#define BLOCK_RQ_COMPLETION_PRINT_FMT "%d,%d %s (%s) %llu + %u %s,%u,%u [%d]\n"
#define BLOCK_RQ_REQUEUE_PRINT_FMT "%d,%d %s (%s) %llu + %u %s,%u,%u [%d]\n"
#define BLOCK_RQ_REMAP_PRINT_FMT "%d,%d %s %llu + %u <- (%d,%d) %llu %u\n"
#define BLOCK_SPLIT_PRINT_FMT "%d,%d %s %llu / %llu [%s]\n"

/* Every event: X(event, class, (prototype), (arguments)). */
#define BLOCK_TRACE_RQ_ARGS (struct request *rq), (rq)
#define BLOCK_TRACE_BIO_ARGS (struct bio *bio), (bio)
#define BLOCK_TRACE_BH_ARGS (struct buffer_head *bh), (bh)
#define BLOCK_TRACE_DONE_ARGS (struct request *rq, blk_status_t error, unsigned int nr_bytes), (rq, error, nr_bytes)
#define BLOCK_TRACE_APPLY(X, ...) X(__VA_ARGS__)
#define BLOCK_EVENTS(X)                                                                          \
	BLOCK_TRACE_APPLY(X, block_touch_buffer, block_buffer, BLOCK_TRACE_BH_ARGS)              \
	BLOCK_TRACE_APPLY(X, block_dirty_buffer, block_buffer, BLOCK_TRACE_BH_ARGS)              \
	BLOCK_TRACE_APPLY(X, block_rq_requeue, block_rq_requeue, BLOCK_TRACE_RQ_ARGS)            \
	BLOCK_TRACE_APPLY(X, block_rq_complete, block_rq_completion, BLOCK_TRACE_DONE_ARGS)      \
	BLOCK_TRACE_APPLY(X, block_rq_error, block_rq_completion, BLOCK_TRACE_DONE_ARGS)         \
	BLOCK_TRACE_APPLY(X, block_rq_insert, block_rq, BLOCK_TRACE_RQ_ARGS)                     \
	BLOCK_TRACE_APPLY(X, block_rq_issue, block_rq, BLOCK_TRACE_RQ_ARGS)                      \
	BLOCK_TRACE_APPLY(X, block_rq_merge, block_rq, BLOCK_TRACE_RQ_ARGS)                      \
	BLOCK_TRACE_APPLY(X, block_io_start, block_rq, BLOCK_TRACE_RQ_ARGS)                      \
	BLOCK_TRACE_APPLY(X, block_io_done, block_rq, BLOCK_TRACE_RQ_ARGS)                       \
	X(block_bio_complete, block_bio_complete, (struct request_queue *q, struct bio *bio), (q, bio)) \
	BLOCK_TRACE_APPLY(X, block_bio_bounce, block_bio, BLOCK_TRACE_BIO_ARGS)                  \
	BLOCK_TRACE_APPLY(X, block_bio_backmerge, block_bio, BLOCK_TRACE_BIO_ARGS)               \
	BLOCK_TRACE_APPLY(X, block_bio_frontmerge, block_bio, BLOCK_TRACE_BIO_ARGS)              \
	BLOCK_TRACE_APPLY(X, block_bio_queue, block_bio, BLOCK_TRACE_BIO_ARGS)                   \
	BLOCK_TRACE_APPLY(X, block_getrq, block_bio, BLOCK_TRACE_BIO_ARGS)                       \
	X(block_plug, block_plug, (struct request_queue *q), (q))                                \
	X(block_unplug, block_unplug, (struct request_queue *q, unsigned int depth, bool explicit_unplug), \
	  (q, depth, explicit_unplug))                                                           \
	X(block_split, block_split, (struct bio *bio, unsigned int new_sector), (bio, new_sector)) \
	X(block_bio_remap, block_bio_remap, (struct bio *bio, dev_t dev, sector_t from), (bio, dev, from)) \
	X(block_rq_remap, block_rq_remap, (struct request *rq, dev_t dev, sector_t from), (rq, dev, from))

#define BLOCK_TRACE_DECLARE(event, cls, proto, args) DECLARE_TRACE(event, TP_PROTO proto, TP_ARGS args)
BLOCK_EVENTS(BLOCK_TRACE_DECLARE)
#undef BLOCK_TRACE_DECLARE

/* Fill a record for the event with record type number `type`; the
 * request classes also write their empty command string behind the
 * fixed part. */
void block_buffer_fill(struct trace_event_raw_block_buffer *e, unsigned short type, struct buffer_head *bh);
void block_rq_requeue_fill(struct trace_event_raw_block_rq_requeue *e, unsigned short type, struct request *rq);
void block_rq_completion_fill(struct trace_event_raw_block_rq_completion *e, unsigned short type, struct request *rq,
			      blk_status_t error, unsigned int nr_bytes);
void block_rq_fill(struct trace_event_raw_block_rq *e, unsigned short type, struct request *rq);
void block_bio_complete_fill(struct trace_event_raw_block_bio_complete *e, unsigned short type,
			     struct request_queue *q, struct bio *bio);
void block_bio_fill(struct trace_event_raw_block_bio *e, unsigned short type, struct bio *bio);
void block_plug_fill(struct trace_event_raw_block_plug *e, unsigned short type, struct request_queue *q);
void block_unplug_fill(struct trace_event_raw_block_unplug *e, unsigned short type, struct request_queue *q,
		       unsigned int depth, bool explicit_unplug);
void block_split_fill(struct trace_event_raw_block_split *e, unsigned short type, struct bio *bio,
		      unsigned int new_sector);
void block_bio_remap_fill(struct trace_event_raw_block_bio_remap *e, unsigned short type, struct bio *bio, dev_t dev,
			  sector_t from);
void block_rq_remap_fill(struct trace_event_raw_block_rq_remap *e, unsigned short type, struct request *rq, dev_t dev,
			 sector_t from);

/* Print a record as text (one line with its newline) into buf; the
 * length the whole text needs, as snprintf counts it. */
int block_buffer_print(const struct trace_event_raw_block_buffer *e, char *buf, size_t size);
int block_rq_requeue_print(const struct trace_event_raw_block_rq_requeue *e, char *buf, size_t size);
int block_rq_completion_print(const struct trace_event_raw_block_rq_completion *e, char *buf, size_t size);
int block_rq_print(const struct trace_event_raw_block_rq *e, char *buf, size_t size);
int block_bio_complete_print(const struct trace_event_raw_block_bio_complete *e, char *buf, size_t size);
int block_bio_print(const struct trace_event_raw_block_bio *e, char *buf, size_t size);
int block_plug_print(const struct trace_event_raw_block_plug *e, char *buf, size_t size);
int block_unplug_print(const struct trace_event_raw_block_unplug *e, char *buf, size_t size);
int block_split_print(const struct trace_event_raw_block_split *e, char *buf, size_t size);
int block_bio_remap_print(const struct trace_event_raw_block_bio_remap *e, char *buf, size_t size);
int block_rq_remap_print(const struct trace_event_raw_block_rq_remap *e, char *buf, size_t size);
