/*
 * Takes policy text through its whole life: compile turns it into a Policy, write makes the binary
 * image, Loaded reads that image into a policydb, and the result is either dumped back to text or
 * asked for access decisions. The dump has to equal the canonical text and compile to the same
 * bytes, so canonical text is a fixed point of the round trip. Access cases query the loaded
 * database directly with context_struct_compute_av. Broken texts must stop at compile with a given
 * message, and one text that compiles must still fail to load.
 */
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/slab.h>

#include "../ss/services.h"
#include "policy_image.h"
#include "te_policy.h"

namespace {

using namespace te;

/* Policies in the text the dump prints, so that each is its own dump. */
const char kPlain[] = R"(policycap network_peer_controls;
policycap open_perms;
common file_common { read write }
class process { transition dyntransition fork }
class file inherits file_common { execute }
attribute domain;
type init_t, domain;
type shell_t, domain;
type etc_t;
type shadow_t;
bool secure true;
bool relaxed false;
role system_r types { init_t shell_t };
user system_u roles system_r;
allow domain etc_t:file read;
allow init_t shell_t:process transition;
allow shell_t etc_t:file { read write };
auditallow shell_t etc_t:file write;
dontaudit shell_t shadow_t:file { read execute };
type_transition init_t etc_t:file shadow_t;
type_transition shell_t etc_t:file shadow_t "shadow";
if (secure && !relaxed) {
	allow shell_t shadow_t:file read;
} else {
	allow init_t shadow_t:file write;
}
if ((secure || relaxed) == relaxed) {
	auditallow init_t etc_t:file execute;
}
sid kernel system_u:system_r:init_t;
sid unlabeled system_u:object_r:etc_t;
fs_use_xattr ext4 system_u:object_r:etc_t;
fs_use_task pipefs system_u:object_r:etc_t;
portcon tcp 80 system_u:object_r:etc_t;
portcon udp 5000-5010 system_u:object_r:shadow_t;
nodecon 127.0.0.1 255.255.255.255 system_u:object_r:etc_t;
genfscon proc /sys system_u:object_r:shadow_t;
genfscon proc / system_u:object_r:etc_t;
)";

// Written in the dump's own form, since it is compared with the dump character by character. It
// pins how category sets print: the pair c0 and c1 stays a comma list, as in c0,c1,c3, while a run
// of three or more is joined with a dot, as in c0.c2.
const char kMls[] = R"(mls;
class process { transition dyntransition }
class file { read }
sensitivity s0;
sensitivity s1;
category c0;
category c1;
category c2;
category c3;
type t;
role r types t;
user u roles r level s0 range s0 - s1:c0.c3;
allow t t:file read;
sid kernel u:r:t:s0-s1:c0,c1,c3;
sid unlabeled u:object_r:t:s0;
genfscon proc / u:object_r:t:s1:c0.c2;
)";

// Returns the image bytes, so that two texts can be compared by what they compile to.
std::vector<uint8_t> compiled(const std::string &text)
{
	Policy p;
	std::string error;
	// EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
	// the code goes on and writes whatever p holds, so read the first error reported.
	EXPECT_TRUE(compile(text, &p, &error)) << error;
	return write(p).bytes.data();
}

TEST(TePolicy, TextCompilesLoadsAndDumpsBackTheSame)
{
	/* Unsorted input comes back in the dump's order. */
	std::string shuffled = kPlain;
	// A replace of length 0 is an insertion, here in front of the kernel SID. The text then holds
	// the unlabeled line twice, and rfind below picks the later, original one for removal. What
	// remains is kPlain with its two sid lines swapped.
	shuffled.replace(shuffled.find("sid kernel"), 0, "sid unlabeled system_u:object_r:etc_t;\n");
	shuffled.erase(shuffled.rfind("sid unlabeled"), strlen("sid unlabeled system_u:object_r:etc_t;\n"));
	// text is what gets compiled and dumped is what must come back. They differ where the dump
	// normalises: it sorts, leaves out the default handle_unknown deny, and merges rules with the
	// same source, target and class, so that read and write rules become one { read write }.
	const struct {
		const char *what;
		std::string text, dumped;
	} cases[] = {
		{"plain", kPlain, kPlain},
		{"MLS", kMls, kMls},
		{"reordered", shuffled, kPlain},
		{"unknown classes allowed",
		 "handle_unknown allow;\nclass process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n",
		 "handle_unknown allow;\nclass process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n"},
		{"unknown classes reject the policy",
		 "handle_unknown reject;\nclass process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n",
		 "handle_unknown reject;\nclass process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n"},
		{"unknown classes denied, the default",
		 "handle_unknown deny;\nclass process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n",
		 "class process { transition dyntransition }\ntype t;\nuser u roles object_r;\nallow t t:process transition;\n"},
		{"merged rules",
		 "class process { transition dyntransition }\nclass file { read write }\ntype t;\nuser u roles object_r;\n"
		 "allow t t:file read;\nallow t t:file write;\ndontaudit t t:file read;\ndontaudit t t:file write;\n",
		 "class process { transition dyntransition }\nclass file { read write }\ntype t;\nuser u roles object_r;\n"
		 "allow t t:file { read write };\ndontaudit t t:file { read write };\n"},
	};
	// Each case builds its own heap, image and database. They are destroyed in reverse order, so
	// the heap object outlives the database loaded under it.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		HeapObjects heap;
		Image img;
		img.bytes.data() = compiled(c.text);
		Loaded loaded(img);
		// Ends the whole test, not just this case, since dump must not run on a database that
		// failed to load.
		ASSERT_TRUE(loaded.loaded) << loaded.log;
		const std::string text = dump(&loaded.db);
		EXPECT_EQ(text, c.dumped);
		/* The dump compiles to the image of the canonical text. */
		EXPECT_TRUE(compiled(text) == compiled(c.dumped));
	}
}

// Asks the loaded kPlain for decisions, so the rules are checked by their effect and not only by
// their text.
TEST(TePolicy, TheLoadedTextPolicyDecides)
{
	HeapObjects heap;
	Image img;
	img.bytes.data() = compiled(kPlain);
	Loaded loaded(img);
	ASSERT_TRUE(loaded.loaded) << loaded.log;
	struct policydb *p = &loaded.db;

	// Parses a context against the loaded policy. The parser is given a heap copy, not the
	// constant text, and the copy is freed at once. The caller owns the returned context and must
	// pass it to context_destroy.
	auto ctx = [&](const char *text) {
		struct context c;
		char *s = kstrdup(text, GFP_KERNEL);
		EXPECT_EQ(string_to_context_struct(p, nullptr, s, &c, SECSID_NULL), 0) << text;
		kfree(s);
		return c;
	};
	// Class and permission values are looked up by name, so reordering the classes in kPlain does
	// not upset the table.
	const u16 file = string_to_security_class(p, "file"), process = string_to_security_class(p, "process");
	const u32 read = string_to_av_perm(p, file, "read"), write = string_to_av_perm(p, file, "write"),
		  execute = string_to_av_perm(p, file, "execute");
	const struct {
		const char *source, *target;
		u16 tclass;
		u32 perm;
		// audit_deny is true unless a dontaudit rule covers the permission, which is why rows
		// without any rule still expect true. The dontaudit on shell_t and shadow_t clears it for
		// read as well, although the conditional rule allows that read. With secure true and
		// relaxed false, the first condition is true and takes its allow for shell_t, not the else
		// branch for init_t. The second compares true with false, so its auditallow stays off.
		bool allowed, audit_allow, audit_deny;
	} cases[] = {
		{"system_u:system_r:init_t", "system_u:object_r:etc_t", file, read, true, false, true}, /* via domain */
		{"system_u:system_r:shell_t", "system_u:object_r:etc_t", file, write, true, true, true},
		{"system_u:system_r:shell_t", "system_u:object_r:shadow_t", file, execute, false, false, false},
		{"system_u:system_r:shell_t", "system_u:object_r:shadow_t", file, read, true, false, false}, /* secure */
		{"system_u:system_r:init_t", "system_u:object_r:shadow_t", file, write, false, false, true},
		{"system_u:system_r:init_t", "system_u:system_r:shell_t", process, 1, true, false, true},
		{"system_u:system_r:shell_t", "system_u:system_r:init_t", process, 1, false, false, true},
		/* (secure || relaxed) == relaxed does not hold */
		{"system_u:system_r:init_t", "system_u:object_r:etc_t", file, execute, false, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.source) + " " + c.target);
		struct context s = ctx(c.source), t = ctx(c.target);
		struct av_decision avd = {};
		context_struct_compute_av(p, &s, &t, c.tclass, &avd, nullptr);
		// The masked value is the permission's bit, not 1, so it is turned into a bool before the
		// comparison.
		EXPECT_EQ((avd.allowed & c.perm) != 0, c.allowed);
		EXPECT_EQ((avd.auditallow & c.perm) != 0, c.audit_allow);
		EXPECT_EQ((avd.auditdeny & c.perm) != 0, c.audit_deny);
		context_destroy(&s);
		context_destroy(&t);
	}
}

// Each text has one fault, and the message must name it.
TEST(TePolicy, FaultsAreRefusedWithTheirLine)
{
	const std::string head = "class process { transition dyntransition }\nclass file { read }\ntype t;\nuser u roles object_r;\n";
	// message is searched for inside the error, so it may be only a part of it. The neverallow and
	// type transition conflicts, which lie between two rules, are listed without a line number.
	const struct {
		std::string text, message;
	} cases[] = {
		{head + "allow t nothere_t:file read;\n", "line 5: unknown type 'nothere_t'"},
		{head + "allow t t:file write;\n", "line 5: class 'file' has no permission 'write'"},
		{head + "allow t t:dir read;\n", "line 5: unknown class 'dir'"},
		{head + "type t;\n", "line 5: 't' is declared twice"},
		{head + "attribute a;\ntype s, t;\n", "line 6: 't' is a type, not an attribute"},
		{head + "sensitivity s0;\n", "line 5: 'sensitivity' needs 'mls;' first"},
		{head + "mls;\n", "line 5: 'mls;' must come first"},
		{head + "allow t t:file read\n", "line 5: expected ';' at the end"},
		{head + "frobnicate t;\n", "line 5: unknown statement 'frobnicate'"},
		{head + "bool b maybe;\n", "line 5: a boolean is true or false"},
		{head + "if (b) { allow t t:file read; }\n", "line 5: unknown boolean 'b'"},
		{head + "bool b true;\nif (b) { neverallow t t:file read; }\n", "line 6: 'neverallow' cannot be conditional"},
		{head + "neverallow t t:file read;\nallow t t:file read;\n", "an allow rule breaks a neverallow rule for t t"},
		{head + "type_transition t t:file t;\ntype_transition t t:file u;\n", "line 6: unknown type 'u'"},
		{head + "type s;\ntype_transition t t:file t;\ntype_transition t t:file s;\n",
		 "two type transitions for one source, target and class"},
		{head + "sid kernel u:object_r:t;\nsid kernel u:object_r:t;\n", "line 6: initial SID 'kernel' given twice"},
		{head + "sid bogus u:object_r:t;\n", "line 5: unknown initial SID 'bogus'"},
		{head + "genfscon proc sys u:object_r:t;\n", "line 5: a genfscon path starts with '/'"},
		{head + "portcon tcp 90-80 u:object_r:t;\n", "line 5: a port range ends below its start"},
		{head + "portcon tcp 70000 u:object_r:t;\n", "line 5: expected a port, found '70000'"},
		{head + "nodecon 10.0.0.256 255.0.0.0 u:object_r:t;\n", "line 5: expected an address byte, found '256'"},
		{head + "policycap flying;\n", "line 5: unknown policy capability 'flying'"},
		{head + "handle_unknown maybe;\n", "line 5: handle_unknown takes deny, allow or reject"},
		{head + "allow t t:file read; $\n", "line 5: unexpected character '$'"},
		{"class file { read }\n", "a policy needs a type"},
		{"mls;\nclass file { read }\ntype t;\nuser u roles object_r;\n", "an MLS policy needs a sensitivity"},
	};
	for (auto &c : cases) {
		Policy p;
		std::string error;
		EXPECT_FALSE(compile(c.text, &p, &error)) << c.text;
		EXPECT_NE(error.find(c.message), std::string::npos) << error << "\nwanted: " << c.message;
	}

	/* What the compiler accepts but the kernel cannot: no process class. */
	Policy p;
	std::string error;
	// Asserting that the text compiles proves that the refusal below comes from loading the image.
	ASSERT_TRUE(compile("class file { read }\ntype t;\nuser u roles object_r;\n", &p, &error)) << error;
	Image img = write(p);
	Loaded loaded(img);
	EXPECT_FALSE(loaded.loaded);
}

} // namespace
