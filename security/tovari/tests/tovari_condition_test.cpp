// TOVARI's conditions: a table of condition texts the parser takes or
// refuses, each taken one printed back as written (in pieces, through a
// small read buffer); shared records for equal texts; transition
// preferences only on pure execute entries; and a table of clauses held
// against a request whose objects' attributes are given.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>

#include <string.h>

#include <string>
#include <vector>

#include "../tovari.h"

namespace tovari_condition_test {

namespace {

class TovariCondition : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool done;

		if (!done)
			tovari_mm_init();
		done = true;
		domain.ns = &tovari_kernel_namespace;
		domain.domainname = tovari_kernel_domain.domainname;
		INIT_LIST_HEAD(&domain.acl_info_list);
	}

	int write(const char *text, bool is_delete = false)
	{
		std::vector<char> buf(text, text + strlen(text) + 1);
		return tovari_write_domain2(&tovari_kernel_namespace, &domain.acl_info_list, buf.data(), is_delete);
	}

	std::vector<struct tovari_acl_info *> live()
	{
		std::vector<struct tovari_acl_info *> v;
		struct tovari_acl_info *ptr;
		list_for_each_entry(ptr, &domain.acl_info_list, list)
		{
			if (!ptr->is_deleted)
				v.push_back(ptr);
		}
		return v;
	}

	/* The entry as the domain policy file prints it, read chunk bytes
	 * per call so that every resumption point is crossed. */
	static std::string print(struct tovari_acl_info *acl, size_t chunk)
	{
		struct tovari_io_buffer head = {};
		std::vector<char> rb(4096);
		std::vector<char> ubuf(chunk);
		std::string out;
		bool done = false;

		head.read_buf = rb.data();
		head.readbuf_size = rb.size();
		head.type = TOVARI_DOMAINPOLICY;
		for (int round = 0; round < 100000; round++) {
			head.read_user_buf = ubuf.data();
			head.read_user_buf_avail = chunk;
			if (!done)
				done = tovari_print_entry(&head, acl);
			else
				tovari_flush(&head);
			out.append(ubuf.data(), chunk - head.read_user_buf_avail);
			if (done && !head.r.w_pos)
				break;
		}
		return out;
	}

	struct tovari_domain_info domain = {};
};

struct ParseCase {
	const char *line;
	int result;
	/* What the entry prints, when it differs from the line. */
	const char *printed;
};

TEST_F(TovariCondition, ParseAndPrint)
{
	const std::vector<ParseCase> cases = {
		{"file read /etc/a task.uid=0", 0, nullptr},
		{"file read /etc/a task.uid!=0-99 task.gid=0x10-0x1F", 0, nullptr},
		{"file read /etc/a path1.perm=owner_write owner_write=path1.perm", 0, nullptr},
		{"file read /etc/a path1.type=directory path1.uid=path1.gid", 0, nullptr},
		{"file read /etc/a path1.parent.perm=01777 path1.ino=0755", 0, nullptr},
		{"file read /etc/a 5-7=task.pid", 0, nullptr},
		{"file execute /bin/sh exec.argv[0]=\"/bin/sh\" exec.argv[5]!=\"\"", 0, nullptr},
		{"file execute /bin/sh exec.envp[\"LD_PRELOAD\"]=NULL exec.envp[\"HOME\"]!=\"/root\"", 0, nullptr},
		{"file execute /bin/sh exec.realpath=\"/bin/\\*\" exec.argc=1-3", 0, nullptr},
		{"file symlink /tmp/l symlink.target!=\"/etc/\\*\"", 0, nullptr},
		{"file read /etc/a grant_log=yes", 0, nullptr},
		{"file read /etc/a task.uid=0 grant_log=no", 0, nullptr},
		{"file execute /bin/sh child", 0, nullptr},
		{"file execute /bin/sh <kernel> /sbin/init task.euid=0", 0, nullptr},
		{"file execute /bin/sh /usr/bin/x grant_log=yes", 0, nullptr},
		// A condition on arguments is taken on any entry; it never holds
		// outside an execution.
		{"file read /etc/a exec.argv[0]=\"x\"", 0, nullptr},
		{"file read /etc/a exec.envc=0", 0, nullptr},
		{"file read /etc/a task.uid=@users", 0, nullptr},
		{"file execute /bin/sh exec.realpath=@shells", 0, nullptr},
		{"file read /etc/a task.uid==0", -EINVAL, nullptr},
		{"file read /etc/a =0", -EINVAL, nullptr},
		{"file read /etc/a !=0", -EINVAL, nullptr},
		{"file read /etc/a task.uid", -EINVAL, nullptr},
		{"file read /etc/a task.uid=", -EINVAL, nullptr},
		{"file read /etc/a task.uid=x", -EINVAL, nullptr},
		{"file read /etc/a @users=0", -EINVAL, nullptr},
		{"file read /etc/a grant_log=yes grant_log=yes", -EINVAL, nullptr},
		{"file read /etc/a grant_log!=yes", -EINVAL, nullptr},
		{"file read /etc/a grant_log=maybe", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[0x1]=\"x\"", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[01]=\"x\"", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[1]x=\"x\"", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[1]=x", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[1]=\"", -EINVAL, nullptr},
		{"file execute /bin/sh exec.argv[1]=\"a\\qb\"", -EINVAL, nullptr},
		{"file execute /bin/sh exec.envp[\"A\"=NULL", -EINVAL, nullptr},
		{"file execute /bin/sh exec.envp[\"A\\q\"]=NULL", -EINVAL, nullptr},
		{"file execute /bin/sh exec.envp[\"A\"]=null", -EINVAL, nullptr},
		{"file execute /bin/sh exec.realpath=/bin/sh", -EINVAL, nullptr},
		{"file execute /bin/sh exec.realpath=task.uid", -EINVAL, nullptr},
		{"file execute /bin/sh <bad name", -EINVAL, nullptr},
		// A transition preference only on an entry that grants execution
		// alone; elsewhere the line changes nothing.
		{"file read /etc/a child", -ENOMEM, nullptr},
		{"file read/execute /bin/sh child", -ENOMEM, nullptr},
		{"misc env HOME keep", -ENOMEM, nullptr},
	};
	for (const auto &c : cases) {
		const size_t before = live().size();

		EXPECT_EQ(write(c.line), c.result) << c.line;
		if (c.result) {
			EXPECT_EQ(live().size(), before) << c.line;
			continue;
		}
		ASSERT_EQ(live().size(), before + 1) << c.line;
		const std::string want = std::string(c.printed ? c.printed : c.line) + "\n";
		EXPECT_EQ(print(live().back(), 4096), want);
		EXPECT_EQ(print(live().back(), 3), want);
	}
}

TEST_F(TovariCondition, SharedRecords)
{
	ASSERT_EQ(write("file read /etc/a task.uid=0 exec.argv[1]=\"-x\""), 0);
	ASSERT_EQ(write("file write /etc/b task.uid=0 exec.argv[1]=\"-x\""), 0);
	ASSERT_EQ(live().size(), 2u);
	struct tovari_condition *cond = live()[0]->cond;
	ASSERT_NE(cond, nullptr);
	EXPECT_EQ(live()[1]->cond, cond);
	EXPECT_EQ(atomic_read(&cond->head.users), 2);
	EXPECT_EQ(cond->condc, 2);
	EXPECT_EQ(cond->numbers_count, 1);
	EXPECT_EQ(cond->argc, 1);

	// Same operands, other condition: a second entry; the same condition
	// text merges into the first.
	ASSERT_EQ(write("file read /etc/a task.uid=1"), 0);
	ASSERT_EQ(write("file append /etc/a task.uid=0 exec.argv[1]=\"-x\""), 0);
	ASSERT_EQ(live().size(), 3u);
	EXPECT_EQ(container_of(live()[0], struct tovari_path_acl, head)->perm,
		  (1u << TOVARI_TYPE_READ) | (1u << TOVARI_TYPE_APPEND));
	EXPECT_EQ(atomic_read(&cond->head.users), 2);

	// Deleting a rule takes only the entry with that condition.
	ASSERT_EQ(write("file read /etc/a task.uid=1", true), 0);
	ASSERT_EQ(live().size(), 2u);
	EXPECT_EQ(live()[0]->cond, cond);
	EXPECT_EQ(write("file read /etc/a", true), -ENOENT);

	// The grant-log setting and the transit name are part of the record.
	ASSERT_EQ(write("file execute /bin/a child"), 0);
	ASSERT_EQ(write("file execute /bin/a keep"), 0);
	ASSERT_EQ(write("file execute /bin/b keep"), 0);
	auto v = live();
	ASSERT_EQ(v.size(), 5u);
	EXPECT_NE(v[2]->cond, v[3]->cond);
	EXPECT_EQ(v[3]->cond, v[4]->cond);
	EXPECT_STREQ(v[3]->cond->transit->name, "keep");
	EXPECT_EQ(v[3]->cond->condc, 0);
}

struct EvalCase {
	std::string condition;
	bool holds;
};

/* A request on a directory /d (uid 5, gid 7, mode 040751) whose parent
 * is owned by uid 0 with mode 01777, on device 8:1. */
TEST_F(TovariCondition, Evaluate)
{
	struct tovari_obj_info obj = {};
	obj.validate_done = true;
	obj.stat_valid[TOVARI_PATH1] = true;
	obj.stat_valid[TOVARI_PATH1_PARENT] = true;
	obj.stat[TOVARI_PATH1] = {.uid = KUIDT_INIT(5), .gid = KGIDT_INIT(7), .ino = 42, .mode = S_IFDIR | 0751,
				  .dev = MKDEV(8, 1), .rdev = 0};
	obj.stat[TOVARI_PATH1_PARENT] = {.uid = KUIDT_INIT(0), .gid = KGIDT_INIT(0), .ino = 2, .mode = S_IFDIR | 01777,
					 .dev = MKDEV(8, 1), .rdev = 0};
	const unsigned int uid = from_kuid(&init_user_ns, current_cred()->uid);
	const std::string uid_text = std::to_string(uid);

	const std::vector<EvalCase> cases = {
		{"path1.uid=5", true},
		{"path1.uid=0-4", false},
		{"path1.uid!=0-4", true},
		{"path1.uid=path1.gid", false},
		{"path1.uid=3-9 path1.gid=7", true},
		{"path1.type=directory", true},
		{"path1.type=file", false},
		{"path1.type!=file", true},
		{"path1.perm=0751", true},
		{"path1.perm=owner_write", true},
		{"owner_write=path1.perm", true},
		{"path1.perm=group_write", false},
		{"path1.perm!=group_write", true},
		{"path1.parent.perm=sticky", true},
		{"path1.perm=sticky", false},
		{"owner_read=owner_write", false},
		{"owner_read!=owner_write", false},
		{"task.uid=owner_read", false},
		{"task.uid!=owner_read", false},
		{"path1.major=8 path1.minor=1 path1.ino=40-50", true},
		{"path1.parent.uid=0 path1.parent.ino=2", true},
		// The second object is absent: its slots are not valid.
		{"path2.uid=0", false},
		{"path2.uid!=0", false},
		{"path2.parent.perm=sticky", false},
		// No execution: exec clauses never hold.
		{"exec.argc=0-100", false},
		{"exec.realpath=\"/bin/sh\"", false},
		{"exec.argv[5]!=\"x\"", false},
		{"exec.envp[\"A\"]=NULL", false},
		{"symlink.target=\"\\*\"", false},
		{"task.uid=" + uid_text, true},
		{"task.uid!=" + uid_text, false},
		{"task.uid=0-4294967295 task.gid=0-4294967295", true},
	};
	for (const auto &c : cases) {
		const std::string line = "file read /d/ " + c.condition;
		std::vector<char> buf(line.begin(), line.end());
		buf.push_back('\0');
		std::vector<char> again = buf;

		ASSERT_EQ(tovari_write_domain2(&tovari_kernel_namespace, &domain.acl_info_list, buf.data(), false), 0)
			<< line;
		struct tovari_acl_info *acl = live().back();
		struct tovari_request_info r = {};
		r.obj = &obj;
		r.domain = &domain;
		EXPECT_EQ(tovari_condition(&r, acl->cond), c.holds) << c.condition;
		// Without an object, attribute clauses fail.
		if (c.condition.rfind("path", 0) == 0) {
			r.obj = nullptr;
			EXPECT_FALSE(tovari_condition(&r, acl->cond)) << c.condition;
		}
		// The walk grants only when the condition holds.
		struct tovari_path_info n = {.name = "/d/"};
		tovari_fill_path_info(&n);
		r.obj = &obj;
		r.param_type = TOVARI_TYPE_PATH_ACL;
		r.param.path.filename = &n;
		r.param.path.operation = TOVARI_TYPE_READ;
		tovari_check_acl(&r, tovari_check_path_acl);
		EXPECT_EQ(r.granted, c.holds) << c.condition;
		ASSERT_EQ(tovari_write_domain2(&tovari_kernel_namespace, &domain.acl_info_list, again.data(), true), 0);
	}
}

TEST_F(TovariCondition, SymlinkTarget)
{
	struct tovari_path_info target = {.name = "/etc/passwd"};
	tovari_fill_path_info(&target);
	struct tovari_obj_info obj = {};
	obj.validate_done = true;
	obj.symlink_target = &target;
	ASSERT_EQ(write("file symlink /tmp/l symlink.target=\"/etc/\\*\""), 0);
	ASSERT_EQ(write("file symlink /tmp/m symlink.target!=\"/etc/\\*\""), 0);
	struct tovari_request_info r = {};
	r.obj = &obj;
	r.domain = &domain;
	EXPECT_TRUE(tovari_condition(&r, live()[0]->cond));
	EXPECT_FALSE(tovari_condition(&r, live()[1]->cond));
	obj.symlink_target = nullptr;
	EXPECT_FALSE(tovari_condition(&r, live()[0]->cond));
	EXPECT_FALSE(tovari_condition(&r, live()[1]->cond));
}

} // namespace

} // namespace tovari_condition_test
