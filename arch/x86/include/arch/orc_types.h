/* The format of the kernel's unwind tables: one 6-byte entry per range of
 * instructions, telling how to find the caller's stack pointer, frame
 * pointer and return address. The build tool that converts the compiler's
 * call-frame information writes it and the unwinder reads it, so this
 * header needs nothing but the compiler. */
#pragma once

/* Where the caller's stack pointer (or frame pointer) is found. */
#define ORC_REG_UNDEFINED 0
#define ORC_REG_PREV_SP 1     /* the caller's stack pointer (frame pointer only) */
#define ORC_REG_DX 2
#define ORC_REG_DI 3
#define ORC_REG_BP 4
#define ORC_REG_SP 5
#define ORC_REG_R10 6
#define ORC_REG_R13 7
#define ORC_REG_BP_INDIRECT 8 /* the word at BP + offset */
#define ORC_REG_SP_INDIRECT 9 /* the word at SP, plus offset */
#define ORC_REG_MAX 15

/* What the caller's frame looks like. */
#define ORC_TYPE_UNDEFINED 0	/* no information: an unwinding error */
#define ORC_TYPE_END_OF_STACK 1 /* the outermost frame */
#define ORC_TYPE_CALL 2		/* the return address is just below the caller's SP */
#define ORC_TYPE_REGS 3		/* a full register frame lies at the caller's SP */
#define ORC_TYPE_REGS_PARTIAL 4 /* an interrupt return frame lies at the caller's SP */

#ifndef __ASSEMBLY__

struct orc_entry {
	short sp_offset;
	short bp_offset;
	unsigned sp_reg : 4;
	unsigned bp_reg : 4;
	unsigned type : 3;
	unsigned signal : 1; /* interrupted, not called: the address is exact */
	unsigned unused : 4;
} __attribute__((__packed__));
static_assert(sizeof(struct orc_entry) == 6);

/* The identification of the format, 20 bytes, in the ".orc_header" section. */
#define ORC_HEADER_SIZE 20

/*
 * A hand-written frame description for code the compiler did not describe
 * (entry code, start-up code), recorded by the assembly macros of
 * <arch/unwind_hints.h> in the ".orc_hints" section of the objects. It is
 * read by the build tool from the linked image and never loaded.
 */
struct unwind_hint {
	unsigned long long ip; /* from this instruction on */
	short sp_offset;
	unsigned char sp_reg;
	unsigned char type;
	unsigned char signal;
	unsigned char unused[3];
};
static_assert(sizeof(struct unwind_hint) == 16);

#endif
