// qelhost: a command-line host for the QELALTF add-in. It loads the add-in module as a host
// application does and runs one document through it: recognize it, extract its text, check the
// whole road with every block and temporary file accounted for, or check a whole installation.
// This is the supervisor's front door: the command line, recognize and extract; every call into
// the add-in runs in a probe (conversation.h).
#include "qelhost.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "addin_reason.h"
#include "check.h"
#include "console.h"
#include "conversation.h"
#include "doctor.h"
#include "host_platform.h"
#include "installation.h"
#include "probe_end.h"
#include "processes.h"
#include "reading.h"

// Two levels so that QELHOST_VERSION is expanded before it is made a string literal; with one
// level the literal would be the macro's name itself.
#define QELHOST_STRINGIZE_(x) #x
#define QELHOST_STRINGIZE(x) QELHOST_STRINGIZE_(x)

namespace qelhost {
namespace {

// The exit statuses that the help text gives as 0, 1 and 2; every path out of a command ends in
// one of them, directly or through Trouble, Failed or Finished.
constexpr int kYes = 0;
constexpr int kNo = 1;
constexpr int kTrouble = 2;

// How long one call into the add-in may take before qelhost ends it, in seconds.
constexpr double kDefaultTimeout = 60;

// Shared by PrintHelp and UsageError, so the synopsis in the help and in each usage error is the
// same text.
constexpr const char* kUsageLine =
    "Usage: qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] recognize|extract FILE\n"
    "               [-o OUT]\n"
    "       qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] [--strict] check FILE\n"
    "       qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] [--strict] doctor [DOC]";

// Built as one string and written with a single Out. The default timeout is printed through an int
// cast, so a fractional kDefaultTimeout would show truncated.
void PrintHelp() {
    Out(std::string(kUsageLine) +
        "\n"
        "\n"
        "A host for the QELALTF add-in: it loads the add-in module as a host application does and\n"
        "runs one document through it, or checks a whole installation. The add-in, and every call\n"
        "into it and its conversion library, run in a process of qelhost's own that only loads and\n"
        "calls: this qelhost reads the files, writes every line and decides the exit status, so\n"
        "that a crash, a hang or an end of that process is reported, not suffered. What the add-in\n"
        "or its library print is shown as theirs, never taken for qelhost's: its first 64 KiB, with\n"
        "every control character escaped, as in everything qelhost writes.\n"
        "\n"
        "Commands:\n"
        "  recognize FILE         say whether the add-in accepts FILE as a document it can convert\n"
        "  extract FILE [-o OUT]  write the text of FILE, byte for byte, to standard output or OUT;\n"
        "                         like a host, it asks the add-in to recognize FILE first\n"
        "  check FILE             the whole road (create an instance, recognize, open, read the text\n"
        "                         to its end, close, destroy) over an allocator that counts every\n"
        "                         block, in the temporary folder the add-in uses for this user;\n"
        "                         reports the conversion library loaded, the chunks, the blocks, the\n"
        "                         files the road left there, the time\n"
        "  doctor [DOC]           check the installation: the add-in and the QELTEXT.dll the loader\n"
        "                         would take (read from their files before loading: whether each is\n"
        "                         whole, its width and exports; its version and signer as Windows\n"
        "                         reads them), whether conversion is isolated in the add-in's helper\n"
        "                         process and what sets that, the helper beside the add-in (checked\n"
        "                         as the add-in is), the temporary folder as the add-in resolves it,\n"
        "                         the ANSI code page, a real load, one call of the library (through\n"
        "                         the helper when isolated) and, with DOC, one whole road (without\n"
        "                         DOC the conversion is not tried). One line per finding, printed\n"
        "                         as it is made: OK, WARN or FAIL, each WARN and FAIL with what to\n"
        "                         do; SKIP for what was not tried\n"
        "\n"
        "Options:\n"
        "  --addin PATH           the add-in module (default: " +
        std::string(hostkit::kAddinFileName) + " beside " + hostkit::ProgramName() +
        ")\n"
        "  --load MODE            how the add-in is loaded, which decides where Windows looks for\n"
        "                         QELTEXT.dll (qelhost always names the add-in by its full path):\n"
        "                           safe     as hosts are told to: LoadLibraryExW with\n"
        "                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |\n"
        "                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the add-in's folder,\n"
        "                                    the program's, System32 (the default; 'altered' where\n"
        "                                    Windows lacks it)\n"
        "                           altered  LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH: the\n"
        "                                    add-in's folder, the system, the current folder, PATH\n"
        "                           plain    LoadLibraryW, as a host that loads plainly: the program's\n"
        "                                    folder, the system, the current folder, PATH\n"
        "  --host DIR             the host program's folder: where a host there finds QELTEXT.dll\n"
        "                         each way (doctor says), and the program's folder of the load\n"
        "                         in place of qelhost's own\n"
        "  --timeout S            end a call into the add-in that takes longer than S seconds,\n"
        "                         a decimal number from 0.1 to 86400 (default " +
        std::to_string(static_cast<int>(kDefaultTimeout)) +
        "); so too the\n"
        "                         work between two calls; qelhost's own writing is not timed;\n"
        "                         the findings before it stand\n"
        "  --strict               doctor and check: every WARN fails (the stand-in deployed,\n"
        "                         leftovers, a signature Windows does not verify, ...)\n"
        "  -o, --output OUT       extract: the text goes to OUT, which appears only once the whole\n"
        "                         text has been read (an existing OUT is replaced); '-' is standard\n"
        "                         output, which likewise gets nothing from an extract that fails,\n"
        "                         up to a text of " +
        SizeText(TextOutput::kHeldBytes) +
        ": a longer one goes out as it comes, and\n"
        "                         only exit status 0 says that all of it came\n"
        "  --version              qelhost's version and the add-in's, from their version resources\n"
        "  -h, --help             this help\n"
        "\n"
        "Exit status:\n"
        "  0  recognize: accepted; extract: the whole text written; check and doctor: the\n"
        "     installation works (and the document gave its text)\n"
        "  1  recognize: not accepted; extract: the add-in failed the document; check and doctor:\n"
        "     the installation will not work (a FAIL; a rule broken; a crash or a hang; no text for\n"
        "     a reason no document escapes; with --strict, a WARN too)\n"
        "  2  a usage error, or the document, the output or the add-in could not be used,\n"
        "     or qelhost was interrupted (Ctrl+C)\n"
        "  3  check and doctor: the installation works, but the document gave no text (not a\n"
        "     document, empty, or refused by the library; the reason is on its line)\n"
        "\n"
        "check and doctor run the document in the temporary folder the add-in uses for the user who\n"
        "runs qelhost (TMP on Windows, TMPDIR elsewhere): run them as the host's user. Files that\n"
        "were there before are never opened or removed. Every failure names its reason: the\n"
        "system's message for a Windows error, the add-in's own text for its own codes.\n"
        "\n"
        "Examples:\n"
        "  qelhost doctor C:\\Docs\\report.qel\n"
        "  qelhost --addin \"C:\\Program Files\\Host\\AddIns\\QELALTF.dll\" --host \"C:\\Program "
        "Files\\Host\" doctor\n"
        "  qelhost --strict doctor && echo ready\n"
        "  qelhost extract report.qel -o report.txt\n"
        "  qelhost check samples/sample.qel --addin path/to/another/QELALTF.dll\n");
}

// A usage error repeats the synopsis and exits 2, the status the help gives to usage errors.
int UsageError(const std::string& message) {
    Err("qelhost: " + message + "\n" + kUsageLine + "\nTry 'qelhost --help' for more.\n");
    return kTrouble;
}

// Trouble and Failed print alike and differ only in status: Trouble (2) for what could not be used
// (document, output, add-in, interruption), Failed (1) for what the add-in itself failed.
int Trouble(const std::string& message) {
    Err("qelhost: " + message + "\n");
    return kTrouble;
}

int Failed(const std::string& message) {
    Err("qelhost: " + message + "\n");
    return kNo;
}

// addinNamed and hasOutput record that the option was given at all, so that an explicitly empty
// value ("--addin=", "--output=") can be told from an absent one and refused.
struct Options {
    std::string command;
    std::string file;
    std::string addin;
    bool addinNamed = false;
    hostkit::LoadMode mode = hostkit::LoadMode::kSafe;
    std::string output;
    bool hasOutput = false;
    double timeout = kDefaultTimeout;
    bool strict = false;
    std::string hostFolder;
    bool help = false;
    bool version = false;
};

// The command and its FILE (DOC for doctor, which may go without), and the options that only
// some commands take.
bool TakeCommand(const std::vector<std::string>& positional, Options* options, std::string* error) {
    // The checks run in this order: a command at all, a known one, its FILE (doctor may have
    // none), no extra words, then the options that belong to certain commands. "check a b" fails
    // as too many arguments before any option is looked at.
    if (positional.empty()) {
        *error = "no command given";
        return false;
    }
    options->command = positional[0];
    const bool doctor = options->command == "doctor";
    if (options->command != "recognize" && options->command != "extract" && options->command != "check" &&
        !doctor) {
        *error = "unknown command '" + options->command + "'";
        return false;
    }
    if (positional.size() < 2 && !doctor) {
        *error = options->command + " needs a FILE";
        return false;
    }
    if (positional.size() > 2) {
        *error =
            "too many arguments: " + options->command + " takes " + (doctor ? "at most one DOC" : "one FILE");
        return false;
    }
    // Without a DOC, doctor keeps file empty, which RunDoctor gets as it is.
    if (positional.size() == 2) options->file = positional[1];
    // These checks live here and not in the parser because options may come before the command, so
    // the command is known only once every argument has been read.
    if (options->strict && options->command != "check" && !doctor) {
        *error = "--strict is an option of check and doctor only";
        return false;
    }
    if (options->hasOutput && options->command != "extract") {
        *error = "-o is an option of extract only";
        return false;
    }
    // Reached with "--output=" or "-o ''": hasOutput is set, but there is no name.
    if (options->hasOutput && options->output.empty()) {
        *error = "-o needs a file name";
        return false;
    }
    return true;
}

// --load's value: how the add-in is loaded.
bool TakeLoadMode(const std::string& load, Options* options, std::string* error) {
    if (load == "safe") {
        options->mode = hostkit::LoadMode::kSafe;
    } else if (load == "altered") {
        options->mode = hostkit::LoadMode::kAltered;
    } else if (load == "plain") {
        options->mode = hostkit::LoadMode::kPlain;
    } else {
        *error = "--load takes safe, altered or plain, not '" + load + "'";
        return false;
    }
    return true;
}

// --timeout's value: seconds in decimal digits, with a fraction after a point if need be, from 0.1
// to 86400. Nothing else: no sign, no exponent, no hexadecimal, no space.
bool TakeTimeout(const std::string& text, Options* options, std::string* error) {
    // Traces: "2.5" splits into "2" and "5" and is taken; "5." has a point but an empty fraction
    // and ".5" an empty whole part, so both are refused; "1.2.3" leaves "2.3" as the fraction,
    // which is not all digits. digits("") is true, so a missing fraction passes only when there is
    // no point.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& part) {
        return part.find_first_not_of("0123456789") == std::string::npos;
    };
    // At most five whole digits keeps strtod's input small; "99999" still passes this test and is
    // refused by the range check below, as is "0.05".
    const bool decimal = !whole.empty() && whole.size() <= 5 && digits(whole) && digits(fraction) &&
                         (point == std::string::npos || !fraction.empty());
    // strtod sees only text already proved to be digits with at most one point, so its end pointer
    // need not be checked.
    const double seconds = decimal ? std::strtod(text.c_str(), nullptr) : 0;
    if (!decimal || seconds < 0.1 || seconds > 86400) {
        *error =
            "--timeout takes a number of seconds from 0.1 to 86400, such as 30 or 2.5, not '" + text + "'";
        return false;
    }
    options->timeout = seconds;
    return true;
}

// Options may come before or after the command; "--" ends them.
bool ParseArguments(const std::vector<std::string>& arguments, Options* options, std::string* error) {
    std::vector<std::string> positional;
    bool optionsEnded = false;
    const size_t count = arguments.size();
    // Starts at 1: arguments[0] is the program's own name.
    for (size_t i = 1; i < count; ++i) {
        const std::string& argument = arguments[i];
        // Takes the next argument as the option's value by advancing the loop's i, so that value
        // is not seen again as an argument of its own.
        auto value = [&](const std::string& name, std::string* out) {
            if (i + 1 >= count) {
                *error = name + " needs a value";
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        // Matches "--name=value" by prefix; on a mismatch it returns false and leaves out
        // untouched, so it can sit in an else-if chain. On a match it writes out at once, even
        // into options.
        auto inline_value = [&](const char* prefix, std::string* out) {
            const size_t length = std::strlen(prefix);
            if (argument.compare(0, length, prefix) != 0) return false;
            *out = argument.substr(length);
            return true;
        };
        // Fresh per argument, so a later "--load" or "--timeout" is parsed on its own and only the
        // last one given stands.
        std::string load;
        std::string timeout;
        // Anything not starting with '-', an empty argument, a lone "-", and everything after "--"
        // is positional; "-" is kept as a word because it names standard output.
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            positional.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            options->help = true;
        } else if (argument == "--version") {
            options->version = true;
        } else if (argument == "--strict") {
            options->strict = true;
        } else if (argument == "--host" || inline_value("--host=", &options->hostFolder)) {
            if (argument == "--host" && !value(argument, &options->hostFolder)) return false;
            if (options->hostFolder.empty()) {
                *error = "--host needs the folder of the host program";
                return false;
            }
        } else if (argument == "--addin") {
            if (!value(argument, &options->addin)) return false;
            options->addinNamed = true;
        } else if (inline_value("--addin=", &options->addin)) {
            options->addinNamed = true;
        } else if (argument == "--load" || inline_value("--load=", &load)) {
            if (argument == "--load" && !value(argument, &load)) return false;
            if (!TakeLoadMode(load, options, error)) return false;
        } else if (argument == "--timeout" || inline_value("--timeout=", &timeout)) {
            if (argument == "--timeout" && !value(argument, &timeout)) return false;
            if (!TakeTimeout(timeout, options, error)) return false;
        } else if (argument == "-o" || argument == "--output") {
            if (!value(argument, &options->output)) return false;
            options->hasOutput = true;
        } else if (inline_value("--output=", &options->output)) {
            options->hasOutput = true;
        } else {
            *error = "unknown option '" + argument + "'";
            return false;
        }
    }
    // Checked after the loop because the inline form cannot refuse an empty value on its own.
    if (options->addinNamed && options->addin.empty()) {
        *error = "--addin needs a path";
        return false;
    }
    // The default add-in is the one beside qelhost, and addinNamed stays false, so the
    // installation is told it was not named by the user.
    if (options->addin.empty()) options->addin = hostkit::ProgramFolder() + hostkit::kAddinFileName;
    // --help and --version need no command, so "qelhost --version" succeeds; an unknown option
    // still fails before this point.
    if (options->help || options->version) return true;
    return TakeCommand(positional, options, error);
}

LoadRequest LoadRequestOf(const Options& options) {
    return {options.addin, options.addinNamed, options.mode, options.hostFolder};
}

// Only reads the add-in's file through InspectModule; nothing is loaded and no probe runs, which
// is why this runs before CatchInterrupt and GuardOwnProcess.
int PrintVersion(const Options& options) {
    Out("qelhost " QELHOST_STRINGIZE(QELHOST_VERSION) " (" + std::to_string(kOwnWidth) + "-bit)");
#if defined(_WIN32)
    const ModuleFile self = InspectModule(hostkit::ProgramPath());
    Out(", version resource " + VersionText(self.version));
#endif
    Out("\n");
    const ModuleFile addin = InspectModule(options.addin);
    // Three cases: no file at the path, a file that could not be read, or one read; on Windows a
    // read file is further sound (its version shown), damaged, or not a Windows DLL.
    if (addin.kind == PathKind::kMissing) {
        Out("add-in: none at " + addin.path + "\n");
    } else if (!addin.read) {
        Out("add-in: " + addin.readError + "\n");
    } else {
#if defined(_WIN32)
        const hostkit::PeImage& image = addin.image;
        Out("add-in: " + addin.path +
            (image.sound() ? ", version " + VersionText(addin.version)
             : image.verdict == hostkit::PeImage::Verdict::kDamaged
                 ? " is damaged or incomplete (" + image.problem + ")"
                 : " is no Windows DLL: " + image.problem) +
            "\n");
#else
        Out("add-in: " + addin.path + " (a shared object: no version resource)\n");
#endif
    }
    return Finished(kYes, kTrouble);
}

// A probe's run that was not a finish, or that left processes running, told the way extract and
// recognize tell a failure: on standard error, with the files it left.
int ProbeFailed(const ProbeRun& run, const Options& options, int status) {
    // An interruption overrides the given status and always exits 2; a probe that never started
    // has only its finding's text to say.
    if (run.cut == ProbeRun::Cut::kInterrupted) return Trouble("interrupted (Ctrl+C): nothing more was done");
    if (!run.started) return Trouble(ProbeEndFinding(run, options.addin).seen);
    if (!run.finished) Err("qelhost: " + FindingText(ProbeEndFinding(run, options.addin)) + "\n");
    // Escapes are reported for finished runs too, since RunRecognize and Extract come here when a
    // run finished but left processes running.
    for (const Finding& escape : EscapeFindings(run)) Err("qelhost: " + FindingText(escape) + "\n");
    // Left files only for an unfinished run; WarnOfChanges reports them for a finished one, so
    // each run's files are told exactly once between the two.
    if (!run.finished)
        for (const Finding& left : LeftFilesFindings(run)) Err("qelhost: " + FindingText(left) + "\n");
    return status;
}

// What changed around the add-in's process, and the files a run that finished left, on standard
// error, which the command's result does not hide (check and doctor fail them).
void WarnOfChanges(const ProbeRun& run) {
    // Changes are warned of for every run, finished or not, and before any failure the command
    // then reports.
    for (const Finding& change : ChangeFindings(run)) Err("qelhost: warning: " + FindingText(change) + "\n");
    if (!run.finished) return;
    for (const Finding& left : LeftFilesFindings(run)) Err("qelhost: warning: " + FindingText(left) + "\n");
}

protocol::Task TaskOf(const Options& options, const Installation& installation) {
    return TaskFor(options.command, options.file, installation, options.mode, options.timeout);
}

// What the probe printed, shown on standard error as the add-in's process's, never as qelhost's.
void PrintedOnError(const std::string& line) {
    Err(PrintedLine(line) + "\n");
}

void UnshownOnError(const ProbeRun& run) {
    // Empty when nothing was cut from what the probe printed, and then no line is written.
    const std::string unshown = UnshownText(run);
    if (!unshown.empty()) Err(unshown + "\n");
}

// What a call answered and the last error it left, as the probe told it.
struct Answer {
    // made is false where the return message's numbers did not parse; a made answer of 0 is then
    // told apart from no answer at all by made alone.
    bool made = false;
    int64_t answer = 0;
    uint32_t reason = 0;
};

// What a source served a call, as the probe told it.
struct Served {
    // failed comes from field 6 being exactly "1"; reads is how many reads the source served
    // before its error.
    bool told = false;
    bool failed = false;
    int64_t reads = 0;
    std::string error;

    // Why the document could not be read, naming it as the user did.
    std::string Why(const std::string& path) const {
        return reads == 0 ? error : "cannot read " + path + ": " + error;
    }
};

// The messages every command hears: the add-in loaded, each call's answer, what each source served.
struct Heard {
    explicit Heard(const std::string& addin) : addinPath(addin) {}
    std::string addinPath;
    // Starts as OK with empty text; SetupFailed treats any non-empty seen text as the sign that a
    // not-loaded message arrived.
    Finding notLoaded = {Finding::kOk, "", "", ""};
    Answer create, recognize, open, close, destroy;
    Served recognizeSource, openSource;

    // Takes a message of these, and leaves the others alone.
    void Take(const std::vector<std::string>& fields) {
        // Message kinds other than these three, and return or source messages whose step does not
        // parse, change nothing; Extract hands over only the kinds it does not handle itself.
        const std::string& kind = fields[0];
        protocol::Step step;
        if (kind == protocol::message::kNotLoaded) {
            notLoaded = NotLoadedFinding(fields, addinPath);
        } else if (kind == protocol::message::kReturn && protocol::StepOf(fields[1], &step)) {
            Answer answer;
            int64_t reason = 0;
            // The reason is parsed as 64 bits and narrowed to the 32-bit last-error value.
            answer.made =
                protocol::NumberOf(fields[2], &answer.answer) && protocol::NumberOf(fields[3], &reason);
            answer.reason = static_cast<uint32_t>(reason);
            // A later return for the same step replaces the earlier one; steps other than these
            // five are parsed and dropped.
            if (step == protocol::Step::kCreateInstance) create = answer;
            if (step == protocol::Step::kRecognize) recognize = answer;
            if (step == protocol::Step::kOpen) open = answer;
            if (step == protocol::Step::kClose) close = answer;
            if (step == protocol::Step::kDestroy) destroy = answer;
        } else if (kind == protocol::message::kSource && protocol::StepOf(fields[1], &step)) {
            // Any source step other than recognize counts as the open's source.
            Served& served = step == protocol::Step::kRecognize ? recognizeSource : openSource;
            served.told = true;
            served.failed = fields[6] == "1";
            protocol::NumberOf(fields[3], &served.reads);
            served.error = fields[7];
        }
    }
    // Why the calls before a command's own could not be made, as a status; -1 when they could.
    int SetupFailed(const std::string& path) const {
        // The order follows the calls: load, create, the recognize's source, then whether
        // recognize could ask at all. A failure returns its status (2 or 1, both ≥ 0), -2 leaves
        // the status to the caller, and -1 lets the command go on.
        if (!notLoaded.seen.empty()) return Trouble(FindingText(notLoaded));
        // An answer that never came counts the same as a null instance.
        if (!create.made || create.answer == 0)
            return Failed("the add-in could not create an instance: " + hostkit::ReasonText(create.reason));
        if (recognizeSource.failed) return Trouble(recognizeSource.Why(path));
        // -2 because the two callers differ: RunRecognize reports this as trouble (2), Extract as
        // a failure (1).
        if (protocol::RecognizeCouldNotAsk(static_cast<int32_t>(recognize.answer), recognize.reason))
            return -2;
        return -1;
    }
};

// The files as the add-in's load needs them, read before anything is loaded; false with the
// message given.
bool FilesLoad(const Options& options, Installation* installation) {
    // The installation is inspected from its files before any probe starts; on failure the message
    // is already printed and the caller only returns kTrouble.
    std::string error;
    *installation = InspectInstallation(LoadRequestOf(options));
    if (LoadableFiles(*installation, &error)) return true;
    Trouble(error);
    return false;
}

// Steps run in order: the document must be usable, the files must load, then one probe; only after
// the probe's output and changes are shown is its answer judged.
int RunRecognize(const Options& options) {
    std::string error;
    if (!DocumentFile(options.file, &error)) return Trouble(error);
    Installation installation;
    if (!FilesLoad(options, &installation)) return kTrouble;
    Heard heard(installation.addin.path);
    const ProbeRun run = RunProbe(
        TaskOf(options, installation), options.timeout,
        [&](const std::vector<std::string>& fields) { heard.Take(fields); }, PrintedOnError);
    UnshownOnError(run);
    WarnOfChanges(run);
    // A probe that crashed, hung or left processes makes recognize exit 2, not 1: there was no
    // answer to give.
    if (!run.finished || !run.escaped.empty()) return ProbeFailed(run, options, kTrouble);
    const int setup = heard.SetupFailed(options.file);
    if (setup == -2)
        return Trouble("the add-in could not tell whether " + options.file +
                       " is a document: " + hostkit::ReasonText(heard.recognize.reason));
    if (setup >= 0) return setup;
    // Any non-zero answer counts as accepted.
    if (heard.recognize.answer != 0) {
        Out(options.file + ": recognized: the add-in accepts this document\n");
        return Finished(kYes, kTrouble);
    }
    Out(options.file + ": not recognized: the add-in does not accept this document\n");
    return Finished(kNo, kTrouble);
}

// How reading the text ended, as the probe told it.
struct Reading {
    // told stays false where no reading message came or its numbers did not parse; end starts as
    // kFailed so that an untold end is never taken for a whole text.
    bool told = false;
    hostkit::ReadEnd end = hostkit::ReadEnd::kFailed;
    int64_t bytes = 0;
    int64_t chunks = 0;
    uint32_t reason = 0;
    std::string problem;  // the first rule broken
};

// The text of the document through the add-in into `output`, committed where all went well.
int Extract(const Options& options, const Installation& installation, TextOutput* output) {
    // One callback dispatches every message: text goes to the output, the first rule broken is
    // kept, the reading's end is recorded, and all else goes to Heard.
    const std::string& path = options.file;
    std::string error;
    Heard heard(installation.addin.path);
    Reading reading;
    std::string writeError;
    const ProbeRun run = RunProbe(
        TaskOf(options, installation), options.timeout,
        [&](const std::vector<std::string>& fields) {
            const std::string& kind = fields[0];
            // Text that cannot be written is let go: the probe still reads to the end and closes
            // the document, so that none of its files is left.
            if (kind == protocol::message::kText) {
                // Once a write has failed, later text is dropped, and the first write error is the
                // one reported.
                if (writeError.empty()) output->Write(fields[1].data(), fields[1].size(), &writeError);
            } else if (kind == protocol::message::kRule) {
                // Only the first rule broken is kept, the one the contract message names.
                if (reading.problem.empty()) reading.problem = fields[1];
            } else if (kind == protocol::message::kReading) {
                int64_t end = 0;
                int64_t reason = 0;
                reading.told =
                    protocol::NumberOf(fields[1], &end) && protocol::NumberOf(fields[2], &reading.bytes) &&
                    protocol::NumberOf(fields[3], &reading.chunks) && protocol::NumberOf(fields[7], &reason);
                // The number is cast as it came; a value outside the enum lands in the switch's
                // default below.
                reading.end = static_cast<hostkit::ReadEnd>(end);
                reading.reason = static_cast<uint32_t>(reason);
            } else {
                heard.Take(fields);
            }
        },
        PrintedOnError);
    UnshownOnError(run);
    WarnOfChanges(run);
    // A failed write wins over every other outcome, since the output is then unusable whatever the
    // add-in did.
    if (!writeError.empty()) return Trouble(writeError);
    // Unlike recognize, a crash or hang while extracting exits 1 (the add-in failed the document),
    // unless ProbeFailed finds an interruption or a probe that never started.
    if (!run.finished || !run.escaped.empty()) return ProbeFailed(run, options, kNo);
    const int setup = heard.SetupFailed(path);
    if (setup == -2) {
        return Failed("the add-in could not tell whether " + path +
                      " is a document: " + hostkit::ReasonText(heard.recognize.reason));
    }
    if (setup >= 0) return setup;
    // A host would not open a document the add-in did not recognize, so extract stops here as
    // well.
    if (heard.recognize.answer == 0) {
        return Failed(
            "the add-in could not convert " + path +
            ": it does not recognize the file as a document (the conversion library does not take it)");
    }
    if (heard.openSource.failed) return Trouble(heard.openSource.Why(path));
    if (heard.open.answer == 0) {
        return Failed("the add-in could not open " + path + ": " + hostkit::ReasonText(heard.open.reason));
    }
    if (!reading.told)
        return Failed("the text of " + path +
                      " was not read to its end, and the process that read it did not say why");
    // Stopped and failed reads are told apart only by how far they got: with no chunk read, the
    // conversion failed outright; otherwise the byte and chunk counts place it, "failed at byte
    // 12288 (after 3 chunks)".
    switch (reading.end) {
        case hostkit::ReadEnd::kEnd: break;
        case hostkit::ReadEnd::kStopped:
        case hostkit::ReadEnd::kFailed:
            if (reading.chunks == 0) {
                return Failed("the add-in could not convert " + path + ": " +
                              hostkit::ReasonText(reading.reason));
            }
            return Failed("reading the text of " + path + " failed at byte " + std::to_string(reading.bytes) +
                          " (after " + std::to_string(reading.chunks) +
                          " chunks): " + hostkit::ReasonText(reading.reason));
        // A broken rule, an endless text or an unknown end all count as a contract breach, told
        // with the first rule recorded.
        case hostkit::ReadEnd::kBroken:
        case hostkit::ReadEnd::kEndless:
        default:
            return Failed("the add-in broke its contract at byte " + std::to_string(reading.bytes) +
                          " of the text: " + reading.problem + "; run 'qelhost check' for details");
    }
    // Close must answer exactly 1; any other value, including an answer that never came (0), fails
    // the extract even after a whole text.
    if (heard.close.answer != 1) {
        return Failed("the add-in did not close the document: " + hostkit::ReasonText(heard.close.reason));
    }
    // Reached only when every check has passed, so a file output is put in place, and held
    // standard output released, only for a whole text.
    if (!output->Commit(&error)) return Trouble(error);
    return kYes;
}

int RunExtract(const Options& options) {
    const std::string& path = options.file;
    std::string error;
    if (!DocumentFile(path, &error)) return Trouble(error);
    // No -o, or "-o -", means standard output.
    const bool toFile = options.hasOutput && options.output != "-";
    // The output replaces its file at the end: over the document, that would destroy it.
    if (toFile && SameFile(path, options.output)) {
        return Trouble("will not write the text to " + options.output + ": it is the document " + path +
                       " itself; name another output file");
    }
    Installation installation;
    if (!FilesLoad(options, &installation)) return kTrouble;
    TextOutput output;
    // The output is opened before the probe runs, so an unusable output fails with status 2 before
    // the add-in is called.
    if (!(toFile ? output.OpenFile(options.output, &error) : output.OpenStandardOutput(&error))) {
        return Trouble(error);
    }
    const int status = Extract(options, installation, &output);
    // sent() counts bytes that had already left; this warns that the partial text standard output
    // received is not the whole text.
    if (status != kYes && output.sent() != 0) {
        Err("qelhost: the first " + std::to_string(output.sent()) +
            " bytes of the text had already gone to standard output, which holds back only " +
            SizeText(TextOutput::kHeldBytes) + ": they are not the whole text\n");
    }
    return status;
}

}  // namespace

// Help and version return before CatchInterrupt and GuardOwnProcess, so those two run only for
// commands that start probes, and GuardOwnProcess runs before the first one.
int RunCommandLine(const std::vector<std::string>& arguments) {
    Options options;
    std::string error;
    if (!ParseArguments(arguments, &options, &error)) return UsageError(error);
    if (options.help) {
        PrintHelp();
        return Finished(kYes, kTrouble);
    }
    if (options.version) return PrintVersion(options);
    CatchInterrupt();
    GuardOwnProcess();
    if (options.command == "recognize") return RunRecognize(options);
    if (options.command == "extract") return RunExtract(options);
    if (options.command == "doctor")
        return RunDoctor({LoadRequestOf(options), options.file, options.strict, options.timeout});
    // TakeCommand accepts only four commands, so whatever reaches this line is check.
    return RunCheck({LoadRequestOf(options), options.file, options.strict, options.timeout});
}

}  // namespace qelhost
