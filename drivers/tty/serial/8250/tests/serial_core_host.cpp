// Stand-ins of the serial core, terminal and interrupt-probe services the
// 8250 engine calls; they are built for the image only.
#include "serial_core_host.h"

#include <korvu/serial_core.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>

// Supplies the serial core and tty functions that the engine calls, and notes the interesting
// calls in one global record. Tests read that record through serial_host_state(), and the fixture
// replaces it before each test. Locking goes to the port's real spinlock, while the terminal
// lookup and interrupt probing give fixed empty answers.
static serial_host_record record;

serial_host_record &serial_host_state()
{
	return record;
}

void serial_host_reset()
{
	record = serial_host_record();
}

extern "C" {

unsigned long uart_port_lock_irqsave(struct uart_port *up)
{
	unsigned long flags;

	spin_lock_irqsave(&up->lock, flags);
	return flags;
}

void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags)
{
	spin_unlock_irqrestore(&up->lock, flags);
}

void uart_insert_char(struct uart_port *, unsigned int status, unsigned int, u8 ch, u8 flag)
{
	// The status word is kept beside the flag, so a test can see an overrun that the flag does not
	// express.
	record.inserted.push_back({ch, flag, status});
}

void uart_handle_dcd_change(struct uart_port *, bool)
{
	record.dcd_changes++;
}

void uart_handle_cts_change(struct uart_port *, bool)
{
	record.cts_changes++;
}

void uart_write_wakeup(struct uart_port *)
{
	record.wakeups++;
}

void uart_xchar_out(struct uart_port *uport, int offset)
{
	uport->serial_out(uport, offset, uport->x_char);
	uport->icount.tx++;
	// Zero marks that no urgent character is waiting; without this it would remain pending.
	uport->x_char = 0;
}

bool uart_tx_stopped(struct uart_port *port)
{
	return port->hw_stopped;
}

void tty_flip_buffer_push(struct tty_port *)
{
	record.pushes++;
}

void do_SAK(struct tty_struct *) {}

struct tty_struct *tty_port_tty_get(struct tty_port *)
{
	return nullptr;
}

/* The host has no interrupt lines to probe. */
unsigned long probe_irq_on(void)
{
	return 0;
}

int probe_irq_off(unsigned long)
{
	return 0;
}
}
