/* What the integrity measurement offers the rest of the kernel. */
#pragma once

extern "C" {
/* Measures a kexec command line (without its NUL) with the kernel file
 * kernel_fd names. */
void ima_kexec_cmdline(int kernel_fd, const void *buf, int size);
}
