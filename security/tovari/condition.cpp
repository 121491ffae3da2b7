// TOVARI's conditions: the clauses written after an ACL entry's operands,
// all of which must hold for the entry to apply. A condition is parsed
// once into one shared, deduplicated record (a header and five arrays:
// clauses, number operands, name operands, argument entries, environment
// entries) and evaluated against each request whose operands matched.
//
// Records are immutable once on tovari_condition_list; the list changes
// only under tovari_policy_lock, and the collector frees a record once
// its user count is 0.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/highmem.h>
#include <korvu/kdev_t.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/panic.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

#include "tovari.h"

extern "C" {

const char *const tovari_condition_keyword[TOVARI_MAX_CONDITION_KEYWORD] = {
	"task.uid",	    "task.euid",	 "task.suid",	       "task.fsuid",	     "task.gid",
	"task.egid",	    "task.sgid",	 "task.fsgid",	       "task.pid",	     "task.ppid",
	"exec.argc",	    "exec.envc",	 "socket",	       "symlink",	     "file",
	"block",	    "directory",	 "char",	       "fifo",		     "setuid",
	"setgid",	    "sticky",		 "owner_read",	       "owner_write",	     "owner_execute",
	"group_read",	    "group_write",	 "group_execute",      "others_read",	     "others_write",
	"others_execute",   "exec.realpath",	 "symlink.target",     "path1.uid",	     "path1.gid",
	"path1.ino",	    "path1.major",	 "path1.minor",	       "path1.perm",	     "path1.type",
	"path1.dev_major",  "path1.dev_minor",	 "path2.uid",	       "path2.gid",	     "path2.ino",
	"path2.major",	    "path2.minor",	 "path2.perm",	       "path2.type",	     "path2.dev_major",
	"path2.dev_minor",  "path1.parent.uid", "path1.parent.gid",   "path1.parent.ino",   "path1.parent.perm",
	"path2.parent.uid", "path2.parent.gid", "path2.parent.ino",   "path2.parent.perm",
};

/* Appends one byte of a string as a word: a backslash doubled, a visible
 * byte as itself, any other as a backslash and three octal digits. The
 * byte is dropped when its form would pass limit; gives false then. */
bool tovari_encode_byte(char *buf, int *len, int limit, unsigned char c)
{
	int pos = *len;

	if (c == '\\') {
		if (pos + 2 > limit)
			return false;
		buf[pos++] = '\\';
		buf[pos++] = '\\';
	} else if (c > ' ' && c < 127) {
		if (pos + 1 > limit)
			return false;
		buf[pos++] = (char)c;
	} else {
		if (pos + 4 > limit)
			return false;
		buf[pos++] = '\\';
		buf[pos++] = (char)((c >> 6) + '0');
		buf[pos++] = (char)(((c >> 3) & 7) + '0');
		buf[pos++] = (char)((c & 7) + '0');
	}
	*len = pos;
	return true;
}

} // extern "C"

/* Whether the text of len bytes is a double-quoted word: quotes at both
 * ends around nothing or a correct word. */
static bool tovari_dqword_ok(const char *start, size_t len)
{
	if (len < 2 || start[0] != '"' || start[len - 1] != '"')
		return false;
	return len == 2 || tovari_correct_word2(start + 1, len - 2);
}

extern "C" const struct tovari_path_info *tovari_get_dqword(char *start)
{
	const size_t len = strlen(start);

	if (!tovari_dqword_ok(start, len))
		return nullptr;
	start[len - 1] = '\0';
	return tovari_get_name(start + 1);
}

static u8 tovari_condition_keyword_index(const char *word)
{
	for (u8 i = 0; i < TOVARI_MAX_CONDITION_KEYWORD; i++)
		if (!strcmp(word, tovari_condition_keyword[i]))
			return i;
	return TOVARI_MAX_CONDITION_KEYWORD;
}

/* Where a clause's operands go. In the counting pass (store false) the
 * counts go up and nothing is kept; in the storing pass each count goes
 * down as its array fills. */
struct tovari_cond_cursor {
	bool store;
	u8 grant_log;
	u16 condc, numbers_count, names_count, argc, envc;
	struct tovari_condition_element *condp;
	struct tovari_number_union *numbers;
	struct tovari_name_union *names;
	struct tovari_argv *argv;
	struct tovari_envp *envp;
	struct tovari_policy_namespace *ns;
};

static void tovari_cond_count(struct tovari_cond_cursor *c, u16 *count) { *count = (u16)(c->store ? *count - 1 : *count + 1); }

/* A number operand: a number or range, or with allow_group "@" and a
 * number group name. */
static bool tovari_cond_number(struct tovari_cond_cursor *c, char *text, bool allow_group)
{
	struct tovari_acl_param param = {.data = text, .list = nullptr, .ns = c->ns, .is_delete = false};
	struct tovari_number_union scratch;

	if (*text == '@') {
		if (!allow_group)
			return false;
		if (c->store) {
			if (!tovari_parse_number_union(&param, c->numbers))
				return false;
		} else if (!tovari_correct_word(text + 1)) {
			return false;
		}
	} else if (!tovari_parse_number_union(&param, c->store ? c->numbers : &scratch) || *param.data) {
		return false;
	}
	if (c->store)
		c->numbers++;
	tovari_cond_count(c, &c->numbers_count);
	return true;
}

/* A name operand: "@" and a path group name, or a double-quoted word. */
static bool tovari_cond_name(struct tovari_cond_cursor *c, char *text)
{
	if (*text == '@') {
		if (c->store) {
			struct tovari_acl_param param = {.data = text + 1, .list = nullptr, .ns = c->ns, .is_delete = false};

			c->names->group = tovari_get_group(&param, TOVARI_PATH_GROUP);
			if (!c->names->group)
				return false;
		} else if (!tovari_correct_word(text + 1)) {
			return false;
		}
	} else if (c->store) {
		c->names->filename = tovari_get_dqword(text);
		if (!c->names->filename)
			return false;
	} else if (!tovari_dqword_ok(text, strlen(text))) {
		return false;
	}
	if (c->store)
		c->names++;
	tovari_cond_count(c, &c->names_count);
	return true;
}

static void tovari_cond_element(struct tovari_cond_cursor *c, u8 left, u8 right, bool equals)
{
	if (c->store) {
		c->condp->left = left;
		c->condp->right = right;
		c->condp->equals = equals;
		c->condp++;
	}
	tovari_cond_count(c, &c->condc);
}

/* One clause, split at its operator: left and right are its operands. */
static bool tovari_cond_clause(struct tovari_cond_cursor *c, char *left, char *right, bool equals)
{
	if (!strcmp(left, "grant_log")) {
		/* In the storing pass the counting pass has already vetted it. */
		if (!c->store) {
			if (!equals || c->grant_log != TOVARI_GRANTLOG_AUTO)
				return false;
			if (!strcmp(right, "yes"))
				c->grant_log = TOVARI_GRANTLOG_YES;
			else if (!strcmp(right, "no"))
				c->grant_log = TOVARI_GRANTLOG_NO;
			else
				return false;
		}
		return true;
	}
	if (!strncmp(left, "exec.argv[", 10)) {
		char *cp = left + 10;
		unsigned long index;

		if (tovari_parse_ulong(&index, &cp) != TOVARI_VALUE_TYPE_DECIMAL || strcmp(cp, "]"))
			return false;
		if (c->store) {
			c->argv->value = tovari_get_dqword(right);
			if (!c->argv->value)
				return false;
			c->argv->index = index;
			c->argv->is_not = !equals;
			c->argv++;
		} else if (!tovari_dqword_ok(right, strlen(right))) {
			return false;
		}
		tovari_cond_count(c, &c->argc);
		tovari_cond_element(c, TOVARI_ARGV_ENTRY, 255, equals);
		return true;
	}
	if (!strncmp(left, "exec.envp[\"", 11)) {
		char *name = left + 11;
		const size_t len = strlen(name);
		const bool is_null = !strcmp(right, "NULL");

		if (len < 2 || strcmp(name + len - 2, "\"]") || !tovari_correct_word2(name, len - 2))
			return false;
		if (c->store) {
			name[len - 2] = '\0';
			c->envp->name = tovari_get_name(name);
			if (!c->envp->name)
				return false;
			if (!is_null) {
				c->envp->value = tovari_get_dqword(right);
				if (!c->envp->value)
					return false;
			}
			c->envp->is_not = !equals;
			c->envp++;
		} else if (!is_null && !tovari_dqword_ok(right, strlen(right))) {
			return false;
		}
		tovari_cond_count(c, &c->envc);
		tovari_cond_element(c, TOVARI_ENVP_ENTRY, 255, equals);
		return true;
	}
	u8 l = tovari_condition_keyword_index(left);
	u8 r;

	if (l == TOVARI_MAX_CONDITION_KEYWORD) {
		if (!tovari_cond_number(c, left, false))
			return false;
		l = TOVARI_NUMBER_UNION;
	}
	if (l == TOVARI_COND_EXEC_REALPATH || l == TOVARI_COND_SYMLINK_TARGET) {
		if (!tovari_cond_name(c, right))
			return false;
		r = TOVARI_NAME_UNION;
	} else {
		r = tovari_condition_keyword_index(right);
		if (r == TOVARI_MAX_CONDITION_KEYWORD) {
			if (!tovari_cond_number(c, right, true))
				return false;
			r = TOVARI_NUMBER_UNION;
		}
	}
	tovari_cond_element(c, l, r, equals);
	return true;
}

/* The counting pass splits each item in place: the space after it and
 * the "=" (or the "!" of "!=") become NUL, so the storing pass finds the
 * right operand after the left one's NUL, past a remaining "=". */
static bool tovari_cond_walk(struct tovari_cond_cursor *c, char *start, const char *end)
{
	char *pos = start;

	while (pos < end) {
		char *item = pos;
		char *right;
		bool equals = true;

		if (!c->store) {
			char *sp = strchr(item, ' ');
			char *eq;

			if (sp)
				*sp = '\0';
			eq = strchr(item, '=');
			if (!eq || eq == item || strstr(item, "=="))
				return false;
			if (eq[-1] == '!') {
				if (eq - 1 == item)
					return false;
				eq[-1] = '\0';
				equals = false;
			} else {
				*eq = '\0';
			}
			right = eq + 1;
		} else {
			right = item + strlen(item) + 1;
			if (*right == '=') {
				equals = false;
				right++;
			}
		}
		/* Storing a quoted word cuts its closing quote: step on first. */
		pos = right + strlen(right) + 1;
		if (!tovari_cond_clause(c, item, right, equals))
			return false;
	}
	return true;
}

static void tovari_cond_layout(const struct tovari_condition *e, struct tovari_cond_cursor *c)
{
	const struct tovari_condition_arrays a = tovari_condition_layout(e);

	c->condp = a.condp;
	c->numbers = a.numbers;
	c->names = a.names;
	c->argv = a.argv;
	c->envp = a.envp;
}

static bool tovari_same_condition(const struct tovari_condition *a, const struct tovari_condition *b)
{
	return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
	       a->names_count == b->names_count && a->argc == b->argc && a->envc == b->envc &&
	       a->grant_log == b->grant_log && a->transit == b->transit &&
	       !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

/* The transit item, when the condition starts with one: a domain name,
 * a path, or one of the transition words. Gives false when one is there
 * but cannot be taken. */
static bool tovari_get_transit(struct tovari_acl_param *param, const struct tovari_path_info **transit)
{
	static const char *const words[] = {"keep", "initialize", "reset", "child", "parent"};
	char *start = param->data;
	const char *sp = strchr(start, ' ');
	const size_t len = sp ? (size_t)(sp - start) : strlen(start);
	bool is_transit = false;

	*transit = nullptr;
	if (*start == '<') {
		*transit = tovari_get_domainname(param);
		return *transit != nullptr;
	}
	if (tovari_correct_path2(start, len))
		is_transit = true;
	for (const char *w : words)
		if (strlen(w) == len && !strncmp(start, w, len))
			is_transit = true;
	if (!is_transit)
		return true;
	*transit = tovari_get_name(tovari_read_token(param));
	return *transit != nullptr;
}

extern "C" struct tovari_condition *tovari_get_condition(struct tovari_acl_param *param)
{
	struct tovari_condition *entry = nullptr;
	struct tovari_condition *found;
	struct tovari_condition e = {};
	struct tovari_cond_cursor c = {};
	const struct tovari_path_info *transit;
	char *start;
	const char *end;
	size_t size;

	if (!tovari_get_transit(param, &transit))
		return nullptr;
	start = param->data;
	end = start + strlen(start);
	c.ns = param->ns;
	if (!tovari_cond_walk(&c, start, end))
		goto out;
	e.condc = c.condc;
	e.numbers_count = c.numbers_count;
	e.names_count = c.names_count;
	e.argc = c.argc;
	e.envc = c.envc;
	e.grant_log = c.grant_log;
	e.transit = transit;
	size = sizeof(e) + tovari_condition_elements_size(e.condc) +
	       e.numbers_count * sizeof(struct tovari_number_union) + e.names_count * sizeof(struct tovari_name_union) +
	       e.argc * sizeof(struct tovari_argv) + e.envc * sizeof(struct tovari_envp);
	e.size = (u32)size;
	entry = (struct tovari_condition *)kzalloc(size, GFP_NOFS);
	if (!entry)
		goto out;
	*entry = e;
	transit = nullptr; /* the record holds it now */
	c.store = true;
	tovari_cond_layout(entry, &c);
	if (!tovari_cond_walk(&c, start, end))
		goto out;
	if (c.condc || c.numbers_count || c.names_count || c.argc || c.envc)
		panic("TOVARI: condition text parsed %u/%u/%u/%u/%u short of its count\n", c.condc,
		      c.numbers_count, c.names_count, c.argc, c.envc);
	if (mutex_lock_interruptible(&tovari_policy_lock))
		goto out;
	list_for_each_entry(found, &tovari_condition_list, head.list)
	{
		if (!tovari_same_condition(found, entry) || atomic_read(&found->head.users) == TOVARI_GC_IN_PROGRESS)
			continue;
		atomic_inc(&found->head.users);
		mutex_unlock(&tovari_policy_lock);
		tovari_del_condition(&entry->head.list);
		kfree(entry);
		return found;
	}
	if (tovari_memory_ok(entry)) {
		atomic_set(&entry->head.users, 1);
		list_add(&entry->head.list, &tovari_condition_list);
		mutex_unlock(&tovari_policy_lock);
		return entry;
	}
	mutex_unlock(&tovari_policy_lock);
out:
	if (entry) {
		/* The arrays were zero-filled, so unset operands put nothing. */
		tovari_del_condition(&entry->head.list);
		kfree(entry);
	}
	tovari_put_name(transit);
	return nullptr;
}

/* Fills one attribute slot from the dentry's inode. */
static void tovari_stat_slot(struct tovari_obj_info *obj, unsigned int slot, struct dentry *dentry)
{
	const struct inode *inode = d_backing_inode(dentry);
	struct tovari_mini_stat *stat = &obj->stat[slot];

	if (!inode)
		return;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->dev = inode->i_sb->s_dev;
	stat->rdev = inode->i_rdev;
	obj->stat_valid[slot] = true;
}

extern "C" void tovari_get_attributes(struct tovari_obj_info *obj)
{
	for (unsigned int i = 0; i < 2; i++) {
		const struct path *path = i ? obj->path2 : obj->path1;
		struct dentry *parent;

		if (!path || !path->dentry)
			continue;
		tovari_stat_slot(obj, i ? TOVARI_PATH2 : TOVARI_PATH1, path->dentry);
		parent = dget_parent(path->dentry);
		tovari_stat_slot(obj, i ? TOVARI_PATH2_PARENT : TOVARI_PATH1_PARENT, parent);
		dput(parent);
	}
}

extern "C" bool tovari_dump_page(struct korvu_binprm *bprm, unsigned long pos, struct tovari_page_dump *dump)
{
	struct page *page;
	long ret;

	if (!dump->data) {
		dump->data = (char *)kzalloc(PAGE_SIZE, GFP_NOFS);
		if (!dump->data)
			return false;
	}
	mmap_read_lock(bprm->mm);
	ret = get_user_pages_remote(bprm->mm, pos, 1, FOLL_FORCE, &page, nullptr);
	mmap_read_unlock(bprm->mm);
	if (ret <= 0)
		return false;
	if (page != dump->page) {
		const unsigned int offset = (unsigned int)(pos % PAGE_SIZE);
		const char *kaddr = (const char *)kmap_local_page(page);

		dump->page = page;
		memcpy(dump->data + offset, kaddr + offset, PAGE_SIZE - offset);
		kunmap_local(kaddr);
	}
	put_page(page);
	return true;
}

/* Checks one argument string against the argument entries for its
 * position; marks each such entry seen. */
static bool tovari_argv_ok(unsigned long index, const char *arg, unsigned int argc, const struct tovari_argv *argv,
			   u8 *checked)
{
	struct tovari_path_info text = {.name = arg};

	tovari_fill_path_info(&text);
	for (unsigned int i = 0; i < argc; i++) {
		if (argv[i].index != index)
			continue;
		checked[i] = 1;
		if (tovari_path_matches_pattern(&text, argv[i].value) == argv[i].is_not)
			return false;
	}
	return true;
}

/* Checks one environment string, already split into name and value,
 * against the environment entries whose name pattern it matches. */
static bool tovari_envp_ok(const char *name, const char *value, unsigned int envc, const struct tovari_envp *envp,
			   u8 *checked)
{
	struct tovari_path_info n = {.name = name};
	struct tovari_path_info v = {.name = value};

	tovari_fill_path_info(&n);
	tovari_fill_path_info(&v);
	for (unsigned int i = 0; i < envc; i++) {
		if (!tovari_path_matches_pattern(&n, envp[i].name))
			continue;
		checked[i] = 1;
		if (envp[i].value) {
			if (tovari_path_matches_pattern(&v, envp[i].value) == envp[i].is_not)
				return false;
		} else if (!envp[i].is_not) {
			return false;
		}
	}
	return true;
}

/* Reads the new program's argument and environment strings from its
 * pages and holds them against the condition's entries. */
static bool tovari_scan_bprm(struct tovari_execve *ee, unsigned int argc, const struct tovari_argv *argv,
			     unsigned int envc, const struct tovari_envp *envp)
{
	struct korvu_binprm *bprm = ee->bprm;
	char *arg_ptr = ee->tmp;
	int arg_len = 0;
	unsigned long pos = bprm->p;
	unsigned int offset = (unsigned int)(pos % PAGE_SIZE);
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	u8 local_checked[32];
	u8 *checked;
	bool result = true;

	if (argc + envc <= sizeof(local_checked)) {
		checked = local_checked;
		memset(local_checked, 0, sizeof(local_checked));
	} else {
		checked = (u8 *)kzalloc(argc + envc, GFP_NOFS);
		if (!checked)
			return false;
	}
	while (result && (argv_count || envp_count)) {
		if (!tovari_dump_page(bprm, pos, &ee->dump)) {
			result = false;
			break;
		}
		pos += PAGE_SIZE - offset;
		while (offset < PAGE_SIZE) {
			const unsigned char ch = (unsigned char)ee->dump.data[offset++];

			if (ch) {
				tovari_encode_byte(arg_ptr, &arg_len, TOVARI_EXEC_TMPSIZE - 10, ch);
				continue;
			}
			arg_ptr[arg_len] = '\0';
			arg_len = 0;
			if (argv_count) {
				if (!tovari_argv_ok((unsigned long)(bprm->argc - argv_count), arg_ptr, argc, argv, checked))
					result = false;
				argv_count--;
			} else if (envp_count) {
				char *value = strchr(arg_ptr, '=');

				if (value) {
					*value++ = '\0';
					if (!tovari_envp_ok(arg_ptr, value, envc, envp, checked + argc))
						result = false;
				}
				envp_count--;
			}
			if (!result || (!argv_count && !envp_count))
				break;
		}
		offset = 0;
	}
	for (unsigned int i = 0; result && i < argc; i++)
		if (!checked[i] && !argv[i].is_not)
			result = false;
	for (unsigned int i = 0; result && i < envc; i++) {
		if (checked[argc + i])
			continue;
		/* The variable is absent: "=NULL" and "!=" a value hold. */
		if (!envp[i].value == envp[i].is_not)
			result = false;
	}
	if (checked != local_checked)
		kfree(checked);
	return result;
}

/* The slot an attribute keyword reads, or TOVARI_MAX_PATH_STAT. */
static unsigned int tovari_stat_index(u8 keyword)
{
	if (keyword >= TOVARI_COND_PATH1_UID && keyword <= TOVARI_COND_PATH1_DEV_MINOR)
		return TOVARI_PATH1;
	if (keyword >= TOVARI_COND_PATH2_UID && keyword <= TOVARI_COND_PATH2_DEV_MINOR)
		return TOVARI_PATH2;
	if (keyword >= TOVARI_COND_PATH1_PARENT_UID && keyword <= TOVARI_COND_PATH1_PARENT_PERM)
		return TOVARI_PATH1_PARENT;
	if (keyword >= TOVARI_COND_PATH2_PARENT_UID && keyword <= TOVARI_COND_PATH2_PARENT_PERM)
		return TOVARI_PATH2_PARENT;
	return TOVARI_MAX_PATH_STAT;
}

static bool tovari_is_bit_operand(u8 keyword)
{
	return keyword >= TOVARI_COND_MODE_SETUID && keyword <= TOVARI_COND_MODE_OTHERS_EXECUTE;
}

static bool tovari_is_perm_operand(u8 keyword)
{
	return keyword == TOVARI_COND_PATH1_PERM || keyword == TOVARI_COND_PATH2_PERM ||
	       keyword == TOVARI_COND_PATH1_PARENT_PERM || keyword == TOVARI_COND_PATH2_PARENT_PERM;
}

/* The value of a keyword in the request; false when the request lacks
 * what it reads. */
static bool tovari_keyword_value(struct tovari_request_info *r, u8 keyword, unsigned long *value)
{
	static const unsigned long mode_value[] = {
		S_IFSOCK, S_IFLNK, S_IFREG, S_IFBLK, S_IFDIR, S_IFCHR, S_IFIFO, S_ISUID, S_ISGID, S_ISVTX,
		0400,	  0200,	   0100,    040,     020,     010,     04,	    02,	     01,
	};
	const struct cred *cred = current_cred();
	unsigned int slot;
	const struct tovari_mini_stat *stat;
	unsigned int field;

	switch (keyword) {
	case TOVARI_COND_TASK_UID:
		*value = from_kuid(&init_user_ns, cred->uid);
		return true;
	case TOVARI_COND_TASK_EUID:
		*value = from_kuid(&init_user_ns, cred->euid);
		return true;
	case TOVARI_COND_TASK_SUID:
		*value = from_kuid(&init_user_ns, cred->suid);
		return true;
	case TOVARI_COND_TASK_FSUID:
		*value = from_kuid(&init_user_ns, cred->fsuid);
		return true;
	case TOVARI_COND_TASK_GID:
		*value = from_kgid(&init_user_ns, cred->gid);
		return true;
	case TOVARI_COND_TASK_EGID:
		*value = from_kgid(&init_user_ns, cred->egid);
		return true;
	case TOVARI_COND_TASK_SGID:
		*value = from_kgid(&init_user_ns, cred->sgid);
		return true;
	case TOVARI_COND_TASK_FSGID:
		*value = from_kgid(&init_user_ns, cred->fsgid);
		return true;
	case TOVARI_COND_TASK_PID:
		*value = (unsigned long)task_tgid_vnr(current);
		return true;
	case TOVARI_COND_TASK_PPID:
		rcu_read_lock();
		*value = (unsigned long)task_tgid_vnr(rcu_dereference(current->real_parent));
		rcu_read_unlock();
		return true;
	case TOVARI_COND_EXEC_ARGC:
	case TOVARI_COND_EXEC_ENVC:
		if (!r->ee || !r->ee->bprm)
			return false;
		*value = (unsigned long)(keyword == TOVARI_COND_EXEC_ARGC ? r->ee->bprm->argc : r->ee->bprm->envc);
		return true;
	}
	if (keyword >= TOVARI_COND_TYPE_IS_SOCKET && keyword <= TOVARI_COND_MODE_OTHERS_EXECUTE) {
		*value = mode_value[keyword - TOVARI_COND_TYPE_IS_SOCKET];
		return true;
	}
	slot = tovari_stat_index(keyword);
	if (slot == TOVARI_MAX_PATH_STAT || !r->obj)
		return false;
	if (!r->obj->validate_done) {
		tovari_get_attributes(r->obj);
		r->obj->validate_done = true;
	}
	if (!r->obj->stat_valid[slot])
		return false;
	stat = &r->obj->stat[slot];
	/* The parent slots have uid, gid, ino and perm only, in that order. */
	if (slot == TOVARI_PATH1)
		field = keyword - TOVARI_COND_PATH1_UID;
	else if (slot == TOVARI_PATH2)
		field = keyword - TOVARI_COND_PATH2_UID;
	else if (slot == TOVARI_PATH1_PARENT)
		field = keyword - TOVARI_COND_PATH1_PARENT_UID;
	else
		field = keyword - TOVARI_COND_PATH2_PARENT_UID;
	if (slot == TOVARI_PATH1_PARENT || slot == TOVARI_PATH2_PARENT)
		field = field == 3 ? 5 : field;
	switch (field) {
	case 0:
		*value = from_kuid(&init_user_ns, stat->uid);
		break;
	case 1:
		*value = from_kgid(&init_user_ns, stat->gid);
		break;
	case 2:
		*value = stat->ino;
		break;
	case 3:
		*value = MAJOR(stat->dev);
		break;
	case 4:
		*value = MINOR(stat->dev);
		break;
	case 5:
		*value = stat->mode & 07777;
		break;
	case 6:
		*value = stat->mode & S_IFMT;
		break;
	case 7:
		*value = MAJOR(stat->rdev);
		break;
	default:
		*value = MINOR(stat->rdev);
		break;
	}
	return true;
}

/* A name clause: symlink.target or exec.realpath against its operand.
 * Gives -1 when the request lacks what it reads, else whether it matched. */
static int tovari_name_clause(struct tovari_request_info *r, u8 left, const struct tovari_name_union *name)
{
	if (left == TOVARI_COND_SYMLINK_TARGET) {
		if (!r->obj || !r->obj->symlink_target)
			return -1;
		return tovari_compare_name_union(r->obj->symlink_target, name) != nullptr;
	}
	if (!r->ee || !r->ee->bprm || !r->ee->bprm->file)
		return -1;
	struct tovari_path_info exe = {.name = tovari_realpath_from_path(&r->ee->bprm->file->f_path)};
	int matched;

	if (!exe.name)
		return -1;
	tovari_fill_path_info(&exe);
	matched = tovari_compare_name_union(&exe, name) != nullptr;
	kfree(exe.name);
	return matched;
}

extern "C" bool tovari_condition(struct tovari_request_info *r, const struct tovari_condition *cond)
{
	struct tovari_cond_cursor c = {};

	if (!cond)
		return true;
	if ((cond->argc || cond->envc) && (!r->ee || !r->ee->bprm))
		return false;
	tovari_cond_layout(cond, &c);
	for (u16 i = 0; i < cond->condc; i++) {
		const struct tovari_condition_element *e = &c.condp[i];
		const u8 left = e->left;
		const u8 right = e->right;
		const struct tovari_number_union *group = nullptr;
		unsigned long min_v[2], max_v[2];
		bool holds;

		if (left == TOVARI_ARGV_ENTRY || left == TOVARI_ENVP_ENTRY)
			continue;
		if (right == TOVARI_NAME_UNION) {
			const int matched = tovari_name_clause(r, left, c.names++);

			if (matched < 0 || (bool)matched != e->equals)
				return false;
			continue;
		}
		for (int side = 0; side < 2; side++) {
			const u8 operand = side ? right : left;

			if (operand == TOVARI_NUMBER_UNION) {
				const struct tovari_number_union *n = c.numbers++;

				if (n->group) {
					group = n;
					continue;
				}
				min_v[side] = n->values[0];
				max_v[side] = n->values[1];
			} else if (!tovari_keyword_value(r, operand, &min_v[side])) {
				return false;
			} else {
				max_v[side] = min_v[side];
			}
		}
		if (tovari_is_bit_operand(left) || tovari_is_bit_operand(right)) {
			/* A mode bit is only compared with a permission. */
			if (tovari_is_bit_operand(left) && tovari_is_perm_operand(right))
				holds = (max_v[1] & min_v[0]) != 0;
			else if (tovari_is_bit_operand(right) && tovari_is_perm_operand(left))
				holds = (max_v[0] & min_v[1]) != 0;
			else
				return false;
		} else if (group) {
			holds = tovari_number_matches_group(min_v[0], max_v[0], group->group);
		} else {
			holds = min_v[0] <= max_v[1] && max_v[0] >= min_v[1];
		}
		if (holds != e->equals)
			return false;
	}
	if (cond->argc || cond->envc)
		return tovari_scan_bprm(r->ee, cond->argc, c.argv, cond->envc, c.envp);
	return true;
}
