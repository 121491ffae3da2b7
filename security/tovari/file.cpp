// TOVARI's file category: the entries that grant operations on path
// names, the "file" lines that make them, and the checks the file hooks
// make. Also the "misc env" entries, checked on execution.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "tovari.h"

/* Entry tests. */

extern "C" bool tovari_check_path_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	// The entry's head is embedded in a larger record, so container_of is right only for entries
	// of the matching type. The tests in this group rely on r->param_type being set before
	// tovari_check_acl is called, as each check below does.
	const auto *acl = container_of(ptr, struct tovari_path_acl, head);

	// The operation is a bit number in the entry's mask: operation 3 tests 1 << 3 = 8, so a mask
	// of 6 (operations 1 and 2) doesn't grant it. r->param is written only when the bit is set;
	// then matched_path holds the result, null when the name doesn't match.
	if (acl->perm & (1u << r->param.path.operation)) {
		r->param.path.matched_path = tovari_compare_name_union(r->param.path.filename, &acl->name);
		return r->param.path.matched_path != nullptr;
	}
	return false;
}

static bool tovari_check_path_number_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_path_number_acl, head);

	// The tests stop at the first failure, so one entry must satisfy the operation, the number and
	// the name together. Two entries that each satisfy a part grant nothing.
	return (acl->perm & (1u << r->param.path_number.operation)) &&
	       tovari_compare_number_union(r->param.path_number.number, &acl->number) &&
	       tovari_compare_name_union(r->param.path_number.filename, &acl->name);
}

static bool tovari_check_path2_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_path2_acl, head);

	return (acl->perm & (1u << r->param.path2.operation)) &&
	       tovari_compare_name_union(r->param.path2.filename1, &acl->name1) &&
	       tovari_compare_name_union(r->param.path2.filename2, &acl->name2);
}

static bool tovari_check_mkdev_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_mkdev_acl, head);

	return (acl->perm & (1u << r->param.mkdev.operation)) &&
	       tovari_compare_number_union(r->param.mkdev.mode, &acl->mode) &&
	       tovari_compare_number_union(r->param.mkdev.major, &acl->major) &&
	       tovari_compare_number_union(r->param.mkdev.minor, &acl->minor) &&
	       tovari_compare_name_union(r->param.mkdev.filename, &acl->name);
}

/* Same-rule tests and merges. */

static bool tovari_same_name_union(const struct tovari_name_union *a, const struct tovari_name_union *b)
{
	// This compares pointers, not text. It finds duplicates only as long as equal names share one
	// record and equal groups do too; a name that bypassed the shared list would look like a
	// different rule.
	return a->filename == b->filename && a->group == b->group;
}

static bool tovari_same_number_union(const struct tovari_number_union *a, const struct tovari_number_union *b)
{
	// The value types count as well as the values, so a number written in octal and the same
	// number written in decimal make two separate entries, although both match the same requests.
	return a->values[0] == b->values[0] && a->values[1] == b->values[1] && a->group == b->group &&
	       a->value_type[0] == b->value_type[0] && a->value_type[1] == b->value_type[1];
}

/* Folds the new entry's bits into the old one, or takes them away;
 * gives whether the old one is then empty (deleted). */
template <typename T, typename Perm>
static bool tovari_merge_perm(struct tovari_acl_info *a, struct tovari_acl_info *b, bool is_delete)
{
	// The reference points into the entry already in the list, so the change takes effect in
	// place. T must have members called head and perm, and Perm must be the exact type of perm for
	// the reference to bind.
	Perm &perm = container_of(a, T, head)->perm;
	const Perm bits = container_of(b, T, head)->perm;

	// With an old mask of 6, adding 1 gives 7, while deleting 2 gives 4, which keeps the entry
	// alive. Deleting 6 gives 0, and the true result then marks it as empty. The casts narrow the
	// int that the bit operators yield for small types.
	if (is_delete)
		perm = (Perm)(perm & ~bits);
	else
		perm = (Perm)(perm | bits);
	return !perm;
}

static bool tovari_same_path_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	return tovari_same_name_union(&container_of(a, struct tovari_path_acl, head)->name,
				      &container_of(b, struct tovari_path_acl, head)->name);
}

static bool tovari_same_path2_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_path2_acl, head);
	const auto *p2 = container_of(b, struct tovari_path2_acl, head);

	// The order of the names matters: a rename from one name to another is not the same rule as
	// the reverse.
	return tovari_same_name_union(&p1->name1, &p2->name1) && tovari_same_name_union(&p1->name2, &p2->name2);
}

static bool tovari_same_path_number_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_path_number_acl, head);
	const auto *p2 = container_of(b, struct tovari_path_number_acl, head);

	return tovari_same_name_union(&p1->name, &p2->name) && tovari_same_number_union(&p1->number, &p2->number);
}

static bool tovari_same_mkdev_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_mkdev_acl, head);
	const auto *p2 = container_of(b, struct tovari_mkdev_acl, head);

	return tovari_same_name_union(&p1->name, &p2->name) && tovari_same_number_union(&p1->mode, &p2->mode) &&
	       tovari_same_number_union(&p1->major, &p2->major) && tovari_same_number_union(&p1->minor, &p2->minor);
}

static bool tovari_same_mount_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_mount_acl, head);
	const auto *p2 = container_of(b, struct tovari_mount_acl, head);

	return tovari_same_name_union(&p1->dev_name, &p2->dev_name) &&
	       tovari_same_name_union(&p1->dir_name, &p2->dir_name) &&
	       tovari_same_name_union(&p1->fs_type, &p2->fs_type) && tovari_same_number_union(&p1->flags, &p2->flags);
}

/* The permission bits of the keywords of one kind that occur in the
 * operation list. */
static unsigned int tovari_perm_of(const char *operation, unsigned int count, const char *(*keyword)(unsigned int))
{
	// The keyword's index becomes the bit number, so each keyword table must keep the order of its
	// operation constants. If keywords 0 and 2 occur, the result is 1 | 4 = 5. Zero means the list
	// has no keyword of this kind, which tovari_write_file takes as the sign to try the next kind.
	unsigned int perm = 0;

	for (unsigned int i = 0; i < count; i++)
		if (tovari_permstr(operation, keyword(i)))
			perm |= 1u << i;
	return perm;
}

static const char *tovari_path_kw(unsigned int i) { return tovari_path_keyword[i]; }
// These three go through two tables: the operation's index within its kind gives the index of the
// access-control keyword, and that gives the text. The check functions print through the same
// tables, so logged lines use the words accepted here.
static const char *tovari_path2_kw(unsigned int i) { return tovari_mac_keywords[tovari_pp2mac[i]]; }
static const char *tovari_pn_kw(unsigned int i) { return tovari_mac_keywords[tovari_pn2mac[i]]; }
static const char *tovari_mkdev_kw(unsigned int i) { return tovari_mac_keywords[tovari_pnnn2mac[i]]; }

extern "C" int tovari_write_file(struct tovari_acl_param *param)
{
	// The operation list is read once, and the parse calls below then consume the remaining words
	// in order. The first kind with a matching keyword takes the whole line, so one line makes
	// entries of one kind only.
	const char *operation = tovari_read_token(param);
	unsigned int perm;
	// This value stands when an argument fails to parse, because tovari_update_domain is then not
	// reached.
	int error = -EINVAL;

	perm = tovari_perm_of(operation, TOVARI_MAX_PATH_OPERATION, tovari_path_kw);
	if (perm) {
		// The zero fill matters on failure: the put calls run even when parsing stopped early, so
		// a field that was never reached must not hold stack garbage.
		struct tovari_path_acl e = {};

		e.head.type = TOVARI_TYPE_PATH_ACL;
		e.perm = (u16)perm;
		if (tovari_parse_name_union(param, &e.name))
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_path_acl,
						     tovari_merge_perm<struct tovari_path_acl, u16>);
		// This runs on success and failure alike, giving back whatever references the local entry
		// still holds.
		tovari_put_name_union(&e.name);
		return error;
	}
	perm = tovari_perm_of(operation, TOVARI_MAX_PATH2_OPERATION, tovari_path2_kw);
	if (perm) {
		struct tovari_path2_acl e = {};

		e.head.type = TOVARI_TYPE_PATH2_ACL;
		e.perm = (u8)perm;
		// If the first name fails to parse, the second is not attempted, yet both are put below.
		if (tovari_parse_name_union(param, &e.name1) && tovari_parse_name_union(param, &e.name2))
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_path2_acl,
						     tovari_merge_perm<struct tovari_path2_acl, u8>);
		tovari_put_name_union(&e.name1);
		tovari_put_name_union(&e.name2);
		return error;
	}
	perm = tovari_perm_of(operation, TOVARI_MAX_PATH_NUMBER_OPERATION, tovari_pn_kw);
	if (perm) {
		struct tovari_path_number_acl e = {};

		e.head.type = TOVARI_TYPE_PATH_NUMBER_ACL;
		e.perm = (u8)perm;
		if (tovari_parse_name_union(param, &e.name) && tovari_parse_number_union(param, &e.number))
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_path_number_acl,
						     tovari_merge_perm<struct tovari_path_number_acl, u8>);
		tovari_put_name_union(&e.name);
		tovari_put_number_union(&e.number);
		return error;
	}
	perm = tovari_perm_of(operation, TOVARI_MAX_MKDEV_OPERATION, tovari_mkdev_kw);
	if (perm) {
		struct tovari_mkdev_acl e = {};

		e.head.type = TOVARI_TYPE_MKDEV_ACL;
		e.perm = (u8)perm;
		if (tovari_parse_name_union(param, &e.name) && tovari_parse_number_union(param, &e.mode) &&
		    tovari_parse_number_union(param, &e.major) && tovari_parse_number_union(param, &e.minor))
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_mkdev_acl,
						     tovari_merge_perm<struct tovari_mkdev_acl, u8>);
		tovari_put_name_union(&e.name);
		tovari_put_number_union(&e.mode);
		tovari_put_number_union(&e.major);
		tovari_put_number_union(&e.minor);
		return error;
	}
	if (tovari_permstr(operation, tovari_mac_keywords[TOVARI_MAC_FILE_MOUNT])) {
		struct tovari_mount_acl e = {};

		e.head.type = TOVARI_TYPE_MOUNT_ACL;
		// The arguments are read as device, directory, filesystem type and flags. A mount entry
		// has no permission mask, so there is nothing to merge and no merge function is passed.
		if (tovari_parse_name_union(param, &e.dev_name) && tovari_parse_name_union(param, &e.dir_name) &&
		    tovari_parse_name_union(param, &e.fs_type) && tovari_parse_number_union(param, &e.flags))
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_mount_acl, nullptr);
		tovari_put_name_union(&e.dev_name);
		tovari_put_name_union(&e.dir_name);
		tovari_put_name_union(&e.fs_type);
		tovari_put_number_union(&e.flags);
		return error;
	}
	return -EINVAL;
}

/* Checks. */

/* Appends "/" to a name that lacks it; the encoder left room. */
static void tovari_add_slash(struct tovari_path_info *buf)
{
	char *name = const_cast<char *>(buf->name);
	const size_t len = strlen(name);

	// Without this test a name that already ends in a slash would get a second one.
	if (buf->is_dir)
		return;
	// For "/tmp/a", of length 6, the slash goes to index 6 and the terminator to index 7, so the
	// buffer needs at least one byte beyond the original string.
	name[len] = '/';
	name[len + 1] = '\0';
	// The facts kept beside the name, is_dir among them, describe the old string and must be
	// computed again before matching.
	tovari_fill_path_info(buf);
}

static bool tovari_get_realpath(struct tovari_path_info *buf, const struct path *path)
{
	// On success the caller owns the string and must kfree it. On failure the name is null and the
	// other fields stay unset, so buf must not be used for matching.
	buf->name = tovari_realpath_from_path(path);
	if (buf->name) {
		tovari_fill_path_info(buf);
		return true;
	}
	return false;
}

static int tovari_audit_path_log(struct tovari_request_info *r)
{
	// The text has the form of a policy line that tovari_write_file parses. A return of 1 asks the
	// caller to repeat the check.
	return tovari_supervisor(r, "file %s %s\n", tovari_path_keyword[r->param.path.operation],
				 r->param.path.filename->name);
}

extern "C" int tovari_path_permission(struct tovari_request_info *r, u8 operation,
				      const struct tovari_path_info *filename)
{
	int error;

	// Type and mode are set anew for this operation, overwriting what the caller had in r.
	// tovari_check_open_permission depends on this when it looks at r.mode afterwards. The caller
	// must be inside the read lock, since the entries are walked here.
	r->type = tovari_p2mac[operation];
	r->mode = (u8)tovari_get_mode(r->domain->ns, r->profile, r->type);
	if (r->mode == TOVARI_CONFIG_DISABLED)
		return 0;
	r->param_type = TOVARI_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = operation;
	// The result of tovari_check_acl is not used directly; it reaches the supervisor through r. On
	// 1 the entries are walked again rather than the old outcome being reused.
	do {
		tovari_check_acl(r, tovari_check_path_acl);
		error = tovari_audit_path_log(r);
	} while (error == 1);
	return error;
}

extern "C" int tovari_check_open_permission(struct tovari_domain_info *domain, const struct path *path, const int flag)
{
	const u8 acc_mode = (u8)(flag & O_ACCMODE);
	int error = 0;
	struct tovari_path_info buf;
	struct tovari_request_info r;
	struct tovari_obj_info obj = {};
	int idx;

	obj.path1 = path;
	// The exit path frees this name even when the check is disabled and no path was looked up, so
	// it must start as null.
	buf.name = nullptr;
	r.mode = TOVARI_CONFIG_DISABLED;
	idx = tovari_read_lock();
	if (tovari_init_request_info(&r, domain, TOVARI_MAC_FILE_OPEN) != TOVARI_CONFIG_DISABLED) {
		if (!tovari_get_realpath(&buf, path)) {
			error = -ENOMEM;
			goto out;
		}
		r.obj = &obj;
		/* Read-only is 0, write-only 1, read-write 2 (and 3). */
		if (acc_mode != O_WRONLY)
			error = tovari_path_permission(&r, TOVARI_TYPE_READ, &buf);
		// Opening read-write needs both permissions: the read check comes first, and a refusal
		// there skips this one, leaving r.mode as the read check set it. With O_APPEND the append
		// permission is asked for instead of write, not in addition.
		if (!error && acc_mode != O_RDONLY)
			error = tovari_path_permission(&r, (flag & O_APPEND) ? TOVARI_TYPE_APPEND : TOVARI_TYPE_WRITE,
						       &buf);
	}
out:
	kfree(buf.name);
	tovari_read_unlock(idx);
	// r.mode is now the mode of the last operation checked. Outside enforcing mode errors are
	// dropped, including -ENOMEM from a failed path lookup.
	if (r.mode != TOVARI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

extern "C" int tovari_path_perm(const u8 operation, const struct path *path, const char *target)
{
	struct tovari_request_info r;
	struct tovari_obj_info obj = {};
	int error;
	struct tovari_path_info buf;
	bool is_enforce;
	struct tovari_path_info symlink_target;
	int idx;

	if (tovari_init_request_info(&r, nullptr, tovari_p2mac[operation]) == TOVARI_CONFIG_DISABLED)
		return 0;
	// Saved now because tovari_path_permission writes r.mode again; the final decision uses the
	// mode found at the start.
	is_enforce = (r.mode == TOVARI_CONFIG_ENFORCING);
	// Both early exits below are failed allocations of a name, so they share this value.
	error = -ENOMEM;
	buf.name = nullptr;
	symlink_target.name = nullptr;
	obj.path1 = path;
	idx = tovari_read_lock();
	if (!tovari_get_realpath(&buf, path))
		goto out;
	r.obj = &obj;
	switch (operation) {
	case TOVARI_TYPE_RMDIR:
	case TOVARI_TYPE_CHROOT:
		// These operations act on directories, so the name is given its trailing slash before it
		// is compared with the entries.
		tovari_add_slash(&buf);
		break;
	case TOVARI_TYPE_SYMLINK:
		symlink_target.name = tovari_encode(target);
		if (!symlink_target.name)
			goto out;
		tovari_fill_path_info(&symlink_target);
		// obj points at a local variable, so the target is valid only during the check. Its string
		// is freed after tovari_path_permission returns, not before.
		obj.symlink_target = &symlink_target;
		break;
	}
	error = tovari_path_permission(&r, operation, &buf);
	if (operation == TOVARI_TYPE_SYMLINK)
		kfree(symlink_target.name);
out:
	kfree(buf.name);
	tovari_read_unlock(idx);
	if (!is_enforce)
		error = 0;
	return error;
}

extern "C" int tovari_path_number_perm(const u8 type, const struct path *path, unsigned long number)
{
	struct tovari_request_info r;
	struct tovari_obj_info obj = {};
	int error = -ENOMEM;
	struct tovari_path_info buf;
	int idx;

	// A path without a dentry is let through unchecked. Both returns happen before the lock is
	// taken, so there is nothing to undo.
	if (tovari_init_request_info(&r, nullptr, tovari_pn2mac[type]) == TOVARI_CONFIG_DISABLED || !path->dentry)
		return 0;
	obj.path1 = path;
	idx = tovari_read_lock();
	if (!tovari_get_realpath(&buf, path))
		goto out;
	r.obj = &obj;
	// The slash must be added before the checks, as both the matching and the logged line use this
	// name.
	if (type == TOVARI_TYPE_MKDIR)
		tovari_add_slash(&buf);
	r.param_type = TOVARI_TYPE_PATH_NUMBER_ACL;
	r.param.path_number.operation = type;
	r.param.path_number.filename = &buf;
	r.param.path_number.number = number;
	do {
		char num[64];
		u8 radix;

		// The radix affects only the logged text; matching uses the raw number. A chmod mode of
		// 493 is shown in octal, as 755, while an ioctl command of 255 is shown in hexadecimal, as
		// ff. Operations not listed, such as those passing ids, fall to decimal.
		switch (type) {
		case TOVARI_TYPE_CREATE:
		case TOVARI_TYPE_MKDIR:
		case TOVARI_TYPE_MKFIFO:
		case TOVARI_TYPE_MKSOCK:
		case TOVARI_TYPE_CHMOD:
			radix = TOVARI_VALUE_TYPE_OCTAL;
			break;
		case TOVARI_TYPE_IOCTL:
			radix = TOVARI_VALUE_TYPE_HEXADECIMAL;
			break;
		default:
			radix = TOVARI_VALUE_TYPE_DECIMAL;
		}
		tovari_print_ulong(num, sizeof(num), number, radix);
		tovari_check_acl(&r, tovari_check_path_number_acl);
		error = tovari_supervisor(&r, "file %s %s %s\n", tovari_mac_keywords[tovari_pn2mac[type]], buf.name,
					  num);
	} while (error == 1);
	// The label comes after this call because the only jump to it happens when the lookup gave no
	// name.
	kfree(buf.name);
out:
	tovari_read_unlock(idx);
	if (r.mode != TOVARI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

extern "C" int tovari_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev)
{
	struct tovari_request_info r;
	struct tovari_obj_info obj = {};
	int error = -ENOMEM;
	struct tovari_path_info buf;
	int idx;

	if (tovari_init_request_info(&r, nullptr, tovari_pnnn2mac[operation]) == TOVARI_CONFIG_DISABLED)
		return 0;
	obj.path1 = path;
	idx = tovari_read_lock();
	if (tovari_get_realpath(&buf, path)) {
		/* The device number comes in the user-space encoding. */
		const unsigned int major = (dev & 0xfff00) >> 8;
		// The major number has 12 bits in one piece, but the minor is split: its low 8 bits lie at
		// the bottom and the rest above the major. For 0x100801, the major is 0x800 >> 8 = 8, and
		// the minor is 0x01 | 0x100 = 257.
		const unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);

		r.obj = &obj;
		r.param_type = TOVARI_TYPE_MKDEV_ACL;
		r.param.mkdev.filename = &buf;
		r.param.mkdev.operation = operation;
		r.param.mkdev.mode = mode;
		r.param.mkdev.major = major;
		r.param.mkdev.minor = minor;
		do {
			tovari_check_acl(&r, tovari_check_mkdev_acl);
			// The mode is printed in octal and the device numbers in decimal, in the argument
			// order that tovari_write_file parses: name, mode, major, minor.
			error = tovari_supervisor(&r, "file %s %s 0%o %u %u\n",
						  tovari_mac_keywords[tovari_pnnn2mac[operation]], buf.name, mode, major,
						  minor);
		} while (error == 1);
		kfree(buf.name);
	}
	tovari_read_unlock(idx);
	if (r.mode != TOVARI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

extern "C" int tovari_path2_perm(const u8 operation, const struct path *path1, const struct path *path2)
{
	int error = -ENOMEM;
	struct tovari_path_info buf1, buf2;
	struct tovari_request_info r;
	struct tovari_obj_info obj = {};
	int idx;

	if (tovari_init_request_info(&r, nullptr, tovari_pp2mac[operation]) == TOVARI_CONFIG_DISABLED)
		return 0;
	// If the first lookup fails the second is never tried, yet the exit path frees both names, so
	// both must be null beforehand.
	buf1.name = nullptr;
	buf2.name = nullptr;
	obj.path1 = path1;
	obj.path2 = path2;
	idx = tovari_read_lock();
	if (!tovari_get_realpath(&buf1, path1) || !tovari_get_realpath(&buf2, path2))
		goto out;
	switch (operation) {
	case TOVARI_TYPE_RENAME:
	case TOVARI_TYPE_LINK:
		// For rename and link the first path alone decides whether both names get a slash. This
		// keeps the pair alike even when the second name doesn't exist yet. For pivot_root the
		// slashes are added without a test.
		if (!d_is_dir(path1->dentry))
			break;
		[[fallthrough]];
	case TOVARI_TYPE_PIVOT_ROOT:
		tovari_add_slash(&buf1);
		tovari_add_slash(&buf2);
		break;
	}
	r.obj = &obj;
	r.param_type = TOVARI_TYPE_PATH2_ACL;
	r.param.path2.operation = operation;
	r.param.path2.filename1 = &buf1;
	r.param.path2.filename2 = &buf2;
	// Both names stay allocated through every round, because r holds pointers to buf1 and buf2;
	// they are freed only after the loop ends.
	do {
		tovari_check_acl(&r, tovari_check_path2_acl);
		error = tovari_supervisor(&r, "file %s %s %s\n", tovari_mac_keywords[tovari_pp2mac[operation]],
					  buf1.name, buf2.name);
	} while (error == 1);
out:
	kfree(buf1.name);
	kfree(buf2.name);
	tovari_read_unlock(idx);
	if (r.mode != TOVARI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

/* Environment variables. */

static bool tovari_check_env_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	// The entry's name serves as the pattern and the requested variable as the text, so one entry
	// may cover several variables.
	return tovari_path_matches_pattern(r->param.environ.name, container_of(ptr, struct tovari_env_acl, head)->env);
}

static bool tovari_same_env_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	return container_of(a, struct tovari_env_acl, head)->env == container_of(b, struct tovari_env_acl, head)->env;
}

extern "C" int tovari_env_perm(struct tovari_request_info *r, const char *env)
{
	struct tovari_path_info environ;
	int error;

	// A missing or empty name is allowed without consulting the policy or the supervisor.
	if (!env || !*env)
		return 0;
	// The string is borrowed from the caller and not freed here. It must stay unchanged until this
	// function returns, since r points to it through environ.
	environ.name = env;
	tovari_fill_path_info(&environ);
	r->param_type = TOVARI_TYPE_ENV_ACL;
	r->param.environ.name = &environ;
	do {
		tovari_check_acl(r, tovari_check_env_acl);
		error = tovari_supervisor(r, "misc env %s\n", env);
	} while (error == 1);
	// The supervisor's answer is passed on as it is. Unlike most checks above, this one doesn't
	// turn errors into 0 outside enforcing mode.
	return error;
}

extern "C" int tovari_write_misc(struct tovari_acl_param *param)
{
	struct tovari_env_acl e = {};
	const char *data;
	int error;

	// The prefix test is given the address of the data pointer so that it can move past "env ";
	// the next token read is then the variable's name.
	if (!tovari_str_starts(&param->data, "env "))
		return -EINVAL;
	e.head.type = TOVARI_TYPE_ENV_ACL;
	data = tovari_read_token(param);
	// An entry names a variable, not a value, so "PATH=/bin" is refused while "PATH" is accepted.
	// Nothing has been acquired yet, so returning directly leaks nothing.
	if (!tovari_correct_word(data) || strchr(data, '='))
		return -EINVAL;
	// This takes a reference to the shared name, which is what lets tovari_same_env_acl compare
	// pointers. The reference is given back below whether or not the update succeeded.
	e.env = tovari_get_name(data);
	if (!e.env)
		return -ENOMEM;
	error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_env_acl, nullptr);
	tovari_put_name(e.env);
	return error;
}
