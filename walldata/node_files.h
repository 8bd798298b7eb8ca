// The files of a node: where the two directory files point, and the paths
// of the incoming wall file, the wall store and the two lists, worked out
// once for a run (or for a tool that reads the node's files).
#pragma once

#include <string>
#include <string_view>

// A file's path in the two forms the program needs: as messages show it (the
// DOS form the network writes, with backslashes, and control bytes escaped
// as printable() does), and as the host's file system takes it.
struct file_path {
	std::string shown;
	std::string host;
};

// Gives the two forms of the DOS path `dos_path`.
file_path file_path_of(std::string_view dos_path);

struct node_files {
	// The directory prefixes: empty, or ending in a separator.
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	file_path incoming;  // <net>extern\wall.dat
	file_path store;     // <wall>int-wall.dat
	file_path node_list; // <wall>wall.lst
	file_path bad_list;  // <wall>wall.bad
	file_path hub_file;  // <wall>wall.hub: names the hub whose listings count
};

// Gives the network directory of `files` itself, the current one ("." in
// both forms) when its prefix is empty.
file_path network_directory_of(const node_files& files);

// Gives the wall directory of `files` likewise.
file_path wall_directory_of(const node_files& files);

// Why no incoming file stands at the incoming path of a node.
enum class mailbox_state {
	empty,        // its directory is there: nothing arrived
	no_network,   // the network directory is not there
	no_directory, // the network directory is, but the incoming file's own
	              // directory (extern) is not
};

struct mailbox_look {
	mailbox_state state = mailbox_state::empty;
	file_path missing; // the directory that is not there
	std::string cause; // why it is not
};

// Gives why no incoming file stands at `incoming` (the incoming path of
// `files`, or of a file a run imports first): an empty mailbox, or a
// directory that a wrong path in a directory file, or a run started in
// another directory, would otherwise pass off as one for ever.
mailbox_look look_at_mailbox(const node_files& files, const file_path& incoming);

// Gives the files of a node whose directory prefixes are `net_dir` and
// `wall_dir`.
node_files node_files_in(std::string_view net_dir, std::string_view wall_dir);

// The two directory files, looked for in the current directory.
inline constexpr const char* net_directory_file = "torvnet.pth";
inline constexpr const char* wall_directory_file = "int-wall.pth";

// A directory file that a run cannot use, and why.
struct bad_directory_file {
	std::string file;
	std::string cause;
};

// Sets `files` to the files of the node in the current directory: the
// prefixes are the first lines of the two directory files
// (read_directory_file), ".\" where a file is not there or is empty. Gives 0,
// or -1 when a directory file is there but cannot be read, or its first line
// holds a NUL byte, which would cut the path short where the file system
// reads it; `bad` then names that directory file and why, and `files` is
// left as it was.
int read_node_files(node_files& files, bad_directory_file& bad);

// How read_directory_file ended.
enum class directory_file_result {
	read,       // the prefix is the file's first line
	defaulted,  // nothing stands at the path, or the file is empty
	nul_byte,   // its first line (as far as it is kept) holds a NUL byte
	unreadable, // something is there that cannot be opened or read through
};

// Sets `prefix` from the first line of the directory file at `dos_path`: the
// line without its line end, with a backslash appended unless it is empty or
// already ends in a separator. `prefix` changes only when the result is
// `read`; after `unreadable` and `nul_byte`, `cause` says why.
directory_file_result read_directory_file(const std::string& dos_path, std::string& prefix,
                                          std::string& cause);
