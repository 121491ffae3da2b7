/* Changing kernel and module code while it runs.
 *
 * Text is mapped read-only and executable. Boot-time and not-yet-live
 * module text is written in place (text_poke_early); live text is written
 * through a private writable alias (text_poke), and an instruction that
 * other processors may be executing is replaced with the breakpoint
 * protocol (text_poke_bp and the queue), under which a processor that hits
 * the temporary INT3 behaves as if it had run the new instruction. Every
 * run-time writer holds text_mutex. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct mutex;
struct pt_regs;

/* Opcode bytes the patching code builds and recognises. */
#define INT3_INSN_OPCODE 0xCC
#define INT3_INSN_SIZE 1
#define RET_INSN_OPCODE 0xC3
#define RET_INSN_SIZE 1
#define CALL_INSN_OPCODE 0xE8
#define CALL_INSN_SIZE 5
#define JMP32_INSN_OPCODE 0xE9
#define JMP32_INSN_SIZE 5
#define JMP8_INSN_OPCODE 0xEB
#define JMP8_INSN_SIZE 2
#define JCC8_INSN_OPCODE 0x70
#define JCC32_INSN_SIZE 6
#define POKE_MAX_OPCODE_SIZE 5

/* The longest single NOP the patching code writes. */
#define ASM_NOP_MAX 11
/* The largest site an alternative may have. */
#define MAX_PATCH_LEN 254

/* One request of a breakpoint batch. rel_addr counts from _stext. */
struct text_poke_loc {
	s32 rel_addr;
	s32 disp;
	u8 len;
	u8 opcode;
	u8 text[POKE_MAX_OPCODE_SIZE];
	u8 old;
};
static_assert(sizeof(struct text_poke_loc) == 16);

extern "C" {
/* The optimal NOP of each length 1 to ASM_NOP_MAX (index = length). */
extern const u8 *const x86_nops[ASM_NOP_MAX + 1];

extern struct mutex text_mutex;

void text_poke_early(void *addr, const void *opcode, size_t len);
/* Caller holds text_mutex; the write may touch at most two pages and
 * synchronises no other processor. */
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok);
void *text_poke_copy(void *addr, const void *opcode, size_t len);
void *text_poke_set(void *addr, int c, size_t len);
void text_poke_sync(void);
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_finish(void);
/* 1 when the breakpoint was a patch site and has been emulated. */
int poke_int3_handler(struct pt_regs *regs);
bool int3_jcc_taken(unsigned long flags, u8 cc);
/* The boot check that a breakpoint can be emulated as a call. */
void int3_selftest(void);
}

/* The instruction that site should hold to branch to dest. */
static inline s32 text_rel32(const void *site, unsigned int len, const void *dest)
{
	return (s32)((long)dest - ((long)site + (long)len));
}

/* Builds a CALL, JMP (rel8 or rel32 by opcode) or INT3/RET at addr in buf;
 * returns the instruction's length. */
static inline unsigned int text_gen_insn(u8 *buf, u8 opcode, const void *addr, const void *dest)
{
	unsigned int size;

	switch (opcode) {
	case INT3_INSN_OPCODE:
	case RET_INSN_OPCODE:
		buf[0] = opcode;
		return 1;
	case JMP8_INSN_OPCODE:
		size = JMP8_INSN_SIZE;
		buf[0] = opcode;
		buf[1] = (u8)(s8)text_rel32(addr, size, dest);
		return size;
	default:
		size = CALL_INSN_SIZE;
		buf[0] = opcode;
		{
			s32 rel = text_rel32(addr, size, dest);
			__builtin_memcpy(buf + 1, &rel, 4);
		}
		return size;
	}
}
