// Leading- and trailing-zero counts the compiler may call for its builtins.
#include <korvu/bitops.h>
#include "libgcc.h"

extern "C" {

/* Counts on the sign-extended value; not defined for 0. */
int __ctzsi2(int val) { return (int)__ffs((unsigned long)(long)val); }

int __clzsi2(int val) { return 32 - fls((unsigned int)val); }

int __ctzdi2(long val) { return (int)__ffs((unsigned long)val); }

int __clzdi2(long val) { return 64 - fls64((u64)val); }

} // extern "C"
