// Audit records and rules on the host: how values from outside are written
// into a record (quoted or hexadecimal, grown as needed), which wire rules
// are refused, and which (rule, event) pairs match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/af_unix.h>
#include <korvu/dcache.h>
#include <korvu/hvk_hooks.h>
#include <korvu/hvk_audit.h>
#include <korvu/inet_sock.h>
#include <korvu/rcupdate.h>
#include <korvu/ip.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../audit_internal.h"
#include "../../security/security_internal.h"

namespace audit_test {

namespace {

// Fixture for tests that build records. audit_log_start gives a null record while
// audit_initialized is 0, so SetUp raises the flag and TearDown puts back the value found, which
// lets a test clear it midway without touching the tests that follow.
class AuditRecordTest : public ::testing::Test {
protected:
	int saved_initialized_ = 0;

	void SetUp() override
	{
		// SetUp runs before every test of the fixture, but the socket-buffer and audit-buffer
		// caches are to be made once per process, hence the static flag.
		static bool ready;
		if (!ready) {
			skb_init();
			audit_buffer_cache_init();
			ready = true;
		}
		saved_initialized_ = audit_initialized;
		audit_initialized = 1;
	}
	void TearDown() override { audit_initialized = saved_initialized_; }

	// Copies the record's text by pointer and length, so the result does not depend on a
	// terminating zero and stays usable after the record is freed.
	static std::string text_of(struct audit_buffer *ab)
	{
		size_t len;
		const char *t = audit_buffer_text(ab, &len);
		return std::string(t, len);
	}

	/* The record's fields after its "audit(...): " header. */
	static std::string body_of(struct audit_buffer *ab)
	{
		// The 3 skipped below is the length of "): ". A text without that mark comes back whole,
		// so a failed comparison shows what was really written.
		std::string t = text_of(ab);
		size_t at = t.find("): ");
		return at == std::string::npos ? t : t.substr(at + 3);
	}
};

TEST_F(AuditRecordTest, header_carries_time_stamp_and_serial)
{
	// With no event context each record takes a serial of its own. The two are opened back to
	// back, because the check below wants b's serial to be exactly one above a's.
	struct audit_buffer *a = audit_log_start(nullptr, GFP_KERNEL, AUDIT_USER);
	struct audit_buffer *b = audit_log_start(nullptr, GFP_KERNEL, AUDIT_USER);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	unsigned long long sec;
	unsigned int ms, sa, sb;
	// The result 3 counts the converted numbers. Both calls write sec and ms, so the range check
	// on ms further down looks at b's stamp, while the serials are kept apart in sa and sb.
	ASSERT_EQ(sscanf(text_of(a).c_str(), "audit(%llu.%3u:%u): ", &sec, &ms, &sa), 3);
	ASSERT_EQ(sscanf(text_of(b).c_str(), "audit(%llu.%3u:%u): ", &sec, &ms, &sb), 3);
	EXPECT_EQ(sb, sa + 1);
	EXPECT_LT(ms, 1000U);
	/* Three digits always, leading zeros kept. */
	std::string t = text_of(a);
	// The dot, three digits and then the colon: in ".005:" the colon stands four places after the
	// dot. A stamp written without padding, ".5:", would put it two places after.
	EXPECT_EQ(t[t.find('.') + 4], ':');
	audit_buffer_free(a);
	audit_buffer_free(b);
}

TEST_F(AuditRecordTest, records_of_one_event_share_its_stamp)
{
	struct audit_context ctx = {};
	ctx.context = AUDIT_CTX_SYSCALL;
	// Five million nanoseconds are 5 milliseconds, so the stamp reads 1700000000.005. This also
	// checks that the leading zeros survive when the time comes from the context instead of the
	// clock.
	ctx.ctime.tv_sec = 1700000000;
	ctx.ctime.tv_nsec = 5000000;
	// Starts at 1 so that the 0 expected below can only come from audit_log_start.
	ctx.dummy = 1;

	struct audit_buffer *a = audit_log_start(&ctx, GFP_KERNEL, AUDIT_SYSCALL);
	struct audit_buffer *b = audit_log_start(&ctx, GFP_KERNEL, AUDIT_EOE);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(text_of(a), text_of(b));
	// rfind with position 0 is a test for a prefix. The prefix ends at the colon because the
	// serial is not fixed by this test; that both records share it is covered by comparing their
	// whole texts.
	EXPECT_EQ(text_of(a).rfind("audit(1700000000.005:", 0), 0U) << text_of(a);
	/* The record makes the event one that is written at exit. */
	EXPECT_EQ(ctx.dummy, 0);
	EXPECT_EQ(ctx.current_state, AUDIT_STATE_RECORD);
	audit_buffer_free(a);
	audit_buffer_free(b);
}

// One value and the record body expected for it. The value is a std::string and not a C string
// because two cases need bytes the literal alone would not carry plainly, one of them a zero in
// the middle.
struct UntrustedCase {
	const char *name;
	std::string value;
	const char *want;
};

TEST_F(AuditRecordTest, untrusted_strings_are_quoted_or_hexadecimal)
{
	// A value stays readable, in quotes, if all its bytes lie from '!' to '~' and none is a double
	// quote. One byte outside that turns the whole value into uppercase hexadecimal without
	// quotes: the blank in "my prog" gives 6D79, 20, 70726F67. The missing quotes are what tells a
	// reader of the log to decode it.
	const UntrustedCase cases[] = {
		{"plain word", "bash", "\"bash\""},
		{"blank", "my prog", "6D792070726F67"},
		{"empty", "", "\"\""},
		{"double quote", "/tmp/a\"b", "2F746D702F612262"},
		{"tilde is the last plain byte", "~a!", "\"~a!\""},
		{"delete byte", std::string("a\x7f", 2), "617F"},
		{"high byte", std::string("\xc3\xa9", 2), "C3A9"},
		{"tab", "a\tb", "610962"},
		{"zero byte inside", std::string("a\0b", 3), "610062"},
	};
	for (const auto &c : cases) {
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_USER);
		ASSERT_NE(ab, nullptr);
		// The length is passed explicitly, so "a\0b" arrives as three bytes and gives 610062; a
		// length taken from the terminator would stop after the first.
		audit_log_n_untrustedstring(ab, c.value.data(), c.value.size());
		EXPECT_EQ(body_of(ab), c.want) << c.name;
		audit_buffer_free(ab);
	}
}

TEST_F(AuditRecordTest, key_field_names_a_missing_key)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	ASSERT_NE(ab, nullptr);
	// The three calls append to the same record, and each writes its own leading blank. A missing
	// key is the bare word (null), which cannot be confused with a key of that text, since such a
	// key would be quoted.
	audit_log_key(ab, nullptr);
	audit_log_key(ab, "pw");
	audit_log_key(ab, "two words");
	EXPECT_EQ(body_of(ab), " key=(null) key=\"pw\" key=74776F20776F726473");
	audit_buffer_free(ab);
}

TEST_F(AuditRecordTest, long_values_grow_the_record)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_USER);
	ASSERT_NE(ab, nullptr);
	// Fills up to exactly 1000 bytes whatever the header's length, which varies with the serial,
	// so the offsets checked below can be fixed numbers.
	std::string filler(1000 - text_of(ab).size(), 'x');
	audit_log_format(ab, "%s", filler.c_str());
	ASSERT_EQ(text_of(ab).size(), 1000U);
	std::vector<unsigned char> raw(300);
	for (size_t i = 0; i < raw.size(); i++)
		raw[i] = (unsigned char)i;
	// Each byte takes two digits, so 300 bytes add 600 and the text ends at 1600. The bytes count
	// up and wrap at 256: the last three, at 297 to 299, are 0x29, 0x2A and 0x2B, found as six
	// digits from offset 1594.
	audit_log_n_hex(ab, raw.data(), raw.size());
	std::string t = text_of(ab);
	ASSERT_EQ(t.size(), 1600U);
	EXPECT_EQ(t.substr(1000, 6), "000102");
	EXPECT_EQ(t.substr(1594), "292A2B");
	/* Formatted text longer than the free room still arrives whole. */
	std::string more(3000, 'y');
	audit_log_format(ab, " more=%s", more.c_str());
	// The 6 is the length of " more=", so the record must now hold 4606 bytes.
	EXPECT_EQ(text_of(ab).size(), 1600U + 6 + 3000);
	audit_buffer_free(ab);
}

TEST_F(AuditRecordTest, nothing_is_built_before_audit_starts)
{
	// TearDown restores the flag, so it need not be raised again here.
	audit_initialized = 0;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_USER);
	EXPECT_EQ(ab, nullptr);
	/* Every writer takes the missing record. */
	audit_log_format(ab, "x=%d", 1);
	// There is nothing to compare in these calls; the test passes if they return with a null
	// record. Callers can therefore write and end a record without checking whether they got one.
	audit_log_untrustedstring(ab, "a b");
	audit_log_end(ab);
}

// One call of audit_comparator: left is the event's value, right the rule's, and want is 1 for a
// match and 0 for none.
struct CompareCase {
	u32 left, op, right;
	int want;
};

TEST(AuditCompare, each_operator)
{
	// The two bit operators differ in how much must overlap. Audit_bitmask wants some common bit:
	// 6 & 2 is 2, a match, while 4 & 3 is 0. Audit_bittest wants all bits of the right side: 7 & 3
	// is 3, a match, while 5 & 3 is 1. The last case shows that values compare unsigned, and
	// Audit_bad matches nothing even for equal values.
	const CompareCase cases[] = {
		{5, Audit_equal, 5, 1},	      {5, Audit_equal, 6, 0},	   {5, Audit_not_equal, 6, 1},
		{5, Audit_not_equal, 5, 0},   {4, Audit_lt, 5, 1},	   {5, Audit_lt, 5, 0},
		{5, Audit_le, 5, 1},	      {6, Audit_le, 5, 0},	   {6, Audit_gt, 5, 1},
		{5, Audit_gt, 5, 0},	      {5, Audit_ge, 5, 1},	   {4, Audit_ge, 5, 0},
		{0x6, Audit_bitmask, 0x2, 1}, {0x4, Audit_bitmask, 0x3, 0}, {0x7, Audit_bittest, 0x3, 1},
		{0x5, Audit_bittest, 0x3, 0}, {5, Audit_bad, 5, 0},	   {0xffffffffU, Audit_gt, 1, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_comparator(c.left, c.op, c.right), c.want) << c.left << " op " << c.op << " " << c.right;
	/* Ids have no bit operators. */
	EXPECT_EQ(audit_uid_comparator(KUIDT_INIT(6), Audit_bitmask, KUIDT_INIT(2)), 0);
	EXPECT_EQ(audit_uid_comparator(KUIDT_INIT(6), Audit_ge, KUIDT_INIT(2)), 1);
	EXPECT_EQ(audit_gid_comparator(KGIDT_INIT(2), Audit_le, KGIDT_INIT(2)), 1);
	EXPECT_EQ(audit_gid_comparator(KGIDT_INIT(2), Audit_bittest, KGIDT_INIT(2)), 0);
}

/* A wire rule under construction. */
struct WireRule {
	// The fixed struct followed by the text area, in one block as it would come from outside. The
	// whole size is passed along with the pointer, so a test can make the text shorter than the
	// fields claim.
	std::vector<unsigned char> bytes;

	// The vector zero-fills the struct, so a new rule has no fields, no calls in its mask and no
	// text until the builders below add them.
	WireRule(u32 list, u32 action) : bytes(sizeof(struct audit_rule_data))
	{
		data()->flags = list;
		data()->action = action;
	}
	// The pointer is worked out anew at each use because text() may move the bytes when it grows
	// them; one kept across a text() call would dangle.
	struct audit_rule_data *data() { return reinterpret_cast<struct audit_rule_data *>(bytes.data()); }
	// Puts the field at index field_count and counts it. The index is not bounded here, so a rule
	// must stay within AUDIT_MAX_FIELDS; the test of too many fields raises the count by hand for
	// that reason. Returning the rule allows chaining.
	WireRule &field(u32 type, u32 op, u32 value)
	{
		u32 i = data()->field_count++;
		data()->fields[i] = type;
		data()->fieldflags[i] = op;
		data()->values[i] = value;
		return *this;
	}
	// A text field carries its length in values, while the bytes go to the end of the text area.
	// Texts therefore have to lie in the order of their fields: "user_t" and then "lab" give the
	// values 6 and 3 and a buflen of 9.
	WireRule &text(u32 type, const std::string &s)
	{
		field(type, AUDIT_EQUAL, (u32)s.size());
		// The old end is noted before growing, since it is where this text starts, behind the
		// texts of earlier fields.
		size_t at = bytes.size();
		bytes.resize(at + s.size());
		memcpy(bytes.data() + at, s.data(), s.size());
		data()->buflen += (u32)s.size();
		return *this;
	}
	WireRule &syscall(unsigned int nr)
	{
		data()->mask[AUDIT_WORD(nr)] |= AUDIT_BIT(nr);
		return *this;
	}
	WireRule &all_syscalls()
	{
		for (auto &w : data()->mask)
			w = ~0U;
		return *this;
	}
	/* The converted entry, or the error. */
	long convert(struct audit_entry **out)
	{
		// The conversion returns either an entry or an error encoded in the pointer. On an error
		// *out keeps its old value, so callers start it at nullptr to know whether there is
		// something to free. On success the caller owns the entry and hands it to
		// audit_free_entry.
		struct audit_entry *e = audit_data_to_entry(data(), bytes.size());
		if (IS_ERR(e))
			return PTR_ERR(e);
		*out = e;
		return 0;
	}
};

// A rule that conversion must refuse. The rule is held by value, so each case has its own copy of
// the bytes.
struct RefusedCase {
	const char *name;
	WireRule rule;
	long err;
};

TEST(AuditRules, refused_wire_rules)
{
	// All field slots get a valid type, so the count is the one thing wrong with this rule. The
	// count is then set one past the limit directly, because adding that field through field()
	// would write beyond the arrays.
	WireRule many(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	for (u32 &type : many.data()->fields)
		type = AUDIT_PID;
	many.data()->field_count = AUDIT_MAX_FIELDS + 1;

	// The limits are tested at their first refused value: 2 for the is-set field, 16 for a
	// permission, 257 bytes for a key. A key of 256 bytes is accepted in the next test, so the two
	// together pin the boundary.
	std::vector<RefusedCase> cases = {
		{"old entry list", WireRule(AUDIT_FILTER_ENTRY, AUDIT_ALWAYS), -EINVAL},
		{"list 3", WireRule(AUDIT_FILTER_WATCH, AUDIT_ALWAYS), -EINVAL},
		{"list 8", WireRule(8, AUDIT_ALWAYS), -EINVAL},
		{"possible action", WireRule(AUDIT_FILTER_EXIT, AUDIT_POSSIBLE), -EINVAL},
		{"action 3", WireRule(AUDIT_FILTER_EXIT, 3), -EINVAL},
		{"65 fields", many, -EINVAL},
		{"unknown operator", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_PID, 0x70000000, 1), -EINVAL},
		{"bit operator on a pid", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_PID, AUDIT_BIT_MASK, 1),
		 -EINVAL},
		{"ordering on the arch", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_ARCH, AUDIT_LESS_THAN, 1),
		 -EINVAL},
		{"record type off the user and exclude lists",
		 WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_MSGTYPE, AUDIT_EQUAL, 1300), -EINVAL},
		{"login uid set above 1", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_LOGINUID_SET, AUDIT_EQUAL, 2),
		 -EINVAL},
		{"permission above 15", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_PERM, AUDIT_EQUAL, 16), -EINVAL},
		{"file type outside the type bits",
		 WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(AUDIT_FILETYPE, AUDIT_EQUAL, 0x1000 | 1), -EINVAL},
		{"pid on the file-system list", WireRule(AUDIT_FILTER_FS, AUDIT_NEVER).field(AUDIT_PID, AUDIT_EQUAL, 1),
		 -EINVAL},
		{"unknown field", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).field(99, AUDIT_EQUAL, 1), -EINVAL},
		{"key of 257 bytes", WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).text(AUDIT_FILTERKEY, std::string(257, 'k')),
		 -EINVAL},
		{"two keys",
		 WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS).text(AUDIT_FILTERKEY, "a").text(AUDIT_FILTERKEY, "b"), -EINVAL},
	};
	/* A key whose text is missing. */
	WireRule short_key(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	// The field claims four bytes of text, but field() appends none and buflen stays 0. Conversion
	// has to compare the claim with the text that is left before it copies anything.
	short_key.field(AUDIT_FILTERKEY, AUDIT_EQUAL, 4);
	cases.push_back({"key longer than the text area", short_key, -EINVAL});

	for (auto &c : cases) {
		struct audit_entry *e = nullptr;
		// An expectation and not an assertion, so one wrong case does not hide the others. If a
		// rule is accepted against expectation, its entry is still freed below.
		EXPECT_EQ(c.rule.convert(&e), c.err) << c.name;
		if (e)
			audit_free_entry(e);
	}
}

TEST(AuditRules, kept_forms_of_accepted_fields)
{
	struct audit_entry *e = nullptr;
	// The prepend flag travels in the same word as the list number. Conversion splits them, as the
	// checks on listnr and flags below show.
	WireRule r(AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND, AUDIT_ALWAYS);
	r.field(AUDIT_LOGINUID, AUDIT_NOT_EQUAL, AUDIT_UID_UNSET)
		.field(AUDIT_ARCH, AUDIT_EQUAL, AUDIT_ARCH_X86_64)
		.text(AUDIT_FILTERKEY, std::string(256, 'k'))
		.syscall(257);
	ASSERT_EQ(r.convert(&e), 0);
	/* The old "login uid unset" form becomes the is-set field. */
	EXPECT_EQ(e->rule.fields[0].type, (u32)AUDIT_LOGINUID_SET);
	// The operator is carried over unchanged while the value turns to 0: "login uid is not the
	// unset id" is kept as "is-set is not 0". The mark in pflags records that the rule arrived in
	// the old form.
	EXPECT_EQ(e->rule.fields[0].op, (u32)Audit_not_equal);
	EXPECT_EQ(e->rule.fields[0].val, 0U);
	EXPECT_EQ(e->rule.pflags, (u32)AUDIT_LOGINUID_LEGACY);
	// arch_f points into the rule's own field array, at index 1 because the arch was the second
	// field added. It stays valid only as long as that array does.
	EXPECT_EQ(e->rule.arch_f, &e->rule.fields[1]);
	EXPECT_EQ(std::string(e->rule.filterkey), std::string(256, 'k'));
	EXPECT_EQ(e->rule.buflen, 256U);
	EXPECT_EQ(e->rule.listnr, (u32)AUDIT_FILTER_EXIT);
	EXPECT_EQ(e->rule.flags, (u32)AUDIT_FILTER_PREPEND);
	audit_free_entry(e);
}

/* One system call of the current task, as the exit filter sees it. */
struct Event {
	// The defaults describe a successful 64-bit call, so most match cases can leave the event
	// empty and name just the rule. The first argument fits in 32 bits, which a rule's value needs
	// to be able to equal it.
	int arch = (int)AUDIT_ARCH_X86_64;
	int major = 257;
	long ret = 3;
	bool success = true;
	unsigned long a0 = 0xffffff9c;
};

// A rule, the call it is held against and whether they match. Cases that pass {} for the call get
// the defaults of Event.
struct MatchCase {
	const char *name;
	WireRule rule;
	Event ev;
	bool matches;
};

/* A security module's access record: its own field first, then the
 * subject and the object as its description gives them. */
static void avc_prefix(struct audit_buffer *ab, void *) { audit_log_format(ab, "avc: test"); }

// Runs one description through common_hvk_audit and returns the body of the record it queued, or
// "(none)" if it queued nothing. The queue is emptied first, so a record left by an earlier test
// is not mistaken for this one.
static std::string access_record(struct common_audit_data *ad)
{
	/* Start-up makes the queue in the image; here the first use does. */
	if (!audit_queue.next)
		skb_queue_head_init(&audit_queue);
	while (struct sk_buff *old = skb_dequeue(&audit_queue))
		kfree_skb(old);
	common_hvk_audit(ad, avc_prefix, nullptr);
	struct sk_buff *skb = skb_dequeue(&audit_queue);
	if (!skb)
		return "(none)";
	// The queued buffer starts with a netlink header, which is skipped here. The string copies the
	// bytes, so it must be made before the buffer is freed.
	std::string t(reinterpret_cast<const char *>(skb->data) + NLMSG_HDRLEN, skb->len - NLMSG_HDRLEN);
	kfree_skb(skb);
	size_t at = t.find("): ");
	return at == std::string::npos ? t : t.substr(at + 3);
}

TEST_F(AuditRecordTest, access_records_of_security_modules)
{
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	char subject[64];
	// The common start of all the records below: the prefix written by avc_prefix, then the pid
	// and name of the current task. It is built from the running task because neither is known
	// beforehand.
	snprintf(subject, sizeof(subject), "avc: test pid=%d comm=\"%s\"", task_tgid_nr(current), comm);
	const std::string who = subject;

	struct common_audit_data none = {};
	none.type = HVK_AUDIT_DATA_NONE;
	EXPECT_EQ(access_record(&none), who);

	struct common_audit_data cap = {};
	cap.type = HVK_AUDIT_DATA_CAP;
	cap.u.cap = 21;
	// The blank at the end is part of what is written, and the comparison is exact.
	EXPECT_EQ(access_record(&cap), who + " capability=21 ");

	// The blank in the description forces the hexadecimal form, which shows that the description
	// goes through the same writer as other values from outside.
	char desc[] = "two words";
	struct common_audit_data key = {};
	key.type = HVK_AUDIT_DATA_KEY;
	key.u.key_struct.key = 77;
	key.u.key_struct.key_desc = desc;
	EXPECT_EQ(access_record(&key), who + " key_serial=77 key_desc=74776F20776F726473");

	/* A listening socket on every address: its port, no address. */
	struct inet_sock inet = {};
	// The local port is taken from the socket, while the addresses and the ports after them come
	// from the description. The socket's own addresses stay zero and are left out of the record.
	inet.sk.sk_family = AF_INET;
	inet.inet_sport = htons(22);
	struct hvk_network_audit net = {};
	net.sk = &inet.sk;
	net.family = AF_INET;
	// Addresses and ports are held in network byte order: 0x0a000001 is printed as 10.0.0.1.
	net.fam.v4.saddr = htonl(0x0a000001);
	net.sport = htons(1234);
	net.fam.v4.daddr = htonl(0x0a000002);
	struct common_audit_data nad = {};
	nad.type = HVK_AUDIT_DATA_NET;
	nad.u.net = &net;
	EXPECT_EQ(access_record(&nad), who + " lport=22 saddr=10.0.0.1 src=1234 daddr=10.0.0.2");

	/* An abstract local name goes as hexadecimal. */
	struct unix_sock usk = {};
	usk.sk.sk_family = AF_UNIX;
	// The name lies behind the address struct, so the buffer has room for both and is aligned for
	// the struct that is placed in it.
	alignas(struct unix_address) unsigned char abuf[sizeof(struct unix_address) + sizeof(struct sockaddr_un)] = {};
	auto *addr = reinterpret_cast<struct unix_address *>(abuf);
	// The length counts the family field as well as the path: 2 bytes plus 4. With a zero as its
	// first byte the name cannot be measured by a terminator, so this length decides that 00 61 62
	// 0A are all written.
	addr->len = (int)sizeof(short) + 4;
	memcpy(addr->name[0].sun_path, "\0ab\n", 4);
	usk.addr = addr;
	struct hvk_network_audit unet = {};
	unet.sk = &usk.sk;
	nad.u.net = &unet;
	EXPECT_EQ(access_record(&nad), who + " path=0061620A");
}

/* Packets into a network description: ports only from the first
 * fragment, and none for a protocol that has none. */
TEST_F(AuditRecordTest, packets_to_network_descriptions)
{
	struct Case {
		const char *name;
		u8 protocol;
		u16 frag_off;
		int err;
		u16 sport, dport;
	};
	// A later fragment is no error: it succeeds with both ports 0, since its data does not begin
	// with a transport header. A protocol without ports gives -EINVAL, yet the protocol and the
	// addresses are checked for it too, so they must be filled in before that error is returned.
	const Case cases[] = {
		{"tcp", IPPROTO_TCP, 0, 0, 1000, 22},
		{"udp", IPPROTO_UDP, 0, 0, 1000, 22},
		{"later fragment", IPPROTO_TCP, 5, 0, 0, 0},
		{"icmp", IPPROTO_ICMP, 0, -EINVAL, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		// Has to come before the data is added: the network header is set to the current start of
		// data, which is where the IP header goes next.
		skb_reset_network_header(skb);
		auto *ih = static_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(ih, 0, sizeof(*ih));
		ih->version = 4;
		// The header length counts words of four bytes, so 5 means 20 bytes and the ports are
		// looked for directly behind this struct.
		ih->ihl = 5;
		ih->protocol = c.protocol;
		ih->frag_off = htons(c.frag_off);
		ih->saddr = htonl(0xc0a80001);
		ih->daddr = htonl(0xc0a80002);
		// These bytes are put in every packet, the later fragment and the ICMP one included, so
		// zero ports in the result mean that the bytes were not taken for ports.
		auto *ports = static_cast<__be16 *>(skb_put(skb, 4));
		ports[0] = htons(1000);
		ports[1] = htons(22);
		struct hvk_network_audit net = {};
		struct common_audit_data ad = {};
		ad.u.net = &net;
		u8 proto = 0;
		EXPECT_EQ(ipv4_skb_to_auditdata(skb, &ad, &proto), c.err) << c.name;
		EXPECT_EQ(proto, c.protocol) << c.name;
		EXPECT_EQ(net.fam.v4.saddr, htonl(0xc0a80001)) << c.name;
		EXPECT_EQ(net.fam.v4.daddr, htonl(0xc0a80002)) << c.name;
		EXPECT_EQ(ntohs(net.sport), c.sport) << c.name;
		EXPECT_EQ(ntohs(net.dport), c.dport) << c.name;
		kfree_skb(skb);
	}
}

TEST(AuditRules, exit_rules_against_events)
{
	const u32 me = (u32)task_tgid_nr(current);
	// ret and success are set together because rules look at them separately: AUDIT_EXIT reads the
	// code, AUDIT_SUCCESS the flag.
	Event failed;
	failed.ret = -ENOENT;
	failed.success = false;
	Event compat;
	compat.arch = (int)AUDIT_ARCH_I386;

	auto rule = [] { return WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS); };
	// An exit code is compared as an unsigned 32-bit number: -ENOENT is -2, or 0xfffffffe, which
	// equals the same cast in the rule but is not below 0x10. The last case joins a field that
	// holds with one that fails, and the rule as a whole must fail.
	std::vector<MatchCase> cases = {
		{"no fields", rule(), {}, true},
		{"pid equal", rule().field(AUDIT_PID, AUDIT_EQUAL, me), {}, true},
		{"pid not equal", rule().field(AUDIT_PID, AUDIT_NOT_EQUAL, me), {}, false},
		{"uid of root", rule().field(AUDIT_UID, AUDIT_EQUAL, 0), {}, true},
		{"euid above 0", rule().field(AUDIT_EUID, AUDIT_GREATER_THAN, 0), {}, false},
		{"gid of root", rule().field(AUDIT_GID, AUDIT_EQUAL, 0), {}, true},
		{"fsgid other", rule().field(AUDIT_FSGID, AUDIT_EQUAL, 5), {}, false},
		{"login uid unset", rule().field(AUDIT_LOGINUID_SET, AUDIT_EQUAL, 0), {}, true},
		{"old form: login uid unset", rule().field(AUDIT_LOGINUID, AUDIT_EQUAL, AUDIT_UID_UNSET), {}, true},
		{"login uid 1000", rule().field(AUDIT_LOGINUID, AUDIT_EQUAL, 1000), {}, false},
		{"session unset", rule().field(AUDIT_SESSIONID, AUDIT_EQUAL, AUDIT_SID_UNSET), {}, true},
		{"native arch", rule().field(AUDIT_ARCH, AUDIT_EQUAL, AUDIT_ARCH_X86_64), {}, true},
		{"native arch, compat call", rule().field(AUDIT_ARCH, AUDIT_EQUAL, AUDIT_ARCH_X86_64), compat, false},
		{"success yes", rule().field(AUDIT_SUCCESS, AUDIT_EQUAL, 1), {}, true},
		{"success yes, failed call", rule().field(AUDIT_SUCCESS, AUDIT_EQUAL, 1), failed, false},
		{"success no, failed call", rule().field(AUDIT_SUCCESS, AUDIT_EQUAL, 0), failed, true},
		{"exit code", rule().field(AUDIT_EXIT, AUDIT_EQUAL, (u32)-ENOENT), failed, true},
		{"exit below 0 is a large number", rule().field(AUDIT_EXIT, AUDIT_LESS_THAN, 0x10), failed, false},
		{"argument 0", rule().field(AUDIT_ARG0, AUDIT_EQUAL, 0xffffff9c), {}, true},
		{"argument 0 bit test", rule().field(AUDIT_ARG0, AUDIT_BIT_TEST, 0x9c), {}, true},
		{"argument 1", rule().field(AUDIT_ARG1, AUDIT_EQUAL, 1), {}, false},
		{"personality", rule().field(AUDIT_PERS, AUDIT_EQUAL, 0), {}, true},
		{"key alone", rule().text(AUDIT_FILTERKEY, "pw"), {}, true},
		{"all fields must hold",
		 rule().field(AUDIT_PID, AUDIT_EQUAL, me).field(AUDIT_SUCCESS, AUDIT_EQUAL, 1), failed, false},
	};
	for (auto &c : cases) {
		struct audit_entry *e = nullptr;
		c.rule.all_syscalls();
		ASSERT_EQ(c.rule.convert(&e), 0) << c.name;
		// The event's priority starts at 0, and a rule that does not exceed it is skipped. The
		// value 100 is also what a match must leave in the event, as checked below.
		e->rule.prio = 100;
		struct audit_context ctx = {};
		ctx.context = AUDIT_CTX_SYSCALL;
		ctx.arch = c.ev.arch;
		ctx.major = c.ev.major;
		ctx.return_code = c.ev.ret;
		ctx.return_valid = c.ev.success ? AUDITSC_SUCCESS : AUDITSC_FAILURE;
		ctx.argv[0] = c.ev.a0;
		// Starts at a state other than the expected one, so AUDIT_STATE_RECORD afterwards shows
		// that the match wrote it.
		enum audit_state state = AUDIT_STATE_BUILD;
		EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false), c.matches ? 1 : 0) << c.name;
		if (c.matches) {
			EXPECT_EQ(state, AUDIT_STATE_RECORD) << c.name;
			EXPECT_EQ(ctx.prio, 100U) << c.name;
		}
		// A match on a rule with a key leaves an allocated copy of the key in the event. This
		// event is a local without the usual teardown, so the copy is freed here; for rules
		// without a key the pointer is null, which kfree accepts.
		kfree(ctx.filterkey);
		audit_free_entry(e);
	}
}

/* The fields about the objects of a call, against an event that
 * collected two names: a directory and a regular file in it. */
TEST(AuditRules, name_fields_against_collected_names)
{
	struct NameCase {
		const char *name;
		WireRule rule;
		bool matches;
	};
	auto rule = [] { return WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS); };
	// A field about objects matches as soon as one collected name satisfies it. That is why the
	// user id can both equal and not equal an object's owner: the directory belongs to 0 and the
	// file to 1000. The device numbers are spread likewise, major 8 on the directory and minor 7
	// in the file's rdev.
	std::vector<NameCase> cases = {
		{"device major of either", rule().field(AUDIT_DEVMAJOR, AUDIT_EQUAL, 8), true},
		{"device major of none", rule().field(AUDIT_DEVMAJOR, AUDIT_EQUAL, 9), false},
		{"device minor of the rdev", rule().field(AUDIT_DEVMINOR, AUDIT_EQUAL, 7), true},
		{"inode of the file", rule().field(AUDIT_INODE, AUDIT_EQUAL, 1234), true},
		{"inode of neither", rule().field(AUDIT_INODE, AUDIT_EQUAL, 99), false},
		{"object uid", rule().field(AUDIT_OBJ_UID, AUDIT_EQUAL, 1000), true},
		{"object uid nobody has", rule().field(AUDIT_OBJ_UID, AUDIT_EQUAL, 5), false},
		{"object gid", rule().field(AUDIT_OBJ_GID, AUDIT_EQUAL, 100), true},
		{"file type regular", rule().field(AUDIT_FILETYPE, AUDIT_EQUAL, S_IFREG), true},
		{"file type socket", rule().field(AUDIT_FILETYPE, AUDIT_EQUAL, S_IFSOCK), false},
		{"not a socket", rule().field(AUDIT_FILETYPE, AUDIT_NOT_EQUAL, S_IFSOCK), true},
		{"openat for reading", rule().field(AUDIT_PERM, AUDIT_EQUAL, AUDIT_PERM_READ), true},
		{"openat for writing", rule().field(AUDIT_PERM, AUDIT_EQUAL, AUDIT_PERM_WRITE), false},
		{"openat not for writing", rule().field(AUDIT_PERM, AUDIT_NOT_EQUAL, AUDIT_PERM_WRITE), true},
		{"uid owns an object", rule().field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, AUDIT_COMPARE_UID_TO_OBJ_UID), true},
		{"uid owns no object",
		 rule().field(AUDIT_FIELD_COMPARE, AUDIT_NOT_EQUAL, AUDIT_COMPARE_UID_TO_OBJ_UID), true},
		{"gid is the objects' group",
		 rule().field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, AUDIT_COMPARE_GID_TO_OBJ_GID), false},
		{"uid is euid", rule().field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, AUDIT_COMPARE_UID_TO_EUID), true},
		{"uid is login uid", rule().field(AUDIT_FIELD_COMPARE, AUDIT_EQUAL, AUDIT_COMPARE_UID_TO_AUID), false},
	};
	struct audit_names dir = {}, file = {};
	dir.ino = 2;
	// The major number sits above the low 20 bits that hold the minor, so this is major 8, minor
	// 1.
	dir.dev = (8U << 20) | 1;
	dir.mode = S_IFDIR | 0755;
	dir.uid = KUIDT_INIT(0);
	dir.gid = KGIDT_INIT(50);
	file.ino = 1234;
	file.dev = (3U << 20) | 1;
	file.rdev = (4U << 20) | 7;
	file.mode = S_IFREG | 0644;
	file.uid = KUIDT_INIT(1000);
	file.gid = KGIDT_INIT(100);
	for (auto &c : cases) {
		struct audit_entry *e = nullptr;
		c.rule.all_syscalls();
		ASSERT_EQ(c.rule.convert(&e), 0) << c.name;
		e->rule.prio = 100;
		struct audit_context ctx = {};
		// The event is new in each round while the two names are reused. list_add_tail overwrites
		// the names' links, so they need not be taken off the list of the event before.
		INIT_LIST_HEAD(&ctx.names_list);
		list_add_tail(&dir.list, &ctx.names_list);
		list_add_tail(&file.list, &ctx.names_list);
		ctx.name_count = 2;
		ctx.context = AUDIT_CTX_SYSCALL;
		// A permission field is answered from the arch, the call number and the arguments
		// together. Call 257 on x86-64 is openat, whose flags are its third argument, so with 0
		// there the call reads and does not write.
		ctx.arch = (int)AUDIT_ARCH_X86_64;
		ctx.major = 257;
		ctx.argv[2] = 0; /* O_RDONLY */
		enum audit_state state = AUDIT_STATE_BUILD;
		EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false), c.matches ? 1 : 0)
			<< c.name;
		/* Given one name, only that name counts. */
		if (c.rule.data()->fields[0] == AUDIT_INODE && c.matches) {
			// The first match raised the event's priority to 100, the same as the rule's. Without
			// this reset the rule would be skipped for that alone, and the 0 expected next would
			// say nothing about inode 2 differing from 1234.
			ctx.prio = 0;
			EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, &dir, &state, false), 0) << c.name;
		}
		kfree(ctx.filterkey);
		audit_free_entry(e);
	}
}

TEST(AuditRules, event_fields_fail_without_an_event_and_priority_decides)
{
	struct audit_entry *e = nullptr;
	WireRule r(AUDIT_FILTER_TASK, AUDIT_NEVER);
	r.field(AUDIT_ARCH, AUDIT_EQUAL, AUDIT_ARCH_X86_64);
	ASSERT_EQ(r.convert(&e), 0);
	enum audit_state state = AUDIT_STATE_BUILD;
	// There is no event here, so the arch cannot be known and the field counts as not matching.
	// The filter must take a null context without reading from it.
	EXPECT_EQ(audit_filter_rules(current, &e->rule, nullptr, nullptr, &state, true), 0);
	audit_free_entry(e);

	WireRule keyed(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	keyed.text(AUDIT_FILTERKEY, "pw");
	ASSERT_EQ(keyed.convert(&e), 0);
	struct audit_context ctx = {};
	ctx.context = AUDIT_CTX_SYSCALL;
	/* A rule that does not outrank the event's decision is skipped. */
	e->rule.prio = 7;
	ctx.prio = 7;
	EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false), 0);
	// One below the rule's 7, so the rule is now looked at. The match copies the key into the
	// event and raises the priority to 7, which would keep a second rule of equal priority from
	// deciding again.
	ctx.prio = 6;
	EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false), 1);
	ASSERT_NE(ctx.filterkey, nullptr);
	EXPECT_STREQ(ctx.filterkey, "pw");
	EXPECT_EQ(ctx.prio, 7U);
	kfree(ctx.filterkey);
	audit_free_entry(e);
}

/* Adding, finding and deleting rules on the lists, and the two lists
 * evaluated outside system calls. */
TEST(AuditRules, user_and_exclude_lists)
{
	const u32 saved_enabled = audit_enabled;
	audit_enabled = 0;
	WireRule exclude(AUDIT_FILTER_EXCLUDE, AUDIT_ALWAYS);
	exclude.field(AUDIT_MSGTYPE, AUDIT_EQUAL, AUDIT_SYSCALL);
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, exclude.data(), exclude.bytes.size()), 0);
	// The same bytes describe an equal rule, which is refused instead of being listed twice.
	EXPECT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, exclude.data(), exclude.bytes.size()), -EEXIST);
	/* On the exclude list even an "always" rule suppresses its type. */
	EXPECT_EQ(audit_filter(AUDIT_SYSCALL, AUDIT_FILTER_EXCLUDE), 0);
	EXPECT_EQ(audit_filter(AUDIT_CONFIG_CHANGE, AUDIT_FILTER_EXCLUDE), 1);

	/* A field the user list does not evaluate ends the walk with
	 * "record", whatever the rules behind say. */
	WireRule odd(AUDIT_FILTER_USER, AUDIT_ALWAYS);
	odd.field(AUDIT_SESSIONID, AUDIT_EQUAL, 5);
	WireRule never(AUDIT_FILTER_USER, AUDIT_NEVER);
	never.field(AUDIT_MSGTYPE, AUDIT_EQUAL, 1105);
	// The order of these two additions matters: odd has to stand in front of never, so that the
	// walk reaches the field it cannot evaluate first. With odd deleted the same message comes to
	// never and is suppressed, while type 1106 matches nothing and is recorded.
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, odd.data(), odd.bytes.size()), 0);
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, never.data(), never.bytes.size()), 0);
	EXPECT_EQ(audit_filter(1105, AUDIT_FILTER_USER), 1);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, odd.data(), odd.bytes.size()), 0);
	EXPECT_EQ(audit_filter(1105, AUDIT_FILTER_USER), 0);
	EXPECT_EQ(audit_filter(1106, AUDIT_FILTER_USER), 1);

	// Counted while never and exclude are still listed. The number must be the same after both are
	// deleted, which shows that their lists do not enter into it.
	const int rules_before = audit_n_rules;
	EXPECT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, odd.data(), odd.bytes.size()), -ENOENT);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, never.data(), never.bytes.size()), 0);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, exclude.data(), exclude.bytes.size()), 0);
	EXPECT_EQ(audit_filter(AUDIT_SYSCALL, AUDIT_FILTER_EXCLUDE), 1);
	/* Neither list counts as system-call rules. */
	EXPECT_EQ(audit_n_rules, rules_before);

	WireRule exit_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	exit_rule.syscall(257);
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, exit_rule.data(), exit_rule.bytes.size()), 0);
	EXPECT_EQ(audit_n_rules, rules_before + 1);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, exit_rule.data(), exit_rule.bytes.size()), 0);
	EXPECT_EQ(audit_n_rules, rules_before);
	audit_enabled = saved_enabled;
}

/* A security module of a few labels, each its own security id: a label
 * field compiles to the id its text names in the policy loaded, and a
 * compiled field answers stale once another policy is loaded. */
struct FakeModule {
	// While false, fake_rule_init refuses every text, as a module without a policy would.
	bool loaded = true;
	// Number of the policy loaded now. Each compiled field keeps the number it was made under, and
	// a difference marks it stale.
	u32 seqno = 1;
	std::vector<std::pair<std::string, u32>> labels;
	u32 task_sid = 0;
	int live = 0; /* compiled fields not yet freed */
} fake;

// The compiled form of a label field: the id its text had, and the policy that gave it.
struct FakeRule {
	u32 sid;
	u32 seqno;
};

// The two errors have different effects in the rule code. -EINVAL for an unknown text leaves the
// rule in place with an uncompiled field, while -EOPNOTSUPP without a policy refuses the whole
// rule. On both, *rule is left as it was.
int fake_rule_init(u32, u32, char *text, void **rule, gfp_t)
{
	if (!fake.loaded)
		return -EOPNOTSUPP;
	for (const auto &l : fake.labels)
		if (l.first == text) {
			*rule = new FakeRule{l.second, fake.seqno};
			fake.live++;
			return 0;
		}
	return -EINVAL;
}

// Tells the rule code whether a rule has a label field, and so whether a policy load concerns it.
// One such field is enough. The range tests rely on the subject types and the object types being
// numbered without other fields between them.
int fake_rule_known(struct audit_krule *r)
{
	for (u32 i = 0; i < r->field_count; i++)
		if ((r->fields[i].type >= AUDIT_SUBJ_USER && r->fields[i].type <= AUDIT_SUBJ_CLR) ||
		    (r->fields[i].type >= AUDIT_OBJ_USER && r->fields[i].type <= AUDIT_OBJ_LEV_HIGH))
			return 1;
	return 0;
}

/* Ids are ordered as numbers, so every operator means something. */
int fake_rule_match(u32 sid, u32, u32 op, void *rule)
{
	auto *r = static_cast<FakeRule *>(rule);
	// Checked before the ids are compared, since an id from an earlier policy may now belong to
	// another label. The negative result is neither a match nor a plain mismatch, and callers have
	// to tell it apart.
	if (r->seqno != fake.seqno)
		return -ESTALE;
	return audit_comparator(sid, op, r->sid);
}

void fake_rule_free(void *rule)
{
	// Uncompiled fields come here as null. They were not counted in live, so they must not be
	// counted down either.
	if (!rule)
		return;
	delete static_cast<FakeRule *>(rule);
	fake.live--;
}

void fake_getsecid(u32 *secid) { *secid = fake.task_sid; }

const struct hvk_id fake_id = {"fake", 1001};
struct security_hook_list fake_hooks[] = {
	HVK_HOOK_INIT(audit_rule_init, fake_rule_init),	  HVK_HOOK_INIT(audit_rule_known, fake_rule_known),
	HVK_HOOK_INIT(audit_rule_match, fake_rule_match), HVK_HOOK_INIT(audit_rule_free, fake_rule_free),
	HVK_HOOK_INIT(current_getsecid_subj, fake_getsecid),
};

// The ids rise in this order so that ordering operators have a definite answer: user_t is at most
// admin_t because 10 is at most 20.
constexpr u32 kUser = 10, kAdmin = 20, kEtc = 30, kShadow = 40;

// Fixture that makes the fake module the one answering for labels. Tests set fake.task_sid for the
// task's label and must delete the rules they add, since TearDown expects every compiled field to
// have been freed.
class AuditLabelTest : public ::testing::Test {
protected:
	u32 saved_enabled_ = 0;

	void SetUp() override
	{
		hvk_reset_hooks();
		hvk_reset_startup();
		security_add_hooks(fake_hooks, ARRAY_SIZE(fake_hooks), &fake_id);
		// A fresh object puts the policy number, the task's label and the live count back to their
		// starting values, so no test sees what another left.
		fake = FakeModule();
		fake.labels = {{"user_t", kUser}, {"admin_t", kAdmin}, {"etc_t", kEtc}, {"shadow_t", kShadow}};
		saved_enabled_ = audit_enabled;
		audit_enabled = 0;
	}
	void TearDown() override
	{
		audit_enabled = saved_enabled_;
		// Deleted rules are freed after a grace period. The barrier waits for those frees, and
		// only then is the live count final; it also has to precede the hook reset, because
		// freeing a label field goes through the module's hook.
		rcu_barrier();
		EXPECT_EQ(fake.live, 0) << "compiled label fields left unfreed";
		hvk_reset_hooks();
		hvk_reset_startup();
		capability_init();
	}

	/* A policy load: the module's fields go stale and the rules are
	 * compiled again. */
	static int reload(std::vector<std::pair<std::string, u32>> labels)
	{
		fake.labels = std::move(labels);
		// The number moves on before the rules are compiled again, so the new fields carry the new
		// number. In the other order they would be stale at once.
		fake.seqno++;
		return audit_update_hvk_rules();
	}

	/* Whether the exit list's rule on the subject label text matches the
	 * task's call, as the exit filter asks; -1 when there is none. */
	static int exit_match(const char *text)
	{
		struct audit_entry *e;
		int found = -1;
		rcu_read_lock();
		list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_EXIT], list) {
			// The type is tested first because hvk_str belongs to label fields; a rule on a pid,
			// such as the plain one below, must not get as far as the string comparison.
			if (e->rule.fields[0].type != AUDIT_SUBJ_TYPE || strcmp(e->rule.fields[0].hvk_str, text))
				continue;
			struct audit_context ctx = {};
			ctx.context = AUDIT_CTX_SYSCALL;
			INIT_LIST_HEAD(&ctx.names_list);
			enum audit_state state;
			found = audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false);
			// The rules added with the key "lab" leave a copy of it in the event when they match.
			kfree(ctx.filterkey);
			break;
		}
		rcu_read_unlock();
		return found;
	}
};

/* Label fields against a task's label, the labels of the names a call
 * collected and of its IPC object. */
TEST_F(AuditLabelTest, label_fields_against_events)
{
	struct Case {
		const char *name;
		WireRule rule;
		u32 task;
		std::vector<u32> names; /* the object ids of the collected names */
		bool ipc;		/* the call's IPC object is shadow_t */
		int given;		/* index of the name the filter is given, or -1 */
		bool matches;
	};
	auto rule = [] { return WireRule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS); };
	// text() stores AUDIT_EQUAL, so the wanted operator is written over it for the field just
	// added. The rule is taken and returned by value, which lets calls be nested to build a rule
	// with two label fields.
	auto label = [](WireRule r, u32 type, u32 op, const char *text) {
		r.text(type, text);
		r.data()->fieldflags[r.data()->field_count - 1] = op;
		return r;
	};
	// An uncompiled field matches nothing whatever its operator: "is not nosuch_t" fails although
	// no task has that label. Likewise a field about objects fails when the call has none. The
	// ordering cases follow the ids: 10 is at most 20, 10 is not above 20, and 30 is below 40.
	std::vector<Case> cases = {
		{"subject type", label(rule(), AUDIT_SUBJ_TYPE, AUDIT_EQUAL, "user_t"), kUser, {}, false, -1, true},
		{"subject type of another", label(rule(), AUDIT_SUBJ_TYPE, AUDIT_EQUAL, "user_t"), kAdmin, {}, false, -1,
		 false},
		{"subject type not", label(rule(), AUDIT_SUBJ_TYPE, AUDIT_NOT_EQUAL, "user_t"), kAdmin, {}, false, -1, true},
		{"subject user", label(rule(), AUDIT_SUBJ_USER, AUDIT_EQUAL, "admin_t"), kAdmin, {}, false, -1, true},
		{"subject role", label(rule(), AUDIT_SUBJ_ROLE, AUDIT_EQUAL, "admin_t"), kUser, {}, false, -1, false},
		{"sensitivity at most", label(rule(), AUDIT_SUBJ_SEN, AUDIT_LESS_THAN_OR_EQUAL, "admin_t"), kUser, {},
		 false, -1, true},
		{"clearance above", label(rule(), AUDIT_SUBJ_CLR, AUDIT_GREATER_THAN, "admin_t"), kUser, {}, false, -1,
		 false},
		{"a label the policy lacks matches nothing",
		 label(rule(), AUDIT_SUBJ_TYPE, AUDIT_NOT_EQUAL, "nosuch_t"), kUser, {}, false, -1, false},
		{"subject and object together",
		 label(label(rule(), AUDIT_SUBJ_TYPE, AUDIT_EQUAL, "user_t"), AUDIT_OBJ_TYPE, AUDIT_EQUAL, "shadow_t"),
		 kUser, {kEtc, kShadow}, false, -1, true},
		{"object type of the second name", label(rule(), AUDIT_OBJ_TYPE, AUDIT_EQUAL, "shadow_t"), kUser,
		 {kEtc, kShadow}, false, -1, true},
		{"object type of no name", label(rule(), AUDIT_OBJ_TYPE, AUDIT_EQUAL, "shadow_t"), kUser, {kEtc}, false,
		 -1, false},
		{"object type, given the other name", label(rule(), AUDIT_OBJ_TYPE, AUDIT_EQUAL, "shadow_t"), kUser,
		 {kEtc, kShadow}, false, 0, false},
		{"object user not of any name", label(rule(), AUDIT_OBJ_USER, AUDIT_NOT_EQUAL, "etc_t"), kUser, {kEtc},
		 false, -1, false},
		{"object role of the IPC object", label(rule(), AUDIT_OBJ_ROLE, AUDIT_EQUAL, "shadow_t"), kUser, {},
		 true, -1, true},
		{"object low level, no object", label(rule(), AUDIT_OBJ_LEV_LOW, AUDIT_EQUAL, "shadow_t"), kUser, {},
		 false, -1, false},
		{"object high level below", label(rule(), AUDIT_OBJ_LEV_HIGH, AUDIT_LESS_THAN, "shadow_t"), kUser,
		 {kEtc}, false, -1, true},
	};
	for (auto &c : cases) {
		struct audit_entry *e = nullptr;
		c.rule.all_syscalls();
		ASSERT_EQ(c.rule.convert(&e), 0) << c.name;
		e->rule.prio = 100;
		fake.task_sid = c.task;
		struct audit_context ctx = {};
		INIT_LIST_HEAD(&ctx.names_list);
		// Sized once, before linking, because the list points into the elements and growing the
		// vector later would move them.
		std::vector<struct audit_names> names(c.names.size());
		for (size_t i = 0; i < names.size(); i++) {
			names[i].osid = c.names[i];
			list_add_tail(&names[i].list, &ctx.names_list);
		}
		ctx.name_count = (int)names.size();
		ctx.context = AUDIT_CTX_SYSCALL;
		if (c.ipc) {
			ctx.type = AUDIT_IPC;
			ctx.ipc.osid = kShadow;
		}
		struct audit_names *given = c.given >= 0 ? &names[(size_t)c.given] : nullptr;
		enum audit_state state = AUDIT_STATE_BUILD;
		EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, given, &state, false), c.matches ? 1 : 0)
			<< c.name;
		kfree(ctx.filterkey);
		audit_free_entry(e);
	}
	/* An IPC object's label counts only in a call about one. */
	WireRule ipc = label(rule(), AUDIT_OBJ_TYPE, AUDIT_EQUAL, "shadow_t");
	struct audit_entry *e = nullptr;
	// This event carries shadow_t's id in its IPC part but leaves the type at 0. The id must then
	// be ignored, as that storage means something only when the type says so.
	ASSERT_EQ(ipc.convert(&e), 0);
	struct audit_context ctx = {};
	INIT_LIST_HEAD(&ctx.names_list);
	ctx.context = AUDIT_CTX_SYSCALL;
	ctx.ipc.osid = kShadow;
	enum audit_state state;
	EXPECT_EQ(audit_filter_rules(current, &e->rule, &ctx, nullptr, &state, false), 0);
	audit_free_entry(e);
}

TEST_F(AuditLabelTest, label_rules_are_refused_or_kept_and_found_by_their_text)
{
	struct audit_entry *e = nullptr;
	/* Names take only equality; a level takes orderings, never bits. */
	WireRule bits(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	// Built with text() so that the label itself is valid, and the operator is replaced
	// afterwards; the refusal can then come from the operator alone.
	bits.text(AUDIT_SUBJ_SEN, "user_t");
	bits.data()->fieldflags[0] = AUDIT_BIT_MASK;
	EXPECT_EQ(bits.convert(&e), -EINVAL);
	WireRule less(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	less.text(AUDIT_OBJ_TYPE, "etc_t");
	less.data()->fieldflags[0] = AUDIT_LESS_THAN;
	EXPECT_EQ(less.convert(&e), -EINVAL);
	/* Any refusal of the module but an invalid text refuses the rule. */
	fake.loaded = false;
	WireRule early(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	early.text(AUDIT_SUBJ_TYPE, "user_t");
	EXPECT_EQ(early.convert(&e), -EOPNOTSUPP);
	fake.loaded = true;

	/* Added, the rule is found by its text: a second add is refused, a
	 * delete by another text finds nothing. */
	WireRule r(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	r.text(AUDIT_SUBJ_TYPE, "user_t").text(AUDIT_FILTERKEY, "lab").syscall(257);
	WireRule other(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	other.text(AUDIT_SUBJ_TYPE, "admin_t").text(AUDIT_FILTERKEY, "lab").syscall(257);
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, r.data(), r.bytes.size()), 0);
	EXPECT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, r.data(), r.bytes.size()), -EEXIST);
	// The other rule differs from the listed one in its label text and nothing else, with the same
	// key and call. That it is not found shows that the text takes part in comparing rules.
	EXPECT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, other.data(), other.bytes.size()), -ENOENT);

	/* The rule keeps its text and the compiled form. */
	struct audit_krule *kr = list_last_entry(&audit_rules_list[AUDIT_FILTER_EXIT], struct audit_krule, list);
	ASSERT_EQ(kr->field_count, 2U);
	EXPECT_STREQ(kr->fields[0].hvk_str, "user_t");
	EXPECT_NE(kr->fields[0].hvk_rule, nullptr);
	// The label and the key together: 6 bytes of "user_t" and 3 of "lab".
	EXPECT_EQ(kr->buflen, 9U);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, r.data(), r.bytes.size()), 0);
}

/* A policy load compiles every label rule again: one the old policy had
 * matches on, one the new policy lacks matches nothing, one only the new
 * policy has starts matching; the rules keep their place, key and count. */
TEST_F(AuditLabelTest, policy_load_compiles_label_rules_again)
{
	auto make = [](const char *text) {
		WireRule w(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
		w.text(AUDIT_SUBJ_TYPE, text).text(AUDIT_FILTERKEY, "lab").all_syscalls();
		return w;
	};
	WireRule kept = make("user_t"), gone = make("admin_t"), later = make("later_t");
	WireRule plain(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	// The control rule: it has no label field, so a policy load must leave this very object in
	// place. It is added last, and the code below relies on that to fetch it from the end of the
	// list.
	plain.field(AUDIT_PID, AUDIT_EQUAL, 1).syscall(39);
	const int rules_before = audit_n_rules;
	for (WireRule *w : {&kept, &gone, &later, &plain})
		ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, w->data(), w->bytes.size()), 0);
	struct audit_krule *plain_rule =
		list_last_entry(&audit_rules_list[AUDIT_FILTER_EXIT], struct audit_krule, list);

	fake.task_sid = kUser;
	EXPECT_EQ(exit_match("user_t"), 1);
	// The label is unknown at this point, so the rule was accepted with an uncompiled field.
	EXPECT_EQ(exit_match("later_t"), 0);
	fake.task_sid = kAdmin;
	EXPECT_EQ(exit_match("admin_t"), 1);

	/* admin_t goes, later_t comes, user_t takes another id. */
	ASSERT_EQ(reload({{"user_t", 11}, {"later_t", kAdmin}}), 0);
	// The task still has id 20, which now names later_t. A rule that kept the old id for admin_t
	// would match wrongly here, and user_t, now 11, does not fit 20 either.
	EXPECT_EQ(exit_match("admin_t"), 0);
	EXPECT_EQ(exit_match("later_t"), 1);
	EXPECT_EQ(exit_match("user_t"), 0);
	fake.task_sid = 11;
	EXPECT_EQ(exit_match("user_t"), 1);

	/* Same order, same key, same counts; a rule without labels stays. */
	const char *order[] = {"user_t", "admin_t", "later_t"};
	int i = 0;
	struct audit_krule *kr;
	// The three label rules have been replaced by copies, so they are recognised by text and key,
	// while the plain rule must be the same object as before. Ending at exactly 4 also rules out a
	// leftover original beside its copy.
	list_for_each_entry(kr, &audit_rules_list[AUDIT_FILTER_EXIT], list) {
		if (i < 3) {
			EXPECT_STREQ(kr->fields[0].hvk_str, order[i]);
			EXPECT_STREQ(kr->filterkey, "lab");
		} else {
			EXPECT_EQ(kr, plain_rule);
		}
		i++;
	}
	EXPECT_EQ(i, 4);
	EXPECT_EQ(audit_n_rules, rules_before + 4);

	/* A copy that cannot be made takes its rule away, counted down. */
	fake.labels = {};
	fake.seqno++;
	// Makes every slab allocation fail, so it is set just around the update and cleared before
	// anything else needs memory.
	failslab_hook = [](struct kmem_cache *, size_t, gfp_t) { return true; };
	EXPECT_EQ(audit_update_hvk_rules(), -ENOMEM);
	failslab_hook = nullptr;
	// Of the four added rules the three with labels are gone and the plain one remains. The count
	// has to follow, since it must come back to rules_before once that one is deleted.
	EXPECT_EQ(audit_n_rules, rules_before + 1);
	EXPECT_EQ(list_first_entry(&audit_rules_list[AUDIT_FILTER_EXIT], struct audit_krule, list), plain_rule);
	EXPECT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, kept.data(), kept.bytes.size()), -ENOENT);
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, plain.data(), plain.bytes.size()), 0);
	EXPECT_EQ(audit_n_rules, rules_before);
}

/* The user list asks the module about the sending task's label. */
TEST_F(AuditLabelTest, user_list_matches_the_senders_label)
{
	WireRule never(AUDIT_FILTER_USER, AUDIT_NEVER);
	never.text(AUDIT_SUBJ_TYPE, "admin_t");
	ASSERT_EQ(audit_rule_change(AUDIT_ADD_RULE, 1, never.data(), never.bytes.size()), 0);
	fake.task_sid = kAdmin;
	EXPECT_EQ(audit_filter(1105, AUDIT_FILTER_USER), 0);
	fake.task_sid = kUser;
	EXPECT_EQ(audit_filter(1105, AUDIT_FILTER_USER), 1);
	/* A stale field is an error: the message is recorded. */
	fake.seqno++;
	fake.task_sid = kAdmin;
	// The rule says to suppress admin_t, and the task is admin_t, but the field was compiled for
	// the policy before. The walk ends at the error and keeps the message instead of dropping it
	// on an answer it could not get.
	EXPECT_EQ(audit_filter(1105, AUDIT_FILTER_USER), 1);
	// Rules are compared by their label text, so the stale rule is still found and deleted
	// although its compiled form is out of date.
	ASSERT_EQ(audit_rule_change(AUDIT_DEL_RULE, 1, never.data(), never.bytes.size()), 0);
}

// A path and the length of its directory part, the slash that ends it included.
struct ParentCase {
	const char *path;
	int len;
};

TEST(AuditPaths, directory_part_and_last_component)
{
	// Slashes at the end are passed over first, then the last component, and what remains is the
	// directory part. "/etc/passwd" leaves "/etc/", 5 bytes; "a/b//" leaves "a/", 2 bytes; "/etc/"
	// leaves "/", 1 byte. A path of slashes alone gives 1, and one without a directory gives 0.
	const ParentCase cases[] = {
		{"", 0}, {"file", 0}, {"file/", 0}, {"/", 1}, {"///", 1}, {"/etc/passwd", 5},
		{"/etc/", 1}, {"a/b//", 2}, {"/a", 1}, {"dir/sub/f", 8},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parent_len(c.path), c.len) << c.path;

	struct qstr passwd = QSTR_INIT("passwd", 6);
	// With -1 the function works out the directory length itself; 5 is that same length given
	// beforehand. With 4 the rest is "/passwd", one byte longer than the name, so it does not
	// compare equal. The result is 0 for equal, as with strcmp.
	EXPECT_EQ(audit_compare_dname_path(&passwd, "/etc/passwd", -1), 0);
	EXPECT_EQ(audit_compare_dname_path(&passwd, "/etc/passwd", 5), 0);
	EXPECT_NE(audit_compare_dname_path(&passwd, "/etc/passwd", 4), 0);
	EXPECT_NE(audit_compare_dname_path(&passwd, "/etc/passwx", -1), 0);
	EXPECT_NE(audit_compare_dname_path(&passwd, "passw", -1), 0);
	EXPECT_EQ(audit_compare_dname_path(&passwd, "passwd", -1), 0);
}

} // namespace

} // namespace audit_test
