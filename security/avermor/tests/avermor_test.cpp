#include <gtest/gtest.h>

#include <cstring>

#include "avermor_test.h"
#include "pp_policy.h"

void avermor_test_engine()
{
	static bool done = [] {
		EXPECT_EQ(aa_setup_policy_engine(), 0);
		return true;
	}();
	(void)done;
}

struct aa_loaddata *avermor_test_loaddata(const std::vector<uint8_t> &bytes)
{
	struct aa_loaddata *d = aa_loaddata_alloc(bytes.size());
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
