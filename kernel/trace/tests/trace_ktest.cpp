// In-kernel tests of the tracing core: an instance made by name records
// apart from the top level and reads back what was written; records
// written from interrupts on every processor at once come out merged in
// time order with their context; an overwritten buffer read by consuming
// marks the lost records exactly where they went missing; and the records
// a crash dump is to show (boot.trace.dump_on_oops).
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/ring_buffer.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>

#include "../trace_internal.h"
#include "trace_ktest.h"

namespace trace_ktest {

char *drain_text(struct ktest *t, struct trace_array *tr, unsigned long *records)
{
	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	char *out = (char *)kzalloc(8192, GFP_KERNEL);
	*records = 0;
	if (!iter || !out || trace_iterator_init(iter, tr, RING_BUFFER_ALL_CPUS, true)) {
		ktest_fail(t, __FILE__, __LINE__, "no reader");
		if (iter)
			trace_iterator_fini(iter);
		kvfree(iter);
		return out;
	}
	tr->trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
	size_t len = 0;
	while (trace_find_next_entry_inc(iter)) {
		trace_seq_init(&iter->seq);
		print_trace_line(iter);
		trace_consume(iter);
		len += trace_seq_to_buffer(&iter->seq, out + len, 8191 - len);
		(*records)++;
	}
	tr->trace_flags |= TRACE_ITER_CONTEXT_INFO;
	trace_iterator_fini(iter);
	kvfree(iter);
	return out;
}

KTEST(trace, instance_by_name_records_apart)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_apart", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	unsigned long top = ring_buffer_entries(global_trace.array_buffer.buffer);
	KTEST_EXPECT_EQ(t, trace_array_printk(tr, _THIS_IP_, "value %d\n", 42), 9);
	KTEST_EXPECT_EQ(t, trace_array_printk(tr, _THIS_IP_, "value %d\n", 43), 9);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 2UL);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.array_buffer.buffer), top);
	/* The top level takes no trace_array_printk text. */
	KTEST_EXPECT_EQ(t, trace_array_printk(&global_trace, _THIS_IP_, "no\n"), 0);

	unsigned long n;
	char *text = drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 2UL);
	KTEST_EXPECT_NE(t, strstr(text, "value 42\n"), nullptr);
	KTEST_EXPECT_LT(t, strstr(text, "value 42\n"), strstr(text, "value 43\n"));
	kfree(text);

	/* Held twice (by name again): removal waits for the last holder. */
	KTEST_ASSERT_EQ(t, trace_array_get_by_name("ktest_apart", nullptr), tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), -EBUSY);
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
	tr = trace_array_get_by_name("ktest_apart", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 0UL);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

struct irq_writer {
	struct trace_array *tr;
	atomic_t written;
};

static void write_from_ipi(void *info)
{
	struct irq_writer *w = (struct irq_writer *)info;
	for (int i = 0; i < 100; i++)
		if (__trace_array_puts(w->tr, _THIS_IP_, "irq\n", 4))
			atomic_inc(&w->written);
}

KTEST(trace, writers_on_every_cpu_merge_in_time_order)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_irq", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct irq_writer w = {tr, ATOMIC_INIT(0)};
	on_each_cpu(write_from_ipi, &w, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&w.written), 100 * (int)num_online_cpus());

	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	KTEST_ASSERT_NE(t, iter, nullptr);
	KTEST_ASSERT_EQ(t, trace_iterator_init(iter, tr, RING_BUFFER_ALL_CPUS, false), 0);
	u64 last = 0;
	unsigned long n = 0, in_irq = 0, irqs_off = 0;
	unsigned long per_cpu[64] = {};
	while (trace_find_next_entry_inc(iter)) {
		KTEST_EXPECT_GE(t, iter->ts, last);
		last = iter->ts;
		n++;
		in_irq += !!(iter->ent->flags & TRACE_FLAG_HARDIRQ);
		irqs_off += !!(iter->ent->flags & TRACE_FLAG_IRQS_OFF);
		if (iter->cpu < 64)
			per_cpu[iter->cpu]++;
	}
	KTEST_EXPECT_EQ(t, n, (unsigned long)atomic_read(&w.written));
	/* Every processor wrote with interrupts off; the others in the IPI. */
	KTEST_EXPECT_EQ(t, irqs_off, n);
	KTEST_EXPECT_EQ(t, in_irq, 100 * (num_online_cpus() - 1));
	for (unsigned int cpu = 0; cpu < num_online_cpus() && cpu < 64; cpu++)
		KTEST_EXPECT_EQ(t, per_cpu[cpu], 100UL);
	trace_iterator_fini(iter);
	kvfree(iter);
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* Numbered records, far more than the small buffer holds, from every
 * processor at once: the oldest are overwritten. */
static void write_numbered(void *info)
{
	struct trace_array *tr = (struct trace_array *)info;
	char text[32];
	for (int i = 1; i <= 2000; i++) {
		int len = snprintf(text, sizeof(text), "n %d\n", i);
		__trace_array_puts(tr, _THIS_IP_, text, len);
	}
}

/* A consuming merged read of an overwritten buffer: every CPU's first
 * record carries the count lost before it, exactly the records that are
 * missing (its number less one), no later record carries one, the rest
 * follow without a gap, and read and lost add up to what was written. */
KTEST(trace, lost_events_marked_where_the_buffer_overflowed)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_lost", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_ASSERT_EQ(t, ring_buffer_resize(tr->array_buffer.buffer, 3 * 4096, RING_BUFFER_ALL_CPUS), 0);
	on_each_cpu(write_numbered, tr, 1);

	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	KTEST_ASSERT_NE(t, iter, nullptr);
	KTEST_ASSERT_EQ(t, trace_iterator_init(iter, tr, RING_BUFFER_ALL_CPUS, true), 0);
	static long last[64], lost[64], read[64];
	memset(last, 0, sizeof(last));
	memset(lost, 0, sizeof(lost));
	memset(read, 0, sizeof(read));
	u64 ts = 0;
	while (trace_find_next_entry_inc(iter)) {
		KTEST_EXPECT_GE(t, iter->ts, ts);
		ts = iter->ts;
		int cpu = iter->cpu;
		KTEST_ASSERT_LT(t, cpu, 64);
		long n = simple_strtol(((struct print_entry *)iter->ent)->buf + 2, nullptr, 10);
		if (!last[cpu]) {
			KTEST_EXPECT_EQ(t, (long)iter->lost_events, n - 1);
			lost[cpu] = (long)iter->lost_events;
		} else {
			KTEST_EXPECT_EQ(t, iter->lost_events, 0UL);
			KTEST_EXPECT_EQ(t, n, last[cpu] + 1);
		}
		last[cpu] = n;
		read[cpu]++;
		trace_consume(iter);
	}
	for (unsigned int cpu = 0; cpu < num_online_cpus() && cpu < 64; cpu++) {
		KTEST_EXPECT_GT(t, lost[cpu], 0L);
		KTEST_EXPECT_EQ(t, last[cpu], 2000L);
		KTEST_EXPECT_EQ(t, read[cpu] + lost[cpu], 2000L);
	}
	trace_iterator_fini(iter);
	kvfree(iter);
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

struct export_seen {
	struct trace_export ex;
	int calls;
	unsigned int size;
	unsigned long ip;
};

static void export_write(struct trace_export *ex, const void *entry, unsigned int size)
{
	struct export_seen *s = container_of(ex, struct export_seen, ex);
	s->calls++;
	s->size = size;
	s->ip = ((const struct ftrace_entry *)entry)->ip;
}

KTEST(trace, exporters_and_binary_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_export", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct export_seen seen = {};
	seen.ex.write = export_write;
	seen.ex.flags = TRACE_EXPORT_FUNCTION;
	KTEST_ASSERT_EQ(t, register_ftrace_export(&seen.ex), 0);
	trace_function(tr, 0x1234, 0x5678, tracing_gen_ctx());
	KTEST_EXPECT_EQ(t, seen.calls, 1);
	KTEST_EXPECT_EQ(t, seen.size, (unsigned int)sizeof(struct ftrace_entry));
	KTEST_EXPECT_EQ(t, seen.ip, 0x1234UL);
	/* A text record is not a function record. */
	__trace_array_puts(tr, _THIS_IP_, "x\n", 2);
	KTEST_EXPECT_EQ(t, seen.calls, 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_export(&seen.ex), 0);
	trace_function(tr, 0x1234, 0x5678, tracing_gen_ctx());
	KTEST_EXPECT_EQ(t, seen.calls, 1);

	/* A binary record keeps the format's address and formats on reading. */
	struct trace_array *old = printk_trace;
	printk_trace = tr;
	tracing_reset_online_cpus(&tr->array_buffer);
	KTEST_EXPECT_GT(t, __trace_bprintk(_THIS_IP_, "bin %d %s\n", 7, "seven"), 0);
	printk_trace = old;
	unsigned long n;
	char *text = drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(text, ": bin 7 seven\n"), nullptr);
	kfree(text);
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* What boot.trace.dump_on_oops expects to see dumped: a text in the top
 * level, and one in an instance the parameter names. */
KTEST(trace, records_for_the_oops_dump)
{
	KTEST_EXPECT_EQ(t, __trace_puts(_THIS_IP_, "written before the oops\n", 24), 24);
	struct trace_array *tr = trace_array_get_by_name("oopsdump", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_EXPECT_GT(t, trace_array_printk(tr, _THIS_IP_, "in instance %s\n", "oopsdump"), 0);
	trace_array_put(tr);
}

static bool on_command_line(const char *word) { return strstr(saved_command_line, word) != nullptr; }

static struct trace_array *find_instance(const char *name)
{
	mutex_lock(&trace_types_lock);
	struct trace_array *tr = trace_array_find(name);
	mutex_unlock(&trace_types_lock);
	return tr;
}

/* Booted by boot.trace.boot_parameters. */
/* Reads up to size - 1 bytes of the file at path below an instance's
 * directory through a mount of the trace file system: the length, or a
 * negative error. */
static long read_instance_file(struct trace_array *tr, const char *path, char *buf, size_t size)
{
	struct file_system_type *type = get_fs_type("tracefs");
	if (!type)
		return -ENODEV;
	struct vfsmount *mnt = kern_mount(type);
	long ret = PTR_ERR_OR_ZERO(mnt);
	if (!ret) {
		struct path p;
		ret = vfs_path_lookup(tr->dir, mnt, path, 0, &p);
		if (!ret) {
			struct file *f = dentry_open(&p, O_RDONLY, current_cred());
			path_put(&p);
			ret = PTR_ERR_OR_ZERO(f);
			if (!ret) {
				loff_t pos = 0;
				ret = kernel_read(f, buf, size - 1, &pos);
				buf[ret > 0 ? ret : 0] = '\0';
				fput(f);
			}
		}
		kern_unmount(mnt);
	}
	put_filesystem(type);
	return ret;
}

KTEST(trace, boot_instances_and_sizes)
{
	if (!on_command_line("trace_instance=")) {
		ktest_skip(t, "no trace_instance= on the command line");
		return;
	}
	/* "trace_buf_size=100": at least a page. */
	KTEST_EXPECT_EQ(t, trace_buf_size, 4096UL);
	/* Only "ftrace=" and a bare "alloc_snapshot" expand the top level. */
	KTEST_EXPECT_EQ(t, global_trace.ring_buffer_expanded, false);
	KTEST_EXPECT_EQ(t, global_trace.allocated_snapshot, false);

	struct trace_array *foo = find_instance("bootfoo");
	KTEST_ASSERT_NE(t, foo, nullptr);
	KTEST_EXPECT_EQ(t, tracer_tracing_is_on(foo), 0);
	KTEST_EXPECT_EQ(t, foo->allocated_snapshot, false);
	/* Two sub-buffers of 4080 data bytes, the least a ring holds. */
	KTEST_EXPECT_EQ(t, ring_buffer_size(foo->array_buffer.buffer, 0), 2 * 4080UL);
	/* Made at start-up before the trace file system, its event enabled
	 * then; its directory came with the file system. */
	KTEST_EXPECT_NE(t, (void *)foo->dir, nullptr);
	mutex_lock(&event_mutex);
	struct trace_event_file *sw = find_event_file(foo, "sched", "sched_switch");
	KTEST_EXPECT(t, sw && (sw->flags & EVENT_FILE_FL_ENABLED));
	mutex_unlock(&event_mutex);

	/* "ftrace_boot_snapshot=bootbar" (as "alloc_snapshot=bootbar"): a full spare,
	 * swapped in at the end of boot and marked in the live buffer. */
	struct trace_array *bar = find_instance("bootbar");
	KTEST_ASSERT_NE(t, bar, nullptr);
	KTEST_EXPECT_NE(t, tracer_tracing_is_on(bar), 0);
	KTEST_EXPECT_EQ(t, bar->allocated_snapshot, true);
	unsigned long n;
	char *text = drain_text(t, bar, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(text, "** Boot snapshot taken **\n"), nullptr);
	kfree(text);

	/* "trace_instance=bootkeep@tracekeep": laid out in the region that
	 * "reserve_mem=" set aside, so that a warm reboot finds its trace.
	 * Its layout is fixed and user space cannot remove it. */
	struct trace_array *keep = find_instance("bootkeep");
	KTEST_ASSERT_NE(t, keep, nullptr);
	KTEST_EXPECT_NE(t, keep->flags & TRACE_ARRAY_FL_BOOT, 0U);
	KTEST_EXPECT_NE(t, keep->range_addr_start, 0UL);
	KTEST_EXPECT_EQ(t, keep->range_addr_size, 1UL << 20);
	KTEST_EXPECT_NE(t, keep->mapped, 0U);
	KTEST_EXPECT_EQ(t, keep->max_buffer.buffer, nullptr);
	KTEST_EXPECT_GT(t, ring_buffer_size(keep->array_buffer.buffer, 0), 2 * 4080UL);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(keep->array_buffer.buffer, 1UL << 20, RING_BUFFER_ALL_CPUS), -EBUSY);
	KTEST_EXPECT_EQ(t, instance_rmdir("bootkeep"), -EBUSY);
	KTEST_EXPECT_NE(t, __trace_array_puts(keep, _THIS_IP_, "kept across a reboot\n", 21), 0);
	text = drain_text(t, keep, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(text, "kept across a reboot\n"), nullptr);
	kfree(text);
	/* Each CPU's "buffer_meta" shows the range's layout record; there is
	 * no spare buffer, so no "snapshot". */
	char meta[512];
	KTEST_EXPECT_GT(t, read_instance_file(keep, "per_cpu/cpu0/buffer_meta", meta, sizeof(meta)), 0L);
	KTEST_EXPECT_EQ(t, strncmp(meta, "head_buffer:   ", 15), 0);
	KTEST_EXPECT_NE(t, strstr(meta, "\ncommit_buffer: "), nullptr);
	KTEST_EXPECT_NE(t, strstr(meta, "\nsubbuf_size:   4096\n"), nullptr);
	KTEST_EXPECT_NE(t, strstr(meta, "\nbuffer[0]:    "), nullptr);
	KTEST_EXPECT_EQ(t, read_instance_file(keep, "per_cpu/cpu0/snapshot", meta, sizeof(meta)), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, read_instance_file(bar, "per_cpu/cpu0/buffer_meta", meta, sizeof(meta)), (long)-ENOENT);
	/* "trace_instance=bootlost@nosuch" names no region: no instance. */
	KTEST_EXPECT_EQ(t, find_instance("bootlost"), nullptr);
}

KTEST(trace, traceoff_on_warning)
{
	if (!on_command_line("traceoff_on_warning")) {
		ktest_skip(t, "no traceoff_on_warning on the command line");
		return;
	}
	tracing_on();
	t->warnings_expected = 1;
	WARN_ON(on_command_line("traceoff_on_warning"));
	KTEST_EXPECT_EQ(t, tracing_is_on(), 0);
	/* The last record of the top level says why. */
	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	KTEST_ASSERT_NE(t, iter, nullptr);
	KTEST_ASSERT_EQ(t, trace_iterator_init(iter, &global_trace, RING_BUFFER_ALL_CPUS, false), 0);
	char last[64] = "";
	while (trace_find_next_entry_inc(iter))
		if (iter->ent->type == TRACE_PRINT)
			strscpy(last, ((struct print_entry *)iter->ent)->buf, sizeof(last));
	KTEST_EXPECT_STREQ(t, last, "Disabling tracing due to warning\n");
	trace_iterator_fini(iter);
	kvfree(iter);
	tracing_on();
}


/* A string a tracepoint would keep by address: known by its pointer, not
 * by its text. */
static const char ktest_tracepoint_string[] = "a tracepoint's constant string";
static const char *const ktest_tracepoint_string_ptr
	__table_section("__tracepoint_str", "__tracepoint_str") __attribute__((used)) = ktest_tracepoint_string;

KTEST(trace, tracepoint_strings_are_known_by_address)
{
	char copy[sizeof(ktest_tracepoint_string)];
	memcpy(copy, ktest_tracepoint_string, sizeof(copy));
	KTEST_EXPECT(t, trace_is_tracepoint_string(ktest_tracepoint_string));
	KTEST_EXPECT(t, !trace_is_tracepoint_string(copy));
	KTEST_EXPECT(t, !trace_is_tracepoint_string(ktest_tracepoint_string + 1));
}

/* The "trace_printk" option is the family's switch; the filter-buffering
 * count refuses to go below zero. */
KTEST(trace, printk_switch_and_filter_buffering_count)
{
	char opt_off[] = "notrace_printk", opt_on[] = "trace_printk";
	KTEST_ASSERT(t, global_trace.trace_flags & TRACE_ITER_PRINTK);
	KTEST_EXPECT(t, trace_printk_enabled);
	KTEST_ASSERT_EQ(t, trace_set_options(&global_trace, opt_off), 0);
	KTEST_EXPECT(t, !trace_printk_enabled);
	KTEST_ASSERT_EQ(t, trace_set_options(&global_trace, opt_on), 0);
	KTEST_EXPECT(t, trace_printk_enabled);

	struct trace_array *tr = trace_array_get_by_name("ktest_filterbuf", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_EXPECT_EQ(t, tracing_set_filter_buffering(tr, true), 0);
	KTEST_EXPECT_EQ(t, tr->no_filter_buffering_ref, 1);
	KTEST_EXPECT_EQ(t, tracing_set_filter_buffering(tr, false), 0);
	KTEST_EXPECT_EQ(t, tr->no_filter_buffering_ref, 0);
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, tracing_set_filter_buffering(tr, false), -EINVAL);
	KTEST_EXPECT_EQ(t, tr->no_filter_buffering_ref, 0);
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* A look ahead gives the next record and leaves the current one as it
 * was; the next step then reaches the record looked at. */
KTEST(trace, look_ahead_keeps_the_current_record)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_peek", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_EXPECT_EQ(t, __trace_array_puts(tr, _THIS_IP_, "first\n", 6), 6);
	KTEST_EXPECT_EQ(t, __trace_array_puts(tr, _THIS_IP_, "second\n", 7), 7);
	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	KTEST_ASSERT_NE(t, iter, nullptr);
	KTEST_ASSERT_EQ(t, trace_iterator_init(iter, tr, RING_BUFFER_ALL_CPUS, false), 0);
	KTEST_ASSERT_NE(t, trace_find_next_entry_inc(iter), nullptr);
	KTEST_EXPECT_STREQ(t, ((struct print_entry *)iter->ent)->buf, "first\n");
	int size = iter->ent_size, cpu = -1;
	long idx = iter->idx;
	u64 ts = 0;
	struct trace_entry *next = trace_find_next_entry(iter, &cpu, &ts);
	KTEST_ASSERT_NE(t, next, nullptr);
	KTEST_EXPECT_STREQ(t, ((struct print_entry *)next)->buf, "second\n");
	KTEST_EXPECT_GE(t, ts, iter->ts);
	KTEST_EXPECT_GE(t, cpu, 0);
	KTEST_EXPECT_STREQ(t, ((struct print_entry *)iter->ent)->buf, "first\n");
	KTEST_EXPECT_EQ(t, iter->ent_size, size);
	KTEST_EXPECT_EQ(t, (long)iter->idx, idx);
	KTEST_ASSERT_NE(t, trace_find_next_entry_inc(iter), nullptr);
	KTEST_EXPECT_STREQ(t, ((struct print_entry *)iter->ent)->buf, "second\n");
	KTEST_EXPECT_EQ(t, trace_find_next_entry(iter, &cpu, &ts), nullptr);
	trace_iterator_fini(iter);
	kvfree(iter);

	/* Clocks that count nanoseconds and one that counts events. */
	KTEST_ASSERT_EQ(t, tracing_set_clock(tr, "counter"), 0);
	KTEST_EXPECT(t, !trace_clock_in_ns(tr));
	KTEST_ASSERT_EQ(t, tracing_set_clock(tr, "global"), 0);
	KTEST_EXPECT(t, trace_clock_in_ns(tr));
	KTEST_ASSERT_EQ(t, tracing_set_clock(tr, "local"), 0);
	KTEST_EXPECT(t, trace_clock_in_ns(tr));
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* Only clearing "overwrite" while the tracer runs is refused. */
KTEST(trace, keep_overwrite_refuses_only_clearing_it_while_running)
{
	static const struct {
		int enabled;
		u32 mask;
		int set;
		bool refused;
	} cases[] = {
		{1, TRACE_ITER_OVERWRITE, 0, true},
		{1, TRACE_ITER_OVERWRITE, 1, false},
		{0, TRACE_ITER_OVERWRITE, 0, false},
		{1, TRACE_ITER_MARKERS, 0, false},
	};
	struct tracer tracer = {};
	for (auto &c : cases) {
		tracer.enabled = c.enabled;
		KTEST_EXPECT_EQ(t, trace_keep_overwrite(&tracer, c.mask, c.set), c.refused);
	}
}

/* The "ftrace" events describe the layouts of the core's own records;
 * only the print event takes registration requests (for triggers at
 * marker writes), and none of them can be switched on. */
KTEST(trace, ftrace_events_describe_the_core_records)
{
	static const struct {
		const char *event, *field;
		int offset, size;
	} cases[] = {
		{"function", "ip", 8, 8},
		{"function", "parent_ip", 16, 8},
		{"funcgraph_entry", "depth", 16, 4},
		{"funcgraph_exit", "overrun", 20, 4},
		{"funcgraph_exit", "rettime", 32, 8},
		{"kernel_stack", "caller", 16, 0},
		{"bprint", "buf", 24, 0},
		{"print", "buf", 16, 0},
		{"raw_data", "buf", 12, 0},
		{"bputs", "str", 16, 8},
		{"mmiotrace_rw", "width", 37, 1},
		{"mmiotrace_map", "opcode", 36, 1},
		{"func_repeats", "bottom_delta_ts", 28, 4},
	};
	mutex_lock(&event_mutex);
	for (const auto &c : cases) {
		struct trace_event_file *file = __find_event_file(&global_trace, "ftrace", c.event);
		KTEST_EXPECT_NE(t, file, nullptr);
		if (!file)
			continue;
		struct ftrace_event_field *f = trace_find_event_field(file->event_call, (char *)c.field);
		KTEST_EXPECT_NE(t, f, nullptr);
		if (!f)
			continue;
		KTEST_EXPECT_EQ(t, f->offset, c.offset);
		KTEST_EXPECT_EQ(t, f->size, c.size);
	}
	/* The return record prints its overrun count as "over". */
	struct trace_event_file *ret = __find_event_file(&global_trace, "ftrace", "funcgraph_exit");
	if (ret)
		KTEST_EXPECT(t, strstr(ret->event_call->print_fmt, "over: %d\", (void *)REC->func, REC->depth, "
					"REC->calltime, REC->rettime, REC->overrun") != nullptr);
	struct trace_event_file *fn = __find_event_file(&global_trace, "ftrace", "function");
	struct trace_event_file *print = __find_event_file(&global_trace, "ftrace", "print");
	if (fn && print) {
		KTEST_EXPECT_EQ(t, fn->event_call->event.type, (int)TRACE_FN);
		KTEST_EXPECT_EQ(t, print->event_call->event.type, (int)TRACE_PRINT);
		KTEST_EXPECT(t, ftrace_event_is_function(fn->event_call));
		KTEST_EXPECT(t, !ftrace_event_is_function(print->event_call));
		KTEST_EXPECT_EQ(t, fn->event_call->class_->reg, nullptr);
		for (int kind = TRACE_REG_REGISTER; kind <= TRACE_REG_PERF_DEL; kind++)
			KTEST_EXPECT_EQ(t, print->event_call->class_->reg(print->event_call, (enum trace_reg)kind, nullptr), 0);
	}
	KTEST_EXPECT_EQ(t, find_event_file(&global_trace, "ftrace", "print"), nullptr);
	KTEST_EXPECT_EQ(t, __ftrace_set_clr_event_nolock(&global_trace, nullptr, "ftrace", "print", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, __ftrace_set_clr_event_nolock(&global_trace, nullptr, "ftrace", nullptr, 1), -EINVAL);
	mutex_unlock(&event_mutex);
}

static bool cond_swap_when(struct trace_array *tr, void *cond_data)
{
	return cond_data && *(int *)cond_data;
}

/* A conditional-snapshot user vetoes swaps by their data; only one is
 * installed at a time, and it keeps the spare armed until it goes. */
KTEST(trace, conditional_snapshot)
{
	KTEST_ASSERT_EQ(t, instance_mkdir("condsnap"), 0);
	struct trace_array *tr = find_instance("condsnap");
	KTEST_ASSERT_NE(t, tr, nullptr);
	static int data_tag;
	KTEST_EXPECT_EQ(t, tracing_snapshot_cond_disable(tr), -EINVAL);
	KTEST_EXPECT_EQ(t, tracing_snapshot_cond_enable(tr, &data_tag, cond_swap_when), 0);
	KTEST_EXPECT_EQ(t, tracing_snapshot_cond_enable(tr, &data_tag, cond_swap_when), -EBUSY);
	KTEST_EXPECT_EQ(t, tracing_cond_snapshot_data(tr), (void *)&data_tag);
	KTEST_EXPECT_EQ(t, tr->snapshot, 1U);
	KTEST_EXPECT_EQ(t, tr->allocated_snapshot, true);

	int no = 0, yes = 1;
	__trace_array_puts(tr, _THIS_IP_, "before the swap\n", 16);
	tracing_snapshot_cond(tr, &no);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 1UL);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->max_buffer.buffer), 0UL);
	tracing_snapshot_cond(tr, &yes);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 0UL);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->max_buffer.buffer), 1UL);

	KTEST_EXPECT_EQ(t, tracing_snapshot_cond_disable(tr), 0);
	KTEST_EXPECT_EQ(t, tracing_cond_snapshot_data(tr), nullptr);
	KTEST_EXPECT_EQ(t, tr->snapshot, 0U);
	/* Without a user every swap goes through. */
	__trace_array_puts(tr, _THIS_IP_, "second\n", 7);
	tracing_snapshot_cond(tr, &no);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->max_buffer.buffer), 1UL);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 1UL);
	KTEST_EXPECT_EQ(t, instance_rmdir("condsnap"), 0);
}

/* "fields" prints any record from its event's field list: a function
 * record as its two words, each in hexadecimal and in decimal. */
KTEST(trace, fields_output)
{
	KTEST_ASSERT_EQ(t, instance_mkdir("fieldsout"), 0);
	struct trace_array *tr = find_instance("fieldsout");
	KTEST_ASSERT_NE(t, tr, nullptr);
	tr->trace_flags |= TRACE_ITER_FIELDS;
	trace_function(tr, 0x1234, 0x5678, tracing_gen_ctx());
	unsigned long n;
	char *text = drain_text(t, tr, &n);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_STREQ(t, text, "function: ip=0x1234 (4660) parent_ip=0x5678 (22136)\n");
	kfree(text);
	tr->trace_flags &= ~TRACE_ITER_FIELDS;
	KTEST_EXPECT_EQ(t, instance_rmdir("fieldsout"), 0);
}

} // namespace trace_ktest
