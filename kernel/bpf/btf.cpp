/* Loaded type information: lookups by id and string offset through a base
 * chain, the load command's checks of a blob (header, string section, each
 * record by itself, then resolution and the type-tag chains), the object's
 * reference count and id (its descriptor's file is btf_file.cpp's).
 *
 * A parse is single-threaded on private data. btf_idr_lock guards btf_idr;
 * it is taken with bottom halves off to allocate and with interrupts saved
 * to withdraw an id, so the last put may run in any context. Lookups by id
 * run under RCU: the memory outlives the id by a grace period. */
#include "btf_internal.h"

#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/kernel.h>
#include <korvu/bitops.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include <stdarg.h>

/* An identifier's or section name's bytes, its zero not counted. */
#define BTF_NAME_MAX 511
// Limits an integer's bit offset and bit width taken together, not the width alone.
#define BTF_INT_MAX_BITS 128

extern "C" {

// The one object that stands for type id 0. btf_type_is_void compares addresses, so a copy of it
// would not count as void.
const struct btf_type btf_void = {};

DEFINE_IDR(btf_idr);
DEFINE_SPINLOCK(btf_idr_lock);

/* ---- lookups ---- */

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id)
{
	// Ids run on through the chain: when the base holds ids 0 to 99, the split blob starts at 100,
	// so id 103 is its entry 3 while id 40 is found in the base. A base starts at 0, which ends
	// this loop.
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	type_id -= btf->start_id;
	if (type_id >= btf->nr_types)
		return nullptr;
	return btf->types[type_id];
}

// The sum over the whole chain, void included, which makes it the first id not in use;
// btf_set_base_btf takes it as the start of a split blob.
u32 btf_nr_types(const struct btf *btf)
{
	u32 total = 0;

	for (; btf; btf = btf->base_btf)
		total += btf->nr_types;
	return total;
}

const char *btf_str_by_offset(const struct btf *btf, u32 offset)
{
	// Same scheme as for type ids: after a base with 1000 bytes of strings, offset 1010 is byte 10
	// of the split blob's own section. An offset past the end gives null.
	while (offset < btf->start_str_off)
		btf = btf->base_btf;
	offset -= btf->start_str_off;
	if (offset < btf->hdr.str_len)
		return btf->strings + offset;
	return nullptr;
}

const char *btf_name_by_offset(const struct btf *btf, u32 offset) { return btf_str_by_offset(btf, offset); }

const char *btf_type_str(const struct btf_type *t)
{
	static const char *const names[NR_BTF_KINDS] = {
		"UNKNOWN",  "INT",	"PTR",	     "ARRAY", "STRUCT",	  "UNION",    "ENUM",
		"FWD",	    "TYPEDEF",	"VOLATILE",  "CONST", "RESTRICT", "FUNC",     "FUNC_PROTO",
		"VAR",	    "DATASEC",	"FLOAT",     "DECL_TAG", "TYPE_TAG", "ENUM64",
	};
	u8 kind = btf_kind(t);

	// A kind beyond the table is printed as UNKNOWN instead of indexing past the names.
	return names[kind < NR_BTF_KINDS ? kind : 0];
}

bool btf_type_is_void(const struct btf_type *t) { return t == &btf_void; }

static bool btf_is_letter(u8 c)
{
	// Bytes from 0xc0 up are Latin-1 letters, apart from 0xd7 and 0xf7, the multiplication and
	// division signs.
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xd6) ||
	       (c >= 0xd8 && c <= 0xf6) || c >= 0xf8;
}

static bool btf_is_digit(u8 c) { return c >= '0' && c <= '9'; }

/* The string section ends with a zero, so no walk here runs past it. */
bool btf_name_valid_identifier(const struct btf *btf, u32 offset)
{
	// The offset must already have passed btf_name_offset_valid, since the string is read without
	// a null test. An empty name fails the first-character test, and so does a leading digit.
	const u8 *src = (const u8 *)btf_str_by_offset(btf, offset);
	const u8 *limit = src + BTF_NAME_MAX + 1;

	if (!(btf_is_letter(*src) || *src == '_' || *src == '.'))
		return false;
	for (src++; src < limit && *src; src++)
		if (!(btf_is_letter(*src) || btf_is_digit(*src) || *src == '_' || *src == '.'))
			return false;
	// A name of 511 bytes stops at its zero, one short of limit, and passes; with 512 bytes src
	// reaches limit and the name is refused.
	return src < limit;
}

// Looser than an identifier: any printable byte may stand anywhere, so spaces and leading digits
// pass. The length limit is the same and an empty name is refused.
static bool btf_name_valid_section(const struct btf *btf, u32 offset)
{
	const u8 *src = (const u8 *)btf_str_by_offset(btf, offset);
	const u8 *limit = src + BTF_NAME_MAX + 1;

	if (!*src)
		return false;
	for (; src < limit && *src; src++)
		if (!((*src >= 0x20 && *src <= 0x7e) || *src >= 0xa0))
			return false;
	return src < limit;
}

// True for an integer that starts at bit 0 and fills 1, 2, 4, 8 or 16 whole bytes. 24 bits make 3
// bytes and fail; 12 bits fail the remainder test.
bool btf_type_int_is_regular(const struct btf_type *t)
{
	u32 int_data = btf_type_int(t);
	u8 nr_bits = BTF_INT_BITS(int_data);
	u8 nr_bytes = nr_bits / 8;

	if (BTF_INT_OFFSET(int_data) || nr_bits % 8)
		return false;
	return nr_bytes == 1 || nr_bytes == 2 || nr_bytes == 4 || nr_bytes == 8 || nr_bytes == 16;
}

const struct btf_header *btf_header(const struct btf *btf) { return &btf->hdr; }

struct btf *btf_base_btf(const struct btf *btf) { return btf->base_btf; }

const char *btf_get_name(const struct btf *btf) { return btf->name; }

// Has to run before the split blob is parsed, because its ids and string offsets are counted from
// these starts, and the base must have all its types by then. No reference to the base is taken
// here.
void btf_set_base_btf(struct btf *btf, const struct btf *base)
{
	btf->base_btf = (struct btf *)base;
	btf->start_id = btf_nr_types(base);
	btf->start_str_off = base->hdr.str_len;
}

u32 btf_obj_id(const struct btf *btf) { return btf->id; }

bool btf_is_kernel(const struct btf *btf) { return btf->kernel_btf; }

} // extern "C"

bool btf_name_offset_valid(const struct btf *btf, u32 offset)
{
	// Null means the offset lies outside the strings of the whole chain; offset 0, the empty name,
	// is valid. The record checks call this before they look at a name's characters.
	return offset <= BTF_MAX_NAME_OFFSET && btf_str_by_offset(btf, offset);
}

/* The name as logs print it. */
const char *__btf_name_by_offset(const struct btf *btf, u32 offset)
{
	const char *name;

	if (!offset)
		return "(anon)";
	name = btf_str_by_offset(btf, offset);
	return name ? name : "(invalid-name-offset)";
}

/* ---- log lines ---- */

extern "C" {

void __btf_verifier_log(struct bpf_verifier_log *log, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	bpf_verifier_vlog(log, fmt, args);
	va_end(args);
}

void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...)
{
	va_list args;

	// Returns before any formatting when nobody wants the log. __btf_verifier_log has no such
	// test, so its callers either check first or are reached from code that did.
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

// Ends an entry: the message, if there is one, is set off by a space, and the newline is written
// in either case.
static void btf_verifier_vlog_tail(struct bpf_verifier_log *log, const char *fmt, va_list args)
{
	if (fmt && *fmt) {
		__btf_verifier_log(log, " ");
		bpf_verifier_vlog(log, fmt, args);
	}
	__btf_verifier_log(log, "\n");
}

static bool btf_log_kernel(const struct btf_verifier_env *env) { return env->log.level == BPF_LOG_KERNEL; }

static void btf_log_type_head(struct btf_verifier_env *env, const struct btf_type *t, bool log_details)
{
	struct bpf_verifier_log *log = &env->log;

	__btf_verifier_log(log, "[%u] %s %s%s", env->log_type_id, btf_type_str(t),
			   __btf_name_by_offset(env->btf, t->name_off), log_details ? " " : "");
	// The details are read from the data behind the record, so log_details may be true only after
	// that data is known to lie inside the blob.
	if (log_details)
		kind_ops[btf_kind(t)]->log_details(env, t);
}

void __btf_verifier_log_type(struct btf_verifier_env *env, const struct btf_type *t, bool log_details,
			     const char *fmt, ...)
{
	va_list args;

	if (!bpf_verifier_log_needed(&env->log))
		return;
	// Accepted records are logged with no message, to list them for the loader. In the kernel's
	// own log that listing is left out and only complaints get through.
	if (btf_log_kernel(env) && (!fmt || !*fmt))
		return;
	if (env->btf->base_btf)
		return;
	btf_log_type_head(env, t, log_details);
	va_start(args, fmt);
	btf_verifier_vlog_tail(&env->log, fmt, args);
	va_end(args);
}

void btf_verifier_log_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			     const struct btf_member *member, const char *fmt, ...)
{
	struct bpf_verifier_log *log = &env->log;
	const char *name = __btf_name_by_offset(env->btf, member->name_off);
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	if (btf_log_kernel(env) && (!fmt || !*fmt))
		return;
	if (env->btf->base_btf)
		return;
	/* During resolution the member's struct line has not been written
	 * just before it. */
	if (env->phase != CHECK_META) {
		btf_log_type_head(env, struct_type, true);
		__btf_verifier_log(log, "\n");
	}
	// With the kind flag set, offset packs two values, the bitfield size in the top 8 bits and the
	// bit offset in the low 24: 0x03000005 is a 3-bit field at bit 5. Without the flag all 32 bits
	// are the bit offset.
	if (btf_type_kflag(struct_type))
		__btf_verifier_log(log, "\t%s type_id=%u bitfield_size=%u bits_offset=%u", name, member->type,
				   BTF_MEMBER_BITFIELD_SIZE(member->offset), BTF_MEMBER_BIT_OFFSET(member->offset));
	else
		__btf_verifier_log(log, "\t%s type_id=%u bits_offset=%u", name, member->type, member->offset);
	va_start(args, fmt);
	btf_verifier_vlog_tail(log, fmt, args);
	va_end(args);
}

void btf_verifier_log_vsi(struct btf_verifier_env *env, const struct btf_type *datasec_type,
			  const struct btf_var_secinfo *vsi, const char *fmt, ...)
{
	struct bpf_verifier_log *log = &env->log;
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	if (btf_log_kernel(env) && (!fmt || !*fmt))
		return;
	// Outside the record pass the section's own line was not just written, so it is repeated to
	// give the variable's line its context.
	if (env->phase != CHECK_META) {
		btf_log_type_head(env, datasec_type, true);
		__btf_verifier_log(log, "\n");
	}
	__btf_verifier_log(log, "\t type_id=%u offset=%u size=%u", vsi->type, vsi->offset, vsi->size);
	va_start(args, fmt);
	btf_verifier_vlog_tail(log, fmt, args);
	va_end(args);
}

} // extern "C"

/* ---- record checks, one per kind ---- */

static s32 btf_meta_short(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left, u32 meta_needed)
{
	// meta_left is what remains after the fixed record. This has to be settled before any trailing
	// data is read, and so the message goes out without details, which would read that data.
	if (meta_left >= meta_needed)
		return 0;
	__btf_verifier_log_type(env, t, false, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
	return -EINVAL;
}

/* The vlen and kind-flag rules most kinds share. */
static int btf_meta_no_vlen_kflag(struct btf_verifier_env *env, const struct btf_type *t)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	return 0;
}

// Only the upper bound can be tested during the record pass: a record may name a later one that
// has not been added yet. Whether 0, meaning void, is acceptable is up to each caller.
static bool btf_type_id_in_range(u32 id) { return id <= BTF_MAX_TYPE; }

// Like the other check_meta functions, returns how many bytes of data follow the fixed record,
// here one word, or a negative error. btf_check_meta adds this to the record's size to find the
// next one.
static s32 btf_int_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 int_data, nr_bits, encoding;

	if (btf_meta_short(env, t, meta_left, sizeof(u32)))
		return -EINVAL;
	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	int_data = btf_type_int(t);
	// The encoding, offset and width use the low 28 bits; the top four must be zero.
	if (int_data >> 28) {
		__btf_verifier_log_type(env, t, false, "Invalid int_data:%x", int_data);
		return -EINVAL;
	}
	nr_bits = BTF_INT_BITS(int_data) + BTF_INT_OFFSET(int_data);
	if (nr_bits > BTF_INT_MAX_BITS) {
		btf_verifier_log_type(env, t, "nr_bits exceeds %zu", (size_t)BTF_INT_MAX_BITS);
		return -EINVAL;
	}
	// The bits used, offset included, must fit the declared size: 12 bits at offset 4 need 16
	// bits, so a size of 1 is refused and 2 passes.
	if (DIV_ROUND_UP(nr_bits, 8) > t->size) {
		btf_verifier_log_type(env, t, "nr_bits exceeds type_size");
		return -EINVAL;
	}
	encoding = BTF_INT_ENCODING(int_data);
	// Compared by equality, so a combination such as signed and char together is refused. Zero, a
	// plain unsigned integer, passes.
	if (encoding && encoding != BTF_INT_SIGNED && encoding != BTF_INT_CHAR && encoding != BTF_INT_BOOL) {
		btf_verifier_log_type(env, t, "Unsupported encoding");
		return -ENOTSUPP;
	}
	btf_verifier_log_type(env, t, nullptr);
	return sizeof(u32);
}

static void btf_int_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	// Indexed by the encoding's bit value, which is why the unused slot 3 is filled in between
	// CHAR at 2 and BOOL at 4.
	static const char *const encodings[] = {"(none)", "SIGNED", "CHAR", "UNKN", "BOOL"};
	u32 int_data = btf_type_int(t);
	u32 encoding = BTF_INT_ENCODING(int_data);

	__btf_verifier_log(&env->log, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size,
			   BTF_INT_OFFSET(int_data), BTF_INT_BITS(int_data),
			   encoding < ARRAY_SIZE(encodings) ? encodings[encoding] : "UNKN");
}

// Shared by pointers, typedefs, qualifiers and type tags, which have no trailing data, hence the
// result 0. They differ in the name: a typedef needs an identifier, a type tag any non-empty
// string, and the others must have none. Type id 0 is allowed, as in a pointer to void.
static s32 btf_ref_type_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	const char *value;

	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	if (!btf_type_id_in_range(t->type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	if (btf_kind(t) == BTF_KIND_TYPEDEF) {
		if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
	} else if (btf_type_is_type_tag(t)) {
		value = btf_name_by_offset(env->btf, t->name_off);
		if (!value || !value[0]) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
	} else if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static void btf_ref_type_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "type_id=%u", t->type);
}

static s32 btf_array_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	const struct btf_array *array;

	if (btf_meta_short(env, t, meta_left, sizeof(*array)))
		return -EINVAL;
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	// An array's length and types are in the record behind it, so the size word of the common
	// record must be zero.
	if (t->size) {
		btf_verifier_log_type(env, t, "size != 0");
		return -EINVAL;
	}
	array = btf_type_array(t);
	// Id 0 is refused for the element as well as the index, since an array of void has no element
	// size.
	if (!array->type || !btf_type_id_in_range(array->type)) {
		btf_verifier_log_type(env, t, "Invalid elem");
		return -EINVAL;
	}
	if (!array->index_type || !btf_type_id_in_range(array->index_type)) {
		btf_verifier_log_type(env, t, "Invalid index");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return sizeof(*array);
}

static void btf_array_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_array *array = btf_type_array(t);

	__btf_verifier_log(&env->log, "type_id=%u index_type_id=%u nr_elems=%u", array->type, array->index_type,
			   array->nelems);
}

static s32 btf_struct_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	bool is_union = btf_kind(t) == BTF_KIND_UNION;
	// The member count is a 16-bit number, so this product cannot overflow 32 bits.
	u32 meta_needed = btf_type_vlen(t) * sizeof(struct btf_member);
	const struct btf_member *member = btf_type_member(t);
	u32 last_offset = 0;

	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (t->name_off && !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	// Logged before the members are checked, so that their lines follow the line of their struct.
	btf_verifier_log_type(env, t, nullptr);

	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		u32 offset;

		if (!btf_name_offset_valid(env->btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid member name_offset:%u", member->name_off);
			return -EINVAL;
		}
		if (member->name_off && !btf_name_valid_identifier(env->btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid name");
			return -EINVAL;
		}
		if (!member->type || !btf_type_id_in_range(member->type)) {
			btf_verifier_log_member(env, t, member, "Invalid type_id");
			return -EINVAL;
		}
		offset = btf_member_bit_offset(t, member);
		if (is_union && offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Members must come in ascending order of offset. Equal offsets pass, which a struct needs
		// for members without size.
		if (last_offset > offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Only the start is tested, as the member's type may not be known yet. In a 4-byte struct
		// bit 32 rounds to 4 bytes and passes, while bit 33 rounds to 5 and is refused.
		if (DIV_ROUND_UP(offset, 8) > t->size) {
			btf_verifier_log_member(env, t, member, "Member bits_offset exceeds its struct size");
			return -EINVAL;
		}
		btf_verifier_log_member(env, t, member, nullptr);
		last_offset = offset;
	}
	return meta_needed;
}

static void btf_sized_vlen_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "size=%u vlen=%u", t->size, btf_type_vlen(t));
}

// One body for both enum widths. They differ in the length of an entry and the printing of its
// value; both kinds of entry begin with the name offset, so it is read the same way.
static s32 btf_enum_check_any(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left, bool wide)
{
	u32 entry = wide ? sizeof(struct btf_enum64) : sizeof(struct btf_enum);
	u32 meta_needed = btf_type_vlen(t) * entry;
	const u8 *values = (const u8 *)(t + 1);

	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	// Leaves 1, 2, 4 and 8; zero is not a power of two.
	if (t->size > 8 || !is_power_of_2(t->size)) {
		btf_verifier_log_type(env, t, "Unexpected size");
		return -EINVAL;
	}
	if (t->name_off && !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);

	for (u16 i = 0; i < btf_type_vlen(t); i++) {
		const u8 *e = values + (size_t)i * entry;
		u32 name_off = *(const u32 *)e;
		const char *name;

		if (!btf_name_offset_valid(env->btf, name_off)) {
			btf_verifier_log(env, "\tInvalid name_offset:%u", name_off);
			return -EINVAL;
		}
		// Unlike a struct member, an enumerator cannot be anonymous.
		if (!name_off || !btf_name_valid_identifier(env->btf, name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
		if (btf_log_kernel(env))
			continue;
		name = btf_name_by_offset(env->btf, name_off);
		if (wide) {
			const struct btf_enum64 *e64 = (const struct btf_enum64 *)e;
			// Halves of 1 and 5 give 4294967301. The kind flag then decides whether the value is
			// printed as signed.
			u64 val = ((u64)e64->val_hi32 << 32) | e64->val_lo32;

			if (btf_type_kflag(t))
				btf_verifier_log(env, "\t%s val=%lld\n", name, (long long)val);
			else
				btf_verifier_log(env, "\t%s val=%llu\n", name, (unsigned long long)val);
		} else {
			const struct btf_enum *e32 = (const struct btf_enum *)e;

			if (btf_type_kflag(t))
				btf_verifier_log(env, "\t%s val=%d\n", name, e32->val);
			else
				btf_verifier_log(env, "\t%s val=%u\n", name, (u32)e32->val);
		}
	}
	return meta_needed;
}

static s32 btf_enum_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	return btf_enum_check_any(env, t, meta_left, false);
}

static s32 btf_enum64_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	return btf_enum_check_any(env, t, meta_left, true);
}

// The kind flag is not refused here: it tells a forward-declared union from a struct, as
// btf_fwd_log prints. A forward declaration has no type and has to be named.
static s32 btf_fwd_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (t->type) {
		btf_verifier_log_type(env, t, "type != 0");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static void btf_fwd_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "%s", btf_type_kflag(t) ? "union" : "struct");
}

static s32 btf_func_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	// A function has no list of items, so its vlen field carries the linkage instead. Values above
	// global are refused.
	if (btf_type_vlen(t) > BTF_FUNC_GLOBAL) {
		btf_verifier_log_type(env, t, "Invalid func linkage");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

// Checks only that the parameter records fit. Their names and types wait for btf_func_proto_check,
// which runs when the types they name can be looked up and resolved.
static s32 btf_func_proto_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = btf_type_vlen(t) * sizeof(struct btf_param);

	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return meta_needed;
}

static void btf_func_proto_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_param *args = btf_type_params(t);
	u16 nr_args = btf_type_vlen(t);
	struct bpf_verifier_log *log = &env->log;

	__btf_verifier_log(log, "return=%u args=(", t->type);
	if (!nr_args) {
		__btf_verifier_log(log, "void");
	} else if (nr_args == 1 && !args[0].type) {
		__btf_verifier_log(log, "vararg");
	} else {
		__btf_verifier_log(log, "%u %s", args[0].type, __btf_name_by_offset(env->btf, args[0].name_off));
		for (u16 i = 1; i < nr_args; i++) {
			// A last parameter of type 0 stands for a variable argument list, not for a void
			// argument.
			if (i == nr_args - 1 && !args[i].type) {
				__btf_verifier_log(log, ", vararg");
				break;
			}
			__btf_verifier_log(log, ", %u %s", args[i].type,
					   __btf_name_by_offset(env->btf, args[i].name_off));
		}
	}
	__btf_verifier_log(log, ")");
}

static s32 btf_var_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	const struct btf_var *var;

	if (btf_meta_short(env, t, meta_left, sizeof(*var)))
		return -EINVAL;
	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (!t->type || !btf_type_id_in_range(t->type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	var = btf_type_var(t);
	if (var->linkage > BTF_VAR_GLOBAL_ALLOCATED) {
		btf_verifier_log_type(env, t, "Linkage not supported");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return sizeof(*var);
}

static void btf_var_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "type_id=%u linkage=%u", t->type, btf_type_var(t)->linkage);
}

static s32 btf_datasec_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = btf_type_vlen(t) * sizeof(struct btf_var_secinfo);
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	// Kept in 64 bits so that offset plus size cannot wrap and slip past the comparisons with the
	// section's size.
	u64 last_vsi_end = 0, sum = 0;

	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (!t->size) {
		btf_verifier_log_type(env, t, "size == 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_section(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);

	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		if (!vsi->type || !btf_type_id_in_range(vsi->type)) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid type_id");
			return -EINVAL;
		}
		// Each variable must begin at or after the end of the one before: after one at 0 of size
		// 8, offset 8 passes and offset 4 is refused. This keeps the entries sorted and free of
		// overlap.
		if (vsi->offset < last_vsi_end || vsi->offset >= t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset");
			return -EINVAL;
		}
		if (!vsi->size || vsi->size > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid size");
			return -EINVAL;
		}
		last_vsi_end = (u64)vsi->offset + vsi->size;
		if (last_vsi_end > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset+size");
			return -EINVAL;
		}
		btf_verifier_log_vsi(env, t, vsi, nullptr);
		sum += vsi->size;
	}
	if (sum > t->size) {
		btf_verifier_log_type(env, t, "Invalid btf_info size");
		return -EINVAL;
	}
	return meta_needed;
}

static s32 btf_float_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	// 12 and 16 bytes are there for extended precision formats, which are padded to these sizes.
	if (t->size != 2 && t->size != 4 && t->size != 8 && t->size != 12 && t->size != 16) {
		btf_verifier_log_type(env, t, "Invalid type_size");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

static void btf_float_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "size=%u", t->size);
}

static s32 btf_decl_tag_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	const char *value;

	if (btf_meta_short(env, t, meta_left, sizeof(struct btf_decl_tag)))
		return -EINVAL;
	// The name field holds the tag's text, which may be any non-empty string. Offset 0 means there
	// is none and is refused with the empty ones.
	value = t->name_off ? btf_name_by_offset(env->btf, t->name_off) : nullptr;
	if (!value || !value[0]) {
		btf_verifier_log_type(env, t, "Invalid value");
		return -EINVAL;
	}
	if (btf_meta_no_vlen_kflag(env, t))
		return -EINVAL;
	// -1 tags the type or variable as a whole, and 0 or more counts its members or parameters.
	// Whether that component exists cannot be told from this record alone.
	if (btf_type_decl_tag(t)->component_idx < -1) {
		btf_verifier_log_type(env, t, "Invalid component_idx");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return sizeof(struct btf_decl_tag);
}

static void btf_decl_tag_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	__btf_verifier_log(&env->log, "type=%u component_idx=%d", t->type, btf_type_decl_tag(t)->component_idx);
}

/* ---- the kind table ---- */

static const struct btf_kind_operations int_ops = {
	btf_int_check_meta, btf_df_resolve, btf_int_check_member, btf_int_check_kflag_member, btf_int_log,
	btf_int_show,
};
// The initialisers go by position: record check, resolution, member check, member check under the
// kind flag, log details, show. A function in the wrong slot may still compile where the
// signatures agree.
static const struct btf_kind_operations ptr_ops = {
	btf_ref_type_check_meta, btf_ptr_resolve, btf_ptr_check_member, btf_generic_check_kflag_member,
	btf_ref_type_log, btf_ptr_show,
};
static const struct btf_kind_operations array_ops = {
	btf_array_check_meta, btf_array_resolve, btf_array_check_member, btf_generic_check_kflag_member,
	btf_array_log, btf_array_show,
};
static const struct btf_kind_operations struct_ops = {
	btf_struct_check_meta, btf_struct_resolve, btf_struct_check_member, btf_generic_check_kflag_member,
	btf_sized_vlen_log, btf_struct_show,
};
static const struct btf_kind_operations enum_ops = {
	btf_enum_check_meta, btf_df_resolve, btf_enum_check_member, btf_enum_check_kflag_member, btf_sized_vlen_log,
	btf_enum_show,
};
static const struct btf_kind_operations enum64_ops = {
	btf_enum64_check_meta, btf_df_resolve, btf_enum_check_member, btf_enum_check_kflag_member,
	btf_sized_vlen_log, btf_enum64_show,
};
static const struct btf_kind_operations fwd_ops = {
	btf_fwd_check_meta, btf_df_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_fwd_log,
	btf_df_show,
};
static const struct btf_kind_operations modifier_ops = {
	btf_ref_type_check_meta, btf_modifier_resolve, btf_modifier_check_member, btf_modifier_check_kflag_member,
	btf_ref_type_log, btf_modifier_show,
};
static const struct btf_kind_operations func_ops = {
	btf_func_check_meta, btf_func_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_ref_type_log,
	btf_df_show,
};
static const struct btf_kind_operations func_proto_ops = {
	btf_func_proto_check_meta, btf_df_resolve, btf_df_check_member, btf_df_check_kflag_member,
	btf_func_proto_log, btf_df_show,
};
static const struct btf_kind_operations var_ops = {
	btf_var_check_meta, btf_var_resolve, btf_df_check_member, btf_df_check_kflag_member, btf_var_log,
	btf_var_show,
};
static const struct btf_kind_operations datasec_ops = {
	btf_datasec_check_meta, btf_datasec_resolve, btf_df_check_member, btf_df_check_kflag_member,
	btf_sized_vlen_log, btf_datasec_show,
};
static const struct btf_kind_operations float_ops = {
	btf_float_check_meta, btf_df_resolve, btf_float_check_member, btf_generic_check_kflag_member, btf_float_log,
	btf_df_show,
};
static const struct btf_kind_operations decl_tag_ops = {
	btf_decl_tag_check_meta, btf_decl_tag_resolve, btf_df_check_member, btf_df_check_kflag_member,
	btf_decl_tag_log, btf_df_show,
};

// Indexed by kind number, so the order must follow the kinds. Slot 0 is null, and btf_check_meta
// refuses kind 0 and those past the end before it looks here. Struct and union share an entry, as
// do typedef, the qualifiers and the type tag.
const struct btf_kind_operations *const kind_ops[NR_BTF_KINDS] = {
	nullptr,	&int_ops,      &ptr_ops,     &array_ops,    &struct_ops,   &struct_ops, &enum_ops,
	&fwd_ops,	&modifier_ops, &modifier_ops, &modifier_ops, &modifier_ops, &func_ops,	 &func_proto_ops,
	&var_ops,	&datasec_ops,  &float_ops,   &decl_tag_ops, &modifier_ops, &enum64_ops,
};

/* ---- the passes ---- */

extern "C" {

int btf_parse_hdr(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	struct btf_header *hdr = &btf->hdr;
	struct {
		u32 off, len;
	} secs[2];
	u32 hdr_len, total, expected = 0;

	// Only the fields up to and including hdr_len have to be present at this point, since the
	// header's own length decides how much more of it there is.
	if (btf->data_size < offsetof(struct btf_header, type_off)) {
		btf_verifier_log(env, "hdr_len not found");
		return -EINVAL;
	}
	hdr_len = ((const struct btf_header *)btf->data)->hdr_len;
	if (hdr_len > btf->data_size) {
		btf_verifier_log(env, "btf_header not found");
		return -EINVAL;
	}
	// A longer header than this one is accepted as long as its extra bytes are all zero, that is,
	// when it uses nothing unknown here.
	if (hdr_len > sizeof(*hdr)) {
		const u8 *tail = (const u8 *)btf->data + sizeof(*hdr);

		for (u32 i = 0; i < hdr_len - sizeof(*hdr); i++) {
			if (tail[i]) {
				btf_verifier_log(env, "Unsupported btf_header");
				return -E2BIG;
			}
		}
	}
	// Clearing first makes the fields that a shorter header lacks read as zero. From here on the
	// private copy is used, not the blob's header.
	memset(hdr, 0, sizeof(*hdr));
	memcpy(hdr, btf->data, min_t(u32, hdr_len, sizeof(*hdr)));

	if (bpf_verifier_log_needed(&env->log) && !btf_log_kernel(env)) {
		btf_verifier_log(env, "magic: 0x%x\n", hdr->magic);
		btf_verifier_log(env, "version: %u\n", hdr->version);
		btf_verifier_log(env, "flags: 0x%x\n", hdr->flags);
		btf_verifier_log(env, "hdr_len: %u\n", hdr->hdr_len);
		btf_verifier_log(env, "type_off: %u\n", hdr->type_off);
		btf_verifier_log(env, "type_len: %u\n", hdr->type_len);
		btf_verifier_log(env, "str_off: %u\n", hdr->str_off);
		btf_verifier_log(env, "str_len: %u\n", hdr->str_len);
		btf_verifier_log(env, "btf_total_size: %u\n", btf->data_size);
	}

	if (hdr->magic != BTF_MAGIC) {
		btf_verifier_log(env, "Invalid magic");
		return -EINVAL;
	}
	if (hdr->version != BTF_VERSION) {
		btf_verifier_log(env, "Unsupported version");
		return -ENOTSUPP;
	}
	if (hdr->flags) {
		btf_verifier_log(env, "Unsupported flags");
		return -ENOTSUPP;
	}
	if (!btf->base_btf && btf->data_size == hdr_len) {
		btf_verifier_log(env, "No data");
		return -EINVAL;
	}

	/* The two sections must tile everything after the header. */
	total = btf->data_size - hdr_len;
	secs[0] = {hdr->type_off, hdr->type_len};
	secs[1] = {hdr->str_off, hdr->str_len};
	// Sorted by offset, and at equal offsets the shorter section goes first. An empty section
	// placed second would begin before the end of the other one and be refused as an overlap.
	if (secs[1].off < secs[0].off || (secs[1].off == secs[0].off && secs[1].len < secs[0].len)) {
		auto tmp = secs[0];

		secs[0] = secs[1];
		secs[1] = tmp;
	}
	// expected is the end of the sections seen so far, and each must begin exactly there: with 100
	// bytes in all, types at 0 to 60 and strings at 60 to 100 pass. A higher offset is a gap, a
	// lower one an overlap.
	for (auto &sec : secs) {
		if (sec.off > total) {
			btf_verifier_log(env, "Invalid section offset");
			return -EINVAL;
		}
		if (sec.off > expected) {
			btf_verifier_log(env, "Unsupported section found");
			return -EINVAL;
		}
		if (sec.off < expected) {
			btf_verifier_log(env, "Section overlap found");
			return -EINVAL;
		}
		// Written as a subtraction because off + len could wrap; off is already known not to
		// exceed total.
		if (total - sec.off < sec.len) {
			btf_verifier_log(env, "Total section length too long");
			return -EINVAL;
		}
		expected += sec.len;
	}
	// Bytes left over behind the second section are refused too.
	if (expected != total) {
		btf_verifier_log(env, "Unsupported section found");
		return -EINVAL;
	}
	return 0;
}

int btf_parse_str_sec(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	const char *start = (const char *)btf->nohdr_data + hdr->str_off;
	const char *end = start + hdr->str_len;

	if (end != (const char *)btf->data + btf->data_size) {
		btf_verifier_log(env, "String section is not at the end");
		return -EINVAL;
	}
	btf->strings = start;
	// A split blob may do without strings of its own and use only those of its base.
	if (btf->base_btf && !hdr->str_len)
		return 0;
	// The final zero is what stops every walk along a name. A base must also begin with a zero, so
	// that offset 0 is the empty name. The length is tested first, as end[-1] needs at least one
	// byte.
	if (!hdr->str_len || hdr->str_len - 1 > BTF_MAX_NAME_OFFSET || end[-1] ||
	    (!btf->base_btf && start[0])) {
		btf_verifier_log(env, "Invalid string section");
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

static int btf_add_type(struct btf_verifier_env *env, struct btf_type *t)
{
	struct btf *btf = env->btf;

	// The array grows by a quarter but by at least 16 entries: 16, 32, 48, 64, 80, 100 and so on,
	// capped so that ids stay within BTF_MAX_TYPE.
	if (btf->types_size == btf->nr_types) {
		u32 expand_by, new_size;
		struct btf_type **new_types;

		if (btf->start_id + btf->types_size >= BTF_MAX_TYPE) {
			btf_verifier_log(env, "Exceeded max num of types");
			return -E2BIG;
		}
		expand_by = max_t(u32, btf->types_size / 4, 16);
		new_size = min_t(u32, BTF_MAX_TYPE - btf->start_id, btf->types_size + expand_by);
		new_types = (struct btf_type **)kvcalloc(new_size, sizeof(*new_types), GFP_KERNEL | __GFP_NOWARN);
		if (!new_types)
			return -ENOMEM;
		// The first allocation of a base puts void in slot 0, so its first record gets id 1. A
		// split blob has no void of its own, and its first record takes start_id.
		if (btf->nr_types == 0) {
			if (!btf->base_btf) {
				new_types[0] = (struct btf_type *)&btf_void;
				btf->nr_types++;
			}
		} else {
			memcpy(new_types, btf->types, sizeof(*btf->types) * btf->nr_types);
		}
		kvfree(btf->types);
		btf->types = new_types;
		btf->types_size = new_size;
	}
	// Stores a pointer into the blob and not a copy, so the blob's data has to live as long as the
	// types array.
	btf->types[btf->nr_types++] = t;
	return 0;
}

static s32 btf_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 saved_meta_left = meta_left;
	s32 var_meta_size;

	if (meta_left < sizeof(*t)) {
		btf_verifier_log(env, "[%u] meta_left:%u meta_needed:%zu", env->log_type_id, meta_left, sizeof(*t));
		return -EINVAL;
	}
	meta_left -= sizeof(*t);
	// The info word holds vlen in bits 0 to 15, the kind in 24 to 28 and the kind flag in bit 31.
	// This mask covers the bits in between, which must be zero.
	if (t->info & 0x60ff0000u) {
		btf_verifier_log(env, "[%u] Invalid btf_info:%x", env->log_type_id, t->info);
		return -EINVAL;
	}
	// Has to come before kind_ops is indexed below.
	if (btf_kind(t) > BTF_KIND_MAX || btf_kind(t) == BTF_KIND_UNKN) {
		btf_verifier_log(env, "[%u] Invalid kind:%u", env->log_type_id, btf_kind(t));
		return -EINVAL;
	}
	if (!btf_name_offset_valid(env->btf, t->name_off)) {
		btf_verifier_log(env, "[%u] Invalid name_offset:%u", env->log_type_id, t->name_off);
		return -EINVAL;
	}
	var_meta_size = kind_ops[btf_kind(t)]->check_meta(env, t, meta_left);
	if (var_meta_size < 0)
		return var_meta_size;
	// The whole length of the record. An integer takes 12 fixed bytes and 4 trailing ones, so the
	// next record begins 16 bytes on.
	return saved_meta_left - meta_left + var_meta_size;
}

// Steps through the type section by the length each check returns. That length includes the fixed
// record, so the walk always advances, and a record is added only after it passed. Types already
// added are left for btf_free when a later one fails.
extern "C" int btf_check_all_metas(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	u8 *cur = (u8 *)btf->nohdr_data + hdr->type_off;
	u8 *end = cur + hdr->type_len;
	int err;

	env->log_type_id = btf->base_btf ? btf->start_id : 1;
	while (cur < end) {
		struct btf_type *t = (struct btf_type *)cur;
		s32 meta_size = btf_check_meta(env, t, (u32)(end - cur));

		if (meta_size < 0)
			return meta_size;
		err = btf_add_type(env, t);
		if (err)
			return err;
		cur += meta_size;
		env->log_type_id++;
	}
	return 0;
}

/* A prototype's return type and parameters, once what they name is
 * resolved. */
static int btf_func_proto_check(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf *btf = env->btf;
	const struct btf_param *args = btf_type_params(t);
	u16 nr_args = btf_type_vlen(t);
	const struct btf_type *ret_type;
	u32 ret_type_id = t->type;
	int err;

	if (ret_type_id) {
		ret_type = btf_type_by_id(btf, ret_type_id);
		if (!ret_type || btf_type_is_resolve_source_only(ret_type)) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
		// Prototypes are checked in id order, and the type they name may have a higher id, so it
		// is resolved on the spot if its turn has not come.
		if (btf_type_needs_resolve(ret_type) && !env_type_is_resolved(env, ret_type_id)) {
			err = btf_resolve(env, ret_type, ret_type_id);
			if (err)
				return err;
		}
		// Works on the local copy of the id, as the call is given its address. A null result means
		// the type has no usable size to return.
		if (!btf_type_id_size(btf, &ret_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
	}
	if (!nr_args)
		return 0;
	// A trailing parameter of type 0 marks variable arguments. It must not have a name and is left
	// out of the checks below.
	if (!args[nr_args - 1].type) {
		if (args[nr_args - 1].name_off) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", nr_args);
			return -EINVAL;
		}
		nr_args--;
	}
	for (u16 i = 0; i < nr_args; i++) {
		u32 arg_type_id = args[i].type;
		const struct btf_type *arg_type = btf_type_by_id(btf, arg_type_id);

		if (!arg_type || btf_type_is_resolve_source_only(arg_type)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (args[i].name_off &&
		    (!btf_name_offset_valid(btf, args[i].name_off) ||
		     !btf_name_valid_identifier(btf, args[i].name_off))) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (btf_type_needs_resolve(arg_type) && !env_type_is_resolved(env, arg_type_id)) {
			err = btf_resolve(env, arg_type, arg_type_id);
			if (err)
				return err;
		}
		if (!btf_type_id_size(btf, &arg_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int btf_check_all_types(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 nr = btf->nr_types;

	// Sized for this blob's own types, without those of its base. On failure nothing is freed
	// here: btf_free releases the first two arrays and env_free the third.
	btf->resolved_sizes = (u32 *)kvcalloc(nr, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	btf->resolved_ids = (u32 *)kvcalloc(nr, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	env->visit_states = (u8 *)kvcalloc(nr, sizeof(u8), GFP_KERNEL | __GFP_NOWARN);
	if (!btf->resolved_sizes || !btf->resolved_ids || !env->visit_states)
		return -ENOMEM;

	env->phase = CHECK_TYPE;
	// A base skips its entry 0, which is void. In a split blob entry 0 is a real type.
	for (u32 i = btf->base_btf ? 0 : 1; i < nr; i++) {
		u32 type_id = btf->start_id + i;
		const struct btf_type *t = btf_type_by_id(btf, type_id);
		int err;

		env->log_type_id = type_id;
		// Resolving one type also resolves those it depends on, so many are done before the loop
		// gets to them.
		if (btf_type_needs_resolve(t) && !env_type_is_resolved(env, type_id)) {
			err = btf_resolve(env, t, type_id);
			if (err)
				return err;
		}
		if (btf_type_is_func_proto(t)) {
			err = btf_func_proto_check(env, t);
			if (err)
				return err;
		}
	}
	return 0;
}

// Type tags must come before all other modifiers in a chain: tag, const, int passes and const,
// tag, int is refused. A chain longer than MAX_RESOLVE_DEPTH is refused as well, which also
// catches cycles.
extern "C" int btf_check_type_tags(struct btf_verifier_env *env, struct btf *btf, int start_id)
{
	int n = (int)btf_nr_types(btf);
	int good_id = start_id - 1;

	for (int i = start_id; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, (u32)i);
		int chain_limit = MAX_RESOLVE_DEPTH;
		bool in_tags;
		u32 cur_id = (u32)i;

		if (!t)
			return -EINVAL;
		if (!btf_type_is_modifier(t))
			continue;
		cond_resched();

		in_tags = btf_type_is_type_tag(t);
		while (btf_type_is_modifier(t)) {
			if (!chain_limit--) {
				btf_verifier_log(env, "Max chain length or cycle detected");
				return -ELOOP;
			}
			if (btf_type_is_type_tag(t)) {
				if (!in_tags) {
					btf_verifier_log(env, "Type tags don't precede modifiers");
					return -EINVAL;
				}
			} else {
				in_tags = false;
			}
			// Chains that start at good_id or below were checked in earlier rounds, so the rest
			// need not be walked again. The tag test above has to run first, since a good chain
			// that begins with a tag is still wrong behind a const.
			if ((int)cur_id <= good_id)
				break;
			cur_id = t->type;
			t = btf_type_by_id(btf, cur_id);
			if (!t)
				return -EINVAL;
		}
		good_id = i;
	}
	return 0;
}

/* ---- the object ---- */

extern "C" void btf_free(struct btf *btf)
{
	// Null is allowed, so that btf_parse can use one exit for its failures. The arrays may be null
	// too when the parse stopped early.
	if (!btf)
		return;
	btf_free_kfunc_tabs(btf);
	kvfree(btf->types);
	kvfree(btf->resolved_sizes);
	kvfree(btf->resolved_ids);
	/* The kernel image's own blob lives in the image. */
	if (!btf->kernel_btf || btf->base_btf)
		kvfree(btf->data);
	kvfree(btf->base_id_map);
	kfree(btf);
}

static void btf_free_rcu(struct rcu_head *rcu) { btf_free(container_of(rcu, struct btf, rcu)); }

static void btf_free_id(struct btf *btf)
{
	Guard<spinlock_t, IrqSave> g(&btf_idr_lock);

	// An id of 0 means none was given, as for an object whose parse has just finished. Clearing it
	// makes a second call do nothing.
	if (btf->id) {
		idr_remove(&btf_idr, btf->id);
		btf->id = 0;
	}
}

extern "C" {

int btf_alloc_id(struct btf *btf)
{
	int id;

	// Memory is set aside here, where sleeping is possible, because the allocation below runs
	// under a spinlock and may not sleep.
	idr_preload(GFP_KERNEL);
	{
		Guard<spinlock_t, Bh> g(&btf_idr_lock);

		// Starts at 1 so that 0 can keep meaning no id. Cyclic allocation puts off the reuse of an
		// id that was just released.
		id = idr_alloc_cyclic(&btf_idr, btf, 1, INT_MAX, GFP_ATOMIC);
		if (id > 0)
			btf->id = (u32)id;
	}
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

void btf_get(struct btf *btf) { refcount_inc(&btf->refcnt); }

void btf_put(struct btf *btf)
{
	// The id goes first, so that no new lookup can find the object. The memory follows after a
	// grace period, for readers that found it earlier and still look at its reference count.
	if (btf && refcount_dec_and_test(&btf->refcnt)) {
		btf_free_id(btf);
		call_rcu(&btf->rcu, btf_free_rcu);
	}
}

} // extern "C"

void env_free(struct btf_verifier_env *env)
{
	kvfree(env->visit_states);
	kfree(env);
}

static int btf_finalize_log(struct bpf_verifier_log *log, bpfptr_t uattr, u32 uattr_size)
{
	u32 log_true_size;
	int err = bpf_vlog_finalize(log, &log_true_size);

	// A caller with a shorter attribute structure does not have this field; writing it regardless
	// would go past the end of the caller's memory.
	if (uattr_size >= offsetof(union bpf_attr, btf_log_true_size) + sizeof(u32) &&
	    copy_to_bpfptr_offset(uattr, offsetof(union bpf_attr, btf_log_true_size), &log_true_size,
				  sizeof(log_true_size)))
		err = -EFAULT;
	return err;
}

/* Every check of a base blob whose data and size are set. */
static int btf_check_blob(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	int err;

	err = btf_parse_hdr(env);
	if (err)
		return err;
	// The section offsets in the header are counted from here, the end of the header.
	btf->nohdr_data = (u8 *)btf->data + btf->hdr.hdr_len;
	// Strings come before types because the record checks read names. Resolution then needs all
	// the records, and the tag check looks types up by id, so the order of these passes is fixed.
	err = btf_parse_str_sec(env);
	if (err)
		return err;

	/* The records are read as words: the section must sit on a 4-byte
	 * boundary of the blob, which needs the header's length too. */
	if ((btf->hdr.hdr_len + btf->hdr.type_off) % 4) {
		btf_verifier_log(env, "Unaligned type_off");
		return -EINVAL;
	}
	if (!btf->base_btf && !btf->hdr.type_len) {
		btf_verifier_log(env, "No type found");
		return -EINVAL;
	}
	err = btf_check_all_metas(env);
	if (err)
		return err;
	err = btf_check_all_types(env);
	if (err)
		return err;
	return btf_check_type_tags(env, btf, 1);
}

/* A base the kernel owns (its image's, a module's distilled base): the
 * blob stays where it is. Resolution runs too, so that the size queries
 * work on it as on a loaded blob. */
struct btf *btf_parse_base(struct btf_verifier_env *env, const char *name, void *data, unsigned int data_size)
{
	struct btf *btf = (struct btf *)kzalloc(sizeof(*btf), GFP_KERNEL | __GFP_NOWARN);
	int err;

	if (!btf)
		return (struct btf *)ERR_PTR(-ENOMEM);
	// The environment stays with the caller, who frees it. The data does too: btf_free leaves it
	// alone for a kernel blob that has no base.
	env->btf = btf;
	btf->data = data;
	btf->data_size = data_size;
	btf->kernel_btf = true;
	snprintf(btf->name, sizeof(btf->name), "%s", name);

	err = btf_check_blob(env);
	if (err) {
		btf_free(btf);
		return (struct btf *)ERR_PTR(err);
	}
	// The caller owns this first reference and gives it up with btf_put.
	refcount_set(&btf->refcnt, 1);
	return btf;
}

struct btf *btf_parse(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	bpfptr_t btf_data = make_bpfptr(attr->btf, uattr.is_kernel);
	char __user *log_ubuf = (char __user *)(unsigned long)attr->btf_log_buf;
	struct btf_verifier_env *env;
	struct btf *btf = nullptr;
	int err, ret;

	if (attr->btf_size > BTF_MAX_SIZE)
		return (struct btf *)ERR_PTR(-E2BIG);

	env = (struct btf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL | __GFP_NOWARN);
	if (!env)
		return (struct btf *)ERR_PTR(-ENOMEM);
	err = bpf_vlog_init(&env->log, attr->btf_log_level, log_ubuf, attr->btf_log_size);
	// The log is not usable at this point, so the exit that would finalise it is skipped.
	if (err)
		goto errout_free;

	btf = (struct btf *)kzalloc(sizeof(*btf), GFP_KERNEL | __GFP_NOWARN);
	if (!btf) {
		err = -ENOMEM;
		goto errout;
	}
	env->btf = btf;
	// An empty blob still gets one byte, so a null pointer can only mean lack of memory.
	// btf_parse_hdr then refuses it for its size.
	btf->data = kvmalloc(attr->btf_size ? attr->btf_size : 1, GFP_KERNEL | __GFP_NOWARN);
	if (!btf->data) {
		err = -ENOMEM;
		goto errout;
	}
	btf->data_size = attr->btf_size;
	if (copy_from_bpfptr(btf->data, btf_data, attr->btf_size)) {
		err = -EFAULT;
		goto errout;
	}

	err = btf_check_blob(env);
	if (err)
		goto errout;

	// The log is finalised on success as well, and a failure to deliver it fails the load, even
	// though the blob itself passed.
	err = btf_finalize_log(&env->log, uattr, uattr_size);
	if (err)
		goto errout_free;

	env_free(env);
	refcount_set(&btf->refcnt, 1);
	return btf;

errout:
	// An error from the log replaces the one from the checks, so the caller learns that the text
	// it received is not complete.
	ret = btf_finalize_log(&env->log, uattr, uattr_size);
	if (ret)
		err = ret;
errout_free:
	env_free(env);
	btf_free(btf);
	return (struct btf *)ERR_PTR(err);
}

/* ---- queries ---- */

extern "C" {

// A linear search from id 1 up through the chain, so a match in the base wins over one in the
// split blob. Kind and name must both agree. The cheap kind test comes first and saves most of the
// string compares.
s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind)
{
	u32 total;

	if (!btf)
		return -ENOENT;
	total = btf_nr_types(btf);
	for (u32 i = 1; i < total; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		const char *tname;

		if (btf_kind(t) != kind)
			continue;
		tname = btf_name_by_offset(btf, t->name_off);
		if (tname && !strcmp(tname, name))
			return (s32)i;
	}
	return -ENOENT;
}

const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);

	// Ends because the load refused modifier chains that are too long or run in a circle; an id of
	// an unchecked blob has no such guarantee.
	while (btf_type_is_modifier(t)) {
		id = t->type;
		t = btf_type_by_id(btf, t->type);
	}
	if (res_id)
		*res_id = id;
	return t;
}

// Strips modifiers on both sides of the pointer: a const pointer to a const struct gives the
// struct. When the type is not a pointer, null is returned and res_id is left untouched.
const struct btf_type *btf_type_resolve_ptr(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_skip_modifiers(btf, id, nullptr);

	if (!btf_type_is_ptr(t))
		return nullptr;
	return btf_type_skip_modifiers(btf, t->type, res_id);
}

const struct btf_type *btf_type_resolve_func_ptr(const struct btf *btf, u32 id, u32 *res_id)
{
	// res_id is filled in for any pointer, even when its target is no prototype and null is
	// returned, so it counts only along with a result.
	const struct btf_type *ptype = btf_type_resolve_ptr(btf, id, res_id);

	if (ptype && btf_type_is_func_proto(ptype))
		return ptype;
	return nullptr;
}

// Offset and size are expected in bytes: a 32-bit integer at bit 64 matches offset 8 and size 4.
// Bitfields never match.
bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size)
{
	u32 id = m->type, int_data, nr_bits, bit_offset;
	const struct btf_type *t = btf_type_id_size(btf, &id, nullptr);

	if (!t || !btf_type_is_int(t))
		return false;
	int_data = btf_type_int(t);
	nr_bits = BTF_INT_BITS(int_data);
	if (btf_type_kflag(s)) {
		bit_offset = BTF_MEMBER_BIT_OFFSET(m->offset);
		return !BTF_MEMBER_BITFIELD_SIZE(m->offset) && DIV_ROUND_UP(bit_offset, 8) == expected_offset &&
		       DIV_ROUND_UP(nr_bits, 8) == expected_size;
	}
	bit_offset = m->offset;
	return !BTF_INT_OFFSET(int_data) && bit_offset % 8 == 0 && nr_bits % 8 == 0 &&
	       bit_offset / 8 == expected_offset && nr_bits / 8 == expected_size;
}

int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct bpf_btf_info __user *uinfo = (struct bpf_btf_info __user *)(unsigned long)attr->info.info;
	struct bpf_btf_info info;
	// Copies as much as the caller's structure and this one have in common, in both directions, so
	// either may be the longer.
	u32 info_copy = min_t(u32, attr->info.info_len, sizeof(info)), name_len;
	const char *name;
	int ret = 0;

	// Clearing first makes fields beyond the caller's length read as zero, that is, as not asked
	// for.
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, uinfo, info_copy))
		return -EFAULT;
	info.id = btf->id;
	if (copy_to_user((void __user *)(unsigned long)info.btf, btf->data, min(btf->data_size, info.btf_size)))
		return -EFAULT;
	// The full size is reported even when the buffer took only part of the blob, so that the
	// caller can come back with a larger one.
	info.btf_size = btf->data_size;
	info.kernel_btf = btf->kernel_btf;

	// Buffer and length must be given together or not at all. This also ensures that name_len - 1
	// below does not wrap.
	if (!info.name != !info.name_len)
		return -EINVAL;
	name = btf->name;
	name_len = (u32)strlen(name);
	if (info.name) {
		char __user *uname = (char __user *)(unsigned long)info.name;

		if (info.name_len >= name_len + 1) {
			if (copy_to_user(uname, name, name_len + 1))
				return -EFAULT;
		} else {
			// A short buffer gets what fits and a zero: for a 7-byte name and a length of 4, three
			// bytes and the zero. The call then returns -ENOSPC, but the structure with the full
			// name length is still written.
			char zero = '\0';

			if (copy_to_user(uname, name, info.name_len - 1) ||
			    copy_to_user(uname + info.name_len - 1, &zero, 1))
				return -EFAULT;
			ret = -ENOSPC;
		}
	}
	info.name_len = name_len;
	if (copy_to_user(uinfo, &info, info_copy) || put_user(info_copy, &uattr->info.info_len))
		return -EFAULT;
	return ret;
}

} // extern "C"

/* ---- function models ---- */

/* The size of a return or argument type after its modifiers, and its
 * flags: 0 for a type that cannot be passed. */
static u32 btf_func_model_size(const struct btf *btf, u32 type_id, u8 *flags, const struct btf_type **out)
{
	const struct btf_type *t = btf_type_by_id(btf, type_id);

	// The step limit ends the walk on any chain. A type that is still a modifier after it matches
	// no case below and gives 0.
	for (int i = 0; t && btf_type_is_modifier(t) && i < MAX_RESOLVE_DEPTH; i++)
		t = btf_type_by_id(btf, t->type);
	*out = t;
	*flags = 0;
	if (!t)
		return 0;
	if (btf_type_is_ptr(t))
		return 8;
	if (btf_type_is_int(t)) {
		// Marks values that need sign extension when they are widened to a register.
		if (BTF_INT_ENCODING(btf_type_int(t)) & BTF_INT_SIGNED)
			*flags = BTF_FMODEL_SIGNED_ARG;
		return t->size;
	}
	if (btf_type_is_struct(t)) {
		*flags = BTF_FMODEL_STRUCT_ARG;
		return t->size;
	}
	if (btf_type_is_enum(t))
		return t->size;
	return 0;
}

extern "C" int btf_distill_func_proto(struct bpf_verifier_log *log, struct btf *btf,
				      const struct btf_type *func_proto, const char *tname, struct btf_func_model *m)
{
	const struct btf_param *args;
	const struct btf_type *t;
	u32 nargs, size;
	u8 flags;

	if (!func_proto) {
		/* Without a prototype: five 8-byte arguments and result. */
		for (int i = 0; i < MAX_BPF_FUNC_REG_ARGS - 1; i++) {
			m->arg_size[i] = 8;
			m->arg_flags[i] = 0;
		}
		m->ret_size = 8;
		m->ret_flags = 0;
		m->nr_args = MAX_BPF_FUNC_REG_ARGS - 1;
		return 0;
	}
	args = btf_type_params(func_proto);
	nargs = btf_type_vlen(func_proto);
	if (nargs > MAX_BPF_FUNC_ARGS) {
		bpf_log(log, "The function %s has %d arguments. Too many.\n", tname, nargs);
		return -EINVAL;
	}
	if (!func_proto->type) {
		m->ret_size = 0;
		m->ret_flags = 0;
	} else {
		size = btf_func_model_size(btf, func_proto->type, &flags, &t);
		// Structs may be passed but not returned. The size is tested first because t may be null,
		// and then the size is 0.
		if (!size || btf_type_is_struct(t)) {
			bpf_log(log, "The function %s return type %s is unsupported.\n", tname,
				t ? btf_type_str(t) : "UNKNOWN");
			return -EINVAL;
		}
		m->ret_size = (u8)size;
		m->ret_flags = flags;
	}
	for (u32 i = 0; i < nargs; i++) {
		// Type 0 in last place means variable arguments, and anywhere else it is a void argument.
		// Both are refused, with different messages.
		if (!args[i].type) {
			if (i == nargs - 1)
				bpf_log(log, "The function %s with variable args is unsupported.\n", tname);
			else
				bpf_log(log, "The function %s has malformed void argument.\n", tname);
			return -EINVAL;
		}
		size = btf_func_model_size(btf, args[i].type, &flags, &t);
		// 16 bytes is the most one argument may take, which is two 8-byte registers.
		if (!size || size > 16) {
			bpf_log(log, "The function %s arg%d type %s is unsupported.\n", tname, i,
				t ? btf_type_str(t) : "UNKNOWN");
			return -EINVAL;
		}
		m->arg_size[i] = (u8)size;
		m->arg_flags[i] = flags;
	}
	m->nr_args = (u8)nargs;
	return 0;
}

/* Function fn1 of btf1 and fn2 of btf2 take and give the same things. */
static int btf_check_func_type_match(struct bpf_verifier_log *log, struct btf *btf1, const struct btf_type *t1,
				     struct btf *btf2, const struct btf_type *t2)
{
	const char *fn1 = btf_name_by_offset(btf1, t1->name_off), *fn2 = btf_name_by_offset(btf2, t2->name_off);
	const struct btf_param *args1, *args2;
	u16 nargs;

	// For a function this field is the linkage, not a count. Only global functions are compared.
	if (btf_type_vlen(t1) != BTF_FUNC_GLOBAL) {
		bpf_log(log, "%s() is not a global function\n", fn1);
		return -EINVAL;
	}
	if (btf_type_vlen(t2) != BTF_FUNC_GLOBAL) {
		bpf_log(log, "%s() is not a global function\n", fn2);
		return -EINVAL;
	}
	// From here on t1 and t2 are the prototypes and no longer the functions; the names were saved
	// above for the messages.
	t1 = btf_type_by_id(btf1, t1->type);
	t2 = btf_type_by_id(btf2, t2->type);
	if (!t1 || !btf_type_is_func_proto(t1) || !t2 || !btf_type_is_func_proto(t2))
		return -EFAULT;
	if (btf_type_vlen(t1) != btf_type_vlen(t2)) {
		bpf_log(log, "%s() has %d args while %s() has %d args\n", fn1, btf_type_vlen(t1), fn2, btf_type_vlen(t2));
		return -EINVAL;
	}
	args1 = btf_type_params(t1);
	args2 = btf_type_params(t2);
	nargs = btf_type_vlen(t1);
	t1 = btf_type_skip_modifiers(btf1, t1->type, nullptr);
	t2 = btf_type_skip_modifiers(btf2, t2->type, nullptr);
	// The info word compares kind, vlen and kind flag in one go. Names do not enter into it.
	if (!t1 || !t2 || t1->info != t2->info) {
		bpf_log(log, "Return type %s of %s() doesn't match type %s of %s()\n", t1 ? btf_type_str(t1) : "?", fn1,
			t2 ? btf_type_str(t2) : "?", fn2);
		return -EINVAL;
	}
	for (u16 i = 0; i < nargs; i++) {
		const struct btf_type *a1 = btf_type_skip_modifiers(btf1, args1[i].type, nullptr);
		const struct btf_type *a2 = btf_type_skip_modifiers(btf2, args2[i].type, nullptr);
		const char *s1, *s2;

		if (!a1 || !a2 || a1->info != a2->info) {
			bpf_log(log, "arg%d in %s() is %s while %s() has %s\n", i, fn1, a1 ? btf_type_str(a1) : "?", fn2,
				a2 ? btf_type_str(a2) : "?");
			return -EINVAL;
		}
		// Info does not cover the size, so an int of 4 bytes and one of 8 are told apart only
		// here.
		if (btf_type_has_size(a1) && a1->size != a2->size) {
			bpf_log(log, "arg%d in %s() has size %d while %s() has %d\n", i, fn1, a1->size, fn2, a2->size);
			return -EINVAL;
		}
		// Integers and enums are settled by kind and size, whatever they are called.
		if (btf_type_is_int(a1) || btf_type_is_enum(a1))
			continue;
		if (!btf_type_is_ptr(a1)) {
			bpf_log(log, "arg%d in %s() has unrecognized type\n", i, fn1);
			return -EINVAL;
		}
		/* Pointers: to structs or unions of one name. */
		a1 = btf_type_skip_modifiers(btf1, a1->type, nullptr);
		a2 = btf_type_skip_modifiers(btf2, a2->type, nullptr);
		if (!a1 || !btf_type_is_struct(a1)) {
			bpf_log(log, "arg%d in %s() is not a pointer to context\n", i, fn1);
			return -EINVAL;
		}
		if (!a2 || !btf_type_is_struct(a2)) {
			bpf_log(log, "arg%d in %s() is not a pointer to context\n", i, fn2);
			return -EINVAL;
		}
		s1 = btf_name_by_offset(btf1, a1->name_off);
		s2 = btf_name_by_offset(btf2, a2->name_off);
		// The two structs come from different blobs, where ids cannot be compared, so the name
		// decides. Their members are not looked at.
		if (strcmp(s1, s2)) {
			bpf_log(log, "arg%d %s(struct %s *) doesn't match %s(struct %s *)\n", i, fn1, s1, fn2, s2);
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int btf_check_type_match(struct bpf_verifier_log *log, const struct bpf_prog *prog, struct btf *btf2,
				    const struct btf_type *t2)
{
	struct btf *btf1 = prog->aux->btf;
	const struct btf_type *t1;
	u32 btf_id;

	if (!prog->aux->func_info) {
		bpf_log(log, "Program extension requires BTF\n");
		return -EINVAL;
	}
	// Entry 0 describes the program's main function, the one compared with the target.
	btf_id = prog->aux->func_info[0].type_id;
	t1 = btf_id ? btf_type_by_id(btf1, btf_id) : nullptr;
	if (!t1 || !btf_type_is_func(t1))
		return -EFAULT;
	return btf_check_func_type_match(log, btf1, t1, btf2, t2);
}

