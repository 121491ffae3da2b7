/* ELF note records emitted from assembly: namesz, descsz, type, the name
 * padded to 4 bytes, then the descriptor padded to 4 bytes. */
#pragma once

#ifdef __ASSEMBLY__
#define ELFNOTE_START(name, type, flags)        \
	.pushsection .note.name, flags, @note;   \
	.balign 4;                               \
	.long 2f - 1f;                           \
	.long 4484f - 3f;                        \
	.long type;                              \
1:	.asciz #name;                            \
2:	.balign 4;                               \
3:

#define ELFNOTE_END   \
4484:	.balign 4;    \
	.popsection;

#define ELFNOTE(name, type, desc) \
	ELFNOTE_START(name, type, "a") \
	desc;                          \
	ELFNOTE_END
#endif
