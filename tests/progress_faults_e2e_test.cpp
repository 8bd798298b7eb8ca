// The progress file under real faults: a full disk, another program that
// cuts it short, a link at its name, a failing flush, a wall directory the
// run may not write. A run either has a progress file it can trust or
// stores nothing it could store twice, and says why.
#include "platform/fault_hook.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

// ---------------------------------------------------------------------------

// A tmpfs of 64 KiB mounted at `at` while it lives.
class small_file_system {
public:
	// The members are initialised in the order of their declaration: at_ is copied before the
	// mount, so nothing comes between mount() and the reading of errno, and error_ can rely on
	// mounted_.
	explicit small_file_system(const std::string& at)
	    : at_(at), mounted_(mount("none", at.c_str(), "tmpfs", 0, "size=64k") == 0),
	      error_(mounted_ ? 0 : errno)
	{
	}
	~small_file_system()
	{
		// umount fails with EBUSY while something in the file system is still in use. The lazy
		// detach then takes it out of the directory tree at once, so the mount point does not stay
		// covered.
		if (mounted_ && umount(at_.c_str()) != 0)
			(void)umount2(at_.c_str(), MNT_DETACH);
	}
	// A copy would unmount the same path a second time.
	small_file_system(const small_file_system&) = delete;
	small_file_system& operator=(const small_file_system&) = delete;

	bool mounted() const { return mounted_; }
	// Why it could not be mounted.
	int error() const { return error_; }

private:
	std::string at_;
	bool mounted_;
	int error_;
};

// Grows a new file at `path` until its file system has no room left; gives
// whether it got there.
bool fill_up(const std::string& path)
{
	// O_EXCL makes this fail if the file exists.
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	const std::string block(4096, 'f');
	// Near the end a write may be short and still count as progress; the next one then fails and
	// ends the loop. On 64 KiB at most 16 such blocks could fit, fewer with other files there.
	while (write(fd, block.data(), block.size()) > 0) {
	}
	// Read before close(), which may change errno. An end for another reason than a full disk
	// gives false.
	const bool full = errno == ENOSPC;
	close(fd);
	return full;
}

TEST(progress_faults, full_disk_stops_the_run_before_it_imports_anything)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can mount a small file system";
	temp_dir base;
	base.make_dir("node");
	// Declared after `base`, so it is destroyed first and the mount is gone before the directory
	// it covers is dealt with.
	const small_file_system fs(base.at("node"));
	if (!fs.mounted())
		GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(fs.error());
	base.write("node/extern/wall.dat", messages(0, 2));
	base.write("node/wall.lst", "NODE1\r\n");
	base.write("node/wall.bad", "BADNODE\r\n");
	// Comes after the other files are written, as they need room in the same file system.
	ASSERT_TRUE(fill_up(base.at("node/filler")));
	const std::string node = base.at("node");
	const std::string name = progress_name_of(node);
	const run_result r = run_importer(node);
	EXPECT_EQ(r.out, banner + "Cannot write .\\" + name + "\n");
	EXPECT_EQ(r.err, "wall_importer: .\\" + name + ": No space left on device\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(base.read("node/extern/wall.dat"), messages(0, 2));
	// No progress file and no store may be left behind, not even an empty one: a name can still be
	// created on a full disk when only the data finds no room.
	EXPECT_EQ(base.names("node"),
	          (std::vector<std::string>{"extern", "filler", "wall.bad", "wall.lst"}));
}

// ---------------------------------------------------------------------------

// What bullet.exe, started for the ADD, does to the progress file before it
// takes long enough that the run writes it again right behind.
struct changed_progress_case {
	const char* name;
	const char* change; // a shell command; NAME is the progress file
};

class progress_file_changed_by_another : public ::testing::TestWithParam<changed_progress_case> {};

TEST_P(progress_file_changed_by_another, ends_the_run_and_the_next_completes)
{
	// The ADD stands in the middle, so that two messages are stored before bullet.exe runs and two
	// remain for the next run.
	const std::string incoming =
	    messages(0, 2) + wall_entry("123456NEWNODE", "ADD") + messages(2, 4);
	node_dir dir(incoming);
	const std::string name = progress_name_of(dir.path());
	// The script sets its own PATH because the run is started with PATH=/nonexistent, under which
	// truncate, cp, mv and sleep would not be found.
	dir.write("bullet.exe", "#!/bin/sh\nPATH=/usr/bin:/bin\nNAME=" + name + "\n" +
	                            GetParam().change + "\nsleep 0.3\n");
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	const auto no_path = [] { setenv("PATH", "/nonexistent", 1); };
	const run_result r = run_importer(dir.path(), {"hub"}, no_path);
	EXPECT_EQ(r.out, banner + "..Non-added node NEWNODE\nAdding node NEWNODE\nHub sending nodelist\n"
	                          "Cannot write .\\" +
	                     name + "\n\n");
	EXPECT_EQ(r.err, "wall_importer: .\\" + name + ": it was changed by another program\n" +
	                     summary_of_incoming + "2 stored, 0 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 255);
	// Just the two messages before the ADD, at 123 bytes a record. The run stops without storing
	// the later ones, since it could no longer note them.
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	// The incoming file has to stay whole, as the next run takes the remaining messages from it.
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);

	const run_result next = run_importer(dir.path(), {"hub"}, no_path);
	EXPECT_EQ(next.status, 0) << next.out << next.err;
	// Four records and not six: the next run must not store the first two again, although the
	// progress file was cut or replaced in between.
	EXPECT_EQ(dir.read("int-wall.dat").size(), 4u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// The cut leaves 2048 of the file's 4096 bytes, one slot of two. The replacement has the same
// length and bytes but is another inode, so comparing size or contents would not notice it.
INSTANTIATE_TEST_SUITE_P(
    progress_faults, progress_file_changed_by_another,
    ::testing::Values(changed_progress_case{"cut_to_one_slot", "truncate -s 2048 \"$NAME\""},
                      // A copy of it, of the same length, renamed over it.
                      changed_progress_case{"replaced", "cp \"$NAME\" \"$NAME.copy\" && mv \"$NAME.copy\" \"$NAME\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct foreign_file_case {
	const char* name;
	// Creates the link at the progress file's name and gives 0 on success, as link() and symlink()
	// do.
	int (*make)(const char* store, const char* progress);
	const char* cause;
};

class foreign_file_at_progress_name : public ::testing::TestWithParam<foreign_file_case> {};

TEST_P(foreign_file_at_progress_name, is_not_read_and_the_run_touches_nothing)
{
	const foreign_file_case& c = GetParam();
	node_dir dir(messages(0, 2));
	// The text starts with a terminal escape sequence. The output is compared exactly below, so
	// any of the store's bytes that got into a message would fail the test.
	dir.write("int-wall.dat", record_bytes("S", "NODE1", "\x1b[1;31mmessage 0"));
	const std::string name = progress_name_of(dir.path());
	ASSERT_EQ(c.make(dir.at("int-wall.dat").c_str(), dir.at(name).c_str()), 0);
	// Taken after the link is made, so it is part of the state that the run must leave as it was.
	const std::string before = dir.snapshot();
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Cannot read .\\" + name + "\n");
	EXPECT_EQ(r.err, "wall_importer: .\\" + name + ": " + c.cause + "\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), before);
	EXPECT_EQ(dir.read("int-wall.dat"), record_bytes("S", "NODE1", "\x1b[1;31mmessage 0"));
}

// A hard link is a regular file like any other and shows itself only by its link count. A write
// through either link would land in the store and destroy messages.
INSTANTIATE_TEST_SUITE_P(
    progress_faults, foreign_file_at_progress_name,
    ::testing::Values(
        foreign_file_case{"hard_link_to_the_store",
                          [](const char* store, const char* at) { return link(store, at); },
                          "a file with another name too"},
        foreign_file_case{"symbolic_link_to_the_store",
                          [](const char*, const char* at) { return symlink("int-wall.dat", at); },
                          "a symbolic link, which is not followed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct flush_fault_case {
	const char* name;
	disk_call kind;
	// Narrows the fault to calls whose path has this part; it is empty where the hook gets no
	// path.
	const char* path_part;
};

class first_flush_fails : public ::testing::TestWithParam<flush_fault_case> {};

TEST_P(first_flush_fails, run_imports_nothing_and_leaves_no_progress_file)
{
	const flush_fault_case& c = GetParam();
	node_dir dir(messages(0, 2));
	const std::string name = progress_name_of(dir.path());
	std::ostringstream err;
	int status = -1;
	std::string out;
	{
		run_in in(dir);
		// Sends the cause lines to `err`, apart from the run's own output, so that the two can be
		// compared separately.
		in.run.causes = cause_lines(in.out, err);
		// Armed only once the directory and the run are set up, so that their own disk calls
		// cannot use the fault up.
		fail_next(c.kind, c.path_part);
		status = in.import();
		fail_disk_call(0);
		// Copied out because `in` ends with this block. The import runs inside the test process,
		// where the fault is armed, and its output has no banner, unlike that of the started
		// program.
		out = in.out.str();
	}
	EXPECT_EQ(out, "Cannot write .\\" + name + "\n");
	EXPECT_EQ(err.str(), "wall_importer: .\\" + name + ": Input/output error\n");
	EXPECT_EQ(status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(0, 2));
	EXPECT_FALSE(dir.exists("int-wall.dat"));
	// The flush fails when the new file may already exist, so the run has to take it away again;
	// otherwise the next run would find a progress file that was never secured.
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    progress_faults, first_flush_fails,
    // A file's flush is hooked without its path: the first of a run is the
    // new progress file's, before anything is written.
    ::testing::Values(flush_fault_case{"of_the_new_file", disk_call::flush, ""},
                      flush_fault_case{"of_the_wall_directory", disk_call::directory_flush,
                                       "progress"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// A node directory that the user nobody cannot write, a store and an
// incoming file that it may: the run can store, but make no progress file.
class wall_directory_not_writable : public ::testing::Test {
protected:
	// A skip here also keeps the test body from running, so the tests can rely on `nobody` being
	// usable.
	void SetUp() override
	{
		nobody = look_up_nobody();
		if (!nobody.why_not.empty())
			GTEST_SKIP() << nobody.why_not;
		const uid_t uid = nobody.uid;
		const gid_t gid = nobody.gid;
		// Made beforehand, because nobody cannot create a file in the node directory, the store
		// included.
		dir.write("int-wall.dat", "");
		ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
		ASSERT_EQ(chmod(dir.at("int-wall.dat").c_str(), 0666), 0);
		ASSERT_EQ(chown(dir.at("int-wall.dat").c_str(), uid, gid), 0);
		// Removing extern/wall.dat at the end of a run needs write permission on its directory,
		// not on the file itself.
		ASSERT_EQ(chown(dir.at("extern").c_str(), uid, gid), 0);
		ASSERT_EQ(chown(dir.at("extern/wall.dat").c_str(), uid, gid), 0);
		name = progress_name_of(dir.path());
	}

	run_result run_as_nobody(const std::vector<std::string>& args)
	{
		return finish_program(start_as(nobody, importer_binary(), args, dir.path()));
	}

	// A progress file that a killed run of root's left: the run as nobody
	// goes on in it, and warns exactly when it cannot write it; so does
	// the check.
	void expect_check_and_run_to_warn_alike(bool given_to_nobody);

	node_dir dir{messages(0, 2)};
	user_nobody nobody;
	std::string name;
};

TEST_F(wall_directory_not_writable, run_imports_without_a_progress_file_and_says_so_once)
{
	const run_result r = run_as_nobody({});
	EXPECT_EQ(r.out, banner + ".." + removing);
	EXPECT_EQ(r.err, "wall_importer: .\\" + name +
	                     ": no progress file can be made (Permission denied): a kill during this "
	                     "run may store messages twice\n" +
	                     summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n");
	// The missing progress file is a warning only: the messages are stored and the run counts as a
	// success.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
}

TEST_F(wall_directory_not_writable, run_without_a_progress_file_is_a_warning_in_the_journal)
{
	// With stderr named as the journal, lines begin with a syslog priority: <4> is a warning, <6>
	// is information. The priority stands once before each line, so the summary gets its own.
	const run_result r = finish_program(
	    start_as(nobody, importer_binary(), {}, dir.path(), [] { name_as_journal(STDERR_FILENO); }));
	EXPECT_EQ(r.out, banner + ".." + removing);
	EXPECT_EQ(r.err, "<4>wall_importer: .\\" + name +
	                     ": no progress file can be made (Permission denied): a kill during this "
	                     "run may store messages twice\n"
	                     "<6>" +
	                     summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
}

TEST_F(wall_directory_not_writable, check_warns_and_exits_as_it_would_without)
{
	const run_result r = run_as_nobody({"--check"});
	// The leading line break in the search makes sure that the warning begins a line of the
	// check's output.
	EXPECT_NE(r.out.find("\nwarning: .\\" + name +
	                     ": no progress file can be made (Permission denied): a kill during this "
	                     "run may store messages twice\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(r.status, 0) << r.out;
}

void wall_directory_not_writable::expect_check_and_run_to_warn_alike(bool given_to_nobody)
{
	// Killed once its burst is written, before its note.
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 1, {}, true);
	// Without the killed run's file there would be nothing to go on in, and the rest would test a
	// fresh run.
	ASSERT_EQ(progress_files(dir), std::vector<std::string>{name});
	// Changes only the file's owner. The directory stays closed to nobody, so the two callers
	// differ in nothing but whether this file can be written.
	if (given_to_nobody) {
		ASSERT_EQ(chown(dir.at(name).c_str(), nobody.uid, nobody.gid), 0);
	}
	const std::string warning = ".\\" + name + ": no progress file can be made (Permission "
	                            "denied): a kill during this run may store messages twice\n";
	// The check goes first, while the killed run's state is still there; the run after it finishes
	// the import.
	const run_result check = run_as_nobody({"--check"});
	// Compares two truth values: the warning has to be there when the file is still root's, and
	// has to be missing when nobody owns it.
	EXPECT_EQ(check.out.find("\nwarning: " + warning) != std::string::npos, !given_to_nobody)
	    << check.out;
	const run_result r = run_as_nobody({});
	// The killed run had stored both messages without noting them. "0 stored" here, and a store
	// still of 2 * 123 bytes below, show that they are recognised and not stored twice.
	EXPECT_EQ(r.err, (given_to_nobody ? "" : "wall_importer: " + warning) + summary_of_incoming +
	                     "0 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 64, where an earlier run "
	                          "stopped\n" + removing);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
}

TEST_F(wall_directory_not_writable, progress_file_it_may_write_is_gone_on_in_without_a_warning)
{
	// No warning is due although the directory is not writable: an existing file that can be
	// written is enough to go on.
	expect_check_and_run_to_warn_alike(true);
}

TEST_F(wall_directory_not_writable, progress_file_it_may_not_write_is_gone_on_from_with_a_warning)
{
	// The file stays root's. It still tells the run where to go on, but new progress cannot be
	// noted in it, hence the warning.
	expect_check_and_run_to_warn_alike(false);
}

} // namespace
