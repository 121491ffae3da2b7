// Templates: named "|"-separated lists of field identifiers. The default
// is "ima-sig" unless "ima_template=" or "ima_template_fmt=" chose another
// at boot; buffer measurements always use "ima-buf".
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "ima.h"

namespace {

// Resolves a template, given by name or by format string, to an array of field descriptors. A boot
// option may set ima_template first; the two option handlers share template_setup_done, so the
// first accepted choice stands. ima_init_template then takes the current template and the buffer
// template and has template_desc_init_fields fill in their field arrays. Lookups walk
// defined_templates, so ima_init_template_list has to run before them.
constexpr const char *CONFIG_IMA_DEFAULT_TEMPLATE = "ima-sig";

// Not const, because the list linkage and the resolved field arrays are stored in these entries.
// The empty-named slot has to stay last: ima_template_fmt_setup reaches it by index.
struct ima_template_desc builtin_templates[] = {
	{{}, (char *)"ima", (char *)"d|n", 0, nullptr},
	{{}, (char *)"ima-ng", (char *)"d-ng|n-ng", 0, nullptr},
	{{}, (char *)"ima-sig", (char *)"d-ng|n-ng|sig", 0, nullptr},
	{{}, (char *)"ima-ngv2", (char *)"d-ngv2|n-ng", 0, nullptr},
	{{}, (char *)"ima-sigv2", (char *)"d-ngv2|n-ng|sig", 0, nullptr},
	{{}, (char *)"ima-buf", (char *)"d-ng|n-ng|buf", 0, nullptr},
	{{}, (char *)"ima-modsig", (char *)"d-ng|n-ng|sig|d-modsig|modsig", 0, nullptr},
	{{}, (char *)"evm-sig", (char *)"d-ng|n-ng|evmsig|xattrnames|xattrlengths|xattrvalues|iuid|igid|imode", 0,
	 nullptr},
	{{}, (char *)"", (char *)"", 0, nullptr},
};

// Pairs each identifier with its builder and its renderer. The two must agree on the byte layout,
// which is why "d-modsig" can share the renderer of "d-ng".
const struct ima_template_field supported_fields[] = {
	{"d", ima_eventdigest_init, ima_show_template_digest},
	{"n", ima_eventname_init, ima_show_template_string},
	{"d-ng", ima_eventdigest_ng_init, ima_show_template_digest_ng},
	{"d-ngv2", ima_eventdigest_ngv2_init, ima_show_template_digest_ngv2},
	{"n-ng", ima_eventname_ng_init, ima_show_template_string},
	{"sig", ima_eventsig_init, ima_show_template_sig},
	{"buf", ima_eventbuf_init, ima_show_template_buf},
	{"d-modsig", ima_eventdigest_modsig_init, ima_show_template_digest_ng},
	{"modsig", ima_eventmodsig_init, ima_show_template_sig},
	{"evmsig", ima_eventevmsig_init, ima_show_template_sig},
	{"iuid", ima_eventinodeuid_init, ima_show_template_uint},
	{"igid", ima_eventinodegid_init, ima_show_template_uint},
	{"imode", ima_eventinodemode_init, ima_show_template_uint},
	{"xattrnames", ima_eventinodexattrnames_init, ima_show_template_string},
	{"xattrlengths", ima_eventinodexattrlengths_init, ima_show_template_sig},
	{"xattrvalues", ima_eventinodexattrvalues_init, ima_show_template_sig},
};

LIST_HEAD(defined_templates);
DEFINE_SPINLOCK(template_list);
struct ima_template_desc *ima_template;
struct ima_template_desc *ima_buf_template;
bool template_setup_done;
// The format of "ima_template_fmt=", kept for the empty-named slot.
char template_fmt_buf[IMA_TEMPLATE_NUM_FIELDS_MAX * (IMA_TEMPLATE_FIELD_ID_MAX_LEN + 1)];

// Takes a length because an identifier inside a format string ends at "|", not at a NUL. Comparing
// lengths first keeps "d" from matching "d-ng".
const struct ima_template_field *lookup_template_field(const char *field_id, size_t len)
{
	for (const auto &f : supported_fields) {
		size_t flen = strnlen(f.field_id, IMA_TEMPLATE_FIELD_ID_MAX_LEN);

		if (flen == len && strncmp(f.field_id, field_id, len) == 0)
			return &f;
	}
	return nullptr;
}

} // namespace

extern "C" {

void ima_init_template_list(void)
{
	// The nodes are static, and linking them a second time would corrupt the list, so a filled
	// list is left alone.
	if (!list_empty(&defined_templates))
		return;
	spin_lock(&template_list);
	for (auto &t : builtin_templates)
		list_add_tail_rcu(&t.list, &defined_templates);
	spin_unlock(&template_list);
}

struct ima_template_desc *lookup_template_desc(const char *name)
{
	struct ima_template_desc *t, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(t, &defined_templates, list) {
		// Either spelling finds an entry: "ima-ng" and "d-ng|n-ng" give the same descriptor.
		if ((t->name[0] && strcmp(t->name, name) == 0) || strcmp(t->fmt, name) == 0) {
			found = t;
			break;
		}
	}
	rcu_read_unlock();
	// The pointer outlives the read section because the entries are elements of a static array and
	// are not unlinked.
	return found;
}

// With null outputs this only checks the format and allocates nothing. Otherwise the outputs are
// written after every field has resolved, so a failure leaves them as they were.
int template_desc_init_fields(const char *template_fmt, const struct ima_template_field ***fields, int *num_fields)
{
	const struct ima_template_field *found[IMA_TEMPLATE_NUM_FIELDS_MAX];
	// There is one field more than there are separators: "d-ng|n-ng|sig" has two bars and three
	// fields.
	int n = 1;

	// Already resolved. This also covers "ima-buf" being chosen as the current template, when
	// ima_init_template passes the same descriptor twice.
	if (num_fields && *num_fields > 0)
		return 0;
	for (const char *p = template_fmt; *p; p++)
		if (*p == '|')
			n++;
	// Has to come before the loop below, which stores one pointer per field in the fixed-size
	// array.
	if (n > IMA_TEMPLATE_NUM_FIELDS_MAX) {
		pr_err("ima: format string '%s' contains too many fields\n", template_fmt);
		return -EINVAL;
	}
	const char *p = template_fmt;

	for (int i = 0; i < n; i++) {
		const char *end = strchrnul(p, '|');
		size_t len = (size_t)(end - p);

		// A doubled or trailing bar gives an empty field: in "d|" the second field has length 0
		// and the format is refused.
		if (len == 0 || len > IMA_TEMPLATE_FIELD_ID_MAX_LEN) {
			pr_err("ima: Invalid field with length %d\n", (int)len);
			return -EINVAL;
		}
		found[i] = lookup_template_field(p, len);
		if (!found[i]) {
			pr_err("ima: field '%.*s' not found\n", (int)len, p);
			return -ENOENT;
		}
		// At the last field end is the terminating NUL, and stepping past it would leave the
		// string.
		p = *end ? end + 1 : end;
	}
	if (fields && num_fields) {
		auto **arr = (const struct ima_template_field **)kmalloc_array((size_t)n, sizeof(found[0]), GFP_KERNEL);

		if (!arr)
			return -ENOMEM;
		memcpy(arr, found, (size_t)n * sizeof(found[0]));
		*fields = arr;
		*num_fields = n;
	}
	return 0;
}

struct ima_template_desc *ima_template_desc_current(void)
{
	// Falls back to the default only if no boot option has set a template, and remembers the
	// result for later calls.
	if (!ima_template) {
		ima_init_template_list();
		ima_template = lookup_template_desc(CONFIG_IMA_DEFAULT_TEMPLATE);
	}
	return ima_template;
}

struct ima_template_desc *ima_template_desc_buf(void)
{
	if (!ima_buf_template) {
		ima_init_template_list();
		ima_buf_template = lookup_template_desc("ima-buf");
	}
	return ima_buf_template;
}

// Looks at the resolved fields, so the answer is false for a descriptor whose num_fields is still
// 0.
bool ima_template_has_modsig(const struct ima_template_desc *ima_template_)
{
	for (int i = 0; i < ima_template_->num_fields; i++)
		if (!strcmp(ima_template_->fields[i]->field_id, "modsig") ||
		    !strcmp(ima_template_->fields[i]->field_id, "d-modsig"))
			return true;
	return false;
}

int __init ima_init_template(void)
{
	struct ima_template_desc *t = ima_template_desc_current();
	int result;

	if (!t)
		return -EINVAL;
	result = template_desc_init_fields(t->fmt, &t->fields, &t->num_fields);
	if (result < 0) {
		pr_err("ima: template %s init failed, result: %d\n", t->name[0] ? t->name : t->fmt, result);
		return result;
	}
	t = ima_template_desc_buf();
	if (!t) {
		pr_err("ima: Failed to get ima-buf template\n");
		return -EINVAL;
	}
	result = template_desc_init_fields(t->fmt, &t->fields, &t->num_fields);
	if (result < 0)
		pr_err("ima: template %s init failed, result: %d\n", t->name[0] ? t->name : t->fmt, result);
	return result;
}

static int __init ima_template_setup(char *str)
{
	// A refused value leaves template_setup_done false, so a later option can still choose a
	// template.
	if (template_setup_done)
		return 1;
	if (!ima_template)
		ima_init_template_list();
	struct ima_template_desc *t = lookup_template_desc(str);

	if (!t) {
		pr_err("ima: template %s not found, using %s\n", str, CONFIG_IMA_DEFAULT_TEMPLATE);
		return 1;
	}
	// The "d" field of "ima" holds an MD5 or SHA1 digest, so the template is refused when, for
	// example, SHA256 is configured.
	if (!strcmp(str, "ima") && ima_hash_algo != HASH_ALGO_MD5 && ima_hash_algo != HASH_ALGO_SHA1) {
		pr_err("ima: template does not support hash alg\n");
		return 1;
	}
	ima_template = t;
	template_setup_done = true;
	return 1;
}
__setup("ima_template=", ima_template_setup);

static int __init ima_template_fmt_setup(char *str)
{
	int num = ARRAY_SIZE(builtin_templates);

	if (template_setup_done)
		return 1;
	// The length is tested first so that the copy below cannot cut the format short; the second
	// call only validates.
	if (strlen(str) >= sizeof(template_fmt_buf) || template_desc_init_fields(str, nullptr, nullptr) < 0) {
		pr_err("ima: format string '%s' not valid, using template %s\n", str, CONFIG_IMA_DEFAULT_TEMPLATE);
		return 1;
	}
	strscpy(template_fmt_buf, str, sizeof(template_fmt_buf));
	// The descriptor keeps a pointer to its format, so it gets the static copy and does not depend
	// on the lifetime of str.
	builtin_templates[num - 1].fmt = template_fmt_buf;
	ima_init_template_list();
	ima_template = &builtin_templates[num - 1];
	template_setup_done = true;
	return 1;
}
__setup("ima_template_fmt=", ima_template_fmt_setup);

} // extern "C"
