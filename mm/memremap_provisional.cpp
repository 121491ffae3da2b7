/* Until device page maps: no device memory is ever given page records,
 * so no frame belongs to a map and a hint can only be NULL. */
#include <korvu/compiler.h>
#include <korvu/memremap.h>

extern "C" {

__weak struct dev_pagemap *get_dev_pagemap(unsigned long pfn, struct dev_pagemap *hint) { return nullptr; }

} // extern "C"
