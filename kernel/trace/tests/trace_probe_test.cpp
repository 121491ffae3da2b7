// Probe arguments: the fetch-argument texts the parser accepts, with the
// program each becomes, and those it refuses, with the logged message and
// caret position; event names; the record writer over plain memory and
// the text and print format made from the records.
#include <arch/ptrace.h>
#include <arch/trace_host.h>
#include <korvu/slab.h>
#include <korvu/trace_probe.h>
#include <korvu/trace_seq.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace trace_probe_test {

/* A probe with room for n arguments, freed with them. */
struct Probe {
	struct trace_probe *tp;
	explicit Probe(int n)
	{
		// The header and its n argument slots are one allocation. It is zeroed, so a slot the
		// parser never reached, because an earlier argument was refused, still holds zeros when
		// the destructor walks it.
		tp = (struct trace_probe *)kzalloc(sizeof(*tp) + n * sizeof(struct probe_arg), GFP_KERNEL);
		// Set to the full n before anything is parsed: the destructor then visits all slots,
		// whatever parse() managed to fill.
		tp->nr_args = (unsigned int)n;
	}
	~Probe()
	{
		for (unsigned int i = 0; i < tp->nr_args; i++)
			traceprobe_free_probe_arg(&tp->args[i]);
		// Present once a return probe has used a function argument, as in "a=$arg2". The code
		// array goes before the structure that points to it.
		if (tp->entry_arg) {
			kfree(tp->entry_arg->code);
			kfree(tp->entry_arg);
		}
		kfree(tp);
	}
};

// Where the probe sits, which decides the variables it may use: $argN needs ENTRY or RETURN,
// $retval is refused on ENTRY, and ADDRESS has neither.
enum Where { ENTRY, RETURN, ADDRESS };

static unsigned int flags_of(Where w)
{
	switch (w) {
	case ENTRY:
		return CTX_KERNEL | CTX_FUNC_ENTRY;
	case RETURN:
		return CTX_KERNEL | CTX_RETURN;
	default:
		return CTX_KERNEL;
	}
}

/* The command "p:ev sym ARGS...", the arguments parsed in turn; returns
 * the first error. The error log sees the command's words. */
static int parse(Probe &p, Where w, const std::vector<std::string> &args)
{
	// Two fixed words stand before the arguments, so argument i is word i + 2. The pointers pushed
	// below borrow from args, which outlives them.
	std::vector<const char *> argv = {"p:ev", "sym"};
	struct traceprobe_parse_context ctx = {};
	int ret = 0;

	for (const auto &a : args)
		argv.push_back(a.c_str());
	ctx.flags = flags_of(w);
	// Emptied for each command, so the count and message a test reads afterwards belong to this
	// command alone.
	host_last_trace_err = {};
	trace_probe_log_init("trace_kprobe", (int)argv.size(), argv.data());
	// Stops at the first refusal. The log then still describes that argument, and the slots after
	// it stay zeroed.
	for (size_t i = 0; i < args.size() && !ret; i++) {
		// The log needs the word's index before the argument is parsed, since caret positions are
		// worked out from the start of that word.
		trace_probe_log_set_index((int)i + 2);
		ret = traceprobe_parse_probe_arg(p.tp, (int)i, args[i].c_str(), &ctx);
	}
	// Called after success and failure alike, because ctx was handed to each argument's parsing
	// and ends with this function.
	traceprobe_finish_parse(&ctx);
	// Ends the command for the log only; host_last_trace_err keeps its contents, which the tests
	// read after parse() returns.
	trace_probe_log_clear();
	return ret;
}

// The operations of a parsed argument in order, without the closing FETCH_OP_END, so the expected
// programs leave it out too. The walk has no other bound and needs a program that was completed.
static std::vector<enum fetch_op> ops(const struct probe_arg &a)
{
	std::vector<enum fetch_op> v;

	for (const struct fetch_insn *c = a.code; c->op != FETCH_OP_END; c++)
		v.push_back(c->op);
	return v;
}

// The byte offset of a register in pt_regs, the form in which FETCH_OP_REG keeps its parameter.
// The macro uses the name both as text to compare and as the member. Other names give -1, which
// matches no real offset.
static int reg(const char *r)
{
#define R(x) if (!strcmp(r, #x)) return offsetof(struct pt_regs, x)
	R(di);
	R(si);
	R(dx);
	R(cx);
#undef R
	return -1;
}

// Wraps %di in depth dereferences, so nested(2) is "+0(+0(%di))". Each level adds four characters:
// nested(15) has 63, one fewer than the 64 refused as too long, so it is its depth that gets
// refused.
static std::string nested(int depth)
{
	std::string s = "%di";
	for (int i = 0; i < depth; i++)
		s = "+0(" + s + ")";
	return s;
}

struct Accepted {
	Where where;
	std::string text;
	const char *name;
	const char *type;
	std::vector<enum fetch_op> program;
};

TEST(ProbeArg, AcceptedTextsBecomeTheirPrograms)
{
	// Fourteen dereferences give only thirteen DEREF operations, because the outermost one is
	// merged into the store. With the register load that makes 15 operations before the end mark;
	// this is the deepest nesting accepted.
	const std::vector<enum fetch_op> fourteen_derefs = [] {
		std::vector<enum fetch_op> v = {FETCH_OP_REG};
		for (int i = 0; i < 13; i++)
			v.push_back(FETCH_OP_DEREF);
		v.push_back(FETCH_OP_ST_MEM);
		return v;
	}();
	// An argument without a name is called arg and its position, and one without a type is x64, or
	// string for $comm. In "f=+8(+0(%di)):u32" the inner +0 is a DEREF and the outer +8 becomes
	// the ST_MEM. An array of strings keeps its DEREF, as each element is itself a pointer to
	// follow.
	const Accepted cases[] = {
		{ENTRY, "%di", "arg1", "x64", {FETCH_OP_REG, FETCH_OP_ST_RAW}},
		{ENTRY, "dfd=%di:s32", "dfd", "s32", {FETCH_OP_REG, FETCH_OP_ST_RAW}},
		{ENTRY, "name=+0(%si):string", "name", "string", {FETCH_OP_REG, FETCH_OP_ST_STRING}},
		{ENTRY, "u=+u0(%si):string", "u", "string", {FETCH_OP_REG, FETCH_OP_ST_USTRING}},
		{ENTRY, "f=+8(+0(%di)):u32", "f", "u32", {FETCH_OP_REG, FETCH_OP_DEREF, FETCH_OP_ST_MEM}},
		{ENTRY, "$stack3", "arg1", "x64", {FETCH_OP_STACK, FETCH_OP_ST_RAW}},
		{ADDRESS, "sp=$stack", "sp", "x64", {FETCH_OP_STACKP, FETCH_OP_ST_RAW}},
		{ADDRESS, "$comm", "arg1", "string", {FETCH_OP_COMM, FETCH_OP_ST_STRING}},
		{ADDRESS, "c=$COMM:string", "c", "string", {FETCH_OP_COMM, FETCH_OP_ST_STRING}},
		{ADDRESS, "j=@jiffies", "j", "x64", {FETCH_NOP_SYMBOL, FETCH_OP_IMM, FETCH_OP_ST_MEM}},
		{ADDRESS, "m=@0x1000:u16", "m", "u16", {FETCH_OP_IMM, FETCH_OP_ST_MEM}},
		{ADDRESS, "s=\\\"hi\"", "s", "string", {FETCH_OP_DATA, FETCH_OP_ST_STRING}},
		{ADDRESS, "i=\\123:u8", "i", "u8", {FETCH_OP_IMM, FETCH_OP_ST_RAW}},
		{ADDRESS, "n=\\-5:s8", "n", "s8", {FETCH_OP_IMM, FETCH_OP_ST_RAW}},
		{ENTRY, "$arg1", "arg1", "x64", {FETCH_OP_ARG, FETCH_OP_ST_RAW}},
		{ENTRY, "a7=$arg7:u64", "a7", "u64", {FETCH_OP_ARG, FETCH_OP_ST_RAW}},
		{RETURN, "a=$arg2", "a", "x64", {FETCH_OP_EDATA, FETCH_OP_ST_RAW}},
		{RETURN, "ret=$retval:s64", "ret", "s64", {FETCH_OP_RETVAL, FETCH_OP_ST_RAW}},
		{ENTRY, "arr=+0(%di):u8[64]", "arr", "u8", {FETCH_OP_REG, FETCH_OP_ST_MEM, FETCH_OP_LP_ARRAY}},
		{ENTRY, "strs=+0(%di):string[2]", "strs", "string",
		 {FETCH_OP_REG, FETCH_OP_DEREF, FETCH_OP_ST_STRING, FETCH_OP_LP_ARRAY}},
		{ENTRY, "bf=+0(%di):b4@4/8", "bf", "u8", {FETCH_OP_REG, FETCH_OP_ST_MEM, FETCH_OP_MOD_BF}},
		{ENTRY, "sym=+0(%di):symstr", "sym", "symstr", {FETCH_OP_REG, FETCH_OP_DEREF, FETCH_OP_ST_SYMSTR}},
		{ENTRY, "c=%ax:char", "c", "char", {FETCH_OP_REG, FETCH_OP_ST_RAW}},
		{ENTRY, "deep=" + nested(14), "deep", "x64", fourteen_derefs},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A new probe for each row: several rows use the same name, such as "c" and "arg1", and
		// would be refused as duplicates within one probe.
		Probe p(1);
		// Must end the test on failure, since the lines below follow the name, type and code
		// pointers of a slot that may still be zero.
		ASSERT_EQ(parse(p, c.where, {c.text}), 0) << host_last_trace_err.msg;
		const struct probe_arg &a = p.tp->args[0];
		EXPECT_STREQ(a.name, c.name);
		EXPECT_STREQ(a.type->name, c.type);
		EXPECT_EQ(ops(a), c.program);
		// String types, symstr among them, have text of varying length behind the fixed slots; the
		// other types fit in their slot.
		EXPECT_EQ(a.dynamic, a.type->is_string);
		EXPECT_EQ(host_last_trace_err.count, 0u);
	}
}

TEST(ProbeArg, ProgramOperands)
{
	// All five arguments share one probe, so their slots add up and the offsets checked at the end
	// depend on the order of the texts.
	Probe p(5);
	ASSERT_EQ(parse(p, ENTRY,
			{"name=+0(%si):string", "f=-8(+16(%dx)):u32", "bf=+0(%di):b4@4/8", "arr=+0(%cx):u16[3]", "$arg8"}),
		  0);
	const struct probe_arg *a = p.tp->args;

	/* The final dereference becomes the store, keeping its offset. */
	EXPECT_EQ(a[0].code[0].param, (unsigned)reg("si"));
	EXPECT_EQ(a[0].code[1].offset, 0);
	// Not the length of the text: a string's slot holds only a four-byte location word.
	EXPECT_EQ(a[0].code[1].size, 4u);
	EXPECT_EQ(a[1].code[0].param, (unsigned)reg("dx"));
	// Dereferences run from the inside out: -8(+16(%dx)) first reads the pointer at dx + 16, then
	// stores the four bytes at that pointer - 8.
	EXPECT_EQ(a[1].code[1].offset, 16);
	EXPECT_EQ(a[1].code[2].offset, -8);
	EXPECT_EQ(a[1].code[2].size, 4u);
	EXPECT_EQ(a[2].code[2].basesize, 1);
	// b4@4/8 is four bits wide, starting at bit 4 of an 8-bit unit. The field already reaches the
	// top bit, so the left shift is 0, and a right shift of 8 - 4 = 4 drops the low bits.
	EXPECT_EQ(a[2].code[2].lshift, 0);
	EXPECT_EQ(a[2].code[2].rshift, 4);
	// The array loop follows the register load and the store, and carries the element count.
	EXPECT_EQ(a[3].code[2].param, 3u);
	EXPECT_STREQ(a[3].fmt, "u16[3]");
	// $argN counts from 1 in the text and from 0 in the program, so $arg8 becomes 7.
	EXPECT_EQ(a[4].code[0].param, 7u);
	// The default name comes from the place in the command, the fifth, and not from the number in
	// $arg8.
	EXPECT_STREQ(a[4].name, "arg5");
	/* Slots follow each other: 4 + 4 + 1 + 6 + 8. */
	EXPECT_EQ(a[1].offset, 4u);
	EXPECT_EQ(a[2].offset, 8u);
	EXPECT_EQ(a[3].offset, 9u);
	EXPECT_EQ(a[4].offset, 15u);
	// The slots are packed without padding: the u16 array starts at the odd offset 9, and the last
	// slot ends at 15 + 8.
	EXPECT_EQ(p.tp->size, 23);
}

struct Refused {
	Where where;
	std::string text;
	// Null marks a text that is accepted after all; such a row has err 0.
	const char *message;
	int offset; /* in the argument word */
	int err;
};

TEST(ProbeArg, RefusedTextsLogTheirMessageAndPosition)
{
	const std::string long_name(33, 'n');
	// The offset points at the part refused. In "a=+0(%di):u8[0]" the 0 in brackets is character
	// 13. For nested(15) it is 2 + 15 * 3 = 47, past "t=" and fifteen times "+0(", at the
	// innermost %di.
	const Refused cases[] = {
		{ADDRESS, "$comm:u32", "$comm and immediate-string only accepts string type", 6, -EINVAL},
		{ADDRESS, "s=\\\"x\":string[2]", "$comm and immediate-string only accepts string type", 7, -EINVAL},
		{ENTRY, "%xx", "Invalid register name", 0, -EINVAL},
		{ENTRY, "r=%di:string", "String accepts only memory argument", 6, -EINVAL},
		{ENTRY, "a=+0(%di):u8[0]", "Invalid array size", 13, -EINVAL},
		{ENTRY, "a=+0(%di):u8[65]", "Array number is too big", 13, -EINVAL},
		{ENTRY, "a=+0(%di):u8[4", "Array is not closed", 14, -EINVAL},
		{ENTRY, "a=+0(%di):u8[4]x", "Array has wrong suffix", 15, -EINVAL},
		{ENTRY, "r=%di:u8[2]", "String accepts only memory argument", 6, -EINVAL},
		{ENTRY, "r=$retval", "$retval is not available on probe", 2, -EINVAL},
		{ENTRY, "$stack2049", "Invalid stack number", 0, -EINVAL},
		{ENTRY, "$stackx", "Invalid $-variable specified", 0, -EINVAL},
		{ENTRY, "$arg0", "Invalid argument number", 0, -EINVAL},
		{ENTRY, "$arg2049", "Invalid argument number", 0, -EINVAL},
		{ADDRESS, "$arg1", "$arg* can be used only on function entry or exit", 0, -EINVAL},
		{ENTRY, "v=$foo", "Invalid $-variable specified", 2, -EINVAL},
		{ENTRY, "d=+0%di", "Dereference needs a brace", 2, -EINVAL},
		{ENTRY, "d=+x(%di)", "Invalid dereference offset", 2, -EINVAL},
		{ENTRY, "d=+0(%di", "Dereference brace is not closed", 8, -EINVAL},
		{ENTRY, "d=+0(+8(%zz))", "Invalid register name", 8, -EINVAL},
		{ENTRY, "d=+0($comm)", "$comm can not be dereferenced", 5, -EINVAL},
		{ENTRY, "f=@+10", "File offset is not available with kprobe", 2, -EINVAL},
		{ENTRY, "m=@0xzz", "Invalid memory address", 2, -EINVAL},
		{ENTRY, "s=\\\"abc", "String is not closed with '\"'", 7, -EINVAL},
		{ENTRY, "i=\\x", "Invalid immediate value", 3, -EINVAL},
		{ENTRY, "t=%di:foo", "Unknown type is specified", 6, -EINVAL},
		{ENTRY, "t=%di:b4/8", "Invalid bitfield", 6, -EINVAL},
		{ENTRY, "t=+0(%di):b4@6/8", "Invalid bitfield", 10, -EINVAL},
		{ENTRY, "t=%di:b4@4/12", "Unknown type is specified", 6, -EINVAL},
		{ENTRY, "t=%di:symbol", nullptr, 0, 0},
		{ENTRY, "t=" + nested(15), "Dereference is too much nested", 47, -EINVAL},
		{ENTRY, "common_pid=%di", "This argument name is already used", 0, -EINVAL},
		{ENTRY, "__probe_ip=%di", "This argument name is already used", 0, -EINVAL},
		{ENTRY, "1x=%di", "Argument name must follow the same rules as C identifiers", 0, -EINVAL},
		{ENTRY, "=%di", "Argument name is not specified", 0, -EINVAL},
		{ENTRY, "x=", "No argument expression", 2, -EINVAL},
		{ENTRY, long_name + "=%di", "Argument name is too long", 0, -EINVAL},
		{ENTRY, "x=" + std::string(64, '1'), "Argument expression is too long", 2, -E2BIG},
		{ENTRY, "x=foo", "No BTF entry for this probe point", 2, -ENOENT},
		{ADDRESS, "x=foo", "BTF is not available or not supported", 2, -EINVAL},
		{RETURN, "x=$retval->f", "No BTF entry for this probe point", 2, -ENOENT},
		{RETURN, "x=$retval-f", "Failed to parse single hyphen. Forgot '>'?", 9, -EINVAL},
		{ENTRY, "x=d.f", "Non pointer structure/union argument is not supported.", 3, -EOPNOTSUPP},
		{ENTRY, "x=%di:symstr", nullptr, 0, 0},
		{ENTRY, "x=\\1:symstr", "Symbol String doesn't accept data/userdata", 5, -EINVAL},
	};
	/* "p:ev sym " precedes the argument word. */
	const int word = 9;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Probe p(1);
		EXPECT_EQ(parse(p, c.where, {c.text}), c.err);
		// An accepted row leaves no message or position to compare, only the empty log.
		if (!c.message) {
			EXPECT_EQ(host_last_trace_err.count, 0u);
			continue;
		}
		ASSERT_GE(host_last_trace_err.count, 1u);
		EXPECT_STREQ(host_last_trace_err.msg, c.message);
		// The logged position counts from the start of the whole command: offset 6 in "$comm:u32"
		// is reported as 15.
		EXPECT_EQ(host_last_trace_err.pos, word + c.offset);
		EXPECT_STREQ(host_last_trace_err.loc, "trace_kprobe");
		EXPECT_EQ(std::string(host_last_trace_err.cmd), "p:ev sym " + c.text);
	}
}

TEST(ProbeArg, NamesAcrossArguments)
{
	{
		/* Unnamed texts that are no identifier are named by position. */
		Probe p(3);
		ASSERT_EQ(parse(p, ENTRY, {"a=%di", "%si", "$stack1"}), 0);
		EXPECT_STREQ(p.tp->args[1].name, "arg2");
		EXPECT_STREQ(p.tp->args[2].name, "arg3");
	}
	{
		Probe p(2);
		// The second use of the name is the one refused, and the caret stands at the start of its
		// word, 9 + 5 + 1 = 15.
		EXPECT_EQ(parse(p, ENTRY, {"a=%di", "a=%si"}), -EINVAL);
		EXPECT_STREQ(host_last_trace_err.msg, "This argument name is already used");
		EXPECT_EQ(host_last_trace_err.pos, (int)strlen("p:ev sym a=%di "));
	}
	{
		/* 6 arrays of 512 bytes fill the record; a seventh is too much. */
		Probe p(7);
		std::vector<std::string> args;
		for (int i = 0; i < 7; i++)
			args.push_back("a" + std::to_string(i) + "=+0(%di):u64[64]");
		EXPECT_EQ(parse(p, ENTRY, args), -E2BIG);
		EXPECT_STREQ(host_last_trace_err.msg, "Event too big (too many fields?)");
		// Each array takes 64 * 8 = 512 bytes, so the sixth starts at 5 * 512 and ends at 3072.
		// The refusal of the seventh leaves the earlier slots as they were.
		EXPECT_EQ(p.tp->args[5].offset, 2560u);
	}
	{
		/* A return probe saves each function argument once. */
		Probe p(3);
		ASSERT_EQ(parse(p, RETURN, {"x=$arg2", "y=$arg2:u32", "z=$arg4"}), 0);
		// x and y both read $arg2 and share the saved word at 0, although y is narrower; $arg4
		// gets the next word at 8. Two words make the 16 bytes of entry data.
		EXPECT_EQ(p.tp->args[0].code[0].offset, 0);
		EXPECT_EQ(p.tp->args[1].code[0].offset, 0);
		EXPECT_EQ(p.tp->args[2].code[0].offset, 8);
		EXPECT_EQ(traceprobe_get_entry_data_size(p.tp), 16);
		// The program run at entry has two instructions for each saved argument, so $arg2 starts
		// at 0, $arg4 at 2, and the end mark is at 4.
		EXPECT_EQ(p.tp->entry_arg->code[0].op, FETCH_OP_ARG);
		EXPECT_EQ(p.tp->entry_arg->code[0].param, 1u);
		EXPECT_EQ(p.tp->entry_arg->code[2].param, 3u);
		EXPECT_EQ(p.tp->entry_arg->code[4].op, FETCH_OP_END);
	}
}

TEST(ProbeArg, TypesByName)
{
	EXPECT_STREQ(find_fetch_type(nullptr, 0)->name, "x64");
	// A bitfield takes the type of its container, the number after the slash; without one, as in
	// the next line, there is no type to find.
	EXPECT_STREQ(find_fetch_type("b3@1/16", 0)->name, "u16");
	EXPECT_EQ(find_fetch_type("b3@1", 0), nullptr);
	// Symbol types resolve kernel addresses and are not offered to a user-space probe.
	EXPECT_EQ(find_fetch_type("symbol", CTX_USER), nullptr);
	EXPECT_EQ(find_fetch_type("symstr", CTX_USER), nullptr);
	EXPECT_STREQ(find_fetch_type("symbol", CTX_KERNEL)->fmt, "%pS");
	EXPECT_STREQ(find_fetch_type("string", 0)->fmttype, "__data_loc char[]");
	EXPECT_EQ(find_fetch_type("u128", 0), nullptr);
}

struct EventName {
	const char *text;
	int ret;
	const char *group; /* null: unchanged */
	const char *event; /* null: the creator names it */
	const char *message;
	// Counted from the name, without the "p:" in front of it.
	int pos;
};

TEST(ProbeEventName, GroupsAndNames)
{
	// The table below keeps plain pointers into these strings, so they must be named variables
	// that live as long as it does.
	const std::string long_group = std::string(64, 'g') + "/e";
	const std::string long_event = std::string(64, 'e');
	const EventName cases[] = {
		{"grp/ev", 0, "grp", "ev", nullptr, 0},
		{"ev_1", 0, nullptr, "ev_1", nullptr, 0},
		{"my-grp.ev", 0, "my-grp", "ev", nullptr, 0},
		{"grp/", 0, "grp", nullptr, nullptr, 0},
		{"/ev", -EINVAL, nullptr, "", "Group name is not specified", 0},
		{"", -EINVAL, nullptr, "", "Event name is not specified", 0},
		{"1ev", -EINVAL, nullptr, "", "Event name must follow the same rules as C identifiers", 0},
		{"g/e-v", -EINVAL, nullptr, "", "Event name must follow the same rules as C identifiers", 2},
		{"g+/ev", -EINVAL, nullptr, "", "Group name must follow the same rules as C identifiers", 0},
		{long_group.c_str(), -EINVAL, nullptr, "", "Group name is too long", 0},
		{long_event.c_str(), -EINVAL, nullptr, "", "Event name is too long", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::string word = std::string("p:") + c.text;
		const char *argv[] = {word.c_str(), "sym"};
		// Both are passed by address and may be redirected by the parser. The event starts behind
		// "p:", and the group holds the default that must survive when the text names none.
		const char *event = word.c_str() + 2, *group = "kprobes";
		// Declared in the same scope as word, because the group and event compared below may point
		// into either.
		char buf[MAX_EVENT_NAME_LEN];

		host_last_trace_err = {};
		trace_probe_log_init("trace_kprobe", 2, argv);
		// The last argument is the name's offset in the command, which the parser adds to its
		// error positions: the bad "e-v" in "p:g/e-v" is reported at 2 + 2 = 4.
		EXPECT_EQ(traceprobe_parse_event_name(&event, &group, buf, 2), c.ret);
		trace_probe_log_clear();
		if (c.message) {
			EXPECT_STREQ(host_last_trace_err.msg, c.message);
			EXPECT_EQ(host_last_trace_err.pos, 2 + c.pos);
			continue;
		}
		EXPECT_STREQ(group, c.group ? c.group : "kprobes");
		if (c.event)
			EXPECT_STREQ(event, c.event);
		else
			EXPECT_EQ(event, nullptr);
	}
}

TEST(ProbeLog, PastTheLastWordIsTheEndOfTheText)
{
	const char *argv[] = {"p:ev", "sym", "x=%di"};

	host_last_trace_err = {};
	trace_probe_log_init("trace_kprobe", 3, argv);
	trace_probe_log_set_index(3);
	// The words are numbered 0 to 2, so index 3 is past the last. The offset 5 has no word to
	// apply to and is dropped: the position is 15, just after the text and one space.
	__trace_probe_log_err(5, TP_ERR_BAD_VAR);
	trace_probe_log_clear();
	EXPECT_EQ(host_last_trace_err.pos, (int)strlen("p:ev sym x=%di "));
	/* Nothing is logged outside a command. */
	__trace_probe_log_err(0, TP_ERR_BAD_VAR);
	EXPECT_EQ(host_last_trace_err.count, 1u);
}

TEST(ProbeLog, SplitSymbolOffset)
{
	// Writable arrays, not literals, because the split ends the symbol in place by cutting the
	// text at the sign.
	char a[] = "do_open+0x10", b[] = "sym-8", c[] = "plain", d[] = "bad+zz";
	long off = 1;

	EXPECT_EQ(traceprobe_split_symbol_offset(a, &off), 0);
	EXPECT_STREQ(a, "do_open");
	EXPECT_EQ(off, 16);
	EXPECT_EQ(traceprobe_split_symbol_offset(b, &off), 0);
	EXPECT_EQ(off, -8);
	EXPECT_EQ(traceprobe_split_symbol_offset(c, &off), 0);
	// A symbol without an offset must set zero itself; the variable still held -8 from the call
	// before.
	EXPECT_EQ(off, 0);
	EXPECT_NE(traceprobe_split_symbol_offset(d, &off), 0);
	// A refused offset leaves the text whole, so a caller can still report it as it was given.
	EXPECT_STREQ(d, "bad+zz");
	EXPECT_EQ(traceprobe_split_symbol_offset(c, nullptr), -EINVAL);
}

/* The record writer over host memory: addresses below 4096 fault. */

static int host_read(void *dst, unsigned long src, size_t size, bool user)
{
	if (src < 4096)
		return -EFAULT;
	memcpy(dst, (void *)src, size);
	return 0;
}

// The length includes the terminating NUL, so "hello" gives 6, and is capped at MAX_STRING_SIZE. A
// faulting user address gives 0, a kernel one an error.
static int host_strlen(unsigned long src, bool user)
{
	if (src < 4096)
		return user ? 0 : -EFAULT;
	return (int)strnlen((const char *)src, MAX_STRING_SIZE - 1) + 1;
}

// Copies at most maxlen - 1 characters and always terminates them, returning the length with the
// NUL. maxlen must be at least 1, since maxlen - 1 becomes an unsigned limit.
static int host_strcpy(char *dst, unsigned long src, int maxlen, bool user)
{
	if (src < 4096)
		return -EFAULT;
	int n = (int)strnlen((const char *)src, maxlen - 1);
	memcpy(dst, (void *)src, n);
	dst[n] = '\0';
	return n + 1;
}

static const struct fetch_memory_ops host_mem = {host_read, host_strlen, host_strcpy};

// Runs the first instruction of a program, the one that depends on the kind of probe; here rec is
// the pt_regs. On success *code is moved past it, so that the common dereference and store steps
// continue from there.
static int regs_first_stage(const struct fetch_insn **code, void *rec, void *edata, unsigned long *val)
{
	const struct fetch_insn *c = *code;

	if (c->op == FETCH_OP_REG)
		*val = *(unsigned long *)((char *)rec + c->param);
	else if (c->op == FETCH_OP_IMM)
		*val = c->immediate;
	else
		return -EILSEQ;
	*code = c + 1;
	return 0;
}

TEST(ProbeRecord, StoredAndPrinted)
{
	static const char hello[] = "hello";
	static const char *names[] = {"ab", "cde"};
	static const u16 arr[3] = {1, 2, 65535};
	static const u8 nibble = 0xf0;
	struct pt_regs regs = {};
	Probe p(6);

	regs.si = (unsigned long)hello;
	regs.cx = (unsigned long)arr;
	regs.dx = (unsigned long)&nibble;
	regs.di = (unsigned long)names;
	regs.r8 = 16; /* a pointer that faults */
	// The s32 store keeps the low four bytes, which read back as -3.
	regs.ax = (unsigned long)-3;
	ASSERT_EQ(parse(p, ENTRY,
			{"name=+0(%si):string", "arr=+0(%cx):u16[3]", "bf=+0(%dx):b4@4/8", "strs=+0(%di):string[2]",
			 "bad=+0(%r8):string", "ret=%ax:s32"}),
		  0);

	// Stands for the fixed fields in front of the arguments. Location words count from the start
	// of the record, so the writer must be told this distance.
	const int head = 16;
	int dyn = trace_probe_dynamic_size(p.tp, &regs, nullptr, regs_first_stage, &host_mem);
	// "hello", "ab" and "cde", each with its NUL. The faulting pointer adds nothing.
	EXPECT_EQ(dyn, 6 + 3 + 4);
	// Filled with a pattern rather than zeros, so a byte the writer failed to set does not pass
	// for a valid zero.
	std::vector<u8> rec(head + p.tp->size + dyn, 0xaa);
	store_trace_args(rec.data() + head, p.tp, &regs, nullptr, head, dyn, regs_first_stage, &host_mem);

	u8 *args = rec.data() + head;
	u32 loc;
	// Copied out rather than read through a pointer, because packed slots need not be aligned:
	// strs starts at 4 + 6 + 1 = 11.
	memcpy(&loc, args + p.tp->args[0].offset, 4);
	EXPECT_EQ(loc >> 16, 6u);
	// A location word has the length in its upper half and the offset from the record's start in
	// its lower half. The slots take 4 + 6 + 1 + 8 + 4 + 4 = 27 bytes, so the first text is at 16
	// + 27 = 43.
	EXPECT_EQ(loc & 0xffff, (u32)(head + p.tp->size));
	EXPECT_EQ(args[p.tp->args[2].offset], 0xf);
	/* The second string's location word points after the first text. */
	u32 l1, l2;
	memcpy(&l1, args + p.tp->args[3].offset, 4);
	memcpy(&l2, args + p.tp->args[3].offset + 4, 4);
	EXPECT_EQ(l1 >> 16, 3u);
	EXPECT_EQ(l2 >> 16, 4u);
	EXPECT_EQ(l2 & 0xffff, (l1 & 0xffff) + 3);
	memcpy(&loc, args + p.tp->args[4].offset, 4);
	// A failed fetch leaves length 0, which no fetched string can have since the NUL is counted.
	// The printer shows it as (fault).
	EXPECT_EQ(loc >> 16, 0u);

	auto s = std::make_unique<struct trace_seq>();
	trace_seq_init(s.get());
	// Needs both pointers: slots are found from args, the texts behind location words from the
	// start of the record.
	EXPECT_EQ(trace_probe_print_args(s.get(), p.tp->args, (int)p.tp->nr_args, args, rec.data()), 0);
	EXPECT_EQ(std::string(s->buffer, trace_seq_used(s.get())),
		  " name=\"hello\" arr={1,2,65535} bf=15 strs={\"ab\",\"cde\"} bad=(fault) ret=-3");
}

TEST(ProbeRecord, PrintFormat)
{
	Probe p(3);
	auto *tpe = (struct trace_probe_event *)kzalloc(sizeof(struct trace_probe_event), GFP_KERNEL);

	// The print format is stored in this event, so it must be attached before the format is made.
	// The probe's destructor does not free it; the test does.
	p.tp->event = tpe;
	ASSERT_EQ(parse(p, ENTRY, {"v=%di:u32", "s=+0(%si):string", "a=+0(%dx):x8[2]"}), 0);
	ASSERT_EQ(traceprobe_set_print_fmt(p.tp, PROBE_PRINT_NORMAL), 0);
	// An array becomes one conversion and one REC expression per element, while a string goes
	// through __get_str to follow its location word.
	EXPECT_STREQ(tpe->call.print_fmt, "\"(%lx) v=%u s=\\\"%s\\\" a={0x%x,0x%x}\", REC->__probe_ip, REC->v, "
					  "__get_str(s), REC->a[0], REC->a[1]");
	ASSERT_EQ(traceprobe_set_print_fmt(p.tp, PROBE_PRINT_RETURN), 0);
	EXPECT_STREQ(tpe->call.print_fmt, "\"(%lx <- %lx) v=%u s=\\\"%s\\\" a={0x%x,0x%x}\", REC->__probe_func, "
					  "REC->__probe_ret_ip, REC->v, __get_str(s), REC->a[0], REC->a[1]");
	kfree(tpe->call.print_fmt);
	kfree(tpe);
}

} // namespace trace_probe_test
