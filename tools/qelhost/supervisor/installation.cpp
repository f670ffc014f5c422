/*
 * Inspects an add-in installation on disk and turns what it finds into findings: each is an OK,
 * WARN or FAIL with a subject, what was seen and what to do. InspectInstallation gathers several
 * things first: the add-in, the helper beside it, the folders the loader would search in the mode
 * in use, the conversion library it would take and any copies it passes over. FileFindings,
 * HelperFindings and LoadedLibraryFinding then only read that const Installation. On Windows each
 * module's PE image, imports, version resource and signature are judged as well, and imported DLLs
 * are followed through folders outside the system ones. LoadableFiles refuses a load whenever any
 * file finding is a FAIL.
 */
#include "installation.h"

#include <algorithm>
#include <cctype>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_message.h"
#include "wide_text.h"
#else
#include <unistd.h>
#endif

#include "isolation/settings.h"

namespace qelhost {

using hostkit::LoadMode;
using hostkit::PeImage;

#if defined(_WIN32)
// Separator appended to folders built here. InspectInstallation also uses its first character as a
// char, accepting either it or '/' as a trailing separator already present.
static const char* const kSeparator = "\\";
// Lets shared code choose a platform-dependent verdict without a preprocessor branch, as
// LibraryFindings does for a missing library.
constexpr bool kIsWindows = true;
#else
static const char* const kSeparator = "/";
constexpr bool kIsWindows = false;
#endif

namespace {

#if defined(_WIN32)
// Folds case byte by byte. Going through unsigned char keeps bytes above 127 from reaching tolower
// as negative values, which it does not accept.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
#endif

// Windows names files without regard to case.
bool SamePath(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    // Compares whole strings without normalising separators or trailing backslashes, so "C:\\x\\"
    // and "C:\\x" differ. The folders compared here are built ending in a separator, as the folder
    // + name concatenations throughout this file assume.
    return Lower(a) == Lower(b);
#else
    return a == b;
#endif
}

#if defined(_WIN32)
// Builds the phrase the findings use for an image. For example, a 64-bit DLL in PE32+ format reads
// "64-bit DLL (PE32+, " followed by MachineName() and ")".
std::string WidthText(const PeImage& image) {
    return std::to_string(image.width()) + "-bit " + (image.dll ? "DLL" : "program") + " (" +
           (image.pe32Plus ? "PE32+" : "PE32") + ", " + image.MachineName() + ")";
}

bool OwnMachine(const PeImage& image) {
    // True only when both checks pass: the image has this build's width, and its machine field
    // equals the one value the code pairs with that width. An image whose width matches but whose
    // machine differs still fails.
    return image.width() == kOwnWidth && image.machine == (kOwnWidth == 64 ? 0x8664 : 0x14C);
}

// Whether a version resource says its file is QEL's: the maker's library and the stand-in name QEL
// in their description or product.
bool DescribesConversionLibrary(const FileVersion& version) {
    // Searches the lower-cased join of description and product, so the name counts in either field
    // whatever its case. An absent resource has empty strings and never matches.
    return Lower(version.description + " " + version.product).find("qel") != std::string::npos;
}

bool IsStandIn(const ModuleFile& file) {
    return Lower(file.version.description).find("stand-in") != std::string::npos ||
           file.image.ExportsName("QelStandInReadJournal");
}

// A file whose structures do not hold: never loaded, and nothing else of it told.
Finding DamagedFinding(const std::string& subject, const ModuleFile& file, const std::string& todo) {
    return {Finding::kFail, subject, file.path + " is damaged or incomplete (" + file.image.problem + ")",
            todo};
}

// Returns "" when the call fails (returns 0) or the folder does not fit (a length of MAX_PATH or
// more is the size it would need). Otherwise returns the narrowed folder with a trailing
// backslash. SearchedFolders drops an empty entry.
std::string SystemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::string()
                                             : hostkit::Narrow(std::wstring(folder, length)) + "\\";
}

// Same contract as SystemFolder, for the Windows folder. Callers also append "System\\" to it for
// the older system subfolder the loader searches.
std::string WindowsFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::string()
                                             : hostkit::Narrow(std::wstring(folder, length)) + "\\";
}

// Reads PATH into a buffer of 32768 wide characters, the most an environment variable can hold. A
// result of 0 (unset or empty), or one not shorter than the buffer, yields no folders.
std::vector<std::string> PathFolders() {
    std::vector<std::string> folders;
    std::vector<wchar_t> value(32768);
    const DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return folders;
    std::string path = hostkit::Narrow(std::wstring(value.data(), length));
    size_t start = 0;
    // Splits on ';' with start <= size, so the text after the last ';' is read too. For "a;;b;"
    // the pieces are "a", "", "b" and "", and the empty ones are dropped.
    while (start <= path.size()) {
        const size_t end = std::min(path.find(';', start), path.size());
        std::string folder = path.substr(start, end - start);
        // Each kept folder ends in a separator, so a library file name can be appended to it
        // directly. One that already ends in '\\' or '/' is kept as written.
        if (!folder.empty())
            folders.push_back(folder.back() == '\\' || folder.back() == '/' ? folder : folder + "\\");
        start = end + 1;
    }
    return folders;
}

// The folders where Windows looks for a DLL the add-in imports, in the order it looks, for a
// load in `mode` (safe DLL search mode, as Windows has it by default) by a program in
// `programFolder`.
std::vector<std::string> SearchedFolders(LoadMode mode, const std::string& addinFolder,
                                         const std::string& programFolder) {
    std::vector<std::string> folders;
    // kPlain skips the add-in's folder and kAltered skips the program's. kSafe therefore gives
    // [add-in folder, program folder, system folder]; kAltered starts at the add-in's folder and
    // kPlain at the program's.
    if (mode != LoadMode::kPlain) folders.push_back(addinFolder);
    if (mode != LoadMode::kAltered) folders.push_back(programFolder);
    folders.push_back(SystemFolder());
    // Only kSafe stops at the system folder. The other two modes go on through the System
    // subfolder, the Windows folder, the current folder and each PATH entry, in that order.
    if (mode != LoadMode::kSafe) {
        folders.push_back(WindowsFolder() + "System\\");
        folders.push_back(WindowsFolder());
        folders.push_back(CurrentFolder());
        for (const std::string& folder : PathFolders()) folders.push_back(folder);
    }
    // Keeps the first occurrence of each folder, compared without regard to case, and drops empty
    // entries such as a failed SystemFolder. The loader's order is kept and FirstLibraryIn probes
    // each folder once; an add-in beside the program leaves a single entry for both.
    std::vector<std::string> unique;
    for (const std::string& folder : folders) {
        bool seen = folder.empty();
        for (const std::string& earlier : unique) seen = seen || SamePath(earlier, folder);
        if (!seen) unique.push_back(folder);
    }
    return unique;
}

bool IsSystemFolder(const std::string& folder) {
    // True for the system folder, the Windows folder and its System subfolder. These are the
    // folders the dependency walks here accept a DLL from without reading its own imports.
    return SamePath(folder, SystemFolder()) || SamePath(folder, WindowsFolder()) ||
           SamePath(folder, WindowsFolder() + "System\\");
}

// Whether `dll` names an API set (api-ms-win-*, ext-ms-*): a contract the loader resolves to a
// system DLL by its own table, never a file it looks for.
bool IsApiSet(const std::string& dll) {
    // Compares prefixes of the lower-cased name. compare with a count past the end of a short name
    // just compares the shorter string, so a name such as "ext" yields false rather than throwing.
    const std::string name = Lower(dll);
    return name.compare(0, 11, "api-ms-win-") == 0 || name.compare(0, 7, "ext-ms-") == 0;
}

// How deep the loader's chain of DLLs outside the system folders is followed.
constexpr int kDependencyDepth = 8;

// The first DLL that the module `image` imports and the loader would find in none of `folders` (the
// system folder among them), as the words "X.dll" or, when one found outside the system folders
// needs one missing, "X.dll, which needs Y.dll"; "" when every one is there. Each name is looked up
// as the loader looks it up, without regard to case; a DLL found outside the system folders is read
// and its own imports looked up in turn. `skip` names a DLL another finding is about.
std::string MissingDependency(const PeImage& image, const std::vector<std::string>& folders,
                              const std::string& skip, int depth, std::vector<std::string>* visited) {
    for (const PeImage::Import& import : image.imports) {
        const std::string name = Lower(import.dll);
        // Both callers pass the conversion library's name as skip, so its absence is left to the
        // library findings rather than reported twice. API sets are never looked up as files.
        if (SamePath(name, skip) || IsApiSet(name)) continue;
        // visited is shared by the whole recursion, so a DLL imported by several modules is looked
        // up once and an import cycle ends. The first module met that imports a DLL decides in
        // which chain it is reported.
        if (std::find(visited->begin(), visited->end(), name) != visited->end()) continue;
        visited->push_back(name);
        std::string found;
        // Folders are tried in the caller's order and the first one holding a regular file wins,
        // as the loader takes the first match. A folder of that name does not stop the search.
        for (const std::string& folder : folders) {
            if (KindOf(folder + import.dll) == PathKind::kFile) {
                found = folder + import.dll;
                break;
            }
        }
        // A name found nowhere ends the whole walk at once, so only the first missing DLL is ever
        // named.
        if (found.empty()) return import.dll;
        // Once depth reaches kDependencyDepth (8), or the DLL sits in a system folder, finding the
        // file is enough and its own imports are not read.
        if (depth >= kDependencyDepth || IsSystemFolder(FolderOf(found))) continue;
        const ModuleFile dependency = InspectModule(found);
        if (!dependency.image.sound()) continue;  // the loader will say what it makes of it
        // The deeper answer is prefixed with this import, so a chain reads outward. If a.dll needs
        // b.dll and b.dll needs the missing c.dll, the result is "a.dll, which needs b.dll, which
        // needs c.dll".
        const std::string deeper = MissingDependency(dependency.image, folders, skip, depth + 1, visited);
        if (!deeper.empty()) return import.dll + ", which needs " + deeper;
    }
    return "";
}

// Where the loader looks for the DLLs that the module `file` needs when it loads the add-in: the
// module's own folder, then `searched`, the system folder always among them.
std::vector<std::string> DependencyFolders(const ModuleFile& file, const std::vector<std::string>& searched) {
    std::vector<std::string> folders = {FolderOf(file.path)};
    for (const std::string& folder : searched) {
        if (!SamePath(folder, folders.front())) folders.push_back(folder);
    }
    if (std::none_of(folders.begin(), folders.end(), IsSystemFolder)) folders.push_back(SystemFolder());
    return folders;
}

// The DLLs outside the system folders that the module `image` needs, found in `folders`, each after
// the ones it needs in turn, into `found`.
void OwnDependencies(const PeImage& image, const std::vector<std::string>& folders, int depth,
                     std::vector<std::string>* visited, std::vector<std::string>* found) {
    for (const PeImage::Import& import : image.imports) {
        const std::string name = Lower(import.dll);
        // visited is shared by the whole tree, so each DLL is listed at most once, and API sets
        // are never listed.
        if (IsApiSet(name) || std::find(visited->begin(), visited->end(), name) != visited->end()) continue;
        visited->push_back(name);
        // Only the first folder holding the file matters. If that folder is a system folder the
        // search for this import stops without listing it, so found holds only DLLs taken from
        // elsewhere. An import found nowhere is left out silently.
        for (const std::string& folder : folders) {
            if (KindOf(folder + import.dll) != PathKind::kFile) continue;
            if (IsSystemFolder(folder)) break;
            const ModuleFile dependency = InspectModule(folder + import.dll);
            // A DLL's dependencies are appended before it, giving post-order: for lib.dll needing
            // a.dll needing b.dll, found reads b, a. The depth limit or an unsound image stops the
            // descent, but the DLL itself is still listed.
            if (depth < kDependencyDepth && dependency.image.sound())
                OwnDependencies(dependency.image, folders, depth + 1, visited, found);
            found->push_back(dependency.path);
            break;
        }
    }
}

// A FAIL naming the first DLL that the module `file` needs and the loader would not find, looking
// where it looks for the add-in's load: the module's own folder, then `searched`; none when
// every one is there.
bool DependencyFinding(const std::string& subject, const ModuleFile& file,
                       const std::vector<std::string>& searched, const std::string& skip,
                       const std::string& todo, std::vector<Finding>* findings) {
    const std::vector<std::string> folders = DependencyFolders(file, searched);
    std::vector<std::string> visited;
    // Uses a fresh visited list for each finding, so the add-in's walk and the library's walk do
    // not hide each other's DLLs.
    const std::string missing = MissingDependency(file.image, folders, skip, 0, &visited);
    if (missing.empty()) return false;
    std::vector<std::string> places;
    for (const std::string& folder : folders) {
        if (!IsSystemFolder(folder)) places.push_back(folder);
    }
    places.push_back("the system folders");
    const std::string last = places.back();
    places.pop_back();
    findings->push_back({Finding::kFail, subject,
                         FileNameOf(file.path) + " needs " + missing + ", which is not in " +
                             Joined(places, ", ") + " or " + last,
                         todo});
    // Returns true exactly when a FAIL was appended.
    return true;
}
#else
std::vector<std::string> SearchedFolders(LoadMode, const std::string& addinFolder, const std::string&) {
    // Ignores the mode and the program folder: the result is the add-in's folder alone, so
    // FirstLibraryIn finds the library only beside the add-in.
    return {addinFolder};  // the add-in's RUNPATH, $ORIGIN
}
#endif

// The first of `folders` that holds the conversion library, or "".
std::string FirstLibraryIn(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::string candidate = folder + kConversionLibraryName;
        // Anything other than kMissing counts, so a folder of the library's name is taken.
        // LibraryFindings then reports that folder as a FAIL instead of looking further.
        if (KindOf(candidate) != PathKind::kMissing) return candidate;
    }
    return "";
}

// Where a folder stands to the add-in and to qelhost, for a person.
std::string FolderRole(const Installation& installation, const std::string& folder) {
    // Roles are tested in a fixed order and the first match wins. A folder that is both the
    // add-in's and the program's is described as beside the add-in. The host folder is considered
    // only when --host gave one, and any other folder is shown by its path.
    if (SamePath(folder, FolderOf(installation.addin.path))) return "beside the add-in";
    if (!installation.hostFolder.empty() && SamePath(folder, installation.hostFolder))
        return "beside the host program";
    if (SamePath(folder, hostkit::ProgramFolder())) return "beside " + hostkit::ProgramName();
    if (SamePath(folder, CurrentFolder())) return "in the current folder";
#if defined(_WIN32)
    if (SamePath(folder, SystemFolder())) return "in the system folder";
#endif
    return "in " + folder;
}

}  // namespace

// Phrases the load for the finding about a missing library. Outside Windows every mode reads "with
// dlopen".
std::string LoadModeText(LoadMode mode) {
#if !defined(_WIN32)
    (void)mode;
    return "with dlopen";
#else
    switch (mode) {
        case LoadMode::kSafe:
            return "by full path with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, "
                   "as hosts are told to";
        case LoadMode::kAltered: return "by full path with LOAD_WITH_ALTERED_SEARCH_PATH";
        case LoadMode::kPlain: return "by a plain LoadLibrary";
    }
    // Reached only for a value outside the three enumerators.
    return "";
#endif
}

namespace {

std::string MakersLibrary() {
    // For example, with kOwnWidth 64 this reads "the maker's 64-bit " followed by the library's
    // file name.
    return "the maker's " + std::to_string(kOwnWidth) + "-bit " + kConversionLibraryName;
}

std::string PutBesideAddinTodo(const Installation& installation) {
    // Advice naming the add-in's own folder, the one place every non-plain mode searches first.
    return "put " + MakersLibrary() + " beside the add-in, in " + FolderOf(installation.addin.path);
}

// What to do when the loader finds no usable QELTEXT.dll, for the way the add-in is loaded.
std::string PlaceLibraryTodo(const Installation& installation) {
    // Only a plain load searches the host program's folder and PATH, so only then are those
    // offered. ProgramFolder() is the --host folder when one was given, else this program's own
    // folder.
    if (installation.mode == LoadMode::kPlain) {
        return "put " + MakersLibrary() + " beside the host program (here " + installation.ProgramFolder() +
               ") or in a folder on PATH, or load the add-in without --load plain";
    }
    return PutBesideAddinTodo(installation);
}

#if defined(_WIN32)
// "signed by CN=... (SHA-256 ...)": the certificate that signed the file, as Windows names it.
std::string SignerText(const SignatureVerdict& verdict) {
    // Produces three shapes: a phrase for a signature with neither signer nor fingerprint; the
    // signer, or a fixed phrase when it is unnamed; and the fingerprint in parentheses, added only
    // when present.
    if (verdict.signer.empty() && verdict.fingerprint.empty())
        return "a signature whose signer Windows does not name";
    return "signed by " +
           (verdict.signer.empty() ? std::string("a certificate without a name") : verdict.signer) +
           (verdict.fingerprint.empty() ? "" : " (SHA-256 " + verdict.fingerprint + ")");
}

// What Windows makes of a signature whose file is unchanged since it was signed.
std::string TrustText(const SignatureVerdict& verdict) {
    // Casts the result to unsigned long so it compares with the hex literals. 0 means verified;
    // the two root errors and the expiry error get their own wording. Any other code falls through
    // to the generic sentence carrying the system's text.
    switch (static_cast<unsigned long>(verdict.result)) {
        case 0: return "Windows verifies the signature (revocation not checked)";
        case 0x800B0109UL:  // CERT_E_UNTRUSTEDROOT
        case 0x800B010DUL:  // CERT_E_UNTRUSTEDTESTROOT
            return "the file is unchanged since it was signed, but no root this machine trusts vouches for "
                   "the "
                   "certificate (" +
                   TrustResultText(verdict.result) + ")";
        case 0x800B0101UL:  // CERT_E_EXPIRED
            return "the file is unchanged since it was signed, but the certificate has expired and the "
                   "signature "
                   "carries no timestamp (" +
                   TrustResultText(verdict.result) + ")";
    }
    return "the file is unchanged since it was signed, but Windows does not trust the certificate: " +
           TrustResultText(verdict.result);
}

// A signature Windows rejects: the file changed after it was signed, a signature damaged or cut, or
// bytes where none belong. The system's code and its words.
Finding RejectedSignatureFinding(const std::string& subject, const SignatureVerdict& verdict,
                                 const std::string& replace) {
    // Only the bad-digest code adds the words about the file changing after signing. Every other
    // rejection reports the system's text alone. The verdict is always FAIL here, and callers may
    // lower it.
    const bool changed =
        static_cast<unsigned long>(verdict.hashResult) == 0x80096010UL;  // TRUST_E_BAD_DIGEST
    return {Finding::kFail, subject,
            SignerText(verdict) + "; Windows rejects the signature" +
                (changed ? ", the file was changed after it was signed: " : ": ") +
                TrustResultText(verdict.hashResult),
            replace};
}

// Whether this program's own file carries a signature.
bool OwnFileSigned() {
    // Reads this program's own file through InspectModule afresh on each call, once for each
    // package file judged.
    return InspectModule(hostkit::ProgramPath()).image.hasCertificates;
}

// The signature of a file of the package's (the add-in, its helper) judged against the package's
// signer: the package signs them, so a file that is unsigned, signed by another certificate
// (whatever its subject) or whose signature Windows rejects is not the file the package shipped.
// Whether this machine trusts the package's certificate as a root is its administrator's choice:
// said, never failed. A development build knows no package signer: it judges the signature alone,
// as Windows does. `its` names the file for the package ("its add-in").
Finding PackageSignatureFinding(const std::string& subject, const std::string& its, const ModuleFile& file,
                                const std::string& replace) {
    // The package's fingerprint either comes built in or is taken from this program's own
    // signature. packageSigner's wording tells the reader which source applies.
    const PackageSigner package = ThePackageSigner(OwnFileSigned());
    const std::string packageSigner = "SHA-256 " + package.fingerprint +
                                      (package.source == PackageSigner::Source::kBuiltIn
                                           ? ", as this " + hostkit::ProgramName() + " was built to know"
                                           : ", the signer of this " + hostkit::ProgramName());
    // A problem with this program's own signature leaves the package signer unknown. The file is
    // then left unjudged with a WARN rather than failed.
    if (!package.ownProblem.empty()) {
        return {Finding::kWarn, subject,
                "not judged: " + package.ownProblem + ", so it cannot tell the package's signer",
                "use the " + hostkit::ProgramName() + " of the package to check " + its};
    }
    // An unsigned file is OK only when no package signer is known. When one is known, an unsigned
    // file cannot be the one shipped.
    if (!file.image.hasCertificates) {
        if (package.fingerprint.empty()) {
            return {Finding::kOk, subject,
                    "unsigned, as this " + hostkit::ProgramName() +
                        " is: an unsigned package or a development build, which knows no package signer",
                    ""};
        }
        return {Finding::kFail, subject,
                "unsigned, but the package signs " + its + " (" + packageSigner +
                    "): not the file the package shipped",
                replace};
    }
    const SignatureVerdict verdict = SystemSignatureVerdict(file.path);
    // Intactness is checked before the signer is compared, so a file changed after signing fails
    // as rejected even if its signer matches.
    if (!verdict.Intact()) return RejectedSignatureFinding(subject, verdict, replace);
    // With no package signer the system's trust decides alone: a result of 0 is OK, and any other
    // result is a WARN with advice about the root certificate.
    if (package.fingerprint.empty()) {
        return {verdict.result == 0 ? Finding::kOk : Finding::kWarn, subject,
                SignerText(verdict) + "; " + TrustText(verdict) + "; this " + hostkit::ProgramName() +
                    " is unsigned and knows no package signer to compare it with",
                verdict.result == 0 ? ""
                                    : "install the signer's root certificate if you trust it, or use the "
                                      "files of a signed package"};
    }
    // A different fingerprint fails whatever the certificate's subject says, since only the
    // fingerprint is compared.
    if (verdict.fingerprint != package.fingerprint) {
        return {Finding::kFail, subject,
                SignerText(verdict) + ", not by the package's certificate (" + packageSigner +
                    "): not the file the package shipped",
                replace};
    }
    // A matching signer gives OK whatever verdict.result is. TrustText still carries any distrust
    // of the root into the text.
    return {Finding::kOk, subject, SignerText(verdict) + ", the package's certificate; " + TrustText(verdict),
            ""};
}

// The conversion library's signature: the maker's, not the package's, so it is judged as Windows
// judges it (WinVerifyTrust, no revocation check: that would need the network), its signer named
// for the administrator to know.
Finding LibrarySignatureFinding(const std::string& subject, const ModuleFile& file,
                                const std::string& replace) {
    // An unsigned library is OK: a signature is judged only when the file has one.
    if (!file.image.hasCertificates) return {Finding::kOk, subject, "unsigned", ""};
    const SignatureVerdict verdict = SystemSignatureVerdict(file.path);
    if (!verdict.Intact()) {
        // Changed after the maker signed it: no longer the maker's file. A signature Windows rejects
        // for another reason says nothing of the file's bytes: a warning.
        Finding finding = RejectedSignatureFinding(subject, verdict, replace);
        if (static_cast<unsigned long>(verdict.hashResult) != 0x80096010UL) finding.verdict = Finding::kWarn;
        return finding;
    }
    if (verdict.result == 0)
        return {Finding::kOk, subject, SignerText(verdict) + "; " + TrustText(verdict), ""};
    // Expiry gets its own advice, because trusting a root would not help a certificate that has
    // expired and has no timestamp.
    const bool expired = static_cast<unsigned long>(verdict.result) == 0x800B0101UL;  // CERT_E_EXPIRED
    return {
        Finding::kWarn, subject, SignerText(verdict) + "; " + TrustText(verdict),
        expired
            ? "get a copy signed with a timestamp or a certificate still valid"
            : "install the signer's root certificate if you trust it, or get a copy signed by one you do"};
}
#endif

// Reports the add-in in a fixed order and returns at the first problem that makes later checks
// meaningless. The order is: exists, not a folder, readable, then on Windows a PE image,
// undamaged, a DLL, of this width, followed by export, imports, version and signature.
void AddinFindings(const Installation& installation, std::vector<Finding>* findings) {
    const ModuleFile& addin = installation.addin;
    const std::string& path = addin.path;
    const char* const subject = "add-in";
    // The advice for a missing add-in depends on whether its path came from --addin or from the
    // default beside this program.
    if (addin.kind == PathKind::kMissing) {
        findings->push_back({Finding::kFail, subject, "there is no add-in at " + path,
                             installation.addinNamed
                                 ? "check the path given with --addin"
                                 : std::string("put ") + hostkit::kAddinFileName + " beside " +
                                       hostkit::ProgramName() + ", or name it with --addin PATH"});
        return;
    }
    if (addin.kind == PathKind::kDirectory) {
        // A trailing separator on the given path is kept and none is added, so the suggested path
        // never doubles it.
        findings->push_back({Finding::kFail, subject, path + " is a folder",
                             std::string("--addin names the add-in module itself, such as ") + path +
                                 (path.back() == '\\' || path.back() == '/' ? "" : kSeparator) +
                                 hostkit::kAddinFileName});
        return;
    }
    if (!addin.read) {
        findings->push_back(
            {Finding::kFail, subject, addin.readError, "give qelhost's user read access to it"});
        return;
    }
    // The location is reported as OK before the image is judged, so any later FAIL follows a line
    // naming the file it concerns.
    findings->push_back({Finding::kOk, subject,
                         path + (installation.addinNamed ? " (named with --addin)"
                                                         : " (beside " + hostkit::ProgramName() + ")"),
                         ""});
#if defined(_WIN32)
    const PeImage& image = addin.image;
    // One remedy shared by every failure that means the file is not the package's add-in.
    const std::string replace = std::string("use the ") + hostkit::kAddinFileName +
                                " of the package, win32 for 32-bit hosts and "
                                "win64 for 64-bit ones";
    if (image.verdict == PeImage::Verdict::kNoProgram) {
        findings->push_back(
            {Finding::kFail, "add-in image", path + " is no Windows DLL: " + image.problem, replace});
        return;
    }
    if (image.verdict == PeImage::Verdict::kDamaged) {
        findings->push_back(DamagedFinding("add-in image", addin,
                                           "copy it again from the package and check it against SHA256SUMS"));
        return;
    }
    if (!image.dll) {
        findings->push_back(
            {Finding::kFail, "add-in image", path + " is a " + WidthText(image) + ", not a DLL", replace});
        return;
    }
    // A width mismatch ends here. This program's loader would look for imports of its own width,
    // so the advice points to the qelhost of the add-in's width.
    if (!OwnMachine(image)) {
        findings->push_back({Finding::kFail, "add-in image",
                             path + " is a " + WidthText(image) + "; this " + hostkit::ProgramName() +
                                 " is " + std::to_string(kOwnWidth) + "-bit and loads only " +
                                 std::to_string(kOwnWidth) + "-bit DLLs, as a " + std::to_string(kOwnWidth) +
                                 "-bit host does",
                             "use the qelhost.exe of the " + std::to_string(image.width()) +
                                 "-bit package to check it; a host loads only the add-in of its own width"});
        return;
    }
    findings->push_back({Finding::kOk, "add-in image",
                         "a " + WidthText(image) + ", as this " + hostkit::ProgramName() + " is", ""});
    // A missing export does not return, so imports, version and signature are still reported for
    // such a DLL.
    if (!image.ExportsName(ADDIN_EXPORT_NAME)) {
        findings->push_back({Finding::kFail, "add-in export",
                             "it does not export " ADDIN_EXPORT_NAME ": it is no QEL add-in", replace});
    } else {
        findings->push_back({Finding::kOk, "add-in export", ADDIN_EXPORT_NAME, ""});
    }
    // The conversion library is passed as skip because LibraryFindings reports on it separately.
    DependencyFinding("add-in imports", addin, installation.searched, kConversionLibraryName, replace,
                      findings);
    if (addin.version.present) {
        findings->push_back({Finding::kOk, "add-in version", VersionText(addin.version), ""});
    } else {
        // A missing version resource is a WARN, not a FAIL, so on its own it does not stop
        // LoadableFiles.
        findings->push_back(
            {Finding::kWarn, "add-in version", "no version resource: no release build of ours", replace});
    }
    findings->push_back(PackageSignatureFinding("add-in signature", "its add-in", addin, replace));
#endif
}

#if defined(_WIN32)
// What the add-in calls by each of the library's ordinals; "" for one it does not know.
const char* OrdinalRole(uint32_t ordinal) {
    // Only ordinals 1 and 2 have a role name. Callers add the word only when it is non-empty.
    return ordinal == 1 ? "convert" : ordinal == 2 ? "recognize" : "";
}

// For example, {1, 2, 7} gives "1 convert, 2 recognize, 7", and an empty list gives "none".
std::string OrdinalsText(const std::vector<uint32_t>& ordinals) {
    std::string text;
    for (uint32_t ordinal : ordinals) {
        text += (text.empty() ? "" : ", ") + std::to_string(ordinal);
        if (*OrdinalRole(ordinal) != '\0') text += std::string(" ") + OrdinalRole(ordinal);
    }
    return text.empty() ? "none" : text;
}

// Whether the conversion library exports every ordinal and name the add-in imports from it.
void LibraryExportFindings(const Installation& installation, const ModuleFile& library,
                           std::vector<Finding>* findings) {
    const std::string subject = kConversionLibraryName;
    const PeImage& image = library.image;
    std::vector<std::string> missing;
    // Every missing ordinal and name is collected first, so a single FAIL lists them all joined by
    // " and ", as in "ordinal 2 (recognize) and the function F".
    for (uint32_t ordinal : installation.neededOrdinals) {
        if (image.ExportsOrdinal(ordinal)) continue;
        missing.push_back("ordinal " + std::to_string(ordinal));
        if (*OrdinalRole(ordinal) != '\0') missing.back() += std::string(" (") + OrdinalRole(ordinal) + ")";
    }
    for (const std::string& name : installation.neededNames) {
        if (!image.ExportsName(name)) missing.push_back("the function " + name);
    }
    if (!missing.empty()) {
        findings->push_back({Finding::kFail, subject + " exports",
                             library.path + " lacks " + Joined(missing, " and ") +
                                 ": it is no QEL conversion library the add-in can use",
                             "install the maker's " + subject + " of the version the add-in supports"});
    } else {
        findings->push_back(
            {Finding::kOk, subject + " exports",
             "every ordinal the add-in imports from it (" + OrdinalsText(installation.neededOrdinals) + ")",
             ""});
    }
}

// What the conversion library the loader would take is, read off its file: a DLL of the add-in's
// width, with the ordinals the add-in imports, its version, whether it is the stand-in, its
// signature.
void LibraryImageFindings(const Installation& installation, const ModuleFile& library,
                          std::vector<Finding>* findings) {
    const std::string subject = kConversionLibraryName;
    const PeImage& image = library.image;
    // As with the add-in, a file that is no PE image, or a damaged one, ends the library's report
    // here.
    if (image.verdict == PeImage::Verdict::kNoProgram) {
        findings->push_back(
            {Finding::kFail, subject + " image", library.path + " is no Windows DLL: " + image.problem,
             "put the maker's " + std::to_string(kOwnWidth) + "-bit " + subject + " there instead"});
        return;
    }
    if (image.verdict == PeImage::Verdict::kDamaged) {
        findings->push_back(
            DamagedFinding(subject + " image", library, "copy it again from the maker's installation"));
        return;
    }
    // A non-DLL and a DLL of the wrong width share one FAIL, worded through WidthText.
    if (!image.dll || !OwnMachine(image)) {
        findings->push_back(
            {Finding::kFail, subject + " image",
             library.path + " is a " + WidthText(image) + "; the add-in is " + std::to_string(kOwnWidth) +
                 "-bit and loads only a " + std::to_string(kOwnWidth) + "-bit " + subject,
             "put the maker's " + std::to_string(kOwnWidth) + "-bit " + subject + " there instead"});
        return;
    }
    findings->push_back({Finding::kOk, subject + " image", "a " + WidthText(image) + ", as the add-in", ""});
    // Exports are compared only when the add-in's imports were read. Without them there is no list
    // of needed ordinals or names to check against.
    if (installation.importsKnown) LibraryExportFindings(installation, library, findings);
    // Passes the library's own name as skip, as the add-in check does, so the walk never looks it
    // up.
    DependencyFinding(subject + " imports", library, installation.searched, kConversionLibraryName,
                      "install what the maker's library needs, beside it or in the system folders, as "
                      "the maker's installation puts it",
                      findings);
    // Only a present resource that lacks the name warns. With no resource at all, the OK line
    // reads "no version resource", as VersionText gives it.
    if (library.version.present && !DescribesConversionLibrary(library.version)) {
        findings->push_back({Finding::kWarn, subject + " version",
                             VersionText(library.version) +
                                 ": its version resource says it is that, not a QEL text conversion library",
                             "a DLL of another maker copied under this name will not convert documents: "
                             "install the maker's " +
                                 subject + " in its place"});
    } else {
        findings->push_back({Finding::kOk, subject + " version", VersionText(library.version), ""});
    }
    // The file IsStandIn detects is a WARN, not a FAIL, so LoadableFiles still lets it load.
    if (IsStandIn(library)) {
        findings->push_back(
            {Finding::kWarn, subject + " kind",
             "it is the stand-in for testing from standin-for-testing-only, not the maker's library: it "
             "converts only its own test format, never a real QEL document",
             "deploy the maker's " + subject + " in its place"});
    }
    findings->push_back(
        LibrarySignatureFinding(subject + " signature", library, "ask the maker for an intact copy"));
}
#endif

void LibraryFindings(const Installation& installation, std::vector<Finding>* findings) {
    const std::string subject = kConversionLibraryName;
    // When the add-in's imports are known and the library is not among them, nothing about a
    // library applies. When they are unknown, the search is reported anyway.
    if (installation.importsKnown && !installation.importsLibrary) {
        findings->push_back({Finding::kWarn, subject,
                             "the add-in does not import it, so the loader looks for none",
                             std::string("use the ") + hostkit::kAddinFileName +
                                 " of the package: ours imports " + subject + " by ordinals 1 and 2"});
        return;
    }
    std::vector<std::string> notTaken;
    // Copies found in the usual folders but passed over are appended with their roles, such as
    // "(in the current folder)".
    for (const std::string& other : installation.notTaken)
        notTaken.push_back(other + " (" + FolderRole(installation, FolderOf(other)) + ")");
    const std::string others = notTaken.empty() ? "" : "; the loader passes over: " + Joined(notTaken, ", ");
    // The same missing library is a FAIL on Windows, where the import table proves it is needed.
    if (!installation.found) {
        // Natively the file cannot tell what it needs, so a missing library is only a warning.
        findings->push_back({kIsWindows ? Finding::kFail : Finding::kWarn, subject,
                             "no " + subject + " where the loader looks when the add-in is loaded " +
                                 LoadModeText(installation.mode) + " (" +
                                 Joined(installation.searched, ", ") + ")" + others,
                             PlaceLibraryTodo(installation)});
        return;
    }
    const ModuleFile& library = installation.taken;
    if (library.kind == PathKind::kDirectory) {
        // A folder where the library belongs: nothing there for the loader to take.
        findings->push_back({Finding::kFail, subject, library.path + " is a folder, not the library",
                             "remove the folder and put " + MakersLibrary() + " there"});
        return;
    }
    const std::string folder = FolderOf(library.path);
    const std::string role = FolderRole(installation, folder);
    // Starts as OK. The chain below downgrades it only when the library is in neither the add-in's
    // folder nor the given host folder.
    Finding where = {Finding::kOk, subject, library.path + " (" + role + ")" + others, ""};
    const bool besideAddin = SamePath(folder, FolderOf(installation.addin.path));
    const bool besideHost = !installation.hostFolder.empty() && SamePath(folder, installation.hostFolder);
    const bool besideQelhost = installation.hostFolder.empty() && SamePath(folder, hostkit::ProgramFolder());
    // Beside the add-in the finding stays as built, and beside the given host folder it stays OK.
    // Beside this program, with no --host given, it is a WARN, because a host elsewhere would not
    // find it. Any other folder is a WARN unless the load is plain, where the host's folder and
    // PATH are expected places.
    if (besideAddin) {
    } else if (besideHost) {
        where.seen = library.path + " (" + role + ")" + others;
    } else if (besideQelhost) {
        where.verdict = Finding::kWarn;
        where.seen = library.path + " (" + role + "), which the loader takes because " +
                     hostkit::ProgramName() +
                     " is the program here; a host program in another folder would not find it" + others;
        where.todo =
            "name the host program's folder with --host DIR to see what it finds, or put the maker's " +
            subject + " beside the add-in, in " + FolderOf(installation.addin.path);
    } else if (installation.mode != LoadMode::kPlain) {
        where.verdict = Finding::kWarn;
        where.seen = library.path + " (" + role + "), not one beside the add-in" + others;
        where.todo = PlaceLibraryTodo(installation);
    }
    findings->push_back(where);
    // Readability is checked after the location, so an unreadable library is still reported with
    // where it is.
    if (!library.read) {
        findings->push_back({Finding::kFail, subject + " image", library.readError,
                             "give the host's user read access to it"});
        return;
    }
#if defined(_WIN32)
    // The image, exports, version, kind and signature are judged only on Windows.
    LibraryImageFindings(installation, library, findings);
#endif
}

// A fault of the helper: a FAIL when conversion is isolated, else a WARN that says what it would cost
// once isolation is on: no text at all where the add-in cannot use the helper (`unusable`), else a
// program that is not the package's run for every document.
Finding HelperFault(const isolation::Settings& settings, bool unusable, const std::string& subject,
                    const std::string& seen, const std::string& todo) {
    // With isolation on, every helper fault is a FAIL, and unusable adds that every library call
    // fails. With isolation off, the finding is a WARN naming the cost, worded by whether policy
    // or a host's own variable would turn isolation on.
    if (settings.isolate)
        return {Finding::kFail, subject, unusable ? seen + ": every call of the library fails" : seen, todo};
    // The cost is "no text" for a helper that cannot be used, and otherwise "this file run for
    // every document".
    const std::string cost = unusable ? "no text" : "this file run for every document";
    if (settings.isolateSource == isolation::Source::kPolicy) {
        return {Finding::kWarn, subject,
                seen +
                    "; isolation is off by policy, so no host starts it, but once the policy turns it on "
                    "hosts would get " +
                    cost,
                todo};
    }
    return {Finding::kWarn, subject,
            seen + "; isolation is off, so no host starts it now, but one that turns it on for itself (" +
                isolation::kIsolateVariable + "=1) would get " + cost,
            todo};
}

}  // namespace

std::vector<Finding> HelperFindings(const Installation& installation, const isolation::Settings& settings) {
    std::vector<Finding> findings;
    const ModuleFile& addin = installation.addin;
    const ModuleFile& helper = installation.helper;
#if defined(_WIN32)
    // Nothing is said of the helper when the add-in's image is unsound or of another width.
    // AddinFindings already fails such an add-in, and the package width in the advice is read from
    // its image.
    if (!addin.image.sound() || !OwnMachine(addin.image)) return findings;
    const std::string package = "the " + std::to_string(addin.image.width()) + "-bit package";
#else
    // Outside Windows the add-in only needs to be a readable file before the helper is judged.
    if (addin.kind != PathKind::kFile || !addin.read) return findings;
    const std::string package = "the build";
#endif
    const std::string name = HelperFileName();
    const std::string reinstall = "copy " + name + " from " + package +
                                  " the add-in came from beside the add-in, in " + FolderOf(addin.path);
    const char* const subject = "helper";
    // A missing helper, a folder in its place and an unreadable helper are all unusable faults.
    // Turning isolation off is offered only when it is on.
    if (helper.kind == PathKind::kMissing) {
        findings.push_back(HelperFault(settings, true, subject,
                                       "no " + name + " beside the add-in, in " + FolderOf(addin.path),
                                       reinstall + (settings.isolate ? ", or turn isolation off" : "")));
        return findings;
    }
    if (helper.kind == PathKind::kDirectory) {
        findings.push_back(HelperFault(settings, true, subject, helper.path + " is a folder, not the helper",
                                       "remove the folder and " + reinstall));
        return findings;
    }
    if (!helper.read) {
        findings.push_back(HelperFault(settings, true, subject, helper.readError,
                                       "give the hosts' users read access to it"));
        return findings;
    }
#if defined(_WIN32)
    // On Windows the location OK comes after the readability checks and before the image checks.
    findings.push_back({Finding::kOk, subject, helper.path + " (beside the add-in)", ""});
    const PeImage& image = helper.image;
    if (image.verdict == PeImage::Verdict::kNoProgram) {
        findings.push_back(HelperFault(settings, true, "helper image",
                                       helper.path + " is no Windows program: " + image.problem, reinstall));
        return findings;
    }
    if (image.verdict == PeImage::Verdict::kDamaged) {
        // Passes the damaged finding through HelperFault so the isolation settings decide its
        // verdict, keeping DamagedFinding's wording.
        const Finding damaged = DamagedFinding("helper image", helper, reinstall);
        findings.push_back(HelperFault(settings, true, damaged.subject, damaged.seen, damaged.todo));
        return findings;
    }
    // The helper must be a program of this build's width, not a DLL.
    if (image.dll || !OwnMachine(image)) {
        findings.push_back(HelperFault(settings, true, "helper image",
                                       helper.path + " is a " + WidthText(image) + "; the add-in is " +
                                           std::to_string(kOwnWidth) + "-bit and starts only a " +
                                           std::to_string(kOwnWidth) + "-bit program",
                                       reinstall));
        return findings;
    }
    findings.push_back({Finding::kOk, "helper image", "a " + WidthText(image) + ", as the add-in", ""});
    // Version faults are not unusable: the helper still runs, but may not belong to the package.
    if (!helper.version.present) {
        findings.push_back(HelperFault(settings, false, "helper version",
                                       "no version resource: not the helper of a release of ours",
                                       reinstall));
    } else if (addin.version.present && helper.version.number != addin.version.number) {
        findings.push_back(HelperFault(settings, false, "helper version",
                                       VersionText(helper.version) + ", but the add-in is " +
                                           addin.version.number + ": not of one package",
                                       reinstall));
    } else {
        findings.push_back(
            {Finding::kOk, "helper version", VersionText(helper.version) + ", as the add-in", ""});
    }
    Finding signature = PackageSignatureFinding("helper signature", "its helper", helper, reinstall);
    // Only a FAIL from the package check goes through HelperFault; a WARN or OK stands as it is.
    if (signature.verdict == Finding::kFail)
        signature = HelperFault(settings, false, signature.subject, signature.seen, signature.todo);
    findings.push_back(signature);
#else
    // access with X_OK checks execute permission for this process's real user. A failure makes the
    // helper unusable.
    if (access(helper.path.c_str(), X_OK) != 0) {
        findings.push_back(
            HelperFault(settings, true, subject, helper.path + " is not a program this user may run",
                        "make it executable for the hosts' users (chmod +x), or " + reinstall));
        return findings;
    }
    findings.push_back({Finding::kOk, subject, helper.path + " (beside the add-in)", ""});
#endif
    return findings;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
    std::string joined;
    // The test is on the text built so far: {"a","b","c"} with ", " gives "a, b, c". An empty
    // leading part also suppresses the separator before the next part, and an empty list gives "".
    for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
    return joined;
}

std::string FindingText(const Finding& finding) {
    return finding.todo.empty() ? finding.seen : finding.seen + ". To do: " + finding.todo;
}

std::string FindingLine(const Finding& finding) {
    static const char* const kWords[] = {"OK  ", "WARN", "FAIL"};
    return std::string(kWords[finding.verdict]) + "  " + finding.subject + ": " +
           (finding.verdict == Finding::kOk ? finding.seen : FindingText(finding));
}

bool AnyFailed(const std::vector<Finding>& findings) {
    // Only a FAIL counts; a WARN never blocks.
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.verdict == Finding::kFail; });
}

ModuleFile InspectModule(const std::string& path) {
    ModuleFile file;
    // The path is made absolute first, so every ModuleFile.path compared with SamePath elsewhere
    // is absolute.
    file.path = AbsolutePath(path);
    file.kind = KindOf(file.path);
    // Only a file, or an entry of unknown kind, is read. A missing path or a folder returns with
    // read left false.
    if (file.kind != PathKind::kFile && file.kind != PathKind::kUnknown) return file;
    std::vector<uint8_t> bytes;
    file.read = ReadWholeFile(file.path, &bytes, &file.readError);
    if (!file.read) return file;
    // A successful read settles an unknown kind as a file.
    file.kind = PathKind::kFile;
#if defined(_WIN32)
    file.image = hostkit::ReadPeImage(bytes);
    // The version resource is read only for a sound image. Otherwise version keeps its default
    // value.
    if (file.image.sound()) file.version = SystemFileVersion(file.path);
#endif
    return file;
}

std::string Installation::BesideAddin() const {
    // Where a library beside the add-in would be. LoadedLibraryFinding compares the copy actually
    // loaded against it.
    return FolderOf(addin.path) + kConversionLibraryName;
}

std::string Installation::ProgramFolder() const {
    // The given --host folder when there is one, else this program's own folder. It is used as the
    // program folder the loader searches.
    return hostFolder.empty() ? hostkit::ProgramFolder() : hostFolder;
}

Installation InspectInstallation(const LoadRequest& request) {
    Installation installation;
    // The mode recorded, and used by every finding, is what hostkit::ModeUsedFor returns for the
    // request.
    installation.mode = hostkit::ModeUsedFor(request.mode);
    installation.addinNamed = request.addinNamed;
    if (!request.hostFolder.empty()) {
        // Made absolute and given a trailing separator, because it is compared with folders from
        // FolderOf and has file names appended to it.
        installation.hostFolder = AbsolutePath(request.hostFolder);
        const char last = installation.hostFolder.back();
        if (last != kSeparator[0] && last != '/') installation.hostFolder += kSeparator;
    }
    installation.addin = InspectModule(request.addinPath);
    // The helper is looked for beside the add-in's resolved absolute path, whatever path was
    // requested.
    installation.helper = InspectModule(FolderOf(installation.addin.path) + HelperFileName());
    // importsKnown is set only for a sound add-in image. importsLibrary, the needed ordinals and
    // the needed names come from its import of the conversion library.
    if (installation.addin.image.sound()) {
        const PeImage::Import* import = installation.addin.image.ImportFrom(kConversionLibraryName);
        installation.importsKnown = true;
        installation.importsLibrary = import != nullptr;
        if (import != nullptr) {
            installation.neededOrdinals = import->ordinals;
            installation.neededNames = import->names;
        }
    }
    const std::string addinFolder = FolderOf(installation.addin.path);
    installation.searched = SearchedFolders(installation.mode, addinFolder, installation.ProgramFolder());
    // The first searched folder holding any entry of that name is the one the loader takes. An
    // empty result means none was found.
    const std::string taken = FirstLibraryIn(installation.searched);
    installation.found = !taken.empty();
    if (installation.found) installation.taken = InspectModule(taken);
    // Copies in these folders count as passed over when they are regular files that are neither
    // the taken one nor already listed. An unset host folder is skipped as empty.
    for (const std::string& folder :
         {addinFolder, CurrentFolder(), hostkit::ProgramFolder(), installation.hostFolder}) {
        if (folder.empty()) continue;
        const std::string candidate = folder + kConversionLibraryName;
        bool listed = installation.found && SamePath(candidate, installation.taken.path);
        for (const std::string& other : installation.notTaken) listed = listed || SamePath(other, candidate);
        if (!listed && KindOf(candidate) == PathKind::kFile) installation.notTaken.push_back(candidate);
    }
    return installation;
}

std::vector<Finding> FileFindings(const Installation& installation) {
    std::vector<Finding> findings;
    AddinFindings(installation, &findings);
#if defined(_WIN32)
    // A qelhost of the other width can say nothing of the library the add-in would load: its own
    // loader would look for one of its own width.
    const PeImage& image = installation.addin.image;
    if (image.sound() && !OwnMachine(image)) return findings;
#endif
    // Library findings need the add-in to exist as a file. One that could not be read still gets
    // them.
    if (installation.addin.kind == PathKind::kFile) LibraryFindings(installation, &findings);
    return findings;
}

Finding LoadedLibraryFinding(const Installation& installation, const std::string& loaded) {
    const std::string subject = std::string(kConversionLibraryName) + " loaded";
    // An empty path means no conversion library was in the process after the add-in loaded.
    if (loaded.empty()) {
        return {Finding::kWarn, subject,
                std::string("the add-in loaded, but no ") + kConversionLibraryName + " is in the process",
                "check that the add-in is the one of the package"};
    }
    const ModuleFile library = InspectModule(loaded);
    // The version is shown when present. For a sound image without one, the text notes its
    // absence; otherwise nothing is added.
    const std::string seen = loaded + (library.version.present ? ", version " + VersionText(library.version)
                                       : library.image.sound() ? " (no version resource)"
                                                               : "");
    // The copy beside the add-in, or one in the given host folder, is OK. Any other copy is a WARN
    // whose advice depends on the load mode.
    if (SamePath(loaded, installation.BesideAddin()))
        return {Finding::kOk, subject, seen + ", the one beside the add-in", ""};
    if (!installation.hostFolder.empty() && SamePath(FolderOf(loaded), installation.hostFolder))
        return {Finding::kOk, subject, seen + ", the one beside the host program", ""};
    return {Finding::kWarn, subject,
            seen + ", not the one beside the add-in (" + installation.BesideAddin() + ")",
            installation.mode == LoadMode::kPlain ? "a host that loads the add-in plainly takes this one; "
                                                    "hosts that load it by its path take the one beside it"
                                                  : PlaceLibraryTodo(installation)};
}

bool LoadableFiles(const Installation& installation, std::string* error, std::vector<Finding>* fileFindings) {
    std::vector<Finding> made;
    // Writes into the caller's vector when one is given, else into a local one, so the findings
    // are built once either way.
    std::vector<Finding>& findings = fileFindings != nullptr ? *fileFindings : made;
    findings = FileFindings(installation);
    // Returns the first FAIL. With addinOnly it considers only subjects beginning with "add-in",
    // which covers "add-in image", "add-in export" and the rest.
    auto firstFailure = [&findings](bool addinOnly) -> const Finding* {
        for (const Finding& finding : findings) {
            if (finding.verdict != Finding::kFail) continue;
            if (!addinOnly || finding.subject.compare(0, 6, "add-in") == 0) return &finding;
        }
        return nullptr;
    };
    // An add-in FAIL is reported with its bare text. Any other FAIL is prefixed with the add-in's
    // path.
    if (const Finding* addin = firstFailure(true)) {
        *error = FindingText(*addin);
        return false;
    }
    // Not loaded at all when the files say it cannot work: a loader may take a library that lacks
    // an ordinal and fail only when the add-in calls it (Wine does).
    if (const Finding* library = firstFailure(false)) {
        *error = "cannot load the add-in " + installation.addin.path + ": " + FindingText(*library);
        return false;
    }
    return true;
}

#if defined(_WIN32)
// Lists the DLLs from outside the system folders that the taken library pulls in, each after the
// ones it needs, then the library itself last. The list is empty when no library was found or its
// image is unsound.
std::vector<std::string> InitializationSuspects(const Installation& installation) {
    std::vector<std::string> modules;
    if (!installation.found || !installation.taken.image.sound()) return modules;
    std::vector<std::string> visited;
    OwnDependencies(installation.taken.image, DependencyFolders(installation.taken, installation.searched), 0,
                    &visited, &modules);
    modules.push_back(installation.taken.path);
    return modules;
}
#endif

// For example, number "1.2", description "D" and product "P" give "1.2 (D, P)". The product
// appears only together with a description.
std::string VersionText(const FileVersion& version) {
    if (!version.present) return "no version resource";
    std::string text = version.number;
    if (!version.description.empty())
        text += " (" + version.description + (version.product.empty() ? "" : ", " + version.product) + ")";
    return text;
}

}  // namespace qelhost
