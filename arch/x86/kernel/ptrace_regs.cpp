/* The saved registers by name, as probe arguments name them ("%di"):
 * built for the host too, where the probe-argument parser is tested. */
#include <korvu/errno.h>
#include <stddef.h>
#include <korvu/string.h>
#include <arch/ptrace.h>
#include <arch/regset.h>

// Translates between a register's name and its byte offset in struct pt_regs, both ways, by
// scanning one constant table.
struct pt_regs_offset {
	const char *name;
	int offset;
};

// One token gives both the string and the field, so they cannot disagree: di becomes {"di",
// offsetof(struct pt_regs, di)}.
#define REG_OFFSET_NAME(r) {#r, offsetof(struct pt_regs, r)}

// The null name, not the zero offset, ends both scans, so new entries go before it.
static const struct pt_regs_offset regoffset_table[] = {
	REG_OFFSET_NAME(r15), REG_OFFSET_NAME(r14), REG_OFFSET_NAME(r13),     REG_OFFSET_NAME(r12),
	REG_OFFSET_NAME(r11), REG_OFFSET_NAME(r10), REG_OFFSET_NAME(r9),      REG_OFFSET_NAME(r8),
	REG_OFFSET_NAME(bx),  REG_OFFSET_NAME(cx),  REG_OFFSET_NAME(dx),      REG_OFFSET_NAME(si),
	REG_OFFSET_NAME(di),  REG_OFFSET_NAME(bp),  REG_OFFSET_NAME(ax),      REG_OFFSET_NAME(orig_ax),
	REG_OFFSET_NAME(ip),  REG_OFFSET_NAME(cs),  REG_OFFSET_NAME(flags),   REG_OFFSET_NAME(sp),
	REG_OFFSET_NAME(ss),  {nullptr, 0},
};

extern "C" {

// The match is exact: "di" is found, while "%di" or "DI" gives -EINVAL, which is negative unlike
// any offset.
int regs_query_register_offset(const char *name)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if (!strcmp(roff->name, name))
			return roff->offset;
	return -EINVAL;
}

// Only an offset where a listed field starts matches; one inside a register gives null. The string
// is a literal, not to be freed.
const char *regs_query_register_name(unsigned int offset)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if ((unsigned int)roff->offset == offset)
			return roff->name;
	return nullptr;
}

} // extern "C"
