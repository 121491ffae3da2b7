/* The checks that keep the graph of epoll instances watching instances
 * finite and cheap to wake: no cycles, no nesting deeper than
 * EP_MAX_NESTS levels below the instance being added to, and a bounded
 * number of wake-up paths from each watched file to an instance nobody
 * watches.
 *
 * The rules are written once over a view of the graph, so that epoll_ctl
 * runs them on the real instances and the host tests run them on made-up
 * graphs. A view provides:
 *   using ep_t, head_t, file_t;       instance, list of watching items, file
 *   bool visited(ep_t);               stamped in the current full check
 *   int cached_depth(ep_t);
 *   void stamp(ep_t);                 marks it visited
 *   void set_depth(ep_t, int);
 *   void lock(ep_t, int depth), unlock(ep_t);
 *   ep_t inserting_into();
 *   void for_each_watched(ep_t, F);   F(ep_t or nullptr, file_t) -> keep going
 *   void list_file(file_t);           queue a file for the path check
 *   head_t refs(ep_t);                items of instances that watch it
 *   bool empty(head_t);
 *   void for_each_watcher(head_t, F); F(ep_t owner of each item) -> keep going
 *   void up_begin(), up_end();        around the lock-free upward walk
 * Callers hold the lock that serialises full checks; downward visits lock
 * each instance, upward walks and path checks rely on RCU. */
#pragma once

namespace epoll_checks {

/* Levels of instances allowed below the one being added to. */
constexpr int EP_MAX_NESTS = 4;

/* Wake-up paths allowed per watched file, by the number of instances a
 * path runs through minus one; depth 0 is unlimited. */
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

/* The deepest chain of instances below ep; more than EP_MAX_NESTS for a
 * cycle back to the instance being added to. Non-instance files met on
 * the way are listed for the path check. */
template <typename View> int loop_check_proc(View &v, typename View::ep_t ep, int depth)
{
	int result = 0;

	if (v.visited(ep))
		return v.cached_depth(ep);
	v.lock(ep, depth);
	v.stamp(ep);
	v.for_each_watched(ep, [&](typename View::ep_t sub, typename View::file_t file) {
		if (!sub) {
			v.list_file(file);
			return true;
		}
		int d;
		if (sub == v.inserting_into() || depth > EP_MAX_NESTS)
			d = EP_MAX_NESTS + 1;
		else
			d = loop_check_proc(v, sub, depth + 1) + 1;
		if (d > result)
			result = d;
		return result <= EP_MAX_NESTS;
	});
	v.set_depth(ep, result);
	v.unlock(ep);
	return result;
}

/* The longest chain of instances watching ep. */
template <typename View> int upwards_depth_proc(View &v, typename View::ep_t ep)
{
	int result = 0;

	if (v.visited(ep))
		return v.cached_depth(ep);
	v.for_each_watcher(v.refs(ep), [&](typename View::ep_t up) {
		int d = upwards_depth_proc(v, up) + 1;
		if (d > result)
			result = d;
		return true;
	});
	v.stamp(ep);
	v.set_depth(ep, result);
	return result;
}

/* Adding to: may `into` watch `target` (itself an instance)? */
template <typename View> bool loop_check(View &v, typename View::ep_t into, typename View::ep_t target)
{
	int depth = loop_check_proc(v, target, 0);

	if (depth > EP_MAX_NESTS)
		return false;
	v.up_begin();
	int upwards = upwards_depth_proc(v, into);
	v.up_end();
	return depth + 1 + upwards <= EP_MAX_NESTS;
}

inline int path_count_inc(int *path_count, int depth)
{
	if (depth == 0)
		return 0;
	if (++path_count[depth] > path_limits[depth])
		return -1;
	return 0;
}

/* Counts the paths from the items on head upwards; -1 once a limit or
 * the depth is exceeded. */
template <typename View>
int reverse_path_check_proc(View &v, typename View::head_t head, int depth, int *path_count)
{
	int error = 0;

	if (depth > EP_MAX_NESTS)
		return -1;
	v.for_each_watcher(head, [&](typename View::ep_t ep) {
		typename View::head_t refs = v.refs(ep);

		if (v.empty(refs))
			error = path_count_inc(path_count, depth);
		else
			error = reverse_path_check_proc(v, refs, depth + 1, path_count);
		return error == 0;
	});
	return error;
}

/* The path check of one file, from the head of its watching items. */
template <typename View> bool reverse_path_check_one(View &v, typename View::head_t file_head)
{
	int path_count[PATH_ARR_SIZE] = {};

	return reverse_path_check_proc(v, file_head, 0, path_count) == 0;
}

} // namespace epoll_checks
