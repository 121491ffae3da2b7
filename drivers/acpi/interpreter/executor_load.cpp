// The operators that load definition blocks at run time: Load from an
// operation region or a buffer, LoadTable of a table already in the
// table list, and Unload; and a single method installed by the host from
// a table image.
//
// Caller holds the interpreter. Every call into the table manager and
// every namespace load leaves it first, so that the tables mutex is never
// taken under the interpreter and a loaded table's own code can run.
#include "dispatch.h"
#include "executor.h"

#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

static const char exconfig[] = "exconfig";

/* A table's code may load another table, whose code runs with fresh
 * nesting and call-depth counts: the loads in progress are bounded
 * instead, so that tables loading one another end with a status rather
 * than an overrun stack. Changed with the interpreter held. */
#define ACPI_MAX_LOAD_DEPTH 4
static u32 acpi_ex_load_depth;

/* Loads a table with the interpreter left, counting the load in progress. */
template <typename Load> static acpi_status acpi_ex_nested_load(Load load)
{
	if (acpi_ex_load_depth >= ACPI_MAX_LOAD_DEPTH) {
		acpi_error(exconfig, __LINE__, "Table loads nested %u deep, refused", acpi_ex_load_depth + 1);
		return AE_STACK_OVERFLOW;
	}
	acpi_ex_load_depth++;
	struct acpi_thread_lend lend;

	acpi_ex_lend_thread(&lend);
	acpi_status status = load();

	acpi_ex_take_back_thread(&lend);
	acpi_ex_load_depth--;
	return status;
}

extern "C" {

/* The object pass over what a load added, run with the interpreter left
 * as every table load is. */
static void acpi_ex_initialize_loaded_objects(void)
{
	struct acpi_thread_state *thread = acpi_ex_leave_interpreter();

	acpi_ns_initialize_objects();
	acpi_ex_return_to_interpreter(thread);
}

/* Reads length bytes at offset of a region one byte at a time, as the
 * region's handler serves them. */
static acpi_status acpi_ex_region_read(struct acpi_operand_object *region, u32 offset, u32 length, u8 *out)
{
	for (u32 i = 0; i < length; i++) {
		u64 value = 0;
		acpi_status status = acpi_ev_address_space_dispatch(region, nullptr, ACPI_READ, offset + i, 8, &value);

		if (ACPI_FAILURE(status))
			return status;
		out[i] = (u8)value;
	}
	return AE_OK;
}

/* A private copy of the table a region holds. The table must lie inside
 * the region: its header alone does not entitle the AML to memory beyond. */
static acpi_status acpi_ex_table_from_region(struct acpi_operand_object *region, struct acpi_table_header **out)
{
	struct acpi_table_header header;

	if (region->region.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return AE_AML_OPERAND_TYPE;
	if (region->region.length < sizeof(header))
		return AE_AML_REGION_LIMIT;
	acpi_status status = acpi_ex_region_read(region, 0, sizeof(header), (u8 *)&header);

	if (ACPI_FAILURE(status))
		return status;
	if (header.length < sizeof(header))
		return AE_INVALID_TABLE_LENGTH;
	if (header.length > region->region.length)
		return AE_AML_REGION_LIMIT;
	auto *table = (struct acpi_table_header *)kmalloc(header.length, GFP_KERNEL);

	if (!table)
		return AE_NO_MEMORY;
	status = acpi_ex_region_read(region, 0, header.length, (u8 *)table);
	if (ACPI_FAILURE(status)) {
		kfree(table);
		return status;
	}
	*out = table;
	return AE_OK;
}

/* A private copy: the buffer may change once the table is loaded. */
static acpi_status acpi_ex_table_from_buffer(struct acpi_operand_object *buffer, struct acpi_table_header **out)
{
	struct acpi_table_header header;

	if (buffer->buffer.length < sizeof(header))
		return AE_INVALID_TABLE_LENGTH;
	memcpy(&header, buffer->buffer.pointer, sizeof(header));
	if (header.length > buffer->buffer.length)
		return AE_AML_BUFFER_LIMIT;
	if (header.length < sizeof(header))
		return AE_INVALID_TABLE_LENGTH;
	auto *table = (struct acpi_table_header *)kmalloc(header.length, GFP_KERNEL);

	if (!table)
		return AE_NO_MEMORY;
	memcpy(table, buffer->buffer.pointer, header.length);
	*out = table;
	return AE_OK;
}

/* The handle a load makes for its table. The operators do not hand it to
 * the AML, so Unload finds none of them. */
static struct acpi_operand_object *acpi_ex_create_ddb_handle(u32 table_index)
{
	struct acpi_operand_object *ddb = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (ddb) {
		ddb->reference.ref_class = ACPI_REFCLASS_TABLE;
		ddb->reference.value = table_index;
		ddb->flags |= AOPOBJ_DATA_VALID;
	}
	return ddb;
}

/* target is an Integer that ends 0 on failure and Ones on success. */
acpi_status acpi_ex_load_op(struct acpi_operand_object *obj_desc, struct acpi_operand_object *target)
{
	struct acpi_table_header *table = nullptr;
	acpi_status status;
	u32 index = ACPI_INVALID_TABLE_INDEX;

	if (!target || target->type != ACPI_TYPE_INTEGER) {
		acpi_error(exconfig, __LINE__, "Type not integer: %X", target ? target->type : 0);
		return AE_AML_OPERAND_TYPE;
	}
	target->integer = 0;
	switch (obj_desc->type) {
	case ACPI_TYPE_REGION:
		status = acpi_ex_table_from_region(obj_desc, &table);
		break;
	case ACPI_TYPE_BUFFER:
		status = acpi_ex_table_from_buffer(obj_desc, &table);
		break;
	default:
		status = AE_AML_OPERAND_TYPE;
		break;
	}
	if (ACPI_FAILURE(status))
		return status;

	acpi_info("Dynamic OEM Table Load:");
	status = acpi_ex_nested_load([&] {
		return acpi_tb_install_and_load_table((acpi_physical_address)(uintptr_t)table,
						      ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL, table, true, &index);
	});
	if (ACPI_FAILURE(status)) {
		/* Once installed, the copy belongs to the table list, which keeps
		 * it with the descriptor (or has freed it as a duplicate). */
		if (index == ACPI_INVALID_TABLE_INDEX)
			kfree(table);
		return status;
	}
	struct acpi_operand_object *ddb = acpi_ex_create_ddb_handle(index);

	if (!ddb)
		return AE_NO_MEMORY;
	acpi_ex_initialize_loaded_objects();
	acpi_ut_remove_reference(ddb);
	target->integer = acpi_ex::width_mask();
	return AE_OK;
}

/* Operands: signature, OEM ID, OEM table ID, root path, parameter path
 * (Strings) and parameter data. The result is Ones once the table is
 * loaded, and 0 when no table matches. */
namespace {

acpi_status load_table(struct acpi_namespace_node *scope, struct acpi_operand_object **operand,
		       struct acpi_operand_object **return_desc)
{
	struct acpi_namespace_node *parent = acpi_gbl_root_node, *parameter = nullptr;
	char signature[ACPI_NAMESEG_SIZE + 1] = {}, oem_id[ACPI_OEM_ID_SIZE + 1] = {},
	     oem_table_id[ACPI_OEM_TABLE_ID_SIZE + 1] = {};
	u32 index;
	acpi_status status;

	for (u32 i = 0; i < 5; i++)
		if (operand[i]->type != ACPI_TYPE_STRING)
			return AE_AML_OPERAND_TYPE;
	struct acpi_operand_object *result = acpi_ex::new_integer(0);

	if (!result)
		return AE_NO_MEMORY;
	*return_desc = result;
	if (operand[1]->string.length > ACPI_OEM_ID_SIZE || operand[2]->string.length > ACPI_OEM_TABLE_ID_SIZE)
		return AE_AML_STRING_LIMIT;
	memcpy(signature, operand[0]->string.pointer, min_t(u32, operand[0]->string.length, ACPI_NAMESEG_SIZE));
	memcpy(oem_id, operand[1]->string.pointer, operand[1]->string.length);
	memcpy(oem_table_id, operand[2]->string.pointer, operand[2]->string.length);

	struct acpi_thread_state *thread = acpi_ex_leave_interpreter();

	status = acpi_tb_find_table(signature, oem_id, oem_table_id, &index);
	acpi_ex_return_to_interpreter(thread);
	if (status == AE_NOT_FOUND)
		return AE_OK;
	if (ACPI_FAILURE(status))
		return status;

	if (operand[3]->string.length) {
		status = acpi_ns_lookup_path(scope, operand[3]->string.pointer, ACPI_NS_SEARCH_PARENT, &parent);
		if (ACPI_FAILURE(status))
			return status;
	}
	if (operand[4]->string.length) {
		const char *path = operand[4]->string.pointer;
		bool prefixed = path[0] == '\\' || path[0] == '^';

		status = acpi_ns_lookup_path(prefixed ? scope : parent, path, ACPI_NS_SEARCH_PARENT, &parameter);
		if (ACPI_FAILURE(status))
			return status;
	}

	acpi_info("Dynamic OEM Table Load:");
	status = acpi_ex_nested_load([&] { return acpi_tb_load_table(index, parent); });
	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *ddb = acpi_ex_create_ddb_handle(index);

	if (!ddb)
		return AE_NO_MEMORY;
	acpi_ex_initialize_loaded_objects();
	if (parameter) {
		status = acpi_ex_store_object_to_node(operand[5], parameter, nullptr, 1);
		if (ACPI_FAILURE(status)) {
			acpi_ex_unload_table(ddb);
			acpi_ut_remove_reference(ddb);
			return status;
		}
	}
	acpi_ut_remove_reference(ddb);
	result->integer = acpi_ex::width_mask();
	return AE_OK;
}

} // namespace

acpi_status acpi_ex_load_table_op(struct acpi_namespace_node *scope, struct acpi_operand_object **operand,
				  struct acpi_operand_object **return_desc)
{
	*return_desc = nullptr;
	acpi_status status = load_table(scope, operand, return_desc);

	/* A failure gives no value back. */
	if (ACPI_FAILURE(status) && *return_desc) {
		acpi_ut_remove_reference(*return_desc);
		*return_desc = nullptr;
	}
	return status;
}

/* Reported as unsupported, yet a valid handle's table is unloaded. */
acpi_status acpi_ex_unload_table(struct acpi_operand_object *ddb_handle)
{
	acpi_warning(exconfig, __LINE__, "Received request to unload an ACPI table");
	acpi_exception(exconfig, __LINE__, AE_NOT_IMPLEMENTED, "AML Unload operator is not supported");
	if (!ddb_handle || ddb_handle->descriptor_type != ACPI_DESC_TYPE_OPERAND ||
	    ddb_handle->type != ACPI_TYPE_LOCAL_REFERENCE || ddb_handle->reference.ref_class != ACPI_REFCLASS_TABLE ||
	    !(ddb_handle->flags & AOPOBJ_DATA_VALID))
		return AE_AML_OPERAND_TYPE;
	struct acpi_thread_state *thread = acpi_ex_leave_interpreter();
	acpi_status status = acpi_tb_unload_table(ddb_handle->reference.value);

	acpi_ex_return_to_interpreter(thread);
	if (ACPI_SUCCESS(status))
		ddb_handle->flags &= ~AOPOBJ_DATA_VALID;
	return status;
}

} // extern "C"

using namespace acpi_ex;

extern "C" {

/* The image is a DSDT or SSDT whose body begins with one method: the
 * method replaces (or becomes) the object of its name, running from a
 * private copy of its byte code that goes with the method object. */
acpi_status acpi_install_method(u8 *buffer)
{
	if (!buffer)
		return AE_BAD_PARAMETER;
	auto *table = (struct acpi_table_header *)buffer;

	if (memcmp(table->signature, ACPI_SIG_DSDT, 4) && memcmp(table->signature, ACPI_SIG_SSDT, 4))
		return AE_BAD_HEADER;
	if (table->length <= sizeof(*table) || buffer[sizeof(*table)] != AML_METHOD_OP)
		return AE_BAD_PARAMETER;
	const u8 *p = buffer + sizeof(*table) + 1, *end = buffer + table->length, *pend;
	struct aml_name n;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_FAILURE(status))
		return AE_AML_PACKAGE_LIMIT;
	status = parse_name(p, pend, &n);
	if (ACPI_FAILURE(status))
		return status;
	if (p >= pend)
		return AE_AML_PACKAGE_LIMIT;
	u8 flags = *p++;
	u32 length = (u32)(pend - p);
	u8 *aml = (u8 *)kmalloc(length ? length : 1, GFP_KERNEL);
	struct acpi_operand_object *m = acpi_ut_create_internal_object(ACPI_TYPE_METHOD);

	if (!aml || !m) {
		kfree(aml);
		acpi_ut_remove_reference(m);
		return AE_NO_MEMORY;
	}
	memcpy(aml, p, length);
	m->method.aml_start = aml;
	m->method.aml_length = length;
	m->method.param_count = flags & 7;
	m->method.info_flags = flags & 8 ? ACPI_METHOD_SERIALIZED : 0;
	m->method.sync_level = flags >> 4;
	m->flags |= AOPOBJ_AML_OWNED;

	struct walk w = {};
	struct acpi_namespace_node *node;

	w.scope = acpi_gbl_root_node;
	acpi_ex_enter_interpreter();
	status = lookup(&w, &n, &node);
	if (status == AE_NOT_FOUND)
		status = create(&w, &n, ACPI_TYPE_METHOD, &node);
	else if (ACPI_SUCCESS(status) && node->type != ACPI_TYPE_METHOD)
		status = AE_TYPE;
	if (ACPI_SUCCESS(status))
		status = acpi_ns_attach_object(node, m, ACPI_TYPE_METHOD);
	/* The node holds the method now, or nothing does and it goes. */
	acpi_ut_remove_reference(m);
	acpi_ex_exit_interpreter();
	return status;
}

} // extern "C"
