/*
 * Shared fixtures that push policy text through the real load path. Text is compiled to a stream,
 * copied into an aa_loaddata and handed to aa_replace_profiles, in a namespace that each AvermorNs
 * creates for itself. Global set-up runs once per process through static initialisers, and
 * AuditRecords captures the audit records queued during its lifetime.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "avermor_test.h"
#include "pp_policy.h"

void avermor_test_engine()
{
	static bool done = [] {
		EXPECT_EQ(aa_setup_policy_engine(), 0);
		/* Digests are set up by the late start-up step, which waits
		 * for the module to be running. */
		avermor_initialized = 1;
		EXPECT_EQ(init_profile_hash(), 0);
		// Put back so that only init_profile_hash sees the module as running.
		avermor_initialized = 0;
		return true;
	}();
	(void)done;
}

struct aa_loaddata *avermor_test_loaddata(const std::vector<uint8_t> &bytes)
{
	struct aa_loaddata *d = aa_loaddata_alloc(bytes.size());
	// An empty vector may have a null data pointer, which memcpy must not be given. An error
	// pointer is returned to the caller as it is.
	if (!IS_ERR(d) && !bytes.empty())
		memcpy(d->data, bytes.data(), bytes.size());
	return d;
}

#include <korvu/audit.h>
#include <korvu/netlink.h>
#include <korvu/skbuff.h>

#include "../../../kernel/audit_internal.h"

static void drain_queue(std::string *out)
{
	while (struct sk_buff *skb = skb_dequeue(&audit_queue)) {
		std::string t(reinterpret_cast<const char *>(skb->data) + NLMSG_HDRLEN, skb->len - NLMSG_HDRLEN);
		kfree_skb(skb);
		// Drops the stamp in front of the record: "audit(5:1): x=1" becomes "x=1". A record
		// without that mark is kept whole.
		size_t at = t.find("): ");
		if (out)
			*out += (at == std::string::npos ? t : t.substr(at + 3)) + "\n";
	}
}

AuditRecords::AuditRecords()
{
	static bool ready = [] {
		skb_init();
		audit_buffer_cache_init();
		if (!audit_queue.next)
			skb_queue_head_init(&audit_queue);
		return true;
	}();
	(void)ready;
	saved_ = audit_initialized;
	audit_initialized = 1;
	// Records left by earlier code are discarded, so text() returns only what came after
	// construction.
	drain_queue(nullptr);
}

AuditRecords::~AuditRecords()
{
	drain_queue(nullptr);
	audit_initialized = saved_;
}

std::string AuditRecords::text()
{
	std::string t;
	drain_queue(&t);
	return t;
}

std::vector<uint8_t> avermor_test_compile(const std::string &text)
{
	pp::Policy p;
	EXPECT_EQ(pp::parse(text, &p), "");
	std::vector<uint8_t> out;
	EXPECT_EQ(pp::write_stream(p, &out), "");
	return out;
}

AvermorNs::AvermorNs()
{
	avermor_test_engine();
	static struct aa_ns *root = [] {
		EXPECT_EQ(aa_alloc_root_ns(), 0);
		return root_ns;
	}();
	// The counter gives each fixture its own namespace name, so tests in one process do not meet
	// each other's profiles.
	static int n;
	std::string name = "t" + std::to_string(n++);
	ns = aa_prepare_ns(root, name.c_str());
	subject = &ns->unconfined->label;
}

AvermorNs::~AvermorNs()
{
	mutex_lock(&ns->lock);
	__aa_profile_list_release(&ns->base.profiles);
	mutex_unlock(&ns->lock);
	aa_put_ns(ns);
}

ssize_t AvermorNs::load_into(struct aa_ns *target, const std::string &text)
{
	struct aa_loaddata *d = avermor_test_loaddata(avermor_test_compile(text));
	ssize_t r = aa_replace_profiles(target, subject, AA_MAY_REPLACE_POLICY, d);
	aa_put_profile_loaddata(d);
	return r;
}

ssize_t AvermorNs::load(const std::string &text, bool replace, std::string *records)
{
	struct aa_loaddata *d = avermor_test_loaddata(avermor_test_compile(text));
	// Must be alive before the load and still be when text() is called, since its destructor
	// discards what is left in the queue.
	AuditRecords audit;
	ssize_t r = aa_replace_profiles(ns, subject, replace ? AA_MAY_REPLACE_POLICY : AA_MAY_LOAD_POLICY, d);
	if (records)
		*records = audit.text();
	aa_put_profile_loaddata(d);
	return r;
}

struct aa_profile *AvermorNs::find(const char *name)
{
	mutex_lock(&ns->lock);
	struct aa_profile *p = __aa_lookupn_profile(ns, name, strlen(name));
	mutex_unlock(&ns->lock);
	return p;
}
