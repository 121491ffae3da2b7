#include <algorithm>
#include <tuple>

#include "te_image.h"

namespace te {

namespace {

void sym_compat(uint32_t version, uint32_t *sym, uint32_t *ocon)
{
	*sym = version >= 19 ? 8 : version >= 16 ? 6 : 5;
	*ocon = version >= 31 ? 9 : version >= 17 ? 7 : 6;
}

class Writer {
public:
	Writer(const Policy &p, Image &img) : p_(p), img_(img), b_(img.bytes) {}
	void run();

private:
	void mark(const std::string &m) { img_.at[m] = b_.size(); }
	void level(const Level &l) { b_.u32(l.sens).ebitmap(l.cats); }
	void range(const Range &r);
	void context(const Context &c);
	void perms(const std::vector<Perm> &ps);
	void constraints(const std::vector<Constraint> &cs);
	void rule(const Rule &r);
	void symbols(int kind);
	void ocon(const Ocon &o);

	const Policy &p_;
	Image &img_;
	Bytes &b_;
};

void Writer::range(const Range &r)
{
	bool eq = r.low.sens == r.high.sens && r.low.cats == r.high.cats;
	if (eq) {
		b_.u32(1).u32(r.low.sens).ebitmap(r.low.cats);
	} else {
		b_.u32(2).u32(r.low.sens).u32(r.high.sens).ebitmap(r.low.cats).ebitmap(r.high.cats);
	}
}

void Writer::context(const Context &c)
{
	b_.u32(c.user).u32(c.role).u32(c.type);
	if (p_.version >= 19)
		range(c.range);
}

void Writer::perms(const std::vector<Perm> &ps)
{
	for (const Perm &pm : ps)
		b_.u32((uint32_t)pm.name.size()).u32(pm.value).raw(pm.name);
}

void Writer::constraints(const std::vector<Constraint> &cs)
{
	for (const Constraint &c : cs) {
		b_.u32(c.perms).u32((uint32_t)c.exprs.size());
		for (const ConstraintExpr &e : c.exprs) {
			b_.u32(e.type).u32(e.attr).u32(e.op);
			if (e.type == 5) {
				b_.ebitmap(e.names);
				if (p_.version >= 29)
					b_.ebitmap(e.types).ebitmap(e.negset).u32(e.flags);
			}
		}
	}
}

void Writer::rule(const Rule &r)
{
	if (p_.version < 20) {
		uint32_t mask = (r.specified & 0x7fff) | ((r.specified & 0x8000) ? 0x80000000u : 0);
		b_.u32(5).u32(r.source).u32(r.target).u32(r.tclass).u32(mask).u32(r.data);
		return;
	}
	b_.u16(r.source).u16(r.target).u16(r.tclass).u16(r.specified);
	if (r.specified & 0x0700) {
		b_.u8(r.xspecified).u8(r.driver);
		for (uint32_t w : r.xperms)
			b_.u32(w);
	} else {
		b_.u32(r.data);
	}
}

void Writer::symbols(int kind)
{
	const uint32_t v = p_.version;
	mark("symtab" + std::to_string(kind));
	switch (kind) {
	case 0:
		b_.u32(p_.declared(0)).u32((uint32_t)p_.commons.size());
		for (const Common &c : p_.commons) {
			b_.u32((uint32_t)c.name.size()).u32(c.value).u32(c.nprim).u32((uint32_t)c.perms.size());
			b_.raw(c.name);
			perms(c.perms);
		}
		break;
	case 1:
		b_.u32(p_.declared(1)).u32((uint32_t)p_.classes.size());
		for (const Class &c : p_.classes) {
			b_.u32((uint32_t)c.name.size()).u32((uint32_t)c.common.size()).u32(c.value).u32(c.nprim);
			b_.u32((uint32_t)c.perms.size()).u32((uint32_t)c.constraints.size());
			b_.raw(c.name).raw(c.common);
			perms(c.perms);
			constraints(c.constraints);
			if (v >= 19) {
				b_.u32((uint32_t)c.validatetrans.size());
				constraints(c.validatetrans);
			}
			if (v >= 27)
				b_.u32(c.default_user).u32(c.default_role).u32(c.default_range);
			if (v >= 28)
				b_.u32(c.default_type);
		}
		break;
	case 2:
		b_.u32(p_.declared(2)).u32((uint32_t)p_.roles.size());
		for (const Role &r : p_.roles) {
			b_.u32((uint32_t)r.name.size()).u32(r.value);
			if (v >= 24)
				b_.u32(r.bounds);
			b_.raw(r.name).ebitmap(r.dominates).ebitmap(r.types);
		}
		break;
	case 3:
		b_.u32(p_.declared(3)).u32((uint32_t)p_.types.size());
		for (const Type &t : p_.types) {
			b_.u32((uint32_t)t.name.size()).u32(t.value);
			if (v >= 24)
				b_.u32((t.primary ? 1 : 0) | (t.attribute ? 2 : 0)).u32(t.bounds);
			else
				b_.u32(t.primary ? 1 : 0);
			b_.raw(t.name);
		}
		break;
	case 4:
		b_.u32(p_.declared(4)).u32((uint32_t)p_.users.size());
		for (const User &u : p_.users) {
			b_.u32((uint32_t)u.name.size()).u32(u.value);
			if (v >= 24)
				b_.u32(u.bounds);
			b_.raw(u.name).ebitmap(u.roles);
			if (v >= 19) {
				range(u.range);
				level(u.dflt);
			}
		}
		break;
	case 5:
		b_.u32(p_.declared(5)).u32((uint32_t)p_.bools.size());
		for (const Bool &bo : p_.bools)
			b_.u32(bo.value).u32(bo.state).name(bo.name);
		break;
	case 6:
		b_.u32(p_.declared(6)).u32((uint32_t)p_.sens.size());
		for (const Sens &s : p_.sens) {
			b_.u32((uint32_t)s.name.size()).u32(s.isalias).raw(s.name);
			level(s.level);
		}
		break;
	case 7:
		b_.u32(p_.declared(7)).u32((uint32_t)p_.cats.size());
		for (const Cat &c : p_.cats)
			b_.u32((uint32_t)c.name.size()).u32(c.value).u32(c.isalias).raw(c.name);
		break;
	}
}

void Writer::ocon(const Ocon &o)
{
	switch (o.kind) {
	case 0:
		b_.u32(o.a);
		context(o.ctx[0]);
		break;
	case 1:
	case 3:
		b_.name(o.name);
		context(o.ctx[0]);
		context(o.ctx[1]);
		break;
	case 2:
		b_.u32(o.a).u32(o.b).u32(o.c);
		context(o.ctx[0]);
		break;
	case 4:
		b_.u32(o.words[0]).u32(o.words[1]);
		context(o.ctx[0]);
		break;
	case 5:
		b_.u32(o.a).name(o.name);
		context(o.ctx[0]);
		break;
	case 6:
		for (uint32_t w : o.words)
			b_.u32(w);
		context(o.ctx[0]);
		break;
	case 7:
		for (int i = 7; i >= 0; i--)
			b_.u8((uint8_t)(o.prefix >> (8 * i)));
		b_.u32(o.a).u32(o.b);
		context(o.ctx[0]);
		break;
	case 8:
		b_.u32((uint32_t)o.name.size()).u32(o.a).raw(o.name);
		context(o.ctx[0]);
		break;
	}
}

void Writer::run()
{
	const uint32_t v = p_.version;
	uint32_t sym, ocons;
	sym_compat(v, &sym, &ocons);
	sym = p_.sym_count.value_or(sym);
	ocons = p_.ocon_count.value_or(ocons);

	mark("header");
	b_.u32(0xf97cff8c).u32(8).raw("SE Korvu").u32(v).u32(p_.config).u32(sym).u32(ocons);
	mark("policycaps");
	if (v >= 22)
		b_.ebitmap(p_.policycaps);
	mark("permissive");
	if (v >= 23)
		b_.ebitmap(p_.permissive);
	for (uint32_t k = 0; k < std::min<uint32_t>(sym, 8); k++)
		symbols((int)k);

	mark("avtab");
	b_.u32((uint32_t)p_.rules.size());
	for (const Rule &r : p_.rules)
		rule(r);

	mark("cond");
	if (v >= 16) {
		b_.u32((uint32_t)p_.conds.size());
		for (const CondNode &c : p_.conds) {
			b_.u32(c.cur_state).u32((uint32_t)c.expr.size());
			for (auto [type, boolean] : c.expr)
				b_.u32(type).u32(boolean);
			for (const auto *list : {&c.true_list, &c.false_list}) {
				b_.u32((uint32_t)list->size());
				for (const Rule &r : *list)
					rule(r);
			}
		}
	}

	mark("role_trans");
	b_.u32((uint32_t)p_.role_trans.size());
	for (const RoleTrans &rt : p_.role_trans) {
		b_.u32(rt.role).u32(rt.type).u32(rt.new_role);
		if (v >= 26)
			b_.u32(rt.tclass);
	}
	mark("role_allow");
	b_.u32((uint32_t)p_.role_allow.size());
	for (const RoleAllow &ra : p_.role_allow)
		b_.u32(ra.role).u32(ra.new_role);

	mark("filename_trans");
	if (v >= 25 && v < 33) {
		b_.u32((uint32_t)p_.filename_trans.size());
		for (const FilenameTrans &f : p_.filename_trans)
			b_.name(f.name).u32(f.stype).u32(f.ttype).u32(f.tclass).u32(f.otype);
	} else if (v >= 33) {
		/* Keys in order of first use; per key, new types in order of
		 * first use, each with its source types. */
		std::vector<std::tuple<uint32_t, uint32_t, std::string>> keys;
		std::map<std::tuple<uint32_t, uint32_t, std::string>, std::vector<std::pair<uint32_t, Bits>>> datums;
		for (const FilenameTrans &f : p_.filename_trans) {
			auto key = std::make_tuple(f.ttype, f.tclass, f.name);
			if (!datums.count(key))
				keys.push_back(key);
			auto &ds = datums[key];
			auto it = std::find_if(ds.begin(), ds.end(), [&](auto &d) { return d.first == f.otype; });
			if (it == ds.end()) {
				ds.push_back({f.otype, {}});
				it = ds.end() - 1;
			}
			it->second.push_back(f.stype - 1);
		}
		b_.u32((uint32_t)keys.size());
		for (auto &key : keys) {
			auto &[ttype, tclass, name] = key;
			b_.name(name).u32(ttype).u32(tclass).u32((uint32_t)datums[key].size());
			for (auto &[otype, stypes] : datums[key])
				b_.ebitmap(stypes).u32(otype);
		}
	}

	for (uint32_t k = 0; k < ocons; k++) {
		mark("ocon" + std::to_string(k));
		uint32_t n = (uint32_t)std::count_if(p_.ocons.begin(), p_.ocons.end(), [&](auto &o) { return o.kind == k; });
		b_.u32(n);
		for (const Ocon &o : p_.ocons)
			if (o.kind == k)
				ocon(o);
	}

	mark("genfs");
	b_.u32((uint32_t)p_.genfs.size());
	for (const Genfs &g : p_.genfs) {
		b_.name(g.fstype).u32((uint32_t)g.entries.size());
		for (const GenfsEntry &e : g.entries) {
			b_.name(e.path).u32(e.sclass);
			context(e.ctx);
		}
	}

	mark("range_trans");
	if (v >= 19) {
		b_.u32((uint32_t)p_.range_trans.size());
		for (const RangeTrans &rt : p_.range_trans) {
			b_.u32(rt.source).u32(rt.target);
			if (v >= 21)
				b_.u32(rt.tclass);
			range(rt.range);
		}
	}

	mark("type_attr");
	if (v >= 20) {
		for (uint32_t t = 0; t < p_.declared(3); t++) {
			auto it = p_.type_attr.find(t);
			b_.ebitmap(it == p_.type_attr.end() ? Bits{} : it->second);
		}
	}
	mark("end");
}

} // namespace

uint32_t Policy::declared(int kind) const
{
	if (nprim[kind])
		return *nprim[kind];
	uint32_t n = 0;
	auto top = [&](uint32_t v) { n = (std::max)(n, v); };
	switch (kind) {
	case 0:
		for (auto &c : commons)
			top(c.value);
		break;
	case 1:
		for (auto &c : classes)
			top(c.value);
		break;
	case 2:
		top(1); /* the built-in object role */
		for (auto &r : roles)
			top(r.value);
		break;
	case 3:
		for (auto &t : types)
			top(t.value);
		break;
	case 4:
		for (auto &u : users)
			top(u.value);
		break;
	case 5:
		for (auto &b : bools)
			top(b.value);
		break;
	case 6:
		for (auto &s : sens)
			top(s.level.sens);
		break;
	case 7:
		for (auto &c : cats)
			top(c.value);
		break;
	}
	return n;
}

void Image::put32(size_t off, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		bytes.data().at(off + i) = (uint8_t)(v >> (8 * i));
}

void Image::put16(size_t off, uint16_t v)
{
	bytes.data().at(off) = (uint8_t)v;
	bytes.data().at(off + 1) = (uint8_t)(v >> 8);
}

Image write(const Policy &p)
{
	Image img;
	Writer(p, img).run();
	return img;
}

} // namespace te

Bytes &Bytes::ebitmap(const std::vector<uint32_t> &bits)
{
	std::map<uint32_t, uint64_t> words;
	uint32_t last = 0;
	for (uint32_t b : bits) {
		words[b - b % 64] |= 1ULL << (b % 64);
		if (b - b % 64 + 64 > last)
			last = b - b % 64 + 64;
	}
	u32(64).u32(last).u32((uint32_t)words.size());
	for (auto [start, map] : words)
		u32(start).u64(map);
	return *this;
}

