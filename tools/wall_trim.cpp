// wall_trim: keeps the newest records of a wall store and drops the older
// ones, without stopping imports, and says what it did in one line.
#include "platform/console.h"
#include "platform/console_stream.h"
#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/signals.h"
#include "walldata/node_files.h"
#include "walldata/store_trim.h"

#include <charconv>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage: wall_trim --keep N [OPTION]... [FILE]\n"
    "Keeps the newest N records of a wall store and drops the older ones,\n"
    "without stopping imports. Without FILE, it trims the node's int-wall.dat,\n"
    "found through int-wall.pth in the current directory as wall_importer\n"
    "finds it, and has nothing to drop while the wall directory holds no store\n"
    "yet.\n"
    "\n"
    "  --keep=N        keep the newest N records (0 leaves an empty store)\n"
    "  --dry-run       say what would be dropped, and change nothing\n"
    "  --              ends the options\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the store was trimmed or had nothing to drop, or the wall directory\n"
    "       holds no store yet; with --dry-run: what would be dropped was said\n"
    "  2    the arguments are wrong, a directory file is bad, the store cannot be\n"
    "       opened or read (the file named on the command line or the wall\n"
    "       directory is missing, or the store is not a regular file, cannot be\n"
    "       read, was locked by another program for five seconds, or is not a wall\n"
    "       store; it is as it was), or standard output cannot be written\n"
    "  255  the store cannot be trimmed: the new store cannot be written or put in\n"
    "       its place (the store is as it was), a stop signal came (before the\n"
    "       rename the store is as it was, after it the trimmed store stands), or\n"
    "       its directory could not be flushed after the rename (the trimmed store\n"
    "       stands)\n"
    "\n"
    "Full documentation: man wall_trim\n";

const char version[] =
    "wall_trim " WALL_VERSION "\n"
    "Copyright (C) 2026 the wall_importer developers.\n"
    "License MIT: see the LICENSE or copyright file that comes with it.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// The exit statuses. What wall_dump fails on too ends as it ends there: an
// error of use, a bad directory file, a store that cannot be opened or
// read or is no wall store, and a standard output that cannot be written
// give 2. A trim that
// failed or was stopped gives 255.
constexpr int bad_input_or_output = 2;
constexpr int cannot_trim = 255;

struct options {
	bool have_keep = false;
	trim_request request;
	bool have_file = false;
	std::string file;
};

// Reports an error of use on standard error. Gives exit status 2.
int usage_error(std::ostream& err, const std::string& what)
{
	err << "wall_trim: " << what << "\nTry 'wall_trim --help'.\n";
	err.flush();
	return bad_input_or_output;
}

// Sets `keep` from `text`, decimal digits only. Gives 0, or 2 after the report.
int read_keep(std::string_view text, off_t& keep, std::ostream& err)
{
	const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), keep);
	if (digits && error == std::errc::result_out_of_range)
		return usage_error(err, "--keep " + printable(text) + " is too large");
	if (!digits || error != std::errc() || end != text.data() + text.size())
		return usage_error(err, "--keep takes a decimal number of records, not '" +
		                            printable(text) + "'");
	return 0;
}

// Gives `status` once what was written to `out` is out; when it could not
// be written, says so and gives 2 in place of 0.
int written(std::ostream& out, std::ostream& err, int status)
{
	out.flush();
	if (out)
		return status;
	err << "wall_trim: cannot write to standard output\n";
	err.flush();
	return status == 0 ? bad_input_or_output : status;
}

// Reads the command line into `o`. Gives -1 when the store is to be
// trimmed, else the exit status (after --help, --version or an error of use).
int parse(int argc, char** argv, options& o, std::ostream& out, std::ostream& err)
{
	enum : int { keep_option = 256, dry_run_option };
	static const option longs[] = {
	    {"keep", required_argument, nullptr, keep_option},
	    {"dry-run", no_argument, nullptr, dry_run_option},
	    {"help", no_argument, nullptr, 'h'},
	    {"version", no_argument, nullptr, 'V'},
	    {nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	for (;;) {
		const int c = getopt_long(argc, argv, ":hV", longs, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case keep_option:
			if (const int r = read_keep(optarg, o.request.keep, err); r != 0)
				return r;
			o.have_keep = true;
			break;
		case dry_run_option:
			o.request.dry_run = true;
			break;
		case 'h':
			out << usage;
			return written(out, err, 0);
		case 'V':
			out << version;
			return written(out, err, 0);
		case ':':
			return usage_error(err, "option '--keep' needs a number of records");
		default: {
			// A long option that is unknown or takes no value stands whole
			// behind getopt; a short one may stand inside a group ("-xh").
			const bool long_one = optopt == 0 || optopt >= keep_option || optopt == 'h' ||
			                      optopt == 'V';
			const std::string word =
			    long_one ? std::string(argv[optind - 1]) : std::string("-") + static_cast<char>(optopt);
			return usage_error(err, "unknown option '" + printable(word) + "'");
		}
		}
	}
	for (int i = optind; i < argc; i++) {
		if (o.have_file)
			return usage_error(err, "only one FILE may be given");
		o.file = argv[i];
		o.have_file = true;
	}
	if (!o.have_keep)
		return usage_error(err, "--keep N must be given");
	return -1;
}

std::string count(off_t n)
{
	return std::to_string(static_cast<long long>(n));
}

// Prints what the trim did and gives the exit status.
int report(const trim_outcome& t, const std::string& shown, const trim_request& request,
           std::ostream& out, std::ostream& err)
{
	const std::string of = " of " + count(t.records) + " records from " + shown;
	const auto fail = [&](const std::string& what, int status = cannot_trim) {
		out.flush();
		err << "wall_trim: " << shown << ": " << what << "\n";
		err.flush();
		return status;
	};
	switch (t.result) {
	case trim_result::nothing_to_drop:
		out << "Nothing to drop: " << shown << " holds " << count(t.records)
		    << " records, no more than " << count(request.keep) << "\n";
		return 0;
	case trim_result::no_store_yet:
		out << "Nothing to drop: " << shown << " holds no records yet\n";
		return 0;
	case trim_result::would_trim:
		out << "Would drop " << count(t.dropped) << of;
		if (t.cut_bytes > 0)
			out << " and cut " << count(t.cut_bytes) << " bytes of a partial record";
		out << "; " << count(t.kept) << " would remain\n";
		return 0;
	case trim_result::trimmed:
	case trim_result::trimmed_unflushed:
		if (t.cut_bytes > 0)
			print_red_line(out, standard_output_style(),
			               "Cut " + count(t.cut_bytes) + " bytes of a partial record off " +
			                   shown + " file");
		out << "Dropped " << count(t.dropped) << of << "; " << count(t.kept) << " remain\n";
		if (t.result == trim_result::trimmed)
			return 0;
		return fail(t.cause + "; the trimmed store stands");
	case trim_result::stopped:
		return fail("stopped by signal " + std::to_string(t.signal) + "; the store is as it was");
	case trim_result::cannot_open:
	case trim_result::not_a_store:
		return fail(t.cause, bad_input_or_output);
	case trim_result::cannot_read:
		return fail("cannot be read (" + t.cause + "); the store is as it was",
		            bad_input_or_output);
	case trim_result::cannot_write:
		return fail("the new store cannot be written (" + t.cause + "); the store is as it was");
	case trim_result::cannot_replace:
		return fail("the new store cannot be put in its place (" + t.cause +
		            "); the store is as it was");
	}
	return cannot_trim;
}

// The whole program but its set-up, reporting on `out` and `err`. Gives the
// exit status.
int trim(int argc, char** argv, std::ostream& out, std::ostream& err)
{
	options o;
	if (const int parsed = parse(argc, argv, o, out, err); parsed >= 0)
		return parsed;

	file_path store;
	if (o.have_file) {
		store = {printable(o.file), o.file};
	} else {
		// Without FILE, the store is found as the importer finds it, and
		// named in messages as the importer names it.
		node_files files;
		bad_directory_file bad;
		if (read_node_files(files, bad) != 0) {
			err << "wall_trim: bad directory in " << bad.file << ": " << bad.cause << "\n";
			err.flush();
			return bad_input_or_output;
		}
		store = files.store;
		// A new node has no store before its first import; a FILE that is
		// not there is a mistake to be told.
		o.request.node_store = true;
	}
	const int status = report(trim_store(store, o.request, usual_lock_wait_ms), store.shown, o.request, out, err);
	return written(out, err, status);
}

} // namespace

int main(int argc, char** argv)
{
	// A stop must find its handler before the store is opened; and a
	// closed standard descriptor must not become the store or the new one.
	if (const sys_result signals = catch_stop_and_write_signals(); signals.failed()) {
		console_stream err(STDERR_FILENO);
		err << "wall_trim: cannot set the handling of signals: " << signals.cause() << "\n";
		return bad_input_or_output;
	}
	if (open_standard_descriptors() != 0)
		return bad_input_or_output;
	console_stream out(STDOUT_FILENO);
	console_stream err(STDERR_FILENO);
	const int status = trim(argc, argv, out, err);
	out.flush();
	// A stop that came while a line waited to be written (a log whose
	// reader stalled) ends wall_trim as a stop does, whatever it did.
	return stop_signal() != 0 ? cannot_trim : status;
}

