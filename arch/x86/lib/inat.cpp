// The attribute tables of the instruction decoder, built at compile time
// from the rows of the processor's opcode maps: which bytes are prefixes
// and escapes, which opcodes take a ModRM byte, what immediates follow,
// which force 64-bit operands, which may or must be VEX-encoded, and the
// ModRM-reg groups whose members differ in their operands.
#include <arch/inat.h>
#include <korvu/kernel.h>

namespace {

using Table = insn_attr_t[256];
using GroupTable = insn_attr_t[8];

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t VEX = INAT_VEXOK;
constexpr insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
constexpr insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
constexpr insn_attr_t Ap = INAT_MAKE_IMM(INAT_IMM_PTR);
constexpr insn_attr_t Row = INAT_NO_REX2;

/* Group numbers of the ModRM-reg groups. */
enum : unsigned int {
	GRP1 = 1,   /* 80-83 */
	GRP1A,	    /* 8F */
	GRP2,	    /* C0, C1, D0-D3 */
	GRP3_1,	    /* F6 */
	GRP3_2,	    /* F7 */
	GRP4,	    /* FE */
	GRP5,	    /* FF */
	GRP6,	    /* 0F 00 */
	GRP7,	    /* 0F 01 */
	GRP8,	    /* 0F BA */
	GRP9,	    /* 0F C7 */
	GRP10,	    /* 0F B9 */
	GRP11A,	    /* C6 */
	GRP11B,	    /* C7 */
	GRP12,	    /* 0F 71 */
	GRP13,	    /* 0F 72 */
	GRP14,	    /* 0F 73 */
	GRP15,	    /* 0F AE */
	GRP16,	    /* 0F 18 */
	GRP17,	    /* VEX 0F 38 F3 */
	GRP_COUNT,
};
static_assert(GRP_COUNT <= INAT_GRP_MAX + 1);

constexpr insn_attr_t G(unsigned int grp) { return INAT_MAKE_GROUP(grp); }

struct Primary {
	Table t = {};
	constexpr Primary()
	{
		/* The eight arithmetic rows 00-3F: Eb,Gb Ev,Gv Gb,Eb Gv,Ev AL,Ib eAX,Iz. */
		for (unsigned int row = 0; row < 0x40; row += 8) {
			t[row + 0] = t[row + 1] = t[row + 2] = t[row + 3] = M;
			t[row + 4] = Ib;
			t[row + 5] = Iz;
		}
		t[0x0f] = INAT_MAKE_ESCAPE(1);
		t[0x26] = INAT_MAKE_PREFIX(INAT_PFX_ES);
		t[0x2e] = INAT_MAKE_PREFIX(INAT_PFX_CS);
		t[0x36] = INAT_MAKE_PREFIX(INAT_PFX_SS);
		t[0x3e] = INAT_MAKE_PREFIX(INAT_PFX_DS);
		for (unsigned int op = 0x40; op < 0x50; op++)
			t[op] = INAT_MAKE_PREFIX(INAT_PFX_REX);
		for (unsigned int op = 0x50; op < 0x60; op++)
			t[op] = F64;
		/* BOUND in 32-bit code; EVEX in 64-bit code. */
		t[0x62] = INAT_MAKE_PREFIX(INAT_PFX_EVEX) | M;
		t[0x63] = M;
		t[0x64] = INAT_MAKE_PREFIX(INAT_PFX_FS);
		t[0x65] = INAT_MAKE_PREFIX(INAT_PFX_GS);
		t[0x66] = INAT_MAKE_PREFIX(INAT_PFX_OPNDSZ);
		t[0x67] = INAT_MAKE_PREFIX(INAT_PFX_ADDRSZ);
		t[0x68] = Iz | F64;
		t[0x69] = M | Iz;
		t[0x6a] = Ib | F64;
		t[0x6b] = M | Ib;
		for (unsigned int op = 0x70; op < 0x80; op++)
			t[op] = Ib | Row;
		t[0x80] = G(GRP1) | Ib;
		t[0x81] = G(GRP1) | Iz;
		t[0x82] = G(GRP1) | Ib;
		t[0x83] = G(GRP1) | Ib;
		for (unsigned int op = 0x84; op < 0x8f; op++)
			t[op] = M;
		t[0x8f] = G(GRP1A) | F64;
		t[0x9a] = Ap;
		t[0x9c] = t[0x9d] = F64;
		for (unsigned int op = 0xa0; op < 0xb0; op++)
			t[op] = Row;
		for (unsigned int op = 0xa0; op < 0xa4; op++)
			t[op] |= INAT_MOFFSET;
		t[0xa8] |= Ib;
		t[0xa9] |= Iz;
		for (unsigned int op = 0xb0; op < 0xb8; op++)
			t[op] = Ib;
		for (unsigned int op = 0xb8; op < 0xc0; op++)
			t[op] = Iv;
		t[0xc0] = G(GRP2) | Ib;
		t[0xc1] = G(GRP2) | Ib;
		t[0xc2] = Iw | F64;
		/* LES and LDS in 32-bit code; VEX in 64-bit code. */
		t[0xc4] = INAT_MAKE_PREFIX(INAT_PFX_VEX3) | M;
		t[0xc5] = INAT_MAKE_PREFIX(INAT_PFX_VEX2) | M;
		t[0xc6] = G(GRP11A) | Ib;
		t[0xc7] = G(GRP11B) | Iz;
		t[0xc8] = Iw | INAT_SCNDIMM;
		t[0xc9] = F64;
		t[0xca] = Iw;
		t[0xcd] = Ib;
		for (unsigned int op = 0xd0; op < 0xd4; op++)
			t[op] = G(GRP2);
		t[0xd4] = Ib;
		/* AAD in 32-bit code; REX2 in 64-bit code. */
		t[0xd5] = INAT_MAKE_PREFIX(INAT_PFX_REX2) | Ib;
		for (unsigned int op = 0xd8; op < 0xe0; op++)
			t[op] = M;
		for (unsigned int op = 0xe0; op < 0xf0; op++)
			t[op] = Row;
		for (unsigned int op = 0xe0; op < 0xe4; op++)
			t[op] |= Ib | F64;
		for (unsigned int op = 0xe4; op < 0xe8; op++)
			t[op] |= Ib;
		t[0xe8] |= Iz | F64;
		t[0xe9] |= Iz | F64;
		t[0xea] |= Ap;
		t[0xeb] |= Ib | F64;
		t[0xf0] = INAT_MAKE_PREFIX(INAT_PFX_LOCK);
		t[0xf2] = INAT_MAKE_PREFIX(INAT_PFX_REPNE);
		t[0xf3] = INAT_MAKE_PREFIX(INAT_PFX_REPE);
		t[0xf6] = G(GRP3_1);
		t[0xf7] = G(GRP3_2);
		t[0xfe] = G(GRP4);
		t[0xff] = G(GRP5);
	}
};

struct Map0F {
	Table t = {};
	constexpr Map0F()
	{
		t[0x00] = G(GRP6);
		t[0x01] = G(GRP7);
		t[0x02] = t[0x03] = M;
		t[0x0d] = M;
		/* 3DNow!: the operation is the trailing byte. */
		t[0x0f] = M | Ib;
		for (unsigned int op = 0x10; op < 0x18; op++)
			t[op] = M | VEX;
		t[0x18] = G(GRP16);
		for (unsigned int op = 0x19; op < 0x20; op++)
			t[op] = M;
		for (unsigned int op = 0x20; op < 0x24; op++)
			t[op] = M;
		for (unsigned int op = 0x28; op < 0x30; op++)
			t[op] = M | VEX;
		for (unsigned int op = 0x30; op < 0x38; op++)
			t[op] = op == 0x36 ? 0 : Row;
		t[0x38] = INAT_MAKE_ESCAPE(2);
		t[0x3a] = INAT_MAKE_ESCAPE(3);
		for (unsigned int op = 0x40; op < 0x50; op++)
			t[op] = M | ((op >= 0x41 && op <= 0x4b) ? VEX : 0);
		for (unsigned int op = 0x50; op < 0x80; op++)
			t[op] = M | VEX;
		t[0x70] = M | Ib | VEX;
		t[0x71] = G(GRP12) | Ib | VEX;
		t[0x72] = G(GRP13) | Ib | VEX;
		t[0x73] = G(GRP14) | Ib | VEX;
		t[0x77] = VEX;
		t[0x78] = t[0x79] = M;
		t[0x7a] = t[0x7b] = 0;
		for (unsigned int op = 0x80; op < 0x90; op++)
			t[op] = Iz | F64 | Row;
		for (unsigned int op = 0x90; op < 0xa0; op++)
			t[op] = M;
		t[0x90] |= VEX;
		t[0x91] |= VEX;
		t[0x92] |= VEX;
		t[0x93] |= VEX;
		t[0x98] |= VEX;
		t[0x99] |= VEX;
		t[0xa0] = t[0xa1] = F64;
		t[0xa3] = M;
		t[0xa4] = M | Ib;
		t[0xa5] = M;
		t[0xa8] = t[0xa9] = F64;
		t[0xab] = M;
		t[0xac] = M | Ib;
		t[0xad] = M;
		t[0xae] = G(GRP15) | VEX;
		t[0xaf] = M;
		for (unsigned int op = 0xb0; op < 0xc2; op++)
			t[op] = M;
		t[0xb9] = G(GRP10);
		t[0xba] = G(GRP8) | Ib;
		t[0xc2] = M | Ib | VEX;
		t[0xc3] = M;
		t[0xc4] = t[0xc5] = t[0xc6] = M | Ib | VEX;
		t[0xc7] = G(GRP9);
		for (unsigned int op = 0xd0; op < 0x100; op++)
			t[op] = M | VEX;
	}
};

/* 0F 38: every entry has a ModRM byte; 0F 3A adds an immediate byte. */
struct Map0F38 {
	Table t = {};
	constexpr Map0F38()
	{
		for (unsigned int op = 0; op < 0x100; op++)
			t[op] = M | VEX;
		t[0xf3] = G(GRP17) | VEX;
	}
};

struct Map0F3A {
	Table t = {};
	constexpr Map0F3A()
	{
		for (unsigned int op = 0; op < 0x100; op++)
			t[op] = M | Ib | VEX;
	}
};

/* The EVEX maps 4-7 of the newer extensions: ModRM everywhere, map 7 with
 * an immediate byte. */
struct MapEvex {
	Table t = {};
	constexpr MapEvex(insn_attr_t extra)
	{
		for (unsigned int op = 0; op < 0x100; op++)
			t[op] = M | VEX | extra;
	}
};

constexpr Primary primary;
constexpr Map0F map_0f;
constexpr Map0F38 map_0f38;
constexpr Map0F3A map_0f3a;
constexpr MapEvex map_4(0), map_5(0), map_6(0), map_7(Ib);

/* Groups whose members add operands to what the opcode has. */
struct Groups {
	GroupTable g[GRP_COUNT] = {};
	constexpr Groups()
	{
		/* TEST r/m, imm: only reg 0 and 1 of F6/F7 take one. */
		g[GRP3_1][0] = g[GRP3_1][1] = Ib;
		g[GRP3_2][0] = g[GRP3_2][1] = Iz;
		/* Near call, near jump and push through FF use 64-bit operands. */
		g[GRP5][2] = g[GRP5][4] = g[GRP5][6] = F64;
		/* The VEX-encodable shifts by immediate and the MXCSR group. */
		for (unsigned int r = 0; r < 8; r++) {
			g[GRP12][r] = g[GRP13][r] = g[GRP14][r] = VEX;
			g[GRP17][r] = VEX;
		}
		g[GRP15][2] = g[GRP15][3] = VEX;
	}
};

constexpr Groups groups;

constexpr const insn_attr_t *escape_table(int esc)
{
	switch (esc) {
	case 1:
		return map_0f.t;
	case 2:
		return map_0f38.t;
	case 3:
		return map_0f3a.t;
	default:
		return nullptr;
	}
}

constexpr const insn_attr_t *avx_table(unsigned int map)
{
	switch (map) {
	case 1:
	case 2:
	case 3:
		return escape_table((int)map);
	case 4:
		return map_4.t;
	case 5:
		return map_5.t;
	case 6:
		return map_6.t;
	case 7:
		return map_7.t;
	default:
		return nullptr;
	}
}

static_assert((primary.t[0x0f] & INAT_ESC_MASK) == INAT_MAKE_ESCAPE(1));
static_assert(primary.t[0xb8] == Iv && primary.t[0x81] == (G(GRP1) | Iz));
static_assert(map_0f.t[0x38] == INAT_MAKE_ESCAPE(2) && map_0f.t[0x3a] == INAT_MAKE_ESCAPE(3));

} // namespace

extern "C" {

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode) { return primary.t[opcode]; }

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	insn_attr_t lpfx_attr = inat_get_opcode_attribute(last_pfx);

	return inat_last_prefix_id(lpfx_attr);
}

/* The maps carry no separate tables for their mandatory-prefix variants:
 * no entry sets the variant bit, since no length differs by them. */
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
	const insn_attr_t *table = escape_table(inat_escape_id(esc_attr));

	return table ? table[opcode] : 0;
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int id = inat_group_id(grp_attr);

	if (id <= 0 || id >= (int)GRP_COUNT)
		return 0;
	return (insn_attr_t)inat_group_common_attribute(grp_attr) | groups.g[id][(modrm >> 3) & 7];
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
	const insn_attr_t *table;

	if (vex_m > 31 || vex_p > 3)
		return 0;
	table = avx_table(vex_m);
	return table ? table[opcode] : 0;
}

} // extern "C"
