/* Mount-parameter tables: a file system lists the keys it accepts as
 * fs_parameter_spec rows, and fs_parse matches an incoming parameter
 * against them, converting its value to the declared type. */
#pragma once

#include <korvu/fs_context.h>
#include <korvu/uidgid.h>

struct fs_parameter_spec;
struct fs_parse_result;
struct path;

/* A function type, not a pointer type: a row stores a pointer to one, and one declaration below
   can name several converters. The converter gets its row as p, so it can read the row's data and
   flags. */
typedef int fs_param_type(struct p_log *log, const struct fs_parameter_spec *p,
			  struct fs_parameter *param, struct fs_parse_result *result);

/* Flags of a row. */
#define fs_param_neg_with_no 0x0002
#define fs_param_can_be_empty 0x0004
#define fs_param_deprecated 0x0008

struct fs_parameter_spec {
	const char *name;
	/* NULL: a flag that takes no value. */
	fs_param_type *type;
	/* Held in eight bits, so a table's option numbers must stay within 0 to 255. */
	u8 opt;
	unsigned short flags;
	const void *data;
};

struct constant_table {
	const char *name;
	int value;
};

/* The values share storage, so read just the member that matches the row's type. negated lies
   outside the union and can be read beside a value. */
struct fs_parse_result {
	bool negated;
	union {
		bool boolean;
		int int_32;
		unsigned int uint_32;
		u64 uint_64;
		kuid_t uid;
		kgid_t gid;
	};
};

extern "C" {
extern const struct constant_table bool_names[];

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64,
	fs_param_is_enum, fs_param_is_string, fs_param_is_blob, fs_param_is_blockdev,
	fs_param_is_path, fs_param_is_fd, fs_param_is_uid, fs_param_is_gid;

/* desc comes without a length, so the rows themselves must mark where the table ends. */
int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc,
	       struct fs_parameter *param, struct fs_parse_result *result);
/* not_found should be a number no row uses; otherwise a miss looks the same as a match. */
int lookup_constant(const struct constant_table tbl[], const char *name, int not_found);
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev,
		    unsigned int flags, struct path *path);
}

/* Passes the context's p_log rather than its bare fc_log, so messages can carry the log's prefix. */
static inline int fs_parse(struct fs_context *fc, const struct fs_parameter_spec *desc,
			   struct fs_parameter *param, struct fs_parse_result *result)
{
	return __fs_parse(&fc->log, desc, param, result);
}

/* Table builders. */
#define __fsparam(TYPE, NAME, OPT, FLAGS, DATA) \
	{ .name = NAME, .type = TYPE, .opt = OPT, .flags = FLAGS, .data = DATA }

#define fsparam_flag(NAME, OPT) __fsparam(NULL, NAME, OPT, 0, NULL)
#define fsparam_flag_no(NAME, OPT) __fsparam(NULL, NAME, OPT, fs_param_neg_with_no, NULL)
#define fsparam_bool(NAME, OPT) __fsparam(fs_param_is_bool, NAME, OPT, 0, NULL)
#define fsparam_u32(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, NULL)
/* The number base travels in data as a pointer-sized integer, never as an address: with base 8,
   "755" means 493. */
#define fsparam_u32oct(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (void *)8)
#define fsparam_u32hex(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (void *)16)
#define fsparam_s32(NAME, OPT) __fsparam(fs_param_is_s32, NAME, OPT, 0, NULL)
#define fsparam_u64(NAME, OPT) __fsparam(fs_param_is_u64, NAME, OPT, 0, NULL)
/* array is stored as an untyped pointer, so the compiler can't check its element type, and it must
   live as long as the row. */
#define fsparam_enum(NAME, OPT, array) __fsparam(fs_param_is_enum, NAME, OPT, 0, array)
#define fsparam_string(NAME, OPT) __fsparam(fs_param_is_string, NAME, OPT, 0, NULL)
#define fsparam_blob(NAME, OPT) __fsparam(fs_param_is_blob, NAME, OPT, 0, NULL)
#define fsparam_bdev(NAME, OPT) __fsparam(fs_param_is_blockdev, NAME, OPT, 0, NULL)
#define fsparam_path(NAME, OPT) __fsparam(fs_param_is_path, NAME, OPT, 0, NULL)
#define fsparam_fd(NAME, OPT) __fsparam(fs_param_is_fd, NAME, OPT, 0, NULL)
#define fsparam_uid(NAME, OPT) __fsparam(fs_param_is_uid, NAME, OPT, 0, NULL)
#define fsparam_gid(NAME, OPT) __fsparam(fs_param_is_gid, NAME, OPT, 0, NULL)
#define fsparam_string_empty(NAME, OPT) \
	__fsparam(fs_param_is_string, NAME, OPT, fs_param_can_be_empty, NULL)
