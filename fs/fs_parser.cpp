// Mount-parameter parsing: match a parameter against a file system's table
// of accepted keys and convert its value to the declared type, reporting
// every refusal into the requester's log.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/kstrtox.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

extern "C" {

// Parsing is table-driven: __fs_parse finds the row whose name matches the parameter's key, then
// calls the converter that row holds in type, which checks the kind of value and stores the
// converted form in the result. A row with no converter is a plain flag, which __fs_parse answers
// itself. Success yields the row's opt, so the caller learns which option was given. Text
// converters go through string_value, which settles the empty-value rule, and the integer ones
// share number_value. fs_lookup_param is a separate step that turns a parameter into a path.
const struct constant_table bool_names[] = {
	{"0", false},  {"1", true},    {"false", false}, {"no", false},
	{"true", true}, {"yes", true}, {},
};

// The scan stops at the row whose name is null, so each table must end with an empty row. Matching
// is exact and case-sensitive. Pick a not_found that no row uses, or a miss looks like a hit.
int lookup_constant(const struct constant_table *tbl, const char *name, int not_found)
{
	for (const struct constant_table *p = tbl; p->name; p++)
		if (strcmp(p->name, name) == 0)
			return p->value;
	return not_found;
}

} // extern "C"

static int fs_param_bad_value(struct p_log *log, struct fs_parameter *param)
{
	return inval_plog(log, "Bad value for '%s'", param->key);
}

static bool is_flag(const struct fs_parameter_spec *p) { return p->type == nullptr; }

/* The row for key, preferring one whose flag-ness matches the parameter's;
 * a row of the other kind is the fallback. */
static const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_spec *desc,
						     struct fs_parameter *param, bool *negated)
{
	// Last row seen with the right name but the wrong kind.
	const struct fs_parameter_spec *other = nullptr;
	const char *name = param->key;
	bool want_flag = param->type == fs_value_is_flag;

	*negated = false;
	for (const struct fs_parameter_spec *p = desc; p->name; p++) {
		if (strcmp(p->name, name) != 0)
			continue;
		// With both a flag row and a valued row named "foo", a bare foo gets the flag row and
		// foo=1 the valued one, in whichever order the table lists them.
		if (is_flag(p) == want_flag)
			return p;
		other = p;
	}
	// Reached only when no flag row carries the literal key, so a flag row really named "nofoo"
	// wins over negating "foo". The name[2] test keeps the bare key "no" out. For "noacl" the
	// comparison is with "acl", and a match here also beats a row remembered in other.
	if (want_flag && name[0] == 'n' && name[1] == 'o' && name[2]) {
		for (const struct fs_parameter_spec *p = desc; p->name; p++) {
			if (strcmp(p->name, name + 2) == 0 && (p->flags & fs_param_neg_with_no)) {
				*negated = true;
				return p;
			}
		}
	}
	return other;
}

extern "C" {

// Returns the row's opt on success. An unknown key gives -ENOPARAM with nothing logged, so a
// caller can tell it from a value that was refused.
int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc,
	       struct fs_parameter *param, struct fs_parse_result *result)
{
	// Cleared first because a converter that meets a permitted empty value returns 0 without
	// storing anything.
	result->uint_64 = 0;
	const struct fs_parameter_spec *p = fs_lookup_key(desc, param, &result->negated);
	if (!p)
		return -ENOPARAM;

	// Only a warning: the parameter is still parsed and takes effect.
	if (p->flags & fs_param_deprecated)
		warn_plog(log, "Deprecated parameter '%s'", param->key);

	if (is_flag(p)) {
		if (param->type != fs_value_is_flag)
			return inval_plog(log, "Unexpected value for '%s'", param->key);
		// A key matched as written gives true; one matched through its "no" prefix gives false.
		result->boolean = !result->negated;
	} else {
		// Any nonzero return is passed on as a refusal, so a converter must return exactly 0 for
		// success.
		int ret = p->type(log, p, param, result);
		if (ret)
			return ret;
	}
	return p->opt;
}

} // extern "C"

/* A string value, or empty when the row allows it. *empty says which. */
static bool string_value(const struct fs_parameter_spec *p, struct fs_parameter *param, bool *empty)
{
	// The kind is tested before param->string is read. On this return *empty stays unset, so
	// callers look at it only after a true result.
	if (param->type != fs_value_is_string)
		return false;
	*empty = !*param->string;
	return !*empty || (p->flags & fs_param_can_be_empty);
}

extern "C" {

int fs_param_is_bool(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	bool empty;
	if (!string_value(p, param, &empty))
		return fs_param_bad_value(log, param);
	if (empty)
		return 0;
	// The -1 cannot clash with a real match, since bool_names holds only false and true.
	int b = lookup_constant(bool_names, param->string, -1);
	if (b == -1)
		return fs_param_bad_value(log, param);
	result->boolean = b;
	return 0;
}

/* A number in the value's text; an empty value where the table allows one
 * leaves the result alone. */
} // extern "C"

// Only convert writes *out. Its own error code is dropped, so overflow and stray characters are
// reported alike as a bad value.
template <typename T, typename Convert>
static int number_value(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
			T *out, Convert convert)
{
	bool empty;
	if (!string_value(p, param, &empty))
		return fs_param_bad_value(log, param);
	if (empty)
		return 0;
	if (convert(param->string, out) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

extern "C" {

int fs_param_is_u32(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	// The data pointer carries the number base itself, not an address. With 8, "755" reads as 493;
	// with null the base is 0 and kstrtouint goes by the prefix, so "0x10" is 16 and "010" is 8.
	unsigned int base = (unsigned int)(unsigned long)p->data;

	return number_value(log, p, param, &result->uint_32,
			    [base](const char *s, u32 *v) { return kstrtouint(s, base, v); });
}

int fs_param_is_s32(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	return number_value(log, p, param, &result->int_32, [](const char *s, s32 *v) { return kstrtoint(s, 0, v); });
}

int fs_param_is_u64(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	// kstrtoull wants an unsigned long long, so the number goes through a local and reaches *v
	// only on success.
	return number_value(log, p, param, &result->uint_64, [](const char *s, u64 *v) {
		unsigned long long n;
		int err = kstrtoull(s, 0, &n);

		if (!err)
			*v = n;
		return err;
	});
}

int fs_param_is_enum(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	bool empty;
	if (!string_value(p, param, &empty))
		return fs_param_bad_value(log, param);
	if (empty)
		return 0;
	// Scanned here rather than with lookup_constant, so no constant value has to be reserved to
	// mean "not found".
	for (auto *c = static_cast<const struct constant_table *>(p->data); c->name; c++) {
		if (strcmp(c->name, param->string) == 0) {
			result->uint_32 = c->value;
			return 0;
		}
	}
	return fs_param_bad_value(log, param);
}

// Only validates: the text stays in param->string for the caller to use or take.
int fs_param_is_string(struct p_log *log, const struct fs_parameter_spec *p,
		       struct fs_parameter *param, struct fs_parse_result *result)
{
	bool empty;
	if (!string_value(p, param, &empty))
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_blob(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	if (param->type != fs_value_is_blob)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_fd(struct p_log *log, const struct fs_parameter_spec *p,
		   struct fs_parameter *param, struct fs_parse_result *result)
{
	switch (param->type) {
	case fs_value_is_string: {
		unsigned int v;
		// An empty string is refused here whatever the row's flags say, because this converter
		// does not use string_value.
		if (!*param->string || kstrtouint(param->string, 0, &v) < 0)
			return fs_param_bad_value(log, param);
		result->uint_32 = v;
		break;
	}
	case fs_value_is_file:
		// For an open file the number comes from dirfd, where do_fsconfig stores it beside
		// param->file.
		result->uint_32 = param->dirfd;
		break;
	default:
		return fs_param_bad_value(log, param);
	}
	// Descriptors are non-negative ints, so 2147483648 fits uint_32 but is refused.
	if (result->uint_32 > INT_MAX)
		return fs_param_bad_value(log, param);
	return 0;
}

} // extern "C"

/* Both id kinds: the number as fs_param_is_u32 reads it, then mapped
 * through the caller's user namespace. A malformed number is reported by
 * both steps. */
template <typename Id, Id (*make)(struct user_namespace *, unsigned int), bool (*valid)(Id)>
static int fs_param_is_id(struct p_log *log, const struct fs_parameter_spec *p,
			  struct fs_parameter *param, Id *out, const char *what)
{
	struct fs_parse_result num;
	if (fs_param_is_u32(log, p, param, &num))
		return fs_param_bad_value(log, param);
	// An id that the namespace does not map comes back invalid, so a well-formed number such as
	// 1000 can still be refused. *out is written only past that test.
	Id id = make(current_user_ns(), num.uint_32);
	if (!valid(id))
		return inval_plog(log, "Invalid %s '%s'", what, param->string);
	*out = id;
	return 0;
}

extern "C" {

int fs_param_is_uid(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	return fs_param_is_id<kuid_t, make_kuid, uid_valid>(log, p, param, &result->uid, "uid");
}

int fs_param_is_gid(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	return fs_param_is_id<kgid_t, make_kgid, gid_valid>(log, p, param, &result->gid, "gid");
}

// Accepts any kind of value and stores nothing. Resolving the path, and insisting on a block
// device, is left to fs_lookup_param.
int fs_param_is_blockdev(struct p_log *log, const struct fs_parameter_spec *p,
			 struct fs_parameter *param, struct fs_parse_result *result)
{
	return 0;
}

int fs_param_is_path(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	return 0;
}

/* Resolves a path-valued parameter: a string is looked up relative to
 * param->dirfd, a file name as given. */
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, unsigned int flags,
		    struct path *path)
{
	struct filename *f;
	bool put_f;
	int ret;

	switch (param->type) {
	case fs_value_is_string:
		// This filename is created here, so it must be released at out; the one in the next case
		// belongs to the parameter and is only borrowed.
		f = getname_kernel(param->string);
		if (IS_ERR(f))
			return PTR_ERR(f);
		put_f = true;
		break;
	case fs_value_is_filename:
		f = param->name;
		put_f = false;
		break;
	default:
		return invalf(fc, "%s: not usable as path", param->key);
	}

	ret = filename_lookup(param->dirfd, f, flags, path, nullptr);
	if (ret < 0) {
		errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
		goto out;
	}
	if (want_bdev && !S_ISBLK(d_backing_inode(path->dentry)->i_mode)) {
		// The lookup succeeded and holds references, so they are dropped here, and the fields are
		// cleared to keep the caller from releasing them again.
		path_put(path);
		path->dentry = nullptr;
		path->mnt = nullptr;
		errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
		ret = -ENOTBLK;
	}
out:
	// Released last because the error messages above still print f->name.
	if (put_f)
		putname(f);
	return ret;
}

} // extern "C"
