// Host tests of the BER decoder and the object-identifier registry. The
// decoder runs small hand-compiled grammars over good input, every
// truncation of it, wrong tags and the length and nesting limits, under
// ASan so that no refusal reads past the buffer; the registry looks up
// and formats every identifier it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/asn1_decoder.h>
#include <korvu/oid_registry.h>

namespace {

struct Seen {
	std::vector<std::string> log;
};

std::string hexs(const void *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", ((const u8 *)p)[i]);
		s += b;
	}
	return s;
}

int act_int(void *ctx, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	((Seen *)ctx)->log.push_back("int:" + hexs(value, vlen));
	return 0;
}

int act_opt(void *ctx, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	((Seen *)ctx)->log.push_back("opt:" + hexs(value, vlen));
	return 0;
}

int act_seq(void *ctx, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	((Seen *)ctx)->log.push_back("seq:" + std::to_string(hdrlen) + "/" + std::to_string(vlen));
	return 0;
}

int act_fail(void *ctx, size_t hdrlen, unsigned char tag, const void *value, size_t vlen) { return -EPERM; }

const asn1_action_t actions[] = {act_int, act_opt, act_seq, act_fail};

// Thing ::= SEQUENCE {
//	a	INTEGER ({ act_int }),
//	b	[0] OCTET STRING OPTIONAL ({ act_opt }),
//	c	SEQUENCE OF INTEGER ({ act_int }),	-- may be empty
//	d	CHOICE { BOOLEAN, NULL }
// } ({ act_seq })
const unsigned char thing_machine[] = {
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(0),
	ASN1_OP_MATCH_ACT_OR_SKIP, _tagn(CONT, PRIM, 0), _action(1),
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT_OR_SKIP, _tag(UNIV, PRIM, INT), _action(0),	// 10
	ASN1_OP_END_SEQ_OF, _jump_target(10),
	ASN1_OP_MATCH_OR_SKIP, _tag(UNIV, PRIM, BOOL),
	ASN1_OP_COND_MATCH_OR_SKIP, _tag(UNIV, PRIM, NULL),
	ASN1_OP_COND_FAIL,
	ASN1_OP_END_SEQ_ACT, _action(2),
	ASN1_OP_COMPLETE,
};
const asn1_decoder thing_decoder = {thing_machine, sizeof(thing_machine), actions};

// Deep ::= SEQUENCE { SEQUENCE { ... } } to any depth, entered by a
// subroutine that calls itself.
const unsigned char deep_machine[] = {
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(4),
	ASN1_OP_COMPLETE,
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(4),	// 4
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
};
const asn1_decoder deep_decoder = {deep_machine, sizeof(deep_machine), actions};

// Any ::= SEQUENCE { ANY ({ act_opt }) }
const unsigned char any_machine[] = {
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ANY_ACT, _action(1),
	ASN1_OP_END_SEQ_ACT, _action(2),
	ASN1_OP_COMPLETE,
};
const asn1_decoder any_decoder = {any_machine, sizeof(any_machine), actions};

const std::vector<u8> good = {
	0x30, 0x11,
	0x02, 0x02, 0x01, 0x00,		 // a
	0x80, 0x01, 0xaa,		 // b
	0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, // c
	0x05, 0x00,			 // d: NULL
};

int run(const asn1_decoder &d, const std::vector<u8> &in, Seen *seen = nullptr)
{
	Seen local;
	// A private copy, exactly as long as the input, so ASan sees any
	// read past its end.
	std::vector<u8> copy(in);
	return asn1_ber_decoder(&d, seen ? seen : &local, copy.data(), copy.size());
}

TEST(Asn1Decoder, GoodInputRunsActionsInOrder)
{
	Seen s;

	ASSERT_EQ(run(thing_decoder, good, &s), 0);
	EXPECT_EQ(s.log, (std::vector<std::string>{"int:0100", "opt:aa", "int:05", "int:06", "seq:2/17"}));

	// Without the optional element, with the other choice, a long-form
	// length and an empty SEQUENCE OF.
	std::vector<u8> other = {0x30, 0x81, 0x0a, 0x02, 0x01, 0x07, 0x30, 0x00, 0x01, 0x01, 0xff};
	other[2] = 0x08;
	Seen t;
	ASSERT_EQ(run(thing_decoder, other, &t), 0);
	EXPECT_EQ(t.log, (std::vector<std::string>{"int:07", "seq:3/8"}));
}

TEST(Asn1Decoder, EveryTruncationIsRefused)
{
	for (size_t n = 0; n < good.size(); n++) {
		std::vector<u8> cut(good.begin(), good.begin() + n);
		EXPECT_EQ(run(thing_decoder, cut), -EBADMSG) << n;
		// With the outer length made to fit, the cut ends an element early
		// (a cut before the final CHOICE leaves it absent at the end, which
		// the decoder accepts, so that one is left out).
		if (n > 2 && n != good.size() - 2) {
			cut[1] = (u8)(n - 2);
			int r = run(thing_decoder, cut);
			EXPECT_EQ(r, -EBADMSG) << n;
		}
	}
}

TEST(Asn1Decoder, MalformedTable)
{
	struct {
		const char *what;
		std::vector<u8> in;
	} cases[] = {
		{"outer tag wrong", {0x31, 0x03, 0x02, 0x01, 0x01}},
		{"constructed where primitive wanted", {0x30, 0x06, 0x22, 0x01, 0x00, 0x30, 0x00, 0x05}},
		{"choice of neither", {0x30, 0x07, 0x02, 0x01, 0x07, 0x30, 0x00, 0x02, 0x00}},
		{"trailing byte in the sequence", {0x30, 0x0a, 0x02, 0x01, 0x07, 0x30, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00}},
		{"three length octets", {0x30, 0x83, 0x00, 0x00, 0x07, 0x02, 0x01, 0x07, 0x30, 0x00, 0x05, 0x00}},
		{"length past the end", {0x30, 0x07, 0x02, 0x09, 0x07, 0x30, 0x00, 0x05, 0x00}},
		{"long tag", {0x30, 0x07, 0x1f, 0x01, 0x07, 0x30, 0x00, 0x05, 0x00}},
		{"indefinite primitive", {0x30, 0x07, 0x02, 0x80, 0x07, 0x30, 0x00, 0x05, 0x00}},
		{"sequence of with a wrong member", {0x30, 0x08, 0x02, 0x01, 0x07, 0x30, 0x01, 0x04, 0x05, 0x00}},
		{"indefinite without end", {0x30, 0x80, 0x02, 0x01, 0x07, 0x30, 0x00, 0x05, 0x00}},
		{"bad end of contents", {0x30, 0x80, 0x02, 0x01, 0x07, 0x30, 0x00, 0x05, 0x00, 0x00, 0x01}},
		{"empty", {}},
	};
	for (auto &c : cases)
		EXPECT_EQ(run(thing_decoder, c.in), -EBADMSG) << c.what;
}

TEST(Asn1Decoder, IndefiniteLengths)
{
	// The outer sequence of indefinite length inside nothing, and the
	// inner SEQUENCE OF of indefinite length inside a definite one.
	std::vector<u8> in = {0x30, 0x80, 0x02, 0x01, 0x07, 0x30, 0x80, 0x02, 0x01, 0x09,
			      0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
	Seen s;
	ASSERT_EQ(run(thing_decoder, in, &s), 0);
	// The end action's length leaves out the end-of-contents pair.
	EXPECT_EQ(s.log, (std::vector<std::string>{"int:07", "int:09", "seq:2/12"}));

	// An ANY element of indefinite length is scanned for its end, with a
	// three-octet length inside it, which the scan accepts.
	std::vector<u8> any = {0x30, 0x80, 0x30, 0x80, 0x04, 0x83, 0x00, 0x00, 0x01, 0xee, 0x00, 0x00, 0x00, 0x00};
	Seen t;
	ASSERT_EQ(run(any_decoder, any, &t), 0);
	EXPECT_EQ(t.log, (std::vector<std::string>{"opt:0483000001ee0000", "seq:2/10"}));
	any.pop_back();
	any.pop_back();
	EXPECT_EQ(run(any_decoder, any), -EBADMSG);
}

TEST(Asn1Decoder, PrimitiveMatchesConstructedMachineTag)
{
	// The machine's SEQUENCE OF tag has the constructed bit; a primitive
	// element with tag 0x10 is entered like one. No member follows.
	std::vector<u8> in = {0x30, 0x07, 0x02, 0x01, 0x07, 0x10, 0x00, 0x05, 0x00};
	EXPECT_EQ(run(thing_decoder, in), 0);
}

TEST(Asn1Decoder, LimitsAndActionErrors)
{
	std::vector<u8> big(65536, 0);
	Seen s;
	EXPECT_EQ(run(thing_decoder, big, &s), -EMSGSIZE);
	EXPECT_TRUE(s.log.empty());

	// Ten nested sequences decode; eleven overflow the stack of
	// constructed elements.
	auto nest = [](int depth) {
		std::vector<u8> out;
		for (int i = 0; i < depth; i++) {
			out.push_back(0x30);
			out.push_back((u8)(2 * (depth - 1 - i)));
		}
		return out;
	};
	EXPECT_EQ(run(deep_decoder, nest(10)), 0);
	EXPECT_EQ(run(deep_decoder, nest(11)), -EBADMSG);

	const asn1_action_t failing[] = {act_fail, act_fail, act_fail, act_fail};
	asn1_decoder d = thing_decoder;
	d.actions = failing;
	EXPECT_EQ(run(d, good), -EPERM);

	// A machine that runs off its end, and one with a reserved opcode.
	const unsigned char overrun[] = {ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ), ASN1_OP_END_SEQ};
	const unsigned char reserved[] = {6, ASN1_OP_COMPLETE};
	asn1_decoder o = {overrun, sizeof(overrun), actions}, r = {reserved, sizeof(reserved), actions};
	EXPECT_EQ(run(o, {0x30, 0x00}), -EBADMSG);
	EXPECT_EQ(run(r, {0x30, 0x00}), -EBADMSG);
}

TEST(OidRegistry, ParseAndLookUp)
{
	enum OID oid;
	const u8 cn[] = {0x06, 0x03, 0x55, 0x04, 0x03};
	const u8 cn_bad[] = {0x06, 0x04, 0x55, 0x04, 0x03};
	const u8 unknown[] = {0x06, 0x03, 0x55, 0x04, 0x7f};
	const u8 not_oid[] = {0x04, 0x03, 0x55, 0x04, 0x03};

	ASSERT_EQ(parse_OID(cn, sizeof(cn), &oid), 0);
	EXPECT_EQ(oid, OID_commonName);
	EXPECT_EQ(parse_OID(cn_bad, sizeof(cn_bad), &oid), -EBADMSG);
	EXPECT_EQ(parse_OID(not_oid, sizeof(not_oid), &oid), -EBADMSG);
	EXPECT_EQ(parse_OID(cn, 2, &oid), -EBADMSG);
	ASSERT_EQ(parse_OID(unknown, sizeof(unknown), &oid), 0);
	EXPECT_EQ(oid, OID__NR);
}

TEST(OidRegistry, EveryIdentifierRoundTrips)
{
	for (int i = 0; i < OID__NR; i++) {
		char text[64];
		int n = sprint_OID((enum OID)i, text, sizeof(text));
		ASSERT_GT(n, 0) << i;
		EXPECT_EQ((size_t)n, strlen(text));

		// Encode the dotted text again and look it up.
		std::vector<u8> der;
		std::vector<unsigned long> arcs;
		for (char *p = text; *p;) {
			arcs.push_back(strtoul(p, &p, 10));
			if (*p == '.')
				p++;
		}
		der.push_back((u8)(arcs[0] * 40 + arcs[1]));
		for (size_t k = 2; k < arcs.size(); k++) {
			std::vector<u8> g;
			unsigned long v = arcs[k];
			g.push_back(v & 0x7f);
			while (v >>= 7)
				g.push_back(0x80 | (v & 0x7f));
			der.insert(der.end(), g.rbegin(), g.rend());
		}
		EXPECT_EQ(look_up_OID(der.data(), der.size()), i) << text;
	}
	char text[32];
	ASSERT_EQ(sprint_OID(OID_sha256WithRSAEncryption, text, sizeof(text)), 21);
	EXPECT_STREQ(text, "1.2.840.113549.1.1.11");
	ASSERT_GT(sprint_OID(OID_id_rsassa_pkcs1_v1_5_with_sha3_512, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "2.16.840.1.101.3.4.3.16");
}

TEST(OidRegistry, SprintOid)
{
	const u8 rsa256[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
	const u8 cut[] = {0x2a, 0x86};
	char buf[64];

	EXPECT_EQ(sprint_oid(rsa256, sizeof(rsa256), buf, sizeof(buf)), 21);
	EXPECT_STREQ(buf, "1.2.840.113549.1.1.11");
	EXPECT_EQ(sprint_oid(rsa256, sizeof(rsa256), buf, 10), -ENOBUFS);
	EXPECT_EQ(sprint_oid(rsa256, sizeof(rsa256), buf, 21), -ENOBUFS);
	EXPECT_EQ(sprint_oid(rsa256, sizeof(rsa256), buf, 22), 21);
	EXPECT_EQ(sprint_oid(cut, sizeof(cut), buf, sizeof(buf)), -EBADMSG);
	EXPECT_STREQ(buf, "1.2(bad)");
	EXPECT_EQ(sprint_oid(cut, 0, buf, sizeof(buf)), -EBADMSG);
	EXPECT_STREQ(buf, "(bad)");
}

} // namespace
