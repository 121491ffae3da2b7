// The boot parameters block and the boot loader's setup_data records,
// read-only under /sys/kernel/boot_params, for user space such as a kexec
// loader; and the debugfs directory "x86" for the x86 debug files.
//
// /sys/kernel/boot_params/version and data describe the block; each record
// of the setup_data chain is setup_data/N (N from 0 in chain order) with
// its type and payload. An indirect record shows the record it points to.
// Every read maps the chain afresh: nothing of it is kept mapped.
#include <arch/bootparam.h>
#include <arch/e820_types.h>
#include <arch/setup.h>
#include <korvu/debugfs.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace {

void *map_setup(u64 paddr, size_t len)
{
	void *p = memremap(paddr, len, MEMREMAP_WB);

	return IS_ERR(p) ? nullptr : p;
}

struct kobj_attribute boot_params_version_attr = {
	.attr = {.name = "version", .mode = 0444},
	.show = version_show,
	.store = nullptr,
};

struct bin_attribute boot_params_data_attr = {
	.attr = {.name = "data", .mode = 0444},
	.size = sizeof(boot_params),
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = boot_params_data_read,
	.write = nullptr,
	.llseek = nullptr,
	.mmap = nullptr,
};

struct attribute *boot_params_version_attrs[] = {&boot_params_version_attr.attr, nullptr};
const struct bin_attribute *const boot_params_data_attrs[] = {&boot_params_data_attr, nullptr};

const struct attribute_group boot_params_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = boot_params_version_attrs,
	.bin_attrs = boot_params_data_attrs,
};

/* The physical address of record nr of the chain: 0 with -EINVAL in *err
 * when the chain is shorter, -ENOMEM when a header cannot be mapped. */
u64 get_setup_data_paddr(int nr, int *err)
{
	u64 pa_data = boot_params.hdr.setup_data;
	int i = 0;

	*err = 0;
	while (pa_data) {
		if (nr == i)
			return pa_data;
		struct setup_data *data = (struct setup_data *)map_setup(pa_data, sizeof(*data));
		if (!data) {
			*err = -ENOMEM;
			return 0;
		}
		pa_data = data->next;
		memunmap(data);
		i++;
	}
	*err = -EINVAL;
	return 0;
}

int get_setup_data_total_num(u64 pa_data, int *nr)
{
	*nr = 0;
	while (pa_data) {
		struct setup_data *data = (struct setup_data *)map_setup(pa_data, sizeof(*data));
		if (!data)
			return -ENOMEM;
		(*nr)++;
		pa_data = data->next;
		memunmap(data);
	}
	return 0;
}

/* What record nr shows: its type (an indirect record's inner type) and
 * where its data lies (an indirect record's target unless that is
 * indirect itself, else the payload after the header). */
struct record_view {
	u32 type;
	u64 data_addr;
	u64 data_len;
};

int read_record(int nr, struct record_view *view)
{
	int err;
	u64 paddr = get_setup_data_paddr(nr, &err);

	if (!paddr)
		return err;
	struct setup_data *data = (struct setup_data *)map_setup(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	u32 type = data->type, len = data->len;
	memunmap(data);
	view->type = type;
	view->data_addr = paddr + sizeof(*data);
	view->data_len = len;
	if (type != SETUP_INDIRECT)
		return 0;
	data = (struct setup_data *)map_setup(paddr, sizeof(*data) + len);
	if (!data)
		return -ENOMEM;
	const struct setup_indirect *ind = (const struct setup_indirect *)data->data;
	view->type = ind->type;
	if (ind->type != SETUP_INDIRECT) {
		view->data_addr = ind->addr;
		view->data_len = ind->len;
	}
	memunmap(data);
	return 0;
}

struct kobj_attribute type_attr = {
	.attr = {.name = "type", .mode = 0444},
	.show = type_show,
	.store = nullptr,
};

/* The record a setup_data directory shows: its name is the record's index. */
int kobj_record(struct kobject *kobj, struct record_view *view)
{
	int nr;
	int ret = kstrtoint(kobject_name(kobj), 10, &nr);

	return ret ? ret : read_record(nr, view);
}

/* One record's directory and its files; the data file's size is its own. */
struct setup_data_node {
	struct kobject *kobj;
	struct bin_attribute data_attr;
	const struct bin_attribute *bin_attrs[2];
	struct attribute *attrs[2];
	struct attribute_group group;
};

int create_setup_data_node(struct kobject *parent, int nr, struct setup_data_node *node)
{
	struct record_view view;
	char name[16];
	int ret;

	snprintf(name, sizeof(name), "%d", nr);
	node->kobj = kobject_create_and_add(name, parent);
	if (!node->kobj)
		return -ENOMEM;
	ret = read_record(nr, &view);
	if (ret)
		goto out_kobj;
	node->data_attr = {};
	node->data_attr.attr.name = "data";
	node->data_attr.attr.mode = 0444;
	node->data_attr.size = (size_t)view.data_len;
	node->data_attr.read = setup_data_data_read;
	node->bin_attrs[0] = &node->data_attr;
	node->bin_attrs[1] = nullptr;
	node->attrs[0] = &type_attr.attr;
	node->attrs[1] = nullptr;
	node->group = {};
	node->group.attrs = node->attrs;
	node->group.bin_attrs = node->bin_attrs;
	ret = sysfs_create_group(node->kobj, &node->group);
	if (ret)
		goto out_kobj;
	return 0;
out_kobj:
	kobject_put(node->kobj);
	node->kobj = nullptr;
	return ret;
}

void cleanup_setup_data_node(struct setup_data_node *node)
{
	sysfs_remove_group(node->kobj, &node->group);
	kobject_put(node->kobj);
}

} // namespace

extern "C" {

struct dentry *arch_debugfs_dir;

ssize_t version_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", boot_params.hdr.version);
}

ssize_t boot_params_data_read(struct file *fp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			      char *buf, loff_t off, size_t count)
{
	/* The file's size has bounded off and count already. */
	memcpy(buf, (const char *)&boot_params + off, count);
	return (ssize_t)count;
}

ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct record_view view;
	int ret = kobj_record(kobj, &view);

	if (ret)
		return ret;
	return sysfs_emit(buf, "0x%x\n", view.type);
}

ssize_t setup_data_data_read(struct file *fp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			     char *buf, loff_t off, size_t count)
{
	struct record_view view;
	int ret = kobj_record(kobj, &view);

	if (ret)
		return ret;
	if (off < 0 || (u64)off > view.data_len)
		return -EINVAL;
	if (count > view.data_len - (u64)off)
		count = (size_t)(view.data_len - (u64)off);
	if (!count)
		return 0;
	void *p = map_setup(view.data_addr, (size_t)view.data_len);
	if (!p)
		return -ENOMEM;
	memcpy(buf, (const char *)p + off, count);
	memunmap(p);
	return (ssize_t)count;
}

int __init boot_params_ksysfs_init(void)
{
	struct setup_data_node *nodes = nullptr;
	struct kobject *boot_params_kobj, *data_kobj = nullptr;
	int i = 0, nr = 0, ret;

	boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
	if (!boot_params_kobj)
		return -ENOMEM;
	ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
	if (ret)
		goto out_boot_params_kobj;
	if (!boot_params.hdr.setup_data)
		return 0;

	data_kobj = kobject_create_and_add("setup_data", boot_params_kobj);
	if (!data_kobj) {
		ret = -ENOMEM;
		goto out_group;
	}
	ret = get_setup_data_total_num(boot_params.hdr.setup_data, &nr);
	if (ret)
		goto out_data_kobj;
	/* The nodes live as long as the directories they describe. */
	nodes = (struct setup_data_node *)kcalloc((size_t)nr, sizeof(*nodes), GFP_KERNEL);
	if (!nodes) {
		ret = -ENOMEM;
		goto out_data_kobj;
	}
	for (i = 0; i < nr; i++) {
		ret = create_setup_data_node(data_kobj, i, &nodes[i]);
		if (ret)
			goto out_nodes;
	}
	return 0;

out_nodes:
	while (--i >= 0)
		cleanup_setup_data_node(&nodes[i]);
	kfree(nodes);
out_data_kobj:
	kobject_put(data_kobj);
out_group:
	sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_boot_params_kobj:
	kobject_put(boot_params_kobj);
	return ret;
}

int __init arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return 0;
}

} // extern "C"

arch_initcall(boot_params_ksysfs_init);
arch_initcall(arch_kdebugfs_init);
