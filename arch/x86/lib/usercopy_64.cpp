// Copies that bypass or flush the cache (for persistent memory), and the
// user copy that may run in NMI context.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/tlbflush.h>
#include <arch/uaccess.h>
#include <korvu/uaccess.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

/* A store that does not stay in the cache. */
template <typename T> static __always_inline void movnti(void *dst, T val)
{
	asm volatile("movnti %1, %0" : "=m"(*(T *)dst) : "r"(val));
}

static void clwb_line(void *p)
{
	if (boot_cpu_has(X86_FEATURE_CLWB))
		asm volatile(".byte 0x66; xsaveopt %0" : "+m"(*(volatile char *)p));
	else if (boot_cpu_has(X86_FEATURE_CLFLUSHOPT))
		asm volatile(".byte 0x66; clflush %0" : "+m"(*(volatile char *)p));
	else
		clflush(p);
}

extern "C" {

/* Writes back every cache line of the range. */
void clean_cache_range(void *addr, size_t size)
{
	u16 line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	unsigned long p = (unsigned long)addr & ~((unsigned long)line - 1);
	unsigned long end = (unsigned long)addr + size;

	for (; p < end; p += line)
		clwb_line((void *)p);
}

void arch_wb_cache_pmem(void *addr, size_t size) { clean_cache_range(addr, size); }

/*
 * User memory to kernel memory without polluting the cache: 64-byte blocks
 * and 8- and 4-byte pieces with non-temporal stores, the unaligned edges of
 * the destination with ordinary ones. A fault ends the copy; the rest is
 * retried byte by byte so that the count of bytes not copied is exact.
 */
long copy_to_nontemporal(void *dst, const void *src, unsigned long size)
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	__uaccess_begin();
	/* Ordinary stores up to an 8-byte aligned destination. */
	while (size && ((unsigned long)d & 7)) {
		u8 b;

		if (!load_nofault(&b, s))
			goto out;
		*d++ = b;
		s++;
		size--;
	}
	while (size >= 64) {
		u64 w[8];

		for (int i = 0; i < 8; i++)
			if (!load_nofault(&w[i], s + 8 * i))
				goto bytewise;
		for (int i = 0; i < 8; i++)
			movnti(d + 8 * i, w[i]);
		d += 64;
		s += 64;
		size -= 64;
	}
	while (size >= 8) {
		u64 w;

		if (!load_nofault(&w, s))
			goto bytewise;
		movnti(d, w);
		d += 8;
		s += 8;
		size -= 8;
	}
	if (size >= 4) {
		u32 w;

		if (!load_nofault(&w, s))
			goto bytewise;
		movnti(d, w);
		d += 4;
		s += 4;
		size -= 4;
	}
	asm volatile("sfence" ::: "memory");
bytewise:
	while (size) {
		u8 b;

		if (!load_nofault(&b, s))
			break;
		*d++ = b;
		s++;
		size--;
	}
	asm volatile("sfence" ::: "memory");
out:
	__uaccess_end();
	return size;
}

/* Then the unaligned head and tail lines are written back; a 4-byte
 * aligned 4-byte copy left no dirty line. */
long copy_user_flushcache(void *dst, const void *src, unsigned long size)
{
	unsigned long flushed, dest = (unsigned long)dst;
	long rc = copy_to_nontemporal(dst, src, size);

	if (size < 8) {
		if (!IS_ALIGNED(dest, 4) || size != 4)
			clean_cache_range(dst, size);
	} else {
		if (!IS_ALIGNED(dest, 8)) {
			dest = ALIGN(dest, boot_cpu_data.x86_clflush_size);
			clean_cache_range(dst, 1);
		}
		flushed = dest - (unsigned long)dst;
		if (size > flushed && !IS_ALIGNED(size - flushed, 8))
			clean_cache_range((char *)dst + size - 1, 1);
	}
	return rc;
}

/* Kernel to kernel, leaving no dirty cache line. */
void __memcpy_flushcache(void *_dst, const void *_src, size_t size)
{
	unsigned long dest = (unsigned long)_dst;
	unsigned long source = (unsigned long)_src;

	/* The unaligned head with ordinary moves, then written back. */
	if (!IS_ALIGNED(dest, 8)) {
		size_t len = min_t(size_t, size, ALIGN(dest, 8) - dest);

		memcpy((void *)dest, (void *)source, len);
		clean_cache_range((void *)dest, len);
		dest += len;
		source += len;
		size -= len;
		if (!size)
			return;
	}
	while (size >= 32) {
		for (int i = 0; i < 4; i++)
			movnti((void *)(dest + 8 * i), *(const u64 *)(source + 8 * i));
		dest += 32;
		source += 32;
		size -= 32;
	}
	while (size >= 8) {
		movnti((void *)dest, *(const u64 *)source);
		dest += 8;
		source += 8;
		size -= 8;
	}
	while (size >= 4) {
		movnti((void *)dest, *(const u32 *)source);
		dest += 4;
		source += 4;
		size -= 4;
	}
	/* The tail with ordinary moves, then written back. */
	if (size) {
		memcpy((void *)dest, (void *)source, size);
		clean_cache_range((void *)dest, size);
	}
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	unsigned long left;

	if (!__access_ok(from, n) || !nmi_uaccess_okay())
		return n;
	/* A fault here is not served: the copy stops short instead of
	 * sleeping, in any context (a report printed with interrupts off
	 * reads a user instruction's bytes this way too). */
	pagefault_disable();
	left = raw_copy_from_user(to, from, n);
	pagefault_enable();
	return left;
}

} // extern "C"
