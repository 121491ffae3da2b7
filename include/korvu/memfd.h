/* Sealable memory files: what the mapping and pinning code ask of them
 * (memfd_fcntl, the seal commands, is declared with the file controls). */
#pragma once

#include <korvu/types.h>

struct file;
struct folio;

extern "C" {
/* 0, or -EPERM for a writable shared mapping of a write-sealed file; a
 * read-only shared one loses the right to become writable. */
int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags_ptr);
/* The folio at idx of a memory file, allocated if missing, for pinning. */
struct folio *memfd_alloc_folio(struct file *memfd, unsigned long idx);
}
