/*
 * Works out where a node's files lie and, when no incoming file is found, which directory is to
 * blame. read_node_files starts from two default prefixes, lets read_directory_file replace
 * either, and only then has node_files_in append the fixed file names. Paths are joined as DOS
 * text, and file_path_of derives the shown and host forms from the same string, so the two stay in
 * step.
 */
#include "walldata/node_files.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/dos_path.h"
#include "platform/text_file.h"

file_path file_path_of(std::string_view dos_path)
{
	return {printable(dos_path), host_path(dos_path)};
}

file_path network_directory_of(const node_files& files)
{
	// Only an empty prefix gives an empty path.
	return file_path_of(files.net_dir.empty() ? std::string_view(".")
	                                          : std::string_view(files.net_dir));
}

file_path wall_directory_of(const node_files& files)
{
	return file_path_of(files.wall_dir.empty() ? std::string_view(".")
	                                           : std::string_view(files.wall_dir));
}

mailbox_look look_at_mailbox(const node_files& files, const file_path& incoming)
{
	mailbox_look look;
	// A directory is put in `missing` before it is tested, so after `empty` the field still names
	// the incoming file's directory, though that one exists.
	look.missing = network_directory_of(files);
	if (!is_directory(look.missing.host, look.cause)) {
		look.state = mailbox_state::no_network;
		return look;
	}
	const std::size_t sep = incoming.shown.find_last_of('\\');
	look.missing = file_path{incoming.shown.substr(0, sep == std::string::npos ? 0 : sep + 1),
	                         directory_of(incoming.host)};
	look.state = is_directory(look.missing.host, look.cause) ? mailbox_state::empty
	                                                         : mailbox_state::no_directory;
	return look;
}

node_files node_files_in(std::string_view net_dir, std::string_view wall_dir)
{
	node_files files;
	files.net_dir = net_dir;
	files.wall_dir = wall_dir;
	// The names are joined with no separator added: "C:\wall\" gives "C:\wall\wall.lst", but
	// "C:\wall" would give "C:\wallwall.lst".
	files.incoming = file_path_of(files.net_dir + "extern\\wall.dat");
	files.store = file_path_of(files.wall_dir + "int-wall.dat");
	files.node_list = file_path_of(files.wall_dir + "wall.lst");
	files.bad_list = file_path_of(files.wall_dir + "wall.bad");
	files.hub_file = file_path_of(files.wall_dir + "wall.hub");
	return files;
}

int read_node_files(node_files& files, bad_directory_file& bad)
{
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	// The loop fills locals, so a failure on the second file cannot leave `files` half changed.
	// When both files are bad, only the network one is reported.
	for (const auto& [name, prefix] : {std::pair{net_directory_file, &net_dir},
	                                   std::pair{wall_directory_file, &wall_dir}}) {
		std::string cause;
		const directory_file_result r = read_directory_file(name, *prefix, cause);
		if (r == directory_file_result::nul_byte || r == directory_file_result::unreadable) {
			bad = {name, cause};
			return -1;
		}
	}
	files = node_files_in(net_dir, wall_dir);
	return 0;
}

directory_file_result read_directory_file(const std::string& dos_path, std::string& prefix,
                                          std::string& cause)
{
	const first_line first = read_first_line(host_path(dos_path));
	switch (first.result) {
	case first_line_result::read:
		break;
	case first_line_result::absent:
	case first_line_result::no_line:
		return directory_file_result::defaulted;
	case first_line_result::unreadable:
		cause = first.cause;
		return directory_file_result::unreadable;
	}
	if (first.line.find('\0') != std::string::npos) {
		cause = "its first line holds a NUL byte";
		return directory_file_result::nul_byte;
	}
	prefix = first.line;
	// "D:\net" becomes "D:\net\". An empty line stays empty, because a lone backslash would mean
	// the root instead of the current directory.
	if (!prefix.empty() && !ends_in_separator(prefix))
		prefix += '\\';
	return directory_file_result::read;
}
