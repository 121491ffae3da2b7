// The host program's symbol table: empty until a test installs one built
// by the table generator.
#include <arch/kallsyms_table.h>

extern "C" {

const int *kallsyms_offsets;
const u8 *kallsyms_names;
const unsigned int *kallsyms_markers;
const char *kallsyms_token_table;
const u16 *kallsyms_token_index;
const u8 *kallsyms_seqs_of_names;
unsigned int kallsyms_num_syms;
unsigned long kallsyms_relative_base;
struct kallsyms_host_image kallsyms_host_image;

} // extern "C"
