// The files of a node: where the two directory files point, and the paths
// of the incoming wall file, the wall store and the two lists, worked out
// once for a run (or for a tool that reads the node's files).
#pragma once

#include <string>
#include <string_view>

// A file's path in the two forms the program needs: as the network writes it
// (DOS form, backslashes), which is how messages show it, and as the host's
// file system takes it.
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
};

// Gives the files of a node whose directory prefixes are `net_dir` and
// `wall_dir`.
node_files node_files_in(std::string_view net_dir, std::string_view wall_dir);

// Gives the files of the node in the current directory: the prefixes are the
// first lines of torvnet.pth and int-wall.pth (read_directory_file), ".\"
// where a file gives none.
node_files read_node_files();

// Sets `prefix` from the first line of the directory file at `dos_path`: the
// line without its line end, with a backslash appended unless it is empty or
// already ends in a separator. A file that cannot be opened or read, is no
// regular file (a FIFO, say) or is empty leaves `prefix` as it was.
void read_directory_file(const std::string& dos_path, std::string& prefix);
