// Terminal ports with a test double for the hardware: the common open
// (activation, carrier wait, CLOCAL, non-blocking opens), a hang-up while
// an opener waits, the last close and its shutdown, hang-up, the transmit
// page and the port's lifetime.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>
#include <uapi/korvu/fcntl.h>

#include "test_terminal.h"

namespace tty_port_ktest {
namespace {

/* What the port asked of the hardware. */
struct Hardware {
	int activates, shutdowns, carrier_asks, raises, lowers, destructs;
	int activate_result;
	bool carrier;
	/* Set: the carrier check hangs the line up, as a hang-up arriving
	 * while an opener waits would. */
	struct file *hang_up_file;
} hw;

bool hw_carrier(struct tty_port *port)
{
	hw.carrier_asks++;
	if (hw.hang_up_file) {
		hw.hang_up_file->f_op = &hung_up_tty_fops;
		tty_port_hangup(port);
	}
	return hw.carrier;
}

void hw_dtr_rts(struct tty_port *port, bool raise) { raise ? hw.raises++ : hw.lowers++; }
void hw_shutdown(struct tty_port *port) { hw.shutdowns++; }
int hw_activate(struct tty_port *port, struct tty_struct *tty)
{
	hw.activates++;
	return hw.activate_result;
}
void hw_destruct(struct tty_port *port)
{
	hw.destructs++;
	kfree(port);
}

const struct tty_port_operations hw_ops = {
	.carrier_raised = hw_carrier,
	.dtr_rts = hw_dtr_rts,
	.shutdown = hw_shutdown,
	.activate = hw_activate,
	.destruct = hw_destruct,
};

const struct tty_operations no_ops = {};

/* A test terminal whose port has the test hardware, and an open file to
 * go with it. */
struct Line : TestTerminal {
	struct file file;

	Line() : TestTerminal("ktport", &no_ops)
	{
		hw = {};
		port.ops = &hw_ops;
		memset(&file, 0, sizeof(file));
		file.f_op = &tty_fops;
		file.f_flags = O_RDWR;
	}

	int open(struct file *f)
	{
		tty_lock(tty);
		int ret = tty_port_open(&port, tty, f);
		tty_unlock(tty);
		return ret;
	}
};

/* Opens that do not wait: speed code 0 leaves DTR/RTS alone. */
KTEST(tty_port, opens_that_do_not_wait_activate_once)
{
	static const struct {
		tcflag_t speed;
		bool no_file;
		int raises;
	} cases[] = {
		{B9600, true, 1},
		{B0, true, 0},
		{B9600, false, 1},
		{B0, false, 0},
	};

	for (const auto &c : cases) {
		Line line;
		KTEST_ASSERT(t, line.ok());
		line.tty->termios.c_cflag = (line.tty->termios.c_cflag & ~CBAUD) | c.speed;
		line.file.f_flags |= O_NONBLOCK;
		set_bit(TTYF_IO_ERROR, &line.tty->flags);

		KTEST_EXPECT_EQ(t, line.open(c.no_file ? nullptr : &line.file), 0);
		KTEST_EXPECT_EQ(t, hw.activates, 1);
		KTEST_EXPECT_EQ(t, hw.raises, c.raises);
		KTEST_EXPECT_EQ(t, hw.carrier_asks, 0);
		KTEST_EXPECT(t, tty_port_initialized(&line.port));
		KTEST_EXPECT(t, tty_port_active(&line.port));
		KTEST_EXPECT(t, !test_bit(TTYF_IO_ERROR, &line.tty->flags));
		KTEST_EXPECT_EQ(t, line.port.count, 1);
		KTEST_EXPECT(t, line.port.tty == line.tty);

		/* A second open does not activate again. */
		KTEST_EXPECT_EQ(t, line.open(nullptr), 0);
		KTEST_EXPECT_EQ(t, hw.activates, 1);
		KTEST_EXPECT_EQ(t, line.port.count, 2);
	}
}

KTEST(tty_port, a_failed_activation_is_returned_with_the_count_taken)
{
	Line line;
	KTEST_ASSERT(t, line.ok());
	hw.activate_result = -EIO;
	KTEST_EXPECT_EQ(t, line.open(nullptr), -EIO);
	KTEST_EXPECT(t, !tty_port_initialized(&line.port));
	KTEST_EXPECT_EQ(t, line.port.count, 1);
	KTEST_EXPECT_EQ(t, hw.shutdowns, 0);
}

/* A blocking open waits for the carrier unless CLOCAL says not to ask. */
KTEST(tty_port, blocking_opens_wait_for_carrier_unless_clocal)
{
	{
		Line line;
		KTEST_ASSERT(t, line.ok());
		line.tty->termios.c_cflag |= CLOCAL;
		KTEST_EXPECT_EQ(t, line.open(&line.file), 0);
		KTEST_EXPECT_EQ(t, hw.carrier_asks, 0);
		KTEST_EXPECT_EQ(t, line.port.count, 1);
		KTEST_EXPECT_EQ(t, line.port.blocked_open, 0);
		KTEST_EXPECT(t, tty_port_active(&line.port));
	}
	{
		Line line;
		KTEST_ASSERT(t, line.ok());
		hw.carrier = true;
		KTEST_EXPECT_EQ(t, line.open(&line.file), 0);
		KTEST_EXPECT_EQ(t, hw.carrier_asks, 1);
		KTEST_EXPECT_EQ(t, hw.raises, 1);
		KTEST_EXPECT_EQ(t, line.port.count, 1);
	}
}

/* A hang-up while an opener waits ends the wait; the count the hang-up
 * cleared stays cleared. */
KTEST(tty_port, a_hang_up_ends_a_waiting_open)
{
	static const struct {
		unsigned long flags;
		int err;
	} cases[] = {
		{0, -ERESTARTSYS},
		{ASYNC_HUP_NOTIFY, -EAGAIN},
	};

	for (const auto &c : cases) {
		Line line;
		KTEST_ASSERT(t, line.ok());
		line.port.flags = c.flags;
		hw.hang_up_file = &line.file;
		KTEST_EXPECT_EQ(t, line.open(&line.file), c.err);
		KTEST_EXPECT_EQ(t, hw.carrier_asks, 1);
		KTEST_EXPECT_EQ(t, hw.shutdowns, 1);
		KTEST_EXPECT_EQ(t, line.port.count, 0);
		KTEST_EXPECT_EQ(t, line.port.blocked_open, 0);
		KTEST_EXPECT(t, line.port.tty == nullptr);
		KTEST_EXPECT(t, test_bit(TTYF_IO_ERROR, &line.tty->flags));
		KTEST_EXPECT(t, !tty_port_active(&line.port));
	}
}

/* The last close shuts the hardware down (lowering DTR/RTS with HUPCL);
 * earlier closes only count. A console keeps its hardware. */
KTEST(tty_port, the_last_close_shuts_down)
{
	static const struct {
		bool console;
		tcflag_t hupcl;
		int shutdowns, lowers;
		bool io_error;
	} cases[] = {
		{false, HUPCL, 1, 1, true},
		{false, 0, 1, 0, true},
		{true, HUPCL, 0, 0, false},
	};

	for (const auto &c : cases) {
		Line line;
		KTEST_ASSERT(t, line.ok());
		line.port.console = c.console;
		line.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
		line.tty->termios.c_cflag = (line.tty->termios.c_cflag & ~HUPCL) | c.hupcl | CLOCAL;
		KTEST_ASSERT_EQ(t, line.open(&line.file), 0);
		KTEST_ASSERT_EQ(t, line.open(&line.file), 0);

		line.tty->count = 2;
		tty_port_close(&line.port, line.tty, &line.file);
		KTEST_EXPECT_EQ(t, line.port.count, 1);
		KTEST_EXPECT_EQ(t, hw.shutdowns, 0);

		line.tty->count = 1;
		tty_port_close(&line.port, line.tty, &line.file);
		KTEST_EXPECT_EQ(t, line.port.count, 0);
		KTEST_EXPECT_EQ(t, hw.shutdowns, c.shutdowns);
		KTEST_EXPECT_EQ(t, hw.lowers, c.lowers);
		KTEST_EXPECT_EQ(t, test_bit(TTYF_IO_ERROR, &line.tty->flags), c.io_error);
		KTEST_EXPECT(t, !tty_port_active(&line.port));
		KTEST_EXPECT(t, line.port.tty == nullptr);
		KTEST_EXPECT(t, !line.tty->closing);
	}
}

/* Counts that disagree are repaired and the close goes ahead. */
KTEST(tty_port, bad_counts_at_close_are_repaired)
{
	static const struct {
		int tty_count, port_count;
		int last;
	} cases[] = {
		{2, 0, 1}, /* below zero: a last close */
		{1, 3, 1}, /* the terminal's last: the port's too */
		{2, 3, 0},
	};

	for (const auto &c : cases) {
		Line line;
		KTEST_ASSERT(t, line.ok());
		line.tty->count = c.tty_count;
		line.port.count = c.port_count;
		KTEST_EXPECT_EQ(t, tty_port_close_start(&line.port, line.tty, &line.file), c.last);
		KTEST_EXPECT_EQ(t, line.port.count, c.last ? 0 : c.port_count - 1);
		KTEST_EXPECT_EQ(t, line.tty->closing, (bool)c.last);
	}

	/* A hung-up file's close is not counted. */
	Line line;
	KTEST_ASSERT(t, line.ok());
	line.port.count = 1;
	line.file.f_op = &hung_up_tty_fops;
	KTEST_EXPECT_EQ(t, tty_port_close_start(&line.port, line.tty, &line.file), 0);
	KTEST_EXPECT_EQ(t, line.port.count, 1);
}

KTEST(tty_port, hang_up_unbinds_and_shuts_down)
{
	Line line;
	KTEST_ASSERT(t, line.ok());
	line.tty->termios.c_cflag |= CLOCAL | HUPCL;
	KTEST_ASSERT_EQ(t, line.open(&line.file), 0);
	KTEST_ASSERT_EQ(t, line.open(&line.file), 0);

	struct tty_struct *bound = tty_port_tty_get(&line.port);
	KTEST_EXPECT(t, bound == line.tty);
	if (bound)
		tty_kref_put(bound);

	tty_port_hangup(&line.port);
	KTEST_EXPECT_EQ(t, line.port.count, 0);
	KTEST_EXPECT(t, tty_port_tty_get(&line.port) == nullptr);
	KTEST_EXPECT(t, test_bit(TTYF_IO_ERROR, &line.tty->flags));
	KTEST_EXPECT(t, !tty_port_initialized(&line.port));
	KTEST_EXPECT(t, !tty_port_active(&line.port));
	KTEST_EXPECT_EQ(t, hw.shutdowns, 1);
	KTEST_EXPECT_EQ(t, hw.lowers, 1);
	/* The terminal's reference went with the binding. */
	KTEST_EXPECT_EQ(t, kref_read(&line.tty->kref), 1u);

	/* A second hang-up finds nothing left to shut down. */
	tty_port_hangup(&line.port);
	KTEST_EXPECT_EQ(t, hw.shutdowns, 1);
}

KTEST(tty_port, transmit_page_and_lifetime)
{
	auto *port = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	KTEST_ASSERT(t, port);
	hw = {};
	tty_port_init(port);
	port->ops = &hw_ops;
	KTEST_EXPECT_EQ(t, port->close_delay, 125u);
	KTEST_EXPECT_EQ(t, port->closing_wait, 7500u);
	KTEST_EXPECT(t, port->client_ops == &tty_port_default_client_ops);
	KTEST_EXPECT_EQ(t, tty_buffer_space_avail(port), 655360u);

	KTEST_ASSERT_EQ(t, tty_port_alloc_xmit_buf(port), 0);
	u8 *page = port->xmit_buf;
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, kfifo_size(&port->xmit_fifo), 4096u);
	KTEST_EXPECT_EQ(t, kfifo_len(&port->xmit_fifo), 0u);
	KTEST_EXPECT_EQ(t, page[0] | page[4095], 0);
	/* A second call keeps the page. */
	KTEST_ASSERT_EQ(t, tty_port_alloc_xmit_buf(port), 0);
	KTEST_EXPECT(t, port->xmit_buf == page);
	tty_port_free_xmit_buf(port);
	KTEST_EXPECT(t, port->xmit_buf == nullptr);
	KTEST_EXPECT(t, port->xmit_fifo.kfifo.data == nullptr);

	/* Input still in the flip buffers goes with the port. */
	const u8 in[300] = {};
	tty_insert_flip_string(port, in, sizeof(in));
	KTEST_ASSERT_EQ(t, tty_port_alloc_xmit_buf(port), 0);

	/* The destructor is the driver's to run when it has one. */
	tty_port_put(port);
	KTEST_EXPECT_EQ(t, hw.destructs, 1);
	tty_port_put(nullptr);
}

KTEST(tty_port, linking_stores_the_port_of_its_line)
{
	struct tty_driver *drv = tty_alloc_driver(2, 0);
	KTEST_ASSERT(t, !IS_ERR(drv));
	struct tty_port port;
	tty_port_init(&port);
	tty_port_link_device(&port, drv, 1);
	KTEST_EXPECT(t, drv->ports[1] == &port);
	KTEST_EXPECT(t, drv->ports[0] == nullptr);
	tty_port_destroy(&port);
	tty_driver_kref_put(drv);
}

} // namespace
} // namespace tty_port_ktest
