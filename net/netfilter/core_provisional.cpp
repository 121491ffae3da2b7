/* Until the connection tracker: no buffer holds a tracking entry. */
#include <korvu/bug.h>
#include <korvu/flow_dissector.h>
#include <korvu/skbuff.h>

extern "C" {

void nf_conntrack_put(unsigned long nfct) { WARN_ON_ONCE(nfct); }
void nf_conntrack_get(unsigned long nfct) { WARN_ON_ONCE(nfct); }

bool nf_ct_flow_info(const struct sk_buff *skb, unsigned int *ctinfo, u16 *zone, u32 *mark, u32 labels[4],
		     bool *has_labels)
{
	(void)skb;
	(void)ctinfo;
	(void)zone;
	(void)mark;
	(void)labels;
	*has_labels = false;
	return false;
}

} // extern "C"
