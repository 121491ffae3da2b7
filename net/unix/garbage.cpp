/* The collector of local sockets held only by each other.
 *
 * A socket whose descriptor sits in some receive queue is a vertex; each
 * such descriptor is an edge from that socket to the socket holding it
 * (an embryo counts as its listener). Strongly connected components are
 * found with an iterative Tarjan walk; a component that no descriptor
 * outside it reaches, and whose sockets no process holds, is dead: its
 * queued buffers are freed, which drops the last references. While the
 * edges between in-flight sockets stay as they were, the rings of the
 * last walk are reused instead of walking again.
 *
 * unix_gc_lock guards the graph, the vertex lists, the marks and the
 * counters below; vertices and edges are allocated before it is taken.
 */
#include <korvu/af_unix.h>
#include <korvu/fs_file.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

/* Every send starts a collection once this many sockets are in flight. */
#define UNIX_INFLIGHT_TRIGGER_GC 16000
/* A user with this many files in flight (eight full messages) waits for a
 * running collection before passing more sockets. */
#define UNIX_INFLIGHT_SANE_USER (SCM_MAX_FD * 8)

/* The two marks a vertex carries between walks; visit numbers start above
 * them. Which mark means "unvisited" flips after every full walk. */
enum unix_vertex_index {
	UNIX_VERTEX_INDEX_MARK1,
	UNIX_VERTEX_INDEX_MARK2,
	UNIX_VERTEX_INDEX_START,
};

static DEFINE_SPINLOCK(unix_gc_lock);
unsigned int unix_tot_inflight;

static LIST_HEAD(unix_unvisited_vertices);
static LIST_HEAD(unix_visited_vertices);
static unsigned long unix_vertex_unvisited_index = UNIX_VERTEX_INDEX_MARK1;
static unsigned long unix_vertex_grouped_index = UNIX_VERTEX_INDEX_MARK2;
static unsigned long unix_vertex_max_scc_index = UNIX_VERTEX_INDEX_START;

/* Whether a collection has anything to look for, and whether the rings of
 * the last full walk still describe the components. */
static bool unix_graph_maybe_cyclic;
static bool unix_graph_grouped;
static bool gc_in_progress;

/* Bumped by peeks at passed sockets while a collection runs, under its
 * own lock. */
static seqcount_t unix_peek_seq;
static DEFINE_SPINLOCK(unix_peek_lock);

/* The vertex that effectively holds an in-flight descriptor: an embryo's
 * listener holds the embryo and with it its queue. NULL when the holder
 * is not in flight itself. */
static struct unix_vertex *unix_edge_successor(struct unix_edge *edge)
{
	struct unix_sock *holder = edge->successor;

	if (holder->listener)
		return unix_sk(holder->listener)->vertex;
	return holder->vertex;
}

/* A change of an edge that reaches an in-flight socket may make or break
 * a cycle: the next collection looks, with a full walk. */
static void unix_update_graph(struct unix_vertex *vertex)
{
	if (!vertex)
		return;
	unix_graph_maybe_cyclic = true;
	unix_graph_grouped = false;
}

static void unix_add_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;

	if (!vertex) {
		vertex = list_first_entry(&fpl->vertices, struct unix_vertex, entry);
		vertex->index = unix_vertex_unvisited_index;
		vertex->scc_index = ++unix_vertex_max_scc_index;
		vertex->out_degree = 0;
		INIT_LIST_HEAD(&vertex->edges);
		INIT_LIST_HEAD(&vertex->scc_entry);
		list_move_tail(&vertex->entry, &unix_unvisited_vertices);
		edge->predecessor->vertex = vertex;
	}
	vertex->out_degree++;
	list_add_tail(&edge->vertex_entry, &vertex->edges);
	unix_update_graph(unix_edge_successor(edge));
}

/* A vertex left without edges goes back to the list's spares. */
static void unix_del_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;

	if (!fpl->dead)
		unix_update_graph(unix_edge_successor(edge));

	list_del(&edge->vertex_entry);
	if (--vertex->out_degree)
		return;
	edge->predecessor->vertex = nullptr;
	list_move_tail(&vertex->entry, &fpl->vertices);
	list_del_init(&vertex->scc_entry);
}

static void unix_free_vertices(struct scm_fp_list *fpl)
{
	struct unix_vertex *vertex, *next;

	list_for_each_entry_safe(vertex, next, &fpl->vertices, entry)
	{
		list_del(&vertex->entry);
		kfree(vertex);
	}
}

extern "C" {

void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver)
{
	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		int filled = 0;

		for (int f = 0; filled < fpl->count_unix; f++) {
			struct unix_sock *passed = (struct unix_sock *)unix_get_socket(fpl->fp[f]);
			struct unix_edge *edge;

			if (!passed)
				continue;
			edge = &fpl->edges[filled++];
			edge->predecessor = passed;
			edge->successor = receiver;
			unix_add_edge(fpl, edge);
		}
		receiver->scm_stat.nr_unix_fds += fpl->count_unix;
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + fpl->count_unix);
	}
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight + fpl->count);
	spin_unlock(&unix_gc_lock);

	fpl->inflight = true;
	unix_free_vertices(fpl);
}

void unix_del_edges(struct scm_fp_list *fpl)
{
	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		for (int i = 0; i < fpl->count_unix; i++)
			unix_del_edge(fpl, &fpl->edges[i]);

		/* A dead list's receiver is being collected with it. */
		if (!fpl->dead)
			fpl->edges[0].successor->scm_stat.nr_unix_fds -= fpl->count_unix;
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - fpl->count_unix);
	}
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight - fpl->count);
	spin_unlock(&unix_gc_lock);

	fpl->inflight = false;
}

/* At accept: the descriptors queued to the embryo stop counting as held by
 * its listener. Caller holds the embryo's state lock, under which
 * nr_unix_fds changes. */
void unix_update_edges(struct unix_sock *receiver)
{
	if (!receiver->scm_stat.nr_unix_fds) {
		receiver->listener = nullptr;
		return;
	}
	spin_lock(&unix_gc_lock);
	unix_update_graph(unix_sk(receiver->listener)->vertex);
	receiver->listener = nullptr;
	spin_unlock(&unix_gc_lock);
}

/* Allocated here, in process context before any spin lock: adding the
 * edges later must not allocate. */
int unix_prepare_fpl(struct scm_fp_list *fpl)
{
	if (!fpl->count_unix)
		return 0;

	for (int i = 0; i < fpl->count_unix; i++) {
		struct unix_vertex *vertex = (struct unix_vertex *)kmalloc(sizeof(*vertex), GFP_KERNEL);

		if (!vertex)
			goto fail;
		list_add(&vertex->entry, &fpl->vertices);
	}
	fpl->edges = (struct unix_edge *)kvmalloc_array(fpl->count_unix, sizeof(*fpl->edges), GFP_KERNEL_ACCOUNT);
	if (fpl->edges)
		return 0;
fail:
	unix_free_vertices(fpl);
	return -ENOMEM;
}

void unix_destroy_fpl(struct scm_fp_list *fpl)
{
	if (fpl->inflight)
		unix_del_edges(fpl);
	kvfree(fpl->edges);
	fpl->edges = nullptr;
	unix_free_vertices(fpl);
}

/* A receiver looking at passed sockets through a peek holds them: a
 * collection running meanwhile must not take them for garbage. */
void unix_peek_fpl(struct scm_fp_list *fpl)
{
	if (!fpl || !fpl->count_unix || !READ_ONCE(gc_in_progress))
		return;

	spin_lock(&unix_peek_lock);
	write_seqcount_begin(&unix_peek_seq);
	write_seqcount_end(&unix_peek_seq);
	spin_unlock(&unix_peek_lock);
}

} // extern "C"

/* Dead as far as this vertex goes: every descriptor of its socket in
 * flight sits inside the component, and no process holds one besides. */
static bool unix_vertex_dead(struct unix_vertex *vertex)
{
	struct unix_sock *u;
	struct unix_edge *edge;

	list_for_each_entry(edge, &vertex->edges, vertex_entry)
	{
		struct unix_vertex *holder = unix_edge_successor(edge);

		if (!holder || holder->scc_index != vertex->scc_index)
			return false;
	}

	u = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry)->predecessor;
	return file_count(u->sk.sk_socket->file) == (long)vertex->out_degree;
}

/* Moves the component's vertices to the visited list (marking them
 * grouped in a full walk) and tells whether the whole component is dead. */
static bool unix_scc_dead(struct list_head *scc, bool fast)
{
	struct unix_vertex *vertex;
	bool dead = true;
	unsigned int seq;

	seq = read_seqcount_begin(&unix_peek_seq);
	list_for_each_entry_reverse(vertex, scc, scc_entry)
	{
		list_move_tail(&vertex->entry, &unix_visited_vertices);
		if (!fast)
			vertex->index = unix_vertex_grouped_index;
		if (dead)
			dead = unix_vertex_dead(vertex);
	}

	/* A peek meanwhile may have handed a descriptor out: alive for this
	 * collection. */
	if (read_seqcount_retry(&unix_peek_seq, seq))
		return false;
	return dead;
}

/* A component of several vertices is a cycle; so is a socket in its own
 * queue, or an embryo holding its listener. */
static bool unix_scc_cyclic(struct list_head *scc)
{
	struct unix_vertex *vertex;
	struct unix_edge *edge;

	if (!list_is_singular(scc))
		return true;

	vertex = list_first_entry(scc, struct unix_vertex, scc_entry);
	list_for_each_entry(edge, &vertex->edges, vertex_entry)
	{
		if (unix_edge_successor(edge) == vertex)
			return true;
	}
	return false;
}

/* Caller holds the queue's lock. The out-of-band byte leaves with it. */
static void unix_collect_queue(struct unix_sock *u, struct sk_buff_head *hitlist)
{
	skb_queue_splice_init(&u->sk.sk_receive_queue, hitlist);
	WRITE_ONCE(u->oob_skb, nullptr);
}

/* Every buffer queued to the component's sockets joins the hit list; a
 * listener's buffers are pending connections, whose embryos hold the
 * queues that matter. */
static void unix_collect_skb(struct list_head *scc, struct sk_buff_head *hitlist)
{
	struct unix_vertex *vertex;

	list_for_each_entry_reverse(vertex, scc, scc_entry)
	{
		struct unix_sock *u = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry)->predecessor;
		struct sk_buff_head *queue = &u->sk.sk_receive_queue;

		spin_lock(&queue->lock);
		if (u->sk.sk_state == TCP_LISTEN) {
			struct sk_buff *request;

			skb_queue_walk(queue, request)
			{
				struct sk_buff_head *embryo_queue = &request->sk->sk_receive_queue;

				spin_lock_nested(&embryo_queue->lock, SINGLE_DEPTH_NESTING);
				unix_collect_queue(unix_sk(request->sk), hitlist);
				spin_unlock(&embryo_queue->lock);
			}
		} else {
			unix_collect_queue(u, hitlist);
		}
		spin_unlock(&queue->lock);
	}
}

/* Settles a component whose root the walk just finished: the vertices
 * above the root on the stack form a ring of their own from now on. */
static void unix_close_scc(struct unix_vertex *root, struct list_head *vertex_stack, struct sk_buff_head *hitlist)
{
	struct list_head scc;

	list_cut_position(&scc, vertex_stack, &root->scc_entry);
	if (unix_scc_dead(&scc, false)) {
		unix_collect_skb(&scc, hitlist);
	} else {
		unix_vertex_max_scc_index = max(unix_vertex_max_scc_index, root->scc_index);
		if (!unix_graph_maybe_cyclic)
			unix_graph_maybe_cyclic = unix_scc_cyclic(&scc);
	}
	list_del(&scc);
}

static void unix_visit(struct unix_vertex *vertex, struct list_head *vertex_stack, unsigned long *counter)
{
	list_add(&vertex->scc_entry, vertex_stack);
	vertex->index = *counter;
	vertex->scc_index = *counter;
	(*counter)++;
}

static struct unix_edge *unix_first_edge(struct unix_vertex *vertex)
{
	return list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
}

/* The depth-first walk from one unvisited vertex, without recursion: the
 * edge stack remembers the way down, and each vertex's edge loop resumes
 * after the edge the walk came back through. */
static void unix_walk_scc_from(struct unix_vertex *vertex, unsigned long *counter, struct sk_buff_head *hitlist)
{
	LIST_HEAD(vertex_stack);
	LIST_HEAD(edge_stack);
	struct unix_edge *edge;

	unix_visit(vertex, &vertex_stack, counter);
	edge = unix_first_edge(vertex);

	for (;;) {
		struct unix_vertex *child = nullptr;

		for (; &edge->vertex_entry != &vertex->edges; edge = list_next_entry(edge, vertex_entry)) {
			struct unix_vertex *holder = unix_edge_successor(edge);

			/* A holder not in flight closes no cycle. */
			if (!holder)
				continue;
			if (holder->index == unix_vertex_unvisited_index) {
				child = holder;
				break;
			}
			/* Still on the stack: the two share a component. A
			 * grouped holder is in a finished one. */
			if (holder->index != unix_vertex_grouped_index)
				vertex->scc_index = min(vertex->scc_index, holder->scc_index);
		}

		if (child) {
			list_add(&edge->stack_entry, &edge_stack);
			vertex = child;
			unix_visit(vertex, &vertex_stack, counter);
			edge = unix_first_edge(vertex);
			continue;
		}

		if (vertex->index == vertex->scc_index)
			unix_close_scc(vertex, &vertex_stack, hitlist);

		if (list_empty(&edge_stack))
			return;

		/* Back up the edge the walk came down by. */
		edge = list_first_entry(&edge_stack, struct unix_edge, stack_entry);
		list_del_init(&edge->stack_entry);
		child = vertex;
		vertex = edge->predecessor->vertex;
		vertex->scc_index = min(vertex->scc_index, child->scc_index);
		edge = list_next_entry(edge, vertex_entry);
	}
}

static void unix_walk_scc(struct sk_buff_head *hitlist)
{
	unsigned long counter = UNIX_VERTEX_INDEX_START;

	unix_graph_maybe_cyclic = false;
	unix_vertex_max_scc_index = UNIX_VERTEX_INDEX_START;

	/* Each walk moves the vertices it reaches to the visited list. */
	while (!list_empty(&unix_unvisited_vertices))
		unix_walk_scc_from(list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry), &counter,
				   hitlist);
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);

	/* Every vertex now carries the grouped mark, which becomes the
	 * unvisited one without touching them. */
	unsigned long grouped = unix_vertex_grouped_index;

	unix_vertex_grouped_index = unix_vertex_unvisited_index;
	unix_vertex_unvisited_index = grouped;
	unix_graph_grouped = true;
}

/* The components are those of the last full walk: each ring is tested as
 * it stands. */
static void unix_walk_scc_fast(struct sk_buff_head *hitlist)
{
	unix_graph_maybe_cyclic = false;

	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex = list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		struct list_head scc;

		list_add(&scc, &vertex->scc_entry);
		if (unix_scc_dead(&scc, true))
			unix_collect_skb(&scc, hitlist);
		else if (!unix_graph_maybe_cyclic)
			unix_graph_maybe_cyclic = unix_scc_cyclic(&scc);
		list_del(&scc);
	}
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
}

static void __unix_gc(struct work_struct *work)
{
	struct sk_buff_head hitlist;
	struct sk_buff *skb;

	(void)work;
	WRITE_ONCE(gc_in_progress, true);

	spin_lock(&unix_gc_lock);
	if (!unix_graph_maybe_cyclic) {
		spin_unlock(&unix_gc_lock);
		goto done;
	}
	skb_queue_head_init(&hitlist);
	if (unix_graph_grouped)
		unix_walk_scc_fast(&hitlist);
	else
		unix_walk_scc(&hitlist);
	spin_unlock(&unix_gc_lock);

	/* The lists die with their buffers: their edges go without touching
	 * the receivers, which are being collected too. */
	skb_queue_walk(&hitlist, skb)
	{
		if (UNIXCB(skb).fp)
			UNIXCB(skb).fp->dead = true;
	}
	skb_queue_purge_reason(&hitlist, SKB_DROP_REASON_QUEUE_PURGE);
done:
	WRITE_ONCE(gc_in_progress, false);
}

static DECLARE_WORK(unix_gc_work, __unix_gc);

extern "C" {

/* Queueing a pending item again has no further effect. */
void unix_gc(void)
{
	WRITE_ONCE(gc_in_progress, true);
	queue_work(system_unbound_wq, &unix_gc_work);
}

void wait_for_unix_gc(struct scm_fp_list *fpl)
{
	/* Past the trigger every send collects, unless a collection runs. */
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
		unix_gc();

	/* A user whose passed sockets pile up unreceived waits for the
	 * running collection before passing more. */
	if (!fpl || !fpl->count_unix || READ_ONCE(fpl->user->unix_inflight) < UNIX_INFLIGHT_SANE_USER)
		return;
	if (READ_ONCE(gc_in_progress))
		flush_work(&unix_gc_work);
}

} // extern "C"
