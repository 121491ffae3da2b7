// Exported symbols: the image's two export tables and every module's,
// each sorted by name so a lookup is a bisection; the version rule that
// compares the CRC an image was built against with the owner's; the
// resolution of a module's undefined symbols with the dependency records
// it creates; and references taken on a symbol's owner at run time.
#include <korvu/export.h>
#include <korvu/bsearch.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/wait.h>

#include "internal.h"

extern "C" {

// Looks exported names up, first in the kernel's two tables and then in those of each formed
// module, and binds a new module to what it finds. simplify_symbols sends each undefined name
// through resolve_symbol_wait to resolve_symbol, which checks version and namespace and has
// ref_module pin the owner, all under one hold of module_mutex. The pin is a module_use record on
// two lists, the owner's source_list and the user's target_list, until module_unload_free drops
// it. The run-time calls at the end rely on disabled preemption instead and leave no record.
static const char *kernel_symbol_namespace(const struct kernel_symbol *sym)
{
	if (!sym->namespace_offset)
		return nullptr;
	// The offset counts from the field's own address, not from the start of the entry: a field at
	// 0x1000 holding 0x200 names the string at 0x1200.
	return (const char *)((unsigned long)&sym->namespace_offset + sym->namespace_offset);
}

// bsearch passes the key first and the table entry second, hence the different argument types.
static int cmp_name(const void *name, const void *sym)
{
	return strcmp((const char *)name, kernel_symbol_name((const struct kernel_symbol *)sym));
}

// One table from start up to, not including, stop. crcs runs parallel to it and is null when there
// are no CRCs.
struct symsearch {
	const struct kernel_symbol *start, *stop;
	const s32 *crcs;
};

static bool find_exported_symbol_in_section(const struct symsearch *syms, struct module *owner,
					    struct find_symbol_arg *fsa)
{
	const struct kernel_symbol *sym;

	if (syms->start == syms->stop)
		return false;
	sym = (const struct kernel_symbol *)bsearch(fsa->name, syms->start, (size_t)(syms->stop - syms->start),
						    sizeof(struct kernel_symbol), cmp_name);
	if (!sym)
		return false;
	fsa->owner = owner;
	// Entry and CRC share an index, so the sixth entry takes crcs + 5. A null result later passes
	// check_version as a match.
	fsa->crc = syms->crcs ? syms->crcs + (sym - syms->start) : nullptr;
	fsa->sym = sym;
	return true;
}

/* Caller holds module_mutex or has preemption disabled. */
bool find_symbol(struct find_symbol_arg *fsa)
{
	const struct symsearch arr[] = {
		{__start___ksymtab, __stop___ksymtab, __start___kcrctab},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl},
	};
	struct module *mod;

	// The kernel's tables come first and give a null owner, so a name exported by both kernel and
	// module resolves to the kernel.
	for (const auto &s : arr)
		if (find_exported_symbol_in_section(&s, nullptr, fsa))
			return true;

	list_for_each_entry_rcu(mod, &modules, list) {
		const struct symsearch marr[] = {
			{mod->syms, mod->syms + mod->num_syms, mod->crcs},
			{mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod->gpl_crcs},
		};

		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		for (const auto &s : marr)
			if (find_exported_symbol_in_section(&s, mod, fsa))
				return true;
	}
	pr_debug("Failed to find symbol %s\n", fsa->name);
	return false;
}

/* ---- versions ---- */

/* Forcing a load always succeeds; it taints the kernel and the module. */
int try_to_force_load(struct module *mod, const char *reason)
{
	// The warning appears just for the load that first sets this taint on the kernel; the module
	// is marked either way.
	if (!test_taint(TAINT_FORCED_MODULE))
		pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
	add_taint_module(mod, TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
	return 0;
}

// Returns 1 if mod may use the symbol and 0 if not. An owner without a CRC passes, an image
// without version data passes by force with the taint, and otherwise the name must be listed with
// an equal CRC.
int check_version(const struct load_info *info, const char *symname, struct module *mod, const s32 *crc)
{
	const Elf64_Shdr *sechdrs = info->sechdrs;
	unsigned int versindex = info->index.vers;
	const struct modversion_info *versions;
	unsigned int num_versions;

	if (!crc)
		return 1;
	// Section 0 is the null section in ELF, so index 0 means there is no versions section.
	if (!versindex)
		return try_to_force_load(mod, symname) == 0;

	versions = (const struct modversion_info *)(unsigned long)sechdrs[versindex].sh_addr;
	num_versions = (unsigned int)(sechdrs[versindex].sh_size / sizeof(struct modversion_info));
	for (unsigned int i = 0; i < num_versions; i++) {
		// Going through u32 prevents sign extension: a CRC of 0x80000001 stays that value in 64
		// bits.
		u64 crcval = (u32)*crc;

		if (strncmp(versions[i].name, symname, MODULE_NAME_LEN) != 0)
			continue;
		if (versions[i].crc == crcval)
			return 1;
		pr_debug("Found checksum %X vs module %lX\n", (u32)crcval, (unsigned long)versions[i].crc);
		pr_warn("%s: disagrees about version of symbol %s\n", info->name, symname);
		return 0;
	}
	pr_warn("%s: no symbol version for %s\n", info->name, symname);
	return 0;
}

/* Stands for the layout of the structures loader and modules share: its
 * CRC changes with them. */
void module_layout(void) {}
EXPORT_SYMBOL(module_layout);

int check_modstruct_version(const struct load_info *info, struct module *mod)
{
	struct find_symbol_arg fsa = {.name = "module_layout", .warn = true};
	bool have_symbol;

	preempt_disable();
	have_symbol = find_symbol(&fsa);
	BUG_ON(!have_symbol);
	preempt_enable();
	// The CRC pointer may be used with preemption back on: module_layout is exported by the kernel
	// itself, whose tables are searched first, so it does not point into a module.
	return check_version(info, "module_layout", mod, fsa.crc);
}

static int verify_namespace_is_imported(const struct load_info *info, const struct kernel_symbol *sym,
					struct module *mod)
{
	const char *ns = kernel_symbol_namespace(sym);

	if (!ns || !*ns)
		return 0;
	// A module may carry several import_ns entries; one match is enough.
	for (char *imported = get_modinfo(info, "import_ns"); imported;
	     imported = get_next_modinfo(info, "import_ns", imported))
		if (!strcmp(ns, imported))
			return 0;
	pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name,
	       kernel_symbol_name(sym), ns);
	return -EINVAL;
}

/* ---- dependency records ---- */

static bool already_uses(struct module *a, struct module *b)
{
	struct module_use *use;

	list_for_each_entry(use, &b->source_list, source_list) {
		if (use->source == a)
			return true;
	}
	pr_debug("%s does not use %s!\n", a->name, b->name);
	return false;
}

/* Caller holds module_mutex: the record is allocated without sleeping. */
int ref_module(struct module *a, struct module *b)
{
	struct module_use *use;

	// A null owner is the kernel, which needs no reference. A repeated use adds nothing, so ten
	// symbols from one module cost one reference and one record.
	if (!b || already_uses(a, b))
		return 0;
	// This error makes resolve_symbol_wait sleep and try again, since b may still go live.
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (!try_module_get(b))
		return -ENOENT;
	pr_debug("Allocating new usage for %s.\n", a->name);
	use = (struct module_use *)kmalloc(sizeof(*use), GFP_ATOMIC);
	if (!use) {
		// Without a record module_unload_free would never drop this reference.
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}

void module_unload_free(struct module *mod)
{
	struct module_use *use, *tmp;

	Guard<struct mutex> g(&module_mutex);
	// The safe form of the walk is needed because each record is freed inside it.
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
		struct module *i = use->target;

		pr_debug("%s unusing %s\n", mod->name, i->name);
		module_put(i);
		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
	}
}

/* ---- resolution ---- */

static const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info,
						  const char *name, char ownername[])
{
	struct find_symbol_arg fsa = {.name = name, .warn = true};
	int err;

	Guard<struct mutex> g(&module_mutex);
	if (!find_symbol(&fsa))
		return nullptr;
	if (!check_version(info, name, mod, fsa.crc)) {
		fsa.sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
		goto getname;
	}
	err = verify_namespace_is_imported(info, fsa.sym, mod);
	if (err) {
		fsa.sym = (const struct kernel_symbol *)ERR_PTR(err);
		goto getname;
	}
	err = ref_module(mod, fsa.owner);
	if (err)
		fsa.sym = (const struct kernel_symbol *)ERR_PTR(err);
getname:
	// Copied while the mutex still holds the owner in place; the caller prints the name after the
	// lock is gone.
	strscpy(ownername, module_name(fsa.owner), MODULE_NAME_LEN);
	return fsa.sym;
}

static const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const struct load_info *info,
						       const char *name)
{
	const struct kernel_symbol *ksym;
	char owner[MODULE_NAME_LEN];

	// The condition repeats the whole resolution at each wake-up and leaves the last result in
	// ksym. Success, a missing symbol and errors other than -EBUSY end the wait at once; a timeout
	// or a signal returns the last -EBUSY.
	if (wait_event_interruptible_timeout(module_wq,
					     !IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) ||
						     PTR_ERR(ksym) != -EBUSY,
					     30 * HZ) <= 0)
		pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
	return ksym;
}

// Rewrites each st_value to the final address. The loop goes on after an error so that the log
// names every bad symbol; ret keeps the last failure.
int simplify_symbols(struct module *mod, const struct load_info *info)
{
	Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	Elf64_Sym *sym = (Elf64_Sym *)(unsigned long)symsec->sh_addr;
	unsigned long strsz = info->sechdrs[info->index.str].sh_size;
	unsigned long secbase;
	unsigned int i;
	int ret = 0;
	const struct kernel_symbol *ksym;

	// Entry 0 of an ELF symbol table is the reserved null symbol.
	for (i = 1; i < symsec->sh_size / sizeof(Elf64_Sym); i++) {
		const char *name;

		/* A name past the string table is a malformed image. */
		if (sym[i].st_name >= strsz) {
			pr_err("%s: Symbol %u has an invalid name offset %u\n", mod->name, i, sym[i].st_name);
			ret = -ENOEXEC;
			continue;
		}
		name = info->strtab + sym[i].st_name;

		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_debug("Common symbol: %s\n", name);
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			pr_debug("Absolute symbol: 0x%08lx %s\n", (long)sym[i].st_value, name);
			break;
		case SHN_LIVEPATCH:
			break;
		case SHN_UNDEF:
			ksym = resolve_symbol_wait(mod, info, name);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = kernel_symbol_value(ksym);
				break;
			}
			// A weak symbol may stay unresolved only if nobody exports it; a version or namespace
			// error fails the load even then.
			if (!ksym && (ELF64_ST_BIND(sym[i].st_info) == STB_WEAK || !strcmp(name, "_GLOBAL_OFFSET_TABLE_")))
				break;
			// PTR_ERR of null is 0, so a missing symbol becomes -ENOENT.
			ret = PTR_ERR(ksym) ?: -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
			break;
		default:
			// The index comes from the image and must be checked before it selects a section
			// header below.
			if (sym[i].st_shndx >= info->hdr->e_shnum) {
				pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n", mod->name, name,
				       sym[i].st_shndx, info->hdr->e_shnum - 1);
				ret = -ENOEXEC;
				break;
			}
			// Per-CPU symbols are based on the module's per-CPU area, others on their section:
			// offset 0x40 in a section at 0x5000 becomes 0x5040.
			if (sym[i].st_shndx == info->index.pcpu)
				secbase = (unsigned long)mod->percpu;
			else
				secbase = info->sechdrs[sym[i].st_shndx].sh_addr;
			sym[i].st_value += secbase;
			break;
		}
	}
	return ret;
}

// find_symbol skips unformed modules. Once mod is formed and listed, its own exports would count
// as duplicates, so the check belongs before that.
int verify_exported_symbols(struct module *mod)
{
	const struct {
		const struct kernel_symbol *sym;
		unsigned int num;
	} arr[] = {
		{mod->syms, mod->num_syms},
		{mod->gpl_syms, mod->num_gpl_syms},
	};

	for (const auto &a : arr) {
		for (const struct kernel_symbol *s = a.sym; s < a.sym + a.num; s++) {
			struct find_symbol_arg fsa = {.name = kernel_symbol_name(s), .warn = false};

			if (find_symbol(&fsa)) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       kernel_symbol_name(s), module_name(fsa.owner));
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

/* ---- run-time references ---- */

void *__symbol_get(const char *symbol)
{
	struct find_symbol_arg fsa = {.name = symbol, .warn = true};

	preempt_disable();
	if (!find_symbol(&fsa))
		goto fail;
	// Disabled preemption keeps the owner's record until the reference is taken; from then on the
	// reference keeps the address valid. Kernel symbols need none.
	if (fsa.owner && (fsa.owner->state != MODULE_STATE_LIVE || !try_module_get(fsa.owner)))
		goto fail;
	preempt_enable();
	return (void *)kernel_symbol_value(fsa.sym);
fail:
	preempt_enable();
	return nullptr;
}

void __symbol_put(const char *symbol)
{
	struct find_symbol_arg fsa = {.name = symbol, .warn = true};

	preempt_disable();
	// The caller's reference keeps the owner loaded, so the name must still be found. For a kernel
	// symbol the owner is null and module_put does nothing.
	BUG_ON(!find_symbol(&fsa));
	module_put(fsa.owner);
	preempt_enable();
}

void symbol_put_addr(void *addr)
{
	struct module *modaddr;
	unsigned long a = (unsigned long)addr;

	if (core_kernel_text(a))
		return;
	preempt_disable();
	modaddr = __module_text_address(a);
	// The address must lie in code: one in a module's data finds no module and stops here.
	BUG_ON(!modaddr);
	module_put(modaddr);
	preempt_enable();
}

} // extern "C"
