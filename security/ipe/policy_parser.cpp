// IPE's policy text: a header line naming the policy and its version, then
// one rule per line, each an operation, properties that must all hold, and
// an action; "DEFAULT" lines give the action when no rule of an operation
// matches. The parse either yields the whole policy or frees every part.
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "ipe.h"

namespace {

/* A table entry ending in "%s" matches any word with that prefix and a
 * non-empty rest; the others match the whole word only. */
struct ipe_token {
	const char *pattern;
};

// Positions follow enum header_opt; parse_header compares the matched index with the word's
// position.
constexpr ipe_token header_tokens[] = {{"policy_name=%s"}, {"policy_version=%s"}};

// The matched index is cast straight to enum ipe_op_type, so the order here must follow the enum.
// The assertion below catches a missing entry but not a swapped one; the action and property
// tables work the same way.
constexpr ipe_token operation_tokens[] = {
	{"op=EXECUTE"}, {"op=FIRMWARE"}, {"op=KMODULE"}, {"op=KEXEC_IMAGE"},
	{"op=KEXEC_INITRAMFS"}, {"op=POLICY"}, {"op=X509_CERT"},
};
static_assert(ARRAY_SIZE(operation_tokens) == __IPE_OP_MAX);

constexpr ipe_token action_tokens[] = {{"action=ALLOW"}, {"action=DENY"}};
static_assert(ARRAY_SIZE(action_tokens) == __IPE_ACTION_MAX);

constexpr ipe_token property_tokens[] = {
	{"boot_verified=FALSE"},      {"boot_verified=TRUE"},      {"dmverity_roothash=%s"},
	{"dmverity_signature=FALSE"}, {"dmverity_signature=TRUE"}, {"fsverity_digest=%s"},
	{"fsverity_signature=FALSE"}, {"fsverity_signature=TRUE"},
};
static_assert(ARRAY_SIZE(property_tokens) == __IPE_PROP_MAX);

/* The index of the token word matches, or n when none does; *arg is the
 * rest of the word for a "%s" token. */
template <size_t N> int match_word(const char *word, const ipe_token (&table)[N], const char **arg)
{
	for (size_t i = 0; i < N; i++) {
		const char *pat = table[i].pattern;
		size_t len = strlen(pat);
		// For "dmverity_roothash=sha256:ab" the pattern has 20 characters, so the first 18 are
		// compared and *arg points at "sha256:ab" inside the word itself, not at a copy.
		if (len > 2 && !strcmp(pat + len - 2, "%s")) {
			if (!strncmp(word, pat, len - 2) && word[len - 2]) {
				if (arg)
					*arg = word + len - 2;
				return (int)i;
			}
		} else if (!strcmp(word, pat)) {
			return (int)i;
		}
	}
	return (int)N;
}

/* The words of a line, split at spaces and tabs, empty words skipped.
 * The line is cut in place; the array is the caller's to free. */
char **split_words(char *line, size_t *count)
{
	// The first pass only counts, to size the array: " op=EXECUTE  action=DENY" gives 2.
	size_t n = 0;
	bool in_word = false;

	for (const char *c = line; *c; c++) {
		bool sep = *c == ' ' || *c == '\t';
		if (!sep && !in_word)
			n++;
		in_word = !sep;
	}
	char **words = static_cast<char **>(kmalloc_array(n ? n : 1, sizeof(*words), GFP_KERNEL));
	if (!words)
		return nullptr;
	size_t i = 0;
	char *word;
	// strsep yields an empty word between adjacent separators; skipping those keeps i equal to the
	// count above. The stored pointers lead into line, which must outlive the array's use.
	while ((word = strsep(&line, " \t")))
		if (*word)
			words[i++] = word;
	*count = i;
	return words;
}

int parse_version(char *ver, struct ipe_parsed_policy *p)
{
	u16 *const parts[] = {&p->version.major, &p->version.minor, &p->version.rev};
	size_t n = 0;
	char *part;

	while ((part = strsep(&ver, "."))) {
		if (n == ARRAY_SIZE(parts))
			return -EBADMSG;
		// kstrtou16 rejects empty parts, non-digits and values above 65535.
		int rc = kstrtou16(part, 10, parts[n++]);
		if (rc)
			return rc;
	}
	// Too few parts fail as well: "1.2" ends with n at 2.
	return n == ARRAY_SIZE(parts) ? 0 : -EBADMSG;
}

int parse_header(char *line, struct ipe_parsed_policy *p)
{
	size_t n;
	char **words = split_words(line, &n);
	int rc = 0;

	if (!words)
		return -ENOMEM;
	if (n != __IPE_HEADER_MAX) {
		rc = -EBADMSG;
		goto out;
	}
	for (size_t i = 0; i < n && !rc; i++) {
		const char *arg = nullptr;
		// The index must equal the position, so the name comes first and the version second;
		// swapped or repeated words fail.
		if (match_word(words[i], header_tokens, &arg) != (int)i) {
			rc = -EBADMSG;
		} else if (i == IPE_HEADER_POLICY_NAME) {
			// The word lies in the parser's temporary copy, so the name needs its own allocation.
			// If the version then fails, ipe_free_parsed_policy releases it.
			p->name = kstrdup(arg, GFP_KERNEL);
			if (!p->name)
				rc = -ENOMEM;
		} else {
			rc = parse_version(const_cast<char *>(arg), p);
		}
	}
out:
	kfree(words);
	return rc;
}

void free_props(struct ipe_rule *r)
{
	struct ipe_prop *prop, *tmp;

	list_for_each_entry_safe(prop, tmp, &r->props, next) {
		list_del(&prop->next);
		// value is null for properties without a digest, which ipe_digest_free accepts.
		ipe_digest_free(static_cast<struct digest_info *>(prop->value));
		kfree(prop);
	}
}

} // namespace

extern "C" {

// Turns "alg:hex" into a digest: "sha256:abcd" gives the name "sha256" and the two bytes ab cd.
// Failures come back as an ERR_PTR, never as null, so callers test with IS_ERR.
struct digest_info *ipe_digest_parse(const char *valstr)
{
	struct digest_info *info = static_cast<struct digest_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	const char *sep;
	size_t hexlen;
	u8 *bytes;
	int rc;

	if (!info)
		return static_cast<struct digest_info *>(ERR_PTR(-ENOMEM));
	sep = strchr(valstr, ':');
	if (!sep) {
		rc = -EBADMSG;
		goto err;
	}
	info->alg = kstrndup(valstr, sep - valstr, GFP_KERNEL);
	if (!info->alg) {
		rc = -ENOMEM;
		goto err;
	}
	hexlen = strlen(sep + 1);
	info->digest_len = (hexlen + 1) / 2;
	bytes = static_cast<u8 *>(kzalloc(info->digest_len ? info->digest_len : 1, GFP_KERNEL));
	if (!bytes) {
		rc = -ENOMEM;
		goto err;
	}
	info->digest = bytes;
	// Two hex digits make one byte. Three digits would round up to a length of 2 and make hex2bin
	// read past the text, so odd lengths stop here.
	if (hexlen % 2) {
		rc = -EINVAL;
		goto err;
	}
	rc = hex2bin(bytes, sep + 1, info->digest_len);
	if (rc)
		goto err;
	return info;
err:
	ipe_digest_free(info);
	return static_cast<struct digest_info *>(ERR_PTR(rc));
}

void ipe_digest_free(struct digest_info *info)
{
	if (IS_ERR_OR_NULL(info))
		return;
	kfree(info->alg);
	kfree(info->digest);
	kfree(info);
}

static int parse_property(char *t, struct ipe_rule *r)
{
	struct ipe_prop *p = static_cast<struct ipe_prop *>(kzalloc(sizeof(*p), GFP_KERNEL));
	const char *arg = nullptr;

	if (!p)
		return -ENOMEM;
	int token = match_word(t, property_tokens, &arg);
	if (token == __IPE_PROP_MAX) {
		kfree(p);
		return -EBADMSG;
	}
	p->type = static_cast<enum ipe_prop_type>(token);
	if (token == IPE_PROP_DMV_ROOTHASH || token == IPE_PROP_FSV_DIGEST) {
		struct digest_info *info = ipe_digest_parse(arg);
		if (IS_ERR(info)) {
			kfree(p);
			return (int)PTR_ERR(info);
		}
		p->value = info;
	}
	// From here the rule owns the property, and free_props releases it with its digest.
	list_add_tail(&p->next, &r->props);
	return 0;
}

static void free_rule(struct ipe_rule *r)
{
	if (IS_ERR_OR_NULL(r))
		return;
	free_props(r);
	kfree(r);
}

static int parse_rule(char *line, struct ipe_parsed_policy *p)
{
	size_t n, i = 0;
	char **words = split_words(line, &n);
	struct ipe_rule *r;
	bool is_default;
	int rc = 0, token;

	if (!words)
		return -ENOMEM;
	r = static_cast<struct ipe_rule *>(kzalloc(sizeof(*r), GFP_KERNEL));
	if (!r) {
		kfree(words);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&r->props);
	INIT_LIST_HEAD(&r->next);
	// Zero would mean EXECUTE and ALLOW, so the out-of-range values mark both fields as not yet
	// set.
	r->op = __IPE_OP_MAX;
	r->action = __IPE_ACTION_MAX;

	is_default = n && !strcmp(words[0], "DEFAULT");
	if (is_default)
		i++;
	// This refuses a lone "DEFAULT" and also keeps n - 1 below from wrapping around.
	if (i >= n) {
		rc = -EBADMSG;
		goto out;
	}
	/* Every word before the last begins with the operation. */
	if (i < n - 1) {
		token = match_word(words[i++], operation_tokens, nullptr);
		if (token == __IPE_OP_MAX) {
			rc = -EBADMSG;
			goto out;
		}
		r->op = static_cast<enum ipe_op_type>(token);
	}
	for (; i < n - 1; i++) {
		rc = parse_property(words[i], r);
		if (rc)
			goto out;
	}
	// The last word must be the action. In "DEFAULT op=EXECUTE action=DENY", n is 3, word 1 sets
	// the operation, no properties follow and word 2 is the action.
	token = match_word(words[n - 1], action_tokens, nullptr);
	if (token == __IPE_ACTION_MAX) {
		rc = -EBADMSG;
		goto out;
	}
	r->action = static_cast<enum ipe_action_type>(token);

	if (is_default) {
		// A default without an operation, such as "DEFAULT action=ALLOW", fills the policy-wide
		// slot; with one, it fills that operation's slot.
		enum ipe_action_type *slot =
			r->op == __IPE_OP_MAX ? &p->global_default_action : &p->rules[r->op].default_action;
		// Defaults take no properties, and a slot that is already set means a duplicate line,
		// which is refused even if the action is the same.
		if (!list_empty(&r->props) || *slot != __IPE_ACTION_MAX)
			rc = -EBADMSG;
		else
			*slot = r->action;
	} else if (r->op == __IPE_OP_MAX) {
		rc = -EBADMSG;
	} else {
		// Adding at the tail keeps the rules in the order of the text.
		list_add_tail(&r->next, &p->rules[r->op].rules);
		// The list owns the rule now; clearing r keeps free_rule below from freeing it.
		r = nullptr;
	}
out:
	free_rule(r);
	kfree(words);
	return rc;
}

void ipe_free_parsed_policy(struct ipe_parsed_policy *parsed)
{
	if (IS_ERR_OR_NULL(parsed))
		return;
	for (auto &table : parsed->rules) {
		struct ipe_rule *r, *tmp;
		list_for_each_entry_safe(r, tmp, &table.rules, next) {
			list_del(&r->next);
			free_rule(r);
		}
	}
	kfree(parsed->name);
	kfree(parsed);
}

int ipe_parse_policy(struct ipe_policy *p)
{
	struct ipe_parsed_policy *pp;
	bool have_header = false;
	char *copy, *cursor, *line;
	int rc = 0;

	if (!p->textlen)
		return -EBADMSG;
	// strsep and the trimming write into the buffer, so they work on a terminated copy and leave
	// p->text as it was.
	copy = kmemdup_nul(p->text, p->textlen, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	pp = static_cast<struct ipe_parsed_policy *>(kzalloc(sizeof(*pp), GFP_KERNEL));
	if (!pp) {
		rc = -ENOMEM;
		goto out;
	}
	// ALLOW is zero, so a default left at its zeroed value would read as an explicit ALLOW. The
	// list heads are also set up before any jump to out, because the cleanup walks them.
	pp->global_default_action = __IPE_ACTION_MAX;
	for (auto &table : pp->rules) {
		INIT_LIST_HEAD(&table.rules);
		table.default_action = __IPE_ACTION_MAX;
	}

	cursor = copy;
	// Splitting at either character turns "\r\n" into one extra empty line, which is skipped
	// below.
	while ((line = strsep(&cursor, "\n\r"))) {
		char *comment = strchr(line, '#');
		if (comment)
			*comment = '\0';
		size_t len = strlen(line);
		while (len && isspace((unsigned char)line[len - 1]))
			line[--len] = '\0';
		if (!len)
			continue;
		// The first line with content must be the header; blank and comment lines may come before
		// it.
		rc = have_header ? parse_rule(line, pp) : parse_header(line, pp);
		if (rc)
			goto out;
		have_header = true;
	}
	if (!have_header) {
		rc = -EBADMSG;
		goto out;
	}
	// Without a policy-wide default, each operation needs its own, so that an event matching no
	// rule still has an action.
	if (pp->global_default_action == __IPE_ACTION_MAX)
		for (const auto &table : pp->rules)
			if (table.default_action == __IPE_ACTION_MAX) {
				rc = -EBADMSG;
				goto out;
			}
	// Ownership moves to the policy only after every check has passed. On failure p->parsed is
	// untouched and the cleanup frees the partial result.
	p->parsed = pp;
	pp = nullptr;
out:
	ipe_free_parsed_policy(pp);
	kfree(copy);
	return rc;
}

} // extern "C"
