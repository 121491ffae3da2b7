// The trace ring buffer. Until the lock-free ring buffer: one locked
// circle a CPU, as below.
//
// Each CPU ring is one contiguous circle of bytes behind a raw spinlock.
// Positions are absolute byte counts (the offset is the position modulo
// the size), so a reader that fell behind an overwriting writer sees it
// by comparing numbers. A writer holds its CPU ring's lock, with
// interrupts off, from reservation to commit; a second writer on that
// CPU (an NMI, or recursion) fails its trylock and its event is dropped
// and counted. Readers copy each event out under the lock, so an event
// handed to a reader stays intact while writers go on. Waiting readers
// look again every 50 ms instead of being woken by writers, which may
// run where waking is not allowed.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/ring_buffer.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

struct ring_buffer_event {
	u32 len; /* payload bytes; RB_PAD: filler up to the end of the circle */
	u32 pad;
	u64 ts;
	unsigned char data[];
};

static_assert(sizeof(struct ring_buffer_event) == 16);

static constexpr u32 RB_PAD = 0xFFFFFFFFu;
static constexpr unsigned long RB_HDR = sizeof(struct ring_buffer_event);
static constexpr unsigned long RB_MIN_SIZE = 2 * 4096;

struct rb_cpu {
	raw_spinlock_t lock; /* everything below */
	unsigned char *data;
	unsigned long size;
	u64 head; /* end of committed data */
	u64 tail; /* oldest unread event */
	unsigned long entries;
	unsigned long overrun;	 /* events overwritten, ever */
	unsigned long lost;	 /* overwritten since the last consuming read */
	unsigned long read;	 /* events consumed */
	atomic_long_t dropped;	 /* events refused */
	atomic_t record_disabled;
	/* The open reservation (lock held from reserve to commit). */
	u64 resv_pos;
	unsigned long resv_size;
	unsigned long irqflags;
	/* A consuming reader's copy of its current event. */
	unsigned char scratch[RB_HDR + BUF_MAX_DATA_SIZE];
};

struct trace_buffer {
	unsigned int flags;
	atomic_t record_disabled; /* internal pauses */
	bool off;		  /* the user's switch */
	u64 (*clock)(void);
	struct rb_cpu **cpus; /* nr_cpu_ids entries, possible CPUs only */
};

struct ring_buffer_iter {
	struct trace_buffer *buffer;
	int cpu;
	u64 pos;
	u64 next;
	bool have; /* scratch holds the event at pos */
	unsigned long dropped;
	unsigned char scratch[RB_HDR + BUF_MAX_DATA_SIZE];
};

static unsigned long rb_round(unsigned long size)
{
	size = (size + 4095) & ~4095UL;
	return size < RB_MIN_SIZE ? RB_MIN_SIZE : size;
}

static unsigned long rb_event_bytes(unsigned long len) { return RB_HDR + ((len + 7) & ~7UL); }

static struct rb_cpu *rb_cpu_alloc(unsigned long size)
{
	struct rb_cpu *r = (struct rb_cpu *)kvzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return nullptr;
	r->data = (unsigned char *)kvzalloc(size, GFP_KERNEL);
	if (!r->data) {
		kvfree(r);
		return nullptr;
	}
	r->size = size;
	raw_spin_lock_init(&r->lock);
	return r;
}

static void rb_cpu_free(struct rb_cpu *r)
{
	if (!r)
		return;
	kvfree(r->data);
	kvfree(r);
}

/* The event at pos, stepping over filler and the unusable end of the
 * circle; none at head. Caller holds the lock. */
static struct ring_buffer_event *rb_event_at(struct rb_cpu *r, u64 *pos)
{
	while (*pos < r->head) {
		unsigned long off = *pos % r->size;
		if (r->size - off < RB_HDR) {
			*pos += r->size - off;
			continue;
		}
		struct ring_buffer_event *e = (struct ring_buffer_event *)(r->data + off);
		if (e->len == RB_PAD) {
			*pos += r->size - off;
			continue;
		}
		return e;
	}
	return nullptr;
}

/* Drops the oldest event. Caller holds the lock; the ring is not empty. */
static void rb_drop_oldest(struct rb_cpu *r)
{
	struct ring_buffer_event *e = rb_event_at(r, &r->tail);
	if (!e) {
		r->tail = r->head;
		return;
	}
	r->tail += rb_event_bytes(e->len);
	r->entries--;
	r->overrun++;
	r->lost++;
}

extern "C" {

struct trace_buffer *ring_buffer_alloc(unsigned long size, unsigned int flags)
{
	struct trace_buffer *b = (struct trace_buffer *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return nullptr;
	b->flags = flags;
	b->clock = local_clock;
	b->cpus = (struct rb_cpu **)kcalloc(nr_cpu_ids, sizeof(*b->cpus), GFP_KERNEL);
	if (!b->cpus)
		goto fail;
	size = rb_round(size);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		b->cpus[cpu] = rb_cpu_alloc(size);
		if (!b->cpus[cpu])
			goto fail;
	}
	return b;
fail:
	ring_buffer_free(b);
	return nullptr;
}

void ring_buffer_free(struct trace_buffer *buffer)
{
	if (!buffer)
		return;
	if (buffer->cpus)
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			rb_cpu_free(buffer->cpus[cpu]);
	kfree(buffer->cpus);
	kfree(buffer);
}

static struct rb_cpu *rb_get(struct trace_buffer *buffer, int cpu)
{
	if (!buffer || cpu < 0 || (unsigned int)cpu >= nr_cpu_ids)
		return nullptr;
	return buffer->cpus[cpu];
}

/* Lays the newest events of r that fit into a fresh circle of size
 * bytes. */
static int rb_resize_cpu(struct rb_cpu *r, unsigned long size)
{
	unsigned char *data = (unsigned char *)kvzalloc(size, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	unsigned long total = 0;
	u64 pos = r->tail;
	for (struct ring_buffer_event *e; (e = rb_event_at(r, &pos));) {
		total += rb_event_bytes(e->len);
		pos += rb_event_bytes(e->len);
	}
	/* Leave room for one more event so the circle never starts full. */
	while (total && total + rb_event_bytes(BUF_MAX_DATA_SIZE) > size) {
		struct ring_buffer_event *e = rb_event_at(r, &r->tail);
		total -= rb_event_bytes(e->len);
		rb_drop_oldest(r);
	}
	unsigned long out = 0;
	pos = r->tail;
	for (struct ring_buffer_event *e; (e = rb_event_at(r, &pos));) {
		unsigned long n = rb_event_bytes(e->len);
		memcpy(data + out, e, n);
		out += n;
		pos += n;
	}
	unsigned char *old = r->data;
	r->data = data;
	r->size = size;
	r->tail = 0;
	r->head = out;
	raw_spin_unlock_irqrestore(&r->lock, flags);
	kvfree(old);
	return 0;
}

int ring_buffer_resize(struct trace_buffer *buffer, unsigned long size, int cpu_id)
{
	if (!buffer)
		return -EINVAL;
	size = rb_round(size);
	if (cpu_id != RING_BUFFER_ALL_CPUS) {
		struct rb_cpu *r = rb_get(buffer, cpu_id);
		return r ? rb_resize_cpu(r, size) : -EINVAL;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int err = rb_resize_cpu(buffer->cpus[cpu], size);
		if (err)
			return err;
	}
	return 0;
}

unsigned long ring_buffer_size(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? r->size : 0;
}

void ring_buffer_change_overwrite(struct trace_buffer *buffer, int val)
{
	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
}

void ring_buffer_set_clock(struct trace_buffer *buffer, u64 (*clock)(void)) { buffer->clock = clock; }

struct ring_buffer_event *ring_buffer_lock_reserve(struct trace_buffer *buffer, unsigned long length)
{
	if (!buffer || buffer->off || atomic_read(&buffer->record_disabled) || length > BUF_MAX_DATA_SIZE)
		return nullptr;
	unsigned long flags;
	local_irq_save(flags);
	struct rb_cpu *r = buffer->cpus[raw_smp_processor_id()];
	if (!r || atomic_read(&r->record_disabled) || !raw_spin_trylock(&r->lock)) {
		if (r)
			atomic_long_inc(&r->dropped);
		local_irq_restore(flags);
		return nullptr;
	}
	unsigned long need = rb_event_bytes(length);
	u64 pos = r->head;
	unsigned long off = pos % r->size;
	unsigned long filler = r->size - off < need ? r->size - off : 0;
	while (r->size - (r->head - r->tail) < filler + need) {
		if (!(buffer->flags & RB_FL_OVERWRITE) || r->tail == r->head) {
			atomic_long_inc(&r->dropped);
			raw_spin_unlock(&r->lock);
			local_irq_restore(flags);
			return nullptr;
		}
		rb_drop_oldest(r);
	}
	if (filler) {
		if (filler >= RB_HDR)
			((struct ring_buffer_event *)(r->data + off))->len = RB_PAD;
		pos += filler;
	}
	struct ring_buffer_event *e = (struct ring_buffer_event *)(r->data + pos % r->size);
	e->len = (u32)length;
	e->pad = 0;
	e->ts = buffer->clock();
	r->resv_pos = pos;
	r->resv_size = need;
	r->irqflags = flags;
	return e;
}

/* Publishes the open reservation; runs on the reserving CPU with its
 * lock held. */
int ring_buffer_unlock_commit(struct trace_buffer *buffer)
{
	struct rb_cpu *r = buffer->cpus[raw_smp_processor_id()];
	r->head = r->resv_pos + r->resv_size;
	r->entries++;
	unsigned long flags = r->irqflags;
	raw_spin_unlock(&r->lock);
	local_irq_restore(flags);
	return 0;
}

void ring_buffer_discard_commit(struct trace_buffer *buffer, struct ring_buffer_event *event)
{
	struct rb_cpu *r = buffer->cpus[raw_smp_processor_id()];
	/* The filler written before the event, if any, stays: readers step
	 * over it. */
	r->head = r->resv_pos;
	unsigned long flags = r->irqflags;
	raw_spin_unlock(&r->lock);
	local_irq_restore(flags);
}

int ring_buffer_write(struct trace_buffer *buffer, unsigned long length, void *data)
{
	struct ring_buffer_event *e = ring_buffer_lock_reserve(buffer, length);
	if (!e)
		return -EBUSY;
	memcpy(e->data, data, length);
	return ring_buffer_unlock_commit(buffer);
}

/* A nested writer on the same CPU fails its trylock and is counted as
 * dropped, so there is no nesting level to open. */
void ring_buffer_nest_start(struct trace_buffer *buffer) {}
void ring_buffer_nest_end(struct trace_buffer *buffer) {}

void *ring_buffer_event_data(struct ring_buffer_event *event) { return event->data; }
unsigned int ring_buffer_event_length(struct ring_buffer_event *event) { return event->len; }

static struct ring_buffer_event *rb_peek(struct trace_buffer *buffer, int cpu, u64 *ts, unsigned long *lost,
					 bool consume)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	if (!r)
		return nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	struct ring_buffer_event *e = rb_event_at(r, &r->tail);
	struct ring_buffer_event *copy = nullptr;
	if (e) {
		memcpy(r->scratch, e, RB_HDR + e->len);
		copy = (struct ring_buffer_event *)r->scratch;
		if (ts)
			*ts = e->ts;
		if (lost)
			*lost = r->lost;
		if (consume) {
			r->tail += rb_event_bytes(e->len);
			r->entries--;
			r->read++;
			r->lost = 0;
		}
	}
	raw_spin_unlock_irqrestore(&r->lock, flags);
	return copy;
}

struct ring_buffer_event *ring_buffer_peek(struct trace_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events)
{
	return rb_peek(buffer, cpu, ts, lost_events, false);
}

struct ring_buffer_event *ring_buffer_consume(struct trace_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events)
{
	return rb_peek(buffer, cpu, ts, lost_events, true);
}

struct ring_buffer_iter *ring_buffer_read_start(struct trace_buffer *buffer, int cpu, gfp_t flags)
{
	if (!rb_get(buffer, cpu))
		return nullptr;
	struct ring_buffer_iter *it = (struct ring_buffer_iter *)kvzalloc(sizeof(*it), flags);
	if (!it)
		return nullptr;
	it->buffer = buffer;
	it->cpu = cpu;
	ring_buffer_iter_reset(it);
	return it;
}

void ring_buffer_read_finish(struct ring_buffer_iter *iter) { kvfree(iter); }

void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	struct rb_cpu *r = iter->buffer->cpus[iter->cpu];
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	iter->pos = r->tail;
	iter->have = false;
	raw_spin_unlock_irqrestore(&r->lock, flags);
}

struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_event *copy = (struct ring_buffer_event *)iter->scratch;
	if (iter->have) {
		if (ts)
			*ts = copy->ts;
		return copy;
	}
	struct rb_cpu *r = iter->buffer->cpus[iter->cpu];
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	if (iter->pos < r->tail) {
		/* Overwritten or consumed under the iterator. */
		iter->dropped++;
		iter->pos = r->tail;
	}
	struct ring_buffer_event *e = rb_event_at(r, &iter->pos);
	if (e) {
		memcpy(iter->scratch, e, RB_HDR + e->len);
		iter->next = iter->pos + rb_event_bytes(e->len);
		iter->have = true;
	}
	raw_spin_unlock_irqrestore(&r->lock, flags);
	if (!e)
		return nullptr;
	if (ts)
		*ts = copy->ts;
	return copy;
}

void ring_buffer_iter_advance(struct ring_buffer_iter *iter)
{
	if (!iter->have && !ring_buffer_iter_peek(iter, nullptr))
		return;
	iter->pos = iter->next;
	iter->have = false;
}

int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
	if (iter->have)
		return 0;
	struct rb_cpu *r = iter->buffer->cpus[iter->cpu];
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	u64 pos = iter->pos < r->tail ? r->tail : iter->pos;
	bool empty = !rb_event_at(r, &pos);
	raw_spin_unlock_irqrestore(&r->lock, flags);
	return empty;
}

unsigned long ring_buffer_iter_dropped(struct ring_buffer_iter *iter) { return iter->dropped; }

bool ring_buffer_empty_cpu(struct trace_buffer *buffer, int cpu) { return ring_buffer_entries_cpu(buffer, cpu) == 0; }

bool ring_buffer_empty(struct trace_buffer *buffer)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (!ring_buffer_empty_cpu(buffer, cpu))
			return false;
	return true;
}

unsigned long ring_buffer_entries_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? READ_ONCE(r->entries) : 0;
}

unsigned long ring_buffer_overrun_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? READ_ONCE(r->overrun) : 0;
}

unsigned long ring_buffer_dropped_events_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? (unsigned long)atomic_long_read(&r->dropped) : 0;
}

unsigned long ring_buffer_read_events_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? READ_ONCE(r->read) : 0;
}

unsigned long ring_buffer_bytes_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	return r ? (unsigned long)(READ_ONCE(r->head) - READ_ONCE(r->tail)) : 0;
}

u64 ring_buffer_oldest_event_ts(struct trace_buffer *buffer, int cpu)
{
	u64 ts = 0;
	return ring_buffer_peek(buffer, cpu, &ts, nullptr) ? ts : 0;
}

unsigned long ring_buffer_entries(struct trace_buffer *buffer)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += ring_buffer_entries_cpu(buffer, cpu);
	return n;
}

unsigned long ring_buffer_overruns(struct trace_buffer *buffer)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += ring_buffer_overrun_cpu(buffer, cpu);
	return n;
}

void ring_buffer_reset_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	if (!r)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&r->lock, flags);
	r->head = r->tail = 0;
	r->entries = r->overrun = r->lost = r->read = 0;
	atomic_long_set(&r->dropped, 0);
	raw_spin_unlock_irqrestore(&r->lock, flags);
}

void ring_buffer_reset(struct trace_buffer *buffer)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ring_buffer_reset_cpu(buffer, cpu);
}

void ring_buffer_reset_online_cpus(struct trace_buffer *buffer) { ring_buffer_reset(buffer); }

int ring_buffer_swap_cpu(struct trace_buffer *a, struct trace_buffer *b, int cpu)
{
	struct rb_cpu *ra = rb_get(a, cpu), *rb = rb_get(b, cpu);
	if (!ra || !rb || ra->size != rb->size)
		return -EINVAL;
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&ra->lock);
	raw_spin_lock_nested(&rb->lock, SINGLE_DEPTH_NESTING);
	a->cpus[cpu] = rb;
	b->cpus[cpu] = ra;
	raw_spin_unlock(&rb->lock);
	raw_spin_unlock(&ra->lock);
	local_irq_restore(flags);
	return 0;
}

void ring_buffer_record_off(struct trace_buffer *buffer) { WRITE_ONCE(buffer->off, true); }
void ring_buffer_record_on(struct trace_buffer *buffer) { WRITE_ONCE(buffer->off, false); }
void ring_buffer_record_disable(struct trace_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
void ring_buffer_record_enable(struct trace_buffer *buffer) { atomic_dec(&buffer->record_disabled); }

void ring_buffer_record_disable_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	if (r)
		atomic_inc(&r->record_disabled);
}

void ring_buffer_record_enable_cpu(struct trace_buffer *buffer, int cpu)
{
	struct rb_cpu *r = rb_get(buffer, cpu);
	if (r)
		atomic_dec(&r->record_disabled);
}

bool ring_buffer_record_is_on(struct trace_buffer *buffer)
{
	return !READ_ONCE(buffer->off) && !atomic_read(&buffer->record_disabled);
}

bool ring_buffer_record_is_set_on(struct trace_buffer *buffer) { return !READ_ONCE(buffer->off); }

u64 ring_buffer_time_stamp(struct trace_buffer *buffer) { return buffer->clock(); }

void ring_buffer_normalize_time_stamp(struct trace_buffer *buffer, int cpu, u64 *ts) {}

int ring_buffer_wait(struct trace_buffer *buffer, int cpu, int full)
{
	for (;;) {
		if (cpu == RING_BUFFER_ALL_CPUS ? !ring_buffer_empty(buffer) : !ring_buffer_empty_cpu(buffer, cpu))
			return 0;
		if (signal_pending(current))
			return -EINTR;
		schedule_timeout_interruptible(msecs_to_jiffies(50));
	}
}

} // extern "C"
