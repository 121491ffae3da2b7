// The kernel log's lock-free ring.
//
// Writers reserve a descriptor by moving head_id forward, then a data block
// by moving the text ring's head position forward; when either ring is full
// the oldest records are recycled by pushing the tails, which succeeds only
// for records that are finalized (nobody writes them any more). Every shared
// field changes by compare-and-swap, and the ID in each state word guards
// against a stale writer touching a slot that was recycled under it.
// Readers take no lock: they copy, then check that the descriptor still
// holds the same finalized record.
#include "printk_ringbuffer.h"

#include <korvu/barrier.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/string.h>

namespace {

/* A data block: the owning descriptor's ID, then the text. */
struct prb_data_block {
	unsigned long id;
	char data[];
};

inline unsigned long descs_count(const struct prb_desc_ring *r) { return 1UL << r->count_bits; }
inline unsigned long desc_index(const struct prb_desc_ring *r, u64 n) { return n & (descs_count(r) - 1); }
/* The ID that used the same slot one full wrap earlier. */
inline unsigned long desc_id_prev_wrap(const struct prb_desc_ring *r, unsigned long id)
{
	return PRB_DESC_ID(id - descs_count(r));
}

inline unsigned long data_size(const struct prb_data_ring *r) { return 1UL << r->size_bits; }
inline unsigned long data_index(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos & (data_size(r) - 1);
}
inline unsigned long data_wraps(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos >> r->size_bits;
}
inline unsigned long data_this_wrap_start(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos & ~(data_size(r) - 1);
}

inline bool lpos_dataless(unsigned long lpos) { return lpos & 1UL; }
inline bool blk_dataless(const struct prb_data_blk_lpos *blk)
{
	return lpos_dataless(blk->begin) && lpos_dataless(blk->next);
}

struct prb_desc *to_desc(struct prb_desc_ring *r, u64 n) { return &r->descs[desc_index(r, n)]; }
struct printk_info *to_info(struct prb_desc_ring *r, u64 n) { return &r->infos[desc_index(r, n)]; }

struct prb_data_block *to_block(struct prb_data_ring *r, unsigned long begin_lpos)
{
	return (struct prb_data_block *)&r->data[data_index(r, begin_lpos)];
}

/* The size a text of size bytes occupies as a block. */
unsigned int to_blk_size(unsigned int size)
{
	return ALIGN(size + (unsigned int)sizeof(prb_data_block), (unsigned int)sizeof(unsigned long));
}

/* A block must leave room for the ID of the next one. */
bool data_check_size(const struct prb_data_ring *r, unsigned int size)
{
	if (size == 0)
		return true;
	return to_blk_size(size) <= data_size(r) - sizeof(prb_data_block);
}

enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
	if (id != PRB_DESC_ID(state_val))
		return desc_miss;
	return (enum desc_state)PRB_DESC_STATE(state_val);
}

void desc_make_reusable(struct prb_desc_ring *desc_ring, unsigned long id)
{
	long val_finalized = (long)PRB_DESC_SV(id, desc_finalized);

	atomic_long_try_cmpxchg_relaxed(&to_desc(desc_ring, id)->state_var, &val_finalized,
					(long)PRB_DESC_SV(id, desc_reusable));
}

/*
 * Makes every block from lpos_begin up to lpos_end reusable. Each block's ID
 * word names its descriptor, which must still point back at the block; a
 * record that is not finalized yet stops the walk.
 */
bool data_make_reusable(struct printk_ringbuffer *rb, unsigned long lpos_begin, unsigned long lpos_end,
			unsigned long *lpos_out)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;
	struct prb_data_blk_lpos *blk_lpos = &desc.text_blk_lpos;

	while ((lpos_end - lpos_begin) - 1 < data_size(data_ring)) {
		/* The area may just have been reused: the ID can be garbage,
		 * which the descriptor check below catches. */
		unsigned long id = READ_ONCE(to_block(data_ring, lpos_begin)->id);

		switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (blk_lpos->begin != lpos_begin)
				return false;
			desc_make_reusable(desc_ring, id);
			break;
		case desc_reusable:
			if (blk_lpos->begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = blk_lpos->next;
	}
	*lpos_out = lpos_begin;
	return true;
}

/*
 * Moves the tail of the descriptor ring past tail_id, recycling its text.
 * False when that record is still being written.
 */
bool desc_push_tail(struct printk_ringbuffer *rb, unsigned long tail_id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;

	switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		/* The slot still holds the previous wrap's ID: some writer is
		 * reserving it right now. Any other ID means the tail already
		 * moved on. */
		if (PRB_DESC_ID(atomic_long_read(&desc.state_var)) == desc_id_prev_wrap(desc_ring, tail_id))
			return false;
		return true;
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(desc_ring, tail_id);
		break;
	case desc_reusable:
		break;
	}

	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	/* The next descriptor must be done with before the tail may point at
	 * it: the tail is always finalized or reusable. */
	enum desc_state d_state = desc_read(desc_ring, PRB_DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		atomic_long_cmpxchg(&desc_ring->tail_id, (long)tail_id, (long)PRB_DESC_ID(tail_id + 1));
	} else {
		smp_rmb();
		if ((unsigned long)atomic_long_read(&desc_ring->tail_id) == tail_id)
			return false;
	}
	return true;
}

bool desc_reserve(struct printk_ringbuffer *rb, unsigned long *id_out)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	long head_id = atomic_long_read(&desc_ring->head_id);
	unsigned long id, id_prev_wrap;
	long prev_state_val;
	struct prb_desc *desc;

	do {
		id = PRB_DESC_ID(head_id + 1);
		id_prev_wrap = desc_id_prev_wrap(desc_ring, id);
		if (id_prev_wrap == (unsigned long)atomic_long_read_acquire(&desc_ring->tail_id)) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
	} while (!atomic_long_try_cmpxchg(&desc_ring->head_id, &head_id, (long)id));

	desc = to_desc(desc_ring, id);
	prev_state_val = atomic_long_read(&desc->state_var);
	if (prev_state_val && get_desc_state(id_prev_wrap, prev_state_val) != desc_reusable) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (!atomic_long_try_cmpxchg(&desc->state_var, &prev_state_val, (long)PRB_DESC_SV(id, desc_reserved))) {
		WARN_ON_ONCE(1);
		return false;
	}
	*id_out = id;
	return true;
}

/* Where a block of size bytes starting at lpos ends: a block that would
 * cross the end of the area starts over at index 0 of the next wrap. */
unsigned long get_next_lpos(struct prb_data_ring *data_ring, unsigned long lpos, unsigned int size)
{
	unsigned long next_lpos = lpos + size;

	if (data_wraps(data_ring, lpos) == data_wraps(data_ring, next_lpos))
		return next_lpos;
	return data_this_wrap_start(data_ring, next_lpos) + size;
}

char *data_alloc(struct printk_ringbuffer *rb, unsigned int size, struct prb_data_blk_lpos *blk_lpos,
		 unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_data_block *blk;
	long begin_lpos;
	unsigned long next_lpos;

	if (size == 0) {
		blk_lpos->begin = LPOS_NO_DATA;
		blk_lpos->next = LPOS_NO_DATA;
		return nullptr;
	}

	size = to_blk_size(size);
	begin_lpos = atomic_long_read(&data_ring->head_lpos);
	do {
		next_lpos = get_next_lpos(data_ring, begin_lpos, size);
		if (!data_push_tail(rb, next_lpos - data_size(data_ring))) {
			blk_lpos->begin = LPOS_DATA_LOST;
			blk_lpos->next = LPOS_DATA_LOST;
			return nullptr;
		}
	} while (!atomic_long_try_cmpxchg(&data_ring->head_lpos, &begin_lpos, (long)next_lpos));

	blk = to_block(data_ring, begin_lpos);
	WRITE_ONCE(blk->id, id);
	if (data_wraps(data_ring, begin_lpos) != data_wraps(data_ring, next_lpos)) {
		/* Wrapping blocks keep their text at the start of the area. */
		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
	}
	blk_lpos->begin = begin_lpos;
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

/* Grows the newest block in place to hold size bytes of text. */
char *data_realloc(struct printk_ringbuffer *rb, unsigned int size, struct prb_data_blk_lpos *blk_lpos,
		   unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_data_block *blk;
	long head_lpos = atomic_long_read(&data_ring->head_lpos);
	unsigned long next_lpos;
	bool wrapped;

	if ((unsigned long)head_lpos != blk_lpos->next)
		return nullptr;

	wrapped = data_wraps(data_ring, blk_lpos->begin) != data_wraps(data_ring, blk_lpos->next);
	size = to_blk_size(size);
	next_lpos = get_next_lpos(data_ring, blk_lpos->begin, size);

	/* Not growing: the block stays as it is. */
	if ((unsigned long)head_lpos - next_lpos < data_size(data_ring)) {
		blk = wrapped ? to_block(data_ring, 0) : to_block(data_ring, blk_lpos->begin);
		return &blk->data[0];
	}

	if (!data_push_tail(rb, next_lpos - data_size(data_ring)))
		return nullptr;
	if (!atomic_long_try_cmpxchg(&data_ring->head_lpos, &head_lpos, (long)next_lpos))
		return nullptr;

	blk = to_block(data_ring, blk_lpos->begin);
	if (data_wraps(data_ring, blk_lpos->begin) != data_wraps(data_ring, next_lpos)) {
		struct prb_data_block *old_blk = blk;

		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
		if (!wrapped) {
			/* The text moves to the start of the area with its block. */
			memcpy(&blk->data[0], &old_blk->data[0],
			       (blk_lpos->next - blk_lpos->begin) - sizeof(blk->id));
		}
	}
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

/* Bytes of the area a block uses, the skipped end of a wrap included. */
unsigned int space_used(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos)
{
	if (blk_dataless(blk_lpos))
		return 0;
	if (data_wraps(data_ring, blk_lpos->begin) == data_wraps(data_ring, blk_lpos->next))
		return data_index(data_ring, blk_lpos->next) - data_index(data_ring, blk_lpos->begin);
	return data_index(data_ring, blk_lpos->next) + data_size(data_ring) -
	       data_index(data_ring, blk_lpos->begin);
}

/* Takes the newest record back from committed to reserved, if its writer
 * is the caller. */
struct prb_desc *desc_reopen_last(struct prb_desc_ring *desc_ring, u32 caller_id, unsigned long *id_out)
{
	unsigned long id = atomic_long_read(&desc_ring->head_id);
	struct prb_desc desc;
	long prev_state_val;
	u32 cid;

	if (desc_read(desc_ring, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
		return nullptr;

	prev_state_val = (long)PRB_DESC_SV(id, desc_committed);
	if (!atomic_long_try_cmpxchg(&to_desc(desc_ring, id)->state_var, &prev_state_val,
				    (long)PRB_DESC_SV(id, desc_reserved)))
		return nullptr;
	*id_out = id;
	return to_desc(desc_ring, id);
}

void _prb_commit(struct prb_reserved_entry *e, unsigned long state)
{
	struct prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
	long prev_state_val = (long)PRB_DESC_SV(e->id, desc_reserved);

	/* A full barrier: everything written to the record is visible
	 * before the new state is. */
	if (!atomic_long_try_cmpxchg(&d->state_var, &prev_state_val, (long)PRB_DESC_SV(e->id, state)))
		WARN_ON_ONCE(1);
	local_irq_restore(e->irqflags);
}

unsigned int count_lines(const char *text, unsigned int text_size)
{
	unsigned int lines = 1;

	for (unsigned int i = 0; i < text_size; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

/* Copies at most buf_size bytes of a record's len bytes of text. False when
 * the text is gone. */
bool copy_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
	       unsigned int buf_size, unsigned int *line_count)
{
	unsigned int size;
	const char *data;

	if ((!buf || !buf_size) && !line_count)
		return true;

	data = get_data(data_ring, blk_lpos, &size);
	if (!data || size < len)
		return false;

	if (line_count)
		*line_count = count_lines(data, len);
	if (buf && buf_size)
		memcpy(buf, data, min_t(unsigned int, buf_size, len));
	return true;
}

/* Reads the record seq into r: 0, -EINVAL when it does not exist (yet), or
 * -ENOENT when it exists but its text was lost. */
int prb_read(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r, unsigned int *line_count)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info = to_info(desc_ring, seq);
	unsigned long id = PRB_DESC_ID(atomic_long_read(&to_desc(desc_ring, seq)->state_var));
	struct prb_desc desc;
	int err;

	err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
	if (err || !r)
		return err;

	if (r->info)
		memcpy(r->info, info, sizeof(*r->info));
	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len), r->text_buf,
		       r->text_buf_size, line_count))
		return -ENOENT;

	/* The writer of a newer record may have recycled this one while it
	 * was being copied. */
	return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

u64 desc_last_finalized_seq(struct printk_ringbuffer *rb)
{
	return (u64)atomic_long_read_acquire(&rb->desc_ring.last_finalized_seq);
}

} // namespace

extern "C" {

enum desc_state desc_read(struct prb_desc_ring *desc_ring, unsigned long id, struct prb_desc *desc_out,
			  u64 *seq_out, u32 *caller_id_out)
{
	struct printk_info *info = to_info(desc_ring, id);
	struct prb_desc *desc = to_desc(desc_ring, id);
	long state_val = atomic_long_read_acquire(&desc->state_var);
	enum desc_state d_state = get_desc_state(id, state_val);

	if (d_state != desc_miss && d_state != desc_reserved) {
		smp_rmb();
		if (desc_out) {
			desc_out->text_blk_lpos.begin = READ_ONCE(desc->text_blk_lpos.begin);
			desc_out->text_blk_lpos.next = READ_ONCE(desc->text_blk_lpos.next);
		}
		if (seq_out)
			*seq_out = READ_ONCE(info->seq);
		if (caller_id_out)
			*caller_id_out = READ_ONCE(info->caller_id);
		/* What was copied is valid only if the state still allows it. */
		smp_rmb();
		state_val = atomic_long_read(&desc->state_var);
		d_state = get_desc_state(id, state_val);
	}
	if (desc_out)
		atomic_long_set(&desc_out->state_var, state_val);
	return d_state;
}

int desc_read_finalized_seq(struct prb_desc_ring *desc_ring, unsigned long id, u64 seq,
			    struct prb_desc *desc_out)
{
	struct prb_data_blk_lpos *blk_lpos = &desc_out->text_blk_lpos;
	enum desc_state d_state;
	u64 s;

	d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);
	if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed || s != seq)
		return -EINVAL;
	if (d_state == desc_reusable || (blk_lpos->begin == LPOS_DATA_LOST && blk_lpos->next == LPOS_DATA_LOST))
		return -ENOENT;
	return 0;
}

const char *get_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos,
		     unsigned int *out_size)
{
	struct prb_data_block *db;
	unsigned long size;

	if (blk_dataless(blk_lpos)) {
		if (blk_lpos->begin == LPOS_NO_DATA && blk_lpos->next == LPOS_NO_DATA) {
			*out_size = 0;
			return "";
		}
		return nullptr;
	}

	if (data_wraps(data_ring, blk_lpos->begin) == data_wraps(data_ring, blk_lpos->next) &&
	    blk_lpos->begin < blk_lpos->next) {
		db = to_block(data_ring, blk_lpos->begin);
		size = blk_lpos->next - blk_lpos->begin;
	} else if (data_wraps(data_ring, blk_lpos->begin + data_size(data_ring)) ==
		   data_wraps(data_ring, blk_lpos->next)) {
		db = to_block(data_ring, 0);
		size = data_index(data_ring, blk_lpos->next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}

	if (WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->begin, sizeof(db->id))) ||
	    WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->next, sizeof(db->id))) || WARN_ON_ONCE(size < sizeof(db->id)))
		return nullptr;

	*out_size = (unsigned int)(size - sizeof(db->id));
	return &db->data[0];
}

bool data_push_tail(struct printk_ringbuffer *rb, unsigned long lpos)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	long tail_lpos, tail_lpos_new;
	unsigned long next_lpos;

	if (lpos_dataless(lpos))
		return true;

	tail_lpos = atomic_long_read(&data_ring->tail_lpos);
	while ((lpos - tail_lpos) - 1 < data_size(data_ring)) {
		if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
			/* Fine if another writer moved the tail meanwhile;
			 * otherwise a record in the way is still in use. */
			smp_rmb();
			tail_lpos_new = atomic_long_read(&data_ring->tail_lpos);
			if (tail_lpos_new == tail_lpos)
				return false;
			tail_lpos = tail_lpos_new;
			continue;
		}
		if (atomic_long_try_cmpxchg(&data_ring->tail_lpos, &tail_lpos, (long)next_lpos))
			break;
	}
	return true;
}

void desc_make_final(struct printk_ringbuffer *rb, unsigned long id)
{
	long prev_state_val = (long)PRB_DESC_SV(id, desc_committed);

	if (atomic_long_try_cmpxchg_relaxed(&to_desc(&rb->desc_ring, id)->state_var, &prev_state_val,
					    (long)PRB_DESC_SV(id, desc_finalized)))
		desc_update_last_finalized(rb);
}

void desc_update_last_finalized(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	u64 old_seq = desc_last_finalized_seq(rb);
	u64 finalized_seq, try_seq;
	long oldval;

	for (;;) {
		finalized_seq = old_seq;
		try_seq = finalized_seq + 1;
		while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
			finalized_seq = try_seq;
			try_seq++;
		}
		if (finalized_seq == old_seq)
			return;
		oldval = (long)old_seq;
		if (atomic_long_try_cmpxchg_release(&desc_ring->last_finalized_seq, &oldval, (long)finalized_seq))
			return;
		old_seq = (u64)oldval;
	}
}

bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
		     unsigned int *line_count)
{
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail_seq = prb_first_seq(rb);

		if (*seq < tail_seq) {
			/* Overwritten: continue at the oldest record. */
			*seq = tail_seq;
		} else if (err == -ENOENT) {
			/* The record exists but its text was lost. */
			(*seq)++;
		} else if (panic_on_this_cpu() && *seq + 1 < prb_next_reserve_seq(rb)) {
			/* The processors that would finish this record are
			 * stopped: newer records must still be printed. */
			(*seq)++;
		} else {
			return false;
		}
	}
	return true;
}

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
	      struct prb_desc *descs, unsigned int descs_count_bits, struct printk_info *infos)
{
	unsigned long count = 1UL << descs_count_bits;

	memset(descs, 0, count * sizeof(descs[0]));
	memset(infos, 0, count * sizeof(infos[0]));

	rb->desc_ring.count_bits = descs_count_bits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	atomic_long_set(&rb->desc_ring.head_id, (long)PRB_DESC0_ID(descs_count_bits));
	atomic_long_set(&rb->desc_ring.tail_id, (long)PRB_DESC0_ID(descs_count_bits));
	atomic_long_set(&rb->desc_ring.last_finalized_seq, 0);

	rb->text_data_ring.size_bits = text_buf_size_bits;
	rb->text_data_ring.data = text_buf;
	atomic_long_set(&rb->text_data_ring.head_lpos, (long)PRB_BLK0_LPOS(text_buf_size_bits));
	atomic_long_set(&rb->text_data_ring.tail_lpos, (long)PRB_BLK0_LPOS(text_buf_size_bits));
	atomic_long_set(&rb->fail, 0);

	/* The tail starts at a reusable descriptor without data; the
	 * sequence numbers kept in slots 0 and count - 1 make the first
	 * record get sequence 0. */
	atomic_long_set(&descs[count - 1].state_var,
			(long)PRB_DESC_SV(PRB_DESC0_ID(descs_count_bits), desc_reusable));
	descs[count - 1].text_blk_lpos.begin = LPOS_DATA_LOST;
	descs[count - 1].text_blk_lpos.next = LPOS_DATA_LOST;
	infos[0].seq = -(u64)count;
	infos[count - 1].seq = 0;
}

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	struct prb_desc *d;
	unsigned long id;
	u64 seq;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;

	local_irq_save(e->irqflags);
	if (!desc_reserve(rb, &id)) {
		atomic_long_inc(&rb->fail);
		local_irq_restore(e->irqflags);
		goto fail;
	}

	d = to_desc(desc_ring, id);
	info = to_info(desc_ring, id);

	/* The slot's previous sequence number gives the new one. */
	seq = info->seq;
	memset(info, 0, sizeof(*info));
	if (seq == 0 && desc_index(desc_ring, id) != 0)
		info->seq = desc_index(desc_ring, id);
	else
		info->seq = seq + descs_count(desc_ring);

	e->rb = rb;
	e->id = id;

	/* A newer record exists now: the previous one can no longer be
	 * extended. */
	desc_make_final(rb, PRB_DESC_ID(id - 1));

	r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	if (r->text_buf_size && !r->text_buf) {
		/* The record exists without its text: readers count it lost. */
		prb_commit(e);
		goto fail;
	}

	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;

fail:
	memset(r, 0, sizeof(*r));
	return false;
}

bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	unsigned int data_size;
	struct prb_desc *d;
	unsigned long id;

	local_irq_save(e->irqflags);
	d = desc_reopen_last(desc_ring, caller_id, &id);
	if (!d) {
		local_irq_restore(e->irqflags);
		goto fail_reopen;
	}

	info = to_info(desc_ring, id);
	e->rb = rb;
	e->id = id;

	if (caller_id != info->caller_id)
		goto fail;

	if (blk_dataless(&d->text_blk_lpos)) {
		if (info->text_len != 0) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size) || r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
			goto fail;
		if (info->text_len > data_size) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, data_size);
			info->text_len = (u16)data_size;
		}
		r->text_buf_size += info->text_len;
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size) || r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail;

	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;

fail:
	prb_commit(e);
fail_reopen:
	memset(r, 0, sizeof(*r));
	return false;
}

void prb_commit(struct prb_reserved_entry *e)
{
	_prb_commit(e, desc_committed);
	/* Nothing can extend a record that is no longer the newest. */
	if ((unsigned long)atomic_long_read(&e->rb->desc_ring.head_id) != e->id)
		desc_make_final(e->rb, e->id);
}

void prb_final_commit(struct prb_reserved_entry *e)
{
	_prb_commit(e, desc_finalized);
	desc_update_last_finalized(e->rb);
}

unsigned int prb_record_text_space(struct prb_reserved_entry *e) { return e->text_space; }

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;
	u64 seq;

	/* The tail is always finalized or reusable; it may only be caught
	 * moving. */
	for (;;) {
		unsigned long id = atomic_long_read(&desc_ring->tail_id);
		enum desc_state d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);

		if (d_state == desc_finalized || d_state == desc_reusable)
			return seq;
		smp_rmb();
	}
}

u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;

	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq = desc_last_finalized_seq(rb);

	/* With 0 it is unknown whether record 0 exists. */
	if (seq != 0)
		seq++;
	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

u64 prb_next_reserve_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long last_finalized_id, head_id;
	u64 last_finalized_seq;
	struct prb_desc desc;

	for (;;) {
		last_finalized_seq = desc_last_finalized_seq(rb);
		head_id = atomic_long_read(&desc_ring->head_id);
		last_finalized_id = PRB_DESC_ID(atomic_long_read(&to_desc(desc_ring, last_finalized_seq)->state_var));

		if (desc_read_finalized_seq(desc_ring, last_finalized_id, last_finalized_seq, &desc) != -EINVAL)
			break;
		if (last_finalized_seq == 0) {
			/* Record 0 may not exist yet. */
			if (head_id == PRB_DESC0_ID(desc_ring->count_bits))
				return 0;
			last_finalized_id = PRB_DESC0_ID(desc_ring->count_bits) + 1;
			break;
		}
		/* Overwritten while being read: try again. */
	}
	return last_finalized_seq + PRB_DESC_ID(head_id - last_finalized_id) + 1;
}

} // extern "C"
