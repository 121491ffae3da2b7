/* The root device: major in the high 12 bits, minor in the low 20. */
#pragma once

#include <korvu/kdev_t.h>
#include <korvu/types.h>

enum {
	Root_NFS = MKDEV(0, 255),
	Root_CIFS = MKDEV(0, 254),
	Root_Generic = MKDEV(0, 253),
	Root_RAM0 = MKDEV(1, 0),
};

extern "C" {
extern dev_t ROOT_DEV;
}

struct fs_context;

extern "C" {
/* Mount flags of the root mount ("ro", "rw"). */
extern int root_mountflags;
/* Mounts the real root when the initramfs holds no init program. */
void prepare_namespace(void);
void mount_root(char *root_device_name);
void mount_root_generic(char *name, char *pretty_name, int flags);
int do_mount_root(const char *name, const char *fs, const int flags, const void *data);
}
