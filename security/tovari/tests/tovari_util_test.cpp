// TOVARI's words, patterns and policy lines: tables of words, paths and
// domain names the checks accept or refuse, of names against patterns
// (every wildcard form), of numbers and their printed radix, of encoded
// bytes; then rules written into a domain's list, merged and deleted,
// and profile lines read back as configuration bytes.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>

#include <string.h>

#include <string>
#include <vector>

#include "../tovari.h"

namespace tovari_util_test {

namespace {

/* The kernel namespace and domain, made once for the whole program. */
void tovari_mm_init_once()
{
	// The flag lasts for the whole process, so several tests can ask for the setup in whatever
	// order they run, and tovari_mm_init still runs a single time.
	static bool done;

	if (!done)
		tovari_mm_init();
	done = true;
}

struct WordCase {
	const char *word;
	bool correct;
};

TEST(TovariWord, Table)
{
	// One slash and twenty "\*" pairs make 41 characters, the longest run of counted wildcards the
	// table expects to pass. The strings are built before the table because its rows hold bare
	// c_str pointers, which need them alive and unchanged.
	const std::string twenty = std::string("/") + [] {
		std::string s;
		for (int i = 0; i < 20; i++)
			s += "\\*";
		return s;
	}();
	// The twenty-first wildcard is of another kind than the first twenty and the word is still
	// refused, so the budget is shared between the kinds.
	const std::string twenty_one = twenty + "\\$";
	const std::string twenty_uncounted = twenty + "\\+\\?\\x\\a\\-\\\\";
	// An octal escape needs three digits and is for bytes that cannot stand plainly: "\040" is 32,
	// a space, and "\177" is 127, but "\101" is 65, the printable letter A, and "\400" is 256, too
	// large for a byte. A "\{...\}" group must fill a whole path component, with a slash before
	// and after it, no slash inside, and both ends present.
	const std::vector<WordCase> cases = {
		{"", false},
		{"a b", false},
		{"a\x7f", false},
		{"\\040", true},
		{"\\101", false},
		{"\\177", true},
		{"\\400", false},
		{"\\04", false},
		{"\\", false},
		{"\\q", false},
		{"\\\\", true},
		{"/usr/lib\\{x\\}/y", false},
		{"/usr/\\{lib\\}x", false},
		{"/usr/\\{lib\\}/x", true},
		{"/a/\\{b/c\\}/", false},
		{"/a/\\{b\\*", false},
		{"/a\\}/", false},
		{"\\+\\?\\x\\a\\-\\\\", true},
		{twenty.c_str(), true},
		{twenty_one.c_str(), false},
		// The uncounted escapes do not use up the budget.
		{twenty_uncounted.c_str(), true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tovari_correct_word(c.word), c.correct) << c.word;
}

// A path needs a slash somewhere but not at its start: "foo/bar" passes while "foo" does not. A
// leading "./" is refused although it contains a slash.
TEST(TovariWord, PathsAndDomains)
{
	EXPECT_FALSE(tovari_correct_path("./foo"));
	EXPECT_FALSE(tovari_correct_path("foo"));
	EXPECT_TRUE(tovari_correct_path("foo/bar"));
	EXPECT_TRUE(tovari_correct_path("/foo.bar"));

	// The bare namespace is a full domain name. After it, one space and a path must follow in
	// turn, so a trailing space fails, and one bad path fails the name whether it comes last
	// ("sbin") or in the middle ("./x").
	const std::vector<WordCase> domains = {
		{"<kernel>", true},
		{"<kernel> /sbin/init", true},
		{"<kernel> /sbin/init /bin/sh", true},
		{"<kernel> ", false},
		{"<>", false},
		{"kernel", false},
		{"<kernel> sbin", false},
		{"<kernel> ./x /bin/sh", false},
	};
	for (const auto &c : domains)
		EXPECT_EQ(tovari_correct_domain((const unsigned char *)c.word), c.correct) << c.word;
	// Null has to be refused as a bad name, not dereferenced.
	EXPECT_FALSE(tovari_correct_domain(nullptr));
}

struct MatchCase {
	const char *name;
	const char *pattern;
	bool matches;
};

// The matcher works on filled records, so both strings go through tovari_fill_path_info first;
// without it the length, directory and pattern fields would still be zero. The records borrow the
// strings and last for this call alone.
bool matches(const char *name, const char *pattern)
{
	struct tovari_path_info n = {.name = name}, p = {.name = pattern};

	tovari_fill_path_info(&n);
	tovari_fill_path_info(&p);
	return tovari_path_matches_pattern(&n, &p);
}

TEST(TovariPattern, Table)
{
	// "\*" stays within one component, and a name ending in a slash needs a pattern ending in one.
	// "\@" also stops at a dot; "\$", "\X" and "\A" need at least one digit, hex digit or letter.
	// "\-" takes names out of what the part before it matched, several times over if repeated.
	// "\{\*\}" stands for one or more directories, each matching the inner pattern, so "/var/log"
	// fails. An encoded byte such as "\040" counts as one character for "\?".
	const std::vector<MatchCase> cases = {
		{"/tmp/a", "/tmp/\\*", true},
		{"/tmp/a/b", "/tmp/\\*", false},
		{"/tmp/", "/tmp/\\*", false},
		{"/tmp/a/", "/tmp/\\*", false},
		{"/tmp/a/", "/tmp/\\*/", true},
		{"/etc/a.conf", "/etc/\\@.conf", true},
		{"/etc/a.b.conf", "/etc/\\@.conf", false},
		{"/etc/a.b.conf", "/etc/\\*.conf", true},
		{"/proc/12/status", "/proc/\\$/status", true},
		{"/proc//status", "/proc/\\$/status", false},
		{"/proc/1a/status", "/proc/\\$/status", false},
		{"/dev/tty1a", "/dev/tty\\X", true},
		{"/dev/ttyS", "/dev/tty\\A", true},
		{"/dev/tty", "/dev/tty\\A", false},
		{"/home/alice", "/home/\\*\\-root", true},
		{"/home/root", "/home/\\*\\-root", false},
		{"/home/bob", "/home/\\*\\-root\\-bob", false},
		{"/var/a/log", "/var/\\{\\*\\}/log", true},
		{"/var/a/b/log", "/var/\\{\\*\\}/log", true},
		{"/var/log", "/var/\\{\\*\\}/log", false},
		{"/var/a/b/log", "/var/\\{a\\}/log", false},
		{"/a\\040b", "/a\\?b", true},
		{"/a\\040b", "/a\\*", true},
		{"/a\\040b", "/a\\040b", true},
		{"/a\\040b", "/a\\041b", false},
		{"/a\\\\b", "/a\\\\b", true},
		{"/a\\\\b", "/a\\?b", true},
		{"/x7", "/x\\+", true},
		{"/xa", "/x\\+", false},
		{"/xf", "/x\\x", true},
		{"/xQ", "/x\\a", true},
		{"/etc/passwd", "/etc/passwd", true},
		{"/etc/passwd", "/etc/shadow", false},
		{"/", "/\\*", false},
		{"/abc", "/\\*\\*", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(matches(c.name, c.pattern), c.matches) << c.name << " against " << c.pattern;
}

TEST(TovariPattern, LiteralPrefix)
{
	// The literal prefix counts characters as written: slash and "a" are 2, "\040" is 4, the
	// doubled backslash is 2, "b" and slash are 2, which gives 10. Escapes that stand for a single
	// byte do not end the prefix; "\*" does.
	struct tovari_path_info p = {.name = "/a\\040\\\\b/\\*"};

	tovari_fill_path_info(&p);
	EXPECT_EQ(p.const_len, 10);
	EXPECT_TRUE(p.is_patterned);
	EXPECT_FALSE(p.is_dir);
	// The same record is filled again, so each derived field has to be overwritten; a stale
	// is_patterned would still be true here.
	p.name = "/usr/";
	tovari_fill_path_info(&p);
	EXPECT_EQ(p.const_len, 5);
	EXPECT_FALSE(p.is_patterned);
	EXPECT_TRUE(p.is_dir);
}

// For refused text the bounds are placeholders that are not compared. A null printed skips the
// printing check, as for the range "5-10".
struct NumberCase {
	const char *text;
	bool ok;
	unsigned long lo, hi;
	const char *printed;
};

TEST(TovariNumber, Table)
{
	// The radix is remembered beside the value: "010" is 8 and prints as octal again, and "0x1f"
	// is 31 and prints with capital digits. "08" has no octal reading and is expected as decimal
	// 8. A range needs both bounds in rising order and nothing after them, which rules out "10-5",
	// "5-", "-5" and "5-10x".
	const std::vector<NumberCase> cases = {
		{"10-5", false, 0, 0, nullptr},
		{"0x", false, 0, 0, nullptr},
		{"010", true, 8, 8, "010"},
		{"0x1f", true, 31, 31, "0x1F"},
		{"0", true, 0, 0, "0"},
		{"08", true, 8, 8, "8"},
		{"5-10", true, 5, 10, nullptr},
		{"5-", false, 0, 0, nullptr},
		{"5-10x", false, 0, 0, nullptr},
		{"-5", false, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		// The parser takes writable text, so the literal is copied. A new row must fit in 31
		// characters and the terminator, because strcpy has no limit of its own.
		char line[32];
		struct tovari_acl_param param = {};
		struct tovari_number_union u;

		strcpy(line, c.text);
		param.data = line;
		const bool ok = tovari_parse_number_union(&param, &u);
		EXPECT_EQ(ok, c.ok) << c.text;
		// The test does not initialise u, so its values may be read only after a parse that
		// succeeded.
		if (!ok || !c.ok)
			continue;
		EXPECT_EQ(u.values[0], c.lo) << c.text;
		EXPECT_EQ(u.values[1], c.hi) << c.text;
		if (c.printed) {
			char buf[64];
			tovari_print_ulong(buf, sizeof(buf), u.values[0], u.value_type[0]);
			EXPECT_STREQ(buf, c.printed) << c.text;
		}
		// Both bounds belong to the range: for "5-10" the value 5 is accepted, and 11, one past
		// the top, is not.
		EXPECT_TRUE(tovari_compare_number_union(c.lo, &u));
		EXPECT_FALSE(tovari_compare_number_union(c.hi + 1, &u));
	}
}

TEST(TovariText, EncodeNormalizeAndTokens)
{
	// The space becomes "\040" and the backslash is doubled, so the result is itself a correct
	// word. The caller owns the returned string and frees it with kfree.
	char *w = tovari_encode("a b\\c");
	ASSERT_NE(w, nullptr);
	EXPECT_STREQ(w, "a\\040b\\\\c");
	EXPECT_TRUE(tovari_correct_word(w));
	kfree(w);
	// The length form encodes exactly the bytes given: 0xff is octal 377 and the newline is octal
	// 012.
	w = tovari_encode2("\xff\n", 2);
	EXPECT_STREQ(w, "\\377\\012");
	kfree(w);
	// Zero length gives an allocated empty string, not null, so it has to be freed like the
	// others.
	w = tovari_encode2("x", 0);
	ASSERT_NE(w, nullptr);
	EXPECT_STREQ(w, "");
	kfree(w);
	EXPECT_EQ(tovari_encode(nullptr), nullptr);

	// Tabs, the newline and byte 0x7f count as blanks. Leading and trailing ones vanish and runs
	// shrink to one space, all within the same buffer.
	char line[] = "  \tfile   read\x7f /etc/x \n";
	tovari_normalize_line((unsigned char *)line);
	EXPECT_STREQ(line, "file read /etc/x");

	// Tokens are taken from the line in place and param.data moves past each. After the last one
	// it points to an empty string, so a caller can test for the end without a null check.
	struct tovari_acl_param param = {.data = line};
	EXPECT_STREQ(tovari_read_token(&param), "file");
	EXPECT_STREQ(tovari_read_token(&param), "read");
	EXPECT_STREQ(tovari_read_token(&param), "/etc/x");
	EXPECT_STREQ(param.data, "");

	// A keyword must equal a whole item between slashes; "read" inside "unread" does not count.
	EXPECT_TRUE(tovari_permstr("read/write", "write"));
	EXPECT_TRUE(tovari_permstr("read/write", "read"));
	EXPECT_FALSE(tovari_permstr("unread", "read"));
	EXPECT_FALSE(tovari_permstr("mkdir", "rmdir"));
}

TEST(TovariText, DomainNameFromLine)
{
	tovari_mm_init_once();
	char line[] = "<kernel> /sbin/init /bin/sh exec.argv[0]=x";
	struct tovari_acl_param param = {.data = line};
	// The name takes in words while they look like paths. The first that does not, here the
	// condition, stays in param.data for the next parser.
	const struct tovari_path_info *d = tovari_get_domainname(&param);

	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->name, "<kernel> /sbin/init /bin/sh");
	EXPECT_STREQ(param.data, "exec.argv[0]=x");
	tovari_put_name(d);
}

/* A domain of the kernel namespace for rules written by the tests. */
class TovariRules : public ::testing::Test {
protected:
	// Google Test builds a new fixture for every test, so each starts with an empty rule list. The
	// list head must point to itself before the first insertion or walk.
	void SetUp() override
	{
		tovari_mm_init_once();
		domain.ns = &tovari_kernel_namespace;
		INIT_LIST_HEAD(&domain.acl_info_list);
	}

	// The line is copied with its terminator because the parser takes writable text. The result is
	// 0 or a negative error code, passed on as it came.
	int write(const char *text, bool is_delete = false)
	{
		std::vector<char> buf(text, text + strlen(text) + 1);
		return tovari_write_domain2(&tovari_kernel_namespace, &domain.acl_info_list, buf.data(), is_delete);
	}

	// Deletion marks an entry and leaves it linked, so walking the list alone would count rules
	// that are no longer in force.
	std::vector<const struct tovari_acl_info *> live()
	{
		std::vector<const struct tovari_acl_info *> v;
		struct tovari_acl_info *ptr;
		list_for_each_entry(ptr, &domain.acl_info_list, list)
		{
			if (!ptr->is_deleted)
				v.push_back(ptr);
		}
		return v;
	}

	/* Whether the domain's list grants the path operation on the name. */
	bool grants(u8 operation, const char *name)
	{
		// The zeroed request starts as not granted. param_type has to agree with the union member
		// filled below, and the lookup goes straight to the list, with no profile mode involved.
		struct tovari_request_info r = {};
		struct tovari_path_info n = {.name = name};

		tovari_fill_path_info(&n);
		r.domain = &domain;
		r.param_type = TOVARI_TYPE_PATH_ACL;
		r.param.path.filename = &n;
		r.param.path.operation = operation;
		tovari_check_acl(&r, tovari_check_path_acl);
		return r.granted;
	}

	struct tovari_domain_info domain = {};
};

TEST_F(TovariRules, MergeAndDelete)
{
	ASSERT_EQ(write("file read/write /etc/shadow"), 0);
	ASSERT_EQ(write("file append /etc/shadow"), 0);
	ASSERT_EQ(live().size(), 1u);
	// The list holds the embedded head, and container_of steps back to the record around it. The
	// pointer stays good through the later deletions because these only mark the record.
	auto *acl = container_of(live()[0], struct tovari_path_acl, head);
	// Read, write and append are bits 1, 2 and 3, so the merged mask is 2 + 4 + 8 = 14. Deleting
	// write takes away 4 and leaves 10.
	EXPECT_EQ(acl->perm, (1u << TOVARI_TYPE_READ) | (1u << TOVARI_TYPE_WRITE) | (1u << TOVARI_TYPE_APPEND));
	ASSERT_EQ(write("file write /etc/shadow", true), 0);
	EXPECT_EQ(acl->perm, (1u << TOVARI_TYPE_READ) | (1u << TOVARI_TYPE_APPEND));
	EXPECT_TRUE(grants(TOVARI_TYPE_READ, "/etc/shadow"));
	EXPECT_FALSE(grants(TOVARI_TYPE_WRITE, "/etc/shadow"));

	// Taking every bit away deletes the entry; adding revives it.
	ASSERT_EQ(write("file read/append /etc/shadow", true), 0);
	EXPECT_TRUE(live().empty());
	ASSERT_EQ(write("file read /etc/shadow"), 0);
	ASSERT_EQ(live().size(), 1u);
	// The address is the old one: the marked record was used again instead of a second one being
	// added.
	EXPECT_EQ(live()[0], &acl->head);
	// Deleting a rule that was never there is reported, not quietly accepted.
	EXPECT_EQ(write("file read /etc/nothing", true), -ENOENT);
}

TEST_F(TovariRules, ParseRefusals)
{
	// The first kind with a keyword wins: "mkdir" is left out.
	ASSERT_EQ(write("file read/mkdir /tmp/x"), 0);
	ASSERT_EQ(live().size(), 1u);
	EXPECT_EQ(live()[0]->type, TOVARI_TYPE_PATH_ACL);
	EXPECT_EQ(write("file frobnicate /tmp/x"), -EINVAL);
	EXPECT_EQ(write("file read"), -EINVAL);
	EXPECT_EQ(write("file read /tmp/a\\qb"), -EINVAL);
	EXPECT_EQ(write("file mkdir /tmp/x 10-5"), -EINVAL);
	EXPECT_EQ(write("misc env A=B"), -EINVAL);
	EXPECT_EQ(write("network inet stream bind 127.0.0.1 65536"), -EINVAL);
	EXPECT_EQ(write("network inet stream frob 127.0.0.1 80"), -EINVAL);
	EXPECT_EQ(write("network inet pipe bind 127.0.0.1 80"), -EINVAL);
	EXPECT_EQ(write("network inet stream bind 127.0.0.x 80"), -EINVAL);
	// A condition that does not parse refuses the line, not just itself.
	EXPECT_EQ(write("file read /tmp/y task.uid==0"), -EINVAL);
	// "0755" and "493" are different rules.
	ASSERT_EQ(write("file mkdir /tmp/\\*/ 0755"), 0);
	// Octal 0755 is 448 + 40 + 5 = 493, the same value, but the radix takes part in the
	// comparison. With the read rule above, that makes three live entries, so the refused lines
	// added none.
	ASSERT_EQ(write("file mkdir /tmp/\\*/ 493"), 0);
	EXPECT_EQ(live().size(), 3u);
}

TEST_F(TovariRules, PatternsGrant)
{
	// In the last component "\-" takes ".ssh" out of what "\*" matches. The write check fails for
	// another reason: the name matches but the permission bit is missing.
	ASSERT_EQ(write("file read /home/\\*/\\*\\-.ssh"), 0);
	EXPECT_TRUE(grants(TOVARI_TYPE_READ, "/home/alice/notes"));
	EXPECT_FALSE(grants(TOVARI_TYPE_READ, "/home/alice/.ssh"));
	EXPECT_FALSE(grants(TOVARI_TYPE_WRITE, "/home/alice/notes"));
}

struct AddressCase {
	const char *text;
	bool ok;
	const char *printed;
};

TEST(TovariAddress, Table)
{
	// A range with equal bounds prints as one address. Both ends must be of the same family, and a
	// missing end, a short address or trailing text refuses the word.
	const std::vector<AddressCase> cases = {
		{"127.0.0.1", true, "127.0.0.1"},
		{"10.0.0.0-10.255.255.255", true, "10.0.0.0-10.255.255.255"},
		{"10.0.0.1-10.0.0.1", true, "10.0.0.1"},
		{"::1", true, "::1"},
		{"fe80::1-fe80::ff", true, "fe80::1-fe80::ff"},
		{"10.0.0.1-", false, nullptr},
		{"10.0.0.1-::1", false, nullptr},
		{"10.0.0", false, nullptr},
		{"10.0.0.1x", false, nullptr},
	};
	for (const auto &c : cases) {
		std::vector<char> line(c.text, c.text + strlen(c.text) + 1);
		struct tovari_acl_param param = {.data = line.data()};
		struct tovari_ipaddr_union u = {};

		EXPECT_EQ(tovari_parse_ipaddr_union(&param, &u), c.ok) << c.text;
		if (!c.ok)
			continue;
		// Two IPv6 texts of at most 45 characters, a dash and the terminator need 92 bytes, so a
		// range fits.
		char buf[128];
		tovari_print_ip(buf, sizeof(buf), &u);
		EXPECT_STREQ(buf, c.printed);
	}
}

TEST_F(TovariRules, NetworkEntries)
{
	ASSERT_EQ(write("network inet stream connect 10.0.0.0-10.255.255.255 1-65535"), 0);
	ASSERT_EQ(write("network inet stream bind 10.0.0.0-10.255.255.255 1-65535"), 0);
	ASSERT_EQ(write("network unix dgram send /tmp/\\*"), 0);
	ASSERT_EQ(live().size(), 2u);
	const auto *inet = container_of(live()[0], struct tovari_inet_acl, head);
	// Two lines with the same address and port range share one record: bind is bit 0 and connect
	// bit 2, so perm is 1 + 4 = 5. Removing both bits below leaves the unix entry as the one live
	// rule.
	EXPECT_EQ(inet->perm, (1 << TOVARI_NETWORK_BIND) | (1 << TOVARI_NETWORK_CONNECT));
	EXPECT_EQ(inet->port.values[1], 65535u);
	ASSERT_EQ(write("network inet stream bind/connect 10.0.0.0-10.255.255.255 1-65535", true), 0);
	EXPECT_EQ(live().size(), 1u);
}

struct ProfileCase {
	const char *line;
	int result;
	int slot; /* -1: the default configuration */
	int config;
};

TEST(TovariProfile, Lines)
{
	tovari_mm_init_once();
	// A namespace of its own keeps these profiles out of the kernel namespace that other tests
	// use.
	struct tovari_policy_namespace ns = {};
	ns.name = "<test>";
	for (auto &l : ns.group_list)
		INIT_LIST_HEAD(&l);
	// The rows run in order on one namespace, so the 195 set by the first is still expected later.
	// It is enforcing 3 plus the log bits 64 and 128. An operation or category slot starts from
	// 255: learning without the grant log is 255 - 128 - 7 + 1 = 121, and permissive is 255 - 7 +
	// 2 = 250. An operation under the wrong category is refused, and use_default leaves the
	// default configuration as it was.
	const std::vector<ProfileCase> cases = {
		{"0-CONFIG={ mode=enforcing }", 0, -1, 195},
		{"0-CONFIG::file::execute={ mode=learning grant_log=no }", 0, TOVARI_MAC_FILE_EXECUTE, 121},
		{"0-CONFIG::file={ mode=permissive }", 0, TOVARI_MAX_MAC_INDEX + TOVARI_MAC_CATEGORY_FILE, 250},
		{"0-CONFIG::file={ use_default }", 0, TOVARI_MAX_MAC_INDEX + TOVARI_MAC_CATEGORY_FILE, 255},
		{"0-CONFIG::network::inet_stream_bind={ mode=learning mode=enforcing }", 0,
		 TOVARI_MAC_NETWORK_INET_STREAM_BIND, 251},
		{"0-CONFIG::file::inet_stream_bind={ mode=learning }", -EINVAL, -1, 195},
		{"0-CONFIG={ use_default }", 0, -1, 195},
		{"256-COMMENT=x", -EINVAL, -1, 195},
		{"1-COMMENT", -EINVAL, -1, 195},
		{"0-PREFERENCE={ max_audit_log=7 max_learning_entry=9 }", 0, -1, 195},
	};
	for (const auto &c : cases) {
		struct tovari_io_buffer head = {};
		std::vector<char> buf(c.line, c.line + strlen(c.line) + 1);

		head.write_buf = buf.data();
		head.w.ns = &ns;
		EXPECT_EQ(tovari_write_profile(&head), c.result) << c.line;
		ASSERT_NE(ns.profile_ptr[0], nullptr);
		const struct tovari_profile *p = ns.profile_ptr[0];
		// Refused lines and lines for other profiles are checked against profile 0 too, to show
		// that they left it unchanged.
		EXPECT_EQ(c.slot < 0 ? p->default_config : p->config[c.slot], c.config) << c.line;
	}
	// The refused COMMENT line still made profile 1, with its defaults.
	ASSERT_NE(ns.profile_ptr[1], nullptr);
	// 192 is both log bits, 64 + 128, with mode 0, disabled.
	EXPECT_EQ(ns.profile_ptr[1]->default_config, 192);
	EXPECT_EQ(ns.profile_ptr[1]->pref[TOVARI_PREF_MAX_LEARNING_ENTRY], 2048u);
	EXPECT_EQ(ns.profile_ptr[0]->pref[TOVARI_PREF_MAX_AUDIT_LOG], 7u);
	EXPECT_EQ(ns.profile_ptr[0]->pref[TOVARI_PREF_MAX_LEARNING_ENTRY], 9u);
	// Profile 3 was never written, yet the lookup gives a usable record whose configuration is 0,
	// so callers need not test for null.
	EXPECT_EQ(tovari_profile(&ns, 3)->default_config, 0);
}

} // namespace

} // namespace tovari_util_test
