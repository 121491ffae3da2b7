// The serial core with a fake UART whose hardware operations only record
// what they were asked: port registration and its base-bus devices, the
// transmit queue's limits, modem lines on speed changes, software CTS
// flow control, received overruns, and open and close reaching the
// driver's start-up and shutdown.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/serial_core.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_flip.h>
#include <korvu/workqueue.h>

#include "../../../../fs/tests/user_page.h"
#include "../serial_base.h"

namespace serial_core_ktest {
namespace {

constexpr int FK_LINES = 2;

struct FakeUart {
	struct uart_port port;
	bool hold_tx;      // the transmitter takes nothing
	bool tx_running;   // start_tx without a stop_tx since
	unsigned int msr;  // modem-status inputs get_mctrl reports
	unsigned int hw_mctrl; // what set_mctrl last wrote
	int startups, shutdowns, configs, config_flags;
	u8 out[64];
	size_t out_len;
};

FakeUart *fake_of(struct uart_port *port) { return container_of(port, FakeUart, port); }

unsigned int fk_tx_empty(struct uart_port *) { return 1; }
void fk_set_mctrl(struct uart_port *port, unsigned int mctrl) { fake_of(port)->hw_mctrl = mctrl; }
unsigned int fk_get_mctrl(struct uart_port *port) { return fake_of(port)->msr; }
void fk_stop_tx(struct uart_port *port) { fake_of(port)->tx_running = false; }
void fk_start_tx(struct uart_port *port)
{
	FakeUart *f = fake_of(port);
	struct kfifo *fifo = uart_xmit_fifo(port);

	f->tx_running = true;
	if (f->hold_tx || !fifo || !fifo->kfifo.data)
		return;
	while (kfifo_len(fifo) && f->out_len < sizeof(f->out)) {
		f->out[f->out_len++] = ((u8 *)fifo->kfifo.data)[fifo->kfifo.out & fifo->kfifo.mask];
		fifo->kfifo.out++;
	}
}
void fk_stop_rx(struct uart_port *) {}
int fk_startup(struct uart_port *port)
{
	fake_of(port)->startups++;
	return 0;
}
void fk_shutdown(struct uart_port *port) { fake_of(port)->shutdowns++; }
void fk_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	unsigned int baud = uart_get_baud_rate(port, termios, old, 50, 115200);

	uart_update_timeout(port, termios->c_cflag, baud);
}
const char *fk_type(struct uart_port *port) { return port->type ? "FAKE" : nullptr; }
void fk_config_port(struct uart_port *port, int flags)
{
	fake_of(port)->configs++;
	fake_of(port)->config_flags = flags;
	if (flags & UART_CONFIG_TYPE)
		port->type = PORT_16550A;
}

const struct uart_ops fk_ops = {
	.tx_empty = fk_tx_empty,
	.set_mctrl = fk_set_mctrl,
	.get_mctrl = fk_get_mctrl,
	.stop_tx = fk_stop_tx,
	.start_tx = fk_start_tx,
	.stop_rx = fk_stop_rx,
	.startup = fk_startup,
	.shutdown = fk_shutdown,
	.set_termios = fk_set_termios,
	.type = fk_type,
	.config_port = fk_config_port,
};

/* A registered driver "ttyFK" with nodes /ttyFK0 and /ttyFK1. */
struct FakeDriver {
	struct uart_driver drv = {};
	int err;

	FakeDriver()
	{
		drv.driver_name = "fake-serial";
		drv.dev_name = "ttyFK";
		drv.nr = FK_LINES;
		err = uart_register_driver(&drv);
	}
	~FakeDriver()
	{
		for (int i = 0; i < FK_LINES; i++) {
			char name[16];

			snprintf(name, sizeof(name), "/ttyFK%d", i);
			init_unlink(name);
		}
		if (!err) {
			/* A case that stopped early leaves its ports attached. */
			for (int i = 0; i < FK_LINES; i++)
				if (drv.state[i].uart_port)
					uart_remove_one_port(&drv, drv.state[i].uart_port);
			flush_workqueue(system_percpu_wq);
			uart_unregister_driver(&drv);
		}
	}
	int add(FakeUart *f, unsigned int line)
	{
		char name[16];

		f->port.line = line;
		f->port.ops = &fk_ops;
		f->port.iobase = 0x100 + line * 8;
		f->port.iotype = UARTIO_PORT;
		f->port.uartclk = 1843200;
		f->port.fifosize = 16;
		f->port.flags |= UARTF_BOOT_AUTOCONF;
		int ret = uart_add_one_port(&drv, &f->port);
		if (ret)
			return ret;
		snprintf(name, sizeof(name), "/ttyFK%u", line);
		init_unlink(name);
		return init_mknod(name, S_IFCHR | 0600,
				  new_encode_dev(MKDEV(drv.tty_driver->major, drv.tty_driver->minor_start + line)));
	}
	struct file *open(unsigned int line)
	{
		char name[16];

		snprintf(name, sizeof(name), "/ttyFK%u", line);
		return filp_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	}
};

void close_now(struct file *f)
{
	fput(f);
	settle_fput();
}

KTEST(serial_core, a_port_is_configured_named_and_put_on_the_base_bus)
{
	FakeDriver d;
	KTEST_ASSERT_EQ(t, d.err, 0);
	static FakeUart a, b, taken;
	a = {};
	b = {};
	taken = {};

	KTEST_ASSERT_EQ(t, d.add(&a, 0), 0);
	KTEST_EXPECT_EQ(t, a.configs, 1);
	KTEST_EXPECT_EQ(t, a.config_flags, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, a.port.type, (unsigned int)PORT_16550A);
	KTEST_EXPECT_STREQ(t, a.port.name, "ttyFK0");
	KTEST_EXPECT(t, !(a.port.flags & UARTF_DEAD));
	KTEST_ASSERT(t, a.port.port_dev != nullptr);
	KTEST_EXPECT_STREQ(t, dev_name(&a.port.port_dev->dev), "serial:0.0");

	/* A second port of the same device and controller shares it. */
	KTEST_ASSERT_EQ(t, d.add(&b, 1), 0);
	KTEST_EXPECT_STREQ(t, dev_name(&b.port.port_dev->dev), "serial:0.1");
	KTEST_EXPECT(t, serial_base_ctrl_of(b.port.port_dev) == serial_base_ctrl_of(a.port.port_dev));

	/* An occupied line refuses, leaving no base-bus device behind. */
	taken.port.line = 0;
	taken.port.ops = &fk_ops;
	KTEST_EXPECT_EQ(t, uart_add_one_port(&d.drv, &taken.port), -EINVAL);
	KTEST_EXPECT(t, taken.port.port_dev == nullptr);
	KTEST_EXPECT(t, d.drv.state[0].uart_port == &a.port);

	/* A fixed type stays and is not probed for. */
	uart_remove_one_port(&d.drv, &b.port);
	KTEST_EXPECT(t, d.drv.state[1].uart_port == nullptr);
	b = {};
	b.port.type = 99;
	b.port.flags = UARTF_FIXED_TYPE;
	KTEST_ASSERT_EQ(t, d.add(&b, 1), 0);
	KTEST_EXPECT_EQ(t, b.port.type, 99u);
	KTEST_EXPECT_EQ(t, b.config_flags, 0);

	uart_remove_one_port(&d.drv, &b.port);
	uart_remove_one_port(&d.drv, &a.port);
	KTEST_EXPECT(t, d.drv.state[0].uart_port == nullptr);
	KTEST_EXPECT_EQ(t, a.port.type, (unsigned int)PORT_UNKNOWN);
}

KTEST(serial_core, the_transmit_queue_holds_one_page_and_open_close_reach_the_driver)
{
	run_with_user_page(t, [t](char __user *) {
		FakeDriver d;
		KTEST_ASSERT_EQ(t, d.err, 0);
		static FakeUart a;
		a = {};
		KTEST_ASSERT_EQ(t, d.add(&a, 0), 0);

		struct file *f = d.open(0);
		KTEST_ASSERT(t, !IS_ERR(f));
		struct tty_struct *tty = file_tty(f);
		KTEST_EXPECT_EQ(t, a.startups, 1);
		/* The open raised the modem lines (carrier wait skipped: CLOCAL). */
		KTEST_EXPECT_EQ(t, a.hw_mctrl & (TIOCM_DTR | TIOCM_RTS), (unsigned int)(TIOCM_DTR | TIOCM_RTS));
		/* 8N1 at the default 9600. */
		KTEST_EXPECT_EQ(t, a.port.frame_time, 1041667u);

		/* Output reaches the transmitter. */
		KTEST_EXPECT_EQ(t, tty->ops->write(tty, (const u8 *)"abc", 3), 3);
		KTEST_EXPECT_EQ(t, a.out_len, 3u);
		KTEST_EXPECT(t, !memcmp(a.out, "abc", 3));

		/* A held transmitter: the queue takes one page, no more. */
		static u8 big[5000];
		a.hold_tx = true;
		KTEST_EXPECT_EQ(t, tty->ops->write(tty, big, sizeof(big)), 4096);
		KTEST_EXPECT_EQ(t, tty->ops->write_room(tty), 0u);
		KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 4096u);
		KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 'x'), 0);
		tty->ops->flush_buffer(tty);
		KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 0u);
		KTEST_EXPECT_EQ(t, tty->ops->put_char(tty, 'x'), 1);
		KTEST_EXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 1u);
		a.hold_tx = false;

		/* B0 drops DTR and RTS; leaving it raises them again. */
		struct ktermios tm = tty->termios;
		tm.c_cflag = (tm.c_cflag & ~CBAUD) | B0;
		KTEST_EXPECT_EQ(t, tty_set_termios(tty, &tm), 0);
		KTEST_EXPECT_EQ(t, a.hw_mctrl & (TIOCM_DTR | TIOCM_RTS), 0u);
		tm.c_cflag = (tm.c_cflag & ~CBAUD) | B115200;
		KTEST_EXPECT_EQ(t, tty_set_termios(tty, &tm), 0);
		KTEST_EXPECT_EQ(t, a.hw_mctrl & (TIOCM_DTR | TIOCM_RTS), (unsigned int)(TIOCM_DTR | TIOCM_RTS));
		KTEST_EXPECT_EQ(t, a.port.frame_time, 86806u);

		/* Software CTS flow control: CTS low stops, CTS high restarts. */
		tm.c_cflag |= CRTSCTS;
		a.msr = TIOCM_CTS;
		KTEST_EXPECT_EQ(t, tty_set_termios(tty, &tm), 0);
		KTEST_EXPECT(t, uart_softcts_mode(&a.port));
		unsigned long flags = uart_port_lock_irqsave(&a.port);
		uart_handle_cts_change(&a.port, false);
		KTEST_EXPECT(t, a.port.hw_stopped);
		KTEST_EXPECT(t, !a.tx_running);
		uart_handle_cts_change(&a.port, true);
		KTEST_EXPECT(t, !a.port.hw_stopped);
		KTEST_EXPECT(t, a.tx_running);
		KTEST_EXPECT_EQ(t, a.port.icount.cts, 2u);
		uart_port_unlock_irqrestore(&a.port, flags);

		/* The hardware doing CTS itself: the core leaves it alone. */
		a.port.status |= UARTST_AUTOCTS;
		flags = uart_port_lock_irqsave(&a.port);
		uart_handle_cts_change(&a.port, false);
		KTEST_EXPECT(t, !a.port.hw_stopped);
		uart_port_unlock_irqrestore(&a.port, flags);
		a.port.status &= ~UARTST_AUTOCTS;

		close_now(f);
		KTEST_EXPECT_EQ(t, a.shutdowns, 1);
		KTEST_EXPECT(t, d.drv.state[0].port.xmit_buf == nullptr);
		uart_remove_one_port(&d.drv, &a.port);
	});
}

KTEST(serial_core, an_overrun_adds_a_flagged_zero_after_the_character)
{
	FakeDriver d;
	KTEST_ASSERT_EQ(t, d.err, 0);
	static FakeUart a;
	a = {};
	KTEST_ASSERT_EQ(t, d.add(&a, 0), 0);
	struct tty_port *tport = &d.drv.state[0].port;
	constexpr unsigned int OE = 0x02, PE = 0x04;

	unsigned long flags = uart_port_lock_irqsave(&a.port);
	uart_insert_char(&a.port, OE, OE, 'a', TTY_NORMAL);
	/* An ignored parity error drops the character but not the overrun. */
	a.port.ignore_status_mask = PE;
	uart_insert_char(&a.port, PE | OE, OE, 'b', TTY_PARITY);
	uart_port_unlock_irqrestore(&a.port, flags);

	/* What the flip buffers hold, across buffers with and without flags. */
	u8 chars[8], flagv[8];
	unsigned int n = 0;
	for (struct tty_buffer *b = tport->buf.head; b; b = b->next) {
		for (unsigned int i = b->read; i < b->used && n < 8; i++, n++) {
			chars[n] = *char_buf_ptr(b, i);
			flagv[n] = b->flags ? *flag_buf_ptr(b, i) : (u8)TTY_NORMAL;
		}
	}
	KTEST_ASSERT_EQ(t, n, 3u);
	KTEST_EXPECT_EQ(t, chars[0], (u8)'a');
	KTEST_EXPECT_EQ(t, flagv[0], (u8)TTY_NORMAL);
	KTEST_EXPECT_EQ(t, chars[1], (u8)0);
	KTEST_EXPECT_EQ(t, flagv[1], (u8)TTY_OVERRUN);
	KTEST_EXPECT_EQ(t, chars[2], (u8)0);
	KTEST_EXPECT_EQ(t, flagv[2], (u8)TTY_OVERRUN);
	KTEST_EXPECT_EQ(t, a.port.icount.buf_overrun, 0u);
	uart_remove_one_port(&d.drv, &a.port);
}

} // namespace
} // namespace serial_core_ktest
