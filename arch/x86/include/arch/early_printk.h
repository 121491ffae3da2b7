/* The early consoles of start-up: a 16550 serial port (at an I/O port or
 * in memory) and the VGA text screen. */
#pragma once

struct console;

extern "C" {
extern unsigned long early_serial_base;
extern struct console early_serial_console;
extern struct console early_vga_console;
/* The VGA text console's geometry and cursor. */
extern int max_xpos, max_ypos, current_xpos, current_ypos;
/* "earlyprintk=" and the consoles it chooses between. */
int setup_early_printk(char *buf);
void early_serial_init(char *s);
void early_serial_write(struct console *con, const char *s, unsigned int n);
void early_vga_write(struct console *con, const char *str, unsigned int n);
/* A 32-bit-wide UART register at a memory address. */
unsigned int mem32_serial_in(unsigned long addr, int offset);
}
