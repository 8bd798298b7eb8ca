// forgetting_fs itself: after a cut and a remount the directory holds what
// was flushed and nothing else, each file under its own number, on another
// device number.
#include "forgetting_mount.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

struct forget_case {
	const char* name;
	// Done in the directory d/, where a.txt holds "old", all of it on disk.
	void (*change)(const std::string& d);
	// The names of d/ after the cut, with their bytes.
	std::map<std::string, std::string> kept;
	// The name that carries a.txt's number after the cut, or "".
	const char* old_file;
};

class forgetting : public ::testing::TestWithParam<forget_case> {
protected:
	void SetUp() override
	{
		const std::string why = why_no_fuse();
		if (!why.empty())
			GTEST_SKIP() << "forgetting_fs cannot be mounted here: " << why;
	}
};

std::map<std::string, std::string> contents(const std::string& dir)
{
	std::map<std::string, std::string> found;
	for (const auto& e : std::filesystem::directory_iterator(dir))
		found[e.path().filename().string()] = read_file(e.path().string());
	return found;
}

ino_t number_of(const std::string& path)
{
	struct stat st{};
	return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_P(forgetting, keeps_only_what_was_flushed)
{
	const forget_case& c = GetParam();
	forgetting_mount fs([](const std::string& backing) {
		std::filesystem::create_directory(backing + "/d");
		write_file(backing + "/d/a.txt", "old");
	});
	ASSERT_TRUE(fs.up());
	const std::string d = fs.at("d");
	const ino_t number = number_of(d + "/a.txt");
	const dev_t device = fs.device();
	c.change(d);
	ASSERT_EQ(fs.ask("cut"), "ok");
	const std::string moved = fs.ask("remount");
	ASSERT_TRUE(moved.starts_with("ok")) << moved;
	EXPECT_NE(fs.device(), device);
	EXPECT_EQ(contents(d), c.kept);
	if (*c.old_file) {
		EXPECT_EQ(number_of(d + "/" + c.old_file), number);
	}
}

INSTANTIATE_TEST_SUITE_P(
    forgetting_fs, forgetting,
    ::testing::Values(
        forget_case{"data_not_flushed",
                    [](const std::string& d) { write_file(d + "/a.txt", "new"); },
                    {{"a.txt", "old"}}, "a.txt"},
        forget_case{"data_flushed",
                    [](const std::string& d) { write_file(d + "/a.txt", "new", true); },
                    {{"a.txt", "new"}}, "a.txt"},
        forget_case{"name_not_flushed",
                    [](const std::string& d) { write_file(d + "/b.txt", "b", true); },
                    {{"a.txt", "old"}}, "a.txt"},
        forget_case{"name_flushed_data_not",
                    [](const std::string& d) {
	                    write_file(d + "/b.txt", "b");
	                    flush_dir(d);
                    },
                    {{"a.txt", "old"}, {"b.txt", ""}}, "a.txt"},
        forget_case{"rename_not_flushed",
                    [](const std::string& d) {
	                    std::filesystem::rename(d + "/a.txt", d + "/c.txt");
                    },
                    {{"a.txt", "old"}}, "a.txt"},
        forget_case{"rename_flushed",
                    [](const std::string& d) {
	                    std::filesystem::rename(d + "/a.txt", d + "/c.txt");
	                    flush_dir(d);
                    },
                    {{"c.txt", "old"}}, "c.txt"},
        forget_case{"removal_not_flushed",
                    [](const std::string& d) {
	                    write_file(d + "/a.txt", "new", true);
	                    std::filesystem::remove(d + "/a.txt");
                    },
                    {{"a.txt", "new"}}, "a.txt"},
        forget_case{"removal_flushed",
                    [](const std::string& d) {
	                    std::filesystem::remove(d + "/a.txt");
	                    flush_dir(d);
                    },
                    {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The seed 2 lets the second and third sector of a three-sector write
// through and not the first; the length grows to the last one kept.
TEST(forgetting_fs, tears_the_write_in_flight_by_its_seed)
{
	const std::string why = why_no_fuse();
	if (!why.empty())
		GTEST_SKIP() << "forgetting_fs cannot be mounted here: " << why;
	forgetting_mount fs([](const std::string& backing) { write_file(backing + "/a.txt", "old"); });
	ASSERT_TRUE(fs.up());
	ASSERT_EQ(fs.ask("arm write 1 before 0 2 a.txt"), "ok");
	const std::string x(512, 'x'), y(512, 'y'), z(512, 'z');
	// The cut comes within this write, which fails.
	EXPECT_THROW(write_file(fs.at("a.txt"), x + y + z), std::runtime_error);
	EXPECT_EQ(fs.ask("fired"), "yes before write /a.txt torn 2/3 -++");
	const std::string moved = fs.ask("remount");
	ASSERT_TRUE(moved.starts_with("ok")) << moved;
	EXPECT_EQ(read_file(fs.at("a.txt")), "old" + std::string(509, '\0') + y + z);
}

} // namespace
