// Kept entries that cannot be written anywhere near the incoming file (its
// disk is full) stand in the wall directory, and the next run imports them
// first; they are never said to be kept where they are not.
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string message_entry(const std::string& text)
{
	return wall_entry("123456NODE1", "S", {text});
}

// A small file system at `dir`, filled to its last byte after `before`
// has put what it needs there; unmounted when it goes.
class full_disk {
public:
	explicit full_disk(const std::string& dir) : dir_(dir)
	{
		mounted_ = ::mount("none", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
	}
	~full_disk()
	{
		if (mounted_)
			(void)::umount2(dir_.c_str(), MNT_DETACH);
	}
	full_disk(const full_disk&) = delete;
	full_disk& operator=(const full_disk&) = delete;

	bool mounted() const { return mounted_; }

	// Fills what is left, so that the next write meets ENOSPC.
	bool fill()
	{
		const int fd = ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT, 0600);
		if (fd < 0)
			return false;
		const std::string block(4096, 'f');
		while (::write(fd, block.data(), block.size()) > 0) {
		}
		while (::write(fd, block.data(), 1) > 0) {
		}
		const bool full = errno == ENOSPC;
		::close(fd);
		return full;
	}

private:
	std::string dir_;
	bool mounted_ = false;
};

TEST(kept_elsewhere, entries_that_fit_nowhere_near_the_incoming_file_stand_in_the_wall_directory)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "mounting the small file system that fills up needs root";
	const std::string incoming = message_entry("one") + message_entry("two");
	node_dir dir("");
	fs::remove(dir.at("extern/wall.dat"));
	full_disk disk(dir.at("extern"));
	if (!disk.mounted())
		GTEST_SKIP() << "no tmpfs could be mounted here";
	dir.write("extern/wall.dat", incoming);
	dir.write("extern/delivery", message_entry("three"));
	ASSERT_TRUE(disk.fill());
	// The store cannot be opened, so that both messages are kept.
	dir.make_dir("int-wall.dat");
	int status = -1;
	std::string out;
	{
		run_in a(dir);
		a.run.settings.before_last_look = [&] {
			// A deliverer that exchanges its file in and removes what comes
			// out: the file that was read is gone.
			ASSERT_EQ(::renameat2(AT_FDCWD, dir.at("extern/delivery").c_str(), AT_FDCWD,
			                      dir.at("extern/wall.dat").c_str(), RENAME_EXCHANGE),
			          0);
			ASSERT_EQ(::unlink(dir.at("extern/delivery").c_str()), 0);
		};
		status = a.import();
		out = a.out.str();
	}
	EXPECT_EQ(status, 255);
	std::vector<std::string> kept;
	for (const std::string& name : dir.names())
		if (name.find(".wall_importer-kept.") != std::string::npos)
			kept.push_back(name);
	ASSERT_EQ(kept.size(), 1u) << out;
	EXPECT_TRUE(std::regex_match(kept[0], std::regex("wall\\.dat\\.[0-9a-f]{16}\\.wall_importer-kept\\."
	                                                 "[0-9]{12}\\.[0-9]+\\.0")))
	    << kept[0];
	const std::string cannot_open = "\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n";
	EXPECT_EQ(out, "." + cannot_open + "\nKeeping 2 entries in .\\" + kept[0] +
	                   "\nCannot write .\\extern\\wall.dat\n");
	EXPECT_EQ(dir.read(kept[0]), incoming);
	EXPECT_EQ(dir.read("extern/wall.dat"), message_entry("three"));

	// With the store mended, the next run imports the kept entries first.
	fs::remove(dir.at("int-wall.dat"));
	const run_result next = run_importer(dir.path());
	EXPECT_EQ(next.out, banner + "..\nRemoving old .\\" + kept[0] + "\n." + removing) << next.err;
	// Each file its own summary, the kept file's first.
	EXPECT_EQ(next.err, "wall_importer: .\\" + kept[0] +
	                        ": 2 stored, 0 refused, 0 control entries, 0 kept\n" +
	                        summary_of_incoming + "1 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(next.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "one"),
	                                                   stored_record("S", "NODE1", "two"),
	                                                   stored_record("S", "NODE1", "three")}),
	          "");
	EXPECT_FALSE(dir.exists(kept[0]));
}

} // namespace

namespace {

TEST(kept_elsewhere, entries_that_fit_in_no_file_are_never_said_to_be_kept)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "mounting the small file systems that fill up needs root";
	const std::string incoming = message_entry("one") + message_entry("two");
	node_dir dir("");
	fs::remove(dir.at("extern/wall.dat"));
	dir.make_dir("wall");
	dir.write("int-wall.pth", "wall\r\n");
	full_disk net(dir.at("extern"));
	full_disk wall(dir.at("wall"));
	if (!net.mounted() || !wall.mounted())
		GTEST_SKIP() << "no tmpfs could be mounted here";
	dir.write("wall/wall.lst", "NODE1\r\n");
	dir.write("wall/wall.bad", "");
	dir.make_dir("wall/int-wall.dat");
	dir.write("extern/wall.dat", incoming);
	dir.write("extern/delivery", message_entry("three"));
	ASSERT_TRUE(net.fill());
	int status = -1;
	std::string out;
	std::ostringstream err;
	{
		run_in a(dir);
		a.run.settings.files = node_files_in(".\\", "wall\\");
		a.run.causes = cause_lines(a.out, err);
		a.run.settings.before_last_look = [&] {
			ASSERT_EQ(::renameat2(AT_FDCWD, dir.at("extern/delivery").c_str(), AT_FDCWD,
			                      dir.at("extern/wall.dat").c_str(), RENAME_EXCHANGE),
			          0);
			ASSERT_EQ(::unlink(dir.at("extern/delivery").c_str()), 0);
			ASSERT_TRUE(wall.fill());
		};
		status = a.import();
		out = a.out.str();
	}
	EXPECT_EQ(status, 255);
	const std::string cannot_open = "\x1b[1;31mCannot open wall\\int-wall.dat file\x1b[0m\n";
	EXPECT_EQ(out, "." + cannot_open + "\nCannot write .\\extern\\wall.dat\n");
	// No "Keeping" line: none kept.
	EXPECT_TRUE(err.str().ends_with("wall_importer: .\\extern\\wall.dat: 2 entries could not be kept "
	                                "anywhere\n" +
	                                summary_of_incoming + "0 stored, 0 refused, 0 control entries, 0 kept\n"))
	    << err.str();
	EXPECT_EQ(dir.read("extern/wall.dat"), message_entry("three"));
}

} // namespace
