/* Hardware breakpoints in x86 terms: one breakpoint's encoding in the
 * debug registers, and what the generic breakpoint layer calls. */
#pragma once

#include <korvu/types.h>

struct perf_event;
struct perf_event_attr;
struct notifier_block;
struct task_struct;

struct arch_hw_breakpoint {
	unsigned long address;
	unsigned long mask; /* AMD address mask, 0 when unused */
	u8 len;
	u8 type;
};

/* Lengths and types as DR7 encodes them, with a marker bit above. */
#define X86_BREAKPOINT_LEN_X 0x40
#define X86_BREAKPOINT_LEN_1 0x40
#define X86_BREAKPOINT_LEN_2 0x44
#define X86_BREAKPOINT_LEN_4 0x4c
#define X86_BREAKPOINT_LEN_8 0x48
#define X86_BREAKPOINT_EXECUTE 0x80
#define X86_BREAKPOINT_WRITE 0x81
#define X86_BREAKPOINT_RW 0x83

extern "C" {
int hw_breakpoint_arch_parse(struct perf_event *bp, const struct perf_event_attr *attr,
			     struct arch_hw_breakpoint *hw);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
bool arch_check_bp_in_kernelspace(struct arch_hw_breakpoint *hw);
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);
void hw_breakpoint_pmu_read(struct perf_event *bp);
int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data);
void hw_breakpoint_restore(void);
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type);
/* Registers the debug-exception notifier; at start-up. */
int init_hw_breakpoint(void);
}
