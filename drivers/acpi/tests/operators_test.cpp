// Host tests of the operators on a walk's operand stack as the execute
// pass runs them: operands resolved by their opcode's operand types,
// then the operator's class routine, with results stored to targets
// (named objects, locals, arguments, Index references, constants).
#include <host/log_capture.h>

#include "../interpreter/dispatch.h"
#include "aml.h"

namespace operators_test {

using namespace aml;

struct WalkDeleter {
	void operator()(struct acpi_walk_state *w) const { acpi_ds_delete_walk_state(w); }
};
using WalkPtr = std::unique_ptr<struct acpi_walk_state, WalkDeleter>;

/* One operand: a value, a name looked up in the namespace, a local or
 * an argument (as references to the walk's slots), or Zero as an
 * omitted target. */
struct Opnd {
	enum Kind { integer, string, buffer, name, local, arg, omitted } kind;
	u64 value = 0;
	std::string text;
};
Opnd I(u64 v) { return {Opnd::integer, v, ""}; }
Opnd S(const std::string &t) { return {Opnd::string, 0, t}; }
Opnd B(const std::string &t) { return {Opnd::buffer, 0, t}; }
Opnd N(const std::string &path) { return {Opnd::name, 0, path}; }
Opnd L(u32 i) { return {Opnd::local, i, ""}; }
Opnd A(u32 i) { return {Opnd::arg, i, ""}; }
const Opnd T0 = {Opnd::omitted, 0, ""};

/* An internal object as text: integers, strings and buffers by value, or the
 * type's number for anything else. */
std::string describe(const struct acpi_operand_object *o)
{
	char buf[32];

	if (!o)
		return "none";
	if (o->descriptor_type == ACPI_DESC_TYPE_NAMED)
		return "node " + std::string(((const struct acpi_namespace_node *)o)->name.ascii, 4);
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		snprintf(buf, sizeof(buf), "I:0x%llx", (unsigned long long)o->integer);
		return buf;
	case ACPI_TYPE_STRING:
		return "S:" + std::string(o->string.pointer, o->string.length);
	case ACPI_TYPE_BUFFER: {
		std::string s = "B:";

		for (u32 i = 0; i < o->buffer.length; i++) {
			snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", o->buffer.pointer[i]);
			s += buf;
		}
		return s;
	}
	default:
		snprintf(buf, sizeof(buf), "type %u", o->type);
		return buf;
	}
}

class Operators : public Namespace {
protected:
	void SetUp() override
	{
		bytes body = name("INT1", byte_const(5)) + name("INT2", byte_const(5)) + name("INT3", byte_const(5)) +
			     name("STR1", str("hello")) + name("BUF4", buffer(b({9, 9, 9, 9}))) +
			     name("BUF1", buffer(b({9}))) + name("PKG4", package(4, byte_const(1))) +
			     name("PKG3", package(3, byte_const(1) + byte_const(2) + byte_const(3))) +
			     device("DEV1", bytes()) + b({0x5b, 0x02}) + bytes("EVT1") +
			     b({0x5b, 0x80}) + bytes("RGN0") + b({0}) + dword(0x1000) + byte_const(0x10) +
			     b({0x5b, 0x81}) + pkg(bytes("RGN0") + b({1}) + bytes("FLD0") + b({8}));

		ASSERT_EQ(load(body), (acpi_status)AE_OK);
		walk_.reset(acpi_ds_create_walk_state(0, nullptr, nullptr, nullptr));
		ASSERT_TRUE(walk_);
	}
	void TearDown() override
	{
		walk_.reset();
		Namespace::TearDown();
	}
	struct acpi_namespace_node *node(const char *path)
	{
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
		return (struct acpi_namespace_node *)h;
	}
	struct acpi_operand_object *slot_ref(u8 ref_class, u32 index)
	{
		struct acpi_operand_object *r = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);
		struct acpi_namespace_node *n = nullptr;

		EXPECT_EQ(acpi_ds_method_data_get_node(ref_class, index, walk_.get(), &n), (acpi_status)AE_OK);
		r->reference.ref_class = ref_class;
		r->reference.value = index;
		r->reference.node = n;
		return r;
	}
	void *make(const Opnd &o)
	{
		switch (o.kind) {
		case Opnd::integer:
			return acpi_ut_create_integer_object(o.value);
		case Opnd::string:
		case Opnd::buffer: {
			struct acpi_operand_object *obj = o.kind == Opnd::string
								  ? acpi_ut_create_string_object(o.text.size())
								  : acpi_ut_create_buffer_object(o.text.size());

			memcpy(o.kind == Opnd::string ? (void *)obj->string.pointer : (void *)obj->buffer.pointer,
			       o.text.data(), o.text.size());
			return obj;
		}
		case Opnd::name:
			return node(o.text.c_str());
		case Opnd::local:
			return slot_ref(ACPI_REFCLASS_LOCAL, (u32)o.value);
		case Opnd::arg:
			return slot_ref(ACPI_REFCLASS_ARG, (u32)o.value);
		case Opnd::omitted: {
			struct acpi_operand_object *zero = acpi_ut_create_integer_object(0);

			zero->flags |= AOPOBJ_AML_CONSTANT;
			return zero;
		}
		}
		return nullptr;
	}
	/* The operator as the execute pass's end op runs it: operands made,
	 * resolved unless the opcode takes them as they are, dispatched by
	 * type; the value in *result (owned by the caller). */
	acpi_status run(u16 opcode, const std::vector<void *> &operands, struct acpi_operand_object **result)
	{
		struct acpi_walk_state *w = walk_.get();
		const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);
		acpi_status status = AE_OK;

		for (void *o : operands)
			EXPECT_EQ(acpi_ds_obj_stack_push(o, w), (acpi_status)AE_OK);
		w->opcode = opcode;
		if (!(info->flags & AML_NO_OPERAND_RESOLVE))
			status = acpi_ex_resolve_operands(opcode, &w->operands[w->num_operands - 1], w);
		if (ACPI_SUCCESS(status)) {
			static acpi_status (*const routines[])(struct acpi_walk_state *) = {
				acpi_ex_opcode_0A_0T_1R, acpi_ex_opcode_1A_0T_0R, acpi_ex_opcode_1A_0T_1R, nullptr,
				acpi_ex_opcode_1A_1T_1R, acpi_ex_opcode_2A_0T_0R, acpi_ex_opcode_2A_0T_1R,
				acpi_ex_opcode_2A_1T_1R, acpi_ex_opcode_2A_2T_1R, acpi_ex_opcode_3A_0T_0R,
				acpi_ex_opcode_3A_1T_1R, acpi_ex_opcode_6A_0T_1R,
			};
			status = routines[info->type](w);
		}
		*result = w->result_obj;
		w->result_obj = nullptr;
		acpi_ds_clear_operands(w);
		return status;
	}
	acpi_status run(u16 opcode, const std::vector<Opnd> &operands, struct acpi_operand_object **result)
	{
		std::vector<void *> made;

		for (const Opnd &o : operands)
			made.push_back(make(o));
		return run(opcode, made, result);
	}
	/* A device declared without an object is still a device. */
	std::string value_of(const char *path)
	{
		struct acpi_namespace_node *n = node(path);

		return n->object || n->type != ACPI_TYPE_DEVICE ? describe(n->object) : "type " + std::to_string(n->type);
	}
	std::string local_value(u32 i) { return describe(walk_->local_variables[i].object); }

	WalkPtr walk_;
};

TEST_F(Operators, StoreConvertsToTheTargetsTypeOrRefuses)
{
	struct {
		u16 opcode;
		Opnd source, target;
		u8 width;
		acpi_status status;
		const char *path;
		std::string after;
	} cases[] = {
		/* A named data object keeps its type; the value converts. */
		{AML_STORE_OP, S("ABC"), N("\\INT1"), 8, AE_OK, "\\INT1", "I:0xabc"},
		{AML_STORE_OP, I(0x1234), N("\\STR1"), 8, AE_OK, "\\STR1", "S:0000000000001234"},
		{AML_STORE_OP, B(bytes("\x01\x02", 2)), N("\\BUF4"), 8, AE_OK, "\\BUF4", "B:01 02 00 00"},
		{AML_STORE_OP, B(bytes("\x01\x02", 2)), N("\\BUF1"), 8, AE_OK, "\\BUF1", "B:01"},
		/* Packages take only packages; devices nothing. */
		{AML_STORE_OP, I(7), N("\\PKG4"), 8, AE_AML_TARGET_TYPE, "\\PKG4", "type 4"},
		{AML_STORE_OP, I(7), N("\\DEV1"), 8, AE_AML_TARGET_TYPE, "\\DEV1", "type 6"},
		/* A constant target takes the value nowhere. */
		{AML_STORE_OP, I(7), T0, 8, AE_OK, "\\INT2", "I:0x5"},
		/* CopyObject replaces the type too. */
		{AML_COPY_OBJECT_OP, S("xy"), N("\\INT2"), 8, AE_OK, "\\INT2", "S:xy"},
	};
	LogCapture log;

	for (auto &c : cases) {
		struct acpi_operand_object *r = nullptr;

		acpi_ut_set_integer_width(c.width == 8 ? 2 : 1);
		EXPECT_EQ(run(c.opcode, {c.source, c.target}, &r), c.status) << c.after;
		EXPECT_EQ(value_of(c.path), c.after);
		if (r)
			acpi_ut_remove_reference(r);
	}
	acpi_ut_set_integer_width(2);
	EXPECT_NE(log.text().find("Cannot assign type [Integer] to [Package] (source must be type Pkg)"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("Target must be [Buffer/Integer/String/Reference], found [Device] (DEV1)"),
		  std::string::npos)
		<< log.text();

	/* With 4-byte integers an integer becomes eight digits. */
	struct acpi_operand_object *r = nullptr;

	acpi_ut_set_integer_width(1);
	EXPECT_EQ(run(AML_STORE_OP, {I(0x1234), N("\\STR1")}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	acpi_ut_set_integer_width(2);
	EXPECT_EQ(value_of("\\STR1"), "S:00001234");
}

TEST_F(Operators, ValuesOfTheDataAndConversionOperators)
{
	struct {
		u16 opcode;
		std::vector<Opnd> operands;
		u8 revision;
		acpi_status status;
		std::string result;
	} cases[] = {
		{AML_ADD_OP, {S("0x10"), I(1), T0}, 2, AE_OK, "I:0x11"},
		{AML_INDEX_OP, {S("abc"), I(3), T0}, 2, AE_AML_STRING_LIMIT, "none"},
		{AML_INDEX_OP, {N("\\PKG4"), I(4), T0}, 2, AE_AML_PACKAGE_LIMIT, "none"},
		{AML_INDEX_OP, {N("\\PKG4"), I(3), T0}, 2, AE_OK, "type 20"},
		{AML_MID_OP, {S("ABCDE"), I(3), I(10), T0}, 2, AE_OK, "S:DE"},
		{AML_MID_OP, {S("ABCDE"), I(5), I(1), T0}, 2, AE_OK, "S:"},
		{AML_MID_OP, {B("ABCDE"), I(1), I(~0ULL), T0}, 2, AE_OK, "B:42 43 44 45"},
		{AML_TO_STRING_OP, {B(bytes("AB\0C", 4)), I(0xff), T0}, 2, AE_OK, "S:AB"},
		{AML_CONCAT_OP, {I(1), I(2), T0}, 1, AE_OK, "B:01 00 00 00 02 00 00 00"},
		{AML_CONCAT_OP, {S("x"), N("\\DEV1"), T0}, 2, AE_OK, "S:x[Device Object]"},
		{AML_CONCAT_OP, {S("x"), I(0x1f), T0}, 1, AE_OK, "S:x0000001F"},
		{AML_TO_HEX_STRING_OP, {B(bytes("\x0a\xff", 2)), T0}, 2, AE_OK, "S:0x0A,0xFF"},
		{AML_TO_DECIMAL_STRING_OP, {B(bytes("\x0a\xff", 2)), T0}, 2, AE_OK, "S:10,255"},
		{AML_TO_HEX_STRING_OP, {I(0), T0}, 2, AE_OK, "S:0x0"},
		{AML_TO_DECIMAL_STRING_OP, {I(0), T0}, 2, AE_OK, "S:0"},
		{AML_TO_INTEGER_OP, {S("0x1F"), T0}, 2, AE_OK, "I:0x1f"},
		{AML_TO_INTEGER_OP, {S("31"), T0}, 2, AE_OK, "I:0x1f"},
		{AML_TO_BUFFER_OP, {I(0x0102), T0}, 1, AE_OK, "B:02 01 00 00"},
		{AML_SIZE_OF_OP, {N("\\INT1")}, 2, AE_OK, "I:0x8"},
		{AML_SIZE_OF_OP, {N("\\INT1")}, 1, AE_OK, "I:0x4"},
		{AML_SIZE_OF_OP, {N("\\PKG4")}, 2, AE_OK, "I:0x4"},
		{AML_SIZE_OF_OP, {N("\\DEV1")}, 2, AE_AML_OPERAND_TYPE, "none"},
		{AML_OBJECT_TYPE_OP, {N("\\FLD0")}, 2, AE_OK, "I:0x5"},
		{AML_OBJECT_TYPE_OP, {N("\\DEV1")}, 2, AE_OK, "I:0x6"},
		/* The first match from the start index on; empty elements skipped. */
		{AML_MATCH_OP, {N("\\PKG4"), I(1), I(1), I(0), I(0), I(0)}, 2, AE_OK, "I:0x0"},
		{AML_MATCH_OP, {N("\\PKG3"), I(0), I(0), I(0), I(0), I(2)}, 2, AE_OK, "I:0x2"},
		{AML_MATCH_OP, {N("\\PKG3"), I(4), I(2), I(3), I(3), I(0)}, 2, AE_OK, "I:0x1"},
		/* The match object's type decides: 3 becomes sixteen digits, not "3". */
		{AML_MATCH_OP, {N("\\PKG3"), I(1), S("3"), I(0), I(0), I(0)}, 2, AE_OK, "I:0xffffffffffffffff"},
		{AML_MATCH_OP, {N("\\PKG4"), I(0), I(0), I(0), I(0), I(1)}, 2, AE_OK, "I:0xffffffffffffffff"},
		{AML_MATCH_OP, {N("\\PKG4"), I(1), I(9), I(0), I(0), I(0)}, 2, AE_OK, "I:0xffffffffffffffff"},
		{AML_MATCH_OP, {N("\\PKG4"), I(6), I(9), I(0), I(0), I(0)}, 2, AE_AML_OPERAND_VALUE, "none"},
		{AML_MATCH_OP, {N("\\PKG4"), I(0), I(9), I(0), I(0), I(4)}, 2, AE_AML_PACKAGE_LIMIT, "none"},
		{AML_NOTIFY_OP, {N("\\INT1"), I(0x80)}, 2, AE_AML_OPERAND_TYPE, "none"},
	};
	LogCapture log;

	for (auto &c : cases) {
		struct acpi_operand_object *r = nullptr;

		acpi_ut_set_integer_width(c.revision);
		EXPECT_EQ(run(c.opcode, c.operands, &r), c.status) << std::hex << c.opcode << " " << c.result;
		EXPECT_EQ(describe(r), c.result) << std::hex << c.opcode;
		if (r)
			acpi_ut_remove_reference(r);
	}
	acpi_ut_set_integer_width(2);
	EXPECT_NE(log.text().find("Index (0x000000003) is beyond end of object (length 0x3)"), std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("Match operator out of range"), std::string::npos);
	EXPECT_NE(log.text().find("Operand must be Buffer/Integer/String/Package - found type Device"),
		  std::string::npos);
	EXPECT_NE(log.text().find("Unexpected notify object type [Integer]"), std::string::npos);
}

TEST_F(Operators, IndexReferencesReadAndWriteTheirElement)
{
	struct acpi_operand_object *ref = nullptr, *r = nullptr;

	/* DerefOf (Index (BUF4, 1)), then a store of 0x1FF through the same
	 * reference writes its low byte. */
	ASSERT_EQ(run(AML_INDEX_OP, {N("\\BUF4"), I(1), T0}, &ref), (acpi_status)AE_OK);
	acpi_ut_add_reference(ref);
	ASSERT_EQ(run(AML_DEREF_OF_OP, std::vector<void *>{ref}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0x9");
	acpi_ut_remove_reference(r);
	acpi_ut_add_reference(ref);
	ASSERT_EQ(run(AML_STORE_OP, std::vector<void *>{make(I(0x1ff)), ref}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	EXPECT_EQ(value_of("\\BUF4"), "B:09 ff 09 09");
	acpi_ut_remove_reference(ref);

	/* An empty package element read as a value is refused; the index
	 * itself still stands. */
	ASSERT_EQ(run(AML_INDEX_OP, {N("\\PKG4"), I(2), T0}, &ref), (acpi_status)AE_OK);
	LogCapture log;
	struct acpi_operand_object *slot = ref;

	walk_->opcode = AML_ADD_OP;
	EXPECT_EQ(acpi_ex_resolve_to_value(&slot, walk_.get()), (acpi_status)AE_AML_UNINITIALIZED_ELEMENT);
	EXPECT_NE(log.text().find("Attempt to dereference an Index to NULL package element"), std::string::npos);
	/* A store through it puts a copy in the package. */
	acpi_ut_add_reference(ref);
	ASSERT_EQ(run(AML_STORE_OP, std::vector<void *>{make(S("el")), ref}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	EXPECT_EQ(describe(node("\\PKG4")->object->package.elements[2]), "S:el");
	acpi_ut_remove_reference(ref);
}

TEST_F(Operators, LocalsArgumentsAndReferences)
{
	struct acpi_operand_object *r = nullptr, *v = nullptr;
	LogCapture log;

	/* Unset slots outside slack mode: a local quietly, an argument with
	 * a message; in slack mode a local reads as 0 and keeps it. */
	acpi_gbl_enable_interpreter_slack = false;
	EXPECT_EQ(acpi_ds_method_data_get_value(ACPI_REFCLASS_LOCAL, 3, walk_.get(), &v),
		  (acpi_status)AE_AML_UNINITIALIZED_LOCAL);
	EXPECT_EQ(acpi_ds_method_data_get_value(ACPI_REFCLASS_ARG, 2, walk_.get(), &v),
		  (acpi_status)AE_AML_UNINITIALIZED_ARG);
	EXPECT_NE(log.text().find("Uninitialized Arg[2] at node"), std::string::npos);
	acpi_gbl_enable_interpreter_slack = true;
	ASSERT_EQ(acpi_ds_method_data_get_value(ACPI_REFCLASS_LOCAL, 3, walk_.get(), &v), (acpi_status)AE_OK);
	EXPECT_EQ(describe(v), "I:0x0");
	acpi_ut_remove_reference(v);
	EXPECT_EQ(local_value(3), "I:0x0");
	acpi_gbl_enable_interpreter_slack = false;
	EXPECT_EQ(acpi_ds_method_data_get_value(ACPI_REFCLASS_LOCAL, 8, walk_.get(), &v),
		  (acpi_status)AE_AML_INVALID_INDEX);
	EXPECT_NE(log.text().find("Local index 8 is invalid (max 7)"), std::string::npos);
	EXPECT_EQ(acpi_ds_method_data_get_value(ACPI_REFCLASS_ARG, 7, walk_.get(), &v),
		  (acpi_status)AE_AML_INVALID_INDEX);
	EXPECT_NE(log.text().find("Arg index 7 is invalid (max 6)"), std::string::npos);

	/* A local takes the value as it is; Increment stores back. */
	ASSERT_EQ(run(AML_STORE_OP, {I(5), L(0)}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	ASSERT_EQ(run(AML_INCREMENT_OP, {L(0)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0x6");
	acpi_ut_remove_reference(r);
	EXPECT_EQ(local_value(0), "I:0x6");
	ASSERT_EQ(run(AML_DECREMENT_OP, {N("\\INT3")}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	EXPECT_EQ(value_of("\\INT3"), "I:0x4");

	/* Divide by zero stores nothing. */
	EXPECT_EQ(run(AML_DIVIDE_OP, {I(7), I(0), L(1), L(2)}, &r), (acpi_status)AE_AML_DIVIDE_BY_ZERO);
	EXPECT_EQ(local_value(1), "none");
	ASSERT_EQ(run(AML_DIVIDE_OP, {I(7), I(2), L(1), L(2)}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	EXPECT_EQ(local_value(1), "I:0x1");
	EXPECT_EQ(local_value(2), "I:0x3");

	/* CondRefOf of a name that did not resolve (the root) answers 0 and
	 * leaves its target; of a name it stores a RefOf. */
	ASSERT_EQ(run(AML_COND_REF_OF_OP, std::vector<void *>{acpi_gbl_root_node, make(L(4))}, &r),
		  (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0x0");
	acpi_ut_remove_reference(r);
	EXPECT_EQ(local_value(4), "none");
	ASSERT_EQ(run(AML_COND_REF_OF_OP, {N("\\INT1"), L(4)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0xffffffffffffffff");
	acpi_ut_remove_reference(r);
	EXPECT_EQ(local_value(4), "type 20");

	/* ObjectType follows the RefOf in Local4 to the named integer. */
	ASSERT_EQ(run(AML_OBJECT_TYPE_OP, {L(4)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0x1");
	acpi_ut_remove_reference(r);
	/* DerefOf of it is the integer itself. */
	ASSERT_EQ(run(AML_DEREF_OF_OP, {L(4)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(r, node("\\INT1")->object);
	acpi_ut_remove_reference(r);

	/* An argument holding a RefOf is written through, without
	 * conversion: the name takes the source's type. */
	ASSERT_EQ(run(AML_REF_OF_OP, {N("\\INT3")}, &r), (acpi_status)AE_OK);
	acpi_ns_attach_object(&walk_->arguments[0], r, r->type);
	acpi_ut_remove_reference(r);
	ASSERT_EQ(run(AML_STORE_OP, {S("ab"), A(0)}, &r), (acpi_status)AE_OK);
	acpi_ut_remove_reference(r);
	EXPECT_EQ(value_of("\\INT3"), "S:ab");
}

TEST_F(Operators, ReferenceChainsAndEvents)
{
	/* A RefOf whose name holds the RefOf itself: a loop. */
	struct acpi_namespace_node *n = node("\\INT2");
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);
	u8 type = 0;

	ref->reference.ref_class = ACPI_REFCLASS_REFOF;
	ref->reference.node = n;
	acpi_ns_attach_object(n, ref, ACPI_TYPE_LOCAL_REFERENCE);
	EXPECT_EQ(acpi_ex_resolve_multiple(walk_.get(), ref, &type, nullptr),
		  (acpi_status)AE_AML_CIRCULAR_REFERENCE);
	acpi_ns_attach_object(n, nullptr, ACPI_TYPE_ANY);
	acpi_ut_remove_reference(ref);

	/* Wait times out as Ones, then returns Zero once signalled. */
	struct acpi_operand_object *r = nullptr;

	ASSERT_EQ(run(AML_WAIT_OP, {N("\\EVT1"), I(0)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0xffffffffffffffff");
	acpi_ut_remove_reference(r);
	ASSERT_EQ(run(AML_SIGNAL_OP, {N("\\EVT1")}, &r), (acpi_status)AE_OK);
	ASSERT_EQ(run(AML_WAIT_OP, {N("\\EVT1"), I(0)}, &r), (acpi_status)AE_OK);
	EXPECT_EQ(describe(r), "I:0x0");
	acpi_ut_remove_reference(r);

	/* Operand types are checked after resolution. */
	LogCapture log;

	EXPECT_EQ(run(AML_WAIT_OP, {N("\\INT1"), I(0)}, &r), (acpi_status)AE_AML_OPERAND_TYPE);
	EXPECT_NE(log.text().find("Needed type [Event], found [Integer]"), std::string::npos) << log.text();
	EXPECT_EQ(run(AML_ADD_OP, {N("\\DEV1"), I(1), T0}, &r), (acpi_status)AE_AML_OPERAND_TYPE);
	EXPECT_NE(log.text().find("Needed [Integer/String/Buffer], found [Device]"), std::string::npos) << log.text();
}

} // namespace operators_test

namespace operators_test {

/* Methods run on the execute pass: control flow, calls and the edge
 * cases of a method's own data. */
class ExecutePass : public Namespace {
protected:
	void TearDown() override
	{
		Namespace::TearDown();
		acpi_gbl_enable_interpreter_slack = false;
	}
};

TEST_F(ExecutePass, MethodsRunOnTheWalk)
{
	struct {
		const char *name;
		bytes body;
		acpi_status status;
		u64 value; /* ~0 - 1: no value */
	} cases[] = {
		/* While with Break and Continue; If/Else. */
		{"LOOP", store(zero, local(0)) + store(zero, local(1)) +
				 while_(ones, b({0x75}) + local(0) + if_(op2(0x93, local(0), byte_const(3)), b({0x9f})) +
						      if_(op2(0x94, local(0), byte_const(5)), b({0xa5})) +
						      b({0x72}) + local(1) + local(0) + local(1)) +
				 ret(local(1)),
		 AE_OK, 1 + 2 + 4 + 5},
		{"ELSE", if_(zero, ret(one)) + else_(if_(one, ret(byte_const(2))) + else_(ret(byte_const(3)))),
		 AE_OK, 2},
		/* A nested call with arguments; its value comes back. */
		{"CALL", ret(b({0x72}) + "ADD2" + byte_const(40) + byte_const(2) + one + zero), AE_OK, 43},
		/* A reference to the method's own local cannot be returned. */
		{"RREF", store(one, local(0)) + ret(b({0x71}) + local(0)), AE_OK, ~0ULL - 1},
		/* Store (Local3, Local3) of an unset local does nothing. */
		{"SELF", store(local(3), local(3)) + ret(byte_const(7)), AE_OK, 7},
		{"BRK_", b({0xa5}), AE_AML_NO_WHILE, 0},
		{"MISS", ret(b({0x72}) + "ADD2" + one), AE_AML_UNINITIALIZED_ARG, 0},
		/* The body ends inside an operator: one operand of three. */
		{"TRNC", b({0x72}) + one, AE_AML_NO_OPERAND, 0},
		/* Names a method makes go when it ends: a second run makes them again. */
		{"NAMS", name("TMP_", byte_const(9)) + ret(bytes("TMP_")), AE_OK, 9},
	};
	bytes table = method("ADD2", 2, ret(b({0x72}) + arg(0) + arg(1) + zero));

	for (auto &c : cases)
		table += method(c.name, 0, c.body);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	LogCapture log;

	for (auto &c : cases) {
		std::string path = std::string("\\") + c.name;

		for (int run = 0; run < 2; run++) {
			acpi_status status = eval(path.c_str());

			EXPECT_EQ(status, c.status) << c.name;
			if (ACPI_FAILURE(status) || !ACPI_SUCCESS(c.status))
				continue;
			if (c.value == ~0ULL - 1) {
				EXPECT_EQ(out(), nullptr) << c.name;
				continue;
			}
			ASSERT_NE(out(), nullptr) << c.name;
			EXPECT_EQ(out()->integer.value, c.value) << c.name;
		}
	}
	EXPECT_NE(log.text().find("Missing argument for method [ADD2]"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Missing operand for ["), std::string::npos) << log.text();
}

TEST_F(ExecutePass, AReturnAfterACallReleasesTheCalleesValue)
{
	/* The callee's value is kept for passing through; a Return of the
	 * caller's own must let it go. */
	ASSERT_EQ(load(name("STR0", str("kept")) + method("GETO", 0, ret(bytes("STR0"))) +
		       method("RET2", 0, store(bytes("GETO"), local(0)) + ret(one))),
		  (acpi_status)AE_OK);
	acpi_handle h = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\STR0", &h), (acpi_status)AE_OK);
	struct acpi_operand_object *obj = ((struct acpi_namespace_node *)h)->object;
	u16 before = obj->reference_count;

	ASSERT_EQ(eval("\\RET2"), (acpi_status)AE_OK);
	EXPECT_EQ(out()->integer.value, 1U);
	EXPECT_EQ(obj->reference_count, before);
}

TEST_F(ExecutePass, UnsetLocalsReadAsZeroInSlackMode)
{
	ASSERT_EQ(load(method("SLCK", 0, b({0x72}) + local(2) + one + local(0) + ret(local(0)))), (acpi_status)AE_OK);
	LogCapture log;

	EXPECT_EQ(eval("\\SLCK"), (acpi_status)AE_AML_UNINITIALIZED_LOCAL);
	acpi_gbl_enable_interpreter_slack = true;
	ASSERT_EQ(eval("\\SLCK"), (acpi_status)AE_OK);
	EXPECT_EQ(out()->integer.value, 1U);
}

} // namespace operators_test
