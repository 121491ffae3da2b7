/* Reading a whole file (or part of one) into memory for the kernel's own
 * loaders, with writers held off for the duration. */
#pragma once

#include <korvu/types.h>

struct file;
struct path;

/* Why a file is read; the security modules decide by it. */
enum kernel_read_file_id {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_MODULE = 2,
	READING_KEXEC_IMAGE = 3,
	READING_KEXEC_INITRAMFS = 4,
	READING_POLICY = 5,
	READING_X509_CERTIFICATE = 6,
	READING_MAX_ID = 7,
};

extern "C" {
/* Reads from offset into *buf (allocated with vmalloc when NULL) at most
 * buf_size bytes; the number of bytes read or a negative error. */
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
				   size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id);
}

extern "C" {
}
