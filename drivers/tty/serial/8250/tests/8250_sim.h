// A 16550-family UART as the engine sees it through port I/O: the register
// file with its hidden sets (divisor latch), FIFO enable state, loop-back,
// interrupt identification and the line status. Transmission is instant:
// bytes written to TX are collected, or looped back to the receiver.
#pragma once

#include <host/platform.h>

#include <deque>
#include <vector>

namespace uart_sim {

enum class Kind {
	uart16550A, /* working FIFO: IIR bits 7:6 = 11 */
	uart16450,  /* no FIFO, scratch register */
	uart8250,   /* no FIFO, no scratch register */
	absent,     /* nothing answers: every read gives 0xFF */
	no_loopback /* a 16550A whose loop-back does not reach MSR */
};

struct Uart : host_port_handler {
	u16 base = 0x3f8;
	Kind kind = Kind::uart16550A;

	u8 ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0, dlm = 0, fcr = 0;
	u8 msr_lines = 0;  /* upper MSR bits from the outside world */
	u8 msr_delta = 0;
	u8 lsr_errors = 0; /* error bits reported with the next read of LSR */
	bool thre_pending = false;
	std::deque<u8> rx;
	std::vector<u8> sent;
	std::vector<std::pair<int, u8>> writes; /* (offset, value) */

	explicit Uart(Kind k = Kind::uart16550A) : kind(k) {}

	bool fifo_on() const { return kind == Kind::uart16550A || kind == Kind::no_loopback ? (fcr & 1) : false; }

	u8 lsr() const
	{
		u8 v = 0x60 | lsr_errors;
		if (!rx.empty())
			v |= 0x01;
		return v;
	}

	u8 msr() const
	{
		if (mcr & 0x10 && kind != Kind::no_loopback) {
			u8 v = 0;
			if (mcr & 0x02)
				v |= 0x10; /* RTS -> CTS */
			if (mcr & 0x01)
				v |= 0x20; /* DTR -> DSR */
			if (mcr & 0x04)
				v |= 0x40; /* OUT1 -> RI */
			if (mcr & 0x08)
				v |= 0x80; /* OUT2 -> DCD */
			return v | msr_delta;
		}
		return msr_lines | msr_delta;
	}

	u8 iir()
	{
		u8 fifo = fifo_on() ? 0xc0 : 0;
		if (ier & 0x04 && lsr_errors)
			return fifo | 0x06;
		if (ier & 0x01 && !rx.empty())
			return fifo | 0x04;
		if (ier & 0x02 && thre_pending) {
			thre_pending = false; /* reading IIR clears the THRE source */
			return fifo | 0x02;
		}
		if (ier & 0x08 && msr_delta)
			return fifo | 0x00;
		return fifo | 0x01;
	}

	u32 in(u16 port, int) override
	{
		if (kind == Kind::absent)
			return 0xff;
		if (port < base || port >= base + 8)
			return 0xff;
		int off = port - base;
		bool dlab = lcr & 0x80;
		switch (off) {
		case 0:
			if (dlab)
				return dll;
			if (rx.empty())
				return 0;
			{
				u8 c = rx.front();
				rx.pop_front();
				return c;
			}
		case 1:
			return dlab ? dlm : ier;
		case 2:
			return iir();
		case 3:
			return lcr;
		case 4:
			return mcr;
		case 5: {
			u8 v = lsr();
			lsr_errors = 0;
			return v;
		}
		case 6: {
			u8 v = msr();
			msr_delta = 0;
			return v;
		}
		case 7:
			return kind == Kind::uart8250 ? 0xff : scr;
		}
		return 0xff;
	}

	void out(u16 port, u32 value, int) override
	{
		if (port < base || port >= base + 8)
			return;
		int off = port - base;
		u8 v = (u8)value;
		bool dlab = lcr & 0x80;
		writes.push_back({off, v});
		switch (off) {
		case 0:
			if (dlab) {
				dll = v;
			} else if (mcr & 0x10) {
				if (kind != Kind::no_loopback)
					rx.push_back(v);
			} else {
				sent.push_back(v);
				thre_pending = true;
			}
			break;
		case 1:
			if (dlab) {
				dlm = v;
			} else {
				/* Enabling THRI with an empty transmitter raises it. */
				if (v & 0x02 && !(ier & 0x02))
					thre_pending = true;
				ier = v & 0x0f;
			}
			break;
		case 2:
			fcr = v;
			if (v & 0x02 && fifo_on())
				rx.clear();
			break;
		case 3:
			lcr = v;
			break;
		case 4:
			mcr = v;
			break;
		case 7:
			scr = v;
			break;
		}
	}
};

} // namespace uart_sim
