// What the ring buffer costs, in guest instructions: one 16-byte event
// written on this CPU (reserve, copy, commit) into a buffer that keeps
// overwriting, and one event taken out again through whole-page reads
// (the page exchange the raw per-CPU files make), counted per event.
// Three more cases split the write: the same writes kept within one
// sub-buffer (so without moving to the next page), the two-step
// reserve and commit, and the clock read each write makes.
#include <arch/msr.h>
#include <arch/tsc.h>
#include <korvu/err.h>
#include <korvu/irqflags.h>
#include <korvu/kbench.h>
#include <korvu/ring_buffer.h>
#include <korvu/smp.h>

static struct trace_buffer *rb_kbench_buffer(void) { return ring_buffer_alloc(1 << 20, RB_FL_OVERWRITE); }

KBENCH(ring_buffer_write_16_bytes, 20000)
{
	struct trace_buffer *buffer = rb_kbench_buffer();
	if (!buffer)
		KBENCH_SKIP(b, "no memory for the buffer");
	u64 data[2] = {1, 2};
	unsigned long flags;
	local_irq_save(flags);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		ring_buffer_write(buffer, sizeof(data), data);
	kbench_stop(b);
	local_irq_restore(flags);
	ring_buffer_free(buffer);
}

KBENCH(ring_buffer_read_page_per_event, 20000)
{
	struct trace_buffer *buffer = rb_kbench_buffer();
	if (!buffer)
		KBENCH_SKIP(b, "no memory for the buffer");
	int cpu = (int)raw_smp_processor_id();
	struct buffer_data_read_page *page = ring_buffer_alloc_read_page(buffer, cpu);
	if (IS_ERR(page)) {
		ring_buffer_free(buffer);
		KBENCH_SKIP(b, "no spare page");
	}
	u64 data[2] = {1, 2};
	unsigned long flags;
	local_irq_save(flags);
	for (unsigned long i = 0; i < b->ops; i++)
		ring_buffer_write(buffer, sizeof(data), data);
	local_irq_restore(flags);
	unsigned long read = ring_buffer_entries_cpu(buffer, cpu);
	kbench_start(b);
	while (!ring_buffer_read_page(buffer, page, 4096, cpu, 0))
		;
	kbench_stop(b);
	if (read != b->ops || !ring_buffer_empty_cpu(buffer, cpu))
		b->skip_reason = "events were lost or left";
	ring_buffer_free_read_page(buffer, cpu, page);
	ring_buffer_free(buffer);
}

// 100 writes at a time into an emptied ring: 2,000 bytes, well inside the
// first sub-buffer, so no write moves the tail to another page.
KBENCH(ring_buffer_write_16_bytes_within_a_page, 20000)
{
	struct trace_buffer *buffer = rb_kbench_buffer();
	if (!buffer)
		KBENCH_SKIP(b, "no memory for the buffer");
	int cpu = (int)raw_smp_processor_id();
	u64 data[2] = {1, 2}, total = 0;
	unsigned long flags;
	local_irq_save(flags);
	for (unsigned long done = 0; done < b->ops; done += 100) {
		ring_buffer_reset_cpu(buffer, cpu);
		u64 t0 = rdtsc_ordered();
		for (int i = 0; i < 100; i++)
			ring_buffer_write(buffer, sizeof(data), data);
		total += rdtsc_ordered() - t0;
	}
	local_irq_restore(flags);
	b->start = 1;
	b->stop = 1 + total;
	ring_buffer_free(buffer);
}

KBENCH(ring_buffer_reserve_commit_16_bytes, 20000)
{
	struct trace_buffer *buffer = rb_kbench_buffer();
	if (!buffer)
		KBENCH_SKIP(b, "no memory for the buffer");
	unsigned long flags;
	local_irq_save(flags);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, 16);
		if (event) {
			u64 *p = (u64 *)ring_buffer_event_data(event);
			p[0] = 1;
			p[1] = 2;
			ring_buffer_unlock_commit(buffer);
		}
	}
	kbench_stop(b);
	local_irq_restore(flags);
	ring_buffer_free(buffer);
}

KBENCH(ring_buffer_clock_read, 20000)
{
	u64 sum = 0;
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		sum += sched_clock_noinstr();
	kbench_stop(b);
	if (!sum)
		b->skip_reason = "the clock did not move";
}
