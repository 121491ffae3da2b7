/* The kernel's file-status records in host units that also see the C
 * library's.
 *
 * Test programs include the C library's <sys/stat.h> (through the test
 * framework's header) before any kernel header. Their records share names with the kernel's user
 * records but not their layout, and its field names are macros, so in a host unit the kernel's records take
 * names of their own, which every later use in the unit follows. */
#pragma once

#include <sys/stat.h>

#define stat korvu_stat
#define statx korvu_statx
#define statx_timestamp korvu_statx_timestamp

/* The library's time fields are macros over its own timespec members. */
#undef st_atime
#undef st_mtime
#undef st_ctime

/* The library's statx constants give way to the kernel's, which agree. */
#undef STATX_TYPE
#undef STATX_MODE
#undef STATX_NLINK
#undef STATX_UID
#undef STATX_GID
#undef STATX_ATIME
#undef STATX_MTIME
#undef STATX_CTIME
#undef STATX_INO
#undef STATX_SIZE
#undef STATX_BLOCKS
#undef STATX_BASIC_STATS
#undef STATX_BTIME
#undef STATX_MNT_ID
#undef STATX_DIOALIGN
#undef STATX_MNT_ID_UNIQUE
#undef STATX_SUBVOL
#undef STATX_WRITE_ATOMIC
#undef STATX_CHANGE_COOKIE
#undef STATX_ATTR_COMPRESSED
#undef STATX_ATTR_IMMUTABLE
#undef STATX_ATTR_APPEND
#undef STATX_ATTR_NODUMP
#undef STATX_ATTR_ENCRYPTED
#undef STATX_ATTR_AUTOMOUNT
#undef STATX_ATTR_MOUNT_ROOT
#undef STATX_ATTR_VERITY
#undef STATX_ATTR_DAX
#undef STATX_ATTR_WRITE_ATOMIC
#undef AT_STATX_SYNC_TYPE
#undef AT_STATX_SYNC_AS_STAT
#undef AT_STATX_FORCE_SYNC
#undef AT_STATX_DONT_SYNC
#undef AT_GETATTR_NOSEC
