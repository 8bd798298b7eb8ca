#include "walldata/node_files.h"

#include "platform/dos_path.h"
#include "platform/text_file.h"

file_path file_path_of(std::string_view dos_path)
{
	return {std::string(dos_path), host_path(dos_path)};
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
	return files;
}

node_files read_node_files()
{
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	read_directory_file("torvnet.pth", net_dir);
	read_directory_file("int-wall.pth", wall_dir);
	return node_files_in(net_dir, wall_dir);
}

void read_directory_file(const std::string& dos_path, std::string& prefix)
{
	text_reader file;
	if (file.open(host_path(dos_path)) != 0)
		return;
	std::string line;
	if (file.read_line(line) != 1)
		return;
	prefix = line;
	if (!prefix.empty() && !ends_in_separator(prefix))
		prefix += '\\';
}
