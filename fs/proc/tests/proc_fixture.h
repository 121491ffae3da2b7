/* A private proc mount for in-kernel tests, with helpers to open, read
 * and list its files. */
#pragma once

#include <korvu/types.h>

struct file;
struct vfsmount;

namespace proc_fixture {

/* A private proc mount of the caller's PID namespace, or an error pointer. */
struct vfsmount *mount(void);

/* Opens path below the mount's root. */
struct file *open(struct vfsmount *mnt, const char *path, int flags);
/* Reads the whole file from position 0 into buf (NUL-terminated); the
 * byte count or a negative error. */
ssize_t read_all(struct file *f, char *buf, size_t size);
/* The names a listing of the open directory gives, joined by ' '. */
int list(struct file *dir, char *out, size_t size);

} // namespace proc_fixture
