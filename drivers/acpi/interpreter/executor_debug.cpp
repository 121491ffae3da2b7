// The AML Debug object and method tracing.
//
// A store to Debug prints the value stored when Debug output is on
// ("acpi.aml_debug_output", or the debug level's Debug-object bit); a
// package prints its elements indented below it, a reference what it
// designates. Tracing picks a method, by name or the first to run, and
// raises the debug level and layer while it runs, which turns the Debug
// output on for it.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/kern_levels.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {

// Prints AML values for the Debug object by walking packages and references recursively, and
// switches the debug level and layer around one traced method. Starting a trace saves the current
// level and layer and records the method's object; stopping it for that same object restores them.
// The printer tests the live level on each call, so a raised level takes effect at once. The
// recorded object is null while no trace runs, and the saved values mean something only while it
// is set.
u8 acpi_gbl_enable_aml_debug_object;
u8 acpi_gbl_display_debug_timer;
u32 acpi_dbg_level = ACPI_DEBUG_DEFAULT;
u32 acpi_dbg_layer;
u32 acpi_gbl_trace_flags;
const char *acpi_gbl_trace_method_name;
u32 acpi_gbl_trace_dbg_level = ACPI_TRACE_LEVEL_DEFAULT;
u32 acpi_gbl_trace_dbg_layer = ACPI_TRACE_LAYER_DEFAULT;
struct acpi_operand_object *acpi_gbl_trace_method_object;
u32 acpi_gbl_original_dbg_level;
u32 acpi_gbl_original_dbg_layer;

// Indexed by the reference's ref_class, so the order must follow the ACPI_REFCLASS values.
static const char *const acpi_gbl_ref_class_names[] = {
	"Local", "Argument", "RefOf", "Index", "DdbHandle", "Named Object", "Debug",
};

// Tests only for null and the descriptor tag; the object's type and contents are left to the
// caller.
bool acpi_ut_valid_internal_object(void *object)
{
	return object && ((struct acpi_operand_object *)object)->descriptor_type == ACPI_DESC_TYPE_OPERAND;
}

// A printable string comes back in each case, bad input included, so callers can pass the result
// straight to a %s.
const char *acpi_ut_get_reference_name(struct acpi_operand_object *object)
{
	if (!object)
		return "NULL Object";
	if (object->descriptor_type != ACPI_DESC_TYPE_OPERAND)
		return "Not an Operand object";
	if (object->type != ACPI_TYPE_LOCAL_REFERENCE)
		return "Not a Reference object";
	if (object->reference.ref_class >= ARRAY_SIZE(acpi_gbl_ref_class_names))
		return "Unknown Reference class";
	return acpi_gbl_ref_class_names[object->reference.ref_class];
}

/* At most 256 bytes of a buffer, sixteen a line after their offset. */
static void acpi_ex_dump_bytes(const u8 *bytes, u32 length)
{
	if (length > 256)
		length = 256;
	for (u32 i = 0; i < length; i += 16) {
		acpi_os_printf(KERN_INFO "%8.4X: ", i);
		// The second bound ends the last line early: 20 bytes print as sixteen at offset 0 and
		// four at offset 0010.
		for (u32 j = i; j < i + 16 && j < length; j++)
			acpi_os_printf("%02X ", bytes[j]);
		acpi_os_printf("\n");
	}
}

// level is the indentation and grows by 4 for each nesting; index is 0 for a value on its own and
// the position plus one for a package element.
void acpi_ex_do_debug_object(struct acpi_operand_object *source_desc, u32 level, u32 index)
{
	if (!acpi_gbl_enable_aml_debug_object && !(acpi_dbg_level & ACPI_LV_DEBUG_OBJECT))
		return;
	// A string holding just a newline gives a blank line, with no prefix or quotes, so this test
	// has to come before the prefix is printed.
	if (acpi_ut_valid_internal_object(source_desc) && source_desc->type == ACPI_TYPE_STRING &&
	    source_desc->string.length == 1 && source_desc->string.pointer[0] == '\n') {
		acpi_os_printf("\n");
		return;
	}
	/* The first element of a package continues its parent's line. */
	if (!(level > 0 && index == 0)) {
		// Elements pass i + 1 and so get a prefix of their own; a nonzero level with index 0 comes
		// from a reference printing its target after its own text. The timer counts 100 ns units,
		// so dividing by 10 gives microseconds, of which the low 26 bits are shown.
		if (acpi_gbl_display_debug_timer)
			acpi_os_printf(KERN_INFO "ACPI Debug: T=0x%8.8X %*s",
				       (u32)((acpi_os_get_timer() / 10) & 0x03ffffff), (int)level, " ");
		else
			acpi_os_printf(KERN_INFO "ACPI Debug: %*s", (int)level, " ");
	}
	if (index > 0)
		acpi_os_printf("(%.2u) ", index - 1);
	// Null is an ordinary package element, for instance one whose name was not found, and must be
	// caught before the descriptor tag is read.
	if (!source_desc) {
		acpi_os_printf("[Null Object]\n");
		return;
	}
	// A reference's object may be a namespace node instead of an operand object. The tag tells
	// them apart, and the operand fields may be read only after this test.
	if (source_desc->descriptor_type == ACPI_DESC_TYPE_NAMED) {
		struct acpi_namespace_node *node = (struct acpi_namespace_node *)source_desc;

		acpi_os_printf("%s (Node %p)\n", acpi_ut_get_type_name(node->type), node);
		return;
	}
	if (source_desc->descriptor_type != ACPI_DESC_TYPE_OPERAND)
		return;
	if (source_desc->type != ACPI_TYPE_INTEGER && source_desc->type != ACPI_TYPE_STRING)
		acpi_os_printf("%s ", acpi_ut_get_object_type_name(source_desc));

	switch (source_desc->type) {
	case ACPI_TYPE_INTEGER:
		// The format takes 32 bits at a time, so a 64-bit value is printed as two halves:
		// 0x100000002 shows as 0x0000000100000002.
		if (acpi_gbl_integer_byte_width == 4)
			acpi_os_printf("0x%8.8X\n", (u32)source_desc->integer);
		else
			acpi_os_printf("0x%8.8X%8.8X\n", (u32)(source_desc->integer >> 32), (u32)source_desc->integer);
		break;
	case ACPI_TYPE_STRING:
		acpi_os_printf("\"%.*s\"\n", (int)source_desc->string.length, source_desc->string.pointer);
		break;
	case ACPI_TYPE_BUFFER:
		// The full length is shown here even when the dump below stops at 256 bytes.
		acpi_os_printf("[0x%.2X]\n", source_desc->buffer.length);
		acpi_ex_dump_bytes(source_desc->buffer.pointer, source_desc->buffer.length);
		break;
	case ACPI_TYPE_PACKAGE:
		acpi_os_printf("(Contains 0x%.2X Elements):\n", source_desc->package.count);
		for (u32 i = 0; i < source_desc->package.count; i++)
			acpi_ex_do_debug_object(source_desc->package.elements[i], level + 4, i + 1);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct acpi_operand_object *ref = source_desc;

		acpi_os_printf("[%s] ", acpi_ut_get_reference_name(ref));
		if (ref->reference.ref_class == ACPI_REFCLASS_INDEX) {
			acpi_os_printf("0x%X\n", ref->reference.value);
		} else if (ref->reference.ref_class == ACPI_REFCLASS_TABLE) {
			acpi_os_printf("Table Index 0x%X\n", ref->reference.value);
			break;
		}
		acpi_os_printf(" ");
		// A node takes precedence over the object field, which is looked at only when there is no
		// node.
		if (ref->reference.node) {
			struct acpi_namespace_node *node = ref->reference.node;

			if (node->descriptor_type != ACPI_DESC_TYPE_NAMED) {
				acpi_os_printf(" %p - Not a valid namespace node\n", node);
				break;
			}
			acpi_os_printf("Node %p [%4.4s] ", node, node->name.ascii);
			// These two are shown by kind alone. Other nodes print their attached object on the
			// same line, or [Null Object] if they have none.
			if (node->type == ACPI_TYPE_DEVICE)
				acpi_os_printf("Device\n");
			else if (node->type == ACPI_TYPE_THERMAL)
				acpi_os_printf("Thermal Zone\n");
			else
				acpi_ex_do_debug_object(node->object, level + 4, 0);
			break;
		}
		struct acpi_operand_object *c = ref->reference.object;

		if (!c)
			break;
		if (c->descriptor_type == ACPI_DESC_TYPE_NAMED) {
			acpi_ex_do_debug_object(c, level + 4, 0);
			break;
		}
		// For an index reference this is the position inside the container, checked against the
		// container's current size before each read below.
		u32 i = ref->reference.value;

		switch (c->type) {
		case ACPI_TYPE_BUFFER:
			if (i < c->buffer.length)
				acpi_os_printf("Buffer[%u] = 0x%2.2X\n", i, c->buffer.pointer[i]);
			break;
		case ACPI_TYPE_STRING:
			if (i < c->string.length)
				acpi_os_printf("String[%u] = \"%c\" (0x%2.2X)\n", i, c->string.pointer[i],
					       (u8)c->string.pointer[i]);
			break;
		case ACPI_TYPE_PACKAGE:
			acpi_os_printf("Package[%u] = ", i);
			if (i >= c->package.count || !c->package.elements[i])
				acpi_os_printf("[Uninitialized Package Element]\n");
			else
				acpi_ex_do_debug_object(c->package.elements[i], 0, 0);
			break;
		default:
			acpi_os_printf("Unknown Reference object type %X\n", c->type);
			break;
		}
		break;
	}
	default:
		acpi_os_printf("(Descriptor %p)\n", source_desc);
		break;
	}
}

/* Whether the method of this path is to be traced now. */
static bool acpi_ex_interpreter_trace_enabled(const char *name)
{
	if (!(acpi_gbl_trace_flags & ACPI_TRACE_ENABLED))
		return false;
	if (acpi_gbl_trace_method_object)
		return true;
	// The whole path is compared, so the name must be spelled exactly as acpi_ns_get_pathname
	// writes it. With no name set, any method matches.
	if (acpi_gbl_trace_method_name && name && strcmp(acpi_gbl_trace_method_name, name))
		return false;
	// Stopping a one-shot trace clears the name, so one-shot without a name means the trace has
	// already fired. Without this test the cleared name would match the next method to run.
	return !((acpi_gbl_trace_flags & ACPI_TRACE_ONESHOT) && !acpi_gbl_trace_method_name);
}

void acpi_ex_start_trace_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
				void *walk_state)
{
	char path[256];

	// One trace runs at a time: methods called by the traced one run under its raised level and do
	// not start their own.
	if (!(acpi_gbl_trace_flags & ACPI_TRACE_ENABLED) || acpi_gbl_trace_method_object)
		return;
	if (ACPI_FAILURE(acpi_ns_get_pathname(method_node, path, sizeof(path))))
		return;
	if (!acpi_ex_interpreter_trace_enabled(path))
		return;
	acpi_gbl_trace_method_object = obj_desc;
	// The old values must be saved before the next two lines overwrite them. A trace level or
	// layer of zero selects everything rather than nothing.
	acpi_gbl_original_dbg_level = acpi_dbg_level;
	acpi_gbl_original_dbg_layer = acpi_dbg_layer;
	acpi_dbg_level = acpi_gbl_trace_dbg_level ? acpi_gbl_trace_dbg_level : ACPI_TRACE_LEVEL_ALL;
	acpi_dbg_layer = acpi_gbl_trace_dbg_layer ? acpi_gbl_trace_dbg_layer : ACPI_TRACE_LAYER_ALL;
}

void acpi_ex_stop_trace_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
			       void *walk_state)
{
	// Methods called by the traced one return through here too and must not end its trace. The
	// null test matters because a null obj_desc would equal the idle trace object, and the restore
	// below would then overwrite the live level with stale values.
	if (!obj_desc || acpi_gbl_trace_method_object != obj_desc)
		return;
	/* A one-shot trace does not fire again. */
	if (acpi_gbl_trace_flags & ACPI_TRACE_ONESHOT)
		acpi_gbl_trace_method_name = nullptr;
	acpi_dbg_level = acpi_gbl_original_dbg_level;
	acpi_dbg_layer = acpi_gbl_original_dbg_layer;
	acpi_gbl_trace_method_object = nullptr;
}

acpi_status acpi_debug_trace(const char *name, u32 debug_level, u32 debug_layer, u32 flags)
{
	// The interpreter lock keeps a method from starting between these stores and seeing half of
	// the new settings. A trace already running carries on until its method stops, even if the new
	// flags disable tracing.
	acpi_ex_enter_interpreter();
	// Only the pointer is kept, so the caller's string must stay valid until another call replaces
	// it or a one-shot trace clears it.
	acpi_gbl_trace_method_name = name;
	acpi_gbl_trace_flags = flags;
	acpi_gbl_trace_dbg_level = debug_level;
	acpi_gbl_trace_dbg_layer = debug_layer;
	acpi_ex_exit_interpreter();
	return AE_OK;
}

/* Points of the interpreter where a tracer could hook in: nothing here
 * listens to them. */
void acpi_ex_trace_point(u32 type, u8 begin, u8 *aml, char *pathname) {}
void acpi_ex_start_trace_opcode(void *op, void *walk_state) {}
void acpi_ex_stop_trace_opcode(void *op, void *walk_state) {}
void acpi_ds_dump_method_stack(acpi_status status, void *walk_state, void *op) {}

} // extern "C"
