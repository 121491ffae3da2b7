// Taking over the boot loader's parameter block and command line.
#include <arch/page.h>
#include <arch/setup.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {

struct boot_params boot_params;
/* The console screen as the boot loader described it. */
struct screen_info screen_info;
/* The command line as the boot loader gave it; never modified. */
char boot_command_line[COMMAND_LINE_SIZE];

/*
 * A loader that sets the sentinel did not clear the fields it does not
 * fill: keep only the fields such loaders are known to fill and zero the
 * rest (among them the ACPI root pointer and the high halves of the 64-bit
 * pointers).
 */
void sanitize_boot_params(struct boot_params *bp)
{
	static const struct {
		u16 offset, len;
	} keep[] = {
		{0x000, 64}, {0x040, 20}, {0x058, 8},  {0x060, 16},  {0x080, 16}, {0x090, 16},
		{0x0a0, 16}, {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},   {0x1e4, 4},  {0x1e8, 1},
		{0x1e9, 1},  {0x1ea, 1},  {0x290, 64}, {0x1ec, 1},   {0x1f1, 123}, {0x2d0, 2560},
		{0xd00, 492}, {0x13c, 4},
	};
	static struct boot_params scratch;
	const u8 *src = (const u8 *)bp;
	u8 *dst = (u8 *)&scratch;

	if (!bp->sentinel)
		return;

	memset(&scratch, 0, sizeof(scratch));
	for (const auto &k : keep)
		memcpy(dst + k.offset, src + k.offset, k.len);
	memcpy(bp, &scratch, sizeof(*bp));
}

static unsigned long get_cmd_line_ptr(void)
{
	unsigned long cmd_line_ptr = boot_params.hdr.cmd_line_ptr;

	cmd_line_ptr |= (u64)boot_params.ext_cmd_line_ptr << 32;
	return cmd_line_ptr;
}

void __init copy_bootdata(char *real_mode_data)
{
	unsigned long cmd_line_ptr;

	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);
	cmd_line_ptr = get_cmd_line_ptr();
	if (cmd_line_ptr) {
		memcpy(boot_command_line, __va(cmd_line_ptr), COMMAND_LINE_SIZE);
		/* A line the loader did not terminate within the buffer is cut
		 * to the 2,047 characters that fit with the terminator. */
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

} // extern "C"
