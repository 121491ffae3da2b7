/* BPF programs: what the rest of the kernel calls of them. */
#pragma once

#include <korvu/types.h>

struct exception_table_entry;
struct pt_regs;
struct bpf_prog;

extern "C" {
/* Repairs a faulting load of a JIT-compiled program: its destination
 * register reads 0 and the program goes on after it. */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs);
/* Whether an XDP program accepts buffers with fragments. */
bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog);
/* Whether the current task is running a BPF program. */
bool has_current_bpf_ctx(void);
extern int sysctl_unprivileged_bpf_disabled;
}
