/* Directory entries as the directory-reading calls write them. Records
 * are packed one after another; d_reclen is each one's full length. */
#pragma once

#include <korvu/types.h>

/* getdents64: the type byte precedes the name. */
struct korvu_dirent64 {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	u8 d_type;
	char d_name[];
};

/* getdents: the type sits in the record's last byte, after the name's
 * NUL. */
struct korvu_dirent {
	u64 d_ino;
	u64 d_off;
	u16 d_reclen;
	char d_name[];
};

/* The old one-entry readdir. */
struct old_korvu_dirent {
	u64 d_ino;
	u64 d_offset;
	u16 d_namlen;
	char d_name[];
};

static_assert(__builtin_offsetof(struct korvu_dirent64, d_name) == 19);
static_assert(__builtin_offsetof(struct korvu_dirent, d_name) == 18);
static_assert(__builtin_offsetof(struct old_korvu_dirent, d_name) == 18);
