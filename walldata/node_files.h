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

// Gives the files of a node whose directory prefixes are `net_dir` and
// `wall_dir`.
node_files node_files_in(std::string_view net_dir, std::string_view wall_dir);

// The two directory files, looked for in the current directory.
inline constexpr const char* net_directory_file = "torvnet.pth";
inline constexpr const char* wall_directory_file = "int-wall.pth";

// Sets `files` to the files of the node in the current directory: the
// prefixes are the first lines of the two directory files
// (read_directory_file), ".\" where a file gives none. Gives 0, or -1 when
// the first line of a directory file holds a NUL byte, which would cut the
// path short where the file system reads it; `bad_file` then names that
// directory file and `files` is left as it was.
int read_node_files(node_files& files, std::string& bad_file);

// Sets `prefix` from the first line of the directory file at `dos_path`: the
// line without its line end, with a backslash appended unless it is empty or
// already ends in a separator. Gives 1 when it did; 0, leaving `prefix` as
// it was, when the file cannot be opened or read, is no regular file (a FIFO,
// say) or is empty; -1, leaving `prefix` as it was, when the first line (as
// far as it is kept) holds a NUL byte.
int read_directory_file(const std::string& dos_path, std::string& prefix);
