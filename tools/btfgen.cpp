// Generates the image's type blob (BTF) from its DWARF debugging
// information, read with Debian's libdw:
//
//   btfgen IMAGE OUT.btf
//
// Every named struct, union, class, enumeration and typedef at file or
// namespace scope, and every function with C linkage that has code, is
// described, with what they refer to. Each compilation unit repeats the
// types of the headers it includes, so types are merged: a named type by
// its name, size and place of declaration, the others by their structure.
// A declaration without a definition in its unit takes the one definition
// of that name elsewhere, or stays a forward declaration.
//
// C++ has what the format lacks: references become pointers, names that
// are not identifiers (templates, operators) are left out (types stay
// anonymous, typedefs are looked through), member functions and static
// members are not members. The records are finally numbered so that what
// a record embeds comes before it, which keeps the kernel's resolution of
// each record shallow.
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <uapi/korvu/btf.h>

namespace {

using u32 = uint32_t;

// Packs a record's second word: the kind from bit 24, the entry count in the low bits and the flag
// in bit 31. Kind 4 with three entries and the flag set gives 0x84000003.
constexpr u32 info(u32 kind, u32 vlen = 0, bool kflag = false) { return kind << 24 | vlen | (u32)kflag << 31; }

// Null and the empty string both fail the test of the first character, so callers pass the result
// of dwarf_diename straight in. A digit is accepted anywhere but first, and more than 511 bytes
// are refused.
bool valid_identifier(const char *s)
{
	auto letter = [](unsigned char c) {
		return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xd6) ||
		       (c >= 0xd8 && c <= 0xf6) || c >= 0xf8 || c == '_' || c == '.';
	};
	size_t n = 0;

	if (!s || !letter((unsigned char)s[0]))
		return false;
	for (; s[n]; n++)
		if (!letter((unsigned char)s[n]) && !(s[n] >= '0' && s[n] <= '9'))
			return false;
	return n <= 511;
}

// One type record as it will be written: words[0] is the name's string offset, words[1] comes from
// info(), words[2] is a size or a type id, and what follows depends on the kind.
struct Record {
	std::vector<u32> words;
	// Kept beside the words because a reserved record has none yet, and has_size() must still be
	// able to answer for it.
	u32 kind;
};

class Generator {
public:
	explicit Generator(Dwarf *dw) : dw_(dw) {}

	void collect_definitions();
	void emit_all();
	std::vector<unsigned char> blob();

private:
	Dwarf *dw_;
	std::vector<Record> recs_; // index = id - 1
	// The leading NUL makes offset 0 the empty name, which is how a record or member says that it
	// is anonymous.
	std::string strs_ = std::string(1, '\0');
	std::unordered_map<std::string, u32> str_memo_;
	// Type id by DIE offset. It saves repeated work within a unit and also ends the recursion when
	// a struct refers back to itself.
	std::unordered_map<Dwarf_Off, u32> die_memo_;
	// Type id by a textual key, which merges equal types across units. The letter in each key
	// keeps the sorts of record apart, so whatever must distinguish two records of one sort has to
	// be part of the key.
	std::unordered_map<std::string, u32> key_memo_;
	std::unordered_map<std::string, u32> func_memo_;
	// Named aggregates: the one defining DIE of each name, or ~0 when
	// different definitions share it.
	std::unordered_map<std::string, Dwarf_Off> defs_;
	// The decl_key() of the first definition seen for each name. Comparing against it tells a
	// header repeated in another unit from a truly different type.
	std::unordered_map<std::string, std::string> def_keys_;
	u32 index_type_ = 0;

	// Returns the offset of s in the string table, appending it once. In a fresh table "a" lands
	// at 1 and the next new string at 3, after the terminator. Null and empty give 0.
	u32 str(const char *s)
	{
		if (!s || !*s)
			return 0;
		auto it = str_memo_.find(s);
		if (it != str_memo_.end())
			return it->second;
		u32 off = (u32)strs_.size();
		strs_ += s;
		strs_ += '\0';
		str_memo_.emplace(s, off);
		return off;
	}
	// The id is the size after the push, so the first record is 1 and 0 stays free to mean void or
	// no type.
	u32 add(u32 kind, std::vector<u32> words)
	{
		recs_.push_back({std::move(words), kind});
		return (u32)recs_.size();
	}
	// Hands out an id before the contents are known, so that members can refer to the enclosing
	// type. The caller must fill in the words later.
	u32 reserve(u32 kind)
	{
		recs_.push_back({{}, kind});
		return (u32)recs_.size();
	}
	// Structural merging of anonymous records.
	u32 add_keyed(const std::string &key, u32 kind, std::vector<u32> words)
	{
		auto it = key_memo_.find(key);
		// On a hit the words passed in are dropped and the earlier record stands, even if they
		// differ in something the key leaves out.
		if (it != key_memo_.end())
			return it->second;
		u32 id = add(kind, std::move(words));
		key_memo_.emplace(key, id);
		return id;
	}
	// The pointer goes into recs_ and dies with the next add() or reserve(), so it must not be
	// held across a call that emits types.
	const Record *rec(u32 id) const { return id ? &recs_[id - 1] : nullptr; }
	bool has_size(u32 id) const;

	u32 type_of(Dwarf_Die *die);
	u32 emit(Dwarf_Die *die);
	u32 emit_base(Dwarf_Die *die);
	u32 emit_aggregate(Dwarf_Die *die, u32 kind);
	u32 emit_enum(Dwarf_Die *die);
	u32 emit_array(Dwarf_Die *die);
	u32 emit_proto(Dwarf_Die *die, bool from_function);
	void emit_function(Dwarf_Die *die);
	u32 array_index();
	// Stands in for array elements that have no size. The key lacks the separators emit_base()
	// writes, so this record is not merged with a char read from the image.
	u32 emit_base_char() { return add_keyed("Ichar", BTF_KIND_INT, {str("char"), info(BTF_KIND_INT), 1, BTF_INT_CHAR << 24 | 8}); }
	// Stands in for parameters whose type has no size.
	u32 emit_base_long()
	{
		return add_keyed("Ilong", BTF_KIND_INT, {str("long"), info(BTF_KIND_INT), 8, BTF_INT_SIGNED << 24 | 64});
	}
	std::vector<u32 *> refs(Record &r);
	std::string decl_key(Dwarf_Die *die, const char *tag);
	void walk_scope(Dwarf_Die *scope, bool collect);
	void renumber();
};

std::string Generator::decl_key(Dwarf_Die *die, const char *tag)
{
	Dwarf_Word size = 0;
	int line = 0, col = 0;
	const char *file = dwarf_decl_file(die);
	const char *name = dwarf_diename(die);
	Dwarf_Attribute a;

	if (dwarf_attr_integrate(die, DW_AT_byte_size, &a))
		dwarf_formudata(&a, &size);
	dwarf_decl_line(die, &line);
	dwarf_decl_column(die, &col);
	return std::string(tag) + "|" + (name ? name : "") + "|" + std::to_string(size) + "|" + (file ? file : "") +
	       ":" + std::to_string(line) + ":" + std::to_string(col);
}

// Decides whether a type may be a member, element, parameter or return value. Typedefs and
// qualifiers are followed to what they name; void, forward declarations and functions fail. A
// struct still being filled in passes by its kind alone.
bool Generator::has_size(u32 id) const
{
	// The bound ends the walk even if a chain of typedefs and qualifiers should lead back to
	// itself.
	for (int depth = 0; id && depth < 64; depth++) {
		const Record *r = rec(id);

		switch (r->kind) {
		case BTF_KIND_INT:
		case BTF_KIND_PTR:
		case BTF_KIND_ARRAY:
		case BTF_KIND_STRUCT:
		case BTF_KIND_UNION:
		case BTF_KIND_ENUM:
		case BTF_KIND_ENUM64:
		case BTF_KIND_FLOAT:
			return true;
		case BTF_KIND_TYPEDEF:
		case BTF_KIND_CONST:
		case BTF_KIND_VOLATILE:
		case BTF_KIND_RESTRICT:
			if (r->words.size() < 3)
				return false;
			id = r->words[2];
			break;
		default:
			return false;
		}
	}
	return false;
}

// The format wants an index type for each array; one shared 4-byte unsigned integer is made when
// the first array needs it.
u32 Generator::array_index()
{
	if (!index_type_)
		index_type_ = add(BTF_KIND_INT, {str("__ARRAY_SIZE_TYPE__"), info(BTF_KIND_INT), 4, 32});
	return index_type_;
}

u32 Generator::type_of(Dwarf_Die *die)
{
	Dwarf_Attribute a;
	Dwarf_Die t;

	// DWARF expresses void by leaving the type attribute out, so a missing type is id 0 and not an
	// error.
	if (!dwarf_attr_integrate(die, DW_AT_type, &a) || !dwarf_formref_die(&a, &t))
		return 0;
	return emit(&t);
}

// Turns one DIE into a type id, recursing through type_of() into what it refers to. For struct
// node { node *next; } the struct reserves id 1, the pointer asks for its target, finds 1 in
// die_memo_ and becomes id 2.
u32 Generator::emit(Dwarf_Die *die)
{
	Dwarf_Off off = dwarf_dieoffset(die);
	auto it = die_memo_.find(off);
	if (it != die_memo_.end())
		return it->second;

	u32 id = 0, target;
	switch (dwarf_tag(die)) {
	case DW_TAG_base_type:
		id = emit_base(die);
		break;
	case DW_TAG_pointer_type:
	case DW_TAG_reference_type:
	case DW_TAG_rvalue_reference_type:
	// An unspecified type, such as that of nullptr, is described as a pointer to void.
	case DW_TAG_unspecified_type:
		target = dwarf_tag(die) == DW_TAG_unspecified_type ? 0 : type_of(die);
		id = add_keyed("P" + std::to_string(target), BTF_KIND_PTR, {0, info(BTF_KIND_PTR), target});
		break;
	case DW_TAG_ptr_to_member_type: {
		Dwarf_Attribute a;
		Dwarf_Word size = 8;

		if (dwarf_attr(die, DW_AT_byte_size, &a))
			dwarf_formudata(&a, &size);
		// A pointer to member is described as a plain integer of its size. The cap of 16 bytes
		// keeps the width within 128 bits.
		size = size > 16 ? 16 : size;
		id = add_keyed("M" + std::to_string(size), BTF_KIND_INT, {0, info(BTF_KIND_INT), (u32)size, (u32)size * 8});
		break;
	}
	case DW_TAG_const_type:
	case DW_TAG_volatile_type:
	case DW_TAG_restrict_type: {
		u32 kind = dwarf_tag(die) == DW_TAG_const_type	  ? BTF_KIND_CONST
			   : dwarf_tag(die) == DW_TAG_volatile_type ? BTF_KIND_VOLATILE
								    : BTF_KIND_RESTRICT;

		target = type_of(die);
		id = add_keyed(std::to_string(kind) + "Q" + std::to_string(target), kind, {0, info(kind), target});
		break;
	}
	// No record is made for the atomic qualifier; the type beneath it is used directly.
	case DW_TAG_atomic_type:
		id = type_of(die);
		break;
	case DW_TAG_typedef: {
		const char *name = dwarf_diename(die);

		target = type_of(die);
		if (!valid_identifier(name)) {
			id = target;
			break;
		}
		// The target is part of the key because one typedef declaration can lead to different
		// types in different units.
		std::string key = decl_key(die, "T") + ">" + std::to_string(target);
		id = add_keyed(key, BTF_KIND_TYPEDEF, {str(name), info(BTF_KIND_TYPEDEF), target});
		break;
	}
	case DW_TAG_structure_type:
	case DW_TAG_class_type:
		id = emit_aggregate(die, BTF_KIND_STRUCT);
		break;
	case DW_TAG_union_type:
		id = emit_aggregate(die, BTF_KIND_UNION);
		break;
	case DW_TAG_enumeration_type:
		id = emit_enum(die);
		break;
	case DW_TAG_array_type:
		id = emit_array(die);
		break;
	case DW_TAG_subroutine_type:
		id = emit_proto(die, false);
		break;
	default:
		id = 0;
		break;
	}
	die_memo_[off] = id;
	return id;
}

u32 Generator::emit_base(Dwarf_Die *die)
{
	Dwarf_Attribute a;
	Dwarf_Word size = 0, enc = 0;
	const char *name = dwarf_diename(die);

	if (dwarf_attr(die, DW_AT_byte_size, &a))
		dwarf_formudata(&a, &size);
	if (dwarf_attr(die, DW_AT_encoding, &a))
		dwarf_formudata(&a, &enc);
	// Only these widths can be a float record; a float of another size falls through and is
	// described as an integer.
	if (enc == DW_ATE_float && (size == 2 || size == 4 || size == 8 || size == 12 || size == 16))
		return add_keyed(std::string("L") + (name ? name : "") + "|" + std::to_string(size), BTF_KIND_FLOAT,
				 {str(name), info(BTF_KIND_FLOAT), (u32)size});

	u32 encoding = 0;
	if (enc == DW_ATE_signed || enc == DW_ATE_signed_char)
		encoding = BTF_INT_SIGNED;
	// For one-byte characters the char encoding replaces the signed one; a wider character type
	// keeps what was set above.
	if (enc == DW_ATE_signed_char || enc == DW_ATE_unsigned_char)
		encoding = size == 1 ? BTF_INT_CHAR : encoding;
	if (enc == DW_ATE_boolean)
		encoding = BTF_INT_BOOL;
	// A size an integer record cannot hold becomes 1, before the key is built, so that such types
	// merge by the size written. The width is capped separately: 32 bytes would be 256 bits and is
	// written as 128.
	if (size == 0 || size > 32)
		size = 1;
	u32 bits = size * 8 > 128 ? 128 : (u32)size * 8;
	return add_keyed(std::string("I") + (name ? name : "") + "|" + std::to_string(size) + "|" + std::to_string(encoding),
			 BTF_KIND_INT, {str(name), info(BTF_KIND_INT), (u32)size, encoding << 24 | bits});
}

u32 Generator::emit_aggregate(Dwarf_Die *die, u32 kind)
{
	const char *name = dwarf_diename(die);
	bool named = valid_identifier(name);
	Dwarf_Die def;

	// The lookup uses the raw name, not only valid identifiers, so a declared template instance
	// can also find its definition. The entries in defs_ are never declarations, so the nested
	// emit() does not come back here.
	if (dwarf_hasattr(die, DW_AT_declaration)) {
		// Complete it from the single definition of that name, if any.
		auto it = name ? defs_.find(name) : defs_.end();
		if (it != defs_.end() && it->second != ~(Dwarf_Off)0 && dwarf_offdie(dw_, it->second, &def))
			return emit(&def);
		// A forward record needs a name; without a usable one an empty struct of size 0 takes its
		// place.
		if (!named)
			return add_keyed("E", BTF_KIND_STRUCT, {0, info(BTF_KIND_STRUCT), 0});
		return add_keyed(std::string("W") + name + (kind == BTF_KIND_UNION ? "|u" : "|s"), BTF_KIND_FWD,
				 {str(name), info(BTF_KIND_FWD, 0, kind == BTF_KIND_UNION), 0});
	}

	std::string key = decl_key(die, kind == BTF_KIND_UNION ? "U" : "S");
	auto it = key_memo_.find(key);
	if (it != key_memo_.end())
		return it->second;
	// Both memos must know the id before any member is visited; otherwise a struct holding a
	// pointer to itself would recurse without end.
	u32 id = reserve(kind);
	key_memo_.emplace(key, id);
	die_memo_[dwarf_dieoffset(die)] = id;

	Dwarf_Attribute a;
	Dwarf_Word size = 0;
	if (dwarf_attr(die, DW_AT_byte_size, &a))
		dwarf_formudata(&a, &size);

	struct Member {
		u32 name, type, bit_off, bits;
	};
	// Members are gathered first because the layout of every offset word depends on whether any of
	// them is a bit-field, known only after the last.
	std::vector<Member> members;
	bool kflag = false;
	Dwarf_Die child;
	if (dwarf_child(die, &child) == 0) {
		do {
			int tag = dwarf_tag(&child);
			Dwarf_Word loc = 0, bit_size = 0;

			// Base classes are kept and become unnamed members at their offset. A continue in this
			// loop still moves on, since the sibling step is in the loop condition.
			if (tag != DW_TAG_member && tag != DW_TAG_inheritance)
				continue;
			if (dwarf_hasattr(&child, DW_AT_external) || dwarf_hasattr(&child, DW_AT_declaration))
				continue;
			if (dwarf_attr(&child, DW_AT_data_bit_offset, &a)) {
				if (dwarf_formudata(&a, &loc))
					continue;
			} else if (dwarf_attr(&child, DW_AT_data_member_location, &a)) {
				if (dwarf_formudata(&a, &loc))
					continue; // a location expression: a virtual base
				// The member location counts bytes, while the bit offset read above is already in
				// bits.
				loc *= 8;
			} else if (kind != BTF_KIND_UNION) {
				// A union member may lack a location, as it starts at 0; in a struct nothing could
				// be said about where it lies.
				continue;
			}
			if (dwarf_attr(&child, DW_AT_bit_size, &a))
				dwarf_formudata(&a, &bit_size);
			const char *mname = tag == DW_TAG_member ? dwarf_diename(&child) : nullptr;
			u32 type = type_of(&child);
			if (!has_size(type))
				continue;
			members.push_back({valid_identifier(mname) ? str(mname) : 0, type, (u32)loc, (u32)bit_size});
			kflag |= bit_size != 0;
		} while (dwarf_siblingof(&child, &child) == 0);
	}

	std::vector<u32> words = {named ? str(name) : 0, 0, (u32)size};
	u32 last = 0, vlen = 0;
	for (const Member &m : members) {
		u32 off = kind == BTF_KIND_UNION ? 0 : m.bit_off;

		// Keeps offsets from going backwards and members from starting past the end. In an 8-byte
		// struct, offset 64 passes, as for a flexible array at the end ((64 + 7) / 8 is 8), while
		// 65 gives 9 and is dropped.
		if (off < last || (off + 7) / 8 > size || vlen == BTF_MAX_VLEN)
			continue;
		// With the flag set, one word holds the bit size in the top 8 bits and the offset in the
		// lower 24: 3 bits at offset 5 become 0x03000005. What does not fit is left out.
		if (kflag && (off > 0xffffff || m.bits > 0xff))
			continue;
		words.insert(words.end(), {m.name, m.type, kflag ? (m.bits << 24 | off) : off});
		last = off;
		vlen++;
	}
	words[1] = info(kind, vlen, kflag);
	// Indexes recs_ afresh: emitting the members may have grown the vector and moved its records.
	recs_[id - 1].words = std::move(words);
	return id;
}

u32 Generator::emit_enum(Dwarf_Die *die)
{
	const char *name = dwarf_diename(die);
	Dwarf_Attribute a;
	Dwarf_Word size = 4;
	bool is_signed = false, wide = false;
	Dwarf_Die child, base;

	// An enumeration declared without a size cannot be laid out and becomes the same empty struct
	// as an unnamed declaration. One that states its size goes on and simply has no values.
	if (dwarf_hasattr(die, DW_AT_declaration) && !dwarf_hasattr(die, DW_AT_byte_size))
		return add_keyed("E", BTF_KIND_STRUCT, {0, info(BTF_KIND_STRUCT), 0});
	if (dwarf_attr(die, DW_AT_byte_size, &a))
		dwarf_formudata(&a, &size);
	// The underlying type, seen through typedefs and const, decides how the values are read.
	// Without one they are taken as unsigned.
	if (dwarf_attr_integrate(die, DW_AT_type, &a) && dwarf_formref_die(&a, &base)) {
		Dwarf_Word enc = 0;

		while (dwarf_tag(&base) == DW_TAG_typedef || dwarf_tag(&base) == DW_TAG_const_type) {
			if (!dwarf_attr_integrate(&base, DW_AT_type, &a) || !dwarf_formref_die(&a, &base))
				break;
		}
		if (dwarf_attr(&base, DW_AT_encoding, &a) && !dwarf_formudata(&a, &enc))
			is_signed = enc == DW_ATE_signed || enc == DW_ATE_signed_char;
	}

	std::vector<std::pair<u32, int64_t>> values;
	if (dwarf_child(die, &child) == 0) {
		do {
			Dwarf_Sword sv = 0;
			Dwarf_Word uv = 0;
			int64_t v;

			if (dwarf_tag(&child) != DW_TAG_enumerator || !dwarf_attr(&child, DW_AT_const_value, &a))
				continue;
			if (is_signed) {
				dwarf_formsdata(&a, &sv);
				v = sv;
			} else {
				dwarf_formudata(&a, &uv);
				v = (int64_t)uv;
			}
			const char *ename = dwarf_diename(&child);
			if (!valid_identifier(ename) || values.size() == BTF_MAX_VLEN)
				continue;
			values.push_back({str(ename), v});
			// A single value outside 32 bits moves the whole enumeration to the 64-bit kind, whose
			// entries take three words: 0x100000002 is stored as name, 2, 1.
			if (is_signed ? (v < INT32_MIN || v > INT32_MAX) : ((uint64_t)v > UINT32_MAX))
				wide = true;
		} while (dwarf_siblingof(&child, &child) == 0);
	}
	if (size != 1 && size != 2 && size != 4 && size != 8)
		size = 4;

	u32 kind = wide ? BTF_KIND_ENUM64 : BTF_KIND_ENUM;
	std::vector<u32> words = {valid_identifier(name) ? str(name) : 0, info(kind, (u32)values.size(), is_signed),
				  (u32)size};
	for (auto &v : values) {
		words.push_back(v.first);
		words.push_back((u32)v.second);
		if (wide)
			words.push_back((u32)((uint64_t)v.second >> 32));
	}
	std::string key = decl_key(die, "N");
	return add_keyed(key, kind, std::move(words));
}

u32 Generator::emit_array(Dwarf_Die *die)
{
	u32 elem = type_of(die);
	std::vector<uint64_t> dims;
	Dwarf_Die child;
	Dwarf_Attribute a;

	if (dwarf_child(die, &child) == 0) {
		do {
			// Stays 0 when no bound is given, as for a flexible array.
			Dwarf_Word n = 0;

			if (dwarf_tag(&child) != DW_TAG_subrange_type)
				continue;
			if (dwarf_attr(&child, DW_AT_count, &a)) {
				dwarf_formudata(&a, &n);
			} else if (dwarf_attr(&child, DW_AT_upper_bound, &a)) {
				Dwarf_Word ub = 0;

				if (dwarf_formudata(&a, &ub) == 0)
					n = ub + 1;
			}
			dims.push_back(n);
		} while (dwarf_siblingof(&child, &child) == 0);
	}
	if (dims.empty())
		dims.push_back(0);
	// An element without a size would make the array's own size undefined, so char is used.
	if (!has_size(elem))
		elem = emit_base_char();
	// The last dimension is the innermost array.
	u32 id = elem;
	// For int a[2][3] the dimensions are {2, 3}: the array of 3 ints is made first, then the array
	// of 2 of those, whose id is returned.
	for (size_t i = dims.size(); i-- > 0;) {
		// The count field has 32 bits; a larger count is written as 0 rather than cut short.
		u32 n = dims[i] > 0xffffffffu ? 0 : (u32)dims[i];
		u32 index = array_index();

		id = add_keyed("A" + std::to_string(id) + "," + std::to_string(n), BTF_KIND_ARRAY,
			       {0, info(BTF_KIND_ARRAY), 0, id, index, n});
	}
	return id;
}

u32 Generator::emit_proto(Dwarf_Die *die, bool from_function)
{
	u32 ret = type_of(die);
	std::vector<u32> params, names;
	bool vararg = false;
	Dwarf_Die child;

	if (ret && !has_size(ret))
		ret = 0;
	if (dwarf_child(die, &child) == 0) {
		do {
			int tag = dwarf_tag(&child);

			if (tag == DW_TAG_unspecified_parameters) {
				vararg = true;
			} else if (tag == DW_TAG_formal_parameter) {
				// Names are read for real functions only. Function types get none, so pointers to
				// functions with equal signatures share one prototype.
				const char *pname = from_function ? dwarf_diename(&child) : nullptr;
				u32 type = type_of(&child);

				if (!has_size(type))
					type = emit_base_long();
				params.push_back(type);
				// A function's parameters are all named; an unnamed one
				// is called by its place.
				if (from_function && !valid_identifier(pname))
					names.push_back(str(("arg" + std::to_string(params.size())).c_str()));
				else
					names.push_back(valid_identifier(pname) ? str(pname) : 0);
			}
		} while (dwarf_siblingof(&child, &child) == 0);
	}
	std::string key = "F" + std::to_string(ret) + "(";
	std::vector<u32> words = {0, 0, ret};
	for (size_t i = 0; i < params.size(); i++) {
		// The name offsets belong to the key: two functions with the same types but different
		// parameter names need separate prototypes.
		key += std::to_string(params[i]) + ":" + std::to_string(names[i]) + ",";
		words.insert(words.end(), {names[i], params[i]});
	}
	if (vararg) {
		key += "...";
		// A variadic tail is one more parameter with name 0 and type 0, counted in the length
		// below.
		words.insert(words.end(), {0, 0});
	}
	words[1] = info(BTF_KIND_FUNC_PROTO, (u32)(params.size() + vararg));
	return add_keyed(key, BTF_KIND_FUNC_PROTO, std::move(words));
}

void Generator::emit_function(Dwarf_Die *die)
{
	Dwarf_Attribute a;
	const char *name = dwarf_diename(die);

	// Declarations and abstract inline instances have no address and are skipped.
	if (!dwarf_hasattr(die, DW_AT_low_pc) && !dwarf_hasattr(die, DW_AT_ranges))
		return;
	// Functions with C linkage carry no mangled name.
	if (dwarf_attr_integrate(die, DW_AT_linkage_name, &a) || !valid_identifier(name))
		return;
	// The first function of a name wins, so static functions of the same name in later units are
	// not described.
	if (func_memo_.count(name))
		return;
	u32 proto = emit_proto(die, true);
	bool global = dwarf_attr_integrate(die, DW_AT_external, &a) != nullptr;
	// For a function record the count field of info() carries the linkage instead.
	func_memo_[name] = add(BTF_KIND_FUNC, {str(name), info(BTF_KIND_FUNC, global ? BTF_FUNC_GLOBAL : BTF_FUNC_STATIC), proto});
}

// Serves both passes: with collect set it only fills defs_ and def_keys_, otherwise it emits.
// Nested scopes are entered either way, which reaches types declared inside classes.
void Generator::walk_scope(Dwarf_Die *scope, bool collect)
{
	Dwarf_Die child;

	if (dwarf_child(scope, &child) != 0)
		return;
	do {
		int tag = dwarf_tag(&child);

		switch (tag) {
		case DW_TAG_namespace:
			walk_scope(&child, collect);
			break;
		case DW_TAG_structure_type:
		case DW_TAG_class_type:
		case DW_TAG_union_type:
			if (collect && !dwarf_hasattr(&child, DW_AT_declaration) && dwarf_diename(&child)) {
				std::string key = decl_key(&child, tag == DW_TAG_union_type ? "U" : "S");
				const char *name = dwarf_diename(&child);
				auto it = def_keys_.find(name);

				if (it == def_keys_.end()) {
					def_keys_.emplace(name, key);
					defs_.emplace(name, dwarf_dieoffset(&child));
				} else if (it->second != key) {
					// The mark is lasting: def_keys_ keeps the first key, and a later definition
					// that matches it does not restore the offset.
					defs_[name] = ~(Dwarf_Off)0;
				}
			}
			// Bare declarations are not emitted for their own sake, only when some type refers to
			// them.
			if (!collect && dwarf_diename(&child) && !dwarf_hasattr(&child, DW_AT_declaration))
				emit(&child);
			walk_scope(&child, collect);
			break;
		case DW_TAG_enumeration_type:
		case DW_TAG_typedef:
			if (!collect && dwarf_diename(&child))
				emit(&child);
			break;
		case DW_TAG_subprogram:
			if (!collect)
				emit_function(&child);
			break;
		default:
			break;
		}
	} while (dwarf_siblingof(&child, &child) == 0);
}

// Has to finish for all units before emit_all(), since a declaration may precede its definition
// and emit() remembers whatever answer it first gave.
void Generator::collect_definitions()
{
	Dwarf_Off off = 0, next;
	size_t hsize;

	while (dwarf_nextcu(dw_, off, &next, &hsize, nullptr, nullptr, nullptr) == 0) {
		Dwarf_Die cu;

		// The unit's root DIE follows its header, hence the offset plus the header size.
		if (dwarf_offdie(dw_, off + hsize, &cu))
			walk_scope(&cu, true);
		off = next;
	}
}

// A unit built with line tables only describes its functions without
// their types: it names no base type at all, and is left out rather than
// read as functions without parameters.
static bool unit_has_types(Dwarf_Die *cu)
{
	Dwarf_Die child;

	if (dwarf_child(cu, &child) != 0)
		return false;
	do {
		if (dwarf_tag(&child) == DW_TAG_base_type)
			return true;
	} while (dwarf_siblingof(&child, &child) == 0);
	return false;
}

void Generator::emit_all()
{
	Dwarf_Off off = 0, next;
	size_t hsize;

	while (dwarf_nextcu(dw_, off, &next, &hsize, nullptr, nullptr, nullptr) == 0) {
		Dwarf_Die cu;

		if (dwarf_offdie(dw_, off + hsize, &cu) && unit_has_types(&cu))
			walk_scope(&cu, false);
		off = next;
	}
	// Must come last: the memos and index_type_ still hold the old ids, so nothing may be emitted
	// afterwards.
	renumber();
}

// The type ids a record names, in place.
std::vector<u32 *> Generator::refs(Record &r)
{
	std::vector<u32 *> out;
	std::vector<u32> &w = r.words;

	switch (r.kind) {
	case BTF_KIND_PTR:
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_CONST:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_FUNC:
		out.push_back(&w[2]);
		break;
	case BTF_KIND_ARRAY:
		out.push_back(&w[3]);
		out.push_back(&w[4]);
		break;
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		// Members are triples of name, type and offset starting at word 3; the type is the middle
		// one.
		for (size_t i = 3; i + 2 < w.size() + 0 && i + 1 < w.size(); i += 3)
			out.push_back(&w[i + 1]);
		break;
	case BTF_KIND_FUNC_PROTO:
		out.push_back(&w[2]);
		for (size_t i = 3; i + 1 < w.size(); i += 2)
			out.push_back(&w[i + 1]);
		break;
	default:
		break;
	}
	return out;
}

// Numbers the records depth first, what a record names before it.
void Generator::renumber()
{
	size_t n = recs_.size();
	std::vector<u32> new_id(n + 1, 0);
	std::vector<u32> order;
	std::vector<unsigned char> state(n + 1, 0); // 0 new, 1 open, 2 done
	// An explicit stack of record id and next reference to visit, so that long chains of types do
	// not use up the call stack.
	std::vector<std::pair<u32, size_t>> stack;

	order.reserve(n);
	for (u32 root = 1; root <= n; root++) {
		if (state[root])
			continue;
		stack.push_back({root, 0});
		state[root] = 1;
		while (!stack.empty()) {
			auto &[id, next] = stack.back();
			std::vector<u32 *> r = refs(recs_[id - 1]);

			if (next < r.size()) {
				// next is advanced before the push below, which may move the stack's storage and
				// leave id and next dangling; neither is used again in this round.
				u32 to = *r[next++];

				// References to an open record are passed over, which breaks cycles. With struct
				// node as 1 and its pointer as 2, the pointer finishes first and becomes 1, naming
				// the struct, now 2, ahead of itself.
				if (to && !state[to]) {
					state[to] = 1;
					stack.push_back({to, 0});
				}
				continue;
			}
			state[id] = 2;
			order.push_back(id);
			stack.pop_back();
		}
	}
	for (size_t i = 0; i < order.size(); i++)
		new_id[order[i]] = (u32)(i + 1);

	std::vector<Record> out;
	out.reserve(n);
	for (u32 old : order) {
		Record r = std::move(recs_[old - 1]);

		// Every reference is rewritten exactly once, from the old numbering to the new; 0 stays
		// void.
		for (u32 *ref : refs(r))
			*ref = *ref ? new_id[*ref] : 0;
		out.push_back(std::move(r));
	}
	recs_ = std::move(out);
}

// Nothing at all when no unit had types: the image then carries none.
std::vector<unsigned char> Generator::blob()
{
	struct btf_header hdr = {};
	std::vector<u32> types;

	if (recs_.empty())
		return {};

	for (const Record &r : recs_)
		types.insert(types.end(), r.words.begin(), r.words.end());
	hdr.magic = BTF_MAGIC;
	hdr.version = BTF_VERSION;
	hdr.hdr_len = sizeof(hdr);
	hdr.type_len = (u32)(types.size() * 4);
	// Offsets count from the end of the header. The types come first at 0, which the cleared
	// header already says, and the strings follow directly.
	hdr.str_off = hdr.type_len;
	hdr.str_len = (u32)strs_.size();

	std::vector<unsigned char> out(sizeof(hdr) + hdr.type_len + hdr.str_len);
	memcpy(out.data(), &hdr, sizeof(hdr));
	if (!types.empty())
		memcpy(out.data() + sizeof(hdr), types.data(), hdr.type_len);
	memcpy(out.data() + sizeof(hdr) + hdr.type_len, strs_.data(), strs_.size());
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: btfgen IMAGE OUT.btf\n");
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
	if (!dw) {
		fprintf(stderr, "btfgen: %s: no debugging information: %s\n", argv[1], dwarf_errmsg(-1));
		return 1;
	}
	Generator gen(dw);
	gen.collect_definitions();
	gen.emit_all();
	// The blob holds copies only, so the debugging information can be closed before it is written.
	std::vector<unsigned char> out = gen.blob();
	dwarf_end(dw);
	close(fd);

	FILE *f = fopen(argv[2], "wb");
	// An empty blob still creates an empty output file. The fclose() result is checked too, as
	// buffered data may fail to reach the disk only then.
	if (!f || (!out.empty() && fwrite(out.data(), 1, out.size(), f) != out.size()) || fclose(f)) {
		perror(argv[2]);
		return 1;
	}
	return 0;
}
