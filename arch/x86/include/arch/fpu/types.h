/* The FPU and extended (XSAVE-managed) state of a task: the register
 * images in their hardware formats, the buffer that holds one, the per-task
 * record and the boot-time configuration. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* The FSAVE image (32-bit legacy environment and registers). */
struct fregs_state {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20]; /* eight 10-byte registers */
	u32 status;	  /* software: the status word as a signal saw it */
};
static_assert(sizeof(struct fregs_state) == 112);

/* The FXSAVE image: the legacy area at the start of every XSAVE image. */
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd; /* abridged tag: one bit per register, set = not empty */
	u16 fop;
	union {
		struct {
			u64 rip;
			u64 rdp;
		};
		struct {
			u32 fip;
			u32 fcs;
			u32 foo;
			u32 fos;
		};
	};
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];  /* eight registers in 16-byte slots */
	u32 xmm_space[64]; /* sixteen 16-byte registers */
	u32 padding[12];
	union {
		u32 padding1[12];
		u32 sw_reserved[12]; /* software bytes of signal frames */
	};
} __aligned(16);
static_assert(sizeof(struct fxregs_state) == 512);
static_assert(offsetof(struct fxregs_state, mxcsr) == 24);
static_assert(offsetof(struct fxregs_state, st_space) == 32);
static_assert(offsetof(struct fxregs_state, xmm_space) == 160);
static_assert(offsetof(struct fxregs_state, sw_reserved) == 464);

/* A software-emulated FPU's image; no emulation exists on 64-bit, the
 * member keeps the union's shape. */
struct swregs_state {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
	u8 ftop;
	u8 changed;
	u8 lookahead;
	u8 no_update;
	u8 rm;
	u8 alimit;
	struct math_emu_info *info;
	u32 entry_eip;
};

/* The extended-state components: the number is the bit in every mask. */
enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_PASID,
	XFEATURE_CET_USER,
	XFEATURE_CET_KERNEL_UNUSED,
	XFEATURE_RSRVD_COMP_13,
	XFEATURE_RSRVD_COMP_14,
	XFEATURE_LBR,
	XFEATURE_RSRVD_COMP_16,
	XFEATURE_XTILE_CFG,
	XFEATURE_XTILE_DATA,
	XFEATURE_MAX,
};

#define XFEATURE_MASK_FP (1ULL << XFEATURE_FP)
#define XFEATURE_MASK_SSE (1ULL << XFEATURE_SSE)
#define XFEATURE_MASK_YMM (1ULL << XFEATURE_YMM)
#define XFEATURE_MASK_BNDREGS (1ULL << XFEATURE_BNDREGS)
#define XFEATURE_MASK_BNDCSR (1ULL << XFEATURE_BNDCSR)
#define XFEATURE_MASK_OPMASK (1ULL << XFEATURE_OPMASK)
#define XFEATURE_MASK_ZMM_Hi256 (1ULL << XFEATURE_ZMM_Hi256)
#define XFEATURE_MASK_Hi16_ZMM (1ULL << XFEATURE_Hi16_ZMM)
#define XFEATURE_MASK_PT (1ULL << XFEATURE_PT_UNIMPLEMENTED_SO_FAR)
#define XFEATURE_MASK_PKRU (1ULL << XFEATURE_PKRU)
#define XFEATURE_MASK_PASID (1ULL << XFEATURE_PASID)
#define XFEATURE_MASK_CET_USER (1ULL << XFEATURE_CET_USER)
#define XFEATURE_MASK_CET_KERNEL (1ULL << XFEATURE_CET_KERNEL_UNUSED)
#define XFEATURE_MASK_LBR (1ULL << XFEATURE_LBR)
#define XFEATURE_MASK_XTILE_CFG (1ULL << XFEATURE_XTILE_CFG)
#define XFEATURE_MASK_XTILE_DATA (1ULL << XFEATURE_XTILE_DATA)

#define XFEATURE_MASK_FPSSE (XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_AVX512 (XFEATURE_MASK_OPMASK | XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_Hi16_ZMM)
#define XFEATURE_MASK_XTILE (XFEATURE_MASK_XTILE_CFG | XFEATURE_MASK_XTILE_DATA)

/* Components this kernel manages, by kind. */
#define XFEATURE_MASK_USER_SUPPORTED                                                     \
	(XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM | XFEATURE_MASK_BNDREGS | XFEATURE_MASK_BNDCSR | \
	 XFEATURE_MASK_AVX512 | XFEATURE_MASK_PKRU | XFEATURE_MASK_XTILE)
#define XFEATURE_MASK_USER_RESTORE (XFEATURE_MASK_USER_SUPPORTED & ~XFEATURE_MASK_PKRU)
#define XFEATURE_MASK_USER_DYNAMIC XFEATURE_MASK_XTILE_DATA
#define XFEATURE_MASK_SUPERVISOR_SUPPORTED (XFEATURE_MASK_PASID | XFEATURE_MASK_CET_USER)
#define XFEATURE_MASK_INDEPENDENT XFEATURE_MASK_LBR
#define XFEATURE_MASK_SUPERVISOR_UNSUPPORTED XFEATURE_MASK_CET_KERNEL
#define XFEATURE_MASK_SUPERVISOR_ALL                                                   \
	(XFEATURE_MASK_PT | XFEATURE_MASK_SUPERVISOR_SUPPORTED | XFEATURE_MASK_INDEPENDENT | \
	 XFEATURE_MASK_SUPERVISOR_UNSUPPORTED)
/* What a load on the way to user mode restores: every user component but
 * PKRU (written eagerly at switch) and the supervisor ones. */
#define XFEATURE_MASK_FPSTATE (XFEATURE_MASK_USER_RESTORE | XFEATURE_MASK_SUPERVISOR_SUPPORTED)

static_assert(XFEATURE_MASK_USER_SUPPORTED == 0x602FF);
static_assert(XFEATURE_MASK_USER_RESTORE == 0x600FF);
static_assert(XFEATURE_MASK_SUPERVISOR_ALL == 0x9D00);
static_assert(XFEATURE_MASK_FPSTATE == 0x60CFF);

/* Bit 63 of xcomp_bv: the image is in the compacted format. */
#define XCOMP_BV_COMPACTED_FORMAT (1ULL << 63)

/* The XSAVE header, at offset 512 of every XSAVE image. */
struct xstate_header {
	u64 xfeatures; /* components not in their initial state */
	u64 xcomp_bv;  /* compacted format: bit 63 and the components laid out */
	u64 reserved[6];
} __packed;
static_assert(sizeof(struct xstate_header) == 64);

/* Components with a layout the kernel reads or writes itself. */
struct pkru_state {
	u32 pkru;
	u32 pad;
} __packed;

struct cet_user_state {
	u64 user_cet;
	u64 user_ssp;
} __packed;

/* An XSAVE image; its extended area is sized at boot. */
struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
	u8 extended_state_area[];
} __packed __aligned(64);

#define FP_REGS_SIZE 4096

union fpregs_state {
	struct fregs_state fsave;
	struct fxregs_state fxsave;
	struct swregs_state soft;
	struct xregs_state xsave;
	u8 __padding[FP_REGS_SIZE];
};

/* A buffer of FPU state: the embedded default one of each task, or a larger
 * one allocated for dynamic components or a guest. */
struct fpstate {
	unsigned int size;	/* register area in the kernel format */
	unsigned int user_size; /* user image (standard format) */
	u64 xfeatures;		/* components this buffer has room for: the save mask */
	u64 user_xfeatures;	/* components user space sees */
	u64 xfd;		/* the XFD MSR value that goes with this buffer */
	unsigned int is_valloc : 1;
	unsigned int is_guest : 1;
	unsigned int is_confidential : 1;
	unsigned int in_use : 1;
	/* Sized at boot: nothing may follow. */
	union fpregs_state regs __aligned(64);
} __aligned(64);

/* Permitted components and the buffer sizes they need. */
struct fpu_state_perm {
	u64 __state_perm; /* bit 63 (guest only): permissions locked */
	unsigned int __state_size;
	unsigned int __user_state_size;
};

#define FPU_GUEST_PERM_LOCKED (1ULL << 63)

/* Per-task FPU record, the last member of thread_struct. */
struct fpu {
	unsigned int last_cpu; /* CPU whose registers last held this state, or -1 */
	unsigned long avx512_timestamp;
	struct fpstate *fpstate;
	struct fpstate *__task_fpstate;
	struct fpu_state_perm perm;	  /* meaningful in the thread-group leader */
	struct fpu_state_perm guest_perm; /* the same for a guest run by the process */
	/* Sized at boot: must stay last. */
	struct fpstate __fpstate;
};

/* A virtual machine's guest FPU state, owned by its monitor. */
struct fpu_guest {
	u64 xfeatures;
	u64 perm;
	u64 xfd_err;
	unsigned int uabi_size;
	struct fpstate *fpstate;
};

/* Sizes and component masks fixed at boot, for kernel buffers and for the
 * user-visible images. */
struct fpu_state_config {
	unsigned int max_size;
	unsigned int default_size;
	u64 max_features;
	u64 default_features;
	u64 legacy_features;
	u64 independent_features;
};

/* The 108-byte FSAVE environment of 32-bit ptrace and signal frames. */
struct user_i387_ia32_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(struct user_i387_ia32_struct) == 108);

/* One component in the XSAVE layout note of core dumps. */
struct x86_xfeat_component {
	u32 type;
	u32 size;
	u32 offset;
	u32 flags;
} __packed;
static_assert(sizeof(struct x86_xfeat_component) == 16);

/* Initial values of the control registers. */
#define MXCSR_DEFAULT 0x1f80
#define FCW_DEFAULT 0x037f
