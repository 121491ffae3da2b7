// The interpreter's small services: status codes and their names, the
// message functions every module reports through, the name tables of
// region spaces, fixed events and global mutexes, and the checksum,
// name-segment and integer-width helpers the table code needs.
//
// Every message is composed whole and handed to the OS layer in one piece,
// so that the prefix, the text and the trailer always land on one line.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/kern_levels.h>
#include <korvu/kernel.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

/* The names of each status group, indexed by the low 12 bits. */
static const struct acpi_exception_info acpi_gbl_exception_names_env[] = {
	{"AE_OK"},
	{"AE_ERROR"},
	{"AE_NO_ACPI_TABLES"},
	{"AE_NO_NAMESPACE"},
	{"AE_NO_MEMORY"},
	{"AE_NOT_FOUND"},
	{"AE_NOT_EXIST"},
	{"AE_ALREADY_EXISTS"},
	{"AE_TYPE"},
	{"AE_NULL_OBJECT"},
	{"AE_NULL_ENTRY"},
	{"AE_BUFFER_OVERFLOW"},
	{"AE_STACK_OVERFLOW"},
	{"AE_STACK_UNDERFLOW"},
	{"AE_NOT_IMPLEMENTED"},
	{"AE_SUPPORT"},
	{"AE_LIMIT"},
	{"AE_TIME"},
	{"AE_ACQUIRE_DEADLOCK"},
	{"AE_RELEASE_DEADLOCK"},
	{"AE_NOT_ACQUIRED"},
	{"AE_ALREADY_ACQUIRED"},
	{"AE_NO_HARDWARE_RESPONSE"},
	{"AE_NO_GLOBAL_LOCK"},
	{"AE_ABORT_METHOD"},
	{"AE_SAME_HANDLER"},
	{"AE_NO_HANDLER"},
	{"AE_OWNER_ID_LIMIT"},
	{"AE_NOT_CONFIGURED"},
	{"AE_ACCESS"},
	{"AE_IO_ERROR"},
	{"AE_NUMERIC_OVERFLOW"},
	{"AE_HEX_OVERFLOW"},
	{"AE_DECIMAL_OVERFLOW"},
	{"AE_OCTAL_OVERFLOW"},
	{"AE_END_OF_TABLE"},
};

static const struct acpi_exception_info acpi_gbl_exception_names_pgm[] = {
	{nullptr},
	{"AE_BAD_PARAMETER"},
	{"AE_BAD_CHARACTER"},
	{"AE_BAD_PATHNAME"},
	{"AE_BAD_DATA"},
	{"AE_BAD_HEX_CONSTANT"},
	{"AE_BAD_OCTAL_CONSTANT"},
	{"AE_BAD_DECIMAL_CONSTANT"},
	{"AE_MISSING_ARGUMENTS"},
	{"AE_BAD_ADDRESS"},
};

static const struct acpi_exception_info acpi_gbl_exception_names_tbl[] = {
	{nullptr},
	{"AE_BAD_SIGNATURE"},
	{"AE_BAD_HEADER"},
	{"AE_BAD_CHECKSUM"},
	{"AE_BAD_VALUE"},
	{"AE_INVALID_TABLE_LENGTH"},
};

static const struct acpi_exception_info acpi_gbl_exception_names_aml[] = {
	{nullptr},
	{"AE_AML_BAD_OPCODE"},
	{"AE_AML_NO_OPERAND"},
	{"AE_AML_OPERAND_TYPE"},
	{"AE_AML_OPERAND_VALUE"},
	{"AE_AML_UNINITIALIZED_LOCAL"},
	{"AE_AML_UNINITIALIZED_ARG"},
	{"AE_AML_UNINITIALIZED_ELEMENT"},
	{"AE_AML_NUMERIC_OVERFLOW"},
	{"AE_AML_REGION_LIMIT"},
	{"AE_AML_BUFFER_LIMIT"},
	{"AE_AML_PACKAGE_LIMIT"},
	{"AE_AML_DIVIDE_BY_ZERO"},
	{"AE_AML_BAD_NAME"},
	{"AE_AML_NAME_NOT_FOUND"},
	{"AE_AML_INTERNAL"},
	{"AE_AML_INVALID_SPACE_ID"},
	{"AE_AML_STRING_LIMIT"},
	{"AE_AML_NO_RETURN_VALUE"},
	{"AE_AML_METHOD_LIMIT"},
	{"AE_AML_NOT_OWNER"},
	{"AE_AML_MUTEX_ORDER"},
	{"AE_AML_MUTEX_NOT_ACQUIRED"},
	{"AE_AML_INVALID_RESOURCE_TYPE"},
	{"AE_AML_INVALID_INDEX"},
	{"AE_AML_REGISTER_LIMIT"},
	{"AE_AML_NO_WHILE"},
	{"AE_AML_ALIGNMENT"},
	{"AE_AML_NO_RESOURCE_END_TAG"},
	{"AE_AML_BAD_RESOURCE_VALUE"},
	{"AE_AML_CIRCULAR_REFERENCE"},
	{"AE_AML_BAD_RESOURCE_LENGTH"},
	{"AE_AML_ILLEGAL_ADDRESS"},
	{"AE_AML_LOOP_TIMEOUT"},
	{"AE_AML_UNINITIALIZED_NODE"},
	{"AE_AML_TARGET_TYPE"},
	{"AE_AML_PROTOCOL"},
	{"AE_AML_BUFFER_LENGTH"},
};

static const struct acpi_exception_info acpi_gbl_exception_names_ctrl[] = {
	{nullptr},
	{"AE_CTRL_RETURN_VALUE"},
	{"AE_CTRL_PENDING"},
	{"AE_CTRL_TERMINATE"},
	{"AE_CTRL_TRUE"},
	{"AE_CTRL_FALSE"},
	{"AE_CTRL_DEPTH"},
	{"AE_CTRL_END"},
	{"AE_CTRL_TRANSFER"},
	{"AE_CTRL_BREAK"},
	{"AE_CTRL_CONTINUE"},
	{"AE_CTRL_PARSE_CONTINUE"},
	{"AE_CTRL_PARSE_PENDING"},
};

static const struct {
	const struct acpi_exception_info *names;
	u32 count;
} exception_groups[] = {
	{acpi_gbl_exception_names_env, ARRAY_SIZE(acpi_gbl_exception_names_env)},
	{acpi_gbl_exception_names_pgm, ARRAY_SIZE(acpi_gbl_exception_names_pgm)},
	{acpi_gbl_exception_names_tbl, ARRAY_SIZE(acpi_gbl_exception_names_tbl)},
	{acpi_gbl_exception_names_aml, ARRAY_SIZE(acpi_gbl_exception_names_aml)},
	{acpi_gbl_exception_names_ctrl, ARRAY_SIZE(acpi_gbl_exception_names_ctrl)},
};

const struct acpi_exception_info *acpi_ut_validate_exception(acpi_status status)
{
	u32 group = (status & AE_CODE_MASK) >> 12;
	u32 sub = status & ~AE_CODE_MASK;

	if (status > 0xffff || group >= ARRAY_SIZE(exception_groups) || sub >= exception_groups[group].count)
		return nullptr;
	if (!exception_groups[group].names[sub].name)
		return nullptr;
	return &exception_groups[group].names[sub];
}

static const char utexcep[] = "utexcep";

const char *acpi_format_exception(acpi_status status)
{
	const struct acpi_exception_info *info = acpi_ut_validate_exception(status);

	if (!info) {
		acpi_error(utexcep, __LINE__, "Unknown exception code: 0x%8.8X", status);
		return "UNKNOWN_STATUS_CODE";
	}
	return info->name;
}

/* One message: level marker and prefix, the caller's text, and for errors
 * and warnings the trailer naming the release, the module and the line. */
static void acpi_message(const char *level_prefix, const char *module_name, u32 line_number,
			 const char *format, va_list args)
{
	char text[256];
	int n;

	n = vscnprintf(text, sizeof(text), format, args);
	if (module_name)
		scnprintf(text + n, sizeof(text) - n, " (%8.8X/%s-%u)", ACPI_CA_VERSION, module_name, line_number);
	acpi_os_printf("%s%s\n", level_prefix, text);
}

/* "%s, " with the status name, or nothing for status 0. */
static void acpi_status_message(const char *level_prefix, const char *module_name, u32 line_number,
				acpi_status status, const char *format, va_list args)
{
	char prefix[64];

	if (status)
		scnprintf(prefix, sizeof(prefix), "%s%s, ", level_prefix, acpi_format_exception(status));
	else
		strscpy(prefix, level_prefix, sizeof(prefix));
	acpi_message(prefix, module_name, line_number, format, args);
}

/* The reporting functions differ only in their prefix and level. */
#define ACPI_MESSAGE_FUNCTION(name, prefix)                                               \
	void name(const char *module_name, u32 line_number, const char *format, ...)      \
	{                                                                                 \
		va_list args;                                                             \
		va_start(args, format);                                                   \
		acpi_message(prefix, module_name, line_number, format, args);             \
		va_end(args);                                                             \
	}
#define ACPI_STATUS_MESSAGE_FUNCTION(name, prefix)                                                      \
	void name(const char *module_name, u32 line_number, acpi_status status, const char *format, ...) \
	{                                                                                               \
		va_list args;                                                                           \
		va_start(args, format);                                                                 \
		acpi_status_message(prefix, module_name, line_number, status, format, args);            \
		va_end(args);                                                                           \
	}

ACPI_MESSAGE_FUNCTION(acpi_error, KERN_ERR "ACPI Error: ")
ACPI_MESSAGE_FUNCTION(acpi_warning, KERN_WARNING "ACPI Warning: ")
ACPI_MESSAGE_FUNCTION(acpi_bios_error, KERN_ERR "ACPI BIOS Error (bug): ")
ACPI_MESSAGE_FUNCTION(acpi_bios_warning, KERN_WARNING "ACPI BIOS Warning (bug): ")
ACPI_STATUS_MESSAGE_FUNCTION(acpi_exception, KERN_ERR "ACPI Error: ")
ACPI_STATUS_MESSAGE_FUNCTION(acpi_bios_exception, KERN_ERR "ACPI BIOS Error (bug): ")

#undef ACPI_MESSAGE_FUNCTION
#undef ACPI_STATUS_MESSAGE_FUNCTION

/* About one predefined name, once: a node whose fault was reported
 * (ANOBJ_EVALUATED in node_flags) is not reported again. */
static void acpi_predefined_message(const char *level_prefix, const char *module_name, u32 line_number,
				    const char *pathname, u16 node_flags, const char *format, va_list args)
{
	char prefix[160];

	if (node_flags & ANOBJ_EVALUATED)
		return;
	scnprintf(prefix, sizeof(prefix), "%s%s: ", level_prefix, pathname ? pathname : "?");
	acpi_message(prefix, module_name, line_number, format, args);
}

#define ACPI_PREDEFINED_MESSAGE_FUNCTION(name, prefix, module)                                            \
	void name(const char *module_name, u32 line_number, const char *pathname, u16 node_flags,         \
		  const char *format, ...)                                                                \
	{                                                                                                 \
		va_list args;                                                                             \
		va_start(args, format);                                                                   \
		acpi_predefined_message(prefix, module, line_number, pathname, node_flags, format, args); \
		va_end(args);                                                                             \
	}

ACPI_PREDEFINED_MESSAGE_FUNCTION(acpi_ut_predefined_warning, KERN_WARNING "ACPI Warning: ", module_name)
ACPI_PREDEFINED_MESSAGE_FUNCTION(acpi_ut_predefined_bios_error, KERN_ERR "ACPI BIOS Error (bug): ", module_name)
ACPI_PREDEFINED_MESSAGE_FUNCTION(acpi_ut_predefined_info, KERN_INFO "ACPI: ", nullptr)

#undef ACPI_PREDEFINED_MESSAGE_FUNCTION

void acpi_ut_prefixed_namespace_error(const char *module_name, u32 line_number, struct acpi_namespace_node *prefix_scope,
				      const char *internal_path, acpi_status lookup_status)
{
	const char *prefix = "ACPI Error: ", *words = "Failure resolving symbol";
	char path[160];

	if (lookup_status == AE_NOT_FOUND) {
		prefix = "ACPI BIOS Error (bug): ";
		words = "Could not resolve symbol";
	} else if (lookup_status == AE_ALREADY_EXISTS) {
		prefix = "ACPI BIOS Error (bug): ";
		words = "Failure creating named object";
	}
	/* The scope's path and the relative one, as they would be searched. */
	if (internal_path[0] == '\\') {
		strscpy(path, internal_path, sizeof(path));
	} else if (prefix_scope && ACPI_SUCCESS(acpi_ns_get_pathname(prefix_scope, path, sizeof(path)))) {
		size_t n = strlen(path);

		scnprintf(path + n, sizeof(path) - n, "%s%s", n > 1 ? "." : "", internal_path);
	} else {
		strscpy(path, "Could not get pathname", sizeof(path));
	}
	acpi_os_printf(KERN_ERR "%s%s [%s], %s (%8.8X/%s-%u)\n", prefix, words, path,
		       acpi_format_exception(lookup_status), ACPI_CA_VERSION, module_name, line_number);
}

/* Information has no trailer. */
void acpi_info(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	acpi_message(KERN_INFO "ACPI: ", nullptr, 0, format, args);
	va_end(args);
}

/* ---- name tables ---- */

static const char *const acpi_gbl_region_types[] = {
	"SystemMemory", "SystemIO", "PCI_Config", "EmbeddedControl", "SMBus", "SystemCMOS",
	"PCIBARTarget", "IPMI", "GeneralPurposeIo", "GenericSerialBus", "PCC", "PlatformRtMechanism",
};

/* The spaces ACPI defines, and those of the firmware's
 * own (0x80 and up); 12-0x7D are reserved. */
bool acpi_is_valid_space_id(u8 space_id)
{
	return space_id < ARRAY_SIZE(acpi_gbl_region_types) || space_id >= 0x7e;
}

/* Class, subclass and programming interface, as six digits. */
void acpi_ex_pci_cls_to_string(char *out_string, u8 class_code[3])
{
	static const char hex[] = "0123456789ABCDEF";

	for (u32 i = 0; i < 3; i++) {
		out_string[2 * i] = hex[class_code[i] >> 4];
		out_string[2 * i + 1] = hex[class_code[i] & 0xf];
	}
	out_string[6] = 0;
}

const char *acpi_ut_get_region_name(u8 space_id)
{
	if (space_id >= 0x80)
		return "UserDefinedRegion";
	if (space_id == 0x7f)
		return "FunctionalFixedHW";
	if (space_id == 0x7e)
		return "DataTable";
	if (space_id >= ARRAY_SIZE(acpi_gbl_region_types))
		return "InvalidSpaceId";
	return acpi_gbl_region_types[space_id];
}

static const char *const acpi_gbl_event_types[] = {
	"PM_Timer", "GlobalLock", "PowerButton", "SleepButton", "RealTimeClock",
};

const char *acpi_ut_get_event_name(u32 event_id)
{
	if (event_id >= ARRAY_SIZE(acpi_gbl_event_types))
		return "InvalidEventID";
	return acpi_gbl_event_types[event_id];
}

static const char *const acpi_gbl_mutex_names[] = {
	"ACPI_MTX_Interpreter", "ACPI_MTX_Namespace", "ACPI_MTX_Tables",
	"ACPI_MTX_Events",	"ACPI_MTX_Caches",    "ACPI_MTX_Memory",
};

const char *acpi_ut_get_mutex_name(u32 mutex_id)
{
	if (mutex_id >= ARRAY_SIZE(acpi_gbl_mutex_names))
		return "Invalid Mutex ID";
	return acpi_gbl_mutex_names[mutex_id];
}

const char *const acpi_gbl_sleep_state_names[6] = {"\\_S0_", "\\_S1_", "\\_S2_", "\\_S3_", "\\_S4_", "\\_S5_"};
const char *const acpi_gbl_highest_dstate_names[4] = {"_S1D", "_S2D", "_S3D", "_S4D"};
const char *const acpi_gbl_lowest_dstate_names[5] = {"_S0W", "_S1W", "_S2W", "_S3W", "_S4W"};

/* ---- integer width, names, checksums ---- */

u8 acpi_gbl_integer_bit_width = 64;
u8 acpi_gbl_integer_byte_width = 8;
u8 acpi_gbl_integer_nybble_width = 16;

void acpi_ut_set_integer_width(u8 revision)
{
	bool narrow = revision < 2;

	acpi_gbl_integer_bit_width = narrow ? 32 : 64;
	acpi_gbl_integer_byte_width = narrow ? 4 : 8;
	acpi_gbl_integer_nybble_width = narrow ? 8 : 16;
}

bool acpi_ut_valid_name_char(char character, u32 position)
{
	if ((character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9') || character == '_')
		return true;
	return character == '!' && position == 3;
}

bool acpi_ut_valid_nameseg(const char *name)
{
	for (u32 i = 0; i < ACPI_NAMESEG_SIZE; i++)
		if (!acpi_ut_valid_name_char(name[i], i))
			return false;
	return true;
}

u8 acpi_ut_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;

	for (u32 i = 0; i < length; i++)
		sum = (u8)(sum + buffer[i]);
	return sum;
}

u8 acpi_ut_generate_checksum(const void *table, u32 length, u8 original_checksum)
{
	return (u8)(original_checksum - acpi_ut_checksum((const u8 *)table, length));
}

static const char utcksum[] = "utcksum";

acpi_status acpi_ut_verify_checksum(const struct acpi_table_header *table, u32 length)
{
	u8 sum;

	/* These two carry no checksum. */
	if (!memcmp(table->signature, ACPI_SIG_FACS, 4) || !memcmp(table->signature, ACPI_SIG_S3PT, 4))
		return AE_OK;
	sum = acpi_ut_checksum((const u8 *)table, table->length);
	/* Reported and tolerated: firmware with a stale checksum is common. */
	if (sum)
		acpi_bios_warning(utcksum, __LINE__, "Incorrect checksum in table [%4.4s] - 0x%2.2X, should be 0x%2.2X",
				  table->signature, table->checksum, (u8)(table->checksum - sum));
	return AE_OK;
}

} // extern "C"
