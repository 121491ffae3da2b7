/* The page-table dump and its check for writable and executable mappings. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* The writable-and-executable check of the user copy. */
void ptdump_walk_user_pgd_level_checkwx(void);
}
