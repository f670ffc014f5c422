// An installation of the add-in as its files tell it, read before anything is loaded: the add-in
// module, and the QELTEXT.dll that the loader would take for it in the way the add-in is loaded,
// each with its headers, exports and imports (the host kit's reader), and its version and signer
// (Windows' own answers, asked only of a file the reader found sound). `doctor` prints all of it;
// the other commands say the first thing that is wrong when a load fails. Natively a module is an
// ELF shared object, which qelhost does not read: only where it is, and that it can be read.
#ifndef QELHOST_INSTALLATION_H
#define QELHOST_INSTALLATION_H

#include <string>
#include <vector>

#include "host_platform.h"
#include "isolation/settings.h"
#include "module_identity.h"
#include "module_loader.h"
#include "pe_image.h"
#include "protocol.h"

namespace qelhost {

// One finding of a check: OK, WARN or FAIL, about what, what was seen and, for WARN and FAIL,
// what to do.
struct Finding {
    enum Verdict { kOk, kWarn, kFail };
    Verdict verdict;
    std::string subject;
    std::string seen;
    std::string todo;
};
// "seen", or "seen. To do: todo" where there is something to do.
std::string FindingText(const Finding& finding);
// "OK    subject: seen", or "FAIL  subject: seen. To do: todo" (a WARN alike).
std::string FindingLine(const Finding& finding);
// The parts with `separator` between them.
std::string Joined(const std::vector<std::string>& parts, const char* separator);
bool AnyFailed(const std::vector<Finding>& findings);

// A module file as found on disk.
struct ModuleFile {
    std::string path;  // absolute
    PathKind kind = PathKind::kMissing;
    bool read = false;  // its bytes could be read
    std::string readError;
    // On Windows: what the reader found in its bytes, and, of a sound image, its version resource as
    // Windows reads it. Natively both stay empty.
    hostkit::PeImage image;
    FileVersion version;
};
ModuleFile InspectModule(const std::string& path);

// The conversion library's file name, for the add-in's width.
using hostkit::kConversionLibraryName;

// Which add-in, and how a host loads it.
struct LoadRequest {
    std::string addinPath;
    bool addinNamed = false;  // named with --addin, rather than the default beside qelhost
    hostkit::LoadMode mode = hostkit::LoadMode::kSafe;
    // The host program's folder (--host), where the loader looks in place of qelhost's own; "" for
    // qelhost's.
    std::string hostFolder;
};

struct Installation {
    hostkit::LoadMode mode = hostkit::LoadMode::kSafe;  // the mode the loader will really use
    bool addinNamed = false;
    std::string hostFolder;             // as the request named it, with its separator; "" for none
    std::string ProgramFolder() const;  // the host program's folder, or qelhost's
    ModuleFile addin;
    // Whether the add-in's imports were read (on Windows, of a sound image), whether its import table
    // names QELTEXT.dll, and what it takes from it.
    bool importsKnown = false;
    bool importsLibrary = false;
    std::vector<uint32_t> neededOrdinals;
    std::vector<std::string> neededNames;
    // The folders where the loader looks for QELTEXT.dll, in order, and the file it would take:
    // the first that is there (found false when none is).
    std::vector<std::string> searched;
    bool found = false;
    ModuleFile taken;
    // Other QELTEXT.dll files, beside the add-in, in the current folder, beside qelhost or in the
    // host folder named, that the loader passes over.
    std::vector<std::string> notTaken;
    std::string BesideAddin() const;  // the path of QELTEXT.dll in the add-in's folder
    // The conversion helper beside the add-in, which the add-in starts when conversion is isolated.
    ModuleFile helper;
};
Installation InspectInstallation(const LoadRequest& request);

// What the files say, one finding each: the add-in (where, image, export, version, signer) and
// QELTEXT.dll (where, image, ordinals, version, stand-in, signer). Natively, where the add-in and
// libQELTEXT.so are and that each can be read.
std::vector<Finding> FileFindings(const Installation& installation);

// The conversion helper's file name, as the protocol has it for both rooms.
using protocol::HelperFileName;

// The conversion helper beside the add-in, checked as the add-in is: there, a program of the
// add-in's width, of its version, signed by the package's signer (natively: there, and a program
// this user may run). The add-in starts it only when conversion is isolated (`settings`): then a
// fault of it fails; otherwise it warns, since a host may turn isolation on for itself, without
// the administrator, and would get no text. None when the add-in itself cannot be judged.
std::vector<Finding> HelperFindings(const Installation& installation, const isolation::Settings& settings);

// What a load took for QELTEXT.dll (`loadedPath`, "" when none was loaded), against what the
// files promised.
Finding LoadedLibraryFinding(const Installation& installation, const std::string& loadedPath);

// How the add-in is loaded in `mode`, for a person: "by full path with ...".
std::string LoadModeText(hostkit::LoadMode mode);

// Whether the files let the add-in be loaded as the installation says: whatever FileFindings
// fails (an add-in or a QELTEXT.dll that is missing, damaged, no DLL, of the other width, or
// without the export or the ordinals the add-in needs) is reported from the files themselves, and
// nothing should be loaded; natively only an add-in missing or unreadable, or a library
// unreadable, fails so, and the loader tells the rest. False with a one-line message that says
// what to do. `fileFindings`, when given, receives FileFindings' findings, so that they are made
// once.
bool LoadableFiles(const Installation& installation, std::string* error,
                   std::vector<Finding>* fileFindings = nullptr);

#if defined(_WIN32)
// The modules whose initialization may have failed when the add-in's load failed so, for
// hostkit::WhoseInitializationFailed: the DLLs outside the system folders that QELTEXT.dll needs,
// each after the ones it needs, then QELTEXT.dll; empty when the loader would take none.
std::vector<std::string> InitializationSuspects(const Installation& installation);
#endif

// A module's version and what it says of itself, for --version and the reports: "1.1.0.0 (QEL
// document add-in filter, QELALTF)", or "no version resource".
std::string VersionText(const FileVersion& version);

// The width of this qelhost: 32 or 64.
constexpr int kOwnWidth = sizeof(void*) * 8;

}  // namespace qelhost

#endif
