// The special fields of values, over loaded type blobs: a table of value
// layouts, each with the record it gives (kinds and offsets) or its
// error, covering locks and timers in place, nested and repeated, fields
// that are plain data for their size or alignment, tagged kernel-object
// pointers, list heads with and without their "contains:" declaration,
// bitfields and data sections.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>

#include "../btf_internal.h"
#include "btf_blob.h"

namespace btf_fields_test {

using namespace btf_blob;

namespace {

// bit_off is in bits, as the record stores it, while the expected Field offsets are in bytes: a
// lock given here at 32 is expected at byte 4.
struct Member {
	std::string name;
	u32 type;
	u32 bit_off;
};

/* A blob with the special structs every case may use. */
struct Types : Blob {
	// The constructor hands these out in order, int_id as 1 through refcount as 8, so a case's own
	// records start at id 9.
	u32 int_id, u64_id, lock, timer, list_head, list_node, rb_node, refcount;

	Types()
	{
		int_id = add_int();
		u64_id = add_int("long", 8, int_data(64, 0, 1));
		// Nothing in the blob marks these structs apart from their names, sizes and members, so
		// the spelling and the sizes here are what the parser has to go on.
		lock = add_struct("bpf_spin_lock", 4, {{"val", int_id, 0}});
		timer = add_struct("bpf_timer", 16, {{"a", u64_id, 0}, {"b", u64_id, 64}});
		list_head = add_struct("bpf_list_head", 16, {{"a", u64_id, 0}, {"b", u64_id, 64}});
		list_node = add_struct("bpf_list_node", 24, {{"a", u64_id, 0}, {"b", u64_id, 64}, {"c", u64_id, 128}});
		rb_node = add_struct("bpf_rb_node", 32,
				     {{"a", u64_id, 0}, {"b", u64_id, 64}, {"c", u64_id, 128}, {"d", u64_id, 192}});
		refcount = add_struct("bpf_refcount", 4, {{"refs", int_id, 0}});
	}
	// Writes one record of 3 + 3 x members words and counts it once at the end; calling add() per
	// member would give each member an id of its own. Arguments are evaluated before the body
	// runs, so a nested add_array() or add_ptr() in the member list finishes its record, with its
	// lower id, before this one starts.
	u32 add_struct(const std::string &name, u32 size, std::vector<Member> members, bool kflag = false)
	{
		types.insert(types.end(), {str(name), info(BTF_KIND_STRUCT, (u32)members.size(), kflag), size});
		for (const auto &m : members)
			types.insert(types.end(), {str(m.name), m.type, m.bit_off});
		return ++nr;
	}
	u32 add_array(u32 elem, u32 nelems) { return add({0, info(BTF_KIND_ARRAY), 0, elem, int_id, nelems}); }
	u32 add_ptr(u32 target) { return add({0, info(BTF_KIND_PTR), target}); }
	u32 add_type_tag(const std::string &tag, u32 target) { return add({str(tag), info(BTF_KIND_TYPE_TAG), target}); }
	// comp counts the target's members from 0, so 1 tags h in a struct of l and h.
	u32 add_decl_tag(const std::string &value, u32 target, int comp)
	{
		return add({str(value), info(BTF_KIND_DECL_TAG), target, (u32)comp});
	}
};

struct Field {
	enum btf_field_type type;
	u32 offset;
};

// List and tree nodes are absent, so the cases that expect them pass object_mask.
const u32 map_mask = BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR | BPF_LIST_HEAD | BPF_RB_ROOT | BPF_REFCOUNT | BPF_WORKQUEUE;
/* What a struct that programs allocate is scanned for. */
const u32 object_mask = BPF_SPIN_LOCK | BPF_LIST_HEAD | BPF_LIST_NODE | BPF_RB_ROOT | BPF_RB_NODE | BPF_REFCOUNT | BPF_KPTR;

// build may add further records after the value type, as the "contains:" tags do, so it returns
// the id itself rather than leaving the test to take the last one.
struct Case {
	const char *what;
	/* Builds the value type; its id is the result. */
	std::function<u32(Types &)> build;
	int err;		   /* 0: a record, or none when fields is empty */
	std::vector<Field> fields; /* in offset order */
	u32 mask = map_mask;
};

} // namespace

TEST(BtfFields, RecordsOfValueLayouts)
{
	const Case cases[] = {
		{"a lock after an int",
		 [](Types &t) { return t.add_struct("v", 8, {{"a", t.int_id, 0}, {"l", t.lock, 32}}); }, 0,
		 {{BPF_SPIN_LOCK, 4}}},
		{"no special field", [](Types &t) { return t.add_struct("v", 8, {{"a", t.u64_id, 0}}); }, 0, {}},
		{"two locks", [](Types &t) { return t.add_struct("v", 8, {{"a", t.lock, 0}, {"b", t.lock, 32}}); },
		 -E2BIG, {}},
		{"a nested lock beside a top one",
		 [](Types &t) {
			 // The inner lock lands at byte 4 + 4 = 8, beside the one at 0: nesting does not hide
			 // a second lock.
			 u32 inner = t.add_struct("in", 8, {{"x", t.int_id, 0}, {"l", t.lock, 32}});
			 return t.add_struct("v", 12, {{"l", t.lock, 0}, {"i", inner, 32}});
		 },
		 -E2BIG, {}},
		{"a nested lock alone",
		 [](Types &t) {
			 // Offsets add up through nesting: the inner struct at byte 8 plus the lock at byte 4
			 // in it gives 12.
			 u32 inner = t.add_struct("in", 8, {{"x", t.int_id, 0}, {"l", t.lock, 32}});
			 return t.add_struct("v", 16, {{"a", t.u64_id, 0}, {"i", inner, 64}});
		 },
		 0, {{BPF_SPIN_LOCK, 12}}},
		{"a timer at offset 4 is data",
		 [](Types &t) { return t.add_struct("v", 24, {{"a", t.int_id, 0}, {"t", t.timer, 32}}); }, 0, {}},
		{"a lock and a timer",
		 [](Types &t) { return t.add_struct("v", 24, {{"l", t.lock, 0}, {"t", t.timer, 64}}); }, 0,
		 {{BPF_SPIN_LOCK, 0}, {BPF_TIMER, 8}}},
		{"two timers in an array",
		 [](Types &t) { return t.add_struct("v", 32, {{"t", t.add_array(t.timer, 2), 0}}); }, -EINVAL, {}},
		{"four tagged pointers in an array",
		 [](Types &t) {
			 u32 obj = t.add_struct("prog_obj", 8, {{"x", t.u64_id, 0}});
			 // The chain runs pointer, tag, object: the tag is the pointer's target, not a wrapper
			 // around the pointer.
			 u32 p = t.add_ptr(t.add_type_tag("kptr", obj));
			 // The array starts at byte 8 and a pointer takes 8 bytes, so the elements land at 8,
			 // 16, 24 and 32, each as a field of its own.
			 return t.add_struct("v", 40, {{"a", t.u64_id, 0}, {"p", t.add_array(p, 4), 64}});
		 },
		 0, {{BPF_KPTR_REF, 8}, {BPF_KPTR_REF, 16}, {BPF_KPTR_REF, 24}, {BPF_KPTR_REF, 32}}},
		{"an untrusted and a per-CPU pointer",
		 [](Types &t) {
			 u32 obj = t.add_struct("prog_obj", 8, {{"x", t.u64_id, 0}});
			 u32 a = t.add_ptr(t.add_type_tag("kptr_untrusted", obj));
			 u32 b = t.add_ptr(t.add_type_tag("percpu_kptr", obj));
			 return t.add_struct("v", 16, {{"a", a, 0}, {"b", b, 64}});
		 },
		 0, {{BPF_KPTR_UNREF, 0}, {BPF_KPTR_PERCPU, 8}}},
		{"a pointer without a tag is data",
		 [](Types &t) { return t.add_struct("v", 8, {{"p", t.add_ptr(t.int_id), 0}}); }, 0, {}},
		{"an unknown pointer tag",
		 [](Types &t) {
			 u32 obj = t.add_struct("prog_obj", 8, {{"x", t.u64_id, 0}});
			 return t.add_struct("v", 8, {{"p", t.add_ptr(t.add_type_tag("other", obj)), 0}});
		 },
		 -EINVAL, {}},
		{"two tags in a row",
		 [](Types &t) {
			 u32 obj = t.add_struct("prog_obj", 8, {{"x", t.u64_id, 0}});
			 // The inner tag is built first and the outer one targets it, so the pointer meets two
			 // tags before the object; even equal ones are refused.
			 u32 tags = t.add_type_tag("kptr", t.add_type_tag("kptr", obj));
			 return t.add_struct("v", 8, {{"p", t.add_ptr(tags), 0}});
		 },
		 -EINVAL, {}},
		{"a bitfield member",
		 [](Types &t) {
			 // kflag is left false, so 3 is a plain bit offset. It falls inside a byte, which
			 // refuses the whole value although the lock after it starts at a whole byte.
			 return t.add_struct("v", 8, {{"a", t.int_id, 3}, {"l", t.lock, 32}});
		 },
		 -EINVAL, {}},
		{"a list head without its declaration",
		 [](Types &t) { return t.add_struct("v", 24, {{"l", t.lock, 0}, {"h", t.list_head, 64}}); }, -EINVAL,
		 {}},
		{"a list head whose element lacks the node",
		 [](Types &t) {
			 t.add_struct("elem", 32, {{"x", t.u64_id, 0}, {"n", t.list_node, 64}});
			 u32 v = t.add_struct("v", 24, {{"l", t.lock, 0}, {"h", t.list_head, 64}});
			 // The tag names the element struct and then its node member. elem exists, but its
			 // node is called n, so the search for other fails.
			 t.add_decl_tag("contains:elem:other", v, 1);
			 return v;
		 },
		 -ENOENT, {}},
		{"a list head of a missing element",
		 [](Types &t) {
			 u32 v = t.add_struct("v", 24, {{"l", t.lock, 0}, {"h", t.list_head, 64}});
			 t.add_decl_tag("contains:nothing:n", v, 1);
			 return v;
		 },
		 -ENOENT, {}},
		{"a list head without a lock",
		 [](Types &t) {
			 t.add_struct("elem", 32, {{"x", t.u64_id, 0}, {"n", t.list_node, 64}});
			 u32 v = t.add_struct("v", 16, {{"h", t.list_head, 0}});
			 t.add_decl_tag("contains:elem:n", v, 0);
			 return v;
		 },
		 -EINVAL, {}},
		{"a list head with its lock",
		 [](Types &t) {
			 t.add_struct("elem", 32, {{"x", t.u64_id, 0}, {"n", t.list_node, 64}});
			 u32 v = t.add_struct("v", 24, {{"l", t.lock, 0}, {"h", t.list_head, 64}});
			 t.add_decl_tag("contains:elem:n", v, 1);
			 return v;
		 },
		 0, {{BPF_SPIN_LOCK, 0}, {BPF_LIST_HEAD, 8}}},
		{"an element on a list and a tree without a count",
		 [](Types &t) {
			 // The list node takes 24 bytes, so the tree node starts at bit 192 and the struct
			 // ends at 24 + 32 = 56.
			 return t.add_struct("elem", 56, {{"n", t.list_node, 0}, {"r", t.rb_node, 192}});
		 },
		 -EINVAL, {}, object_mask},
		{"an element on a list and a tree with a count",
		 [](Types &t) {
			 return t.add_struct("elem", 64,
					     {{"n", t.list_node, 0}, {"r", t.rb_node, 192}, {"c", t.refcount, 448}});
		 },
		 0, {{BPF_LIST_NODE, 0}, {BPF_RB_NODE, 24}, {BPF_REFCOUNT, 56}}, object_mask},
		{"a data section holding a lock",
		 [](Types &t) {
			 u32 a = t.add({t.str("a"), info(BTF_KIND_VAR), t.u64_id, 1});
			 u32 l = t.add({t.str("l"), info(BTF_KIND_VAR), t.lock, 1});
			 // Each entry is a variable's id, byte offset and size: a fills bytes 0 to 7 and l
			 // starts at 8.
			 return t.add({t.str(".data"), info(BTF_KIND_DATASEC, 2), 12, a, 0, 8, l, 8, 4});
		 },
		 0, {{BPF_SPIN_LOCK, 8}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh blob per case, because elem is laid out differently in several rows and is
		// looked up by name.
		Types t;
		u32 id = c.build(t);
		std::vector<u8> bytes = t.bytes();
		union bpf_attr attr = {};
		std::vector<char> log(4096, '\0');

		attr.btf = (u64)(unsigned long)bytes.data();
		attr.btf_size = (u32)bytes.size();
		attr.btf_log_buf = (u64)(unsigned long)log.data();
		attr.btf_log_size = (u32)log.size();
		attr.btf_log_level = 1;
		struct btf *btf = btf_parse(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
		// A refused load ends the test here: the expected errors have to come from
		// btf_parse_fields().
		ASSERT_FALSE(IS_ERR(btf)) << log.data();
		const struct btf_type *vt = btf_type_by_id(btf, id);
		struct btf_record *rec = btf_parse_fields(btf, vt, c.mask, vt->size);

		if (c.err) {
			EXPECT_TRUE(IS_ERR(rec));
			// Decoded only for an error pointer; a record or null counts as 0, which differs from
			// each expected error.
			EXPECT_EQ(IS_ERR(rec) ? (int)PTR_ERR(rec) : 0, c.err);
		} else if (c.fields.empty()) {
			// A value without special fields gives null, neither an error nor an empty record.
			EXPECT_EQ(rec, nullptr);
		} else {
			ASSERT_FALSE(IS_ERR_OR_NULL(rec)) << (IS_ERR(rec) ? PTR_ERR(rec) : 0);
			ASSERT_EQ(rec->cnt, c.fields.size());
			u32 field_mask = 0;
			for (size_t i = 0; i < c.fields.size(); i++) {
				EXPECT_EQ(rec->fields[i].type, c.fields[i].type) << i;
				EXPECT_EQ(rec->fields[i].offset, c.fields[i].offset) << i;
				field_mask |= c.fields[i].type;
				// BPF_KPTR covers several pointer kinds, hence a bit test where the list head
				// below is compared for equality.
				if (c.fields[i].type & BPF_KPTR) {
					/* A type only the program knows: no destructor. */
					EXPECT_EQ(rec->fields[i].kptr.btf, btf);
					EXPECT_EQ(rec->fields[i].kptr.dtor, nullptr);
				}
				// The element keeps its node n at bit 64, so the list root must carry byte 8.
				if (c.fields[i].type == BPF_LIST_HEAD)
					EXPECT_EQ(rec->fields[i].graph_root.node_offset, 8u);
			}
			EXPECT_EQ(rec->field_mask, field_mask);
			// Relies on each row with a lock listing it first; -EINVAL stands for no lock.
			EXPECT_EQ(rec->spin_lock_off, field_mask & BPF_SPIN_LOCK ? (int)c.fields[0].offset : -EINVAL);
			EXPECT_EQ(rec->refcount_off, field_mask & BPF_REFCOUNT ? 56 : -EINVAL);
			// Freed before the btf that its pointer fields refer to.
			btf_record_free(rec);
		}
		btf_free(btf);
	}
}

} // namespace btf_fields_test
