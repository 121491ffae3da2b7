// /sys/module: a directory per loaded module with its information
// attributes, its parameters, a holders directory with a link per user and
// the addresses of its sections. Teardown waits until sysfs has let go of
// the module's object before its record may be freed.
#include <korvu/capability.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/kobject.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "internal.h"

extern "C" {

// Gives each module a kobject in module_kset and hangs its files on it; reads and writes pass
// through module_sysfs_ops to the show or store of the attribute concerned. mod_sysfs_setup builds
// the pieces in order and unwinds them on failure, while mod_sysfs_teardown removes them and ends
// in mod_kobject_put, which sleeps until module_kobj_release signals the last reference gone. The
// set itself is made by a subsystem initcall, and late initcalls then add versions and parameters
// of built-in code. Those directories have a module_kobject whose mod is null.
struct kset *module_kset;

#define to_module_attr(n) container_of(n, struct module_attribute, attr)
// Valid only for a kobject embedded in a module_kobject, which holds for those of type
// module_ktype.
#define to_module_kobject(n) container_of(n, struct module_kobject, kobj)

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct module_attribute *attribute = to_module_attr(attr);
	struct module_kobject *mk = to_module_kobject(kobj);

	// A write-only attribute such as uevent has no show and ends here.
	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, mk, buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct module_attribute *attribute = to_module_attr(attr);
	struct module_kobject *mk = to_module_kobject(kobj);

	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, mk, buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

// Runs when the last reference goes. Nothing is freed, as a module's object is embedded in its
// record; the waiter in mod_kobject_put is woken instead. A built-in directory has no completion
// and nobody waiting.
static void module_kobj_release(struct kobject *kobj)
{
	struct module_kobject *mk = to_module_kobject(kobj);

	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

// Its address also serves as a type mark: uevent_filter compares against it.
static const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

/* ---- the information attributes ---- */

#define MODINFO_ATTR(field)                                                                          \
	static void setup_modinfo_##field(struct module *mod, const char *s)                      \
	{                                                                                          \
		mod->field = s ? kstrdup(s, GFP_KERNEL) : nullptr;                                 \
	}                                                                                          \
	static ssize_t show_modinfo_##field(struct module_attribute *mattr, struct module_kobject *mk, \
					    char *buffer)                                          \
	{                                                                                          \
		return sysfs_emit(buffer, "%s\n", mk->mod->field);                                 \
	}                                                                                          \
	static int modinfo_##field##_exists(struct module *mod) { return mod->field != nullptr; }  \
	static void free_modinfo_##field(struct module *mod)                                       \
	{                                                                                          \
		kfree(mod->field);                                                                 \
		mod->field = nullptr;                                                              \
	}                                                                                          \
	static struct module_attribute modinfo_##field = {                                         \
		.attr = {.name = #field, .mode = 0444},                                            \
		.show = show_modinfo_##field,                                                      \
		.store = nullptr,                                                                  \
		.setup = setup_modinfo_##field,                                                    \
		.test = modinfo_##field##_exists,                                                  \
		.free = free_modinfo_##field,                                                      \
	};

// Each use makes a field's setup, show, test and free. Setup keeps a copy of the string, or null
// if the module gives none, and test then keeps the file from being created.
MODINFO_ATTR(version)
MODINFO_ATTR(srcversion)

static ssize_t show_initstate(struct module_attribute *mattr, struct module_kobject *mk, char *buffer)
{
	// Stays for a state not listed below, such as unformed.
	const char *state = "unknown";

	switch (mk->mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	default:
		break;
	}
	return sysfs_emit(buffer, "%s\n", state);
}

static ssize_t store_uevent(struct module_attribute *mattr, struct module_kobject *mk, const char *buffer,
			    size_t count)
{
	int rc = kobject_synth_uevent(&mk->kobj, buffer, count);

	// Returning the full count tells the writer that everything was consumed.
	return rc ? rc : (ssize_t)count;
}

static ssize_t show_coresize(struct module_attribute *mattr, struct module_kobject *mk, char *buffer)
{
	unsigned int size = 0;

	// Sums the memory types outside the init ones. This and show_initsize depend on the enum
	// keeping each group contiguous, so a new type must be placed inside the right range.
	for (int t = MOD_TEXT; t <= MOD_RO_AFTER_INIT; t++)
		size += mk->mod->mem[t].size;
	return sysfs_emit(buffer, "%u\n", size);
}

static ssize_t show_initsize(struct module_attribute *mattr, struct module_kobject *mk, char *buffer)
{
	unsigned int size = 0;

	for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++)
		size += mk->mod->mem[t].size;
	return sysfs_emit(buffer, "%u\n", size);
}

static ssize_t show_taint(struct module_attribute *mattr, struct module_kobject *mk, char *buffer)
{
	size_t l = (size_t)module_flags_taint(mk->mod->taints, buffer);

	// The newline goes right after the flags and the count covers it: two letters put it at index
	// 2 and return 3. No terminator is needed, since the length is returned.
	buffer[l++] = '\n';
	return (ssize_t)l;
}

static ssize_t show_refcnt(struct module_attribute *mattr, struct module_kobject *mk, char *buffer)
{
	return sysfs_emit(buffer, "%i\n", module_refcount(mk->mod));
}

// Leaves setup, test and free null, so such a file is created for every module and has nothing to
// release.
#define MOD_ATTR(_name, _mode, _show, _store) \
	static struct module_attribute modinfo_##_name = {.attr = {.name = #_name, .mode = _mode}, .show = _show, .store = _store}

MOD_ATTR(uevent, 0200, nullptr, store_uevent);
MOD_ATTR(initstate, 0444, show_initstate, nullptr);
MOD_ATTR(coresize, 0444, show_coresize, nullptr);
MOD_ATTR(initsize, 0444, show_initsize, nullptr);
MOD_ATTR(taint, 0444, show_taint, nullptr);
MOD_ATTR(refcnt, 0444, show_refcnt, nullptr);

// These are templates: module_add_modinfo_attrs copies the ones that apply into an array of the
// module's own.
struct module_attribute *const modinfo_attrs[] = {
	&modinfo_uevent, &modinfo_version,  &modinfo_srcversion, &modinfo_initstate,
	&modinfo_coresize, &modinfo_initsize, &modinfo_taint,	  &modinfo_refcnt,
};
const size_t modinfo_attrs_count = ARRAY_SIZE(modinfo_attrs);

/* ---- parameters ---- */


static ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	// mattr is embedded in the param_attribute, which is how the handler gets back to its
	// parameter.
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);
	int count;

	if (!attribute->param->ops->get)
		return -EPERM;
	// Held around get so that a store through sysfs cannot change the value while it is being
	// formatted.
	kernel_param_lock(mk->mod);
	count = attribute->param->ops->get(buf, attribute->param);
	kernel_param_unlock(mk->mod);
	return count;
}

static ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
				size_t len)
{
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);
	char *val;
	int err;

	if (!attribute->param->ops->set)
		return -EPERM;
	// set needs a terminated string that can be edited, and buf is neither. Writing "5" and a
	// newline gives len 2; val[1] is cleared and set sees "5".
	val = kmemdup_nul(buf, len, GFP_KERNEL);
	if (!val)
		return -ENOMEM;
	/* A trailing newline is no part of the value. */
	if (len && val[len - 1] == '\n')
		val[len - 1] = '\0';
	kernel_param_lock(mk->mod);
	// A refusal here skips set altogether and leaves the value as it was.
	if (param_check_unsafe(attribute->param))
		err = attribute->param->ops->set(val, attribute->param);
	else
		err = -EPERM;
	kernel_param_unlock(mk->mod);
	kfree(val);
	// The full length is returned, stripped newline included, so the writer does not send the rest
	// again.
	return err ? err : (ssize_t)len;
}

/* Adds the file name for kp to mk's "parameters" group, made on the first
 * call. Both arrays grow by one, so the pointer array is rewritten to the
 * attributes' current places after every call. On failure what was
 * allocated stays in mk->mp for the caller to free. */
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	struct module_param_attrs *mp;
	struct attribute **attrs;
	struct param_attribute *pa;

	// A parameter without permissions has no file; callers must filter it out first.
	BUG_ON(!kp->perm);
	if (!mk->mp) {
		mk->mp = (struct module_param_attrs *)kzalloc(sizeof(*mk->mp), GFP_KERNEL);
		if (!mk->mp)
			return -ENOMEM;
		mk->mp->grp.name = "parameters";
		mk->mp->grp.attrs = (struct attribute **)kzalloc(sizeof(mk->mp->grp.attrs[0]), GFP_KERNEL);
		if (!mk->mp->grp.attrs)
			return -ENOMEM;
	}
	// A failed krealloc leaves the old block intact and still reachable through mk->mp, so the
	// caller can free it.
	mp = (struct module_param_attrs *)krealloc(mk->mp, sizeof(*mp) + (mk->mp->num + 1) * sizeof(mp->attrs[0]),
						  GFP_KERNEL);
	if (!mp)
		return -ENOMEM;
	// Stored at once, because the old block may be gone and a later failure must still leave
	// mk->mp pointing at live memory.
	mk->mp = mp;
	// Two more than num: with three entries present, five slots hold those, the new one and the
	// closing null.
	attrs = (struct attribute **)krealloc(mp->grp.attrs, (mp->num + 2) * sizeof(mp->grp.attrs[0]), GFP_KERNEL);
	if (!attrs)
		return -ENOMEM;
	mp->grp.attrs = attrs;

	pa = &mp->attrs[mp->num];
	// krealloc does not clear the added space, and the handlers left unset must be null.
	memset(pa, 0, sizeof(*pa));
	pa->param = kp;
	pa->mattr.show = param_attr_show;
	/* A mode without write bits gets no store, whatever the file's mode
	 * becomes later. */
	if (kp->perm & 0222)
		pa->mattr.store = param_attr_store;
	// The name is borrowed, not copied, so it must live as long as the file.
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	mp->num++;
	for (unsigned int i = 0; i < mp->num; i++)
		mp->grp.attrs[i] = &mp->attrs[i].mattr.attr;
	mp->grp.attrs[mp->num] = nullptr;
	return 0;
}

static void free_module_param_attrs(struct module_kobject *mk)
{
	if (mk->mp)
		kfree(mk->mp->grp.attrs);
	kfree(mk->mp);
	// Cleared so that module_param_sysfs_remove, finding null, does nothing.
	mk->mp = nullptr;
}

// Collects all parameters before creating the group once. Order matters: each add_sysfs_param may
// move the arrays, which must not happen while sysfs points into them. With no visible parameter,
// mkobj.mp stays null and no group is made.
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
	bool params = false;
	int err;

	for (unsigned int i = 0; i < num_params; i++) {
		if (!kparam[i].perm)
			continue;
		err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
		if (err) {
			free_module_param_attrs(&mod->mkobj);
			return err;
		}
		params = true;
	}
	if (!params)
		return 0;
	err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	if (err)
		free_module_param_attrs(&mod->mkobj);
	return err;
}

void module_param_sysfs_remove(struct module *mod)
{
	if (!mod->mkobj.mp)
		return;
	// The group goes first, as its files point into the memory freed next.
	sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	free_module_param_attrs(&mod->mkobj);
}

/* ---- sections ---- */

struct module_sect_attr {
	// Embedded so that module_sect_read can step from the attribute back to the address.
	struct bin_attribute battr;
	unsigned long address;
};

// One allocation for the group and all sections. nsections counts the entries whose name was
// allocated and tells free_sect_attrs how far to go.
struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	struct module_sect_attr attrs[];
};

// On 64 bits this is 3 + 64 / 4 = 19: two for the prefix, sixteen digits and the newline.
#define MODULE_SECT_READ_SIZE (3 /* "0x", "\n" */ + (BITS_PER_LONG / 4))

static ssize_t module_sect_read(struct file *file, struct kobject *kobj, const struct bin_attribute *battr,
				char *buf, loff_t pos, size_t count)
{
	const struct module_sect_attr *sattr = container_of(battr, struct module_sect_attr, battr);
	char bounce[MODULE_SECT_READ_SIZE + 1];
	size_t wrote;

	// The value is handed out from offset 0 only; a read that continues further on is refused.
	if (pos != 0)
		return -EINVAL;
	// Formatted aside because scnprintf adds a terminating null, for which bounce has its extra
	// byte; the caller's buffer gets at most count bytes. The credentials are those the file was
	// opened with, and without the right to see addresses the null pointer is printed.
	wrote = (size_t)scnprintf(bounce, sizeof(bounce), "0x%px\n",
				  kallsyms_show_value(file->f_cred) ? (void *)sattr->address : nullptr);
	count = min(count, wrote);
	memcpy(buf, bounce, count);
	return (ssize_t)count;
}

static void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
	for (unsigned int section = 0; section < sect_attrs->nsections; section++)
		kfree(sect_attrs->attrs[section].battr.attr.name);
	kfree(sect_attrs->grp.bin_attrs);
	kfree(sect_attrs);
}

static int add_sect_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int nloaded = 0, i;
	struct module_sect_attrs *sect_attrs;
	const struct bin_attribute **gattr;
	int ret;

	// Counts the sections that occupy memory. The test must stay the same as in the filling loop
	// below, which trusts this number for the size of both arrays.
	for (i = 0; i < info->hdr->e_shnum; i++)
		if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size)
			nloaded++;
	sect_attrs = (struct module_sect_attrs *)kzalloc(sizeof(*sect_attrs) + nloaded * sizeof(sect_attrs->attrs[0]),
							 GFP_KERNEL);
	if (!sect_attrs)
		return -ENOMEM;
	// The extra zeroed slot is the null that ends the list for sysfs.
	gattr = (const struct bin_attribute **)kcalloc(nloaded + 1, sizeof(*gattr), GFP_KERNEL);
	if (!gattr) {
		kfree(sect_attrs);
		return -ENOMEM;
	}
	sect_attrs->grp.name = "sections";
	sect_attrs->grp.bin_attrs = gattr;

	for (unsigned int s = 0, n = 0; s < info->hdr->e_shnum; s++) {
		const Elf64_Shdr *sec = &info->sechdrs[s];
		struct module_sect_attr *sattr;

		if (!(sec->sh_flags & SHF_ALLOC) || !sec->sh_size)
			continue;
		sattr = &sect_attrs->attrs[n];
		sattr->address = sec->sh_addr;
		// Duplicated so that the attribute does not depend on the image's string table.
		sattr->battr.attr.name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
		if (!sattr->battr.attr.name) {
			// Leaves out the entry that failed: if the third copy fails, n is 2 and two names are
			// freed.
			sect_attrs->nsections = n;
			ret = -ENOMEM;
			goto out;
		}
		sattr->battr.read = module_sect_read;
		sattr->battr.size = MODULE_SECT_READ_SIZE;
		sattr->battr.attr.mode = 0400;
		gattr[n++] = &sattr->battr;
		sect_attrs->nsections = n;
	}
	ret = sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp);
	if (ret)
		goto out;
	// Set only on success, so remove_sect_attrs can take null to mean there is nothing to remove.
	mod->sect_attrs = sect_attrs;
	return 0;
out:
	free_sect_attrs(sect_attrs);
	return ret;
}

static void remove_sect_attrs(struct module *mod)
{
	if (!mod->sect_attrs)
		return;
	sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
	free_sect_attrs(mod->sect_attrs);
	mod->sect_attrs = nullptr;
}

/* ---- the directory ---- */

static void del_usage_links(struct module *mod)
{
	struct module_use *use;

	// Keeps target_list from changing during the walk.
	Guard<struct mutex> g(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list)
		sysfs_remove_link(use->target->holders_dir, mod->name);
}

// Puts a link named after mod into the holders directory of each module it uses: if a uses b,
// /sys/module/b/holders/a leads to /sys/module/a. The dependency records must therefore exist
// already.
static int add_usage_links(struct module *mod)
{
	struct module_use *use;
	int ret = 0;

	Guard<struct mutex> g(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list) {
		ret = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
		if (ret)
			break;
	}
	if (ret) {
		// del_usage_links takes the same mutex, so calling it with the lock held would deadlock.
		g.unlock();
		del_usage_links(mod);
	}
	return ret;
}

// Removes the files at indexes 0 to end, or up to the terminator when end is negative, and then
// frees the array.
static void module_remove_modinfo_attrs(struct module *mod, int end)
{
	struct module_attribute *attr;

	for (int i = 0; (attr = &mod->modinfo_attrs[i]) && attr->attr.name; i++) {
		if (end >= 0 && i > end)
			break;
		sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
		// Comes after the file's removal, so that no reader can still print the string being
		// freed.
		if (attr->free)
			attr->free(mod);
	}
	kfree(mod->modinfo_attrs);
	mod->modinfo_attrs = nullptr;
}

static int module_add_modinfo_attrs(struct module *mod)
{
	struct module_attribute *temp_attr;
	int error = 0;
	size_t i;

	// One entry more than the templates: the zeroed, nameless last one stops the loop in
	// module_remove_modinfo_attrs.
	mod->modinfo_attrs = (struct module_attribute *)kzalloc(
		(modinfo_attrs_count + 1) * sizeof(struct module_attribute), GFP_KERNEL);
	if (!mod->modinfo_attrs)
		return -ENOMEM;
	temp_attr = mod->modinfo_attrs;
	for (i = 0; i < modinfo_attrs_count; i++) {
		struct module_attribute *attr = modinfo_attrs[i];

		// temp_attr advances only when a file was made, so skipped templates leave no gap that
		// would end the array early.
		if (!attr->test || attr->test(mod)) {
			memcpy(temp_attr, attr, sizeof(*temp_attr));
			error = sysfs_create_file(&mod->mkobj.kobj, &temp_attr->attr);
			if (error)
				goto error_out;
			++temp_attr;
		}
	}
	return 0;
error_out:
	// A failure at index 3 passes 2, so the files at 0 to 2 are removed.
	module_remove_modinfo_attrs(mod, (int)(temp_attr - mod->modinfo_attrs) - 1);
	return error;
}

static int mod_sysfs_init(struct module *mod)
{
	struct kobject *kobj;
	int err;

	if (!module_kset) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	// Any directory of that name counts, including one made for built-in code. The lookup takes a
	// reference, which has to be returned.
	kobj = kset_find_obj(module_kset, mod->name);
	if (kobj) {
		pr_err("%s: module is already loaded\n", mod->name);
		kobject_put(kobj);
		return -EINVAL;
	}
	mod->mkobj.mod = mod;
	// kobject_init_and_add expects a zeroed object, whatever the record held before.
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	mod->mkobj.kobj.kset = module_kset;
	err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	// Even a failed add leaves the initial reference, and putting it is the way to release the
	// name.
	if (err)
		kobject_put(&mod->mkobj.kobj);
	return err;
}

// Drops the directory's reference and waits until nobody holds the object. The completion must be
// set before the put, which may run the release at once; it lives on this stack, so returning
// before the wait ends would leave the release a dead pointer.
static void mod_kobject_put(struct module *mod)
{
	DECLARE_COMPLETION(c);

	mod->mkobj.kobj_completion = &c;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&c);
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params)
{
	int err = mod_sysfs_init(mod);

	// mod_sysfs_init has already cleaned up after itself, so no label applies.
	if (err)
		return err;
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto out_unreg;
	}
	err = module_param_sysfs_setup(mod, kparam, num_params);
	if (err)
		goto out_unreg_holders;
	err = module_add_modinfo_attrs(mod);
	if (err)
		goto out_unreg_param;
	err = add_usage_links(mod);
	if (err)
		goto out_unreg_modinfo_attrs;
	err = add_sect_attrs(mod, info);
	if (err)
		goto out_del_usage_links;
	return 0;

// Each label undoes one finished step and falls into the next, in reverse order of setup. A step
// that fails has removed its own part: when add_usage_links fails, the jump goes to
// out_unreg_modinfo_attrs, past the link removal.
out_del_usage_links:
	del_usage_links(mod);
out_unreg_modinfo_attrs:
	module_remove_modinfo_attrs(mod, -1);
out_unreg_param:
	module_param_sysfs_remove(mod);
out_unreg_holders:
	kobject_put(mod->holders_dir);
out_unreg:
	mod_kobject_put(mod);
	return err;
}

void mod_sysfs_teardown(struct module *mod)
{
	// Clear when the directory was never added, in which case there is nothing to take down.
	if (!mod->mkobj.kobj.state_in_sysfs)
		return;
	del_usage_links(mod);
	module_remove_modinfo_attrs(mod, -1);
	module_param_sysfs_remove(mod);
	// kobject_put ignores null, so a module without this directory needs no test.
	kobject_put(mod->mkobj.drivers_dir);
	kobject_put(mod->holders_dir);
	remove_sect_attrs(mod);
	// Must be last: the holders object keeps a reference on its parent, and with that still held
	// the wait would not end.
	mod_kobject_put(mod);
}

/* ---- start-up ---- */

static ssize_t compression_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "xz\n");
}

static struct kobj_attribute module_compression_attr = {
	.attr = {.name = "compression", .mode = 0444},
	.show = compression_show,
	.store = nullptr,
};

// Lets events through for module directories only; other kobjects below them, such as holders,
// have another type and stay silent.
static int uevent_filter(const struct kobject *kobj) { return kobj->ktype == &module_ktype; }

static const struct kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

static int __init param_sysfs_init(void)
{
	// On failure module_kset stays null, which mod_sysfs_init and the late initcalls test before
	// using it.
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(param_sysfs_init);

/* ---- built-in code ---- */

/* The directory /sys/module/name, made when missing; referenced, or NULL
 * (reported) when it cannot be made. */
struct module_kobject *lookup_or_create_module_kobject(const char *name)
{
	struct module_kobject *mk;
	struct kobject *kobj;
	int err;

	kobj = kset_find_obj(module_kset, name);
	// The reference taken by kset_find_obj passes to the caller.
	if (kobj)
		return to_module_kobject(kobj);
	mk = (struct module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
	BUG_ON(!mk);
	// Null marks built-in code. The state, size and count handlers follow mk->mod, so of the
	// information files only uevent is created here.
	mk->mod = nullptr;
	mk->kobj.kset = module_kset;
	err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (!err)
		err = sysfs_create_file(&mk->kobj, &modinfo_uevent.attr);
	if (err) {
		kobject_put(&mk->kobj);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
		return nullptr;
	}
	/* One reference for the caller, besides the directory's own. */
	kobject_get(&mk->kobj);
	return mk;
}

/* A built-in parameter's file in the directory of modname: the group is
 * taken down and put up again with the file added. */
static void __init kernel_add_sysfs_param(const char *modname, const struct kernel_param *kparam,
					  unsigned int name_skip)
{
	struct module_kobject *mk = lookup_or_create_module_kobject(modname);
	int err;

	if (!mk)
		return;
	// add_sysfs_param may move the group and its attributes, so sysfs must let go of them before
	// the call.
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	// Skips the module prefix inside the parameter's own name, so no copy is needed.
	err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
	BUG_ON(err);
	err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	// Returns the lookup's reference; the directory stays through its own.
	kobject_put(&mk->kobj);
}

/* "printk.time" is the file time of /sys/module/printk/parameters; a name
 * without a dot is a file of /sys/module/kernel/parameters. */
static void __init param_sysfs_builtin(void)
{
	char modname[MODULE_NAME_LEN];

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		const char *dot;
		unsigned int name_len;

		if (!kp->perm)
			continue;
		dot = strchr(kp->name, '.');
		if (!dot) {
			strscpy(modname, "kernel", sizeof(modname));
			name_len = 0;
		} else {
			// The length includes the dot. For "printk.time" it is 7: strscpy with size 7 copies
			// "printk" and a terminator, and skipping 7 characters leaves "time". A prefix too
			// long for modname is cut to fit.
			name_len = (unsigned int)(dot - kp->name) + 1;
			strscpy(modname, kp->name, min_t(size_t, name_len, sizeof(modname)));
		}
		kernel_add_sysfs_param(modname, kp, name_len);
	}
}

ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	// The version comes from the attribute's surrounding record rather than from mk->mod, which is
	// null for built-in code.
	const struct module_version_attribute *vattr = container_of(mattr, struct module_version_attribute, mattr);

	return sysfs_emit(buf, "%s\n", vattr->version);
}

static void __init version_sysfs_builtin(void)
{
	for (const struct module_version_attribute *vattr = __start___modver; vattr < __stop___modver; vattr++) {
		struct module_kobject *mk = lookup_or_create_module_kobject(vattr->module_name);

		if (!mk)
			continue;
		// A failure is reported once and the remaining versions are still added.
		WARN_ON_ONCE(sysfs_create_file(&mk->kobj, &vattr->mattr.attr));
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		kobject_put(&mk->kobj);
	}
}

static int __init param_sysfs_builtin_init(void)
{
	if (!module_kset)
		return -ENOMEM;
	// Either order would do, since both calls create a missing directory or reuse the one they
	// find.
	version_sysfs_builtin();
	param_sysfs_builtin();
	return 0;
}
late_initcall(param_sysfs_builtin_init);

static int __init module_decompress_sysfs_init(void)
{
	// The file hangs on the set itself, giving /sys/module/compression. Failure is only logged,
	// and start-up goes on.
	if (!module_kset || sysfs_create_file(&module_kset->kobj, &module_compression_attr.attr))
		pr_warn("Failed to create 'compression' attribute");
	return 0;
}
late_initcall(module_decompress_sysfs_init);

} // extern "C"
