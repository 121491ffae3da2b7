// The on-disk record headers must build where the file system and the
// journal will include them: freestanding in the image and in the host
// build of the kernel's sources, beside the kernel's own byte-order types.
#include <korvu/byteorder.h>
#include <korvu/zov2_format.h>

#include "zid4_format.h"

static_assert(sizeof(__le64) == 8 && sizeof(__be64) == 8);
static_assert(sizeof(struct zid4_super_block) == 1024);
static_assert(sizeof(struct journal_superblock_s) == 1024);
