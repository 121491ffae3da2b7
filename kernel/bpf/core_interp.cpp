/* The BPF interpreter: the reference semantics of every instruction the
 * verifier lets through and the rewriting passes produce. It trusts the
 * verifier completely: no register number, jump target or memory bound is
 * checked here, and division by zero never arrives (the verifier's
 * fix-ups rewrite every division by a register).
 *
 * Dispatch is threaded: each handler ends by jumping straight to the
 * handler of the next instruction through a table indexed by the opcode.
 * All run state lives on the caller's stack, so any number of processors
 * may run one program at once. */
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/filter.h>
#include <korvu/nospec.h>
#include <korvu/once.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/prandom.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "core_internal.h"

/* Every code the interpreter runs, with the name of its handler. */
#define BPF_INTERP_CODES(X)                                                                              \
	X(0x07, ALU64_ADD_K) X(0x0f, ALU64_ADD_X) X(0x04, ALU_ADD_K) X(0x0c, ALU_ADD_X)                  \
	X(0x17, ALU64_SUB_K) X(0x1f, ALU64_SUB_X) X(0x14, ALU_SUB_K) X(0x1c, ALU_SUB_X)                  \
	X(0x27, ALU64_MUL_K) X(0x2f, ALU64_MUL_X) X(0x24, ALU_MUL_K) X(0x2c, ALU_MUL_X)                  \
	X(0x37, ALU64_DIV_K) X(0x3f, ALU64_DIV_X) X(0x34, ALU_DIV_K) X(0x3c, ALU_DIV_X)                  \
	X(0x47, ALU64_OR_K) X(0x4f, ALU64_OR_X) X(0x44, ALU_OR_K) X(0x4c, ALU_OR_X)                      \
	X(0x57, ALU64_AND_K) X(0x5f, ALU64_AND_X) X(0x54, ALU_AND_K) X(0x5c, ALU_AND_X)                  \
	X(0x67, ALU64_LSH_K) X(0x6f, ALU64_LSH_X) X(0x64, ALU_LSH_K) X(0x6c, ALU_LSH_X)                  \
	X(0x77, ALU64_RSH_K) X(0x7f, ALU64_RSH_X) X(0x74, ALU_RSH_K) X(0x7c, ALU_RSH_X)                  \
	X(0x87, ALU64_NEG) X(0x84, ALU_NEG)                                                              \
	X(0x97, ALU64_MOD_K) X(0x9f, ALU64_MOD_X) X(0x94, ALU_MOD_K) X(0x9c, ALU_MOD_X)                  \
	X(0xa7, ALU64_XOR_K) X(0xaf, ALU64_XOR_X) X(0xa4, ALU_XOR_K) X(0xac, ALU_XOR_X)                  \
	X(0xb7, ALU64_MOV_K) X(0xbf, ALU64_MOV_X) X(0xb4, ALU_MOV_K) X(0xbc, ALU_MOV_X)                  \
	X(0xc7, ALU64_ARSH_K) X(0xcf, ALU64_ARSH_X) X(0xc4, ALU_ARSH_K) X(0xcc, ALU_ARSH_X)              \
	X(0xd4, ALU_END_TO_LE) X(0xdc, ALU_END_TO_BE) X(0xd7, ALU64_END_SWAP)                            \
	X(0x18, LD_IMM_DW)                                                                               \
	X(0x61, LDX_MEM_W) X(0x69, LDX_MEM_H) X(0x71, LDX_MEM_B) X(0x79, LDX_MEM_DW)                     \
	X(0x81, LDX_MEMSX_W) X(0x89, LDX_MEMSX_H) X(0x91, LDX_MEMSX_B)                                   \
	X(0x21, LDX_PROBE_W) X(0x29, LDX_PROBE_H) X(0x31, LDX_PROBE_B) X(0x39, LDX_PROBE_DW)             \
	X(0x41, LDX_PROBESX_W) X(0x49, LDX_PROBESX_H) X(0x51, LDX_PROBESX_B)                             \
	X(0x62, ST_MEM_W) X(0x6a, ST_MEM_H) X(0x72, ST_MEM_B) X(0x7a, ST_MEM_DW)                         \
	X(0x63, STX_MEM_W) X(0x6b, STX_MEM_H) X(0x73, STX_MEM_B) X(0x7b, STX_MEM_DW)                     \
	X(0xc3, STX_ATOMIC) X(0xdb, STX_ATOMIC_DW) X(0xc2, ST_NOSPEC)                                    \
	X(0x05, JMP_JA) X(0x06, JMP32_JA)                                                                \
	X(0x15, JMP_JEQ_K) X(0x1d, JMP_JEQ_X) X(0x16, JMP32_JEQ_K) X(0x1e, JMP32_JEQ_X)                  \
	X(0x25, JMP_JGT_K) X(0x2d, JMP_JGT_X) X(0x26, JMP32_JGT_K) X(0x2e, JMP32_JGT_X)                  \
	X(0x35, JMP_JGE_K) X(0x3d, JMP_JGE_X) X(0x36, JMP32_JGE_K) X(0x3e, JMP32_JGE_X)                  \
	X(0x45, JMP_JSET_K) X(0x4d, JMP_JSET_X) X(0x46, JMP32_JSET_K) X(0x4e, JMP32_JSET_X)              \
	X(0x55, JMP_JNE_K) X(0x5d, JMP_JNE_X) X(0x56, JMP32_JNE_K) X(0x5e, JMP32_JNE_X)                  \
	X(0x65, JMP_JSGT_K) X(0x6d, JMP_JSGT_X) X(0x66, JMP32_JSGT_K) X(0x6e, JMP32_JSGT_X)              \
	X(0x75, JMP_JSGE_K) X(0x7d, JMP_JSGE_X) X(0x76, JMP32_JSGE_K) X(0x7e, JMP32_JSGE_X)              \
	X(0xa5, JMP_JLT_K) X(0xad, JMP_JLT_X) X(0xa6, JMP32_JLT_K) X(0xae, JMP32_JLT_X)                  \
	X(0xb5, JMP_JLE_K) X(0xbd, JMP_JLE_X) X(0xb6, JMP32_JLE_K) X(0xbe, JMP32_JLE_X)                  \
	X(0xc5, JMP_JSLT_K) X(0xcd, JMP_JSLT_X) X(0xc6, JMP32_JSLT_K) X(0xce, JMP32_JSLT_X)              \
	X(0xd5, JMP_JSLE_K) X(0xdd, JMP_JSLE_X) X(0xd6, JMP32_JSLE_K) X(0xde, JMP32_JSLE_X)              \
	X(0x85, JMP_CALL) X(0xe5, JMP_CALL_ARGS) X(0xf5, JMP_TAIL_CALL) X(0x95, JMP_EXIT)

// H_UNKNOWN comes first, so it has the value 0 and a zero-filled index table already sends
// unlisted codes to it. Handlers are numbered in list order, and the label table in
// ___bpf_prog_run expands the same list, so the two stay in step. H_COUNT is 130, which fits the
// u8 that the index table stores.
enum interp_handler : u8 {
	H_UNKNOWN,
#define X(code, name) H_##name,
	BPF_INTERP_CODES(X)
#undef X
	H_COUNT,
};

// Maps an opcode byte to a handler number. With this extra step the label table needs 130 pointers
// instead of 256, at the cost of one more byte load per dispatch.
struct handler_index {
	u8 of[256];
};

// Runs at compile time. A code listed twice would overwrite its own entry without a diagnostic
// here; the count checked below would then come out short.
static constexpr handler_index make_handler_index()
{
	handler_index t = {};

#define X(code, name) t.of[code] = H_##name;
	BPF_INTERP_CODES(X)
#undef X
	return t;
}

static constexpr handler_index handler_of = make_handler_index();

static constexpr unsigned int count_handled(void)
{
	unsigned int n = 0;

	for (unsigned int c = 0; c < 256; c++)
		n += handler_of.of[c] != H_UNKNOWN;
	return n;
}
// The list has 129 lines of code and handler, so 129 non-zero entries also prove that no opcode
// appears twice. Adding or removing an instruction means changing this number along with the list.
static_assert(count_handled() == 129, "the interpreter has handlers for exactly 129 codes");

// The copy through memcpy makes no assumption about alignment or about the type stored at addr. T
// decides how the result widens into a register: u8 0x80 becomes 0x80, while s8 0x80 becomes
// 0xffffffffffffff80 once the caller casts through s64.
template <typename T> static inline T load_mem(u64 addr)
{
	T v;

	__builtin_memcpy(&v, (const void *)(unsigned long)addr, sizeof(v));
	return v;
}

template <typename T> static inline void store_mem(u64 addr, T v)
{
	__builtin_memcpy((void *)(unsigned long)addr, &v, sizeof(v));
}

/* A load that may fault: the bytes read are 0 when it does. */
template <typename T> static inline T probe_mem(u64 addr)
{
	T v;

	// A non-zero return means the copy failed. Clearing v then keeps uninitialized bytes of v out
	// of the program's register.
	if (copy_from_kernel_nofault(&v, (const void *)(unsigned long)addr, sizeof(v)))
		v = 0;
	return v;
}

// Negates in unsigned arithmetic, so the most negative value is well defined: 0x80000000 maps to
// itself, which read as unsigned is the correct magnitude 2147483648.
static inline u32 abs32(u32 v) { return (s32)v < 0 ? -v : v; }

typedef u64 (*bpf_helper_fn)(u64, u64, u64, u64, u64);

// Runs from insn until an exit instruction and returns R0. The caller owns regs and must have set
// the frame pointer and the argument registers; the loop keeps only insn and the tail-call count
// for itself. Program calls re-enter this function through an args entry, while tail calls stay in
// the same activation.
extern "C" u64 ___bpf_prog_run(u64 *regs, const struct bpf_insn *insn)
{
	// Slot 0 must be the unknown handler and the rest must follow the enum order, because handler
	// numbers index this table directly.
	static const void *const jumptable[H_COUNT] = {
		&&L_UNKNOWN,
#define X(code, name) &&L_##name,
		BPF_INTERP_CODES(X)
#undef X
	};
	// Counts for one activation of this function. A program reached through JMP_CALL_ARGS starts
	// its own count at 0, and its increments are not seen by the caller.
	u32 tail_call_cnt = 0;

#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM insn->imm
#define OFF insn->off
// Runs the instruction insn points at without advancing. The opcode is a byte, so it cannot index
// past the 256 entries, and a code without a handler lands on L_UNKNOWN.
#define DISPATCH() goto *jumptable[handler_of.of[insn->code]]
// Steps to the next instruction and dispatches it. Since this increment also follows a taken jump,
// jump offsets count from the instruction after the jump.
#define CONT                                                                                             \
	do {                                                                                             \
		insn++;                                                                                  \
		DISPATCH();                                                                              \
	} while (0)

	DISPATCH();

// Generates four handlers per operator. The 64-bit immediate form sign-extends, so AND with -16
// keeps the upper 60 bits. The 32-bit forms compute on the low halves and zero the upper half of
// the destination: adding 1 to 0xffffffff gives 0, not 0x100000000. Unsigned arithmetic makes
// wraparound well defined.
#define ALU_OP(NAME, OP)                                                                                 \
	L_ALU64_##NAME##_X:                                                                              \
	DST = DST OP SRC;                                                                                \
	CONT;                                                                                            \
	L_ALU_##NAME##_X:                                                                                \
	DST = (u32)((u32)DST OP(u32) SRC);                                                               \
	CONT;                                                                                            \
	L_ALU64_##NAME##_K:                                                                              \
	DST = DST OP(u64)(s64) IMM;                                                                      \
	CONT;                                                                                            \
	L_ALU_##NAME##_K:                                                                                \
	DST = (u32)((u32)DST OP(u32) IMM);                                                               \
	CONT;
	ALU_OP(ADD, +)
	ALU_OP(SUB, -)
	ALU_OP(AND, &)
	ALU_OP(OR, |)
	ALU_OP(XOR, ^)
	ALU_OP(MUL, *)
#undef ALU_OP

	/* Shifts by a register use its low bits; an immediate shift the
	 * verifier keeps below the width. */
L_ALU64_LSH_X:
	// The mask also keeps the C++ shift defined, since a count equal to the width or larger would
	// not be. A count of 65 shifts by 1.
	DST = DST << (SRC & 63);
	CONT;
L_ALU_LSH_X:
	DST = (u32)((u32)DST << (SRC & 31));
	CONT;
L_ALU64_LSH_K:
	DST = DST << (IMM & 63);
	CONT;
L_ALU_LSH_K:
	DST = (u32)((u32)DST << (IMM & 31));
	CONT;
L_ALU64_RSH_X:
	DST = DST >> (SRC & 63);
	CONT;
L_ALU_RSH_X:
	DST = (u32)DST >> (SRC & 31);
	CONT;
L_ALU64_RSH_K:
	DST = DST >> (IMM & 63);
	CONT;
L_ALU_RSH_K:
	DST = (u32)DST >> (IMM & 31);
	CONT;
L_ALU64_ARSH_X:
	DST = (u64)((s64)DST >> (SRC & 63));
	CONT;
L_ALU_ARSH_X:
	// The signed cast takes bit 31 as the sign, and the outer u32 cast clears the upper half
	// again: 0x80000000 shifted by 4 gives 0x00000000f8000000.
	DST = (u32)((s32)DST >> (SRC & 31));
	CONT;
L_ALU64_ARSH_K:
	DST = (u64)((s64)DST >> (IMM & 63));
	CONT;
L_ALU_ARSH_K:
	DST = (u32)((s32)DST >> (IMM & 31));
	CONT;

L_ALU64_NEG:
	DST = -DST;
	CONT;
L_ALU_NEG:
	DST = (u32)-(u32)DST;
	CONT;

L_ALU64_MOV_X:
	// The offset field selects a plain move or the width to sign-extend from. With offset 8, a
	// source of 0x80 becomes 0xffffffffffffff80. An offset outside the listed ones leaves the
	// destination unchanged.
	switch (OFF) {
	case 0:
		DST = SRC;
		break;
	case 8:
		DST = (u64)(s64)(s8)SRC;
		break;
	case 16:
		DST = (u64)(s64)(s16)SRC;
		break;
	case 32:
		DST = (u64)(s64)(s32)SRC;
		break;
	}
	CONT;
L_ALU_MOV_X:
	// Sign extension stops at bit 31 here: with offset 8, a source of 0x80 becomes
	// 0x00000000ffffff80, because the u32 cast zeroes the upper half.
	switch (OFF) {
	case 0:
		DST = (u32)SRC;
		break;
	case 8:
		DST = (u32)(s32)(s8)SRC;
		break;
	case 16:
		DST = (u32)(s32)(s16)SRC;
		break;
	}
	CONT;
L_ALU64_MOV_K:
	// The immediate is sign-extended, so -1 sets all 64 bits; the 32-bit move below gives
	// 0x00000000ffffffff for the same immediate.
	DST = (u64)(s64)IMM;
	CONT;
L_ALU_MOV_K:
	DST = (u32)IMM;
	CONT;

	/* Division and modulo: offset 0 unsigned, 1 signed. */
L_ALU64_DIV_X:
	switch (OFF) {
	case 0:
		DST = DST / SRC;
		break;
	case 1:
		DST = (u64)((s64)DST / (s64)SRC);
		break;
	}
	CONT;
L_ALU64_DIV_K:
	switch (OFF) {
	case 0:
		// The immediate is sign-extended even for unsigned division, so an immediate of -1 divides
		// by 0xffffffffffffffff rather than by 0xffffffff.
		DST = DST / (u64)(s64)IMM;
		break;
	case 1:
		DST = (u64)((s64)DST / (s64)IMM);
		break;
	}
	CONT;
L_ALU64_MOD_X:
	switch (OFF) {
	case 0:
		DST = DST % SRC;
		break;
	case 1:
		DST = (u64)((s64)DST % (s64)SRC);
		break;
	}
	CONT;
L_ALU64_MOD_K:
	switch (OFF) {
	case 0:
		DST = DST % (u64)(s64)IMM;
		break;
	case 1:
		DST = (u64)((s64)DST % (s64)IMM);
		break;
	}
	CONT;
L_ALU_DIV_X:
L_ALU_DIV_K: {
	// Register and immediate forms share this body, so the opcode's source bit picks the divisor.
	// Only its low 32 bits count, hence those bits must be non-zero.
	u32 divisor = BPF_SRC(insn->code) == BPF_X ? (u32)SRC : (u32)IMM;

	switch (OFF) {
	case 0:
		DST = (u32)DST / divisor;
		break;
	case 1: {
		/* The magnitudes divide unsigned; the sign is put back. */
		u32 q = abs32((u32)DST) / abs32(divisor);

		// The quotient is negative exactly when the signs differ. For -7 / 2 the magnitudes give 3
		// and the result is 0xfffffffd. For 0x80000000 / -1 the signs agree, so 0x80000000 stays
		// as it is, with no overflowing signed division.
		if (((s32)DST < 0) != ((s32)divisor < 0))
			q = -q;
		DST = q;
		break;
	}
	}
	CONT;
}
L_ALU_MOD_X:
L_ALU_MOD_K: {
	u32 divisor = BPF_SRC(insn->code) == BPF_X ? (u32)SRC : (u32)IMM;

	switch (OFF) {
	case 0:
		DST = (u32)DST % divisor;
		break;
	case 1: {
		u32 r = abs32((u32)DST) % abs32(divisor);

		// The remainder takes the sign of the dividend alone: -7 % 2 gives -1, stored as
		// 0xffffffff, while 7 % -2 gives 1.
		if ((s32)DST < 0)
			r = -r;
		DST = r;
		break;
	}
	}
	CONT;
}

L_ALU_END_TO_LE:
	// Host order is little-endian here, so no bytes move and only the bits above the chosen width
	// are cleared. A width of 64 matches no case and rightly leaves the value alone.
	switch (IMM) {
	case 16:
		DST = (u16)DST;
		break;
	case 32:
		DST = (u32)DST;
		break;
	}
	CONT;
L_ALU_END_TO_BE:
L_ALU64_END_SWAP:
	// On a little-endian host, conversion to big-endian and an unconditional swap are the same
	// operation. The narrow widths also clear the upper bits: width 16 turns 0xffff1234 into
	// 0x3412.
	switch (IMM) {
	case 16:
		DST = __builtin_bswap16((u16)DST);
		break;
	case 32:
		DST = __builtin_bswap32((u32)DST);
		break;
	case 64:
		DST = __builtin_bswap64(DST);
		break;
	}
	CONT;

L_LD_IMM_DW:
	// This instruction fills two slots, low half first. The u32 casts stop a negative low
	// immediate from smearing ones into the high half: 0x89abcdef and 0x01234567 combine to
	// 0x0123456789abcdef.
	DST = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
	// Skips the second slot, which holds data and must not be dispatched; CONT then steps past the
	// first.
	insn++;
	CONT;

// Loads zero-extend through the unsigned T, and stores keep the low bytes. The immediate is
// widened with its sign before it is cut to size, so storing -1 as DW writes eight 0xff bytes. The
// probe form differs from the plain load only in surviving a fault, with 0 as the result.
#define LDST(SIZEOP, T, ST)                                                                              \
	L_LDX_MEM_##SIZEOP:                                                                              \
	DST = load_mem<T>(SRC + OFF);                                                                    \
	CONT;                                                                                            \
	L_STX_MEM_##SIZEOP:                                                                              \
	store_mem<T>(DST + OFF, (T)SRC);                                                                 \
	CONT;                                                                                            \
	L_ST_MEM_##SIZEOP:                                                                               \
	store_mem<T>(DST + OFF, (T)(s64)IMM);                                                            \
	CONT;                                                                                            \
	L_LDX_PROBE_##SIZEOP:                                                                            \
	DST = probe_mem<T>(SRC + OFF);                                                                   \
	CONT;
	LDST(B, u8, s8)
	LDST(H, u16, s16)
	LDST(W, u32, s32)
	LDST(DW, u64, s64)
#undef LDST

#define LDSX(SIZEOP, T)                                                                                  \
	L_LDX_MEMSX_##SIZEOP:                                                                            \
	DST = (u64)(s64)load_mem<T>(SRC + OFF);                                                          \
	CONT;                                                                                            \
	L_LDX_PROBESX_##SIZEOP:                                                                          \
	DST = (u64)(s64)probe_mem<T>(SRC + OFF);                                                         \
	CONT;
	LDSX(B, s8)
	LDSX(H, s16)
	LDSX(W, s32)
#undef LDSX

L_ST_NOSPEC:
	// Changes no register or memory. It keeps later instructions from running speculatively ahead
	// of this point, so it has to stay even though the program's result does not depend on it.
	barrier_nospec();
	CONT;

L_STX_ATOMIC: {
	u32 *p = (u32 *)(unsigned long)(DST + OFF);

	// The immediate selects the operation. Without BPF_FETCH the source register is left
	// untouched; with it, or with BPF_XCHG, the source register receives the old memory value,
	// zero-extended from 32 bits.
	switch (IMM) {
	case BPF_ADD:
		__atomic_fetch_add(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_OR:
		__atomic_fetch_or(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_AND:
		__atomic_fetch_and(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XOR:
		__atomic_fetch_xor(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_ADD | BPF_FETCH:
		SRC = __atomic_fetch_add(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_OR | BPF_FETCH:
		SRC = __atomic_fetch_or(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_AND | BPF_FETCH:
		SRC = __atomic_fetch_and(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XOR | BPF_FETCH:
		SRC = __atomic_fetch_xor(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XCHG:
		SRC = __atomic_exchange_n(p, (u32)SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_CMPXCHG: {
		// R0 carries the expected value in and the old memory value out. On a mismatch the builtin
		// writes the current memory value into old; on a match old already equals it. R0 is
		// therefore set the same way in both cases, and its upper half becomes 0.
		u32 old = (u32)regs[BPF_REG_0];

		__atomic_compare_exchange_n(p, &old, (u32)SRC, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		regs[BPF_REG_0] = old;
		break;
	}
	default:
		goto L_UNKNOWN;
	}
	CONT;
}
L_STX_ATOMIC_DW: {
	// Same operations as the 32-bit form on a full 64-bit word, so fetched values and R0 use the
	// whole register.
	u64 *p = (u64 *)(unsigned long)(DST + OFF);

	switch (IMM) {
	case BPF_ADD:
		__atomic_fetch_add(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_OR:
		__atomic_fetch_or(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_AND:
		__atomic_fetch_and(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XOR:
		__atomic_fetch_xor(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_ADD | BPF_FETCH:
		SRC = __atomic_fetch_add(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_OR | BPF_FETCH:
		SRC = __atomic_fetch_or(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_AND | BPF_FETCH:
		SRC = __atomic_fetch_and(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XOR | BPF_FETCH:
		SRC = __atomic_fetch_xor(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_XCHG:
		SRC = __atomic_exchange_n(p, SRC, __ATOMIC_SEQ_CST);
		break;
	case BPF_CMPXCHG: {
		u64 old = regs[BPF_REG_0];

		__atomic_compare_exchange_n(p, &old, SRC, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		regs[BPF_REG_0] = old;
		break;
	}
	default:
		goto L_UNKNOWN;
	}
	CONT;
}

L_JMP_JA:
	// Offset 0 falls through to the next instruction, and offset -1 jumps back to this one.
	insn += OFF;
	CONT;
L_JMP32_JA:
	// Takes the distance from the 32-bit immediate, for jumps beyond the reach of the 16-bit
	// offset.
	insn += IMM;
	CONT;

// T64 and T32 decide whether a comparison is signed. Immediates are sign-extended to 64 bits even
// for unsigned tests: JGT against -1 compares with 0xffffffffffffffff and is never taken. The
// 32-bit forms ignore the upper halves of both registers.
#define COND(NAME, OP, T64, T32)                                                                         \
	L_JMP_##NAME##_X:                                                                                \
	if ((T64)DST OP(T64) SRC)                                                                        \
		insn += OFF;                                                                             \
	CONT;                                                                                            \
	L_JMP_##NAME##_K:                                                                                \
	if ((T64)DST OP(T64)(s64) IMM)                                                                   \
		insn += OFF;                                                                             \
	CONT;                                                                                            \
	L_JMP32_##NAME##_X:                                                                              \
	if ((T32)DST OP(T32) SRC)                                                                        \
		insn += OFF;                                                                             \
	CONT;                                                                                            \
	L_JMP32_##NAME##_K:                                                                              \
	if ((T32)DST OP(T32) IMM)                                                                        \
		insn += OFF;                                                                             \
	CONT;
	COND(JEQ, ==, u64, u32)
	COND(JNE, !=, u64, u32)
	COND(JGT, >, u64, u32)
	COND(JLT, <, u64, u32)
	COND(JGE, >=, u64, u32)
	COND(JLE, <=, u64, u32)
	COND(JSGT, >, s64, s32)
	COND(JSLT, <, s64, s32)
	COND(JSGE, >=, s64, s32)
	COND(JSLE, <=, s64, s32)
#undef COND
L_JMP_JSET_X:
	// Taken when the operands share at least one set bit.
	if (DST & SRC)
		insn += OFF;
	CONT;
L_JMP_JSET_K:
	// Sign extension matters for masks with bit 31 set: an immediate of 0x80000000 tests bits 31
	// to 63 here, but only bit 31 in the 32-bit form.
	if (DST & (u64)(s64)IMM)
		insn += OFF;
	CONT;
L_JMP32_JSET_X:
	if ((u32)DST & (u32)SRC)
		insn += OFF;
	CONT;
L_JMP32_JSET_K:
	if ((u32)DST & (u32)IMM)
		insn += OFF;
	CONT;

L_JMP_CALL:
	// The immediate is the helper's byte distance from __bpf_call_base, which lets a 32-bit field
	// name a kernel function. The five argument registers are passed whatever the helper uses, and
	// R0 takes its result.
	regs[BPF_REG_0] = ((bpf_helper_fn)((const u8 *)__bpf_call_base + IMM))(
		regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
	CONT;
L_JMP_CALL_ARGS:
	// The immediate picks an args entry and the offset locates the callee, as bpf_patch_call_args
	// arranged. With offset 10 the callee starts 11 instructions after this one. It runs on its
	// own registers and stack, so the caller's R6 to R9 and frame survive the call.
	regs[BPF_REG_0] = ((bpf_interp_args_fn)((const u8 *)__bpf_call_base + IMM))(
		regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5], insn + OFF + 1);
	CONT;
L_JMP_TAIL_CALL: {
	// R2 holds the program array and R3 the slot. Only the low 32 bits of R3 count, and the
	// unsigned comparison also rejects negative indexes.
	struct bpf_map *map = (struct bpf_map *)(unsigned long)regs[BPF_REG_2];
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = (u32)regs[BPF_REG_3];
	struct bpf_prog *prog;

	// A failed tail call is no error: here, at the count limit and on an empty slot, execution
	// carries on with the next instruction and the registers unchanged.
	if (index >= array->map.max_entries)
		CONT;
	if (tail_call_cnt >= MAX_TAIL_CALL_CNT)
		CONT;
	// Counted before the slot is read, so an attempt on an empty slot uses up one of the permitted
	// calls too.
	tail_call_cnt++;
	// The slot may change while the program runs. Reading it once makes the null test and the jump
	// use the same pointer.
	prog = READ_ONCE(*(struct bpf_prog **)&array->ptrs[index]);
	if (!prog)
		CONT;
	/* The called program starts with this register file and stack. */
	insn = prog->insnsi;
	// Dispatches without advancing, since insn already points at the new program's first
	// instruction. Nothing returns to the old program: the next exit ends the whole run. The stack
	// keeps the size chosen at entry.
	DISPATCH();
}
L_JMP_EXIT:
	return regs[BPF_REG_0];

L_UNKNOWN:
	// Reached by an opcode without a handler and by an atomic instruction whose immediate names no
	// listed operation; the immediate is printed to tell the latter apart.
	pr_warn("BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, (u32)insn->imm);
	BUG_ON(1);
	return 0;

#undef DST
#undef SRC
#undef IMM
#undef OFF
#undef DISPATCH
#undef CONT
}

// Builds the frame for a run that starts from a context pointer. Registers and stack are zeroed
// first, so no old kernel stack contents show through. The result is the low 32 bits of R0.
template <u32 STACK> static unsigned int bpf_run_stack(const void *ctx, const struct bpf_insn *insn)
{
	u64 stack[STACK / sizeof(u64)];
	u64 regs[MAX_BPF_EXT_REG] = {};

	memset(stack, 0, sizeof(stack));
	// The frame pointer is one past the end because programs address the stack downwards. With
	// STACK 32 the array has four words, and FP - 8 is stack[3].
	regs[BPF_REG_FP] = (u64)(unsigned long)&stack[STACK / sizeof(u64)];
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	return (unsigned int)___bpf_prog_run(regs, insn);
}

// Frame for a program called by another program: five arguments arrive instead of a context, and
// the full 64-bit R0 goes back to the caller.
template <u32 STACK>
static u64 bpf_run_stack_args(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn)
{
	u64 stack[STACK / sizeof(u64)];
	u64 regs[MAX_BPF_EXT_REG] = {};

	memset(stack, 0, sizeof(stack));
	regs[BPF_REG_FP] = (u64)(unsigned long)&stack[STACK / sizeof(u64)];
	regs[BPF_REG_1] = r1;
	regs[BPF_REG_2] = r2;
	regs[BPF_REG_3] = r3;
	regs[BPF_REG_4] = r4;
	regs[BPF_REG_5] = r5;
	return ___bpf_prog_run(regs, insn);
}

extern "C" {

// Gives the template instances plain C names for the tables. N must be a multiple of 8 to fill
// whole stack words, and the order in the tables must match bpf_interp_index, where entry i has (i
// + 1) * 32 bytes.
#define BPF_ENTRY(N)                                                                                     \
	unsigned int __bpf_prog_run##N(const void *ctx, const struct bpf_insn *insn)                    \
	{                                                                                                \
		return bpf_run_stack<N>(ctx, insn);                                                      \
	}                                                                                                \
	u64 __bpf_prog_run_args##N(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn) \
	{                                                                                                \
		return bpf_run_stack_args<N>(r1, r2, r3, r4, r5, insn);                                  \
	}
BPF_ENTRY(32)
BPF_ENTRY(64)
BPF_ENTRY(96)
BPF_ENTRY(128)
BPF_ENTRY(160)
BPF_ENTRY(192)
BPF_ENTRY(224)
BPF_ENTRY(256)
BPF_ENTRY(288)
BPF_ENTRY(320)
BPF_ENTRY(352)
BPF_ENTRY(384)
BPF_ENTRY(416)
BPF_ENTRY(448)
BPF_ENTRY(480)
BPF_ENTRY(512)
#undef BPF_ENTRY

const bpf_interp_fn interpreters[16] = {
	__bpf_prog_run32,  __bpf_prog_run64,  __bpf_prog_run96,  __bpf_prog_run128,
	__bpf_prog_run160, __bpf_prog_run192, __bpf_prog_run224, __bpf_prog_run256,
	__bpf_prog_run288, __bpf_prog_run320, __bpf_prog_run352, __bpf_prog_run384,
	__bpf_prog_run416, __bpf_prog_run448, __bpf_prog_run480, __bpf_prog_run512,
};

// Same order as the table above, so one index selects the same stack size in both.
const bpf_interp_args_fn interpreters_args[16] = {
	__bpf_prog_run_args32,  __bpf_prog_run_args64,  __bpf_prog_run_args96,  __bpf_prog_run_args128,
	__bpf_prog_run_args160, __bpf_prog_run_args192, __bpf_prog_run_args224, __bpf_prog_run_args256,
	__bpf_prog_run_args288, __bpf_prog_run_args320, __bpf_prog_run_args352, __bpf_prog_run_args384,
	__bpf_prog_run_args416, __bpf_prog_run_args448, __bpf_prog_run_args480, __bpf_prog_run_args512,
};

/* The base of helper-call immediates. */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5) { return 0; }

// Has the signature of an interpreter entry, so it can stand where one is expected; it ignores
// both arguments.
unsigned int __bpf_prog_ret1(const void *ctx, const struct bpf_insn *insn) { return 1; }

unsigned int __bpf_prog_ret0_warn(const void *ctx, const struct bpf_insn *insn)
{
	// Warns on the first call only, while the return value stays 0 on every call.
	WARN_ON_ONCE(1);
	return 0;
}

// Rewrites a call between programs into the form L_JMP_CALL_ARGS runs. The callee distance in imm
// must fit 16 bits, as it moves into off.
void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth)
{
	// Depths 0 to 32 give index 0, 33 gives 1 and 512 gives 15. A depth above 512 would index past
	// the table.
	u32 idx = bpf_interp_index(stack_depth);

	// Must come before the next line, which overwrites the callee distance with the distance to
	// the interpreter entry.
	insn->off = (s16)insn->imm;
	insn->imm = (s32)((const u8 *)interpreters_args[idx] - (const u8 *)__bpf_call_base);
	insn->code = BPF_JMP | BPF_CALL_ARGS;
}

// Resolves the special negative offsets of packet loads into a pointer relative to a header, or
// returns nullptr when the bytes are not in the linear part of the buffer.
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
	u8 *ptr = nullptr;

	// SKF_NET_OFF is the larger of the two bases, so it has to be tested first. An offset of
	// SKF_NET_OFF + 12 means byte 12 of the network header.
	if (k >= SKF_NET_OFF) {
		ptr = skb_network_header(skb) + k - SKF_NET_OFF;
	} else if (k >= SKF_LL_OFF) {
		// Without a recorded link-layer header there is no base to count from.
		if (!skb_mac_header_was_set(skb))
			return nullptr;
		ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
	}
	// The lower bound is head rather than data, so headers already pulled stay reachable. The
	// whole range of size bytes must end by the tail. An offset below both bases leaves ptr null,
	// which fails this test.
	if (ptr >= skb->head && ptr + size <= skb_tail_pointer(skb))
		return ptr;
	return nullptr;
}

} // extern "C"

// One generator state per processor, so drawing a number needs no lock shared between processors.
static DEFINE_PER_CPU(struct rnd_state, bpf_user_rnd_state);

static void bpf_user_rnd_seed(void) { prandom_seed_full_state(&bpf_user_rnd_state); }

extern "C" {

// Seeds the states on the first call, and later calls leave the running sequences alone. It has to
// run before programs draw numbers.
void bpf_user_rnd_init_once(void) { DO_ONCE(bpf_user_rnd_seed); }

u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	u32 res;

	// Keeps the task on one processor between finding the state and updating it. Otherwise it
	// could migrate and advance a state that another processor is using.
	preempt_disable();
	res = prandom_u32_state(this_cpu_ptr(&bpf_user_rnd_state));
	preempt_enable();
	return res;
}

// The raw variant makes no check that preemption is off, so in a preemptible caller the number may
// be out of date by the time it is used.
u64 bpf_get_raw_cpu_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5) { return raw_smp_processor_id(); }

} // extern "C"
