// Building automata from globs: each pattern becomes a linear automaton with
// self-loops for its repetitions, the patterns are run together by subset
// construction, and the result is packed into base/next/check/default
// tables with every default the trap state.
#include <algorithm>
#include <bitset>
#include <set>

#include "pp_policy.h"

namespace pp {

bool Perms::operator<(const Perms &o) const
{
	// The comparison walks 13 consecutive uint32_t members from allow to label, so a member added
	// to Perms must also be uint32_t and the 13 must grow, or records differing only in it would
	// compare equal and be merged.
	const uint32_t *a = &allow, *b = &o.allow;
	return std::lexicographical_compare(a, a + 13, b, b + 13);
}

bool Perms::operator==(const Perms &o) const
{
	return !(*this < o) && !(o < *this);
}

namespace {

using ByteSet = std::bitset<256>;

struct Elem {
	ByteSet set;
	bool repeat; /* zero or more of set */
};

/* Expands the first brace group; patterns without one are returned. */
std::string expand_braces(const std::string &p, std::vector<std::string> *out)
{
	size_t open = std::string::npos;
	for (size_t i = 0; i < p.size(); i++) {
		if (p[i] == '\\') {
			i++;
			continue;
		}
		if (p[i] == '{') {
			open = i;
			break;
		}
	}
	if (open == std::string::npos) {
		out->push_back(p);
		return "";
	}
	int depth = 0;
	std::vector<std::string> alts;
	std::string cur;
	size_t close = std::string::npos;
	for (size_t i = open + 1; i < p.size(); i++) {
		char c = p[i];
		if (c == '\\' && i + 1 < p.size()) {
			cur += c;
			cur += p[++i];
			continue;
		}
		if (c == '{')
			depth++;
		// depth counts only the groups nested inside the first one, so the brace found at depth 0
		// closes it; commas at greater depth stay in the alternative.
		if (c == '}' && depth-- == 0) {
			close = i;
			break;
		}
		if (c == ',' && depth == 0) {
			alts.push_back(cur);
			cur.clear();
			continue;
		}
		cur += c;
	}
	if (close == std::string::npos)
		return "unbalanced '{' in " + p;
	alts.push_back(cur);
	for (const std::string &a : alts) {
		// Each rebuilt pattern has lost its outer braces, and recursion expands what is left:
		// a{b,c{d,e}} gives ab, then ac{d,e}, which gives acd and ace.
		std::string err = expand_braces(p.substr(0, open) + a + p.substr(close + 1), out);
		if (!err.empty())
			return err;
	}
	return "";
}

std::string parse_glob(const std::string &p, std::vector<Elem> *out)
{
	ByteSet noslash;
	noslash.set();
	noslash.reset('/');
	// NUL is kept out of both wildcard sets, so only a pattern that names the byte itself can
	// cross it.
	noslash.reset(0);
	ByteSet any;
	any.set();
	any.reset(0);
	for (size_t i = 0; i < p.size(); i++) {
		char c = p[i];
		if (c == '*') {
			bool dbl = i + 1 < p.size() && p[i + 1] == '*';
			if (dbl)
				i++;
			out->push_back({dbl ? any : noslash, true});
		} else if (c == '?') {
			out->push_back({noslash, false});
		} else if (c == '[') {
			ByteSet s;
			size_t j = i + 1;
			bool neg = j < p.size() && p[j] == '^';
			if (neg)
				j++;
			for (; j < p.size() && p[j] != ']'; j++) {
				unsigned char lo = static_cast<unsigned char>(p[j]);
				if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
					unsigned char hi = static_cast<unsigned char>(p[j + 2]);
					for (unsigned v = lo; v <= hi; v++)
						s.set(v);
					j += 2;
				} else {
					s.set(lo);
				}
			}
			if (j >= p.size())
				return "unbalanced '[' in " + p;
			if (neg)
				s = ~s & noslash;
			out->push_back({s, false});
			i = j;
		} else {
			if (c == '\\') {
				if (++i >= p.size())
					return "trailing '\\' in " + p;
				c = p[i];
			}
			ByteSet s;
			s.set(static_cast<unsigned char>(c));
			out->push_back({s, false});
		}
	}
	return "";
}

// A place in one expanded pattern; at equal to the pattern's length means the whole pattern has
// matched.
struct Pos {
	uint32_t pattern;
	uint32_t at;
	bool operator<(const Pos &o) const { return pattern != o.pattern ? pattern < o.pattern : at < o.at; }
};

} // namespace

std::string build_dfa(const std::vector<Rule> &rules, bool paired, Dfa *out)
{
	std::vector<std::vector<Elem>> pats;
	std::vector<uint32_t> owner; /* rule of each expanded pattern */
	for (uint32_t r = 0; r < rules.size(); r++) {
		std::vector<std::string> expanded;
		std::string err = expand_braces(rules[r].pattern, &expanded);
		if (!err.empty())
			return err;
		for (const std::string &e : expanded) {
			std::vector<Elem> elems;
			err = parse_glob(e, &elems);
			if (!err.empty())
				return err;
			pats.push_back(elems);
			owner.push_back(r);
		}
	}

	// Adds the places reachable without reading a byte: a repeated element may match nothing, so
	// the place after it joins too, and so on through a run of repeats.
	auto closure = [&](std::set<Pos> s) {
		std::vector<Pos> work(s.begin(), s.end());
		while (!work.empty()) {
			Pos p = work.back();
			work.pop_back();
			if (p.at < pats[p.pattern].size() && pats[p.pattern][p.at].repeat) {
				Pos n{p.pattern, p.at + 1};
				if (s.insert(n).second)
					work.push_back(n);
			}
		}
		return s;
	};

	std::map<std::set<Pos>, uint32_t> ids;
	std::vector<std::set<Pos>> sets;
	sets.push_back({}); /* state 0: the trap */
	ids[{}] = 0;
	std::set<Pos> start;
	for (uint32_t i = 0; i < pats.size(); i++)
		start.insert({i, 0});
	start = closure(start);
	sets.push_back(start);
	ids[start] = 1;
	out->trans.assign(2, {});
	// sets grows while the loop runs, so newly found states are processed in turn until no new set
	// appears.
	for (uint32_t s = 1; s < sets.size(); s++) {
		for (unsigned c = 0; c < 256; c++) {
			std::set<Pos> next;
			for (const Pos &p : sets[s]) {
				if (p.at >= pats[p.pattern].size())
					continue;
				const Elem &e = pats[p.pattern][p.at];
				if (!e.set.test(c))
					continue;
				// A repeated element keeps its place and closure adds the way out. For a*, byte a
				// leads from {0} to {1,2}; a following b gives {1}, closed to {1,2} again, so the
				// state loops to itself.
				next.insert(e.repeat ? p : Pos{p.pattern, p.at + 1});
			}
			// No entry is stored for a dead byte; match and the packed tables both read a missing
			// entry as the trap.
			if (next.empty())
				continue;
			next = closure(next);
			auto it = ids.find(next);
			uint32_t id;
			if (it == ids.end()) {
				id = uint32_t(sets.size());
				// State numbers go into the 2-byte next and check tables, so they must fit 16
				// bits.
				if (id > 0xffff)
					return "too many states (over 65,535)";
				ids[next] = id;
				sets.push_back(next);
				out->trans.push_back({});
			} else {
				id = it->second;
			}
			out->trans[s][static_cast<unsigned char>(c)] = id;
		}
	}

	/* Records: index 0 (and 1 when paired) grants nothing. */
	out->perms.assign(paired ? 2 : 1, Perms{});
	out->accept.assign(sets.size(), 0);
	std::map<std::pair<Perms, Perms>, uint32_t> seen;
	for (uint32_t s = 1; s < sets.size(); s++) {
		std::set<uint32_t> hit;
		for (const Pos &p : sets[s])
			if (p.at == pats[p.pattern].size())
				hit.insert(owner[p.pattern]);
		if (hit.empty())
			continue;
		Perms o, t;
		uint32_t odeny = 0, tdeny = 0;
		for (uint32_t r : hit) {
			const Rule &rule = rules[r];
			o.allow |= rule.owner_allow;
			t.allow |= rule.other_allow;
			odeny |= rule.owner_deny;
			tdeny |= rule.other_deny;
			o.audit |= rule.audit;
			t.audit |= rule.audit;
			o.quiet |= rule.quiet;
			t.quiet |= rule.quiet;
			if (rule.xindex) {
				if (o.xindex && o.xindex != rule.xindex)
					return "conflicting exec transitions for " + rule.pattern;
				if (rule.owner_allow & 1)
					o.xindex = rule.xindex;
				if (rule.other_allow & 1)
					t.xindex = rule.xindex;
			}
		}
		// Denials are applied after every hit rule has been merged, so rule order does not matter
		// here: allow 6 with deny 2 leaves 4.
		o.allow &= ~odeny;
		t.allow &= ~tdeny;
		o.deny = odeny;
		t.deny = tdeny;
		// Clearing t when unpaired keeps states that differ only in the unused half from getting
		// separate records.
		if (!paired) {
			t = Perms{};
		}
		auto key = std::make_pair(o, t);
		auto it = seen.find(key);
		if (it == seen.end()) {
			// accept holds the index of the owner record; when paired, the other record follows at
			// idx + 1, so indices run 2, 4, 6.
			uint32_t idx = uint32_t(out->perms.size());
			out->perms.push_back(o);
			if (paired)
				out->perms.push_back(t);
			it = seen.emplace(key, idx).first;
		}
		out->accept[s] = it->second;
	}
	return "";
}

uint32_t Dfa::match(const std::string &s) const
{
	uint32_t st = 1;
	for (unsigned char c : s) {
		auto it = trans[st].find(c);
		st = it == trans[st].end() ? 0 : it->second;
	}
	return st;
}

namespace {

void be(std::vector<uint8_t> *v, uint32_t x, int width)
{
	for (int i = width - 1; i >= 0; i--)
		v->push_back(uint8_t(x >> (8 * i)));
}

// Writes one table: a 12-byte header, the entries, then zeros up to a multiple of 8 counted from
// the start of v. Three 2-byte entries make 18 bytes and are padded to 24.
void table(std::vector<uint8_t> *v, uint16_t id, uint16_t width, const std::vector<uint32_t> &entries)
{
	be(v, id, 2);
	be(v, width, 2);
	be(v, 0, 4);
	be(v, uint32_t(entries.size()), 4);
	for (uint32_t e : entries)
		be(v, e, width);
	while (v->size() % 8)
		v->push_back(0);
}

} // namespace

std::vector<uint8_t> Dfa::tables() const
{
	uint32_t states = uint32_t(trans.size());
	std::vector<uint32_t> base(states, 0), def(states, 0);
	std::vector<int64_t> owner; /* -1: free slot */
	std::vector<uint32_t> next;
	for (uint32_t s = 1; s < states; s++) {
		// An empty row owns no slot, so a lookup through base 0 fails the check and takes the
		// default, the trap.
		if (trans[s].empty()) {
			base[s] = 0;
			continue;
		}
		/* First-fit row displacement. */
		for (uint32_t b = 0;; b++) {
			bool fits = true;
			for (auto &[c, t] : trans[s]) {
				// Rows may interleave as long as no slot is shared: if state 1 holds slot 97 for
				// byte 97, state 2 with the same single byte moves to base 1 and slot 98.
				size_t p = b + c;
				if (p < owner.size() && owner[p] >= 0) {
					fits = false;
					break;
				}
			}
			if (!fits)
				continue;
			// Room for all 256 bytes past the base keeps base + c in range for any byte, including
			// those without a transition.
			if (owner.size() < b + 256u) {
				owner.resize(b + 256, -1);
				next.resize(b + 256, 0);
			}
			for (auto &[c, t] : trans[s]) {
				owner[b + c] = s;
				next[b + c] = t;
			}
			base[s] = b;
			break;
		}
	}
	if (owner.size() < 256) {
		owner.resize(256, -1);
		next.resize(256, 0);
	}
	// Free slots carry check 0, the trap's number, which works because their next entry is 0 too.
	std::vector<uint32_t> check(owner.size());
	for (size_t i = 0; i < owner.size(); i++)
		check[i] = owner[i] < 0 ? 0 : uint32_t(owner[i]);

	std::vector<uint8_t> v;
	be(&v, 0x1B5E783D, 4);
	be(&v, 24, 4);
	be(&v, 0, 4); /* total size, filled in below */
	be(&v, 0, 2);
	const char text[10] = "pp-policy";
	v.insert(v.end(), text, text + 10);
	table(&v, 1, 4, accept);
	table(&v, 2, 4, base);
	table(&v, 3, 2, check);
	table(&v, 4, 2, def);
	table(&v, 8, 2, next);
	uint32_t total = uint32_t(v.size());
	for (int i = 0; i < 4; i++)
		v[8 + i] = uint8_t(total >> (8 * (3 - i)));
	return v;
}

} // namespace pp
