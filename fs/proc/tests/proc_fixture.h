/* A mount of the /proc entry tree for in-kernel tests: the file system's
 * own inodes and operations, without the process directories a real proc
 * mount adds. */
#pragma once

#include <korvu/types.h>

struct file;
struct vfsmount;

namespace proc_fixture {

/* A private mount of the entry tree (root: /proc), or an error pointer. */
struct vfsmount *mount(void);
/* The same file system registered as "proc" while a test needs that name;
 * false when another "proc" exists (then the test uses that one). */
bool register_as_proc(void);
void unregister_as_proc(void);

/* Opens path below the mount's root. */
struct file *open(struct vfsmount *mnt, const char *path, int flags);
/* Reads the whole file from position 0 into buf (NUL-terminated); the
 * byte count or a negative error. */
ssize_t read_all(struct file *f, char *buf, size_t size);
/* The names a listing of the open directory gives, joined by ' '. */
int list(struct file *dir, char *out, size_t size);

} // namespace proc_fixture
