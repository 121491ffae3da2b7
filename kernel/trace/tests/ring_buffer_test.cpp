// The lock-free ring buffer against a model: writers interrupted by
// writers of higher contexts (from inside the clock read, which lands
// between a writer's stamp reads and its reservation, and between
// reservation and commit), time extensions and absolute stamps, lost and
// dropped events counted exactly, resizing while writing, sub-buffer
// orders, the binary page format read back through whole-page reads, and
// buffers laid out in a persistent range that a later boot takes up.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/ring_buffer.h>
#include <korvu/string.h>
#include <korvu/trace_seq.h>

#include <host/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ring_buffer_test {

/* ---- A small reader of the page format ---- */

struct RawEvent {
	u64 ts;
	unsigned int index; /* offset of the event's header in the data */
	unsigned int len;   /* payload area */
	const unsigned char *data;
};

struct RawPage {
	u64 time_stamp;
	unsigned long size;
	bool missed;
	bool stored;
	unsigned long missed_count;
	std::vector<RawEvent> events;
	std::vector<unsigned int> paddings; /* offsets of paddings with a length */
	std::vector<unsigned int> extends, stamps;
	bool ok = true;
};

static u32 word(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static u64 qword(const unsigned char *p) { return word(p) | (u64)word(p + 4) << 32; }

static RawPage parse_page(const void *page, unsigned long capacity)
{
	const unsigned char *p = (const unsigned char *)page, *data = p + 16;
	RawPage r;
	r.time_stamp = qword(p);
	u64 commit = qword(p + 8);
	r.size = commit & ((1UL << 30) - 1);
	r.missed = commit & (1UL << 31);
	r.stored = commit & (1UL << 30);
	if (r.stored)
		r.missed_count = qword(data + r.size);
	u64 ts = r.time_stamp;
	for (unsigned long i = 0; i < r.size;) {
		u32 w = word(data + i);
		unsigned int type = w & 31, delta = w >> 5;
		if (type == 29) {
			if (!delta)
				break;
			r.paddings.push_back((unsigned int)i);
			ts += delta;
			i += word(data + i + 4) + 4;
		} else if (type == 30) {
			r.extends.push_back((unsigned int)i);
			ts += ((u64)word(data + i + 4) << 27) | delta;
			i += 8;
		} else if (type == 31) {
			r.stamps.push_back((unsigned int)i);
			ts = ((u64)word(data + i + 4) << 27) | delta;
			i += 8;
		} else {
			ts += delta;
			unsigned int len = type ? type * 4 : word(data + i + 4) - 4;
			const unsigned char *payload = data + i + (type ? 4 : 8);
			r.events.push_back({ts, (unsigned int)i, len, payload});
			i += (type ? 4 : 8) + len;
		}
		if (i > capacity)
			r.ok = false;
	}
	return r;
}

/* ---- The model's clock and interrupts ---- */

static u64 fake_now = 1000;
static u64 last_clock;
static unsigned long clock_calls;
static void (*clock_hook)(void);

static u64 fake_clock(void)
{
	u64 t = fake_now;
	last_clock = t;
	clock_calls++;
	if (clock_hook) {
		void (*h)(void) = clock_hook;
		clock_hook = nullptr;
		h();
	}
	return t;
}

struct Rec {
	u32 seq;
	u32 magic;
	u64 expect_ts; /* the clock value this event must carry, 0 if nested */
};

struct Model {
	struct trace_buffer *b;
	std::mt19937 rng;
	u32 next_seq = 0;
	unsigned long attempts = 0, refused = 0, interrupts = 0;
	int depth = 0;
	int irq_rate; /* one in irq_rate writes is interrupted (0: never) */
	/* Reading back. */
	long last_seq = -1;
	u64 last_ts = 0;
	unsigned long read = 0, lost = 0, exact = 0;

	Model(struct trace_buffer *buf, unsigned seed, int rate) : b(buf), rng(seed), irq_rate(rate)
	{
		ring_buffer_set_clock(b, fake_clock);
	}

	void advance_clock()
	{
		/* Mostly small steps; now and then one too large for a delta. */
		if (rng() % 40 == 0)
			fake_now += (1ULL << 27) + rng() % (1U << 30);
		else
			fake_now += 1 + rng() % 2000;
	}

	bool irq_now() { return irq_rate && depth < 3 && rng() % (unsigned)irq_rate == 0; }

	/* Raises the context above the current one and writes from there. */
	void interrupt()
	{
		unsigned long pc = preempt_count();
		unsigned long offset;
		if (pc & NMI_MASK)
			return;
		if (pc & HARDIRQ_MASK)
			offset = NMI_OFFSET;
		else if (pc & SOFTIRQ_OFFSET)
			offset = rng() % 2 ? HARDIRQ_OFFSET : NMI_OFFSET;
		else
			offset = (unsigned long[]){SOFTIRQ_OFFSET, HARDIRQ_OFFSET, NMI_OFFSET}[rng() % 3];
		interrupts++;
		preempt_count_add((int)offset);
		depth++;
		for (unsigned n = 1 + rng() % 2; n; n--)
			write_one();
		depth--;
		preempt_count_sub((int)offset);
	}

	static Model *self;
	static void hook() { self->interrupt(); }

	void write_one()
	{
		attempts++;
		advance_clock();
		unsigned long calls = clock_calls, irqs = interrupts;
		if (irq_now()) {
			self = this;
			clock_hook = hook;
		}
		struct ring_buffer_event *e = ring_buffer_lock_reserve(b, sizeof(Rec));
		clock_hook = nullptr;
		if (!e) {
			refused++;
			return;
		}
		Rec r = {next_seq++, 0x5eed, interrupts == irqs && clock_calls > calls ? last_clock : 0};
		memcpy(ring_buffer_event_data(e), &r, sizeof(r));
		if (irq_now())
			interrupt();
		ring_buffer_unlock_commit(b);
	}

	/* One consumed event against the model. */
	void check(struct ring_buffer_event *e, u64 ts, unsigned long lost_events)
	{
		Rec r;
		ASSERT_EQ(ring_buffer_event_length(e), sizeof(Rec));
		memcpy(&r, ring_buffer_event_data(e), sizeof(r));
		ASSERT_EQ(r.magic, 0x5eedu);
		ASSERT_GT((long)r.seq, last_seq);
		/* Every missing sequence number was reported lost, where it went. */
		ASSERT_EQ((unsigned long)((long)r.seq - last_seq - 1), lost_events) << "seq " << r.seq;
		lost += lost_events;
		ASSERT_GE(ts, last_ts) << "seq " << r.seq;
		if (r.expect_ts) {
			ASSERT_EQ(ts, r.expect_ts) << "seq " << r.seq;
			exact++;
		}
		last_seq = r.seq;
		last_ts = ts;
		read++;
	}

	void consume(unsigned long max)
	{
		u64 ts;
		unsigned long lost_events;
		struct ring_buffer_event *e;
		while (max-- && (e = ring_buffer_consume(b, 0, &ts, &lost_events))) {
			check(e, ts, lost_events);
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}

	/* Everything written is read, overwritten or refused. */
	void expect_accounted()
	{
		/* A fault the buffer warned about switches recording off, and the
		 * refusals after it are counted nowhere. */
		EXPECT_TRUE(ring_buffer_record_is_on(b));
		consume(~0UL);
		EXPECT_TRUE(ring_buffer_empty_cpu(b, 0));
		EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 0u);
		EXPECT_EQ(attempts, next_seq + refused);
		EXPECT_EQ(read + lost, (unsigned long)next_seq);
		EXPECT_EQ(ring_buffer_overrun_cpu(b, 0), lost);
		EXPECT_EQ(ring_buffer_read_events_cpu(b, 0), read);
		EXPECT_EQ(refused, ring_buffer_dropped_events_cpu(b, 0) + ring_buffer_commit_overrun_cpu(b, 0));
	}
};
Model *Model::self;

struct OnCpu0 {
	OnCpu0() { EXPECT_EQ(preempt_count(), 0); }
	~OnCpu0() { EXPECT_EQ(preempt_count(), 0); }
};

TEST(RingBufferModel, NestedWritersAgainstTheModel)
{
	const struct {
		unsigned int flags;
		unsigned long size;
		int irq_rate;
		int read_rate; /* consume a few events one write in read_rate */
	} cases[] = {
		{RB_FL_OVERWRITE, 8192, 4, 0},	   {RB_FL_OVERWRITE, 8192, 4, 30}, {RB_FL_OVERWRITE, 40000, 3, 7},
		{0, 8192, 4, 0},		   {0, 20000, 4, 20},		   {RB_FL_OVERWRITE, 8192, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << c.flags << " size " << c.size << " irq " << c.irq_rate
						<< " read " << c.read_rate);
		OnCpu0 cpu;
		struct trace_buffer *b = ring_buffer_alloc(c.size, c.flags);
		ASSERT_NE(b, nullptr);
		Model m(b, 1234 + c.size + c.flags, c.irq_rate);
		for (int i = 0; i < 20000; i++) {
			m.write_one();
			if (c.read_rate && m.rng() % (unsigned)c.read_rate == 0)
				m.consume(1 + m.rng() % 8);
			ASSERT_FALSE(::testing::Test::HasFatalFailure());
		}
		if (!(c.flags & RB_FL_OVERWRITE)) {
			EXPECT_GT(m.refused, 0u);
			EXPECT_EQ(ring_buffer_overrun_cpu(b, 0), 0u);
		} else {
			EXPECT_GT(ring_buffer_overrun_cpu(b, 0), 0u);
		}
		if (c.irq_rate)
			EXPECT_GT(m.interrupts, 1000u);
		m.expect_accounted();
		EXPECT_GT(m.exact, m.read / 2);
		ring_buffer_free(b);
	}
}

/* A reader on another thread swaps pages while the writer moves the
 * head over them. */
TEST(RingBufferModel, ConcurrentReaderLosesNothingSilently)
{
	OnCpu0 cpu;
	struct trace_buffer *b = ring_buffer_alloc(3 * 4080, RB_FL_OVERWRITE);
	ASSERT_NE(b, nullptr);
	Model m(b, 99, 5);
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		for (unsigned long n = 0; !stop.load(); n++) {
			/* Now and then fall behind, so the writer overwrites. */
			if (n % 20000 == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			m.consume(1 + m.read % 5);
			if (::testing::Test::HasFatalFailure())
				return;
		}
	});
	/* Write until the reader has taken a good many events. */
	for (int i = 0; i < 5000000 && __atomic_load_n(&m.read, __ATOMIC_RELAXED) < 50000 &&
			!::testing::Test::HasFatalFailure();
	     i++)
		m.write_one();
	stop = true;
	reader.join();
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	m.expect_accounted();
	EXPECT_GT(m.lost, 0u);
	EXPECT_GE(m.read, 50000u);
	ring_buffer_free(b);
}

TEST(RingBufferModel, ResizingWhileWriting)
{
	OnCpu0 cpu;
	struct trace_buffer *b = ring_buffer_alloc(8192, RB_FL_OVERWRITE);
	ASSERT_NE(b, nullptr);
	Model m(b, 7, 6);
	unsigned long sizes_seen = 0;
	for (int i = 0; i < 30000; i++) {
		m.write_one();
		if (m.rng() % 500 == 0) {
			unsigned long pages = 2 + m.rng() % 12;
			ASSERT_EQ(ring_buffer_resize(b, pages * 4080, RING_BUFFER_ALL_CPUS), 0);
			ASSERT_EQ(ring_buffer_size(b, 0), pages * 4080);
			sizes_seen |= 1UL << pages;
		}
		if (m.rng() % 40 == 0)
			m.consume(m.rng() % 20);
		ASSERT_FALSE(::testing::Test::HasFatalFailure());
	}
	EXPECT_GT(__builtin_popcountl(sizes_seen), 5);
	m.expect_accounted();
	ring_buffer_free(b);
}

/* Growing links pages in while another thread writes. */
TEST(RingBufferModel, GrowingUnderAWriterThread)
{
	OnCpu0 cpu;
	struct trace_buffer *b = ring_buffer_alloc(8192, RB_FL_OVERWRITE);
	ASSERT_NE(b, nullptr);
	Model m(b, 3, 0);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		while (!stop.load())
			m.write_one();
	});
	for (unsigned long pages = 3; pages < 40; pages++)
		ASSERT_EQ(ring_buffer_resize(b, pages * 4080, 0), 0);
	stop = true;
	writer.join();
	EXPECT_EQ(ring_buffer_size(b, 0), 39u * 4080);
	m.expect_accounted();
	ring_buffer_free(b);
}

TEST(RingBufferModel, SubBufferOrders)
{
	OnCpu0 cpu;
	struct trace_buffer *b = ring_buffer_alloc(5 * 4080, RB_FL_OVERWRITE);
	ASSERT_NE(b, nullptr);
	for (int order : {1, 3, 8, 0}) {
		SCOPED_TRACE(order);
		ASSERT_EQ(ring_buffer_subbuf_order_set(b, order), 0);
		EXPECT_EQ(ring_buffer_subbuf_order_get(b), order);
		unsigned long subbuf = (4096UL << order) - 16;
		EXPECT_EQ(ring_buffer_subbuf_size_get(b), (int)(4096 << order));
		EXPECT_GE(ring_buffer_size(b, 0), 5u * 4080);
		EXPECT_EQ(ring_buffer_size(b, 0) % subbuf, 0u);
		EXPECT_TRUE(ring_buffer_empty(b));
		/* The largest event fits an empty sub-buffer; one byte more not. */
		EXPECT_EQ(ring_buffer_max_event_size(b), subbuf - 8);
		std::vector<unsigned char> big(subbuf - 8, 0xab);
		EXPECT_EQ(ring_buffer_write(b, big.size() + 1, big.data()), -EBUSY);
		ASSERT_EQ(ring_buffer_write(b, big.size(), big.data()), 0);
		struct ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(ring_buffer_event_length(e), big.size());
		EXPECT_EQ(memcmp(ring_buffer_event_data(e), big.data(), big.size()), 0);
		ring_buffer_reset(b);
		EXPECT_EQ(ring_buffer_read_events_cpu(b, 0), 0u);
		Model m(b, (unsigned)order, 4);
		/* Enough to go round the ring at every order. */
		for (unsigned long i = 0; i < ring_buffer_size(b, 0) / 20 + 5000; i++)
			m.write_one();
		m.expect_accounted();
		EXPECT_GT(m.lost, 0u);
		ring_buffer_reset(b);
	}
	EXPECT_EQ(ring_buffer_subbuf_order_set(b, 9), -EINVAL);
	EXPECT_EQ(ring_buffer_subbuf_order_set(b, -1), -EINVAL);
	struct ring_buffer_iter *it = ring_buffer_read_start(b, 0, GFP_KERNEL);
	ASSERT_NE(it, nullptr);
	EXPECT_EQ(ring_buffer_subbuf_order_set(b, 2), -EBUSY);
	EXPECT_EQ(ring_buffer_resize(b, 20 * 4080, RING_BUFFER_ALL_CPUS), -EBUSY);
	ring_buffer_read_finish(it);
	EXPECT_EQ(ring_buffer_subbuf_order_set(b, 2), 0);
	ring_buffer_free(b);
}

/* ---- Format and writer edge cases, read back as raw pages ---- */

struct RawBuffer {
	struct trace_buffer *b;
	struct buffer_data_read_page *page;
	RawBuffer(unsigned long size = 8192, unsigned int flags = RB_FL_OVERWRITE)
	{
		b = ring_buffer_alloc(size, flags);
		ring_buffer_set_clock(b, fake_clock);
		page = ring_buffer_alloc_read_page(b, 0);
	}
	~RawBuffer()
	{
		ring_buffer_free_read_page(b, 0, page);
		ring_buffer_free(b);
	}
	RawPage read(int full = 0, size_t len = 4096)
	{
		RawPage r;
		r.ok = ring_buffer_read_page(b, page, len, 0, full) == 0;
		if (!r.ok)
			return r;
		bool ok = true;
		r = parse_page(ring_buffer_read_page_data(page), 4080);
		r.ok = r.ok && ok;
		return r;
	}
	void put(unsigned long len, u64 at)
	{
		fake_now = at;
		std::vector<unsigned char> d(len, (unsigned char)len);
		ASSERT_EQ(ring_buffer_write(b, len, d.data()), 0);
	}
};

TEST(RingBufferFormat, EventLengthsAndTypes)
{
	const struct {
		unsigned long payload;
		unsigned int reserved;
		unsigned int area; /* payload area the reader sees */
	} cases[] = {{0, 8, 4}, {1, 8, 4}, {4, 8, 4}, {5, 16, 12}, {8, 16, 12}, {12, 16, 12},
		     {13, 20, 16}, {112, 116, 112}, {113, 124, 116}, {200, 208, 200}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.payload);
		OnCpu0 cpu;
		RawBuffer rb;
		rb.put(c.payload, 5000);
		rb.put(4, 5001);
		RawPage p = rb.read();
		ASSERT_TRUE(p.ok);
		ASSERT_EQ(p.events.size(), 2u);
		EXPECT_EQ(p.events[0].index, 0u);
		EXPECT_EQ(p.events[1].index, c.reserved);
		EXPECT_EQ(p.events[0].len, c.area);
		EXPECT_EQ(p.time_stamp, 5000u);
		EXPECT_EQ(p.events[0].ts, 5000u);
		EXPECT_EQ(p.events[1].ts, 5001u);
		EXPECT_EQ(p.size, c.reserved + 8u);
		/* type_len 28 is the last small form; 113 bytes take a length word. */
		u32 hdr = word((const unsigned char *)ring_buffer_read_page_data(rb.page) + 16);
		EXPECT_EQ(hdr & 31, c.payload > 112 ? 0u : (c.reserved - 4) / 4);
	}
}

TEST(RingBufferFormat, TimeExtensionsAndPageCrossing)
{
	OnCpu0 cpu;
	RawBuffer rb(3 * 4080);
	rb.put(16, 1000);
	rb.put(16, 1000 + (1ULL << 27)); /* too far for 27 bits */
	rb.put(16, 1000 + (1ULL << 27) + 5);
	/* Fill the page up to a gap that no 100-byte event fits. */
	u64 t = 1ULL << 28;
	unsigned long used = 20 + 28 + 20;
	while (used + 104 <= 4080) {
		rb.put(100, ++t);
		used += 104;
	}
	rb.put(100, ++t); /* goes to the next page */
	RawPage p = rb.read();
	ASSERT_TRUE(p.ok);
	ASSERT_EQ(p.extends.size(), 1u);
	EXPECT_EQ(p.extends[0], 20u);
	EXPECT_EQ(p.events[1].ts, 1000 + (1ULL << 27));
	EXPECT_EQ(p.events[2].ts, 1000 + (1ULL << 27) + 5);
	/* The handed-out page ends where data ended: no padding in it. */
	EXPECT_EQ(p.size, used);
	EXPECT_TRUE(p.paddings.empty());
	EXPECT_EQ(p.events.back().ts, t - 1);
	RawPage q = rb.read();
	ASSERT_TRUE(q.ok);
	ASSERT_EQ(q.events.size(), 1u);
	EXPECT_EQ(q.events[0].index, 0u);
	EXPECT_EQ(q.time_stamp, t);
	EXPECT_EQ(q.events[0].ts, t);
}

TEST(RingBufferFormat, NullPaddingWhenLessThanEightBytesRemain)
{
	OnCpu0 cpu;
	RawBuffer rb(3 * 4080);
	/* 4076 bytes used leaves 4: too little for a padding with a length. */
	rb.put(4068, 10);
	rb.put(4, 11);
	/* Consume through the event reader: the null padding is skipped. */
	u64 ts;
	ASSERT_NE(ring_buffer_consume(rb.b, 0, &ts, nullptr), nullptr);
	EXPECT_EQ(ts, 10u);
	struct ring_buffer_event *e = ring_buffer_consume(rb.b, 0, &ts, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ts, 11u);
	EXPECT_EQ(ring_buffer_consume(rb.b, 0, &ts, nullptr), nullptr);
}

TEST(RingBufferFormat, DiscardGivesBackOnlyTheLastReservation)
{
	OnCpu0 cpu;
	RawBuffer rb;
	fake_now = 100;
	struct ring_buffer_event *e = ring_buffer_lock_reserve(rb.b, 16);
	ASSERT_NE(e, nullptr);
	ring_buffer_discard_commit(rb.b, e);
	rb.put(16, 101); /* written where the discarded one was */
	rb.put(16, 102);
	fake_now = 103;
	e = ring_buffer_lock_reserve(rb.b, 16);
	ASSERT_NE(e, nullptr);
	/* An interrupt commits after it: the discard leaves a padding. */
	preempt_count_add(HARDIRQ_OFFSET);
	rb.put(16, 104);
	preempt_count_sub(HARDIRQ_OFFSET);
	ring_buffer_discard_commit(rb.b, e);
	rb.put(16, 105);
	/* The last event of a used page discarded: the next carries its
	 * full time, since the stamps no longer say what came before. */
	fake_now = 106;
	e = ring_buffer_lock_reserve(rb.b, 16);
	ASSERT_NE(e, nullptr);
	ring_buffer_discard_commit(rb.b, e);
	rb.put(16, 107);
	EXPECT_EQ(ring_buffer_entries_cpu(rb.b, 0), 5u);
	RawPage p = rb.read();
	ASSERT_TRUE(p.ok);
	ASSERT_EQ(p.events.size(), 5u);
	EXPECT_EQ(p.events[0].index, 0u);
	EXPECT_EQ(p.events[0].ts, 101u);
	ASSERT_EQ(p.paddings.size(), 1u);
	EXPECT_EQ(p.paddings[0], 40u);
	EXPECT_EQ(p.events[2].index, 60u);
	EXPECT_EQ(p.events[2].ts, 104u);
	EXPECT_EQ(p.events[3].ts, 105u);
	ASSERT_EQ(p.stamps.size(), 1u);
	EXPECT_EQ(p.stamps[0], 100u);
	EXPECT_EQ(p.events[4].index, 108u);
	EXPECT_EQ(p.events[4].ts, 107u);
}

TEST(RingBufferFormat, RecursionAndNesting)
{
	OnCpu0 cpu;
	RawBuffer rb;
	struct ring_buffer_event *a = ring_buffer_lock_reserve(rb.b, 8);
	ASSERT_NE(a, nullptr);
	/* Same context: the transition bit allows one more, then none. */
	struct ring_buffer_event *b = ring_buffer_lock_reserve(rb.b, 8);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(ring_buffer_lock_reserve(rb.b, 8), nullptr);
	ring_buffer_nest_start(rb.b);
	struct ring_buffer_event *c = ring_buffer_lock_reserve(rb.b, 8);
	ASSERT_NE(c, nullptr);
	ring_buffer_unlock_commit(rb.b);
	ring_buffer_nest_end(rb.b);
	ring_buffer_unlock_commit(rb.b);
	ring_buffer_unlock_commit(rb.b);
	EXPECT_EQ(ring_buffer_entries_cpu(rb.b, 0), 3u);
	EXPECT_EQ(preempt_count(), 0);
	/* Off and disabled: the count survives the switch. */
	ring_buffer_record_disable(rb.b);
	ring_buffer_record_disable(rb.b);
	ring_buffer_record_off(rb.b);
	ring_buffer_record_on(rb.b);
	EXPECT_FALSE(ring_buffer_record_is_on(rb.b));
	EXPECT_TRUE(ring_buffer_record_is_set_on(rb.b));
	EXPECT_EQ(ring_buffer_write(rb.b, 4, (void *)"abc"), -EBUSY);
	ring_buffer_record_enable(rb.b);
	ring_buffer_record_enable(rb.b);
	EXPECT_TRUE(ring_buffer_record_is_on(rb.b));
	EXPECT_EQ(ring_buffer_write(rb.b, 4, (void *)"abc"), 0);
}

TEST(RingBufferFormat, AbsoluteStampsWhenInterruptedBetweenStamps)
{
	OnCpu0 cpu;
	RawBuffer rb;
	rb.put(16, 50);
	/* The outer writer reads the clock (60); an interrupt writes at 70
	 * and a second one, landing in the outer's second clock read, finds
	 * the stamps apart and writes its full time (80). */
	static RawBuffer *g;
	g = &rb;
	clock_hook = [] {
		preempt_count_add(HARDIRQ_OFFSET);
		fake_now = 70;
		std::vector<unsigned char> d(16);
		ring_buffer_write(g->b, 16, d.data());
		preempt_count_sub(HARDIRQ_OFFSET);
		fake_now = 75;
		clock_hook = [] {
			preempt_count_add(NMI_OFFSET);
			fake_now = 80;
			std::vector<unsigned char> d(16);
			ring_buffer_write(g->b, 16, d.data());
			preempt_count_sub(NMI_OFFSET);
			fake_now = 90;
		};
	};
	rb.put(16, 60);
	RawPage p = rb.read();
	ASSERT_TRUE(p.ok);
	ASSERT_EQ(p.events.size(), 4u);
	EXPECT_EQ(p.events[1].ts, 70u);
	/* The interrupted event lies after the first interrupt's and, the
	 * page having moved again under its second clock read, takes that
	 * event's time; the second interrupt's stands behind a full stamp. */
	EXPECT_EQ(p.events[2].index, 40u);
	EXPECT_EQ(p.events[2].ts, 70u);
	ASSERT_EQ(p.stamps.size(), 1u);
	EXPECT_EQ(p.stamps[0], 60u);
	EXPECT_EQ(p.events[3].ts, 80u);
	for (size_t i = 1; i < p.events.size(); i++)
		EXPECT_GE(p.events[i].ts, p.events[i - 1].ts);
}

TEST(RingBufferPages, SwapCopyAndLostMarks)
{
	OnCpu0 cpu;
	RawBuffer rb(3 * 4080);
	/* The writer is still on the only page: full reads refuse. */
	rb.put(16, 1);
	EXPECT_FALSE(rb.read(1).ok);
	/* A partial read copies what fits. */
	RawPage p = rb.read(0, 16 + 20);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.events.size(), 1u);
	/* Overwrite everything several times over. */
	for (int i = 0; i < 2000; i++)
		rb.put(60, 10 + i);
	unsigned long overrun = ring_buffer_overrun_cpu(rb.b, 0);
	ASSERT_GT(overrun, 0u);
	/* First the rest of the page the reader held: the writer left it
	 * and nothing on it was lost. */
	p = rb.read();
	ASSERT_TRUE(p.ok);
	EXPECT_FALSE(p.missed);
	EXPECT_EQ(p.events.size(), 63u);
	unsigned long kept = p.events.size();
	p = rb.read();
	ASSERT_TRUE(p.ok);
	/* 63 events of 64 bytes leave 48: the count is stored after them. */
	EXPECT_TRUE(p.missed);
	ASSERT_TRUE(p.stored);
	EXPECT_EQ(p.missed_count, overrun);
	EXPECT_EQ(p.size, 63u * 64);
	unsigned char *raw = (unsigned char *)ring_buffer_read_page_data(rb.page);
	EXPECT_EQ(qword(raw + 8) >> 32, 0xffffffffu);
	for (unsigned long i = p.size + 8; i < 4080; i++)
		ASSERT_EQ(raw[16 + i], 0) << i;
	kept += p.events.size();
	while ((p = rb.read()).ok) {
		EXPECT_FALSE(p.missed);
		kept += p.events.size();
	}
	EXPECT_EQ(kept + overrun, 2000u);
	/* Pages filled exactly: the flag without the count. */
	RawBuffer rb2(3 * 4080);
	for (int i = 0; i < 10; i++)
		rb2.put(4072, 9000 + i);
	RawPage q = rb2.read();
	ASSERT_TRUE(q.ok);
	EXPECT_TRUE(q.missed);
	EXPECT_FALSE(q.stored);
	EXPECT_EQ(q.size, 4080u);
	ASSERT_EQ(q.events.size(), 1u);
	EXPECT_EQ(q.events[0].len, 4072u);
	EXPECT_EQ(q.events[0].ts, 9007u);
}

TEST(RingBufferPages, HeaderTexts)
{
	struct trace_buffer *b = ring_buffer_alloc(8192, 0);
	static struct trace_seq s;
	trace_seq_init(&s);
	ASSERT_EQ(ring_buffer_print_entry_header(&s), 1);
	std::string text(s.buffer, trace_seq_used(&s));
	EXPECT_EQ(text, "# compressed entry header\n\ttype_len    :    5 bits\n\ttime_delta  :   27 bits\n"
			"\tarray       :   32 bits\n\n\tpadding     : type == 29\n\ttime_extend : type == 30\n"
			"\ttime_stamp : type == 31\n\tdata max type_len  == 28\n");
	trace_seq_init(&s);
	ASSERT_EQ(ring_buffer_subbuf_order_set(b, 1), 0);
	ASSERT_EQ(ring_buffer_print_page_header(b, &s), 1);
	text.assign(s.buffer, trace_seq_used(&s));
	EXPECT_NE(text.find("\tfield: char data;\toffset:16;\tsize:8176;\tsigned:0;\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"), std::string::npos);
	ring_buffer_free(b);
}

/* ---- Persistent ranges ---- */

/* A range is shared out among the possible CPUs: a machine of four keeps
 * the host's ranges small. */
struct FourCpus {
	unsigned int saved = nr_cpu_ids;
	FourCpus() { nr_cpu_ids = 4; }
	~FourCpus() { nr_cpu_ids = saved; }
};

/* Page-aligned memory that outlives the buffers laid out in it, as a
 * reserved range outlives a warm reboot. It starts as garbage. */
struct Range {
	FourCpus cpus;
	size_t size;
	unsigned char *mem;
	explicit Range(size_t sz) : size(sz), mem((unsigned char *)std::aligned_alloc(4096, sz)) { memset(mem, 0xa5, sz); }
	~Range() { std::free(mem); }
	struct trace_buffer *boot(size_t len = 0)
	{
		struct trace_buffer *b =
			__ring_buffer_alloc_range(0, RB_FL_OVERWRITE, 0, (unsigned long)mem, len ? len : size, nullptr);
		if (b)
			ring_buffer_set_clock(b, fake_clock);
		return b;
	}
	/* CPU 0's record: 56 bytes, then its id table; with few sub-buffers
	 * the table ends in the first page and the sub-buffers follow it. */
	int *ids() { return (int *)(mem + 56); }
	unsigned char *subbuf(int slot) { return mem + 4096 * (1 + slot); }
};

static void put_seq(struct trace_buffer *b, u32 seq)
{
	u32 d[15] = {seq};
	fake_now += 10;
	ASSERT_EQ(ring_buffer_write(b, sizeof(d), d), 0);
}

/* Consumes CPU 0's events: their sequence numbers. */
static std::vector<u32> drain(struct trace_buffer *b)
{
	std::vector<u32> seqs;
	while (struct ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr))
		seqs.push_back(*(u32 *)ring_buffer_event_data(e));
	return seqs;
}

TEST(RingBufferRange, SizedFromTheRange)
{
	/* A page for the record, then three sub-buffers, per CPU. */
	const size_t exact = 4 * 4096 * 4;
	Range r(exact);
	struct trace_buffer *b = r.boot();
	ASSERT_NE(b, nullptr);
	/* The reader's sub-buffer is not counted in the ring's size. */
	EXPECT_EQ(ring_buffer_size(b, 0), 2 * 4080ul);
	/* Its layout is fixed. */
	EXPECT_EQ(ring_buffer_resize(b, 8 * 4080, RING_BUFFER_ALL_CPUS), -EBUSY);
	EXPECT_EQ(ring_buffer_subbuf_order_set(b, 1), -EBUSY);
	ring_buffer_free(b);
	EXPECT_EQ(r.boot(exact - 1), nullptr);
	struct trace_buffer *small = ring_buffer_alloc(1, 0);
	ASSERT_NE(small, nullptr);
	EXPECT_EQ(ring_buffer_size(small, 0), 2 * 4080ul);
	ring_buffer_free(small);
}

TEST(RingBufferRange, ANextBootReadsThePreviousTrace)
{
	OnCpu0 cpu;
	Range r(32 * 4096 * 4);
	LogCapture log;
	struct trace_buffer *b = r.boot();
	ASSERT_NE(b, nullptr);
	EXPECT_NE(log.text().find("Ring buffer boot meta[0] mismatch of magic or struct size\n"), std::string::npos)
		<< log.text();
	/* Overwrite the ring a few times, read some (the reader swaps pages
	 * out of the ring and the record follows), write on. */
	u32 seq = 0;
	for (; seq < 3000; seq++)
		put_seq(b, seq);
	for (int i = 0; i < 150; i++)
		ASSERT_NE(ring_buffer_consume(b, 0, nullptr, nullptr), nullptr);
	for (; seq < 4000; seq++)
		put_seq(b, seq);
	/* What a reader would still get, read without consuming. */
	std::vector<u32> unread;
	struct ring_buffer_iter *it = ring_buffer_read_start(b, 0, GFP_KERNEL);
	ASSERT_NE(it, nullptr);
	for (struct ring_buffer_event *e; (e = ring_buffer_iter_peek(it, nullptr)); ring_buffer_iter_advance(it))
		unread.push_back(*(u32 *)ring_buffer_event_data(e));
	ring_buffer_read_finish(it);
	ASSERT_EQ(unread.size(), ring_buffer_entries_cpu(b, 0));
	ASSERT_GT(unread.size(), 1000ul);
	ASSERT_EQ(unread.back(), seq - 1);
	ring_buffer_free(b);

	log.clear();
	b = r.boot();
	ASSERT_NE(b, nullptr);
	EXPECT_NE(log.text().find("Ring buffer meta [0] is from previous boot!\n"), std::string::npos) << log.text();
	/* The same kernel: no address moved. */
	unsigned long text, data;
	EXPECT_FALSE(ring_buffer_last_boot_delta(b, &text, &data));
	/* Every unread event is back, in order, and writing goes on after
	 * them. The reader's place inside its page is not kept, so events
	 * already read on that page come again in front. */
	unsigned long entries = ring_buffer_entries_cpu(b, 0);
	ASSERT_GE(entries, unread.size());
	put_seq(b, 9000);
	std::vector<u32> got = drain(b);
	ASSERT_EQ(got.size(), entries + 1);
	EXPECT_EQ(got.back(), 9000u);
	got.pop_back();
	ASSERT_GE(got.size(), unread.size());
	EXPECT_TRUE(std::equal(unread.begin(), unread.end(), got.end() - (long)unread.size()));
	EXPECT_LE(got.size() - unread.size(), 4080u / 64);
	EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
	ring_buffer_free(b);

	/* Read to the end, the next boot finds nothing unread on the ring. */
	b = r.boot();
	ASSERT_NE(b, nullptr);
	std::vector<u32> again = drain(b);
	EXPECT_LE(again.size(), 4080u / 64) << "at most the reader's last page";
	ring_buffer_free(b);
}

TEST(RingBufferRange, AnUnsoundRecordStartsEmpty)
{
	OnCpu0 cpu;
	const size_t size = 16 * 4096 * 4;
	const struct {
		const char *what;
		void (*spoil)(Range &r);
		size_t len; /* 0: the whole range */
		const char *message;
	} cases[] = {
		{"another size", [](Range &) {}, size - 4 * 4096 * 4,
		 "Ring buffer boot meta [0] mismatch of subbuf_size/nr_pages\n"},
		{"a slot named twice", [](Range &r) { r.ids()[2] = r.ids()[1]; }, 0,
		 "Ring buffer boot meta [0] array has duplicates\n"},
		{"a slot outside", [](Range &r) { r.ids()[3] = 99; }, 0, "Ring buffer boot meta [0] array out of range\n"},
		{"a commit past the page", [](Range &r) { *(u32 *)(r.subbuf(4) + 8) = 5000; }, 0,
		 "Ring buffer boot meta [0] buffer invalid commit\n"},
		/* An event whose length runs past the committed data. */
		{"an event too long",
		 [](Range &r) {
			 for (int slot = 0; slot < 15; slot++) {
				 u32 *ev = (u32 *)(r.subbuf(slot) + 16);
				 ev[0] = 0;
				 ev[1] = 4070;
			 }
		 },
		 0, "Ring buffer meta [0] invalid buffer page\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Range r(size);
		struct trace_buffer *b = r.boot();
		ASSERT_NE(b, nullptr);
		for (u32 seq = 0; seq < 300; seq++)
			put_seq(b, seq);
		ring_buffer_free(b);
		c.spoil(r);
		LogCapture log;
		b = r.boot(c.len);
		ASSERT_NE(b, nullptr);
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		EXPECT_EQ(log.text().find("is from previous boot"), std::string::npos);
		EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 0ul);
		/* The emptied ring works as a new one. */
		put_seq(b, 77);
		std::vector<u32> got = drain(b);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], 77u);
		ring_buffer_free(b);
	}
}

TEST(RingBufferRange, APanicFreezesTheTrace)
{
	OnCpu0 cpu;
	Range r(8 * 4096 * 4);
	struct trace_buffer *b = r.boot();
	ASSERT_NE(b, nullptr);
	struct trace_buffer *plain = ring_buffer_alloc(8192, 0);
	put_seq(b, 1);
	atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
	EXPECT_FALSE(ring_buffer_record_is_set_on(b));
	EXPECT_TRUE(ring_buffer_record_is_set_on(plain));
	EXPECT_NE(ring_buffer_write(b, 4, (void *)"abc"), 0);
	ring_buffer_free(plain);
	ring_buffer_free(b);
}

} // namespace ring_buffer_test
