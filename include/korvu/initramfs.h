/* The initial RAM file system unpacked into rootfs at start-up. */
#pragma once

extern "C" {
/* Blocks until the built-in archive and the initrd are unpacked. */
void wait_for_initramfs(void);
/* Unpacks cpio archives (plain or compressed) from buf; NULL on success,
 * else the first error met. */
char *unpack_to_rootfs(char *buf, unsigned long len);
}
