/* The vsyscall page, at its fixed address, and its emulation. */
#pragma once

#include <arch/pgtable_types.h>
#include <korvu/types.h>

struct pt_regs;
struct mm_struct;
struct vm_area_struct;

/* The page's address: user space, though above the user limit. */
#define VSYSCALL_ADDR 0xffffffffff600000UL

/* "vsyscall=": emulate (mapped, not executable), xonly (fetches only) or
 * none (the default). */
#define VSYSCALL_EMULATE 0
#define VSYSCALL_XONLY 1
#define VSYSCALL_NONE 2

extern "C" {
extern int vsyscall_mode;

/* Gives the upper tables of the vsyscall page user access in a root. */
void set_vsyscall_pgtable_user_bits(pgd_t *root);
/* Maps the page in emulate mode; sets up the gate record. */
void map_vsyscall(void);
/* A user fault in the page: true when emulated or turned into a signal. */
bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address);
/* The page as a memory area of mm's maps, for 64-bit address spaces. */
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
}
