// te-policy's dump: a policy database the kernel's loader read, printed as
// the text the compiler takes.
#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "../../security/sekorvu/include/classmap.h"
#include "../../security/sekorvu/ss/policydb.h"
#include "te_policy.h"

namespace te {

namespace {

using Names = std::map<uint32_t, std::string>;

// Callback for hashtab_map(), with the map to fill in args. The result is keyed by value, so
// walking it gives the symbols in value order, whatever the order of the hash table.
template <typename Datum> int collect(void *key, void *datum, void *args)
{
	(*static_cast<Names *>(args))[static_cast<Datum *>(datum)->value] = static_cast<const char *>(key);
	return 0;
}

// Datum must be the type the table really stores, as collect() casts its void pointers without a
// check.
template <typename Datum> Names names_of(struct hashtab *h)
{
	Names n;
	hashtab_map(h, collect<Datum>, &n);
	return n;
}

// Positions count from 0. In type, role and category sets position b stands for value b + 1, and
// the callers add the one.
std::vector<uint32_t> bits(const struct ebitmap *e)
{
	std::vector<uint32_t> out;
	struct ebitmap_node *n;
	unsigned int bit;
	ebitmap_for_each_positive_bit(e, n, bit)
		out.push_back(bit);
	return out;
}

// Prints the policy in the order the compiler reads it: 'mls;' first, then declarations, rules,
// conditions and contexts. The compiler numbers symbols by their place in the text, so
// declarations are printed by ascending value. run() walks the tables and the other methods turn
// one level, context, mask, rule or expression into text. The policydb is borrowed and not
// changed.
class Dumper {
public:
	explicit Dumper(struct policydb *p) : p_(p) {}
	std::string run();

private:
	// Values start at 1 and the array at 0, so a value of 0 would read in front of the array.
	const char *name(int sym, uint32_t value) const { return p_->sym_val_to_name[sym][value - 1]; }
	// Takes values, not bit positions. A single value is printed bare and other counts in braces,
	// the two forms that Compiler::set() reads.
	std::string set(int sym, const std::vector<uint32_t> &values) const
	{
		if (values.size() == 1)
			return name(sym, values[0]);
		std::string s = "{";
		for (uint32_t v : values)
			s += std::string(" ") + name(sym, v);
		return s + " }";
	}
	std::string level(const struct mls_level *l) const;
	std::string context(const struct context *c) const;
	std::string perms(uint16_t tclass, uint32_t mask) const;
	std::string rule(const struct avtab_node *n) const;
	std::string expression(const struct cond_expr *e) const;

	struct policydb *p_;
};

std::string Dumper::level(const struct mls_level *l) const
{
	std::string s = name(SYM_LEVELS, l->sens);
	std::vector<uint32_t> cats = bits(&l->cat);
	for (size_t i = 0; i < cats.size();) {
		// Extends j to the end of a run of adjacent categories. If bits 0, 1, 2, 5 and 6 are named
		// c0, c1, c2, c5 and c6, they print as :c0.c2,c5,c6, since a run of two is written with a
		// comma and a longer one with a dot.
		size_t j = i;
		while (j + 1 < cats.size() && cats[j + 1] == cats[j] + 1)
			j++;
		s += i ? "," : ":";
		s += name(SYM_CATS, cats[i] + 1);
		if (j > i)
			s += std::string(j > i + 1 ? "." : ",") + name(SYM_CATS, cats[j] + 1);
		i = j + 1;
	}
	return s;
}

std::string Dumper::context(const struct context *c) const
{
	std::string s = std::string(name(SYM_USERS, c->user)) + ":" + name(SYM_ROLES, c->role) + ":" +
			name(SYM_TYPES, c->type);
	if (p_->mls_enabled) {
		s += ":" + level(&c->range.level[0]);
		// Equal ends are printed once; the compiler takes a lone level for both.
		if (!mls_level_eq(&c->range.level[0], &c->range.level[1]))
			s += "-" + level(&c->range.level[1]);
	}
	return s;
}

std::string Dumper::perms(uint16_t tclass, uint32_t mask) const
{
	struct class_datum *cls = p_->class_val_to_struct[tclass - 1];
	Names all = names_of<struct perm_datum>(&cls->permissions.table);
	// The class's own table lacks the inherited permissions, so the common's are added. Their
	// values do not collide, as own permissions are numbered after the common's.
	if (cls->comdatum)
		for (auto &[v, n] : names_of<struct perm_datum>(&cls->comdatum->permissions.table))
			all[v] = n;
	std::vector<std::string> picked;
	// Mask bits for which no permission exists print nothing.
	for (auto &[v, n] : all)
		if (mask & (1U << (v - 1)))
			picked.push_back(n);
	if (picked.size() == 1)
		return picked[0];
	std::string s = "{";
	for (auto &n : picked)
		s += " " + n;
	return s + " }";
}

std::string Dumper::rule(const struct avtab_node *n) const
{
	const struct avtab_key &k = n->key;
	std::string head = std::string(name(SYM_TYPES, k.source_type)) + " " + name(SYM_TYPES, k.target_type) + ":" +
			   name(SYM_CLASSES, k.target_class) + " ";
	// The enabled bit holds the current state of a conditional rule. It is masked off so that the
	// kind matches in either state.
	switch (k.specified & ~AVTAB_ENABLED) {
	case AVTAB_ALLOWED:
		return "allow " + head + perms(k.target_class, n->datum.u.data) + ";";
	case AVTAB_AUDITALLOW:
		return "auditallow " + head + perms(k.target_class, n->datum.u.data) + ";";
	case AVTAB_AUDITDENY:
		// Stored as a complement, so it is turned back before printing: 0xfffffffc becomes 0x3,
		// the permissions with values 1 and 2.
		return "dontaudit " + head + perms(k.target_class, ~n->datum.u.data) + ";";
	case AVTAB_TRANSITION:
		// Here the datum is the value of the resulting type, not a mask.
		return "type_transition " + head + name(SYM_TYPES, n->datum.u.data) + ";";
	default:
		/* Member, change and ioctl rules have no text yet. */
		return "# rule of kind " + std::to_string(k.specified & ~AVTAB_ENABLED) + " for " + head;
	}
}

// Rebuilds infix text from postfix nodes on a stack of strings. Each binary operation gets its own
// parentheses, because the compiler gives the binary operators no precedence among themselves: a,
// b, &&, c, || becomes ((a && b) || c).
std::string Dumper::expression(const struct cond_expr *e) const
{
	// Indexed by expr_type. The first two places are fillers; a boolean operand is handled before
	// the table is used.
	static const char *const ops[] = {"", "", "!", "||", "&&", "^", "==", "!="};
	std::vector<std::string> stack;
	for (u32 i = 0; i < e->len; i++) {
		const struct cond_expr_node &n = e->nodes[i];
		if (n.expr_type == COND_BOOL) {
			stack.push_back(name(SYM_BOOLS, n.boolean));
		} else if (n.expr_type == COND_NOT) {
			stack.back() = "!" + stack.back();
		} else {
			std::string r = stack.back();
			stack.pop_back();
			stack.back() = "(" + stack.back() + " " + ops[n.expr_type] + " " + r + ")";
		}
	}
	// A leading '(' can only come from a binary operation around the whole text, since a negation
	// starts with '!' and a boolean with its name. Cutting both ends therefore leaves the inner
	// pairs balanced.
	std::string s = stack.back();
	/* The if statement's own parentheses hold the outermost pair. */
	if (s.front() == '(' && s.back() == ')')
		s = s.substr(1, s.size() - 2);
	return s;
}

std::string Dumper::run()
{
	std::ostringstream o;
	// Has to be the first statement, as the compiler accepts it nowhere else.
	if (p_->mls_enabled)
		o << "mls;\n";
	if (p_->allow_unknown)
		o << "handle_unknown allow;\n";
	else if (p_->reject_unknown)
		o << "handle_unknown reject;\n";
	// Capabilities beyond the kernel's table have no name to print and are left out.
	for (uint32_t cap : bits(&p_->policycaps))
		if (cap < __POLICYDB_CAP_MAX)
			o << "policycap " << sekorvu_policycap_names[cap] << ";\n";

	std::map<std::string, struct common_datum *> commons;
	// Commons go before the classes, because the compiler looks up an inherited common as soon as
	// it reads the name.
	for (auto &[v, n] : names_of<struct common_datum>(&p_->p_commons.table)) {
		auto *c = static_cast<struct common_datum *>(symtab_search(&p_->p_commons, n.c_str()));
		o << "common " << n << " {";
		for (auto &[pv, pn] : names_of<struct perm_datum>(&c->permissions.table))
			o << " " << pn;
		o << " }\n";
	}
	for (uint32_t v = 1; v <= p_->p_classes.nprim; v++) {
		struct class_datum *c = p_->class_val_to_struct[v - 1];
		o << "class " << name(SYM_CLASSES, v);
		if (c->comkey)
			o << " inherits " << c->comkey;
		o << " {";
		// Only the class's own permissions, in value order; the compiler numbers them on from
		// those of the common.
		for (auto &[pv, pn] : names_of<struct perm_datum>(&c->permissions.table))
			o << " " << pn;
		o << " }\n";
	}
	for (uint32_t v = 1; v <= p_->p_levels.nprim; v++)
		o << "sensitivity " << name(SYM_LEVELS, v) << ";\n";
	for (uint32_t v = 1; v <= p_->p_cats.nprim; v++)
		o << "category " << name(SYM_CATS, v) << ";\n";
	for (uint32_t v = 1; v <= p_->p_types.nprim; v++) {
		struct type_datum *t = p_->type_val_to_struct[v - 1];
		o << (t->attribute ? "attribute " : "type ") << name(SYM_TYPES, v);
		// The set also holds the type's own bit, which is not an attribute and is skipped.
		if (!t->attribute)
			for (uint32_t a : bits(&p_->type_attr_map_array[v - 1]))
				if (a + 1 != v)
					o << ", " << name(SYM_TYPES, a + 1);
		o << ";\n";
	}
	for (uint32_t v = 1; v <= p_->p_bools.nprim; v++)
		o << "bool " << name(SYM_BOOLS, v) << (p_->bool_val_to_struct[v - 1]->state ? " true" : " false") << ";\n";
	for (uint32_t v = 1; v <= p_->p_roles.nprim; v++) {
		std::vector<uint32_t> types = bits(&p_->role_val_to_struct[v - 1]->types);
		// The compiler creates this role itself, so a statement is needed only to give it types.
		if (v == OBJECT_R_VAL && types.empty())
			continue;
		// Turns bit positions into the values that set() takes.
		for (auto &t : types)
			t++;
		o << "role " << name(SYM_ROLES, v);
		if (!types.empty())
			o << " types " << set(SYM_TYPES, types);
		o << ";\n";
	}
	for (uint32_t v = 1; v <= p_->p_users.nprim; v++) {
		struct user_datum *u = p_->user_val_to_struct[v - 1];
		std::vector<uint32_t> roles = bits(&u->roles);
		for (auto &r : roles)
			r++;
		o << "user " << name(SYM_USERS, v) << " roles " << set(SYM_ROLES, roles);
		// Level and both ends of the range are printed even when equal, as the compiler requires
		// the range after 'level'.
		if (p_->mls_enabled)
			o << " level " << level(&u->dfltlevel) << " range " << level(&u->range.level[0]) << " - "
			  << level(&u->range.level[1]);
		o << ";\n";
	}

	/* The table keeps no order of its own: rules print sorted. */
	std::vector<std::string> rules;
	// Visits each hash slot and follows its chain of entries.
	for (u32 i = 0; i < p_->te_avtab.nslot; i++)
		for (struct avtab_node *n = p_->te_avtab.htable[i]; n; n = n->next)
			rules.push_back(rule(n));
	// The callback below captures nothing, so that it can be passed as a plain function pointer.
	// This struct brings it the output list and the Dumper through the void argument.
	struct named {
		std::vector<std::string> *out;
		Dumper *d;
	};
	std::vector<std::string> transitions;
	named args{&transitions, this};
	hashtab_map(
		&p_->filename_trans,
		[](void *k, void *d, void *a) {
			auto *key = static_cast<struct filename_trans_key *>(k);
			auto *args = static_cast<named *>(a);
			// A key may lead to several records, each with one result type and a set of sources,
			// and each source gets a line. stypes holds bit positions, hence s + 1; ttype and
			// otype are values already.
			for (auto *datum = static_cast<struct filename_trans_datum *>(d); datum; datum = datum->next)
				for (uint32_t s : bits(&datum->stypes))
					args->out->push_back(std::string("type_transition ") + args->d->name(SYM_TYPES, s + 1) + " " +
							     args->d->name(SYM_TYPES, key->ttype) + ":" +
							     args->d->name(SYM_CLASSES, key->tclass) + " " +
							     args->d->name(SYM_TYPES, datum->otype) + " \"" + key->name + "\";");
			return 0;
		},
		&args);
	std::sort(rules.begin(), rules.end());
	std::sort(transitions.begin(), transitions.end());
	for (auto &r : rules)
		o << r << "\n";
	for (auto &r : transitions)
		o << r << "\n";

	for (u32 i = 0; i < p_->cond_list_len; i++) {
		const struct cond_node &c = p_->cond_list[i];
		o << "if (" << expression(&c.expr) << ") {\n";
		for (const struct cond_av_list *list : {&c.true_list, &c.false_list}) {
			// Without false rules no else is printed. The break leaves the loop at its last list,
			// and the closing brace below still follows.
			if (list == &c.false_list) {
				if (!list->len)
					break;
				o << "} else {\n";
			}
			std::vector<std::string> lines;
			for (u32 j = 0; j < list->len; j++)
				lines.push_back(rule(list->nodes[j]));
			std::sort(lines.begin(), lines.end());
			for (auto &l : lines)
				o << "\t" << l << "\n";
		}
		o << "}\n";
	}

	// Gathered in a map first, so that the lines come out by SID number and not in list order.
	std::map<uint32_t, std::string> sids;
	for (struct ocontext *c = p_->ocontexts[OCON_ISID]; c; c = c->next)
		sids[c->sid[0]] = std::string("sid ") + initial_sid_to_string[c->sid[0]] + " " + context(&c->context[0]) + ";";
	for (auto &[sid, line] : sids)
		o << line << "\n";
	static const char *const behaviours[] = {"", "fs_use_xattr", "fs_use_trans", "fs_use_task"};
	// Sorted by file system name. A behaviour outside 1 to 3 has no keyword in the table above and
	// is left out.
	std::map<std::string, std::string> fs_uses;
	for (struct ocontext *c = p_->ocontexts[OCON_FSUSE]; c; c = c->next)
		if (c->v.behavior >= 1 && c->v.behavior <= 3)
			fs_uses[c->u.name] = std::string(behaviours[c->v.behavior]) + " " + c->u.name + " " +
					     context(&c->context[0]) + ";";
	for (auto &[fs, line] : fs_uses)
		o << line << "\n";
	/* Port and node records in the order the policy keeps them. */
	for (struct ocontext *c = p_->ocontexts[OCON_PORT]; c; c = c->next) {
		u8 proto = c->u.port.protocol;
		o << "portcon " << (proto == 6 ? std::string("tcp") : proto == 17 ? std::string("udp") : std::to_string(proto))
		  << " " << c->u.port.low_port;
		// A range of one port is printed as a single number, from which the compiler sets both
		// ends.
		if (c->u.port.high_port != c->u.port.low_port)
			o << "-" << c->u.port.high_port;
		o << " " << context(&c->context[0]) << ";\n";
	}
	for (struct ocontext *c = p_->ocontexts[OCON_NODE]; c; c = c->next) {
		// Lowest byte first, as dotted_quad() stores it: 0x0100007f prints as 127.0.0.1.
		auto quad = [](u32 v) {
			return std::to_string(v & 0xff) + "." + std::to_string(v >> 8 & 0xff) + "." +
			       std::to_string(v >> 16 & 0xff) + "." + std::to_string(v >> 24);
		};
		o << "nodecon " << quad(c->u.node.addr) << " " << quad(c->u.node.mask) << " " << context(&c->context[0])
		  << ";\n";
	}
	// Paths keep the order of the list; the compiler sorts them by length again.
	for (struct genfs *g = p_->genfs; g; g = g->next)
		for (struct ocontext *c = g->head; c; c = c->next)
			o << "genfscon " << g->fstype << " " << c->u.name << " " << context(&c->context[0]) << ";\n";
	return o.str();
}

} // namespace

// p has to be fully loaded, with its arrays from value to name and to record in place, as the
// Dumper indexes them directly.
std::string dump(struct policydb *p)
{
	return Dumper(p).run();
}

} // namespace te
