/* The entry points of system calls, for the MSRs that lead to them. */
#pragma once

extern "C" {
void entry_SYSCALL_64(void);
/* 32-bit SYSCALL and SYSENTER when 32-bit system calls are served. */
void entry_SYSCALL_compat(void);
void entry_SYSENTER_compat(void);
/* 32-bit SYSCALL otherwise: fails with -ENOSYS. */
void entry_SYSCALL32_ignore(void);
}
