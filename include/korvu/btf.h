/* BTF objects as the rest of the kernel holds them: by descriptor, by
 * reference and by id, and the kernel's own type information. */
#pragma once

#include <korvu/bpfptr.h>
#include <korvu/idr.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct btf;
union bpf_attr;

extern "C" {
/* The object behind a descriptor with a reference, or an error pointer
 * (-EBADF for a descriptor that is not open, -EINVAL for another kind). */
struct btf *btf_get_by_fd(int fd);
void btf_get(struct btf *btf);
void btf_put(struct btf *btf);
u32 btf_obj_id(const struct btf *btf);
bool btf_is_kernel(const struct btf *btf);
/* The kernel's own type information, parsed on first use: NULL when the
 * image carries none, an error pointer when it is malformed. */
struct btf *bpf_get_btf_vmkorvu(void);
/* The BTF load command: a new descriptor or a negative error. */
int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);
int btf_get_fd_by_id(u32 id);
/* The ids of BTF objects, and the lock over them. */
extern struct idr btf_idr;
extern spinlock_t btf_idr_lock;
}
