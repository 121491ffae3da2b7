// Labels as text and as DFA input: the parser of "//&"-joined profile
// names, the printers that render a label as seen from a namespace, and
// the matchers that feed a peer label to a profile's policy or file rules.
//
// A component is printed without its namespace when it lies in the view,
// with ":ns:" when its namespace differs from the last one printed, and
// bare after a component of the same namespace; the parser reads the
// same form back, carrying a namespace prefix over to the components that
// follow it.
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include <stdarg.h>

#include "include/file.h"
#include "include/label.h"
#include "include/match.h"
#include "include/perms.h"
#include "include/policy.h"

extern "C" const char *const aa_profile_mode_names[] = {"enforce", "complain", "kill", "unconfined", "user"};

/* The start of the next "//&" separator in [str, end), or none. */
static const char *next_split(const char *str, const char *end)
{
	const char *pos;
	struct aa_dfa *dfa = aa_dfa_stacksplit();
	aa_state_t state = aa_dfa_matchn_until(dfa, DFA_START, str, int(end - str), &pos);
	if (state && ACCEPT_TABLE(dfa)[state])
		return pos - 3;
	return nullptr;
}

/* A component beginning with ':' names its namespace from the base label;
 * any other from the current base, which follows the namespace of the
 * last component that left it. */
static struct aa_profile *resolve_component(struct aa_label *base, struct aa_label **currbase, const char *str,
					    size_t n)
{
	const char *p = skipn_spaces(str, n);
	bool qualified = p && *p == ':';
	struct aa_profile *profile = aa_fqlookupn_profile(qualified ? base : *currbase, str, n);
	if (profile && profile->ns != labels_ns(*currbase))
		*currbase = &profile->label;
	return profile;
}

extern "C" struct aa_label *aa_label_strn_parse(struct aa_label *base, const char *str, size_t n, gfp_t gfp,
						bool create, bool force_stack)
{
	const char *end = str + n;
	str = skipn_spaces(str, n);
	if (!str || str == end || !*str)
		return static_cast<struct aa_label *>(ERR_PTR(-EINVAL));
	if (aa_g_debug && *str == '_' && base != &root_ns->unconfined->label)
		return static_cast<struct aa_label *>(ERR_PTR(-EINVAL));

	int count = 1;
	for (const char *split = next_split(str, end); split; split = next_split(split + 3, end))
		count++;
	bool stack = false;
	if (*str == '&' || force_stack) {
		count += base->size;
		if (*str == '&')
			str++;
		stack = true;
	}

	/* Stacks of up to eight profiles are parsed without allocating. */
	struct aa_profile *small[9] = {};
	struct aa_profile **vec = small;
	if (count > 8) {
		vec = static_cast<struct aa_profile **>(kcalloc(size_t(count) + 1, sizeof(*vec), gfp));
		if (!vec)
			return static_cast<struct aa_label *>(ERR_PTR(-ENOMEM));
	}

	struct aa_label *label = nullptr;
	struct aa_label *currbase = base;
	int held = 0;
	if (stack)
		for (int i = 0; i < base->size; i++)
			vec[held++] = aa_get_profile(base->vec[i]);
	for (const char *comp = str;;) {
		const char *split = next_split(comp, end);
		const char *cend = split ? split : end;
		struct aa_profile *profile = resolve_component(base, &currbase, comp, size_t(cend - comp));
		if (!profile) {
			label = static_cast<struct aa_label *>(ERR_PTR(-ENOENT));
			goto out;
		}
		vec[held++] = profile;
		if (!split)
			break;
		comp = split + 3;
	}

	if (held == 1) {
		/* The lookup's reference becomes the caller's. */
		label = &vec[0]->label;
		vec[0] = nullptr;
		held = 0;
		goto out;
	}
	held -= aa_vec_unique(vec, held, VEC_TERMINATE);
	if (held == 1)
		label = aa_get_label(&vec[0]->label);
	else if (create)
		label = aa_vec_find_or_create_label(vec, held, gfp);
	else
		label = aa_vec_find_label(vec, held);
	if (!label)
		label = static_cast<struct aa_label *>(ERR_PTR(-ENOENT));
out:
	for (int i = 0; i < held; i++)
		aa_put_profile(vec[i]);
	if (vec != small)
		kfree(vec);
	return label;
}

extern "C" struct aa_label *aa_label_parse(struct aa_label *base, const char *str, gfp_t gfp, bool create,
					   bool force_stack)
{
	return aa_label_strn_parse(base, str, strlen(str), gfp, create, force_stack);
}

/* snprintf into a moving window that reports the full length. */
struct label_printer {
	char *str;
	size_t size;
	int total;

	__printf(2, 3) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		int len = vsnprintf(str, size, fmt, args);
		va_end(args);
		if (len < 0)
			return;
		total += len;
		if (size_t(len) < size) {
			str += len;
			size -= size_t(len);
		} else {
			str = nullptr;
			size = 0;
		}
	}
};

static bool visible(struct aa_ns *view, struct aa_profile *p, int flags)
{
	return aa_ns_visible(view, p->ns, flags & LABEL_PRINT_SUBNS);
}

/* Whether some profile seen from view confines anything. */
static bool visible_confined(struct aa_ns *view, struct aa_label *label, int flags)
{
	struct label_it it;
	struct aa_profile *p;
	label_for_each(it, label, p)
	{
		if (visible(view, p, flags) && !profile_unconfined(p))
			return true;
	}
	return false;
}

extern "C" const char *label_modename(struct aa_ns *ns, struct aa_label *label, int flags)
{
	const char *mode = nullptr;
	int count = 0;
	struct label_it it;
	struct aa_profile *p;
	label_for_each(it, label, p)
	{
		if (!visible(ns, p, flags))
			continue;
		count++;
		if (profile_unconfined(p))
			continue;
		const char *m = aa_profile_mode_names[p->mode];
		if (!mode)
			mode = m;
		else if (mode != m)
			return "mixed";
	}
	if (!count)
		return "-";
	return mode ? mode : "unconfined";
}

extern "C" int aa_label_snxprint(char *str, size_t size, struct aa_ns *ns, struct aa_label *label, int flags)
{
	label_printer out = {str, str ? size : 0, 0};
	if (aa_g_debug && (flags & LABEL_PRINT_FROM_ROOT)) {
		ns = root_ns;
		out.add("_");
	} else if (!ns) {
		ns = labels_ns(label);
	}

	struct aa_ns *prev_ns = nullptr;
	int count = 0;
	struct label_it it;
	struct aa_profile *p;
	label_for_each(it, label, p)
	{
		if (!visible(ns, p, flags))
			continue;
		if (count++)
			out.add("//&");
		if (p->ns == ns || p->ns == prev_ns) {
			out.add("%s", p->base.hname);
			continue;
		}
		const char *ns_name = aa_ns_name(ns, p->ns, true);
		if (ns_name == aa_hidden_ns_name)
			out.add("%s", ns_name);
		else
			out.add(":%s:%s", ns_name, p->base.hname);
		prev_ns = p->ns;
	}
	if (count && (flags & LABEL_PRINT_MODE) && visible_confined(ns, label, flags))
		out.add(" (%s)", label_modename(ns, label, flags));
	if (!count)
		out.add("%s", (flags & LABEL_PRINT_HIDE_UNCONFINED) ? "unconfined" : aa_hidden_ns_name);
	return out.total;
}

extern "C" int aa_label_asxprint(char **strp, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp)
{
	int size = aa_label_snxprint(nullptr, 0, ns, label, flags);
	if (size < 0)
		return size;
	*strp = static_cast<char *>(kmalloc(size_t(size) + 1, gfp));
	if (!*strp)
		return -ENOMEM;
	return aa_label_snxprint(*strp, size_t(size) + 1, ns, label, flags);
}

extern "C" int aa_label_acntsxprint(char **strp, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp)
{
	int size = aa_label_snxprint(nullptr, 0, ns, label, flags);
	if (size < 0)
		return size;
	*strp = aa_str_alloc(size + 1, gfp);
	if (!*strp)
		return -ENOMEM;
	return aa_label_snxprint(*strp, size_t(size) + 1, ns, label, flags);
}

/* The cached name serves when the view is the label's own namespace and
 * nothing but the mode is asked for. */
static bool use_cached_name(struct aa_ns *ns, struct aa_label *label, int flags)
{
	return label->hname && (!ns || labels_ns(label) == ns) && !(flags & ~LABEL_PRINT_MODE);
}

extern "C" void aa_label_xaudit(struct audit_buffer *ab, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp)
{
	if (use_cached_name(ns, label, flags) &&
	    !((flags & LABEL_PRINT_MODE) && visible_confined(labels_ns(label), label, flags))) {
		audit_log_untrustedstring(ab, label->hname);
		return;
	}
	char *name;
	if (aa_label_asxprint(&name, ns, label, flags, gfp) < 0) {
		pr_debug("Avermor: label print error\n");
		return;
	}
	/* Quoted, or in hexadecimal when it holds control characters. */
	audit_log_untrustedstring(ab, name);
	kfree(name);
}

extern "C" void aa_label_seq_xprint(struct seq_file *f, struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp)
{
	if (use_cached_name(ns, label, flags)) {
		if (flags & LABEL_PRINT_MODE)
			seq_printf(f, "%s (%s)", label->hname, label_modename(labels_ns(label), label, flags));
		else
			seq_puts(f, label->hname);
		return;
	}
	char *name;
	if (aa_label_asxprint(&name, ns, label, flags, gfp) < 0) {
		pr_debug("Avermor: label print error\n");
		return;
	}
	seq_puts(f, name);
	kfree(name);
}

extern "C" void aa_label_xprintk(struct aa_ns *ns, struct aa_label *label, int flags, gfp_t gfp)
{
	if (use_cached_name(ns, label, flags)) {
		if (flags & LABEL_PRINT_MODE)
			pr_info("%s (%s)", label->hname, label_modename(labels_ns(label), label, flags));
		else
			pr_info("%s", label->hname);
		return;
	}
	char *name;
	if (aa_label_asxprint(&name, ns, label, flags, gfp) < 0) {
		pr_debug("Avermor: label print error\n");
		return;
	}
	pr_info("%s", name);
	kfree(name);
}

extern "C" void aa_label_audit(struct audit_buffer *ab, struct aa_label *label, gfp_t gfp)
{
	struct aa_ns *ns = aa_get_current_ns();
	aa_label_xaudit(ab, ns, label, LABEL_PRINT_SUBNS, gfp);
	aa_put_ns(ns);
}

extern "C" void aa_label_seq_print(struct seq_file *f, struct aa_label *label, gfp_t gfp)
{
	struct aa_ns *ns = aa_get_current_ns();
	aa_label_seq_xprint(f, ns, label, LABEL_PRINT_SUBNS, gfp);
	aa_put_ns(ns);
}

extern "C" void aa_label_printk(struct aa_label *label, gfp_t gfp)
{
	struct aa_ns *ns = aa_get_current_ns();
	aa_label_xprintk(ns, label, LABEL_PRINT_SUBNS, gfp);
	aa_put_ns(ns);
}

/* A peer profile as the matching profile's rules name it: its
 * hierarchical name, with ":ns:" before it when it lies in another
 * namespace. */
static aa_state_t match_component(struct aa_profile *profile, struct aa_profile *tp, struct aa_dfa *dfa,
				  aa_state_t state)
{
	if (tp->ns != profile->ns) {
		state = aa_dfa_match_len(dfa, state, ":", 1);
		state = aa_dfa_match(dfa, state, aa_ns_name(profile->ns, tp->ns, true));
		state = aa_dfa_match_len(dfa, state, ":", 1);
	}
	return aa_dfa_match(dfa, state, tp->base.hname);
}

extern "C" void aa_label_match(struct aa_profile *profile, struct aa_ruleset *rules, struct aa_label *label,
			       aa_state_t state, bool subns, u32 request, struct aa_perms *perms)
{
	struct aa_policydb *pdb = rules->policy;
	struct label_it it;
	struct aa_profile *tp;
	aa_state_t s = state;
	int count = 0;

	/* The whole stack as one text first. */
	label_for_each(it, label, tp)
	{
		if (!aa_ns_visible(profile->ns, tp->ns, subns))
			continue;
		if (count++)
			s = aa_dfa_match(pdb->dfa, s, "//&");
		s = match_component(profile, tp, pdb->dfa, s);
		if (!s)
			break;
	}
	if (!count) {
		*perms = allperms;
		return;
	}
	*perms = s ? *aa_lookup_perms(pdb, s) : nullperms;
	if ((perms->allow & request) == request)
		return;

	/* Then each profile alone, the answers accumulated. */
	*perms = allperms;
	label_for_each(it, label, tp)
	{
		if (!aa_ns_visible(profile->ns, tp->ns, subns))
			continue;
		s = match_component(profile, tp, pdb->dfa, state);
		if (!s) {
			*perms = nullperms;
			return;
		}
		aa_perms_accum(perms, aa_lookup_perms(pdb, s));
	}
}

static struct aa_perms file_state_perms(struct aa_profile *profile, struct aa_policydb *file, aa_state_t state)
{
	struct path_cond cond = {};
	struct aa_perms tmp = aa_lookup_fperms(file, state, &cond);
	aa_apply_modes_to_perms(profile, &tmp);
	return tmp;
}

extern "C" int label_match(struct aa_profile *profile, struct aa_label *label, bool stack, aa_state_t state,
			   u32 request, struct aa_perms *perms)
{
	struct aa_policydb *file = aa_first_ruleset(profile)->file;
	struct label_it it;
	struct aa_profile *tp;
	aa_state_t s = state;
	int count = 0;

	*perms = nullperms;
	label_for_each(it, label, tp)
	{
		if (!aa_ns_visible(profile->ns, tp->ns, true))
			continue;
		if (count++)
			s = aa_dfa_match(file->dfa, s, "//&");
		else if (stack)
			s = aa_dfa_match(file->dfa, s, "&");
		s = match_component(profile, tp, file->dfa, s);
		if (!s)
			break;
	}
	/* A target the profile cannot see is never granted. */
	if (!count)
		return -EACCES;
	if (s) {
		*perms = file_state_perms(profile, file, s);
		if ((perms->allow & request) == request)
			return 0;
	}

	*perms = allperms;
	label_for_each(it, label, tp)
	{
		if (!aa_ns_visible(profile->ns, tp->ns, true))
			continue;
		s = stack ? aa_dfa_match(file->dfa, state, "&") : state;
		s = match_component(profile, tp, file->dfa, s);
		if (!s) {
			*perms = nullperms;
			return -EACCES;
		}
		struct aa_perms tmp = file_state_perms(profile, file, s);
		aa_perms_accum(perms, &tmp);
	}
	return (perms->allow & request) == request ? 0 : -EACCES;
}
