/* Port I/O. */
#pragma once

#include <korvu/types.h>

static inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
	return v;
}

static inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
	return v;
}

static inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }

static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }

static inline u8 readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline u16 readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline u64 readq(const volatile void *addr) { return *(const volatile u64 *)addr; }
static inline void writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline void writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline void writeq(u64 v, volatile void *addr) { *(volatile u64 *)addr = v; }

/* Repeated port input and output: one string instruction for the count. */
static inline void insb(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep insb" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void insw(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep insw" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void insl(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep insl" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void outsb(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep outsb" : "+S"(addr), "+c"(count) : "d"(port));
}
static inline void outsw(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep outsw" : "+S"(addr), "+c"(count) : "d"(port));
}
static inline void outsl(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep outsl" : "+S"(addr), "+c"(count) : "d"(port));
}

/* Copies to, from and fills device memory in the widest accesses the
 * alignment allows. */
extern "C" {
void memcpy_fromio(void *to, const volatile void __iomem *from, size_t n);
void memcpy_toio(volatile void __iomem *to, const void *from, size_t n);
void memset_io(volatile void __iomem *a, int b, size_t c);
}
