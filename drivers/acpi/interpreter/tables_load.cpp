// Start-up of the namespace and loading of the definition blocks: the
// predefined root names, the DSDT and every SSDT, PSDT and OSDT of the
// table list, and host-provided tables; and the sleep type values of the
// \_Sx_ packages.
//
// Each loaded table is copied into kernel memory first: method bodies
// are run long after loading, from byte code that must outlive the
// table's boot-time mapping.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

u8 acpi_gbl_namespace_initialized;
u8 acpi_gbl_create_osi_method = 1;

/* The copies of loaded tables, by table index. */
static struct acpi_table_header **acpi_gbl_table_copies;
static u32 acpi_gbl_table_copy_count;

static acpi_status acpi_ns_add_predefined(const char *name, u8 type, struct acpi_operand_object *obj)
{
	struct acpi_namespace_node *node;
	u32 seg;

	memcpy(&seg, name, 4);
	/* A second start finds the name: the object made for it goes. */
	if (acpi_ns_search_one_scope(acpi_gbl_root_node, seg)) {
		acpi_ut_remove_reference(obj);
		return AE_OK;
	}
	if (type != ACPI_TYPE_LOCAL_SCOPE && type != ACPI_TYPE_DEVICE && type != ACPI_TYPE_THERMAL && !obj)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ns_create_node(seg, &node);

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(obj);
		return status;
	}
	acpi_ns_install_node(acpi_gbl_root_node, node, type);
	if (obj) {
		acpi_ns_attach_object(node, obj, type);
		acpi_ut_remove_reference(obj);
	}
	return AE_OK;
}

/* The root and its predefined names; safe to call again. */
acpi_status acpi_ns_root_initialize(void)
{
	acpi_status status = AE_OK;

	acpi_ex_enter_interpreter();
	if (!acpi_gbl_root_node->object) {
		acpi_ut_initialize_interfaces();
		struct acpi_operand_object *root = acpi_ut_create_internal_object(ACPI_TYPE_DEVICE);

		if (root) {
			acpi_ns_attach_object(acpi_gbl_root_node, root, ACPI_TYPE_DEVICE);
			acpi_ut_remove_reference(root);
		}
	}
	struct acpi_operand_object *os = acpi_ut_create_string_object(sizeof("Microsoft Windows NT") - 1);
	struct acpi_operand_object *osi = acpi_ut_create_internal_object(ACPI_TYPE_METHOD);

	if (os)
		memcpy(os->string.pointer, "Microsoft Windows NT", os->string.length);
	if (osi)
		osi->method.param_count = 1; /* no byte code: answered by the interpreter */
	const struct {
		const char *name;
		u8 type;
		struct acpi_operand_object *obj;
	} names[] = {
		{"_GPE", ACPI_TYPE_LOCAL_SCOPE, nullptr},
		{"_PR_", ACPI_TYPE_LOCAL_SCOPE, nullptr},
		{"_SB_", ACPI_TYPE_DEVICE, acpi_ut_create_internal_object(ACPI_TYPE_DEVICE)},
		{"_SI_", ACPI_TYPE_LOCAL_SCOPE, nullptr},
		{"_TZ_", ACPI_TYPE_DEVICE, acpi_ut_create_internal_object(ACPI_TYPE_DEVICE)},
		{"_REV", ACPI_TYPE_INTEGER, acpi_ut_create_integer_object(2)},
		{"_OS_", ACPI_TYPE_STRING, os},
		{"_GL_", ACPI_TYPE_MUTEX, acpi_ut_create_internal_object(ACPI_TYPE_MUTEX)},
		{"_OSI", ACPI_TYPE_METHOD, osi},
	};

	for (const auto &n : names) {
		if (!strcmp(n.name, "_OSI") && !acpi_gbl_create_osi_method) {
			acpi_ut_remove_reference(osi);
			continue;
		}
		acpi_status s = acpi_ns_add_predefined(n.name, n.type, n.obj);

		if (ACPI_FAILURE(s))
			status = s;
	}
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_initialize_subsystem(void)
{
	/* A second start without a shutdown between keeps the caches. */
	acpi_status status = acpi_gbl_operand_cache ? AE_OK : acpi_ut_create_caches();

	if (ACPI_FAILURE(status)) {
		acpi_exception("utxfinit", __LINE__, status, "During initialization of globals");
		return status;
	}
	status = acpi_ut_mutex_initialize();

	if (ACPI_FAILURE(status)) {
		acpi_exception("utxfinit", __LINE__, status, "During Global Mutex creation");
		return status;
	}
	acpi_gbl_shutdown = false;
	status = acpi_ns_root_initialize();
	if (ACPI_FAILURE(status))
		acpi_exception("utxfinit", __LINE__, status, "During Namespace initialization");
	return status;
}

static acpi_status acpi_tb_keep_copy(u32 index, struct acpi_table_header *copy)
{
	if (index >= acpi_gbl_table_copy_count) {
		u32 n = index + 8;
		struct acpi_table_header **list =
			(struct acpi_table_header **)krealloc(acpi_gbl_table_copies, n * sizeof(*list), GFP_KERNEL);

		if (!list)
			return AE_NO_MEMORY;
		memset(list + acpi_gbl_table_copy_count, 0, (n - acpi_gbl_table_copy_count) * sizeof(*list));
		acpi_gbl_table_copies = list;
		acpi_gbl_table_copy_count = n;
	}
	acpi_gbl_table_copies[index] = copy;
	return AE_OK;
}

/* Runs the AML of a table whose copy and owner ID are in place. */
acpi_status acpi_ns_parse_table(u32 table_index, struct acpi_namespace_node *start_node)
{
	struct acpi_table_header *copy =
		table_index < acpi_gbl_table_copy_count ? acpi_gbl_table_copies[table_index] : nullptr;

	if (!copy || table_index >= acpi_gbl_root_table_list.current_table_count)
		return AE_BAD_PARAMETER;
	return acpi_ns_execute_table((const u8 *)(copy + 1), copy->length - (u32)sizeof(*copy), start_node,
				     acpi_gbl_root_table_list.tables[table_index].owner_id);
}

/* Runs one installed table's AML under node, owned by a new owner ID. */
acpi_status acpi_ns_load_table(u32 table_index, struct acpi_namespace_node *node)
{
	struct acpi_table_header *table, *copy;
	acpi_status status;

	if (acpi_tb_is_table_loaded(table_index))
		return AE_ALREADY_EXISTS;
	status = acpi_get_table_by_index(table_index, &table);
	if (ACPI_FAILURE(status))
		return status;
	if (table->length < sizeof(*table)) {
		acpi_put_table(table);
		return AE_BAD_HEADER;
	}
	/* A slot is only loaded again with the identical table, so the copy
	 * kept since its unload serves again. */
	copy = table_index < acpi_gbl_table_copy_count ? acpi_gbl_table_copies[table_index] : nullptr;
	if (copy && (copy->length != table->length || memcmp(copy, table, table->length))) {
		kfree(copy);
		acpi_gbl_table_copies[table_index] = nullptr;
		copy = nullptr;
	}
	if (!copy) {
		copy = (struct acpi_table_header *)kmalloc(table->length, GFP_KERNEL);
		if (copy)
			memcpy(copy, table, table->length);
	}
	acpi_put_table(table);
	if (!copy)
		return AE_NO_MEMORY;
	if (!memcmp(copy->signature, ACPI_SIG_DSDT, 4))
		acpi_ut_set_integer_width(copy->revision);

	/* Loaded from here on, while its code runs: that code may load the
	 * identical table again, which must not take this slot and its copy. */
	acpi_tb_set_table_loaded_flag(table_index, true);
	acpi_ex_enter_interpreter();
	u16 owner = 0;

	status = acpi_ut_allocate_owner_id(&owner);
	if (ACPI_SUCCESS(status))
		status = acpi_tb_keep_copy(table_index, copy);
	if (ACPI_SUCCESS(status)) {
		acpi_gbl_root_table_list.tables[table_index].owner_id = owner;
		/* The table's code may load tables, which can move the list:
		 * the descriptor is looked up afresh afterwards. */
		status = acpi_ns_parse_table(table_index, node);
		if (ACPI_FAILURE(status)) {
			/* Nothing of a table that failed stays behind. */
			acpi_ns_delete_namespace_by_owner(owner);
			acpi_gbl_table_copies[table_index] = nullptr;
		}
	}
	if (ACPI_FAILURE(status)) {
		if (owner)
			acpi_ut_release_owner_id(&owner);
		acpi_gbl_root_table_list.tables[table_index].owner_id = 0;
		kfree(copy);
	}
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(status))
		acpi_tb_set_table_loaded_flag(table_index, false);
	else
		acpi_ds_initialize_objects(table_index, node);
	return status;
}

static bool acpi_is_definition_block(const struct acpi_table_desc *desc)
{
	return !memcmp(desc->signature.ascii, ACPI_SIG_SSDT, 4) || !memcmp(desc->signature.ascii, "PSDT", 4) ||
	       !memcmp(desc->signature.ascii, "OSDT", 4);
}

acpi_status acpi_tb_load_namespace(void)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	u32 loaded = 0, failed = 0;

	if (!list->current_table_count || acpi_gbl_dsdt_index >= list->current_table_count ||
	    memcmp(list->tables[acpi_gbl_dsdt_index].signature.ascii, ACPI_SIG_DSDT, 4))
		return AE_NO_ACPI_TABLES;
	struct acpi_table_header *dsdt;

	if (ACPI_FAILURE(acpi_get_table_by_index(acpi_gbl_dsdt_index, &dsdt)))
		return AE_NO_ACPI_TABLES;
	memcpy(&acpi_gbl_original_dsdt_header, dsdt, sizeof(acpi_gbl_original_dsdt_header));
	acpi_put_table(dsdt);

	acpi_status status = acpi_ns_load_table(acpi_gbl_dsdt_index, acpi_gbl_root_node);

	if (ACPI_FAILURE(status)) {
		acpi_exception("tbxfload", __LINE__, status, "[DSDT] table load failed");
		failed++;
	} else {
		loaded++;
	}
	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *desc = &list->tables[i];

		if (!desc->address || !acpi_is_definition_block(desc) || acpi_tb_is_table_loaded(i))
			continue;
		status = acpi_ns_load_table(i, acpi_gbl_root_node);
		if (ACPI_FAILURE(status)) {
			struct acpi_table_header h = {};

			/* A table's code may have loaded others and moved the list. */
			desc = &list->tables[i];
			acpi_get_table_header(desc->signature.ascii, 0, &h);
			acpi_exception("tbxfload", __LINE__, status, "(%4.4s:%8.8s) while loading table",
				       desc->signature.ascii, h.oem_table_id);
			failed++;
		} else {
			loaded++;
		}
	}
	if (!failed) {
		acpi_info("%u ACPI AML tables successfully acquired and loaded", loaded);
		return AE_OK;
	}
	acpi_error("tbxfload", __LINE__, "%u table load failures, %u successful", failed, loaded);
	return AE_CTRL_TERMINATE;
}

acpi_status acpi_load_tables(void)
{
	acpi_status status = acpi_initialize_subsystem();

	if (ACPI_FAILURE(status))
		return status;
	acpi_ex_enter_interpreter();
	acpi_ev_install_region_handlers();
	acpi_ex_exit_interpreter();
	status = acpi_tb_load_namespace();
	if (ACPI_FAILURE(status) && status != AE_CTRL_TERMINATE)
		acpi_exception("tbxfload", __LINE__, status, "While loading namespace from ACPI tables");
	/* Whatever loaded is completed, even without a DSDT. */
	status = acpi_ns_initialize_objects();
	if (ACPI_SUCCESS(status))
		acpi_gbl_namespace_initialized = true;
	return status;
}

acpi_status acpi_install_table(struct acpi_table_header *table)
{
	u32 index;

	if (!table)
		return AE_BAD_PARAMETER;
	return acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)table,
					      ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, table, false, false, &index);
}

acpi_status acpi_install_physical_table(acpi_physical_address address)
{
	u32 index;

	return acpi_tb_install_standard_table(address, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false, false,
					      &index);
}

/* The interpreter runs a loaded table from its own copy, so no reference
 * to the table itself is kept while it stays loaded. */
acpi_status acpi_tb_load_table(u32 table_index, struct acpi_namespace_node *parent_node)
{
	struct acpi_table_header *table;
	acpi_status status = acpi_get_table_by_index(table_index, &table);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ns_load_table(table_index, parent_node);
	if (ACPI_SUCCESS(status)) {
		u16 owner;

		/* Enabling the new GPEs is left to the caller. */
		if (ACPI_SUCCESS(acpi_tb_get_owner_id(table_index, &owner)))
			acpi_ev_update_gpes(owner);
		acpi_tb_notify_table(ACPI_TABLE_EVENT_LOAD, table);
	}
	acpi_put_table(table);
	return status;
}

/* The index is given back even when the load fails: the table may be
 * installed all the same. */
acpi_status acpi_tb_install_and_load_table(acpi_physical_address address, u8 flags, struct acpi_table_header *table,
					   u8 override, u32 *table_index)
{
	u32 index = ACPI_INVALID_TABLE_INDEX;
	acpi_status status = acpi_tb_install_standard_table(address, flags, table, true, override, &index);

	if (ACPI_SUCCESS(status))
		status = acpi_tb_load_table(index, acpi_gbl_root_node);
	if (table_index)
		*table_index = index;
	return status;
}

acpi_status acpi_load_table(struct acpi_table_header *table, u32 *table_idx)
{
	if (!table)
		return AE_BAD_PARAMETER;
	acpi_info("Host-directed Dynamic ACPI Table Load:");
	acpi_status status = acpi_tb_install_and_load_table((acpi_physical_address)(uintptr_t)table,
							    ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, table, false, table_idx);

	if (ACPI_SUCCESS(status))
		status = acpi_ns_initialize_objects();
	return status;
}

/* The table's objects leave the namespace; its descriptor and its copy
 * stay, so that the identical table can be loaded again into the slot. */
acpi_status acpi_tb_unload_table(u32 table_index)
{
	struct acpi_table_header *table;
	u16 owner = 0;

	if (!acpi_tb_is_table_loaded(table_index))
		return AE_NOT_EXIST;
	if (ACPI_SUCCESS(acpi_get_table_by_index(table_index, &table))) {
		acpi_tb_notify_table(ACPI_TABLE_EVENT_UNLOAD, table);
		acpi_put_table(table);
	}
	acpi_status status = acpi_tb_get_owner_id(table_index, &owner);

	if (ACPI_FAILURE(status))
		return status;
	acpi_ex_enter_interpreter();
	acpi_ev_delete_gpe_methods(owner);
	acpi_ns_delete_namespace_by_owner(owner);
	acpi_ut_release_owner_id(&owner);
	acpi_gbl_root_table_list.tables[table_index].owner_id = 0;
	acpi_ex_exit_interpreter();
	acpi_tb_set_table_loaded_flag(table_index, false);
	return AE_OK;
}

/* Callers outside AML wait for the public walks to end first. */
static acpi_status acpi_tb_unload_table_locked(u32 table_index)
{
	bool locked = ACPI_SUCCESS(acpi_ut_acquire_write_lock(&acpi_gbl_namespace_rw_lock));
	acpi_status status = acpi_tb_unload_table(table_index);

	if (locked)
		acpi_ut_release_write_lock(&acpi_gbl_namespace_rw_lock);
	return status;
}

/* The DSDT holds the namespace's base and is never unloaded. */
acpi_status acpi_unload_table(u32 table_index)
{
	if (table_index == 1 || table_index == acpi_gbl_dsdt_index)
		return AE_TYPE;
	return acpi_tb_unload_table_locked(table_index);
}

acpi_status acpi_unload_parent_table(acpi_handle object)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(object);
	u16 owner;

	if (!object || !node)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	owner = node->owner_id;
	acpi_ex_exit_interpreter();
	if (!owner)
		return AE_TYPE;
	for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
		u16 table_owner;

		if (ACPI_FAILURE(acpi_tb_get_owner_id(i, &table_owner)) || table_owner != owner)
			continue;
		if (!memcmp(acpi_gbl_root_table_list.tables[i].signature.ascii, ACPI_SIG_DSDT, 4))
			return AE_TYPE;
		return acpi_tb_unload_table_locked(i);
	}
	return AE_OK;
}

bool acpi_gbl_shutdown = true;

/* Empties the namespace and forgets the loaded tables' copies. */
void acpi_ut_subsystem_shutdown(void)
{
	if (acpi_gbl_shutdown) {
		acpi_error("utinit", __LINE__, "ACPI Subsystem is already terminated");
		return;
	}
	acpi_gbl_shutdown = true;
	acpi_ex_enter_interpreter();
	/* The blocks name their devices: they go before the namespace. */
	acpi_ev_delete_all_gpe_blocks();
	acpi_ns_terminate();
	acpi_ut_delete_address_lists();
	acpi_ev_terminate_region_handlers();
	for (u32 i = 0; i < acpi_gbl_table_copy_count; i++) {
		if (!acpi_gbl_table_copies[i])
			continue;
		kfree(acpi_gbl_table_copies[i]);
		acpi_gbl_table_copies[i] = nullptr;
		if (i < acpi_gbl_root_table_list.current_table_count) {
			struct acpi_table_desc *desc = &acpi_gbl_root_table_list.tables[i];

			if (desc->owner_id)
				acpi_ut_release_owner_id(&desc->owner_id);
			desc->flags &= ~ACPI_TABLE_IS_LOADED;
		}
	}
	acpi_gbl_namespace_initialized = false;
	acpi_ex_exit_interpreter();
	acpi_ut_interface_terminate();
	acpi_ut_delete_caches();
}

acpi_status acpi_terminate(void)
{
	acpi_ut_subsystem_shutdown();
	acpi_ut_mutex_terminate();
	return AE_OK;
}

static const char *const acpi_sleep_state_objects[] = {"\\_S0_", "\\_S1_", "\\_S2_", "\\_S3_", "\\_S4_", "\\_S5_"};

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *sleep_type_a, u8 *sleep_type_b)
{
	struct acpi_evaluate_info info = {};
	acpi_status status;

	if (sleep_state > ACPI_S_STATES_MAX || !sleep_type_a || !sleep_type_b)
		return AE_BAD_PARAMETER;
	info.relative_pathname = acpi_sleep_state_objects[sleep_state];
	status = acpi_ns_evaluate(&info);
	if (status == AE_NOT_FOUND)
		return AE_NOT_FOUND;
	struct acpi_operand_object *pkg = info.return_object;

	if (ACPI_SUCCESS(status)) {
		if (!pkg) {
			acpi_error("hwxface", __LINE__, "No Sleep State object returned from [%s]",
				   info.relative_pathname);
			status = AE_AML_NO_RETURN_VALUE;
		} else if (pkg->type != ACPI_TYPE_PACKAGE) {
			acpi_error("hwxface", __LINE__, "Sleep State return object is not a Package");
			status = AE_AML_OPERAND_TYPE;
		} else if (!pkg->package.count) {
			status = AE_AML_PACKAGE_LIMIT;
		} else {
			struct acpi_operand_object *a = pkg->package.elements[0];
			struct acpi_operand_object *b = pkg->package.count > 1 ? pkg->package.elements[1] : nullptr;

			if (!a || a->type != ACPI_TYPE_INTEGER || (pkg->package.count > 1 && (!b || b->type != ACPI_TYPE_INTEGER))) {
				status = AE_AML_OPERAND_TYPE;
			} else if (pkg->package.count == 1) {
				/* A package of one integer carries both values: type a in
				 * its low byte, type b in the byte above it. */
				*sleep_type_a = (u8)a->integer;
				*sleep_type_b = (u8)(a->integer >> 8);
			} else {
				*sleep_type_a = (u8)a->integer;
				*sleep_type_b = (u8)b->integer;
			}
		}
	}
	if (pkg) {
		acpi_ex_enter_interpreter();
		acpi_ut_remove_reference(pkg);
		acpi_ex_exit_interpreter();
	}
	if (ACPI_FAILURE(status))
		acpi_exception("hwxface", __LINE__, status, "While evaluating Sleep State [%s]",
			       info.relative_pathname);
	return status;
}

} // extern "C"
