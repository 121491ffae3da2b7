/* Host build: port I/O goes to a simulated port space that tests can watch
 * and answer (a fake UART, a fake PCI configuration mechanism). */
#pragma once

#include <korvu/types.h>

extern "C" {
/* The size is in bytes: 1, 2 or 4. With no handler installed a read gives all ones of that width,
   0xff for size 1, and a write is dropped. */
u32 host_port_in(u16 port, int size);
void host_port_out(u16 port, u32 value, int size);
}

/* The cast drops whatever a handler answers above the access width: 0x1234 reads as 0x34 here. */
static inline u8 inb(u16 port) { return (u8)host_port_in(port, 1); }
static inline u16 inw(u16 port) { return (u16)host_port_in(port, 2); }
static inline u32 inl(u16 port) { return host_port_in(port, 4); }
static inline void outb(u8 v, u16 port) { host_port_out(port, v, 1); }
static inline void outw(u16 v, u16 port) { host_port_out(port, v, 2); }
static inline void outl(u32 v, u16 port) { host_port_out(port, v, 4); }

/* Memory accessors bypass the port handler and dereference the pointer, so it must be mapped host
   memory, such as the window ioremap returns. The volatile access keeps the compiler from merging
   or dropping reads and writes. */
static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }

static inline u8 readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline u16 readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline u64 readq(const volatile void *addr) { return *(const volatile u64 *)addr; }
static inline void writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline void writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline void writeq(u64 v, volatile void *addr) { *(volatile u64 *)addr = v; }

/* The string forms move element by element through the simulated ports. */
static inline void insb(u16 port, void *addr, unsigned long count)
{
	/* The old count is tested before it is decremented, so a count of 0 moves nothing. */
	for (u8 *p = (u8 *)addr; count--;)
		*p++ = inb(port);
}
static inline void insw(u16 port, void *addr, unsigned long count)
{
	for (u16 *p = (u16 *)addr; count--;)
		*p++ = inw(port);
}
static inline void insl(u16 port, void *addr, unsigned long count)
{
	/* The count is in elements, not bytes: a count of 2 stores 8 bytes. */
	for (u32 *p = (u32 *)addr; count--;)
		*p++ = inl(port);
}
static inline void outsb(u16 port, const void *addr, unsigned long count)
{
	/* Only the memory pointer advances; every element goes to the same port, as a separate call to
	   the handler. */
	for (const u8 *p = (const u8 *)addr; count--;)
		outb(*p++, port);
}
static inline void outsw(u16 port, const void *addr, unsigned long count)
{
	for (const u16 *p = (const u16 *)addr; count--;)
		outw(*p++, port);
}
static inline void outsl(u16 port, const void *addr, unsigned long count)
{
	for (const u32 *p = (const u32 *)addr; count--;)
		outl(*p++, port);
}
