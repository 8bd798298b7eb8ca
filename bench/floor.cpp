// The least a run can cost by design, on a directory bench_generate wrote:
// the system calls the importer must make, in the same order, and nothing
// else, with as little work between them as the entries allow. It comes in
// two forms.
//
// The first opens everything for each entry. Per run: the two directory
// files, the signal dispositions, the incoming file opened, checked to be a
// regular file, locked without waiting and checked to be still the file at
// its path. Per entry: the node list looked up for the header's node (open,
// the regular-file check, reads until the name is found or the text ends,
// close); a wall message then looks its node up in the bad list and, unless
// it is there, goes to the store: open for appending (created only when
// missing), the regular-file check, the lock, the look at the store's length
// under it, one write of 123 bytes, close. ADD, DELETE and LIST SITES make
// the lookups, the locked append, the look for a hub file and the list
// replacement the importer makes for them. At the end: the look at the
// incoming file's length, the flushes through write descriptors (the store,
// its directory when this run created the store, a node list appended to),
// the check that the path still names the file read, its removal and the
// flush of its directory.
//
// The second (--held) holds what the run itself holds: each list is read
// once, whole, and then looked at with one `stat` per lookup (read again
// only when the look shows another file, length or time; a name the run
// appends goes into what it holds), and the store is opened, locked and
// looked at once, at the first record, and then written once per record and
// flushed once at the end through the descriptor that holds it. The control
// entries and the end are as in the first form; there is no progress file.
//
// What the run prints goes out through an 8 KiB buffer, as the importer's
// does; for the generated directories it is the same text.
//   bench_floor [--held] DIR
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr std::size_t record_size = 123;
constexpr char ctrl_z = 0x1a;

const char incoming_path[] = "./extern/wall.dat";
const char store_path[] = "./int-wall.dat";
const char node_list_path[] = "./wall.lst";
const char bad_list_path[] = "./wall.bad";
const char hub_file_path[] = "./wall.hub";

char out_buf[8192];
std::size_t out_len = 0;

void flush_output()
{
	if (out_len > 0 && write(1, out_buf, out_len) < 0)
		std::perror("write");
	out_len = 0;
}

void print(std::string_view s)
{
	if (out_len + s.size() > sizeof out_buf)
		flush_output();
	const std::size_t n = std::min(s.size(), sizeof out_buf);
	std::memcpy(out_buf + out_len, s.data(), n);
	out_len += n;
}

// Dots go out at once to a terminal; the bench's output is none.
bool dots_flushed = false;

// The second form: lists and store held.
bool held = false;

extern "C" void note_stop(int) {}

// Opens a file that must be a regular one; a missing one is created (and
// `created` set) only when `create` is given.
int open_regular(const char* path, int flags, bool create = false, bool* created = nullptr)
{
	int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 && errno == ENOENT && create) {
		fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
		if (fd >= 0 && created != nullptr)
			*created = true;
	}
	if (fd < 0)
		return -1;
	struct stat st{};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Lists are read in blocks of this size, as the importer reads them.
constexpr std::size_t block = 16384;
// The longest unfinished line carried over from one block to the next.
constexpr std::size_t carried = 512;
// A LF in front of the text, then the text: every line starts after a LF.
char list_buf[1 + carried + block];

// Gives true when a line of the list equals `name`; reads no further than
// the line that does, nor beyond a Ctrl-Z. The name is searched for with its
// LF in front, so that the lines are not split one by one.
bool in_opened_list(const char* path, std::string_view name)
{
	const int fd = open_regular(path, O_RDONLY);
	if (fd < 0)
		return false;
	char wanted[1 + 256];
	const std::size_t size = 1 + std::min(name.size(), sizeof wanted - 1);
	wanted[0] = '\n';
	std::memcpy(wanted + 1, name.data(), size - 1);
	list_buf[0] = '\n';
	std::size_t kept = 1; // the front LF and the unfinished line after it
	bool found = false;
	bool ended = false;
	while (!found && !ended) {
		const ssize_t n = read(fd, list_buf + kept, block);
		std::size_t len = kept;
		if (n <= 0) {
			ended = true;
		} else {
			len += static_cast<std::size_t>(n);
			if (const void* z = std::memchr(list_buf + kept, ctrl_z, static_cast<std::size_t>(n))) {
				len = static_cast<std::size_t>(static_cast<const char*>(z) - list_buf);
				ended = true;
			}
		}
		std::size_t from = 0;
		std::size_t tail = 0; // where the unfinished last line's LF stands
		for (;;) {
			const void* hit = memmem(list_buf + from, len - from, wanted, size);
			if (hit == nullptr) {
				// list_buf[0] is a LF: one is always found.
				tail = static_cast<std::size_t>(
				    static_cast<const char*>(memrchr(list_buf, '\n', len)) - list_buf);
				break;
			}
			const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - list_buf);
			const std::size_t e = at + size; // just after the name
			if (!ended && (e >= len || (list_buf[e] == '\r' && e + 1 >= len))) {
				tail = at; // the line's end is not read yet
				break;
			}
			if (e == len || list_buf[e] == '\n' ||
			    (list_buf[e] == '\r' && e + 1 < len && list_buf[e + 1] == '\n')) {
				found = true;
				break;
			}
			from = at + 1;
		}
		kept = len - tail;
		if (kept > carried)
			kept = 1; // no line of a node list is that long
		std::memmove(list_buf, list_buf + tail, kept);
	}
	close(fd);
	return found;
}

// A list as the second form holds it: its names, and the look at the file
// they were read from.
struct held_list {
	bool read = false;
	struct stat seen{};
	std::unordered_set<std::string> names;
};

held_list held_node_list;
held_list held_bad_list;

held_list& held_of(const char* path)
{
	return std::strcmp(path, node_list_path) == 0 ? held_node_list : held_bad_list;
}

bool same_look(const struct stat& a, const struct stat& b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the list whole into `list`: its lines up to a Ctrl-Z, without their
// line ends.
void read_list(const char* path, held_list& list)
{
	list.names.clear();
	list.read = true;
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	std::string line;
	bool ended = false;
	ssize_t n;
	while (!ended && (n = read(fd, list_buf, block)) > 0) {
		std::size_t len = static_cast<std::size_t>(n);
		if (const void* z = std::memchr(list_buf, ctrl_z, len)) {
			len = static_cast<std::size_t>(static_cast<const char*>(z) - list_buf);
			ended = true;
		}
		std::size_t pos = 0;
		while (pos < len) {
			const void* lf = std::memchr(list_buf + pos, '\n', len - pos);
			const std::size_t end =
			    lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - list_buf) : len;
			line.append(list_buf + pos, end - pos);
			if (lf == nullptr)
				break;
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			list.names.insert(line);
			line.clear();
			pos = end + 1;
		}
	}
	if (!line.empty())
		list.names.insert(line);
	close(fd);
}

// The lookup of the second form: one stat, and a read when the file changed.
bool in_held_list(const char* path, std::string_view name)
{
	held_list& list = held_of(path);
	struct stat now{};
	if (stat(path, &now) != 0) {
		list.read = false;
		return false;
	}
	if (!list.read || !same_look(now, list.seen)) {
		read_list(path, list);
		list.seen = now;
	}
	return list.names.count(std::string(name)) > 0;
}

bool in_list(const char* path, std::string_view name)
{
	return held ? in_held_list(path, name) : in_opened_list(path, name);
}

bool store_created = false;

// The store as the second form holds it from its first record on.
int held_store = -1;

// Opens the store for appending, locks it and cuts a partial record off its
// end. Gives the descriptor, or -1.
int open_store()
{
	const int fd = open_regular(store_path, O_WRONLY | O_APPEND, true, &store_created);
	if (fd < 0)
		return -1;
	flock(fd, LOCK_EX | LOCK_NB);
	// Once locked, the path must still name the store: a new one may have
	// been renamed in between the open and the lock.
	struct stat at_path{};
	if (stat(store_path, &at_path) != 0)
		std::perror("stat");
	struct stat st{};
	if (fstat(fd, &st) == 0 && st.st_size % static_cast<off_t>(record_size) != 0 &&
	    ftruncate(fd, st.st_size - st.st_size % static_cast<off_t>(record_size)) != 0)
		std::perror("ftruncate");
	return fd;
}

void store_record()
{
	static const char record[record_size] = {};
	print(".");
	if (dots_flushed)
		flush_output();
	if (held && held_store < 0)
		held_store = open_store();
	const int fd = held ? held_store : open_store();
	if (fd < 0)
		return;
	if (write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record))
		std::perror("write");
	if (!held)
		close(fd);
}

bool list_appended = false;

// ADD of a new node: the node list locked, read up to a Ctrl-Z (cut there),
// the name appended.
void append_node(std::string_view name)
{
	const int fd = open_regular(node_list_path, O_RDWR | O_APPEND, true);
	if (fd < 0)
		return;
	flock(fd, LOCK_EX | LOCK_NB);
	off_t length = 0;
	char last = 0;
	for (;;) {
		const ssize_t n = pread(fd, list_buf, block, length);
		if (n <= 0)
			break;
		if (const void* z = std::memchr(list_buf, ctrl_z, static_cast<std::size_t>(n))) {
			length += static_cast<const char*>(z) - list_buf;
			if (ftruncate(fd, length) != 0)
				std::perror("ftruncate");
			break;
		}
		last = list_buf[n - 1];
		length += n;
	}
	std::string line = length > 0 && last != '\n' ? "\r\n" : "";
	line.append(name).append("\r\n");
	if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
		list_appended = true;
		// The second form holds the list with the name.
		if (held && held_node_list.read && fstat(fd, &held_node_list.seen) == 0)
			held_node_list.names.insert(std::string(name));
	}
	close(fd);
}

bool same_file(const struct stat& a, const char* path)
{
	struct stat b{};
	return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sync_file(const char* path, int flags)
{
	const int fd = open(path, flags | O_CLOEXEC);
	if (fd < 0)
		return;
	fsync(fd);
	close(fd);
}

// LIST SITES: the old list locked while a new one, made beside it and locked,
// takes the listing and is renamed over it.
class listing {
public:
	bool begin()
	{
		old_ = open_regular(node_list_path, O_RDONLY);
		if (old_ >= 0)
			flock(old_, LOCK_EX | LOCK_NB);
		struct stat st{};
		if (lstat(node_list_path, &st) != 0 || S_ISLNK(st.st_mode))
			return false; // the bench's list is no link
		remove_stale();
		temp_ = std::string(node_list_path) + ".new" + std::to_string(getpid());
		fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd_ < 0)
			return false;
		flock(fd_, LOCK_EX | LOCK_NB);
		struct stat mine{};
		if (fstat(fd_, &mine) != 0 || !same_file(mine, temp_.c_str()))
			return false;
		struct stat old{};
		if (stat(node_list_path, &old) == 0 && S_ISREG(old.st_mode)) {
			if (fchown(fd_, old.st_uid, old.st_gid) != 0)
				std::perror("fchown");
			fchmod(fd_, old.st_mode & 07777);
		}
		pending_.clear();
		return true;
	}
	void line(std::string_view text)
	{
		pending_.append(text).append("\r\n");
		if (pending_.size() >= 8192)
			flush();
	}
	void commit()
	{
		flush();
		fsync(fd_);
		if (rename(temp_.c_str(), node_list_path) != 0)
			std::perror("rename");
		close(fd_);
		fd_ = -1;
		sync_file(".", O_RDONLY | O_DIRECTORY);
		close(old_);
		old_ = -1;
	}

private:
	void flush()
	{
		if (write(fd_, pending_.data(), pending_.size()) < 0)
			std::perror("write");
		pending_.clear();
	}
	// New lists that killed runs left: removed when no live process holds them.
	static void remove_stale()
	{
		DIR* d = opendir(".");
		if (d == nullptr)
			return;
		const std::string_view prefix = "wall.lst.new";
		while (const dirent* e = readdir(d)) {
			const std::string_view name = e->d_name;
			if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
			    name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
				continue;
			const std::string path = "./" + std::string(name);
			const int fd = open_regular(path.c_str(), O_RDONLY | O_NOFOLLOW);
			if (fd < 0)
				continue;
			struct stat st{};
			if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && same_file(st, path.c_str()))
				unlink(path.c_str());
			close(fd);
		}
		closedir(d);
	}

	int old_ = -1;
	int fd_ = -1;
	std::string temp_;
	std::string pending_;
};

// Gives true when `node` may send the node list: any node when there is no
// hub file, else the one its first line names.
bool from_the_hub(std::string_view node)
{
	struct stat st{};
	if (stat(hub_file_path, &st) != 0)
		return true;
	const int fd = open_regular(hub_file_path, O_RDONLY);
	if (fd < 0)
		return false;
	char first[256];
	const ssize_t n = read(fd, first, sizeof first);
	close(fd);
	if (n <= 0)
		return false;
	std::string_view line(first, static_cast<std::size_t>(n));
	line = line.substr(0, std::min(line.find('\n'), line.find(ctrl_z)));
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	return !line.empty() && line == node;
}

bool is_end_mark(std::string_view line)
{
	return line.size() >= 3 && line[0] == '\x01' && line[1] == '\x01' && line[2] == '\x01';
}

// What the run does with an entry, told by the lines read so far.
enum class state { header, second, message, control, listing };

std::string node; // the header's node name, at most nine characters
state at = state::header;
listing new_list;

void on_line(std::string_view line)
{
	switch (at) {
	case state::header:
		if (is_end_mark(line))
			return;
		node.assign(line.size() > 6 ? line.substr(6, 9) : std::string_view());
		if (!in_list(node_list_path, node))
			print("Non-added node " + node + "\n");
		at = state::second;
		return;
	case state::second:
		if (is_end_mark(line)) {
			at = state::header;
			return;
		}
		at = state::control;
		if (line == "ADD") {
			if (in_list(node_list_path, node))
				return;
			if (in_list(bad_list_path, node)) {
				print("Bad list " + node + " ignored adding\n");
				return;
			}
			print("Adding node " + node + "\n");
			append_node(node);
		} else if (line == "DELETE") {
			if (in_list(node_list_path, node))
				print("Deleting node " + node + " - not implemeted yet\n");
		} else if (line == "LIST SITES") {
			if (in_list(bad_list_path, node)) {
				print("Bad list " + node + " ignored node listing\n");
				return;
			}
			if (!from_the_hub(node)) {
				print("Non-hub " + node + " ignored node listing\n");
				return;
			}
			print("Getting Inter-WALL node listing from HUB " + node + "\n");
			if (new_list.begin())
				at = state::listing;
		} else {
			at = state::message;
		}
		return;
	case state::message:
		if (is_end_mark(line)) {
			if (!in_list(bad_list_path, node))
				store_record();
			at = state::header;
		}
		return;
	case state::control:
		if (is_end_mark(line))
			at = state::header;
		return;
	case state::listing:
		if (is_end_mark(line)) {
			new_list.commit();
			at = state::header;
		} else {
			new_list.line(line);
		}
		return;
	}
}

// How many characters of a line the entry can need: a node name, a control
// word (one more tells "longer"), an end mark, a listed name.
std::size_t wanted_chars()
{
	switch (at) {
	case state::header:
		return 15;
	case state::second:
		return 11;
	case state::listing:
		return 255;
	default:
		return 3;
	}
}

} // namespace

int main(int argc, char** argv)
{
	held = argc == 3 && std::strcmp(argv[1], "--held") == 0;
	if (argc != 2 + (held ? 1 : 0) || chdir(argv[argc - 1]) != 0) {
		std::fprintf(stderr, "usage: bench_floor [--held] DIR\n");
		return 2;
	}
	struct sigaction stop{};
	stop.sa_handler = note_stop;
	sigemptyset(&stop.sa_mask);
	for (int s : {SIGINT, SIGTERM, SIGHUP})
		sigaction(s, &stop, nullptr);
	struct sigaction ignore{};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	for (int s : {SIGPIPE, SIGXFSZ})
		sigaction(s, &ignore, nullptr);
	dots_flushed = isatty(1) != 0;
	// The directory files (absent in a generated directory: the current one).
	for (const char* dir_file : {"torvnet.pth", "int-wall.pth"}) {
		const int fd = open_regular(dir_file, O_RDONLY);
		if (fd >= 0) {
			std::fprintf(stderr, "bench_floor: %s is not read\n", dir_file);
			close(fd);
		}
	}
	print("Process International TORVAXwall info V1.1\n\n");

	const int in = open(incoming_path, read_flags);
	struct stat in_st{};
	if (in < 0 || fstat(in, &in_st) != 0 || !S_ISREG(in_st.st_mode))
		return 1;
	if (flock(in, LOCK_EX | LOCK_NB) != 0 || !same_file(in_st, incoming_path))
		return 1;

	static char buf[16384];
	std::string line;
	std::size_t want = wanted_chars();
	std::size_t taken = 0; // characters of the line, kept or not
	char last = 0;
	bool ended = false;
	ssize_t n;
	while (!ended && (n = read(in, buf, sizeof buf)) > 0) {
		std::size_t len = static_cast<std::size_t>(n);
		if (const void* z = std::memchr(buf, ctrl_z, len)) {
			len = static_cast<std::size_t>(static_cast<const char*>(z) - buf);
			ended = true;
		}
		std::size_t pos = 0;
		while (pos < len) {
			const void* lf = std::memchr(buf + pos, '\n', len - pos);
			const std::size_t span =
			    lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) - pos : len - pos;
			if (line.size() < want)
				line.append(buf + pos, std::min(span, want - line.size()));
			if (span > 0) {
				taken += span;
				last = buf[pos + span - 1];
			}
			pos += span;
			if (lf == nullptr)
				break;
			pos++;
			if (last == '\r' && taken <= want)
				line.pop_back();
			on_line(line);
			line.clear();
			want = wanted_chars();
			taken = 0;
			last = 0;
		}
	}
	if (taken > 0)
		on_line(line);
	print("\n");

	// The end: the length, for growth; the flushes; the removal.
	struct stat now{};
	if (fstat(in, &now) != 0 || now.st_size != in_st.st_size)
		std::fprintf(stderr, "bench_floor: the incoming file grew\n");
	if (held_store >= 0) {
		fsync(held_store);
		close(held_store);
	} else if (!held) {
		sync_file(store_path, O_WRONLY | O_NONBLOCK);
	}
	if (store_created)
		sync_file(".", O_RDONLY | O_DIRECTORY);
	if (list_appended)
		sync_file(node_list_path, O_WRONLY | O_NONBLOCK);
	print("Removing old .\\extern\\wall.dat\n");
	int status = 255;
	if (same_file(in_st, incoming_path) && unlink(incoming_path) == 0) {
		sync_file("./extern", O_RDONLY | O_DIRECTORY);
		status = 0;
	}
	close(in);
	flush_output();
	return status;
}
