// What Windows itself says of a module file: its version resource (GetFileVersionInfoW and
// VerQueryValueW) and its Authenticode signature (WinVerifyTrust; the signer's subject from the
// provider data it keeps or, where it stopped before the signer, from the embedded signature as
// CryptQueryObject reads it; named by CertGetNameStringW). qelhost asks only of a file that the host
// kit's reader found sound, and never parses either structure itself: a second reader of them
// would drift from the system's and then tell an administrator something Windows does not believe.
#ifndef QELHOST_MODULE_IDENTITY_H
#define QELHOST_MODULE_IDENTITY_H

#include <string>

namespace qelhost {

// A module's version resource, as Windows reads it.
struct FileVersion {
    bool present = false;     // the file has a version resource with its fixed file information
    std::string number;       // the fixed file version: "1.1.0.0"
    std::string description;  // the FileDescription string, "" when there is none
    std::string product;      // the ProductName string, "" when there is none
};

#if defined(_WIN32)
// The version resource of the module at `path` (UTF-8); `present` false when it has none.
FileVersion SystemFileVersion(const std::string& path);

// Windows' verdict on the signature of the module at `path` (without a revocation check, which
// would need the network), and the certificate that signed it: its subject as Windows names it,
// most specific part first ("CN=..., O=..., C=..."), and its SHA-256 fingerprint as Windows computes
// it, in upper-case hexadecimal as README.txt and certificate viewers give it; both "" when Windows
// names no signer.
struct SignatureVerdict {
    long result = 0;  // WinVerifyTrust's answer: 0 when Windows verifies the signature
    // When `result` says only that the certificate's chain is not trusted here (no root this machine
    // trusts, expired, ...): WinVerifyTrust's answer on the file's hash alone, 0 when the file is
    // unchanged since it was signed. Otherwise `result` again.
    long hashResult = 0;
    std::string signer;
    std::string fingerprint;
    bool Intact() const { return hashResult == 0; }
};
SignatureVerdict SystemSignatureVerdict(const std::string& path);

// Whether WinVerifyTrust's `result` is about the certificate's chain alone (a root this machine
// does not trust, an expired certificate without a timestamp, a chain that cannot be built), not
// about the file or its signature.
bool ChainOnlyResult(long result);

// The code in hexadecimal with the system's words for it: "0x80096010 (The digital signature of the
// object did not verify)".
std::string TrustResultText(long result);

// The certificate the package signs its binaries with, as this qelhost knows it: the SHA-256
// fingerprint a signed release builds into it or, in a build without one, the signer of this
// program's own file when Windows finds that file unchanged since it was signed. Neither in a
// development build: then `fingerprint` is "", and the package's signer is unknown here.
struct PackageSigner {
    enum class Source { kNone, kBuiltIn, kOwnSignature };
    Source source = Source::kNone;
    std::string fingerprint;
    std::string ownProblem;  // this program is signed, but its signature does not hold: why
};
// `ownFileSigned`: whether this program's file carries a signature (its certificate table).
PackageSigner ThePackageSigner(bool ownFileSigned);
#endif

}  // namespace qelhost

#endif
