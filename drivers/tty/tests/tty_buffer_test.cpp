// Flip buffers on a port whose client is a test double: buffer sizing and
// memory accounting, flag areas, the hand-over to the client and its
// lookahead hook, the limit, discarding input, and a random mix of
// producer and consumer steps checked against a plain model. On the host a
// queued flush work runs at once, inside the push.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>

namespace tty_buffer_test {

/* A port and the client that receives its input. */
struct Fixture {
	struct tty_port port;
	struct tty_port_client_operations ops;
	size_t accept = SIZE_MAX; /* most the client takes per call */
	std::string got;          /* characters received */
	std::string got_flags;    /* their flags, '\0' for "no flag array" */
	std::vector<bool> had_flag_array;
	std::string peeked; /* characters shown to the lookahead hook */

	Fixture()
	{
		memset(&port, 0, sizeof(port));
		spin_lock_init(&port.lock);
		tty_buffer_init(&port);
		ops = {};
		ops.receive_buf = receive;
		ops.lookahead_buf = lookahead;
		port.client_ops = &ops;
	}
	~Fixture() { tty_buffer_free_all(&port); }

	static Fixture *of(struct tty_port *p) { return container_of(p, Fixture, port); }

	static size_t receive(struct tty_port *p, const u8 *chars, const u8 *flags, size_t count)
	{
		Fixture *f = of(p);
		size_t n = count < f->accept ? count : f->accept;
		f->got.append((const char *)chars, n);
		for (size_t i = 0; i < n; i++)
			f->got_flags.push_back(flags ? (char)flags[i] : 0);
		f->had_flag_array.push_back(flags != nullptr);
		return n;
	}

	static void lookahead(struct tty_port *p, const u8 *chars, const u8 *flags, size_t count)
	{
		of(p)->peeked.append((const char *)chars, count);
	}

	int mem_used() { return atomic_read(&port.buf.mem_used); }

	/* Sizes of the chained buffers after the head, oldest first. */
	std::vector<unsigned int> sizes()
	{
		std::vector<unsigned int> v;
		for (struct tty_buffer *b = port.buf.head; b; b = b->next)
			if (b->size)
				v.push_back(b->size);
		return v;
	}

	/* The chain's invariants; also that the accounting matches it. */
	void check()
	{
		int sum = 0;
		for (struct tty_buffer *b = port.buf.head; b; b = b->next) {
			const unsigned int cap = b->flags ? b->size : 2 * b->size;
			ASSERT_LE(b->read, b->commit);
			ASSERT_LE(b->commit, b->used);
			ASSERT_LE(b->used, cap);
			ASSERT_EQ(b->size % 256, 0u);
			sum += b->size;
			if (!b->next) {
				ASSERT_EQ(b, port.buf.tail);
			}
		}
		ASSERT_EQ(mem_used(), sum);
	}
};

std::string text(size_t n, unsigned seed = 1)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s.push_back((char)('a' + (i * 7 + seed) % 26));
	return s;
}

const u8 *bytes(const std::string &s) { return (const u8 *)s.data(); }

TEST(TtyBuffer, FirstInsertionTakesOneSmallBuffer)
{
	Fixture f;
	EXPECT_EQ(tty_buffer_space_avail(&f.port), 655360u);

	const std::string s = text(10);
	EXPECT_EQ(tty_insert_flip_string(&f.port, bytes(s), s.size()), 10u);
	EXPECT_EQ(f.sizes(), std::vector<unsigned int>{256});
	EXPECT_EQ(f.mem_used(), 256);
	EXPECT_EQ(tty_buffer_space_avail(&f.port), 655360u - 256);
	EXPECT_EQ(f.got, "");

	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, s);
	/* Normal characters in a buffer without flag area: no flag array. */
	EXPECT_EQ(f.had_flag_array, std::vector<bool>{false});

	/* What the client took reads as zeros in the buffer. */
	struct tty_buffer *b = f.port.buf.head;
	ASSERT_EQ(b->size, 256u);
	for (unsigned int i = 0; i < 10; i++)
		EXPECT_EQ(*char_buf_ptr(b, i), 0) << i;
	f.check();
}

TEST(TtyBuffer, LongInsertionFillsBuffersWithoutFlagAreasTwice)
{
	Fixture f;
	const std::string s = text(5000);

	EXPECT_EQ(tty_insert_flip_string(&f.port, bytes(s), s.size()), 5000u);
	EXPECT_EQ(f.sizes(), (std::vector<unsigned int>{1792, 1536}));
	EXPECT_EQ(f.mem_used(), 3328);
	EXPECT_EQ(f.port.buf.head->next->used, 3584u);
	EXPECT_EQ(f.port.buf.tail->used, 1416u);
	f.check();

	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, s);
	f.check();
}

/* The first flagged character after normal ones needs a buffer with a
 * flag area; each character then carries its own flag. */
TEST(TtyBuffer, FlaggedCharactersGetAFlagArea)
{
	Fixture f;
	const std::string normal = text(300);

	tty_insert_flip_string(&f.port, bytes(normal), normal.size());
	EXPECT_EQ(tty_insert_flip_char(&f.port, 'P', TTY_PARITY), 1u);
	EXPECT_EQ(tty_insert_flip_char(&f.port, 'n', TTY_NORMAL), 1u);
	const std::string broken = "xyz";
	EXPECT_EQ(tty_insert_flip_string_fixed_flag(&f.port, bytes(broken), TTY_FRAME, 3), 3u);
	EXPECT_EQ(f.sizes(), (std::vector<unsigned int>{512, 256}));
	EXPECT_TRUE(f.port.buf.tail->flags);

	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, normal + "Pnxyz");
	EXPECT_EQ(f.had_flag_array, (std::vector<bool>{false, true}));
	const std::string flagged = {TTY_PARITY, TTY_NORMAL, TTY_FRAME, TTY_FRAME, TTY_FRAME};
	EXPECT_EQ(f.got_flags, std::string(300, 0) + flagged);
	f.check();
}

/* One normal character at a time: the fast path stops at the size, the
 * slow path then fills the rest of a buffer without flag area, and only
 * then is a new buffer chained. */
TEST(TtyBuffer, SingleCharactersUseTheWholeBuffer)
{
	Fixture f;
	std::string in;

	for (int i = 0; i < 512; i++) {
		ASSERT_EQ(tty_insert_flip_char(&f.port, 'a' + i % 26, TTY_NORMAL), 1u);
		in.push_back('a' + i % 26);
	}
	EXPECT_EQ(f.sizes(), std::vector<unsigned int>{256});
	ASSERT_EQ(tty_insert_flip_char(&f.port, 'z', TTY_NORMAL), 1u);
	EXPECT_EQ(f.sizes(), (std::vector<unsigned int>{256, 256}));
	f.check();

	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, in + "z");
}

TEST(TtyBuffer, LimitBoundsNewBuffersButNotRecycledOnes)
{
	Fixture f;

	EXPECT_EQ(tty_buffer_set_limit(&f.port, 255), -EINVAL);
	EXPECT_EQ(f.port.buf.mem_limit, 655360);
	EXPECT_EQ(tty_buffer_set_limit(&f.port, 256), 0);

	/* Two small buffers go through the client and onto the free list. */
	const std::string small = text(200);
	tty_insert_flip_string(&f.port, bytes(small), small.size());
	tty_flip_buffer_push(&f.port);
	tty_insert_flip_char(&f.port, '!', TTY_BREAK);
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, small + "!");

	/* Now a client that takes nothing: input piles up. The first new
	 * buffer may pass the limit (usage was within it). */
	f.accept = 0;
	const std::string big = text(2000, 3);
	EXPECT_EQ(tty_insert_flip_string(&f.port, bytes(big), big.size()), 2000u);
	EXPECT_GT(f.mem_used(), 256);
	EXPECT_EQ(tty_buffer_space_avail(&f.port), 0u);

	/* Over the limit only the room left in the tail is filled... */
	const std::string more = text(4000, 5);
	EXPECT_EQ(tty_insert_flip_string(&f.port, bytes(more), more.size()), 2 * 1792u - 2000);
	/* ...and a flagged character still gets a recycled small buffer. */
	EXPECT_EQ(tty_insert_flip_char(&f.port, '#', TTY_OVERRUN), 1u);
	EXPECT_EQ(tty_insert_flip_char(&f.port, '#', TTY_OVERRUN), 1u);
	const int used = f.mem_used();
	/* The free list is empty now (one buffer was recycled, the other
	 * still holds "!" until the head moves on): nothing more. */
	std::vector<unsigned int> before = f.sizes();
	u8 *where = nullptr;
	EXPECT_EQ(tty_prepare_flip_string(&f.port, &where, 600), 254u);
	EXPECT_EQ(f.sizes(), before);
	EXPECT_EQ(f.mem_used(), used);
	f.check();

	f.accept = SIZE_MAX;
	memset(where, 'w', 254);
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, small + "!" + big + more.substr(0, 2 * 1792 - 2000) + "##" + std::string(254, 'w'));
	f.check();
}

/* A client that stops taking input stops the flush work; the lookahead
 * hook sees each waiting byte once; a restart delivers the rest. */
TEST(TtyBuffer, FullClientStopsTheWorkUntilRestarted)
{
	Fixture f;
	const std::string s = text(700);

	f.accept = 100;
	tty_insert_flip_string(&f.port, bytes(s), 300);
	tty_flip_buffer_push(&f.port);
	/* 100 per call until the buffer is empty; each short call first
	 * shows what waits behind. */
	EXPECT_EQ(f.got, s.substr(0, 300));
	EXPECT_EQ(f.peeked, s.substr(100, 200));

	f.accept = 0;
	tty_insert_flip_string(&f.port, bytes(s) + 300, 400);
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, s.substr(0, 300));
	EXPECT_EQ(f.peeked, s.substr(100, 600));

	/* Pushing again shows nothing twice. */
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.peeked, s.substr(100, 600));

	f.accept = 150;
	EXPECT_TRUE(tty_buffer_restart_work(&f.port));
	EXPECT_EQ(f.got, s);
	EXPECT_EQ(f.peeked, s.substr(100, 600));
	f.check();
}

int flushes;
void count_flush(struct tty_struct *tty) { flushes++; }

/* Discarding keeps the last buffer, which the producer may be filling:
 * only what it had committed is dropped. */
TEST(TtyBuffer, FlushDropsCommittedInputOnly)
{
	Fixture f;
	struct tty_ldisc_ops ops = {};
	ops.flush_buffer = count_flush;
	struct tty_struct tty;
	memset(&tty, 0, sizeof(tty));
	tty.port = &f.port;
	struct tty_ldisc ld = {&ops, &tty};

	f.accept = 0;
	const std::string s = text(2000);
	tty_insert_flip_string(&f.port, bytes(s), 2000);
	tty_flip_buffer_push(&f.port);
	tty_insert_flip_char(&f.port, 'x', TTY_BREAK);
	tty_flip_buffer_push(&f.port);
	/* Written into the last buffer but not yet pushed. */
	tty_insert_flip_string(&f.port, bytes(s), 5);
	EXPECT_EQ(f.sizes(), (std::vector<unsigned int>{1792, 256}));

	flushes = 0;
	tty_buffer_flush(&tty, &ld);
	EXPECT_EQ(flushes, 1);
	EXPECT_EQ(f.sizes(), std::vector<unsigned int>{256});
	EXPECT_EQ(f.port.buf.head, f.port.buf.tail);
	f.check();

	f.accept = SIZE_MAX;
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, s.substr(0, 5));
	EXPECT_EQ(f.got_flags, std::string(5, 0));

	/* Without a discipline only the buffers are emptied. */
	tty_buffer_flush(&tty, nullptr);
	EXPECT_EQ(flushes, 1);
	f.check();
}

TEST(TtyBuffer, InsertAndPushFromConcurrentProducers)
{
	Fixture f;
	const std::string s = text(5);

	EXPECT_EQ(tty_insert_flip_string_and_push_buffer(&f.port, bytes(s), s.size()), 5);
	EXPECT_EQ(f.got, s);
	EXPECT_EQ(tty_insert_flip_string_and_push_buffer(&f.port, bytes(s), 0), 0);
	EXPECT_EQ(f.got, s);
}

/* Nothing asked, nothing allocated. */
TEST(TtyBuffer, EmptyRequestsAllocateNothing)
{
	Fixture f;
	u8 flag = TTY_BREAK;

	EXPECT_EQ(tty_insert_flip_string(&f.port, nullptr, 0), 0u);
	EXPECT_EQ(__tty_insert_flip_string_flags(&f.port, nullptr, &flag, false, 0), 0u);
	u8 *where = nullptr;
	EXPECT_EQ(tty_prepare_flip_string(&f.port, &where, 0), 0u);
	EXPECT_EQ(f.mem_used(), 0);
	EXPECT_TRUE(f.sizes().empty());
}

TEST(TtyBuffer, FreeAllReturnsToTheInitialState)
{
	LogCapture log;
	Fixture f;
	const std::string s = text(4000);

	f.accept = 1000;
	tty_insert_flip_string(&f.port, bytes(s), s.size());
	tty_insert_flip_char(&f.port, 'x', TTY_BREAK);
	tty_flip_buffer_push(&f.port);
	tty_buffer_free_all(&f.port);

	EXPECT_EQ(f.mem_used(), 0);
	EXPECT_EQ(f.port.buf.head, &f.port.buf.sentinel);
	EXPECT_EQ(f.port.buf.tail, &f.port.buf.sentinel);
	EXPECT_EQ(f.port.buf.sentinel.size, 0u);
	EXPECT_EQ(log.text().find("not freed"), std::string::npos) << log.text();

	/* The port is usable again. */
	f.accept = SIZE_MAX;
	f.got.clear();
	tty_insert_flip_string(&f.port, bytes(s), 10);
	tty_flip_buffer_push(&f.port);
	EXPECT_EQ(f.got, s.substr(0, 10));
}

/* Random producer and consumer steps: the client always receives a prefix
 * of what went in, with the right flags, and everything once the producer
 * pushes to a client that takes it all. */
TEST(TtyBuffer, RandomStepsDeliverWhatWentInInOrder)
{
	for (unsigned seed = 1; seed <= 10; seed++) {
		Fixture f;
		std::mt19937 rng(seed);
		std::string in, in_flags;

		for (int step = 0; step < 300; step++) {
			switch (rng() % 7) {
			case 0:
			case 1: {
				size_t n = rng() % 3000;
				std::string s = text(n, rng());
				ASSERT_EQ(tty_insert_flip_string(&f.port, bytes(s), n), n);
				in += s;
				in_flags.append(n, 0);
				break;
			}
			case 2: {
				size_t n = rng() % 600;
				std::string s = text(n, rng()), fl;
				for (size_t i = 0; i < n; i++)
					fl.push_back((char)(rng() % 5));
				ASSERT_EQ(__tty_insert_flip_string_flags(&f.port, bytes(s), bytes(fl), true, n), n);
				in += s;
				in_flags += fl;
				break;
			}
			case 3: {
				char c = 'A' + rng() % 26, fl = (char)(rng() % 2 ? 0 : rng() % 5);
				ASSERT_EQ(tty_insert_flip_char(&f.port, c, fl), 1u);
				in.push_back(c);
				in_flags.push_back(fl);
				break;
			}
			case 4:
				tty_flip_buffer_push(&f.port);
				break;
			case 5:
				f.accept = (rng() % 3 == 0) ? 0 : 1 + rng() % 2000;
				break;
			default:
				tty_buffer_restart_work(&f.port);
				break;
			}
			ASSERT_LE(f.got.size(), in.size());
			ASSERT_EQ(f.got, in.substr(0, f.got.size())) << "seed " << seed << " step " << step;
			ASSERT_NO_FATAL_FAILURE(f.check());
		}
		f.accept = SIZE_MAX;
		tty_flip_buffer_push(&f.port);
		ASSERT_EQ(f.got, in) << "seed " << seed;
		/* Where no flag array came, every character counted as normal. */
		ASSERT_EQ(f.got_flags, in_flags) << "seed " << seed;
		/* Everything handed over: only the last buffer is left. */
		ASSERT_EQ(f.port.buf.head, f.port.buf.tail);
	}
}

size_t take_two(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count) { return count < 2 ? count : 2; }

int old_form_calls;
size_t old_form_count;
void old_form(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	old_form_calls++;
	old_form_count = count;
}

TEST(TtyBuffer, HandOffToALineDiscipline)
{
	struct tty_struct tty;
	memset(&tty, 0, sizeof(tty));
	struct tty_ldisc_ops ops = {};
	struct tty_ldisc ld = {&ops, &tty};
	const u8 data[10] = {};

	/* The newer form says how much it took, whatever the room. */
	ops.receive_buf2 = take_two;
	EXPECT_EQ(tty_ldisc_receive_buf(&ld, data, nullptr, 10), 2u);

	/* The older form gets what fits the receive room. */
	ops.receive_buf2 = nullptr;
	ops.receive_buf = old_form;
	tty.receive_room = 4;
	EXPECT_EQ(tty_ldisc_receive_buf(&ld, data, nullptr, 10), 4u);
	EXPECT_EQ(old_form_calls, 1);
	EXPECT_EQ(old_form_count, 4u);

	/* No room (a discipline without receive operations has none): nothing
	 * taken, nothing called. */
	tty.receive_room = 0;
	EXPECT_EQ(tty_ldisc_receive_buf(&ld, data, nullptr, 10), 0u);
	EXPECT_EQ(old_form_calls, 1);
}

} // namespace tty_buffer_test
