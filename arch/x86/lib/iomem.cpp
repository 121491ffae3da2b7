// Copies to and from memory-mapped I/O: string moves of 4-byte units with
// the unaligned edges done separately. (Confidential guests that cannot
// emulate string I/O would move byte by byte; this kernel runs no such
// guest, so the string moves are the only path.)
#include <korvu/string.h>
#include <korvu/types.h>
#include <arch/io.h>

static void string_movs(void *to, const void *from, size_t n)
{
	unsigned long d0, d1, d2;

	asm volatile("rep movsb" : "=&c"(d0), "=&D"(d1), "=&S"(d2) : "0"(n), "1"(to), "2"(from)
		     : "memory");
}

/* One byte to an odd address, one word to an address not 4-byte aligned,
 * then REP MOVSD, then a word and a byte. The I/O side decides the
 * alignment. */
static void io_copy(void *to, const void *from, size_t n, unsigned long io)
{
	unsigned long d0, d1, d2;

	if (n && (io & 1)) {
		string_movs(to, from, 1);
		to = (char *)to + 1;
		from = (const char *)from + 1;
		io++;
		n--;
	}
	if (n > 1 && (io & 2)) {
		asm volatile("movsw" : "=&D"(d0), "=&S"(d1) : "0"(to), "1"(from) : "memory");
		to = (char *)to + 2;
		from = (const char *)from + 2;
		n -= 2;
	}
	asm volatile("rep movsl"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(n / 4), "1"(to), "2"(from)
		     : "memory");
	to = (char *)to + (n & ~3UL);
	from = (const char *)from + (n & ~3UL);
	if (n & 2) {
		asm volatile("movsw" : "=&D"(d0), "=&S"(d1) : "0"(to), "1"(from) : "memory");
		to = (char *)to + 2;
		from = (const char *)from + 2;
	}
	if (n & 1)
		string_movs(to, from, 1);
}

extern "C" {

void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	io_copy(to, (const void *)from, n, (unsigned long)from);
}

void memcpy_toio(volatile void *to, const void *from, size_t n)
{
	io_copy((void *)to, from, n, (unsigned long)to);
}

void memset_io(volatile void *a, int b, size_t c)
{
	memset((void *)a, b, c);
}

} // extern "C"
