/* The per-CPU trace ring buffer: writers reserve room for one event on
 * their own processor and commit it; readers consume events per CPU or
 * walk them without consuming. Every tracer and the tracing instances
 * write through this interface only. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct trace_buffer;
struct ring_buffer_iter;
struct buffer_data_read_page;
struct trace_seq;
struct file;
struct poll_table_struct;
struct vm_area_struct;

/* One event as it lies in a sub-buffer (user space reads this format):
 * a header word, then 32-bit words of length and payload. */
struct ring_buffer_event {
	u32 type_len : 5, time_delta : 27;
	u32 array[];
};

enum ring_buffer_type {
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING,
	RINGBUF_TYPE_TIME_EXTEND,
	RINGBUF_TYPE_TIME_STAMP,
};

/* A sub-buffer: absolute time of its first event, committed bytes (and
 * the lost-event flags in pages handed to readers), then the events. */
struct buffer_data_page {
	u64 time_stamp;
	long commit;
	unsigned char data[];
};

#define RB_MISSED_EVENTS (1UL << 31)
#define RB_MISSED_STORED (1UL << 30)

/* Overwrite the oldest events when full instead of dropping new ones. */
#define RB_FL_OVERWRITE (1 << 0)

/* The cpu argument that means every CPU ring of the buffer. */
#define RING_BUFFER_ALL_CPUS (-1)

/* The largest payload one event may carry with one-page sub-buffers. */
#define BUF_MAX_DATA_SIZE 4072

extern "C" {
/* A buffer of size bytes per possible CPU (rounded up to whole
 * sub-buffers, at least two); none on allocation failure. */
struct trace_buffer *__ring_buffer_alloc(unsigned long size, unsigned int flags, void *key);
#define ring_buffer_alloc(size, flags) __ring_buffer_alloc((size), (flags), nullptr)
/* A buffer laid out in the range_size bytes at start (size is ignored),
 * whose contents a warm reboot's kernel takes up again when the range's
 * records are sound; none when the range cannot hold three sub-buffers
 * per CPU. */
struct trace_buffer *__ring_buffer_alloc_range(unsigned long size, unsigned int flags, int order, unsigned long start,
					       unsigned long range_size, void *key);
int trace_rb_cpu_prepare(unsigned int cpu, void *node);
struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct trace_buffer *buffer, long nr_pages, int cpu);
void ring_buffer_free(struct trace_buffer *buffer);
/* Grows or shrinks one CPU ring or all of them; shrinking drops the
 * oldest pages. 0, -EBUSY (an iterator is open) or -ENOMEM. */
int ring_buffer_resize(struct trace_buffer *buffer, unsigned long size, int cpu);
/* Bytes of data space of that CPU ring. */
unsigned long ring_buffer_size(struct trace_buffer *buffer, int cpu);
void ring_buffer_change_overwrite(struct trace_buffer *buffer, int val);
void ring_buffer_set_clock(struct trace_buffer *buffer, u64 (*clock)(void));
void ring_buffer_set_time_stamp_abs(struct trace_buffer *buffer, bool abs);
bool ring_buffer_time_stamp_abs(struct trace_buffer *buffer);
int ring_buffer_subbuf_order_get(struct trace_buffer *buffer);
int ring_buffer_subbuf_order_set(struct trace_buffer *buffer, int order);
int ring_buffer_subbuf_size_get(struct trace_buffer *buffer);
unsigned long ring_buffer_max_event_size(struct trace_buffer *buffer);
bool ring_buffer_last_boot_delta(struct trace_buffer *buffer, unsigned long *text, unsigned long *data);
int ring_buffer_meta_seq_init(struct file *file, struct trace_buffer *buffer, int cpu);
int ring_buffer_print_entry_header(struct trace_seq *s);
int ring_buffer_print_page_header(struct trace_buffer *buffer, struct trace_seq *s);

/* Writing, on the current CPU with preemption held off between the two
 * calls. A reservation fails (none) while recording is off, when the
 * event does not fit, or when this CPU is already inside a write. */
struct ring_buffer_event *ring_buffer_lock_reserve(struct trace_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct trace_buffer *buffer);
void ring_buffer_discard_commit(struct trace_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct trace_buffer *buffer, unsigned long length, void *data);
void ring_buffer_nest_start(struct trace_buffer *buffer);
void ring_buffer_nest_end(struct trace_buffer *buffer);
void *ring_buffer_event_data(struct ring_buffer_event *event);
unsigned int ring_buffer_event_length(struct ring_buffer_event *event);
u64 ring_buffer_event_time_stamp(struct trace_buffer *buffer, struct ring_buffer_event *event);

/* Consuming reads. lost_events (may be null) receives the count of
 * events overwritten since the previous read of that CPU. */
struct ring_buffer_event *ring_buffer_peek(struct trace_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct trace_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);

/* Non-consuming reads: the iterator copies each event out of the page,
 * so writers may go on meanwhile; when they overwrite the page under it,
 * it starts that page again and says so once through _dropped. */
struct ring_buffer_iter *ring_buffer_read_start(struct trace_buffer *buffer, int cpu, gfp_t flags);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
void ring_buffer_iter_advance(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
bool ring_buffer_iter_dropped(struct ring_buffer_iter *iter);

/* Whole sub-buffers: a spare page is exchanged with (or filled from) the
 * reader's page; 0, or -1 when nothing was read. */
struct buffer_data_read_page *ring_buffer_alloc_read_page(struct trace_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct trace_buffer *buffer, int cpu, struct buffer_data_read_page *page);
int ring_buffer_read_page(struct trace_buffer *buffer, struct buffer_data_read_page *data_page, size_t len,
			  int cpu, int full);
void *ring_buffer_read_page_data(struct buffer_data_read_page *page);

bool ring_buffer_empty(struct trace_buffer *buffer);
bool ring_buffer_empty_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct trace_buffer *buffer);
unsigned long ring_buffer_overruns(struct trace_buffer *buffer);
unsigned long ring_buffer_entries_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct trace_buffer *buffer, int cpu);
size_t ring_buffer_nr_dirty_pages(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct trace_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct trace_buffer *buffer, int cpu);

void ring_buffer_reset(struct trace_buffer *buffer);
void ring_buffer_reset_cpu(struct trace_buffer *buffer, int cpu);
void ring_buffer_reset_online_cpus(struct trace_buffer *buffer);
/* Exchanges the CPU rings of two buffers of equal size; 0, -EINVAL, or
 * -EAGAIN/-EBUSY while recording is off or a write is under way. */
int ring_buffer_swap_cpu(struct trace_buffer *a, struct trace_buffer *b, int cpu);

/* Recording switches: off/on is the user's switch, disable/enable a
 * nesting count for internal pauses. */
void ring_buffer_record_off(struct trace_buffer *buffer);
void ring_buffer_record_on(struct trace_buffer *buffer);
void ring_buffer_record_disable(struct trace_buffer *buffer);
void ring_buffer_record_enable(struct trace_buffer *buffer);
void ring_buffer_record_disable_cpu(struct trace_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct trace_buffer *buffer, int cpu);
bool ring_buffer_record_is_on(struct trace_buffer *buffer);
bool ring_buffer_record_is_set_on(struct trace_buffer *buffer);

u64 ring_buffer_time_stamp(struct trace_buffer *buffer);
void ring_buffer_normalize_time_stamp(struct trace_buffer *buffer, int cpu, u64 *ts);

/* Sleeps until the CPU ring (or any, for RING_BUFFER_ALL_CPUS) holds
 * data up to the fill percentage full, cond (or, without one, the next
 * wake-up) says so, or a signal arrives; 0, -ENODEV or -ERESTARTSYS. */
typedef bool (*ring_buffer_cond_fn)(void *data);
int ring_buffer_wait(struct trace_buffer *buffer, int cpu, int full, ring_buffer_cond_fn cond, void *data);
unsigned int ring_buffer_poll_wait(struct trace_buffer *buffer, int cpu, struct file *filp,
				   struct poll_table_struct *poll_table, int full);
void ring_buffer_wake_waiters(struct trace_buffer *buffer, int cpu);

/* User-space mappings of one CPU buffer (read-only, shared): the meta
 * page, then every sub-buffer. While mapped the pages stay put: resizing
 * fails and page reads copy. get_reader hands the next unread sub-buffer
 * to the mapping's reader and refreshes the meta page. */
int ring_buffer_map(struct trace_buffer *buffer, int cpu, struct vm_area_struct *vma);
void ring_buffer_map_dup(struct trace_buffer *buffer, int cpu);
int ring_buffer_unmap(struct trace_buffer *buffer, int cpu);
int ring_buffer_map_get_reader(struct trace_buffer *buffer, int cpu);
}
