/* The compressed symbol table, as the build tool lays it out (see
 * tools/kallsyms_tables.h), and the bounds of the image it describes: the
 * image links both in (<arch/kallsyms_table.h>); host tests install a
 * table the generator built in memory. */
#pragma once

#include <arch/kallsyms_table.h>
#include <korvu/types.h>
