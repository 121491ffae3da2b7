/* The kernel's own type information: the image's .BTF section, generated
 * by the build from the image's debugging information, parsed on first
 * use and served read-only as /sys/kernel/btf/vmkorvu.
 *
 * The parsed object lives as long as the system: whatever the first parse
 * gave, an error included, is kept, and later requests take no lock. */
#include "btf_internal.h"

#include <arch/sections.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

static struct btf *btf_vmkorvu;
static bool btf_vmkorvu_parsed;
static DEFINE_MUTEX(btf_vmkorvu_lock);

static size_t btf_vmkorvu_size(void) { return (size_t)(__stop_BTF - __start_BTF); }

extern "C" {

struct btf *btf_parse_vmkorvu(void)
{
	struct btf_verifier_env *env = (struct btf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL | __GFP_NOWARN);
	struct btf *btf;
	int err;

	if (!env)
		return (struct btf *)ERR_PTR(-ENOMEM);
	/* Faults go to the kernel log. */
	env->log.level = BPF_LOG_KERNEL;
	btf = btf_parse_base(env, "vmkorvu", __start_BTF, (unsigned int)btf_vmkorvu_size());
	if (!IS_ERR(btf)) {
		err = btf_alloc_id(btf);
		if (err) {
			btf_free(btf);
			btf = (struct btf *)ERR_PTR(err);
		}
	}
	env_free(env);
	return btf;
}

struct btf *bpf_get_btf_vmkorvu(void)
{
	if (!btf_vmkorvu_size())
		return nullptr;
	if (smp_load_acquire(&btf_vmkorvu_parsed))
		return btf_vmkorvu;
	mutex_lock(&btf_vmkorvu_lock);
	if (!btf_vmkorvu_parsed) {
		btf_vmkorvu = btf_parse_vmkorvu();
		smp_store_release(&btf_vmkorvu_parsed, true);
	}
	mutex_unlock(&btf_vmkorvu_lock);
	return btf_vmkorvu;
}

} // extern "C"

/* ---- /sys/kernel/btf ---- */

static struct kobject *btf_kobj;

static ssize_t btf_vmkorvu_read(struct file *file, struct kobject *kobj, const struct bin_attribute *bin_attr,
				char *buf, loff_t off, size_t len)
{
	/* sysfs has already cut the range to the file's size. */
	memcpy(buf, __start_BTF + off, len);
	return (ssize_t)len;
}

static struct bin_attribute bin_attr_btf_vmkorvu = {
	.attr = {.name = "vmkorvu", .mode = 0444},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = btf_vmkorvu_read,
	.write = nullptr,
	.llseek = nullptr,
	.mmap = nullptr,
};

static int __init btf_vmkorvu_init(void)
{
	if (!btf_vmkorvu_size())
		return 0;
	bin_attr_btf_vmkorvu.size = btf_vmkorvu_size();
	btf_kobj = kobject_create_and_add("btf", kernel_kobj);
	if (!btf_kobj)
		return -ENOMEM;
	return sysfs_create_bin_file(btf_kobj, &bin_attr_btf_vmkorvu);
}
subsys_initcall(btf_vmkorvu_init);
