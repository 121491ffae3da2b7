/* Host build: port I/O goes to a simulated port space that tests can watch
 * and answer (a fake UART, a fake PCI configuration mechanism). */
#pragma once

#include <korvu/types.h>

extern "C" {
u32 host_port_in(u16 port, int size);
void host_port_out(u16 port, u32 value, int size);
}

static inline u8 inb(u16 port) { return (u8)host_port_in(port, 1); }
static inline u16 inw(u16 port) { return (u16)host_port_in(port, 2); }
static inline u32 inl(u16 port) { return host_port_in(port, 4); }
static inline void outb(u8 v, u16 port) { host_port_out(port, v, 1); }
static inline void outw(u16 v, u16 port) { host_port_out(port, v, 2); }
static inline void outl(u32 v, u16 port) { host_port_out(port, v, 4); }

static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
