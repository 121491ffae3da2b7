/* Until BTF: no type information can be loaded and the image carries none
 * of its own, so no descriptor names a BTF object and nothing holds one. */
#include <korvu/btf.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/spinlock.h>

extern "C" {

__weak struct btf *btf_get_by_fd(int fd)
{
	struct fd f = fdget(fd);

	if (!fd_file(f))
		return (struct btf *)ERR_PTR(-EBADF);
	fdput(f);
	return (struct btf *)ERR_PTR(-EINVAL);
}

__weak void btf_get(struct btf *btf) {}

__weak void btf_put(struct btf *btf) {}

__weak u32 btf_obj_id(const struct btf *btf) { return 0; }

__weak bool btf_is_kernel(const struct btf *btf) { return false; }

__weak struct btf *bpf_get_btf_vmkorvu(void) { return nullptr; }

} // extern "C"

extern "C" {

__weak DEFINE_IDR(btf_idr);
__weak DEFINE_SPINLOCK(btf_idr_lock);

/* No BTF can be loaded: the load is refused and no id names a BTF. */
__weak int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size) { return -EOPNOTSUPP; }

__weak int btf_get_fd_by_id(u32 id) { return -ENOENT; }

} // extern "C"
