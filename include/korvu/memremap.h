/* Device page maps: ranges of device memory given page records. */
#pragma once

struct dev_pagemap;

extern "C" {
/* The page map holding pfn, with a reference; hint when it covers pfn
 * already (its reference carries over), else hint's reference is
 * dropped. NULL when no map holds the frame. */
struct dev_pagemap *get_dev_pagemap(unsigned long pfn, struct dev_pagemap *hint);
}
