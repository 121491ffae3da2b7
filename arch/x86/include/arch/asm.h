/* Assembly helpers usable both in assembly files and in inline assembly:
 * exception-table entries and alternative instructions. */
#pragma once

#include <arch/cpufeatures.h>
#include <arch/extable_fixup_types.h>
#ifndef __ASSEMBLY__
#include <korvu/compiler.h>
#endif

#ifdef __ASSEMBLY__
#define __ASM_FORM(x) x
#else
#define __ASM_FORM(x) " " #x " "
#endif

/* An exception-table entry: a fault at from resumes at to with a fix-up of
 * the given kind. Offsets are relative to each field, so the table needs no
 * relocation. */
#ifdef __ASSEMBLY__
#define _ASM_EXTABLE_TYPE(from, to, type)   \
	.pushsection "__ex_table", "a";     \
	.balign 4;                          \
	.long (from) - .;                   \
	.long (to) - .;                     \
	.long type;                         \
	.popsection
#else
#define _ASM_EXTABLE_TYPE(from, to, type)                  \
	" .pushsection \"__ex_table\",\"a\"\n"              \
	" .balign 4\n"                                      \
	" .long (" #from ") - .\n"                          \
	" .long (" #to ") - .\n"                            \
	" .long " __stringify(type) "\n"                    \
	" .popsection\n"
#endif

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, FIXUP_RESUME)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_TYPE(from, to, FIXUP_UACCESS)

/* Alternative instructions: the original bytes run until the capability
 * words are final; then, where the processor has the feature, the
 * replacement is copied over them (padded with NOPs). An entry records
 * both places relative to itself, the feature bit and both lengths. */
#define ALT_ENTRY_SIZE 14

#ifdef __ASSEMBLY__
.macro ALTERNATIVE oldinstr, newinstr, feature
140:
	\oldinstr
141:
	.skip -(((144f-143f)-(141b-140b)) > 0) * ((144f-143f)-(141b-140b)), 0x90
142:
	.pushsection .altinstructions, "a"
	.long 140b - .
	.long 143f - .
	.long \feature
	.byte 142b - 140b
	.byte 144f - 143f
	.popsection
	.pushsection .altinstr_replacement, "ax"
143:
	\newinstr
144:
	.popsection
.endm
#else
#define ALTERNATIVE(oldinstr, newinstr, feature)                                             \
	"140:\n\t" oldinstr "\n141:\n\t"                                                     \
	".skip -(((144f-143f)-(141b-140b)) > 0) * ((144f-143f)-(141b-140b)), 0x90\n"        \
	"142:\n"                                                                             \
	".pushsection .altinstructions, \"a\"\n"                                             \
	".long 140b - .\n"                                                                   \
	".long 143f - .\n"                                                                   \
	".long " __stringify(feature) "\n"                                                   \
	".byte 142b - 140b\n"                                                                \
	".byte 144f - 143f\n"                                                                \
	".popsection\n"                                                                      \
	".pushsection .altinstr_replacement, \"ax\"\n"                                       \
	"143:\n\t" newinstr "\n144:\n"                                                       \
	".popsection\n"
#endif

#ifdef __ASSEMBLY__
/* User-memory access is allowed only inside STAC..CLAC windows, on
 * processors with supervisor-mode access prevention. */
.macro ASM_CLAC
	ALTERNATIVE "", "clac", X86_FEATURE_SMAP
.endm

.macro ASM_STAC
	ALTERNATIVE "", "stac", X86_FEATURE_SMAP
.endm
#endif
