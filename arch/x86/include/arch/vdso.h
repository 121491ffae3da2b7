/* The vDSO images built with the kernel and their mapping into a process. */
#pragma once

#include <korvu/types.h>

struct mm_struct;
struct pt_regs;
struct task_struct;
struct time_namespace;
struct korvu_binprm;

/* One image: its bytes (patched once at boot) and where its parts are.
 * The sym_ offsets are relative to the image start; the data pages come
 * before it, hence negative. */
struct vdso_image {
	void *data;
	unsigned long size; /* a multiple of 4096 */
	unsigned long alt, alt_len;
	unsigned long extable_base, extable_len;
	const void *extable;
	long sym_vvar_start;
	long sym_vvar_page;
	long sym_pvclock_page;
	long sym_hvclock_page;
	long sym_timens_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
	long sym_vdso32_sigreturn_landing_pad;
	long sym_vdso32_rt_sigreturn_landing_pad;
};

/* One fix-up of the image's exception table, relative to its position. */
struct vdso_exception_table_entry {
	int insn, fixup;
};

extern "C" {
extern const struct vdso_image vdso_image_64;
extern const struct vdso_image vdso_image_32;
extern unsigned int vdso64_enabled;
/* "vdso32=" and the "vsyscall32" sysctl: 1 maps the 32-bit image. */
extern unsigned int vdso32_enabled;

int init_vdso_image(const struct vdso_image *image);
int map_vdso(const struct vdso_image *image, unsigned long addr);
int map_vdso_once(const struct vdso_image *image, unsigned long addr);
int arch_setup_additional_pages(struct korvu_binprm *bprm, int uses_interp);
int compat_arch_setup_additional_pages(struct korvu_binprm *bprm, int uses_interp);
/* Registers the "abi" sysctl table ("vsyscall32"). */
int ia32_binfmt_init(void);
int vdso_join_timens(struct task_struct *task, struct time_namespace *ns);
bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs);
bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr);
}
