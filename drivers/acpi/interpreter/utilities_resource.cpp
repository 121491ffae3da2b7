// Resource templates as AML holds them: the walk over their descriptors,
// each checked for a known type and a length its type allows, up to the
// end tag.
#include "internal.h"
#include "resources.h"

#include <korvu/unaligned.h>

extern "C" {

static const char utresrc[] = "utresrc";

/* Length classes, by resource index. */
enum : u8 { ACPI_RES_UNSUPPORTED, ACPI_RES_FIXED, ACPI_RES_VARIABLE, ACPI_RES_SMALL_VARIABLE };
#define ACPI_RESOURCE_LARGE_MAX 0x93

/* Small descriptors by item name (0-15), large ones from 16 by tag. */
static const u8 acpi_gbl_resource_types[ACPI_RESOURCE_INDEX_COUNT] = {
	0, 0, 0, 0, ACPI_RES_SMALL_VARIABLE, ACPI_RES_FIXED, ACPI_RES_SMALL_VARIABLE, ACPI_RES_FIXED,
	ACPI_RES_FIXED, ACPI_RES_FIXED, ACPI_RES_FIXED, 0, 0, 0, ACPI_RES_VARIABLE, ACPI_RES_FIXED,
	0, ACPI_RES_FIXED, ACPI_RES_FIXED, 0, ACPI_RES_VARIABLE, ACPI_RES_FIXED, ACPI_RES_FIXED, ACPI_RES_VARIABLE,
	ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_FIXED, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE,
	ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE, ACPI_RES_VARIABLE,
};
/* The smallest body of each, in bytes. */
static const u8 acpi_gbl_resource_aml_sizes[ACPI_RESOURCE_INDEX_COUNT] = {
	0, 0, 0, 0, 3, 2, 1, 0, 7, 3, 5, 0, 0, 0, 0, 1, 0, 9, 12, 0, 0, 17, 9, 23, 13, 6, 43, 53, 20, 15, 9, 17, 11, 14, 17, 9,
};

u8 acpi_ut_get_resource_type(void *aml)
{
	u8 tag = *(u8 *)aml;

	return tag & 0x80 ? tag : tag & 0x78;
}

u16 acpi_ut_get_resource_length(void *aml)
{
	u8 *p = (u8 *)aml;

	return p[0] & 0x80 ? get_unaligned_le16(p + 1) : p[0] & 7;
}

u8 acpi_ut_get_resource_header_length(void *aml) { return *(u8 *)aml & 0x80 ? 3 : 1; }

u32 acpi_ut_get_descriptor_length(void *aml)
{
	return acpi_ut_get_resource_length(aml) + acpi_ut_get_resource_header_length(aml);
}

/* Messages only when the AML's own walk asks (walk_state set). */
acpi_status acpi_ut_validate_resource(void *walk_state, void *aml, u8 *return_index)
{
	u8 *p = (u8 *)aml;
	u8 tag = p[0];
	u8 index;

	if (tag & 0x80)
		index = tag > ACPI_RESOURCE_LARGE_MAX ? 0 : (u8)(tag - 0x80 + 16);
	else
		index = (tag >> 3) & 0x0f;
	if (!acpi_gbl_resource_types[index]) {
		if (walk_state)
			acpi_error(utresrc, __LINE__, "Invalid/unsupported resource descriptor: Type 0x%2.2X", tag);
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	u16 length = acpi_ut_get_resource_length(aml);
	u8 min = acpi_gbl_resource_aml_sizes[index];
	bool ok;

	switch (acpi_gbl_resource_types[index]) {
	case ACPI_RES_FIXED:
		ok = length == min;
		break;
	case ACPI_RES_VARIABLE:
		ok = length >= min;
		break;
	default:
		ok = length == min || length + 1 == min;
		break;
	}
	if (!ok) {
		if (walk_state)
			acpi_error(utresrc, __LINE__,
				   "Invalid resource descriptor length: Type 0x%2.2X, Length 0x%4.4X, MinLength 0x%4.4X",
				   acpi_ut_get_resource_type(aml), length, min);
		return AE_AML_BAD_RESOURCE_LENGTH;
	}
	if (index == ACPI_RESOURCE_INDEX_SERIAL_BUS && (p[5] < 1 || p[5] > 4)) {
		if (walk_state)
			acpi_error(utresrc, __LINE__, "Invalid/unsupported SerialBus resource descriptor: BusType 0x%2.2X",
				   p[5]);
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	if (return_index)
		*return_index = index;
	return AE_OK;
}

/* Every descriptor to user_function in turn; without one, the end tag's
 * address goes to *context. A template that ends without its end tag is
 * refused, after user_function saw a made-up one where it should be. */
acpi_status acpi_ut_walk_aml_resources(void *walk_state, u8 *aml, acpi_size aml_length,
				       acpi_walk_aml_callback user_function, void **context)
{
	u8 *start = aml, *end = aml + aml_length;
	u8 index;

	if (aml_length < 2)
		return AE_AML_NO_RESOURCE_END_TAG;
	while (aml < end) {
		if (end - aml == 1 || ((*aml & 0x80) && end - aml <= 5))
			return AE_AML_BUFFER_LENGTH;
		acpi_status status = acpi_ut_validate_resource(walk_state, aml, &index);

		if (ACPI_FAILURE(status))
			return status;
		u32 length = acpi_ut_get_descriptor_length(aml);

		if (length > (u32)(end - aml))
			return AE_AML_BUFFER_LENGTH;
		if (user_function) {
			status = user_function(aml, length, (u32)(aml - start), index, context);
			if (ACPI_FAILURE(status))
				return status;
		}
		if (index == ACPI_RESOURCE_INDEX_END_TAG) {
			if (aml + 1 >= end)
				return AE_AML_NO_RESOURCE_END_TAG;
			if (!user_function)
				*context = aml;
			return AE_OK;
		}
		aml += length;
	}
	if (user_function) {
		u8 end_tag[2] = {0x79, 0x00};
		acpi_status status = acpi_ut_validate_resource(walk_state, end_tag, &index);

		if (ACPI_SUCCESS(status))
			status = user_function(end_tag, 2, (u32)(aml - start), index, context);
		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_AML_NO_RESOURCE_END_TAG;
}

acpi_status acpi_ut_get_resource_end_tag(struct acpi_operand_object *obj_desc, u8 **end_tag)
{
	if (!obj_desc->buffer.length) {
		*end_tag = obj_desc->buffer.pointer;
		return AE_OK;
	}
	return acpi_ut_walk_aml_resources(nullptr, obj_desc->buffer.pointer, obj_desc->buffer.length, nullptr,
					  (void **)end_tag);
}

} // extern "C"
