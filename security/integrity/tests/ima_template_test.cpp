// Measurement template fields against byte strings written from the
// formats: digests with their algorithm (and type) prefix and NUL, names
// with their NUL and blanks made "_", signatures as stored, the binary
// rendering with its little-endian lengths and the text rendering, and
// the format strings that resolve and those that do not.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>

#include <string>

#include "../ima/ima.h"

namespace {

std::string bytes(const ima_field_data &f) { return std::string((const char *)f.data, f.len); }

std::string digest32()
{
	std::string d;
	for (int i = 0; i < 32; i++)
		d += (char)i;
	return d;
}

// What a renderer writes for one field.
std::string render(void (*show)(struct seq_file *, enum ima_show_type, struct ima_field_data *),
		   enum ima_show_type type, ima_field_data *f)
{
	static char text[1024];
	struct seq_file m = {};

	m.buf = text;
	m.size = sizeof(text);
	show(&m, type, f);
	return std::string(text, m.count);
}

struct Event {
	struct ima_max_digest_data hash = {};
	struct ima_iint_cache iint = {};
	struct ima_event_data ev = {};

	Event(const char *name, int algo = HASH_ALGO_SHA256)
	{
		std::string d = digest32();
		hash.hdr.algo = (u8)algo;
		hash.hdr.length = (u8)hash_digest_size[algo];
		memcpy(hash.digest, d.data(), hash.hdr.length);
		iint.ima_hash = (struct ima_digest_data *)&hash;
		ev.iint = &iint;
		ev.filename = (const unsigned char *)name;
	}
};

TEST(ImaTemplate, FieldBytes)
{
	const std::string d = digest32();
	Event e("/usr/bin/my prog");
	Event sha1("/x", HASH_ALGO_SHA1);
	ima_field_data f = {};

	const struct {
		const char *what;
		int (*init)(struct ima_event_data *, struct ima_field_data *);
		struct ima_event_data *ev;
		std::string want;
	} cases[] = {
		{"d-ng", ima_eventdigest_ng_init, &e.ev, std::string("sha256:\0", 8) + d},
		{"d-ngv2", ima_eventdigest_ngv2_init, &e.ev, std::string("ima:sha256:\0", 12) + d},
		{"n-ng", ima_eventname_ng_init, &e.ev, std::string("/usr/bin/my_prog\0", 17)},
		{"n", ima_eventname_init, &e.ev, std::string("/usr/bin/my_prog\0", 17)},
		{"sig unsigned", ima_eventsig_init, &e.ev, ""},
		{"buf none", ima_eventbuf_init, &e.ev, ""},
		{"modsig", ima_eventmodsig_init, &e.ev, ""},
		{"d legacy sha1", ima_eventdigest_init, &sha1.ev, d.substr(0, 20)},
		{"d-ng sha1", ima_eventdigest_ng_init, &sha1.ev, std::string("sha1:\0", 6) + d.substr(0, 20)},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(c.init(c.ev, &f), 0) << c.what;
		EXPECT_EQ(bytes(f), c.want) << c.what;
		kfree(f.data);
	}
}

TEST(ImaTemplate, ViolationsAndLimits)
{
	Event e("/v");
	ima_field_data f = {};

	// A violation records a zero digest of the default algorithm.
	e.ev.violation = "ToMToU";
	ASSERT_EQ(ima_eventdigest_ng_init(&e.ev, &f), 0);
	EXPECT_EQ(bytes(f), std::string("sha256:\0", 8) + std::string(32, '\0'));
	kfree(f.data);
	ASSERT_EQ(ima_eventdigest_init(&e.ev, &f), 0);
	EXPECT_EQ(bytes(f), std::string(20, '\0'));
	kfree(f.data);

	// "n" keeps 255 characters of a longer name without a file; "n-ng" all.
	std::string longname(300, 'a');
	Event l(longname.c_str());
	ASSERT_EQ(ima_eventname_init(&l.ev, &f), 0);
	EXPECT_EQ(bytes(f), std::string(255, 'a') + std::string(1, '\0'));
	kfree(f.data);
	ASSERT_EQ(ima_eventname_ng_init(&l.ev, &f), 0);
	EXPECT_EQ(f.len, 301u);
	kfree(f.data);

	// A signature value is recorded whole, type byte included; a plain
	// digest value is not a signature.
	unsigned char sig[] = {EVM_IMA_XATTR_DIGSIG, 2, 0xab, 0xcd};
	e.ev.violation = nullptr;
	e.ev.xattr_value = (struct evm_ima_xattr_data *)sig;
	e.ev.xattr_len = sizeof(sig);
	ASSERT_EQ(ima_eventsig_init(&e.ev, &f), 0);
	EXPECT_EQ(bytes(f), std::string((const char *)sig, sizeof(sig)));
	EXPECT_EQ(render(ima_show_template_sig, IMA_SHOW_ASCII, &f), "0302abcd");
	kfree(f.data);
	sig[0] = IMA_XATTR_DIGEST_NG;
	ASSERT_EQ(ima_eventsig_init(&e.ev, &f), 0);
	EXPECT_EQ(f.len, 0u);
	kfree(f.data);
}

TEST(ImaTemplate, Rendering)
{
	Event e("/bin/a b");
	ima_field_data dng = {}, nng = {};

	ASSERT_EQ(ima_eventdigest_ng_init(&e.ev, &dng), 0);
	ASSERT_EQ(ima_eventname_ng_init(&e.ev, &nng), 0);

	std::string hex;
	for (int i = 0; i < 32; i++) {
		char b[3];
		snprintf(b, sizeof(b), "%02x", i);
		hex += b;
	}
	EXPECT_EQ(render(ima_show_template_digest_ng, IMA_SHOW_ASCII, &dng), "sha256:" + hex);
	EXPECT_EQ(render(ima_show_template_string, IMA_SHOW_ASCII, &nng), "/bin/a_b");
	// Binary: a little-endian length, then the bytes.
	EXPECT_EQ(render(ima_show_template_digest_ng, IMA_SHOW_BINARY, &dng),
		  std::string("\x28\0\0\0sha256:\0", 12) + digest32());
	EXPECT_EQ(render(ima_show_template_string, IMA_SHOW_BINARY, &nng), std::string("\x09\0\0\0/bin/a_b\0", 13));
	// The legacy forms: no length, and a string without its NUL.
	EXPECT_EQ(render(ima_show_template_digest, IMA_SHOW_BINARY_NO_FIELD_LEN, &dng),
		  std::string("sha256:\0", 8) + digest32());
	EXPECT_EQ(render(ima_show_template_string, IMA_SHOW_BINARY_OLD_STRING_FMT, &nng),
		  std::string("\x08\0\0\0/bin/a_b", 12));

	u16 mode = 0100644;
	ima_field_data uint_field = {(u8 *)&mode, 2};
	EXPECT_EQ(render(ima_show_template_uint, IMA_SHOW_ASCII, &uint_field), "33188");
	kfree(dng.data);
	kfree(nng.data);
}

TEST(ImaTemplate, FormatStrings)
{
	const struct {
		const char *fmt;
		int want;
		int fields;
	} cases[] = {
		{"d-ng|n-ng|sig", 0, 3},
		{"d|n", 0, 2},
		{"d-ng|n-ng|evmsig|xattrnames|xattrlengths|xattrvalues|iuid|igid|imode", 0, 9},
		{"d|n|d|n|d|n|d|n|d|n|d|n|d|n|d", 0, 15},
		{"d|n|d|n|d|n|d|n|d|n|d|n|d|n|d|n", -EINVAL, 0},
		{"", -EINVAL, 0},
		{"d-ng||n-ng", -EINVAL, 0},
		{"abcdefghijklmnopq", -EINVAL, 0},
		{"d-ng|nope", -ENOENT, 0},
	};
	for (const auto &c : cases) {
		const struct ima_template_field **fields = nullptr;
		int n = 0;

		EXPECT_EQ(template_desc_init_fields(c.fmt, &fields, &n), c.want) << c.fmt;
		EXPECT_EQ(n, c.fields) << c.fmt;
		kfree(fields);
	}
	ima_init_template_list();
	ASSERT_NE(lookup_template_desc("ima-sig"), nullptr);
	EXPECT_STREQ(lookup_template_desc("ima-sig")->fmt, "d-ng|n-ng|sig");
	// A template is found by its format too.
	EXPECT_EQ(lookup_template_desc("d-ng|n-ng|buf"), lookup_template_desc("ima-buf"));
	EXPECT_EQ(lookup_template_desc("nosuch"), nullptr);
}

} // namespace
