// The profile language: profiles with file, capability, limit and data
// rules, hats and child profiles, parsed into the records write_stream
// turns into a policy stream. Anything the stream cannot express here is
// refused with the line it was met on.
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "pp_policy.h"

namespace pp {
namespace {

// A name's position is its bit number in caps_allow: "chown" is bit 0, "kill" bit 5, "sys_admin"
// bit 21. Inserting or reordering names would silently grant different capabilities.
const char *const cap_names[] = {
	"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid", "setpcap",
	"linux_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw", "ipc_lock", "ipc_owner",
	"sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice",
	"sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write", "audit_control", "setfcap",
	"mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend", "audit_read", "perfmon", "bpf",
	"checkpoint_restore",
};

// The position is both the index in a profile's rlimits and the bit in rlimit_mask, so "nofile" is
// entry 7 and bit 0x80. The rlimit rule searches exactly 16 entries; keep that bound in step with
// this table.
const char *const rlimit_names[] = {
	"cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
	"memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

/* Permission letters as file mediation asks for them. */
constexpr uint32_t EXEC = 0x1, WRITE = 0x2, READ = 0x4, APPEND = 0x8, CREATE = 0x10, DELETE = 0x20, OPEN = 0x40,
		   RENAME = 0x80, SETATTR = 0x100, GETATTR = 0x200, CHMOD = 0x1000, CHOWN = 0x2000, LOCK = 0x8000,
		   MMAP = 0x10000, LINK = 0x40000;
// These bits go into a rule's xindex, not into its permissions. They sit at the top of the word so
// that the low bits can carry an index into the profile's xtable when X_TABLE is set.
constexpr uint32_t X_NAME = 0x04000000, X_TABLE = 0x08000000, X_CHILD = 0x20000000, X_INHERIT = 0x40000000,
		   X_UNCONFINED = 0x80000000;

// Quotes are stripped and not remembered, so the parser cannot tell a quoted word from a bare one.
struct Token {
	std::string text;
	int line;
};

std::vector<Token> tokenize(const std::string &text)
{
	std::vector<Token> out;
	int line = 1;
	size_t i = 0;
	while (i < text.size()) {
		char c = text[i];
		if (c == '\n') {
			line++;
			i++;
		} else if (isspace(static_cast<unsigned char>(c))) {
			i++;
		} else if (c == '#') {
			while (i < text.size() && text[i] != '\n')
				i++;
		} else if (c == '{' || c == '}' || c == ',') {
			out.push_back({std::string(1, c), line});
			i++;
		} else if (c == '"') {
			size_t j = text.find('"', i + 1);
			if (j == std::string::npos)
				j = text.size();
			// With no closing quote the token runs to the end of the text, and i then lands past
			// the end, which stops the loop.
			out.push_back({text.substr(i + 1, j - i - 1), line});
			i = j + 1;
		} else {
			// The first character is never a space, brace or comma here, so each word takes at
			// least one character and the outer loop advances. A space ends the word even inside
			// parentheses, so lists such as "(a,b)" must be written without spaces. A "#" inside a
			// word does not start a comment.
			size_t j = i;
			int braces = 0;
			/* A glob's own braces and commas, and those of a
			 * parenthesised list, stay inside its token. */
			while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) {
				if ((text[j] == '{' && j > i) || text[j] == '(')
					braces++;
				else if ((text[j] == '}' || text[j] == ')') && braces > 0)
					braces--;
				else if ((text[j] == '{' || text[j] == '}' || text[j] == ',') && braces == 0)
					break;
				j++;
			}
			out.push_back({text.substr(i, j - i), line});
			i = j;
		}
	}
	return out;
}

// A recursive descent over the tokens, driven by the shared position pos_. A rule method is
// entered with its keyword already taken and consumes everything up to and including the closing
// comma. Errors do not unwind: the first is kept in error_, and the loops over rules and words
// stop once it is set.
class Parser {
public:
	// Keeps the pointer and adds to the policy in place, so the policy must outlive the parser.
	Parser(const std::string &text, Policy *p) : toks_(tokenize(text)), policy_(p) {}

	std::string run()
	{
		while (pos_ < toks_.size()) {
			const std::string &t = toks_[pos_].text;
			if (t == "abi") {
				pos_++;
				std::string v = take();
				policy_->version = uint32_t(strtoul(v.c_str(), nullptr, 0));
				expect(",");
			} else if (t == "namespace") {
				pos_++;
				policy_->ns = take();
				expect(",");
			} else if (t == "profile") {
				pos_++;
				profile("", false);
			} else {
				fail("expected 'profile', 'namespace' or 'abi', found '" + t + "'");
			}
			if (!error_.empty())
				return error_;
		}
		return error_;
	}

private:
	std::vector<Token> toks_;
	size_t pos_ = 0;
	Policy *policy_;
	std::string error_;

	// At the end of the text this falls back to the last token's line, so that an unexpected end
	// still names a useful place.
	int line() const { return pos_ < toks_.size() ? toks_[pos_].line : (toks_.empty() ? 1 : toks_.back().line); }
	/* The line a rule starts on: errors found after its words were read
	 * still name it. */
	int rule_line_ = 0;
	// Only the first message is kept, since later ones are usually consequences of it. It returns
	// void so that the rule methods can write "return fail(...)".
	void fail(const std::string &msg)
	{
		if (error_.empty())
			error_ = "line " + std::to_string(rule_line_ ? rule_line_ : line()) + ": " + msg;
	}
	// At the end of the text it records an error and returns an empty word without moving, so
	// callers may go on and check later.
	std::string take()
	{
		if (pos_ >= toks_.size()) {
			fail("unexpected end of text");
			return "";
		}
		return toks_[pos_++].text;
	}
	bool peek(const char *s) const { return pos_ < toks_.size() && toks_[pos_].text == s; }
	// On a mismatch the token is left in place; only a match advances.
	void expect(const char *s)
	{
		if (!peek(s))
			fail(std::string("expected '") + s + "'");
		else
			pos_++;
	}

	// Reads a profile from its name to its closing brace, calling rule() for the body, which calls
	// back here for nested profiles. The parent is passed as a full name, so a profile "c" inside
	// "b" inside "a" becomes "a//b//c".
	void profile(const std::string &parent, bool hat)
	{
		Profile p;
		std::string name = take();
		if (!name.empty() && name[0] == '^') {
			hat = true;
			name = name.substr(1);
		}
		if (name.empty())
			return fail("profile without a name");
		p.name = parent.empty() ? name : parent + "//" + name;
		p.hat = hat;
		// The attachment pattern is optional: a word here that is neither the opening brace nor
		// the flags is taken as one.
		if (!peek("{") && pos_ < toks_.size() && toks_[pos_].text.rfind("flags=", 0) != 0)
			p.attach = take();
		if (pos_ < toks_.size() && toks_[pos_].text.rfind("flags=", 0) == 0) {
			std::string f = take().substr(6);
			if (f.size() < 2 || f.front() != '(' || f.back() != ')')
				return fail("flags must be written flags=(a,b)");
			std::stringstream ss(f.substr(1, f.size() - 2));
			std::string flag;
			// The modes share one field, so the last one listed wins, while "audit" is separate
			// and combines with any of them: "flags=(complain,audit)" gives mode 1 with audit set.
			while (std::getline(ss, flag, ',')) {
				if (flag == "enforce")
					p.mode = 0;
				else if (flag == "complain")
					p.mode = 1;
				else if (flag == "kill")
					p.mode = 2;
				else if (flag == "unconfined")
					p.mode = 3;
				else if (flag == "user")
					p.mode = 4;
				else if (flag == "audit")
					p.audit = true;
				else
					return fail("unknown profile flag '" + flag + "'");
			}
		}
		expect("{");
		// The profile is stored before its body is read, so a parent comes before its children.
		// The body works by index because a nested profile's push_back may move the stored
		// profiles, which would leave a reference dangling.
		size_t index = policy_->profiles.size();
		policy_->profiles.push_back(p);
		while (error_.empty() && !peek("}")) {
			if (pos_ >= toks_.size())
				return fail("profile " + p.name + " is not closed");
			rule(index);
		}
		expect("}");
	}

	/* A class byte (or signal number) as a literal of a pattern. */
	static std::string lit(unsigned v)
	{
		// The escape matters for bytes that are also glob characters: family 42 is '*', and must
		// match that byte alone. Only the low eight bits survive, so wider numbers have to be
		// split by the caller. A zero byte is kept, as the pattern is a std::string; passing it
		// through a C string would cut it off.
		return std::string("\\") + char(v);
	}

	/* "peer=PATTERN" when present, else any label. */
	std::string peer_of(const std::vector<std::string> &words)
	{
		for (const std::string &w : words)
			if (w.rfind("peer=", 0) == 0)
				return w.substr(5);
		return "**";
	}

	// Commas inside a parenthesised list belong to their word, so only a separate comma ends the
	// rule. After an error the words read so far are returned, so callers still check what they
	// index.
	std::vector<std::string> words_to_comma()
	{
		std::vector<std::string> w;
		while (error_.empty() && pos_ < toks_.size() && !peek(","))
			w.push_back(take());
		expect(",");
		return w;
	}

	// Adds one record per signal, with the pattern class byte 10, signal number, peer. "signal
	// send set=(hup,term) peer=foo," gives two records with permission 0x2, for signals 1 and 15,
	// each followed by "foo".
	void signal_rule(Profile &p)
	{
		static const char *const names[] = {"hup", "int", "quit", "ill", "trap", "abrt", "bus", "fpe",
						    "kill", "usr1", "segv", "usr2", "pipe", "alrm", "term", "stkflt",
						    "chld", "cont", "stop", "stp", "ttin", "ttou", "urg", "xcpu",
						    "xfsz", "vtalrm", "prof", "winch", "io", "pwr", "sys"};
		uint32_t perms = 0;
		std::vector<unsigned> sigs;
		std::vector<std::string> words = words_to_comma();
		for (const std::string &w : words) {
			if (w == "send")
				perms |= 0x2;
			else if (w == "receive")
				perms |= 0x4;
			else if (w.rfind("set=(", 0) == 0 && w.back() == ')') {
				// Drops the five characters "set=(" and the final parenthesis.
				std::stringstream ss(w.substr(5, w.size() - 6));
				std::string n;
				while (std::getline(ss, n, ',')) {
					unsigned num = 0;
					for (unsigned i = 0; i < 31; i++)
						if (n == names[i])
							num = i + 1;
					if (n == "exists")
						num = 35;
					// Real-time signals are numbered from 128 here, so "rtmin+2" is 130 and the
					// highest accepted is "rtmin+32", 160.
					if (n.rfind("rtmin+", 0) == 0)
						num = 128 + unsigned(strtoul(n.c_str() + 6, nullptr, 10));
					if (!num || num > 160)
						return fail("unknown signal '" + n + "'");
					sigs.push_back(num);
				}
			} else if (w.rfind("peer=", 0) != 0) {
				return fail("unknown signal rule word '" + w + "'");
			}
		}
		if (!perms)
			perms = 0x6;
		// Without a set the rule covers each number the names above can produce: 1 to 31, 35, and
		// 128 to 160, which makes 65 records.
		if (sigs.empty()) {
			for (unsigned i = 1; i <= 31; i++)
				sigs.push_back(i);
			sigs.push_back(35);
			for (unsigned i = 128; i <= 160; i++)
				sigs.push_back(i);
		}
		std::string peer = peer_of(words);
		for (unsigned sig : sigs) {
			Rule r;
			r.pattern = lit(10) + lit(sig) + peer;
			r.owner_allow = perms;
			p.policy.push_back(r);
		}
	}

	/* "network [(PERM,...)] [family] [type]": the listed permissions (all
	 * of them when none are listed) for those sockets. */
	void network_rule(Profile &p)
	{
		static const struct {
			const char *name;
			uint32_t bit;
		} net_perms[] = {
			{"send", 0x2},		{"receive", 0x4},	  {"create", 0x10},  {"shutdown", 0x20},
			{"connect", 0x40},	{"setattr", 0x100},	  {"getattr", 0x200}, {"accept", 0x100000},
			{"bind", 0x200000},	{"listen", 0x400000},	  {"setopt", 0x1000000}, {"getopt", 0x2000000},
		};
		uint32_t allow = 0;
		// The index is the address family number: "unix" is 1, "inet" 2, "inet6" 10. Netlink (16)
		// and packet (17) lie beyond this run and are matched separately below.
		static const char *const families[] = {"unspec", "unix", "inet", "ax25", "ipx", "appletalk", "netrom",
						       "bridge", "atmpvc", "x25", "inet6"};
		// The index is the socket type number. Types start at 1, so entry 0 is a filler that the
		// search skips.
		static const char *const types[] = {"", "stream", "dgram", "raw", "rdm", "seqpacket", "dccp"};
		std::vector<unsigned> fams, tys;
		for (const std::string &w : words_to_comma()) {
			if (w.size() > 2 && w.front() == '(' && w.back() == ')') {
				std::stringstream ss(w.substr(1, w.size() - 2));
				std::string n;
				while (std::getline(ss, n, ',')) {
					uint32_t bit = 0;
					for (auto &np : net_perms)
						if (n == np.name)
							bit = np.bit;
					if (!bit)
						return fail("unknown network permission '" + n + "'");
					allow |= bit;
				}
				continue;
			}
			bool known = false;
			for (unsigned i = 0; i < 11; i++)
				if (w == families[i]) {
					fams.push_back(i);
					known = true;
				}
			if (w == "netlink")
				fams.push_back(16), known = true;
			if (w == "packet")
				fams.push_back(17), known = true;
			for (unsigned i = 1; i < 7; i++)
				if (w == types[i]) {
					tys.push_back(i);
					known = true;
				}
			if (!known)
				return fail("unknown network family or type '" + w + "'");
		}
		// A missing family or type widens the rule to the whole range. A bare "network," therefore
		// adds 46 families times 10 types, 460 records.
		if (fams.empty())
			for (unsigned i = 0; i < 46; i++)
				fams.push_back(i);
		if (tys.empty())
			for (unsigned i = 1; i <= 10; i++)
				tys.push_back(i);
		for (unsigned f : fams)
			for (unsigned ty : tys) {
				Rule r;
				// Family and type are two bytes each, high byte first: "network inet stream,"
				// becomes 14, 0, 2, 0, 1. The default mask 0x3700376 is the union of the bits in
				// net_perms and must grow with that table.
				r.pattern = lit(14) + lit(f >> 8) + lit(f & 0xff) + lit(ty >> 8) + lit(ty & 0xff);
				r.owner_allow = allow ? allow : 0x3700376;
				p.policy.push_back(r);
			}
	}

	/* "mount [fstype=TYPE] SOURCE -> POINT" and "umount POINT": any mount
	 * flags; a directory mount point is named with its trailing slash. */
	void mount_rule(Profile &p, bool umount)
	{
		std::vector<std::string> words = words_to_comma();
		std::string type, src, point;
		bool arrow = false;
		for (const std::string &w : words) {
			if (w.rfind("fstype=", 0) == 0 && !umount)
				type = w.substr(7);
			else if (w == "->" && !umount)
				arrow = true;
			else if (umount && point.empty())
				point = w;
			else if (!umount && !arrow && src.empty())
				src = w;
			else if (!umount && arrow && point.empty())
				point = w;
			else
				return fail("unexpected '" + w + "' in a mount rule");
		}
		if (point.empty() || (!umount && (!arrow || src.empty())))
			return fail(umount ? "umount needs a mount point" : "mount needs SOURCE -> POINT");
		Rule r;
		if (umount) {
			r.pattern = lit(7) + point;
			r.owner_allow = 0x4;
		} else {
			// The mount point comes before the source, the reverse of the rule's own order. "mount
			// fstype=ext4 /dev/sda1 -> /mnt/," becomes byte 7, "/mnt/", NUL, "/dev/sda1", NUL,
			// "ext4", NUL, "*". Without a type, the star directly follows the source's NUL.
			r.pattern = lit(7) + point + lit(0) + src + lit(0) + (type.empty() ? "" : type + lit(0)) + "*";
			r.owner_allow = 0x2;
		}
		p.policy.push_back(r);
	}

	/* "pivot_root oldroot=OLD NEW": the new root, a NUL, then where the
	 * old root goes; directories are named with their trailing slash. */
	void pivot_root_rule(Profile &p)
	{
		std::string old_root, new_root;
		for (const std::string &w : words_to_comma()) {
			if (w.rfind("oldroot=", 0) == 0 && old_root.empty())
				old_root = w.substr(8);
			else if (w.rfind("oldroot=", 0) != 0 && new_root.empty())
				new_root = w;
			else
				return fail("unexpected '" + w + "' in a pivot_root rule");
		}
		if (old_root.empty() || new_root.empty())
			return fail("pivot_root needs oldroot=OLD NEW");
		Rule r;
		r.pattern = lit(7) + new_root + lit(0) + old_root;
		// Mount, umount and pivot_root share class byte 7 and differ in the permission bit: 0x2,
		// 0x4 and 0x1.
		r.owner_allow = 0x1;
		p.policy.push_back(r);
	}

	/* "[audit] [deny] secmark LABEL": "*" stands for every marked packet. */
	void secmark_rule(Profile &p, bool audit, bool deny)
	{
		std::vector<std::string> words = words_to_comma();
		if (words.size() != 1 || words[0].empty())
			return fail("secmark needs one label");
		p.secmarks.push_back({audit, deny, words[0]});
	}

	/* "link [subset] LINK -> TARGET": the link's name gets the link
	 * permission, and the pair (link, NUL, target) names what it may
	 * point at; with subset the link may grant nothing the target does
	 * not. */
	void link_rule(Profile &p)
	{
		std::vector<std::string> words = words_to_comma();
		bool subset = !words.empty() && words[0] == "subset";
		if (subset)
			words.erase(words.begin());
		if (words.size() != 3 || words[1] != "->" || words[0].empty() || words[0][0] != '/' ||
		    words[2].empty() || words[2][0] != '/')
			return fail("link needs [subset] LINK -> TARGET");
		Rule first;
		first.pattern = words[0];
		first.owner_allow = first.other_allow = LINK;
		Rule pair;
		pair.pattern = words[0] + lit(0) + words[2];
		// In the pair's record the LOCK bit does not mean file locking but carries "subset", so
		// such a pair has 0x48000. Both records go to files, because links are matched by path.
		pair.owner_allow = pair.other_allow = LINK | (subset ? LOCK : 0);
		p.files.push_back(first);
		p.files.push_back(pair);
	}

	/* "io_uring [sqpoll] [override_creds] [label=PATTERN]": an SQ-poll
	 * thread is granted at the class's start; overriding credentials
	 * names the labels that may be taken on (any when none is given). */
	void io_uring_rule(Profile &p)
	{
		bool sqpoll = false, override = false;
		std::string label = "**";
		for (const std::string &w : words_to_comma()) {
			if (w == "sqpoll")
				sqpoll = true;
			else if (w == "override_creds")
				override = true;
			else if (w.rfind("label=", 0) == 0)
				label = w.substr(6);
			else
				return fail("unknown io_uring rule word '" + w + "'");
		}
		if (!sqpoll && !override)
			sqpoll = override = true;
		// One Rule serves both records; the second block overwrites the pattern and the permission
		// before adding it again.
		Rule r;
		if (sqpoll) {
			r.pattern = lit(22);
			r.owner_allow = 0x10;
			p.policy.push_back(r);
		}
		if (override) {
			r.pattern = lit(22) + label;
			r.owner_allow = 0x8;
			p.policy.push_back(r);
		}
	}

	void ptrace_rule(Profile &p)
	{
		uint32_t perms = 0;
		std::vector<std::string> words = words_to_comma();
		for (const std::string &w : words) {
			if (w == "trace")
				perms |= 0x2;
			else if (w == "read")
				perms |= 0x4;
			else if (w == "tracedby")
				perms |= 0x8;
			else if (w == "readby")
				perms |= 0x10;
			else if (w.rfind("peer=", 0) != 0)
				return fail("unknown ptrace rule word '" + w + "'");
		}
		// With no access word, all four are granted: 0x2, 0x4, 0x8 and 0x10 make 0x1e. A rule with
		// only "peer=" therefore limits the peer but not the kind of access.
		if (!perms)
			perms = 0x1e;
		Rule r;
		r.pattern = lit(16) + lit(9) + peer_of(words);
		r.owner_allow = perms;
		p.policy.push_back(r);
	}

	// Reads one rule of the profile at index, choosing the method by the first word. Words that
	// match no keyword fall through to the prefixes and then to a file rule, which must start with
	// '/'.
	void rule(size_t index)
	{
		rule_line_ = line();
		// Resets rule_line_ on every way out, including the early returns, so that errors met
		// between rules name the current token's line instead of a finished rule's.
		struct Clear {
			int *l;
			~Clear() { *l = 0; }
		} clear{&rule_line_};
		std::string t = take();
		if (t == "profile" || (!t.empty() && t[0] == '^')) {
			// The "^name" word is put back because profile() reads the name itself and strips the
			// caret.
			if (t != "profile")
				pos_--;
			// The name is copied, and p is bound only after this branch, because profile() may
			// move the stored profiles.
			std::string parent = policy_->profiles[index].name;
			return profile(parent, t != "profile");
		}
		Profile &p = policy_->profiles[index];
		if (t == "capability") {
			while (error_.empty() && !peek(",")) {
				std::string c = take();
				size_t i = 0;
				for (; i < sizeof(cap_names) / sizeof(cap_names[0]); i++)
					if (c == cap_names[i])
						break;
				if (i == sizeof(cap_names) / sizeof(cap_names[0]))
					return fail("unknown capability '" + c + "'");
				p.caps_allow |= uint64_t(1) << i;
			}
			return expect(",");
		}
		if (t == "rlimit") {
			std::string r = take();
			size_t i = 0;
			for (; i < 16; i++)
				if (r == rlimit_names[i])
					break;
			if (i == 16)
				return fail("unknown resource '" + r + "'");
			expect("<=");
			std::string v = take();
			uint64_t value = v == "infinity" ? ~uint64_t(0) : strtoull(v.c_str(), nullptr, 0);
			// The vector grows only to the highest resource named. Skipped entries are filled with
			// infinity, and their bits in rlimit_mask stay clear. "rlimit nofile <= 1024," as the
			// first limit gives eight entries and mask 0x80.
			if (p.rlimits.size() <= i)
				p.rlimits.resize(i + 1, ~uint64_t(0));
			p.rlimits[i] = value;
			p.rlimit_mask |= 1u << i;
			return expect(",");
		}
		if (t == "data") {
			std::string k = take();
			std::string v = take();
			p.data.emplace_back(k, v);
			return expect(",");
		}
		if (t == "signal")
			return signal_rule(p);
		if (t == "ptrace")
			return ptrace_rule(p);
		if (t == "io_uring")
			return io_uring_rule(p);
		if (t == "network")
			return network_rule(p);
		if (t == "mount")
			return mount_rule(p, false);
		if (t == "umount")
			return mount_rule(p, true);
		if (t == "pivot_root")
			return pivot_root_rule(p);
		if (t == "change_profile" || t == "dbus" || t == "unix")
			return fail("'" + t + "' rules cannot be expressed by this compiler");

		// This is tested before the prefixes are read, so "owner link" or "deny link" is refused
		// as an unexpected word.
		if (t == "link")
			return link_rule(p);
		bool owner = false, deny = false, audit = false;
		// Prefixes may come in any order. At the end of the text take() returns an empty word,
		// which leaves the loop.
		for (;;) {
			if (t == "owner")
				owner = true;
			else if (t == "deny")
				deny = true;
			else if (t == "audit")
				audit = true;
			else
				break;
			t = take();
		}
		if (t == "secmark")
			return secmark_rule(p, audit, deny);
		if (t.empty() || t[0] != '/')
			return fail("expected a rule, found '" + t + "'");
		Rule r;
		r.pattern = t;
		std::string letters = take();
		uint32_t perms = 0;
		for (size_t i = 0; i < letters.size(); i++) {
			char c = letters[i];
			switch (c) {
			// One letter stands for the group of operations it needs in practice: 'r' gives 0x244,
			// so that a readable file can also be opened and its attributes read.
			case 'r': perms |= READ | OPEN | GETATTR; break;
			case 'w': perms |= WRITE | APPEND | CREATE | DELETE | OPEN | RENAME | SETATTR | GETATTR | CHMOD | CHOWN; break;
			case 'a': perms |= APPEND | CREATE | OPEN | SETATTR | GETATTR; break;
			case 'm': perms |= MMAP; break;
			case 'k': perms |= LOCK; break;
			case 'l': perms |= LINK; break;
			case 'x':
				if (!deny)
					return fail("'x' needs a mode: ix, px, cx or ux");
				perms |= EXEC;
				break;
			case 'i': case 'p': case 'c': case 'u':
				if (i + 1 >= letters.size() || letters[i + 1] != 'x')
					return fail(std::string("'") + c + "' must be followed by 'x'");
				// A nonzero xindex means that an exec mode was already read, so "ixpx" is refused.
				if (r.xindex)
					return fail("two exec modes in one rule");
				perms |= EXEC | GETATTR;
				r.xindex = c == 'i' ? X_INHERIT : c == 'u' ? X_UNCONFINED : c == 'p' ? X_NAME : X_NAME | X_CHILD;
				i++;
				break;
			default:
				return fail(std::string("unknown permission '") + c + "'");
			}
		}
		if (peek("->")) {
			pos_++;
			std::string target = take();
			if (!(r.xindex & X_NAME))
				return fail("only px and cx rules name a target");
			// A named target replaces X_NAME by X_TABLE plus the position the target is about to
			// take in xtable, so this must run before the push_back. X_CHILD is kept: a first "cx
			// -> foo" gives 0x28000000, and a following "px -> bar" gives 0x08000001.
			r.xindex = (r.xindex & X_CHILD) | X_TABLE | uint32_t(p.xtable.size());
			p.xtable.push_back(target);
		}
		if (deny) {
			r.owner_deny = perms;
			if (!owner)
				r.other_deny = perms;
			// A denied exec leads to no transition, so the mode is dropped.
			r.xindex = 0;
		} else {
			r.owner_allow = perms;
			if (!owner)
				r.other_allow = perms;
		}
		if (audit)
			r.audit = perms;
		p.files.push_back(r);
		expect(",");
	}
};

} // namespace

// Returns an empty string on success, else the first error with its line. After an error out still
// holds the records read up to that point, so check the result before using it.
std::string parse(const std::string &text, Policy *out)
{
	Parser parser(text, out);
	return parser.run();
}

} // namespace pp
