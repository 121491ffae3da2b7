/* Probe arguments: the text NAME=FETCHARG:TYPE parsed into a fetch
 * program, the types values are stored and printed with, the stages of a
 * program after the kind's own first one, the print format and the text
 * output of a record, and the error log every probe parser writes to.
 *
 * Parsing runs one command at a time under the dynamic-event creation
 * lock, so the error log record and the parse context need no lock of
 * their own. A finished program is immutable while its probe can fire,
 * except the symbol immediates, rewritten only while it is unregistered.
 * Built for the host too: the parser and the record writer are tested
 * there against plain memory. */
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/glob.h>
#include <korvu/kallsyms.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_probe.h>
#include <korvu/trace_seq.h>
#include <arch/regset.h>

extern "C" {

// Indexed by the TP_ERR_ codes, so the texts must stand in the order of that enum.
const char *trace_probe_err_text[] = {
	"Failed to find the given file",
	"Not a regular file",
	"Invalid reference counter offset",
	"Reference counter brace is not closed",
	"Reference counter has wrong suffix",
	"Invalid uprobe offset",
	"Maxactive is only for function exit",
	"Invalid maxactive number",
	"Maxactive is too big",
	"Invalid probed address or symbol",
	"The symbol is not unique",
	"Retprobe address must be an function entry",
	"Tracepoint is not found",
	"Invalid character in tracepoint name",
	"Invalid probed address suffix",
	"Group name is not specified",
	"Group name is too long",
	"Group name must follow the same rules as C identifiers",
	"Event name is not specified",
	"Event name is too long",
	"Event name must follow the same rules as C identifiers",
	"Given group/event name is already used by another event",
	"$retval is not available on probe",
	"This function returns 'void' type",
	"Invalid stack number",
	"Invalid argument number",
	"Invalid $-variable specified",
	"Invalid register name",
	"Invalid memory address",
	"Invalid immediate value",
	"String is not closed with '\"'",
	"File offset is not available with kprobe",
	"Invalid file offset value",
	"Symbol is not available with uprobe",
	"Dereference is too much nested",
	"Dereference needs a brace",
	"Invalid dereference offset",
	"Dereference brace is not closed",
	"$comm can not be dereferenced",
	"Invalid fetch argument",
	"Array is not closed",
	"Array has wrong suffix",
	"Invalid array size",
	"Array number is too big",
	"Unknown type is specified",
	"String accepts only memory argument",
	"Symbol String doesn't accept data/userdata",
	"Invalid bitfield",
	"Argument name is too long",
	"Argument name is not specified",
	"Argument name must follow the same rules as C identifiers",
	"This argument name is already used",
	"Argument expression is too long",
	"No argument expression",
	"Probe point is not an instruction boundary",
	"Failed to register probe event",
	"Probe type is different from existing probe",
	"Argument type or name is different from existing probe",
	"There is already the exact same probe event",
	"This requires both group and event name to attach",
	"Attached event does not exist",
	"Attached event does not have this field",
	"No filter rule after 'if'",
	"BTF is not available or not supported",
	"This variable is not found at this probe point",
	"No BTF entry for this probe point",
	"$arg* must be an independent parameter without name etc.",
	"$arg* can be used only on function entry or exit",
	"$arg* can be used only once in the parameters",
	"$arg* failed because the argument list is too long",
	"$argN index is too big",
	"This is not a pointer to union/structure.",
	"Non pointer structure/union argument is not supported.",
	"Failed to parse single hyphen. Forgot '>'?",
	"This field is not found.",
	"Failed to get BTF type info.",
	"This type does not fit for string.",
	"$comm and immediate-string only accepts string type",
	"Event too big (too many fields?)",
};
// Catches a missing or extra text, but not two texts that were swapped.
static_assert(sizeof(trace_probe_err_text) / sizeof(trace_probe_err_text[0]) == TP_ERR_COUNT);

/* Types: how a value is printed. */

#define DEFINE_PRINT(tname, ctype, fmt)                                         \
	bool print_type_##tname(struct trace_seq *s, void *data, void *field)   \
	{                                                                       \
		ctype v;                                                        \
		memcpy(&v, data, sizeof(v));                                    \
		trace_seq_printf(s, fmt, v);                                    \
		return !trace_seq_has_overflowed(s);                            \
	}

// Each printer copies the value out with memcpy because arguments are packed in the record without
// padding and may be unaligned. It returns false once the sequence has overflowed, which makes
// trace_probe_print_args give up.
DEFINE_PRINT(u8, u8, "%u")
DEFINE_PRINT(u16, u16, "%u")
DEFINE_PRINT(u32, u32, "%u")
DEFINE_PRINT(u64, u64, "%llu")
DEFINE_PRINT(s8, s8, "%d")
DEFINE_PRINT(s16, s16, "%d")
DEFINE_PRINT(s32, s32, "%d")
DEFINE_PRINT(s64, s64, "%lld")
DEFINE_PRINT(x8, u8, "0x%x")
DEFINE_PRINT(x16, u16, "0x%x")
DEFINE_PRINT(x32, u32, "0x%x")
DEFINE_PRINT(x64, u64, "0x%llx")
DEFINE_PRINT(char, u8, "'%c'")

bool print_type_symbol(struct trace_seq *s, void *data, void *field)
{
	unsigned long v;

	// The value is a raw address; it is turned into a symbol name only now, at output time, unlike
	// symstr, which stores the text.
	memcpy(&v, data, sizeof(v));
	trace_seq_printf(s, "%pS", (void *)v);
	return !trace_seq_has_overflowed(s);
}

// data points at a location word with the length in the high half and the offset in the low half,
// and field is the base the offset counts from. A stored string has a length of at least 1 for its
// terminator, so length 0 means that nothing could be read.
bool print_type_string(struct trace_seq *s, void *data, void *field)
{
	u32 loc;

	memcpy(&loc, data, sizeof(loc));
	if ((loc >> 16) == 0)
		trace_seq_puts(s, "(fault)");
	else
		trace_seq_printf(s, "\"%s\"", (const char *)field + (loc & 0xffff));
	return !trace_seq_has_overflowed(s);
}

#define STRING_FMT "\\\"%s\\\""

// Each row gives a type's name, its size in the record, the print function, the format for the
// event's print_fmt and the declared field type. The string types take 4 bytes here, the location
// word, while their text goes to the dynamic area. The row with a null name ends the search in
// find_fetch_type.
const struct fetch_type probe_fetch_types[] = {
	{"string", 4, true, true, print_type_string, STRING_FMT, "__data_loc char[]"},
	{"ustring", 4, true, true, print_type_string, STRING_FMT, "__data_loc char[]"},
	{"symstr", 4, true, true, print_type_string, STRING_FMT, "__data_loc char[]"},
	{"u8", 1, false, false, print_type_u8, "%u", "u8"},
	{"u16", 2, false, false, print_type_u16, "%u", "u16"},
	{"u32", 4, false, false, print_type_u32, "%u", "u32"},
	{"u64", 8, false, false, print_type_u64, "%Lu", "u64"},
	{"s8", 1, true, false, print_type_s8, "%d", "s8"},
	{"s16", 2, true, false, print_type_s16, "%d", "s16"},
	{"s32", 4, true, false, print_type_s32, "%d", "s32"},
	{"s64", 8, true, false, print_type_s64, "%Ld", "s64"},
	{"x8", 1, false, false, print_type_x8, "0x%x", "u8"},
	{"x16", 2, false, false, print_type_x16, "0x%x", "u16"},
	{"x32", 4, false, false, print_type_x32, "0x%x", "u32"},
	{"x64", 8, false, false, print_type_x64, "0x%Lx", "u64"},
	{"char", 1, false, false, print_type_char, "'%c'", "u8"},
	{"symbol", 8, false, false, print_type_symbol, "%pS", "u64"},
	{nullptr, 0, false, false, nullptr, nullptr, nullptr},
};

#define DEFAULT_FETCH_TYPE "x64"

// Maps a type name to its table row; a null name gives the default, and null comes back for an
// unknown name. A bit-field such as "b4@2/8" resolves to the unsigned type of its container, here
// u8, and finalize_fetch_insn parses the width and shift later.
const struct fetch_type *find_fetch_type(const char *type, unsigned long flags)
{
	if (!type)
		type = DEFAULT_FETCH_TYPE;
	// No name in the table starts with b, so this test cannot hide an ordinary type.
	if (type[0] == 'b') {
		const char *slash = strchr(type, '/');

		if (!slash)
			return nullptr;
		slash++;
		if (!strcmp(slash, "8"))
			return find_fetch_type("u8", flags);
		if (!strcmp(slash, "16"))
			return find_fetch_type("u16", flags);
		if (!strcmp(slash, "32"))
			return find_fetch_type("u32", flags);
		if (!strcmp(slash, "64"))
			return find_fetch_type("u64", flags);
		return nullptr;
	}
	for (const struct fetch_type *t = probe_fetch_types; t->name; t++) {
		if (strcmp(type, t->name))
			continue;
		// Both types resolve addresses against kernel symbols, which says nothing about a user
		// address.
		if ((flags & CTX_USER) && (!strcmp(t->name, "symbol") || !strcmp(t->name, "symstr")))
			return nullptr;
		return t;
	}
	return nullptr;
}

/* The error log of the command being parsed. */

static struct trace_probe_log trace_probe_log;

// Keeps the argv pointer and not a copy, so the words must stay valid until trace_probe_log_clear.
void trace_probe_log_init(const char *subsystem, int argc, const char **argv)
{
	trace_probe_log.subsystem = subsystem;
	trace_probe_log.argc = argc;
	trace_probe_log.argv = argv;
	trace_probe_log.index = 0;
}

void trace_probe_log_clear(void) { memset(&trace_probe_log, 0, sizeof(trace_probe_log)); }

void trace_probe_log_set_index(int index) { trace_probe_log.index = index; }

// Rebuilds the command from its words and reports an error at a character position in it. offset
// counts from the start of the word chosen by trace_probe_log_set_index. With the words "p:ev",
// "foo" and "a=b", index 2 gives pos 5 + 4 = 9, and offset 2 points at column 11, the b.
void __trace_probe_log_err(int offset, int err_type)
{
	int len = 0, pos = 0;
	char *command, *p;

	// After trace_probe_log_clear, or before any init, argv is null and errors are dropped
	// silently.
	if (!trace_probe_log.argv)
		return;
	for (int i = 0; i < trace_probe_log.argc; i++) {
		if (i == trace_probe_log.index)
			pos = len;
		// The extra 1 is the space that follows each word in the joined text.
		len += (int)strlen(trace_probe_log.argv[i]) + 1;
	}
	command = (char *)kzalloc(len + 1, GFP_KERNEL);
	if (!command)
		return;
	if (trace_probe_log.index >= trace_probe_log.argc) {
		/* Past the last word: the end of the text, whatever the offset. */
		pos = len;
		offset = 0;
	}
	p = command;
	for (int i = 0; i < trace_probe_log.argc; i++) {
		len = (int)strlen(trace_probe_log.argv[i]);
		memcpy(p, trace_probe_log.argv[i], len);
		p[len] = ' ';
		p += len + 1;
	}
	// Turns the space after the last word into the terminator. With no words at all, the zeroed
	// buffer is already an empty string.
	if (p > command)
		p[-1] = '\0';
	tracing_log_err(nullptr, trace_probe_log.subsystem, command, trace_probe_err_text, (u8)err_type,
			(u16)(pos + offset));
	kfree(command);
}

/* Names. */

static bool is_good_name(const char *name)
{
	// An empty name fails here too, since its terminator is neither a letter nor an underscore.
	if (!isalpha((unsigned char)*name) && *name != '_')
		return false;
	while (*++name) {
		if (!isalpha((unsigned char)*name) && !isdigit((unsigned char)*name) && *name != '_')
			return false;
	}
	return true;
}

// Same rule as is_good_name, except that a hyphen is allowed anywhere in a group name.
static bool is_good_system_name(const char *name)
{
	if (!isalpha((unsigned char)*name) && *name != '_' && *name != '-')
		return false;
	while (*++name) {
		if (!isalpha((unsigned char)*name) && !isdigit((unsigned char)*name) && *name != '_' && *name != '-')
			return false;
	}
	return true;
}

// Cuts the symbol at its first sign and returns the signed number after it: "foo+0x10" becomes
// "foo" with offset 16. Without a sign the offset is 0. When the number is malformed, both the
// symbol and *offset are left as they were.
int traceprobe_split_symbol_offset(char *symbol, long *offset)
{
	char *tmp;
	int ret;

	if (!offset)
		return -EINVAL;
	tmp = strpbrk(symbol, "+-");
	if (tmp) {
		long long v;

		ret = kstrtoll(tmp, 0, &v);
		if (ret)
			return ret;
		*offset = (long)v;
		*tmp = '\0';
	} else {
		*offset = 0;
	}
	return 0;
}

// Splits GROUP/EVENT or GROUP.EVENT and checks both names. buf receives the group and must live as
// long as *pgroup is used, while *pevent keeps pointing into the caller's text. Without a
// separator *pgroup is not touched, so the caller's default stays.
int traceprobe_parse_event_name(const char **pevent, const char **pgroup, char *buf, int offset)
{
	const char *slash, *event = *pevent;
	int len;

	// A slash anywhere wins over a dot; the dot is tried only when there is no slash.
	slash = strchr(event, '/');
	if (!slash)
		slash = strchr(event, '.');
	if (slash) {
		if (slash == event) {
			trace_probe_log_err(offset, NO_GROUP_NAME);
			return -EINVAL;
		}
		// The added 1 is the terminator, so an accepted group fits a buffer of MAX_EVENT_NAME_LEN
		// bytes.
		if (slash - event + 1 > MAX_EVENT_NAME_LEN) {
			trace_probe_log_err(offset, GROUP_TOO_LONG);
			return -EINVAL;
		}
		strscpy(buf, event, slash - event + 1);
		if (!is_good_system_name(buf)) {
			trace_probe_log_err(offset, BAD_GROUP_NAME);
			return -EINVAL;
		}
		*pgroup = buf;
		*pevent = slash + 1;
		// Moves the error position past the group: for "grp/ev" at offset 2, errors about the
		// event point at 2 + 3 + 1 = 6.
		offset += (int)(slash - event) + 1;
		event = *pevent;
	}
	len = (int)strlen(event);
	if (len == 0) {
		// "GROUP/" alone is valid: a null event name tells the caller to make one up.
		if (slash) {
			*pevent = nullptr;
			return 0;
		}
		trace_probe_log_err(offset, NO_EVENT_NAME);
		return -EINVAL;
	}
	if (len > MAX_EVENT_NAME_LEN - 1) {
		trace_probe_log_err(offset, EVENT_TOO_LONG);
		return -EINVAL;
	}
	if (!is_good_name(event)) {
		trace_probe_log_err(offset, BAD_EVENT_NAME);
		return -EINVAL;
	}
	return 0;
}

/* Fetch-argument grammar. */

static bool at_function_entry(const struct traceprobe_parse_context *ctx)
{
	// The masked location bits must equal exactly these two; any further location bit makes the
	// test fail.
	return (ctx->flags & CTX_LOC_MASK) == (CTX_KERNEL | CTX_FUNC_ENTRY);
}

static bool at_function_return(const struct traceprobe_parse_context *ctx)
{
	return (ctx->flags & CTX_LOC_MASK) == (CTX_KERNEL | CTX_RETURN);
}

/* The entry-data offset that holds function argument argnum for a return
 * probe, adding a capture pair the first time that argument is asked. */
static int __store_entry_arg(struct trace_probe *tp, unsigned int argnum)
{
	// The capture program is a row of pairs, FETCH_OP_ARG then FETCH_OP_ST_EDATA, closed by
	// FETCH_OP_END. All return-probe arguments of the probe share it, so asking twice for one
	// function argument gives the same offset.
	struct probe_entry_arg *earg = tp->entry_arg;
	bool match = false;
	int offset = 0;

	if (!earg) {
		earg = (struct probe_entry_arg *)kzalloc(sizeof(*earg), GFP_KERNEL);
		if (!earg)
			return -ENOMEM;
		// Room for one pair per probe argument plus the end mark, so tp->nr_args must already be
		// set when the first argument is parsed.
		earg->size = 2 * tp->nr_args + 1;
		earg->code = (struct fetch_insn *)kcalloc(earg->size, sizeof(struct fetch_insn), GFP_KERNEL);
		if (!earg->code) {
			kfree(earg);
			return -ENOMEM;
		}
		for (unsigned int i = 0; i < earg->size; i++)
			earg->code[i].op = FETCH_OP_END;
		tp->entry_arg = earg;
	}
	for (unsigned int i = 0; i + 1 < earg->size; i++) {
		switch (earg->code[i].op) {
		// The first free place. The slot after the new pair is still FETCH_OP_END from the setup
		// loop, so the program stays terminated.
		case FETCH_OP_END:
			earg->code[i].op = FETCH_OP_ARG;
			earg->code[i].param = argnum;
			earg->code[i + 1].op = FETCH_OP_ST_EDATA;
			earg->code[i + 1].offset = offset;
			return offset;
		case FETCH_OP_ARG:
			match = earg->code[i].param == argnum;
			break;
		case FETCH_OP_ST_EDATA:
			// match was set by the FETCH_OP_ARG just before this store, so this is the slot of the
			// wanted argument.
			if (match)
				return earg->code[i].offset;
			// The next free offset follows the last store; with 8-byte words the captured
			// arguments lie at 0, 8, 16 and so on.
			offset = earg->code[i].offset + (int)sizeof(unsigned long);
			break;
		default:
			break;
		}
	}
	return -ENOSPC;
}

// Bytes of entry data a return probe must keep from entry to return. Offsets only grow, so the
// last store decides: two captured arguments at 0 and 8 give 16. Without a capture program the
// size is 0.
int traceprobe_get_entry_data_size(struct trace_probe *tp)
{
	struct probe_entry_arg *earg = tp->entry_arg;
	int size = 0;

	if (!earg)
		return 0;
	for (unsigned int i = 0; i < earg->size; i++) {
		if (earg->code[i].op == FETCH_OP_END)
			break;
		if (earg->code[i].op == FETCH_OP_ST_EDATA)
			size = earg->code[i].offset + (int)sizeof(unsigned long);
	}
	return size;
}

/* A name in the kernel's type information: "$retval" or a parameter,
 * with pointer and member steps. This kernel carries no type
 * information, so only a bare "$retval" resolves. */
static int parse_btf_arg(char *varname, struct fetch_insn **pcode, struct fetch_insn *end,
			 struct traceprobe_parse_context *ctx)
{
	struct fetch_insn *code = *pcode;
	char *field = nullptr;

	// Looks for the first "->", which starts a member step. A lone hyphen or a dot is refused with
	// its exact position in the text.
	for (char *p = varname; *p; p++) {
		if (*p == '-') {
			if (p[1] != '>') {
				trace_probe_log_err(ctx->offset + (int)(p - varname), BAD_HYPHEN);
				return -EINVAL;
			}
			field = p;
			break;
		}
		if (*p == '.') {
			trace_probe_log_err(ctx->offset + (int)(p - varname), NOSUP_DAT_ARG);
			return -EOPNOTSUPP;
		}
	}
	// The test accepts "$retval" only when the text ends there or a member step was found; the
	// member step is then refused below.
	if ((ctx->flags & CTX_RETURN) && !strncmp(varname, "$retval", 7) && (varname[7] == '\0' || field)) {
		code->op = FETCH_OP_RETVAL;
		if (field) {
			trace_probe_log_err(ctx->offset, NO_BTF_ENTRY);
			return -ENOENT;
		}
		return 0;
	}
	trace_probe_log_err(ctx->offset, NO_BTF_ENTRY);
	return -ENOENT;
}

/* A field of the event an event probe is attached to. */
static struct ftrace_event_field *attached_event_field(struct trace_event_call *call, const char *name)
{
	struct ftrace_event_field *field;
	struct list_head *head;

	// Events either build their field list through get_fields or keep it in their class; both give
	// the same kind of list.
	if (!call || !call->class_)
		return nullptr;
	head = call->class_->get_fields ? call->class_->get_fields(call) : &call->class_->fields;
	list_for_each_entry(field, head, link) {
		if (!strcmp(field->name, name))
			return field;
	}
	return nullptr;
}

static int parse_probe_vars(char *orig_arg, const struct fetch_type *t, struct fetch_insn **pcode,
			    struct fetch_insn *end, struct traceprobe_parse_context *ctx)
{
	struct fetch_insn *code = *pcode;
	const char *arg = orig_arg + 1;
	unsigned long param;
	int err = TP_ERR_BAD_VAR;

	if (ctx->flags & CTX_EVENT_PROBE) {
		// The event's own fields are tried first, so a field named comm wins over the current
		// task's command name.
		struct ftrace_event_field *field = attached_event_field(ctx->event, arg);

		if (field) {
			code->op = FETCH_OP_TP_ARG;
			code->data = field;
			return 0;
		}
		if (!strcmp(arg, "comm") || !strcmp(arg, "COMM")) {
			code->op = FETCH_OP_COMM;
			return 0;
		}
		// An event probe knows only fields and comm; the remaining variables are not available to
		// it.
		goto inval;
	}
	if (!strncmp(arg, "retval", 6)) {
		if (!(ctx->flags & CTX_RETURN)) {
			err = TP_ERR_RETVAL_ON_PROBE;
			goto inval;
		}
		if (ctx->flags & CTX_KERNEL)
			return parse_btf_arg(orig_arg, pcode, end, ctx);
		code->op = FETCH_OP_RETVAL;
		return 0;
	}
	if (!strncmp(arg, "stack", 5)) {
		// "$stack" alone is the stack pointer itself, while "$stack3" reads entry 3 from the
		// stack.
		if (arg[5] == '\0') {
			code->op = FETCH_OP_STACKP;
			return 0;
		}
		if (!isdigit((unsigned char)arg[5]) || kstrtoul(arg + 5, 10, &param))
			goto inval;
		if ((ctx->flags & CTX_KERNEL) && param > PROBE_MAX_STACK_INDEX) {
			err = TP_ERR_BAD_STACK_NUM;
			goto inval;
		}
		code->op = FETCH_OP_STACK;
		code->param = (unsigned int)param;
		return 0;
	}
	if (!strcmp(arg, "comm") || !strcmp(arg, "COMM")) {
		code->op = FETCH_OP_COMM;
		return 0;
	}
	if (!strncmp(arg, "arg", 3) && isdigit((unsigned char)arg[3])) {
		if (kstrtoul(arg + 3, 10, &param) || !param || param > PROBE_MAX_STACK_INDEX) {
			err = TP_ERR_BAD_ARG_NUM;
			goto inval;
		}
		// Variables count from 1 and slots from 0: "$arg1" is parameter 0.
		param--;
		if (at_function_entry(ctx)) {
			code->op = FETCH_OP_ARG;
			// On a tracepoint the slots are shifted by one, so "$arg1" reads parameter 1.
			code->param = (unsigned int)param + ((ctx->flags & CTX_TRACEPOINT) ? 1 : 0);
			return 0;
		}
		if (at_function_return(ctx)) {
			// At function return the argument registers may have been reused, so the value is
			// captured at entry and read back here from the entry data.
			int offs = __store_entry_arg(ctx->tp, (unsigned int)param);

			if (offs < 0)
				return offs;
			code->op = FETCH_OP_EDATA;
			code->offset = offs;
			return 0;
		}
		err = TP_ERR_NOFENTRY_ARGS;
		goto inval;
	}
inval:
	__trace_probe_log_err(ctx->offset, err);
	return -EINVAL;
}

// Accepts a number in any base kstrtoul knows, with an optional sign. A negative value is stored
// in its two's complement form, so "-1" sets all bits of *imm. Text that starts with anything else
// is -EINVAL.
static int str_to_immediate(char *str, unsigned long *imm)
{
	if (isdigit((unsigned char)str[0]))
		return kstrtoul(str, 0, imm);
	if (str[0] == '-')
		return kstrtol(str, 0, (long *)imm);
	if (str[0] == '+')
		return kstrtol(str + 1, 0, (long *)imm);
	return -EINVAL;
}

// str starts after the opening quote and must end with the closing one, which is dropped: abc"
// gives abc, and a lone quote gives an empty string. The caller owns the copy in *pbuf.
static int __parse_imm_string(char *str, char **pbuf, int offs)
{
	size_t len = strlen(str);

	if (len == 0 || str[len - 1] != '"') {
		trace_probe_log_err(offs + (int)len, IMMSTR_NO_CLOSE);
		return -EINVAL;
	}
	*pbuf = kstrndup(str, len - 1, GFP_KERNEL);
	return *pbuf ? 0 : -ENOMEM;
}

/* Parses one FETCHARG into the program at *pcode; *pcode is left at the
 * last instruction written. end is the reserved last slot. */
static int parse_probe_arg(char *arg, const struct fetch_type *type, struct fetch_insn **pcode,
			   struct fetch_insn *end, struct traceprobe_parse_context *ctx)
{
	struct fetch_insn *code = *pcode;
	unsigned long param;
	int deref = FETCH_OP_DEREF;
	long offset = 0;
	char *tmp;
	int ret = 0;

	switch (arg[0]) {
	case '$':
		ret = parse_probe_vars(arg, type, pcode, end, ctx);
		break;

	case '%':
		// ret is still 0 on this path, but no opcode was written, so the check at the end of the
		// function turns it into -EINVAL.
		if (ctx->flags & (CTX_EVENT_PROBE | CTX_FUNC_PROBE)) {
			trace_probe_log_err(ctx->offset, BAD_VAR);
			break;
		}
		ret = regs_query_register_offset(arg + 1);
		if (ret >= 0) {
			code->op = FETCH_OP_REG;
			code->param = (unsigned int)ret;
			ret = 0;
		} else {
			trace_probe_log_err(ctx->offset, BAD_REG_NAME);
			ret = -EINVAL;
		}
		break;

	case '@':
		if (isdigit((unsigned char)arg[1])) {
			ret = kstrtoul(arg + 1, 0, &param);
			if (ret) {
				trace_probe_log_err(ctx->offset, BAD_MEM_ADDR);
				break;
			}
			code->op = FETCH_OP_IMM;
			code->immediate = param;
		} else if (arg[1] == '+') {
			if (ctx->flags & CTX_KERNEL) {
				trace_probe_log_err(ctx->offset, FILE_ON_KPROBE);
				return -EINVAL;
			}
			ret = kstrtol(arg + 2, 0, &offset);
			if (ret) {
				trace_probe_log_err(ctx->offset, BAD_FILE_OFFS);
				break;
			}
			code->op = FETCH_OP_FOFFS;
			code->immediate = (unsigned long)offset;
		} else {
			if (!(ctx->flags & CTX_KERNEL)) {
				trace_probe_log_err(ctx->offset, SYM_ON_UPROBE);
				return -EINVAL;
			}
			// A symbol takes two slots: this one keeps the name and the next one its address. The
			// address stays 0 until traceprobe_update_arg resolves it, so the two slots must
			// remain neighbours. The opcode is set before the copy is made, so the cleanup finds
			// the text on each later failure.
			code->op = FETCH_NOP_SYMBOL;
			code->data = kstrdup(arg + 1, GFP_KERNEL);
			if (!code->data)
				return -ENOMEM;
			if (++code == end) {
				trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
				return -EINVAL;
			}
			code->op = FETCH_OP_IMM;
			code->immediate = 0;
		}
		if (++code == end) {
			trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
			return -EINVAL;
		}
		*pcode = code;
		// "@" means the memory at the address, so all three forms end in a dereference.
		// finalize_fetch_insn may turn that instruction into the store.
		code->op = FETCH_OP_DEREF;
		code->offset = 0;
		break;

	case '+':
	case '-': {
		char *start = arg;

		// The u marks user memory. Copying the sign over it and stepping forward turns "-u8(" into
		// "-8(", which the number parser below can read.
		if (arg[1] == 'u') {
			deref = FETCH_OP_UDEREF;
			arg[1] = arg[0];
			arg++;
		}
		if (arg[0] == '+')
			arg++;
		tmp = strchr(arg, '(');
		if (!tmp) {
			trace_probe_log_err(ctx->offset, DEREF_NEED_BRACE);
			return -EINVAL;
		}
		*tmp = '\0';
		ret = kstrtol(arg, 0, &offset);
		if (ret) {
			trace_probe_log_err(ctx->offset, BAD_DEREF_OFFS);
			break;
		}
		// Errors inside the braces must point into the inner text; start is the position before
		// the u was skipped, so the marker is counted too.
		ctx->offset += (int)(tmp + 1 - start);
		arg = tmp + 1;
		// The last closing brace belongs to this level; the inner ones are left for the recursive
		// call.
		tmp = strrchr(arg, ')');
		if (!tmp) {
			trace_probe_log_err(ctx->offset + (int)strlen(arg), DEREF_OPEN_BRACE);
			return -EINVAL;
		}
		*tmp = '\0';
		// The inner expression is parsed into the same program first, so it runs first:
		// "+0(+8(%di))" becomes the register, a dereference at 8, then one at 0. code comes back
		// at the inner program's last instruction.
		ret = parse_probe_arg(arg, find_fetch_type(nullptr, ctx->flags), &code, end, ctx);
		if (ret)
			break;
		// Both yield a text and not an address that could be followed.
		if (code->op == FETCH_OP_COMM || code->op == FETCH_OP_DATA) {
			trace_probe_log_err(ctx->offset, COMM_CANT_DEREF);
			return -EINVAL;
		}
		if (++code == end) {
			trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
			return -EINVAL;
		}
		*pcode = code;
		code->op = (enum fetch_op)deref;
		code->offset = (int)offset;
		ctx->last_type = nullptr;
		break;
	}

	case '\\':
		if (arg[1] == '"') {
			ret = __parse_imm_string(arg + 2, (char **)&code->data, ctx->offset + 2);
			if (ret)
				break;
			code->op = FETCH_OP_DATA;
		} else {
			// Without a quote the rest is a number, stored in the instruction itself.
			ret = str_to_immediate(arg + 1, &code->immediate);
			if (ret)
				trace_probe_log_err(ctx->offset + 1, BAD_IMM);
			else
				code->op = FETCH_OP_IMM;
		}
		break;

	default:
		if (isalpha((unsigned char)arg[0]) || arg[0] == '_') {
			// A bare name can only mean a function parameter, which exists at a kernel function's
			// entry or return.
			if (!at_function_entry(ctx) && !at_function_return(ctx)) {
				trace_probe_log_err(ctx->offset, NOSUP_BTFARG);
				return -EINVAL;
			}
			ret = parse_btf_arg(arg, pcode, end, ctx);
		}
		break;
	}
	// The slots start zeroed as FETCH_OP_NOP, so an opcode still unset here means that no branch
	// recognised the text.
	if (!ret && code->op == FETCH_OP_NOP) {
		trace_probe_log_err(ctx->offset, BAD_FETCH_ARG);
		ret = -EINVAL;
	}
	return ret;
}

#define OPS(...) ops_mask(__VA_ARGS__)
extern "C++" {
// Templates cannot have C linkage, which is why this block switches back to C++ inside the extern
// "C" region.
static constexpr unsigned long ops_mask() { return 0; }
template <typename... T> static constexpr unsigned long ops_mask(enum fetch_op op, T... rest)
{
	return (1UL << op) | ops_mask(rest...);
}
}

// Each opcode is one bit of the mask, so opcode values must stay below the width of unsigned long.
static bool op_in(enum fetch_op op, unsigned long mask) { return mask & (1UL << op); }

/* Appends the store (and the bit-field and array steps) after the last
 * instruction *pcode of a parsed program. */
static int finalize_fetch_insn(struct fetch_insn *code, struct probe_arg *parg, char *type, int type_offset,
			       struct traceprobe_parse_context *ctx)
{
	struct fetch_insn *scode;
	// A string store can fold in the last dereference: "+0(+8(%di)):string" becomes register,
	// dereference at 8, string store at 0. The store reads from its address plus its own offset,
	// so the folded instruction keeps the offset it already has.
	if (parg->type->is_string) {
		bool symstr = !strcmp(parg->type->name, "symstr");
		enum fetch_op last = code->op;

		// symstr names the address held in the value itself, so it also takes registers and
		// arguments, which an ordinary string cannot use.
		if (symstr) {
			if (!op_in(last, OPS(FETCH_OP_REG, FETCH_OP_STACK, FETCH_OP_RETVAL, FETCH_OP_ARG, FETCH_OP_DEREF,
					  FETCH_OP_TP_ARG))) {
				trace_probe_log_err(type_offset, BAD_SYMSTRING);
				return -EINVAL;
			}
		} else if (!op_in(last, OPS(FETCH_OP_DEREF, FETCH_OP_UDEREF, FETCH_OP_IMM, FETCH_OP_COMM, FETCH_OP_DATA,
					 FETCH_OP_TP_ARG))) {
			trace_probe_log_err(type_offset, BAD_STRING);
			return -EINVAL;
		}
		// In these cases the last instruction must stay, and the store gets a slot of its own. An
		// array holds string pointers, so its dereference is needed to load each pointer before
		// the text is read.
		if (symstr || op_in(last, OPS(FETCH_OP_IMM, FETCH_OP_COMM, FETCH_OP_DATA, FETCH_OP_TP_ARG)) ||
		    parg->count) {
			code++;
			if (code->op != FETCH_OP_NOP) {
				trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
				return -EINVAL;
			}
			code->offset = 0;
		}
		if (!strcmp(parg->type->name, "ustring") || last == FETCH_OP_UDEREF)
			code->op = FETCH_OP_ST_USTRING;
		else if (symstr)
			code->op = FETCH_OP_ST_SYMSTR;
		else
			code->op = FETCH_OP_ST_STRING;
		code->size = (unsigned int)parg->type->size;
		// Marks the argument for the sizing pass and for the location word that store_trace_args
		// prepares.
		parg->dynamic = true;
	} else if (code->op == FETCH_OP_DEREF) {
		// The dereference becomes a direct read of the value's size into the record: "+8(%di):u32"
		// is register, then a 4-byte memory store at offset 8.
		code->op = FETCH_OP_ST_MEM;
		code->size = (unsigned int)parg->type->size;
	} else if (code->op == FETCH_OP_UDEREF) {
		code->op = FETCH_OP_ST_UMEM;
		code->size = (unsigned int)parg->type->size;
	} else {
		code++;
		if (code->op != FETCH_OP_NOP) {
			trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
			return -E2BIG;
		}
		// The value is already at hand, as with "%di:u32", so it is stored from the variable, cut
		// to the type's size.
		code->op = FETCH_OP_ST_RAW;
		code->size = (unsigned int)parg->type->size;
	}
	// Remembered because a bit-field step may follow, while the array check below concerns the
	// store.
	scode = code;

	// The form is bWIDTH@OFFSET/CONTAINER, where the container's size comes from parg->type.
	if (type && type[0] == 'b') {
		unsigned int bits = (unsigned int)parg->type->size * 8;
		char *tail;
		unsigned long bw, bo;

		bw = simple_strtoul(type + 1, &tail, 0);
		if (bw == 0 || *tail != '@')
			goto bad_bitfield;
		type = tail + 1;
		bo = simple_strtoul(type, &tail, 0);
		if (tail == type || *tail != '/')
			goto bad_bitfield;
		code++;
		if (code->op != FETCH_OP_NOP || bw + bo > bits)
			goto bad_bitfield;
		code->op = FETCH_OP_MOD_BF;
		code->basesize = (unsigned char)parg->type->size;
		// The left shift drops the bits above the field and the right shift moves the field down
		// to bit 0. For "b4@2/8" they are 8 - 6 = 2 and 8 - 4 = 4, so 0x3c becomes 0xf0 and then
		// 0xf.
		code->lshift = (unsigned char)(bits - (bw + bo));
		code->rshift = (unsigned char)(bits - bw);
	}

	if (parg->count) {
		// Only stores that read from memory can step to a next element; a register or a
		// user-memory value store is refused.
		if (!op_in(scode->op, OPS(FETCH_OP_ST_MEM, FETCH_OP_ST_STRING, FETCH_OP_ST_USTRING))) {
			trace_probe_log_err(type_offset, BAD_STRING);
			return -EINVAL;
		}
		code++;
		if (code->op != FETCH_OP_NOP) {
			trace_probe_log_err(ctx->offset, TOO_MANY_OPS);
			return -E2BIG;
		}
		code->op = FETCH_OP_LP_ARRAY;
		code->param = parg->count;
	}
	// The earlier checks for a free slot keep code below the reserved last slot, so there is
	// always room for the end mark.
	code++;
	code->op = FETCH_OP_END;
	return 0;

bad_bitfield:
	trace_probe_log_err(type_offset, BAD_BITFIELD);
	return -EINVAL;
}

// Frees the texts held by symbol and immediate-string instructions. It covers the whole scratch
// program because a failed parse may have left no end mark right after its last instruction.
static void free_program_texts(struct fetch_insn *code, int n)
{
	for (int i = 0; i < n; i++) {
		if (code[i].op == FETCH_NOP_SYMBOL || code[i].op == FETCH_OP_DATA)
			kfree(code[i].data);
	}
}

/* BODY: FETCHARG[:TYPE[[N]]]. */
static int traceprobe_parse_probe_arg_body(const char *argv, ssize_t *size, struct probe_arg *parg,
					   struct traceprobe_parse_context *ctx)
{
	struct fetch_insn *code, *tmp = nullptr;
	char *type, *arg;
	int ret, len, body_offset = ctx->offset, type_offset = 0;

	len = (int)strlen(argv);
	if (len > MAX_ARGSTR_LEN) {
		trace_probe_log_err(ctx->offset, ARG_TOO_LONG);
		return -E2BIG;
	}
	if (len == 0) {
		trace_probe_log_err(ctx->offset, NO_ARG_BODY);
		return -EINVAL;
	}
	// The parser writes terminators into the text, so it works on a private copy; parg->comm keeps
	// the expression as it was written.
	arg = kstrdup(argv, GFP_KERNEL);
	if (!arg)
		return -ENOMEM;
	parg->comm = kstrdup(argv, GFP_KERNEL);
	if (!parg->comm) {
		ret = -ENOMEM;
		goto out;
	}

	type = strchr(arg, ':');
	if (type) {
		char *bra;

		*type++ = '\0';
		type_offset = body_offset + (int)(type - arg);
		bra = strchr(type, '[');
		if (bra) {
			char *ket = strchr(bra, ']');

			if (!ket) {
				trace_probe_log_err(type_offset + (int)strlen(type), ARRAY_NO_CLOSE);
				ret = -EINVAL;
				goto out;
			}
			if (ket[1] != '\0') {
				trace_probe_log_err(body_offset + (int)(ket + 1 - arg), BAD_ARRAY_SUFFIX);
				ret = -EINVAL;
				goto out;
			}
			*bra = *ket = '\0';
			ret = kstrtouint(bra + 1, 0, &parg->count);
			if (ret || !parg->count) {
				trace_probe_log_err(body_offset + (int)(bra + 1 - arg), BAD_ARRAY_NUM);
				ret = -EINVAL;
				goto out;
			}
			if (parg->count > MAX_ARRAY_LEN) {
				trace_probe_log_err(body_offset + (int)(bra + 1 - arg), ARRAY_TOO_BIG);
				ret = -EINVAL;
				goto out;
			}
		}
	}

	if (!(ctx->flags & CTX_EVENT_PROBE) &&
	    (!strcmp(arg, "$comm") || !strcmp(arg, "$COMM") || !strncmp(arg, "\\\"", 2))) {
		// These sources are whole strings, so no array and no other type is accepted; a missing
		// type means string.
		if (parg->count || (type && strcmp(type, "string"))) {
			trace_probe_log_err(type_offset, NEED_STRING_TYPE);
			ret = -EINVAL;
			goto out;
		}
		parg->type = find_fetch_type("string", ctx->flags);
	} else {
		parg->type = find_fetch_type(type, ctx->flags);
	}
	if (!parg->type) {
		trace_probe_log_err(type_offset, BAD_TYPE);
		ret = -EINVAL;
		goto out;
	}

	tmp = (struct fetch_insn *)kcalloc(FETCH_INSN_MAX, sizeof(*code), GFP_KERNEL);
	if (!tmp) {
		ret = -ENOMEM;
		goto out;
	}
	code = tmp;
	// The reserved last slot is not FETCH_OP_NOP, so the appending steps, which demand a free
	// slot, stop in front of it.
	code[FETCH_INSN_MAX - 1].op = FETCH_OP_END;
	ctx->last_type = nullptr;
	ret = parse_probe_arg(arg, parg->type, &code, &tmp[FETCH_INSN_MAX - 1], ctx);
	if (ret)
		goto fail;

	// Arguments are packed in the order they are parsed. After a u32, a "u16[3]" starts at 4 and
	// raises *size to 10.
	parg->offset = (unsigned int)*size;
	*size += (ssize_t)parg->type->size * (parg->count ? parg->count : 1);
	if (*size > MAX_PROBE_EVENT_SIZE) {
		trace_probe_log_err(body_offset, EVENT_TOO_BIG);
		ret = -E2BIG;
		goto fail;
	}
	if (parg->count) {
		// The declared type of an array field carries its length, as in "u32[4]".
		len = (int)strlen(parg->type->fmttype) + 6;
		parg->fmt = (char *)kmalloc(len, GFP_KERNEL);
		if (!parg->fmt) {
			ret = -ENOMEM;
			goto fail;
		}
		snprintf(parg->fmt, len, "%s[%d]", parg->type->fmttype, parg->count);
	}

	ret = finalize_fetch_insn(code, parg, type, type_offset, ctx);
	if (ret < 0)
		goto fail;
	for (code = tmp; code < tmp + FETCH_INSN_MAX; code++)
		if (code->op == FETCH_OP_END)
			break;
	// Counts the end mark too, since the program's users walk until they meet it.
	len = (int)(code - tmp) + 1;
	parg->code = (struct fetch_insn *)kcalloc(len, sizeof(*code), GFP_KERNEL);
	if (!parg->code) {
		ret = -ENOMEM;
		goto fail;
	}
	// The texts the instructions point at now belong to parg->code, so only the scratch array is
	// freed, not the texts.
	memcpy(parg->code, tmp, sizeof(*code) * len);
	kfree(tmp);
	kfree(arg);
	return 0;

fail:
	free_program_texts(tmp, FETCH_INSN_MAX);
	kfree(tmp);
out:
	kfree(arg);
	return ret;
}

// Names already taken by the common part of a record and by the probe header; an argument with one
// of them would clash in the field list.
static const char *reserved_field_names[] = {
	"common_type", "common_flags", "common_preempt_count", "common_pid", "common_tgid",
	"__probe_ip", "__probe_ret_ip", "__probe_func",
};

static bool argument_name_used(struct probe_arg *args, int n, const char *name)
{
	for (const char *r : reserved_field_names)
		if (!strcmp(r, name))
			return true;
	// Looks only at the n arguments parsed so far; the later ones have no name yet.
	for (int i = 0; i < n; i++)
		if (!strcmp(args[i].name, name))
			return true;
	return false;
}

/* The name of an argument written without one: the text before its type
 * when that is an identifier, else "argN". */
static char *generate_probe_arg_name(const char *arg, int idx)
{
	char *name = nullptr;
	const char *end = strchr(arg, ':');
	size_t len = end ? (size_t)(end - arg) : strlen(arg);

	// For "foo:u32" this is "foo". An expression such as "%di" is no identifier and gives "arg1"
	// when it is the first argument.
	name = kmemdup_nul(arg, len, GFP_KERNEL);
	if (!name)
		return nullptr;
	if (len == 0 || !is_good_name(name)) {
		kfree(name);
		name = (char *)kmalloc(MAX_ARG_NAME_LEN, GFP_KERNEL);
		if (name)
			snprintf(name, MAX_ARG_NAME_LEN, "arg%d", idx);
	}
	return name;
}

// Parses argument i of a probe, with or without a name. Arguments must be parsed in index order,
// since offsets come from tp->size and the duplicate check looks at earlier names. On failure the
// parts already allocated stay in parg, for traceprobe_free_probe_arg.
int traceprobe_parse_probe_arg(struct trace_probe *tp, int i, const char *arg, struct traceprobe_parse_context *ctx)
{
	struct probe_arg *parg = &tp->args[i];
	const char *body;

	ctx->tp = tp;
	body = strchr(arg, '=');
	if (body) {
		if (body - arg > MAX_ARG_NAME_LEN) {
			trace_probe_log_err(0, ARG_NAME_TOO_LONG);
			return -EINVAL;
		}
		if (body == arg) {
			trace_probe_log_err(0, NO_ARG_NAME);
			return -EINVAL;
		}
		parg->name = kmemdup_nul(arg, body - arg, GFP_KERNEL);
		body++;
	} else {
		parg->name = generate_probe_arg_name(arg, i + 1);
		body = arg;
	}
	if (!parg->name)
		return -ENOMEM;
	if (!is_good_name(parg->name)) {
		trace_probe_log_err(0, BAD_ARG_NAME);
		return -EINVAL;
	}
	if (argument_name_used(tp->args, i, parg->name)) {
		trace_probe_log_err(0, USED_ARG_NAME);
		return -EINVAL;
	}
	// Errors in the body are reported relative to the whole word: in "a=+8(%di)" the body starts
	// at 2.
	ctx->offset = (int)(body - arg);
	return traceprobe_parse_probe_arg_body(body, &tp->size, parg, ctx);
}

// Releases what parsing allocated and clears the pointers, so a second call, or one on a partly
// parsed argument, does no harm.
void traceprobe_free_probe_arg(struct probe_arg *arg)
{
	struct fetch_insn *code = arg->code;

	while (code && code->op != FETCH_OP_END) {
		// These two opcodes are the ones whose data is an allocated text; an event field behind
		// FETCH_OP_TP_ARG is not owned.
		if (code->op == FETCH_NOP_SYMBOL || code->op == FETCH_OP_DATA)
			kfree(code->data);
		code++;
	}
	kfree(arg->code);
	kfree(arg->name);
	kfree(arg->comm);
	kfree(arg->fmt);
	arg->code = nullptr;
	arg->name = nullptr;
	arg->comm = nullptr;
	arg->fmt = nullptr;
}

void traceprobe_finish_parse(struct traceprobe_parse_context *ctx)
{
	ctx->btf = nullptr;
	ctx->proto = nullptr;
	ctx->params = nullptr;
	ctx->nr_params = 0;
}

// Resolves each symbol of an argument and writes its address plus offset into the immediate that
// follows. Run it before the probe is registered: -ENOENT means that the symbol does not exist
// now, and a later call may succeed because the name is kept.
int traceprobe_update_arg(struct probe_arg *arg)
{
	struct fetch_insn *code = arg->code;

	while (code && code->op != FETCH_OP_END) {
		if (code->op == FETCH_NOP_SYMBOL) {
			char *sym = (char *)code->data, *tmp;
			long offset = 0;
			unsigned long addr;

			if (code[1].op != FETCH_OP_IMM)
				return -EINVAL;
			tmp = strpbrk(sym, "+-");
			if (tmp) {
				long long v;
				int ret = kstrtoll(tmp, 0, &v);

				if (ret)
					return ret;
				offset = (long)v;
				*tmp = '\0';
			}
			addr = kallsyms_lookup_name(sym);
			// Puts the sign back before any return, so the stored name is whole again for the next
			// update.
			if (tmp)
				*tmp = offset < 0 ? '-' : '+';
			if (!addr)
				return -ENOENT;
			code[1].immediate = addr + offset;
		}
		code++;
	}
	return 0;
}

/* Meta arguments: "$arg*" and "$argN" name function parameters from the
 * kernel's type information, which this kernel does not carry; the scan
 * still refuses them where they cannot stand. */
const char **traceprobe_expand_meta_args(int argc, const char *argv[], int *new_argc, char *buf, int bufsize,
					 struct traceprobe_parse_context *ctx)
{
	int args_idx = -1;
	bool found = false;

	for (int i = 0; i < argc; i++) {
		if (strncmp(argv[i], "$arg", 4))
			continue;
		// Probe argument i is word i + 2 of the command, after the event word and the probed
		// place.
		trace_probe_log_set_index(i + 2);
		if (!at_function_entry(ctx) && !at_function_return(ctx)) {
			trace_probe_log_err(0, NOFENTRY_ARGS);
			return (const char **)ERR_PTR(-EINVAL);
		}
		if (isdigit((unsigned char)argv[i][4])) {
			found = true;
			continue;
		}
		if (argv[i][4] != '*') {
			trace_probe_log_err(0, BAD_VAR);
			return (const char **)ERR_PTR(-EINVAL);
		}
		// A second "$arg*" would list all the parameters twice.
		if (args_idx >= 0) {
			trace_probe_log_err(0, DOUBLE_ARGS);
			return (const char **)ERR_PTR(-EINVAL);
		}
		found = true;
		args_idx = i;
	}
	if (!found)
		return nullptr;
	if (args_idx >= 0) {
		trace_probe_log_set_index(args_idx + 2);
		trace_probe_log_err(0, NOSUP_BTFARG);
	}
	*new_argc = argc;
	return nullptr;
}

// Rewrites arguments ending in :%pd or :%pD into string fetches of a dentry's or file's name.
// "n=$arg1:%pd" becomes "n=+0x0(+0xOFF($arg1)):string", with OFF the offset of the name pointer in
// struct dentry. The rewritten argv entries point into *buf, so the caller must keep it until
// parsing is done and free it afterwards, also on failure.
int traceprobe_expand_dentry_args(int argc, const char *argv[], char **buf)
{
	int used = 0;

	if (*buf)
		return -EINVAL;
	for (int i = 0; i < argc; i++) {
		const char *arg = argv[i], *eq, *colon, *x;
		char *out, *xcopy;
		int n, room;
		bool file;

		// Other arguments stay as they are, and *buf stays null when none match.
		if (!glob_match("*:%p[dD]", arg))
			continue;
		if (!*buf) {
			*buf = (char *)kmalloc(MAX_DENTRY_ARGS_LEN, GFP_KERNEL);
			if (!*buf)
				return -ENOMEM;
		}
		file = arg[strlen(arg) - 1] == 'D';
		eq = strchr(arg, '=');
		colon = strrchr(arg, ':');
		// An equals sign counts as the end of a name only when it stands before the type's colon.
		x = eq && eq < colon ? eq + 1 : arg;
		xcopy = kmemdup_nul(x, colon - x, GFP_KERNEL);
		if (!xcopy)
			return -ENOMEM;
		out = *buf + used;
		room = MAX_DENTRY_ARGS_LEN - used;
		// A file needs one more step: its dentry pointer is loaded first, then the name pointer
		// from that dentry.
		if (file)
			n = snprintf(out, room, "%.*s%s+0x0(+0x%zx(+0x%zx(%s))):string", eq && eq < colon ? (int)(eq - arg) : 0,
				     arg, eq && eq < colon ? "=" : "", offsetof(struct dentry, d_name.name),
				     offsetof(struct file, f_path.dentry), xcopy);
		else
			n = snprintf(out, room, "%.*s%s+0x0(+0x%zx(%s)):string", eq && eq < colon ? (int)(eq - arg) : 0, arg,
				     eq && eq < colon ? "=" : "", offsetof(struct dentry, d_name.name), xcopy);
		kfree(xcopy);
		// snprintf returns the full length it needed, so this also catches an exact fit with no
		// room for the terminator.
		if (n >= room)
			return -ENOMEM;
		argv[i] = out;
		used += n + 1;
	}
	return 0;
}

/* Running a program: the stages after the kind's first one. */

static int fetch_store_strlen(const struct fetch_insn *code, unsigned long addr, const struct fetch_memory_ops *mem)
{
	if (code->op == FETCH_OP_ST_SYMSTR) {
		char sym[KSYM_SYMBOL_LEN];

		return sprint_symbol(sym, addr) + 1;
	}
	return mem->strlen(addr, code->op == FETCH_OP_ST_USTRING);
}

static bool is_string_store(enum fetch_op op)
{
	return op == FETCH_OP_ST_STRING || op == FETCH_OP_ST_USTRING || op == FETCH_OP_ST_SYMSTR;
}

// Runs a program after its source value was fetched: dereferences, then the store, the bit-field
// step and the array loop. With a null dest nothing is stored, and a string program returns the
// bytes it needs. With a dest, string stores return the bytes used and plain stores 0. A program
// that does not finish on FETCH_OP_END gives -EILSEQ.
int process_fetch_insn_bottom(const struct fetch_insn *code, unsigned long val, void *dest, void *base,
			      const struct fetch_memory_ops *mem)
{
	const struct fetch_insn *s3 = nullptr;
	int total = 0, ret = 0, i = 0;
	u32 loc = 0;
	unsigned long lval = val;

stage2:
	while (code->op == FETCH_OP_DEREF || code->op == FETCH_OP_UDEREF) {
		// Keeps the address before the last load, from which the array loop finds the next string
		// pointer.
		lval = val;
		ret = mem->read(&val, val + code->offset, sizeof(val), code->op == FETCH_OP_UDEREF);
		if (ret) {
			const struct fetch_insn *p = code;

			while (p->op == FETCH_OP_DEREF || p->op == FETCH_OP_UDEREF)
				p++;
			/* An unreadable pointer of a string leaves it empty. */
			if (dest && is_string_store(p->op)) {
				memcpy(&loc, dest, sizeof(loc));
				// Clears the length and keeps the offset; print_type_string then shows a fault.
				loc &= 0xffff;
				memcpy(dest, &loc, sizeof(loc));
			}
			return ret;
		}
		code++;
	}
	s3 = code;

stage3:
	if (!dest) {
		if (!is_string_store(code->op))
			return -EILSEQ;
		ret = fetch_store_strlen(code, val + code->offset, mem);
		// Caps the reservation for one string; an array applies the cap to each element.
		if (ret > MAX_STRING_SIZE)
			ret = MAX_STRING_SIZE;
		code++;
		goto array;
	}
	switch (code->op) {
	case FETCH_OP_ST_RAW:
		// Narrowing through a variable of the right width stores the low bytes of the value on
		// either byte order.
		switch (code->size) {
		case 1: {
			u8 v = (u8)val;
			memcpy(dest, &v, 1);
			break;
		}
		case 2: {
			u16 v = (u16)val;
			memcpy(dest, &v, 2);
			break;
		}
		case 4: {
			u32 v = (u32)val;
			memcpy(dest, &v, 4);
			break;
		}
		default:
			memcpy(dest, &val, sizeof(val));
			break;
		}
		ret = 0;
		break;
	case FETCH_OP_ST_MEM:
	case FETCH_OP_ST_UMEM:
		mem->read(dest, val + code->offset, code->size, code->op == FETCH_OP_ST_UMEM);
		ret = 0;
		break;
	case FETCH_OP_ST_STRING:
	case FETCH_OP_ST_USTRING:
	case FETCH_OP_ST_SYMSTR: {
		int maxlen;
		char *dst;

		memcpy(&loc, dest, sizeof(loc));
		// Until the string is stored, the high half of the location word holds the room left, not
		// a length.
		maxlen = (int)(loc >> 16);
		dst = (char *)base + (loc & 0xffff);
		if (maxlen == 0) {
			ret = -ENOMEM;
		} else if (code->op == FETCH_OP_ST_SYMSTR) {
			char sym[KSYM_SYMBOL_LEN];

			sprint_symbol(sym, val + code->offset);
			ret = (int)strscpy(dst, sym, maxlen);
			// strscpy returns a negative value when it had to cut the name; the room is then
			// completely used. Otherwise the terminator is added to the count.
			ret = ret < 0 ? maxlen : ret + 1;
		} else {
			ret = mem->strcpy(dst, val + code->offset, maxlen, code->op == FETCH_OP_ST_USTRING);
		}
		// The word now carries the real length. After a failure it becomes 0 while the offset is
		// kept.
		u32 newloc = ret > 0 ? ((u32)ret << 16) | (loc & 0xffff) : (loc & 0xffff);
		memcpy(dest, &newloc, sizeof(newloc));
		break;
	}
	default:
		return -EILSEQ;
	}
	code++;

	if (code->op == FETCH_OP_MOD_BF) {
		switch (code->basesize) {
		case 1: {
			u8 v;
			memcpy(&v, dest, 1);
			// The inner cast matters: the shift is done in int, and without it the bits pushed
			// above the byte would come back with the right shift.
			v = (u8)((u8)(v << code->lshift) >> code->rshift);
			memcpy(dest, &v, 1);
			break;
		}
		case 2: {
			u16 v;
			memcpy(&v, dest, 2);
			v = (u16)((u16)(v << code->lshift) >> code->rshift);
			memcpy(dest, &v, 2);
			break;
		}
		case 4: {
			u32 v;
			memcpy(&v, dest, 4);
			v = (v << code->lshift) >> code->rshift;
			memcpy(dest, &v, 4);
			break;
		}
		default: {
			u64 v;
			memcpy(&v, dest, 8);
			v = (v << code->lshift) >> code->rshift;
			memcpy(dest, &v, 8);
			break;
		}
		}
		code++;
	}

array:
	if (code->op == FETCH_OP_LP_ARRAY) {
		// A failed element adds nothing, and the loop goes on with the next one.
		total += ret > 0 ? ret : 0;
		if (++i < (int)code->param) {
			code = s3;
			if (!is_string_store(s3->op)) {
				// Plain elements lie side by side in memory and in the record, so both addresses
				// advance by the element size and the earlier dereferences are not repeated.
				dest = (char *)dest + s3->size;
				val += s3->size;
				goto stage3;
			}
			// Steps back to the dereference, which loads the next pointer from the following place
			// in the pointer array.
			code--;
			val = lval + sizeof(char *);
			if (dest) {
				int used = ret > 0 ? ret : 0;
				// The next element's text starts where this one ended: room 100 at offset 40,
				// after 6 bytes used, becomes room 94 at offset 46.
				u32 next = (((loc >> 16) - used) << 16) | ((loc & 0xffff) + used);

				dest = (char *)dest + sizeof(u32);
				memcpy(dest, &next, sizeof(next));
			}
			goto stage2;
		}
		code++;
		ret = total;
	}
	return code->op == FETCH_OP_END ? ret : -EILSEQ;
}

// first runs the probe kind's own source instruction and moves code past it; the shared stages
// continue from there.
static int run_arg(struct probe_arg *arg, void *rec, void *edata, void *dest, void *base,
		   fetch_first_stage_fn first, const struct fetch_memory_ops *mem)
{
	const struct fetch_insn *code = arg->code;
	unsigned long val = 0;
	int ret = first(&code, rec, edata, &val);

	if (ret < 0)
		return ret;
	return process_fetch_insn_bottom(code, val, dest, base, mem);
}

// Adds up the bytes needed by the string arguments, so the caller can reserve the record before it
// calls store_trace_args. Arguments that cannot be read count as 0.
int trace_probe_dynamic_size(struct trace_probe *tp, void *rec, void *edata, fetch_first_stage_fn first,
			     const struct fetch_memory_ops *mem)
{
	int len = 0;

	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg *arg = &tp->args[i];

		if (arg->dynamic) {
			int ret = run_arg(arg, rec, edata, nullptr, nullptr, first, mem);

			len += ret > 0 ? ret : 0;
		}
	}
	return len;
}

// Fills a record: the fixed part at data, string texts after it from tp->size on. maxlen is the
// room for texts, as measured by trace_probe_dynamic_size. A string that grew since then is cut,
// because each store is limited to what is left.
void store_trace_args(void *data, struct trace_probe *tp, void *rec, void *edata, int header_size, int maxlen,
		      fetch_first_stage_fn first, const struct fetch_memory_ops *mem)
{
	// Location offsets count from the start of the whole record, header included: with a 16-byte
	// header and tp->size 12, the first text is at offset 28.
	u8 *base = (u8 *)data - header_size;
	u8 *dyndata = (u8 *)data + tp->size;

	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg *arg = &tp->args[i];
		void *dl = (u8 *)data + arg->offset;
		int ret;

		if (arg->dynamic) {
			u32 loc = ((u32)maxlen << 16) | (u32)(dyndata - base);

			// Must be written before the program runs, as the string store reads its place and
			// room from this word.
			memcpy(dl, &loc, sizeof(loc));
		}
		ret = run_arg(arg, rec, edata, dl, base, first, mem);
		// After a failed string nothing was used, so the next one starts at the same place.
		if (arg->dynamic && ret > 0) {
			dyndata += ret;
			maxlen -= ret;
		}
	}
}

/* Output. */

int trace_probe_print_args(struct trace_seq *s, struct probe_arg *args, int nr_args, u8 *data, void *field)
{
	for (int i = 0; i < nr_args; i++) {
		struct probe_arg *a = &args[i];
		u8 *p = data + a->offset;

		trace_seq_printf(s, " %s=", a->name);
		if (!a->count) {
			if (!a->type->print(s, p, field))
				return -ENOMEM;
			continue;
		}
		trace_seq_putc(s, '{');
		for (unsigned int j = 0; j < a->count; j++) {
			if (j)
				trace_seq_putc(s, ',');
			// A string array steps through 4-byte location words, since type->size is the size of
			// that word and not of the text.
			if (!a->type->print(s, p + j * a->type->size, field))
				return -ENOMEM;
		}
		trace_seq_putc(s, '}');
		if (trace_seq_has_overflowed(s))
			return -ENOMEM;
	}
	return 0;
}

// Builds the format string and then its argument list; both loops must walk the arguments in the
// same order, or values would meet the wrong conversions. With len 0 it writes nothing and returns
// the length needed, without the terminator.
static int __set_print_fmt(struct trace_probe *tp, char *buf, int len, enum probe_print_type ptype)
{
	struct probe_arg *parg;
	int pos = 0;
	const char *fmt, *arg;

#define LEN_OR_ZERO (len ? len - pos : 0)
	switch (ptype) {
	case PROBE_PRINT_NORMAL:
		fmt = "(%lx)";
		arg = ", REC->__probe_ip";
		break;
	case PROBE_PRINT_RETURN:
		fmt = "(%lx <- %lx)";
		arg = ", REC->__probe_func, REC->__probe_ret_ip";
		break;
	default:
		fmt = "";
		arg = "";
		break;
	}
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"%s", fmt);
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		parg = &tp->args[i];
		pos += snprintf(buf + pos, LEN_OR_ZERO, " %s=", parg->name);
		if (parg->count) {
			pos += snprintf(buf + pos, LEN_OR_ZERO, "{%s", parg->type->fmt);
			// The first element was written with the brace, so this starts at 1: three u32
			// elements give "{%u,%u,%u}".
			for (unsigned int j = 1; j < parg->count; j++)
				pos += snprintf(buf + pos, LEN_OR_ZERO, ",%s", parg->type->fmt);
			pos += snprintf(buf + pos, LEN_OR_ZERO, "}");
		} else {
			pos += snprintf(buf + pos, LEN_OR_ZERO, "%s", parg->type->fmt);
		}
	}
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"%s", arg);
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		parg = &tp->args[i];
		if (parg->count) {
			for (unsigned int j = 0; j < parg->count; j++) {
				// A string's record field holds only its location, so its text is reached through
				// __get_str.
				if (parg->type->is_string)
					pos += snprintf(buf + pos, LEN_OR_ZERO, ", __get_str(%s[%d])", parg->name, j);
				else
					pos += snprintf(buf + pos, LEN_OR_ZERO, ", REC->%s[%d]", parg->name, j);
			}
		} else if (parg->type->is_string) {
			pos += snprintf(buf + pos, LEN_OR_ZERO, ", __get_str(%s)", parg->name);
		} else {
			pos += snprintf(buf + pos, LEN_OR_ZERO, ", REC->%s", parg->name);
		}
	}
#undef LEN_OR_ZERO
	return pos;
}

int traceprobe_set_print_fmt(struct trace_probe *tp, enum probe_print_type ptype)
{
	struct trace_event_call *call = trace_probe_event_call(tp);
	// The first pass measures, the second one writes into a buffer of exactly that size plus the
	// terminator.
	int len = __set_print_fmt(tp, nullptr, 0, ptype);
	char *print_fmt = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!print_fmt)
		return -ENOMEM;
	__set_print_fmt(tp, print_fmt, len + 1, ptype);
	// The old format is released only once the new one is complete, so a failed allocation leaves
	// the event as it was.
	kfree(call->print_fmt);
	call->print_fmt = print_fmt;
	return 0;
}

} // extern "C"
