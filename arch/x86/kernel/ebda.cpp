// The extended BIOS data area and the rest of the BIOS's low memory.
#include <arch/bios_ebda.h>
#include <arch/page.h>
#include <arch/x86_init.h>
#include <korvu/init.h>
#include <korvu/memblock.h>
#include <korvu/string.h>

#define BIOS_RAM_SIZE_KB_PTR 0x413
#define BIOS_EBDA_SEGMENT 0x40e
#define BIOS_START_MIN 0x20000U /* 128 KiB: no less base memory exists */
#define BIOS_START_MAX 0x9f000U /* 640 KiB less 4 KiB for the EBDA */
#define BIOS_END 0x100000U

/* A 16-bit field of the BIOS data area; 0x413 is not 2-byte aligned. */
static unsigned int bda_word(unsigned long addr)
{
	u16 v;

	memcpy(&v, __va(addr), sizeof(v));
	return v;
}

extern "C" void __init reserve_bios_regions(void)
{
	unsigned int bios_start, ebda_start;

	if (!x86_platform.legacy.reserve_bios_regions)
		return;

	/* The BIOS data area's count of base memory in KiB. */
	bios_start = bda_word(BIOS_RAM_SIZE_KB_PTR);
	bios_start <<= 10;
	if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
		bios_start = BIOS_START_MAX;

	/* The EBDA's real-mode segment, when it is plausible, lies below that. */
	ebda_start = bda_word(BIOS_EBDA_SEGMENT) << 4;
	if (ebda_start >= BIOS_START_MIN && ebda_start < bios_start)
		bios_start = ebda_start;

	memblock_reserve(bios_start, BIOS_END - bios_start);
}
