// Host tests of the 8250 engine against a simulated UART on port I/O: line
// control and divisor computation, type probing, start-up and line
// settings, and one interrupt's worth of receiving and transmitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../8250.h"
#include "8250_sim.h"
#include "serial_core_host.h"

#include <korvu/termios.h>
#include <korvu/wait.h>

namespace s8250_test {

using uart_sim::Kind;
using uart_sim::Uart;

// Drives the engine's functions directly against a register-level UART simulation that answers
// port I/O. The fixture ties together the port record, the tty state with its transmit queue and
// the simulated chip; tests that need a live port then probe it with configure() and start it
// before calling the operation under test. No interrupt is delivered: a test passes an IIR value
// to serial8250_handle_irq itself. Results show up in three places, the simulator's registers, the
// driver's own copies in up_, and the calls recorded by serial_host_state().
static int no_setup_irq(struct uart_8250_port *) { return 0; }
static void no_release_irq(struct uart_8250_port *) {}
static void no_setup_timer(struct uart_8250_port *) {}
// Interrupt setup answers 0, success, so start-up can complete although no handler is installed.
static const struct uart_8250_ops test_ops = {no_setup_irq, no_release_irq, no_setup_timer};

/* A legacy-style COM1 record over the simulated UART. */
class Port8250 : public ::testing::Test {
protected:
	Uart sim_;
	struct uart_8250_port up_ = {};
	struct uart_state state_ = {};
	std::vector<u8> xmit_buf_ = std::vector<u8>(4096);

	void SetUp() override
	{
		host_set_port_handler(&sim_);
		serial8250_init_port(&up_);
		up_.port.iobase = 0x3f8;
		up_.port.irq = 4;
		// 1843200 / 16 gives a base rate of 115200, the figure behind the divisors expected below.
		up_.port.uartclk = 1843200;
		up_.port.iotype = UARTIO_PORT;
		up_.port.flags = UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST;
		// Overrun, parity, framing and break (0x02 + 0x04 + 0x08 + 0x10): the LSR bits to keep
		// when some other path reads the register first.
		up_.lsr_save_mask = 0x1e;
		up_.ops = &test_ops;
		up_.port.state = &state_;
		state_.uart_port = &up_.port;
		init_waitqueue_head(&state_.port.delta_msr_wait);
		kfifo_init(&state_.port.xmit_fifo, xmit_buf_.data(), xmit_buf_.size());
		serial8250_set_defaults(&up_);
		// The record is global and outlives the fixture, so counts from the previous test must go.
		serial_host_reset();
	}
	void TearDown() override
	{
		/* The register window is claimed in the global I/O map. */
		if (configured_ && up_.port.type != PORT_UNKNOWN)
			serial8250_release_port(&up_.port);
		// sim_ dies with the fixture, so the global handler pointer must not outlast it.
		host_set_port_handler(nullptr);
	}

	// Set by configure() alone. A test that calls serial8250_config_port itself must also release
	// the port window itself.
	bool configured_ = false;

	void use(Kind k)
	{
		sim_.kind = k;
	}

	void configure()
	{
		serial8250_config_port(&up_.port, UART_CONFIG_TYPE);
		configured_ = true;
	}

	// CREAD is added to whatever the caller passes; a test that wants the receiver off has to
	// clear it afterwards.
	struct ktermios termios(tcflag_t cflag, speed_t baud) const
	{
		struct ktermios t = {};
		t.c_cflag = cflag | CREAD;
		t.c_ispeed = t.c_ospeed = baud;
		tty_termios_encode_baud_rate(&t, baud, baud);
		return t;
	}

	// Writes straight into the ring behind the kfifo. The in index runs freely and is masked on
	// access; nothing checks for a full queue, so callers must stay within the 4096 bytes.
	void queue_tx(const std::string &s)
	{
		for (char c : s) {
			struct __kfifo *f = &state_.port.xmit_fifo.kfifo;
			((u8 *)f->data)[f->in & f->mask] = (u8)c;
			f->in++;
		}
	}
};

// The expected values are sums of LCR bits: CS7 0x02, two stop bits 0x04 and parity enable 0x08
// make 0x0E. Without PARODD the even bit 0x10 is set too, hence 0x03 + 0x10 = 0x13 for plain CS8.
TEST_F(Port8250, LineControlTable)
{
	const struct {
		tcflag_t cflag;
		unsigned char lcr;
	} cases[] = {
		{CS7 | PARENB | PARODD | CSTOPB, 0x0E}, /* 7 bits, odd parity, 2 stop bits */
		{CS8, 0x13},                            /* even-parity bit set with parity off */
		{CS8 | PARENB, 0x1B},
		{CS5, 0x10},
		{CS6 | CSTOPB, 0x15},
		{CS8 | PARENB | PARODD | CMSPAR, 0x2B}, /* mark parity */
	};
	for (const auto &c : cases)
		EXPECT_EQ(serial8250_compute_lcr(&up_, c.cflag), c.lcr) << std::hex << c.cflag;
}

// Ordinary rows are 115200 / baud, such as 115200 / 9600 = 12. With the multiplier flag, four and
// two times the base rate map to the special values 0x8001 and 0x8002. At 450 baud the divisor is
// 256, whose low byte is zero; the bug flag turns 0x0100 into 0x0101.
TEST_F(Port8250, BaudRateAndDivisorTable)
{
	const struct {
		u64 flags;
		u16 bugs;
		speed_t baud;
		unsigned int expect_baud, divisor;
	} cases[] = {
		{0, 0, 115200, 115200, 1},
		{0, 0, 9600, 9600, 12},
		{0, 0, 38400, 38400, 3},
		{0, 0, 50, 50, 2304},
		{UARTF_MAGIC_MULTIPLIER, 0, 460800, 460800, 0x8001},
		{UARTF_MAGIC_MULTIPLIER, 0, 230400, 230400, 0x8002},
		{UARTF_MAGIC_MULTIPLIER, 0, 115200, 115200, 1},
		/* 1843200 / 16 / 256 = 450 baud needs divisor 0x100 */
		{0, UBUG_DIVISOR_LOW_ZERO, 450, 450, 0x0101},
		{0, 0, 450, 450, 0x0100},
	};
	for (const auto &c : cases) {
		struct ktermios t = termios(CS8, c.baud);
		unsigned int frac = 0;

		up_.port.flags = c.flags;
		up_.bugs = c.bugs;
		unsigned int baud = serial8250_get_baud_rate(&up_.port, &t, nullptr);
		EXPECT_EQ(baud, c.expect_baud) << c.baud;
		EXPECT_EQ(serial8250_get_divisor(&up_.port, baud, &frac), c.divisor) << c.baud;
		EXPECT_EQ(frac, 0u);
	}
}

TEST_F(Port8250, ProbeFindsTheType)
{
	const struct {
		Kind kind;
		u64 flags;
		unsigned int type;
		unsigned int fifosize;
		u32 caps;
		unsigned char fcr;
	} cases[] = {
		{Kind::uart16550A, UARTF_SKIP_TEST, PORT_16550A, 16, UCAP_FIFO, 0x81},
		{Kind::uart16550A, 0, PORT_16550A, 16, UCAP_FIFO, 0x81},
		{Kind::uart16450, 0, PORT_16450, 1, 0, 0},
		{Kind::uart8250, 0, PORT_8250, 1, 0, 0},
		/* No loop-back: configured only when the test is skipped. */
		{Kind::no_loopback, UARTF_SKIP_TEST, PORT_16550A, 16, UCAP_FIFO, 0x81},
		{Kind::no_loopback, 0, PORT_UNKNOWN, 0, 0, 0},
		{Kind::absent, UARTF_SKIP_TEST, PORT_UNKNOWN, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " flags " << c.flags);
		// Assigning in place resets the registers while the installed handler pointer stays valid.
		sim_ = Uart(c.kind);
		// Results of the previous row are wiped, otherwise a probe that set nothing could still
		// match.
		up_.port.type = PORT_UNKNOWN;
		up_.port.fifosize = 0;
		up_.fcr = 0;
		up_.port.flags = c.flags;
		serial8250_config_port(&up_.port, UART_CONFIG_TYPE);
		EXPECT_EQ(up_.port.type, c.type);
		if (c.type != PORT_UNKNOWN) {
			EXPECT_EQ(up_.port.fifosize, c.fifosize);
			EXPECT_EQ(up_.capabilities, c.caps);
			EXPECT_EQ(up_.fcr, c.fcr);
			EXPECT_STREQ(serial8250_type(&up_.port), uart_config[c.type].name);
			/* The probe leaves MCR and LCR as it found them. */
			EXPECT_EQ(sim_.mcr, 0);
			EXPECT_EQ(sim_.lcr, 0);
			serial8250_release_port(&up_.port);
		}
		/* The window is free again either way. */
		ASSERT_EQ(serial8250_request_port(&up_.port), 0);
		serial8250_release_port(&up_.port);
	}
}

TEST_F(Port8250, TypeNamesAndVerify)
{
	// Two different answers for types without a usable name: a fixed text for 122, a null pointer
	// for 16.
	up_.port.type = 122;
	EXPECT_STREQ(serial8250_type(&up_.port), "unknown");
	up_.port.type = 16;
	EXPECT_EQ(serial8250_type(&up_.port), nullptr);

	// The first row is accepted; each later one changes a single field from it, and 9599 sits just
	// below 9600.
	const struct {
		int type, irq, baud_base, result;
	} cases[] = {
		{PORT_16550A, 4, 115200, 0},
		{PORT_CIRRUS, 4, 115200, -EINVAL},
		{PORT_STARTECH, 4, 115200, -EINVAL},
		{122, 4, 115200, -EINVAL},
		{PORT_16550A, 4, 9599, -EINVAL},
		{PORT_16550A, -1, 115200, -EINVAL},
	};
	for (const auto &c : cases) {
		struct serial_struct ser = {};
		ser.type = c.type;
		ser.irq = c.irq;
		ser.baud_base = c.baud_base;
		EXPECT_EQ(serial8250_verify_port(&up_.port, &ser), c.result) << c.type << " " << c.baud_base;
	}
}

TEST_F(Port8250, StartupAndLineSettingsProgramTheUart)
{
	configure();
	ASSERT_EQ(up_.port.type, (unsigned)PORT_16550A);
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	// Receive data (0x01) plus line status (0x04); modem status (0x08) depends on the line
	// settings applied later.
	EXPECT_EQ(up_.ier, 0x05);
	/* An interrupt-driven port raises OUT2 so the line reaches the PIC. */
	EXPECT_TRUE(sim_.mcr & 0x08);
	// The simulator raises its THRE source as soon as that interrupt is enabled, so start-up has
	// no transmitter quirk to flag.
	EXPECT_FALSE(up_.bugs & UBUG_THRE);
	EXPECT_FALSE(up_.bugs & UBUG_TXEN);

	struct ktermios t = termios(CS8 | CLOCAL, 115200);
	serial8250_set_termios(&up_.port, &t, nullptr);
	EXPECT_EQ(sim_.dll, 1);
	EXPECT_EQ(sim_.dlm, 0);
	EXPECT_EQ(sim_.lcr, 0x13);
	EXPECT_EQ(sim_.fcr, 0x81);
	EXPECT_EQ(sim_.ier, 0x05); /* CLOCAL: no modem-status interrupts */
	// Data ready 0x01, overrun 0x02 and THRE 0x20; parity and framing are absent because INPCK is
	// not set.
	EXPECT_EQ(up_.port.read_status_mask, 0x23u);
	EXPECT_EQ(up_.port.ignore_status_mask, 0u);

	/* Below 2400 baud the FIFO triggers at one byte; without CLOCAL the
	 * modem lines interrupt. */
	t = termios(CS7 | PARENB, 1200);
	t.c_iflag = IGNBRK | IGNPAR;
	serial8250_set_termios(&up_.port, &t, nullptr);
	// 115200 / 1200 = 96, which fits in the low latch byte.
	EXPECT_EQ(sim_.dll, 96);
	EXPECT_EQ(sim_.fcr, 0x01);
	EXPECT_EQ(sim_.ier, 0x0d);
	EXPECT_EQ(up_.port.ignore_status_mask, 0x1Eu); /* break, parity, framing, overrun */

	t = termios(CS8 | CLOCAL, 9600);
	t.c_cflag &= ~CREAD;
	serial8250_set_termios(&up_.port, &t, nullptr);
	// With CREAD off, data ready itself joins the ignored bits.
	EXPECT_TRUE(up_.port.ignore_status_mask & 0x01);

	serial8250_shutdown(&up_.port);
	EXPECT_EQ(sim_.ier, 0);
	EXPECT_FALSE(sim_.mcr & 0x08);
}

TEST_F(Port8250, StartupRefusesAFloatingBus)
{
	// Set by hand, as probing an absent chip would leave PORT_UNKNOWN. Reads then give 0xFF, LSR
	// included.
	up_.port.type = PORT_16550A;
	use(Kind::absent);
	EXPECT_EQ(serial8250_startup(&up_.port), -ENODEV);
}

TEST_F(Port8250, BaudZeroIsNotOverwritten)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	struct ktermios t = termios(CS8 | CLOCAL, 0);
	serial8250_set_termios(&up_.port, &t, nullptr);
	// Rate 0 means hang up, so the caller's termios must keep it instead of receiving the rate
	// actually programmed.
	EXPECT_EQ(tty_termios_baud_rate(&t), 0u);
}

TEST_F(Port8250, NoInterruptPendingReadsNothing)
{
	sim_.writes.clear();
	// Bit 0 set in IIR means that no interrupt is pending.
	EXPECT_EQ(serial8250_handle_irq(&up_.port, 0x01), 0);
	EXPECT_TRUE(sim_.writes.empty());
	EXPECT_EQ(serial_host_state().inserted.size(), 0u);
}

TEST_F(Port8250, ReceiveIsBoundedPerInterrupt)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	// Filled after start-up because a receive FIFO reset empties rx in the simulator. The first
	// call takes 256 bytes, the second the remaining 44.
	for (int i = 0; i < 300; i++)
		sim_.rx.push_back((u8)i);
	EXPECT_EQ(serial8250_handle_irq(&up_.port, 0xc4), 1);
	EXPECT_EQ(serial_host_state().inserted.size(), 256u);
	EXPECT_EQ(serial_host_state().pushes, 1);
	EXPECT_EQ(serial8250_handle_irq(&up_.port, 0xc4), 1);
	ASSERT_EQ(serial_host_state().inserted.size(), 300u);
	for (int i = 0; i < 300; i++) {
		EXPECT_EQ(serial_host_state().inserted[i].ch, (u8)i);
		EXPECT_EQ(serial_host_state().inserted[i].flag, TTY_NORMAL);
	}
	EXPECT_EQ(up_.port.icount.rx, 300u);
}

TEST_F(Port8250, ReceiveErrorsAndBreak)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	// Lets parity, framing and break through; the mask is set by hand since no line settings are
	// applied here.
	up_.port.read_status_mask = 0x23 | 0x0c | 0x10;

	/* Break without data: RX is not read, a 0 with the break flag. */
	sim_.lsr_errors = 0x10;
	sim_.rx.clear();
	serial8250_handle_irq(&up_.port, 0xc6);
	ASSERT_EQ(serial_host_state().inserted.size(), 1u);
	EXPECT_EQ(serial_host_state().inserted[0].ch, 0);
	EXPECT_EQ(serial_host_state().inserted[0].flag, TTY_BREAK);
	EXPECT_EQ(up_.port.icount.brk, 1u);

	/* Parity and framing together count as parity; overrun counts too. */
	sim_.lsr_errors = 0x0e;
	sim_.rx.push_back('x');
	serial8250_handle_irq(&up_.port, 0xc6);
	ASSERT_EQ(serial_host_state().inserted.size(), 2u);
	EXPECT_EQ(serial_host_state().inserted[1].ch, 'x');
	EXPECT_EQ(serial_host_state().inserted[1].flag, TTY_PARITY);
	EXPECT_TRUE(serial_host_state().inserted[1].status & 0x02);
	EXPECT_EQ(up_.port.icount.parity, 1u);
	EXPECT_EQ(up_.port.icount.frame, 0u);
	EXPECT_EQ(up_.port.icount.overrun, 1u);
}

TEST_F(Port8250, ErrorBitsSeenElsewhereReachTheReceivePath)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	up_.port.read_status_mask = 0x23 | 0x0c;
	/* tx_empty reads LSR first and sees a framing error. */
	sim_.lsr_errors = 0x08;
	EXPECT_EQ(serial8250_tx_empty(&up_.port), 1u);
	sim_.rx.push_back('y');
	// The simulator clears its error bits on the LSR read in tx_empty, so the handler's own read
	// shows none. TTY_FRAME can come only from the bit saved in up_.
	serial8250_handle_irq(&up_.port, 0xc4);
	ASSERT_EQ(serial_host_state().inserted.size(), 1u);
	EXPECT_EQ(serial_host_state().inserted[0].flag, TTY_FRAME);
}

TEST_F(Port8250, TransmitFillsTxLoadszPerInterrupt)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	std::string text(40, 'a');
	for (int i = 0; i < 40; i++)
		text[i] = 'a' + i % 26;
	queue_tx(text);
	// These preconditions fix the expected steps: 16 bytes per interrupt gives 16, 32, then 40.
	ASSERT_EQ(up_.tx_loadsz, 16u);
	ASSERT_EQ(up_.capabilities, (u32)UCAP_FIFO);
	ASSERT_EQ(up_.bugs, 0);

	serial8250_start_tx(&up_.port);
	EXPECT_TRUE(up_.ier & 0x02);
	for (int round = 1; round <= 3; round++) {
		serial8250_handle_irq(&up_.port, 0xc2);
		EXPECT_EQ(sim_.sent.size(), round == 3 ? 40u : 16u * round);
		EXPECT_EQ(serial_host_state().wakeups, round);
	}
	EXPECT_EQ(std::string(sim_.sent.begin(), sim_.sent.end()), text);
	/* Queue empty: the transmitter interrupt is off again. */
	EXPECT_FALSE(up_.ier & 0x02);
	EXPECT_FALSE(sim_.ier & 0x02);
	EXPECT_EQ(up_.port.icount.tx, 40u);
}

TEST_F(Port8250, WaitEmptyStopsAfterEachByte)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	up_.capabilities |= UCAP_TX_WAIT_EMPTY;
	queue_tx("abcdef");
	/* The simulated transmitter is instant, so it is always empty: every
	 * byte passes the check. Make it report busy. */
	struct Busy : Uart {
		// Hides the transmitter-empty bit 0x40 but leaves THRE 0x20, as if a byte were still being
		// shifted out.
		u32 in(u16 port, int size) override
		{
			if (port == base + 5)
				return Uart::in(port, size) & ~0x40u;
			return Uart::in(port, size);
		}
	} busy;
	busy.kind = Kind::uart16550A;
	busy.ier = sim_.ier;
	host_set_port_handler(&busy);
	up_.ier |= 0x02;
	serial8250_tx_chars(&up_);
	EXPECT_EQ(busy.sent.size(), 1u);
	// busy is a local object, so the handler must leave it before the scope ends.
	host_set_port_handler(&sim_);
}

TEST_F(Port8250, TxEmptyNeedsBothBits)
{
	struct OnlyThre : Uart {
		u32 in(u16 port, int size) override
		{
			// THRE alone: the holding register is free, but the shift register may still be
			// sending.
			if (port == base + 5)
				return 0x20;
			return Uart::in(port, size);
		}
	} thre;
	host_set_port_handler(&thre);
	EXPECT_EQ(serial8250_tx_empty(&up_.port), 0u);
	host_set_port_handler(&sim_);
	EXPECT_EQ(serial8250_tx_empty(&up_.port), 1u);
}

TEST_F(Port8250, ModemStatusCountsAndReports)
{
	configure();
	ASSERT_EQ(serial8250_startup(&up_.port), 0);
	// Start-up leaves IER at 0x05, so the modem-status bit is added to the driver's copy here.
	up_.ier |= 0x08;
	sim_.msr_lines = 0x90; /* DCD and CTS up */
	sim_.msr_delta = 0x0f;
	unsigned int msr = serial8250_modem_status(&up_);
	EXPECT_EQ(msr, 0x9fu);
	EXPECT_EQ(up_.port.icount.rng, 1u);
	EXPECT_EQ(up_.port.icount.dsr, 1u);
	EXPECT_EQ(serial_host_state().dcd_changes, 1);
	EXPECT_EQ(serial_host_state().cts_changes, 1);
	// The delta bits were cleared by the earlier MSR read; the line levels 0x90 remain and give
	// carrier and CTS.
	EXPECT_EQ(serial8250_get_mctrl(&up_.port), (unsigned)(TIOCM_CAR_BIT | TIOCM_CTS_BIT));
}

} // namespace s8250_test
