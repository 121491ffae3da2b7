/* Boundaries of the image's sections, defined by the linker script. */
#pragma once
#include <korvu/types.h>

extern "C" {
extern char _text[], _stext[], _etext[];
extern char __entry_text_start[], __entry_text_end[];
/* Code kprobes refuse, and the functions they refuse by address. */
extern char __kprobes_text_start[], __kprobes_text_end[];
extern unsigned long __start_kprobe_blacklist[], __stop_kprobe_blacklist[];
/* The scheduler's, the locks' and the idle loop's own text. */
extern char __sched_text_start[], __sched_text_end[];
extern char __lock_text_start[], __lock_text_end[];
extern char __cpuidle_text_start[], __cpuidle_text_end[];
extern char _sinittext[], _einittext[];
extern char __start_rodata[], __end_rodata[];
/* The end of the read-only part rounded up to a 2 MiB page: data starts
 * there. */
extern char __end_rodata_hpage_align[];
extern char _sdata[], _edata[];
extern char __init_begin[], __init_end[];
/* The data made read-only once start-up is over (none in this image). */
extern char __start_ro_after_init[], __end_ro_after_init[];
extern char __bss_start[], __bss_stop[];
/* The image's ELF notes (its build ID among them). */
extern char __start_notes[], __stop_notes[];
extern char __brk_base[], __brk_limit[];
extern char _end[];
}

/* Whether x lies in the read-only data of the image. */
extern "C" {
bool is_kernel_rodata(unsigned long x);
/* Whether x lies in the image's initialised or zero-initialised data. */
bool is_kernel_core_data(unsigned long x);
}

/* The sizes of the image's parts, in bytes, as the memory report prints
 * them: a section inside another counts in the inner one only. */
struct image_sizes {
	unsigned long code, data, ro, init_data, init_code, bss;
};
extern "C" struct image_sizes kernel_image_sizes(void);

/* The linker's tables and marks: the sites that patch in the user-pointer
 * limit, the stack of the initial task's start and the once-flags that
 * "clear_warn_once" resets. */
extern "C" {
extern const s32 __start_runtime_ptr_USER_PTR_MAX[], __stop_runtime_ptr_USER_PTR_MAX[];
extern char __top_init_kernel_stack[];
extern char __start_once[], __end_once[];
}

/* The initial task's stack (head_64.S). */
extern "C" {
extern unsigned long init_stack[];
}
