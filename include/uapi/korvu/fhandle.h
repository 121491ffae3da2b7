/* File handles as name_to_handle_at fills them and open_by_handle_at takes
 * them. Plain C types: user programs include this header as it stands. */
#pragma once

/* A handle: its length in bytes, its type and the file system's opaque
 * bytes. A C library that declares it (with MAX_HANDLE_SZ) agrees. */
#ifndef MAX_HANDLE_SZ
struct file_handle {
	unsigned int handle_bytes;
	int handle_type;
	unsigned char f_handle[];
};
#define MAX_HANDLE_SZ 128
#endif

/* name_to_handle_at: an identifier that need not reopen the file, and the
 * 64-bit unique mount ID instead of the 32-bit one. */
#define AT_FH_FID 0x200
#define AT_FH_UNIQUE_MNT 0x1
