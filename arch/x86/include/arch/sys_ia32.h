/* The 32-bit entries of the calls whose arguments are x86's own (64-bit
 * values split over two registers, the old mmap record, stat64): see
 * arch/x86/kernel/sys_ia32.cpp. Each takes the saved registers. */
#pragma once

struct pt_regs;

extern "C" {
long __ia32_compat_sys_ia32_mmap(const struct pt_regs *regs);
long __ia32_sys_mmap_pgoff(const struct pt_regs *regs);
long __ia32_compat_sys_ia32_stat64(const struct pt_regs *regs);
long __ia32_compat_sys_ia32_lstat64(const struct pt_regs *regs);
long __ia32_compat_sys_ia32_fstat64(const struct pt_regs *regs);
long __ia32_compat_sys_ia32_fstatat64(const struct pt_regs *regs);
long __ia32_sys_ia32_pread64(const struct pt_regs *regs);
long __ia32_sys_ia32_pwrite64(const struct pt_regs *regs);
long __ia32_sys_ia32_readahead(const struct pt_regs *regs);
long __ia32_sys_ia32_fadvise64(const struct pt_regs *regs);
long __ia32_sys_ia32_fadvise64_64(const struct pt_regs *regs);
long __ia32_sys_ia32_sync_file_range(const struct pt_regs *regs);
long __ia32_sys_ia32_fallocate(const struct pt_regs *regs);
long __ia32_sys_ia32_truncate64(const struct pt_regs *regs);
long __ia32_sys_ia32_ftruncate64(const struct pt_regs *regs);
long __ia32_compat_sys_ia32_clone(const struct pt_regs *regs);
}
