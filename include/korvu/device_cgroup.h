/* The device control group: which device nodes a task may create or open.
 * 0 to allow, a negative error to refuse. */
#pragma once

#include <korvu/types.h>

#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR 2
#define DEVCG_DEV_ALL 4
#define DEVCG_ACC_MKNOD 1
#define DEVCG_ACC_READ 2
#define DEVCG_ACC_WRITE 4

struct cgroup_subsys_state;
struct kernfs_open_file;
struct seq_file;

extern "C" {
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);

/* The controller's files and lifecycle, for the cgroup core. */
ssize_t devcgroup_access_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
int devcgroup_seq_show(struct seq_file *m, void *v);
struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *parent_css);
int devcgroup_online(struct cgroup_subsys_state *css);
void devcgroup_offline(struct cgroup_subsys_state *css);
void devcgroup_css_free(struct cgroup_subsys_state *css);
}
