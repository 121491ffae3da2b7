/*
 * Layout of vmkorvu: linked at __START_KERNEL (0xffffffff81000000) and loaded
 * at physical 16 MiB, the program headers' physical addresses being the
 * linked ones less __START_KERNEL_map.
 */
#include <arch/orc_lookup.h>
#include <arch/page_types.h>

#define LOAD_OFFSET __START_KERNEL_map
#define AT_PHYS(sect) AT(ADDR(sect) - LOAD_OFFSET)

OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

PHDRS {
	text PT_LOAD FLAGS(5);		/* R X */
	data PT_LOAD FLAGS(6);		/* R W */
	init PT_LOAD FLAGS(7);		/* R W X: boot-only code and data */
	bss PT_LOAD FLAGS(6);		/* R W */
	percpu PT_LOAD FLAGS(6);	/* R W: the per-CPU load image */
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = __START_KERNEL;
	phys_startup_64 = ABSOLUTE(startup_64 - LOAD_OFFSET);

	.text : AT_PHYS(.text) {
		_text = .;
		_stext = .;
		KEEP(*(.head.text))
		. = ALIGN(16);
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		. = ALIGN(16);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.text.hot .text.hot.*)
		/* Code that must never carry a kprobe. */
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		*(.text .text.*)
		*(.text.unlikely .text.unlikely.*)
		/* Static-call trampolines. */
		. = ALIGN(8);
		__static_call_text_start = .;
		*(.static_call.text)
		_etext = .;
	} :text

	/* The notes belong to the text segment and to the note segment,
	 * where QEMU looks for the PVH entry. */
	.notes : AT_PHYS(.notes) {
		__start_notes = .;
		KEEP(*(.note.*))
		__stop_notes = .;
	} :text :note

	. = ALIGN(PAGE_SIZE);
	.rodata : AT_PHYS(.rodata) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		/* The scheduling classes, highest first. */
		. = ALIGN(8);
		__sched_class_highest = .;
		KEEP(*(__stop_sched_class))
		KEEP(*(__dl_sched_class))
		KEEP(*(__rt_sched_class))
		KEEP(*(__fair_sched_class))
		KEEP(*(__idle_sched_class))
		__sched_class_lowest = .;
		. = ALIGN(8);
		__ktest_cases_start = .;
		KEEP(*(.ktest_cases))
		__ktest_cases_end = .;
		__kbench_cases_start = .;
		KEEP(*(.kbench_cases))
		__kbench_cases_end = .;
		/* The exported symbols and their CRCs, each table sorted by
		 * name. */
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_gpl = .;
		KEEP(*(SORT(___kcrctab_gpl+*)))
		__stop___kcrctab_gpl = .;
		KEEP(*(__ksymtab_strings))
		/* The tracepoints, each as an offset from its entry. */
		. = ALIGN(4);
		__start___tracepoints_ptrs = .;
		KEEP(*(__tracepoints_ptrs))
		__stop___tracepoints_ptrs = .;
		/* The constant strings tracepoints keep by address. */
		. = ALIGN(8);
		__start___tracepoint_str = .;
		KEEP(*(__tracepoint_str))
		__stop___tracepoint_str = .;
		__start_static_call_tramp_key = .;
		KEEP(*(.static_call_tramp_key))
		__stop_static_call_tramp_key = .;
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* Functions kprobes must refuse, by address. */
		. = ALIGN(8);
		__start_kprobe_blacklist = .;
		KEEP(*(_kprobe_blacklist))
		__stop_kprobe_blacklist = .;
		/* Built-in kernel parameters, in link order. */
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Versions of built-in modules. */
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
		/* PCI device fixups: one table per pass, in link order. */
		. = ALIGN(16);
		__start_pci_fixups_early = .;
		KEEP(*(pci_fixups_early))
		__end_pci_fixups_early = .;
		__start_pci_fixups_header = .;
		KEEP(*(pci_fixups_header))
		__end_pci_fixups_header = .;
		__start_pci_fixups_final = .;
		KEEP(*(pci_fixups_final))
		__end_pci_fixups_final = .;
		__start_pci_fixups_enable = .;
		KEEP(*(pci_fixups_enable))
		__end_pci_fixups_enable = .;
		__start_pci_fixups_resume = .;
		KEEP(*(pci_fixups_resume))
		__end_pci_fixups_resume = .;
		__start_pci_fixups_suspend = .;
		KEEP(*(pci_fixups_suspend))
		__end_pci_fixups_suspend = .;
		__start_pci_fixups_resume_early = .;
		KEEP(*(pci_fixups_resume_early))
		__end_pci_fixups_resume_early = .;
		__start_pci_fixups_suspend_late = .;
		KEEP(*(pci_fixups_suspend_late))
		__end_pci_fixups_suspend_late = .;
		/* The unwind tables, converted from the call-frame information
		 * of a first link. */
		. = ALIGN(4);
		__start_orc_unwind_ip = .;
		KEEP(*(.orc_unwind_ip))
		__stop_orc_unwind_ip = .;
		. = ALIGN(2);
		__start_orc_unwind = .;
		KEEP(*(.orc_unwind))
		__stop_orc_unwind = .;
		__start_orc_header = .;
		KEEP(*(.orc_header))
		__stop_orc_header = .;
		/* The image's type information, generated from the debugging
		 * information of a first link. */
		. = ALIGN(4);
		__start_BTF = .;
		KEEP(*(.BTF))
		__stop_BTF = .;
		__end_rodata = .;
	} :text

	/* Data starts on a new 2 MiB page, so that the read-only part of the
	 * image is whole large pages; the gap is given back at boot. */
	. = ALIGN(PMD_SIZE);
	__end_rodata_hpage_align = .;
	.data : AT_PHYS(.data) {
		_sdata = .;
		. = ALIGN(THREAD_SIZE);
		*(.data..init_task)
		. = ALIGN(PAGE_SIZE);
		*(.data..page_aligned)
		__start_once = .;
		*(.data..once)
		__end_once = .;
		/* Static-key sites, sorted at boot, and static-call sites. */
		. = ALIGN(8);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		. = ALIGN(8);
		__start_static_call_sites = .;
		KEEP(*(.static_call_sites))
		__stop_static_call_sites = .;
		. = ALIGN(8);
		KEEP(*(__tracepoints))
		/* The built-in trace events, in link order. */
		. = ALIGN(8);
		__start_ftrace_events = .;
		KEEP(*(_ftrace_events))
		__stop_ftrace_events = .;
		/* Values of the enumeration names in event formats. */
		. = ALIGN(8);
		__start_ftrace_eval_maps = .;
		KEEP(*(_ftrace_eval_map))
		__stop_ftrace_eval_maps = .;
		/* The system calls' event records. */
		. = ALIGN(8);
		__start_syscalls_metadata = .;
		KEEP(*(__syscalls_metadata))
		__stop_syscalls_metadata = .;
		/* Debug-message call sites in link order, and their class maps. */
		. = ALIGN(8);
		__start___dyndbg_classes = .;
		KEEP(*(__dyndbg_classes))
		__stop___dyndbg_classes = .;
		. = ALIGN(8);
		__start___dyndbg = .;
		KEEP(*(__dyndbg))
		__stop___dyndbg = .;
		/* Nothing is made read-only after start-up in this image. */
		__start_ro_after_init = .;
		__end_ro_after_init = .;
		/* BUG and WARN sites; one-time warnings mark themselves done. */
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* Not the ".data..name" sections, which have places of their own. */
		*(.data .data.[!.]*)
		_edata = .;
	} :data

	/* Static constructors are never run by the kernel. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data

	/* The lock prefixes, in pages of their own: freed once they cannot
	 * be needed, apart from the init memory. */
	. = ALIGN(PAGE_SIZE);
	.smp_locks : AT_PHYS(.smp_locks) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		. = ALIGN(PAGE_SIZE);
		__smp_locks_end = .;
	} :data

	/* Boot-only code and data. */
	. = ALIGN(PAGE_SIZE);
	.init.text : AT_PHYS(.init.text) {
		__init_begin = .;
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		*(.altinstr_replacement)
	} :init

	.init.data : AT_PHYS(.init.data) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		/* The function-entry call sites, put in order at start-up. */
		. = ALIGN(8);
		__start_mcount_loc = .;
		KEEP(*(__mcount_loc))
		__stop_mcount_loc = .;
		. = ALIGN(4);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		/* Alternative records are 14 bytes: realign. */
		. = ALIGN(8);
		__start_runtime_ptr_USER_PTR_MAX = .;
		KEEP(*(runtime_ptr_USER_PTR_MAX))
		__stop_runtime_ptr_USER_PTR_MAX = .;
		/* The speculation-mitigation and call site lists. */
		. = ALIGN(4);
		__retpoline_sites = .;
		KEEP(*(.retpoline_sites))
		__retpoline_sites_end = .;
		__return_sites = .;
		KEEP(*(.return_sites))
		__return_sites_end = .;
		__call_sites = .;
		KEEP(*(.call_sites))
		__call_sites_end = .;
		__ibt_endbr_seal = .;
		KEEP(*(.ibt_endbr_seal))
		__ibt_endbr_seal_end = .;

		/* Initcalls: early, then levels 0 to 7 (each level's
		 * synchronous group, and the rootfs group of level 5, after
		 * it), then the console initcalls. */
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init)) KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(PAGE_SIZE);
		__init_end = .;
	} :init


	. = ALIGN(PAGE_SIZE);
	.bss (NOLOAD) : AT_PHYS(.bss) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.[!.]*)
		*(COMMON)
		/* The unwinder's index, filled at boot. */
		. = ALIGN(4);
		orc_lookup = .;
		. += LOOKUP_ENTRIES(_etext - _stext) * 4;
		orc_lookup_end = .;
		. = ALIGN(PAGE_SIZE);
		__bss_stop = .;
	} :bss

	.brk (NOLOAD) : AT_PHYS(.brk) {
		__brk_base = .;
		. += 64 * 1024;
		*(.bss..brk)
		__brk_limit = .;
	} :bss

	/*
	 * The per-CPU load image: the boot processor's own copy until
	 * setup_per_cpu_areas gives it an area. It lies above everything else in the image, so that
	 * every per-CPU area allocated later sits below it and every offset in
	 * __per_cpu_offset (and so every kernel GS base) is a negative number,
	 * which the entry code tells apart from a user's GS base.
	 */
	. = ALIGN(PAGE_SIZE);
	/*
	 * An image that defines __layout_percpu_across_pmd (the test image)
	 * starts the per-CPU load image one page below a 2 MiB boundary: its
	 * end then always lies in a large page beyond the brk area's, and
	 * every boot of that image shows that the early mappings reach the
	 * image's real end, not just the brk area's.
	 */
	. = DEFINED(__layout_percpu_across_pmd) ? . + ((PMD_SIZE - PAGE_SIZE - .) & (PMD_SIZE - 1)) : .;
	.data..percpu : AT_PHYS(.data..percpu) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..page_aligned)
		*(.data..percpu..shared_aligned)
		*(.data..percpu..read_mostly)
		*(.data..percpu)
		. = ALIGN(PAGE_SIZE);
		__per_cpu_end = .;
	} :percpu

	_end = .;

#ifdef KORVU_UNWIND_INPUTS
	/* The links before the last keep the compiler's call-frame
	 * information and the unwind hints, unloaded, for the orc tool. */
	.eh_frame 0 (INFO) : { *(.eh_frame) }
	.orc_hints 0 (INFO) : { KEEP(*(.orc_hints)) }
#endif

	/DISCARD/ : {
#ifndef KORVU_UNWIND_INPUTS
		*(.eh_frame)
		*(.orc_hints)
#endif
		*(.comment)
		*(.note.GNU-stack)
		*(.note.gnu.property)
	}
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported in the kernel")
/* The control page of a kexec image holds the relocation code in its
 * first half. */
ASSERT(relocate_kernel_end - relocate_kernel <= 2048, "relocate_kernel bigger than half a page")
ASSERT(_end - _text <= KERNEL_IMAGE_SIZE, "kernel image bigger than KERNEL_IMAGE_SIZE")
