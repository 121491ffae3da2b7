// The dump's memory ranges, and the two pieces a file-based crash load
// adds to the crash kernel's boot data: the dump header segment and the
// crash kernel's own memory map.
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/kexec-bzimage64.h>
#include <arch/reboot.h>
#include <korvu/crash_core.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>

#include <uapi/korvu/elfcore.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec: " fmt

/* The first megabyte, never part of the dump ranges. */
#define DUMP_LOW_END 0xfffffULL

extern "C" {

/* Program headers of the largest header hot-plug can give: two, 8,192
 * processors and 8,192 memory ranges. */
unsigned int arch_crash_get_elfcorehdr_size(void) { return (2 + 8192 + 8192) * sizeof(Elf64_Phdr); }

int get_nr_ram_ranges_callback(struct resource *res, void *arg)
{
	(*(unsigned int *)arg)++;
	return 0;
}

int prepare_elf64_ram_headers_callback(struct resource *res, void *arg)
{
	auto *cmem = (struct crash_mem *)arg;

	if (cmem->nr_ranges < cmem->max_nr_ranges) {
		cmem->ranges[cmem->nr_ranges].start = res->start;
		cmem->ranges[cmem->nr_ranges].end = res->end;
		cmem->nr_ranges++;
	}
	return 0;
}

int prepare_elf_headers(void **addr, unsigned long *sz, unsigned long *nr_mem_ranges)
{
	unsigned int nr_ranges = 0;
	struct crash_mem *cmem;
	int ret;

	walk_system_ram_res(0, -1, &nr_ranges, get_nr_ram_ranges_callback);
	if (!nr_ranges)
		return -ENOMEM;
	/* Each exclusion may split one range. */
	cmem = (struct crash_mem *)vzalloc(sizeof(*cmem) + sizeof(cmem->ranges[0]) * (nr_ranges + 2));
	if (!cmem)
		return -ENOMEM;
	cmem->max_nr_ranges = nr_ranges + 2;
	walk_system_ram_res(0, -1, cmem, prepare_elf64_ram_headers_callback);
	ret = crash_exclude_mem_range(cmem, 0, DUMP_LOW_END);
	if (!ret)
		ret = crash_exclude_mem_range(cmem, crashk_res.start, crashk_res.end);
	if (!ret && crashk_low_res.end)
		ret = crash_exclude_mem_range(cmem, crashk_low_res.start, crashk_low_res.end);
	if (!ret) {
		*nr_mem_ranges = cmem->nr_ranges;
		ret = crash_prepare_elf64_headers(cmem, 1, addr, sz);
	}
	vfree(cmem);
	return ret;
}

/* ---- the file load's dump header and memory map ---- */

int crash_load_segments(struct kimage *image)
{
	struct kexec_buf kbuf = {.image = image, .buf_min = 0, .buf_max = ULONG_MAX, .top_down = false};
	unsigned long nr_mem_ranges = 0;
	int ret;

	ret = prepare_elf_headers(&kbuf.buffer, &kbuf.bufsz, &nr_mem_ranges);
	if (ret)
		return ret;
	image->elf_headers = kbuf.buffer;
	/* Room for the largest header processor and memory hot-plug can
	 * make, which is written over this one. */
	kbuf.memsz = CRASH_ELFCOREHDR_MEMSZ;
	image->elf_headers_sz = kbuf.memsz;
	image->elfcorehdr_index = (int)image->nr_segments;
	kbuf.buf_align = PAGE_SIZE;
	ret = kexec_add_buffer(&kbuf);
	if (ret)
		return ret;
	image->elf_load_addr = kbuf.mem;
	kexec_dprintk("Loaded ELF headers at 0x%lx bufsz=0x%lx memsz=0x%lx\n", image->elf_load_addr, kbuf.bufsz,
		      kbuf.memsz);
	return 0;
}

} // extern "C"

namespace {

struct memmap_walk {
	struct boot_params *params;
	u32 type;
};

/* Entries past the table's 128 are dropped. */
void add_e820_entry(struct boot_params *params, u64 start, u64 size, u32 type)
{
	unsigned int nr = params->e820_entries;

	if (nr >= E820_MAX_ENTRIES_ZEROPAGE)
		return;
	params->e820_table[nr].addr = start;
	params->e820_table[nr].size = size;
	params->e820_table[nr].type = type;
	params->e820_entries = (u8)(nr + 1);
}

int memmap_entry_callback(struct resource *res, void *arg)
{
	auto *walk = (struct memmap_walk *)arg;

	add_e820_entry(walk->params, res->start, res->end - res->start + 1, walk->type);
	return 0;
}

} // namespace

extern "C" {

int crash_setup_memmap_entries(struct kimage *image, struct boot_params *params)
{
	struct memmap_walk walk = {.params = params, .type = E820_TYPE_RAM};
	struct crash_mem *cmem;
	int ret;

	/* One range: the crash region, less the dump header inside it. */
	cmem = (struct crash_mem *)kzalloc(sizeof(*cmem) + sizeof(cmem->ranges[0]), GFP_KERNEL);
	if (!cmem)
		return -ENOMEM;
	cmem->max_nr_ranges = 1;

	walk_iomem_res_desc(IORES_DESC_NONE, IORES_F_SYSTEM_RAM | IORES_F_BUSY, 0, DUMP_LOW_END, &walk,
			    memmap_entry_callback);
	walk.type = E820_TYPE_ACPI;
	walk_iomem_res_desc(IORES_DESC_ACPI_TABLES, IORES_F_MEM | IORES_F_BUSY, 0, ~0ULL, &walk,
			    memmap_entry_callback);
	walk.type = E820_TYPE_NVS;
	walk_iomem_res_desc(IORES_DESC_ACPI_NV_STORAGE, IORES_F_MEM | IORES_F_BUSY, 0, ~0ULL, &walk,
			    memmap_entry_callback);
	walk.type = E820_TYPE_RESERVED;
	walk_iomem_res_desc(IORES_DESC_RESERVED, IORES_F_MEM, 0, ~0ULL, &walk, memmap_entry_callback);

	if (crashk_low_res.end)
		add_e820_entry(params, crashk_low_res.start, crashk_low_res.end - crashk_low_res.start + 1,
			       E820_TYPE_RAM);

	cmem->ranges[0].start = crashk_res.start;
	cmem->ranges[0].end = crashk_res.end;
	cmem->nr_ranges = 1;
	ret = crash_exclude_mem_range(cmem, image->elf_load_addr, image->elf_load_addr + image->elf_headers_sz - 1);
	if (ret)
		goto out;
	for (unsigned int i = 0; i < cmem->nr_ranges; i++) {
		u64 size = cmem->ranges[i].end - cmem->ranges[i].start + 1;

		if (size >= PAGE_SIZE)
			add_e820_entry(params, cmem->ranges[i].start, size, E820_TYPE_RAM);
	}
out:
	kfree(cmem);
	return ret;
}

} // extern "C"
