/* BUG and WARN: fatal and non-fatal reports of broken invariants.
 *
 * In the image each site is a trapping instruction (ud2) with an entry in
 * the bug table that names the source file and line; the invalid-opcode
 * handler looks the entry up (report_bug), prints the report and either
 * continues after the instruction (a warning) or lets the context die (a
 * BUG). The host build has the same sites and table but cannot trap
 * (arch/host). */
#pragma once

#include <korvu/compiler.h>
#include <korvu/panic.h>
#include <korvu/stdarg.h>

struct pt_regs;

/* One site: distances from the fields to the instruction and to the file
 * name, the line and flags (bits 8 to 15: the taint a warning adds). */
struct bug_entry {
	int bug_addr_disp;
	int file_disp;
	unsigned short line;
	unsigned short flags;
};
static_assert(sizeof(struct bug_entry) == 12);

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

#define CUT_HERE "------------[ cut here ]------------\n"

struct warn_args {
	const char *fmt;
	va_list args;
};

extern "C" {
extern struct bug_entry __start___bug_table[] __table_start("__bug_table"),
	__stop___bug_table[] __table_end("__bug_table");

enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
/* The bug tables of loaded modules: registered as a module is formed
 * (caller holds module_mutex), dropped as it goes. */
struct module;
struct elf64_hdr;
struct elf64_shdr;
void module_bug_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
struct bug_entry *module_find_bug(unsigned long bugaddr);
void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once(void);

__printf(1, 2) void __warn_printk(const char *fmt, ...);
void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args);
}

/* A site's table entry, for the instruction at local label 1: its
 * address and the file name as distances, the line, the flags. */
#define __BUG_ENTRY                        \
	".pushsection __bug_table,\"aw\"\n" \
	"2:\t.long 1b - .\n"                 \
	"\t.long %c[bug_file] - .\n"         \
	"\t.word %c[bug_line]\n"             \
	"\t.word %c[bug_flags]\n"            \
	"\t.org 2b + %c[bug_size]\n"         \
	".popsection\n"
#define __BUG_ENTRY_ARGS(f)                                                   \
	[bug_file] "i"(__FILE__), [bug_line] "i"(__LINE__), [bug_flags] "i"(f), \
		[bug_size] "i"(sizeof(struct bug_entry))

/* The site itself: BUG() and __WARN_FLAGS(). */
#include <arch/bug.h>

#define BUG_ON(cond)                \
	do {                        \
		if (unlikely(cond)) \
			BUG();      \
	} while (0)

#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

#define WARN_ON(condition)                          \
	({                                          \
		bool __ret_warn_on = !!(condition); \
		if (unlikely(__ret_warn_on))        \
			__WARN();                   \
		unlikely(__ret_warn_on);            \
	})

/* The message is printed first, with the cut line; the site then adds
 * the report without a second cut line. */
#define WARN(condition, fmt...)                                                        \
	({                                                                             \
		bool __ret_warn_on = !!(condition);                                    \
		if (unlikely(__ret_warn_on)) {                                         \
			__warn_printk(fmt);                                            \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN)); \
		}                                                                      \
		unlikely(__ret_warn_on);                                               \
	})

#define WARN_ON_ONCE(condition)                                              \
	({                                                                   \
		bool __ret_warn_on = !!(condition);                          \
		if (unlikely(__ret_warn_on))                                 \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); \
		unlikely(__ret_warn_on);                                     \
	})

/* Once-only flags of the formatted warnings live together so that they
 * can all be re-armed at once. */
#define __ONCE_FLAG static bool __section(".data..once") __warned

#define WARN_ONCE(condition, fmt...)                          \
	({                                                    \
		__ONCE_FLAG;                                  \
		bool __ret_warn_once = !!(condition);         \
		if (unlikely(__ret_warn_once && !__warned)) { \
			__warned = true;                      \
			WARN(1, fmt);                         \
		}                                             \
		unlikely(__ret_warn_once);                    \
	})
