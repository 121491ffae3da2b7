/* The per-CPU trace ring buffer: writers reserve room for one event on
 * their own processor and commit it; readers consume events per CPU or
 * walk them without consuming. Every tracer and the tracing instances
 * write through this interface only. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct trace_buffer;
struct ring_buffer_event;
struct ring_buffer_iter;

/* Overwrite the oldest events when full instead of dropping new ones. */
#define RB_FL_OVERWRITE (1 << 0)

/* The cpu argument that means every CPU ring of the buffer. */
#define RING_BUFFER_ALL_CPUS (-1)

/* The largest payload one event may carry. */
#define BUF_MAX_DATA_SIZE 4056

extern "C" {
/* A buffer of size bytes per possible CPU (rounded up to whole pages,
 * at least two); none on allocation failure. */
struct trace_buffer *ring_buffer_alloc(unsigned long size, unsigned int flags);
void ring_buffer_free(struct trace_buffer *buffer);
/* Grows or shrinks one CPU ring or all of them, keeping the newest
 * events that still fit; 0, -EINVAL or -ENOMEM. */
int ring_buffer_resize(struct trace_buffer *buffer, unsigned long size, int cpu);
/* Bytes of data space of that CPU ring. */
unsigned long ring_buffer_size(struct trace_buffer *buffer, int cpu);
void ring_buffer_change_overwrite(struct trace_buffer *buffer, int val);
void ring_buffer_set_clock(struct trace_buffer *buffer, u64 (*clock)(void));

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

/* Consuming reads. lost_events (may be null) receives the count of
 * events overwritten since the previous read of that CPU. */
struct ring_buffer_event *ring_buffer_peek(struct trace_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct trace_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);

/* Non-consuming reads: the iterator copies each event out under the CPU
 * ring's lock, so writers may go on meanwhile; events overwritten under
 * it are skipped and counted. */
struct ring_buffer_iter *ring_buffer_read_start(struct trace_buffer *buffer, int cpu, gfp_t flags);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
void ring_buffer_iter_advance(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
unsigned long ring_buffer_iter_dropped(struct ring_buffer_iter *iter);

bool ring_buffer_empty(struct trace_buffer *buffer);
bool ring_buffer_empty_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct trace_buffer *buffer);
unsigned long ring_buffer_overruns(struct trace_buffer *buffer);
unsigned long ring_buffer_entries_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct trace_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct trace_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct trace_buffer *buffer, int cpu);

void ring_buffer_reset(struct trace_buffer *buffer);
void ring_buffer_reset_cpu(struct trace_buffer *buffer, int cpu);
void ring_buffer_reset_online_cpus(struct trace_buffer *buffer);
/* Exchanges the CPU rings of two buffers of equal size; 0 or -EINVAL. */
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

/* Sleeps until the CPU ring (or any, for RING_BUFFER_ALL_CPUS) holds an
 * event or a signal arrives; 0 or -EINTR. */
int ring_buffer_wait(struct trace_buffer *buffer, int cpu, int full);
}
