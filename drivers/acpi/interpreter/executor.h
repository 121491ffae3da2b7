/* Decoding AML name strings outside the parser, for the scan that
 * serializes methods and for a method installed from a table image, and
 * the small helpers of the execute pass's callers. Caller holds the
 * interpreter mutex. */
#pragma once

#include "parser.h"

/* Terms nest at most this deep and methods call at most this deep, over
 * all walks of one evaluation. */
#define ACPI_MAX_NESTING 40
#define ACPI_MAX_CALL_DEPTH 16

namespace acpi_ex {

inline u64 width_mask(void) { return acpi_gbl_integer_byte_width == 4 ? 0xffffffffULL : ~0ULL; }
/* An Integer result, cut to 32 bits for tables of revision 1. */
inline struct acpi_operand_object *new_integer(u64 v)
{
	struct acpi_operand_object *obj = acpi_ut_create_integer_object(v);

	acpi_ex_truncate_for32bit_table(obj);
	return obj;
}
inline void put(struct acpi_operand_object *o) { acpi_ut_remove_reference(o); }

/* Where names are looked up and made, and who owns what is made. */
struct walk {
	struct acpi_namespace_node *scope;
	u16 owner_id;
};

/* A name string as it stands in the AML: the root or a number of parent
 * prefixes, then count segments of four bytes. */
struct aml_name {
	bool root;
	u8 parents;
	u32 count;
	const u8 *segs;
	const u8 *start; /* the whole string, prefixes first */
};

acpi_status pkg_length(const u8 *&p, const u8 *end, u32 *len);
acpi_status pkg_end(const u8 *&p, const u8 *end, const u8 **out);
bool valid_seg(const u8 *s);
acpi_status parse_name(const u8 *&p, const u8 *end, struct aml_name *n);
bool is_name_start(u8 c);
acpi_status read_opcode(const u8 *&p, const u8 *end, u16 *op);
struct acpi_namespace_node *follow_alias(struct acpi_namespace_node *node);
acpi_status lookup(struct walk *w, const struct aml_name *n, struct acpi_namespace_node **out);
acpi_status create(struct walk *w, const struct aml_name *n, u8 type, struct acpi_namespace_node **out);
acpi_status deref(struct acpi_operand_object *ref, struct acpi_operand_object **out);

} // namespace acpi_ex
