// The serial core's helpers: console option parsing, early-console address
// parsing, speed selection with its fallbacks, divisors, frame times and
// the console's line-end conversion.
#include <gtest/gtest.h>

#include <string>

#include <korvu/errno.h>
#include <korvu/serial_core.h>
#include <korvu/termios.h>

namespace serial_helpers_test {

TEST(UartParseOptions, Table)
{
	struct {
		const char *text;
		int baud, parity, bits, flow;
	} cases[] = {
		{"115200n8", 115200, 'n', 8, 'x'},
		{"115200n8r", 115200, 'n', 8, 'r'},
		{"9600", 9600, 'x', 0, 'x'},          // only the baud changes
		{"57600e7", 57600, 'e', 7, 'x'},      // flow left as preset
		{"38400o", 38400, 'o', 0, 'x'},
		{"n8", 0, 'n', 8, 'x'},               // no digits: baud 0
		{"", 0, 'x', 0, 'x'},
	};
	for (const auto &c : cases) {
		// The presets show which fields were written: 'x' survives where the text ends early,
		// while the -1 must go in every case, as even an empty text stores a baud of 0.
		int baud = -1, parity = 'x', bits = 0, flow = 'x';

		uart_parse_options(c.text, &baud, &parity, &bits, &flow);
		EXPECT_EQ(baud, c.baud) << c.text;
		EXPECT_EQ(parity, c.parity) << c.text;
		EXPECT_EQ(bits, c.bits) << c.text;
		EXPECT_EQ(flow, c.flow) << c.text;
	}
}

TEST(UartParseEarlycon, Table)
{
	struct {
		const char *text;
		int result;
		unsigned char iotype;
		unsigned long long addr;
		const char *options; // null: none
	} cases[] = {
		{"io,0x3f8,115200n8", 0, UARTIO_PORT, 0x3f8, "115200n8"},
		{"mmio,0x1000", 0, UARTIO_MEM, 0x1000, nullptr},
		{"mmio16,0x1000,9600", 0, UARTIO_MEM16, 0x1000, "9600"},
		{"mmio32,0xfe000000,115200", 0, UARTIO_MEM32, 0xfe000000, "115200"},
		{"mmio32be,0x20", 0, UARTIO_MEM32BE, 0x20, nullptr},
		{"mmio32native,0x20", 0, UARTIO_MEM32, 0x20, nullptr},
		{"0x10000000,115200", 0, UARTIO_MEM, 0x10000000, "115200"},
		{"io,1016", 0, UARTIO_PORT, 1016, nullptr},  // decimal
		{"io,0100", 0, UARTIO_PORT, 64, nullptr},    // octal
		{"io,0x2f8,9600,1843200", 0, UARTIO_PORT, 0x2f8, "9600,1843200"},
		{"pio,0x3f8", -EINVAL, 0xee, 0, nullptr},
		{"3f8", -EINVAL, 0xee, 0, nullptr},
	};
	for (const auto &c : cases) {
		// The parser takes a writable string and options points into it, so this copy has to live
		// until the checks of the pass are done.
		std::string text = c.text;
		// 0xee is a marker: a refused text must leave iotype as it was, which the -EINVAL rows
		// check.
		unsigned char iotype = 0xee;
		resource_size_t addr = 0;
		// Starting from a non-null pointer proves that a text without options sets it to null and
		// does not just leave it alone.
		char *options = (char *)"untouched";

		int err = uart_parse_earlycon(text.data(), &iotype, &addr, &options);
		EXPECT_EQ(err, c.result) << c.text;
		EXPECT_EQ(iotype, c.iotype) << c.text;
		if (err)
			continue;
		EXPECT_EQ(addr, c.addr) << c.text;
		if (c.options)
			EXPECT_STREQ(options, c.options) << c.text;
		else
			EXPECT_EQ(options, nullptr) << c.text;
	}
}

// Fields other than the control flags stay zero, so in these cases the speed rests on its code in
// cflag.
struct ktermios termios_at(tcflag_t cflag)
{
	struct ktermios t = {};
	t.c_cflag = cflag;
	return t;
}

// Each case checks two results that can differ: the speed returned for the hardware and the one
// left in termios. In "above max, old too", 230400 fails, then old's 460800 fails on the second
// try; 115199 is encoded and stored as 115200, but no try is left to accept it, so the result is
// 0.
TEST(UartGetBaudRate, Table)
{
	struct {
		const char *what;
		tcflag_t cflag;
		u64 port_flags;
		bool with_old;
		tcflag_t old_cflag;
		unsigned int min, max;
		unsigned int want;
		speed_t want_termios; // speed left in the termios
	} cases[] = {
		{"in range", B9600 | CS8, 0, false, 0, 50, 115200, 9600, 9600},
		{"38400 plain", B38400 | CS8, 0, false, 0, 50, 115200, 38400, 38400},
		{"38400 SPD_HI", B38400 | CS8, UARTF_SPD_HI, false, 0, 50, 115200, 57600, 38400},
		{"38400 SPD_VHI", B38400 | CS8, UARTF_SPD_VHI, false, 0, 50, 115200, 115200, 38400},
		{"38400 SPD_SHI", B38400 | CS8, UARTF_SPD_SHI, false, 0, 50, 460800, 230400, 38400},
		{"38400 SPD_WARP", B38400 | CS8, UARTF_SPD_WARP, false, 0, 50, 460800, 460800, 38400},
		{"38400 SPD_CUST", B38400 | CS8, UARTF_SPD_CUST, false, 0, 50, 115200, 38400, 38400},
		// The alternative exceeds max: max - 1 is encoded, which the
		// termios codes round to the standard 57600.
		{"38400 SPD_VHI over max", B38400 | CS8, UARTF_SPD_VHI, false, 0, 50, 57600, 57600, 57600},
		// B0 means hang up: 9600 for the hardware, the termios keeps B0.
		{"B0", B0 | CS8, 0, false, 0, 50, 115200, 9600, 0},
		{"above max, no old", B230400 | CS8, 0, false, 0, 50, 115200, 115200, 115200},
		{"above odd max, no old", B230400 | CS8, 0, false, 0, 50, 100000, 99999, 99999},
		{"below min, no old", B50 | CS8, 0, false, 0, 300, 115200, 300, 300},
		{"above max, old fits", B230400 | CS8, 0, true, B19200 | CS8, 50, 115200, 19200, 19200},
		{"above max, old too", B230400 | CS8, 0, true, B460800 | CS8, 50, 115200, 0, 115200},
		{"B0 outside range", B0 | CS8, 0, false, 0, 19200, 115200, 0, 0},
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		struct ktermios t = termios_at(c.cflag);
		struct ktermios old = termios_at(c.old_cflag);

		port.flags = c.port_flags;
		port.uartclk = 1843200;
		// A null old sends a refused speed straight to the limits; otherwise old's speed is tried
		// first.
		EXPECT_EQ(uart_get_baud_rate(&port, &t, c.with_old ? &old : nullptr, c.min, c.max), c.want) << c.what;
		// Read after the call because the fallbacks rewrite it. For "B0 outside range" the
		// substitute 9600 lies below 19200 on both tries, so the result is 0 and B0 stays.
		EXPECT_EQ(tty_termios_baud_rate(&t), c.want_termios) << c.what;
	}
}

// The rounding in numbers: for 24000000 at 115200, (24000000 + 921600) / 1843200 is 13.52, cut to
// 13. The UARTF_SPD_VHI row still expects 3, because raising 38400 to another speed belongs to
// uart_get_baud_rate() and not to the divisor.
TEST(UartGetDivisor, Table)
{
	struct {
		unsigned int uartclk;
		u64 flags;
		unsigned int custom, baud, want;
	} cases[] = {
		{1843200, 0, 0, 115200, 1},
		{1843200, 0, 0, 9600, 12},
		{1843200, 0, 0, 38400, 3},
		{1843200, UARTF_SPD_CUST, 7, 38400, 7},
		{1843200, UARTF_SPD_CUST, 7, 9600, 12}, // custom only replaces 38400
		{1843200, UARTF_SPD_VHI, 7, 38400, 3},
		{1843200, 0, 0, 50, 2304},
		{24000000, 0, 0, 115200, 13}, // 13.02 rounds down
		{24000000, 0, 0, 921600, 2},  // 1.63 rounds up
	};
	for (const auto &c : cases) {
		struct uart_port port = {};

		port.uartclk = c.uartclk;
		port.flags = c.flags;
		port.custom_divisor = c.custom;
		EXPECT_EQ(uart_get_divisor(&port, c.baud), c.want) << c.uartclk << " " << c.baud;
	}
}

// A frame is a start bit, the data bits, an optional parity bit and one or two stop bits. CS8 with
// parity and CSTOPB is 1 + 8 + 1 + 2 = 12 bits, and 12000000000 / 9600 is exactly 1250000 ns.
TEST(UartUpdateTimeout, Table)
{
	struct {
		tcflag_t cflag;
		unsigned int baud, want;
	} cases[] = {
		{CS8, 9600, 1041667},                 // 10 bits, rounded up
		{CS8, 115200, 86806},
		{CS7 | PARENB, 9600, 1041667},        // 1 + 7 + 1 + 1
		{CS8 | PARENB | CSTOPB, 9600, 1250000}, // 12 bits
		{CS5, 50, 140000000},                 // 7 bits
	};
	for (const auto &c : cases) {
		struct uart_port port = {};

		uart_update_timeout(&port, c.cflag, c.baud);
		EXPECT_EQ(port.frame_time, c.want) << c.cflag << " " << c.baud;
	}
}

// The callback receives nothing but the port and the character, so collect() gathers its output in
// this global, which has to be cleared before each use.
std::string sent;
void collect(struct uart_port *, unsigned char c) { sent += (char)c; }

TEST(UartConsoleWrite, LineFeedsGetACarriageReturn)
{
	struct uart_port port = {};
	// The conversion does not look at the previous character, so a text that already has "\r\n"
	// gets a second carriage return.
	struct {
		std::string in, out;
	} cases[] = {
		{"a\nb", "a\r\nb"},
		{"\n\n", "\r\n\r\n"},
		{"x\r\n", "x\r\r\n"},
		{"", ""},
	};
	for (const auto &c : cases) {
		sent.clear();
		uart_console_write(&port, c.in.data(), (unsigned int)c.in.size(), collect);
		EXPECT_EQ(sent, c.out);
	}
	// Only count bytes are sent, even from a longer text.
	sent.clear();
	// The count ends just before the line feed, so no carriage return may appear either.
	uart_console_write(&port, "ab\ncd", 2, collect);
	EXPECT_EQ(sent, "ab");
}

TEST(UartGetConsole, PicksTheIndexedPortOrTheFirstWithAnAddress)
{
	struct uart_port ports[4] = {};
	struct console co = {};

	ports[1].iobase = 0x2f8;
	ports[3].iobase = 0x2e8;
	// Port 1 also has an address and comes first, so this shows that a usable index wins over the
	// search.
	co.index = 3;
	EXPECT_EQ(uart_get_console(ports, 4, &co), &ports[3]);
	EXPECT_EQ(co.index, 3);
	co.index = 2; // no address there
	EXPECT_EQ(uart_get_console(ports, 4, &co), &ports[1]);
	EXPECT_EQ(co.index, 1);
	// A negative index must be caught before it is used on the array, and then leads to the same
	// search.
	co.index = -1;
	EXPECT_EQ(uart_get_console(ports, 4, &co), &ports[1]);
	// With no address anywhere the search runs to the end. The returned pointer is then one past
	// the array, so the test ignores it and looks only at the index.
	struct uart_port none[2] = {};
	co.index = 0;
	uart_get_console(none, 2, &co);
	EXPECT_EQ(co.index, 2); // callers must check against nr
}

TEST(UartMatchPort, Table)
{
	struct uart_port a = {}, b = {};

	a.iotype = b.iotype = UARTIO_PORT;
	a.iobase = b.iobase = 0x3f8;
	// mapbase differs from here on, which must not matter while the ports are compared by iobase.
	a.mapbase = 1;
	EXPECT_TRUE(uart_match_port(&a, &b));
	b.iobase = 0x2f8;
	EXPECT_FALSE(uart_match_port(&a, &b));
	a.iotype = b.iotype = UARTIO_HUB6;
	// Making iobase equal again leaves hub6 as the only difference that can fail the match.
	b.iobase = 0x3f8;
	a.hub6 = 1;
	EXPECT_FALSE(uart_match_port(&a, &b));
	a.iotype = b.iotype = UARTIO_MEM32;
	// hub6 still differs, but a memory-mapped type is compared by mapbase alone.
	a.mapbase = b.mapbase = 0x1000;
	EXPECT_TRUE(uart_match_port(&a, &b));
	// The same mapbase under another access type is no match, as the types are compared first.
	b.iotype = UARTIO_MEM;
	EXPECT_FALSE(uart_match_port(&a, &b));
	// Types and addresses are equal here, so the refusal comes from the default branch.
	a.iotype = b.iotype = UARTIO_UNKNOWN;
	EXPECT_FALSE(uart_match_port(&a, &b));
}

} // namespace serial_helpers_test
