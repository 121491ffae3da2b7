// The "mmiotrace" tracer: records of I/O mappings and of each access to a
// traced one, and the line format its readers expect: a version line and
// one line per PCI device first, then a line per record.
#include <korvu/atomic.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/mmiotrace.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/ring_buffer.h>
#include <korvu/slab.h>
#include <korvu/time64.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/trace_seq.h>

// Turns mapped I/O activity into ring buffer records and prints them back as text. Both record
// types put a common header before the payload, and one writer copies either payload into a
// reserved event, counting the events that get no space. A pipe reader first gets the version
// line, then the PCI devices one at a time through an iterator kept in private_, then the records,
// whose printer is picked by type. Init sets the trace array before tracing is enabled and reset
// clears it after tracing is disabled, because the writer finds its buffer only through that
// pointer.
struct trace_mmiotrace_rw {
	struct trace_entry ent;
	struct mmiotrace_rw rw;
};

struct trace_mmiotrace_map {
	struct trace_entry ent;
	struct mmiotrace_map map;
};

// write_record reserves the size of the rw record for both kinds and copies the size of the rw
// payload, which holds only while the two records are equally large.
static_assert(sizeof(struct trace_mmiotrace_rw) == 40);
static_assert(sizeof(struct trace_mmiotrace_map) == 40);
static_assert(__builtin_offsetof(struct trace_mmiotrace_rw, rw.map_id) == 32);
static_assert(__builtin_offsetof(struct trace_mmiotrace_rw, rw.width) == 37);
static_assert(__builtin_offsetof(struct trace_mmiotrace_map, map.opcode) == 36);

namespace {
// Owns a counted reference to the next device to print, or null when there is none.
struct header_iter {
	struct pci_dev *dev;
};
} // namespace

// Null while the tracer is off; write_record then returns without counting a loss.
static struct trace_array *mmio_trace_array;
static bool overrun_detected;
// The buffer's overrun total at the last count, so that only the growth since then is reported.
static unsigned long prev_overruns;
// Records that got no buffer space; atomic because writers add to it while a reader swaps it for
// zero.
static atomic_t dropped_count;

static void mmio_reset_data(struct trace_array *tr)
{
	overrun_detected = false;
	prev_overruns = 0;
	atomic_set(&dropped_count, 0);
	tracing_reset_online_cpus(&tr->array_buffer);
}

static int mmio_trace_init(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	mmio_trace_array = tr;
	mmio_reset_data(tr);
	enable_mmiotrace();
	return 0;
}

static void mmio_trace_reset(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	disable_mmiotrace();
	mmio_reset_data(tr);
	mmio_trace_array = nullptr;
}

static void mmio_trace_start(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	mmio_reset_data(tr);
}

static void mmio_print_pcidev(struct trace_seq *s, const struct pci_dev *dev)
{
	int i;

	trace_seq_printf(s, "PCIDEV %02x%02x %04x%04x %x", dev->bus->number, dev->devfn & 0xff, dev->vendor,
			 dev->device, dev->irq);
	for (i = 0; i < 7; i++) {
		const struct resource *r = &dev->resource[i];

		// The low four flag bits share the number with the start address, as in a PCI base address
		// register: start 0xf0000000 with flag bits 8 prints f0000008.
		trace_seq_printf(s, " %llx", (unsigned long long)(r->start | (r->flags & 0xF)));
	}
	for (i = 0; i < 7; i++) {
		const struct resource *r = &dev->resource[i];

		// The end is inclusive, hence the + 1: 0xf0000000 to 0xf0000fff prints 1000. An unset
		// resource, with both ends zero, prints 0.
		trace_seq_printf(s, " %llx", r->start < r->end ? (unsigned long long)(r->end - r->start + 1) : 0ULL);
	}
	if (dev->driver)
		trace_seq_printf(s, " %s\n", dev->driver->name);
	else
		trace_seq_puts(s, " \n");
}

static void destroy_header_iter(struct header_iter *hiter)
{
	if (!hiter)
		return;
	// The reference may be null when the bus walk found nothing; pci_dev_put ignores that.
	pci_dev_put(hiter->dev);
	kfree(hiter);
}

static void mmio_pipe_open(struct trace_iterator *iter)
{
	struct header_iter *hiter;

	trace_seq_puts(&iter->seq, "VERSION 20070824\n");
	hiter = (struct header_iter *)kzalloc(sizeof(*hiter), GFP_KERNEL);
	// Without an iterator the device lines are skipped, but the version line is already queued.
	if (!hiter)
		return;
	hiter->dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	iter->private_ = hiter;
}

static void mmio_close(struct trace_iterator *iter)
{
	destroy_header_iter((struct header_iter *)iter->private_);
	// Cleared so that a second close finds nothing left to free.
	iter->private_ = nullptr;
}

// Returns the events lost since the last call: with 2 dropped, an old overrun total of 10 and a
// new one of 15, the result is 7. A total that went down only sets the new baseline.
static unsigned long count_overruns(struct trace_iterator *iter)
{
	// Reading and zeroing in one step keeps a drop that arrives in between from being missed.
	unsigned long cnt = (unsigned long)atomic_xchg(&dropped_count, 0);
	unsigned long over = ring_buffer_overruns(iter->array_buffer->buffer);

	if (over > prev_overruns)
		cnt += over - prev_overruns;
	prev_overruns = over;
	return cnt;
}

static ssize_t mmio_read(struct trace_iterator *iter, struct file *filp, char __user *ubuf, size_t cnt,
			 loff_t *ppos)
{
	struct header_iter *hiter = (struct header_iter *)iter->private_;
	struct trace_seq *s = &iter->seq;
	unsigned long n = count_overruns(iter);
	ssize_t ret;

	if (n) {
		trace_seq_printf(s, "MARK 0.000000 Lost %lu events.\n", n);
		if (!overrun_detected)
			pr_warn("mmiotrace has lost events\n");
		overrun_detected = true;
		// The device iterator has not moved, so the next read carries on with the same device
		// line.
		goto print_out;
	}
	if (!hiter)
		return 0;
	// With no device at all there is no line; the records follow.
	if (hiter->dev)
		mmio_print_pcidev(s, hiter->dev);
	// pci_get_device drops the reference on the device passed in and takes one on its result, so
	// no separate put is needed and the old pointer must not be used again.
	hiter->dev = hiter->dev ? pci_get_device(PCI_ANY_ID, PCI_ANY_ID, hiter->dev) : nullptr;
	if (!hiter->dev) {
		destroy_header_iter(hiter);
		iter->private_ = nullptr;
	}
print_out:
	ret = trace_seq_to_user(s, ubuf, (int)cnt);
	// -EBUSY means the sequence held nothing to copy, which is no error for the reader.
	return ret == -EBUSY ? 0 : ret;
}

// Splits after rounding to microseconds: 1234567890 ns becomes 1234568 us, so 1 second and 234568.
static void split_usecs(u64 ts, unsigned long *secs, unsigned long *usec_rem)
{
	unsigned long long t = ns2usecs(ts);

	*usec_rem = (unsigned long)(t % USEC_PER_SEC);
	*secs = (unsigned long)(t / USEC_PER_SEC);
}

static enum print_line_t mmio_print_rw(struct trace_iterator *iter)
{
	const struct mmiotrace_rw *rw = &((const struct trace_mmiotrace_rw *)iter->ent)->rw;
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_usecs(iter->ts, &secs, &usec_rem);
	switch (rw->opcode) {
	case MMIO_READ:
	case MMIO_WRITE:
		trace_seq_printf(s, "%c %d %u.%06lu %d 0x%llx 0x%lx 0x%lx %d\n", rw->opcode == MMIO_READ ? 'R' : 'W',
				 rw->width, (unsigned int)secs, usec_rem, rw->map_id, (unsigned long long)rw->phys,
				 rw->value, rw->pc, 0);
		break;
	case MMIO_UNKNOWN_OP:
		// The low three bytes of value are shown from high to low: 0x0f8b10 prints 0f,8b,10.
		trace_seq_printf(s, "UNKNOWN %u.%06lu %d 0x%llx %02lx,%02lx,%02lx 0x%lx %d\n", (unsigned int)secs,
				 usec_rem, rw->map_id, (unsigned long long)rw->phys, (rw->value >> 16) & 0xff,
				 (rw->value >> 8) & 0xff, rw->value & 0xff, rw->pc, 0);
		break;
	default:
		trace_seq_puts(s, "rw what?\n");
		break;
	}
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t mmio_print_map(struct trace_iterator *iter)
{
	const struct mmiotrace_map *m = &((const struct trace_mmiotrace_map *)iter->ent)->map;
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_usecs(iter->ts, &secs, &usec_rem);
	switch (m->opcode) {
	case MMIO_PROBE:
		// The last two columns are constants here, 0x0 and 0.
		trace_seq_printf(s, "MAP %u.%06lu %d 0x%llx 0x%lx 0x%lx 0x%lx %d\n", (unsigned int)secs, usec_rem,
				 m->map_id, (unsigned long long)m->phys, m->virt, m->len, 0UL, 0);
		break;
	case MMIO_UNPROBE:
		trace_seq_printf(s, "UNMAP %u.%06lu %d 0x%lx %d\n", (unsigned int)secs, usec_rem, m->map_id, 0UL, 0);
		break;
	default:
		trace_seq_puts(s, "map what?\n");
		break;
	}
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t mmio_print_mark(struct trace_iterator *iter)
{
	const struct print_entry *print = (const struct print_entry *)iter->ent;
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_usecs(iter->ts, &secs, &usec_rem);
	// The text carries its own newline.
	trace_seq_printf(s, "MARK %u.%06lu %s", (unsigned int)secs, usec_rem, print->buf);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t mmio_print_line(struct trace_iterator *iter)
{
	switch (iter->ent->type) {
	case TRACE_MMIO_RW:
		return mmio_print_rw(iter);
	case TRACE_MMIO_MAP:
		return mmio_print_map(iter);
	case TRACE_PRINT:
		return mmio_print_mark(iter);
	// Other record kinds add no text, yet count as handled.
	default:
		return TRACE_TYPE_HANDLED;
	}
}

// Both close hooks share mmio_close, which tolerates a missing iterator.
static struct tracer mmio_tracer = {
	.name = "mmiotrace",
	.init = mmio_trace_init,
	.reset = mmio_trace_reset,
	.start = mmio_trace_start,
	.stop = nullptr,
	.update_thresh = nullptr,
	.open = nullptr,
	.pipe_open = mmio_pipe_open,
	.close = mmio_close,
	.pipe_close = mmio_close,
	.read = mmio_read,
	.print_line = mmio_print_line,
	.print_header = nullptr,
	.set_flag = nullptr,
	.flag_changed = nullptr,
	.next = nullptr,
	.flags = nullptr,
	.enabled = 0,
	.print_max = false,
	.allow_instances = false,
	.use_max_tr = false,
	.noboot = true,
};

static int __init init_mmio_trace(void) { return register_tracer(&mmio_tracer); }
device_initcall(init_mmio_trace);

// Both writers run with the trace lock or the fault path's interrupts off.
static void write_record(int type, const void *data)
{
	// Read once into a local, so the check and the later uses see the same pointer even if reset
	// clears the global.
	struct trace_array *tr = mmio_trace_array;
	struct ring_buffer_event *event;
	unsigned int trace_ctx;

	if (!tr)
		return;
	trace_ctx = tracing_gen_ctx_irq_test(TRACE_FLAG_IRQS_OFF);
	event = trace_buffer_lock_reserve(tr->array_buffer.buffer, type, sizeof(struct trace_mmiotrace_rw), trace_ctx);
	if (!event) {
		atomic_inc(&dropped_count);
		return;
	}
	// The payload starts right after the header, which the reserve call fills in; copying from
	// offset zero would overwrite it.
	__builtin_memcpy((char *)ring_buffer_event_data(event) + sizeof(struct trace_entry), data,
			 sizeof(struct mmiotrace_rw));
	trace_buffer_unlock_commit_nostack(tr->array_buffer.buffer, event);
	if (tr->trace_flags & TRACE_ITER_STACKTRACE)
		__trace_stack(tr, trace_ctx, 0);
}

void mmio_trace_rw(struct mmiotrace_rw *rw) { write_record(TRACE_MMIO_RW, rw); }

void mmio_trace_mapping(struct mmiotrace_map *map) { write_record(TRACE_MMIO_MAP, map); }

int mmio_trace_printk(const char *fmt, va_list args) { return trace_vprintk(0, fmt, args); }
