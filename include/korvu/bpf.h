/* BPF programs: what the rest of the kernel calls of them. */
#pragma once

#include <korvu/types.h>

struct exception_table_entry;
struct pt_regs;

extern "C" {
/* Repairs a faulting load of a JIT-compiled program: its destination
 * register reads 0 and the program goes on after it. */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs);
extern int sysctl_unprivileged_bpf_disabled;
}
