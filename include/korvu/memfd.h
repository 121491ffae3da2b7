/* Sealable memory files: the seal commands of fcntl, and what the mapping
 * and pinning code ask of them. */
#pragma once

#include <korvu/types.h>

struct file;
struct folio;

extern "C" {
/* F_ADD_SEALS and F_GET_SEALS; -EINVAL on a file that is not a memory file. */
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
/* 0, or -EPERM for a writable shared mapping of a write-sealed file; a
 * read-only shared one loses the right to become writable. */
int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags_ptr);
/* The folio at idx of a memory file, allocated if missing, for pinning. */
struct folio *memfd_alloc_folio(struct file *memfd, unsigned long idx);
}
