/*
 * Turns the command-line words into one action and an exit status. run_wall_importer looks for the
 * first word that begins with "-": without one, or with --quiet, run fills a run_state and hands
 * it to import_wall_file. Help, version and check print on standard output and end in written,
 * which turns a failed write into 255, while refuse ends a misused line with 2. Both a run and a
 * check pass their remaining words through is_hub_mode and not_hub_words_of.
 */
#include "run/command_line.h"

#include "platform/clock_random.h"
#include "platform/console_stream.h"
#include "run/cause_lines.h"
#include "run/node_check.h"
#include "run/wall_importer.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// The options and exit statuses told here are decided by the code below and by what it calls, so a
// change there needs the same change in this text.
const char usage[] =
    "Usage: wall_importer [--quiet] [hub]\n"
    "  or:  wall_importer --check [hub]\n"
    "  or:  wall_importer -h | --help | -V | --version\n"
    "Imports the incoming wall file <net>extern\\wall.dat into the wall store\n"
    "<wall>int-wall.dat, then removes it. <net> and <wall> are the first lines of\n"
    "torvnet.pth and int-wall.pth in the current directory (default: here).\n"
    "Reads the node list <wall>wall.lst and the bad list <wall>wall.bad; ADD and\n"
    "LIST SITES entries change the node list. Each entry ends done, refused on\n"
    "purpose, or kept: left, byte for byte, in the incoming file for the next run.\n"
    "\n"
    "  hub            act as the network's hub (the word in any letter case): run\n"
    "                 bullet.exe for each new node and ignore node listings; any\n"
    "                 other words run an ordinary node that keeps node listings\n"
    "  --quiet        run without the banner, the dots and the Non-added node\n"
    "                 lines on standard output; every other line stays\n"
    "  --check        tell whether a run started now would exit 255 or keep\n"
    "                 entries because of the node's set-up, changing nothing\n"
    "                 (with words: as a run with them); one problem: line for\n"
    "                 each cause\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "A word that begins with \"-\", wherever it stands, makes the command line an\n"
    "option line, and the first such word decides.\n"
    "Each failure that standard output reports also gets one line on standard\n"
    "error, the first time in a run for each file and cause:\n"
    "wall_importer: <path>: <cause>\n"
    "Each file a run imports ends, on standard error, with a line for each node\n"
    "whose entries the bad list refused, and the file's summary:\n"
    "wall_importer: refused <N> entries from <node>: it is in <bad list>\n"
    "wall_importer: <path>: <S> stored, <R> refused, <C> control entries, <K> kept\n"
    "When JOURNAL_STREAM names standard error (as systemd sets it for a service),\n"
    "each line there begins with its level: <3> for a failure that makes the exit\n"
    "status 255 and for a usage error, <4> for a warning, <6> for the refusals and\n"
    "the summaries.\n"
    "\n"
    "NO_COLOR set and not empty: the red lines are printed without colour.\n"
    "\n"
    "Exit status:\n"
    "  0    every entry was done or refused on purpose and the incoming wall file\n"
    "       was removed; or there was none in a network directory that is there; or\n"
    "       another run holds it; with --check: no problem found, or a run is\n"
    "       importing now\n"
    "  2    an unknown option, or another option beside --check or --quiet\n"
    "  255  entries are kept for the next run, the incoming file could not be\n"
    "       removed or another file took its place during the run, the run was\n"
    "       stopped by a signal, bullet.exe could not be started, a directory file\n"
    "       is bad, the network directory or its extern directory is not there, the\n"
    "       wall directory cannot be searched, the progress file could not be read,\n"
    "       made or written, the run ran out of memory, or a directory\n"
    "       could not be flushed after the run changed a file in it (the change\n"
    "       stands; the line on standard error says which); with --check: a problem\n"
    "       found; with --help, --version or --check: standard output could not be\n"
    "       written\n"
    "\n"
    "Full documentation: man wall_importer\n";

// WALL_VERSION has to be a string literal: it is joined to its neighbours when the program is
// compiled.
const char version[] =
    "wall_importer " WALL_VERSION "\n"
    "Copyright (C) 2026 the wall_importer developers.\n"
    "License MIT: see the LICENSE or copyright file that comes with it.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Gives `status`, or 255 after saying so on `err` when what was printed on
// `out` could not be written.
int written(std::ostream& out, std::ostream& err, bool levels, int status)
{
	// Text still in the stream's buffer has not met a write error yet, so the state of `out` is
	// tested only after the flush.
	out.flush();
	if (out)
		return status;
	write_line(err, levels, line_level::error, "wall_importer: cannot write to standard output");
	return 255;
}

// Gives the words of a command line without options that are neither none
// nor the word "hub", as given, one blank between two; "" for none or "hub".
std::string not_hub_words_of(std::span<const std::string_view> args)
{
	std::string words;
	// No words at all is not hub mode either; the loop then has nothing to join and the result is
	// still "".
	if (is_hub_mode(args))
		return words;
	// Two words are never hub mode, so "hub" and "now" come out as "hub now".
	for (std::string_view word : args)
		words.append(words.empty() ? "" : " ").append(word);
	return words;
}

// The run itself: the node's files, the banner, the import.
int run(std::span<const std::string_view> args, console_stream& out, std::ostream& err,
        const error_form& form, const console_style& style, bool quiet)
{
	const bool levels = form.levels;
	const bool hub = is_hub_mode(args);
	run_state state;
	// Kept in the settings beyond the warning: take_listing leaves a node listing in the incoming
	// file while these words are not empty.
	state.settings.not_hub_words = not_hub_words_of(args);
	if (!state.settings.not_hub_words.empty()) {
		// The word is ignored, and the run goes on as an ordinary node.
		write_line(err, levels, line_level::warning,
		           "wall_importer: '" + state.settings.not_hub_words +
		               "' is not 'hub': running as an ordinary node");
		err.flush();
	}
	// Set before the node files are read, because a default cause_lines has no stream and would
	// drop the report of a bad directory file.
	state.causes = cause_lines(out, err, levels);
	// Comes after the assignment above, which replaces the whole object and would clear the shared
	// stream again.
	if (form.shares_output_stream)
		state.causes.share_stream_with(out);
	bad_directory_file bad;
	// A failure here ends the run before the banner and before the import; the line on standard
	// output is shown with --quiet too.
	if (read_node_files(state.settings.files, bad) != 0) {
		out << "Bad directory in " << bad.file << "\n";
		state.causes.report(bad.file, bad.cause);
		return 255;
	}
	state.rng = wall_rng(clock_seed());
	state.settings.hub_mode = hub;
	state.settings.style = style;
	state.settings.quiet = quiet;
	// Only a pointer is stored; `out` belongs to the caller and outlives this local state.
	state.console = &out;
	if (!quiet)
		out << "Process International TORVAXwall info V1.1\n\n";
	return import_wall_file(state, out);
}

// Refuses a command line: exit status 2.
int refuse(std::ostream& err, bool levels, std::string_view why)
{
	write_line(err, levels, line_level::error, "wall_importer: " + std::string(why));
	write_line(err, levels, line_level::error, "Try 'wall_importer --help'.");
	return 2;
}

} // namespace

bool is_hub_mode(std::span<const std::string_view> words)
{
	// The length test also keeps word[i] in range in the loop below: "hubs" and "hu" are turned
	// down before it.
	if (words.size() != 1 || words[0].size() != 3)
		return false;
	const std::string_view word = words[0];
	// The cast is needed because std::tolower is undefined for a negative char other than EOF.
	// "HuB" is compared as h, u, b and matches.
	for (std::size_t i = 0; i < 3; i++)
		if (std::tolower(static_cast<unsigned char>(word[i])) != "hub"[i])
			return false;
	return true;
}

int run_wall_importer(std::span<const std::string_view> args, console_stream& out,
                      std::ostream& err, const error_form& form, const console_style& style)
{
	const bool err_levels = form.levels;
	// A word that begins with "-" anywhere makes the line an option line,
	// and the first such word decides what it asks for.
	const auto option =
	    std::find_if(args.begin(), args.end(), [](std::string_view w) { return w.starts_with("-"); });
	if (option == args.end())
		return run(args, out, err, form, style, false);
	// Tested before the other words are looked at, so "--help --check" prints the usage, whereas
	// "--check --help" reaches the loop below and is refused.
	if (*option == "--help" || *option == "-h") {
		out << usage;
		return written(out, err, err_levels, 0);
	}
	if (*option == "--version" || *option == "-V") {
		out << version;
		return written(out, err, err_levels, 0);
	}
	// Options are compared whole and in their exact case, so "--Quiet" or a lone "-" ends here
	// with 2.
	if (*option != "--check" && *option != "--quiet")
		return refuse(err, err_levels, "unknown option '" + std::string(*option) + "'");
	// Beside it, the words of a run, taken as a run takes them.
	std::vector<std::string_view> words;
	for (auto word = args.begin(); word != args.end(); ++word) {
		// Skipped by position, not by text: in "--quiet --quiet" the second one is still seen and
		// refused.
		if (word == option)
			continue;
		if (word->starts_with("-"))
			return refuse(err, err_levels, std::string(*option) + " takes no other option beside it");
		words.push_back(*word);
	}
	// The option itself is no longer among the words, so "hub --quiet" runs as the hub just as
	// "--quiet hub" does.
	if (*option == "--quiet")
		return run(words, out, err, form, style, true);
	// check_node is an argument, so its report is already on `out` when written flushes and tests
	// the stream. Its status stands unless that write failed.
	return written(out, err, err_levels, check_node(is_hub_mode(words), not_hub_words_of(words), out));
}
