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

