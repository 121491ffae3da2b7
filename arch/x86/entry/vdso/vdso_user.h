/* What the vDSO's functions share: the data pages as the linker script
 * places them before the image, the boot-time patched instruction
 * choices, and the system calls they fall back to. */
#pragma once

#include <arch/cpufeatures.h>

#include "vdso_clock.h"

#define VDSO_HIDDEN __attribute__((visibility("hidden")))

/* The four data pages, at fixed negative offsets from the image. */
extern const char vvar_page[4096] VDSO_HIDDEN;
extern const char pvclock_page[4096] VDSO_HIDDEN;
extern const char hvclock_page[4096] VDSO_HIDDEN;
extern const char timens_page[4096] VDSO_HIDDEN;

/* The records where the vvar page belongs: the kernel's, or a time
 * namespace's offsets (clock_mode VDSO_CLOCKMODE_TIMENS). */
#define vdso_vvar_data ((const volatile struct vdso_data *)(vvar_page + VDSO_DATA_OFFSET))
/* A task in a time namespace finds the kernel's records here. */
#define vdso_timens_data ((const volatile struct vdso_data *)(timens_page + VDSO_DATA_OFFSET))

/* "old" runs unless the processor has the feature; the kernel patches
 * the image once at boot. The replacement must not be longer. */
#define VDSO_ALTERNATIVE(old, repl, feature)                                                          \
	"661:\n\t" old "\n662:\n"                                                                     \
	".pushsection .altinstructions, \"a\"\n"                                                      \
	" .long 661b - .\n"                                                                           \
	" .long 663f - .\n"                                                                           \
	" .long " __vdso_str(feature) "\n"                                                            \
	" .byte 662b - 661b\n"                                                                        \
	" .byte 664f - 663f\n"                                                                        \
	".popsection\n"                                                                               \
	".pushsection .altinstr_replacement, \"ax\"\n"                                                \
	"663:\n\t" repl "\n664:\n"                                                                    \
	".popsection\n"
#define __vdso_str2(x) #x
#define __vdso_str(x) __vdso_str2(x)

#define vdso_barrier() __asm__ volatile("" ::: "memory")

static inline void vdso_pause(void) { __asm__ volatile("pause" ::: "memory"); }

#ifdef __i386__
/* The 32-bit image calls through its own __kernel_vsyscall (the fastest
 * entry the processor has), with the 32-bit numbers. */
void vdso32_vsyscall(void) VDSO_HIDDEN;

static inline long vdso_syscall2(long nr, long a, long b)
{
	long ret;

	__asm__ volatile("call vdso32_vsyscall" : "=a"(ret) : "0"(nr), "b"(a), "c"(b) : "memory");
	return ret;
}

#define VDSO_CLOBBER_CX "ecx"
#define __NR_VDSO_gettimeofday 78
#define __NR_VDSO_clock_gettime 265
#define __NR_VDSO_clock_getres 266
#define __NR_VDSO_clock_gettime64 403
#else
static inline long vdso_syscall2(long nr, long a, long b)
{
	long ret;

	__asm__ volatile("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

#define VDSO_CLOBBER_CX "rcx"
#define __NR_VDSO_gettimeofday 96
#define __NR_VDSO_time 201
#define __NR_VDSO_clock_gettime 228
#define __NR_VDSO_clock_getres 229
#define __NR_VDSO_getcpu 309
#endif

/* Exported under the plain name too, as a weak alias. */
#define VDSO_WEAK_ALIAS(name) \
	__typeof__(__vdso_##name) name __attribute__((weak, alias("__vdso_" #name)))
