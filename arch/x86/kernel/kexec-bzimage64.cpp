// The file load's one image format: an x86 compressed kernel image with
// the boot protocol's setup header, started at its 64-bit entry. The
// loader checks the header, places the purgatory, the boot parameters
// (with the command line and setup data), the kernel and the initial RAM
// disk, fills the boot parameters as a boot loader would, and points the
// purgatory's register block at the kernel's 64-bit entry.
//
// This kernel starts through the PVH entry and never uses EFI runtime
// services, so it has neither an EFI memory map nor EFI tables to hand on;
// the EFI steps of a load find nothing to copy.
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/kexec-bzimage64.h>
#include <arch/page.h>
#include <arch/setup.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kexec.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec-bzImage64: " fmt

namespace {

constexpr unsigned long MIN_PURGATORY_ADDR = 0x3000;
constexpr unsigned long MIN_BOOTPARAM_ADDR = 0x3000;
constexpr unsigned long MIN_KERNEL_LOAD_ADDR = 0x100000;
constexpr unsigned long MIN_INITRD_LOAD_ADDR = 0x1000000;
constexpr u32 BZIMAGE_MAGIC = 0x53726448; /* "HdrS" */
constexpr u16 BOOT_FLAG = 0xAA55;
constexpr u16 MIN_PROTOCOL = 0x020C;
constexpr u8 LOADED_HIGH = 1 << 0;
constexpr u16 XLF_KERNEL_64 = 1 << 0;
constexpr u16 XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1;
constexpr u16 XLF_5LEVEL = 1 << 5;
/* The kernel's 64-bit entry, from the start of its protected-mode part. */
constexpr unsigned long ENTRY64_OFFSET = 0x200;
constexpr u8 LOADER_TYPE_KEXEC = 0xD0;
constexpr unsigned int RNG_SEED_LENGTH = 32;
constexpr unsigned long ONE_MB = 0x100000;

const struct setup_header *image_header(const char *buf)
{
	return (const struct setup_header *)(buf + offsetof(struct boot_params, hdr));
}

/* Where the loaded buffer's parts lie. */
struct params_layout {
	unsigned long cmdline;	       /* the command line */
	unsigned long efi_map;	       /* the EFI runtime memory map */
	unsigned long efi_map_sz;
	unsigned long efi_setup_data;  /* setup_data + efi_setup_data */
	unsigned long rng_seed;	       /* setup_data + the seed */
	unsigned long size;
};

struct params_layout layout_params(unsigned long cmdline_len)
{
	struct params_layout l = {};

	l.cmdline = sizeof(struct boot_params);
	l.efi_map = ALIGN(l.cmdline + cmdline_len + MAX_ELFCOREHDR_STR_LEN, 16);
	l.efi_map_sz = 0;
	l.efi_setup_data = l.efi_map + ALIGN(l.efi_map_sz, 16);
	l.rng_seed = l.efi_setup_data + sizeof(struct setup_data) + sizeof(struct efi_setup_data);
	l.size = l.rng_seed + sizeof(struct setup_data) + RNG_SEED_LENGTH;
	return l;
}

void setup_initrd(struct boot_params *params, unsigned long initrd_load_addr, unsigned long initrd_len)
{
	params->hdr.ramdisk_image = initrd_load_addr & 0xffffffffUL;
	params->hdr.ramdisk_size = initrd_len & 0xffffffffUL;
	params->ext_ramdisk_image = initrd_load_addr >> 32;
	params->ext_ramdisk_size = initrd_len >> 32;
}

/* A crash kernel's line starts with where its dump header lies; the
 * whole line ends in a NUL whatever the caller's last byte was. */
void setup_cmdline(struct kimage *image, struct boot_params *params, unsigned long bootparams_load_addr,
		   unsigned long cmdline_offset, const char *cmdline, unsigned long cmdline_len)
{
	char *cmdline_ptr = (char *)params + cmdline_offset;
	unsigned long cmdline_ptr_phys = bootparams_load_addr + cmdline_offset, len = 0;

	if (image->type == KEXEC_TYPE_CRASH)
		len = (unsigned long)sprintf(cmdline_ptr, "elfcorehdr=0x%lx ", image->elf_load_addr);
	if (cmdline_len)
		memcpy(cmdline_ptr + len, cmdline, cmdline_len);
	cmdline_len += len;
	cmdline_ptr[cmdline_len ? cmdline_len - 1 : 0] = '\0';
	kexec_dprintk("Final command line is: %s\n", cmdline_ptr);
	params->hdr.cmd_line_ptr = cmdline_ptr_phys & 0xffffffffUL;
	if (cmdline_ptr_phys >> 32)
		params->ext_cmd_line_ptr = cmdline_ptr_phys >> 32;
}

void setup_e820_entries(struct boot_params *params)
{
	unsigned int nr = min(e820_table_kexec->nr_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);

	for (unsigned int i = 0; i < nr; i++) {
		params->e820_table[i].addr = e820_table_kexec->entries[i].addr;
		params->e820_table[i].size = e820_table_kexec->entries[i].size;
		params->e820_table[i].type = e820_table_kexec->entries[i].type;
	}
	params->e820_entries = (u8)nr;
}

void setup_rng_seed(struct boot_params *params, unsigned long params_load_addr, unsigned long offset)
{
	auto *sd = (struct setup_data *)((char *)params + offset);

	if (!rng_is_initialized())
		return;
	sd->type = SETUP_RNG_SEED;
	sd->len = RNG_SEED_LENGTH;
	get_random_bytes(sd->data, RNG_SEED_LENGTH);
	sd->next = params->hdr.setup_data;
	params->hdr.setup_data = params_load_addr + offset;
}

int setup_boot_parameters(struct kimage *image, struct boot_params *params, unsigned long params_load_addr,
			  const struct params_layout &l)
{
	int ret = 0;

	params->hdr.hardware_subarch = boot_params.hdr.hardware_subarch;
	params->screen_info = screen_info;
	params->screen_info.ext_mem_k = 0;
	params->alt_mem_k = 0;
	params->acpi_rsdp_addr = boot_params.acpi_rsdp_addr;
	memset(params->apm_bios_info, 0, sizeof(params->apm_bios_info));
	memset(params->hd0_info, 0, sizeof(params->hd0_info));
	memset(params->hd1_info, 0, sizeof(params->hd1_info));

	if (image->type == KEXEC_TYPE_CRASH) {
		ret = crash_setup_memmap_entries(image, params);
		if (ret)
			return ret;
	} else {
		setup_e820_entries(params);
	}
	kexec_dprintk("E820 memmap:\n");
	for (unsigned int i = 0; i < params->e820_entries; i++) {
		const struct boot_e820_entry *e = &params->e820_table[i];
		unsigned long long end = e->addr + e->size - 1;

		kexec_dprintk("%016llx-%016llx (%d)\n", (unsigned long long)e->addr, end, (int)e->type);
		if (e->type != E820_TYPE_RAM || e->addr > ONE_MB || end <= ONE_MB)
			continue;
		unsigned long long mem_k = (end >> 10) - (ONE_MB >> 10);

		params->screen_info.ext_mem_k = (u16)min(mem_k, 0xfc00ULL);
		params->alt_mem_k = (u32)min(mem_k, 0xffffffffULL);
	}
	/* No EFI tables to fall back on for the ACPI root pointer, and no
	 * EFI state to hand on (see the top of the file). */
	setup_rng_seed(params, params_load_addr, l.rng_seed);
	memcpy(params->eddbuf, boot_params.eddbuf, sizeof(params->eddbuf));
	params->eddbuf_entries = boot_params.eddbuf_entries;
	memcpy(params->edd_mbr_sig_buffer, boot_params.edd_mbr_sig_buffer, sizeof(params->edd_mbr_sig_buffer));
	return 0;
}

} // namespace

extern "C" {

const struct kexec_file_ops kexec_bzImage64_ops = {
	.probe = bzImage64_probe,
	.load = bzImage64_load,
	.cleanup = bzImage64_cleanup,
	.verify_sig = kexec_kernel_verify_pe_sig,
};

const struct kexec_file_ops *const kexec_file_loaders[] = {&kexec_bzImage64_ops, nullptr};

int bzImage64_probe(const char *buf, unsigned long len)
{
	const struct setup_header *header;

	if (len < 2 * 512) {
		pr_err("File is too short to be a bzImage\n");
		return -ENOEXEC;
	}
	header = image_header(buf);
	if (header->header != BZIMAGE_MAGIC) {
		pr_err("Not a bzImage\n");
		return -ENOEXEC;
	}
	if (header->boot_flag != BOOT_FLAG) {
		pr_err("No x86 boot sector present\n");
		return -ENOEXEC;
	}
	if (header->version < MIN_PROTOCOL) {
		pr_err("Must be at least protocol version 2.12\n");
		return -ENOEXEC;
	}
	if (!(header->loadflags & LOADED_HIGH)) {
		pr_err("zImage not a bzImage\n");
		return -ENOEXEC;
	}
	if (!(header->xloadflags & XLF_KERNEL_64)) {
		pr_err("Not a bzImage64. XLF_KERNEL_64 is not set.\n");
		return -ENOEXEC;
	}
	if (!(header->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G)) {
		pr_err("XLF_CAN_BE_LOADED_ABOVE_4G is not set.\n");
		return -ENOEXEC;
	}
	/* 32-bit EFI runtime services would be refused here: this kernel
	 * runs without EFI. */
	if (!(header->xloadflags & XLF_5LEVEL) && pgtable_l5_enabled()) {
		pr_err("bzImage cannot handle 5-level paging mode.\n");
		return -ENOEXEC;
	}
	pr_debug("It's a relocatable bzImage64\n");
	return 0;
}

void *bzImage64_load(struct kimage *image, char *kernel, unsigned long kernel_len, char *initrd,
		     unsigned long initrd_len, char *cmdline, unsigned long cmdline_len)
{
	const struct setup_header *header = image_header(kernel);
	unsigned long setup_hdr_offset = offsetof(struct boot_params, hdr), setup_header_size;
	unsigned long kern16_size, bootparam_load_addr, kernel_load_addr;
	struct kexec_buf kbuf = {.image = image, .buf_max = ULONG_MAX, .top_down = true};
	struct kexec_buf pbuf = {.image = image, .buf_min = MIN_PURGATORY_ADDR, .buf_max = ULONG_MAX, .top_down = true};
	struct kexec_entry64_regs regs64;
	struct bzimage64_data *ldata;
	struct boot_params *params;
	struct params_layout l;
	unsigned int setup_sects;
	void *stack;
	int ret;

	setup_sects = header->setup_sects ? header->setup_sects : 4;
	kern16_size = (setup_sects + 1) * 512UL;
	if (kern16_size > kernel_len) {
		pr_err("bzImage truncated\n");
		return ERR_PTR(-ENOEXEC);
	}
	if (cmdline_len > header->cmdline_size) {
		pr_err("Kernel command line too long\n");
		return ERR_PTR(-EINVAL);
	}
	if (cmdline_len + MAX_ELFCOREHDR_STR_LEN > header->cmdline_size) {
		pr_err("Appending elfcorehdr=<addr> to command line exceeds maximum allowed length\n");
		return ERR_PTR(-EINVAL);
	}

	if (image->type == KEXEC_TYPE_CRASH) {
		ret = crash_load_segments(image);
		if (ret)
			return ERR_PTR(ret);
	}
	ret = kexec_load_purgatory(image, &pbuf);
	if (ret) {
		pr_err("Loading purgatory failed\n");
		return ERR_PTR(ret);
	}
	kexec_dprintk("Loaded purgatory at 0x%lx\n", pbuf.mem);

	l = layout_params(cmdline_len);
	params = (struct boot_params *)kzalloc(l.size, GFP_KERNEL);
	if (!params)
		return ERR_PTR(-ENOMEM);
	/* The header's own length, from the jump that skips it. */
	setup_header_size = 0x0202 + (unsigned char)kernel[0x0201] - setup_hdr_offset;
	if (WARN_ON(setup_header_size > sizeof(params->hdr)))
		setup_header_size = sizeof(params->hdr);
	memcpy(&params->hdr, kernel + setup_hdr_offset, setup_header_size);

	kbuf.buffer = params;
	kbuf.bufsz = kbuf.memsz = l.size;
	kbuf.buf_align = 16;
	kbuf.buf_min = MIN_BOOTPARAM_ADDR;
	ret = kexec_add_buffer(&kbuf);
	if (ret)
		goto out_free_params;
	bootparam_load_addr = kbuf.mem;
	kexec_dprintk("Loaded boot_param, command line and misc at 0x%lx bufsz=0x%lx memsz=0x%lx\n",
		      bootparam_load_addr, kbuf.bufsz, kbuf.memsz);

	kbuf.buffer = kernel + kern16_size;
	kbuf.bufsz = kernel_len - kern16_size;
	kbuf.memsz = PAGE_ALIGN(header->init_size);
	kbuf.buf_align = header->kernel_alignment;
	kbuf.buf_min = max((unsigned long)header->pref_address, MIN_KERNEL_LOAD_ADDR);
	kbuf.mem = 0;
	ret = kexec_add_buffer(&kbuf);
	if (ret)
		goto out_free_params;
	kernel_load_addr = kbuf.mem;
	kexec_dprintk("Loaded 64bit kernel at 0x%lx bufsz=0x%lx memsz=0x%lx\n", kernel_load_addr, kbuf.bufsz,
		      kbuf.memsz);

	if (initrd) {
		kbuf.buffer = initrd;
		kbuf.bufsz = kbuf.memsz = initrd_len;
		kbuf.buf_align = PAGE_SIZE;
		kbuf.buf_min = MIN_INITRD_LOAD_ADDR;
		kbuf.mem = 0;
		ret = kexec_add_buffer(&kbuf);
		if (ret)
			goto out_free_params;
		kexec_dprintk("Loaded initrd at 0x%lx bufsz=0x%lx memsz=0x%lx\n", kbuf.mem, kbuf.bufsz, kbuf.memsz);
		setup_initrd(params, kbuf.mem, initrd_len);
	}

	setup_cmdline(image, params, bootparam_load_addr, l.cmdline, cmdline, cmdline_len);
	params->hdr.type_of_loader = LOADER_TYPE_KEXEC;
	params->hdr.loadflags = 0;

	ret = kexec_purgatory_get_set_symbol(image, "entry64_regs", &regs64, sizeof(regs64), true);
	if (ret)
		goto out_free_params;
	regs64.rbx = 0; /* the boot processor */
	regs64.rsi = bootparam_load_addr;
	regs64.rip = kernel_load_addr + ENTRY64_OFFSET;
	stack = kexec_purgatory_get_symbol_addr(image, "stack_end");
	if (IS_ERR(stack)) {
		pr_err("Could not find address of symbol stack_end\n");
		ret = -EINVAL;
		goto out_free_params;
	}
	regs64.rsp = (unsigned long)stack;
	ret = kexec_purgatory_get_set_symbol(image, "entry64_regs", &regs64, sizeof(regs64), false);
	if (ret)
		goto out_free_params;

	ret = setup_boot_parameters(image, params, bootparam_load_addr, l);
	if (ret)
		goto out_free_params;

	ldata = (struct bzimage64_data *)kzalloc(sizeof(*ldata), GFP_KERNEL);
	if (!ldata) {
		ret = -ENOMEM;
		goto out_free_params;
	}
	ldata->bootparams_buf = params;
	return ldata;

out_free_params:
	kfree(params);
	return ERR_PTR(ret);
}

int bzImage64_cleanup(void *loader_data)
{
	auto *ldata = (struct bzimage64_data *)loader_data;

	if (!ldata)
		return 0;
	kfree(ldata->bootparams_buf);
	ldata->bootparams_buf = nullptr;
	return 0;
}

} // extern "C"
