// Architecture set-up: the part of start-up that knows the machine.
//
// setup_arch turns the boot parameters into the memory map, reserves what
// must not be handed out, runs the early options, probes the firmware
// tables, builds the direct mapping and sets up NUMA, the initrd and the
// processors' and interrupt controllers' maps. The order is the code's:
// each call relies on the ones before it.
#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/bios_ebda.h>
#include <arch/bootparam.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/e820.h>
#include <arch/hypervisor.h>
#include <arch/io_apic.h>
#include <arch/early_ioremap.h>
#include <arch/numa.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/kaslr.h>
#include <arch/setup.h>
#include <arch/vsyscall.h>
#include <arch/unwind.h>
#include <arch/special_insns.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/jump_label.h>
#include <korvu/static_call.h>
#include <korvu/crash_reserve.h>
#include <korvu/init.h>
#include <korvu/initrd.h>
#include <korvu/ioport.h>
#include <arch/i8253.h>
#include <korvu/jiffies.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "io_delay.h"

extern "C" {

/* The architecture's private copy of the command line, handed to
 * start_kernel; early option handlers may rewrite parts of it. */
static char command_line[COMMAND_LINE_SIZE] __initdata;

int bootloader_type, bootloader_version;
u16 saved_video_mode;
u8 edid_info[0x80];
/* The measurement log a previous kernel handed over. */
u64 ima_kexec_buffer_phys, ima_kexec_buffer_size;
/* The unused part of the brk area, frozen once page tables are built. */
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;
/* The CR4 bits every processor starts with, for the trampoline. */
unsigned long mmu_cr4_features = X86_CR4_PAE;

/* The image in the I/O memory tree. */
static struct resource code_resource = {
	.name = "Kernel code", .flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM};
static struct resource rodata_resource = {
	.name = "Kernel rodata", .flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM};
static struct resource data_resource = {
	.name = "Kernel data", .flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM};
static struct resource bss_resource = {
	.name = "Kernel bss", .flags = IORES_F_BUSY | IORES_F_SYSTEM_RAM};

void *extend_brk(size_t size, size_t align)
{
	size_t mask = align - 1;
	void *ret;

	/* Frozen once the page tables are built; never past the area. */
	if (!_brk_start || (align & mask))
		return nullptr;
	_brk_end = (_brk_end + mask) & ~mask;
	if ((char *)(_brk_end + size) > __brk_limit)
		return nullptr;
	ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}


static u64 __init get_ramdisk_image(void)
{
	u64 ramdisk_image = boot_params.hdr.ramdisk_image;

	ramdisk_image |= (u64)boot_params.ext_ramdisk_image << 32;
	/* The "initrd=" options stand in when the loader gave none. */
	if (ramdisk_image == 0)
		ramdisk_image = phys_initrd_start;
	return ramdisk_image;
}

static u64 __init get_ramdisk_size(void)
{
	u64 ramdisk_size = boot_params.hdr.ramdisk_size;

	ramdisk_size |= (u64)boot_params.ext_ramdisk_size << 32;
	if (ramdisk_size == 0)
		ramdisk_size = phys_initrd_size;
	return ramdisk_size;
}

static bool __init have_initrd(void)
{
	return boot_params.hdr.type_of_loader && get_ramdisk_image() && get_ramdisk_size();
}

/* The image, the first 64 KiB, the initrd and the setup data must not be
 * handed out. */
static void __init early_reserve_memory(void)
{
	memblock_reserve(__pa_symbol(_text), (unsigned long)__brk_base - (unsigned long)_text);
	/* The per-CPU load image lies above the brk area, outside the range
	 * above: it is the boot processor's per-CPU data until
	 * setup_per_cpu_areas gives it an area, and later areas must stay below it, so nothing may be placed
	 * on it. */
	memblock_reserve(__pa_symbol(__per_cpu_load), (unsigned long)_end - (unsigned long)__per_cpu_load);
	/* The BIOS data areas and the real-mode IVT; trimming follows later. */
	memblock_reserve(0, SZ_64K);

	if (have_initrd()) {
		u64 ramdisk_image = get_ramdisk_image();
		u64 ramdisk_end = PAGE_ALIGN(ramdisk_image + get_ramdisk_size());

		memblock_reserve(ramdisk_image, ramdisk_end - ramdisk_image);
	}

	for (u64 pa_data = boot_params.hdr.setup_data; pa_data;) {
		struct setup_data *data = (struct setup_data *)early_memremap(pa_data, sizeof(*data));
		u64 pa_next;

		if (!data) {
			pr_warn("setup: failed to memremap setup_data entry\n");
			return;
		}
		memblock_reserve(pa_data, sizeof(*data) + data->len);
		if (data->type == SETUP_INDIRECT) {
			u32 len = sizeof(*data) + data->len;
			const struct setup_indirect *indirect;

			early_memunmap(data, sizeof(*data));
			data = (struct setup_data *)early_memremap(pa_data, len);
			if (!data) {
				pr_warn("setup: failed to memremap indirect setup_data\n");
				return;
			}
			indirect = (const struct setup_indirect *)data->data;
			if (indirect->type != SETUP_INDIRECT)
				memblock_reserve(indirect->addr, indirect->len);
		}
		pa_next = data->next;
		early_memunmap(data, sizeof(*data));
		pa_data = pa_next;
	}

	reserve_bios_regions();
	/* Until the early graphics quirks: the stolen memory of integrated
	 * graphics chipsets is not reserved. */
}

/* The initrd is reached through the direct map: an image above the mapped
 * range is moved below its end first. */
/* The crash kernel's region, sized against all the memory there is. */
static void __init arch_reserve_crashkernel(void)
{
	unsigned long long crash_base, crash_size, low_size = 0;
	bool high = false;

	if (parse_crashkernel(boot_command_line, memblock_phys_mem_size(), &crash_size, &crash_base, &low_size,
			      &high))
		return;
	reserve_crashkernel_generic(boot_command_line, crash_size, crash_base, low_size, high);
}

static void __init reserve_initrd(void)
{
	u64 ramdisk_image, ramdisk_size, ramdisk_end;

	if (!have_initrd())
		return;
	ramdisk_image = get_ramdisk_image();
	ramdisk_size = get_ramdisk_size();
	ramdisk_end = PAGE_ALIGN(ramdisk_image + ramdisk_size);
	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", ramdisk_image, ramdisk_end - 1);
	/* An image placed by "initrd=" was not known when memory was first
	 * reserved. */
	memblock_reserve(ramdisk_image, ramdisk_end - ramdisk_image);

	if (!pfn_range_is_mapped(PFN_DOWN(ramdisk_image), PFN_DOWN(ramdisk_end))) {
		u64 area_size = PAGE_ALIGN(ramdisk_size);
		u64 relocated = memblock_phys_alloc_range(area_size, PAGE_SIZE, 0,
							  PFN_PHYS(max_pfn_mapped));
		if (!relocated)
			panic("Cannot find place for new RAMDISK of size %lld\n", ramdisk_size);
		pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", relocated,
			relocated + ramdisk_size - 1);
		copy_from_early_mem(__va(relocated), ramdisk_image, ramdisk_size);
		pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
			ramdisk_image, ramdisk_image + ramdisk_size - 1, relocated,
			relocated + ramdisk_size - 1);
		memblock_phys_free(ramdisk_image, ramdisk_end - ramdisk_image);
		ramdisk_image = relocated;
	}
	initrd_start = (unsigned long)__va(ramdisk_image);
	initrd_end = initrd_start + ramdisk_size;
}

/* The setup-data records that carry something for start-up. */
static void __init parse_setup_data(void)
{
	for (u64 pa_data = boot_params.hdr.setup_data; pa_data;) {
		struct setup_data *data = (struct setup_data *)early_memremap(pa_data, sizeof(*data));
		u32 data_len, data_type;
		u64 pa_next;

		if (!data)
			return;
		data_len = data->len + sizeof(struct setup_data);
		data_type = data->type;
		pa_next = data->next;
		early_memunmap(data, sizeof(*data));

		switch (data_type) {
		case SETUP_E820_EXT:
			e820__memory_setup_extended(pa_data, data_len);
			break;
		case SETUP_IMA: {
			u64 *ima = (u64 *)early_memremap(pa_data + sizeof(struct setup_data), 2 * sizeof(u64));

			if (!ima) {
				pr_warn("setup: failed to memremap ima_setup_data entry\n");
				break;
			}
			if (ima[1]) {
				memblock_reserve(ima[0], ima[1]);
				ima_kexec_buffer_phys = ima[0];
				ima_kexec_buffer_size = ima[1];
			}
			early_memunmap(ima, 2 * sizeof(u64));
			break;
		}
		/* SETUP_EFI goes to parse_efi_setup with the EFI code;
		 * SETUP_RNG_SEED is fed to the random pool (and then wiped)
		 * once the random generator exists. */
		default:
			break;
		}
		pa_data = pa_next;
	}
}

/* The image must be RAM in the map, whatever the firmware said. */
static void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(_end) - start;

	if (e820__mapped_all(start, start + size, E820_TYPE_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	e820__range_remove(start, size, E820_TYPE_RAM, false);
	e820__range_add(start, size, E820_TYPE_RAM);
}

/* The first page holds BIOS data and the legacy VGA/ROM window is no RAM. */
static void __init trim_bios_range(void)
{
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	e820__range_remove(0xa0000, 0x100000 - 0xa0000, E820_TYPE_RAM, true);
	e820__update_table(e820_table);
}

void __init setup_arch(char **cmdline_p)
{
	/* The command line and the early traps. */
	printk(KERN_INFO "Command line: %s\n", boot_command_line);
	boot_cpu_data.x86_phys_bits = pgtable_l5_enabled() ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4;
	strscpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
	/* Static keys and calls may be switched from here on. */
	jump_label_init();
	static_call_init();
	idt_setup_early_traps();
	early_cpu_init();
	early_ioremap_init();

	/* The legacy values of the boot parameters. */
	screen_info = boot_params.screen_info;
	memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	saved_video_mode = boot_params.hdr.vid_mode;
	bootloader_type = boot_params.hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (boot_params.hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= boot_params.hdr.ext_loader_ver << 4;
	x86_init.oem.arch_setup();

	/* Memory: the early reservations, the firmware's memory map and the
	 * setup data, the image's own resources, then the early options
	 * (no-execute first: they may turn it off). */
	early_reserve_memory();
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;
	e820__memory_setup();
	parse_setup_data();
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	rodata_resource.start = __pa_symbol(__start_rodata);
	rodata_resource.end = __pa_symbol(__end_rodata) - 1;
	data_resource.start = __pa_symbol(_sdata);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;
	x86_configure_nx();
	parse_early_param();
	if (boot_cpu_has(X86_FEATURE_NX))
		pr_info("NX (Execute Disable) protection: active\n");
	else
		pr_notice("Notice: NX (Execute Disable) protection missing in CPU!\n");

	/* Without ACPI interrupt routing nothing describes the APICs: they
	 * stay off. */
	apic_setup_apic_calls();
	if (acpi_mps_check()) {
		apic_is_disabled = true;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
	}

	/* The platform: DMI, the early clock, the ROMs; the image and the
	 * BIOS ranges in the memory map; its size. */
	e820__reserve_setup_data();
	e820__finish_early_params();
	x86_init.resources.dmi_setup();
	io_delay_init();
	init_hypervisor_platform();
	tsc_early_init();
	x86_init.resources.probe_roms();
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &rodata_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);
	e820_add_kernel_range();
	trim_bios_range();
	max_pfn = e820__end_of_ram_pfn();
	cache_bp_init();
	max_possible_pfn = max_pfn;
	kernel_randomize_memory();
	check_x2apic();
	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	x86_init.mpparse.find_mptable();

	/* The direct mapping: its page-table buffer, then the brk area is
	 * frozen; before the mapping is made, memblock hands out nothing above
	 * 1 MiB, and afterwards the whole mapped range. */
	early_alloc_pgt_buf();
	if (_brk_end > _brk_start)
		memblock_reserve(__pa_symbol(_brk_start), _brk_end - _brk_start);
	_brk_start = 0;
	cleanup_highmap();
	memblock_set_current_limit(0x100000);
	e820__memblock_setup();
	x86_platform.realmode_reserve();
	init_mem_mapping();
	cpu_init_replace_early_idt();
	mmu_cr4_features = native_read_cr4() & ~X86_CR4_PCIDE;
	memblock_set_current_limit(max_pfn_mapped << PAGE_SHIFT);
	setup_log_buf(1);
	reserve_initrd();

	/* The firmware's tables, NUMA, and the maps of processors and
	 * interrupt controllers. */
	acpi_boot_table_init();
	vsmp_init();
	early_platform_quirks();
	early_acpi_boot_init();
	x86_init.mpparse.early_parse_smp_cfg();
	initmem_init();
	arch_reserve_crashkernel();
	x86_init.paging.pagetable_init();
	early_quirks();
	topology_apply_cmdline_limits_early();
	acpi_boot_init();
	x86_init.mpparse.parse_smp_cfg();
	init_apic_mappings();
	topology_init_possible_cpus();
	init_cpu_to_node();
	init_gi_nodes();
	io_apic_init_mappings();
	map_vsyscall();
	x86_init.hyper.guest_late_init();

	/* The memory map's resources and the gap for PCI, the wall clock and
	 * the jiffies clock, and the unwinder. */
	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	x86_init.resources.reserve_resources();
	e820__setup_pci_gap();
	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	register_refined_jiffies(PIT_TICK_RATE);
	unwind_init();
}

int ima_get_kexec_buffer(void **addr, size_t *size)
{
	if (!ima_kexec_buffer_size)
		return -ENOENT;
	*addr = __va(ima_kexec_buffer_phys);
	*size = ima_kexec_buffer_size;
	return 0;
}

int ima_free_kexec_buffer(void)
{
	if (!ima_kexec_buffer_size)
		return -ENOENT;
	memblock_free_late(ima_kexec_buffer_phys, ima_kexec_buffer_size);
	ima_kexec_buffer_phys = 0;
	ima_kexec_buffer_size = 0;
	return 0;
}

/* Where the image was placed, for reading addresses in a panic's log. A
 * randomised image may sit anywhere in the first gigabyte of the kernel
 * map. */
int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p)
{
	(void)self;
	(void)v;
	(void)p;
	if (boot_params.hdr.loadflags & KASLR_FLAG)
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
			 (unsigned long)_text - __START_KERNEL, (unsigned long)__START_KERNEL,
			 (unsigned long)__START_KERNEL_map, (unsigned long)__START_KERNEL_map + (1UL << 30) - 1);
	else
		pr_emerg("Kernel Offset: disabled\n");
	return 0;
}

static struct notifier_block kernel_offset_notifier = {.notifier_call = dump_kernel_offset};

int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);

} // extern "C"
