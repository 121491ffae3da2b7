// The tracing core's host-testable parts: the text form of each record
// kind and of the context columns, the ring buffer's ordering, overwrite
// and drop accounting, resizing and non-consuming reads, the saved
// command lines, and the reading of the "ftrace_dump_on_oops" text.
#include <korvu/ring_buffer.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/trace_seq.h>
#include <korvu/trace_output.h>

#include "../trace_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trace_test {

/* A reader positioned on one record. */
struct Reader {
	struct trace_array tr = {};
	std::unique_ptr<struct trace_iterator> iter{new struct trace_iterator()};
	// Aligned because it is viewed as record structures with 8-byte members. A record and its
	// trailing data must fit in 256 bytes.
	alignas(8) unsigned char rec[256] = {};

	Reader()
	{
		// Run for every reader, so no test depends on another having registered the printers
		// first.
		init_events();
		tr.trace_flags = trace_flags_default;
		iter->tr = &tr;
		iter->iter_flags = TRACE_FILE_TIME_IN_NS;
		iter->cpu = 2;
		// In nanoseconds; the tests expect it as 1.234568 seconds, rounded to microseconds.
		iter->ts = 1234567890;
	}
	// Places an empty record of the given type in the reader's one buffer, so a pointer from an
	// earlier call then refers to the new record. Addresses start as zero, which is why the
	// expected texts show "0" for a symbol. Records with trailing data must pass their full size,
	// from which a printer can tell where the data ends.
	template <typename T> T *record(unsigned short type, int size = sizeof(T))
	{
		memset(rec, 0, sizeof(rec));
		T *e = (T *)rec;
		struct trace_entry *ent = (struct trace_entry *)rec;
		ent->type = type;
		ent->pid = 77;
		iter->ent = (struct trace_entry *)rec;
		iter->ent_size = size;
		return e;
	}
	std::string text()
	{
		// Restarted on every call, so one record can be printed again and again under different
		// flags.
		trace_seq_init(&iter->seq);
		EXPECT_EQ(print_trace_fmt_line(iter.get()), TRACE_TYPE_HANDLED);
		return std::string(iter->seq.buffer, trace_seq_used(&iter->seq));
	}
};

// Packs arguments the way a binary print record stores them. words counts u32 units, not bytes,
// and the format text itself is not packed, so the record must keep a pointer to it.
static int bin_print(u32 *buf, size_t words, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vbin_printf(buf, words, fmt, ap);
	va_end(ap);
	return n;
}

TEST(TraceOutput, RecordKindsWithoutContext)
{
	Reader r;
	r.tr.trace_flags &= ~TRACE_ITER_CONTEXT_INFO;

	strcpy(r.record<struct print_entry>(TRACE_PRINT)->buf, "hello\n");
	EXPECT_EQ(r.text(), "0: hello\n");

	// Sixteen bytes of header and three 8-byte callers.
	auto *st = r.record<struct stack_entry>(TRACE_STACK, 16 + 3 * 8);
	st->size = 3;
	st->caller[0] = FTRACE_TRAMPOLINE_MARKER;
	// An all-ones address ends the trace early: the marker after it is not printed, although size
	// says three.
	st->caller[1] = ~0UL;
	st->caller[2] = FTRACE_TRAMPOLINE_MARKER;
	EXPECT_EQ(r.text(), "<stack trace>\n => [FTRACE TRAMPOLINE]\n");

	// Twelve bytes precede the data, so a size of 12 + 3 makes the dump show exactly three bytes.
	auto *raw = r.record<struct raw_data_entry>(TRACE_RAW_DATA, 12 + 3);
	raw->id = 0x1234;
	memcpy(raw->buf, "\x01\x02\xff", 3);
	EXPECT_EQ(r.text(), "# 1234 buf: 01 02 ff\n");

	auto *rep = r.record<struct func_repeats_entry>(TRACE_FUNC_REPEATS);
	rep->count = 3;
	rep->bottom_delta_ts = 1000000;
	// The last repeat is stored as a distance back from the record's own time: 2000000000 -
	// 1000000 ns is 1.999000 s.
	r.iter->ts = 2000000000;
	EXPECT_EQ(r.text(), "0 (repeats: 3, last_ts:     1.999000)\n");

	/* A binary record: its format applied to the packed arguments. */
	auto *bp = r.record<struct bprint_entry>(TRACE_BPRINT, 200);
	bp->fmt = "%d-%s:%lu\n";
	ASSERT_GT(bin_print(bp->buf, 40, bp->fmt, -7, "seven", 7UL), 0);
	EXPECT_EQ(r.text(), "0: -7-seven:7\n");
	r.tr.trace_flags |= TRACE_ITER_RAW;
	EXPECT_EQ(r.text(), ": 0 : -7-seven:7\n");
	r.tr.trace_flags &= ~TRACE_ITER_RAW;
	r.tr.trace_flags |= TRACE_ITER_PRINTK_MSGONLY;
	EXPECT_EQ(r.text(), "-7-seven:7\n");
	r.tr.trace_flags &= ~TRACE_ITER_PRINTK_MSGONLY;

	r.record<struct ftrace_entry>(TRACE_FN);
	EXPECT_EQ(r.text(), "0\n");
	// A type without a printer is still reported as handled, as text() requires, with its number
	// in the line.
	r.record<struct trace_entry>(99, 8);
	EXPECT_EQ(r.text(), "Unknown type 99\n");
}

TEST(TraceOutput, ParentOnlyWithItsOption)
{
	Reader r;
	r.tr.trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
	auto *f = r.record<struct ftrace_entry>(TRACE_FN);
	f->parent_ip = 0x1000;
	// Only the start is compared, because the text for the parent address is not what this test is
	// about.
	EXPECT_EQ(r.text().rfind("0 <-", 0), 0u);
	r.tr.trace_flags &= ~TRACE_ITER_PRINT_PARENT;
	EXPECT_EQ(r.text(), "0\n");
}

TEST(TraceOutput, ContextColumnsRawAndMessageOnly)
{
	ASSERT_EQ(trace_create_savedcmd(), 0);
	// The record carries just pid 77; the name in the first column is looked up here when the line
	// is printed.
	__trace_save_cmdline_in(savedcmd, 77, "bash");
	Reader r;
	strcpy(r.record<struct print_entry>(TRACE_PRINT)->buf, "hello\n");
	EXPECT_EQ(r.text(), "            bash-77      [002] .....     1.234568: 0: hello\n");

	r.tr.trace_flags &= ~TRACE_ITER_IRQ_INFO;
	EXPECT_EQ(r.text(), "            bash-77      [002]      1.234568: 0: hello\n");

	// Without the nanosecond flag the time stamp is a bare count and is printed undivided.
	r.iter->iter_flags = 0;
	EXPECT_EQ(r.text(), "            bash-77      [002]    1234567890: 0: hello\n");

	r.tr.trace_flags |= TRACE_ITER_RAW;
	EXPECT_EQ(r.text(), "77 2 1234567890 # 0 hello\n");
	r.tr.trace_flags &= ~TRACE_ITER_RAW;

	/* The latency form: abs time, and the mark of the gap to the next. */
	r.tr.trace_flags |= TRACE_ITER_IRQ_INFO;
	r.iter->iter_flags = TRACE_FILE_TIME_IN_NS | TRACE_FILE_LAT_FMT;
	// A gap of 150000 ns is over 100 us but not over 1 ms, hence the "!" after the time; the
	// verbose form writes it out as +0.150ms.
	r.iter->next_ts = r.iter->ts + 150000;
	EXPECT_EQ(r.text(), "    bash-77        2..... 1234568us!: 0: hello\n");
	r.tr.trace_flags |= TRACE_ITER_VERBOSE;
	r.iter->idx = 5;
	// The two times differ in rounding: 0012d687 is 1234567, the microseconds cut off, while
	// 1234.568ms is rounded up from 1234567.89 us.
	EXPECT_EQ(r.text(), "            bash      77   2 0 00000000 00000005 [0012d687] 1234.568ms (+0.150ms): 0: hello\n");
	r.tr.trace_flags &= ~TRACE_ITER_VERBOSE;
	r.iter->iter_flags = TRACE_FILE_TIME_IN_NS;

	r.tr.trace_flags |= TRACE_ITER_PRINTK_MSGONLY;
	EXPECT_EQ(r.text(), "hello\n");
	free_saved_cmdlines_buffer(savedcmd);
	// The pointer is global, and later lookups would otherwise go to the freed buffer.
	savedcmd = nullptr;
}

TEST(TraceOutput, LatencyFlags)
{
	// The columns are interrupts, reschedule, interrupt context, then two digits of pc: the low
	// hex digit first, the high one after it, a dot for zero. So 0x21 gives "12" and 0x0f gives
	// "f.".
	const struct {
		unsigned char flags, pc;
		const char *want;
	} cases[] = {
		{0, 0, "....."},
		{TRACE_FLAG_IRQS_OFF, 0, "d...."},
		{TRACE_FLAG_IRQS_OFF | TRACE_FLAG_BH_OFF, 0, "D...."},
		{TRACE_FLAG_BH_OFF, 0, "b...."},
		{TRACE_FLAG_IRQS_NOSUPPORT, 0, "X...."},
		{TRACE_FLAG_NEED_RESCHED, 0, ".n..."},
		{TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED, 0, ".N..."},
		{TRACE_FLAG_PREEMPT_RESCHED, 0, ".p..."},
		{TRACE_FLAG_NMI | TRACE_FLAG_HARDIRQ, 0, "..Z.."},
		{TRACE_FLAG_NMI, 0, "..z.."},
		{TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ, 0, "..H.."},
		{TRACE_FLAG_HARDIRQ, 0, "..h.."},
		{TRACE_FLAG_SOFTIRQ, 0, "..s.."},
		{0, 0x21, "...12"},
		{0, 0x0f, "...f."},
		{TRACE_FLAG_IRQS_OFF | TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_HARDIRQ, 0x03, "dnh3."},
	};
	for (auto &c : cases) {
		struct trace_seq s;
		trace_seq_init(&s);
		struct trace_entry e = {};
		e.flags = c.flags;
		e.preempt_count = c.pc;
		trace_print_lat_fmt(&s, &e);
		// Cast to int, since an unsigned char would be printed as a character.
		EXPECT_EQ(std::string(s.buffer, trace_seq_used(&s)), c.want) << (int)c.flags << " " << (int)c.pc;
	}
}

TEST(TraceOutput, LatencyMarks)
{
	// A limit has to be exceeded, not reached: 10000 ns has no mark, 10001 has "+".
	const struct {
		unsigned long long ns;
		char mark;
	} cases[] = {{0, ' '}, {10000, ' '}, {10001, '+'}, {100001, '!'}, {1000001, '#'},
		     {10000001, '*'}, {100000001, '@'}, {1000000001, '$'}};
	for (auto &c : cases)
		EXPECT_EQ(trace_find_mark(c.ns), c.mark) << c.ns;
	// ns2usecs rounds to the nearest, so 1499 gives 1 and 1500 gives 2, while nsecs_to_usecs below
	// drops the remainder.
	EXPECT_EQ(ns2usecs(1499), 1u);
	EXPECT_EQ(ns2usecs(1500), 2u);
	EXPECT_EQ(nsecs_to_usecs(1999), 1u);
}

/* Ring buffer: events of one CPU carry their sequence number. */
static bool put(struct trace_buffer *b, u32 seq, unsigned long len = 40)
{
	// Null when the event is too large, when recording is off, or when a full buffer may not
	// overwrite. Nothing was reserved then, so there is nothing to commit.
	struct ring_buffer_event *e = ring_buffer_lock_reserve(b, len);
	if (!e)
		return false;
	// The whole payload is cleared before the number goes into its first four bytes, so len must
	// be at least 4.
	memset(ring_buffer_event_data(e), 0, len);
	*(u32 *)ring_buffer_event_data(e) = seq;
	ring_buffer_unlock_commit(b);
	return true;
}

// Consumes everything on CPU 0, checking that time never runs backwards. *first_lost gets the loss
// reported with the first event and is left untouched when there is none, so callers set it
// beforehand.
static std::vector<u32> drain(struct trace_buffer *b, unsigned long *first_lost = nullptr)
{
	std::vector<u32> out;
	unsigned long lost;
	u64 ts, last = 0;
	struct ring_buffer_event *e;
	while ((e = ring_buffer_consume(b, 0, &ts, &lost))) {
		if (out.empty() && first_lost)
			*first_lost = lost;
		EXPECT_GE(ts, last);
		last = ts;
		out.push_back(*(u32 *)ring_buffer_event_data(e));
	}
	return out;
}

// Both ends are included. The ASSERT returns from this helper only; the calling test goes on after
// a failure.
static void expect_run(const std::vector<u32> &v, u32 first, u32 last)
{
	ASSERT_EQ(v.size(), last - first + 1);
	for (size_t i = 0; i < v.size(); i++)
		EXPECT_EQ(v[i], first + i);
}

TEST(RingBuffer, KeepsOrderAndSizes)
{
	struct trace_buffer *b = ring_buffer_alloc(1, RB_FL_OVERWRITE);
	ASSERT_NE(b, nullptr);
	// One byte was asked for, but a ring has at least two pages, with 4080 bytes of data each.
	EXPECT_EQ(ring_buffer_size(b, 0), 2u * 4080);
	for (u32 i = 0; i < 50; i++)
		ASSERT_TRUE(put(b, i));
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 50u);
	// Started at 1, so the zero expected below must really have been written.
	unsigned long lost = 1;
	expect_run(drain(b, &lost), 0, 49);
	EXPECT_EQ(lost, 0u);
	EXPECT_TRUE(ring_buffer_empty(b));
	EXPECT_EQ(ring_buffer_read_events_cpu(b, 0), 50u);
	/* Too large for one event; recording off. */
	EXPECT_EQ(ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE + 1), nullptr);
	ring_buffer_record_off(b);
	EXPECT_FALSE(put(b, 1));
	ring_buffer_record_on(b);
	EXPECT_TRUE(put(b, 1));
	ring_buffer_free(b);
}

TEST(RingBuffer, OverwriteCountsWhatItLost)
{
	struct trace_buffer *b = ring_buffer_alloc(8192, RB_FL_OVERWRITE);
	for (u32 i = 0; i < 1000; i++)
		ASSERT_TRUE(put(b, i, 100));
	unsigned long entries = ring_buffer_entries_cpu(b, 0), overrun = ring_buffer_overrun_cpu(b, 0);
	EXPECT_EQ(entries + overrun, 1000u);
	EXPECT_GT(overrun, 0u);
	unsigned long lost = 0;
	// The lost events are the oldest, numbers 0 to overrun - 1, so the count of lost events is
	// also the first number left.
	expect_run(drain(b, &lost), (u32)overrun, 999);
	EXPECT_EQ(lost, overrun);
	ring_buffer_free(b);
}

TEST(RingBuffer, WithoutOverwriteNewEventsAreDropped)
{
	struct trace_buffer *b = ring_buffer_alloc(8192, 0);
	u32 kept = 0;
	for (u32 i = 0; i < 1000; i++)
		kept += put(b, i, 100);
	EXPECT_LT(kept, 1000u);
	EXPECT_EQ(ring_buffer_dropped_events_cpu(b, 0), 1000u - kept);
	EXPECT_EQ(ring_buffer_overrun_cpu(b, 0), 0u);
	// Once an event is refused, all later ones are too, so what remains is an unbroken run from 0.
	expect_run(drain(b), 0, kept - 1);
	ring_buffer_free(b);
}

TEST(RingBuffer, ResizeKeepsTheNewest)
{
	struct trace_buffer *b = ring_buffer_alloc(65536, RB_FL_OVERWRITE);
	for (u32 i = 0; i < 300; i++)
		ASSERT_TRUE(put(b, i, 100));
	ASSERT_EQ(ring_buffer_resize(b, 131072, 0), 0);
	// The size is rounded up to whole pages: 131072 / 4080 is a little over 32, giving 33.
	EXPECT_EQ(ring_buffer_size(b, 0), 33u * 4080);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 300u);
	ASSERT_EQ(ring_buffer_resize(b, 8192, RING_BUFFER_ALL_CPUS), 0);
	unsigned long entries = ring_buffer_entries_cpu(b, 0);
	EXPECT_LT(entries, 300u);
	// Shrinking gives up the oldest events, so the survivors are the last ones up to 299.
	expect_run(drain(b), 300 - (u32)entries, 299);
	/* Writing goes on after the resize, around the circle. The page the
	 * reader took last keeps what was written on it; the newest follow,
	 * the overwritten ones between them reported where the run breaks. */
	unsigned long overrun = ring_buffer_overrun_cpu(b, 0);
	for (u32 i = 0; i < 500; i++)
		ASSERT_TRUE(put(b, i, 100));
	std::vector<u32> v;
	unsigned long lost, lost_total = 0;
	u64 ts;
	for (struct ring_buffer_event *e; (e = ring_buffer_consume(b, 0, &ts, &lost));) {
		u32 seq = *(u32 *)ring_buffer_event_data(e);
		// Each event's lost count fills the gap in front of it: after number 20 with 5 lost, the
		// next must be 26. The first is measured from 0.
		EXPECT_EQ(seq, (v.empty() ? 0 : v.back() + 1) + lost);
		lost_total += lost;
		v.push_back(seq);
	}
	ASSERT_FALSE(v.empty());
	EXPECT_EQ(v.back(), 499u);
	EXPECT_GT(lost_total, 0u);
	// Every overwritten event is reported to the reader once. The overrun counter still includes
	// earlier losses, so only its rise since the second round of writing counts.
	EXPECT_EQ(lost_total, ring_buffer_overrun_cpu(b, 0) - overrun);
	EXPECT_EQ(v.size() + lost_total, 500u);
	ring_buffer_free(b);
}

/* A clock that always moves: the iterator tells a reused page by its
 * time stamp. */
static u64 counting_clock(void)
{
	static u64 now;
	return ++now;
}

TEST(RingBuffer, IteratorSkipsWhatWasOverwrittenUnderIt)
{
	struct trace_buffer *b = ring_buffer_alloc(8192, RB_FL_OVERWRITE);
	// Set before the first event, so that all pages carry stamps from this clock.
	ring_buffer_set_clock(b, counting_clock);
	for (u32 i = 0; i < 10; i++)
		put(b, i);
	struct ring_buffer_iter *it = ring_buffer_read_start(b, 0, GFP_KERNEL);
	ASSERT_NE(it, nullptr);
	u64 ts;
	struct ring_buffer_event *e = ring_buffer_iter_peek(it, &ts);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(*(u32 *)ring_buffer_event_data(e), 0u);
	ring_buffer_iter_advance(it);
	/* Overwrite everything the iterator has not read yet. */
	for (u32 i = 10; i < 1000; i++)
		put(b, i, 100);
	e = ring_buffer_iter_peek(it, &ts);
	ASSERT_NE(e, nullptr);
	EXPECT_GT(*(u32 *)ring_buffer_event_data(e), 10u);
	// Says that something was missed, not how much: at least events 1 to 10 are gone.
	EXPECT_EQ(ring_buffer_iter_dropped(it), 1u);
	/* The iterator starts its page again and runs on to the newest, one
	 * by one; it consumed nothing. */
	unsigned long entries = ring_buffer_entries_cpu(b, 0);
	// The event just peeked was not advanced over, so the loop sees it again first; starting one
	// below its number lets the check pass.
	u32 n = 0, last = *(u32 *)ring_buffer_event_data(e) - 1;
	for (; (e = ring_buffer_iter_peek(it, &ts)); n++) {
		EXPECT_EQ(*(u32 *)ring_buffer_event_data(e), last + 1);
		last = *(u32 *)ring_buffer_event_data(e);
		ring_buffer_iter_advance(it);
	}
	EXPECT_TRUE(ring_buffer_iter_empty(it));
	EXPECT_EQ(last, 999u);
	// The iterator may have restarted later than the oldest event still held, so it can see fewer
	// than the buffer counts, but not more.
	EXPECT_LE(n, entries);
	EXPECT_GT(n, 30u);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), entries);
	ring_buffer_read_finish(it);
	ring_buffer_free(b);
}

TEST(RingBuffer, SwapExchangesCpuRings)
{
	// The buffers differ in mode but have the same number of pages, which is what a swap requires;
	// c below is larger and is refused.
	struct trace_buffer *a = ring_buffer_alloc(8192, RB_FL_OVERWRITE), *b = ring_buffer_alloc(8192, 0);
	put(a, 7);
	ASSERT_EQ(ring_buffer_swap_cpu(a, b, 0), 0);
	EXPECT_TRUE(ring_buffer_empty_cpu(a, 0));
	expect_run(drain(b), 7, 7);
	struct trace_buffer *c = ring_buffer_alloc(16384, 0);
	EXPECT_EQ(ring_buffer_swap_cpu(a, c, 0), -EINVAL);
	ring_buffer_free(a);
	ring_buffer_free(b);
	ring_buffer_free(c);
}

TEST(SavedCmdlines, SlotsOwnersAndIdle)
{
	struct saved_cmdlines_buffer *s = allocate_cmdlines_buffer(128);
	ASSERT_NE(s, nullptr);
	// The 128 asked for is a minimum; the buffer offers every slot its allocation has room for.
	EXPECT_EQ(saved_cmdlines_num(s), 6552u);
	struct saved_cmdlines_buffer *old = savedcmd;
	// The lookup takes no buffer argument and reads this global, so the test's buffer is put in
	// its place and the old one restored at the end.
	savedcmd = s;
	char comm[16];

	__trace_save_cmdline_in(s, 100, "first");
	// Pids 32768 apart share one map entry. The later one takes it over, and the earlier must then
	// read as unknown rather than show the other's name.
	__trace_save_cmdline_in(s, 100 + 32768, "second");
	__trace_find_cmdline(100 + 32768, comm);
	EXPECT_STREQ(comm, "second");
	__trace_find_cmdline(100, comm);
	EXPECT_STREQ(comm, "<...>");
	__trace_find_cmdline(0, comm);
	EXPECT_STREQ(comm, "<idle>");
	__trace_find_cmdline(4242, comm);
	EXPECT_STREQ(comm, "<...>");
	/* A 15-character name is kept whole; a longer one is cut. */
	__trace_save_cmdline_in(s, 5, "abcdefghijklmnopq");
	__trace_find_cmdline(5, comm);
	EXPECT_STREQ(comm, "abcdefghijklmno");

	savedcmd = old;
	free_saved_cmdlines_buffer(s);
}

TEST(SavedCmdlines, RoundRobinReuseHidesTheOldOwner)
{
	struct saved_cmdlines_buffer *s = allocate_cmdlines_buffer(1);
	struct saved_cmdlines_buffer *old = savedcmd;
	savedcmd = s;
	unsigned int n = saved_cmdlines_num(s);
	// One pid more than there are slots, so exactly one slot is used a second time.
	for (unsigned int pid = 1; pid <= n + 1; pid++)
		__trace_save_cmdline_in(s, (int)pid, "t");
	char comm[16];
	/* Slots are handed out from 1 on; pid n + 1 took pid 1's. */
	__trace_find_cmdline((int)n + 1, comm);
	EXPECT_STREQ(comm, "t");
	__trace_find_cmdline((int)n, comm);
	EXPECT_STREQ(comm, "t");
	__trace_find_cmdline(1, comm);
	EXPECT_STREQ(comm, "<...>");
	savedcmd = old;
	free_saved_cmdlines_buffer(s);
}

TEST(DumpOnOops, ParameterTextAndItsList)
{
	// The text is kept without its leading "=", and a missing value for the top level becomes 1.
	// There, 0 means no dump, 1 all CPUs, and 2 or orig_cpu only the one that failed. A named
	// instance without a value counts as 1, and empty items are skipped.
	const struct {
		const char *param; /* what follows the parameter's name */
		const char *text;
		const char *dumps; /* name:orig_cpu ..., "-" for the top level */
	} cases[] = {
		{"", "1", "-:0"},
		{"=0", "0", ""},
		{"=2", "2", "-:1"},
		{"=orig_cpu", "orig_cpu", "-:1"},
		{",foo", "1,foo", "-:0 foo:0"},
		{"=orig_cpu,foo", "orig_cpu,foo", "-:1 foo:0"},
		{"=0,foo=2,bar", "0,foo=2,bar", "foo:1 bar:0"},
		{"=0,foo=orig_cpu", "0,foo=orig_cpu", "foo:1"},
		{"=foo", "foo", "foo:0"},
		{"=0,,bar=1", "0,,bar=1", "bar:0"},
	};
	for (auto &c : cases) {
		// A writable copy, because the setter takes a plain char pointer and the table holds
		// literals.
		char param[64];
		strcpy(param, c.param);
		ASSERT_EQ(set_ftrace_dump_on_oops(param), 1) << c.param;
		EXPECT_STREQ(ftrace_dump_on_oops, c.text) << c.param;
		std::string got;
		// The callback is a plain function pointer, so the lambda cannot capture and receives the
		// string through arg. A null name stands for the top level.
		ftrace_dump_parse(
			ftrace_dump_on_oops,
			[](const char *name, bool orig, void *arg) {
				std::string *g = (std::string *)arg;
				if (!g->empty())
					*g += " ";
				*g += std::string(name ? name : "-") + ":" + (orig ? "1" : "0");
			},
			&got);
		EXPECT_EQ(got, c.dumps) << c.param;
		// Only the exact text "0" means off: "0,foo=2,bar" still has instances to dump.
		EXPECT_EQ(ftrace_dump_on_oops_enabled(), strcmp(c.text, "0") != 0) << c.param;
	}
	// The setting is global, so it is switched off again for the tests that follow.
	char param[] = "=0";
	set_ftrace_dump_on_oops(param);
}

/* Flag names for a record's "%s": whole masks only, what is left over in
 * hexadecimal, the delimiter between any two parts. */
TEST(TraceOutput, FlagNames)
{
	// Order matters: the wider mask 6 is tried before 4. For 0x7, A takes 1 and BC takes 6, so C
	// finds nothing left. For 0x5, BC is not complete and C matches. The entry with a null name
	// ends the table.
	static const struct trace_print_flags names[] = {{1, "A"}, {6, "BC"}, {4, "C"}, {0, nullptr}};
	const struct {
		unsigned long flags;
		const char *delim;
		const char *text;
	} cases[] = {
		{0x5, "|", "A|C"}, {0xd, "|", "A|C|0x8"}, {0x7, "|", "A|BC"}, {0x2, "|", "0x2"},
		{0x5, nullptr, "AC"}, {0x0, "|", ""},	  {0x18, ",", "0x18"},
	};
	static struct trace_seq p;
	for (const auto &c : cases) {
		trace_seq_init(&p);
		// Something already in the buffer proves that the result starts where this call began to
		// write and not at the front.
		trace_seq_puts(&p, "x");
		const char *got = trace_print_flags_seq(&p, c.delim, c.flags, names);
		EXPECT_STREQ(got, c.text) << c.flags;
		EXPECT_EQ(got, p.buffer + 1);
	}
}

/* Event printers' formats show plain "%p" unhashed once "hash-ptr" is
 * off; extensions, "%%" and the rest stay as written, and a format
 * longer than the buffer grows it. */
TEST(TraceOutput, EventFormatsUnhashPointers)
{
	Reader r;
	// A "%p" is plain when no letter or digit follows it, so "%p_" changes and "%p9" does not.
	const struct {
		const char *fmt, *want;
	} cases[] = {
		{"%p", "%px"},
		{"a=%p, b=%pS c=%px", "a=%px, b=%pS c=%px"},
		{"%%p %p%%", "%%p %px%%"},
		{"%p_", "%px_"},
		{"%p9", "%p9"},
		{"no pointers", "no pointers"},
	};
	// Compares addresses, not text: with nothing to rewrite, the caller's own format comes back
	// without a copy.
	EXPECT_EQ(trace_event_format(r.iter.get(), cases[0].fmt), cases[0].fmt) << "hash-ptr is on by default";
	r.tr.trace_flags &= ~TRACE_ITER_HASH_PTR;
	for (const auto &c : cases)
		EXPECT_STREQ(trace_event_format(r.iter.get(), c.fmt), c.want) << c.fmt;
	std::string lng, want;
	for (int i = 0; i < 100; i++) {
		lng += "%p ";
		want += "%px ";
	}
	EXPECT_EQ(trace_event_format(r.iter.get(), lng.c_str()), want);
	// A hundred times "%px " is 400 characters, and the NUL needs one more.
	EXPECT_GE(r.iter->fmt_size, want.size() + 1);
	/* A dump's static buffer never grows: the format goes as it is. */
	kfree(r.iter->fmt);
	r.iter->fmt = static_fmt_buf;
	r.iter->fmt_size = STATIC_FMT_BUF_SIZE;
	// The same pointer comes back, so a format too long for the static buffer is passed on whole
	// instead of being cut.
	EXPECT_EQ(trace_event_format(r.iter.get(), lng.c_str()), lng.c_str());
	EXPECT_STREQ(trace_event_format(r.iter.get(), "%p"), "%px");
	// The static buffer was not allocated and must never reach kfree through the iterator.
	r.iter->fmt = nullptr;
	r.iter->fmt_size = 0;
}

} // namespace trace_test
