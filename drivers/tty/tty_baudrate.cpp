// The control word's coding: line speeds (a table of standard speeds with
// codes, or a free speed in c_ispeed/c_ospeed), character and frame sizes,
// and which part of a mode is the hardware's.
#include <korvu/termios.h>

extern "C" {

const speed_t baud_table[TTY_NR_BAUDS] = {
	0,      50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,
	2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
	921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

const tcflag_t baud_bits[TTY_NR_BAUDS] = {
	B0,       B50,      B75,      B110,     B134,     B150,     B200,     B300,     B600,     B1200,    B1800,
	B2400,    B4800,    B9600,    B19200,   B38400,   B57600,   B115200,  B230400,  B460800,  B500000,  B576000,
	B921600,  B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

} // extern "C"

namespace {

/* The table speed of a code that is not BOTHER: codes 0..15 index the
 * table directly, CBAUDEX|n follows them. */
speed_t code_speed(tcflag_t code)
{
	if (code & CBAUDEX)
		code = (code & ~CBAUDEX) + 15;
	return baud_table[code];
}

/* Does speed lie within [want - close, want + close], in the unsigned
 * 32-bit arithmetic of the fields? */
bool in_window(speed_t speed, speed_t want, speed_t close)
{
	return (speed_t)(want - close) <= speed && speed <= (speed_t)(want + close);
}

constexpr tcflag_t HW_SOFT_BITS = HUPCL | CREAD | CLOCAL;

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	const tcflag_t code = termios->c_cflag & CBAUD;

	if (code == BOTHER)
		return termios->c_ospeed;
	return code_speed(code);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	const tcflag_t code = (termios->c_cflag >> IBSHIFT) & CBAUD;

	if (code == B0)
		return tty_termios_baud_rate(termios);
	if (code == BOTHER)
		return termios->c_ispeed;
	return code_speed(code);
}

/* Each speed takes the table code within 2% of it, else BOTHER. A BOTHER
 * already asked for narrows the window to an exact match, so a caller
 * that wants an odd speed gets it. The input code stays 0 ("as output")
 * when the caller gave none and both speeds share one code. */
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	speed_t iclose = ibaud / 50, oclose = obaud / 50;
	int ifound = -1, ofound = -1;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	const tcflag_t icode = (termios->c_cflag >> IBSHIFT) & CBAUD;
	const bool ibinput = icode != B0;

	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (icode == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~(CBAUD | CIBAUD);

	for (int i = 0; i < TTY_NR_BAUDS; i++) {
		if (in_window(baud_table[i], obaud, oclose)) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if (in_window(baud_table[i], ibaud, iclose)) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= baud_bits[i] << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= BOTHER << IBSHIFT;
}

u8 tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

/* Start bit, data, stop bit(s), parity and the extra address bit. */
u8 tty_get_frame_size(unsigned int cflag)
{
	u8 bits = 2 + tty_get_char_size(cflag);

	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & ADDRB)
		bits++;
	return bits;
}

/* For drivers without set_termios: only the bits that need no hardware
 * change may take their new values. */
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	new_termios->c_cflag = (new_termios->c_cflag & HW_SOFT_BITS) | (old->c_cflag & ~HW_SOFT_BITS);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~HW_SOFT_BITS) != 0;
}

} // extern "C"
