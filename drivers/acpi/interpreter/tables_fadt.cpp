// The fixed description table (FADT) in its local form.
//
// Firmware writes the FADT in several versions with both 32-bit legacy
// register fields and 64-bit generic-address ones, often inconsistently.
// The local copy, acpi_gbl_FADT, is always the longest version, and only
// its generic-address fields are used: they are rebuilt from the legacy
// ones where the firmware left them out, and the PM1 event blocks are split
// into their status and enable halves. Every inconsistency is reported and
// repaired; nothing here fails.
#include <korvu/acpi.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

static const char tbfadt[] = "tbfadt";

extern "C" {

struct acpi_table_fadt acpi_gbl_FADT __aligned(8);
struct acpi_generic_address acpi_gbl_xpm1a_status, acpi_gbl_xpm1a_enable;
struct acpi_generic_address acpi_gbl_xpm1b_status, acpi_gbl_xpm1b_enable;
u8 acpi_gbl_reduced_hardware;
u8 acpi_gbl_use32_bit_fadt_addresses;
u8 acpi_gbl_use_default_register_widths = 1;

} // extern "C"

namespace {

enum class fadt_kind { required, optional, own_length, gpe };

struct fadt_info {
	const char *name;
	struct acpi_generic_address acpi_table_fadt::*address64;
	u32 acpi_table_fadt::*address32;
	u8 acpi_table_fadt::*length;
	u8 default_length; /* bits */
	fadt_kind kind;
};

constexpr fadt_info fadt_info_table[] = {
	{"Pm1aEventBlock", &acpi_table_fadt::xpm1a_event_block, &acpi_table_fadt::pm1a_event_block,
	 &acpi_table_fadt::pm1_event_length, 32, fadt_kind::required},
	{"Pm1bEventBlock", &acpi_table_fadt::xpm1b_event_block, &acpi_table_fadt::pm1b_event_block,
	 &acpi_table_fadt::pm1_event_length, 32, fadt_kind::optional},
	{"Pm1aControlBlock", &acpi_table_fadt::xpm1a_control_block, &acpi_table_fadt::pm1a_control_block,
	 &acpi_table_fadt::pm1_control_length, 16, fadt_kind::required},
	{"Pm1bControlBlock", &acpi_table_fadt::xpm1b_control_block, &acpi_table_fadt::pm1b_control_block,
	 &acpi_table_fadt::pm1_control_length, 16, fadt_kind::optional},
	{"Pm2ControlBlock", &acpi_table_fadt::xpm2_control_block, &acpi_table_fadt::pm2_control_block,
	 &acpi_table_fadt::pm2_control_length, 8, fadt_kind::own_length},
	{"PmTimerBlock", &acpi_table_fadt::xpm_timer_block, &acpi_table_fadt::pm_timer_block,
	 &acpi_table_fadt::pm_timer_length, 32, fadt_kind::own_length},
	{"Gpe0Block", &acpi_table_fadt::xgpe0_block, &acpi_table_fadt::gpe0_block, &acpi_table_fadt::gpe0_block_length,
	 0, fadt_kind::gpe},
	{"Gpe1Block", &acpi_table_fadt::xgpe1_block, &acpi_table_fadt::gpe1_block, &acpi_table_fadt::gpe1_block_length,
	 0, fadt_kind::gpe},
};

struct fadt_pm_info {
	struct acpi_generic_address *target;
	struct acpi_generic_address acpi_table_fadt::*source;
	u8 register_num;
};

const fadt_pm_info fadt_pm_info_table[] = {
	{&acpi_gbl_xpm1a_status, &acpi_table_fadt::xpm1a_event_block, 0},
	{&acpi_gbl_xpm1a_enable, &acpi_table_fadt::xpm1a_event_block, 1},
	{&acpi_gbl_xpm1b_status, &acpi_table_fadt::xpm1b_event_block, 0},
	{&acpi_gbl_xpm1b_enable, &acpi_table_fadt::xpm1b_event_block, 1},
};

/* A generic address in system I/O space from a legacy port and width. */
void init_generic_address(struct acpi_generic_address *gas, u8 space_id, u8 byte_width, u64 address,
			  const char *name, bool report_long)
{
	u32 bits = byte_width * 8u;

	if (byte_width > 31) {
		if (report_long)
			acpi_error(tbfadt, __LINE__,
				   "%s - 32-bit FADT register is too long (%u bytes, %u bits) to convert to GAS struct - 255 bits max, truncating",
				   name, byte_width, bits);
		bits = 255;
	}
	gas->space_id = space_id;
	gas->bit_width = (u8)bits;
	gas->bit_offset = 0;
	gas->access_width = 0;
	gas->address = address;
}

/* Packed fields are read and written through copies. */
u64 gas_address(const struct acpi_generic_address &gas) { return gas.address; }

void convert_fadt(void)
{
	struct acpi_table_fadt &f = acpi_gbl_FADT;
	const u32 use_bits = acpi_gbl_use32_bit_fadt_addresses ? 32 : 64;

	/* An ACPI 1.0 table: the length tells, the revision is not trusted. */
	if (f.header.length <= ACPI_FADT_V1_SIZE) {
		f.preferred_profile = 0;
		f.pstate_control = 0;
		f.cst_control = 0;
		f.boot_flags = 0;
	}
	f.header.length = ACPI_FADT_V6_SIZE;

	if (!f.Xdsdt) {
		f.Xdsdt = f.dsdt;
	} else if (f.dsdt && f.Xdsdt != f.dsdt) {
		acpi_bios_warning(tbfadt, __LINE__,
				  "32/64X %s address mismatch in FADT: 0x%8.8X/0x%8.8X%8.8X, using %u-bit address",
				  "DSDT", f.dsdt, (u32)(f.Xdsdt >> 32), (u32)f.Xdsdt, use_bits);
		if (acpi_gbl_use32_bit_fadt_addresses)
			f.Xdsdt = f.dsdt;
	}

	if (acpi_gbl_reduced_hardware)
		return;

	for (const fadt_info &info : fadt_info_table) {
		struct acpi_generic_address *x = &(f.*info.address64);
		u32 address32 = f.*info.address32;
		u8 length = f.*info.length;
		u64 address64 = gas_address(*x);

		if (address32) {
			if (address64 && address64 != address32)
				acpi_bios_warning(tbfadt, __LINE__,
						  "32/64X address mismatch in FADT/%s: 0x%8.8X/0x%8.8X%8.8X, using %u-bit address",
						  info.name, address32, (u32)(address64 >> 32), (u32)address64, use_bits);
			if (address64 && length * 8u <= 255 && x->bit_width != length * 8u)
				acpi_bios_warning(tbfadt, __LINE__, "32/64X length mismatch in FADT/%s: %u/%u", info.name,
						  length * 8u, x->bit_width);
			if (!address64 || acpi_gbl_use32_bit_fadt_addresses)
				init_generic_address(x, ACPI_ADR_SPACE_SYSTEM_IO, length, address32, info.name,
						     info.kind != fadt_kind::gpe);
		}

		address64 = gas_address(*x);
		if (info.kind == fadt_kind::required) {
			if (!address64 || !length)
				acpi_bios_error(tbfadt, __LINE__,
						"Required FADT field %s has zero address and/or length: 0x%8.8X%8.8X/0x%X",
						info.name, (u32)(address64 >> 32), (u32)address64, length);
		} else if (info.kind == fadt_kind::own_length || info.kind == fadt_kind::gpe) {
			if (!address64 != !length)
				acpi_bios_warning(tbfadt, __LINE__,
						  "Optional FADT field %s has valid %s but zero %s: 0x%8.8X%8.8X/0x%X",
						  info.name, length ? "Length" : "Address", length ? "Address" : "Length",
						  (u32)(address64 >> 32), (u32)address64, length);
		}
	}
}

void setup_fadt_registers(void)
{
	struct acpi_table_fadt &f = acpi_gbl_FADT;
	u8 pm1_register_byte_width;

	/* Whatever the firmware says, these blocks have fixed widths; GPE
	 * blocks are never corrected. */
	if (acpi_gbl_use_default_register_widths) {
		for (const fadt_info &info : fadt_info_table) {
			struct acpi_generic_address *x = &(f.*info.address64);

			if (!gas_address(*x) || !info.default_length || x->bit_width == info.default_length)
				continue;
			acpi_bios_warning(tbfadt, __LINE__, "Invalid length for FADT/%s: %u, using default %u", info.name,
					  x->bit_width, info.default_length);
			x->bit_width = info.default_length;
		}
	}

	/* Each event block is a status register and an enable register of
	 * half its size. */
	pm1_register_byte_width = (u8)(f.xpm1a_event_block.bit_width / 16);
	for (const fadt_pm_info &pm : fadt_pm_info_table) {
		const struct acpi_generic_address &src = f.*pm.source;
		u64 address = gas_address(src);

		if (!address)
			continue;
		init_generic_address(pm.target, src.space_id, pm1_register_byte_width,
				     address + (u64)pm.register_num * pm1_register_byte_width, nullptr, false);
	}
}

} // namespace

extern "C" {

void acpi_tb_create_local_fadt(struct acpi_table_header *table, u32 length)
{
	if (length > ACPI_FADT_V6_SIZE) {
		acpi_bios_warning(tbfadt, __LINE__,
				  "FADT (revision %u) is longer than %s length, truncating length %u to %u",
				  table->revision, "ACPI 6.1 (FADT version 6)", length, ACPI_FADT_V6_SIZE);
	}
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, table, min_t(u32, length, ACPI_FADT_V6_SIZE));
	acpi_gbl_reduced_hardware = !!(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED);
	convert_fadt();
	setup_fadt_registers();
}

void acpi_tb_parse_fadt(void)
{
	struct acpi_table_desc *desc = &acpi_gbl_root_table_list.tables[acpi_gbl_fadt_index];
	struct acpi_table_header *table;
	u32 length = desc->length;
	u32 index;

	if (ACPI_FAILURE(acpi_tb_get_table(desc, &table)))
		return;
	/* A bad checksum still lets the DSDT and FACS be found. */
	(void)acpi_ut_verify_checksum(table, length);
	acpi_tb_create_local_fadt(table, length);
	acpi_tb_put_table(desc);

	acpi_tb_install_standard_table(acpi_gbl_FADT.Xdsdt, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false, true,
				       &acpi_gbl_dsdt_index);
	/* Both FACS addresses are installed; which one is used is chosen
	 * when the subsystem is enabled. */
	if (acpi_gbl_FADT.facs) {
		index = ACPI_INVALID_TABLE_INDEX;
		acpi_tb_install_standard_table(acpi_gbl_FADT.facs, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false,
					       true, &index);
		acpi_gbl_facs_index = index;
	}
	if (acpi_gbl_FADT.Xfacs) {
		index = ACPI_INVALID_TABLE_INDEX;
		acpi_tb_install_standard_table(acpi_gbl_FADT.Xfacs, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false,
					       true, &index);
		acpi_gbl_xfacs_index = index;
	}
}

} // extern "C"
