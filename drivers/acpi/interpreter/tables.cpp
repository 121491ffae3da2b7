// The table manager: finds the root pointer, installs every table the root
// table names, and hands tables out by signature or index.
//
// Data model: one descriptor per known table in acpi_gbl_root_table_list,
// whose index is the table's identity. A descriptor is installed (address
// set, nothing mapped), validated while it has users (pointer set,
// validation_count the number of users; 0xffff pins it), verified once its
// checksum and the duplicate check passed, and loaded while its objects
// are in the namespace. Tables are mapped only while referenced.
//
// Locking: the list and every descriptor are guarded by the tables mutex;
// installing drops it around the table handler. The handler pointer is
// guarded by the events mutex. acpi_get_table_header reads without a lock.
#include <korvu/acpi.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* Until the ACPI interpreter: these two stand in for its global mutexes
 * (its tables and events mutexes). */
static DEFINE_MUTEX(acpi_tables_mutex);
static DEFINE_MUTEX(acpi_events_mutex);

/* Module names for the messages. */
static const char tbxfroot[] = "tbxfroot";
static const char tbutils[] = "tbutils";
static const char tbdata[] = "tbdata";
static const char tbinstal[] = "tbinstal";
static const char tbxface[] = "tbxface";

extern "C" {

// The array behind this list is either one handed to acpi_initialize_tables or a heap block from
// acpi_tb_resize_root_table_list; ACPI_ROOT_ORIGIN_ALLOCATED tells which, and only a heap block is
// ever freed. Slots from 0 up to current_table_count are taken, and max_table_count is the
// capacity.
struct acpi_table_list acpi_gbl_root_table_list;
u32 acpi_gbl_fadt_index = ACPI_INVALID_TABLE_INDEX;
u32 acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
u32 acpi_gbl_facs_index = ACPI_INVALID_TABLE_INDEX;
u32 acpi_gbl_xfacs_index = ACPI_INVALID_TABLE_INDEX;
struct acpi_table_header *acpi_gbl_DSDT;
// The length and checksum kept here are the reference that acpi_tb_check_dsdt_header compares the
// live DSDT with, and it rewrites both after reporting a difference.
struct acpi_table_header acpi_gbl_original_dsdt_header;
struct acpi_table_facs *acpi_gbl_FACS;
acpi_table_handler acpi_gbl_table_handler;
void *acpi_gbl_table_handler_context;
// While this is zero, temporary descriptors map just the header, and both the checksum and the
// duplicate search are skipped. acpi_reallocate_root_table turns it back on and catches up on the
// tables that were let through.
u8 acpi_gbl_enable_table_validation = 1;
u8 acpi_gbl_do_not_use_xsdt;
u8 acpi_gbl_disable_ssdt_table_install;
u8 acpi_gbl_copy_dsdt_locally;
u8 acpi_gbl_use32_bit_facs_addresses = 1;

// Signatures are four bytes with no terminator, so this compares a fixed width; name must have at
// least four readable bytes.
static bool sig_is(const void *sig, const char *name) { return !memcmp(sig, name, ACPI_NAMESEG_SIZE); }

// The flags byte also carries the verified and loaded bits, so the origin must be masked out
// before it is compared.
static u8 table_origin(const struct acpi_table_desc *desc) { return desc->flags & ACPI_TABLE_ORIGIN_MASK; }

/* ---- the root pointer ---- */

u32 acpi_tb_get_rsdp_length(const struct acpi_table_rsdp *rsdp)
{
	// A wrong signature gives length 0. Below revision 2 the structure has no length field to
	// trust, so the fixed size of the first part is returned instead.
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return 0;
	return rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH;
}

acpi_status acpi_tb_validate_rsdp(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return AE_BAD_SIGNATURE;
	// The bytes must sum to zero, so any nonzero result means damage. The first part has its own
	// checksum at every revision; from revision 2 a second sum over the extended structure must be
	// zero as well.
	if (acpi_ut_checksum((const u8 *)rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
		return AE_BAD_CHECKSUM;
	if (rsdp->revision >= 2 && acpi_ut_checksum((const u8 *)rsdp, ACPI_RSDP_XCHECKSUM_LENGTH))
		return AE_BAD_CHECKSUM;
	return AE_OK;
}

/* The root pointer sits on a 16-byte boundary. A candidate near the end of
 * the window is checked only if its revision-0 part fits; the extended
 * part of a revision-2 pointer must fit as well. */
u8 *acpi_tb_scan_memory_for_rsdp(u8 *start_address, u32 length)
{
	// With a 1024-byte window the 20-byte first part allows offsets up to 1004, so the last
	// candidate is at 992. A revision-2 pointer there would need 992 + 36 = 1028 bytes and is
	// passed over; one at 976 ends at 1012 and is checked.
	for (u32 off = 0; off + ACPI_RSDP_CHECKSUM_LENGTH <= length; off += 16) {
		const auto *rsdp = (const struct acpi_table_rsdp *)(start_address + off);

		if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
			continue;
		if (rsdp->revision >= 2 && off + ACPI_RSDP_XCHECKSUM_LENGTH > length)
			continue;
		if (acpi_tb_validate_rsdp(rsdp) == AE_OK)
			return start_address + off;
	}
	return nullptr;
}

#define ACPI_EBDA_PTR_LOCATION 0x40e
#define ACPI_EBDA_WINDOW_SIZE 1024
#define ACPI_HI_RSDP_WINDOW_BASE 0xe0000
// Base plus size is 0x100000, so this window ends exactly at 1 MiB.
#define ACPI_HI_RSDP_WINDOW_SIZE 0x20000

static void *map_or_report(acpi_physical_address addr, u32 length)
{
	void *p = acpi_os_map_memory(addr, length);

	// The message prints 32 address bits, which is enough because the callers map memory below 1
	// MiB only.
	if (!p)
		acpi_error(tbxfroot, __LINE__, "Could not map memory at 0x%8.8X for length %u", (u32)addr, length);
	return p;
}

// Looks first in the extended BIOS data area and then in the high BIOS window, stopping at the
// first pointer that validates. *rsdp_address is written only on success, and a mapping failure
// ends the search at once instead of moving on to the next window.
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address)
{
	u8 *mem, *hit;
	u32 start, size;

	mem = (u8 *)map_or_report(ACPI_EBDA_PTR_LOCATION, 2);
	if (!mem)
		return AE_NO_MEMORY;
	// The word is a real-mode segment stored low byte first. Bytes 0xC0 and 0x9F form 0x9FC0, and
	// shifting by four gives the physical address 0x9FC00.
	start = (u32)(mem[0] | mem[1] << 8) << 4;
	acpi_os_unmap_memory(mem, 2);

	/* The first KiB of the extended BIOS data area, when it is sane. */
	if (start > 0x400 && start < 0xa0000) {
		// The window must not run past 0xa0000: a start of 0x9FE00 leaves 0x200, so 512 bytes are
		// scanned instead of 1024.
		size = min_t(u32, ACPI_EBDA_WINDOW_SIZE, 0xa0000 - start);
		mem = (u8 *)map_or_report(start, size);
		if (!mem)
			return AE_NO_MEMORY;
		hit = acpi_tb_scan_memory_for_rsdp(mem, size);
		// After the unmap, hit and mem serve only for their difference, which is the offset added
		// to the physical start; neither may be dereferenced any more.
		acpi_os_unmap_memory(mem, size);
		if (hit) {
			*rsdp_address = start + (u32)(hit - mem);
			return AE_OK;
		}
	}

	mem = (u8 *)map_or_report(ACPI_HI_RSDP_WINDOW_BASE, ACPI_HI_RSDP_WINDOW_SIZE);
	if (!mem)
		return AE_NO_MEMORY;
	hit = acpi_tb_scan_memory_for_rsdp(mem, ACPI_HI_RSDP_WINDOW_SIZE);
	acpi_os_unmap_memory(mem, ACPI_HI_RSDP_WINDOW_SIZE);
	if (hit) {
		*rsdp_address = ACPI_HI_RSDP_WINDOW_BASE + (u32)(hit - mem);
		return AE_OK;
	}

	acpi_bios_error(tbxfroot, __LINE__, "A valid RSDP was not found");
	return AE_NOT_FOUND;
}

/* ---- header lines ---- */

/* A field's text with every non-printable character shown as "?"; a zero
 * byte ends it. */
static void printable_field(char *dst, const char *src, u32 size)
{
	u32 i;

	// The result has no terminator of its own when all size bytes are in use, so callers print it
	// with a precision such as %-6.6s. The bytes 'A', 0x01, 'B', 0 become "A?B" and the zero.
	for (i = 0; i < size && src[i]; i++)
		dst[i] = (src[i] >= 0x20 && src[i] < 0x7f) ? src[i] : '?';
	for (; i < size; i++)
		dst[i] = src[i];
}

// Prints one line per table in one of three layouts. The caller must have at least the header
// mapped, and for a root pointer the part of that structure that is read here.
void acpi_tb_print_table_header(acpi_physical_address address, const struct acpi_table_header *header)
{
	struct acpi_table_header h;
	u32 hi = (u32)(address >> 32), lo = (u32)address;

	// A FACS has the signature and length in common with other tables but not the revision and OEM
	// fields, so only the common part is printed.
	if (sig_is(header->signature, ACPI_SIG_FACS)) {
		acpi_info("%-4.4s 0x%8.8X%8.8X %06X", header->signature, hi, lo, header->length);
		return;
	}
	// This signature is eight bytes long, so the comparison runs on from the header's four-byte
	// signature into its length field.
	if (!memcmp(header->signature, ACPI_SIG_RSDP, 8)) {
		const auto *rsdp = (const struct acpi_table_rsdp *)header;
		char oem[ACPI_OEM_ID_SIZE];

		printable_field(oem, rsdp->oem_id, sizeof(oem));
		acpi_info("RSDP 0x%8.8X%8.8X %06X (v%.2d %-6.6s)", hi, lo,
			  rsdp->revision > 0 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision, oem);
		return;
	}
	// The text fields are cleaned in a local copy, because the table itself may be firmware memory
	// and must stay as it is for its checksum.
	memcpy(&h, header, sizeof(h));
	printable_field(h.signature, header->signature, sizeof(h.signature));
	printable_field(h.oem_id, header->oem_id, sizeof(h.oem_id));
	printable_field(h.oem_table_id, header->oem_table_id, sizeof(h.oem_table_id));
	printable_field(h.asl_compiler_id, header->asl_compiler_id, sizeof(h.asl_compiler_id));
	acpi_info("%-4.4s 0x%8.8X%8.8X %06X (v%.2d %-6.6s %-8.8s %08X %-4.4s %08X)", h.signature, hi, lo, h.length,
		  h.revision, h.oem_id, h.oem_table_id, h.oem_revision, h.asl_compiler_id, h.asl_compiler_revision);
}

/* ---- descriptors ---- */

void acpi_tb_init_table_descriptor(struct acpi_table_desc *table_desc, acpi_physical_address address, u8 flags,
				   struct acpi_table_header *table)
{
	// Clearing everything also resets validation_count and owner_id, so a slot that is initialized
	// again starts without users.
	memset(table_desc, 0, sizeof(*table_desc));
	table_desc->address = address;
	// The length comes from the table's own header, not from how much is mapped. A temporary
	// descriptor cut down to header size therefore still yields a slot with the full length.
	table_desc->length = table->length;
	table_desc->flags = flags;
	memcpy(table_desc->signature.ascii, table->signature, ACPI_NAMESEG_SIZE);
	/* Virtual tables are the memory they were given; physical ones are
	 * mapped on demand. */
	if (!(flags & ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL))
		table_desc->pointer = table;
}

// Gives access to a table without changing its descriptor. The length and flags are handed back so
// that acpi_tb_release_table can undo this without the descriptor. The outputs are left alone on
// failure, which acpi_tb_validate_table relies on.
acpi_status acpi_tb_acquire_table(struct acpi_table_desc *table_desc, struct acpi_table_header **table_ptr,
				  u32 *table_length, u8 *table_flags)
{
	struct acpi_table_header *table = nullptr;

	switch (table_origin(table_desc)) {
	case ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL:
		// Physical tables are mapped anew on every call, even if the descriptor already has a
		// pointer, so each successful acquire needs its own release.
		table = (struct acpi_table_header *)acpi_os_map_memory(table_desc->address, table_desc->length);
		break;
	case ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL:
	case ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL:
		table = table_desc->pointer;
		break;
	default:
		break;
	}
	if (!table)
		return AE_NO_MEMORY;
	*table_ptr = table;
	*table_length = table_desc->length;
	*table_flags = table_desc->flags;
	return AE_OK;
}

// Must get the same length and flags that the acquire returned. Only physical tables were mapped;
// for virtual ones there is nothing to undo.
void acpi_tb_release_table(struct acpi_table_header *table, u32 table_length, u8 table_flags)
{
	if ((table_flags & ACPI_TABLE_ORIGIN_MASK) == ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL)
		acpi_os_unmap_memory(table, table_length);
}

// Fills a descriptor, usually on the caller's stack, from an address or from memory already at
// hand. No mapping outlives the call: a physical table ends with a null pointer and is mapped in
// full later by the validate step.
acpi_status acpi_tb_acquire_temp_table(struct acpi_table_desc *table_desc, acpi_physical_address address,
				       u8 flags, struct acpi_table_header *table)
{
	switch (flags & ACPI_TABLE_ORIGIN_MASK) {
	case ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL:
		// With the header already readable, the caller spares us the short mapping below.
		if (table) {
			acpi_tb_init_table_descriptor(table_desc, address, flags, table);
			return AE_OK;
		}
		// The table's size is known only from its header, so that much is mapped first, just long
		// enough to fill the descriptor.
		table = (struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*table));
		if (!table)
			return AE_NO_MEMORY;
		acpi_tb_init_table_descriptor(table_desc, address, flags, table);
		acpi_os_unmap_memory(table, sizeof(*table));
		return AE_OK;
	case ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL:
	case ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL:
		if (!table)
			return AE_BAD_PARAMETER;
		acpi_tb_init_table_descriptor(table_desc, address, flags, table);
		return AE_OK;
	default:
		return AE_NO_MEMORY;
	}
}

// Makes the pointer usable and does nothing if it already is. The status of the acquire can be
// ignored because a failed one leaves the pointer null, and the pointer is what gets tested. No
// user is counted here; acpi_tb_get_table does that.
acpi_status acpi_tb_validate_table(struct acpi_table_desc *table_desc)
{
	if (!table_desc->pointer) {
		u32 length;
		u8 flags;

		acpi_tb_acquire_table(table_desc, &table_desc->pointer, &length, &flags);
	}
	return table_desc->pointer ? AE_OK : AE_NO_MEMORY;
}

void acpi_tb_invalidate_table(struct acpi_table_desc *table_desc)
{
	// A virtual table keeps its pointer, since that is the only way to reach its memory and it
	// could not be mapped again from the address.
	if (!table_desc->pointer || table_origin(table_desc) != ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL)
		return;
	acpi_tb_release_table(table_desc->pointer, table_desc->length, table_desc->flags);
	table_desc->pointer = nullptr;
}

/* With validation off only the header is looked at, so only the header is
 * mapped. */
acpi_status acpi_tb_validate_temp_table(struct acpi_table_desc *table_desc)
{
	// The shortened length is also the one later passed to the unmap, so the mapping and its
	// release agree.
	if (!table_desc->pointer && !acpi_gbl_enable_table_validation)
		table_desc->length = sizeof(struct acpi_table_header);
	return acpi_tb_validate_table(table_desc);
}

void acpi_tb_release_temp_table(struct acpi_table_desc *table_desc)
{
	acpi_tb_invalidate_table(table_desc);
}

/* Byte-identical to a verified table already in the list: that table's
 * index, with AE_CTRL_TERMINATE when it may be reused. */
static acpi_status check_duplication(struct acpi_table_desc *table_desc, u32 *table_index)
{
	for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
		struct acpi_table_desc *other = &acpi_gbl_root_table_list.tables[i];
		struct acpi_table_header *table;
		u32 length;
		u8 flags;
		bool same;

		// Equal lengths are required before the contents are compared, which keeps the comparison
		// below within both mappings. Unverified entries are skipped, so a listed table that is
		// being verified late does not match itself.
		if (!(other->flags & ACPI_TABLE_IS_VERIFIED) || other->length != table_desc->length)
			continue;
		if (ACPI_FAILURE(acpi_tb_acquire_table(other, &table, &length, &flags)))
			continue;
		same = !memcmp(table, table_desc->pointer, length);
		// Released before the result is looked at, so that every way out of the loop leaves the
		// other table as it was found.
		acpi_tb_release_table(table, length, flags);
		if (!same)
			continue;

		// A loaded twin is an error, because its objects are already in the namespace. An unloaded
		// one can stand in for the new table, so its index is handed back.
		if (other->flags & ACPI_TABLE_IS_LOADED) {
			acpi_exception(tbdata, __LINE__, AE_ALREADY_EXISTS, "%4.4s 0x%8.8X%8.8X Table is already loaded",
				       table_desc->signature.ascii, (u32)(table_desc->address >> 32),
				       (u32)table_desc->address);
			return AE_ALREADY_EXISTS;
		}
		*table_index = i;
		// ACPI_FAILURE is true for this code too, so acpi_tb_install_standard_table has to test
		// for it by name before treating the result as an error.
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

// Maps the table, then checks in turn the signature if one is given, the checksum, and duplicates
// if table_index is given. On success the table stays mapped for the caller to use and release; on
// failure a physical table is unmapped again. *table_index is written only when a reusable twin is
// found.
acpi_status acpi_tb_verify_temp_table(struct acpi_table_desc *table_desc, const char *signature, u32 *table_index)
{
	acpi_status status;

	if (ACPI_FAILURE(acpi_tb_validate_temp_table(table_desc)))
		return AE_NO_MEMORY;

	if (signature && !sig_is(table_desc->signature.ascii, signature)) {
		acpi_bios_error(tbdata, __LINE__, "Invalid signature 0x%X for ACPI table, expected [%s]",
				table_desc->signature.integer, signature);
		status = AE_BAD_SIGNATURE;
		goto invalidate;
	}

	// With validation off the table passes without the verified flag, and that missing flag is how
	// acpi_reallocate_root_table later finds it.
	if (acpi_gbl_enable_table_validation) {
		status = acpi_ut_verify_checksum(table_desc->pointer, table_desc->length);
		if (ACPI_FAILURE(status)) {
			acpi_exception(tbdata, __LINE__, AE_NO_MEMORY, "%4.4s 0x%8.8X%8.8X Attempted table install failed",
				       acpi_ut_valid_nameseg(table_desc->signature.ascii) ? table_desc->signature.ascii
											   : "????",
				       (u32)(table_desc->address >> 32), (u32)table_desc->address);
			goto invalidate;
		}
		if (table_index) {
			status = check_duplication(table_desc, table_index);
			if (status != AE_OK)
				goto invalidate;
		}
		table_desc->flags |= ACPI_TABLE_IS_VERIFIED;
	}
	return AE_OK;

// Also reached for a reusable duplicate, where the new mapping is no longer needed.
invalidate:
	acpi_tb_invalidate_table(table_desc);
	return status;
}

/* ---- the list ---- */

acpi_status acpi_tb_resize_root_table_list(void)
{
	// Replaces the array by a larger heap block. Descriptor pointers taken before the call are
	// stale afterwards, and indexes change if an uninstalled slot lay before them.
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	struct acpi_table_desc *tables;
	u32 base, count = 0;

	if (!(list->flags & ACPI_ROOT_ALLOW_RESIZE)) {
		acpi_error(tbdata, __LINE__, "Resize of Root Table Array is not allowed");
		return AE_SUPPORT;
	}

	// For a heap array the whole capacity is the base; for a caller's array only the used part is.
	// An array of 128 slots with 20 in use thus moves to a block of 20 plus the increment.
	base = (list->flags & ACPI_ROOT_ORIGIN_ALLOCATED) ? list->max_table_count : list->current_table_count;
	// The zeroed allocation matters: a zero address is what marks a slot as not installed. With
	// interrupts disabled the allocation must not sleep.
	tables = (struct acpi_table_desc *)kcalloc(base + ACPI_ROOT_TABLE_SIZE_INCREMENT, sizeof(*tables),
						   irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
	if (!tables) {
		acpi_error(tbdata, __LINE__, "Could not allocate new root table array");
		return AE_NO_MEMORY;
	}

	/* Uninstalled slots are dropped: later tables move down. */
	if (list->tables) {
		for (u32 i = 0; i < base; i++)
			if (list->tables[i].address)
				tables[count++] = list->tables[i];
		// An array supplied by the caller is not ours to free and is simply left behind.
		if (list->flags & ACPI_ROOT_ORIGIN_ALLOCATED)
			kfree(list->tables);
	}
	list->tables = tables;
	list->current_table_count = count;
	list->max_table_count = base + ACPI_ROOT_TABLE_SIZE_INCREMENT;
	list->flags |= ACPI_ROOT_ORIGIN_ALLOCATED;
	return AE_OK;
}

// Claims the next slot, growing the list when it is full. The count goes up before the slot is
// filled in, so the caller must initialize the descriptor before it lets go of the tables mutex.
// Either output may be null.
acpi_status acpi_tb_get_next_table_descriptor(u32 *table_index, struct acpi_table_desc **table_desc)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	u32 i;

	if (list->current_table_count >= list->max_table_count) {
		acpi_status status = acpi_tb_resize_root_table_list();

		if (ACPI_FAILURE(status))
			return status;
	}
	i = list->current_table_count++;
	if (table_index)
		*table_index = i;
	if (table_desc)
		*table_desc = &list->tables[i];
	return AE_OK;
}

// Gives up the table's memory but keeps the slot, so the indexes of other tables hold until the
// next resize drops it. The user count is not consulted. A second call returns at once because the
// address is already zero.
void acpi_tb_uninstall_table(struct acpi_table_desc *table_desc)
{
	if (!table_desc->address)
		return;
	acpi_tb_invalidate_table(table_desc);
	// Internal virtual tables are heap memory owned by the list. External virtual ones belong to
	// whoever supplied them and are not freed.
	if (table_origin(table_desc) == ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL) {
		kfree(table_desc->pointer);
		table_desc->pointer = nullptr;
	}
	table_desc->address = 0;
}

void acpi_tb_notify_table(u32 event, void *table)
{
	if (acpi_gbl_table_handler)
		acpi_gbl_table_handler(event, table, acpi_gbl_table_handler_context);
}

/* ---- installation ---- */

void acpi_tb_override_table(struct acpi_table_desc *old_table_desc)
{
	struct acpi_table_header *table = nullptr;
	struct acpi_table_desc new_table_desc;
	acpi_physical_address address = 0;
	u32 length = 0;
	const char *kind;
	acpi_status status;

	// A replacement already in memory is asked for first, and a physical one only if there is
	// none. The old table must be mapped, because both hooks are given its pointer. If neither
	// offers a table, the old descriptor stays untouched.
	status = acpi_os_table_override(old_table_desc->pointer, &table);
	if (ACPI_SUCCESS(status) && table) {
		if (ACPI_FAILURE(acpi_tb_acquire_temp_table(&new_table_desc, (acpi_physical_address)(uintptr_t)table,
							    ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, table)))
			return;
		kind = "Logical";
	} else {
		status = acpi_os_physical_table_override(old_table_desc->pointer, &address, &length);
		// The reported length only has to be nonzero; the size actually used is read from the new
		// table's header.
		if (ACPI_FAILURE(status) || !address || !length)
			return;
		if (ACPI_FAILURE(acpi_tb_acquire_temp_table(&new_table_desc, address,
							    ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr)))
			return;
		kind = "Physical";
	}

	// Null arguments mean that any signature is accepted and duplicates are not searched for.
	if (ACPI_FAILURE(acpi_tb_verify_temp_table(&new_table_desc, nullptr, nullptr)))
		goto release;

	acpi_info("%4.4s 0x%8.8X%8.8X %s table override, new table: 0x%8.8X%8.8X",
		  old_table_desc->signature.ascii, (u32)(old_table_desc->address >> 32), (u32)old_table_desc->address,
		  kind, (u32)(new_table_desc.address >> 32), (u32)new_table_desc.address);

	// The old table is let go before its descriptor is overwritten, since the address and pointer
	// needed for that would be lost. The new descriptor must still be mapped here, because its
	// header is read again.
	acpi_tb_uninstall_table(old_table_desc);
	acpi_tb_init_table_descriptor(old_table_desc, new_table_desc.address, new_table_desc.flags,
				      new_table_desc.pointer);
	// For a physical replacement the line above left the pointer null, and the temporary mapping
	// goes away below, so the old descriptor needs a mapping of its own for the caller to continue
	// with.
	acpi_tb_validate_temp_table(old_table_desc);
release:
	acpi_tb_release_temp_table(&new_table_desc);
}

/* Caller holds the tables mutex. */
void acpi_tb_install_table_with_override(struct acpi_table_desc *new_table_desc, u8 override, u32 *table_index)
{
	struct acpi_table_desc *slot;
	u32 i;

	/* A full list that cannot grow: the table is not installed. */
	*table_index = ACPI_INVALID_TABLE_INDEX;
	if (ACPI_FAILURE(acpi_tb_get_next_table_descriptor(&i, &slot)))
		return;
	if (override)
		acpi_tb_override_table(new_table_desc);
	// A physical table enters its slot unmapped; the caller's temporary descriptor keeps the
	// mapping used for the header line and the revision below.
	acpi_tb_init_table_descriptor(slot, new_table_desc->address, new_table_desc->flags,
				      new_table_desc->pointer);
	acpi_tb_print_table_header(new_table_desc->address, new_table_desc->pointer);
	*table_index = i;
	// The index must be stored before this test: when a caller passes the address of
	// acpi_gbl_dsdt_index as table_index, the comparison then succeeds for the table just
	// installed. The DSDT's revision selects the integer width.
	if (i == acpi_gbl_dsdt_index)
		acpi_ut_set_integer_width(new_table_desc->pointer->revision);
}

// Takes a table from address to list slot: read the header into a temporary descriptor, verify it,
// offer it for override, store it, then tell the handler. An internal virtual table that
// duplicates an unloaded one is freed here; after other failures its buffer is still the caller's.
acpi_status acpi_tb_install_standard_table(acpi_physical_address address, u8 flags,
					   struct acpi_table_header *table, u8 reload, u8 override,
					   u32 *table_index)
{
	struct acpi_table_desc new_table_desc;
	acpi_status status;

	status = acpi_tb_acquire_temp_table(&new_table_desc, address, flags, table);
	if (ACPI_FAILURE(status)) {
		acpi_error(tbinstal, __LINE__, "Could not acquire table length at %8.8X%8.8X", (u32)(address >> 32),
			   (u32)address);
		return status;
	}

	// A reload gets past this switch, so an SSDT can still be brought back when the caller asks
	// for exactly that.
	if (!reload && acpi_gbl_disable_ssdt_table_install && sig_is(new_table_desc.signature.ascii, ACPI_SIG_SSDT)) {
		acpi_info("Ignoring installation of %4.4s at %8.8X%8.8X", new_table_desc.signature.ascii,
			  (u32)(address >> 32), (u32)address);
		goto release;
	}

	// The duplicate search and the claiming of a slot share one critical section; otherwise two
	// identical tables could both pass the search and both be installed.
	mutex_lock(&acpi_tables_mutex);
	status = acpi_tb_verify_temp_table(&new_table_desc, nullptr, table_index);
	if (ACPI_FAILURE(status)) {
		if (status == AE_CTRL_TERMINATE) {
			/* An identical unloaded table: its old slot is reused. */
			acpi_tb_uninstall_table(&new_table_desc);
			mutex_unlock(&acpi_tables_mutex);
			return AE_OK;
		}
		mutex_unlock(&acpi_tables_mutex);
		goto release;
	}
	acpi_tb_install_table_with_override(&new_table_desc, override, table_index);
	mutex_unlock(&acpi_tables_mutex);

	// The mutex is already dropped, so the handler may call functions that take it. The temporary
	// mapping is still in place, but for a physical table the pointer ends with the release below,
	// so the handler must not keep it.
	acpi_tb_notify_table(ACPI_TABLE_EVENT_INSTALL, new_table_desc.pointer);
release:
	acpi_tb_release_temp_table(&new_table_desc);
	return status;
}

/* ---- the root table ---- */

acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address)
{
	// Goes from the root pointer to the root table and installs each table listed there. Every
	// mapping is undone before returning, and the root table itself gets no slot in the list.
	const struct acpi_table_rsdp *rsdp;
	const struct acpi_table_header *header;
	acpi_physical_address address;
	u32 table_entry_size, length, table_count;
	const u8 *entry;

	rsdp = (const struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_address, sizeof(*rsdp));
	if (!rsdp)
		return AE_NO_MEMORY;
	acpi_tb_print_table_header(rsdp_address, (const struct acpi_table_header *)rsdp);

	// The 64-bit table is preferred when the revision has it, its address is set and it is not
	// switched off. The choice also fixes the entry size, on which all the arithmetic below
	// depends.
	if (rsdp->revision > 1 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt) {
		address = rsdp->xsdt_physical_address;
		table_entry_size = 8;
	} else {
		address = rsdp->rsdt_physical_address;
		table_entry_size = 4;
	}
	acpi_os_unmap_memory((void *)rsdp, sizeof(*rsdp));

	// Mapped twice: first the header to learn the length, then the whole table. The length is
	// checked in between, so nothing is sized by a value too small for a header.
	header = (const struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*header));
	if (!header)
		return AE_NO_MEMORY;
	acpi_tb_print_table_header(address, header);
	length = header->length;
	acpi_os_unmap_memory((void *)header, sizeof(*header));

	// At least one entry is required: 36 + 4 = 40 bytes for an RSDT, 36 + 8 = 44 for an XSDT.
	if (length < sizeof(struct acpi_table_header) + table_entry_size) {
		acpi_bios_error(tbutils, __LINE__, "Invalid table length 0x%X in RSDT/XSDT", length);
		return AE_INVALID_TABLE_LENGTH;
	}

	header = (const struct acpi_table_header *)acpi_os_map_memory(address, length);
	if (!header)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ut_verify_checksum(header, length);
	if (ACPI_FAILURE(status)) {
		acpi_os_unmap_memory((void *)header, length);
		return status;
	}

	// A length of 100 leaves 64 bytes after the header, that is 16 RSDT entries or 8 XSDT entries.
	// Bytes that do not fill a whole entry are ignored.
	table_count = (length - sizeof(struct acpi_table_header)) / table_entry_size;
	entry = (const u8 *)header + sizeof(struct acpi_table_header);
	for (u32 i = 0; i < table_count; i++, entry += table_entry_size) {
		acpi_physical_address table_address;
		u32 table_index;

		if (table_entry_size == 8) {
			u64 a;

			// The entries begin at offset 36, so 64-bit ones are not naturally aligned; copying
			// avoids an unaligned load.
			memcpy(&a, entry, sizeof(a));
			table_address = a;
		} else {
			u32 a;

			memcpy(&a, entry, sizeof(a));
			table_address = a;
		}
		if (!table_address)
			continue;

		// One table that cannot be installed does not stop the others; the status is used only to
		// decide whether to look for a FADT.
		status = acpi_tb_install_standard_table(table_address, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr,
							false, true, &table_index);
		if (ACPI_SUCCESS(status) && table_index < acpi_gbl_root_table_list.current_table_count &&
		    sig_is(acpi_gbl_root_table_list.tables[table_index].signature.ascii, ACPI_SIG_FADT)) {
			// The index is stored first, so that it is already in place while the FADT is parsed.
			acpi_gbl_fadt_index = table_index;
			acpi_tb_parse_fadt();
		}
	}
	acpi_os_unmap_memory((void *)header, length);
	return AE_OK;
}

/* ---- start-up ---- */

acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8 allow_resize)
{
	// Sets up an empty list and fills it from the firmware's root table. A caller's array must
	// outlive its use as the list, since it is used in place and not copied until a resize.
	acpi_physical_address rsdp_address;

	if (initial_table_array) {
		memset(initial_table_array, 0, (size_t)initial_table_count * sizeof(*initial_table_array));
		acpi_gbl_root_table_list.tables = initial_table_array;
		acpi_gbl_root_table_list.current_table_count = 0;
		acpi_gbl_root_table_list.max_table_count = initial_table_count;
		// Without the resize flag a full array turns further tables away until
		// acpi_reallocate_root_table permits growth.
		acpi_gbl_root_table_list.flags = allow_resize ? ACPI_ROOT_ALLOW_RESIZE : 0;
	} else {
		acpi_status status = acpi_allocate_root_table(initial_table_count);

		if (ACPI_FAILURE(status))
			return status;
	}

	rsdp_address = acpi_os_get_root_pointer();
	if (!rsdp_address)
		return AE_NOT_FOUND;
	return acpi_tb_parse_root_table(rsdp_address);
}

acpi_status acpi_allocate_root_table(u32 initial_table_count)
{
	acpi_gbl_root_table_list.max_table_count = initial_table_count;
	// Must be set before the call below, which refuses to run without it. The allocated flag stays
	// clear, so no earlier array is freed.
	acpi_gbl_root_table_list.flags = ACPI_ROOT_ALLOW_RESIZE;
	return acpi_tb_resize_root_table_list();
}

acpi_status acpi_reallocate_root_table(void)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	acpi_status status;

	// A heap list whose tables were verified on installation leaves nothing to move and nothing to
	// catch up on.
	if ((list->flags & ACPI_ROOT_ORIGIN_ALLOCATED) && acpi_gbl_enable_table_validation)
		return AE_SUPPORT;

	mutex_lock(&acpi_tables_mutex);
	/* Boot code must have put back every table it took. */
	for (u32 i = 0; i < list->current_table_count; i++)
		if (list->tables[i].pointer)
			acpi_error(tbxface, __LINE__, "Table [%4.4s] is not invalidated during early boot stage",
				   list->tables[i].signature.ascii);

	/* What was skipped while validation was off is verified now; a
	 * table that fails goes. */
	if (!acpi_gbl_enable_table_validation) {
		// Switched on before the loop, because acpi_tb_verify_temp_table reads this flag and would
		// otherwise map just the headers and check nothing.
		acpi_gbl_enable_table_validation = 1;
		for (u32 i = 0; i < list->current_table_count; i++) {
			struct acpi_table_desc *desc = &list->tables[i];
			u32 j;

			if (desc->flags & ACPI_TABLE_IS_VERIFIED)
				continue;
			// The value of j is not used; passing its address is what turns the duplicate search
			// on. A twin of an already verified table therefore counts as a failure and is
			// uninstalled too.
			if (ACPI_FAILURE(acpi_tb_verify_temp_table(desc, nullptr, &j)))
				acpi_tb_uninstall_table(desc);
		}
	}

	// Allows growth even if the boot array was set up as fixed. The resize also squeezes out the
	// slots uninstalled above.
	list->flags |= ACPI_ROOT_ALLOW_RESIZE;
	status = acpi_tb_resize_root_table_list();
	list->flags |= ACPI_ROOT_ORIGIN_ALLOCATED;
	mutex_unlock(&acpi_tables_mutex);
	return status;
}

acpi_status acpi_tb_initialize_facs(void)
{
	struct acpi_table_header *facs = nullptr;

	// The address from Xfacs is taken if it is the only one or if 32-bit addresses are not
	// preferred. With both set and the preference at its default of 1, the 32-bit FACS is used.
	// The lookup status can be ignored, since facs stays null on failure, and a successful lookup
	// holds a reference for as long as the global is used.
	if (acpi_gbl_FADT.Xfacs && (!acpi_gbl_FADT.facs || !acpi_gbl_use32_bit_facs_addresses))
		acpi_get_table_by_index(acpi_gbl_xfacs_index, &facs);
	else if (acpi_gbl_FADT.facs)
		acpi_get_table_by_index(acpi_gbl_facs_index, &facs);
	/* No FACS is no error. */
	acpi_gbl_FACS = (struct acpi_table_facs *)facs;
	return AE_OK;
}

/* ---- references ---- */

acpi_status acpi_tb_get_table(struct acpi_table_desc *table_desc, struct acpi_table_header **out_table)
{
	// Only the first user causes a mapping; later ones share the pointer and just raise the count.
	// Each successful call needs a matching acpi_tb_put_table, and the tables mutex must be held
	// so that count and pointer change together.
	if (table_desc->validation_count == 0) {
		acpi_status status = acpi_tb_validate_table(table_desc);

		if (ACPI_FAILURE(status))
			return status;
	}
	// The count stops at the maximum. Going from 0xfffe to 0xffff prints the warning once, and
	// from then on the table is pinned: further gets succeed without counting.
	if (table_desc->validation_count < ACPI_MAX_TABLE_VALIDATIONS) {
		table_desc->validation_count++;
		if (table_desc->validation_count >= ACPI_MAX_TABLE_VALIDATIONS)
			acpi_warning(tbutils, __LINE__, "Table %p, Validation count overflows\n", table_desc);
	}
	*out_table = table_desc->pointer;
	return AE_OK;
}

void acpi_tb_put_table(struct acpi_table_desc *table_desc)
{
	// Once pinned, the true number of users is unknown, so the mapping is kept rather than pulled
	// away from one of them.
	if (table_desc->validation_count >= ACPI_MAX_TABLE_VALIDATIONS)
		return;
	// A put without a get pins the table as well, which keeps the mapping for any holder the count
	// has missed.
	if (table_desc->validation_count == 0) {
		table_desc->validation_count = ACPI_MAX_TABLE_VALIDATIONS;
		acpi_warning(tbutils, __LINE__, "Table %p, Validation count underflows\n", table_desc);
		return;
	}
	// The last put unmaps a physical table, so pointers obtained from earlier gets are invalid
	// from here on.
	if (--table_desc->validation_count == 0)
		acpi_tb_invalidate_table(table_desc);
}

// Finds the n-th table with a signature, counting from 1, with 0 treated as 1. On success the
// caller holds a reference and gives it back with acpi_put_table; in the other cases that get past
// the argument check, *out_table is null.
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	acpi_status status = AE_NOT_FOUND;
	u32 seen = 0;

	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	if (!instance)
		instance = 1;

	mutex_lock(&acpi_tables_mutex);
	for (u32 i = 0; i < list->current_table_count; i++) {
		// The counter moves only on a signature match, because || stops at the first true operand.
		// For instance 2, the first match makes seen 1 and is skipped, the second makes it 2 and
		// is taken.
		if (!sig_is(list->tables[i].signature.ascii, signature) || ++seen < instance)
			continue;
		status = acpi_tb_get_table(&list->tables[i], out_table);
		break;
	}
	mutex_unlock(&acpi_tables_mutex);
	return status;
}

// Same reference rules as acpi_get_table. The bound is tested under the mutex, since the count and
// the array can change with an installation.
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
	acpi_status status;

	if (!out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	mutex_lock(&acpi_tables_mutex);
	if (table_index >= acpi_gbl_root_table_list.current_table_count)
		status = AE_BAD_PARAMETER;
	else
		status = acpi_tb_get_table(&acpi_gbl_root_table_list.tables[table_index], out_table);
	mutex_unlock(&acpi_tables_mutex);
	return status;
}

// Finds the descriptor by comparing pointers, so it must be given exactly the address the get
// returned. A null or unlisted pointer is ignored.
void acpi_put_table(struct acpi_table_header *table)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (!table)
		return;
	mutex_lock(&acpi_tables_mutex);
	for (u32 i = 0; i < list->current_table_count; i++) {
		if (list->tables[i].pointer == table) {
			acpi_tb_put_table(&list->tables[i]);
			break;
		}
	}
	mutex_unlock(&acpi_tables_mutex);
}

// Copies the header out, so no reference is taken and nothing has to be put back. Instances count
// as in acpi_get_table.
acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out_table_header)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	u32 seen = 0;

	if (!signature || !out_table_header)
		return AE_BAD_PARAMETER;
	if (!instance)
		instance = 1;

	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *desc = &list->tables[i];

		if (!sig_is(desc->signature.ascii, signature) || ++seen < instance)
			continue;
		// A table that is already mapped is read through its pointer; otherwise just the header is
		// mapped for the time of the copy.
		if (desc->pointer) {
			memcpy(out_table_header, desc->pointer, sizeof(*out_table_header));
			return AE_OK;
		}
		if (table_origin(desc) != ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL)
			return AE_NOT_FOUND;
		auto *header = (struct acpi_table_header *)acpi_os_map_memory(desc->address, sizeof(struct acpi_table_header));
		if (!header)
			return AE_NO_MEMORY;
		memcpy(out_table_header, header, sizeof(*out_table_header));
		acpi_os_unmap_memory(header, sizeof(*header));
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

/* An ID filled with zero bytes to its full width; empty matches anything. */
static bool oem_field_matches(const char *want, const char *have, u32 size)
{
	// Sized for the table ID, the wider of the two fields. With size 6, "ABC" becomes 'A', 'B',
	// 'C' and three zeros, so it does not match a field padded with spaces.
	char padded[ACPI_OEM_TABLE_ID_SIZE] = {};

	if (!want[0])
		return true;
	memcpy(padded, want, strnlen(want, size));
	return !memcmp(padded, have, size);
}

// Looks a table up by signature and both OEM fields and returns its index without taking a
// reference. The ID strings must not be null; an empty one leaves that field out of the
// comparison.
acpi_status acpi_tb_find_table(const char *signature, const char *oem_id, const char *oem_table_id,
			       u32 *table_index)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	acpi_status status = AE_NOT_FOUND;

	if (!acpi_ut_valid_nameseg(signature))
		return AE_BAD_SIGNATURE;
	// A string that fills the field exactly is accepted, since the fields need no terminator.
	if (strlen(oem_id) > ACPI_OEM_ID_SIZE || strlen(oem_table_id) > ACPI_OEM_TABLE_ID_SIZE)
		return AE_AML_STRING_LIMIT;

	mutex_lock(&acpi_tables_mutex);
	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *desc = &list->tables[i];
		const struct acpi_table_header *h;

		if (!sig_is(desc->signature.ascii, signature))
			continue;
		// The OEM fields are not kept in the descriptor, so the table has to be mapped to compare
		// them. If that fails, the search ends with that error instead of going on to later
		// tables.
		if (!desc->pointer) {
			status = acpi_tb_validate_table(desc);
			if (ACPI_FAILURE(status))
				break;
			// The validation left AE_OK in status, which would report success if no table matched.
			status = AE_NOT_FOUND;
		}
		h = desc->pointer;
		if (oem_field_matches(oem_id, h->oem_id, ACPI_OEM_ID_SIZE) &&
		    oem_field_matches(oem_table_id, h->oem_table_id, ACPI_OEM_TABLE_ID_SIZE)) {
			*table_index = i;
			status = AE_OK;
			break;
		}
	}
	mutex_unlock(&acpi_tables_mutex);
	return status;
}

/* ---- per-index state ---- */

u8 acpi_tb_is_table_loaded(u32 table_index)
{
	// An index beyond the list reads as not loaded.
	u8 loaded = false;

	mutex_lock(&acpi_tables_mutex);
	if (table_index < acpi_gbl_root_table_list.current_table_count)
		loaded = !!(acpi_gbl_root_table_list.tables[table_index].flags & ACPI_TABLE_IS_LOADED);
	mutex_unlock(&acpi_tables_mutex);
	return loaded;
}

void acpi_tb_set_table_loaded_flag(u32 table_index, u8 is_loaded)
{
	mutex_lock(&acpi_tables_mutex);
	// An index beyond the list is ignored without any report to the caller.
	if (table_index < acpi_gbl_root_table_list.current_table_count) {
		struct acpi_table_desc *desc = &acpi_gbl_root_table_list.tables[table_index];

		if (is_loaded)
			desc->flags |= ACPI_TABLE_IS_LOADED;
		else
			desc->flags &= ~ACPI_TABLE_IS_LOADED;
	}
	mutex_unlock(&acpi_tables_mutex);
}

// *owner_id is written only for an index within the list, so the status must be checked before it
// is used.
acpi_status acpi_tb_get_owner_id(u32 table_index, u16 *owner_id)
{
	acpi_status status = AE_BAD_PARAMETER;

	mutex_lock(&acpi_tables_mutex);
	if (table_index < acpi_gbl_root_table_list.current_table_count) {
		*owner_id = acpi_gbl_root_table_list.tables[table_index].owner_id;
		status = AE_OK;
	}
	mutex_unlock(&acpi_tables_mutex);
	return status;
}

/* ---- the DSDT ---- */

static const char tbutils_dsdt[] = "tbutils";

struct acpi_table_header *acpi_tb_copy_dsdt(u32 table_index)
{
	// Moves the DSDT into heap memory while it keeps its slot and index. The index must be valid
	// and the table mapped, as neither is tested. On allocation failure null is returned and the
	// original stays in use.
	struct acpi_table_desc *desc = &acpi_gbl_root_table_list.tables[table_index];
	struct acpi_table_header *copy;

	copy = (struct acpi_table_header *)kmalloc(desc->length, GFP_KERNEL);
	if (!copy) {
		acpi_error(tbutils_dsdt, __LINE__, "Could not copy DSDT of length 0x%X", desc->length);
		return nullptr;
	}
	memcpy(copy, desc->pointer, desc->length);
	// Comes after the copy, because it unmaps the source. It also frees the old memory if that was
	// an internal virtual table.
	acpi_tb_uninstall_table(desc);
	// The internal virtual origin makes the list the owner of the copy, so a later uninstall frees
	// it. The flags are replaced and the count is cleared, so references and the loaded state do
	// not carry over.
	acpi_tb_init_table_descriptor(desc, (acpi_physical_address)(uintptr_t)copy,
				      ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL, copy);
	acpi_info("Forced DSDT copy: length 0x%05X copied locally, original unmapped", copy->length);
	return copy;
}

// Compares just the length and checksum fields with the saved ones, without summing the table.
// acpi_gbl_DSDT must be set before this is called.
void acpi_tb_check_dsdt_header(void)
{
	if (acpi_gbl_original_dsdt_header.length == acpi_gbl_DSDT->length &&
	    acpi_gbl_original_dsdt_header.checksum == acpi_gbl_DSDT->checksum)
		return;

	acpi_bios_error(tbutils_dsdt, __LINE__, "The DSDT has been corrupted or replaced - old, new headers below");
	acpi_tb_print_table_header(0, &acpi_gbl_original_dsdt_header);
	acpi_tb_print_table_header(0, acpi_gbl_DSDT);
	acpi_error(tbutils_dsdt, __LINE__,
		   "Please send DMI info to the maintainers' mailing list; if the system misbehaves, try booting with \"acpi=copy_dsdt\"");
	/* Reported once per change. */
	acpi_gbl_original_dsdt_header.length = acpi_gbl_DSDT->length;
	acpi_gbl_original_dsdt_header.checksum = acpi_gbl_DSDT->checksum;
}

/* ---- the table handler and the end ---- */

acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context)
{
	acpi_status status = AE_OK;

	if (!handler)
		return AE_BAD_PARAMETER;
	mutex_lock(&acpi_events_mutex);
	// There is room for one handler; a second is refused until the first is removed. The context
	// is stored in the same critical section so that it belongs to that handler.
	if (acpi_gbl_table_handler) {
		status = AE_ALREADY_EXISTS;
	} else {
		acpi_gbl_table_handler = handler;
		acpi_gbl_table_handler_context = context;
	}
	mutex_unlock(&acpi_events_mutex);
	return status;
}

acpi_status acpi_remove_table_handler(acpi_table_handler handler)
{
	acpi_status status = AE_OK;

	mutex_lock(&acpi_events_mutex);
	// Only the handler that is installed can be removed, so one user cannot take out another's by
	// mistake.
	if (!handler || handler != acpi_gbl_table_handler)
		status = AE_BAD_PARAMETER;
	else
		acpi_gbl_table_handler = nullptr;
	mutex_unlock(&acpi_events_mutex);
	return status;
}

// Takes the list down. Tables are uninstalled whatever their user count, so no pointer to a
// physical or internal table may be used afterwards.
void acpi_tb_terminate(void)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	mutex_lock(&acpi_tables_mutex);
	for (u32 i = 0; i < list->current_table_count; i++)
		acpi_tb_uninstall_table(&list->tables[i]);
	// Freed after the loop, since the descriptors being uninstalled live in this array. A caller's
	// array is only let go.
	if (list->flags & ACPI_ROOT_ORIGIN_ALLOCATED)
		kfree(list->tables);
	list->tables = nullptr;
	list->flags = 0;
	// With the count at zero, lookups find nothing and a late acpi_put_table is harmless to the
	// list. The cleared flags also forbid growth until the list is set up again.
	list->current_table_count = 0;
	list->max_table_count = 0;
	mutex_unlock(&acpi_tables_mutex);
}

} // extern "C"
