/* The vsyscall page, mapped at its fixed address. */
#pragma once

#include <arch/pgtable_types.h>
#include <korvu/types.h>

extern "C" {
/* Gives the upper tables of the vsyscall page user access in a root. */
void set_vsyscall_pgtable_user_bits(pgd_t *root);
}
