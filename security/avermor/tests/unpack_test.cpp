// The policy stream unpacker: element readers, whole streams compiled by
// pp-policy, and a table of malformed streams, each refused with its
// error and message and without leaking what was unpacked before it.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include "avermor_test.h"
#include "pp_policy.h"

namespace {

// Holds a byte stream and the unpacker's cursor over it. The pointers in e aim into this object's
// own vector, so a copied Ext would still read the buffer of the one it was copied from.
struct Ext {
	std::vector<uint8_t> bytes;
	struct aa_ext e = {};
	explicit Ext(std::vector<uint8_t> b) : bytes(std::move(b))
	{
		e.start = e.pos = bytes.data();
		e.end = bytes.data() + bytes.size();
	}
	// How far the reads have come, in bytes from the start; the tests use it to see whether a
	// failed read put the cursor back.
	size_t offset() const { return size_t(static_cast<uint8_t *>(e.pos) - bytes.data()); }
};

// Writes the number 7 with or without a tag, then reads it back asking for a tag or for none. A
// wanted tag must be present and match in full, so neither "versio" nor "versionx" passes for
// "version"; an unnamed read takes the element whatever its tag.
TEST(AvermorUnpack, NamedAndUnnamedReads)
{
	struct Case {
		const char *tag; /* none: no tag */
		const char *want; /* none: unnamed read */
		bool ok;
	} cases[] = {
		{"version", "version", true}, {"versio", "version", false}, {"versionx", "version", false},
		{nullptr, "version", false},  {"anything", nullptr, true},  {nullptr, nullptr, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.tag ? c.tag : "-") + " / " + (c.want ? c.want : "-"));
		pp::Stream s;
		s.u32(7, c.tag);
		Ext x(s.bytes);
		u32 v = 0;
		EXPECT_EQ(aa_unpack_u32(&x.e, &v, c.want), c.ok);
		// A successful read consumes tag and value together. A refused one consumes nothing, so
		// the caller can try another element at the same place.
		EXPECT_EQ(x.offset(), c.ok ? x.bytes.size() : 0u);
		if (c.ok)
			EXPECT_EQ(v, 7u);
	}
	/* A tag whose text does not fit counts as absent. */
	Ext cut({4, 9, 0, 'v'});
	// The length bytes 9, 0 announce nine bytes of tag text, but only the 'v' follows.
	EXPECT_FALSE(aa_unpack_u32(&cut.e, nullptr, "v"));
	EXPECT_EQ(cut.offset(), 0u);
	/* A read with no byte left always fails. */
	Ext empty({});
	EXPECT_FALSE(aa_unpack_X(&empty.e, AA_U8));
}

// The string reader returns the size with its NUL, the blob reader the byte count, and both return
// 0 on failure with the cursor back where it was.
TEST(AvermorUnpack, StringsAndBlobs)
{
	pp::Stream s;
	s.string("");
	// A string put together by hand, because string() would end it properly: code, two-byte length
	// 2, then 'a' and 'b' with no NUL.
	s.code(AA_STRING);
	s.le(2, 2);
	s.u8('a');
	s.u8('b'); /* not NUL-terminated */
	Ext x(s.bytes);
	// Preset to something else, so the checks show that the reader sets the pointer: to the empty
	// string on success and to null on failure.
	const char *str = "x";
	EXPECT_EQ(aa_unpack_str(&x.e, &str, nullptr), 1);
	EXPECT_STREQ(str, "");
	size_t at = x.offset();
	EXPECT_EQ(aa_unpack_str(&x.e, &str, nullptr), 0);
	EXPECT_EQ(str, nullptr);
	EXPECT_EQ(x.offset(), at);

	pp::Stream b;
	b.blob({1, 2, 3}, "data");
	// One byte less than the blob's length field promises: three are announced and two are left.
	std::vector<uint8_t> shortb = b.bytes;
	shortb.pop_back();
	Ext good(b.bytes), cut(shortb);
	char *data = nullptr;
	EXPECT_EQ(aa_unpack_blob(&good.e, &data, "data"), 3u);
	EXPECT_EQ(data[2], 3);
	EXPECT_EQ(aa_unpack_blob(&cut.e, &data, "data"), 0u);
	EXPECT_EQ(cut.offset(), 0u);

	pp::Stream caps;
	caps.u32(0x11);
	caps.u32(0x22);
	Ext c(caps.bytes);
	// All bits start set to show that the low read replaces the whole set, leaving 0x11. The high
	// read then adds its word shifted up by 32, giving 0x2200000011. The low half must therefore
	// be read first, or it would wipe out the high one.
	kernel_cap_t set = {~0ull};
	ASSERT_TRUE(aa_unpack_cap_low(&c.e, &set, nullptr));
	EXPECT_EQ(set.val, 0x11u);
	ASSERT_TRUE(aa_unpack_cap_high(&c.e, &set, nullptr));
	EXPECT_EQ(set.val, 0x2200000011ull);
}

// Runs aa_unpack over a byte stream and keeps the entries, namespace name, error and audit text
// for the checks. The entries are linked to the list head inside this object, so it must stay
// where it was built and not be copied.
struct Loaded {
	struct aa_loaddata *data;
	struct list_head list;
	const char *ns = nullptr;
	int error;
	std::string log;
	explicit Loaded(const std::vector<uint8_t> &bytes)
	{
		avermor_test_engine();
		INIT_LIST_HEAD(&list);
		data = avermor_test_loaddata(bytes);
		// Capture begins only after the engine and the load data are set up, so the log covers the
		// unpacking itself.
		AuditRecords records;
		error = aa_unpack(data, &list, &ns);
		log = records.text();
	}
	// Frees what aa_unpack handed over: each entry, the namespace name (null when the stream named
	// none, which kfree accepts) and the reference on the raw data.
	~Loaded()
	{
		struct aa_load_ent *ent, *tmp;
		// The safe form of the loop fetches the next entry before the body frees the current one.
		list_for_each_entry_safe (ent, tmp, &list, list) {
			list_del(&ent->list);
			aa_load_ent_free(ent);
		}
		kfree(ns);
		aa_put_profile_loaddata(data);
	}
	// Collects the entries in list order. The pointers are borrowed and die with this object.
	std::vector<struct aa_load_ent *> entries()
	{
		std::vector<struct aa_load_ent *> v;
		struct aa_load_ent *ent;
		list_for_each_entry (ent, &list, list)
			v.push_back(ent);
		return v;
	}
};


// Gives three entries, since the hat becomes a profile of its own: /usr/bin/cat, /usr/bin/cat//hat
// and helper. The checks on counts, order and values below depend on this text.
const char sample[] = R"(
abi 9,
namespace web,
profile /usr/bin/cat flags=(complain) {
  /usr/** r,
  owner /home/*/** rw,
  deny /etc/shadow r,
  /bin/sh px -> helper,
  capability chown dac_override,
  rlimit nofile <= 64,
  data key value,
  ^hat {
    /tmp/* w,
  }
}
profile helper {
  /etc/hosts r,
}
)";

// Walks the file automaton over the path and picks one of two neighbouring records: the one the
// state leads to is for the file's owner, the one after it for everybody else.
const struct aa_perms *file_perms(struct aa_profile *p, const char *path, bool owner)
{
	struct aa_policydb *file = aa_first_ruleset(p)->file;
	aa_state_t s = aa_dfa_match(file->dfa, file->start[AA_CLASS_FILE], path);
	const struct aa_perms *perms = aa_lookup_perms(file, s);
	return owner ? perms : perms + 1;
}

TEST(AvermorUnpack, CompiledPolicyUnpacks)
{
	Loaded l(avermor_test_compile(sample));
	ASSERT_EQ(l.error, 0) << l.log;
	ASSERT_NE(l.ns, nullptr);
	EXPECT_STREQ(l.ns, "web");
	auto ents = l.entries();
	ASSERT_EQ(ents.size(), 3u);
	// A hat comes straight after the profile that contains it, ahead of the next top-level
	// profile.
	struct aa_profile *cat = ents[0]->new_, *hat = ents[1]->new_, *helper = ents[2]->new_;
	EXPECT_STREQ(cat->base.hname, "/usr/bin/cat");
	EXPECT_STREQ(hat->base.hname, "/usr/bin/cat//hat");
	EXPECT_STREQ(hat->base.name, "hat");
	EXPECT_TRUE(hat->label.flags & FLAG_HAT);
	EXPECT_STREQ(helper->base.hname, "helper");
	EXPECT_EQ(cat->mode, AVERMOR_COMPLAIN);
	EXPECT_EQ(helper->mode, AVERMOR_ENFORCE);
	EXPECT_EQ(cat->path_flags, PATH_MEDIATE_DELETED);
	struct aa_ruleset *rules = aa_first_ruleset(cat);
	// chown is capability 0 and dac_override capability 1, so the two together make 0x3.
	EXPECT_EQ(rules->caps.allow.val, 0x3u);
	// nofile is resource 7: bit 7 of the mask says that a limit is set, and slot 7 holds it.
	EXPECT_EQ(rules->rlimits.mask, 1u << 7);
	EXPECT_EQ(rules->rlimits.limits[7], 64u);
	ASSERT_NE(cat->data, nullptr);
	EXPECT_STREQ(cat->data->key, "key");
	// The five letters of "value", with no NUL counted.
	EXPECT_EQ(cat->data->size, 5u);
	/* Without a policy database both fall back to the shared null one. */
	EXPECT_EQ(rules->policy, nullpdb);
	EXPECT_EQ(cat->attach.xmatch, nullpdb);

	EXPECT_EQ(file_perms(cat, "/usr/lib/x", true)->allow & AA_MAY_READ, AA_MAY_READ);
	EXPECT_EQ(file_perms(cat, "/usr/lib/x", false)->allow & AA_MAY_READ, AA_MAY_READ);
	EXPECT_EQ(file_perms(cat, "/home/a/f", true)->allow & AA_MAY_WRITE, AA_MAY_WRITE);
	// The rule carries the owner keyword, so the second record of the pair grants nothing on the
	// same path.
	EXPECT_EQ(file_perms(cat, "/home/a/f", false)->allow, 0u);
	EXPECT_EQ(file_perms(cat, "/etc/shadow", true)->allow, 0u);
	EXPECT_EQ(file_perms(cat, "/etc/shadow", true)->deny & AA_MAY_READ, AA_MAY_READ);
	const struct aa_perms *sh = file_perms(cat, "/bin/sh", true);
	// For px with a named target, xindex holds a type, here a table lookup, and an index into the
	// transition names, where "helper" is the only entry.
	EXPECT_EQ(sh->xindex & AA_X_TYPE_MASK, AA_X_TABLE);
	struct aa_policydb *file = rules->file;
	ASSERT_EQ(file->trans.size, 1);
	EXPECT_STREQ(file->trans.table[sh->xindex & AA_X_INDEX_MASK], "helper");

	EXPECT_EQ(l.data->abi, 9);
	EXPECT_NE(l.data->hash, nullptr);
	EXPECT_NE(cat->hash, nullptr);
	EXPECT_NE(memcmp(cat->hash, helper->hash, 32), 0);
}

TEST(AvermorUnpack, EmptyStreamAndHeaders)
{
	// No bytes at all is a successful load of nothing, not an error.
	Loaded empty(std::vector<uint8_t>{});
	EXPECT_EQ(empty.error, 0);
	EXPECT_TRUE(empty.entries().empty());

	/* Only the first profile has a header; the second keeps its version,
	 * a force-complain version puts both into complain mode. */
	auto bytes = avermor_test_compile("abi 0x805, profile a { /a r, } profile b { /b r, }");
	Loaded l(bytes);
	ASSERT_EQ(l.error, 0) << l.log;
	auto ents = l.entries();
	ASSERT_EQ(ents.size(), 2u);
	EXPECT_EQ(ents[0]->new_->mode, AVERMOR_COMPLAIN);
	EXPECT_EQ(ents[1]->new_->mode, AVERMOR_COMPLAIN);
	// 0x805 is the force-complain bit 0x800 plus version 5, and only the version is kept as the
	// ABI.
	EXPECT_EQ(l.data->abi, 5);
	EXPECT_EQ(l.ns, nullptr);
}

/* A stream of one profile built by hand, with a fault chosen per case. */
struct Fault {
	// A case starts from these defaults and changes only the fields it is about, so the refusal
	// can be traced to that change.
	uint32_t version = 9;
	bool version_tag = true;
	std::string ns_header;
	bool ns_header_present = false;
	std::string name = "p";
	uint32_t mode = 0;
	uint32_t start = 1;
	uint32_t accept_bump = 0; /* added to one accept entry */
	std::vector<pp::Perms> extra; /* records appended to the file table */
	// A nonzero value also gives the rule the exec bit.
	uint32_t xindex = 0;
	// Raw bytes of the single transition name, which may contain NULs; when empty, no table is
	// written.
	std::string xtable_entry;
	int rlimits = 0;
	int data_dupes = 0;
};

// Appends one profile to s and returns all the bytes. By default s is empty; passing a finished
// stream puts the faulty profile behind good ones. The elements must stay in this order, as the
// unpacker reads them in sequence.
std::vector<uint8_t> fault_stream(const Fault &f, pp::Stream s = {})
{
	if (f.version_tag)
		s.u32(f.version, "version");
	if (f.ns_header_present)
		s.string(f.ns_header, "namespace");
	s.struct_start("profile");
	s.string(f.name);
	s.struct_start("flags");
	s.u32(0);
	s.u32(f.mode);
	s.u32(0);
	s.struct_end();
	for (int i = 0; i < 4; i++)
		s.u32(0);
	if (f.rlimits) {
		s.struct_start("rlimits");
		s.u32(1);
		s.array_start(uint16_t(f.rlimits));
		for (int i = 0; i < f.rlimits; i++)
			s.u64(10);
		s.array_end();
		s.struct_end();
	}
	pp::Rule r;
	r.pattern = "/f";
	r.owner_allow = r.other_allow = 0x4 | (f.xindex ? 1u : 0u);
	r.xindex = f.xindex;
	pp::Dfa d;
	// A failure here is recorded without leaving the function; the ASSERT forms cannot be used in
	// a function that returns a value.
	EXPECT_EQ(pp::build_dfa({r}, true, &d), "");
	// Added after the automaton is built, so no state refers to these records. A bad one is
	// refused all the same, which shows that the unpacker checks the whole table and not just the
	// records in use.
	for (auto &p : f.extra)
		d.perms.push_back(p);
	// An accept entry is an index into the permission table, so adding 100 points it past the end.
	// This has to happen before tables() writes the automaton out.
	d.accept[d.match("/f")] += f.accept_bump;
	std::vector<std::string> xt;
	if (!f.xtable_entry.empty())
		xt.push_back(f.xtable_entry);
	s.struct_start("perms");
	s.u32(1, "version");
	s.array_start(uint16_t(d.perms.size()));
	for (const pp::Perms &p : d.perms) {
		s.u32(0);
		// Writes the words of a record from allow to label in declaration order, after a leading
		// zero word. The loop relies on pp::Perms keeping these fields adjacent and in the order
		// the stream wants.
		for (const uint32_t *x = &p.allow; x <= &p.label; x++)
			s.u32(*x);
	}
	s.array_end();
	s.struct_end();
	s.aligned_blob(d.tables(), "aadfa");
	// State 1 is what the unpacker assumes when the element is absent, so only another start state
	// is written.
	if (f.start != 1)
		s.u32(f.start, "start");
	if (!xt.empty()) {
		s.struct_start("xtable");
		s.array_start(1);
		s.string(xt[0]);
		s.array_end();
		s.struct_end();
	}
	if (f.data_dupes) {
		s.struct_start("data");
		// Each entry uses the same key, so a count of two already makes a duplicate.
		for (int i = 0; i < f.data_dupes; i++) {
			s.string("k");
			s.blob({1});
		}
		s.struct_end();
	}
	s.struct_end();
	return s.bytes;
}

// Builds one faulty stream per case and expects the error code, an empty list and the message.
// Faults in the version or namespace header give -EPROTONOSUPPORT, faults inside the profile
// -EPROTO.
TEST(AvermorUnpack, RefusalTable)
{
	struct Case {
		const char *what;
		Fault f;
		int error;
		const char *info; /* in the log */
	};
	std::vector<Case> cases;
	auto add = [&](const char *what, auto change, int error, const char *info) {
		Fault f;
		change(f);
		cases.push_back({what, f, error, info});
	};
	add("no version header", [](Fault &f) { f.version_tag = false; }, -EPROTONOSUPPORT, "invalid profile format");
	// Versions 5 and 9 load in other tests; 4 and 10 are the first ones outside that range on
	// either side.
	add("ABI 4", [](Fault &f) { f.version = 4; }, -EPROTONOSUPPORT, "unsupported interface version");
	add("ABI 10 (0x40A)", [](Fault &f) { f.version = 0x40a; }, -EPROTONOSUPPORT, "unsupported interface version");
	add("empty namespace", [](Fault &f) { f.ns_header_present = true; }, -EPROTONOSUPPORT, "invalid namespace name");
	add("empty profile name after a namespace", [](Fault &f) { f.name = ":ns:"; }, -EPROTO, "empty profile name");
	// The same mode is accepted when the version forces complain mode, as AcceptedVariants shows.
	add("mode 7", [](Fault &f) { f.mode = 7; }, -EPROTO, "failed to unpack profile flags");
	add("start state equal to the state count", [](Fault &f) { f.start = 1000; }, -EPROTO,
	    "invalid dfa start state");
	add("accept entry beyond the table", [](Fault &f) { f.accept_bump = 100; }, -EPROTO,
	    "Unpack: file Invalid named transition");
	add("record with allow and deny overlapping", [](Fault &f) {
		pp::Perms p;
		p.allow = p.deny = 4;
		f.extra.push_back(p);
	}, -EPROTO, "Unpack: Invalid perm index");
	// The table has one name, so 0 is the only valid index and 1 is just past it.
	add("exec index beyond the transition table", [](Fault &f) { f.xindex = AA_X_TABLE | 1; f.xtable_entry = "t"; },
	    -EPROTO, "Unpack: Invalid perm index");
	add("transition name with leading space", [](Fault &f) { f.xtable_entry = " t"; }, -EPROTO,
	    "failed to unpack profile transition table");
	// The explicit length keeps the bytes after the inner NUL, which a plain literal would lose.
	add("transition name of a lone colon", [](Fault &f) { f.xtable_entry = std::string(":\0p", 3); }, -EPROTO,
	    "failed to unpack profile transition table");
	add("transition name with two inner NULs", [](Fault &f) { f.xtable_entry = std::string(":a\0b\0c", 6); },
	    -EPROTO, "failed to unpack profile transition table");
	add("17 resource limits", [](Fault &f) { f.rlimits = 17; }, -EPROTO, "failed to unpack profile rlimits");
	add("two data entries with one key", [](Fault &f) { f.data_dupes = 2; }, -EPROTO,
	    "failed to insert data to table");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Loaded l(fault_stream(c.f));
		EXPECT_EQ(l.error, c.error);
		EXPECT_TRUE(l.entries().empty());
		// The closing quote is part of the search, so a longer message with the same beginning
		// does not match.
		EXPECT_NE(l.log.find(std::string("info=\"") + c.info + "\""), std::string::npos) << l.log;
	}
}

// Streams close to the refused ones that must load, so that a stricter check does not turn them
// away.
TEST(AvermorUnpack, AcceptedVariants)
{
	Fault ns;
	// The slashes after the second colon are a separator and belong to neither name.
	ns.name = ":ns://p";
	Loaded l(fault_stream(ns));
	ASSERT_EQ(l.error, 0) << l.log;
	auto ents = l.entries();
	ASSERT_EQ(ents.size(), 1u);
	EXPECT_STREQ(ents[0]->ns_name, "ns");
	EXPECT_STREQ(ents[0]->new_->base.hname, "p");

	Fault forced;
	forced.version = 0x809;
	// Mode 7 is refused on its own, but 0x809 is version 9 with the force-complain bit, which
	// overrides the mode.
	forced.mode = 7;
	Loaded m(fault_stream(forced));
	ASSERT_EQ(m.error, 0) << m.log;
	EXPECT_EQ(m.entries()[0]->new_->mode, AVERMOR_COMPLAIN);

	/* ":ns\0p" travels for ":ns:p". */
	Fault colon;
	colon.xtable_entry = std::string(":ns\0p", 5);
	Loaded x(fault_stream(colon));
	ASSERT_EQ(x.error, 0) << x.log;
	EXPECT_STREQ(aa_first_ruleset(x.entries()[0]->new_)->file->trans.table[0], ":ns:p");
}

/* Every proper prefix of a one-profile stream is refused (but one: a name
 * tag cut after its code byte counts as absent, and the byte after it is
 * then read as the element's code, here a struct end), and a failure
 * in the third profile releases the first two (ASan reports a leak
 * otherwise) and names the offset reached. */
TEST(AvermorUnpack, TruncatedStreamsAndLaterFailures)
{
	auto bytes = avermor_test_compile(sample);
	auto one = avermor_test_compile("profile a { /a/** rw, capability kill, rlimit cpu <= 5, data k v, }");
	int accepted = 0;
	// Starts at 1 because an empty stream loads successfully, and stops short of the full size
	// because the whole stream is valid.
	for (size_t n = 1; n < one.size(); n++) {
		Loaded l(std::vector<uint8_t>(one.begin(), one.begin() + long(n)));
		// True when the prefix ends in a tag's code byte and the first byte of its length, and
		// that length byte happens to equal the struct end code. The n >= 2 test keeps the index n
		// - 2 in range.
		bool cut_tag = n >= 2 && one[n - 2] == AA_NAME && one[n - 1] == AA_STRUCTEND;
		if (l.error == 0) {
			EXPECT_TRUE(cut_tag) << "prefix of " << n << " bytes";
			EXPECT_EQ(l.entries().size(), 1u);
			accepted++;
		} else {
			EXPECT_TRUE(l.entries().empty());
		}
	}
	EXPECT_LE(accepted, 1);
	pp::Stream two;
	two.bytes = bytes;
	Fault bad;
	// Leaving out the version is no fault here, since a later profile keeps the one read earlier.
	// Mode 9 is what fails, hence -EPROTO and not -EPROTONOSUPPORT.
	bad.version_tag = false;
	bad.mode = 9;
	auto stream = fault_stream(bad, two);
	Loaded l(stream);
	EXPECT_EQ(l.error, -EPROTO);
	EXPECT_TRUE(l.entries().empty());
	EXPECT_NE(l.log.find("name=\"p\""), std::string::npos) << l.log;
	EXPECT_NE(l.log.find(" offset="), std::string::npos) << l.log;
}

// Runs both splitters over the same names. A namespace needs a leading colon, and ":ns" or ":ns:"
// gives a namespace with no profile name.
TEST(AvermorUnpack, SplitNames)
{
	struct Case {
		const char *in;
		const char *ns; /* none: no namespace */
		const char *name;
	} cases[] = {
		{":ns:p", "ns", "p"}, {":ns://p", "ns", "p"}, {":ns:", "ns", nullptr},
		{":ns", "ns", nullptr}, {"p//q", nullptr, "p//q"}, {"  p ", nullptr, "p"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.in);
		// aa_split_fqname takes writable text, so it gets a copy and the literal in the table
		// stays untouched.
		std::string buf = c.in;
		char *ns = nullptr;
		char *name = aa_split_fqname(buf.data(), &ns);
		EXPECT_EQ(name ? std::string(name) : "<none>", c.name ? c.name : "<none>");
		EXPECT_EQ(ns ? std::string(ns) : "<none>", c.ns ? c.ns : "<none>");
		const char *nsn = nullptr;
		size_t ns_len = 0;
		const char *n = aa_splitn_fqname(c.in, strlen(c.in), &nsn, &ns_len);
		// This splitter works on const text and reports the namespace as a pointer and a length,
		// so the string is built from both.
		EXPECT_EQ(nsn ? std::string(nsn, ns_len) : "<none>", c.ns ? c.ns : "<none>");
		if (c.name && c.in[0] == ':')
			EXPECT_STREQ(n, c.name);
		else if (!c.name)
			EXPECT_EQ(n, nullptr);
	}
}

} // namespace

namespace {

/* pp-policy refuses what its streams cannot say, naming the line. */
TEST(AvermorCompiler, RefusesWithLineAndReason)
{
	struct Case {
		const char *text;
		const char *error;
	} cases[] = {
		{"profile a {\n  dbus send,\n}", "line 2: 'dbus' rules cannot be expressed by this compiler"},
		{"profile a {\n  mount /dev/x,\n}", "line 2: mount needs SOURCE -> POINT"},
		{"profile a {\n  network inet flying,\n}", "line 2: unknown network family or type 'flying'"},
		{"profile a {\n /x rz,\n}", "line 2: unknown permission 'z'"},
		{"profile a {\n /x x,\n}", "line 2: 'x' needs a mode: ix, px, cx or ux"},
		{"profile a {\n /x ix -> b,\n}", "line 2: only px and cx rules name a target"},
		{"profile a {\n capability flying,\n}", "line 2: unknown capability 'flying'"},
		{"profile a {\n rlimit files <= 3,\n}", "line 2: unknown resource 'files'"},
		{"profile a flags=(loud) {\n}", "line 1: unknown profile flag 'loud'"},
		{"profile a {\n /x r,\n", "profile a is not closed"},
		{"rule a", "line 1: expected 'profile', 'namespace' or 'abi', found 'rule'"},
		{"profile a {\n network (create,fly) inet,\n}", "line 2: unknown network permission 'fly'"},
		{"profile a {\n pivot_root /new/,\n}", "line 2: pivot_root needs oldroot=OLD NEW"},
		{"profile a {\n pivot_root oldroot=/o/ /n/ /m/,\n}", "line 2: unexpected '/m/' in a pivot_root rule"},
		{"profile a {\n io_uring fly,\n}", "line 2: unknown io_uring rule word 'fly'"},
		{"profile a {\n secmark,\n}", "line 2: secmark needs one label"},
		{"profile a {\n link /a /b,\n}", "line 2: link needs [subset] LINK -> TARGET"},
		{"profile a {\n link /a -> b,\n}", "line 2: link needs [subset] LINK -> TARGET"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		pp::Policy p;
		std::string err = pp::parse(c.text, &p);
		// A substring search, so the parser may put more text around the expected line and reason.
		EXPECT_NE(err.find(c.error), std::string::npos) << err;
	}
	pp::Policy p;
	// Parsing does not look inside patterns, so the open bracket gets through. It is found when
	// the stream is written, and the message then names the profile and pattern, not a line.
	ASSERT_EQ(pp::parse("profile a { /x[ r, }", &p), "");
	std::vector<uint8_t> out;
	EXPECT_EQ(pp::write_stream(p, &out), "a: unbalanced '[' in /x[");
}

} // namespace
