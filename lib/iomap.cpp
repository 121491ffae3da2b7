// Port and memory I/O through cookies. Cookies from 0x40000 up are
// memory-mapped addresses; those above 0x10000 and below 0x40000 are ports
// (their low 16 bits); anything else is a bad cookie, reported (at most
// ten times in all) and then read as all ones or ignored.
#include <korvu/byteorder.h>
#include <korvu/cc_platform.h>
#include <korvu/io.h>
#include <korvu/kernel.h>

// Lets one set of accessors serve both port and memory-mapped registers. The numeric value of the
// cookie picks the path in classify, and IO_READ and IO_WRITE turn that choice into a port access,
// a memory access or a warning. The accessors and pci_iounmap are built on these two macros, with
// small helpers for the 64-bit, byte-swapped and repeated port forms. ioport_map makes the port
// cookies that classify later takes apart, so both must use the same constants. The two copy
// functions at the end skip the cookie test and treat their device pointer as directly addressable
// memory.
#define PIO_OFFSET 0x10000UL
#define PIO_MASK 0x0ffffUL
#define PIO_RESERVED 0x40000UL

static void bad_io_access(unsigned long port, const char *access)
{
	/* One counter shared by every accessor; no lock, as a race only
	 * costs an extra message. */
	static int count = 10;

	if (count) {
		count--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

enum class cookie_kind { mmio, pio, bad };

// Sets *port for port and bad cookies but not for memory-mapped ones, where the macros do not use
// it. A bad cookie is passed on whole so that the warning can show it. Cookie 0x103f8 lies between
// the two limits and gives port 0x3f8.
static cookie_kind classify(const volatile void __iomem *addr, unsigned long *port)
{
	unsigned long cookie = (unsigned long)addr;

	// This test has to come first, because memory-mapped addresses are above PIO_OFFSET as well.
	if (cookie >= PIO_RESERVED)
		return cookie_kind::mmio;
	*port = cookie;
	if (cookie > PIO_OFFSET) {
		*port = cookie & PIO_MASK;
		return cookie_kind::pio;
	}
	return cookie_kind::bad;
}

/* Port accessors for the forms without an instruction of their own. */
static u16 pio_read16be(unsigned long port) { return swab16(inw(port)); }
// inl gives the value in little-endian order, so a big-endian register needs a swap: bytes 12 34
// 56 78 arrive as 0x78563412 and are returned as 0x12345678.
static u32 pio_read32be(unsigned long port) { return swab32(inl(port)); }
static void pio_write16be(u16 val, unsigned long port) { outw(swab16(val), port); }
static void pio_write32be(u32 val, unsigned long port) { outl(swab32(val), port); }

// Each branch returns from the enclosing function. The name port in pio_expr refers to the
// variable declared inside the macro, and since the arguments are expanded in place, just the
// chosen expression is evaluated.
#define IO_READ(addr, bad_value, text, pio_expr, mmio_expr)               \
	do {                                                              \
		unsigned long port;                                       \
		switch (classify(addr, &port)) {                          \
		case cookie_kind::mmio:                                   \
			return mmio_expr;                                 \
		case cookie_kind::pio:                                    \
			return pio_expr;                                  \
		default:                                                  \
			bad_io_access(port, text);                        \
			return bad_value;                                 \
		}                                                         \
	} while (0)

// The same dispatch for accessors without a result. The repeated reads use it too, since they
// deliver through dst; on a bad cookie dst is left untouched.
#define IO_WRITE(addr, text, pio_stmt, mmio_stmt)                         \
	do {                                                              \
		unsigned long port;                                       \
		switch (classify(addr, &port)) {                          \
		case cookie_kind::mmio:                                   \
			mmio_stmt;                                        \
			break;                                            \
		case cookie_kind::pio:                                    \
			pio_stmt;                                         \
			break;                                            \
		default:                                                  \
			bad_io_access(port, text);                        \
		}                                                         \
	} while (0)

// Builds a 64-bit value from two 32-bit reads, low half at port and high half at port + 4: low 1
// and high 2 give 0x200000001. The pair is not atomic, so the order matters for a device that
// changes between the reads or reacts to them.
static u64 pio_read64_lo_hi(unsigned long port)
{
	u64 lo = inl(port);
	u64 hi = inl(port + 4);

	return lo | (hi << 32);
}

static u64 pio_read64_hi_lo(unsigned long port)
{
	// The reads stand in separate statements because the operands of a single | expression would
	// have no fixed order.
	u64 hi = inl(port + 4);
	u64 lo = inl(port);

	return lo | (hi << 32);
}

// In big-endian layout the high half sits at the lower port, and each half is swapped by itself.
// Bytes 01 to 08 from port upwards give hi 0x01020304 and lo 0x05060708.
static u64 pio_read64be_lo_hi(unsigned long port)
{
	u64 lo = swab32(inl(port + 4));
	u64 hi = swab32(inl(port));

	return lo | (hi << 32);
}

static u64 pio_read64be_hi_lo(unsigned long port)
{
	u64 hi = swab32(inl(port));
	u64 lo = swab32(inl(port + 4));

	return lo | (hi << 32);
}

// For 0x0102030405060708 this writes 0x05060708 to port and then 0x01020304 to port + 4. The other
// three writers differ in the order of the writes, in the byte order, or in both.
static void pio_write64_lo_hi(u64 val, unsigned long port)
{
	outl((u32)val, port);
	outl((u32)(val >> 32), port + 4);
}

static void pio_write64_hi_lo(u64 val, unsigned long port)
{
	outl((u32)(val >> 32), port + 4);
	outl((u32)val, port);
}

static void pio_write64be_lo_hi(u64 val, unsigned long port)
{
	outl(swab32((u32)val), port + 4);
	outl(swab32((u32)(val >> 32)), port);
}

static void pio_write64be_hi_lo(u64 val, unsigned long port)
{
	outl(swab32((u32)(val >> 32)), port);
	outl(swab32((u32)val), port + 4);
}

/* A confidential guest may have to move each element with its own
 * instruction instead of a string instruction. */
template <typename T, typename In, typename Ins>
static void pio_read_rep(unsigned long port, void *dst, unsigned long count, In in, Ins ins)
{
	// Either way count is in elements, not bytes, and a count of 0 moves nothing in the loop. All
	// elements come from the same port; only the memory side advances.
	if (cc_platform_has(CC_ATTR_GUEST_UNROLL_STRING_IO)) {
		for (T *p = (T *)dst; count--;)
			*p++ = (T)in((u16)port);
	} else {
		ins((u16)port, dst, count);
	}
}

template <typename T, typename Out, typename Outs>
static void pio_write_rep(unsigned long port, const void *src, unsigned long count, Out out, Outs outs)
{
	if (cc_platform_has(CC_ATTR_GUEST_UNROLL_STRING_IO)) {
		for (const T *p = (const T *)src; count--;)
			out(*p++, (u16)port);
	} else {
		outs((u16)port, src, count);
	}
}

// The device address does not advance: each element is a fresh read of the same register, and
// volatile keeps the compiler from merging the reads.
template <typename T> static void mmio_read_rep(const volatile void *addr, void *dst, unsigned long count)
{
	for (T *p = (T *)dst; count--;)
		*p++ = *(const volatile T *)addr;
}

template <typename T> static void mmio_write_rep(volatile void *addr, const void *src, unsigned long count)
{
	for (const T *p = (const T *)src; count--;)
		*(volatile T *)addr = *p++;
}

extern "C" {

unsigned int ioread8(const void __iomem *addr)
{
	IO_READ(addr, 0xff, "return inb(port)", inb(port), readb(addr));
}

unsigned int ioread16(const void __iomem *addr)
{
	IO_READ(addr, 0xffff, "return inw(port)", inw(port), readw(addr));
}

unsigned int ioread16be(const void __iomem *addr)
{
	IO_READ(addr, 0xffff, "return pio_read16be(port)", pio_read16be(port), swab16(readw(addr)));
}

unsigned int ioread32(const void __iomem *addr)
{
	IO_READ(addr, 0xffffffff, "return inl(port)", inl(port), readl(addr));
}

unsigned int ioread32be(const void __iomem *addr)
{
	IO_READ(addr, 0xffffffff, "return pio_read32be(port)", pio_read32be(port), swab32(readl(addr)));
}

// On the memory path both orders are one readq, so the lo_hi and hi_lo forms differ for ports
// alone.
u64 ioread64_lo_hi(const void __iomem *addr)
{
	IO_READ(addr, ~0ULL, "return pio_read64_lo_hi(port)", pio_read64_lo_hi(port), readq(addr));
}

u64 ioread64_hi_lo(const void __iomem *addr)
{
	IO_READ(addr, ~0ULL, "return pio_read64_hi_lo(port)", pio_read64_hi_lo(port), readq(addr));
}

u64 ioread64be_lo_hi(const void __iomem *addr)
{
	IO_READ(addr, ~0ULL, "return pio_read64be_lo_hi(port)", pio_read64be_lo_hi(port), swab64(readq(addr)));
}

u64 ioread64be_hi_lo(const void __iomem *addr)
{
	IO_READ(addr, ~0ULL, "return pio_read64be_hi_lo(port)", pio_read64be_hi_lo(port), swab64(readq(addr)));
}

void iowrite8(u8 val, void __iomem *addr) { IO_WRITE(addr, "outb(val,port)", outb(val, port), writeb(val, addr)); }

void iowrite16(u16 val, void __iomem *addr)
{
	IO_WRITE(addr, "outw(val,port)", outw(val, port), writew(val, addr));
}

void iowrite16be(u16 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write16be(val,port)", pio_write16be(val, port), writew(swab16(val), addr));
}

void iowrite32(u32 val, void __iomem *addr)
{
	IO_WRITE(addr, "outl(val,port)", outl(val, port), writel(val, addr));
}

void iowrite32be(u32 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write32be(val,port)", pio_write32be(val, port), writel(swab32(val), addr));
}

void iowrite64_lo_hi(u64 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write64_lo_hi(val, port)", pio_write64_lo_hi(val, port), writeq(val, addr));
}

void iowrite64_hi_lo(u64 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write64_hi_lo(val, port)", pio_write64_hi_lo(val, port), writeq(val, addr));
}

void iowrite64be_lo_hi(u64 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write64be_lo_hi(val, port)", pio_write64be_lo_hi(val, port), writeq(swab64(val), addr));
}

void iowrite64be_hi_lo(u64 val, void __iomem *addr)
{
	IO_WRITE(addr, "pio_write64be_hi_lo(val, port)", pio_write64be_hi_lo(val, port), writeq(swab64(val), addr));
}

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_WRITE(addr, "insb(port,dst,count)", pio_read_rep<u8>(port, dst, count, inb, insb),
		 mmio_read_rep<u8>(addr, dst, count));
}

void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_WRITE(addr, "insw(port,dst,count)", pio_read_rep<u16>(port, dst, count, inw, insw),
		 mmio_read_rep<u16>(addr, dst, count));
}

void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_WRITE(addr, "insl(port,dst,count)", pio_read_rep<u32>(port, dst, count, inl, insl),
		 mmio_read_rep<u32>(addr, dst, count));
}

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_WRITE(addr, "outsb(port, src, count)", pio_write_rep<u8>(port, src, count, outb, outsb),
		 mmio_write_rep<u8>(addr, src, count));
}

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_WRITE(addr, "outsw(port, src, count)", pio_write_rep<u16>(port, src, count, outw, outsw),
		 mmio_write_rep<u16>(addr, src, count));
}

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_WRITE(addr, "outsl(port, src,count)", pio_write_rep<u32>(port, src, count, outl, outsl),
		 mmio_write_rep<u32>(addr, src, count));
}

// Port 0x3f8 becomes cookie 0x103f8. Ports above 0xffff are refused, since the mask in classify
// would cut off their upper bits: 0x10001 would come back as port 1.
void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
	if (port > PIO_MASK)
		return nullptr;
	return (void __iomem *)(port + PIO_OFFSET);
}

// A port cookie is plain arithmetic with no mapping behind it, so there is nothing to release.
void ioport_unmap(void __iomem *addr) {}

// Only the memory-mapped kind has a mapping to undo. Port cookies pass through without effect, and
// a bad one is reported with an empty access text.
void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
	IO_WRITE(addr, "", (void)0, iounmap(addr));
}

// The count is in 32-bit units, so 3 moves 12 bytes. Unlike the repeated reads, the device address
// advances together with the destination.
void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
	u32 *dst = (u32 *)to;
	const volatile u32 __iomem *src = (const volatile u32 *)from;
	const volatile u32 __iomem *end = src + count;

	while (src < end)
		*dst++ = *src++;
}

// The count is in 64-bit units, so 2 moves 16 bytes, each unit as one volatile write.
void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u64 __iomem *dst = (volatile u64 *)to;
	const u64 *src = (const u64 *)from;
	const u64 *end = src + count;

	while (src < end)
		*dst++ = *src++;
}

} // extern "C"
