/* Host tests of the security server: a fixture that loads policies into
 * the module's state and names SIDs by their text. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../ss/services.h"
#include "policy_image.h"
#include "sekorvu_test.h"

/* The module's state, emptied before and after each test. */
class Server {
public:
	Server()
	{
		/* The caches come first, since loading a policy allocates from them. */
		sekorvu_test_caches();
		reset();
	}
	~Server() { reset(); }
	Server(const Server &) = delete;

	static void reset()
	{
		mutex_lock(&sekorvu_state.policy_mutex);
		sekorvu_policy_free(sekorvu_state.policy);
		/* Cleared so that the next reset, in ~Server or a later fixture, does not free the same
		   policy twice. */
		sekorvu_state.policy = nullptr;
		sekorvu_state.initialized = false;
		sekorvu_state.enforcing = false;
		memset(sekorvu_state.policycap, 0, sizeof(sekorvu_state.policycap));
		mutex_unlock(&sekorvu_state.policy_mutex);
	}

	/* On 0 the new policy waits in ls and is not yet active, so the caller must pass ls to commit
	   or cancel; after an error load does neither. */
	int prepare(te::Image img, struct sekorvu_load_state *ls)
	{
		/* Kept in a member so that the buffer outlives img, which ends with this call. */
		bytes_ = img.bytes.data();
		mutex_lock(&sekorvu_state.policy_mutex);
		int rc = security_load_policy(bytes_.data(), bytes_.size(), ls);
		mutex_unlock(&sekorvu_state.policy_mutex);
		return rc;
	}
	static void commit(struct sekorvu_load_state *ls)
	{
		mutex_lock(&sekorvu_state.policy_mutex);
		sekorvu_policy_commit(ls);
		mutex_unlock(&sekorvu_state.policy_mutex);
	}
	static void cancel(struct sekorvu_load_state *ls)
	{
		mutex_lock(&sekorvu_state.policy_mutex);
		sekorvu_policy_cancel(ls);
		mutex_unlock(&sekorvu_state.policy_mutex);
	}
	int load(const te::Policy &p)
	{
		struct sekorvu_load_state ls;
		int rc = prepare(te::write(p), &ls);
		if (!rc)
			commit(&ls);
		return rc;
	}
	static int set_bools(std::vector<int> values)
	{
		mutex_lock(&sekorvu_state.policy_mutex);
		int rc = security_set_bools(values.size(), values.data());
		mutex_unlock(&sekorvu_state.policy_mutex);
		return rc;
	}
	static u32 seqno() { return sekorvu_state.policy ? sekorvu_state.policy->latest_granting : 0; }

	static u32 sid(const std::string &text, int force = 0)
	{
		u32 sid = 0;
		/* The forced form takes a length without the NUL; the other reads up to the NUL. */
		int rc = force ? security_context_to_sid_force(text.c_str(), text.size(), &sid)
			       : security_context_str_to_sid(text.c_str(), &sid, GFP_KERNEL);
		EXPECT_EQ(rc, 0) << text;
		return sid;
	}
	/* The text of a SID, or "error N". */
	static std::string text(u32 sid, int force = 0)
	{
		char *s = nullptr;
		u32 len = 0;
		int rc = security_sid_to_context_core(sid, &s, &len, force, 0);
		if (rc)
			return "error " + std::to_string(rc);
		/* len counts the NUL: "u:r:t1" has len 7 and gives 6 characters. A len of 0 must not reach
		   the subtraction, which would wrap. */
		std::string out(s, len ? len - 1 : 0);
		EXPECT_EQ(strlen(s) + 1, len);
		kfree(s);
		return out;
	}

private:
	/* Built before the constructor's body and destroyed after the destructor's, so it spans both
	   resets. */
	te::HeapObjects heap_;
	std::vector<uint8_t> bytes_;
};
