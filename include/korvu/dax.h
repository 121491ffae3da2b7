/* Direct access to persistent memory: the DAX entries of a mapping. */
#pragma once

#include <korvu/types.h>
#include <korvu/mm_types.h>

struct address_space;

extern "C" {
int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index);
int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index);
}
