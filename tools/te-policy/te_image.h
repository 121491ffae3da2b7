/* A type-enforcement policy described field by field, and its writer into
 * the binary image the kernel loads, for any version the format has. Each
 * section's start is recorded so that a test can change a few bytes of it.
 * Plain C++: the policy tool and the host tests share it. */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

/* A little-endian byte writer for stored forms. */
class Bytes {
public:
	Bytes &u8(uint8_t v)
	{
		b_.push_back(v);
		return *this;
	}
	Bytes &u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
	Bytes &u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
	Bytes &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
	Bytes &raw(const std::string &s)
	{
		b_.insert(b_.end(), s.begin(), s.end());
		return *this;
	}
	/* A length-prefixed name as most records store it. */
	Bytes &name(const std::string &s) { return u32((uint32_t)s.size()).raw(s); }
	Bytes &append(const Bytes &o)
	{
		b_.insert(b_.end(), o.b_.begin(), o.b_.end());
		return *this;
	}
	/* A stored bitmap holding these bit numbers. */
	Bytes &ebitmap(const std::vector<uint32_t> &bits);

	std::vector<uint8_t> &data() { return b_; }
	const std::vector<uint8_t> &data() const { return b_; }
	size_t size() const { return b_.size(); }
	/* The loader's cursor over the bytes (where its record is known). */
	template <typename File = struct policy_file> File file()
	{
		return {reinterpret_cast<char *>(b_.data()), b_.size()};
	}

private:
	std::vector<uint8_t> b_;
};

namespace te {

using Bits = std::vector<uint32_t>; /* bit numbers, as stored */

struct Perm {
	std::string name;
	uint32_t value;
};

struct Common {
	std::string name;
	uint32_t value;
	uint32_t nprim;
	std::vector<Perm> perms;
};

struct ConstraintExpr {
	uint32_t type, attr = 0, op = 0;
	Bits names = {};
	Bits types = {}, negset = {};
	uint32_t flags = 0;
};

struct Constraint {
	uint32_t perms;
	std::vector<ConstraintExpr> exprs;
};

struct Class {
	std::string name;
	uint32_t value;
	std::string common;
	uint32_t nprim;
	std::vector<Perm> perms;
	std::vector<Constraint> constraints = {}, validatetrans = {};
	uint32_t default_user = 0, default_role = 0, default_range = 0, default_type = 0;
};

struct Role {
	std::string name;
	uint32_t value, bounds = 0;
	Bits dominates = {}, types = {};
};

struct Type {
	std::string name;
	uint32_t value;
	bool primary = true, attribute = false;
	uint32_t bounds = 0;
};

struct Level {
	uint32_t sens = 0;
	Bits cats = {};
};

struct Range {
	Level low, high;
	/* Written as one level when both are equal, as the writer does. */
};

struct User {
	std::string name;
	uint32_t value, bounds = 0;
	Bits roles = {};
	Range range = {};
	Level dflt = {};
};

struct Bool {
	std::string name;
	uint32_t value, state;
};

struct Sens {
	std::string name;
	uint32_t isalias;
	Level level;
};

struct Cat {
	std::string name;
	uint32_t value, isalias = 0;
};

struct Rule {
	uint16_t source, target, tclass, specified;
	uint32_t data = 0;
	uint8_t xspecified = 0, driver = 0;
	std::array<uint32_t, 8> xperms = {};
};

struct CondNode {
	uint32_t cur_state;
	std::vector<std::pair<uint32_t, uint32_t>> expr;
	std::vector<Rule> true_list = {}, false_list = {};
};

struct RoleTrans {
	uint32_t role, type, new_role, tclass;
};

struct RoleAllow {
	uint32_t role, new_role;
};

/* One source type's rule: written flat before the compact form, grouped
 * by key and new type from it. */
struct FilenameTrans {
	std::string name;
	uint32_t stype, ttype, tclass, otype;
};

struct Context {
	uint32_t user, role, type;
	Range range = {};
};

struct Ocon {
	uint32_t kind;
	/* sid; protocol, low, high; behaviour; pkey low, high; port */
	uint32_t a = 0, b = 0, c = 0;
	std::string name = {};
	std::array<uint32_t, 8> words = {}; /* addresses and masks, as stored */
	uint64_t prefix = 0;
	Context ctx[2] = {};
};

struct GenfsEntry {
	std::string path;
	uint32_t sclass;
	Context ctx;
};

struct Genfs {
	std::string fstype;
	std::vector<GenfsEntry> entries;
};

struct RangeTrans {
	uint32_t source, target, tclass;
	Range range;
};

struct Policy {
	uint32_t version;
	uint32_t config = 0; /* MLS, reject and allow unknown bits */
	std::optional<uint32_t> sym_count, ocon_count;
	Bits policycaps = {}, permissive = {};
	std::vector<Common> commons;
	std::vector<Class> classes;
	std::vector<Role> roles;
	std::vector<Type> types;
	std::vector<User> users;
	std::vector<Bool> bools;
	std::vector<Sens> sens;
	std::vector<Cat> cats;
	/* Values each kind declares; by default the highest value given. */
	std::optional<uint32_t> nprim[8];
	std::vector<Rule> rules;
	std::vector<CondNode> conds;
	std::vector<RoleTrans> role_trans;
	std::vector<RoleAllow> role_allow;
	std::vector<FilenameTrans> filename_trans;
	std::vector<Ocon> ocons;
	std::vector<Genfs> genfs;
	std::vector<RangeTrans> range_trans;
	/* Attribute sets by type value - 1; missing ones are written empty. */
	std::map<uint32_t, Bits> type_attr;

	uint32_t declared(int kind) const;
};

/* The image and where each section starts: "header", "policycaps",
 * "permissive", "symtab0".."symtab7", "avtab", "cond", "role_trans",
 * "role_allow", "filename_trans", "ocon0".."ocon8", "genfs", "range_trans",
 * "type_attr". */
struct Image {
	Bytes bytes;
	std::map<std::string, size_t> at;

	size_t offset(const std::string &mark) const { return at.at(mark); }
	void put32(size_t off, uint32_t v);
	void put16(size_t off, uint16_t v);
	void truncate(size_t len) { bytes.data().resize(len); }
};

Image write(const Policy &p);

} // namespace te
