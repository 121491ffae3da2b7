/* What the crash-dump code offers the rest of the system. */
#pragma once

#include <korvu/types.h>

struct pt_regs;
struct task_struct;
struct kimage;
struct elf_prstatus;
struct notifier_block;

/* What a hot-plug update of a loaded dump header is handling. */
enum {
	KEXEC_CRASH_HP_NONE = 0,
	KEXEC_CRASH_HP_ADD_CPU = 1,
	KEXEC_CRASH_HP_REMOVE_CPU = 2,
	KEXEC_CRASH_HP_ADD_MEMORY = 3,
	KEXEC_CRASH_HP_REMOVE_MEMORY = 4,
};

/* One processor's saved-register note: an ELF note header, the name
 * "CORE", a process-status record and an empty closing note. */
#define CRASH_NOTE_BYTES 368

typedef u32 note_buf_t[CRASH_NOTE_BYTES / 4];

/* The vmcoreinfo text, its note (two note headers, the name and the
 * text) and the longest line appended at once. */
#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_NAME "VMCOREINFO"
#define VMCOREINFO_NOTE_SIZE (12 * 2 + 12 + VMCOREINFO_BYTES)
#define VMCOREINFO_LINE_MAX 80

/* Physical ranges (inclusive), ascending. */
struct crash_mem {
	unsigned int max_nr_ranges;
	unsigned int nr_ranges;
	struct {
		u64 start;
		u64 end;
	} ranges[];
};

extern "C" {
extern note_buf_t *crash_notes; /* per CPU; null until set up */
extern unsigned char *vmcoreinfo_data;
extern size_t vmcoreinfo_size;
extern u32 *vmcoreinfo_note;

int crash_check_hotplug_support(void);
void crash_handle_hotplug_event(unsigned int hp_action, unsigned int cpu, void *arg);
void arch_crash_handle_hotplug_event(struct kimage *image, void *arg);
int crash_cpuhp_online(unsigned int cpu);
int crash_cpuhp_offline(unsigned int cpu);
int crash_memhp_notifier(struct notifier_block *nb, unsigned long action, void *data);
int crash_hotplug_init(void);
/* Start-up: the per-processor notes and the vmcoreinfo text and note. */
int crash_notes_memory_init(void);
int crash_save_vmcoreinfo_init(void);

u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len);
void final_note(u32 *buf);
__attribute__((format(printf, 1, 2))) void vmcoreinfo_append_str(const char *fmt, ...);
void crash_save_vmcoreinfo(void);
void log_buf_vmcoreinfo_setup(void);
void crash_update_vmcoreinfo_safecopy(void *ptr);
phys_addr_t paddr_vmcoreinfo_note(void);
void arch_crash_save_vmcoreinfo(void);

bool kexec_crash_loaded(void);
int kexec_should_crash(struct task_struct *p);
void crash_kexec(struct pt_regs *regs);
void __crash_kexec(struct pt_regs *regs);
void crash_save_cpu(struct pt_regs *regs, int cpu);
/* The processor's own registers at the call, or a copy of oldregs. */
void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs);
void arch_crash_save_segments(struct elf_prstatus *prstatus);

int crash_exclude_mem_range(struct crash_mem *mem, unsigned long long mstart, unsigned long long mend);
int crash_prepare_elf64_headers(struct crash_mem *mem, int need_kernel_map, void **addr, unsigned long *sz);
}
