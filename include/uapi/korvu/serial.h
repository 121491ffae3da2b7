/* The serial-settings and interrupt-counter records of the terminal
 * ioctls, as user programs see them. */
#pragma once

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};

struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};

#ifdef __cplusplus
static_assert(sizeof(struct serial_struct) == 72);
static_assert(__builtin_offsetof(struct serial_struct, iomem_base) == 48);
static_assert(sizeof(struct serial_icounter_struct) == 80);
#endif
