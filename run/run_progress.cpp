#include "run/run_progress.h"

#include "platform/disk.h"

namespace {

constexpr off_t record_size = sizeof(wall_record);

// Gives who the file at `path` is and its length; device and inode 0 when
// nothing is there.
file_identity identity_or_none(const std::string& path)
{
	file_identity id;
	if (identify_path(path, id) != path_look::found)
		id = file_identity{};
	return id;
}

bool is_none(const file_identity& id)
{
	return id.device == 0 && id.inode == 0;
}

bool same(const file_identity& a, const file_identity& b)
{
	return a.device == b.device && a.inode == b.inode;
}

// Gives the figures to go on from: those of now, unless the store or the
// node list is shorter than they say (a power cut took what they counted);
// then those of the last flush, which were on stable storage.
const progress_figures& figures_to_trust(const progress_record& found, const file_identity& store,
                                         const file_identity& list)
{
	const progress_figures& now = found.now;
	const bool store_lost = same(now.store, store) && store.length < now.store.length;
	const bool list_lost = same(now.list, list) && list.length < now.list.length;
	return store_lost || list_lost ? found.flushed : now;
}

// Goes on from `f`: the entries the earlier run kept are tried again, and
// the records it stored behind what it noted are looked for.
void go_on_from(run_state& run, const progress_figures& f, const file_identity& store_now)
{
	run_ledger& l = run.ledger;
	for (int i = 0; i < f.kept_count; i++)
		l.retry[i] = f.kept[i];
	l.retry_count = f.kept_count;
	const off_t whole = store_now.length - store_now.length % record_size;
	if (is_none(store_now))
		return;
	// A store that was not there then may have been made by that run.
	if (is_none(f.store) || same(f.store, store_now)) {
		l.match_at = is_none(f.store) ? 0 : f.store.length;
		l.match_end = whole;
		l.progress.store = is_none(f.store) ? file_identity{store_now.device, store_now.inode, 0}
		                                    : f.store;
	}
}

} // namespace

start_point find_start(run_state& run, const file_path& path, incoming_file& incoming,
                       std::ostream& out)
{
	const node_files& files = run.settings.files;
	run_ledger& l = run.ledger;
	l.match_at = l.match_end = 0;
	l.retry_count = 0;
	l.progress_frozen = false;
	l.list_changed = false;
	const file_path progress = file_path_of(files.wall_dir + progress_name(incoming.identity()));
	progress_figures start;
	start.store = identity_or_none(files.store.host);
	start.list = identity_or_none(files.node_list.host);
	l.progress = start;
	start_point point = start_point::first_byte;
	progress_record found;
	std::string cause;
	switch (read_progress(progress.host, incoming.identity(), found, cause)) {
	case progress_look::absent:
		break;
	case progress_look::unreadable:
		out << "Cannot read " << progress.shown << "\n";
		run.causes.report(progress.shown, cause);
		return start_point::cannot_read;
	case progress_look::damaged:
		out << "Starting " << path.shown << " from its first byte: its progress file "
		    << progress.shown << " is damaged\n";
		break;
	case progress_look::found: {
		const progress_figures& f = figures_to_trust(found, start.store, start.list);
		switch (incoming.go_on_from(f.done, f.checksum)) {
		case incoming_file::going_on::from_there:
			out << "Going on in " << path.shown << " from byte " << f.done
			    << ", where an earlier run stopped\n";
			l.progress = f;
			l.progress.list = start.list;
			go_on_from(run, f, start.store);
			point = start_point::going_on;
			break;
		case incoming_file::going_on::from_start:
			out << "Starting " << path.shown
			    << " from its first byte: it changed since an earlier run stopped in it\n";
			break;
		case incoming_file::going_on::read_failed:
			return start_point::read_failed;
		}
		break;
	}
	}
	// Without its progress file the run goes as it always went: what it
	// stores is taken back when the incoming file must stay as it was read.
	(void)run.progress.begin(progress.host, incoming.identity(), l.progress);
	l.last_flush_ms = monotonic_ms();
	return point;
}

void note_retried(run_state& run, const kept_span& span, bool kept)
{
	run_ledger& l = run.ledger;
	if (!run.progress.active() || l.progress_frozen || kept)
		return;
	progress_figures& f = l.progress;
	int at = 0;
	while (at < f.kept_count && (f.kept[at].from != span.from || f.kept[at].to != span.to))
		at++;
	if (at == f.kept_count)
		return;
	for (; at + 1 < f.kept_count; at++)
		f.kept[at] = f.kept[at + 1];
	f.kept_count--;
	if (l.list_changed) {
		f.list = identity_or_none(run.settings.files.node_list.host);
		l.list_changed = false;
	}
	run.progress.record(f);
}

void note_finished(run_state& run, incoming_file& incoming, const kept_span* kept)
{
	run_ledger& l = run.ledger;
	if (!run.progress.active() || l.progress_frozen)
		return;
	progress_figures& f = l.progress;
	if (kept != nullptr) {
		// Behind more kept entries than the figures hold, `done` stays; the
		// store tells the next run which of the later messages are stored.
		if (f.kept_count == progress_kept_limit) {
			l.progress_frozen = true;
			return;
		}
		f.kept[f.kept_count++] = *kept;
	}
	f.done = incoming.entries().offset();
	f.checksum = incoming.checksum();
	if (l.list_changed) {
		f.list = identity_or_none(run.settings.files.node_list.host);
		l.list_changed = false;
	}
	run.progress.record(f);
	const long long now = monotonic_ms();
	if (now >= 0 && now - l.last_flush_ms < run.settings.progress_flush_ms)
		return;
	l.last_flush_ms = now;
	const node_files& files = run.settings.files;
	if ((l.stored.records > 0 && sync_file(files.store.host) != 0) ||
	    (l.node_list_appended && sync_file(files.node_list.host) != 0))
		return;
	(void)run.progress.flush();
}

void end_progress(run_state& run)
{
	run.progress.remove();
}

void remove_stale_progress_files(const run_state& run, const std::vector<std::string>& incoming)
{
	std::vector<file_identity> live;
	for (const std::string& host : incoming) {
		file_identity id;
		if (identify_path(host, id) == path_look::found)
			live.push_back(id);
	}
	remove_stale_progress(directory_of(run.settings.files.store.host), live);
}
