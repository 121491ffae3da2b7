/* Frame descriptions for assembly code that the compiler's call-frame
 * information does not cover: a hint says what the frame looks like from
 * its instruction until the next hint (or the next compiled function).
 * The build's orc tool reads them from the ".orc_hints" section of the
 * first link and merges them into the unwind tables; they are never
 * loaded. */
#pragma once

#include <arch/orc_types.h>

#ifdef __ASSEMBLY__

.macro UNWIND_HINT type:req sp_reg=ORC_REG_UNDEFINED sp_offset=0 signal=0
.Lunwind_hint_ip_\@:
	.pushsection .orc_hints, "", @progbits
	.balign 8
	.quad .Lunwind_hint_ip_\@
	.short \sp_offset
	.byte \sp_reg, \type, \signal, 0, 0, 0
	.popsection
.endm

/* The outermost frame: nothing called this code. */
.macro UNWIND_HINT_END_OF_STACK
	UNWIND_HINT type=ORC_TYPE_END_OF_STACK sp_reg=ORC_REG_SP
.endm

/* Nothing is known: a walk that gets here stops with an error. */
.macro UNWIND_HINT_UNDEFINED
	UNWIND_HINT type=ORC_TYPE_UNDEFINED
.endm

/* A complete register frame (struct pt_regs) lies at base + offset. */
.macro UNWIND_HINT_REGS base=ORC_REG_SP offset=0 signal=1
	UNWIND_HINT type=ORC_TYPE_REGS sp_reg=\base sp_offset=\offset signal=\signal
.endm

/* Only the interrupt return frame (ip, cs, flags, sp, ss) lies at
 * base + offset. */
.macro UNWIND_HINT_IRET_REGS base=ORC_REG_SP offset=0 signal=1
	UNWIND_HINT type=ORC_TYPE_REGS_PARTIAL sp_reg=\base sp_offset=\offset signal=\signal
.endm

/* An ordinary function at its first instruction: the return address is on
 * top of the stack. */
.macro UNWIND_HINT_FUNC
	UNWIND_HINT type=ORC_TYPE_CALL sp_reg=ORC_REG_SP sp_offset=8
.endm

#endif
