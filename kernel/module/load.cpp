// Loading a module: init_module from a user buffer, finit_module from an
// open file (concurrent loads of one file share one attempt), and the
// pipeline load_module, whose every stage is undone in reverse on failure,
// ending in do_init_module, which runs the init function and retires the
// init-only memory behind one RCU grace period for all pending modules.
#include <korvu/async.h>
#include <korvu/audit.h>
#include <arch/nospec-branch.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/completion.h>
#include <korvu/dynamic_debug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/execmem.h>
#include <korvu/extable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kernel_read_file.h>
#include <korvu/kstrtox.h>
#include <korvu/ftrace.h>
#include <korvu/livepatch.h>
#include <korvu/llist.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>
#include <generated/compile.h>

#include "internal.h"

extern "C" {

// Takes a module image from a system call to a live module. Both calls fill a load_info and pass
// it to load_module, which checks the image, moves it into its own memory, links it into the
// module list as UNFORMED, relocates it, makes it COMING and hands it to do_init_module, where it
// ends LIVE or GOING. The list and the state changes seen by duplicate checks go with
// module_mutex, and sleepers on module_wq are woken when a load finishes or fails. Readers that
// walk the list or symbols under RCU are waited for before memory is freed.
int modules_disabled;
static bool async_probe;
module_param(async_probe, bool, 0644);

static char *module_blacklist;
static int __init module_blacklist_setup(char *str)
{
	module_blacklist = str;
	return 1;
}
__setup("module_blacklist=", module_blacklist_setup);

static int __init nomodule_setup(char *str)
{
	modules_disabled = 1;
	return 1;
}
__setup("nomodule", nomodule_setup);

static const char vermagic[] = UTS_RELEASE MODULE_VERMAGIC_SUFFIX;

// Records the taint twice, for the whole kernel and in the module's own mask, so that the culprit
// can still be told.
void add_taint_module(struct module *mod, unsigned int flag, int lockdep_ok)
{
	add_taint(flag, lockdep_ok);
	set_bit(flag, &mod->taints);
}

/* ---- retiring init memory ---- */

struct mod_initfree {
	struct llist_node node;
	// The addresses are copied here because do_init_module clears the module's own bases before
	// the work runs.
	void *init_text;
	void *init_data;
	void *init_rodata;
};

static LLIST_HEAD(init_free_list);

static void do_free_init(struct work_struct *w)
{
	// The list is taken before the grace period, so each entry freed below has waited through a
	// full one. Entries added later find an empty list and schedule the work again.
	struct llist_node *pos, *n, *list = llist_del_all(&init_free_list);

	/* Symbol lookups may still walk the init symbols. */
	synchronize_rcu();
	llist_for_each_safe(pos, n, list) {
		struct mod_initfree *initfree = container_of(pos, struct mod_initfree, node);

		execmem_free(initfree->init_text);
		execmem_free(initfree->init_data);
		execmem_free(initfree->init_rodata);
		kfree(initfree);
	}
}

static DECLARE_WORK(init_free_wq, do_free_init);

void flush_module_init_free_work(void) { flush_work(&init_free_wq); }

/* ---- the patient duplicate check ---- */

static bool finished_loading(const char *name)
{
	struct module *mod;

	// The mutex is taken here, so the waiter must not hold it while evaluating this condition.
	Guard<struct mutex> g(&module_mutex);
	mod = find_module_all(name, strlen(name), true);
	return !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
}

/* Caller holds module_mutex; it is dropped while a namesake loads. */
static int module_patient_check_exists(const char *name)
{
	struct module *old = find_module_all(name, strlen(name), true);
	int err;

	if (!old)
		return 0;
	if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
		// The other load needs this mutex to get on, and finished_loading takes it too. It is
		// retaken before the error check because the caller expects to hold it on return.
		mutex_unlock(&module_mutex);
		err = wait_event_interruptible(module_wq, finished_loading(name));
		mutex_lock(&module_mutex);
		if (err)
			return err;
		// The old pointer may have been freed during the sleep, so the name is looked up afresh.
		old = find_module_all(name, strlen(name), true);
	}
	if (old && old->state == MODULE_STATE_LIVE)
		return -EEXIST;
	// A namesake that is still there but not live, for instance one being unloaded, gives -EBUSY;
	// -EEXIST is kept for one that is up and running.
	return old ? -EBUSY : 0;
}

static bool blacklisted(const char *module_name)
{
	const char *p;
	size_t len;

	if (!module_blacklist)
		return false;
	for (p = module_blacklist; *p; p += len) {
		// For the list "foo,barx" the first piece has length 3 and the next starts 4 further on.
		// Comparing lengths as well keeps "bar" from matching "barx". An empty piece has length 0
		// and is stepped over by its comma.
		len = strcspn(p, ",");
		if (strlen(module_name) == len && !memcmp(module_name, p, len))
			return true;
		if (p[len] == ',')
			len++;
	}
	return false;
}

/* ---- early checks and taints ---- */

static int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
	const char *modmagic = get_modinfo(info, "vermagic");
	int err;

	// Ignoring the version magic is handled as if it were absent, so try_to_force_load decides
	// whether the load may go on.
	if (flags & MODULE_INIT_IGNORE_VERMAGIC)
		modmagic = nullptr;
	if (!modmagic) {
		err = try_to_force_load(mod, "bad vermagic");
		if (err)
			return err;
	} else if (!same_magic(modmagic, vermagic, info->index.vers)) {
		pr_err("%s: version magic '%s' should be '%s'\n", info->name, modmagic, vermagic);
		return -ENOEXEC;
	}
	// This writes to the record inside the temporary image; the mark survives because move_module
	// copies that record with its section.
	if (get_modinfo(info, "livepatch"))
		mod->klp = true;
	return 0;
}

static void module_augment_kernel_taints(struct module *mod, struct load_info *info)
{
	static bool unsigned_warned, livepatch_warned;

	if (!get_modinfo(info, "intree")) {
		if (!test_taint(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		add_taint_module(mod, TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
	}
	if (!retpoline_module_ok(get_modinfo(info, "retpoline") != nullptr))
		pr_warn("%s: loading module not compiled with retpoline compiler.\n", mod->name);
	if (get_modinfo(info, "staging")) {
		add_taint_module(mod, TAINT_CRAP, LOCKDEP_STILL_OK);
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	if (mod->klp) {
		if (!livepatch_warned)
			pr_notice("%s: tainting kernel with TAINT_LIVEPATCH\n", mod->name);
		livepatch_warned = true;
		add_taint_module(mod, TAINT_LIVEPATCH, LOCKDEP_STILL_OK);
	}
	if (get_modinfo(info, "test")) {
		if (!test_taint(TAINT_TEST))
			pr_warn("%s: loading test module taints kernel.\n", mod->name);
		add_taint_module(mod, TAINT_TEST, LOCKDEP_STILL_OK);
	}
	// Unlike the message, which appears once, the taint is set for each module without a valid
	// signature.
	mod->sig_ok = info->sig_ok;
	if (!mod->sig_ok) {
		if (!unsigned_warned)
			pr_notice("%s: module verification failed: signature and/or required key missing - tainting kernel\n",
				  mod->name);
		unsigned_warned = true;
		add_taint_module(mod, TAINT_UNSIGNED_MODULE, LOCKDEP_STILL_OK);
	}
}

static int rewrite_section_headers(struct load_info *info, int flags)
{
	info->sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *shdr = &info->sechdrs[i];

		// Headers of a relocatable image carry offsets. From here sh_addr is a usable address in
		// the temporary copy, until move_module replaces it for the allocated sections.
		shdr->sh_addr = (unsigned long)info->hdr + shdr->sh_offset;
	}
	/* Consulted, never kept. */
	info->sechdrs[info->index.vers].sh_flags &= ~(u64)SHF_ALLOC;
	info->sechdrs[info->index.info].sh_flags &= ~(u64)SHF_ALLOC;
	return 0;
}

static int early_mod_check(struct load_info *info, int flags)
{
	int err;

	// The blacklist needs only the name and comes first. The version and modinfo checks read
	// section contents, so they have to follow the rewriting of the headers.
	if (blacklisted(info->name)) {
		pr_err("Module %s is blacklisted\n", info->name);
		return -EPERM;
	}
	err = rewrite_section_headers(info, flags);
	if (err)
		return err;
	if (!check_modstruct_version(info, info->mod))
		return -ENOEXEC;
	err = check_modinfo(info->mod, info, flags);
	if (err)
		return err;
	// Finding a duplicate now saves the allocation and copying. The mutex is dropped on return, so
	// add_unformed_module has to repeat the check when it links the module.
	Guard<struct mutex> g(&module_mutex);
	return module_patient_check_exists(info->mod->name);
}

/* ---- layout ---- */

static struct module *layout_and_allocate(struct load_info *info, int flags)
{
	struct module *mod;
	unsigned int ndx;
	int err;

	err = module_enforce_rwx_sections(info->hdr, info->sechdrs, info->secstrings, info->mod);
	if (err)
		return (struct module *)ERR_PTR(err);

	// Per-cpu data gets its own allocation in percpu_modalloc. Without the flag the layout gives
	// the section no place, and its header keeps pointing at the image, from which percpu_modcopy
	// reads.
	info->sechdrs[info->index.pcpu].sh_flags &= ~(u64)SHF_ALLOC;
	ndx = find_sec(info, ".data..ro_after_init");
	// The flag is set by section name, before layout_sections, which sorts sections into regions
	// by their flags.
	if (ndx)
		info->sechdrs[ndx].sh_flags |= SHF_RO_AFTER_INIT;
	ndx = find_sec(info, "__jump_table");
	if (ndx)
		info->sechdrs[ndx].sh_flags |= SHF_RO_AFTER_INIT;

	// layout_sections resets all the places, so the symbol tables must be added after it. Both
	// have to finish before move_module, which allocates the sizes they have summed up.
	layout_sections(info->mod, info);
	layout_symtab(info->mod, info);

	err = move_module(info->mod, info);
	if (err)
		return (struct module *)ERR_PTR(err);

	// So far the record was the one in the image. move_module set sizes and bases there before
	// copying the sections, so the moved record holds them too; from here on only the moved one is
	// to be used.
	mod = (struct module *)(unsigned long)info->sechdrs[info->index.mod].sh_addr;
	return mod;
}

static int percpu_modalloc(struct module *mod, struct load_info *info)
{
	Elf64_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
	unsigned long align = pcpusec->sh_addralign;

	if (!pcpusec->sh_size)
		return 0;
	// A larger alignment is cut down with a warning and the load goes on: with 4096-byte pages, a
	// request for 8192 becomes 4096.
	if (align > PAGE_SIZE) {
		pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
		align = PAGE_SIZE;
	}
	mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
	if (!mod->percpu) {
		pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name, (unsigned long)pcpusec->sh_size);
		return -ENOMEM;
	}
	mod->percpu_size = (unsigned int)pcpusec->sh_size;
	return 0;
}

static void percpu_modfree(struct module *mod) { free_percpu(mod->percpu); }

static void percpu_modcopy(struct module *mod, const void *from, unsigned long size)
{
	unsigned int cpu;

	// Possible CPUs are covered, not just those online, so a CPU brought up later finds its copy
	// initialised.
	for_each_possible_cpu(cpu)
		memcpy(per_cpu_ptr(mod->percpu, cpu), from, size);
}

static void find_module_sections(struct module *mod, struct load_info *info)
{
	mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
	mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab", sizeof(*mod->syms), &mod->num_syms);
	mod->crcs = (const s32 *)section_addr(info, "__kcrctab");
	mod->gpl_syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab_gpl", sizeof(*mod->gpl_syms),
								   &mod->num_gpl_syms);
	mod->gpl_crcs = (const s32 *)section_addr(info, "__kcrctab_gpl");
	// With an object size of 1 the count is the length of the text in bytes.
	mod->noinstr_text_start = section_objs(info, ".noinstr.text", 1, &mod->noinstr_text_size);
	mod->tracepoints_ptrs = (int *)section_objs(info, "__tracepoints_ptrs", sizeof(*mod->tracepoints_ptrs),
						    &mod->num_tracepoints);
	mod->srcu_struct_ptrs = (struct srcu_struct **)section_objs(info, "___srcu_struct_ptrs",
								    sizeof(*mod->srcu_struct_ptrs),
								    &mod->num_srcu_structs);
	mod->jump_entries = (struct jump_entry *)section_objs(info, "__jump_table", 16, &mod->num_jump_entries);
	mod->ftrace_callsites = (unsigned long *)section_objs(info, "__mcount_loc", sizeof(unsigned long),
							      &mod->num_ftrace_callsites);
	mod->kprobes_text_start = section_objs(info, ".kprobes.text", 1, &mod->kprobes_text_size);
	mod->trace_evals = (struct trace_eval_map **)section_objs(info, "_ftrace_eval_map", sizeof(*mod->trace_evals),
								 &mod->num_trace_evals);
	mod->dyndbg_info.descs = (struct _ddebug *)section_objs(info, "__dyndbg", sizeof(struct _ddebug),
								&mod->dyndbg_info.num_descs);
	mod->dyndbg_info.classes = (struct ddebug_class_map *)section_objs(
		info, "__dyndbg_classes", sizeof(struct ddebug_class_map), &mod->dyndbg_info.num_classes);
	{
		// The count is delivered as unsigned while the field is signed, hence the detour through a
		// local.
		unsigned int n;

		mod->static_call_sites = (struct static_call_site *)section_objs(info, ".static_call_sites", 8, &n);
		mod->num_static_call_sites = (int)n;
	}
	mod->extable = (struct exception_table_entry *)section_objs(info, "__ex_table", 12, &mod->num_exentries);
	if (section_addr(info, "__obsparm"))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

static int check_export_symbol_versions(struct module *mod)
{
	// Exports without checksums cannot be matched by version, so such a module goes on only if a
	// forced load is permitted.
	if ((mod->num_syms && !mod->crcs) || (mod->num_gpl_syms && !mod->gpl_crcs))
		return try_to_force_load(mod, "no versions for exported symbols");
	return 0;
}

static void setup_modinfo(struct module *mod, struct load_info *info)
{
	for (size_t i = 0; i < modinfo_attrs_count; i++) {
		struct module_attribute *attr = modinfo_attrs[i];

		// The hook is optional, and it receives null when the module has no entry of that name.
		if (attr->setup)
			attr->setup(mod, get_modinfo(info, attr->attr.name));
	}
}

static void free_modinfo(struct module *mod)
{
	for (size_t i = 0; i < modinfo_attrs_count; i++) {
		struct module_attribute *attr = modinfo_attrs[i];

		if (attr->free)
			attr->free(mod);
	}
}

static int apply_relocations(struct module *mod, const struct load_info *info)
{
	int err = 0;

	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		// In a relocation section sh_info is the index of the section to be patched. Other section
		// types use the field differently, so a value beyond the table is skipped and not treated
		// as an error.
		unsigned int infosec = info->sechdrs[i].sh_info;

		if (infosec >= info->hdr->e_shnum)
			continue;
		if (!(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
			continue;
		if (info->sechdrs[i].sh_flags & SHF_RELA_LIVEPATCH) {
			/* A patch's own relocations against the kernel; those
			 * against modules wait for their modules. */
			err = klp_apply_section_relocs(mod, info->sechdrs, info->secstrings, info->strtab,
						       info->index.sym, i, nullptr);
			if (err < 0)
				break;
			continue;
		}
		if (info->sechdrs[i].sh_type == SHT_REL) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
		if (info->sechdrs[i].sh_type == SHT_RELA)
			err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod);
		if (err < 0)
			break;
	}
	return err;
}

static int post_relocation(struct module *mod, const struct load_info *info)
{
	// Sorting needs the final entries, so it waits for the relocations. add_kallsyms copies whole
	// symbol entries and likewise has to run after simplify_symbols has settled their values.
	sort_extable(mod->extable, mod->extable + mod->num_exentries);
	percpu_modcopy(mod, (void *)(unsigned long)info->sechdrs[info->index.pcpu].sh_addr,
		       info->sechdrs[info->index.pcpu].sh_size);
	add_kallsyms(mod, info);
	return module_finalize(info->hdr, info->sechdrs, mod);
}

static int complete_formation(struct module *mod, struct load_info *info)
{
	int err;

	// Held from the export check to the change of state, so that no other load can pass the same
	// check in between.
	Guard<struct mutex> g(&module_mutex);
	err = verify_exported_symbols(mod);
	if (err < 0)
		return err;
	module_bug_finalize(info->hdr, info->sechdrs, mod);
	// The false leaves read-only-after-init data writable for the init function. Text becomes
	// read-only and executable last, so patching it directly ends here.
	err = module_enable_rodata_ro(mod, false);
	if (!err)
		err = module_enable_data_nx(mod);
	if (!err)
		err = module_enable_text_rox(mod);
	if (err) {
		module_bug_cleanup(mod);
		return err;
	}
	mod->state = MODULE_STATE_COMING;
	return 0;
}

static int prepare_coming_module(struct module *mod)
{
	int err;

	/* Live patches of the module's functions need its call sites. */
	ftrace_module_enable(mod);
	err = klp_module_coming(mod);

	if (err)
		return err;
	// If one listener refuses, those already told of COMING are told GOING by the robust call
	// itself, so only the live-patch step is left to undo.
	err = notifier_to_errno(blocking_notifier_call_chain_robust(&module_notify_list, MODULE_STATE_COMING,
								    MODULE_STATE_GOING, mod));
	if (err)
		klp_module_going(mod);
	return err;
}

// Gets the parameters that are not in the module's own table. It returns 0 in every case, so a
// misspelt parameter leads to a warning and not to a failed load.
static int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
	struct module *mod = (struct module *)arg;

	if (!ddebug_dyndbg_module_param_cb(param, val, modname))
		return 0;
	if (!strcmp(param, "async_probe")) {
		// A value that does not parse as a boolean counts as yes, while "async_probe=0" switches
		// it off.
		if (kstrtobool(val, &mod->async_probe_requested))
			mod->async_probe_requested = true;
		return 0;
	}
	pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	return 0;
}

static void free_copy(struct load_info *info, int flags)
{
	// Pages are present only for an image that was decompressed; otherwise the header points at
	// one vmalloc buffer.
	if (info->pages)
		module_decompress_cleanup(info);
	else
		vfree(info->hdr);
}

static int add_unformed_module(struct module *mod)
{
	int err;

	// Set before the module is linked, so whoever finds it in the list sees it as unfinished.
	mod->state = MODULE_STATE_UNFORMED;
	Guard<struct mutex> g(&module_mutex);
	err = module_patient_check_exists(mod->name);
	if (err)
		return err;
	list_add_rcu(&mod->list, &modules);
	mod_tree_insert(mod);
	return 0;
}

static noinline int do_init_module(struct module *mod)
{
	struct mod_initfree *freeinit;
	int ret = 0;

	// Allocated before the init function runs, because after a successful init there is no way
	// back to a failed load.
	freeinit = (struct mod_initfree *)kmalloc(sizeof(*freeinit), GFP_KERNEL);
	if (!freeinit) {
		ret = -ENOMEM;
		goto fail;
	}
	freeinit->init_text = mod->mem[MOD_INIT_TEXT].base;
	freeinit->init_data = mod->mem[MOD_INIT_DATA].base;
	freeinit->init_rodata = mod->mem[MOD_INIT_RODATA].base;

	// A module without an init function keeps ret at 0 and goes live directly.
	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0)
		goto fail_free_freeinit;
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n%s: loading module anyway...\n",
			__func__, mod->name, ret, __func__);
		dump_stack();
	}

	mod->state = MODULE_STATE_LIVE;
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	// Waits for asynchronous work started by the init function, unless the module asked for
	// asynchronous probing.
	if (!mod->async_probe_requested)
		async_synchronize_full();

	mutex_lock(&module_mutex);
	// load_module set the count to 1 and raised it to 2 for the time of initialisation; this
	// leaves the 1 of a loaded module.
	module_put(mod);
	trim_init_extable(mod);
	// The full symbol table lies in init data, so lookups must move to the kept one before that
	// memory is retired. Readers still on the old table are covered by the grace period in
	// do_free_init.
	rcu_assign_pointer(mod->kallsyms, &mod->core_kallsyms);
	ret = module_enable_rodata_ro(mod, true);
	if (ret)
		pr_warn("%s: module_enable_rodata_ro_after_init() returned %d, ro_after_init data might still be writable\n",
			mod->name, ret);
	mod_tree_remove_init(mod);
	ftrace_free_mem(mod, mod->mem[MOD_INIT_TEXT].base,
			(char *)mod->mem[MOD_INIT_TEXT].base + mod->mem[MOD_INIT_TEXT].size);
	// Comes after the calls above that still need the init addresses. A size of 0 makes
	// free_mod_mem skip these regions later, as do_free_init now owns them.
	for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++) {
		mod->mem[t].base = nullptr;
		mod->mem[t].size = 0;
	}
	mod->btf_data = nullptr;
	mod->btf_base_data = nullptr;
	// llist_add reports true only when the list was empty, so one scheduled run serves all modules
	// queued until it takes the list.
	if (llist_add(&freeinit->node, &init_free_list))
		schedule_work(&init_free_wq);
	mutex_unlock(&module_mutex);
	wake_up_all(&module_wq);
	return 0;

fail_free_freeinit:
	kfree(freeinit);
fail:
	// The init function has failed after the module was announced, so the listeners and the
	// live-patch core are told it is leaving before free_module takes the memory.
	mod->state = MODULE_STATE_GOING;
	synchronize_rcu();
	module_put(mod);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
	free_module(mod);
	wake_up_all(&module_wq);
	return ret;
}

// Each label at the end undoes one stage and falls through to the earlier ones, so a new stage
// needs its undoing at the mirrored position. The image in info is owned here and released on both
// outcomes; once do_init_module is entered, it handles failures itself.
static int load_module(struct load_info *info, const char __user *uargs, int flags)
{
	struct module *mod;
	bool module_allocated = false;
	long err = 0;
	char *after_dashes;

	err = module_sig_check(info, flags);
	if (err)
		goto free_copy;
	err = elf_validity_cache_copy(info, flags);
	if (err)
		goto free_copy;
	err = early_mod_check(info, flags);
	if (err)
		goto free_copy;

	mod = layout_and_allocate(info, flags);
	if (IS_ERR(mod)) {
		err = PTR_ERR(mod);
		goto free_copy;
	}
	module_allocated = true;

	// From here other CPUs can find the module, so a later failure has to unlink it and wait for
	// RCU readers before freeing.
	err = add_unformed_module(mod);
	if (err)
		goto free_module;

	module_augment_kernel_taints(mod, info);

	err = percpu_modalloc(mod, info);
	if (err)
		goto unlink_mod;

	// One reference stands for the loaded module and a second, added below, for the initialisation
	// in progress.
	atomic_set(&mod->refcnt, 1);
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	atomic_inc(&mod->refcnt);
	mutex_init(&mod->param_lock);

	find_module_sections(mod, info);
	err = check_export_symbol_versions(mod);
	if (err)
		goto free_unload;
	setup_modinfo(mod, info);

	err = simplify_symbols(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = apply_relocations(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = post_relocation(mod, info);
	if (err < 0)
		goto free_modinfo;
	/* The module's call sites become no-ops while its text is still
	 * private to the loader. */
	ftrace_module_init(mod);

	mod->args = strndup_user(uargs, ~0UL >> 1);
	if (IS_ERR(mod->args)) {
		err = PTR_ERR(mod->args);
		// No error pointer is left in the field; the jump also passes over the kfree of the
		// arguments.
		mod->args = nullptr;
		goto free_arch_cleanup;
	}

	init_build_id(mod, info);

	err = complete_formation(mod, info);
	if (err)
		goto ddebug_cleanup;

	err = prepare_coming_module(mod);
	if (err)
		goto bug_cleanup;

	// The system-wide default comes first, so that an async_probe argument handled by the callback
	// can override it.
	mod->async_probe_requested = async_probe;

	after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
				  unknown_module_param_cb);
	if (IS_ERR(after_dashes)) {
		err = PTR_ERR(after_dashes);
		goto coming_cleanup;
	} else if (after_dashes) {
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
	}

	err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
	if (err < 0)
		goto coming_cleanup;

	if (mod->klp) {
		// Needs both the image, which is freed next, and the kept symbol table built by
		// add_kallsyms.
		err = copy_module_elf(mod, info);
		if (err < 0)
			goto sysfs_cleanup;
	}

	// The image goes before the init function runs, so nothing past this point may use info or its
	// headers.
	free_copy(info, flags);
	trace_module_load(mod);
	return do_init_module(mod);

sysfs_cleanup:
	mod_sysfs_teardown(mod);
coming_cleanup:
	mod->state = MODULE_STATE_GOING;
	module_destroy_params(mod->kp, mod->num_kp);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
bug_cleanup:
	// Set again because a failure in prepare_coming_module enters here, having already undone its
	// own notifications.
	mod->state = MODULE_STATE_GOING;
	mutex_lock(&module_mutex);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
ddebug_cleanup:
	synchronize_rcu();
	kfree(mod->args);
free_arch_cleanup:
	ftrace_release_mod(mod);
	module_arch_cleanup(mod);
free_modinfo:
	free_modinfo(mod);
free_unload:
	module_unload_free(mod);
unlink_mod:
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	// The name is free again, so loads waiting in module_patient_check_exists can look once more.
	wake_up_all(&module_wq);
	mutex_unlock(&module_mutex);
	synchronize_rcu();
free_module:
	percpu_modfree(mod);
	free_mod_mem(mod);
free_copy:
	// Only failures before the module had its own memory are logged here, with "?" when not even a
	// name was found.
	if (!module_allocated)
		audit_log_kern_module(info->name ? info->name : "?");
	free_copy(info, flags);
	return (int)err;
}

static int may_init_module(void)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	return 0;
}

SYSCALL_DEFINE3(init_module, void __user *, umod, unsigned long, len, const char __user *, uargs)
{
	struct load_info info = {};
	int err;

	err = may_init_module();
	if (err)
		return err;
	pr_debug("init_module: umod=%p, len=%lu, uargs=%p\n", umod, len, uargs);
	if (len < sizeof(Elf64_Ehdr))
		return -ENOEXEC;
	err = security_kernel_load_data(LOADING_MODULE, true);
	if (err)
		return err;

	info.len = len;
	info.hdr = (Elf64_Ehdr *)__vmalloc(len, GFP_KERNEL | __GFP_NOWARN);
	if (!info.hdr)
		return -ENOMEM;
	for (unsigned long done = 0; done < len;) {
		// Copies in pieces of at most 64 KiB and lets others run in between: 150000 bytes go as
		// 65536, 65536 and 18928.
		unsigned long n = min(len - done, 65536UL);

		if (copy_from_user((u8 *)info.hdr + done, (const u8 __user *)umod + done, n)) {
			vfree(info.hdr);
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	err = security_kernel_post_load_data((char *)info.hdr, len, LOADING_MODULE, "init_module");
	if (err) {
		vfree(info.hdr);
		return err;
	}
	// load_module now owns the buffer, so no vfree follows here.
	return load_module(&info, uargs, 0);
}

/* ---- finit_module and the sharing of concurrent loads ---- */

struct idempotent {
	// Identifies what is being loaded; requests with the same cookie share one attempt. The
	// structure lives on the caller's stack, so it must be off the hash list before the caller
	// returns.
	const void *cookie;
	struct hlist_node entry;
	struct completion complete;
	int ret;
};

#define IDEM_HASH_BITS 8
static struct hlist_head idem_hash[1 << IDEM_HASH_BITS];
static DEFINE_SPINLOCK(idem_lock);

static unsigned int idem_bucket(const void *cookie)
{
	// Keeps the top 8 bits of the product, which gives a bucket from 0 to 255.
	return (unsigned int)(((unsigned long)cookie * 0x61C8864680B583EBULL) >> (64 - IDEM_HASH_BITS));
}

// Returns true if a request with this cookie is already queued. The caller's entry is added in
// both cases and under the same lock as the search, so of several simultaneous callers just one
// becomes the first.
static bool idempotent(struct idempotent *u, const void *cookie)
{
	struct hlist_head *head = idem_hash + idem_bucket(cookie);
	struct idempotent *existing;
	bool first = true;

	u->cookie = cookie;
	init_completion(&u->complete);
	Guard<spinlock_t> g(&idem_lock);
	hlist_for_each_entry(existing, head, entry) {
		if (existing->cookie == cookie) {
			first = false;
			break;
		}
	}
	hlist_add_head(&u->entry, head);
	return !first;
}

static int idempotent_complete(struct idempotent *u, int ret)
{
	const void *cookie = u->cookie;
	struct hlist_head *head = idem_hash + idem_bucket(cookie);
	struct hlist_node *next;
	struct idempotent *pos;

	Guard<spinlock_t> g(&idem_lock);
	hlist_for_each_entry_safe(pos, next, head, entry) {
		if (pos->cookie != cookie)
			continue;
		// The entry is unlinked and its result stored before complete, because the woken waiter
		// may return at once and take the structure with it. The first caller's own entry is
		// removed by the same loop.
		hlist_del_init(&pos->entry);
		pos->ret = ret;
		complete(&pos->complete);
	}
	return ret;
}

static int idempotent_wait_for_completion(struct idempotent *u)
{
	if (wait_for_completion_interruptible(&u->complete)) {
		Guard<spinlock_t> g(&idem_lock);
		// After an interrupted wait the entry must leave the list, unless the loading task removed
		// it while this one was waiting for the lock.
		if (!hlist_unhashed(&u->entry))
			hlist_del(&u->entry);
	}
	return u->ret;
}

static int init_module_from_file(struct file *f, const char __user *uargs, int flags)
{
	struct load_info info = {};
	void *buf = nullptr;
	ssize_t len;
	int err;

	len = kernel_read_file(f, 0, &buf, INT_MAX, nullptr, READING_MODULE);
	if (len < 0)
		return (int)len;
	if (flags & MODULE_INIT_COMPRESSED_FILE) {
		err = module_decompress(&info, buf, (size_t)len);
		// The compressed input is done with whether or not decompression worked. An uncompressed
		// buffer instead becomes the image and is freed by load_module.
		vfree(buf);
		if (err)
			return err;
	} else {
		info.hdr = (Elf64_Ehdr *)buf;
		info.len = (unsigned long)len;
	}
	return load_module(&info, uargs, flags);
}

static int idempotent_init_module(struct file *f, const char __user *uargs, int flags)
{
	struct idempotent idem;

	if (!f || !(f->f_mode & FM_READ))
		return -EBADF;
	// The inode is the cookie, so separate opens of one file count as the same load. The first
	// caller does the work and wakes the others, who only wait.
	if (!idempotent(&idem, file_inode(f)))
		return idempotent_complete(&idem, init_module_from_file(f, uargs, flags));
	return idempotent_wait_for_completion(&idem);
}

SYSCALL_DEFINE3(finit_module, int, fd, const char __user *, uargs, int, flags)
{
	int err = may_init_module();
	struct file *f;

	if (err)
		return err;
	pr_debug("finit_module: fd=%d, uargs=%p, flags=%i\n", fd, uargs, flags);
	// Unknown flag bits are refused, not ignored, before the descriptor is looked up.
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC | MODULE_INIT_COMPRESSED_FILE))
		return -EINVAL;
	f = fget(fd);
	err = idempotent_init_module(f, uargs, flags);
	// A bad descriptor gives a null file, which idempotent_init_module turns into -EBADF; then
	// there is no reference to drop.
	if (f)
		fput(f);
	return err;
}

} // extern "C"
