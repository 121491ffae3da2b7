// The standard line discipline on a terminal whose driver records what it
// is given: receive-side editing, echo, output processing and the read
// rules, driven through the discipline's own operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/n_tty.h>
#include <korvu/poll.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_buffer.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>

#include "n_tty_host_core.h"

namespace n_tty_test {

namespace {

// A driver that keeps all output and offers a settable amount of room.
struct FakeLine {
	std::string out;
	unsigned int room = 4096;
	unsigned int queued = 0; // bytes the driver still has to send
	int stops = 0, starts = 0;
	std::vector<size_t> flushes; // output size at each flush_chars
};

FakeLine *line_of(struct tty_struct *tty) { return static_cast<FakeLine *>(tty->driver_data); }

ssize_t fake_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	FakeLine *l = line_of(tty);
	size_t n = count < l->room ? count : l->room;
	l->out.append(reinterpret_cast<const char *>(buf), n);
	l->room -= n;
	return n;
}

int fake_put_char(struct tty_struct *tty, u8 ch)
{
	FakeLine *l = line_of(tty);
	if (!l->room)
		return 0;
	l->out.push_back(static_cast<char>(ch));
	l->room--;
	return 1;
}

unsigned int fake_write_room(struct tty_struct *tty) { return line_of(tty)->room; }
unsigned int fake_chars_in_buffer(struct tty_struct *tty) { return line_of(tty)->queued; }
void fake_flush_chars(struct tty_struct *tty) { line_of(tty)->flushes.push_back(line_of(tty)->out.size()); }
void fake_stop(struct tty_struct *tty) { line_of(tty)->stops++; }
void fake_start(struct tty_struct *tty) { line_of(tty)->starts++; }

const struct tty_operations fake_ops = [] {
	struct tty_operations o = {};
	o.write = fake_write;
	o.put_char = fake_put_char;
	o.write_room = fake_write_room;
	o.chars_in_buffer = fake_chars_in_buffer;
	o.flush_chars = fake_flush_chars;
	o.stop = fake_stop;
	o.start = fake_start;
	return o;
}();

// The usual interactive settings: canonical input with echo, ^C/^\/^Z,
// CR read as NL, NL written as CR NL.
struct ktermios std_termios()
{
	struct ktermios t = {};
	t.c_iflag = ICRNL | IXON;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
	t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	const u8 cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0};
	memcpy(t.c_cc, cc, sizeof(cc));
	return t;
}

struct NTty : ::testing::Test {
	struct tty_driver driver = {};
	struct tty_port port = {};
	struct tty_struct *tty = nullptr;
	struct tty_ldisc_ops ops = {};
	struct file_operations fops = {};
	struct file file = {};
	FakeLine line;

	void SetUp() override
	{
		n_tty_inherit_ops(&ops);
		host_core_calls = {};
		driver.name = "fake";
		driver.type = 3;
		driver.ops = &fake_ops;
		tty = static_cast<struct tty_struct *>(calloc(1, sizeof(*tty)));
		init_rwsem(&tty->termios_rwsem);
		mutex_init(&tty->atomic_write_lock);
		mutex_init(&tty->throttle_mutex);
		init_waitqueue_head(&tty->read_wait);
		init_waitqueue_head(&tty->write_wait);
		spin_lock_init(&tty->ctrl.lock);
		spin_lock_init(&tty->flow.lock);
		tty->driver = &driver;
		tty->ops = &fake_ops;
		tty->port = &port;
		port.itty = tty;
		tty->driver_data = &line;
		strcpy(tty->name, "fake0");
		tty->termios = std_termios();
		file.f_op = &fops;
		file.f_flags = O_NONBLOCK;
		ASSERT_EQ(ops.open(tty), 0);
	}

	void TearDown() override
	{
		ops.close(tty);
		free(tty);
	}

	struct n_tty_data *ldata() { return static_cast<struct n_tty_data *>(tty->disc_data); }

	void set_modes(tcflag_t iset, tcflag_t iclr, tcflag_t oset, tcflag_t oclr, tcflag_t lset, tcflag_t lclr)
	{
		struct ktermios old = tty->termios;
		tty->termios.c_iflag = (tty->termios.c_iflag | iset) & ~iclr;
		tty->termios.c_oflag = (tty->termios.c_oflag | oset) & ~oclr;
		tty->termios.c_lflag = (tty->termios.c_lflag | lset) & ~lclr;
		ops.set_termios(tty, &old);
	}

	void set_cc(int idx, u8 v)
	{
		struct ktermios old = tty->termios;
		tty->termios.c_cc[idx] = v;
		ops.set_termios(tty, &old);
	}

	size_t receive(const std::string &s, const std::vector<u8> &flags = {})
	{
		return ops.receive_buf2(tty, reinterpret_cast<const u8 *>(s.data()),
					flags.empty() ? nullptr : flags.data(), s.size());
	}

	// One read of at most room bytes as the terminal core makes it: into
	// a small bounce buffer, calling again while the discipline says there
	// is more and room is left.
	ssize_t read_into(std::string &got, size_t room)
	{
		u8 buf[64];
		void *cookie = nullptr;
		ssize_t n = ops.read(tty, &file, buf, room < sizeof(buf) ? room : sizeof(buf), &cookie, 0);
		if (n < 0)
			return n;
		got.assign(reinterpret_cast<char *>(buf), n);
		room -= n;
		while (cookie) {
			ssize_t m = ops.read(tty, &file, buf, room < sizeof(buf) ? room : sizeof(buf), &cookie, 0);
			EXPECT_GE(m, 0);
			got.append(reinterpret_cast<char *>(buf), m);
			room -= m;
		}
		return got.size();
	}

	// Everything one read returns, or the error as text.
	std::string read_all(size_t room = 8192)
	{
		std::string got;
		ssize_t n = read_into(got, room);
		if (n < 0)
			return "error " + std::to_string(n);
		return got;
	}

	ssize_t write(const std::string &s)
	{
		return ops.write(tty, &file, reinterpret_cast<const u8 *>(s.data()), s.size());
	}
};

struct Mode {
	tcflag_t iset = 0, iclr = 0, oset = 0, oclr = 0, lset = 0, lclr = 0;
};

// Editing rules: what a read returns after the input, and the echo.
TEST_F(NTty, LineEditingTable)
{
	struct Case {
		const char *what;
		Mode mode;
		std::string input;
		std::string read;
		std::string echo;
	} cases[] = {
		{"plain line", {}, "abc\n", "abc\n", "abc\r\n"},
		{"erase", {}, "abc\x7f\n", "ab\n", "abc\b \b\r\n"},
		{"erase on empty line", {}, "\x7f\x7fx\n", "x\n", "x\r\n"},
		{"erase of a control char", {}, "a\x01\x7f\n", "a\n", "a^A\b \b\b \b\r\n"},
		{"erase without ECHOE", {.lclr = ECHOE}, "ab\x7f\n", "a\n", "ab^?\r\n"},
		{"word erase", {}, "abc def  \x17\n", "abc \n", "abc def  \b \b\b \b\b \b\b \b\b \b\r\n"},
		{"word erase over underscore", {}, "x a_b\x17\n", "x \n", "x a_b\b \b\b \b\b \b\r\n"},
		{"kill, erased char by char", {}, "ab\x15x\n", "x\n", "ab\b \b\b \bx\r\n"},
		{"kill with ECHOK, no ECHOKE", {.lclr = ECHOKE}, "ab\x15x\n", "x\n", "ab^U\r\nx\r\n"},
		{"kill without echo", {.lclr = ECHO}, "ab\x15x\n", "x\n", ""},
		{"literal next", {}, "\x16\x7f\n", "\x7f\n", "^\b^?\r\n"},
		{"literal next of ^C", {}, "\x16\x03\n", "\x03\n", "^\b^C\r\n"},
		{"literal next off without IEXTEN", {.lclr = IEXTEN}, "\x16\n", "\x16\n", "^V\r\n"},
		{"EOF ends a line unechoed", {}, "ab\x04", "ab", "ab"},
		{"reprint", {}, "ab\x12", "", "ab^R\r\nab"},
		{"CR read as NL", {}, "ab\r", "ab\n", "ab\r\n"},
		{"IGNCR drops CR", {.iset = IGNCR}, "a\rb\n", "ab\n", "ab\r\n"},
		{"INLCR turns NL into CR", {.iset = INLCR, .lclr = ICANON}, "a\n", "a\r", "a^M"},
		{"ISTRIP", {.iset = ISTRIP}, "\xe1\n", "a\n", "a\r\n"},
		{"IUCLC", {.iset = IUCLC}, "AbC\n", "abc\n", "abc\r\n"},
		{"IUCLC needs IEXTEN", {.iset = IUCLC, .lclr = IEXTEN}, "AB\n", "AB\n", "AB\r\n"},
		{"no echo", {.lclr = ECHO}, "ab\n", "ab\n", ""},
		{"ECHONL alone", {.lset = ECHONL, .lclr = ECHO}, "ab\n", "ab\n", "\r\n"},
		{"control chars plain without ECHOCTL", {.lclr = ECHOCTL}, "\x01\n", "\x01\n", "\x01\r\n"},
		{"TAB never escaped", {}, "\t\n", "\t\n", "\t\r\n"},
		{"printing erase", {.lset = ECHOPRT}, "abc\x7f\x7f" "d\n", "ad\n", "abc\\cb/d\r\n"},
		{"raw mode takes all", {.lclr = ICANON}, "ab\x7f\x15", "ab\x7f\x15", "ab^?^U"},
		{"raw and no echo", {.lclr = ICANON | ECHO}, "x\ny", "x\ny", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		line = FakeLine();
		SetUp();
		set_modes(c.mode.iset, c.mode.iclr, c.mode.oset, c.mode.oclr, c.mode.lset, c.mode.lclr);
		if (!(tty->termios.c_lflag & ICANON)) {
			set_cc(VMIN, 0);
			set_cc(VTIME, 0);
		}
		EXPECT_EQ(receive(c.input), c.input.size());
		std::string got;
		ssize_t n = read_into(got, 256);
		if (c.read.empty())
			EXPECT_EQ(n, -EAGAIN);
		else
			EXPECT_EQ(got, c.read);
		EXPECT_EQ(line.out, c.echo);
	}
}

TEST_F(NTty, EndOfLineCharactersAreEchoedAndDelivered)
{
	set_cc(VEOL, ';');
	set_cc(VEOL2, '|');
	receive("ab;cd|");
	EXPECT_EQ(read_all(), "ab;");
	EXPECT_EQ(read_all(), "cd|");
	EXPECT_EQ(line.out, "ab;cd|");

	// the second one is an ordinary character without IEXTEN
	set_modes(0, 0, 0, 0, 0, IEXTEN);
	receive("x|y\n");
	EXPECT_EQ(read_all(), "x|y\n");
}

TEST_F(NTty, EndOfFileOnEmptyLineReadsZero)
{
	receive("\x04" "ab\n");
	EXPECT_EQ(read_all(), "");
	EXPECT_EQ(read_all(), "ab\n");
	EXPECT_EQ(read_all(), "error " + std::to_string(-EAGAIN));
}

// A line that exactly fills the room owes its end-of-file marker to the
// closing continuation call, so that the next read does not see it as a
// zero-length line.
TEST_F(NTty, ExactFitConsumesEofMarker)
{
	receive("abc\x04" "de\n");
	std::string got;
	EXPECT_EQ(read_into(got, 3), 3);
	EXPECT_EQ(got, "abc");
	EXPECT_EQ(read_all(), "de\n");
}

TEST_F(NTty, CanonicalReadContinuesWithMoreRoom)
{
	receive("hello world\nnext\n");
	std::vector<u8> buf(64);
	void *cookie = nullptr;
	EXPECT_EQ(ops.read(tty, &file, buf.data(), 5, &cookie, 0), 5);
	ASSERT_NE(cookie, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 5), "hello");
	// more room: the rest of this line only, terminator included
	EXPECT_EQ(ops.read(tty, &file, buf.data(), 64, &cookie, 0), 7);
	EXPECT_EQ(cookie, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 7), " world\n");

	// room 0 in the continuation ends the read and keeps the rest
	EXPECT_EQ(ops.read(tty, &file, buf.data(), 2, &cookie, 0), 2);
	ASSERT_NE(cookie, nullptr);
	EXPECT_EQ(ops.read(tty, &file, buf.data(), 0, &cookie, 0), 0);
	EXPECT_EQ(cookie, nullptr);
	EXPECT_EQ(read_all(), "xt\n");
}

TEST_F(NTty, LineWithoutEchoIsZeroedAfterReading)
{
	set_modes(0, 0, 0, 0, 0, ECHO);
	receive("secret\n");
	EXPECT_EQ(read_all(), "secret\n");
	for (size_t i = 0; i < 7; i++)
		EXPECT_EQ(ldata()->read_buf[i], 0) << i;

	// with echo the bytes stay
	set_modes(0, 0, 0, 0, ECHO, 0);
	receive("seen\n");
	EXPECT_EQ(read_all(), "seen\n");
	EXPECT_EQ(ldata()->read_buf[7], 's');
}

// A canonical line longer than the ring keeps overwriting its newest byte,
// so the line end still gets in.
TEST_F(NTty, FullCanonicalRingStillTakesLineEnd)
{
	set_modes(0, 0, 0, 0, 0, ECHO);
	std::string big(5000, 'a');
	EXPECT_EQ(receive(big), big.size());
	EXPECT_EQ(receive("\x7f"), 1u);
	EXPECT_EQ(receive("z\n"), 2u);
	std::string got = read_all();
	ASSERT_EQ(got.size(), size_t(N_TTY_BUF_SIZE));
	EXPECT_EQ(got.substr(0, 4094), std::string(4094, 'a'));
	EXPECT_EQ(got.substr(4094), "z\n");
}

// With PARMRK one byte may be stored as three: a full canonical line
// still makes room for the largest, so the ring never holds more than its
// size and a read returns only what was stored.
TEST_F(NTty, FullMarkedCanonicalRingNeverRunsOver)
{
	set_modes(PARMRK | INPCK, 0, 0, 0, 0, ECHO);
	std::string big(5000, '\xff');
	EXPECT_EQ(receive(big), big.size());
	EXPECT_LE(ldata()->read_head - ldata()->read_tail, size_t(N_TTY_BUF_SIZE));
	EXPECT_EQ(receive("x", {TTY_PARITY}), 1u);
	EXPECT_LE(ldata()->read_head - ldata()->read_tail, size_t(N_TTY_BUF_SIZE));
	EXPECT_EQ(receive("\n"), 1u);
	std::string got = read_all();
	ASSERT_LE(got.size(), size_t(N_TTY_BUF_SIZE));
	EXPECT_EQ(got.back(), '\n');
	EXPECT_EQ(got.find_first_not_of('\xff'), got.size() - 1);
}

// Raw input stops at the ring's size and tells the worker to come back.
TEST_F(NTty, RawInputStopsWhenFullAndResumesAfterRead)
{
	set_modes(0, 0, 0, 0, 0, ICANON | ECHO);
	set_cc(VMIN, 0);
	std::string big(5000, 'b');
	EXPECT_EQ(receive(big), size_t(N_TTY_BUF_SIZE - 1));
	EXPECT_TRUE(ldata()->no_room);
	EXPECT_EQ(host_core_calls.worker_restarts, 0);
	EXPECT_EQ(read_all().size(), size_t(N_TTY_BUF_SIZE - 1));
	EXPECT_FALSE(ldata()->no_room);
	EXPECT_EQ(host_core_calls.worker_restarts, 1);
	EXPECT_EQ(receive("cd"), 2u);
	EXPECT_EQ(read_all(), "cd");
}

// A signal character (or a break with BRKINT) throws away typed-ahead
// input, pending echoes and the driver's output, unless NOFLSH is set.
TEST_F(NTty, SignalsFlushUnlessNoflsh)
{
	struct Case {
		const char *what;
		tcflag_t iset, lset;
		std::vector<std::string> batches;
		std::vector<u8> last_flags;
		std::string read;
		std::string echo;
		int driver_flushes;
	} cases[] = {
		{"interrupt", 0, 0, {"ab", "\x03\n"}, {}, "\n", "ab^C\r\n", 1},
		{"quit", 0, 0, {"ab", "\x1c\n"}, {}, "\n", "ab^\\\r\n", 1},
		{"suspend", 0, 0, {"ab", "\x1a\n"}, {}, "\n", "ab^Z\r\n", 1},
		{"pending echoes go too", 0, 0, {"ab\x03"}, {}, "", "^C", 1},
		{"NOFLSH keeps the input", 0, NOFLSH, {"ab", "\x03\n"}, {}, "ab\n", "ab^C\r\n", 0},
		{"break interrupts", BRKINT, 0, {"ab", std::string("\0", 1)}, {TTY_BREAK}, "", "ab", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		line = FakeLine();
		SetUp();
		set_modes(c.iset, 0, 0, 0, c.lset, 0);
		for (size_t i = 0; i < c.batches.size(); i++)
			receive(c.batches[i], i + 1 == c.batches.size() ? c.last_flags : std::vector<u8>{});
		std::string got;
		ssize_t n = read_into(got, 256);
		if (c.read.empty())
			EXPECT_EQ(n, -EAGAIN);
		else
			EXPECT_EQ(got, c.read);
		EXPECT_EQ(line.out, c.echo);
		EXPECT_EQ(host_core_calls.driver_flushes, c.driver_flushes);
	}
}

TEST_F(NTty, ErrorMarkingTable)
{
	struct Case {
		const char *what;
		tcflag_t iflag;
		std::string in;
		std::vector<u8> flags;
		std::string stored;
	} cases[] = {
		{"0xFF doubled with PARMRK", PARMRK, "\xff", {TTY_NORMAL}, std::string("\xff\xff")},
		{"0xFF alone without", 0, "\xff", {TTY_NORMAL}, std::string("\xff")},
		{"parity error marked", INPCK | PARMRK, "x", {TTY_PARITY}, std::string("\xff\0x", 3)},
		{"parity error as 0", INPCK, "x", {TTY_PARITY}, std::string("\0", 1)},
		{"parity error ignored", INPCK | IGNPAR, "xy", {TTY_PARITY, TTY_NORMAL}, "y"},
		{"no parity check keeps the byte", 0, "x", {TTY_FRAME}, "x"},
		{"break marked", PARMRK, std::string("\0", 1), {TTY_BREAK}, std::string("\xff\0\0", 3)},
		{"break as 0", 0, std::string("\0", 1), {TTY_BREAK}, std::string("\0", 1)},
		{"break ignored", IGNBRK, std::string("\0q", 2), {TTY_BREAK, TTY_NORMAL}, "q"},
		{"overrun stores nothing", 0, "xq", {TTY_OVERRUN, TTY_NORMAL}, "q"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		line = FakeLine();
		SetUp();
		set_modes(c.iflag, IXON | ICRNL, 0, 0, 0, ICANON | ECHO | ISIG);
		set_cc(VMIN, 0);
		EXPECT_EQ(receive(c.in, c.flags), c.in.size());
		EXPECT_EQ(read_all(), c.stored);
	}
}

// With PARMRK every byte may take two or three slots: a ring full of
// doubled 0xFF bytes never runs over, and none is split from its twin.
TEST_F(NTty, MarkedInputNeverOverrunsTheRing)
{
	set_modes(PARMRK, IXON | ICRNL, 0, 0, 0, ICANON | ECHO | ISIG);
	set_cc(VMIN, 0);
	std::string big(4096, '\xff');
	size_t taken = receive(big);
	EXPECT_GT(taken, 2000u);
	EXPECT_LT(2 * taken, size_t(N_TTY_BUF_SIZE));
	EXPECT_EQ(read_all(), std::string(2 * taken, '\xff'));
}

TEST_F(NTty, StopAndStartCharacters)
{
	receive("\x13");
	EXPECT_TRUE(tty->flow.stopped);
	EXPECT_EQ(line.stops, 1);
	receive("a");  // not IXANY: stays stopped
	EXPECT_TRUE(tty->flow.stopped);
	receive("\x11");
	EXPECT_FALSE(tty->flow.stopped);
	EXPECT_EQ(line.starts, 1);

	set_modes(IXANY, 0, 0, 0, 0, 0);
	receive("\x13" "b");
	EXPECT_FALSE(tty->flow.stopped);

	// switching IXON off restarts output stopped by a STOP character
	receive("\x13");
	ASSERT_TRUE(tty->flow.stopped);
	set_modes(0, IXON, 0, 0, 0, 0);
	EXPECT_FALSE(tty->flow.stopped);
	receive("\n");
	EXPECT_EQ(read_all(), "ab\n");  // flow characters are never stored
}

// Output processing of user writes.
TEST_F(NTty, OutputProcessingTable)
{
	struct Case {
		const char *what;
		tcflag_t oset, oclr;
		std::string in;
		std::string out;
	} cases[] = {
		{"NL becomes CR NL", 0, 0, "a\nb", "a\r\nb"},
		{"no processing", 0, OPOST, "a\n\tb", "a\n\tb"},
		{"NL alone without ONLCR", 0, ONLCR, "a\nb", "a\nb"},
		{"OCRNL", OCRNL, ONLCR, "a\rb", "a\nb"},
		{"ONOCR drops CR at column 0", ONOCR, 0, "\rab\r", "ab\r"},
		{"ONLRET: NL moves to column 0", ONLRET | ONOCR, ONLCR, "a\n\r", "a\n"},
		{"tab kept", 0, 0, "ab\tc", "ab\tc"},
		{"tab expanded", TAB3, 0, "ab\tc\t", "ab      c       "},
		{"NL returns to column 0", TAB3, 0, "ab\n\t", "ab\r\n        "},
		{"tab after backspace", TAB3, 0, "abc\b\t", "abc\b      "},
		{"OLCUC raises lower case", OLCUC, 0, "ab\xe9-Z", "AB\xc9-Z"},
		{"UTF-8 takes one column", TAB3, 0, "\xc3\xa9\t", "\xc3\xa9       "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		line = FakeLine();
		SetUp();
		set_modes(IUTF8, 0, c.oset, c.oclr, 0, 0);
		EXPECT_EQ(write(c.in), ssize_t(c.in.size()));
		EXPECT_EQ(line.out, c.out);
	}
}

// A NL needing two bytes waits, whole, until the driver has them.
TEST_F(NTty, WriteStopsWhereTheDriverIsFull)
{
	line.room = 2;
	EXPECT_EQ(write("a\nb"), 1);
	EXPECT_EQ(line.out, "a");
	line.room = 8;
	EXPECT_EQ(write("\nb"), 2);
	EXPECT_EQ(line.out, "a\r\nb");
	line.room = 0;
	EXPECT_EQ(write("x"), -EAGAIN);
}

TEST_F(NTty, EchoEdgeCases)
{
	struct Case {
		const char *what;
		tcflag_t iset, oset, lset;
		std::string input;
		std::string echo;
	} cases[] = {
		{"0xFF echoed once", 0, 0, 0, "\xff", "\xff"},
		{"DEL as ^?", 0, 0, 0, "\x7f" "a\x16\x7f", "a^\b^?"},
		{"erase of a tab at line start", 0, 0, 0, "ab\t\x7f", "ab\t\b\b\b\b\b\b"},
		{"erase of a tab after a tab", 0, 0, 0, "\tx\t\x7f", "\tx\t\b\b\b\b\b\b\b"},
		{"UTF-8 char erased whole", IUTF8, 0, 0, "a\xe2\x82\xac\x7f", "a\xe2\x82\xac\b \b"},
		{"printing erase of UTF-8", IUTF8, 0, ECHOPRT, "\xc3\xa9\x7f", "\xc3\xa9\\\xc3\xa9/"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		line = FakeLine();
		SetUp();
		set_modes(c.iset, 0, c.oset, 0, c.lset, 0);
		receive(c.input);
		EXPECT_EQ(line.out, c.echo);
	}
}

TEST_F(NTty, ContinuationBytesAloneAreNotErased)
{
	set_modes(IUTF8, 0, 0, 0, 0, 0);
	receive("\x82\xac\x7f\n");
	EXPECT_EQ(read_all(), "\x82\xac\n");
}

// Erasing a TAB typed after two characters on a line whose echo started
// at column 3.
TEST_F(NTty, TabEraseCountsFromTheLineStartColumn)
{
	write("abc");
	line.out.clear();
	receive("xy\t\x7f");
	EXPECT_EQ(line.out, "xy\t\b\b\b");
}

// Echo that finds no driver room waits in the ring; a NL needing two
// bytes is not split.
TEST_F(NTty, EchoWaitsForRoom)
{
	line.room = 3;
	receive("ab\n");
	EXPECT_EQ(line.out, "ab");
	line.room = 100;
	receive("c");
	EXPECT_EQ(line.out, "ab\r\nc");
}

// A driver that never takes anything must not let the echo ring run over;
// the oldest echoes are dropped.
TEST_F(NTty, StalledEchoDropsOldest)
{
	line.room = 0;
	std::string in;
	for (int i = 0; i < 3000; i++)
		in += "\x01";
	set_modes(0, 0, 0, 0, 0, ICANON);
	set_cc(VMIN, 0);
	receive(in);
	EXPECT_LT(ldata()->echo_commit - ldata()->echo_tail, size_t(N_TTY_BUF_SIZE - 256 - 32));
	line.room = 10000;
	receive("z");
	EXPECT_EQ(line.out.back(), 'z');
	EXPECT_LT(line.out.size(), size_t(2 * 3000));
}

// Echoes are released in 256-byte blocks while a batch is received; the
// end of the batch puts out the rest.
TEST_F(NTty, EchoCommitWaitsForABlock)
{
	set_modes(0, 0, 0, 0, 0, ICANON);
	set_cc(VMIN, 0);
	receive(std::string(300, 'k'));
	// the first echo also records the line's start column (two bytes)
	EXPECT_EQ(line.flushes, (std::vector<size_t>{254, 300}));
	line.flushes.clear();
	receive(std::string(100, 'k'));
	EXPECT_EQ(line.flushes, (std::vector<size_t>{400}));
}

TEST_F(NTty, PollFollowsVminAndInput)
{
	set_modes(0, 0, 0, 0, 0, ICANON);
	set_cc(VMIN, 4);
	set_cc(VTIME, 0);
	EXPECT_EQ(ops.poll(tty, &file, nullptr) & POLLIN, 0u);
	receive("abc");
	EXPECT_EQ(ops.poll(tty, &file, nullptr) & POLLIN, 0u);
	receive("d");
	EXPECT_EQ(ops.poll(tty, &file, nullptr) & (POLLIN | POLLRDNORM), unsigned(POLLIN | POLLRDNORM));
	EXPECT_NE(ops.poll(tty, &file, nullptr) & POLLOUT, 0u);
	line.queued = 255;
	EXPECT_NE(ops.poll(tty, &file, nullptr) & POLLOUT, 0u);
	line.queued = 256;
	EXPECT_EQ(ops.poll(tty, &file, nullptr) & POLLOUT, 0u);
	line.queued = 0;
	line.room = 0;
	EXPECT_EQ(ops.poll(tty, &file, nullptr) & POLLOUT, 0u);

	unsigned int n = 0;
	line.queued = 77;
	EXPECT_EQ(ops.ioctl(tty, 0x5411, reinterpret_cast<unsigned long>(&n)), 0);
	EXPECT_EQ(n, 77u);
}

// A pseudo-terminal side in packet mode: the peer's status byte is a read
// of its own, data comes after a 0 byte, and a flush of this side's input
// is reported to a peer in packet mode.
TEST_F(NTty, PacketMode)
{
	struct tty_struct *peer = static_cast<struct tty_struct *>(calloc(1, sizeof(*peer)));
	spin_lock_init(&peer->ctrl.lock);
	init_waitqueue_head(&peer->read_wait);
	peer->count = 1;
	tty->link = peer;
	tty->ctrl.packet = true;
	set_modes(0, 0, 0, 0, 0, ICANON | ECHO);

	peer->ctrl.pktstatus = 0x08;
	receive("xy");
	EXPECT_EQ(read_all(), "\x08");
	EXPECT_EQ(peer->ctrl.pktstatus, 0);
	EXPECT_EQ(read_all(), std::string("\0xy", 3));
	EXPECT_NE(ops.poll(tty, &file, nullptr) & POLLOUT, 0u);
	peer->ctrl.pktstatus = 0x10;
	EXPECT_NE(ops.poll(tty, &file, nullptr) & POLLPRI, 0u);
	peer->ctrl.pktstatus = 0;

	// this side's input thrown away: the peer, in packet mode, is told
	peer->ctrl.packet = true;
	ops.flush_buffer(tty);
	EXPECT_EQ(tty->ctrl.pktstatus, 0x01);

	// writes fail once the peer has closed
	peer->count = 0;
	EXPECT_EQ(write("z"), -EIO);

	tty->link = nullptr;
	free(peer);
}

TEST_F(NTty, RawReadWithoutMinimumReturnsWhatIsThere)
{
	set_modes(0, 0, 0, 0, 0, ICANON | ECHO);
	set_cc(VMIN, 0);
	set_cc(VTIME, 0);
	file.f_flags = 0;  // blocking, but VMIN = VTIME = 0 never waits
	EXPECT_EQ(read_all(), "");
	receive("xy");
	EXPECT_EQ(read_all(), "xy");
}

TEST_F(NTty, InputQueueCountSkipsEofMarkers)
{
	receive("ab\n\x04" "cd\x04" "ef");
	unsigned int n = 0;
	EXPECT_EQ(ops.ioctl(tty, 0x541B, reinterpret_cast<unsigned long>(&n)), 0);
	EXPECT_EQ(n, 5u);
	set_modes(0, 0, 0, 0, 0, ICANON);
	EXPECT_EQ(ops.ioctl(tty, 0x541B, reinterpret_cast<unsigned long>(&n)), 0);
	EXPECT_EQ(n, 9u);
}

// Switching to canonical mode makes what was typed so far one line.
TEST_F(NTty, SwitchToCanonicalPushesPendingInput)
{
	set_modes(0, 0, 0, 0, 0, ICANON | ECHO);
	receive("abc");
	set_modes(0, 0, 0, 0, ICANON, 0);
	EXPECT_EQ(read_all(), "abc");
}

TEST_F(NTty, FlushEmptiesTheReadRing)
{
	receive("abc\nde");
	ops.flush_buffer(tty);
	receive("f\n");
	EXPECT_EQ(read_all(), "f\n");
}

} // namespace

} // namespace n_tty_test
