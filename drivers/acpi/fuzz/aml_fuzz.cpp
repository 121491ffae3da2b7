// Fuzzing the AML interpreter: the input is a definition block's body.
// Its code is run on the execute pass as module-level code in an empty
// namespace, and every method it declared is then evaluated without
// arguments; then the same bytes go through the two load passes into a
// fresh namespace. None may crash, leak or touch memory outside its
// objects, whatever the bytes (a record still in the interpreter's
// caches when a namespace is terminated is a leak). While loops get one
// pass (a time limit of 0), and inputs with a Sleep are skipped, as a
// sleep of a minute would only stall the run. So are inputs with a Wait,
// which waits for ever on an event nothing here signals.
//
// The input, and every Buffer a method returns, is also decoded as a
// resource template; a list that decodes is encoded back, and the
// template made from it must decode and encode to itself again.
//
// Each run has a table list holding one installed SSDT ("KORVU ",
// "FUZZTBL ") for LoadTable to find, and Load and Unload reach the table
// manager. A table the AML builds in a Buffer rarely carries a valid
// checksum, so inputs of odd length load tables without the checks and
// even ones keep them.
#include "../interpreter/dispatch.h"

#include <korvu/acpi.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {
int LLVMFuzzerTestOneInput(const u8 *data, size_t size);
char *getenv(const char *name);
}

namespace {

/* Every region reads as zeros and takes writes. A read fills a whole
 * datum whatever the access (serial buses and pins included), so that
 * handing a handler less room than a datum shows under ASan. */
acpi_status null_space(u32 function, acpi_physical_address, u32, u64 *value, void *, void *)
{
	if ((function & 1) == ACPI_READ)
		*value = 0;
	return AE_OK;
}

/* A decoded template encoded; the caller frees what comes back. */
struct acpi_buffer encode(const u8 *aml, u32 length)
{
	struct acpi_resource *list;
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_size list_length;
	acpi_status status = length > 0xffff ? AE_BAD_PARAMETER
					     : acpi_rs_get_list_length((u8 *)aml, length, &list_length);

	if ((ACPI_FAILURE(status) && status != AE_AML_NO_RESOURCE_END_TAG) ||
	    ACPI_FAILURE(acpi_buffer_to_resource((u8 *)aml, (u16)length, &list)))
		return {0, nullptr};
	struct acpi_buffer in = {list_length, list};

	if (ACPI_FAILURE(acpi_rs_create_aml_resources(&in, &out))) {
		ACPI_FREE(out.pointer);
		out = {0, nullptr};
	}
	kfree(list);
	return out;
}

void resource_round_trip(const u8 *aml, u32 length)
{
	struct acpi_buffer first = encode(aml, length);

	if (!first.pointer)
		return;
	struct acpi_buffer second = encode((u8 *)first.pointer, (u32)first.length);

	if (!second.pointer || second.length != first.length || memcmp(first.pointer, second.pointer, first.length))
		__builtin_trap();
	ACPI_FREE(first.pointer);
	ACPI_FREE(second.pointer);
}

acpi_status evaluate_method(acpi_handle h, u32, void *, void **)
{
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};

	if (ACPI_SUCCESS(acpi_evaluate_object(h, nullptr, nullptr, &out)) && out.pointer &&
	    ((union acpi_object *)out.pointer)->type == ACPI_TYPE_BUFFER) {
		union acpi_object *obj = (union acpi_object *)out.pointer;

		resource_round_trip(obj->buffer.pointer, obj->buffer.length);
	}
	ACPI_FREE(out.pointer);
	return AE_OK;
}

/* The installed SSDT: a name in the root and one below \_SB. */
const u8 fuzz_ssdt_body[] = {
	0x08, 'F', 'Z', 'V', '_', 0x0a, 0x2a,				// Name (FZV_, 42)
	0x10, 0x0c, '\\', '_', 'S', 'B', '_', 0x08, 'F', 'Z', 'S', '_', 0x00, // Scope (\_SB) { Name (FZS_, 0) }
};

struct acpi_table_header *fuzz_ssdt()
{
	static u8 table[sizeof(struct acpi_table_header) + sizeof(fuzz_ssdt_body)];
	auto *h = (struct acpi_table_header *)table;
	u8 sum = 0;

	memset(table, 0, sizeof(table));
	memcpy(h->signature, "SSDT", 4);
	h->length = sizeof(table);
	h->revision = 2;
	memcpy(h->oem_id, "KORVU ", 6);
	memcpy(h->oem_table_id, "FUZZTBL ", 8);
	memcpy(table + sizeof(*h), fuzz_ssdt_body, sizeof(fuzz_ssdt_body));
	for (u8 c : table)
		sum = (u8)(sum + c);
	h->checksum = (u8)-sum;
	return h;
}

/* The same bytes as a table of their own through the walk-state
 * parser's two load passes, into a fresh namespace. The parser may
 * terminate a string in place, so it works on a copy. */
void load_passes(const u8 *data, size_t size)
{
	static u8 table[sizeof(struct acpi_table_header) + 65536];
	auto *h = (struct acpi_table_header *)table;
	u32 index;

	if (size > sizeof(table) - sizeof(*h))
		return;
	memset(h, 0, sizeof(*h));
	memcpy(h->signature, "SSDT", 4);
	h->length = (u32)(sizeof(*h) + size);
	h->revision = 2;
	memcpy(table + sizeof(*h), data, size);
	acpi_initialize_subsystem();
	if (ACPI_SUCCESS(acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)h,
							ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, h, false, false, &index)) &&
	    ACPI_SUCCESS(acpi_ns_one_complete_parse(1, index, nullptr)))
		acpi_ns_one_complete_parse(2, index, nullptr);
	acpi_terminate();
}

} // namespace

int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	static bool once;
	u16 owner = 0;

	for (size_t i = 0; i + 1 < size; i++)
		if (data[i] == 0x5b && (data[i + 1] == 0x22 || data[i + 1] == 0x25))
			return 0;
	resource_round_trip(data, (u32)size);
	if (!once) {
		once = true;
		acpi_gbl_max_loop_iterations = 0;
		/* A record left in the interpreter's caches when the namespace
		 * goes warns: a leak, which ends the run. */
		panic_on_warn = 1;
	}
	/* The root's handlers go with each run's namespace. */
	static const u8 spaces[] = {ACPI_ADR_SPACE_SYSTEM_MEMORY, ACPI_ADR_SPACE_SYSTEM_IO, ACPI_ADR_SPACE_PCI_CONFIG,
				    ACPI_ADR_SPACE_EC,	       ACPI_ADR_SPACE_SMBUS,	 ACPI_ADR_SPACE_IPMI,
				    ACPI_ADR_SPACE_GPIO,       ACPI_ADR_SPACE_GSBUS,	 ACPI_ADR_SPACE_PLATFORM_COMM,
				    ACPI_ADR_SPACE_PLATFORM_RT, ACPI_ADR_SPACE_FIXED_HARDWARE};

	for (u8 space : spaces)
		acpi_install_address_space_handler(ACPI_ROOT_OBJECT, space, null_space, nullptr, nullptr);
	acpi_gbl_enable_table_validation = !(size & 1);
	acpi_allocate_root_table(4);
	acpi_install_table(fuzz_ssdt());
	acpi_initialize_subsystem();
	acpi_ex_enter_interpreter();
	acpi_ev_install_region_handlers();
	acpi_ut_allocate_owner_id(&owner);
	/* The parser may end a string in place, in the table as in a
	 * method's body: each load works on its own copy, as a table's load
	 * does. */
	u8 *aml = (u8 *)kmalloc(size + 1, GFP_KERNEL);

	memcpy(aml, data, size);
	acpi_ns_execute_table(aml, (u32)size, nullptr, owner);
	acpi_ex_exit_interpreter();
	acpi_ns_initialize_objects();
	acpi_walk_namespace(ACPI_TYPE_METHOD, ACPI_ROOT_OBJECT, 0xffffffff, evaluate_method, nullptr, nullptr, nullptr);
	acpi_terminate();
	kfree(aml);
	acpi_ut_release_owner_id(&owner);
	load_passes(data, size);
	acpi_tb_terminate();
	acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
	return 0;
}
