#include "walldata/node_files.h"

#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/text_file.h"

file_path file_path_of(std::string_view dos_path)
{
	return {printable(dos_path), host_path(dos_path)};
}

node_files node_files_in(std::string_view net_dir, std::string_view wall_dir)
{
	node_files files;
	files.net_dir = net_dir;
	files.wall_dir = wall_dir;
	files.incoming = file_path_of(files.net_dir + "extern\\wall.dat");
	files.store = file_path_of(files.wall_dir + "int-wall.dat");
	files.node_list = file_path_of(files.wall_dir + "wall.lst");
	files.bad_list = file_path_of(files.wall_dir + "wall.bad");
	files.hub_file = file_path_of(files.wall_dir + "wall.hub");
	return files;
}

int read_node_files(node_files& files, std::string& bad_file)
{
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	if (read_directory_file(net_directory_file, net_dir) < 0) {
		bad_file = net_directory_file;
		return -1;
	}
	if (read_directory_file(wall_directory_file, wall_dir) < 0) {
		bad_file = wall_directory_file;
		return -1;
	}
	files = node_files_in(net_dir, wall_dir);
	return 0;
}

int read_directory_file(const std::string& dos_path, std::string& prefix)
{
	text_reader file;
	if (file.open(host_path(dos_path)) != 0)
		return 0;
	std::string line;
	if (file.read_line(line) != 1)
		return 0;
	if (line.find('\0') != std::string::npos)
		return -1;
	prefix = line;
	if (!prefix.empty() && !ends_in_separator(prefix))
		prefix += '\\';
	return 1;
}
