// The crash-dump core: the hand-over to a loaded crash kernel, the
// per-processor register notes written at crash time, the vmcoreinfo note
// that tells a dump tool how this kernel is laid out, and the ELF core
// header builder with its range exclusion.
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/kallsyms_table.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/crash_core.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/kexec.h>
#include <korvu/list.h>
#include <korvu/memory.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/page-flags.h>
#include <korvu/nodemask.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/utsname.h>
#include <korvu/vmalloc.h>

#include <uapi/korvu/elf.h>
#include <uapi/korvu/elfcore.h>

extern "C" {

note_buf_t *crash_notes;

unsigned char *vmcoreinfo_data;
size_t vmcoreinfo_size;
u32 *vmcoreinfo_note;
/* A copy of the text inside the loaded crash image, used at crash time. */
static unsigned char *vmcoreinfo_data_safecopy;


int __init crash_notes_memory_init(void)
{
	crash_notes = (note_buf_t *)__alloc_percpu(sizeof(note_buf_t), 512);
	if (!crash_notes) {
		pr_warn("crash_core: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(crash_notes_memory_init);

/* ---- ELF notes ---- */

u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	struct elf_note_header {
		u32 n_namesz, n_descsz, n_type;
	} note;

	note.n_namesz = (u32)strlen(name) + 1;
	note.n_descsz = (u32)data_len;
	note.n_type = type;
	memcpy(buf, &note, sizeof(note));
	buf += sizeof(note) / 4;
	memcpy(buf, name, note.n_namesz);
	buf += DIV_ROUND_UP(note.n_namesz, 4);
	memcpy(buf, data, data_len);
	buf += DIV_ROUND_UP(data_len, 4);
	return buf;
}

void final_note(u32 *buf) { memset(buf, 0, 12); }

/* ---- vmcoreinfo ---- */

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[VMCOREINFO_LINE_MAX];
	va_list args;
	size_t r;

	va_start(args, fmt);
	r = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	r = min(r, (size_t)VMCOREINFO_BYTES - vmcoreinfo_size);
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
	vmcoreinfo_size += r;
	WARN_ONCE(vmcoreinfo_size == VMCOREINFO_BYTES, "vmcoreinfo data exceeds allocated size, truncating");
}

static void update_vmcoreinfo_note(void)
{
	u32 *buf = vmcoreinfo_note;

	if (!vmcoreinfo_size)
		return;
	buf = append_elf_note(buf, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

void crash_update_vmcoreinfo_safecopy(void *ptr)
{
	if (ptr)
		memcpy(ptr, vmcoreinfo_data, vmcoreinfo_size);
	vmcoreinfo_data_safecopy = (unsigned char *)ptr;
}

void crash_save_vmcoreinfo(void)
{
	if (!vmcoreinfo_note)
		return;
	/* The copy in the crash region is the one a stray write could not
	 * reach. */
	if (vmcoreinfo_data_safecopy)
		vmcoreinfo_data = vmcoreinfo_data_safecopy;
	vmcoreinfo_append_str("CRASHTIME=%lld\n", (long long)ktime_get_real_seconds());
	update_vmcoreinfo_note();
}

phys_addr_t paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }

#define VMCOREINFO_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_SYMBOL_ARRAY(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)name)
#define VMCOREINFO_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_STRUCT_SIZE(name) \
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(struct name))
#define VMCOREINFO_OFFSET(name, field) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)offsetof(struct name, field))
#define VMCOREINFO_LENGTH(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))
#define VMCOREINFO_NUMBER(name) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))

/* The image's build identifier from its GNU build-id note; zeros when the
 * image was linked without one. */
static void image_build_id(u8 id[20])
{
	const char *p = __start_notes;

	memset(id, 0, 20);
	while (p + 12 <= __stop_notes) {
		u32 namesz, descsz, type;
		size_t len;

		memcpy(&namesz, p, 4);
		memcpy(&descsz, p + 4, 4);
		memcpy(&type, p + 8, 4);
		len = 12 + ALIGN((size_t)namesz, 4) + ALIGN((size_t)descsz, 4);
		if (type == 3 && namesz == 4 && !memcmp(p + 12, "GNU", 4) && p + len <= __stop_notes) {
			memcpy(id, p + 16, descsz < 20 ? descsz : 20);
			return;
		}
		if (!namesz && !descsz)
			return;
		p += len;
	}
}

int __init crash_save_vmcoreinfo_init(void)
{
	u8 build_id[20];

	vmcoreinfo_data = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	if (!vmcoreinfo_data) {
		pr_warn("Memory allocation for vmcoreinfo_data failed\n");
		return -ENOMEM;
	}
	vmcoreinfo_note = (u32 *)alloc_pages_exact(VMCOREINFO_NOTE_SIZE, GFP_KERNEL | __GFP_ZERO);
	if (!vmcoreinfo_note) {
		free_pages((unsigned long)vmcoreinfo_data, 0);
		vmcoreinfo_data = nullptr;
		pr_warn("Memory allocation for vmcoreinfo_note failed\n");
		return -ENOMEM;
	}

	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	image_build_id(build_id);
	vmcoreinfo_append_str("BUILD-ID=%20phN\n", build_id);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
	VMCOREINFO_SYMBOL(init_uts_ns);
	VMCOREINFO_OFFSET(uts_namespace, name);
	vmcoreinfo_append_str("SYMBOL(node_online_map)=%lx\n", (unsigned long)&node_states[N_ONLINE]);
	vmcoreinfo_append_str("SYMBOL(swapper_pg_dir)=%lx\n", (unsigned long)init_top_pgt);
	VMCOREINFO_SYMBOL_ARRAY(_stext);
	vmcoreinfo_append_str("NUMBER(VMALLOC_START)=0x%lx\n", (unsigned long)VMALLOC_START);
	vmcoreinfo_append_str("SYMBOL(vmemmap)=%lx\n", vmemmap_base);
	VMCOREINFO_SYMBOL_ARRAY(mem_section);
	VMCOREINFO_LENGTH(mem_section, pgtable_l5_enabled() ? 131072 : 2048);
	VMCOREINFO_STRUCT_SIZE(mem_section);
	VMCOREINFO_OFFSET(mem_section, section_mem_map);
	vmcoreinfo_append_str("NUMBER(SECTION_SIZE_BITS)=%d\n", 27);
	vmcoreinfo_append_str("NUMBER(MAX_PHYSMEM_BITS)=%d\n", pgtable_l5_enabled() ? 52 : 46);
	VMCOREINFO_STRUCT_SIZE(page);
	VMCOREINFO_STRUCT_SIZE(pglist_data);
	VMCOREINFO_STRUCT_SIZE(zone);
	VMCOREINFO_STRUCT_SIZE(free_area);
	VMCOREINFO_STRUCT_SIZE(list_head);
	VMCOREINFO_SIZE(nodemask_t);
	VMCOREINFO_OFFSET(page, flags);
	VMCOREINFO_OFFSET(page, _refcount);
	VMCOREINFO_OFFSET(page, mapping);
	VMCOREINFO_OFFSET(page, lru);
	VMCOREINFO_OFFSET(page, _mapcount);
	/* The member is private_ here: C++ reserves the plain word. */
	vmcoreinfo_append_str("OFFSET(page.private)=%lu\n", (unsigned long)offsetof(struct page, private_));
	VMCOREINFO_OFFSET(page, compound_head);
	VMCOREINFO_OFFSET(pglist_data, node_zones);
	VMCOREINFO_OFFSET(pglist_data, nr_zones);
	VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
	VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
	VMCOREINFO_OFFSET(pglist_data, node_id);
	VMCOREINFO_OFFSET(zone, free_area);
	VMCOREINFO_OFFSET(zone, vm_stat);
	VMCOREINFO_OFFSET(zone, spanned_pages);
	VMCOREINFO_OFFSET(free_area, free_list);
	VMCOREINFO_OFFSET(list_head, next);
	VMCOREINFO_OFFSET(list_head, prev);
	VMCOREINFO_LENGTH(zone.free_area, ARRAY_SIZE(((struct zone *)nullptr)->free_area));
	log_buf_vmcoreinfo_setup();
	VMCOREINFO_LENGTH(free_area.free_list, ARRAY_SIZE(((struct free_area *)nullptr)->free_list));
	VMCOREINFO_NUMBER(NR_FREE_PAGES);
	VMCOREINFO_NUMBER(PG_lru);
	VMCOREINFO_NUMBER(PG_private);
	VMCOREINFO_NUMBER(PG_swapcache);
	VMCOREINFO_NUMBER(PG_swapbacked);
	/* A page type sits in the top byte of the mapcount word. */
	vmcoreinfo_append_str("NUMBER(PAGE_SLAB_MAPCOUNT_VALUE)=%d\n", (int)((u32)PGTY_slab << 24));
	VMCOREINFO_NUMBER(PG_hwpoison);
	vmcoreinfo_append_str("NUMBER(PG_head_mask)=%ld\n", 1L << PG_head);
	vmcoreinfo_append_str("NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=%d\n", (int)((u32)PGTY_buddy << 24));
	vmcoreinfo_append_str("NUMBER(PAGE_HUGETLB_MAPCOUNT_VALUE)=%d\n", (int)((u32)PGTY_hugetlb << 24));
	vmcoreinfo_append_str("NUMBER(PAGE_OFFLINE_MAPCOUNT_VALUE)=%d\n", (int)((u32)PGTY_offline << 24));
	VMCOREINFO_SYMBOL(kallsyms_names);
	VMCOREINFO_SYMBOL(kallsyms_num_syms);
	VMCOREINFO_SYMBOL(kallsyms_token_table);
	VMCOREINFO_SYMBOL(kallsyms_token_index);
	VMCOREINFO_SYMBOL(kallsyms_offsets);
	VMCOREINFO_SYMBOL(kallsyms_relative_base);
	arch_crash_save_vmcoreinfo();
	update_vmcoreinfo_note();
	return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

int kimage_crash_copy_vmcoreinfo(struct kimage *image)
{
	struct page *vmcoreinfo_page;
	void *safecopy;

	if (image->type != KEXEC_TYPE_CRASH)
		return 0;
	/* A control page lies in the crash region, which is protected while
	 * the image is loaded. */
	vmcoreinfo_page = kimage_alloc_control_pages(image, 0);
	if (!vmcoreinfo_page) {
		pr_warn("crash_core: Could not allocate vmcoreinfo buffer\n");
		return -ENOMEM;
	}
	safecopy = vmap(&vmcoreinfo_page, 1, VM_VMAP, PAGE_KERNEL);
	if (!safecopy) {
		pr_warn("crash_core: Could not vmap vmcoreinfo buffer\n");
		return -ENOMEM;
	}
	image->vmcoreinfo_data_copy = safecopy;
	crash_update_vmcoreinfo_safecopy(safecopy);
	return 0;
}

/* ---- the hand-over ---- */

bool kexec_crash_loaded(void) { return !!kexec_crash_image; }

int kexec_should_crash(struct task_struct *p)
{
	/* The notifiers run first: the panic starts the crash kernel. */
	if (crash_kexec_post_notifiers)
		return 0;
	if (in_interrupt() || !p->pid || p->tgid == 1 || panic_on_oops)
		return 1;
	return 0;
}

void __crash_kexec(struct pt_regs *regs)
{
	if (!kexec_trylock())
		return;
	if (kexec_crash_image) {
		struct pt_regs fixed_regs;

		crash_setup_regs(&fixed_regs, regs);
		crash_save_vmcoreinfo();
		machine_crash_shutdown(&fixed_regs);
		machine_kexec(kexec_crash_image);
	}
	kexec_unlock();
}

void crash_kexec(struct pt_regs *regs)
{
	/* Only the first processor to get here goes on. */
	if (panic_try_start()) {
		__crash_kexec(regs);
		panic_reset();
	}
}

void crash_save_cpu(struct pt_regs *regs, int cpu)
{
	struct elf_prstatus prstatus;
	u32 *buf;

	if (cpu < 0 || cpu >= (int)nr_cpu_ids || !crash_notes)
		return;
	buf = (u32 *)per_cpu_ptr(crash_notes, cpu);
	if (!buf)
		return;
	memset(&prstatus, 0, sizeof(prstatus));
	prstatus.pr_pid = current->pid;
	memcpy(prstatus.pr_reg, regs, sizeof(*regs));
	arch_crash_save_segments(&prstatus);
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
	final_note(buf);
}

/* ---- the ELF core header ---- */

int crash_exclude_mem_range(struct crash_mem *mem, unsigned long long mstart, unsigned long long mend)
{
	for (unsigned int i = 0; i < mem->nr_ranges;) {
		unsigned long long start = mem->ranges[i].start, end = mem->ranges[i].end;

		if (mstart > end) {
			i++;
			continue;
		}
		if (mend < start)
			break;
		if (mstart <= start && mend >= end) {
			memmove(&mem->ranges[i], &mem->ranges[i + 1], (mem->nr_ranges - i - 1) * sizeof(mem->ranges[0]));
			mem->nr_ranges--;
			continue;
		}
		if (mstart > start && mend < end) {
			if (mem->nr_ranges >= mem->max_nr_ranges)
				return -ENOMEM;
			memmove(&mem->ranges[i + 2], &mem->ranges[i + 1], (mem->nr_ranges - i - 1) * sizeof(mem->ranges[0]));
			mem->ranges[i].end = mstart - 1;
			mem->ranges[i + 1].start = mend + 1;
			mem->ranges[i + 1].end = end;
			mem->nr_ranges++;
			i += 2;
			continue;
		}
		if (start < mstart)
			mem->ranges[i].end = mstart - 1;
		else
			mem->ranges[i].start = mend + 1;
		i++;
	}
	return 0;
}

int crash_prepare_elf64_headers(struct crash_mem *mem, int need_kernel_map, void **addr, unsigned long *sz)
{
	unsigned int nr_cpus = cpumask_weight(cpu_possible_mask);
	unsigned long elf_sz = ALIGN(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * (nr_cpus + mem->nr_ranges + 2),
				     PAGE_SIZE);
	/* Small headers come from the slab allocator, large ones from
	 * vmalloc; either way the caller frees with kvfree. */
	char *buf = (char *)kvzalloc(elf_sz, GFP_KERNEL);
	Elf64_Ehdr *ehdr;
	Elf64_Phdr *phdr;
	unsigned int cpu;

	if (!buf)
		return -ENOMEM;
	ehdr = (Elf64_Ehdr *)buf;
	phdr = (Elf64_Phdr *)(ehdr + 1);
	memcpy(ehdr->e_ident, ELFMAG, SELFMAG);
	ehdr->e_ident[EI_CLASS] = ELFCLASS64;
	ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
	ehdr->e_ident[EI_VERSION] = EV_CURRENT;
	ehdr->e_ident[EI_OSABI] = 0;
	ehdr->e_type = ET_CORE;
	ehdr->e_machine = EM_X86_64;
	ehdr->e_version = EV_CURRENT;
	ehdr->e_phoff = sizeof(Elf64_Ehdr);
	ehdr->e_ehsize = sizeof(Elf64_Ehdr);
	ehdr->e_phentsize = sizeof(Elf64_Phdr);

	for_each_possible_cpu(cpu) {
		phdr->p_type = PT_NOTE;
		phdr->p_offset = phdr->p_paddr = per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, cpu));
		phdr->p_filesz = phdr->p_memsz = sizeof(note_buf_t);
		phdr++;
		ehdr->e_phnum++;
	}
	phdr->p_type = PT_NOTE;
	phdr->p_offset = phdr->p_paddr = paddr_vmcoreinfo_note();
	phdr->p_filesz = phdr->p_memsz = VMCOREINFO_NOTE_SIZE;
	phdr++;
	ehdr->e_phnum++;

	if (need_kernel_map) {
		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_vaddr = (unsigned long)_text;
		phdr->p_filesz = phdr->p_memsz = _end - _text;
		phdr->p_offset = phdr->p_paddr = __pa(_text);
		phdr++;
		ehdr->e_phnum++;
	}
	for (unsigned int i = 0; i < mem->nr_ranges; i++) {
		unsigned long long mstart = mem->ranges[i].start, mend = mem->ranges[i].end;

		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_offset = mstart;
		phdr->p_paddr = mstart;
		phdr->p_vaddr = (unsigned long)__va(mstart);
		phdr->p_filesz = phdr->p_memsz = mend - mstart + 1;
		phdr->p_align = 0;
		ehdr->e_phnum++;
		if (kexec_file_dbg_print)
			pr_info("crash_core: Crash PT_LOAD ELF header. phdr=%p vaddr=0x%llx, paddr=0x%llx, sz=0x%llx e_phnum=%d p_offset=0x%llx\n",
				phdr, (unsigned long long)phdr->p_vaddr, (unsigned long long)phdr->p_paddr,
				(unsigned long long)phdr->p_filesz, ehdr->e_phnum, (unsigned long long)phdr->p_offset);
		phdr++;
	}
	*addr = buf;
	*sz = elf_sz;
	return 0;
}

/* ---- hot-plug updates of a loaded dump header ---- */

/* Serialises the hot-plug handlers and the support query; taken before
 * __kexec_lock, which is only ever tried. */
static DEFINE_MUTEX(__crash_hotplug_lock);

int crash_check_hotplug_support(void)
{
	int rc = 0;

	Guard<struct mutex> g(&__crash_hotplug_lock);
	if (!kexec_trylock()) {
		pr_info("crash hp: kexec_trylock() failed, kdump image may be inaccurate\n");
		return 0;
	}
	if (kexec_crash_image)
		rc = kexec_crash_image->hotplug_support;
	kexec_unlock();
	return rc;
}

/* The header segment is the last one whose destination starts with the
 * ELF magic; -1 when there is none. */
static int find_elfcorehdr_segment(struct kimage *image)
{
	int found = -1;

	for (unsigned long i = 0; i < image->nr_segments; i++) {
		const unsigned char *page = (const unsigned char *)__va(image->segment[i].mem);

		if (!memcmp(page, ELFMAG, SELFMAG))
			found = (int)i;
	}
	return found;
}

void crash_handle_hotplug_event(unsigned int hp_action, unsigned int cpu, void *arg)
{
	struct kimage *image;

	Guard<struct mutex> g(&__crash_hotplug_lock);
	if (!kexec_trylock()) {
		pr_info("crash hp: kexec_trylock() failed, kdump image may be inaccurate\n");
		return;
	}
	image = kexec_crash_image;
	if (!image || !image->hotplug_support)
		goto out;
	if (hp_action == KEXEC_CRASH_HP_ADD_CPU || hp_action == KEXEC_CRASH_HP_REMOVE_CPU)
		pr_debug("crash hp: hp_action %u, cpu %u\n", hp_action, cpu);
	else
		pr_debug("crash hp: hp_action %u\n", hp_action);
	if (image->elfcorehdr_index < 0) {
		image->elfcorehdr_index = find_elfcorehdr_segment(image);
		if (image->elfcorehdr_index < 0) {
			pr_err("crash hp: unable to locate elfcorehdr segment");
			goto out;
		}
	}
	arch_kexec_unprotect_crashkres();
	image->hp_action = (int)hp_action;
	arch_crash_handle_hotplug_event(image, arg);
	image->elfcorehdr_updated = true;
	image->hp_action = KEXEC_CRASH_HP_NONE;
	arch_kexec_protect_crashkres();
out:
	kexec_unlock();
}

/* Hot-plug never fails on account of the dump header. */
int crash_cpuhp_online(unsigned int cpu)
{
	crash_handle_hotplug_event(KEXEC_CRASH_HP_ADD_CPU, cpu, nullptr);
	return 0;
}

int crash_cpuhp_offline(unsigned int cpu)
{
	crash_handle_hotplug_event(KEXEC_CRASH_HP_REMOVE_CPU, cpu, nullptr);
	return 0;
}

int crash_memhp_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	if (action == MEM_ONLINE)
		crash_handle_hotplug_event(KEXEC_CRASH_HP_ADD_MEMORY, ~0U, data);
	else if (action == MEM_OFFLINE)
		crash_handle_hotplug_event(KEXEC_CRASH_HP_REMOVE_MEMORY, ~0U, data);
	return NOTIFY_OK;
}

static struct notifier_block crash_memhp_nb = {
	.notifier_call = crash_memhp_notifier,
	.priority = 0,
};

int __init crash_hotplug_init(void)
{
	register_memory_notifier(&crash_memhp_nb);
	return cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "crash/cpuhp", crash_cpuhp_online,
					 crash_cpuhp_offline);
}
subsys_initcall(crash_hotplug_init);

} // extern "C"
