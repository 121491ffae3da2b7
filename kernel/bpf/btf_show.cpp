/* Values printed by their BTF type: numbers, characters, pointers,
 * enumerators, arrays, structs and unions, variables and data sections,
 * each with its name and type, into a seq_file or a caller's buffer.
 *
 * Everything lives in the caller's btf_show. Bytes of the object are
 * read from a 32-byte window filled by non-faulting copies, reloaded
 * whenever the next item does not fit; an item whose bytes cannot be
 * sized or read is skipped and its error kept in state.status.
 * Aggregates deeper than the top whose values are all zero are left out
 * unless zeros are asked for: they are first walked silently, and
 * printed only when that walk met something to show. */
#include "btf_internal.h"

#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/bpf.h>

// Walks an object alongside its type and emits it piece by piece through the showfn callback of a
// btf_show. btf_type_show clears the working state and calls the show function of the root's kind;
// arrays, structs, modifiers and variables call back through btf_show_type for what they hold. A
// scalar's show function fetches readable bytes with btf_show_start_type, builds its name and
// usually prints through the value rule. state.depth drives indentation, separators and the
// leaving out of zeros, so the start and end calls of an aggregate must stay paired. The entry
// points set target, showfn and flags first.
#define BTF_SHOW_MAX_ITER 10
#define BTF_SHOW_SAFE 32

static u8 show_kind(const struct btf_type *t) { return (u8)BTF_INFO_KIND(t->info); }

// While depth_check is set a trial walk is running and its text is dropped here. The value rule
// still records depth_to_show during that walk, which is how the trial reports that it met
// something.
extern "C" void btf_show(struct btf_show *show, const char *fmt, ...)
{
	va_list args;

	if (show->state.depth_check)
		return;
	va_start(args, fmt);
	show->showfn(show, fmt, args);
	va_end(args);
}

static const char *btf_show_indent(const struct btf_show *show)
{
	static const char spaces[] = "                                ";
	// The result points into the tail of the string: depth 3 starts at index 29 and leaves three
	// spaces. Past depth 32 the indent stops growing.
	u32 depth = show->state.depth < 32 ? show->state.depth : 32;

	return (show->flags & BTF_F_COMPACT) ? "" : spaces + 32 - depth;
}

static const char *btf_show_newline(const struct btf_show *show) { return (show->flags & BTF_F_COMPACT) ? "" : "\n"; }

static const char *btf_show_delim(const struct btf_show *show)
{
	// Nothing follows the top item. Below it a bar is used only between union members in compact
	// form; otherwise a comma follows each item, the last one included.
	if (!show->state.depth)
		return "";
	return (show->flags & BTF_F_COMPACT) && show->state.in_union ? "|" : ",";
}

/* The value rule: a scalar prints when it is non-zero, when zeros are
 * asked for, or at the top. */
#define btf_show_value(show, nonzero, fmt, ...)                                                                 \
	do {                                                                                                   \
		if ((nonzero) || ((show)->flags & BTF_F_ZERO) || !(show)->state.depth) {                       \
			btf_show(show, "%s%s" fmt "%s%s", btf_show_indent(show), (show)->state.name,            \
				 __VA_ARGS__, btf_show_delim(show), btf_show_newline(show));                      \
			if ((show)->state.depth > (show)->state.depth_to_show)                                  \
				(show)->state.depth_to_show = (show)->state.depth;                              \
		}                                                                                              \
	} while (0)

static bool is_qualifier(u8 kind)
{
	return kind == BTF_KIND_VOLATILE || kind == BTF_KIND_CONST || kind == BTF_KIND_RESTRICT ||
	       kind == BTF_KIND_TYPE_TAG;
}

/* The item's name, as ".member = (type)" or its bracket alone. */
static const char *btf_show_name(struct btf_show *show)
{
	// Both suffix pointers start on the terminating NUL and step back over these strings, two
	// characters for an array level and one for a pointer, so the suffix needs no buffer of its
	// own. They stop at the front of the string.
	static const char array_suffixes[] = "[][][][][][][][][][]";
	static const char ptr_suffixes[] = "**********";
	const char *array_suffix = array_suffixes + sizeof(array_suffixes) - 1;
	const char *ptr_suffix = ptr_suffixes + sizeof(ptr_suffixes) - 1;
	const char *name = nullptr, *prefix = "", *parens = "", *member = "";
	const struct btf_member *m = show->state.member;
	u32 id = show->state.type_id, kinds = 0, i;
	const struct btf_type *t;
	bool show_member = false;

	show->state.name[0] = '\0';
	// Array elements print without a name, since the array's header has already given the type.
	if (show->state.array_member)
		return show->state.name;
	if (m) {
		// A member's declared type replaces state.type_id, which may by now be the type beneath
		// its modifiers. A member with an empty name gets no ".name = " part.
		member = btf_name_by_offset(show->btf, m->name_off);
		show_member = member && *member;
		id = m->type;
	}
	t = btf_type_by_id(show->btf, id);
	for (i = 0; t && i < BTF_SHOW_MAX_ITER; i++) {
		while (t && is_qualifier(show_kind(t))) {
			id = t->type;
			t = btf_type_by_id(show->btf, id);
		}
		if (!t)
			break;
		kinds |= 1u << show_kind(t);
		if (show_kind(t) == BTF_KIND_TYPEDEF) {
			// With a typedef of a typedef the outer name is kept. The walk still goes on beneath
			// it, because the kind found there decides which bracket is opened.
			if (!name)
				name = btf_name_by_offset(show->btf, t->name_off);
			id = t->type;
		} else if (show_kind(t) == BTF_KIND_ARRAY) {
			parens = "[";
			if (array_suffix > array_suffixes)
				array_suffix -= 2;
			id = btf_type_array(t)->type;
		} else if (show_kind(t) == BTF_KIND_PTR) {
			if (ptr_suffix > ptr_suffixes)
				ptr_suffix--;
			id = t->type;
		} else {
			break;
		}
		t = btf_type_by_id(show->btf, id);
	}
	// Ten steps through typedefs, arrays and pointers, or a missing type, leave the name empty.
	// Qualifiers are skipped within a step and do not use one up.
	if (i == BTF_SHOW_MAX_ITER || !t)
		return show->state.name;
	// Id 0 is void, so a void pointer ends its walk here with no name record to look up.
	if (!name)
		name = id ? btf_name_by_offset(show->btf, t->name_off) : "void";
	switch (show_kind(t)) {
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		prefix = show_kind(t) == BTF_KIND_STRUCT ? "struct" : "union";
		if (!(kinds & (1u << BTF_KIND_ARRAY)))
			parens = "{";
		break;
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
		prefix = "enum";
		break;
	default:
		break;
	}
	if (kinds & (1u << BTF_KIND_PTR))
		parens = "";
	if (kinds & (1u << BTF_KIND_TYPEDEF))
		prefix = "";
	if (!name)
		name = "";
	// A member next of type struct foo * gives ".next = (struct foo *)", a member a of type int[4]
	// gives ".a = (int[])[", and a struct foo at the top gives "(struct foo){". Without names only
	// the bracket is left.
	if (show->flags & BTF_F_NONAME)
		snprintf(show->state.name, sizeof(show->state.name), "%s", parens);
	else
		snprintf(show->state.name, sizeof(show->state.name), "%s%s%s(%s%s%s%s%s%s)%s", show_member ? "." : "",
			 show_member ? member : "", show_member ? " = " : "", prefix, *prefix && *name ? " " : "",
			 name, *ptr_suffix ? " " : "", ptr_suffix, array_suffix, parens);
	return show->state.name;
}

/* Where the item's bytes may be read: the object itself when it is known
 * to be valid, else the window, reloaded unless the item's first bytes
 * lie inside it. NULL skips the item. */
static void *btf_show_obj_safe(struct btf_show *show, const struct btf_type *t, void *data)
{
	const struct btf_type *rt;
	u32 size = 0, n;
	u8 *p = (u8 *)data, *win = (u8 *)show->obj.data, *head;

	// The caller vouches for the object here: its bytes are used in place, with neither a size
	// lookup nor a range check.
	if (show->flags & BTF_SHOW_UNSAFE)
		return data;
	rt = btf_resolve_size(show->btf, t, &size);
	if (IS_ERR(rt)) {
		show->state.status = (int)PTR_ERR(rt);
		return nullptr;
	}
	if (!show->state.depth) {
		// The top item sets the bounds that later window loads are checked against, so it must
		// pass through here before anything inside it.
		show->obj.size = size;
		show->obj.head = data;
	} else if (win && p >= win && p + (size < 16 ? size : 16) < win + BTF_SHOW_SAFE) {
		// With the window at offset 0, an 8-byte item at offset 16 ends at 24 and is served from
		// it; one at offset 24 ends at 32, fails the strict comparison and causes a reload. Of a
		// larger item only the first 16 bytes must fit, because an aggregate's contents are
		// fetched one by one.
		return show->obj.safe + (p - win);
	}
	head = (u8 *)show->obj.head;
	// An address outside the top object is skipped without touching status. A top object of size
	// zero ends here as well.
	if (p < head || p >= head + show->obj.size)
		return nullptr;
	// The copy stops at the object's end: for a 40-byte object read at offset 24 it takes 16
	// bytes, not 32.
	n = (u32)(head + show->obj.size - p);
	if (n > BTF_SHOW_SAFE)
		n = BTF_SHOW_SAFE;
	show->state.status = copy_from_kernel_nofault(show->obj.safe, p, n) ? -EFAULT : 0;
	if (show->state.status)
		return nullptr;
	show->obj.data = data;
	return show->obj.safe;
}

static void *btf_show_start_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	// btf_show_name starts from type_id when there is no member, so this must run before the name
	// is built.
	show->state.type = t;
	show->state.type_id = type_id;
	show->state.name[0] = '\0';
	return btf_show_obj_safe(show, t, data);
}

static void btf_show_end_type(struct btf_show *show)
{
	show->state.type = nullptr;
	show->state.type_id = 0;
	show->state.name[0] = '\0';
}

static void *btf_show_start_aggr_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	void *safe = btf_show_start_type(show, t, type_id, data);

	if (!safe)
		return nullptr;
	// The header is printed at the outer depth, and only then is depth raised for the contents.
	// When NULL is returned depth is unchanged, and the caller must leave without the matching end
	// call.
	btf_show(show, "%s%s%s", btf_show_indent(show), btf_show_name(show), btf_show_newline(show));
	show->state.depth++;
	return safe;
}

static void btf_show_end_aggr_type(struct btf_show *show, const char *bracket)
{
	// Depth drops first, so that the bracket lines up with its header and the top aggregate's
	// bracket gets no separator.
	show->state.depth--;
	btf_show(show, "%s%s%s%s", btf_show_indent(show), bracket, btf_show_delim(show), btf_show_newline(show));
	btf_show_end_type(show);
}

static void btf_show_type(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
			  struct btf_show *show)
{
	kind_ops[show_kind(t)]->show(btf, t, type_id, data, bits_offset, show);
}

/* ---- numbers ---- */

static void btf_int128_print(struct btf_show *show, unsigned __int128 v)
{
	u64 hi = (u64)(v >> 64), lo = (u64)v;

	btf_show_name(show);
	// The low half is padded to 16 digits to keep its place: a high half of 1 and a low half of 2
	// print as 0x10000000000000002.
	if (hi)
		btf_show(show, "%s%s0x%llx%016llx%s%s", btf_show_indent(show), show->state.name, (unsigned long long)hi,
			 (unsigned long long)lo, btf_show_delim(show), btf_show_newline(show));
	else
		btf_show_value(show, lo != 0, "0x%llx", (unsigned long long)lo);
}

/* Bitfields print in hexadecimal, unsigned. */
static void btf_bitfield_show(void *data, u8 bits_offset, u8 nr_bits, struct btf_show *show)
{
	u32 nr_bytes = ((u32)bits_offset + nr_bits + 7) / 8, left;
	unsigned __int128 v = 0;

	if (nr_bytes > sizeof(v))
		nr_bytes = sizeof(v);
	memcpy(&v, data, nr_bytes);
	// The left shift pushes out the bits above the field and the right shift those below it. For
	// offset 3, width 5 and the byte 0xa8, left is 120, the second shift is 123 and the result is
	// 0x15. This counts on the first byte in memory being the lowest one.
	left = 128 - ((u32)bits_offset + nr_bits);
	v <<= left;
	v >>= left + bits_offset;
	btf_int128_print(show, v);
}

extern "C" {

BTF_SHOW_FN(btf_df_show)
{
	btf_show(show, "<unsupported kind:%u>", show_kind(t));
}

BTF_SHOW_FN(btf_int_show)
{
	u32 int_data = btf_type_int(t);
	u8 nr_bits = (u8)BTF_INT_BITS(int_data), offset = (u8)BTF_INT_OFFSET(int_data);
	bool sign = BTF_INT_ENCODING(int_data) & BTF_INT_SIGNED;
	void *safe = btf_show_start_type(show, t, type_id, data);

	if (!safe)
		return;
	btf_show_name(show);
	if (bits_offset || offset || nr_bits % 8) {
		// The offset handed in and the one in the type's own encoding add up: 3 and 8 make 11,
		// which is bit 3 of byte 1.
		u32 total = (u32)bits_offset + offset;

		btf_bitfield_show((u8 *)safe + total / 8, (u8)(total % 8), nr_bits, show);
		goto out;
	}
	switch (nr_bits) {
	case 128: {
		unsigned __int128 v;

		memcpy(&v, safe, sizeof(v));
		btf_int128_print(show, v);
		break;
	}
	case 64:
		if (sign)
			btf_show_value(show, *(s64 *)safe != 0, "%lld", (long long)*(s64 *)safe);
		else
			btf_show_value(show, *(u64 *)safe != 0, "%llu", (unsigned long long)*(u64 *)safe);
		break;
	case 32:
		if (sign)
			btf_show_value(show, *(s32 *)safe != 0, "%d", *(s32 *)safe);
		else
			btf_show_value(show, *(u32 *)safe != 0, "%u", *(u32 *)safe);
		break;
	case 16:
		if (sign)
			btf_show_value(show, *(s16 *)safe != 0, "%d", *(s16 *)safe);
		else
			btf_show_value(show, *(u16 *)safe != 0, "%u", *(u16 *)safe);
		break;
	case 8:
		if (show->state.array_member && show->state.array_encoding == BTF_INT_CHAR) {
			char c = *(char *)safe;

			/* A string ends at its NUL. */
			if (!c) {
				// The NUL prints nothing, even when zeros are asked for, and this flag makes
				// __btf_array_show stop its loop. Bytes that are neither NUL nor printable fall
				// through to the numeric form below.
				show->state.array_terminated = 1;
				break;
			}
			if (isprint((unsigned char)c)) {
				btf_show_value(show, true, "'%c'", c);
				break;
			}
		}
		if (sign)
			btf_show_value(show, *(s8 *)safe != 0, "%d", *(s8 *)safe);
		else
			btf_show_value(show, *(u8 *)safe != 0, "%u", *(u8 *)safe);
		break;
	default:
		// Whole-byte widths without a case of their own, such as 24 bits, print in hexadecimal.
		btf_bitfield_show(safe, 0, nr_bits, show);
		break;
	}
out:
	btf_show_end_type(show);
}

BTF_SHOW_FN(btf_ptr_show)
{
	void *safe = btf_show_start_type(show, t, type_id, data);
	void *ptr;

	if (!safe)
		return;
	memcpy(&ptr, safe, sizeof(ptr));
	btf_show_name(show);
	if (show->flags & BTF_F_PTR_RAW)
		btf_show_value(show, ptr != nullptr, "0x%px", ptr);
	else
		btf_show_value(show, ptr != nullptr, "0x%p", ptr);
	btf_show_end_type(show);
}

/* Enumerators of records narrower than their kind read only their own
 * bytes, widened by the record's sign. */
static s64 enum_value(const struct btf_type *t, const void *safe)
{
	bool sign = btf_type_kflag(t);

	// A one-byte record holding 0xff gives -1 when signed and 255 when not. Reading more than size
	// bytes would mix in the neighbouring field.
	switch (t->size) {
	case 1:
		return sign ? *(const s8 *)safe : *(const u8 *)safe;
	case 2:
		return sign ? *(const s16 *)safe : *(const u16 *)safe;
	case 4:
		return sign ? *(const s32 *)safe : *(const u32 *)safe;
	default:
		return *(const s64 *)safe;
	}
}

/* The enumerator of that value, or NULL. */
static const char *enum_name(const struct btf *btf, const struct btf_type *t, s64 v)
{
	if (show_kind(t) == BTF_KIND_ENUM) {
		const struct btf_enum *e = btf_type_enum(t);

		// Only the low 32 bits are compared, so a value widened to -1 still matches an enumerator
		// stored as 0xffffffff. When several enumerators share a value the first one is taken.
		for (u32 i = 0; i < btf_type_vlen(t); i++)
			if ((u32)e[i].val == (u32)v)
				return btf_name_by_offset(btf, e[i].name_off);
	} else {
		const struct btf_enum64 *e = btf_type_enum64(t);

		for (u32 i = 0; i < btf_type_vlen(t); i++)
			if (((u64)e[i].val_hi32 << 32 | e[i].val_lo32) == (u64)v)
				return btf_name_by_offset(btf, e[i].name_off);
	}
	return nullptr;
}

static void show_enum(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, struct btf_show *show)
{
	void *safe = btf_show_start_type(show, t, type_id, data);
	const char *name;
	s64 v;

	if (!safe)
		return;
	v = enum_value(t, safe);
	name = enum_name(btf, t, v);
	btf_show_name(show);
	// A value that has a name counts as worth showing even when it is zero, so it also keeps the
	// aggregate around it from being left out.
	if (name)
		btf_show_value(show, true, "%s", name);
	else if (show_kind(t) == BTF_KIND_ENUM && btf_type_kflag(t))
		btf_show_value(show, v != 0, "%d", (s32)v);
	else if (show_kind(t) == BTF_KIND_ENUM)
		btf_show_value(show, v != 0, "%u", (u32)v);
	else if (btf_type_kflag(t))
		btf_show_value(show, v != 0, "%lld", (long long)v);
	else
		btf_show_value(show, v != 0, "%llu", (unsigned long long)v);
	btf_show_end_type(show);
}

BTF_SHOW_FN(btf_enum_show)
{
	show_enum(btf, t, type_id, data, show);
}

BTF_SHOW_FN(btf_enum64_show)
{
	show_enum(btf, t, type_id, data, show);
}

/* ---- references ---- */

BTF_SHOW_FN(btf_modifier_show)
{
	// Resolved ids are used when the object has them. Otherwise the chain is followed by hand and
	// type_id stays as the caller gave it, so the name is still built from the declared type.
	if (btf->resolved_ids)
		t = btf_type_id_resolve(btf, &type_id);
	else
		t = btf_type_skip_modifiers(btf, type_id, nullptr);
	if (t)
		btf_show_type(btf, t, type_id, data, bits_offset, show);
}

BTF_SHOW_FN(btf_var_show)
{
	// A variable has no value of its own: the walk moves on to its type at the same address, and
	// type_id follows so that the name describes that type.
	if (btf->resolved_ids)
		t = btf_type_id_resolve(btf, &type_id);
	else
		t = btf_type_skip_modifiers(btf, t->type, &type_id);
	if (t)
		btf_show_type(btf, t, type_id, data, bits_offset, show);
}

} // extern "C"

/* ---- aggregates ---- */

/* Deeper than the top and without zeros asked for, an aggregate is first
 * walked silently; it prints only if that walk met a value to show. A
 * trial pass already running belongs to an outer aggregate, which
 * decides for both. */
static void btf_show_aggr(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
			  struct btf_show *show,
			  void (*print)(const struct btf *, const struct btf_type *, u32, void *, u8, struct btf_show *))
{
	// Walking a struct leaves state.member NULL, so the member is kept here and put back before
	// the second walk, which needs it for the header's name.
	const struct btf_member *m = show->state.member;

	if (show->state.depth > 0 && !(show->flags & BTF_F_ZERO)) {
		if (!show->state.depth_check) {
			// For an aggregate at depth 1 this is 2, the depth of its direct contents. It is never
			// 0, so it serves both as the switch that silences btf_show and as the mark of which
			// aggregate began the trial.
			show->state.depth_check = (u8)(show->state.depth + 1);
			show->state.depth_to_show = 0;
		}
		print(btf, t, type_id, data, bits_offset, show);
		show->state.member = m;
		// The trial was begun further out, so that aggregate decides and this one has been walked
		// once. Nested aggregates thus do not double the work at each level: one at depth 3 that
		// gets printed is walked four times, not eight.
		if (show->state.depth_check != show->state.depth + 1)
			return;
		show->state.depth_check = 0;
		// A value shown inside raised depth_to_show to at least depth + 1. At depth 1 a recorded 2
		// lets the aggregate print, while the initial 0 leaves it out.
		if (show->state.depth_to_show <= show->state.depth)
			return;
	}
	print(btf, t, type_id, data, bits_offset, show);
}

static void __btf_array_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data,
			     u8 bits_offset, struct btf_show *show)
{
	const struct btf_array *array = btf_type_array(t);
	// elem_type is the bare type, used for the step and the encoding; elem keeps the modifiers and
	// is the one handed on for printing.
	const struct btf_type *elem_type = btf_type_skip_modifiers(btf, array->type, nullptr);
	const struct btf_type *elem = btf_type_by_id(btf, array->type);
	u16 encoding = 0;
	u32 elem_size = 0;
	bool in_union = show->state.in_union;

	if (!elem_type || !elem || IS_ERR(btf_resolve_size(btf, elem_type, &elem_size)))
		return;
	if (btf_type_is_int(elem_type)) {
		encoding = (u16)BTF_INT_ENCODING(btf_type_int(elem_type));
		// Any one-byte integer is treated as a character, whatever its encoding says, so u8 arrays
		// print as text too.
		if (elem_type->size == 1)
			encoding = BTF_INT_CHAR;
	}
	if (!btf_show_start_aggr_type(show, t, type_id, data))
		return;
	show->state.array_encoding = encoding;
	show->state.array_terminated = 0;
	// Elements are separated by commas even if the array sits in a union. The old value returns
	// before the closing bracket, whose separator belongs to the outer level.
	show->state.in_union = 0;
	for (u32 i = 0; i < array->nelems; i++) {
		// Set again for each element, because a nested array clears the flag when it finishes.
		show->state.array_member = 1;
		btf_show_type(btf, elem, array->type, data, bits_offset, show);
		show->state.array_member = 0;
		// The original address advances, not the window pointer; each element fetches its own
		// bytes.
		data = (u8 *)data + elem_size;
		if (show->state.array_terminated)
			break;
	}
	show->state.in_union = in_union;
	btf_show_end_aggr_type(show, "]");
	show->state.array_encoding = 0;
	show->state.array_terminated = 0;
}

static void __btf_struct_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data,
			      u8 bits_offset, struct btf_show *show)
{
	const struct btf_member *member = btf_type_member(t);
	bool in_union = show->state.in_union;

	if (!btf_show_start_aggr_type(show, t, type_id, data))
		return;
	show->state.in_union = show_kind(t) == BTF_KIND_UNION;
	for (u32 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *mt = btf_type_by_id(btf, member->type);
		u32 off = btf_member_bit_offset(t, member), width = btf_member_bitfield_size(t, member);
		// The bit offset splits into a byte address and a remainder: offset 35 gives byte 4 and
		// bit 3.
		u8 *mdata = (u8 *)data + off / 8;

		if (!mt)
			continue;
		show->state.member = member;
		if (width) {
			// A bitfield's width and position belong to the member, not its type, so it is printed
			// here instead of through the type's show function.
			void *safe = btf_show_start_type(show, mt, member->type, mdata);

			if (safe) {
				btf_show_name(show);
				btf_bitfield_show(safe, (u8)(off % 8), (u8)width, show);
			}
			btf_show_end_type(show);
		} else {
			btf_show_type(btf, mt, member->type, mdata, (u8)(off % 8), show);
		}
		show->state.member = nullptr;
	}
	show->state.in_union = in_union;
	btf_show_end_aggr_type(show, "}");
}

extern "C" {

BTF_SHOW_FN(btf_array_show)
{
	btf_show_aggr(btf, t, type_id, data, bits_offset, show, __btf_array_show);
}

BTF_SHOW_FN(btf_struct_show)
{
	btf_show_aggr(btf, t, type_id, data, bits_offset, show, __btf_struct_show);
}

BTF_SHOW_FN(btf_datasec_show)
{
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);

	// Depth is not raised for a section. Each variable is therefore a top item of its own: it sets
	// new bounds for the window and prints even when it is zero.
	if (!btf_show_start_type(show, t, type_id, data))
		return;
	btf_show(show, "section (\"%s\") = {", btf_name_by_offset(btf, t->name_off));
	for (u32 i = 0; i < btf_type_vlen(t); i++) {
		const struct btf_type *var = btf_type_by_id(btf, vsi[i].type);

		if (i)
			btf_show(show, ",");
		if (var)
			btf_show_type(btf, var, vsi[i].type, (u8 *)data + vsi[i].offset, 0, show);
	}
	btf_show(show, "}");
	btf_show_end_type(show);
}

void btf_type_show(const struct btf *btf, u32 type_id, void *obj, struct btf_show *show)
{
	const struct btf_type *t = btf_type_by_id(btf, type_id);

	show->btf = btf;
	// Only the working state is cleared; target, showfn and flags must already be set by the
	// caller. An unknown id or a kind without operations prints nothing and leaves status 0.
	memset(&show->state, 0, sizeof(show->state));
	memset(&show->obj, 0, sizeof(show->obj));
	if (t && kind_ops[show_kind(t)])
		btf_show_type(btf, t, type_id, obj, 0, show);
}

} // extern "C"

/* ---- outputs ---- */

static void btf_seq_show(struct btf_show *show, const char *fmt, va_list args)
{
	seq_vprintf((struct seq_file *)show->target, fmt, args);
}

// The callback gets only the inner show and finds its way back to the counters with container_of,
// so show must be embedded here by value.
struct btf_show_snprintf {
	struct btf_show show;
	int len_left; /* room left in the buffer */
	int len;      /* what the whole output needs, or a formatting error */
};

/* A piece that does not fit leaves no room: later ones only count. */
static void btf_snprintf_show(struct btf_show *show, const char *fmt, va_list args)
{
	struct btf_show_snprintf *s = container_of(show, struct btf_show_snprintf, show);
	int len;

	if (s->len < 0)
		return;
	len = vsnprintf((char *)show->target, (size_t)s->len_left, fmt, args);
	if (len < 0) {
		s->len_left = 0;
		s->len = len;
		return;
	}
	s->len += len;
	// A piece that exactly fills the room counts as not fitting, because the NUL needs a byte.
	// With 10 bytes, a piece of 4 leaves 6; a piece of 6 is then cut to 5, len becomes 10 and the
	// room drops to 0.
	if (len >= s->len_left) {
		s->len_left = 0;
	} else {
		s->len_left -= len;
		show->target = (char *)show->target + len;
	}
}

extern "C" {

int btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m, u64 flags)
{
	struct btf_show sseq;

	sseq.target = m;
	sseq.showfn = btf_seq_show;
	sseq.flags = flags;
	btf_type_show(btf, type_id, obj, &sseq);
	return sseq.state.status;
}

// BTF_SHOW_UNSAFE makes the walk read obj directly, so callers must pass an object that is valid
// for its whole size.
void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m)
{
	(void)btf_type_seq_show_flags(btf, type_id, obj, m,
				      BTF_F_COMPACT | BTF_F_NONAME | BTF_F_ZERO | BTF_SHOW_UNSAFE);
}

int btf_type_snprintf_show(const struct btf *btf, u32 type_id, void *obj, char *buf, int len, u64 flags)
{
	struct btf_show_snprintf ssnprintf;

	ssnprintf.show.target = buf;
	ssnprintf.show.flags = flags;
	ssnprintf.show.showfn = btf_snprintf_show;
	ssnprintf.len_left = len;
	ssnprintf.len = 0;
	btf_type_show(btf, type_id, obj, &ssnprintf.show);
	// An error from reading the object comes before the length. Otherwise the result works like
	// that of snprintf: a value of len or more means the text was cut.
	return ssnprintf.show.state.status ? ssnprintf.show.state.status : ssnprintf.len;
}

} // extern "C"
