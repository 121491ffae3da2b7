// Power management of 8250 ports: the sleep mode the serial core selects,
// and runtime power references.
//
// Until runtime power management: no device in this system can be powered
// down between uses, so the references of ports with UCAP_RUNTIME_PM only
// keep their transmit bookkeeping, and the rest does nothing. The real
// version keeps these names and adds the device's runtime resume and
// autosuspend requests.
#include "8250.h"

#include <korvu/atomic.h>

void serial8250_rpm_get(struct uart_8250_port *) {}

void serial8250_rpm_put(struct uart_8250_port *) {}

void serial8250_rpm_get_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UCAP_RUNTIME_PM))
		return;
	if (__atomic_exchange_n(&p->rpm_tx_active, 1U, __ATOMIC_SEQ_CST) == 0)
		serial8250_rpm_get(p);
}

void serial8250_rpm_put_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UCAP_RUNTIME_PM))
		return;
	if (__atomic_exchange_n(&p->rpm_tx_active, 0U, __ATOMIC_SEQ_CST) != 0)
		serial8250_rpm_put(p);
}

/* IER bit 4 puts a UART with a sleep mode to sleep; EFR must enable it. */
static void serial8250_set_sleep(struct uart_8250_port *p, bool sleep)
{
	serial8250_rpm_get(p);
	if (p->capabilities & UCAP_SLEEP) {
		unsigned char lcr = 0, efr = 0;
		unsigned long flags = uart_port_lock_irqsave(&p->port);

		if (p->capabilities & UCAP_EFR) {
			lcr = serial_in(p, UART_LCR);
			efr = serial_in(p, UART_EFR);
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial8250_set_IER(p, sleep ? (unsigned char)UART_IER_SLEEP : 0);
		if (p->capabilities & UCAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, efr);
			serial_out(p, UART_LCR, lcr);
		}
		uart_port_unlock_irqrestore(&p->port, flags);
	}
	serial8250_rpm_put(p);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	serial8250_set_sleep(up_to_u8250p(port), state != UART_PM_STATE_ON);
}

void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}
