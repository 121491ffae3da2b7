/* Boundaries of the image's sections, defined by the linker script. */
#pragma once

extern "C" {
extern char _text[], _stext[], _etext[];
extern char __entry_text_start[], __entry_text_end[];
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
extern char __bss_start[], __bss_stop[];
extern char __brk_base[], __brk_limit[];
extern char _end[];
}
