// The policy stream writer: self-describing elements, little-endian and
// unaligned, a name tag before each named element.
#include "pp_policy.h"

namespace pp {

// Least significant byte first: 0x1234 at width 2 gives 34 12. Bits above the width are dropped.
void Stream::le(uint64_t v, int width)
{
	for (int i = 0; i < width; i++)
		bytes.push_back(uint8_t(v >> (8 * i)));
}

// The length counts the closing NUL: "perms" becomes 4, 6, 0, the five letters and 0.
void Stream::name(const char *n)
{
	std::string s(n);
	u8(4);
	le(s.size() + 1, 2);
	bytes.insert(bytes.end(), s.begin(), s.end());
	u8(0);
}

void Stream::code(int c, const char *n)
{
	if (n)
		name(n);
	u8(uint8_t(c));
}

void Stream::u32(uint32_t v, const char *n)
{
	code(2, n);
	le(v, 4);
}

void Stream::u64(uint64_t v, const char *n)
{
	code(3, n);
	le(v, 8);
}

void Stream::string(const std::string &s, const char *n)
{
	code(5, n);
	// The 2-byte length counts the closing NUL, so s may hold at most 65,534 bytes; NULs inside s
	// are covered by the length.
	le(s.size() + 1, 2);
	bytes.insert(bytes.end(), s.begin(), s.end());
	u8(0);
}

void Stream::blob(const std::vector<uint8_t> &b, const char *n)
{
	code(6, n);
	le(b.size(), 4);
	bytes.insert(bytes.end(), b.begin(), b.end());
}

void Stream::aligned_blob(const std::vector<uint8_t> &b, const char *n)
{
	code(6, n);
	// The 4-byte length still to be written counts towards the offset: with 10 bytes so far, 14
	// needs 2 of padding and the content starts at 16. The length written includes the padding.
	size_t pad = (8 - (bytes.size() + 4) % 8) % 8;
	le(b.size() + pad, 4);
	bytes.insert(bytes.end(), pad, 0);
	bytes.insert(bytes.end(), b.begin(), b.end());
}

void Stream::array_start(uint16_t count, const char *n)
{
	code(11, n);
	le(count, 2);
}

void Stream::pdb(const Dfa &dfa, const std::vector<std::string> *xtable)
{
	struct_start("perms");
	u32(1, "version");
	array_start(uint16_t(dfa.perms.size()));
	for (const Perms &p : dfa.perms) {
		u32(0);
		// Walks Perms from allow to label as consecutive uint32_t members, so their declaration
		// order is the order in the stream; with the leading zero each record has 14 values.
		for (const uint32_t *f = &p.allow; f <= &p.label; f++)
			u32(*f);
	}
	array_end();
	struct_end();
	aligned_blob(dfa.tables(), "aadfa");
	if (xtable && !xtable->empty()) {
		struct_start("xtable");
		array_start(uint16_t(xtable->size()));
		for (const std::string &s : *xtable) {
			/* ":ns:profile" travels with a NUL for its second colon. */
			std::string w = s;
			// The second colon is replaced in place, so the length stays the same and string()
			// writes the part after the NUL too.
			if (w.size() > 1 && w[0] == ':') {
				size_t c = w.find(':', 1);
				if (c != std::string::npos)
					w[c] = '\0';
			}
			string(w);
		}
		array_end();
		struct_end();
	}
}

std::string write_stream(const Policy &policy, std::vector<uint8_t> *out)
{
	Stream s;
	bool first = true;
	for (const Profile &p : policy.profiles) {
		// The header goes out with the first profile, so a policy without profiles gives an empty
		// stream.
		if (first) {
			s.u32(policy.version, "version");
			if (!policy.ns.empty())
				s.string(policy.ns, "namespace");
			first = false;
		}
		s.struct_start("profile");
		s.string(p.name);
		if (!p.attach.empty()) {
			s.string(p.attach, "attach");
			Rule r;
			r.pattern = p.attach;
			r.owner_allow = 1;
			Dfa x;
			std::string err = build_dfa({r}, false, &x);
			if (!err.empty())
				return p.name + ": " + err;
			s.pdb(x, nullptr);
			s.u32(uint32_t(p.attach.size()));
		}
		s.struct_start("flags");
		s.u32(p.hat ? 1 : 0);
		s.u32(p.mode);
		s.u32(p.audit ? 1 : 0);
		s.struct_end();
		s.u32(uint32_t(p.caps_allow));
		s.u32(uint32_t(p.caps_audit));
		s.u32(uint32_t(p.caps_quiet));
		s.u32(0);
		// The high halves are sent only when one of them is set: bit 33 leaves the low word 0 and
		// puts 2 in caps64.
		if ((p.caps_allow | p.caps_audit | p.caps_quiet) >> 32) {
			s.struct_start("caps64");
			s.u32(uint32_t(p.caps_allow >> 32));
			s.u32(uint32_t(p.caps_audit >> 32));
			s.u32(uint32_t(p.caps_quiet >> 32));
			s.u32(0);
			s.struct_end();
		}
		if (p.rlimit_mask) {
			s.struct_start("rlimits");
			s.u32(p.rlimit_mask);
			s.array_start(uint16_t(p.rlimits.size()));
			for (uint64_t v : p.rlimits)
				s.u64(v);
			s.array_end();
			s.struct_end();
		}
		if (!p.secmarks.empty()) {
			s.struct_start("secmark");
			s.array_start(uint16_t(p.secmarks.size()));
			for (const Secmark &m : p.secmarks) {
				s.code(0);
				s.u8(m.audit ? 1 : 0);
				s.code(0);
				s.u8(m.deny ? 1 : 0);
				s.string(m.label);
			}
			s.array_end();
			s.struct_end();
		}
		if (!p.policy.empty()) {
			Dfa d;
			std::string err = build_dfa(p.policy, false, &d);
			if (!err.empty())
				return p.name + ": " + err;
			s.struct_start("policydb");
			s.pdb(d, nullptr);
			s.struct_end();
		}
		// Built paired, so an accept index leads to an owner and an other record, unlike the
		// policy rules above, which get one.
		if (!p.files.empty()) {
			Dfa f;
			std::string err = build_dfa(p.files, true, &f);
			if (!err.empty())
				return p.name + ": " + err;
			s.pdb(f, &p.xtable);
		}
		if (!p.data.empty()) {
			s.struct_start("data");
			// No count precedes the key and blob pairs; the struct end closes the list.
			for (auto &[k, v] : p.data) {
				s.string(k);
				s.blob(std::vector<uint8_t>(v.begin(), v.end()));
			}
			s.struct_end();
		}
		s.struct_end();
	}
	*out = s.bytes;
	return "";
}

} // namespace pp
