/* Architecture start-up: the boot parameters and the command line. */
#pragma once

#include <arch/bootparam.h>

extern "C" {
extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];

void copy_bootdata(char *real_mode_data);
void sanitize_boot_params(struct boot_params *bp);
void setup_arch(char **cmdline_p);
}
