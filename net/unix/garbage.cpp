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
 */
#include <korvu/af_unix.h>
#include <korvu/fs_file.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

/* Start collecting on every send once this many sockets are in flight. */
#define UNIX_INFLIGHT_TRIGGER_GC 16000
/* A user with this many files in flight waits for a running collection. */
#define UNIX_INFLIGHT_SANE_USER (SCM_MAX_FD * 8)

/* The two marks; visit numbers start above them. */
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

static bool unix_graph_maybe_cyclic;
static bool unix_graph_grouped;
static bool gc_in_progress;

/* Bumped by peeks at passed sockets while a collection runs. */
static seqcount_t unix_peek_seq;
static DEFINE_SPINLOCK(unix_peek_lock);

/* The socket that effectively holds an in-flight descriptor: an embryo's
 * listener holds the embryo and with it its queue. */
static struct unix_vertex *unix_edge_successor(struct unix_edge *edge)
{
	if (edge->successor->listener)
		return unix_sk(edge->successor->listener)->vertex;
	return edge->successor->vertex;
}

static void unix_update_graph(struct unix_vertex *vertex)
{
	/* A descriptor that reaches no in-flight socket cannot close a
	 * cycle. */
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

static void unix_del_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;

	if (!fpl->dead)
		unix_update_graph(unix_edge_successor(edge));

	list_del(&edge->vertex_entry);
	vertex->out_degree--;

	if (!vertex->out_degree) {
		edge->predecessor->vertex = nullptr;
		list_move_tail(&vertex->entry, &fpl->vertices);
		list_del_init(&vertex->scc_entry);
	}
}

static void unix_free_vertices(struct scm_fp_list *fpl)
{
	struct unix_vertex *vertex, *next_vertex;

	list_for_each_entry_safe(vertex, next_vertex, &fpl->vertices, entry)
	{
		list_del(&vertex->entry);
		kfree(vertex);
	}
}

extern "C" {

void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver)
{
	int i = 0, j = 0;

	spin_lock(&unix_gc_lock);

	if (!fpl->count_unix)
		goto out;

	do {
		struct unix_sock *inflight = (struct unix_sock *)unix_get_socket(fpl->fp[j++]);
		struct unix_edge *edge;

		if (!inflight)
			continue;

		edge = fpl->edges + i++;
		edge->predecessor = inflight;
		edge->successor = receiver;

		unix_add_edge(fpl, edge);
	} while (i < fpl->count_unix);

	receiver->scm_stat.nr_unix_fds += fpl->count_unix;
	WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + fpl->count_unix);
out:
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight + fpl->count);

	spin_unlock(&unix_gc_lock);

	fpl->inflight = true;

	unix_free_vertices(fpl);
}

void unix_del_edges(struct scm_fp_list *fpl)
{
	struct unix_sock *receiver;
	int i = 0;

	spin_lock(&unix_gc_lock);

	if (!fpl->count_unix)
		goto out;

	do {
		struct unix_edge *edge = fpl->edges + i++;

		unix_del_edge(fpl, edge);
	} while (i < fpl->count_unix);

	/* A dead list's receiver is being collected with it. */
	if (!fpl->dead) {
		receiver = fpl->edges[0].successor;
		receiver->scm_stat.nr_unix_fds -= fpl->count_unix;
	}
	WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - fpl->count_unix);
out:
	WRITE_ONCE(fpl->user->unix_inflight, fpl->user->unix_inflight - fpl->count);

	spin_unlock(&unix_gc_lock);

	fpl->inflight = false;
}

void unix_update_edges(struct unix_sock *receiver)
{
	/* nr_unix_fds only changes under the receiver's state lock, which
	 * the caller holds. */
	if (!receiver->scm_stat.nr_unix_fds) {
		receiver->listener = nullptr;
	} else {
		spin_lock(&unix_gc_lock);
		unix_update_graph(unix_sk(receiver->listener)->vertex);
		receiver->listener = nullptr;
		spin_unlock(&unix_gc_lock);
	}
}

int unix_prepare_fpl(struct scm_fp_list *fpl)
{
	struct unix_vertex *vertex;
	int i;

	if (!fpl->count_unix)
		return 0;

	/* Allocated here, before any spin lock: adding the edges later
	 * must not allocate. */
	for (i = 0; i < fpl->count_unix; i++) {
		vertex = (struct unix_vertex *)kmalloc(sizeof(*vertex), GFP_KERNEL);
		if (!vertex)
			goto err;

		list_add(&vertex->entry, &fpl->vertices);
	}

	fpl->edges = (struct unix_edge *)kvmalloc_array(fpl->count_unix, sizeof(*fpl->edges), GFP_KERNEL_ACCOUNT);
	if (!fpl->edges)
		goto err;

	return 0;

err:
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

void unix_peek_fpl(struct scm_fp_list *fpl)
{
	if (!fpl || !fpl->count_unix)
		return;

	if (!READ_ONCE(gc_in_progress))
		return;

	/* Invalidate the final refcnt check in unix_scc_dead(). */
	spin_lock(&unix_peek_lock);
	write_seqcount_begin(&unix_peek_seq);
	write_seqcount_end(&unix_peek_seq);
	spin_unlock(&unix_peek_lock);
}

} // extern "C"

static bool unix_vertex_dead(struct unix_vertex *vertex)
{
	struct unix_edge *edge;
	struct unix_sock *u;
	long total_ref;

	list_for_each_entry(edge, &vertex->edges, vertex_entry)
	{
		struct unix_vertex *next_vertex = unix_edge_successor(edge);

		/* The descriptor sits with a socket that is not in flight. */
		if (!next_vertex)
			return false;

		/* ... or with one in another component. */
		if (next_vertex->scc_index != vertex->scc_index)
			return false;
	}

	/* No receiver exists out of the same component. */
	edge = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
	u = edge->predecessor;
	total_ref = file_count(u->sk.sk_socket->file);

	/* A process still holding the socket adds to the count. */
	if (total_ref != (long)vertex->out_degree)
		return false;

	return true;
}

static bool unix_scc_dead(struct list_head *scc, bool fast)
{
	struct unix_vertex *vertex;
	bool scc_dead = true;
	unsigned int seq;

	seq = read_seqcount_begin(&unix_peek_seq);

	list_for_each_entry_reverse(vertex, scc, scc_entry)
	{
		/* Don't restart the walk from this vertex. */
		list_move_tail(&vertex->entry, &unix_visited_vertices);

		/* Mark the vertex as off the stack. */
		if (!fast)
			vertex->index = unix_vertex_grouped_index;

		if (scc_dead)
			scc_dead = unix_vertex_dead(vertex);
	}

	/* A peek meanwhile may have handed a descriptor out: next round. */
	if (read_seqcount_retry(&unix_peek_seq, seq))
		return false;

	return scc_dead;
}

static bool unix_scc_cyclic(struct list_head *scc)
{
	struct unix_vertex *vertex;
	struct unix_edge *edge;

	/* A component of several vertices is a cycle. */
	if (!list_is_singular(scc))
		return true;

	vertex = list_first_entry(scc, struct unix_vertex, scc_entry);

	/* So is a socket in its own queue, or an embryo holding its
	 * listener. */
	list_for_each_entry(edge, &vertex->edges, vertex_entry)
	{
		if (unix_edge_successor(edge) == vertex)
			return true;
	}

	return false;
}

static void unix_collect_queue(struct unix_sock *u, struct sk_buff_head *hitlist)
{
	skb_queue_splice_init(&u->sk.sk_receive_queue, hitlist);
	/* The out-of-band byte leaves with the queue. */
	WRITE_ONCE(u->oob_skb, nullptr);
}

static void unix_collect_skb(struct list_head *scc, struct sk_buff_head *hitlist)
{
	struct unix_vertex *vertex;

	list_for_each_entry_reverse(vertex, scc, scc_entry)
	{
		struct sk_buff_head *queue;
		struct unix_edge *edge;
		struct unix_sock *u;

		edge = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
		u = edge->predecessor;
		queue = &u->sk.sk_receive_queue;

		spin_lock(&queue->lock);

		if (u->sk.sk_state == TCP_LISTEN) {
			struct sk_buff *skb;

			skb_queue_walk(queue, skb)
			{
				struct sk_buff_head *embryo_queue = &skb->sk->sk_receive_queue;

				spin_lock_nested(&embryo_queue->lock, SINGLE_DEPTH_NESTING);
				unix_collect_queue(unix_sk(skb->sk), hitlist);
				spin_unlock(&embryo_queue->lock);
			}
		} else {
			unix_collect_queue(u, hitlist);
		}

		spin_unlock(&queue->lock);
	}
}

static void __unix_walk_scc(struct unix_vertex *vertex, unsigned long *last_index, struct sk_buff_head *hitlist)
{
	LIST_HEAD(vertex_stack);
	struct unix_vertex *next_vertex;
	struct unix_edge *edge;
	LIST_HEAD(edge_stack);

next_vertex:
	/* Push the vertex and mark it as on the stack (index at or above
	 * the start value). */
	list_add(&vertex->scc_entry, &vertex_stack);

	vertex->index = *last_index;
	vertex->scc_index = *last_index;
	(*last_index)++;

	/* The receivers of this vertex's descriptors. */
	list_for_each_entry(edge, &vertex->edges, vertex_entry)
	{
		next_vertex = unix_edge_successor(edge);

		/* Not in flight itself: no cycle through it. */
		if (!next_vertex)
			continue;

		if (next_vertex->index == unix_vertex_unvisited_index) {
			/* Depth first, with an explicit stack of edges. */
			list_add(&edge->stack_entry, &edge_stack);

			vertex = next_vertex;
			goto next_vertex;
prev_vertex:
			/* Back through the edge we came by. */
			edge = list_first_entry(&edge_stack, struct unix_edge, stack_entry);
			list_del_init(&edge->stack_entry);

			next_vertex = vertex;
			vertex = edge->predecessor->vertex;

			/* The successor reached an older vertex still on the
			 * stack: the two share its component. */
			vertex->scc_index = min(vertex->scc_index, next_vertex->scc_index);
		} else if (next_vertex->index != unix_vertex_grouped_index) {
			/* An edge back to a vertex on the stack closes a loop. */
			vertex->scc_index = min(vertex->scc_index, next_vertex->scc_index);
		} else {
			/* Already in a finished component. */
		}
	}

	if (vertex->index == vertex->scc_index) {
		struct list_head scc;
		bool scc_dead;

		/* The vertex roots a component: everything above it on the
		 * stack belongs to it. */
		list_cut_position(&scc, &vertex_stack, &vertex->scc_entry);

		scc_dead = unix_scc_dead(&scc, false);
		if (scc_dead) {
			unix_collect_skb(&scc, hitlist);
		} else {
			if (unix_vertex_max_scc_index < vertex->scc_index)
				unix_vertex_max_scc_index = vertex->scc_index;

			if (!unix_graph_maybe_cyclic)
				unix_graph_maybe_cyclic = unix_scc_cyclic(&scc);
		}

		list_del(&scc);
	}

	/* Need backtracking ? */
	if (!list_empty(&edge_stack))
		goto prev_vertex;
}

static void unix_walk_scc(struct sk_buff_head *hitlist)
{
	unsigned long last_index = UNIX_VERTEX_INDEX_START;

	unix_graph_maybe_cyclic = false;
	unix_vertex_max_scc_index = UNIX_VERTEX_INDEX_START;

	/* Every vertex is visited once; visits move them to the visited
	 * list. */
	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex;

		vertex = list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		__unix_walk_scc(vertex, &last_index, hitlist);
	}

	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);

	/* Every vertex now carries the grouped mark, which becomes the
	 * unvisited one without touching them. */
	unsigned long t = unix_vertex_unvisited_index;

	unix_vertex_unvisited_index = unix_vertex_grouped_index;
	unix_vertex_grouped_index = t;

	unix_graph_grouped = true;
}

static void unix_walk_scc_fast(struct sk_buff_head *hitlist)
{
	unix_graph_maybe_cyclic = false;

	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex;
		struct list_head scc;
		bool scc_dead;

		vertex = list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		list_add(&scc, &vertex->scc_entry);

		scc_dead = unix_scc_dead(&scc, true);
		if (scc_dead)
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
		goto skip_gc;
	}

	skb_queue_head_init(&hitlist);

	if (unix_graph_grouped)
		unix_walk_scc_fast(&hitlist);
	else
		unix_walk_scc(&hitlist);

	spin_unlock(&unix_gc_lock);

	/* The lists die with their buffers; their receivers' counters are
	 * gone with the receivers. */
	skb_queue_walk(&hitlist, skb)
	{
		if (UNIXCB(skb).fp)
			UNIXCB(skb).fp->dead = true;
	}

	skb_queue_purge_reason(&hitlist, SKB_DROP_REASON_QUEUE_PURGE);
skip_gc:
	WRITE_ONCE(gc_in_progress, false);
}

static DECLARE_WORK(unix_gc_work, __unix_gc);

extern "C" {

void unix_gc(void)
{
	WRITE_ONCE(gc_in_progress, true);
	queue_work(system_unbound_wq, &unix_gc_work);
}

void wait_for_unix_gc(struct scm_fp_list *fpl)
{
	/* If number of inflight sockets is insane, kick a garbage collector
	 * and wait until it has run. */
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
		unix_gc();

	/* Penalise users who want to send local sockets but whose sockets
	 * have not been received yet. */
	if (!fpl || !fpl->count_unix || READ_ONCE(fpl->user->unix_inflight) < UNIX_INFLIGHT_SANE_USER)
		return;

	if (READ_ONCE(gc_in_progress))
		flush_work(&unix_gc_work);
}

} // extern "C"
