// In-kernel tests of the early start: the direct mapping of the image,
// the boot parameters as the PVH entry built them, and the early VGA
// console.
#include <arch/bootparam.h>
#include <arch/kaslr.h>
#include <arch/e820_types.h>
#include <arch/early_printk.h>
#include <arch/page.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/uaccess.h>
#include <korvu/console.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

static volatile unsigned long ktest_probe_word;

/* Asks the linker script to start the per-CPU load image one page below a
 * large-page boundary, so that this image ends in a large page of its own
 * above the brk area's. */
asm(".globl __layout_percpu_across_pmd\n\t.set __layout_percpu_across_pmd, 1");

KTEST(early_boot, loaded_at_link_address)
{
	KTEST_EXPECT_EQ(t, phys_base, 0UL);
}

/* Start-up ran below the initial task's register frame: the frame is still
 * zero, so the first threads, which copy it, start in kernel mode. */
KTEST(early_boot, initial_register_frame_is_untouched)
{
	static const struct pt_regs zero = {};
	const struct pt_regs *regs = task_pt_regs(&init_task);

	KTEST_EXPECT_EQ(t, (unsigned long)__top_init_kernel_stack, (unsigned long)regs);
	KTEST_EXPECT(t, !memcmp(regs, &zero, sizeof(zero)));
	KTEST_EXPECT(t, !user_mode(regs));
}

KTEST(early_boot, direct_map_aliases_image)
{
	// The direct mapping of the image's own memory must show what the
	// kernel mapping shows.
	auto *alias = (volatile unsigned long *)__va(__pa_symbol(&ktest_probe_word));

	ktest_probe_word = 0x5a5aa5a5deadbeefUL;
	KTEST_EXPECT_EQ(t, *alias, 0x5a5aa5a5deadbeefUL);
	*alias = 42;
	KTEST_EXPECT_EQ(t, ktest_probe_word, 42UL);
}

KTEST(early_boot, pvh_boot_parameters)
{
	const struct boot_params &bp = boot_params;
	const struct boot_e820_entry *last;

	KTEST_EXPECT_EQ(t, bp.hdr.version, 0x020c);
	KTEST_EXPECT_EQ(t, bp.hdr.type_of_loader, 0xb0);
	KTEST_EXPECT(t, bp.e820_entries >= 2);
	// The ISA hole comes last.
	last = &bp.e820_table[bp.e820_entries - 1];
	KTEST_EXPECT_EQ(t, last->addr, 0xa0000ULL);
	KTEST_EXPECT_EQ(t, last->size, 0x60000ULL);
	KTEST_EXPECT_EQ(t, last->type, (u32)E820_TYPE_RESERVED);
	// Some RAM above 1 MiB is in the map.
	bool ram = false;
	for (int i = 0; i < bp.e820_entries; i++)
		if (bp.e820_table[i].type == E820_TYPE_RAM && bp.e820_table[i].addr >= 0x100000)
			ram = true;
	KTEST_EXPECT(t, ram);
	KTEST_EXPECT(t, strstr(boot_command_line, "ktest") != nullptr);
}

KTEST(early_boot, vga_console_scrolls)
{
	auto *screen = (volatile u16 *)__va(0xb8000);
	char line[8];

	max_xpos = 80;
	max_ypos = 25;
	current_xpos = 0;
	current_ypos = 25;
	for (int i = 0; i < 26; i++) {
		int n = snprintf(line, sizeof(line), i < 25 ? "L%02d\n" : "L%02d", i);
		early_vga_write(nullptr, line, n);
	}
	// The last 25 lines are on screen, the cursor on the bottom line.
	KTEST_EXPECT_EQ(t, current_ypos, 24);
	for (int row = 0; row < 25; row++) {
		snprintf(line, sizeof(line), "L%02d", row + 1);
		for (int col = 0; col < 3; col++)
			KTEST_EXPECT_EQ(t, screen[row * 80 + col], (u16)(0x0700 | (u8)line[col]));
		KTEST_EXPECT_EQ(t, screen[row * 80 + 3], (u16)0x0720);
	}
}

KTEST(early_boot, printf_engine_in_the_image)
{
	char buf[32];

	snprintf(buf, sizeof(buf), "%llu", 18446744073709551615ULL);
	KTEST_EXPECT(t, !strcmp(buf, "18446744073709551615"));
	snprintf(buf, sizeof(buf), "%#08x|%-4d|%5s", 255, -7, "ab");
	KTEST_EXPECT(t, !strcmp(buf, "0x0000ff|-7  |   ab"));
}

/* What lies above the text stays mapped to the image's last byte: the
 * brk area and the per-CPU load image above it, which in this image
 * reaches into a large page beyond the brk area's. */
KTEST(early_boot, kernel_mapping_reaches_image_end)
{
	unsigned long first_unmapped = 0;

	KTEST_EXPECT_NE(t, ((unsigned long)__brk_limit - 1) >> PMD_SHIFT, ((unsigned long)_end - 1) >> PMD_SHIFT);
	for (char *p = __bss_start; p < _end; p += PAGE_SIZE) {
		char c;

		if (copy_from_kernel_nofault(&c, p, 1)) {
			first_unmapped = (unsigned long)p;
			break;
		}
	}
	KTEST_EXPECT_EQ(t, first_unmapped, 0UL);
}

/* The panic line says whether the image was moved, from the load flag. */
KTEST(early_boot, kernel_offset_line_follows_load_flag)
{
	u8 saved = boot_params.hdr.loadflags;
	char want[128];

	boot_params.hdr.loadflags = saved & ~KASLR_FLAG;
	KTEST_EXPECT_EQ(t, dump_kernel_offset(nullptr, 0, nullptr), 0);
	KTEST_EXPECT(t, ktest_log_has("Kernel Offset: disabled"));
	boot_params.hdr.loadflags = saved | KASLR_FLAG;
	dump_kernel_offset(nullptr, 0, nullptr);
	boot_params.hdr.loadflags = saved;
	snprintf(want, sizeof(want), "Kernel Offset: 0x%lx from 0xffffffff81000000 (relocation range: "
		 "0xffffffff80000000-0xffffffffbfffffff)", (unsigned long)_text - 0xffffffff81000000UL);
	KTEST_EXPECT(t, ktest_log_has(want));
}

/* A handed-over measurement log is found once and released once; a log
 * smaller than a page gives no page back. */
KTEST(early_boot, ima_kexec_buffer_get_and_free)
{
	static char log[64] __aligned(64);
	u64 saved_phys = ima_kexec_buffer_phys, saved_size = ima_kexec_buffer_size;
	void *addr = nullptr;
	size_t size = 0;

	ima_kexec_buffer_phys = 0;
	ima_kexec_buffer_size = 0;
	KTEST_EXPECT_EQ(t, ima_get_kexec_buffer(&addr, &size), -ENOENT);
	KTEST_EXPECT_EQ(t, ima_free_kexec_buffer(), -ENOENT);
	ima_kexec_buffer_phys = __pa_symbol(log);
	ima_kexec_buffer_size = sizeof(log);
	KTEST_EXPECT_EQ(t, ima_get_kexec_buffer(&addr, &size), 0);
	KTEST_EXPECT_EQ(t, addr, (void *)__va(__pa_symbol(log)));
	KTEST_EXPECT_EQ(t, size, sizeof(log));
	KTEST_EXPECT_EQ(t, ima_free_kexec_buffer(), 0);
	KTEST_EXPECT_EQ(t, ima_kexec_buffer_size, 0ULL);
	KTEST_EXPECT_EQ(t, ima_get_kexec_buffer(&addr, &size), -ENOENT);
	KTEST_EXPECT_EQ(t, ima_free_kexec_buffer(), -ENOENT);
	ima_kexec_buffer_phys = saved_phys;
	ima_kexec_buffer_size = saved_size;
}
