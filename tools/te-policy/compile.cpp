// te-policy's compiler: the text of te_policy.h into a policy of the
// newest binary version, with the kernel's names of initial SIDs and
// policy capabilities.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "../../security/sekorvu/include/classmap.h"
#include "../../security/sekorvu/include/security.h"
#include "te_policy.h"

namespace te {

namespace {

/* The newest version the kernel reads, which the compiler writes. */
constexpr uint32_t kVersion = 33;

// Carries an error in the policy text up to compile(), with the line number at the front of its
// message.
struct Fault : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct Token {
	std::string text;
	int line;
	// Set for text that stood in double quotes. accept() and name() refuse such a token, so a
	// quoted file name cannot be taken for a keyword.
	bool quoted = false;
};

// Cuts the text in one pass; i stands at the next unread character. Comments, quoted names and
// paths are taken whole before words and punctuation are tried, so a '.' or '-' inside them splits
// nothing. s0:c0.c3 becomes five tokens: s0, :, c0, . and c3.
std::vector<Token> tokenize(const std::string &s)
{
	std::vector<Token> out;
	int line = 1;
	for (size_t i = 0; i < s.size();) {
		char c = s[i];
		if (c == '\n') {
			line++;
			i++;
		} else if (isspace((unsigned char)c)) {
			i++;
		} else if (c == '#') {
			// Stops in front of the newline, so that the first branch still counts the line.
			while (i < s.size() && s[i] != '\n')
				i++;
		} else if (c == '"') {
			// The closing quote must come before the next newline. With no newline left, find()
			// gives npos, which is not below j, so a name on the last line passes.
			size_t j = s.find('"', i + 1);
			if (j == std::string::npos || s.find('\n', i) < j)
				throw Fault("line " + std::to_string(line) + ": unterminated name");
			out.push_back({s.substr(i + 1, j - i - 1), line, true});
			i = j + 1;
		} else if (c == '/') {
			/* A path runs to the next blank. */
			size_t j = i;
			// A ';' ends a path too, so a statement may close right after one. Dots, dashes and
			// further slashes stay inside.
			while (j < s.size() && !isspace((unsigned char)s[j]) && s[j] != ';')
				j++;
			out.push_back({s.substr(i, j - i), line});
			i = j;
		} else if (isalnum((unsigned char)c) || c == '_') {
			size_t j = i;
			while (j < s.size() && (isalnum((unsigned char)s[j]) || s[j] == '_'))
				j++;
			out.push_back({s.substr(i, j - i), line});
			i = j;
		} else if ((c == '&' || c == '|' || c == '=' || c == '!') && i + 1 < s.size() &&
			   s[i + 1] == (c == '!' ? '=' : c)) {
			// Tried before single punctuation, so != is one token and not a ! with a stray =
			// behind it. A lone &, | or = falls through to the fault below.
			out.push_back({s.substr(i, 2), line});
			i += 2;
		} else if (strchr("{}();:,.-!^*", c)) {
			out.push_back({std::string(1, c), line});
			i++;
		} else {
			throw Fault("line " + std::to_string(line) + ": unexpected character '" + std::string(1, c) + "'");
		}
	}
	return out;
}

// What rules need of a class: its value, and its permissions by name. The Class record in the
// policy lists the class's own permissions and refers to the common by name.
struct ClassInfo {
	uint32_t value;
	std::map<std::string, uint32_t> perms; /* with the common's */
};

/* One access rule before equal keys are merged. */
struct AvRule {
	// source and target may be types or attributes. kind is the kernel's rule bit: 1 allow, 2
	// auditallow, 4 dontaudit, 0x10 type_transition. data is a permission mask, but for a
	// transition it is the value of the resulting type.
	uint32_t source, target, tclass, kind, data;
};

// Parses in one pass by recursive descent: run() reads a keyword and then the rest of its
// statement, filling p_ as it goes. Names are resolved as they are read, so a declaration has to
// precede its use. Symbol values count from 1 in order of declaration: value v sits at index v - 1
// of its vector, and bit sets hold v - 1. Access rules wait in rules_, neverallow_ and conds_
// until finish() checks and merges them. An object serves for one run().
class Compiler {
public:
	explicit Compiler(const std::string &text) : toks_(tokenize(text)) {}
	Policy run();

private:
	[[noreturn]] void fail(const std::string &msg) const
	{
		int line = pos_ < toks_.size() ? toks_[pos_].line : toks_.empty() ? 1 : toks_.back().line;
		throw Fault("line " + std::to_string(line) + ": " + msg);
	}
	bool at_end() const { return pos_ >= toks_.size(); }
	const std::string &peek() const
	{
		// Static because peek() returns a reference to it.
		static const std::string none;
		return at_end() ? none : toks_[pos_].text;
	}
	// Moves on only when the token matches, so callers can try alternatives in turn, as expr_or()
	// does with its operators.
	bool accept(const char *t)
	{
		if (!at_end() && !toks_[pos_].quoted && toks_[pos_].text == t) {
			pos_++;
			return true;
		}
		return false;
	}
	void expect(const char *t)
	{
		if (!accept(t))
			fail(std::string("expected '") + t + "'" + (at_end() ? " at the end" : ", found '" + peek() + "'"));
	}
	std::string name()
	{
		// A name may begin with a digit, which lets number() read its token through here.
		if (at_end() || toks_[pos_].quoted ||
		    !(isalnum((unsigned char)toks_[pos_].text[0]) || toks_[pos_].text[0] == '_'))
			fail(at_end() ? "expected a name at the end" : "expected a name, found '" + peek() + "'");
		return toks_[pos_++].text;
	}
	uint32_t number(uint32_t max, const char *what)
	{
		std::string n = name();
		// Length and digits are checked before stoul() runs, so a word or a sign never reaches it.
		// Ten digits hold any 32-bit value.
		if (n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) > max)
			fail(std::string("expected ") + what + ", found '" + n + "'");
		return (uint32_t)std::stoul(n);
	}
	/* Stored as the address's bytes in network order. */
	uint32_t dotted_quad()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++) {
			if (i)
				expect(".");
			v |= number(255, "an address byte") << (8 * i);
		}
		return v;
	}
	// Blanks part the names and a comma is refused. Empty braces give an empty list.
	std::vector<std::string> names_in_braces()
	{
		std::vector<std::string> out;
		expect("{");
		while (!accept("}")) {
			if (at_end())
				fail("missing '}'");
			out.push_back(name());
		}
		return out;
	}
	std::vector<std::string> set()
	{
		if (peek() == "{")
			return names_in_braces();
		return {name()};
	}
	// Types, attributes, roles, users, booleans, sensitivities and categories share one name
	// space. Commons and classes are entered with a prefix, as in "class file"; a name holds no
	// blank, so these cannot clash with the others.
	void declare(const std::string &n)
	{
		if (!declared_.insert(n).second)
			fail("'" + n + "' is declared twice");
	}

	// attribute_ok is false where one real type is needed: in a context, as the result of a
	// transition and in a role's types. Rules take either as source and target.
	uint32_t type_value(const std::string &n, bool attribute_ok)
	{
		auto it = types_.find(n);
		if (it == types_.end())
			fail("unknown type '" + n + "'");
		if (!attribute_ok && p_.types[it->second - 1].attribute)
			fail("'" + n + "' is an attribute, not a type");
		return it->second;
	}
	uint32_t role_value(const std::string &n)
	{
		auto it = roles_.find(n);
		if (it == roles_.end())
			fail("unknown role '" + n + "'");
		return it->second;
	}
	const ClassInfo &class_of(const std::string &n)
	{
		auto it = classes_.find(n);
		if (it == classes_.end())
			fail("unknown class '" + n + "'");
		return it->second;
	}

	Level level();
	Context context();
	void common();
	void klass();
	void user();
	void rule(const std::string &kind, std::vector<AvRule> *into, bool conditional);
	std::vector<std::pair<uint32_t, uint32_t>> expression();
	void expr_or(std::vector<std::pair<uint32_t, uint32_t>> &out);
	void expr_unary(std::vector<std::pair<uint32_t, uint32_t>> &out);
	void conditional();
	void finish();
	std::vector<Rule> merge(const std::vector<AvRule> &rules, bool enabled);

	std::vector<Token> toks_;
	// Index of the next unread token; at the end it equals toks_.size().
	size_t pos_ = 0;
	Policy p_;
	std::set<std::string> declared_;
	std::map<std::string, uint32_t> commons_, types_, roles_, users_, bools_, sens_, cats_;
	std::map<std::string, ClassInfo> classes_;
	// By role value, the type bits gathered from all statements for that role. The set drops
	// repeats and keeps them ascending.
	std::map<uint32_t, std::set<uint32_t>> role_types_;
	// neverallow rules serve for a check in finish() and do not enter the policy.
	std::vector<AvRule> rules_, neverallow_;
	// The declared state of each boolean, by value, from which finish() evaluates the conditions.
	std::map<uint32_t, int> bool_state_;
	// One if statement. expr is in postfix order, as pairs of a code and a boolean's value, or 0
	// for an operator. t holds the rules for a true condition, f those of the else branch.
	struct Cond {
		std::vector<std::pair<uint32_t, uint32_t>> expr;
		std::vector<AvRule> t, f;
	};
	std::vector<Cond> conds_;
};

Level Compiler::level()
{
	Level l;
	std::string s = name();
	auto it = sens_.find(s);
	if (it == sens_.end())
		fail("unknown sensitivity '" + s + "'");
	l.sens = it->second;
	// The colon is taken only when a known category follows; otherwise it is left for the caller.
	if (peek() == ":" && pos_ + 1 < toks_.size() && cats_.count(toks_[pos_ + 1].text)) {
		expect(":");
		std::set<uint32_t> cats;
		do {
			std::string c = name();
			if (!cats_.count(c))
				fail("unknown category '" + c + "'");
			uint32_t lo = cats_[c], hi = lo;
			if (accept(".")) {
				std::string c2 = name();
				if (!cats_.count(c2))
					fail("unknown category '" + c2 + "'");
				hi = cats_[c2];
				// Compared by value, so the order of declaration decides and not the spelling of
				// the names.
				if (hi < lo)
					fail("category range " + c + "." + c2 + " runs backwards");
			}
			// Values count from 1 and bits from 0. With c0 to c5 declared in that order, c0.c2,c5
			// gives bits 0, 1, 2 and 5. The set sorts them and absorbs overlapping ranges.
			for (uint32_t v = lo; v <= hi; v++)
				cats.insert(v - 1);
		} while (accept(","));
		l.cats.assign(cats.begin(), cats.end());
	}
	return l;
}

Context Compiler::context()
{
	Context c;
	std::string u = name();
	if (!users_.count(u))
		fail("unknown user '" + u + "'");
	c.user = users_[u];
	expect(":");
	c.role = role_value(name());
	expect(":");
	c.type = type_value(name(), false);
	// Without MLS a level is not read, and the caller then fails on its ':' where it expects ';'.
	// With MLS a single level serves as both ends of the range.
	if (p_.config & 1) {
		if (accept(":")) {
			c.range.low = level();
			c.range.high = accept("-") ? level() : c.range.low;
		} else {
			// A missing range means the first declared sensitivity, without categories.
			c.range.low = c.range.high = Level{1, {}};
		}
	}
	return c;
}

void Compiler::common()
{
	std::string n = name();
	declare("common " + n);
	Common c{n, (uint32_t)p_.commons.size() + 1, 0, {}};
	for (const std::string &perm : names_in_braces()) {
		if (std::any_of(c.perms.begin(), c.perms.end(), [&](auto &x) { return x.name == perm; }))
			fail("permission '" + perm + "' given twice");
		c.perms.push_back({perm, ++c.nprim});
	}
	// Each permission is one bit of a 32-bit mask.
	if (c.nprim > 32)
		fail("common '" + n + "' has more than 32 permissions");
	commons_[n] = c.value;
	p_.commons.push_back(c);
}

void Compiler::klass()
{
	std::string n = name();
	declare("class " + n);
	Class c{n, (uint32_t)p_.classes.size() + 1, "", 0, {}};
	ClassInfo info{c.value, {}};
	if (accept("inherits")) {
		std::string com = name();
		if (!commons_.count(com))
			fail("unknown common '" + com + "'");
		c.common = com;
		for (const Perm &perm : p_.commons[commons_[com] - 1].perms)
			info.perms[perm.name] = perm.value;
		// The class's own permissions are numbered on from the common's: after a common with
		// three, the first own one gets value 4.
		c.nprim = (uint32_t)info.perms.size();
	}
	// info already holds the inherited names, so repeating one of the common's permissions is
	// refused as well.
	for (const std::string &perm : names_in_braces()) {
		if (info.perms.count(perm))
			fail("permission '" + perm + "' given twice in class '" + n + "'");
		c.perms.push_back({perm, ++c.nprim});
		info.perms[perm] = c.nprim;
	}
	// Inherited permissions count towards the limit, as they share the mask with the class's own.
	if (c.nprim > 32)
		fail("class '" + n + "' has more than 32 permissions");
	classes_[n] = info;
	p_.classes.push_back(c);
}

void Compiler::user()
{
	std::string n = name();
	declare(n);
	User u{n, (uint32_t)p_.users.size() + 1};
	expect("roles");
	for (const std::string &r : set())
		u.roles.push_back(role_value(r) - 1);
	// Role bits are stored ascending, whatever order the text gives.
	std::sort(u.roles.begin(), u.roles.end());
	if (p_.config & 1) {
		if (accept("level")) {
			u.dflt = level();
			expect("range");
			u.range.low = level();
			expect("-");
			u.range.high = level();
		} else {
			u.dflt = u.range.low = u.range.high = Level{1, {}};
		}
	} else if (peek() == "level") {
		// Without this test the ';' check below would still refuse the word, but with no hint that
		// 'mls;' is missing.
		fail("levels need 'mls;' first");
	}
	expect(";");
	users_[n] = u.value;
	p_.users.push_back(u);
}

// Reads the statement after its keyword and expands it into one record for each combination of
// source, target and class: two sources, three targets and one class make six. The records go to
// into, except those of a neverallow, which go to neverallow_.
void Compiler::rule(const std::string &kind, std::vector<AvRule> *into, bool conditional)
{
	std::vector<std::string> sources = set(), targets = set();
	expect(":");
	std::vector<std::string> klasses = set();
	if (kind == "type_transition") {
		uint32_t otype = type_value(name(), false);
		std::string object;
		if (!at_end() && toks_[pos_].quoted) {
			// AvRule has no field for an object name, so a named transition goes straight to
			// p_.filename_trans and cannot belong to an if branch.
			if (conditional)
				fail("a named type transition cannot be conditional");
			object = toks_[pos_++].text;
		}
		expect(";");
		for (auto &s : sources)
			for (auto &t : targets)
				for (auto &k : klasses) {
					uint32_t sv = type_value(s, true), tv = type_value(t, true), kv = class_of(k).value;
					if (object.empty())
						into->push_back({sv, tv, kv, 0x0010, otype});
					else
						p_.filename_trans.push_back({object, sv, tv, kv, otype});
				}
		return;
	}
	std::vector<std::string> perms = set();
	expect(";");
	// The mask is built anew for each class, since one permission name may have different values
	// in different classes.
	for (auto &k : klasses) {
		const ClassInfo &ci = class_of(k);
		uint32_t mask = 0;
		for (auto &perm : perms) {
			auto it = ci.perms.find(perm);
			if (it == ci.perms.end())
				fail("class '" + k + "' has no permission '" + perm + "'");
			// Value v is bit v - 1, so values 1 and 3 give 0x5. The limit in klass() keeps the
			// shift below 32.
			mask |= 1U << (it->second - 1);
		}
		uint32_t code = kind == "allow" ? 0x0001 : kind == "auditallow" ? 0x0002 : kind == "dontaudit" ? 0x0004 : 0;
		for (auto &s : sources)
			for (auto &t : targets) {
				AvRule r{type_value(s, true), type_value(t, true), ci.value, code, mask};
				(kind == "neverallow" ? neverallow_ : *into).push_back(r);
			}
	}
}

// Emits operands before their operator: !(a && b) comes out as a, b, &&, !. A '!' recurses into
// this method and not into expr_or(), so it binds tighter than the binary operators.
void Compiler::expr_unary(std::vector<std::pair<uint32_t, uint32_t>> &out)
{
	if (accept("!")) {
		expr_unary(out);
		out.push_back({2, 0});
	} else if (accept("(")) {
		expr_or(out);
		expect(")");
	} else {
		std::string b = name();
		if (!bools_.count(b))
			fail("unknown boolean '" + b + "'");
		out.push_back({1, bools_[b]});
	}
}

/* One precedence level for all binary operators, left to right: the text
 * groups with parentheses, as the dump writes it. */
void Compiler::expr_or(std::vector<std::pair<uint32_t, uint32_t>> &out)
{
	expr_unary(out);
	for (;;) {
		// These codes go into the policy, and 0 means that no operator follows. As the loop joins
		// what it has with the next operand, a || b && c is read as (a || b) && c.
		uint32_t op = accept("||") ? 3 : accept("&&") ? 4 : accept("^") ? 5 : accept("==") ? 6 : accept("!=") ? 7 : 0;
		if (!op)
			return;
		expr_unary(out);
		out.push_back({op, 0});
	}
}

std::vector<std::pair<uint32_t, uint32_t>> Compiler::expression()
{
	std::vector<std::pair<uint32_t, uint32_t>> out;
	expect("(");
	expr_or(out);
	expect(")");
	/* The kernel evaluates on a stack of ten. */
	int depth = 0, most = 0;
	// Follows the height of the evaluation stack: an operand adds one, a '!' leaves it, a binary
	// operator takes two and puts back one. a || b || c peaks at 2, a || (b || c) at 3.
	for (auto &[type, b] : out) {
		depth += type == 1 ? 1 : type == 2 ? 0 : -1;
		most = (std::max)(most, depth);
	}
	if (most > 10)
		fail("the expression is nested too deeply");
	return out;
}

void Compiler::conditional()
{
	Cond c;
	c.expr = expression();
	// The first round reads the rules for a true condition, the second those of the optional else.
	for (auto *list : {&c.t, &c.f}) {
		if (list == &c.f && !accept("else"))
			break;
		expect("{");
		while (!accept("}")) {
			std::string kind = name();
			if (kind != "allow" && kind != "auditallow" && kind != "dontaudit" && kind != "type_transition")
				fail("'" + kind + "' cannot be conditional");
			rule(kind, list, true);
		}
	}
	conds_.push_back(c);
}

/* Rules of one key and kind become one entry: allowed permissions join,
 * denials not to audit join as the complement the kernel stores. */
std::vector<Rule> Compiler::merge(const std::vector<AvRule> &rules, bool enabled)
{
	std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t> keyed;
	// Keeps the order in which keys first appear, which walking the map would lose.
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> order;
	for (const AvRule &r : rules) {
		auto key = std::make_tuple(r.source, r.target, r.tclass, r.kind);
		auto it = keyed.find(key);
		if (it == keyed.end()) {
			// In a stored dontaudit a clear bit means no audit. Masks 0x1 and 0x2 for one key give
			// ~0x1 & ~0x2, that is 0xfffffffc.
			keyed[key] = r.kind == 0x0004 ? ~r.data : r.data;
			order.push_back(key);
		} else if (r.kind == 0x0010) {
			// A transition has a single result, so nothing can be joined: an exact repeat is
			// dropped and a different type is an error.
			if (it->second != r.data)
				fail("two type transitions for one source, target and class");
		} else if (r.kind == 0x0004) {
			it->second &= ~r.data;
		} else {
			it->second |= r.data;
		}
	}
	std::vector<Rule> out;
	for (auto &key : order) {
		// 0x8000 marks a conditional rule whose branch is in force. Rules outside an if are merged
		// with enabled false and do not carry it.
		auto [s, t, k, kind] = key;
		out.push_back({(uint16_t)s, (uint16_t)t, (uint16_t)k, (uint16_t)(kind | (enabled ? 0x8000 : 0)), keyed[key]});
	}
	return out;
}

// Runs after the last statement, since it needs the complete lists of types, attributes and
// categories. The attribute sets are completed before the neverallow check searches them.
void Compiler::finish()
{
	/* Every category may go with every sensitivity. */
	for (Sens &sens : p_.sens)
		for (const Cat &c : p_.cats)
			sens.level.cats.push_back(c.value - 1);

	/* Attribute sets: a type and every attribute it has. */
	for (const Type &t : p_.types)
		p_.type_attr[t.value - 1].insert(p_.type_attr[t.value - 1].begin(), t.value - 1);
	// The type's own bit went in at the front. A type of value 5 with attributes 1 and 2 has 4, 0,
	// 1 here and 0, 1, 4 after the sort.
	for (auto &[v, bits] : p_.type_attr)
		std::sort(bits.begin(), bits.end());

	/* A neverallow holds against every allow rule, through attributes. */
	auto covers = [&](uint32_t a, uint32_t b) {
		// a comes from a rule and may be an attribute, b is a real type; the result tells whether
		// a names b or an attribute that b has.
		const Bits &attrs = p_.type_attr[b - 1];
		return a == b || std::find(attrs.begin(), attrs.end(), a - 1) != attrs.end();
	};
	// Two rules of one class that share a permission clash if some pair of real types falls under
	// both. Trying the real types also finds a clash between two different attributes with a
	// common member.
	for (const AvRule &n : neverallow_)
		for (const AvRule &r : rules_)
			if (r.kind == 0x0001 && r.tclass == n.tclass && (r.data & n.data))
				for (const Type &s : p_.types)
					for (const Type &t : p_.types)
						if (!s.attribute && !t.attribute && covers(r.source, s.value) &&
						    covers(n.source, s.value) && covers(r.target, t.value) &&
						    covers(n.target, t.value))
							fail("an allow rule breaks a neverallow rule for " + s.name + " " + t.name);

	for (auto &[role, ts] : role_types_)
		p_.roles[role - 1].types.assign(ts.begin(), ts.end());

	p_.rules = merge(rules_, false);
	for (const Cond &c : conds_) {
		/* Stored evaluated, as the kernel keeps it. */
		std::vector<int> stack;
		for (auto &[type, b] : c.expr) {
			if (type == 1) {
				stack.push_back(bool_state_[b]);
				continue;
			}
			if (type == 2) {
				stack.back() = !stack.back();
				continue;
			}
			// The right operand is on top. It is copied before the pop, and l then refers to the
			// left one, which the result overwrites.
			int r = stack.back();
			stack.pop_back();
			int &l = stack.back();
			l = type == 3 ? (l | r) : type == 4 ? (l & r) : type == 5 ? (l ^ r) : type == 6 ? (l == r) : (l != r);
		}
		// The one value left is the condition's result. It marks the rules of the true branch as
		// enabled when it is 1, and those of the else branch when it is 0.
		int state = stack.back();
		p_.conds.push_back({(uint32_t)state, c.expr, merge(c.t, state), merge(c.f, !state)});
	}
	std::sort(p_.ocons.begin(), p_.ocons.end(), [](const Ocon &a, const Ocon &b) { return a.kind < b.kind; });
}

Policy Compiler::run()
{
	p_.version = kVersion;
	// Settled before anything else is read, because context(), user() and the sensitivity
	// statement look at this bit while they parse.
	if (accept("mls")) {
		expect(";");
		p_.config = 1;
	}
	/* The built-in object role. */
	p_.roles.push_back({"object_r", 1});
	// Entered before any role of the text, so that it gets value 1. A role statement for object_r
	// finds it here and just adds types.
	roles_["object_r"] = 1;

	while (!at_end()) {
		std::string kw = name();
		if (kw == "mls") {
			fail("'mls;' must come first");
		} else if (kw == "handle_unknown") {
			/* What the kernel does with classes and permissions the
			 * policy lacks: deny (the default), allow or reject the
			 * policy. */
			std::string n = name();
			// Clears the two bits for unknown classes first, so a later statement replaces an
			// earlier one. The MLS bit stays.
			p_.config &= ~6u;
			if (n == "allow")
				p_.config |= 4;
			else if (n == "reject")
				p_.config |= 2;
			else if (n != "deny")
				fail("handle_unknown takes deny, allow or reject");
			expect(";");
		} else if (kw == "policycap") {
			std::string n = name();
			auto *caps = sekorvu_policycap_names;
			// The position in the kernel's name table is the capability's number.
			auto it = std::find_if(caps, caps + __POLICYDB_CAP_MAX, [&](const char *c) { return n == c; });
			if (it == caps + __POLICYDB_CAP_MAX)
				fail("unknown policy capability '" + n + "'");
			p_.policycaps.push_back((uint32_t)(it - caps));
			std::sort(p_.policycaps.begin(), p_.policycaps.end());
			expect(";");
		} else if (kw == "common") {
			common();
		} else if (kw == "class") {
			klass();
		} else if (kw == "sensitivity" || kw == "category") {
			if (!(p_.config & 1))
				fail("'" + kw + "' needs 'mls;' first");
			std::string n = name();
			declare(n);
			expect(";");
			if (kw == "sensitivity") {
				// The size is read before push_back() in both places, so map and record agree on
				// the value.
				sens_[n] = (uint32_t)p_.sens.size() + 1;
				p_.sens.push_back({n, 0, {(uint32_t)p_.sens.size() + 1, {}}});
			} else {
				cats_[n] = (uint32_t)p_.cats.size() + 1;
				p_.cats.push_back({n, (uint32_t)p_.cats.size() + 1});
			}
		} else if (kw == "attribute" || kw == "type") {
			std::string n = name();
			declare(n);
			// Types and attributes are numbered in one sequence; the flag in the record tells them
			// apart.
			uint32_t v = (uint32_t)p_.types.size() + 1;
			p_.types.push_back({n, v, true, kw == "attribute"});
			types_[n] = v;
			while (kw == "type" && accept(",")) {
				std::string a = name();
				uint32_t av = type_value(a, true);
				if (!p_.types[av - 1].attribute)
					fail("'" + a + "' is a type, not an attribute");
				// Stored as a bit, value - 1. The type's own bit is added in finish().
				p_.type_attr[v - 1].push_back(av - 1);
			}
			expect(";");
		} else if (kw == "bool") {
			std::string n = name();
			declare(n);
			std::string s = name();
			if (s != "true" && s != "false")
				fail("a boolean is true or false");
			expect(";");
			uint32_t v = (uint32_t)p_.bools.size() + 1;
			p_.bools.push_back({n, v, s == "true" ? 1u : 0u});
			bools_[n] = v;
			bool_state_[v] = s == "true";
		} else if (kw == "role") {
			std::string n = name();
			uint32_t v;
			// A role may be stated more than once, and later statements add to its types.
			if (roles_.count(n)) {
				v = roles_[n];
			} else {
				declare(n);
				v = (uint32_t)p_.roles.size() + 1;
				p_.roles.push_back({n, v});
				roles_[n] = v;
			}
			role_types_[v];
			if (accept("types"))
				for (const std::string &t : set())
					role_types_[v].insert(type_value(t, false) - 1);
			expect(";");
		} else if (kw == "user") {
			user();
		} else if (kw == "allow" || kw == "auditallow" || kw == "dontaudit" || kw == "neverallow" ||
			   kw == "type_transition") {
			rule(kw, &rules_, false);
		} else if (kw == "if") {
			conditional();
		} else if (kw == "sid") {
			std::string n = name();
			/* The kernel's own names, by number. */
			auto *names = initial_sid_to_string;
			// Slot 0 is passed over. The table may hold null entries, so c is tested before it is
			// compared.
			auto it = std::find_if(names + 1, names + SECINITSID_NUM + 1, [&](const char *c) { return c && n == c; });
			if (it == names + SECINITSID_NUM + 1)
				fail("unknown initial SID '" + n + "'");
			uint32_t sid = (uint32_t)(it - names);
			if (std::any_of(p_.ocons.begin(), p_.ocons.end(), [&](auto &o) { return o.kind == 0 && o.a == sid; }))
				fail("initial SID '" + n + "' given twice");
			Ocon o;
			o.kind = 0;
			o.a = sid;
			o.ctx[0] = context();
			expect(";");
			p_.ocons.push_back(o);
		} else if (kw == "fs_use_xattr" || kw == "fs_use_trans" || kw == "fs_use_task") {
			Ocon o;
			o.kind = 5;
			o.a = kw == "fs_use_xattr" ? 1 : kw == "fs_use_trans" ? 2 : 3;
			o.name = name();
			o.ctx[0] = context();
			expect(";");
			p_.ocons.push_back(o);
		} else if (kw == "portcon") {
			/* portcon tcp|udp|N port[-port] context; */
			std::string proto = name();
			Ocon o;
			o.kind = 2;
			o.a = proto == "tcp" ? 6 : proto == "udp" ? 17 : number(255, "a protocol");
			o.b = number(65535, "a port");
			// A single port is stored as a range with equal ends.
			o.c = accept("-") ? number(65535, "a port") : o.b;
			if (o.c < o.b)
				fail("a port range ends below its start");
			o.ctx[0] = context();
			expect(";");
			p_.ocons.push_back(o);
		} else if (kw == "nodecon") {
			/* nodecon address mask context; IPv4, dotted. */
			Ocon o;
			o.kind = 4;
			o.words[0] = dotted_quad();
			o.words[1] = dotted_quad();
			o.ctx[0] = context();
			expect(";");
			p_.ocons.push_back(o);
		} else if (kw == "genfscon") {
			std::string fs = name();
			if (at_end() || toks_[pos_].text[0] != '/')
				fail("a genfscon path starts with '/'");
			std::string path = toks_[pos_++].text;
			Context c = context();
			expect(";");
			auto g = std::find_if(p_.genfs.begin(), p_.genfs.end(), [&](auto &x) { return x.fstype == fs; });
			if (g == p_.genfs.end()) {
				p_.genfs.push_back({fs, {}});
				// push_back() may move the records and invalidate g, so it is taken anew.
				g = p_.genfs.end() - 1;
			}
			for (auto &e : g->entries)
				if (e.path == path)
					fail("genfscon " + fs + " " + path + " given twice");
			g->entries.push_back({path, 0, c});
		} else {
			// Steps back to the keyword, so that fail() reports its line and not that of the token
			// after it.
			pos_--;
			fail("unknown statement '" + kw + "'");
		}
	}
	if (p_.classes.empty())
		fail("a policy needs a class");
	if (p_.types.empty())
		fail("a policy needs a type");
	if (p_.users.empty())
		fail("a policy needs a user");
	if ((p_.config & 1) && p_.sens.empty())
		fail("an MLS policy needs a sensitivity");
	/* The kernel reads genfs paths longest first. */
	for (auto &g : p_.genfs)
		std::stable_sort(g.entries.begin(), g.entries.end(),
				 [](auto &a, auto &b) { return a.path.size() > b.path.size(); });
	finish();
	return p_;
}

} // namespace

// The constructor tokenizes, so its faults are caught here too. *out is assigned only after run()
// returns, so a Fault leaves it as it was; *error is written only on failure.
bool compile(const std::string &text, Policy *out, std::string *error)
{
	try {
		*out = Compiler(text).run();
		return true;
	} catch (const Fault &f) {
		*error = f.what();
		return false;
	}
}

} // namespace te
