/* Kinds of exception-table fix-ups and the layout of an entry's data word.
 * Shared by C, inline assembly and assembly files. */
#pragma once

/* Bits 0-7 kind, 8-11 register, 12 clear ax, 13 clear dx, 16-31 immediate. */
#define EX_DATA_TYPE_MASK 0x000000ff
#define EX_DATA_REG_MASK 0x00000f00
#define EX_DATA_FLAG_MASK 0x0000f000
#define EX_DATA_IMM_MASK 0xffff0000
#define EX_DATA_REG_SHIFT 8
#define EX_DATA_FLAG_SHIFT 12
#define EX_DATA_IMM_SHIFT 16

#define EX_DATA_REG(reg) ((reg) << EX_DATA_REG_SHIFT)
#define EX_DATA_FLAG(flag) ((flag) << EX_DATA_FLAG_SHIFT)
#define EX_DATA_IMM(imm) ((imm) << EX_DATA_IMM_SHIFT)

#define EX_FLAG_CLEAR_AX EX_DATA_FLAG(1)
#define EX_FLAG_CLEAR_DX EX_DATA_FLAG(2)
#define EX_FLAG_CLEAR_AX_DX EX_DATA_FLAG(3)

/* Register numbers in the processor's encoding. */
#define EX_REG_AX 0
#define EX_REG_CX 1
#define EX_REG_DX 2
#define EX_REG_BX 3
#define EX_REG_SP 4
#define EX_REG_BP 5
#define EX_REG_SI 6
#define EX_REG_DI 7

#define FIXUP_RESUME 1
#define FIXUP_TRAPNR 2
#define FIXUP_UACCESS 3
#define FIXUP_NULL_FS 5
#define FIXUP_FPU_RESET 6
#define FIXUP_BPF 7
#define FIXUP_WRMSR 8
#define FIXUP_RDMSR 9
#define FIXUP_WRMSR_SAFE 10
#define FIXUP_RDMSR_SAFE 11
#define FIXUP_WRMSR_IN_MCE 12
#define FIXUP_RDMSR_IN_MCE 13
#define FIXUP_RESUME_MCE_SAFE 14
#define FIXUP_TRAPNR_MCE_SAFE 15
#define FIXUP_POP_SET_REG 16
#define FIXUP_SET_REG 17
#define FIXUP_TRAPNR_SGX 18
#define FIXUP_UCOPY_LEN 19
#define FIXUP_ZEROPAD 20
#define FIXUP_KIND_MAX 20

/* The user-copy loops: cx := immediate * cx + the named register. */
#define FIXUP_UCOPY_LEN1 (FIXUP_UCOPY_LEN | EX_DATA_IMM(1))
#define FIXUP_UCOPY_LEN8 (FIXUP_UCOPY_LEN | EX_DATA_IMM(8))
#define FIXUP_EFAULT_REG (FIXUP_SET_REG | EX_DATA_IMM(-14 & 0xffff))
