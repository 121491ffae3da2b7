// In-kernel tests of the x86 memory routines against byte-by-byte
// reference results, over the sizes where their strategies change.
#include <initializer_list>

#include <arch/io.h>
#include <korvu/percpu.h>
#include <arch/processor.h>
#include <arch/string.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/string.h>

// Runs each copy or fill routine on part of a patterned three-page buffer and checks the bytes it
// should have changed, and bytes around them that it should not. The copy, move and set tests work
// out the full result in a second buffer, one byte at a time, and compare all three pages, so a
// stray write anywhere shows. Both buffers are shared, so each test refills them before use and no
// two may run at once. The compare-and-exchange test uses a per-CPU pair instead.
static u8 area[3 * 4096] __aligned(4096);
static u8 expect[3 * 4096] __aligned(4096);

// The i >> 8 term keeps bytes 256 apart different; i * 131 alone repeats every 256 bytes, and a
// copy from 256 bytes off would go unseen.
static void fill(u8 *p, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 131 + seed * 7 + (i >> 8));
}

// Copies upwards when the destination is lower and downwards otherwise, so overlapping source
// bytes are read before they are overwritten.
static void ref_move(u8 *dst, const u8 *src, size_t n)
{
	if (dst < src)
		for (size_t i = 0; i < n; i++)
			dst[i] = src[i];
	else
		for (size_t i = n; i-- > 0;)
			dst[i] = src[i];
}

// The largest size bounds the offsets used below: 4096 + 2048 + 2049 = 8193, inside the 12288
// bytes of the buffer.
static const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65,
			       100, 679, 680, 681, 1000, 2049};

KTEST(string, memmove_handles_overlap_both_ways)
{
	/* Source below and above the destination, by a little and a lot,
	 * with equal and different low address bytes. */
	static const long shifts[] = {-680, -256, -33, -8, -3, -1, 1, 3, 8, 33, 256, 680, 2048};

	for (size_t n : sizes) {
		for (long shift : shifts) {
			u8 *src = area + 4096, *dst = src + shift;

			fill(area, sizeof(area), (unsigned int)(n + shift));
			memcpy(expect, area, sizeof(area));
			// The reference move runs inside expect itself, so its source and destination overlap
			// just as they do in area.
			ref_move(expect + 4096 + shift, expect + 4096, n);
			KTEST_EXPECT(t, memmove(dst, src, n) == dst);
			if (memcmp(area, expect, sizeof(area))) {
				// A string literal is never null, so its negation is false and the check fails.
				KTEST_EXPECT(t, !"memmove differs");
				pr_err("memmove n %lu shift %ld\n", (unsigned long)n, shift);
				return;
			}
		}
	}
}

KTEST(string, memcpy_variants_copy_every_size)
{
	void *(*const copies[])(void *, const void *, size_t) = {memcpy, memcpy_orig};

	for (auto copy : copies) {
		for (size_t n : sizes) {
			for (unsigned int so = 0; so < 8; so += 3) {
				for (unsigned int d = 0; d < 8; d += 5) {
					// Source and destination lie in different pages and 6 + 2049 stays below 4096,
					// so they never overlap, as memcpy requires.
					u8 *src = area + so, *dst = area + 4096 + d;

					fill(area, sizeof(area), (unsigned int)n);
					memcpy(expect, area, sizeof(area));
					for (size_t i = 0; i < n; i++)
						expect[4096 + d + i] = expect[so + i];
					KTEST_EXPECT(t, copy(dst, src, n) == dst);
					if (memcmp(area, expect, sizeof(area))) {
						KTEST_EXPECT(t, !"memcpy differs");
						return;
					}
				}
			}
		}
	}
}

KTEST(string, memset_variants_fill_exactly)
{
	void *(*const sets[])(void *, int, size_t) = {memset, memset_orig};

	for (auto set : sets) {
		for (size_t n : sizes) {
			for (unsigned int off = 0; off < 9; off += 4) {
				fill(area, sizeof(area), (unsigned int)n);
				memcpy(expect, area, sizeof(area));
				for (size_t i = 0; i < n; i++)
					expect[100 + off + i] = 0xc3;
				// Only the low byte of the value may be stored: 0x1c3 must fill with c3.
				KTEST_EXPECT(t, set(area + 100 + off, 0x1c3, n) == area + 100 + off);
				if (memcmp(area, expect, sizeof(area))) {
					KTEST_EXPECT(t, !"memset differs");
					return;
				}
			}
		}
	}
}

KTEST(string, page_routines)
{
	void (*const clears[])(void *) = {clear_page_rep, clear_page_orig, clear_page_erms};

	for (auto clear : clears) {
		fill(area, sizeof(area), 1);
		clear(area + 4096);
		// The bytes on either side of the cleared page must keep their pattern; 15 and 32 are 4095
		// >> 8 and 8192 >> 8.
		KTEST_EXPECT_EQ(t, area[4095], (u8)(4095 * 131 + 7 + 15));
		KTEST_EXPECT_EQ(t, area[8192], (u8)(8192 * 131 + 7 + 32));
		for (int i = 4096; i < 8192; i++)
			if (area[i]) {
				KTEST_EXPECT_EQ(t, area[i], 0);
				break;
			}
	}
	fill(area, sizeof(area), 2);
	copy_page(area + 8192, area);
	KTEST_EXPECT(t, !memcmp(area + 8192, area, 4096));
}

static DEFINE_PER_CPU_ALIGNED(u64[2], ktest_pair);

/* The register interface: RSI the per-CPU address, RDX:RAX expected,
 * RCX:RBX new; ZF reports success. */
static bool cmpxchg16b_emu(u64 *pcp, u64 *old_lo, u64 *old_hi, u64 new_lo, u64 new_hi)
{
	bool ok;

	asm volatile("call this_cpu_cmpxchg16b_emu"
		     : "=@ccz"(ok), "+a"(*old_lo), "+d"(*old_hi)
		     : "S"(pcp), "b"(new_lo), "c"(new_hi)
		     : "memory");
	return ok;
}

KTEST(string, cmpxchg16b_emulation)
{
	// The checks read processor 0's copy, while the routine works on that of the running
	// processor, so they hold only when the test runs there.
	u64 *copy = *per_cpu_ptr(&ktest_pair, 0);
	u64 lo = 1, hi = 2;

	copy[0] = 1;
	copy[1] = 2;
	KTEST_EXPECT(t, cmpxchg16b_emu(ktest_pair, &lo, &hi, 3, 4));
	KTEST_EXPECT(t, copy[0] == 3 && copy[1] == 4);
	/* A mismatch in either half fails and reports the current value. */
	lo = 3;
	hi = 5;
	KTEST_EXPECT(t, !cmpxchg16b_emu(ktest_pair, &lo, &hi, 7, 8));
	// The low half matched and the high one did not, yet both are reloaded: hi goes from 5 to the
	// stored 4.
	KTEST_EXPECT(t, lo == 3 && hi == 4);
	KTEST_EXPECT(t, copy[0] == 3 && copy[1] == 4);
}

KTEST(string, io_copies_every_alignment)
{
	for (unsigned int io_off = 0; io_off < 4; io_off++) {
		for (size_t n : {0UL, 1UL, 2UL, 3UL, 5UL, 6UL, 7UL, 64UL, 67UL}) {
			fill(area, sizeof(area), io_off);
			memset(area + 4096, 0, 256);
			memcpy_toio(area + 4096 + io_off, area, n);
			KTEST_EXPECT(t, !memcmp(area + 4096 + io_off, area, n));
			// The byte just past the copy must still be zero from the memset, which shows that the
			// tail was not rounded up.
			KTEST_EXPECT_EQ(t, area[4096 + io_off + n], 0);
			memset(area + 8192, 0, 256);
			memcpy_fromio(area + 8192, area + 4096 + io_off, n);
			KTEST_EXPECT(t, !memcmp(area + 8192, area, n));
		}
	}
}
