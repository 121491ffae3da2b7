// Predefined names: the table of every name whose arguments and result
// the firmware interface fixes, and the check of each evaluation's result
// against it. A result of the wrong type or layout is repaired where that
// is safe (predefined_repair.cpp); what cannot be repaired is reported once
// per object and still returned as it is.
#include "internal.h"

#include <korvu/string.h>

namespace {

// Packs the argument rules of one name into 16 bits: the count in bits 0 to 2, then a three-bit
// type code for each of the first four arguments, from bit 3 upwards. Four arguments with type
// codes 3, 1, 1, 3 give 4 + 24 + 64 + 512 + 12288 = 0x325C. Codes left out stay 0, which the
// argument checks take as any type.
constexpr u16 args_word(u16 count, u16 t1 = 0, u16 t2 = 0, u16 t3 = 0, u16 t4 = 0)
{
	// The count and each type code must fit three bits, since a larger one would spill into its
	// neighbour's field. The fields end at bit 14. acpi_required_arg_count and
	// acpi_required_arg_type undo this packing, so the shifts must change in all three places
	// together.
	return (u16)(count | t1 << 3 | t2 << 6 | t3 << 9 | t4 << 12);
}

#define ARGS0() args_word(0)
#define ARGS1(a) args_word(1, a)
#define ARGS2(a, b) args_word(2, a, b)
#define ARGS3(a, b, c) args_word(3, a, b, c)
#define ARGS4(a, b, c, d) args_word(4, a, b, c, d)
// For names with more arguments than there are type fields: _SBW gives a count of 5 and four
// types, so its fifth argument is counted but its type goes unchecked.
#define ARGS_N(n, a, b, c, d) args_word(n, a, b, c, d)
// ORed into the argument word of a name that may take more arguments than its count, such as _DSM.
// It silences the messages about excess arguments; too few are still reported.
#define ARG_MIN ACPI_ARG_COUNT_IS_MINIMUM
// Copies exactly four characters and no terminator, so a shorter name has to be padded with
// underscores, as "_EC_" and "_ON_" are. btypes is the mask of the result types allowed; 0 means
// that no result is expected.
#define NAME(n, args, btypes) {.info = {{n[0], n[1], n[2], n[3]}, (u16)(args), (u8)(btypes)}}
// The layout row of a package: c1 elements of type mask t1, followed by c2 elements of type mask
// t2. For the list kinds these describe each sub-package, not the outer package. The variable kind
// applies t1 to every element and uses neither count.
#define PKG(kind, t1, c1, t2, c2) {.ret_info = {kind, (u8)(t1), c1, (u8)(t2), c2, 0}}
// Layout of a list whose sub-packages have a type mask of their own for each position, for cases
// that two runs of equal types cannot express. _PRT uses it because its third element may be an
// Integer or a Reference while the others are Integers.
#define PKG_BY_ELEMENT(count, a, b, c, d) \
	{.ret_info2 = {ACPI_PKG_LIST_BY_ELEMENT, count, {(u8)(a), (u8)(b), (u8)(c), (u8)(d)}, 0}}
// Layout of a package with count typed leading elements and then any number of further ones, none
// included, which all have the tail type.
#define PKG_OPTIONAL_TAIL(count, a, b, tail) \
	{.ret_info3 = {ACPI_PKG_OPTIONAL_TAIL, count, {(u8)(a), (u8)(b)}, (u8)(tail), 0}}

} // namespace

extern "C" {

// A name row is 4 characters, a 16-bit argument word and a type byte, 4 + 2 + 1 = 7. Name rows and
// layout rows share one array, so both must fill the same stride; alignment padding would make the
// size 8 and fail here.
static_assert(sizeof(union acpi_predefined_info) == 7);

// Nonzero makes acpi_ns_check_return_value give up before its first check, so it turns off the
// warnings about results as well as the repairs. The argument checks do not look at it.
u8 acpi_gbl_disable_auto_repair;

/* By name; a name returning a package (other than one of any type) is
 * followed by the row that lays the package out. */
const union acpi_predefined_info acpi_gbl_predefined_methods[] = {
	NAME("_AC0", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC1", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC2", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC3", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC4", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC5", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC6", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC7", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC8", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AC9", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ADR", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_AEI", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_AL0", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL1", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL2", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL3", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL4", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL5", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL6", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL7", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL8", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_AL9", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_ALC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ALI", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ALP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ALR", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED, ACPI_RTYPE_INTEGER, 2, 0, 0),
	NAME("_ALT", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ART", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_REVISION_THEN_LIST, ACPI_RTYPE_REFERENCE, 2, ACPI_RTYPE_INTEGER, 11),
	NAME("_BBN", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_BCL", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_BCM", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_BCT", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_BDN", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_BFS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_BIF", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 9, ACPI_RTYPE_STRING, 4),
	NAME("_BIX", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_CUSTOM, ACPI_RTYPE_INTEGER, 16, ACPI_RTYPE_STRING, 4),
	NAME("_BLT", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), 0),
	NAME("_BMA", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_BMC", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_BMD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_BMS", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_BPC", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_BPS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_BPT", ARGS1(ACPI_TYPE_PACKAGE), ACPI_RTYPE_INTEGER),
	NAME("_BQC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_BST", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_BTH", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_BTM", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_BTP", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_CBA", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_CBR", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 3, 0, 0),
	NAME("_CCA", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_CDM", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_CID", ARGS0(), ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING | ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING, 0, 0, 0),
	NAME("_CLS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 3, 0, 0),
	NAME("_CPC", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER | ACPI_RTYPE_BUFFER, 0, 0, 0),
	NAME("_CR3", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_CRS", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_CRT", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_CSD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_COUNTED, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_CST", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_COUNT_THEN_LIST, ACPI_RTYPE_BUFFER, 1, ACPI_RTYPE_INTEGER, 3),
	NAME("_CWS", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_DCK", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_DCS", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_DDC", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER | ACPI_RTYPE_BUFFER),
	NAME("_DDN", ARGS0(), ACPI_RTYPE_STRING),
	NAME("_DEP", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_DGS", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_DIS", ARGS0(), 0),
	NAME("_DLM", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED_TAIL, ACPI_RTYPE_REFERENCE, 1, ACPI_RTYPE_BUFFER | ACPI_RTYPE_REFERENCE, 0),
	NAME("_DMA", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_DOD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_DOS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_DSC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_DSD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_UUID_PAIRS, ACPI_RTYPE_BUFFER, 1, ACPI_RTYPE_PACKAGE, 1),
	NAME("_DSM", ARGS4(ACPI_TYPE_BUFFER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_ANY) | ARG_MIN, ACPI_RTYPE_ALL),
	NAME("_DSS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_DSW", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), 0),
	NAME("_DTI", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EC_", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_EDL", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_EJ0", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EJ1", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EJ2", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EJ3", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EJ4", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_EJD", ARGS0(), ACPI_RTYPE_STRING),
	NAME("_ERR", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_STRING, ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_EVT", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_FDE", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_FDI", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 16, 0, 0),
	NAME("_FDM", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_FIF", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_FIT", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_FIX", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_FPS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_REVISION_THEN_LIST, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_FSL", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_FST", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 3, 0, 0),
	NAME("_GAI", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GCP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GHL", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GLK", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GPD", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GPE", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GRT", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_GSB", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_GTF", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_GTM", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_GTS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_GWS", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_HID", ARGS0(), ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING),
	NAME("_HMA", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_HOT", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_HPP", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_HPX", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_MIN, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_HRV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_IFT", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_INI", ARGS0(), 0),
	NAME("_IRC", ARGS0(), 0),
	NAME("_LCK", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_LID", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_LPD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_REVISION_THEN_LIST, ACPI_RTYPE_INTEGER, 2, 0, 0),
	NAME("_LPI", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_UNCHECKED, 0, 0, 0, 0),
	NAME("_LSI", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 3, 0, 0),
	NAME("_LSR", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 1, ACPI_RTYPE_BUFFER, 1),
	NAME("_LSW", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_BUFFER), ACPI_RTYPE_INTEGER),
	NAME("_MAT", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_MBM", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 8, 0, 0),
	NAME("_MLS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED, ACPI_RTYPE_STRING, 1, ACPI_RTYPE_BUFFER, 1),
	NAME("_MSG", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_MSM", ARGS4(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_MTL", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_NBS", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_NCH", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_NIC", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_NIG", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_NIH", ARGS1(ACPI_TYPE_BUFFER), ACPI_RTYPE_BUFFER),
	NAME("_NTT", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_OFF", ARGS0(), 0),
	NAME("_ON_", ARGS0(), 0),
	NAME("_OSC", ARGS4(ACPI_TYPE_BUFFER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_BUFFER), ACPI_RTYPE_BUFFER),
	NAME("_OST", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_BUFFER), 0),
	NAME("_OS_", ARGS0(), ACPI_RTYPE_STRING),
	NAME("_PAI", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_PCL", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PCT", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_BUFFER, 2, 0, 0),
	NAME("_PDC", ARGS1(ACPI_TYPE_BUFFER), 0),
	NAME("_PDL", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PIC", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_PIF", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 3, ACPI_RTYPE_STRING, 3),
	NAME("_PLD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_BUFFER, 0, 0, 0),
	NAME("_PMC", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 11, ACPI_RTYPE_STRING, 3),
	NAME("_PMD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PMM", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PPC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PPE", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PR0", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PR1", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PR2", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PR3", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PRE", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PRL", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PRR", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_REFERENCE, 1, 0, 0),
	NAME("_PRS", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_PRT", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG_BY_ELEMENT(4, ACPI_RTYPE_INTEGER, ACPI_RTYPE_INTEGER, ACPI_RTYPE_INTEGER | ACPI_RTYPE_REFERENCE, ACPI_RTYPE_INTEGER),
	NAME("_PRW", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG_OPTIONAL_TAIL(2, ACPI_RTYPE_INTEGER | ACPI_RTYPE_PACKAGE, ACPI_RTYPE_INTEGER, ACPI_RTYPE_REFERENCE),
	NAME("_PS0", ARGS0(), 0),
	NAME("_PS1", ARGS0(), 0),
	NAME("_PS2", ARGS0(), 0),
	NAME("_PS3", ARGS0(), 0),
	NAME("_PSC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PSD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_COUNTED, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_PSE", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_PSL", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_PSR", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PSS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED, ACPI_RTYPE_INTEGER, 6, 0, 0),
	NAME("_PSV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_PSW", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_PTC", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_BUFFER, 2, 0, 0),
	NAME("_PTP", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_PTS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_PUR", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 2, 0, 0),
	NAME("_PXM", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_RDI", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_UNCHECKED, 0, 0, 0, 0),
	NAME("_REG", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), 0),
	NAME("_REV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_RMV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_ROM", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_BUFFER),
	NAME("_RST", ARGS0(), 0),
	NAME("_RTV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S0W", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S0_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_S1D", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S1W", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S1_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_S2D", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S2W", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S2_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_S3D", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S3W", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S3_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_S4D", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S4W", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_S4_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_S5_", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_INTEGER, 0, 0, 0),
	NAME("_SBA", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_SBI", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 1, ACPI_RTYPE_BUFFER, 1),
	NAME("_SBR", ARGS3(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 2, ACPI_RTYPE_INTEGER | ACPI_RTYPE_BUFFER, 1),
	NAME("_SBS", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_SBT", ARGS4(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_ANY), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 2, ACPI_RTYPE_INTEGER | ACPI_RTYPE_BUFFER, 1),
	NAME("_SBW", ARGS_N(5, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER | ACPI_RTYPE_BUFFER, 1, 0, 0),
	NAME("_SCP", ARGS1(ACPI_TYPE_INTEGER) | ARG_MIN, 0),
	NAME("_SDD", ARGS1(ACPI_TYPE_BUFFER), 0),
	NAME("_SEG", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_SHL", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_SLI", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_SPD", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_SRS", ARGS1(ACPI_TYPE_BUFFER), 0),
	NAME("_SRT", ARGS1(ACPI_TYPE_BUFFER), ACPI_RTYPE_INTEGER),
	NAME("_SRV", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_SST", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_STA", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_STM", ARGS3(ACPI_TYPE_BUFFER, ACPI_TYPE_BUFFER, ACPI_TYPE_BUFFER), 0),
	NAME("_STP", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_STR", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_STV", ARGS2(ACPI_TYPE_INTEGER, ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_SUB", ARGS0(), ACPI_RTYPE_STRING),
	NAME("_SUN", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_SWS", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TC1", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TC2", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TDL", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TFP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TIP", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_TIV", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER),
	NAME("_TMP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TPC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TPT", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_TRT", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED, ACPI_RTYPE_REFERENCE, 2, ACPI_RTYPE_INTEGER, 6),
	NAME("_TSD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_COUNTED, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_TSN", ARGS0(), ACPI_RTYPE_REFERENCE),
	NAME("_TSP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TSS", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_LIST_FIXED, ACPI_RTYPE_INTEGER, 5, 0, 0),
	NAME("_TST", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_TTS", ARGS1(ACPI_TYPE_INTEGER), 0),
	NAME("_TZD", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_VARIABLE, ACPI_RTYPE_REFERENCE, 0, 0, 0),
	NAME("_TZM", ARGS0(), ACPI_RTYPE_REFERENCE),
	NAME("_TZP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_UID", ARGS0(), ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING),
	NAME("_UPC", ARGS0(), ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 4, 0, 0),
	NAME("_UPD", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_UPP", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_VPO", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_WAK", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_NONE | ACPI_RTYPE_INTEGER | ACPI_RTYPE_PACKAGE),
	PKG(ACPI_PKG_FIXED, ACPI_RTYPE_INTEGER, 2, 0, 0),
	NAME("_WDG", ARGS0(), ACPI_RTYPE_BUFFER),
	NAME("_WED", ARGS1(ACPI_TYPE_INTEGER), ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING | ACPI_RTYPE_BUFFER),
	NAME("_WPC", ARGS0(), ACPI_RTYPE_INTEGER),
	NAME("_WPP", ARGS0(), ACPI_RTYPE_INTEGER),
	{.info = {{0, 0, 0, 0}, 0, 0}},
};

// Tells whether a name row is followed by a layout row. The table has to agree with this test: a
// package name without its layout row would make the walk step over the next name, and a layout
// row after any other name would be read as a name.
static bool acpi_returns_package_row(const union acpi_predefined_info *row)
{
	u8 b = row->info.expected_btypes;

	// The mask of all types includes the package bit too, but a result of any type has no fixed
	// layout. _DSM is such a name: the next row is already _DSS.
	return (b & ACPI_RTYPE_PACKAGE) && b != ACPI_RTYPE_ALL;
}

// Steps from one name row to the next, by 2 over a layout row and by 1 otherwise: _AL0 to _AL1 is
// two rows, _AC0 to _AC1 one. The argument must be a name row other than the terminator, because
// the type mask of a layout row would be read from unrelated fields.
const union acpi_predefined_info *acpi_ut_get_next_predefined_method(const union acpi_predefined_info *this_name)
{
	return this_name + (acpi_returns_package_row(this_name) ? 2 : 1);
}

// Finds the name row by a linear walk. The pointer returned goes into the table itself, which
// acpi_ns_check_package relies on when it takes the row after it as the layout. Four bytes of the
// name are compared, so it needs no terminator but must be four bytes long.
const union acpi_predefined_info *acpi_ut_match_predefined_method(const char *name)
{
	// Every name in the table starts with an underscore, so ordinary names are turned away without
	// a walk.
	if (name[0] != '_')
		return nullptr;
	// The walk ends at the last row, whose first name character is 0. It must advance with
	// acpi_ut_get_next_predefined_method, since a plain increment would land on layout rows and
	// compare their bytes as names.
	for (const union acpi_predefined_info *row = acpi_gbl_predefined_methods; row->info.name[0];
	     row = acpi_ut_get_next_predefined_method(row))
		if (!memcmp(row->info.name, name, ACPI_NAMESEG_SIZE))
			return row;
	return nullptr;
}

/* Room for every name: "Integer/String/Buffer/Package/Reference". */
void acpi_ut_get_expected_return_types(char *buffer, u32 expected_btypes)
{
	// Entry i names the bit ACPI_RTYPE_INTEGER << i, so the order here has to follow the order of
	// the type bits. All five joined take 39 characters and the terminator, which fits the 64
	// bytes that acpi_ns_check_object_type provides.
	static const char *const names[] = {"Integer", "String", "Buffer", "Package", "Reference"};
	bool first = true;

	// strcat looks for the end of what is already there, so the buffer has to start as an empty
	// string.
	buffer[0] = 0;
	if (!expected_btypes) {
		strcpy(buffer, "NONE");
		return;
	}
	// Bits outside these five add no text: the mask of _WAK, which also allows no result at all,
	// reads "Integer/Package".
	for (u32 i = 0; i < 5; i++) {
		if (!(expected_btypes & (ACPI_RTYPE_INTEGER << i)))
			continue;
		// The separator goes before each name but the first, so a mask with one bit has no slash,
		// and Integer with Buffer gives "Integer/Buffer".
		if (!first)
			strcat(buffer, "/");
		strcat(buffer, names[i]);
		first = false;
	}
}

// Turns an object's type into the one-bit mask used by the table. A missing object has a bit of
// its own, so that a name like _WAK can allow it, while a type the table cannot express gives 0.
static u32 acpi_object_btype(const struct acpi_operand_object *obj)
{
	if (!obj)
		return ACPI_RTYPE_NONE;
	switch (obj->type) {
	case ACPI_TYPE_INTEGER:
		return ACPI_RTYPE_INTEGER;
	case ACPI_TYPE_STRING:
		return ACPI_RTYPE_STRING;
	case ACPI_TYPE_BUFFER:
		return ACPI_RTYPE_BUFFER;
	case ACPI_TYPE_PACKAGE:
		return ACPI_RTYPE_PACKAGE;
	case ACPI_TYPE_LOCAL_REFERENCE:
		return ACPI_RTYPE_REFERENCE;
	// With 0 the caller skips the repair and goes straight to the mismatch warning.
	default:
		return 0;
	}
}

// The module names that the messages carry: this one for checks of a single object, the next for
// checks of a package's layout.
static const char nspredef[] = "nspredef";
static const char nsprepkg[] = "nsprepkg";

// Checks one object, either the result itself or one element of a package, against a mask of
// allowed types. It takes the address of the slot, because a repair may put another object there;
// callers must read the slot again afterwards. package_index goes to the repair and into the
// message, and is ACPI_NOT_PACKAGE_ELEMENT for the result itself.
acpi_status acpi_ns_check_object_type(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr,
				      u32 expected_btypes, u32 package_index)
{
	struct acpi_operand_object *obj = *return_object_ptr;
	char expected[64];

	// A slot can hold a namespace node in place of an operand object. The two are different
	// structures, so the descriptor type has to be tested before anything reads the object's type
	// field.
	if (obj && obj->descriptor_type == ACPI_DESC_TYPE_NAMED) {
		const auto *node = (const struct acpi_namespace_node *)obj;

		acpi_ut_predefined_warning(nspredef, __LINE__, info->full_pathname, info->node_flags,
					   "Invalid return type - Found a Namespace node [%4.4s] type %s",
					   node->name.ascii, acpi_ut_get_type_name(node->type));
		// No repair is tried for a node, and the slot keeps it.
		return AE_AML_OPERAND_TYPE;
	}
	// Kept in info because acpi_ns_simple_repair gets info and not the type found.
	info->return_btype = acpi_object_btype(obj);
	if (info->return_btype) {
		// The two masks meet in the reference bit alone when a reference was found and one is
		// allowed. References are settled here without a repair: one of the name class passes, any
		// other class is reported. A missing object has a different bit, so obj can be read inside
		// this branch.
		if ((info->return_btype & expected_btypes) == ACPI_RTYPE_REFERENCE) {
			if (obj->type != ACPI_TYPE_LOCAL_REFERENCE || obj->reference.ref_class == ACPI_REFCLASS_NAME)
				return AE_OK;
			acpi_ut_predefined_warning(nspredef, __LINE__, info->full_pathname, info->node_flags,
						   "Return type mismatch - unexpected reference object type [%s] %2.2X",
						   acpi_ut_get_reference_name(obj), obj->reference.ref_class);
			return AE_AML_OPERAND_TYPE;
		}
		// Objects of an allowed type take this path too, as there is no separate comparison for
		// them: success means that the slot now holds something acceptable, whether or not it was
		// changed.
		if (ACPI_SUCCESS(acpi_ns_simple_repair(info, expected_btypes, package_index, return_object_ptr)))
			return AE_OK;
	}
	acpi_ut_get_expected_return_types(expected, expected_btypes);
	// The repair was given the slot's address, so the object is read again before it is described
	// in the message.
	obj = *return_object_ptr;
	// Three wordings: nothing was returned, the result itself has the wrong type, or an element of
	// a package has, in which case its index is named.
	if (!obj)
		acpi_ut_predefined_warning(nspredef, __LINE__, info->full_pathname, info->node_flags,
					   "Expected return object of type %s", expected);
	else if (package_index == ACPI_NOT_PACKAGE_ELEMENT)
		acpi_ut_predefined_warning(nspredef, __LINE__, info->full_pathname, info->node_flags,
					   "Return type mismatch - found %s, expected %s",
					   acpi_ut_get_object_type_name(obj), expected);
	else
		acpi_ut_predefined_warning(nspredef, __LINE__, info->full_pathname, info->node_flags,
					   "Return Package type mismatch at index %u - found %s, expected %s",
					   package_index, acpi_ut_get_object_type_name(obj), expected);
	// acpi_ns_check_return_value lets this status pass from a package check on to the complex
	// repairs, while a mismatch of the result itself ends the check there.
	return AE_AML_OPERAND_TYPE;
}

// Checks the result of an evaluation in three stages: the type of the object, then the layout if
// it is a package, then the repairs particular to the name. Each stage may replace the object
// through return_object_ptr, so the caller has to use what that slot holds at the end.
acpi_status acpi_ns_check_return_value(struct acpi_namespace_node *node, struct acpi_evaluate_info *info,
				       u32 user_param_count, acpi_status return_status,
				       struct acpi_operand_object **return_object_ptr)
{
	const union acpi_predefined_info *predefined = info->predefined;

	// Nothing is checked for a name outside the table, after a failed evaluation, with checking
	// turned off, for a name that should return nothing (_DIS), or for one that may return
	// anything (_DSM). AE_CTRL_RETURN_VALUE counts as a failure for ACPI_FAILURE although it comes
	// with a value, so it is let through by name.
	if (!predefined || (ACPI_FAILURE(return_status) && return_status != AE_CTRL_RETURN_VALUE) ||
	    acpi_gbl_disable_auto_repair || !predefined->info.expected_btypes ||
	    predefined->info.expected_btypes == ACPI_RTYPE_ALL)
		return AE_OK;
	// The type comes first because the package check reads the table row after the name, and that
	// row is a layout only where the name's types include a package.
	acpi_status status = acpi_ns_check_object_type(info, return_object_ptr, predefined->info.expected_btypes,
						       ACPI_NOT_PACKAGE_ELEMENT);

	// A missing object that passed the type check leaves nothing to lay out or repair.
	if (ACPI_FAILURE(status) || !*return_object_ptr)
		goto out;
	if ((*return_object_ptr)->type == ACPI_TYPE_PACKAGE) {
		// Tells the repairs which package holds the element at hand. acpi_ns_check_package_list
		// moves it to each sub-package in turn.
		info->parent_package = *return_object_ptr;
		status = acpi_ns_check_package(info, return_object_ptr);
		// A wrong type or a wrong size or value may still be put right by the repairs particular
		// to the name, so those two go on. Any other failure, such as AE_AML_INTERNAL, ends the
		// check.
		if (ACPI_FAILURE(status) && status != AE_AML_OPERAND_TYPE && status != AE_AML_OPERAND_VALUE)
			goto out;
	}
	// Receives the status of the package check and replaces it: what it returns is the final
	// verdict.
	status = acpi_ns_complex_repairs(info, node, status, return_object_ptr);
out:
	// Marks the object after a failure or a repair. The mark lives on the node, so it outlasts
	// this evaluation, and it also stops acpi_ns_check_acpi_compliance and
	// acpi_ns_check_argument_types for the node from then on.
	if (ACPI_FAILURE(status) || (info->return_flags & ACPI_OBJECT_REPAIRED))
		node->flags |= ANOBJ_EVALUATED;
	return status;
}

// Checks a run of count1 elements of one type and then count2 of another, stopping at the first
// that fails. For _BIF, with 9 Integers and 4 Strings, elements 0 to 8 and 9 to 12 are read. The
// caller must have made sure that count1 + count2 elements exist; start_index is the position of
// the first one in its package and affects only the index passed on.
acpi_status acpi_ns_check_package_elements(struct acpi_evaluate_info *info, struct acpi_operand_object **elements,
					   u8 type1, u32 count1, u8 type2, u32 count2, u32 start_index)
{
	for (u32 i = 0; i < count1 + count2; i++) {
		acpi_status status = acpi_ns_check_object_type(info, &elements[i], i < count1 ? type1 : type2,
							       start_index + i);

		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

// Reports a short package and gives the status for the caller to return, so that each size test
// stays a single return statement.
static acpi_status acpi_ns_package_too_small(struct acpi_evaluate_info *info, u32 found, u32 expected)
{
	acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
				   "Return Package is too small - found %u elements, expected %u", found, expected);
	return AE_AML_OPERAND_VALUE;
}

// Checks a returned package against the layout row of its name. Sizes are minimums: elements
// beyond those the layout describes are accepted unseen in the fixed kinds. The list kinds pass
// their sub-packages on to acpi_ns_check_package_list.
acpi_status acpi_ns_check_package(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	// info->predefined points into the table, and the layout is the row right after the name. Only
	// for names that acpi_returns_package_row accepts is that so.
	const union acpi_predefined_info *package = info->predefined + 1;
	// Every form of layout row starts with its kind, so the kind can be read through this form.
	// The other fields may be used only once the kind shows that the row has this form.
	const struct acpi_package_info *p = &package->ret_info;
	struct acpi_operand_object *obj = *return_object_ptr;
	acpi_status status;

	// Has to run before the element pointer and the count are read, so that both describe the
	// package as it leaves it.
	acpi_ns_remove_null_elements(info, p->type, obj);
	struct acpi_operand_object **elements = obj->package.elements;
	u32 count = obj->package.count;

	if (!count) {
		// An empty package is a valid answer only where any number of elements is allowed, as for
		// _PR0. Every other kind reports it, even the one whose sub-packages are not checked, and
		// no case below has to deal with a count of 0.
		if (p->type == ACPI_PKG_VARIABLE)
			return AE_OK;
		acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
					   "Return Package has no elements (empty)");
		return AE_AML_OPERAND_VALUE;
	}
	switch (p->type) {
	case ACPI_PKG_FIXED:
		// _PIF asks for 3 Integers and 3 Strings, so 5 elements are too few, while 7 pass with the
		// last one unchecked.
		if (count < (u32)p->count1 + p->count2)
			return acpi_ns_package_too_small(info, count, p->count1 + p->count2);
		return acpi_ns_check_package_elements(info, elements, p->object_type1, p->count1, p->object_type2,
						      p->count2, 0);
	// Every element has the same type mask, which may hold more than one type: those of _CID may
	// be Integers and Strings mixed.
	case ACPI_PKG_VARIABLE:
		for (u32 i = 0; i < count; i++) {
			status = acpi_ns_check_object_type(info, &elements[i], p->object_type1, i);
			if (ACPI_FAILURE(status))
				return status;
		}
		return AE_OK;
	case ACPI_PKG_OPTIONAL_TAIL: {
		// The same row, read in the form that PKG_OPTIONAL_TAIL filled in.
		const struct acpi_package_info3 *p3 = &package->ret_info3;

		if (count < p3->count)
			return acpi_ns_package_too_small(info, count, p3->count);
		// For _PRW the count is 2: element 0 is an Integer or a Package, element 1 an Integer, and
		// elements 2 and up are References. A package of just two elements is complete.
		for (u32 i = 0; i < count; i++) {
			status = acpi_ns_check_object_type(info, &elements[i],
							   i < p3->count ? p3->object_type[i] : p3->tail_object_type, i);
			if (ACPI_FAILURE(status))
				return status;
		}
		return AE_OK;
	}
	// An Integer, then only sub-packages. Each one of _ART holds 2 References and 11 Integers.
	case ACPI_PKG_REVISION_THEN_LIST:
		status = acpi_ns_check_object_type(info, elements, ACPI_RTYPE_INTEGER, 0);
		if (ACPI_FAILURE(status))
			return status;
		// With the revision alone the list is empty and passes. Indexes in the messages of the
		// list check count from the first sub-package, not from the revision.
		return acpi_ns_check_package_list(info, package, elements + 1, count - 1);
	// Element 0 says how many sub-packages follow, as in _CST. Those beyond that number are not
	// looked at.
	case ACPI_PKG_COUNT_THEN_LIST: {
		status = acpi_ns_check_object_type(info, elements, ACPI_RTYPE_INTEGER, 0);
		if (ACPI_FAILURE(status))
			return status;
		// Read through the slot after the check, since a repair may have replaced the object.
		u64 n = elements[0]->integer;

		// count includes the leading number itself, so n must be smaller: with 4 elements n may be
		// at most 3. The comparison is made in 64 bits, before n is cut to 32, so a huge number
		// from the firmware cannot wrap into a small one.
		if (n >= count)
			return acpi_ns_package_too_small(info, count, (u32)n);
		return acpi_ns_check_package_list(info, package, elements + 1, (u32)n);
	}
	case ACPI_PKG_LIST_FIXED:
	case ACPI_PKG_LIST_COUNTED:
	case ACPI_PKG_LIST_BY_ELEMENT:
	case ACPI_PKG_LIST_MIN:
	case ACPI_PKG_LIST_FIXED_TAIL:
		/* One sub-package returned bare stands for a list of one. */
		if (elements[0] && elements[0]->type != ACPI_TYPE_PACKAGE) {
			// The first element alone decides. If _PSS returns its six Integers directly, they
			// become one sub-package inside a new outer package, and the list check then sees a
			// list of one.
			status = acpi_ns_wrap_with_package(info, obj, return_object_ptr);
			if (ACPI_FAILURE(status))
				return status;
			// The wrapped package has taken the place of the old one in the caller's slot, so the
			// object, its elements and its count must all be taken anew; the old values describe
			// what is now the sub-package.
			obj = *return_object_ptr;
			elements = obj->package.elements;
			count = 1;
		}
		return acpi_ns_check_package_list(info, package, elements, count);
	// For _LPI and _RDI it is enough that the result is a package with at least one element.
	case ACPI_PKG_LIST_UNCHECKED:
		return AE_OK;
	// Pairs of a 16-byte UUID buffer and a package of data, as _DSD returns them.
	case ACPI_PKG_UUID_PAIRS:
		// An odd count leaves the last UUID without its data; the size reported as expected is the
		// next even one. The loop below reads elements[i + 1] and depends on an even count.
		if (count & 1)
			return acpi_ns_package_too_small(info, count, count + 1);
		for (u32 i = 0; i < count; i += 2) {
			status = acpi_ns_check_object_type(info, &elements[i], p->object_type1, i);
			if (ACPI_FAILURE(status))
				return status;
			// The type is tested before the length because the length field has meaning only in a
			// buffer.
			if (elements[i]->type != ACPI_TYPE_BUFFER || elements[i]->buffer.length != 16) {
				acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
							   "Invalid length for UUID Buffer");
				return AE_AML_OPERAND_VALUE;
			}
			status = acpi_ns_check_object_type(info, &elements[i + 1], p->object_type2, i + 1);
			if (ACPI_FAILURE(status))
				return status;
		}
		return AE_OK;
	// The layout of _BIX, whose size depends on the version in element 0. The row itself describes
	// the 20 elements common to all versions, 16 Integers and 4 Strings.
	case ACPI_PKG_CUSTOM: {
		/* Version 0 has 20 elements; later versions add an Integer. */
		if (!elements[0]) {
			acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
						   "Return Package has a NULL version element");
			return AE_AML_OPERAND_TYPE;
		}
		// The version is examined directly rather than through acpi_ns_check_object_type, so no
		// conversion is tried on it here, and its value is read only once it is known to be an
		// Integer.
		if (elements[0]->type != ACPI_TYPE_INTEGER) {
			acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
						   "Return Package has invalid object type for version number");
			return AE_AML_OPERAND_TYPE;
		}
		// Any version other than 0 asks for the longer form, so versions not yet known are held to
		// at least 21 elements.
		bool version0 = !elements[0]->integer;
		u32 expected = version0 ? 20 : 21;

		if (count < expected)
			return acpi_ns_package_too_small(info, count, expected);
		status = acpi_ns_check_package_elements(info, elements, p->object_type1, p->count1, p->object_type2,
							p->count2, 0);
		// Element 20 comes after the Strings and does not fit the row's two runs, so it is checked
		// on its own. The start index 20 makes a message name its real position.
		if (ACPI_SUCCESS(status) && !version0)
			status = acpi_ns_check_package_elements(info, elements + 20, ACPI_RTYPE_INTEGER, 1, 0, 0, 20);
		return status;
	}
	// Reached when a table row has a kind that is not handled above: a mistake in the table and
	// not in the firmware. A new kind needs a case here, and one in acpi_ns_check_package_list if
	// it holds sub-packages.
	default:
		acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
					   "Invalid internal return type in table entry: %X", p->type);
		return AE_AML_INTERNAL;
	}
}

// The counterpart of acpi_ns_package_too_small for one member of a list; index is the position of
// the sub-package in that list.
static acpi_status acpi_ns_sub_package_too_small(struct acpi_evaluate_info *info, u32 index, u32 found, u32 expected)
{
	acpi_ut_predefined_warning(nsprepkg, __LINE__, info->full_pathname, info->node_flags,
				   "Return SubPackage[%u] is too small - found %u elements, expected %u", index, found,
				   expected);
	return AE_AML_OPERAND_VALUE;
}

// Checks count sub-packages against one layout row, stopping at the first that fails. The caller
// has already taken off a leading revision or count, and must pass no more than the number of
// elements present. A count of 0 passes.
acpi_status acpi_ns_check_package_list(struct acpi_evaluate_info *info, const union acpi_predefined_info *package,
				       struct acpi_operand_object **elements, u32 count)
{
	const struct acpi_package_info *p = &package->ret_info;
	acpi_status status;

	for (u32 i = 0; i < count; i++) {
		status = acpi_ns_check_object_type(info, &elements[i], ACPI_RTYPE_PACKAGE, i);
		if (ACPI_FAILURE(status))
			return status;
		// Taken from the slot only after the check, which makes sure that it is a package and may
		// have put a repaired one there.
		struct acpi_operand_object *sub = elements[i];
		struct acpi_operand_object **sub_elements = sub->package.elements;
		u32 sub_count = sub->package.count;
		// Meaningful only in the cases that read the row through ret_info. For
		// ACPI_PKG_LIST_BY_ELEMENT the same bytes hold type masks, so that case takes its size
		// from ret_info2.
		u32 expected = p->count1 + p->count2;

		// Set before the elements are checked, so that a repair of one of them knows the
		// sub-package as its container and not the outer package.
		info->parent_package = sub;
		switch (p->type) {
		case ACPI_PKG_LIST_FIXED:
		case ACPI_PKG_COUNT_THEN_LIST:
		case ACPI_PKG_REVISION_THEN_LIST:
			// A minimum again: a sub-package of _TRT needs 2 References and 6 Integers, 8 in all,
			// and further elements are not checked.
			if (sub_count < expected)
				return acpi_ns_sub_package_too_small(info, i, sub_count, expected);
			status = acpi_ns_check_package_elements(info, sub_elements, p->object_type1, p->count1,
								p->object_type2, p->count2, 0);
			break;
		case ACPI_PKG_LIST_FIXED_TAIL:
			if (sub_count < expected)
				return acpi_ns_sub_package_too_small(info, i, sub_count, expected);
			// All that follows the first run has the second type. _DLM has one Reference and a
			// second count of 0, so a sub-package of 3 elements is checked as 1 and 2. The size
			// test above keeps the subtraction from going below 0.
			status = acpi_ns_check_package_elements(info, sub_elements, p->object_type1, p->count1,
								p->object_type2, sub_count - p->count1, 0);
			break;
		case ACPI_PKG_LIST_UNCHECKED:
			status = AE_OK;
			break;
		case ACPI_PKG_LIST_BY_ELEMENT: {
			const struct acpi_package_info2 *p2 = &package->ret_info2;

			if (sub_count < p2->count)
				return acpi_ns_sub_package_too_small(info, i, sub_count, p2->count);
			status = AE_OK;
			// Each position has its own mask. The status is part of the loop condition, so the
			// first mismatch ends it and is returned after the switch.
			for (u32 j = 0; j < p2->count && ACPI_SUCCESS(status); j++)
				status = acpi_ns_check_object_type(info, &sub_elements[j], p2->object_type[j], j);
			break;
		}
		case ACPI_PKG_LIST_MIN:
			// At least count1 elements, but all that are present are checked: 7 elements in a
			// sub-package of _HPX, where 5 are required, must be 7 Integers.
			if (sub_count < p->count1)
				return acpi_ns_sub_package_too_small(info, i, sub_count, p->count1);
			status = acpi_ns_check_package_elements(info, sub_elements, p->object_type1, sub_count, 0, 0, 0);
			break;
		case ACPI_PKG_LIST_COUNTED: {
			/* Its own count comes first: without one there is no slot
			 * to check or to fill. */
			if (!sub_count)
				return acpi_ns_sub_package_too_small(info, i, 0, p->count1 > 1 ? p->count1 : 1);
			status = acpi_ns_check_object_type(info, sub_elements, ACPI_RTYPE_INTEGER, 0);
			if (ACPI_FAILURE(status))
				return status;
			// The number of elements the sub-package claims to have, this one included.
			u64 n = sub_elements[0]->integer;

			// Compared in 64 bits, so a claim larger than 32 bits is refused here and the
			// narrowing further down keeps the value.
			if (sub_count < n)
				return acpi_ns_sub_package_too_small(info, i, sub_count, (u32)n);
			// The least size the table asks for, 5 for _TSD; _CSD and _PSD give 0 and so set none.
			if (sub_count < p->count1)
				return acpi_ns_sub_package_too_small(info, i, sub_count, p->count1);
			// A count of 0 cannot be right, as the count includes itself. The real length is taken
			// and written back into the object, so whoever reads the result sees it too: 5
			// elements with a count of 0 become a count of 5.
			if (!n) {
				n = sub_count;
				sub_elements[0]->integer = n;
			}
			// n is at least 1 by now, so n - 1 does not wrap. With n = 5, elements 1 to 4 are
			// checked, and the start index 1 keeps their positions right in messages. Elements
			// past n are ignored.
			status = acpi_ns_check_package_elements(info, sub_elements + 1, p->object_type1, (u32)n - 1, 0,
								0, 1);
			break;
		}
		default:
			// An error and not a firmware warning, since the kind comes from the table.
			acpi_error(nsprepkg, __LINE__, "Invalid Package type: %X", p->type);
			return AE_AML_INTERNAL;
		}
		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

/* ---- arguments ---- */

static const char nsarguments[] = "nsarguments";

// The low three bits of the word built by args_word. For a name marked with ARG_MIN this is the
// least number of arguments.
static u32 acpi_required_arg_count(const union acpi_predefined_info *predefined)
{
	return predefined->info.argument_list & 0x7;
}

/* The type code argument i (from 0) must have; 0 for any. */
static u8 acpi_required_arg_type(const union acpi_predefined_info *predefined, u32 i)
{
	// Argument 2 is found at bit 3 + 3 * 2 = 9, where args_word put its third type. Arguments from
	// the fifth on have no field, so they report 0 and pass with any type.
	return i < 4 ? (u8)((predefined->info.argument_list >> (3 + 3 * i)) & 0x7) : 0;
}

/* A predefined name declared as ACPI says: a method where it takes
 * arguments or gives nothing, with the arguments it takes. */
void acpi_ns_check_acpi_compliance(const char *pathname, struct acpi_namespace_node *node,
				   const union acpi_predefined_info *predefined)
{
	// A node marked by an earlier failure, repair or argument mismatch is not reported on again.
	if (!predefined || (node->flags & ANOBJ_EVALUATED))
		return;
	u32 required = acpi_required_arg_count(predefined);

	// A plain data object may stand for a method that takes nothing and returns a value, as with
	// _HID. It cannot take arguments, and it cannot stand for a name that is run only for its
	// effect, so those two cases are errors.
	if (node->type != ACPI_TYPE_METHOD) {
		if (required)
			acpi_ut_predefined_bios_error(nsarguments, __LINE__, pathname, node->flags,
						      "Object (%s) must be a control method with %u arguments",
						      acpi_ut_get_type_name(node->type), required);
		else if (!predefined->info.expected_btypes)
			acpi_ut_predefined_bios_error(
				nsarguments, __LINE__, pathname, node->flags,
				"Object (%s) must be a control method with no arguments and no return value",
				acpi_ut_get_type_name(node->type));
		return;
	}
	// A method node without an object attached counts as declaring no arguments.
	u32 declared = node->object ? node->object->method.param_count : 0;

	// Too few declared arguments are an error for every name; too many only where the count is
	// exact. _DSM may declare more than its 4, while _REG must declare exactly 2.
	if (declared < required)
		acpi_ut_predefined_bios_error(nsarguments, __LINE__, pathname, node->flags,
					      "Insufficient arguments - ASL declared %u, ACPI requires %u", declared,
					      required);
	else if (declared > required && !(predefined->info.argument_list & ACPI_ARG_COUNT_IS_MINIMUM))
		acpi_ut_predefined_bios_error(nsarguments, __LINE__, pathname, node->flags,
					      "Excess arguments - ASL declared %u, ACPI requires %u", declared,
					      required);
}

/* What the caller passes against what the method declares, or for a
 * predefined name what ACPI requires. Reported only: the call goes on. */
void acpi_ns_check_argument_count(const char *pathname, struct acpi_namespace_node *node, u32 user_param_count,
				  const union acpi_predefined_info *predefined)
{
	// Arguments passed to a data object are worth a notice at most, as there is no method to
	// receive them.
	if (node->type != ACPI_TYPE_METHOD) {
		if (user_param_count)
			acpi_ut_predefined_info(nsarguments, __LINE__, pathname, node->flags,
						"%u arguments were passed to a non-method ACPI object (%s)",
						user_param_count, acpi_ut_get_type_name(node->type));
		return;
	}
	if (!predefined) {
		// Outside the table, the method's own declaration is the only measure. Too few arguments
		// give a warning, since the method may read one that was not passed; too many give just a
		// notice.
		u32 required = node->object ? node->object->method.param_count : 0;

		if (user_param_count < required)
			acpi_ut_predefined_warning(nsarguments, __LINE__, pathname, node->flags,
						   "Insufficient arguments - Caller passed %u, method requires %u",
						   user_param_count, required);
		else if (user_param_count > required)
			acpi_ut_predefined_info(nsarguments, __LINE__, pathname, node->flags,
						"Excess arguments - Caller passed %u, method requires %u",
						user_param_count, required);
		return;
	}
	// For a name in the table the measure is the table's count, not what this method declares;
	// acpi_ns_check_acpi_compliance compares those two.
	u32 required = acpi_required_arg_count(predefined);

	if (user_param_count < required)
		acpi_ut_predefined_warning(nsarguments, __LINE__, pathname, node->flags,
					   "Insufficient arguments - Caller passed %u, ACPI requires %u", user_param_count,
					   required);
	else if (user_param_count > required && !(predefined->info.argument_list & ACPI_ARG_COUNT_IS_MINIMUM))
		acpi_ut_predefined_info(nsarguments, __LINE__, pathname, node->flags,
					"Excess arguments - Caller passed %u, ACPI requires %u", user_param_count,
					required);
}

/* Each argument a predefined name types; the first mismatch marks the
 * node, which is then not checked again. */
void acpi_ns_check_argument_types(struct acpi_evaluate_info *info)
{
	if (!info->predefined || (info->node->flags & ANOBJ_EVALUATED))
		return;
	u32 required = acpi_required_arg_count(info->predefined);

	// Bounded by both counts: parameters holds only what the caller passed, and arguments beyond
	// the required ones have no type to meet. A shortage is not reported here but by
	// acpi_ns_check_argument_count.
	for (u32 i = 0; i < required && i < info->param_count; i++) {
		u8 want = acpi_required_arg_type(info->predefined, i);
		u8 have = info->parameters[i]->type;

		// A required code of 0 takes any type, like the fourth argument of _DSM.
		if (!want || have == want)
			continue;
		// Arguments are numbered from 1 in the message, while i counts from 0.
		acpi_ut_predefined_warning(nsarguments, __LINE__, info->full_pathname, info->node->flags,
					   "Argument #%u type mismatch - Found [%s], ACPI requires [%s]", i + 1,
					   acpi_ut_get_type_name(have), acpi_ut_get_type_name(want));
		// The loop goes on after a mismatch, so one call can report several arguments; the mark
		// takes effect from the next call.
		info->node->flags |= ANOBJ_EVALUATED;
	}
}

} // extern "C"
