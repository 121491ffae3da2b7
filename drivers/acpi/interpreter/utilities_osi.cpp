// The interface strings _OSI answers: the Windows versions, each with the
// version number it stands for, and the ACPI feature strings, plus strings
// the host adds at run time.
//
// The list is a singly linked chain: records added at run time are pushed
// at its head, in front of the static ones, and only they are allocated.
// acpi_gbl_osi_mutex guards the chain, every record's flags,
// acpi_gbl_osi_data and the handler pointer; the handler itself is called
// with the mutex released.
#include "internal.h"

#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

#define ACPI_OSI_INVALID 0x01
#define ACPI_OSI_DYNAMIC 0x02
#define ACPI_OSI_FEATURE 0x04
#define ACPI_OSI_DEFAULT_INVALID 0x08
#define ACPI_OSI_OPTIONAL_FEATURE (ACPI_OSI_FEATURE | ACPI_OSI_DEFAULT_INVALID | ACPI_OSI_INVALID)

struct acpi_interface_info {
	char *name;
	struct acpi_interface_info *next;
	u8 flags;
	u8 value;
};

static struct acpi_interface_info acpi_default_supported_interfaces[] = {
	{(char *)"Windows 2000", nullptr, 0, 0x01},
	{(char *)"Windows 2001", nullptr, 0, 0x02},
	{(char *)"Windows 2001 SP1", nullptr, 0, 0x03},
	{(char *)"Windows 2001.1", nullptr, 0, 0x04},
	{(char *)"Windows 2001 SP2", nullptr, 0, 0x05},
	{(char *)"Windows 2001.1 SP1", nullptr, 0, 0x06},
	{(char *)"Windows 2006", nullptr, 0, 0x07},
	{(char *)"Windows 2006.1", nullptr, 0, 0x08},
	{(char *)"Windows 2006 SP1", nullptr, 0, 0x09},
	{(char *)"Windows 2006 SP2", nullptr, 0, 0x0a},
	{(char *)"Windows 2009", nullptr, 0, 0x0b},
	{(char *)"Windows 2012", nullptr, 0, 0x0c},
	{(char *)"Windows 2013", nullptr, 0, 0x0d},
	{(char *)"Windows 2015", nullptr, 0, 0x0e},
	{(char *)"Windows 2016", nullptr, 0, 0x0f},
	{(char *)"Windows 2017", nullptr, 0, 0x10},
	{(char *)"Windows 2017.2", nullptr, 0, 0x11},
	{(char *)"Windows 2018", nullptr, 0, 0x12},
	{(char *)"Windows 2018.2", nullptr, 0, 0x13},
	{(char *)"Windows 2019", nullptr, 0, 0x14},
	{(char *)"Windows 2020", nullptr, 0, 0x15},
	{(char *)"Windows 2021", nullptr, 0, 0x16},
	{(char *)"Windows 2022", nullptr, 0, 0x17},
	{(char *)"Extended Address Space Descriptor", nullptr, ACPI_OSI_FEATURE, 0},
	/* Features the host must ask for: answered 0 until enabled. */
	{(char *)"Module Device", nullptr, ACPI_OSI_OPTIONAL_FEATURE, 0},
	{(char *)"Processor Device", nullptr, ACPI_OSI_OPTIONAL_FEATURE, 0},
	{(char *)"3.0 Thermal Model", nullptr, ACPI_OSI_OPTIONAL_FEATURE, 0},
	{(char *)"3.0 _SCP Extensions", nullptr, ACPI_OSI_OPTIONAL_FEATURE, 0},
	{(char *)"Processor Aggregator Device", nullptr, ACPI_OSI_OPTIONAL_FEATURE, 0},
};
static_assert(sizeof(acpi_default_supported_interfaces) / sizeof(acpi_default_supported_interfaces[0]) == 29);

static DEFINE_MUTEX(acpi_gbl_osi_mutex);
static struct acpi_interface_info *acpi_gbl_supported_interfaces;
static acpi_interface_handler acpi_gbl_interface_handler;
/* The highest Windows version the firmware asked about and was told of. */
u8 acpi_gbl_osi_data;

acpi_status acpi_ut_initialize_interfaces(void)
{
	u32 n = sizeof(acpi_default_supported_interfaces) / sizeof(acpi_default_supported_interfaces[0]);

	mutex_lock(&acpi_gbl_osi_mutex);
	for (u32 i = 0; i < n; i++)
		acpi_default_supported_interfaces[i].next = i + 1 < n ? &acpi_default_supported_interfaces[i + 1] : nullptr;
	acpi_gbl_supported_interfaces = acpi_default_supported_interfaces;
	mutex_unlock(&acpi_gbl_osi_mutex);
	return AE_OK;
}

acpi_status acpi_ut_interface_terminate(void)
{
	mutex_lock(&acpi_gbl_osi_mutex);
	struct acpi_interface_info *info = acpi_gbl_supported_interfaces;

	while (info) {
		struct acpi_interface_info *next = info->next;

		if (info->flags & ACPI_OSI_DYNAMIC) {
			kfree(info->name);
			kfree(info);
		} else if (info->flags & ACPI_OSI_DEFAULT_INVALID) {
			info->flags |= ACPI_OSI_INVALID;
		} else {
			info->flags &= ~ACPI_OSI_INVALID;
		}
		info = next;
	}
	acpi_gbl_supported_interfaces = nullptr;
	mutex_unlock(&acpi_gbl_osi_mutex);
	return AE_OK;
}

/* Caller holds acpi_gbl_osi_mutex. */
acpi_status acpi_ut_install_interface(const char *interface_name)
{
	auto *info = (struct acpi_interface_info *)kzalloc(sizeof(struct acpi_interface_info), GFP_KERNEL);

	if (!info)
		return AE_NO_MEMORY;
	info->name = kstrdup(interface_name, GFP_KERNEL);
	if (!info->name) {
		kfree(info);
		return AE_NO_MEMORY;
	}
	info->flags = ACPI_OSI_DYNAMIC;
	info->next = acpi_gbl_supported_interfaces;
	acpi_gbl_supported_interfaces = info;
	return AE_OK;
}

/* Caller holds acpi_gbl_osi_mutex. A static string is only marked. */
acpi_status acpi_ut_remove_interface(const char *interface_name)
{
	for (struct acpi_interface_info **link = &acpi_gbl_supported_interfaces; *link; link = &(*link)->next) {
		struct acpi_interface_info *info = *link;

		if (strcmp(info->name, interface_name))
			continue;
		if (info->flags & ACPI_OSI_DYNAMIC) {
			*link = info->next;
			kfree(info->name);
			kfree(info);
			return AE_OK;
		}
		if (info->flags & ACPI_OSI_INVALID)
			return AE_NOT_EXIST;
		info->flags |= ACPI_OSI_INVALID;
		return AE_OK;
	}
	return AE_NOT_EXIST;
}

/* Caller holds acpi_gbl_osi_mutex. */
acpi_status acpi_ut_update_interfaces(u8 action)
{
	for (struct acpi_interface_info *info = acpi_gbl_supported_interfaces; info; info = info->next) {
		bool feature = info->flags & ACPI_OSI_FEATURE;

		if (!((feature && (action & ACPI_FEATURE_STRINGS)) || (!feature && (action & ACPI_VENDOR_STRINGS))))
			continue;
		if (action & ACPI_DISABLE_INTERFACES)
			info->flags |= ACPI_OSI_INVALID;
		else
			info->flags &= ~ACPI_OSI_INVALID;
	}
	return AE_OK;
}

/* Caller holds acpi_gbl_osi_mutex. Names match exactly, case included. */
struct acpi_interface_info *acpi_ut_get_interface(const char *interface_name)
{
	for (struct acpi_interface_info *info = acpi_gbl_supported_interfaces; info; info = info->next)
		if (!strcmp(info->name, interface_name))
			return info;
	return nullptr;
}

/* The body of \_OSI: argument is its one argument, the answer goes to
 * return_desc. */
acpi_status acpi_ut_osi_implementation(struct acpi_operand_object *argument, struct acpi_operand_object **return_desc)
{
	if (!argument || argument->type != ACPI_TYPE_STRING)
		return AE_TYPE;
	struct acpi_operand_object *result = acpi_ut_create_integer_object(0);

	if (!result)
		return AE_NO_MEMORY;
	u64 answer = 0;

	mutex_lock(&acpi_gbl_osi_mutex);
	struct acpi_interface_info *info = acpi_ut_get_interface(argument->string.pointer);

	if (info && !(info->flags & ACPI_OSI_INVALID)) {
		answer = ~0ULL;
		if (info->value > acpi_gbl_osi_data)
			acpi_gbl_osi_data = info->value;
	}
	mutex_unlock(&acpi_gbl_osi_mutex);
	acpi_interface_handler handler = acpi_gbl_interface_handler;

	if (handler && handler(argument->string.pointer, (u32)answer))
		answer = ~0ULL;
	/* A 32-bit table keeps the low half, as every Integer of it does. */
	result->integer = acpi_gbl_integer_byte_width == 4 ? answer & 0xffffffffULL : answer;
	*return_desc = result;
	return AE_OK;
}

acpi_status acpi_install_interface(const char *interface_name)
{
	acpi_status status;

	if (!interface_name || !interface_name[0])
		return AE_BAD_PARAMETER;
	mutex_lock(&acpi_gbl_osi_mutex);
	struct acpi_interface_info *info = acpi_ut_get_interface(interface_name);

	if (!info) {
		status = acpi_ut_install_interface(interface_name);
	} else if (info->flags & ACPI_OSI_INVALID) {
		info->flags &= ~ACPI_OSI_INVALID;
		status = AE_OK;
	} else {
		status = AE_ALREADY_EXISTS;
	}
	mutex_unlock(&acpi_gbl_osi_mutex);
	return status;
}

acpi_status acpi_remove_interface(const char *interface_name)
{
	if (!interface_name || !interface_name[0])
		return AE_BAD_PARAMETER;
	mutex_lock(&acpi_gbl_osi_mutex);
	acpi_status status = acpi_ut_remove_interface(interface_name);

	mutex_unlock(&acpi_gbl_osi_mutex);
	return status;
}

acpi_status acpi_update_interfaces(u8 action)
{
	mutex_lock(&acpi_gbl_osi_mutex);
	acpi_status status = acpi_ut_update_interfaces(action);

	mutex_unlock(&acpi_gbl_osi_mutex);
	return status;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
	acpi_status status = AE_OK;

	mutex_lock(&acpi_gbl_osi_mutex);
	if (handler && acpi_gbl_interface_handler)
		status = AE_ALREADY_EXISTS;
	else
		acpi_gbl_interface_handler = handler;
	mutex_unlock(&acpi_gbl_osi_mutex);
	return status;
}

} // extern "C"
