// The control word's speed coding: decoding codes and free speeds,
// encoding speeds to the nearest standard code within 2%, and the
// character, frame and hardware-part helpers.
#include <gtest/gtest.h>

#include <korvu/termios.h>

namespace tty_baudrate_test {

struct ktermios with_cflag(tcflag_t cflag, speed_t ispeed = 0, speed_t ospeed = 0)
{
	struct ktermios t = {};
	t.c_cflag = cflag;
	t.c_ispeed = ispeed;
	t.c_ospeed = ospeed;
	return t;
}

TEST(TtyBaudrate, DecodesEveryStandardCodeBothWays)
{
	const struct {
		tcflag_t code;
		speed_t speed;
	} table[] = {
		{B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
		{B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
		{B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
		{B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
		{B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
		{B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
		{B3500000, 3500000}, {B4000000, 4000000},
	};
	static_assert(sizeof(table) / sizeof(table[0]) == TTY_NR_BAUDS);

	for (const auto &c : table) {
		/* Free-speed fields hold decoys: a table code never reads them. */
		struct ktermios t = with_cflag(c.code | CS8 | CREAD, 7, 7);
		EXPECT_EQ(tty_termios_baud_rate(&t), c.speed) << std::hex << c.code;
		/* An input code of 0 means "as the output". */
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.speed) << std::hex << c.code;

		t = with_cflag(B9600 | (c.code << IBSHIFT), 7, 7);
		if (c.code != B0) {
			EXPECT_EQ(tty_termios_input_baud_rate(&t), c.speed) << std::hex << c.code;
		}
		EXPECT_EQ(tty_termios_baud_rate(&t), 9600u);
	}
}

TEST(TtyBaudrate, FreeSpeedsComeFromTheSpeedFields)
{
	struct ktermios t = with_cflag(BOTHER | (BOTHER << IBSHIFT), 1234, 98765);
	EXPECT_EQ(tty_termios_baud_rate(&t), 98765u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 1234u);

	/* No input code: the input follows the free output speed. */
	t = with_cflag(BOTHER, 1234, 98765);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 98765u);
}

TEST(TtyBaudrate, EncodesToTheNearestCodeOrAFreeSpeed)
{
	const struct {
		const char *what;
		tcflag_t cflag_before; /* codes already in the word */
		speed_t ibaud, obaud;
		tcflag_t want_codes; /* CBAUD | CIBAUD afterwards */
		speed_t want_ispeed, want_ospeed;
	} cases[] = {
		{"exact standard speed", B38400, 115200, 115200, B115200, 115200, 115200},
		{"within 2% of a standard speed", B38400, 115000, 115000, B115200, 115000, 115000},
		{"just outside 2%", B38400, 112800, 112800, BOTHER, 112800, 112800},
		{"no standard speed near", B38400, 100000, 100000, BOTHER, 100000, 100000},
		{"a free speed asked for needs an exact match", BOTHER, 115200, 115200, B115200, 115200, 115200},
		{"a free speed asked for stays free", BOTHER, 115000, 115000, BOTHER, 115000, 115000},
		{"input code given keeps its own field", B9600 | (B9600 << IBSHIFT), 9600, 9600,
		 B9600 | (B9600 << IBSHIFT), 9600, 9600},
		{"different input speed", B38400 | (B1200 << IBSHIFT), 9600, 115200, B115200 | (B9600 << IBSHIFT),
		 9600, 115200},
		{"odd input speed without an input code", B38400, 12345, 9600, B9600 | (BOTHER << IBSHIFT), 12345,
		 9600},
		{"free input code asks for an exact input", B38400 | (BOTHER << IBSHIFT), 9700, 9600,
		 B9600 | (BOTHER << IBSHIFT), 9700, 9600},
		{"hang-up speed zeroes the input", B38400, 9600, 0, B0, 0, 0},
		{"below 50 only an exact match counts", B38400, 40, 40, BOTHER, 40, 40},
		{"fastest standard speed", B0, 4000000, 4000000, B4000000, 4000000, 4000000},
	};

	for (const auto &c : cases) {
		const tcflag_t other = CS8 | CREAD | PARENB | CRTSCTS;
		struct ktermios t = with_cflag(c.cflag_before | other, 1, 1);

		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & (CBAUD | CIBAUD), c.want_codes) << c.what;
		EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), other) << c.what;
		EXPECT_EQ(t.c_ispeed, c.want_ispeed) << c.what;
		EXPECT_EQ(t.c_ospeed, c.want_ospeed) << c.what;
	}
}

/* Whatever speed goes in, decoding gives it back exactly (a free speed)
 * or a standard speed within 2% of it. */
TEST(TtyBaudrate, EncodeThenDecodeStaysWithinTwoPercent)
{
	for (speed_t s = 50; s < 4200000; s += 1 + s / 97) {
		struct ktermios t = with_cflag(B9600 | CS8);

		tty_termios_encode_baud_rate(&t, s, s);
		const speed_t out = tty_termios_baud_rate(&t);
		const speed_t in = tty_termios_input_baud_rate(&t);
		ASSERT_EQ(in, out) << s;
		if ((t.c_cflag & CBAUD) == BOTHER) {
			ASSERT_EQ(out, s);
		} else {
			ASSERT_LE(out > s ? out - s : s - out, s / 50) << s;
		}
		/* No input code of its own when both directions agree. */
		ASSERT_EQ(t.c_cflag & CIBAUD, 0u) << s;
	}
}

TEST(TtyBaudrate, CharacterAndFrameSizes)
{
	const struct {
		tcflag_t cflag;
		unsigned char chars, frame;
	} cases[] = {
		{CS5, 5, 7},
		{CS6, 6, 8},
		{CS7, 7, 9},
		{CS8, 8, 10},
		{CS7 | PARENB | CSTOPB, 7, 11},
		{CS8 | PARENB | PARODD, 8, 11},
		{CS8 | ADDRB, 8, 11},
		{CS8 | CSTOPB | PARENB | ADDRB, 8, 13},
		{CS8 | B115200 | CRTSCTS | CLOCAL, 8, 10},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tty_get_char_size(c.cflag), c.chars) << std::hex << c.cflag;
		EXPECT_EQ(tty_get_frame_size(c.cflag), c.frame) << std::hex << c.cflag;
	}
}

TEST(TtyBaudrate, HardwarePartOfTheMode)
{
	const struct ktermios old = with_cflag(B9600 | CS8 | CREAD, 9600, 9600);
	struct ktermios asked = with_cflag(B115200 | CS7 | PARENB | HUPCL | CLOCAL, 115200, 115200);

	EXPECT_TRUE(tty_termios_hw_change(&old, &asked));
	tty_termios_copy_hw(&asked, &old);
	/* Only HUPCL, CREAD and CLOCAL took the new values. */
	EXPECT_EQ(asked.c_cflag, (tcflag_t)(B9600 | CS8 | HUPCL | CLOCAL));
	EXPECT_EQ(asked.c_ispeed, 9600u);
	EXPECT_EQ(asked.c_ospeed, 9600u);
	EXPECT_FALSE(tty_termios_hw_change(&old, &asked));

	/* A speed field alone is a hardware change. */
	struct ktermios faster = old;
	faster.c_ospeed = 19200;
	EXPECT_TRUE(tty_termios_hw_change(&old, &faster));
}

} // namespace tty_baudrate_test
