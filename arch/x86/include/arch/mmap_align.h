/* Address alignment of file mappings on processors whose instruction
 * cache aliases on high address bits (AMD family 0x15): the processor set-up
 * fills it, the placement of new mappings applies it. */
#pragma once

/* Bits of va_alignment.flags: which task widths are aligned. */
#define ALIGN_VA_32 (1 << 0)
#define ALIGN_VA_64 (1 << 1)

struct va_alignment {
	int flags;	    /* -1: does not apply to this processor */
	unsigned long mask; /* the address bits forced */
	unsigned long bits; /* their value, already ANDed with mask */
};

extern "C" {
extern struct va_alignment va_align;
int control_va_addr_alignment(char *str);
}
