/* The register sets of the two x86 views, and the register accessors that
 * ptrace, core dumps and perf sampling share. */
#pragma once

#include <arch/ptrace.h>
#include <korvu/regset.h>
#include <korvu/types.h>

struct task_struct;

enum x86_64_regset {
	REGSET64_GENERAL,
	REGSET64_FP,
	REGSET64_IOPERM,
	REGSET64_XSTATE,
	REGSET64_SSP,
	REGSET64_NR,
};

enum x86_32_regset {
	REGSET32_GENERAL,
	REGSET32_FP,
	REGSET32_XFP,
	REGSET32_XSTATE,
	REGSET32_TLS,
	REGSET32_IOPERM,
	REGSET32_NR,
};

/* The 32-bit user area: the registers, then at 252 the debug registers. */
#define USER32_AREA_SIZE 288
#define USER32_AREA_DEBUGREG 252

/* A perf sample's registers: the saved frame and, when sampled, the XMM
 * registers. */
struct x86_perf_regs {
	struct pt_regs regs;
	u64 *xmm_regs;
};

struct perf_regs {
	u64 abi;
	struct pt_regs *regs;
};

#define PERF_SAMPLE_REGS_ABI_NONE 0
#define PERF_SAMPLE_REGS_ABI_32 1
#define PERF_SAMPLE_REGS_ABI_64 2

extern "C" {
extern struct user_regset x86_64_regsets[REGSET64_NR];
extern struct user_regset x86_32_regsets[REGSET32_NR];
extern const struct user_regset_view user_x86_64_view;
extern const struct user_regset_view user_x86_32_view;

unsigned long getreg(struct task_struct *task, unsigned long offset);
int putreg(struct task_struct *child, unsigned long offset, unsigned long value);
int getreg32(struct task_struct *child, unsigned int regno, u32 *val);
int putreg32(struct task_struct *child, unsigned int regno, u32 value);
user_regset_get2_fn genregs_get, genregs32_get, ioperm_get;
user_regset_set_fn genregs_set, genregs32_set;
int ioperm_active(struct task_struct *target, const struct user_regset *regset);
int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val);
void send_sigtrap(struct pt_regs *regs, int error_code, int si_code);
void user_single_step_report(struct pt_regs *regs);
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);
void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *regs);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
void set_task_blockstep(struct task_struct *task, bool on);
}
