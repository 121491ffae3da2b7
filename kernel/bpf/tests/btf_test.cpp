// The type blob's load checks: a table of malformed blobs, each refused
// with its error and log message (the blob is copied into an allocation of
// its exact size, so ASan sees any read past it), a table of well-formed
// ones that resolve, random corruption of a rich blob, the lookups through
// a base and a split object, the name and integer rules, flattened sizes,
// the size bound and a log buffer too small for the log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/trace_btf.h>

#include <generated/image_btf.h>

#include "../btf_internal.h"
#include "btf_blob.h"

/* The kernel's type information on the host: a test's, or none. */
extern "C" struct btf *bpf_host_btf_vmkorvu;

namespace btf_test {

using namespace btf_blob;

namespace {

// err is 0 or a negative errno, and btf is set only when err is 0. There is no destructor, so
// whoever holds a Result frees btf; the tests do so for refused blobs too, where it is null.
struct Result {
	int err;
	std::string log;
	u32 true_size;
	struct btf *btf;
};

// Runs one blob through btf_parse() and gathers the error, the log and the object. The attribute
// carries plain addresses, so the copy and the log buffer must live until the call returns. A
// log_size of 0 turns logging off.
Result load(const std::vector<u8> &bytes, u32 log_size = 1 << 16, u32 level = 1)
{
	// An allocation of exactly the blob's size: a read past it is caught.
	void *copy = malloc(bytes.size() ? bytes.size() : 1);
	// At least one zeroed byte even without a log, so that the text can be taken from the buffer
	// below and comes out empty.
	std::vector<char> log(log_size ? log_size : 1, '\0');
	union bpf_attr attr = {};
	Result r = {};

	memcpy(copy, bytes.data(), bytes.size());
	attr.btf = (u64)(unsigned long)copy;
	attr.btf_size = (u32)bytes.size();
	attr.btf_log_buf = log_size ? (u64)(unsigned long)log.data() : 0;
	attr.btf_log_size = log_size;
	attr.btf_log_level = log_size ? level : 0;

	struct btf *btf = btf_parse(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));

	// Freed before the object is used, so an object that still pointed into the caller's bytes
	// would be caught by ASan when a test looks at it.
	free(copy);
	r.err = IS_ERR(btf) ? (int)PTR_ERR(btf) : 0;
	r.btf = IS_ERR(btf) ? nullptr : btf;
	// strnlen() keeps the scan inside the buffer even if the log came back without its NUL.
	r.log = std::string(log.data(), strnlen(log.data(), log.size()));
	// Written back into attr by the parse: the room the full log needs, its NUL included, even
	// when the buffer was smaller.
	r.true_size = attr.btf_log_true_size;
	return r;
}

// Ties the object to a scope, so an ASSERT that leaves the test early still frees it. It has to be
// the only holder: a copy would free the same object again.
struct Loaded {
	Result r;
	explicit Loaded(const Blob &b) : r(load(b.bytes())) {}
	~Loaded() { btf_free(r.btf); }
};

} // namespace

// Every malformed blob is refused with its error and names the fault.
TEST(Btf, MalformedBlobsAreRefusedWithTheirMessage)
{
	// build alters an empty Blob and may leave a header override for bytes() to apply. msg is a
	// part of the log to be found in it, not the whole text.
	struct Case {
		const char *what;
		std::function<void(Blob &)> build;
		int err;
		const char *msg;
	};
	const Case cases[] = {
		{"magic in the other byte order", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.magic = 0x9FEB; }; },
		 -EINVAL, "Invalid magic"},
		{"version 2", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.version = 2; }; }, -ENOTSUPP,
		 "Unsupported version"},
		{"flags 1", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.flags = 1; }; }, -ENOTSUPP,
		 "Unsupported flags"},
		{"header of 32 with a non-zero tail",
		 [](Blob &b) {
			 b.add_int();
			 // The known header is 24 bytes, so bytes 24 to 31 are a tail the loader does not
			 // know. A longer header is accepted as long as that tail is zero.
			 b.hdr_len = 32;
			 // bytes() copies the 24-byte header over the front after this has run, so a byte set
			 // at 30 survives.
			 b.fix = [](auto &, auto &out) { out[30] = 1; };
		 },
		 -E2BIG, "Unsupported btf_header"},
		{"header longer than the blob", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.hdr_len = 4096; }; },
		 -EINVAL, "btf_header not found"},
		{"header only", [](Blob &b) { b.types.clear(); b.strings.clear(); }, -EINVAL, "No data"},
		{"gap between the sections",
		 [](Blob &b) {
			 b.add_int();
			 // The length shrinks as the offset grows, so the section still ends at the blob's
			 // end: the strings move from 16 to 20 and leave 4 bytes in no section.
			 b.fix = [](auto &h, auto &) {
				 h.str_off += 4;
				 h.str_len -= 4;
			 };
		 },
		 -EINVAL, "Unsupported section found"},
		{"overlapping sections",
		 [](Blob &b) {
			 b.add_int();
			 // The strings now start at 12, inside the 16 bytes of types, and still end where they
			 // did.
			 b.fix = [](auto &h, auto &) {
				 h.str_off -= 4;
				 h.str_len += 4;
			 };
		 },
		 -EINVAL, "Section overlap found"},
		{"section past the blob", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.str_off += 1000; }; },
		 -EINVAL, "Invalid section offset"},
		{"section longer than the blob", [](Blob &b) { b.add_int(); b.fix = [](auto &h, auto &) { h.str_len += 1; }; },
		 -EINVAL, "Total section length too long"},
		{"type section after the strings",
		 [](Blob &b) {
			 b.add_int();
			 b.fix = [](auto &h, auto &out) {
				 // A copy of both sections, because out is written over below.
				 std::vector<u8> body(out.begin() + h.hdr_len, out.end());
				 std::vector<u8> moved(body.begin() + h.type_len, body.end());

				 // The strings go first and the types follow them directly, so there is neither a
				 // gap nor an overlap: 5 bytes of strings at 0, then the types at 5.
				 moved.insert(moved.end(), body.begin(), body.begin() + h.type_len);
				 std::copy(moved.begin(), moved.end(), out.begin() + h.hdr_len);
				 h.str_off = 0;
				 h.type_off = h.str_len;
			 };
		 },
		 -EINVAL, "String section is not at the end"},
		{"header of 26 bytes leaves the types unaligned",
		 [](Blob &b) {
			 b.add_int();
			 // Section offsets count from the end of the header, so a type_off of 0 means byte 26
			 // of the blob, no multiple of 4.
			 b.hdr_len = 26;
		 },
		 -EINVAL, "Unaligned type_off"},
		{"strings not starting with NUL", [](Blob &b) { b.add_int(); b.strings[0] = 'x'; }, -EINVAL,
		 "Invalid string section"},
		{"strings not ending with NUL", [](Blob &b) { b.add_int(); b.strings.back() = 'x'; }, -EINVAL,
		 "Invalid string section"},
		{"no types", [](Blob &b) {}, -EINVAL, "No type found"},
		{"truncated record", [](Blob &b) { b.types = {0, info(BTF_KIND_PTR)}; }, -EINVAL,
		 "[1] meta_left:8 meta_needed:12"},
		{"reserved info bits", [](Blob &b) { b.add({0, info(BTF_KIND_PTR) | 0x10000, 0}); }, -EINVAL,
		 "[1] Invalid btf_info:2010000"},
		{"kind 0", [](Blob &b) { b.add({0, 0, 0}); }, -EINVAL, "[1] Invalid kind:0"},
		{"kind 20", [](Blob &b) { b.add({0, info(20), 0}); }, -EINVAL, "[1] Invalid kind:20"},
		{"name past the strings", [](Blob &b) { b.add({4096, info(BTF_KIND_INT), 4, int_data(32)}); }, -EINVAL,
		 "[1] Invalid name_offset:4096"},
		{"name above the largest offset", [](Blob &b) { b.add({0x1000000, info(BTF_KIND_INT), 4, int_data(32)}); },
		 -EINVAL, "[1] Invalid name_offset:16777216"},
		{"int missing its descriptor", [](Blob &b) { b.add({b.str("int"), info(BTF_KIND_INT), 4}); }, -EINVAL,
		 "meta_left:0 meta_needed:4"},
		{"int with 33 bits in 4 bytes", [](Blob &b) { b.add_int("int", 4, int_data(33)); }, -EINVAL,
		 "nr_bits exceeds type_size"},
		{"int wider than 128 bits", [](Blob &b) { b.add_int("int", 16, int_data(128, 8)); }, -EINVAL,
		 "nr_bits exceeds 128"},
		{"int with encoding 3", [](Blob &b) { b.add_int("int", 4, int_data(32, 0, 3)); }, -ENOTSUPP,
		 "Unsupported encoding"},
		{"int with reserved descriptor bits", [](Blob &b) { b.add_int("int", 4, 0x10000020); }, -EINVAL,
		 "Invalid int_data:10000020"},
		{"pointer with a name", [](Blob &b) { b.add({b.str("p"), info(BTF_KIND_PTR), 0}); }, -EINVAL, "Invalid name"},
		{"pointer past the largest id", [](Blob &b) { b.add({0, info(BTF_KIND_PTR), 0x100000}); }, -EINVAL,
		 "Invalid type_id"},
		{"typedef without identifier", [](Blob &b) { b.add({b.str("1x"), info(BTF_KIND_TYPEDEF), 0}); }, -EINVAL,
		 "Invalid name"},
		{"identifier of 512 bytes", [](Blob &b) { b.add({b.str(std::string(512, 'a')), info(BTF_KIND_TYPEDEF), 0}); },
		 -EINVAL, "Invalid name"},
		{"struct member going backwards",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // a sits at bit 32 and b at 0. Offsets may repeat, but they may not fall.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 2), 8, b.str("a"), i, 32, b.str("b"), i, 0});
		 },
		 -EINVAL, "Invalid member bits_offset"},
		{"union member at a non-zero offset",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 b.add({b.str("u"), info(BTF_KIND_UNION, 1), 8, b.str("a"), i, 32});
		 },
		 -EINVAL, "Invalid member bits_offset"},
		{"struct member beyond its size",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // The struct has 32 bits and the member would start at bit 40.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1), 4, b.str("a"), i, 40});
		 },
		 -EINVAL, "Member bits_offset exceeds its struct size"},
		{"struct member name past the strings",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // The string table holds 7 bytes here: the leading NUL, "int" and "s" with theirs.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1), 4, 9999, i, 0});
		 },
		 -EINVAL, "Invalid member name_offset:9999"},
		{"struct with more members than bytes", [](Blob &b) { b.add({b.str("s"), info(BTF_KIND_STRUCT, 3), 4}); },
		 -EINVAL, "meta_left:0 meta_needed:36"},
		{"enum of size 3", [](Blob &b) { b.add({b.str("e"), info(BTF_KIND_ENUM, 1), 3, b.str("A"), 1}); }, -EINVAL,
		 "Unexpected size"},
		{"enum value without name", [](Blob &b) { b.add({b.str("e"), info(BTF_KIND_ENUM, 1), 4, 0, 1}); }, -EINVAL,
		 "Invalid name"},
		{"array with a size", [](Blob &b) { b.add({0, info(BTF_KIND_ARRAY), 4, 1, 1, 2}); }, -EINVAL, "size != 0"},
		{"array of nothing", [](Blob &b) { b.add({0, info(BTF_KIND_ARRAY), 0, 0, 1, 2}); }, -EINVAL, "Invalid elem"},
		{"forward declaration with a type", [](Blob &b) { b.add({b.str("f"), info(BTF_KIND_FWD), 1}); }, -EINVAL,
		 "type != 0"},
		{"function with linkage 2",
		 [](Blob &b) {
			 u32 p = b.add({0, info(BTF_KIND_FUNC_PROTO), 0});
			 // A function keeps its linkage in the vlen bits of the info word, while a variable
			 // has a word of its own for it after the type.
			 b.add({b.str("f"), info(BTF_KIND_FUNC, 2), p});
		 },
		 -EINVAL, "Invalid func linkage"},
		{"variable with linkage 2",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 b.add({b.str("v"), info(BTF_KIND_VAR), i, 2});
		 },
		 -EINVAL, "Linkage not supported"},
		{"section entry past its end",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 v = b.add({b.str("v"), info(BTF_KIND_VAR), i, 1});
			 // The entry would cover bytes 6 to 9 of a section of 8.
			 b.add({b.str(".data"), info(BTF_KIND_DATASEC, 1), 8, v, 6, 4});
		 },
		 -EINVAL, "Invalid offset+size"},
		{"section entries overlapping",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 v = b.add({b.str("v"), info(BTF_KIND_VAR), i, 1});
			 // The second entry starts at 2, before the first one ends at 4.
			 b.add({b.str(".data"), info(BTF_KIND_DATASEC, 2), 8, v, 0, 4, v, 2, 4});
		 },
		 -EINVAL, "Invalid offset"},
		{"float of 3 bytes", [](Blob &b) { b.add({b.str("f"), info(BTF_KIND_FLOAT), 3}); }, -EINVAL,
		 "Invalid type_size"},
		{"decl tag index below -1",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // -1 means the target as a whole and is the lowest index allowed.
			 b.add({b.str("tag"), info(BTF_KIND_DECL_TAG), i, (u32)-2});
		 },
		 -EINVAL, "Invalid component_idx"},
		// Resolution.
		{"struct containing itself",
		 [](Blob &b) { b.add({b.str("s"), info(BTF_KIND_STRUCT, 1), 8, b.str("self"), 1, 0}); }, -EEXIST,
		 "Loop detected"},
		{"typedef loop",
		 [](Blob &b) {
			 // Ids follow the order of adding, so 2 names B before it exists. Each record is valid
			 // by itself; the loop shows only when the types are resolved.
			 b.add({b.str("A"), info(BTF_KIND_TYPEDEF), 2});
			 b.add({b.str("B"), info(BTF_KIND_TYPEDEF), 1});
		 },
		 -EEXIST, "Loop detected"},
		{"33 typedefs in a chain",
		 [](Blob &b) {
			 // Typedef i points at i + 1 and the int comes last as id 34: one link more than the
			 // longest chain accepted in WellFormedBlobsResolve.
			 for (u32 i = 1; i <= 33; i++)
				 b.add({b.str("t" + std::to_string(i)), info(BTF_KIND_TYPEDEF), i + 1});
			 b.add_int();
		 },
		 -E2BIG, "Exceeded max resolving depth:32"},
		{"variable of type void", [](Blob &b) { b.add({b.str("v"), info(BTF_KIND_VAR), 2, 0}); b.add({0, info(BTF_KIND_CONST), 0}); },
		 -EINVAL, "Invalid type_id"},
		{"pointer to a missing type", [](Blob &b) { b.add({0, info(BTF_KIND_PTR), 7}); }, -EINVAL, "Invalid type_id"},
		{"array of 0x10000 structs of 0x10000 bytes",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 s = b.add({b.str("s"), info(BTF_KIND_STRUCT, 0), 0x10000});
			 // 0x10000 times 0x10000 is 2^32, one more than a u32 holds.
			 b.add({0, info(BTF_KIND_ARRAY), 0, s, i, 0x10000});
		 },
		 -EINVAL, "Array size overflows U32_MAX"},
		{"array of a 12-bit integer",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // 12 bits in a 2-byte integer make a valid record, but such elements would not fill
			 // their bytes, so the array over it is refused.
			 u32 i12 = b.add_int("i12", 2, int_data(12));
			 b.add({0, info(BTF_KIND_ARRAY), 0, i12, i, 4});
		 },
		 -EINVAL, "Invalid array of int"},
		{"array indexed by a struct",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 s = b.add({b.str("s"), info(BTF_KIND_STRUCT, 0), 4});
			 b.add({0, info(BTF_KIND_ARRAY), 0, i, s, 4});
		 },
		 -EINVAL, "Invalid index"},
		{"bitfield wider than its int",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // With kflag set the offset word is two fields, the bitfield's width in the top 8
			 // bits and its position in the lower 24. This asks for 40 bits at 0; the struct's 64
			 // bits have room, but the int has only 32.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1, true), 8, b.str("a"), i, 40u << 24});
		 },
		 -EINVAL, "Invalid member bitfield_size"},
		{"pointer in the last 4 bytes",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 p = b.add({0, info(BTF_KIND_PTR), i});
			 // Bit 32 lies inside the struct, so the record itself passes. That the pointer's 8
			 // bytes from byte 4 would end at 12 is known only once the member's type is looked
			 // at.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1), 8, b.str("p"), p, 32});
		 },
		 -EINVAL, "Member exceeds struct_size"},
		{"decl tag index past the members",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 s = b.add({b.str("s"), info(BTF_KIND_STRUCT, 2), 8, b.str("a"), i, 0, b.str("b"), i, 32});
			 // The two members have the indexes 0 and 1.
			 b.add({b.str("tag"), info(BTF_KIND_DECL_TAG), s, 2});
		 },
		 -EINVAL, "Invalid component_idx"},
		{"function of a non-prototype",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 b.add({b.str("f"), info(BTF_KIND_FUNC), i});
		 },
		 -EINVAL, "Invalid type_id"},
		{"named parameter of type 0",
		 [](Blob &b) { b.add({0, info(BTF_KIND_FUNC_PROTO, 1), 0, b.str("x"), 0}); }, -EINVAL, "Invalid arg#1"},
		{"const over a type tag",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 tag = b.add({b.str("user"), info(BTF_KIND_TYPE_TAG), i});
			 // A type tag has to come before the modifiers, so a const may be a tag's target but
			 // not the other way round; the well-formed table has the accepted order.
			 b.add({0, info(BTF_KIND_CONST), tag});
		 },
		 -EINVAL, "Type tags don't precede modifiers"},
		{"section entry of a non-variable",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // The entry names the int itself where the id of a variable belongs.
			 b.add({b.str(".data"), info(BTF_KIND_DATASEC, 1), 8, i, 0, 4});
		 },
		 -EINVAL, "Not a VAR kind member"},
		{"member of a function type",
		 [](Blob &b) {
			 u32 p = b.add({0, info(BTF_KIND_FUNC_PROTO), 0});
			 // A prototype has no size, so it cannot be laid out as a member; a struct holds a
			 // pointer to one instead.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1), 8, b.str("f"), p, 0});
		 },
		 -EINVAL, "Invalid member"},
	};

	for (const Case &c : cases) {
		Blob b;

		c.build(b);
		Result r = load(b.bytes());
		EXPECT_EQ(r.err, c.err) << c.what << "\n" << r.log;
		// The message is checked as well as the error, since many rows share -EINVAL and could
		// otherwise pass by being refused under another rule.
		EXPECT_NE(r.log.find(c.msg), std::string::npos) << c.what << ": wanted \"" << c.msg << "\" in\n" << r.log;
		EXPECT_EQ(r.btf, nullptr) << c.what;
		// Null when the blob was refused as wanted; otherwise it frees the object, so a failing
		// row does not leak.
		btf_free(r.btf);
	}
}

// Well-formed blobs at the edges of the rules resolve.
TEST(Btf, WellFormedBlobsResolve)
{
	struct Case {
		const char *what;
		std::function<void(Blob &)> build;
	};
	const Case cases[] = {
		{"struct pointing to itself",
		 [](Blob &b) {
			 // The member names id 2, the pointer added next. A loop through a pointer resolves
			 // because a pointer's size does not depend on its target, unlike that of a struct
			 // holding itself.
			 u32 s = b.add({b.str("node"), info(BTF_KIND_STRUCT, 1), 8, b.str("next"), 2, 0});
			 b.add({0, info(BTF_KIND_PTR), s});
		 }},
		{"32 typedefs in a chain",
		 [](Blob &b) {
			 // Ids 1 to 32 are the typedefs and 33 is the int: the deepest chain that is still
			 // allowed.
			 for (u32 i = 1; i <= 32; i++)
				 b.add({b.str("t" + std::to_string(i)), info(BTF_KIND_TYPEDEF), i + 1});
			 b.add_int();
		 }},
		{"const void and a typedef of a forward declaration",
		 [](Blob &b) {
			 b.add({0, info(BTF_KIND_CONST), 0});
			 // kflag on a forward declaration says that it is a union. Neither it nor void has a
			 // size, yet a typedef or a const over them must resolve.
			 u32 f = b.add({b.str("opaque"), info(BTF_KIND_FWD, 0, true), 0});
			 b.add({b.str("opaque_t"), info(BTF_KIND_TYPEDEF), f});
		 }},
		{"header of 32 with a zero tail",
		 [](Blob &b) {
			 b.add_int();
			 b.hdr_len = 32;
		 }},
		{"bitfield of 3 bits at bit 5",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // Width 3 in the top byte and position 5 below it: the field fills bits 5 to 7.
			 b.add({b.str("s"), info(BTF_KIND_STRUCT, 1, true), 4, b.str("a"), i, 3u << 24 | 5});
		 }},
		{"variadic prototype and a function",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // A last parameter with neither name nor type stands for the variable arguments; with
			 // a name it is refused, as the malformed table shows.
			 u32 p = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("fmt"), i, 0, 0});
			 b.add({b.str("printf_like"), info(BTF_KIND_FUNC, BTF_FUNC_GLOBAL), p});
		 }},
		{"type tag over const",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 u32 c = b.add({0, info(BTF_KIND_CONST), i});
			 u32 t = b.add({b.str("user"), info(BTF_KIND_TYPE_TAG), c});
			 b.add({0, info(BTF_KIND_PTR), t});
		 }},
		{"section with variables, enums, floats and tags",
		 [](Blob &b) {
			 u32 i = b.add_int();
			 // kflag marks the enum's values as signed, which the -1 needs.
			 u32 e = b.add({b.str("color"), info(BTF_KIND_ENUM, 2, true), 4, b.str("RED"), (u32)-1, b.str("BLUE"), 2});
			 // An enumerator of 64 bits is a name, a low word and a high word: 1 and 2 make
			 // 0x200000001.
			 u32 e64 = b.add({b.str("big"), info(BTF_KIND_ENUM64, 1), 8, b.str("HUGE"), 1, 2});
			 u32 f = b.add({b.str("double"), info(BTF_KIND_FLOAT), 8});
			 u32 arr = b.add({0, info(BTF_KIND_ARRAY), 0, f, i, 2});
			 // The two doubles fill bytes 16 to 31, and the unnamed int at bit 160 is byte 20, in
			 // the middle of them. Members may overlap while their offsets do not go backwards.
			 u32 s = b.add({b.str("rec"), info(BTF_KIND_STRUCT, 4), 32, b.str("c"), e, 0, b.str("v"), e64, 64,
					b.str("d"), arr, 128, 0, i, 160});
			 u32 v = b.add({b.str("rec_var"), info(BTF_KIND_VAR), s, 1});
			 // The variable takes 32 of the section's 64 bytes: a section may go on after its last
			 // entry.
			 b.add({b.str(".data.rel"), info(BTF_KIND_DATASEC, 1), 64, v, 0, 32});
			 // Index 1 is the member v; the -1 of the next tag takes the variable as a whole.
			 b.add({b.str("tag"), info(BTF_KIND_DECL_TAG), s, 1});
			 b.add({b.str("tag"), info(BTF_KIND_DECL_TAG), v, (u32)-1});
		 }},
	};

	for (const Case &c : cases) {
		Blob b;

		c.build(b);
		Loaded l(b);
		EXPECT_EQ(l.r.err, 0) << c.what << "\n" << l.r.log;
		ASSERT_NE(l.r.btf, nullptr) << c.what;
		// Id 0 is void, which the blob does not hold, so there is one type more than there are
		// records.
		EXPECT_EQ(btf_nr_types(l.r.btf), b.nr + 1) << c.what;
		EXPECT_EQ(btf_type_by_id(l.r.btf, 0), &btf_void);
		EXPECT_TRUE(btf_type_is_void(btf_type_by_id(l.r.btf, 0)));
		EXPECT_EQ(btf_type_by_id(l.r.btf, b.nr + 1), nullptr);
	}
}

// A type id and name offset below a split object's start belong to its
// base; the split's own start at start_id and start_str_off.
TEST(Btf, SplitLookupsContinueTheBasesIds)
{
	Blob base;

	// 99 records and void make 100 types, so the split object's first own id is 100.
	for (int i = 0; i < 99; i++)
		base.add_int("i" + std::to_string(i));
	Loaded b(base);
	ASSERT_EQ(b.r.err, 0) << b.r.log;
	ASSERT_EQ(btf_nr_types(b.r.btf), 100u);

	Blob split;
	// Drops the leading NUL: the empty name at offset 0 comes from the base, and "mine" must be
	// the first of the split's own strings.
	split.strings.clear();
	split.str("mine");
	// The name offset is the length of the base's strings, where the split's continue, and 99 is
	// the base's last int. Blob counts this record as 1, but in the split object its id is 100.
	split.add({(u32)base.strings.size(), info(BTF_KIND_TYPEDEF), 99});
	std::vector<u8> bytes = split.bytes();

	// The object is put together step by step, because load() has no way to hand over a base.
	struct btf_verifier_env *env = (struct btf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	struct btf *btf = (struct btf *)kzalloc(sizeof(*btf), GFP_KERNEL);
	ASSERT_TRUE(env && btf);
	env->btf = btf;
	btf->data = kvmalloc(bytes.size(), GFP_KERNEL);
	memcpy(btf->data, bytes.data(), bytes.size());
	btf->data_size = (u32)bytes.size();
	// Has to come before the checks below, which number the split's types and names from start_id
	// and start_str_off.
	btf_set_base_btf(btf, b.r.btf);
	EXPECT_EQ(btf->start_id, 100u);
	EXPECT_EQ(btf->start_str_off, (u32)base.strings.size());

	ASSERT_EQ(btf_parse_hdr(env), 0);
	// The section offsets count from here, and the header's length is known only after the header
	// has been checked.
	btf->nohdr_data = (u8 *)btf->data + btf->hdr.hdr_len;
	// Strings come before types, since the type checks look names up in them.
	ASSERT_EQ(btf_parse_str_sec(env), 0);
	ASSERT_EQ(btf_check_all_metas(env), 0);
	ASSERT_EQ(btf_check_all_types(env), 0);
	ASSERT_EQ(btf_check_type_tags(env, btf, (int)btf->start_id), 0);

	EXPECT_EQ(btf_nr_types(btf), 101u);
	// The same record and not a copy: ids below 100 are answered by the base.
	EXPECT_EQ(btf_type_by_id(btf, 99), btf_type_by_id(b.r.btf, 99));
	EXPECT_EQ(btf_kind(btf_type_by_id(btf, 100)), BTF_KIND_TYPEDEF);
	EXPECT_EQ(btf_type_by_id(btf, 101), nullptr);
	EXPECT_STREQ(btf_str_by_offset(btf, btf->start_str_off), "mine");
	EXPECT_STREQ(btf_name_by_offset(btf, 1), "i0");
	// "mine" and its NUL take 5 bytes, so 5 past the start is the first offset outside the
	// strings.
	EXPECT_EQ(btf_str_by_offset(btf, btf->start_str_off + 5), nullptr);
	EXPECT_EQ(btf_base_btf(btf), b.r.btf);

	// id goes in as the typedef and comes out as the type that has the size, here crossing from
	// 100 in the split to 99 in the base.
	u32 id = 100, size = 0;
	const struct btf_type *t = btf_type_id_size(btf, &id, &size);
	EXPECT_EQ(t, btf_type_by_id(b.r.btf, 99));
	EXPECT_EQ(id, 99u);
	EXPECT_EQ(size, 4u);

	// The verifier state is separate from the object, so its parts are freed here by hand.
	kvfree(env->visit_states);
	kfree(env);
	btf_free(btf);
}

TEST(Btf, IdentifierRule)
{
	// A dot may stand even at the front, a digit may not. Above ASCII the letters of Latin-1 such
	// as e9 pass, while d7 and f7, its multiplication and division signs, do not. A name of 511
	// bytes is the longest accepted.
	const struct {
		std::string name;
		bool valid;
	} cases[] = {
		{"a.b", true},	     {"_x1", true},	  {".text", true}, {"1x", false},	 {"", false},
		{"a-b", false},	     {"a b", false},	  {"\xe9t\xe9", true}, {"\xd7", false}, {"\xf7x", false},
		{std::string(511, 'a'), true}, {std::string(512, 'a'), false},
	};
	Blob b;
	std::vector<u32> offs;

	// No record uses these names, so the load does not judge them and the rule can be asked about
	// each one directly.
	for (const auto &c : cases)
		offs.push_back(b.str(c.name));
	// A blob without types is refused, so it needs one record.
	b.add_int();
	Loaded l(b);
	ASSERT_EQ(l.r.err, 0) << l.r.log;
	for (size_t i = 0; i < offs.size(); i++)
		EXPECT_EQ(btf_name_valid_identifier(l.r.btf, offs[i]), cases[i].valid) << i;
}

TEST(Btf, RegularIntegersAndKindNames)
{
	// A regular integer has 8, 16, 32, 64 or 128 bits and starts at bit 0. 12 fails for not being
	// whole bytes, 24 although it is, and 8 at offset 4 for its offset.
	const struct {
		u32 data;
		bool regular;
	} cases[] = {
		{int_data(8), true},	   {int_data(16), true},   {int_data(32), true}, {int_data(64), true},
		{int_data(128), true},	   {int_data(12), false},  {int_data(8, 4), false}, {int_data(24), false},
		{int_data(0), false},
	};

	for (const auto &c : cases) {
		// The descriptor has to follow the record directly in memory, as in a blob, since the
		// check is given only the record's address. The size is 16 in each row, so the answer has
		// to come from the descriptor.
		struct {
			struct btf_type t;
			u32 data;
		} rec = {{0, info(BTF_KIND_INT), {16}}, c.data};
		EXPECT_EQ(btf_type_int_is_regular(&rec.t), c.regular) << std::hex << c.data;
	}
	struct btf_type t = {0, info(BTF_KIND_FUNC_PROTO), {0}};
	EXPECT_STREQ(btf_type_str(&t), "FUNC_PROTO");
	t.info = info(BTF_KIND_ENUM64);
	EXPECT_STREQ(btf_type_str(&t), "ENUM64");
	// Kind 0 is refused in a blob's records, but asking for its name must still give a string.
	t.info = 0;
	EXPECT_STREQ(btf_type_str(&t), "UNKNOWN");
}

// A 3 x 4 array of 8-byte longs: the outer array, 96 bytes, 12 elements,
// the inner array's element id.
TEST(Btf, ResolvedSizesFlattenArrays)
{
	Blob b;
	u32 idx = b.add_int();
	u32 lng = b.add_int("long", 8, int_data(64, 0, 1));
	u32 inner = b.add({0, info(BTF_KIND_ARRAY), 0, lng, idx, 4});
	// The inner array is 4 x 8 = 32 bytes, so 3 of them give 96 bytes and 3 x 4 = 12 elements.
	u32 outer = b.add({0, info(BTF_KIND_ARRAY), 0, inner, idx, 3});
	u32 td = b.add({b.str("matrix"), info(BTF_KIND_TYPEDEF), outer});
	Loaded l(b);
	ASSERT_EQ(l.r.err, 0) << l.r.log;

	u32 size = 0, elem_id = 0, nelems = 0, type_id = 0;
	const struct btf_type *elem = nullptr;
	const struct btf_type *t =
		__btf_resolve_size(l.r.btf, btf_type_by_id(l.r.btf, outer), &size, &elem, &elem_id, &nelems, &type_id);
	EXPECT_EQ(t, btf_type_by_id(l.r.btf, outer));
	EXPECT_EQ(size, 96u);
	EXPECT_EQ(nelems, 12u);
	EXPECT_EQ(elem_id, lng);
	EXPECT_EQ(elem, btf_type_by_id(l.r.btf, lng));
	// Reports where skipping modifiers ended. The array was given directly, so nothing was skipped
	// and it stays 0.
	EXPECT_EQ(type_id, 0u);

	// Starting at the typedef, the walk has to step to the array and reports its id. Outputs that
	// are not wanted may be null.
	t = __btf_resolve_size(l.r.btf, btf_type_by_id(l.r.btf, td), &size, nullptr, nullptr, nullptr, &type_id);
	EXPECT_EQ(t, btf_type_by_id(l.r.btf, outer));
	EXPECT_EQ(type_id, outer);

	// id is input and output at once: it enters as the typedef and leaves as the array.
	u32 id = td;
	EXPECT_EQ(btf_type_id_size(l.r.btf, &id, &size), btf_type_by_id(l.r.btf, outer));
	EXPECT_EQ(id, outer);
	EXPECT_EQ(size, 96u);
	// Void has no size, and the answer is an error pointer rather than a size of 0.
	EXPECT_TRUE(IS_ERR(btf_resolve_size(l.r.btf, &btf_void, &size)));
}

// The size bound comes before anything is logged; a blob of exactly the
// bound is considered (host programs may lack the memory to copy it: the
// in-kernel test loads one).
TEST(Btf, SizeBoundAndLogTooSmall)
{
	Blob b;
	b.add_int();
	// Header, types and strings add up to exactly BTF_MAX_SIZE; the padding is NULs, so the string
	// section still ends with one.
	b.strings.resize(BTF_MAX_SIZE - sizeof(struct btf_header) - b.types.size() * 4, '\0');
	Result r = load(b.bytes());
	EXPECT_TRUE(r.err == 0 || r.err == -ENOMEM) << r.err << r.log.substr(0, 400);
	btf_free(r.btf);

	// One byte more takes the blob past the bound.
	b.strings.push_back('\0');
	r = load(b.bytes());
	EXPECT_EQ(r.err, -E2BIG);
	EXPECT_EQ(r.log, "");

	Blob small;
	small.add_int();
	// Loaded once with ample room, to learn the log's full length for the comparison below.
	Result full = load(small.bytes());
	ASSERT_EQ(full.err, 0);
	btf_free(full.btf);
	// One byte of room holds no text at all. Even a valid blob is refused when its log does not
	// fit, and true_size still tells how large a buffer a second try needs: the text and its NUL.
	r = load(small.bytes(), 1);
	EXPECT_EQ(r.err, -ENOSPC);
	EXPECT_EQ(r.true_size, full.log.size() + 1);
	EXPECT_EQ(r.btf, nullptr);
}

// Random corruption of a blob with every kind never reads past it and is
// either refused or accepted, never anything else.
TEST(Btf, CorruptedBlobsNeverReadOutside)
{
	Blob b;
	u32 i = b.add_int();
	// Id 3 is the struct added next, whose member n is this pointer and whose x is the array with
	// id 4, so resolving has to follow ids forward and in a circle.
	u32 p = b.add({0, info(BTF_KIND_PTR), 3});
	u32 s = b.add({b.str("s"), info(BTF_KIND_STRUCT, 3), 24, b.str("a"), i, 0, b.str("n"), p, 64, b.str("x"), 4, 128});
	u32 arr = b.add({0, info(BTF_KIND_ARRAY), 0, i, i, 2});
	u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("a"), p, 0, 0});
	b.add({b.str("f"), info(BTF_KIND_FUNC, 1), proto});
	u32 v = b.add({b.str("v"), info(BTF_KIND_VAR), s, 0});
	b.add({b.str(".bss"), info(BTF_KIND_DATASEC, 1), 32, v, 0, 24});
	b.add({b.str("t"), info(BTF_KIND_TYPEDEF), arr});
	b.add({b.str("tag"), info(BTF_KIND_DECL_TAG), s, 0});
	b.add({b.str("e"), info(BTF_KIND_ENUM, 1), 4, b.str("E"), 0});
	b.add({b.str("user"), info(BTF_KIND_TYPE_TAG), p});
	const std::vector<u8> good = b.bytes();
	// Loaded unchanged first: if it were refused already, the corrupted copies would hardly get
	// past that same check.
	Result first = load(good);
	ASSERT_EQ(first.err, 0) << first.log;
	btf_free(first.btf);

	// A fixed seed gives the same corruptions on each run, so a failure can be repeated.
	std::mt19937 rng(1234);
	int accepted = 0;
	for (int n = 0; n < 3000; n++) {
		std::vector<u8> bytes = good;
		int flips = 1 + (int)(rng() % 4);

		for (int k = 0; k < flips; k++) {
			// bytes is never empty here: a cut to nothing leaves the loop below, before this
			// remainder would divide by zero.
			size_t at = rng() % bytes.size();

			// Either a new value for one byte, one flipped bit, or a cut. The cut keeps at bytes,
			// which is less than the current size, so it always shortens the blob.
			switch (rng() % 3) {
			case 0: bytes[at] = (u8)rng(); break;
			case 1: bytes[at] ^= (u8)(1u << (rng() % 8)); break;
			default: bytes.resize(at); break;
			}
			if (bytes.empty())
				break;
		}
		// Odd rounds log into 64 KiB and even rounds not at all, so the checks run both with and
		// without a log.
		Result r = load(bytes, n % 2 ? 1 << 16 : 0);
		// An error outside this list, such as -ENOSPC for a log that did not fit, fails the test.
		EXPECT_TRUE(r.err == 0 || r.err == -EINVAL || r.err == -ENOTSUPP || r.err == -E2BIG || r.err == -ELOOP ||
			    r.err == -EEXIST)
			<< r.err;
		accepted += r.err == 0;
		btf_free(r.btf);
	}
	// Some changes are harmless, such as another letter in a name. A count of 0 would mean that
	// the rounds never got through all the checks.
	EXPECT_GT(accepted, 0);
}

} // namespace btf_test

namespace btf_test {

// The build's own generator: the image's blob passes every check.
TEST(Btf, TheImagesGeneratedBlobLoads)
{
	const char *path = KORVU_IMAGE_BTF;
	FILE *f = fopen(path, "rb");

	if (!f)
		GTEST_SKIP() << path << ": the image is not linked in this build";
	std::vector<u8> bytes;
	u8 buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		bytes.insert(bytes.end(), buf, buf + n);
	fclose(f);

	// Tried without a log first, since the log of a large blob is large as well. Only a refusal is
	// repeated with a log, in a buffer of 256 MiB.
	Result r = load(bytes, 0);
	if (r.err) {
		// The whole log of a large blob fills megabytes: its end names
		// the fault.
		Result logged = load(bytes, 1u << 28, 1);
		// ADD_FAILURE() does not leave the test, so the second result is still freed below; the
		// assertion after the block then ends the test.
		ADD_FAILURE() << r.err << "\n" << logged.log.substr(logged.log.size() > 4000 ? logged.log.size() - 4000 : 0);
		btf_free(logged.btf);
	}
	ASSERT_NE(r.btf, nullptr);
	EXPECT_GT(btf_nr_types(r.btf), 1000u);
	btf_free(r.btf);
}

} // namespace btf_test

namespace btf_test {

// Argument models from prototypes: sizes and flags by type, and the
// prototypes no trampoline can take.
TEST(Btf, FunctionModelsFromPrototypes)
{
	Blob b;
	u32 i32 = b.add_int("int", 4, int_data(32, 0, BTF_INT_SIGNED));
	u32 u8t = b.add_int("u8", 1, int_data(8));
	// A struct of 16 bytes is accepted as an argument by value, while the 24 bytes of big below
	// are refused. A pointer to big is an ordinary argument of 8 bytes.
	u32 pair = b.add({b.str("pair"), info(BTF_KIND_STRUCT, 2), 16, b.str("a"), i32, 0, b.str("b"), i32, 64});
	u32 big = b.add({b.str("big"), info(BTF_KIND_STRUCT, 0), 24});
	u32 ptr = b.add({0, info(BTF_KIND_PTR), big});
	u32 e = b.add({b.str("mode"), info(BTF_KIND_ENUM, 1), 4, b.str("M0"), 0});
	// Used as the type of x, so that size and sign have to be read from the int behind the const.
	u32 cint = b.add({0, info(BTF_KIND_CONST), i32});
	u32 good = b.add({0, info(BTF_KIND_FUNC_PROTO, 5), i32, b.str("x"), cint, b.str("p"), pair, b.str("q"), ptr,
			  b.str("m"), e, b.str("c"), u8t});
	u32 void_ret = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), 0, b.str("q"), ptr});
	u32 struct_ret = b.add({0, info(BTF_KIND_FUNC_PROTO, 0), pair});
	u32 big_arg = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), i32, b.str("s"), big});
	u32 vararg = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i32, b.str("x"), i32, 0, 0});
	// Built as a vector because the parameters are added in a loop, which add() cannot take. The
	// record goes into types by hand, so nr has to be raised by hand too, or its id would be
	// wrong.
	std::vector<u32> many = {0, info(BTF_KIND_FUNC_PROTO, 13), i32};
	for (int k = 0; k < 13; k++)
		many.insert(many.end(), {b.str("a" + std::to_string(k)), i32});
	b.types.insert(b.types.end(), many.begin(), many.end());
	u32 too_many = ++b.nr;
	Loaded l(b);
	ASSERT_EQ(l.r.err, 0) << l.r.log;

	struct btf_func_model m = {};
	ASSERT_EQ(btf_distill_func_proto(nullptr, l.r.btf, btf_type_by_id(l.r.btf, good), "f", &m), 0);
	EXPECT_EQ(m.nr_args, 5);
	EXPECT_EQ(m.ret_size, 4);
	EXPECT_EQ(m.ret_flags, BTF_FMODEL_SIGNED_ARG);
	// In order: const int, pair, pointer, enum, u8. Only the int carries the signed flag, and the
	// struct has a flag of its own.
	const u8 sizes[] = {4, 16, 8, 4, 1}, flags[] = {BTF_FMODEL_SIGNED_ARG, BTF_FMODEL_STRUCT_ARG, 0, 0, 0};
	for (int k = 0; k < 5; k++) {
		EXPECT_EQ(m.arg_size[k], sizes[k]) << k;
		EXPECT_EQ(m.arg_flags[k], flags[k]) << k;
	}
	ASSERT_EQ(btf_distill_func_proto(nullptr, l.r.btf, btf_type_by_id(l.r.btf, void_ret), "f", &m), 0);
	EXPECT_EQ(m.ret_size, 0);
	EXPECT_EQ(m.nr_args, 1);
	// Without a prototype the model falls back to five arguments and a return value of 8 bytes.
	ASSERT_EQ(btf_distill_func_proto(nullptr, l.r.btf, nullptr, "f", &m), 0);
	EXPECT_EQ(m.nr_args, 5);
	EXPECT_EQ(m.ret_size, 8);
	EXPECT_EQ(m.arg_size[4], 8);

	const struct {
		u32 proto;
		const char *msg;
	} refused[] = {
		{struct_ret, "The function f return type STRUCT is unsupported.\n"},
		{big_arg, "The function f arg0 type STRUCT is unsupported.\n"},
		{vararg, "The function f with variable args is unsupported.\n"},
		{too_many, "The function f has 13 arguments. Too many.\n"},
	};
	// A fresh log for each prototype, since the message is compared whole. pair is refused as a
	// return type although it is accepted as an argument.
	for (const auto &c : refused) {
		std::vector<char> buf(256, '\0');
		struct bpf_verifier_log log = {};

		ASSERT_EQ(bpf_vlog_init(&log, 1, (char __user *)buf.data(), (u32)buf.size()), 0);
		EXPECT_EQ(btf_distill_func_proto(&log, l.r.btf, btf_type_by_id(l.r.btf, c.proto), "f", &m), -EINVAL);
		EXPECT_STREQ(buf.data(), c.msg);
	}
}

} // namespace btf_test

namespace btf_test {

// Lookups by name and kind, through modifiers and pointers, plain integer
// members, and the information record with too little room for the name.
TEST(Btf, QueriesAndTheInformationRecord)
{
	Blob b;
	u32 i32 = b.add_int("int", 4, int_data(32, 0, BTF_INT_SIGNED));
	u32 cint = b.add({0, info(BTF_KIND_CONST), i32});
	u32 td = b.add({b.str("int_t"), info(BTF_KIND_TYPEDEF), cint});
	u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 0), i32});
	u32 fptr = b.add({0, info(BTF_KIND_PTR), proto});
	u32 iptr = b.add({0, info(BTF_KIND_PTR), td});
	u32 s = b.add({b.str("s"), info(BTF_KIND_STRUCT, 2), 8, b.str("a"), td, 0, b.str("b"), i32, 32});
	// a and b both sit at bit 32. a has width 0, which makes it an ordinary int, and b is a
	// bitfield of 3 bits, so below only a counts as a plain integer at byte 4.
	u32 bf = b.add({b.str("bits"), info(BTF_KIND_STRUCT, 2, true), 8, b.str("a"), i32, 32, b.str("b"), i32,
			3u << 24 | 32});
	// A second int with the same name: the search by name must still give the first one, with the
	// lower id.
	u32 dup = b.add_int("int", 4, int_data(32, 0, BTF_INT_SIGNED));
	Loaded l(b);
	ASSERT_EQ(l.r.err, 0) << l.r.log;
	const struct btf *btf = l.r.btf;

	EXPECT_EQ(btf_find_by_name_kind(btf, "int", BTF_KIND_INT), (s32)i32);
	EXPECT_NE(dup, i32);
	EXPECT_EQ(btf_find_by_name_kind(btf, "int_t", BTF_KIND_TYPEDEF), (s32)td);
	// The name exists, but as a typedef: the kind has to match as well.
	EXPECT_EQ(btf_find_by_name_kind(btf, "int_t", BTF_KIND_STRUCT), -ENOENT);
	EXPECT_EQ(btf_find_by_name_kind(nullptr, "int", BTF_KIND_INT), -ENOENT);

	u32 id = 0;
	// The typedef leads through the const to the int, and id reports where the walk ended.
	EXPECT_EQ(btf_type_skip_modifiers(btf, td, &id), btf_type_by_id(btf, i32));
	EXPECT_EQ(id, i32);
	EXPECT_EQ(btf_type_resolve_ptr(btf, iptr, &id), btf_type_by_id(btf, i32));
	// A type that is no pointer gives null, and so does a pointer to something other than a
	// function below.
	EXPECT_EQ(btf_type_resolve_ptr(btf, td, &id), nullptr);
	EXPECT_EQ(btf_type_resolve_func_ptr(btf, fptr, &id), btf_type_by_id(btf, proto));
	EXPECT_EQ(btf_type_resolve_func_ptr(btf, iptr, &id), nullptr);

	const struct btf_type *st = btf_type_by_id(btf, s), *bt = btf_type_by_id(btf, bf);
	EXPECT_TRUE(btf_member_is_reg_int(btf, st, btf_type_member(st), 0, 4));
	// The size has to match exactly, and so does the offset in the cases below.
	EXPECT_FALSE(btf_member_is_reg_int(btf, st, btf_type_member(st), 0, 8));
	EXPECT_TRUE(btf_member_is_reg_int(btf, st, btf_type_member(st) + 1, 4, 4));
	EXPECT_FALSE(btf_member_is_reg_int(btf, st, btf_type_member(st) + 1, 0, 4));
	EXPECT_TRUE(btf_member_is_reg_int(btf, bt, btf_type_member(bt), 4, 4));
	EXPECT_FALSE(btf_member_is_reg_int(btf, bt, btf_type_member(bt) + 1, 4, 4));

	// No descriptor was made for this object, so its name and id are set by hand to give the
	// record something to report.
	strcpy(l.r.btf->name, "vmkorvu");
	l.r.btf->id = 42;
	// Filled with a marker, so that bytes the call left alone do not pass for the blob's. The 16
	// bytes are fewer than the blob has: the copy is cut, and btf_size answers with the full
	// length.
	std::vector<u8> copy(16, 0xee);
	char name[3] = {'#', '#', '#'};
	struct bpf_btf_info bi = {};
	union bpf_attr attr = {};
	bi.btf = (u64)(unsigned long)copy.data();
	bi.btf_size = (u32)copy.size();
	bi.name = (u64)(unsigned long)name;
	bi.name_len = sizeof(name);
	attr.info.info = (u64)(unsigned long)&bi;
	attr.info.info_len = sizeof(bi);
	// "vmkorvu" and its NUL need 8 bytes and there are 3, so the name is cut to "vm" with a NUL
	// and the call fails. The rest of the record is filled in all the same, with name_len as 7,
	// the length without the NUL.
	EXPECT_EQ(btf_get_info_by_fd(btf, &attr, (union bpf_attr __user *)&attr), -ENOSPC);
	EXPECT_EQ(std::string(name, 3), std::string("vm\0", 3));
	EXPECT_EQ(bi.name_len, 7u);
	EXPECT_EQ(bi.btf_size, btf->data_size);
	EXPECT_EQ(bi.id, 42u);
	EXPECT_EQ(memcmp(copy.data(), btf->data, copy.size()), 0);
	EXPECT_EQ(attr.info.info_len, sizeof(bi));

	// A name address with no room behind it is refused. btf_size is set anew because the last call
	// wrote the full length into it.
	bi.name_len = 0;
	bi.btf_size = (u32)copy.size();
	EXPECT_EQ(btf_get_info_by_fd(btf, &attr, (union bpf_attr __user *)&attr), -EINVAL);
	// The id was set by hand and never allocated, so it is taken back before the object is freed
	// at the end of the scope.
	l.r.btf->id = 0;
}

} // namespace btf_test

namespace btf_test {

// Walks through structures: an element of an array member, a member of a
// first member, an element of a trailing flexible array; the comparisons
// of types and names the call checks use.
TEST(Btf, StructureWalksAndTypeMatches)
{
	Blob b;
	u32 l = b.add_int("long", 8, int_data(64, 0, 1));				     // 1
	// p names id 4, the pointer to elem added two records later, and sits at byte 8 of the 16.
	u32 elem = b.add({b.str("elem"), info(BTF_KIND_STRUCT, 2), 16, b.str("x"), l, 0, b.str("p"), 4, 64}); // 2
	u32 arr = b.add({0, info(BTF_KIND_ARRAY), 0, elem, l, 4});			     // 3
	b.add({0, info(BTF_KIND_PTR), elem});						     // 4
	// Four elements of 16 bytes fill 0 to 63, and n follows at byte 64.
	u32 outer = b.add({b.str("outer"), info(BTF_KIND_STRUCT, 2), 72, b.str("arr"), arr, 0, b.str("n"), l, 512});
	u32 inner = b.add({b.str("inner"), info(BTF_KIND_STRUCT, 1), 16, b.str("e"), elem, 0});
	// wrap begins with inner, which begins with elem, so offset 0 of wrap is also the start of an
	// elem two levels down.
	u32 wrap = b.add({b.str("wrap"), info(BTF_KIND_STRUCT, 1), 16, b.str("in"), inner, 0});
	// An array of no elements adds nothing to flex, whose size is 8 although items starts at that
	// very byte.
	u32 flex_arr = b.add({0, info(BTF_KIND_ARRAY), 0, elem, l, 0});
	u32 flex = b.add({b.str("flex"), info(BTF_KIND_STRUCT, 2), 8, b.str("n"), l, 0, b.str("items"), flex_arr, 64});
	u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 3), l, b.str("a"), l, b.str("skb__nullable"), inner,
			   b.str("__nullable"), 4});
	Loaded ld(b);
	const struct btf *btf = ld.r.btf;
	struct bpf_reg_state reg = {};
	u32 next = 0, flag = 0;

	ASSERT_EQ(ld.r.err, 0) << ld.r.log;
	// The third element of the array at offset 32, itself or through
	// a struct that begins with it; only loosely.
	EXPECT_TRUE(btf_struct_ids_match(nullptr, btf, outer, 32, btf, elem, false));
	EXPECT_FALSE(btf_struct_ids_match(nullptr, btf, outer, 32, btf, elem, true));
	// Byte 40 is the member p of the third element, 32 + 8, not the start of an elem.
	EXPECT_FALSE(btf_struct_ids_match(nullptr, btf, outer, 40, btf, elem, false));
	EXPECT_TRUE(btf_struct_ids_match(nullptr, btf, wrap, 0, btf, elem, false));
	EXPECT_TRUE(btf_struct_ids_match(nullptr, btf, wrap, 0, btf, wrap, true));
	EXPECT_FALSE(btf_struct_ids_match(nullptr, btf, outer, 64, btf, inner, false));

	// Loads: a number, a pointer member, an element of the flexible
	// array past the struct's end, and a pointer read in part.
	reg.btf = ld.r.btf;
	// next is the type a loaded pointer leads to, 0 for a number. Offset 40 of outer is 2 x 16 +
	// 8, p of the third element; in flex that member is at 8 + 2 x 16 + 8 = 48, beyond the
	// struct's size. 44 would read half a pointer, and 72 is past outer, which does not end in a
	// flexible array.
	struct {
		u32 type;
		int off, size, ret;
		u32 next;
	} loads[] = {
		{outer, 16, 8, SCALAR_VALUE, 0},  {outer, 40, 8, PTR_TO_BTF_ID, elem}, {flex, 8 + 16 * 2 + 8, 8, PTR_TO_BTF_ID, elem},
		{flex, 8 + 16 + 0, 8, SCALAR_VALUE, 0}, {outer, 44, 4, -EACCES, 0}, {outer, 72, 1, -EACCES, 0},
	};
	for (const auto &c : loads) {
		reg.btf_id = c.type;
		// Cleared so that the type from the row before cannot pass for this one's.
		next = 0;
		EXPECT_EQ(btf_struct_access(nullptr, &reg, c.off, c.size, BPF_READ, &next, &flag, nullptr), c.ret)
			<< c.type << "+" << c.off;
		EXPECT_EQ(next, c.next) << c.type << "+" << c.off;
	}

	// Names: parameter suffixes and the "___init" alias of a type.
	const struct btf_param *params = btf_type_params(btf_type_by_id(btf, proto));
	EXPECT_FALSE(btf_param_match_suffix(btf, &params[0], "__nullable"));
	EXPECT_TRUE(btf_param_match_suffix(btf, &params[1], "__nullable"));
	// The third name is the suffix and nothing else; something has to stand before it.
	EXPECT_FALSE(btf_param_match_suffix(btf, &params[2], "__nullable"));
	// Arguments take slots of 8 bytes: a takes one and the struct of 16 bytes two, so the third
	// starts at 24 and the end is at 32.
	EXPECT_EQ(btf_ctx_arg_offset(btf, btf_type_by_id(btf, proto), 2), 24);
	EXPECT_EQ(btf_ctx_arg_offset(btf, btf_type_by_id(btf, proto), 3), 32);
	EXPECT_TRUE(btf_is_projection_of("__sk_buff", "sk_buff"));
	EXPECT_FALSE(btf_is_projection_of("sk_buff", "__sk_buff"));

	Blob names;
	u32 conn = names.add({names.str("nf_conn"), info(BTF_KIND_STRUCT), 0});
	u32 conn_init = names.add({names.str("nf_conn___init"), info(BTF_KIND_STRUCT), 0});
	u32 con_init = names.add({names.str("nf_con___init"), info(BTF_KIND_STRUCT), 0});
	u32 conn_xinit = names.add({names.str("nf_conn___inix"), info(BTF_KIND_STRUCT), 0});
	Loaded n(names);
	ASSERT_EQ(n.r.err, 0) << n.r.log;
	EXPECT_TRUE(btf_type_ids_nocast_alias(nullptr, n.r.btf, conn, n.r.btf, conn_init));
	EXPECT_TRUE(btf_type_ids_nocast_alias(nullptr, n.r.btf, conn_init, n.r.btf, conn));
	// Exactly one of the two names must carry the suffix, so even a type and itself are no aliases
	// here. Of the last two, nf_con differs before the suffix and ___inix in its last letter.
	EXPECT_FALSE(btf_type_ids_nocast_alias(nullptr, n.r.btf, conn_init, n.r.btf, conn_init));
	EXPECT_FALSE(btf_type_ids_nocast_alias(nullptr, n.r.btf, conn, n.r.btf, con_init));
	EXPECT_FALSE(btf_type_ids_nocast_alias(nullptr, n.r.btf, conn, n.r.btf, conn_xinit));

	// The same id names the same type only in the same object or
	// through a shared record.
	EXPECT_TRUE(btf_types_are_same(btf, elem, btf, elem));
	EXPECT_FALSE(btf_types_are_same(btf, elem, btf, outer));
	// Both objects have an id 1, the long in one and nf_conn in the other.
	EXPECT_FALSE(btf_types_are_same(btf, 1, n.r.btf, 1));
}

/* Values printed by their types: names and brackets, zeros left out below
 * the top unless asked for, strings stopped at their NUL, bitfields in
 * hexadecimal, union members apart in compact form, and the buffer form
 * telling the whole length when the buffer is short. Every case reads the
 * value through the safe window, one larger than the window too. */
TEST(Btf, ValuesPrintByTheirTypes)
{
	Blob b;
	const u32 i = b.add_int();						       /* 1 */
	const u32 ui = b.add_int("unsigned int", 4, int_data(32));		       /* 2 */
	const u32 ch = b.add_int("char", 1, int_data(8, 0, BTF_INT_SIGNED));	       /* 3 */
	const u32 i24 = b.add_int("int24", 4, int_data(24, 0, BTF_INT_SIGNED));      /* 4 */
	const u32 l = b.add_int("long", 8, int_data(64, 0, BTF_INT_SIGNED));	       /* 5 */
	const u32 chars = b.add({0, info(BTF_KIND_ARRAY), 0, ch, i, 8});	       /* 6 */
	const u32 s1 = b.add({b.str("s1"), info(BTF_KIND_STRUCT, 2), 8, b.str("x"), i, 0, b.str("y"), i, 32});
	const u32 outer = b.add({b.str("outer"), info(BTF_KIND_STRUCT, 2), 12, b.str("x"), i, 0, b.str("in"), s1, 32});
	const u32 named =
		b.add({b.str("named"), info(BTF_KIND_STRUCT, 2), 12, b.str("id"), i, 0, b.str("name"), chars, 32});
	// a takes 3 bits at 0 and b 24 bits at 3, so b lies across byte bounds and ends at bit 27.
	const u32 bf = b.add({b.str("bf"), info(BTF_KIND_STRUCT, 2, true), 4, b.str("a"), i, 3u << 24 | 0, b.str("b"), i,
			      24u << 24 | 3});
	const u32 un = b.add({b.str("u"), info(BTF_KIND_UNION, 2), 4, b.str("a"), i, 0, b.str("b"), ui, 0});
	// b.nr is read before add() raises it: the pointer itself becomes nr + 1 and the struct added
	// next nr + 2.
	const u32 node_ptr = b.add({0, info(BTF_KIND_PTR), b.nr + 2});
	const u32 node = b.add({b.str("node"), info(BTF_KIND_STRUCT, 1), 8, b.str("next"), node_ptr, 0});
	const u32 en = b.add({b.str("e"), info(BTF_KIND_ENUM, 2), 4, b.str("A"), 0, b.str("B"), 3});
	const u32 myint = b.add({b.str("myint"), info(BTF_KIND_TYPEDEF), i});
	const u32 big = b.add({b.str("big"), info(BTF_KIND_STRUCT, 5), 40, b.str("a"), l, 0, b.str("b"), l, 64,
			       b.str("c"), l, 128, b.str("d"), l, 192, b.str("e"), l, 256});
	const u32 td = b.add({b.str("td"), info(BTF_KIND_STRUCT, 1), 4, b.str("v"), myint, 0});
	Loaded n(b);
	ASSERT_EQ(n.r.err, 0) << n.r.log;

	struct Case {
		const char *name;
		u32 type;
		std::vector<u8> bytes;
		u64 flags;
		const char *out;
	};
	// Lays the numbers out in the host's byte order, as the fields of a value in memory would be.
	const auto words = [](std::initializer_list<s32> v) {
		std::vector<u8> out(v.size() * 4);

		memcpy(out.data(), std::data(v), out.size());
		return out;
	};
	// Five longs holding 1 to 5, with only the first byte of each set, which gives these values on
	// a little-endian host.
	std::vector<u8> big_bytes(40);
	for (int k = 0; k < 5; k++)
		big_bytes[k * 8] = (u8)(k + 1);
	std::vector<u8> named_bytes = words({7, 0, 0});
	named_bytes[4] = 'a';
	named_bytes[5] = 'b';
	named_bytes[7] = 'z'; /* past the NUL: never printed */
	const u64 C = BTF_F_COMPACT;
	// Worked for the bitfields: the word is 0x7fffffd, whose low 3 bits give 5 and whose next 24
	// give 0xffffff. Without BTF_F_ZERO, the words 0 and 5 of s1 print .y alone.
	const Case cases[] = {
		{"a zero at the top", i, words({0}), 0, "(int)0\n"},
		{"a struct, indented", s1, words({0, 5}), 0, "(struct s1){\n .y = (int)5,\n}\n"},
		{"zeros asked for", s1, words({0, 5}), C | BTF_F_ZERO, "(struct s1){.x = (int)0,.y = (int)5,}"},
		{"an all-zero struct at the top", s1, words({0, 0}), C, "(struct s1){}"},
		{"an all-zero struct below it", outer, words({1, 0, 0}), C, "(struct outer){.x = (int)1,}"},
		{"a struct below with a value", outer, words({1, 0, 2}), C,
		 "(struct outer){.x = (int)1,.in = (struct s1){.y = (int)2,},}"},
		{"a string stops at its NUL", named, named_bytes, C,
		 "(struct named){.id = (int)7,.name = (char[])['a','b',],}"},
		{"bitfields", bf, words({5 | 0xffffff << 3}), C, "(struct bf){.a = (int)0x5,.b = (int)0xffffff,}"},
		{"a 24-bit integer", i24, words({-1}), 0, "(int24)0xffffff\n"},
		{"union members apart", un, words({7}), C, "(union u){.a = (int)7|.b = (unsigned int)7|}"},
		{"an enumerator", en, words({3}), 0, "(enum e)B\n"},
		{"no enumerator", en, words({9}), 0, "(enum e)9\n"},
		{"a member's typedef name", td, words({4}), C, "(struct td){.v = (myint)4,}"},
		{"no names", s1, words({0, 5}), C | BTF_F_NONAME, "{5,}"},
		{"a struct larger than the window", big, big_bytes, C,
		 "(struct big){.a = (long)1,.b = (long)2,.c = (long)3,.d = (long)4,.e = (long)5,}"},
	};
	for (const Case &c : cases) {
		char buf[256];
		std::vector<u8> obj = c.bytes;

		// Filled with a non-zero byte, so that the text ends only where the printer wrote its NUL.
		memset(buf, 0x7f, sizeof(buf));
		int len = btf_type_snprintf_show(n.r.btf, c.type, obj.data(), buf, sizeof(buf), c.flags);
		EXPECT_EQ(std::string(buf), c.out) << c.name;
		EXPECT_EQ(len, (int)strlen(c.out)) << c.name;
	}

	/* A short buffer takes what fits and the length says what all
	 * needs. */
	char small[4];
	std::vector<u8> zero = words({0});
	// "(int)0" and its newline are 7 characters, of which three fit beside the NUL.
	EXPECT_EQ(btf_type_snprintf_show(n.r.btf, i, zero.data(), small, sizeof(small), 0), 7);
	EXPECT_STREQ(small, "(in");

	/* Pointers are hashed unless asked for raw. */
	void *next = (void *)0x123456;
	char raw[64], hashed[64], want[64];
	snprintf(want, sizeof(want), "(struct node){.next = (struct node *)0x%px,}", next);
	// A struct node is nothing but one pointer, so the address of next serves as the address of
	// the value.
	btf_type_snprintf_show(n.r.btf, node, &next, raw, sizeof(raw), C | BTF_F_PTR_RAW);
	btf_type_snprintf_show(n.r.btf, node, &next, hashed, sizeof(hashed), C);
	EXPECT_STREQ(raw, want);
	EXPECT_STRNE(hashed, want);
	// The hashed digits cannot be known beforehand, so only the text in front of them is compared.
	EXPECT_EQ(std::string(hashed).rfind("(struct node){.next = (struct node *)0x", 0), 0u) << hashed;
}

namespace {

/* Kernel functions standing for the image's: two plain kfuncs, an
 * iterator's constructor, next and destructor with a misnamed and a
 * mistyped one, a destructor of struct obj and one of two parameters. */
struct KfuncTypes {
	Blob b;
	u32 i, a, c, it_new, it_next, it_destroy, it_misnamed, it_next_int, obj, release, release2;

	KfuncTypes()
	{
		i = b.add_int();
		u32 iter = b.add({b.str("bpf_iter_num"), info(BTF_KIND_STRUCT, 1), 8, b.str("s"), i, 0});
		u32 iter_ptr = b.add({0, info(BTF_KIND_PTR), iter});
		u32 int_ptr = b.add({0, info(BTF_KIND_PTR), i});
		obj = b.add({b.str("obj"), info(BTF_KIND_STRUCT, 1), 4, b.str("n"), i, 0});
		u32 obj_ptr = b.add({0, info(BTF_KIND_PTR), obj});
		// Both names are stored once and their offsets shared by the prototypes below.
		u32 it = b.str("it"), x = b.str("x");
		u32 plain = b.add({0, info(BTF_KIND_FUNC_PROTO), i});
		u32 new_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, it, iter_ptr, x, i});
		u32 next_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), int_ptr, it, iter_ptr});
		u32 next_int_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), i, it, iter_ptr});
		u32 destroy_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), 0, it, iter_ptr});
		u32 release_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), 0, x, obj_ptr});
		// One parameter more than a destructor may have.
		u32 release2_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), 0, x, obj_ptr, x, i});
		auto fn = [&](const char *name, u32 proto) { return b.add({b.str(name), info(BTF_KIND_FUNC), proto}); };

		a = fn("kf_a", plain);
		c = fn("kf_c", plain);
		it_new = fn("bpf_iter_num_new", new_proto);
		it_next = fn("bpf_iter_num_next", next_proto);
		it_destroy = fn("bpf_iter_num_destroy", destroy_proto);
		// The right prototype under a name that is not the role's. it_next_int below is the
		// reverse, the right name with a prototype returning an int instead of a pointer, so each
		// breaks one rule. Two functions may share a name here because the sets go by id.
		it_misnamed = fn("bpf_iter_num_step", next_proto);
		it_next_int = fn("bpf_iter_num_next", next_int_proto);
		release = fn("obj_release", release_proto);
		release2 = fn("obj_release2", release2_proto);
	}
};

/* A set of (id, flags) pairs. */
struct Set {
	// Laid out as the set is in memory: the count, the set's flags, then an id and its flags for
	// each entry.
	std::vector<u32> words;
	struct btf_kfunc_id_set kset = {};

	Set(std::initializer_list<std::pair<u32, u32>> pairs, u32 flags = BTF_SET8_KFUNCS,
	    btf_kfunc_filter_t filter = nullptr)
	{
		words = {(u32)pairs.size(), flags};
		for (const auto &p : pairs)
			words.insert(words.end(), {p.first, p.second});
		kset.filter = filter;
	}
	/* The registration request, over the words as they are now. */
	const struct btf_kfunc_id_set *get()
	{
		// Set at each request and not in the constructor, because words may have been replaced
		// since, and a copied Set has a vector of its own.
		kset.set = (struct btf_id_set8 *)words.data();
		return &kset;
	}
};

// An empty program with room for one instruction, never run: it serves as the caller whose type
// decides the answers.
struct Prog {
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(1), 0);

	explicit Prog(enum bpf_prog_type type) { fp->type = type; }
	~Prog() { bpf_prog_free(fp); }
};

} // namespace

/* Kfunc sets are kept per hook on the BTF that describes them, merged
 * and sorted, each id with its flags; a program sees the common hook's
 * and its own type's (an extension its target's), less what a filter
 * withholds. Iterator kfuncs must keep their naming and shape, and any
 * refusal takes the BTF's whole table with it. */
TEST(Btf, KfuncSetsAnswerWhichProgramsMayCallWhat)
{
	KfuncTypes k;
	Loaded n(k.b);
	ASSERT_EQ(n.r.err, 0) << n.r.log;
	struct btf *btf = n.r.btf;
	Prog tc(BPF_PROG_TYPE_SCHED_CLS), xdp(BPF_PROG_TYPE_XDP), ext(BPF_PROG_TYPE_EXT);

	// Requests without a module register on this object, so it has to be set first and cleared
	// again before n frees it.
	bpf_host_btf_vmkorvu = btf;
	/* Not marked as a kfunc set: refused (a module's, so no warning). */
	Set unmarked({{k.a, 0}}, 0);
	unmarked.kset.owner = (struct module *)1;
	EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, unmarked.get()), -EINVAL);

	// The higher id is given first, so sorting has to move each id together with its flags.
	Set two({{k.c, 7}, {k.a, 3}});
	ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, two.get()), 0);
	u32 *flags = btf_kfunc_id_set_contains(btf, k.c, tc.fp);
	// Ends the test on null, as the next line reads through the pointer.
	ASSERT_NE(flags, nullptr);
	EXPECT_EQ(*flags, 7u);
	EXPECT_EQ(*btf_kfunc_id_set_contains(btf, k.a, tc.fp), 3u);
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.a, xdp.fp), nullptr);
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.it_new, tc.fp), nullptr);
	/* An extension of a classifier calls what the classifier may. */
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.a, ext.fp), nullptr);
	// The lookup for an extension goes by this saved type of its target, and until it is set the
	// answer is null.
	ext.fp->aux->saved_dst_prog_type = BPF_PROG_TYPE_SCHED_CLS;
	EXPECT_NE(btf_kfunc_id_set_contains(btf, k.a, ext.fp), nullptr);

	/* The kernel's sets for one hook accumulate, sorted again. */
	Set iter({{k.it_destroy, KF_ITER_DESTROY}, {k.it_new, KF_ITER_NEW}, {k.it_next, KF_ITER_NEXT}});
	// The roles in the flags are checked against names and prototypes, so these are the
	// well-formed functions. a and c from the first request must survive the merge.
	ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, iter.get()), 0);
	for (u32 id : {k.a, k.c, k.it_new, k.it_next, k.it_destroy})
		EXPECT_NE(btf_kfunc_id_set_contains(btf, id, tc.fp), nullptr) << id;

	/* The common hook serves every program type; a filter withholds. */
	Set common({{k.release, 0}}, BTF_SET8_KFUNCS, [](const struct bpf_prog *prog, u32 id) {
		// A non-zero answer hides the id from that program, while the set stays registered for the
		// others.
		return prog->type == BPF_PROG_TYPE_XDP ? -EACCES : 0;
	});
	ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_UNSPEC, common.get()), 0);
	EXPECT_NE(btf_kfunc_id_set_contains(btf, k.release, tc.fp), nullptr);
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.release, xdp.fp), nullptr);

	Set fmodret({{k.c, 0}});
	// c is already callable by a classifier, but the modify-return set is kept apart and needs a
	// request of its own.
	EXPECT_EQ(btf_kfunc_is_modify_return(btf, k.c, tc.fp), nullptr);
	ASSERT_EQ(register_btf_fmodret_id_set(fmodret.get()), 0);
	EXPECT_NE(btf_kfunc_is_modify_return(btf, k.c, tc.fp), nullptr);

	/* Refusals, each taking the whole table with it. */
	struct Bad {
		const char *name;
		Set set;
		int err;
	} bad[] = {
		{"not a function", Set({{k.i, 0}}), -EINVAL},
		{"two iterator roles", Set({{k.it_next, KF_ITER_NEXT | KF_ITER_NEW}}), -EINVAL},
		{"an iterator misnamed", Set({{k.it_misnamed, KF_ITER_NEXT}}), -EINVAL},
		{"next returning a number", Set({{k.it_next_int, KF_ITER_NEXT}}), -EINVAL},
		{"a constructor marked as the destructor", Set({{k.it_new, KF_ITER_DESTROY}}), -EINVAL},
	};
	for (Bad &c : bad) {
		// Registered anew for each row, so that there is a table whose state can be looked at
		// after the refusal.
		ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, two.get()), 0) << c.name;
		EXPECT_NE(btf_kfunc_id_set_contains(btf, k.a, xdp.fp), nullptr) << c.name;
		EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, c.set.get()), c.err) << c.name;
		/* A refused prototype fails before the merge: the table stays. */
		EXPECT_NE(btf_kfunc_id_set_contains(btf, k.a, xdp.fp), nullptr) << c.name;
		// Dropped by hand, since the refusal left it in place; the next row then starts with
		// nothing registered.
		btf_free_kfunc_tabs(btf);
	}
	/* A merge past 256 ids of a hook refuses and frees the table. */
	ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, two.get()), 0);
	Set big({{k.c, 0}});
	// 255 entries beside the 2 already held make 257. Repeating one id is enough, because entries
	// are counted and not distinct ids.
	big.words = {255, BTF_SET8_KFUNCS};
	for (int j = 0; j < 255; j++)
		big.words.insert(big.words.end(), {k.c, 0});
	EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, big.get()), -E2BIG);
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.a, xdp.fp), nullptr);
	// The classifier's ids were already dropped by btf_free_kfunc_tabs() in the loop above.
	EXPECT_EQ(btf_kfunc_id_set_contains(btf, k.a, tc.fp), nullptr);

	/* Destructors: of one parameter, returning nothing. */
	const struct btf_id_dtor_kfunc good[] = {{k.obj, k.release}}, bad_dtor[] = {{k.obj, k.release2}};
	EXPECT_EQ(btf_find_dtor_kfunc(btf, k.obj), -ENOENT);
	EXPECT_EQ(register_btf_id_dtor_kfuncs(bad_dtor, 1, nullptr), -EINVAL);
	// The refusal just before must not stand in the way of a valid request.
	ASSERT_EQ(register_btf_id_dtor_kfuncs(good, 1, nullptr), 0);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, k.obj), (s32)k.release);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, k.i), -ENOENT);
	// 255 more beside the one already held make 256, which is too many here, and the refusal drops
	// the table along with the destructor found a moment ago.
	std::vector<struct btf_id_dtor_kfunc> dtors(255, good[0]);
	EXPECT_EQ(register_btf_id_dtor_kfuncs(dtors.data(), (u32)dtors.size(), nullptr), -E2BIG);
	EXPECT_EQ(btf_find_dtor_kfunc(btf, k.obj), -ENOENT);

	/* No kernel type information: nothing to register on. */
	bpf_host_btf_vmkorvu = nullptr;
	EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, two.get()), -ENOENT);
	EXPECT_EQ(register_btf_id_dtor_kfuncs(good, 1, nullptr), -ENOENT);
}

// The lookups of probe arguments: a member inside an unnamed union is
// found with the union's offset, a named member of the outer type wins,
// the seventeenth unnamed member is not searched, and a function's
// prototype and parameters are found by name.
TEST(Btf, ProbeLookupsOfFunctionsAndMembers)
{
	Blob b;
	u32 i = b.add_int();
	u32 u = b.add({0, info(BTF_KIND_UNION, 2), 4, b.str("x"), i, 0, b.str("y"), i, 0});
	// The third member has no name, so x and y are found as if outer had declared them itself, at
	// bit 64.
	u32 outer = b.add({b.str("outer"), info(BTF_KIND_STRUCT, 3), 12, b.str("a"), i, 0, b.str("b"), i, 32, 0, u, 64});
	u32 last = b.add({0, info(BTF_KIND_UNION, 1), 4, b.str("only17"), i, 0});
	// 17 unnamed unions of 4 bytes, each at k x 32 bits. The first 16 share u, and the last one
	// alone holds only17. The record is written by hand, so nr is raised by hand.
	std::vector<u32> many = {b.str("many"), info(BTF_KIND_STRUCT, 17), 17 * 4};
	for (u32 k = 0; k < 17; k++)
		many.insert(many.end(), {0, k < 16 ? u : last, k * 32});
	b.types.insert(b.types.end(), many.begin(), many.end());
	u32 many_id = ++b.nr;
	u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("dfd"), i, b.str("name"), i});
	u32 empty = b.add({0, info(BTF_KIND_FUNC_PROTO, 0), i});
	b.add({b.str("probed"), info(BTF_KIND_FUNC), proto});
	b.add({b.str("noargs"), info(BTF_KIND_FUNC), empty});
	Loaded n(b);
	ASSERT_EQ(n.r.err, 0) << n.r.log;
	struct btf *btf = n.r.btf;

	// 99 is no offset that occurs here, so a lookup that leaves off unwritten is noticed.
	u32 off = 99;
	const struct btf_member *m = btf_find_struct_member(btf, btf_type_by_id(btf, outer), "x", &off);
	ASSERT_FALSE(IS_ERR_OR_NULL(m));
	EXPECT_STREQ(btf_name_by_offset(btf, m->name_off), "x");
	// In bits. x is at 0 in the union and the union at 64 in outer; the full position is m->offset
	// plus off.
	EXPECT_EQ(off, 64u);
	m = btf_find_struct_member(btf, btf_type_by_id(btf, outer), "b", &off);
	ASSERT_FALSE(IS_ERR_OR_NULL(m));
	EXPECT_EQ(m->offset, 32u);
	// b is a member of outer itself, so its own offset is already the full position and nothing is
	// added.
	EXPECT_EQ(off, 0u);
	EXPECT_EQ(btf_find_struct_member(btf, btf_type_by_id(btf, outer), "zz", &off), nullptr);
	// An int has no members to search, which is an error, while a struct without the wanted member
	// gives null.
	EXPECT_EQ(PTR_ERR(btf_find_struct_member(btf, btf_type_by_id(btf, i), "x", &off)), -EINVAL);
	// Sixteen unnamed members are stacked; the last found is searched
	// first, and the seventeenth never.
	m = btf_find_struct_member(btf, btf_type_by_id(btf, many_id), "x", &off);
	ASSERT_FALSE(IS_ERR_OR_NULL(m));
	// The members 0 to 15 are stacked and 15 is taken off first, giving 15 x 32 = 480.
	EXPECT_EQ(off, 15u * 32);
	EXPECT_EQ(btf_find_struct_member(btf, btf_type_by_id(btf, many_id), "only17", &off), nullptr);

	bpf_host_btf_vmkorvu = btf;
	struct btf *held = nullptr;
	// p points into held, which comes with a reference, so btf_put() has to wait until p and its
	// parameters are no longer used.
	const struct btf_type *p = btf_find_func_proto("probed", &held);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(held, btf);
	s32 nr = -1;
	const struct btf_param *params = btf_get_func_param(p, &nr);
	ASSERT_EQ(nr, 2);
	EXPECT_STREQ(btf_name_by_offset(btf, params[1].name_off), "name");
	btf_put(held);
	p = btf_find_func_proto("noargs", &held);
	ASSERT_NE(p, nullptr);
	// A function without parameters gives null with nr at 0, which is not an error; the int
	// further down is one.
	EXPECT_EQ(btf_get_func_param(p, &nr), nullptr);
	EXPECT_EQ(nr, 0);
	btf_put(held);
	EXPECT_EQ(btf_find_func_proto("nosuch", &held), nullptr);
	// Nothing was found, so no reference was taken and there is nothing to put.
	EXPECT_EQ(held, nullptr);
	EXPECT_EQ(PTR_ERR(btf_get_func_param(btf_type_by_id(btf, i), &nr)), -EINVAL);
	// Cleared before n is destroyed, so that a later test does not find a freed object here.
	bpf_host_btf_vmkorvu = nullptr;
}

} // namespace btf_test
