// Stand-in for the serial core and its 8250 driver: one polled 16550 line
// at I/O 0x3f8, registered as the terminal driver "ttyS" (4:64) and as
// the console "ttyS" whose device hook names it, so that /dev/console
// reaches a terminal. Output polls the transmit-holding-empty bit; input
// is polled from a timer and pushed into the port's flip buffers. The
// interrupt-driven UART driver replaces this file.
#include <arch/io.h>
#include <korvu/console.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>

namespace {

constexpr u16 UART_BASE = 0x3f8;
constexpr u16 UART_RX = 0;  /* receive buffer */
constexpr u16 UART_TX = 0;  /* transmit holding */
constexpr u16 UART_LSR = 5; /* line status */
constexpr u8 LSR_DR = 0x01;   /* a received byte is waiting */
constexpr u8 LSR_THRE = 0x20; /* the transmit holding register is empty */

/* How often input is looked for while the line is open. */
constexpr unsigned long POLL_INTERVAL = HZ / 50 ? HZ / 50 : 1;

struct tty_driver *serial_driver;
struct tty_port serial_port;
struct timer_list poll_timer;
int open_count; /* under the tty lock of the line's only terminal */
DEFINE_RAW_SPINLOCK(uart_lock); /* one writer of the transmit register at a time */

void uart_putc(u8 c)
{
	/* Bounded: a missing UART must not hang the console. */
	for (int i = 0; i < 100000 && !(inb(UART_BASE + UART_LSR) & LSR_THRE); i++)
		cpu_relax();
	outb(c, UART_BASE + UART_TX);
}

void poll_input(struct timer_list *unused)
{
	bool got = false;

	while (inb(UART_BASE + UART_LSR) & LSR_DR) {
		tty_insert_flip_char(&serial_port, inb(UART_BASE + UART_RX), TTY_NORMAL);
		got = true;
	}
	if (got)
		tty_flip_buffer_push(&serial_port);
	if (READ_ONCE(open_count))
		mod_timer(&poll_timer, jiffies + POLL_INTERVAL);
}

int serial_open(struct tty_struct *tty, struct file *filp)
{
	if (open_count++ == 0)
		mod_timer(&poll_timer, jiffies + POLL_INTERVAL);
	return 0;
}

void serial_close(struct tty_struct *tty, struct file *filp)
{
	if (--open_count == 0)
		timer_delete_sync(&poll_timer);
}

ssize_t serial_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&uart_lock, flags);
	for (size_t i = 0; i < count; i++)
		uart_putc(buf[i]);
	raw_spin_unlock_irqrestore(&uart_lock, flags);
	return (ssize_t)count;
}

/* Writes complete before they return: there is always room. */
unsigned int serial_write_room(struct tty_struct *tty) { return 4096; }

unsigned int serial_chars_in_buffer(struct tty_struct *tty) { return 0; }

const struct tty_operations serial_ops = {
	.open = serial_open,
	.close = serial_close,
	.write = serial_write,
	.write_room = serial_write_room,
	.chars_in_buffer = serial_chars_in_buffer,
};

void serial_console_write(struct console *co, const char *s, unsigned int count)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&uart_lock, flags);
	for (unsigned int i = 0; i < count; i++) {
		if (s[i] == '\n')
			uart_putc('\r');
		uart_putc((u8)s[i]);
	}
	raw_spin_unlock_irqrestore(&uart_lock, flags);
}

struct tty_driver *serial_console_device(struct console *co, int *index)
{
	*index = 0;
	return serial_driver;
}

struct console serial_console = {
	.name = "ttyS",
	.write = serial_console_write,
	.device = serial_console_device,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

} // namespace

extern "C" int serial8250_provisional_console_init(void)
{
	register_console(&serial_console);
	return 0;
}
console_initcall(serial8250_provisional_console_init);

extern "C" int serial8250_provisional_init(void)
{
	struct tty_driver *driver;
	int err;

	driver = tty_alloc_driver(1, TTYDRV_REAL_RAW);
	if (IS_ERR(driver))
		return (int)PTR_ERR(driver);
	driver->driver_name = "serial";
	driver->name = "ttyS";
	driver->major = TTY_MAJOR;
	driver->minor_start = 64;
	driver->type = TTY_DRIVER_TYPE_SERIAL;
	driver->init_termios = tty_std_termios;
	tty_set_operations(driver, &serial_ops);

	tty_port_init(&serial_port);
	serial_port.console = 1;
	tty_port_link_device(&serial_port, driver, 0);
	timer_setup(&poll_timer, poll_input, 0);

	err = tty_register_driver(driver);
	if (err) {
		tty_driver_kref_put(driver);
		tty_port_destroy(&serial_port);
		return err;
	}
	serial_driver = driver;
	return 0;
}
device_initcall(serial8250_provisional_init);
