/* What program execution needs from the architecture and from the
 * address-space code, and the limits it works with. */
#pragma once

#include <korvu/types.h>

struct korvu_binprm;
struct file;
struct mm_struct;
struct pt_regs;

/* The default stack limit, and the smallest room the strings always get. */
#define _STK_LIM (8UL << 20)
#define ARG_MAX (32UL * 4096)

/* The user address-space size of a 64-bit task. */
#define TASK_SIZE_64BIT 0x7ffffffff000UL

/* Allows writers on a program file again and releases it. */
void do_close_execat(struct file *file);

extern "C" {
/* 0: no address randomisation; 1: stack and mappings; 2: also the break. */
extern int randomize_va_space;

/* Architecture: the register and thread state of a new image. */
void flush_thread(void);
void set_personality_64bit(void);
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
int arch_setup_additional_pages(struct korvu_binprm *bprm, int uses_interp);
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
unsigned long get_sigframe_size(void);
}
