/* The x86 form of a static-key test site: a 5-byte NOP or a jump (the
 * assembler's choice of 2 or 5 bytes), recorded in __jump_table as the
 * site, the branch target and the key with the branch flag. Included by
 * <korvu/jump_label.h> only. */
#pragma once

#define JUMP_TABLE_ENTRY(key, label)                                             \
	".pushsection __jump_table, \"aw\"\n\t"                                  \
	".balign 8\n\t"                                                          \
	".long 1b - .\n\t"                                                       \
	".long " label " - .\n\t"                                                \
	".quad " key " - .\n\t"                                                  \
	".popsection\n\t"

static __always_inline bool arch_static_branch(struct static_key *key, bool branch)
{
	asm goto("1: .byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
		 JUMP_TABLE_ENTRY("%c0 + %c1", "%l[l_yes]")
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}

static __always_inline bool arch_static_branch_jump(struct static_key *key, bool branch)
{
	asm goto("1: jmp %l[l_yes]\n\t"
		 JUMP_TABLE_ENTRY("%c0 + %c1", "%l[l_yes]")
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}
