// Host tests of the AML parser's pieces: the opcode table and its indexes,
// parse ops and their trees, the scope stack, and the readers of package
// lengths, name strings and inline data at and past the end of a block.
#include <string>
#include <vector>

#include "aml.h"

#include "../interpreter/parser.h"

namespace parser_test {

using aml::b;
using aml::bytes;

// Covers one-byte opcodes, two-byte ones behind 0x5b, and gaps. 0x5b alone, 0x5b00, 0x5b2b and
// 0x5b89 have no row of their own, and 0x1214 must not be taken for 0x14 by dropping its high
// byte.
TEST(AmlOpcodes, IndexesFindTheirRows)
{
	struct Case {
		u16 opcode;
		u8 op_class, type;
		u16 flags;
	} cases[] = {
		{0x00, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT, AML_CONSTANT},
		{0x14, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX,
		 AML_DEFER | AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS},
		{0x63, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE, 0},
		{0x6e, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT, 0},
		{0x78, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_2T_1R, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT},
		{0x89, AML_CLASS_EXECUTE, AML_TYPE_EXEC_6A_0T_1R, AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT},
		{0xa9, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL, AML_CONSTANT},
		{0xff, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT, AML_CONSTANT},
		{'A', AML_CLASS_ASCII, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{'_', AML_CLASS_ASCII, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{'\\', AML_CLASS_PREFIX, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{'.', AML_CLASS_PREFIX, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x02, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x5b, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x5b33, AML_CLASS_EXECUTE, AML_TYPE_EXEC_0A_0T_1R, AML_HAS_RETVAL | AML_NO_OPERAND_RESOLVE},
		{0x5b88, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX,
		 AML_DEFER | AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS},
		{0x5b89, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x5b00, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x5b2b, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0x1214, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
		{0xffff, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS, AML_HAS_ARGS},
	};
	for (const Case &c : cases) {
		// An opcode without a row still yields an entry, of class AML_CLASS_UNKNOWN, so the result
		// is read without a null check.
		const struct acpi_opcode_info *i = acpi_ps_get_opcode_info(c.opcode);

		EXPECT_EQ(i->op_class, c.op_class) << std::hex << c.opcode;
		EXPECT_EQ(i->type, c.type) << std::hex << c.opcode;
		EXPECT_EQ(i->flags, c.flags) << std::hex << c.opcode;
	}
	/* Parse kinds first-lowest; operand types last-lowest. */
	const struct acpi_opcode_info *store = acpi_ps_get_opcode_info(AML_STORE_OP);
	// Each argument takes five bits, so the second kind starts at bit 5.
	EXPECT_EQ(store->parse_args, (u32)(ARGP_TERMARG | ARGP_SUPERNAME << 5));
	// Here the order is reversed: the low five bits, 0x12, belong to Store's last operand and 0x17
	// to its first. Packed together they make 0x2f2.
	EXPECT_EQ(store->runtime_args, 0x12U | 0x17U << 5);
	EXPECT_EQ(acpi_ps_get_opcode_info(AML_SCOPE_OP)->runtime_args, 0xffffffffU);
	EXPECT_EQ(acpi_ps_get_opcode_info(AML_ZERO_OP)->runtime_args, 0U);
	EXPECT_STREQ(acpi_ps_get_opcode_name(AML_STORE_OP), "OpcodeName unavailable");

	std::vector<int> counts;
	for (u32 t = 0; t <= 12; t++)
		counts.push_back(acpi_ps_get_argument_count(t));
	// The position in the list is the argument type: type 11 takes six arguments, and type 12
	// takes none. A type beyond the table, such as 0x1b below, also counts as 0.
	EXPECT_EQ(counts, (std::vector<int>{0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 6, 0}));
	EXPECT_EQ(acpi_ps_get_argument_count(0x1b), 0);
}

// The ops are built by hand, without any AML, and the same few are reused from step to step. Each
// block relies on the links the previous one left.
TEST(AmlParseTree, ArgumentsWalksAndDeletion)
{
	union acpi_parse_object *zero = acpi_ps_alloc_op(AML_ZERO_OP, nullptr);
	union acpi_parse_object *local = acpi_ps_alloc_op(0x60, nullptr);
	union acpi_parse_object *add = acpi_ps_alloc_op(AML_ADD_OP, nullptr);

	ASSERT_TRUE(zero && local && add);
	EXPECT_EQ(zero->common.flags, ACPI_PARSEOP_GENERIC);
	EXPECT_EQ(zero->common.descriptor_type, ACPI_DESC_TYPE_PARSER);
	/* No argument list below a row without one. */
	acpi_ps_append_arg(zero, local);
	EXPECT_EQ(acpi_ps_get_arg(zero, 0), nullptr);
	EXPECT_EQ(local->common.parent, nullptr);

	/* A chain of three appended at once. */
	union acpi_parse_object *one = acpi_ps_alloc_op(AML_ONE_OP, nullptr);
	// The three are linked through next before the call. The append has to follow that chain,
	// count every member and set the parent in each, not just in the first.
	zero->common.next = local;
	local->common.next = one;
	acpi_ps_append_arg(add, zero);
	EXPECT_EQ(add->common.arg_list_length, 3);
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(acpi_ps_get_arg(add, i)->common.parent, add);
	EXPECT_EQ(acpi_ps_get_arg(add, 3), nullptr);

	/* Store (Add (Zero, Local0, One), Method's name): depth-first order. */
	union acpi_parse_object *store = acpi_ps_alloc_op(AML_STORE_OP, nullptr);
	union acpi_parse_object *name = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, nullptr);
	acpi_ps_append_arg(store, add);
	acpi_ps_append_arg(store, name);
	std::vector<union acpi_parse_object *> order;
	// An op comes before its arguments, and an op's whole subtree before its next sibling. After
	// One the walk climbs to Add and goes on to its sibling, the name; past that it returns null.
	for (union acpi_parse_object *op = store; op; op = acpi_ps_get_depth_next(store, op))
		order.push_back(op);
	EXPECT_EQ(order, (std::vector<union acpi_parse_object *>{store, add, zero, local, one, name}));
	/* A walk from an inner op stays below it. */
	order.clear();
	// Add still has a sibling here, so reaching the name would mean the walk had left its origin.
	for (union acpi_parse_object *op = add; op; op = acpi_ps_get_depth_next(add, op))
		order.push_back(op);
	EXPECT_EQ(order, (std::vector<union acpi_parse_object *>{add, zero, local, one}));

	/* Deleting an argument's subtree after unlinking it leaves the rest. */
	store->common.value.arg = name;
	add->common.next = nullptr;
	acpi_ps_delete_parse_tree(add);
	EXPECT_EQ(acpi_ps_get_arg(store, 0), name);
	EXPECT_EQ(name->common.parent, store);
	// This frees Store together with the name. A null tree is accepted as well.
	acpi_ps_delete_parse_tree(store);
	acpi_ps_delete_parse_tree(nullptr);

	/* Named and deferred ops carry a name; generic ones read it as 0. */
	union acpi_parse_object *scope = acpi_ps_create_scope_op(nullptr);
	union acpi_parse_object *method = acpi_ps_alloc_op(AML_METHOD_OP, nullptr);
	union acpi_parse_object *generic = acpi_ps_alloc_op(AML_ONE_OP, nullptr);
	EXPECT_EQ(scope->common.flags, ACPI_PARSEOP_NAMED_OBJECT);
	EXPECT_EQ(acpi_ps_get_name(scope), ACPI_ROOT_NAME);
	EXPECT_EQ(method->common.flags, ACPI_PARSEOP_DEFERRED);
	// A generic op has no place for a name, so the set is ignored and the read gives 0.
	acpi_ps_set_name(generic, 0x31323334);
	EXPECT_EQ(acpi_ps_get_name(generic), 0U);
	// These were never linked into a tree, so each is freed on its own.
	for (union acpi_parse_object *op : {scope, method, generic})
		acpi_ps_free_op(op);
}

TEST(AmlParseTree, ScopeStack)
{
	u8 aml[16] = {};
	struct acpi_parse_state ps = {};
	ps.aml_start = ps.aml = aml;
	ps.aml_end = ps.pkg_end = aml + sizeof(aml);
	union acpi_parse_object *root = acpi_ps_create_scope_op(aml), *op = nullptr;
	// No pop below yields 9, so a value left unwritten would show.
	u32 list = 9, count = 9;

	ASSERT_EQ(acpi_ps_init_scope(&ps, root), (acpi_status)AE_OK);
	EXPECT_EQ(ps.start_op, root);
	EXPECT_FALSE(acpi_ps_has_completed_scope(&ps));

	// A push saves the package end current at that moment, so it is set before each push: 8 for
	// the first, 4 for the second.
	ps.pkg_end = aml + 8;
	ASSERT_EQ(acpi_ps_push_scope(&ps, root, 0x2e, 2), (acpi_status)AE_OK);
	ps.pkg_end = aml + 4;
	ASSERT_EQ(acpi_ps_push_scope(&ps, root, 0, ACPI_VAR_ARGS), (acpi_status)AE_OK);
	// The position is still 0, short of the package end at 4. Moving it to 4 completes the scope,
	// whatever the argument count says.
	EXPECT_FALSE(acpi_ps_has_completed_scope(&ps));
	ps.aml = aml + 4;
	EXPECT_TRUE(acpi_ps_has_completed_scope(&ps)) << "a variable list ends at its package's end";
	acpi_ps_pop_scope(&ps, &op, &list, &count);
	EXPECT_EQ(count, ACPI_VAR_ARGS);
	acpi_ps_pop_scope(&ps, &op, &list, &count);
	EXPECT_EQ(op, root);
	EXPECT_EQ(list, 0x2eU);
	EXPECT_EQ(count, 2U);
	// The first pop put back 4 and this one 8.
	EXPECT_EQ(ps.pkg_end, aml + 8) << "each pop restores the package end saved by its push";

	/* Only the root left: nothing comes off. */
	acpi_ps_pop_scope(&ps, &op, &list, &count);
	EXPECT_EQ(op, nullptr);
	EXPECT_EQ(list, 0U);
	EXPECT_EQ(count, 0U);
	EXPECT_EQ(acpi_ps_get_parent_scope(&ps), root);
	// Cleanup releases the stack entries and clears the pointer to them, but the op stays with the
	// test, which frees it below.
	acpi_ps_cleanup_scope(&ps);
	EXPECT_EQ(ps.scope, nullptr);
	acpi_ps_cleanup_scope(nullptr);
	acpi_ps_free_op(root);
}

/* A parser state over a copy of some bytes. */
struct Reader {
	// The copy lets the parser write into the buffer without changing the test's input. ps holds
	// pointers into buf, so a Reader must not be copied or moved: the pointers would still refer
	// to the old object.
	explicit Reader(const bytes &s) : buf(s)
	{
		ps.aml_start = ps.aml = (u8 *)buf.data();
		ps.aml_end = ps.pkg_end = ps.aml + buf.size();
	}
	size_t pos() const { return (size_t)(ps.aml - ps.aml_start); }
	std::string buf;
	struct acpi_parse_state ps = {};
};

// The top two bits of the first byte give the number of bytes that follow. With none, the low six
// bits are the length. Otherwise the low four bits come first and the followers go above them:
// 0x85 0x34 0x12 is 5 | 0x34 << 4 | 0x12 << 12 = 0x12345. A length cut short reads as 0 and leaves
// the position at the end of the block.
TEST(AmlArguments, PackageLengths)
{
	struct Case {
		bytes in;
		u32 length;
		size_t pos;
	} cases[] = {
		{b({0x3f}), 0x3f, 1},
		{b({0x4a, 0x12}), 0x12a, 2},
		{b({0x85, 0x34, 0x12}), 0x12345, 3},
		{b({0xc1, 0x02, 0x03, 0x04}), 0x1 | 0x02 << 4 | 0x03 << 12 | 0x04 << 20, 4},
		{b({}), 0, 0},
		{b({0x41}), 0, 1},       /* one follower, none there: to the end */
		{b({0xc1, 1, 2}), 0, 3}, /* three followers, two there */
	};
	for (const Case &c : cases) {
		Reader r(c.in);

		EXPECT_EQ(acpi_ps_get_next_package_length(&r.ps), c.length) << c.in.size();
		EXPECT_EQ(r.pos(), c.pos) << c.in.size();
	}
	Reader r(b({0x05, 1, 2, 3, 4}));
	// The length counts its own byte, so the end is start + 5 and not start + 6.
	EXPECT_EQ(acpi_ps_get_next_package_end(&r.ps), r.ps.aml_start + 5);
}

// pos is the number of bytes consumed. 0x2e is followed by two names of four, 1 + 8 = 9; 0x2f by a
// count and that many names, 2 + 3 * 4 = 14. With only eight of those twelve bytes present the
// reader stops at the end, 10, and returns null.
TEST(AmlArguments, NameStrings)
{
	struct Case {
		bytes in;
		bool found;
		size_t pos;
	} cases[] = {
		{bytes("ABCD") + "rest", true, 4},
		{bytes("\\ABCD"), true, 5},
		{bytes("^^ABCD"), true, 6},
		{bytes("\\") + b({0}), true, 2},
		{b({0x2e}) + "ABCD" + "EFGH", true, 9},
		{b({0x2f, 3}) + "ABCDEFGHIJKL", true, 14},
		{b({0}) + "ABCD", false, 1}, /* a lone null name */
		{bytes("^^"), false, 2},     /* prefixes to the end */
		{b({0x2f}), false, 1},       /* no count byte */
		{b({0x2f, 3}) + "ABCDEFGH", false, 10},
		{bytes("ABC"), false, 3},
	};
	for (const Case &c : cases) {
		Reader r(c.in);
		char *s = acpi_ps_get_next_namestring(&r.ps);

		EXPECT_EQ(s != nullptr, c.found) << c.in;
		if (s) {
			// The pointer is to the first byte of the encoded name, prefixes included, and not to
			// the first name segment.
			EXPECT_EQ(s, (char *)r.ps.aml_start) << c.in;
		}
		EXPECT_EQ(r.pos(), c.pos) << c.in;
	}
}

// Values are little-endian. A value cut short is made of the bytes that are there, with zeros
// above: 1, 2, 3 read as a dword give 0x030201. The qword row has a ninth byte, which must stay
// unread.
TEST(AmlArguments, InlineDataStopsAtTheEnd)
{
	struct Case {
		u32 kind;
		bytes in;
		u16 opcode;
		u64 value;
		size_t pos;
	} cases[] = {
		{ARGP_BYTEDATA, b({0x7f, 1}), AML_BYTE_OP, 0x7f, 1},
		{ARGP_BYTEDATA, b({}), AML_BYTE_OP, 0, 0},
		{ARGP_WORDDATA, b({0x34, 0x12}), AML_WORD_OP, 0x1234, 2},
		{ARGP_DWORDDATA, b({1, 2, 3}), AML_DWORD_OP, 0x030201, 3},
		{ARGP_QWORDDATA, b({1, 2, 3, 4, 5, 6, 7, 8, 9}), AML_QWORD_OP, 0x0807060504030201ULL, 8},
	};
	for (const Case &c : cases) {
		Reader r(c.in);
		union acpi_parse_object op = {};

		acpi_ps_get_next_simple_arg(&r.ps, c.kind, &op);
		EXPECT_EQ(op.common.aml_opcode, c.opcode) << c.kind;
		EXPECT_EQ(op.common.value.integer, c.value) << c.kind;
		EXPECT_EQ(r.pos(), c.pos) << c.kind;
	}
	Reader s(bytes("AB") + b({0}) + "C");
	union acpi_parse_object op = {};
	acpi_ps_get_next_simple_arg(&s.ps, ARGP_CHARLIST, &op);
	EXPECT_STREQ(op.common.value.string, "AB");
	// The terminator is consumed too, 2 + 1 = 3, and the C after it is left.
	EXPECT_EQ(s.pos(), 3U);

	/* No terminator: the last byte becomes one. */
	Reader t(bytes("XYZ"));
	// Z is lost to the terminator, which keeps the string inside the block at the cost of one
	// character.
	acpi_ps_get_next_simple_arg(&t.ps, ARGP_CHARLIST, &op);
	EXPECT_STREQ(op.common.value.string, "XY");
	EXPECT_EQ(t.pos(), 3U);

	Reader n(bytes("\\ABCD"));
	acpi_ps_get_next_simple_arg(&n.ps, ARGP_NAMESTRING, &op);
	EXPECT_EQ(op.common.aml_opcode, AML_INT_NAMEPATH_OP);
	EXPECT_EQ(op.common.value.name, (char *)n.ps.aml_start);

	/* Another kind leaves the op as it was. */
	op.common.aml_opcode = AML_ONE_OP;
	acpi_ps_get_next_simple_arg(&n.ps, ARGP_TERMLIST, &op);
	EXPECT_EQ(op.common.aml_opcode, AML_ONE_OP);
}

} // namespace parser_test
