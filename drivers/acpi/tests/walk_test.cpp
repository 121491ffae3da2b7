// Host tests of the walk-state parser: the walk's operand, result and
// scope stacks at their bounds, the argument routines over short and
// malformed input, and the two load passes over small blocks and over
// QEMU's DSDTs, whose names must match those of the table's code run.
#include <fstream>
#include <host/log_capture.h>
#include <host/test_paths.h>
#include <iterator>
#include <map>

#include "../interpreter/dispatch.h"
#include "aml.h"

namespace walk_test {

using namespace aml;

// Lets a unique_ptr own a walk, so that a failed ASSERT, which returns from the test at once,
// still frees it along with the frames and scopes it holds.
struct WalkDeleter {
	void operator()(struct acpi_walk_state *w) const { acpi_ds_delete_walk_state(w); }
};
using WalkPtr = std::unique_ptr<struct acpi_walk_state, WalkDeleter>;

// The walk gets owner ID 0 and no origin op, method or thread. Without a thread it is linked on no
// thread's list, so the WalkPtr is its sole owner.
WalkPtr new_walk() { return WalkPtr(acpi_ds_create_walk_state(0, nullptr, nullptr, nullptr)); }

// Fills the stack to its limit, then checks who owns what: a refused push and a plain pop both
// leave the reference with the caller, while pop_and_delete drops the reference itself.
TEST(WalkState, OperandStackHoldsEightAndRefusesTheNinth)
{
	WalkPtr w = new_walk();
	struct acpi_operand_object *objs[9];

	ASSERT_TRUE(w);
	for (int i = 0; i < 8; i++) {
		objs[i] = acpi_ut_create_integer_object((u64)i);
		ASSERT_EQ(acpi_ds_obj_stack_push(objs[i], w.get()), (acpi_status)AE_OK);
	}
	// Made outside the loop because its push is meant to fail. The stack never takes it over, so
	// the test releases it below.
	objs[8] = acpi_ut_create_integer_object(8);
	LogCapture log;

	EXPECT_EQ(acpi_ds_obj_stack_push(objs[8], w.get()), (acpi_status)AE_STACK_OVERFLOW);
	EXPECT_NE(log.text().find("Object stack overflow!"), std::string::npos) << log.text();
	EXPECT_EQ(w->num_operands, 8);
	EXPECT_EQ(w->operands[7], objs[7]);
	// The array has one slot more than the eight operands allowed, so index 8 can be read here
	// without leaving it.
	EXPECT_EQ(w->operands[8], nullptr) << "the spare slot is never written";
	acpi_ut_remove_reference(objs[8]);

	/* Popping without release, then the rest with it. */
	ASSERT_EQ(acpi_ds_obj_stack_pop(2, w.get()), (acpi_status)AE_OK);
	EXPECT_EQ(w->num_operands, 6);
	// The plain pop just forgot the pointers of entries 6 and 7, so their references are the
	// test's again. Leaving these two lines out would leak both objects.
	acpi_ut_remove_reference(objs[6]);
	acpi_ut_remove_reference(objs[7]);
	// Releases the objects of the six remaining entries, so objs[0] to objs[5] must not be touched
	// after this.
	acpi_ds_obj_stack_pop_and_delete(6, w.get());
	EXPECT_EQ(w->num_operands, 0);
	EXPECT_EQ(acpi_ds_obj_stack_pop(1, w.get()), (acpi_status)AE_STACK_UNDERFLOW);
}

// Results live in linked frames of eight, and result_size counts the slots of all frames rather
// than the results. It therefore moves in steps of eight: 0, 8, 16 and back.
TEST(WalkState, ResultStackGrowsAndShrinksInFramesOfEight)
{
	WalkPtr w = new_walk();
	std::vector<struct acpi_operand_object *> objs;
	LogCapture log;

	ASSERT_TRUE(w);
	struct acpi_operand_object *none = nullptr;

	// An empty stack has no frame at all, so this pop must be refused before any frame is looked
	// at.
	EXPECT_EQ(acpi_ds_result_pop(&none, w.get()), (acpi_status)AE_AML_NO_RETURN_VALUE) << "empty";
	for (int i = 0; i < 9; i++) {
		objs.push_back(acpi_ut_create_integer_object((u64)i));
		ASSERT_EQ(acpi_ds_result_push(objs.back(), w.get()), (acpi_status)AE_OK);
	}
	EXPECT_EQ(w->result_size, 16) << "the ninth result opens a second frame";
	struct acpi_operand_object *got = nullptr;

	ASSERT_EQ(acpi_ds_result_pop(&got, w.get()), (acpi_status)AE_OK);
	EXPECT_EQ(got, objs[8]);
	// The pop took the first slot of the second frame, which left that frame empty. Eight results
	// remain in the first frame, so the size falls from 16 to 8 at once.
	EXPECT_EQ(w->result_size, 8) << "popping back to eight drops the frame";
	/* Last in, first out across the frames. */
	for (int i = 7; i >= 0; i--) {
		ASSERT_EQ(acpi_ds_result_pop(&got, w.get()), (acpi_status)AE_OK);
		EXPECT_EQ(got, objs[(size_t)i]);
	}
	EXPECT_EQ(w->result_size, 0);
	// A null result is refused at the push, so a pop that succeeds has an object to give.
	EXPECT_EQ(acpi_ds_result_push(nullptr, w.get()), (acpi_status)AE_BAD_PARAMETER);
	// Pushing and popping moved bare pointers and left the reference counts alone, so the
	// references from creation are still the test's to drop.
	for (auto *o : objs)
		acpi_ut_remove_reference(o);
}

// 248 slots are 31 frames of eight. A 32nd frame would make 256, more than an eight-bit count can
// hold, so the stack refuses to grow there.
TEST(WalkState, ResultStackHoldsAtMost248)
{
	WalkPtr w = new_walk();
	// One object fills all 248 slots on a single reference. This works because the result stack
	// neither takes nor drops references, and deleting the walk frees the frames but not what they
	// point to.
	struct acpi_operand_object *obj = acpi_ut_create_integer_object(1);
	LogCapture log;

	ASSERT_TRUE(w);
	for (int i = 0; i < 248; i++)
		ASSERT_EQ(acpi_ds_result_push(obj, w.get()), (acpi_status)AE_OK) << i;
	EXPECT_EQ(w->result_size, 248);
	// The failure comes from adding a frame, which is why two messages are logged: one for the
	// limit and one for the push that needed the frame. The count stays at 248.
	EXPECT_EQ(acpi_ds_result_push(obj, w.get()), (acpi_status)AE_STACK_OVERFLOW);
	EXPECT_NE(log.text().find("Result stack overflow: State="), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Failed to extend the result stack"), std::string::npos) << log.text();
	EXPECT_EQ(w->result_count, 248);
	/* Deleting the walk frees every frame still held (ASan checks it). */
	acpi_ut_remove_reference(obj);
}

// A null node is an error, but an unknown object type is merely logged and the scope is pushed all
// the same.
TEST(WalkState, ScopeStackRefusesNullAndUnderflow)
{
	WalkPtr w = new_walk();
	struct acpi_namespace_node node = {};
	LogCapture log;

	// A node on the test's own stack will do, since the scope stack stores the pointer. The
	// descriptor type marks it as a namespace node.
	node.descriptor_type = ACPI_DESC_TYPE_NAMED;
	ASSERT_TRUE(w);
	EXPECT_EQ(acpi_ds_scope_stack_push(nullptr, ACPI_TYPE_DEVICE, w.get()), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_NE(log.text().find("Null scope parameter"), std::string::npos);
	ASSERT_EQ(acpi_ds_scope_stack_push(&node, ACPI_TYPE_DEVICE, w.get()), (acpi_status)AE_OK);
	// 99 is 0x63, outside the known object types. The push still returns AE_OK, and so the depth
	// below is 2 and not 1.
	ASSERT_EQ(acpi_ds_scope_stack_push(&node, 99, w.get()), (acpi_status)AE_OK);
	EXPECT_NE(log.text().find("Invalid object type: 0x63"), std::string::npos);
	EXPECT_EQ(w->scope_depth, 2);
	EXPECT_EQ(w->scope_info->scope.node, &node);
	EXPECT_EQ(acpi_ds_scope_stack_pop(w.get()), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_ds_scope_stack_pop(w.get()), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_ds_scope_stack_pop(w.get()), (acpi_status)AE_STACK_UNDERFLOW);
}

// Creating a walk with a thread puts it at the head of that thread's list, so b, made second, is
// current and is popped first.
TEST(WalkState, ThreadListIsNewestFirst)
{
	struct acpi_thread_state thread = {};
	struct acpi_walk_state *a = acpi_ds_create_walk_state(1, nullptr, nullptr, &thread);
	struct acpi_walk_state *b = acpi_ds_create_walk_state(2, nullptr, nullptr, &thread);

	ASSERT_TRUE(a && b);
	EXPECT_EQ(acpi_ds_get_current_walk_state(&thread), b);
	EXPECT_EQ(acpi_ds_pop_walk_state(&thread), b);
	EXPECT_EQ(acpi_ds_pop_walk_state(&thread), a);
	EXPECT_EQ(acpi_ds_pop_walk_state(&thread), nullptr);
	EXPECT_EQ(acpi_ds_get_current_walk_state(nullptr), nullptr);
	// Popping unlinks a walk without freeing it. These are raw pointers, so both walks must be
	// deleted by hand after they have left the list.
	acpi_ds_delete_walk_state(a);
	acpi_ds_delete_walk_state(b);
	LogCapture log;
	// A zeroed structure lacks the descriptor type of a walk state. The delete must notice this
	// and stop, because the memory is on the stack and must not be freed.
	struct acpi_walk_state bogus = {};

	acpi_ds_delete_walk_state(&bogus);
	EXPECT_NE(log.text().find("is not a valid walk state"), std::string::npos);
}

/* The argument routines over a block of bytes, from a walk whose parser
 * state covers exactly that block. */
class Args : public Namespace {
protected:
	// Loads one real method with one argument, for the name path tests to find in the namespace.
	void SetUp() override { ASSERT_EQ(load(method("MTH1", 1, ret(arg(0)))), (acpi_status)AE_OK); }
	// The walk is a fixture member and would otherwise outlive TearDown. It is deleted first,
	// while the state that the base class tears down is still there.
	void TearDown() override
	{
		walk_.reset();
		Namespace::TearDown();
	}
	// Gives the test a fresh walk positioned at the start of aml. An earlier parser state returned
	// from here is dangling after the next call, since its walk is deleted.
	struct acpi_parse_state *over(const bytes &aml, u32 parse_flags)
	{
		// The parser keeps raw pointers into the block, so they must point into the fixture's copy
		// and not into an argument that may be a temporary.
		aml_ = aml;
		walk_ = new_walk();
		struct acpi_parse_state *ps = &walk_->parser_state;

		ps->aml = ps->aml_start = (u8 *)aml_.data();
		// The block also counts as the enclosing package, so nothing but its own end limits what a
		// routine may read.
		ps->aml_end = ps->pkg_end = ps->aml + aml_.size();
		walk_->parse_flags = parse_flags;
		return ps;
	}
	bytes aml_;
	WalkPtr walk_;
};

// The top two bits of the lead byte give the number of further length bytes, and the length counts
// its own bytes. 0x03 alone means 3, ending at offset 3. 0x4a 0x00 has one further byte and means
// 0xa, or two length bytes and eight of data. 0x05 announces five bytes where three are present.
TEST_F(Args, PackageLengthsPastTheBlockAreRefused)
{
	struct {
		bytes aml;
		acpi_status status;
		// Expected end of the package as an offset from the block's start; compared for the
		// successful cases alone.
		u32 end;
	} cases[] = {
		{b({0x03, 1, 2}), AE_OK, 3},
		{b({0x05, 1, 2}), AE_AML_PACKAGE_LIMIT, 0},
		/* Two following bytes announced, one there. */
		{b({0x80, 1}), AE_AML_PACKAGE_LIMIT, 0},
		{b({0x4a, 0x00}) + bytes(0xa - 2, 'x'), AE_OK, 0xa},
	};
	for (auto &c : cases) {
		struct acpi_parse_state *ps = over(c.aml, ACPI_PARSE_LOAD_PASS1);
		// A package length yields no op. Its result is the new pkg_end in the parser state, so arg
		// must still be null afterwards.
		union acpi_parse_object *arg = nullptr;

		EXPECT_EQ(acpi_ps_get_next_arg(walk_.get(), ps, ARGP_PKGLENGTH, &arg), c.status);
		EXPECT_EQ(arg, nullptr);
		if (c.status == AE_OK)
			EXPECT_EQ(ps->pkg_end - ps->aml_start, (long)c.end);
	}
}

TEST_F(Args, AMethodNamedAsATargetIsParsedAsAnInvocation)
{
	struct acpi_parse_state *ps = over(bytes("MTH1") + one, ACPI_PARSE_EXECUTE);
	// Starts as a non-null dummy, so that the null check below proves the routine wrote the
	// pointer.
	union acpi_parse_object *arg = reinterpret_cast<union acpi_parse_object *>(1);

	walk_->arg_types = ARGP_TARGET;
	ASSERT_EQ(acpi_ps_get_next_arg(walk_.get(), ps, ARGP_TARGET, &arg), (acpi_status)AE_OK);
	EXPECT_EQ(arg, nullptr);
	// One argument is left to come and the position is back at the name, so the same bytes can be
	// parsed again as a term, this time as a call.
	EXPECT_EQ(walk_->arg_count, 1U);
	EXPECT_EQ(ps->aml, ps->aml_start) << "the position goes back to the name";

	/* As a term of its own it is a call with the method's argument count. */
	ps = over(bytes("MTH1") + one, ACPI_PARSE_EXECUTE);
	// The op is created as a plain name path. The lookup turns it into a method call once it finds
	// that the name is a method.
	union acpi_parse_object *op = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, ps->aml);

	ASSERT_EQ(acpi_ps_get_next_namepath(walk_.get(), ps, op, true), (acpi_status)AE_OK);
	EXPECT_EQ(op->common.aml_opcode, AML_INT_METHODCALL_OP);
	EXPECT_EQ(walk_->arg_count, 1U);
	ASSERT_NE(op->common.value.arg, nullptr);
	// The call op's first argument carries the method's node. Both sides read the four name bytes
	// as one integer, so the comparison does not depend on byte order.
	EXPECT_EQ(op->common.value.arg->common.node->name.integer, *(const u32 *)"MTH1");
	acpi_ps_delete_parse_tree(op);
}

// The same name and op go through two kinds of parse. A load pass accepts the unknown name and
// logs nothing, since it may be declared later; on execution the name has to exist.
TEST_F(Args, MissingNamesAreForwardReferencesOnlyInLoadPasses)
{
	LogCapture log;
	struct acpi_parse_state *ps = over(bytes("NONE"), ACPI_PARSE_LOAD_PASS1);
	union acpi_parse_object *op = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, ps->aml);

	EXPECT_EQ(acpi_ps_get_next_namepath(walk_.get(), ps, op, true), (acpi_status)AE_OK);
	EXPECT_EQ(op->common.aml_opcode, AML_INT_NAMEPATH_OP);
	EXPECT_EQ(log.text(), "");
	ps = over(bytes("NONE"), ACPI_PARSE_EXECUTE);
	EXPECT_EQ(acpi_ps_get_next_namepath(walk_.get(), ps, op, true), (acpi_status)AE_NOT_FOUND);
	EXPECT_NE(log.text().find("Could not resolve symbol [\\NONE], AE_NOT_FOUND"), std::string::npos) << log.text();
	// No argument was attached in either parse, so freeing the single op is enough.
	acpi_ps_free_op(op);
}

TEST_F(Args, FieldListsGiveOneOpPerElement)
{
	/* Reserved 8 bits, AccessAs(Word), a named field of 16 bits, an
	 * extended AccessAs, a Connection by name and one by Buffer. */
	bytes list = b({0x00, 0x08}) + b({0x01, 0x02, 0x00}) + bytes("FLD1") + b({0x10}) + b({0x03, 1, 2, 3}) +
		     b({0x02}) + bytes("GPIO") + b({0x02, 0x11, 0x05, 0x0a, 0x02, 0xaa, 0xbb});
	struct acpi_parse_state *ps = over(list, ACPI_PARSE_LOAD_PASS1);
	union acpi_parse_object *first = nullptr;

	ASSERT_EQ(acpi_ps_get_next_arg(walk_.get(), ps, ARGP_FIELDLIST, &first), (acpi_status)AE_OK);
	// The opcodes in list order. Both Connection forms share one opcode and differ in the argument
	// hung below them.
	u16 want[] = {AML_INT_RESERVEDFIELD_OP, AML_INT_ACCESSFIELD_OP, AML_INT_NAMEDFIELD_OP,
		      AML_INT_EXTACCESSFIELD_OP, AML_INT_CONNECTION_OP, AML_INT_CONNECTION_OP};
	union acpi_parse_object *e = first;

	for (u16 opcode : want) {
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->common.aml_opcode, opcode);
		e = e->common.next;
	}
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(ps->aml, ps->aml_end);
	// The third element, after the reserved bits and the AccessAs.
	union acpi_parse_object *named = first->common.next->common.next;

	EXPECT_EQ(acpi_ps_get_name(named), *(const u32 *)"FLD1");
	// The 0x10 after the name is a width in bits, written in package length encoding.
	EXPECT_EQ(named->common.value.size, 16U);
	// The extended AccessAs packs its three bytes into one integer, the first lowest: 1, then 2
	// shifted by 8, then 3 shifted by 16, which makes 0x030201.
	EXPECT_EQ(first->common.next->common.next->common.next->common.value.integer, 0x030201U);
	// Three links past the named field: extended AccessAs, Connection by name, Connection by
	// Buffer.
	union acpi_parse_object *by_buffer = named->common.next->common.next->common.next;

	ASSERT_NE(by_buffer->common.value.arg, nullptr);
	EXPECT_EQ(by_buffer->common.value.arg->common.aml_opcode, AML_INT_BYTELIST_OP);
	// The Buffer's package length 5 covers itself, the two bytes of the size constant and two data
	// bytes. What remains for the byte list is 0xaa and 0xbb.
	EXPECT_EQ(by_buffer->common.value.arg->common.value.size, 2U);
	EXPECT_EQ((u8)by_buffer->common.value.arg->named.data[0], 0xaa);
	for (e = first; e;) {
		// Read before the delete, which frees e and its link with it.
		union acpi_parse_object *next = e->common.next;

		// The elements are siblings, not one tree. Unlinking e first makes the delete cover this
		// element and its arguments alone.
		e->common.next = nullptr;
		acpi_ps_delete_parse_tree(e);
		e = next;
	}

	/* Every cut of the list is refused whole, without a leak. */
	for (size_t cut = 1; cut < list.size(); cut++) {
		// Moves the block's end to each offset inside the list in turn, so the cut falls between
		// elements as well as inside them.
		ps = over(list.substr(0, cut), ACPI_PARSE_LOAD_PASS1);
		first = nullptr;
		acpi_status status = acpi_ps_get_next_arg(walk_.get(), ps, ARGP_FIELDLIST, &first);

		if (ACPI_FAILURE(status)) {
			// A failed list must also hand back null, as a partial list returned with an error
			// would have no clear owner.
			EXPECT_EQ(status, (acpi_status)AE_NO_MEMORY) << cut;
			EXPECT_EQ(first, nullptr);
			continue;
		}
		// A cut that still parses gives its ops to the test, which frees them one by one as above.
		for (e = first; e;) {
			union acpi_parse_object *next = e->common.next;

			e->common.next = nullptr;
			acpi_ps_delete_parse_tree(e);
			e = next;
		}
	}
}

/* Names and types of every node below the root, by path. */
std::map<std::string, u8> names_of(struct acpi_namespace_node *scope, const std::string &prefix = "")
{
	// Walks depth first and merges each subtree into the result. A node directly below the root
	// gets a backslash and deeper ones a dot, so _SB_ becomes \_SB_ and its child PCI0 becomes
	// \_SB_.PCI0.
	std::map<std::string, u8> out;

	for (struct acpi_namespace_node *n = scope->child; n; n = n->peer) {
		// A name is four characters with no terminator, so the length is given explicitly.
		std::string path = prefix + (prefix.empty() ? "\\" : ".") + std::string(n->name.ascii, 4);

		out[path] = n->type;
		auto below = names_of(n, path);

		out.insert(below.begin(), below.end());
	}
	return out;
}

/* Tables installed in the list and parsed by the load passes alone. */
class Passes : public Namespace {
protected:
	// The table list gets its room first, because the tests install tables in it before they run
	// the passes.
	void SetUp() override
	{
		ASSERT_EQ(acpi_allocate_root_table(4), (acpi_status)AE_OK);
		ASSERT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
	}
	void TearDown() override
	{
		// The base class clears up first, while the table list is still there, since methods and
		// regions refer to AML inside the tables.
		Namespace::TearDown();
		acpi_tb_terminate();
		// A global that outlives the fixture. Reset here so that no index from this test's list
		// reaches the next test.
		acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
	}
	acpi_status install(const bytes &t, u32 *index)
	{
		tables_.push_back(t);
		// Taken from the stored copy and not from t, because the table list keeps this address
		// after the call returns.
		auto *h = (struct acpi_table_header *)tables_.back().data();

		return acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)h,
						      ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, h, false, false, index);
	}
	/* Both passes, the first failure returned. */
	acpi_status parse(const bytes &body, const char *sig = "SSDT")
	{
		u32 index;
		acpi_status status = install(table(sig, body), &index);

		if (ACPI_SUCCESS(status))
			status = acpi_ns_one_complete_parse(ACPI_DS_LOAD_PASS1, index, nullptr);
		if (ACPI_SUCCESS(status))
			status = acpi_ns_one_complete_parse(ACPI_DS_LOAD_PASS2, index, nullptr);
		return status;
	}
	// Gives null for a path that does not exist, so a test can check for presence before it looks
	// at the node.
	struct acpi_namespace_node *node(const char *path)
	{
		acpi_handle h = nullptr;

		return ACPI_SUCCESS(acpi_get_handle(nullptr, path, &h)) ? (struct acpi_namespace_node *)h : nullptr;
	}
	// Owns the bytes the table list points to, so entries must stay until TearDown. Growing the
	// vector moves the strings but not their heap storage, which holds as long as a table, with
	// its header of 36 bytes, is too long to be stored inside the string object.
	std::vector<bytes> tables_;
};

inline bytes op_region(const std::string &n, u8 space, u64 address, u32 length)
{
	// The space ID is a raw byte in the opcode's fixed part. Address and length are terms, and
	// other tests write expressions in their place.
	return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(length);
}
// The declared size is 4 whatever the length of init, which makes it possible to test a shorter
// initializer.
inline bytes buffer4(const bytes &init) { return b({0x11}) + pkg(byte_const(4) + init); }
inline bytes field(const std::string &region, u8 flags, const bytes &list)
{
	return b({0x5b, 0x81}) + pkg(region + b({flags}) + list);
}

// One block with a declaration of each common kind, checked first for node types and then for the
// objects behind them. The Scope at the end adds INNR to the device declared just before it.
TEST_F(Passes, DeclaredNamesGetTheirTypesAndMethodsTheirBodies)
{
	bytes body = name("INT1", one) + name("STR1", str("x")) + name("PKG1", package(1, one)) +
		     method("MTH2", 0x0a, b({0xff, 0xfe, 0xfd})) + op_region("REG1", 1, 0x400, 8) +
		     field("REG1", 1, bytes("FLDA") + b({8}) + bytes("FLDB") + b({8})) +
		     device("DEV1", name("_HID", str("PNP0C0C")) + method("_STA", 0, ret(byte_const(0xf)))) +
		     scope("\\DEV1", name("INNR", zero));

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	struct {
		const char *path;
		u8 type;
	} want[] = {
		{"\\INT1", ACPI_TYPE_INTEGER},		 {"\\STR1", ACPI_TYPE_STRING},
		{"\\PKG1", ACPI_TYPE_PACKAGE},		 {"\\MTH2", ACPI_TYPE_METHOD},
		{"\\REG1", ACPI_TYPE_REGION},		 {"\\FLDA", ACPI_TYPE_LOCAL_REGION_FIELD},
		{"\\FLDB", ACPI_TYPE_LOCAL_REGION_FIELD}, {"\\DEV1", ACPI_TYPE_DEVICE},
		{"\\DEV1._HID", ACPI_TYPE_STRING},	 {"\\DEV1._STA", ACPI_TYPE_METHOD},
		{"\\DEV1.INNR", ACPI_TYPE_INTEGER},
	};
	for (auto &c : want) {
		struct acpi_namespace_node *n = node(c.path);

		ASSERT_NE(n, nullptr) << c.path;
		EXPECT_EQ(n->type, c.type) << c.path;
	}
	/* The method's body is kept, never parsed: its bytes are not AML. */
	struct acpi_operand_object *m = node("\\MTH2")->object;

	ASSERT_NE(m, nullptr);
	// The flags byte 0x0a is 1010 in binary: the low three bits give two arguments and bit 3 marks
	// the method serialized.
	EXPECT_EQ(m->method.param_count, 2);
	EXPECT_EQ(m->method.info_flags & ACPI_METHOD_SERIALIZED, ACPI_METHOD_SERIALIZED);
	EXPECT_EQ(m->method.aml_length, 3U);
	EXPECT_EQ(m->method.aml_start[0], 0xff);
	struct acpi_operand_object *r = node("\\REG1")->object;

	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->region.space_id, 1);
	// The region's unevaluated operands are kept in a secondary object chained to the region
	// object.
	EXPECT_GT(acpi_ns_get_secondary_object(r)->extra.aml_length, 0U) << "pass 1 keeps the operands' AML";
	EXPECT_EQ(r->region.address, 0x400U) << "pass 2 takes them";
	EXPECT_EQ(r->region.length, 8U);
	EXPECT_TRUE(r->flags & AOPOBJ_DATA_VALID);
	struct acpi_operand_object *f = node("\\FLDB")->object;

	ASSERT_NE(f, nullptr) << "pass 2 makes the field units";
	EXPECT_EQ(f->type, ACPI_TYPE_LOCAL_REGION_FIELD);
	// FLDB follows the eight bits of FLDA, so it starts at bit 8, which is byte 1 with byte
	// access.
	EXPECT_EQ(f->field.base_byte_offset, 1U);
	EXPECT_EQ(f->field.bit_length, 8U);
}

TEST_F(Passes, AScopeOverADataNameRetypesIt)
{
	LogCapture log;

	ASSERT_EQ(parse(name("ABCD", zero) + scope("ABCD", name("XYZW", one))), (acpi_status)AE_OK);
	ASSERT_NE(node("\\ABCD.XYZW"), nullptr);
	EXPECT_EQ(node("\\ABCD")->type, ACPI_TYPE_ANY);
	/* Pass 1 retypes it silently; pass 2 sees the Integer it made again. */
	size_t first = log.text().find(
		"Type override - [ABCD] had invalid type (Integer) for Scope operator, changed to type ANY");

	EXPECT_NE(first, std::string::npos) << log.text();
	// Searching again from just after the first hit shows that the message was logged once over
	// both passes.
	EXPECT_EQ(log.text().find("Type override", first + 1), std::string::npos) << log.text();
}

TEST_F(Passes, MalformedBlocksAreRefusedWithAStatus)
{
	LogCapture log;
	// In the method case, length 2 covers the length byte and the M of MTHX, so the package ends
	// before the flags. In the Scope case 0x3f announces 63 bytes with four present. In the last
	// case the four bytes of the field name begin with 0x2f, the multi-name prefix, which a field
	// name may not contain.
	struct {
		const char *what;
		bytes body;
		acpi_status status;
	} cases[] = {
		{"a duplicate name", name("DUP1", one) + name("DUP1", zero), AE_ALREADY_EXISTS},
		{"a Scope of a missing name", scope("\\NOPE", name("X___", one)), AE_NOT_FOUND},
		{"a Scope of a method", method("MTH3", 0, bytes()) + scope("MTH3", name("X___", one)),
		 AE_AML_OPERAND_TYPE},
		{"a package running past the block", b({0x10, 0x3f}) + bytes("ABCD"), AE_AML_PACKAGE_LIMIT},
		/* Its body once ran from before its flags to far past the block. */
		{"a method whose package ends inside its name", b({0x14, 0x02}) + bytes("MTHX") + b({0x00}) + name("AFTR", one),
		 AE_AML_PACKAGE_LIMIT},
		/* Its operand is no name: the position once went to a While
		 * that was not there. */
		{"an Alias of bytes that are no name", b({0x06}) + bytes("1BCD") + bytes("ALS1") + name("AFTR", one),
		 AE_AML_BAD_NAME},
		/* A field name whose first byte is a multi-name prefix was once read
		 * as a path, past its four bytes. */
		/* A region named by the root prefix alone once became the root's
		 * object, and later handlers on the root were lost. */
		{"a region named by the root prefix alone", b({0x5b, 0x80, 0x5c, 0x00, 0x01}) + dword(0) + dword(4),
		 AE_AML_BAD_NAME},
		{"a region named by a path of no segments", b({0x5b, 0x80, 0x2f, 0x00, 0x01}) + dword(0) + dword(4),
		 AE_AML_BAD_NAME},
		{"a field named by prefix bytes",
		 op_region("REGX", 1, 0, 4) + field("REGX", 1, b({0x2f, 0x7f, 'A', 'B', 0x08})), AE_AML_BAD_NAME},
	};
	for (auto &c : cases) {
		EXPECT_EQ(parse(c.body), c.status) << c.what;
		// Cases reuse names such as X___, AFTR and REGX, and a failed load may leave some behind.
		// A fresh namespace keeps one case from giving AE_ALREADY_EXISTS to the next.
		acpi_terminate();
		ASSERT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
	}
	// Logged by the Scope over MTH3. Unlike a data name, a method cannot be retyped to serve as a
	// scope.
	EXPECT_NE(log.text().find("Invalid type (Method) for target of Scope operator [MTH3] (Cannot override)"),
		  std::string::npos)
		<< log.text();
}

TEST_F(Passes, UnknownOpcodesAreSkippedAndReportedInPassTwo)
{
	LogCapture log;

	/* 0x02 is no opcode; the name after it still loads. */
	ASSERT_EQ(parse(b({0x02}) + name("AFTR", one)), (acpi_status)AE_OK);
	EXPECT_NE(node("\\AFTR"), nullptr);
	// Offset 0x24 is 36, the size of the table header, so the byte reported is the first one of
	// the body.
	size_t first = log.text().find("Unknown opcode 0x02 at table offset 0x0024, ignoring");

	EXPECT_NE(first, std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("Unknown opcode", first + 1), std::string::npos) << "reported once, in pass 2";
}

TEST_F(Passes, AnExternalIsDefinedOnce)
{
	struct acpi_namespace_node *ext_node_ = nullptr;

	// Enters EXT1 in the root with no type, as a name that is known but not yet defined.
	ASSERT_EQ(acpi_ns_lookup(nullptr, (char *)"EXT1", ACPI_TYPE_ANY, ACPI_IMODE_LOAD_PASS1, ACPI_NS_NO_UPSEARCH,
				 nullptr, &ext_node_),
		  (acpi_status)AE_OK);
	// This flag lets the first real definition take over the node instead of being refused as a
	// duplicate.
	ext_node_->flags |= ANOBJ_IS_EXTERNAL;
	ASSERT_EQ(parse(method("EXT1", 3, bytes())), (acpi_status)AE_OK);
	EXPECT_EQ(node("\\EXT1")->type, ACPI_TYPE_METHOD);
	// The definition must clear the flag. The second definition of EXT1 is refused because the
	// node is now an ordinary one.
	EXPECT_EQ(node("\\EXT1")->flags & ANOBJ_IS_EXTERNAL, 0);
	EXPECT_EQ(parse(method("EXT1", 3, bytes())), (acpi_status)AE_ALREADY_EXISTS) << "the second definition";
}


/* An object's value as text, for comparing two namespaces. */
std::string dump(const union acpi_object *o)
{
	if (!o)
		return "null";
	char buf[64];

	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		snprintf(buf, sizeof(buf), "I:%llx", (unsigned long long)o->integer.value);
		return buf;
	case ACPI_TYPE_STRING:
		// Built from the stated length, so a zero byte inside the string would show up in a
		// comparison.
		return "S:" + std::string(o->string.pointer, o->string.length);
	case ACPI_TYPE_BUFFER: {
		std::string out = "B:";

		for (u32 i = 0; i < o->buffer.length; i++) {
			snprintf(buf, sizeof(buf), "%02x", o->buffer.pointer[i]);
			out += buf;
		}
		return out;
	}
	// Recurses into the elements and puts a comma after each, the last included, so a package of 1
	// and 2 reads P(I:1,I:2,).
	case ACPI_TYPE_PACKAGE: {
		std::string out = "P(";

		for (u32 i = 0; i < o->package.count; i++)
			out += dump(&o->package.elements[i]) + ",";
		return out + ")";
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		// Starts empty, so a reference whose path cannot be fetched reads as R: alone rather than
		// as stray bytes.
		char path[64] = "";
		struct acpi_buffer pb = {sizeof(path), path};

		acpi_get_name(o->reference.handle, ACPI_FULL_PATHNAME, &pb);
		return std::string("R:") + path;
	}
	// Other types show their number. An unset package element has type 0 and therefore reads T:0.
	default:
		snprintf(buf, sizeof(buf), "T:%u", o->type);
		return buf;
	}
}

TEST_F(Passes, DataObjectsAreBuiltFromTheirOps)
{
	LogCapture log;
	// BUF1 declares four bytes for two values and is padded with zeros, while BUF2 declares one
	// for three and grows. PKG2 declares two elements for three and is cut, while PKG4 declares
	// four for one and keeps three unset. In REFS the device stays a reference but VAL_ is
	// replaced by its value, 0x1234.
	bytes body = name("BUF1", buffer4(b({1, 2}))) + name("BUF2", b({0x11}) + pkg(byte_const(1) + b({1, 2, 3}))) +
		     name("BUF3", b({0x11}) + pkg(zero)) + name("PKG2", package(2, one + byte_const(2) + byte_const(3))) +
		     name("PKG4", package(4, one)) + name("REV_", b({0x5b, 0x30})) + name("ONES", ones) +
		     name("NEST", package(2, package(1, str("in")) + buffer(b({9})))) + device("DEV2", bytes()) +
		     name("VAL_", word(0x1234)) + name("REFS", package(2, bytes("DEV2") + bytes("VAL_"))) +
		     op_region("ZERO", 0, 0x1000, 0);

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ns_initialize_objects(), (acpi_status)AE_OK);
	struct {
		const char *path;
		std::string want;
	} cases[] = {
		{"\\BUF1", "B:01020000"},
		{"\\BUF2", "B:010203"},
		{"\\BUF3", "B:"},
		{"\\PKG2", "P(I:1,I:2,)"},
		{"\\PKG4", "P(I:1,T:0,T:0,T:0,)"},
		{"\\REV_", "I:20240827"},
		{"\\ONES", "I:ffffffffffffffff"},
		{"\\NEST", "P(P(S:in,),B:09,)"},
		{"\\REFS", "P(R:\\DEV2,I:1234,)"},
	};
	for (auto &c : cases) {
		ASSERT_EQ(eval(c.path), (acpi_status)AE_OK) << c.path;
		EXPECT_EQ(dump(out()), c.want) << c.path;
	}
	EXPECT_NE(log.text().find("Actual Package length (3) is larger than NumElements field (2), truncated"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("Operation Region [ZERO] has zero length (SpaceId 0)"), std::string::npos)
		<< log.text();
}

// Converts encoded names to the internal form, with the block's end given as the limit. Bytes that
// cannot start a name give AE_CTRL_PENDING. Once a prefix or a valid character has been read, a
// bad byte gives AE_AML_BAD_NAME.
TEST(NameString, InternalFormsAndTheirBounds)
{
	LogCapture log;
	struct {
		bytes aml;
		// A field type narrows the grammar to one bare segment, so the root prefix, accepted for
		// other types, counts here as no name.
		u8 type;
		acpi_status status;
		bytes name;
		// Bytes used from the AML, which can exceed the internal name: ^ with a multi-name of no
		// segments takes three bytes and leaves just ^.
		u32 consumed;
	} cases[] = {
		{b({0x5c, 0x2e}) + bytes("ABCD") + bytes("EFGH"), ACPI_TYPE_ANY, AE_OK,
		 b({0x5c, 0x2e}) + bytes("ABCDEFGH"), 10},
		{b({0x5e, 0x5e}) + bytes("ABCD"), ACPI_TYPE_ANY, AE_OK, b({0x5e, 0x5e}) + bytes("ABCD"), 6},
		{b({0x5e, 0x2f, 0x00}), ACPI_TYPE_ANY, AE_OK, b({0x5e}), 3},
		{b({0x2f, 0x03}) + bytes("AAAABBBBCCCC"), ACPI_TYPE_ANY, AE_OK, b({0x2f, 0x03}) + bytes("AAAABBBBCCCC"), 14},
		{b({0x5c, 0x00}), ACPI_TYPE_ANY, AE_OK, b({0x5c}), 2},
		/* Two valid characters, then one that is not. */
		{bytes("AB") + b({0x01, 0x02}), ACPI_TYPE_ANY, AE_AML_BAD_NAME, bytes(), 0},
		{bytes("1ABC"), ACPI_TYPE_ANY, AE_CTRL_PENDING, bytes(), 0},
		{b({0x5c}) + bytes("1ABC"), ACPI_TYPE_ANY, AE_AML_BAD_NAME, bytes(), 0},
		/* Cut short by the block's end. */
		{b({0x2e}) + bytes("ABCDEF"), ACPI_TYPE_ANY, AE_AML_BAD_NAME, bytes(), 0},
		{b({0x2f, 0x02}) + bytes("ABCD"), ACPI_TYPE_ANY, AE_AML_BAD_NAME, bytes(), 0},
		/* Field names are one bare segment. */
		{bytes("FLD1"), ACPI_TYPE_LOCAL_REGION_FIELD, AE_OK, bytes("FLD1"), 4},
		{b({0x5c}) + bytes("FLD1"), ACPI_TYPE_LOCAL_REGION_FIELD, AE_CTRL_PENDING, bytes(), 0},
	};
	for (auto &c : cases) {
		bytes aml = c.aml;
		char *name = nullptr;
		u32 consumed = 0;
		acpi_status status = acpi_ex_get_name_string(c.type, (u8 *)aml.data(), (u8 *)aml.data() + aml.size(),
							     &name, &consumed);

		EXPECT_EQ(status, c.status) << testing::PrintToString(c.aml);
		if (ACPI_SUCCESS(status)) {
			EXPECT_EQ(bytes(name), c.name);
			EXPECT_EQ(consumed, c.consumed);
		}
		// The pointer starts as null and kfree accepts null, so this also covers the cases that
		// give no name.
		kfree(name);
	}
	EXPECT_NE(log.text().find("Invalid leading digit: 1"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Malformed Name at"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Bad character 0x01 in name"), std::string::npos) << log.text();
}

TEST_F(Passes, SimpleNamedObjectsTakeTheirOperands)
{
	LogCapture log;
	// Multi-byte values in these declarations are raw little-endian bytes: 10 04 00 00 is the
	// processor block address 0x410 and 34 12 the resource order 0x1234. ALS2 names ALS1, which
	// itself is an alias of TRGT.
	bytes body = b({0x5b, 0x01}) + bytes("MTX1") + b({0x05}) + b({0x5b, 0x02}) + bytes("EVT1") +
		     b({0x5b, 0x83}) + pkg(bytes("CPU0") + b({0x07}) + b({0x10, 0x04, 0x00, 0x00}) + b({0x06})) +
		     b({0x5b, 0x84}) + pkg(bytes("PWR1") + b({0x03}) + b({0x34, 0x12})) +
		     method("MSER", 0x0b, bytes()) + method("MNSR", 0x23, bytes()) + name("TRGT", one) +
		     b({0x06}) + bytes("TRGT") + bytes("ALS1") + b({0x06}) + bytes("ALS1") + bytes("ALS2") +
		     op_region("OEMR", 0x80, 0, 4) + op_region("BADR", 0x40, 0, 4);

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	EXPECT_EQ(node("\\MTX1")->object->mutex.sync_level, 5);
	EXPECT_EQ(node("\\EVT1")->type, ACPI_TYPE_EVENT);
	ASSERT_NE(node("\\EVT1")->object, nullptr);
	struct acpi_operand_object *cpu = node("\\CPU0")->object;

	ASSERT_NE(cpu, nullptr);
	// The three processor operands are not stored in AML order: value3 takes the ID, value1 the
	// block address and value2 the block length.
	EXPECT_EQ(cpu->device.value3, 7U);
	EXPECT_EQ(cpu->device.value1, 0x410U);
	EXPECT_EQ(cpu->device.value2, 6U);
	struct acpi_operand_object *pwr = node("\\PWR1")->object;

	ASSERT_NE(pwr, nullptr);
	EXPECT_EQ(pwr->device.value1, 3U);
	EXPECT_EQ(pwr->device.value2, 0x1234U);
	struct acpi_operand_object *ser = node("\\MSER")->object, *nsr = node("\\MNSR")->object;

	// 0x0b is three arguments plus the serialized bit, with level 0. 0x23 is three arguments and
	// level 2 in the high four bits, but without the serialized bit.
	EXPECT_EQ(ser->method.param_count, 3);
	EXPECT_EQ(ser->method.info_flags & ACPI_METHOD_SERIALIZED, ACPI_METHOD_SERIALIZED);
	EXPECT_EQ(ser->method.sync_level, 0);
	EXPECT_EQ(nsr->method.param_count, 3);
	EXPECT_EQ(nsr->method.info_flags & ACPI_METHOD_SERIALIZED, 0);
	EXPECT_EQ(nsr->method.sync_level, 0) << "without the serialized bit the level is ignored";
	/* An alias of an alias names the original. */
	EXPECT_EQ(node("\\ALS2")->object->reference.node, node("\\TRGT"));
	EXPECT_EQ(integer("\\ALS2"), 1U);
	// Space ID 0x40 is neither a defined space nor in the OEM range, which starts at 0x80. It is
	// logged, yet the load as a whole still succeeds.
	EXPECT_NE(log.text().find("Invalid/unknown Address Space ID: 0x40"), std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("Invalid/unknown Address Space ID: 0x80"), std::string::npos) << log.text();
}

TEST_F(Passes, FieldsOfEveryKindAreMadeOverTheirRegisters)
{
	// The reserved run before BF__ has a two-byte length: 0x40 announces one more byte, and 0x04
	// shifted by four makes 0x40. That is 64 bits, so BF__ begins at byte 8. IDX_, DAT_ and BNK_
	// are declared first because the index and bank fields look them up.
	bytes body = op_region("REG1", 1, 0x400, 0x10) +
		     field("REG1", 0x01, b({0x00, 0x08}) + bytes("FA__") + b({0x08}) + b({0x01, 0x03, 0x00}) +
						 bytes("FB__") + b({0x20})) +
		     field("REG1", 0x01, bytes("IDX_") + b({0x08}) + bytes("DAT_") + b({0x08}) + bytes("BNK_") + b({0x08})) +
		     b({0x5b, 0x86}) + pkg(bytes("IDX_") + bytes("DAT_") + b({0x01}) + bytes("IF__") + b({0x10})) +
		     b({0x5b, 0x87}) + pkg(bytes("REG1") + bytes("BNK_") + byte_const(2) + b({0x01}) + b({0x00, 0x40, 0x04}) +
					   bytes("BF__") + b({0x08}));

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	struct {
		const char *path;
		u8 type;
		// The start of the field rounded down to its access width. FA__ follows eight reserved
		// bits with byte access, which gives byte 1. FB__ begins at bit 16, but AccessAs has
		// switched to four-byte access, so its first access is at byte 0.
		u32 byte_offset;
		u32 bit_length;
		u8 access_width;
	} want[] = {
		{"\\FA__", ACPI_TYPE_LOCAL_REGION_FIELD, 1, 8, 1},
		{"\\FB__", ACPI_TYPE_LOCAL_REGION_FIELD, 0, 32, 4},
		{"\\IF__", ACPI_TYPE_LOCAL_INDEX_FIELD, 0, 16, 1},
		{"\\BF__", ACPI_TYPE_LOCAL_BANK_FIELD, 8, 8, 1},
	};
	for (auto &c : want) {
		struct acpi_namespace_node *n = node(c.path);

		ASSERT_NE(n, nullptr) << c.path;
		ASSERT_NE(n->object, nullptr) << c.path;
		EXPECT_EQ(n->object->type, c.type) << c.path;
		EXPECT_EQ(n->object->field.base_byte_offset, c.byte_offset) << c.path;
		EXPECT_EQ(n->object->field.bit_length, c.bit_length) << c.path;
		EXPECT_EQ(n->object->field.access_byte_width, c.access_width) << c.path;
	}
	EXPECT_EQ(node("\\BF__")->object->field.value, 2U) << "the bank value";
}

TEST_F(Args, OperandsAreCreatedFromArgumentOpsLastFirst)
{
	// Two names side by side: MTH1 at offset 0, which the fixture loaded, and NONE at offset 4,
	// which does not exist.
	struct acpi_parse_state *ps = over(bytes("MTH1") + bytes("NONE"), ACPI_PARSE_EXECUTE);
	union acpi_parse_object *parent = acpi_ps_alloc_op(AML_COND_REF_OF_OP, ps->aml);
	union acpi_parse_object *known = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, ps->aml);
	union acpi_parse_object *missing = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, ps->aml + 4);

	// Name ops point at their encoded name in the block, as they would after parsing.
	known->common.value.name = (char *)ps->aml;
	missing->common.value.name = (char *)ps->aml + 4;
	acpi_ps_append_arg(parent, known);
	acpi_ps_append_arg(parent, missing);
	// Takes the first argument and follows its siblings. Operands are made from the last to the
	// first, but each lands at its own argument index.
	ASSERT_EQ(acpi_ds_create_operands(walk_.get(), known), (acpi_status)AE_OK);
	EXPECT_EQ(walk_->num_operands, 2);
	EXPECT_EQ(((struct acpi_namespace_node *)walk_->operands[0])->name.integer, *(const u32 *)"MTH1");
	EXPECT_EQ((struct acpi_namespace_node *)walk_->operands[1], acpi_gbl_root_node)
		<< "CondRefOf of a missing name takes the root";
	// These entries are namespace nodes, not objects the walk has a reference to, so the stack is
	// emptied by hand. The next case needs both counters at zero.
	walk_->num_operands = walk_->operand_index = 0;
	walk_->operands[0] = walk_->operands[1] = nullptr;
	acpi_ps_delete_parse_tree(parent);

	/* Nine arguments are more than the stack holds. */
	union acpi_parse_object *add = acpi_ps_alloc_op(AML_ADD_OP, ps->aml);

	for (int i = 0; i < 9; i++)
		acpi_ps_append_arg(add, acpi_ps_alloc_op(AML_ONE_OP, ps->aml));
	// The count is checked while the arguments are collected, before any operand is made. Hence
	// AE_BAD_DATA instead of the AE_STACK_OVERFLOW of a push, and nothing to undo on the stack.
	EXPECT_EQ(acpi_ds_create_operands(walk_.get(), add->common.value.arg), (acpi_status)AE_BAD_DATA);
	EXPECT_EQ(walk_->num_operands, 0);
	acpi_ps_delete_parse_tree(add);

	/* Values of earlier arguments lie deeper on the result stack. */
	union acpi_parse_object *sub = acpi_ps_alloc_op(AML_SUBTRACT_OP, ps->aml);
	union acpi_parse_object *a = acpi_ps_alloc_op(AML_INT_METHODCALL_OP, ps->aml);
	union acpi_parse_object *c = acpi_ps_alloc_op(AML_INT_METHODCALL_OP, ps->aml);

	acpi_ps_append_arg(sub, a);
	acpi_ps_append_arg(sub, c);
	// The flag says that the op has already been evaluated and that its value waits on the result
	// stack.
	a->common.flags |= ACPI_PARSEOP_IN_STACK;
	c->common.flags |= ACPI_PARSEOP_IN_STACK;
	struct acpi_operand_object *first = acpi_ut_create_integer_object(10), *second = acpi_ut_create_integer_object(3);

	// Pushed in argument order, so 3 lies on top of 10. Working from the last argument, c takes
	// the 3 and then a takes the 10. Working from the first would subtract the wrong way round.
	ASSERT_EQ(acpi_ds_result_push(first, walk_.get()), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ds_result_push(second, walk_.get()), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ds_create_operands(walk_.get(), a), (acpi_status)AE_OK);
	EXPECT_EQ(walk_->operands[0], first);
	EXPECT_EQ(walk_->operands[1], second);
	// The two references came over from the result stack with the objects, so clearing the
	// operands is what frees them.
	acpi_ds_clear_operands(walk_.get());
	acpi_ps_delete_parse_tree(sub);
}

/* Operands of an operator: integers, strings or buffers. */
struct Operand {
	int kind; /* 0 integer, 1 string, 2 buffer */
	// Used for kind 0; the other two kinds take their bytes and their length from text.
	u64 value;
	std::string text;
};
Operand I(u64 v) { return {0, v, ""}; }
Operand S(const std::string &t) { return {1, 0, t}; }
Operand B(const std::string &t) { return {2, 0, t}; }

// The new object carries one reference, which the operand stack takes over when the caller pushes
// it.
struct acpi_operand_object *make(const Operand &o)
{
	if (o.kind == 0)
		return acpi_ut_create_integer_object(o.value);
	struct acpi_operand_object *obj = o.kind == 1 ? acpi_ut_create_string_object(o.text.size())
						      : acpi_ut_create_buffer_object(o.text.size());

	memcpy(o.kind == 1 ? (void *)obj->string.pointer : (void *)obj->buffer.pointer, o.text.data(), o.text.size());
	return obj;
}

// Calls the operator routines directly, without a parser. Logical true is all ones. Find-bit
// counts from 1, so 0x80 gives 8, and gives 0 if no bit is set. A Buffer AB differs from the
// String AB because the converted string keeps its terminator. The last case sends Add to a class
// that does not have it.
TEST(OperatorClasses, ValuesOnTheOperandStack)
{
	struct {
		acpi_status (*routine)(struct acpi_walk_state *);
		u16 opcode;
		std::vector<Operand> operands;
		// Table revision, which sets the integer width: 32 bits below 2, otherwise 64. So 1
		// shifted left by 32 is 0 in revision 1, and nine decimal digits do not fit the eight BCD
		// digits of 32 bits.
		u8 revision;
		acpi_status status;
		u64 result;
	} cases[] = {
		{acpi_ex_opcode_2A_1T_1R, AML_SHIFT_LEFT_OP, {I(1), I(64)}, 2, AE_OK, 0},
		{acpi_ex_opcode_2A_1T_1R, AML_SHIFT_LEFT_OP, {I(1), I(32)}, 2, AE_OK, 0x100000000ULL},
		{acpi_ex_opcode_2A_1T_1R, AML_SHIFT_LEFT_OP, {I(1), I(32)}, 1, AE_OK, 0},
		{acpi_ex_opcode_2A_1T_1R, AML_ADD_OP, {I(0xffffffff), I(1)}, 1, AE_OK, 0},
		{acpi_ex_opcode_2A_1T_1R, AML_ADD_OP, {I(0xffffffff), I(1)}, 2, AE_OK, 0x100000000ULL},
		{acpi_ex_opcode_2A_1T_1R, AML_NAND_OP, {I(0xf0), I(0x3c)}, 2, AE_OK, ~0x30ULL},
		{acpi_ex_opcode_2A_1T_1R, AML_MOD_OP, {I(7), I(0)}, 2, AE_AML_DIVIDE_BY_ZERO, 0},
		{acpi_ex_opcode_2A_1T_1R, AML_MOD_OP, {I(7), I(3)}, 2, AE_OK, 1},
		{acpi_ex_opcode_2A_2T_1R, AML_DIVIDE_OP, {I(7), I(0)}, 2, AE_AML_DIVIDE_BY_ZERO, 0},
		{acpi_ex_opcode_2A_2T_1R, AML_DIVIDE_OP, {I(7), I(2)}, 2, AE_OK, 3},
		{acpi_ex_opcode_1A_1T_1R, AML_FIND_SET_LEFT_BIT_OP, {I(0x80)}, 2, AE_OK, 8},
		{acpi_ex_opcode_1A_1T_1R, AML_FIND_SET_RIGHT_BIT_OP, {I(0x80)}, 2, AE_OK, 8},
		{acpi_ex_opcode_1A_1T_1R, AML_FIND_SET_LEFT_BIT_OP, {I(0)}, 2, AE_OK, 0},
		{acpi_ex_opcode_1A_1T_1R, AML_FIND_SET_RIGHT_BIT_OP, {I(0)}, 2, AE_OK, 0},
		{acpi_ex_opcode_1A_1T_1R, AML_TO_BCD_OP, {I(1234)}, 2, AE_OK, 0x1234},
		{acpi_ex_opcode_1A_1T_1R, AML_FROM_BCD_OP, {I(0x1a)}, 2, AE_AML_NUMERIC_OVERFLOW, 0},
		{acpi_ex_opcode_1A_1T_1R, AML_FROM_BCD_OP, {I(0x1234)}, 2, AE_OK, 1234},
		{acpi_ex_opcode_1A_1T_1R, AML_TO_BCD_OP, {I(123456789)}, 1, AE_AML_NUMERIC_OVERFLOW, 0},
		{acpi_ex_opcode_1A_1T_1R, AML_NOT_OP, {I(0)}, 1, AE_OK, 0xffffffff},
		{acpi_ex_opcode_2A_0T_1R, AML_LGREATER_OP, {S("AB"), S("A")}, 2, AE_OK, ~0ULL},
		{acpi_ex_opcode_2A_0T_1R, AML_LEQUAL_OP, {B("AB"), S("AB")}, 2, AE_OK, 0},
		{acpi_ex_opcode_2A_0T_1R, AML_LEQUAL_OP, {I(5), S("5")}, 2, AE_OK, ~0ULL},
		{acpi_ex_opcode_2A_0T_1R, AML_LAND_OP, {I(2), I(0)}, 2, AE_OK, 0},
		{acpi_ex_opcode_2A_0T_1R, AML_LOR_OP, {I(2), I(0)}, 2, AE_OK, ~0ULL},
		{acpi_ex_opcode_1A_0T_1R, AML_LNOT_OP, {I(0)}, 2, AE_OK, ~0ULL},
		{acpi_ex_opcode_2A_0T_1R, AML_ADD_OP, {I(1), I(2)}, 2, AE_AML_BAD_OPCODE, 0},
	};
	LogCapture log;

	for (auto &c : cases) {
		WalkPtr w = new_walk();

		// The width is a global and must be set before the routine runs, since results are cut to
		// it.
		acpi_ut_set_integer_width(c.revision);
		for (auto &o : c.operands)
			ASSERT_EQ(acpi_ds_obj_stack_push(make(o), w.get()), (acpi_status)AE_OK);
		// Each routine serves a whole class of operators and picks the operation by the walk's
		// opcode.
		w->opcode = c.opcode;
		acpi_status status = c.routine(w.get());

		EXPECT_EQ(status, c.status) << std::hex << c.opcode;
		if (ACPI_SUCCESS(status)) {
			ASSERT_NE(w->result_obj, nullptr);
			EXPECT_EQ(w->result_obj->integer, c.result) << std::hex << c.opcode;
			// The result's reference belongs to the caller; clearing the operands below does not
			// cover it.
			acpi_ut_remove_reference(w->result_obj);
		} else {
			EXPECT_EQ(w->result_obj, nullptr);
		}
		acpi_ds_clear_operands(w.get());
	}
	// Back to 64 bits, because the width would otherwise carry over into later tests in the same
	// program.
	acpi_ut_set_integer_width(2);
	EXPECT_NE(log.text().find("BCD digit too large (not decimal): 0xA"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Integer too large to convert to BCD"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Unknown AML opcode 0x72"), std::string::npos) << log.text();
}

TEST_F(Passes, RegionOperandsMayBeExpressions)
{
	/* Computed from the ops, and on a walk of their own where a method
	 * is called or a field read; a method that gives no value gives no
	 * operand. */
	u32 index;

	// A table without AML, found through its signature and IDs by the data table region below. Its
	// index leads back to its address for the comparison.
	ASSERT_EQ(install(table("OEMX", bytes(16, '\x5a'), "DATATBL "), &index), (acpi_status)AE_OK);
	bytes body = method("BASE", 0, ret(word(0x800))) + name("OFFS", byte_const(0x20)) +
		     method("SIG_", 0, ret(str("OEMX"))) + method("NONE", 0, bytes()) +
		     name("BUF0", buffer(b({0x30}))) + b({0x8c}) + "BUF0" + zero + "BLEN" +
		     b({0x5b, 0x80}) + bytes("REGA") + b({1}) + op2(0x72, word(0x100), b({0x79}) + one + byte_const(4) + zero) +
		     byte_const(8) +
		     b({0x5b, 0x80}) + bytes("REGB") + b({1}) + op2(0x7d, bytes("BASE"), bytes("OFFS")) + byte_const(4) +
		     b({0x5b, 0x80}) + bytes("REGC") + b({1}) + zero + "BLEN" +
		     b({0x5b, 0x88}) + bytes("DTR0") + "SIG_" + str("KORVU ") + str("DATATBL ");

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	// Add of 0x100 and 1 shifted left by 4 gives 0x110. REGB is 0x800 from the method BASE
	// combined by Or with 0x20 from OFFS, giving 0x820. The length of REGC is read through BLEN, a
	// byte field over the first byte of BUF0, which is 0x30.
	EXPECT_EQ(node("\\REGA")->object->region.address, 0x110U);
	EXPECT_EQ(node("\\REGA")->object->region.length, 8U);
	EXPECT_EQ(node("\\REGB")->object->region.address, 0x820U);
	EXPECT_EQ(node("\\REGC")->object->region.length, 0x30U);
	struct acpi_table_header *h = nullptr;

	ASSERT_EQ(acpi_get_table_by_index(index, &h), (acpi_status)AE_OK);
	EXPECT_EQ(node("\\DTR0")->object->region.address, (u64)(uintptr_t)h);
	// NONE has an empty body, so the call leaves nothing on the result stack to use as the
	// address.
	EXPECT_EQ(parse(b({0x5b, 0x80}) + bytes("REGD") + b({1}) + "NONE" + one), (acpi_status)AE_AML_NO_RETURN_VALUE);
}

TEST_F(Passes, DataTableRegionsCoverTheTableTheyName)
{
	/* An installed table found by signature and both OEM IDs; one that
	 * is not there fails the load and leaves no valid region. */
	u32 index;

	ASSERT_EQ(install(table("OEMX", bytes(16, '\x5a'), "DATATBL "), &index), (acpi_status)AE_OK);
	// Both IDs are padded with spaces to their width in a table header, six and eight characters.
	auto dtr = [](const char *n, const char *sig, const char *table_id) {
		return b({0x5b, 0x88}) + bytes(n) + str(sig) + str("KORVU ") + str(table_id);
	};
	LogCapture log;

	ASSERT_EQ(parse(dtr("DTR0", "OEMX", "DATATBL ")), (acpi_status)AE_OK);
	EXPECT_EQ(parse(dtr("DTR1", "OEMX", "OTHERTBL")), (acpi_status)AE_NOT_FOUND);
	struct acpi_table_header *h = nullptr;

	ASSERT_EQ(acpi_get_table_by_index(index, &h), (acpi_status)AE_OK);
	struct acpi_operand_object *r0 = node("\\DTR0")->object;

	ASSERT_NE(r0, nullptr);
	EXPECT_EQ(r0->region.space_id, ACPI_ADR_SPACE_DATA_TABLE);
	EXPECT_EQ(r0->region.address, (u64)(uintptr_t)h);
	// The length includes the table's header, and the address above is that of the header too.
	EXPECT_EQ(r0->region.length, h->length);
	EXPECT_TRUE(r0->flags & AOPOBJ_DATA_VALID);
	struct acpi_namespace_node *n1 = node("\\DTR1");

	// The node or its object may remain after the failure or may be gone; what matters is that no
	// region is left marked as having valid data.
	EXPECT_FALSE(n1 && n1->object && (n1->object->flags & AOPOBJ_DATA_VALID));
	EXPECT_NE(log.text().find("ACPI Table [OEMX] OEM:(KORVU , OTHERTBL) not found in RSDT/XSDT"), std::string::npos)
		<< log.text();
}

/* A table's signature given as a method call, at table level and in a
 * method: the walk runs it once for each declaration. */
TEST_F(Passes, DataTableRegionOperandsAreEvaluatedOnce)
{
	u32 index;

	ASSERT_EQ(install(table("OEMX", bytes(16, '\x5a'), "DATATBL "), &index), (acpi_status)AE_OK);
	auto dtr = [](const char *n) { return b({0x5b, 0x88}) + bytes(n) + "SIG_" + str("KORVU ") + str("DATATBL "); };

	// SIG_ increments CNT_ before it returns the signature, so the counter shows how often the
	// operand was evaluated. MDTR declares a second region and then returns the counter.
	ASSERT_EQ(load(name("CNT_", zero) + method("SIG_", 0, b({0x75}) + "CNT_" + ret(str("OEMX"))) + dtr("DTR0") +
		       method("MDTR", 0, dtr("DTR1") + ret(bytes("CNT_")))),
		  (acpi_status)AE_OK);
	// Must be read before MDTR runs, since that call raises the counter.
	EXPECT_EQ(integer("\\CNT_"), 1U) << "the table's region called SIG_ once";
	struct acpi_table_header *h = nullptr;

	ASSERT_EQ(acpi_get_table_by_index(index, &h), (acpi_status)AE_OK);
	struct acpi_operand_object *r0 = node("\\DTR0")->object;

	ASSERT_NE(r0, nullptr);
	EXPECT_EQ(r0->region.address, (u64)(uintptr_t)h);
	EXPECT_EQ(r0->region.length, h->length);
	EXPECT_EQ(integer("\\MDTR"), 2U) << "a method's region calls it once more";
}

TEST_F(Passes, BufferFieldsAreMadeOverTheNamedBuffer)
{
	LogCapture log;
	// The index counts bytes for the DWord and QWord fields but bits for CreateField and
	// CreateBitField. DWF0 starts at byte 2 and reads 33 44 55 66 as 0x66554433; BIT0 is bit 63,
	// the top bit of the last byte, 0x88.
	bytes body = name("BUF0", buffer(b({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}))) +
		     b({0x8a}) + bytes("BUF0") + byte_const(2) + bytes("DWF0") +
		     b({0x5b, 0x13}) + bytes("BUF0") + byte_const(4) + byte_const(12) + bytes("CF__") +
		     b({0x8d}) + bytes("BUF0") + byte_const(63) + bytes("BIT0") +
		     b({0x8f}) + bytes("BUF0") + zero + bytes("QWF0");

	ASSERT_EQ(parse(body), (acpi_status)AE_OK);
	EXPECT_EQ(node("\\DWF0")->type, ACPI_TYPE_BUFFER_FIELD);
	EXPECT_EQ(integer("\\DWF0"), 0x66554433U);
	EXPECT_EQ(integer("\\QWF0"), 0x8877665544332211ULL);
	EXPECT_EQ(integer("\\BIT0"), 1U);
	ASSERT_EQ(eval("\\CF__"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, ACPI_TYPE_BUFFER) << "a CreateField reads as a Buffer";
	// The first two bytes make 0x2211. Shifted right by 4 and kept to 12 bits this is 0x221,
	// stored low byte first as 21 02.
	EXPECT_EQ(dump(out()), "B:2102") << "bits 4-15 of 11 22";
	/* Writing the field writes the named buffer. */
	struct acpi_operand_object *field_obj = node("\\DWF0")->object;
	struct acpi_operand_object *v = acpi_ut_create_integer_object(0xaabbccdd);

	// The field write expects the interpreter lock to be held. It is released again before eval is
	// called.
	acpi_ex_enter_interpreter();
	EXPECT_EQ(acpi_ex_write_data_to_field(v, field_obj, nullptr), (acpi_status)AE_OK);
	acpi_ut_remove_reference(v);
	acpi_ex_exit_interpreter();
	ASSERT_EQ(eval("\\BUF0"), (acpi_status)AE_OK);
	// The value goes in low byte first at bytes 2 to 5, as dd cc bb aa, and the bytes on either
	// side keep their values.
	EXPECT_EQ(dump(out()), "B:1122ddccbbaa7788");

	// The first case starts at byte 1, so it needs bits 8 to 71 of a buffer of 64 bits.
	struct {
		const char *what;
		bytes body;
		const char *message;
	} faults[] = {
		{"past the buffer's end", b({0x8f}) + bytes("BUF0") + byte_const(1) + bytes("QWF1"),
		 "Field [QWF1] at bit offset/length 8/64 exceeds size of target Buffer (64 bits)"},
		{"of length zero", b({0x5b, 0x13}) + bytes("BUF0") + zero + zero + bytes("CF_0"),
		 "Attempt to CreateField of length zero"},
		{"over an integer", name("INT0", one) + b({0x8c}) + bytes("INT0") + zero + bytes("BYF0"),
		 "Target of Create Field is not a Buffer object - Integer"},
	};
	for (auto &f : faults) {
		// Any failure status will do here; the logged message shows that the load failed for the
		// intended reason.
		EXPECT_NE(parse(f.body), (acpi_status)AE_OK) << f.what;
		EXPECT_NE(log.text().find(f.message), std::string::npos) << f.what << log.text();
	}
	/* A field that could not be completed keeps its name but no object,
	 * so that no later read finds a field without a buffer. */
	EXPECT_EQ(node("\\QWF1")->object, nullptr);
	// Uses QWF1 as the size of a new buffer. Reading the name without its object must fail the
	// load and not follow a null pointer.
	EXPECT_NE(parse(name("NBUF", b({0x11}) + pkg(bytes("QWF1")))), (acpi_status)AE_OK);
}

/* A block the AML fuzz target found: its first pass fails while a region
 * is open, and the unwinding must delete each region node once. */
TEST_F(Passes, AFailedPassDeletesEachOpenRegionOnce)
{
	static const char hex[] =
		"1049045c005b804442475f2e0b0204015b58025b23424c434bffff707e424e554d707901690050494458705049445860"
		"5b27424c434ba46011440a5044534d0da044605b27424c434ba4605b27424c001049045c005b80979797979797979797"
		"97979797979797979797979797979797979797979701000000049b25e597979797979797979797979797979797434ba4"
		"6014440a5044534d0da044605b27424c434ba46014440a5044534d0da04406936a0070110301001049045c005b809797"
		"979797979797979797979797979797979797979797979797979763979797979797979797979797979797979797979797"
		"979701000000049b25e597979797979797979797979797979797434ba46014440a5044534d0da044605b27424c434ba4"
		"6014440a5044534d0da04406936a0070110301001049045c005b80979797979797979797979797979797979797979797"
		"979797979797976397979797979797979797979797979797979797979797979797979797979797979797979797979797"
		"9797979797979797979797979797979797979797979797974442607000616014440a936811130a10d0e537367a53c94d"
		"9117ea4d19c3434da460a00795690a02a460704149445845475f0188";
	bytes body;

	// Turns two hex digits into one byte. sizeof counts the terminating zero, so the bound i + 1
	// stops the loop after the last full pair.
	for (size_t i = 0; i + 1 < sizeof(hex); i += 2)
		body += (char)std::stoi(std::string(hex + i, 2), nullptr, 16);
	LogCapture log;

	// The load has to fail, with no particular status asked for. A node deleted twice would show
	// as a crash or a sanitizer report.
	EXPECT_NE(parse(body), (acpi_status)AE_OK);
}

// Works without a fixture, so it starts the subsystem itself and ends it on the last line. The
// namespace it builds is \_SB_.DEV1.CHLD, and the lookups start from DEV1.
TEST(Lookup, PrefixesSegmentsAndTheUpwardSearch)
{
	ASSERT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
	struct acpi_namespace_node *sb = nullptr, *dev = nullptr, *found = nullptr;

	ASSERT_EQ(acpi_ns_lookup(nullptr, (char *)"\\_SB_", ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE, 0, nullptr, &sb),
		  (acpi_status)AE_OK);
	// The internal form of a path: root prefix, the multi-name prefix, a count of 2, then the
	// segments without separators. Load mode creates DEV1, while the _SB_ before it already
	// exists.
	ASSERT_EQ(acpi_ns_lookup(nullptr, (char *)"\\/\x02_SB_DEV1", ACPI_TYPE_DEVICE, ACPI_IMODE_LOAD_PASS1,
				 ACPI_NS_NO_UPSEARCH, nullptr, &dev),
		  (acpi_status)AE_OK);
	EXPECT_EQ(dev->parent, sb);
	struct acpi_namespace_node *child = nullptr;
	union acpi_walk_generic_state scope = {};

	scope.scope.node = dev;
	{
		// The inner block ends this capture before the next one starts.
		LogCapture log;

		// The literal is split after the escape because D is a hex digit and would otherwise be
		// read as part of it.
		ASSERT_EQ(acpi_ns_lookup(&scope, (char *)"\x2e" "DEV1" "CHLD", ACPI_TYPE_INTEGER, ACPI_IMODE_LOAD_PASS1,
					 ACPI_NS_PREFIX_MUST_EXIST, nullptr, &child),
			  (acpi_status)AE_NOT_FOUND)
			<< "the prefix segment DEV1 is looked up in DEV1 itself and must exist";
		EXPECT_NE(log.text().find("Object does not exist: DEV1"), std::string::npos) << log.text();
	}
	ASSERT_EQ(acpi_ns_lookup(&scope, (char *)"CHLD", ACPI_TYPE_INTEGER, ACPI_IMODE_LOAD_PASS1,
				 ACPI_NS_NO_UPSEARCH, nullptr, &child),
		  (acpi_status)AE_OK);
	// A bare _SB_ is found by searching upward from DEV1, but not without the flag. A ^ moves to
	// the parent and turns the upward search off, so ^CHLD looks in _SB_ alone and fails. DEV1
	// lies two levels below the root, so four prefixes are too many.
	struct {
		const char *path;
		u32 flags;
		acpi_status status;
		struct acpi_namespace_node *want;
	} cases[] = {
		{"CHLD", ACPI_NS_SEARCH_PARENT, AE_OK, child},
		{"_SB_", ACPI_NS_SEARCH_PARENT, AE_OK, sb},
		{"_SB_", 0, AE_NOT_FOUND, nullptr},
		{"^CHLD", ACPI_NS_SEARCH_PARENT, AE_NOT_FOUND, nullptr},
		{"^DEV1", 0, AE_OK, dev},
		{"^^^^_SB_", 0, AE_NOT_FOUND, nullptr},
	};
	LogCapture log;

	for (auto &c : cases) {
		struct acpi_namespace_node *got = nullptr;

		EXPECT_EQ(acpi_ns_lookup(&scope, (char *)c.path, ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE, c.flags, nullptr,
					 &got),
			  c.status)
			<< c.path;
		// A failed lookup must leave got null, which the cases with a null want check.
		EXPECT_EQ(got, c.want) << c.path;
	}
	EXPECT_NE(log.text().find("Path has too many parent prefixes (^)"), std::string::npos) << log.text();
	// A name of zero and a null node are both refused before any search starts.
	EXPECT_EQ(acpi_ns_search_and_enter(0, nullptr, sb, ACPI_IMODE_EXECUTE, 0, 0, &found),
		  (acpi_status)AE_BAD_PARAMETER);
	acpi_terminate();
}

struct Machine {
	// Both the directory that holds the machine's table and the suffix of the test's name.
	const char *name;
};

// Adds the machine parameter to the Passes fixture, so that its install and node helpers serve
// here too.
class QemuPasses : public Passes, public ::testing::WithParamInterface<Machine> {};

/* The load passes enter exactly the names the table's code enters when
 * it runs on the execute pass, with the same types where the passes know
 * them. */
TEST_P(QemuPasses, EnterTheNamesOfTheExecutedTable)
{
	std::string path = beside_program(KORVU_ACPI_TABLES) + "/" + GetParam().name + "/DSDT";
	std::ifstream f(path, std::ios::binary);

	ASSERT_TRUE(f) << path;
	std::string dsdt(std::istreambuf_iterator<char>(f), {});
	const auto *h = (const struct acpi_table_header *)dsdt.data();

	// Catches a file that was cut short or padded before its contents are compared.
	ASSERT_EQ(h->length, dsdt.size());
	// load takes the body and the revision separately, while install takes the file with its
	// header, so both forms are kept.
	bytes body = dsdt.substr(sizeof(*h));

	acpi_terminate();
	ASSERT_EQ(load(body, h->revision), (acpi_status)AE_OK);
	std::map<std::string, u8> executed = names_of(acpi_gbl_root_node);
	// Copied out as plain numbers now, because the nodes and their method objects go away with the
	// terminate below.
	std::map<std::string, u8> params;

	for (auto &[p, t] : executed)
		if (t == ACPI_TYPE_METHOD)
			params[p] = node(p.c_str())->object->method.param_count;
	acpi_terminate();
	ASSERT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
	u32 index;

	ASSERT_EQ(install(dsdt, &index), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ns_one_complete_parse(ACPI_DS_LOAD_PASS1, index, nullptr), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ns_one_complete_parse(ACPI_DS_LOAD_PASS2, index, nullptr), (acpi_status)AE_OK);
	std::map<std::string, u8> passes = names_of(acpi_gbl_root_node);

	// Guards against an empty load on both sides, which would pass the comparisons that follow.
	EXPECT_GT(executed.size(), 100U);
	for (auto &[p, t] : executed) {
		auto it = passes.find(p);

		ASSERT_NE(it, passes.end()) << p << " missing from the passes";
		/* Data names the passes type by their initial value; the rest
		 * by their declaration. */
		EXPECT_EQ(it->second, t) << p;
	}
	// The other direction: together with the loop above this makes the two sets of names equal.
	for (auto &[p, t] : passes)
		EXPECT_TRUE(executed.count(p)) << p << " entered by the passes only";
	for (auto &[p, n] : params)
		EXPECT_EQ(node(p.c_str())->object->method.param_count, n) << p;

	/* The objects the kernel evaluates, and every data name, have the
	 * values the executor's load gives them. */
	ASSERT_EQ(acpi_ns_initialize_objects(), (acpi_status)AE_OK);
	// Values are kept as text, since the objects behind them do not survive the switch to the
	// other namespace.
	std::map<std::string, std::string> from_passes;
	// Listed by hand so that they are compared even if a machine declares them as methods, which
	// the type filter below leaves out. A path that appears twice is merely evaluated twice.
	std::vector<std::string> paths = {"\\_S5_", "\\_SB_.PCI0._PRT", "\\_SB_.PCI0._HID"};

	for (auto &[p, t] : executed)
		if (t == ACPI_TYPE_INTEGER || t == ACPI_TYPE_STRING || t == ACPI_TYPE_BUFFER || t == ACPI_TYPE_PACKAGE)
			paths.push_back(p);
	// A failure is recorded as a value of its own, so a path that fails under one load and works
	// under the other counts as a difference.
	for (auto &p : paths)
		from_passes[p] = eval(p.c_str()) == AE_OK ? dump(out()) : "failed";
	acpi_terminate();
	ASSERT_EQ(load(body, h->revision), (acpi_status)AE_OK);
	size_t compared = 0;

	for (auto &p : paths) {
		std::string want = eval(p.c_str()) == AE_OK ? dump(out()) : "failed";

		EXPECT_EQ(from_passes[p], want) << p;
		// Adds one for a path that gave a value; two equal failures match above but are not
		// counted.
		compared += want != "failed";
	}
	// Without this floor the test would pass even if all evaluations failed alike.
	EXPECT_GT(compared, 20U);
}

INSTANTIATE_TEST_SUITE_P(Machines, QemuPasses, ::testing::Values(Machine{"q35"}, Machine{"pc"}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace walk_test
