// qelhost: a command-line host for the QELALTF add-in. It loads the add-in module as a host
// application does and runs one document through it: recognize it, extract its text, check the
// whole road with every block and temporary file accounted for, or check a whole installation.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "addin_reason.h"
#include "check.h"
#include "child_process.h"
#include "console.h"
#include "doctor.h"
#include "host_platform.h"
#include "host_services.h"
#include "installation.h"
#include "probe.h"
#include "probe_protocol.h"
#include "reading.h"
#include "supervisor.h"

#define QELHOST_STRINGIZE_(x) #x
#define QELHOST_STRINGIZE(x) QELHOST_STRINGIZE_(x)

namespace qelhost {
namespace {

constexpr int kYes = 0;
constexpr int kNo = 1;
constexpr int kTrouble = 2;

// How long one call into the add-in may take before qelhost ends it, in seconds.
constexpr double kDefaultTimeout = 60;

constexpr const char* kUsageLine =
    "Usage: qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] recognize|extract FILE\n"
    "               [-o OUT]\n"
    "       qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] [--strict] check FILE\n"
    "       qelhost [--addin PATH] [--load MODE] [--host DIR] [--timeout S] [--strict] doctor [DOC]";

void PrintHelp() {
    Out(std::string(kUsageLine) +
        "\n"
        "\n"
        "A host for the QELALTF add-in: it loads the add-in module as a host application does and\n"
        "runs one document through it, or checks a whole installation. The add-in, and every call\n"
        "into it and its conversion library, run in a process of qelhost's own that only loads and\n"
        "calls: this qelhost reads the files, writes every line and decides the exit status, so\n"
        "that a crash, a hang or an end of that process is reported, not suffered. What the add-in\n"
        "or its library print is shown as theirs, never taken for qelhost's.\n"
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
        "  --timeout S            end a call into the add-in that takes longer than S seconds\n"
        "                         (default " +
        std::to_string(static_cast<int>(kDefaultTimeout)) +
        "; only the add-in's calls are timed, not the writing of\n"
        "                         the text); the findings before it stand\n"
        "  --strict               doctor and check: every WARN fails (the stand-in deployed,\n"
        "                         leftovers, a signature Windows does not verify, ...)\n"
        "  -o, --output OUT       extract: the text goes to OUT, which appears only once the whole\n"
        "                         text has been read (an existing OUT is replaced); '-' is standard\n"
        "                         output\n"
        "  --version              qelhost's version and the add-in's, from their version resources\n"
        "  -h, --help             this help\n"
        "\n"
        "Exit status:\n"
        "  0  recognize: accepted; extract: the whole text written; check and doctor: the\n"
        "     installation works (and the document gave its text)\n"
        "  1  recognize: not accepted; extract: the add-in failed the document; check and doctor:\n"
        "     the installation will not work (a FAIL; a rule broken; a crash or a hang; no text for\n"
        "     a reason no document escapes; with --strict, a WARN too)\n"
        "  2  a usage error, or the document, the output or the add-in could not be used\n"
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

int UsageError(const std::string& message) {
    Err("qelhost: " + message + "\n" + kUsageLine + "\nTry 'qelhost --help' for more.\n");
    return kTrouble;
}

int Trouble(const std::string& message) {
    Err("qelhost: " + message + "\n");
    return kTrouble;
}

int Failed(const std::string& message) {
    Err("qelhost: " + message + "\n");
    return kNo;
}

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
    if (positional.size() == 2) options->file = positional[1];
    if (options->strict && options->command != "check" && !doctor) {
        *error = "--strict is an option of check and doctor only";
        return false;
    }
    if (options->hasOutput && options->command != "extract") {
        *error = "-o is an option of extract only";
        return false;
    }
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

// --timeout's value: seconds, more than none.
bool TakeTimeout(const std::string& text, Options* options, std::string* error) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !(seconds > 0) || seconds > 86400) {
        *error = "--timeout takes a number of seconds from 0.1 to 86400, not '" + text + "'";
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
    for (size_t i = 1; i < count; ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](const std::string& name, std::string* out) {
            if (i + 1 >= count) {
                *error = name + " needs a value";
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        auto inline_value = [&](const char* prefix, std::string* out) {
            const size_t length = std::strlen(prefix);
            if (argument.compare(0, length, prefix) != 0) return false;
            *out = argument.substr(length);
            return true;
        };
        std::string load;
        std::string timeout;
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
    if (options->addinNamed && options->addin.empty()) {
        *error = "--addin needs a path";
        return false;
    }
    if (options->addin.empty()) options->addin = hostkit::ProgramFolder() + hostkit::kAddinFileName;
    if (options->help || options->version) return true;
    return TakeCommand(positional, options, error);
}

LoadRequest LoadRequestOf(const Options& options) {
    return {options.addin, options.addinNamed, options.mode, options.hostFolder};
}

int PrintVersion(const Options& options) {
    Out("qelhost " QELHOST_STRINGIZE(QELHOST_VERSION) " (" + std::to_string(kOwnWidth) + "-bit)");
#if defined(_WIN32)
    const ModuleFile self = InspectModule(hostkit::ProgramPath());
    Out(", version resource " + VersionText(self.version));
#endif
    Out("\n");
    const ModuleFile addin = InspectModule(options.addin);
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

// A probe's end that was not a finish, told the way extract and recognize tell a failure: on
// standard error, with the files it left.
int ProbeFailed(const ProbeEnd& end, const Options& options, int status) {
    if (!end.started) return Trouble(ProbeEndFinding(end, options.addin, options.timeout).seen);
    Err("qelhost: " + FindingText(ProbeEndFinding(end, options.addin, options.timeout)) + "\n");
    if (!end.leftFiles.empty()) Err("qelhost: " + FindingText(LeftFilesFinding(end)) + "\n");
    return status;
}

ProbeTask TaskOf(const Options& options, const Installation& installation) {
    return ProbeTaskFor(options.command, options.file, installation, options.mode);
}

// What the probe printed, shown on standard error as the add-in's process's, never as qelhost's.
void PrintedOnError(const std::string& line) {
    Err(PrintedLine(line) + "\n");
}

// What the add-in answered when asked to recognize the document, as the probe told it.
struct Recognition {
    int32_t answer = 0;
    uint32_t reason = 0;
    bool unreadable = false;
    std::string why;

    void Take(const std::vector<std::string>& fields) {
        if (fields.size() != 5) return;
        answer = static_cast<int32_t>(NumberOf(fields[1]));
        reason = static_cast<uint32_t>(NumberOf(fields[2]));
        unreadable = fields[3] == "1";
        why = fields[4];
    }
    bool yes() const { return answer != 0; }
    bool couldNotAsk() const { return RecognizeCouldNotAsk(answer, reason); }
};

// The calls every command makes before its own: the add-in loaded and an instance made.
struct Setup {
    explicit Setup(const std::string& addin) : addinPath(addin) {}
    std::string addinPath;
    std::string notLoaded;  // the loader's reason, when it did not load
    bool instanceMade = false;
    uint32_t instanceReason = 0;

    // Takes a message of the setup's, and leaves others alone.
    void Take(const std::vector<std::string>& fields) {
        const std::string& kind = fields[0];
        if (kind == message::kNotLoaded) {
            notLoaded = NotLoadedText(fields, addinPath);
        } else if (kind == message::kInstance && fields.size() == 3) {
            instanceMade = fields[1] == "1";
            instanceReason = static_cast<uint32_t>(NumberOf(fields[2]));
        }
    }
};

// The files as the add-in's load needs them, read before anything is loaded; false with the
// message given.
bool FilesLoad(const Options& options, Installation* installation) {
    std::string error;
    *installation = InspectInstallation(LoadRequestOf(options));
    if (LoadableFiles(*installation, &error)) return true;
    Trouble(error);
    return false;
}

int RunRecognize(const Options& options) {
    std::string error;
    {
        FileSource probe;  // a missing or unreadable file is reported before the add-in is loaded
        if (!probe.Open(options.file, &error)) return Trouble(error);
    }
    Installation installation;
    if (!FilesLoad(options, &installation)) return kTrouble;
    Setup setup(installation.addin.path);
    Recognition recognition;
    const ProbeEnd end = RunProbeFor(
        TaskOf(options, installation), options.timeout,
        [&](const std::vector<std::string>& fields) {
            if (fields[0] == message::kRecognized) recognition.Take(fields);
            setup.Take(fields);
        },
        PrintedOnError);
    if (!end.finished) return ProbeFailed(end, options, kTrouble);
    if (!setup.notLoaded.empty()) return Trouble(setup.notLoaded);
    if (!setup.instanceMade)
        return Failed("the add-in could not create an instance: " +
                      hostkit::ReasonText(setup.instanceReason));
    if (recognition.unreadable) return Trouble(recognition.why);
    if (recognition.couldNotAsk())
        return Trouble("the add-in could not tell whether " + options.file +
                       " is a document: " + hostkit::ReasonText(recognition.reason));
    if (recognition.yes()) {
        Out(options.file + ": recognized: the add-in accepts this document\n");
        return Finished(kYes, kTrouble);
    }
    Out(options.file + ": not recognized: the add-in does not accept this document\n");
    return Finished(kNo, kTrouble);
}

// What extract heard of the document after recognition: opening, the text, closing.
struct Extraction {
    bool opened = false;
    uint32_t openReason = 0;
    bool unreadable = false;
    std::string why;
    hostkit::ReadEnd end = hostkit::ReadEnd::kFailed;
    uint64_t bytes = 0;
    uint64_t chunks = 0;
    uint32_t readReason = 0;
    std::string problem;
    bool closed = false;
    uint32_t closeReason = 0;
};

int RunExtract(const Options& options) {
    const std::string& path = options.file;
    std::string error;
    {
        FileSource probe;
        if (!probe.Open(path, &error)) return Trouble(error);
    }
    const bool toFile = options.hasOutput && options.output != "-";
    // The output replaces its file at the end: over the document, that would destroy it.
    if (toFile && SameFile(path, options.output)) {
        return Trouble("will not write the text to " + options.output + ": it is the document " + path +
                       " itself; name another output file");
    }
    Installation installation;
    if (!FilesLoad(options, &installation)) return kTrouble;
    TextOutput output;
    if (!(toFile ? output.OpenFile(options.output, &error) : output.OpenStandardOutput(&error))) {
        return Trouble(error);
    }
    Setup setup(installation.addin.path);
    Recognition recognition;
    Extraction extraction;
    std::string writeError;
    const ProbeEnd end = RunProbeFor(
        TaskOf(options, installation), options.timeout,
        [&](const std::vector<std::string>& fields) {
            const std::string& kind = fields[0];
            // Text that cannot be written is let go: the probe still reads to the end and closes
            // the document, so that none of its files is left.
            if (kind == message::kText && fields.size() == 2) {
                if (writeError.empty()) output.Write(fields[1].data(), fields[1].size(), &writeError);
            } else if (kind == message::kRecognized) {
                recognition.Take(fields);
            } else if (kind == message::kOpened && fields.size() == 5) {
                extraction.opened = fields[1] == "1";
                extraction.openReason = static_cast<uint32_t>(NumberOf(fields[2]));
                extraction.unreadable = fields[3] == "1";
                extraction.why = fields[4];
            } else if (kind == message::kReadEnd && fields.size() == 6) {
                extraction.end = static_cast<hostkit::ReadEnd>(NumberOf(fields[1]));
                extraction.bytes = static_cast<uint64_t>(NumberOf(fields[2]));
                extraction.chunks = static_cast<uint64_t>(NumberOf(fields[3]));
                extraction.readReason = static_cast<uint32_t>(NumberOf(fields[4]));
                extraction.problem = fields[5];
            } else if (kind == message::kClosed && fields.size() == 3) {
                extraction.closed = fields[1] == "1";
                extraction.closeReason = static_cast<uint32_t>(NumberOf(fields[2]));
            } else {
                setup.Take(fields);
            }
        },
        PrintedOnError);
    if (!writeError.empty()) return Trouble(writeError);
    if (!end.finished) return ProbeFailed(end, options, kNo);
    if (!setup.notLoaded.empty()) return Trouble(setup.notLoaded);
    if (!setup.instanceMade)
        return Failed("the add-in could not create an instance: " +
                      hostkit::ReasonText(setup.instanceReason));
    if (recognition.unreadable) return Trouble(recognition.why);
    if (recognition.couldNotAsk()) {
        return Failed("the add-in could not tell whether " + path +
                      " is a document: " + hostkit::ReasonText(recognition.reason));
    }
    if (!recognition.yes()) {
        return Failed(
            "the add-in could not convert " + path +
            ": it does not recognize the file as a document (the conversion library does not take it)");
    }
    if (extraction.unreadable) return Trouble(extraction.why);
    if (!extraction.opened) {
        return Failed("the add-in could not open " + path + ": " +
                      hostkit::ReasonText(extraction.openReason));
    }
    switch (extraction.end) {
        case hostkit::ReadEnd::kEnd: break;
        case hostkit::ReadEnd::kStopped:
        case hostkit::ReadEnd::kFailed:
            if (extraction.chunks == 0) {
                return Failed("the add-in could not convert " + path + ": " +
                              hostkit::ReasonText(extraction.readReason));
            }
            return Failed("reading the text of " + path + " failed at byte " +
                          std::to_string(extraction.bytes) + " (after " + std::to_string(extraction.chunks) +
                          " chunks): " + hostkit::ReasonText(extraction.readReason));
        case hostkit::ReadEnd::kBroken:
        case hostkit::ReadEnd::kEndless:
            return Failed("the add-in broke its contract at byte " + std::to_string(extraction.bytes) +
                          " of the text: " + extraction.problem + "; run 'qelhost check' for details");
    }
    if (!extraction.closed) {
        return Failed("the add-in did not close the document: " +
                      hostkit::ReasonText(extraction.closeReason));
    }
    if (!output.Commit(&error)) return Trouble(error);
    return kYes;
}

int Run(std::vector<std::string> arguments) {
    // A probe: the add-in's calls alone, for the qelhost that started it.
    if (hostkit::child::Enter(&arguments)) {
        ProbeTask task;
        if (!TakeProbeArguments(arguments, &task)) return kTrouble;
        return RunProbe(task);
    }
    Options options;
    std::string error;
    if (!ParseArguments(arguments, &options, &error)) return UsageError(error);
    if (options.help) {
        PrintHelp();
        return Finished(kYes, kTrouble);
    }
    if (options.version) return PrintVersion(options);
    if (options.command == "recognize") return RunRecognize(options);
    if (options.command == "extract") return RunExtract(options);
    if (options.command == "doctor")
        return RunDoctor({LoadRequestOf(options), options.file, options.strict, options.timeout});
    return RunCheck({LoadRequestOf(options), options.file, options.strict, options.timeout});
}

}  // namespace
}  // namespace qelhost

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return qelhost::Run(qelhost::Utf8Arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
    return qelhost::Run(qelhost::Utf8Arguments(argc, argv));
}
#endif
