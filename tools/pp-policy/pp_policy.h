/* pp-policy: compiles a small profile language into the policy stream the
 * path-profile module unpacks, building the automata itself. Plain C++,
 * shared with the module's host tests. */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pp {

/* One pattern of an automaton and what a string it matches is granted.
 * Patterns are globs: '*' any run without '/', '**' any run, '?' one byte
 * other than '/', '[...]' a byte set, '{a,b}' alternatives; '\' quotes. */
struct Rule {
	std::string pattern;
	uint32_t owner_allow = 0;
	uint32_t other_allow = 0;
	uint32_t owner_deny = 0;
	uint32_t other_deny = 0;
	uint32_t audit = 0;
	uint32_t quiet = 0;
	uint32_t xindex = 0;
};

struct Perms {
	uint32_t allow = 0, deny = 0, subtree = 0, cond = 0, kill = 0, complain = 0, prompt = 0;
	uint32_t audit = 0, quiet = 0, hide = 0, xindex = 0, tag = 0, label = 0;
	bool operator<(const Perms &o) const;
	bool operator==(const Perms &o) const;
};

/* A built automaton: per-state transitions (byte, target), accept index
 * and the permission records. */
struct Dfa {
	std::vector<std::map<unsigned char, uint32_t>> trans;
	std::vector<uint32_t> accept;
	std::vector<Perms> perms;
	/* The compressed table set in the stream's format (big-endian). */
	std::vector<uint8_t> tables() const;
	/* Runs a string from state 1; the end state. */
	uint32_t match(const std::string &s) const;
};

/* Builds the automaton of the rules; per accepting state a record pair
 * (owner, other) when paired, else one record. An error text, or empty. */
std::string build_dfa(const std::vector<Rule> &rules, bool paired, Dfa *out);

/* A secmark rule: packets marked with the label's secid ("*": any mark). */
struct Secmark {
	bool audit = false;
	bool deny = false;
	std::string label;
};

struct Profile {
	std::string name; /* hierarchical within the stream: a//b for children */
	std::string attach;
	bool hat = false;
	uint32_t mode = 0;
	bool audit = false;
	uint64_t caps_allow = 0, caps_audit = 0, caps_quiet = 0;
	uint32_t rlimit_mask = 0;
	std::vector<uint64_t> rlimits;
	std::vector<Rule> files;
	/* Rules of the other classes, each pattern led by its class bytes. */
	std::vector<Rule> policy;
	std::vector<std::string> xtable;
	std::vector<Secmark> secmarks;
	std::vector<std::pair<std::string, std::string>> data;
};

struct Policy {
	uint32_t version = 9;
	std::string ns;
	std::vector<Profile> profiles;
};

/* Parses the text; an error text "line N: ..." or empty. */
std::string parse(const std::string &text, Policy *out);

/* The stream of a policy; an error text or empty. */
std::string write_stream(const Policy &policy, std::vector<uint8_t> *out);

/* Element writer of the stream format, for tests that build streams by
 * hand. */
class Stream {
public:
	std::vector<uint8_t> bytes;
	void u8(uint8_t v) { bytes.push_back(v); }
	void le(uint64_t v, int width);
	void name(const char *n);
	void code(int c, const char *n = nullptr);
	void u32(uint32_t v, const char *n = nullptr);
	void u64(uint64_t v, const char *n = nullptr);
	void string(const std::string &s, const char *n = nullptr);
	void blob(const std::vector<uint8_t> &b, const char *n = nullptr);
	/* A blob whose content starts 8-byte aligned from the stream start. */
	void aligned_blob(const std::vector<uint8_t> &b, const char *n);
	void struct_start(const char *n) { code(7, n); }
	void struct_end() { code(8); }
	void array_start(uint16_t count, const char *n = nullptr);
	void array_end() { code(12); }
	/* A policy database element: perms table, automaton, transition table. */
	void pdb(const Dfa &dfa, const std::vector<std::string> *xtable);
};

} // namespace pp
