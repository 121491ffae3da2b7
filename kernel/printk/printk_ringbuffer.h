/* The lock-free ring that holds the kernel log: a ring of descriptors, one
 * per record, and a ring of text bytes holding each record's data block.
 * Any context may write or read at any time; nothing here blocks. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/dev_printk.h>
#include <korvu/types.h>

/* Record flags, in the low five bits of the flags byte. */
enum printk_info_flags {
	LOG_NEWLINE = 2, /* the text ended with a newline: the record is complete */
	LOG_CONT = 8,	 /* the text continues the previous record */
};

/* The information block of a record, copied whole to readers. */
struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct dev_printk_info dev_info;
};
static_assert(sizeof(struct printk_info) == 88);

struct prb_data_blk_lpos {
	unsigned long begin;
	unsigned long next;
};

struct prb_desc {
	atomic_long_t state_var;
	struct prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(struct prb_desc) == 24);

struct prb_data_ring {
	unsigned int size_bits;
	char *data;
	atomic_long_t head_lpos;
	atomic_long_t tail_lpos;
};

struct prb_desc_ring {
	unsigned int count_bits;
	struct prb_desc *descs;
	struct printk_info *infos;
	atomic_long_t head_id;
	atomic_long_t tail_id;
	atomic_long_t last_finalized_seq;
};

struct printk_ringbuffer {
	struct prb_desc_ring desc_ring;
	struct prb_data_ring text_data_ring;
	atomic_long_t fail;
};

/* A writer's handle between reserve and commit. */
struct prb_reserved_entry {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	unsigned long id;
	unsigned int text_space;
};

/* What a writer fills or a reader receives. */
struct printk_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

enum desc_state {
	desc_miss = -1,	    /* the slot holds another ID */
	desc_reserved = 0,  /* a writer owns it */
	desc_committed = 1, /* complete, but its writer may still extend it */
	desc_finalized = 2, /* complete and frozen */
	desc_reusable = 3,  /* free to be recycled */
};

#define PRB_DESC_FLAGS_SHIFT 62
#define PRB_DESC_FLAGS_MASK (3UL << PRB_DESC_FLAGS_SHIFT)
#define PRB_DESC_ID_MASK (~PRB_DESC_FLAGS_MASK)
#define PRB_DESC_ID(sv) ((sv) & PRB_DESC_ID_MASK)
#define PRB_DESC_STATE(sv) (3UL & ((sv) >> PRB_DESC_FLAGS_SHIFT))
#define PRB_DESC_SV(id, state) (((unsigned long)(state) << PRB_DESC_FLAGS_SHIFT) | PRB_DESC_ID(id))

/* The ID before the first record: the 32-bit two's complement of the
 * descriptor count plus one. It maps to the last slot. */
#define PRB_DESC0_ID(count_bits) ((unsigned long)(u32)(-((1UL << (count_bits)) + 1)))
/* Both text positions start one data size below zero. */
#define PRB_BLK0_LPOS(size_bits) (-(1UL << (size_bits)))

/* Odd positions never name real data. */
#define LPOS_DATA_LOST 1UL /* the record's text was not stored or was lost */
#define LPOS_NO_DATA 3UL   /* the record's text is empty */

#define PRB_AVGBITS 5 /* 32 bytes of text per descriptor on average */

extern "C" {
void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
	      struct prb_desc *descs, unsigned int descs_count_bits, struct printk_info *infos);

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r);
bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);
unsigned int prb_record_text_space(struct prb_reserved_entry *e);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_seq(struct printk_ringbuffer *rb);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);
u64 prb_next_reserve_seq(struct printk_ringbuffer *rb);

/* The internal steps, visible for the log-buffer switch and for tests. */
enum desc_state desc_read(struct prb_desc_ring *desc_ring, unsigned long id, struct prb_desc *desc_out,
			  u64 *seq_out, u32 *caller_id_out);
int desc_read_finalized_seq(struct prb_desc_ring *desc_ring, unsigned long id, u64 seq,
			    struct prb_desc *desc_out);
const char *get_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos,
		     unsigned int *data_size);
bool data_push_tail(struct printk_ringbuffer *rb, unsigned long lpos);
void desc_make_final(struct printk_ringbuffer *rb, unsigned long id);
void desc_update_last_finalized(struct printk_ringbuffer *rb);
bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
		     unsigned int *line_count);
}

static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info, char *text_buf,
				   unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

/* Every readable record from seq on (lost ones are skipped): r or info
 * holds it, s its sequence number. */
#define prb_for_each_record(from, rb, s, r) for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)
#define prb_for_each_info(from, rb, s, i, lc) \
	for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)
