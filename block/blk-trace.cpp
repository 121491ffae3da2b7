// The block layer's trace events: their tracepoints, and per class the
// record fill and the text it prints.
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/blktrace_api.h>
#include <korvu/buffer_head.h>
#include <korvu/irqflags.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <trace/events/block.h>

// Instantiates the block tracepoints and, per event class, turns live kernel objects into a
// fixed-layout record and later that record into text. A fill function starts with fill_entry for
// the common header, then copies values out of the request, bio or buffer head, so the matching
// print function needs nothing but the record. Device numbers, priorities and the command string's
// place are stored packed, and small helpers take them apart at print time. The functions share no
// state between calls.
#define BLOCK_TRACE_DEFINE(event, cls, proto, args) DEFINE_TRACE(event, TP_PROTO proto, TP_ARGS args)
// Expands once per entry of the event list. proto and args arrive with their own parentheses, so
// TP_PROTO proto becomes an ordinary macro call; cls plays no part in this expansion.
BLOCK_EVENTS(BLOCK_TRACE_DEFINE)
#undef BLOCK_TRACE_DEFINE

namespace {

// Must run in the context that hit the event: interrupt state, preemption depth and pid are
// sampled from the running CPU and task, not from the traced object. For a completion in an
// interrupt the pid is that of whichever task was interrupted.
void fill_entry(struct block_trace_entry *ent, unsigned short type)
{
	unsigned char flags = 0;

	if (irqs_disabled())
		flags |= BLOCK_TRACE_FLAG_IRQS_OFF;
	if (in_hardirq())
		flags |= BLOCK_TRACE_FLAG_HARDIRQ;
	if (in_serving_softirq())
		flags |= BLOCK_TRACE_FLAG_SOFTIRQ;
	if (in_nmi())
		flags |= BLOCK_TRACE_FLAG_NMI;
	ent->common_type = type;
	ent->common_flags = flags;
	// Keeps the preemption nesting alone; interrupt context lies outside PREEMPT_MASK and is told
	// by the flags above.
	ent->common_preempt_count = (unsigned char)(preempt_count() & PREEMPT_MASK);
	ent->common_pid = current->pid;
}

// Copies all 16 bytes without looking for a NUL; the print functions bound the string through
// field_text.
void fill_comm(char *comm) { memcpy(comm, current->comm, 16); }

/* The command string is always empty: one NUL at `at`, length 1. */
void fill_cmd(void *e, u32 *loc, size_t at)
{
	*loc = (1u << 16) | (u32)at;
	static_cast<char *>(e)[at] = '\0';
}

// Inverse of fill_cmd: the low 16 bits of loc are the byte offset from the record's start, the
// high 16 the length. With the data at offset 56, loc is 0x10038 and the mask gives back 56.
const char *cmd_of(const void *e, u32 loc) { return static_cast<const char *>(e) + (loc & 0xffff); }

// A bio without a block device is recorded as device 0.
dev_t bio_dev_of(const struct bio *bio) { return bio->bi_bdev ? disk_devt(bio->bi_bdev->bd_disk) : 0; }

dev_t rq_dev_of(const struct request *rq) { return rq->q->disk ? disk_devt(rq->q->disk) : 0; }

// Passthrough requests, and a position of all ones, are recorded as sector 0 so that the text
// shows no made-up place on the disk.
sector_t rq_trace_sector(const struct request *rq)
{
	if (blk_rq_is_passthrough(rq) || blk_rq_pos(rq) == (sector_t)-1)
		return 0;
	return blk_rq_pos(rq);
}

unsigned int rq_trace_nr_sectors(const struct request *rq)
{
	return blk_rq_is_passthrough(rq) ? 0 : blk_rq_sectors(rq);
}

// The priority is that of the first bio; a request without bios records 0, which prints as class
// none.
u16 rq_ioprio(const struct request *rq) { return rq->bio ? rq->bio->bi_ioprio : 0; }

// The major number sits above 20 bits of minor: 0x800001 splits into 8 and 1.
int dev_major(u32 dev) { return (int)(dev >> 20); }
int dev_minor(u32 dev) { return (int)(dev & 0xfffff); }

// The priority word holds 3 bits of class, 10 of hint and 3 of level. For example 0x4004 gives
// class 2 (be), hint 0 and level 4.
const char *ioprio_class_name(u16 prio)
{
	switch ((prio >> 13) & 7) {
	case 0:
		return "none";
	case 1:
		return "rt";
	case 2:
		return "be";
	case 3:
		return "idle";
	default:
		return "invalid";
	}
}
unsigned int ioprio_hint(u16 prio) { return (prio >> 3) & 0x3ff; }
unsigned int ioprio_level(u16 prio) { return prio & 7; }

} // namespace

// sector takes the buffer's block number, which counts blocks of the buffer's size and not
// 512-byte sectors.
void block_buffer_fill(struct trace_event_raw_block_buffer *e, unsigned short type, struct buffer_head *bh)
{
	fill_entry(&e->ent, type);
	e->dev = bh->b_bdev->bd_dev;
	// Padding is written too, so that no bytes from an earlier use of the buffer remain in the
	// record.
	e->__pad = 0;
	e->sector = bh->b_blocknr;
	e->size = bh->b_size;
}

void block_rq_requeue_fill(struct trace_event_raw_block_rq_requeue *e, unsigned short type, struct request *rq)
{
	fill_entry(&e->ent, type);
	e->dev = rq_dev_of(rq);
	e->__pad = 0;
	e->sector = rq_trace_sector(rq);
	e->nr_sector = rq_trace_nr_sectors(rq);
	e->ioprio = rq_ioprio(rq);
	blk_fill_rwbs(e->rwbs, rq->cmd_flags);
	e->__pad2 = 0;
	// The string starts right behind the fixed fields, so the record's memory must have room for
	// at least one more byte there.
	fill_cmd(e, &e->__data_loc_cmd, offsetof(struct trace_event_raw_block_rq_requeue, __data));
}

void block_rq_completion_fill(struct trace_event_raw_block_rq_completion *e, unsigned short type, struct request *rq,
			      blk_status_t error, unsigned int nr_bytes)
{
	fill_entry(&e->ent, type);
	e->dev = rq_dev_of(rq);
	e->__pad = 0;
	e->sector = blk_rq_pos(rq);
	// Counts what this completion step covers, not the whole request: 4096 bytes give 8 sectors.
	e->nr_sector = nr_bytes >> 9;
	e->error = blk_status_to_errno(error);
	e->ioprio = rq_ioprio(rq);
	blk_fill_rwbs(e->rwbs, rq->cmd_flags);
	e->__pad2 = 0;
	fill_cmd(e, &e->__data_loc_cmd, offsetof(struct trace_event_raw_block_rq_completion, __data));
}

void block_rq_fill(struct trace_event_raw_block_rq *e, unsigned short type, struct request *rq)
{
	fill_entry(&e->ent, type);
	e->dev = rq_dev_of(rq);
	e->__pad = 0;
	e->sector = rq_trace_sector(rq);
	e->nr_sector = rq_trace_nr_sectors(rq);
	// Keeps the data length of a passthrough request too, whose sector count is recorded as 0.
	e->bytes = blk_rq_bytes(rq);
	e->ioprio = rq_ioprio(rq);
	blk_fill_rwbs(e->rwbs, rq->cmd_flags);
	fill_comm(e->comm);
	e->__pad2 = 0;
	fill_cmd(e, &e->__data_loc_cmd, offsetof(struct trace_event_raw_block_rq, __data));
}

void block_bio_complete_fill(struct trace_event_raw_block_bio_complete *e, unsigned short type,
			     struct request_queue *q, struct bio *bio)
{
	fill_entry(&e->ent, type);
	e->dev = bio_dev_of(bio);
	e->__pad = 0;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio_sectors(bio);
	e->error = blk_status_to_errno(bio->bi_status);
	blk_fill_rwbs(e->rwbs, bio->bi_opf);
}

void block_bio_fill(struct trace_event_raw_block_bio *e, unsigned short type, struct bio *bio)
{
	fill_entry(&e->ent, type);
	e->dev = bio_dev_of(bio);
	e->__pad = 0;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio_sectors(bio);
	blk_fill_rwbs(e->rwbs, bio->bi_opf);
	fill_comm(e->comm);
}

void block_plug_fill(struct trace_event_raw_block_plug *e, unsigned short type, struct request_queue *q)
{
	fill_entry(&e->ent, type);
	fill_comm(e->comm);
}

void block_unplug_fill(struct trace_event_raw_block_unplug *e, unsigned short type, struct request_queue *q,
		       unsigned int depth, bool explicit_unplug)
{
	fill_entry(&e->ent, type);
	e->nr_rq = (s32)depth;
	fill_comm(e->comm);
}

void block_split_fill(struct trace_event_raw_block_split *e, unsigned short type, struct bio *bio,
		      unsigned int new_sector)
{
	fill_entry(&e->ent, type);
	e->dev = bio_dev_of(bio);
	e->__pad = 0;
	e->sector = bio->bi_iter.bi_sector;
	e->new_sector = new_sector;
	blk_fill_rwbs(e->rwbs, bio->bi_opf);
	fill_comm(e->comm);
}

// The bio already points at its new target here: dev and sector are read from it, while the place
// it came from is passed in.
void block_bio_remap_fill(struct trace_event_raw_block_bio_remap *e, unsigned short type, struct bio *bio, dev_t dev,
			  sector_t from)
{
	fill_entry(&e->ent, type);
	e->dev = bio_dev_of(bio);
	e->__pad = 0;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio_sectors(bio);
	e->old_dev = dev;
	e->old_sector = from;
	blk_fill_rwbs(e->rwbs, bio->bi_opf);
}

void block_rq_remap_fill(struct trace_event_raw_block_rq_remap *e, unsigned short type, struct request *rq, dev_t dev,
			 sector_t from)
{
	unsigned int nr_bios = 0;

	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		nr_bios++;
	fill_entry(&e->ent, type);
	// Unlike rq_dev_of this needs a queue that has a disk.
	e->dev = disk_devt(rq->q->disk);
	e->__pad = 0;
	e->sector = blk_rq_pos(rq);
	e->nr_sector = blk_rq_bytes(rq) >> 9;
	e->old_dev = dev;
	e->old_sector = from;
	e->nr_bios = nr_bios;
	blk_fill_rwbs(e->rwbs, rq->cmd_flags);
}

/* Text fields are printed through a bounded copy so that a record whose
 * strings lost their NUL still prints no more than its field. */
namespace {
// Holds up to 16 characters plus the NUL; n is the size of the record's field, 8 for rwbs and 16
// for comm.
struct field_text {
	char s[17];
	field_text(const char *p, size_t n)
	{
		size_t i = 0;
		for (; i < n && i < sizeof(s) - 1 && p[i]; i++)
			s[i] = p[i];
		s[i] = '\0';
	}
};
} // namespace

// Like the other print functions, returns what snprintf does: the length the full text needs,
// which is size or more when the text was cut.
int block_buffer_print(const struct trace_event_raw_block_buffer *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_BUFFER_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			(unsigned long long)e->sector, (size_t)e->size);
}

int block_rq_requeue_print(const struct trace_event_raw_block_rq_requeue *e, char *buf, size_t size)
{
	u16 prio = e->ioprio;
	// The field_text temporary lives until the end of the whole expression, so its s stays valid
	// while snprintf reads it. The closing 0 stands where the completion text has its errno.
	return snprintf(buf, size, BLOCK_RQ_REQUEUE_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, cmd_of(e, e->__data_loc_cmd), (unsigned long long)e->sector,
			(unsigned int)e->nr_sector, ioprio_class_name(prio), ioprio_hint(prio), ioprio_level(prio), 0);
}

int block_rq_completion_print(const struct trace_event_raw_block_rq_completion *e, char *buf, size_t size)
{
	u16 prio = e->ioprio;
	return snprintf(buf, size, BLOCK_RQ_COMPLETION_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, cmd_of(e, e->__data_loc_cmd), (unsigned long long)e->sector,
			(unsigned int)e->nr_sector, ioprio_class_name(prio), ioprio_hint(prio), ioprio_level(prio),
			(int)e->error);
}

int block_rq_print(const struct trace_event_raw_block_rq *e, char *buf, size_t size)
{
	u16 prio = e->ioprio;
	return snprintf(buf, size, BLOCK_RQ_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev), field_text(e->rwbs, 8).s,
			(unsigned int)e->bytes, cmd_of(e, e->__data_loc_cmd), (unsigned long long)e->sector,
			(unsigned int)e->nr_sector, ioprio_class_name(prio), ioprio_hint(prio), ioprio_level(prio),
			field_text(e->comm, 16).s);
}

int block_bio_complete_print(const struct trace_event_raw_block_bio_complete *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_BIO_COMPLETE_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, (unsigned long long)e->sector, (unsigned int)e->nr_sector,
			(int)e->error);
}

int block_bio_print(const struct trace_event_raw_block_bio *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_BIO_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev), field_text(e->rwbs, 8).s,
			(unsigned long long)e->sector, (unsigned int)e->nr_sector, field_text(e->comm, 16).s);
}

int block_plug_print(const struct trace_event_raw_block_plug *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_PLUG_PRINT_FMT, field_text(e->comm, 16).s);
}

int block_unplug_print(const struct trace_event_raw_block_unplug *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_UNPLUG_PRINT_FMT, field_text(e->comm, 16).s, (int)e->nr_rq);
}

int block_split_print(const struct trace_event_raw_block_split *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_SPLIT_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, (unsigned long long)e->sector, (unsigned long long)e->new_sector,
			field_text(e->comm, 16).s);
}

int block_bio_remap_print(const struct trace_event_raw_block_bio_remap *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_BIO_REMAP_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, (unsigned long long)e->sector, (unsigned int)e->nr_sector,
			dev_major(e->old_dev), dev_minor(e->old_dev), (unsigned long long)e->old_sector);
}

int block_rq_remap_print(const struct trace_event_raw_block_rq_remap *e, char *buf, size_t size)
{
	return snprintf(buf, size, BLOCK_RQ_REMAP_PRINT_FMT, dev_major(e->dev), dev_minor(e->dev),
			field_text(e->rwbs, 8).s, (unsigned long long)e->sector, (unsigned int)e->nr_sector,
			dev_major(e->old_dev), dev_minor(e->old_dev), (unsigned long long)e->old_sector,
			(unsigned int)e->nr_bios);
}
