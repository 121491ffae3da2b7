// The live-patch core: a patch module's description checked and turned
// into records and a sysfs tree under /sys/kernel/livepatch, the old
// functions and the patch's own relocations resolved, redirection
// registered and the transition started; modules loading or leaving
// later are followed, and patches are freed once nothing uses them.
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/livepatch.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "../module/internal.h"
#include "core.h"

#undef pr_fmt
#define pr_fmt(fmt) "livepatch: " fmt

extern "C" {

DEFINE_MUTEX(klp_mutex);
LIST_HEAD(klp_patches);
static struct kobject *klp_root_kobj;

static bool klp_is_module(struct klp_object *obj) { return obj->name; }

// The module an object names, when it is loaded and its coming has been
// seen; called with klp_mutex held.
static void klp_find_object_module(struct klp_object *obj)
{
	struct module *mod;

	if (!klp_is_module(obj))
		return;
	rcu_read_lock();
	mod = find_module(obj->name);
	// No reference is taken: unloading is followed through going.
	if (mod && mod->klp_alive)
		obj->mod = mod;
	rcu_read_unlock();
}

struct klp_find_arg {
	const char *name;
	unsigned long addr;
	unsigned long count;
	unsigned long pos;
};

static int klp_match_callback(void *data, unsigned long addr)
{
	struct klp_find_arg *args = (struct klp_find_arg *)data;

	args->addr = addr;
	args->count++;
	// Stop at the asked position, or at the second match of a name
	// that must be unique.
	if ((args->pos && args->count == args->pos) || (!args->pos && args->count > 1))
		return 1;
	return 0;
}

static int klp_find_callback(void *data, const char *name, unsigned long addr)
{
	struct klp_find_arg *args = (struct klp_find_arg *)data;

	if (strcmp(args->name, name))
		return 0;
	return klp_match_callback(data, addr);
}

static int klp_find_object_symbol(const char *objname, const char *name, unsigned long sympos, unsigned long *addr)
{
	struct klp_find_arg args = {.name = name, .addr = 0, .count = 0, .pos = sympos};

	if (objname)
		module_kallsyms_on_each_symbol(objname, klp_find_callback, &args);
	else
		kallsyms_on_each_match_symbol(klp_match_callback, name, &args);

	if (args.addr == 0)
		pr_err("symbol '%s' not found in symbol table\n", name);
	else if (args.count > 1 && sympos == 0)
		pr_err("unresolvable ambiguity for symbol '%s' in object '%s'\n", name, objname);
	else if (sympos != args.count && sympos > 0)
		pr_err("symbol position %lu for symbol '%s' in object '%s' not found\n", sympos, name,
		       objname ? objname : "vmkorvu");
	else {
		*addr = args.addr;
		return 0;
	}
	*addr = 0;
	return -EINVAL;
}

// Parses ".klp.sym.OBJECT.SYMBOL,POS"; false when it does not match.
static bool klp_parse_sym(const char *name, char *objname, char *symname, unsigned long *pos)
{
	const char *p = name, *dot, *comma;

	if (strncmp(p, ".klp.sym.", 9))
		return false;
	p += 9;
	dot = strchr(p, '.');
	if (!dot || dot == p || dot - p > KLP_MAX_OBJ_NAME)
		return false;
	memcpy(objname, p, (size_t)(dot - p));
	objname[dot - p] = '\0';
	p = dot + 1;
	comma = strchr(p, ',');
	if (!comma || comma == p || comma - p > KLP_MAX_FUNC_NAME)
		return false;
	memcpy(symname, p, (size_t)(comma - p));
	symname[comma - p] = '\0';
	return !kstrtoul(comma + 1, 10, pos);
}

static int klp_resolve_symbols(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symndx, Elf64_Shdr *relasec,
			       const char *sec_objname)
{
	char sym_objname[KLP_MAX_OBJ_NAME + 1], sym_name[KLP_MAX_FUNC_NAME + 1];
	Elf64_Rela *relas = (Elf64_Rela *)relasec->sh_addr;
	bool sec_vmkorvu = !strcmp(sec_objname, "vmkorvu");
	unsigned long sympos, addr;
	Elf64_Sym *sym;
	int ret;

	for (unsigned long i = 0; i < relasec->sh_size / sizeof(Elf64_Rela); i++) {
		sym = (Elf64_Sym *)sechdrs[symndx].sh_addr + ELF64_R_SYM(relas[i].r_info);
		if (sym->st_shndx != SHN_LIVEPATCH) {
			pr_err("symbol %s is not marked as a livepatch symbol\n", strtab + sym->st_name);
			return -EINVAL;
		}
		if (!klp_parse_sym(strtab + sym->st_name, sym_objname, sym_name, &sympos)) {
			pr_err("symbol %s has an incorrectly formatted name\n", strtab + sym->st_name);
			return -EINVAL;
		}
		bool sym_vmkorvu = !strcmp(sym_objname, "vmkorvu");

		if (!sec_vmkorvu && sym_vmkorvu) {
			pr_err("invalid access to vmkorvu symbol '%s' from module-specific livepatch relocation section\n",
			       sym_name);
			return -EINVAL;
		}
		ret = klp_find_object_symbol(sym_vmkorvu ? nullptr : sym_objname, sym_name, sympos, &addr);
		if (ret)
			return ret;
		sym->st_value = addr;
	}
	return 0;
}

static int klp_write_section_relocs(struct module *pmod, Elf64_Shdr *sechdrs, const char *shstrtab,
				    const char *strtab, unsigned int symndx, unsigned int secndx, const char *objname,
				    bool apply)
{
	const char *secname = shstrtab + sechdrs[secndx].sh_name;
	char sec_objname[KLP_MAX_OBJ_NAME + 1];
	const char *p, *dot;
	int ret;

	if (strncmp(secname, ".klp.rela.", 10)) {
		pr_err("section %s has an incorrectly formatted name\n", secname);
		return -EINVAL;
	}
	p = secname + 10;
	dot = strchr(p, '.');
	if (!dot || dot == p || dot - p > KLP_MAX_OBJ_NAME) {
		pr_err("section %s has an incorrectly formatted name\n", secname);
		return -EINVAL;
	}
	memcpy(sec_objname, p, (size_t)(dot - p));
	sec_objname[dot - p] = '\0';
	if (strcmp(objname ? objname : "vmkorvu", sec_objname))
		return 0;
	if (apply) {
		ret = klp_resolve_symbols(sechdrs, strtab, symndx, sechdrs + secndx, sec_objname);
		if (ret)
			return ret;
		return apply_relocate_add(sechdrs, strtab, symndx, secndx, pmod);
	}
	clear_relocate_add(sechdrs, strtab, symndx, secndx, pmod);
	return 0;
}

int klp_apply_section_relocs(struct module *pmod, Elf64_Shdr *sechdrs, const char *shstrtab, const char *strtab,
			     unsigned int symndx, unsigned int secndx, const char *objname)
{
	return klp_write_section_relocs(pmod, sechdrs, shstrtab, strtab, symndx, secndx, objname, true);
}

static int klp_write_object_relocs(struct klp_patch *patch, struct klp_object *obj, bool apply)
{
	struct klp_modinfo *info = patch->mod->klp_info;
	const char *strtab;
	int ret;

	if (!info)
		return 0;
	strtab = (const char *)info->sechdrs[info->sechdrs[info->symndx].sh_link].sh_addr;
	for (unsigned int i = 1; i < info->hdr.e_shnum; i++) {
		if (!(info->sechdrs[i].sh_flags & SHF_RELA_LIVEPATCH))
			continue;
		ret = klp_write_section_relocs(patch->mod, info->sechdrs, info->secstrings, strtab, info->symndx, i,
					       obj->name, apply);
		if (ret)
			return ret;
	}
	return 0;
}

// --- sysfs ---

static ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
static ssize_t force_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);

static ssize_t enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);

	return sysfs_emit(buf, "%d\n", patch->enabled);
}

static ssize_t transition_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);

	return sysfs_emit(buf, "%d\n", patch == klp_transition_patch);
}

static ssize_t replace_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);

	return sysfs_emit(buf, "%d\n", patch->replace);
}

static ssize_t patched_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct klp_object *obj = container_of(kobj, struct klp_object, kobj);

	return sysfs_emit(buf, "%d\n", obj->patched);
}

static struct kobj_attribute enabled_kobj_attr = __ATTR_RW(enabled);
static struct kobj_attribute transition_kobj_attr = __ATTR_RO(transition);
static struct kobj_attribute force_kobj_attr = __ATTR_WO(force);
static struct kobj_attribute replace_kobj_attr = __ATTR_RO(replace);
static struct attribute *klp_patch_attrs[] = {
	&enabled_kobj_attr.attr, &transition_kobj_attr.attr, &force_kobj_attr.attr, &replace_kobj_attr.attr, nullptr,
};
static const struct attribute_group klp_patch_group = {.attrs = klp_patch_attrs};
static const struct attribute_group *klp_patch_groups[] = {&klp_patch_group, nullptr};

static struct kobj_attribute patched_kobj_attr = __ATTR_RO(patched);
static struct attribute *klp_object_attrs[] = {&patched_kobj_attr.attr, nullptr};
static const struct attribute_group klp_object_group = {.attrs = klp_object_attrs};
static const struct attribute_group *klp_object_groups[] = {&klp_object_group, nullptr};

static void klp_kobj_release_patch(struct kobject *kobj)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);

	complete(&patch->finish);
}

static void klp_kobj_release_object(struct kobject *kobj)
{
	struct klp_object *obj = container_of(kobj, struct klp_object, kobj);

	if (obj->dynamic) {
		kfree(obj->name);
		kfree(obj);
	}
}

static void klp_kobj_release_func(struct kobject *kobj)
{
	struct klp_func *func = container_of(kobj, struct klp_func, kobj);

	if (func->nop) {
		kfree(func->old_name);
		kfree(func);
	}
}

static const struct kobj_type klp_ktype_patch = {
	.release = klp_kobj_release_patch,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = klp_patch_groups,
};
static const struct kobj_type klp_ktype_object = {
	.release = klp_kobj_release_object,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = klp_object_groups,
};
static const struct kobj_type klp_ktype_func = {
	.release = klp_kobj_release_func,
	.sysfs_ops = &kobj_sysfs_ops,
};

// --- freeing ---

static void __klp_free_funcs(struct klp_object *obj, bool nops_only)
{
	struct klp_func *func, *tmp_func;

	klp_for_each_func_safe(obj, func, tmp_func) {
		if (nops_only && !func->nop)
			continue;
		list_del(&func->node);
		kobject_put(&func->kobj);
	}
}

static void klp_free_object_loaded(struct klp_object *obj)
{
	struct klp_func *func;

	obj->mod = nullptr;
	klp_for_each_func(obj, func) {
		func->old_func = nullptr;
		if (func->nop)
			func->new_func = nullptr;
	}
}

static void __klp_free_objects(struct klp_patch *patch, bool nops_only)
{
	struct klp_object *obj, *tmp_obj;

	klp_for_each_object_safe(patch, obj, tmp_obj) {
		__klp_free_funcs(obj, nops_only);
		if (nops_only && !obj->dynamic)
			continue;
		list_del(&obj->node);
		kobject_put(&obj->kobj);
	}
}

static void klp_free_objects(struct klp_patch *patch) { __klp_free_objects(patch, false); }

static void klp_free_patch_start(struct klp_patch *patch)
{
	if (!list_empty(&patch->list))
		list_del(&patch->list);
	klp_free_objects(patch);
}

static void klp_free_patch_finish(struct klp_patch *patch)
{
	kobject_put(&patch->kobj);
	wait_for_completion(&patch->finish);
	// A forced patch may still have tasks in its code: it stays.
	if (!patch->forced)
		module_put(patch->mod);
}

static void klp_free_patch_work_fn(struct work_struct *work)
{
	struct klp_patch *patch = container_of(work, struct klp_patch, free_work);

	klp_free_patch_finish(patch);
}

void klp_free_patch_async(struct klp_patch *patch)
{
	klp_free_patch_start(patch);
	schedule_work(&patch->free_work);
}

void klp_free_replaced_patches_async(struct klp_patch *new_patch)
{
	struct klp_patch *old_patch, *tmp_patch;

	klp_for_each_patch_safe(old_patch, tmp_patch) {
		if (old_patch == new_patch)
			return;
		klp_free_patch_async(old_patch);
	}
}

void klp_unpatch_replaced_patches(struct klp_patch *new_patch)
{
	struct klp_patch *old_patch;

	klp_for_each_patch(old_patch) {
		if (old_patch == new_patch)
			return;
		old_patch->enabled = false;
		klp_unpatch_objects(old_patch);
	}
}

void klp_discard_nops(struct klp_patch *new_patch)
{
	klp_unpatch_objects_dynamic(klp_transition_patch);
	__klp_free_objects(klp_transition_patch, true);
}

// --- replace mode: no-op entries ---

static struct klp_object *klp_find_object(struct klp_patch *patch, struct klp_object *old_obj)
{
	struct klp_object *obj;

	klp_for_each_object(patch, obj) {
		if (klp_is_module(old_obj)) {
			if (klp_is_module(obj) && !strcmp(old_obj->name, obj->name))
				return obj;
		} else if (!klp_is_module(obj)) {
			return obj;
		}
	}
	return nullptr;
}

static struct klp_func *klp_find_func(struct klp_object *obj, struct klp_func *old_func)
{
	struct klp_func *func;

	klp_for_each_func(obj, func) {
		if (!strcmp(old_func->old_name, func->old_name) &&
		    (old_func->old_sympos == func->old_sympos || (old_func->old_sympos <= 1 && func->old_sympos <= 1)))
			return func;
	}
	return nullptr;
}

static void klp_init_func_early(struct klp_object *obj, struct klp_func *func)
{
	kobject_init(&func->kobj, &klp_ktype_func);
	list_add_tail(&func->node, &obj->func_list);
}

static void klp_init_object_early(struct klp_patch *patch, struct klp_object *obj)
{
	INIT_LIST_HEAD(&obj->func_list);
	kobject_init(&obj->kobj, &klp_ktype_object);
	list_add_tail(&obj->node, &patch->obj_list);
}

static int klp_add_nops(struct klp_patch *patch)
{
	struct klp_patch *old_patch;
	struct klp_object *old_obj, *obj;
	struct klp_func *old_func, *func;

	klp_for_each_patch(old_patch) {
		klp_for_each_object(old_patch, old_obj) {
			obj = klp_find_object(patch, old_obj);
			if (!obj) {
				obj = (struct klp_object *)kzalloc(sizeof(*obj), GFP_KERNEL);
				if (!obj)
					return -ENOMEM;
				if (old_obj->name) {
					obj->name = kstrdup(old_obj->name, GFP_KERNEL);
					if (!obj->name) {
						kfree(obj);
						return -ENOMEM;
					}
				}
				klp_init_object_early(patch, obj);
				obj->dynamic = true;
			}
			klp_for_each_func(old_obj, old_func) {
				if (klp_find_func(obj, old_func))
					continue;
				func = (struct klp_func *)kzalloc(sizeof(*func), GFP_KERNEL);
				if (!func)
					return -ENOMEM;
				func->old_name = kstrdup(old_func->old_name, GFP_KERNEL);
				if (!func->old_name) {
					kfree(func);
					return -ENOMEM;
				}
				func->old_sympos = old_func->old_sympos;
				func->nop = true;
				klp_init_func_early(obj, func);
			}
		}
	}
	return 0;
}

// --- building the records ---

static int klp_init_object_loaded(struct klp_patch *patch, struct klp_object *obj)
{
	struct klp_func *func;
	unsigned long addr;
	int ret;

	if (klp_is_module(obj)) {
		ret = klp_write_object_relocs(patch, obj, true);
		if (ret)
			return ret;
	}
	klp_for_each_func(obj, func) {
		ret = klp_find_object_symbol(obj->name, func->old_name, func->old_sympos, &addr);
		if (ret)
			return ret;
		func->old_func = (void *)addr;
		if (!kallsyms_lookup_size_offset(addr, &func->old_size, nullptr)) {
			pr_err("kallsyms size lookup failed for '%s'\n", func->old_name);
			return -ENOENT;
		}
		if (func->nop)
			func->new_func = func->old_func;
		if (!kallsyms_lookup_size_offset((unsigned long)func->new_func, &func->new_size, nullptr)) {
			pr_err("kallsyms size lookup failed for '%s' replacement\n", func->old_name);
			return -ENOENT;
		}
	}
	return 0;
}

static int klp_init_func(struct klp_object *obj, struct klp_func *func)
{
	if (!func->old_name)
		return -EINVAL;
	if (!func->new_func && !func->nop)
		return -EINVAL;
	if (strlen(func->old_name) >= KLP_MAX_FUNC_NAME)
		return -EINVAL;
	INIT_LIST_HEAD(&func->stack_node);
	func->patched = false;
	func->transition = false;
	return kobject_add(&func->kobj, &obj->kobj, "%s,%lu", func->old_name, func->old_sympos ? func->old_sympos : 1);
}

static int klp_init_object(struct klp_patch *patch, struct klp_object *obj)
{
	struct klp_func *func;
	int ret;

	if (klp_is_module(obj) && strlen(obj->name) >= KLP_MAX_OBJ_NAME)
		return -EINVAL;
	obj->patched = false;
	obj->mod = nullptr;
	klp_find_object_module(obj);
	ret = kobject_add(&obj->kobj, &patch->kobj, "%s", klp_is_module(obj) ? obj->name : "vmkorvu");
	if (ret)
		return ret;
	klp_for_each_func(obj, func) {
		ret = klp_init_func(obj, func);
		if (ret)
			return ret;
	}
	if (klp_is_object_loaded(obj))
		ret = klp_init_object_loaded(patch, obj);
	return ret;
}

static void klp_init_patch_early(struct klp_patch *patch)
{
	struct klp_object *obj;
	struct klp_func *func;

	INIT_LIST_HEAD(&patch->list);
	INIT_LIST_HEAD(&patch->obj_list);
	kobject_init(&patch->kobj, &klp_ktype_patch);
	patch->enabled = false;
	patch->forced = false;
	INIT_WORK(&patch->free_work, klp_free_patch_work_fn);
	init_completion(&patch->finish);
	klp_for_each_object_static(patch, obj) {
		klp_init_object_early(patch, obj);
		klp_for_each_func_static(obj, func)
			klp_init_func_early(obj, func);
	}
}

static int klp_init_patch(struct klp_patch *patch)
{
	struct klp_object *obj;
	int ret;

	ret = kobject_add(&patch->kobj, klp_root_kobj, "%s", patch->mod->name);
	if (ret)
		return ret;
	if (patch->replace) {
		ret = klp_add_nops(patch);
		if (ret)
			return ret;
	}
	klp_for_each_object(patch, obj) {
		ret = klp_init_object(patch, obj);
		if (ret)
			return ret;
	}
	list_add_tail(&patch->list, &klp_patches);
	return 0;
}

static int __klp_enable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;
	int ret;

	if (klp_transition_patch)
		return -EBUSY;
	if (WARN_ON(patch->enabled))
		return -EINVAL;
	pr_notice("enabling patch '%s'\n", patch->mod->name);
	klp_init_transition(patch, KLP_TRANSITION_PATCHED);
	// Task states are set before the functions become visible.
	smp_wmb();
	klp_for_each_object(patch, obj) {
		if (!klp_is_object_loaded(obj))
			continue;
		ret = klp_pre_patch_callback(obj);
		if (ret) {
			pr_warn("pre-patch callback failed for object '%s'\n", klp_is_module(obj) ? obj->name : "vmkorvu");
			goto err;
		}
		ret = klp_patch_object(obj);
		if (ret) {
			pr_warn("failed to patch object '%s'\n", klp_is_module(obj) ? obj->name : "vmkorvu");
			goto err;
		}
	}
	klp_start_transition();
	patch->enabled = true;
	klp_try_complete_transition();
	return 0;
err:
	pr_warn("failed to enable patch '%s'\n", patch->mod->name);
	klp_cancel_transition();
	return ret;
}
EXPORT_SYMBOL_GPL(klp_enable_patch);

int klp_enable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;
	int ret;

	if (!patch || !patch->mod || !patch->objs)
		return -EINVAL;
	klp_for_each_object_static(patch, obj) {
		if (!obj->funcs)
			return -EINVAL;
	}
	if (!patch->mod->klp) {
		pr_err("module %s is not marked as a livepatch module\n", patch->mod->name);
		return -EINVAL;
	}
	if (!klp_root_kobj)
		return -ENODEV;
	mutex_lock(&klp_mutex);
	if (!klp_is_patch_compatible(patch)) {
		pr_err("Livepatch patch (%s) is not compatible with the already installed livepatches.\n",
		       patch->mod->name);
		mutex_unlock(&klp_mutex);
		return -EINVAL;
	}
	if (!try_module_get(patch->mod)) {
		mutex_unlock(&klp_mutex);
		return -ENODEV;
	}
	klp_init_patch_early(patch);
	ret = klp_init_patch(patch);
	if (ret)
		goto err;
	ret = __klp_enable_patch(patch);
	if (ret)
		goto err;
	mutex_unlock(&klp_mutex);
	return 0;
err:
	klp_free_patch_start(patch);
	mutex_unlock(&klp_mutex);
	klp_free_patch_finish(patch);
	return ret;
}

static int __klp_disable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;

	if (WARN_ON(!patch->enabled))
		return -EINVAL;
	if (klp_transition_patch)
		return -EBUSY;
	klp_init_transition(patch, KLP_TRANSITION_UNPATCHED);
	klp_for_each_object(patch, obj)
		if (obj->patched)
			klp_pre_unpatch_callback(obj);
	// The functions' transition marks are visible before any task is
	// told to switch.
	smp_wmb();
	klp_start_transition();
	patch->enabled = false;
	klp_try_complete_transition();
	return 0;
}

static ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);
	bool enabled;
	int ret;

	ret = kstrtobool(buf, &enabled);
	if (ret)
		return ret;
	mutex_lock(&klp_mutex);
	if (patch->enabled == enabled) {
		ret = -EINVAL;
		goto out;
	}
	if (patch == klp_transition_patch)
		klp_reverse_transition();
	else if (!enabled)
		ret = __klp_disable_patch(patch);
	else
		ret = -EINVAL; // a disabled patch is being freed
out:
	mutex_unlock(&klp_mutex);
	return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t force_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);
	bool val;
	int ret;

	ret = kstrtobool(buf, &val);
	if (ret)
		return ret;
	if (!val)
		return (ssize_t)count;
	mutex_lock(&klp_mutex);
	if (patch != klp_transition_patch) {
		mutex_unlock(&klp_mutex);
		return -EINVAL;
	}
	klp_force_transition();
	mutex_unlock(&klp_mutex);
	return (ssize_t)count;
}

// --- modules coming and going ---

static void klp_cleanup_module_patches_limited(struct module *mod, struct klp_patch *limit)
{
	struct klp_patch *patch;
	struct klp_object *obj;

	klp_for_each_patch(patch) {
		if (patch == limit)
			break;
		klp_for_each_object(patch, obj) {
			if (!klp_is_module(obj) || strcmp(obj->name, mod->name))
				continue;
			if (patch != klp_transition_patch)
				klp_pre_unpatch_callback(obj);
			pr_notice("reverting patch '%s' on unloading module '%s'\n", patch->mod->name, obj->mod->name);
			klp_unpatch_object(obj);
			klp_post_unpatch_callback(obj);
			klp_write_object_relocs(patch, obj, false);
			klp_free_object_loaded(obj);
			break;
		}
	}
}

int klp_module_coming(struct module *mod)
{
	struct klp_patch *patch;
	struct klp_object *obj;
	int ret;

	if (WARN_ON(mod->state != MODULE_STATE_COMING))
		return -EINVAL;
	if (!strcmp(mod->name, "vmkorvu")) {
		pr_err("vmkorvu.ko: invalid module name\n");
		return -EINVAL;
	}
	mutex_lock(&klp_mutex);
	mod->klp_alive = true;
	klp_for_each_patch(patch) {
		klp_for_each_object(patch, obj) {
			if (!klp_is_module(obj) || strcmp(obj->name, mod->name))
				continue;
			obj->mod = mod;
			ret = klp_init_object_loaded(patch, obj);
			if (ret) {
				pr_warn("failed to initialize patch '%s' for module '%s' (%d)\n", patch->mod->name,
					obj->mod->name, ret);
				goto err;
			}
			pr_notice("applying patch '%s' to loading module '%s'\n", patch->mod->name, obj->mod->name);
			ret = klp_pre_patch_callback(obj);
			if (ret) {
				pr_warn("pre-patch callback failed for object '%s'\n", obj->name);
				goto err;
			}
			ret = klp_patch_object(obj);
			if (ret) {
				pr_warn("failed to apply patch '%s' to module '%s' (%d)\n", patch->mod->name,
					obj->mod->name, ret);
				klp_post_unpatch_callback(obj);
				goto err;
			}
			if (patch != klp_transition_patch)
				klp_post_patch_callback(obj);
			break;
		}
	}
	mutex_unlock(&klp_mutex);
	return 0;
err:
	pr_warn("patch '%s' failed for module '%s', refusing to load module '%s'\n", patch->mod->name, obj->mod->name,
		obj->mod->name);
	mod->klp_alive = false;
	obj->mod = nullptr;
	klp_cleanup_module_patches_limited(mod, patch);
	mutex_unlock(&klp_mutex);
	return ret;
}

void klp_module_going(struct module *mod)
{
	if (WARN_ON(mod->state != MODULE_STATE_GOING && mod->state != MODULE_STATE_COMING))
		return;
	mutex_lock(&klp_mutex);
	mod->klp_alive = false;
	klp_cleanup_module_patches_limited(mod, nullptr);
	mutex_unlock(&klp_mutex);
}

static int __init klp_init(void)
{
	klp_root_kobj = kobject_create_and_add("livepatch", kernel_kobj);
	if (!klp_root_kobj)
		return -ENOMEM;
	return 0;
}
device_initcall(klp_init);

} // extern "C"
