// The sorted snapshot behind each statistics file: at every open the
// tracer's records are put into a red-black tree by its comparison, and
// the file lists the tree from its leftmost node.
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/trace_stat.h>

extern "C" {

void __reset_stat_session(struct stat_session *session)
{
	struct rb_node *node = rb_first_postorder(&session->stat_root);
	while (node) {
		struct rb_node *next = rb_next_postorder(node);
		struct stat_node *snode = rb_entry(node, struct stat_node, node);
		if (session->ts->stat_release)
			session->ts->stat_release(snode->stat);
		kfree(snode);
		node = next;
	}
	session->stat_root = RB_ROOT;
}

/* A record comparing greater or equal goes left, so the listing shows
 * the greatest first, and of equal records the later one first. */
int insert_stat(struct rb_root *root, void *stat, int (*cmp)(const void *, const void *))
{
	struct stat_node *data = (struct stat_node *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->stat = stat;
	struct rb_node **node = &root->rb_node, *parent = nullptr;
	while (*node) {
		struct stat_node *that = rb_entry(*node, struct stat_node, node);
		parent = *node;
		node = cmp(data->stat, that->stat) >= 0 ? &(*node)->rb_left : &(*node)->rb_right;
	}
	rb_link_node(&data->node, parent, node);
	rb_insert_color(&data->node, root);
	return 0;
}

/* Without a comparison every record goes right: production order. */
int dummy_cmp(const void *p1, const void *p2) { return -1; }

int stat_seq_init(struct stat_session *session)
{
	struct tracer_stat *ts = session->ts;
	int ret = 0;

	mutex_lock(&session->stat_mutex);
	__reset_stat_session(session);
	if (!ts->stat_cmp)
		ts->stat_cmp = dummy_cmp;
	void *stat = ts->stat_start(ts);
	if (!stat)
		goto exit;
	ret = insert_stat(&session->stat_root, stat, ts->stat_cmp);
	if (ret)
		goto exit;
	for (int i = 1;; i++) {
		stat = ts->stat_next(stat, i);
		if (!stat)
			break;
		ret = insert_stat(&session->stat_root, stat, ts->stat_cmp);
		if (ret)
			goto exit_free_rbtree;
	}
exit:
	mutex_unlock(&session->stat_mutex);
	return ret;
exit_free_rbtree:
	__reset_stat_session(session);
	mutex_unlock(&session->stat_mutex);
	return ret;
}

} // extern "C"
