// Power cuts under the built wall_importer: its node directory lies on
// forgetting_fs, which throws away what was not flushed when the power goes,
// and is mounted again on another device number before the next run, as a
// machine that starts again may number its disks otherwise. After the runs
// that follow each cut, every message is stored once, every ADD's name is
// listed once, the store holds only whole, valid records and no progress
// file is left.
//
// Alone: ctest -R power_cuts -V, or build/tests/forgetting_fs/power_cut_tests.
// POWER_CUT_SEED=N repeats a run's cuts; POWER_CUTS_PER_KIND=N sets their
// number.
#include "forgetting_mount.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Forty messages, a listing, and two ADDs; in the second form the store
// already holds five earlier messages.
constexpr int incoming_messages = 40;
const std::string listed_at_end = "NODE1\r\nNODEA\r\nNEWA\r\nNEWB\r\n";

int first_message(int form)
{
	return form == 0 ? 0 : 5;
}

std::string incoming(int form)
{
	const int f = first_message(form);
	return messages(f, f + 10) + wall_entry("123456NODE1", "LIST SITES", {"NODE1", "NODEA"}) +
	       messages(f + 10, f + 20) + wall_entry("123456NEWA", "ADD") +
	       messages(f + 20, f + 30) + wall_entry("123456NEWB", "ADD") +
	       messages(f + 30, f + 40);
}

// Makes the node directory `dir` on the mount and has it all on disk.
void make_node(const forgetting_mount& m, const std::string& dir, int form)
{
	std::filesystem::create_directories(m.at(dir + "/extern"));
	write_file(m.at(dir + "/extern/wall.dat"), incoming(form));
	write_file(m.at(dir + "/wall.lst"), "NODE1\r\n");
	write_file(m.at(dir + "/wall.bad"), "BADNODE\r\n");
	write_file(m.at(dir + "/torvnet.pth"), ".\\\r\n");
	write_file(m.at(dir + "/int-wall.pth"), ".\\\r\n");
	if (form == 1) {
		std::string earlier;
		for (int i = 0; i < first_message(form); i++)
			earlier += stored_record("S", "NODE1", message_text(i));
		write_file(m.at(dir + "/int-wall.dat"), earlier);
	}
	ASSERT_EQ(m.ask("sync"), "ok");
}

// What the node directory holds after the runs that followed a cut.
struct findings {
	bool loss = false;
	bool twice = false;
	bool torn = false;
	bool left = false; // the incoming file or a progress file is still there
	std::string what;
};

// Which numbered message the record is, or -1 for none.
int message_of(const std::string& record, int count)
{
	for (int i = 0; i < count; i++)
		if (compare_store(record, {stored_record("S", "NODE1", message_text(i))}).empty())
			return i;
	return -1;
}

findings look_at(const forgetting_mount& m, const std::string& dir, int form)
{
	findings f;
	const int count = first_message(form) + incoming_messages;
	const std::string store = read_file(m.at(dir + "/int-wall.dat"));
	std::vector<int> times(static_cast<std::size_t>(count), 0);
	if (store.size() % 123 != 0) {
		f.torn = true;
		f.what += " store of " + std::to_string(store.size()) + " bytes;";
	}
	int invalid = 0;
	std::size_t first_invalid = 0;
	for (std::size_t at = 0; at + 123 <= store.size(); at += 123) {
		const int i = message_of(store.substr(at, 123), count);
		if (i >= 0)
			times[static_cast<std::size_t>(i)]++;
		else if (invalid++ == 0)
			first_invalid = at / 123;
	}
	if (invalid > 0) {
		f.torn = true;
		f.what += " " + std::to_string(invalid) +
		          " records are no message, the first record " +
		          std::to_string(first_invalid) + ";";
	}
	int lost = 0;
	int doubled = 0;
	for (int t : times) {
		lost += t == 0;
		doubled += t > 1;
	}
	if (lost > 0)
		f.what += " " + std::to_string(lost) + " messages lost;";
	if (doubled > 0)
		f.what += " " + std::to_string(doubled) + " messages stored more than once;";
	f.loss = lost > 0;
	f.twice = doubled > 0;
	const std::string list = read_file(m.at(dir + "/wall.lst"));
	if (list != listed_at_end) {
		std::istringstream lines(list);
		std::map<std::string, int> seen;
		for (std::string line; std::getline(lines, line);)
			seen[line]++;
		for (const char* name : {"NODE1\r", "NODEA\r", "NEWA\r", "NEWB\r"}) {
			f.loss = f.loss || seen[name] == 0;
			f.twice = f.twice || seen[name] > 1;
		}
		f.torn = f.torn || !list.ends_with("\r\n");
		std::string shown = list;
		std::erase(shown, '\r');
		std::replace(shown.begin(), shown.end(), '\n', ' ');
		f.what += " wall.lst holds: " + shown + ";";
	}
	std::error_code ec;
	if (std::filesystem::exists(m.at(dir + "/extern/wall.dat"), ec)) {
		f.left = true;
		f.what += " the incoming file is still there;";
	}
	for (const auto& e : std::filesystem::directory_iterator(m.at(dir), ec))
		if (e.path().filename().string().starts_with("wall.dat.wall_importer-progress.")) {
			f.left = true;
			f.what += " " + e.path().filename().string() + " is left;";
		}
	return f;
}

// A moment to cut at: the n-th daemon call of a kind on a path holding a
// part, a kill at a random time, or a cut after the run ended by itself.
struct cut_kind {
	const char* name;
	const char* call; // forgetting_fs's kind; "" for a timed kill, "end" for after the run
	const char* part;
	bool tear = false;
};

const std::vector<cut_kind> kinds = {
    {"record in a burst", "write", "/int-wall.dat"},
    {"record in a burst, torn", "write", "/int-wall.dat", true},
    {"store flush", "fsync", "/int-wall.dat"},
    {"progress write, torn", "write", "progress", true},
    {"progress flush", "fsync", "progress"},
    {"listing renamed in", "rename", "wall.lst"},
    {"file made", "create", "-"},
    {"directory flush", "fsyncdir", "-"},
    {"incoming file removed", "unlink", "/extern/wall.dat"},
    {"progress file removed", "unlink", "progress"},
    {"after the run", "end", ""},
    {"random moment", "", ""},
};

struct tally {
	int cuts = 0;
	int reached = 0;
	int torn_writes = 0;
	int loss = 0;
	int twice = 0;
	int torn = 0;
	int left = 0;
	int shown = 0; // findings of the kind told in full below the table

	tally& operator+=(const tally& o)
	{
		cuts += o.cuts;
		reached += o.reached;
		torn_writes += o.torn_writes;
		loss += o.loss;
		twice += o.twice;
		torn += o.torn;
		left += o.left;
		return *this;
	}
};

// Whether a fired cut's write in flight kept some of its sectors and not
// others ("... torn KEPT/ALL pattern").
bool torn_in_part(const std::string& fired)
{
	const std::size_t at = fired.find(" torn ");
	int kept = 0;
	int all = 0;
	return at != std::string::npos &&
	       std::sscanf(fired.c_str() + at, " torn %d/%d", &kept, &all) == 2 && kept > 0 &&
	       kept < all;
}

// Starts the importer held before it runs, so that a cut can be armed
// with its pid first; `go` lets it run.
struct gated_run {
	started_program program;
	int gate = -1;

	explicit gated_run(const std::string& cwd)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe failed");
		program = start_program(importer_binary(), {}, cwd, [&] {
			close(fds[1]);
			char c = 0;
			(void)!read(fds[0], &c, 1);
		});
		close(fds[0]);
		gate = fds[1];
	}
	void go()
	{
		close(gate);
		gate = -1;
	}
};

class power_cuts : public ::testing::Test {
protected:
	void SetUp() override
	{
		const std::string why = why_no_fuse();
		if (!why.empty())
			GTEST_SKIP() << "forgetting_fs cannot be mounted here: " << why;
		const char* seed = std::getenv("POWER_CUT_SEED");
		seed_ = seed && *seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
		std::cout << "power cut seed " << seed_ << " (POWER_CUT_SEED=" << seed_
			  << " repeats it)\n";
		rng_.seed(seed_);
		fs_ = std::make_unique<forgetting_mount>();
		ASSERT_TRUE(fs_->up()) << "forgetting_fs did not start";
	}

	std::string next_dir() { return "c" + std::to_string(dirs_++); }

	void drop(const std::string& dir)
	{
		std::filesystem::remove_all(fs_->at(dir));
		ASSERT_EQ(fs_->ask("sync"), "ok");
	}

	// How many calls of the kind a whole run makes, and how long it takes.
	void measure(const cut_kind& k, int form, int& calls, std::chrono::microseconds& took)
	{
		const std::string dir = next_dir();
		ASSERT_NO_FATAL_FAILURE(make_node(*fs_, dir, form));
		gated_run run(fs_->at(dir));
		ASSERT_EQ(fs_->ask(std::string("arm ") + (*k.call ? k.call : "write") +
		                   " 1000000 before 0 0 " + (*k.part ? k.part : "-")),
		          "ok");
		const auto start = std::chrono::steady_clock::now();
		run.go();
		const run_result r = finish_program(run.program);
		took = std::chrono::duration_cast<std::chrono::microseconds>(
		    std::chrono::steady_clock::now() - start);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		const std::string fired = fs_->ask("fired");
		ASSERT_TRUE(fired.starts_with("no ")) << fired;
		calls = std::stoi(fired.substr(3));
		drop(dir);
	}

	// The runs after a cut: at least one, as cron starts one whatever the
	// cut left, and again while the incoming file, or the file a run took it
	// out to, stays, up to a bound.
	void run_on(const std::string& dir, std::string& log)
	{
		for (int i = 0; i < 4; i++) {
			std::error_code ec;
			if (i > 0 && !std::filesystem::exists(fs_->at(dir + "/extern/wall.dat"), ec) &&
			    !std::filesystem::exists(fs_->at(dir + "/extern/wall.dat.wall_importer-done"), ec))
				return;
			const run_result r = run_importer_within(fs_->at(dir), {}, nullptr,
			                                         std::chrono::seconds(30));
			log += " run " + std::to_string(i + 1) + " exit " +
			       std::to_string(r.status) + ";";
			if (r.status != 0)
				log += " " + r.err;
		}
	}

	// One cut of kind `k`, the runs after it, and what they left.
	void cut_once(const cut_kind& k, int form, int calls, std::chrono::microseconds took,
	              tally& t, std::vector<std::string>& problems)
	{
		const std::string dir = next_dir();
		ASSERT_NO_FATAL_FAILURE(make_node(*fs_, dir, form));
		const dev_t before = fs_->device();
		std::string how;
		t.cuts++;
		if (*k.call == '\0') {
			started_program p = start_program(importer_binary(), {}, fs_->at(dir));
			const auto wait =
			    std::uniform_int_distribution<long>(0, took.count() * 6 / 5)(rng_);
			std::this_thread::sleep_for(std::chrono::microseconds(wait));
			kill(p.pid, SIGKILL);
			(void)finish_program(p);
			how = "killed after " + std::to_string(wait) + " us";
			ASSERT_EQ(fs_->ask("cut"), "ok");
		} else if (std::string(k.call) == "end") {
			const run_result r =
			    finish_program(start_program(importer_binary(), {}, fs_->at(dir)));
			how = "run exited " + std::to_string(r.status);
			ASSERT_EQ(fs_->ask("cut"), "ok");
		} else {
			const int nth =
			    std::uniform_int_distribution<int>(1, std::max(calls, 1))(rng_);
			const bool after = rng_() % 2 == 1;
			const std::uint64_t tear = k.tear ? rng_() | 1 : 0;
			gated_run run(fs_->at(dir));
			std::ostringstream arm;
			arm << "arm " << k.call << " " << nth << " " << (after ? "after" : "before")
			    << " " << run.program.pid << " " << tear << " " << k.part;
			ASSERT_EQ(fs_->ask(arm.str()), "ok");
			run.go();
			(void)finish_program(run.program);
			const std::string fired = fs_->ask("fired");
			how = arm.str().substr(4) + ": " + fired;
			if (fired.starts_with("yes")) {
				t.reached++;
				t.torn_writes += torn_in_part(fired);
			} else {
				ASSERT_EQ(fs_->ask("cut"), "ok");
			}
		}
		const std::string moved = fs_->ask("remount");
		ASSERT_TRUE(moved.starts_with("ok")) << moved;
		ASSERT_NE(fs_->device(), before) << "the mount kept its device number";
		std::string log;
		run_on(dir, log);
		const findings f = look_at(*fs_, dir, form);
		t.loss += f.loss;
		t.twice += f.twice;
		t.torn += f.torn;
		t.left += f.left;
		if (!f.what.empty() && t.shown++ < 2)
			problems.push_back(std::string(k.name) + ", form " + std::to_string(form) +
			                   ", " + how + ":" + f.what + log);
		drop(dir);
	}

	std::uint64_t seed_ = 0;
	std::mt19937_64 rng_;
	std::unique_ptr<forgetting_mount> fs_;
	int dirs_ = 0;
};

// An ADD on a node that has no node list yet makes it: once the run has
// removed the incoming file, a cut must not take the new list's name from
// its directory with it.
TEST_F(power_cuts, a_node_list_an_add_made_outlasts_a_cut_after_the_run)
{
	const std::string dir = next_dir();
	std::filesystem::create_directories(fs_->at(dir + "/extern"));
	write_file(fs_->at(dir + "/extern/wall.dat"), wall_entry("123456NEWA", "ADD"));
	write_file(fs_->at(dir + "/wall.bad"), "BADNODE\r\n");
	ASSERT_EQ(fs_->ask("sync"), "ok");
	const run_result r = run_importer_within(fs_->at(dir), {}, nullptr, std::chrono::seconds(30));
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_EQ(fs_->ask("cut"), "ok");
	const std::string moved = fs_->ask("remount");
	ASSERT_TRUE(moved.starts_with("ok")) << moved;
	EXPECT_FALSE(std::filesystem::exists(fs_->at(dir + "/extern/wall.dat")));
	EXPECT_EQ(read_file(fs_->at(dir + "/wall.lst")), "NEWA\r\n");
	drop(dir);
}

int cuts_per_kind()
{
	const char* n = std::getenv("POWER_CUTS_PER_KIND");
	return n && *n ? std::atoi(n) : 25;
}

TEST_F(power_cuts, each_message_is_stored_once_after_cuts_and_remounts)
{
	std::vector<tally> tallies(kinds.size());
	std::vector<std::string> problems;
	const auto start = std::chrono::steady_clock::now();
	for (std::size_t i = 0; i < kinds.size(); i++) {
		int calls[2] = {0, 0};
		std::chrono::microseconds took[2];
		for (int form = 0; form < 2; form++)
			ASSERT_NO_FATAL_FAILURE(measure(kinds[i], form, calls[form], took[form]));
		for (int c = 0; c < cuts_per_kind(); c++)
			ASSERT_NO_FATAL_FAILURE(cut_once(kinds[i], c % 2, calls[c % 2], took[c % 2],
			                                 tallies[i], problems));
	}
	const double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	std::ostringstream table;
	table << std::left << std::setw(26) << "cut" << std::right;
	for (const char* column :
	     {"cuts", "reached", "torn", "loss", "double", "torn record", "left"})
		table << std::setw(static_cast<int>(std::strlen(column)) + 2) << column;
	table << "\n";
	const auto row = [&](const char* name, const tally& t) {
		table << std::left << std::setw(26) << name << std::right << std::setw(6) << t.cuts
		      << std::setw(9) << t.reached << std::setw(6) << t.torn_writes << std::setw(6)
		      << t.loss << std::setw(8) << t.twice << std::setw(13) << t.torn
		      << std::setw(6) << t.left << "\n";
	};
	tally all;
	for (std::size_t i = 0; i < kinds.size(); i++) {
		row(kinds[i].name, tallies[i]);
		all += tallies[i];
		// A call kind that no run reached no longer tests what it names.
		if (*kinds[i].call != '\0' && std::string(kinds[i].call) != "end") {
			EXPECT_GT(tallies[i].reached, 0)
			    << kinds[i].name << ": no run made that call";
		}
	}
	row("all", all);
	std::cout
	    << "power cuts in " << seconds << " s, seed " << seed_
	    << " (reached: cut at the call itself; torn: the write in flight kept some of its "
	       "sectors, not all)\n"
	    << table.str();
	for (const std::string& p : problems)
		std::cout << "  " << p << "\n";
	EXPECT_EQ(all.loss, 0) << "cuts after which something was lost (table above)";
	EXPECT_EQ(all.twice, 0) << "cuts after which something was stored twice (table above)";
	EXPECT_EQ(all.torn, 0) << "cuts after which a record or the list was torn (table above)";
	EXPECT_EQ(all.left, 0)
	    << "cuts after which the incoming or a progress file stayed (table above)";
}

} // namespace
