// The bug table: what a trapping BUG or WARN site means.
//
// Each entry gives the trapping instruction and the source file by their
// distance from the entry itself, so the table needs no relocation. Only
// the done bit of one-time warnings ever changes; it is a single store, so
// no lock is needed (two processors may both print a one-time warning).
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <uapi/korvu/module_elf.h>

extern "C" {

static unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
	*file = (const char *)&bug->file_disp + bug->file_disp;
	*line = bug->line;
}

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bugaddr == bug_addr(bug))
			return bug;
	return module_find_bug(bugaddr);
}

/* ---- the tables of modules ---- */

/* Modules whose bug tables are registered, in load order; readers walk it
 * with preemption off, writers hold module_mutex. */
static LIST_HEAD(module_bug_list);

void module_bug_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	lockdep_assert_held(&module_mutex);
	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (struct bug_entry *)(unsigned long)sechdrs[i].sh_addr;
		mod->num_bugs = (unsigned int)(sechdrs[i].sh_size / sizeof(struct bug_entry));
		break;
	}
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod)
{
	lockdep_assert_held(&module_mutex);
	list_del_rcu(&mod->bug_list);
}

struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct bug_entry *found = nullptr;
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
		for (unsigned int i = 0; i < mod->num_bugs; i++) {
			if (bugaddr == bug_addr(&mod->bug_table[i])) {
				found = &mod->bug_table[i];
				goto out;
			}
		}
	}
out:
	preempt_enable();
	return found;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	struct bug_entry *bug;
	const char *file;
	unsigned int line;
	bool warning;

	/* Only a ud2 instruction (0f 0b, at any alignment) can be a site. */
	if (((const u8 *)bugaddr)[0] != 0x0f || ((const u8 *)bugaddr)[1] != 0x0b)
		return BUG_TRAP_TYPE_NONE;
	bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;
	bug_get_file_line(bug, &file, &line);
	warning = bug->flags & BUGFLAG_WARNING;

	/* Trace recording stops here on warnings once tracing exists. */

	if (warning && (bug->flags & BUGFLAG_ONCE)) {
		if (bug->flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		bug->flags |= BUGFLAG_DONE;
	}

	/* WARN prints the cut line with its own message, before the trap. */
	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}

void generic_bug_clear_once(void)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

} // extern "C"
