/* Event filters: a boolean expression over one event's fields, parsed
 * once into a flat program of predicates and run over each raw record.
 *
 * The program holds the predicates in text order and two terminal
 * entries, TRUE then FALSE. Each predicate entry says on which result it
 * branches and where to: the walk goes on at target + 1, and every
 * target lies ahead of its entry, so the walk ends. A filter is built
 * whole before it is published and only replaced afterwards; writers
 * hold event_mutex, and an old filter is freed after the tracepoint
 * grace periods, as event probes run the program without locks. */
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/glob.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/trace_events.h>
#include <korvu/tracepoint.h>

extern "C" {

enum filter_op_ids { OP_GLOB, OP_NE, OP_EQ, OP_LE, OP_LT, OP_GE, OP_GT, OP_BAND, OP_MAX };

// Indexed by filter_op_ids, so both lists keep one order. parse_pred takes the first entry that
// the text starts with, hence "<=" stands before "<" and ">=" before ">"; the other way round, "a
// <= 5" would match "<" and leave "= 5" as the operand.
static const char *const ops[OP_MAX] = {"~", "!=", "==", "<=", "<", ">=", ">", "&"};

// Chooses the case in filter_pred_eval. A value with no case there makes the predicate false, so a
// new kind of predicate needs both an entry here and a case there.
enum filter_pred_fn {
	FILTER_PRED_FN_NOP,
	FILTER_PRED_FN_64,
	FILTER_PRED_FN_64_CPUMASK,
	FILTER_PRED_FN_S64,
	FILTER_PRED_FN_U64,
	FILTER_PRED_FN_32,
	FILTER_PRED_FN_32_CPUMASK,
	FILTER_PRED_FN_S32,
	FILTER_PRED_FN_U32,
	FILTER_PRED_FN_16,
	FILTER_PRED_FN_16_CPUMASK,
	FILTER_PRED_FN_S16,
	FILTER_PRED_FN_U16,
	FILTER_PRED_FN_8,
	FILTER_PRED_FN_8_CPUMASK,
	FILTER_PRED_FN_S8,
	FILTER_PRED_FN_U8,
	FILTER_PRED_FN_COMM,
	FILTER_PRED_FN_STRING,
	FILTER_PRED_FN_STRLOC,
	FILTER_PRED_FN_STRRELLOC,
	FILTER_PRED_FN_PCHAR_USER,
	FILTER_PRED_FN_PCHAR,
	FILTER_PRED_FN_CPU,
	FILTER_PRED_FN_CPU_CPUMASK,
	FILTER_PRED_FN_CPUMASK,
	FILTER_PRED_FN_CPUMASK_CPU,
	FILTER_PRED_FN_FUNCTION,
	FILTER_PRED_FN_,
	FILTER_PRED_TEST_VISITED,
};

// The values index err_text, so a new code needs its text at the same position. append_filter_err
// takes values above 0 as these codes and anything else as a plain error number.
enum filter_err {
	FILT_ERR_NONE,
	FILT_ERR_INVALID_OP,
	FILT_ERR_TOO_MANY_OPEN,
	FILT_ERR_TOO_MANY_CLOSE,
	FILT_ERR_MISSING_QUOTE,
	FILT_ERR_MISSING_BRACE_OPEN,
	FILT_ERR_MISSING_BRACE_CLOSE,
	FILT_ERR_OPERAND_TOO_LONG,
	FILT_ERR_EXPECT_STRING,
	FILT_ERR_EXPECT_DIGIT,
	FILT_ERR_ILLEGAL_FIELD_OP,
	FILT_ERR_FIELD_NOT_FOUND,
	FILT_ERR_ILLEGAL_INTVAL,
	FILT_ERR_BAD_SUBSYS_FILTER,
	FILT_ERR_TOO_MANY_PREDS,
	FILT_ERR_INVALID_FILTER,
	FILT_ERR_INVALID_CPULIST,
	FILT_ERR_IP_FIELD_ONLY,
	FILT_ERR_INVALID_VALUE,
	FILT_ERR_NO_FUNCTION,
	FILT_ERR_ERRNO,
	FILT_ERR_NO_FILTER,
};

static const char *err_text[] = {
	"No error",
	"Invalid operator",
	"Too many '('",
	"Too few '('",
	"Missing matching quote",
	"Missing '{'",
	"Missing '}'",
	"Operand too long",
	"Expecting string field",
	"Expecting numeric field",
	"Illegal operation for field type",
	"Field not found",
	"Illegal integer value",
	"Couldn't find or set field in one of a subsystem's events",
	"Too many terms in predicate expression",
	"Meaningless filter expression",
	"Invalid cpulist",
	"Only 'ip' field is supported for function trace",
	"Invalid value (did you forget quotes)?",
	"Function not found",
	"Error",
	"No filter found",
	nullptr,
};

// Counts the closing NUL, so the longest quoted operand is 255 characters.
#define MAX_FILTER_STR_VAL 256

struct regex;
typedef int (*regex_match_func)(char *str, struct regex *r, int len);

struct regex {
	char pattern[MAX_FILTER_STR_VAL];
	// Length of pattern without its NUL. For "~" it is taken again once filter_parse_regex has
	// picked out the part to search for.
	int len;
	// Set for static string fields, where it is the match length. The other string kinds take
	// their length from the record or from TASK_COMM_LEN.
	int field_len;
	regex_match_func match;
};

// Owns regex and mask, which free_pred releases along with it. field is borrowed from the event
// and is not freed here.
struct filter_pred {
	struct regex *regex;
	struct cpumask *mask;
	struct ftrace_event_field *field;
	// The operand widened to 64 bits, sign-extended for signed fields; the comparison casts it
	// back to the field's width.
	u64 val;
	u64 val2;
	int fn_num;
	int offset;
	// XORed onto a 0 or 1 result, so it must itself be 0 or 1. The ordered comparisons and
	// pred_cpu do not read it.
	int not_;
	int op;
};

struct prog_entry {
	// While process_preds is still parsing, this is a link back to an earlier entry. It becomes a
	// forward jump as operators are resolved and the last passes run.
	int target;
	int when_to_branch;
	struct filter_pred *pred;
};

struct filter_parse_error {
	int lasterr;
	int lasterr_pos;
};

static void parse_error(struct filter_parse_error *pe, int err, int pos)
{
	pe->lasterr = err;
	pe->lasterr_pos = pos;
}

/* String matching. A length of 0 means a NUL-terminated text. */

static int regex_match_full(char *str, struct regex *r, int len)
{
	if (!len)
		return strcmp(str, r->pattern) == 0;
	// The length test stops a field shorter than the pattern from matching on a prefix: with len
	// 4, "abcd" and the pattern "abcdef" agree on the four bytes compared. A text that fills its
	// field with no NUL can still match, as then r->len equals len.
	return r->len <= len && strncmp(str, r->pattern, (size_t)len) == 0;
}

static int regex_match_front(char *str, struct regex *r, int len)
{
	// Refused before comparing, so that strncmp does not run past a field shorter than the
	// pattern.
	if (len && len < r->len)
		return 0;
	return strncmp(str, r->pattern, (size_t)r->len) == 0;
}

static int regex_match_middle(char *str, struct regex *r, int len)
{
	if (!len)
		return strstr(str, r->pattern) != nullptr;
	return strnstr(str, r->pattern, (size_t)len) != nullptr;
}

static int regex_match_end(char *str, struct regex *r, int len)
{
	// The last byte counted is taken to be the NUL. For "hello" len is 6, strlen_ is 5, and the
	// pattern "lo" is compared at offset 5 - 2 = 3. The test below keeps that offset from going
	// negative.
	int strlen_ = len - 1;

	if (strlen_ < r->len)
		return 0;
	return memcmp(str + strlen_ - r->len, r->pattern, (size_t)r->len) == 0;
}

static int regex_match_glob(char *str, struct regex *r, int len)
{
	return glob_match_len(r->pattern, str, len ? (size_t)len : strlen(str));
}

// parse_pred uses this both ways: a quoted operand needs such a field, and a number is refused for
// one.
static bool is_string_field(struct ftrace_event_field *field)
{
	switch (field->filter_type) {
	case FILTER_STATIC_STRING:
	case FILTER_DYN_STRING:
	case FILTER_RDYN_STRING:
	case FILTER_PTR_STRING:
	case FILTER_COMM:
		return true;
	}
	return false;
}

// Equality depends only on the width, so signed and unsigned share a function. Order does not: the
// byte 0xff is below 1 as s8 and above it as u8. A field of any size other than 8, 4, 2 or 1 gets
// FILTER_PRED_FN_NOP, which makes a predicate that is false.
static int select_comparison_fn(int op, int field_size, int field_is_signed)
{
	static const struct {
		int size, eq, s, u;
	} kinds[] = {
		{8, FILTER_PRED_FN_64, FILTER_PRED_FN_S64, FILTER_PRED_FN_U64},
		{4, FILTER_PRED_FN_32, FILTER_PRED_FN_S32, FILTER_PRED_FN_U32},
		{2, FILTER_PRED_FN_16, FILTER_PRED_FN_S16, FILTER_PRED_FN_U16},
		{1, FILTER_PRED_FN_8, FILTER_PRED_FN_S8, FILTER_PRED_FN_U8},
	};
	for (const auto &k : kinds) {
		if (k.size != field_size)
			continue;
		switch (op) {
		case OP_EQ:
		case OP_NE:
			return k.eq;
		case OP_LE:
		case OP_LT:
		case OP_GE:
		case OP_GT:
		case OP_BAND:
			return field_is_signed ? k.s : k.u;
		default:
			WARN_ONCE(1, "unexpected filter operator %d\n", op);
			return FILTER_PRED_FN_NOP;
		}
	}
	return FILTER_PRED_FN_NOP;
}

/* The comparisons at each field width. */
extern "C++" {
template <typename T> static int compare_ordered(int op, T a, T b)
{
	switch (op) {
	case OP_LT:
		return a < b;
	case OP_LE:
		return a <= b;
	case OP_GT:
		return a > b;
	case OP_GE:
		return a >= b;
	case OP_BAND:
		return (a & b) != 0;
	}
	return 0;
}

template <typename T> static T field_value(void *rec, int offset)
{
	T v;
	// Copied rather than dereferenced, since an offset into a raw record need not be aligned for
	// T.
	memcpy(&v, (char *)rec + offset, sizeof(v));
	return v;
}

template <typename T> static int pred_equal(struct filter_pred *pred, void *rec)
{
	// The cast drops the upper bits of the operand. For a one-byte signed field, -1 is stored as
	// 64 one bits and becomes 0xff, the same byte the record holds, so reading it unsigned is
	// enough for equality.
	return (field_value<T>(rec, pred->offset) == (T)pred->val) ^ pred->not_;
}

template <typename T> static int pred_ordered(struct filter_pred *pred, void *rec)
{
	return compare_ordered<T>(pred->op, field_value<T>(rec, pred->offset), (T)pred->val);
}
}

// Compares the processor the probe runs on and reads nothing from the record. "!=" is handled here
// because parse_pred leaves not_ clear for these predicates.
static int pred_cpu(struct filter_pred *pred)
{
	int cpu = (int)raw_smp_processor_id(), val = (int)pred->val;

	switch (pred->op) {
	case OP_EQ:
		return cpu == val;
	case OP_NE:
		return cpu != val;
	default:
		return compare_ordered<int>(pred->op, cpu, val);
	}
}

// The result must be exactly 0 or 1: filter_match_preds compares it with when_to_branch, and the
// XOR with not_ would turn any other match result into a wrong answer.
static int filter_pred_eval(struct filter_pred *pred, void *rec)
{
	switch (pred->fn_num) {
	case FILTER_PRED_FN_64:
		return pred_equal<u64>(pred, rec);
	case FILTER_PRED_FN_32:
		return pred_equal<u32>(pred, rec);
	case FILTER_PRED_FN_16:
		return pred_equal<u16>(pred, rec);
	case FILTER_PRED_FN_8:
		return pred_equal<u8>(pred, rec);
	case FILTER_PRED_FN_S64:
		return pred_ordered<s64>(pred, rec);
	case FILTER_PRED_FN_U64:
		return pred_ordered<u64>(pred, rec);
	case FILTER_PRED_FN_S32:
		return pred_ordered<s32>(pred, rec);
	case FILTER_PRED_FN_U32:
		return pred_ordered<u32>(pred, rec);
	case FILTER_PRED_FN_S16:
		return pred_ordered<s16>(pred, rec);
	case FILTER_PRED_FN_U16:
		return pred_ordered<u16>(pred, rec);
	case FILTER_PRED_FN_S8:
		return pred_ordered<s8>(pred, rec);
	case FILTER_PRED_FN_U8:
		return pred_ordered<u8>(pred, rec);
	case FILTER_PRED_FN_COMM:
		return pred->regex->match(current->comm, pred->regex, TASK_COMM_LEN) ^ pred->not_;
	case FILTER_PRED_FN_STRING:
		return pred->regex->match((char *)rec + pred->offset, pred->regex, pred->regex->field_len) ^
		       pred->not_;
	case FILTER_PRED_FN_STRLOC: {
		// The word in the record packs the length in its upper half and the offset from the start
		// of the record in its lower half: 0x00060010 means 6 bytes at offset 16.
		u32 loc = field_value<u32>(rec, pred->offset);
		return pred->regex->match((char *)rec + (loc & 0xffff), pred->regex, (int)(loc >> 16)) ^ pred->not_;
	}
	case FILTER_PRED_FN_STRRELLOC: {
		// Here the offset counts from the end of the word itself, hence the + 4: a word at offset
		// 8 whose lower half is 16 puts the text at 8 + 4 + 16 = 28.
		u32 loc = field_value<u32>(rec, pred->offset);
		return pred->regex->match((char *)rec + pred->offset + 4 + (loc & 0xffff), pred->regex,
					  (int)(loc >> 16)) ^
		       pred->not_;
	}
	case FILTER_PRED_FN_CPU:
		return pred_cpu(pred);
	default:
		return 0;
	}
}

// Returns 1 when the record passes. With no filter, or with one that has no program because its
// text did not parse, every record passes.
int filter_match_preds(struct event_filter *filter, void *rec)
{
	struct prog_entry *prog;
	int i;

	if (!filter)
		return 1;
	prog = (struct prog_entry *)rcu_dereference_raw(filter->prog);
	if (!prog)
		return 1;
	// The loop's own i++ turns a branch into target + 1. The walk stops at an entry without a
	// predicate, and that entry's target is the answer: 1 for TRUE, 0 for FALSE.
	for (i = 0; prog[i].pred; i++) {
		if (filter_pred_eval(prog[i].pred, rec) == prog[i].when_to_branch)
			i = prog[i].target;
	}
	return prog[i].target;
}

static void free_pred(struct filter_pred *pred)
{
	if (!pred)
		return;
	kfree(pred->regex);
	kfree(pred->mask);
	kfree(pred);
}

static void free_prog(struct prog_entry *prog)
{
	if (!prog)
		return;
	// Relies on the TRUE entry to stop, so only a finished program may come here; process_preds
	// frees an unfinished one by count.
	for (int i = 0; prog[i].pred; i++)
		free_pred(prog[i].pred);
	kfree(prog);
}

// Frees at once, without waiting for probes. The caller must know that none can still be running
// the program, as free_filter_after_probes does by waiting first.
void __free_filter(struct event_filter *filter)
{
	if (!filter)
		return;
	free_prog((struct prog_entry *)filter->prog);
	kfree(filter->filter_string);
	kfree(filter);
}

void free_event_filter(struct event_filter *filter) { __free_filter(filter); }

/* Parses one predicate at str into *pred_ptr: the characters it took, or
 * a negative error. pos is where str stands in the whole text, plus one. */
static int parse_pred(const char *str, struct trace_event_call *call, int pos, struct filter_parse_error *pe,
		      struct filter_pred **pred_ptr)
{
	struct ftrace_event_field *field;
	struct filter_pred *pred;
	char *field_name;
	int i = 0, s, op, len;

	while (isspace((unsigned char)str[i]))
		i++;
	s = i;
	while (isalnum((unsigned char)str[i]) || str[i] == '_')
		i++;
	len = i - s;
	if (!len)
		return -1;
	field_name = kmemdup_nul(str + s, (size_t)len, GFP_KERNEL);
	if (!field_name)
		return -ENOMEM;
	field = trace_find_event_field(call, field_name);
	kfree(field_name);
	if (!field) {
		parse_error(pe, FILT_ERR_FIELD_NOT_FOUND, pos + i);
		return -EINVAL;
	}
	while (isspace((unsigned char)str[i]))
		i++;
	for (op = 0; op < OP_MAX; op++) {
		if (strncmp(str + i, ops[op], strlen(ops[op])) == 0)
			break;
	}
	if (op == OP_MAX) {
		parse_error(pe, FILT_ERR_INVALID_OP, pos + i);
		return -EINVAL;
	}
	i += (int)strlen(ops[op]);
	while (isspace((unsigned char)str[i]))
		i++;
	// Marks the start of the operand, sign included, for copying a number and for placing its
	// error.
	s = i;

	pred = (struct filter_pred *)kzalloc(sizeof(*pred), GFP_KERNEL);
	if (!pred)
		return -ENOMEM;
	pred->field = field;
	pred->offset = field->offset;
	pred->op = op;

	if (str[i] == '\'' || str[i] == '"') {
		char q = str[i];

		if (op != OP_NE && op != OP_EQ && op != OP_GLOB) {
			parse_error(pe, FILT_ERR_ILLEGAL_FIELD_OP, pos + i);
			goto err_free;
		}
		if (!is_string_field(field)) {
			parse_error(pe, FILT_ERR_EXPECT_DIGIT, pos + i);
			goto err_free;
		}
		i++;
		s = i;
		// There is no escape character: the operand ends at the next quote of the kind that opened
		// it, so the other kind may stand inside. calc_stack pairs quotes in the same way.
		while (str[i] && str[i] != q)
			i++;
		if (!str[i]) {
			parse_error(pe, FILT_ERR_MISSING_QUOTE, pos + i);
			goto err_free;
		}
		len = i - s;
		if (len >= MAX_FILTER_STR_VAL) {
			parse_error(pe, FILT_ERR_OPERAND_TOO_LONG, pos + i);
			goto err_free;
		}
		pred->regex = (struct regex *)kzalloc(sizeof(*pred->regex), GFP_KERNEL);
		if (!pred->regex)
			goto err_nomem;
		memcpy(pred->regex->pattern, str + s, (size_t)len);
		pred->regex->pattern[len] = '\0';
		pred->regex->len = len;
		pred->regex->match = regex_match_full;
		if (op == OP_GLOB) {
			char *search;
			int not_;
			// Indexed by enum regex_type, so the order has to follow that enum.
			static const regex_match_func by_type[] = {regex_match_full, regex_match_front,
								   regex_match_middle, regex_match_end,
								   regex_match_glob, regex_match_full};
			enum regex_type type = filter_parse_regex(pred->regex->pattern, len, &search, &not_);

			pred->not_ = not_;
			// search points into pattern itself, so the two ranges may overlap and memcpy would
			// not do. The + 1 carries the NUL along.
			memmove(pred->regex->pattern, search, strlen(search) + 1);
			pred->regex->len = (int)strlen(pred->regex->pattern);
			pred->regex->match = by_type[type];
		} else if (op == OP_NE) {
			pred->not_ = 1;
		}
		switch (field->filter_type) {
		case FILTER_COMM:
			pred->fn_num = FILTER_PRED_FN_COMM;
			break;
		case FILTER_STATIC_STRING:
			pred->fn_num = FILTER_PRED_FN_STRING;
			pred->regex->field_len = field->size;
			break;
		case FILTER_DYN_STRING:
			pred->fn_num = FILTER_PRED_FN_STRLOC;
			break;
		case FILTER_RDYN_STRING:
			pred->fn_num = FILTER_PRED_FN_STRRELLOC;
			break;
		default:
			/* Texts a record only points to are not read: such a
			 * predicate is false. */
			pred->fn_num = FILTER_PRED_FN_NOP;
			break;
		}
		// Steps over the closing quote, so that the returned count ends just after the predicate.
		i++;
	} else if (isdigit((unsigned char)str[i]) || str[i] == '-') {
		char num[24];
		int ret;

		if (is_string_field(field)) {
			parse_error(pe, FILT_ERR_EXPECT_STRING, pos + i);
			goto err_free;
		}
		if (op == OP_GLOB) {
			parse_error(pe, FILT_ERR_ILLEGAL_FIELD_OP, pos + i);
			goto err_free;
		}
		if (str[i] == '-')
			i++;
		// Letters are taken too, so that "0x1f" is read whole. A bad tail as in "12ab" comes along
		// as well, and the conversion below then refuses it.
		while (isalnum((unsigned char)str[i]))
			i++;
		len = i - s;
		// Leaves room for 23 characters and the NUL; the longest decimal value,
		// "-9223372036854775808", needs 20.
		if (len >= (int)sizeof(num)) {
			parse_error(pe, FILT_ERR_OPERAND_TOO_LONG, pos + i);
			goto err_free;
		}
		memcpy(num, str + s, (size_t)len);
		num[len] = '\0';
		// The field's signedness decides the accepted range: "-1" is valid for a signed field,
		// while kstrtoull refuses the sign for an unsigned one.
		if (field->is_signed) {
			long long v;

			ret = kstrtoll(num, 0, &v);
			pred->val = (u64)v;
		} else {
			unsigned long long v;

			ret = kstrtoull(num, 0, &v);
			pred->val = v;
		}
		if (ret) {
			parse_error(pe, FILT_ERR_ILLEGAL_INTVAL, pos + s);
			goto err_free;
		}
		if (field->filter_type == FILTER_CPU) {
			pred->fn_num = FILTER_PRED_FN_CPU;
		} else {
			pred->fn_num = select_comparison_fn(op, field->size, field->is_signed);
			if (op == OP_NE)
				pred->not_ = 1;
		}
	} else {
		parse_error(pe, FILT_ERR_INVALID_VALUE, pos + i);
		goto err_free;
	}
	*pred_ptr = pred;
	return i;

// Works for a half-built predicate too, since kzalloc left regex and mask null.
err_free:
	free_pred(pred);
	return -EINVAL;
err_nomem:
	free_pred(pred);
	return -ENOMEM;
}

/* The counting pass: an upper bound of the predicates, the deepest
 * nesting, and the faults of quotes and parentheses. */
static int calc_stack(const char *str, int *parens, struct filter_parse_error *pe)
{
	// depth starts at 1, counting the whole text as one group, so the maximum is also the number
	// of op_stack slots needed: "(a == 1)" gives 2, for levels 0 and 1.
	int len = (int)strlen(str), depth = 1, max_depth = 1, n = 0, quote_pos = 0;
	bool in_pred = false;
	char quote = 0;

	for (int i = 0; i < len; i++) {
		char c = str[i];

		if (isspace((unsigned char)c))
			continue;
		if (quote) {
			if (c == quote)
				quote = 0;
			continue;
		}
		switch (c) {
		case '\'':
		case '"':
			quote = c;
			quote_pos = i;
			break;
		case '&':
		case '|':
			// Only a doubled sign separates predicates. A single "&" is an operator inside one, as
			// in "flags & 4", and must not raise the count.
			if (str[i + 1] == c) {
				i++;
				in_pred = false;
				continue;
			}
			break;
		case '(':
			in_pred = false;
			if (++depth > max_depth)
				max_depth = depth;
			continue;
		case ')':
			in_pred = false;
			if (depth == 1) {
				parse_error(pe, FILT_ERR_TOO_MANY_CLOSE, i);
				return -1;
			}
			depth--;
			continue;
		}
		// Counts once per stretch between separators. A "!" before a parenthesis is a stretch of
		// its own, so "!(a == 1)" counts 2 for one predicate; the result is good for sizing arrays
		// but is not the exact number.
		if (!in_pred) {
			in_pred = true;
			n++;
		}
	}
	if (quote) {
		parse_error(pe, FILT_ERR_MISSING_QUOTE, quote_pos);
		return -3;
	}
	if (depth > 1) {
		// Scans backwards for the last "(" that has no partner. In "((a == 1)" depth is 2: the ")"
		// raises level to 3, the inner "(" lowers it to 2, and the "(" at position 0 then finds
		// level equal to depth and is reported.
		int level = depth, pos = 0;

		for (int i = len - 1; i >= 0; i--) {
			char c = str[i];

			if (quote) {
				if (c == quote)
					quote = 0;
				continue;
			}
			if (c == '\'' || c == '"') {
				quote = c;
			} else if (c == ')') {
				level++;
			} else if (c == '(') {
				if (level == depth) {
					pos = i;
					break;
				}
				level--;
			}
		}
		parse_error(pe, FILT_ERR_TOO_MANY_OPEN, pos);
		return -2;
	}
	// Reached by text made only of spaces and balanced parentheses, such as "()".
	if (!n)
		return -EINVAL;
	*parens = max_depth;
	return n;
}

enum {
	// Must stay 1, since a new op_stack slot is filled with the plain 0 or 1 of invert and later
	// tested with this bit.
	INVERT = 1,
	PROCESS_AND = 2,
	PROCESS_OR = 4,
};

/* Entry n ends a run joined by one operator: the run's first entry
 * branches past it on v. */
static void update_preds(struct prog_entry *prog, int n, int v)
{
	// t is the last predicate of the left operand, and old is the link that t held for an operator
	// further out. In "a && (b || c)", closing the group makes b jump to c when true and hands c
	// the link to a, so that "&&" can then pair a with c.
	int t = prog[n].target;
	int old = prog[t].target;

	prog[t].when_to_branch = v;
	prog[t].target = n;
	prog[n].target = old;
}

// Takes the text left to right, one predicate per entry, and resolves an operator once its right
// operand is complete. "a && b || c" gives: a branches to 1 when false, b to 2 when true, c to 3
// when false. As the walk resumes at target + 1, a false a goes on with c, a true b reaches TRUE
// at 3 and a false c reaches FALSE at 4.
static int process_preds(struct trace_event_call *call, const char *str, struct event_filter *filter,
			 struct filter_parse_error *pe)
{
	struct prog_entry *prog = nullptr;
	char *inverts = nullptr;
	int *op_stack = nullptr;
	int nr_preds, nr_parens = 0, top = 0, invert = 0, N = 0, ret;
	const char *ptr = str;

	if (!*str)
		return -EINVAL;
	nr_preds = calc_stack(str, &nr_parens, pe);
	if (nr_preds < 0)
		return nr_preds;
	op_stack = (int *)kcalloc((size_t)nr_parens, sizeof(int), GFP_KERNEL);
	// Two more than the predicates, for TRUE and FALSE. The zeroed pred pointers also let the fail
	// path free entries that were never filled.
	prog = (struct prog_entry *)kcalloc((size_t)nr_preds + 2, sizeof(*prog), GFP_KERNEL);
	inverts = (char *)kcalloc((size_t)nr_preds + 2, 1, GFP_KERNEL);
	if (!op_stack || !prog || !inverts) {
		if (!prog || !inverts)
			parse_error(pe, -ENOMEM, 0);
		ret = -ENOMEM;
		goto fail;
	}
	for (;;) {
		while (isspace((unsigned char)*ptr))
			ptr++;
		if (*ptr == '(') {
			if (top + 1 >= nr_parens) {
				ret = -EINVAL;
				goto fail;
			}
			// The group remembers whether it is negated. Its predicates are then inverted one by
			// one and its operators branch on the opposite result, so no separate step for "!" is
			// needed when the program runs.
			op_stack[++top] = invert;
			ptr++;
			continue;
		}
		// "!=" and "!~" are left to parse_pred. Two negations in a row cancel out.
		if (*ptr == '!' && ptr[1] != '=' && ptr[1] != '~') {
			invert = !invert;
			ptr++;
			continue;
		}
		// Also catches an operator with nothing after it: "a == 1 &&" was counted as one
		// predicate, and a second one is now due.
		if (N >= nr_preds) {
			parse_error(pe, FILT_ERR_TOO_MANY_PREDS, (int)(ptr - str));
			ret = -1;
			goto fail;
		}
		inverts[N] = (char)invert;
		// A link back to the entry before, which update_preds follows when the operator between
		// them is resolved.
		prog[N].target = N - 1;
		ret = parse_pred(ptr, call, (int)(ptr - str) + 1, pe, &prog[N].pred);
		if (ret < 0)
			goto fail;
		ptr += ret;
		N++;
		for (;;) {
			while (isspace((unsigned char)*ptr))
				ptr++;
			bool joined = (*ptr == '&' || *ptr == '|') && ptr[1] == *ptr;

			if (*ptr && *ptr != ')' && !joined) {
				parse_error(pe, FILT_ERR_TOO_MANY_PREDS, (int)(ptr - str));
				ret = -1;
				goto fail;
			}
			// Drops a "!" that belonged to the last predicate alone and goes back to the state of
			// the group.
			invert = op_stack[top] & INVERT;
			// A pending "&&" is resolved before any other operator is looked at, while a pending
			// "||" waits if another "&&" follows. This order is what makes "&&" bind tighter.
			if (op_stack[top] & PROCESS_AND) {
				update_preds(prog, N - 1, invert);
				op_stack[top] &= ~PROCESS_AND;
			}
			if (*ptr == '&') {
				op_stack[top] |= PROCESS_AND;
				ptr += 2;
				break;
			}
			if (op_stack[top] & PROCESS_OR) {
				update_preds(prog, N - 1, !invert);
				op_stack[top] &= ~PROCESS_OR;
			}
			if (*ptr == '|') {
				op_stack[top] |= PROCESS_OR;
				ptr += 2;
				break;
			}
			if (!*ptr)
				goto out_done;
			if (!top) {
				parse_error(pe, FILT_ERR_TOO_MANY_CLOSE, (int)(ptr - str) + 1);
				ret = -1;
				goto fail;
			}
			// The loop goes round again, so an operator pending in the outer group is now resolved
			// with the closed group as its right operand.
			top--;
			ptr++;
		}
	}
out_done:
	if (top > 0) {
		parse_error(pe, FILT_ERR_TOO_MANY_OPEN, (int)(ptr - str));
		ret = -1;
		goto fail;
	}
	if (!N) {
		parse_error(pe, FILT_ERR_NO_FILTER, (int)(ptr - str));
		ret = -EINVAL;
		goto fail;
	}
	prog[N].pred = nullptr;
	prog[N].target = 1;
	prog[N + 1].pred = nullptr;
	prog[N + 1].target = 0;
	// The last predicate decides what is left: when false it branches to N and the walk goes on at
	// N + 1, FALSE; when true it falls through to TRUE at N.
	prog[N - 1].target = N;
	prog[N - 1].when_to_branch = 0;
	/* Jumps go straight to where a chain of equal branches ends. */
	for (int i = N - 2; i >= 0; i--) {
		// Runs from the end so that later jumps are already final. In "a && b && c" b first jumps
		// to 2 and a to 1; b takes over c's target 3, then a takes it from b, so a false a reaches
		// FALSE at 4 without testing the others.
		int t = prog[i].target;

		if (prog[i].when_to_branch == prog[t].when_to_branch)
			prog[i].target = prog[t].target;
	}
	for (int i = 0; i < N; i++) {
		// Done last, as the pass above compares the branches before inversion. For "!(a && b)" a
		// goes from branching on 1 to 0 and b from 0 to 1: a false a reaches TRUE, and a true b
		// reaches FALSE.
		prog[i].when_to_branch ^= inverts[i];
		if (WARN_ONCE(prog[i].target <= i, "filter program does not move forward\n")) {
			ret = -EINVAL;
			goto fail;
		}
	}
	kfree(op_stack);
	kfree(inverts);
	// Release order makes the finished entries visible before the pointer that filter_match_preds
	// loads.
	smp_store_release(&filter->prog, prog);
	return 0;

fail:
	kfree(op_stack);
	kfree(inverts);
	if (prog) {
		// Goes by count, since the terminal entries may not be there yet. parse_pred stores its
		// pointer only on success, so entry N may be null, which free_pred accepts.
		for (int i = 0; i <= N && i < nr_preds; i++)
			free_pred(prog[i].pred);
		kfree(prog);
	}
	return ret;
}

/* The text as written, a caret under the fault and its message; the
 * trace array's error log gets the same. */
static void append_filter_err(struct trace_array *tr, struct filter_parse_error *pe, struct event_filter *filter)
{
	struct trace_seq *s;
	int pos = pe->lasterr_pos;
	char *buf;

	if (WARN_ON(!filter->filter_string))
		return;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return;
	trace_seq_init(s);
	// Keeps the caret within one column of the end of the text.
	if (pos > (int)strlen(filter->filter_string))
		pos = (int)strlen(filter->filter_string);
	trace_seq_puts(s, filter->filter_string);
	if (pe->lasterr > 0) {
		trace_seq_printf(s, "\n%*s", pos ? pos + 1 : 0, "^");
		trace_seq_printf(s, "\nparse_error: %s\n", err_text[pe->lasterr]);
		tracing_log_err(tr, "event filter parse error", filter->filter_string, err_text, (u8)pe->lasterr,
				(u16)pos);
	} else {
		trace_seq_printf(s, "\nError: (%d)\n", pe->lasterr);
		tracing_log_err(tr, "event filter parse error", filter->filter_string, err_text, FILT_ERR_ERRNO, 0);
	}
	trace_seq_putc(s, 0);
	buf = kmemdup_nul(s->buffer, (size_t)trace_seq_used(s), GFP_KERNEL);
	// The filter takes over the new buffer and the old text is freed. If the copy fails, the text
	// stays as written, without the message.
	if (buf) {
		kfree(filter->filter_string);
		filter->filter_string = buf;
	}
	kfree(s);
}

/* Builds a filter into *filterp; a filter that did not parse is kept
 * when its text is (set_str) or when keep asks for it. */
static int build_filter(struct trace_array *tr, struct trace_event_call *call, char *filter_str, bool set_str,
			bool keep, struct event_filter **filterp)
{
	struct filter_parse_error *pe;
	struct event_filter *filter;
	int err;

	if (WARN_ON_ONCE(*filterp))
		*filterp = nullptr;
	filter = (struct event_filter *)kzalloc(sizeof(*filter), GFP_KERNEL);
	if (!filter)
		return -ENOMEM;
	if (filter_str) {
		filter->filter_string = kstrdup(filter_str, GFP_KERNEL);
		if (!filter->filter_string)
			goto nomem;
	}
	pe = (struct filter_parse_error *)kzalloc(sizeof(*pe), GFP_KERNEL);
	if (!pe)
		goto nomem;
	err = process_preds(call, filter_str, filter, pe);
	if (err && set_str)
		append_filter_err(tr, pe, filter);
	kfree(pe);
	if (err && !set_str && !keep) {
		__free_filter(filter);
		return err;
	}
	*filterp = filter;
	// An error can come back together with a filter, so callers must look at the pointer as well
	// as at the code.
	return err;
nomem:
	__free_filter(filter);
	return -ENOMEM;
}

int create_event_filter(struct trace_array *tr, struct trace_event_call *call, char *filter_str, bool set_str,
			struct event_filter **filterp)
{
	return build_filter(tr, call, filter_str, set_str, false, filterp);
}

int create_filter(struct trace_array *tr, struct trace_event_call *call, char *filter_str, bool set_str,
		  struct event_filter **filterp)
{
	return create_event_filter(tr, call, filter_str, set_str, filterp);
}

/* Frees a filter no probe may still be running. */
static void free_filter_after_probes(struct event_filter *filter)
{
	if (!filter)
		return;
	// Waits, so it must be called where sleeping is allowed, and only after the filter has been
	// taken out of file->filter; otherwise a new probe could still pick it up.
	tracepoint_synchronize_unregister();
	__free_filter(filter);
}

static bool clears_filter(char *filter_string) { return strcmp(skip_spaces(filter_string), "0") == 0; }

/* Caller holds event_mutex. */
int apply_event_filter(struct trace_event_file *file, char *filter_string)
{
	struct trace_event_call *call = file->event_call;
	struct event_filter *filter = nullptr, *old;
	int err;

	if (test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags))
		return -ENODEV;
	// Cuts trailing spaces in place, so the buffer must be writable. Leading spaces stay, and both
	// clears_filter and the parser skip them.
	strim(filter_string);
	if (clears_filter(filter_string)) {
		old = file->filter;
		clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		rcu_assign_pointer(file->filter, nullptr);
		free_filter_after_probes(old);
		return 0;
	}
	err = create_filter(file->tr, call, filter_string, true, &filter);
	// A filter whose text did not parse is installed as well: it carries the message that
	// print_event_filter shows, while the cleared flag marks the event as not filtered.
	if (filter) {
		if (!err)
			set_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		else
			clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		old = file->filter;
		rcu_assign_pointer(file->filter, filter);
		free_filter_after_probes(old);
	}
	return err;
}

int apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string)
{
	struct event_subsystem *system = dir->subsystem;
	struct trace_array *tr = dir->tr;
	struct trace_event_file *file;
	// Collects up to 64 replaced filters, so that one wait serves a whole batch instead of one
	// wait per event.
	struct event_filter *filter = nullptr, *olds[64];
	int nr_olds = 0, err = 0;
	bool any = false, failed = false;

	mutex_lock(&event_mutex);
	if (!dir->nr_events) {
		err = -ENODEV;
		goto out_unlock;
	}
	strim(filter_string);
	if (clears_filter(filter_string)) {
		list_for_each_entry(file, &tr->events, list) {
			if (file->system != dir)
				continue;
			clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
			struct event_filter *old = file->filter;
			rcu_assign_pointer(file->filter, nullptr);
			free_filter_after_probes(old);
		}
		__free_filter(system->filter);
		system->filter = nullptr;
		goto out_unlock;
	}
	// The subsystem's own filter holds text only; the programs are built separately for each
	// event, since the same field name may have another offset or type there.
	filter = (struct event_filter *)kzalloc(sizeof(*filter), GFP_KERNEL);
	if (!filter || !(filter->filter_string = kstrdup(filter_string, GFP_KERNEL))) {
		kfree(filter);
		err = -ENOMEM;
		goto out_unlock;
	}
	list_for_each_entry(file, &tr->events, list) {
		struct event_filter *ef = nullptr;

		if (file->system != dir)
			continue;
		any = true;
		// With keep set, a text that does not fit this event still yields a filter to carry the
		// message. A null ef therefore means that memory ran out.
		int r = build_filter(tr, file->event_call, filter_string, false, true, &ef);
		if (!ef) {
			// Events already handled keep their new filters; nothing is rolled back.
			err = r;
			break;
		}
		if (r) {
			struct filter_parse_error pe = {FILT_ERR_BAD_SUBSYS_FILTER, 0};

			clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
			append_filter_err(tr, &pe, ef);
			failed = true;
		} else {
			set_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		}
		struct event_filter *old = file->filter;
		rcu_assign_pointer(file->filter, ef);
		if (old) {
			/* The replaced filters go after one grace period. */
			if (nr_olds == ARRAY_SIZE(olds)) {
				// These were all replaced in their files before this point, so a single wait
				// covers the whole batch before the array is used again.
				tracepoint_synchronize_unregister();
				for (int i = 0; i < nr_olds; i++)
					__free_filter(olds[i]);
				nr_olds = 0;
			}
			olds[nr_olds++] = old;
		}
	}
	if (nr_olds) {
		tracepoint_synchronize_unregister();
		for (int i = 0; i < nr_olds; i++)
			__free_filter(olds[i]);
	}
	// An error is reported when no event belongs to dir and also when the text failed for even one
	// event, although the events it did fit are filtered from now on.
	if (!err && !any) {
		struct filter_parse_error pe = {FILT_ERR_BAD_SUBSYS_FILTER, 0};

		append_filter_err(tr, &pe, filter);
		err = -EINVAL;
	} else if (!err && failed) {
		struct filter_parse_error pe = {FILT_ERR_BAD_SUBSYS_FILTER, 0};

		append_filter_err(tr, &pe, filter);
		err = -EINVAL;
	} else if (!err) {
		// After success no text is kept, so print_subsystem_event_filter shows its help text again
		// rather than the last filter.
		kfree(filter->filter_string);
		filter->filter_string = nullptr;
	}
	// Needs no grace period: this filter is not attached to any event here, and
	// print_subsystem_event_filter reads it under event_mutex.
	__free_filter(system->filter);
	system->filter = filter;
out_unlock:
	mutex_unlock(&event_mutex);
	return err;
}

void print_event_filter(struct trace_event_file *file, struct trace_seq *s)
{
	// Takes no lock itself, so the caller has to keep the filter from being replaced and freed
	// while its text is printed.
	struct event_filter *filter = file->filter;

	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "none\n");
}

void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s)
{
	mutex_lock(&event_mutex);
	if (system->filter && system->filter->filter_string)
		trace_seq_printf(s, "%s\n", system->filter->filter_string);
	else
		trace_seq_puts(s, "### global filter ###\n"
				  "# Use this to set filters for multiple events.\n"
				  "# Only events with the given fields will be affected.\n"
				  "# If no events are modified, an error message will be displayed here\n");
	mutex_unlock(&event_mutex);
}

} // extern "C"
