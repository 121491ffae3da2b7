// The trace text buffer's all-or-nothing appends, and the trace clocks.
#include <korvu/trace_clock.h>
#include <korvu/trace_seq.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trace_seq_test {

static std::string text(struct trace_seq *s) { return std::string(s->buffer, trace_seq_used(s)); }

TEST(TraceSeq, AppendsAreWholeOrNothing)
{
	/* Never initialised: all zero is a valid empty buffer. */
	auto s = std::make_unique<struct trace_seq>();
	memset(s.get(), 0, sizeof(*s));
	trace_seq_puts(s.get(), "ab");
	EXPECT_EQ(text(s.get()), "ab");

	/* Raw appends may fill it exactly; one byte more sets full for good. */
	trace_seq_init(s.get());
	std::vector<char> fill(TRACE_SEQ_BUFFER_SIZE, 'x');
	trace_seq_putmem(s.get(), fill.data(), (unsigned)fill.size());
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE);
	EXPECT_FALSE(trace_seq_has_overflowed(s.get()));
	trace_seq_putc(s.get(), 'y');
	EXPECT_TRUE(trace_seq_has_overflowed(s.get()));
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE);

	/* A formatted append needs room for its terminating NUL and is
	 * never cut: nothing of it stays, and later appends are ignored. */
	trace_seq_init(s.get());
	trace_seq_putmem(s.get(), fill.data(), TRACE_SEQ_BUFFER_SIZE - 4);
	trace_seq_printf(s.get(), "%s", "abcd");
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE - 4);
	EXPECT_TRUE(trace_seq_has_overflowed(s.get()));
	trace_seq_puts(s.get(), "a");
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE - 4);
	trace_seq_init(s.get());
	trace_seq_putmem(s.get(), fill.data(), TRACE_SEQ_BUFFER_SIZE - 4);
	trace_seq_printf(s.get(), "%s", "abc");
	EXPECT_FALSE(trace_seq_has_overflowed(s.get()));
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE - 1);

	/* Hex text that does not fit is refused whole. */
	trace_seq_init(s.get());
	trace_seq_putmem(s.get(), fill.data(), TRACE_SEQ_BUFFER_SIZE - 3);
	trace_seq_putmem_hex(s.get(), "\x12\x34", 2);
	EXPECT_TRUE(trace_seq_has_overflowed(s.get()));
	EXPECT_EQ(trace_seq_used(s.get()), TRACE_SEQ_BUFFER_SIZE - 3);
}

TEST(TraceSeq, BitmaskHexDumpAndAcquire)
{
	auto s = std::make_unique<struct trace_seq>();
	trace_seq_init(s.get());
	unsigned long mask[1] = {0x1f3};
	trace_seq_bitmask(s.get(), mask, 12);
	EXPECT_EQ(text(s.get()), "1f3");
	trace_seq_init(s.get());
	EXPECT_EQ(trace_seq_hex_dump(s.get(), "p ", 0, 16, 1, "\x01\x02\xff", 3, false), 1);
	EXPECT_EQ(text(s.get()), "p 01 02 ff\n");
	trace_seq_init(s.get());
	char *p = trace_seq_acquire(s.get(), 5);
	EXPECT_EQ(p, s->buffer);
	memcpy(p, "hello", 5);
	trace_seq_puts(s.get(), "!");
	EXPECT_EQ(text(s.get()), "hello!");
	/* Full: the dump writes nothing and says so. */
	std::vector<char> fill(TRACE_SEQ_BUFFER_SIZE, 'x');
	trace_seq_init(s.get());
	trace_seq_putmem(s.get(), fill.data(), (unsigned)fill.size());
	EXPECT_EQ(trace_seq_hex_dump(s.get(), "", 0, 16, 1, "\x01", 1, false), 0);
	EXPECT_TRUE(trace_seq_has_overflowed(s.get()));
}

TEST(TraceClock, CounterAndGlobalClock)
{
	/* The counter clock never repeats a value, whatever thread asks. */
	std::vector<std::vector<u64>> seen(4);
	std::vector<std::thread> th;
	for (auto &v : seen)
		th.emplace_back([&v] {
			for (int i = 0; i < 10000; i++)
				v.push_back(trace_clock_counter());
		});
	for (auto &t : th)
		t.join();
	std::vector<u64> all;
	for (auto &v : seen) {
		for (size_t i = 1; i < v.size(); i++)
			ASSERT_GT(v[i], v[i - 1]);
		all.insert(all.end(), v.begin(), v.end());
	}
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
	EXPECT_EQ(all.back() - all.front() + 1, all.size());
	/* The global clock never goes back. */
	u64 last = 0;
	for (int i = 0; i < 1000; i++) {
		u64 now = trace_clock_global();
		ASSERT_GE(now, last);
		last = now;
	}
}

} // namespace trace_seq_test
