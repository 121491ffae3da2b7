/* What the files of the bpf system call share: the command bodies that
 * __sys_bpf dispatches to, the id tables and their locks, and the
 * attribute bound every command checks. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/file.h>
#include <korvu/idr.h>
#include <korvu/spinlock.h>

struct seq_file;

/* Every byte of the attribute record from the end of the command's last
 * field on must be zero. */
static inline bool bpf_attr_tail_nonzero(const union bpf_attr *attr, size_t last_field_end)
{
	const char *p = (const char *)attr;

	for (size_t i = last_field_end; i < sizeof(*attr); i++)
		if (p[i])
			return true;
	return false;
}

extern "C" {
/* The program type an attach type takes; UNSPEC for none. */
enum bpf_prog_type attach_type_to_prog_type(enum bpf_attach_type attach_type);

extern struct idr map_idr;
extern spinlock_t map_idr_lock;
extern struct idr prog_idr;
extern spinlock_t prog_idr_lock;
extern struct idr link_idr;
extern spinlock_t link_idr_lock;

/* Maps. */
int map_create(union bpf_attr *attr);
int map_lookup_elem(union bpf_attr *attr);
int map_update_elem(union bpf_attr *attr, bpfptr_t uattr);
int map_delete_elem(union bpf_attr *attr, bpfptr_t uattr);
int map_get_next_key(union bpf_attr *attr);
int map_lookup_and_delete_elem(union bpf_attr *attr);
int map_freeze(const union bpf_attr *attr);
int bpf_map_do_batch(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd);
/* Map descriptor access: read and write as the file and the frozen state
 * allow. */
bool bpf_map_file_readable(const struct bpf_map *map, const struct file *file);
bool bpf_map_file_writable(const struct bpf_map *map, const struct file *file);

/* Programs. */
int bpf_prog_load(union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);

/* Links. */
int bpf_raw_tp_link_attach(struct bpf_prog *prog, const char __user *user_tp_name, u64 cookie);

/* Ids and information. */
int bpf_obj_get_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, struct idr *idr,
			spinlock_t *lock);
int bpf_prog_get_fd_by_id(const union bpf_attr *attr);
int bpf_map_get_fd_by_id(const union bpf_attr *attr);
int bpf_link_get_fd_by_id(const union bpf_attr *attr);
int bpf_obj_get_info_by_fd(const union bpf_attr *attr, union bpf_attr __user *uattr);
int bpf_task_fd_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
}
