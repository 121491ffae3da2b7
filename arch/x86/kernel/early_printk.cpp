// Early consoles: a polled 16550-type serial port and the VGA text screen,
// usable from the first message on because they need nothing but port or
// memory access. The "earlyprintk" option picks one.
#include <arch/bootparam.h>
#include <arch/early_ioremap.h>
#include <arch/early_printk.h>
#include <arch/io.h>
#include <arch/page.h>
#include <arch/pci-direct.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <korvu/console.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/string.h>

/* 16550 registers. */
#define TXR 0 /* transmit */
#define IER 1 /* interrupt enable */
#define FCR 2 /* FIFO control */
#define LCR 3 /* line control */
#define MCR 4 /* modem control */
#define LSR 5 /* line status */
#define DLL 0 /* divisor latch low */
#define DLH 1 /* divisor latch high */

#define XMTRDY 0x20 /* transmit holding register empty */
#define DLAB 0x80   /* divisor latch access */

#define DEFAULT_BAUD 9600

#define VGABASE_PHYS 0xb8000

extern "C" {

unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb((u16)(addr + offset));
}

static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb((u8)value, (u16)(addr + offset));
}

/* Memory-mapped UARTs behind PCI space their registers 4 bytes apart. */
unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return readl((const volatile void *)(addr + offset * 4));
}

static void mem32_serial_out(unsigned long addr, int offset, int value)
{
	writel((u32)value, (volatile void *)(addr + offset * 4));
}

static unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
static void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

/* A dead port costs 65,535 polls per character but never hangs start-up:
 * the byte is written whether or not the port said it was ready. */
static int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = 0xffff;

	while ((serial_in(early_serial_base, LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, TXR, ch);
	return timeout ? 0 : -1;
}

void early_serial_write(struct console *con, const char *s, unsigned int n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

/* 8 data bits, no parity, one stop bit, no interrupts, no FIFO, DTR and RTS. */
static void early_serial_hw_init(unsigned int divisor)
{
	unsigned char c;

	serial_out(early_serial_base, LCR, 0x3);
	serial_out(early_serial_base, IER, 0);
	serial_out(early_serial_base, FCR, 0);
	serial_out(early_serial_base, MCR, 0x3);

	c = serial_in(early_serial_base, LCR);
	serial_out(early_serial_base, LCR, c | DLAB);
	serial_out(early_serial_base, DLL, divisor & 0xff);
	serial_out(early_serial_base, DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, LCR, c & ~DLAB);
}

/* Options: [,]["0x"port | ["ttyS"]number][,baud] */
void early_serial_init(char *s)
{
	unsigned long baud = DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;

	if (*s) {
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const unsigned long bases[] = {0x3f8, 0x2f8};
			unsigned long port;

			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	if (*s) {
		baud = simple_strtoull(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}

	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(115200 / baud);
}

struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

int max_xpos = 80;
int max_ypos = 25;
int current_xpos;
int current_ypos = 25;

static inline u16 *vga_cell(int x, int y)
{
	return (u16 *)__va(VGABASE_PHYS) + max_xpos * y + x;
}

void early_vga_write(struct console *con, const char *str, unsigned int n)
{
	char c;

	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			/* Scroll up one line and blank the last. */
			for (int k = 1; k < max_ypos; k++)
				for (int i = 0; i < max_xpos; i++)
					*(volatile u16 *)vga_cell(i, k - 1) = *(volatile u16 *)vga_cell(i, k);
			for (int i = 0; i < max_xpos; i++)
				*(volatile u16 *)vga_cell(i, max_ypos - 1) = 0x720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			*(volatile u16 *)vga_cell(current_xpos++, current_ypos) = (0x7 << 8) | (unsigned char)c;
			if (current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static void early_console_register(struct console *con, int keep_early)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}

	early_console = con;
	if (keep_early)
		early_console->flags &= ~CON_BOOT;
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

/*
 * "pciserial[,force],bus:device.function[,{nocfg|baud}]": a 16550 behind a
 * PCI function, in I/O or memory space. The serial console is registered by
 * the caller whatever happens here.
 */
static void __init early_pci_serial_init(char *s)
{
	unsigned int divisor;
	unsigned long baud = DEFAULT_BAUD;
	u8 bus, slot, func;
	u32 classcode, bar0;
	u16 cmdreg;
	char *e;
	bool force = false;

	if (*s == ',')
		++s;
	if (*s == 0)
		return;

	if (!strncmp(s, "force,", 6)) {
		force = true;
		s += 6;
	}

	bus = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s != ':')
		return;
	++s;
	slot = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s != '.')
		return;
	++s;
	func = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s == ',')
		s++;

	cmdreg = (u16)read_pci_config(bus, slot, func, 0x04);
	classcode = read_pci_config(bus, slot, func, 0x08);
	bar0 = read_pci_config(bus, slot, func, 0x10);

	/* A 16550-compatible serial (or modem) function, unless forced. */
	if (!force && ((classcode >> 16 != 0x0703 && classcode >> 16 != 0x0700) ||
		       ((classcode >> 8) & 0xff) != 0x02))
		return;

	if (bar0 & 0x01) {
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		early_serial_base = bar0 & 0xfffffffc;
		write_pci_config(bus, slot, func, 0x04, cmdreg | 0x1);
	} else {
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		early_serial_base = (unsigned long)early_ioremap(bar0 & 0xfffffff0, 0x10);
		write_pci_config(bus, slot, func, 0x04, cmdreg | 0x2);
	}

	if (*s) {
		if (strcmp(s, "nocfg") == 0)
			return; /* the firmware's line settings stay */
		if (kstrtoul(s, 0, &baud) < 0 || baud == 0)
			baud = DEFAULT_BAUD;
	}

	divisor = 115200 / baud;
	early_serial_hw_init(divisor);
}

int __init setup_early_printk(char *buf)
{
	bool keep;

	if (!buf)
		return 0;
	if (early_console)
		return 0;

	keep = strstr(buf, "keep") != nullptr;

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			buf += 9; /* so that "serial" does not match inside the word */
			early_pci_serial_init(buf);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		/* "xen" names the Xen boot console, which comes with Xen guest
		 * support. */

		/* A word that ended the value leaves nothing to step over. */
		if (*buf == '\0')
			break;
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);

} // extern "C"
