/* Legacy asynchronous I/O: what other subsystems ask of it. File systems
 * make a request cancellable with kiocb_set_cancel_fn; the teardown of an
 * address space kills its contexts with exit_aio. */
#pragma once

struct kiocb;
struct mm_struct;

struct pt_regs;

typedef int(kiocb_cancel_fn)(struct kiocb *);

extern "C" {
/* Puts a request of this facility on its context's cancellable list;
 * requests from elsewhere are left alone. */
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
/* Kills every context of a dying address space and waits for them. */
void exit_aio(struct mm_struct *mm);

/* The 32-bit entries (compat: 32-bit context value, request pointers,
 * signal-set record) and the 64-bit entry with 32-bit time records. */
long __ia32_sys_io_setup(const struct pt_regs *regs);
long __ia32_compat_sys_io_setup(const struct pt_regs *regs);
long __ia32_sys_io_destroy(const struct pt_regs *regs);
long __ia32_sys_io_submit(const struct pt_regs *regs);
long __ia32_compat_sys_io_submit(const struct pt_regs *regs);
long __ia32_sys_io_cancel(const struct pt_regs *regs);
long __ia32_sys_io_getevents(const struct pt_regs *regs);
long __ia32_sys_io_getevents_time32(const struct pt_regs *regs);
long __x64_sys_io_getevents_time32(const struct pt_regs *regs);
long __ia32_sys_io_pgetevents(const struct pt_regs *regs);
long __ia32_compat_sys_io_pgetevents(const struct pt_regs *regs);
long __ia32_compat_sys_io_pgetevents_time64(const struct pt_regs *regs);
}
