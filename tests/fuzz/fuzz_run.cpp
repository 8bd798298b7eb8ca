// Drives the entry loop in-process on arbitrary node set-ups, in both roles,
// and checks what must hold after every run. The input is the incoming wall
// file, then (after a 0xFE byte) the node list, then (after another) the bad
// list; a list that is not given does not exist.
#include "run/wall_importer.h"
#include "walldata/node_list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& node_dir()
{
	static const std::string path = [] {
		char tmpl[] = "/tmp/wall_fuzz_runXXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			std::abort();
		return std::string(tmpl);
	}();
	return path;
}

std::string at(const char* name)
{
	return node_dir() + "/" + name;
}

void put(const char* name, const std::string* content)
{
	std::remove(at(name).c_str());
	if (content == nullptr)
		return;
	std::ofstream f(at(name), std::ios::binary);
	f << *content;
	if (!f)
		std::abort();
}

bool get(const char* name, std::string& content)
{
	std::ifstream f(at(name), std::ios::binary);
	if (!f)
		return false;
	std::ostringstream s;
	s << f.rdbuf();
	content = s.str();
	return true;
}

int no_program(const std::string&, std::string_view)
{
	return 0;
}

// Every line the run may print; anything else in its output is a fault.
const char* const known_messages[] = {
    "Non-added node ",     "Cannot open ",   "Cannot read ",   "Cannot write ",
    "Bad list ",           "Adding node ",   "Hub sending nodelist\n",
    "HUB ignoring full node listing\n", "Getting Inter-WALL node listing from HUB ",
    "Deleting node ",      "\x1b[1;31mCannot "};

// Gives the number of progress dots in `out`; aborts on output that is
// neither a dot nor a known message.
std::size_t count_dots(const std::string& out)
{
	std::size_t dots = 0;
	std::size_t i = 0;
	while (i < out.size()) {
		if (out[i] == '.') {
			dots++;
			i++;
			continue;
		}
		bool known = false;
		for (const char* m : known_messages)
			known = known || out.compare(i, std::strlen(m), m) == 0;
		std::size_t end = out.find('\n', i);
		if (!known || end == std::string::npos)
			std::abort();
		i = end + 1;
	}
	return dots;
}

void check_field(const char* field, std::size_t size)
{
	const char* nul = static_cast<const char*>(std::memchr(field, '\0', size));
	if (nul == nullptr)
		std::abort();
	for (const char* p = nul; p < field + size; p++)
		if (*p != '\0')
			std::abort();
}

void check_store(std::size_t dots)
{
	std::string store;
	if (!get("int-wall.dat", store)) {
		if (dots != 0)
			std::abort();
		return;
	}
	if (store.size() % sizeof(wall_record) != 0 || store.size() / sizeof(wall_record) != dots)
		std::abort();
	for (std::size_t off = 0; off < store.size(); off += sizeof(wall_record)) {
		wall_record r;
		std::memcpy(&r, store.data() + off, sizeof r);
		check_field(r.second_line, sizeof r.second_line);
		check_field(r.node, sizeof r.node);
		check_field(r.text, sizeof r.text);
		if (std::memcmp(r.text, "\x1b[1;3", 5) != 0 || r.text[5] < '1' || r.text[5] > '7' ||
		    r.text[6] != 'm')
			std::abort();
	}
}

void check_no_leftovers()
{
	DIR* d = opendir(node_dir().c_str());
	if (d == nullptr)
		std::abort();
	while (dirent* e = readdir(d)) {
		std::string name = e->d_name;
		if (name != "." && name != ".." && name != "in" && name != "wall.lst" &&
		    name != "wall.bad" && name != "int-wall.dat")
			std::abort();
	}
	closedir(d);
}

void run_once(const std::vector<std::string>& parts, bool hub)
{
	put("in", &parts[0]);
	put("wall.lst", parts.size() > 1 ? &parts[1] : nullptr);
	put("wall.bad", parts.size() > 2 ? &parts[2] : nullptr);
	put("int-wall.dat", nullptr);

	run_state run;
	run.wall_dir = node_dir() + "/";
	run.hub_mode = hub;
	run.start_program = no_program;
	text_reader incoming;
	if (incoming.open(at("in")) != 0)
		std::abort();
	std::ostringstream out;
	if (import_entries(run, incoming, out) != 0)
		std::abort();

	check_store(count_dots(out.str()));
	std::string list;
	const bool had_list = parts.size() > 1;
	if (get("wall.lst", list) && (!had_list || list != parts[1]) && !list.empty() &&
	    !list.ends_with("\r\n"))
		std::abort();
	check_no_leftovers();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	std::vector<std::string> parts(1);
	for (std::size_t i = 0; i < size; i++) {
		if (data[i] == 0xfe && parts.size() < 3)
			parts.emplace_back();
		else
			parts.back().push_back(static_cast<char>(data[i]));
	}
	run_once(parts, false);
	run_once(parts, true);
	return 0;
}
