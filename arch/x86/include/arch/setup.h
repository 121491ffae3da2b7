/* Architecture start-up: the boot parameters and the command line. */
#pragma once

#include <arch/bootparam.h>

extern "C" {
extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];

void copy_bootdata(char *real_mode_data);
void sanitize_boot_params(struct boot_params *bp);
void setup_arch(char **cmdline_p);

/* The break area: boot-time memory at the end of the image, handed out
 * until it is frozen; NULL when frozen or full. */
extern unsigned long _brk_start, _brk_end;
void *extend_brk(size_t size, size_t align);
}
