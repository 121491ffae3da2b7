/* The serial-settings and interrupt-counter records of the terminal
 * ioctls, as user programs see them. */
#pragma once

/* Lays out the records that carry a serial line's port settings, event counters, RS-485 mode and
   smart-card mode across the ioctl boundary. Field order and width are the interface, and the C++
   assertions pin the sizes and some offsets for a 64-bit build. Reserved fields keep the sizes
   fixed. */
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

/* RS-485 settings of a serial line (get 0x542E, set 0x542F). */
struct serial_rs485 {
	unsigned int flags;
	unsigned int delay_rts_before_send; /* milliseconds */
	unsigned int delay_rts_after_send;  /* milliseconds */
	/* Both views cover the same 20 bytes: five words, or two address bytes, two padding bytes and
	   four words. The addresses therefore take up the first padding word without moving the
	   record's end, and addr_dest lands at 12 + 1 = 13. */
	union {
		unsigned int padding[5];
		struct {
			unsigned char addr_recv;
			unsigned char addr_dest;
			unsigned char padding0[2];
			unsigned int padding1[4];
		};
	};
};

#define RS485F_ENABLED 0x1
#define RS485F_RTS_ON_SEND 0x2
#define RS485F_RTS_AFTER_SEND 0x4
#define RS485F_RX_DURING_TX 0x10
#define RS485F_TERMINATE_BUS 0x20
#define RS485F_ADDRB 0x40
#define RS485F_ADDR_RECV 0x80
#define RS485F_ADDR_DEST 0x100
#define RS485F_MODE_RS422 0x200

/* ISO 7816 (smart card) settings of a serial line. */
struct serial_iso7816 {
	unsigned int flags;
	unsigned int tg;
	unsigned int sc_fi;
	unsigned int sc_di;
	unsigned int clk;
	unsigned int reserved[5];
};

#ifdef __cplusplus
static_assert(sizeof(struct serial_rs485) == 32);
static_assert(__builtin_offsetof(struct serial_rs485, addr_dest) == 13);
static_assert(sizeof(struct serial_iso7816) == 40);
#endif
