/* Signal frames as handlers, debuggers and run-time libraries see them on
 * the user stack, and the floating-point area each frame points to. All
 * layouts here are user ABI: offsets are pinned by the asserts below. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/siginfo.h>
#include <uapi/korvu/signal.h>

/* The registers of the interrupted 64-bit code. */
struct sigcontext_64 {
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 di, si, bp, bx, dx, ax, cx, sp, ip, flags;
	u16 cs, gs, fs, ss;
	u64 err;
	u64 trapno;
	u64 oldmask;
	u64 cr2;
	u64 fpstate; /* user address of the floating-point area, or 0 */
	u64 reserved1[8];
};

/* uc_flags bits. */
#define UC_FP_XSTATE 0x1	 /* the floating-point area is in XSAVE format */
#define UC_SIGCONTEXT_SS 0x2	 /* the context holds SS */
#define UC_STRICT_RESTORE_SS 0x4 /* restore SS as saved, even if unusable */

struct ucontext {
	unsigned long uc_flags;
	struct ucontext *uc_link;
	stack_t uc_stack;
	struct sigcontext_64 uc_mcontext;
	u64 uc_sigmask;
};

struct rt_sigframe {
	char __user *pretcode;
	struct ucontext uc;
	siginfo_t info;
};

/* The software bytes an extended floating-point area carries in the
 * reserved tail of its legacy part. */
#define FP_XSTATE_MAGIC1 0x46505853U /* "SXPF" */
#define FP_XSTATE_MAGIC2 0x46505845U /* "EXPF", just past the area */
#define FP_XSTATE_MAGIC2_SIZE sizeof(u32)
#define FX_SW_BYTES_OFFSET 464

struct _fpx_sw_bytes {
	u32 magic1;
	u32 extended_size; /* the whole area with the trailing magic (and legacy header) */
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};

/* The legacy header below a 32-bit frame's floating-point area. */
struct _fpreg {
	u16 significand[4];
	u16 exponent;
};

struct _fpstate_32 {
	u32 cw, sw, tag, ipoff, cssel, dataoff, datasel;
	struct _fpreg _st[8];
	u16 status;
	u16 magic; /* 0: FXSAVE data follows */
};
#define FPSTATE_32_HEADER_SIZE 112

/* The registers of interrupted 32-bit code; selectors in 32-bit slots. */
struct sigcontext_32 {
	u32 gs, fs, es, ds;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err, ip, cs, flags, sp_at_signal, ss;
	u32 fpstate;
	u32 oldmask;
	u32 cr2;
};

struct sigframe_ia32 {
	u32 pretcode;
	int sig;
	struct sigcontext_32 sc;
	u8 fpstate_unused[624];
	u32 extramask;
	char retcode[8];
	u8 __pad[4];
} __attribute__((packed));

struct compat_ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
	struct sigcontext_32 uc_mcontext;
	u32 uc_sigmask[2];
} __attribute__((packed));

struct rt_sigframe_ia32 {
	u32 pretcode;
	int sig;
	u32 pinfo;
	u32 puc;
	u8 info[128]; /* the 32-bit signal information */
	struct compat_ucontext_ia32 uc;
	char retcode[8];
} __attribute__((packed));

static_assert(sizeof(struct sigcontext_64) == 256);
static_assert(__builtin_offsetof(struct sigcontext_64, cs) == 144);
static_assert(__builtin_offsetof(struct sigcontext_64, err) == 152);
static_assert(__builtin_offsetof(struct sigcontext_64, fpstate) == 184);
static_assert(sizeof(struct ucontext) == 304);
static_assert(sizeof(struct rt_sigframe) == 440);
static_assert(__builtin_offsetof(struct rt_sigframe, uc) == 8);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_stack.ss_size) == 40);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext) == 48);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_sigmask) == 304);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 312);
static_assert(sizeof(struct _fpx_sw_bytes) == 48);
static_assert(sizeof(struct _fpstate_32) == FPSTATE_32_HEADER_SIZE);
static_assert(sizeof(struct sigcontext_32) == 88);
static_assert(sizeof(struct sigframe_ia32) == 736);
static_assert(__builtin_offsetof(struct sigframe_ia32, extramask) == 720);
static_assert(sizeof(struct rt_sigframe_ia32) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc.uc_mcontext) == 164);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, retcode) == 260);

/* Places the floating-point area below sp: 64-byte aligned, followed by
 * its trailing magic word, with the legacy header below it for 32-bit
 * frames. Returns the area's start (the header's for 32-bit frames); the
 * aligned image's address and the whole size go to buf_fx and size. */
static inline unsigned long mathframe_place(unsigned long sp, unsigned long area_size, int ia32_frame,
					    unsigned long *buf_fx, unsigned long *size)
{
	*buf_fx = sp = (sp - area_size) & ~63UL;
	if (ia32_frame) {
		area_size += FPSTATE_32_HEADER_SIZE;
		sp -= FPSTATE_32_HEADER_SIZE;
	}
	*size = area_size;
	return sp;
}

/* The alternate-stack record of the task a frame is placed for. */
struct sigframe_altstack {
	unsigned long sp;
	unsigned long size;
	unsigned int flags;
};

/* Whether sp lies on the alternate stack, whatever its flags say: the
 * stack grows down, so its top belongs to it and its base does not. */
static inline bool sigframe_within_altstack(const struct sigframe_altstack *ss, unsigned long sp)
{
	return sp > ss->sp && sp - ss->sp <= ss->size;
}

/* Where a frame of frame_size bytes goes for a task interrupted at sp, or
 * -1 when it would overflow the alternate stack. place_math(sp, &buf_fx,
 * &size) reserves the floating-point area below sp and returns its
 * address, which goes to *fpstate. A 32-bit frame (ia32) has no red zone
 * to skip, and legacy_top, when not 0, is the stack an old 32-bit program
 * named in its restorer field (the caller has checked that the rule
 * applies: SS not the user data selector, no SA_RESTORER). */
template <typename PlaceMath>
static inline unsigned long sigframe_place(const struct sigframe_altstack *ss, unsigned long sp,
					   unsigned long sa_flags, size_t frame_size, bool ia32,
					   unsigned long legacy_top, PlaceMath place_math, unsigned long *fpstate,
					   unsigned long *buf_fx, unsigned long *math_size)
{
	bool disarms = ss->flags & SS_AUTODISARM;
	bool nested = !disarms && sigframe_within_altstack(ss, sp);
	bool entering = false;

	/* 64-bit leaf code may use the 128 bytes below RSP without moving it. */
	if (!ia32)
		sp -= 128;
	if ((sa_flags & SA_ONSTACK) && ss->size && (disarms || !sigframe_within_altstack(ss, sp))) {
		sp = ss->sp + ss->size;
		entering = true;
	} else if (ia32 && !nested && legacy_top) {
		/* Its bounds are unknown, so the frame is not checked against
		 * the alternate stack's (which it does not lie on). */
		sp = legacy_top;
	}
	sp = place_math(sp, buf_fx, math_size);
	*fpstate = sp;
	sp -= frame_size;
	/* As if a call had pushed the return address: RSP + 8 (ESP + 4) is a
	 * multiple of 16 when the handler starts. */
	if (ia32)
		sp = ((sp + 4) & ~15UL) - 4;
	else
		sp = (sp & ~15UL) - 8;
	if ((nested || entering) && !sigframe_within_altstack(ss, sp))
		return -1UL;
	return sp;
}

struct k_sigaction;
struct ksignal;
struct pt_regs;

extern "C" {
/* The largest frame any signal can need: published as AT_MINSIGSTKSZ. */
extern unsigned long max_frame_size;
extern unsigned long fpu_default_state_size;
extern bool strict_sigaltstack_size;

void arch_do_signal_or_restart(struct pt_regs *regs);
void __user *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
			  void __user **fpstate);
int x64_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs);
int ia32_setup_frame(struct ksignal *ksig, struct pt_regs *regs);
int ia32_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs);
long __ia32_compat_sys_sigreturn(const struct pt_regs *regs);
long __ia32_compat_sys_rt_sigreturn(const struct pt_regs *regs);
void signal_fault(struct pt_regs *regs, void __user *frame, const char *where);
unsigned long get_sigframe_size(void);
long __x64_sys_rt_sigreturn(const struct pt_regs *regs);

/* The floating-point area of a frame. */
unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx, unsigned long *size);
bool copy_fpstate_to_sigframe(void __user *buf, void __user *buf_fx, int size, u32 pkru);
bool fpu__restore_sig(void __user *buf, int ia32_frame);
}
