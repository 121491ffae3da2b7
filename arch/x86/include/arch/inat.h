/* Instruction attributes: one 32-bit word per opcode, looked up in the
 * tables of the primary map, the escape maps (0F, 0F 38, 0F 3A), the
 * ModRM-reg groups and the VEX/EVEX maps. */
#pragma once

#include <korvu/types.h>

typedef u32 insn_attr_t;
typedef u8 insn_byte_t;
typedef s32 insn_value_t;

/* Bits 0-4: the prefix a byte is. */
#define INAT_PFX_OPNDSZ 1 /* 0x66 */
#define INAT_PFX_REPE 2	  /* 0xF3 */
#define INAT_PFX_REPNE 3  /* 0xF2 */
#define INAT_PFX_LOCK 4	  /* 0xF0 */
#define INAT_PFX_CS 5
#define INAT_PFX_DS 6
#define INAT_PFX_ES 7
#define INAT_PFX_FS 8
#define INAT_PFX_GS 9
#define INAT_PFX_SS 10
#define INAT_PFX_ADDRSZ 11 /* 0x67 */
#define INAT_PFX_REX 12
#define INAT_PFX_VEX2 13
#define INAT_PFX_VEX3 14
#define INAT_PFX_EVEX 15
#define INAT_PFX_REX2 16
#define INAT_LSTPFX_MAX 3
#define INAT_LGCPFX_MAX 11
#define INAT_PFX_MASK 0x1fU

/* Bits 5-6: the escape to another map. */
#define INAT_ESC_OFFS 5
#define INAT_ESC_MASK (3U << INAT_ESC_OFFS)
#define INAT_ESC_MAX 3
/* Bits 7-11: the group. */
#define INAT_GRP_OFFS 7
#define INAT_GRP_MASK (0x1fU << INAT_GRP_OFFS)
#define INAT_GRP_MAX 31
/* Bits 12-14: the immediate. */
#define INAT_IMM_OFFS 12
#define INAT_IMM_MASK (7U << INAT_IMM_OFFS)
#define INAT_IMM_BYTE 1
#define INAT_IMM_WORD 2
#define INAT_IMM_DWORD 3
#define INAT_IMM_QWORD 4
#define INAT_IMM_PTR 5
#define INAT_IMM_VWORD32 6
#define INAT_IMM_VWORD 7

#define INAT_MODRM (1U << 15)
#define INAT_FORCE64 (1U << 16)
#define INAT_SCNDIMM (1U << 17)
#define INAT_MOFFSET (1U << 18)
#define INAT_VARIANT (1U << 19)
#define INAT_VEXOK (1U << 20)
#define INAT_VEXONLY (1U << 21)
#define INAT_EVEXONLY (1U << 22)
#define INAT_NO_REX2 (1U << 23)
#define INAT_EVEX_SCALABLE (1U << 25)

#define INAT_MAKE_PREFIX(pfx) ((insn_attr_t)(pfx))
#define INAT_MAKE_ESCAPE(esc) ((insn_attr_t)(esc) << INAT_ESC_OFFS)
#define INAT_MAKE_GROUP(grp) (((insn_attr_t)(grp) << INAT_GRP_OFFS) | INAT_MODRM)
#define INAT_MAKE_IMM(imm) ((insn_attr_t)(imm) << INAT_IMM_OFFS)

extern "C" {
insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_pp);
}

static inline int inat_is_legacy_prefix(insn_attr_t attr)
{
	attr &= INAT_PFX_MASK;
	return attr && attr <= INAT_LGCPFX_MAX;
}
static inline int inat_is_address_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_ADDRSZ; }
static inline int inat_is_operand_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_OPNDSZ; }
static inline int inat_last_prefix_id(insn_attr_t attr)
{
	return (attr & INAT_PFX_MASK) > INAT_LSTPFX_MAX ? 0 : (int)(attr & INAT_PFX_MASK);
}
static inline int inat_is_rex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX; }
static inline int inat_is_rex2_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX2; }
static inline int inat_is_vex_prefix(insn_attr_t attr)
{
	attr &= INAT_PFX_MASK;
	return attr == INAT_PFX_VEX2 || attr == INAT_PFX_VEX3 || attr == INAT_PFX_EVEX;
}
static inline int inat_is_evex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_EVEX; }
static inline int inat_is_vex3_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_VEX3; }
static inline int inat_is_escape(insn_attr_t attr) { return attr & INAT_ESC_MASK; }
static inline int inat_escape_id(insn_attr_t attr) { return (int)((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
static inline int inat_is_group(insn_attr_t attr) { return attr & INAT_GRP_MASK; }
static inline int inat_group_id(insn_attr_t attr) { return (int)((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
static inline int inat_group_common_attribute(insn_attr_t attr) { return (int)(attr & ~INAT_GRP_MASK); }
static inline int inat_has_immediate(insn_attr_t attr) { return attr & INAT_IMM_MASK; }
static inline int inat_immediate_size(insn_attr_t attr) { return (int)((attr & INAT_IMM_MASK) >> INAT_IMM_OFFS); }
static inline int inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
static inline int inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
static inline int inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
static inline int inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
static inline int inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
static inline int inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
static inline int inat_must_vex(insn_attr_t attr) { return attr & (INAT_VEXONLY | INAT_EVEXONLY); }
static inline int inat_must_evex(insn_attr_t attr) { return attr & INAT_EVEXONLY; }
static inline int inat_evex_scalable(insn_attr_t attr) { return attr & INAT_EVEX_SCALABLE; }
